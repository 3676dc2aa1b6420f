// What a screen reader needs to see a program, started for one test and
// never the developer's own: a virtual X display (Qt's AT-SPI bridge comes
// with its xcb platform only) and the AT-SPI bus launcher on the test's
// private session bus. A Python probe over the real AT-SPI client library
// reads what a reader would.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testsupport {

class AccessibilityBus {
  public:
    AccessibilityBus() = default;
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // Starts the display and the launcher for the session bus at that
    // address; an empty string when all is up, otherwise what is missing.
    QString start(const QString& sessionBusAddress);

    // The environment a program and the probe need to meet on the bus.
    QProcessEnvironment environment() const;

    // The probe (tests/support/atspi_probe.py) with these arguments, started;
    // its output is read by the caller.
    void startProbe(QProcess& probe, const QStringList& arguments) const;

  private:
    QProcess display_;
    QProcess launcher_;
    QString displayName_;
    QString busAddress_;
};

} // namespace testsupport
