// Start-up from a prepared settings file, the clock's first tick, the settings
// page and the help button.
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/__Files.h"

#include <QDir>
#include <QUrl>

using namespace testsupport;

namespace {

class StartupTest : public WindowTest {
  protected:
    // Each test writes the settings file a start finds, then starts.
    bool windowAtSetUp() const override { return false; }

    // Every path below is built by plain concatenation, so dir() ends in a slash and a name is
    // appended directly, as in dir() + "book/".
    QString dir() const { return programDir.path() + "/"; }
    // The settings file sits in programDir itself, the same folder the help test empties and
    // refills with guide files.
    QString ini() const { return dir() + "Vorlek.ini"; }

    // The default -12345 marks a key that was never written, so a test can tell an absent key from
    // any written value such as 0.
    int iniInt(const char* section, const char* key, int def = -12345) const {
        return GetFromINI_IntegerParamDef(ini(), section, key, def);
    }
};

} // namespace

// Each row stores raw text and the values the controls must then show. Positions come back 100
// lower and are then held within 0 and the length: 50 gives 0, 7000 gives 6900, and 10100 with
// length 5000 gives 10000, held to 5000. The interval is held within 100 and 3000, and an empty
// one gives 100. "abc" and an empty length read as 0, "0x12C" reads as 300, and a negative length
// of -7 becomes 0.
TEST_F(StartupTest, StoredPositionLengthAndIntervalAreBroughtIntoRange) {
    struct Row {
        QString position, length, interval;
        int shownPosition, shownLength, shownInterval;
    } rows[] = {
        {"50", "5000", "50", 0, 5000, 100},
        {"10100", "5000", "5000", 5000, 5000, 3000},
        {"300", "-7", "250", 0, 0, 250},
        {"7000", "9000", "", 6900, 9000, 100},
        {"abc", "", "0x12C", 0, 0, 300},
    };
    for (const Row& r : rows) {
        // The whole file is rewritten for each row, so no key from an earlier row carries into the
        // next start.
        writeText(ini(), QStringLiteral("[MP3]\nFilePosition=%1\nFilePositionMax=%2\n"
                                        "TimerTrack_Interval=%3\n")
                             .arg(r.position, r.length, r.interval));
        // Starts only after this row's file is written, so the checks below see this row's values.
        createWindow();
        // The raw row text goes with each failure to tell which row broke.
        const QString row = r.position + "/" + r.length + "/" + r.interval;
        EXPECT_EQ(w->LabelFNpos->text(), QString::number(r.shownPosition)) << row.toStdString();
        EXPECT_EQ(w->cxTrackBar1->value(), r.shownPosition) << row.toStdString();
        EXPECT_EQ(w->Gauge1->Progress(), r.shownPosition) << row.toStdString();
        EXPECT_EQ(w->cxTrackBar1->maximum(), r.shownLength) << row.toStdString();
        EXPECT_EQ(w->Gauge1->MaxValue(), r.shownLength) << row.toStdString();
        // Both tooltips follow the shown, already corrected values, not the stored text.
        EXPECT_EQ(w->Gauge1->toolTip(), SizeHintText(r.shownLength));
        EXPECT_EQ(w->cxTrackBar1->toolTip(), mSecToMMSS(r.shownPosition));
        // The settings field and the track timer must agree after the correction.
        EXPECT_EQ(w->SE_TimerTrack_Interval->Value(), r.shownInterval) << row.toStdString();
        EXPECT_EQ(w->TimerTrack->Interval(), r.shownInterval) << row.toStdString();
    }
}

