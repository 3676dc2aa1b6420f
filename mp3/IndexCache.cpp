/*
 * Keeps frame indexes on disk between runs, one file per audio path under the user's cache folder.
 * storeIndex serializes through encodeIndex, writes a temporary file, renames it into place and
 * then trims the folder with evict. loadIndex reads a file no larger than largestCopy allows for
 * the audio file's size. It accepts the file only when decodeIndex finds the stored FileKey equal
 * to the caller's, the checksum right and every count and offset consistent. A successful load
 * renews the file's modification time, which is what evict sorts on when it drops the least
 * recently used copies.
 */
#include "mp3/IndexCache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mp3 {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'L', 'E', 'K', 'I', 'X'};
// The layout of the file and the rules of the walk that made it: a copy made
// by other rules is ignored.
constexpr uint32_t kLayout = 1;
// The layout number goes in the high 32 bits, combined with kScanRules, so a change to either
// makes every older copy fail the version check in decodeIndex.
constexpr uint64_t kVersion = uint64_t(kLayout) << 32 | kScanRules;
constexpr int64_t kKeyBytes = 4096;
// Beyond any audio file; keeps every product below in range.
constexpr int64_t kMaxFileBytes = int64_t(1) << 40;
// Below the smallest MPEG audio frame (24 bytes): no two frames lie closer.
constexpr int64_t kMinFrameBytes = 21;
// The most a segment and a frame's offset take in a copy.
constexpr int64_t kSegmentBytes = 48;
// A gap below kMaxFileBytes (2^40) has at most 42 significant bits, which is six varint bytes of
// seven bits each.
constexpr int64_t kMaxOffsetBytes = 6;
constexpr char kSuffix[] = ".idx";

// Xors each byte into h, then multiplies by a fixed constant; passing an earlier result as h
// continues the hash over more bytes.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

class Writer {
  public:
    void raw(const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
    // Least significant byte first; Reader::u64 reverses this.
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
    }
    // Seven bits per byte, low bits first, with the top bit marking that more bytes follow: 300
    // becomes 0xAC 0x02.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(char((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(char(v));
    }
    std::string out;
};

class Reader {
  public:
    explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
    // Fails without moving when fewer than n bytes remain.
    bool raw(void* dst, size_t n) {
        if (size_t(end_ - p_) < n) return false;
        std::memcpy(dst, p_, n);
        p_ += n;
        return true;
    }
    bool u64(uint64_t& v) {
        uint8_t b[8];
        if (!raw(b, 8)) return false;
        v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | b[i];
        return true;
    }
    // Rejects values above INT64_MAX, so a decoded signed field is never negative.
    bool i64(int64_t& v) {
        uint64_t u = 0;
        if (!u64(u) || u > uint64_t(INT64_MAX)) return false;
        v = int64_t(u);
        return true;
    }
    bool varint(uint64_t& v) {
        v = 0;
        // At most ten bytes are read. At shift 63 only one bit of the last byte fits, so it must
        // be 0 or 1. A final zero byte after the first, as in 0x80 0x00, is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return false;
            const auto b = uint8_t(*p_++);
            v |= uint64_t(b & 0x7F) << shift;
            // Only the shortest form, as written: one index, one encoding.
            if (!(b & 0x80)) return (shift == 0 || b != 0) && (shift < 63 || b <= 1);
        }
        return false;
    }
    size_t left() const { return size_t(end_ - p_); }

  private:
    const char* p_;
    const char* end_;
};

// 40 bytes in field order; decodeIndex compares these bytes whole rather than parsing them.
void putKey(Writer& w, const FileKey& k) {
    w.u64(uint64_t(k.size));
    w.u64(uint64_t(k.mtimeSec));
    w.u64(uint64_t(k.mtimeNsec));
    w.u64(k.headHash);
    w.u64(k.tailHash);
}

// Each value is checked only against its own list; no pairing of rate and frame length is
// required.
bool validFormat(int rate, int channels, int spf) {
    static const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates) &&
           (channels == 1 || channels == 2) && (spf == 384 || spf == 576 || spf == 1152);
}

// The segments cover the frames in order and add up to the timeline.
bool validSegments(const KeptIndex& x) {
    // Example: 10 offsets with spf 1152 and one segment {firstFrame 0, frameCount 10, headSkip
    // 1105, tailSkip 0, samples 10415, timelineStart 0} pass only if totalSamples is 10415.
    int64_t frame = 0, t = 0;
    for (const Segment& s : x.segments) {
        if (s.firstFrame != frame || s.frameCount <= 0 || s.headSkip < 0 || s.tailSkip < 0 ||
            s.samples < 0 || s.timelineStart != t ||
            s.frameCount > int64_t(x.offsets.size()) - frame ||
            s.headSkip + s.tailSkip + s.samples != s.frameCount * x.samplesPerFrame)
            return false;
        frame += s.frameCount;
        t += s.samples;
    }
    return frame == int64_t(x.offsets.size()) && t == x.totalSamples && t > 0;
}

