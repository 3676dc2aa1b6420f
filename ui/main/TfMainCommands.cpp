// Commands that reach the window from the keyboard or the desktop's media
// controls rather than from a click: they press the window's own buttons.
#include "ui/main/TfMain.h"

#include "util/AskMedium.h"
#include "util/Errors.h"
#include "util/__Files.h"

#include <QFileInfo>

#include <cmath>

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

// What paths handed in from outside come to, as their media answer.
struct OutsideFind {
    QString file;    // the file to play
    QString folder;  // a folder without files: shown, nothing played
    QString missing; // the first path that is not there
};

// On a thread: the first path that is there; a folder by the file its book's
// place is in (`remembered`, by folder), else its first book file in the
// list's order, or its first file of any kind.
OutsideFind findOutside(const QStringList& paths, const QHash<QString, QString>& remembered) {
    OutsideFind found;
    for (const QString& path : paths) {
        switch (KindOfPath(path)) {
        case PathKind::File:
            found.file = path;
            return found;
        case PathKind::Folder: {
            if (const QString r = remembered.value(path);
                !r.isEmpty() && KindOfPath(r) == PathKind::File) {
                found.file = r;
                return found;
            }
            QStringList names = ReadFileNames(path, QStringLiteral("*.mp3"));
            if (names.isEmpty()) names = ReadFileNames(path, QStringLiteral("*.*"));
            if (!names.isEmpty()) {
                found.file = path + QLatin1Char('/') + names.first();
                return found;
            }
            if (found.folder.isEmpty()) found.folder = path;
            break;
        }
        default:
            if (found.missing.isEmpty()) found.missing = path;
        }
    }
    return found;
}

// One open from outside in flight, a child of the window: its question's
// answer comes to it only while it lives, and a later open deletes it, so
// that only the newest is acted on.
const QString kOutsideOpen = QStringLiteral("outsideOpen");
class OutsideOpen : public QObject {
  public:
    explicit OutsideOpen(TfMain* w) : QObject(w) { setObjectName(kOutsideOpen); }
    AskMedium<OutsideFind> ask;
};

// Selects the file in its folder's list and plays it as a double click
// does; a listing still under way selects it when it comes.
void playWhenListed(TfMain& w, const QString& file, OutsideOpen* open) {
    const QString folder = NormalizeFolder(file.left(file.lastIndexOf(QLatin1Char('/')) + 1));
    const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    if (w.FLB->Listing()) {
        QObject::connect(
            w.FLB, &TFileListBox::Listed, open,
            [&w, file, open] { w.RunHandler([&w, file, open] { playWhenListed(w, file, open); }); },
            Qt::SingleShotConnection);
        return;
    }
    open->deleteLater();
    if (w.FLB->Directory() != folder) return; // the listener went elsewhere meanwhile
    // The exact name first: a folder may hold names equal but for case.
    int i = w.FLB->Items().indexOf(name);
    if (i < 0) i = w.FLB->IndexOfName(name);
    w.FLB->SetItemIndex(i);
    if (i < 0) return;
    // Its book's place when the file holds it, otherwise its beginning.
    w.cxBtnStopClick();
    w.fStartFrom = TfMain::StartFrom::BookPlace;
    w.cxBtnPlayClick();
}

void openFound(TfMain& w, const OutsideFind& found, OutsideOpen* open) {
    const QString shown = !found.file.isEmpty() ? found.file : found.folder;
    if (shown.isEmpty()) {
        open->deleteLater();
        if (!found.missing.isEmpty())
            w.Message(QStringLiteral("Нет такого файла или папки: \"%1\"").arg(found.missing));
        return;
    }
    // The book handed in takes the place of one the start-up still restores.
    w.fRestoreSelection.reset();
    w.fPlayWhenRestored = false;
    const QString folder = found.file.isEmpty()
                               ? shown
                               : found.file.left(found.file.lastIndexOf(QLatin1Char('/')) + 1);
    w.DCB->SetDrive(folder);
    w.DLB->SetDirectory(folder);
    if (found.file.isEmpty()) {
        open->deleteLater();
        return;
    }
    const QString name = found.file.mid(found.file.lastIndexOf(QLatin1Char('/')) + 1);
    w.ChooseFilterFor(name);
    if (!MatchesMask(name, w.FCB->Mask()))
        w.FCB->SetItemIndex(w.FCB->count() - 1); // the list of all files
    playWhenListed(w, found.file, open);
}

} // namespace

