/*
 * Checks the player's display and input helpers: the millisecond-to-minutes:seconds formatter and
 * size caption, the gauge's clamped progress, the position slider, the free-text spin edit, the
 * timer, the error boundary of RunHandler and the number label's drawing. Tests built on
 * WindowTest use the fixture's window `w` and its `messages` list of shown errors. Within a test
 * each check relies on the state the earlier calls left.
 */
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "util/Errors.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QtTest/QTest>

#include <algorithm>
#include <climits>
#include <cstdlib>

TEST(PositionDisplay, MSecToMMSSRoundsHalvesToEvenAndNeverCapsMinutes) {
    // Halves round to even: 500 → 0 s, 1500 → 2 s, 2500 → 2 s. Negatives show as 00:00. Minutes
    // grow past 59: INT_MAX ms is 2147483.647 s, which rounds to 2147484 s, or 35791 min 24 s.
    const std::pair<int, const char*> rows[] = {
        {INT_MIN, "00:00"},  {-5, "00:00"},         {0, "00:00"},       {499, "00:00"},
        {500, "00:00"},      {501, "00:01"},        {1499, "00:01"},    {1500, "00:02"},
        {2500, "00:02"},     {3500, "00:04"},       {59499, "00:59"},   {59500, "01:00"},
        {61500, "01:02"},    {125400, "02:05"},     {3599400, "59:59"}, {3600000, "60:00"},
        {6000000, "100:00"}, {INT_MAX, "35791:24"},
    };
    // Streaming the input names the failing row.
    for (const auto& [ms, text] : rows)
        EXPECT_EQ(mSecToMMSS(ms), QString::fromLatin1(text)) << ms;
}

TEST(PositionDisplay, SizeHintHasTwoBlanksAndTheResetTextOne) {
    // The size caption has two blanks before the parenthesis, while the reset caption has only
    // one, so the strings must keep that spacing exactly.
    EXPECT_EQ(SizeHintText(125400), QStringLiteral("Размер: 02:05  (125400 мсек)"));
    EXPECT_EQ(SizeHintText(0), QStringLiteral("Размер: 00:00  (0 мсек)"));
    EXPECT_EQ(SizeHintResetText(), QStringLiteral("Размер: 00:00 (0 мсек)"));
}

TEST(Gauge, ProgressStaysWithinTheRangeAndPercentRoundsDown) {
    TGauge g;
    EXPECT_EQ(g.PercentDone(), 0);
    g.SetProgress(42);
    EXPECT_EQ(g.PercentDone(), 42);

    // Lowering the maximum below the progress clamps the progress to it. Then 2 of 3 is 66.67 %,
    // which rounds down to 66.
    g.SetMaxValue(3);
    EXPECT_EQ(g.Progress(), 3) << "a lower maximum pulls the progress down";
    g.SetProgress(2);
    EXPECT_EQ(g.PercentDone(), 66);
    g.SetProgress(-7);
    EXPECT_EQ(g.Progress(), 0);
    g.SetProgress(9);
    EXPECT_EQ(g.Progress(), 3);

    // With a zero maximum, progress is forced to 0 and the percent stays 0 instead of dividing by
    // zero.
    g.SetMaxValue(0);
    g.SetProgress(50);
    EXPECT_EQ(g.Progress(), 0);
    EXPECT_EQ(g.PercentDone(), 0);

    // A negative maximum is raised to the minimum.
    g.SetMaxValue(-10);
    EXPECT_EQ(g.MaxValue(), g.MinValue());

    // INT_MAX - 1 of INT_MAX must give 99, so the percent cannot come from a plain int product
    // with 100.
    g.SetMaxValue(INT_MAX);
    g.SetProgress(INT_MAX - 1);
    EXPECT_EQ(g.PercentDone(), 99) << "no overflow on long files";
    g.SetProgress(INT_MAX);
    EXPECT_EQ(g.PercentDone(), 100);
}

