// How the book is listened to: its speed (a setting of the settings page,
// kept in the settings file) and the sleep timer (kept for the evening only).
#include "ui/main/TfMain.h"

#include "ui/main/Announcer.h"
#include "ui/main/PositionDisplay.h"
#include "util/__Files.h"

#include <QSignalBlocker>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

const QString kPRG = QStringLiteral("PRG");
const QString kSpeedKey = QStringLiteral("PlaybackSpeed");
const QString kSleepLine = QStringLiteral("Таймер сна: осталось ");
// The sound server plays a volume change this much later (the engine's
// pulse-buffer): the fade ends that early, so that silence is what Pause cuts.
constexpr double kFadeHeardLateMs = 500;

} // namespace

// ---------------------------------------------------------------------------
// Speed

int TfMain::SpeedIndexOf(int hundredths) {
    const int h = std::clamp(hundredths, MinSpeed, MaxSpeed);
    return (h - MinSpeed + SpeedStep / 2) / SpeedStep;
}

int TfMain::Speed() const {
    return cxCBSpeed->currentData().toInt();
}

void TfMain::SetSpeedCommand(int hundredths) {
    cxCBSpeed->setCurrentIndex(SpeedIndexOf(hundredths));
}

void TfMain::StepSpeedCommand(int steps) {
    SetSpeedCommand(Speed() + steps * SpeedStep);
}

// The stored speed is shown and given to the player, not written back.
void TfMain::RestoreSpeed() {
    {
        const QSignalBlocker quiet(cxCBSpeed);
        cxCBSpeed->setCurrentIndex(
            SpeedIndexOf(GetFromINI_IntegerParamDef(IniName(), kPRG, kSpeedKey, NormalSpeed)));
    }
    MP1->SetSpeed(Speed() / 100.0);
}

void TfMain::cxCBSpeedChange() {
    MP1->SetSpeed(Speed() / 100.0);
    PutToINI_IntegerParamW(IniName(), kPRG, kSpeedKey, Speed());
}

// ---------------------------------------------------------------------------
// Sleep timer

int TfMain::SleepLeftMs() const {
    return fSleepMode == SleepMode::Off ? -1 : int(std::max<qint64>(0, fSleepLeftMs));
}

bool TfMain::PlayingNow() const {
    return cbYesPlay->isChecked() && cxBtnPause->isEnabled() &&
           MP1->Mode() == TMPModes::mpPlaying;
}

void TfMain::cxCBSleepChange() {
    const int minutes = cxCBSleep->currentData().toInt();
    fSleepMode = minutes > 0 ? SleepMode::Minutes : minutes < 0 ? SleepMode::FileEnd : SleepMode::Off;
    fSleepClock.start();
    if (fSleepMode == SleepMode::Off) {
        TimerSleep->SetEnabled(false);
        MP1->SetFade(1.0);
        ShowSleepLeft(-1);
        return;
    }
    if (fSleepMode == SleepMode::Minutes) {
        fSleepLeftMs = qint64(minutes) * options_.sleepMinuteMs;
    } else {
        // Not playing: what the position bar has left of the file.
        const int shownLeft = cxTrackBar1->maximum() - cxTrackBar1->value();
        fSleepLeftMs = std::llround(std::max(0, shownLeft) * 100.0 / Speed());
        SleepLeftNow();
    }
    ShowSleepLeft(fSleepLeftMs);
    TimerSleep->SetEnabled(true);
}

// Only playing time counts: the clock runs on between ticks, and what passed
// while paused or stopped is dropped at the next tick.
qint64 TfMain::SleepLeftNow() {
    const qint64 passed = fSleepClock.restart();
    if (!PlayingNow())
        return fSleepLeftMs;
    if (fSleepMode == SleepMode::Minutes)
        fSleepLeftMs -= passed;
    else if (MP1->IsOpen())
        fSleepLeftMs = std::llround((MP1->Length() - MP1->Position()) / MP1->Speed());
    return fSleepLeftMs;
}

void TfMain::TimerSleepTimer() {
    if (fSleepMode == SleepMode::Off) {
        TimerSleep->SetEnabled(false);
        return;
    }
    const qint64 left = SleepLeftNow();
    ShowSleepLeft(left);
    if (!PlayingNow())
        return;
    // The last half minute fades the sound out; mpv's volume curve makes the
    // straight line of the share an even fall to the ear.
    const double fadeMs = std::max(options_.sleepMinuteMs / 2.0 - kFadeHeardLateMs, 1.0);
    MP1->SetFade(std::clamp((double(left) - kFadeHeardLateMs) / fadeMs, 0.0, 1.0));
    if (fSleepMode == SleepMode::Minutes && left <= 0) {
        PauseCommand();
        Announcer->SleepPaused();
        // Off, the volume given back for the next Play.
        cxCBSleep->setCurrentIndex(0);
    }
}

// Time left in the page and in the gauge's hint, in the timer's minutes; -1
// takes it away.
void TfMain::ShowSleepLeft(qint64 leftMs) {
    const QString left =
        leftMs < 0 ? QString()
                   : mSecToMMSS(int(std::min<qint64>(
                         INT_MAX, std::max<qint64>(0, leftMs) * 60000 / options_.sleepMinuteMs)));
    LabelSleepLeft->setText(left.isEmpty() ? QString() : QStringLiteral("осталось ") + left);
    QString hint = Gauge1->toolTip();
    if (const qsizetype line = hint.indexOf(QLatin1Char('\n') + kSleepLine); line >= 0)
        hint.truncate(line);
    if (!left.isEmpty())
        hint += QLatin1Char('\n') + kSleepLine + left;
    if (hint != Gauge1->toolTip())
        Gauge1->setToolTip(hint);
}

// The file the timer waited for has ended: the window stops there, as Stop
// does, with the next file chosen and saved, so that the next Play (or the
// next start) goes on with it; after the last file the end is told as always.
bool TfMain::SleepsAtFileEnd(const BookFolder& book) {
    if (fSleepMode != SleepMode::FileEnd)
        return false;
    cxCBSleep->setCurrentIndex(0);
    if (!TakeNeighbour(book, 1, false))
        return false;
    const QString next = book.folder.endsWith(QLatin1Char('/')) ? book.folder : book.folder + QLatin1Char('/');
    WriteTriple(next + book.names[book.at + 1], 0, 0);
    Announcer->SleepPaused();
    return true;
}
