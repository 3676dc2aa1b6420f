// The player's facade. MPEG audio is indexed (mp3::Index) and decoded into an
// exact PCM timeline that the engine plays (PcmStream), so length, positions
// and seeks are ours and exact to the sample however long the file; other
// formats go to mpv's own demuxer as they are. The facade keeps what the
// window asked for (open, the place, playing) and brings the engine there
// step by step as it answers; a place beyond the walk is held, the engine
// paused, until the walk reaches it.
#include "player/TMediaPlayer.h"

#include "mp3/Mp3Index.h"
#include "player/EngineStart.h"
#include "player/IndexShelf.h"
#include "player/IndexWatch.h"
#include "player/KeptFile.h"
#include "player/MpvEngine.h"
#include "player/SinkWatch.h"
#include "util/AnswerWithin.h"
#include "util/AskMedium.h"
#include "util/Errors.h"
#include "util/__Str.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

constexpr int kSilenceLookMs = 500;

const QString kOutputLost = QStringLiteral(
    "Пропал вывод звука: звуковое устройство или звуковой сервер больше недоступны. "
    "Воспроизведение остановлено на этом месте; кнопка воспроизведения продолжит отсюда.");
const QString kNoOutput = QStringLiteral(
    "Нет вывода звука: звуковое устройство или звуковой сервер недоступны. Место "
    "сохранено; кнопка воспроизведения продолжит с него, когда звук появится.");

QString silentMedium(const QString& fileName) {
    return QStringLiteral("Носитель не отвечает: файл %1 не читается уже %2 с. Воспроизведение "
                          "приостановлено на месте, которое было слышно; кнопка "
                          "воспроизведения продолжит отсюда, когда носитель ответит.")
        .arg(quotedFileName(fileName))
        .arg(kMediumSilentMs / 1000);
}

EngineOptions engineOptions(const TMediaPlayerOptions& o) {
    return {.audioOutput = o.audioOutput, .pcmFile = o.pcmFile, .untimed = o.untimed};
}

} // namespace

struct TMediaPlayer::Impl : MpvEngine::Listener, IndexWatch::Listener {
    TMediaPlayer* q;
    TMediaPlayerOptions options;
    QString fileName;

    MpvEngine engine;
    EngineStart start;
    IndexShelf shelf;
    IndexWatch watch;
    KeptFile kept;
    SinkWatch sinks; // the device the sound is heard on, on the desktop's outputs
    QTimer silence; // looks for a medium that stopped answering while playing

    // The open file's index; null for other formats.
    std::shared_ptr<mp3::Index> index;
    bool open = false;
    // Open, but the engine dropped the file when the sound output went away
    // (or never had one); Play loads it again.
    bool detached = false;
    TMPModes mode = TMPModes::mpNotReady;
    int posMs = 0;      // the position while not playing
    int playFromMs = 0; // where the current play began or was last moved to
    // The engine runs for the current play (mode playing, nothing awaited,
    // the engine at its place).
    bool sounding = false;
    // The engine's time moved while sounding since the file was opened: an
    // output was there.
    bool soundCameOut = false;
    QString failure; // why the file was dropped without a command; see TakeFailure
    QString engineWhy; // why the engine did not start
    double speed = 1.0;

    std::optional<bool> notifyPending;
    bool playReport = false; // a Play waits to report how it ended
    TMPNotifyValues notifyValue = TMPNotifyValues::nvSuccessful;

    // The playing position read last, reused for a few milliseconds: a tick
    // that asks for it several times costs one round trip into the engine.
    int cachedPos = 0;
    bool posCached = false;
    QElapsedTimer posClock;

    // The stream's volume read last, and one set while there was no output.
    double volume = 1.0;
    std::optional<double> volumeToGive;

    // What PreLoad asked for, until the engine is there to load it.
    QString preloadFile;
    AskMedium<bool> aheadAsk;

    // The open file is of another format, and its load has not answered yet:
    // only the engine can tell its length.
    bool measuring = false;
    int measuredLoad = 0; // the engine's load that measures it

