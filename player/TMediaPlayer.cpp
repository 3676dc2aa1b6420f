// The synchronous player over the audio engine. MPEG audio is indexed
// (Mp3Index) and decoded (Mp3Decoder) into an exact PCM timeline that mpv
// plays through a stream callback (PcmStream), so length, positions and seeks
// are ours and exact to the sample however long the file; other formats go to
// mpv's own demuxer as they are. A file whose index still grows plays from the
// start at once; a place beyond the index is held here, with mpv paused, until
// the index reaches it.
#include "player/TMediaPlayer.h"

#include "mp3/IndexCache.h"
#include "mp3/Mp3Index.h"
#include "player/MpvLibrary.h"
#include "player/PcmStream.h"
#include "util/Errors.h"
#include "util/__Str.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

const MpvLibrary& lib() {
    return mpvLib();
}

constexpr int kOpenTimeoutMs = 5000;
constexpr int kSeekTimeoutMs = 5000;
constexpr int kUnloadTimeoutMs = 2000;
// A walk over a file's frames that will end within this time is waited for at
// Open, so that a file on a fast disk starts with its exact length; a longer
// one is left to grow while the file plays.
constexpr int kSyncWalkMs = 85;
constexpr int kWalkLookMs = 10;
// How often a load ahead of the Open looks whether it is still wanted.
constexpr int kAheadLookMs = 20;
// How often the growth of an index is looked at while it grows, and how often
// the window hears of it; while a place is awaited it is looked at more often,
// so that the sound starts soon after the walk reaches it.
constexpr int kWatchMs = 100;
constexpr int kAwaitLookMs = 10;
// A closed file indexed whole stays loaded (and open) this long for an Open of
// the same file, then is let go of: the stick it is on can be unmounted after Stop.
constexpr int kKeepClosedMs = 5000;
// The outputs a Linux desktop has, PulseAudio first (PipeWire desktops serve it
// too, and libmpv's PipeWire output is the younger one). Never a list that ends
// in a null output or in SDL: the first plays on unheard, the second has
// crashed the process when a sink went away.
constexpr char kDesktopOutputs[] = "pulse,pipewire,alsa";

const QString kNotRegular = QStringLiteral("это не обычный файл.");
const QString kOutputLost = QStringLiteral(
    "Пропал вывод звука: звуковое устройство или звуковой сервер больше недоступны. "
    "Воспроизведение остановлено на этом месте; кнопка воспроизведения продолжит отсюда.");
const QString kNoOutput = QStringLiteral(
    "Нет вывода звука: звуковое устройство или звуковой сервер недоступны. Место "
    "сохранено; кнопка воспроизведения продолжит с него, когда звук появится.");

QString quoted(const QString& path) {
    return QStringLiteral("\"%1\"").arg(path);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A file's index opened ahead of its Open, its walk going on, and what
// PreLoad's thread then left loaded, paused, in its instance: the place
// loaded, -1 when nothing stayed loaded.
struct Preloaded {
    std::shared_ptr<mp3::Index> index;
    struct stat st {};
    int atMs = -1;
    bool endGiven = false;
    QElapsedTimer walkClock; // since the walk started
};

// The walk WalkAhead started before any player existed. The first load of a
// file takes it when it is that unchanged file's, and lets it go otherwise.
struct EarlyWalk {
    std::mutex m;
    std::thread opener;
    QByteArray path;
    std::optional<Preloaded> found; // written by opener, read once it is joined

    ~EarlyWalk() { take({}); }

    std::optional<Preloaded> take(const QByteArray& wanted) {
        std::lock_guard lock(m);
        if (opener.joinable()) opener.join();
        std::optional<Preloaded> p = std::exchange(found, std::nullopt);
        struct stat st {};
        if (!p || std::exchange(path, {}) != wanted || ::stat(wanted.constData(), &st) != 0 ||
            !sameFile(st, p->st))
            return std::nullopt;
        return p;
    }
};

EarlyWalk& earlyWalk() {
    static EarlyWalk walk;
    return walk;
}

} // namespace

struct TMediaPlayer::Impl {
    TMediaPlayer* q = nullptr;
    TMediaPlayerOptions options;
    QString fileName;

    mpv_handle* mpv = nullptr;
    PcmStreams streams;
    // The open file's index; null for other formats.
    std::shared_ptr<mp3::Index> index;
    // A place beyond what the index has reached, held until it reaches it; -1 for none.
    int pendingMs = -1;
    QTimer* watch = nullptr; // looks at a growing index
    // While a place is awaited, a thread waits on the index for it and has
    // the watch look the moment the walk reaches it, not at its next tick.
    std::thread awaiter;
    std::atomic<bool> awaiterDone{true};
    std::atomic<bool> awaiterOff{false};
    QElapsedTimer lastNews;  // when the window last heard of it
    QTimer* letGo = nullptr; // ends the keeping of a closed file
    std::atomic<bool> drainQueued{false};
    // Set by mpv's wakeup and by our own commands: without it nothing the
    // drain looks at can have changed, and the drain costs no call into mpv.
    std::atomic<bool> touched{true};
    // Started by Prepare: loads libmpv and starts an instance off the GUI thread.
    std::thread preparer;
    std::atomic<bool> prepDone{false};
    mpv_handle* prepared = nullptr;
    // What PreLoad's thread found and left loaded in the prepared instance.
    std::optional<Preloaded> preloaded;
    QByteArray preloadPath;
    // Tells PreLoad's thread to leave its instance idle at once: an Open of
    // another file, or the player going.
    std::atomic<bool> abandonPreload{false};
    // Set once the GUI thread runs its event loop, the window up, or once the
    // preparation is waited for.
    std::mutex upMutex;
    std::condition_variable upChanged;
    bool windowUp = false;
    // A closed file kept loaded and paused, for an Open of the same unchanged
    // file (Stop then Play): that Play then only seeks and starts the sound.
    std::shared_ptr<mp3::Index> parked;
    // The paused place mpv holds exactly (after a load or a seek), -1 when
    // unknown; placeUnsure when a kept file may be elsewhere than posMs says.
    int seekedTo = -1;
    bool placeUnsure = false;
    // The loaded timeline's end has been given to mpv (at the load, or once
    // a growing index became complete).
    bool endGiven = false;
    // The playing position read last, reused for a few milliseconds: a tick that
    // asks for it several times costs one round trip into mpv's core.
    int cachedPos = 0;
    bool posCached = false;
    QElapsedTimer posClock;

