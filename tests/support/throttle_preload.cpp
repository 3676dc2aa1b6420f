// Preloaded into a program (LD_PRELOAD), this makes chosen files read as from a
// slow medium: a USB 2 stick, a network share over Wi-Fi.
//
// SLOW_READS_OF  the files, separated by ':'. An entry that starts with '/' is a
//                path and matches the file under any name (by inode); any other
//                entry is a name suffix ("book.mp3", ".mp3") matched against the
//                path the file was opened under.
// SLOW_READS_RATE  megabytes (10^6 bytes) per second, default 10.
//
// The model: one medium per process, cold when the process first reads a file
// (the file is then dropped from the page cache too), and what was read once
// stays cached for the life of the process, as the page cache keeps it. Bytes
// not read before cost their transfer time, in 4 KiB pages; concurrent readers
// queue on the one medium, and a sequential reader has the kernel's read-ahead.
// Every read path the player's libraries use is covered: read, pread, readv,
// preadv and the stdio fread and fgets (whose buffered refills are charged by
// how far the descriptor's offset moved). Memory-mapped reads are not slowed.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kPage = 4096;
// The kernel's read-ahead for a sequential reader (read_ahead_kb, 128 by
// default): the medium goes on transferring while the reader works.
constexpr int64_t kReadAhead = 128 * 1024;

struct Target {
    dev_t dev;
    ino_t ino;
    std::vector<bool> cached; // pages read from the medium already
    int64_t next = -1;         // where a sequential read would start
};

struct Medium {
    std::mutex lock;
    std::vector<std::string> paths, suffixes;
    double bytesPerNs = 10e6 / 1e9;
    std::vector<Target> targets;
    std::vector<std::pair<dev_t, ino_t>> others; // regular files seen, not slowed
    int64_t busyUntil = 0;                       // CLOCK_MONOTONIC ns

    Medium() {
        if (const char* rate = std::getenv("SLOW_READS_RATE")) {
            const double mb = std::strtod(rate, nullptr);
            if (mb > 0)
                bytesPerNs = mb * 1e6 / 1e9;
        }
        const char* list = std::getenv("SLOW_READS_OF");
        for (const char* p = list; p && *p;) {
            const char* end = std::strchr(p, ':');
            const std::string entry(p, end ? size_t(end - p) : std::strlen(p));
            if (!entry.empty())
                (entry[0] == '/' ? paths : suffixes).push_back(entry);
            p = end ? end + 1 : nullptr;
        }
    }

    bool matches(int fd, const struct stat& st) const {
        for (const std::string& path : paths) {
            struct stat ps {};
            if (::stat(path.c_str(), &ps) == 0 && ps.st_dev == st.st_dev && ps.st_ino == st.st_ino)
                return true;
        }
        if (suffixes.empty())
            return false;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char name[4096];
        const ssize_t n = ::readlink(link, name, sizeof name - 1);
        if (n <= 0)
            return false;
        const std::string opened(name, size_t(n));
        return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) {
            return opened.size() >= s.size() && opened.compare(opened.size() - s.size(), s.size(), s) == 0;
        });
    }

    // The target the descriptor reads, or null. Called with the lock held.
    Target* targetOf(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
        for (Target& t : targets)
            if (t.dev == st.st_dev && t.ino == st.st_ino)
                return &t;
        for (const auto& [dev, ino] : others)
            if (dev == st.st_dev && ino == st.st_ino)
                return nullptr;
        if (!matches(fd, st)) {
            others.emplace_back(st.st_dev, st.st_ino);
            return nullptr;
        }
        // Cold from here on: the first read of the process comes from the medium.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        targets.push_back({st.st_dev, st.st_ino, {}});
        return &targets.back();
    }
};

Medium& medium() {
    static Medium m;
    return m;
}

bool anyFiles() {
    static const bool any = [] {
        const char* list = std::getenv("SLOW_READS_OF");
        return list && *list;
    }();
    return any;
}

int64_t nowNs() {
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A read of a target about to happen: where it starts and when it began.
struct Pending {
    bool slow = false;
    int fd = -1;
    int64_t start = 0; // where in the file the read starts
    int64_t began = 0;
};

Pending before(int fd, int64_t offset) {
    if (!anyFiles())
        return {};
    Medium& m = medium();
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.targetOf(fd))
        return {};
    const int64_t at = offset >= 0 ? offset : int64_t(::lseek(fd, 0, SEEK_CUR));
    if (at < 0)
        return {};
    return {true, fd, at, nowNs()};
}