    // What the silence watch saw last, and since when.
    std::pair<int, int64_t> lastProgress{-1, -1};
    QElapsedTimer progressClock;

    explicit Impl(TMediaPlayer* owner, TMediaPlayerOptions opts)
        : q(owner), options(std::move(opts)), engine(*this, owner),
          start([this](std::shared_ptr<MpvEngine::Instance> inst,
                       QString why) { engineStarted(std::move(inst), why); },
                owner),
          watch(*this, owner), kept([this] { letGoOfClosed(); }, owner), sinks(owner) {
        QObject::connect(&sinks, &SinkWatch::lost, owner,
                         [this](bool heard, int agoMs) { outputGone(heard, agoMs); });
        silence.setInterval(kSilenceLookMs);
        QObject::connect(&silence, &QTimer::timeout, owner, [this] { lookForSilence(); });
    }

    ~Impl() override {
        // Walks stop at their next read; none is waited for.
        if (index) index->stop();
        watch.clear();
    }

    // ---- the engine

    void startEngine() {
        if (!engine.started() && !start.underWay()) start.begin(engineOptions(options));
    }

    // The engine was caught in a medium that stopped answering: what waits
    // for it is loaded by a fresh one.
    void engineAbandoned() override { startEngine(); }

    // Test outputs have no device to lose; the engine brings libpulse along.
    void watchSinks() {
        if (options.audioOutput.isEmpty() && engine.started()) sinks.start();
    }

    // The server took the device the sound was heard on away (or had none
    // but its stand-in) and plays the stream on unheard: paused where the
    // sound was last heard, the file let go of so that Play opens whatever
    // output there is then.
    void outputGone(bool heard, int agoMs) {
        // A stream kept for later would take the next Play to the stand-in too.
        if (!open) {
            if (kept.holds()) {
                engine.unload();
                releaseSource();
            }
            return;
        }
        if (detached) return;
        if (mode != TMPModes::mpPlaying) {
            changed();
            detached = true;
            engine.unload();
            return;
        }
        // The report's age is wall time; positions are the book's, which runs
        // `speed` times as fast.
        int at = playFromMs;
        if (heard && watch.awaited() < 0)
            at = std::max(playFromMs, playingPosition() - int(std::lround(agoMs * speed)));
        pausedByItself(heard ? kOutputLost : kNoOutput, true, at);
        engine.unload();
    }

    void engineStarted(std::shared_ptr<MpvEngine::Instance> inst, const QString& why) {
        if (!inst) {
            engineWhy = why;
            if (open)
                lost(
                    QStringLiteral("Не удалось открыть %1: %2").arg(quotedFileName(fileName), why));
            return;
        }
        engine.adopt(std::move(inst));
        watchSinks();
        loadAhead();
    }

    // The file the window will play first, loaded paused at its start, once
    // a look at it under way (the window's Play) answered.
    void loadAhead() {
        if (preloadFile.isEmpty() || open) {
            preloadFile.clear();
            return;
        }
        if (!shelf.lookedAhead(preloadFile, std::chrono::milliseconds(0))) {
            // The window's own look at the file is under way: loaded once it
            // answered, unless an Open came first.
            aheadAsk.ask(
                q,
                [looked = shelf.lookAhead(preloadFile)] {
                    looked();
                    return true;
                },
                [this](bool) { loadAhead(); });
            return;
        }
        std::shared_ptr<mp3::Index> ix;
        const QString file = preloadFile;
        try {
            ix = shelf.indexFor(std::exchange(preloadFile, QString()));
        } catch (const VorlekError&) {
            return; // the Open finds and reports it
        }
        if (!ix) return;
        ix->start();
        engine.loadTimeline(ix, 0, file);
        kept.keep(ix);
    }

