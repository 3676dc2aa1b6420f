// The only file that talks to libmpv. MPEG audio is decoded by Mp3Stream into
// an exact PCM timeline that mpv plays through a stream callback, so length,
// positions and seeks are ours and exact to the sample however long the file;
// other formats go to mpv's own demuxer as they are.
#include "player/TMediaPlayer.h"

#include "player/Mp3Stream.h"
#include "util/Errors.h"
#include "util/__Str.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <QElapsedTimer>
#include <QMetaObject>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

// libmpv is opened at the first Open, not linked: linked, the dynamic loader
// maps its ~190 dependencies at every start, before the window can show.
// The headers are used for types only.
struct MpvLibrary {
    decltype(&::mpv_command) command = nullptr;
    decltype(&::mpv_create) create = nullptr;
    decltype(&::mpv_error_string) error_string = nullptr;
    decltype(&::mpv_free) free = nullptr;
    decltype(&::mpv_get_property) get_property = nullptr;
    decltype(&::mpv_get_property_string) get_property_string = nullptr;
    decltype(&::mpv_hook_add) hook_add = nullptr;
    decltype(&::mpv_hook_continue) hook_continue = nullptr;
    decltype(&::mpv_initialize) initialize = nullptr;
    decltype(&::mpv_observe_property) observe_property = nullptr;
    decltype(&::mpv_request_log_messages) request_log_messages = nullptr;
    decltype(&::mpv_set_option_string) set_option_string = nullptr;
    decltype(&::mpv_set_property_string) set_property_string = nullptr;
    decltype(&::mpv_set_wakeup_callback) set_wakeup_callback = nullptr;
    decltype(&::mpv_stream_cb_add_ro) stream_cb_add_ro = nullptr;
    decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
    decltype(&::mpv_wait_event) wait_event = nullptr;
};

std::atomic<MpvLibrary*> gMpv = nullptr;

const MpvLibrary& lib() {
    return *gMpv;
}

// Loaded once for the life of the process; mpv's threads may outlive a player.
// Returns why it failed, or an empty string.
QString loadMpvLibrary() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (gMpv) return {};
    void* handle = dlopen("libmpv.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return QStringLiteral("не загружается звуковой движок libmpv (libmpv.so.2): %1.")
            .arg(QString::fromLocal8Bit(dlerror()));
    auto table = std::make_unique<MpvLibrary>();
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        complete = complete && fn;
    };
    bind(table->command, "mpv_command");
    bind(table->create, "mpv_create");
    bind(table->error_string, "mpv_error_string");
    bind(table->free, "mpv_free");
    bind(table->get_property, "mpv_get_property");
    bind(table->get_property_string, "mpv_get_property_string");
    bind(table->hook_add, "mpv_hook_add");
    bind(table->hook_continue, "mpv_hook_continue");
    bind(table->initialize, "mpv_initialize");
    bind(table->observe_property, "mpv_observe_property");
    bind(table->request_log_messages, "mpv_request_log_messages");
    bind(table->set_option_string, "mpv_set_option_string");
    bind(table->set_property_string, "mpv_set_property_string");
    bind(table->set_wakeup_callback, "mpv_set_wakeup_callback");
    bind(table->stream_cb_add_ro, "mpv_stream_cb_add_ro");
    bind(table->terminate_destroy, "mpv_terminate_destroy");
    bind(table->wait_event, "mpv_wait_event");
    if (!complete) {
        dlclose(handle);
        return QStringLiteral("в установленной libmpv.so.2 нет нужных программе функций.");
    }
    gMpv = table.release();
    return {};
}

constexpr int kOpenTimeoutMs = 5000;
constexpr int kSeekTimeoutMs = 5000;
constexpr int kUnloadTimeoutMs = 2000;
constexpr char kProtocol[] = "vorlekpcm";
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

// mpv opens our streams on its own thread; the GUI thread leaves the layout of
// the file being loaded here.
struct SourceSlot {
    std::mutex mutex;
    QByteArray uri;
    std::shared_ptr<const mp3::Layout> layout;
};

// The decoded timeline reaches mpv as raw 32-bit float samples through mpv's
// own raw audio demuxer, which seeks to the sample and reads packets of an
// eighth of a second. (FFmpeg's demuxer, used before, zeroes a 10 MiB probe
// buffer at every load, a peak of memory, and cuts smaller packets, more work
// per second of sound.) The demuxer fills a short last packet with stale
// memory, so the stream is padded with silence to whole packets, which "end"
// keeps from being heard.
int64_t packetBytes(const mp3::Layout& layout) {
    return int64_t(layout.sampleRate / 8) * layout.channels * int64_t(sizeof(float));
}

