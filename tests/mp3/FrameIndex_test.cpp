// The frame index on real MP3 files: which files need a walk over their
// frames and what length is guessed until it ends; the index kept between
// runs: a second open finds it and needs no walk, a changed file or a kept
// copy that does not check out is walked again and its copy rebuilt, and the
// folder stays within its bound; a walk split in two on a fast medium is the
// one walk. On slow and failing media: a stop never waits for the walk's
// read, a walk stopped anywhere and started again is the one walk, and the
// walk keeps off the medium while held for playback.
#include "mp3/IndexCache.h"
#include "mp3/Mp3Index.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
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

// The walk's thread keeps the index after the walk is complete; it is waited
// for, so that the kept copy is there.
Found walked(mp3::Index& ix) {
    ix.start();
    EXPECT_TRUE(ix.waitComplete(30000));
    EXPECT_TRUE(ix.waitIdle(30000));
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
    // The guess against the exact length: never below `guessFrom` times it,
    // never above `guessTo` times.
    double guessFrom, guessTo;
    void (*make)(const QString& path, const QString& dir);
};

const Kind kKinds[] = {
    {"CbrWithInfo", false, 1, 1,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::Cbr, {.seconds = 8});
     }},
    {"VbrWithXing", true, 0.99, 1.01,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::Vbr, {.seconds = 8});
     }},
    {"VbrHeaderless", true, 0.85, 1.15,
     [](const QString& f, const QString&) {
         fixtures::makeToneMp3(f, fixtures::Mp3Kind::VbrNoXing, {.seconds = 8});
     }},
    // The first part's Info header speaks for a third of the file only.
    {"JoinedParts", true, 0.85, 1.15, [](const QString& f, const QString& dir) {
         const QString p1 = dir + "/p1.mp3", p2 = dir + "/p2.mp3", p3 = dir + "/p3.mp3";
         fixtures::makeToneMp3(p1, fixtures::Mp3Kind::Cbr, {.seconds = 4});
         fixtures::makeToneMp3(p2, fixtures::Mp3Kind::Vbr, {.seconds = 4, .firstSecond = 4});
         fixtures::makeToneMp3(p3, fixtures::Mp3Kind::Cbr, {.seconds = 4, .firstSecond = 8});
         fixtures::joinFiles(f, {p1, p2, p3});
     }},
    // A quarter of the time takes most of the bytes: a guess from the average
    // frame falls far short (56 % of the length); it must err long instead.
    {"PartsAtTwoBitRates", true, 1.0, 1.6, [](const QString& f, const QString& dir) {
         const QString p1 = dir + "/p1.mp3", p2 = dir + "/p2.mp3";
         fixtures::makeToneMp3(p1, fixtures::Mp3Kind::Cbr, {.seconds = 20, .kbps = 320});
         fixtures::makeToneMp3(p2, fixtures::Mp3Kind::Cbr,
                               {.seconds = 60, .firstSecond = 20, .kbps = 64});
         fixtures::joinFiles(f, {p1, p2});
     }},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class FrameIndexKindTest : public ::testing::TestWithParam<Kind> {};

struct Change {
    const char* name;
    bool keptUsed;
    void (*apply)(const QString& book, const QString& kept, const QString& otherKept);
    // The walk that follows keeps a copy again.
    bool keptAgain = true;
    void (*undo)() = nullptr;
};

