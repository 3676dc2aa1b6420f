// The window driving the real player (libmpv's silent output) over real MP3
// files: commands, tracking and the move to the next file, seeking while paused.
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/__Files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <cstdlib>

using namespace testsupport;
using fixtures::Mp3Kind;

namespace {


class PlaybackTest : public WindowTest {
  protected:
    static QTemporaryDir* shelf;

    // Tone files shared by every test; they are only read.
    static void SetUpTestSuite() {
        shelf = new QTemporaryDir;
        QDir().mkpath(shelf->path() + "/book");
        QDir().mkpath(shelf->path() + "/broken");
        QDir().mkpath(shelf->path() + "/empty");
        for (const char* name : {"01.mp3", "02.mp3", "03.mp3"})
            fixtures::makeToneMp3(shelf->path() + "/book/" + name, Mp3Kind::Cbr, {.seconds = 3});
        fixtures::makeToneMp3(shelf->path() + "/long.mp3", Mp3Kind::Cbr, {.seconds = 10});
        QDir().mkpath(shelf->path() + "/longer");
        fixtures::makeToneMp3(shelf->path() + "/longer/book.mp3", Mp3Kind::Cbr, {.seconds = 30});
        QFile::copy(shelf->path() + "/book/01.mp3", shelf->path() + "/broken/01.mp3");
        writeText(shelf->path() + "/broken/02.mp3", "this is not audio\n");
    }
    static void TearDownTestSuite() {
        delete shelf;
        shelf = nullptr;
    }

    QString book(const QString& name = {}) const { return shelf->path() + "/book/" + name; }
    QString ini() const { return programDir.path() + "/Vorlek.ini"; }
    int iniInt(const char* key) const { return GetFromINI_IntegerParamDef(ini(), "MP3", key, -12345); }
    QString iniFile() const { return GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false); }

    // Where the next window's player writes what it plays; none: silent.
    QString pcmOut;
    void adjust(TfMainOptions& options) override {
        if (pcmOut.isEmpty())
            return;
        options.player.audioOutput = "pcm";
        options.player.pcmFile = pcmOut;
    }
    void create(const QString& folder, int item, const QString& pcmFile = {}) {
        pcmOut = pcmFile;
        createWindow();
        showFolder(folder, item);
    }
    void showFolder(const QString& folder, int item) {
        w->DLB->SetDirectory(folder);
        w->FLB->SetItemIndex(item);
    }
    void SetUp() override {
        WindowTest::SetUp();
        showFolder(book(), 0);
    }


    // Playing the selected file from half a second before its end.
    void playNearTheEnd() {
        if (w->MP1->Mode() != TMPModes::mpPlaying)
            w->cxBtnPlayClick();
        w->cxBtnPauseClick();
        w->cxBtnGoEndClick();
        w->cxBtnPlayClick();
    }

    // The command state table: playing flag, Pause, Resume, jumps, tracking.
    void expectState(const char* name, bool flag, bool pause, bool jumps, bool tracking) {
        SCOPED_TRACE(name);
        EXPECT_EQ(w->cbYesPlay->isChecked(), flag);
        EXPECT_EQ(w->cxBtnPause->isEnabled(), pause);
        EXPECT_FALSE(w->cxBtnResume->isEnabled() && !jumps);
        for (QWidget* b : {(QWidget*)w->cxBtnGoStart, (QWidget*)w->cxBtnGoPrevB,
                           (QWidget*)w->cxBtnGoPrev, (QWidget*)w->cxBtnGoNext,
                           (QWidget*)w->cxBtnGoNextB, (QWidget*)w->cxBtnGoEnd})
            EXPECT_EQ(b->isEnabled(), jumps) << b->objectName().toStdString();
        EXPECT_EQ(w->TimerTrack->Enabled(), tracking);
    }
    void expectIdle() { expectState("Idle", false, false, false, false); }
    void expectPlaying() { expectState("Playing", true, true, false, true); }
    void expectPaused() { expectState("Paused", true, false, true, false); }
};

QTemporaryDir* PlaybackTest::shelf = nullptr;

} // namespace

