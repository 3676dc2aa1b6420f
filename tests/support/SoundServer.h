// A private PulseAudio server for the tests: its own socket, home and runtime
// folder in a temporary folder, never the desktop's server. Programs reach it
// through the environment it gives (PULSE_SERVER, no autospawn).
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

class SoundServer {
  public:
    // `dir` holds the socket and the server's own files; it must exist.
    explicit SoundServer(QString dir);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts a server on the socket with one null sink per name and the
    // extra modules (e.g. "module-rescue-streams"); false when it did not
    // answer within a few seconds. A killed server can be started again.
    bool start(const QStringList& sinks, const QStringList& modules = {});
    // SIGKILL, as when a sound server crashes.
    void kill();
    bool running() const;

    // pactl against this server; its standard output, or a null string.
    QString pactl(const QStringList& args) const;
    bool loadSink(const QString& name);
    bool unloadSink(const QString& name);
    // Names of the clients that have a playing stream.
    QStringList streamClients() const;

    // What a client of this server needs in its environment.
    QProcessEnvironment clientEnvironment() const;

    // Records what the sink plays (its monitor) as raw 16-bit mono at `rate`
    // into `file`, until stopRecording or until the sink or server goes away.
    bool startRecording(const QString& sink, const QString& file, int rate = 8000);
    void stopRecording();

  private:
    QString dir_;
    std::unique_ptr<QProcess> server_;
    std::unique_ptr<QProcess> recorder_;
};

// Milliseconds of sound (not silence) in a raw 16-bit mono recording at
// `rate`, from the first to the last sample above the noise floor.
double soundMsInRecording(const QString& file, int rate = 8000);

} // namespace testsupport