uint64_t fnv1a(const QByteArray& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : b) {
        h ^= uint8_t(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

QByteArray le64(uint64_t v) {
    QByteArray b;
    for (int i = 0; i < 8; ++i)
        b += char((v >> (8 * i)) & 0xFF);
    return b;
}

// A copy whose body is changed and whose checksum is made to match, as a
// copy written by other code would be.
void rewriteKept(const QString& kept, const std::function<void(QByteArray&)>& change) {
    QFile in(kept);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray body = in.readAll();
    in.close();
    ASSERT_GT(body.size(), 16);
    body.chop(8);
    change(body);
    QFile f(kept);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body + le64(fnv1a(body)));
}

mp3::FileKey keyOf(const QString& book) {
    const int fd = ::open(QFile::encodeName(book).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    mp3::FileReader r(fd, st.st_size, 16 << 10);
    const mp3::FileKey key = mp3::fileKey(r, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    ::close(fd);
    return key;
}

QString cacheFolder() { return QString::fromStdString(mp3::cacheDir()); }

const Change kChanges[] = {
    {"Unchanged", true, [](const QString&, const QString&, const QString&) {}},
    {"FileTouched", false,
     [](const QString& book, const QString&, const QString&) { setMtime(book, 1000000000); }},
    // Touched within the same second: only the nanoseconds tell.
    {"FileTouchedWithinTheSecond", false,
     [](const QString& book, const QString&, const QString&) {
         struct stat st {};
         ASSERT_EQ(::stat(QFile::encodeName(book).constData(), &st), 0);
         const struct timespec t[2] = {
             st.st_atim, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1000000000}};
         ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(book).constData(), t, 0), 0);
     }},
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
    // Made by a walk of earlier rules (the version field, right after the
    // magic, one less in its rules' part), checksum and all in order.
    {"KeptByEarlierScanRules", false, [](const QString&, const QString& kept, const QString&) {
         rewriteKept(kept, [](QByteArray& b) { b[8] = char(uint8_t(b[8]) - 1); });
     }},
    // Well formed and of this very file, but claiming frames 10 bytes apart:
    // more than the file's size can hold.
    {"KeptClaimsMoreFramesThanTheFileHolds", false,
     [](const QString& book, const QString& kept, const QString&) {
         const mp3::FileKey key = keyOf(book);
         mp3::KeptIndex x;
         x.sampleRate = 44100;
         x.channels = 1;
         x.samplesPerFrame = 1152;
         for (int64_t off = 0; off < key.size; off += 10)
             x.offsets.push_back(off);
         mp3::Segment seg;
         seg.frameCount = int64_t(x.offsets.size());
         seg.samples = seg.frameCount * 1152;
         x.segments = {seg};
         x.totalSamples = seg.samples;
         const std::string bytes = mp3::encodeIndex(key, x);
         QFile f(kept);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         f.write(bytes.data(), qint64(bytes.size()));
     }},
    // The cache folder a link (to a folder holding the right copy): neither
    // read nor written through.
    {"CacheFolderIsALink", false,
     [](const QString&, const QString&, const QString&) {
         const QString real = cacheFolder() + ".real";
         ASSERT_TRUE(QDir().rename(cacheFolder(), real));
         ASSERT_TRUE(QFile::link(real, cacheFolder()));
     },
     false,
     [] {
         QFile::remove(cacheFolder());
         QDir(cacheFolder() + ".real").removeRecursively();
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
        EXPECT_GE(guess / double(exact.samples), k.guessFrom);
        EXPECT_LE(guess / double(exact.samples), k.guessTo);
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
    // A rewritten file may hold other frames; a copy not used leaves the same walk.
    if (!std::string_view(c.name).starts_with("File")) {
        EXPECT_EQ(again, truth);
    }
    // Whatever was wrong, the walk left a copy the next open can use (but
    // in a folder it must not use).
    EXPECT_EQ(openIndex(book)->complete(), c.keptAgain);
    if (c.undo) c.undo();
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

// Bytes this process has read so far, through any call.
int64_t bytesReadByUs() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

// A kept copy far larger than any index of its MP3 can be is refused without
// being read: a small book's open reads a few of its own pages, not the copy.
TEST(KeptIndexFolder, ACopyLargerThanItsFileCanNeedIsRefusedUnread) {
    QTemporaryDir dir;
    const QString book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(book, fixtures::Mp3Kind::VbrNoXing, {.seconds = 3}));
    walked(*openIndex(book));
    const QString kept = QString::fromStdString(mp3::cacheFileFor(bytesOf(book)));
    ASSERT_TRUE(QFile::exists(kept));
    // Sparse, within the folder's bound: its bytes cost nothing but the reading.
    QFile copy(kept);
    ASSERT_TRUE(copy.resize(mp3::kCacheLimitBytes - (4 << 20)));

    const int64_t before = bytesReadByUs();
    ASSERT_GE(before, 0);
    auto ix = openIndex(book);
    const int64_t read = bytesReadByUs() - before;
    ASSERT_TRUE(ix);
    EXPECT_FALSE(ix->complete()) << "the copy does not check out: the file is walked again";
    EXPECT_LT(read, 4 * QFileInfo(book).size() + (1 << 20));
    ix.reset();
    QFile::remove(kept);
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

// ---- The walk on slow and failing media: stops that never wait, reads that
// give way to playback's, and a walk that picks up where it was stopped.

namespace {

// The reads numbered in `cancel` are cancelled, as a stop cancels them.
class Cancels final : public mp3::ReadGate {
  public:
    explicit Cancels(std::set<int> cancel) : cancel_(std::move(cancel)) {}
    bool beforeRead(mp3::FileReader&) override { return !cancel_.contains(++calls); }
    void afterRead(int64_t, int64_t) override {}
    int calls = 0;

  private:
    std::set<int> cancel_;
};

// Puts in front of the file an ID3v2 tag that carries real frames of the
// book's stream: a walk that does not skip the tag by its size finds them.
void prependTagOfFrames(const QString& path, const QByteArray& frames) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray audio = f.readAll();
    f.close();
    QByteArray priv = QByteArray("PRIV");
    const auto n = quint32(frames.size() + 2);
    priv.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    priv.append(2, '\0').append("x", 2).append(frames);
    QByteArray tag("ID3\x03\x00\x00", 6);
    for (int shift : {21, 14, 7, 0})
        tag.append(char((priv.size() >> shift) & 0x7F));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(tag + priv + audio), tag.size() + priv.size() + audio.size());
}

// A book with every kind of thing a walk meets: encoder runs with info
// frames, a headerless run, ID3v2 tags (one of them full of frames) and an
// ID3v1 tag among the frames, and junk a sync search has to get through.
QString makeMixedBook(const QString& dir) {
    const QString p1 = dir + "/p1.mp3", p2 = dir + "/p2.mp3", p3 = dir + "/p3.mp3",
                  junk = dir + "/junk", book = dir + "/mixed.mp3";
    EXPECT_TRUE(fixtures::makeToneMp3(p1, fixtures::Mp3Kind::Cbr, {.seconds = 2}));
    EXPECT_TRUE(fixtures::appendId3v1(p1));
    EXPECT_TRUE(
        fixtures::makeToneMp3(p2, fixtures::Mp3Kind::Vbr, {.seconds = 2, .firstSecond = 2}));
    EXPECT_TRUE(fixtures::prependId3v2(p2, 3000));
    EXPECT_TRUE(
        fixtures::makeToneMp3(p3, fixtures::Mp3Kind::VbrNoXing, {.seconds = 2, .firstSecond = 4}));
    QFile first(p1);
    EXPECT_TRUE(first.open(QIODevice::ReadOnly));
    prependTagOfFrames(p3, first.read(3000));
    QByteArray bytes(5000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 97 == 0 ? 0xFF : (i * 31) & 0x7F);
    QFile j(junk);
    EXPECT_TRUE(j.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                j.write(bytes) == bytes.size());
    j.close();
    EXPECT_TRUE(fixtures::joinFiles(book, {p1, junk, p2, p3}));
    return book;
}

// Frames the index has published, all of them.
std::vector<int64_t> publishedOffsets(const mp3::Index& ix) {
    std::vector<int64_t> out;
    for (int64_t k = 0, n = ix.frameCount(); k < n; ++k)
        out.push_back(ix.frameOffset(k, kNoAbort));
    return out;
}

// Whether fd is still open on the file it was opened on.
bool stillOpen(int fd, const struct stat& was) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
}

// Whether fd gets closed within ms, by whoever let go of it last.
bool closedWithin(int fd, const struct stat& was, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (!stillOpen(fd, was)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stillOpen(fd, was);
}

// The file a descriptor of this process stands for, by name; the name is
// the kernel's, so that a hung medium is never asked.
QString fileOf(qlonglong fd) {
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
}

// Whether a thread of this process is inside a positional read of the file
// fd stands for (through any descriptor: the walk may have one of its own).
bool someThreadReads(int fd) {
    const QString file = fileOf(fd);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t) + "/syscall");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> words = f.readAll().trimmed().split(' ');
        bool ok = false;
        if (words.size() > 1 && words[0].toLong() == SYS_pread64) {
            const qlonglong readFd = words[1].mid(2).toLongLong(&ok, 16);
            if (ok && !file.isEmpty() && fileOf(readFd) == file) return true;
        }
    }
    return false;
}

