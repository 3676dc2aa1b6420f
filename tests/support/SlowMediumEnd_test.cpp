// A test killed (as ctest kills one past its timeout) while its main thread
// waits on a request its hung slow medium has taken ends at once: the medium
// goes with it. Such a wait is one no signal ends; the parent death signal
// the medium's daemon also has comes only once that very thread has ended,
// and ctest waits until the killed test is reaped.
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Kills the children of `pid` (the medium's daemon among them): the requests
// waiting on its medium end, and a process caught in one can end.
void killChildrenOf(qint64 pid) {
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(tid + "/children"));
        children.open(QIODevice::ReadOnly);
        for (const QByteArray& child : children.readAll().split(' '))
            if (const int p = child.trimmed().toInt(); p > 0)
                ::kill(p, SIGKILL);
    }
}

// In the copy of this program the test starts: a hung medium whose name is
// looked at by the main thread (which started the medium's daemon), caught
// in that look when the kill comes.
[[noreturn]] void holdAHungMedium() {
    QTemporaryDir source;
    testsupport::SlowMedium medium(source.path());
    if (!medium.mount())
        std::_Exit(3);
    if (!medium.hang())
        std::_Exit(4);
    std::printf("holding %s\n", QFile::encodeName(medium.path()).constData());
    std::fflush(stdout);
    for (;;) {
        struct stat st {};
        ::stat(QFile::encodeName(medium.path("never-looked-at")).constData(), &st);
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
    QThread::msleep(300); // the copy is inside its look
    const qint64 pid = copy.processId();
    copy.kill();
    const bool ended = copy.waitForFinished(30000);
    if (!ended) {
        killChildrenOf(pid);
        copy.waitForFinished(10000);
    }
    EXPECT_TRUE(ended) << "the killed copy stayed caught in its hung medium";
}
