// The listener's place against a book that cannot be read to its end, in the
// real window over the real player, its settings file on disk and what the
// pcm output heard: a book joined of parts at two bit rates whose length is
// guessed short, resumed past that guess from a slow medium with no kept
// index; the same book cut short under the walk while that far place is
// awaited; a settings file that cannot be written while a book plays.
#include "mp3/IndexCache.h"
#include "mp3/Mp3Index.h"
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>

using namespace testsupport;

namespace {

constexpr int kWaitMs = 60000;

// 36 s at 320 kbit/s, 120 s at 64 kbit/s, 40 s at 320 kbit/s: a quarter of
// the bytes holds most of the time, and lies between the places a guess of
// the length looks at, so the guess falls far short (about 100 s of 196 s).
// The saved place lies in the last part, beyond the guess, half a second
// into a tone.
const int kParts[][2] = {{36, 320}, {120, 64}, {40, 320}};
constexpr int kSavedMs = 170600;
constexpr int kPlaceMs = kSavedMs - 100; // Play starts 100 ms before the saved place
constexpr double kRate = 1e6;            // the walk over its 4 MB takes some 4 s
// The tones repeat every 40 s.
constexpr int kToneCycle = 40;

struct Triple {
    QString file;
    int position = -1;
    int length = -1;
};

class PlaceKeptTest : public WindowTest {
  protected:
    QTemporaryDir dir;
    std::optional<SlowMedium> medium;
    int exactMs = 0;

    // Started by each test once the book and its settings are on the stick;
    // what it plays is written to a WAV file as fast as it decodes.
    bool windowAtSetUp() const override { return false; }
    void adjust(TfMainOptions& options) override {
        options.programDir = program();
        options.player = {QStringLiteral("pcm"), wav(), false};
    }

    QString stick() const { return dir.path() + "/stick"; }
    QString program() const { return dir.path() + "/program/"; }
    QString ini() const { return program() + "Vorlek.ini"; }
    QString wav() const { return dir.path() + "/heard.wav"; }
    QString original() const { return dir.path() + "/book.mp3"; }
    QString book() const { return medium->path("book.mp3"); }

