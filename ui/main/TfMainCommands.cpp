// Commands that reach the window from the keyboard or the desktop's media
// controls rather than from a click: they press the window's own buttons.
#include "ui/main/TfMain.h"

#include <QFileInfo>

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