bool someThreadReadsWithin(int fd, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (someThreadReads(fd)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A reader waiting for frame k on another thread, given up after a bound so
// that a walk that never comes fails the test instead of hanging it.
struct WaitingReader {
    std::atomic<bool> abort{false};
    std::future<int64_t> result;
    WaitingReader(const std::shared_ptr<mp3::Index>& ix, int64_t k)
        : result(std::async(std::launch::async,
                            [this, ix, k] { return ix->frameOffset(k, abort); })) {}
    int64_t get() {
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader still waits after 30 s";
            abort = true;
        }
        return result.get();
    }
};

} // namespace

// A read cancelled anywhere in a walk (a stop coming) leaves the walk just
// before the frame it was reading: resumed, it finds the very walk that was
// never cancelled, whichever read it was. Every read of the walk is tried.
TEST(CancelledReads, AWalkResumedAfterAnyCancelledReadIsTheWholeWalk) {
    QTemporaryDir dir;
    const Book b(makeMixedBook(dir.path()));
    const Walk whole = walkWhole(b);
    ASSERT_GE(whole.segments.size(), 2u);

    const auto walkCancelling = [&](std::set<int> cancel, int& reads) {
        mp3::FileReader pr(b.fd, b.size, 64 << 10);
        const mp3::Probe p = mp3::probe(pr);
        // Short reads: cancellations fall in every kind of look the walk makes.
        mp3::FileReader r(b.fd, b.size, 300);
        Cancels gate(std::move(cancel));
        r.setGate(&gate);
        mp3::Scanner s(p);
        Walk w;
        int stops = 0;
        while (s.step(r, 1 << 20, w.offsets)) {
            if (r.interrupted()) ++stops;
            EXPECT_LT(stops, 100) << "no progress";
            if (stops >= 100) break;
        }
        EXPECT_TRUE(r.error.empty()) << r.error;
        w.segments = s.segments(true, 0);
        reads = gate.calls;
        return std::pair(w, stops);
    };
    int reads = 0;
    walkCancelling({}, reads);
    ASSERT_GT(reads, 50) << "the walk should need many reads";
    for (int n = 1; n <= reads; ++n) {
        SCOPED_TRACE(testing::Message() << "read " << n << " cancelled");
        int ignored = 0;
        const auto [w, stops] = walkCancelling({n}, ignored);
        EXPECT_GE(stops, 1);
        expectSameWalk(w, whole);
    }
}

