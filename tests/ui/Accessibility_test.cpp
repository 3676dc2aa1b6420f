// The window for a listener who cannot see the screen: the keyboard walks it
// in reading order, the focus is plain to see, and what happens by itself is
// told to a screen reader once.
#include "tests/support/AudioFixtures.h"
#include "tests/support/SoundServer.h"
#include "tests/support/WindowFixture.h"
#include "ui/main/Announcer.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QPainter>
#include <QTest>

namespace {

// What the window had screen readers told, in order. (The accessibility
// events themselves reach a reader through the platform's bridge, which the
// offscreen platform has none of: the program's test over AT-SPI hears them.)
class Listener {
  public:
    explicit Listener(TAnnouncer* announcer) {
        QObject::connect(announcer, &TAnnouncer::Said, &guard,
                         [this](const QString& text) { heard.append(text); });
    }
    QStringList heard;

  private:
    QObject guard;
};

// A window over three one-second files, the first chosen.
class SpokenWindowTest : public WindowTest {
  protected:
    QTemporaryDir shelf;
    void SetUp() override {
        WindowTest::SetUp();
        for (const char* name : {"01.mp3", "02.mp3", "03.mp3"})
            ASSERT_TRUE(fixtures::makeToneMp3(shelf.path() + '/' + name, fixtures::Mp3Kind::Cbr,
                                              {.seconds = 1}));
        w->DLB->SetDirectory(shelf.path());
        w->FLB->SetItemIndex(0);
        showPage(w->cxtsFiles);
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
};

// Pixels that differ between two pictures of the same size.
int differing(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

} // namespace

TEST_F(SpokenWindowTest, TabWalksTheWindowTopToBottomAndLeftToRight) {
    w->cxBtnPlayClick();
    w->cxBtnPauseClick(); // the jump buttons take the focus only while paused
    ASSERT_TRUE(w->cxBtnGoStart->isEnabled());
    w->cxBtnGoStart->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->cxBtnGoStart->hasFocus(); }));
    const QList<QWidget*> expected = {
        w->cxBtnGoStart,       w->cxBtnGoPrevB, w->cxBtnGoPrev, w->cxTrackBar1, w->cxBtnGoNext,
        w->cxBtnGoNextB,       w->cxBtnGoEnd,   w->cxBtnPlay,   w->cxBtnStop,   w->cxBtnHelp,
        w->cxPCmain->tabBar(), w->DCB,          w->FCB,         w->DLB,         w->FLB,
    };
    QStringList walked{QApplication::focusWidget()->objectName()};
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* f = QApplication::focusWidget();
        walked << (f ? f->objectName() + '/' + f->metaObject()->className() : "none");
    }
    QStringList wanted;
    for (QWidget* c : expected)
        wanted << c->objectName() + '/' + c->metaObject()->className();
    EXPECT_EQ(walked.mid(1), wanted.mid(1)) << walked.join(", ").toStdString();
}

// The settings page in the order it reads, the field named by its caption;
// the spin box's value interface says what its text says.
TEST_F(SpokenWindowTest, TheSettingsPageReadsInOrderWithItsValues) {
    showPage(w->cxtsSet);
    w->cbYesAutoPlayOnStart->setFocus(Qt::TabFocusReason);
    QList<QWidget*> walked{QApplication::focusWidget()};
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked << QApplication::focusWidget();
    }
    EXPECT_EQ(walked, (QList<QWidget*>{w->cbYesAutoPlayOnStart, w->SE_TimerTrack_Interval,
                                       w->cxButton1, w->cxCBSpeed, w->cxCBSleep}));

    w->SE_TimerTrack_Interval->SetValue(250);
    QAccessibleInterface* spin = QAccessible::queryAccessibleInterface(w->SE_TimerTrack_Interval);
    ASSERT_TRUE(spin->valueInterface());
    EXPECT_EQ(spin->valueInterface()->currentValue().toInt(), 250);
    EXPECT_EQ(spin->valueInterface()->minimumValue().toInt(), 100);
    EXPECT_EQ(spin->valueInterface()->maximumValue().toInt(), 3000);
    spin->valueInterface()->setCurrentValue(400);
    EXPECT_EQ(w->SE_TimerTrack_Interval->Text(), "400") << "a reader sets the value too";
    EXPECT_TRUE(w->Label5->text().startsWith(spin->text(QAccessible::Name)))
        << "named by its caption";
}