    void engineLoaded(bool ok, int error) override {
        if (open && measuring) {
            // A load of the file opened before may answer first.
            if (engine.answeredLoad() == measuredLoad) measuredByEngine(ok, error);
            return;
        }
        if (!open || detached) {
            // A file loaded ahead or kept that the engine could not hold.
            if (!ok) kept.drop();
            return;
        }
        if (ok) {
            if (volumeToGive && engine.setVolume(*volumeToGive)) volumeToGive.reset();
            indexComplete();
            proceed();
            return;
        }
        if (reportIfFileLost()) return;
        if (MpvEngine::noOutput(error)) {
            pausedByItself(kNoOutput, true);
            return;
        }
        QStringList detail{MpvEngine::errorText(error)};
        detail += engine.log();
        lost(QStringLiteral("Не удалось открыть %1: звуковой движок не смог его воспроизвести (%2).")
                 .arg(quotedFileName(fileName), detail.join(QStringLiteral("; "))));
    }

    // The engine gave up on a stream whose medium failed under it (it can
    // take that for an output that never opened): the file's fault.
    bool reportIfFileLost() {
        if (!index || !index->lost) return false;
        indexLost();
        return true;
    }

    void engineSeeked() override { proceed(); }

    void engineDropped(int error) override {
        if (!open) {
            kept.drop(); // loaded anew by the next Open
            return;
        }
        if (detached || error == 0) return;
        if (reportIfFileLost()) return;
        if (MpvEngine::noOutput(error)) {
            // An output that failed before a sound came out of it was never
            // there, however late the engine tells it.
            pausedByItself(soundCameOut ? kOutputLost : kNoOutput, true);
            return;
        }
        lost(QStringLiteral("Воспроизведение %1 прервано: звуковой движок остановил его (%2).")
                 .arg(quotedFileName(fileName), MpvEngine::errorText(error)));
    }

    // mpv pauses by itself once the last sample has been heard; eof-reached
    // alone comes a few hundred ms before that.
    void engineChanged() override {
        posCached = false;
        if (!open || mode != TMPModes::mpPlaying || !sounding || !engine.pausedAtEnd()) return;
        // Frames of the index gone under a playing file end our stream early,
        // which mpv cannot tell from the end of the file.
        if (index && index->lost)
            lost(QStringLiteral("Воспроизведение %1 прервано: файл обрезан или больше не читается.")
                     .arg(quotedFileName(fileName)));
        else
            reachedEnd();
    }

    // Starts the sound once the engine holds the place the play starts from.
    void proceed() {
        if (!open || detached || mode != TMPModes::mpPlaying || sounding) return;
        if (watch.awaited() >= 0 || engine.busy() || !engine.holdsFile()) return;
        if (engine.place() != playFromMs) {
            engine.seek(playFromMs);
            return;
        }
        changed();
        sounding = true;
        engine.setPause(false);
        watchForSilence();
    }

    void pauseSound() {
        if (!sounding) return;
        changed();
        sounding = false;
        engine.setPause(true);
    }

    // Our own commands change what the position cache relies on.
    void changed() {
        engine.touch();
        posCached = false;
    }

    // ---- the index watch

    void beforeIndexLook() override {
        engine.drain();
        if (!open) watch.clear();
    }

    void placeReached(int ms) override {
        if (ms < watch.length()) {
            moveTo(ms);
            return;
        }
        // The walk ended short of the place awaited: the file is shorter than
        // where its place was saved. The place becomes the file's end, and
        // playing there would end the file at once and move on unasked: the
        // player rests paused at the end, saying why.
        const int end = watch.length();
        pausedByItself(QStringLiteral("Файл %1 короче сохранённого места в нём. Воспроизведение "
                                      "остановлено в конце файла; кнопка воспроизведения начнёт "
                                      "его сначала.")
                           .arg(quotedFileName(fileName)),
                       false);
        watch.stopAwaiting();
        posMs = end;
        playFromMs = end;
    }

    // A timeline loaded while its index grew ends where the walk found its
    // end, to the sample, not after the stream's padding.
    void indexComplete() override {
        if (index && index->complete() && !detached) engine.giveEnd(*index);
    }