QByteArray rawOptions(const mp3::Layout& layout) {
    // The padding is not played: mpv cuts the sound at "end" to the sample.
    const double seconds = double(layout.totalSamples) / layout.sampleRate;
    return "demuxer=rawaudio,demuxer-rawaudio-format=floatle,demuxer-rawaudio-rate=" +
           QByteArray::number(layout.sampleRate) +
           ",demuxer-rawaudio-channels=" + QByteArray::number(layout.channels) +
           ",end=" + QByteArray::number(seconds, 'f', 9);
}

struct StreamCookie {
    explicit StreamCookie(const std::shared_ptr<const mp3::Layout>& layout)
        : reader(layout), audio(reader.sizeBytes()),
          padded((audio + packetBytes(*layout) - 1) / packetBytes(*layout) *
                 packetBytes(*layout)) {}
    mp3::PcmReader reader;
    const int64_t audio;
    const int64_t padded;
    int64_t pos = 0;
    int64_t size() const { return padded; }
};

int64_t streamRead(void* cookie, char* buf, uint64_t nbytes) {
    auto* s = static_cast<StreamCookie*>(cookie);
    int64_t n = 0;
    if (s->pos < s->audio) {
        n = s->reader.read(s->pos, buf, int64_t(nbytes));
    } else {
        n = std::min<int64_t>(int64_t(nbytes), s->padded - s->pos);
        std::memset(buf, 0, size_t(std::max<int64_t>(n, 0)));
    }
    if (n > 0) s->pos += n;
    return n;
}

int64_t streamSeek(void* cookie, int64_t offset) {
    auto* s = static_cast<StreamCookie*>(cookie);
    if (offset < 0 || offset > s->size()) return MPV_ERROR_GENERIC;
    s->pos = offset;
    return offset;
}

int64_t streamSize(void* cookie) {
    return static_cast<StreamCookie*>(cookie)->size();
}

void streamClose(void* cookie) {
    delete static_cast<StreamCookie*>(cookie);
}

int streamOpen(void* userData, char* uri, mpv_stream_cb_info* info) {
    auto* slot = static_cast<SourceSlot*>(userData);
    std::shared_ptr<const mp3::Layout> layout;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->uri == uri) layout = slot->layout;
    }
    if (!layout) return MPV_ERROR_LOADING_FAILED;
    info->cookie = new StreamCookie(layout);
    info->read_fn = streamRead;
    info->seek_fn = streamSeek;
    info->size_fn = streamSize;
    info->close_fn = streamClose;
    return 0;
}

QString quoted(const QString& path) {
    return QStringLiteral("\"%1\"").arg(path);
}

} // namespace

struct TMediaPlayer::Impl {
    TMediaPlayer* q = nullptr;
    TMediaPlayerOptions options;
    QString fileName;

    mpv_handle* mpv = nullptr;
    SourceSlot slot;
    quint64 serial = 0;
    std::atomic<bool> drainQueued{false};
    // Set by mpv's wakeup and by our own commands: without it nothing the
    // drain looks at can have changed, and the drain costs no call into mpv.
    std::atomic<bool> touched{true};
    // Started by Prepare: loads libmpv and starts an instance off the GUI thread.
    std::thread preparer;
    mpv_handle* prepared = nullptr;
    // What PreLoad's thread left loaded, paused, in the prepared instance.
    struct Preloaded {
        std::shared_ptr<const mp3::Layout> layout;
        struct stat st {};
        int atMs = 0;
    };
    std::optional<Preloaded> preloaded;
    // The layout mpv plays from while a file is loaded; and the same layout
    // while a closed file is kept loaded, paused, for an Open of that file.
    std::shared_ptr<const mp3::Layout> loadedLayout;
    std::shared_ptr<const mp3::Layout> parked;
    // The paused place mpv holds exactly (after a load or a seek), -1 when
    // unknown; placeUnsure when a kept file may be elsewhere than posMs says.
    int seekedTo = -1;
    bool placeUnsure = false;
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
        if (const int code = lib().stream_cb_add_ro(h, kProtocol, &slot, streamOpen); code < 0)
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
    // ~100 ms of loading and starting libmpv then overlap its first paint and
    // the wait for the first clock tick instead of delaying the first sound.
    // With a file, the thread goes on to load it paused at msec, so that the
    // first Play after the Open only starts the sound.
    void prepare(const QByteArray& path = {}, int msec = 0) {
        if (mpv || preparer.joinable()) return;
        // libmpv refuses a non-C numeric locale, and setlocale is no business
        // of a second thread: without the C locale already set, Open does it all.
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        if (!numeric || std::strcmp(numeric, "C") != 0) return;
        preparer = std::thread([this, path, msec] {
            if (!loadMpvLibrary().isEmpty()) return;
            const char* step = nullptr;
            int rc = 0;
            prepared = createMpv(step, rc);
            if (prepared && !path.isEmpty()) preload(prepared, path, msec);
        });
    }