namespace {

// A book far larger than the bytes a split waits for, made once.
class BigBook : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        const QString piece = dir_->filePath("piece.mp3");
        path_ = dir_->filePath("big.mp3");
        ASSERT_TRUE(fixtures::makeToneMp3(piece, fixtures::Mp3Kind::Vbr, {.seconds = 60}));
        const int copies = int(48 * 1024 * 1024 / QFileInfo(piece).size()) + 1;
        ASSERT_TRUE(fixtures::joinFiles(path_, QStringList(copies, piece)));
        truth_ = new Walk(walkWhole(Book(path_)));
    }
    static void TearDownTestSuite() {
        delete truth_;
        delete dir_;
    }
    static std::shared_ptr<mp3::Index> open() {
        const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // No kept copy: every open walks.
        return mp3::Index::open(fd, std::string()).index;
    }
    static inline QTemporaryDir* dir_ = nullptr;
    static inline QString path_;
    static inline Walk* truth_ = nullptr;
};

} // namespace

// Stopped and started again and again, at random places, now and then started
// while the stopped walk is still inside its step: every stop leaves a
// published index that holds together (frames as the whole walk has them, a
// timeline over published frames only), and the last start ends in the one walk.
TEST_F(BigBook, StopsAndStartsAnywhereEndInTheUninterruptedWalk) {
    auto ix = open();
    ASSERT_TRUE(ix && !ix->complete());
    const Walk& truth = *truth_;
    std::mt19937 random(12345);
    int stoppedShort = 0;
    for (int cycle = 0; cycle < 300 && !ix->complete(); ++cycle) {
        ix->start();
        // Mostly short runs; now and then one long enough for the walk to
        // split in two, so that stops find the second core's half under way.
        const unsigned run = random() % 8;
        if (run == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 6000));
        else if (run > 2)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        ix->stop();
        if (random() % 3 == 0) continue; // started again at once
        const int64_t n = ix->frameCount();
        if (!ix->complete()) ++stoppedShort;
        ASSERT_LE(n, int64_t(truth.offsets.size()));
        for (const int64_t k : {int64_t(0), n / 3, n / 2, n - 1}) {
            if (k < 0 || k >= n) continue;
            ASSERT_EQ(ix->frameOffset(k, kNoAbort), truth.offsets[size_t(k)]) << "frame " << k;
        }
        // A stopped walk's readers do not wait: what is not published is given up.
        EXPECT_EQ(ix->frameOffset(int64_t(truth.offsets.size()) + 5, kNoAbort),
                  ix->complete() ? mp3::Index::kPastEnd : mp3::Index::kGaveUp);
        if (const int64_t ready = ix->readySamples(); ready > 0) {
            mp3::Segment seg;
            ASSERT_EQ(ix->segmentAt(ready - 1, seg, kNoAbort), 0);
            EXPECT_LE(seg.firstFrame + seg.frameCount, ix->frameCount())
                << "a timeline over frames not published";
        }
    }
    EXPECT_GT(stoppedShort, 1) << "the walk should have been stopped before its end";
    ix->start();
    ASSERT_TRUE(ix->waitComplete(60000));
    EXPECT_TRUE(ix->waitIdle(60000));
    EXPECT_EQ(publishedOffsets(*ix), truth.offsets);
    const mp3::Segment& last = truth.segments.back();
    EXPECT_EQ(ix->totalSamples(), last.timelineStart + last.samples);
    EXPECT_FALSE(ix->lost);
}

