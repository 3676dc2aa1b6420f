// A temporary copy of the program's folder, started as real processes.
#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

class ProgramCopy : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    QString dir() const { return tmp.path() + "/prog/"; }
    QString runtimeDir() const { return tmp.path() + "/run"; }
    QString ini() const { return dir() + "Vorlek.ini"; }
    QString stateFile() const { return tmp.path() + "/state"; }
    QString log() const { return tmp.path() + "/messages.log"; }

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(dir()));
        ASSERT_TRUE(QDir().mkpath(runtimeDir()));
        ASSERT_TRUE(QFile::copy(testsupport::binPath("vorlek"), dir() + "vorlek"));
    }

    // The copy a test keeps running; it is killed when the test ends.
    std::unique_ptr<QProcess> program;
    void TearDown() override {
        if (program) {
            program->kill();
            program->waitForFinished();
        }
    }

    // The facts the program last wrote to the state file, by name.
    QHash<QString, QString> state() const {
        QHash<QString, QString> s;
        for (const QString& line :
             testsupport::readText(stateFile()).split('\n', Qt::SkipEmptyParts)) {
            const qsizetype eq = line.indexOf('=');
            s.insert(line.left(eq), line.mid(eq + 1));
        }
        return s;
    }

    // `extra` is added to the environment the tests give every copy, and wins;
    // `args` follow an option the program passes over.
    std::unique_ptr<QProcess> start(const QString& messageLog, const QString& stateFile = {},
                                    const QProcessEnvironment& extra = {},
                                    const QStringList& args = {}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VORLEK_AUDIO_OUTPUT", "null");
        env.insert("VORLEK_MESSAGE_LOG", messageLog);
        if (!stateFile.isEmpty())
            env.insert("VORLEK_STATE_FILE", stateFile);
        env.insert("XDG_RUNTIME_DIR", runtimeDir()); // keeps the lock away from a real session
        env.insert(extra);
        p->setProcessEnvironment(env);
        p->start(dir() + "vorlek", QStringList{"--ignored-argument"} + args);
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

    // Takes the program's lock as a running copy holds it; the descriptor
    // to close to let it go, or -1.
    int holdLock() const {
        const int fd = ::open(QFile::encodeName(runtimeDir() + "/vorlek.lock").constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    bool waitForLock(bool held, int timeoutMs = 15000) const {
        return waitFor([&] { return lockHeld() == held; }, timeoutMs);
    }

    // Polls a condition on the file system; the program runs in another process.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (condition())
                return true;
            QThread::msleep(20);
        }
        return condition();
    }
};

