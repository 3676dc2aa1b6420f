// The whole program end to end: a prepared settings file, a real start, and
// what the program then did, seen through its settings file and its state file.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AudioFixtures.h"
#include "util/__Files.h"

using namespace testsupport;

namespace {

class ProgramRun : public ProgramCopy {
  protected:
    QString book() const { return tmp.path() + "/Моя книга/"; }

    void makeBook() {
        ASSERT_TRUE(QDir().mkpath(book()));
        fixtures::Tones tones;
        tones.seconds = 12;
        ASSERT_TRUE(fixtures::makeToneMp3(book() + "01.mp3", fixtures::Mp3Kind::Cbr, tones));
        ASSERT_TRUE(QFile::copy(book() + "01.mp3", book() + "02.mp3"));
    }

    int iniInt(const char* section, const char* key) const {
        return GetFromINI_IntegerParamDef(ini(), section, key, -12345);
    }
};

} // namespace

TEST_F(ProgramRun, FirstStartShowsTheInformationPageOnce) {
    program = start(log(), stateFile());
    ASSERT_TRUE(waitFor([&] { return state().value("page") == "cxtsInfo"; }))
        << readText(stateFile()).toStdString();
    EXPECT_TRUE(waitFor([&] { return iniInt("PRG", "ItsFirstExec") == 0; }));
    program->kill();
    program->waitForFinished();

    QFile::remove(stateFile());
    program = start(log(), stateFile());
    ASSERT_TRUE(waitFor([&] { return state().value("page") == "cxtsFiles"; }));
    QThread::msleep(1500); // past the first clock tick
    EXPECT_EQ(state().value("page"), "cxtsFiles");
    EXPECT_FALSE(QFile::exists(log()));
}

TEST_F(ProgramRun, AutoPlayResumesTheSavedPlaceAndASecondCopyIsRefused) {
    makeBook();
    writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" + book() +
                         "02.mp3\nFilePosition=7000\nFilePositionMax=12000\n");
    program = start(log(), stateFile());
    ASSERT_TRUE(waitFor([&] { return state().value("mode") == "playing"; }))
        << readText(stateFile()).toStdString();
    EXPECT_EQ(state().value("file"), book() + "02.mp3");
    // Play saves the place it starts from: the stored one less 100 ms.
    EXPECT_EQ(iniInt("MP3", "FilePosition"), 6900);
    EXPECT_GE(state().value("position").toInt(), 6900);

    auto second = start(tmp.path() + "/second.log");
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(readText(tmp.path() + "/second.log"),
              "Одна копия приложения : \"vorlek\" - уже работает\n");

    const int before = state().value("position").toInt();
    EXPECT_TRUE(waitFor([&] { return state().value("position").toInt() >= before + 500; }))
        << "the first copy stopped playing";
    EXPECT_EQ(state().value("mode"), "playing");
    EXPECT_FALSE(QFile::exists(log()));
}

TEST_F(ProgramRun, AStoredFileThatIsGoneRestoresNothing) {
    makeBook();
    const QString settings = "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=1\nFileName=" +
                             book() + "gone.mp3\nFilePosition=7000\nFilePositionMax=12000\n";
    writeText(ini(), settings);
    program = start(log(), stateFile());
    ASSERT_TRUE(waitFor([&] { return !state().isEmpty(); }));
    QThread::msleep(1500); // past the first clock tick
    const auto s = state();
    EXPECT_EQ(s.value("mode"), "closed");
    EXPECT_EQ(s.value("file"), "");
    EXPECT_EQ(s.value("playing"), "0");
    EXPECT_EQ(s.value("label"), "6900");
    // Re-reading the stored auto-play option writes back the same value only.
    EXPECT_EQ(readText(ini()), settings);
    EXPECT_FALSE(QFile::exists(log()));
}

// A logout ends the program with SIGTERM: the window closes as a click on its
// close button closes it, and the place heard of the playing book is saved.
TEST_F(ProgramRun, ALogoutWhileABookPlaysSavesThePlaceHeard) {
    makeBook();
    writeText(ini(), "[PRG]\nItsFirstExec=0\nPlaybackSpeed=200\n[MP3]\nYesAutoPlayOnStart=1\n"
                     "FileName=" +
                         book() + "01.mp3\nFilePosition=1000\nFilePositionMax=12000\n");
    program = start(log(), stateFile());
    ASSERT_TRUE(waitFor([&] {
        return state().value("mode") == "playing" && state().value("position").toInt() >= 5000;
    })) << readText(stateFile()).toStdString();
    const int shown = state().value("position").toInt();
    program->terminate();
    ASSERT_TRUE(program->waitForFinished(15000));
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
    program.reset();
    // The facts are written every 100 ms: the place saved is at or past the
    // last one shown, by little more than the time the signal took.
    EXPECT_GE(iniInt("MP3", "FilePosition"), shown);
    EXPECT_LE(iniInt("MP3", "FilePosition"), shown + 3000);
    EXPECT_FALSE(QFile::exists(log())) << readText(log()).toStdString();
}
