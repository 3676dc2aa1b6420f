/*
 * Runs private PulseAudio or PipeWire processes whose homes, runtime folder and socket all sit
 * under one test folder, and talks to them only through pactl with clientEnvironment(). start()
 * ends any earlier servers and launches the new ones. It then waits until pactl info answers,
 * loads one null sink per name, and waits until each sink is listed and one of them is the
 * default. Every server appends to the one server.log that failure() reads, and kill() ends them
 * newest first.
 */
#include "tests/support/SoundServer.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace testsupport {

// The runtime folder is made owner-only, as the XDG base directory rules require of
// XDG_RUNTIME_DIR; the servers get it through launch().
SoundServer::SoundServer(QString dir, ServerKind kind) : dir_(std::move(dir)), kind_(kind) {
    QDir().mkpath(dir_ + "/home");
    QDir().mkpath(dir_ + "/run");
    QFile::setPermissions(dir_ + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner);
    writeText(dir_ + "/client.conf", "autospawn = no\n");
}

SoundServer::~SoundServer() {
    stopRecording();
    kill();
}

// The bare server listens where the test says; the desktop ones where a
// desktop's server does, in their runtime folder.
QString SoundServer::socket() const {
    return kind_ == ServerKind::Bare ? dir_ + "/native" : dir_ + "/run/pulse/native";
}

QProcessEnvironment SoundServer::clientEnvironment() const {
    // Starts empty, so it holds just these two variables; startRecording() lays it over the system
    // environment.
    QProcessEnvironment env;
    env.insert("PULSE_SERVER", "unix:" + socket());
    // A client must never start a server of its own (or reach the desktop's)
    // when this one is gone.
    env.insert("PULSE_CLIENTCONFIG", dir_ + "/client.conf");
    return env;
}

std::unique_ptr<QProcess> SoundServer::launch(const QString& program, const QStringList& args,
                                              const QString& logName) {
    auto p = std::make_unique<QProcess>();
    // Each server gets its own home, config, state and runtime folder under dir_ and loses
    // PULSE_SERVER and the display variables. Only a PipeWire server gets a bus address; the
    // others get none, never the developer's.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_ + "/home");
    env.insert("XDG_RUNTIME_DIR", dir_ + "/run");
    env.insert("XDG_CONFIG_HOME", dir_ + "/home/.config");
    env.insert("XDG_STATE_HOME", dir_ + "/home/.state");
    env.remove("PULSE_SERVER");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (bus_)
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    else
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    // Every process appends its merged output to the same log, which therefore also keeps earlier
    // starts.
    p->setStandardOutputFile(dir_ + "/" + logName, QIODevice::Append);
    p->start(program, args);
    // A process not started within 5 s is dropped, and null is returned.
    if (!p->waitForStarted(5000))
        return nullptr;
    return p;
}

