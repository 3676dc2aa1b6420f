// The frame index on real MP3 files: which files need a walk over their
// frames and what length is guessed until it ends; the index kept between
// runs: a second open finds it and needs no walk, a changed file or a kept
// copy that does not check out is walked again and its copy rebuilt, and the
// folder stays within its bound; a walk split in two on a fast medium is the
// one walk.
#include "mp3/IndexCache.h"
#include "mp3/Mp3Index.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string_view>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::atomic<bool> kNoAbort{false};

std::string bytesOf(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::shared_ptr<mp3::Index> openIndex(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return mp3::Index::open(fd, mp3::cacheFileFor(bytesOf(file))).index;
}

// What a walk (or the kept copy) says of the file.
struct Found {
    int64_t samples = 0;
    std::vector<int64_t> offsets;
    bool operator==(const Found&) const = default;
};

Found walked(mp3::Index& ix) {
    ix.start();
    EXPECT_TRUE(ix.waitComplete(30000));
    Found f{ix.totalSamples(), {}};
    for (int64_t k = 0; k < ix.frameCount(); ++k)
        f.offsets.push_back(ix.frameOffset(k, kNoAbort));
    return f;
}

void setMtime(const QString& path, time_t sec) {
    const struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, 0), 0);
}

// Changes one byte in place, keeping the size and the modification time.
void poke(const QString& path, qint64 at) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const qint64 pos = at < 0 ? f.size() + at : at;
    f.seek(pos);
    const char old = f.read(1).at(0);
    f.seek(pos);
    f.write(QByteArray(1, char(old ^ 0x55)));
    f.close();
    const struct timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, 0), 0);
}

struct Kind {
    const char* name;
    bool needsWalk;
    double guessWithin; // of the exact length, either way
    void (*make)(const QString& path, const QString& dir);
};

const Kind kKinds[] = {
    {"CbrWithInfo", false, 0,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::Cbr, {.seconds = 8});
     }},
    {"VbrWithXing", true, 0.01,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::Vbr, {.seconds = 8});
     }},
    {"VbrHeaderless", true, 0.15,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::VbrNoXing, {.seconds = 8});
     }},
    // The first part's Info header speaks for a third of the file only.
    {"JoinedParts", true, 0.15, [](const QString& f, const QString& dir) {
         const QString p1 = dir + "/p1.mp3", p2 = dir + "/p2.mp3", p3 = dir + "/p3.mp3";
         fixtures::makeToneMp3(p1, fixtures::Mp3Kind::Cbr, {.seconds = 4});
         fixtures::makeToneMp3(p2, fixtures::Mp3Kind::Vbr, {.seconds = 4, .firstSecond = 4});
         fixtures::makeToneMp3(p3, fixtures::Mp3Kind::Cbr, {.seconds = 4, .firstSecond = 8});
         fixtures::joinFiles(f, {p1, p2, p3});
     }},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class FrameIndexKindTest : public ::testing::TestWithParam<Kind> {};

struct Change {
    const char* name;
    bool keptUsed;
    void (*apply)(const QString& book, const QString& kept, const QString& otherKept);
};

const Change kChanges[] = {
    {"Unchanged", true, [](const QString&, const QString&, const QString&) {}},
    {"FileTouched", false,
     [](const QString& book, const QString&, const QString&) { setMtime(book, 1000000000); }},
    {"FileHeadRewritten", false, [](const QString& book, const QString&, const QString&) {
         poke(book, 1000);
     }},
    {"FileTailRewritten", false, [](const QString& book, const QString&, const QString&) {
         poke(book, -10);
     }},
    {"KeptGarbage", false, [](const QString&, const QString& kept, const QString&) {
         testsupport::writeText(kept, QStringLiteral("VORLEKIX not an index at all"));
     }},
    {"KeptCutShort", false, [](const QString&, const QString& kept, const QString&) {
         ASSERT_TRUE(QFile::resize(kept, QFileInfo(kept).size() / 2));
     }},
    {"KeptByteFlipped", false, [](const QString&, const QString& kept, const QString&) {
         poke(kept, QFileInfo(kept).size() / 2);
     }},
    {"KeptOfAnotherFile", false, [](const QString&, const QString& kept, const QString& other) {
         QFile::remove(kept);
         ASSERT_TRUE(QFile::copy(other, kept));
     }},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class KeptIndexTest : public ::testing::TestWithParam<Change> {};

} // namespace

