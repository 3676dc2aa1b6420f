/*
 * A 10 ms precise timer on the GUI thread stamps lastTick on each tick and logs every gap over 20
 * ms. A detached sampler thread polls every 5 ms; once 40 ms pass without a tick, it reads the GUI
 * thread's current system call from /proc, then sends that thread SIGURG so its handler records a
 * backtrace into the globals. The sampler waits up to 20 ms for it, formats the frames, and stores
 * one sample tagged with the tick the gap followed. The next tick takes the sample only if it
 * carries that tag.
 */
#include "app/StallProbe.h"

#include <QFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Gaps between 20 and 40 ms are logged without a sample.
constexpr auto kSampleAfter = std::chrono::milliseconds(40);

// Written by the signal handler on the GUI thread, read by the sampler once
// `taken` is set.
void* gFrames[32];
std::atomic<int> gDepth{0};
std::atomic<bool> gTaken{false};

// Runs on the GUI thread; gTaken is set after gDepth, so once the sampler sees it, the depth is in
// place.
void takeStack(int) {
    gDepth = ::backtrace(gFrames, 32);
    gTaken = true;
}

std::string describe(void* addr) {
    Dl_info info{};
    char buf[512];
    if (::dladdr(addr, &info) && info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        // Offset from the module's load base: an address 0x7f0000401a2c in a module loaded at
        // 0x7f0000400000 gives "libfoo.so+0x1a2c".
        std::snprintf(buf, sizeof buf, "%s+0x%lx", base ? base + 1 : info.dli_fname,
                      static_cast<unsigned long>(static_cast<char*>(addr) -
                                                 static_cast<char*>(info.dli_fbase)));
    } else {
        std::snprintf(buf, sizeof buf, "%p", addr);
    }
    return buf;
}

struct Sampler {
    // Starts at construction time, so the first poll does not see a gap since the epoch.
    std::atomic<Clock::rep> lastTick{Clock::now().time_since_epoch().count()};
    std::mutex m;
    std::string sample; // of the gap under way, taken once
    Clock::rep sampleOf = 0; // the tick that gap followed
    pid_t gui = 0;

    void run() {
        bool sampled = false;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto since = Clock::now() - Clock::time_point(Clock::duration(lastTick.load()));
            if (since < kSampleAfter) {
                // Ticks came again: the next gap may be sampled.
                sampled = false;
                continue;
            }
            if (sampled) continue;
            sampled = true;
            const Clock::rep tick = lastTick;
            std::string s = " " + syscallNow();
            gTaken = false;
            ::syscall(SYS_tgkill, ::getpid(), gui, SIGURG);
            for (int i = 0; i < 20 && !gTaken; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (gTaken)
                for (int i = 1; i < gDepth; ++i) s += ' ' + describe(gFrames[i]);
            std::lock_guard lock(m);
            sample = std::move(s);
            sampleOf = tick;
        }
    }

    std::string syscallNow() const {
        QFile f(QStringLiteral("/proc/self/task/%1/syscall").arg(gui));
        if (!f.open(QIODevice::ReadOnly)) return "?";
        const QByteArray first = f.readLine().split(' ').value(0).trimmed();
        // The first field of that file becomes, say, "sys7"; an empty field gives "?".
        return first.isEmpty() ? std::string("?") : "sys" + first.toStdString();
    }

    // The sample of the gap that followed the tick given, if one was taken.
    std::string takeSample(Clock::rep tick) {
        std::lock_guard lock(m);
        // The sample is emptied even when it does not match, so one left from an earlier gap is
        // never reported later.
        std::string s = std::exchange(sample, {});
        return sampleOf == tick ? s : std::string();
    }
};

} // namespace

void installStallProbe(QTimer& timer) {
    const QString path = qEnvironmentVariable("VORLEK_STALL_LOG");
    auto* log = new QFile(path, &timer);
    if (path.isEmpty() || !log->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    // Lives as long as the process: the sampler is never joined.
    static Sampler sampler;
    sampler.gui = static_cast<pid_t>(::syscall(SYS_gettid));
    void* warm[1];
    ::backtrace(warm, 1); // loads the unwinder before a signal needs it
    struct sigaction sa {};
    sa.sa_handler = takeStack;
    // SA_RESTART lets a system call the signal interrupted on the GUI thread go on.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGURG, &sa, nullptr);
    std::thread([] { sampler.run(); }).detach();
    QObject::connect(&timer, &QTimer::timeout, log, [log, last = 0.0]() mutable {
        // The tick before this one is the one the gap followed, the same value the sampler stored
        // as sampleOf.
        const Clock::rep previous = sampler.lastTick.exchange(Clock::now().time_since_epoch().count());
        const double now =
            std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
        // The first tick only sets last; ticks at 1000.0 and 1055.3 ms write "1055.3 55.3"
        // followed by the sample.
        if (last > 0 && now - last > 20) {
            const std::string sample = sampler.takeSample(previous);
            log->write(QByteArray::number(now, 'f', 1) + ' ' +
                       QByteArray::number(now - last, 'f', 1) + QByteArray::fromStdString(sample) +
                       '\n');
        }
        last = now;
    });
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(10);
}
