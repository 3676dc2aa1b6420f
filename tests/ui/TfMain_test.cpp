/*
 * Checks the main window as built and laid out: the pixel geometry of each row and how resizing
 * and splitter drags share out the room. It also checks each control's object name, texts,
 * tooltips and font sizes, the initial enabled and timer state, the information text, the button
 * pictures and the painted colours. Three helpers serve the tests: expectLeftToRight asserts that
 * rectangles touch edge to edge, drag sends one press, move and release to a splitter, and isGrey
 * detects a colourless picture. WindowTest tests bring pages forward with showPage and compare the
 * rectangles given by at, while DesignedWindowTest tests read names, texts and initial values.
 */
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"
#include "ui/main/ButtonImages.h"

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTabBar>

#include <algorithm>

namespace {

// Each control lies right after the one before it, left to right.
void expectLeftToRight(const std::vector<QRect>& rects, const char* row) {
    // QRect::right() is left() + width() - 1, so the next rectangle must start at right() + 1. A
    // rectangle at x 0 with width 32 ends at 31, so the next starts at 32, leaving no gap and no
    // overlap. Fewer than two rectangles check nothing.
    for (size_t i = 1; i < rects.size(); ++i)
        EXPECT_EQ(rects[i].left(), rects[i - 1].right() + 1) << row << " item " << i;
}

// Presses at (1, 1) inside the bar, moves once by the offset with the left button held, and
// releases there. It then processes events so the new sizes are laid out before the caller
// measures them.
void drag(QWidget* bar, QPoint by) {
    const QPoint local(1, 1);
    // Global positions carry the same offset, so a handler reading either local or global
    // coordinates sees the same drag.
    const QPoint global = bar->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, local + by, global + by, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local + by, global + by, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // Events go straight to the bar through sendEvent, with no real mouse involved.
    QApplication::sendEvent(bar, &press);
    QApplication::sendEvent(bar, &move);
    QApplication::sendEvent(bar, &release);
    QApplication::processEvents();
}

// A picture counts as grey when every visible pixel has equal red, green and blue. Fully
// transparent pixels are skipped, and an empty picture counts as grey.
bool isGrey(const QImage& image) {
    // Converting first makes pixel() carry alpha whatever the source format.
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            if (qAlpha(c) && (qRed(c) != qGreen(c) || qGreen(c) != qBlue(c))) return false;
        }
    return true;
}

} // namespace

