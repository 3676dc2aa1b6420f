// The settings file on a writable stick whose flushes take 600 ms, through the
// real window and player: Pause, the jumps and Play never wait for the stick,
// the place saved is the place heard; a stick that hangs stops no playback,
// is told once and gets the place once it answers; a start whose stick does
// not answer opens with the defaults and never overwrites the saved place;
// the program run from the stick and killed 1.5 s after a Pause has its place
// there, and one told to quit right after a Pause waits for it.
#include "tests/support/AudioFixtures.h"
#include "tests/support/GuiWatchdog.h"
#include "tests/support/SessionBus.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "ui/main/TfMain.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kFlushMs = 600;
constexpr double kRate = 10e6; // bytes per second
const QString kUnsaved = QStringLiteral("Не удалось сохранить место в книге");

class SettingsOnStickTest : public WindowTest {
  protected:
    QTemporaryDir tmp;
    std::optional<SlowMedium> stick;

    // Built once the stick is mounted, with the settings on it.
    bool windowAtSetUp() const override { return false; }
    void adjust(TfMainOptions& options) override { options.programDir = stick->path() + "/"; }

    QString under(const QString& name) const { return tmp.path() + "/stick/" + name; }
    QString localBook() const { return tmp.path() + "/local/book.mp3"; }

    void SetUp() override {
        WindowTest::SetUp();
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/stick"));
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/local"));
        ASSERT_TRUE(fixtures::makeToneMp3(localBook(), fixtures::Mp3Kind::Cbr, {.seconds = 60}));
        ASSERT_TRUE(QFile::copy(localBook(), under("book.mp3")));
        writeText(under("Vorlek.ini"), "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=/elsewhere/a.mp3\n"
                                       "FilePosition=777\nFilePositionMax=9000\n");
        stick.emplace(tmp.path() + "/stick", kRate);
        stick->makeWritable(kFlushMs);
        ASSERT_TRUE(stick->mount());
    }
    void TearDown() override {
        if (stick) stick->release();
        w.reset();
        SettingsWriter::Close(5000ms);
    }

    void create(const QString& folder) {
        createWindow();
        if (!folder.isEmpty()) {
            w->DLB->SetDirectory(folder);
            ASSERT_TRUE(Await([&] { return w->FLB->Count() > 0; }));
            w->FLB->SetItemIndex(0);
        }
    }

    // Play, and wait until the sound has moved on from where it started.
    ::testing::AssertionResult play() {
        const int from = w->MP1->IsOpen() ? w->MP1->Position() : 0;
        w->cxBtnPlayClick();
        if (Await([&] {
                return w->MP1->Mode() == TMPModes::mpPlaying && w->MP1->Position() > from + 300;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no sound after Play from " << from;
    }

    int unsavedMessages() const { return int(messages.filter(kUnsaved).size()); }

    // A key of [MP3] as it is on the stick now.
    QString onStick(const char* key) const {
        QByteArray data;
        QString value;
        if (ReadIniFile(under("Vorlek.ini"), data) != IniRead::Whole ||
            !IniTextValue(data, "MP3", key, value))
            return QStringLiteral("?");
        return value;
    }
};

} // namespace

TEST_F(SettingsOnStickTest, PauseJumpsAndPlayNeverWaitForTheStickAndThePlaceSavedIsThePlaceHeard) {
    create(stick->path());
    ASSERT_TRUE(play());
    GuiWatchdog watchdog;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        w->cxBtnPauseClick();
        w->cxBtnGoNextBClick();
        w->cxBtnGoPrevClick();
        w->cxBtnGoNextClick();
        ASSERT_TRUE(play());
    }
    w->cxBtnPauseClick();
    const int heard = w->MP1->Position();
    // Each write holds the stick for two flushes; any of them on the GUI
    // thread would show here.
    EXPECT_LT(watchdog.longestWaitMs(), kFlushMs - 100);
    EXPECT_GT(watchdog.answered(), 0);

    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), QString::number(heard));
    EXPECT_EQ(onStick("FileName"), stick->path("book.mp3"));
    EXPECT_EQ(unsavedMessages(), 0) << messages.join('\n').toStdString();
}

TEST_F(SettingsOnStickTest, AHungStickStopsNoPlaybackIsToldOnceAndGetsThePlaceWhenItAnswers) {
    create(tmp.path() + "/local");
    ASSERT_TRUE(play());
    ASSERT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    ASSERT_TRUE(stick->hang());
    GuiWatchdog watchdog;
    w->cxBtnPauseClick();
    w->cxBtnGoNextBClick();
    ASSERT_TRUE(play());
    // Told once that the place is not being kept, while the book plays on.
    ASSERT_TRUE(Await([&] { return unsavedMessages() > 0; }))
        << messages.join('\n').toStdString();
    EXPECT_TRUE(play());
    w->cxBtnPauseClick();
    w->cxBtnGoNextClick();
    ASSERT_TRUE(play());
    w->cxBtnPauseClick();
    const int heard = w->MP1->Position();
    EXPECT_EQ(unsavedMessages(), 1) << messages.join('\n').toStdString();
    EXPECT_LT(watchdog.longestWaitMs(), kFlushMs - 100);
    EXPECT_NE(onStick("FilePosition"), QString::number(heard));

    ASSERT_TRUE(stick->release());
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), QString::number(heard));
    EXPECT_EQ(unsavedMessages(), 1);
}