// The folder holds four files, but only the three whose extension matches *.mp3 in any letter case
// are listed. The stored position 1100 is shown as 1000. The player is given the file's name, yet
// it stays closed and the track timer stays off.
TEST_F(StartupTest, CreationRestoresTheLastFileWithoutOpeningIt) {
    // A folder name with Cyrillic letters, a comma and quotes checks that such a path passes
    // through the settings file and the folder list unchanged.
    const QString book = dir() + "Книга, \"том\" 1/";
    QDir().mkpath(book);
    for (const char* name : {"a.mp3", "B.MP3", "c.mp3", "notes.txt"})
        writeText(book + name, "x");
    // Spaces around the stored name are dropped, so " …B.MP3 " still selects B.MP3.
    writeText(ini(), "[MP3]\nFileName= " + book + "B.MP3 \nFilePosition=1100\nFilePositionMax=2000\n");
    createWindow();
    EXPECT_EQ(w->cxPCmain->currentWidget(), w->cxtsFiles);
    EXPECT_EQ(w->LabelVersion->text(), "Версия 1.02 от 28.12.2023");
    EXPECT_EQ(w->DLB->Directory() + "/", book);
    EXPECT_EQ(w->FCB->ItemIndex(), 0);
    EXPECT_EQ(w->FLB->Items(), (QStringList{"a.mp3", "B.MP3", "c.mp3"}));
    // B.MP3 is the second listed file, so its index is 1.
    EXPECT_EQ(w->FLB->ItemIndex(), 1);
    EXPECT_EQ(w->LabelFN->text(), "B.MP3");
    EXPECT_EQ(w->LabelFNpos->text(), "1000");
    EXPECT_EQ(w->MP1->FileName(), book + "B.MP3");
    EXPECT_FALSE(w->MP1->IsOpen());
    EXPECT_EQ(w->cxBtnGoNextB->toolTip(), "Перейти вперед на 2000 позиций в файле...");
    EXPECT_EQ(w->cxBtnGoPrev->toolTip(), "Вернуться назад на 500 позиций в файле...");
    EXPECT_TRUE(w->TimerMain->Enabled());
    EXPECT_FALSE(w->TimerTrack->Enabled());
    // Creation writes nothing unless the window-size option is on.
    EXPECT_EQ(iniInt("PRG", "ItsFirstExec"), -12345);
}

// The restore selects the stored file itself: its exact name first, letter
// case ignored only when no name matches exactly. A file the list cannot
// show is held by the player at its place; no other file is selected.
TEST_F(StartupTest, ARestoredFileIsSelectedItselfOrHeldWhenTheListCannotShowIt) {
    // Five files are made: one hidden, two whose names differ only in letter case, and one without
    // an extension. Only a.mp3 and the two Cyrillic names are listed.
    const QString book = dir() + "book/";
    QDir().mkpath(book);
    for (const char* name : {".hidden.mp3", "a.mp3", "Глава.mp3", "глава.mp3", "chapter"})
        writeText(book + name, "x");
    struct Case {
        const char* stored;
        const char* selected; // nullptr: held, nothing selected
    };
    // Each of the two names that differ only in case selects itself. The hidden file and the
    // extensionless file are held by the player while the list selects nothing.
    const Case cases[] = {
        {"Глава.mp3", "Глава.mp3"},
        {"глава.mp3", "глава.mp3"},
        {".hidden.mp3", nullptr},
        {"chapter", nullptr},
    };
    for (const Case& c : cases) {
        // The stored name labels every failure in this loop.
        SCOPED_TRACE(c.stored);
        writeText(ini(), "[MP3]\nFileName=" + book + c.stored +
                             "\nFilePosition=5000\nFilePositionMax=9000\n");
        createWindow();
        EXPECT_EQ(w->LabelFN->text(), c.stored);
        if (c.selected) {
            ASSERT_GE(w->FLB->ItemIndex(), 0);
            EXPECT_EQ(w->FLB->Items()[w->FLB->ItemIndex()], c.selected);
            EXPECT_EQ(w->MP1->FileName(), book + c.selected);
        } else {
            EXPECT_EQ(w->FLB->ItemIndex(), -1);
            EXPECT_EQ(w->MP1->FileName(), book + c.stored);
        }
        // Whether held or selected, the stored 5000 is shown as 4900.
        EXPECT_EQ(w->LabelFNpos->text(), "4900");
    }

    // Another extension picks "Все файлы".
    const QString other = dir() + "other/";
    QDir().mkpath(other);
    writeText(other + "x.wav", "x");
    writeText(ini(), "[MP3]\nFileName=" + other + "x.wav\n");
    createWindow();
    // Index 1 is the all-files filter, taken because the extension is not .mp3.
    EXPECT_EQ(w->FCB->ItemIndex(), 1);
    EXPECT_EQ(w->MP1->FileName(), other + "x.wav");
    // A name ending in a dot has "." for its extension: not empty, so also all files.
    QFile::remove(other + "x.wav");
    writeText(other + "book.", "x");
    writeText(ini(), "[MP3]\nFileName=" + other + "book.\n");
    createWindow();
    EXPECT_EQ(w->FCB->ItemIndex(), 1);
    EXPECT_EQ(w->MP1->FileName(), other + "book.");

    // A folder whose list is empty still holds the file.
    const QString lone = dir() + "lone/";
    QDir().mkpath(lone);
    writeText(lone + ".hidden.mp3", "x");
    writeText(ini(), "[MP3]\nFileName=" + lone + ".hidden.mp3\n");
    createWindow();
    // The only file is hidden, so the list is empty, yet the label and the player still keep it.
    EXPECT_EQ(w->FLB->Count(), 0);
    EXPECT_EQ(w->LabelFN->text(), ".hidden.mp3");
    EXPECT_EQ(w->MP1->FileName(), lone + ".hidden.mp3");

    // The stored folder does not exist. The folder list falls back to the program folder, and the
    // file name is dropped from both the label and the player.
    writeText(ini(), "[MP3]\nFileName=" + dir() + "gone/x.mp3\nFilePosition=5000\n");
    createWindow();
    EXPECT_EQ(w->DLB->Directory() + "/", dir());
    EXPECT_EQ(w->LabelFN->text(), "");
    EXPECT_EQ(w->MP1->FileName(), "");
}

