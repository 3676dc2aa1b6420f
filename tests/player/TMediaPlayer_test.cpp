// The media player on real MP3 files decoded by libmpv: what is heard after a
// seek, lengths and seeks for the kinds of file audiobooks come in, the
// completion report, and files that cannot be opened.
#include "mp3/Mp3Index.h"
#include "player/MpvEngine.h"
#include "player/TMediaPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"
#include "util/Errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>

using fixtures::Mp3Kind;
using fixtures::Tones;

namespace {

constexpr int kFrameMs = 26; // one MP3 frame at 44.1 kHz
constexpr int kWaitMs = 30000;

// Files shared by all tests, each made on first use.
class Files {
  public:
    QString path(const QString& name) const { return dir_.filePath(name); }

    QString cbr() {
        return once("cbr.mp3", [](const QString& f) {
            fixtures::makeToneMp3(f, Mp3Kind::Cbr, {.seconds = 8});
        });
    }
    QString longCbr() {
        return once("long.mp3", [](const QString& f) {
            fixtures::makeToneMp3(f, Mp3Kind::Cbr, {.seconds = 20});
        });
    }
    QString vbr() {
        return once("vbr.mp3", [](const QString& f) {
            fixtures::makeToneMp3(f, Mp3Kind::Vbr, {.seconds = 9, .channels = 2});
        });
    }
    QString vbrNoXing() {
        return once("vbr-noxing.mp3", [](const QString& f) {
            fixtures::makeToneMp3(f, Mp3Kind::VbrNoXing, {.seconds = 9});
        });
    }
    // Tagged chapters merged end to end: the first header speaks for 4 s of
    // 12, and the tags of the later parts sit in the middle of the audio.
    QString joined() {
        return once("joined.mp3", [this](const QString& f) {
            const QString p1 = path("part1.mp3"), p2 = path("part2.mp3"), p3 = path("part3.mp3");
            fixtures::makeToneMp3(p1, Mp3Kind::Cbr, {.seconds = 4});
            fixtures::makeToneMp3(p2, Mp3Kind::Vbr, {.seconds = 4, .firstSecond = 4});
            fixtures::makeToneMp3(p3, Mp3Kind::Cbr, {.seconds = 4, .firstSecond = 8});
            fixtures::appendId3v1(p1);
            fixtures::prependId3v2(p2, 4096);
            fixtures::appendId3v1(p2);
            fixtures::joinFiles(f, {p1, p2, p3});
        });
    }
    QString bigTag() {
        return once("bigtag.mp3", [](const QString& f) {
            fixtures::makeToneMp3(f, Mp3Kind::Vbr, {.seconds = 6});
            fixtures::prependId3v2(f, 2 << 20);
        });
    }
    QString wav() {
        return once("tones.wav",
                    [](const QString& f) { fixtures::writeToneWav(f, {.seconds = 5}); });
    }

  private:
    QString once(const char* name, const std::function<void(const QString&)>& make) {
        const QString f = path(QString::fromLatin1(name));
        if (!QFile::exists(f)) make(f);
        return f;
    }
    QTemporaryDir dir_;
};
Files* files = nullptr;

class PlayerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { files = new Files; }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
};

TMediaPlayerOptions silent(bool untimed = false) {
    return {QStringLiteral("null"), QString(), untimed};
}

std::unique_ptr<TMediaPlayer> openPlayer(const QString& file, TMediaPlayerOptions options) {
    auto p = std::make_unique<TMediaPlayer>(std::move(options));
    p->SetFileName(file);
    p->Open();
    return p;
}

// Counts the completion reports of a player and waits for them, boundedly.
class Reports : public QObject {
  public:
    explicit Reports(TMediaPlayer& p) : player(p) {
        connect(&p, &TMediaPlayer::OnNotify, this, [this] {
            values.push_back(player.NotifyValue());
            if (loop) loop->quit();
        });
    }
    // The first report not yet taken, or nothing after kWaitMs.
    std::optional<TMPNotifyValues> next() {
        if (values.size() <= taken) {
            QEventLoop l;
            loop = &l;
            QTimer::singleShot(kWaitMs, &l, &QEventLoop::quit);
            l.exec();
            loop = nullptr;
        }
        if (values.size() <= taken) return std::nullopt;
        return values[taken++];
    }
    // Runs what is already queued, without waiting for anything new.
    size_t settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return values.size();
    }
    TMediaPlayer& player;
    std::vector<TMPNotifyValues> values;
    size_t taken = 0;
    QEventLoop* loop = nullptr;
};

