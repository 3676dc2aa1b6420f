// How the book is listened to, heard on the real window: the speed of the
// settings page (kept in the settings file, the voice's pitch kept, places in
// the book's own time) and the sleep timer (fades out, pauses as Pause does).
// What is heard is recorded from a private PulseAudio server's sink.
#include "tests/support/AudioFixtures.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/__Files.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdint>

using namespace testsupport;
using fixtures::Mp3Kind;

namespace {

constexpr int kRate = 16000; // the recording's: the tones used stay below 4 kHz
// How far the saved place may be from the place last heard, in the book's time.
constexpr int kHeardToleranceMs = 300;

fixtures::Wav readRecording(const QString& file) {
    QFile f(file);
    fixtures::Wav w;
    if (!f.open(QIODevice::ReadOnly))
        return w;
    const QByteArray data = f.readAll();
    const auto* s = reinterpret_cast<const int16_t*>(data.constData());
    w.rate = kRate;
    w.channels = 1;
    for (qsizetype i = 0; i < data.size() / 2; ++i)
        w.samples.push_back(s[i] / 32768.0f);
    return w;
}

// The last sample above the noise floor, in ms from the recording's start.
double lastSoundMs(const fixtures::Wav& w) {
    for (qsizetype i = qsizetype(w.samples.size()) - 1; i >= 0; --i)
        if (std::abs(w.samples[i]) > 500 / 32768.0f)
            return i * 1000.0 / w.rate;
    return -1;
}

double rmsAt(const fixtures::Wav& w, double fromMs, double ms) {
    const int from = int(fromMs * w.rate / 1000);
    const int n = int(ms * w.rate / 1000);
    if (from < 0 || from + n > int(w.samples.size()))
        return -1;
    return fixtures::rms(w.samples.data() + from, n);
}

// The place of the book last heard: the tone of the last sound, and how far
// into that second the recording went at the given speed.
double placeHeardMs(const fixtures::Wav& w, int maxSecond, double speed) {
    const double end = lastSoundMs(w);
    const int probe = w.rate / 20;
    const int at = int(end * w.rate / 1000) - probe;
    if (at < 0)
        return -1;
    const int second = fixtures::dominantSecond(w.samples.data() + at, probe, w.rate, maxSecond);
    const double began = fixtures::toneChangeMs(w, second);
    // A change heard only faintly (inside a fade) is not found: the place is
    // then known to the second only, not taken from a "change" at -1 ms.
    if (began < 0)
        return second * 1000.0;
    return second * 1000.0 + (end - began) * speed;
}

class ListeningTest : public WindowTest {
  protected:
    QTemporaryDir tmp;
    std::unique_ptr<SoundServer> sound;

    QString book() const { return tmp.path() + "/book/"; }
    QString programFolder() const { return tmp.path() + "/program/"; }
    QString ini() const { return programFolder() + "Vorlek.ini"; }
    QString recording() const { return tmp.path() + "/heard.raw"; }
    int iniInt(const QString& section, const char* key) const {
        return GetFromINI_IntegerParamDef(ini(), section, key, -12345);
    }

    // The window is built by each test, once its sound server runs.
    bool windowAtSetUp() const override { return false; }
    QString output = QStringLiteral("null");
    int minuteMs = 60000;
    void adjust(TfMainOptions& options) override {
        options.programDir = programFolder();
        options.player.audioOutput = output;
        options.sleepMinuteMs = minuteMs;
    }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(book()));
        ASSERT_TRUE(QDir().mkpath(programFolder()));
    }
    void TearDown() override {
        w.reset();
        sound.reset();
        qunsetenv("PULSE_SERVER");
        qunsetenv("PULSE_CLIENTCONFIG");
    }

    // A private sound server whose only sink is recorded; the window's
    // player reaches it as it would the desktop's.
    void withSoundServer(ServerKind kind = ServerKind::Bare) {
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/pulse"));
        sound = std::make_unique<SoundServer>(tmp.path() + "/pulse", kind);
        ASSERT_TRUE(sound->start({"speakers"})) << "pulseaudio is missing (scripts/deps)";
        const QProcessEnvironment env = sound->clientEnvironment();
        for (const QString& name : env.keys())
            qputenv(name.toUtf8().constData(), env.value(name).toUtf8());
        ASSERT_TRUE(sound->startRecording("speakers", recording(), kRate));
    }

    void create(const QString& audioOutput, int sleepMinuteMs = 60000) {
        output = audioOutput;
        minuteMs = sleepMinuteMs;
        createWindow();
        w->DLB->SetDirectory(book());
        w->FLB->SetItemIndex(0);
    }

    bool pausedByWindow() const {
        return w->cbYesPlay->isChecked() && !w->cxBtnPause->isEnabled() &&
               w->cxBtnGoStart->isEnabled();
    }
};

} // namespace