TEST_F(PlaybackTest, PauseJumpAndPlayContinueAtTheJumpedPlace) {
    w->cxBtnPlayClick();
    expectPlaying();
    const int length = w->MP1->Length();
    EXPECT_EQ(iniFile(), book("01.mp3"));
    EXPECT_EQ(iniInt("FilePosition"), 0);
    EXPECT_EQ(iniInt("FilePositionMax"), length);
    EXPECT_EQ(w->Gauge1->MaxValue(), length);
    EXPECT_EQ(w->Gauge1->toolTip(), SizeHintText(length));

    // The engine starts and loads the file while the window goes on.
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 200; })) << "no sound came";
    w->cxBtnPauseClick();
    expectPaused();
    const int paused = w->MP1->Position();
    EXPECT_GT(paused, 0);
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(paused));
    EXPECT_EQ(iniInt("FilePosition"), paused);

    w->cxBtnGoNextBClick();
    expectPaused();
    EXPECT_NEAR(w->MP1->Position(), paused + 2000, 1);
    const int jumped = w->MP1->Position();
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(jumped));
    EXPECT_EQ(w->cxTrackBar1->value(), jumped);
    EXPECT_EQ(w->Gauge1->Progress(), jumped);
    EXPECT_EQ(w->cxTrackBar1->toolTip(), mSecToMMSS(jumped));
    EXPECT_EQ(iniInt("FilePosition"), jumped);

    w->cxBtnPlayClick();
    expectPlaying();
    EXPECT_EQ(iniInt("FilePosition"), jumped);
    EXPECT_GE(w->MP1->Position(), jumped);
    EXPECT_TRUE(Await([&] { return w->LabelFNpos->text().toInt() > jumped; }))
        << "tracking did not move on";

    w->cxBtnStopClick();
    expectIdle();
    EXPECT_FALSE(w->MP1->IsOpen());
    EXPECT_EQ(w->LabelFNpos->text(), "0");
    EXPECT_EQ(w->cxTrackBar1->value(), 0);
    EXPECT_EQ(w->Gauge1->Progress(), 0);
    EXPECT_EQ(w->Gauge1->toolTip(), SizeHintText(length)); // Stop keeps the size hint
    EXPECT_EQ(iniFile(), book("01.mp3"));
    EXPECT_EQ(iniInt("FilePosition"), 0);
    EXPECT_EQ(iniInt("FilePositionMax"), length);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// Selecting another file while paused must not pair it with the paused file's place.
TEST_F(PlaybackTest, PausedPlaceIsSavedForThePausedFile) {
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() >= 200; }, "a moment of sound"));
    w->FLB->SetItemIndex(2);
    w->cxBtnPauseClick();
    EXPECT_EQ(iniFile(), book("01.mp3"));
    w->cxBtnGoNextClick();
    EXPECT_EQ(iniFile(), book("01.mp3"));
    // Play now starts the newly selected file from its beginning.
    w->cxBtnPlayClick();
    EXPECT_EQ(w->MP1->FileName(), book("03.mp3"));
    EXPECT_EQ(iniFile(), book("03.mp3"));
    EXPECT_EQ(iniInt("FilePosition"), 0);
}

