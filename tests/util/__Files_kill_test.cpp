// A settings writer killed with SIGKILL at random moments must never leave a
// broken settings file behind: every write replaces the file whole, and the
// playback-state triple changes as one (the book switches files between
// rounds, so a new name with the old file's place or length shows up).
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

struct Book {
    QString name;
    int length;
};
const Book kBooks[] = {{QStringLiteral("/books/Глава 1 = начало.mp3"), 90000},
                       {QStringLiteral("/books/Глава 2.mp3"), 3600000}};

struct Triple {
    QByteArray name;
    long long position = -1;
    long long length = -1;
    bool valid() const { return position >= 0; }
    bool operator==(const Triple&) const = default;
};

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

// The whole file as the triple writes it; not valid for anything else: a
// torn, empty or partly written file fails here.
Triple tripleIn(const QByteArray& file) {
    static const QRegularExpression form(
        QStringLiteral("\\A\\[MP3\\]\\nFileName=(.*)\\nFilePosition=(-?\\d+)\\n"
                       "FilePositionMax=(-?\\d+)\\n\\z"));
    const auto m = form.match(QString::fromUtf8(file));
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toUtf8(), m.captured(2).toLongLong(), m.captured(3).toLongLong()};
}

// A triple one round's writer can have left: its book, its length, a place
// from its span.
bool writtenBy(const Triple& t, const Book& book, int start) {
    return t.name == book.name.toUtf8() && t.length == book.length && t.position >= start &&
           t.position < start + kSpan;
}

} // namespace

TEST(SettingsKill, TripleSurvivesSigkillAtRandomMoments) {
    QTemporaryDir tmp;
    const QString ini = tmp.path() + "/Vorlek.ini";
    PutToINI_PlayStateW(ini, kBooks[0].name, 0, kBooks[0].length);
    Triple last = tripleIn(readBytes(ini));
    ASSERT_EQ(last, (Triple{kBooks[0].name.toUtf8(), 0, kBooks[0].length}));

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    int survived = 0, afterAWrite = 0, torn = 0, insideAWrite = 0;
    qsizetype leftovers = 0;
    for (int round = 1; round <= kRounds; ++round) {
        const int start = round * kSpan;
        const Book& book = kBooks[round % 2];
        const pid_t pid = spawnTool({"triple", ini, book.name, QString::number(start),
                                     QString::number(book.length), "0"});
        ASSERT_GT(pid, 0);
        // Most kills land inside the write loop: wait until the child has
        // replaced the file once, then a random pause of up to 3 ms. Every
        // eighth lands anywhere from start-up on. Each file seen while waiting
        // must be a whole triple too.
        if (rng() % 8 == 0) {
            QThread::usleep(rng() % 20000);
        } else {
            for (int polls = 0; polls < 20000; ++polls) {
                const Triple seen = tripleIn(readBytes(ini));
                torn += !(seen == last || writtenBy(seen, book, start));
                if (writtenBy(seen, book, start))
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

        // The last round's triple, or one of this round's: never a mix.
        const Triple now = tripleIn(readBytes(ini));
        const bool whole = now == last || writtenBy(now, book, start);
        EXPECT_TRUE(whole) << "round " << round << " (seed " << seed << "):\n"
                           << readBytes(ini).toStdString();
        survived += whole;
        // A temporary file or a new probe file left behind shows the kill
        // landed inside a write. The temporary file is removed here (the next
        // write would replace it anyway) so one kill is not counted twice.
        const QStringList names = entries(tmp.path());
        const QStringList temporaries = names.filter(QRegularExpression("^Vorlek\\.ini\\.tmp\\."));
        const bool tmpLeft = !temporaries.isEmpty();
        const qsizetype probes = names.size() - 1 - temporaries.size();
        insideAWrite += tmpLeft || probes > leftovers;
        leftovers = probes;
        for (const QString& name : temporaries)
            QFile::remove(tmp.path() + "/" + name);
        afterAWrite += !(now == last);
        if (now.valid())
            last = now;
    }
    EXPECT_EQ(torn, 0) << "a reader saw a partial or mixed file while the writer ran";
    // The settings routines must still work on the folder the kills left.
    EXPECT_TRUE(PutToINI_PlayStateW(ini, kBooks[1].name, 7, kBooks[1].length));
    EXPECT_EQ(tripleIn(readBytes(ini)), (Triple{kBooks[1].name.toUtf8(), 7, kBooks[1].length}));

    std::printf("[  FIGURE  ] kills survived: %d of %d (%d after the child had saved a new "
                "triple, %d inside a write), torn or mixed reads: %d, seed %u\n",
                survived, kRounds, afterAWrite, insideAWrite, torn, seed);
}
