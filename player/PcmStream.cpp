/*
 * Serves the offered file's decoded float samples to mpv under its own protocol. offer keeps one
 * index under a fresh serial URI and returns the rawaudio demuxer options. open, called on mpv's
 * thread, gives each stream a Cookie with its own reader and read position, plus the callbacks.
 * Reads past the decoded end return zeros up to the packet-padded size, and seeks beyond the bytes
 * already reachable are refused. withdraw clears the offer, so later opens fail.
 */
#include "player/PcmStream.h"

#include "mp3/Mp3Decoder.h"
#include "player/MpvLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr char kProtocol[] = "vorlekpcm";

// Packets of an eighth of a second, as mpv's raw audio demuxer cuts them.
int64_t packetBytes(const mp3::Index& index) {
    // Integer division truncates the frame count: 44100 Hz stereo gives 5512 frames * 2 channels *
    // 4 bytes = 44096 bytes.
    return int64_t(index.sampleRate / 8) * index.channels * int64_t(sizeof(float));
}

struct Cookie {
    explicit Cookie(const std::shared_ptr<const mp3::Index>& index)
        : reader(index, &cancelled), packet(packetBytes(*index)) {}
    std::atomic<bool> cancelled{false};
    mp3::PcmReader reader;
    const int64_t packet;
    int64_t pos = 0;
    // The timeline padded to whole packets; -1 while the index grows.
    int64_t size() const {
        const int64_t pcm = reader.sizeBytes();
        // Rounds up to a whole packet: with 44096-byte packets, 100000 bytes of PCM give (100000 +
        // 44095) / 44096 = 3 packets, 132288 bytes.
        return pcm < 0 ? -1 : (pcm + packet - 1) / packet * packet;
    }
};

int64_t streamRead(void* cookie, char* buf, uint64_t nbytes) {
    auto* s = static_cast<Cookie*>(cookie);
    int64_t n = s->reader.read(s->pos, buf, int64_t(nbytes));
    // A zero from the reader is taken as the end of the PCM. While the size is still unknown (-1),
    // the clamp gives 0, so the read reports the end too.
    if (n == 0) {
        // Past the timeline's end (known by now): silence to the packet's end.
        n = std::clamp<int64_t>(s->size() - s->pos, 0, int64_t(nbytes));
        std::memset(buf, 0, size_t(n));
    }
    if (n > 0) s->pos += n;
    return n;
}

// While the index grows, a place it has not reached is refused: a read there
// would wait for the walk. (The player seeks only to places reached.)
int64_t streamSeek(void* cookie, int64_t offset) {
    auto* s = static_cast<Cookie*>(cookie);
    const int64_t size = s->size();
    // While the size is unknown, the bytes the reader already has set the limit. A seek exactly to
    // the limit is allowed.
    const int64_t limit = size >= 0 ? size : s->reader.readyBytes();
    if (offset < 0 || offset > limit) return MPV_ERROR_GENERIC;
    s->pos = offset;
    return offset;
}

int64_t streamSize(void* cookie) {
    const int64_t size = static_cast<Cookie*>(cookie)->size();
    // An unknown size is reported as unsupported rather than passed on as -1.
    return size < 0 ? int64_t(MPV_ERROR_UNSUPPORTED) : size;
}

void streamClose(void* cookie) {
    delete static_cast<Cookie*>(cookie);
}

void streamCancel(void* cookie) {
    // Only sets the flag the reader was given in the constructor; the Cookie itself is freed later
    // by streamClose.
    static_cast<Cookie*>(cookie)->cancelled = true;
}

} // namespace

int PcmStreams::registerWith(mpv_handle* mpv) {
    return mpvLib().stream_cb_add_ro(mpv, kProtocol, this, &PcmStreams::open);
}

int PcmStreams::open(void* self, char* uri, mpv_stream_cb_info* info) {
    auto* streams = static_cast<PcmStreams*>(self);
    std::shared_ptr<const mp3::Index> index;
    {
        std::lock_guard lock(streams->mutex_);
        // Only the most recently offered URI opens. After withdraw, index_ is null, so every open
        // fails.
        if (streams->uri_ == uri) index = streams->index_;
    }
    if (!index) return MPV_ERROR_LOADING_FAILED;
    // The Cookie holds its own shared reference, so a later offer or withdraw does not free the
    // index under an open stream. streamClose deletes it.
    info->cookie = new Cookie(index);
    info->read_fn = streamRead;
    info->seek_fn = streamSeek;
    info->size_fn = streamSize;
    info->close_fn = streamClose;
    info->cancel_fn = streamCancel;
    return 0;
}

PcmStreams::Offer PcmStreams::offer(std::shared_ptr<const mp3::Index> index) {
    Offer o;
    // Read before the index is moved into the member below.
    o.endGiven = index->complete();
    o.options = {{"demuxer", "rawaudio"},
                 {"demuxer-rawaudio-format", "floatle"},
                 {"demuxer-rawaudio-rate", QByteArray::number(index->sampleRate)},
                 {"demuxer-rawaudio-channels", QByteArray::number(index->channels)},
                 {"end", o.endGiven ? endOf(*index) : QByteArray("none")}};
    std::lock_guard lock(mutex_);
    // The serial makes each offer's URI distinct, so an open of an earlier URI fails instead of
    // receiving the new index.
    o.uri = uri_ = QByteArray(kProtocol) + "://" + QByteArray::number(++serial_);
    index_ = std::move(index);
    return o;
}

QByteArray PcmStreams::endOf(const mp3::Index& index) {
    // Seconds with nine decimals: 441000 samples at 44100 Hz give "10.000000000".
    return QByteArray::number(double(index.totalSamples()) / index.sampleRate, 'f', 9);
}

void PcmStreams::withdraw() {
    std::lock_guard lock(mutex_);
    index_.reset();
    uri_.clear();
}
