// A private D-Bus session bus for one test: its own dbus-daemon, never the
// developer's session. Programs reach it through DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <QProcess>
#include <QString>

namespace testsupport {

class SessionBus {
  public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Starts the daemon; false when it is missing or gave no address.
    bool start();
    QString address() const { return address_; }

  private:
    QProcess daemon_;
    QString address_;
};

} // namespace testsupport
