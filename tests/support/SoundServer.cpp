#include "tests/support/SoundServer.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdint>
#include <cstdlib>

namespace testsupport {

SoundServer::SoundServer(QString dir) : dir_(std::move(dir)) {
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

QProcessEnvironment SoundServer::clientEnvironment() const {
    QProcessEnvironment env;
    env.insert("PULSE_SERVER", "unix:" + dir_ + "/native");
    // A client must never start a server of its own (or reach the desktop's)
    // when this one is gone.
    env.insert("PULSE_CLIENTCONFIG", dir_ + "/client.conf");
    return env;
}

bool SoundServer::start(const QStringList& sinks, const QStringList& modules) {
    kill();
    QFile::remove(dir_ + "/native");
    QStringList args{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disable-shm=yes", "--log-target=stderr",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ +
                         "/native"};
    for (const QString& sink : sinks)
        args << "--load=module-null-sink sink_name=" + sink;
    for (const QString& module : modules)
        args << "--load=" + module;
    server_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_ + "/home");
    env.insert("XDG_RUNTIME_DIR", dir_ + "/run");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    server_->setProcessEnvironment(env);
    server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_->setStandardErrorFile(dir_ + "/server.log", QIODevice::Append);
    server_->start("pulseaudio", args);
    if (!server_->waitForStarted(5000))
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (!pactl({"info"}).isNull())
            return true;
        QThread::msleep(50);
    }
    return false;
}

void SoundServer::kill() {
    if (!server_)
        return;
    server_->kill();
    server_->waitForFinished(5000);
    server_.reset();
}

bool SoundServer::running() const { return server_ && server_->state() == QProcess::Running; }

QString SoundServer::pactl(const QStringList& args) const {
    const RunResult r = run("pactl", args, false, 10000, clientEnvironment());
    if (r.exitCode != 0)
        return {};
    return r.out.isNull() ? QStringLiteral("") : r.out; // done, with nothing to say
}

bool SoundServer::loadSink(const QString& name) {
    return !pactl({"load-module", "module-null-sink", "sink_name=" + name}).isNull();
}

bool SoundServer::unloadSink(const QString& name) {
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

bool SoundServer::startRecording(const QString& sink, const QString& file, int rate) {
    stopRecording();
    recorder_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
        if (std::abs(int(s[i])) > kFloor) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    return first < 0 ? 0 : (last - first + 1) * 1000.0 / rate;
}

} // namespace testsupport
