// The PCM stream handed to libmpv: the decoded timeline of the file being
// loaded reaches mpv as raw 32-bit float samples through mpv's own raw audio
// demuxer, which seeks to the sample and reads packets of an eighth of a
// second. (FFmpeg's demuxer, with a WAV header, zeroes a 10 MiB probe buffer
// at every load, a peak of memory, and cuts smaller packets, more work per
// second of sound.) The raw demuxer fills a short last packet with stale
// memory, so the stream is padded with silence to whole packets, which the
// load's "end" keeps from being heard. mpv opens and reads the stream on its
// own threads; a read of a place the index has not reached yet waits there.
//
// Threads: registerWith, offer and withdraw run on the thread that owns the
// engine instance; mpv's threads open, read and close streams. What they
// share, the file offered and its index, is under mutex_; each open stream
// holds its own reference to the index.
#pragma once

#include "mp3/Mp3Index.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <QByteArray>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class PcmStreams {
  public:
    // Registers the stream protocol on an instance not yet initialised;
    // returns mpv's code.
    int registerWith(mpv_handle* mpv);
    struct Offer {
        QByteArray uri;     // where mpv's next load finds this file's timeline
        // The engine's options for the load: the demuxer, and the end once
        // known ("none" before).
        std::vector<std::pair<QByteArray, QByteArray>> options;
        bool endGiven = false; // the options hold the exact end
    };
    Offer offer(std::shared_ptr<const mp3::Index> index);
    // The timeline's end in seconds, for mpv's "end"; exact once the index is
    // complete (a growing file's is set when its walk ends).
    static QByteArray endOf(const mp3::Index& index);
    void withdraw();

  private:
    static int open(void* self, char* uri, mpv_stream_cb_info* info);
    std::mutex mutex_;
    QByteArray uri_;
    std::shared_ptr<const mp3::Index> index_;
    quint64 serial_ = 0;
};
