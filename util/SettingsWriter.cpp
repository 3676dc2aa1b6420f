#include "util/SettingsWriter.h"

#include "util/AnswerWithin.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QMetaObject>
#include <QObject>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A refused write is tried again, with the newest image, this long after.
constexpr std::chrono::milliseconds kRetry{2000};

// Where reports go: the context is cleared, under the lock, when it is
// destroyed, so that no report is posted to an object gone.
struct Reporter {
    std::mutex m;
    QObject* context = nullptr;
    std::function<void(bool, const QString&)> report;

    void tell(bool written, const QString& why) {
        std::lock_guard lock(m);
        if (!context || !report) return;
        QMetaObject::invokeMethod(
            context, [report = report, written, why] { report(written, why); },
            Qt::QueuedConnection);
    }
};

// Never destroyed: the writer's threads are detached and may still report
// while the process runs its exit-time destructors.
Reporter* const gReporter = new Reporter;

// One held file. The image and everything below the lock are shared by the
// GUI thread and the writer's thread; the file is touched only by the latter.
struct Held {
    explicit Held(QString path) : path(std::move(path)) {}

    const QString path;
    std::mutex m;
    std::condition_variable changed;
    QByteArray image;
    bool read = false;       // a read of the file has worked
    bool readFailed = false; // the last read failed (the file is there, unreadable)
    // Writes made while the file is unread, made again over it once it is.
    QList<std::pair<QString, QList<std::pair<QString, QString>>>> meanwhile;
    std::optional<QByteArray> waiting; // the newest image not yet under way
    bool busy = false;                 // a write (or a read) under way
    quint64 writes = 0;                // writes begun, for the silent watch
    bool failed = false;               // the last write was refused
    bool closing = false;
    // The file beside the settings (the books' places), written by the same
    // thread after the settings: its newest image not yet under way, the last
    // one handed over (written again while refused), and whether it was.
    std::optional<std::pair<QString, QByteArray>> side;
    std::pair<QString, QByteArray> sideLast;
    bool sideFailed = false;

    bool settled() const { return !waiting && !(busy && read) && !failed && !side && !sideFailed; }
};

void adoptRead(Held& h, const QByteArray& data) {
    QByteArray text = data;
    for (const auto& [section, values] : h.meanwhile)
        text = IniTextWith(text, section, values);
    h.image = text;
    h.read = true;
    h.readFailed = false;
    if (!h.meanwhile.isEmpty()) h.waiting = h.image;
    h.meanwhile.clear();
}

// One write under way, the lock let go of meanwhile; `newer` tells whether a
// newer image waits behind it (its own folder flush then covers both).
template <typename Newer>
bool writeUnlocked(std::unique_lock<std::mutex>& lock, Held& h, const QString& path,
                   const QByteArray& data, Newer newer, QString& why) {
    h.busy = true;
    ++h.writes;
    h.changed.notify_all();
    lock.unlock();
    const bool written = ReplaceIniFile(
        path, data,
        [&h, newer] {
            std::lock_guard l(h.m);
            return newer(h);
        },
        &why);
    lock.lock();
    h.busy = false;
    return written;
}

void writerLoop(const std::shared_ptr<Held>& h) {
    std::unique_lock lock(h->m);
    for (;;) {
        if (!h->read) {
            h->busy = true;
            lock.unlock();
            QByteArray data;
            const IniRead r = ReadIniFile(h->path, data);
            const int err = errno;
            lock.lock();
            h->busy = false;
            if (r != IniRead::Failed) {
                adoptRead(*h, data);
                h->changed.notify_all();
                continue;
            }
            h->readFailed = true;
            h->changed.notify_all();
            // Writes wait for a read that works: say so while some are waiting.
            if (!h->meanwhile.isEmpty())
                gReporter->tell(false, QString::fromLocal8Bit(std::strerror(err ? err : EIO)));
            if (h->changed.wait_for(lock, kRetry, [&] { return h->closing; })) return;
            continue;
        }
        const auto due = [&] { return h->waiting || h->side || h->closing; };
        if ((h->failed || h->sideFailed) && !h->waiting && !h->side && !h->closing)
            h->changed.wait_for(lock, kRetry, due);
        else
            h->changed.wait(lock, due);
        if (!h->waiting && h->failed && !h->closing)
            h->waiting = h->image; // the refused image, once more
        if (!h->side && h->sideFailed && !h->closing) h->side = h->sideLast;
        if (!h->waiting && !h->side) {
            if (h->closing) return;
            continue;
        }
        if (!h->waiting) {
            const auto [path, data] = *std::exchange(h->side, std::nullopt);
            QString why;
            const bool written = writeUnlocked(
                lock, *h, path, data, [](const Held& held) { return held.side.has_value(); }, why);
            h->sideFailed = !written && !h->closing;
            if (written || !h->closing) gReporter->tell(written, why);
            h->changed.notify_all();
            continue;
        }
        const QByteArray data = *std::exchange(h->waiting, std::nullopt);
        QString why;
        const bool written = writeUnlocked(
            lock, *h, h->path, data, [](const Held& held) { return held.waiting.has_value(); }, why);
        h->failed = !written;
        if (written || !h->closing) gReporter->tell(written, why);
        if (!written && h->closing) h->failed = false; // given up: nobody waits for it any more
        h->changed.notify_all();
    }
}

