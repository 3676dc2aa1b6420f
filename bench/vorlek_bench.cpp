// In-process costs: Open + Length, seeks, listing a folder in the file list and
// the playback-state write. Rows with a floor time the floor in the same
// repetition, so that their ratio is taken pair by pair on a busy machine.
// Inputs come from the environment (bench/run sets them):
//   VORLEK_BENCH_CBR, VORLEK_BENCH_VBR  ten-hour files
//   VORLEK_BENCH_LIST                   folder of 10 000 files
//   VORLEK_BENCH_NUMBERED               folder of 5 000 files numbered without padding
//   VORLEK_BENCH_TMP                    scratch folder
#include "player/TMediaPlayer.h"
#include "ui/main/FileBrowser.h"
#include "util/BookPlaces.h"
#include "util/__Files.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

QString env(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

// Runs a command with its output thrown away; returns its wall time in ms.
double timeCommand(std::initializer_list<const char*> args) {
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = msSince(t0);
    posix_spawn_file_actions_destroy(&fa);
    return ms;
}

// One player for all repetitions: libmpv is started once, as in the program,
// where only the first Open pays for it.
TMediaPlayer& player() {
    static TMediaPlayer* p = [] {
        TMediaPlayerOptions o;
        o.audioOutput = QStringLiteral("null");
        auto* pl = new TMediaPlayer(o);
        pl->SetFileName(env("VORLEK_BENCH_CBR"));
        pl->Open();
        pl->Close();
        return pl;
    }();
    return *p;
}

void openLength(benchmark::State& state, const char* fileVar, bool withFloor) {
    TMediaPlayer& p = player();
    const QString file = env(fileVar);
    const QByteArray local = QFile::encodeName(file);
    for (auto _ : state) {
        double floorMs = 0;
        if (withFloor) floorMs = timeCommand({"cat", local.constData()});
        p.Close();
        p.SetFileName(file);
        // The player keeps the last file's frame index while the file is
        // unchanged; a new modification time makes this Open a first one.
        ::utimensat(AT_FDCWD, local.constData(), nullptr, 0);
        const auto t0 = Clock::now();
        p.Open();
        benchmark::DoNotOptimize(p.Length());
        const double ms = msSince(t0);
        state.SetIterationTime(ms / 1000.0);
        if (withFloor) state.counters["floor_ms"] = floorMs;
        state.counters["length_ms"] = p.Length();
    }
    p.Close();
}

void BM_OpenLengthCbr(benchmark::State& state) {
    openLength(state, "VORLEK_BENCH_CBR", false);
}
void BM_OpenLengthVbr(benchmark::State& state) {
    openLength(state, "VORLEK_BENCH_VBR", true);
}

// Seeks while paused to random places; each repetition opens the file anew so
// that its first seek is measured too. A seek that does not land on its target
// to the millisecond counts as inexact.
void seeks(benchmark::State& state, const char* fileVar) {
    TMediaPlayer& p = player();
    const QString file = env(fileVar);
    std::mt19937 rng(12345);
    for (auto _ : state) {
        p.Close();
        p.SetFileName(file);
        p.Open();
        std::uniform_int_distribution<int> where(0, p.Length() - 1);
        constexpr int kSeeks = 10;
        double total = 0, first = 0, worst = 0;
        int inexact = 0;
        for (int i = 0; i < kSeeks; ++i) {
            const int target = where(rng);
            const auto t0 = Clock::now();
            p.SetPosition(target);
            const double ms = msSince(t0);
            if (p.Position() != target) ++inexact;
            if (i == 0) first = ms;
            worst = std::max(worst, ms);
            total += ms;
        }
        state.SetIterationTime(total / kSeeks / 1000.0);
        state.counters["first_ms"] = first;
        state.counters["worst_ms"] = worst;
        state.counters["inexact"] = inexact;
    }
    p.Close();
}
void BM_SeekCbr(benchmark::State& state) {
    seeks(state, "VORLEK_BENCH_CBR");
}
void BM_SeekVbr(benchmark::State& state) {
    seeks(state, "VORLEK_BENCH_VBR");
}

// The file list as the window fills it: the book mask, sorted names; beside
// it the floor command listing the same folder.
void listFolder(benchmark::State& state, const char* folderVar, const char* lsOption) {
    const QString dir = env(folderVar);
    const QByteArray local = QFile::encodeName(dir);
    for (auto _ : state) {
        const double floorMs = timeCommand({"ls", lsOption, local.constData()});
        TFileListBox box;
        box.SetMask(QStringLiteral("*.mp3"));
        const auto t0 = Clock::now();
        box.SetDirectory(dir);
        const double ms = msSince(t0);
        state.SetIterationTime(ms / 1000.0);
        state.counters["floor_ms"] = floorMs;
        state.counters["files"] = box.Count();
    }
}
void BM_ListFolder(benchmark::State& state) {
    listFolder(state, "VORLEK_BENCH_LIST", "-f");
}
// Chapters numbered without padding, in the order of their numbers, beside
// the same order from `ls -v`.
void BM_ListNumbered(benchmark::State& state) {
    listFolder(state, "VORLEK_BENCH_NUMBERED", "-v");
}

void BM_PlayStateWrite(benchmark::State& state) {
    const QString dir = env("VORLEK_BENCH_TMP") + QStringLiteral("/ini");
    QDir().mkpath(dir);
    const QString ini = dir + QStringLiteral("/Vorlek.ini");
    QFile f(ini);
    if (f.open(QIODevice::WriteOnly))
        f.write("[PRG]\nItsFirstExec=0\nYesWinSizeSave=0\n[MP3]\nTimerTrack_Interval=100\n"
                "YesAutoPlayOnStart=1\nFileName=/books/a/chapter 01.mp3\nFilePosition=0\n"
                "FilePositionMax=36000000\n");
    f.close();
    int pos = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        PutToINI_PlayStateW(ini, QStringLiteral("/books/a/chapter 01.mp3"), pos += 1000, 36000000);
        state.SetIterationTime(msSince(t0) / 1000.0);
    }
}

