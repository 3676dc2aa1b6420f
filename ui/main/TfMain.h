// The main window: every control, the media player, the timers and the handlers.
#pragma once

#include "player/TMediaPlayer.h"
#include "util/__Sys.h"

#include <QWidget>

struct TfMainOptions {
    QString programDir;         // empty: the executable's folder
    MessageSink messages;       // empty: the process-wide ShowMessage
    TMediaPlayerOptions player; // audio output of MP1
};

class TfMain : public QWidget {
    Q_OBJECT
  public:
    explicit TfMain(TfMainOptions options = {}, QWidget* parent = nullptr);
    ~TfMain() override;

  private:
    TfMainOptions options_;
};
