// A headerless VBR book on a slow medium, in the real program: the book lies
// on a mounted medium that reads it at a rate that makes the walk over its
// frames take seconds. The window keeps answering while the player reads its
// way to a place deep in the book, says so in the gauge's hint, plays from the
// exact place once it is reached and then corrects the saved length; Stop
// cancels; at the next start the kept index lets the book resume without a
// walk. A medium that hangs, from the start or while the place is read,
// leaves the window answering, Stop working and the program free to end; one
// that fails mid-walk is reported once and damages nothing.
#include "mp3/Mp3Index.h"
#include "player/TMediaPlayer.h"
#include "tests/app/ProgramCopy.h"
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/GuiWatchdog.h"
#include "tests/support/SessionBus.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/WindowFixture.h"
#include "util/AnswerWithin.h"
#include "util/__Files.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Thirty one-minute parts joined, some 7.2 MB: the walk takes about 14 s at
// this rate, the place at 80 % is reached after about 11 s. (The window's own
// first requests to the medium queue behind the walk's pieces, a second or
// two each: the reading must still be under way once it is up.)
constexpr int kPartSeconds = 60;
constexpr int kParts = 30;
constexpr double kRate = 0.5e6; // bytes per second
constexpr int kSavedMs = kParts * kPartSeconds * 800;
constexpr int kStartMs = kSavedMs - 100; // Play starts 100 ms before the saved place
constexpr int kWaitMs = 60000;
const QString kReading = QStringLiteral("Чтение файла: ");

class SlowMediumTest : public ProgramCopy {
  protected:
    SessionBus sessionBus;
    std::optional<SlowMedium> medium;
    int exactMs = 0;

