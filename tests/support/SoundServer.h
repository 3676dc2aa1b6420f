// A private sound server for the tests: its own socket, home and runtime
// folder in a temporary folder, never the desktop's server. Programs reach it
// through the environment it gives (PULSE_SERVER, no autospawn). Three kinds:
// a bare PulseAudio with only the modules a test names; PulseAudio with
// Debian's default.pa, as a desktop starts it (module-always-sink, stream
// rescue, stream restore); PipeWire 0.3 with WirePlumber and pipewire-pulse
// on a private session bus, as Debian 12's desktops run it.
#pragma once

#include "tests/support/SessionBus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace testsupport {

enum class ServerKind { Bare, PulseDesktop, PipeWire };

class SoundServer {
  public:
    // `dir` holds the socket and the server's own files; it must exist.
    explicit SoundServer(QString dir, ServerKind kind = ServerKind::Bare);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts a server on the socket with one null sink per name and the
    // extra modules (e.g. "module-rescue-streams"); false when it did not
    // answer within a few seconds. A killed server can be started again.
    bool start(const QStringList& sinks, const QStringList& modules = {});
    // Why start() failed, from the server's own log.
    QString failure() const;
    // SIGKILL, as when a sound server crashes.
    void kill();
    bool running() const;

    // pactl against this server; its standard output, or a null string.
    QString pactl(const QStringList& args) const;
    bool loadSink(const QString& name);
    bool unloadSink(const QString& name);
    // The sink each playing stream of a client of that name is on.
    QStringList sinksOf(const QString& client) const;
    // Moves that client's streams to the sink, as the listener does in the mixer.
    bool moveStreams(const QString& client, const QString& sink);
    // Names of the clients that have a playing stream.
    QStringList streamClients() const;

    // What a client of this server needs in its environment.
    QProcessEnvironment clientEnvironment() const;

    // Records what the sink plays (its monitor) as raw 16-bit mono at `rate`
    // into `file`, until stopRecording or until the sink or server goes away.
    bool startRecording(const QString& sink, const QString& file, int rate = 8000);
    void stopRecording();

  private:
    std::unique_ptr<QProcess> launch(const QString& program, const QStringList& args,
                                     const QString& logName);
    bool answers(int timeoutMs) const;
    QString socket() const;

    QString dir_;
    ServerKind kind_;
    std::unique_ptr<SessionBus> bus_; // PipeWire's WirePlumber needs one
    std::vector<std::unique_ptr<QProcess>> servers_; // started in order, ended in reverse
    std::unique_ptr<QProcess> recorder_;
};

// Milliseconds of sound (not silence) in a raw 16-bit mono recording at
// `rate`, from the first to the last sample above the noise floor.
double soundMsInRecording(const QString& file, int rate = 8000);

} // namespace testsupport
