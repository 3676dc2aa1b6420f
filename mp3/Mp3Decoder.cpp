#include "mp3/Mp3Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mp3 {

namespace {

// Frames decoded ahead of a seek target: the bit reservoir reaches back up to
// 511 bytes, six frames at the lowest bit rates, and the filter bank needs one more.
constexpr int64_t kPrerollFrames = 10;

const std::atomic<bool> kNeverAbort{false};

} // namespace

struct PcmReader::Impl {
    std::shared_ptr<const Index> L;
    const std::atomic<bool>& abort;
    FileReader file;
    mpg123_handle* mh = nullptr;
    int spf;
    int ch;
    int64_t preroll = kPrerollFrames;
    int64_t curD = -1;     // decoded-stream index of pending[pendPos]
    int64_t nextFrame = 0; // next frame to feed
    std::vector<float> pending;
    size_t pendPos = 0; // in samples of one channel
    Segment seg;        // the segment read last
    bool haveSeg = false;
    std::vector<float> scratch;
    bool failed = false;
    bool gaveUp = false; // a wait for the walk ended without the frames

    Impl(std::shared_ptr<const Index> index, const std::atomic<bool>* abortFlag)
        : L(std::move(index)), abort(abortFlag ? *abortFlag : kNeverAbort),
          file(L->fd, L->fileBytes, 64 << 10), spf(L->samplesPerFrame), ch(L->channels) {
        // Playback's reads go first: the walk keeps off the medium meanwhile.
        file.setGate(&L->playbackReads());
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

    // The offset of frame k, or a negative Index code.
    int64_t frameOffset(int64_t k) {
        const int64_t e = L->frameOffset(k, abort);
        if (e < 0 || !L->cbr) return e;
        for (int64_t c : {e, e - 1, e + 1, e - 2, e + 2}) {
            const uint8_t* p = file.at(c, 4);
            Header h;
            if (p && parseHeader(p, h) && h.sampleRate == L->sampleRate) return c;
        }
        return e;
    }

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
        const int64_t off = frameOffset(nextFrame);
        if (off == Index::kGaveUp) gaveUp = true;
        if (off < 0) return false;
        ++nextFrame;
        const size_t before = pending.size();
        const size_t want = size_t(spf) * ch;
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
        if (!p && sourceGone()) {
            L->lost = true;
            return false;
        }
        pending.resize(before + want, 0.0f);
        return true;
    }

    // Indexed bytes that cannot be read, in a file now shorter than when it
    // was indexed or on a failing medium: silence from here on would pass for
    // the book, so the play must end as a failure. (A damaged header whose
    // length runs past the end of an intact file is just a damaged frame.)
    bool sourceGone() const {
        struct stat st {};
        return !file.error.empty() || ::fstat(L->fd, &st) != 0 || st.st_size < L->fileBytes;
    }

    // n samples of the decoded stream from index d into out.
    void produce(int64_t d, int64_t n, float* out) {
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

    // Up to n timeline samples from v into out, across segment boundaries;
    // returns how many, fewer at the end of the timeline or when a wait gave up.
    int64_t timeline(int64_t v, int64_t n, float* out) {
        int64_t done = 0;
        while (n > 0) {
            if (!haveSeg || v < seg.timelineStart || v >= seg.timelineStart + seg.samples) {
                const int64_t rc = L->segmentAt(v, seg, abort);
                haveSeg = rc == 0;
                if (rc == Index::kGaveUp) gaveUp = true;
                if (!haveSeg) return done;
            }
            const int64_t inSeg = v - seg.timelineStart;
            const int64_t take = std::min(n, seg.samples - inSeg);
            produce(seg.firstFrame * spf + seg.headSkip + inSeg, take, out);
            if (gaveUp || L->lost) return done;
            out += take * ch;
            v += take;
            n -= take;
            done += take;
        }
        return done;
    }
};

PcmReader::PcmReader(std::shared_ptr<const Index> index, const std::atomic<bool>* abort)
    : d(std::make_unique<Impl>(std::move(index), abort)) {}
PcmReader::~PcmReader() = default;

int64_t PcmReader::sizeBytes() const {
    if (!d->L->complete()) return -1;
    return d->L->totalSamples() * d->ch * int64_t(sizeof(float));
}

int64_t PcmReader::readyBytes() const {
    return d->L->readySamples() * d->ch * int64_t(sizeof(float));
}

int64_t PcmReader::read(int64_t pos, char* buf, int64_t n) {
    d->gaveUp = false;
    if (d->failed || d->L->lost || pos < 0) return -1;
    const int64_t frameBytes = d->ch * int64_t(sizeof(float));
    if (n <= 0) return 0;
    const int64_t v = pos / frameBytes;
    const int64_t skip = pos % frameBytes;
    const int64_t count = (skip + n + frameBytes - 1) / frameBytes;
    d->scratch.resize(size_t(count * d->ch));
    const int64_t got = d->timeline(v, count, d->scratch.data());
    if (d->L->lost || (d->gaveUp && got == 0)) return -1;
    const int64_t bytes = std::min(n, got * frameBytes - skip);
    if (bytes <= 0) return 0;
    std::memcpy(buf, reinterpret_cast<const char*>(d->scratch.data()) + skip, size_t(bytes));
    return bytes;
}

} // namespace mp3