    QString stick() const { return tmp.path() + "/stick"; }
    QString book() const { return medium->path("01.mp3"); }

    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        ProgramCopy::SetUp();
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        ASSERT_TRUE(QDir().mkpath(stick()));
        const QString part = tmp.path() + "/part.mp3", file = stick() + "/01.mp3";
        ASSERT_TRUE(fixtures::makeToneMp3(part, fixtures::Mp3Kind::VbrNoXing,
                                          {.seconds = kPartSeconds}));
        ASSERT_TRUE(fixtures::joinFiles(file, QStringList(kParts, part)));
        // The exact length, from a walk of this process (no kept copy), of
        // the file under the medium.
        const auto opened =
            mp3::Index::open(::open(QFile::encodeName(file).constData(), O_RDONLY), "");
        ASSERT_TRUE(opened.index);
        opened.index->start();
        ASSERT_TRUE(opened.index->waitComplete(kWaitMs));
        exactMs = int(std::llround(opened.index->totalSamples() * 1000.0 /
                                   opened.index->sampleRate));
        medium.emplace(stick(), kRate);
        ASSERT_TRUE(medium->mount());
        // A length saved from a wrong estimate, above the true one.
        writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                        "FileName=%1\nFilePosition=%2\nFilePositionMax=%3\n")
                             .arg(book())
                             .arg(kSavedMs)
                             .arg(exactMs + 5000));
    }

    // A request the medium holds cannot be killed: it is let go first.
    void TearDown() override {
        if (medium)
            medium->release();
        ProgramCopy::TearDown();
    }

    QString cache() const { return tmp.path() + "/cache"; }

    void startProgram() {
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
        env.insert("XDG_CACHE_HOME", cache()); // its kept indexes, not the user's
        program = start(log(), stateFile(), env);
    }

    int iniInt(const char* key) const { return GetFromINI_IntegerParamDef(ini(), "MP3", key, -1); }
    bool reading(const QHash<QString, QString>& s) const {
        return s.value("hint").startsWith(kReading);
    }

    // The program reading its way to the saved place.
    ::testing::AssertionResult readingThePlace() {
        if (waitFor([&] { return state().value("mode") == "playing" && reading(state()); },
                    kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not reading the place\n" << report();
    }

    // A button of the running program, pressed as the desktop's media
    // controls press it; the reply comes once the window has run its handler.
    ::testing::AssertionResult press(const char* method,
                                     const char* interface = "org.mpris.MediaPlayer2.Player",
                                     const QVariantList& arguments = {}) {
        QDBusConnection bus = QDBusConnection::connectToBus(sessionBus.address(), "slow-test");
        const QString service = QStringLiteral("org.mpris.MediaPlayer2.vorlek");
        if (!waitFor([&] { return bus.interface()->isServiceRegistered(service).value(); }))
            return ::testing::AssertionFailure() << "the program is not on the bus";
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, "/org/mpris/MediaPlayer2", interface, method);
        call.setArguments(arguments);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return ::testing::AssertionFailure()
                   << method << ": " << reply.errorMessage().toStdString();
        return ::testing::AssertionSuccess();
    }

    // Each rewrite of the state file is a later turn of the program's event loop.
    ::testing::AssertionResult stateRewritten(int times) const {
        struct timespec last {};
        int seen = 0;
        if (waitFor([&] {
                struct stat st {};
                if (::stat(QFile::encodeName(stateFile()).constData(), &st) == 0 &&
                    (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec)) {
                    last = st.st_mtim;
                    ++seen;
                }
                return seen > times;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the window stopped turning\n" << report();
    }

    // The book plays from the share, which then stops answering: the window
    // rests paused with its one message. hungAt: the position shown as it hung.
    ::testing::AssertionResult hungWhilePlaying(int& hungAt) {
        const auto failed = [&](const char* what) {
            return ::testing::AssertionFailure() << what << "\n" << report();
        };
        // A first run walks the whole book, fast, and keeps its index; the
        // next start, from a medium plugged in anew (nothing of it cached),
        // reads only what it plays, near the start of the book.
        if (!medium->setRate(0)) return failed("no rate");
        startProgram();
        if (!waitFor([&] { return !QDir(cache() + "/Vorlek").entryList({"*.idx"}).isEmpty(); },
                     kWaitMs))
            return failed("no index kept");
        if (!press("Quit", "org.mpris.MediaPlayer2") || !program->waitForFinished(15000))
            return failed("the first run did not end");
        if (!medium->replug() || !medium->setRate(kRate)) return failed("no medium");
        writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                        "FileName=%1\nFilePosition=3000\nFilePositionMax=%2\n")
                             .arg(book())
                             .arg(exactMs));
        QFile::remove(stateFile());
        startProgram();
        if (!waitFor(
                [&] {
                    const auto s = state();
                    return s.value("mode") == "playing" && s.value("position").toInt() > 4000;
                },
                kWaitMs))
            return failed("not playing");
        if (!medium->hang()) return failed("the medium did not hang");
        hungAt = state().value("position").toInt();
        if (!waitFor(
                [&] {
                    const auto s = state();
                    return QFile::exists(log()) && s.value("mode") == "open" &&
                           s.value("playing") == "1";
                },
                kWaitMs))
            return failed("the window did not rest paused with a message");
        return ::testing::AssertionSuccess();
    }

    std::string report() const {
        return (readText(stateFile()) + "messages:\n" + readText(log())).toStdString();
    }

    // The program has ended on a medium that hangs. A thread inside a request
    // the medium has taken cannot be killed until it answers (as on a share
    // mounted hard): the process then stays a zombie, its window gone and
    // everything of it ended but that thread, until the test lets the medium go.
    bool endsOrWaitsInTheKernel() {
        return waitFor(
            [&] {
                const QString status =
                    readText(QStringLiteral("/proc/%1/status").arg(program->processId()));
                return program->state() == QProcess::NotRunning ||
                       status.contains(QRegularExpression("State:\\s+Z"));
            },
            15000);
    }
    ::testing::AssertionResult endedWhileHung() {
        if (!endsOrWaitsInTheKernel())
            return ::testing::AssertionFailure() << "the program did not end\n" << report();
        medium->release();
        if (!program->waitForFinished(15000))
            return ::testing::AssertionFailure() << "not reaped after the medium answered";
        if (program->exitCode() != 0)
            return ::testing::AssertionFailure() << "exit code " << program->exitCode();
        return ::testing::AssertionSuccess();
    }
};

} // namespace

