// The audio engine binding: one libmpv instance with this program's options,
// the commands the player gives it and what it answers.
//
// Threads: an instance is made on any thread (MpvEngine::create; the engine's
// start makes it off the GUI thread) and then adopted by an MpvEngine, which
// lives on the GUI thread and is called from it alone. mpv's threads enter
// only through the wake-up, which posts one drain to the GUI thread. A load,
// a seek and an unload take the medium's time: each is issued after the step
// before it was answered, in the order asked, and its answer reaches the
// Listener from a drain; nothing here waits for one (but settle(), for a file
// whose length only the engine can tell).
#pragma once

#include "mp3/Mp3Index.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct mpv_event;

struct EngineOptions {
    // libmpv audio output: empty for the desktop's default output, "null" for
    // none (real time), "pcm" to write what would be heard into pcmFile.
    QString audioOutput;
    QString pcmFile;
    // With "null" or "pcm": run as fast as the decoder goes instead of in real time.
    bool untimed = false;
};

class MpvEngine : public QObject {
    Q_OBJECT
  public:
    // A started libmpv instance, not yet adopted; released on any thread.
    struct Instance;
    // Loads libmpv when needed and starts an instance; null with why (in
    // Russian) when either fails. Any thread.
    static std::shared_ptr<Instance> create(const EngineOptions& options, QString& why);

    // What the engine answers, from a drain on the GUI thread.
    class Listener {
      public:
        virtual ~Listener() = default;
        // A load was answered: loaded paused at its place with its output
        // open, or failed with mpv's code.
        virtual void engineLoaded(bool ok, int error) = 0;
        virtual void engineSeeked() = 0;
        // The loaded file went without being asked to (error: mpv's code, 0
        // for no error): its output went away, or the engine stopped it.
        virtual void engineDropped(int error) = 0;
        // After every drain: the pause and end flags may have changed.
        virtual void engineChanged() = 0;
    };

    explicit MpvEngine(Listener& listener, QObject* parent = nullptr);
    ~MpvEngine() override;

    void adopt(std::shared_ptr<Instance> instance);
    bool started() const { return bool(instance_); }

    // Steps, answered through the Listener. A load unloads whatever is in
    // the engine first; a seek while a load waits to be issued moves that
    // load's start instead.
    // `name`: the file's name, the stream's media name in the sound server's mixer.
    void loadTimeline(std::shared_ptr<const mp3::Index> index, int atMs,
                      const QString& name = {});
    void loadFile(const QByteArray& path);
    void seek(int ms);
    void unload();
    // Immediate; the sound stops or starts at once.
    void setPause(bool pause);
    bool pauseRequested() const { return pauseRequested_; }
    // Playing speed (1.0 normal), the voice's pitch kept; immediate, and kept
    // for every later file and instance.
    void setSpeed(double speed);
    // A share (0..1) of the volume the engine had when the fade began; 1
    // gives that volume back.
    void setFade(double gain);
    // The timeline's end became known while it was loaded.
    void giveEnd(const mp3::Index& index);

    // A step is under way or waiting.
    bool busy() const { return current_.has_value() || !queue_.empty(); }
    // A file is loaded, or being loaded.
    bool holdsFile() const;
    // Where the engine holds the file paused, exactly (after a load or a
    // seek, until it plays); -1 when unknown.
    int place() const { return place_; }
    // The place it will hold once the steps asked for are done.
    int heading() const;
    // The playing position in seconds; none while the engine may be busy
    // letting go of a file (it could be caught in a read then).
    std::optional<double> timePos() const;
    // mpv paused by itself after the last sample was heard.
    bool pausedAtEnd() const;
    double duration() const;
    // The stream's volume in the sound server's mixer (mpv's ao-volume), 0 to
    // 1; none while there is no output.
    std::optional<double> volume() const;
    // False while there is no output to set it on.
    bool setVolume(double volume);
    // The position in seconds read as mpv unloaded a playing file; none
    // when it did not play.
    std::optional<double> heard() const { return heard_; }
    QStringList log() const { return log_; }
    static QString errorText(int error);

    // Runs queued steps and the events that answer them on this thread until
    // nothing is under way or timeoutMs passed; false on the timeout. Only
    // for a file the player cannot measure itself.
    bool settle(int timeoutMs);
    // Runs what mpv has reported since the last drain.
    void drain();
    // Our own commands change what the drain looks at.
    void touch() { touched_ = true; }
    // Threads of the engine left running at exit because a read never came back.
    static bool leftBehind();

  private:
    struct Step {
        enum Kind { Load, Seek, Unload } kind;
        int ms = 0;
        QByteArray path; // a plain file's load
        std::shared_ptr<const mp3::Index> index;
        QByteArray title; // the stream's media name
    };
    static void wakeup(void* ctx);
    void enqueue(Step step);
    void issueSoon();
    void issueNext();
    void finishStep();
    void handle(mpv_event* ev);

    Listener& listener_;
    std::shared_ptr<Instance> instance_;
    std::deque<Step> queue_;
    // Keeps the walk off the medium while mpv loads a file: its first reads
    // must not queue behind the walk's.
    mp3::Index::WalkHold loadHold_;
    std::optional<Step> current_;
    bool issueQueued_ = false;
    bool loaded_ = false;      // a file is in mpv
    bool fileLoaded_ = false;  // the load under way has its file loaded
    bool seekSeen_ = false;
    int64_t loadEntry_ = -1;
    int place_ = -1;
    std::optional<double> heard_;
    bool pauseRequested_ = true;
    bool endGiven_ = false;
    double speed_ = 1.0;
    double fadeGain_ = 1.0;
    std::optional<double> fadeBase_; // the volume the fade began from
    QStringList log_;
    std::atomic<bool> drainQueued_{false};
    // Set by mpv's wake-up and by our own commands: without it nothing the
    // drain looks at can have changed, and the drain costs no call into mpv.
    std::atomic<bool> touched_{true};
};
