#include "mp3/Mp3Frames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace mp3 {

namespace {

std::atomic<int> gReadsUnderWay{0};
std::atomic<uint64_t> gReadsDone{0};

// The decoder's own delay; encoders count their delay and padding without it.
constexpr int64_t kDecoderDelay = 529;
// LAME's encoder delay, assumed for layer III streams that do not state theirs.
constexpr int64_t kDefaultEncoderDelay = 576;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}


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
        const int64_t size = le32(p + 12) + ((le32(p + 20) & 0x80000000u) ? 32 : 0);
        if (size >= 32 && size <= end) return size;
    }
    return 0;
}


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
        const uint8_t* d = p + i + 21;
        t.delay = (d[0] << 4) | (d[1] >> 4);
        t.padding = ((d[1] & 0x0F) << 8) | d[2];
    }
    return t;
}

// A header at off that is followed by `count` more frames of the same stream
// (or by the end of the audio).
bool chainAt(FileReader& r, int64_t off, int64_t end, int count, Header& first) {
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

int64_t findSync(FileReader& r, int64_t from, int64_t limit, int64_t end, int chain, Header& h) {
    for (int64_t off = from; off < limit && off + 4 <= end; ++off) {
        const uint8_t* p = r.at(off, 4);
        if (!p) return -1;
        if (p[0] == 0xFF && chainAt(r, off, end, chain, h)) return off;
        // A chain cut by a cancelled read proves nothing: the next place is no answer.
        if (r.interrupted()) return -1;
    }
    return -1;
}


// Samples an encoder run drops at its start.
int64_t headSkipOf(const InfoTag& tag, const Header& ref) {
    if (tag.delay >= 0) return tag.delay + kDecoderDelay;
    return ref.layer == 3 ? kDefaultEncoderDelay + kDecoderDelay : 0;
}

} // namespace

int readsUnderWay() {
    return gReadsUnderWay;
}

uint64_t readsDone() {
    return gReadsDone;
}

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
    h.sideInfoEnd = 4 + crc +
                    (h.layer != 3     ? 0
                     : h.version == 1 ? (h.channels == 1 ? 17 : 32)
                                      : (h.channels == 1 ? 9 : 17));
    return h.size >= 21;
}


bool sameStream(const Header& a, const Header& b) {
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}


