// The engine's start: loading libmpv and starting an instance take 50-150 ms,
// so they run on a thread of their own, once the window is up: loading them
// beside the window's own start slowed the window and won nothing (measured).
//
// Threads: begin() and the delivery run on the GUI thread; the starting
// thread shares only its own block (what it made, under a mutex) and posts
// the delivery to the owner's thread. It is never joined: a player gone
// before the engine started leaves the instance to be released by it.
#pragma once

#include "player/MpvEngine.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class EngineStart : public QObject {
    Q_OBJECT
  public:
    using Delivery = std::function<void(std::shared_ptr<MpvEngine::Instance>, QString why)>;
    explicit EngineStart(Delivery deliver, QObject* parent = nullptr);
    ~EngineStart() override;

    // Starts an instance with these options; delivered from the GUI thread's
    // event loop. Does nothing while one is on its way.
    void begin(const EngineOptions& options);
    bool underWay() const { return bool(shared_); }

  private:
    struct Shared;
    void deliverFrom(const std::shared_ptr<Shared>& s);
    Delivery deliver_;
    std::shared_ptr<Shared> shared_;
};