// A book's place among 500 remembered ones, as the window comes to it: the
// file of places read and parsed, then the place of one book looked up; beside
// it what every save adds: a place kept and the whole file's text made.
void BM_BookPlace(benchmark::State& state) {
    const QString dir = env("VORLEK_BENCH_TMP") + QStringLiteral("/books");
    QDir().mkpath(dir);
    const QString file = BookPlacesFileName(dir + QStringLiteral("/Vorlek.ini"));
    BookPlaces made;
    for (int i = 0; i < BookPlaces::MaxBooks; ++i)
        made.Keep(QStringLiteral("/home/listener/Книги/Автор %1/Книга %1/Глава %2.mp3")
                      .arg(i)
                      .arg(i % 40 + 1),
                  i * 7919, 36000000, 1700000000000 + i);
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(made.Text());
    f.close();
    int n = 0;
    for (auto _ : state) {
        const QString wanted = QStringLiteral("/home/listener/Книги/Автор %1/Книга %1/Глава %2.mp3")
                                   .arg(n % BookPlaces::MaxBooks)
                                   .arg(n % BookPlaces::MaxBooks % 40 + 1);
        const auto t0 = Clock::now();
        BookPlacesLoad load = LoadBookPlaces(file);
        const std::optional<BookPlace> place = load.places.PlaceOfFile(wanted);
        state.SetIterationTime(msSince(t0) / 1000.0);
        const auto t1 = Clock::now();
        load.places.Keep(wanted, place ? place->position + 1000 : 0, 36000000, 1800000000000 + n++);
        const QByteArray text = load.places.Text();
        state.counters["save_ms"] = msSince(t1);
        state.counters["found"] = place.has_value() && !text.isEmpty();
    }
}

} // namespace

// Each repetition is one measurement (one pair for rows with a floor).
#define VORLEK_ROW(fn, reps)                                                                     \
    BENCHMARK(fn)->UseManualTime()->Iterations(1)->Repetitions(reps)->Unit(benchmark::kMillisecond)
VORLEK_ROW(BM_OpenLengthCbr, 9);
VORLEK_ROW(BM_OpenLengthVbr, 9);
VORLEK_ROW(BM_SeekCbr, 9);
VORLEK_ROW(BM_SeekVbr, 9);
VORLEK_ROW(BM_ListFolder, 9);
VORLEK_ROW(BM_ListNumbered, 9);
VORLEK_ROW(BM_PlayStateWrite, 31);
VORLEK_ROW(BM_BookPlace, 31);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // libmpv refuses a non-C numeric locale, which QApplication sets.
    std::setlocale(LC_NUMERIC, "C");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // libmpv's threads are left to the exit.
    std::_Exit(0);
}
