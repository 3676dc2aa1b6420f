#include "player/SinkWatch.h"

#include <QByteArray>
#include <QMetaObject>

#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <map>
#include <memory>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <type_traits>
#include <unistd.h>

namespace {

// libpulse is opened when the watch starts, not linked: linked, its twenty
// libraries would be mapped at every start, before the window shows. By then
// the engine (libmpv links it) has it loaded already. Null when it is missing.
struct PulseLibrary {
    decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new = nullptr;
    decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start = nullptr;
    decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop = nullptr;
    decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free = nullptr;
    decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock = nullptr;
    decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock = nullptr;
    decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api = nullptr;
    decltype(&::pa_context_new) context_new = nullptr;
    decltype(&::pa_context_set_state_callback) context_set_state_callback = nullptr;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback = nullptr;
    decltype(&::pa_context_connect) context_connect = nullptr;
    decltype(&::pa_context_disconnect) context_disconnect = nullptr;
    decltype(&::pa_context_unref) context_unref = nullptr;
    decltype(&::pa_context_get_state) context_get_state = nullptr;
    decltype(&::pa_context_subscribe) context_subscribe = nullptr;
    decltype(&::pa_context_get_sink_info_list) context_get_sink_info_list = nullptr;
    decltype(&::pa_context_get_sink_input_info_list) context_get_sink_input_info_list = nullptr;
    decltype(&::pa_context_get_sink_info_by_index) context_get_sink_info_by_index = nullptr;
    decltype(&::pa_context_get_sink_input_info) context_get_sink_input_info = nullptr;
    decltype(&::pa_operation_unref) operation_unref = nullptr;
    decltype(&::pa_proplist_gets) proplist_gets = nullptr;
};

const PulseLibrary* loadPulse() {
    // A function-local static, so the library is opened and bound at most once, even with
    // concurrent callers. A missing library or a missing symbol leaves it null for the rest of the
    // process, and later calls do not retry.
    static const std::unique_ptr<PulseLibrary> table = [] {
        void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::unique_ptr<PulseLibrary>();
        auto t = std::make_unique<PulseLibrary>();
        bool complete = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            complete = complete && fn;
        };
        bind(t->threaded_mainloop_new, "pa_threaded_mainloop_new");
        bind(t->threaded_mainloop_start, "pa_threaded_mainloop_start");
        bind(t->threaded_mainloop_stop, "pa_threaded_mainloop_stop");
        bind(t->threaded_mainloop_free, "pa_threaded_mainloop_free");
        bind(t->threaded_mainloop_lock, "pa_threaded_mainloop_lock");
        bind(t->threaded_mainloop_unlock, "pa_threaded_mainloop_unlock");
        bind(t->threaded_mainloop_get_api, "pa_threaded_mainloop_get_api");
        bind(t->context_new, "pa_context_new");
        bind(t->context_set_state_callback, "pa_context_set_state_callback");
        bind(t->context_set_subscribe_callback, "pa_context_set_subscribe_callback");
        bind(t->context_connect, "pa_context_connect");
        bind(t->context_disconnect, "pa_context_disconnect");
        bind(t->context_unref, "pa_context_unref");
        bind(t->context_get_state, "pa_context_get_state");
        bind(t->context_subscribe, "pa_context_subscribe");
        bind(t->context_get_sink_info_list, "pa_context_get_sink_info_list");
        bind(t->context_get_sink_input_info_list, "pa_context_get_sink_input_info_list");
        bind(t->context_get_sink_info_by_index, "pa_context_get_sink_info_by_index");
        bind(t->context_get_sink_input_info, "pa_context_get_sink_input_info");
        bind(t->operation_unref, "pa_operation_unref");
        bind(t->proplist_gets, "pa_proplist_gets");
        // Any missing symbol discards the whole table, so callers need only check loadPulse()'s
        // pointer.
        return complete ? std::move(t) : std::unique_ptr<PulseLibrary>();
    }();
    return table.get();
}

