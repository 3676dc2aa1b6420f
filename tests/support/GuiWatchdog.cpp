/*
 * Measures how long the GUI thread keeps events waiting, using a posting thread and a receiver
 * that lives on the GUI thread. The thread posts one numbered event, then sleeps on the condition
 * variable until the receiver reports that number or the watchdog stops, and then waits out the
 * rest of the period, counted from the post. The receiver records the wait under the same mutex
 * that every accessor takes.
 */
#include "tests/support/GuiWatchdog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QObject>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

QEvent::Type probeType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

struct Probe : QEvent {
    explicit Probe(uint64_t n) : QEvent(probeType()), n(n) {}
    uint64_t n;
};

} // namespace

// What the posting thread and the GUI thread share.
struct GuiWatchdog::State {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    uint64_t posted = 0;  // the number of the last event posted
    bool waiting = false; // that event is not handled yet
    // postedAt keeps the true post time for the record; countedFrom starts equal to it and is
    // moved forward by reset, so a wait is measured from whichever is later.
    Clock::time_point postedAt, countedFrom;
    std::vector<Sample> samples;
    double longest = 0;
    int answered = 0;
    std::unique_ptr<QObject> receiver; // lives on the GUI thread
    std::thread thread;

    void handled(uint64_t n) {
        std::lock_guard l(lock);
        // A stale number, or an event whose wait has already been counted, is ignored.
        if (!waiting || n != posted)
            return;
        const double wait = ms(Clock::now() - countedFrom);
        samples.push_back({ms(postedAt.time_since_epoch()), wait});
        longest = std::max(longest, wait);
        ++answered;
        waiting = false;
        changed.notify_all();
    }
};

namespace {

class Receiver : public QObject {
  public:
    explicit Receiver(std::function<void(uint64_t)> handled) : handled_(std::move(handled)) {}
    bool event(QEvent* e) override {
        if (e->type() != probeType())
            return QObject::event(e);
        handled_(static_cast<Probe*>(e)->n);
        return true;
    }

  private:
    std::function<void(uint64_t)> handled_;
};

} // namespace

GuiWatchdog::GuiWatchdog(std::chrono::milliseconds period) : state_(std::make_unique<State>()) {
    State* s = state_.get();
    // Created here, so the receiver belongs to the constructing thread; the raw State pointer
    // stays valid because the destructor deletes the receiver before the State goes.
    s->receiver = std::make_unique<Receiver>([s](uint64_t n) { s->handled(n); });
    s->thread = std::thread([s, period] {
        std::unique_lock l(s->lock);
        while (!s->stopping) {
            const auto now = Clock::now();
            s->postedAt = s->countedFrom = now;
            s->waiting = true;
            QCoreApplication::postEvent(s->receiver.get(), new Probe(++s->posted));
            // At most one event is in flight: the next one is posted only after this one is
            // handled.
            s->changed.wait(l, [&] { return !s->waiting || s->stopping; });
            // Pacing counts from the previous post: with a 10 ms period, a 3 ms answer waits 7 ms
            // more, and a 15 ms answer is followed by a post at once.
            s->changed.wait_until(l, now + period, [&] { return s->stopping; });
        }
    });
}

GuiWatchdog::~GuiWatchdog() {
    {
        std::lock_guard l(state_->lock);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // The thread is joined first so that no post can follow the receiver's deletion.
    state_->thread.join();
    // Its events still queued go with it.
    state_->receiver.reset();
}

double GuiWatchdog::longestWaitMs() const {
    std::lock_guard l(state_->lock);
    double longest = state_->longest;
    // An event not yet handled counts its wait up to now.
    if (state_->waiting)
        longest = std::max(longest, ms(Clock::now() - state_->countedFrom));
    return longest;
}

int GuiWatchdog::answered() const {
    std::lock_guard l(state_->lock);
    return state_->answered;
}

void GuiWatchdog::reset() {
    std::lock_guard l(state_->lock);
    state_->samples.clear();
    state_->longest = 0;
    state_->answered = 0;
    // The pending event's wait restarts here, and it still enters the record once it is handled.
    state_->countedFrom = Clock::now();
}

std::vector<GuiWatchdog::Sample> GuiWatchdog::record() const {
    std::lock_guard l(state_->lock);
    return state_->samples;
}

bool GuiWatchdog::writeRecord(const QString& path) const {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const Sample& s : record())
        f.write(QByteArray::number(s.postedMs, 'f', 3) + ' ' + QByteArray::number(s.waitMs, 'f', 3) +
                '\n');
    // Each line holds both values with three decimals, for example "12.345 0.678".
    return f.flush();
}

} // namespace testsupport
