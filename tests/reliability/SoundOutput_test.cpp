// The sound output coming and going under the real program, on private sound
// servers started here: a bare PulseAudio, PulseAudio with Debian's
// default.pa and PipeWire with WirePlumber and pipewire-pulse. The only sink
// removed, the server killed and started again, no server at all, the
// device removed while another remains, and the listener moving the stream.
// No crash, no silent walk through the book, and the place saved where the
// sound stopped.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"
#include "tests/support/SoundServer.h"
#include "util/__Files.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <cstdlib>

using namespace testsupport;

namespace {

constexpr int kLengthMs = 60000;
constexpr int kSavedMs = 5000;
constexpr int kStartedMs = kSavedMs - 100; // Play starts 100 ms before the saved place
constexpr int kWaitMs = 20000;
// How far the saved place may be from what was heard.
constexpr int kHeardToleranceMs = 500;
// On the desktop servers the device's removal is seen through the server's
// own reports, a little later than a failing stream.
constexpr int kDesktopToleranceMs = 1500;

const QString kLostText = QStringLiteral("Пропал вывод звука");
const QString kNoOutputText = QStringLiteral("Нет вывода звука");
const QString kBusClient = QStringLiteral("vorlek-sound-test");

class SoundOutputTest : public ProgramCopy {
  protected:
    virtual ServerKind kind() const { return ServerKind::Bare; }
    std::unique_ptr<SoundServer> sound;
    SessionBus sessionBus;

    QString book() const { return tmp.path() + "/book/01.mp3"; }
    QString recording() const { return tmp.path() + "/heard.raw"; }

    void SetUp() override {
        ProgramCopy::SetUp();
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/pulse"));
        sound = std::make_unique<SoundServer>(tmp.path() + "/pulse", kind());
        ASSERT_TRUE(QDir().mkpath(QFileInfo(book()).path()));
        ASSERT_TRUE(
            fixtures::makeToneMp3(book(), fixtures::Mp3Kind::Cbr, {.seconds = kLengthMs / 1000}));
        writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                        "FileName=%1\nFilePosition=%2\nFilePositionMax=%3\n")
                             .arg(book())
                             .arg(kSavedMs)
                             .arg(kLengthMs));
    }

    void TearDown() override {
        ProgramCopy::TearDown();
        QDBusConnection::disconnectFromBus(kBusClient);
        sound.reset();
    }

    // The program with the desktop's outputs, pointed at the private server.
    void startProgram() {
        QProcessEnvironment env = sound->clientEnvironment();
        env.insert("VORLEK_AUDIO_OUTPUT", "");
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
        program = start(log(), stateFile(), env);
    }

    // A button of the running program, pressed as the desktop's media
    // controls press it.
    ::testing::AssertionResult pressPlay() { return press("Play"); }
    ::testing::AssertionResult press(const QString& method) {
        QDBusConnection bus = QDBusConnection::connectToBus(sessionBus.address(), kBusClient);
        const QString service = QStringLiteral("org.mpris.MediaPlayer2.vorlek");
        if (!waitFor([&] { return bus.interface()->isServiceRegistered(service).value(); }))
            return ::testing::AssertionFailure() << "the program is not on the bus";
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(service, "/org/mpris/MediaPlayer2",
                                           "org.mpris.MediaPlayer2.Player", method),
            QDBus::Block, 15000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return ::testing::AssertionFailure() << reply.errorMessage().toStdString();
        return ::testing::AssertionSuccess();
    }

    // Play continues from the saved place once there is an output again.
    void playsOnFrom(int place) {
        ASSERT_TRUE(pressPlay());
        ASSERT_TRUE(playingPast(place + 1000)) << report();
        EXPECT_EQ(savedPlace(), place) << "Play saves the place it starts from";
        EXPECT_TRUE(sound->streamClients().contains("Vorlek"));
    }

    int savedPlace() const { return GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1); }
    int shownPosition() const { return state().value("position").toInt(); }
    QStringList messages() const { return readText(log()).split('\n', Qt::SkipEmptyParts); }

    bool playingPast(int ms) const {
        return waitFor(
            [&] { return state().value("mode") == "playing" && shownPosition() > ms; }, kWaitMs);
    }

    // The window rests as after Pause: the file open, the playing flag kept,
    // the place saved shown. (The window's facts are written every 100 ms, the
    // messages and settings at once: a state written before the pause was
    // shown can still read "open".)
    bool pausedWithMessages(int count) const {
        return waitFor(
            [&] {
                const auto s = state();
                return s.value("mode") == "open" && s.value("playing") == "1" &&
                       s.value("label").toInt() == savedPlace() && messages().size() == count;
            },
            kWaitMs);
    }

    // Nothing moves for a while: neither the place shown nor the saved one.
    ::testing::AssertionResult standsStill(int ms) const {
        const QString label = state().value("label");
        const int saved = savedPlace();
        QThread::msleep(ms);
        if (state().value("label") == label && savedPlace() == saved &&
            state().value("mode") != "playing")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "moved: shown " << label.toStdString() << " -> "
               << state().value("label").toStdString() << ", saved " << saved
               << " -> " << savedPlace() << ", mode " << state().value("mode").toStdString();
    }

    std::string report() const {
        return (readText(stateFile()) + "messages:\n" + readText(log()) + "settings:\n" +
                readText(ini()))
            .toStdString();
    }

    // The only sink "one" removed while the book plays, then Play with none,
    // then with it back: paused where the sound stopped (within `tolerance`
    // of what the sink played), one message each time, and the place kept
    // until the book plays on from it.
    void onlySinkGoesAndComesBack(int tolerance) {
        ASSERT_TRUE(sound->unloadSink("one"));
        ASSERT_TRUE(pausedWithMessages(1)) << report();
        EXPECT_TRUE(messages()[0].startsWith(kLostText)) << report();
        EXPECT_NEAR(savedPlace(), heardUpTo(), tolerance) << report();
        EXPECT_EQ(shownPosition(), savedPlace());
        EXPECT_TRUE(standsStill(1000));
        EXPECT_TRUE(sound->sinksOf("Vorlek").isEmpty()) << "nothing plays on unheard";
        EXPECT_EQ(program->state(), QProcess::Running);

        // Still no output: Play says so once more and the place stays.
        const int place = savedPlace();
        ASSERT_TRUE(pressPlay());
        ASSERT_TRUE(waitFor([&] { return messages().size() == 2; }, kWaitMs)) << report();
        EXPECT_TRUE(messages()[1].startsWith(kNoOutputText)) << report();
        EXPECT_TRUE(standsStill(1000));
        EXPECT_EQ(savedPlace(), place);

        ASSERT_TRUE(sound->loadSink("one"));
        ASSERT_TRUE(waitFor(
            [&] { return sound->pactl({"list", "short", "sinks"}).contains("\tone\t"); }));
        playsOnFrom(place);
        EXPECT_EQ(messages().size(), 2) << report();
    }

    // What the sink played, as a place in the book.
    int heardUpTo() const { return kStartedMs + int(soundMsInRecording(recording())); }
};

} // namespace

