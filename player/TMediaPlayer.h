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

#include <QObject>
#include <QString>

#include <memory>

enum class TMPModes { mpNotReady, mpStopped, mpPlaying, mpPaused, mpOpen };
enum class TMPNotifyValues { nvSuccessful, nvSuperseded, nvAborted, nvFailure };

struct TMediaPlayerOptions {
    // The audio output: empty for the desktop's default output, "null" for
    // none (real time), "pcm" to write what would be heard into pcmFile.
    QString audioOutput;
    QString pcmFile;
    // With "null" or "pcm": run as fast as the decoder goes instead of in real time.
    bool untimed = false;
};

class TMediaPlayer : public QObject {
    Q_OBJECT
  public:
    explicit TMediaPlayer(TMediaPlayerOptions options = {}, QObject* parent = nullptr);
    ~TMediaPlayer() override;

    QString FileName() const;
    void SetFileName(const QString& fileName);

    // Raises VorlekError naming the file when it cannot be opened (its look
    // must have come: see LookAhead); a file the engine then fails to play is
    // reported as TakeFailure says. A file that is not MPEG audio is open at
    // once, its length unknown (LengthExact false, the length beyond every
    // place) until the engine's load tells it, with OnIndexProgress; one the
    // engine refuses is closed then, with TakeFailure saying why.
    void Open();
    // Starts the audio engine once the caller's event loop runs (its window
    // is up) and loads the named file there paused at msec (at its start
    // while msec is not walked yet): an Open of the same unchanged file then
    // finds it loaded, and Play only starts the sound.
    void PreLoad(const QString& fileName, int msec);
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
    void LookAhead(const QString& fileName);
    bool LookedAhead(const QString& fileName, int waitMs = 0) const;
    // A thread is caught in a call on a medium (a read, a look at a file)
    // that may never come back: the program must end without waiting for it.
    static bool ThreadsLeftBehind();
    // Called once the process is about to end: the engine's libraries are
    // not being opened when it does (waits 200 ms at most).
    static void EndEngineLoads();
    void Play();
    void Pause();
    void Stop();
    void Close();

    int Position() const;
    void SetPosition(int msec);
    // Exact once the file's frame index is complete; until then an estimate,
    // kept above every position, and OnIndexProgress tells when it changes.
    // Positions are always exact.
    int Length() const;
    // Whether Length is exact. While it is not, SetPosition takes a place
    // beyond it too and holds it until the walk shows whether it exists (and
    // where the file proves shorter, the player rests paused at its end,
    // with OnPausedByItself).
    bool LengthExact() const;
    // While a place beyond the frames indexed so far is awaited (the first
    // resume deep into a long file): how much of the file is read, 0 to 100;
    // -1 otherwise.
    int Reading() const;
    TMPModes Mode() const;
    // Playing speed, 1.0 normal, the voice's pitch kept. Positions, the
    // length and every place stay in the file's own time at any speed.
    void SetSpeed(double speed);
    double Speed() const;
    // Lowers the sound to a share (0..1) of its volume; 1 gives it back.
    void SetFade(double gain);
    // The loudness of the player's stream in the desktop's mixer, 0 to 1: the
    // stream's own while it has an output, otherwise the last known. A volume
    // set without an output is given to the next one.
    double Volume() const;
    void SetVolume(double volume);
    bool IsOpen() const;
    // Why the player closed or paused the playing file by itself (the file
    // was cut short or became unreadable, its medium stopped answering, the
    // audio output failed); given once, then empty.
    QString TakeFailure();

    void SetNotify(bool notify);
    bool Notify() const;
    TMPNotifyValues NotifyValue() const;

  signals:
    void OnNotify();
    // The player paused by itself at the place last heard, and TakeFailure
    // says why: the sound output went away (or there was none), or the
    // medium stopped answering. Play goes on from there (loading the file
    // again into whatever output there is then).
    void OnPausedByItself();
    // The length changed (an estimate became exact), or Reading moved.
    void OnIndexProgress();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