// Pins the layout at the default size of 764 x 541 to exact pixel rectangles, row by row from top
// to bottom.
TEST_F(WindowTest, RowsStackTopToBottomWithTheirFixedHeights) {
    showPage(w->cxtsFiles);
    EXPECT_EQ(w->size(), QSize(764, 541));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("\"Читалка\" АудиоКниг (в MP3-формате)"));

    // Window: file-name/seek block, command row, (hidden player row), pages, status row.
    EXPECT_EQ(at(w->cxGB1), QRect(0, 0, 764, 73));
    EXPECT_EQ(at(w->cxGroupBox1), QRect(0, 73, 764, 40));
    EXPECT_TRUE(w->cxGroupBox7->isHidden());
    // The pages fill the space between the command row, which ends at 113, and the 31-pixel status
    // row: 541 - 113 - 31 = 397 high.
    EXPECT_EQ(at(w->cxPCmain), QRect(0, 113, 764, 541 - 113 - 31));
    // The status row starts at 541 - 31 = 510.
    EXPECT_EQ(at(w->cxGroupBox8), QRect(0, 510, 764, 31));

    // File-name row above the seek row, inside the first block.
    const QRect fnRow = at(w->cxGroupBox10), seekRow = at(w->cxGroupBox9);
    EXPECT_EQ(fnRow.height(), 30);
    EXPECT_EQ(seekRow.height(), 39);
    EXPECT_EQ(seekRow.top(), fnRow.bottom() + 1);
    // The gap above the file-name row equals the gap below the seek row, so the two rows together
    // are centred in the 73-pixel block.
    EXPECT_EQ(fnRow.top() - at(w->cxGB1).top(), at(w->cxGB1).bottom() - seekRow.bottom())
        << "both rows fit, with even margins";
    const QRect posPanel = at(w->cxGroupBox11);
    EXPECT_EQ(posPanel.width(), 113);
    // Up to 4 pixels of slack at the right edge allow for a frame.
    EXPECT_LE(fnRow.right() - posPanel.right(), 4) << "the position panel sits at the right edge";
    EXPECT_EQ(at(w->LabelFN).right() + 1, posPanel.left());
    EXPECT_EQ(at(w->LabelFNpos).right() + 1, at(w->Label4).left());
    EXPECT_LE(posPanel.right() - at(w->Label4).right(), 4);

    // Seek row: three jump buttons, the bar, three jump buttons, the gauge at the edge.
    std::vector<QRect> seek;
    // The controls are listed in screen order, so indices 0-2 and 4-6 are jump buttons, 3 is the
    // bar and 7 is the gauge.
    for (QWidget* c : std::initializer_list<QWidget*>{
             w->cxBtnGoStart, w->cxBtnGoPrevB, w->cxBtnGoPrev, w->cxTrackBar1, w->cxBtnGoNext,
             w->cxBtnGoNextB, w->cxBtnGoEnd, w->Gauge1})
        seek.push_back(at(c));
    expectLeftToRight(seek, "seek row");
    for (int i : {0, 1, 2, 4, 5, 6})
        EXPECT_EQ(seek[i].size(), QSize(32, 33)) << i;
    EXPECT_EQ(seek[3].height(), 33);
    EXPECT_EQ(seek[7].width(), 72);
    // Equal gaps above and below the first button centre the seek controls in their row.
    EXPECT_EQ(seek[0].top() - seekRow.top(), seekRow.bottom() - seek[0].bottom());
    EXPECT_LE(seekRow.right() - seek[7].right(), 4) << "the gauge sits at the right edge";

    // Command row: Play, spacer, Pause, two spacers, Stop; the hidden ones take no room.
    EXPECT_TRUE(w->cbYesPlay->isHidden());
    EXPECT_TRUE(w->cxBtnResume->isHidden());
    // The hidden cbYesPlay and cxBtnResume are left out of this list, and the adjacency of what
    // remains proves they take no width.
    std::vector<QRect> cmd;
    for (QWidget* c : std::initializer_list<QWidget*>{w->cxBtnPlay, w->Label2, w->cxBtnPause,
                                                      w->Label3, w->Label1, w->cxBtnStop})
        cmd.push_back(at(c));
    expectLeftToRight(cmd, "command row");
    // Indices 0, 2 and 5 are the three buttons; 1, 3 and 4 are the spacer labels.
    for (int i : {0, 2, 5})
        EXPECT_EQ(cmd[i].size(), QSize(90, 34)) << i;
    for (int i : {1, 3, 4})
        EXPECT_EQ(cmd[i].width(), 15) << i;
    EXPECT_EQ(cmd[0].top() - at(w->cxGroupBox1).top(),
              at(w->cxGroupBox1).bottom() - cmd[0].bottom());
    const QRect help = at(w->cxBtnHelp);
    EXPECT_EQ(help.size(), QSize(37, 34));
    EXPECT_LE(at(w->cxGroupBox1).right() - help.right(), 4) << "Help sits at the right edge";

    // Files page: folders group, splitter, files group filling the rest.
    const QRect folders = at(w->cxGroupBox3), split = at(w->Splitter1), files = at(w->cxGroupBox2),
                page = at(w->cxtsFiles);
    // The folders group is 361 wide, followed by the 3-pixel splitter, then the files group up to
    // the page's right edge.
    EXPECT_EQ(folders.width(), 361);
    EXPECT_EQ(folders.left(), page.left());
    EXPECT_EQ(split.width(), 3);
    expectLeftToRight({folders, split, files}, "files page");
    EXPECT_EQ(files.right(), page.right());
    // cxGroupBox4 and cxGroupBox5 are each 35 high and stack directly, with cxGroupBox6 right
    // after them.
    EXPECT_EQ(at(w->cxGroupBox4).height(), 35);
    EXPECT_EQ(at(w->cxGroupBox5).height(), 35);
    EXPECT_EQ(at(w->cxGroupBox5).top(), at(w->cxGroupBox4).bottom() + 1);
    EXPECT_EQ(at(w->cxGroupBox6).top(), at(w->cxGroupBox5).bottom() + 1);
    EXPECT_EQ(at(w->Label_Dir).height(), 18);
    // The file list starts directly under the 18-pixel folder label.
    EXPECT_EQ(at(w->FLB).top(), at(w->Label_Dir).bottom() + 1);
    EXPECT_TRUE(w->Memo1->isHidden());
    EXPECT_TRUE(w->Splitter2->isHidden());
    // Shown, the memo and its splitter would stack up from the bottom and take
    // their room from the file list; hidden, they take none.
    const int listBottom = at(w->FLB).bottom();
    // The memo and its splitter are shown only for this check and hidden again below, so the later
    // pages are measured with them hidden.
    w->Memo1->show();
    w->Splitter2->show();
    QApplication::processEvents();
    EXPECT_EQ(at(w->Memo1).height(), 44);
    // The memo, 44 high, takes the list's old bottom edge under a 3-pixel splitter, and the list
    // now ends just above the splitter.
    EXPECT_EQ(at(w->Memo1).bottom(), listBottom);
    EXPECT_EQ(at(w->Splitter2).height(), 3);
    EXPECT_EQ(at(w->Splitter2).bottom() + 1, at(w->Memo1).top());
    EXPECT_EQ(at(w->FLB).bottom() + 1, at(w->Splitter2).top());
    w->Memo1->hide();
    w->Splitter2->hide();

    // Settings page rows; the hidden window-size row takes no room.
    showPage(w->cxtsSet);
    EXPECT_EQ(at(w->cxGroupBox12).top(), at(w->cxtsSet).top());
    EXPECT_EQ(at(w->cxGroupBox12).height(), 33);
    EXPECT_EQ(at(w->cxGroupBox14).top(), at(w->cxGroupBox12).bottom() + 1);
    EXPECT_EQ(at(w->cxGroupBox14).height(), 36);
    EXPECT_TRUE(w->cxGroupBox13->isHidden());
    // The checkbox keeps at least 414 pixels but grows to its size hint, so a wider font does not
    // clip its text.
    EXPECT_EQ(w->cbYesAutoPlayOnStart->width(),
              std::max(414, w->cbYesAutoPlayOnStart->sizeHint().width()));
    EXPECT_EQ(at(w->Splitter3).left(), at(w->cbYesAutoPlayOnStart).right() + 1);
    EXPECT_EQ(w->Label5->width(), std::max(450, w->Label5->sizeHint().width()));
    // The label, the interval panel and the default button touch from left to right.
    expectLeftToRight({at(w->Label5), at(w->Panel_TimerTrack_Interval), at(w->cxButton1)},
                      "interval row");
    EXPECT_EQ(w->Panel_TimerTrack_Interval->width(), 108);
    // This geometry is relative to its panel: 2 pixels in from the left and 1 from the top.
    EXPECT_EQ(w->SE_TimerTrack_Interval->geometry(), QRect(2, 1, 87, 29));
    EXPECT_EQ(w->cxButton1->size(), QSize(37, 30));
    EXPECT_EQ(at(w->Splitter5).right(), at(w->cxGroupBox14).right());

    showPage(w->cxtsInfo);
    // The information memo fills its whole page.
    EXPECT_EQ(at(w->cxMemoInfo), at(w->cxtsInfo));
}