TEST_F(PlaybackTest, TheEndOfAFileStartsTheNextUntilTheLast) {
    playNearTheEnd();
    ASSERT_TRUE(Await([&] {
        return w->FLB->ItemIndex() == 1 && w->MP1->Mode() == TMPModes::mpPlaying;
    })) << "the next file did not start";
    EXPECT_EQ(w->MP1->FileName(), book("02.mp3"));
    EXPECT_EQ(iniFile(), book("02.mp3"));
    EXPECT_LT(iniInt("FilePosition"), 500);
    expectPlaying();

    playNearTheEnd();
    ASSERT_TRUE(Await([&] { return w->FLB->ItemIndex() == 2 && w->cbYesPlay->isChecked(); }));
    playNearTheEnd();
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); })) << "no message after the last file";
    EXPECT_EQ(messages, QStringList{"Конец"});
    // Ended: the file stays open at its end.
    expectState("Ended", false, true, false, false);
    EXPECT_TRUE(w->MP1->IsOpen());
    EXPECT_EQ(w->MP1->Position(), w->MP1->Length());
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(w->MP1->Length()));
    EXPECT_EQ(iniInt("FilePosition"), iniInt("FilePositionMax"));

    // Play again starts it from its beginning.
    w->cxBtnPlayClick();
    expectPlaying();
    EXPECT_LT(w->MP1->Position(), 500);
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(PlaybackTest, StopWithinTheMoveCancelsIt) {
    playNearTheEnd();
    ASSERT_TRUE(Await([&] { return w->TimerFile->Enabled(); })) << "the end was not noticed";
    w->cxBtnStopClick();
    QTest::qWait(400); // the move to the next file, had Stop not cancelled it
    expectIdle();
    EXPECT_FALSE(w->MP1->IsOpen());
    EXPECT_EQ(w->FLB->ItemIndex(), 0);
    EXPECT_TRUE(messages.isEmpty());
}

// A command that arrives while another runs (a click, a key, a bus call)
// runs after it, never inside it: a Stop queued as the first Play begins
// (the engine still starting) is the last word, and nothing plays on.
TEST_F(PlaybackTest, ACommandArrivingDuringPlayRunsAfterIt) {
    w->FLB->SetItemIndex(1);
    std::vector<std::string> order;
    QMetaObject::invokeMethod(
        w.get(),
        [&] {
            order.push_back("stop");
            w->cxBtnStopClick();
        },
        Qt::QueuedConnection);
    order.push_back("play begins");
    w->cxBtnPlayClick();
    order.push_back("play ends");
    ASSERT_TRUE(Await([&] { return order.size() == 3; }, "the queued Stop"));
    EXPECT_EQ(order, (std::vector<std::string>{"play begins", "play ends", "stop"}));
    expectIdle();
    EXPECT_NE(w->MP1->Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(iniInt("FilePosition"), 0);
    EXPECT_EQ(iniFile(), book("02.mp3"));
}

// The list showing a folder without MP3s at a chapter's end: the book goes
// on in its own folder. Only a book whose folder has lost its files stops.
TEST_F(PlaybackTest, AFolderWithoutFilesShownDoesNotLoseTheBook) {
    w->cxBtnPlayClick();
    w->DLB->SetDirectory(shelf->path() + "/empty");
    w->TimerFileTimer();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    expectPlaying();
    EXPECT_EQ(w->MP1->FileName(), book("02.mp3"));
    EXPECT_EQ(iniFile(), book("02.mp3"));
    EXPECT_EQ(w->FLB->FileName(), book("02.mp3")) << "the list shows the book again";

    QTemporaryDir alone;
    QFile::copy(book("01.mp3"), alone.path() + "/only.mp3");
    create(alone.path(), 0);
    w->cxBtnPlayClick();
    QFile::remove(alone.path() + "/only.mp3");
    w->DLB->SetDirectory(shelf->path() + "/empty");
    w->TimerFileTimer();
    EXPECT_EQ(messages, QStringList{"Список пуст!"});
    expectIdle();
    EXPECT_FALSE(w->MP1->IsOpen());
}

// The listener browses another folder while a chapter plays: its end, Next
// and Previous follow the playing file's folder, never the list's.
TEST_F(PlaybackTest, BrowsingAnotherFolderTheBookGoesOnInItsOwn) {
    playNearTheEnd();
    w->DLB->SetDirectory(shelf->path()); // long.mp3 is the only file there
    ASSERT_EQ(w->FLB->Items(), QStringList{"long.mp3"});
    ASSERT_TRUE(Await([&] {
        return w->MP1->FileName() == book("02.mp3") && w->MP1->Mode() == TMPModes::mpPlaying;
    })) << "the book did not go on: " << w->MP1->FileName().toStdString();
    EXPECT_EQ(iniFile(), book("02.mp3"));
    EXPECT_EQ(w->FLB->FileName(), book("02.mp3"));
    expectPlaying();

    struct Step {
        int step;
        const char* file;
    };
    for (const Step& s : {Step{1, "03.mp3"}, Step{-1, "02.mp3"}, Step{1, "03.mp3"}}) {
        SCOPED_TRACE(s.file);
        w->DLB->SetDirectory(shelf->path() + "/broken");
        ASSERT_EQ(w->FLB->Count(), 2);
        w->FLB->SetItemIndex(0);
        EXPECT_TRUE(w->HasNeighbour(s.step));
        w->GoToNeighbourCommand(s.step);
        EXPECT_EQ(w->MP1->FileName(), book(s.file));
        EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying);
        EXPECT_EQ(iniFile(), book(s.file));
        EXPECT_EQ(w->FLB->FileName(), book(s.file));
    }
    // The last chapter: Next has nothing to go to, whatever the list shows;
    // its end says so.
    EXPECT_FALSE(w->HasNeighbour(1));
    playNearTheEnd();
    w->DLB->SetDirectory(shelf->path());
    w->GoToNeighbourCommand(1);
    EXPECT_EQ(w->MP1->FileName(), book("03.mp3"));
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying);
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QStringList{"Конец"});
    EXPECT_EQ(w->MP1->FileName(), book("03.mp3"));
    EXPECT_EQ(iniFile(), book("03.mp3"));
    EXPECT_EQ(iniInt("FilePosition"), iniInt("FilePositionMax"));
}

