// The window's own logic on a fake player: its commands, the state value they
// leave, what the desktop's media controls make of it, and what the window
// does when the player reports an end, a lost file or a lost output.
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "ui/main/Mpris.h"
#include "util/__Files.h"

#include <QDir>
#include <QSignalSpy>

namespace {

using P = WindowState::Playback;

class WindowLogicTest : public FakePlayerWindowTest {
  protected:
    void SetUp() override {
        FakePlayerWindowTest::SetUp();
        ASSERT_TRUE(shelf.isValid());
        // The fake plays nothing: files that exist are all it needs.
        for (const char* name : {"01.mp3", "02.mp3"})
            testsupport::writeText(file(name), QString());
        w->DLB->SetDirectory(shelf.path());
        ASSERT_TRUE(Await([&] { return w->FLB->Count() == 2; }, "the list of the folder"));
        w->FLB->SetItemIndex(0);
    }
    QString file(const char* name) const { return shelf.path() + "/" + name; }
    QString ini() const { return programDir.path() + "/Vorlek.ini"; }
    int savedPlace() const { return GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1); }
    // A tracking tick, as the window's timer gives it.
    void tick() { w->RunHandler(&TfMain::TimerTrackTimer); }

    QTemporaryDir shelf;
};

} // namespace

// Each command leaves one state, the player asked exactly what it needs, and
// the media controls' properties say what that state says.
TEST_F(WindowLogicTest, CommandsLeaveTheStateTheMediaControlsShow) {
    TMpris mpris(w->Seam());
    QSignalSpy sought(w->Seam(), &TWindowSeam::Sought);
    struct Step {
        const char* what;
        std::function<void()> act;
        P playback;
        int place;
        bool canPlay, canPause, canSeek;
        const char* status;
    } steps[] = {
        {"nothing yet", [] {}, P::Idle, 0, true, false, false, "Stopped"},
        {"play", [&] { w->PlayCommand(); }, P::Playing, 0, true, true, true, "Playing"},
        {"five seconds heard",
         [&] {
             fake->Advance(5000);
             tick();
         },
         P::Playing, 5000, true, true, true, "Playing"},
        {"pause", [&] { w->PauseCommand(); }, P::Paused, 5000, true, false, true, "Paused"},
        {"a seek forward", [&] { EXPECT_TRUE(w->SeekByCommand(2000)); }, P::Paused, 7000, true,
         false, true, "Paused"},
        {"a seek to a place", [&] { EXPECT_TRUE(w->SeekToCommand(1000)); }, P::Paused, 1000, true,
         false, true, "Paused"},
        {"a seek past the end is refused", [&] { EXPECT_FALSE(w->SeekToCommand(61000)); },
         P::Paused, 1000, true, false, true, "Paused"},
        {"stop", [&] { w->StopCommand(); }, P::Idle, 0, true, false, false, "Stopped"},
        {"a seek while stopped is refused", [&] { EXPECT_FALSE(w->SeekByCommand(2000)); }, P::Idle,
         0, true, false, false, "Stopped"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const WindowState s = w->State();
        EXPECT_EQ(s.playback, step.playback);
        EXPECT_EQ(s.place, step.place);
        EXPECT_EQ(s.canPlay, step.canPlay);
        EXPECT_EQ(s.canPause, step.canPause);
        EXPECT_EQ(s.canSeek, step.canSeek);
        const QVariantMap p = mpris.PlayerProperties();
        EXPECT_EQ(p.value("PlaybackStatus").toString(), step.status);
        EXPECT_EQ(p.value("CanPause").toBool(), step.canPause);
        EXPECT_EQ(p.value("CanSeek").toBool(), step.canSeek);
        EXPECT_EQ(mpris.PositionUs(), qlonglong(step.place) * 1000);
    }
    EXPECT_EQ(sought.count(), 2) << "each seek made is announced once, a refused one never";
    EXPECT_EQ(fake->calls.filter("SetPosition").join(", "),
              "SetPosition 0, SetPosition 7000, SetPosition 1000")
        << "the place enters the player once per start and once per seek";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// Volume, speed and the page are the state's too: the volume is set through
// the window (the media controls never reach the player), and a burst of
// changes in one turn of the event loop is announced once.
TEST_F(WindowLogicTest, ABurstOfChangesIsAnnouncedOnceAndTheVolumeGoesThroughTheWindow) {
    TMpris mpris(w->Seam());
    QSignalSpy changed(w->Seam(), &TWindowSeam::StateChanged);
    // What the set-up changed is announced first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    changed.clear();

    auto* desktop = mpris.findChild<TMprisPlayer*>();
    ASSERT_TRUE(desktop);
    desktop->SetVolume(0.25);
    w->SetSpeedCommand(150);
    w->StepSpeedCommand(1);
    desktop->SetVolume(std::nan(""));
    EXPECT_EQ(fake->calls.filter("SetVolume").join(", "), "SetVolume 0.25")
        << "a volume that is no number is ignored";
    EXPECT_EQ(changed.count(), 0) << "announced on the next turn, not in the middle of a command";
    ASSERT_TRUE(Await([&] { return changed.count() > 0; }, "the change announced"));
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 1);

    const WindowState s = w->State();
    EXPECT_DOUBLE_EQ(s.volume, 0.25);
    EXPECT_EQ(s.speed, 155);
    EXPECT_DOUBLE_EQ(fake->Speed(), 1.55);
    EXPECT_EQ(mpris.PlayerProperties().value("Volume").toDouble(), 0.25);
    EXPECT_EQ(mpris.PlayerProperties().value("Rate").toDouble(), 1.55);
    EXPECT_EQ(s.page, w->cxtsFiles->objectName());

    // Nothing that changed: nothing announced.
    w->SetSpeedCommand(155);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 1);
}