    bool open = false;
    // Open, but mpv dropped the file when the sound output went away; Play
    // loads it again.
    bool detached = false;
    // The position read as mpv unloaded a playing file, -1 when none.
    int heardMs = -1;
    TMPModes mode = TMPModes::mpNotReady;
    int lengthMs = 0;
    int posMs = 0; // the position while not playing
    int playFromMs = 0; // where the current play began or was last moved to
    bool pauseRequested = true;
    QString failure; // why the file was dropped without a command; see TakeFailure

    std::optional<bool> notifyPending;
    bool playReport = false; // a Play waits to report how it ended
    TMPNotifyValues notifyValue = TMPNotifyValues::nvSuccessful;

    // What the synchronous waits look for.
    bool loading = false;
    int64_t loadEntry = -1;
    bool loadDone = false;
    bool loadFailed = false;
    int loadError = 0;
    bool restarted = false;
    bool seeking = false;
    bool seekSeen = false;
    bool seekDone = false;
    bool unloaded = false;
    QStringList log;

    ~Impl() {
        stopWalk();
        awaiterOff = true;
        if (awaiter.joinable()) awaiter.join();
        abandonPreload = true;
        letEngineLoad();
        if (preparer.joinable()) preparer.join();
        if (prepared) lib().terminate_destroy(prepared);
        if (mpv) {
            lib().set_wakeup_callback(mpv, nullptr, nullptr);
            lib().terminate_destroy(mpv);
        }
    }

    static void wakeup(void* ctx) {
        auto* self = static_cast<Impl*>(ctx);
        self->touched = true;
        if (!self->drainQueued.exchange(true))
            QMetaObject::invokeMethod(
                self->q,
                [self] {
                    self->drainQueued = false;
                    self->drain();
                },
                Qt::QueuedConnection);
    }

    void check(int rc, const char* what) const {
        if (rc < 0)
            throw VorlekError(QStringLiteral("Не удалось воспроизвести %1: звуковой движок "
                                             "отказал на шаге %2 (%3).")
                                  .arg(quoted(fileName), QString::fromUtf8(what),
                                       QString::fromUtf8(lib().error_string(rc))));
    }

    void setProperty(const char* name, const QByteArray& value) {
        check(lib().set_property_string(mpv, name, value.constData()), name);
    }

    // A started instance with this player's options, or null with the failing
    // step (null when mpv_create itself failed) and mpv's code. Touches nothing
    // the GUI thread changes, so that Prepare can run it on its own thread.
    mpv_handle* createMpv(const char*& step, int& rc) {
        mpv_handle* h = lib().create();
        if (!h) return nullptr;
        const auto failed = [&](int code, const char* what) -> mpv_handle* {
            rc = code;
            step = what;
            lib().terminate_destroy(h);
            return nullptr;
        };
        std::vector<std::pair<const char*, QByteArray>> opts{
            {"vid", "no"},
            {"audio-display", "no"},
            {"keep-open", "yes"},
            {"pause", "yes"},
            {"idle", "yes"},
            {"ytdl", "no"},
            {"load-scripts", "no"},
            {"load-stats-overlay", "no"},
            {"load-osd-console", "no"},
            {"load-auto-profiles", "no"},
            {"input-default-bindings", "no"},
            {"audio-client-name", "Vorlek"},
            {"demuxer", "lavf"},
            {"hr-seek", "yes"},
            // Half a second in the sound server instead of a tenth: the audio
            // thread wakes half as often while playing. Pause corks at once and
            // a seek flushes it, so nothing of it is heard late.
            {"pulse-buffer", "500"},
        };
        // null and pcm are for tests only; nothing else reaches mpv's own list.
        const bool testOutput = options.audioOutput == QLatin1String("null") ||
                                options.audioOutput == QLatin1String("pcm");
        opts.emplace_back("ao", testOutput ? options.audioOutput.toUtf8() : kDesktopOutputs);
        if (options.audioOutput == QLatin1String("pcm"))
            opts.emplace_back("ao-pcm-file", FileNameToBytes(options.pcmFile));
        if (options.untimed && options.audioOutput == QLatin1String("null"))
            opts.emplace_back("ao-null-untimed", "yes");
        for (const auto& [name, value] : opts)
            if (const int code = lib().set_option_string(h, name, value.constData()); code < 0)
                return failed(code, name);
        if (const int code = streams.registerWith(h); code < 0)
            return failed(code, "stream registration");
        if (const int code = lib().request_log_messages(h, "error"); code < 0)
            return failed(code, "log request");
        for (const char* name : {"pause", "eof-reached"})
            if (const int code = lib().observe_property(h, 0, name, MPV_FORMAT_FLAG); code < 0)
                return failed(code, "observe");
        // The last moment the position of a dropped file can be read: what was
        // heard when its output went away.
        if (const int code = lib().hook_add(h, 0, "on_unload", 0); code < 0)
            return failed(code, "hook");
        if (const int code = lib().initialize(h); code < 0) return failed(code, "initialisation");
        return h;
    }

