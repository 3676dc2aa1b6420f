#include "mp3/Mp3Index.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mp3 {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Padding at the end of an encoder run (at most 12 bits, less the decoder's
// delay) is known only once the run ends: a growing run keeps this much back.
constexpr int64_t kTailMargin = 4096;
// The probe and the first step read little, so that Open costs a few ms and
// the start of the file plays at once on a slow medium.
constexpr size_t kFirstChunk = 16 << 10;
// Then each read is sized to take about kReadTime at the medium's measured
// speed: a stop, a hold or a playback read coming meanwhile waits no longer
// than that for the medium. Within that bound reads are as large as they can
// be, which keeps a slow medium streaming.
constexpr auto kReadTime = 50ms;
// A read quicker than this came from the page cache and tells nothing of the medium.
constexpr auto kCachedRead = 1ms;
constexpr size_t kMinChunk = 16 << 10;
constexpr size_t kChunk = 1 << 20;
// An awaited place is reached by a read about its size, never smaller than this.
constexpr size_t kAwaitChunk = 64 << 10;
// On a fast medium a piece that stays in the processor's cache while it is
// walked costs least to read (as cat's).
constexpr size_t kFastChunk = 128 << 10;
constexpr double kFastBytesPerSecond = 200e6;
constexpr int64_t kFirstStepFrames = 64;
// Frames walked between publications on a slow medium.
constexpr int64_t kStepFrames = 512;
// On a fast medium publishing every step costs more than the walk itself.
constexpr int64_t kFastPublishFrames = 16384;
constexpr int64_t kSplitAfterBytes = 4 << 20;
constexpr int64_t kSplitBytes = 32 << 20;
constexpr auto kPoll = 20ms;
// Playback reads come in bursts when mpv's buffer runs low: the walk keeps off
// the medium this long after each, so that the next of a burst finds it free.
constexpr auto kPlaybackGrace = 30ms;
// How often a held walk looks whether a playback read in flight has ended.
constexpr auto kPlaybackLook = 5ms;

// The walk's own descriptor of the file, the thread's alone: its reads are
// sized to the medium here, so the kernel's read-ahead is off for it; on a
// slow medium a read would otherwise wait for the kernel's whole read-ahead
// window (up to 256 KiB). Playback's reads keep theirs. Where the file cannot
// be opened anew, the walk shares the index's descriptor as it is.
struct OwnDescriptor {
    explicit OwnDescriptor(int shared) : fd(shared) {
        const std::string path = "/proc/self/fd/" + std::to_string(shared);
        const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (own < 0) return;
        struct stat a {};
        struct stat b {};
        if (::fstat(shared, &a) != 0 || ::fstat(own, &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino) {
            ::close(own);
            return;
        }
        ::posix_fadvise(own, 0, 0, POSIX_FADV_RANDOM);
        fd = own;
        owned = true;
    }
    ~OwnDescriptor() {
        if (owned) ::close(fd);
    }
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;
    int fd;
    bool owned = false;
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

} // namespace

// Playback's reads of the file, counted by their readers' threads.
class PlaybackGate final : public ReadGate {
  public:
    bool beforeRead(FileReader&) override {
        ++inFlight_;
        return true;
    }
    void afterRead(int64_t, int64_t) override {
        lastEndNs_ = nowNs();
        --inFlight_;
    }
    // How long the walk should still keep off the medium; zero when it may read.
    std::chrono::nanoseconds quietIn() const {
        if (inFlight_ > 0) return kPlaybackLook;
        const auto since = std::chrono::nanoseconds(nowNs() - lastEndNs_);
        return since >= kPlaybackGrace ? 0ns : kPlaybackGrace - since;
    }

