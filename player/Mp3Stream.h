// MPEG audio files as an exact PCM timeline. The frame layout is read from the
// file itself (not from what its first header claims), so the length is right
// for joined files and headerless VBR, and any sample can be reached by
// decoding a few frames from a known byte offset, however long the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp3 {

// One encoder run: its frames and the encoder delay and padding to drop.
struct Segment {
    int64_t firstFrame = 0;
    int64_t frameCount = 0;
    int64_t headSkip = 0; // samples
    int64_t tailSkip = 0;
    int64_t timelineStart = 0; // first sample of the segment on the timeline
    int64_t samples = 0;       // on the timeline
};

class Layout {
  public:
    int fd = -1; // owned
    int sampleRate = 0;
    int channels = 0;
    int samplesPerFrame = 0;
    int64_t frameCount = 0;
    int64_t totalSamples = 0; // timeline length, delay and padding removed
    std::vector<Segment> segments;
    int64_t fileBytes = 0; // the file's size when it was scanned
    // Set by a reader that found frames of the index gone: the file was cut
    // short or its medium failed while it played.
    mutable std::atomic<bool> lost{false};

    // Constant bit rate files whose header was verified are not scanned:
    // frame k sits within a byte of first + k * frameBytes.
    bool cbr = false;
    int64_t cbrFirst = 0;
    double cbrFrameBytes = 0;
    // Scanned files: frame k at base[k >> kShift] + delta[k].
    static constexpr int kShift = 12;
    std::vector<int64_t> base;
    std::vector<uint32_t> delta;

    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout();

    int64_t scannedOffset(int64_t frame) const { return base[frame >> kShift] + delta[frame]; }
};

struct ScanResult {
    std::shared_ptr<Layout> layout; // null when the file is not MPEG audio we can index
    std::string error;              // an I/O failure, for the caller's message
};

// Takes ownership of fd (a regular file opened for reading).
ScanResult scan(int fd);

// Decodes the timeline as interleaved 32-bit float samples. One reader per
// consumer thread; the layout may be shared.
class PcmReader {
  public:
    explicit PcmReader(std::shared_ptr<const Layout> layout);
    ~PcmReader();
    PcmReader(const PcmReader&) = delete;
    PcmReader& operator=(const PcmReader&) = delete;

    int64_t sizeBytes() const;
    // Fills buf from byte offset pos of the timeline; returns the bytes given,
    // 0 at the end, -1 on a decoder failure or when the layout is lost.
    int64_t read(int64_t pos, char* buf, int64_t n);

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace mp3