// What the pcm output heard of a play from fromMs to the end of the file.
fixtures::Wav hear(const QString& file, int fromMs, double speed = 1.0) {
    const QString wav = files->path("heard.wav");
    QFile::remove(wav);
    {
        auto p = openPlayer(file, {QStringLiteral("pcm"), wav, true});
        p->SetSpeed(speed);
        p->SetPosition(fromMs);
        EXPECT_EQ(p->Position(), fromMs);
        Reports reports(*p);
        p->Play();
        EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful) << "the play did not end";
    } // the WAV is complete once the output closes
    return fixtures::readWav(wav);
}

TEST_F(PlayerTest, PlaysTheToneOfTheSecondItWasMovedTo) {
    const fixtures::Wav w = hear(files->cbr(), 4000);
    ASSERT_GT(w.rate, 0) << "no WAV written";
    const int n = w.rate / 10; // the first 100 ms
    ASSERT_GE(int(w.samples.size()), n);
    // Decoding begun cold at the target frame would start with silence.
    EXPECT_GT(fixtures::rms(w.samples.data(), w.rate / 200), 0.3) << "quiet start after the seek";
    EXPECT_EQ(fixtures::dominantSecond(w.samples.data(), n, w.rate, 7), 4);
    EXPECT_NEAR(w.ms(), 4000, kFrameMs) << "what was heard after 4000 ms of 8 s";
}

// At any speed the book keeps its time and its voice: from 2 s of the 8 s
// file, 6 s of the book come out in 6 s / speed, each second's tone at its own
// pitch.
TEST_F(PlayerTest, ASpeedShortensWhatIsHeardNotTheBook) {
    for (const double speed : {0.5, 1.5, 2.0, 4.0}) {
        SCOPED_TRACE(speed);
        const fixtures::Wav w = hear(files->cbr(), 2000, speed);
        ASSERT_GT(w.rate, 0) << "no WAV written";
        // The reads below reach into the recording's last second.
        ASSERT_NEAR(w.ms(), 6000 / speed, 60);
        const double third = fixtures::toneChangeMs(w, 3);
        const double sixth = fixtures::toneChangeMs(w, 6);
        ASSERT_GT(third, 0);
        EXPECT_NEAR(sixth - third, 3000 / speed, 30);
        for (int second = 2; second < 8; ++second) {
            SCOPED_TRACE(second);
            const double middle = (second - 1.5) * 1000 / speed;
            const int n = int(w.rate * 0.25 / speed);
            EXPECT_EQ(fixtures::dominantSecond(w.samples.data() + int(middle * w.rate / 1000) - n / 2,
                                               n, w.rate, 7),
                      second);
        }
    }
}

struct KindCase {
    const char* name;
    QString (Files::*file)();
    int seconds;
};
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class LengthAndSeek : public PlayerTest, public ::testing::WithParamInterface<KindCase> {};

// Length within a frame of the encoded audio, and a seek to 100 ms before a
// tone change deep in the file hears that change 100 ms later, within a frame.
TEST_P(LengthAndSeek, AreExactToAFrame) {
    const KindCase& c = GetParam();
    const QString file = (files->*c.file)();
    {
        // A walk that outlasts Open's short wait (a slow build) makes the length exact later.
        auto p = openPlayer(file, silent());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return std::abs(p->Length() - c.seconds * 1000) <= kFrameMs; }, kWaitMs))
            << p->Length();
    }
    const int change = c.seconds - 2;
    const fixtures::Wav w = hear(file, change * 1000 - 100);
    ASSERT_GT(w.rate, 0) << "no WAV written";
    EXPECT_NEAR(fixtures::toneChangeMs(w, change), 100, kFrameMs);
    EXPECT_NEAR(w.ms(), 2100, kFrameMs) << "heard from the seek to the end";
}

INSTANTIATE_TEST_SUITE_P(Kinds, LengthAndSeek,
                         ::testing::Values(KindCase{"Cbr", &Files::cbr, 8},
                                           KindCase{"VbrXing", &Files::vbr, 9},
                                           KindCase{"VbrNoXing", &Files::vbrNoXing, 9},
                                           KindCase{"Joined", &Files::joined, 12},
                                           KindCase{"BigId3v2Tag", &Files::bigTag, 6},
                                           KindCase{"NotMpegWav", &Files::wav, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, PlayToTheEndLeavesPositionAtLengthAndReportsOnce) {
    auto p = openPlayer(files->cbr(), silent(true));
    Reports reports(*p);
    p->SetPosition(6000);
    p->Play();
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful);
    EXPECT_EQ(p->Position(), p->Length());
    EXPECT_NE(p->Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(reports.settle(), 1u);

    // Played again from its end, the file starts over and ends once more.
    p->Play();
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful);
    EXPECT_EQ(p->Position(), p->Length());
    EXPECT_EQ(reports.settle(), 2u);
}

// In real time mpv flags the end of file before the last samples are heard;
// the play must still run out and only then show the length.
TEST_F(PlayerTest, PlayInRealTimeRunsOutBeforeShowingTheLength) {
    auto p = openPlayer(files->cbr(), silent());
    Reports reports(*p);
    p->SetPosition(p->Length() - 600);
    p->Play();
    // Sampled as the window samples it: while the file plays, never its length.
    int samples = 0, atLength = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (p->Mode() != TMPModes::mpPlaying) return;
        ++samples;
        if (p->Position() >= p->Length()) ++atLength;
    });
    sampler.start(10);
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful);
    sampler.stop();
    EXPECT_GT(samples, 10);
    EXPECT_EQ(atLength, 0) << "of " << samples << " samples";
    EXPECT_EQ(p->Position(), p->Length());
    EXPECT_EQ(p->Mode(), TMPModes::mpStopped);
}