TEST_F(ListeningTest, ThePageOffersEverySpeedInRussianFormAndKeepsTheChoice) {
    create("null");
    QStringList shown;
    for (int i = 0; i < w->cxCBSpeed->count(); ++i)
        shown << w->cxCBSpeed->itemText(i);
    EXPECT_EQ(shown.size(), 71) << "0,5 to 4,0 in steps of 0,05";
    for (const char* at : {"0,5", "0,75", "1,0", "1,25", "1,5", "1,55", "1,75", "2,0", "2,5",
                           "3,0", "4,0"})
        EXPECT_TRUE(shown.contains(at)) << at;
    EXPECT_EQ(w->cxCBSpeed->currentText(), "1,0");
    EXPECT_EQ(iniInt("PRG", "PlaybackSpeed"), -12345) << "nothing written at start";

    w->cxCBSpeed->setCurrentIndex(w->cxCBSpeed->findText("1,75"));
    EXPECT_EQ(iniInt("PRG", "PlaybackSpeed"), 175) << "stored at once";
    EXPECT_DOUBLE_EQ(w->MP1->Speed(), 1.75);

    // Read at start-up: whatever the file holds becomes a speed of the page.
    const struct {
        const char* stored;
        const char* shown;
    } rows[] = {
        {"175", "1,75"}, {"50", "0,5"},  {"400", "4,0"},   {"7", "0,5"},   {"-150", "0,5"},
        {"9000", "4,0"}, {"153", "1,55"}, {"152", "1,5"},  {"abc", "1,0"}, {"", "1,0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        PutToINI_StringParam(ini(), "PRG", "PlaybackSpeed", r.stored);
        create("null");
        EXPECT_EQ(w->cxCBSpeed->currentText(), r.shown);
        EXPECT_DOUBLE_EQ(w->MP1->Speed(), w->Speed() / 100.0);
        EXPECT_EQ(GetFromINI_StringParamDef(ini(), "PRG", "PlaybackSpeed", "?", false), r.stored)
            << "start-up leaves the file as it was";
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// At 1,5 ten seconds of the book are heard in 6,67 s, every tone at its own
// pitch; Pause saves the place heard, in the book's time.
TEST_F(ListeningTest, AtOneAndAHalfTheBookIsHeardFasterAtItsOwnPitch) {
    ASSERT_TRUE(fixtures::makeToneMp3(book() + "tones.mp3", Mp3Kind::Cbr, {.seconds = 16}));
    withSoundServer();
    create(QString());
    w->cxCBSpeed->setCurrentIndex(w->cxCBSpeed->findText("1,5"));
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 12300; })) << "no sound came";
    w->cxBtnPauseClick();
    ASSERT_TRUE(pausedByWindow());
    const int saved = iniInt("MP3", "FilePosition");
    EXPECT_EQ(saved, w->MP1->Position());
    QTest::qWait(800); // the recorder has what the sink played
    sound->stopRecording();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    const fixtures::Wav heard = readRecording(recording());
    const double first = fixtures::toneChangeMs(heard, 1);
    const double eleventh = fixtures::toneChangeMs(heard, 11);
    ASSERT_GT(first, 0);
    ASSERT_GT(eleventh, first);
    EXPECT_NEAR(eleventh - first, 10000 / 1.5, 150) << "10 s of the book";
    for (int second = 1; second < 11; ++second) {
        SCOPED_TRACE(second);
        const double middle = fixtures::toneChangeMs(heard, second) + 1000 / 1.5 / 2;
        const int from = int((middle - 100) * heard.rate / 1000);
        EXPECT_EQ(fixtures::dominantSecond(heard.samples.data() + from, heard.rate / 5,
                                           heard.rate, 15),
                  second)
            << "a tone at another pitch";
    }
    EXPECT_NEAR(placeHeardMs(heard, 15, 1.5), saved, kHeardToleranceMs);
}

