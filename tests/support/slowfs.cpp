// A slow medium for tests and benchmarks: serves one folder through FUSE,
// read-only unless --writable, as a USB stick or a share over Wi-Fi would.
//
//   vorlek_slowfs [--rate BYTES_PER_SECOND] [--control SOCKET] [--hang-limit SECONDS]
//                 [--writable] [--flush MILLISECONDS] SOURCE MOUNTPOINT
//
// One queue: the session is single-threaded, so requests are served one after
// another, and each read or write costs its length at the rate (0: no limit).
// Written, a file's bytes reach SOURCE at once (what a kill leaves on the
// medium); each flush of a file or a folder (fsync) holds the queue for the
// flush time (--flush, 0 by default), as a cheap stick's controller does. Names
// and attributes stay cached in the kernel for the life of the mount, and so
// do the pages read, as a page cache keeps them; a new mount starts cold.
//
// The control socket takes one command a line and answers each:
//   hang      every request from now on waits (one in transfer stops moving),
//             for 90 s at most (--hang-limit): a process anywhere caught on
//             this medium, another test's among them, is let go by then
//   release   they go on
//   fail      every read, write and flush fails with EIO
//   heal      they succeed again
//   rate N    N bytes per second from now on, also for a transfer under way
//   flush N   each flush takes N milliseconds from now on
//   stats     "bytes B reads R": what the medium has transferred
// Answers are "ok", the stats line or "error ...". The control thread never
// waits for the medium, whatever it does.
//
// "ready" is printed on stdout once the file system is mounted. SIGTERM,
// SIGINT and SIGHUP unmount it (lazily, so a hung reader cannot hold it) and
// end the process; so does the end of the process that started it, from the
// moment it is killed or begins to end: a thread of it waiting on a request
// the medium has taken (a look at a name, say) waits in a sleep no signal
// ends, until the medium answers or this daemon is gone. A hung medium never
// answers: were the daemon to wait for its starter's death, as the parent
// death signal does, the killed test would never end, and ctest, which waits
// until it is reaped, with it.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Medium {
    std::string source;
    std::mutex lock;
    std::condition_variable changed;
    bool hung = false;
    Clock::time_point hungSince;
    double hangLimit = 90; // seconds
    bool failing = false;
    bool quitting = false;
    double rate = 0; // bytes per second; 0: no limit
    double flushSeconds = 0;
    bool writable = false;
    unsigned long long bytes = 0, reads = 0;
};

Medium medium;

std::string real(const char* path) {
    return medium.source + path;
}

// Every request passes here first: a hung medium answers nothing.
void gate() {
    std::unique_lock l(medium.lock);
    medium.changed.wait(l, [] { return !medium.hung || medium.quitting; });
}

// The queue held for a flush; time spent hung does not count.
void flushTime() {
    std::unique_lock l(medium.lock);
    double left = medium.flushSeconds;
    auto last = Clock::now();
    while (left > 0 && !medium.quitting) {
        if (medium.hung) {
            medium.changed.wait(l, [] { return !medium.hung || medium.quitting; });
            last = Clock::now();
            continue;
        }
        medium.changed.wait_for(l, std::chrono::duration<double>(left));
        const auto now = Clock::now();
        if (!medium.hung) left -= std::chrono::duration<double>(now - last).count();
        last = now;
    }
}

bool failing() {
    std::lock_guard l(medium.lock);
    return medium.failing || medium.quitting;
}

