#include "player/IndexWatch.h"

#include "mp3/Mp3Index.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

// How often a growing index is looked at, and how often the window hears of
// it; while a place is awaited it is looked at more often, so that the sound
// starts soon after the walk reaches it.
constexpr int kWatchMs = 100;
constexpr int kAwaitLookMs = 10;

} // namespace

struct IndexWatch::Self {
    std::mutex m;
    IndexWatch* watch = nullptr;
};

struct IndexWatch::Waiter {
    std::atomic<bool> running{false};
    std::atomic<bool> off{false};
};

IndexWatch::IndexWatch(Listener& listener, QObject* parent)
    : QObject(parent), listener_(listener), timer_(new QTimer(this)),
      self_(std::make_shared<Self>()) {
    self_->watch = this;
    timer_->setInterval(kWatchMs);
    connect(timer_, &QTimer::timeout, this, &IndexWatch::look);
}

IndexWatch::~IndexWatch() {
    {
        std::lock_guard lock(self_->m);
        self_->watch = nullptr;
    }
    if (waiter_) waiter_->off = true;
}

void IndexWatch::watch(std::shared_ptr<mp3::Index> index) {
    index_ = std::move(index);
    awaitedMs_ = -1;
    measuring_ = !index_;
    lengthMs_ = index_ ? lengthOf(*index_) : INT_MAX - 1;
    if (index_ && !index_->complete()) timer_->start(kWatchMs);
}

void IndexWatch::measured(int length) {
    measuring_ = false;
    lengthMs_ = length;
}

void IndexWatch::clear() {
    timer_->stop();
    measuring_ = false;
    index_.reset();
    awaitedMs_ = -1;
    if (waiter_) waiter_->off = true;
    waiter_.reset();
}

void IndexWatch::pause() {
    timer_->stop();
}

namespace {

int64_t samplesIn(const mp3::Index& index, int ms) {
    return int64_t(double(ms) * index.sampleRate / 1000.0);
}

int msIn(const mp3::Index& index, int64_t samples) {
    return int(std::llround(double(samples) * 1000.0 / index.sampleRate));
}

} // namespace

int64_t IndexWatch::samplesOf(int ms) const {
    return index_ ? samplesIn(*index_, ms) : 0;
}

int IndexWatch::msOf(int64_t samples) const {
    return index_ ? msIn(*index_, samples) : 0;
}

bool IndexWatch::reachesIn(const mp3::Index& index, int ms) {
    return index.complete() || samplesIn(index, ms) < index.readySamples();
}

int IndexWatch::lengthOf(const mp3::Index& index) {
    return msIn(index, index.totalSamples());
}

bool IndexWatch::reaches(int ms) const {
    return !index_ || (!index_->lost && reachesIn(*index_, ms));
}

bool IndexWatch::exact() const {
    if (!index_) return !measuring_;
    return !index_->lost && index_->complete() && lengthMs_ == lengthOf(*index_);
}

bool IndexWatch::takeLength() {
    if (!index_ || index_->lost) return false;
    const bool exact = index_->complete();
    const int length = msOf(index_->totalSamples());
    if (length == lengthMs_ || (!exact && length < lengthMs_)) return false;
    lengthMs_ = length;
    return true;
}

int IndexWatch::reading() const {
    return awaitedMs_ >= 0 && index_ ? index_->percentWalked() : -1;
}

// The walk is told the place, so that it reads no further past it than it
// must. One waiter at a time: while an earlier one still waits, the looks
// find the later place. A waiter ends when its place is reached or the walk
// stops, which every close of a file still walked does.
void IndexWatch::await(int ms) {
    awaitedMs_ = ms;
    // A position at the length is the end of the file to the window.
    lengthMs_ = std::max(lengthMs_, ms > INT_MAX - 1000 ? INT_MAX : ms + 1000);
    timer_->start(kAwaitLookMs);
    const int64_t v = samplesOf(ms);
    index_->await(v);
    if (waiter_ && waiter_->running) return;
    waiter_ = std::make_shared<Waiter>();
    waiter_->running = true;
    std::thread([w = waiter_, ix = index_, v, self = self_] {
        mp3::Segment seg;
        if (ix->segmentAt(v, seg, w->off) == 0 && !w->off) {
            std::lock_guard lock(self->m);
            if (self->watch)
                QMetaObject::invokeMethod(
                    self->watch,
                    [self] {
                        if (self->watch) self->watch->look();
                    },
                    Qt::QueuedConnection);
        }
        w->running = false;
    }).detach();
}

void IndexWatch::look() {
    listener_.beforeIndexLook();
    if (!index_) {
        timer_->stop();
        return;
    }
    if (index_->lost) {
        timer_->stop();
        listener_.indexLost();
        return;
    }
    bool news = takeLength();
    if (index_->complete()) listener_.indexComplete();
    if (awaitedMs_ >= 0) {
        const bool reached = reaches(awaitedMs_);
        if (reached) listener_.placeReached(std::min(awaitedMs_, lengthMs_));
        // The reading's progress reaches the window at the usual pace.
        news = news || reached || !lastNews_.isValid() || lastNews_.elapsed() >= kWatchMs;
    }
    if (!index_) return;
    if (awaitedMs_ < 0) {
        if (index_->complete())
            timer_->stop();
        else if (timer_->interval() != kWatchMs)
            timer_->start(kWatchMs);
    }
    if (news) {
        lastNews_.start();
        listener_.indexNews();
    }
}
