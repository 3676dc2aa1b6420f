// What the window is doing and what can be done now, as one value, and the
// window's face to everything that reports it or drives it from outside (the
// desktop's media controls, the keys, the state dump): they read that value
// and act through the window's commands, never through its widgets or its
// player.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class TfMain;

struct WindowState {
    // Speeds in hundredths: 50..400 in steps of 5, 100 normal.
    static constexpr int MinSpeed = 50, MaxSpeed = 400, SpeedStep = 5, NormalSpeed = 100;

    // What plays and how: nothing to go on from; Play waiting for the file's
    // medium, or the restored book for its medium; sound; paused in an open
    // file (the jumps work); not paused in the file, but Play goes on from a
    // place inside it that the window shows (the one restored at start).
    enum class Playback { Idle, Loading, Playing, Paused, AtRest };
    Playback playback = Playback::Idle;

    QString file;          // the player's file, empty when none
    bool open = false;     // the player holds that file now
    bool tracking = false; // the window follows a started file (its "playing" box)
    // In the book's own time, ms: while open the player's place and length;
    // otherwise the place Play starts from and the length the window shows.
    int place = 0;
    QString shownPlace; // the place as the window's position label shows it
    int length = 0;
    bool lengthExact = false;

    bool canPlay = false, canPause = false, canStop = false, canSeek = false;
    bool canPrevious = false, canNext = false;

    int speed = 100;      // hundredths
    double volume = 1.0;  // the stream's, 0..1
    int sleepLeftMs = -1; // -1: the sleep timer is off

    QString page;   // the object name of the page in front
    QString folder; // the folder the list shows
    QString clock;  // the clock line as shown
    QString hint;   // the gauge's hint as shown

    bool operator==(const WindowState&) const = default;
};

// Owned by the window; adaptors hold it instead of the window.
class TWindowSeam : public QObject {
    Q_OBJECT
  public:
    explicit TWindowSeam(TfMain* window);

    // The state now, computed by the window on each call.
    WindowState State() const;

    // ---- the window's commands (bodies with the window's) ----
    void PlayPauseCommand();
    void PlayCommand();
    void PauseCommand();
    void StopCommand();
    void GoToNeighbourCommand(int step);
    // Seeks by msec, or to a place of the open file, playing or paused; false
    // when the window does not seek now (no file open).
    bool SeekByCommand(qint64 msec);
    bool SeekToCommand(qint64 msec);
    void SetSpeedCommand(int hundredths);
    void StepSpeedCommand(int steps);
    void SetVolumeCommand(double volume);
    // Plays a local file as a double click on it in the list would.
    void OpenFileCommand(const QString& fileName);
    void RaiseCommand();
    void QuitCommand();
    // A screen reader says the chapter and the place.
    void SayPlaceCommand();
    // Whether a widget belongs to the window (for the keys it sees).
    bool IsWindowOf(const QObject* object) const;

  signals:
    // Something of State() changed: once per event-loop turn at most.
    void StateChanged();
    // The place was moved by a jump, the bar or a seek command.
    void Sought();
    // The window has been painted for the first time.
    void FirstPainted();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class TfMain;
    // Called by the window after anything that may change the state.
    void NoteChange();
    TfMain* window_;
    bool changePending_ = false;
    WindowState announced_;
};
