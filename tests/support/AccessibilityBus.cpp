#include "tests/support/AccessibilityBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace testsupport {

namespace {

// The launcher starts the accessibility bus's daemon and the registry: in a
// group of their own, they end together with it.
void ownGroup(QProcess& p) {
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
}

void endGroup(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    const pid_t pid = pid_t(p.processId());
    ::kill(-pid, SIGTERM);
    if (!p.waitForFinished(3000)) {
        ::kill(-pid, SIGKILL);
        p.waitForFinished(3000);
    }
    ::kill(-pid, SIGKILL); // what the launcher left of its group
}

} // namespace

AccessibilityBus::~AccessibilityBus() {
    endGroup(launcher_);
    endGroup(display_);
}

QString AccessibilityBus::start(const QString& sessionBusAddress) {
    busAddress_ = sessionBusAddress;
    ownGroup(display_);
    // -displayfd: the server picks a free display and names it on stdout.
    display_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!display_.waitForStarted(10000)) return "Xvfb is missing (scripts/deps)";
    if (!display_.waitForReadyRead(15000)) return "Xvfb named no display";
    displayName_ = ':' + QString::fromUtf8(display_.readLine()).trimmed();

    const QString launcherPath = "/usr/libexec/at-spi-bus-launcher";
    if (!QFile::exists(launcherPath)) return "at-spi2-core is missing (scripts/deps)";
    ownGroup(launcher_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    env.insert("DISPLAY", displayName_);
    env.remove("AT_SPI_BUS_ADDRESS");
    launcher_.setProcessEnvironment(env);
    launcher_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher_.start(launcherPath, {"--launch-immediately"});
    if (!launcher_.waitForStarted(10000)) return "the AT-SPI bus launcher did not start";
    // A program that asks for the accessibility bus before the launcher has
    // taken its name never joins it: the name comes first.
    const QString client = "vorlek-test-a11y-watch";
    bool up = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress_, client);
        QElapsedTimer waited;
        waited.start();
        while (bus.isConnected() && !up && waited.elapsed() < 20000) {
            up = bus.interface()->isServiceRegistered("org.a11y.Bus").value();
            if (!up) QThread::msleep(20);
        }
    }
    QDBusConnection::disconnectFromBus(client);
    if (!up) return "the AT-SPI bus launcher took no name on the session bus";
    if (!QFile::exists("/usr/bin/python3")) return "python3 is missing (scripts/deps)";
    return {};
}

QProcessEnvironment AccessibilityBus::environment() const {
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    env.insert("DISPLAY", displayName_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // libxkbcommon-x11 hands strndup a name that is not NUL-terminated within
    // its buffer as xcb starts up: the sanitizer's strict string checks take
    // that read for an overflow of ours and end the program before its window.
    if (const QString asan = qEnvironmentVariable("ASAN_OPTIONS"); !asan.isEmpty())
        env.insert("ASAN_OPTIONS", asan + ":strict_string_checks=0");
    return env;
}

void AccessibilityBus::startProbe(QProcess& probe, const QStringList& arguments) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(environment());
    env.insert("PYTHONWARNINGS", "ignore");
    env.remove("AT_SPI_BUS_ADDRESS"); // a desktop's own bus, never the test's
    probe.setProcessEnvironment(env);
    // The system's Python: the AT-SPI bindings are Debian packages.
    probe.start("/usr/bin/python3", QStringList{VORLEK_ATSPI_PROBE} + arguments);
}

} // namespace testsupport
