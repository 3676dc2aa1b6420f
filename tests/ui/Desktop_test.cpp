// The window on a desktop: readable under a dark theme, named for a screen
// reader, driven from the keyboard.
#include "tests/support/AudioFixtures.h"
#include "tests/support/WindowFixture.h"
#include "ui/main/Mpris.h"
#include "util/__Files.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QPalette>
#include <QTest>

#include <cmath>

namespace {

// WCAG relative luminance and contrast ratio of two colours.
double luminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop theme for the length of a test.
class DarkDesktop {
  public:
    DarkDesktop() : saved_(QApplication::palette()) {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
        dark.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
        dark.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
        dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
        dark.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
        QApplication::setPalette(dark);
    }
    ~DarkDesktop() { QApplication::setPalette(saved_); }

  private:
    QPalette saved_;
};

} // namespace

// Each text is probed in the painted window: its most distinct pixel against
// the panel colour at the text's edge must reach the WCAG AA ratio.
TEST_F(WindowTest, TextsOnTheSkinStayReadableUnderADarkDesktopTheme) {
    DarkDesktop dark;
    w->LabelFN->setText(QStringLiteral("Глава 01.mp3"));
    w->LabelFNpos->setText(QStringLiteral("1234567"));
    w->LabelDT->setText(QStringLiteral("13.12.2026 00:00:00"));
    w->LabelVersion->setText(QStringLiteral("Версия 1.02"));
    w->Label_Dir->SetPath(programDir.path());
    const struct {
        QWidget* page;
        QWidget* text;
        int fromX; // where the text starts inside the control (past a check box's box)
    } rows[] = {
        {w->cxtsFiles, w->LabelFN, 0},        {w->cxtsFiles, w->LabelFNpos, 0},
        {w->cxtsFiles, w->Label4, 0},         {w->cxtsFiles, w->LabelDT, 0},
        {w->cxtsFiles, w->LabelVersion, 0},   {w->cxtsFiles, w->Label_Dir, 0},
        {w->cxtsSet, w->Label5, 0},           {w->cxtsSet, w->cbYesAutoPlayOnStart, 24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text->objectName().toStdString());
        showPage(row.page);
        const QImage shot = w->grab().toImage();
        const QRect r = at(row.text).adjusted(row.fromX, 0, 0, 0);
        const QRgb panel = shot.pixel(r.right() - 1, r.top() + 1);
        double best = 1;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                best = std::max(best, contrast(shot.pixel(x, y), panel));
        EXPECT_GE(best, 4.5) << "text " << QColor(panel).name().toStdString() << " panel";
    }
}

// What a screen reader hears of every control that shows only a picture or a
// value: its hint (as the handlers last set it), its role and its value.
TEST_F(WindowTest, ScreenReadersFindEveryControlNamed) {
    const auto name = [](QWidget* c) {
        return QAccessible::queryAccessibleInterface(c)->text(QAccessible::Name);
    };
    // A picture alone is named by its hint.
    for (QWidget* b : std::initializer_list<QWidget*>{
             w->cxBtnHelp, w->cxBtnGoStart, w->cxBtnGoPrevB, w->cxBtnGoPrev, w->cxBtnGoNext,
             w->cxBtnGoNextB, w->cxBtnGoEnd, w->cxButton1}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_FALSE(b->toolTip().isEmpty());
        EXPECT_EQ(name(b), b->toolTip());
    }
    // A word on the button is its name, the hint describes it.
    for (QPushButton* b : {w->cxBtnPlay, w->cxBtnPause, w->cxBtnStop}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_EQ(name(b), b->text());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Description),
                  b->toolTip());
    }
    EXPECT_EQ(name(w->cxBtnGoPrevB), "Вернуться назад на 2000 позиций в файле...")
        << "the hint the start-up handler set";
    w->cxBtnGoNext->setToolTip("Новая подсказка");
    EXPECT_EQ(name(w->cxBtnGoNext), "Новая подсказка");

    const struct {
        QWidget* control;
        const char* name;
    } named[] = {
        {w->FLB, "Файлы"},
        {w->DLB, "Папки"},
        {w->SE_TimerTrack_Interval, "Дискретность считывания позиции воспроизведения (мсек)"},
        {w->cxTrackBar1, "Позиция воспроизведения"},
        {w->Gauge1, "Прослушано"},
    };
    for (const auto& row : named)
        EXPECT_EQ(name(row.control), row.name);
    // Drop-down lists are named by the label they are labelled by.
    for (const auto& [list, label] : {std::pair<QWidget*, const char*>{w->cxCBSpeed, "Скорость:"},
                                      {w->cxCBSleep, "Таймер сна:"},
                                      {w->DCB, "Диск:"},
                                      {w->FCB, "Тип файлов:"}}) {
        const auto labels =
            QAccessible::queryAccessibleInterface(list)->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1) << label;
        EXPECT_EQ(labels[0].first->text(QAccessible::Name), label);
    }

    w->cxTrackBar1->setMaximum(60000);
    w->cxTrackBar1->setValue(15000);
    w->Gauge1->SetMaxValue(60000);
    w->Gauge1->SetProgress(30000);
    const struct {
        QWidget* control;
        QAccessible::Role role;
        int value;
        const char* text;
    } values[] = {
        {w->cxTrackBar1, QAccessible::Slider, 15000, "0:00:15"},
        {w->Gauge1, QAccessible::ProgressBar, 30000, "50%"},
    };
    for (const auto& row : values) {
        SCOPED_TRACE(row.control->objectName().toStdString());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(row.control);
        EXPECT_EQ(a->role(), row.role);
        ASSERT_TRUE(a->valueInterface());
        EXPECT_EQ(a->valueInterface()->currentValue().toInt(), row.value);
        EXPECT_EQ(a->valueInterface()->minimumValue().toInt(), 0);
        EXPECT_EQ(a->valueInterface()->maximumValue().toInt(), 60000);
        EXPECT_EQ(a->text(QAccessible::Value), row.text);
    }
}