TEST_F(SlowMediumTest, AFarPlaceIsReadWithTheWindowAnsweringThenPlaysAndTheLengthIsCorrected) {
    startProgram();
    ASSERT_TRUE(readingThePlace());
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

    // The next start, with the stick plugged in anew (nothing of it cached),
    // finds the kept index: no walk, though the medium is now far slower than
    // before (a walk would take minutes), and the length is exact from the start.
    program->kill();
    program->waitForFinished();
    QFile::remove(stateFile());
    ASSERT_TRUE(medium->replug());
    ASSERT_TRUE(medium->setRate(kRate / 20));
    startProgram();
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
    startProgram();
    ASSERT_TRUE(readingThePlace());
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

// The medium stays hung throughout: whatever the window waited on it for
// would never come.
TEST_F(SlowMediumTest, AHungMediumLeavesTheWindowAnsweringStopAndQuit) {
    startProgram();
    ASSERT_TRUE(readingThePlace());
    ASSERT_TRUE(medium->hang());
    EXPECT_TRUE(stateRewritten(10));
    ASSERT_TRUE(press("Stop"));
    EXPECT_TRUE(waitFor([&] {
        const auto s = state();
        return s.value("mode") == "closed" && s.value("playing") == "0";
    }))
        << report();
    EXPECT_TRUE(stateRewritten(10));
    EXPECT_EQ(readText(log()), QString()) << "no message";
    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    EXPECT_TRUE(endedWhileHung());
    EXPECT_TRUE(reliability::settingsSane(ini(), {book()}));
}

// Closed while its medium hangs, the old process waits in the kernel; a new
// start meanwhile opens its window as usual, and the old process, once the
// medium answers, ends having written nothing more.
TEST_F(SlowMediumTest, ANewStartWhileAClosedCopyWaitsOnAHungMediumOpensItsWindow) {
    // The book's medium hangs from the start: the look at it never comes back.
    ASSERT_TRUE(medium->hang());
    startProgram();
    ASSERT_TRUE(stateRewritten(10)) << "the window did not come up";
    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    ASSERT_TRUE(endsOrWaitsInTheKernel()) << report();
    ASSERT_EQ(program->state(), QProcess::Running) << "the old process did not wait";
    ASSERT_TRUE(waitFor([&] { return !lockHeld(); })) << "the lock is still held";

    // The new copy restores nothing, so that its settings stay as it leaves them.
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\n");
    const QString newState = tmp.path() + "/new-state", newLog = tmp.path() + "/new.log";
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
    env.insert("XDG_CACHE_HOME", cache());
    auto newCopy = start(newLog, newState, env);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(newState); }, kWaitMs))
        << "no window; it said: " << readText(newLog).toStdString();
    QThread::msleep(1500); // past its first clock tick
    EXPECT_EQ(newCopy->state(), QProcess::Running);
    EXPECT_FALSE(QFile::exists(newLog)) << readText(newLog).toStdString();
    const QString settings = readText(ini());

    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(program->waitForFinished(15000)) << "not reaped after the medium answered";
    EXPECT_EQ(program->exitCode(), 0);
    EXPECT_EQ(readText(ini()), settings) << "the old process wrote to the settings";
    newCopy->kill();
    newCopy->waitForFinished();
}

