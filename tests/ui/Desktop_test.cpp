// The window on a desktop: readable under a dark theme, named for a screen
// reader, driven from the keyboard.
#include "tests/ui/UiTestSupport.h"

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
