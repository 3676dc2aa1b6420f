// The window's own small controls: skinned containers and buttons, the
// position bar, the gauge, the timer, the free-text spin edit, the docking
// splitter and the skin controller.
#pragma once

#include <QAbstractSpinBox>
#include <QFocusFrame>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRawFont>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

// The skinned controls paint themselves in the skin's colours; the desktop's
// style keeps measuring them and draws every other control. (A style sheet did
// this before: it made every widget of the window slower to create and paint.)

// A skinned panel without caption: "raised" (silver gradient, rounded
// border), "flat" (plain grey, square border) or "none" (nothing drawn).
class TPanel : public QFrame {
    Q_OBJECT
  public:
    enum class Border { Raised, Flat, None };
    explicit TPanel(Border border = Border::Raised, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    const QPixmap& look();
    bool coversWhatIsUnder() const;

    Border border_;
    // The whole panel at its size and place, rounded corners laid over what is
    // under them: tracking repaints a label several times a second, and an
    // opaque panel spares the panels and the window beneath from painting too.
    QPixmap look_;
    QRect lookGeometry_;
    QSize lookParentSize_;
};

// A skinned group box with a caption.
class TGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    explicit TGroupBox(const QString& caption, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A skinned push button with a 16 x 16 picture.
class TImageButton : public QPushButton {
    Q_OBJECT
  public:
    explicit TImageButton(const QString& caption = {}, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    // A button showing a word is named by it (the hint then describes it); a
    // picture alone is named by its hint, which handlers may renew.
    bool event(QEvent* event) override;
};

class TPageControl : public QTabWidget {
    Q_OBJECT
  public:
    explicit TPageControl(QWidget* parent = nullptr);
};

class TTabSheet : public QWidget {
    Q_OBJECT
  public:
    explicit TTabSheet(QWidget* parent = nullptr);
};

// The position bar. A press on the track moves the thumb right there (rather
// than a page step), so a listener can jump to a place with one click.
class TTrackBar : public QSlider {
    Q_OBJECT
  public:
    explicit TTrackBar(QWidget* parent = nullptr);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int handlePosition() const;
    void drawLook(const QRect& groove, const QRect& handle);
    int paintedSpan_ = 0; // groove length less the handle, as last painted
    int paintedPosition_ = 0;
    // Tracking repaints the bar several times a second: its track (unplayed,
    // played) and knob (resting, hovered) are drawn once per size and state.
    QPixmap track_[2];
    QPixmap knob_[2];
    QRect lookGroove_;
    bool lookEnabled_ = true;
};

// A label for a number that changes on every tracking tick: its digits are
// drawn from glyphs looked up once per font instead of being shaped anew at
// each paint. Any other text is drawn as a plain label draws it.
class TNumberLabel : public QLabel {
    Q_OBJECT
  public:
    explicit TNumberLabel(const QString& text = {}, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    bool prepareGlyphs();
    QRawFont raw_;
    quint32 glyphs_[11] = {}; // "0123456789-"
    qreal advances_[11] = {};
    bool ready_ = false;
};

// Share of the file played: a bordered bar filled from the left in black on
// white with the whole percentage centred on it. Screen readers see a progress
// bar with its value.
class TGauge : public QWidget {
    Q_OBJECT
  public:
    explicit TGauge(QWidget* parent = nullptr);

    int MinValue() const { return minValue_; }
    int MaxValue() const { return maxValue_; }
    int Progress() const { return progress_; }
    // A maximum below the minimum is taken as the minimum; a lower maximum pulls
    // the progress down with it.
    void SetMaxValue(int value);
    // Kept within [MinValue, MaxValue].
    void SetProgress(int value);
    // (Progress - MinValue) * 100 / (MaxValue - MinValue) rounded down, 0 for an empty range.
    int PercentDone() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Repaints only when the bar or its text would look different: tracking
    // moves the progress every 100 ms, far less often by a pixel or a percent.
    void changed(int oldFilled, int oldPercent);
    int filledWidth() const;

    int minValue_ = 0;
    int maxValue_ = 100;
    int progress_ = 0;
};

// A timer that ticks on OnTimer. Enabling a running timer leaves it alone, so
// the next tick still comes a full interval after it was started; a new
// interval applies at once, to a running timer too.
class TTimer : public QObject {
    Q_OBJECT
  public:
    explicit TTimer(QObject* parent = nullptr);

    bool Enabled() const { return timer_.isActive(); }
    void SetEnabled(bool enabled);
    int Interval() const { return timer_.interval(); }
    void SetInterval(int msec);
    // Milliseconds to the next tick, -1 when off.
    int RemainingTime() const { return timer_.remainingTime(); }

  signals:
    void OnTimer();

  private:
    QTimer timer_;
};

// A spin edit that takes any typed text and leaves range checks to its owner:
// Value() reads the text as a whole number (the minimum when it is not one),
// SetValue() clamps into [MinValue, MaxValue] and shows the number.
class TSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
    // Read by screen readers through the spin box's value interface.
    Q_PROPERTY(int value READ Value WRITE SetValue)
    Q_PROPERTY(int minimum READ MinValue WRITE SetMinValue)
    Q_PROPERTY(int maximum READ MaxValue WRITE SetMaxValue)
    Q_PROPERTY(int stepSize READ Increment WRITE SetIncrement)
  public:
    explicit TSpinEdit(QWidget* parent = nullptr);

    int MinValue() const { return minValue_; }
    int MaxValue() const { return maxValue_; }
    void SetMinValue(int value) { minValue_ = value; }
    void SetMaxValue(int value) { maxValue_ = value; }
    int Increment() const { return increment_; }
    void SetIncrement(int value) { increment_ = value; }

    int Value() const;
    void SetValue(int value);
    QString Text() const { return text(); }
    void SetText(const QString& text);

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;

  signals:
    // The keyboard focus went to another control of the window (not merely to
    // another window or a popup).
    void OnExit();

  protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    int minValue_ = 0;
    int maxValue_ = 100;
    int increment_ = 1;
};

// A docking splitter: a thin bar placed after a docked control; dragging it
// resizes that control, never below its minimum, and never so far that the
// neighbouring fill area drops below its own minimum.
class TSplitter : public QWidget {
    Q_OBJECT
  public:
    // Qt::Vertical: an upright bar that changes widths; Qt::Horizontal: a lying
    // bar that changes heights.
    explicit TSplitter(Qt::Orientation orientation, QWidget* parent = nullptr);

    // growsForward: the control lies before the bar (left of it or above it),
    // so dragging right or down makes it larger.
    void SetControl(QWidget* control, int minSize, bool growsForward = true);
    void SetFill(QWidget* fill, int minSize);
    Qt::Orientation Orientation() const { return orientation_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    int along(const QPoint& p) const;
    int sizeOf(const QWidget* w) const;

    Qt::Orientation orientation_;
    QWidget* control_ = nullptr;
    int controlMin_ = 30;
    bool growsForward_ = true;
    QWidget* fill_ = nullptr;
    int fillMin_ = 0;
    bool dragging_ = false;
    int pressAt_ = 0;
    int startSize_ = 0;
    int startFill_ = 0;
};

// A ring drawn around whichever control of its window has the keyboard focus,
// plain to see on the skin and on the desktop's colours, light or dark: the
// desktop's own focus marks are a dotted line at best, and nothing on the
// lists or the position bar. Lives on the window, above every control, and
// lets the mouse through; GUI thread.
class TFocusRing : public QFocusFrame {
    Q_OBJECT
  public:
    explicit TFocusRing(QWidget* window);
    // The control the ring is around now, or nullptr.
    QWidget* Target() const { return target_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    static constexpr int kOutside = 3; // pixels of the ring outside the control
    static constexpr int kWidth = 5;   // the whole band, reaching 2 pixels in
    void follow(QWidget* focus);
    void place();
    QPointer<QWidget> target_;
    QList<QPointer<QWidget>> watched_; // the target and the panels it lies on
};

class QStyle;

// Completes the skin of a window: the page controls get the skin's tabs and
// pane, the information text its paper. Standard controls keep the desktop's
// look.
class TSkinController : public QObject {
    Q_OBJECT
  public:
    explicit TSkinController(const QString& skinName, QObject* parent = nullptr);
    ~TSkinController() override;
    QString SkinName() const { return skinName_; }
    void Apply(QWidget* window) const;

  private:
    QString skinName_;
    QStyle* tabStyle_; // shared by the page controls, owned here
};