// Only what a reader can use is in the tree: panels that lay controls out
// are fillers, blank spacer labels are left out, and the focus ring is not
// there at all.
TEST_F(SpokenWindowTest, LayoutPanelsAreFillersAndBlankLabelsAreLeftOut) {
    const std::function<void(QAccessibleInterface*, QStringList&)> walk =
        [&](QAccessibleInterface* a, QStringList& problems) {
            for (int i = 0; i < a->childCount(); ++i) {
                QAccessibleInterface* c = a->child(i);
                if (!c) continue;
                const QString what = c->object() ? c->object()->objectName() : QString();
                if (c->object() == w->Label1 || c->object() == w->Label2 ||
                    c->object() == w->Label3 || c->object() == w->FocusRing)
                    problems << "exposed " + what;
                if ((c->role() == QAccessible::Border || c->role() == QAccessible::Grouping) &&
                    c->text(QAccessible::Name).trimmed().isEmpty())
                    problems << "unnamed panel " + what;
                walk(c, problems);
            }
        };
    QStringList problems;
    walk(QAccessible::queryAccessibleInterface(w.get()), problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(", ").toStdString();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w->cxGroupBox1)->role(), QAccessible::Client);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w->Announcer)->role(),
              QAccessible::Notification);
}

// The ring around the focused control differs clearly from the control
// without focus, on the file list and the position bar, under the light and
// a dark desktop palette, at 1x and 2x.
TEST_F(SpokenWindowTest, TheFocusRingIsPlainOnTheListsAndThePositionBar) {
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
    dark.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    w->cxBtnPlayClick();
    w->cxBtnPauseClick();
    const auto shot = [&](QWidget* c, qreal dpr) {
        QApplication::processEvents();
        const QRect r = at(c).adjusted(-4, -4, 4, 4);
        QImage image((QSizeF(w->size()) * dpr).toSize(), QImage::Format_ARGB32);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::magenta);
        w->render(&image);
        return image.copy(QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
    };
    for (const QPalette& palette : {light, dark}) {
        QApplication::setPalette(palette);
        for (QWidget* c : {static_cast<QWidget*>(w->FLB), static_cast<QWidget*>(w->cxTrackBar1),
                           static_cast<QWidget*>(w->DLB)}) {
            for (qreal dpr : {1.0, 2.0}) {
                SCOPED_TRACE(c->objectName().toStdString() + " at " + std::to_string(dpr));
                w->cxBtnHelp->setFocus(Qt::TabFocusReason);
                const QImage without = shot(c, dpr);
                c->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(c->hasFocus());
                const QImage with = shot(c, dpr);
                // The ring's band runs all round: a few pixels deep on every side.
                const int perimeter = int(2 * (c->width() + c->height()) * dpr);
                EXPECT_GE(differing(without, with), 2 * perimeter);
                EXPECT_EQ(w->FocusRing->Target(), c);
            }
        }
    }
    QApplication::setPalette(light);
}

// Auto-advance says the next file once, the end of the book once.
TEST_F(SpokenWindowTest, TheNextFileAndTheEndOfTheBookAreToldOnceEach) {
    Listener reader(w->Announcer);
    w->FLB->SetItemIndex(1);
    w->cxBtnPlayClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.contains("Конец"); }, 20000))
        << messages.join(", ").toStdString();
    EXPECT_EQ(reader.heard, (QStringList{"02.mp3", "03.mp3", "Конец"}));
}