// A file cut short in its second half on a fast medium, where the walk is
// split in two: the second core's half meeting the cut is a lost walk like
// any other, never the file's end. Some rounds, since a busy processor may
// leave a walk unsplit.
TEST_F(BigBook, CutShortInItsSecondHalfTheSplitWalkIsLost) {
    QTemporaryDir dir;
    const QString cut = dir.filePath("cut.mp3");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(cut);
        ASSERT_TRUE(QFile::copy(path_, cut));
        const int fd = ::open(QFile::encodeName(cut).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto ix = mp3::Index::open(fd, std::string()).index;
        ASSERT_TRUE(ix && !ix->complete());
        ASSERT_TRUE(QFile(cut).resize(QFileInfo(path_).size() * 9 / 10));
        ix->start();
        ASSERT_TRUE(ix->waitIdle(60000));
        EXPECT_TRUE(ix->lost);
        EXPECT_FALSE(ix->complete()) << "what a failed walk found is not the whole file";
        EXPECT_LT(ix->frameCount(), int64_t(truth_->offsets.size()));
    }
}

// Whoever lets go last closes the file: the index destroyed while its walk
// runs returns at once, and its thread, once it sees the stop, closes it.
TEST_F(BigBook, DestroyedWhileItsWalkRunsTheThreadLetsGoOfTheFile) {
    auto ix = open();
    ASSERT_TRUE(ix);
    const int fd = ix->fd;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ix->start();
    WaitingReader(ix, 1000).get();
    ix.reset();
    EXPECT_TRUE(closedWithin(fd, st, 30000));
}

