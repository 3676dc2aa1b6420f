// The place kept for every book (a book is its file's folder), and the skips
// while listening.
#include "ui/main/TfMain.h"

#include "ui/main/PositionDisplay.h"
#include "util/Errors.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"

#include <QDateTime>

// The places are read at the window's creation, a bounded wait as for the
// settings; a medium that does not answer leaves them in memory only, so
// that a file not read is never replaced.
void TfMain::LoadBooks() {
    fBooksFile.clear();
    fBooks = BookPlaces();
    const QString file = BookPlacesFileName(IniName());
    const std::optional<BookPlacesLoad> load =
        AnswerWithin<BookPlacesLoad>([file] { return LoadBookPlaces(file); });
    if (!load) return;
    fBooksFile = file;
    fBooks = load->places;
    if (load->outcome != BookPlacesLoad::Outcome::SetAside) return;
    if (load->setAsideAs.isEmpty())
        Message(QStringLiteral("Файл с местами книг %1 не читается, и отложить его не удалось. "
                               "Места книг будут записаны в него заново.")
                    .arg(file));
    else
        Message(QStringLiteral("Файл с местами книг %1 не читается. Он отложен под именем %2; "
                               "места книг начаты заново.")
                    .arg(file, load->setAsideAs));
}

void TfMain::KeepBookPlace(const QString& file, int position, int length) {
    if (file.isEmpty()) return;
    fBooks.Keep(file, position, length, QDateTime::currentMSecsSinceEpoch());
    MarkBookFile();
    if (fBooksFile.isEmpty()) return;
    const QByteArray text = fBooks.Text();
    if (SettingsWriter::PutBeside(fBooksFile, text)) return;
    // A window without the writer (not created) writes at once.
    QString why;
    if (!ReplaceIniFile(fBooksFile, text, {}, &why)) SettingsWriteReported(false, why);
}

// Every kind of Stop keeps the book's place where its sound stopped, though
// the triple itself is written with 0.
void TfMain::KeepStoppedPlace() {
    if (!cbYesPlay->isChecked()) return;
    try {
        if (MP1->IsOpen()) KeepBookPlace(MP1->FileName(), MP1->Position(), MP1->Length());
    } catch (const VorlekError&) {
        // The player dropped its file: the place saved last stays.
    }
}

// A file chosen that holds its book's place: the label, bar and gauge show
// that place, as the start-up shows the restored book, so that Play goes on
// there. A file playing or paused keeps its own place shown.
void TfMain::FLBSelected() {
    if (fQuietSelect || cbYesPlay->isChecked() || fPendingPlay || fRestoreSelection) return;
    const QString f = FLB->FileName();
    if (f.isEmpty() || f == MP1->FileName()) return;
    const std::optional<BookPlace> place = fBooks.PlaceOfFile(f);
    if (!place) return;
    if (MP1->IsOpen()) MP1->Close();
    fHeldFile.clear();
    MP1->SetFileName(f);
    LabelFN->setText(f.mid(f.lastIndexOf(QLatin1Char('/')) + 1));
    const int at = std::min(place->position, place->length);
    cxTrackBar1->setMaximum(place->length);
    cxTrackBar1->setValue(at);
    cxTrackBar1->setToolTip(mSecToMMSS(at));
    Gauge1->SetMaxValue(place->length);
    Gauge1->SetProgress(at);
    Gauge1->setToolTip(SizeHintText(place->length));
    LabelFNpos->setText(QString::number(at));
    seam_->NoteChange();
}

// A folder opened with nothing chosen in it: its book's file is chosen.
void TfMain::FLBShown() {
    MarkBookFile();
    if (fQuietSelect || FLB->Listing() || FLB->ItemIndex() >= 0 || fRestoreSelection ||
        !fHeldFile.isEmpty())
        return;
    const std::optional<BookPlace> place = fBooks.PlaceOfBook(FLB->Directory());
    if (!place) return;
    const int row = int(FLB->Items().indexOf(place->file.mid(place->file.lastIndexOf('/') + 1)));
    if (row >= 0) FLB->SetItemIndex(row);
}

void TfMain::MarkBookFile() {
    const std::optional<BookPlace> place = fBooks.PlaceOfBook(FLB->Directory());
    if (!place) {
        FLB->SetMark(QString(), QString());
        return;
    }
    FLB->SetMark(place->file.mid(place->file.lastIndexOf(QLatin1Char('/')) + 1),
                 QStringLiteral("Место книги: %1 из %2")
                     .arg(mSecToMMSS(place->position), mSecToMMSS(place->length)));
}

// Paused, a skip is a jump. Playing, the sound goes on at the new place,
// saved as a jump is; a step of any 64-bit size stays inside the file, its
// end reached as the file's end.
void TfMain::SkipBy(qint64 step) {
    if (SeekGuard()) {
        JumpBy(step);
        return;
    }
    if (!CanSeekNow() || MP1->Mode() != TMPModes::mpPlaying) return;
    const qint64 at = MP1->Position(), length = MP1->Length();
    const qint64 target = step >= length - at ? length : step <= -at ? 0 : at + step;
    // The player would take the move for the end of its file.
    MP1->SetNotify(false);
    MP1->SetPosition(int(target));
    MP1->SetNotify(true);
    cxTrackBar1->setValue(MP1->Position());
    ShowJumpResult();
}