// The largest copy a file of this size can have: what is read of a copy (and
// so the memory it takes) is bounded by its book, whatever the copy claims.
int64_t largestCopy(int64_t fileBytes) {
    // Example: a 21,000,000-byte file allows 1,000,000 frames and so 256 + 54,000,000 bytes.
    // Larger files hit kCacheLimitBytes. The 256 covers the fixed header and checksum, which take
    // 112 bytes.
    const int64_t frames = std::clamp<int64_t>(fileBytes, 0, kMaxFileBytes) / kMinFrameBytes;
    return std::min<int64_t>(kCacheLimitBytes,
                             256 + frames * (kSegmentBytes + kMaxOffsetBytes));
}

// The cache folder is used only when it is a folder of this user's own, not a
// link: another user's folder could feed us indexes, or take our writes.
bool ownFolder(const std::string& dir) {
    struct stat st {};
    // lstat does not follow a final symlink, so a link to a folder is not S_ISDIR and fails.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string readWhole(const std::string& file, int64_t limit) {
    // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps open from waiting on a FIFO. A
    // non-regular file, or one over limit, yields an empty string, which decodeIndex rejects as
    // too short.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    std::string s;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit) {
        s.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < s.size()) {
            const ssize_t r = ::read(fd, s.data() + got, s.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        // A short read keeps only what was read, which then fails the checksum or a length check.
        s.resize(got);
    }
    ::close(fd);
    return s;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Drops the least recently used files (by modification time, renewed at each
// use) until the folder is within the bound; leftovers of interrupted writes
// go too.
void evict(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct Entry {
        std::string path;
        int64_t bytes;
        struct timespec used;
    };
    std::vector<Entry> entries;
    int64_t total = 0;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = dir + '/' + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only names ending in .idx count toward the bound. Temporary files left by storeIndex
        // (name.idx.tmp.XXXXXX) are removed once they are over an hour old; younger ones are left
        // alone.
        if (endsWith(name, kSuffix)) {
            entries.push_back({path, int64_t(st.st_size), st.st_mtim});
            total += st.st_size;
        } else if (name.find(".idx.tmp") != std::string::npos && now - st.st_mtime > 3600) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(d);
    // Oldest modification time first, with nanoseconds breaking ties.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                              : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (const Entry& e : entries) {
        if (total <= kCacheLimitBytes) break;
        // A file that cannot be removed stays counted, and the loop goes on to newer ones.
        if (::unlink(e.path.c_str()) == 0) total -= e.bytes;
    }
}

} // namespace

// For a file under 4096 bytes, n is its size, so both hashes cover the whole file. A hash stays 0
// when r cannot give the bytes.
FileKey fileKey(FileReader& r, int64_t mtimeSec, int64_t mtimeNsec) {
    FileKey k;
    k.size = r.size();
    k.mtimeSec = mtimeSec;
    k.mtimeNsec = mtimeNsec;
    const int64_t n = std::min(kKeyBytes, r.size());
    if (const uint8_t* p = r.at(0, n)) k.headHash = fnv1a(p, size_t(n));
    if (const uint8_t* p = r.at(r.size() - n, n)) k.tailHash = fnv1a(p, size_t(n));
    return k;
}

// Layout: magic, version, the 40-byte key, six 8-byte header fields, 48 bytes per segment, varint
// offset gaps, then an 8-byte checksum.
std::string encodeIndex(const FileKey& key, const KeptIndex& x) {
    Writer w;
    w.raw(kMagic, sizeof kMagic);
    w.u64(kVersion);
    putKey(w, key);
    w.u64(uint64_t(x.sampleRate));
    w.u64(uint64_t(x.channels));
    w.u64(uint64_t(x.samplesPerFrame));
    w.u64(x.offsets.size());
    w.u64(x.segments.size());
    w.u64(uint64_t(x.totalSamples));
    for (const Segment& s : x.segments)
        for (int64_t v : {s.firstFrame, s.frameCount, s.headSkip, s.tailSkip, s.timelineStart,
                          s.samples})
            w.u64(uint64_t(v));
    // Each offset is stored as its difference from the previous one, the first from 0. Ascending
    // offsets keep every difference non-negative, and a gap under 16384 takes two bytes.
    int64_t last = 0;
    for (int64_t off : x.offsets) {
        w.varint(uint64_t(off - last));
        last = off;
    }
    // The checksum covers everything written before it; decodeIndex reads it back from the last 8
    // bytes.
    w.u64(fnv1a(w.out.data(), w.out.size()));
    return std::move(w.out);
}

