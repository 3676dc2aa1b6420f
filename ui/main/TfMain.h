// The main window: every control, the media player, the timers and the handlers.
#pragma once

#include "player/TMediaPlayer.h"
#include "ui/main/Controls.h"
#include "ui/main/FileBrowser.h"
#include "ui/main/PositionDisplay.h"
#include "util/AnswerWithin.h"
#include "util/__Files.h"
#include "util/__Sys.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class TAnnouncer;

struct TfMainOptions {
    QString programDir;         // empty: the executable's folder
    MessageSink messages;       // empty: the process-wide ShowMessage
    TMediaPlayerOptions player; // audio output of MP1
    bool runFormCreate = true;  // false: the controls as designed, for layout tests
    int sleepMinuteMs = 60000;  // a minute of the sleep timer; tests shorten it
};

class TfMain : public QWidget {
    Q_OBJECT
  public:
    explicit TfMain(TfMainOptions options = {}, QWidget* parent = nullptr);
    ~TfMain() override;

    const TfMainOptions& Options() const { return options_; }

    // Shows a message through the window's message seam.
    void Message(const QString& text);
    // Why playback stopped by itself: one box at a time, the newest text in it,
    // taken away once the book plays on (ShowMessageAbout).
    void PlaybackMessage(const QString& text);

    // Runs a handler at an entry from the event loop: an error it raises ends
    // it and is shown once, and never travels into Qt.
    void RunHandler(void (TfMain::*handler)());
    void RunHandler(const std::function<void()>& handler);

    // ---- commands from the keyboard and the desktop (TfMainCommands.cpp) ----
    // Each presses the window's own buttons through their handlers, and only
    // when those buttons are enabled.
    void PlayPauseCommand(); // Pause when it is enabled, otherwise Play
    void PlayCommand();      // nothing while playing
    void PauseCommand();
    void StopCommand();
    // The neighbouring file of the list (step -1 or +1): while playing, as
    // auto-advance moves on (Stop, the next item, Play); otherwise the
    // selection moves as a click on that file would.
    void GoToNeighbourCommand(int step);
    bool HasNeighbour(int step) const;
    // Seeks as the jump buttons do, only while a file is open and paused;
    // false when the window does not seek now.
    bool CanSeekNow() const { return SeekGuard(); }
    bool SeekByCommand(qint64 msec);

    // ---- listening speed and sleep timer (TfMainListening.cpp) ----
    // Speeds in hundredths: 50..400 in steps of 5, 100 normal.
    static constexpr int MinSpeed = 50, MaxSpeed = 400, SpeedStep = 5, NormalSpeed = 100;
    int Speed() const;
    static int SpeedIndexOf(int hundredths);
    // Chooses a speed on the page, as a click would: clamped into the range,
    // rounded to its step.
    void SetSpeedCommand(int hundredths);
    void StepSpeedCommand(int steps);
    // What the sleep timer has left, in ms of playing; -1 when it is off.
    int SleepLeftMs() const;

    // ---- handlers (bodies in TfMainHandlers.cpp) ----
    // Before the window is built: the file the first clock tick will resume
    // starts being read (TMediaPlayer::WalkAhead), which FormCreate's PreLoad
    // then takes over.
    static void WalkAheadOfWindow(const TfMainOptions& options);
    void FormCreate();
    void FormCloseQuery();
    void TimerMainTimer();
    void cxBtnPlayClick();
    void cxBtnStopClick();
    void cxBtnPauseClick();
    void cxBtnResumeClick();
    void TimerTrackTimer();
    void TimerFileTimer();
    void MP1Notify();
    void MP1PausedByItself();
    void MP1IndexProgress();
    void cxBtnGoStartClick();
    void cxBtnGoPrevBClick();
    void cxBtnGoPrevClick();
    void cxBtnGoNextClick();
    void cxBtnGoNextBClick();
    void cxBtnGoEndClick();
    void cxTrackBar1PropertiesChange();
    void cxTrackBar1MouseUp();
    void FLBClick();
    void FLBDblClick();
    void cbYesAutoPlayOnStartClick();
    void cbYesWinSizeSaveClick();
    void SE_TimerTrack_IntervalExit();
    void cxButton1Click();
    void cxBtnHelpClick();
    void cxCBSpeedChange();
    void cxCBSleepChange();
    void TimerSleepTimer();

    // ---- fields ----
    bool fItsFirst = false;
    int fCount999 = 0;
    // The place playback stopped by itself at, while the box saying why may
    // still be open; -1 otherwise.
    int fToldStoppedAt = -1;