    // The window knows at start-up that it will play at once (auto-play): the
    // ~100 ms of loading and starting libmpv then overlap the wait for the
    // first clock tick instead of delaying the first sound. With a file, the
    // thread also opens its index (or takes the walk WalkAhead started), and
    // once the window is up loads libmpv and the file paused at msec, or at
    // its start when msec is not indexed yet, so that the first Play after
    // the Open only starts the sound.
    void prepare(const QByteArray& path = {}, int msec = 0) {
        if (mpv || preparer.joinable()) return;
        // libmpv refuses a non-C numeric locale, and setlocale is no business
        // of a second thread: without the C locale already set, Open does it all.
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        if (!numeric || std::strcmp(numeric, "C") != 0) return;
        preloadPath = path;
        abandonPreload = false;
        prepDone = false;
        {
            std::lock_guard lock(upMutex);
            windowUp = false;
        }
        QMetaObject::invokeMethod(q, [this] { letEngineLoad(); }, Qt::QueuedConnection);
        preparer = std::thread([this, path, msec] {
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag = true; }
            } done{prepDone};
            // The walk first: on a slow medium it is the longest part.
            std::optional<Preloaded> p;
            if (!path.isEmpty()) p = earlyWalk().take(path);
            if (!path.isEmpty() && !p) p = openAhead(path, mp3::cacheFileFor(path.toStdString()));
            // The engine loads once the window is up: the loader takes one
            // library at a time, and libmpv's would hold up the window's own
            // for their whole 80 ms. The first clock tick comes later still.
            if (!path.isEmpty()) {
                std::unique_lock lock(upMutex);
                upChanged.wait(lock, [this] { return windowUp; });
            }
            if (!loadMpvLibrary().isEmpty()) return;
            const char* step = nullptr;
            int rc = 0;
            prepared = createMpv(step, rc);
            if (prepared && p) p->atMs = loadAhead(prepared, *p, msec);
            preloaded = std::move(p);
        });
    }

    // On the preparing thread. Any failure leaves it to the Open to find and report.
    static std::optional<Preloaded> openAhead(const QByteArray& path, const std::string& cacheFile) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        Preloaded p;
        if (::fstat(fd, &p.st) != 0 || !S_ISREG(p.st.st_mode) || p.st.st_size == 0) {
            ::close(fd);
            return std::nullopt;
        }
        p.index = mp3::Index::open(fd, cacheFile).index;
        if (!p.index) return std::nullopt;
        p.walkClock.start();
        p.index->start();
        return p;
    }

    // On the preparing thread, before the GUI thread may touch the instance:
    // loads the file paused at msec when the index has reached it, else at
    // its start, so that no position is guessed. Returns the place loaded, or
    // -1 with the instance left idle.
    int loadAhead(mpv_handle* h, Preloaded& p, int msec) {
        const mp3::Index& ix = *p.index;
        waitForShortWalk(ix, p.walkClock);
        const int length = int(msOf(ix, ix.totalSamples()));
        int at = std::clamp(msec, 0, std::max(0, length - 1));
        if (!reaches(ix, at)) at = 0;
        PcmStreams::Offer offer = streams.offer(p.index);
        p.endGiven = offer.endGiven;
        offer.options.emplace_back("start", QByteArray::number(at / 1000.0, 'f', 6));
        const char* cmd[] = {"loadfile", offer.uri.constData(), "replace", nullptr};
        bool loaded = false, restarted = false, ended = false;
        QElapsedTimer clock;
        clock.start();
        const auto next = [&] {
            mpv_event* ev = lib().wait_event(h, kAheadLookMs / 1000.0);
            if (ev->event_id == MPV_EVENT_FILE_LOADED) loaded = true;
            if (ev->event_id == MPV_EVENT_PLAYBACK_RESTART) restarted = loaded;
            if (ev->event_id == MPV_EVENT_END_FILE) ended = true;
            if (ev->event_id == MPV_EVENT_HOOK)
                lib().hook_continue(h, static_cast<mpv_event_hook*>(ev->data)->id);
        };
        if (setLoadOptions(h, offer.options) < 0 || lib().command(h, cmd) < 0) return -1;
        while (!restarted && !ended && !abandonPreload && clock.elapsed() < kOpenTimeoutMs)
            next();
        if (restarted && !ended && outputOpen(h)) return at;
        // Whatever went wrong, the Open finds an idle instance and starts afresh.
        if (!ended) {
            const char* stop[] = {"stop", nullptr};
            clock.start();
            if (lib().command(h, stop) >= 0)
                while (!ended && clock.elapsed() < kUnloadTimeoutMs)
                    next();
        }
        streams.withdraw();
        return -1;
    }

    // Loading libmpv and its libraries takes 50-100 ms: at a first Open on the
    // GUI thread it runs on the preparing thread while the window goes on
    // painting and its clock ticking. Clicks and bus calls wait until it is
    // done, so no command of the window's runs meanwhile.
    void startAnswering() {
        if (mpv || !QCoreApplication::instance() ||
            QThread::currentThread() != QCoreApplication::instance()->thread())
            return;
        prepare();
        while (preparer.joinable() && !prepDone) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                            QEventLoop::ExcludeSocketNotifiers);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void letEngineLoad() {
        {
            std::lock_guard lock(upMutex);
            windowUp = true;
        }
        upChanged.notify_all();
    }

    // The preparing thread's instance, and the file it loaded, become the
    // player's: that file is then kept as a closed one is.
    void finishPreparation() {
        if (!preparer.joinable()) return;
        letEngineLoad();
        preparer.join();
        preloadPath.clear();
        mpv = std::exchange(prepared, nullptr);
        std::optional<Preloaded> p = std::exchange(preloaded, std::nullopt);
        if (!mpv) return;
        touched = true;
        lib().set_wakeup_callback(mpv, wakeup, this);
        if (!p) return;
        recent = {p->st, p->index};
        if (p->atMs < 0) return;
        parked = p->index;
        endGiven = p->endGiven;
        seekedTo = p->atMs;
        placeUnsure = true;
    }

    // Created at the first Open so that a program that never plays does not pay for it.
    void ensureMpv() {
        startAnswering();
        finishPreparation();
        if (mpv) return;
        // A failed preparation is repeated here to report why.
        if (const QString why = loadMpvLibrary(); !why.isEmpty()) fail(why);
        // libmpv refuses to start under a non-C numeric locale.
        std::setlocale(LC_NUMERIC, "C");
        const char* step = nullptr;
        int rc = 0;
        mpv = createMpv(step, rc);
        if (!mpv) {
            if (!step) fail(QStringLiteral("звуковой движок (libmpv) не запустился."));
            check(rc, step);
        }
        touched = true;
        lib().set_wakeup_callback(mpv, wakeup, this);
    }

    // ---- events: one dispatcher for the queued drain and the synchronous waits

    // Our own commands change what checkEnd and the cached position rely on.
    void changed() {
        touched = true;
        posCached = false;
    }

    void drain() {
        if (!touched.exchange(false)) return;
        posCached = false;
        while (mpv) {
            mpv_event* ev = lib().wait_event(mpv, 0);
            if (ev->event_id == MPV_EVENT_NONE) break;
            handle(ev);
        }
        // Property events coalesce: a play that ends fast may never show its
        // pause flip, so look at the state itself too.
        checkEnd();
    }

    // mpv pauses by itself once the last sample has been heard; eof-reached
    // alone comes a few hundred ms before that.
    void checkEnd() {
        if (!mpv || !open || mode != TMPModes::mpPlaying || pauseRequested) return;
        int paused = 0, eof = 0;
        lib().get_property(mpv, "pause", MPV_FORMAT_FLAG, &paused);
        lib().get_property(mpv, "eof-reached", MPV_FORMAT_FLAG, &eof);
        if (paused && eof) {
            if (sourceLost())
                lost(QStringLiteral("Воспроизведение %1 прервано: файл обрезан или больше не "
                                    "читается.")
                         .arg(quoted(fileName)));
            else
                reachedEnd();
        }
    }

    // Frames of the index gone under a playing file end our stream early, which
    // mpv cannot tell from the end of the file.
    bool sourceLost() const { return index && index->lost; }

    bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0) return false;
            handle(lib().wait_event(mpv, double(left) / 1000.0));
        }
        return true;
    }

    void handle(mpv_event* ev) {
        switch (ev->event_id) {
        case MPV_EVENT_START_FILE:
            if (loading && loadEntry < 0)
                loadEntry = static_cast<mpv_event_start_file*>(ev->data)->playlist_entry_id;
            break;
        case MPV_EVENT_FILE_LOADED:
            if (loading) loadDone = true;
            break;
        case MPV_EVENT_PLAYBACK_RESTART:
            restarted = true;
            if (seeking && seekSeen) seekDone = true;
            break;
        case MPV_EVENT_SEEK:
            if (seeking) seekSeen = true;
            break;
        case MPV_EVENT_END_FILE: {
            const auto* e = static_cast<mpv_event_end_file*>(ev->data);
            unloaded = true;
            // A kept file mpv dropped (its output went away) is loaded anew.
            if (!loading && !open) parked.reset();
            if (loading) {
                if (loadEntry < 0 || e->playlist_entry_id == loadEntry) {
                    loadFailed = true;
                    loadError = e->error;
                }
            } else if (open && !detached && e->reason == MPV_END_FILE_REASON_ERROR) {
                if (e->error == MPV_ERROR_AO_INIT_FAILED)
                    outputLost();
                else
                    lost(QStringLiteral("Воспроизведение %1 прервано: звуковой движок остановил "
                                        "его (%2).")
                             .arg(quoted(fileName),
                                  QString::fromUtf8(lib().error_string(e->error))));
            }
            heardMs = -1;
            break;
        }
        case MPV_EVENT_HOOK: {
            const auto* h = static_cast<mpv_event_hook*>(ev->data);
            double t = 0;
            if (open && mode == TMPModes::mpPlaying &&
                lib().get_property(mpv, "time-pos", MPV_FORMAT_DOUBLE, &t) >= 0)
                heardMs = clampPosition(t);
            lib().hook_continue(mpv, h->id);
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE:
            checkEnd();
            break;
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* m = static_cast<mpv_event_log_message*>(ev->data);
            log << QString::fromUtf8(m->text).trimmed();
            while (log.size() > 4)
                log.removeFirst();
            break;
        }
        default:
            break;
        }
    }

    // ---- notifications

    bool takeNotify(bool byDefault) {
        const bool r = notifyPending.value_or(byDefault);
        notifyPending.reset();
        return r;
    }

    void post(TMPNotifyValues value) {
        QMetaObject::invokeMethod(
            q,
            [this, value] {
                notifyValue = value;
                emit q->OnNotify();
            },
            Qt::QueuedConnection);
    }

    void cutPlayReport(bool byReportingCommand) {
        if (!playReport) return;
        playReport = false;
        post(byReportingCommand ? TMPNotifyValues::nvSuperseded : TMPNotifyValues::nvAborted);
    }

    // ---- state changes

    void reachedEnd() {
        changed();
        if (takeLength())
            QMetaObject::invokeMethod(q, &TMediaPlayer::OnIndexProgress, Qt::QueuedConnection);
        if (!pauseRequested) {
            pauseRequested = true;
            lib().set_property_string(mpv, "pause", "yes");
        }
        mode = TMPModes::mpStopped;
        posMs = lengthMs;
        if (playReport) {
            playReport = false;
            post(TMPNotifyValues::nvSuccessful);
        }
    }

    // The sound output went away and mpv dropped the file with it. The file
    // stays open here, paused where it was heard, so that the place is kept and
    // the next Play loads it again into whatever output there is by then.
    void outputLost() {
        changed();
        detached = true;
        seekedTo = -1;
        pauseRequested = true;
        if (mode != TMPModes::mpPlaying) return;
        // A place still awaited was never heard: mpv held the file's start.
        posMs = pendingMs >= 0 ? pendingMs : heardMs >= 0 ? heardMs : posCached ? cachedPos : posMs;
        mode = TMPModes::mpPaused;
        failure = kOutputLost;
        if (playReport) {
            playReport = false;
            post(TMPNotifyValues::nvFailure);
        }
        QMetaObject::invokeMethod(q, &TMediaPlayer::OnOutputLost, Qt::QueuedConnection);
    }

    // The file lost its frames while it played, or mpv stopped it for another
    // reason than its output.
    void lost(const QString& why) {
        changed();
        failure = why;
        if (playReport) {
            playReport = false;
            post(TMPNotifyValues::nvFailure);
        }
        if (mode == TMPModes::mpPlaying) posMs = lengthMs;
        open = false;
        mode = TMPModes::mpNotReady;
        stopWalk();
    }

    // Only the end of the play itself may show the length: the window takes
    // position == length as the end of the file.
    int clampPosition(double seconds) const {
        const auto ms = std::llround(seconds * 1000.0);
        return int(std::clamp<long long>(ms, 0, std::max(0, lengthMs - 1)));
    }

    int playingPosition() {
        if (pendingMs >= 0) return pendingMs;
        // mpv moves time-pos in steps of an audio block (tens of ms) anyway.
        constexpr qint64 kReuseNs = 4'000'000;
        if (posCached && posClock.nsecsElapsed() < kReuseNs) return cachedPos;
        double t = 0;
        if (lib().get_property(mpv, "time-pos", MPV_FORMAT_DOUBLE, &t) < 0) return posMs;
        // Just after a resume mpv can report a place up to its output buffer
        // before the one it resumed from; the sound never goes back there.
        cachedPos = std::max(clampPosition(t), std::min(playFromMs, std::max(0, lengthMs - 1)));
        posCached = true;
        posClock.start();
        return cachedPos;
    }

    void setPause(bool pause) {
        changed();
        pauseRequested = pause;
        if (!pause) seekedTo = -1;
        setProperty("pause", pause ? "yes" : "no");
    }

    void seekTo(int ms) {
        const QByteArray target = QByteArray::number(ms / 1000.0, 'f', 6);
        const char* cmd[] = {"seek", target.constData(), "absolute+exact", nullptr};
        changed();
        seeking = true;
        seekSeen = seekDone = false;
        const int rc = lib().command(mpv, cmd);
        const bool done =
            rc >= 0 && waitUntil([this] { return seekDone || !open; }, kSeekTimeoutMs) && open;
        seeking = false;
        seekedTo = done ? ms : -1;
        placeUnsure = false;
    }

    void unload() {
        if (!mpv) return;
        changed();
        parked.reset();
        seekedTo = -1;
        int idle = 0;
        lib().get_property(mpv, "idle-active", MPV_FORMAT_FLAG, &idle);
        if (idle) return;
        unloaded = false;
        const char* cmd[] = {"stop", nullptr};
        if (lib().command(mpv, cmd) >= 0) waitUntil([this] { return unloaded; }, kUnloadTimeoutMs);
    }

    void close(bool byReportingCommand) {
        if (!open) return;
        cutPlayReport(byReportingCommand);
        open = false;
        // A file indexed whole is kept loaded and paused, with its output, for
        // an Open of the same unchanged file (Stop then Play, a double-click
        // on the same file). One still walked is let go, its walk stopped. A
        // pcm file is complete only once its output closes, so that output is
        // not kept.
        const bool keep = !detached && index && index->complete() && !index->lost &&
                          pendingMs < 0 && options.audioOutput != QLatin1String("pcm");
        detached = false;
        mode = TMPModes::mpNotReady;
        posMs = 0;
        if (keep) {
            if (!pauseRequested) setPause(true);
            watch->stop();
            parked = std::exchange(index, nullptr);
            placeUnsure = true;
            letGo->start(kKeepClosedMs);
            return;
        }
        // Readers waiting for the walk give up, so that mpv lets the file go at once.
        stopWalk();
        unload();
        // A place being read is no longer read.
        if (pendingMs >= 0)
            QMetaObject::invokeMethod(q, &TMediaPlayer::OnIndexProgress, Qt::QueuedConnection);
        releaseSource();
        letGo->start(kKeepClosedMs);
    }

    // The options of the next load, set on the instance: given to loadfile
    // itself, libmpv 0.35 keeps about 100 bytes of them for good at every load.
    static int setLoadOptions(mpv_handle* h,
                              const std::vector<std::pair<QByteArray, QByteArray>>& options) {
        for (const auto& [name, value] : options)
            if (const int rc = lib().set_property_string(h, name.constData(), value.constData());
                rc < 0)
                return rc;
        return 0;
    }

    static bool outputOpen(mpv_handle* h) {
        char* name = lib().get_property_string(h, "current-ao");
        if (!name) return false;
        lib().free(name);
        return true;
    }

    // Loads the file of a detached player again where it was left.
    void reattach() {
        const int at = posMs;
        const TMPModes was = mode;
        load(false);
        mode = was;
        if (at > 0 && at < lengthMs) moveTo(at);
        posMs = at;
    }

    // Holds nothing of a closed file open any more, but a walk that was cut
    // short: it goes on from where it stopped at the next Play.
    void letGoOfClosed() {
        if (open) return;
        if (parked) {
            unload();
            releaseSource();
        }
        if (recent.index && recent.index->complete()) recent = {};
    }

    void releaseSource() {
        parked.reset();
        streams.withdraw();
        index.reset();
        pendingMs = -1;
    }

    void stopWalk() {
        if (index) index->stop();
        if (watch) watch->stop();
    }

    // ---- a growing index

    // clock: started when the walk was.
    static void waitForShortWalk(const mp3::Index& ix, const QElapsedTimer& clock) {
        while (!ix.waitComplete(kWalkLookMs)) {
            const qint64 spent = clock.elapsed();
            const int walked = ix.percentWalked();
            if (walked <= 0 || spent * 100 / walked > kSyncWalkMs) return;
        }
    }

    static int64_t msOf(const mp3::Index& ix, int64_t samples) {
        return std::llround(double(samples) * 1000.0 / ix.sampleRate);
    }
    int64_t msOf(int64_t samples) const { return msOf(*index, samples); }

    static int64_t samplesOf(const mp3::Index& ix, int ms) {
        return int64_t(double(ms) * ix.sampleRate / 1000.0);
    }

    // A place whose frames the index has reached (or any place of a file
    // indexed whole).
    static bool reaches(const mp3::Index& ix, int ms) {
        return ix.complete() || samplesOf(ix, ms) < ix.readySamples();
    }
    bool reachable(int ms) const { return !index || reaches(*index, ms); }

    // Moves to a place, now or once the index reaches it; mpv stays paused
    // until then.
    void moveTo(int ms) {
        if (!reachable(ms)) {
            if (mode == TMPModes::mpPlaying && !pauseRequested) setPause(true);
            pendingMs = ms;
            posMs = ms;
            // The estimate stays beyond the place awaited: a position at the
            // length is the end of the file to the window.
            lengthMs = std::max(lengthMs, ms + 1000);
            watch->start(kAwaitLookMs);
            await(ms);
            QMetaObject::invokeMethod(q, &TMediaPlayer::OnIndexProgress, Qt::QueuedConnection);
            return;
        }
        pendingMs = -1;
        if (ms == lengthMs) {
            // mpv has no frame to show at the very end; the end is ours to report.
            if (mode == TMPModes::mpPlaying) reachedEnd();
            posMs = ms;
            return;
        }
        // A detached file is loaded at this place by the next Play; a paused
        // file may already be there (just loaded, kept, preloaded).
        if (seekedTo == ms && mode != TMPModes::mpPlaying)
            placeUnsure = false;
        else if (!detached)
            seekTo(ms);
        playFromMs = ms;
        if (mode != TMPModes::mpPlaying) posMs = ms;
        else if (pauseRequested) setPause(false);
    }

    // The walk is told the place, so that it reads no further past it than it
    // must. One waiter at a time: while an earlier one still waits, the
    // watch's looks find the later place. A waiter ends when its place is
    // reached or the walk stops, which every close of a file still walked does.
    void await(int ms) {
        const int64_t v = samplesOf(*index, ms);
        index->await(v);
        if (!awaiterDone) return;
        if (awaiter.joinable()) awaiter.join();
        awaiterDone = false;
        awaiter = std::thread([this, ix = index, v] {
            mp3::Segment seg;
            if (ix->segmentAt(v, seg, awaiterOff) == 0)
                QMetaObject::invokeMethod(q, [this] { watchIndex(); }, Qt::QueuedConnection);
            awaiterDone = true;
        });
    }

    // The exact length once known; an estimate only ever grows meanwhile, so
    // that a position never reaches it before the end.
    bool takeLength() {
        if (!index) return false;
        const bool exact = index->complete();
        const int length = int(msOf(index->totalSamples()));
        if (length == lengthMs || (!exact && length < lengthMs)) return false;
        lengthMs = length;
        posMs = std::min(posMs, lengthMs);
        return true;
    }

    // A timeline loaded while its index grew ends where the walk found its
    // end, to the sample, not after the stream's padding.
    void giveEnd() {
        if (endGiven || !index || !index->complete() || detached) return;
        endGiven = true;
        lib().set_property_string(mpv, "end", PcmStreams::endOf(*index).constData());
    }

    void watchIndex() {
        drain();
        if (!open || !index) {
            watch->stop();
            return;
        }
        bool news = takeLength();
        giveEnd();
        if (pendingMs >= 0) {
            const bool reached = reachable(pendingMs);
            if (reached) moveTo(std::min(pendingMs, lengthMs));
            // The reading's progress reaches the window at the usual pace.
            news = news || reached || !lastNews.isValid() || lastNews.elapsed() >= kWatchMs;
        }
        if (pendingMs < 0) {
            if (index->complete())
                watch->stop();
            else if (watch->interval() != kWatchMs)
                watch->start(kWatchMs);
        }
        if (news) {
            lastNews.start();
            emit q->OnIndexProgress();
        }
    }

    void requireOpen(const char* action) const {
        if (!open)
            throw VorlekError(QStringLiteral("Нельзя %1: файл не открыт (%2).")
                                  .arg(QString::fromUtf8(action), quoted(fileName)));
    }

    [[noreturn]] void fail(const QString& why) const {
        throw VorlekError(QStringLiteral("Не удалось открыть %1: %2").arg(quoted(fileName), why));
    }

    // Checks that the name is a readable, non-empty regular file and returns it open.
    int openChecked() const {
        if (fileName.isEmpty())
            throw VorlekError(QStringLiteral("Не удалось открыть файл: имя файла не задано."));
        const QByteArray path = FileNameToBytes(fileName);
        struct stat st {};
        if (::stat(path.constData(), &st) != 0)
            fail(errno == ENOENT ? QStringLiteral("файл не существует.")
                                 : QString::fromLocal8Bit(std::strerror(errno)) + '.');
        if (S_ISDIR(st.st_mode)) fail(QStringLiteral("это папка, а не звуковой файл."));
        if (!S_ISREG(st.st_mode)) fail(kNotRegular);
        if (st.st_size == 0) fail(QStringLiteral("файл пуст."));
        // Non-blocking, so that a FIFO swapped in after the check cannot hang us.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            fail(errno == EACCES ? QStringLiteral("нет прав на чтение.")
                                 : QString::fromLocal8Bit(std::strerror(errno)) + '.');
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail(kNotRegular);
        }
        return fd;
    }

    // Play reopens the file it continues, so the last file's index is kept
    // while the file is unchanged: a long VBR book is walked once, and a walk
    // stopped by Stop goes on from where it stopped.
    struct Recent {
        struct stat st {};
        std::shared_ptr<mp3::Index> index;
        bool matches(const struct stat& now) const {
            // An index whose file failed under it is not trusted again.
            return index && !index->lost && sameFile(now, st);
        }
    } recent;

    static mp3::Index::Opened openIndex(int fd, const QByteArray& path) {
        return mp3::Index::open(fd, mp3::cacheFileFor(path.toStdString()));
    }

    std::shared_ptr<mp3::Index> indexOf(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && recent.matches(st)) {
            ::close(fd);
            return recent.index;
        }
        recent = {};
        mp3::Index::Opened opened = openIndex(fd, FileNameToBytes(fileName));
        if (!opened.index && !opened.error.empty())
            fail(QStringLiteral("файл не читается (%1).")
                     .arg(QString::fromLocal8Bit(opened.error.c_str())));
        recent = {st, opened.index};
        return opened.index;
    }

    void load(bool reports) {
        // A file loaded ahead is waited for only when it is this one; its
        // index is then the recent one, and the file perhaps kept loaded.
        if (preparer.joinable() && FileNameToBytes(fileName) != preloadPath)
            abandonPreload = true;
        finishPreparation();
        // A walk started before the player existed is this file's, or let go.
        if (std::optional<Preloaded> early = earlyWalk().take(FileNameToBytes(fileName)))
            recent = {early->st, early->index};
        const auto ix = indexOf(openChecked());

        ensureMpv();
        failure.clear();
        if (ix && ix == parked) {
            // The same unchanged file is still loaded and paused.
            parked.reset();
            ix->start();
            opened(ix, reports);
            return;
        }
        // A file dropped at an early end is still loaded in mpv; its end would
        // come during this load and pass for the new file's failure.
        unload();
        QByteArray url;
        // Not MPEG audio: whatever FFmpeg can play, with its own length.
        std::vector<std::pair<QByteArray, QByteArray>> loadOptions{{"demuxer", "lavf"},
                                                                   {"end", "none"}};
        // mpv loads the file while the walk goes on; a short one is waited
        // for once the file is loaded.
        QElapsedTimer walkClock;
        walkClock.start();
        if (ix) {
            ix->start();
            const PcmStreams::Offer offer = streams.offer(ix);
            url = offer.uri;
            loadOptions = offer.options;
            loadOptions.emplace_back("start", "none");
            endGiven = offer.endGiven;
        } else {
            // mpv opens a path's bytes as they are, UTF-8 or not.
            url = FileNameToBytes(fileName);
        }
        index = ix;
        pendingMs = -1;
        setPause(true);
        log.clear();
        loading = true;
        loadEntry = -1;
        loadDone = loadFailed = restarted = false;
        check(setLoadOptions(mpv, loadOptions), "options");
        const char* cmd[] = {"loadfile", url.constData(), "replace", nullptr};
        check(lib().command(mpv, cmd), "loadfile");
        const bool answered = waitUntil([this] { return loadDone || loadFailed; }, kOpenTimeoutMs);
        if (!answered) {
            loading = false;
            unload();
            fail(QStringLiteral("файл не открылся за %1 с.").arg(kOpenTimeoutMs / 1000));
        }
        // The first restart after loading must not be taken for a later seek's.
        // The output is opened before it, and mpv drops the file soon after
        // when that failed.
        if (!loadFailed) waitUntil([this] { return restarted || loadFailed; }, kOpenTimeoutMs);
        loading = false;
        if (!loadFailed && !outputOpen(mpv)) {
            unload();
            throw VorlekError(kNoOutput);
        }
        if (loadFailed) {
            drain(); // the log lines explaining an error can come after it
            if (loadError == MPV_ERROR_AO_INIT_FAILED) throw VorlekError(kNoOutput);
            if (loadError == MPV_ERROR_UNKNOWN_FORMAT)
                fail(QStringLiteral("это не звуковой файл, который можно воспроизвести."));
            // The engine's own words stay as a detail for whoever reports the fault.
            QStringList detail{QString::fromUtf8(lib().error_string(loadError))};
            detail += log;
            fail(QStringLiteral("звуковой движок не смог его воспроизвести (%1).")
                     .arg(detail.join(QStringLiteral("; "))));
        }
        seekedTo = 0;
        placeUnsure = false;
        if (ix) {
            waitForShortWalk(*ix, walkClock);
            opened(ix, reports);
            return;
        }
        double duration = 0;
        if (lib().get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &duration) < 0 ||
            !(duration > 0)) {
            unload();
            fail(QStringLiteral("длительность файла неизвестна."));
        }
        opened(nullptr, reports, int(std::llround(duration * 1000.0)));
    }

    // The loaded file becomes the open one, stopped at its start.
    void opened(const std::shared_ptr<mp3::Index>& ix, bool reports, int length = 0) {
        index = ix;
        pendingMs = -1;
        if (ix) {
            length = int(msOf(ix->totalSamples()));
            if (!ix->complete()) watch->start();
        }
        lengthMs = length;
        posMs = 0;
        open = true;
        detached = false;
        giveEnd();
        changed();
        mode = TMPModes::mpStopped;
        if (reports) post(TMPNotifyValues::nvSuccessful);
    }
};

