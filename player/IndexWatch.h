// The growth of an open file's frame index: the length, an estimate that only
// ever grows while the walk goes on (so that a position never reaches it
// before the end) and exact once the walk ends; a place beyond the frames
// walked so far, awaited until the walk reaches it; how far the reading has
// come meanwhile.
//
// Threads: GUI thread. While a place is awaited, a thread of its own waits on
// the index for it and posts a look the moment the walk reaches it, rather
// than at the next tick; it holds only the index and a flag of its own and
// is never joined.
#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <memory>

class QTimer;
namespace mp3 {
class Index;
}

class IndexWatch : public QObject {
    Q_OBJECT
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        // Before each look: the owner brings its own state up to date.
        virtual void beforeIndexLook() = 0;
        // The awaited place is reached (clamped to the length known now).
        virtual void placeReached(int ms) = 0;
        // The walk is complete: the length is exact.
        virtual void indexComplete() = 0;
        // The walk could not read the file to its end (a read failed, the
        // file shrank): what it found is not the file's length, and no place
        // is reached by it.
        virtual void indexLost() = 0;
        // The length changed or the reading moved, at a pace fit for the window.
        virtual void indexNews() = 0;
    };
    IndexWatch(Listener& listener, QObject* parent = nullptr);
    ~IndexWatch() override;

    // A file just opened: its index (null for another format, whose length
    // the engine tells: unknown, and far beyond every place, until measured).
    void watch(std::shared_ptr<mp3::Index> index);
    // The length of a file of another format, as the engine measured it.
    void measured(int length);
    // No file open: looks end, nothing is awaited.
    void clear();
    // Stops looking without letting go of the index.
    void pause();

    int length() const { return lengthMs_; }
    // The length is the file's own, not an estimate (a lost walk's is never exact).
    bool exact() const;
    // The exact length once known, or an estimate grown; true when it changed.
    bool takeLength();
    // A place whose frames the walk has reached (any place of a file indexed
    // whole, or of another format).
    bool reaches(int ms) const;
    // Awaits a place not reached yet: the length estimate stays beyond it.
    void await(int ms);
    void stopAwaiting() { awaitedMs_ = -1; }
    int awaited() const { return awaitedMs_; }
    // How much of the file is read, 0 to 100, while a place is awaited; -1 otherwise.
    int reading() const;

    int64_t samplesOf(int ms) const;
    int msOf(int64_t samples) const;
    // The same of an index not watched (yet).
    static bool reachesIn(const mp3::Index& index, int ms);
    static int lengthOf(const mp3::Index& index);

  private:
    void look();
    struct Waiter;

    Listener& listener_;
    QTimer* timer_;
    std::shared_ptr<mp3::Index> index_;
    int lengthMs_ = 0;
    bool measuring_ = false; // another format's, until the engine tells it
    int awaitedMs_ = -1;
    QElapsedTimer lastNews_; // when the window last heard of it
    std::shared_ptr<Waiter> waiter_;
    // Cleared, under its lock, when the watch goes: a waiter's post finds
    // nobody then.
    struct Self;
    std::shared_ptr<Self> self_;
};
