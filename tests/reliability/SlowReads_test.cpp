// The slow-medium preload the slow-medium tests and benchmarks rely on: the
// chosen file reads no faster than its rate, through read() and stdio alike,
// its bytes arrive unchanged, bytes read once are not paid for again, and
// other files are left alone.
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

constexpr int kBytes = 1 << 20;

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
    QByteArray data(kBytes, Qt::Uninitialized);
    QRandomGenerator rng(7);
    rng.fillRange(reinterpret_cast<quint32*>(data.data()), kBytes / 4);
    for (const QString& path : {slow, other}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    const QString select = QLatin1String(c.select) == "suffix" ? QStringLiteral("-slow.bin")
                                                               : slow;

    QElapsedTimer clock;
    clock.start();
    const RunResult r = run(QStringLiteral("sh"), {"-c", c.script, "sh", slow, other}, false,
                            60000, slowReadsOf(select, c.rate));
    const double seconds = clock.nsecsElapsed() / 1e9;

    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray hashed = data.repeated(c.passes);
    EXPECT_TRUE(r.out.startsWith(
        QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex()))
        << r.out.toStdString();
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
