// The window's keys beyond what its controls do themselves: Space plays or
// pauses, [ and ] step the speed down and up, Backspace gives the normal
// speed back, F2 has a screen reader say the place, and the keyboard's media
// keys drive the player while the window has the focus. Ctrl+Left and
// Ctrl+Right skip back 10 s and forward 30 s wherever the focus is, the bare
// arrows too where they move no list or field; Ctrl+Q closes the window. It
// acts only through the window's commands.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>

class TWindowSeam;

class TWindowKeys : public QObject {
    Q_OBJECT
  public:
    // Watches the keys of the window; owned by its seam.
    explicit TWindowKeys(TWindowSeam* window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    TWindowSeam* window_;
};