// Only once loadPulse() gave the table.
const PulseLibrary& pulse() { return *loadPulse(); }

// The sink both servers put streams on when they have no device left:
// module-always-sink's, and pipewire-pulse's "Dummy Output".
bool isStandIn(const char* name) { return name && std::strcmp(name, "auto_null") == 0; }

void unrefOp(pa_operation* op) {
    // Replies come through callbacks, so the operation handle is dropped at once. A null return,
    // where the request was refused, is skipped.
    if (op) pulse().operation_unref(op);
}

} // namespace

struct SinkWatch::Impl {
    SinkWatch* q;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    // This process's ID as text, compared with each sink input's application process ID property
    // to pick out this process's own streams.
    const QByteArray pid = QByteArray::number(qint64(::getpid()));

    // ---- the mainloop thread's own
    struct Stream {
        // PA_INVALID_INDEX until the first info arrives, and again while the stream is between
        // sinks.
        uint32_t sink = PA_INVALID_INDEX;
        uint32_t movedFrom = PA_INVALID_INDEX; // until it is known whether that sink went
        bool heard = false;                    // it has played on a real device
        bool lost = false;                     // reported; it stays lost until it goes
    };
    // A sink never listed reads as false through operator[] in onInput, and is inserted as a real
    // device.
    std::map<uint32_t, bool> sinks; // index -> the stand-in
    // Only this process's sink inputs, keyed by their server index, and erased when the server
    // removes them.
    std::map<uint32_t, Stream> streams;
    struct Ask {
        Impl* d;
        uint32_t stream, sink;
    };
    std::list<Ask> asks; // questions under way; a list keeps each in place

    explicit Impl(SinkWatch* owner) : q(owner) {}

    // Stops the mainloop thread before the context is dropped and the loop freed, so no callback
    // runs into a half-destroyed Impl.
    ~Impl() {
        if (!loop) return;
        pulse().threaded_mainloop_stop(loop);
        dropContext();
        pulse().threaded_mainloop_free(loop);
    }

    // The callbacks are cleared before the disconnect, so the state change it causes does not call
    // back into this Impl.
    void dropContext() {
        if (!ctx) return;
        pulse().context_set_state_callback(ctx, nullptr, nullptr);
        pulse().context_set_subscribe_callback(ctx, nullptr, nullptr);
        pulse().context_disconnect(ctx);
        pulse().context_unref(ctx);
        ctx = nullptr;
    }

    // Can be called again: the loop is made once, and a new context only when there is none or the
    // old one failed or terminated. A missing libpulse, or a loop that will not start, leaves the
    // watch reporting nothing.
    void start() {
        if (!loadPulse()) return;
        if (!loop) {
            loop = pulse().threaded_mainloop_new();
            if (!loop) return;
            if (pulse().threaded_mainloop_start(loop) < 0) {
                pulse().threaded_mainloop_free(loop);
                loop = nullptr;
                return;
            }
        }
        // The loop lock keeps the mainloop thread's callbacks out while the context and the maps
        // are replaced.
        pulse().threaded_mainloop_lock(loop);
        if (ctx) {
            const pa_context_state_t s = pulse().context_get_state(ctx);
            if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) dropContext();
        }
        if (!ctx) {
            // A new connection reports every sink and stream afresh, so the old state is cleared
            // first.
            sinks.clear();
            streams.clear();
            asks.clear(); // the old context answers none of them any more
            ctx = pulse().context_new(pulse().threaded_mainloop_get_api(loop), "Vorlek");
            if (ctx) {
                pulse().context_set_state_callback(ctx, &Impl::onState, this);
                pulse().context_set_subscribe_callback(ctx, &Impl::onEvent, this);
                // With PA_CONTEXT_NOAUTOSPAWN, no server is started when none runs. A failed
                // connect drops the context, and a later start tries again.
                if (pulse().context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                    dropContext();
            }
        }
        pulse().threaded_mainloop_unlock(loop);
    }

