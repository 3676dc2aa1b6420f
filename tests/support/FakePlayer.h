// A player behind the window's seam that plays nothing: it records the
// window's calls, keeps place and mode as asked, and reports on request what
// the real one reports by itself (the end of the file, a file lost, the sound
// output lost). For tests of the window's logic without libmpv.
#pragma once

#include "player/PlayerSeam.h"

#include <QHash>
#include <QStringList>

class TFakePlayer : public TPlayerSeam {
  public:
    explicit TFakePlayer(QObject* parent = nullptr) : TPlayerSeam(parent) {}

    // What the window asked, one entry a call ("Open", "SetPosition 1500", ...).
    QStringList calls;
    // Lengths of files by name; any other file is a minute long.
    QHash<QString, int> lengths;
    static constexpr int kDefaultLengthMs = 60000;

    // ---- what the real player reports by itself ----
    // Playing on: the place moves by ms, up to the end.
    void Advance(int ms);
    // The file was played to its end: the completion report, as the real one gives it.
    void ReachEnd();
    // The file could no longer be read: the player drops it; TakeFailure says why.
    void LoseFile(const QString& why);
    // The sound output went away: paused where the sound stopped, and says so.
    void LoseOutput(const QString& why);

    QString FileName() const override { return fileName_; }
    void SetFileName(const QString& fileName) override;
    void Open() override;
    void PreLoad(const QString& fileName) override;
    std::function<void()> LookAhead(const QString& fileName) override;
    bool LookedAhead(const QString&, int = 0) const override { return true; }
    void Play() override;
    void Pause() override;
    void Stop() override;
    void Close() override;
    int Position() const override { return open_ ? position_ : 0; }
    void SetPosition(int msec) override;
    int Length() const override { return open_ ? lengthOf(fileName_) : 0; }
    bool LengthExact() const override { return open_; }
    int Reading() const override { return -1; }
    TMPModes Mode() const override { return mode_; }
    void SetSpeed(double speed) override;
    double Speed() const override { return speed_; }
    void SetFade(double gain) override;
    double Volume() const override { return volume_; }
    void SetVolume(double volume) override;
    bool IsOpen() const override { return open_; }
    QString TakeFailure() override;
    void SetNotify(bool notify) override;
    bool Notify() const override { return notify_; }
    TMPNotifyValues NotifyValue() const override { return notifyValue_; }

  private:
    int lengthOf(const QString& fileName) const {
        return lengths.value(fileName, kDefaultLengthMs);
    }
    void record(const QString& call) { calls.append(call); }

    QString fileName_;
    bool open_ = false;
    TMPModes mode_ = TMPModes::mpNotReady;
    int position_ = 0;
    double speed_ = 1.0;
    double volume_ = 1.0;
    bool notify_ = false;
    TMPNotifyValues notifyValue_ = TMPNotifyValues::nvSuccessful;
    QString failure_;
};
