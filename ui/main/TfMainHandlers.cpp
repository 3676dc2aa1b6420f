// The window's handlers: start-up and clock, playback commands, tracking and
// auto-advance, seeking, the file list, the settings page and help.
#include "ui/main/TfMain.h"

#include "ui/main/Announcer.h"
#include "ui/main/FileBrowser.h"
#include "ui/main/PositionDisplay.h"
#include "util/AnswerWithin.h"
#include "util/Errors.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"
#include "util/__Str.h"
#include "util/__Sys.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>

#include <utility>

namespace {

constexpr int DeltaCount555 = 100;   // taken off the saved position when it is restored
constexpr int DeltaCount999a = 500;  // small jump
constexpr int DeltaCount999b = 2000; // large jump
constexpr int MaxCount999 = 100;     // tracking ticks between periodic saves
// Book time between periodic saves at the most, whatever the speed and the
// tick: a save is made once half of it has played, looked at this often.
constexpr int SaveEveryBookMs = 10000;
constexpr int SaveLookMs = 500;
constexpr int EndMargin = 500;       // kept before the end by the end jump

const QString kMP3 = QStringLiteral("MP3");
const QString kPRG = QStringLiteral("PRG");

int TextToInt(const QString& text, int def) {
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : def;
}

// The settings file read before the window, kept for the window's creation.
bool gReadAheadOfWindow = false;

// Chooses the settings file and reads it, 2 s at most for both: a medium that
// does not answer leaves the defaults, and the file unwritten until it is read.
SettingsOpened ChooseProgramDir(const TfMainOptions& options) {
    QString dir = options.programDir.isEmpty() ? ExecutableDir() : options.programDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    if (std::exchange(gReadAheadOfWindow, false) && dir == MainDir &&
        SettingsWriter::Holds(SettingsFileName()))
        return SettingsWriter::Open(SettingsFileName(), std::chrono::milliseconds(0));
    SettingsWriter::Close(kSettingsAnswerBound);
    MainDir = dir;
    QElapsedTimer since;
    since.start();
    ChooseSettingsFile();
    return SettingsWriter::Open(
        SettingsFileName(),
        std::max(std::chrono::milliseconds(0),
                 kSettingsAnswerBound - std::chrono::milliseconds(since.elapsed())));
}

// The first clock tick presses Play on the restored file.
bool ResumesAtStart() {
    return GetFromINI_BooleanParamDef(SettingsFileName(), kMP3,
                                      QStringLiteral("YesAutoPlayOnStart"), false) &&
           !GetFromINI_BooleanParamDef(SettingsFileName(), kPRG, QStringLiteral("ItsFirstExec"),
                                       true);
}

QString InFolder(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

int IndexOfFileName(const QStringList& names, const QString& name) {
    const qsizetype exact = names.indexOf(name);
    if (exact >= 0)
        return int(exact);
    for (qsizetype i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

QString TfMain::IniName() const { return SettingsFileName(); }

QString TfMain::FileToPlay() const { return FLB->ItemIndex() >= 0 ? FLB->FileName() : fHeldFile; }

// The settings writer writes the triple on its own thread and reports back;
// a window without it (not created) writes at once.
void TfMain::WriteTriple(const QString& fileName, int position, int length) {
    fSavedAt = position;
    // A write while a file plays or is paused is also its book's place.
    if (cbYesPlay->isChecked() && fileName == MP1->FileName() && MP1->IsOpen())
        KeepBookPlace(fileName, position, length);
    QString why;
    const bool written = PutToINI_PlayStateW(IniName(), fileName, position, length, &why);
    if (!SettingsWriter::Holds(IniName()))
        SettingsWriteReported(written, why);
}

// A refused write (a read-only settings file or folder, a full disk, a medium
// that does not answer) stops nothing, but the listener learns once that the
// place is not being kept.
void TfMain::SettingsWriteReported(bool written, const QString& why) {
    if (written) {
        fToldUnsaved = false;
        return;
    }
    if (std::exchange(fToldUnsaved, true))
        return;
    Message(QStringLiteral("Не удалось сохранить место в книге в файл настроек %1: %2. "
                           "Воспроизведение продолжается; место сохранится, когда запись "
                           "снова удастся.")
                .arg(IniName(), why.isEmpty() ? QStringLiteral("запись невозможна") : why));
}

void TfMain::ShowFilesPage() {
    if (cxPCmain->currentWidget() != cxtsFiles)
        cxPCmain->setCurrentWidget(cxtsFiles);
}

void TfMain::SetJumpButtonsEnabled(bool enabled) {
    for (QWidget* b : {cxBtnGoStart, cxBtnGoPrev, cxBtnGoPrevB, cxBtnGoEnd, cxBtnGoNext,
                       cxBtnGoNextB})
        b->setEnabled(enabled);
}

bool TfMain::SeekGuard() const { return cbYesPlay->isChecked() && !cxBtnPause->isEnabled(); }

// ---------------------------------------------------------------------------
// Start-up and clock

void TfMain::WalkAheadOfWindow(const TfMainOptions& options) {
    ChooseProgramDir(options);
    gReadAheadOfWindow = true;
    const QString f = GetFromINI_StringParamDef(SettingsFileName(), kMP3,
                                                QStringLiteral("FileName"), QString(), true);
    if (!ResumesAtStart())
        return;
    // A medium that does not answer holds up nothing: the window restores the
    // book once it does.
    if (AnswerWithin<bool>([f] { return KindOfPath(f) == PathKind::File; }).value_or(false))
        TMediaPlayer::WalkAhead(f);
}

void TfMain::FormCreate() {
    fItsFirst = true;
    const SettingsOpened settings = ChooseProgramDir(options_);
    SettingsWriter::SetReport(
        this, [this](bool written, const QString& why) { SettingsWriteReported(written, why); });
    if (settings == SettingsOpened::Unanswered)
        Message(QStringLiteral("Носитель с файлом настроек %1 не отвечает. Окно открыто с "
                               "настройками по умолчанию; в этот файл ничего не будет записано, "
                               "пока его не удастся прочитать.")
                    .arg(IniName()));
    LoadBooks();
    LabelVersion->setText(sVersion);
    LabelFN->setText(QString());
    cbYesPlay->setChecked(false);
    cxPCmain->setCurrentWidget(cxtsFiles);

    SE_TimerTrack_Interval->SetValue(std::clamp(
        GetFromINI_IntegerParamDef(IniName(), kMP3, QStringLiteral("TimerTrack_Interval"), 100),
        SE_TimerTrack_Interval->MinValue(), SE_TimerTrack_Interval->MaxValue()));
    TimerTrack->SetInterval(SE_TimerTrack_Interval->Value());

    // An installed copy's own folder holds nothing of the listener's.
    FLB->SetFileName(InstalledCopy() ? StartFolder() : MainDir);

    const QString f =
        GetFromINI_StringParamDef(IniName(), kMP3, QStringLiteral("FileName"), QString(), true);
    const int m = std::max(
        0, GetFromINI_IntegerParamDef(IniName(), kMP3, QStringLiteral("FilePositionMax"), 0));
    cxTrackBar1->setMaximum(m);
    Gauge1->SetMaxValue(m);
    const int p = std::min(
        m, std::max(0, GetFromINI_IntegerParamDef(IniName(), kMP3, QStringLiteral("FilePosition"),
                                                  0) -
                           DeltaCount555));
    cxTrackBar1->setValue(p);
    Gauge1->SetProgress(p);
    LabelFNpos->setText(QString::number(p));
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    Gauge1->setToolTip(SizeHintText(Gauge1->MaxValue()));

    // The book's medium may not answer (a share asleep, a stick that hangs):
    // the window comes up all the same, and the book is restored once it does.
    restoreAsk_.ask(
        this,
        [f] {
            KindOfPath(f);
            return true;
        },
        [this](bool) { RunHandler(&TfMain::RestoreWhenAnswered); }, [this] { RestoreSilent(); });
    if (restoreAsk_.takeWithin(MediumAnswerBound())) {
        RestoreBook(f);
    } else {
        LabelFN->setText(QFileInfo(f).fileName());
        fPendingRestore.emplace(PendingRestore{f});
    }

    cxBtnGoPrevB->setToolTip(QStringLiteral("Вернуться назад на %1 позиций в файле...").arg(DeltaCount999b));
    cxBtnGoPrev->setToolTip(QStringLiteral("Вернуться назад на %1 позиций в файле...").arg(DeltaCount999a));
    cxBtnGoNextB->setToolTip(QStringLiteral("Перейти вперед на %1 позиций в файле...").arg(DeltaCount999b));
    cxBtnGoNext->setToolTip(QStringLiteral("Перейти вперед на %1 позиций в файле...").arg(DeltaCount999a));

    cbYesWinSizeSave->setChecked(
        GetFromINI_BooleanParamDef(IniName(), kPRG, QStringLiteral("YesWinSizeSave"), false));
    RestoreSpeed();
    fQuietSelect = false;
    TimerMain->SetEnabled(true);
}

// Points the browser at the restored book's folder and selects it, as the
// window's creation does when its medium answers.
void TfMain::RestoreBook(const QString& f) {
    const QFileInfo stored(f);
    const QString d = stored.path() + QLatin1Char('/');
    const PathKind kind = KindOfPath(f);
    if (kind != PathKind::None && kind != PathKind::Folder && DirExist(d)) {
        DCB->SetDrive(d);
        DLB->SetDirectory(d);
        ChooseFilterFor(stored.fileName());
        fRestoreSelection.emplace(f);
        // A folder slow to list selects the book once its listing comes.
        if (!FLB->Listing())
            SelectRestored();
    }
}

void TfMain::ChooseFilterFor(const QString& name) {
    // The extension runs from the name's last dot: "book." has ".", which
    // is not empty and so chooses the list of all files.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString e = dot < 0 ? QString() : name.mid(dot);
    if (e.toUpper() == QStringLiteral(".MP3"))
        FCB->SetItemIndex(0);
    else if (!e.isEmpty())
        FCB->SetItemIndex(1);
}

// Only the stored file itself is selected (its exact name first, letter case
// ignored only when no name matches exactly). One the list cannot show (no
// ".mp3" under that filter, a hidden name) is still held by the player at its
// place: nothing else is selected, played or saved in its stead.
void TfMain::SelectRestored() {
    const QString f = *fRestoreSelection;
    fRestoreSelection.reset();
    const QString name = QFileInfo(f).fileName();
    LabelFN->setText(name);
    fQuietSelect = true;
    FLB->SetItemIndex(IndexOfFileName(FLB->Items(), name));
    fQuietSelect = false;
    fHeldFile = FLB->ItemIndex() < 0 ? f : QString();
    MP1->SetFileName(FileToPlay());
    // The first clock tick will press Play: have the player load its engine
    // and the file while the window appears, so that the tick's Play only
    // moves to the place shown and starts the sound.
    if (ResumesAtStart())
        MP1->PreLoad(MP1->FileName());
    if (std::exchange(fPlayWhenRestored, false))
        PlayCommand();
}

void TfMain::FLBListed() {
    if (fRestoreSelection && !FLB->Listing())
        SelectRestored();
}

// A folder of the browser whose medium does not answer: said once.
void TfMain::FolderMediumSilent(const QString& folder) {
    if (folder == fToldSilent)
        return;
    fToldSilent = folder;
    Message(QStringLiteral("Носитель с папкой \"%1\" не отвечает. Список заполнится, когда он "
                           "ответит.")
                .arg(folder));
}

void TfMain::RestoreWhenAnswered() {
    const PendingRestore done = *std::exchange(fPendingRestore, std::nullopt);
    // Nothing was chosen meanwhile: the book comes back as at start-up.
    if (FLB->ItemIndex() < 0 && !MP1->IsOpen())
        RestoreBook(done.fileName);
    if (!fRestoreSelection)
        fPlayWhenRestored = false;
}

void TfMain::RestoreSilent() {
    Message(QStringLiteral("Носитель с файлом \"%1\" не отвечает. Место сохранено; книга "
                           "откроется, когда носитель ответит.")
                .arg(fPendingRestore->fileName));
}

void TfMain::TimerMainTimer() {
    TimerMain->SetEnabled(false);
    const QLocale locale;
    const QDateTime now = QDateTime::currentDateTime();
    LabelDT->setText(locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                     locale.toString(now.time(), QLocale::LongFormat));
    if (fItsFirst) {
        TimerMain->SetInterval(1000);
        if (GetFromINI_BooleanParamDef(IniName(), kPRG, QStringLiteral("ItsFirstExec"), true)) {
            cxPCmain->setCurrentWidget(cxtsInfo);
            PutToINI_BooleanParamW(IniName(), kPRG, QStringLiteral("ItsFirstExec"), false);
        } else {
            cbYesAutoPlayOnStart->setChecked(GetFromINI_BooleanParamDef(
                IniName(), kMP3, QStringLiteral("YesAutoPlayOnStart"), false));
            if (fOpenedFromOutside) {
                // The book handed in plays instead of the restored one.
            } else if (cbYesAutoPlayOnStart->isChecked() &&
                       (fPendingRestore || fRestoreSelection)) {
                fPlayWhenRestored = true;
            } else if (cbYesAutoPlayOnStart->isChecked() && !AllTrim(MP1->FileName()).isEmpty() &&
                KindOfPath(MP1->FileName()) != PathKind::None) {
                // A file that no longer opens is reported, but the clock keeps
                // running and this one-time work is not tried again.
                try {
                    cxBtnPlayClick();
                } catch (const VorlekError& e) {
                    Message(e.message());
                }
            }
        }
        fItsFirst = false;
    }
    TimerMain->SetEnabled(true);
}

// Closing (the window's close button, a logout's SIGTERM, the desktop's Quit)
// while a book plays saves the place heard, as Pause does; the sound is left
// as it is, so that nothing is heard to stop before the window goes.
void TfMain::FormCloseQuery() {
    if (cbYesPlay->isChecked() && MP1->IsOpen() && MP1->Mode() == TMPModes::mpPlaying)
        WriteTripleWhileOpen();
}

// ---------------------------------------------------------------------------
// Playback commands

void TfMain::cxBtnPlayClick() {
    KeepStoppedPlace();
    fPendingPlay.reset();
    playAsk_.cancel();
    ShowFilesPage();
    Gauge1->SetProgress(Gauge1->MinValue());
    cxTrackBar1->setMinimum(0);
    Gauge1->setToolTip(SizeHintResetText());
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    TimerTrack->SetEnabled(false);
    MP1->SetNotify(false);
    cxBtnPause->setEnabled(false);
    cxBtnResume->setEnabled(false);
    cbYesPlay->setChecked(false);
    SetJumpButtonsEnabled(false);
    if (MP1->Mode() == TMPModes::mpPlaying)
        MP1->Stop();
    LabelFN->setText(QString());
    // The file's medium may have stopped answering: the window does not wait
    // for it. The player's own look at the file is awaited on that thread too.
    const QString f = FileToPlay();
    if (f.isEmpty())
        return;
    playAsk_.ask(
        this,
        [f, looked = MP1->LookAhead(f)] {
            const PathKind kind = KindOfPath(f);
            looked();
            return kind;
        },
        [this](PathKind kind) { PlayWhenAnswered(kind); }, [this] { PlayGivenUp(); });
    fPendingPlay.emplace(PendingPlay{f});
    if (const std::optional<PathKind> k = playAsk_.takeWithin(MediumAnswerBound())) {
        fPendingPlay.reset();
        PlayFileOfKind(*k);
    }
}

void TfMain::PlayWhenAnswered(PathKind kind) {
    const QString f = std::exchange(fPendingPlay, std::nullopt)->fileName;
    // Another file chosen meanwhile is not played unasked.
    if (FileToPlay() == f)
        RunHandler([this, kind] { PlayFileOfKind(kind); });
    else
        seam_->NoteChange(); // no longer loading
}

void TfMain::PlayGivenUp() {
    const QString f = std::exchange(fPendingPlay, std::nullopt)->fileName;
    playAsk_.cancel();
    Message(QStringLiteral("Не удалось открыть \"%1\": носитель не отвечает.").arg(f));
    seam_->NoteChange();
}

// The rest of Play, once the file's medium answered what the name is.
void TfMain::PlayFileOfKind(PathKind kind) {
    if (kind == PathKind::None) {
        fStartFrom = StartFrom::Label;
        return;
    }
    FLB->setFocus();
    const QString f = FileToPlay();
    const bool otherFile = MP1->FileName() != f;
    if (f != fHeldFile)
        fHeldFile.clear();
    MP1->SetFileName(f);
    LabelFN->setText(QFileInfo(MP1->FileName()).fileName());
    MP1->Open();
    // Another file than the label's starts at its book's place when it holds
    // it, otherwise (or from a double click) at its beginning.
    const StartFrom from = std::exchange(fStartFrom, StartFrom::Label);
    if (otherFile || from != StartFrom::Label) {
        const std::optional<BookPlace> place = fBooks.PlaceOfFile(f);
        LabelFNpos->setText(
            QString::number(from != StartFrom::Beginning && place ? place->position : 0));
    }
    // Against an estimated length the place is not cut: the player holds it
    // until its walk shows whether the file reaches it.
    int start = std::max(TextToInt(LabelFNpos->text(), 0), 0);
    if (MP1->LengthExact())
        start = std::min(start, MP1->Length());
    MP1->SetPosition(start);
    cbYesPlay->setChecked(true);
    cxBtnPause->setEnabled(true);
    cxBtnResume->setEnabled(false);
    Gauge1->SetMaxValue(MP1->Length());
    cxTrackBar1->setMaximum(MP1->Length());
    Gauge1->setToolTip(SizeHintText(Gauge1->MaxValue()));
    fCount999 = 0;
    WriteTriple(MP1->FileName(), MP1->Position(), MP1->Length());
    TimerTrack->SetEnabled(true);
    if (!saveLook_) {
        saveLook_ = new QTimer(this);
        connect(saveLook_, &QTimer::timeout, this, [this] { RunHandler(&TfMain::SaveBookTime); });
    }
    saveLook_->start(SaveLookMs);
    MP1->Play();
    MP1->SetNotify(true);
    Announcer->FileStarted(MP1->FileName());
}

// At a high speed or a long tick a hundred ticks hold minutes of the book:
// the place is saved also once half of the bound has played since the last
// save.
void TfMain::SaveBookTime() {
    if (!TimerTrack->Enabled() || !MP1->IsOpen() || MP1->Mode() != TMPModes::mpPlaying) {
        saveLook_->stop();
        return;
    }
    const int at = MP1->Position();
    if (at < fSavedAt || at - fSavedAt >= SaveEveryBookMs / 2)
        WriteTripleWhileOpen();
}

void TfMain::cxBtnStopClick() {
    KeepStoppedPlace();
    fPendingPlay.reset();
    playAsk_.cancel();
    ShowFilesPage();
    MP1->SetNotify(false);
    LabelFNpos->setText(QStringLiteral("0"));
    TimerTrack->SetEnabled(false);
    cxBtnPause->setEnabled(false);
    cxBtnResume->setEnabled(false);
    SetJumpButtonsEnabled(false);
    cbYesPlay->setChecked(false);
    TimerFile->SetEnabled(false);
    cxTrackBar1->setValue(cxTrackBar1->minimum());
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    Gauge1->SetProgress(Gauge1->MinValue());
    WriteTriple(FileToPlay(), cxTrackBar1->value(), cxTrackBar1->maximum());
    if (MP1->Mode() == TMPModes::mpPlaying) {
        PutToINI_IntegerParamW(IniName(), kMP3, QStringLiteral("FilePositionMax"), MP1->Length());
        MP1->Stop();
    }
    cbYesPlay->setChecked(false);
    MP1->Close();
}

void TfMain::cxBtnPauseClick() {
    ShowFilesPage();
    if (MP1->Mode() != TMPModes::mpPlaying)
        return;
    TimerTrack->SetEnabled(false);
    MP1->SetNotify(false);
    MP1->Pause();
    ShowPausedAt();
}

void TfMain::ShowPausedAt() {
    cxBtnPause->setEnabled(false);
    cxBtnResume->setEnabled(true);
    SetJumpButtonsEnabled(true);
    LabelFNpos->setText(QString::number(MP1->Position()));
    cxTrackBar1->setValue(MP1->Position());
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    // The paused file, not whatever the list has selected meanwhile: the saved
    // place must belong to the file it was measured in.
    WriteTriple(MP1->FileName(), MP1->Position(), MP1->Length());
}

void TfMain::cxBtnResumeClick() {}

// ---------------------------------------------------------------------------
// Tracking and auto-advance

void TfMain::TimerTrackTimer() {
    // A command that ran just now (Stop, Pause) has taken tracking over.
    if (!TimerTrack->Enabled())
        return;
    TimerTrack->SetEnabled(false);
    if (TrackPosition())
        return;
    // The player dropped its file (cut short, medium gone): rest Idle, keep the
    // place saved last (no position read now would be true) and report the
    // player's reason once.
    TimerTrack->SetEnabled(false);
    TimerFile->SetEnabled(false);
    cxBtnPause->setEnabled(false);
    cxBtnResume->setEnabled(false);
    SetJumpButtonsEnabled(false);
    cbYesPlay->setChecked(false);
    if (const QString why = MP1->TakeFailure(); !why.isEmpty())
        throw VorlekError(why);
}

// The display and saving steps of a tracking tick. The player may drop its
// file by itself inside any of its calls here; false when it did.
bool TfMain::TrackPosition() {
    if (!MP1->IsOpen())
        return false;
    try {
        LabelFNpos->setText(QString::number(MP1->Position()));
        Gauge1->SetProgress(MP1->Position());
        cxTrackBar1->setValue(MP1->Position());
        cxTrackBar1->setToolTip(mSecToMMSS(MP1->Position()));
        // A second of sound past the place playback stopped at: the output
        // (or the medium) is back, and the box saying it was not goes.
        if (fToldStoppedAt >= 0 && MP1->Mode() == TMPModes::mpPlaying &&
            MP1->Position() >= fToldStoppedAt + 1000) {
            fToldStoppedAt = -1;
            WithdrawMessage(kPlaybackMatter);
        }
        if (MP1->Position() < MP1->Length()) {
            if (++fCount999 >= MaxCount999) {
                fCount999 = 0;
                if (!WriteTripleWhileOpen())
                    return false;
            }
            TimerTrack->SetEnabled(true);
        } else {
            if (!WriteTripleWhileOpen())
                return false;
            TimerFile->SetEnabled(true);
        }
        return true;
    } catch (const VorlekError&) {
        if (MP1->IsOpen())
            throw;
        return false;
    }
}

// A dropped player reads position 0: the values are read first, and written
// only when the player still holds the file.
bool TfMain::WriteTripleWhileOpen() {
    const QString file = MP1->FileName();
    const int position = MP1->Position();
    const int length = MP1->Length();
    if (!MP1->IsOpen())
        return false;
    WriteTriple(file, position, length);
    return true;
}

// The book goes on in its own folder, whatever folder the list shows now.
void TfMain::TimerFileTimer() {
    TimerFile->SetEnabled(false);
    cbYesPlay->setChecked(false);
    // A folder slow to answer goes on once it does, unless the listener
    // stopped or played something meanwhile.
    const std::optional<BookFolder> book = PlayingFolder([this](const BookFolder& answered) {
        if (MP1->IsOpen() && !cbYesPlay->isChecked())
            GoOnInBook(answered);
    });
    if (book)
        GoOnInBook(*book);
}

void TfMain::GoOnInBook(const BookFolder& book) {
    if (SleepsAtFileEnd(book))
        return;
    if (book.names.isEmpty()) {
        cxBtnStopClick();
        Message(QStringLiteral("Список пуст!"));
        return;
    }
    if (!TakeNeighbour(book, 1, true)) {
        Announcer->BookEnded();
        Message(QStringLiteral("Конец"));
    }
}

// The playing file's folder in the order the list shows files, and where the
// file stands in it. The list's own names when it shows that folder; otherwise
// the folder is read off the GUI thread, and none comes back while its medium
// has not answered.
std::optional<TfMain::BookFolder>
TfMain::PlayingFolder(std::function<void(const BookFolder&)> later) {
    const auto playingFile = [this] {
        return MP1->FileName().isEmpty() ? FLB->FileName() : MP1->FileName();
    };
    const QString playing = playingFile();
    if (playing.isEmpty())
        return BookFolder{FLB->Directory(), FLB->Items(), FLB->ItemIndex()};
    const QFileInfo info(playing);
    BookFolder book{NormalizeFolder(info.path()), {}, -1};
    const QString name = info.fileName();
    if (book.folder == FLB->Directory() && !FLB->Listing()) {
        book.names = FLB->Items();
        book.at = IndexOfFileName(book.names, name);
        return book;
    }
    bookListAsk_.ask(
        this, [folder = book.folder, mask = FLB->Mask()] { return ReadFileNames(folder, mask); },
        [this, book, name, playing, playingFile, later](const QStringList& names) {
            if (playingFile() != playing)
                return; // another file was taken meanwhile
            BookFolder found = book;
            found.names = names;
            found.at = IndexOfFileName(names, name);
            RunHandler([later, found] { later(found); });
        },
        [this, folder = book.folder] {
            bookListAsk_.cancel();
            Message(QStringLiteral(
                        "Носитель с папкой \"%1\" не отвечает: следующий файл книги не открыт.")
                        .arg(folder));
        });
    const std::optional<QStringList> names = bookListAsk_.takeWithin(MediumAnswerBound());
    if (!names)
        return std::nullopt;
    book.names = *names;
    book.at = IndexOfFileName(book.names, name);
    return book;
}

// The file `step` away from the playing one in its folder: the list is turned
// to that folder and the file selected (and played, as Play plays it). False
// when the book has no such file.
bool TfMain::TakeNeighbour(const BookFolder& book, int step, bool play) {
    const int to = book.at + step;
    if (book.at < 0 || to < 0 || to >= book.names.size())
        return false;
    cxBtnStopClick();
    if (FLB->Directory() != book.folder) {
        const QString d = InFolder(book.folder, QString());
        DCB->SetDrive(d);
        DLB->SetDirectory(d);
    }
    const QString f = InFolder(book.folder, book.names[to]);
    if (FLB->Listing()) {
        // Selected (and played) once the listing comes.
        fRestoreSelection.emplace(f);
        fPlayWhenRestored = play;
        return true;
    }
    FLB->SetItemIndex(IndexOfFileName(FLB->Items(), book.names[to]));
    fHeldFile = FLB->ItemIndex() < 0 ? f : QString();
    if (play)
        cxBtnPlayClick();
    return true;
}

void TfMain::TakeBookNeighbour(int step) {
    if (const std::optional<BookFolder> book = PlayingFolder(
            [this, step](const BookFolder& answered) { TakeNeighbour(answered, step, true); }))
        TakeNeighbour(*book, step, true);
}

void TfMain::MP1Notify() {
    if (MP1->NotifyValue() != TMPNotifyValues::nvSuccessful)
        return;
    if (!cbYesPlay->isChecked())
        return;
    cbYesPlay->setChecked(false);
    if (MP1->Mode() == TMPModes::mpPlaying)
        TimerFile->SetEnabled(true);
}

// The sound output went away under the playing file (a headset pulled, the
// sound server restarted). The player has paused where the sound stopped; the
// window rests as after Pause, so that Play continues there, and says why once.
void TfMain::MP1PausedByItself() {
    const QString why = MP1->TakeFailure();
    if (cbYesPlay->isChecked() && cxBtnPause->isEnabled() &&
        MP1->Mode() == TMPModes::mpPaused) {
        TimerTrack->SetEnabled(false);
        TimerFile->SetEnabled(false);
        ShowPausedAt();
    }
    Announcer->PausedByItself(why);
    if (!why.isEmpty())
        PlaybackMessage(why);
}

// The player learnt more of its file: a length it had estimated is now exact,
// or a place further in is still being read (or no longer, after a Stop).
// What was shown and saved of the length follows it, the triple written
// again; the gauge's hint says how far the reading has come.
void TfMain::MP1IndexProgress() {
    const int length = MP1->IsOpen() ? MP1->Length() : Gauge1->MaxValue();
    if (cbYesPlay->isChecked() &&
        (length != Gauge1->MaxValue() || length != cxTrackBar1->maximum())) {
        Gauge1->SetMaxValue(length);
        cxTrackBar1->setMaximum(length);
        cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
        WriteTriple(MP1->FileName(), MP1->Position(), length);
    }
    const int reading = MP1->IsOpen() ? MP1->Reading() : -1;
    Gauge1->setToolTip(reading >= 0 ? ReadingHintText(reading) : SizeHintText(Gauge1->MaxValue()));
}

// ---------------------------------------------------------------------------
// Seeking while paused

// A step from the desktop can be any 64-bit number: the sum is taken in 64
// bits, so that no step wraps round into the file.
void TfMain::JumpBy(qint64 step) {
    if (!SeekGuard())
        return;
    qint64 target = MP1->Position() + step;
    if (target < 0)
        target = 0;
    if (MP1->Length() < target)
        target = MP1->Length() - EndMargin;
    MP1->SetPosition(int(target));
    cxTrackBar1->setValue(MP1->Position());
    ShowJumpResult();
}

void TfMain::ShowJumpResult() {
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    LabelFNpos->setText(QString::number(MP1->Position()));
    Gauge1->SetProgress(MP1->Position());
    WriteTriple(MP1->FileName(), MP1->Position(), MP1->Length());
    emit seam_->Sought();
}

void TfMain::cxBtnGoStartClick() {
    if (!SeekGuard())
        return;
    MP1->SetPosition(0);
    cxTrackBar1->setValue(cxTrackBar1->minimum());
    ShowJumpResult();
}

void TfMain::cxBtnGoPrevBClick() { JumpBy(-DeltaCount999b); }
void TfMain::cxBtnGoPrevClick() { JumpBy(-DeltaCount999a); }
void TfMain::cxBtnGoNextClick() { JumpBy(DeltaCount999a); }
void TfMain::cxBtnGoNextBClick() { JumpBy(DeltaCount999b); }

void TfMain::cxBtnGoEndClick() {
    if (!SeekGuard())
        return;
    MP1->SetPosition(std::max(0, MP1->Length() - EndMargin));
    cxTrackBar1->setValue(MP1->Position());
    ShowJumpResult();
}

void TfMain::cxTrackBar1MouseUp() {
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    if (!SeekGuard())
        return;
    MP1->SetPosition(cxTrackBar1->value());
    LabelFNpos->setText(QString::number(MP1->Position()));
    Gauge1->SetProgress(MP1->Position());
    WriteTriple(MP1->FileName(), MP1->Position(), MP1->Length());
}

void TfMain::cxTrackBar1PropertiesChange() {
    cxTrackBar1->setToolTip(mSecToMMSS(cxTrackBar1->value()));
    // Only a move by the user (the bar has the focus) seeks; the handlers'
    // own assignments of the bar's position only renew its hint.
    if (!SeekGuard() || !cxTrackBar1->hasFocus())
        return;
    MP1->SetPosition(cxTrackBar1->value());
    LabelFNpos->setText(QString::number(MP1->Position()));
    Gauge1->SetProgress(MP1->Position());
    // A key (arrows, PageUp/Down, Home/End) or the wheel moves the bar in
    // one step, saved at once; a drag is saved when the button is released.
    if (!cxTrackBar1->isSliderDown())
        WriteTriple(MP1->FileName(), MP1->Position(), MP1->Length());
    emit seam_->Sought();
}

// ---------------------------------------------------------------------------
// File list

// Choosing a file plays nothing; Play plays the selected item.
void TfMain::FLBClick() {}

// Stop puts the position label back to 0, so the double-clicked file plays
// from its beginning whatever played before.
void TfMain::FLBDblClick() {
    cxBtnStopClick();
    fStartFrom = StartFrom::Beginning;
    cxBtnPlayClick();
}

// ---------------------------------------------------------------------------
// Settings page

void TfMain::cbYesAutoPlayOnStartClick() {
    PutToINI_BooleanParamW(IniName(), kMP3, QStringLiteral("YesAutoPlayOnStart"),
                           cbYesAutoPlayOnStart->isChecked());
}

void TfMain::SE_TimerTrack_IntervalExit() {
    if (SE_TimerTrack_Interval->Value() < SE_TimerTrack_Interval->MinValue())
        SE_TimerTrack_Interval->SetValue(SE_TimerTrack_Interval->MinValue());
    if (SE_TimerTrack_Interval->Value() > SE_TimerTrack_Interval->MaxValue())
        SE_TimerTrack_Interval->SetValue(SE_TimerTrack_Interval->MaxValue());
    TimerTrack->SetInterval(SE_TimerTrack_Interval->Value());
    PutToINI_IntegerParamW(IniName(), kMP3, QStringLiteral("TimerTrack_Interval"),
                           TimerTrack->Interval());
}

void TfMain::cxButton1Click() {
    SE_TimerTrack_Interval->SetValue(SE_TimerTrack_Interval->MinValue());
    TimerTrack->SetInterval(SE_TimerTrack_Interval->Value());
    PutToINI_IntegerParamW(IniName(), kMP3, QStringLiteral("TimerTrack_Interval"),
                           TimerTrack->Interval());
}

void TfMain::cbYesWinSizeSaveClick() {
    PutToINI_BooleanParamW(IniName(), kPRG, QStringLiteral("YesWinSizeSave"),
                           cbYesWinSizeSave->isChecked());
    if (cbYesWinSizeSave->isChecked() && !isMinimized() && !isMaximized()) {
        const QRect r = frameGeometry();
        PutToINI_IntegerParamW(IniName(), kPRG, QStringLiteral("Left"), r.left());
        PutToINI_IntegerParamW(IniName(), kPRG, QStringLiteral("Width"), r.width());
        PutToINI_IntegerParamW(IniName(), kPRG, QStringLiteral("Top"), r.top());
        PutToINI_IntegerParamW(IniName(), kPRG, QStringLiteral("Height"), r.height());
    }
}

// ---------------------------------------------------------------------------
// Help

void TfMain::cxBtnHelpClick() {
    const QString doc = HelpDocument();
    if (!doc.isEmpty()) {
        WinExecDocHTML(1, this, doc, 3, QString());
        return;
    }
    Message(QStringLiteral("Файл не найден: ") + MainDir + fnHelp + QStringLiteral(".*"));
}