// A book handed in from outside on a medium that hangs: the window keeps
// answering while its medium is asked, says once that it does not answer,
// and plays the book once it does.
TEST_F(SlowMediumTest, ABookHandedInOnAHungMediumPlaysOnceItAnswers) {
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\n");
    startProgram();
    ASSERT_TRUE(stateRewritten(2)) << "the window did not come up";
    ASSERT_TRUE(medium->hang());
    auto second = start(tmp.path() + "/second.log", {}, {}, {book()});
    ASSERT_TRUE(second->waitForFinished(15000)) << "the second start did not end";
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(stateRewritten(10));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(log()); }, kWaitMs)) << report();
    EXPECT_EQ(readText(log()).trimmed(),
              QStringLiteral("Носитель, на котором лежит \"%1\", не отвечает. Книга откроется, "
                             "когда он ответит.")
                  .arg(book()));
    EXPECT_NE(state().value("mode"), "playing");

    ASSERT_TRUE(medium->release());
    EXPECT_TRUE(waitFor(
        [&] {
            const auto s = state();
            return s.value("file") == book() && s.value("mode") == "playing";
        },
        kWaitMs))
        << report();
    EXPECT_EQ(readText(log()).count('\n'), 1) << report();
}

// Playing, the medium stops answering (a share whose server went away): the
// sound runs out of what was read, and after a while without an answer the
// window says so once and rests paused where the sound stopped, that place
// saved. Closing then ends the program though its reads never come back.
TEST_F(SlowMediumTest, AMediumThatStopsAnsweringWhilePlayingPausesWhereTheSoundStopped) {
    int hungAt = 0;
    ASSERT_TRUE(hungWhilePlaying(hungAt));
    const QStringList messages = readText(log()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Носитель не отвечает"))) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();
    // Heard up to what the kernel and the engine had read ahead before the
    // medium went silent (128 KiB of read-ahead are 16 s at this bit rate).
    const int shown = state().value("position").toInt();
    EXPECT_GE(shown, hungAt) << report();
    EXPECT_LT(shown, hungAt + 30000) << report();
    EXPECT_EQ(iniInt("FilePosition"), shown) << report();
    EXPECT_TRUE(stateRewritten(10));

    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    EXPECT_TRUE(endedWhileHung());
    EXPECT_TRUE(reliability::settingsSane(ini(), {book()}));
}

// The share still hangs, and the engine with it (its end of the book waits
// for a read that never comes back): a book from the local disk opened then
// plays at once, on an engine of its own, and is the place saved; the window
// answers throughout, and the program still ends when asked.
TEST_F(SlowMediumTest, ABookOpenedAfterAShareHungPlaysAtOnce) {
    const QString local = tmp.path() + "/local/01.mp3";
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/local"));
    ASSERT_TRUE(fixtures::makeToneMp3(local, fixtures::Mp3Kind::Cbr, {.seconds = 60}));
    int hungAt = 0;
    ASSERT_TRUE(hungWhilePlaying(hungAt));
    const int heardOnShare = iniInt("FilePosition");

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(press("OpenUri", "org.mpris.MediaPlayer2.Player",
                      {QUrl::fromLocalFile(local).toString()}));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = state();
            return s.value("file") == local && s.value("mode") == "playing" &&
                   s.value("position").toInt() > 300;
        },
        kWaitMs))
        << report();
    EXPECT_LT(clock.elapsed(), 3000) << report();
    EXPECT_TRUE(stateRewritten(10));
    // Heard, not just shown: the position goes on.
    const int first = state().value("position").toInt();
    EXPECT_TRUE(waitFor([&] { return state().value("position").toInt() > first + 500; }))
        << report();
    // Only the share's message: the local book is not blamed for the hang.
    EXPECT_EQ(readText(log()).split('\n', Qt::SkipEmptyParts).size(), 1) << report();
    ASSERT_TRUE(press("Pause"));
    ASSERT_TRUE(waitFor([&] {
        return GetFromINI_StringParamDef(ini(), "MP3", "FileName", QString(), false) == local &&
               iniInt("FilePosition") > 300;
    })) << report();
    EXPECT_NE(iniInt("FilePosition"), heardOnShare);

    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    EXPECT_TRUE(endedWhileHung());
}

// A stick that hangs from the start: the window comes up all the same, and
// the program ends when asked.
TEST_F(SlowMediumTest, AMediumHungFromTheStartLetsTheWindowComeUpAndEnd) {
    ASSERT_TRUE(medium->hang());
    startProgram();
    ASSERT_TRUE(stateRewritten(10)) << "the window did not come up";
    ASSERT_TRUE(press("Quit", "org.mpris.MediaPlayer2"));
    EXPECT_TRUE(endedWhileHung());
    EXPECT_EQ(readText(log()), QString()) << "no message";
}