// Closing the window while a book plays (as a logout or the desktop's Quit
// closes it) saves the place heard, without stopping the sound first.
TEST_F(PlaybackTest, ClosingWhileABookPlaysSavesThePlaceHeard) {
    create(shelf->path(), 0);
    w->SetSpeedCommand(200);
    w->show();
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() >= 3000; }));
    const int before = w->MP1->Position();
    w->close();
    const int after = w->MP1->Position();
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying) << "closing stops nothing by itself";
    EXPECT_EQ(iniFile(), shelf->path() + "/long.mp3");
    EXPECT_GE(iniInt("FilePosition"), before);
    EXPECT_LE(iniInt("FilePosition"), after);

    // Paused or stopped, the place saved then stays.
    w->show();
    w->cxBtnPauseClick();
    const int paused = iniInt("FilePosition");
    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", -1);
    w->close();
    EXPECT_EQ(iniInt("FilePosition"), -1);
    EXPECT_GT(paused, 0);
}

// A hundred ticks may hold minutes of the book at a high speed or a long
// tick: the place saved is never more than 10 s of the book behind.
TEST_F(PlaybackTest, ThePlaceIsSavedAtLeastEveryTenSecondsOfTheBook) {
    struct Case {
        int tickMs;
        int speed;
    };
    for (const Case c : {Case{100, 400}, Case{3000, 400}, Case{3000, 100}}) {
        SCOPED_TRACE(testing::Message() << "tick " << c.tickMs << " speed " << c.speed);
        create(shelf->path() + "/longer", 0);
        w->SetSpeedCommand(c.speed);
        w->TimerTrack->SetInterval(c.tickMs);
        w->cxBtnPlayClick();
        int worst = 0;
        QElapsedTimer clock;
        clock.start();
        // Some 24 s of the book at 4x, 12 s at 1x.
        while (clock.elapsed() < (c.speed == 400 ? 6000 : 12000) &&
               w->MP1->Mode() == TMPModes::mpPlaying) {
            QTest::qWait(50);
            worst = std::max(worst, w->MP1->Position() - iniInt("FilePosition"));
        }
        EXPECT_GT(w->MP1->Position(), c.speed == 400 ? 15000 : 8000) << "it played on";
        EXPECT_LE(worst, 10000);
        w->cxBtnStopClick();
    }
}