// Growing the window by 200 x 50 must leave each fixed control's size unchanged. All 200 go to the
// width of each fill control, and all 50 go to the pages' height.
TEST_F(WindowTest, ResizingGrowsOnlyTheFillAreas) {
    showPage(w->cxtsFiles);
    QWidget* const fixed[] = {w->cxBtnGoStart, w->cxBtnGoEnd, w->Gauge1,    w->cxGroupBox11,
                              w->cxBtnPlay,    w->cxBtnPause, w->cxBtnStop, w->cxBtnHelp};
    QWidget* const wider[] = {w->LabelFN, w->cxTrackBar1, w->cxPCmain, w->cxGroupBox2, w->FLB};
    std::vector<QSize> fixedBefore, widerBefore;
    for (QWidget* c : fixed)
        fixedBefore.push_back(c->size());
    for (QWidget* c : wider)
        widerBefore.push_back(c->size());
    const int pagesHigh = w->cxPCmain->height();

    w->resize(764 + 200, 541 + 50);
    QApplication::processEvents();
    for (size_t i = 0; i < std::size(fixed); ++i)
        EXPECT_EQ(fixed[i]->size(), fixedBefore[i]) << fixed[i]->objectName().toStdString();
    EXPECT_EQ(w->cxGroupBox3->width(), 361);
    EXPECT_EQ(w->cxGroupBox4->height(), 35);
    EXPECT_EQ(w->Label_Dir->height(), 18);
    for (size_t i = 0; i < std::size(wider); ++i)
        EXPECT_EQ(wider[i]->width(), widerBefore[i].width() + 200)
            << wider[i]->objectName().toStdString();
    EXPECT_EQ(w->cxPCmain->height(), pagesHigh + 50);
    // The rows above and below the pages keep their heights of 73, 40 and 31, so the pages take
    // all the extra height.
    EXPECT_EQ(w->cxGB1->height(), 73);
    EXPECT_EQ(w->cxGroupBox1->height(), 40);
    EXPECT_EQ(w->cxGroupBox8->height(), 31);
}

