#include "ui/main/Controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QStyleOptionSlider>
#include <QStyleOptionTab>
#include <QTabBar>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

// The McSkin colours: light silver panels, glassy buttons, a blue accent.
namespace mc {
const QColor frame(0xa8, 0xa8, 0xa8);
const QColor buttonFrame(0x8a, 0x8a, 0x8a);
const QColor accent(0x4a, 0x7f, 0xc1);
const QColor accentDark(0x3a, 0x6a, 0xa8);
const QColor page(0xf3, 0xf3, 0xf3);
const QColor caption(0x1d, 0x3a, 0x66);
} // namespace mc

QLinearGradient downwards(const QRectF& r, std::initializer_list<std::pair<qreal, QRgb>> stops) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    for (const auto& [at, rgb] : stops)
        g.setColorAt(at, QColor::fromRgb(rgb));
    return g;
}

// A one-pixel line drawn on pixel centres.
QRectF inside(const QRect& r) {
    return QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
}

// A transparent picture to draw a control's look into once.
QPixmap canvas(QSize size, qreal dpr) {
    QPixmap pm(size * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    return pm;
}

// The part r (in widget coordinates) of a picture drawn at the widget's size.
QRectF inPixels(const QRect& r, qreal dpr) {
    return QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr);
}

// The skin is light whatever the desktop's theme: texts on it (labels, check
// boxes, the captions of what lies on it) take the skin's dark ink, not the
// desktop's, which under a dark theme is nearly the skin's own colour. Only the
// text role is set, so the desktop's other colours still reach the standard
// controls placed on the skin.
void useSkinInk(QWidget* w) {
    QPalette p = w->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setColor(g, QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9c, 0x9c, 0x9c));
    w->setPalette(p);
}

// A label holding nothing but blanks only keeps room between its neighbours.
bool blankLabel(QWidget* w) {
    const auto* label = qobject_cast<const QLabel*>(w);
    if (!label || !label->accessibleName().isEmpty() || !label->text().trimmed().isEmpty() ||
        !label->pixmap().isNull())
        return false;
    // A label that stands for something else (a live region) stays.
    const QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a && a->role() == QAccessible::StaticText;
}

// A panel that only lays its controls out is a filler to a screen reader,
// which passes over it; one given a name is a group of that name. Blank
// spacer labels on it are left out of what a reader sees.
class PanelAccessible : public QAccessibleWidget {
  public:
    explicit PanelAccessible(QWidget* panel) : QAccessibleWidget(panel, QAccessible::Client) {}

    QAccessible::Role role() const override {
        return widget()->accessibleName().isEmpty() ? QAccessible::Client : QAccessible::Grouping;
    }
    int childCount() const override { return int(shown().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> list = shown();
        return index >= 0 && index < list.size()
                   ? QAccessible::queryAccessibleInterface(list[index])
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !child->object() || !child->object()->isWidgetType()) return -1;
        return int(shown().indexOf(static_cast<QWidget*>(child->object())));
    }

  private:
    QList<QWidget*> shown() const {
        QList<QWidget*> list;
        for (QObject* o : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && !w->isWindow() && !qobject_cast<QFocusFrame*>(w) && !blankLabel(w))
                list.append(w);
        }
        return list;
    }
};

// "1:02:03" for a number of milliseconds, as a reader speaks a place.
QString clockText(qint64 ms) {
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The position bar's value is a place in the file, read out as a time rather
// than a count of milliseconds.
class TrackBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit TrackBarAccessible(QSlider* bar) : QAccessibleWidget(bar, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return clockText(bar()->value());
        // Readers that show numbers only still hear the place as a time.
        if (t == QAccessible::Description)
            return clockText(bar()->value()) + QStringLiteral(" из ") + clockText(bar()->maximum());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return bar()->value(); }
    void setCurrentValue(const QVariant& value) override { bar()->setValue(value.toInt()); }
    QVariant maximumValue() const override { return bar()->maximum(); }
    QVariant minimumValue() const override { return bar()->minimum(); }
    QVariant minimumStepSize() const override { return bar()->singleStep(); }

  private:
    QSlider* bar() const { return static_cast<QSlider*>(widget()); }
};

QAccessibleInterface* controlAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("TPanel")) return new PanelAccessible(static_cast<QWidget*>(object));
    if (key == QLatin1String("TTrackBar"))
        return new TrackBarAccessible(static_cast<QSlider*>(object));
    return nullptr;
}

