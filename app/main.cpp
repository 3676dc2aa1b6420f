// Program entry: one copy per user, then the main window until it closes.
#include "ui/main/TfMain.h"
#include "util/__Sys.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <clocale>

namespace {

// VORLEK_MESSAGE_LOG=<file>: messages are appended to that file, one a line,
// instead of waiting in a modal box. Used by the end-to-end tests.
void installMessageSink() {
    const QString log = qEnvironmentVariable("VORLEK_MESSAGE_LOG");
    if (!log.isEmpty()) {
        SetMessageSink([log](const QString& text) {
            QFile f(log);
            if (f.open(QIODevice::Append))
                f.write(text.toUtf8() + '\n');
        });
        return;
    }
    SetMessageSink([](const QString& text) {
        QMessageBox::information(QApplication::activeWindow(), QStringLiteral("Vorlek"), text);
    });
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // libmpv refuses to start under a non-C numeric locale, which QApplication sets.
    std::setlocale(LC_NUMERIC, "C");
    installMessageSink();

    if (CanExecThisInstance(true, QString())) {
        TfMainOptions options;
        // VORLEK_AUDIO_OUTPUT=null plays silently (tests, benchmarks).
        options.player.audioOutput = qEnvironmentVariable("VORLEK_AUDIO_OUTPUT");
        TfMain fMain(options);
        fMain.show();
        app.exec();
    }
    MainDir.clear();
    return 0;
}