    void SetUp() override {
        WindowTest::SetUp();
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(stick()) && QDir().mkpath(program()));
        QStringList parts;
        int first = 0;
        for (const auto& [seconds, kbps] : kParts) {
            parts << dir.path() + QStringLiteral("/part%1.mp3").arg(parts.size());
            ASSERT_TRUE(
                fixtures::makeToneMp3(parts.back(), fixtures::Mp3Kind::Cbr,
                                      {.seconds = seconds, .firstSecond = first, .kbps = kbps}));
            first += seconds;
        }
        ASSERT_TRUE(fixtures::joinFiles(original(), parts));
        ASSERT_TRUE(fixtures::joinFiles(shorter(), parts.mid(0, 2)));
        ASSERT_TRUE(QFile::copy(original(), stick() + "/book.mp3"));
        exactMs = lengthOf(original());
        ASSERT_GT(exactMs, kSavedMs + 5000);
        medium.emplace(stick(), kRate);
        ASSERT_TRUE(medium->mount());
        // No kept index: deleted, evicted, or a book copied anew.
        QFile::remove(
            QString::fromStdString(mp3::cacheFileFor(QFile::encodeName(book()).toStdString())));
        writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                        "FileName=%1\nFilePosition=%2\nFilePositionMax=%3\n")
                             .arg(book())
                             .arg(kSavedMs)
                             .arg(exactMs));
    }

    void TearDown() override {
        if (medium) medium->release();
        w.reset();
    }

    // The book without its last part, which holds the place.
    QString shorter() const { return dir.path() + "/shorter.mp3"; }

    // The exact length, from a walk of this process (no kept copy).
    static int lengthOf(const QString& file) {
        const auto opened =
            mp3::Index::open(::open(QFile::encodeName(file).constData(), O_RDONLY), "");
        if (!opened.index) return -1;
        const int guessMs = int(opened.index->totalSamples() * 1000 / opened.index->sampleRate);
        opened.index->start();
        if (!opened.index->waitComplete(kWaitMs)) return -1;
        const int ms =
            int(std::llround(opened.index->totalSamples() * 1000.0 / opened.index->sampleRate));
        std::cout << QFileInfo(file).fileName().toStdString() << ": length guessed " << guessMs
                  << " ms of " << ms << " ms\n";
        return ms;
    }

    // The window as the program starts it: it restores the book and plays it
    // from its place at the first tick of its clock.
    void startWindow() { createWindow(); }

    Triple saved() const {
        return {GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false),
                GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1),
                GetFromINI_IntegerParamDef(ini(), "MP3", "FilePositionMax", -1)};
    }

    std::string report() const {
        const Triple t = saved();
        return QStringLiteral("saved: %1 %2 of %3; player: %4 of %5, mode %6; messages: %7")
            .arg(t.file)
            .arg(t.position)
            .arg(t.length)
            .arg(w && w->MP1->IsOpen() ? w->MP1->Position() : -1)
            .arg(w && w->MP1->IsOpen() ? w->MP1->Length() : -1)
            .arg(w ? int(w->MP1->Mode()) : -1)
            .arg(messages.join(" | "))
            .toStdString();
    }

    bool awaitingThePlace() const {
        return w->MP1->IsOpen() && w->MP1->Mode() == TMPModes::mpPlaying && w->MP1->Reading() >= 0;
    }

    // The second whose tone the output carried first; the WAV is complete
    // once the window (and its output) is gone.
    int firstSecondHeard() {
        w.reset();
        const fixtures::Wav heard = fixtures::readWav(wav());
        heardMs = heard.ms();
        if (heard.rate <= 0 || int(heard.samples.size()) < heard.rate / 10) return -1;
        return fixtures::dominantSecond(heard.samples.data(), heard.rate / 10, heard.rate,
                                        kToneCycle - 1);
    }
    double heardMs = 0;

    // The play went on from the place to the end of the book: heard from the
    // place and nothing else, the exact end shown and saved.
    void expectPlayedFromThePlaceToTheEnd() {
        ASSERT_TRUE(Await([&] { return atTheEnd(); }, "at the end", kWaitMs)) << report();
        EXPECT_EQ(w->MP1->Length(), exactMs);
        const Triple ended = saved();
        EXPECT_EQ(ended.file, book());
        EXPECT_EQ(ended.position, exactMs);
        EXPECT_EQ(ended.length, exactMs);
        EXPECT_EQ(messages, QStringList{QStringLiteral("Конец")}) << report();
        EXPECT_EQ(firstSecondHeard(), kPlaceMs / 1000 % kToneCycle);
        EXPECT_NEAR(heardMs, exactMs - kPlaceMs, 500);
    }

    // The pcm output plays as fast as it decodes: a play reaches the end of
    // the book (the only one of its folder) at once.
    bool atTheEnd() const { return messages.contains(QStringLiteral("Конец")); }
};

} // namespace

// The place lies beyond the guessed length: it is neither cut to the guess
// nor saved against it, but held while the walk reads, and played once the
// walk shows it exists; the length shown and saved is then the exact one.
TEST_F(PlaceKeptTest, APlaceBeyondTheGuessedLengthIsAwaitedAndPlayed) {
    startWindow();
    ASSERT_TRUE(Await([&] { return awaitingThePlace(); }, "awaiting the place", kWaitMs))
        << report();
    EXPECT_FALSE(w->MP1->LengthExact());
    EXPECT_EQ(w->MP1->Position(), kPlaceMs);
    EXPECT_GT(w->MP1->Length(), kPlaceMs);
    const Triple whileRead = saved();
    EXPECT_EQ(whileRead.file, book());
    EXPECT_EQ(whileRead.position, kPlaceMs) << report();
    EXPECT_GT(whileRead.length, kPlaceMs) << report();

    expectPlayedFromThePlaceToTheEnd();
}