namespace {

// Ways the walk is kept off the medium for playback.
struct Holder {
    const char* name;
    // Holds the walk; the function returned lets it go.
    std::function<void()> (*hold)(const std::shared_ptr<mp3::Index>& ix);
};

const Holder kHolders[] = {
    {"WalkHold",
     [](const std::shared_ptr<mp3::Index>& ix) -> std::function<void()> {
         auto h = std::make_shared<mp3::Index::WalkHold>(ix->holdWalk());
         return [h] { h->release(); };
     }},
    {"PlaybackReadInFlight",
     [](const std::shared_ptr<mp3::Index>& ix) -> std::function<void()> {
         auto r = std::make_shared<mp3::FileReader>(ix->fd, ix->fileBytes, 4096);
         ix->playbackReads().beforeRead(*r);
         return [ix, r] { ix->playbackReads().afterRead(4096, 1000); };
     }},
};

void PrintTo(const Holder& h, std::ostream* os) {
    *os << h.name;
}

class WalkHeld : public ::testing::TestWithParam<Holder> {};

} // namespace

// Held, the walk makes no read at all; a reader waiting for a place not yet
// walked gets it all the same (its wait is playback's); let go, the walk ends.
TEST_P(WalkHeld, MakesNoReadUntilLetGoButForAWaitingReader) {
    QTemporaryDir dir;
    const QString piece = dir.filePath("piece.mp3"), book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(piece, fixtures::Mp3Kind::VbrNoXing, {.seconds = 60}));
    // Far more than a few of the walk's largest reads past the place awaited.
    ASSERT_TRUE(fixtures::joinFiles(book, QStringList(8, piece)));
    const Walk truth = walkWhole(Book(book));
    auto ix = openIndex(book);
    ASSERT_TRUE(ix && !ix->complete());
    std::function<void()> letGo = GetParam().hold(ix);
    ix->start();
    EXPECT_FALSE(ix->waitComplete(300));
    EXPECT_EQ(ix->frameCount(), 0);
    EXPECT_EQ(ix->percentWalked(), 0);

    const int64_t k = int64_t(truth.offsets.size()) / 16;
    EXPECT_EQ(WaitingReader(ix, k).get(), truth.offsets[size_t(k)]);
    EXPECT_FALSE(ix->complete()) << "held again once no reader waits";

    letGo();
    ASSERT_TRUE(ix->waitComplete(30000));
    EXPECT_EQ(publishedOffsets(*ix), truth.offsets);
}

INSTANTIATE_TEST_SUITE_P(Holders, WalkHeld, ::testing::ValuesIn(kHolders),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop ends a held walk's wait: its thread leaves though the hold stays.
// The hold may outlive the index; the file is closed once both let go.
TEST(WalkHold, AStopEndsTheHeldWaitAndTheHoldMayOutliveTheIndex) {
    QTemporaryDir dir;
    const QString book = dir.filePath("book.mp3");
    ASSERT_TRUE(fixtures::makeToneMp3(book, fixtures::Mp3Kind::VbrNoXing, {.seconds = 20}));
    auto ix = openIndex(book);
    ASSERT_TRUE(ix && !ix->complete());
    const int fd = ix->fd;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    mp3::Index::WalkHold hold = ix->holdWalk();
    ix->start();
    ix->stop();
    EXPECT_TRUE(ix->waitIdle(30000));
    EXPECT_EQ(ix->frameCount(), 0);

    ix->start();
    ix.reset();
    EXPECT_TRUE(stillOpen(fd, st)) << "the hold keeps the walk's state";
    hold.release();
    EXPECT_TRUE(closedWithin(fd, st, 30000));
}

namespace {

// A book on a medium that can hang or fail: walked a little way first, so
// that the walk's later reads reach the medium (and not the page cache).
class OnSlowMedium : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        const QString piece = source_.filePath("piece.mp3");
        ASSERT_TRUE(fixtures::makeToneMp3(piece, fixtures::Mp3Kind::VbrNoXing, {.seconds = 60}));
        ASSERT_TRUE(fixtures::joinFiles(source_.filePath("book.mp3"), QStringList(4, piece)));
        truth_ = walkWhole(Book(source_.filePath("book.mp3")));
        medium_ = std::make_unique<testsupport::SlowMedium>(source_.path(), 4e6);
        ASSERT_TRUE(medium_->mount());
        const int fd =
            ::open(QFile::encodeName(medium_->path("book.mp3")).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ix_ = mp3::Index::open(fd, cacheFile()).index;
        ASSERT_TRUE(ix_ && !ix_->complete());
        ASSERT_EQ(::fstat(ix_->fd, &st_), 0);
    }
    void TearDown() override {
        if (medium_) medium_->release();
        if (ix_) ix_->stop();
    }
    std::string cacheFile() const {
        return mp3::cacheFileFor(bytesOf(medium_ ? medium_->path("book.mp3") : QString()));
    }
    // The walk ended lost, having kept nothing.
    void expectLost();
    // Starts the walk and hangs the medium once it is under way; true once
    // the walk's thread is inside a read that does not return.
    bool walkIntoAHang() {
        ix_->start();
        WaitingReader(ix_, 200).get();
        if (!medium_->hang()) return false;
        return someThreadReadsWithin(ix_->fd, 30000);
    }

    QTemporaryDir source_;
    Walk truth_;
    std::unique_ptr<testsupport::SlowMedium> medium_;
    std::shared_ptr<mp3::Index> ix_;
    struct stat st_ {};
};

} // namespace