// A drag far past either end stops at the minimums: 150 for the folders group and 100 for the
// files group.
TEST_F(WindowTest, SplittersKeepBothSidesAtTheirMinimumWidths) {
    showPage(w->cxtsFiles);
    drag(w->Splitter1, QPoint(-1000, 0));
    EXPECT_EQ(w->cxGroupBox3->width(), 150);

    // Drags are relative, so 60 to the right from the 150 minimum gives 210.
    drag(w->Splitter1, QPoint(60, 0));
    EXPECT_EQ(w->cxGroupBox3->width(), 210);

    drag(w->Splitter1, QPoint(2000, 0));
    EXPECT_EQ(w->cxGroupBox2->width(), 100);
    // At the right stop, the folders group takes the rest: the page width less the 3-pixel
    // splitter and the 100-pixel files group.
    EXPECT_EQ(w->cxGroupBox3->width(), w->cxtsFiles->width() - 3 - 100);
}

// NAMED pairs each member pointer with its own name as text, so the member name, the object name
// and a search by that name can all be compared.
TEST_F(DesignedWindowTest, EveryControlCarriesItsNameAndDesignedTexts) {
    const std::pair<QObject*, const char*> named[] = {
#define NAMED(x) {w->x, #x}
        NAMED(cxGB1),
        NAMED(cxGroupBox10),
        NAMED(LabelFN),
        NAMED(cxGroupBox11),
        NAMED(LabelFNpos),
        NAMED(Label4),
        NAMED(cxGroupBox9),
        NAMED(cxBtnGoStart),
        NAMED(cxBtnGoPrevB),
        NAMED(cxBtnGoPrev),
        NAMED(cxTrackBar1),
        NAMED(cxBtnGoNext),
        NAMED(cxBtnGoNextB),
        NAMED(cxBtnGoEnd),
        NAMED(Gauge1),
        NAMED(cxGroupBox1),
        NAMED(cxBtnPlay),
        NAMED(cbYesPlay),
        NAMED(Label2),
        NAMED(cxBtnPause),
        NAMED(Label3),
        NAMED(cxBtnResume),
        NAMED(Label1),
        NAMED(cxBtnStop),
        NAMED(cxBtnHelp),
        NAMED(cxGroupBox7),
        NAMED(MP1),
        NAMED(cxPCmain),
        NAMED(cxtsFiles),
        NAMED(cxGroupBox3),
        NAMED(cxGroupBox4),
        NAMED(DCB),
        NAMED(cxGroupBox5),
        NAMED(FCB),
        NAMED(cxGroupBox6),
        NAMED(DLB),
        NAMED(Splitter1),
        NAMED(cxGroupBox2),
        NAMED(Label_Dir),
        NAMED(FLB),
        NAMED(Memo1),
        NAMED(Splitter2),
        NAMED(cxtsSet),
        NAMED(cxGroupBox12),
        NAMED(cbYesAutoPlayOnStart),
        NAMED(Splitter3),
        NAMED(cxGroupBox14),
        NAMED(Label5),
        NAMED(Panel_TimerTrack_Interval),
        NAMED(SE_TimerTrack_Interval),
        NAMED(cxButton1),
        NAMED(Splitter5),
        NAMED(cxGroupBox13),
        NAMED(cbYesWinSizeSave),
        NAMED(Splitter4),
        NAMED(cxtsInfo),
        NAMED(cxMemoInfo),
        NAMED(cxGroupBox8),
        NAMED(LabelDT),
        NAMED(LabelVersion),
        NAMED(dxSkinController1),
        NAMED(TimerMain),
        NAMED(TimerTrack),
        NAMED(TimerFile),
#undef NAMED
    };
    for (const auto& [object, name] : named) {
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(object->objectName(), QString::fromLatin1(name));
        // A search by name must reach this very object, not another one carrying the same name.
        EXPECT_EQ(w->findChild<QObject*>(QString::fromLatin1(name)), object) << name;
    }

    // These are the designed texts: the spacer labels hold three spaces, and the picture-only
    // buttons have an empty text.
    const std::pair<QString, QString> captions[] = {
        {w->LabelFN->text(), "..."},
        {w->LabelFNpos->text(), "0"},
        {w->Label4->text(), " мсек"},
        {w->cxBtnPlay->text(), "Play"},
        {w->cbYesPlay->text(), "..."},
        {w->Label2->text(), "   "},
        {w->cxBtnPause->text(), "Pause"},
        {w->Label3->text(), "   "},
        {w->cxBtnResume->text(), "Resume"},
        {w->Label1->text(), "   "},
        {w->cxBtnStop->text(), "Stop"},
        {w->cxBtnHelp->text(), ""},
        {w->cxBtnGoStart->text(), ""},
        {w->cxButton1->text(), ""},
        {w->cxPCmain->tabText(0), "Файлы"},
        {w->cxPCmain->tabText(1), "Настройка"},
        {w->cxPCmain->tabText(2), "Краткая информация"},
        {w->cxGroupBox3->title(), "Папки: "},
        {w->cxGroupBox2->title(), "Файлы: "},
        {w->Memo1->toPlainText(), "Memo1"},
        {w->cbYesAutoPlayOnStart->text(), "Начинать воспроизведение при старте программы"},
        {w->Label5->text(), "Дискретность считывания позиции воспроизведения (мсек): "},
        {w->cbYesWinSizeSave->text(), "Запоминать размеры окна программы"},
        {w->LabelDT->text(), "..."},
        {w->FCB->itemText(0), "MP3-файлы"},
        {w->FCB->itemText(1), "Все файлы"},
        {w->FCB->Masks().join('|'), "*.mp3|*.*"},
        {w->FLB->Mask(), "*.mp3"},
        {w->dxSkinController1->SkinName(), "McSkin"},
    };
    for (const auto& [actual, expected] : captions)
        EXPECT_EQ(actual, expected);
    // Exactly three pages and two filters exist, so no extra items sit beside the ones checked
    // above.
    EXPECT_EQ(w->cxPCmain->count(), 3);
    EXPECT_EQ(w->FCB->count(), 2);

    // An empty hint means the control has no tooltip as built.
    const std::pair<QWidget*, QString> hints[] = {
        {w->LabelFN, "Имя текущего файла..."},
        {w->LabelFNpos, "Номер позиции в текущем файле"},
        {w->cxBtnGoStart, "Начало файла"},
        {w->cxBtnGoPrevB, "Вернуться назад на ... позиций в файле..."},
        {w->cxBtnGoPrev, "Вернуться назад на ... позиций в файле..."},
        {w->cxBtnGoNext, "Перейти вперед на ... позиций в файле"},
        {w->cxBtnGoNextB, "Перейти вперед на ... позиций в файле"},
        {w->cxBtnGoEnd, "Конец файла"},
        {w->cxBtnPlay, "Начать (продолжить) воспроизведение..."},
        {w->cxBtnPause, "Пауза (и \"перемещение\" по файлу)"},
        {w->cxBtnResume, ""},
        {w->cxBtnStop, "Останов воспроизведения..."},
        {w->cxBtnHelp, "Открыть краткое руководство Пользователя"},
        {w->cxButton1, "Назначить по умолчанию"},
        {w->cxTrackBar1, ""},
        {w->Gauge1, ""},
    };
    for (const auto& [control, hint] : hints)
        EXPECT_EQ(control->toolTip(), hint) << control->objectName().toStdString();

    // Font sizes are in pixels, and each control keeps the window's font family; 16 is the
    // window's own size.
    const std::pair<QWidget*, int> fonts[] = {
        {w.get(), 16},
        {w->LabelFN, 16},
        {w->FLB, 16},
        {w->cxBtnPlay, 16},
        {w->Label5, 16},
        {w->LabelFNpos, 13},
        {w->Label4, 13},
        {w->Gauge1, 13},
        {w->DCB, 13},
        {w->FCB, 13},
        {w->LabelDT, 13},
        {w->LabelVersion, 12},
        {w->DLB, 15},
        {w->Label_Dir, 15},
        {w->cbYesAutoPlayOnStart, 15},
        {w->cbYesWinSizeSave, 15},
    };
    for (const auto& [control, px] : fonts) {
        EXPECT_EQ(control->font().pixelSize(), px) << control->objectName().toStdString();
        EXPECT_EQ(control->font().family(), w->font().family());
    }
}

