// The one way the window asks a medium: the answer comes as a queued call on
// its context, never after the context is gone or the question dropped, and
// a first look within a bound takes it at once.
#include "tests/support/Await.h"
#include "util/AskMedium.h"

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A call that hangs until released, as a medium that does not answer.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

} // namespace

TEST(AskMedium, TheAnswerComesOnTheContextsThreadOnlyWhileSomeoneWaitsForIt) {
    enum class Then { Waits, ContextGone, Cancelled, AskedAnew };
    for (Then then : {Then::Waits, Then::ContextGone, Then::Cancelled, Then::AskedAnew}) {
        SCOPED_TRACE(int(then));
        auto gate = std::make_shared<Gate>();
        auto context = std::make_unique<QObject>();
        AskMedium<int> ask;
        std::atomic<int> answers{0};
        int answer = 0;
        const std::thread::id gui = std::this_thread::get_id();
        bool onGuiThread = true;
        ask.ask(
            context.get(),
            [gate] {
                gate->pass();
                return 7;
            },
            [&](int a) {
                answer = a;
                onGuiThread = std::this_thread::get_id() == gui;
                ++answers;
            });
        EXPECT_FALSE(ask.takeWithin(std::chrono::milliseconds(20)))
            << "a hung call is not waited for";
        EXPECT_TRUE(ask.waiting());
        if (then == Then::ContextGone) context.reset();
        if (then == Then::Cancelled) ask.cancel();
        if (then == Then::AskedAnew)
            ask.ask(
                context.get(), [] { return 8; },
                [&](int a) {
                    answer = a;
                    ++answers;
                });
        gate->release();
        if (then == Then::Waits || then == Then::AskedAnew) {
            ASSERT_TRUE(Await([&] { return answers > 0; }, "the answer"));
            EXPECT_EQ(answer, then == Then::Waits ? 7 : 8);
            EXPECT_TRUE(onGuiThread);
            EXPECT_FALSE(ask.waiting());
        }
        // Whatever was dropped stays unheard; what was heard is heard once.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(answers, then == Then::Waits || then == Then::AskedAnew ? 1 : 0);
    }
}

TEST(AskMedium, AnAnswerTakenWithinTheBoundIsNotDeliveredAgain) {
    QObject context;
    AskMedium<QString> ask;
    int delivered = 0;
    ask.ask(
        &context, [] { return QStringLiteral("ответ"); }, [&](const QString&) { ++delivered; });
    EXPECT_EQ(ask.takeWithin(std::chrono::seconds(10)), QStringLiteral("ответ"));
    EXPECT_FALSE(ask.waiting());
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 0);
}