// Neither a stop nor the end of the index waits for a read that hangs: the
// stop returns, waiting readers give up, the index goes, and its thread,
// still inside the read, keeps the file open until the medium answers.
TEST_F(OnSlowMedium, StopAndTheIndexsEndDoNotWaitForAReadThatHangs) {
    ASSERT_TRUE(walkIntoAHang());
    WaitingReader reader(ix_, int64_t(truth_.offsets.size()) - 1);
    ix_->stop();
    EXPECT_EQ(reader.get(), mp3::Index::kGaveUp);
    EXPECT_FALSE(ix_->waitIdle(200)) << "the walk's thread is still inside its read";
    const int fd = ix_->fd;
    ix_.reset();
    EXPECT_TRUE(stillOpen(fd, st_)) << "the thread inside the read keeps the file";
    ASSERT_TRUE(medium_->release());
    EXPECT_TRUE(closedWithin(fd, st_, 30000));
}

// Started again while its stopped thread still hangs in a read, the walk goes
// on in that thread once the medium answers, and ends as the one walk.
TEST_F(OnSlowMedium, AWalkStartedAgainWhileItsReadHangsGoesOnAsOneWalk) {
    ASSERT_TRUE(walkIntoAHang());
    ix_->stop();
    ix_->start();
    EXPECT_FALSE(ix_->complete());
    ASSERT_TRUE(medium_->release());
    ASSERT_TRUE(ix_->waitComplete(60000));
    EXPECT_TRUE(ix_->waitIdle(60000));
    EXPECT_EQ(publishedOffsets(*ix_), truth_.offsets);
    EXPECT_FALSE(ix_->lost);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(cacheFile())));
}

// A medium failing under the walk ends it: the index is lost, no reader waits
// for the frames it never found, and nothing of it is kept. So does a file
// cut short under the walk: no bytes where the file had them is no end.
TEST_F(OnSlowMedium, FailingUnderTheWalkEndsItLostWithNoReaderLeftWaiting) {
    ix_->start();
    WaitingReader(ix_, 200).get();
    ASSERT_TRUE(medium_->fail());
    expectLost();
}

TEST_F(OnSlowMedium, AFileCutShortUnderTheWalkIsLostLikeAFailingOne) {
    ix_->start();
    WaitingReader(ix_, 200).get();
    ASSERT_TRUE(medium_->cut("book.mp3", QFileInfo(source_.filePath("book.mp3")).size() / 2));
    expectLost();
}

void OnSlowMedium::expectLost() {
    ASSERT_TRUE(ix_->waitIdle(60000));
    EXPECT_TRUE(ix_->lost);
    EXPECT_FALSE(ix_->complete()) << "what a failed walk found is not the whole file";
    EXPECT_FALSE(ix_->waitComplete(0));
    EXPECT_LT(ix_->frameCount(), int64_t(truth_.offsets.size()));
    EXPECT_EQ(ix_->frameOffset(int64_t(truth_.offsets.size()) - 1, kNoAbort), mp3::Index::kGaveUp);
    ix_->start();
    EXPECT_TRUE(ix_->waitIdle(30000)) << "a lost walk is not started again";
    EXPECT_FALSE(QFile::exists(QString::fromStdString(cacheFile())));
}