    // On the preparing thread, before the GUI thread may touch the instance.
    // Any failure leaves it to the Open to find and report.
    void preload(mpv_handle* h, const QByteArray& path, int msec) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
            ::close(fd);
            return;
        }
        const mp3::ScanResult scanned = mp3::scan(fd);
        if (!scanned.layout) return;
        const int at = std::clamp(msec, 0, std::max(0, lengthOf(*scanned.layout) - 1));
        const QByteArray url = QByteArray(kProtocol) + "://0";
        {
            std::lock_guard lock(slot.mutex);
            slot.uri = url;
            slot.layout = scanned.layout;
        }
        const QByteArray options = rawOptions(*scanned.layout) + ",start=" +
                                   QByteArray::number(at / 1000.0, 'f', 6);
        const char* cmd[] = {"loadfile", url.constData(), "replace", options.constData(), nullptr};
        bool loaded = false, restarted = false, ended = false;
        QElapsedTimer clock;
        clock.start();
        if (lib().command(h, cmd) >= 0)
            while (!restarted && !ended && clock.elapsed() < kOpenTimeoutMs) {
                mpv_event* ev =
                    lib().wait_event(h, double(kOpenTimeoutMs - clock.elapsed()) / 1000.0);
                if (ev->event_id == MPV_EVENT_FILE_LOADED) loaded = true;
                if (ev->event_id == MPV_EVENT_PLAYBACK_RESTART) restarted = loaded;
                if (ev->event_id == MPV_EVENT_END_FILE) ended = true;
                if (ev->event_id == MPV_EVENT_HOOK)
                    lib().hook_continue(h, static_cast<mpv_event_hook*>(ev->data)->id);
            }
        if (restarted && !ended && outputOpen(h))
            preloaded = Preloaded{scanned.layout, st, at};
    }

    // The preparing thread's instance, and the file it loaded, become the
    // player's: that file is then kept as a closed one is.
    void finishPreparation() {
        if (!preparer.joinable()) return;
        preparer.join();
        mpv = std::exchange(prepared, nullptr);
        if (!mpv) return;
        touched = true;
        lib().set_wakeup_callback(mpv, wakeup, this);
        if (const auto p = std::exchange(preloaded, std::nullopt)) {
            scanCache = {p->st.st_dev, p->st.st_ino, p->st.st_size, p->st.st_mtim, p->layout};
            loadedLayout = parked = p->layout;
            seekedTo = p->atMs;
            placeUnsure = true;
        }
    }

    // Created at the first Open so that a program that never plays does not pay for it.
    void ensureMpv() {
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
    bool sourceLost() {
        std::lock_guard lock(slot.mutex);
        return slot.layout && slot.layout->lost;
    }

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
        posMs = heardMs >= 0 ? heardMs : posCached ? cachedPos : posMs;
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
        loadedLayout.reset();
        mode = TMPModes::mpNotReady;
    }

    // Only the end of the play itself may show the length: the window takes
    // position == length as the end of the file.
    int clampPosition(double seconds) const {
        const auto ms = std::llround(seconds * 1000.0);
        return int(std::clamp<long long>(ms, 0, std::max(0, lengthMs - 1)));
    }

    int playingPosition() {
        // mpv moves time-pos in steps of an audio block (tens of ms) anyway.
        constexpr qint64 kReuseNs = 4'000'000;
        if (posCached && posClock.nsecsElapsed() < kReuseNs) return cachedPos;
        double t = 0;
        if (lib().get_property(mpv, "time-pos", MPV_FORMAT_DOUBLE, &t) < 0) return posMs;
        // Just after a resume mpv can report a place up to its output buffer
        // before the one it resumed from; the sound never goes back there.
        cachedPos = std::max(clampPosition(t), playFromMs);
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
        loadedLayout.reset();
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
        // Kept loaded and paused, with its output, for an Open of the same
        // unchanged file (Stop then Play, a double-click on the same file):
        // that Play then only seeks and starts the sound. A pcm file is
        // complete only once its output closes, so that output is not kept.
        const bool keep = !detached && loadedLayout && options.audioOutput != QLatin1String("pcm");
        detached = false;
        mode = TMPModes::mpNotReady;
        posMs = 0;
        if (keep) {
            if (!pauseRequested) setPause(true);
            parked = loadedLayout;
            placeUnsure = true;
            return;
        }
        unload();
        releaseSource();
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
        if (at > 0 && at < lengthMs) seekTo(at);
        posMs = at;
        mode = was;
    }

    void releaseSource() {
        parked.reset();
        std::lock_guard lock(slot.mutex);
        slot.layout.reset();
        slot.uri.clear();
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

    // Play reopens the file it continues, so the last file's layout is kept
    // while the file is unchanged: a long VBR book is scanned once.
    struct ScanCache {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        struct timespec mtime {};
        std::shared_ptr<const mp3::Layout> layout;
        bool matches(const struct stat& st) const {
            // A layout whose file failed under it is not trusted again.
            return layout && !layout->lost && st.st_dev == dev && st.st_ino == ino &&
                   st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
                   st.st_mtim.tv_nsec == mtime.tv_nsec;
        }
    } scanCache;

    std::shared_ptr<const mp3::Layout> layoutOf(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && scanCache.matches(st)) {
            ::close(fd);
            return scanCache.layout;
        }
        mp3::ScanResult scanned = mp3::scan(fd);
        if (!scanned.layout && !scanned.error.empty())
            fail(QStringLiteral("файл не читается (%1).")
                     .arg(QString::fromLocal8Bit(scanned.error.c_str())));
        scanCache = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, scanned.layout};
        return scanned.layout;
    }

    static int lengthOf(const mp3::Layout& layout) {
        return int(std::llround(double(layout.totalSamples) * 1000.0 / layout.sampleRate));
    }

    void load(bool reports) {
        finishPreparation(); // a preloaded file's scan is then the cached one
        const auto layout = layoutOf(openChecked());

        ensureMpv();
        failure.clear();
        if (layout && parked == layout) {
            // The same unchanged file is still loaded and paused.
            parked.reset();
            lengthMs = lengthOf(*layout);
            posMs = 0;
            open = true;
            detached = false;
            changed();
            mode = TMPModes::mpStopped;
            if (reports) post(TMPNotifyValues::nvSuccessful);
            return;
        }
        // A file dropped at an early end is still loaded in mpv; its end would
        // come during this load and pass for the new file's failure.
        unload();
        QByteArray url;
        if (layout) {
            url = QByteArray(kProtocol) + "://" + QByteArray::number(++serial);
            {
                std::lock_guard lock(slot.mutex);
                slot.uri = url;
                slot.layout = layout;
            }
        } else {
            // Not MPEG audio: whatever FFmpeg can play, with its own length.
            // mpv opens a path's bytes as they are, UTF-8 or not.
            url = FileNameToBytes(fileName);
        }
        setPause(true);
        log.clear();
        loading = true;
        loadEntry = -1;
        loadDone = loadFailed = restarted = false;
        const QByteArray options = layout ? rawOptions(*layout) : QByteArray();
        const char* cmd[] = {"loadfile", url.constData(), "replace",
                             layout ? options.constData() : nullptr, nullptr};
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
        int length = 0;
        if (layout) {
            length = lengthOf(*layout);
        } else {
            double duration = 0;
            if (lib().get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &duration) < 0 ||
                !(duration > 0)) {
                unload();
                fail(QStringLiteral("длительность файла неизвестна."));
            }
            length = int(std::llround(duration * 1000.0));
        }
        lengthMs = length;
        posMs = 0;
        loadedLayout = layout;
        seekedTo = 0;
        placeUnsure = false;
        open = true;
        detached = false;
        changed();
        mode = TMPModes::mpStopped;
        if (reports) post(TMPNotifyValues::nvSuccessful);
    }
};