TEST_F(PlayerTest, PlayAtTheEndStartsFromTheBeginning) {
    auto p = openPlayer(files->longCbr(), silent());
    p->SetPosition(p->Length());
    EXPECT_EQ(p->Position(), p->Length());
    p->Play();
    EXPECT_EQ(p->Mode(), TMPModes::mpPlaying);
    EXPECT_LT(p->Position(), 5000);
    p->Pause();
    EXPECT_EQ(p->Mode(), TMPModes::mpPaused);
    EXPECT_LT(p->Position(), 5000);
}

// Each command that cuts a notified play short reports it once, not as a success.
TEST_F(PlayerTest, PlayCutShortReportsOnceAndNotSuccessful) {
    const std::vector<std::pair<const char*, std::function<void(TMediaPlayer&)>>> cuts = {
        {"Pause", [](TMediaPlayer& p) { p.Pause(); }},
        {"Stop", [](TMediaPlayer& p) { p.Stop(); }},
        {"Close", [](TMediaPlayer& p) { p.Close(); }},
        {"Open",
         [](TMediaPlayer& p) {
             p.SetFileName(files->cbr());
             p.Open();
         }},
    };
    for (const auto& [name, cut] : cuts) {
        SCOPED_TRACE(name);
        auto p = openPlayer(files->longCbr(), silent());
        Reports reports(*p);
        p->SetPosition(1000);
        p->Play();
        p->SetNotify(true);
        EXPECT_EQ(p->Mode(), TMPModes::mpPlaying);
        p->SetNotify(false);
        cut(*p);
        EXPECT_NE(p->Mode(), TMPModes::mpPlaying);
        const auto value = reports.next();
        ASSERT_TRUE(value.has_value()) << "no report";
        EXPECT_NE(*value, TMPNotifyValues::nvSuccessful);
        EXPECT_EQ(reports.settle(), 1u);
    }
}

TEST_F(PlayerTest, NotifyIsUsedUpByOneCommand) {
    auto p = openPlayer(files->cbr(), silent(true));
    Reports reports(*p);
    p->SetNotify(true);
    p->SetPosition(1000); // reports, as asked
    p->SetPosition(2000); // nothing pending: a position write does not report
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful);
    EXPECT_EQ(reports.settle(), 1u);

    p->SetNotify(false);
    p->Play(); // asked not to report, so its end goes unreported
    p->SetNotify(true);
    p->SetPosition(7000); // ...while this one is reported
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful);
    EXPECT_EQ(reports.settle(), 2u);
}

TEST_F(PlayerTest, PositionWritesOutsideTheFileAreIgnored) {
    auto p = openPlayer(files->cbr(), silent());
    p->SetPosition(2500);
    for (int bad : {-1, -500, p->Length() + 1, 1 << 30}) {
        p->SetPosition(bad);
        EXPECT_EQ(p->Position(), 2500) << bad;
    }
}

TEST_F(PlayerTest, CommandsWithoutAFileRaiseAndNothingPlays) {
    TMediaPlayer p(silent());
    p.SetFileName(files->cbr());
    EXPECT_THROW(p.Play(), VorlekError);
    EXPECT_THROW(p.Pause(), VorlekError);
    EXPECT_THROW(p.Stop(), VorlekError);
    EXPECT_THROW(p.Length(), VorlekError);
    EXPECT_THROW(p.SetPosition(0), VorlekError);
    EXPECT_NO_THROW(p.Close());
    EXPECT_EQ(p.Position(), 0);
    EXPECT_FALSE(p.IsOpen());
    EXPECT_NE(p.Mode(), TMPModes::mpPlaying);

    p.Open();
    p.Play();
    p.Close();
    EXPECT_FALSE(p.IsOpen());
    EXPECT_NE(p.Mode(), TMPModes::mpPlaying);
    EXPECT_EQ(p.FileName(), files->cbr());
}