// The book is cut short (to the middle of its bytes) under the walk while the
// far place is awaited: the walk fails, one message names the book, nothing
// plays, nothing moves on, and the place saved stays. Once the whole book is
// back (a stick plugged in again), Play reads its way to that place and plays
// it.
TEST_F(PlaceKeptTest, ABookCutShortWhileAFarPlaceIsAwaitedKeepsThePlace) {
    startWindow();
    ASSERT_TRUE(Await([&] { return awaitingThePlace(); }, "awaiting the place", kWaitMs))
        << report();
    ASSERT_TRUE(medium->cut("book.mp3", QFileInfo(original()).size() / 2));
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }, "a message", kWaitMs)) << report();
    QTest::qWait(1000); // room for a second message, which must not come
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();
    EXPECT_TRUE(bool(reliability::isIdle(*w))) << reliability::isIdle(*w).message() << report();
    EXPECT_EQ(w->FLB->FileName(), book()) << "moved to another file";
    const Triple after = saved();
    EXPECT_EQ(after.file, book());
    EXPECT_EQ(after.position, kPlaceMs) << report();
    EXPECT_GT(after.length, kPlaceMs) << report();
    EXPECT_FALSE(QFile::exists(
        QString::fromStdString(mp3::cacheFileFor(QFile::encodeName(book()).toStdString()))))
        << "the walk cut short was kept";

    QFile::remove(stick() + "/book.mp3");
    ASSERT_TRUE(QFile::copy(original(), stick() + "/book.mp3"));
    ASSERT_TRUE(medium->replug());
    messages.clear();
    w->PlayCommand();
    EXPECT_EQ(w->MP1->Position(), kPlaceMs) << report();
    expectPlayedFromThePlaceToTheEnd();
}

namespace {

// A book on the local disk; the settings folder can be swapped for one on a
// read-only medium under the window (even root cannot write there) and back.
class UnwritableSettingsTest : public WindowTest {
  protected:
    QTemporaryDir dir;
    std::optional<SlowMedium> readOnly;

    // Built once the read-only medium is mounted.
    bool windowAtSetUp() const override { return false; }
    void adjust(TfMainOptions& options) override {
        options.programDir = program() + "/";
        options.player = {QStringLiteral("pcm"), wav(), false};
    }

    QString program() const { return dir.path() + "/program"; }
    QString ini() const { return program() + "/Vorlek.ini"; }
    QString book() const { return dir.path() + "/books/tones.mp3"; }
    QString wav() const { return dir.path() + "/heard.wav"; }

    void SetUp() override {
        WindowTest::SetUp();
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(program()) && QDir().mkpath(dir.path() + "/books") &&
                    QDir().mkpath(dir.path() + "/frozen"));
        ASSERT_TRUE(fixtures::makeToneMp3(book(), fixtures::Mp3Kind::Cbr, {.seconds = 60}));
        PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
        readOnly.emplace(dir.path() + "/frozen");
        ASSERT_TRUE(readOnly->mount());
        createWindow();
        w->DLB->SetDirectory(dir.path() + "/books");
        w->FLB->SetItemIndex(0);
    }
    void TearDown() override {
        w.reset();
        if (QFileInfo(program()).isSymLink()) thaw();
    }

    // The settings folder becomes the read-only medium, holding what the
    // settings file held.
    void freeze() {
        if (!QFile::exists(dir.path() + "/frozen/Vorlek.ini")) {
            ASSERT_TRUE(QFile::copy(ini(), dir.path() + "/frozen/Vorlek.ini"));
        }
        ASSERT_TRUE(QDir().rename(program(), program() + ".rw"));
        ASSERT_TRUE(QFile::link(readOnly->path(), program()));
        ASSERT_FALSE(ItsNotReadOnlyDisk_1(ini()));
    }
    void thaw() {
        ASSERT_TRUE(QFile::remove(program()));
        ASSERT_TRUE(QDir().rename(program() + ".rw", program()));
    }
};

} // namespace

