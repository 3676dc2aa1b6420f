#include "ui/main/Controls.h"

#include <QFile>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>

TPanel::TPanel(Border border, QWidget* parent) : QFrame(parent) {
    static const char* const kinds[] = {"raised", "flat", "none"};
    setProperty("border", QString::fromLatin1(kinds[static_cast<int>(border)]));
    setAttribute(Qt::WA_StyledBackground);
}

TGroupBox::TGroupBox(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

TImageButton::TImageButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
    setIconSize(QSize(16, 16));
    // A click takes the focus, so the position bar loses it when a jump
    // button is pressed; the bar's handlers tell user moves apart by it.
    setFocusPolicy(Qt::StrongFocus);
}

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {}

TTabSheet::TTabSheet(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground);
}

// ---------------------------------------------------------------------------

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void TTrackBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && maximum() > minimum()) {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        const QRect handle =
            style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
        if (!handle.contains(event->position().toPoint())) {
            const QRect groove =
                style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
            const int span = groove.width() - handle.width();
            const int x = event->position().toPoint().x() - groove.x() - handle.width() / 2;
            setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), x, std::max(span, 1),
                                                     opt.upsideDown));
        }
    }
    // The thumb now lies under the pointer, so the base class starts a drag.
    QSlider::mousePressEvent(event);
}

// Tracking sets the value every 100 ms, a millisecond position on a bar a few
// hundred pixels wide: a repaint is due only when the handle moves, which the
// style places at sliderPositionFromValue over the span measured when painting.
int TTrackBar::handlePosition() const {
    return QStyle::sliderPositionFromValue(minimum(), maximum(), sliderPosition(), paintedSpan_,
                                           invertedAppearance());
}

void TTrackBar::sliderChange(SliderChange change) {
    if (change == SliderValueChange && paintedSpan_ > 0 && handlePosition() == paintedPosition_)
        return;
    QSlider::sliderChange(change);
}

void TTrackBar::paintEvent(QPaintEvent* event) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    paintedSpan_ = groove.width() - handle.width();
    paintedPosition_ = handlePosition();
    QSlider::paintEvent(event);
}

// ---------------------------------------------------------------------------

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

void TGauge::SetMaxValue(int value) {
    const int filled = filledWidth(), percent = PercentDone();
    maxValue_ = std::max(value, minValue_);
    progress_ = std::min(progress_, maxValue_);
    changed(filled, percent);
}

void TGauge::SetProgress(int value) {
    const int filled = filledWidth(), percent = PercentDone();
    progress_ = std::clamp(value, minValue_, maxValue_);
    changed(filled, percent);
}

void TGauge::changed(int oldFilled, int oldPercent) {
    if (filledWidth() != oldFilled || PercentDone() != oldPercent) update();
}

int TGauge::filledWidth() const {
    const int inner = std::max(0, width() - 2);
    const qint64 range = qint64(maxValue_) - minValue_;
    return range <= 0 ? 0 : int((qint64(progress_) - minValue_) * inner / range);
}

int TGauge::PercentDone() const {
    const qint64 range = qint64(maxValue_) - minValue_;
    if (range <= 0) return 0;
    return int((qint64(progress_) - minValue_) * 100 / range);
}

QSize TGauge::sizeHint() const {
    return QSize(72, 24);
}

void TGauge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    p.fillRect(inner, Qt::white);
    const int filled = filledWidth();
    const QRect done(inner.left(), inner.top(), filled, inner.height());
    p.fillRect(done, Qt::black);

    // The text is drawn twice so it stays readable on both halves: black on
    // the white part, white on the black part.
    const QString text = QString::number(PercentDone()) + QLatin1Char('%');
    p.setPen(Qt::black);
    p.setClipRect(inner.adjusted(filled, 0, 0, 0));
    p.drawText(inner, Qt::AlignCenter, text);
    p.setPen(Qt::white);
    p.setClipRect(done);
    p.drawText(inner, Qt::AlignCenter, text);
    p.setClipping(false);

    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(frame);
}

// ---------------------------------------------------------------------------

TTimer::TTimer(QObject* parent) : QObject(parent) {
    // Coarse timers may fire 5 % late; the tracking tick should not drift.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &TTimer::OnTimer);
}

void TTimer::SetEnabled(bool enabled) {
    if (!enabled)
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}

void TTimer::SetInterval(int msec) {
    timer_.setInterval(msec);
}

// ---------------------------------------------------------------------------

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    SetText(QStringLiteral("0"));
}

int TSpinEdit::Value() const {
    bool ok = false;
    const int v = text().trimmed().toInt(&ok, 10);
    return ok ? v : minValue_;
}

void TSpinEdit::SetValue(int value) {
    SetText(QString::number(std::clamp(value, minValue_, std::max(minValue_, maxValue_))));
}

void TSpinEdit::SetText(const QString& text) {
    lineEdit()->setText(text);
    update();
}

QValidator::State TSpinEdit::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

void TSpinEdit::fixup(QString&) const {}

void TSpinEdit::stepBy(int steps) {
    SetValue(Value() + steps * increment_);
    lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
    if (isReadOnly()) return StepNone;
    const int v = Value();
    StepEnabled result = StepNone;
    if (v < maxValue_) result |= StepUpEnabled;
    if (v > minValue_) result |= StepDownEnabled;
    return result;
}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        emit OnExit();
}

// ---------------------------------------------------------------------------

TSplitter::TSplitter(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), orientation_(orientation) {
    setCursor(orientation == Qt::Vertical ? Qt::SplitHCursor : Qt::SplitVCursor);
}

void TSplitter::SetControl(QWidget* control, int minSize, bool growsForward) {
    control_ = control;
    controlMin_ = minSize;
    growsForward_ = growsForward;
}

void TSplitter::SetFill(QWidget* fill, int minSize) {
    fill_ = fill;
    fillMin_ = minSize;
}

// Positions are taken in the parent's coordinates: the bar itself moves while
// it is dragged, and global positions are not known everywhere (Wayland).
int TSplitter::along(const QPoint& p) const {
    return orientation_ == Qt::Vertical ? p.x() : p.y();
}

int TSplitter::sizeOf(const QWidget* w) const {
    return orientation_ == Qt::Vertical ? w->width() : w->height();
}

void TSplitter::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !control_) return;
    dragging_ = true;
    pressAt_ = along(mapToParent(event->position().toPoint()));
    startSize_ = sizeOf(control_);
    startFill_ = fill_ ? sizeOf(fill_) : 0;
}

void TSplitter::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    const int delta = along(mapToParent(event->position().toPoint())) - pressAt_;
    int size = startSize_ + (growsForward_ ? delta : -delta);
    if (fill_) size = std::min(size, startSize_ + startFill_ - fillMin_);
    size = std::max(size, controlMin_);
    if (orientation_ == Qt::Vertical)
        control_->setFixedWidth(size);
    else
        control_->setFixedHeight(size);
}

void TSplitter::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
}

// ---------------------------------------------------------------------------

TSkinController::TSkinController(const QString& skinName, QObject* parent)
    : QObject(parent), skinName_(skinName) {}

QString TSkinController::StyleSheet() const {
    QFile f(QStringLiteral(":/skins/") + skinName_ + QStringLiteral(".qss"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

void TSkinController::Apply(QWidget* window) const {
    window->setStyleSheet(StyleSheet());
}
