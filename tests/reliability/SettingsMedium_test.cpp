// The settings file on a writable stick whose flushes take 600 ms, through the
// real window and player: Pause, the jumps and Play never wait for the stick,
// the place saved is the place heard; a stick that hangs stops no playback,
// is told once and gets the place once it answers; a start whose stick does
// not answer opens with the defaults and never overwrites the saved place.
#include "tests/support/AudioFixtures.h"
#include "tests/support/GuiWatchdog.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TestSupport.h"
#include "ui/main/TfMain.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kFlushMs = 600;
constexpr double kRate = 10e6; // bytes per second
const QString kUnsaved = QStringLiteral("Не удалось сохранить место в книге");

class SettingsOnStickTest : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    std::optional<SlowMedium> stick;
    QStringList messages;
    std::unique_ptr<TfMain> w;

    QString under(const QString& name) const { return tmp.path() + "/stick/" + name; }
    QString localBook() const { return tmp.path() + "/local/book.mp3"; }

    void SetUp() override {
        SKIP_WITHOUT_SLOW_MEDIUM();
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/stick"));
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/local"));
        ASSERT_TRUE(fixtures::makeToneMp3(localBook(), fixtures::Mp3Kind::Cbr, {.seconds = 60}));
        ASSERT_TRUE(QFile::copy(localBook(), under("book.mp3")));
        writeText(under("Vorlek.ini"), "[PRG]\nItsFirstExec=0\n[MP3]\nFileName=/elsewhere/a.mp3\n"
                                       "FilePosition=777\nFilePositionMax=9000\n");
        stick.emplace(tmp.path() + "/stick", kRate);
        stick->makeWritable(kFlushMs);
        ASSERT_TRUE(stick->mount());
    }
    void TearDown() override {
        if (stick) stick->release();
        w.reset();
        SettingsWriter::Close(5000ms);
    }

    void create(const QString& folder) {
        TfMainOptions options;
        options.programDir = stick->path() + "/";
        options.messages = [this](const QString& text) { messages.append(text); };
        options.player.audioOutput = "null";
        w = std::make_unique<TfMain>(options);
        if (!folder.isEmpty()) {
            w->DLB->SetDirectory(folder);
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->FLB->Count() > 0; }, kWaitMs));
            w->FLB->SetItemIndex(0);
        }
    }

    // Play, and wait until the sound has moved on from where it started.
    ::testing::AssertionResult play() {
        const int from = w->MP1->IsOpen() ? w->MP1->Position() : 0;
        w->cxBtnPlayClick();
        if (QTest::qWaitFor(
                [&] {
                    return w->MP1->Mode() == TMPModes::mpPlaying && w->MP1->Position() > from + 300;
                },
                kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no sound after Play from " << from;
    }

    int unsavedMessages() const { return int(messages.filter(kUnsaved).size()); }

    // A key of [MP3] as it is on the stick now.
    QString onStick(const char* key) const {
        QByteArray data;
        QString value;
        if (ReadIniFile(under("Vorlek.ini"), data) != IniRead::Whole ||
            !IniTextValue(data, "MP3", key, value))
            return QStringLiteral("?");
        return value;
    }
};

} // namespace

TEST_F(SettingsOnStickTest, PauseJumpsAndPlayNeverWaitForTheStickAndThePlaceSavedIsThePlaceHeard) {
    create(stick->path());
    ASSERT_TRUE(play());
    GuiWatchdog watchdog;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        w->cxBtnPauseClick();
        w->cxBtnGoNextBClick();
        w->cxBtnGoPrevClick();
        w->cxBtnGoNextClick();
        ASSERT_TRUE(play());
    }
    w->cxBtnPauseClick();
    const int heard = w->MP1->Position();
    // Each write holds the stick for two flushes; any of them on the GUI
    // thread would show here.
    EXPECT_LT(watchdog.longestWaitMs(), kFlushMs - 100);
    EXPECT_GT(watchdog.answered(), 0);

    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), QString::number(heard));
    EXPECT_EQ(onStick("FileName"), stick->path("book.mp3"));
    EXPECT_EQ(unsavedMessages(), 0) << messages.join('\n').toStdString();
}

TEST_F(SettingsOnStickTest, AHungStickStopsNoPlaybackIsToldOnceAndGetsThePlaceWhenItAnswers) {
    create(tmp.path() + "/local");
    ASSERT_TRUE(play());
    ASSERT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    ASSERT_TRUE(stick->hang());
    GuiWatchdog watchdog;
    w->cxBtnPauseClick();
    w->cxBtnGoNextBClick();
    ASSERT_TRUE(play());
    // Told once that the place is not being kept, while the book plays on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return unsavedMessages() > 0; }, kWaitMs))
        << messages.join('\n').toStdString();
    EXPECT_TRUE(play());
    w->cxBtnPauseClick();
    w->cxBtnGoNextClick();
    ASSERT_TRUE(play());
    w->cxBtnPauseClick();
    const int heard = w->MP1->Position();
    EXPECT_EQ(unsavedMessages(), 1) << messages.join('\n').toStdString();
    EXPECT_LT(watchdog.longestWaitMs(), kFlushMs - 100);
    EXPECT_NE(onStick("FilePosition"), QString::number(heard));

    ASSERT_TRUE(stick->release());
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), QString::number(heard));
    EXPECT_EQ(unsavedMessages(), 1);
}

TEST_F(SettingsOnStickTest, AStartWhoseStickDoesNotAnswerOpensWithDefaultsAndKeepsTheSavedPlace) {
    ASSERT_TRUE(stick->hang());
    QElapsedTimer opening;
    opening.start();
    create({});
    // The bound is 2 s; a window that waited for the stick would not be here.
    EXPECT_LT(opening.elapsed(), 10000);
    EXPECT_EQ(w->LabelFNpos->text(), "0");
    EXPECT_EQ(w->cxTrackBar1->maximum(), 0);
    ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
    EXPECT_TRUE(messages.first().contains("не отвечает")) << messages.first().toStdString();
    // The first clock tick writes what a first start writes.
    w->show();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w->cxPCmain->currentWidget() == w->cxtsInfo; }, kWaitMs));

    ASSERT_TRUE(stick->release());
    EXPECT_TRUE(SettingsWriter::WaitWritten(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(onStick("FilePosition"), "777");
    EXPECT_EQ(onStick("FileName"), "/elsewhere/a.mp3");
    EXPECT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
}