// The timer counts only while playing, shows what is left, fades the sound
// out and pauses as Pause does; then it is off, and the next Play is heard
// at full volume. A minute of the timer lasts three seconds here.
TEST_F(ListeningTest, TheSleepTimerFadesOutAndPausesAtThePlaceHeard) {
    constexpr int kMinuteMs = 3000;
    ASSERT_TRUE(fixtures::makeToneMp3(book() + "tones.mp3", Mp3Kind::Cbr, {.seconds = 20}));
    withSoundServer();
    create(QString(), kMinuteMs);
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 300; })) << "no sound came";

    w->cxCBSleep->setCurrentIndex(w->cxCBSleep->findText("5 минут"));
    EXPECT_EQ(w->LabelSleepLeft->text(), "осталось 05:00");
    EXPECT_TRUE(w->Gauge1->toolTip().endsWith("\nТаймер сна: осталось 05:00"))
        << w->Gauge1->toolTip().toStdString();
    ASSERT_TRUE(Await([&] { return w->SleepLeftMs() < 4 * kMinuteMs; }));

    w->cxBtnPauseClick();
    const int leftWhenPaused = w->SleepLeftMs();
    QTest::qWait(1500); // a pause during which the timer must not count
    EXPECT_NEAR(w->SleepLeftMs(), leftWhenPaused, 300) << "counted while paused";
    EXPECT_EQ(w->cxCBSleep->currentText(), "5 минут");
    w->cxBtnPlayClick();

    ASSERT_TRUE(Await([&] { return pausedByWindow(); })) << "the timer did not pause";
    EXPECT_EQ(w->cxCBSleep->currentIndex(), 0) << "the timer turns itself off";
    EXPECT_EQ(w->SleepLeftMs(), -1);
    EXPECT_TRUE(w->LabelSleepLeft->text().isEmpty());
    EXPECT_FALSE(w->Gauge1->toolTip().contains("Таймер сна"));
    const int paused = w->MP1->Position();
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false),
              book() + "tones.mp3");
    EXPECT_EQ(iniInt("MP3", "FilePosition"), paused);
    EXPECT_EQ(iniInt("MP3", "FilePositionMax"), w->MP1->Length());
    QTest::qWait(800); // the recorder has what the sink played
    const double fadedEnd = lastSoundMs(readRecording(recording()));

    // Heard again at full volume.
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > paused + 800; }));
    w->cxBtnPauseClick();
    QTest::qWait(800); // the recorder has what the sink played
    sound->stopRecording();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    const fixtures::Wav heard = readRecording(recording());
    ASSERT_GT(fadedEnd, 2000);
    const double full = rmsAt(heard, fadedEnd - 2000, 300);
    ASSERT_GT(full, 0.05) << "nothing was heard before the fade";
    // The sound falls away over the last half minute, not at once: the
    // recording's end is where it sank below the noise floor, some way
    // before the pause.
    EXPECT_LT(rmsAt(heard, fadedEnd - 450, 100), 0.6 * full);
    EXPECT_GT(rmsAt(heard, fadedEnd - 450, 100), 0.05 * full);
    EXPECT_LT(rmsAt(heard, fadedEnd - 150, 100), 0.25 * full);
    EXPECT_NEAR(rmsAt(heard, lastSoundMs(heard) - 400, 200), full, 0.1 * full)
        << "the next Play is not at full volume";

    fixtures::Wav untilPause = heard;
    untilPause.samples.resize(size_t(fadedEnd * heard.rate / 1000) + 1);
    // The fade's very end is below the noise floor: the place heard is where
    // the sound was last loud enough to tell, a little before.
    const double placeHeard = placeHeardMs(untilPause, 19, 1.0);
    EXPECT_LE(placeHeard, paused + kHeardToleranceMs);
    EXPECT_GE(placeHeard, paused - kMinuteMs / 2);
}