void installControlAccessibles() {
    static const bool installed = (QAccessible::installFactory(controlAccessible), true);
    Q_UNUSED(installed);
}

} // namespace

TPanel::TPanel(Border border, QWidget* parent) : QFrame(parent), border_(border) {
    // The drawn border takes a pixel on each side, as a frame would.
    if (border != Border::None) setContentsMargins(1, 1, 1, 1);
    useSkinInk(this);
    installControlAccessibles();
}

// A panel on another panel, or right on the window, knows what lies under its
// corners and can paint every pixel itself.
bool TPanel::coversWhatIsUnder() const {
    if (border_ == Border::None) return false;
    if (border_ == Border::Flat) return true;
    const auto* under = qobject_cast<const TPanel*>(parentWidget());
    return parentWidget() && (parentWidget()->isWindow() || (under && under->coversWhatIsUnder()));
}

void TPanel::showEvent(QShowEvent* event) {
    setAttribute(Qt::WA_OpaquePaintEvent, coversWhatIsUnder());
    QFrame::showEvent(event);
}

const QPixmap& TPanel::look() {
    const qreal dpr = devicePixelRatioF();
    auto* under = qobject_cast<TPanel*>(parentWidget());
    const QSize underSize = parentWidget() ? parentWidget()->size() : QSize();
    if (!look_.isNull() && look_.devicePixelRatio() == dpr && lookGeometry_ == geometry() &&
        lookParentSize_ == underSize)
        return look_;
    look_ = canvas(size(), dpr);
    QPainter p(&look_);
    if (border_ == Border::Raised && coversWhatIsUnder()) {
        if (under)
            p.drawPixmap(QPointF(0, 0), under->look(), inPixels(geometry(), dpr));
        else
            p.fillRect(rect(), parentWidget()->palette().brush(parentWidget()->backgroundRole()));
    }
    if (border_ == Border::Raised) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(mc::frame);
        p.setBrush(downwards(rect(), {{0, 0xf8f8f8}, {1, 0xe2e2e2}}));
        p.drawRoundedRect(inside(rect()), 3, 3);
    } else if (border_ == Border::Flat) {
        p.setPen(QColor(0xc6, 0xc6, 0xc6));
        p.setBrush(QColor(0xed, 0xed, 0xed));
        p.drawRect(inside(rect()));
    }
    lookGeometry_ = geometry();
    lookParentSize_ = underSize;
    return look_;
}

void TPanel::paintEvent(QPaintEvent* event) {
    if (border_ == Border::None) return;
    QPainter p(this);
    const QRect r = event->rect();
    p.drawPixmap(r, look(), inPixels(r, devicePixelRatioF()));
}

TGroupBox::TGroupBox(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {
    useSkinInk(this);
}

void TGroupBox::paintEvent(QPaintEvent*) {
    QStyleOptionGroupBox opt;
    initStyleOption(&opt);
    // The caption sits a little in from the left corner, as on the skin's panels.
    const QRect label =
        style()
            ->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, this)
            .translated(8, 0);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The frame's top line runs through the caption's middle, broken for it.
    const QRect gap = label.adjusted(-3, 0, 3, 0);
    p.setClipRegion(QRegion(rect()) - gap);
    p.setPen(mc::frame);
    p.setBrush(QColor(0xef, 0xef, 0xef));
    p.drawRoundedRect(inside(rect().adjusted(0, label.center().y(), 0, 0)), 4, 4);
    p.setClipping(false);
    p.setPen(isEnabled() ? mc::caption : palette().color(QPalette::Disabled, QPalette::WindowText));
    p.drawText(label, Qt::AlignCenter | Qt::TextShowMnemonic, title());
}

TImageButton::TImageButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
    setIconSize(QSize(16, 16));
    // A click takes the focus, so the position bar loses it when a jump
    // button is pressed; the bar's handlers tell user moves apart by it.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

bool TImageButton::event(QEvent* event) {
    // A picture alone says nothing to a screen reader: the hint names the
    // button. A word is its name, and the hint stays its description.
    if (event->type() == QEvent::ToolTipChange && !toolTip().isEmpty() && text().isEmpty())
        setAccessibleName(toolTip());
    return QPushButton::event(event);
}

