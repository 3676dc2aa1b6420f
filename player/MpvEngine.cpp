#include "player/MpvEngine.h"

#include "mp3/Mp3Index.h"
#include "player/MpvLibrary.h"
#include "player/PcmStream.h"
#include "util/__Str.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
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

// Instances let go of whose end has not come yet.
std::atomic<int> gEnding{0};

// Tags of the requests whose answers matter.
enum : uint64_t {
    kTagNone,
    kTagOutput,
    kTagDuration,
    kTagPos,
    kTagPause,
    kTagEof,
    kTagVolume,
    kTagVolumeSet,
};
// How far the position is carried on from mpv's last report while it plays:
// each look asks for a fresh one, so a report that stays the same longer
// than this means the sound stopped there.
constexpr double kCarryAtMostS = 0.3;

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
    for (const char* name : {"time-pos", "ao-volume", "volume"})
        if (const int code = lib().observe_property(h, 0, name, MPV_FORMAT_DOUBLE); code < 0)
            return failed(code, "observe");
    // The last moment the position of a dropped file can be read: what was
    // heard when its output went away.
    if (const int code = lib().hook_add(h, 0, "on_unload", 0); code < 0)
        return failed(code, "hook");
    if (const int code = lib().initialize(h); code < 0) return failed(code, "initialisation");
    return inst;
}

MpvEngine::MpvEngine(Listener& listener, QObject* parent)
    : QObject(parent), listener_(listener), stuck_(new QTimer(this)) {
    stuck_->setSingleShot(true);
    connect(stuck_, &QTimer::timeout, this, [this] { lookForStuck(); });
}

MpvEngine::~MpvEngine() {
    if (!instance_) return;
    lib().set_wakeup_callback(instance_->h, nullptr, nullptr);
    // The player's end waits for its instance only briefly.
    release(std::move(instance_), true);
}

