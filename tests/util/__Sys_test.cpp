/*
 * Checks the program-wide constants, the single-instance guard, the document launcher and where
 * the settings file is placed. Recorder swaps in a message sink and a document opener that record
 * what the code under test reports and opens, so each test can compare them with what it expects.
 * The settings test sets MainDir before each ChooseSettingsFile call and clears it at the end.
 */
#include "tests/support/TestSupport.h"
#include "util/__Files.h"
#include "util/__Sys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// The sink and opener lambdas capture this, so the destructor puts back ones that touch nothing;
// otherwise a later call would write into a destroyed Recorder's lists.
struct Recorder {
    QStringList messages;
    QList<QUrl> opened;
    // Returned by the opener, so a test can make the desktop refuse a document.
    bool openResult = true;
    Recorder() {
        SetMessageSink([this](const QString& t) { messages << t; });
        SetDocumentOpener([this](const QUrl& u) {
            opened << u;
            return openResult;
        });
    }
    ~Recorder() {
        SetMessageSink([](const QString&) {});
        SetDocumentOpener([](const QUrl&) { return false; });
    }
};

} // namespace

TEST(Sys, ProgramWideValues) {
    EXPECT_EQ(sVersion, "Версия 1.02 от 28.12.2023");
    EXPECT_EQ(fnINI, "Vorlek.ini");
    EXPECT_EQ(fnHelp, "Vorlek");
    EXPECT_EQ(ExecutableDir(), QCoreApplication::applicationDirPath() + "/");
}

TEST(Sys, SecondGuardOfTheSameNameIsRefusedWithTheMessage) {
    QTemporaryDir runtime;
    // Each run uses its own empty runtime folder, so the guard starts with nothing registered from
    // another run.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    Recorder rec;
    const QString app = "/opt/x/VorlekGuardTest.bin";
    EXPECT_TRUE(CanExecThisInstance(true, app));
    // Same name, padded with blanks: refused, but false as the first argument shows no message.
    EXPECT_FALSE(CanExecThisInstance(false, "  " + app + " "));
    EXPECT_TRUE(rec.messages.isEmpty());
    // Only the folder and extension differ from the first guard, and it is refused with a message
    // that names the file, so the guard matches on the base name.
    EXPECT_FALSE(CanExecThisInstance(true, "/elsewhere/VorlekGuardTest.run"));
    EXPECT_EQ(rec.messages,
              QStringList{"Одна копия приложения : \"VorlekGuardTest.run\" - уже работает"});
    EXPECT_TRUE(CanExecThisInstance(true, "/opt/x/OtherName.bin"));
    qunsetenv("XDG_RUNTIME_DIR");
}

TEST(Sys, DocumentLauncherReportsMissingDocumentsAndPassesBookmarks) {
    QTemporaryDir tmp;
    const QString doc = tmp.path() + "/Руководство.html";
    writeText(doc, "<html></html>");
    Recorder rec;

    // A bookmark of blanks adds no fragment; the next call trims " part2 " to the fragment
    // "part2".
    EXPECT_TRUE(WinExecDocHTML(1, nullptr, doc, 3, "   "));
    EXPECT_TRUE(WinExecDocHTML(1, nullptr, doc, 0, " part2 "));
    ASSERT_EQ(rec.opened.size(), 2);
    EXPECT_EQ(rec.opened[0], QUrl::fromLocalFile(doc));
    EXPECT_EQ(rec.opened[1].fragment(), "part2");
    EXPECT_TRUE(rec.messages.isEmpty());

    const QString missing = " " + tmp.path() + "/none.html";
    EXPECT_FALSE(WinExecDocHTML(1, nullptr, missing, 3, ""));
    // Only the call with 1 as the first argument reports the missing file, so exactly one message
    // is expected, quoting the path with its leading blank.
    EXPECT_FALSE(WinExecDocHTML(0, nullptr, missing, 3, ""));
    EXPECT_EQ(rec.messages, QStringList{"Ошибка при открытии ссылки : " + missing});

    rec.openResult = false; // the desktop has nothing to open it with
    // The file exists but the opener fails: a second message is added.
    EXPECT_FALSE(WinExecDocHTML(1, nullptr, doc, 3, ""));
    EXPECT_EQ(rec.messages.size(), 2);

    rec.openResult = true;
    // A web address is passed to the opener unchanged rather than checked as a local file.
    EXPECT_TRUE(WinExecDocHTML(1, nullptr, "https://example.org/page", 1, ""));
    EXPECT_EQ(rec.opened.last(), QUrl("https://example.org/page"));
}

TEST(Sys, SettingsFileMovesToTheConfigFolderWhenTheProgramFolderIsReadOnly) {
    QTemporaryDir tmp;
    // A writable program folder keeps the settings file beside the program.
    MainDir = tmp.path() + "/";
    ChooseSettingsFile();
    EXPECT_EQ(SettingsFileName(), MainDir + "Vorlek.ini");

    // The config folder is made when it does not exist yet (each test run
    // has a fresh home), so the first write there lands.
    const QString config =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Vorlek";
    ASSERT_FALSE(QFileInfo::exists(config));
    MainDir = "/proc/"; // no file can be created there, not even by root
    ChooseSettingsFile();
    EXPECT_EQ(SettingsFileName(), config + "/Vorlek.ini");
    // Writing and reading back proves the config folder was created by ChooseSettingsFile or the
    // write.
    EXPECT_TRUE(PutToINI_IntegerParamW(SettingsFileName(), "MP3", "FilePosition", 7));
    EXPECT_EQ(GetFromINI_IntegerParamDef(SettingsFileName(), "MP3", "FilePosition", 0), 7);
    QDir(config).removeRecursively();
    MainDir.clear();
}