// A headset pulled out with no other output: the program pauses where the
// sound stopped, says so once, keeps saying so at each Play while there is
// still no output, and plays on from there once a sink is back.
TEST_F(SoundOutputTest, TheOnlySinkGoesAndComesBack) {
    ASSERT_TRUE(sound->start({"one"}));
    ASSERT_TRUE(sound->startRecording("one", recording()));
    startProgram();
    ASSERT_TRUE(playingPast(kStartedMs + 1500)) << report();
    EXPECT_TRUE(sound->streamClients().contains("Vorlek")) << sound->streamClients().join(", ").toStdString();

    onlySinkGoesAndComesBack(kHeardToleranceMs);
}

// The sound server restarted under a playing book, as desktops do to mend
// their sound: paused at the place heard, and a new server plays it on.
TEST_F(SoundOutputTest, TheServerDiesAndANewOneStarts) {
    ASSERT_TRUE(sound->start({"one"}));
    ASSERT_TRUE(sound->startRecording("one", recording()));
    startProgram();
    ASSERT_TRUE(playingPast(kStartedMs + 1500)) << report();

    sound->kill();
    ASSERT_TRUE(pausedWithMessages(1)) << report();
    EXPECT_TRUE(messages()[0].startsWith(kLostText)) << report();
    EXPECT_NEAR(savedPlace(), heardUpTo(), kHeardToleranceMs) << report();
    EXPECT_TRUE(standsStill(1000));
    EXPECT_EQ(program->state(), QProcess::Running);

    ASSERT_TRUE(sound->start({"one"}));
    playsOnFrom(savedPlace());
    EXPECT_EQ(messages().size(), 1) << report();
}