TEST_F(WindowTest, PositionBarClampsAndReportsEveryChangeInsideTheAssignment) {
    QSlider* bar = w->cxTrackBar1;
    std::vector<int> changes;
    // Connected before any change, so every emission is recorded in order.
    QObject::connect(bar, &QSlider::valueChanged, [&](int v) { changes.push_back(v); });

    bar->setMaximum(5000);
    bar->setValue(4000);
    EXPECT_EQ(changes, std::vector<int>{4000}) << "raised before the assignment returns";
    bar->setValue(4000);
    EXPECT_EQ(changes.size(), 1u) << "the same position raises nothing";
    // Values clamp to the range: 7000 becomes 5000 and -5 becomes the minimum 0.
    bar->setValue(7000);
    EXPECT_EQ(bar->value(), 5000);
    bar->setValue(-5);
    EXPECT_EQ(bar->value(), 0);

    bar->setValue(4000);
    bar->setMaximum(3000);
    EXPECT_EQ(bar->value(), 3000) << "a shorter length moves the position to it";

    // A maximum below the minimum drags the minimum down. Raising the minimum back to 0 then drags
    // the maximum up to 0.
    bar->setMaximum(-10);
    EXPECT_EQ(bar->minimum(), -10) << "a maximum below the minimum lowers the minimum";
    bar->setMinimum(0);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
}

TEST_F(WindowTest, PressOnTheTrackMovesTheThumbThereAndReleaseIsSeen) {
    // The page is shown so the slider has real geometry for the clicks.
    showPage(w->cxtsFiles);
    QSlider* bar = w->cxTrackBar1;
    bar->setRange(0, 100000);
    int releases = 0;
    // Counts releases and returns false, so the slider still receives and handles each event.
    struct Counter : QObject {
        int* n;
        explicit Counter(int* c) : n(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonRelease) ++*n;
            return false;
        }
    } counter(&releases);
    bar->installEventFilter(&counter);

    // A click 20 px from the right end of 0..100000 must land the value above 90000, that is, near
    // the clicked point.
    const QPoint nearEnd(bar->width() - 20, bar->height() / 2);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, nearEnd);
    EXPECT_GT(bar->value(), 90000);
    EXPECT_EQ(releases, 1);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() / 2, 10));
    EXPECT_NEAR(bar->value(), 50000, 3000);
    EXPECT_EQ(releases, 2);
}

TEST_F(WindowTest, SpinEditTakesAnyTextAndReadsItAsAWholeNumber) {
    TSpinEdit* se = w->SE_TimerTrack_Interval;
    // Any text that is not a whole int reads as 100: empty text, letters, trailing characters,
    // fractions and out-of-range digits. Blanks around a number and a minus sign are accepted, and
    // read values are not clamped.
    const std::pair<const char*, int> reads[] = {
        {"250", 250}, {"4000", 4000}, {"50", 50},   {" 300 ", 300}, {"-5", -5},
        {"", 100},    {"abc", 100},   {"12a", 100}, {"1.5", 100},   {"99999999999", 100},
    };
    for (const auto& [text, value] : reads) {
        se->SetText(QString::fromLatin1(text));
        EXPECT_EQ(se->Value(), value) << '"' << text << '"';
        EXPECT_EQ(se->Text(), QString::fromLatin1(text)) << "the text stays as typed";
    }

    // Typing is not refused the way a ranged spin box would refuse it.
    se->SetText({});
    // Real key input keeps the stray letter, so the editor does not validate while typing.
    QTest::keyClicks(se, QStringLiteral("4000x"));
    EXPECT_EQ(se->Text(), QStringLiteral("4000x"));

    // SetValue clamps to 100..3000: 50 shows "100" and 5000 shows "3000".
    const std::pair<int, const char*> sets[] = {{50, "100"}, {5000, "3000"}, {250, "250"}};
    for (const auto& [value, text] : sets) {
        se->SetValue(value);
        EXPECT_EQ(se->Text(), QString::fromLatin1(text));
    }

    // Stepping stays within 100..3000: up from 3000 stays at 3000, and 5 down from 101 stops at
    // 100.
    se->SetValue(3000);
    se->stepBy(1);
    EXPECT_EQ(se->Value(), 3000);
    se->SetValue(100);
    se->stepBy(1);
    EXPECT_EQ(se->Value(), 101);
    se->stepBy(-5);
    EXPECT_EQ(se->Value(), 100);
}

TEST_F(WindowTest, SpinEditReportsLeavingOnlyForAnotherControl) {
    showPage(w->cxtsSet);
    w->activateWindow();
    // The window must be active so that the focus changes below produce real focus events.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    int exits = 0;
    QObject::connect(w->SE_TimerTrack_Interval, &TSpinEdit::OnExit, [&] { ++exits; });

    w->SE_TimerTrack_Interval->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    // Moving focus to another control by Tab must raise OnExit exactly once.
    w->cbYesAutoPlayOnStart->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(exits, 1);

    w->SE_TimerTrack_Interval->setFocus(Qt::MouseFocusReason);
    // A focus-out caused by the window losing activation is sent directly and must not count as
    // leaving.
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(w->SE_TimerTrack_Interval, &away);
    EXPECT_EQ(exits, 1) << "switching to another window is not leaving the field";
}

