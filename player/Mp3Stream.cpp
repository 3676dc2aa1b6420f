/*
 * Maps an MP3 file to one gapless timeline of PCM samples and serves that timeline as bytes of
 * interleaved floats. scan walks the file once: it strips leading ID3v2 and trailing APE or ID3v1
 * tags, finds the first frame by a chain of agreeing headers, then either accepts a
 * constant-bit-rate file by arithmetic or records every frame's offset, splitting the frames into
 * segments at each encoder info frame. Each segment's delay and padding become headSkip and
 * tailSkip, and the segments are laid end to end. PcmReader turns a byte position into a timeline
 * sample, finds its segment and decodes with libmpg123 from a few frames before it.
 */
#include "player/Mp3Stream.h"

#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace mp3 {

namespace {

// The decoder's own delay; encoders count their delay and padding without it.
constexpr int64_t kDecoderDelay = 529;
// LAME's encoder delay, assumed for layer III streams that do not state theirs.
constexpr int64_t kDefaultEncoderDelay = 576;
// Frames decoded ahead of a seek target: the bit reservoir reaches back up to
// 511 bytes, six frames at the lowest bit rates, and the filter bank needs one more.
constexpr int64_t kPrerollFrames = 10;

// Fields of one four-byte frame header as parseHeader derives them; size is this frame's byte
// length, padding included.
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

// Checks the sync bits, then reads version, layer, bit-rate and sample-rate indexes, padding,
// protection and channel mode, rejecting reserved values, bit-rate indexes 0 and 15 and emphasis
// value 2. Example, MPEG 1 layer III at 128 kbit/s and 44100 Hz: size is 144 * 128000 / 44100 =
// 417 plus the padding byte, and exactSize is 417.96.
bool parseHeader(const uint8_t* p, Header& h) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int verBits = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    const int brIdx = p[2] >> 4;
    const int srIdx = (p[2] >> 2) & 3;
    if (verBits == 1 || layerBits == 0 || brIdx == 0 || brIdx == 15 || srIdx == 3 ||
        (p[3] & 3) == 2)
        return false;
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    h.version = verBits == 3 ? 1 : verBits == 2 ? 2 : 25;
    h.layer = 4 - layerBits;
    // Versions 2 and 2.5 share the second row of bit rates and, for layer III, frames of 576
    // samples instead of 1152.
    const bool lsf = h.version != 1;
    h.bitrate = kBitrates[lsf][h.layer - 1][brIdx];
    h.sampleRate = kRates[srIdx] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    const int pad = (p[2] >> 1) & 1;
    const int crc = (p[1] & 1) ? 0 : 2;
    const double br = h.bitrate * 1000.0;
    if (h.layer == 1) {
        h.samplesPerFrame = 384;
        h.exactSize = 48.0 * br / h.sampleRate;
        h.size = (12 * h.bitrate * 1000 / h.sampleRate + pad) * 4;
    } else {
        const int k = (h.layer == 3 && lsf) ? 72 : 144;
        h.samplesPerFrame = (h.layer == 3 && lsf) ? 576 : 1152;
        h.exactSize = k * br / h.sampleRate;
        h.size = k * h.bitrate * 1000 / h.sampleRate + pad;
    }
    // Layer III side information follows the header and the optional two-byte CRC; its size
    // depends on version and channel count, and an info tag starts right after it.
    h.sideInfoEnd = 4 + crc +
                    (h.layer != 3     ? 0
                     : h.version == 1 ? (h.channels == 1 ? 17 : 32)
                                      : (h.channels == 1 ? 9 : 17));
    return h.size >= 21;
}

// Frames of one stream share version, layer and sample rate; the channel mode
// and bit rate may change from frame to frame.
bool sameStream(const Header& a, const Header& b) {
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}

// Info tags store their counts big-endian, APE footers little-endian.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Buffered positional reads; refills only when asked for bytes outside the buffer.
class FileReader {
  public:
    FileReader(int fd, int64_t size, size_t chunk) : fd_(fd), size_(size), chunk_(chunk) {}