void TfMain::OpenFromOutsideCommand(const QStringList& named) {
    QStringList paths;
    for (const QString& path : named)
        if (!path.isEmpty())
            paths.append(NormalizeFolder(path)); // text only: the medium is not asked here
    if (paths.isEmpty()) return;
    for (QObject* earlier : findChildren<QObject*>(kOutsideOpen, Qt::FindDirectChildrenOnly))
        delete earlier;
    if (fItsFirst) fOpenedFromOutside = true;
    QHash<QString, QString> remembered;
    for (const QString& path : paths)
        if (const std::optional<BookPlace> place = fBooks.PlaceOfBook(path))
            remembered.insert(path, place->file);
    auto* open = new OutsideOpen(this);
    open->ask.ask(
        open, [paths, remembered] { return findOutside(paths, remembered); },
        [this, open](const OutsideFind& found) {
            RunHandler([this, found, open] { openFound(*this, found, open); });
        },
        [this, first = paths.first()] {
            Message(QStringLiteral("Носитель, на котором лежит \"%1\", не отвечает. Книга "
                                   "откроется, когда он ответит.")
                        .arg(first));
        });
}

void TfMain::RaiseCommand() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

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

bool TfMain::CanSeekNow() const {
    try {
        return cbYesPlay->isChecked() && MP1->IsOpen();
    } catch (const VorlekError&) {
        return false;
    }
}

bool TfMain::SeekByCommand(qint64 msec) {
    if (!CanSeekNow()) return false;
    RunHandler([this, msec] { SkipBy(msec); });
    return true;
}

bool TfMain::SeekToCommand(qint64 msec) {
    if (!CanSeekNow() || msec < 0 || msec > MP1->Length()) return false;
    return SeekByCommand(msec - MP1->Position());
}

void TfMain::SetVolumeCommand(double volume) {
    if (!std::isfinite(volume)) return;
    MP1->SetVolume(volume);
    seam_->NoteChange();
}

// ---------------------------------------------------------------------------
// The one place the window's state is worked out.

WindowState TfMain::State() const {
    WindowState s;
    s.file = MP1->FileName();
    s.open = MP1->IsOpen();
    s.tracking = cbYesPlay->isChecked();
    s.shownPlace = LabelFNpos->text();
    // The player can drop its file in the very call that reads it: what it
    // held is then read as closed.
    try {
        s.place = s.open ? MP1->Position() : std::max(0, s.shownPlace.toInt());
        s.length = s.open ? MP1->Length() : cxTrackBar1->maximum();
        s.lengthExact = s.open && MP1->LengthExact();
    } catch (const VorlekError&) {
        s.open = false;
        s.place = std::max(0, s.shownPlace.toInt());
        s.length = cxTrackBar1->maximum();
    }
    const bool playing = MP1->Mode() == TMPModes::mpPlaying;
    s.canPlay = cxBtnPlay->isEnabled();
    s.canPause = cxBtnPause->isEnabled();
    s.canStop = cxBtnStop->isEnabled();
    s.canSeek = CanSeekNow();
    s.canPrevious = HasNeighbour(-1);
    s.canNext = HasNeighbour(1);
    // At rest: Play goes on from a place inside the file that the window
    // shows (the one restored at the start). At the end, Play starts the file
    // again: idle.
    using P = WindowState::Playback;
    const bool shownInside = !s.file.isEmpty() && s.place > 0 && s.place < cxTrackBar1->maximum();
    s.playback = playing                           ? P::Playing
                 : SeekGuard()                     ? P::Paused
                 : shownInside                     ? P::AtRest
                 : fPendingPlay || fPendingRestore ? P::Loading
                                                   : P::Idle;
    s.speed = Speed();
    s.volume = MP1->Volume();
    s.sleepLeftMs = SleepLeftMs();
    s.page = cxPCmain->currentWidget() ? cxPCmain->currentWidget()->objectName() : QString();
    s.folder = FLB->Directory();
    s.clock = LabelDT->text();
    s.hint = Gauge1->toolTip();
    return s;
}
