// Folder and file names whose bytes are not UTF-8, as Linux allows: listed,
// played by a double click, saved and restored like any other name.
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>

namespace {

constexpr int kWaitMs = 15000;

class NameBytesTest : public WindowTest {
  protected:
    QTemporaryDir shelf;

    // Each window is started by the test, as the program starts.
    bool windowAtSetUp() const override { return false; }
    QString ini() const { return programDir.path() + "/Vorlek.ini"; }

    // QDir cannot remove a name it cannot encode; rm takes the bytes as they are.
    void TearDown() override {
        WindowTest::TearDown();
        QProcess::execute("rm", {"-rf", "--", shelf.path()});
    }

    void create() {
        createWindow();
        w->show();
        QApplication::processEvents();
    }
};

} // namespace

TEST_F(NameBytesTest, ListedPlayedSavedAndRestored) {
    const QByteArray folder = FileNameToBytes(shelf.path()) + "/Книга\xFF";
    const QByteArray file = folder + "/Глава\xFF\xFE 1.mp3";
    const QString made = shelf.path() + "/made.mp3";
    ASSERT_TRUE(fixtures::makeToneMp3(made, fixtures::Mp3Kind::Cbr, {.seconds = 10}));
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    ASSERT_EQ(std::rename(FileNameToBytes(made).constData(), file.constData()), 0);
    PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
    create();

    // The listener opens the folder from its parent's list.
    ASSERT_TRUE(w->DLB->SetDirectory(shelf.path()));
    const int row = w->DLB->count() - 1;
    ASSERT_EQ(FileNameToBytes(w->DLB->ItemPath(row)), folder);
    doubleClick(w->DLB->viewport(), w->DLB->visualItemRect(w->DLB->item(row)).center());
    EXPECT_EQ(FileNameToBytes(w->Label_Dir->Path()), folder);
    ASSERT_EQ(w->FLB->Count(), 1);

    doubleClick(w->FLB->viewport(), w->FLB->visualRect(w->FLB->model()->index(0, 0)).center());
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_EQ(FileNameToBytes(w->MP1->FileName()), file);
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying);
    ASSERT_TRUE(
        Await([&] { return w->LabelFNpos->text().toInt() > 1000; }, "played past 1 s", kWaitMs));
    w->cxBtnPauseClick();
    const int place = w->MP1->Position();

    QFile settings(ini());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("\nFileName=" + file + "\n"));
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), place);

    // The next start finds the folder and the file again and plays on from the place.
    w.reset();
    create();
    EXPECT_EQ(FileNameToBytes(w->DLB->Directory()), folder);
    EXPECT_EQ(FileNameToBytes(w->Label_Dir->Path()), folder);
    EXPECT_EQ(w->FLB->ItemIndex(), 0);
    EXPECT_EQ(FileNameToBytes(w->MP1->FileName()), file);
    w->cxBtnPlayClick();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying);
    EXPECT_GE(w->MP1->Position(), place - 100);
}
