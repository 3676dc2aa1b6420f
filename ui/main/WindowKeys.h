// The window's keys beyond what its controls do themselves: Space plays or
// pauses, [ and ] step the speed down and up, Backspace gives the normal
// speed back, F2 has a screen reader say the place, and the keyboard's media keys drive the player
// while the window has the focus.
#pragma once

#include <QObject>

class TfMain;

class TWindowKeys : public QObject {
    Q_OBJECT
  public:
    // Watches the keys of the window; owned by it.
    explicit TWindowKeys(TfMain* window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    TfMain* window_;
};
