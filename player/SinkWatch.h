// Watches the sound server for the device this process plays on going away.
// The server does not let the stream fail when its device goes: PipeWire
// moves it to "Dummy Output", PulseAudio with module-always-sink to
// auto_null, either of them to another device; the stream plays on unheard
// or somewhere the listener is not. libmpv sees none of it, so the server is
// asked itself, through libpulse's subscriptions (PulseAudio and
// pipewire-pulse both answer them).
//
// A loss: the sink a stream of this process plays on is removed, or the
// stream is put on the server's stand-in sink (auto_null). A move the
// listener makes in the mixer while the old device is still there is none.
//
// Threads: libpulse runs on its own threaded mainloop, which alone touches
// the watch's tables; a loss is posted to the owner's (GUI) thread. start()
// and the destructor, on the GUI thread, take the mainloop's lock only for
// calls that never wait for the server.
#pragma once

#include <QObject>

#include <memory>

class SinkWatch : public QObject {
    Q_OBJECT
  public:
    explicit SinkWatch(QObject* parent = nullptr);
    ~SinkWatch() override;

    // Connects to the server the process's streams go to, unless connected
    // already; after the server went away, connects anew. Quiet when there
    // is no server (ALSA alone): nothing is reported then.
    void start();

  signals:
    // A stream of this process lost its device. heard: it played on a real
    // device before (false: it never had one, the server had only its
    // stand-in); agoMs: how long ago the server said so.
    void lost(bool heard, int agoMs);

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