// Tells once per write that one under way has not come back for the limit.
void silentWatch(const std::shared_ptr<Held>& h) {
    std::unique_lock lock(h->m);
    for (;;) {
        h->changed.wait(lock, [&] { return (h->busy && h->read) || (h->closing && !h->busy); });
        if (!h->busy) return;
        const quint64 write = h->writes;
        if (!h->changed.wait_for(lock, std::chrono::milliseconds(kMediumSilentMs),
                                 [&] { return h->writes != write || !h->busy; }))
            gReporter->tell(false, QStringLiteral("носитель не отвечает"));
        h->changed.wait(lock, [&] { return h->writes != write || !h->busy; });
    }
}

// The GUI thread's own: which file is held.
std::shared_ptr<Held> gHeld;

bool waitSettled(const std::shared_ptr<Held>& h, std::chrono::milliseconds bound) {
    std::unique_lock lock(h->m);
    // An unread file with nothing put meanwhile has nothing to write.
    return h->changed.wait_for(lock, bound,
                               [&] { return h->read ? h->settled() : h->meanwhile.isEmpty(); });
}

} // namespace

SettingsOpened SettingsWriter::Open(const QString& path, std::chrono::milliseconds bound) {
    const QString file = AllTrim(path);
    if (!gHeld || gHeld->path != file) {
        Close(std::chrono::milliseconds(2000));
        gHeld = std::make_shared<Held>(file);
        gHeld->busy = true; // the first read, until the thread takes it
        std::thread([h = gHeld] { writerLoop(h); }).detach();
        std::thread([h = gHeld] { silentWatch(h); }).detach();
    }
    std::unique_lock lock(gHeld->m);
    gHeld->changed.wait_for(lock, bound, [] { return gHeld->read || gHeld->readFailed; });
    return gHeld->read         ? SettingsOpened::Read
           : gHeld->readFailed ? SettingsOpened::Unreadable
                               : SettingsOpened::Unanswered;
}

bool SettingsWriter::Holds(const QString& path) {
    return gHeld && gHeld->path == AllTrim(path);
}

QByteArray SettingsWriter::Image() {
    if (!gHeld) return {};
    std::lock_guard lock(gHeld->m);
    return gHeld->image;
}

bool SettingsWriter::Put(const QString& path, const QString& section,
                         const QList<std::pair<QString, QString>>& values) {
    if (!Holds(path)) return false;
    std::lock_guard lock(gHeld->m);
    gHeld->image = IniTextWith(gHeld->image, section, values);
    if (gHeld->read) {
        gHeld->waiting = gHeld->image;
        gHeld->changed.notify_all();
    } else {
        gHeld->meanwhile.append({section, values});
    }
    return true;
}

bool SettingsWriter::PutBeside(const QString& path, const QByteArray& data) {
    if (!gHeld) return false;
    std::lock_guard lock(gHeld->m);
    gHeld->sideLast = {path, data};
    gHeld->side = gHeld->sideLast;
    gHeld->changed.notify_all();
    return true;
}

void SettingsWriter::SetReport(QObject* context,
                               std::function<void(bool written, const QString& why)> report) {
    {
        std::lock_guard lock(gReporter->m);
        gReporter->context = context;
        gReporter->report = std::move(report);
    }
    if (context)
        QObject::connect(context, &QObject::destroyed, [context] {
            std::lock_guard lock(gReporter->m);
            if (gReporter->context == context) {
                gReporter->context = nullptr;
                gReporter->report = nullptr;
            }
        });
}

bool SettingsWriter::WaitWritten(std::chrono::milliseconds bound) {
    return !gHeld || waitSettled(gHeld, bound);
}

bool SettingsWriter::Close(std::chrono::milliseconds bound) {
    if (!gHeld) return true;
    const std::shared_ptr<Held> h = std::exchange(gHeld, nullptr);
    const bool written = waitSettled(h, bound);
    std::lock_guard lock(h->m);
    h->closing = true;
    h->changed.notify_all();
    return written;
}