TEST_F(PlayerTest, BadFilesRaiseAnErrorNamingTheFileAndLeaveThePlayerUsable) {
    const QString dir = files->path("bad");
    QDir().mkpath(dir);
    auto make = [&](const char* name, const QByteArray& content) {
        const QString path = dir + '/' + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    };
    struct Bad {
        const char* what;
        QString path;
        QString why = {}; // what the message says of the file, where it is the checks' to say
    };
    std::vector<Bad> bad = {
        {"missing", dir + "/missing.mp3", QStringLiteral("файл не существует.")},
        {"empty", make("empty.mp3", {}), QStringLiteral("файл пуст.")},
        {"text", make("text.mp3", "Chapter one.\nIt was a dark and stormy night.\n")},
        {"playlist", make("list.mp3", "#EXTM3U\n" + QFile::encodeName(files->cbr()) + "\n")},
        {"folder", files->path("folder.mp3"), QStringLiteral("это папка, а не звуковой файл.")},
        {"fifo", dir + "/fifo.mp3", QStringLiteral("это не обычный файл.")},
    };
    QDir().mkpath(files->path("folder.mp3"));
    ::mkfifo(QFile::encodeName(dir + "/fifo.mp3").constData(), 0644);
    if (!testsupport::runningAsRoot()) {
        const QString locked = dir + "/locked.mp3";
        QFile::copy(files->cbr(), locked);
        QFile::setPermissions(locked, {});
        bad.push_back({"unreadable", locked, QStringLiteral("нет прав на чтение.")});
    }

    TMediaPlayer p(silent());
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        p.SetFileName(b.path);
        // A file that is not MPEG audio is the engine's to refuse, after Open
        // returned: the player closes it, saying why.
        QString why;
        try {
            p.Open();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !p.IsOpen(); }, 10000)) << "opened";
            why = p.TakeFailure();
        } catch (const VorlekError& e) {
            why = e.message();
            EXPECT_TRUE(why.endsWith(b.why)) << why.toStdString();
        }
        EXPECT_TRUE(why.contains(b.path)) << why.toStdString();
        EXPECT_FALSE(p.IsOpen());
        EXPECT_NE(p.Mode(), TMPModes::mpPlaying);
        EXPECT_THROW(p.Length(), VorlekError);

        p.SetFileName(files->cbr());
        ASSERT_NO_THROW(p.Open());
        EXPECT_NEAR(p.Length(), 8000, kFrameMs);
        p.SetPosition(3000);
        EXPECT_EQ(p.Position(), 3000);
    }
}

// A look ahead at a file that has answered is what the file was then: a
// new look at it looks again, and the Open after it finds the file as it is
// now (there, or another file under that name).
TEST_F(PlayerTest, ALookAheadAgainAfterAnAnswerSeesTheFileAsItIsNow) {
    const QString file = files->path("looked-at.mp3");
    QFile::remove(file);
    TMediaPlayer p(silent());
    struct Step {
        const char* what;
        QString source; // copied under the name before the look; none: no file
        int lengthMs;   // -1: the Open fails
    };
    for (const Step& s : {Step{"missing", {}, -1}, Step{"there", files->cbr(), 8000},
                          Step{"replaced", files->longCbr(), 20000}}) {
        SCOPED_TRACE(s.what);
        QFile::remove(file);
        if (!s.source.isEmpty()) {
            ASSERT_TRUE(QFile::copy(s.source, file));
        }
        p.LookAhead(file);
        ASSERT_TRUE(p.LookedAhead(file, kWaitMs));
        p.SetFileName(file);
        if (s.lengthMs < 0) {
            EXPECT_THROW(p.Open(), VorlekError);
            p.LookAhead(file); // answered, and left there for the next look
            ASSERT_TRUE(p.LookedAhead(file, kWaitMs));
            continue;
        }
        ASSERT_NO_THROW(p.Open());
        EXPECT_NEAR(p.Length(), s.lengthMs, kFrameMs);
        p.Close();
        p.LookAhead(file);
        ASSERT_TRUE(p.LookedAhead(file, kWaitMs));
    }
}

// The engine's steps as its listener hears them.
struct EngineAnswers : MpvEngine::Listener {
    int loaded = 0, failed = 0, seeked = 0, dropped = 0;
    void engineLoaded(bool ok, int) override { ++(ok ? loaded : failed); }
    void engineSeeked() override { ++seeked; }
    void engineDropped(int) override { ++dropped; }
    void engineChanged() override {}
    void engineAbandoned() override {}
};

