// Where the slow-medium rows click the page control: builds the main window
// as the program does, from the settings file in the folder given as
// argument, under the same X server and fonts, and prints each tab's page
// (its object name, as the state file names it) and the tab's centre, in
// window coordinates.
#include "ui/main/TfMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>

#include <clocale>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        std::fprintf(stderr, "usage: tab_probe PROGRAM_DIR\n");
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
    const QTabBar* bar = w.cxPCmain->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        const QPoint p = bar->mapTo(&w, bar->tabRect(i).center());
        std::printf("%s %d %d\n", qPrintable(w.cxPCmain->widget(i)->objectName()), p.x(), p.y());
    }
    std::fflush(stdout);
    return 0;
}
