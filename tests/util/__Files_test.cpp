/*
 * Checks the settings-file routines from the outside. It covers defaults for a missing or unusable
 * file, how stored texts parse, and the exact bytes a write leaves. It also checks that names of
 * any bytes, or with line breaks, come back whole, along with the folder helpers and the write
 * probe. Each SettingsFile test gets a fresh temporary folder. ReadOnlySettings first tightens
 * that folder's permissions and drives the separate vorlek_ini_tool binary. Many tests end by
 * listing the folder, so a write must leave no temporary or probe file behind.
 */
#include "tests/support/TestSupport.h"
#include "util/Errors.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QRegularExpression>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Each test gets its own empty temporary folder, removed with the fixture, so no test sees
// another's files.
class SettingsFile : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    QString dir() const { return tmp.path() + "/"; }
    QString ini() const { return dir() + "Vorlek.ini"; }
};

} // namespace

// With no file, each reader returns its default, and the trimming string reader trims that default
// too (" d " gives "d"). Reading never creates the file.
TEST_F(SettingsFile, MissingFileGivesEveryDefaultAndWritesNothing) {
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "TimerTrack_Interval", 100), 100);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", " d ", true), "d");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", " d ", false), " d ");
    EXPECT_TRUE(GetFromINI_BooleanParamDef(ini(), "PRG", "ItsFirstExec", true));
    EXPECT_FALSE(GetFromINI_BooleanParamDef(ini(), "PRG", "YesWinSizeSave", false));
    EXPECT_FALSE(QFile::exists(ini()));
}

TEST_F(SettingsFile, ValueFormsAsStoredByHand) {
    // Each row gives a stored text and what the integer reader and both boolean readers must
    // return. Hex with 0x, 0X or $ reads as a number, so 0x64 is 100. Text that does not fully
    // parse as a 32-bit int, such as 2147483648 or 12abc, yields the default. The boolean is true
    // for a nonzero number, false for 0, and otherwise its default.
    struct Row {
        const char* stored;
        int asInteger;  // read with default 7
        bool asBoolF;   // read with default false
        bool asBoolT;   // read with default true
    } rows[] = {
        {"0x64", 100, true, true},   {"$64", 100, true, true},    {"0X1f", 31, true, true},
        {"abc", 7, false, true},     {"", 7, false, true},        {"2", 2, true, true},
        {"-1", -1, true, true},      {"0", 0, false, false},      {"yes", 7, false, true},
        {" 12 ", 12, true, true},    {"1 2", 7, false, true},     {"+5", 5, true, true},
        {"2147483647", 2147483647, true, true},  {"-2147483648", INT32_MIN, true, true},
        {"2147483648", 7, false, true},          {"99999999999999999999", 7, false, true},
        {"$", 7, false, true},       {"0x", 7, false, true},      {"12abc", 7, false, true},
    };
    for (const Row& r : rows) {
        writeText(ini(), QStringLiteral("[MP3]\nFilePosition=%1\n").arg(r.stored));
        EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 7), r.asInteger)
            << r.stored;
        EXPECT_EQ(GetFromINI_BooleanParamDef(ini(), "MP3", "FilePosition", false), r.asBoolF)
            << r.stored;
        EXPECT_EQ(GetFromINI_BooleanParamDef(ini(), "MP3", "FilePosition", true), r.asBoolT)
            << r.stored;
    }
}