bool decodeIndex(const std::string& bytes, const FileKey& key, KeptIndex& out) {
    // Fewer bytes than the magic plus the checksum cannot be a copy.
    if (bytes.size() < sizeof kMagic + 8) return false;
    // Another file's index, or this file's before it changed, is told from its
    // first bytes, before the whole is hashed.
    const std::string_view body(bytes.data(), bytes.size() - 8);
    Reader r(body);
    char magic[sizeof kMagic];
    uint64_t version = 0;
    if (!r.raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 ||
        !r.u64(version) || version != kVersion)
        return false;
    // The stored key must match the caller's byte for byte. A copy of a changed file, or another
    // path's copy stored under this name, is rejected here.
    Writer expect;
    putKey(expect, key);
    std::string stored(expect.out.size(), '\0');
    if (!r.raw(stored.data(), stored.size()) || stored != expect.out) return false;
    uint64_t sum = 0;
    Reader(std::string_view(bytes).substr(body.size())).u64(sum);
    if (fnv1a(body.data(), body.size()) != sum) return false;
    // The bounds on key.size keep the products below in range: frames from key.size / 21, and
    // fields up to key.size * 1152.
    if (key.size <= 0 || key.size > kMaxFileBytes) return false;
    uint64_t rate = 0, channels = 0, spf = 0, frames = 0, segs = 0;
    int64_t total = 0;
    if (!r.u64(rate) || !r.u64(channels) || !r.u64(spf) || !r.u64(frames) || !r.u64(segs) ||
        !r.i64(total))
        return false;
    // The range checks come before the int casts, so the casts cannot truncate. segs * 48 <=
    // left() shows the segment table is really present before it is allocated. frames is bounded
    // by how many 21-byte frames the file can hold.
    if (rate > 48000 || channels > 2 || spf > 1152 ||
        !validFormat(int(rate), int(channels), int(spf)) ||
        frames > uint64_t(key.size / kMinFrameBytes) || segs == 0 || segs > frames ||
        segs * 48 > r.left())
        return false;
    KeptIndex x;
    x.sampleRate = int(rate);
    x.channels = int(channels);
    x.samplesPerFrame = int(spf);
    x.totalSamples = total;
    x.segments.resize(size_t(segs));
    for (Segment& s : x.segments)
        for (int64_t* v : {&s.firstFrame, &s.frameCount, &s.headSkip, &s.tailSkip,
                           &s.timelineStart, &s.samples})
            if (!r.i64(*v) || *v > key.size * 1152) return false;
    // Every offset takes at least a byte.
    if (frames > r.left()) return false;
    x.offsets.resize(size_t(frames));
    int64_t last = 0;
    for (size_t i = 0; i < x.offsets.size(); ++i) {
        uint64_t gap = 0;
        // The first offset may be any position in the file. Each later one must lie at least 21
        // bytes past the previous, and every offset must stay below key.size. Example: key.size
        // 100 with gaps 10 and 30 gives offsets 10 and 40, while a second gap of 20 fails.
        if (!r.varint(gap) || (i > 0 && gap < uint64_t(kMinFrameBytes)) ||
            gap >= uint64_t(key.size - last))
            return false;
        last += int64_t(gap);
        x.offsets[i] = last;
    }
    // Trailing bytes after the last offset are refused.
    if (r.left() != 0 || !validSegments(x)) return false;
    out = std::move(x);
    return true;
}

std::string cacheDir() {
    std::string base;
    // Only absolute paths are used. Otherwise HOME is tried, then the password entry's home
    // directory. When none is absolute the result is empty, which makes cacheFileFor return empty,
    // and loading and storing then do nothing.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.cache";
    }
    return base + "/Vorlek";
}

std::string cacheFileFor(const std::string& path) {
    const std::string dir = cacheDir();
    if (dir.empty()) return {};
    char name[32];
    // The name is sixteen hex digits of the path's hash plus .idx. Paths with equal hashes share
    // one file, and the key check in decodeIndex rejects the other path's index.
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(fnv1a(path.data(), path.size())));
    return dir + '/' + name + kSuffix;
}

bool loadIndex(const std::string& file, const FileKey& key, KeptIndex& out) {
    // The folder is the part of file before its last '/'. The read is capped by largestCopy of the
    // size in key, not by any size the copy claims.
    if (file.empty() || !ownFolder(file.substr(0, file.rfind('/'))) ||
        !decodeIndex(readWhole(file, largestCopy(key.size)), key, out))
        return false;
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    return true;
}

void storeIndex(const std::string& file, const FileKey& key, const KeptIndex& index) {
    if (file.empty()) return;
    const std::string bytes = encodeIndex(key, index);
    // A copy larger than the whole cache bound is not written.
    if (int64_t(bytes.size()) > kCacheLimitBytes) return;
    const std::string dir = file.substr(0, file.rfind('/'));
    // Creates the cache folder and its parent with mode 0700. Failures, such as a folder that
    // already exists, are ignored; ownFolder decides whether to go on.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    if (!ownFolder(dir)) return;
    std::string tmp = file + ".tmp.XXXXXX";
    // mkostemp replaces the XXXXXX in tmp with a unique suffix and creates the file beside the
    // target, so the rename stays within one folder.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return;
    size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        put += size_t(w);
    }
    // The bytes are synced before the rename, so the cache name is not given to a file whose data
    // may still be unwritten.
    const bool ok = put == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // rename replaces any older copy in one step. On any failure the temporary file is removed and
    // the old copy stays.
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    // The folder is trimmed after every successful store, so the new copy counts toward the bound
    // at once.
    evict(dir);
}

} // namespace mp3