  private:
    std::atomic<int> inFlight_{0};
    std::atomic<int64_t> lastEndNs_{INT64_MIN / 2};
};

// The walking state, shared by the index and its walk's thread; the file is
// closed by whichever lets go of it last.
//   fd to cacheFile: set by open before any thread runs, constant after.
//   scanner: the pointer is constant; the Scanner is the walk thread's alone.
//   lost, awaited, playback: atomic, any thread.
//   The rest, under m: the walk thread writes what it publishes, start and
//   stop write wanted, start and the leaving thread alive; anyone reads.
struct Index::Walk {
    Walk(int fd_, const Probe& p)
        : fd(fd_), fileBytes(p.fileBytes), samplesPerFrame(p.ref.samplesPerFrame), probe(p) {}
    ~Walk() {
        if (fd >= 0) ::close(fd);
    }

    const int fd;
    const int64_t fileBytes;
    const int samplesPerFrame;
    const Probe probe;
    FileKey key;
    std::string cacheFile;
    std::unique_ptr<Scanner> scanner; // null when there is nothing to walk
    std::atomic<bool> lost{false};
    std::atomic<int64_t> awaited{-1};
    PlaybackGate playback;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    // Published by the walk thread (by open, for a kept index).
    static constexpr int kShift = 12;
    std::vector<int64_t> base; // frame k at base[k >> kShift] + delta[k]
    std::vector<uint32_t> delta;
    std::vector<Segment> segments;
    int64_t frames = 0;
    int64_t walkedBytes = 0;
    bool complete = false;
    // Set by start, cleared by stop: readers wait, the walk goes on.
    bool wanted = false;
    // A walk thread exists: set by start, cleared by that thread as it leaves.
    bool alive = false;
    int holds = 0; // WalkHold's in force
    // Readers waiting for a place not yet published: frame k, or timeline
    // sample v. Each entry lives on its reader's stack while it waits.
    struct Waiter {
        int64_t frame = -1;
        int64_t sample = -1;
    };
    std::vector<const Waiter*> waiting;

    class Gate;
    void walk();
    // readFd: the descriptor the walk reads through.
    bool walkWhileWanted(FileReader& r, Gate& gate, int readFd);
    bool stillWanted() const {
        std::lock_guard lock(m);
        return wanted;
    }
    // Before each of the walk's reads: waits while it should keep off the
    // medium; false once it is stopped (or *alsoStop is set).
    bool mayRead(const std::atomic<bool>* alsoStop, int64_t& heldNs);
    void publish(std::vector<int64_t>& offsets, bool final);
    void publishKept(const KeptIndex& kept);
    void keep();
    int64_t readyLocked() const {
        return segments.empty() ? 0 : segments.back().timelineStart + segments.back().samples;
    }
    // A reader waits on cv for the walk; the walk's holds give way meanwhile.
    void waitForWalk(std::unique_lock<std::mutex>& lock, const Waiter& me) {
        waiting.push_back(&me);
        cv.notify_all();
        cv.wait_for(lock, kPoll);
        waiting.erase(std::find(waiting.begin(), waiting.end(), &me));
    }
    // Some reader waits for a place still to be published: the walk reads
    // for it, held or not, and publishes each step. Under m.
    bool readerWaitsLocked() const {
        for (const Waiter* r : waiting)
            if ((r->frame >= 0 && r->frame >= frames) ||
                (r->sample >= 0 && r->sample >= readyLocked()))
                return true;
        return false;
    }
    bool readerWaits() const {
        std::lock_guard lock(m);
        return readerWaitsLocked();
    }
};

// The gate of the walk's own reads (and of its second-core tail's): the stop,
// the holds, and the size of the next read. Used on one thread.
class Index::Walk::Gate final : public ReadGate {
  public:
    // alsoStop: a stop of this reader alone. scanner: the walk whose reads
    // are sized to the medium, or null for reads of a fixed size.
    Gate(Index::Walk& w, const std::atomic<bool>* alsoStop, const Scanner* scanner)
        : w_(w), alsoStop_(alsoStop), scanner_(scanner) {}