TEST_F(SpokenWindowTest, F2SaysTheChapterAndThePlace) {
    const struct {
        int chapter;
        qint64 position, length;
        const char* text;
    } rows[] = {
        {3, 754000, 2700000, "глава 3, 12:34 из 45:00"},
        {1, 0, 59999, "глава 1, 0:00 из 0:59"},
        {12, 3723000, 7200000, "глава 12, 1:02:03 из 2:00:00"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TAnnouncer::PlaceText(row.chapter, row.position, row.length), row.text);

    Listener reader(w->Announcer);
    w->FLB->SetItemIndex(1);
    w->cxBtnPlayClick();
    w->cxBtnPauseClick();
    QTest::keyClick(w->FLB, Qt::Key_F2);
    ASSERT_EQ(reader.heard.size(), 2) << reader.heard.join(", ").toStdString();
    EXPECT_TRUE(reader.heard[1].startsWith("глава 2, 0:0")) << reader.heard[1].toStdString();
    EXPECT_TRUE(reader.heard[1].endsWith(" из 0:01")) << reader.heard[1].toStdString();
}

// The sleep timer's pause is told once.
TEST_F(SpokenWindowTest, TheSleepTimersPauseIsToldOnce) {
    constexpr int kMinuteMs = 100;
    ASSERT_TRUE(
        fixtures::makeToneMp3(shelf.path() + "/long.mp3", fixtures::Mp3Kind::Cbr, {.seconds = 10}));
    w.reset();
    TfMainOptions options;
    options.programDir = programDir.path() + QLatin1Char('/');
    options.messages = [this](const QString& text) { messages.append(text); };
    options.player.audioOutput = QStringLiteral("null");
    options.sleepMinuteMs = kMinuteMs;
    w = std::make_unique<TfMain>(options);
    w->DLB->SetDirectory(shelf.path());
    w->FLB->SetItemIndex(w->FLB->IndexOfName("long.mp3"));
    Listener reader(w->Announcer);
    w->cxBtnPlayClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->MP1->Position() > 100; }, 10000));
    w->cxCBSleep->setCurrentIndex(w->cxCBSleep->findText("5 минут"));
    // Paused by the window: the file stays open, Pause is no longer offered.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->cbYesPlay->isChecked() && !w->cxBtnPause->isEnabled(); }, 10000))
        << "the timer did not pause";
    QTest::qWait(300);
    EXPECT_EQ(reader.heard, (QStringList{"long.mp3", "Таймер сна: пауза"}));
}

// The sound device pulled out while the book plays: the pause is told once,
// with the reason the box shows.
TEST_F(SpokenWindowTest, APauseForALostOutputIsToldOnce) {
    ASSERT_TRUE(
        fixtures::makeToneMp3(shelf.path() + "/long.mp3", fixtures::Mp3Kind::Cbr, {.seconds = 20}));
    testsupport::SoundServer sound(programDir.path() + "/pulse");
    ASSERT_TRUE(QDir().mkpath(programDir.path() + "/pulse"));
    ASSERT_TRUE(sound.start({"speakers"})) << "pulseaudio is missing (scripts/deps)";
    const QProcessEnvironment env = sound.clientEnvironment();
    for (const QString& name : env.keys())
        qputenv(name.toUtf8().constData(), env.value(name).toUtf8());
    w.reset();
    TfMainOptions options;
    options.programDir = programDir.path() + QLatin1Char('/');
    options.messages = [this](const QString& text) { messages.append(text); };
    w = std::make_unique<TfMain>(options);
    w->DLB->SetDirectory(shelf.path());
    w->FLB->SetItemIndex(w->FLB->IndexOfName("long.mp3"));
    Listener reader(w->Announcer);
    w->cxBtnPlayClick();
    const bool played = QTest::qWaitFor([&] { return w->MP1->Position() > 300; }, 15000);
    if (played) {
        ASSERT_TRUE(sound.unloadSink("speakers"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reader.heard.size() >= 2; }, 15000))
            << reader.heard.join(", ").toStdString();
        QTest::qWait(500);
    }
    w.reset();
    for (const QString& name : env.keys())
        qunsetenv(name.toUtf8().constData());
    ASSERT_TRUE(played) << "no sound came";
    ASSERT_EQ(reader.heard.size(), 2) << reader.heard.join(", ").toStdString();
    EXPECT_EQ(reader.heard[0], "long.mp3");
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(reader.heard[1], "Пауза. " + messages.last());
}
