/*
 * Drives a vorlek_slowfs child that serves the source folder through FUSE at a mount point inside
 * a private temporary folder. Afterwards it steers that child by one-line commands over a Unix
 * socket kept in the same folder. mount() starts the daemon with the rate and writable settings
 * held in the object and waits for its ready line. unmount() releases waiting requests, detaches
 * the mount lazily and then stops the daemon. Whether anything is mounted is read from the
 * kernel's mount table, never by touching the mount point.
 */
#include "tests/support/SlowMedium.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Bounds the wait for the ready line in mount(); the failure message shows it in whole seconds,
// 10000 / 1000 = 10.
constexpr int kMountMs = 10000;

// Path of the helper, fixed at build time; unavailable() takes an empty or non-executable path to
// mean the helper was not built.
QString slowfs() {
    return QStringLiteral(VORLEK_SLOWFS);
}

QString number(double v) {
    return QString::number(v, 'g', 17);
}

} // namespace

QString SlowMedium::unavailable() {
    if (slowfs().isEmpty() || !QFileInfo(slowfs()).isExecutable())
        return QStringLiteral("no slow medium: vorlek_slowfs was not built (fuse3 missing, "
                              "scripts/deps installs it)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("no slow medium: /dev/fuse is missing or not usable here (%1)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
        return QStringLiteral("no slow medium: fusermount3 is missing (package fuse3, "
                              "scripts/deps installs it)");
    // A machine may offer /dev/fuse and still refuse mounts (a container
    // without the right): tried once per process.
    static const QString refused = [] {
        // The probe serves an empty temporary folder and its destructor unmounts it again; the
        // static keeps the verdict for every later call.
        QTemporaryDir empty;
        SlowMedium probe(empty.path());
        const ::testing::AssertionResult mounted = probe.mount();
        return mounted ? QString()
                       : QStringLiteral("no slow medium: a FUSE mount is refused here (%1)")
                             .arg(QString::fromStdString(mounted.message()));
    }();
    return refused;
}

// The XXXXXX template gives each medium a fresh folder holding both its mount point and its
// control socket path, so no two media share either.
SlowMedium::SlowMedium(QString source, double bytesPerSecond)
    : dir_(QDir::tempPath() + QStringLiteral("/vorlek-medium-XXXXXX")), source_(std::move(source)),
      rate_(bytesPerSecond), mountPoint_(dir_.path() + "/medium"),
      control_(dir_.path() + "/control") {
    QDir().mkpath(mountPoint_);
}

SlowMedium::~SlowMedium() {
    unmount();
    // Never clear a folder through a mount that would not go.
    if (mounted()) dir_.setAutoRemove(false);
}

::testing::AssertionResult SlowMedium::mount() {
    if (daemon_.state() != QProcess::NotRunning)
        return ::testing::AssertionFailure() << "the slow medium is mounted already";
    daemon_.setProgram(slowfs());
    // Options come before the two positional arguments, source then mount point; the writable
    // flags apply only if makeWritable ran before this mount.
    QStringList arguments{"--rate", number(rate_), "--control", control_};
    if (writable_)
        arguments << "--writable"
                  << "--flush" << QString::number(flushMs_);
    daemon_.setArguments(arguments << source_ << mountPoint_);
    daemon_.start();
    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    // Collects standard output in steps of at most 100 ms until the ready line arrives, the bound
    // passes or the daemon ends.
    while (!out.contains("ready\n") && clock.elapsed() < kMountMs &&
           daemon_.state() != QProcess::NotRunning) {
        daemon_.waitForReadyRead(100);
        out += daemon_.readAllStandardOutput();
    }
    if (!out.contains("ready\n")) {
        const QString err = QString::fromLocal8Bit(daemon_.readAllStandardError()).trimmed();
        const bool running = daemon_.state() != QProcess::NotRunning;
        unmount();
        return ::testing::AssertionFailure()
               << "the slow medium did not mount at " << mountPoint_.toStdString() << " within "
               << kMountMs / 1000 << " s (" << (running ? "still starting" : "vorlek_slowfs ended")
               << "): " << (err.isEmpty() ? daemon_.errorString() : err).toStdString();
    }
    // The first request a new mount answers: its root.
    if (!QFileInfo(mountPoint_).isDir() || !mounted()) {
        unmount();
        return ::testing::AssertionFailure() << "vorlek_slowfs said it was ready, but "
                                             << mountPoint_.toStdString() << " is not mounted";
    }
    return ::testing::AssertionSuccess();
}

// Order matters: waiting requests are released first, with a short bound because a stuck daemon
// may not answer; then the mount is detached, and only then is the daemon stopped. Failures here
// are ignored.
void SlowMedium::unmount() {
    if (daemon_.state() != QProcess::NotRunning)
        send("release", nullptr, 1000); // lets a waiting request go before the unmount
    if (mounted()) {
        QProcess umount;
        umount.start(QStringLiteral("fusermount3"), {"-u", "-z", mountPoint_});
        if (!umount.waitForFinished(10000)) umount.kill();
        umount.waitForFinished();
    }
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
    }
}

