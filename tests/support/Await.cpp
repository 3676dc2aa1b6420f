/*
 * Polls the condition first, so one that already holds returns at once; otherwise each round runs
 * pending events for up to 10 ms, delivers deferred deletions, and sleeps 2 ms until the deadline
 * passes.
 */
#include "Await.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

::testing::AssertionResult Await(const std::function<bool()>& condition, const QString& what,
                                 int ms) {
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return ::testing::AssertionFailure()
                   << "not within " << ms << " ms: " << what.toStdString();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return ::testing::AssertionSuccess();
}