void TImageButton::paintEvent(QPaintEvent*) {
    QStyleOptionButton opt;
    initStyleOption(&opt);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = inside(rect());
    if (!isEnabled()) {
        p.setPen(QColor(0xc0, 0xc0, 0xc0));
        p.setBrush(QColor(0xec, 0xec, 0xec));
    } else if (isDown()) {
        p.setPen(mc::accentDark);
        p.setBrush(downwards(box, {{0, 0xb9cfec}, {1, 0xe3edf9}}));
    } else if (opt.state & QStyle::State_MouseOver) {
        p.setPen(mc::accent);
        p.setBrush(
            downwards(box, {{0, 0xfbfdff}, {0.5, 0xe9f1fc}, {0.51, 0xdbe8f8}, {1, 0xc8dbf3}}));
    } else {
        p.setPen(hasFocus() ? mc::accent : mc::buttonFrame);
        p.setBrush(
            downwards(box, {{0, 0xffffff}, {0.5, 0xefefef}, {0.51, 0xe4e4e4}, {1, 0xd2d2d2}}));
    }
    p.drawRoundedRect(box, 4, 4);
    // Picture and caption are placed by the desktop's style, in the skin's ink.
    opt.palette.setColor(QPalette::ButtonText,
                         isEnabled() ? QColor(0x11, 0x11, 0x11) : QColor(0x9c, 0x9c, 0x9c));
    opt.rect = rect().adjusted(5, 1, -5, -1);
    style()->drawControl(QStyle::CE_PushButtonLabel, &opt, &p, this);
}

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {}

// A page lies on the skin's light pane.
TTabSheet::TTabSheet(QWidget* parent) : QWidget(parent) {
    useSkinInk(this);
}

// ---------------------------------------------------------------------------

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setAttribute(Qt::WA_Hover);
    // Takes the focus from the keyboard too: its arrows and pages jump.
    setFocusPolicy(Qt::StrongFocus);
    installControlAccessibles();
}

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

void TTrackBar::drawLook(const QRect& groove, const QRect& handle) {
    const qreal dpr = devicePixelRatioF();
    const QRectF track(groove.left() + 2.5, handle.center().y() - 2.5, groove.width() - 5, 6);
    const QColor edges[2] = {mc::buttonFrame, isEnabled() ? mc::accent : QColor(0xb0, 0xb0, 0xb0)};
    const QBrush faces[2] = {downwards(track, {{0, 0xcfcfcf}, {1, 0xf6f6f6}}),
                             isEnabled() ? QBrush(downwards(track, {{0, 0x6f9bd4}, {1, 0xa9c6ec}}))
                                         : QBrush(QColor(0xd8, 0xd8, 0xd8))};
    for (int played : {0, 1}) {
        track_[played] = canvas(size(), dpr);
        QPainter p(&track_[played]);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(edges[played]);
        p.setBrush(faces[played]);
        p.drawRoundedRect(track, 3, 3);
    }
    for (int hovered : {0, 1}) {
        knob_[hovered] = canvas(QSize(15, 15), dpr);
        QPainter p(&knob_[hovered]);
        p.setRenderHint(QPainter::Antialiasing);
        QRadialGradient shine(QPointF(6.1, 5.7), 11.2);
        shine.setColorAt(0, Qt::white);
        shine.setColorAt(1, QColor(0xc4, 0xc4, 0xc4));
        p.setPen(hovered ? mc::accentDark : QColor(0x6c, 0x6c, 0x6c));
        p.setBrush(shine);
        p.drawEllipse(QPointF(7.5, 7.5), 6.5, 6.5);
    }
    lookGroove_ = groove;
    lookEnabled_ = isEnabled();
}

void TTrackBar::paintEvent(QPaintEvent*) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    paintedSpan_ = groove.width() - handle.width();
    paintedPosition_ = handlePosition();
    if (track_[0].isNull() || track_[0].size() != size() * devicePixelRatioF() ||
        groove != lookGroove_ || isEnabled() != lookEnabled_)
        drawLook(groove, handle);

    // The played part is the track in the played colours up to the knob.
    QPainter p(this);
    const int split = handle.center().x();
    const qreal dpr = devicePixelRatioF();
    const auto part = [&](int played, int from, int to) {
        const QRect r(from, 0, to - from, height());
        p.drawPixmap(r, track_[played], inPixels(r, dpr));
    };
    part(1, 0, split);
    part(0, split, width());
    const QPointF centre = QRectF(handle).center();
    p.drawPixmap(QPointF(centre.x() - 7.5, centre.y() - 7.5),
                 knob_[(opt.state & QStyle::State_MouseOver) ? 1 : 0]);
}