TEST_F(SettingsFile, WritesStoreTheDocumentedFormsAndReadBack) {
    PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
    PutToINI_BooleanParam(ini(), "MP3", "YesAutoPlayOnStart", true);
    PutToINI_IntegerParam(ini(), " MP3 ", " FilePosition ", -5);
    PutToINI_StringParam(ini(), "MP3", "FileName", "/books/Глава 1, \"Начало\".mp3");
    // Booleans are stored as 0 and 1, and the blanks around " MP3 " and " FilePosition " are
    // dropped. New sections and keys appear in the order written, each line ending in a bare
    // newline. Commas and quotes inside a name are stored as they are.
    EXPECT_EQ(readText(ini()), "[PRG]\nItsFirstExec=0\n"
                               "[MP3]\nYesAutoPlayOnStart=1\nFilePosition=-5\n"
                               "FileName=/books/Глава 1, \"Начало\".mp3\n");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false),
              "/books/Глава 1, \"Начало\".mp3");
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), -5);

    // Replacing a value keeps its line; an empty text is stored as an empty value.
    PutToINI_StringParam(ini(), "mp3", "filename", "");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "def", false), "");
    // The lower-case section and key matched the existing line, so the key is still written once.
    EXPECT_EQ(readText(ini()).count("ileName="), 1);
}

TEST_F(SettingsFile, HandEditsAreReadAtTheNextAccess) {
    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", 10);
    // The next read must see the hand edit, so a value read earlier is not reused.
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), 10);
    writeText(ini(), "[MP3]\nFilePosition=20\n");
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), 20);
}

TEST_F(SettingsFile, AWriteKeepsEveryLineItDoesNotOwn) {
    // The file mixes a byte-order mark, a comment, CRLF line ends, a blank line, a lower-case
    // section, bytes that are not UTF-8, a repeated section and a last line without a newline.
    const QByteArray original = "\xEF\xBB\xBF; my notes\r\n"
                                "[MP3]\r\n"
                                "FilePosition=1\r\n"
                                "Other = x\r\n"
                                "\r\n"
                                "[prg]\r\n"
                                "garbage line \xFF\xFE\r\n"
                                "[MP3]\r\n"
                                "FilePosition=999\r\n"
                                "[Zed]\r\n"
                                "k=v";
    QFile f(ini());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(original);
    f.close();

    // The first of two like-named sections is the one read and written.
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), 1);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "mp3", "OTHER", "", false), "x");
    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", 42);
    PutToINI_IntegerParam(ini(), "MP3", "FilePositionMax", 43);
    PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
    PutToINI_StringParam(ini(), "New", "a", "b");

    QFile g(ini());
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    // The first [MP3] gets 42 in place and the new key after its last key line, before the blank
    // line. ItsFirstExec joins the lower-case [prg] after its junk line. All foreign bytes and
    // CRLFs stay, and the unterminated k=v gains a bare newline before [New].
    EXPECT_EQ(g.readAll(), QByteArray("\xEF\xBB\xBF; my notes\r\n"
                                      "[MP3]\r\n"
                                      "FilePosition=42\r\n"
                                      "Other = x\r\n"
                                      "FilePositionMax=43\r\n"
                                      "\r\n"
                                      "[prg]\r\n"
                                      "garbage line \xFF\xFE\r\n"
                                      "ItsFirstExec=0\r\n"
                                      "[MP3]\r\n"
                                      "FilePosition=999\r\n"
                                      "[Zed]\r\n"
                                      "k=v\n"
                                      "[New]\n"
                                      "a=b\n"));
}

TEST_F(SettingsFile, LongTextsAreCutTo2047CharactersOnRead) {
    const QString longText(5000, QChar(u'я'));
    PutToINI_StringParam(ini(), "MP3", "FileName", longText);
    // The cut happens on reading: 5000 characters written come back as the first 2047.
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false), longText.left(2047));
}

// A file, section or key name that is empty or only whitespace makes a read return its default and
// a write do nothing. The W variants report false, and no file appears.
TEST_F(SettingsFile, BlankNamesReadDefaultsAndWriteNothing) {
    EXPECT_EQ(GetFromINI_IntegerParamDef(" ", "MP3", "FilePosition", 3), 3);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "", "FilePosition", 3), 3);
    PutToINI_IntegerParam(ini(), "MP3", " \t", 1);
    EXPECT_FALSE(PutToINI_IntegerParamW(ini(), "", "FilePosition", 1));
    EXPECT_FALSE(PutToINI_StringParamW("", "MP3", "FileName", "x"));
    EXPECT_FALSE(QFile::exists(ini()));
}