// A verified constant bit rate file is indexed at once and keeps nothing;
// any other file is walked, guessed meanwhile, and kept.
TEST_P(FrameIndexKindTest, OnlyFilesWithoutAVerifiedLayoutAreWalkedAndKept) {
    const Kind& k = GetParam();
    QTemporaryDir dir;
    const QString book = dir.filePath("book.mp3");
    k.make(book, dir.path());
    auto ix = openIndex(book);
    ASSERT_TRUE(ix);
    ASSERT_EQ(!ix->complete(), k.needsWalk);
    const double guess = double(ix->totalSamples());
    const Found exact = walked(*ix);
    if (k.needsWalk) {
        EXPECT_NEAR(guess / double(exact.samples), 1.0, k.guessWithin);
    }
    ix.reset();
    EXPECT_EQ(QFile::exists(QString::fromStdString(mp3::cacheFileFor(bytesOf(book)))),
              k.needsWalk);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrameIndexKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KeptIndexTest, UsedAtTheNextOpenOnlyWhileTheFileAndTheCopyCheckOut) {
    const Change& c = GetParam();
    QTemporaryDir dir;
    const QString book = dir.filePath("book.mp3"), other = dir.filePath("other.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(book, fixtures::Mp3Kind::VbrNoXing, {.seconds = 6}));
    ASSERT_TRUE(fixtures::makeToneMp3(other, fixtures::Mp3Kind::VbrNoXing, {.seconds = 5}));
    const QString kept = QString::fromStdString(mp3::cacheFileFor(bytesOf(book)));
    const QString otherKept = QString::fromStdString(mp3::cacheFileFor(bytesOf(other)));
    // The cache lives under the home of this run, as the program's would.
    ASSERT_TRUE(kept.startsWith(QDir::homePath() + "/.cache/Vorlek/")) << kept.toStdString();

    auto first = openIndex(book);
    ASSERT_TRUE(first && !first->complete()) << "a headerless VBR file needs a walk";
    const Found truth = walked(*first);
    first.reset();
    walked(*openIndex(other));
    ASSERT_TRUE(QFile::exists(kept) && QFile::exists(otherKept));

    c.apply(book, kept, otherKept);
    auto second = openIndex(book);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->complete(), c.keptUsed);
    const Found again = walked(*second);
    second.reset();
    if (c.keptUsed || std::string_view(c.name).starts_with("Kept")) {
        EXPECT_EQ(again, truth);
    }
    // Whatever was wrong, the walk left a copy the next open can use.
    EXPECT_TRUE(openIndex(book)->complete());
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptIndexTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the bound the least recently used copies go, and so do leftovers of
// writes cut short long ago; the newest copy stays.
TEST(KeptIndexFolder, StaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
    QTemporaryDir dir;
    const QString book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(book, fixtures::Mp3Kind::VbrNoXing, {.seconds = 3}));
    const QString folder = QString::fromStdString(mp3::cacheDir());
    ASSERT_TRUE(QDir().mkpath(folder));
    // Sparse stand-ins, each over half the bound: all but the newest must go.
    const int64_t big = mp3::kCacheLimitBytes * 60 / 100;
    const QStringList olds = {folder + "/0000000000000001.idx", folder + "/0000000000000002.idx",
                              folder + "/0000000000000003.idx"};
    for (int i = 0; i < olds.size(); ++i) {
        QFile f(olds[i]);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(big));
        f.close();
        setMtime(olds[i], 1000000000 + i * 1000 + (i == 0 ? 5000 : 0));
    }
    const QString leftover = folder + "/0000000000000004.idx.tmp.abcdef";
    testsupport::writeText(leftover, "x");
    setMtime(leftover, 1000000000);

    walked(*openIndex(book));

    EXPECT_TRUE(QFile::exists(olds[0])) << "used last of the three";
    EXPECT_FALSE(QFile::exists(olds[1])) << "the least recently used";
    EXPECT_FALSE(QFile::exists(olds[2])) << "the next least recently used";
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(mp3::cacheFileFor(bytesOf(book)))));
    for (const QString& f : olds)
        QFile::remove(f);
}

namespace {

struct Walk {
    std::vector<int64_t> offsets;
    std::vector<mp3::Segment> segments;
};

void expectSameWalk(const Walk& a, const Walk& b) {
    EXPECT_EQ(a.offsets, b.offsets);
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < a.segments.size(); ++i) {
        const mp3::Segment &x = a.segments[i], &y = b.segments[i];
        EXPECT_EQ(std::tie(x.firstFrame, x.frameCount, x.headSkip, x.tailSkip, x.timelineStart,
                           x.samples),
                  std::tie(y.firstFrame, y.frameCount, y.headSkip, y.tailSkip, y.timelineStart,
                           y.samples))
            << "segment " << i;
    }
}

struct Book {
    int fd = -1;
    int64_t size = 0;
    explicit Book(const QString& path) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        size = QFileInfo(path).size();
    }
    ~Book() { ::close(fd); }
};

Walk walkWhole(const Book& b) {
    mp3::FileReader r(b.fd, b.size, 64 << 10);
    const mp3::Probe p = mp3::probe(r);
    mp3::Scanner s(p);
    Walk w;
    while (s.step(r, 1 << 20, w.offsets)) {
    }
    w.segments = s.segments(true, 0);
    return w;
}

