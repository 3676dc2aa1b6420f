// The frame index of one MPEG audio file: where each frame lies and how the
// frames make the timeline. A constant bit rate file with a verified header,
// or a file whose index was kept from an earlier run, is indexed at once;
// any other file is walked on a worker thread while it already plays, and
// readers of a place not yet reached wait for the walk (or for a cancel).
//
// The walk's thread is never waited for: a read on a slow or hung medium may
// take any time, and stop() and the destructor return at once. The thread
// keeps the index's walking state (and the file descriptor, closed by
// whichever of the index and the thread lets go last) alive for itself, looks
// at the stop before every read, and leaves once back from its read. Its
// reads give way to playback's: to explicit holds, and to reads of the file
// made for playback through playbackReads(), while they last and shortly after.
#pragma once

#include "mp3/IndexCache.h"
#include "mp3/Mp3Frames.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace mp3 {

class Index {
    struct Walk;
    // Shared with the walk's thread; everything that thread touches is here.
    // Declared first: `lost` refers into it.
    std::shared_ptr<Walk> w_;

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
    // Stops the walk; does not wait for its thread.
    ~Index();

    // Constant from open on; any thread reads them. fd stays open while the
    // index lives (and after, while its walk's thread still reads).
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
    // failing to read (an error, or no bytes where the file had them when
    // opened): the file was cut short or its medium failed. Such an index is
    // never complete and never kept; its walk is over and readers of places
    // beyond it give up. Any thread reads and sets it.
    std::atomic<bool>& lost;

    // Starts the walk, or resumes one stopped before its end, from any
    // thread; never waits, also while a stopped walk's thread is still inside
    // a read (that thread then goes on).
    void start();
    // A reader awaits timeline sample v: the walk reads no further past it
    // than it must. Any thread.
    void await(int64_t v);
    // Stops the walk, keeping what it found; waiting readers give up. Returns
    // at once: a read in progress ends in the background and what it found
    // is published whole. Any thread.
    void stop();

    // Keeps the walk from the medium while held: it waits before its next
    // read (not in the middle of one) until the last hold goes, a reader
    // waits for a place not yet walked, or the walk is stopped. The player
    // holds it while mpv loads a file. Holds count; a hold may outlive the
    // index. Any thread.
    class WalkHold {
      public:
        WalkHold() = default;
        WalkHold(WalkHold&& o) noexcept;
        WalkHold& operator=(WalkHold&& o) noexcept;
        ~WalkHold();
        void release();

      private:
        friend class Index;
        explicit WalkHold(std::shared_ptr<Walk> w);
        std::shared_ptr<Walk> w_;
    };
    [[nodiscard]] WalkHold holdWalk() const;

    // The gate of a FileReader that reads this file for playback (the
    // decoder's reader sets it on its own): the walk keeps off the medium
    // while such a read is in flight and for a short grace after it, so that
    // a burst of reads is not queued behind the walk's. Lives as long as the
    // index; any thread.
    ReadGate& playbackReads() const;

    bool complete() const;
    bool waitComplete(int ms) const;
    // Waits up to ms until no walk thread works for this index any more (its
    // walk ended and was kept, or a stop reached it between reads). For tests
    // and tools: a thread caught in a read on a hung medium never gets there.
    bool waitIdle(int ms) const;
    // Timeline samples: exact once complete; until then an estimate from the
    // headers, never below what is already indexed.
    int64_t totalSamples() const;
    // Timeline samples whose place is known.
    int64_t readySamples() const;
    // Share of the file's bytes walked, 0 to 100.
    int percentWalked() const;

    // Reader side, from any thread. A place not yet walked is waited for
    // until the walk reaches it, stops, or *abort is set. A waiting reader
    // lifts the walk's holds: its wait is playback's.
    enum : int64_t { kPastEnd = -1, kGaveUp = -2 };
    // Byte offset of frame k (for cbr, the arithmetic guess), or kPastEnd / kGaveUp.
    int64_t frameOffset(int64_t k, const std::atomic<bool>& abort) const;
    int64_t frameCount() const;
    // The segment holding timeline sample v, or kPastEnd / kGaveUp.
    int64_t segmentAt(int64_t v, Segment& out, const std::atomic<bool>& abort) const;

  private:
    Index(int fd, const Probe& p);
};

} // namespace mp3
