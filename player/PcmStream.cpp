#include "player/PcmStream.h"

#include "player/Mp3Decoder.h"
#include "player/MpvLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr char kProtocol[] = "vorlekpcm";

QByteArray wavHeader(int rate, int channels, int64_t dataBytes) {
    QByteArray h;
    auto put = [&h](quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            h.append(char((v >> (8 * i)) & 0xFF));
    };
    // Sizes past 4 GB do not fit, nor does a size not yet known; FFmpeg reads
    // such a data chunk to the end.
    const quint32 data = dataBytes < 0 || dataBytes + 36 > 0xFFFFFFFFLL ? 0xFFFFFFFFu
                                                                        : quint32(dataBytes);
    h += "RIFF";
    put(data == 0xFFFFFFFFu ? data : data + 36, 4);
    h += "WAVEfmt ";
    put(16, 4);
    put(3, 2); // IEEE float
    put(quint32(channels), 2);
    put(quint32(rate), 4);
    put(quint32(rate * channels * 4), 4);
    put(quint32(channels * 4), 2);
    put(32, 2);
    h += "data";
    put(data, 4);
    return h;
}

struct Cookie {
    explicit Cookie(std::shared_ptr<const mp3::Index> index)
        : reader(index, &cancelled) {
        header = wavHeader(index->sampleRate, index->channels, reader.sizeBytes());
    }
    std::atomic<bool> cancelled{false};
    mp3::PcmReader reader;
    QByteArray header;
    int64_t pos = 0;
    // -1 while the index grows: the stream then ends where the reads end.
    int64_t size() const {
        const int64_t pcm = reader.sizeBytes();
        return pcm < 0 ? -1 : header.size() + pcm;
    }
};

int64_t streamRead(void* cookie, char* buf, uint64_t nbytes) {
    auto* s = static_cast<Cookie*>(cookie);
    int64_t n = 0;
    if (s->pos < s->header.size()) {
        n = std::min<int64_t>(int64_t(nbytes), s->header.size() - s->pos);
        std::memcpy(buf, s->header.constData() + s->pos, size_t(n));
    } else {
        n = s->reader.read(s->pos - s->header.size(), buf, int64_t(nbytes));
    }
    if (n > 0) s->pos += n;
    return n;
}

// While the index grows, a place it has not reached is refused: FFmpeg looks
// for chunks past the data of a WAV whose size it does not know, and a read
// there would wait for the whole walk. (The player seeks only to places reached.)
int64_t streamSeek(void* cookie, int64_t offset) {
    auto* s = static_cast<Cookie*>(cookie);
    const int64_t size = s->size();
    const int64_t limit = size >= 0 ? size : s->header.size() + s->reader.readyBytes();
    if (offset < 0 || offset > limit) return MPV_ERROR_GENERIC;
    s->pos = offset;
    return offset;
}

int64_t streamSize(void* cookie) {
    const int64_t size = static_cast<Cookie*>(cookie)->size();
    return size < 0 ? int64_t(MPV_ERROR_UNSUPPORTED) : size;
}

void streamClose(void* cookie) {
    delete static_cast<Cookie*>(cookie);
}

void streamCancel(void* cookie) {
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
        if (streams->uri_ == uri) index = streams->index_;
    }
    if (!index) return MPV_ERROR_LOADING_FAILED;
    info->cookie = new Cookie(std::move(index));
    info->read_fn = streamRead;
    info->seek_fn = streamSeek;
    info->size_fn = streamSize;
    info->close_fn = streamClose;
    info->cancel_fn = streamCancel;
    return 0;
}

QByteArray PcmStreams::offer(std::shared_ptr<const mp3::Index> index) {
    std::lock_guard lock(mutex_);
    uri_ = QByteArray(kProtocol) + "://" + QByteArray::number(++serial_);
    index_ = std::move(index);
    return uri_;
}

void PcmStreams::withdraw() {
    std::lock_guard lock(mutex_);
    index_.reset();
    uri_.clear();
}
