// The PCM stream handed to libmpv: the decoded timeline of the file being
// loaded reaches mpv as a WAV stream of 32-bit floats, which FFmpeg seeks to
// the sample. (mpv's raw audio demuxer pads the last packet of a stream with
// stale memory, so it is not used.) mpv opens and reads the stream on its own
// threads; a read of a place the index has not reached yet waits there.
#pragma once

#include "player/Mp3Index.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <QByteArray>

#include <memory>
#include <mutex>

class PcmStreams {
  public:
    // Registers the stream protocol on an instance not yet initialised;
    // returns mpv's code.
    int registerWith(mpv_handle* mpv);
    // The address under which mpv's next load finds this file's timeline.
    QByteArray offer(std::shared_ptr<const mp3::Index> index);
    void withdraw();

  private:
    static int open(void* self, char* uri, mpv_stream_cb_info* info);
    std::mutex mutex_;
    QByteArray uri_;
    std::shared_ptr<const mp3::Index> index_;
    quint64 serial_ = 0;
};
