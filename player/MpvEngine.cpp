#include "player/MpvEngine.h"

#include "mp3/Mp3Index.h"
#include "player/MpvLibrary.h"
#include "player/PcmStream.h"
#include "util/__Str.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const MpvLibrary& lib() {
    return mpvLib();
}

// The outputs a Linux desktop has, PulseAudio first (PipeWire desktops serve it
// too, and libmpv's PipeWire output is the younger one). Never a list that ends
// in a null output or in SDL: the first plays on unheard, the second has
// crashed the process when a sink went away. ALSA only where the kernel has a
// card: tried without one, it prints its failures at every lost output.
QByteArray desktopOutputs() {
    QByteArray outputs = "pulse,pipewire";
    QFile cards(QStringLiteral("/proc/asound/cards"));
    if (cards.open(QIODevice::ReadOnly) && cards.readAll().contains(" ["))
        outputs += ",alsa";
    return outputs;
}
// How long the GUI thread lets an instance end at the player's end before it
// leaves it to end by itself: an instance whose stream is caught in a read of
// a medium that stopped answering never ends.
constexpr auto kEndWait = std::chrono::milliseconds(100);

std::atomic<int> gLeftBehind{0};

QByteArray seconds(int ms) {
    return QByteArray::number(ms / 1000.0, 'f', 6);
}

} // namespace

struct MpvEngine::Instance {
    mpv_handle* h = nullptr;
    // Registered with h: mpv's threads open the timeline through it.
    PcmStreams streams;
    ~Instance() {
        if (h) lib().terminate_destroy(h);
    }
};

std::shared_ptr<MpvEngine::Instance> MpvEngine::create(const EngineOptions& options,
                                                       QString& why) {
    why = loadMpvLibrary();
    if (!why.isEmpty()) return nullptr;
    auto inst = std::make_shared<Instance>();
    inst->h = lib().create();
    if (!inst->h) {
        why = QStringLiteral("звуковой движок (libmpv) не запустился.");
        return nullptr;
    }
    const auto failed = [&](int code, const char* step) -> std::shared_ptr<Instance> {
        why = QStringLiteral("звуковой движок отказал на шаге %1 (%2).")
                  .arg(QString::fromUtf8(step), QString::fromUtf8(lib().error_string(code)));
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
        // The stream's name in the mixer: the file's name, set at each load,
        // instead of mpv's "<name> - mpv".
        {"title", "${media-title}"},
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
    opts.emplace_back("ao", testOutput ? options.audioOutput.toUtf8() : desktopOutputs());
    if (options.audioOutput == QLatin1String("pcm"))
        opts.emplace_back("ao-pcm-file", FileNameToBytes(options.pcmFile));
    if (options.untimed && options.audioOutput == QLatin1String("null"))
        opts.emplace_back("ao-null-untimed", "yes");
    mpv_handle* h = inst->h;
    for (const auto& [name, value] : opts)
        if (const int code = lib().set_option_string(h, name, value.constData()); code < 0)
            return failed(code, name);
    if (const int code = inst->streams.registerWith(h); code < 0)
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
    return inst;
}

MpvEngine::MpvEngine(Listener& listener, QObject* parent) : QObject(parent), listener_(listener) {}

MpvEngine::~MpvEngine() {
    if (!instance_) return;
    lib().set_wakeup_callback(instance_->h, nullptr, nullptr);
    // The instance ends on a thread of its own; the player's end waits for it
    // only briefly.
    struct End {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto end = std::make_shared<End>();
    std::thread([inst = std::move(instance_), end]() mutable {
        inst.reset();
        std::lock_guard lock(end->m);
        end->done = true;
        end->cv.notify_all();
    }).detach();
    std::unique_lock lock(end->m);
    if (!end->cv.wait_for(lock, kEndWait, [&] { return end->done; })) ++gLeftBehind;
}

bool MpvEngine::leftBehind() {
    return gLeftBehind > 0;
}

void MpvEngine::adopt(std::shared_ptr<Instance> instance) {
    instance_ = std::move(instance);
    touched_ = true;
    lib().set_wakeup_callback(instance_->h, wakeup, this);
    if (speed_ != 1.0) setSpeed(speed_);
    issueSoon();
}

void MpvEngine::wakeup(void* ctx) {
    auto* self = static_cast<MpvEngine*>(ctx);
    self->touched_ = true;
    if (!self->drainQueued_.exchange(true))
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->drainQueued_ = false;
                self->drain();
            },
            Qt::QueuedConnection);
}