namespace {

// The window over three short real MP3 files, playing through libmpv's silent
// output.
class KeyboardTest : public WindowTest {
  protected:
    static QTemporaryDir* shelf;
    static void SetUpTestSuite() {
        shelf = new QTemporaryDir;
        for (const char* name : {"01.mp3", "02.mp3", "03.mp3"})
            fixtures::makeToneMp3(shelf->path() + '/' + name, fixtures::Mp3Kind::Cbr,
                                  {.seconds = 3});
    }
    static void TearDownTestSuite() {
        delete shelf;
        shelf = nullptr;
    }
    void SetUp() override {
        WindowTest::SetUp();
        w->DLB->SetDirectory(shelf->path());
        w->FLB->SetItemIndex(0);
        showPage(w->cxtsFiles);
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
    QString mode() const {
        if (w->MP1->Mode() == TMPModes::mpPlaying) return "playing";
        if (w->CanSeekNow()) return "paused";
        return w->MP1->IsOpen() ? "open" : "closed";
    }
};
QTemporaryDir* KeyboardTest::shelf = nullptr;

} // namespace

// One listening session from the keyboard; each step is a key on a control
// and the state the window must reach.
TEST_F(KeyboardTest, SpaceEnterAndMediaKeysPressTheWindowsButtons) {
    const struct {
        const char* what;
        QWidget* focus;
        int key;
        const char* mode;
        int item;
    } steps[] = {
        {"Space on the file list plays the chosen file", w->FLB, Qt::Key_Space, "playing", 0},
        {"Space on the Stop button pauses instead", w->cxBtnStop, Qt::Key_Space, "paused", 0},
        {"Space in the spin edit is typed there", w->SE_TimerTrack_Interval, Qt::Key_Space,
         "paused", 0},
        {"Space on a jump button plays instead of jumping", w->cxBtnGoNext, Qt::Key_Space,
         "playing", 0},
        {"media Pause", w->FLB, Qt::Key_MediaPause, "paused", 0},
        {"media Pause again changes nothing", w->FLB, Qt::Key_MediaPause, "paused", 0},
        {"media Play/Pause", w->FLB, Qt::Key_MediaTogglePlayPause, "playing", 0},
        {"media Next while playing plays the next file", w->FLB, Qt::Key_MediaNext, "playing", 1},
        {"media Play (the play/pause key) pauses", w->cxBtnHelp, Qt::Key_MediaPlay, "paused", 1},
        {"media Stop", w->FLB, Qt::Key_MediaStop, "closed", 1},
        {"media Previous while stopped only moves the selection", w->FLB,
         Qt::Key_MediaPrevious, "closed", 0},
        {"Down on the list still only moves the selection", w->FLB, Qt::Key_Down, "closed", 1},
        {"Enter on the list plays as a double click does", w->FLB, Qt::Key_Return, "playing", 1},
        {"media Next on the last file but one", w->FLB, Qt::Key_MediaNext, "playing", 2},
        {"media Next on the last file changes nothing", w->FLB, Qt::Key_MediaNext, "playing", 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.focus == w->SE_TimerTrack_Interval) showPage(w->cxtsSet);
        step.focus->setFocus();
        ASSERT_TRUE(step.focus->hasFocus());
        // Media keys have no text (QTest's key-to-text table knows none of them).
        const QString text = step.key == Qt::Key_Space    ? " "
                             : step.key == Qt::Key_Return ? "\r"
                                                          : "";
        QTest::sendKeyEvent(QTest::Click, step.focus, Qt::Key(step.key), text, Qt::NoModifier);
        EXPECT_EQ(mode(), step.mode);
        EXPECT_EQ(w->FLB->ItemIndex(), step.item);
        if (step.mode == QLatin1String("playing")) {
            EXPECT_EQ(w->MP1->FileName(), w->FLB->FileName());
        }
    }
    EXPECT_EQ(w->SE_TimerTrack_Interval->Text(), "100 ");
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// [ and ] step the speed by 0,05 within 0,5..4,0 and Backspace gives 1,0 back,
// wherever the focus is but in a field that types them; the page, the player
// and the desktop's Rate follow, and the settings file keeps each step.
TEST_F(KeyboardTest, BracketsAndBackspaceSetTheSpeedOutsideTextFields) {
    // Never the developer's bus: this adaptor is only read here.
    const QByteArray busBefore = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + programDir.path().toUtf8() + "/no-bus");
    TMpris mpris(w->Seam());
    const TMprisPlayer* desktop = mpris.findChild<TMprisPlayer*>();
    ASSERT_TRUE(desktop);
    const auto stored = [&] {
        return GetFromINI_IntegerParamDef(programDir.path() + "/Vorlek.ini", "PRG", "PlaybackSpeed",
                                          -1);
    };
    const struct {
        const char* what;
        QWidget* focus;
        int key;
        int times;
        const char* shown;
    } steps[] = {
        {"] on the file list", w->FLB, Qt::Key_BracketRight, 1, "1,05"},
        {"] again on a button", w->cxBtnPlay, Qt::Key_BracketRight, 4, "1,25"},
        {"[ on the speed's own list", w->cxCBSpeed, Qt::Key_BracketLeft, 1, "1,2"},
        {"[ in the spin edit is typed there", w->SE_TimerTrack_Interval, Qt::Key_BracketLeft, 1,
         "1,2"},
        {"Backspace in the spin edit is typed there", w->SE_TimerTrack_Interval, Qt::Key_Backspace,
         1, "1,2"},
        {"Backspace on the list gives the normal speed", w->FLB, Qt::Key_Backspace, 1, "1,0"},
        {"the key of ] under the Russian layout", w->FLB, 0x042A, 2, "1,1"},
        {"the key of [ under the Russian layout", w->cxBtnStop, 0x0425, 1, "1,05"},
        {"Backspace on a button", w->cxBtnStop, Qt::Key_Backspace, 1, "1,0"},
        {"] stops at 4,0", w->FLB, Qt::Key_BracketRight, 70, "4,0"},
        {"[ stops at 0,5", w->FLB, Qt::Key_BracketLeft, 80, "0,5"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        showPage(step.focus == w->SE_TimerTrack_Interval || step.focus == w->cxCBSpeed
                     ? w->cxtsSet
                     : w->cxtsFiles);
        step.focus->setFocus();
        ASSERT_TRUE(step.focus->hasFocus());
        const QString text = step.key == Qt::Key_BracketLeft    ? "["
                             : step.key == Qt::Key_BracketRight ? "]"
                             : step.key == 0x0425               ? "х"
                             : step.key == 0x042A               ? "ъ"
                                                                : "\b";
        for (int i = 0; i < step.times; ++i)
            QTest::sendKeyEvent(QTest::Click, step.focus, Qt::Key(step.key), text, Qt::NoModifier);
        EXPECT_EQ(w->cxCBSpeed->currentText(), step.shown);
        EXPECT_EQ(stored(), w->Speed());
        EXPECT_DOUBLE_EQ(w->MP1->Speed(), w->Speed() / 100.0);
        EXPECT_DOUBLE_EQ(desktop->Rate(), w->Speed() / 100.0);
        EXPECT_EQ(mpris.PlayerProperties().value("Rate"), w->Speed() / 100.0);
    }
    if (busBefore.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", busBefore);
    EXPECT_EQ(w->SE_TimerTrack_Interval->Text(), "100");
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// What the desktop's media controls are told follows the window's buttons in
// every state, the listener's browsing away from a paused book included; and
// the window's Play there, with nothing to play, keeps the book's place.
TEST_F(KeyboardTest, TheMediaControlsSayWhatTheButtonsCanDo) {
    auto* mpris = new TMpris(w->Seam());
    QTemporaryDir empty;
    const auto agrees = [&](const char* status) {
        const QVariantMap p = mpris->PlayerProperties();
        EXPECT_EQ(p.value("PlaybackStatus").toString(), status);
        EXPECT_EQ(p.value("CanPlay").toBool(), w->cxBtnPlay->isEnabled());
        EXPECT_EQ(p.value("CanPause").toBool(), w->cxBtnPause->isEnabled());
        // Seeks are made playing or paused: whenever a file is open.
        EXPECT_EQ(p.value("CanSeek").toBool(), w->cbYesPlay->isChecked() && w->MP1->IsOpen());
    };
    w->PlayCommand();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->MP1->Position() >= 300; }, 10000));
    agrees("Playing");
    w->PauseCommand();
    agrees("Paused");
    const int place = w->MP1->Position();
    EXPECT_EQ(mpris->PositionUs(), qlonglong(place) * 1000);

    w->DLB->SetDirectory(empty.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->FLB->Listing(); }, 10000));
    ASSERT_EQ(w->FLB->Count(), 0);
    agrees("Paused");
    EXPECT_TRUE(mpris->PlayerProperties().value("CanPlay").toBool())
        << "the window's Play is there to press";

    w->PlayPauseCommand(); // the media key presses Play, Pause being disabled
    agrees("Paused");
    EXPECT_EQ(w->LabelFNpos->text(), QString::number(place)) << "Play starts from here again";
    EXPECT_EQ(GetFromINI_IntegerParamDef(SettingsFileName(), "MP3", "FilePosition", -1), place);
    EXPECT_EQ(mpris->PositionUs(), qlonglong(place) * 1000);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}