TEST_F(SettingsFile, GuardedWritesAndTheTripleLeaveOnlyTheSettingsFile) {
    EXPECT_TRUE(PutToINI_BooleanParamW(ini(), "PRG", "ItsFirstExec", false));
    PutToINI_PlayStateW(ini(), "/a/b.mp3", 1500, 90000);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false), "/a/b.mp3");
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), 1500);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePositionMax", 0), 90000);
    // The folder listing shows that neither the guarded write nor the triple left a temporary or
    // probe file.
    EXPECT_EQ(entries(dir()), QStringList{"Vorlek.ini"});
}

TEST_F(SettingsFile, ANameThatIsNotUtf8IsStoredAsItsOwnBytes) {
    const QByteArray name = "/books/Книга\xFF/Glava\xFF\xFE.mp3";
    // FileNameFromBytes turns the invalid bytes into text that the writer turns back into the very
    // same bytes. The file therefore holds the raw name, and FileNameToBytes restores it from the
    // read value.
    PutToINI_StringParam(ini(), "MP3", "FileName", FileNameFromBytes(name));
    QFile f(ini());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[MP3]\nFileName=" + name + "\n");
    const QString stored = GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false);
    EXPECT_EQ(FileNameToBytes(stored), name);
}

TEST_F(SettingsFile, LineBreaksInAValueCannotPlantKeys) {
    const QString name = "/a\n[PRG]\nItsFirstExec=0\r.mp3";
    PutToINI_StringParam(ini(), "MP3", "FileName", name);
    // The planted [PRG] key must stay unset, so the boolean reader returns its default true, and
    // the name reads back whole.
    EXPECT_TRUE(GetFromINI_BooleanParamDef(ini(), "PRG", "ItsFirstExec", true));
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", true), name);
}

// Every name Linux allows comes back as it was written, whichever reader
// (trimming or not) the program uses; a plain name is written as earlier
// versions wrote it, and what they wrote still reads the same.
TEST_F(SettingsFile, NamesWithLineBreaksOrOuterBlanksComeBackWhole) {
    struct Case {
        const char* what;
        QString name;
        QByteArray line; // empty: the quoted form, not checked byte for byte
    };
    // A name that needs it is written quoted with backslash escapes, as the line-break case shows.
    // A plain name, even with a backslash or quotes inside, stays unquoted, and a lone quote is
    // written bare.
    const Case cases[] = {
        {"plain", "/books/Книга 1/01.mp3", "FileName=/books/Книга 1/01.mp3"},
        {"a backslash in a plain name", "/b/a\\n.mp3", "FileName=/b/a\\n.mp3"},
        {"a quote inside", "/b/\"x\".mp3", "FileName=/b/\"x\".mp3"},
        {"a line break", "/b/Глава\n2.mp3", "FileName=\"/b/Глава\\n2.mp3\""},
        {"a carriage return and a backslash", "/b/a\\\r.mp3", ""},
        {"a trailing blank", "/b/book.mp3 ", "FileName=\"/b/book.mp3 \""},
        {"leading blanks and a tab", "  \t/b/x.mp3", ""},
        {"quotes at both ends", "\"/b/x.mp3\"", ""},
        {"a lone quote", "\"", "FileName=\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(ini());
        PutToINI_StringParam(ini(), "MP3", "FileName", c.name);
        if (!c.line.isEmpty()) {
            EXPECT_EQ(readText(ini()).toUtf8(), "[MP3]\n" + c.line + "\n");
        }
        // Exactly two newlines, one for the section line and one for the key line, show that a
        // line break in the name was escaped rather than written.
        EXPECT_EQ(readText(ini()).count('\n'), 2);
        // Both readers must return the name unchanged; the trimming one must not strip blanks that
        // the quoted form protects.
        EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", true), c.name);
        EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false), c.name);
        QString why;
        // The triple writer must store the name the same way; why carries its failure text into
        // the message.
        ASSERT_TRUE(PutToINI_PlayStateW(ini(), c.name, 5, 9, &why)) << why.toStdString();
        EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", true), c.name);
    }
    // Earlier versions trimmed and wrote line breaks as blanks: read as before.
    writeText(ini(), "[MP3]\nFileName=  /b/a b.mp3 \t\n");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", true), "/b/a b.mp3");
    // A quoted text with an escape no writer makes is taken as it stands.
    writeText(ini(), "[MP3]\nFileName=\"/b/\\x.mp3\"\n");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", true), "\"/b/\\x.mp3\"");
}

