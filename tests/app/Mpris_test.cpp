// The desktop's media controls on the real program: a private dbus-daemon
// started here, the program told to use it, and a QtDBus client in this
// process pressing the program's buttons over MPRIS2.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"
#include "util/__Files.h"
#include "tests/support/SoundServer.h"
#include "util/__Str.h"
#include "util/__Sys.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <climits>
#include <cmath>

using namespace testsupport;

namespace {

const QString kService = "org.mpris.MediaPlayer2.vorlek";
const QString kPath = "/org/mpris/MediaPlayer2";
const QString kRoot = "org.mpris.MediaPlayer2";
const QString kPlayer = "org.mpris.MediaPlayer2.Player";
const QString kClient = "vorlek-mpris-test";
constexpr qlonglong kMs = 1000; // microseconds

// What the program announces on the bus.
class Signals : public QObject {
    Q_OBJECT
  public:
    QList<QVariantMap> changes;
    QList<qlonglong> seeks;

  public slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList&) {
        if (interface == kPlayer) changes.append(changed);
    }
    void seeked(qlonglong position) { seeks.append(position); }
};

QVariantMap asMap(const QVariant& v) {
    return v.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(v) : v.toMap();
}

class MprisRun : public ProgramCopy {
  protected:
    SessionBus sessionBus;
    QString address;
    Signals heard;

    QString book() const { return tmp.path() + "/Моя книга/"; }

    void SetUp() override {
        ProgramCopy::SetUp();
        ASSERT_TRUE(QDir().mkpath(book()));
        for (const char* name : {"01.mp3", "02.mp3"})
            ASSERT_TRUE(fixtures::makeToneMp3(book() + name, fixtures::Mp3Kind::Cbr,
                                              {.seconds = 6}));
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        address = sessionBus.address();
    }

    void TearDown() override {
        ProgramCopy::TearDown();
        QDBusConnection::disconnectFromBus(kClient);
    }

    QDBusConnection bus() const { return QDBusConnection(kClient); }

    QDBusMessage call(const QString& interface, const QString& method,
                      const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        m.setArguments(args);
        return bus().call(m, QDBus::Block, 15000);
    }
    QVariant get(const QString& interface, const QString& name) {
        const QDBusMessage reply =
            call("org.freedesktop.DBus.Properties", "Get", {interface, name});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    QVariant player(const QString& name) { return get(kPlayer, name); }
    qlonglong position() { return player("Position").toLongLong(); }
    void press(const QString& method, const QVariantList& args = {}) {
        const QDBusMessage reply = call(kPlayer, method, args);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
    }

    // Waits for a PropertiesChanged that carries the property with that value.
    bool announced(const QString& name, const QVariant& value) {
        return QTest::qWaitFor(
            [&] {
                for (const QVariantMap& change : heard.changes)
                    if (change.contains(name) && change.value(name) == value) return true;
                return false;
            },
            15000);
    }
    QString stateMode() const { return state().value("mode"); }

    // Connects this test to the bus once the program is on it, and listens
    // to what it announces.
    ::testing::AssertionResult listen() {
        if (!QDBusConnection::connectToBus(address, kClient).isConnected())
            return ::testing::AssertionFailure() << "no bus";
        if (!QTest::qWaitFor(
                [&] { return bus().interface()->isServiceRegistered(kService).value(); }, 15000))
            return ::testing::AssertionFailure() << "the program did not register";
        if (!bus().connect(kService, kPath, "org.freedesktop.DBus.Properties",
                           "PropertiesChanged", &heard,
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList))) ||
            !bus().connect(kService, kPath, kPlayer, "Seeked", &heard, SLOT(seeked(qlonglong))))
            return ::testing::AssertionFailure() << "cannot listen";
        return ::testing::AssertionSuccess();
    }

    // The program on the bus with the book's first file chosen, nothing played
    // yet (and more lines of section PRG).
    void startOnTheFirstFile(const QString& prg = {}) {
        writeText(ini(), "[PRG]\nItsFirstExec=0\n" + prg + "[MP3]\nFileName=" + book() +
                             "01.mp3\nFilePosition=0\nFilePositionMax=0\n");
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        program = start(log(), stateFile(), env);
        ASSERT_TRUE(listen());
    }

    // playerctl, a real MPRIS client, on the private bus: what it prints.
    // A call it cannot finish (a program held up) fails the test.
    QString ctl(const QStringList& args) {
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        const RunResult r = run("playerctl", QStringList{"--player=vorlek"} + args, false, 10000, env);
        EXPECT_EQ(r.exitCode, 0) << "playerctl " << args.join(' ').toStdString() << ": "
                                 << r.err.toStdString();
        return r.out.trimmed();
    }
    bool ctlSays(const QStringList& args, const QString& expected) {
        return QTest::qWaitFor([&] { return ctl(args) == expected; }, 15000);
    }
};

} // namespace