// ---------------------------------------------------------------------------

TNumberLabel::TNumberLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
}

void TNumberLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) ready_ = false;
    QLabel::changeEvent(event);
}

bool TNumberLabel::prepareGlyphs() {
    if (ready_) return raw_.isValid();
    ready_ = true;
    raw_ = QRawFont::fromFont(font());
    if (!raw_.isValid()) return false;
    const QChar chars[11] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u'-'};
    int found = 11;
    if (!raw_.glyphIndexesForChars(chars, 11, glyphs_, &found) || found != 11 ||
        std::find(std::begin(glyphs_), std::end(glyphs_), 0u) != std::end(glyphs_)) {
        raw_ = QRawFont(); // a font without these glyphs: the label draws it
        return false;
    }
    // Advance as a label's text layout does, with the font's own metrics.
    const QFontMetricsF metrics(font());
    for (int i = 0; i < 11; ++i)
        advances_[i] = metrics.horizontalAdvance(chars[i]);
    return true;
}

void TNumberLabel::paintEvent(QPaintEvent* event) {
    const QString t = text();
    const bool number = !t.isEmpty() && std::all_of(t.begin(), t.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u'-';
    });
    if (!number || !prepareGlyphs()) {
        QLabel::paintEvent(event);
        return;
    }
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(t.size());
    positions.reserve(t.size());
    qreal x = 0;
    for (QChar c : t) {
        const int i = c == u'-' ? 10 : c.unicode() - u'0';
        glyphs.append(glyphs_[i]);
        positions.append(QPointF(x, 0));
        x += advances_[i];
    }
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);

    const QRect r = contentsRect();
    const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
    qreal left = r.left();
    if (a & Qt::AlignHCenter)
        left += (r.width() - x) / 2;
    else if (a & Qt::AlignRight)
        left = r.right() + 1 - x;
    const qreal baseline =
        r.top() + (r.height() - (raw_.ascent() + raw_.descent())) / 2 + raw_.ascent();
    QPainter p(this);
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    p.drawGlyphRun(QPointF(qRound(left), qRound(baseline)), run);
}

// ---------------------------------------------------------------------------

namespace {

class GaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit GaugeAccessible(TGauge* gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::number(gauge()->PercentDone()) + u'%';
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return gauge()->Progress(); }
    void setCurrentValue(const QVariant&) override {} // shows progress, takes none
    QVariant maximumValue() const override { return gauge()->MaxValue(); }
    QVariant minimumValue() const override { return gauge()->MinValue(); }
    QVariant minimumStepSize() const override { return 0; }

  private:
    TGauge* gauge() const { return static_cast<TGauge*>(widget()); }
};

QAccessibleInterface* gaugeAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("TGauge")) return new GaugeAccessible(static_cast<TGauge*>(object));
    return nullptr;
}

} // namespace

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent); // frame and face cover every pixel
    static const bool factoryInstalled = (QAccessible::installFactory(gaugeAccessible), true);
    Q_UNUSED(factoryInstalled);
}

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
    // A screen reader hears of whole percents, not of every tracking tick.
    if (PercentDone() != oldPercent && QAccessible::isActive()) {
        QAccessibleValueChangeEvent e(this, progress_);
        QAccessible::updateAccessibility(&e);
    }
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

// A QFocusFrame, so that screen readers leave it out as they leave out the
// desktop's own focus frames; it follows the focus itself.
TFocusRing::TFocusRing(QWidget* window) : QFocusFrame(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    window->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { follow(now); });
}

void TFocusRing::follow(QWidget* focus) {
    // Another window took the focus: the ring stays where it was in this one.
    if (!focus || focus->window() != parentWidget()) return;
    // A field inside a composite control (the spin box's text) rings the whole.
    if (focus->parentWidget() && qobject_cast<QAbstractSpinBox*>(focus->parentWidget()))
        focus = focus->parentWidget();
    if (target_ != focus) {
        for (const QPointer<QWidget>& w : watched_)
            if (w) w->removeEventFilter(this);
        watched_.clear();
        target_ = focus == parentWidget() ? nullptr : focus;
        // The control moves with every panel it lies on (a splitter dragged,
        // a page turned), which tells the control nothing.
        for (QWidget* w = target_; w && w != parentWidget(); w = w->parentWidget()) {
            w->installEventFilter(this);
            watched_.append(w);
        }
    }
    place();
}