    bool beforeRead(FileReader& r) override {
        if (!w_.mayRead(alsoStop_, heldNs_)) return false;
        if (scanner_) r.setChunk(nextChunk(r.chunk()));
        return true;
    }
    void afterRead(int64_t bytes, int64_t ns) override {
        if (bytes <= 0) return;
        lastBytes_ = bytes;
        if (std::chrono::nanoseconds(ns) < kCachedRead) return;
        // Halved history: the speed follows the medium within a few reads.
        bytes_ = bytes_ / 2 + double(bytes);
        ns_ = ns_ / 2 + double(ns);
    }
    // Time spent held, which is no measure of the medium.
    int64_t heldNs() const { return heldNs_; }
    bool fast = false;

  private:
    size_t nextChunk(size_t current) const {
        if (fast) return kFastChunk;
        if (lastBytes_ == 0) return current;
        // Grows by at most twice the last read, so that a slow medium is found
        // out before a read takes long on it.
        const double cap = std::clamp(2.0 * double(lastBytes_), double(kMinChunk), double(kChunk));
        const double perRead =
            ns_ > 0 ? bytes_ / ns_ * double(std::chrono::nanoseconds(kReadTime).count()) : cap;
        size_t chunk = size_t(std::clamp(perRead, double(kMinChunk), cap));
        // Near an awaited place, read about what reaches it.
        if (const int64_t v = w_.awaited; v >= 0 && scanner_->frames() > 0) {
            const int64_t frames = (v + kTailMargin) / w_.samplesPerFrame + 2 - scanner_->frames();
            if (frames > 0) {
                const double perFrame = double(scanner_->position()) / double(scanner_->frames());
                const auto need = int64_t(double(frames) * perFrame * 1.01) + 4096;
                chunk = std::min(chunk, size_t(std::max<int64_t>(need, int64_t(kAwaitChunk))));
            }
        }
        return chunk;
    }

