// The playing file deleted, cut short or its folder removed under the real
// window and player (libmpv's silent output, real time): no crash, the place
// already saved survives, the window comes to rest Idle or Ended, and an error
// is shown at most once.
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

#include <unistd.h>

using namespace std::chrono_literals;
using fixtures::Mp3Kind;
using reliability::Watchdog;

namespace {

enum class Blow { Delete, RemoveFolder, CutBehind, CutAhead, Empty };
enum class Rest { Idle, Ended };
// What the settings file must hold at the end for the file that played.
enum class Saved {
    Intact,   // the place saved before the blow (or a later periodic save)
    AtTheEnd, // the file played to its end
    Stopped,  // the move on to the next file stopped it: position 0
};

struct Vanish {
    const char* name;
    Blow blow;
    int item;    // which file of the book plays: 0 = 20 s, 1 = 3 s (the last)
    int startMs; // where it starts, set while paused; -1: from its beginning
    Rest rest;
    QString message; // the one message expected; "error" for the player's own text
    Saved saved;
};

const Vanish kCases[] = {
    // An open file stays readable after its name is gone: it plays to its end.
    {"PlayingFileDeleted", Blow::Delete, 1, -1, Rest::Ended, "Конец", Saved::AtTheEnd},
    // Then the next file, gone with the folder, is passed over quietly.
    {"FolderRemoved", Blow::RemoveFolder, 0, 17000, Rest::Idle, "", Saved::Stopped},
    {"CutBehindThePlace", Blow::CutBehind, 0, 4000, Rest::Idle, "error", Saved::Intact},
    {"CutAheadOfThePlace", Blow::CutAhead, 0, 4000, Rest::Idle, "error", Saved::Intact},
    {"Emptied", Blow::Empty, 0, 4000, Rest::Idle, "error", Saved::Intact},
};

void PrintTo(const Vanish& c, std::ostream* os) {
    *os << c.name;
}

class VanishingFileTest : public WindowTest, public ::testing::WithParamInterface<Vanish> {
  protected:
    QTemporaryDir dir;

    // Built once its book is made, with its settings beside the book.
    bool windowAtSetUp() const override { return false; }
    void adjust(TfMainOptions& options) override { options.programDir = dir.path() + "/program/"; }

    QString book(const QString& name = {}) const { return dir.path() + "/book/" + name; }
    QString ini() const { return dir.path() + "/program/Vorlek.ini"; }
    int iniInt(const char* key) const { return GetFromINI_IntegerParamDef(ini(), "MP3", key, -1); }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(book()) && QDir().mkpath(dir.path() + "/program"));
        ASSERT_TRUE(fixtures::makeToneMp3(book("01.mp3"), Mp3Kind::Cbr, {.seconds = 20}));
        ASSERT_TRUE(fixtures::makeToneMp3(book("02.mp3"), Mp3Kind::Cbr, {.seconds = 3}));
        PutToINI_BooleanParam(ini(), "PRG", "ItsFirstExec", false);
        createWindow();
        w->DLB->SetDirectory(book());
    }

    void blow(Blow b, const QString& file) {
        const QByteArray path = QFile::encodeName(file);
        const off_t size = QFileInfo(file).size();
        switch (b) {
        case Blow::Delete:
            ASSERT_TRUE(QFile::remove(file));
            break;
        case Blow::RemoveFolder:
            ASSERT_TRUE(QDir(book()).removeRecursively());
            break;
        case Blow::CutBehind: // mid-frame, a fifth in: behind the place reached
            ASSERT_EQ(::truncate(path.constData(), size / 5 + 7), 0);
            break;
        case Blow::CutAhead: // mid-frame, half way: ahead of the place reached
            ASSERT_EQ(::truncate(path.constData(), size / 2 + 7), 0);
            break;
        case Blow::Empty:
            ASSERT_EQ(::truncate(path.constData(), 0), 0);
            break;
        }
    }
};

} // namespace

TEST_P(VanishingFileTest, NoCrashThePlaceSurvivesAndTheWindowComesToRest) {
    const Vanish& c = GetParam();
    Watchdog dog(c.name, 100s);
    w->FLB->SetItemIndex(c.item);
    const QString file = w->FLB->FileName();
    w->cxBtnPlayClick();
    const int length = w->MP1->Length();
    if (c.startMs >= 0) {
        // The place a listener reached: set while paused, saved, then played on from.
        w->cxBtnPauseClick();
        w->cxBtnGoStartClick();
        w->MP1->SetPosition(c.startMs - 2000);
        w->cxBtnGoNextBClick();
        ASSERT_EQ(iniInt("FilePosition"), w->MP1->Position());
        w->cxBtnPlayClick();
    }
    const int saved = iniInt("FilePosition");
    ASSERT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), file);
    ASSERT_TRUE(Await([&] { return w->LabelFNpos->text().toInt() > saved + 300; }))
        << "did not start playing";

    blow(c.blow, file);

    const bool rested = Await(
        [&] {
            return !w->cbYesPlay->isChecked() && !w->TimerTrack->Enabled() &&
                   !w->TimerFile->Enabled();
        },
        "the window at rest", 60000);
    QTest::qWait(500); // room for a second message, which must not come
    ASSERT_TRUE(rested) << "the window did not come to rest: " << reliability::isIdle(*w).message();
    if (c.rest == Rest::Idle)
        EXPECT_TRUE(reliability::isIdle(*w));
    else
        EXPECT_TRUE(reliability::isEnded(*w));
    if (c.message.isEmpty()) {
        EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    } else {
        ASSERT_EQ(messages.size(), 1) << messages.join('|').toStdString();
        if (c.message == "error")
            EXPECT_TRUE(messages[0].contains(QFileInfo(file).fileName()))
                << messages[0].toStdString();
        else
            EXPECT_EQ(messages[0], c.message);
    }

    EXPECT_TRUE(reliability::settingsSane(ini(), {file, book("02.mp3")}));
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), file);
    EXPECT_EQ(iniInt("FilePositionMax"), length);
    switch (c.saved) {
    case Saved::Intact:
        // A periodic save may have come since, but only of a place really reached.
        EXPECT_GE(iniInt("FilePosition"), saved);
        EXPECT_LE(iniInt("FilePosition"), w->LabelFNpos->text().toInt());
        EXPECT_LT(iniInt("FilePosition"), length);
        break;
    case Saved::AtTheEnd:
        EXPECT_EQ(iniInt("FilePosition"), length);
        break;
    case Saved::Stopped:
        EXPECT_EQ(iniInt("FilePosition"), 0);
        break;
    }

    // Stop from the resting state closes whatever is left and keeps the window usable.
    w->RunHandler(&TfMain::cxBtnStopClick);
    EXPECT_TRUE(reliability::isIdle(*w));
    EXPECT_FALSE(w->MP1->IsOpen());
    std::cout << "Vanishing file case " << c.name << ": survived" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(WhilePlaying, VanishingFileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