// IndexOfFileName returns the index of the exact name when one exists, falls back to a match that
// ignores letter case, and returns -1 when neither matches.
TEST(FileNameIndex, TheExactNameFirstLetterCaseOnlyWithoutIt) {
    const QStringList names = {"Глава.mp3", "глава.mp3", "b.mp3"};
    EXPECT_EQ(IndexOfFileName(names, "глава.mp3"), 1);
    EXPECT_EQ(IndexOfFileName(names, "Глава.mp3"), 0);
    // With the order reversed, the exact name still wins over an earlier case-only match.
    EXPECT_EQ(IndexOfFileName(QStringList{"глава.mp3", "Глава.mp3"}, "Глава.mp3"), 1);
    // Only a case-blind match exists here: b.mp3 at index 2.
    EXPECT_EQ(IndexOfFileName(names, "B.MP3"), 2);
    EXPECT_EQ(IndexOfFileName(names, "c.mp3"), -1);
}

// Auto-play of a file the list cannot show plays that file from its place,
// and the settings keep it: the first file of the list is never played or
// saved in its stead.
TEST_F(StartupTest, AutoPlayOfAFileTheListCannotShowPlaysThatFile) {
    // "chapter" is real audio but has no extension, so the *.mp3 list shows only a.mp3.
    // ItsFirstExec=0 makes this a later run, so the auto-play key is read.
    const QString book = dir() + "book/";
    QDir().mkpath(book);
    ASSERT_TRUE(fixtures::makeToneMp3(book + "a.mp3", fixtures::Mp3Kind::Cbr, {.seconds = 3}));
    ASSERT_TRUE(fixtures::makeToneMp3(book + "chapter", fixtures::Mp3Kind::Cbr, {.seconds = 6}));
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" + book +
                         "chapter\nFilePosition=4100\nFilePositionMax=6000\n");
    createWindow();
    ASSERT_EQ(w->FLB->Items(), QStringList{"a.mp3"});
    // Auto-play waits for the main clock's first tick, which is called directly here instead of
    // waiting for the timer.
    w->TimerMainTimer();
    ASSERT_TRUE(Await([&] { return w->MP1->Mode() == TMPModes::mpPlaying; }, "playing"));
    EXPECT_EQ(w->MP1->FileName(), book + "chapter");
    // The stored 4100 is restored as 4000, and play starts from there.
    EXPECT_GE(w->MP1->Position(), 4000);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book + "chapter");
    // The settings keep the held file and the corrected position, not a.mp3.
    EXPECT_EQ(iniInt("MP3", "FilePosition"), 4000);
    EXPECT_EQ(w->FLB->ItemIndex(), -1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    // Stop keeps the file, from its beginning.
    w->cxBtnStopClick();
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book + "chapter");
    EXPECT_EQ(iniInt("MP3", "FilePosition"), 0);
}

