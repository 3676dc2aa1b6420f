// The slow media the slow-medium tests and benchmarks rely on.
//
// The mounted medium (SlowMedium, vorlek_slowfs): files read no faster than
// its rate, through one queue that concurrent readers share, their bytes
// unchanged; bytes read once are not transferred again until the medium is
// plugged in anew; on cue it hangs every request until released, fails every
// read until healed, or changes its rate under a transfer; its control never
// waits for it, and it comes off even while hung.
//
// The preload (throttle_preload): the player's own test slows one file of a
// copy of its run with it, in-process, where no medium is mounted; so its
// checks stay here: the chosen file reads no faster than its rate, through
// read() and stdio alike, its bytes arrive unchanged, bytes read once are not
// paid for again, and other files are left alone.
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kBytes = 1 << 20;

QByteArray randomBytes(quint32 seed) {
    QByteArray data(kBytes, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    rng.fillRange(reinterpret_cast<quint32*>(data.data()), kBytes / 4);
    return data;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// ---- the mounted medium ----

constexpr double kRate = 2e6; // bytes per second: a file takes 0.52 s

struct Reading {
    const char* name;
    const char* script; // run by sh in the mount with two files, a.bin and b.bin
    QByteArray (*expected)(const QByteArray& a, const QByteArray& b);
    int distinctFiles; // files whose bytes the medium must transfer
    bool readsAgain = false; // a file read a second time, from the page cache
};

const Reading kReadings[] = {
    {"BySyscall", "cat a.bin | sha256sum", [](const QByteArray& a, const QByteArray&) { return a; },
     1},
    {"ByStdio", "sha256sum a.bin", [](const QByteArray& a, const QByteArray&) { return a; }, 1},
    // The second pass comes from the page cache, as from a stick's.
    {"TwiceInOneMount", "cat a.bin a.bin | sha256sum",
     [](const QByteArray& a, const QByteArray&) { return a + a; }, 1, true},
    // Two readers at once share the one queue: no faster than one after the other.
    {"TwoReadersAtOnce", "cat a.bin > /dev/null & cat b.bin | sha256sum; wait",
     [](const QByteArray&, const QByteArray& b) { return b; }, 2},
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.name; }

class MountedMedium {
  protected:
    QTemporaryDir tmp;
    QByteArray a = randomBytes(7), b = randomBytes(8);
    std::optional<SlowMedium> medium;

    QString source() const { return tmp.path() + "/source"; }

    void mountMedium() {
        ASSERT_TRUE(QDir().mkpath(source()));
        ASSERT_TRUE(writeFile(source() + "/a.bin", a) && writeFile(source() + "/b.bin", b));
        medium.emplace(source(), kRate);
        ASSERT_TRUE(medium->mount());
    }

    // A shell running in the mount, left to run.
    std::unique_ptr<QProcess> startShell(const QString& script) const {
        auto p = std::make_unique<QProcess>();
        p->setWorkingDirectory(medium->path());
        p->start("sh", {"-c", script});
        p->waitForStarted();
        return p;
    }

    // Reads that do not end while the medium hangs: given this long to show
    // they would not, and to be sure they are in the medium's queue.
    static void stillWaiting(QProcess& p) {
        EXPECT_FALSE(p.waitForFinished(1000))
            << "ended on a hung medium: " << p.readAllStandardError().toStdString();
    }
};

class MountedReadTest : public MountedMedium, public ::testing::TestWithParam<Reading> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        mountMedium();
    }
};

class MountedMediumTest : public MountedMedium, public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        mountMedium();
    }
};

} // namespace

TEST_P(MountedReadTest, ReadsAtTheRateThroughOneQueueEachByteOnce) {
    const Reading& c = GetParam();
    QElapsedTimer clock;
    clock.start();
    const auto p = startShell(c.script);
    ASSERT_TRUE(p->waitForFinished(60000));
    const double seconds = clock.nsecsElapsed() / 1e9;
    ASSERT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    EXPECT_TRUE(p->readAllStandardOutput().startsWith(sha256(c.expected(a, b))));
    const qint64 once = qint64(c.distinctFiles) * kBytes;
    if (c.readsAgain) {
        // A busy machine may take back a page or two between the passes, as it
        // would a stick's; a second pass from the medium would be a whole file.
        EXPECT_GE(medium->bytesRead(), once);
        EXPECT_LT(medium->bytesRead(), once + kBytes / 8);
    } else {
        EXPECT_EQ(medium->bytesRead(), once);
    }
    // The medium's own definition, not a target: it cannot be faster.
    EXPECT_GE(seconds, c.distinctFiles * kBytes / kRate);
}

