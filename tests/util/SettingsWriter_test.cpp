// The settings writer on real files: what is put is read back at once, the
// file gets the newest state and never an older one after a newer, a refused
// write is reported and made good once the medium takes writes again, and a
// file whose medium does not answer at the start is never overwritten with
// the defaults.
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"

#include <QObject>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kWaitMs = 20000;

// A file on the writable slow medium, and the same file under it.
class SettingsWriterTest : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    std::optional<SlowMedium> medium;
    QString under() const { return tmp.path() + "/stick/Vorlek.ini"; }
    QString ini() const { return medium->path("Vorlek.ini"); }

    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/stick"));
        writeText(under(), "; kept as it is\n[MP3]\nFileName=/books/a.mp3\nFilePosition=777\n"
                           "FilePositionMax=9000\n");
        medium.emplace(tmp.path() + "/stick");
        medium->makeWritable(200);
        ASSERT_TRUE(medium->mount());
    }
    void TearDown() override {
        if (medium) {
            medium->release();
            medium->heal();
        }
        SettingsWriter::Close(5000ms);
    }

    // The place as it is on the medium now.
    int placeOnMedium() const {
        QByteArray data;
        QString value;
        if (ReadIniFile(under(), data) != IniRead::Whole ||
            !IniTextValue(data, "MP3", "FilePosition", value))
            return -1;
        return value.toInt();
    }
};

} // namespace

TEST_F(SettingsWriterTest, APutIsReadAtOnceAndTheMediumGetsOnlyNewerStates) {
    ASSERT_EQ(SettingsWriter::Open(ini(), 5000ms), SettingsOpened::Read);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), 777);

    // What the medium shows over time, read under it by another thread.
    std::atomic<bool> watching{true};
    std::mutex seenLock;
    QList<int> seen;
    std::thread watcher([&] {
        while (watching) {
            const int place = placeOnMedium();
            std::lock_guard lock(seenLock);
            if (seen.isEmpty() || seen.last() != place) seen.append(place);
        }
    });

    // Two bursts, the second while the first's write is under way.
    for (int place = 1000; place <= 1020; ++place) {
        EXPECT_TRUE(PutToINI_PlayStateW(ini(), "/books/a.mp3", place, 9000));
        EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), place);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return placeOnMedium() >= 1000; }, kWaitMs));
    for (int place = 2000; place <= 2020; ++place)
        EXPECT_TRUE(PutToINI_PlayStateW(ini(), "/books/a.mp3", place, 9000));
    PutToINI_IntegerParam(ini(), "PRG", "Speed", 130);
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    watching = false;
    watcher.join();

    EXPECT_EQ(placeOnMedium(), 2020);
    EXPECT_EQ(seen.first(), 777);
    EXPECT_EQ(seen.last(), 2020);
    for (qsizetype i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]) << "an older state after a newer one";
    // Written as few times as the flushes allowed, not once a put.
    EXPECT_LE(seen.size(), 6);
    const QString text = readText(under());
    EXPECT_TRUE(text.startsWith("; kept as it is\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Speed=130")) << text.toStdString();
}

TEST_F(SettingsWriterTest, ARefusedWriteIsReportedAndTheNewestWrittenOnceTheMediumTakesIt) {
    ASSERT_EQ(SettingsWriter::Open(ini(), 5000ms), SettingsOpened::Read);
    QObject context;
    QList<std::pair<bool, QString>> reports;
    SettingsWriter::SetReport(&context, [&](bool written, const QString& why) {
        reports.append({written, why});
    });
    ASSERT_TRUE(medium->fail());
    for (int place = 3000; place <= 3003; ++place)
        PutToINI_PlayStateW(ini(), "/books/a.mp3", place, 9000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, kWaitMs));
    EXPECT_FALSE(reports.first().first);
    EXPECT_FALSE(reports.first().second.isEmpty());
    EXPECT_EQ(placeOnMedium(), 777);
    EXPECT_FALSE(SettingsWriter::WaitWritten(100ms));

    PutToINI_PlayStateW(ini(), "/books/a.mp3", 3004, 9000);
    ASSERT_TRUE(medium->heal());
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.last().first; }, kWaitMs));
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(placeOnMedium(), 3004);
}

TEST_F(SettingsWriterTest, AFileWhoseMediumDoesNotAnswerAtTheStartIsNeverOverwrittenWithDefaults) {
    ASSERT_TRUE(medium->hang());
    EXPECT_EQ(SettingsWriter::Open(ini(), 300ms), SettingsOpened::Unanswered);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), -1);
    PutToINI_BooleanParamW(ini(), "PRG", "ItsFirstExec", false);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "PRG", "ItsFirstExec", -1), 0);
    EXPECT_FALSE(SettingsWriter::WaitWritten(100ms));

    // The late answer: the file as it was, with the write made over it.
    ASSERT_TRUE(medium->release());
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), 777);
    EXPECT_EQ(placeOnMedium(), 777);
    EXPECT_TRUE(readText(under()).contains("ItsFirstExec=0"));
    EXPECT_TRUE(readText(under()).contains("FileName=/books/a.mp3"));
}