::testing::AssertionResult SlowMedium::replug() {
    // The new daemon starts from rate_, writable_ and flushMs_, so a hang or failure set on the
    // old one does not carry over.
    unmount();
    return mount();
}

bool SlowMedium::mounted() const {
    // From the kernel's table: a look at the mount point itself would wait on a hung medium.
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    // The fifth field of mountinfo holds the mount point with backslash, space, tab and newline as
    // octal escapes, so "/tmp/a b" appears as "/tmp/a\040b". Escaping ours the same way allows a
    // byte comparison. Backslash goes first so later escapes are not escaped again.
    QByteArray escaped = QFile::encodeName(mountPoint_);
    escaped.replace('\\', "\\134")
        .replace(' ', "\\040")
        .replace('\t', "\\011")
        .replace('\n', "\\012");
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == escaped) return true;
    }
    return false;
}

::testing::AssertionResult SlowMedium::setRate(double bytesPerSecond) {
    auto r = send("rate " + number(bytesPerSecond).toLatin1());
    // rate_ changes only once the daemon took the new rate, so a replug uses the rate actually in
    // force.
    if (r) rate_ = bytesPerSecond;
    return r;
}

::testing::AssertionResult SlowMedium::hang() {
    return send("hang");
}
::testing::AssertionResult SlowMedium::release() {
    return send("release");
}
::testing::AssertionResult SlowMedium::fail() {
    return send("fail");
}
::testing::AssertionResult SlowMedium::heal() {
    return send("heal");
}

::testing::AssertionResult SlowMedium::setFlushTime(int ms) {
    auto r = send("flush " + QByteArray::number(ms));
    if (r) flushMs_ = ms;
    return r;
}

::testing::AssertionResult SlowMedium::cut(const QString& name, qint64 bytes) {
    // Truncates the file in the source folder, not through the mount, so it works even while the
    // medium hangs or fails.
    const QByteArray file = QFile::encodeName(source_ + QLatin1Char('/') + name);
    if (::truncate(file.constData(), bytes) != 0)
        return ::testing::AssertionFailure()
               << "cannot cut " << file.toStdString() << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

qint64 SlowMedium::bytesRead() {
    QByteArray answer;
    if (!send("stats", &answer)) return -1;
    const QList<QByteArray> words = answer.split(' ');
    bool ok = false;
    // An answer such as "bytes 4096" gives 4096; any other first word, or a second word that is no
    // number, gives -1.
    const qint64 bytes = words.size() >= 2 && words[0] == "bytes" ? words[1].toLongLong(&ok) : -1;
    return ok ? bytes : -1;
}

::testing::AssertionResult SlowMedium::send(const QByteArray& command, QByteArray* answer,
                                            int timeoutMs) {
    const auto failure = [&](const char* what) {
        return ::testing::AssertionFailure()
               << "slow medium, \"" << command.toStdString() << "\": " << what;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(control_);
    // sun_path must also hold the terminating NUL, so a path exactly its size is already too long.
    if (size_t(path.size()) >= sizeof addr.sun_path) return failure("control path too long");
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("no socket");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failure("vorlek_slowfs is not listening");
    const QByteArray line = command + '\n';
    // MSG_NOSIGNAL turns a socket the daemon closed into an error rather than a SIGPIPE ending the
    // test; a short send also fails.
    if (::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) != line.size())
        return failure("could not be sent");
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // One deadline covers every read, with the time left recomputed before each poll; a timeout, a
    // poll error or the end of the stream all give "no answer".
    while (!got.contains('\n')) {
        pollfd p{fd, POLLIN, 0};
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return failure("no answer");
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return failure("no answer");
        got.append(buf, n);
    }
    // Only the first line counts; one starting with "error" becomes a failure carrying the
    // daemon's text.
    got.truncate(got.indexOf('\n'));
    if (got.startsWith("error")) return failure(got.constData());
    if (answer) *answer = got;
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