TEST_F(MprisRun, MediaControlsDriveTheRealProgramThroughItsButtons) {
    ASSERT_NO_FATAL_FAILURE(startOnTheFirstFile());

    const std::pair<QString, QVariant> root[] = {
        {"Identity", "Vorlek"}, {"DesktopEntry", "vorlek"}, {"CanQuit", true},
        {"CanRaise", true},     {"HasTrackList", false},
    };
    for (const auto& [name, value] : root)
        EXPECT_EQ(get(kRoot, name), value) << name.toStdString();

    // Before Play: the saved file is chosen, nothing is open.
    const std::pair<QString, QVariant> stopped[] = {
        {"PlaybackStatus", "Stopped"}, {"CanPlay", true},       {"CanPause", false},
        {"CanSeek", false},            {"CanControl", true},    {"CanGoNext", true},
        {"CanGoPrevious", false},      {"Rate", 1.0},
    };
    for (const auto& [name, value] : stopped)
        EXPECT_EQ(player(name), value) << name.toStdString();
    QVariantMap meta = asMap(player("Metadata"));
    EXPECT_EQ(meta.value("xesam:title"), "01.mp3");
    EXPECT_EQ(meta.value("xesam:album"), "Моя книга");
    const QDBusObjectPath track = meta.value("mpris:trackid").value<QDBusObjectPath>();
    EXPECT_TRUE(track.path().startsWith('/')) << track.path().toStdString();

    press("PlayPause");
    ASSERT_TRUE(announced("PlaybackStatus", "Playing"));
    EXPECT_TRUE(announced("CanPause", true));
    EXPECT_TRUE(waitFor([&] { return stateMode() == "playing"; })) << "the window plays";
    meta = asMap(player("Metadata"));
    EXPECT_NEAR(meta.value("mpris:length").toLongLong(), 6000 * kMs, 150 * kMs);

    // A seek while playing goes on playing at the new place.
    EXPECT_EQ(player("CanSeek"), true);
    press("Seek", {qlonglong(3000 * kMs)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.seeks.isEmpty(); }, 15000));
    EXPECT_GE(heard.seeks.last(), 3000 * kMs);
    EXPECT_LT(heard.seeks.last(), 4500 * kMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return position() > heard.seeks.last(); }, 15000))
        << "Position does not follow the playing file";
    EXPECT_EQ(stateMode(), "playing");
    heard.seeks.clear();

    press("Pause");
    ASSERT_TRUE(announced("PlaybackStatus", "Paused"));
    EXPECT_TRUE(announced("CanSeek", true));

    const qlonglong paused = position();
    press("Seek", {qlonglong(2000 * kMs)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.seeks.isEmpty(); }, 15000));
    EXPECT_NEAR(heard.seeks.last(), paused + 2000 * kMs, 20 * kMs);
    EXPECT_EQ(position(), heard.seeks.last());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return state().value("position").toLongLong() * kMs == heard.seeks.last(); }, 5000))
        << "the window itself moved to the new place";

    press("SetPosition", {QVariant::fromValue(track), qlonglong(1000 * kMs)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.seeks.size() == 2; }, 15000));
    EXPECT_NEAR(heard.seeks.last(), 1000 * kMs, 20 * kMs);
    press("SetPosition",
          {QVariant::fromValue(QDBusObjectPath("/org/vorlek/other")), qlonglong(4000 * kMs)});
    press("SetPosition", {QVariant::fromValue(track), qlonglong(60000 * kMs)});
    EXPECT_NEAR(position(), 1000 * kMs, 20 * kMs) << "another track or a place past the end";

    press("PlayPause");
    ASSERT_TRUE(QTest::qWaitFor([&] { return player("PlaybackStatus") == "Playing"; }, 15000));
    EXPECT_GE(position(), 950 * kMs) << "plays on from the place it was moved to";

    heard.changes.clear();
    press("Next");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return asMap(player("Metadata")).value("xesam:title") == "02.mp3"; }, 15000));
    EXPECT_TRUE(announced("CanGoNext", false));
    EXPECT_TRUE(announced("CanGoPrevious", true));
    EXPECT_TRUE(QTest::qWaitFor([&] { return state().value("file") == book() + "02.mp3"; }, 5000));
    EXPECT_EQ(player("PlaybackStatus"), "Playing");

    press("Stop");
    EXPECT_TRUE(announced("PlaybackStatus", "Stopped"));

    // A file named by the desktop plays as a double click on it would.
    press("OpenUri", {QUrl::fromLocalFile(book() + "01.mp3").toString()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return state().value("file") == book() + "01.mp3"; }, 5000));
    EXPECT_EQ(player("PlaybackStatus"), "Playing");
    press("OpenUri", {"https://example.org/book.mp3"});
    EXPECT_EQ(asMap(player("Metadata")).value("xesam:title"), "01.mp3") << "only local files";

    // Quit while the book plays saves the place heard.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state().value("position").toInt() >= 1500; }, 15000));
    const int shown = state().value("position").toInt();
    call(kRoot, "Quit");
    ASSERT_TRUE(program->waitForFinished(15000)) << "Quit closes the program";
    EXPECT_EQ(program->exitCode(), 0);
    program.reset();
    EXPECT_GE(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), shown);
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