    // ---- on the mainloop thread

    static void onState(pa_context* c, void* self) {
        // Only READY is acted on. A context that failed or terminated is replaced by the next
        // start.
        if (pulse().context_get_state(c) != PA_CONTEXT_READY) return;
        auto* d = static_cast<Impl*>(self);
        unrefOp(pulse().context_subscribe(
            c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
            nullptr, nullptr));
        // Replies come in the order asked: the sinks are known before the streams.
        unrefOp(pulse().context_get_sink_info_list(c, &Impl::onSink, d));
        unrefOp(pulse().context_get_sink_input_info_list(c, &Impl::onInput, d));
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                        void* self) {
        auto* d = static_cast<Impl*>(self);
        // The event type packs the facility with the kind of event. New and changed objects are
        // both handled by fetching their info again.
        const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (removed)
                d->sinkGone(index);
            else
                unrefOp(pulse().context_get_sink_info_by_index(c, index, &Impl::onSink, d));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (removed)
                d->streams.erase(index);
            else
                unrefOp(pulse().context_get_sink_input_info(c, index, &Impl::onInput, d));
        }
    }

    static void onSink(pa_context*, const pa_sink_info* info, int, void* self) {
        if (info) static_cast<Impl*>(self)->sinks[info->index] = isStandIn(info->name);
    }

    static void onInput(pa_context* c, const pa_sink_input_info* info, int, void* self) {
        auto* d = static_cast<Impl*>(self);
        // Streams of other processes are not tracked.
        if (!info || !info->proplist) return;
        const char* owner = pulse().proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!owner || d->pid != owner) return;
        Stream& s = d->streams[info->index];
        // A reported stream is not reported again until it is removed.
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
            // The query's userdata points at this list element, which carries the stream and the
            // sink it left to onAsked.
            d->asks.push_back({d, info->index, before});
            unrefOp(pulse().context_get_sink_info_by_index(c, before, &Impl::onAsked, &d->asks.back()));
        }
        // Reached only on a real sink.
        s.heard = true;
    }

    // Whether the sink a stream was moved from is still there: the answer
    // comes as the sink, then the list's end, or as an error when it is gone.
    static void onAsked(pa_context*, const pa_sink_info* sink, int eol, void* data) {
        auto* ask = static_cast<Ask*>(data);
        // A call with a sink (eol 0) is passed over. The closing call has eol 1 when the sink
        // exists, and -1 when the query failed, which is taken as the sink gone.
        if (sink || eol == 0) return;
        Impl* d = ask->d;
        const auto it = d->streams.find(ask->stream);
        // The answer counts only while the stream still waits on this same move; a newer move or
        // the stream's removal makes it stale.
        if (it != d->streams.end() && it->second.movedFrom == ask->sink) {
            if (eol < 0)
                d->report(it->second);
            else
                it->second.movedFrom = PA_INVALID_INDEX;
        }
        // The Ask is freed here, on its final call, whether or not the answer still counted.
        d->asks.remove_if([ask](const Ask& a) { return &a == ask; });
    }

    // A removed sink loses every stream still on it, and every stream whose move away from it is
    // not yet confirmed.
    void sinkGone(uint32_t index) {
        sinks.erase(index);
        for (auto& [id, s] : streams)
            if (!s.lost && (s.sink == index || s.movedFrom == index)) report(s);
    }

    // Marks the stream lost on the mainloop thread and posts the signal to the owner's thread,
    // with the milliseconds between the loss and the emit.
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

// The Impl keeps the owning object, in whose thread the queued lost signals are emitted.
SinkWatch::SinkWatch(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(this)) {}

// Defaulted here, where Impl is complete, so the unique_ptr can destroy it, which stops the
// mainloop.
SinkWatch::~SinkWatch() = default;

// Nothing is watched or reported before the first start.
void SinkWatch::start() { d->start(); }
