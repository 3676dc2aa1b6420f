/*
 * Helpers for tests that start programs and handle files. run launches a program with QProcess, as
 * user and group 65534 through setpriv when the caller is root, and gathers its exit code and
 * output. failingReadsOf, slowReadsOf and tracingSyncs build environments for run: each preloads a
 * built library through a copy any user can read, and sets the variables that library reads.
 * readText, writeText and entries are small file helpers.
 */
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace testsupport {

QString binPath(const QString& name) { return QStringLiteral(VORLEK_BIN_DIR "/") + name; }

bool runningAsRoot() { return ::geteuid() == 0; }

RunResult run(const QString& program, const QStringList& args, bool asUnprivileged,
              int timeoutMs, const QProcessEnvironment& extra) {
    QProcess p;
    // With no extras the child inherits the environment as is; otherwise extra's values override
    // the system environment's for the same names.
    if (!extra.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        p.setProcessEnvironment(env);
    }
    // Without root, setpriv could not switch identities, so the program then runs as the caller.
    if (asUnprivileged && runningAsRoot()) {
        QStringList full{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                         QStringLiteral("--clear-groups"), program};
        full += args;
        p.start(QStringLiteral("setpriv"), full);
    } else {
        p.start(program, args);
    }
    RunResult r;
    // A failed start and a timeout both leave exitCode -1 with empty output. Each wait gets the
    // full timeoutMs, so a run can last nearly twice it.
    if (!p.waitForStarted(timeoutMs))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        // Waiting after the kill keeps QProcess from being destroyed while its child still runs.
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash also reads as -1, so callers cannot tell it from a timeout.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

namespace {

// A test may run the program as an unprivileged user, who cannot reach a build
// folder inside a private one (a fresh clone in a mode 0700 temporary folder):
// the library is preloaded from a copy anyone can read.
QString readableCopy(const char* library) {
    // Static: one folder per test process, reused by every later call.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vorlek-preload-XXXXXX"));
    const QString copy = dir.path() + QLatin1Char('/') + QFileInfo(QString::fromUtf8(library)).fileName();
    // A copy made by an earlier call is kept. If copying fails, the original path is returned
    // below.
    if (!QFile::exists(copy) && QFile::copy(QString::fromUtf8(library), copy)) {
        const auto anyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                            QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        // QTemporaryDir makes the folder owner-only, so it is widened too, or the unprivileged
        // user could not enter it.
        QFile::setPermissions(dir.path(), anyone);
        QFile::setPermissions(copy, anyone);
    }
    return QFile::exists(copy) ? copy : QString::fromUtf8(library);
}

QProcessEnvironment preloading(const char* library) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("LD_PRELOAD"), readableCopy(library));
    // AddressSanitizer wants its runtime first of all libraries; ours only
    // pass the calls on to it.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // Earlier options are kept: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                   QStringLiteral("verify_asan_link_order=0"));
    return env;
}

} // namespace

QProcessEnvironment failingReadsOf(const QString& file, const QString& flag) {
    QProcessEnvironment env = preloading(VORLEK_EIO_PRELOAD);
    env.insert(QStringLiteral("FAIL_READS_OF"), file);
    env.insert(QStringLiteral("FAIL_READS_WHEN"), flag);
    return env;
}

QProcessEnvironment slowReadsOf(const QString& files, double megabytesPerSecond) {
    QProcessEnvironment env = preloading(VORLEK_THROTTLE_PRELOAD);
    env.insert(QStringLiteral("SLOW_READS_OF"), files);
    env.insert(QStringLiteral("SLOW_READS_RATE"), QString::number(megabytesPerSecond));
    return env;
}

QProcessEnvironment tracingSyncs(const QString& log) {
    QProcessEnvironment env = preloading(VORLEK_SYNC_TRACE_PRELOAD);
    env.insert(QStringLiteral("SYNC_TRACE_LOG"), log);
    return env;
}

QString readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void writeText(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8());
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot,
                               QDir::Name);
}

} // namespace testsupport
