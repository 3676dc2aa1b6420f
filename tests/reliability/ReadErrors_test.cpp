// Reads of the playing file failing with EIO, as they do from a USB stick
// pulled out, in the real program: a preloaded library fails every read of
// the file once a flag file appears. No crash, the saved place survives, the
// window comes to rest Idle and the error is shown once.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "util/__Files.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace testsupport;

namespace {

constexpr int kLengthMs = 30000;
constexpr int kSavedMs = 5000;
constexpr int kWaitMs = 60000;

struct Pull {
    const char* name;
    bool beforeTheOpen; // the stick fails before the program opens the file
};

const Pull kPulls[] = {{"WhilePlaying", false}, {"BeforeTheOpen", true}};

void PrintTo(const Pull& p, std::ostream* os) { *os << p.name; }

class ReadErrorTest : public ProgramCopy, public ::testing::WithParamInterface<Pull> {
  protected:
    QString book() const { return tmp.path() + "/stick/01.mp3"; }
    QString flag() const { return tmp.path() + "/pulled"; }
    int iniInt(const char* key) const { return GetFromINI_IntegerParamDef(ini(), "MP3", key, -1); }

    QProcessEnvironment failingReads() const { return failingReadsOf(book(), flag()); }

    // Each rewrite of the state file is a later turn of the program's event loop.
    bool waitForStateRewrites(int count) const {
        struct timespec last {};
        int seen = 0;
        return waitFor([&] {
            struct stat st {};
            if (::stat(QFile::encodeName(stateFile()).constData(), &st) == 0 &&
                (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec)) {
                last = st.st_mtim;
                ++seen;
            }
            return seen > count;
        });
    }

    std::string report() const {
        return (readText(stateFile()) + "messages:\n" + readText(log())).toStdString();
    }
};

} // namespace

TEST_P(ReadErrorTest, NoCrashThePlaceSurvivesAndTheErrorIsShownOnce) {
    const Pull& c = GetParam();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(book()).path()));
    ASSERT_TRUE(
        fixtures::makeToneMp3(book(), fixtures::Mp3Kind::Cbr, {.seconds = kLengthMs / 1000}));
    writeText(ini(), QStringLiteral("[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\n"
                                    "FileName=%1\nFilePosition=%2\nFilePositionMax=%3\n")
                         .arg(book())
                         .arg(kSavedMs)
                         .arg(kLengthMs));
    if (c.beforeTheOpen)
        writeText(flag(), "");
    program = start(log(), stateFile(), failingReads());
    // Play saves the place it starts from: the stored one less 100 ms.
    const int started = kSavedMs - 100;
    if (!c.beforeTheOpen) {
        ASSERT_TRUE(waitFor(
            [&] {
                const auto s = state();
                return s.value("mode") == "playing" && s.value("position").toInt() > started + 1000;
            },
            kWaitMs))
            << report();
        ASSERT_EQ(iniInt("FilePosition"), started);
        writeText(flag(), "");
    }

    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = state();
            return QFile::exists(log()) && s.value("playing") == "0" && s.value("mode") == "closed";
        },
        kWaitMs))
        << "the window did not come to rest\n" << report();
    ASSERT_TRUE(waitForStateRewrites(10)) << "the program stopped running\n" << report();
    EXPECT_EQ(program->state(), QProcess::Running);
    EXPECT_EQ(state().value("page"), "cxtsFiles");
    const QStringList messages = readText(log()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(messages.size(), 1) << report();
    EXPECT_TRUE(messages[0].contains(book())) << report();

    // The place saved before the failure (or a later periodic save of a place
    // really reached): neither the start of the file nor its end.
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book());
    EXPECT_GE(iniInt("FilePosition"), started);
    EXPECT_LT(iniInt("FilePosition"), kLengthMs);
    EXPECT_EQ(iniInt("FilePositionMax"), kLengthMs);
}

INSTANTIATE_TEST_SUITE_P(Pulled, ReadErrorTest, ::testing::ValuesIn(kPulls),
                         [](const auto& info) { return std::string(info.param.name); });