TMediaPlayer::TMediaPlayer(TMediaPlayerOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->q = this;
    d->options = std::move(options);
    d->watch = new QTimer(this);
    d->watch->setInterval(kWatchMs);
    connect(d->watch, &QTimer::timeout, this, [this] { d->watchIndex(); });
    d->letGo = new QTimer(this);
    d->letGo->setSingleShot(true);
    connect(d->letGo, &QTimer::timeout, this, [this] { d->letGoOfClosed(); });
}

TMediaPlayer::~TMediaPlayer() = default;

QString TMediaPlayer::FileName() const {
    return d->fileName;
}
void TMediaPlayer::SetFileName(const QString& fileName) {
    d->fileName = fileName;
}

void TMediaPlayer::Open() {
    d->drain();
    const bool reports = d->takeNotify(false);
    d->close(reports);
    try {
        d->load(reports);
    } catch (const VorlekError&) {
        d->releaseSource();
        if (reports) d->post(TMPNotifyValues::nvFailure);
        throw;
    }
}

void TMediaPlayer::Prepare() {
    d->prepare();
}

void TMediaPlayer::PreLoad(const QString& fileName, int msec) {
    d->prepare(FileNameToBytes(fileName), msec);
}

void TMediaPlayer::WalkAhead(const QString& fileName) {
    EarlyWalk& e = earlyWalk();
    std::lock_guard lock(e.m);
    if (e.opener.joinable() || e.found) return;
    e.path = FileNameToBytes(fileName);
    // Named here: the caller may be setting up the process's environment.
    e.opener = std::thread([&e, path = e.path, cache = mp3::cacheFileFor(e.path.toStdString())] {
        e.found = Impl::openAhead(path, cache);
    });
}

