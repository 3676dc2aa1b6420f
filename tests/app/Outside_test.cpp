// A book opened from outside the window: named on the command line, handed
// over by a second start, and the options that answer without a window.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SoundServer.h"
#include "util/__Files.h"

#include <QUrl>

using namespace testsupport;

namespace {

class OutsideRun : public ProgramCopy {
  protected:
    QString book() const { return tmp.path() + "/Книга/"; }
    QString other() const { return tmp.path() + "/Другое/"; }
    QString secondLog() const { return tmp.path() + "/second.log"; }
    int iniInt() const { return GetFromINI_IntegerParamDef(ini(), "PRG", "ItsFirstExec", -12345); }

    void SetUp() override {
        ProgramCopy::SetUp();
        ASSERT_TRUE(QDir().mkpath(book()));
        ASSERT_TRUE(QDir().mkpath(other()));
        // Listed 10, 11, 2 by digits one at a time; 2, 10, 11 by number.
        ASSERT_TRUE(
            fixtures::makeToneMp3(book() + "2.mp3", fixtures::Mp3Kind::Cbr, {.seconds = 30}));
        for (const char* name : {"10.mp3", "11.mp3"})
            ASSERT_TRUE(QFile::copy(book() + "2.mp3", book() + name));
        ASSERT_TRUE(fixtures::writeToneWav(other() + "речь.wav", {.seconds = 30}));
        // The start-up would resume another file of the book by itself.
        writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" + book() +
                             "11.mp3\nFilePosition=0\nFilePositionMax=30000\n");
    }

    bool plays(const QString& file) {
        return waitFor([&] {
            const auto s = state();
            return s.value("file") == file && s.value("mode") == "playing";
        });
    }
    std::string report() const {
        return (readText(stateFile()) + "messages:\n" + readText(log())).toStdString();
    }

    // A second start with `args`: it must end at once, without a word.
    ::testing::AssertionResult handedOver(const QStringList& args) {
        auto second = start(secondLog(), {}, {}, args);
        if (!second->waitForFinished(15000))
            return ::testing::AssertionFailure() << "the second start did not end";
        if (second->exitCode() != 0)
            return ::testing::AssertionFailure() << "exit code " << second->exitCode();
        if (QFile::exists(secondLog()))
            return ::testing::AssertionFailure()
                   << "it said: " << readText(secondLog()).toStdString();
        return ::testing::AssertionSuccess();
    }
};

} // namespace

// Neither option needs a display: a start that made a window would fail here.
TEST_F(OutsideRun, HelpAndVersionPrintAndEndWithoutAWindow) {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", ":999");
    env.insert("WAYLAND_DISPLAY", "");
    env.insert("XDG_RUNTIME_DIR", runtimeDir());
    env.insert("VORLEK_STATE_FILE", stateFile());
    const struct {
        QString option;
        QString says;
    } rows[] = {{"--help", "--version"}, {"-h", "ФАЙЛ"}, {"--version", "1.02"}, {"-v", "Vorlek"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option.toStdString());
        const RunResult r =
            run(dir() + "vorlek", {row.option, book() + "2.mp3"}, false, 15000, env);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(row.says)) << r.out.toStdString();
    }
    EXPECT_FALSE(QFile::exists(stateFile())) << "a window came up";
    EXPECT_FALSE(QFile::exists(runtimeDir() + "/vorlek.lock")) << "the lock was taken";
    EXPECT_EQ(iniInt(), 0) << "the settings were touched";
}

// Named on the command line, a file plays instead of the book the start-up
// resumes; a second start hands over a file of another type (as a URI, the
// way the desktop names it), then a folder by a relative name (the file its
// book's place is in, at that place), then a name that is not there: each
// ends at once without a word, and the running copy plays what it was handed.
TEST_F(OutsideRun, ANamedFilePlaysAndASecondStartHandsItsOwnOver) {
    program = start(log(), stateFile(), {}, {book() + "10.mp3"});
    ASSERT_TRUE(plays(book() + "10.mp3")) << report();
    QThread::msleep(1500); // past the first clock tick, which resumes by itself
    EXPECT_EQ(state().value("file"), book() + "10.mp3") << report();
    const int heard = state().value("position").toInt();
    EXPECT_GT(heard, 1000) << report();

    const QString wav = other() + "речь.wav";
    ASSERT_TRUE(handedOver({QUrl::fromLocalFile(wav).toString(QUrl::FullyEncoded)}));
    EXPECT_TRUE(plays(wav)) << "a file that is not MP3 opens under all files\n" << report();

    const QString here = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    const auto handed = handedOver({"Книга"});
    QDir::setCurrent(here);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(plays(book() + "10.mp3")) << report();
    EXPECT_GE(state().value("position").toInt(), heard) << report();
    EXPECT_EQ(state().value("folder"), book().chopped(1));

    ASSERT_TRUE(handedOver({tmp.path() + "/нет такой"}));
    EXPECT_TRUE(waitFor([&] { return QFile::exists(log()); })) << report();
    EXPECT_EQ(readText(log()).trimmed(),
              QStringLiteral("Нет такого файла или папки: \"%1\"").arg(tmp.path() + "/нет такой"));
    EXPECT_EQ(state().value("file"), book() + "10.mp3") << "the book plays on";
}

// In the sound server's mixer the stream is the program's, under its name and
// icon, and named after the file heard, renamed when another file plays.
TEST_F(OutsideRun, TheMixerShowsTheProgramAndTheFileHeard) {
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/pulse"));
    SoundServer sound(tmp.path() + "/pulse");
    ASSERT_TRUE(sound.start({"one"})) << sound.failure().toStdString();
    QProcessEnvironment env = sound.clientEnvironment();
    env.insert("VORLEK_AUDIO_OUTPUT", "");
    const auto streamSays = [&](const QString& property, const QString& value) {
        return waitFor([&] {
            return sound.pactl({"list", "sink-inputs"})
                .contains(QStringLiteral("%1 = \"%2\"").arg(property, value));
        });
    };
    program = start(log(), stateFile(), env, {book() + "10.mp3"});
    ASSERT_TRUE(plays(book() + "10.mp3")) << report();
    EXPECT_TRUE(streamSays("media.name", "10.mp3"))
        << sound.pactl({"list", "sink-inputs"}).toStdString();
    EXPECT_TRUE(streamSays("application.name", "Vorlek"));
    EXPECT_TRUE(streamSays("application.icon_name", "vorlek"));

    ASSERT_TRUE(handedOver({other() + "речь.wav"}));
    ASSERT_TRUE(plays(other() + "речь.wav")) << report();
    EXPECT_TRUE(streamSays("media.name", "речь.wav"))
        << sound.pactl({"list", "sink-inputs"}).toStdString();
}