TEST_F(PlaybackTest, ANextFileThatDoesNotOpenLeavesTheWindowIdle) {
    create(shelf->path() + "/broken", 0);
    playNearTheEnd();
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); })) << "no error shown";
    QTest::qWait(300); // room for a second message, which must not come
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("02.mp3")) << messages[0].toStdString();
    expectIdle();
    EXPECT_FALSE(w->TimerFile->Enabled());
    EXPECT_FALSE(w->MP1->IsOpen());
    EXPECT_EQ(w->FLB->ItemIndex(), 1);
    EXPECT_EQ(w->LabelFN->text(), "02.mp3");

    // The window stays usable.
    w->FLB->SetItemIndex(0);
    w->cxBtnPlayClick();
    expectPlaying();
}

TEST_F(PlaybackTest, PeriodicSaveComesOnTheHundredthCountedTick) {
    create(shelf->path(), 0); // long.mp3 is the only file there
    ASSERT_EQ(w->FLB->Items(), QStringList{"long.mp3"});
    w->TimerTrack->SetInterval(3000); // the ticks below are called by hand
    auto ticksUntilSaved = [&] {
        PutToINI_IntegerParam(ini(), "MP3", "FilePosition", -1);
        for (int tick = 1; tick <= 150; ++tick) {
            w->TimerTrackTimer();
            if (iniInt("FilePosition") != -1)
                return tick;
        }
        return -1;
    };
    w->cxBtnPlayClick();
    EXPECT_EQ(ticksUntilSaved(), 100);
    EXPECT_EQ(ticksUntilSaved(), 100);
    for (int i = 0; i < 50; ++i)
        w->TimerTrackTimer();
    w->cxBtnPauseClick();
    w->cxBtnPlayClick(); // starts the count again
    EXPECT_EQ(ticksUntilSaved(), 100);
    EXPECT_TRUE(w->TimerTrack->Enabled());
}

TEST_F(PlaybackTest, JumpArithmetic) {
    w->cxBtnPlayClick();
    w->cxBtnPauseClick();
    const int L = w->MP1->Length();
    ASSERT_GT(L, 2500);
    using Handler = void (TfMain::*)();
    struct Row {
        const char* name;
        int from;
        Handler jump;
        int to;
    } rows[] = {
        {"large back below 0", 1200, &TfMain::cxBtnGoPrevBClick, 0},
        {"small back below 0", 400, &TfMain::cxBtnGoPrevClick, 0},
        {"small back", 1000, &TfMain::cxBtnGoPrevClick, 500},
        {"small forward", 1000, &TfMain::cxBtnGoNextClick, 1500},
        {"large forward onto the end", L - 2000, &TfMain::cxBtnGoNextBClick, L},
        {"large forward past the end", L - 1999, &TfMain::cxBtnGoNextBClick, L - 500},
        {"small forward past the end", L - 100, &TfMain::cxBtnGoNextClick, L - 500},
        {"end", 100, &TfMain::cxBtnGoEndClick, L - 500},
        {"start", 1700, &TfMain::cxBtnGoStartClick, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        w->MP1->SetPosition(r.from);
        (w.get()->*r.jump)();
        EXPECT_NEAR(w->MP1->Position(), r.to, 1);
        EXPECT_EQ(w->LabelFNpos->text(), QString::number(w->MP1->Position()));
        EXPECT_EQ(iniInt("FilePosition"), w->MP1->Position());
        expectPaused();
    }
}

TEST_F(PlaybackTest, JumpsInAShortFileAndOutsidePauseChangeNothingWrong) {
    const QString shortDir = programDir.path() + "/short/";
    QDir().mkpath(shortDir);
    QProcess sox;
    sox.start("sox", {"-n", "-r", "44100", "-c", "1", shortDir + "s.wav", "synth", "0.4", "sine", "440"});
    ASSERT_TRUE(sox.waitForFinished(30000) && sox.exitCode() == 0);
    QProcess lame;
    lame.start("lame", {"--quiet", shortDir + "s.wav", shortDir + "s.mp3"});
    ASSERT_TRUE(lame.waitForFinished(30000) && lame.exitCode() == 0);

    create(shortDir, 0);
    // Not paused: a jump does nothing, not even to the display.
    w->cxBtnGoNextBClick();
    EXPECT_EQ(w->LabelFNpos->text(), "0");
    EXPECT_EQ(iniInt("FilePosition"), -12345);

    w->cxBtnPlayClick();
    w->cxBtnPauseClick();
    ASSERT_LT(w->MP1->Length(), 500);
    w->cxBtnGoEndClick();
    EXPECT_EQ(w->MP1->Position(), 0);
    w->MP1->SetPosition(100);
    w->cxBtnGoNextClick(); // the target turns negative: the player stays
    EXPECT_NEAR(w->MP1->Position(), 100, 1);
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(w->MP1->Position()));
    EXPECT_EQ(iniInt("FilePosition"), w->MP1->Position());
}