void TMediaPlayer::Play() {
    d->drain();
    d->requireOpen("воспроизвести");
    const bool reports = d->takeNotify(true);
    d->cutPlayReport(reports);
    if (d->detached) d->reattach();
    // A play from the end starts the file again; a kept file goes where the
    // commands since its Open said (its start when none did).
    if (d->mode != TMPModes::mpPlaying && d->posMs >= d->lengthMs)
        d->moveTo(0);
    else if (d->mode != TMPModes::mpPlaying && d->placeUnsure && d->pendingMs < 0)
        d->seekTo(d->posMs);
    d->playFromMs = d->posMs;
    d->mode = TMPModes::mpPlaying;
    d->playReport = reports;
    // A place still awaited starts playing when the index reaches it.
    if (d->pendingMs < 0) d->setPause(false);
}

void TMediaPlayer::Pause() {
    d->drain();
    d->requireOpen("приостановить");
    const bool reports = d->takeNotify(false);
    if (d->mode == TMPModes::mpPlaying) {
        d->setPause(true);
        d->posMs = d->playingPosition();
        d->mode = TMPModes::mpPaused;
        d->cutPlayReport(reports);
    }
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

void TMediaPlayer::Stop() {
    d->drain();
    d->requireOpen("остановить");
    const bool reports = d->takeNotify(false);
    if (d->mode == TMPModes::mpPlaying) {
        d->setPause(true);
        d->posMs = d->playingPosition();
        d->cutPlayReport(reports);
    }
    d->mode = TMPModes::mpStopped;
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

void TMediaPlayer::Close() {
    d->drain();
    const bool reports = d->takeNotify(false);
    d->close(reports);
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

int TMediaPlayer::Position() const {
    d->drain();
    if (!d->open) return 0;
    return d->mode == TMPModes::mpPlaying ? d->playingPosition() : d->posMs;
}

void TMediaPlayer::SetPosition(int msec) {
    d->drain();
    d->requireOpen("установить позицию");
    const bool reports = d->takeNotify(false);
    if (msec >= 0 && msec <= d->lengthMs) d->moveTo(msec);
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

int TMediaPlayer::Length() const {
    d->drain();
    d->requireOpen("узнать длительность");
    return d->lengthMs;
}

int TMediaPlayer::Reading() const {
    d->drain();
    return d->open && d->pendingMs >= 0 ? d->index->percentWalked() : -1;
}

TMPModes TMediaPlayer::Mode() const {
    d->drain();
    return d->open ? d->mode : TMPModes::mpNotReady;
}

QString TMediaPlayer::TakeFailure() {
    d->drain();
    return std::exchange(d->failure, QString());
}

bool TMediaPlayer::IsOpen() const {
    d->drain();
    return d->open;
}

void TMediaPlayer::SetNotify(bool notify) {
    d->notifyPending = notify;
}
bool TMediaPlayer::Notify() const {
    return d->notifyPending.value_or(false);
}
TMPNotifyValues TMediaPlayer::NotifyValue() const {
    return d->notifyValue;
}
