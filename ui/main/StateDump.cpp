#include "ui/main/StateDump.h"

#include "ui/main/WindowState.h"
#include "util/__Sys.h"

#include <QApplication>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>

namespace {

// The message boxes open now and the text of one of them.
std::pair<int, QString> openBoxes() {
    std::pair<int, QString> boxes{0, {}};
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            ++boxes.first;
            boxes.second = box->text();
        }
    return boxes;
}

QString modeOf(const WindowState& s) {
    if (s.playback == WindowState::Playback::Playing) return QStringLiteral("playing");
    return s.open ? QStringLiteral("open") : QStringLiteral("closed");
}

} // namespace

void InstallStateDump(TWindowSeam* window, QTimer& timer) {
    const QString path = qEnvironmentVariable("VORLEK_STATE_FILE");
    if (path.isEmpty()) return;
    QObject::connect(&timer, &QTimer::timeout, window, [window, path] {
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return;
        const WindowState s = window->State();
        const auto boxes = openBoxes();
        // One pass over the pattern, so that a "%1" in a file name stays as it is.
        const QString state =
            QStringLiteral(
                "page=%1\nplaying=%2\nmode=%3\nfile=%4\nposition=%5\nlabel=%6\nguide=%7\n"
                "clock=%8\nlength=%9\nhint=%10\nspeed=%11\nboxes=%12\nbox=%13\nfolder=%14\n")
                .arg(s.page, QString::number(s.tracking ? 1 : 0), modeOf(s), s.file,
                     QString::number(s.open ? s.place : -1), s.shownPlace, HelpDocument(), s.clock,
                     QString::number(s.open ? s.length : -1),
                     // The sleep timer's line of the hint kept on the hint's own line.
                     QString(s.hint).replace(QLatin1Char('\n'), QLatin1String(" | ")),
                     QString::number(s.speed), QString::number(boxes.first), boxes.second,
                     s.folder);
        f.write(state.toUtf8());
        f.commit();
    });
    timer.start(100);
}