    // At least len bytes at off, or null when the file ends (or fails) before.
    const uint8_t* at(int64_t off, int64_t len) {
        if (off < 0 || off + len > size_) return nullptr;
        // A request inside the current buffer costs no read; the returned pointer stays valid only
        // until a later call refills the buffer.
        if (off >= bufOff_ && off + len <= bufOff_ + bufLen_) return buf_.data() + (off - bufOff_);
        // A refill reads a whole chunk, or len if larger, from off and cut at the file's end, so a
        // sequential walk reads in large steps.
        const int64_t want = std::min<int64_t>(std::max<int64_t>(chunk_, len), size_ - off);
        buf_.resize(size_t(std::max<int64_t>(int64_t(buf_.size()), want)));
        int64_t got = 0;
        while (got < want) {
            // A read interrupted by a signal is retried; a zero read or an error stops early, and
            // the error text is kept for the caller to check.
            const ssize_t r = ::pread(fd_, buf_.data() + got, size_t(want - got), off + got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r < 0) error = std::strerror(errno);
                break;
            }
            got += r;
        }
        // The buffer is re-based at off even after a short read, recording only the bytes actually
        // got.
        bufOff_ = off;
        bufLen_ = got;
        return got >= len ? buf_.data() : nullptr;
    }

    bool matches(int64_t off, const char* text) {
        const auto n = int64_t(std::strlen(text));
        const uint8_t* p = at(off, n);
        return p && std::memcmp(p, text, size_t(n)) == 0;
    }

    int64_t size() const { return size_; }
    std::string error;

  private:
    int fd_;
    int64_t size_;
    size_t chunk_;
    std::vector<uint8_t> buf_;
    int64_t bufOff_ = 0;
    int64_t bufLen_ = 0;
};

