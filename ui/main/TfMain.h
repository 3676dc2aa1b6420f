// The main window: every control, the media player, the timers and the handlers.
// Threads: GUI thread only; a medium is asked only through AskMedium, whose
// answers come back here as queued calls.
#pragma once

#include "player/TMediaPlayer.h"
#include "ui/main/Controls.h"
#include "ui/main/FileBrowser.h"
#include "ui/main/PositionDisplay.h"
#include "ui/main/WindowState.h"
#include "util/AnswerWithin.h"
#include "util/AskMedium.h"
#include "util/BookPlaces.h"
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

// The index of a file name among names: the exact name first, letter case
// ignored only when no name matches exactly; -1 when absent.
int IndexOfFileName(const QStringList& names, const QString& name);
class TAnnouncer;

struct TfMainOptions {
    QString programDir;         // empty: the executable's folder
    MessageSink messages;       // empty: the process-wide ShowMessage
    TMediaPlayerOptions player; // audio output of MP1
    // The player behind the window; empty: the real TMediaPlayer with the
    // options above. Tests give a fake here.
    std::function<TPlayerSeam*(QObject* parent)> makePlayer;
    bool runFormCreate = true;  // false: the controls as designed, for layout tests
    int sleepMinuteMs = 60000;  // a minute of the sleep timer; tests shorten it
};

class TfMain : public QWidget {
    Q_OBJECT
  public:
    explicit TfMain(TfMainOptions options = {}, QWidget* parent = nullptr);
    ~TfMain() override;

    const TfMainOptions& Options() const { return options_; }

    // What the window does and can do now, computed from its own state; the
    // seam announces its changes and is all that adaptors hold of the window.
    WindowState State() const;
    TWindowSeam* Seam() const { return seam_; }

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
    // Skips by msec while a file is open, playing or paused: playing, it goes
    // on playing at the new place (inside the file; past its end: the file's
    // end); paused, it is a jump of the jump buttons. False when no file is
    // open.
    bool CanSeekNow() const;
    bool SeekByCommand(qint64 msec);
    // Seeks to a place inside the open file, on the same terms.
    bool SeekToCommand(qint64 msec);
    // The places kept for the books heard (a book is its file's folder).
    const BookPlaces& Books() const { return fBooks; }
    // The volume of the player's stream, 0..1; a value that is no number is ignored.
    void SetVolumeCommand(double volume);
    // Files or a folder named from outside (the command line, a second start,
    // the desktop's media controls): the first that is there is opened in the
    // file list and played, at its book's place when it is the file that place
    // is in (otherwise from its beginning), a folder from the file its book's
    // place is in or else from its first file, the filter switched
    // to all files for a file that is not MP3. The paths are asked about on a
    // thread and acted on when it answers; a medium silent for a while is
    // said once. A later call replaces one still waiting.
    void OpenFromOutsideCommand(const QStringList& paths);
    // The window brought to the front, out of its minimised state.
    void RaiseCommand();

    // ---- listening speed and sleep timer (TfMainListening.cpp) ----
    // Speeds in hundredths: 50..400 in steps of 5, 100 normal.
    static constexpr int MinSpeed = WindowState::MinSpeed, MaxSpeed = WindowState::MaxSpeed,
                         SpeedStep = WindowState::SpeedStep,
                         NormalSpeed = WindowState::NormalSpeed;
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
    };
    std::optional<PendingRestore> fPendingRestore;
    AskMedium<bool> restoreAsk_;
    // Play pressed on a file whose medium did not answer at once (a disk
    // spinning up, a share waking): played once it answers, unless the
    // listener moved on; given up with a message once the medium is silent.
    struct PendingPlay {
        QString fileName;
    };
    std::optional<PendingPlay> fPendingPlay;
    AskMedium<PathKind> playAsk_;
    void PlayWhenAnswered(PathKind kind);
    void PlayGivenUp();
    void PlayFileOfKind(PathKind kind);
    // The restored file, until its folder's listing comes; the place is the
    // one the position display shows.
    std::optional<QString> fRestoreSelection;
    // Auto-play came while the book was not restored yet.
    bool fPlayWhenRestored = false;
    QString fToldSilent;
    // A write of the place was refused and the listener told; cleared by the
    // next write that is made.
    bool fToldUnsaved = false;
    // The restored file when the list cannot show it: held by the player and
    // played by Play while nothing is selected.
    QString fHeldFile;
    // The place written last, for the save by book time.
    int fSavedAt = 0;
    QTimer* saveLook_ = nullptr;
    void SaveBookTime();
    QString FileToPlay() const;
    // The playing book's folder, what auto-advance, Next and the sleep timer
    // follow whatever folder the list shows.
    struct BookFolder {
        QString folder;
        QStringList names; // in the list's order
        int at = -1;       // the playing file among them
    };
    // The playing book's folder at once when the list shows it or its medium
    // answers within the window's bound; otherwise none, and `later` gets it
    // once the medium answers, while the same file is the playing one. A
    // medium silent too long is said once, and nothing follows then.
    AskMedium<QStringList> bookListAsk_;
    std::optional<BookFolder> PlayingFolder(std::function<void(const BookFolder&)> later);
    void GoOnInBook(const BookFolder& book);
    bool TakeNeighbour(const BookFolder& book, int step, bool play);
    void TakeBookNeighbour(int step);
    void RestoreBook(const QString& fileName);
    void RestoreWhenAnswered();
    void RestoreSilent();
    void SelectRestored();
    void FLBListed();
    void FolderMediumSilent(const QString& folder);
    // A book was handed in from outside before the first clock tick: that
    // tick does not resume the restored one.
    bool fOpenedFromOutside = false;
    // ---- the books' places ----
    BookPlaces fBooks;
    QString fBooksFile; // empty: not written (its medium did not answer at start)
    // Where the next Play of another file than the label's starts: as Play
    // does (the label's number, or that file's book's place), from its
    // beginning (a double click), or at its book's place (opened from outside).
    enum class StartFrom { Label, Beginning, BookPlace };
    StartFrom fStartFrom = StartFrom::Label;
    // The window's own selections (the restored book) show no book's place.
    // True until the window is created.
    bool fQuietSelect = true;
    void LoadBooks();
    void KeepBookPlace(const QString& file, int position, int length);
    void KeepStoppedPlace();
    void FLBSelected();
    void FLBShown();
    void MarkBookFile();
    // The filter entry that lists a file: MP3 books, or all files for a name
    // with another extension.
    void ChooseFilterFor(const QString& name);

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
    TPlayerSeam* MP1;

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
    void SettingsWriteReported(bool written, const QString& why);
    bool WriteTripleWhileOpen();
    bool TrackPosition();
    void ShowFilesPage();
    void SetJumpButtonsEnabled(bool enabled);
    bool SeekGuard() const;
    void JumpBy(qint64 step);
    void SkipBy(qint64 step);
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
    bool SleepsAtFileEnd(const BookFolder& book);
    bool PlayingNow() const;
    void RestoreSpeed();
    void connectHandlers();

    TfMainOptions options_;
    TWindowSeam* seam_ = nullptr;
};
