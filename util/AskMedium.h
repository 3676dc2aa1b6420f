// A question to a medium that may stop answering (a stat, a listing, a look
// at a file): the call runs on a thread of its own, and its answer comes back
// as a queued call on a context object, unless the context is gone or the
// question was dropped by then. After kMediumSilentMs without an answer,
// `silent` runs once. No timer polls for the answer and nothing waits for it
// but a caller's own bounded first look (takeWithin).
//
// Threads: ask, takeWithin, cancel and the destructor on the context's thread
// (the GUI thread in the window); `answered` and `silent` run there too. The
// call alone runs elsewhere, on a thread that is never joined: it holds only
// the call and the shared question, and the program ends without it.
#pragma once

#include "util/AnswerWithin.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

template <class T> class AskMedium {
  public:
    AskMedium() = default;
    ~AskMedium() { cancel(); }
    AskMedium(const AskMedium&) = delete;
    AskMedium& operator=(const AskMedium&) = delete;

    // Asks anew; a question still open is dropped unanswered.
    void ask(QObject* context, std::function<T()> call, std::function<void(T)> answered,
             std::function<void()> silent = {}) {
        cancel();
        auto q = std::make_shared<Question>();
        q_ = q;
        // The anchor goes with the context: its guard is cleared before any
        // posted call to it could be delivered, and a post after that is
        // never made.
        q->anchor = new QObject(context);
        QObject::connect(q->anchor, &QObject::destroyed, [q] {
            std::lock_guard lock(q->m);
            q->anchor = nullptr;
        });
        if (silent)
            QTimer::singleShot(kMediumSilentMs, q->anchor, [q, silent = std::move(silent)] {
                if (!q->over && !q->came()) silent();
            });
        std::thread([q, call = std::move(call), answered = std::move(answered)]() mutable {
            std::optional<T> answer;
            {
                MediumCallUnderWay underWay;
                answer = call();
            }
            std::lock_guard lock(q->m);
            q->answer = std::move(answer);
            q->cv.notify_all();
            if (q->anchor && !q->over)
                QMetaObject::invokeMethod(
                    q->anchor,
                    [q, answered = std::move(answered)] {
                        if (q->over.exchange(true)) return;
                        answered(*q->answer);
                    },
                    Qt::QueuedConnection);
        }).detach();
    }

    // The answer when it comes within bound: it is then not delivered again.
    // A bound of zero only looks.
    std::optional<T> takeWithin(std::chrono::milliseconds bound) {
        if (!q_) return std::nullopt;
        std::optional<T> answer;
        {
            std::unique_lock lock(q_->m);
            q_->cv.wait_for(lock, bound, [&] { return q_->answer.has_value(); });
            answer = q_->answer;
        }
        if (answer) cancel();
        return answer;
    }

    // Neither the answer nor the silence comes any more.
    void cancel() {
        if (!q_) return;
        QObject* anchor = nullptr;
        {
            std::lock_guard lock(q_->m);
            q_->over = true;
            anchor = q_->anchor;
        }
        if (anchor) anchor->deleteLater();
        q_.reset();
    }

    // Asked, and neither answered, taken nor dropped yet.
    bool waiting() const { return q_ && !q_->over; }

  private:
    struct Question {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> answer;       // under m
        QObject* anchor = nullptr;     // under m; cleared as it goes
        std::atomic<bool> over{false}; // answered, taken or dropped
        bool came() {
            std::lock_guard lock(m);
            return answer.has_value();
        }
    };
    std::shared_ptr<Question> q_;
};
