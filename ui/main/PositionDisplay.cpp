/*
 * Formats milliseconds as the display's MM:SS text, and builds the gauge's size hint, its reset
 * text and the reading-progress hint; the last three only wrap that text or a number in fixed
 * Russian words.
 */
#include "ui/main/PositionDisplay.h"

#include "util/__Str.h"

QString mSecToMMSS(int iMsec) {
    const int ms = iMsec < 0 ? 0 : iMsec;
    int seconds = ms / 1000;
    const int rest = ms % 1000;
    // Half a second rounds to the even whole second: 1500 ms gives 2 s, 2500 ms stays 2 s, and
    // 2501 ms gives 3 s.
    if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;
    const QString zero = QStringLiteral("0");
    return BuildString_Left(QString::number(seconds / 60), 2, zero) + QLatin1Char(':') +
           BuildString_Left(QString::number(seconds % 60), 2, zero);
}

QString SizeHintText(int maxValue) {
    return QStringLiteral("Размер: ") + mSecToMMSS(maxValue) + QStringLiteral("  (") +
           QString::number(maxValue) + QStringLiteral(" мсек)");
}

QString SizeHintResetText() {
    return QStringLiteral("Размер: 00:00 (0 мсек)");
}

QString ReadingHintText(int percent) {
    return QStringLiteral("Чтение файла: %1 %").arg(percent);
}
