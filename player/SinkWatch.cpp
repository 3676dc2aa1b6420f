#include "player/SinkWatch.h"

#include <QByteArray>
#include <QMetaObject>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <unistd.h>

namespace {

// The sink both servers put streams on when they have no device left:
// module-always-sink's, and pipewire-pulse's "Dummy Output".
bool isStandIn(const char* name) { return name && std::strcmp(name, "auto_null") == 0; }

void unrefOp(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

} // namespace

struct SinkWatch::Impl {
    SinkWatch* q;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    const QByteArray pid = QByteArray::number(qint64(::getpid()));

    // ---- the mainloop thread's own
    struct Stream {
        uint32_t sink = PA_INVALID_INDEX;
        uint32_t movedFrom = PA_INVALID_INDEX; // until it is known whether that sink went
        bool heard = false;                    // it has played on a real device
        bool lost = false;                     // reported; it stays lost until it goes
    };
    std::map<uint32_t, bool> sinks; // index -> the stand-in
    std::map<uint32_t, Stream> streams;
    struct Ask {
        Impl* d;
        uint32_t stream, sink;
    };
    std::list<Ask> asks; // questions under way; a list keeps each in place

    explicit Impl(SinkWatch* owner) : q(owner) {}

    ~Impl() {
        if (!loop) return;
        pa_threaded_mainloop_stop(loop);
        dropContext();
        pa_threaded_mainloop_free(loop);
    }

    void dropContext() {
        if (!ctx) return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }

    void start() {
        if (!loop) {
            loop = pa_threaded_mainloop_new();
            if (!loop) return;
            if (pa_threaded_mainloop_start(loop) < 0) {
                pa_threaded_mainloop_free(loop);
                loop = nullptr;
                return;
            }
        }
        pa_threaded_mainloop_lock(loop);
        if (ctx) {
            const pa_context_state_t s = pa_context_get_state(ctx);
            if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) dropContext();
        }
        if (!ctx) {
            sinks.clear();
            streams.clear();
            asks.clear(); // the old context answers none of them any more
            ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "Vorlek");
            if (ctx) {
                pa_context_set_state_callback(ctx, &Impl::onState, this);
                pa_context_set_subscribe_callback(ctx, &Impl::onEvent, this);
                if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                    dropContext();
            }
        }
        pa_threaded_mainloop_unlock(loop);
    }

    // ---- on the mainloop thread

    static void onState(pa_context* c, void* self) {
        if (pa_context_get_state(c) != PA_CONTEXT_READY) return;
        auto* d = static_cast<Impl*>(self);
        unrefOp(pa_context_subscribe(
            c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
            nullptr, nullptr));
        // Replies come in the order asked: the sinks are known before the streams.
        unrefOp(pa_context_get_sink_info_list(c, &Impl::onSink, d));
        unrefOp(pa_context_get_sink_input_info_list(c, &Impl::onInput, d));
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                        void* self) {
        auto* d = static_cast<Impl*>(self);
        const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (removed)
                d->sinkGone(index);
            else
                unrefOp(pa_context_get_sink_info_by_index(c, index, &Impl::onSink, d));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (removed)
                d->streams.erase(index);
            else
                unrefOp(pa_context_get_sink_input_info(c, index, &Impl::onInput, d));
        }
    }

    static void onSink(pa_context*, const pa_sink_info* info, int, void* self) {
        if (info) static_cast<Impl*>(self)->sinks[info->index] = isStandIn(info->name);
    }

    static void onInput(pa_context* c, const pa_sink_input_info* info, int, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (!info || !info->proplist) return;
        const char* owner = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!owner || d->pid != owner) return;
        Stream& s = d->streams[info->index];
        if (s.lost) return;
        const uint32_t before = s.sink;
        s.sink = info->sink;
        if (s.sink == PA_INVALID_INDEX) return; // between two sinks
        if (d->sinks[s.sink]) {
            d->report(s);
            return;
        }
        if (before != PA_INVALID_INDEX && before != s.sink) {
            // Moved: by the listener while the old device stays, or by the
            // server because it went. Its removal, or its absence now, tells.
            s.movedFrom = before;
            d->asks.push_back({d, info->index, before});
            unrefOp(pa_context_get_sink_info_by_index(c, before, &Impl::onAsked, &d->asks.back()));
        }
        s.heard = true;
    }

    // Whether the sink a stream was moved from is still there: the answer
    // comes as the sink, then the list's end, or as an error when it is gone.
    static void onAsked(pa_context*, const pa_sink_info* sink, int eol, void* data) {
        auto* ask = static_cast<Ask*>(data);
        if (sink || eol == 0) return;
        Impl* d = ask->d;
        const auto it = d->streams.find(ask->stream);
        if (it != d->streams.end() && it->second.movedFrom == ask->sink) {
            if (eol < 0)
                d->report(it->second);
            else
                it->second.movedFrom = PA_INVALID_INDEX;
        }
        d->asks.remove_if([ask](const Ask& a) { return &a == ask; });
    }

    void sinkGone(uint32_t index) {
        sinks.erase(index);
        for (auto& [id, s] : streams)
            if (!s.lost && (s.sink == index || s.movedFrom == index)) report(s);
    }

    void report(Stream& s) {
        s.lost = true;
        const bool heard = s.heard;
        const auto at = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(
            q,
            [q = q, heard, at] {
                const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - at);
                emit q->lost(heard, int(ago.count()));
            },
            Qt::QueuedConnection);
    }
};

SinkWatch::SinkWatch(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(this)) {}

SinkWatch::~SinkWatch() = default;

void SinkWatch::start() { d->start(); }