// The commands of one handler (open, move) become one load at the place the
// last of them asks for: a seek while the load waits to be issued moves its
// start, and the file is held there, not at the load's first place.
TEST_F(PlayerTest, ASeekWhileTheLoadWaitsMovesTheLoadsStart) {
    QString why;
    std::shared_ptr<MpvEngine::Instance> instance =
        MpvEngine::create(EngineOptions{QStringLiteral("null"), QString(), false}, why);
    ASSERT_TRUE(instance) << why.toStdString();
    const int fd = ::open(QFile::encodeName(files->cbr()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::shared_ptr<const mp3::Index> index = mp3::Index::open(fd, std::string()).index;
    ASSERT_TRUE(index);
    EngineAnswers answers;
    MpvEngine engine(answers);
    engine.adopt(instance);
    for (const int to : {3000, 5000}) {
        SCOPED_TRACE(to);
        answers.loaded = answers.failed = answers.seeked = answers.dropped = 0;
        engine.loadTimeline(index, 1000);
        engine.seek(2000);
        engine.seek(to);
        EXPECT_EQ(engine.heading(), to);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !engine.busy(); }, kWaitMs));
        EXPECT_EQ(answers.loaded, 1);
        EXPECT_EQ(answers.seeked, 0) << "the seeks became the load's start";
        EXPECT_EQ(engine.place(), to);
        ASSERT_TRUE(engine.timePos().has_value());
        EXPECT_NEAR(*engine.timePos() * 1000, to, kFrameMs);
    }
    engine.unload();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !engine.busy(); }, kWaitMs));
}

// A medium failing just as a book is opened: the walk's reads and the
// engine's alike fail. The listener hears of the file that cannot be read,
// neither of the engine nor of a sound output, and no play is pending.
TEST_F(PlayerTest, AMediumFailingAsTheBookOpensIsTheFilesFault) {
    SKIP_WITHOUT_SLOW_MEDIUM();
    QTemporaryDir source;
    ASSERT_TRUE(
        fixtures::makeToneMp3(source.filePath("book.mp3"), Mp3Kind::VbrNoXing, {.seconds = 60}));
    testsupport::SlowMedium medium(source.path(), 4e6);
    ASSERT_TRUE(medium.mount());
    TMediaPlayer p(silent());
    Reports reports(p);
    p.SetFileName(medium.path("book.mp3"));
    ASSERT_NO_THROW(p.Open());
    ASSERT_TRUE(medium.fail());
    p.SetNotify(true);
    p.Play();
    EXPECT_EQ(reports.next(), TMPNotifyValues::nvFailure);
    const QString why = p.TakeFailure();
    EXPECT_TRUE(why.startsWith(QStringLiteral("Не удалось прочитать"))) << why.toStdString();
    EXPECT_TRUE(why.contains(medium.path("book.mp3"))) << why.toStdString();
    EXPECT_NE(p.Mode(), TMPModes::mpPlaying);
    EXPECT_FALSE(p.IsOpen());
    medium.release();
}

// The player on the desktop's output, pointed at a private sound server for
// as long as it lives.
class OnASoundServer : public PlayerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_ = std::make_unique<testsupport::SoundServer>(dir_.path());
        // Its only device gone, the server puts the stream on its stand-in.
        ASSERT_TRUE(server_->start({"one"}, {"module-always-sink", "module-rescue-streams"}))
            << server_->failure().toStdString();
        const QProcessEnvironment env = server_->clientEnvironment();
        for (const QString& name : env.keys()) {
            saved_.emplace_back(name.toLocal8Bit(), qgetenv(name.toLocal8Bit().constData()));
            qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name.constData());
            else
                qputenv(name.constData(), value);
        }
        server_.reset();
    }
    QTemporaryDir dir_;
    std::unique_ptr<testsupport::SoundServer> server_;
    std::vector<std::pair<QByteArray, QByteArray>> saved_;
};

// The server's word that the device went is handled late when the window is
// busy; the sound went on meanwhile, unheard, on the stand-in. The place the
// player pauses at is where the device went, not where the word was read.
TEST_F(OnASoundServer, ADeviceGoneIsPausedAtWhereItWentHoweverLateTheWordIsRead) {
    auto p = openPlayer(files->longCbr(), {});
    p->Play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->Position() > 1000; }, kWaitMs))
        << p->TakeFailure().toStdString();
    ASSERT_EQ(server_->sinksOf("Vorlek"), QStringList{"one"})
        << server_->streamClients().join(", ").toStdString();
    const int before = p->Position();
    QElapsedTimer unloading;
    unloading.start();
    ASSERT_TRUE(server_->unloadSink("one"));
    const int gone = before + int(unloading.elapsed());
    // The window busy: nothing of the server's word is handled meanwhile.
    constexpr int kBusyMs = 3000;
    QThread::msleep(kBusyMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->Mode() == TMPModes::mpPaused; }, kWaitMs));
    EXPECT_TRUE(p->TakeFailure().startsWith(QStringLiteral("Пропал вывод звука")));
    EXPECT_GE(p->Position(), before - 300);
    EXPECT_LE(p->Position(), gone + 1000)
        << "paused " << p->Position() - gone << " ms past where the device went";
}