int MpvEngine::heading() const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
        if (it->kind != Step::Unload) return it->ms;
    if (current_ && current_->kind != Step::Unload) return current_->ms;
    return place_;
}

bool MpvEngine::holdsFile() const {
    if (loaded_) return true;
    if (current_ && current_->kind == Step::Load) return true;
    for (const Step& s : queue_)
        if (s.kind == Step::Load) return true;
    return false;
}

void MpvEngine::loadTimeline(std::shared_ptr<const mp3::Index> index, int atMs,
                             const QString& name) {
    enqueue({Step::Load, atMs, {}, std::move(index),
             name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8()});
}

void MpvEngine::loadFile(const QByteArray& path) {
    // mpv takes property values as UTF-8; a name that is not is shown as near as it goes.
    enqueue({Step::Load, 0, path, nullptr,
             QString::fromUtf8(path.mid(path.lastIndexOf('/') + 1)).toUtf8()});
}

void MpvEngine::seek(int ms) {
    enqueue({Step::Seek, ms, {}, nullptr, {}});
}

void MpvEngine::unload() {
    enqueue({Step::Unload, 0, {}, nullptr, {}});
}

void MpvEngine::enqueue(Step step) {
    const auto drop = [this](auto pred) {
        std::erase_if(queue_, pred);
    };
    switch (step.kind) {
    case Step::Unload:
        drop([](const Step&) { return true; });
        if (!loaded_ && !(current_ && current_->kind == Step::Load)) return;
        break;
    case Step::Load:
        drop([](const Step&) { return true; });
        // A file in the engine goes first: its end would come during this
        // load and pass for the new file's failure.
        if (loaded_ || current_) queue_.push_back({Step::Unload, 0, {}, nullptr, {}});
        break;
    case Step::Seek:
        drop([](const Step& s) { return s.kind == Step::Seek; });
        // A load not issued yet starts where the seek would have gone.
        if (!queue_.empty() && queue_.back().kind == Step::Load && queue_.back().index) {
            queue_.back().ms = step.ms;
            return;
        }
        if (!loaded_ && !holdsFile()) return;
        break;
    }
    queue_.push_back(std::move(step));
    issueSoon();
}

// Steps are issued once the GUI thread's step under way ends: the commands
// of one handler (open, move, play) become one load at the right place.
void MpvEngine::issueSoon() {
    if (issueQueued_ || current_ || !instance_) return;
    issueQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            issueQueued_ = false;
            issueNext();
        },
        Qt::QueuedConnection);
}

void MpvEngine::issueNext() {
    while (!current_ && !queue_.empty() && instance_) {
        Step step = std::move(queue_.front());
        queue_.pop_front();
        mpv_handle* h = instance_->h;
        touched_ = true;
        if (step.kind == Step::Unload) {
            instance_->streams.withdraw();
            if (!loaded_) continue;
            const char* cmd[] = {"stop", nullptr};
            current_ = std::move(step);
            if (lib().command_async(h, 0, cmd) < 0) {
                current_.reset();
                loaded_ = false;
            }
            continue;
        }
        if (step.kind == Step::Seek) {
            if (!loaded_) continue;
            const QByteArray target = seconds(step.ms);
            const char* cmd[] = {"seek", target.constData(), "absolute+exact", nullptr};
            place_ = -1;
            seekSeen_ = false;
            current_ = std::move(step);
            if (lib().command_async(h, 0, cmd) < 0) current_.reset();
            continue;
        }
        // A load: its options are set on the instance, since given to
        // loadfile itself libmpv 0.35 keeps about 100 bytes of them for good
        // at every load.
        QByteArray url;
        std::vector<std::pair<QByteArray, QByteArray>> options;
        endGiven_ = false;
        if (step.index) {
            PcmStreams::Offer offer = instance_->streams.offer(step.index);
            url = offer.uri;
            options = std::move(offer.options);
            options.emplace_back("start", seconds(step.ms));
            endGiven_ = offer.endGiven;
            loadHold_ = step.index->holdWalk();
        } else {
            instance_->streams.withdraw();
            // mpv opens a path's bytes as they are, UTF-8 or not.
            url = step.path;
            options = {{"demuxer", "lavf"}, {"end", "none"}, {"start", "none"}};
        }
        options.emplace_back("force-media-title", step.title);
        setPause(true);
        log_.clear();
        for (const auto& [name, value] : options)
            lib().set_property_string(h, name.constData(), value.constData());
        const char* cmd[] = {"loadfile", url.constData(), "replace", nullptr};
        place_ = -1;
        fileLoaded_ = false;
        loadEntry_ = -1;
        current_ = std::move(step);
        if (const int rc = lib().command_async(h, 0, cmd); rc < 0) {
            loadHold_.release();
            current_.reset();
            listener_.engineLoaded(false, rc);
        }
    }
}

