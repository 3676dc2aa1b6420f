// How long the GUI thread keeps an event waiting. A thread of its own posts an
// event to the GUI thread every period and notes when it was handled: whatever
// holds the thread (a read, a join, a sleep, a handler that blocks inside a
// nested loop) shows as the wait of the events posted meanwhile. A nested
// loop that goes on handling events is answering, and costs nothing here.
#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <vector>

namespace testsupport {

class GuiWatchdog {
  public:
    struct Sample {
        double postedMs; // CLOCK_MONOTONIC, as Python's time.monotonic() * 1000
        double waitMs;   // from the post until the GUI thread handled it
    };

    // Create and destroy it on the GUI thread; it watches from the start.
    explicit GuiWatchdog(std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~GuiWatchdog();
    GuiWatchdog(const GuiWatchdog&) = delete;
    GuiWatchdog& operator=(const GuiWatchdog&) = delete;

    // The longest wait since the start or the last reset, the one of an event
    // still waiting included: a GUI thread that never comes back shows too.
    double longestWaitMs() const;
    // Events handled since the start or the last reset.
    int answered() const;
    // Forgets what was seen; an event still waiting counts from now.
    void reset();

    std::vector<Sample> record() const;
    // The record as lines "<postedMs> <waitMs>"; false when it cannot be written.
    bool writeRecord(const QString& path) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace testsupport