TMediaPlayer::TMediaPlayer(TMediaPlayerOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->q = this;
    d->options = std::move(options);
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

void TMediaPlayer::Play() {
    d->drain();
    d->requireOpen("воспроизвести");
    const bool reports = d->takeNotify(true);
    d->cutPlayReport(reports);
    if (d->detached) d->reattach();
    // A play from the end starts the file again.
    if (d->mode != TMPModes::mpPlaying && d->posMs >= d->lengthMs) {
        d->seekTo(0);
        d->posMs = 0;
    } else if (d->mode != TMPModes::mpPlaying && d->placeUnsure) {
        d->seekTo(d->posMs);
    }
    d->playFromMs = d->posMs;
    d->setPause(false);
    d->mode = TMPModes::mpPlaying;
    d->playReport = reports;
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
    if (msec >= 0 && msec <= d->lengthMs) {
        if (msec == d->lengthMs) {
            // mpv has no frame to show at the very end; the end is ours to report.
            if (d->mode == TMPModes::mpPlaying) d->reachedEnd();
            d->posMs = msec;
        } else {
            // A detached file is loaded at this place by the next Play; a
            // paused file may already be there (just loaded, kept, preloaded).
            if (d->seekedTo == msec && d->mode != TMPModes::mpPlaying)
                d->placeUnsure = false;
            else if (!d->detached)
                d->seekTo(msec);
            d->playFromMs = msec;
            if (d->mode != TMPModes::mpPlaying) d->posMs = msec;
        }
    }
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

int TMediaPlayer::Length() const {
    d->drain();
    d->requireOpen("узнать длительность");
    return d->lengthMs;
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