// The same stick answering again later: the window says once that it does
// not answer, keeps the place, and restores and plays the book once it does.
TEST_F(SlowMediumTest, AMediumHungFromTheStartIsPlayedOnceItAnswers) {
    ASSERT_TRUE(medium->hang());
    startProgram();
    ASSERT_TRUE(stateRewritten(10)) << "the window did not come up";
    EXPECT_EQ(state().value("label").toInt(), kStartMs) << report();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(log()); }, kWaitMs)) << report();
    // Said once: the window's later looks at the medium, still hung, say nothing.
    ASSERT_TRUE(stateRewritten(15));
    QStringList messages = readText(log()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].contains(QStringLiteral("не отвечает"))) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();
    EXPECT_EQ(state().value("mode"), "closed") << report();
    EXPECT_EQ(iniInt("FilePosition"), kSavedMs);

    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(readingThePlace());
    EXPECT_EQ(state().value("file"), book());
    EXPECT_EQ(state().value("position").toInt(), kStartMs) << "the place awaited is shown";
    messages = readText(log()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(messages.size(), 1) << report();
}

// As a stick pulled out while the place is read.
TEST_F(SlowMediumTest, AMediumFailingMidWalkIsReportedOnceAndDamagesNothing) {
    startProgram();
    ASSERT_TRUE(readingThePlace());
    ASSERT_TRUE(medium->fail());
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = state();
            return QFile::exists(log()) && s.value("playing") == "0" &&
                   s.value("mode") == "closed";
        },
        kWaitMs))
        << "the window did not come to rest\n" << report();
    EXPECT_TRUE(stateRewritten(10));
    EXPECT_FALSE(reading(state())) << report();
    const QStringList messages = readText(log()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();
    // Neither the place nor the saved length is taken from the walk cut short:
    // the place stays within the length saved.
    EXPECT_TRUE(reliability::settingsSane(ini(), {book()}));
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book());
    EXPECT_GE(iniInt("FilePosition"), kStartMs);
    EXPECT_GT(iniInt("FilePositionMax"), kSavedMs);
}

namespace {

// The window in this process, so that the GUI thread's waits can be watched.
class SlowMediumWindowTest : public WindowTest {
  protected:
    QTemporaryDir dir;
    std::optional<SlowMedium> medium;

    // Built once the medium is mounted, its settings beside it.
    bool windowAtSetUp() const override { return false; }
    void adjust(TfMainOptions& options) override {
        options.programDir = dir.path() + "/program/";
    }

    QString stick() const { return dir.path() + "/stick"; }
    QString ini() const { return dir.path() + "/program/Vorlek.ini"; }

    void SetUp() override {
        WindowTest::SetUp();
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(stick()) && QDir().mkpath(dir.path() + "/program"));
        ASSERT_TRUE(fixtures::makeToneMp3(stick() + "/01.mp3", fixtures::Mp3Kind::VbrNoXing,
                                          {.seconds = 60}));
        medium.emplace(stick(), kRate);
        ASSERT_TRUE(medium->mount());
        PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
        createWindow();
        w->DLB->SetDirectory(medium->path());
        w->FLB->SetItemIndex(0);
    }

    void TearDown() override {
        if (medium)
            medium->release(); // the window's own end may read
        w.reset();
    }
};