// Writes refused while the book plays: it plays on, one message says the
// place cannot be saved (however many writes are refused), and once writes
// work again the place is saved as before. (The pcm output plays as fast as
// it decodes: each play is paused at once, from the same handler.)
TEST_F(UnwritableSettingsTest, PlaybackGoesOnWithOneMessageAndThePlaceIsSavedOnceItCanBe) {
    // The settings are written on the writer's thread, which reports back:
    // what it has reported so far, handed to the window.
    const auto written = [](int ms) {
        const bool all = SettingsWriter::WaitWritten(std::chrono::milliseconds(ms));
        QCoreApplication::processEvents();
        return all;
    };
    const auto onDisk = [&](const char* key) {
        QByteArray data;
        QString value;
        return ReadIniFile(ini(), data) == IniRead::Whole && IniTextValue(data, "MP3", key, value)
                   ? value
                   : QStringLiteral("?");
    };
    freeze();
    w->PlayCommand();
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying) << "playback did not go on";
    w->cxBtnPauseClick();
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }, "a message", kWaitMs));
    ASSERT_EQ(messages.size(), 1) << messages.join(" | ").toStdString();
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Не удалось сохранить место в книге")))
        << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains(QString::fromLocal8Bit(std::strerror(EROFS))))
        << messages[0].toStdString();
    // More refusals, playing and paused: no more messages.
    w->cxBtnGoNextBClick();
    w->cxBtnGoNextBClick();
    w->PlayCommand();
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying) << "playback did not go on";
    EXPECT_TRUE(w->cxBtnPause->isEnabled());
    w->cxBtnPauseClick();
    EXPECT_FALSE(written(3000)) << "a write to a read-only medium worked";
    EXPECT_EQ(messages.size(), 1) << messages.join(" | ").toStdString();

    thaw();
    w->cxBtnGoNextBClick();
    const int place = w->MP1->Position();
    EXPECT_GE(place, 6000);
    ASSERT_TRUE(written(kWaitMs));
    EXPECT_EQ(onDisk("FileName"), book());
    EXPECT_EQ(onDisk("FilePosition"), QString::number(place));
    EXPECT_EQ(onDisk("FilePositionMax"), QString::number(w->MP1->Length()));
    EXPECT_EQ(messages.size(), 1);

    // Refused again after a write that worked: the listener is told again.
    freeze();
    w->cxBtnGoNextBClick();
    EXPECT_TRUE(Await([&] { return messages.size() == 2; }, "a second message", kWaitMs))
        << messages.join(" | ").toStdString();
    const int from = w->MP1->Position();
    EXPECT_EQ(from, place + 2000);
    thaw();

    // Played on from there to the end: heard from that place, and saved.
    const int length = w->MP1->Length();
    w->PlayCommand();
    ASSERT_TRUE(
        Await([&] { return messages.contains(QStringLiteral("Конец")); }, "the end told", kWaitMs))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), length);
    EXPECT_TRUE(written(kWaitMs));
    EXPECT_EQ(onDisk("FilePosition"), QString::number(length));
    EXPECT_EQ(messages.size(), 3) << messages.join(" | ").toStdString();
    w.reset();
    const fixtures::Wav heard = fixtures::readWav(wav());
    ASSERT_GT(heard.rate, 0);
    const double startMs = heard.ms() - (length - from) + 30;
    ASSERT_GT(startMs, 0);
    const int at = int(startMs * heard.rate / 1000);
    ASSERT_LE(at + heard.rate / 10, int(heard.samples.size()));
    EXPECT_EQ(fixtures::dominantSecond(heard.samples.data() + at, heard.rate / 10, heard.rate, 39),
              from / 1000 % 40);
}

// The book on the stick was replaced by a shorter one that ends before the
// saved place: the walk shows it, the place becomes the book's exact end and
// is saved so, and the player rests paused there with one message, moving to
// no other file and playing nothing.
TEST_F(PlaceKeptTest, APlaceTheWalkShowsBeyondTheEndRestsAtTheExactEnd) {
    const int shortMs = lengthOf(shorter());
    ASSERT_LT(shortMs, kPlaceMs);
    QFile::remove(stick() + "/book.mp3");
    ASSERT_TRUE(QFile::copy(shorter(), stick() + "/book.mp3"));
    ASSERT_TRUE(medium->replug());
    startWindow();
    ASSERT_TRUE(Await([&] { return !messages.isEmpty(); }, "a message", kWaitMs)) << report();
    QTest::qWait(1000); // room for a second message, which must not come
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPaused) << report();
    EXPECT_EQ(w->MP1->Position(), shortMs);
    EXPECT_EQ(w->MP1->Length(), shortMs);
    EXPECT_EQ(w->FLB->FileName(), book()) << "moved to another file";
    const Triple after = saved();
    EXPECT_EQ(after.file, book());
    EXPECT_EQ(after.position, shortMs) << report();
    EXPECT_EQ(after.length, shortMs) << report();
    EXPECT_EQ(firstSecondHeard(), -1) << "something was played";
}