void MpvEngine::finishStep() {
    loadHold_.release();
    current_.reset();
    issueSoon();
}

void MpvEngine::setPause(bool pause) {
    pauseRequested_ = pause;
    touched_ = true;
    if (!pause) place_ = -1;
    // A file being let go of needs no pause, and the engine may be caught
    // waiting for its read.
    if (current_ && current_->kind == Step::Unload) return;
    if (instance_) lib().set_property_string(instance_->h, "pause", pause ? "yes" : "no");
}

// mpv's own pitch correction (scaletempo2 in libmpv 0.35) keeps the voice:
// a third of scaletempo's splice noise, at the same cost (bench/README).
void MpvEngine::setSpeed(double speed) {
    speed_ = speed;
    touched_ = true;
    if (instance_) lib().set_property_string(instance_->h, "speed", QByteArray::number(speed, 'f', 4));
}

// The volume is the engine's own (cubic, in software): a fade scales it and
// gives back what it found, whatever set it before.
void MpvEngine::setFade(double gain) {
    gain = std::clamp(gain, 0.0, 1.0);
    if (gain == fadeGain_ || !instance_) return;
    double volume = 100;
    if (!fadeBase_ && lib().get_property(instance_->h, "volume", MPV_FORMAT_DOUBLE, &volume) >= 0)
        fadeBase_ = volume;
    fadeGain_ = gain;
    const double base = fadeBase_.value_or(100.0);
    lib().set_property_string(instance_->h, "volume", QByteArray::number(base * gain, 'f', 3));
    if (gain == 1.0) fadeBase_.reset();
}

void MpvEngine::giveEnd(const mp3::Index& index) {
    if (endGiven_ || !loaded_ || !instance_ || current_) return;
    endGiven_ = true;
    lib().set_property_string(instance_->h, "end", PcmStreams::endOf(index).constData());
}

std::optional<double> MpvEngine::timePos() const {
    if (!instance_ || (current_ && current_->kind == Step::Unload)) return std::nullopt;
    double t = 0;
    if (lib().get_property(instance_->h, "time-pos", MPV_FORMAT_DOUBLE, &t) < 0)
        return std::nullopt;
    return t;
}

bool MpvEngine::pausedAtEnd() const {
    if (!instance_ || !loaded_ || current_) return false;
    int paused = 0, eof = 0;
    lib().get_property(instance_->h, "pause", MPV_FORMAT_FLAG, &paused);
    lib().get_property(instance_->h, "eof-reached", MPV_FORMAT_FLAG, &eof);
    return paused && eof;
}

double MpvEngine::duration() const {
    double d = 0;
    if (!instance_ || lib().get_property(instance_->h, "duration", MPV_FORMAT_DOUBLE, &d) < 0)
        return 0;
    return d;
}

std::optional<double> MpvEngine::volume() const {
    double v = 0;
    if (!instance_ || !loaded_ ||
        lib().get_property(instance_->h, "ao-volume", MPV_FORMAT_DOUBLE, &v) < 0)
        return std::nullopt;
    return v / 100.0;
}