// Rate is the speed of the settings page: read from the page (as stored at the
// last run), and a rate set over the bus becomes the page's speed, clamped into
// 0,5..4,0 and rounded to its steps, stored at once and announced; 0 is ignored.
TEST_F(MprisRun, RateAndTheSpeedOfThePageAgree) {
    ASSERT_NO_FATAL_FAILURE(startOnTheFirstFile("PlaybackSpeed=175\n"));
    EXPECT_EQ(player("MinimumRate"), 0.5);
    EXPECT_EQ(player("MaximumRate"), 4.0);
    EXPECT_EQ(player("Rate"), 1.75);
    EXPECT_TRUE(waitFor([&] { return state().value("speed") == "175"; }));

    const struct {
        double rate;
        int page; // hundredths
    } rows[] = {
        {1.5, 150}, {7.0, 400},   {0.0, 400},   {0.3, 50},       {1.26, 125},
        {-2.0, 50}, {1e300, 400}, {-1e300, 50}, {HUGE_VAL, 400}, {1.0, 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        heard.changes.clear();
        const QDBusMessage reply = call("org.freedesktop.DBus.Properties", "Set",
                                        {kPlayer, "Rate", QVariant::fromValue(QDBusVariant(r.rate))});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_TRUE(waitFor([&] { return state().value("speed") == QString::number(r.page); }))
            << "the page shows " << state().value("speed").toStdString();
        EXPECT_EQ(player("Rate"), r.page / 100.0);
        EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "PRG", "PlaybackSpeed", -1), r.page);
        if (r.rate != 0.0) {
            EXPECT_TRUE(announced("Rate", r.page / 100.0)) << "PropertiesChanged carries it";
        }
    }
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

// Before the first Play the desktop shows the restored place: Paused inside
// the file, where Play goes on from it; Stopped at its start, and at its end,
// where Play starts the file again.
TEST_F(MprisRun, ARestoredPlaceIsPausedInsideTheFileAndStoppedAtItsEnds) {
    // The window shows the saved place less the step back a resume makes,
    // never past the saved length.
    const struct {
        int saved, shown;
        const char* status;
    } rows[] = {{0, 0, "Stopped"}, {3100, 3000, "Paused"}, {6100, 6000, "Stopped"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.saved);
        writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=" + book() +
                             "01.mp3\nFilePosition=" + QString::number(r.saved) +
                             "\nFilePositionMax=6000\n");
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        program = start(log(), stateFile(), env);
        ASSERT_TRUE(listen());
        EXPECT_TRUE(QTest::qWaitFor([&] { return position() == r.shown * kMs; }, 15000))
            << position();
        EXPECT_EQ(player("PlaybackStatus").toString(), r.status);
        call(kRoot, "Quit");
        ASSERT_TRUE(program->waitForFinished(15000));
        program.reset();
        QDBusConnection::disconnectFromBus(kClient);
    }
}

