// Commands that reach the window from the keyboard or the desktop's media
// controls rather than from a click: they press the window's own buttons.
#include "ui/main/TfMain.h"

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

bool TfMain::HasNeighbour(int step) const {
    const int to = neighbourOf(FLB, step);
    return step != 0 && to >= 0 && to < FLB->Count();
}

// A stray "next" from a headset while nothing plays must not cost the saved
// place of the current file: only a playing file is stopped.
void TfMain::GoToNeighbourCommand(int step) {
    if (!HasNeighbour(step))
        return;
    const int to = neighbourOf(FLB, step);
    if (MP1->Mode() != TMPModes::mpPlaying) {
        RunHandler([this, to] { FLB->SetItemIndex(to); });
        return;
    }
    RunHandler([this, to] {
        cxBtnStopClick();
        FLB->SetItemIndex(to);
        cxBtnPlayClick();
    });
}

bool TfMain::SeekByCommand(qint64 msec) {
    if (!SeekGuard())
        return false;
    RunHandler([this, msec] { JumpBy(msec); });
    return true;
}
