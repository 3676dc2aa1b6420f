#include "player/MpvLibrary.h"

#include <atomic>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <type_traits>

namespace {

std::atomic<MpvLibrary*> gMpv = nullptr;

} // namespace

const MpvLibrary& mpvLib() {
    return *gMpv;
}

QString loadMpvLibrary() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (gMpv) return {};
    void* handle = dlopen("libmpv.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return QStringLiteral("не загружается звуковой движок libmpv (libmpv.so.2): %1.")
            .arg(QString::fromLocal8Bit(dlerror()));
    auto table = std::make_unique<MpvLibrary>();
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        complete = complete && fn;
    };
    bind(table->command, "mpv_command");
    bind(table->command_async, "mpv_command_async");
    bind(table->create, "mpv_create");
    bind(table->error_string, "mpv_error_string");
    bind(table->free, "mpv_free");
    bind(table->get_property, "mpv_get_property");
    bind(table->get_property_string, "mpv_get_property_string");
    bind(table->hook_add, "mpv_hook_add");
    bind(table->hook_continue, "mpv_hook_continue");
    bind(table->initialize, "mpv_initialize");
    bind(table->observe_property, "mpv_observe_property");
    bind(table->request_log_messages, "mpv_request_log_messages");
    bind(table->set_option_string, "mpv_set_option_string");
    bind(table->set_property_string, "mpv_set_property_string");
    bind(table->set_property_async, "mpv_set_property_async");
    bind(table->set_wakeup_callback, "mpv_set_wakeup_callback");
    bind(table->stream_cb_add_ro, "mpv_stream_cb_add_ro");
    bind(table->terminate_destroy, "mpv_terminate_destroy");
    bind(table->wait_event, "mpv_wait_event");
    if (!complete) {
        dlclose(handle);
        return QStringLiteral("в установленной libmpv.so.2 нет нужных программе функций.");
    }
    gMpv = table.release();
    return {};
}

