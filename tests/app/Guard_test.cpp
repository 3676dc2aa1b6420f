// The real program, started as separate processes.
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class ProgramCopy : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    QString dir() const { return tmp.path() + "/prog/"; }
    QString runtimeDir() const { return tmp.path() + "/run"; }

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(dir()));
        ASSERT_TRUE(QDir().mkpath(runtimeDir()));
        ASSERT_TRUE(QFile::copy(binPath("vorlek"), dir() + "vorlek"));
    }

    std::unique_ptr<QProcess> start(const QString& messageLog) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VORLEK_AUDIO_OUTPUT", "null");
        env.insert("VORLEK_MESSAGE_LOG", messageLog);
        env.insert("XDG_RUNTIME_DIR", runtimeDir()); // keeps the lock away from a real session
        p->setProcessEnvironment(env);
        p->start(dir() + "vorlek", {"--ignored-argument"});
        p->waitForStarted(10000);
        return p;
    }

    // True once some process holds the program's lock.
    bool lockHeld() const {
        const int fd = ::open(QFile::encodeName(runtimeDir() + "/vorlek.lock").constData(),
                              O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

    bool waitForLock(bool held, int timeoutMs = 15000) const {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (lockHeld() == held)
                return true;
            QThread::msleep(20);
        }
        return false;
    }
};

} // namespace

TEST_F(ProgramCopy, SecondCopyIsRefusedUntilTheFirstDies) {
    auto first = start(tmp.path() + "/first.log");
    ASSERT_TRUE(waitForLock(true)) << "the first copy never took its lock";

    auto second = start(tmp.path() + "/second.log");
    ASSERT_TRUE(second->waitForFinished(15000)) << "the second copy did not end";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(readText(tmp.path() + "/second.log"),
              "Одна копия приложения : \"vorlek\" - уже работает\n");
    EXPECT_EQ(first->state(), QProcess::Running);

    // A crash must not leave a stale marker behind.
    first->kill();
    first->waitForFinished();
    ASSERT_TRUE(waitForLock(false));
    auto third = start(tmp.path() + "/third.log");
    EXPECT_TRUE(waitForLock(true)) << "a new copy could not start after a kill";
    EXPECT_FALSE(third->waitForFinished(300));
    third->kill();
    third->waitForFinished();
    EXPECT_FALSE(QFile::exists(tmp.path() + "/first.log"));
}
