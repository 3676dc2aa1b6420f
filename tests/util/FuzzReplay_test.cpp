// Replays the fuzz seeds and every input a fuzz run once failed on through the
// same property checks the fuzz targets use, so a fixed finding stays fixed
// in the ordinary test run.
#include "fuzz/checks.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Check = std::function<std::string(const QByteArray&, const QString&)>;

// Pairs a fuzz target's folder name with its check. The lambdas fit checks that take only the
// bytes by ignoring the work folder path.
struct Target {
    const char* name;
    Check check;
} const kTargets[] = {
    {"fuzz_ini", fuzzcheck::checkIniFile},
    {"fuzz_int", [](const QByteArray& b, const QString&) { return fuzzcheck::checkIniStrToInt(b); }},
    {"fuzz_str", [](const QByteArray& b, const QString&) { return fuzzcheck::checkTextHelpers(b); }},
    {"fuzz_walk", fuzzcheck::checkFolderWalk},
    {"fuzz_mp3", fuzzcheck::checkMp3File},
    {"fuzz_kept", [](const QByteArray& b, const QString&) { return fuzzcheck::checkKeptIndex(b); }},
};

// Lets gtest print a parameter by its target name.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzReplay : public ::testing::TestWithParam<Target> {};

} // namespace

TEST_P(FuzzReplay, SeedsAndPastFindingsHoldEveryProperty) {
    const Target& t = GetParam();
    int inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        // Reads every file, hidden ones too, from both the seed corpus and the saved regressions
        // of this target under VORLEK_FUZZ_DIR.
        const QDir dir(QStringLiteral(VORLEK_FUZZ_DIR "/%1/%2").arg(kind, t.name));
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            // Each input gets a fresh temporary folder. A check returns an empty string when all
            // its properties hold, otherwise a description of what broke.
            QTemporaryDir work;
            EXPECT_EQ(t.check(f.readAll(), work.path()), "") << kind << "/" << name.toStdString();
            ++inputs;
        }
    }
    // A missing or empty folder yields no entries and would pass silently, so at least one input
    // is required.
    EXPECT_GT(inputs, 0) << "no seed corpus for " << t.name;
}

// Names each instance after its target.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });
