// The frame index of one MPEG audio file: where each frame lies and how the
// frames make the timeline. A constant bit rate file with a verified header,
// or a file whose index was kept from an earlier run, is indexed at once;
// any other file is walked on a worker thread while it already plays, and
// readers of a place not yet reached wait for the walk (or for a cancel).
#pragma once

#include "mp3/IndexCache.h"
#include "mp3/Mp3Frames.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mp3 {

class Index {
  public:
    struct Opened {
        std::shared_ptr<Index> index; // null when the file is not MPEG audio we can index
        std::string error;            // an I/O failure, for the caller's message
    };
    // Takes ownership of fd (a regular file open for reading). Reads only a
    // few small blocks. cacheFile: where this file's kept index lives, or
    // empty for none.
    static Opened open(int fd, const std::string& cacheFile);

    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    ~Index();

    const int fd;
    const int64_t fileBytes; // the file's size when it was opened
    const int sampleRate;
    const int channels;
    const int samplesPerFrame;
    // Constant bit rate: frame k sits within a byte of cbrFirst + k * cbrFrameBytes.
    const bool cbr;
    const int64_t cbrFirst;
    const double cbrFrameBytes;
    // Set by a reader that found frames of the index gone, or by the walk
    // failing to read: the file was cut short or its medium failed.
    mutable std::atomic<bool> lost{false};

    // Starts the walk, or resumes one stopped before its end.
    void start();
    // A reader awaits timeline sample v: the walk reads no further past it
    // than it must.
    void await(int64_t v) { awaited_ = v; }
    // Stops the walk at once, keeping what it found; waiting readers give up.
    void stop();
    bool complete() const;
    bool waitComplete(int ms) const;
    // Timeline samples: exact once complete; until then an estimate from the
    // headers, never below what is already indexed.
    int64_t totalSamples() const;
    // Timeline samples whose place is known.
    int64_t readySamples() const;
    // Share of the file's bytes walked, 0 to 100.
    int percentWalked() const;

    // Reader side, from any thread. A place not yet walked is waited for
    // until the walk reaches it, stops, or *abort is set.
    enum : int64_t { kPastEnd = -1, kGaveUp = -2 };
    // Byte offset of frame k (for cbr, the arithmetic guess), or kPastEnd / kGaveUp.
    int64_t frameOffset(int64_t k, const std::atomic<bool>& abort) const;
    int64_t frameCount() const;
    // The segment holding timeline sample v, or kPastEnd / kGaveUp.
    int64_t segmentAt(int64_t v, Segment& out, const std::atomic<bool>& abort) const;

  private:
    Index(int fd, const Probe& p);
    void publish(std::vector<int64_t>& offsets, bool final);
    void publishKept(const KeptIndex& kept);
    void walk();
    void keep();
    int64_t readyLocked() const;

    Probe probe_;
    FileKey key_;
    std::string cacheFile_;
    std::unique_ptr<Scanner> scanner_; // null once complete
    std::thread worker_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<int64_t> awaited_{-1};

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    static constexpr int kShift = 12;
    std::vector<int64_t> base_; // frame k at base_[k >> kShift] + delta_[k]
    std::vector<uint32_t> delta_;
    std::vector<Segment> segments_;
    int64_t frames_ = 0;
    int64_t walkedBytes_ = 0;
    bool complete_ = false;
    bool running_ = false;
};

} // namespace mp3