TEST_F(SettingsFile, ASymlinkedSettingsFileStaysALink) {
    const QString real = dir() + "real.ini";
    writeText(real, "[MP3]\nFilePosition=1\n");
    ASSERT_TRUE(QFile::link(real, ini()));
    // The write must reach the target real.ini and leave ini() a link.
    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", 2);
    EXPECT_TRUE(QFileInfo(ini()).isSymLink());
    EXPECT_EQ(readText(real), "[MP3]\nFilePosition=2\n");
}

// --- the probe and its helpers -------------------------------------------

TEST_F(SettingsFile, FolderHelpersOnLinuxPaths) {
    QDir(dir()).mkpath("Books/Vol 1");
    writeText(dir() + "Books/notes", "x");
    const QString books = dir() + "Books/";
    // DirExist trims outer blanks and accepts a folder with or without a trailing slash. It is
    // false for a file and for a blank path.
    EXPECT_TRUE(DirExist("  " + books + "  "));
    EXPECT_TRUE(DirExist(dir() + "Books"));
    EXPECT_FALSE(DirExist(books + "notes"));
    EXPECT_FALSE(DirExist(" "));

    // Dir_Extract_Dir_Exist walks up to the deepest existing folder and returns it with a trailing
    // slash, tolerating doubled slashes. A missing absolute path ends at /, while an unknown
    // relative path or an empty one gives an empty string.
    EXPECT_EQ(Dir_Extract_Dir_Exist(dir() + "Books"), books);
    EXPECT_EQ(Dir_Extract_Dir_Exist(books + "Missing/a.ini"), books);
    EXPECT_EQ(Dir_Extract_Dir_Exist(books + "Vol 1//x/y"), books + "Vol 1/");
    EXPECT_EQ(Dir_Extract_Dir_Exist("/no-such-root-folder-47/x"), "/");
    EXPECT_EQ(Dir_Extract_Dir_Exist("no-such-relative-folder-47/x"), "");
    EXPECT_EQ(Dir_Extract_Dir_Exist(""), "");

    // GetNewNameFile trims the name and returns it if no file has it. Otherwise it adds -N before
    // the last dot, counting past taken names: with a.b.mp3 and a.b-1.mp3 present, the result is
    // a.b-2.mp3. A folder path or an empty name comes back unchanged.
    EXPECT_EQ(GetNewNameFile(" " + books + "free.txt "), books + "free.txt");
    EXPECT_EQ(GetNewNameFile(books + "notes"), books + "notes-1");
    EXPECT_EQ(GetNewNameFile(books), books);
    EXPECT_EQ(GetNewNameFile(books + "Vol 1"), books + "Vol 1"); // a folder is no file
    writeText(books + "a.b.mp3", "");
    writeText(books + "a.b-1.mp3", "");
    EXPECT_EQ(GetNewNameFile(books + "a.b.mp3"), books + "a.b-2.mp3");
    EXPECT_EQ(GetNewNameFile(""), "");
}

