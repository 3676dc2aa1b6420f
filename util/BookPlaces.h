// The place kept for every book the listener has heard: a book is the folder
// its file lies in, and its place is the file, the place in it, its length and
// when it was last kept. The last MaxBooks books are kept, the longest unheard
// going first; they live in a file beside the settings file.
//
// Threads: a BookPlaces value belongs to the thread that holds it (the
// window's: the GUI thread). LoadBookPlaces runs on a thread that may wait on
// the medium; its result is handed over whole.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

struct BookPlace {
    QString file; // the whole path
    int position = 0;
    int length = 0;
    qint64 when = 0; // ms since the epoch

    bool operator==(const BookPlace&) const = default;
};

class BookPlaces {
  public:
    static constexpr int MaxBooks = 500;

    // The book of a file: its folder, as the text before its last "/".
    static QString BookOf(const QString& file);

    // Keeps the place for the file's book; beyond MaxBooks the books heard
    // longest ago are let go.
    void Keep(const QString& file, int position, int length, qint64 when);
    // The place of the book the file lies in, when the file is the one its
    // place is in.
    std::optional<BookPlace> PlaceOfFile(const QString& file) const;
    // The place of a book (a folder, with or without its trailing "/").
    std::optional<BookPlace> PlaceOfBook(const QString& folder) const;
    int Count() const { return int(books_.size()); }

    // The file's text; names are kept as their own bytes, so any name comes
    // back. False (and nothing kept) when the text is not a file of places.
    bool Parse(const QByteArray& text);
    QByteArray Text() const;

  private:
    QHash<QString, BookPlace> books_; // by folder
};

// The file of places beside the settings file.
QString BookPlacesFileName(const QString& settingsFile);

struct BookPlacesLoad {
    enum class Outcome { Read, Missing, SetAside } outcome = Outcome::Missing;
    BookPlaces places;
    QString setAsideAs; // where a damaged file was put
};

// Reads the file of places. One that cannot be read or is not a file of
// places is renamed aside (to the first free "<name>.damaged", ".damaged-2",
// ...) so that a new one begins without losing it. Waits on the medium: call
// it on a thread of its own.
BookPlacesLoad LoadBookPlaces(const QString& path);