// The seek and pause controls start disabled, while Play, Stop, Help, the bar and the default
// button start enabled.
TEST_F(DesignedWindowTest, InitialStateIsAsDesigned) {
    for (QWidget* off : std::initializer_list<QWidget*>{
             w->cxBtnPause, w->cxBtnResume, w->cxBtnGoStart, w->cxBtnGoPrevB, w->cxBtnGoPrev,
             w->cxBtnGoNext, w->cxBtnGoNextB, w->cxBtnGoEnd})
        EXPECT_FALSE(off->isEnabled()) << off->objectName().toStdString();
    for (QWidget* on : std::initializer_list<QWidget*>{w->cxBtnPlay, w->cxBtnStop, w->cxBtnHelp,
                                                       w->cxTrackBar1, w->cxButton1})
        EXPECT_TRUE(on->isEnabled()) << on->objectName().toStdString();
    EXPECT_FALSE(w->cbYesPlay->isChecked());
    EXPECT_FALSE(w->cbYesAutoPlayOnStart->isChecked());
    EXPECT_FALSE(w->cbYesWinSizeSave->isChecked());
    // The settings page is in front as built.
    EXPECT_EQ(w->cxPCmain->currentWidget(), w->cxtsSet);

    // All three timers are off, each with an interval of 100.
    for (TTimer* t : {w->TimerMain, w->TimerTrack, w->TimerFile}) {
        EXPECT_FALSE(t->Enabled()) << t->objectName().toStdString();
        EXPECT_EQ(t->Interval(), 100);
    }
    EXPECT_EQ(w->Gauge1->MinValue(), 0);
    EXPECT_EQ(w->Gauge1->MaxValue(), 100);
    EXPECT_EQ(w->Gauge1->Progress(), 0);
    EXPECT_EQ(w->cxTrackBar1->value(), 0);
    EXPECT_EQ(w->cxTrackBar1->orientation(), Qt::Horizontal);
    // The interval field spans 100..3000 and starts at its minimum.
    EXPECT_EQ(w->SE_TimerTrack_Interval->Value(), 100);
    EXPECT_EQ(w->SE_TimerTrack_Interval->MinValue(), 100);
    EXPECT_EQ(w->SE_TimerTrack_Interval->MaxValue(), 3000);
    EXPECT_EQ(w->FCB->ItemIndex(), 0);
    // The first drive is the root, /.
    EXPECT_EQ(w->DCB->Drives().value(0), "/");
    EXPECT_EQ(w->FLB->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_TRUE(w->cxMemoInfo->isReadOnly());
    EXPECT_EQ(w->cxMemoInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The player is a child of the window.
    EXPECT_EQ(w->MP1->parent(), w.get());
    EXPECT_TRUE(messages.isEmpty());
}

// The text is split on newlines and checked line by line: there must be 17 lines, with the first
// 16 matching exactly.
TEST_F(WindowTest, InformationPageHoldsItsTextLineByLine) {
    const QStringList lines = w->cxMemoInfo->toPlainText().split(QLatin1Char('\n'));
    const QStringList expected = {
        "Программа Vorlek.",
        "",
        "Предназначена для использования в качестве \"читалки\" АудиоКниг",
        "(MP3-файлов).",
        "",
        "Важно!",
        "",
        "1. К сожалению, далеко не все MP3-файлы воспроизводятся этой программой.",
        "",
        "2. Проблема (см. пункт 1) решается следующим образом:",
        "   2.1. Сначала MP3-файлы конвертируются в WAV-формат.",
        "   2.2. Потом, WAV-файлы обратно конвертируются в MP3-формат.",
        "",
        "3. В качестве инструментария для решения проблемы (см. пункт-2) вполне подходит "
        "бесплатно-",
        "распространяемая программа Format Factory.",
        "   Взять ее можно, например, отсюда:",
    };
    ASSERT_EQ(lines.size(), 17);
    EXPECT_EQ(lines.mid(0, 16), expected);
    // The last line is checked by form only: three spaces, then a web address with no space in it.
    EXPECT_TRUE(lines[16].startsWith("   http://") || lines[16].startsWith("   https://"));
    EXPECT_FALSE(lines[16].mid(3).contains(' '));
}

// Each button must have a 16 x 16 icon whose enabled form equals ButtonImage of its picture pixel
// for pixel, has colour and has an alpha channel. The disabled form must be grey, and no two
// buttons may share an enabled picture.
TEST_F(WindowTest, ButtonPicturesHaveAnEnabledAndAGreyDisabledForm) {
    const std::pair<TImageButton*, ButtonPicture> buttons[] = {
        {w->cxBtnGoStart, ButtonPicture::GoStart}, {w->cxBtnGoPrevB, ButtonPicture::GoPrevB},
        {w->cxBtnGoPrev, ButtonPicture::GoPrev},   {w->cxBtnGoNext, ButtonPicture::GoNext},
        {w->cxBtnGoNextB, ButtonPicture::GoNextB}, {w->cxBtnGoEnd, ButtonPicture::GoEnd},
        {w->cxBtnPlay, ButtonPicture::Play},       {w->cxBtnStop, ButtonPicture::Stop},
        {w->cxBtnPause, ButtonPicture::Pause},     {w->cxBtnResume, ButtonPicture::Resume},
        {w->cxBtnHelp, ButtonPicture::Help},       {w->cxButton1, ButtonPicture::Defaults},
    };
    std::vector<QImage> seen;
    for (const auto& [button, picture] : buttons) {
        const char* name = button->objectName().toLatin1().constData();
        EXPECT_EQ(button->iconSize(), QSize(16, 16));
        const QImage normal = button->icon().pixmap(16, 16, QIcon::Normal).toImage();
        const QImage disabled = button->icon().pixmap(16, 16, QIcon::Disabled).toImage();
        ASSERT_FALSE(normal.isNull()) << name;
        // Both sides are converted to ARGB32, so the comparison looks at pixels, not at storage
        // format.
        EXPECT_EQ(normal.convertToFormat(QImage::Format_ARGB32),
                  ButtonImage(picture).convertToFormat(QImage::Format_ARGB32))
            << name;
        EXPECT_FALSE(isGrey(normal)) << name << ": the enabled form has colour";
        EXPECT_TRUE(isGrey(disabled)) << name;
        EXPECT_TRUE(normal.hasAlphaChannel()) << name;
        // Each picture is compared with all earlier ones, so any repeat among the twelve fails.
        for (const QImage& other : seen)
            EXPECT_NE(normal, other) << name << ": every picture is its own";
        seen.push_back(normal);
    }
}

// Probes of the painted window: the skinned controls show the skin's colours,
// the standard ones the desktop's.
TEST_F(WindowTest, SkinPaintsOnlyTheSkinnedControls) {
    w->cxBtnPlay->setFocus(); // the probed buttons below show their resting border
    // Each probe names a control, a point inside it and the colour the grabbed window must show
    // there.
    const struct {
        QWidget* control;
        QPoint at; // in the control; negative counts from the right or bottom
        QRgb colour;
        const char* what;
    } probes[] = {
        {w->cxGB1, {0, 36}, 0xa8a8a8, "raised panel border"},
        {w->cxGroupBox9, {0, 19}, 0xc6c6c6, "flat panel border"},
        {w->cxBtnStop, {0, 20}, 0x8a8a8a, "button border"},
        {w->cxBtnStop, {-1, 20}, 0x8a8a8a, "button border, right"},
        {w->cxBtnPause, {0, 20}, 0xc0c0c0, "disabled button border"},
        {w->cxBtnPause, {40, 3}, 0xececec, "disabled button face"},
        {w->FLB, {-30, -10}, QApplication::palette().color(QPalette::Base).rgb(),
         "file list keeps the desktop's field colour"},
    };
    // The probes run on two pages, and a control not visible on the current page, such as the file
    // list on the information page, is skipped.
    for (QWidget* page : {w->cxtsFiles, w->cxtsInfo}) {
        showPage(page);
        const QImage shot = w->grab().toImage();
        for (const auto& probe : probes) {
            if (!probe.control->isVisible()) continue;
            // This is the control's rectangle in window coordinates, where the grabbed pixels are
            // addressed.
            const QRect r(probe.control->mapTo(w.get(), QPoint(0, 0)), probe.control->size());
            // A negative offset counts back from the far edge: x -1 gives r.right() + 1 - 1, the
            // last column, and y -10 gives the tenth row from the bottom.
            const QPoint at(probe.at.x() < 0 ? r.right() + 1 + probe.at.x() : r.left() + probe.at.x(),
                            probe.at.y() < 0 ? r.bottom() + 1 + probe.at.y() : r.top() + probe.at.y());
            // Colours are compared by name, so alpha is ignored.
            EXPECT_EQ(QColor(shot.pixel(at)).name(), QColor(probe.colour).name()) << probe.what;
        }
        QTabBar* tabs = w->cxPCmain->tabBar();
        // The front tab's rectangle is moved into window coordinates. The pixel 4 right of its
        // left edge and 2 above its bottom must have the page colour.
        const QRect front = tabs->tabRect(tabs->currentIndex()).translated(tabs->mapTo(w.get(), QPoint(0, 0)));
        EXPECT_EQ(QColor(shot.pixel(front.left() + 4, front.bottom() - 2)).name(), "#f3f3f3")
            << "the front tab in the page colour";
        if (page == w->cxtsInfo) {
            // The memo's viewport, not its frame, is probed, 3 pixels in from its bottom-left
            // corner.
            const QRect memo(w->cxMemoInfo->viewport()->mapTo(w.get(), QPoint(0, 0)),
                             w->cxMemoInfo->viewport()->size());
            EXPECT_EQ(QColor(shot.pixel(memo.bottomLeft() + QPoint(3, -3))).name(), "#fffef7")
                << "the information text on its paper";
        }
    }
}