// "To the end of the file": the book stops where the file ends, the next
// file chosen and saved for the next Play and the next start.
TEST_F(ListeningTest, TheSleepTimerToTheEndOfTheFileStopsBeforeTheNextFile) {
    for (const char* name : {"01.mp3", "02.mp3"})
        ASSERT_TRUE(fixtures::makeToneMp3(book() + name, Mp3Kind::Cbr, {.seconds = 3}));
    create("null");
    w->cxCBSleep->setCurrentIndex(w->cxCBSleep->findText("до конца файла"));
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 200; }));
    EXPECT_TRUE(w->LabelSleepLeft->text().startsWith("осталось 00:0"))
        << w->LabelSleepLeft->text().toStdString();
    ASSERT_TRUE(Await([&] { return !w->cbYesPlay->isChecked(); }));
    EXPECT_TRUE(Await([&] { return !w->MP1->IsOpen(); }, "the file let go of"));
    EXPECT_NE(w->MP1->Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(w->FLB->ItemIndex(), 1);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book() + "02.mp3");
    EXPECT_EQ(iniInt("MP3", "FilePosition"), 0);
    EXPECT_EQ(w->cxCBSleep->currentIndex(), 0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    w->cxBtnPlayClick();
    EXPECT_EQ(w->MP1->FileName(), book() + "02.mp3");
    EXPECT_EQ(w->MP1->Mode(), TMPModes::mpPlaying);
}

// The listener browses another folder while the last minutes play: the book
// still stops where its file ends, its next file chosen and saved, and
// nothing plays on unattended.
TEST_F(ListeningTest, TheSleepTimerToTheEndOfTheFileFollowsTheBookWhileBrowsing) {
    for (const char* name : {"01.mp3", "02.mp3"})
        ASSERT_TRUE(fixtures::makeToneMp3(book() + name, Mp3Kind::Cbr, {.seconds = 3}));
    const QString other = tmp.path() + "/other/";
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(fixtures::makeToneMp3(other + "x.mp3", Mp3Kind::Cbr, {.seconds = 3}));
    create("null");
    w->cxCBSleep->setCurrentIndex(w->cxCBSleep->findText("до конца файла"));
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 200; }));
    w->DLB->SetDirectory(other);
    ASSERT_TRUE(Await([&] { return !w->cbYesPlay->isChecked(); }));
    QTest::qWait(500); // room for the next file, which must not start
    EXPECT_NE(w->MP1->Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(w->FLB->FileName(), book() + "02.mp3");
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "?", false), book() + "02.mp3");
    EXPECT_EQ(iniInt("MP3", "FilePosition"), 0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// The speakers pulled out at 4x: the book pauses where it was last heard,
// not where the stream, playing on unheard into the server's stand-in, has
// got to by the time the window reads the server's report.
TEST_F(ListeningTest, AnOutputLostAtFourTimesTheSpeedSavesThePlaceHeard) {
    ASSERT_TRUE(fixtures::makeToneMp3(book() + "tones.mp3", Mp3Kind::Cbr, {.seconds = 40}));
    withSoundServer(ServerKind::PulseDesktop);
    create(QString());
    w->SetSpeedCommand(400);
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 10000; })) << "no sound came";
    ASSERT_TRUE(sound->unloadSink("speakers"));
    ASSERT_TRUE(Await([&] { return pausedByWindow(); })) << "the loss was not seen";
    sound->stopRecording();
    const double heard = placeHeardMs(readRecording(recording()), 39, 4.0);
    // What is heard trails the position by the output's latency, four times over.
    ASSERT_GT(heard, 9000);
    EXPECT_EQ(iniInt("MP3", "FilePosition"), w->MP1->Position());
    EXPECT_NEAR(iniInt("MP3", "FilePosition"), heard, 4 * kHeardToleranceMs);
}

