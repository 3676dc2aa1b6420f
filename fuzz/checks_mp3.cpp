// Properties of the frame scanner (also when its reads are cancelled and it
// resumes), the decoder's reader and the kept index's reader over arbitrary bytes.
#include "fuzz/checks.h"

#include "mp3/IndexCache.h"
#include "mp3/Mp3Decoder.h"
#include "mp3/Mp3Index.h"

#include <QFile>

#include <fcntl.h>
#include <vector>

namespace fuzzcheck {

namespace {

// The flag is never set, so lookups and reads that are given it are never aborted.
const std::atomic<bool> kNoAbort{false};
// Whole timelines are read only up to this size, to keep each input fast.
constexpr int64_t kReadAllLimit = 4 << 20;

// A finished index must have frame offsets that strictly ascend within the file, a past-end marker
// one frame after the last, and samples ready up to the end. The last sample must sit in a segment
// that ends exactly at the total.
std::string checkTimeline(const std::shared_ptr<mp3::Index>& ix) {
    const int64_t frames = ix->frameCount();
    int64_t last = -1;
    for (int64_t k = 0; k < frames; ++k) {
        const int64_t off = ix->frameOffset(k, kNoAbort);
        if (off <= last || off >= ix->fileBytes) return "frame offsets not ascending within the file";
        last = off;
    }
    if (ix->frameOffset(frames, kNoAbort) != mp3::Index::kPastEnd)
        return "a frame past the last one";
    const int64_t total = ix->totalSamples();
    if (total < 0 || ix->readySamples() != total) return "a complete index not ready to its end";
    mp3::Segment s;
    if (total > 0 && (ix->segmentAt(total - 1, s, kNoAbort) != 0 ||
                      s.timelineStart + s.samples != total))
        return "the last sample is not in the last segment";
    if (ix->segmentAt(total, s, kNoAbort) != mp3::Index::kPastEnd)
        return "a segment past the end of the timeline";

    mp3::PcmReader reader(ix, &kNoAbort);
    const int64_t size = reader.sizeBytes();
    // The stream holds 4 bytes per sample per channel, so 1152 samples in stereo make 9216 bytes.
    if (size != total * ix->channels * 4) return "the stream's size is not the timeline's";
    // The buffer's odd size keeps reads from lining up with any power-of-two boundary.
    std::vector<char> buf(65536 + 3);
    // Reads start at the beginning, just past the middle, 5 bytes before the end, at the end and
    // beyond it, and negative starts in tiny streams are skipped. Each read may return -1, but it
    // may never return more than the buffer or the bytes that remain, and it may return nothing
    // positive at or past the end.
    for (int64_t pos : {int64_t(0), size / 2 + 1, size - 5, size, size + 7}) {
        if (pos < 0) continue;
        const int64_t n = reader.read(pos, buf.data(), int64_t(buf.size()));
        if (n < -1 || n > int64_t(buf.size()) || n > std::max<int64_t>(0, size - pos) ||
            (pos >= size && n > 0))
            return "a read gave more than the timeline holds";
    }
    if (size <= kReadAllLimit) {
        int64_t pos = 0;
        while (pos < size) {
            const int64_t n = reader.read(pos, buf.data(), int64_t(buf.size()));
            // A negative result ends the full read without failing the check, but a zero before
            // the size is reached fails it.
            if (n <= 0) return n < 0 ? std::string() : "the timeline ended before its size";
            pos += n;
        }
        if (reader.read(pos, buf.data(), 16) != 0) return "bytes after the timeline's end";
    }
    return {};
}

std::string checkDecoded(const std::string& bytes, const mp3::FileKey& key) {
    mp3::KeptIndex kept;
    // A rejected input passes, and only an accepted one has to keep the properties below.
    if (!mp3::decodeIndex(bytes, key, kept)) return {};
    if (mp3::encodeIndex(key, kept) != bytes) return "an accepted index does not encode back the same";
    mp3::FileKey other = key;
    ++other.size;
    mp3::KeptIndex ignored;
    if (mp3::decodeIndex(bytes, other, ignored)) return "accepted for another file";
    // No MPEG audio frame is shorter than 24 bytes.
    if (int64_t(kept.offsets.size()) * 24 > key.size + 24) return "claims more frames than its file holds";
    int64_t last = -1;
    for (int64_t off : kept.offsets) {
        if (off <= last || off >= key.size) return "accepted offsets outside the file";
        last = off;
    }
    int64_t frame = 0, t = 0;
    for (const mp3::Segment& s : kept.segments) {
        // The segments must tile the frames and the timeline: each one starts at the running frame
        // count and sample total, and their sums must equal the offset count and totalSamples.
        if (s.firstFrame != frame || s.timelineStart != t || s.samples < 0) return "accepted segments that do not tile";
        frame += s.frameCount;
        t += s.samples;
    }
    if (t != kept.totalSamples || frame != int64_t(kept.offsets.size())) return "accepted a timeline that does not add up";
    return {};
}

// Cancels the reads numbered 1, 2, 4, 8, ...: each cancellation comes on a
// different kind of look, and the streaks between them grow, so that a walk
// that resumes always gets through.
class SparseCancels final : public mp3::ReadGate {
  public:
    bool beforeRead(mp3::FileReader&) override {
        ++calls_;
        // calls & (calls - 1) is zero only for powers of two, so calls 1, 2, 4 and 8 are cancelled
        // while 3, 5, 6 and 7 go through.
        if ((calls_ & (calls_ - 1)) != 0) return true;
        ++cancelled;
        return false;
    }
    void afterRead(int64_t, int64_t) override {}
    int64_t cancelled = 0;

