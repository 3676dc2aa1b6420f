/*
 * Runs a private dbus-daemon for as long as the object lives, killed and reaped on destruction,
 * and keeps the address it prints as its first output line.
 */
#include "tests/support/SessionBus.h"

namespace testsupport {

SessionBus::~SessionBus() {
    daemon_.kill();
    daemon_.waitForFinished();
}

bool SessionBus::start() {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000))
        return false;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    return !address_.isEmpty();
}

} // namespace testsupport
