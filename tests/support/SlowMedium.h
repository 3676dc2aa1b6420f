// A slow medium a test mounts for itself: a folder served by vorlek_slowfs
// (slowfs.cpp) through FUSE, read-only or writable with flushes that take a set
// time, at a rate, through one queue, out of the page cache when freshly
// mounted, and hung or failing on cue.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Skips the test when no FUSE file system can be mounted here, saying why.
#define SKIP_WITHOUT_SLOW_MEDIUM()                                                                 \
    do {                                                                                           \
        if (const QString why = ::testsupport::SlowMedium::unavailable(); !why.isEmpty())          \
            GTEST_SKIP() << why.toStdString();                                                     \
    } while (false)

namespace testsupport {

class SlowMedium {
  public:
    // Why no slow medium can be mounted here, or an empty string.
    static QString unavailable();

    // `source` is served as it is at each read, at `bytesPerSecond` (0: as
    // fast as the disk below).
    explicit SlowMedium(QString source, double bytesPerSecond = 0);
    // Unmounts, even while hung.
    ~SlowMedium();
    SlowMedium(const SlowMedium&) = delete;
    SlowMedium& operator=(const SlowMedium&) = delete;

    // Served writable from the next mount on, each flush (fsync of a file or
    // a folder) taking `flushMs`.
    void makeWritable(int flushMs) {
        writable_ = true;
        flushMs_ = flushMs;
    }

    // Mounts and waits until the mount answers (10 s at most).
    ::testing::AssertionResult mount();
    // Unmounts, lazily: a reader still waiting on it cannot hold it.
    void unmount();
    // Unmounts and mounts again at the same place, as a stick plugged in
    // anew: cold, neither hung nor failing, at the rate last set.
    ::testing::AssertionResult replug();

    // The mount point, and a file on the medium.
    QString path() const { return mountPoint_; }
    QString path(const QString& name) const { return mountPoint_ + QLatin1Char('/') + name; }

    // Each answers once the medium has taken the command.
    ::testing::AssertionResult setRate(double bytesPerSecond);
    ::testing::AssertionResult hang();    // every request waits ...
    ::testing::AssertionResult release(); // ... until this
    ::testing::AssertionResult fail();    // every read, write and flush fails with EIO ...
    ::testing::AssertionResult heal();    // ... until this
    // Each flush of the writable medium takes `ms` from now on.
    ::testing::AssertionResult setFlushTime(int ms);

    // Cuts a file of the medium short, under whoever reads it, as a copy
    // broken off or a file truncated elsewhere: from now on it ends after
    // `bytes`, and reads further in come back short (the kernel still holds
    // its old size).
    ::testing::AssertionResult cut(const QString& name, qint64 bytes);

    // Bytes the medium has transferred since it was mounted; -1 when it does
    // not answer.
    qint64 bytesRead();

  private:
    ::testing::AssertionResult send(const QByteArray& command, QByteArray* answer = nullptr,
                                    int timeoutMs = 5000);
    bool mounted() const;

    QTemporaryDir dir_;
    QString source_;
    double rate_;
    bool writable_ = false;
    int flushMs_ = 0;
    QString mountPoint_;
    QString control_;
    QProcess daemon_;
};

} // namespace testsupport