    Index::Walk& w_;
    const std::atomic<bool>* alsoStop_;
    const Scanner* scanner_;
    int64_t heldNs_ = 0;
    double bytes_ = 0;
    double ns_ = 0;
    int64_t lastBytes_ = 0;
};

bool Index::Walk::mayRead(const std::atomic<bool>* alsoStop, int64_t& heldNs) {
    std::unique_lock lock(m);
    const auto from = Clock::now();
    for (;;) {
        if (!wanted || (alsoStop && *alsoStop)) return false;
        if (readerWaitsLocked()) break;
        if (holds > 0) {
            cv.wait(lock);
            continue;
        }
        const auto quiet = playback.quietIn();
        if (quiet <= 0ns) break;
        cv.wait_for(lock, quiet);
    }
    heldNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
    return true;
}

Index::Index(int fd_, const Probe& p)
    : w_(std::make_shared<Walk>(fd_, p)), fd(fd_), fileBytes(p.fileBytes),
      sampleRate(p.ref.sampleRate), channels(p.ref.channels),
      samplesPerFrame(p.ref.samplesPerFrame), cbr(p.cbr), cbrFirst(p.cbrFirst),
      cbrFrameBytes(p.cbrFrameBytes), lost(w_->lost) {}

Index::~Index() {
    stop();
}

Index::Opened Index::open(int fd, const std::string& cacheFile) {
    Opened res;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        res.error = std::strerror(errno);
        ::close(fd);
        return res;
    }
    // The probe's few reads start no read-ahead: it would leave marks in the
    // page cache that make the walk's reads, reaching them, wait for the
    // kernel's larger transfers. Playback's reads get read-ahead after.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    const auto forPlayback = [fd] { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); };
    FileReader r(fd, size, kFirstChunk);
    const Probe p = probe(r);
    if (!p.audio) {
        res.error = p.error;
        ::close(fd);
        return res;
    }
    std::shared_ptr<Index> ix(new Index(fd, p));
    Walk& w = *ix->w_;
    if (p.cbr) {
        w.segments = cbrSegments(p);
        w.frames = p.cbrFrames;
        w.complete = true;
        if (w.segments.empty()) return res;
        forPlayback();
        res.index = std::move(ix);
        return res;
    }
    struct stat st {};
    ::fstat(fd, &st);
    w.key = fileKey(r, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    w.cacheFile = cacheFile;
    KeptIndex kept;
    if (loadIndex(cacheFile, w.key, kept) && kept.sampleRate == ix->sampleRate &&
        kept.channels == ix->channels && kept.samplesPerFrame == ix->samplesPerFrame)
        w.publishKept(kept);
    else
        w.scanner = std::make_unique<Scanner>(p);
    forPlayback();
    res.index = std::move(ix);
    return res;
}

void Index::Walk::publishKept(const KeptIndex& kept) {
    std::lock_guard lock(m);
    for (int64_t off : kept.offsets) {
        if ((frames >> kShift) >= int64_t(base.size())) base.push_back(off);
        delta.push_back(uint32_t(off - base.back()));
        ++frames;
    }
    segments = kept.segments;
    walkedBytes = fileBytes;
    complete = true;
}

void Index::start() {
    Walk& w = *w_;
    std::lock_guard lock(w.m);
    if (w.complete || !w.scanner || w.lost) return;
    w.wanted = true;
    w.cv.notify_all();
    // A thread still there (perhaps inside a read) finds itself wanted again.
    if (w.alive) return;
    try {
        std::thread([w = w_] { w->walk(); }).detach();
    } catch (...) {
        w.wanted = false;
        throw;
    }
    w.alive = true;
}

void Index::stop() {
    std::lock_guard lock(w_->m);
    w_->wanted = false;
    w_->cv.notify_all();
}

void Index::await(int64_t v) {
    w_->awaited = v;
}

Index::WalkHold::WalkHold(std::shared_ptr<Walk> w) : w_(std::move(w)) {
    std::lock_guard lock(w_->m);
    ++w_->holds;
}

Index::WalkHold::WalkHold(WalkHold&& o) noexcept : w_(std::move(o.w_)) {}

Index::WalkHold& Index::WalkHold::operator=(WalkHold&& o) noexcept {
    if (this != &o) {
        release();
        w_ = std::move(o.w_);
    }
    return *this;
}

Index::WalkHold::~WalkHold() {
    release();
}

void Index::WalkHold::release() {
    if (!w_) return;
    {
        std::lock_guard lock(w_->m);
        --w_->holds;
        w_->cv.notify_all();
    }
    w_.reset();
}

Index::WalkHold Index::holdWalk() const {
    return WalkHold(w_);
}

ReadGate& Index::playbackReads() const {
    return w_->playback;
}

// The walk thread's body. It leaves once its walk ended, or once a stop
// reached it and no start came before it could tell.
void Index::Walk::walk() {
    const OwnDescriptor own(fd);
    Gate gate(*this, nullptr, scanner.get());
    FileReader r(own.fd, fileBytes, kFirstChunk);
    r.setGate(&gate);
    for (;;) {
        const bool ended = walkWhileWanted(r, gate, own.fd);
        if (ended && !lost) keep();
        std::lock_guard lock(m);
        // A walk that could not read its file to the end is over for good:
        // readers waiting for frames it never found give up.
        if (lost) wanted = false;
        if (ended || !wanted) {
            alive = false;
            cv.notify_all();
            return;
        }
    }
}

namespace {

// The second half of a walk, walked on a second core beside the first half.
// The walk thread starts and joins it.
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

// Walks until the walk ends (true) or is stopped (false); what it found is
// published either way.
bool Index::Walk::walkWhileWanted(FileReader& r, Gate& gate, int readFd) {
    std::vector<int64_t> found;
    bool ended = false;
    bool splitTried = false;
    gate.fast = false;
    Tail tail;
    const auto stopTail = [&] {
        tail.stop = true;
        // It may be waiting out a hold.
        std::lock_guard lock(m);
        cv.notify_all();
    };
    int64_t step = scanner->frames() == 0 ? kFirstStepFrames : kStepFrames;
    const auto started = Clock::now();
    const int64_t startedAt = scanner->position();
    const int64_t heldBefore = gate.heldNs();
    while (stillWanted()) {
        ended = !scanner->step(r, step, found);
        step = kStepFrames;
        if (ended && !r.error.empty()) lost = true;
        if (tail.thread.joinable() && (ended || scanner->position() >= tail.from)) {
            // Only a walk arriving exactly where the tail started proves the
            // tail's frames the ones it would have found itself.
            const bool meets = !ended && scanner->position() == tail.from;
            if (!meets) stopTail();
            tail.thread.join();
            scanner->setLimit(INT64_MAX);
            if (meets && tail.ended) {
                scanner->join(*tail.scanner);
                found.insert(found.end(), tail.found.begin(), tail.found.end());
                ended = true;
                if (!tail.error.empty()) lost = true;
            }
            tail.scanner.reset();
            std::vector<int64_t>().swap(tail.found);
        }
        if (ended || !gate.fast || int64_t(found.size()) >= kFastPublishFrames || readerWaits()) {
            // What a failed walk found is never the whole file.
            publish(found, ended && !lost);
            found.clear();
        }
        if (ended) break;
        // A medium that reads far faster than any book plays (the page cache,
        // a local disk) keeps no decoder waiting. Time held is not the medium's.
        const double spent = std::chrono::duration<double>(Clock::now() - started).count() -
                             double(gate.heldNs() - heldBefore) * 1e-9;
        gate.fast = double(scanner->position() - startedAt) > kFastBytesPerSecond * spent;
        // A place reached is awaited no more, unless a reader has since asked for another.
        if (int64_t v = awaited; v >= 0 && scanner->frames() > 0 &&
                                 (v + kTailMargin) / samplesPerFrame + 2 <= scanner->frames())
            awaited.compare_exchange_strong(v, -1);
        // There reading costs the processor more than walking does: a second
        // core takes the second half. Judged on enough bytes that the few the
        // probe left in the page cache do not pass a slow medium for fast.
        if (gate.fast && !splitTried &&
            scanner->position() - std::max(probe.first, startedAt) >= kSplitAfterBytes &&
            probe.end - scanner->position() >= kSplitBytes &&
            std::thread::hardware_concurrency() > 1) {
            const int64_t pos = scanner->position();
            const int64_t from = Scanner::frameNear(r, probe, pos + (probe.end - pos) / 2);
            splitTried = !r.interrupted();
            if (from > pos) {
                tail.from = from;
                tail.scanner = std::make_unique<Scanner>(probe, from);
                scanner->setLimit(from);
                tail.thread = std::thread([this, &tail, readFd] {
                    Gate tailGate(*this, &tail.stop, nullptr);
                    FileReader tr(readFd, fileBytes, kFastChunk);
                    tr.setGate(&tailGate);
                    while (!tail.stop) {
                        if (!tail.scanner->step(tr, kStepFrames, tail.found)) {
                            tail.ended = true;
                            tail.error = tr.error;
                            break;
                        }
                        if (tr.interrupted()) break;
                    }
                });
            }
        }
    }
    if (tail.thread.joinable()) {
        stopTail();
        tail.thread.join();
        scanner->setLimit(INT64_MAX);
    }
    // The scanner is past these: they go in before the walk stops.
    if (!found.empty()) publish(found, false);
    return ended;
}

void Index::Walk::publish(std::vector<int64_t>& offsets, bool final) {
    std::vector<Segment> segs = scanner->segments(final, kTailMargin);
    std::lock_guard lock(m);
    for (int64_t off : offsets) {
        if ((frames >> kShift) >= int64_t(base.size())) base.push_back(off);
        delta.push_back(uint32_t(off - base.back()));
        ++frames;
    }
    segments = std::move(segs);
    walkedBytes = scanner->position();
    if (final) {
        complete = true;
        delta.shrink_to_fit();
    }
    cv.notify_all();
}

// Called by the walk thread once its walk ended: nothing changes the index any more.
void Index::Walk::keep() {
    if (cacheFile.empty()) return;
    // A file changed or cut behind the walk (its last reads may have come
    // from the page cache) is no longer the one walked.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != key.size || st.st_mtim.tv_sec != key.mtimeSec ||
        st.st_mtim.tv_nsec != key.mtimeNsec)
        return;
    KeptIndex kept;
    kept.sampleRate = probe.ref.sampleRate;
    kept.channels = probe.ref.channels;
    kept.samplesPerFrame = samplesPerFrame;
    kept.segments = segments;
    kept.totalSamples = readyLocked();
    if (kept.totalSamples <= 0) return;
    kept.offsets.resize(size_t(frames));
    for (int64_t k = 0; k < frames; ++k)
        kept.offsets[size_t(k)] = base[size_t(k >> kShift)] + delta[size_t(k)];
    storeIndex(cacheFile, key, kept);
}

bool Index::complete() const {
    std::lock_guard lock(w_->m);
    return w_->complete;
}

bool Index::waitComplete(int ms) const {
    Walk& w = *w_;
    std::unique_lock lock(w.m);
    return w.cv.wait_for(lock, std::chrono::milliseconds(ms), [&w] {
        return w.complete || !w.wanted;
    }) && w.complete;
}

bool Index::waitIdle(int ms) const {
    Walk& w = *w_;
    std::unique_lock lock(w.m);
    return w.cv.wait_for(lock, std::chrono::milliseconds(ms), [&w] { return !w.alive; });
}

int64_t Index::totalSamples() const {
    std::lock_guard lock(w_->m);
    if (w_->complete) return w_->readyLocked();
    return std::max(w_->probe.estimatedSamples, w_->readyLocked() + sampleRate);
}

int64_t Index::readySamples() const {
    std::lock_guard lock(w_->m);
    return w_->readyLocked();
}

int Index::percentWalked() const {
    std::lock_guard lock(w_->m);
    if (w_->complete || fileBytes <= 0) return 100;
    return int(std::clamp<int64_t>(w_->walkedBytes * 100 / fileBytes, 0, 99));
}

int64_t Index::frameCount() const {
    std::lock_guard lock(w_->m);
    return w_->frames;
}

int64_t Index::frameOffset(int64_t k, const std::atomic<bool>& abort) const {
    Walk& w = *w_;
    std::unique_lock lock(w.m);
    for (;;) {
        if (k < 0) return kPastEnd;
        if (k < w.frames) {
            if (cbr) return std::llround(double(cbrFirst) + double(k) * cbrFrameBytes);
            return w.base[size_t(k >> Walk::kShift)] + w.delta[size_t(k)];
        }
        if (w.complete) return kPastEnd;
        if (!w.wanted || abort) return kGaveUp;
        w.waitForWalk(lock, Walk::Waiter{.frame = k});
    }
}

int64_t Index::segmentAt(int64_t v, Segment& out, const std::atomic<bool>& abort) const {
    Walk& w = *w_;
    std::unique_lock lock(w.m);
    for (;;) {
        if (v < 0) return kPastEnd;
        if (v < w.readyLocked()) {
            const auto it =
                std::upper_bound(w.segments.begin(), w.segments.end(), v,
                                 [](int64_t x, const Segment& s) { return x < s.timelineStart; });
            out = *(it - 1);
            return 0;
        }
        if (w.complete) return kPastEnd;
        if (!w.wanted || abort) return kGaveUp;
        w.waitForWalk(lock, Walk::Waiter{.sample = v});
    }
}

} // namespace mp3