// With YesWinSizeSave=1, creation itself writes Left, Width, Top and Height, and Width equals the
// frame width with its border.
TEST_F(StartupTest, WindowSizeOptionWritesTheGeometryDuringCreation) {
    writeText(ini(), "[PRG]\nYesWinSizeSave=1\n");
    createWindow();
    EXPECT_TRUE(w->cbYesWinSizeSave->isChecked());
    for (const char* key : {"Left", "Width", "Top", "Height"})
        EXPECT_NE(iniInt("PRG", key), -12345) << key;
    EXPECT_EQ(iniInt("PRG", "Width"), w->frameGeometry().width());
}

// No ItsFirstExec key marks a first run. The first tick shows the information page and writes
// ItsFirstExec=0, so the next start is a later run. The clock then runs at 1000 ms instead of the
// designed 100 and fills LabelDT.
TEST_F(StartupTest, FirstTickOfAFirstRunShowsTheInformationPageOnce) {
    writeText(ini(), "[MP3]\nYesAutoPlayOnStart=1\n");
    createWindow();
    w->TimerMainTimer();
    EXPECT_EQ(w->cxPCmain->currentWidget(), w->cxtsInfo);
    EXPECT_EQ(iniInt("PRG", "ItsFirstExec"), 0);
    EXPECT_FALSE(w->cbYesAutoPlayOnStart->isChecked()); // not read in a first run
    EXPECT_EQ(w->TimerMain->Interval(), 1000);
    EXPECT_TRUE(w->TimerMain->Enabled());
    EXPECT_FALSE(w->LabelDT->text().isEmpty());

    // A second tick with the files page in front leaves it there, so the information page is shown
    // only once.
    w->cxPCmain->setCurrentWidget(w->cxtsFiles);
    w->TimerMainTimer();
    EXPECT_EQ(w->cxPCmain->currentWidget(), w->cxtsFiles);
}

// Auto-play is off unless the settings say otherwise, and reading its absence
// writes nothing back.
TEST_F(StartupTest, WithoutTheAutoPlayKeyAStartPlaysNothingAndWritesNoKey) {
    const QString book = dir() + "book/01.mp3";
    QDir().mkpath(dir() + "book");
    ASSERT_TRUE(fixtures::makeToneMp3(book, fixtures::Mp3Kind::Cbr, {.seconds = 2}));
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=" + book + "\n");
    createWindow();
    w->TimerMainTimer();
    // Lets any queued start of play run before the checks.
    QApplication::processEvents();
    EXPECT_FALSE(w->cbYesAutoPlayOnStart->isChecked());
    EXPECT_FALSE(w->cbYesPlay->isChecked());
    EXPECT_FALSE(w->MP1->IsOpen());
    // Reading the absent key writes no default back.
    EXPECT_FALSE(readText(ini()).contains("YesAutoPlayOnStart"));
    EXPECT_TRUE(messages.isEmpty());
}

// The restored file exists but does not open: the error is shown once, and the
// clock keeps running without trying its one-time work again.
TEST_F(StartupTest, AutoPlayOfABrokenFileKeepsTheClockRunning) {
    const QString book = dir() + "book/";
    QDir().mkpath(book);
    // The file exists and has an .mp3 name, so it is listed and auto-played, but its content is
    // not audio.
    writeText(book + "broken.mp3", "this is not audio");
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" + book +
                         "broken.mp3\n");
    createWindow();
    w->TimerMainTimer();
    // Not MPEG audio: the engine's load refuses it, after the tick.
    EXPECT_TRUE(Await([&] { return !messages.isEmpty(); }, "a message"));
    // Exactly one message appears, and it names the file.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("broken.mp3")) << messages[0].toStdString();
    EXPECT_TRUE(w->TimerMain->Enabled());
    // fItsFirst is already cleared, so the second tick below does not retry the one-time work and
    // adds no message.
    EXPECT_FALSE(w->fItsFirst);
    EXPECT_FALSE(w->cbYesPlay->isChecked());
    w->TimerMainTimer();
    EXPECT_EQ(messages.size(), 1);
}