  private:
    int64_t calls_ = 0;
};

struct ScanResult {
    std::vector<int64_t> offsets;
    std::vector<mp3::Segment> segments;
    std::string error;
};

ScanResult scan(int fd, int64_t size, mp3::ReadGate* gate) {
    // The probe reads through its own reader without a gate, so only the walk's reads can be
    // cancelled.
    mp3::FileReader r(fd, size, 16 << 10);
    const mp3::Probe p = mp3::probe(r);
    ScanResult out;
    // Input that the probe does not take as audio gives an empty result in both passes.
    if (!p.audio) return out;
    // Small reads, so that cancellations fall inside every kind of look.
    mp3::FileReader walkReader(fd, size, 200);
    walkReader.setGate(gate);
    mp3::Scanner s(p);
    // step is called until it returns false, so a cancelled read only pauses the walk and it goes
    // on from where it stopped.
    while (s.step(walkReader, 256, out.offsets)) {
    }
    out.segments = s.segments(true, 0);
    out.error = walkReader.error;
    return out;
}

bool sameSegments(const std::vector<mp3::Segment>& a, const std::vector<mp3::Segment>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // All six fields must match; a difference in any skip count alone makes the timelines
        // differ.
        const mp3::Segment &x = a[i], &y = b[i];
        if (x.firstFrame != y.firstFrame || x.frameCount != y.frameCount ||
            x.headSkip != y.headSkip || x.tailSkip != y.tailSkip ||
            x.timelineStart != y.timelineStart || x.samples != y.samples)
            return false;
    }
    return true;
}

// A walk whose reads are cancelled now and then (as a stop does) and that
// resumes each time is the walk that was never cancelled.
std::string checkCancelledWalk(int fd, int64_t size) {
    // The run without a gate is the reference. The gated run must match its frames, its segments
    // and even its error text, so a cancellation is never recorded as a read failure.
    const ScanResult whole = scan(fd, size, nullptr);
    SparseCancels cancels;
    const ScanResult resumed = scan(fd, size, &cancels);
    if (resumed.offsets != whole.offsets)
        return "a walk resumed after cancelled reads found other frames";
    if (!sameSegments(resumed.segments, whole.segments))
        return "a walk resumed after cancelled reads made another timeline";
    if (resumed.error != whole.error) return "a cancelled read passed for a failure";
    return {};
}

// This is 64-bit FNV-1a with its standard offset basis and prime, the sum that mends the checksum
// below.
uint64_t fnv1a(const char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= uint8_t(p[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

std::string checkMp3File(const QByteArray& input, const QString& workDir) {
    const QString path = workDir + QStringLiteral("/input.mp3");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(input) != input.size())
            return "cannot write the input";
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open the input";
    const mp3::Index::Opened opened = mp3::Index::open(fd, std::string());
    // A file that the index does not accept passes.
    if (!opened.index) return {};
    opened.index->start();
    if (!opened.index->waitComplete(60000)) return "the walk did not end";
    // A file that was just written and is still open must not be marked lost.
    if (opened.index->lost) return "a readable file reported lost";
    if (std::string r = checkCancelledWalk(opened.index->fd, opened.index->fileBytes); !r.empty())
        return r;
    return checkTimeline(opened.index);
}

std::string checkKeptIndex(const QByteArray& input) {
    const std::string bytes = input.toStdString();
    // The key is taken from where an index keeps it, so that inputs reach
    // past the key check; a second pass mends the checksum to reach the body.
    mp3::FileKey key;
    // The three signed fields and two unsigned ones are read as little-endian 64-bit values at
    // bytes 16 to 55, with the top bit masked off the signed ones so that they are never negative.
    // Inputs shorter than 56 bytes keep the default key.
    if (bytes.size() >= 56) {
        const auto u64 = [&](size_t at) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i)
                v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
            return v;
        };
        key = {int64_t(u64(16) & 0x7fffffffffffffffull), int64_t(u64(24) & 0x7fffffffffffffffull),
               int64_t(u64(32) & 0x7fffffffffffffffull), u64(40), u64(48)};
    }
    if (std::string r = checkDecoded(bytes, key); !r.empty()) return r;
    if (bytes.size() < 8) return {};
    std::string mended = bytes;
    // The last 8 bytes are replaced with the FNV-1a sum of all the bytes before them, stored low
    // byte first.
    const uint64_t sum = fnv1a(mended.data(), mended.size() - 8);
    for (int i = 0; i < 8; ++i)
        mended[mended.size() - 8 + size_t(i)] = char((sum >> (8 * i)) & 0xFF);
    return checkDecoded(mended, key);
}

} // namespace fuzzcheck
