// The audio engine's binding: libmpv is opened at the first use, not linked.
// Linked, the dynamic loader maps its ~220 dependencies at every start, before
// the window can show. Its headers are used for types only.
// Threads: loadMpvLibrary may run on any thread (once, under its own lock);
// the table it fills is read-only afterwards.
#pragma once

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <QString>

struct MpvLibrary {
    decltype(&::mpv_command) command = nullptr;
    decltype(&::mpv_command_async) command_async = nullptr;
    decltype(&::mpv_create) create = nullptr;
    decltype(&::mpv_error_string) error_string = nullptr;
    decltype(&::mpv_free) free = nullptr;
    decltype(&::mpv_get_property) get_property = nullptr;
    decltype(&::mpv_get_property_async) get_property_async = nullptr;
    decltype(&::mpv_get_property_string) get_property_string = nullptr;
    decltype(&::mpv_hook_add) hook_add = nullptr;
    decltype(&::mpv_hook_continue) hook_continue = nullptr;
    decltype(&::mpv_initialize) initialize = nullptr;
    decltype(&::mpv_observe_property) observe_property = nullptr;
    decltype(&::mpv_request_log_messages) request_log_messages = nullptr;
    decltype(&::mpv_set_option_string) set_option_string = nullptr;
    decltype(&::mpv_set_property_string) set_property_string = nullptr;
    decltype(&::mpv_set_property_async) set_property_async = nullptr;
    decltype(&::mpv_set_wakeup_callback) set_wakeup_callback = nullptr;
    decltype(&::mpv_stream_cb_add_ro) stream_cb_add_ro = nullptr;
    decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
    decltype(&::mpv_wait_event) wait_event = nullptr;
};

// Loaded once for the life of the process; mpv's threads may outlive a player.
// Returns why it failed (in Russian), or an empty string.
QString loadMpvLibrary();
// The process is about to end: waits for a load under way (local libraries,
// 200 ms at most) and lets none begin. Before exit(), which must not run the
// libraries' destructors while others are being opened.
void closeMpvLoading();
// The table; only after loadMpvLibrary succeeded.
const MpvLibrary& mpvLib();