// Leaving the field clamps a number into 100..3000 and writes it to the text, the track timer and
// the settings. Empty or non-number text stays as typed, while the timer and the settings take
// 100.
TEST_F(StartupTest, IntervalFieldIsBroughtIntoRangeWhenLeft) {
    createWindow();
    struct Row {
        QString typed;
        QString shown;
        int interval;
    } rows[] = {{"50", "100", 100}, {"4000", "3000", 3000}, {"250", "250", 250},
                {"", "", 100},      {"12x", "12x", 100}};
    for (const Row& r : rows) {
        w->SE_TimerTrack_Interval->SetText(r.typed);
        w->SE_TimerTrack_IntervalExit();
        EXPECT_EQ(w->SE_TimerTrack_Interval->Text(), r.shown) << r.typed.toStdString();
        EXPECT_EQ(w->TimerTrack->Interval(), r.interval) << r.typed.toStdString();
        EXPECT_EQ(iniInt("MP3", "TimerTrack_Interval"), r.interval) << r.typed.toStdString();
    }
    w->SE_TimerTrack_Interval->SetText("2500");
    w->SE_TimerTrack_IntervalExit();
    // cxButton1 restores the default 100 in both the field and the settings.
    w->cxButton1Click();
    EXPECT_EQ(w->SE_TimerTrack_Interval->Text(), "100");
    EXPECT_EQ(iniInt("MP3", "TimerTrack_Interval"), 100);

    // The auto-play checkbox writes its state at once: 1 when checked, 0 when unchecked.
    w->cbYesAutoPlayOnStart->setChecked(true);
    EXPECT_EQ(iniInt("MP3", "YesAutoPlayOnStart"), 1);
    w->cbYesAutoPlayOnStart->setChecked(false);
    EXPECT_EQ(iniInt("MP3", "YesAutoPlayOnStart"), 0);
}

// The document opener is swapped for one that records each URL and reports success, so the test
// sees what Help would open.
TEST_F(StartupTest, HelpOpensTheFirstGuideThatIsAFile) {
    QList<QUrl> opened;
    SetDocumentOpener([&opened](const QUrl& u) {
        opened << u;
        return true;
    });
    createWindow();
    // Each row names the files and folders present. .htm is taken over .pdf, a folder named
    // Vorlek.html is passed over, and .html is opened even when .chm is present. A lower-case
    // vorlek.html is not found.
    struct Row {
        QStringList files, folders;
        QString expected; // empty: none found
    } rows[] = {
        {{"Vorlek.htm", "Vorlek.pdf"}, {}, "Vorlek.htm"},
        {{"Vorlek.pdf"}, {"Vorlek.html"}, "Vorlek.pdf"},
        {{"Vorlek.chm", "Vorlek.html"}, {}, "Vorlek.html"},
        {{"vorlek.html"}, {}, ""},
    };
    for (const Row& r : rows) {
        // Every entry of the program folder is removed first, so only the row's files and folders
        // exist.
        for (const QString& e : entries(dir()))
            QFileInfo(dir() + e).isDir() ? (void)QDir(dir() + e).removeRecursively()
                                          : (void)QFile::remove(dir() + e);
        for (const QString& f : r.files)
            writeText(dir() + f, "x");
        for (const QString& f : r.folders)
            QDir().mkpath(dir() + f);
        opened.clear();
        messages.clear();
        w->cxBtnHelpClick();
        if (r.expected.isEmpty()) {
            EXPECT_TRUE(opened.isEmpty());
            // With no guide found, one message names the pattern Vorlek.* in the program folder.
            EXPECT_EQ(messages, QStringList{"Файл не найден: " + dir() + "Vorlek.*"});
        } else {
            EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(dir() + r.expected)});
            EXPECT_TRUE(messages.isEmpty());
        }
    }
    // Leaves an opener that refuses, so nothing run later opens a document.
    SetDocumentOpener([](const QUrl&) { return false; });
}