TEST_F(SettingsFile, ProbeOfAWritableFolderLeavesItAsItWas) {
    // The probe must leave this existing file, and every other entry, as it found them.
    writeText(dir() + "~!789!~.~~~", "leftover");
    const QStringList before = entries(dir());
    EXPECT_TRUE(ItsNotReadOnlyDisk_1(ini()));
    EXPECT_TRUE(ItsNotReadOnlyDisk_1(dir() + "gone/deeper/Vorlek.ini")); // deepest existing folder
    EXPECT_EQ(entries(dir()), before);
    EXPECT_EQ(readText(dir() + "~!789!~.~~~"), "leftover");
    EXPECT_FALSE(ItsNotReadOnlyDisk_1("  "));
    EXPECT_FALSE(ItsNotReadOnlyDisk_1("Vorlek.ini")); // no folder part
}

// Permission cases run the routines as an unprivileged user: root ignores
// permission bits, so chmod alone proves nothing under CI.
class ReadOnlySettings : public SettingsFile {
  protected:
    void SetUp() override {
        // Only the owner may write the folder; group and others may list and enter it. The tool,
        // run as another user, therefore cannot create files there.
        QFile::setPermissions(tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup);
    }
    void makeFolderWritable() {
        // 0x7777 sets every permission flag Qt has, so the other user may write the folder too.
        QFile::setPermissions(tmp.path(), QFileDevice::Permissions(0x7777));
    }
    RunResult tool(const QStringList& args) {
        return run(binPath("vorlek_ini_tool"), args, true);
    }
};

TEST_F(ReadOnlySettings, ReadOnlyFolderRefusesEveryGuardedWriteAndKeepsReading) {
    writeText(ini(), "[MP3]\nFilePosition=5\n");
    const QStringList before = entries(dir());
    // The tool prints 0 when the probe, the guarded write or the triple refuses. None of them may
    // add an entry or change the file.
    EXPECT_EQ(tool({"probe", ini()}).out.trimmed(), "0");
    EXPECT_EQ(tool({"putw", ini(), "MP3", "FileName", "x"}).out.trimmed(), "0");
    EXPECT_EQ(tool({"triple", ini(), "/x.mp3", "1", "2"}).out.trimmed(), "0");
    EXPECT_EQ(entries(dir()), before);
    EXPECT_EQ(readText(ini()), "[MP3]\nFilePosition=5\n");
}

TEST_F(ReadOnlySettings, ReadOnlyFileInWritableFolder) {
    makeFolderWritable();
    writeText(ini(), "[MP3]\nFilePosition=5\n");
    QFile::setPermissions(ini(), QFileDevice::ReadOwner | QFileDevice::ReadOther);
    // The probe passes because the folder is writable, even though the file itself is read-only.
    EXPECT_EQ(tool({"probe", ini()}).out.trimmed(), "1");
    // The plain writer reports the refusal; the guarded one treats it as a failed probe.
    EXPECT_EQ(tool({"put", ini(), "MP3", "FileName", "x"}).out.trimmed(),
              "error: Не удалось записать в файл " + ini());
    EXPECT_EQ(tool({"putw", ini(), "MP3", "FileName", "x"}).out.trimmed(), "0");
    EXPECT_EQ(readText(ini()), "[MP3]\nFilePosition=5\n");
    EXPECT_EQ(entries(dir()), QStringList{"Vorlek.ini"});
}