// playerctl against the real program playing through a private PulseAudio
// server: what it reads is what the window shows (the restored place before
// Play, the file's URI of its bytes), its commands press the window's
// buttons, Next announces no stop between two playing files, and the volume
// is the stream's own in the server's mixer, both ways.
TEST_F(MprisRun, PlayerctlReadsAndDrivesTheWindow) {
    if (QStandardPaths::findExecutable("playerctl").isEmpty())
        GTEST_SKIP() << "playerctl is not installed (scripts/deps installs it)";
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/pulse"));
    SoundServer sound(tmp.path() + "/pulse");
    ASSERT_TRUE(sound.start({"one"})) << sound.failure().toStdString();
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=" + book() +
                         "01.mp3\nFilePosition=2500\nFilePositionMax=6000\n");
    QProcessEnvironment env = sound.clientEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("VORLEK_AUDIO_OUTPUT", "");
    program = start(log(), stateFile(), env);
    ASSERT_TRUE(listen());

    // Before Play, the restored place (the saved one less 100 ms), in seconds.
    ASSERT_TRUE(waitFor([&] { return !state().value("label").isEmpty(); }));
    EXPECT_EQ(ctl({"status"}), "Paused") << "Play goes on from a place";
    EXPECT_EQ(position(), 2400 * kMs);
    EXPECT_EQ(ctl({"position"}).toDouble(), 2.4);
    EXPECT_EQ(state().value("label"), "2400");
    EXPECT_EQ(ctl({"metadata", "xesam:url"}),
              QString::fromLatin1(QUrl::fromLocalFile(book() + "01.mp3").toEncoded()));
    EXPECT_EQ(ctl({"metadata", "xesam:title"}), "01.mp3");

    ctl({"play-pause"});
    ASSERT_TRUE(ctlSays({"status"}, "Playing"));
    EXPECT_TRUE(waitFor([&] { return stateMode() == "playing"; }));
    ASSERT_TRUE(waitFor([&] { return sound.streamClients().contains("Vorlek"); }));
    EXPECT_GE(ctl({"position"}).toDouble(), 2.4) << "plays on from the restored place";
    // Its seek while playing: the book goes on playing from there.
    ctl({"position", "1"});
    EXPECT_TRUE(waitFor([&] {
        return state().value("position").toInt() < 2300 && stateMode() == "playing";
    })) << state().value("position").toStdString();
    EXPECT_EQ(ctl({"status"}), "Playing");

    // The stream's volume, as the mixer shows it, either way round.
    ctl({"volume", "0.5"});
    EXPECT_TRUE(waitFor([&] {
        return sound.pactl({"list", "sink-inputs"}).contains(QRegularExpression("Volume:.* 50% "));
    })) << sound.pactl({"list", "sink-inputs"}).toStdString();
    const QString stream = sound.pactl({"list", "short", "sink-inputs"}).section('\t', 0, 0);
    ASSERT_FALSE(sound.pactl({"set-sink-input-volume", stream, "30%"}).isNull());
    // The player hears of the mixer's change at its next look.
    EXPECT_TRUE(waitFor([&] { return std::abs(ctl({"volume"}).toDouble() - 0.3) < 0.01; }))
        << ctl({"volume"}).toStdString();

    heard.changes.clear();
    ctl({"next"});
    ASSERT_TRUE(ctlSays({"metadata", "xesam:title"}, "02.mp3"));
    EXPECT_EQ(ctl({"status"}), "Playing");
    QTest::qWait(300); // what was announced reaches this process
    for (const QVariantMap& change : heard.changes)
        EXPECT_NE(change.value("PlaybackStatus"), "Stopped") << "no stop announced between files";

    ctl({"pause"});
    ASSERT_TRUE(ctlSays({"status"}, "Paused"));
    EXPECT_TRUE(waitFor([&] { return stateMode() == "open"; }));
    EXPECT_EQ(qRound(ctl({"position"}).toDouble() * 1000), state().value("label").toInt());
}

