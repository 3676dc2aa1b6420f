// A headerless VBR book on a slow medium, in the real program: the preload
// reads it at a rate that makes the walk over its frames take seconds. The
// window keeps answering while the player reads its way to a place deep in
// the book, says so in the gauge's hint, plays from the exact place once it
// is reached and then corrects the saved length; Stop cancels; at the next
// start the kept index lets the book resume without a walk.
#include "mp3/Mp3Index.h"
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"
#include "util/__Files.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>

#include <cmath>
#include <fcntl.h>

using namespace testsupport;

namespace {

// Twelve one-minute parts joined, some 2.9 MB: the walk takes about 6 s at
// this rate, the place at 80 % is reached after about 5 s.
constexpr int kPartSeconds = 60;
constexpr int kParts = 12;
constexpr double kRate = 0.5;
constexpr int kSavedMs = kParts * kPartSeconds * 800;
constexpr int kStartMs = kSavedMs - 100; // Play starts 100 ms before the saved place
constexpr int kWaitMs = 60000;
const QString kReading = QStringLiteral("Чтение файла: ");

class SlowMediumTest : public ProgramCopy {
  protected:
    SessionBus sessionBus;
    int exactMs = 0;

    QString book() const { return tmp.path() + "/stick/01.mp3"; }

    void SetUp() override {
        ProgramCopy::SetUp();
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        ASSERT_TRUE(QDir().mkpath(QFileInfo(book()).path()));
        const QString part = tmp.path() + "/part.mp3";
        ASSERT_TRUE(fixtures::makeToneMp3(part, fixtures::Mp3Kind::VbrNoXing,
                                          {.seconds = kPartSeconds}));
        ASSERT_TRUE(fixtures::joinFiles(book(), QStringList(kParts, part)));
        // The exact length, from a walk of this process (no kept copy).
        const auto opened =
            mp3::Index::open(::open(QFile::encodeName(book()).constData(), O_RDONLY), "");
        ASSERT_TRUE(opened.index);
        opened.index->start();
        ASSERT_TRUE(opened.index->waitComplete(kWaitMs));
        exactMs = int(std::llround(opened.index->totalSamples() * 1000.0 /
                                   opened.index->sampleRate));
        // A length saved from a wrong estimate, above the true one.
        writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                        "FileName=%1\nFilePosition=%2\nFilePositionMax=%3\n")
                             .arg(book())
                             .arg(kSavedMs)
                             .arg(exactMs + 5000));
    }

    void startSlow(double rate) {
        QProcessEnvironment env = slowReadsOf(book(), rate);
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
        program = start(log(), stateFile(), env);
    }

    int iniInt(const char* key) const { return GetFromINI_IntegerParamDef(ini(), "MP3", key, -1); }
    bool reading(const QHash<QString, QString>& s) const {
        return s.value("hint").startsWith(kReading);
    }

    // A button of the running program, pressed as the desktop's media
    // controls press it; the reply comes once the window has run its handler.
    ::testing::AssertionResult press(const char* method,
                                     const char* interface = "org.mpris.MediaPlayer2.Player") {
        QDBusConnection bus = QDBusConnection::connectToBus(sessionBus.address(), "slow-test");
        const QString service = QStringLiteral("org.mpris.MediaPlayer2.vorlek");
        if (!waitFor([&] { return bus.interface()->isServiceRegistered(service).value(); }))
            return ::testing::AssertionFailure() << "the program is not on the bus";
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(service, "/org/mpris/MediaPlayer2",
                                           interface, method),
            QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return ::testing::AssertionFailure() << reply.errorMessage().toStdString();
        return ::testing::AssertionSuccess();
    }

    std::string report() const {
        return (readText(stateFile()) + "messages:\n" + readText(log())).toStdString();
    }
};

} // namespace

TEST_F(SlowMediumTest, AFarPlaceIsReadWithTheWindowAnsweringThenPlaysAndTheLengthIsCorrected) {
    startSlow(kRate);
    ASSERT_TRUE(waitFor([&] { return state().value("mode") == "playing" && reading(state()); },
                        kWaitMs))
        << report();
    EXPECT_EQ(state().value("position").toInt(), kStartMs) << "the place awaited is shown";

    // The clock goes on while the place is read.
    const QString clock = state().value("clock");
    QHash<QString, QString> ticked;
    ASSERT_TRUE(waitFor([&] {
        ticked = state();
        return ticked.value("clock") != clock;
    }));
    EXPECT_TRUE(reading(ticked)) << report();

    // Then the exact place plays, and the length shown and saved is the true one.
    QHash<QString, QString> playing;
    ASSERT_TRUE(waitFor(
        [&] {
            playing = state();
            return !reading(playing) && playing.value("position").toInt() > kStartMs;
        },
        kWaitMs))
        << report();
    EXPECT_LT(playing.value("position").toInt(), kStartMs + 3000) << report();
    ASSERT_TRUE(waitFor([&] { return state().value("length").toInt() == exactMs; }, kWaitMs))
        << report();
    ASSERT_TRUE(waitFor([&] { return iniInt("FilePositionMax") == exactMs; })) << report();
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book());
    EXPECT_GE(iniInt("FilePosition"), kStartMs);
    EXPECT_EQ(readText(log()), QString()) << "no message";

    // The next start finds the kept index: no walk, though the medium is now
    // far slower than before (a walk would take minutes), and the length is
    // exact from the start.
    program->kill();
    program->waitForFinished();
    QFile::remove(stateFile());
    startSlow(kRate / 50);
    QHash<QString, QString> resumed;
    ASSERT_TRUE(waitFor(
        [&] {
            resumed = state();
            return resumed.value("mode") == "playing";
        },
        kWaitMs))
        << report();
    EXPECT_EQ(resumed.value("length").toInt(), exactMs);
    EXPECT_FALSE(reading(resumed)) << report();
    const int place = iniInt("FilePosition") - 100;
    ASSERT_TRUE(waitFor([&] { return state().value("position").toInt() > place + 500; }))
        << report();
}

TEST_F(SlowMediumTest, StopOrClosingTheWindowCancelsTheReading) {
    startSlow(kRate);
    ASSERT_TRUE(waitFor([&] { return state().value("mode") == "playing" && reading(state()); },
                        kWaitMs))
        << report();
    ASSERT_TRUE(press("Stop"));
    ASSERT_TRUE(waitFor([&] {
        const auto s = state();
        return s.value("mode") == "closed" && s.value("playing") == "0";
    }))
        << report();
    EXPECT_FALSE(reading(state()));
    EXPECT_EQ(program->state(), QProcess::Running);
    EXPECT_EQ(readText(log()), QString()) << "no message";
    // Play afterwards reads on from where the walk stopped; closing the
    // window then ends the program at once, reading or not.
    ASSERT_TRUE(press("Play"));
    ASSERT_TRUE(waitFor([&] { return state().value("mode") == "playing"; })) << report();
    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    EXPECT_TRUE(program->waitForFinished(5000)) << report();
    EXPECT_EQ(program->exitCode(), 0);
}
