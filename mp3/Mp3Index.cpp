#include "mp3/Mp3Index.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mp3 {

namespace {

// Padding at the end of an encoder run (at most 12 bits, less the decoder's
// delay) is known only once the run ends: a growing run keeps this much back.
constexpr int64_t kTailMargin = 4096;
// The probe and the first step read little, so that Open costs a few ms and
// the start of the file plays at once on a slow medium. For its first second
// the walk reads short pieces too: the decoder's first reads, the first
// sound, queue behind them on the same medium. Then it reads large pieces,
// which keep a slow medium streaming, so that a far place is reached as soon
// as the medium allows; the decoder then mostly reads what the walk has read.
constexpr size_t kFirstChunk = 16 << 10;
constexpr size_t kEarlyChunk = 64 << 10;
constexpr size_t kChunk = 1 << 20;
// On a fast medium a piece that stays in the processor's cache while it is
// walked costs least to read (as cat's).
constexpr size_t kFastChunk = 128 << 10;
constexpr auto kEarlyWalk = std::chrono::seconds(1);
constexpr double kFastBytesPerSecond = 200e6;
constexpr int64_t kFirstStepFrames = 64;
// Frames walked between looks at the stop flag: some 20 ms at 10 MB/s.
constexpr int64_t kStepFrames = 512;
// On a fast medium publishing every step costs more than the walk itself.
constexpr int64_t kFastPublishFrames = 16384;
constexpr int64_t kSplitAfterBytes = 4 << 20;
constexpr int64_t kSplitBytes = 32 << 20;
constexpr auto kPoll = std::chrono::milliseconds(20);

} // namespace

Index::Index(int fd_, const Probe& p)
    : fd(fd_), fileBytes(p.fileBytes), sampleRate(p.ref.sampleRate), channels(p.ref.channels),
      samplesPerFrame(p.ref.samplesPerFrame), cbr(p.cbr), cbrFirst(p.cbrFirst),
      cbrFrameBytes(p.cbrFrameBytes), probe_(p) {}

Index::~Index() {
    stop();
    if (fd >= 0) ::close(fd);
}