TEST_F(PlaybackTest, TheBarSeeksOnlyWhilePausedAndSavesOnRelease) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    w->cxBtnPlayClick();
    w->cxBtnPauseClick();
    w->cxTrackBar1->setFocus();
    ASSERT_TRUE(w->cxTrackBar1->hasFocus());

    PutToINI_IntegerParam(ini(), "MP3", "FilePosition", -1);
    w->cxTrackBar1->setSliderDown(true); // a drag: saved on release
    w->cxTrackBar1->setValue(1500);
    EXPECT_NEAR(w->MP1->Position(), 1500, 1);
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(w->MP1->Position()));
    EXPECT_EQ(w->Gauge1->Progress(), w->MP1->Position());
    EXPECT_EQ(w->cxTrackBar1->toolTip(), mSecToMMSS(1500));
    EXPECT_EQ(iniInt("FilePosition"), -1);

    w->cxTrackBar1->setSliderDown(false);
    QTest::mouseRelease(w->cxTrackBar1, Qt::LeftButton);
    EXPECT_EQ(iniInt("FilePosition"), w->MP1->Position());
    EXPECT_NEAR(w->MP1->Position(), 1500, 1);

    // Each key's move is saved as it is made.
    const int length = w->MP1->Length();
    struct Key {
        Qt::Key key;
        int place;
    };
    for (const Key k : {Key{Qt::Key_Right, 2000}, Key{Qt::Key_Home, 0}, Key{Qt::Key_PageUp, 2000},
                        Key{Qt::Key_End, length}, Key{Qt::Key_PageDown, length - 2000},
                        Key{Qt::Key_Left, length - 2500}}) {
        SCOPED_TRACE(k.key);
        PutToINI_IntegerParam(ini(), "MP3", "FilePosition", -1);
        QTest::keyClick(w->cxTrackBar1, k.key);
        EXPECT_NEAR(w->MP1->Position(), k.place, 1);
        EXPECT_EQ(iniInt("FilePosition"), w->MP1->Position());
    }

    // While playing, moving the bar only renews its hint.
    w->cxBtnPlayClick();
    w->cxTrackBar1->setFocus();
    w->cxTrackBar1->setValue(100);
    EXPECT_GE(w->MP1->Position(), length - 2600);
    EXPECT_EQ(w->cxTrackBar1->toolTip(), mSecToMMSS(100));
}

// What is heard: after Pause, jumps to 4000 ms and Play, the output carries the
// tone of second 4.
TEST_F(PlaybackTest, PlayAfterAJumpIsHeardFromTheNewPlace) {
    const QString folder = programDir.path() + "/heard/";
    QDir().mkpath(folder);
    ASSERT_TRUE(fixtures::makeToneMp3(folder + "tones.mp3", Mp3Kind::Cbr, {.seconds = 60}));
    const QString wav = programDir.path() + "/out.wav";
    create(folder, 0, wav);

    // The pcm output runs as fast as the decoder, so on a busy machine the
    // whole minute can be gone before Pause comes; try again a few times.
    for (int attempt = 0; attempt < 5 && !w->cxBtnGoStart->isEnabled(); ++attempt) {
        w->cxBtnStopClick();
        w->cxBtnPlayClick();
        w->cxBtnPauseClick();
    }
    ASSERT_TRUE(w->cxBtnGoStart->isEnabled()) << "the file always ended before Pause";
    messages.clear();
    w->cxBtnGoStartClick();
    w->cxBtnGoNextBClick();
    w->cxBtnGoNextBClick();
    ASSERT_NEAR(w->MP1->Position(), 4000, 1);
    const int length = w->MP1->Length();
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); })) << "did not play to the end";
    w->cxBtnStopClick(); // closes the output, which completes the WAV

    const fixtures::Wav heard = fixtures::readWav(wav);
    ASSERT_GT(heard.rate, 0);
    // The last (length - 4000) ms are the play from 4000; look just after its start.
    const double startMs = heard.ms() - (length - 4000) + 30;
    ASSERT_GT(startMs, 0);
    const int from = int(startMs * heard.rate / 1000);
    const int n = heard.rate / 10;
    ASSERT_LE(from + n, int(heard.samples.size()));
    EXPECT_EQ(fixtures::dominantSecond(heard.samples.data() + from, n, heard.rate, 59), 4);
}

