// A place for every book and the skips while listening, on the real window
// with the real player (silent) and real MP3 files: book A left at 25 s, book
// B played, A comes back at 25 s through the list and from outside; Stop and
// the double click keep their meaning; the places outlive the window; a
// damaged file of places is set aside once; a skip while playing goes on
// playing at its place, inside the file, and is saved.
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/SettingsWriter.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>

#include <limits>

using namespace testsupport;
using namespace std::chrono_literals;
using fixtures::Mp3Kind;

namespace {

class BooksTest : public WindowTest {
  protected:
    static QTemporaryDir* shelf;
    static void SetUpTestSuite() {
        shelf = new QTemporaryDir;
        QDir().mkpath(shelf->path() + "/a");
        QDir().mkpath(shelf->path() + "/b");
        fixtures::makeToneMp3(shelf->path() + "/a/1.mp3", Mp3Kind::Cbr, {.seconds = 3});
        fixtures::makeToneMp3(shelf->path() + "/a/2.mp3", Mp3Kind::Cbr, {.seconds = 40});
        fixtures::makeToneMp3(shelf->path() + "/b/x.mp3", Mp3Kind::Cbr, {.seconds = 40});
    }
    static void TearDownTestSuite() {
        delete shelf;
        shelf = nullptr;
    }
    QString a(const QString& name = {}) const { return shelf->path() + "/a/" + name; }
    QString b(const QString& name = {}) const { return shelf->path() + "/b/" + name; }
    QString ini() const { return programDir.path() + "/Vorlek.ini"; }
    QString booksFile() const { return programDir.path() + "/Vorlek.books"; }
    int iniPosition() const { return GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1); }
    int placeOfA() const {
        const std::optional<BookPlace> p = w->Books().PlaceOfBook(a());
        return p && p->file == a("2.mp3") ? p->position : -1;
    }

    void openFolder(const QString& folder) {
        w->DLB->SetDirectory(folder);
        ASSERT_TRUE(Await([&] { return !w->FLB->Listing(); }));
        QApplication::processEvents(); // the folder's book chosen
    }
    void select(const QString& name) { w->FLB->SetItemIndex(int(w->FLB->Items().indexOf(name))); }
    ::testing::AssertionResult playing(const QString& file) {
        return Await(
            [&] {
                return w->cbYesPlay->isChecked() && w->cxBtnPause->isEnabled() &&
                       w->MP1->FileName() == file && w->MP1->IsOpen() &&
                       w->MP1->Mode() == TMPModes::mpPlaying && w->MP1->Position() > 0;
            },
            "playing " + file);
    }
    void doubleClick(const QString& name) {
        select(name);
        w->FLBDblClick();
    }
    void key(QWidget* target, int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, mods);
        QApplication::sendEvent(target, &press);
    }
};

QTemporaryDir* BooksTest::shelf = nullptr;

} // namespace