TEST_F(SettingsOnStickTest, AStartWhoseStickDoesNotAnswerOpensWithDefaultsAndKeepsTheSavedPlace) {
    ASSERT_TRUE(stick->hang());
    QElapsedTimer opening;
    opening.start();
    create({});
    // The bound is 2 s; a window that waited for the stick would not be here.
    EXPECT_LT(opening.elapsed(), 10000);
    EXPECT_EQ(w->LabelFNpos->text(), "0");
    EXPECT_EQ(w->cxTrackBar1->maximum(), 0);
    ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
    EXPECT_TRUE(messages.first().contains("не отвечает")) << messages.first().toStdString();
    // The first clock tick writes what a first start writes.
    w->show();
    ASSERT_TRUE(
        Await([&] { return w->cxPCmain->currentWidget() == w->cxtsInfo; }));

    ASSERT_TRUE(stick->release());
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), "777");
    EXPECT_EQ(onStick("FileName"), "/elsewhere/a.mp3");
    EXPECT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
}

namespace {

// The program itself run from the stick, its settings beside it, driven by
// the desktop's media controls.
class ProgramOnStickTest : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    SessionBus sessionBus;
    std::optional<SlowMedium> stick;
    QProcess program;

    QString under(const QString& name) const { return tmp.path() + "/stick/" + name; }
    QString stateFile() const { return tmp.path() + "/state"; }

    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/stick"));
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/run"));
        // The program as shipped, its guide beside it: the state dump looks
        // for the guide every 100 ms, and a name missing on the stick would
        // be a request queued behind its flushes each time.
        for (const char* name : {"vorlek", "Vorlek.html"})
            ASSERT_TRUE(QFile::copy(binPath(name), under(name))) << name;
        ASSERT_TRUE(
            fixtures::makeToneMp3(under("book.mp3"), fixtures::Mp3Kind::Cbr, {.seconds = 60}));
        stick.emplace(tmp.path() + "/stick", kRate);
        stick->makeWritable(kFlushMs);
        ASSERT_TRUE(stick->mount());
        writeText(under("Vorlek.ini"), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\n"
                                                      "YesAutoPlayOnStart=1\nFileName=%1\n"
                                                      "FilePosition=0\nFilePositionMax=0\n")
                                           .arg(stick->path("book.mp3")));
    }
    void TearDown() override {
        if (stick) stick->release();
        program.kill();
        program.waitForFinished();
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VORLEK_AUDIO_OUTPUT", "null");
        env.insert("VORLEK_MESSAGE_LOG", tmp.path() + "/messages.log");
        env.insert("VORLEK_STATE_FILE", stateFile());
        env.insert("XDG_RUNTIME_DIR", tmp.path() + "/run");
        env.insert("XDG_CACHE_HOME", tmp.path() + "/cache");
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
        program.setProcessEnvironment(env);
        program.start(stick->path("vorlek"), {});
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    QHash<QString, QString> state() const {
        QHash<QString, QString> s;
        for (const QString& line : readText(stateFile()).split('\n', Qt::SkipEmptyParts))
            s.insert(line.section('=', 0, 0), line.section('=', 1));
        return s;
    }

    ::testing::AssertionResult call(const char* method, const QVariantList& args = {},
                                    const char* interface = "org.mpris.MediaPlayer2.Player") {
        QDBusConnection bus = QDBusConnection::connectToBus(sessionBus.address(), "stick-test");
        QDBusMessage m = QDBusMessage::createMethodCall(
            "org.mpris.MediaPlayer2.vorlek", "/org/mpris/MediaPlayer2", interface, method);
        m.setArguments(args);
        const QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << method << ": " << reply.errorMessage().toStdString();
    }

    // Playing, past `from`.
    bool playingPast(int from) {
        return Await([&] {
            const auto s = state();
            return s.value("mode") == "playing" && s.value("position").toInt() > from + 300;
        });
    }

    // Paused, and the place the window shows then.
    bool pausedAt(QString& heard) {
        return QTest::qWaitFor(
            [&] {
                const auto s = state();
                heard = s.value("position");
                return s.value("mode") == "open";
            },
            kWaitMs);
    }
};

} // namespace

TEST_F(ProgramOnStickTest, AKillOneAndAHalfSecondsAfterTheLastPauseFindsThePlaceOnTheStick) {
    start();
    ASSERT_TRUE(playingPast(0)) << readText(stateFile()).toStdString();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(call("Pause"));
        for (int jump = 0; jump < 3; ++jump)
            ASSERT_TRUE(call("Seek", {qlonglong(2'000'000)}));
        ASSERT_TRUE(call("Play"));
        ASSERT_TRUE(playingPast(state().value("position").toInt()));
    }
    ASSERT_TRUE(call("Pause"));
    QElapsedTimer sincePause;
    sincePause.start();
    QString heard;
    ASSERT_TRUE(pausedAt(heard));
    // The scenario itself: the process is killed this long after the Pause.
    QTest::qWait(int(std::max<qint64>(0, 1500 - sincePause.elapsed())));
    program.kill();
    program.waitForFinished();

    QByteArray data;
    QString saved;
    ASSERT_EQ(ReadIniFile(under("Vorlek.ini"), data), IniRead::Whole);
    ASSERT_TRUE(IniTextValue(data, "MP3", "FilePosition", saved));
    EXPECT_EQ(saved, heard) << data.toStdString();
}

TEST_F(ProgramOnStickTest, QuitRightAfterPauseWaitsForThePlaceToReachTheStick) {
    start();
    ASSERT_TRUE(playingPast(0)) << readText(stateFile()).toStdString();
    ASSERT_TRUE(call("Pause"));
    QString heard;
    ASSERT_TRUE(pausedAt(heard));
    ASSERT_TRUE(call("Quit", {}, "org.mpris.MediaPlayer2"));
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);

    QByteArray data;
    QString saved;
    ASSERT_EQ(ReadIniFile(under("Vorlek.ini"), data), IniRead::Whole);
    ASSERT_TRUE(IniTextValue(data, "MP3", "FilePosition", saved));
    EXPECT_EQ(saved, heard) << data.toStdString();
}