// Charges the pages of [start, end) not read before and waits for the medium.
void after(const Pending& p, int64_t end) {
    if (!p.slow || end <= p.start)
        return;
    Medium& m = medium();
    int64_t doneAt = 0;
    {
        std::lock_guard<std::mutex> g(m.lock);
        Target* t = m.targetOf(p.fd);
        if (!t)
            return;
        const bool sequential = p.start == t->next;
        t->next = end;
        const size_t first = size_t(p.start / kPage), last = size_t((end - 1) / kPage);
        if (t->cached.size() <= last)
            t->cached.resize(last + 1, false);
        int64_t pages = 0;
        for (size_t i = first; i <= last; ++i)
            if (!t->cached[i]) {
                t->cached[i] = true;
                ++pages;
            }
        if (pages == 0)
            return;
        // The real read's own time counts towards the transfer; a sequential
        // read may have been read ahead while the medium was idle.
        const int64_t ahead = sequential ? int64_t(double(kReadAhead) / m.bytesPerNs) : 0;
        const int64_t begin = std::max(p.began - ahead, m.busyUntil);
        m.busyUntil = begin + int64_t(double(pages * kPage) / m.bytesPerNs);
        doneAt = m.busyUntil;
    }
    timespec ts {time_t(doneAt / 1000000000), long(doneAt % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

template <class Fn> Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Runs a read of `fd` (at `offset`, or at the descriptor's offset when -1) and
// charges what it took from the file. stdio refills its buffer out of sight,
// so for a stream the descriptor's offset afterwards tells where the read ended.
template <bool Stream = false, class Call> auto throttled(int fd, int64_t offset, Call call) {
    const int saved = errno;
    const Pending p = fd >= 0 ? before(fd, offset) : Pending{};
    errno = saved;
    const auto r = call();
    if (p.slow) {
        const int err = errno;
        if constexpr (Stream)
            after(p, int64_t(::lseek(fd, 0, SEEK_CUR)));
        else if (r > 0)
            after(p, p.start + int64_t(r));
        errno = err;
    }
    return r;
}

template <class Call> auto streamThrottled(FILE* f, Call call) {
    return throttled<true>(f ? ::fileno(f) : -1, -1, call);
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return throttled(fd, -1, [&] { return real(fd, buf, n); });
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return throttled(fd, offset, [&] { return real(fd, buf, n, offset); });
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return throttled(fd, offset, [&] { return real(fd, buf, n, offset); });
}

ssize_t __pread_chk(int fd, void* buf, size_t n, off_t offset, size_t) {
    return pread(fd, buf, n, offset);
}

ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t offset, size_t) {
    return pread64(fd, buf, n, offset);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("readv");
    return throttled(fd, -1, [&] { return real(fd, iov, count); });
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("preadv");
    return throttled(fd, offset, [&] { return real(fd, iov, count, offset); });
}

ssize_t preadv64(int fd, const struct iovec* iov, int count, off64_t offset) {
    static const auto real =
        next<ssize_t (*)(int, const struct iovec*, int, off64_t)>("preadv64");
    return throttled(fd, offset, [&] { return real(fd, iov, count, offset); });
}

ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    static const auto real =
        next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
    return throttled(fd, offset, [&] { return real(fd, iov, count, offset, flags); });
}

ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
    static const auto real =
        next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("preadv64v2");
    return throttled(fd, offset, [&] { return real(fd, iov, count, offset, flags); });
}

size_t fread(void* buf, size_t size, size_t count, FILE* f) {
    static const auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    return streamThrottled(f, [&] { return real(buf, size, count, f); });
}

size_t fread_unlocked(void* buf, size_t size, size_t count, FILE* f) {
    static const auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread_unlocked");
    return streamThrottled(f, [&] { return real(buf, size, count, f); });
}

size_t __fread_chk(void* buf, size_t, size_t size, size_t count, FILE* f) {
    return fread(buf, size, count, f);
}

size_t __fread_unlocked_chk(void* buf, size_t, size_t size, size_t count, FILE* f) {
    return fread_unlocked(buf, size, count, f);
}

char* fgets(char* s, int n, FILE* f) {
    static const auto real = next<char* (*)(char*, int, FILE*)>("fgets");
    return streamThrottled(f, [&] { return real(s, n, f); });
}

char* __fgets_chk(char* s, size_t, int n, FILE* f) { return fgets(s, n, f); }

} // extern "C"