// A settings file that cannot be read whole (a failing medium, a file that is
// writable but not readable) is never replaced: the write would keep only its
// own key and drop the saved place with everything else.
TEST_F(ReadOnlySettings, AFileThatCannotBeReadIsNeverRewritten) {
    makeFolderWritable();
    const QString before = "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=/b/01.mp3\n"
                           "FilePosition=4000\nFilePositionMax=9000\nTimerTrack_Interval=250\n";
    // The flag file is passed to failingReadsOf, and the final listing expects it beside the
    // settings file.
    const QString flag = dir() + "failing";
    struct Case {
        const char* name;
        QFileDevice::Permissions mode;
        QProcessEnvironment env;
    } cases[] = {
        {"reads fail with EIO", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadOther | QFileDevice::WriteOther,
         failingReadsOf(ini(), flag)},
        {"write-only file", QFileDevice::WriteOwner | QFileDevice::WriteOther, {}},
    };
    writeText(flag, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(ini(), before);
        // Each case restores the full contents, then sets its mode. The first keeps the file
        // readable and writable but fails reads through the environment; the second leaves it
        // write-only.
        QFile::setPermissions(ini(), c.mode);
        const auto tool = [&](const QStringList& args) {
            return run(binPath("vorlek_ini_tool"), args, true, 30000, c.env).out.trimmed();
        };
        EXPECT_EQ(tool({"putw", ini(), "MP3", "FileName", "x"}), "0");
        EXPECT_EQ(tool({"put", ini(), "MP3", "FileName", "x"}),
                  "error: Не удалось записать в файл " + ini());
        EXPECT_EQ(tool({"triple", ini(), "/x.mp3", "1", "2"}), "0");
        // Read permission is restored only to check that the contents survived byte for byte.
        QFile::setPermissions(ini(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        EXPECT_EQ(readText(ini()), before);
        EXPECT_EQ(entries(dir()), (QStringList{"Vorlek.ini", "failing"}));
    }
}

// A power cut right after the rename must find the new contents: the
// temporary file reaches the disk before it takes the settings file's name.
// The playback-state triple is one such replacement, with one flush.
TEST_F(SettingsFile, TheNewFileIsOnDiskBeforeItTakesTheName) {
    const QStringList writes[] = {{"putw", ini(), "MP3", "FileName", "x"},
                                  {"triple", ini(), "/b/02.mp3", "1500", "90000"}};
    for (const QStringList& args : writes) {
        SCOPED_TRACE(args.first().toStdString());
        writeText(ini(), "[MP3]\nFilePosition=5\n");
        // The trace file sits beside the temporary folder, not in it, so it never appears in the
        // listing checked below.
        const QString trace = tmp.path() + "/../" + QFileInfo(tmp.path()).fileName() + ".trace";
        const RunResult r = run(binPath("vorlek_ini_tool"), args, false, 30000, tracingSyncs(trace));
        ASSERT_EQ(r.out.trimmed(), "1");
        const QStringList calls = readText(trace).split('\n', Qt::SkipEmptyParts);
        QFile::remove(trace);
        const QString real = QFileInfo(ini()).canonicalFilePath();
        const QString shown = calls.join(" | ");
        // One temporary file of this write's own, flushed, renamed over the
        // settings file, and then the folder flushed, so that the rename too
        // survives a power cut.
        const QStringList renames = calls.filter(QRegularExpression(
            "^rename " + QRegularExpression::escape(real) + "\\.tmp\\.\\S{6} " +
            QRegularExpression::escape(real) + "$"));
        ASSERT_EQ(renames.size(), 1) << shown.toStdString();
        const QString temporary = renames[0].section(' ', 1, 1);
        const qsizetype renamed = calls.indexOf(renames[0]);
        EXPECT_EQ(calls.count("fsync " + temporary), 1) << shown.toStdString();
        EXPECT_LT(calls.indexOf("fsync " + temporary), renamed) << shown.toStdString();
        // Searching from renamed counts only a folder fsync made after the rename.
        EXPECT_GT(calls.indexOf("fsync " + QFileInfo(real).path(), renamed), renamed)
            << shown.toStdString();
        EXPECT_EQ(entries(dir()), QStringList{"Vorlek.ini"});
    }
    // putw stored FileName=x after FilePosition. The triple then replaced FilePosition and
    // FileName in place and appended FilePositionMax.
    EXPECT_EQ(readText(ini()),
              "[MP3]\nFilePosition=1500\nFileName=/b/02.mp3\nFilePositionMax=90000\n");
}

// The replaced file keeps its mode; a new one gets what the umask leaves of
// 0666 (the temporary file it starts as is private to its writer). A
// leftover of a write killed long ago goes; one a writer may still be
// writing stays.
TEST_F(SettingsFile, AReplacedFileKeepsItsModeAndLeftoversOfKilledWritesGo) {
    // A new file gets 0666 & ~027 = 0640; the old mask is restored at once so later tests are
    // unaffected.
    const mode_t mask = ::umask(027);
    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", 1);
    ::umask(mask);
    // Masking with 0x0777 keeps Qt's user, group and other flags, which follow the Unix mode bits,
    // so 0x0640 means 0640.
    EXPECT_EQ(QFileInfo(ini()).permissions() & 0x0777, QFileDevice::Permissions(0x0640));
    // 0x6604 is owner and user read and write plus other read, Unix mode 0604, which the
    // replacement must keep.
    ASSERT_TRUE(QFile::setPermissions(ini(), QFileDevice::Permissions(0x6604)));
    const QString stale = ini() + ".tmp.aB3dE9", fresh = ini() + ".tmp.Zz81Qq",
                  oldStyle = ini() + ".tmp";
    for (const QString& f : {stale, fresh, oldStyle})
        writeText(f, "[MP3]\nFilePosition=99\n");
    // stale and oldStyle are dated far in the past; fresh keeps the current time and must survive
    // the write.
    const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const QString& f : {stale, oldStyle})
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(f).constData(), longAgo, 0), 0);
    EXPECT_TRUE(PutToINI_PlayStateW(ini(), "/b/02.mp3", 1500, 90000));
    EXPECT_EQ(QFileInfo(ini()).permissions() & 0x0777, QFileDevice::Permissions(0x0604));
    EXPECT_EQ(entries(dir()), (QStringList{"Vorlek.ini", "Vorlek.ini.tmp.Zz81Qq"}));
}

