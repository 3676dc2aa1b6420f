/*
 * Implements the player seam with plain state. Every call is appended to calls, and the open flag,
 * position, mode, speed and volume change as the window asks, with positions kept within the
 * length taken from lengths. The events the real player raises on its own are triggered by the
 * test through Advance, ReachEnd, LoseFile and LoseOutput.
 */
#include "FakePlayer.h"

#include "util/Errors.h"

#include <algorithm>
#include <utility>

void TFakePlayer::SetFileName(const QString& fileName) {
    record(QStringLiteral("SetFileName ") + fileName);
    fileName_ = fileName;
}

// As the real one: a file that cannot be opened raises, naming it.
void TFakePlayer::Open() {
    record(QStringLiteral("Open"));
    if (fileName_.isEmpty())
        throw VorlekError(QStringLiteral("Не удалось открыть: файл не задан."));
    // Reopening a file that is already open keeps its place, and a playing or paused mode survives
    // Open.
    if (!open_) position_ = 0;
    open_ = true;
    if (mode_ != TMPModes::mpPlaying && mode_ != TMPModes::mpPaused) mode_ = TMPModes::mpOpen;
}

void TFakePlayer::PreLoad(const QString& fileName) {
    record(QStringLiteral("PreLoad ") + fileName);
}

std::function<void()> TFakePlayer::LookAhead(const QString& fileName) {
    record(QStringLiteral("LookAhead ") + fileName);
    return [] {};
}

void TFakePlayer::Play() {
    record(QStringLiteral("Play"));
    // Play needs an open file and Pause acts only while playing; both calls are recorded either
    // way.
    if (open_) mode_ = TMPModes::mpPlaying;
}

void TFakePlayer::Pause() {
    record(QStringLiteral("Pause"));
    if (mode_ == TMPModes::mpPlaying) mode_ = TMPModes::mpPaused;
}

void TFakePlayer::Stop() {
    record(QStringLiteral("Stop"));
    if (open_) mode_ = TMPModes::mpStopped;
}

void TFakePlayer::Close() {
    record(QStringLiteral("Close"));
    open_ = false;
    position_ = 0;
    mode_ = TMPModes::mpNotReady;
}

void TFakePlayer::SetPosition(int msec) {
    record(QStringLiteral("SetPosition %1").arg(msec));
    // Clamped to 0..length: with the default 60000 ms, SetPosition 70000 lands at 60000; a closed
    // player only records the call.
    if (open_) position_ = std::clamp(msec, 0, lengthOf(fileName_));
}

void TFakePlayer::SetSpeed(double speed) {
    record(QStringLiteral("SetSpeed %1").arg(speed));
    speed_ = speed;
}

void TFakePlayer::SetFade(double gain) {
    record(QStringLiteral("SetFade %1").arg(gain));
}

void TFakePlayer::SetVolume(double volume) {
    record(QStringLiteral("SetVolume %1").arg(volume));
    volume_ = std::clamp(volume, 0.0, 1.0);
}

QString TFakePlayer::TakeFailure() {
    // Hands the failure out once; a second call returns an empty string.
    return std::exchange(failure_, QString());
}

void TFakePlayer::SetNotify(bool notify) {
    notify_ = notify;
}

void TFakePlayer::Advance(int ms) {
    if (mode_ == TMPModes::mpPlaying) position_ = std::min(position_ + ms, lengthOf(fileName_));
}

// The real player reports its end while its mode still reads playing.
void TFakePlayer::ReachEnd() {
    position_ = lengthOf(fileName_);
    notifyValue_ = TMPNotifyValues::nvSuccessful;
    // The completion report is one-shot: it is emitted only while notify is set, and emitting it
    // clears the flag.
    if (std::exchange(notify_, false)) emit OnNotify();
}

void TFakePlayer::LoseFile(const QString& why) {
    failure_ = why;
    open_ = false;
    position_ = 0;
    // Nothing is emitted here; only TakeFailure and the reset state show the loss.
    mode_ = TMPModes::mpNotReady;
}

void TFakePlayer::LoseOutput(const QString& why) {
    failure_ = why;
    if (mode_ == TMPModes::mpPlaying) mode_ = TMPModes::mpPaused;
    // Emitted even when the player was not playing.
    emit OnPausedByItself();
}