// Lets the medium go after `limit` unless cancelled first: a window that
// waits on it is then only late, and the test can tell.
class Bound {
  public:
    Bound(SlowMedium& medium, std::chrono::seconds limit)
        : thread_([this, &medium, limit] {
              std::unique_lock l(lock_);
              if (!cv_.wait_for(l, limit, [this] { return done_; })) {
                  expired_ = true;
                  medium.release();
              }
          }) {}
    ~Bound() { stop(); }
    // True when the limit released the medium first.
    bool stop() {
        {
            std::lock_guard l(lock_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return expired_;
    }
    bool expired() const { return expired_; }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> expired_ = false;
    std::thread thread_;
};

} // namespace

// A medium that stopped answering, mounted anywhere (not where the books
// are): the window is built and its drive list read all the same, since
// nothing there asks a mounted file system anything.
// A file of another format than MPEG audio, whose length only the engine
// can tell: its medium stops answering as the engine opens it, and the
// player goes on answering, loading it still; once the medium answers, the
// file plays from the place asked for, to its end, with the length measured.
TEST(HungMount, AFileOfAnotherFormatLoadsWithoutTheGuiThreadWaiting) {
    SKIP_WITHOUT_SLOW_MEDIUM();
    QTemporaryDir dir;
    const QString source = dir.path() + "/source";
    ASSERT_TRUE(QDir().mkpath(source));
    ASSERT_TRUE(fixtures::writeToneWav(source + "/tones.wav", {.seconds = 5}));
    ASSERT_EQ(QProcess::execute("sox", {source + "/tones.wav", source + "/tones.ogg"}), 0)
        << "sox is missing (scripts/deps)";
    SlowMedium medium(source, 0);
    ASSERT_TRUE(medium.mount());
    for (const char* name : {"tones.wav", "tones.ogg"}) {
        SCOPED_TRACE(name);
        const QString file = medium.path(name);
        TMediaPlayer p({QStringLiteral("null"), QString(), true});
        // The player's own look at the file came; the engine's reads have not.
        p.LookAhead(file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.LookedAhead(file); }, 10000));
        ASSERT_TRUE(medium.hang());
        GuiWatchdog dog;
        p.SetFileName(file);
        ASSERT_NO_THROW(p.Open());
        p.SetPosition(2000);
        p.Play();
        // A second of answering while the engine waits for the medium.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dog.answered() >= 100; }, 20000));
        EXPECT_LT(dog.longestWaitMs(), 1000);
        EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
        EXPECT_FALSE(p.LengthExact());
        ASSERT_TRUE(medium.release());
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.Mode() != TMPModes::mpPlaying; }, 20000))
            << "did not play to its end";
        EXPECT_EQ(p.TakeFailure(), QString());
        EXPECT_TRUE(p.LengthExact());
        EXPECT_NEAR(p.Length(), 5000, 100);
        EXPECT_EQ(p.Position(), p.Length());
    }
}

// The medium of the playing file stops answering with the engine's stream
// caught in a read of it: letting go of that file never ends. The next file,
// from another disk, plays at once all the same, on an engine of its own,
// and what the window sets and reads meanwhile (volume, speed, fade) waits
// for nothing.
TEST(HungMount, AnEngineCaughtInItsMediumIsLeftAndTheNextFilePlaysAtOnce) {
    SKIP_WITHOUT_SLOW_MEDIUM();
    QTemporaryDir dir;
    const QString source = dir.path() + "/source", local = dir.path() + "/local.mp3";
    ASSERT_TRUE(QDir().mkpath(source));
    ASSERT_TRUE(fixtures::makeToneMp3(source + "/far.mp3", fixtures::Mp3Kind::Cbr, {.seconds = 120}));
    ASSERT_TRUE(fixtures::makeToneMp3(local, fixtures::Mp3Kind::Cbr, {.seconds = 20}));
    SlowMedium medium(source, 0);
    ASSERT_TRUE(medium.mount());
    Bound bound(medium, 60s);
    TMediaPlayer p({QStringLiteral("null"), QString(), false});
    const auto open = [&](const QString& file) {
        p.LookAhead(file);
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.LookedAhead(file); }, 10000));
        p.SetFileName(file);
        p.Open();
    };
    open(medium.path("far.mp3"));
    p.Play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.Position() > 500; }, 10000));
    ASSERT_TRUE(medium.hang());
    // The sound runs on what was read ahead, then the stream waits in a read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mp3::readsUnderWay() > 0; }, 20000));

    GuiWatchdog dog;
    QElapsedTimer clock;
    clock.start();
    open(local);
    p.SetVolume(0.5);
    p.Volume();
    p.SetSpeed(1.5);
    p.SetFade(0.5);
    p.SetFade(1);
    p.Play();
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.Position() > 1000; }, 10000));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_LT(dog.longestWaitMs(), 500);
    EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(p.TakeFailure(), QString()) << "the local file is not blamed";
    EXPECT_TRUE(TMediaPlayer::ThreadsLeftBehind()) << "the first engine was waited for";
    p.Close();
    EXPECT_FALSE(bound.stop());
    // The engine left behind ends once its read comes back.
    EXPECT_TRUE(medium.release());
}