// The queue's time for `n` bytes. Progress is counted in bytes, so a new rate
// applies to what is left, and time spent hung moves nothing.
void transfer(size_t n) {
    std::unique_lock l(medium.lock);
    double left = double(n);
    auto last = Clock::now();
    while (left > 0 && !medium.quitting) {
        if (medium.hung) {
            medium.changed.wait(l, [] { return !medium.hung || medium.quitting; });
            last = Clock::now();
            continue;
        }
        if (medium.rate <= 0) break;
        const double rate = medium.rate;
        medium.changed.wait_for(l, std::chrono::duration<double>(left / rate));
        const auto now = Clock::now();
        if (!medium.hung) left -= std::chrono::duration<double>(now - last).count() * rate;
        last = now;
    }
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*) {
    gate();
    return ::lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int fsReadlink(const char* path, char* buf, size_t size) {
    gate();
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
    gate();
    const bool reading = (fi->flags & O_ACCMODE) == O_RDONLY;
    if (!reading && !medium.writable) return -EROFS;
    const int fd =
        ::open(real(path).c_str(), (fi->flags & (O_ACCMODE | O_TRUNC | O_APPEND)) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    fi->keep_cache = reading;
    fi->noflush = 1; // nothing cached to write back: a close never waits on the queue
    return 0;
}

// The writable medium's own requests; the read-only one never gets them.

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    gate();
    const int fd =
        ::open(real(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    fi->noflush = 1;
    return 0;
}

int fsWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    gate();
    if (failing()) return -EIO;
    transfer(size);
    if (failing()) return -EIO;
    const ssize_t n = ::pwrite(int(fi->fh), buf, size, offset);
    return n < 0 ? -errno : int(n);
}

int fsFsync(const char*, int, fuse_file_info*) {
    gate();
    if (failing()) return -EIO;
    flushTime();
    return failing() ? -EIO : 0;
}

int fsFsyncdir(const char*, int, fuse_file_info*) {
    gate();
    if (failing()) return -EIO;
    flushTime();
    return failing() ? -EIO : 0;
}

int fsUnlink(const char* path) {
    gate();
    return ::unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

int fsMkdir(const char* path, mode_t mode) {
    gate();
    return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int fsRmdir(const char* path) {
    gate();
    return ::rmdir(real(path).c_str()) == 0 ? 0 : -errno;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
    gate();
    if (flags != 0) return -EINVAL;
    return ::rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    gate();
    const int r = fi ? ::fchmod(int(fi->fh), mode) : ::chmod(real(path).c_str(), mode);
    return r == 0 ? 0 : -errno;
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
    gate();
    const int r = fi ? ::ftruncate(int(fi->fh), size) : ::truncate(real(path).c_str(), size);
    return r == 0 ? 0 : -errno;
}

int fsUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    gate();
    const int r = fi ? ::futimens(int(fi->fh), tv)
                     : ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

int fsRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    gate();
    {
        std::lock_guard l(medium.lock);
        if (medium.failing || medium.quitting) return -EIO;
    }
    const ssize_t n = ::pread(int(fi->fh), buf, size, offset);
    if (n < 0) return -errno;
    transfer(size_t(n));
    std::lock_guard l(medium.lock);
    if (medium.failing || medium.quitting)
        return -EIO; // the medium failed while the bytes were on their way
    medium.bytes += size_t(n);
    ++medium.reads;
    return int(n);
}

int fsRelease(const char*, fuse_file_info* fi) {
    ::close(int(fi->fh));
    return 0;
}

int fsStatfs(const char* path, struct statvfs* st) {
    gate();
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
    gate();
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    fi->fh = reinterpret_cast<uint64_t>(d);
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    return 0;
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
    gate();
    DIR* d = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = mode_t(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

void* fsInit(fuse_conn_info*, fuse_config* cfg) {
    // The source's inode numbers, so that a file is the same file on every mount.
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    // Metadata is cheap, as a real medium's is once read; a file's pages stay
    // cached across opens within the mount.
    cfg->kernel_cache = 1;
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 3600;
    cfg->negative_timeout = 0;
    return nullptr;
}

std::string command(const std::string& line) {
    std::lock_guard l(medium.lock);
    std::string answer = "ok";
    if (line == "hang") {
        medium.hung = true;
        medium.hungSince = Clock::now();
    } else if (line == "release") {
        medium.hung = false;
    } else if (line == "fail") {
        medium.failing = true;
    } else if (line == "heal") {
        medium.failing = false;
    } else if (line.rfind("rate ", 0) == 0) {
        char* end = nullptr;
        const double rate = std::strtod(line.c_str() + 5, &end);
        if (end == line.c_str() + 5 || *end != '\0' || rate < 0)
            return "error: rate wants bytes per second";
        medium.rate = rate;
    } else if (line.rfind("flush ", 0) == 0) {
        char* end = nullptr;
        const double ms = std::strtod(line.c_str() + 6, &end);
        if (end == line.c_str() + 6 || *end != '\0' || ms < 0)
            return "error: flush wants milliseconds";
        medium.flushSeconds = ms / 1000;
    } else if (line == "stats") {
        answer = "bytes " + std::to_string(medium.bytes) + " reads " + std::to_string(medium.reads);
    } else {
        return "error: unknown command '" + line + "'";
    }
    medium.changed.notify_all();
    return answer;
}

// One client at a time, one command a line; a client that says nothing for a
// second is dropped, so that it cannot hold the channel.
void serveClient(int fd) {
    std::string pending;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, size_t(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string answer = command(line) + "\n";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
        if (pending.size() > 4096) return;
    }
}

std::string controlPath;

void unmountAndExit(const std::string& mountpoint, int code) {
    {
        std::lock_guard l(medium.lock);
        medium.quitting = true;
        medium.changed.notify_all();
    }
    // Lazily: a request still waiting here must not keep the mount busy.
    if (::geteuid() == 0) {
        ::umount2(mountpoint.c_str(), MNT_DETACH);
    } else {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("fusermount3", "fusermount3", "-u", "-q", "-z", mountpoint.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // fusermount3 may itself get caught on a medium that hangs (and, set
        // user ID, be beyond our kill): it is waited for a moment only. The
        // exit below aborts the connection either way, and a mount left
        // behind then fails every request at once instead of holding it.
        for (int waited = 0; pid > 0 && waited < 200; ++waited) {
            const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) break;
            ::usleep(10000);
        }
    }
    if (!controlPath.empty()) ::unlink(controlPath.c_str());
    // Closing the device (by ending) aborts whatever the kernel still waits for.
    ::_exit(code);
}

// The whole of a small /proc file, or an empty string.
std::string procFile(pid_t pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The process that started the medium has been killed (SIGKILL pending on
// it), has begun to end (PF_EXITING in its flags), or has gone.
bool starterEnding(pid_t starter) {
    if (::getppid() != starter) return true;
    const std::string status = procFile(starter, "status");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = status.find(field);
        if (at != std::string::npos &&
            (std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) &
             (1ull << (SIGKILL - 1))))
            return true;
    }
    std::string stat = procFile(starter, "stat");
    if (stat.empty()) return true;
    const char* buf = stat.c_str();
    // The fields after the name (which may hold anything) start past its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    // state ppid pgrp session tty_nr tpgid flags
    char state = 0;
    long ignored = 0;
    unsigned long flags = 0;
    if (std::sscanf(p + 1, " %c %ld %ld %ld %ld %ld %lu", &state, &ignored, &ignored, &ignored,
                    &ignored, &ignored, &flags) != 7)
        return false;
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    return state == 'Z' || state == 'X' || (flags & kExiting) != 0;
}

void control(int listener, int signals, std::string mountpoint, pid_t starter) {
    constexpr int kLookMs = 100;
    for (;;) {
        pollfd p[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        const int ready = ::poll(p, listener >= 0 ? 2 : 1, kLookMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            unmountAndExit(mountpoint, 1);
        }
        if (ready == 0) {
            if (starterEnding(starter)) unmountAndExit(mountpoint, 0);
            std::lock_guard l(medium.lock);
            if (medium.hung &&
                std::chrono::duration<double>(Clock::now() - medium.hungSince).count() >
                    medium.hangLimit) {
                std::fprintf(stderr, "vorlek_slowfs: hung for %g s, answering again\n",
                             medium.hangLimit);
                medium.hung = false;
                medium.changed.notify_all();
            }
            continue;
        }
        if (p[0].revents & POLLIN) unmountAndExit(mountpoint, 0);
        if (listener >= 0 && (p[1].revents & POLLIN)) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serveClient(client);
                ::close(client);
            }
        }
    }
}

int listenOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vorlek_slowfs: control path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "vorlek_slowfs: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return fd;
}

int usage() {
    std::fprintf(stderr, "usage: vorlek_slowfs [--rate BYTES_PER_SECOND] [--control SOCKET] "
                         "[--hang-limit SECONDS] [--writable] [--flush MILLISECONDS] "
                         "SOURCE MOUNTPOINT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string source, mountpoint;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--writable") {
            medium.writable = true;
        } else if ((a == "--rate" || a == "--control" || a == "--hang-limit" || a == "--flush") &&
                   i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--control") {
                controlPath = v;
            } else {
                char* end = nullptr;
                double& value = a == "--rate"    ? medium.rate
                                : a == "--flush" ? medium.flushSeconds
                                                 : medium.hangLimit;
                value = std::strtod(v.c_str(), &end);
                if (end == v.c_str() || *end != '\0' || value < 0) return usage();
                if (a == "--flush") value /= 1000;
            }
        } else if (source.empty()) {
            source = a;
        } else if (mountpoint.empty()) {
            mountpoint = a;
        } else {
            return usage();
        }
    }
    if (source.empty() || mountpoint.empty()) return usage();
    char resolved[PATH_MAX];
    if (!::realpath(source.c_str(), resolved)) {
        std::fprintf(stderr, "vorlek_slowfs: %s: %s\n", source.c_str(), std::strerror(errno));
        return 1;
    }
    medium.source = resolved;
    if (medium.source == "/") medium.source.clear();
    if (!::realpath(mountpoint.c_str(), resolved)) {
        std::fprintf(stderr, "vorlek_slowfs: %s: %s\n", mountpoint.c_str(), std::strerror(errno));
        return 1;
    }
    mountpoint = resolved;

    // A test that dies must not leave its medium mounted.
    const pid_t starter = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, s);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    const int listener = controlPath.empty() ? -1 : listenOn(controlPath);
    if (signals < 0 || (!controlPath.empty() && listener < 0)) return 1;

    fuse_operations ops{};
    ops.getattr = fsGetattr;
    ops.readlink = fsReadlink;
    ops.open = fsOpen;
    ops.read = fsRead;
    ops.release = fsRelease;
    ops.statfs = fsStatfs;
    ops.opendir = fsOpendir;
    ops.readdir = fsReaddir;
    ops.releasedir = fsReleasedir;
    ops.init = fsInit;
    if (medium.writable) {
        ops.create = fsCreate;
        ops.write = fsWrite;
        ops.fsync = fsFsync;
        ops.fsyncdir = fsFsyncdir;
        ops.unlink = fsUnlink;
        ops.mkdir = fsMkdir;
        ops.rmdir = fsRmdir;
        ops.rename = fsRename;
        ops.chmod = fsChmod;
        ops.truncate = fsTruncate;
        ops.utimens = fsUtimens;
    }

    char* fuseArgv[] = {argv[0], const_cast<char*>("-o"),
                        const_cast<char*>(medium.writable
                                              ? "rw,default_permissions,fsname=vorlek_slowfs,"
                                                "subtype=vorlek_slowfs"
                                              : "ro,default_permissions,fsname=vorlek_slowfs,"
                                                "subtype=vorlek_slowfs"),
                        nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* fs = ::fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs) return 1;
    if (::fuse_mount(fs, mountpoint.c_str()) != 0) {
        ::fuse_destroy(fs);
        return 1;
    }
    std::thread(control, listener, signals, mountpoint, starter).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    // Ends when the file system is unmounted from outside.
    const int rc = ::fuse_loop(fs);
    ::fuse_unmount(fs);
    ::fuse_destroy(fs);
    if (!controlPath.empty()) ::unlink(controlPath.c_str());
    return rc == 0 ? 0 : 1;
}