Index::Opened Index::open(int fd, const std::string& cacheFile) {
    Opened res;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        res.error = std::strerror(errno);
        ::close(fd);
        return res;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileReader r(fd, size, kFirstChunk);
    const Probe p = probe(r);
    if (!p.audio) {
        res.error = p.error;
        ::close(fd);
        return res;
    }
    std::shared_ptr<Index> ix(new Index(fd, p));
    if (p.cbr) {
        ix->segments_ = cbrSegments(p);
        ix->frames_ = p.cbrFrames;
        ix->complete_ = true;
        if (!ix->segments_.empty()) res.index = std::move(ix);
        return res;
    }
    struct stat st {};
    ::fstat(fd, &st);
    ix->key_ = fileKey(r, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    ix->cacheFile_ = cacheFile;
    KeptIndex kept;
    if (loadIndex(cacheFile, ix->key_, kept) && kept.sampleRate == ix->sampleRate &&
        kept.channels == ix->channels && kept.samplesPerFrame == ix->samplesPerFrame) {
        ix->scanner_.reset();
        ix->publishKept(kept);
    } else {
        ix->scanner_ = std::make_unique<Scanner>(p);
    }
    res.index = std::move(ix);
    return res;
}

void Index::publishKept(const KeptIndex& kept) {
    std::lock_guard lock(m_);
    for (int64_t off : kept.offsets) {
        if ((frames_ >> kShift) >= int64_t(base_.size())) base_.push_back(off);
        delta_.push_back(uint32_t(off - base_.back()));
        ++frames_;
    }
    segments_ = kept.segments;
    walkedBytes_ = fileBytes;
    complete_ = true;
}

void Index::start() {
    std::unique_lock lock(m_);
    if (complete_ || running_ || !scanner_) return;
    lock.unlock();
    if (worker_.joinable()) worker_.join();
    stopFlag_ = false;
    lock.lock();
    running_ = true;
    worker_ = std::thread([this] { walk(); });
}

void Index::stop() {
    stopFlag_ = true;
    if (worker_.joinable()) worker_.join();
}

namespace {

// The second half of a walk, walked on a second core beside the first half.
struct Tail {
    int64_t from = -1;
    std::unique_ptr<Scanner> scanner;
    std::vector<int64_t> found;
    bool ended = false;
    std::string error;
    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace

void Index::walk() {
    FileReader r(fd, fileBytes, kFirstChunk);
    std::vector<int64_t> found;
    bool ended = false;
    bool fast = false;
    bool splitTried = false;
    Tail tail;
    int64_t step = kFirstStepFrames;
    const auto started = std::chrono::steady_clock::now();
    while (!stopFlag_) {
        ended = !scanner_->step(r, step, found);
        step = kStepFrames;
        if (ended && !r.error.empty()) lost = true;
        if (tail.thread.joinable() && (ended || scanner_->position() >= tail.from)) {
            // Only a walk arriving exactly where the tail started proves the
            // tail's frames the ones it would have found itself.
            const bool meets = !ended && scanner_->position() == tail.from;
            if (!meets) tail.stop = true;
            tail.thread.join();
            scanner_->setLimit(INT64_MAX);
            if (meets && tail.ended) {
                scanner_->join(*tail.scanner);
                found.insert(found.end(), tail.found.begin(), tail.found.end());
                ended = true;
                if (!tail.error.empty()) lost = true;
            }
            tail.scanner.reset();
            std::vector<int64_t>().swap(tail.found);
        }
        if (ended || !fast || int64_t(found.size()) >= kFastPublishFrames) {
            publish(found, ended);
            found.clear();
        }
        if (ended) break;
        // A medium that reads far faster than any book plays (the page cache,
        // a local disk) keeps no decoder waiting.
        const auto spent = std::chrono::steady_clock::now() - started;
        fast = scanner_->position() >
               kFastBytesPerSecond * std::chrono::duration<double>(spent).count();
        size_t chunk = fast ? kFastChunk : spent < kEarlyWalk ? kEarlyChunk : kChunk;
        // Near an awaited place, read about what reaches it.
        if (const int64_t v = awaited_; v >= 0 && scanner_->frames() > 0) {
            const int64_t frames = (v + kTailMargin) / samplesPerFrame + 2 - scanner_->frames();
            const double perFrame = double(scanner_->position()) / double(scanner_->frames());
            const auto need = int64_t(double(frames) * perFrame * 1.01) + 4096;
            if (frames <= 0)
                awaited_ = -1;
            else
                chunk = size_t(std::clamp<int64_t>(need, int64_t(kEarlyChunk), int64_t(chunk)));
        }
        r.setChunk(chunk);
        // There reading costs the processor more than walking does: a second
        // core takes the second half. Judged on enough bytes that the few the
        // probe left in the page cache do not pass a slow medium for fast.
        if (fast && !splitTried && scanner_->position() - probe_.first >= kSplitAfterBytes &&
            probe_.end - scanner_->position() >= kSplitBytes &&
            std::thread::hardware_concurrency() > 1) {
            splitTried = true;
            const int64_t pos = scanner_->position();
            const int64_t from = Scanner::frameNear(r, probe_, pos + (probe_.end - pos) / 2);
            if (from > pos) {
                tail.from = from;
                tail.scanner = std::make_unique<Scanner>(probe_, from);
                scanner_->setLimit(from);
                tail.thread = std::thread([this, &tail] {
                    FileReader tr(fd, fileBytes, kFastChunk);
                    while (!stopFlag_ && !tail.stop) {
                        if (!tail.scanner->step(tr, kStepFrames, tail.found)) {
                            tail.ended = true;
                            tail.error = tr.error;
                            break;
                        }
                    }
                });
            }
        }
    }
    if (tail.thread.joinable()) {
        tail.stop = true;
        tail.thread.join();
        scanner_->setLimit(INT64_MAX);
    }
    // The scanner is past these: they go in before the walk stops.
    if (!found.empty()) publish(found, false);
    if (ended && !lost) keep();
    std::lock_guard lock(m_);
    running_ = false;
    cv_.notify_all();
}

void Index::publish(std::vector<int64_t>& offsets, bool final) {
    std::vector<Segment> segs = scanner_->segments(final, kTailMargin);
    std::lock_guard lock(m_);
    for (int64_t off : offsets) {
        if ((frames_ >> kShift) >= int64_t(base_.size())) base_.push_back(off);
        delta_.push_back(uint32_t(off - base_.back()));
        ++frames_;
    }
    segments_ = std::move(segs);
    walkedBytes_ = scanner_->position();
    if (final) {
        complete_ = true;
        delta_.shrink_to_fit();
    }
    cv_.notify_all();
}

// Called by the worker once its walk ended: nothing changes the index any more.
void Index::keep() {
    if (cacheFile_.empty()) return;
    KeptIndex kept;
    kept.sampleRate = sampleRate;
    kept.channels = channels;
    kept.samplesPerFrame = samplesPerFrame;
    kept.segments = segments_;
    kept.totalSamples = segments_.empty() ? 0 : segments_.back().timelineStart + segments_.back().samples;
    if (kept.totalSamples <= 0) return;
    kept.offsets.resize(size_t(frames_));
    for (int64_t k = 0; k < frames_; ++k)
        kept.offsets[size_t(k)] = base_[size_t(k >> kShift)] + delta_[size_t(k)];
    storeIndex(cacheFile_, key_, kept);
}

bool Index::complete() const {
    std::lock_guard lock(m_);
    return complete_;
}

bool Index::waitComplete(int ms) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return complete_ || !running_; }) &&
           complete_;
}