TEST(HungMount, LeavesTheWindowAndItsDriveListAlone) {
    SKIP_WITHOUT_SLOW_MEDIUM();
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/source") && QDir().mkpath(dir.path() + "/program"));
    SlowMedium medium(dir.path() + "/source", 0);
    ASSERT_TRUE(medium.mount());
    ASSERT_TRUE(medium.hang());
    Bound bound(medium, 20s);
    TfMainOptions options;
    options.programDir = dir.path() + "/program/";
    options.messages = [](const QString&) {};
    options.player.audioOutput = "null";
    auto w = std::make_unique<TfMain>(options);
    w->DCB->Refresh();
    EXPECT_FALSE(bound.stop()) << "the window waited for the hung medium";
    EXPECT_EQ(w->DCB->Drives().value(0), "/");
}

// Opening a folder on a medium that stopped answering: the window answers at
// once with the lists empty, says once after a while that the medium does not
// answer, and fills the lists once it does.
TEST_F(SlowMediumWindowTest, AFolderOnAHungMediumFillsOnceItAnswers) {
    ASSERT_TRUE(w->DLB->SetDirectory(dir.path() + "/program"));
    ASSERT_TRUE(medium->hang());
    {
        Bound bound(*medium, 20s);
        EXPECT_TRUE(w->DLB->SetDirectory(medium->path()));
        EXPECT_FALSE(bound.stop()) << "opening the folder waited for the medium";
    }
    EXPECT_EQ(w->DLB->Directory(), medium->path());
    EXPECT_EQ(w->FLB->Count(), 0);
    EXPECT_TRUE(w->FLB->Listing());
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }));
    QTest::qWait(500); // room for a second message, which must not come
    ASSERT_EQ(messages.size(), 1) << messages.join('|').toStdString();
    EXPECT_TRUE(messages[0].contains(medium->path())) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains(QStringLiteral("не отвечает"))) << messages[0].toStdString();

    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(Await([&] { return w->FLB->Count() == 1; }));
    EXPECT_EQ(w->FLB->Items(), QStringList{"01.mp3"});
    EXPECT_FALSE(w->FLB->Listing());
    EXPECT_EQ(messages.size(), 1);
}

// A file of the book ends while the list shows another folder and the book's
// medium does not answer: the window does not wait for it, and the next file
// plays once the medium answers; a medium silent too long is said once, and
// nothing plays when it answers after that.
TEST_F(SlowMediumWindowTest, TheNextFileOnAHungMediumPlaysOnceItAnswersOrIsGivenUpSayingSo) {
    for (const char* name : {"02.mp3", "03.mp3"})
        ASSERT_TRUE(QFile::copy(stick() + "/01.mp3", stick() + "/" + name));
    w->FLB->Reread();
    ASSERT_TRUE(Await([&] { return w->FLB->Count() == 3; }));
    const auto playing = [&] { return w->MP1->Mode() == TMPModes::mpPlaying; };
    // The file `item` played, then paused with another folder shown, and its
    // end reached while the book's medium hangs.
    const auto endHung = [&](int item) {
        w->FLB->SetItemIndex(item);
        w->PlayCommand();
        ASSERT_TRUE(Await(playing, "playing")) << messages.join('|').toStdString();
        w->PauseCommand();
        ASSERT_TRUE(w->DLB->SetDirectory(dir.path() + "/program"));
        ASSERT_TRUE(medium->hang());
        Bound bound(*medium, 20s);
        w->TimerFileTimer();
        EXPECT_FALSE(bound.stop()) << "the end of the file waited for the medium";
        EXPECT_FALSE(playing());
    };

    endHung(0);
    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(Await([&] { return playing() && w->MP1->FileName() == medium->path("02.mp3"); },
                      "the next file playing"))
        << w->MP1->FileName().toStdString() << " " << messages.join('|').toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    endHung(1);
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }, "the medium said silent"));
    ASSERT_TRUE(medium->release());
    QTest::qWait(500); // room for a play or a second message, which must not come
    ASSERT_EQ(messages.size(), 1) << messages.join('|').toStdString();
    EXPECT_TRUE(messages[0].contains(QStringLiteral("следующий файл книги не открыт")))
        << messages[0].toStdString();
    EXPECT_FALSE(playing()) << w->MP1->FileName().toStdString() << " plays unasked";
    EXPECT_EQ(w->MP1->FileName(), medium->path("02.mp3"));
}