// Asks pactl info every 50 ms; any non-null answer, even an empty one, means the server takes
// clients.
bool SoundServer::answers(int timeoutMs) const {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (!pactl({"info"}).isNull())
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool SoundServer::start(const QStringList& sinks, const QStringList& modules) {
    kill();
    QFile::remove(socket());
    // Foreground, never exiting when idle, no pid file, no shared memory, and logging to standard
    // error, which launch() merges into the log.
    const QStringList pulseArgs{"--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "--disable-shm=yes", "--log-target=stderr"};
    if (kind_ == ServerKind::PipeWire) {
        bus_ = std::make_unique<SessionBus>();
        if (!bus_->start())
            return false;
        // The three processes start in this order. Only after the first does the loop wait for the
        // pipewire-0 socket, at most 200 × 50 ms = 10 s, and it carries on either way.
        for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            auto p = launch(program, {}, "server.log");
            if (!p)
                return false;
            servers_.push_back(std::move(p));
            // Its clients give up at once when its socket is not there yet
            // (a loaded machine starts it slowly).
            for (int i = 0; servers_.size() == 1 && i < 200 && !QFile::exists(dir_ + "/run/pipewire-0"); ++i)
                QThread::msleep(50);
        }
    } else {
        // -n skips the default startup script; the desktop kind then loads the system's
        // default.pa, and the bare kind loads only the native protocol on socket(). The `modules`
        // list is used only on this PulseAudio path.
        QStringList args{"-n"};
        if (kind_ == ServerKind::PulseDesktop)
            args << "-F" << "/etc/pulse/default.pa";
        else
            args << "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket();
        args << pulseArgs;
        for (const QString& module : modules)
            args << "--load=" + module;
        auto p = launch("pulseaudio", args, "server.log");
        if (!p)
            return false;
        servers_.push_back(std::move(p));
    }
    if (!answers(10000))
        return false;
    for (const QString& sink : sinks)
        if (!loadSink(sink))
            return false;
    // PipeWire makes a sink a device once WirePlumber has seen it, and a
    // stream goes where the default is only once WirePlumber has chosen one.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        const QString listed = pactl({"list", "short", "sinks"});
        // Tabs on both sides match the whole name column of the short listing, so sink "a" is not
        // found in a line for "ab". With no sinks asked for, the first pass already returns true.
        if (std::all_of(sinks.begin(), sinks.end(),
                        [&](const QString& sink) { return listed.contains("\t" + sink + "\t"); }) &&
            (sinks.isEmpty() || sinks.contains(pactl({"get-default-sink"}).trimmed())))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString SoundServer::failure() const { return readText(dir_ + "/server.log").right(2000); }

// Newest first, so pipewire-pulse and WirePlumber end before pipewire, and the bus goes after them
// all.
void SoundServer::kill() {
    while (!servers_.empty()) {
        servers_.back()->kill();
        servers_.back()->waitForFinished(5000);
        servers_.pop_back();
    }
    bus_.reset();
}

bool SoundServer::running() const {
    return !servers_.empty() &&
           std::all_of(servers_.begin(), servers_.end(),
                       [](const auto& p) { return p->state() == QProcess::Running; });
}

QString SoundServer::pactl(const QStringList& args) const {
    const RunResult r = run("pactl", args, false, 10000, clientEnvironment());
    if (r.exitCode != 0)
        return {};
    // A non-zero exit gives a null string and a silent success an empty, non-null one, so callers
    // test isNull().
    return r.out.isNull() ? QStringLiteral("") : r.out; // done, with nothing to say
}

bool SoundServer::loadSink(const QString& name) {
    return !pactl({"load-module", "module-null-sink", "sink_name=" + name}).isNull();
}

bool SoundServer::unloadSink(const QString& name) {
    // Short module rows are index, name and arguments; sink_name must match as a whole
    // space-separated word, and only the first matching module is unloaded.
    for (const QString& line : pactl({"list", "short", "modules"}).split('\n')) {
        const QStringList cols = line.split('\t');
        if (cols.size() >= 3 && cols[1] == "module-null-sink" &&
            cols[2].split(' ').contains("sink_name=" + name))
            return !pactl({"unload-module", cols[0]}).isNull();
    }
    return false;
}

QStringList SoundServer::streamClients() const {
    QStringList names;
    for (QString line : pactl({"list", "sink-inputs"}).split('\n')) {
        line = line.trimmed();
        if (line.startsWith("application.name = "))
            names << line.mid(19).remove('"');
    }
    return names;
}

// The sink-input blocks of `pactl list sink-inputs`, the client's name and the
// stream's index and sink index from each.
namespace {
struct StreamRow {
    QString index, sink, client;
};
QList<StreamRow> streamRows(const QString& listing) {
    QList<StreamRow> rows;
    for (QString line : listing.split('\n')) {
        line = line.trimmed();
        // Each "Sink Input #" header (12 characters) opens a row that the following Sink and
        // application.name lines fill; lines before the first header are ignored.
        if (line.startsWith("Sink Input #"))
            rows.append({line.mid(12), {}, {}});
        else if (!rows.isEmpty() && line.startsWith("Sink: "))
            rows.back().sink = line.mid(6);
        else if (!rows.isEmpty() && line.startsWith("application.name = "))
            rows.back().client = line.mid(19).remove('"');
    }
    return rows;
}
} // namespace

QStringList SoundServer::sinksOf(const QString& client) const {
    // Maps sink index to sink name; a stream on an index missing from the listing reports the
    // index itself.
    QHash<QString, QString> names;
    for (const QString& line : pactl({"list", "short", "sinks"}).split('\n')) {
        const QStringList cols = line.split('\t');
        if (cols.size() >= 2)
            names.insert(cols[0], cols[1]);
    }
    QStringList sinks;
    for (const StreamRow& r : streamRows(pactl({"list", "sink-inputs"})))
        if (r.client == client)
            sinks << names.value(r.sink, r.sink);
    return sinks;
}

bool SoundServer::moveStreams(const QString& client, const QString& sink) {
    bool moved = false;
    // The result is that of the last move made, and false when the client has no stream.
    for (const StreamRow& r : streamRows(pactl({"list", "sink-inputs"})))
        if (r.client == client)
            moved = !pactl({"move-sink-input", r.index, sink}).isNull();
    return moved;
}

bool SoundServer::startRecording(const QString& sink, const QString& file, int rate) {
    stopRecording();
    recorder_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Client variables override the system ones, so parec reaches this server and cannot autospawn
    // another.
    env.insert(clientEnvironment());
    recorder_->setProcessEnvironment(env);
    recorder_->setStandardOutputFile(file);
    recorder_->start("parec", {"-d", sink + ".monitor", "--format=s16le", "--channels=1",
                               "--rate=" + QString::number(rate), "--latency-msec=20"});
    if (!recorder_->waitForStarted(5000))
        return false;
    // Recording once the server lists the stream: nothing played before is missed.
    QElapsedTimer t;
    t.start();
    // Polls every 20 ms for up to 5 s until the server lists a recording stream; any source output
    // counts, not only parec's.
    while (t.elapsed() < 5000) {
        if (!pactl({"list", "short", "source-outputs"}).trimmed().isEmpty())
            return true;
        QThread::msleep(20);
    }
    return false;
}

void SoundServer::stopRecording() {
    if (!recorder_)
        return;
    recorder_->terminate();
    if (!recorder_->waitForFinished(3000))
        recorder_->kill();
    recorder_->waitForFinished(3000);
    recorder_.reset();
}

double soundMsInRecording(const QString& file, int rate) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray data = f.readAll();
    const auto* s = reinterpret_cast<const int16_t*>(data.constData());
    const qsizetype n = data.size() / 2;
    constexpr int kFloor = 500;
    qsizetype first = -1, last = -1;
    for (qsizetype i = 0; i < n; ++i) {
        // Measures from the first to the last sample louder than the floor, quiet stretches
        // between included. At rate 8000, loud samples at 800 and 4799 give 4000 samples, and 4000
        // × 1000 / 8000 = 500 ms. No loud sample, or an unreadable file, gives 0.
        if (std::abs(int(s[i])) > kFloor) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    return first < 0 ? 0 : (last - first + 1) * 1000.0 / rate;
}

} // namespace testsupport
