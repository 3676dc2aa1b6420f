// The frame index on real MP3 files: which files need a walk over their
// frames and what length is guessed until it ends; the index kept between
// runs: a second open finds it and needs no walk, a changed file or a kept
// copy that does not check out is walked again and its copy rebuilt, and the
// folder stays within its bound.
#include "player/IndexCache.h"
#include "player/Mp3Index.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string_view>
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
