// The books' places on real files: any name comes back as it went in, the
// books heard longest ago go once more than 500 are kept, a file that is not
// a file of places is set aside under another name, and the places are
// written beside the settings by the settings' writer.
#include "util/BookPlaces.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Truncates before writing, so the file holds exactly the given bytes. The ASSERT inside this void
// helper ends only the helper, not the test.
void writeBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Gives an empty array when the file cannot be opened, so a missing file never equals non-empty
// expected text.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(BookPlacesTest, AnyNameComesBackAndEachBookKeepsItsNewestPlace) {
    // A name built from raw bytes, with a tab, a line break and a percent sequence, to show these
    // survive the text form and parsing.
    const QString odd =
        FileNameFromBytes(QByteArray("/books/\xff\xfe tab\there/line\nbreak%20.mp3"));
    // 1.mp3 and 2.mp3 share the folder /books/a/, so they are one book and three entries remain.
    // The last argument orders books by when they were heard, as the next test shows.
    BookPlaces places;
    places.Keep("/books/a/1.mp3", 1000, 60000, 10);
    places.Keep("/books/a/2.mp3", 25000, 60000, 20); // the same book: its newer place
    places.Keep(odd, 5, 6, 30);
    places.Keep("/top.mp3", 7, 8, 40);
    ASSERT_EQ(places.Count(), 3);
    EXPECT_FALSE(places.PlaceOfFile("/books/a/1.mp3")) << "the book's place is in 2.mp3 now";
    EXPECT_EQ(places.PlaceOfFile("/books/a/2.mp3")->position, 25000);
    EXPECT_EQ(places.PlaceOfBook("/books/a/")->file, "/books/a/2.mp3");

    BookPlaces back;
    // The text must parse and print back unchanged, and every field of the odd name's place must
    // survive.
    ASSERT_TRUE(back.Parse(places.Text()));
    EXPECT_EQ(back.Text(), places.Text());
    ASSERT_TRUE(back.PlaceOfFile(odd));
    EXPECT_EQ(*back.PlaceOfFile(odd), (BookPlace{odd, 5, 6, 30}));
    EXPECT_EQ(back.PlaceOfBook("/")->file, "/top.mp3");
}

TEST(BookPlacesTest, BeyondFiveHundredTheBooksHeardLongestAgoGo) {
    BookPlaces places;
    // Fills the limit with stamps from 1000 to 1000 + MaxBooks - 1, so /b/0 holds the oldest stamp
    // and /b/1 and /b/2 the next two.
    for (int i = 0; i < BookPlaces::MaxBooks; ++i)
        places.Keep(QStringLiteral("/b/%1/f.mp3").arg(i), i, 1000, 1000 + i);
    // Keeping /b/0 again with stamp 5000 makes it the newest. The two new books then push out /b/1
    // and /b/2, the lowest stamps left, and the count stays at MaxBooks.
    places.Keep("/b/0/f.mp3", 5, 1000, 5000); // the oldest heard again: kept
    places.Keep("/b/new/f.mp3", 1, 1000, 6000);
    places.Keep("/b/newer/f.mp3", 1, 1000, 7000);
    EXPECT_EQ(places.Count(), BookPlaces::MaxBooks);
    EXPECT_TRUE(places.PlaceOfBook("/b/0"));
    EXPECT_FALSE(places.PlaceOfBook("/b/1")) << "the longest unheard goes first";
    EXPECT_FALSE(places.PlaceOfBook("/b/2"));
    EXPECT_TRUE(places.PlaceOfBook("/b/3"));
    EXPECT_TRUE(places.PlaceOfBook("/b/new"));
    EXPECT_TRUE(places.PlaceOfBook("/b/newer"));
    BookPlaces back;
    ASSERT_TRUE(back.Parse(places.Text()));
    EXPECT_EQ(back.Count(), BookPlaces::MaxBooks);
}

TEST(BookPlacesTest, AFileThatIsNotOfPlacesIsSetAsideAndANewOneBegun) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/Vorlek.books";
    EXPECT_EQ(LoadBookPlaces(file).outcome, BookPlacesLoad::Outcome::Missing);
    struct Case {
        const char* what;
        QByteArray text;
    } cases[] = {
        {"another file", "[MP3]\nFileName=x\n"},
        {"a line cut short", "Vorlek book places 1\n/a/b.mp3\t12\n"},
        {"a place that is no number", "Vorlek book places 1\n/a/b.mp3\tx\t1\t1\n"},
        {"a negative place", "Vorlek book places 1\n/a/b.mp3\t-5\t1\t1\n"},
        {"a name without a folder", "Vorlek book places 1\nb.mp3\t5\t10\t1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied each round, so no earlier ".damaged" file exists and every case
        // goes to the plain ".damaged" name.
        QDir(tmp.path()).removeRecursively();
        QDir().mkpath(tmp.path());
        writeBytes(file, c.text);
        const BookPlacesLoad load = LoadBookPlaces(file);
        EXPECT_EQ(load.outcome, BookPlacesLoad::Outcome::SetAside);
        EXPECT_EQ(load.places.Count(), 0);
        EXPECT_EQ(load.setAsideAs, file + ".damaged");
        EXPECT_EQ(readAll(file + ".damaged"), c.text) << "the damaged file is kept as it was";
        EXPECT_FALSE(QFile::exists(file));
        // Nothing is left under the original name, so the next load starts over as Missing.
        EXPECT_EQ(LoadBookPlaces(file).outcome, BookPlacesLoad::Outcome::Missing);
    }
    // A second damaged file does not take the first one's name.
    writeBytes(file, "nonsense");
    // The last case's ".damaged" file is still there, so this file takes ".damaged-2" and the
    // earlier one keeps its bytes.
    EXPECT_EQ(LoadBookPlaces(file).setAsideAs, file + ".damaged-2");
    EXPECT_EQ(readAll(file + ".damaged"), cases[std::size(cases) - 1].text);
}

TEST(BookPlacesTest, ThePlacesAreWrittenWithTheSettingsByTheirWriter) {
    QTemporaryDir tmp;
    const QString ini = tmp.path() + "/Vorlek.ini";
    const QString books = BookPlacesFileName(ini);
    EXPECT_EQ(books, tmp.path() + "/Vorlek.books");
    ASSERT_EQ(SettingsWriter::Open(ini, 2000ms), SettingsOpened::Read);
    BookPlaces places;
    // i % 7 gives seven books whose places change fifty times. Each round hands the writer the
    // whole text, and only the newest must reach the disk, with 49 in the settings and no
    // "*.tmp.*" file left.
    for (int i = 0; i < 50; ++i) {
        places.Keep(QStringLiteral("/b/%1/f.mp3").arg(i % 7), i, 100, i);
        ASSERT_TRUE(SettingsWriter::PutBeside(books, places.Text()));
        ASSERT_TRUE(SettingsWriter::Put(ini, "MP3", {{"FilePosition", QString::number(i)}}));
    }
    ASSERT_TRUE(SettingsWriter::WaitWritten(5000ms));
    EXPECT_EQ(readAll(books), places.Text()) << "the newest places, whole";
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini, "MP3", "FilePosition", -1), 49);
    EXPECT_TRUE(QDir(tmp.path()).entryList({"*.tmp.*"}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(SettingsWriter::Close(2000ms));
}