INSTANTIATE_TEST_SUITE_P(Medium, MountedReadTest, ::testing::ValuesIn(kReadings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MountedMediumTest, PluggedInAnewItIsColdAgain) {
    const auto first = startShell("cat a.bin > /dev/null");
    ASSERT_TRUE(first->waitForFinished(60000));
    ASSERT_EQ(medium->bytesRead(), kBytes);
    ASSERT_TRUE(medium->replug());
    EXPECT_EQ(medium->bytesRead(), 0);
    const auto second = startShell("sha256sum a.bin");
    ASSERT_TRUE(second->waitForFinished(60000));
    EXPECT_TRUE(second->readAllStandardOutput().startsWith(sha256(a)));
    EXPECT_EQ(medium->bytesRead(), kBytes) << "read from a page cache kept across the mounts";
}

TEST_F(MountedMediumTest, AHungMediumHoldsEveryRequestButNotItsControl) {
    reliability::Watchdog dog("hung medium", 60s);
    ASSERT_TRUE(medium->hang());
    // A read, and a look-up of a name not seen yet.
    const auto read = startShell("sha256sum a.bin");
    const auto look = startShell("ls -l b.bin");
    stillWaiting(*read);
    stillWaiting(*look);
    // The control answers all the while.
    EXPECT_TRUE(medium->setRate(kRate * 2));
    EXPECT_TRUE(medium->fail());
    EXPECT_TRUE(medium->heal());
    EXPECT_EQ(medium->bytesRead(), 0);
    EXPECT_EQ(read->state(), QProcess::Running);

    ASSERT_TRUE(medium->release());
    ASSERT_TRUE(read->waitForFinished(30000));
    ASSERT_TRUE(look->waitForFinished(30000));
    EXPECT_EQ(read->exitCode(), 0);
    EXPECT_TRUE(read->readAllStandardOutput().startsWith(sha256(a)));
    EXPECT_EQ(look->exitCode(), 0) << look->readAllStandardError().toStdString();
}

TEST_F(MountedMediumTest, AFailingMediumFailsReadsWithEioUntilHealed) {
    ASSERT_TRUE(medium->fail());
    const auto failed = startShell("cat a.bin > /dev/null");
    ASSERT_TRUE(failed->waitForFinished(30000));
    EXPECT_NE(failed->exitCode(), 0);
    EXPECT_TRUE(failed->readAllStandardError().contains("Input/output error"));
    ASSERT_TRUE(medium->heal());
    const auto healed = startShell("sha256sum a.bin");
    ASSERT_TRUE(healed->waitForFinished(30000));
    EXPECT_EQ(healed->exitCode(), 0);
    EXPECT_TRUE(healed->readAllStandardOutput().startsWith(sha256(a)));
}

// A file at 1 kB/s would take some seventeen minutes.
TEST_F(MountedMediumTest, ANewRateReachesATransferUnderWay) {
    reliability::Watchdog dog("rate change", 60s);
    ASSERT_TRUE(medium->setRate(1000));
    const auto read = startShell("sha256sum a.bin");
    stillWaiting(*read);
    ASSERT_TRUE(medium->setRate(0));
    ASSERT_TRUE(read->waitForFinished(30000));
    EXPECT_TRUE(read->readAllStandardOutput().startsWith(sha256(a)));
}

// Released, a reader would still crawl at 1 B/s: the medium must come off
// under it all the same.
TEST_F(MountedMediumTest, ComesOffUnderAStuckReaderAndTheReaderEnds) {
    reliability::Watchdog dog("unmount under a stuck reader", 60s);
    const QString mountPoint = medium->path();
    ASSERT_TRUE(medium->setRate(1));
    ASSERT_TRUE(medium->hang());
    const auto read = startShell("cat a.bin > /dev/null");
    stillWaiting(*read);
    medium.reset();
    EXPECT_TRUE(read->waitForFinished(30000));
    EXPECT_FALSE(QFileInfo::exists(mountPoint)) << "the mount point was left behind";
}

// ---- the preload ----

namespace {

struct Case {
    const char* name;
    const char* script; // run by sh with the slow and the other file as $1 and $2
    const char* select; // "path", "suffix" or "other"
    double rate;        // MB/s
    int passes;         // times the script reads the data it hashes
};

// At 2 MB/s the file takes 0.52 s; a wrongly slowed file at 0.01 MB/s would
// take 100 s, far past the run's time-out.
const Case kCases[] = {
    {"ReadBySyscall", "cat \"$1\" | sha256sum", "path", 2, 1},
    {"ReadByStdio", "sha256sum \"$1\"", "suffix", 2, 1},
    {"ReadTwiceInOneProcess", "cat \"$1\" \"$1\" | sha256sum", "path", 2, 2},
    {"OtherFileUntouched", "cat \"$2\" | sha256sum", "other", 0.01, 1},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SlowReadsTest : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(SlowReadsTest, ReadsAtTheRateOnlyFromTheChosenFile) {
    const Case& c = GetParam();
    QTemporaryDir tmp;
    const QString slow = tmp.path() + "/book-slow.bin", other = tmp.path() + "/other.bin";
    const QByteArray data = randomBytes(7);
    for (const QString& path : {slow, other})
        ASSERT_TRUE(writeFile(path, data));
    const QString select = QLatin1String(c.select) == "suffix" ? QStringLiteral("-slow.bin")
                                                               : slow;

    QElapsedTimer clock;
    clock.start();
    const RunResult r = run(QStringLiteral("sh"), {"-c", c.script, "sh", slow, other}, false,
                            60000, slowReadsOf(select, c.rate));
    const double seconds = clock.nsecsElapsed() / 1e9;

    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray hashed = data.repeated(c.passes);
    EXPECT_TRUE(r.out.startsWith(sha256(hashed))) << r.out.toStdString();
    const double once = kBytes / (c.rate * 1e6);
    if (QLatin1String(c.select) == "other") {
        EXPECT_LT(seconds, 30);
    } else {
        // A sequential reader may have the medium read 128 KiB ahead.
        EXPECT_GE(seconds, (kBytes - 128 * 1024) / (c.rate * 1e6));
        // The second pass comes from the cache, as from the page cache.
        EXPECT_LT(seconds, once * 1.8);
    }
}

INSTANTIATE_TEST_SUITE_P(Preload, SlowReadsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