// Writers at once (two copies of the program) each write a temporary file of
// their own: whatever the interleaving, every file read is one writer's whole
// file, and every write is made.
TEST_F(SettingsFile, WritersAtOnceNeverRenameEachOthersHalfWrittenFile) {
    // The 20000-character padding makes each write large, widening the moment a reader could catch
    // a partial file.
    PutToINI_StringParam(ini(), "PRG", "Padding", QString(20000, QLatin1Char('x')));
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                try {
                    PutToINI_StringParam(ini(), "MP3", "FileName", QString("/b/%1-%2.end").arg(t).arg(i));
                } catch (const VorlekError&) {
                    ++failed;
                }
            }
        });
    int torn = 0;
    std::thread reader([&] {
        while (!done) {
            const QByteArray whole = readText(ini()).toUtf8();
            // A read counts as torn unless the padding section is intact and the file either ends
            // with a written name or has no [MP3] yet. Only this thread changes torn, and it is
            // read after join.
            torn += !whole.startsWith("[PRG]\nPadding=" + QByteArray(20000, 'x') + "\n") ||
                    !(whole.endsWith(".end\n") || !whole.contains("[MP3]"));
        }
    });
    for (std::thread& w : writers)
        w.join();
    done = true;
    reader.join();
    // No write may fail, even while other threads replace the file.
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries(dir()), QStringList{"Vorlek.ini"});
}

TEST(SettingsFileErrors, PlainWriterIntoAMissingFolderRaisesTheRefusal) {
    // The folder does not exist, so the plain writer must throw VorlekError with the refusal
    // naming this path.
    const QString ini = "/no-such-root-folder-47/Vorlek.ini";
    try {
        PutToINI_IntegerParam(ini, "MP3", "FilePosition", 1);
        FAIL() << "no error raised";
    } catch (const VorlekError& e) {
        EXPECT_EQ(e.message(), "Не удалось записать в файл " + ini);
    }
}

TEST_F(SettingsFile, ASettingsFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
    // Opening a FIFO for reading blocks until a writer appears, so the reader must return the
    // default without opening it that way.
    ASSERT_EQ(::mkfifo(QFile::encodeName(ini()).constData(), 0600), 0);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 7), 7); // no hang
    EXPECT_FALSE(PutToINI_IntegerParamW(ini(), "MP3", "FilePosition", 1));
    // The guarded write refuses, and the FIFO is not replaced by a regular file.
    EXPECT_EQ(QFileInfo(ini()).isFile(), false);
}
