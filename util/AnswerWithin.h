// A call that may wait on a medium that stopped answering (a stat, an open, a
// few reads), run on a thread of its own and waited for a bounded time: the
// caller goes on without an answer when none came in time. The thread is left
// to end by itself; it holds only the call and the shared answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Calls on a medium under way in this process that may never return: a
// program that ends while one hangs does not wait for it.
inline std::atomic<int> gMediumCallsUnderWay{0};
struct MediumCallUnderWay {
    MediumCallUnderWay() { ++gMediumCallsUnderWay; }
    ~MediumCallUnderWay() { --gMediumCallsUnderWay; }
    MediumCallUnderWay(const MediumCallUnderWay&) = delete;
    MediumCallUnderWay& operator=(const MediumCallUnderWay&) = delete;
};

// How long a medium may take to answer a check before the window stops waiting.
inline constexpr std::chrono::milliseconds kMediumAnswerBound{300};

template <class T>
std::optional<T> AnswerWithin(std::function<T()> call,
                              std::chrono::milliseconds bound = kMediumAnswerBound) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call = std::move(call)] {
        std::optional<T> answer;
        {
            MediumCallUnderWay underWay;
            answer = call();
        }
        std::lock_guard lock(shared->m);
        shared->answer = std::move(*answer);
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, bound, [&] { return shared->answer.has_value(); }))
        return std::nullopt;
    return std::move(shared->answer);
}
