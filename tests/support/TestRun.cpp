#include "tests/support/TestRun.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace testsupport {

namespace {

// Every process this run started, directly or not, that is still there:
// orphans come to this process (a child subreaper), not to init.
QList<pid_t> descendants() {
    QList<pid_t> pids;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(tid + "/children"));
        children.open(QIODevice::ReadOnly);
        for (const QByteArray& pid : children.readAll().split(' '))
            if (const int p = pid.trimmed().toInt(); p > 0) pids.append(p);
    }
    return pids;
}

// A test that hangs ends itself before ctest's timeout, saying where it hung.
// Its children go first: a thread of it caught in a request to a slow medium
// it mounted (which no signal ends) is let go once that medium's daemon is
// gone, and nothing of it is left for ctest to wait for.
void endWhenHung(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "\n[  HUNG  ] %s.%s still runs after %d s: ended here\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?", seconds);
        QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(tid + "/stat")), wchan(tasks.filePath(tid + "/wchan"));
            stat.open(QIODevice::ReadOnly);
            wchan.open(QIODevice::ReadOnly);
            const QByteArray s = stat.readAll();
            std::fprintf(stderr, "[  HUNG  ] thread %s %s waits in %s\n", qPrintable(tid),
                         s.mid(s.lastIndexOf(')') + 2, 1).constData(), wchan.readAll().constData());
        }
        std::fflush(stderr);
        endDescendants();
        std::_Exit(124);
    }).detach();
}

} // namespace

// Nothing a test started outlives it: a process left behind (a slow medium's
// daemon, a program under test, what they started) could keep a hung medium
// mounted, on which any later process touching it waits in a sleep no signal
// ends, or keep the test's output open, which ctest counts as the test
// running on.
void endDescendants() {
    for (int round = 0; round < 50; ++round) {
        const QList<pid_t> left = descendants();
        if (left.isEmpty()) return;
        for (const pid_t p : left)
            ::kill(p, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void useOwnHome(const QTemporaryDir& home) {
    QFile::setPermissions(home.path(), QFileDevice::Permissions(0x7755));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        qunsetenv(name);
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
}

void watchRun() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Set by ctest, a little below its own timeout.
    if (const int deadline = qEnvironmentVariableIntValue("VORLEK_TEST_DEADLINE_S"); deadline > 0)
        endWhenHung(deadline);
}

} // namespace testsupport
