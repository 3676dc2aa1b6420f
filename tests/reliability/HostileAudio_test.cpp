// Damaged and odd audio files, made by make_hostile_corpus.sh, opened by the
// real player and double-clicked in the real window: each one plays or is
// refused with one message; none crashes, hangs or damages the settings file.
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/Errors.h"
#include "util/__Str.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

using namespace std::chrono_literals;
using reliability::Watchdog;

namespace {

constexpr int kPlayWaitMs = 30000;

struct HostileInput {
    QString expect; // play, error or any
    QString name;
    QString path;
};

class HostileAudioTest : public WindowTest {
  protected:
    // Only the window's own test builds one.
    bool windowAtSetUp() const override { return false; }

    static QTemporaryDir* dir;
    static std::vector<HostileInput>* inputs;

    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        inputs = new std::vector<HostileInput>;
        QProcess make;
        make.start("sh", {VORLEK_HOSTILE_CORPUS_SCRIPT, dir->path()});
        ASSERT_TRUE(make.waitForFinished(120000) && make.exitCode() == 0)
            << make.readAllStandardError().toStdString();
        QFile manifest(dir->path() + "/manifest");
        ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
        // Paths are bytes; they become text the way the file list decodes names.
        for (const QByteArray& line : manifest.readAll().split('\n')) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() == 3)
                inputs->push_back({QString::fromLatin1(f[0]), QString::fromLatin1(f[1]),
                                   FileNameFromBytes(FileNameToBytes(dir->path()) + '/' + f[2])});
        }
        ASSERT_GE(inputs->size(), 25u);
    }
    static void TearDownTestSuite() {
        // QDir cannot remove paths longer than PATH_MAX; rm walks them relatively.
        QProcess::execute("rm", {"-rf", "--", dir->path()});
        delete dir;
        delete inputs;
        dir = nullptr;
        inputs = nullptr;
    }
};

QTemporaryDir* HostileAudioTest::dir = nullptr;
std::vector<HostileInput>* HostileAudioTest::inputs = nullptr;

} // namespace

TEST_F(HostileAudioTest, ThePlayerPlaysOrRefusesEachInput) {
    // Untimed, a whole file decodes at once, damage and all; real time only
    // where the untimed output cannot follow.
    TMediaPlayer untimed({.audioOutput = "null", .pcmFile = {}, .untimed = true});
    TMediaPlayer timed({.audioOutput = "null", .pcmFile = {}, .untimed = false});
    int played = 0, refused = 0;
    for (const HostileInput& in : *inputs) {
        SCOPED_TRACE(in.name.toStdString());
        Watchdog dog("the player on " + in.name.toStdString(), 90s);
        const bool realTime = in.expect == "play-timed";
        TMediaPlayer& player = realTime ? timed : untimed;
        player.SetFileName(in.path);
        QString error;
        try {
            player.Open();
            // Another format's length, or its refusal, comes with the engine's load.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !player.IsOpen() || player.LengthExact(); },
                                        kPlayWaitMs));
            if (!player.IsOpen()) error = player.TakeFailure();
        } catch (const VorlekError& e) {
            error = e.message();
        }
        if (!error.isEmpty()) {
            ++refused;
            EXPECT_FALSE(in.expect.startsWith("play")) << error.toStdString();
            EXPECT_FALSE(player.IsOpen());
            EXPECT_TRUE(error.contains(QFileInfo(in.path).fileName())) << error.toStdString();
            continue;
        }
        ++played;
        EXPECT_NE(in.expect, "error");
        const int length = player.Length();
        EXPECT_GT(length, 0);
        // Into the middle first, where the damage is; then, rewound by the play
        // from the end, the whole file.
        player.SetPosition(length / 2);
        for (int round = 0; round < (realTime ? 1 : 2); ++round) {
            player.Play();
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return player.Mode() != TMPModes::mpPlaying; }, kPlayWaitMs))
                << "did not play to its end";
            EXPECT_EQ(player.Position(), length);
        }
        EXPECT_EQ(player.TakeFailure(), QString());
        player.Close();
    }
    std::cout << "Hostile inputs tried through the player: " << inputs->size() << " (" << played
              << " played to the end, " << refused << " refused with a message)" << std::endl;
}

TEST_F(HostileAudioTest, DoubleClickingEachInputPlaysItOrShowsOneError) {
    const QString ini = programDir.path() + "/Vorlek.ini";
    PutToINI_BooleanParam(ini, "PRG", "ItsFirstExec", false); // keep the file page in front
    createWindow();
    w->show();
    QApplication::processEvents();

    int played = 0, refused = 0, unlisted = 0;
    for (const HostileInput& in : *inputs) {
        SCOPED_TRACE(in.name.toStdString());
        Watchdog dog("the window on " + in.name.toStdString(), 90s);
        messages.clear();
        const QFileInfo file(in.path);
        const int row =
            w->DLB->SetDirectory(file.path()) ? w->FLB->Items().indexOf(file.fileName()) : -1;
        if (row < 0) {
            // Not a regular file, or out of the folder list's reach: nothing to click.
            ++unlisted;
            EXPECT_FALSE(in.expect.startsWith("play")) << "a playable file is not listed";
            continue;
        }
        // Whatever the last input left playing, the double click stops it first.
        doubleClick(w->FLB->viewport(),
                    w->FLB->visualRect(w->FLB->model()->index(row, 0)).center());
        EXPECT_EQ(w->FLB->ItemIndex(), row);
        // A file that is not MPEG audio is refused by the engine's load,
        // after the click's handler returned.
        EXPECT_TRUE(Await([&] { return !messages.isEmpty() || w->LabelFNpos->text().toInt() > 0; },
                          "played or refused"))
            << "neither played nor refused";
        if (!messages.isEmpty()) {
            ++refused;
            EXPECT_FALSE(in.expect.startsWith("play")) << messages.join('|').toStdString();
            EXPECT_EQ(messages.size(), 1) << messages.join('|').toStdString();
            EXPECT_TRUE(reliability::isIdle(*w));
            EXPECT_FALSE(w->MP1->IsOpen());
        } else {
            // A listed file, whatever its name's bytes, is never passed over quietly.
            ++played;
            EXPECT_NE(in.expect, "error");
            EXPECT_TRUE(reliability::isPlaying(*w));
        }
        EXPECT_TRUE(reliability::settingsSane(ini, {w->FLB->FileName()}));
    }
    w->RunHandler(&TfMain::cxBtnStopClick);
    EXPECT_TRUE(reliability::isIdle(*w));
    EXPECT_TRUE(reliability::settingsSane(ini, {w->FLB->FileName()}));
    std::cout << "Hostile inputs double-clicked in the window: " << inputs->size() << " (" << played
              << " played, " << refused << " refused with one message, " << unlisted
              << " not listed)" << std::endl;
}
