/*
 * Keeps a status label whose text screen readers speak: Say sets the text, then raises an
 * ObjectShow accessibility event, and a factory installed once gives the label a Notification role
 * whose name is that text. The event methods only build the text to say; SayPlace reads the
 * playing file, the file list and the position bar from the main window. TimeText and PlaceText
 * format places as times and are static so tests can call them.
 */
#include "ui/main/Announcer.h"

#include "ui/main/TfMain.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFileInfo>

#include <algorithm>

namespace {

// A notification to the reader: its name is the text last said.
class AnnouncerAccessible : public QAccessibleWidget {
  public:
    explicit AnnouncerAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::Notification) {}
    // The name is read when the reader handles the event, so it returns whatever text is shown at
    // that moment.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Called by Qt for every class name; null for any other class leaves it to the other factories.
QAccessibleInterface* announcerAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("TAnnouncer"))
        return new AnnouncerAccessible(static_cast<QLabel*>(object));
    return nullptr;
}

} // namespace

TAnnouncer::TAnnouncer(TfMain* window, QWidget* parent) : QLabel(parent), window_(window) {
    // The static local installs the factory once per process, at the first construction.
    static const bool factoryInstalled = (QAccessible::installFactory(announcerAccessible), true);
    Q_UNUSED(factoryInstalled);
    setTextFormat(Qt::PlainText);
    // A long file name is cut rather than widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TAnnouncer::Say(const QString& text) {
    // The text must be set before the event, or the reader would speak the previous one.
    setText(text);
    // Readers speak a notification when it is shown: one show per text said.
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    emit Said(text);
}

void TAnnouncer::FileStarted(const QString& fileName) {
    Say(QFileInfo(fileName).fileName());
}

void TAnnouncer::BookEnded() {
    Say(QStringLiteral("Конец"));
}

void TAnnouncer::SleepPaused() {
    Say(QStringLiteral("Таймер сна: пауза"));
}

void TAnnouncer::PausedByItself(const QString& why) {
    Say(why.isEmpty() ? QStringLiteral("Пауза") : QStringLiteral("Пауза. ") + why);
}

// A file not found in the list gives index -1, so chapter 0 and PlaceText leaves the chapter out;
// with no file open, the selected list item and the bar's value and maximum are used instead.
void TAnnouncer::SayPlace() {
    const TfMain& w = *window_;
    if (w.MP1->IsOpen()) {
        const int index = w.FLB->IndexOfName(QFileInfo(w.MP1->FileName()).fileName());
        Say(PlaceText(index + 1, w.MP1->Position(), w.MP1->Length()));
    } else if (w.FLB->ItemIndex() >= 0) {
        Say(PlaceText(w.FLB->ItemIndex() + 1, w.cxTrackBar1->value(), w.cxTrackBar1->maximum()));
    } else {
        Say(QStringLiteral("Файл не выбран"));
    }
}

// Negative times count as 0. For example, 754000 ms is 754 s, giving "12:34"; 3723000 ms is 3723
// s, giving "1:02:03". Below an hour the minutes are not padded, so 65000 ms gives "1:05".
QString TAnnouncer::TimeText(qint64 ms) {
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    const QString mmss =
        QStringLiteral("%1:%2").arg(s / 60 % 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s < 3600) return mmss;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// PlaceText(3, 754000, 2700000) gives "глава 3, 12:34 из 45:00"; a chapter of 0 or less gives only
// "12:34 из 45:00".
QString TAnnouncer::PlaceText(int chapter, qint64 positionMs, qint64 lengthMs) {
    const QString place = TimeText(positionMs) + QStringLiteral(" из ") + TimeText(lengthMs);
    return chapter > 0 ? QStringLiteral("глава %1, ").arg(chapter) + place : place;
}
