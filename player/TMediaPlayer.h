// The media player MP1: one audio file at a time, synchronous where the window
// relies on it (Open, Position writes), with a one-shot completion report.
// No call waits on the file's medium for long: a file whose frames must be
// walked plays while the walk goes on, and a place not reached yet is held.
// libmpv stays behind this class; nothing outside player/ includes its headers.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

enum class TMPModes { mpNotReady, mpStopped, mpPlaying, mpPaused, mpOpen };
enum class TMPNotifyValues { nvSuccessful, nvSuperseded, nvAborted, nvFailure };

struct TMediaPlayerOptions {
    // libmpv audio output: empty for the desktop's default output, "null" for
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

    void Open();  // raises VorlekError naming the file when it cannot be opened
    // Starts loading the audio engine on another thread, for a caller that
    // knows an Open comes soon; that Open then finds it ready. Costs nothing
    // visible when no Open follows.
    void Prepare();
    // Prepare, and also loads the named file paused at msec on that thread,
    // once the caller's event loop runs (its window is up) or an Open waits
    // for it: an Open of the same unchanged file then finds it loaded, and a
    // SetPosition to msec finds it there, so that Play only starts the sound.
    void PreLoad(const QString& fileName, int msec);
    // Opens the named file's index and starts its walk on a thread of its own,
    // before the window and its player exist: resuming far into a book on a
    // slow medium waits for the walk to reach the place. The first PreLoad or
    // Open takes that walk when it is for the same unchanged file and lets it
    // go otherwise; so does the program's end.
    static void WalkAhead(const QString& fileName);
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
    // While a place beyond the frames indexed so far is awaited (the first
    // resume deep into a long file): how much of the file is read, 0 to 100;
    // -1 otherwise.
    int Reading() const;
    TMPModes Mode() const;
    bool IsOpen() const;
    // Why the player closed the playing file by itself (the file was cut short
    // or became unreadable, the audio output failed); given once, then empty.
    QString TakeFailure();

    void SetNotify(bool notify);
    bool Notify() const;
    TMPNotifyValues NotifyValue() const;

  signals:
    void OnNotify();
    // The sound output went away under the playing file: the player is now
    // paused at the place last heard, and TakeFailure says so. Play loads the
    // file again into whatever output there is then.
    void OnOutputLost();
    // The length changed (an estimate became exact), or Reading moved.
    void OnIndexProgress();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