    // The restored book whose medium did not answer at start-up: restored
    // once it answers (and played then, when the first clock tick would have).
    struct PendingRestore {
        QString fileName;
        int position = 0;
        PendingAnswer<bool> answered;
        QElapsedTimer since;
        bool told = false;
    };
    std::optional<PendingRestore> fPendingRestore;
    // Play pressed on a file whose medium did not answer at once (a disk
    // spinning up, a share waking): played once it answers, unless the
    // listener moved on; given up with a message after a while.
    struct PendingPlay {
        QString fileName;
        PendingAnswer<PathKind> kind;
        QElapsedTimer since;
    };
    std::optional<PendingPlay> fPendingPlay;
    QTimer* playLook_ = nullptr;
    void PlayWhenAnswered();
    void PlayFileOfKind(PathKind kind);
    QTimer* restoreLook_ = nullptr;
    // The restored book's name and place, until its folder's listing comes.
    std::optional<std::pair<QString, int>> fRestoreSelection;
    // Auto-play came while the book was not restored yet.
    bool fPlayWhenRestored = false;
    QString fToldSilent;
    // A write of the place was refused and the listener told; cleared by the
    // next write that is made.
    bool fToldUnsaved = false;
    void RestoreBook(const QString& fileName, int position);
    void RestoreWhenAnswered();
    void SelectRestored();
    void FLBListed();
    void FolderMediumSilent(const QString& folder);

    // ---- controls, top to bottom ----
    TPanel* cxGB1;
    TPanel* cxGroupBox10;
    QLabel* LabelFN;
    TPanel* cxGroupBox11;
    QLabel* LabelFNpos;
    QLabel* Label4;
    TPanel* cxGroupBox9;
    TImageButton* cxBtnGoStart;
    TImageButton* cxBtnGoPrevB;
    TImageButton* cxBtnGoPrev;
    TTrackBar* cxTrackBar1;
    TImageButton* cxBtnGoNext;
    TImageButton* cxBtnGoNextB;
    TImageButton* cxBtnGoEnd;
    TGauge* Gauge1;

    TPanel* cxGroupBox1;
    TImageButton* cxBtnPlay;
    QCheckBox* cbYesPlay;
    QLabel* Label2;
    TImageButton* cxBtnPause;
    QLabel* Label3;
    TImageButton* cxBtnResume;
    QLabel* Label1;
    TImageButton* cxBtnStop;
    TImageButton* cxBtnHelp;

    TPanel* cxGroupBox7;
    TMediaPlayer* MP1;

    TPageControl* cxPCmain;
    TTabSheet* cxtsFiles;
    TGroupBox* cxGroupBox3;
    TPanel* cxGroupBox4;
    TDriveComboBox* DCB;
    TPanel* cxGroupBox5;
    TFilterComboBox* FCB;
    TPanel* cxGroupBox6;
    TDirectoryListBox* DLB;
    TSplitter* Splitter1;
    TGroupBox* cxGroupBox2;
    TDirLabel* Label_Dir;
    TFileListBox* FLB;
    QPlainTextEdit* Memo1;
    TSplitter* Splitter2;

    TTabSheet* cxtsSet;
    TPanel* cxGroupBox12;
    QCheckBox* cbYesAutoPlayOnStart;
    TSplitter* Splitter3;
    TPanel* cxGroupBox14;
    QLabel* Label5;
    QWidget* Panel_TimerTrack_Interval;
    TSpinEdit* SE_TimerTrack_Interval;
    TImageButton* cxButton1;
    TSplitter* Splitter5;
    TPanel* cxGroupBox13;
    QCheckBox* cbYesWinSizeSave;
    TSplitter* Splitter4;
    TPanel* cxGroupBox15;
    QLabel* LabelSpeed;
    QComboBox* cxCBSpeed;
    TPanel* cxGroupBox16;
    QLabel* LabelSleep;
    QComboBox* cxCBSleep;
    QLabel* LabelSleepLeft;

    TTabSheet* cxtsInfo;
    QPlainTextEdit* cxMemoInfo;

    TPanel* cxGroupBox8;
    QLabel* LabelDT;
    QLabel* LabelVersion;
    TAnnouncer* Announcer; // in the status row, between the date and the version
    TFocusRing* FocusRing;

    TSkinController* dxSkinController1;
    TTimer* TimerMain;
    TTimer* TimerTrack;
    TTimer* TimerFile;
    TTimer* TimerSleep;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Pieces the handlers share.
    QString IniName() const;
    void WriteTriple(const QString& fileName, int position, int length);
    bool WriteTripleWhileOpen();
    bool TrackPosition();
    void ShowFilesPage();
    void SetJumpButtonsEnabled(bool enabled);
    bool SeekGuard() const;
    void JumpBy(qint64 step);
    void ShowJumpResult();
    void ShowPausedAt();

    void buildControls();
    void buildFilesPage();
    void buildSettingsPage();
    void buildInfoPage();
    void buildListeningRows(QBoxLayout* page);
    // The sleep timer: minutes of playing left (in ms), or the end of the
    // file; counted only while the window plays.
    enum class SleepMode { Off, Minutes, FileEnd };
    SleepMode fSleepMode = SleepMode::Off;
    qint64 fSleepLeftMs = 0;
    QElapsedTimer fSleepClock;
    qint64 SleepLeftNow();
    void ShowSleepLeft(qint64 leftMs);
    bool SleepsAtFileEnd();
    bool PlayingNow() const;
    void RestoreSpeed();
    void connectHandlers();

    TfMainOptions options_;
};