// The device gone while the book is paused: the file is let go of with its
// stream, and Play, with only the server's stand-in left, says at once that
// there is no output, the place kept.
TEST_F(OnASoundServer, ADeviceGoneWhilePausedLetsPlaySayThereIsNoOutput) {
    auto p = openPlayer(files->longCbr(), {});
    p->Play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->Position() > 1000; }, kWaitMs))
        << p->TakeFailure().toStdString();
    p->Pause();
    const int place = p->Position();
    ASSERT_EQ(server_->sinksOf("Vorlek"), QStringList{"one"});
    ASSERT_TRUE(server_->unloadSink("one"));
    // The player lets go of its stream once it hears of the loss.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->sinksOf("Vorlek").isEmpty(); }, kWaitMs));
    EXPECT_TRUE(p->TakeFailure().isEmpty()) << "nothing to say while paused";

    int paused = 0;
    QObject::connect(p.get(), &TMediaPlayer::OnPausedByItself, [&] { ++paused; });
    p->Play();
    // Well before a silent medium would be blamed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return paused > 0; }, 5000))
        << "Play went on with no output, saying nothing";
    EXPECT_TRUE(p->TakeFailure().startsWith(QStringLiteral("Нет вывода звука")));
    EXPECT_EQ(p->Mode(), TMPModes::mpPaused);
    EXPECT_EQ(p->Position(), place);
}

// Just after a resume the engine may report a place up to its output buffer
// before the one it resumed from; the sound never goes back there, and
// neither does the position shown.
TEST_F(OnASoundServer, ThePositionNeverGoesBehindWhereAPlayResumed) {
    auto p = openPlayer(files->longCbr(), {});
    // Many resumes: the engine's early word comes in only some of them.
    for (const int from : {5000, 9000, 2000, 12000, 7000, 3000, 15000, 1000, 10000, 4000, 13000,
                           6000, 16000, 8000, 11000}) {
        SCOPED_TRACE(from);
        p->SetPosition(from);
        p->Play();
        EXPECT_EQ(p->Position(), from);
        QElapsedTimer played;
        played.start();
        int last = from;
        // The first play also opens the output: the sound may take a while to start.
        while (played.elapsed() < 600 || (last == from && played.elapsed() < kWaitMs)) {
            QCoreApplication::processEvents();
            last = p->Position();
            ASSERT_GE(last, from) << "after " << played.elapsed() << " ms";
        }
        EXPECT_GT(last, from) << "the play did not move";
        p->Pause();
    }
}

} // namespace