int64_t Index::readyLocked() const {
    return segments_.empty() ? 0 : segments_.back().timelineStart + segments_.back().samples;
}

int64_t Index::totalSamples() const {
    std::lock_guard lock(m_);
    if (complete_) return readyLocked();
    return std::max(probe_.estimatedSamples, readyLocked() + sampleRate);
}

int64_t Index::readySamples() const {
    std::lock_guard lock(m_);
    return readyLocked();
}

int Index::percentWalked() const {
    std::lock_guard lock(m_);
    if (complete_ || fileBytes <= 0) return 100;
    return int(std::clamp<int64_t>(walkedBytes_ * 100 / fileBytes, 0, 99));
}

int64_t Index::frameCount() const {
    std::lock_guard lock(m_);
    return frames_;
}

int64_t Index::frameOffset(int64_t k, const std::atomic<bool>& abort) const {
    std::unique_lock lock(m_);
    for (;;) {
        if (k < 0) return kPastEnd;
        if (k < frames_) {
            if (cbr) return std::llround(double(cbrFirst) + double(k) * cbrFrameBytes);
            return base_[size_t(k >> kShift)] + delta_[size_t(k)];
        }
        if (complete_) return kPastEnd;
        if (!running_ || abort) return kGaveUp;
        cv_.wait_for(lock, kPoll);
    }
}

int64_t Index::segmentAt(int64_t v, Segment& out, const std::atomic<bool>& abort) const {
    std::unique_lock lock(m_);
    for (;;) {
        if (v < 0) return kPastEnd;
        if (v < readyLocked()) {
            const auto it = std::upper_bound(
                segments_.begin(), segments_.end(), v,
                [](int64_t x, const Segment& s) { return x < s.timelineStart; });
            out = *(it - 1);
            return 0;
        }
        if (complete_) return kPastEnd;
        if (!running_ || abort) return kGaveUp;
        cv_.wait_for(lock, kPoll);
    }
}

} // namespace mp3
