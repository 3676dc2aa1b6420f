// A test killed (as ctest kills one past its timeout) while a file of its
// hung slow medium is open ends at once: the medium goes with it. Otherwise
// the kernel, closing that file on the test's way out, would wait for the
// hung medium's answer in a sleep that no signal ends, and the killed test
// would hold ctest (which waits for its output to close) with it.
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ends the requests waiting on the FUSE mount at `mountPoint` through the
// kernel's fusectl, so that a process caught in one can end.
void abortConnection(const QString& mountPoint) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == QFile::encodeName(mountPoint)) {
            QFile abort(QStringLiteral("/sys/fs/fuse/connections/%1/abort")
                            .arg(QString::fromLatin1(fields[2].split(':').value(1))));
            if (abort.open(QIODevice::WriteOnly))
                abort.write("1");
        }
    }
}

// In the copy of this program the test starts: a file of a hung medium held
// open and read, by the main thread, which the kill then finds caught in the
// read. (The main thread started the medium's daemon: were it not the last
// to close the file, its end alone would end the daemon, as a parent's death
// always did.)
[[noreturn]] void holdAHungMedium() {
    QTemporaryDir source;
    testsupport::writeText(source.filePath("book"), QString(1 << 20, QLatin1Char('x')));
    testsupport::SlowMedium medium(source.path());
    if (!medium.mount())
        std::_Exit(3);
    const int fd = ::open(QFile::encodeName(medium.path("book")).constData(), O_RDONLY);
    if (fd < 0 || !medium.hang())
        std::_Exit(4);
    std::printf("holding %s\n", QFile::encodeName(medium.path()).constData());
    std::fflush(stdout);
    for (;;) {
        char b[4096];
        [[maybe_unused]] const ssize_t n = ::pread(fd, b, sizeof b, 0);
    }
}

} // namespace

TEST(SlowMediumEnd, ATestKilledWhileItsMediumHangsEnds) {
    SKIP_WITHOUT_SLOW_MEDIUM();
    if (qEnvironmentVariableIsSet("VORLEK_HOLD_HUNG_MEDIUM"))
        holdAHungMedium();
    QProcess copy;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VORLEK_HOLD_HUNG_MEDIUM", "1");
    copy.setProcessEnvironment(env);
    copy.start(QCoreApplication::applicationFilePath(),
               {"--gtest_filter=SlowMediumEnd.ATestKilledWhileItsMediumHangsEnds"});
    QByteArray out;
    const auto held = [&] {
        const qsizetype at = out.indexOf("holding ");
        return at >= 0 && out.indexOf('\n', at) > at;
    };
    for (int i = 0; i < 300 && !held() && copy.state() != QProcess::NotRunning; ++i) {
        copy.waitForReadyRead(100);
        out += copy.readAllStandardOutput();
    }
    const qsizetype at = out.indexOf("holding ");
    ASSERT_GE(at, 0) << "the copy did not get hold of the medium: " << out.toStdString()
                     << copy.readAllStandardError().toStdString();
    const QString mountPoint =
        QFile::decodeName(out.mid(at + 8, out.indexOf('\n', at) - at - 8));
    QThread::msleep(300); // the copy is inside its read
    copy.kill();
    const bool ended = copy.waitForFinished(30000);
    if (!ended) {
        abortConnection(mountPoint);
        copy.waitForFinished(10000);
    }
    EXPECT_TRUE(ended) << "the killed copy stayed caught in its hung medium";
}
