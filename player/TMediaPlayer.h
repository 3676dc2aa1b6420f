// The media player MP1: one audio file at a time, with a one-shot completion
// report. A facade on the GUI thread over its units: the engine binding
// (MpvEngine) and its start (EngineStart), the indexes at hand (IndexShelf),
// the index watch (IndexWatch) and the kept file (KeptFile).
//
// Threads: GUI thread only (but WalkAhead). Its promises are kept by state,
// never by waiting on the medium: Open checks the file and returns while the
// engine loads it; Position, Length and Mode answer from what was asked
// ("loading, play when ready"); a place not walked yet is held until the walk
// reaches it. libmpv stays behind this class; nothing outside player/
// includes its headers.
#pragma once

#include "player/PlayerSeam.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

struct TMediaPlayerOptions {
    // The audio output: empty for the desktop's default output, "null" for
    // none (real time), "pcm" to write what would be heard into pcmFile.
    QString audioOutput;
    QString pcmFile;
    // With "null" or "pcm": run as fast as the decoder goes instead of in real time.
    bool untimed = false;
};

class TMediaPlayer : public TPlayerSeam {
    Q_OBJECT
  public:
    explicit TMediaPlayer(TMediaPlayerOptions options = {}, QObject* parent = nullptr);
    ~TMediaPlayer() override;

    QString FileName() const override;
    void SetFileName(const QString& fileName) override;

    // Raises VorlekError naming the file when it cannot be opened (its look
    // must have come: see LookAhead); a file the engine then fails to play is
    // reported as TakeFailure says. A file that is not MPEG audio is open at
    // once, its length unknown (LengthExact false, the length beyond every
    // place) until the engine's load tells it, with OnIndexProgress; one the
    // engine refuses is closed then, with TakeFailure saying why.
    void Open() override;
    // Starts the audio engine once the caller's event loop runs (its window
    // is up) and loads the named file there paused at its start: an Open of
    // the same unchanged file then finds it loaded, and the place enters with
    // the SetPosition after that Open, as a seek in the loaded file.
    void PreLoad(const QString& fileName) override;
    // Opens the named file's index and starts its walk on a thread of its own,
    // before the window and its player exist: resuming far into a book on a
    // slow medium waits for the walk to reach the place. The first PreLoad or
    // Open takes that walk when it is for the same unchanged file and lets it
    // go otherwise; so does the program's end.
    static void WalkAhead(const QString& fileName);
    // Starts the look an Open of the named file makes (its checks, the
    // opening of its index) on a thread of its own; once LookedAhead says it
    // came (or no look at that file is under way any more: an Open took
    // it), an Open of that file waits for nothing. For a caller that must
    // not wait on the file's medium: it goes on and opens once it came.
    // Returns a wait for the look's answer: never to be called on the GUI
    // thread, only on a thread that may wait on the file's medium.
    std::function<void()> LookAhead(const QString& fileName) override;
    bool LookedAhead(const QString& fileName, int waitMs = 0) const override;
    // A thread is caught in a call on a medium (a read, a look at a file)
    // that may never come back: the program must end without waiting for it.
    static bool ThreadsLeftBehind();
    // Called once the process is about to end: the engine's libraries are
    // not being opened when it does (waits 200 ms at most).
    static void EndEngineLoads();
    void Play() override;
    void Pause() override;
    void Stop() override;
    void Close() override;

    int Position() const override;
    void SetPosition(int msec) override;
    // Exact once the file's frame index is complete; until then an estimate,
    // kept above every position, and OnIndexProgress tells when it changes.
    // Positions are always exact.
    int Length() const override;
    // Whether Length is exact. While it is not, SetPosition takes a place
    // beyond it too and holds it until the walk shows whether it exists (and
    // where the file proves shorter, the player rests paused at its end,
    // with OnPausedByItself).
    bool LengthExact() const override;
    // While a place beyond the frames indexed so far is awaited (the first
    // resume deep into a long file): how much of the file is read, 0 to 100;
    // -1 otherwise.
    int Reading() const override;
    TMPModes Mode() const override;
    // Playing speed, 1.0 normal, the voice's pitch kept. Positions, the
    // length and every place stay in the file's own time at any speed.
    void SetSpeed(double speed) override;
    double Speed() const override;
    // Lowers the sound to a share (0..1) of its volume; 1 gives it back.
    void SetFade(double gain) override;
    // The loudness of the player's stream in the desktop's mixer, 0 to 1: the
    // stream's own while it has an output, otherwise the last known. A volume
    // set without an output is given to the next one.
    double Volume() const override;
    void SetVolume(double volume) override;
    bool IsOpen() const override;
    // Why the player closed or paused the playing file by itself (the file
    // was cut short or became unreadable, its medium stopped answering, the
    // audio output failed); given once, then empty.
    QString TakeFailure() override;

    void SetNotify(bool notify) override;
    bool Notify() const override;
    TMPNotifyValues NotifyValue() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