bool MpvEngine::setVolume(double volume) {
    const QByteArray v = QByteArray::number(volume * 100.0, 'f', 3);
    return instance_ && loaded_ &&
           lib().set_property_string(instance_->h, "ao-volume", v.constData()) >= 0;
}

QString MpvEngine::errorText(int error) {
    return QString::fromUtf8(lib().error_string(error));
}

bool MpvEngine::settle(int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    issueQueued_ = false;
    issueNext();
    while (instance_ && busy()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) return false;
        handle(lib().wait_event(instance_->h, double(left) / 1000.0));
        issueNext();
    }
    return true;
}

void MpvEngine::drain() {
    if (!instance_ || !touched_.exchange(false)) return;
    while (instance_) {
        mpv_event* ev = lib().wait_event(instance_->h, 0);
        if (ev->event_id == MPV_EVENT_NONE) break;
        handle(ev);
    }
    // Property events coalesce: a play that ends fast may never show its
    // pause flip, so the listener looks at the state itself too.
    listener_.engineChanged();
}

void MpvEngine::handle(mpv_event* ev) {
    const Step::Kind* kind = current_ ? &current_->kind : nullptr;
    switch (ev->event_id) {
    case MPV_EVENT_START_FILE:
        if (kind && *kind == Step::Load && loadEntry_ < 0)
            loadEntry_ = static_cast<mpv_event_start_file*>(ev->data)->playlist_entry_id;
        break;
    case MPV_EVENT_FILE_LOADED:
        if (kind && *kind == Step::Load) fileLoaded_ = true;
        break;
    case MPV_EVENT_SEEK:
        if (kind && *kind == Step::Seek) seekSeen_ = true;
        break;
    case MPV_EVENT_PLAYBACK_RESTART:
        if (kind && *kind == Step::Load && fileLoaded_) {
            loaded_ = true;
            // The output is opened before the first restart; mpv drops the
            // file soon after when that failed.
            char* ao = lib().get_property_string(instance_->h, "current-ao");
            const bool output = ao != nullptr;
            if (ao) lib().free(ao);
            if (output && pauseRequested_) place_ = current_->ms;
            finishStep();
            if (!output) unload();
            listener_.engineLoaded(output, output ? 0 : MPV_ERROR_AO_INIT_FAILED);
        } else if (kind && *kind == Step::Seek && seekSeen_) {
            if (pauseRequested_) place_ = current_->ms;
            finishStep();
            listener_.engineSeeked();
        }
        break;
    case MPV_EVENT_END_FILE: {
        const auto* e = static_cast<mpv_event_end_file*>(ev->data);
        const int error = e->reason == MPV_END_FILE_REASON_ERROR ? e->error : 0;
        place_ = -1;
        if (kind && *kind == Step::Load) {
            if (loadEntry_ >= 0 && e->playlist_entry_id != loadEntry_) break;
            loaded_ = false;
            finishStep();
            listener_.engineLoaded(false, error ? error : MPV_ERROR_LOADING_FAILED);
        } else if (kind && *kind == Step::Unload) {
            loaded_ = false;
            finishStep();
        } else if (loaded_) {
            loaded_ = false;
            if (current_) finishStep();
            listener_.engineDropped(error);
        }
        heard_.reset();
        break;
    }
    case MPV_EVENT_HOOK: {
        const auto* hook = static_cast<mpv_event_hook*>(ev->data);
        double t = 0;
        heard_.reset();
        if (!pauseRequested_ &&
            lib().get_property(instance_->h, "time-pos", MPV_FORMAT_DOUBLE, &t) >= 0)
            heard_ = t;
        lib().hook_continue(instance_->h, hook->id);
        break;
    }
    case MPV_EVENT_LOG_MESSAGE: {
        const auto* m = static_cast<mpv_event_log_message*>(ev->data);
        log_ << QString::fromUtf8(m->text).trimmed();
        while (log_.size() > 4)
            log_.removeFirst();
        break;
    }
    default:
        break;
    }
}
