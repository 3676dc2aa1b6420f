// The MPEG audio frame scanner: frame headers, tags, encoder info frames, and a
// resumable walk that finds every frame of a file in order. It reads the file
// itself rather than trusting its first header, so joined files and headerless
// VBR get their true layout. Any bytes at all may come in; nothing here trusts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mp3 {

struct Header {
    int version = 0; // 1, 2, or 25 for MPEG 2.5
    int layer = 0;
    int bitrate = 0; // kbit/s
    int sampleRate = 0;
    int channels = 0;
    int size = 0;
    int samplesPerFrame = 0;
    int sideInfoEnd = 0;  // offset of the first byte after the side information
    double exactSize = 0; // average frame length at this bit rate, padding spread
};

bool parseHeader(const uint8_t* p, Header& h);
// Frames of one stream share version, layer and sample rate; the channel mode
// and bit rate may change from frame to frame.
bool sameStream(const Header& a, const Header& b);

class FileReader;

// Told of every read a FileReader makes of the medium, on the reading thread:
// the walk looks at its stop and its holds there and sizes its reads, and
// playback's readers mark theirs so that the walk keeps off the medium.
class ReadGate {
  public:
    // Just before a read; may change r's chunk. False cancels the read.
    virtual bool beforeRead(FileReader& r) = 0;
    // After it: bytes got (0 at the end or on a failure) and the time taken.
    virtual void afterRead(int64_t bytes, int64_t nanoseconds) = 0;

  protected:
    ~ReadGate() = default;
};

// Reads of a medium under way in this process, on any thread: a program that
// ends while one hangs (a medium that stopped answering) does not wait for it.
int readsUnderWay();
// Reads that came back, in this process: whether a medium still answers.
uint64_t readsDone();

// FileReader::error when the file ended before the size it was opened with.
inline constexpr char kFileShrank[] = "файл стал короче, чем был при открытии";

// Buffered positional reads; refills only when asked for bytes outside the buffer.
class FileReader {
  public:
    FileReader(int fd, int64_t size, size_t chunk) : fd_(fd), size_(size), chunk_(chunk) {}
    // At least len bytes at off, or null when the file ends (or fails) before,
    // or when the gate cancelled a read that was needed (then interrupted()).
    const uint8_t* at(int64_t off, int64_t len) {
        if (off >= bufOff_ && len >= 0 && off + len <= bufOff_ + bufLen_)
            return buf_.data() + (off - bufOff_);
        return fill(off, len);
    }
    bool matches(int64_t off, const char* text);
    int64_t size() const { return size_; }
    size_t chunk() const { return chunk_; }
    void setChunk(size_t chunk) { chunk_ = chunk; }
    // The gate outlives the reader, or is cleared before it goes.
    void setGate(ReadGate* gate) { gate_ = gate; }
    // The last refill came back empty because the gate cancelled it: the
    // caller has nothing wrong with the file and may ask again later.
    bool interrupted() const { return interrupted_; }
    void clearInterrupted() { interrupted_ = false; }
    std::string error;

  private:
    const uint8_t* fill(int64_t off, int64_t len);
    int fd_;
    int64_t size_;
    size_t chunk_;
    ReadGate* gate_ = nullptr;
    bool interrupted_ = false;
    std::vector<uint8_t> buf_;
    int64_t bufOff_ = 0;
    int64_t bufLen_ = 0;
};

// One encoder run: its frames and the encoder delay and padding to drop.
struct Segment {
    int64_t firstFrame = 0;
    int64_t frameCount = 0;
    int64_t headSkip = 0; // samples
    int64_t tailSkip = 0;
    int64_t timelineStart = 0; // first sample of the segment on the timeline
    int64_t samples = 0;       // on the timeline
};

// Tag of an encoder's info frame (Xing/Info with the LAME extension, or VBRI).
struct InfoTag {
    bool present = false;
    bool isCbr = false; // "Info": written for constant bit rate
    int64_t frames = -1;
    int64_t bytes = -1;
    int64_t delay = -1;
    int64_t padding = -1;
};

// What a few reads at the start and the end of a file tell: where its audio
// lies, and for a constant bit rate file with a verified Info header, where
// every frame is. Costs a few small reads whatever the file's size.
struct Probe {
    bool audio = false; // MPEG audio found; otherwise error may say why not
    std::string error;
    int64_t fileBytes = 0;
    int64_t first = 0; // first frame header
    int64_t end = 0;   // end of the audio, trailing tags excluded
    Header ref;
    InfoTag tag;
    // Constant bit rate with a verified header: frame k within a byte of
    // cbrFirst + k * cbrFrameBytes.
    bool cbr = false;
    int64_t cbrFirst = 0;
    double cbrFrameBytes = 0;
    int64_t cbrFrames = 0;
    // Timeline length the headers suggest, for a file still being scanned.
    int64_t estimatedSamples = 0;
};

Probe probe(FileReader& r);

// The timeline of a constant bit rate file that needs no walk.
std::vector<Segment> cbrSegments(const Probe& p);

// The rules by which a walk finds frames and makes the timeline. Kept
// indexes carry it: any change to what a walk finds in some file (the
// scanner, the segments, the info tags' reading) must raise it, so that
// copies made by earlier rules are walked again, not trusted.
inline constexpr uint32_t kScanRules = 2;

// The frame walk, resumable between steps.
class Scanner {
  public:
    explicit Scanner(const Probe& p);
    // A walk of the rest of the file from the frame at `from` on, run beside
    // the walk of the part before it (see join).
    Scanner(const Probe& p, int64_t from);
    // Walks up to maxFrames further frames, appending their offsets; false
    // once the walk has ended (the end of the audio, a read failure in
    // r.error, or a change of sample rate, which ends the timeline there).
    // A step also ends on reaching the limit, and when r's gate cancels a
    // read: then r.interrupted(), and the walk stands just before the frame
    // it could not finish, to go on from there.
    bool step(FileReader& r, int64_t maxFrames, std::vector<int64_t>& offsets);
    void setLimit(int64_t pos) { limit_ = pos; }
    int64_t position() const { return pos_; }
    int64_t frames() const { return frames_; }
    // Where a second walk could start near `from`: a header followed by a
    // run of frames of this stream, or -1 (also when r's gate cancelled a
    // read). Only a walk that arrives there proves it a frame's start.
    static int64_t frameNear(FileReader& r, const Probe& p, int64_t from);
    // Takes over what `tail` walked, once this walk stands exactly where
    // tail started: the same frames this walk would have found from there.
    void join(const Scanner& tail);
    // The timeline so far. Until the walk ends the last segment is
    // provisional: its padding is not known, so `margin` samples are kept
    // back from its end.
    std::vector<Segment> segments(bool final, int64_t margin) const;

  private:
    struct Run {
        Segment seg;
        InfoTag tag;
        int64_t infoBytes = 0;
        int64_t bytes = 0; // frames and info frame
    };
    struct CachedHeader {
        uint32_t key = 0;
        Header h;
    };
    Header ref_;
    int64_t pos_ = 0;
    int64_t end_ = 0;
    int64_t limit_ = INT64_MAX;
    int64_t frames_ = 0;
    std::vector<Run> runs_;
    std::vector<CachedHeader> cache_;
};

} // namespace mp3
