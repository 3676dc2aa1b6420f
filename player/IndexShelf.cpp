#include "player/IndexShelf.h"

#include "mp3/IndexCache.h"
#include "mp3/Mp3Index.h"
#include "util/AnswerWithin.h"
#include "util/Errors.h"
#include "util/__Str.h"

#include <QElapsedTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

const QString kNotRegular = QStringLiteral("это не обычный файл.");
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct Opened {
    std::shared_ptr<mp3::Index> index;
    struct stat st {};
};

// Any failure leaves it to the Open to find and report.
std::optional<Opened> openIndexAhead(const QByteArray& path, const std::string& cacheFile) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    Opened o;
    if (::fstat(fd, &o.st) != 0 || !S_ISREG(o.st.st_mode) || o.st.st_size == 0) {
        ::close(fd);
        return std::nullopt;
    }
    o.index = mp3::Index::open(fd, cacheFile).index;
    if (!o.index) return std::nullopt;
    o.index->start();
    return o;
}

// The index opened ahead of the player. The first indexFor takes it when it
// is that file's (and keeps it while the file is unchanged), and lets it go
// otherwise.
struct Ahead {
    std::mutex m;
    std::thread opener;
    QByteArray path;
    std::optional<Opened> found; // written by opener, read once it is joined

    std::optional<Opened> take(const QByteArray& wanted) {
        std::lock_guard lock(m);
        // Opening is a few small reads: the walk itself goes on.
        if (opener.joinable()) opener.join();
        std::optional<Opened> o = std::exchange(found, std::nullopt);
        // Whether the file is still the one opened is the caller's check.
        if (!o || std::exchange(path, {}) != wanted) return std::nullopt;
        return o;
    }
    ~Ahead() {
        std::lock_guard lock(m);
        if (opener.joinable()) opener.detach();
    }
};

Ahead& ahead() {
    static Ahead a;
    return a;
}

// Checks that the name is a non-empty regular file.
struct stat statChecked(const QString& fileName) {
    if (fileName.isEmpty())
        throw VorlekError(QStringLiteral("Не удалось открыть файл: имя файла не задано."));
    struct stat st {};
    if (::stat(FileNameToBytes(fileName).constData(), &st) != 0)
        failToOpen(fileName, errno == ENOENT
                                 ? QStringLiteral("файл не существует.")
                                 : QString::fromLocal8Bit(std::strerror(errno)) + '.');
    if (S_ISDIR(st.st_mode)) failToOpen(fileName, QStringLiteral("это папка, а не звуковой файл."));
    if (!S_ISREG(st.st_mode)) failToOpen(fileName, kNotRegular);
    if (st.st_size == 0) failToOpen(fileName, QStringLiteral("файл пуст."));
    return st;
}

// The checked file, open for reading.
int openChecked(const QString& fileName) {
    struct stat st = statChecked(fileName);
    const QByteArray path = FileNameToBytes(fileName);
    // Non-blocking, so that a FIFO swapped in after the check cannot hang us.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        failToOpen(fileName, errno == EACCES ? QStringLiteral("нет прав на чтение.")
                                             : QString::fromLocal8Bit(std::strerror(errno)) + '.');
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failToOpen(fileName, kNotRegular);
    }
    return fd;
}

} // namespace

QString quotedFileName(const QString& fileName) {
    return QStringLiteral("\"%1\"").arg(fileName);
}

void failToOpen(const QString& fileName, const QString& why) {
    throw VorlekError(
        QStringLiteral("Не удалось открыть %1: %2").arg(quotedFileName(fileName), why));
}

bool IndexShelf::Recent::matches(const struct stat& now) const {
    // An index whose file failed under it is not trusted again.
    return index && !index->lost && sameFile(now, st);
}

void IndexShelf::openAhead(const QByteArray& path) {
    Ahead& a = ahead();
    std::lock_guard lock(a.m);
    if (a.opener.joinable() || a.found) return;
    a.path = path;
    // Named here: the caller may be setting up the process's environment.
    a.opener = std::thread([&a, path, cache = mp3::cacheFileFor(path.toStdString())] {
        MediumCallUnderWay underWay;
        a.found = openIndexAhead(path, cache);
    });
}

IndexShelf::Found IndexShelf::lookAt(const QString& fileName, Recent known) {
    const QByteArray path = FileNameToBytes(fileName);
    Found f{{}, std::move(known)};
    try {
        if (std::optional<Opened> early = ahead().take(path))
            f.recent = {early->st, early->index};
        // The index at hand needs no open: on a slow medium an open may
        // queue behind the reads of the file playing.
        if (f.recent.matches(statChecked(fileName))) return f;
        const int fd = openChecked(fileName);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && f.recent.matches(st)) {
            ::close(fd);
            return f;
        }
        mp3::Index::Opened opened = mp3::Index::open(fd, mp3::cacheFileFor(path.toStdString()));
        if (!opened.index && !opened.error.empty())
            failToOpen(fileName, QStringLiteral("файл не читается (%1).")
                                     .arg(QString::fromLocal8Bit(opened.error.c_str())));
        f.recent = {st, opened.index};
    } catch (const VorlekError& e) {
        f.error = e.message();
        f.recent = {};
    }
    return f;
}

std::function<void()> IndexShelf::lookAhead(const QString& fileName) {
    // A look at that file under way is current; one that answered may be stale.
    if (!ahead_ || ahead_->fileName != fileName || ahead_->found.answer())
        ahead_.emplace(Look{fileName, PendingAnswer<Found>([fileName, known = recent_] {
                                return lookAt(fileName, known);
                            })});
    return [found = ahead_->found] { found.answer(std::chrono::hours(24 * 365)); };
}

bool IndexShelf::lookedAhead(const QString& fileName, std::chrono::milliseconds wait) const {
    // A look taken meanwhile by an indexFor (a preload's) has answered it.
    return !ahead_ || ahead_->fileName != fileName || ahead_->found.answer(wait).has_value();
}

std::shared_ptr<mp3::Index> IndexShelf::indexFor(const QString& fileName) {
    if (!ahead_ || ahead_->fileName != fileName) lookAhead(fileName);
    const PendingAnswer<Found> pending = std::exchange(ahead_, std::nullopt)->found;
    // The file's medium may have stopped answering: a caller that must not
    // wait looks ahead first and opens once the look came.
    const std::optional<Found> found = pending.answer(MediumAnswerBound());
    if (!found) failToOpen(fileName, QStringLiteral("носитель не отвечает."));
    recent_ = found->recent;
    if (!found->error.isEmpty()) throw VorlekError(found->error);
    return recent_.index;
}

void IndexShelf::letGoOfComplete() {
    if (recent_.index && recent_.index->complete()) recent_ = {};
}