// The four size bytes are synchsafe, seven bits each, so a set high bit means no tag. Example:
// size bytes 0, 0, 2, 1 give 2 << 7 | 1 = 257 and a tag of 267 bytes, 277 when flag 0x10 of byte 5
// announces a footer.
int64_t id3v2Size(FileReader& r, int64_t off) {
    const uint8_t* p = r.at(off, 10);
    if (!p || std::memcmp(p, "ID3", 3) != 0 || (p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    const int64_t body = (int64_t(p[6]) << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
    return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

// Length of an APEv2 tag or ID3v1 tag ending at end, 0 when there is none.
int64_t trailingTagSize(FileReader& r, int64_t end) {
    if (end >= 128 && r.matches(end - 128, "TAG")) return 128;
    if (end >= 32 && r.matches(end - 32, "APETAGEX")) {
        const uint8_t* p = r.at(end - 32, 32);
        // The footer's size at byte 12 counts items and footer; bit 31 of the flags at byte 20
        // says a 32-byte header comes before them.
        const int64_t size = le32(p + 12) + ((le32(p + 20) & 0x80000000u) ? 32 : 0);
        if (size >= 32 && size <= end) return size;
    }
    return 0;
}

// Tag of an encoder's info frame (Xing/Info with the LAME extension, or VBRI).
struct InfoTag {
    bool present = false;
    bool isCbr = false; // "Info": written for constant bit rate
    // Each count stays -1 when the tag does not state it.
    int64_t frames = -1;
    int64_t bytes = -1;
    int64_t delay = -1;
    int64_t padding = -1;
};

// Only layer III frames are examined: VBRI sits a fixed 36 bytes into the frame, while Xing or
// Info begins right after the side information.
InfoTag readInfoTag(FileReader& r, int64_t off, const Header& h) {
    InfoTag t;
    if (h.layer != 3) return t;
    const uint8_t* p = r.at(off, h.size);
    if (!p) return t;
    if (h.size >= 36 + 18 && std::memcmp(p + 36, "VBRI", 4) == 0) {
        t.present = true;
        t.bytes = be32(p + 36 + 10);
        t.frames = be32(p + 36 + 14);
        return t;
    }
    int i = h.sideInfoEnd;
    if (i + 8 > h.size) return t;
    const bool xing = std::memcmp(p + i, "Xing", 4) == 0;
    if (!xing && std::memcmp(p + i, "Info", 4) != 0) return t;
    t.present = true;
    t.isCbr = !xing;
    const uint32_t flags = be32(p + i + 4);
    i += 8;
    // Reads one optional field when its flag bit is set, advancing past it; -1 when absent, -2
    // when it would run past the frame, which voids the whole tag. The 100-byte seek table and the
    // quality field are only skipped.
    auto field = [&](uint32_t bit, int len) -> int64_t {
        if (!(flags & bit)) return -1;
        if (i + len > h.size) return -2;
        const int64_t v = len == 4 ? int64_t(be32(p + i)) : 0;
        i += len;
        return v;
    };
    t.frames = field(1, 4);
    t.bytes = field(2, 4);
    field(4, 100);
    field(8, 4);
    if (t.frames < -1 || t.bytes < -1) return InfoTag{};
    if (i + 24 <= h.size &&
        (std::memcmp(p + i, "LAME", 4) == 0 || std::memcmp(p + i, "Lavf", 4) == 0 ||
         std::memcmp(p + i, "Lavc", 4) == 0)) {
        // Delay and padding are two 12-bit counts packed into three bytes: for bytes 24 01 F8,
        // delay is 0x240 = 576 and padding 0x1F8 = 504.
        const uint8_t* d = p + i + 21;
        t.delay = (d[0] << 4) | (d[1] >> 4);
        t.padding = ((d[1] & 0x0F) << 8) | d[2];
    }
    return t;
}

// A header at off that is followed by `count` more frames of the same stream
// (or by the end of the audio).
bool chainAt(FileReader& r, int64_t off, int64_t end, int count, Header& first) {
    // Each following header must sit exactly one frame size further on and share the stream;
    // landing exactly on end also succeeds, so a file with fewer frames than count still syncs.
    const uint8_t* p = r.at(off, 4);
    if (!p || !parseHeader(p, first)) return false;
    Header cur = first;
    int64_t pos = off;
    for (int i = 0; i < count; ++i) {
        pos += cur.size;
        if (pos == end) return true;
        Header next;
        p = r.at(pos, 4);
        if (!p || !parseHeader(p, next) || !sameStream(first, next)) return false;
        cur = next;
    }
    return true;
}

// Slides one byte at a time, trying each 0xFF as the start of a chain; a failed read ends the
// search with -1, as does running out of range.
int64_t findSync(FileReader& r, int64_t from, int64_t limit, int64_t end, int chain, Header& h) {
    for (int64_t off = from; off < limit && off + 4 <= end; ++off) {
        const uint8_t* p = r.at(off, 4);
        if (!p) return -1;
        if (p[0] == 0xFF && chainAt(r, off, end, chain, h)) return off;
    }
    return -1;
}

// One encoder run during the scan: its frames, its info tag if any, and the byte counts
// finishSegment checks that tag against.
struct SegmentScan {
    Segment seg;
    InfoTag tag;
    int64_t infoBytes = 0;
    int64_t bytes = 0; // frames and info frame
};

// Padding is trusted only when the tag's byte count matches the scanned bytes, with or without the
// info frame, and any stated frame count matches too; delay is used whenever present. Example:
// delay 576 and padding 1000 give head 576 + 529 = 1105 and tail 1000 - 529 = 471. Without a tag a
// layer III run still skips 1105, and both skips are clamped so samples never goes negative.
void finishSegment(SegmentScan& s, const Header& ref) {
    const int64_t spf = ref.samplesPerFrame;
    const bool trusted = s.tag.present && s.tag.bytes >= 0 &&
                         (s.tag.bytes == s.bytes || s.tag.bytes == s.bytes - s.infoBytes) &&
                         (s.tag.frames < 0 || s.tag.frames == s.seg.frameCount);
    int64_t head = 0, tail = 0;
    if (s.tag.delay >= 0)
        head = s.tag.delay + kDecoderDelay;
    else if (ref.layer == 3)
        head = kDefaultEncoderDelay + kDecoderDelay;
    if (trusted && s.tag.padding >= 0) tail = std::max<int64_t>(0, s.tag.padding - kDecoderDelay);
    const int64_t total = s.seg.frameCount * spf;
    s.seg.headSkip = std::min(head, total);
    s.seg.tailSkip = std::min(tail, total - s.seg.headSkip);
    s.seg.samples = total - s.seg.headSkip - s.seg.tailSkip;
}

// Runs without audio frames are dropped and the rest laid end to end, so each timelineStart is the
// sum of the earlier runs' samples; null when nothing playable remains.
std::shared_ptr<Layout> finish(std::shared_ptr<Layout> L, std::vector<SegmentScan>& scans,
                               const Header& ref) {
    L->sampleRate = ref.sampleRate;
    L->samplesPerFrame = ref.samplesPerFrame;
    int64_t t = 0;
    for (auto& s : scans) {
        if (s.seg.frameCount == 0) continue;
        finishSegment(s, ref);
        s.seg.timelineStart = t;
        t += s.seg.samples;
        L->segments.push_back(s.seg);
    }
    L->totalSamples = t;
    if (L->segments.empty() || t <= 0) return nullptr;
    return L;
}

// Headers agree with one bit rate all through: check where a few frames fall.
bool tryConstantBitrate(FileReader& r, Layout& L, int64_t first, int64_t end, const Header& info,
                        const InfoTag& tag) {
    // Only an Info tag whose byte count spans from the first frame to the audio end, with or
    // without the info frame itself, qualifies.
    if (!tag.isCbr || tag.frames <= 0 || tag.bytes <= 0) return false;
    if (tag.bytes != end - first && tag.bytes != end - first - info.size) return false;
    const int64_t firstAudio = first + info.size;
    const uint8_t* p = r.at(firstAudio, 4);
    Header h;
    if (!p || !parseHeader(p, h) || !sameStream(h, info)) return false;
    // Example: 1000 frames at 128 kbit/s and 44100 Hz expect 1000 * 417.96 = 417959 bytes after
    // the info frame, give or take two.
    const double expect = tag.frames * h.exactSize;
    if (std::abs(double(end - firstAudio) - expect) > 2.0) return false;
    L.cbr = true;
    L.cbrFirst = firstAudio;
    L.cbrFrameBytes = h.exactSize;
    L.frameCount = tag.frames;
    L.channels = h.channels;
    // A file whose frames do not sit where the arithmetic says is scanned instead.
    for (int64_t k : {tag.frames / 3, 2 * tag.frames / 3, tag.frames - 1}) {
        const int64_t est = std::llround(firstAudio + k * h.exactSize);
        const uint8_t* q = r.at(est, 4);
        Header hk;
        bool ok = q && parseHeader(q, hk) && hk.bitrate == h.bitrate && sameStream(hk, h);
        if (!ok) {
            // A frame one byte off the rounded estimate still counts, and the last frame must also
            // end exactly at end.
            for (int64_t c : {est - 1, est + 1}) {
                q = r.at(c, 4);
                if (q && parseHeader(q, hk) && hk.bitrate == h.bitrate && sameStream(hk, h)) {
                    ok = true;
                    if (k == tag.frames - 1) ok = c + hk.size == end;
                    break;
                }
            }
        } else if (k == tag.frames - 1) {
            ok = est + hk.size == end;
        }
        if (!ok) {
            // cbr is reset so that the full walk starts from a layout that is not constant bit
            // rate.
            L.cbr = false;
            return false;
        }
    }
    return true;
}

} // namespace

// The layout owns the descriptor: scan stores it first, so a failed scan closes it when its layout
// is dropped, while a successful one keeps it open for PcmReader.
Layout::~Layout() {
    if (fd >= 0) ::close(fd);
}

ScanResult scan(int fd) {
    ScanResult res;
    auto L = std::make_shared<Layout>();
    L->fd = fd;
    // The size read here becomes fileBytes, which sourceGone later compares with to notice a file
    // that shrank.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        res.error = std::strerror(errno);
        return res;
    }
    L->fileBytes = size;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileReader r(fd, size, 1 << 20);
    int64_t pos = 0;
    // Tags may be stacked, so each end is stripped until no further tag is found there.
    while (const int64_t tag = id3v2Size(r, pos))
        pos += tag;
    int64_t end = size;
    while (const int64_t tag = trailingTagSize(r, end))
        end -= tag;
    Header ref;
    // The first frame must be followed by three agreeing headers and lie within 128 KiB of where
    // the tags end; it fixes the stream every later frame must match.
    const int64_t first = findSync(r, pos, pos + (128 << 10), end, 3, ref);
    if (first < 0) {
        res.error = r.error;
        return res;
    }
    const InfoTag firstTag = readInfoTag(r, first, ref);
    // A constant-bit-rate file confirmed by its Info tag skips the frame walk and becomes a single
    // segment.
    if (tryConstantBitrate(r, *L, first, end, ref, firstTag)) {
        std::vector<SegmentScan> one(1);
        one[0].seg.frameCount = L->frameCount;
        one[0].tag = firstTag;
        one[0].infoBytes = ref.size;
        one[0].bytes = end - first;
        res.layout = finish(L, one, ref);
        return res;
    }

    std::vector<SegmentScan> scans(1);
    L->channels = ref.channels;
    int64_t frames = 0;
    // Long files have millions of frames but few distinct headers.
    struct CachedHeader {
        uint32_t key = 0;
        Header h;
    };
    // Slots are chosen by the header's third byte, which holds the bit-rate, rate and padding
    // bits; the key is the whole header, so another header with the same third byte simply
    // replaces the slot.
    std::vector<CachedHeader> cache(256);
    pos = first;
    while (pos + 4 <= end) {
        // 40 bytes cover the header and where an info tag would say so.
        const uint8_t* p = r.at(pos, std::min<int64_t>(40, end - pos));
        if (!p) break;
        const uint32_t key = be32(p) | 1; // never 0, the empty slot's key
        CachedHeader& slot = cache[p[2]];
        bool valid = slot.key == key;
        Header parsed;
        if (!valid && parseHeader(p, parsed) && sameStream(parsed, ref)) {
            slot = {key, parsed};
            valid = true;
        }
        const Header& h = slot.h;
        if (valid && pos + h.size <= end) {
            const int64_t probe = std::min<int64_t>({h.size, 40, end - pos});
            const uint8_t* t = p + h.sideInfoEnd;
            // A cheap look for a tag's magic, so that readInfoTag is called only on likely info
            // frames and not on every frame.
            const bool maybeInfo =
                h.layer == 3 &&
                ((h.sideInfoEnd + 4 <= probe &&
                  ((t[0] == 'X' && std::memcmp(t, "Xing", 4) == 0) ||
                   (t[0] == 'I' && std::memcmp(t, "Info", 4) == 0))) ||
                 (probe >= 40 && p[36] == 'V' && std::memcmp(p + 36, "VBRI", 4) == 0));
            const InfoTag tag = maybeInfo ? readInfoTag(r, pos, h) : InfoTag{};
            if (tag.present) {
                // Each encoder run of a joined file starts with its own info frame.
                if (scans.back().seg.frameCount > 0 || scans.back().tag.present)
                    scans.emplace_back();
                scans.back().seg.firstFrame = frames;
                scans.back().tag = tag;
                scans.back().infoBytes = h.size;
                scans.back().bytes = h.size;
            } else {
                // Info frames are not indexed. Each audio frame's offset is stored relative to
                // base, which gains one absolute offset every 2^kShift frames, so delta holds a
                // single 32-bit value per frame.
                if ((frames >> Layout::kShift) >= int64_t(L->base.size())) L->base.push_back(pos);
                L->delta.push_back(uint32_t(pos - L->base.back()));
                ++frames;
                ++scans.back().seg.frameCount;
                scans.back().bytes += h.size;
            }
            pos += h.size;
            continue;
        }
        // Bytes that are no frame of this stream: an ID3v2 or ID3v1 tag inside the audio is
        // stepped over, anything else makes the walk resync on the next two-frame chain.
        if (const int64_t tag = id3v2Size(r, pos)) {
            pos += tag;
            continue;
        }
        if (r.matches(pos, "TAG") && pos + 128 <= end) {
            pos += 128;
            continue;
        }
        Header other;
        const int64_t next = findSync(r, pos + 1, end, end, 2, other);
        if (next < 0) break;
        if (!sameStream(other, ref)) {
            // A stream changing its sample rate cannot be one timeline.
            res.error.clear();
            return res;
        }
        pos = next;
    }
    // A read failure anywhere aborts with its message rather than indexing only the frames read
    // before it.
    if (!r.error.empty()) {
        res.error = r.error;
        return res;
    }
    L->frameCount = frames;
    L->delta.shrink_to_fit();
    res.layout = finish(L, scans, ref);
    return res;
}

// ---------------------------------------------------------------------------

struct PcmReader::Impl {
    std::shared_ptr<const Layout> L;
    FileReader file;
    mpg123_handle* mh = nullptr;
    int spf;
    int ch;
    // Frames decoded and thrown away ahead of each seek target.
    int64_t preroll;
    int64_t curD = -1;     // decoded-stream index of pending[pendPos]
    int64_t nextFrame = 0; // next frame to feed
    std::vector<float> pending;
    size_t pendPos = 0; // in samples of one channel
    // The segment used last, so that sequential reads skip the binary search.
    size_t segHint = 0;
    std::vector<float> scratch;
    bool failed = false;

    // The size comes from the descriptor as it is now, not from fileBytes. libmpg123 is
    // initialised once per process; output is forced to 32-bit float at the layout's rate and
    // channel count, so a frame that switches channel mode still yields the same layout of
    // samples, and gapless trimming is left to headSkip and tailSkip.
    explicit Impl(std::shared_ptr<const Layout> layout)
        : L(std::move(layout)), file(L->fd, ::lseek(L->fd, 0, SEEK_END), 64 << 10),
          spf(L->samplesPerFrame), ch(L->channels) {
        preroll = kPrerollFrames;
        static std::once_flag once;
        std::call_once(once, [] { mpg123_init(); });
        int err = 0;
        mh = mpg123_new(nullptr, &err);
        if (!mh) {
            failed = true;
            return;
        }
        const long flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_NO_READAHEAD |
                           MPG123_IGNORE_INFOFRAME |
                           (ch == 1 ? MPG123_FORCE_MONO : MPG123_FORCE_STEREO);
        if (mpg123_param(mh, MPG123_FLAGS, flags, 0) != MPG123_OK ||
            mpg123_format_none(mh) != MPG123_OK ||
            mpg123_format(mh, L->sampleRate, ch == 1 ? MPG123_MONO : MPG123_STEREO,
                          MPG123_ENC_FLOAT_32) != MPG123_OK)
            failed = true;
    }
    ~Impl() {
        if (mh) mpg123_delete(mh);
    }

    // For a constant-bit-rate file the offset is computed, then the nearest of e, e ± 1, e ± 2
    // with a header at the stream's rate is taken; when none parses, the rounded estimate is used
    // and that frame decodes as silence.
    int64_t frameOffset(int64_t k) {
        if (!L->cbr) return L->scannedOffset(k);
        const double est = L->cbrFirst + k * L->cbrFrameBytes;
        const auto e = int64_t(std::llround(est));
        for (int64_t c : {e, e - 1, e + 1, e - 2, e + 2}) {
            const uint8_t* p = file.at(c, 4);
            Header h;
            if (p && parseHeader(p, h) && h.sampleRate == L->sampleRate) return c;
        }
        return e;
    }

    // Reopens the feed and backs up preroll frames before d. Example with 1152-sample frames: d =
    // 115200 starts at frame 90 with curD = 103680, and produce then discards 11520 samples.
    void restart(int64_t d) {
        const int64_t frame = std::max<int64_t>(0, d / spf - preroll);
        if (mpg123_open_feed(mh) != MPG123_OK) failed = true;
        nextFrame = frame;
        curD = frame * spf;
        pending.clear();
        pendPos = 0;
    }

    // Decodes one more frame into pending; exactly one frame's worth of samples
    // comes out per frame fed, silence where a frame is damaged or unreadable,
    // so the timeline never drifts.
    bool decodeFrame() {
        if (nextFrame >= L->frameCount) return false;
        const size_t before = pending.size();
        const size_t want = size_t(spf) * ch;
        const int64_t off = frameOffset(nextFrame++);
        const uint8_t* p = file.at(off, 4);
        Header h;
        if (p && parseHeader(p, h) && (p = file.at(off, h.size)) &&
            mpg123_feed(mh, p, size_t(h.size)) == MPG123_OK) {
            for (;;) {
                off_t num = 0;
                unsigned char* audio = nullptr;
                size_t bytes = 0;
                const int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
                if (rc == MPG123_NEW_FORMAT) continue;
                if (rc != MPG123_OK) break;
                const auto* f = reinterpret_cast<const float*>(audio);
                pending.insert(pending.end(), f, f + bytes / sizeof(float));
            }
        }
        // A missing frame in a file that is still whole becomes silence; in a shrunken or failing
        // file the layout is marked lost, which read reports as -1.
        if (!p && sourceGone()) {
            L->lost = true;
            return false;
        }
        // Padding a short decode with zeros, or cutting a longer one, holds each frame fed to spf
        // * ch floats.
        pending.resize(before + want, 0.0f);
        return true;
    }

    // Indexed bytes that cannot be read, in a file now shorter than when it
    // was scanned or on a failing medium: silence from here on would pass for
    // the book, so the play must end as a failure. (A damaged header whose
    // length runs past the end of an intact file is just a damaged frame.)
    bool sourceGone() const {
        struct stat st {};
        // file.error holds the text of any failed read made through this reader so far.
        return !file.error.empty() || ::fstat(L->fd, &st) != 0 || st.st_size < L->fileBytes;
    }

    // n samples of the decoded stream from index d into out.
    void produce(int64_t d, int64_t n, float* out) {
        // Restarts only when d lies behind the decoded position or more than preroll + 4 frames
        // ahead; a shorter jump forward is decoded through. Once decoding runs past the last
        // frame, the rest of out is zero-filled.
        if (curD < 0 || d < curD || d > curD + (preroll + 4) * spf) restart(d);
        while (n > 0) {
            const int64_t avail = int64_t(pending.size() / ch) - int64_t(pendPos);
            if (avail <= 0) {
                pending.clear();
                pendPos = 0;
                if (!decodeFrame()) {
                    std::fill(out, out + n * ch, 0.0f);
                    return;
                }
                continue;
            }
            // Output before d, the preroll included, is discarded.
            if (curD < d) {
                const int64_t skip = std::min(avail, d - curD);
                pendPos += size_t(skip);
                curD += skip;
                continue;
            }
            const int64_t take = std::min(avail, n);
            std::memcpy(out, pending.data() + pendPos * ch, size_t(take * ch) * sizeof(float));
            out += take * ch;
            pendPos += size_t(take);
            curD += take;
            d += take;
            n -= take;
        }
    }

    // n timeline samples from v into out, across segment boundaries.
    void timeline(int64_t v, int64_t n, float* out) {
        const auto& segs = L->segments;
        while (n > 0) {
            if (segHint >= segs.size() || v < segs[segHint].timelineStart ||
                v >= segs[segHint].timelineStart + segs[segHint].samples) {
                // upper_bound finds the first segment starting after v, so the one before it holds
                // v.
                const auto it =
                    std::upper_bound(segs.begin(), segs.end(), v, [](int64_t x, const Segment& s) {
                        return x < s.timelineStart;
                    });
                segHint = size_t(std::max<std::ptrdiff_t>(0, (it - segs.begin()) - 1));
            }
            const Segment& s = segs[segHint];
            const int64_t inSeg = v - s.timelineStart;
            const int64_t take = std::min(n, s.samples - inSeg);
            // A place at or beyond the last segment's end gets silence.
            if (take <= 0) {
                std::fill(out, out + n * ch, 0.0f);
                return;
            }
            // The decoded-stream index skips every frame before this segment, then its headSkip.
            produce(s.firstFrame * spf + s.headSkip + inSeg, take, out);
            out += take * ch;
            v += take;
            n -= take;
        }
    }
};

PcmReader::PcmReader(std::shared_ptr<const Layout> layout)
    : d(std::make_unique<Impl>(std::move(layout))) {}
PcmReader::~PcmReader() = default;

// Interleaved floats: totalSamples * channels * 4 bytes.
int64_t PcmReader::sizeBytes() const {
    return d->L->totalSamples * d->ch * int64_t(sizeof(float));
}

// Returns -1 for a failed decoder or a lost source and 0 at or past the end; positions need not
// fall on sample boundaries. Example, stereo: frameBytes 8, pos 13 and n 10 give v 1, skip 5 and
// count (5 + 10 + 7) / 8 = 2, and bytes 5 to 14 of those 16 are copied.
int64_t PcmReader::read(int64_t pos, char* buf, int64_t n) {
    if (d->failed || d->L->lost) return -1;
    const int64_t frameBytes = d->ch * int64_t(sizeof(float));
    n = std::min(n, sizeBytes() - pos);
    if (n <= 0) return 0;
    const int64_t v = pos / frameBytes;
    const int64_t skip = pos % frameBytes;
    const int64_t count = (skip + n + frameBytes - 1) / frameBytes;
    d->scratch.resize(size_t(count * d->ch));
    d->timeline(v, count, d->scratch.data());
    if (d->L->lost) return -1;
    std::memcpy(buf, reinterpret_cast<const char*>(d->scratch.data()) + skip, size_t(n));
    return n;
}

} // namespace mp3