    void indexNews() override { emit q->OnIndexProgress(); }

    // A walk cut short by its medium is a file that cannot be read, never its
    // end: the place and the length stay as they were.
    void indexLost() override {
        if (!open) return;
        const bool awaited = watch.awaited() >= 0;
        const int place = mode == TMPModes::mpPlaying ? playingPosition() : posMs;
        lost(QStringLiteral("Не удалось прочитать %1: файл обрезан или его носитель сбоит.")
                 .arg(quotedFileName(fileName)));
        posMs = place;
        if (awaited) newsSoon();
    }

    void newsSoon() {
        QMetaObject::invokeMethod(q, &TMediaPlayer::OnIndexProgress, Qt::QueuedConnection);
    }

    // ---- a medium that stops answering

    void watchForSilence() {
        lastProgress = {-1, -1};
        progressClock.start();
        if (!silence.isActive()) silence.start();
    }

    void lookForSilence() {
        engine.drain();
        if (!open || mode != TMPModes::mpPlaying) {
            silence.stop();
            return;
        }
        const std::pair<int, int64_t> now{playingPosition(), index ? index->readySamples() : 0};
        if (now != lastProgress) {
            lastProgress = now;
            progressClock.start();
            return;
        }
        if (progressClock.elapsed() < kMediumSilentMs) return;
        silence.stop();
        pausedByItself(silentMedium(fileName), false);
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

    void failPlayReport() {
        if (!playReport) return;
        playReport = false;
        post(TMPNotifyValues::nvFailure);
    }

    // ---- state changes

    void reachedEnd() {
        if (watch.takeLength()) newsSoon();
        pauseSound();
        mode = TMPModes::mpStopped;
        posMs = watch.length();
        if (playReport) {
            playReport = false;
            post(TMPNotifyValues::nvSuccessful);
        }
    }

    // The player paused by itself where the sound was last heard: the output
    // went away (the engine dropped the file with it, detached) or the
    // medium stopped answering. The file stays open, so that the place is
    // kept and the next Play goes on from it.
    void pausedByItself(const QString& why, bool dropped, std::optional<int> heardAt = {}) {
        changed();
        const bool playing = mode == TMPModes::mpPlaying;
        int heard = posMs;
        if (playing && heardAt) {
            heard = *heardAt;
        } else if (playing) {
            // A place still awaited was never heard: the engine held the file's start.
            const std::optional<double> at = dropped ? engine.heard() : std::nullopt;
            heard = watch.awaited() >= 0 ? watch.awaited()
                    : at                 ? clampPosition(*at)
                    : dropped            ? (posCached ? cachedPos : playFromMs)
                                         : playingPosition();
        }
        if (dropped) detached = true;
        pauseSound();
        if (!playing && !dropped) return;
        if (playing) {
            posMs = heard;
            playFromMs = heard;
            mode = TMPModes::mpPaused;
        }
        failure = why;
        failPlayReport();
        QMetaObject::invokeMethod(q, &TMediaPlayer::OnPausedByItself, Qt::QueuedConnection);
    }

    // The file lost its frames while it played, or the engine stopped it for
    // another reason than its output.
    void lost(const QString& why) {
        changed();
        failure = why;
        failPlayReport();
        if (mode == TMPModes::mpPlaying) posMs = watch.length();
        open = false;
        mode = TMPModes::mpNotReady;
        pauseSound();
        engine.unload();
        if (index) index->stop();
        watch.pause();
    }

    // Only the end of the play itself may show the length: the window takes
    // position == length as the end of the file.
    int clampPosition(double seconds) const {
        const auto ms = std::llround(seconds * 1000.0);
        return int(std::clamp<long long>(ms, 0, std::max(0, watch.length() - 1)));
    }

    int playingPosition() {
        if (watch.awaited() >= 0) return watch.awaited();
        const int from = std::min(playFromMs, std::max(0, watch.length() - 1));
        // Until the engine plays from there, the play is where it starts.
        if (!sounding || engine.busy()) return from;
        // mpv moves time-pos in steps of an audio block (tens of ms) anyway.
        constexpr qint64 kReuseNs = 4'000'000;
        if (posCached && posClock.nsecsElapsed() < kReuseNs) return cachedPos;
        const std::optional<double> t = engine.timePos();
        if (!t) return posCached ? cachedPos : from;
        // Just after a resume mpv can report a place up to its output buffer
        // before the one it resumed from; the sound never goes back there.
        cachedPos = std::max(clampPosition(*t), from);
        soundCameOut = soundCameOut || cachedPos > from;
        posCached = true;
        posClock.start();
        return cachedPos;
    }

    // Moves to a place, now or once the walk reaches it; the engine stays
    // paused until then.
    void moveTo(int ms) {
        if (!watch.reaches(ms)) {
            pauseSound();
            posMs = ms;
            playFromMs = ms;
            watch.await(ms);
            newsSoon();
            return;
        }
        watch.stopAwaiting();
        if (ms == watch.length()) {
            // mpv has no frame to show at the very end; the end is ours to report.
            if (mode == TMPModes::mpPlaying) reachedEnd();
            posMs = ms;
            return;
        }
        playFromMs = ms;
        if (mode != TMPModes::mpPlaying) posMs = ms;
        // A detached file is loaded at this place by the next Play.
        if (!detached && engine.heading() != ms) {
            changed();
            engine.seek(ms);
        }
        if (mode == TMPModes::mpPlaying) proceed();
    }

    void close(bool byReportingCommand) {
        if (!open) return;
        cutPlayReport(byReportingCommand);
        open = false;
        silence.stop();
        // A file indexed whole is kept loaded and paused, with its output, for
        // an Open of the same unchanged file. One still walked is let go, its
        // walk stopped. A pcm file is complete only once its output closes,
        // so that output is not kept.
        const bool keep = !detached && index && index->complete() && !index->lost &&
                          watch.awaited() < 0 && engine.holdsFile() &&
                          options.audioOutput != QLatin1String("pcm");
        const bool awaited = watch.awaited() >= 0;
        detached = false;
        mode = TMPModes::mpNotReady;
        posMs = 0;
        pauseSound();
        if (keep) {
            kept.keep(std::exchange(index, nullptr));
            watch.clear();
            kept.closed();
            return;
        }
        // Readers waiting for the walk give up, so that mpv lets the file go at once.
        if (index) index->stop();
        engine.unload();
        // A place being read is no longer read.
        if (awaited) newsSoon();
        releaseSource();
        kept.closed();
    }

    // Holds nothing of a closed file open any more, but a walk that was cut
    // short: it goes on from where it stopped at the next Play.
    void letGoOfClosed() {
        if (open) return;
        if (kept.holds()) {
            engine.unload();
            releaseSource();
        }
        shelf.letGoOfComplete();
    }

    void releaseSource() {
        kept.drop();
        index.reset();
        watch.clear();
    }

    // Loads the file of a detached player again where it was left.
    void reattach() {
        detached = false;
        changed();
        if (index)
            engine.loadTimeline(index, posMs < watch.length() ? posMs : 0, fileName);
        else {
            const int load = engine.loadFile(FileNameToBytes(fileName));
            if (!watch.exact()) {
                measuring = true;
                measuredLoad = load;
            }
            if (posMs > 0 && posMs < watch.length()) engine.seek(posMs);
        }
    }

    void requireOpen(const char* action) const {
        if (!open)
            throw VorlekError(QStringLiteral("Нельзя %1: файл не открыт (%2).")
                                  .arg(QString::fromUtf8(action), quotedFileName(fileName)));
    }

    void load(bool reports) {
        const std::shared_ptr<mp3::Index> ix = shelf.indexFor(fileName);
        failure.clear();
        startEngine();
        if (!ix) {
            loadMeasuredByEngine(reports);
            return;
        }
        ix->start();
        if (!kept.take(ix)) {
            kept.drop();
            // The engine loads the file while the walk goes on; the length
            // grows to the exact one as the walk ends.
            engine.loadTimeline(ix, 0, fileName);
        }
        opened(ix, reports);
    }

    // Not MPEG audio: whatever FFmpeg can play, with its own length, which
    // only a load tells: the file is open at once, and its length comes with
    // the load's answer, like a walk's end.
    void loadMeasuredByEngine(bool reports) {
        kept.drop();
        if (!engine.started() && !start.underWay() && !engineWhy.isEmpty())
            failToOpen(fileName, engineWhy);
        measuredLoad = engine.loadFile(FileNameToBytes(fileName));
        opened(nullptr, reports);
        measuring = true;
    }

    void measuredByEngine(bool ok, int error) {
        measuring = false;
        const auto failed = [&](const QString& why) {
            watch.measured(0);
            lost(QStringLiteral("Не удалось открыть %1: %2").arg(quotedFileName(fileName), why));
            newsSoon();
        };
        if (!ok) {
            if (MpvEngine::noOutput(error)) {
                // Still unmeasured: Play loads it again into whatever output
                // there is then.
                pausedByItself(kNoOutput, true);
                return;
            }
            if (MpvEngine::unknownFormat(error)) {
                failed(QStringLiteral("это не звуковой файл, который можно воспроизвести."));
                return;
            }
            // The engine's own words stay as a detail for whoever reports the fault.
            QStringList detail{MpvEngine::errorText(error)};
            detail += engine.log();
            failed(QStringLiteral("звуковой движок не смог его воспроизвести (%1).")
                       .arg(detail.join(QStringLiteral("; "))));
            return;
        }
        const double duration = engine.duration();
        if (!(duration > 0)) {
            failed(QStringLiteral("длительность файла неизвестна."));
            return;
        }
        const int length = int(std::llround(duration * 1000.0));
        watch.measured(length);
        // A place asked for beyond the file is its end.
        posMs = std::min(posMs, length);
        playFromMs = std::min(playFromMs, length);
        newsSoon();
        if (volumeToGive && engine.setVolume(*volumeToGive)) volumeToGive.reset();
        if (mode == TMPModes::mpPlaying && playFromMs >= length)
            reachedEnd();
        else
            proceed();
    }

    // The file becomes the open one, stopped at its start.
    void opened(const std::shared_ptr<mp3::Index>& ix, bool reports) {
        index = ix;
        measuring = false;
        watch.watch(ix);
        posMs = 0;
        playFromMs = 0;
        open = true;
        detached = false;
        sounding = false;
        soundCameOut = false;
        indexComplete();
        changed();
        mode = TMPModes::mpStopped;
        if (reports) post(TMPNotifyValues::nvSuccessful);
    }
};

TMediaPlayer::TMediaPlayer(TMediaPlayerOptions options, QObject* parent)
    : TPlayerSeam(parent), d(std::make_unique<Impl>(this, std::move(options))) {}

TMediaPlayer::~TMediaPlayer() = default;

QString TMediaPlayer::FileName() const {
    return d->fileName;
}
void TMediaPlayer::SetFileName(const QString& fileName) {
    d->fileName = fileName;
}

void TMediaPlayer::Open() {
    d->engine.drain();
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

void TMediaPlayer::PreLoad(const QString& fileName) {
    d->preloadFile = fileName;
    IndexShelf::openAhead(FileNameToBytes(fileName));
    d->startEngine();
}

void TMediaPlayer::WalkAhead(const QString& fileName) {
    IndexShelf::openAhead(FileNameToBytes(fileName));
}

std::function<void()> TMediaPlayer::LookAhead(const QString& fileName) {
    return d->shelf.lookAhead(fileName);
}

bool TMediaPlayer::LookedAhead(const QString& fileName, int waitMs) const {
    return d->shelf.lookedAhead(fileName, std::chrono::milliseconds(waitMs));
}

bool TMediaPlayer::ThreadsLeftBehind() {
    return MpvEngine::leftBehind() || mp3::readsUnderWay() > 0 || gMediumCallsUnderWay > 0;
}

void TMediaPlayer::EndEngineLoads() {
    MpvEngine::endLoads();
}

void TMediaPlayer::Play() {
    d->engine.drain();
    d->requireOpen("воспроизвести");
    const bool reports = d->takeNotify(true);
    d->cutPlayReport(reports);
    if (d->detached) d->reattach();
    // A play from the end starts the file again.
    if (d->mode != TMPModes::mpPlaying && d->posMs >= d->watch.length()) d->moveTo(0);
    d->playFromMs = d->posMs;
    d->mode = TMPModes::mpPlaying;
    d->playReport = reports;
    d->watchSinks();
    d->watchForSilence();
    // A place still awaited starts playing when the walk reaches it.
    d->proceed();
}

void TMediaPlayer::Pause() {
    d->engine.drain();
    d->requireOpen("приостановить");
    const bool reports = d->takeNotify(false);
    if (d->mode == TMPModes::mpPlaying) {
        d->posMs = d->playingPosition();
        d->pauseSound();
        d->mode = TMPModes::mpPaused;
        d->cutPlayReport(reports);
    }
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

void TMediaPlayer::Stop() {
    d->engine.drain();
    d->requireOpen("остановить");
    const bool reports = d->takeNotify(false);
    if (d->mode == TMPModes::mpPlaying) {
        d->posMs = d->playingPosition();
        d->pauseSound();
        d->cutPlayReport(reports);
    }
    d->mode = TMPModes::mpStopped;
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

void TMediaPlayer::Close() {
    d->engine.drain();
    const bool reports = d->takeNotify(false);
    d->close(reports);
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

int TMediaPlayer::Position() const {
    d->engine.drain();
    if (!d->open) return 0;
    return d->mode == TMPModes::mpPlaying ? d->playingPosition() : d->posMs;
}

void TMediaPlayer::SetPosition(int msec) {
    d->engine.drain();
    d->requireOpen("установить позицию");
    const bool reports = d->takeNotify(false);
    // While the length is an estimate a place beyond it may yet exist: it is
    // awaited until the walk shows whether it does.
    if (msec >= 0 && (msec <= d->watch.length() || !d->watch.exact())) d->moveTo(msec);
    if (reports) d->post(TMPNotifyValues::nvSuccessful);
}

int TMediaPlayer::Length() const {
    d->engine.drain();
    d->requireOpen("узнать длительность");
    return d->watch.length();
}

bool TMediaPlayer::LengthExact() const {
    d->engine.drain();
    d->requireOpen("узнать длительность");
    return d->watch.exact();
}

int TMediaPlayer::Reading() const {
    d->engine.drain();
    return d->open ? d->watch.reading() : -1;
}

TMPModes TMediaPlayer::Mode() const {
    d->engine.drain();
    return d->open ? d->mode : TMPModes::mpNotReady;
}

void TMediaPlayer::SetSpeed(double speed) {
    d->speed = speed;
    // The position cache was read at the old rate.
    d->changed();
    d->engine.setSpeed(speed);
}

double TMediaPlayer::Speed() const {
    return d->speed;
}

void TMediaPlayer::SetFade(double gain) {
    d->engine.setFade(gain);
}

double TMediaPlayer::Volume() const {
    if (const std::optional<double> v = d->engine.volume(); v && !d->volumeToGive) d->volume = *v;
    return d->volume;
}

void TMediaPlayer::SetVolume(double volume) {
    d->volume = std::clamp(volume, 0.0, 1.0);
    if (d->engine.setVolume(d->volume))
        d->volumeToGive.reset();
    else
        d->volumeToGive = d->volume;
}

QString TMediaPlayer::TakeFailure() {
    d->engine.drain();
    return std::exchange(d->failure, QString());
}

bool TMediaPlayer::IsOpen() const {
    d->engine.drain();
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