// A file loaded ahead (PreLoad), walked ahead of the player (WalkAhead), or
// kept loaded by Close is reused by an Open of the same unchanged file; what is
// heard must still start where the commands after that Open say, and a file
// changed meanwhile, or another file, must be read anew.
enum class Meanwhile {
    Nothing,
    Rewritten, // the file is replaced by one of tones 10..17 after PreLoad
    Other,     // at once another file, of tones 10..17, is opened instead
};
struct ReuseCase {
    const char* name;
    Mp3Kind kind;
    bool preloaded; // PreLoad before the Open
    int setTo;      // the SetPosition after Open, -1 for none
    Meanwhile meanwhile;
    int expectedSecond;
    bool walkedAhead = false; // WalkAhead before the player exists
};
void PrintTo(const ReuseCase& c, std::ostream* os) {
    *os << c.name;
}
class PreLoaded : public PlayerTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(PreLoaded, IsHeardFromWhereTheCommandsAfterOpenSay) {
    const ReuseCase& c = GetParam();
    const QString file = files->path(QStringLiteral("preload-%1.mp3").arg(c.name));
    ASSERT_TRUE(fixtures::makeToneMp3(file, c.kind, {.seconds = 8}));
    const QString wav = files->path("preloaded.wav");
    QFile::remove(wav);
    {
        if (c.walkedAhead) TMediaPlayer::WalkAhead(file);
        TMediaPlayer p({QStringLiteral("pcm"), wav, true});
        const QString other = file + ".other.mp3";
        if (c.meanwhile == Meanwhile::Other) {
            ASSERT_TRUE(fixtures::makeToneMp3(other, c.kind, {.seconds = 8, .firstSecond = 10}));
        }
        if (c.preloaded) p.PreLoad(file);
        if (c.meanwhile == Meanwhile::Rewritten) {
            // Most likely the preload has loaded the old file by now; the
            // result must be the same if not.
            QThread::msleep(1000);
            const QString next = file + ".new";
            ASSERT_TRUE(fixtures::makeToneMp3(next, c.kind,
                                              {.seconds = 8, .firstSecond = 10}));
            ASSERT_TRUE(QFile::remove(file) && QFile::rename(next, file));
        }
        p.SetFileName(c.meanwhile == Meanwhile::Other ? other : file);
        p.Open();
        EXPECT_EQ(p.Position(), 0);
        if (c.setTo >= 0) {
            p.SetPosition(c.setTo);
            EXPECT_EQ(p.Position(), c.setTo);
        }
        Reports reports(p);
        p.Play();
        EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful) << "the play did not end";
    }
    const fixtures::Wav w = fixtures::readWav(wav);
    ASSERT_GT(w.rate, 0) << "no WAV written";
    const int n = w.rate / 10;
    ASSERT_GE(int(w.samples.size()), n);
    EXPECT_EQ(fixtures::dominantSecond(w.samples.data(), n, w.rate, 17), c.expectedSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreLoaded,
    ::testing::Values(
        ReuseCase{"SetToTheRestoredPlace", Mp3Kind::Cbr, true, 4000, Meanwhile::Nothing, 4},
        ReuseCase{"SetElsewhere", Mp3Kind::Cbr, true, 2000, Meanwhile::Nothing, 2},
        ReuseCase{"NoSetPlaysFromTheStart", Mp3Kind::Cbr, true, -1, Meanwhile::Nothing, 0},
        ReuseCase{"RewrittenFileIsReadAnew", Mp3Kind::Cbr, true, 4000, Meanwhile::Rewritten, 14},
        ReuseCase{"AnotherFileOpenedInstead", Mp3Kind::Cbr, true, 4000, Meanwhile::Other, 14},
        // Walked whole while libmpv starts: loaded ahead, then moved to the exact place.
        ReuseCase{"WalkedFileAtTheRestoredPlace", Mp3Kind::VbrNoXing, true, 4000,
                  Meanwhile::Nothing, 4},
        ReuseCase{"RewrittenWalkedFileIsReadAnew", Mp3Kind::VbrNoXing, true, 4000,
                  Meanwhile::Rewritten, 14},
        // The walk started before the player is taken over by its first load.
        ReuseCase{"WalkedAheadThenPreloaded", Mp3Kind::VbrNoXing, true, 4000, Meanwhile::Nothing, 4,
                  true},
        ReuseCase{"WalkedAheadThenOpened", Mp3Kind::VbrNoXing, false, 4000, Meanwhile::Nothing, 4,
                  true},
        ReuseCase{"WalkedAheadRewrittenIsReadAnew", Mp3Kind::VbrNoXing, true, 4000,
                  Meanwhile::Rewritten, 14, true},
        ReuseCase{"WalkedAheadAnotherFileOpened", Mp3Kind::VbrNoXing, true, 4000, Meanwhile::Other,
                  14, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Close keeps the file loaded for an Open of the same file; the reopened file
// plays from where that Open and SetPosition say, not from where it stopped,
// and a file touched meanwhile is opened anew.
TEST_F(PlayerTest, ReopenedFilePlaysFromItsNewPlace) {
    TMediaPlayer p(silent());
    p.SetFileName(files->longCbr());
    p.Open();
    const int length = p.Length();
    p.SetPosition(15000);
    p.Play();
    EXPECT_GE(p.Position(), 15000);
    p.Stop();
    p.Close();
    EXPECT_FALSE(p.IsOpen());
    EXPECT_EQ(p.Mode(), TMPModes::mpNotReady);

    p.Open();
    EXPECT_EQ(p.Position(), 0);
    EXPECT_EQ(p.Length(), length);
    p.Play();
    EXPECT_LT(p.Position(), 5000) << "played on from where it was stopped";
    p.Pause();
    const int paused = p.Position();
    p.Close();

    // Another place, then a file changed under the kept one.
    p.Open();
    p.SetPosition(paused + 3000);
    p.Play();
    EXPECT_GE(p.Position(), paused + 3000);
    EXPECT_LT(p.Position(), paused + 8000);
    p.Close();
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(files->longCbr()).constData(), times, 0), 0);
    p.Open();
    p.SetPosition(10000);
    p.Play();
    EXPECT_GE(p.Position(), 10000);
    EXPECT_LT(p.Position(), 15000);
}

// The file kept loaded after a Close is let go of a few seconds later: a
// listener who stopped can unmount the stick the book is on.
TEST_F(PlayerTest, AClosedFileIsLetGoOfSoon) {
    const auto holds = [](const QString& file) {
        const QString real = QFileInfo(file).canonicalFilePath();
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error) == real.toStdString())
                return true;
        return false;
    };
    TMediaPlayer p(silent());
    p.SetFileName(files->longCbr());
    p.Open();
    p.Play();
    p.Stop();
    p.Close();
    EXPECT_TRUE(holds(files->longCbr())) << "not kept for an Open of the same file";
    QEventLoop wait;
    QTimer::singleShot(8000, &wait, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (!holds(files->longCbr()))
            wait.quit();
    });
    poll.start(100);
    wait.exec();
    EXPECT_FALSE(holds(files->longCbr())) << "still held 8 s after the Close";
    p.Open();
    p.Play();
    EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
}