namespace {

// Counts the paint events of every widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

} // namespace

// While a file plays, a minimised or hidden window paints nothing, yet keeps
// tracking: shown again, it shows the place reached meanwhile.
TEST_F(PlaybackTest, AMinimisedOrHiddenWindowPaintsNothingWhilePlaying) {
    create(shelf->path() + "/", 0);
    ASSERT_EQ(w->FLB->FileName(), shelf->path() + "/long.mp3");
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->cxBtnPlayClick();
    expectPlaying();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 0; })) << "no sound came";
    PaintCounter counter;
    qApp->installEventFilter(&counter);
    EXPECT_TRUE(Await([&] { return counter.paints > 0; }, "a shown window paints the position"));

    const std::pair<const char*, std::function<void()>> ways[] = {
        {"minimised", [&] { w->showMinimized(); }},
        {"hidden", [&] { w->hide(); }},
    };
    for (const auto& [name, away] : ways) {
        SCOPED_TRACE(name);
        away();
        QTest::qWait(50); // the paints the change itself brings
        counter.paints = 0;
        const QString before = w->LabelFNpos->text();
        QTest::qWait(500); // ticks that must paint nothing
        EXPECT_EQ(counter.paints, 0);
        EXPECT_NE(w->LabelFNpos->text(), before) << "tracking stopped";
        w->showNormal();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        EXPECT_TRUE(Await([&] { return counter.paints > 0; }, "paints once shown again"));
        // The label is a tick behind at most; a late tick on a busy machine
        // is no fault, a label that stays behind is.
        EXPECT_TRUE(Await([&] {
            return std::abs(w->LabelFNpos->text().toInt() - w->MP1->Position()) <= 250;
        })) << w->LabelFNpos->text().toStdString() << " against " << w->MP1->Position();
    }
    qApp->removeEventFilter(&counter);
}

// Chapters numbered without padding are heard in the order of their numbers,
// from the first to the last, by the move to the next file alone.
TEST_F(PlaybackTest, ChaptersNumberedWithoutPaddingAreHeardInOrder) {
    QTemporaryDir chapters;
    QStringList expected;
    for (int i = 1; i <= 12; ++i) {
        const QString name = QString::number(i) + ".mp3";
        ASSERT_TRUE(fixtures::makeToneMp3(chapters.path() + '/' + name, Mp3Kind::Cbr,
                                          {.seconds = 1, .firstSecond = i}));
        expected.append(chapters.path() + '/' + name);
    }
    create(chapters.path(), 0);
    ASSERT_EQ(w->FLB->Count(), 12);
    w->cxBtnPlayClick();
    QStringList heard;
    const bool ended = QTest::qWaitFor(
        [&] {
            if (w->MP1->Mode() == TMPModes::mpPlaying &&
                (heard.isEmpty() || heard.last() != w->MP1->FileName()))
                heard.append(w->MP1->FileName());
            return !messages.isEmpty();
        },
        60000);
    ASSERT_TRUE(ended) << "the book did not end; heard " << heard.join(", ").toStdString();
    EXPECT_EQ(messages, QStringList{"Конец"});
    EXPECT_EQ(heard, expected);
}
