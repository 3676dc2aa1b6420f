// Where the benchmark clicks: builds the main window as the program does, from
// the settings file in the folder given as argument, under the same X server
// and fonts, and prints the centres of the Play, Stop, Pause and Resume buttons and of the
// selected file in the list, in window coordinates.
#include "ui/main/TfMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include <clocale>
#include <cstdio>

namespace {

void print(const char* what, const QWidget* window, const QWidget* w, QPoint local) {
    const QPoint p = w->mapTo(window, local);
    std::printf("%s %d %d\n", what, p.x(), p.y());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        std::fprintf(stderr, "usage: layout_probe PROGRAM_DIR\n");
        return 2;
    }
    TfMainOptions options;
    options.programDir = QString::fromLocal8Bit(argv[1]);
    options.messages = [](const QString&) {};
    options.player.audioOutput = QStringLiteral("null");
    TfMain w(options);
    w.show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    print("play", &w, w.cxBtnPlay, w.cxBtnPlay->rect().center());
    print("stop", &w, w.cxBtnStop, w.cxBtnStop->rect().center());
    print("pause", &w, w.cxBtnPause, w.cxBtnPause->rect().center());
    print("resume", &w, w.cxBtnResume, w.cxBtnResume->rect().center());
    const QRect item = w.FLB->visualRect(w.FLB->currentIndex());
    print("item", &w, w.FLB->viewport(), QPoint(item.left() + 20, item.center().y()));
    std::fflush(stdout);
    return 0;
}
