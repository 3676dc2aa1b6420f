// The decoder's reader: an indexed MPEG audio file as an exact PCM timeline of
// interleaved 32-bit float samples. Any sample is reached by decoding a few
// frames from a known byte offset, however long the file.
#pragma once

#include "mp3/Mp3Index.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace mp3 {

// One reader per consumer thread; the index may be shared.
class PcmReader {
  public:
    // A read waiting for the walk gives up once *abort is set.
    PcmReader(std::shared_ptr<const Index> index, const std::atomic<bool>* abort);
    ~PcmReader();
    PcmReader(const PcmReader&) = delete;
    PcmReader& operator=(const PcmReader&) = delete;

    // The timeline's size in bytes, or -1 while the index still grows.
    int64_t sizeBytes() const;
    // Bytes of the timeline whose frames the index has reached.
    int64_t readyBytes() const;
    // Fills buf from byte offset pos of the timeline; returns the bytes given,
    // 0 at the end, -1 on a decoder failure, when the file is lost, or when a
    // wait for the walk gave up.
    int64_t read(int64_t pos, char* buf, int64_t n);

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace mp3
