#include "ui/main/WindowKeys.h"

#include "ui/main/WindowState.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>

namespace {

// Controls that need Space themselves: text fields type it, a check box has no
// other key to toggle, a combo box opens its list with it.
bool keepsSpace(const QWidget* focus) {
    return qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QAbstractSpinBox*>(focus) ||
           qobject_cast<const QPlainTextEdit*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
           qobject_cast<const QCheckBox*>(focus) || qobject_cast<const QComboBox*>(focus);
}

// The keys of [ and ] under the Russian layout give these letters.
constexpr int kCyrillicHa = 0x0425;       // Х
constexpr int kCyrillicHardSign = 0x042A; // Ъ

// Fields where the speed keys are typed as text.
bool typesText(const QWidget* focus) {
    return qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QAbstractSpinBox*>(focus) ||
           qobject_cast<const QPlainTextEdit*>(focus) || qobject_cast<const QTextEdit*>(focus);
}

// Skips while listening: back a little, to hear again what was missed, and
// forward further, past what is not wanted.
constexpr qint64 kSkipBackMs = 10000;
constexpr qint64 kSkipForwardMs = 30000;

// Controls that move with the bare arrows themselves: the lists, the fields,
// the bar, the page tabs.
bool movesWithArrows(const QWidget* focus) {
    return typesText(focus) || qobject_cast<const QAbstractItemView*>(focus) ||
           qobject_cast<const QComboBox*>(focus) || qobject_cast<const QAbstractSlider*>(focus) ||
           qobject_cast<const QTabBar*>(focus);
}

} // namespace

// The application's filter: a control that handles Space itself (a button, a
// list) sees the key first otherwise, and the window never would.
TWindowKeys::TWindowKeys(TWindowSeam* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
}

bool TWindowKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !window_->IsWindowOf(watched)) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_MediaPlay: // the play/pause key of most keyboards
    case Qt::Key_MediaTogglePlayPause:
        window_->PlayPauseCommand();
        return true;
    case Qt::Key_MediaPause:
        window_->PauseCommand();
        return true;
    case Qt::Key_F2:
        if (key->modifiers() != Qt::NoModifier) return false;
        window_->SayPlaceCommand();
        return true;
    case Qt::Key_MediaStop:
        window_->StopCommand();
        return true;
    case Qt::Key_MediaNext:
        window_->GoToNeighbourCommand(1);
        return true;
    case Qt::Key_MediaPrevious:
        window_->GoToNeighbourCommand(-1);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::ControlModifier &&
            (mods != Qt::NoModifier || movesWithArrows(QApplication::focusWidget())))
            return false;
        window_->SeekByCommand(key->key() == Qt::Key_Left ? -kSkipBackMs : kSkipForwardMs);
        return true;
    }
    case Qt::Key_Q:
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
        window_->QuitCommand();
        return true;
    case Qt::Key_Space:
        if (key->modifiers() != Qt::NoModifier || keepsSpace(QApplication::focusWidget()))
            return false;
        // Held down, Space would toggle over and over.
        if (!key->isAutoRepeat())
            window_->PlayPauseCommand();
        return true;
    case Qt::Key_BracketLeft:
    case Qt::Key_BracketRight:
    case kCyrillicHa:
    case kCyrillicHardSign:
    case Qt::Key_Backspace:
        if ((key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) != Qt::NoModifier ||
            typesText(QApplication::focusWidget()))
            return false;
        if (key->key() == Qt::Key_Backspace)
            window_->SetSpeedCommand(WindowState::NormalSpeed);
        else
            window_->StepSpeedCommand(
                key->key() == Qt::Key_BracketLeft || key->key() == kCyrillicHa ? -1 : 1);
        return true;
    default:
        return false;
    }
}
