// Floor for first sound, CPU and memory while playing: a Qt window that creates
// libmpv at start, opens the file given as argument and plays it. It prints the
// CLOCK_MONOTONIC time (s) of its loadfile command, so that the benchmark can
// time loading a file to its sound apart from starting the program and libmpv.
#include <mpv/client.h>

#include <QApplication>
#include <QLabel>
#include <QMetaObject>

#include <clocale>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        std::fprintf(stderr, "usage: floor_player FILE\n");
        return 2;
    }
    QLabel w(QStringLiteral("floor-player"));
    w.setWindowTitle(QStringLiteral("floor-player"));
    w.resize(400, 100);

    mpv_handle* mpv = mpv_create();
    if (!mpv) return 1;
    mpv_set_option_string(mpv, "vid", "no");
    mpv_set_option_string(mpv, "keep-open", "yes");
    if (mpv_initialize(mpv) < 0) return 1;
    // Events are drained on the GUI thread, as any Qt program using libmpv does.
    mpv_set_wakeup_callback(
        mpv,
        [](void* ctx) {
            auto* h = static_cast<mpv_handle*>(ctx);
            QMetaObject::invokeMethod(
                qApp,
                [h] {
                    while (mpv_wait_event(h, 0)->event_id != MPV_EVENT_NONE) {
                    }
                },
                Qt::QueuedConnection);
        },
        mpv);
    const char* cmd[] = {"loadfile", argv[1], nullptr};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    mpv_command(mpv, cmd);
    std::printf("loadfile %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::fflush(stdout);
    w.show();
    const int rc = app.exec();
    mpv_set_wakeup_callback(mpv, nullptr, nullptr);
    mpv_terminate_destroy(mpv);
    return rc;
}