// Started with no sound server: Play says so once and rests paused at the
// place it would have started from.
TEST_F(SoundOutputTest, NoServerAtTheStart) {
    startProgram();
    ASSERT_TRUE(pausedWithMessages(1)) << report();
    EXPECT_TRUE(messages()[0].startsWith(kNoOutputText)) << report();
    EXPECT_EQ(savedPlace(), kStartedMs);
    EXPECT_TRUE(standsStill(1000));
    EXPECT_EQ(messages().size(), 1);
    EXPECT_EQ(program->state(), QProcess::Running);
    // Without a sound card ALSA is not tried, and has nothing to complain of.
    if (!readText("/proc/asound/cards").contains(" [")) {
        EXPECT_FALSE(QString::fromUtf8(program->readAllStandardError())
                         .contains("alsa", Qt::CaseInsensitive));
    }

    ASSERT_TRUE(sound->start({"one"}));
    playsOnFrom(kStartedMs);
    EXPECT_EQ(messages().size(), 1) << report();
}

// The program as the listener has it, with real message boxes: the box
// saying there is no output holds up neither the media controls nor Play, a
// second loss puts its words in the same box, and the box goes once the book
// plays on.
TEST_F(SoundOutputTest, ABoxAboutTheOutputHoldsNothingUpAndGoesWhenTheSoundIsBack) {
    if (QStandardPaths::findExecutable("playerctl").isEmpty())
        GTEST_SKIP() << "playerctl is not installed (scripts/deps installs it)";
    ASSERT_TRUE(sound->start({"one"}));
    QProcessEnvironment env = sound->clientEnvironment();
    env.insert("VORLEK_AUDIO_OUTPUT", "");
    env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
    program = start(QString(), stateFile(), env); // no message log: boxes
    const auto boxes = [&] { return state().value("boxes"); };
    const auto box = [&] { return state().value("box"); };
    const auto ctl = [&](const QString& command) {
        QProcessEnvironment bus;
        bus.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
        // A call held up by a box would not come back within this time.
        return run("playerctl", {"--player=vorlek", command}, false, 10000, bus);
    };
    ASSERT_TRUE(playingPast(kStartedMs + 1000)) << report();

    sound->kill();
    ASSERT_TRUE(waitFor([&] { return boxes() == "1"; }, kWaitMs)) << report();
    EXPECT_TRUE(box().startsWith(kLostText)) << report();
    const RunResult status = ctl("status");
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    EXPECT_EQ(status.out.trimmed(), "Paused");

    const RunResult play = ctl("play");
    EXPECT_EQ(play.exitCode, 0) << play.err.toStdString();
    ASSERT_TRUE(waitFor([&] { return box().startsWith(kNoOutputText); }, kWaitMs)) << report();
    EXPECT_EQ(boxes(), "1") << "the second message went into the box already open";
    const int place = savedPlace();

    ASSERT_TRUE(sound->start({"one"}));
    EXPECT_EQ(ctl("play").exitCode, 0);
    ASSERT_TRUE(playingPast(place + 1500)) << report();
    EXPECT_TRUE(waitFor([&] { return boxes() == "0"; }, kWaitMs)) << "the sound is back";
}

// The servers a desktop runs, each as Debian starts it: they never leave a
// stream without a sink, so the program must see the device go itself.
class DesktopSoundTest : public SoundOutputTest,
                         public ::testing::WithParamInterface<ServerKind> {
  protected:
    ServerKind kind() const override { return GetParam(); }

    // The bare server rescues streams only with its module.
    ::testing::AssertionResult startServer(const QStringList& sinks) {
        const QStringList modules = kind() == ServerKind::Bare
                                        ? QStringList{"module-rescue-streams"}
                                        : QStringList{};
        if (sound->start(sinks, modules))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << sound->failure().toStdString();
    }

    void SetUp() override {
        if (kind() == ServerKind::PipeWire)
            for (const char* p : {"pipewire", "wireplumber", "pipewire-pulse"})
                if (QStandardPaths::findExecutable(p).isEmpty())
                    GTEST_SKIP() << p << " is not installed (scripts/deps installs it)";
        SoundOutputTest::SetUp();
    }

    // Two devices, the book playing on one of them: `on`.
    void playOnOneOfTwo(QString& on) {
        ASSERT_TRUE(startServer({"one", "two"}));
        startProgram();
        ASSERT_TRUE(playingPast(kStartedMs + 1000)) << report();
        const QStringList sinks = sound->sinksOf("Vorlek");
        ASSERT_EQ(sinks.size(), 1);
        on = sinks[0];
    }
};