const uint8_t* FileReader::fill(int64_t off, int64_t len) {
    interrupted_ = false;
    if (off < 0 || len < 0 || off + len > size_) return nullptr;
    if (gate_ && !gate_->beforeRead(*this)) {
        interrupted_ = true;
        return nullptr;
    }
    // A reader moving on reads on from the buffer's end, keeping what it still
    // needs: its reads are then one sequential stream to the medium.
    const int64_t bufEnd = bufOff_ + bufLen_;
    const bool onward = bufLen_ > 0 && off >= bufOff_ && off <= bufEnd + 8192;
    const int64_t from = onward ? std::min(off, bufEnd) : off;
    const int64_t want =
        std::min<int64_t>(std::max<int64_t>(int64_t(chunk_), off - from + len), size_ - from);
    buf_.resize(size_t(std::max<int64_t>(int64_t(buf_.size()), want)));
    int64_t got = 0;
    if (onward && off < bufEnd) {
        got = bufEnd - off;
        std::memmove(buf_.data(), buf_.data() + (off - bufOff_), size_t(got));
    }
    bool cancelled = false;
    for (bool first = true; got < want; first = false) {
        if (!first && gate_ && !gate_->beforeRead(*this)) {
            cancelled = true;
            break;
        }
        const auto t0 =
            gate_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        ++gReadsUnderWay;
        const ssize_t r = ::pread(fd_, buf_.data() + got, size_t(want - got), from + got);
        const int err = errno;
        --gReadsUnderWay;
        ++gReadsDone;
        if (gate_)
            gate_->afterRead(std::max<ssize_t>(r, 0),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
        if (r < 0 && err == EINTR) continue;
        if (r <= 0) {
            // Nothing where the file had bytes when it was opened: it was cut
            // short (or its medium lies), which is no end of the audio.
            error = r < 0 ? std::strerror(err) : kFileShrank;
            break;
        }
        got += r;
    }
    bufOff_ = from;
    bufLen_ = got;
    if (got >= off - from + len) return buf_.data() + (off - from);
    interrupted_ = cancelled;
    return nullptr;
}

bool FileReader::matches(int64_t off, const char* text) {
    const auto n = int64_t(std::strlen(text));
    const uint8_t* p = at(off, n);
    return p && std::memcmp(p, text, size_t(n)) == 0;
}

namespace {

// Headers agree with one bit rate all through: check where a few frames fall.
bool tryConstantBitrate(FileReader& r, Probe& P) {
    const InfoTag& tag = P.tag;
    const Header& info = P.ref;
    const int64_t first = P.first, end = P.end;
    if (!tag.isCbr || tag.frames <= 0 || tag.bytes <= 0) return false;
    if (tag.bytes != end - first && tag.bytes != end - first - info.size) return false;
    const int64_t firstAudio = first + info.size;
    const uint8_t* p = r.at(firstAudio, 4);
    Header h;
    if (!p || !parseHeader(p, h) || !sameStream(h, info)) return false;
    const double expect = double(tag.frames) * h.exactSize;
    if (std::abs(double(end - firstAudio) - expect) > 2.0) return false;
    // A file whose frames do not sit where the arithmetic says is scanned instead.
    for (int64_t k : {tag.frames / 3, 2 * tag.frames / 3, tag.frames - 1}) {
        const int64_t est = std::llround(double(firstAudio) + double(k) * h.exactSize);
        const uint8_t* q = r.at(est, 4);
        Header hk;
        bool ok = q && parseHeader(q, hk) && hk.bitrate == h.bitrate && sameStream(hk, h);
        if (!ok) {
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
        if (!ok) return false;
    }
    P.cbr = true;
    P.cbrFirst = firstAudio;
    P.cbrFrameBytes = h.exactSize;
    P.cbrFrames = tag.frames;
    return true;
}

// The length a file's headers suggest before its frames are walked. An info
// header counts the frames only when its byte count is the whole audio's (a
// joined file keeps the first part's header); otherwise runs of frames are
// looked at in a few places (the start, a third and two thirds in, the end),
// and the bytes between two such places are taken at the smaller of the two
// frame sizes found there. That guess errs long, never short, over a book
// joined of parts at different bit rates (and a VBR file's runs), so that a
// saved place near the end is not mistaken for one past it: the walk puts
// it right.
int64_t estimateSamples(FileReader& r, const Probe& P) {
    const int64_t spf = P.ref.samplesPerFrame;
    const int64_t head = headSkipOf(P.tag, P.ref);
    const int64_t audio = P.end - P.first;
    if (P.tag.present && P.tag.frames > 0 &&
        (P.tag.bytes == audio || P.tag.bytes == audio - P.ref.size))
        return std::max<int64_t>(0, P.tag.frames * spf - head);
    struct Run {
        int64_t at;
        double perFrame;
    };
    std::vector<Run> runs;
    constexpr int64_t kTail = 8 << 10;
    for (int64_t from : {P.first, P.first + audio / 3, P.first + 2 * audio / 3,
                         std::max(P.first, P.end - kTail)}) {
        if (!runs.empty() && from <= runs.back().at) continue;
        Header h;
        int64_t pos = findSync(r, from, from + (8 << 10), P.end, 2, h);
        const int64_t at = pos;
        int64_t bytes = 0, frames = 0;
        for (int n = 0; pos >= 0 && n < 64 && pos + 4 <= P.end; ++n) {
            const uint8_t* p = r.at(pos, 4);
            if (!p || !parseHeader(p, h) || !sameStream(h, P.ref)) break;
            pos += h.size;
            bytes += h.size;
            ++frames;
        }
        if (frames > 0) runs.push_back({at, double(bytes) / double(frames)});
    }
    if (runs.empty()) return 0;
    double frames = double(runs.front().at - P.first) / runs.front().perFrame +
                    double(P.end - runs.back().at) / runs.back().perFrame;
    for (size_t i = 1; i < runs.size(); ++i)
        frames += double(runs[i].at - runs[i - 1].at) /
                  std::min(runs[i].perFrame, runs[i - 1].perFrame);
    return std::max<int64_t>(0, std::llround(frames) * spf - head);
}

} // namespace

Probe probe(FileReader& r) {
    Probe P;
    P.fileBytes = r.size();
    int64_t pos = 0;
    while (const int64_t tag = id3v2Size(r, pos))
        pos += tag;
    int64_t end = r.size();
    while (const int64_t tag = trailingTagSize(r, end))
        end -= tag;
    P.first = findSync(r, pos, pos + (128 << 10), end, 3, P.ref);
    P.end = end;
    if (P.first < 0) {
        P.error = r.error;
        return P;
    }
    P.audio = true;
    P.tag = readInfoTag(r, P.first, P.ref);
    if (!tryConstantBitrate(r, P)) P.estimatedSamples = estimateSamples(r, P);
    return P;
}

namespace {

void finishSegment(Segment& seg, const InfoTag& tag, int64_t runBytes, int64_t infoBytes,
                   const Header& ref) {
    const int64_t spf = ref.samplesPerFrame;
    const bool trusted = tag.present && tag.bytes >= 0 &&
                         (tag.bytes == runBytes || tag.bytes == runBytes - infoBytes) &&
                         (tag.frames < 0 || tag.frames == seg.frameCount);
    const int64_t head = headSkipOf(tag, ref);
    int64_t tail = 0;
    if (trusted && tag.padding >= 0) tail = std::max<int64_t>(0, tag.padding - kDecoderDelay);
    const int64_t total = seg.frameCount * spf;
    seg.headSkip = std::min(head, total);
    seg.tailSkip = std::min(tail, total - seg.headSkip);
    seg.samples = total - seg.headSkip - seg.tailSkip;
}

} // namespace

std::vector<Segment> cbrSegments(const Probe& p) {
    Segment s;
    s.frameCount = p.cbrFrames;
    finishSegment(s, p.tag, p.end - p.first, p.ref.size, p.ref);
    if (s.samples <= 0) return {};
    return {s};
}

Scanner::Scanner(const Probe& p) : Scanner(p, p.first) {}

Scanner::Scanner(const Probe& p, int64_t from)
    : ref_(p.ref), pos_(from), end_(p.end), runs_(1), cache_(256) {}

int64_t Scanner::frameNear(FileReader& r, const Probe& p, int64_t from) {
    // A long run: a false sync in the audio data rarely chains this far.
    constexpr int kChain = 16;
    Header h;
    const int64_t at = findSync(r, from, from + (64 << 10), p.end, kChain, h);
    return at >= 0 && sameStream(h, p.ref) ? at : -1;
}

void Scanner::join(const Scanner& tail) {
    const int64_t base = frames_;
    auto from = tail.runs_.begin();
    // Frames before tail's first info frame belong to this walk's current run.
    if (!from->tag.present) {
        runs_.back().seg.frameCount += from->seg.frameCount;
        runs_.back().bytes += from->bytes;
        ++from;
    } else if (runs_.back().seg.frameCount == 0 && !runs_.back().tag.present) {
        runs_.pop_back();
    }
    for (; from != tail.runs_.end(); ++from) {
        runs_.push_back(*from);
        runs_.back().seg.firstFrame += base;
    }
    frames_ += tail.frames_;
    pos_ = tail.pos_;
}

bool Scanner::step(FileReader& r, int64_t maxFrames, std::vector<int64_t>& offsets) {
    const int64_t stopAt = frames_ + maxFrames;
    // A cancelled read leaves the walk before the frame it was reading, its
    // state untouched; each look below that may have needed a read checks.
    r.clearInterrupted();
    // Long files have millions of frames but few distinct headers.
    while (pos_ + 4 <= end_) {
        if (frames_ >= stopAt || pos_ >= limit_) return true;
        // 40 bytes cover the header and where an info tag would say so.
        const uint8_t* p = r.at(pos_, std::min<int64_t>(40, end_ - pos_));
        if (!p) return r.interrupted();
        const uint32_t key = be32(p) | 1; // never 0, the empty slot's key
        CachedHeader& slot = cache_[p[2]];
        bool valid = slot.key == key;
        Header parsed;
        if (!valid && parseHeader(p, parsed) && sameStream(parsed, ref_)) {
            slot = {key, parsed};
            valid = true;
        }
        const Header& h = slot.h;
        if (valid && h.size <= end_ - pos_) {
            // Bytes of this frame within the 40 read.
            const int probeLen = std::min(h.size, 40);
            const uint8_t* t = p + h.sideInfoEnd;
            const bool maybeInfo =
                h.layer == 3 &&
                ((h.sideInfoEnd + 4 <= probeLen &&
                  ((t[0] == 'X' && std::memcmp(t, "Xing", 4) == 0) ||
                   (t[0] == 'I' && std::memcmp(t, "Info", 4) == 0))) ||
                 (probeLen >= 40 && p[36] == 'V' && std::memcmp(p + 36, "VBRI", 4) == 0));
            const InfoTag tag = maybeInfo ? readInfoTag(r, pos_, h) : InfoTag{};
            if (r.interrupted()) return true;
            if (tag.present) {
                // Each encoder run of a joined file starts with its own info frame.
                if (runs_.back().seg.frameCount > 0 || runs_.back().tag.present)
                    runs_.emplace_back();
                runs_.back().seg.firstFrame = frames_;
                runs_.back().tag = tag;
                runs_.back().infoBytes = h.size;
                runs_.back().bytes = h.size;
            } else {
                offsets.push_back(pos_);
                ++frames_;
                ++runs_.back().seg.frameCount;
                runs_.back().bytes += h.size;
            }
            pos_ += h.size;
            continue;
        }
        const int64_t id3 = id3v2Size(r, pos_);
        if (r.interrupted()) return true;
        if (id3) {
            pos_ += id3;
            continue;
        }
        const bool id3v1 = r.matches(pos_, "TAG");
        if (r.interrupted()) return true;
        if (id3v1 && pos_ + 128 <= end_) {
            pos_ += 128;
            continue;
        }
        Header other;
        const int64_t next = findSync(r, pos_ + 1, end_, end_, 2, other);
        if (r.interrupted()) return true;
        // A stream changing its sample rate cannot be one timeline: it ends there.
        if (next < 0 || !sameStream(other, ref_)) {
            pos_ = end_;
            return false;
        }
        pos_ = next;
    }
    return false;
}

std::vector<Segment> Scanner::segments(bool final, int64_t margin) const {
    std::vector<Segment> out;
    int64_t t = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        const Run& run = runs_[i];
        if (run.seg.frameCount == 0) continue;
        Segment s = run.seg;
        if (final || i + 1 < runs_.size()) {
            finishSegment(s, run.tag, run.bytes, run.infoBytes, ref_);
        } else {
            const int64_t total = s.frameCount * ref_.samplesPerFrame;
            s.headSkip = std::min(headSkipOf(run.tag, ref_), total);
            s.samples = std::max<int64_t>(0, total - s.headSkip - margin);
        }
        s.timelineStart = t;
        t += s.samples;
        out.push_back(s);
    }
    return out;
}

} // namespace mp3
