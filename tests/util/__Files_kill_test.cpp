// A settings writer killed with SIGKILL at random moments must never leave a
// broken settings file behind: every write replaces the file whole.
#include "tests/support/TestSupport.h"
#include "util/__Files.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace testsupport;

namespace {

constexpr int kRounds = 200;
constexpr int kSpan = 1000000; // the tool counts positions up from its start value in this span
constexpr int kLength = 90000;

pid_t spawnTool(const QStringList& args) {
    QList<QByteArray> storage{QFile::encodeName(binPath("vorlek_ini_tool"))};
    for (const QString& a : args)
        storage.append(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& b : storage)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The whole file as the triple writes it, or -1 for anything else: a torn,
// empty or partly written file fails here.
long long positionIn(const QByteArray& file, const QByteArray& fileName) {
    static const QRegularExpression form(
        QStringLiteral("\\A\\[MP3\\]\\nFileName=(.*)\\nFilePosition=(-?\\d+)\\n"
                       "FilePositionMax=(-?\\d+)\\n\\z"));
    const auto m = form.match(QString::fromUtf8(file));
    if (!m.hasMatch() || m.captured(1).toUtf8() != fileName ||
        m.captured(3).toInt() != kLength)
        return -1;
    return m.captured(2).toLongLong();
}

} // namespace

TEST(SettingsKill, TripleSurvivesSigkillAtRandomMoments) {
    QTemporaryDir tmp;
    const QString ini = tmp.path() + "/Vorlek.ini";
    const QString book = QStringLiteral("/books/Глава 1 = начало.mp3");
    const QByteArray bookBytes = book.toUtf8();
    PutToINI_PlayStateW(ini, book, 0, kLength);
    ASSERT_EQ(positionIn(readBytes(ini), bookBytes), 0);

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    long long last = 0;
    int survived = 0, afterAWrite = 0, torn = 0, insideAWrite = 0;
    qsizetype leftovers = 0;
    for (int round = 1; round <= kRounds; ++round) {
        const int start = round * kSpan;
        const pid_t pid = spawnTool({"triple", ini, book, QString::number(start),
                                     QString::number(kLength), "0"});
        ASSERT_GT(pid, 0);
        // Most kills land inside the write loop: wait until the child has
        // replaced the file once, then a random pause of up to 3 ms. Every
        // eighth lands anywhere from start-up on. Each file seen while waiting
        // must be whole too.
        if (rng() % 8 == 0) {
            QThread::usleep(rng() % 20000);
        } else {
            for (int polls = 0; polls < 20000; ++polls) {
                const long long seen = positionIn(readBytes(ini), bookBytes);
                torn += seen < 0;
                if (seen >= start)
                    break;
                QThread::usleep(500);
            }
            QThread::usleep(rng() % 3000);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended before the kill, status " << status;

        // The last complete position, or the one before: the child only ever
        // raises it, so it never falls and stays inside this round's span.
        const long long now = positionIn(readBytes(ini), bookBytes);
        const bool whole = now >= 0 && (now == last || (now >= start && now < start + kSpan));
        EXPECT_TRUE(whole) << "round " << round << " (seed " << seed << "): position " << now
                           << " after " << last << "\n"
                           << readBytes(ini).toStdString();
        survived += whole;
        // A temporary file or a new probe file left behind shows the kill
        // landed inside a write. The temporary file is removed here (the next
        // write would replace it anyway) so one kill is not counted twice.
        const QStringList names = entries(tmp.path());
        const bool tmpLeft = names.contains("Vorlek.ini.tmp");
        const qsizetype probes = names.size() - 1 - tmpLeft;
        insideAWrite += tmpLeft || probes > leftovers;
        leftovers = probes;
        if (tmpLeft)
            QFile::remove(tmp.path() + "/Vorlek.ini.tmp");
        afterAWrite += now != last;
        if (now >= 0)
            last = now;
    }
    EXPECT_EQ(torn, 0) << "a reader saw a partial file while the writer ran";
    // The settings routines must still work on the folder the kills left.
    PutToINI_PlayStateW(ini, book, 7, kLength);
    EXPECT_EQ(positionIn(readBytes(ini), bookBytes), 7);

    std::printf("[  FIGURE  ] kills survived: %d of %d (%d after the child had saved a new "
                "position, %d inside a write), torn reads: %d, seed %u\n",
                survived, kRounds, afterAWrite, insideAWrite, torn, seed);
}
