// Preloaded into a program under test (LD_PRELOAD), this appends one line to
// the file SYNC_TRACE_LOG for every fsync, fdatasync and rename the program
// makes, in order: "fsync <path>" or "rename <from> <to>". Without the
// variable, the calls pass through untouched.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

template <class Fn> Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void record(const std::string& line) {
    static const char* const log = std::getenv("SYNC_TRACE_LOG");
    if (!log)
        return;
    // A plain append per line: no stdio buffer of ours to lose on a kill.
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + '\n';
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string("?") : std::string(target, size_t(n));
}

std::string absolute(const char* path) {
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + '/' + path;
}

} // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    record("fsync " + pathOf(fd));
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    record("fsync " + pathOf(fd));
    return real(fd);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int rc = real(from, to);
    if (rc == 0)
        record("rename " + absolute(from) + ' ' + absolute(to));
    return rc;
}

} // extern "C"