namespace {

// The seconds of a tone book heard, one entry per change, from 100 ms pieces
// of the recording that hold sound.
std::vector<int> secondsHeard(const fixtures::Wav& w, int maxSecond) {
    std::vector<int> heard;
    const int n = w.rate / 10;
    for (int at = 0; at + n <= int(w.samples.size()); at += n) {
        if (fixtures::rms(w.samples.data() + at, n) < 0.01) continue;
        const int second = fixtures::dominantSecond(w.samples.data() + at, n, w.rate, maxSecond);
        if (heard.empty() || heard.back() != second) heard.push_back(second);
    }
    return heard;
}

// Where the heard seconds jump (anything but the next second or the same).
std::vector<std::pair<int, int>> jumpsHeard(const std::vector<int>& heard) {
    std::vector<std::pair<int, int>> jumps;
    for (size_t i = 1; i < heard.size(); ++i)
        if (heard[i] != heard[i - 1] + 1) jumps.emplace_back(heard[i - 1], heard[i]);
    return jumps;
}

} // namespace

// A skip while listening is heard at once at its new place and the book
// plays on; another book played meanwhile, the first one, chosen again in the
// list, is heard going on where it was left.
TEST_F(ListeningTest, ASkipAndABookComeBackAreHeardWhereTheyAre) {
    const QString other = tmp.path() + "/other/";
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(fixtures::makeToneMp3(book() + "a.mp3", Mp3Kind::Cbr, {.seconds = 40}));
    ASSERT_TRUE(fixtures::makeToneMp3(other + "b.mp3", Mp3Kind::Cbr, {.seconds = 40}));
    withSoundServer();
    create(QString());
    w->cxBtnPlayClick();
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > 1300; })) << "no sound came";
    ASSERT_TRUE(w->SeekByCommand(20000));
    const int skipped = w->MP1->Position();
    EXPECT_GE(skipped, 21300);
    ASSERT_TRUE(Await([&] { return w->MP1->Position() > skipped + 1500; })) << "it stopped";
    EXPECT_TRUE(w->cxBtnPause->isEnabled()) << "still playing";
    w->PauseCommand();
    const int left = w->MP1->Position();
    EXPECT_EQ(w->Books().PlaceOfFile(book() + "a.mp3")->position, left);

    w->DLB->SetDirectory(other);
    ASSERT_TRUE(Await([&] { return !w->FLB->Listing(); }));
    w->FLB->SetItemIndex(0);
    w->FLBDblClick();
    ASSERT_TRUE(
        Await([&] { return w->MP1->FileName() == other + "b.mp3" && w->MP1->Position() > 1300; }));
    w->PauseCommand();

    w->DLB->SetDirectory(book());
    ASSERT_TRUE(Await([&] { return !w->FLB->Listing(); }));
    w->FLB->SetItemIndex(0);
    w->PlayCommand();
    ASSERT_TRUE(Await([&] {
        return w->MP1->FileName() == book() + "a.mp3" && w->MP1->Position() > left + 1300;
    }));
    w->PauseCommand();
    QTest::qWait(800); // the recorder has what the sink played
    sound->stopRecording();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    const std::vector<int> heard = secondsHeard(readRecording(recording()), 39);
    const std::vector<std::pair<int, int>> jumps = jumpsHeard(heard);
    std::string said;
    for (int s : heard)
        said += std::to_string(s) + " ";
    ASSERT_EQ(jumps.size(), 3u) << said;
    EXPECT_LE(jumps[0].first, 2) << said;
    EXPECT_EQ(jumps[0].second, skipped / 1000) << "the skip heard at its place: " << said;
    EXPECT_EQ(jumps[1].second, 0) << "the other book from its beginning: " << said;
    EXPECT_EQ(jumps[2].second, left / 1000) << "the first book where it was left: " << said;
}
