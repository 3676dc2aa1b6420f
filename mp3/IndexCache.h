// The frame indexes kept between runs, so that a book that needed a walk over
// all its frames resumes at once at every later start. A cache only: deleting
// it costs time, nothing else. Its files are read as hostile input: anything
// that does not check out is ignored (and later rebuilt), never trusted.
#pragma once

#include "mp3/Mp3Frames.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mp3 {

// What tells a changed file from the one indexed, cheaply.
struct FileKey {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    uint64_t headHash = 0; // of the first 4 KiB
    uint64_t tailHash = 0; // of the last 4 KiB
    bool operator==(const FileKey&) const = default;
};

// Reads the file's first and last bytes through r.
FileKey fileKey(FileReader& r, int64_t mtimeSec, int64_t mtimeNsec);

struct KeptIndex {
    int sampleRate = 0;
    int channels = 0;
    int samplesPerFrame = 0;
    std::vector<int64_t> offsets; // of every audio frame, ascending
    std::vector<Segment> segments;
    int64_t totalSamples = 0;
};

std::string encodeIndex(const FileKey& key, const KeptIndex& index);
// False unless the bytes are a whole, consistent index of the file `key` names.
bool decodeIndex(const std::string& bytes, const FileKey& key, KeptIndex& out);

// $XDG_CACHE_HOME/Vorlek, or ~/.cache/Vorlek.
std::string cacheDir();
// The cache file for the file at `path` (its name bytes).
std::string cacheFileFor(const std::string& path);

// The index kept for `key` in `file`, if any checks out; a use counts as
// recent for the size bound.
bool loadIndex(const std::string& file, const FileKey& key, KeptIndex& out);
// Written whole or not at all (a temporary file renamed over the old one);
// then the least recently used files go until the folder holds at most
// kCacheLimitBytes.
void storeIndex(const std::string& file, const FileKey& key, const KeptIndex& index);
constexpr int64_t kCacheLimitBytes = 64 << 20;

} // namespace mp3