std::string kindName(const ::testing::TestParamInfo<ServerKind>& info) {
    switch (info.param) {
    case ServerKind::Bare: return "BarePulseAudio";
    case ServerKind::PulseDesktop: return "PulseAudioDefaultPa";
    case ServerKind::PipeWire: return "PipeWire";
    }
    return "?";
}

// The only device pulled out: the server moves the stream to its stand-in
// ("Dummy Output", auto_null), where it would play on unheard. The book
// pauses where the sound stopped, that place saved; Play with still no
// device says so and keeps the place; with the device back it plays on.
TEST_P(DesktopSoundTest, TheOnlyDeviceGoesAndComesBack) {
    ASSERT_TRUE(startServer({"one"}));
    ASSERT_TRUE(sound->startRecording("one", recording()));
    startProgram();
    ASSERT_TRUE(playingPast(kStartedMs + 1500)) << report();
    ASSERT_EQ(sound->sinksOf("Vorlek"), QStringList{"one"});

    onlySinkGoesAndComesBack(kDesktopToleranceMs);
    EXPECT_EQ(sound->sinksOf("Vorlek"), QStringList{"one"});
}

// The device pulled out while the book is paused: Play does not go on into
// the server's stand-in, it says there is no output and keeps the place.
TEST_P(DesktopSoundTest, TheOnlyDeviceGoesWhilePaused) {
    ASSERT_TRUE(startServer({"one"}));
    startProgram();
    ASSERT_TRUE(playingPast(kStartedMs + 1000)) << report();
    ASSERT_TRUE(press("Pause"));
    ASSERT_TRUE(waitFor([&] { return state().value("mode") == "open"; })) << report();
    const int place = savedPlace();
    ASSERT_TRUE(sound->unloadSink("one"));

    ASSERT_TRUE(pressPlay());
    // The bare server, with no sink to rescue it to, ends the stream itself,
    // which the engine may report while paused already: then two messages.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto st = state();
            return st.value("mode") == "open" && st.value("playing") == "1" &&
                   !messages().isEmpty();
        },
        kWaitMs))
        << report();
    EXPECT_TRUE(standsStill(1000));
    EXPECT_TRUE(messages().last().startsWith(kNoOutputText) ||
                messages().last().startsWith(kLostText))
        << report();
    EXPECT_LE(messages().size(), 2) << report();
    EXPECT_EQ(savedPlace(), place);
    EXPECT_TRUE(sound->sinksOf("Vorlek").isEmpty()) << "nothing plays on unheard";
}

// Headphones pulled out with the speakers still there: the server moves the
// stream to the speakers, but the listener was on the headphones; the book
// pauses where they stopped.
TEST_P(DesktopSoundTest, TheDeviceGoesWhileAnotherRemains) {
    QString on;
    ASSERT_NO_FATAL_FAILURE(playOnOneOfTwo(on));
    const int shown = shownPosition();
    ASSERT_TRUE(sound->unloadSink(on));
    ASSERT_TRUE(pausedWithMessages(1)) << report();
    EXPECT_TRUE(messages()[0].startsWith(kLostText)) << report();
    EXPECT_NEAR(savedPlace(), shown, 2 * kDesktopToleranceMs) << report();
    EXPECT_TRUE(standsStill(1000));

    playsOnFrom(savedPlace());
    EXPECT_EQ(messages().size(), 1) << report();
}

// The listener picks another device in the mixer while the first is still
// there: that is where they listen now, and the book plays on.
TEST_P(DesktopSoundTest, TheListenersMoveToAnotherDevicePlaysOn) {
    QString on;
    ASSERT_NO_FATAL_FAILURE(playOnOneOfTwo(on));
    const QString other = on == "one" ? "two" : "one";
    const int before = shownPosition();
    // The server applies a move when its session manager gets to it, and
    // WirePlumber now and then lets one go by (about one in fifteen here, the
    // stream left where it was, no event): the listener would pick the device
    // again, and so does the test.
    bool moved = false;
    for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
        ASSERT_TRUE(sound->moveStreams("Vorlek", other));
        moved = QTest::qWaitFor([&] { return sound->sinksOf("Vorlek") == QStringList{other}; },
                                1500);
    }
    EXPECT_TRUE(moved) << sound->sinksOf("Vorlek").join(',').toStdString() << report()
                       << sound->failure().toStdString();
    EXPECT_TRUE(playingPast(before + 2000)) << report();
    EXPECT_TRUE(messages().isEmpty()) << report();
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopSoundTest,
                         ::testing::Values(ServerKind::Bare, ServerKind::PulseDesktop,
                                           ServerKind::PipeWire),
                         kindName);