// A book whose frames are still being walked when it is loaded ahead: this
// test runs again in a copy of this program that reads the book as from a
// slow medium. The walk starts before the player exists, as at the program's
// start, and the player's load ahead takes it over (with no event loop, no
// window: the engine must not wait for one). The place asked for is not
// indexed yet, so nothing may be loaded there by guess: the place is awaited,
// then heard exactly, and the sound ends at the end the walk found. At the
// next load the kept index lets the book be loaded ahead at its place at once.
TEST_F(PlayerTest, ABookStillWalkedIsHeardFromItsExactPlaceAndKeptForTheNextLoad) {
    // Four one-minute parts joined: the place at 80 % is reached after some
    // three seconds of walking. (The places sit half a second into a tone:
    // each part's encoder padding moves the later parts' tones a little.)
    constexpr int kPartSeconds = 60, kParts = 4, kAtMs = 192500, kKeptAtMs = 215500;
    const QByteArray book = qgetenv("VORLEK_SLOW_BOOK");
    if (book.isEmpty()) {
        const QString file = files->path("slow-book.mp3");
        const QString part = files->path("slow-part.mp3");
        ASSERT_TRUE(fixtures::makeToneMp3(part, Mp3Kind::VbrNoXing, {.seconds = kPartSeconds}));
        ASSERT_TRUE(fixtures::joinFiles(file, QStringList(kParts, part)));
        // A walk of about four seconds.
        QProcessEnvironment env = testsupport::slowReadsOf(file, QFileInfo(file).size() / 4e6);
        env.insert("VORLEK_SLOW_BOOK", QFile::encodeName(file));
        const testsupport::RunResult r = testsupport::run(
            QCoreApplication::applicationFilePath(),
            {"--gtest_filter=PlayerTest.ABookStillWalkedIsHeardFromItsExactPlaceAndKeptForTheNextLoad"},
            false, 90000, env);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        return;
    }
    const QString file = QFile::decodeName(book);
    const auto heard = [&](int at, bool awaited) {
        const QString wav = files->path("slow.wav");
        QFile::remove(wav);
        int length = 0;
        {
            if (awaited) TMediaPlayer::WalkAhead(file);
            TMediaPlayer p({QStringLiteral("pcm"), wav, true});
            p.PreLoad(file);
            p.SetFileName(file);
            p.Open();
            p.SetPosition(at);
            EXPECT_EQ(p.Position(), at);
            if (awaited)
                EXPECT_GE(p.Reading(), 0) << "the walk had reached the place: make the medium slower";
            else
                EXPECT_EQ(p.Reading(), -1);
            Reports reports(p);
            p.Play();
            if (awaited) {
                EXPECT_EQ(p.Position(), at);
            }
            EXPECT_EQ(reports.next(), TMPNotifyValues::nvSuccessful) << "the play did not end";
            length = p.Length();
        }
        EXPECT_NEAR(length, kParts * kPartSeconds * 1000, 1000);
        const fixtures::Wav w = fixtures::readWav(wav);
        EXPECT_GT(w.rate, 0) << "no WAV written";
        if (w.rate <= 0 || int(w.samples.size()) < w.rate / 10) return;
        EXPECT_EQ(fixtures::dominantSecond(w.samples.data(), w.rate / 10, w.rate, kPartSeconds - 1),
                  at / 1000 % kPartSeconds);
        // The end given to the engine once the walk ends; heard at once, as
        // this output plays, the last packet's padding may come first.
        EXPECT_GE(w.ms(), length - at - kFrameMs);
        EXPECT_LE(w.ms(), length - at + 125 + kFrameMs);
    };
    {
        SCOPED_TRACE("walked while it plays");
        heard(kAtMs, true);
    }
    {
        SCOPED_TRACE("kept index");
        heard(kKeptAtMs, false);
    }
}
