// Commands that reach the window from the keyboard or the desktop's media
// controls rather than from a click: they press the window's own buttons.
#include "ui/main/TfMain.h"

#include "util/Errors.h"
#include "util/__Files.h"

#include <QFileInfo>

#include <cmath>

namespace {

// A command presses a button the way a click does: an enabled button only,
// its handler run at an entry so that an error is shown once.
bool press(TfMain& w, QWidget* button, void (TfMain::*handler)()) {
    if (!button->isEnabled())
        return false;
    w.RunHandler(handler);
    return true;
}

// With nothing selected, the next file is the first one.
int neighbourOf(const TFileListBox* list, int step) {
    if (list->ItemIndex() < 0)
        return step > 0 ? 0 : -1;
    return list->ItemIndex() + step;
}

} // namespace

void TfMain::PlayPauseCommand() {
    if (!press(*this, cxBtnPause, &TfMain::cxBtnPauseClick))
        press(*this, cxBtnPlay, &TfMain::cxBtnPlayClick);
}

// Play while playing would start the file again from the last shown place.
void TfMain::PlayCommand() {
    if (MP1->Mode() != TMPModes::mpPlaying)
        press(*this, cxBtnPlay, &TfMain::cxBtnPlayClick);
}

void TfMain::PauseCommand() { press(*this, cxBtnPause, &TfMain::cxBtnPauseClick); }

void TfMain::StopCommand() { press(*this, cxBtnStop, &TfMain::cxBtnStopClick); }

// While a book plays its own folder decides; when the list shows another,
// that is known only once the command reads the book's folder.
bool TfMain::HasNeighbour(int step) const {
    if (step == 0)
        return false;
    if (MP1->Mode() == TMPModes::mpPlaying) {
        const QFileInfo playing(MP1->FileName());
        if (NormalizeFolder(playing.path()) != FLB->Directory() || FLB->Listing())
            return true;
        const int at = IndexOfFileName(FLB->Items(), playing.fileName());
        return at >= 0 && at + step >= 0 && at + step < FLB->Count();
    }
    const int to = neighbourOf(FLB, step);
    return to >= 0 && to < FLB->Count();
}

// A stray "next" from a headset while nothing plays must not cost the saved
// place of the current file: only a playing file is stopped. A playing book
// goes on in its own folder, whatever folder the list shows.
void TfMain::GoToNeighbourCommand(int step) {
    if (!HasNeighbour(step))
        return;
    if (MP1->Mode() == TMPModes::mpPlaying) {
        RunHandler([this, step] { TakeBookNeighbour(step); });
        return;
    }
    const int to = neighbourOf(FLB, step);
    RunHandler([this, to] { FLB->SetItemIndex(to); });
}

bool TfMain::SeekByCommand(qint64 msec) {
    if (!SeekGuard())
        return false;
    RunHandler([this, msec] { JumpBy(msec); });
    return true;
}

bool TfMain::SeekToCommand(qint64 msec) {
    if (!SeekGuard() || msec < 0 || msec > MP1->Length()) return false;
    return SeekByCommand(msec - MP1->Position());
}

void TfMain::SetVolumeCommand(double volume) {
    if (!std::isfinite(volume)) return;
    MP1->SetVolume(volume);
    seam_->NoteChange();
}

void TfMain::OpenFileCommand(const QString& name) {
    RunHandler([this, name] {
        // The name as its bytes say: QFileInfo would recode a name that is not UTF-8.
        if (KindOfPath(name) != PathKind::File) return;
        DCB->SetDrive(name.left(name.lastIndexOf(QLatin1Char('/')) + 1));
        FLB->SetFileName(name);
        if (FLB->ItemIndex() >= 0 && FLB->FileName() == name) FLBDblClick();
    });
}

// ---------------------------------------------------------------------------
// The one place the window's state is worked out.

WindowState TfMain::State() const {
    WindowState s;
    s.file = MP1->FileName();
    s.open = MP1->IsOpen();
    s.tracking = cbYesPlay->isChecked();
    s.shownPlace = LabelFNpos->text();
    // The player can drop its file in the very call that reads it: what it
    // held is then read as closed.
    try {
        s.place = s.open ? MP1->Position() : std::max(0, s.shownPlace.toInt());
        s.length = s.open ? MP1->Length() : cxTrackBar1->maximum();
        s.lengthExact = s.open && MP1->LengthExact();
    } catch (const VorlekError&) {
        s.open = false;
        s.place = std::max(0, s.shownPlace.toInt());
        s.length = cxTrackBar1->maximum();
    }
    const bool playing = MP1->Mode() == TMPModes::mpPlaying;
    s.canPlay = cxBtnPlay->isEnabled();
    s.canPause = cxBtnPause->isEnabled();
    s.canStop = cxBtnStop->isEnabled();
    s.canSeek = SeekGuard();
    s.canPrevious = HasNeighbour(-1);
    s.canNext = HasNeighbour(1);
    // At rest: Play goes on from a place inside the file that the window
    // shows (the one restored at the start). At the end, Play starts the file
    // again: idle.
    using P = WindowState::Playback;
    const bool shownInside = !s.file.isEmpty() && s.place > 0 && s.place < cxTrackBar1->maximum();
    s.playback = playing                           ? P::Playing
                 : s.canSeek                       ? P::Paused
                 : shownInside                     ? P::AtRest
                 : fPendingPlay || fPendingRestore ? P::Loading
                                                   : P::Idle;
    s.speed = Speed();
    s.volume = MP1->Volume();
    s.sleepLeftMs = SleepLeftMs();
    s.page = cxPCmain->currentWidget() ? cxPCmain->currentWidget()->objectName() : QString();
    s.folder = FLB->Directory();
    s.clock = LabelDT->text();
    s.hint = Gauge1->toolTip();
    return s;
}