// A restored place is at rest: the desktop shows it as paused there, and Play
// hands it to the player once.
TEST_F(WindowLogicTest, ARestoredPlaceIsAtRestAndEntersThePlayerOnce) {
    ASSERT_TRUE(PutToINI_PlayStateW(ini(), file("02.mp3"), 5100, 60000));
    createWindow();
    ASSERT_TRUE(Await([&] { return w->FLB->ItemIndex() == 1; }, "the book restored"));
    TMpris mpris(w->Seam());
    WindowState s = w->State();
    EXPECT_EQ(s.playback, P::AtRest);
    EXPECT_EQ(s.place, 5000);
    EXPECT_EQ(s.length, 60000);
    EXPECT_EQ(mpris.PlayerProperties().value("PlaybackStatus").toString(), "Paused");

    w->PlayCommand();
    s = w->State();
    EXPECT_EQ(s.playback, P::Playing);
    EXPECT_EQ(s.file, file("02.mp3"));
    EXPECT_EQ(fake->calls.filter("SetPosition").join(", "), "SetPosition 5000");
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// What the player reports by itself: an end moves on to the next file and
// says "Конец" after the last; a lost output rests paused where the sound
// stopped and says why; a lost file rests idle with the place saved last.
TEST_F(WindowLogicTest, TheWindowFollowsWhatThePlayerReportsByItself) {
    w->PlayCommand();
    fake->ReachEnd();
    tick();
    ASSERT_TRUE(w->TimerFile->Enabled()) << "the end was not noticed";
    w->RunHandler(&TfMain::TimerFileTimer);
    EXPECT_EQ(w->State().file, file("02.mp3"));
    EXPECT_EQ(w->State().playback, P::Playing);

    fake->Advance(3000);
    tick();
    fake->LoseOutput("Пропал вывод звука.");
    EXPECT_EQ(w->State().playback, P::Paused);
    EXPECT_EQ(w->State().place, 3000);
    EXPECT_EQ(savedPlace(), 3000);
    EXPECT_EQ(messages, QStringList{"Пропал вывод звука."});

    w->PlayCommand();
    fake->Advance(1000);
    tick();
    fake->LoseFile("Файл не читается.");
    tick();
    const WindowState s = w->State();
    EXPECT_FALSE(s.open);
    EXPECT_FALSE(s.canPause);
    EXPECT_FALSE(s.canSeek);
    EXPECT_EQ(savedPlace(), 3000) << "the place saved last (at Play) stays";
    EXPECT_EQ(messages.last(), "Файл не читается.");

    w->FLB->SetItemIndex(1);
    w->PlayCommand();
    fake->ReachEnd();
    tick();
    w->RunHandler(&TfMain::TimerFileTimer);
    EXPECT_EQ(messages.last(), "Конец");
}