// The walk split near `at`: the head walks up to where the tail starts and
// takes the tail over; nothing when the head does not arrive there.
std::optional<Walk> walkSplit(const Book& b, int64_t at) {
    mp3::FileReader r(b.fd, b.size, 64 << 10), tr(b.fd, b.size, 64 << 10);
    const mp3::Probe p = mp3::probe(r);
    const int64_t from = mp3::Scanner::frameNear(r, p, at);
    if (from < 0) return std::nullopt;
    mp3::Scanner head(p), tail(p, from);
    head.setLimit(from);
    Walk w;
    while (head.position() < from && head.step(r, 1 << 20, w.offsets)) {
    }
    if (head.position() != from) return std::nullopt;
    while (tail.step(tr, 1 << 20, w.offsets)) {
    }
    head.join(tail);
    w.segments = head.segments(true, 0);
    return w;
}

} // namespace

// A walk may be split in two on a fast medium: wherever the second half is
// made to start, in a joined book with several encoder runs, a tag among the
// frames and a headerless part, the joined halves are the one walk.
TEST(SplitWalk, TheHalvesJoinedAreTheWholeWalkWhereverTheSplitFalls) {
    QTemporaryDir dir;
    const QString p1 = dir.filePath("p1.mp3"), p2 = dir.filePath("p2.mp3"),
                  p3 = dir.filePath("p3.mp3"), book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(p1, fixtures::Mp3Kind::Cbr, {.seconds = 3}));
    ASSERT_TRUE(fixtures::makeToneMp3(p2, fixtures::Mp3Kind::Vbr, {.seconds = 3, .firstSecond = 3}));
    ASSERT_TRUE(fixtures::prependId3v2(p2, 3000));
    ASSERT_TRUE(fixtures::makeToneMp3(p3, fixtures::Mp3Kind::VbrNoXing,
                                      {.seconds = 3, .firstSecond = 6}));
    ASSERT_TRUE(fixtures::joinFiles(book, {p1, p2, p3}));
    const Book b(book);
    const Walk whole = walkWhole(b);
    // The headerless part goes on the run before it.
    ASSERT_EQ(whole.segments.size(), 2u);

    const int64_t s1 = QFileInfo(p1).size(), s2 = QFileInfo(p2).size();
    std::vector<int64_t> places = {0, s1 - 1, s1, s1 + s2 - 1, s1 + s2};
    for (int64_t at = 1; at < b.size; at += 997)
        places.push_back(at);
    int joined = 0;
    for (const int64_t at : places) {
        const auto split = walkSplit(b, at);
        if (!split) continue;
        ++joined;
        SCOPED_TRACE(at);
        expectSameWalk(*split, whole);
    }
    EXPECT_GT(joined, int(places.size()) / 2);
}

// A book far larger than the bytes a split waits for, from the page cache:
// the index the player builds is the one walk, to the frame and the sample.
TEST(SplitWalk, ABigJoinedBookIsIndexedAsOneWalk) {
    QTemporaryDir dir;
    const QString piece = dir.filePath("piece.mp3"), book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(piece, fixtures::Mp3Kind::Vbr, {.seconds = 60}));
    const int copies = int(48 * 1024 * 1024 / QFileInfo(piece).size()) + 1;
    ASSERT_TRUE(fixtures::joinFiles(book, QStringList(copies, piece)));
    const Book b(book);
    const Walk whole = walkWhole(b);
    auto ix = openIndex(book);
    ASSERT_TRUE(ix && !ix->complete());
    const Found found = walked(*ix);
    EXPECT_EQ(found.offsets, whole.offsets);
    const mp3::Segment& last = whole.segments.back();
    EXPECT_EQ(found.samples, last.timelineStart + last.samples);
    EXPECT_EQ(whole.segments.size(), size_t(copies));
}

// The reader reads on from where its last read ended, keeping the bytes still
// wanted: whatever the order of the asks, each gets the file's own bytes.
TEST(FileReader, EveryAskGetsTheFilesBytesWhereverItFallsAgainstTheLastRead) {
    QTemporaryDir dir;
    const QString path = dir.filePath("bytes");
    QByteArray content(20000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 251) & 0xFF);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    f.close();
    const Book b(path);
    mp3::FileReader r(b.fd, b.size, 1000);
    const struct {
        int64_t off, len;
    } asks[] = {
        {0, 40},      {990, 40},     // across the end of the last read
        {2030, 4},    {2031, 3000},  // onward, then longer than a read
        {5100, 10},   {9000, 40},    // a gap within reach, one beyond it
        {8990, 20},   {0, 1},        // back before the last read, back to the start
        {19990, 10},  {19995, 10},   // the last bytes, then past the end
        {-1, 4},
    };
    for (const auto& a : asks) {
        SCOPED_TRACE(testing::Message() << a.off << "+" << a.len);
        const uint8_t* p = r.at(a.off, a.len);
        if (a.off < 0 || a.off + a.len > b.size) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(p), int(a.len)),
                  content.mid(int(a.off), int(a.len)));
    }
}