// Play on a medium that stopped answering: the window answers at once and
// Stop drops that Play; a Play still waiting when the medium answers plays
// the book then; one never answered is given up with one message. Each case
// has a file of its own: a name the medium answered for once is known to the
// kernel from then on.
TEST_F(SlowMediumWindowTest, PlayOnAHungMediumPlaysOnceItAnswersOrIsGivenUpSayingSo) {
    for (const char* name : {"02.mp3", "03.mp3", "04.mp3"})
        ASSERT_TRUE(QFile::copy(stick() + "/01.mp3", stick() + "/" + name));
    w->FLB->Reread();
    ASSERT_TRUE(Await([&] { return w->FLB->Count() == 4; }));
    const auto playHung = [&](int item) {
        w->FLB->SetItemIndex(item);
        EXPECT_TRUE(medium->hang());
        Bound bound(*medium, 20s);
        w->PlayCommand();
        EXPECT_FALSE(bound.stop()) << "Play waited for the medium";
    };
    const auto playing = [&] { return w->MP1->Mode() == TMPModes::mpPlaying; };

    playHung(0);
    ASSERT_TRUE(
        Await([] { return gMediumCallsUnderWay > 0; }, "the Play's look caught in the medium"));
    {
        Bound bound(*medium, 20s);
        w->StopCommand();
        EXPECT_FALSE(bound.stop()) << "Stop waited for the medium";
    }
    ASSERT_TRUE(medium->release());
    QTest::qWait(500); // room for a play, which must not come
    EXPECT_FALSE(playing()) << "a Play the listener stopped went on";

    playHung(1);
    ASSERT_TRUE(
        Await([] { return gMediumCallsUnderWay > 0; }, "the Play's look caught in the medium"));
    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(Await(playing)) << messages.join('|').toStdString();
    EXPECT_EQ(w->MP1->FileName(), medium->path("02.mp3"));
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", {}, true),
              medium->path("02.mp3"));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    w->StopCommand();

    playHung(2);
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }));
    ASSERT_TRUE(medium->release());
    QTest::qWait(500); // room for a play or a second message, which must not come
    ASSERT_EQ(messages.size(), 1) << messages.join('|').toStdString();
    EXPECT_TRUE(messages[0].contains(QStringLiteral("носитель не отвечает")))
        << messages[0].toStdString();
    EXPECT_FALSE(playing()) << "a Play given up went on once the medium answered";

    // Another file chosen while a Play waits: neither plays once the medium
    // answers, the one chosen last least of all.
    playHung(3);
    ASSERT_TRUE(
        Await([] { return gMediumCallsUnderWay > 0; }, "the Play's look caught in the medium"));
    w->FLB->SetItemIndex(1);
    ASSERT_TRUE(medium->release());
    QTest::qWait(500); // room for a play, which must not come
    EXPECT_FALSE(playing()) << w->MP1->FileName().toStdString() << " plays unasked";
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", {}, true), medium->path("02.mp3"))
        << "the place saved is still the one heard last";
}
