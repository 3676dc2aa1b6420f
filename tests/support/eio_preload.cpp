// Preloaded into a program under test (LD_PRELOAD), this makes every read of
// one file fail with EIO from the moment a flag file exists, as reads do from a
// USB stick pulled out mid-play. FAIL_READS_OF names the file, FAIL_READS_WHEN
// the flag; without both, reads pass through untouched.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<bool> armed{false};
dev_t targetDev = 0;
ino_t targetIno = 0;

bool failsNow(int fd) {
    if (!armed.load(std::memory_order_acquire)) {
        static const char* const file = std::getenv("FAIL_READS_OF");
        static const char* const flag = std::getenv("FAIL_READS_WHEN");
        struct stat st {};
        if (!file || !flag || ::access(flag, F_OK) != 0 || ::stat(file, &st) != 0)
            return false;
        // Identified by its inode: the program may reach it under another name.
        targetDev = st.st_dev;
        targetIno = st.st_ino;
        armed.store(true, std::memory_order_release);
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == targetDev && st.st_ino == targetIno;
}

template <class Fn> Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

template <class... Offset>
ssize_t readOrFail(ssize_t (*real)(int, void*, size_t, Offset...), int fd, void* buf, size_t n,
                   Offset... offset) {
    if (failsNow(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n, offset...);
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return readOrFail(real, fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return readOrFail(real, fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return readOrFail(real, fd, buf, n, offset);
}

} // extern "C"