// Seeks of any size and places past the end leave the paused book where it
// can be, and a file whose name is not UTF-8 opens by its URI.
TEST_F(MprisRun, SeeksOfAnySizeAndNamesThatAreNotUtf8) {
    const QByteArray latin1 = QFile::encodeName(book()) + "caf\xe9.mp3";
    // Made by its bytes: Qt's own names would recode it as UTF-8.
    ASSERT_EQ(::link(QFile::encodeName(book() + "01.mp3").constData(), latin1.constData()), 0);
    // Qt could not remove it with the temporary folder either.
    const std::unique_ptr<const char, int (*)(const char*)> unlinkAtEnd(latin1.constData(),
                                                                       ::unlink);
    ASSERT_NO_FATAL_FAILURE(startOnTheFirstFile());
    press("Play");
    ASSERT_TRUE(waitFor([&] { return stateMode() == "playing"; }));
    press("Pause");
    ASSERT_TRUE(announced("PlaybackStatus", "Paused"));

    const struct {
        qlonglong offset;
        qlonglong place; // ms, where the book must rest
    } seeks[] = {
        {LLONG_MAX, 5500}, // to the end less the end jump's margin
        {LLONG_MIN, 0},
        {2000 * kMs, 2000},
        {qlonglong(INT_MAX) * 1000 + 1000, 5500},
        {-qlonglong(INT_MAX) * 1000 - 5000, 0},
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.offset);
        press("Seek", {s.offset});
        EXPECT_TRUE(QTest::qWaitFor([&] { return position() == s.place * kMs; }, 5000))
            << position();
        EXPECT_EQ(program->state(), QProcess::Running);
    }

    const QString uri = "file://" + QString::fromLatin1(latin1.toPercentEncoding("/"));
    press("OpenUri", {uri});
    // The state file may still say "playing" from before the pause: the file
    // itself is awaited.
    EXPECT_TRUE(waitFor([&] {
        return asMap(player("Metadata")).value("xesam:url").toString() == uri &&
               stateMode() == "playing";
    })) << asMap(player("Metadata")).value("xesam:url").toString().toStdString();
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

// The desktop may hand over any sound file the program plays, not only MP3:
// the types it announces are those of its menu entry, and such a file opens
// under the list of all files and plays.
TEST_F(MprisRun, OpenUriPlaysOtherSoundFilesOfTheTypesItAnnounces) {
    ASSERT_TRUE(fixtures::writeToneWav(tmp.path() + "/речь.wav", {.seconds = 6}));
    startOnTheFirstFile();
    EXPECT_EQ(get(kRoot, "SupportedMimeTypes").toStringList(), PlayedMimeTypes());
    EXPECT_TRUE(PlayedMimeTypes().contains("audio/x-wav"));
    press("OpenUri", {QUrl::fromLocalFile(tmp.path() + "/речь.wav").toString()});
    EXPECT_TRUE(waitFor([&] {
        return state().value("file") == tmp.path() + "/речь.wav" && stateMode() == "playing";
    })) << readText(stateFile()).toStdString();
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

// The running copy as a second start sees it: on the bus with its Raise.
class RunningCopy : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  public:
    explicit RunningCopy(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    std::function<void()> raised;
  public slots:
    void Raise() { raised(); }
};

// A second start brings the running copy's window to the front first, and
// only then says that a copy is running.
TEST_F(MprisRun, ASecondStartRaisesTheRunningWindowBeforeItsBox) {
    ASSERT_TRUE(QDBusConnection::connectToBus(address, kClient).isConnected());
    QObject runningCopy;
    auto* root = new RunningCopy(&runningCopy);
    int raises = 0;
    QString saidBefore = "(not raised)";
    root->raised = [&] {
        ++raises;
        saidBefore = readText(log());
    };
    ASSERT_TRUE(bus().registerObject(kPath, &runningCopy, QDBusConnection::ExportAdaptors));
    ASSERT_TRUE(bus().registerService(kService));
    const int lock = holdLock();
    ASSERT_GE(lock, 0);

    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    program = start(log(), stateFile(), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return program->state() == QProcess::NotRunning; }, 15000));
    ::close(lock);
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(saidBefore, "") << "the box came before the window was raised";
    EXPECT_TRUE(readText(log()).startsWith(QStringLiteral("Одна копия приложения")))
        << readText(log()).toStdString();
}

// A desktop without a session bus: the program plays as before and says nothing.
TEST_F(MprisRun, WithoutASessionBusTheProgramPlaysAndSaysNothing) {
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" + book() +
                         "01.mp3\nFilePosition=0\nFilePositionMax=6000\n");
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus-here");
    program = start(log(), stateFile(), env);
    ASSERT_TRUE(waitFor([&] { return stateMode() == "playing"; }))
        << readText(stateFile()).toStdString();
    QThread::msleep(2500); // past the moment the program looks for the bus
    EXPECT_EQ(stateMode(), "playing");
    program->kill();
    program->waitForFinished();
    const QString err = QString::fromUtf8(program->readAllStandardError());
    EXPECT_FALSE(err.contains("bus", Qt::CaseInsensitive)) << err.toStdString();
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

#include "Mpris_test.moc"