TEST(Timer, EnablingARunningTimerDoesNotRestartItsInterval) {
    TTimer t;
    t.SetInterval(10000);
    EXPECT_FALSE(t.Enabled());
    // A stopped timer reports -1 as its remaining time.
    EXPECT_EQ(t.RemainingTime(), -1);
    t.SetEnabled(true);
    QThread::msleep(300);
    // Enabling an already running timer keeps its countdown: after 300 ms at most 9750 ms may
    // remain.
    t.SetEnabled(true);
    EXPECT_TRUE(t.Enabled());
    EXPECT_LE(t.RemainingTime(), 9750);

    // A new interval on a running timer restarts it at once with the new length, hence a remaining
    // time between 4500 and 5000.
    t.SetInterval(5000);
    EXPECT_GT(t.RemainingTime(), 4500) << "a new interval applies at once";
    EXPECT_LE(t.RemainingTime(), 5000);
    EXPECT_TRUE(t.Enabled());

    t.SetEnabled(false);
    EXPECT_FALSE(t.Enabled());
    t.SetInterval(200);
    EXPECT_FALSE(t.Enabled()) << "a stopped timer stays stopped";
}

TEST_F(WindowTest, AnErrorEndsItsHandlerAndIsShownOnceAtTheOutermostEntry) {
    bool afterInner = false;
    auto inner = [] { throw VorlekError(QStringLiteral("Не удалось открыть файл")); };
    // The inner throw unwinds through the outer handler, so afterInner stays false and the message
    // is recorded once.
    w->RunHandler([&] {
        inner(); // a handler pressing another: the error ends both
        afterInner = true;
    });
    EXPECT_FALSE(afterInner);
    EXPECT_EQ(messages, QStringList{QStringLiteral("Не удалось открыть файл")});

    // An entry nested through the event loop has its own boundary; the outer
    // handler goes on.
    messages.clear();
    bool outerFinished = false;
    w->RunHandler([&] {
        // The queued call runs inside processEvents, within the outer handler. Its own RunHandler
        // catches and shows the error, so the outer handler still finishes.
        QMetaObject::invokeMethod(
            w.get(), [&] { w->RunHandler([] { throw VorlekError(QStringLiteral("вложенная")); }); },
            Qt::QueuedConnection);
        QApplication::processEvents();
        outerFinished = true;
    });
    EXPECT_TRUE(outerFinished);
    EXPECT_EQ(messages, QStringList{QStringLiteral("вложенная")});
}

// The position label draws numbers from glyphs of its own; it must look like
// the plain label it replaces, and draw any other text exactly as one.
TEST(PositionDisplay, NumberLabelLooksLikeAPlainLabel) {
    // Both labels get the same font size, alignment and fixed size, so only the drawing itself
    // differs.
    const auto render = [](QLabel& label, const QString& text) {
        QFont f = label.font();
        f.setPixelSize(13);
        label.setFont(f);
        label.setAlignment(Qt::AlignCenter);
        label.setFixedSize(80, 26);
        label.setText(text);
        // Glyphs may fall on a slightly different fraction of a pixel: compare
        // at half the size, where that evens out and a wrong glyph does not.
        const QImage img = label.grab().toImage().convertToFormat(QImage::Format_RGB32);
        return img.scaled(img.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    for (const char* text : {"0", "7000", "1234567890", "-5", "12 ms", "abc"}) {
        TNumberLabel number;
        QLabel plain;
        const QImage mine = render(number, QString::fromLatin1(text));
        const QImage theirs = render(plain, QString::fromLatin1(text));
        // A pixel differs when any channel differs by more than 64. Ink counts pixels of the plain
        // label that differ from its top-left pixel, which is taken as background.
        int differing = 0, ink = 0;
        for (int y = 0; y < mine.height(); ++y)
            for (int x = 0; x < mine.width(); ++x) {
                const QRgb a = mine.pixel(x, y), b = theirs.pixel(x, y);
                differing += std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                       std::abs(qBlue(a) - qBlue(b))}) > 64;
                ink += b != theirs.pixel(0, 0);
            }
        EXPECT_GT(ink, 0) << text;
        // At most a tenth of the ink may differ; for example, 200 ink pixels allow 20.
        EXPECT_LE(differing, ink / 10) << text << ": " << differing << " of " << ink << " pixels differ";
    }
}
