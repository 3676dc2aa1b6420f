#include "player/EngineStart.h"

#include <QMetaObject>
#include <QPointer>

#include <clocale>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

struct EngineStart::Shared {
    std::mutex m;
    std::condition_variable cv;
    bool windowUp = false;
    bool abandoned = false;
    bool done = false;
    std::shared_ptr<MpvEngine::Instance> instance;
    QString why;
};

EngineStart::EngineStart(Delivery deliver, QObject* parent)
    : QObject(parent), deliver_(std::move(deliver)) {}

EngineStart::~EngineStart() {
    if (!shared_) return;
    std::lock_guard lock(shared_->m);
    shared_->abandoned = true;
    shared_->windowUp = true;
    shared_->cv.notify_all();
}

void EngineStart::begin(const EngineOptions& options) {
    if (shared_) return;
    // libmpv refuses a non-C numeric locale, and setlocale is no business of
    // a second thread.
    if (const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        !numeric || std::strcmp(numeric, "C") != 0)
        std::setlocale(LC_NUMERIC, "C");
    shared_ = std::make_shared<Shared>();
    // The event loop runs this once the window is up.
    QMetaObject::invokeMethod(
        this,
        [s = shared_] {
            std::lock_guard lock(s->m);
            s->windowUp = true;
            s->cv.notify_all();
        },
        Qt::QueuedConnection);
    QPointer<EngineStart> self(this);
    std::thread([s = shared_, options, self] {
        {
            std::unique_lock lock(s->m);
            s->cv.wait(lock, [&] { return s->windowUp; });
            if (s->abandoned) return;
        }
        QString why;
        std::shared_ptr<MpvEngine::Instance> inst = MpvEngine::create(options, why);
        std::lock_guard lock(s->m);
        s->done = true;
        s->cv.notify_all();
        if (s->abandoned) return; // the instance ends here, with this thread
        s->instance = std::move(inst);
        s->why = why;
        // Posted while the owner is known to live: it sets abandoned under
        // the same lock before it goes.
        QMetaObject::invokeMethod(
            self.data(),
            [self, s] {
                if (self) self->deliverFrom(s);
            },
            Qt::QueuedConnection);
    }).detach();
}

void EngineStart::deliverFrom(const std::shared_ptr<Shared>& s) {
    if (shared_ != s) return;
    shared_.reset();
    std::shared_ptr<MpvEngine::Instance> inst;
    QString why;
    {
        std::lock_guard lock(s->m);
        inst = std::move(s->instance);
        why = s->why;
    }
    deliver_(std::move(inst), why);
}