// The instance ends on a thread of its own: one whose stream is caught in a
// read of a medium that stopped answering ends only once the medium answers.
void MpvEngine::release(std::shared_ptr<Instance> instance, bool wait) {
    struct End {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto end = std::make_shared<End>();
    ++gEnding;
    std::thread([inst = std::move(instance), end]() mutable {
        inst.reset();
        --gEnding;
        std::lock_guard lock(end->m);
        end->done = true;
        end->cv.notify_all();
    }).detach();
    if (!wait) return;
    std::unique_lock lock(end->m);
    end->cv.wait_for(lock, kEndWait, [&] { return end->done; });
}

bool MpvEngine::leftBehind() {
    return gEnding > 0;
}

void MpvEngine::endLoads() {
    closeMpvLoading();
}

bool MpvEngine::noOutput(int error) {
    return error == MPV_ERROR_AO_INIT_FAILED;
}

bool MpvEngine::unknownFormat(int error) {
    return error == MPV_ERROR_UNKNOWN_FORMAT;
}

void MpvEngine::adopt(std::shared_ptr<Instance> instance) {
    instance_ = std::move(instance);
    touched_ = true;
    pausedSeen_ = true;
    volumeSets_ = 0;
    eofSeen_ = false;
    aoVolume_.reset();
    volumeSeen_.reset();
    posAsked_ = false;
    lib().set_wakeup_callback(instance_->h, wakeup, this);
    speedToGive_ = speed_ != 1.0;
    // A new instance starts at full volume; a fade under way goes on there.
    fadeToGive_ = fadeGain_ != 1.0;
    giveSettings();
    issueSoon();
}

// A step that does not end holds up the load waiting behind it: mpv's own
// end of the file waits for its stream, caught in a read that may never
// come back. The instance goes with the step; the load is issued on a fresh
// one as soon as the player has it.
void MpvEngine::lookForStuck() {
    if (!instance_ || !current_) return;
    const bool loadWaits = std::any_of(queue_.begin(), queue_.end(),
                                       [](const Step& s) { return s.kind == Step::Load; });
    if (!loadWaits) return;
    const qint64 left = kStuckMs - stepClock_.elapsed();
    if (left > 0) {
        stuck_->start(int(left));
        return;
    }
    abandon();
}

void MpvEngine::abandon() {
    lib().set_wakeup_callback(instance_->h, nullptr, nullptr);
    release(std::move(instance_), false);
    instance_.reset();
    stuck_->stop();
    loadHold_.release();
    current_.reset();
    loaded_ = false;
    fileLoaded_ = false;
    place_ = -1;
    heard_.reset();
    fadeBase_.reset();
    // Nothing is in the next instance to let go of.
    std::erase_if(queue_, [](const Step& s) { return s.kind == Step::Unload; });
    listener_.engineAbandoned();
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

int MpvEngine::loadTimeline(std::shared_ptr<const mp3::Index> index, int atMs,
                            const QString& name) {
    enqueue({Step::Load, atMs, {}, std::move(index), ++loads_,
             name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8()});
    return loads_;
}

int MpvEngine::loadFile(const QByteArray& path) {
    // mpv takes property values as UTF-8; a name that is not is shown as near as it goes.
    enqueue({Step::Load, 0, path, nullptr, ++loads_,
             QString::fromUtf8(path.mid(path.lastIndexOf('/') + 1)).toUtf8()});
    return loads_;
}

void MpvEngine::seek(int ms) {
    enqueue({Step::Seek, ms, {}, nullptr, 0, {}});
}

void MpvEngine::unload() {
    enqueue({Step::Unload, 0, {}, nullptr, 0, {}});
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
        if (loaded_ || current_) queue_.push_back({Step::Unload, 0, {}, nullptr, 0, {}});
        if (current_) {
            queue_.push_back(std::move(step));
            lookForStuck();
            return;
        }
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
        stepClock_.start();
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
        duration_ = 0;
        // Requests run in the order given: the options are set before the load.
        for (const auto& [name, value] : options)
            setAsync(name.constData(), value);
        const char* cmd[] = {"loadfile", url.constData(), "replace", nullptr};
        place_ = -1;
        fileLoaded_ = false;
        loadEntry_ = -1;
        current_ = std::move(step);
        if (const int rc = lib().command_async(h, 0, cmd); rc < 0) {
            loadHold_.release();
            answeredLoad_ = current_->serial;
            current_.reset();
            listener_.engineLoaded(false, rc);
        }
    }
    if (current_) lookForStuck();
}

void MpvEngine::finishStep() {
    const bool unloaded = current_ && current_->kind == Step::Unload;
    loadHold_.release();
    current_.reset();
    stuck_->stop();
    if (unloaded) giveSettings();
    issueSoon();
}

bool MpvEngine::unloading() const {
    return current_ && current_->kind == Step::Unload;
}

// Every setting reaches mpv as a request answered later: the GUI thread
// never waits for mpv's core, which a read of a silent medium can hold.
void MpvEngine::setAsync(const char* name, const QByteArray& value, uint64_t tag) {
    const char* v = value.constData();
    lib().set_property_async(instance_->h, tag, name, MPV_FORMAT_STRING, &v);
}

void MpvEngine::ask(const char* name, int format, uint64_t tag) {
    lib().get_property_async(instance_->h, tag, name, mpv_format(format));
}

void MpvEngine::giveSettings() {
    if (!instance_ || unloading()) return;
    if (std::exchange(speedToGive_, false)) setAsync("speed", QByteArray::number(speed_, 'f', 4));
    if (std::exchange(fadeToGive_, false)) {
        const double base = fadeBase_.value_or(volumeSeen_.value_or(100.0));
        if (fadeGain_ != 1.0) fadeBase_ = base;
        setAsync("volume", QByteArray::number(base * fadeGain_, 'f', 3));
        if (fadeGain_ == 1.0) fadeBase_.reset();
    }
}

void MpvEngine::setPause(bool pause) {
    pauseRequested_ = pause;
    touched_ = true;
    if (!pause) place_ = -1;
    // A file being let go of needs no pause, and the engine may be caught
    // waiting for its read.
    if (!instance_ || unloading()) return;
    setAsync("pause", pause ? "yes" : "no");
    carried_ = -1;
    if (!pause) {
        // Carried on from here; mpv's reports catch up.
        posClock_.start();
        pausedSeen_ = false;
    }
}

// mpv's own pitch correction (scaletempo2 in libmpv 0.35) keeps the voice:
// a third of scaletempo's splice noise, at the same cost (bench/README).
void MpvEngine::setSpeed(double speed) {
    if (timePos()) {
        // The position carried on so far was at the old speed.
        pos_ = *timePos();
        posClock_.start();
        carried_ = -1;
    }
    speed_ = speed;
    touched_ = true;
    speedToGive_ = true;
    giveSettings();
}

// The volume is the engine's own (cubic, in software): a fade scales it and
// gives back what it found, whatever set it before.
void MpvEngine::setFade(double gain) {
    gain = std::clamp(gain, 0.0, 1.0);
    if (gain == fadeGain_) return;
    fadeGain_ = gain;
    fadeToGive_ = true;
    giveSettings();
}

void MpvEngine::giveEnd(const mp3::Index& index) {
    if (endGiven_ || !loaded_ || !instance_ || current_) return;
    endGiven_ = true;
    setAsync("end", PcmStreams::endOf(index));
}

std::optional<double> MpvEngine::timePos() {
    if (!instance_ || unloading()) return std::nullopt;
    // The next look finds a fresh report; one at a time.
    if (!posAsked_) {
        posAsked_ = true;
        ask("time-pos", MPV_FORMAT_DOUBLE, kTagPos);
        ask("pause", MPV_FORMAT_FLAG, kTagPause);
        ask("eof-reached", MPV_FORMAT_FLAG, kTagEof);
        // The desktop's mixer may have moved the stream's volume meanwhile.
        if (loaded_ && !current_ && !volumeAsked_) {
            volumeAsked_ = true;
            ask("ao-volume", MPV_FORMAT_DOUBLE, kTagVolume);
        }
    }
    double t = pos_;
    if (!pauseRequested_ && !pausedSeen_ && !eofSeen_ && posClock_.isValid()) {
        t += std::min(posClock_.nsecsElapsed() / 1e9, kCarryAtMostS) * speed_;
        // A report just behind what was carried on never takes the sound back.
        t = std::max(t, carried_);
        carried_ = t;
    }
    return t;
}

bool MpvEngine::pausedAtEnd() const {
    if (!instance_ || !loaded_ || current_) return false;
    return pausedSeen_ && eofSeen_;
}

// The mixer's volume may be changed by the desktop: each look asks for it
// anew, and the next finds the answer.
std::optional<double> MpvEngine::volume() const {
    if (!instance_ || !loaded_ || current_) return std::nullopt;
    if (!volumeAsked_) {
        volumeAsked_ = true;
        lib().get_property_async(instance_->h, kTagVolume, "ao-volume", MPV_FORMAT_DOUBLE);
    }
    return aoVolume_;
}

bool MpvEngine::setVolume(double volume) {
    if (!instance_ || !loaded_ || unloading() || (current_ && current_->kind == Step::Load))
        return false;
    aoVolume_ = volume;
    ++volumeSets_;
    setAsync("ao-volume", QByteArray::number(volume * 100.0, 'f', 3), kTagVolumeSet);
    return true;
}

QString MpvEngine::errorText(int error) {
    return QString::fromUtf8(lib().error_string(error));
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
        if (kind && *kind == Step::Load && fileLoaded_ && !loaded_) {
            loaded_ = true;
            // The output is opened before the first restart; mpv drops the
            // file soon after when that failed. The answers come in the
            // order asked: the length first.
            ask("duration", MPV_FORMAT_DOUBLE, kTagDuration);
            ask("ao-volume", MPV_FORMAT_DOUBLE, kTagVolume);
            ask("current-ao", MPV_FORMAT_STRING, kTagOutput);
        } else if (kind && *kind == Step::Seek && seekSeen_) {
            pos_ = current_->ms / 1000.0;
            posClock_.start();
            carried_ = -1;
            eofSeen_ = false;
            if (pauseRequested_) place_ = current_->ms;
            finishStep();
            listener_.engineSeeked();
        }
        break;
    case MPV_EVENT_SET_PROPERTY_REPLY:
        if (ev->reply_userdata == kTagVolumeSet && volumeSets_ > 0) --volumeSets_;
        break;
    case MPV_EVENT_GET_PROPERTY_REPLY:
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* p = static_cast<mpv_event_property*>(ev->data);
        const bool valid = ev->error >= 0 && p->data && p->format != MPV_FORMAT_NONE;
        const std::string_view name(p->name ? p->name : "");
        const auto number = [&]() -> std::optional<double> {
            if (valid && p->format == MPV_FORMAT_DOUBLE) return *static_cast<double*>(p->data);
            return std::nullopt;
        };
        const auto flag = [&](bool otherwise) {
            return valid && p->format == MPV_FORMAT_FLAG ? *static_cast<int*>(p->data) != 0
                                                         : otherwise;
        };
        if (ev->reply_userdata == kTagPos) posAsked_ = false;
        if (ev->reply_userdata == kTagVolume) volumeAsked_ = false;
        if (ev->reply_userdata == kTagOutput) {
            if (kind && *kind == Step::Load && loaded_) loadAnswered(valid);
        } else if (ev->reply_userdata == kTagDuration) {
            duration_ = number().value_or(0);
        } else if (name == "time-pos") {
            // The same report again is no news of when the sound was there.
            if (const auto t = number(); t && *t != pos_) {
                pos_ = *t;
                posClock_.start();
            }
        } else if (name == "pause") {
            pausedSeen_ = flag(pausedSeen_);
        } else if (name == "eof-reached") {
            eofSeen_ = flag(false);
        } else if (name == "ao-volume" && volumeSets_ == 0) {
            // A report read before our own setting was made is stale.
            const auto v = number();
            aoVolume_ = v ? std::optional<double>(*v / 100.0) : std::nullopt;
        } else if (name == "volume") {
            if (const auto v = number()) volumeSeen_ = v;
        }
        break;
    }
    case MPV_EVENT_END_FILE: {
        const auto* e = static_cast<mpv_event_end_file*>(ev->data);
        const int error = e->reason == MPV_END_FILE_REASON_ERROR ? e->error : 0;
        place_ = -1;
        if (kind && *kind == Step::Load) {
            if (loadEntry_ >= 0 && e->playlist_entry_id != loadEntry_) break;
            answeredLoad_ = current_->serial;
            if (loaded_) {
                // Loaded, and gone before its output was known: it had none.
                loaded_ = false;
                finishStep();
                listener_.engineLoaded(false, MPV_ERROR_AO_INIT_FAILED);
                heard_.reset();
                break;
            }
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
        heard_.reset();
        if (!pauseRequested_ && posClock_.isValid()) heard_ = pos_;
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

// The load's output answered: there is one, or mpv drops the file soon.
void MpvEngine::loadAnswered(bool output) {
    answeredLoad_ = current_->serial;
    pos_ = current_->ms / 1000.0;
    posClock_.start();
    carried_ = -1;
    eofSeen_ = false;
    if (output && pauseRequested_) place_ = current_->ms;
    finishStep();
    if (!output) unload();
    listener_.engineLoaded(output, output ? 0 : MPV_ERROR_AO_INIT_FAILED);
}
