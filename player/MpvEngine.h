// The audio engine binding: one libmpv instance with this program's options,
// the commands the player gives it and what it answers.
//
// Threads: an instance is made on any thread (MpvEngine::create; the engine's
// start makes it off the GUI thread) and then adopted by an MpvEngine, which
// lives on the GUI thread and is called from it alone. mpv's threads enter
// only through the wake-up, which posts one drain to the GUI thread. Nothing
// here waits for mpv: a load, a seek and an unload take the medium's time,
// so each is issued after the step before it was answered, in the order
// asked, and its answer reaches the Listener from a drain; settings go to
// mpv as requests it answers later, and what the player reads (position,
// pause, end, volume, length) is what mpv last reported. An instance caught
// in a step that does not end (its stream stuck in a read of a medium that
// stopped answering) while a load waits behind it is let go of, its end left
// to a thread of its own, and the player is asked for a fresh one.
#pragma once

#include "mp3/Mp3Index.h"

#include <QByteArray>
#include <QElapsedTimer>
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
class QTimer;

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
        // The instance was let go of, caught in a step that did not end: the
        // steps asked for wait for the next instance adopted.
        virtual void engineAbandoned() = 0;
    };

    explicit MpvEngine(Listener& listener, QObject* parent = nullptr);
    ~MpvEngine() override;

    void adopt(std::shared_ptr<Instance> instance);
    bool started() const { return bool(instance_); }

    // Steps, answered through the Listener. A load unloads whatever is in
    // the engine first; a seek while a load waits to be issued moves that
    // load's start instead.
    // Each returns the load's number (see answeredLoad). `name`: the file's
    // name, the stream's media name in the sound server's mixer.
    int loadTimeline(std::shared_ptr<const mp3::Index> index, int atMs, const QString& name = {});
    int loadFile(const QByteArray& path);
    // The number of the load engineLoaded answers.
    int answeredLoad() const { return answeredLoad_; }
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
    // The playing position in seconds: the one mpv reported last, carried on
    // by the time since while it plays; none while the engine may be busy
    // letting go of a file. Asks mpv for a fresh report.
    std::optional<double> timePos();
    // mpv paused by itself after the last sample was heard.
    bool pausedAtEnd() const;
    // The loaded file's length as mpv measured it at the load, in seconds.
    double duration() const { return duration_; }
    // The stream's volume in the sound server's mixer (mpv's ao-volume), 0 to
    // 1; none while there is no output, or one being let go of.
    std::optional<double> volume() const;
    // False while there is no output to set it on (none, or one being let go of).
    bool setVolume(double volume);
    // The position in seconds read as mpv unloaded a playing file; none
    // when it did not play.
    std::optional<double> heard() const { return heard_; }
    QStringList log() const { return log_; }
    static QString errorText(int error);
    // What a failed load's code means.
    static bool noOutput(int error);
    static bool unknownFormat(int error);
    // How long a step may stay unanswered while a load waits behind it
    // before the instance is let go of.
    static constexpr int kStuckMs = 1000;
    // Runs what mpv has reported since the last drain.
    void drain();
    // Our own commands change what the drain looks at.
    void touch() { touched_ = true; }
    // Instances let go of that have not ended yet (caught in a read that
    // never came back): the process must end without waiting for them.
    static bool leftBehind();
    // The process is about to end: no engine library is being opened then.
    static void endLoads();

  private:
    struct Step {
        enum Kind { Load, Seek, Unload } kind;
        int ms = 0;
        QByteArray path; // a plain file's load
        std::shared_ptr<const mp3::Index> index;
        int serial = 0;   // a load's number
        QByteArray title; // the stream's media name
    };
    static void wakeup(void* ctx);
    void enqueue(Step step);
    void issueSoon();
    void issueNext();
    void finishStep();
    void handle(mpv_event* ev);
    void loadAnswered(bool output);
    bool unloading() const;
    void lookForStuck();
    void abandon();
    // Settings asked for while an unload was under way, given once it ended.
    void giveSettings();
    void setAsync(const char* name, const QByteArray& value, uint64_t tag = 0);
    void ask(const char* name, int format, uint64_t tag);
    static void release(std::shared_ptr<Instance> instance, bool wait);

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
    int loads_ = 0;
    int answeredLoad_ = 0;
    std::optional<double> heard_;
    bool pauseRequested_ = true;
    bool endGiven_ = false;
    double speed_ = 1.0;
    bool speedToGive_ = false;
    double fadeGain_ = 1.0;
    bool fadeToGive_ = false;
    std::optional<double> fadeBase_; // the volume the fade began from
    QStringList log_;
    // What mpv reported last; pos_ when it was reported.
    double pos_ = 0;
    QElapsedTimer posClock_;
    double carried_ = -1; // the position given last while playing
    bool posAsked_ = false;
    bool pausedSeen_ = true;
    bool eofSeen_ = false;
    double duration_ = 0;
    std::optional<double> aoVolume_;
    std::optional<double> volumeSeen_;
    mutable bool volumeAsked_ = false;
    int volumeSets_ = 0;      // settings of the stream's volume not answered yet
    QElapsedTimer stepClock_; // since the step under way was issued
    QTimer* stuck_;
    std::atomic<bool> drainQueued_{false};
    // Set by mpv's wake-up and by our own commands: without it nothing the
    // drain looks at can have changed, and the drain costs no call into mpv.
    std::atomic<bool> touched_{true};
};
