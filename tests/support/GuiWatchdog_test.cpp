// The GUI-thread probe the slow-medium tests and benchmarks read: every way
// the GUI thread can be held shows as a wait, also one not over yet, and the
// record is on the clock the benchmarks' scripts use.
#include "tests/support/GuiWatchdog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>
#include <unistd.h>

using testsupport::GuiWatchdog;

namespace {

constexpr int kHeldMs = 400;
// An event posted up to one period after the hold began still waits this long.
constexpr double kSeenMs = kHeldMs - 100;

struct Hold {
    const char* name;
    std::function<void()> hold; // holds the GUI thread for kHeldMs
};

void sleepHeld() { QThread::msleep(kHeldMs); }

const Hold kHolds[] = {
    {"Sleep", sleepHeld},
    {"JoinOfAThread", [] { std::thread(sleepHeld).join(); }},
    {"ReadOfAPipe",
     [] {
         int fds[2];
         ASSERT_EQ(::pipe(fds), 0);
         std::thread writer([&] {
             sleepHeld();
             (void)!::write(fds[1], "x", 1);
         });
         char c;
         EXPECT_EQ(::read(fds[0], &c, 1), 1);
         writer.join();
         ::close(fds[0]);
         ::close(fds[1]);
     }},
    // The nested loop answers until one of its handlers blocks.
    {"HandlerInANestedLoop",
     [] {
         QEventLoop loop;
         QTimer::singleShot(50, &loop, [&] {
             sleepHeld();
             loop.quit();
         });
         loop.exec();
     }},
};

void PrintTo(const Hold& h, std::ostream* os) { *os << h.name; }

double monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class GuiWatchdogHoldTest : public ::testing::TestWithParam<Hold> {};

} // namespace

TEST_P(GuiWatchdogHoldTest, AHeldGuiThreadShowsAsAWait) {
    GuiWatchdog dog;
    ASSERT_TRUE(QTest::qWaitFor([&] { return dog.answered() > 2; }, 10000)) << "no event handled";
    dog.reset();
    GetParam().hold();
    const int answered = dog.answered();
    // The wait is kept once over, and the watch goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dog.answered() > answered + 2; }, 10000));
    EXPECT_GE(dog.longestWaitMs(), kSeenMs);
}

INSTANTIATE_TEST_SUITE_P(Holds, GuiWatchdogHoldTest, ::testing::ValuesIn(kHolds),
                         [](const auto& info) { return std::string(info.param.name); });

// A GUI thread that never comes back must show while it is away: the test
// thread is let go only once another thread has seen the wait grow.
TEST(GuiWatchdogTest, AWaitNotOverYetShows) {
    GuiWatchdog dog;
    ASSERT_TRUE(QTest::qWaitFor([&] { return dog.answered() > 2; }, 10000));
    std::atomic<bool> seen = false;
    std::thread watcher([&] {
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = dog.longestWaitMs() >= kSeenMs;
            QThread::msleep(10);
        }
    });
    watcher.join(); // the GUI thread held until the wait was seen, or 10 s
    EXPECT_TRUE(seen);
}

TEST(GuiWatchdogTest, ResetForgetsAndTheRecordIsOnTheMonotonicClock) {
    QTemporaryDir tmp;
    GuiWatchdog dog;
    ASSERT_TRUE(QTest::qWaitFor([&] { return dog.answered() > 2; }, 10000));
    sleepHeld();
    const int answered = dog.answered();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dog.answered() > answered + 2; }, 10000));
    ASSERT_GE(dog.longestWaitMs(), kSeenMs);
    dog.reset();
    EXPECT_LT(dog.longestWaitMs(), kSeenMs) << "the wait before the reset is still counted";
    EXPECT_TRUE(dog.record().empty());

    QTest::qWait(50);
    const double before = monotonicMs();
    sleepHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dog.answered() > 10; }, 10000));
    const double after = monotonicMs();
    const QString file = tmp.path() + "/waits";
    ASSERT_TRUE(dog.writeRecord(file));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    double previous = 0, longest = 0;
    int lines = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> words = line.split(' ');
        ASSERT_EQ(words.size(), 2) << line.toStdString();
        const double posted = words[0].toDouble(), wait = words[1].toDouble();
        EXPECT_GE(posted, previous) << "not in order";
        EXPECT_LE(posted + wait, after + 1);
        previous = posted;
        if (wait > longest && posted + wait >= before) {
            longest = wait;
            EXPECT_NEAR(posted, before, 200) << "the hold's wait is not on CLOCK_MONOTONIC";
        }
        ++lines;
    }
    EXPECT_GT(lines, 10);
    EXPECT_GE(longest, kSeenMs);
}
