// The frame indexes at the player's hand: the checks a file passes before it
// is opened, the index opened and walked ahead of the player (from the
// program's first moment), and the index of the file opened last, kept while
// that file is unchanged so that a long book is walked once and a walk cut
// short goes on from where it stopped. Kept copies on disk are the index's
// own business (IndexCache).
//
// Threads: GUI thread, but openAhead(), which runs before the window exists;
// the thread it starts shares only the shelf's slot for it, under a mutex.
#pragma once

#include "util/AnswerWithin.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace mp3 {
class Index;
}

class IndexShelf {
  public:
    // The named file checked (a readable, non-empty regular file) and its
    // index: the one at hand when the file is unchanged, else a new one; null
    // for a file that is not MPEG audio. Raises VorlekError naming the file,
    // also when the look at it has not come within the medium's answer bound.
    std::shared_ptr<mp3::Index> indexFor(const QString& fileName);
    // Starts indexFor's look at the named file (its checks, its index's
    // opening) on a thread of its own; the next indexFor of that name takes
    // its answer, and waits for nothing once lookedAhead says it came (or
    // no look at that file is under way any more).
    // Returns a wait for the look's answer, for a thread that may wait on the medium.
    std::function<void()> lookAhead(const QString& fileName);
    bool lookedAhead(const QString& fileName, std::chrono::milliseconds wait) const;
    // Starts opening and walking the named file's index on a thread of its
    // own; the first indexFor of that unchanged file takes it.
    static void openAhead(const QByteArray& path);
    // The index at hand goes once its walk is complete: only a walk cut short
    // is worth keeping after its file is let go of.
    void letGoOfComplete();

  private:
    struct Recent {
        struct stat st {};
        std::shared_ptr<mp3::Index> index;
        bool matches(const struct stat& now) const;
    } recent_;
    // What a look at a file found, on the thread that looked.
    struct Found {
        QString error;
        Recent recent;
    };
    static Found lookAt(const QString& fileName, Recent known);
    struct Look {
        QString fileName;
        PendingAnswer<Found> found;
    };
    std::optional<Look> ahead_;
};

// The error raised for a file, naming it.
[[noreturn]] void failToOpen(const QString& fileName, const QString& why);
QString quotedFileName(const QString& fileName);
