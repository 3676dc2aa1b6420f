// A call that may wait on a medium that stopped answering (a stat, an open, a
// few reads), run on a thread of its own: the caller waits for it a bounded
// time (AnswerWithin) or looks later whether it came (PendingAnswer). The
// thread is left to end by itself; it holds only the call and the shared
// answer.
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

// How long a medium may take to answer a check before the window stops
// waiting and goes on without the answer. A setting of the process: tests on
// a loaded machine lengthen it, so that their local disk never passes for a
// medium that does not answer.
inline std::atomic<int> gMediumAnswerBoundMs{50};
inline std::chrono::milliseconds MediumAnswerBound() {
    return std::chrono::milliseconds(gMediumAnswerBoundMs.load());
}
// How long a medium may go without answering before the listener is told.
inline constexpr int kMediumSilentMs = 10000;

template <class T>
class PendingAnswer {
  public:
    explicit PendingAnswer(std::function<T()> call) : shared_(std::make_shared<Shared>()) {
        std::thread([shared = shared_, call = std::move(call)] {
            std::optional<T> answer;
            {
                MediumCallUnderWay underWay;
                answer = call();
            }
            std::lock_guard lock(shared->m);
            shared->answer = std::move(answer);
            shared->cv.notify_all();
        }).detach();
    }
    // The answer once it came; waits up to bound for it.
    std::optional<T> answer(std::chrono::milliseconds bound = std::chrono::milliseconds(0)) const {
        std::unique_lock lock(shared_->m);
        shared_->cv.wait_for(lock, bound, [&] { return shared_->answer.has_value(); });
        return shared_->answer;
    }

  private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> answer;
    };
    std::shared_ptr<Shared> shared_;
};

template <class T>
std::optional<T> AnswerWithin(std::function<T()> call,
                              std::chrono::milliseconds bound = MediumAnswerBound()) {
    return PendingAnswer<T>(std::move(call)).answer(bound);
}
