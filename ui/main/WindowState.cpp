/*
 * Passes outside requests straight through to the window's commands and tells listeners when the
 * window's state value changes. The window is watched only until its first paint, which queues
 * FirstPainted; the four transport buttons are watched for enabled changes. NoteChange merges
 * bursts of changes: one queued check per event-loop turn compares State() with the last announced
 * value and emits StateChanged only when they differ.
 */
#include "ui/main/WindowState.h"

#include "ui/main/Announcer.h"
#include "ui/main/TfMain.h"

#include <QEvent>
#include <QMetaObject>

TWindowSeam::TWindowSeam(TfMain* window) : QObject(window), window_(window) {
    window_->installEventFilter(this);
    // The buttons' enabled flags are part of the state, and some change
    // outside any handler (a look at a medium answered).
    for (QWidget* button :
         {static_cast<QWidget*>(window_->cxBtnPlay), static_cast<QWidget*>(window_->cxBtnPause),
          static_cast<QWidget*>(window_->cxBtnStop), static_cast<QWidget*>(window_->cxBtnGoStart)})
        button->installEventFilter(this);
}

bool TWindowSeam::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Paint) {
        window_->removeEventFilter(this);
        // Queued, so listeners run after this paint has been handled, not inside it.
        QMetaObject::invokeMethod(this, &TWindowSeam::FirstPainted, Qt::QueuedConnection);
    } else if (event->type() == QEvent::EnabledChange) {
        // An enabled flag changed outside any handler, so the state is compared on the next turn.
        NoteChange();
    }
    // Events are only watched, never consumed.
    return false;
}

WindowState TWindowSeam::State() const {
    return window_->State();
}

void TWindowSeam::NoteChange() {
    // While a check is queued, more calls add nothing; that one check reads the state for all of
    // them.
    if (changePending_) return;
    changePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change noted during the emit queues a fresh check.
            changePending_ = false;
            WindowState now = window_->State();
            // A Pause then Play within one turn leaves the state equal, so nothing is emitted.
            if (now == announced_) return;
            announced_ = std::move(now);
            emit StateChanged();
        },
        Qt::QueuedConnection);
}

void TWindowSeam::PlayPauseCommand() {
    window_->PlayPauseCommand();
}
void TWindowSeam::PlayCommand() {
    window_->PlayCommand();
}
void TWindowSeam::PauseCommand() {
    window_->PauseCommand();
}
void TWindowSeam::StopCommand() {
    window_->StopCommand();
}
void TWindowSeam::GoToNeighbourCommand(int step) {
    window_->GoToNeighbourCommand(step);
}
bool TWindowSeam::SeekByCommand(qint64 msec) {
    return window_->SeekByCommand(msec);
}
bool TWindowSeam::SeekToCommand(qint64 msec) {
    return window_->SeekToCommand(msec);
}
void TWindowSeam::SetSpeedCommand(int hundredths) {
    window_->SetSpeedCommand(hundredths);
}
void TWindowSeam::StepSpeedCommand(int steps) {
    window_->StepSpeedCommand(steps);
}
void TWindowSeam::SetVolumeCommand(double volume) {
    window_->SetVolumeCommand(volume);
}
void TWindowSeam::OpenFileCommand(const QString& fileName) {
    window_->OpenFromOutsideCommand({fileName});
}

void TWindowSeam::RaiseCommand() {
    window_->RaiseCommand();
}

// Closing the window is how the program ends; everything is saved already.
void TWindowSeam::QuitCommand() {
    window_->close();
}

void TWindowSeam::SayPlaceCommand() {
    window_->Announcer->SayPlace();
}

bool TWindowSeam::IsWindowOf(const QObject* object) const {
    // Objects that are not widgets never count; a widget counts when its top-level window is this
    // window.
    return object->isWidgetType() && static_cast<const QWidget*>(object)->window() == window_;
}