TEST_F(BooksTest, EachBookContinuesWhereItsSoundStopped) {
    // Book A left paused at 25 s.
    openFolder(a());
    select("2.mp3");
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    w->PauseCommand();
    ASSERT_TRUE(w->SeekToCommand(25000));
    EXPECT_EQ(placeOfA(), 25000);

    // Book B played from its beginning.
    openFolder(b());
    doubleClick("x.mp3");
    ASSERT_TRUE(playing(b("x.mp3")));
    EXPECT_EQ(placeOfA(), 25000) << "the paused book keeps its place";

    // Back to A through the list: its file is chosen and marked; while B is
    // paused B's place stays shown, and Play continues A at 25 s.
    w->PauseCommand();
    const QString pausedB = w->LabelFNpos->text();
    openFolder(a());
    EXPECT_EQ(w->FLB->FileName(), a("2.mp3"));
    EXPECT_EQ(w->FLB->MarkedName(), "2.mp3");
    const QModelIndex marked = w->FLB->model()->index(int(w->FLB->Items().indexOf("2.mp3")), 0);
    EXPECT_EQ(marked.data(Qt::DisplayRole).toString(), "2.mp3");
    EXPECT_TRUE(marked.data(Qt::ToolTipRole).toString().contains("00:25"))
        << marked.data(Qt::ToolTipRole).toString().toStdString();
    EXPECT_EQ(w->LabelFN->text(), "x.mp3");
    EXPECT_EQ(w->LabelFNpos->text(), pausedB);
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_GE(w->MP1->Position(), 25000);
    EXPECT_LT(w->MP1->Position(), 30000);

    // B by a double click, then A from outside: as its folder, then as its file.
    for (const QString& outside : {a(), a("2.mp3")}) {
        SCOPED_TRACE(outside.toStdString());
        openFolder(b());
        doubleClick("x.mp3");
        ASSERT_TRUE(playing(b("x.mp3")));
        const int stoppedAt = placeOfA();
        EXPECT_GE(stoppedAt, 25000) << "a double click elsewhere keeps the place heard";
        w->OpenFromOutsideCommand({outside});
        ASSERT_TRUE(playing(a("2.mp3")));
        EXPECT_GE(w->MP1->Position(), stoppedAt);
        EXPECT_LT(w->MP1->Position(), stoppedAt + 5000);
    }

    // Stop writes 0 as always and Play then starts the file again, but the
    // book keeps the place heard.
    const int before = w->MP1->Position();
    w->StopCommand();
    EXPECT_EQ(w->LabelFNpos->text(), "0");
    EXPECT_EQ(iniPosition(), 0);
    EXPECT_GE(placeOfA(), before);
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_LT(w->MP1->Position(), 5000);

    // A double click plays its file from the beginning, its book's place or not.
    w->PauseCommand();
    ASSERT_TRUE(w->SeekToCommand(20000));
    openFolder(b());
    doubleClick("x.mp3");
    ASSERT_TRUE(playing(b("x.mp3")));
    openFolder(a());
    EXPECT_EQ(placeOfA(), 20000);
    doubleClick("2.mp3");
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_LT(w->MP1->Position(), 5000);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// At the next start a book chosen in the list shows its place, as the
// restored one does, and Play continues there; the file that is not the
// book's starts at its beginning.
TEST_F(BooksTest, PlacesOutliveTheWindowAndAChosenBookShowsItsPlace) {
    openFolder(a());
    select("2.mp3");
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    w->PauseCommand();
    ASSERT_TRUE(w->SeekToCommand(31000));
    openFolder(b());
    doubleClick("x.mp3");
    ASSERT_TRUE(playing(b("x.mp3")));
    w->StopCommand();
    ASSERT_TRUE(SettingsWriter::WaitWritten(5000ms));
    createWindow();
    ASSERT_EQ(placeOfA(), 31000);

    openFolder(a());
    EXPECT_EQ(w->FLB->FileName(), a("2.mp3"));
    EXPECT_EQ(w->LabelFN->text(), "2.mp3");
    EXPECT_EQ(w->LabelFNpos->text(), "31000");
    EXPECT_EQ(w->cxTrackBar1->value(), 31000);
    EXPECT_EQ(w->Gauge1->Progress(), 31000);
    EXPECT_EQ(w->State().place, 31000);
    select("1.mp3");
    w->PlayCommand();
    ASSERT_TRUE(playing(a("1.mp3")));
    EXPECT_LT(w->MP1->Position(), 2000) << "not the book's file: its beginning";
    w->StopCommand();
    // The book's place is in 1.mp3 now; 2.mp3 starts at its beginning.
    select("2.mp3");
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_LT(w->MP1->Position(), 5000);
}

TEST_F(BooksTest, ADamagedFileOfPlacesIsSetAsideOnceAndANewOneBegun) {
    w.reset();
    ASSERT_TRUE(SettingsWriter::WaitWritten(5000ms));
    writeText(booksFile(), "this is not a file of places\n");
    createWindow();
    ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
    EXPECT_TRUE(messages[0].contains("Vorlek.books.damaged")) << messages[0].toStdString();
    EXPECT_TRUE(QFile::exists(booksFile() + ".damaged"));
    openFolder(a());
    select("2.mp3");
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    w->PauseCommand();
    ASSERT_TRUE(SettingsWriter::WaitWritten(5000ms));
    messages.clear();
    createWindow();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_GT(placeOfA(), 0) << "the new file holds the place";
}

TEST_F(BooksTest, ASkipWhilePlayingGoesOnThereInsideTheFileAndIsSaved) {
    openFolder(a());
    select("2.mp3");
    EXPECT_FALSE(w->SeekByCommand(10000)) << "no file open";
    w->PlayCommand();
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_TRUE(w->State().canSeek);

    ASSERT_TRUE(w->SeekByCommand(20000));
    ASSERT_TRUE(playing(a("2.mp3")));
    const int skipped = w->MP1->Position();
    EXPECT_GE(skipped, 20000);
    EXPECT_LT(skipped, 25000);
    EXPECT_EQ(iniPosition(), skipped) << "saved as a jump is";
    EXPECT_EQ(placeOfA(), skipped);
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(skipped));

    // Ctrl+Left from the file list, where the bare arrows move the list.
    w->FLB->setFocus();
    const int row = w->FLB->ItemIndex();
    key(w->FLB, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_LT(w->MP1->Position(), skipped - 5000);
    EXPECT_GE(w->MP1->Position(), skipped - 10000);
    const int back = w->MP1->Position();
    key(w->FLB, Qt::Key_Up);
    EXPECT_LT(std::abs(w->MP1->Position() - back), 3000) << "a list key is the list's";
    EXPECT_NE(w->FLB->ItemIndex(), row);
    select("2.mp3");

    // Before the start: the start.
    ASSERT_TRUE(w->SeekByCommand(std::numeric_limits<qint64>::min()));
    ASSERT_TRUE(playing(a("2.mp3")));
    EXPECT_LT(w->MP1->Position(), 2000);

    // The bare Right where it moves nothing: 30 s on.
    w->cxBtnPlay->setFocus();
    key(w->cxBtnPlay, Qt::Key_Right);
    EXPECT_GE(w->MP1->Position(), 30000);
    ASSERT_TRUE(playing(a("2.mp3")));

    // Past the end: the file's end, the last of its folder.
    ASSERT_TRUE(w->SeekByCommand(std::numeric_limits<qint64>::max()));
    ASSERT_TRUE(Await([&] { return messages.contains("Конец"); }))
        << messages.join('\n').toStdString();
}

TEST_F(BooksTest, CtrlQClosesTheWindow) {
    w->show();
    ASSERT_TRUE(Await([&] { return w->isVisible(); }));
    key(w->FLB, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(Await([&] { return !w->isVisible(); }));
}