void TFocusRing::place() {
    if (!target_ || !target_->isVisibleTo(parentWidget())) {
        hide();
        return;
    }
    const QRect control(target_->mapTo(parentWidget(), QPoint(0, 0)), target_->size());
    const QRect outer = control.adjusted(-kOutside, -kOutside, kOutside, kOutside);
    setGeometry(outer);
    const QRect local = rect();
    setMask(QRegion(local) - QRegion(local.adjusted(kWidth, kWidth, -kWidth, -kWidth)));
    raise();
    show();
    update();
}

bool TFocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        if (watched == parentWidget() ||
            std::any_of(watched_.begin(), watched_.end(),
                        [watched](const QPointer<QWidget>& w) { return w == watched; }))
            place();
        break;
    default:
        break;
    }
    return false;
}

void TFocusRing::paintEvent(QPaintEvent*) {
    // A blue band between two white lines: seen on light and on dark colours.
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, Qt::white);
    p.fillRect(r.adjusted(1, 1, -1, -1), QColor(0x0b, 0x57, 0xd0));
    p.fillRect(r.adjusted(kWidth - 1, kWidth - 1, 1 - kWidth, 1 - kWidth), Qt::white);
}

// ---------------------------------------------------------------------------

namespace {

// The page control's tabs and pane; everything else as the desktop draws it.
class SkinTabStyle : public QProxyStyle {
  public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_FrameTabWidget) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->setPen(mc::frame);
        painter->setBrush(mc::page);
        painter->drawRect(inside(option->rect));
        painter->restore();
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
        if (!tab || (element != CE_TabBarTabShape && element != CE_TabBarTabLabel)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const bool selected = tab->state & State_Selected;
        if (element == CE_TabBarTabLabel) {
            QStyleOptionTab ink(*tab);
            ink.palette.setColor(QPalette::WindowText,
                                 selected ? Qt::black : QColor(0x33, 0x33, 0x33));
            QProxyStyle::drawControl(element, &ink, painter, widget);
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Tabs in the back sit lower; the front one joins the pane.
        const QRectF r =
            QRectF(tab->rect).adjusted(0.5, selected ? 0.5 : 3.5, -2.5, selected ? 1 : 0);
        QPainterPath shape;
        shape.moveTo(r.bottomLeft());
        shape.lineTo(r.left(), r.top() + 4);
        shape.quadTo(r.topLeft(), QPointF(r.left() + 4, r.top()));
        shape.lineTo(r.right() - 4, r.top());
        shape.quadTo(r.topRight(), QPointF(r.right(), r.top() + 4));
        shape.lineTo(r.bottomRight());
        if (selected)
            painter->setBrush(mc::page);
        else if (tab->state & State_MouseOver)
            painter->setBrush(downwards(r, {{0, 0xfbfdff}, {1, 0xd6e4f6}}));
        else
            painter->setBrush(downwards(r, {{0, 0xf7f7f7}, {1, 0xdadada}}));
        painter->setPen(mc::frame);
        painter->drawPath(shape);
        painter->restore();
    }
};

} // namespace

TSkinController::TSkinController(const QString& skinName, QObject* parent)
    : QObject(parent), skinName_(skinName), tabStyle_(new SkinTabStyle) {
    tabStyle_->setParent(this);
}

TSkinController::~TSkinController() = default;

void TSkinController::Apply(QWidget* window) const {
    for (auto* pages : window->findChildren<TPageControl*>()) {
        pages->setStyle(tabStyle_);
        pages->tabBar()->setStyle(tabStyle_);
    }
    // The information text reads like a printed note.
    if (auto* memo = window->findChild<QPlainTextEdit*>(QStringLiteral("cxMemoInfo"))) {
        QPalette paper = memo->palette();
        paper.setColor(QPalette::Base, QColor(0xff, 0xfe, 0xf7));
        paper.setColor(QPalette::Text, QColor(0x11, 0x11, 0x11));
        paper.setColor(QPalette::Highlight, mc::accent);
        memo->setPalette(paper);
    }
}
