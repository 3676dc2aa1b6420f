// The player as the window sees it: one audio file at a time, a one-shot
// completion report, and the reasons it stopped by itself. TMediaPlayer is
// the real one; tests put a fake of their own behind the window.
//
// Threads: GUI thread only, as every implementation is.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

enum class TMPModes { mpNotReady, mpStopped, mpPlaying, mpPaused, mpOpen };
enum class TMPNotifyValues { nvSuccessful, nvSuperseded, nvAborted, nvFailure };

class TPlayerSeam : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual QString FileName() const = 0;
    virtual void SetFileName(const QString& fileName) = 0;
    virtual void Open() = 0;
    virtual void PreLoad(const QString& fileName) = 0;
    virtual std::function<void()> LookAhead(const QString& fileName) = 0;
    virtual bool LookedAhead(const QString& fileName, int waitMs = 0) const = 0;
    virtual void Play() = 0;
    virtual void Pause() = 0;
    virtual void Stop() = 0;
    virtual void Close() = 0;
    virtual int Position() const = 0;
    virtual void SetPosition(int msec) = 0;
    virtual int Length() const = 0;
    virtual bool LengthExact() const = 0;
    virtual int Reading() const = 0;
    virtual TMPModes Mode() const = 0;
    virtual void SetSpeed(double speed) = 0;
    virtual double Speed() const = 0;
    virtual void SetFade(double gain) = 0;
    virtual double Volume() const = 0;
    virtual void SetVolume(double volume) = 0;
    virtual bool IsOpen() const = 0;
    virtual QString TakeFailure() = 0;
    virtual void SetNotify(bool notify) = 0;
    virtual bool Notify() const = 0;
    virtual TMPNotifyValues NotifyValue() const = 0;

  signals:
    void OnNotify();
    // The player paused by itself at the place last heard, and TakeFailure
    // says why: the sound output went away (or there was none), or the
    // medium stopped answering. Play goes on from there (loading the file
    // again into whatever output there is then).
    void OnPausedByItself();
    // The length changed (an estimate became exact), or Reading moved.
    void OnIndexProgress();
};
