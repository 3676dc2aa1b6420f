/*
 * Keeps one place per folder, trims the set to MaxBooks by age, and turns it to and from a text of
 * one header line followed by tab-separated lines. LoadBookPlaces reads that text through
 * ReadIniFile and renames a file it cannot use, so later writes start from an empty set.
 */
#include "util/BookPlaces.h"

#include "util/__Files.h"
#include "util/__Str.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cstdio>

namespace {

const QByteArray kHeader = QByteArrayLiteral("Vorlek book places 1");

QString trimmedFolder(const QString& folder) {
    // "/books/" becomes "/books", but "/" stays whole, matching what BookOf returns for a file at
    // the root.
    return folder.size() > 1 && folder.endsWith(QLatin1Char('/')) ? folder.chopped(1) : folder;
}

QByteArray encodeName(const QString& name) {
    // Percent-encoding turns tab and line-break bytes into escapes, so a name never splits a field
    // or a line; "/" is left readable.
    return FileNameToBytes(name).toPercentEncoding("/");
}

QString decodeName(const QByteArray& field) {
    return FileNameFromBytes(QByteArray::fromPercentEncoding(field));
}

} // namespace

QString BookPlaces::BookOf(const QString& file) {
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    // A name with no "/" has no book: Keep ignores it and Parse rejects the file.
    if (slash < 0) return QString();
    return slash == 0 ? QStringLiteral("/") : file.left(slash);
}

void BookPlaces::Keep(const QString& file, int position, int length, qint64 when) {
    const QString book = BookOf(file);
    if (book.isEmpty()) return;
    books_.insert(book, BookPlace{file, std::max(0, position), std::max(0, length), when});
    // Negative positions and lengths were clamped to 0 above, matching what Parse accepts.
    if (books_.size() <= MaxBooks) return;
    // Rare (once per new book past the limit): the oldest ones go.
    QList<std::pair<qint64, QString>> byAge;
    byAge.reserve(books_.size());
    for (auto it = books_.cbegin(); it != books_.cend(); ++it)
        byAge.append({it->when, it.key()});
    std::sort(byAge.begin(), byAge.end());
    // The book just kept is skipped even when its `when` is the oldest. With 501 books, one is
    // removed and the loop stops.
    for (qsizetype i = 0; i < byAge.size() && books_.size() > MaxBooks; ++i)
        if (byAge[i].second != book) books_.remove(byAge[i].second);
}

std::optional<BookPlace> BookPlaces::PlaceOfBook(const QString& folder) const {
    const auto it = books_.constFind(trimmedFolder(folder));
    if (it == books_.cend()) return std::nullopt;
    return *it;
}

std::optional<BookPlace> BookPlaces::PlaceOfFile(const QString& file) const {
    std::optional<BookPlace> place = PlaceOfBook(BookOf(file));
    if (!place || place->file != file) return std::nullopt;
    return place;
}

bool BookPlaces::Parse(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    // The check is against the header alone; a lone header is a valid empty file.
    if (lines.isEmpty() || lines.first() != kHeader) return false;
    QHash<QString, BookPlace> books;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The trailing newline written by Text leaves an empty last field, which is skipped here.
        if (lines[i].isEmpty()) continue;
        const QList<QByteArray> f = lines[i].split('\t');
        bool ok[3] = {false, false, false};
        if (f.size() != 4) return false;
        BookPlace p{decodeName(f[0]), f[1].toInt(&ok[0]), f[2].toInt(&ok[1]),
                    f[3].toLongLong(&ok[2])};
        const QString book = BookOf(p.file);
        // A single bad line rejects the whole text, and books_ keeps its old content because it is
        // only assigned below.
        if (!ok[0] || !ok[1] || !ok[2] || book.isEmpty() || p.position < 0 || p.length < 0)
            return false;
        const auto known = books.constFind(book);
        // Several lines for one book keep the one with the largest `when`; on a tie, the first one
        // read stays.
        if (known == books.cend() || known->when < p.when) books.insert(book, p);
    }
    books_ = std::move(books);
    while (books_.size() > MaxBooks) { // a file written by hand: the oldest go
        auto oldest =
            std::min_element(books_.begin(), books_.end(),
                             [](const auto& a, const auto& b) { return a.when < b.when; });
        books_.erase(oldest);
    }
    return true;
}

QByteArray BookPlaces::Text() const {
    // The newest first, so that the file reads as a history.
    QList<const BookPlace*> order;
    order.reserve(books_.size());
    for (const BookPlace& p : books_)
        order.append(&p);
    std::sort(order.begin(), order.end(), [](const BookPlace* a, const BookPlace* b) {
        // Ties on `when` are ordered by file name, so the same set always gives the same text.
        return a->when != b->when ? a->when > b->when : a->file < b->file;
    });
    QByteArray text = kHeader + '\n';
    for (const BookPlace* p : order)
        text += encodeName(p->file) + '\t' + QByteArray::number(p->position) + '\t' +
                QByteArray::number(p->length) + '\t' + QByteArray::number(p->when) + '\n';
    return text;
}

QString BookPlacesFileName(const QString& settingsFile) {
    const qsizetype slash = settingsFile.lastIndexOf(QLatin1Char('/'));
    // With no "/", slash is -1 and the name stands alone, relative to the working folder.
    return settingsFile.left(slash + 1) + QStringLiteral("Vorlek.books");
}

BookPlacesLoad LoadBookPlaces(const QString& path) {
    BookPlacesLoad load;
    QByteArray data;
    const IniRead r = ReadIniFile(path, data);
    if (r == IniRead::Missing) return load;
    if (r == IniRead::Whole && load.places.Parse(data)) {
        load.outcome = BookPlacesLoad::Outcome::Read;
        return load;
    }
    // Parse leaves the set as it was on failure; it is reset here so a damaged file contributes
    // nothing.
    load.places = BookPlaces();
    load.outcome = BookPlacesLoad::Outcome::SetAside;
    const QByteArray from = FileNameToBytes(path);
    // Only the first free name is tried. If that rename fails, setAsideAs stays empty and the
    // damaged file stays where it is.
    for (int n = 1; n < 1000; ++n) {
        const QString aside =
            path + (n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n));
        if (KindOfPath(aside) != PathKind::None) continue;
        if (std::rename(from.constData(), FileNameToBytes(aside).constData()) == 0)
            load.setAsideAs = aside;
        break;
    }
    return load;
}
