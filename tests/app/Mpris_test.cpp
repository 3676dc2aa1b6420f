// The desktop's media controls on the real program: a private dbus-daemon
// started here, the program told to use it, and a QtDBus client in this
// process pressing the program's buttons over MPRIS2.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"
#include "util/__Files.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTest>
#include <QUrl>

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

    // The program on the private bus with the first file of the book chosen
    // (and more lines of section PRG), PropertiesChanged listened to.
    void startOnTheBus(const QString& prg) {
        writeText(ini(), "[PRG]\nItsFirstExec=0\n" + prg + "[MP3]\nFileName=" + book() +
                             "01.mp3\nFilePosition=0\nFilePositionMax=0\n");
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        program = start(log(), stateFile(), env);
        ASSERT_TRUE(QDBusConnection::connectToBus(address, kClient).isConnected());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return bus().interface()->isServiceRegistered(kService).value(); }, 15000))
            << "the program did not register " << kService.toStdString();
        ASSERT_TRUE(bus().connect(kService, kPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", &heard,
                                  SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    }
};

} // namespace

TEST_F(MprisRun, MediaControlsDriveTheRealProgramThroughItsButtons) {
    ASSERT_NO_FATAL_FAILURE(startOnTheBus(""));
    ASSERT_TRUE(bus().connect(kService, kPath, kPlayer, "Seeked", &heard, SLOT(seeked(qlonglong))));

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

    // The window does not seek while playing, so neither does Seek.
    press("Seek", {qlonglong(3000 * kMs)});
    EXPECT_LT(position(), 2500 * kMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return position() >= 500 * kMs; }, 15000))
        << "Position does not follow the playing file";

    press("Pause");
    ASSERT_TRUE(announced("PlaybackStatus", "Paused"));
    EXPECT_TRUE(announced("CanSeek", true));
    EXPECT_TRUE(heard.seeks.isEmpty()) << "no seek happened while playing";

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

    call(kRoot, "Quit");
    ASSERT_TRUE(program->waitForFinished(15000)) << "Quit closes the program";
    EXPECT_EQ(program->exitCode(), 0);
    program.reset();
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}

// Rate is the speed of the settings page: read from the page (as stored at the
// last run), and a rate set over the bus becomes the page's speed, clamped into
// 0,5..4,0 and rounded to its steps, stored at once and announced; 0 is ignored.
TEST_F(MprisRun, RateAndTheSpeedOfThePageAgree) {
    ASSERT_NO_FATAL_FAILURE(startOnTheBus("PlaybackSpeed=175\n"));
    EXPECT_EQ(player("MinimumRate"), 0.5);
    EXPECT_EQ(player("MaximumRate"), 4.0);
    EXPECT_EQ(player("Rate"), 1.75);
    EXPECT_TRUE(waitFor([&] { return state().value("speed") == "175"; }));

    const struct {
        double rate;
        int page; // hundredths
    } rows[] = {
        {1.5, 150}, {7.0, 400}, {0.0, 400}, {0.3, 50}, {1.26, 125}, {-2.0, 50}, {1.0, 100},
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
