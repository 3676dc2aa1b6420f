/*
 * Builds the main window in code and routes every user, timer and player signal into its handlers.
 * The panels, buttons, three pages and status row are built first. The window seam is made next,
 * and only then are handlers connected, because RunHandler and the change notes both use that
 * seam. Each bound handler runs inside RunHandler, which turns a thrown error into a message and
 * then tells the seam the window's state may have changed. Signals that change state without a
 * handler only notify the seam. Messages go to a callback from the options when one is given,
 * otherwise to a message box.
 */
#include "ui/main/TfMain.h"

#include "ui/main/Announcer.h"
#include "ui/main/ButtonImages.h"
#include "ui/main/WindowKeys.h"
#include "util/Errors.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStringList>
#include <QTabBar>

#include <algorithm>
#include <exception>

namespace {

// The family is chosen once per process by a function-local static: the named family if the font
// database lists it, else the system's general font. Each call after that only builds a font of
// that family at the given pixel size.
QFont pixelFont(int px) {
    static const QString family = [] {
        const QString tahoma = QStringLiteral("Tahoma");
        if (QFontDatabase::families().contains(tahoma)) return tahoma;
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    QFont f(family);
    f.setPixelSize(px);
    return f;
}

// Builds any widget with the given constructor arguments and sets its object name from the Latin-1
// name. Every widget made here therefore carries its field's name as its object name.
template <class W, class... Args> W* make(const char* name, Args&&... args) {
    W* w = new W(std::forward<Args>(args)...);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// Margins are inside the skin's 1-pixel border of a panel, so a row of 34-pixel
// buttons fits a 40-pixel panel with margin 2.
QHBoxLayout* rowLayout(QWidget* w, int margin) {
    // Spacing 0 puts a row's widgets edge to edge. Gaps come only from the margins, spacer labels
    // or stretches.
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(margin, margin, margin, margin);
    l->setSpacing(0);
    return l;
}

// The column counterpart of rowLayout: the same equal margins on all four sides and no spacing.
QVBoxLayout* columnLayout(QWidget* w, int margin) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(margin, margin, margin, margin);
    l->setSpacing(0);
    return l;
}

// The designed widths suit Tahoma; with a wider fallback font a caption gets
// the room it needs instead of being cut off.
void fitWidth(QWidget* w, int designed) {
    // The width is fixed, so no layout shrinks it, but it is never narrower than the caption
    // needs. With 414 designed, a caption hinting 430 gets 430, and one hinting 400 keeps 414.
    w->setFixedWidth(std::max(designed, w->sizeHint().width()));
}

// Three spaces in a fixed 15 pixels give a gap between command buttons that stays the same
// whatever the font is.
QLabel* spacerLabel(const char* name) {
    auto* l = make<QLabel>(name, QStringLiteral("   "));
    l->setFixedWidth(15);
    return l;
}

// Picture-only buttons pass an empty caption. The fixed size keeps the row layouts from stretching
// or squeezing any button.
TImageButton* imageButton(const char* name, ButtonPicture picture, const QString& caption,
                          QSize size, const QString& hint) {
    auto* b = make<TImageButton>(name, caption);
    b->setIcon(ButtonIcon(picture));
    b->setFixedSize(size);
    b->setToolTip(hint);
    return b;
}

// Built once. The empty strings become blank lines when buildInfoPage joins the list with
// newlines.
const QStringList& infoLines() {
    static const QStringList lines = {
        QStringLiteral("Программа Vorlek."),
        QString(),
        QStringLiteral("Предназначена для использования в качестве \"читалки\" АудиоКниг"),
        QStringLiteral("(MP3-файлов)."),
        QString(),
        QStringLiteral("Важно!"),
        QString(),
        QStringLiteral("1. К сожалению, далеко не все MP3-файлы воспроизводятся этой программой."),
        QString(),
        QStringLiteral("2. Проблема (см. пункт 1) решается следующим образом:"),
        QStringLiteral("   2.1. Сначала MP3-файлы конвертируются в WAV-формат."),
        QStringLiteral("   2.2. Потом, WAV-файлы обратно конвертируются в MP3-формат."),
        QString(),
        QStringLiteral("3. В качестве инструментария для решения проблемы (см. пункт-2) вполне "
                       "подходит бесплатно-"),
        QStringLiteral("распространяемая программа Format Factory."),
        QStringLiteral("   Взять ее можно, например, отсюда:"),
        QStringLiteral("   http://www.pcfreetime.com/formatfactory/index.php?language=en"),
    };
    return lines;
}

} // namespace

// The order is required: the widgets exist before the seam, and the seam exists before
// connectHandlers and the key handler. FormCreate runs last and only when the options ask for it.
// It goes through RunHandler, so its errors become messages.
TfMain::TfMain(TfMainOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    buildControls();
    seam_ = new TWindowSeam(this);
    connectHandlers();
    new TWindowKeys(seam_);
    if (options_.runFormCreate)
        RunHandler(&TfMain::FormCreate);
}

TfMain::~TfMain() = default;

// When the options hold a message callback, the text goes only to that callback and no box is
// shown.
void TfMain::Message(const QString& text) {
    if (options_.messages)
        options_.messages(text);
    else
        ShowMessage(text);
}

// The player's position is stored in fToldStoppedAt before the text goes out. That happens on both
// paths, the callback and the box.
void TfMain::PlaybackMessage(const QString& text) {
    fToldStoppedAt = MP1->Position();
    if (options_.messages)
        options_.messages(text);
    else
        ShowMessageAbout(kPlaybackMatter, text);
}

// Wraps the member handler in a lambda so that both overloads share one catch-and-note path.
void TfMain::RunHandler(void (TfMain::*handler)()) {
    RunHandler([this, handler] { (this->*handler)(); });
}

// A VorlekError is caught first for its own message, then any other std::exception for its what()
// text, read as UTF-8. Other exception types pass on up. NoteChange runs after a normal return and
// after a caught error alike, but not when an exception escapes.
void TfMain::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const VorlekError& e) {
        Message(e.message());
    } catch (const std::exception& e) {
        Message(QString::fromUtf8(e.what()));
    }
    // Every handler may change what the window does; the seam compares later.
    seam_->NoteChange();
}

// The pages are built before the accessibility names and the tab order, because both refer to
// widgets made by buildFilesPage and buildSettingsPage. The skin is applied before fitWidth
// measures the captions, and the size and centring come last.
void TfMain::buildControls() {
    setObjectName(QStringLiteral("fMain"));
    setWindowTitle(QStringLiteral("\"Читалка\" АудиоКниг (в MP3-формате)"));
    // A 16-pixel font on the window. Children given no font of their own inherit it.
    setFont(pixelFont(16));
    // Tooltips are shown even while the window is not the active one.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    // ---- file-name row and seek row ----
    cxGB1 = make<TPanel>("cxGB1");
    cxGB1->setFixedHeight(73);
    auto* gb1 = columnLayout(cxGB1, 1);

    cxGroupBox10 = make<TPanel>("cxGroupBox10");
    cxGroupBox10->setFixedHeight(30);
    auto* fnRow = rowLayout(cxGroupBox10, 0);
    LabelFN = make<QLabel>("LabelFN", QStringLiteral("..."));
    LabelFN->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    LabelFN->setToolTip(QStringLiteral("Имя текущего файла..."));
    // Ignored horizontally, so a long file name never widens the row or the window. The label
    // takes whatever width its stretch of 1 leaves.
    LabelFN->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    LabelFN->setIndent(4);
    cxGroupBox11 = make<TPanel>("cxGroupBox11");
    // Fixed both ways, inside its row's 1-pixel border: the position label
    // changes every tracking tick, and a label inside a fixed-size panel
    // relays out that panel only instead of the whole window.
    cxGroupBox11->setFixedSize(113, 28);
    auto* posRow = rowLayout(cxGroupBox11, 0);
    posRow->setContentsMargins(0, 0, 3, 0);
    LabelFNpos = make<TNumberLabel>("LabelFNpos", QStringLiteral("0"));
    LabelFNpos->setAlignment(Qt::AlignCenter);
    LabelFNpos->setFont(pixelFont(13));
    LabelFNpos->setToolTip(QStringLiteral("Номер позиции в текущем файле"));
    LabelFNpos->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Label4 = make<QLabel>("Label4", QStringLiteral(" мсек"));
    Label4->setFont(pixelFont(13));
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Label4->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    posRow->addWidget(LabelFNpos, 1);
    posRow->addWidget(Label4);
    // The label fixed too (the panel less its border, margin and the unit): a
    // new number then only repaints it, without a relayout of the panel.
    const QMargins around = cxGroupBox11->contentsMargins() + posRow->contentsMargins();
    // Width is 113 less the panel's contents margins, the row's 3-pixel right margin and the
    // unit's hinted width. Height is 28 less the vertical margins. With 1-pixel panel margins and
    // a unit 40 wide, that gives 113 − 1 − (1 + 3) − 40 = 69 by 28 − 2 = 26.
    LabelFNpos->setFixedSize(cxGroupBox11->width() - around.left() - around.right() -
                                 Label4->sizeHint().width(),
                             cxGroupBox11->height() - around.top() - around.bottom());
    fnRow->addWidget(LabelFN, 1);
    fnRow->addWidget(cxGroupBox11);

    cxGroupBox9 = make<TPanel>("cxGroupBox9", TPanel::Border::Flat);
    cxGroupBox9->setFixedHeight(39);
    auto* seekRow = rowLayout(cxGroupBox9, 2);
    // With a 1-pixel border and margin 2 on each side, a 39-high panel leaves 39 − 2 − 4 = 33
    // pixels, the height of these buttons, the bar and the gauge.
    const QSize jumpSize(32, 33);
    cxBtnGoStart = imageButton("cxBtnGoStart", ButtonPicture::GoStart, {}, jumpSize,
                               QStringLiteral("Начало файла"));
    cxBtnGoPrevB = imageButton("cxBtnGoPrevB", ButtonPicture::GoPrevB, {}, jumpSize,
                               QStringLiteral("Вернуться назад на ... позиций в файле..."));
    cxBtnGoPrev = imageButton("cxBtnGoPrev", ButtonPicture::GoPrev, {}, jumpSize,
                              QStringLiteral("Вернуться назад на ... позиций в файле..."));
    // Same height as the jump buttons, so every control in the seek row lines up.
    cxTrackBar1 = make<TTrackBar>("cxTrackBar1");
    cxTrackBar1->setFixedHeight(33);
    // Keyboard steps match the small and the large jump.
    cxTrackBar1->setSingleStep(500);
    cxTrackBar1->setPageStep(2000);
    cxBtnGoNext = imageButton("cxBtnGoNext", ButtonPicture::GoNext, {}, jumpSize,
                              QStringLiteral("Перейти вперед на ... позиций в файле"));
    cxBtnGoNextB = imageButton("cxBtnGoNextB", ButtonPicture::GoNextB, {}, jumpSize,
                               QStringLiteral("Перейти вперед на ... позиций в файле"));
    cxBtnGoEnd = imageButton("cxBtnGoEnd", ButtonPicture::GoEnd, {}, jumpSize,
                             QStringLiteral("Конец файла"));
    Gauge1 = make<TGauge>("Gauge1");
    Gauge1->setFixedSize(72, 33);
    Gauge1->setFont(pixelFont(13));
    // The casts give the braced list a single element type. The button and gauge pointers would
    // not deduce one on their own.
    for (QWidget* w : {static_cast<QWidget*>(cxBtnGoStart), static_cast<QWidget*>(cxBtnGoPrevB),
                       static_cast<QWidget*>(cxBtnGoPrev)})
        seekRow->addWidget(w);
    seekRow->addWidget(cxTrackBar1, 1);
    for (QWidget* w : {static_cast<QWidget*>(cxBtnGoNext), static_cast<QWidget*>(cxBtnGoNextB),
                       static_cast<QWidget*>(cxBtnGoEnd), static_cast<QWidget*>(Gauge1)})
        seekRow->addWidget(w);
    // All six are TImageButton pointers, so no casts are needed. Every jump button starts
    // disabled.
    for (QWidget* w :
         {cxBtnGoStart, cxBtnGoPrevB, cxBtnGoPrev, cxBtnGoNext, cxBtnGoNextB, cxBtnGoEnd})
        w->setEnabled(false);

    // The column holds the file-name row above the seek row, inside a 1-pixel margin.
    gb1->addWidget(cxGroupBox10);
    gb1->addWidget(cxGroupBox9);

    // ---- command row ----
    cxGroupBox1 = make<TPanel>("cxGroupBox1");
    cxGroupBox1->setFixedHeight(40);
    auto* cmdRow = rowLayout(cxGroupBox1, 2);
    const QSize cmdSize(90, 34);
    cxBtnPlay = imageButton("cxBtnPlay", ButtonPicture::Play, QStringLiteral("Play"), cmdSize,
                            QStringLiteral("Начать (продолжить) воспроизведение..."));
    // Hidden from the start. Its toggles still notify the seam through connectHandlers.
    cbYesPlay = make<QCheckBox>("cbYesPlay", QStringLiteral("..."));
    cbYesPlay->setFixedWidth(53);
    cbYesPlay->setVisible(false);
    Label2 = spacerLabel("Label2");
    cxBtnPause = imageButton("cxBtnPause", ButtonPicture::Pause, QStringLiteral("Pause"), cmdSize,
                             QStringLiteral("Пауза (и \"перемещение\" по файлу)"));
    cxBtnPause->setEnabled(false);
    Label3 = spacerLabel("Label3");
    // Built disabled and hidden with no tooltip. Its click handler is bound all the same.
    cxBtnResume =
        imageButton("cxBtnResume", ButtonPicture::Resume, QStringLiteral("Resume"), cmdSize, {});
    cxBtnResume->setEnabled(false);
    cxBtnResume->setVisible(false);
    Label1 = spacerLabel("Label1");
    cxBtnStop = imageButton("cxBtnStop", ButtonPicture::Stop, QStringLiteral("Stop"), cmdSize,
                            QStringLiteral("Останов воспроизведения..."));
    cxBtnHelp = imageButton("cxBtnHelp", ButtonPicture::Help, {}, QSize(37, 34),
                            QStringLiteral("Открыть краткое руководство Пользователя"));
    for (QWidget* w : {static_cast<QWidget*>(cxBtnPlay), static_cast<QWidget*>(cbYesPlay),
                       static_cast<QWidget*>(Label2), static_cast<QWidget*>(cxBtnPause),
                       static_cast<QWidget*>(Label3), static_cast<QWidget*>(cxBtnResume),
                       static_cast<QWidget*>(Label1), static_cast<QWidget*>(cxBtnStop)})
        cmdRow->addWidget(w);
    // The stretch pushes the help button to the row's right edge, whatever the window's width.
    cmdRow->addStretch(1);
    cmdRow->addWidget(cxBtnHelp);

    // ---- the media player's row, never shown ----
    cxGroupBox7 = make<TPanel>("cxGroupBox7");
    cxGroupBox7->setFixedHeight(32);
    // A hidden widget takes no room in a box layout, so this row adds nothing to the window's
    // height.
    cxGroupBox7->setVisible(false);
    // When the options hold a factory, it builds the player. Otherwise a TMediaPlayer is made from
    // options_.player. Either way the window is the player's parent.
    MP1 = options_.makePlayer ? options_.makePlayer(this)
                              : new TMediaPlayer(options_.player, this);
    MP1->setObjectName(QStringLiteral("MP1"));

    // ---- pages ----
    cxPCmain = make<TPageControl>("cxPCmain");
    cxtsFiles = make<TTabSheet>("cxtsFiles");
    cxtsSet = make<TTabSheet>("cxtsSet");
    cxtsInfo = make<TTabSheet>("cxtsInfo");
    cxPCmain->addTab(cxtsFiles, QStringLiteral("Файлы"));
    cxPCmain->addTab(cxtsSet, QStringLiteral("Настройка"));
    cxPCmain->addTab(cxtsInfo, QStringLiteral("Краткая информация"));
    buildFilesPage();
    buildSettingsPage();
    buildInfoPage();
    // The settings page is current at start, although it is the second tab.
    cxPCmain->setCurrentWidget(cxtsSet);

    // ---- status row ----
    cxGroupBox8 = make<TPanel>("cxGroupBox8");
    cxGroupBox8->setFixedHeight(31);
    auto* statusRow = rowLayout(cxGroupBox8, 2);
    statusRow->setContentsMargins(6, 2, 6, 2);
    LabelDT = make<QLabel>("LabelDT", QStringLiteral("..."));
    LabelDT->setFont(pixelFont(13));
    LabelDT->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    LabelVersion = make<QLabel>("LabelVersion");
    LabelVersion->setFont(pixelFont(12));
    LabelVersion->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Placed between the date label and the version label with stretch 1, it takes all the status
    // row's spare width.
    Announcer = new TAnnouncer(this);
    Announcer->setObjectName(QStringLiteral("Announcer"));
    Announcer->setFont(pixelFont(13));
    Announcer->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Announcer->setIndent(12);
    statusRow->addWidget(LabelDT);
    statusRow->addWidget(Announcer, 1);
    statusRow->addWidget(LabelVersion);

    // Only the pages get a stretch. Every other row has a fixed height, so resizing the window
    // changes the pages alone.
    auto* window = columnLayout(this, 0);
    window->addWidget(cxGB1);
    window->addWidget(cxGroupBox1);
    window->addWidget(cxGroupBox7);
    window->addWidget(cxPCmain, 1);
    window->addWidget(cxGroupBox8);

    // ---- components without a place on screen ----
    dxSkinController1 = new TSkinController(QStringLiteral("McSkin"), this);
    dxSkinController1->setObjectName(QStringLiteral("dxSkinController1"));
    // All four timers are built with a 100 ms interval, and TimerSleep is then set to 250.
    // Starting and stopping them is left to the handlers.
    auto timer = [this](const char* name) {
        auto* t = new TTimer(this);
        t->setObjectName(QString::fromLatin1(name));
        t->SetInterval(100);
        return t;
    };
    TimerMain = timer("TimerMain");
    TimerTrack = timer("TimerTrack");
    TimerFile = timer("TimerFile");
    TimerSleep = timer("TimerSleep");
    TimerSleep->SetInterval(250);

    // Names for screen readers, in the window's own words.
    cxTrackBar1->setAccessibleName(QStringLiteral("Позиция воспроизведения"));
    Gauge1->setAccessibleName(QStringLiteral("Прослушано"));
    FLB->setAccessibleName(QStringLiteral("Файлы"));
    DLB->setAccessibleName(QStringLiteral("Папки"));
    // The tabs take the focus, the page control around them need not.
    cxPCmain->setFocusPolicy(Qt::NoFocus);
    cxPCmain->tabBar()->setFocusPolicy(Qt::TabFocus);
    cxPCmain->setAccessibleName(QStringLiteral("Страницы"));
    // On Linux a reader names a drop-down list by the label tied to it, which
    // these two have on screen only as their group's caption.
    for (auto [list, caption] : {std::pair<QComboBox*, const char*>{DCB, "Диск:"},
                                 std::pair<QComboBox*, const char*>{FCB, "Тип файлов:"}}) {
        // Each label is parented to its list's own parent and hidden, so it takes no room on
        // screen. Its object name is the list's name plus "Caption".
        auto* label = new QLabel(QString::fromUtf8(caption), list->parentWidget());
        label->setObjectName(list->objectName() + QStringLiteral("Caption"));
        label->setBuddy(list);
        label->hide();
    }
    SE_TimerTrack_Interval->setAccessibleName(
        QStringLiteral("Дискретность считывания позиции воспроизведения (мсек)"));
    // The same label-to-field tie as the lists, so a screen reader reads the interval field by its
    // visible caption.
    Label5->setBuddy(SE_TimerTrack_Interval);

    // The keyboard walks the window as it is read: top to bottom, left to right.
    // clang-format off
    const QList<QWidget*> tabOrder = {
        cxBtnGoStart, cxBtnGoPrevB, cxBtnGoPrev, cxTrackBar1, cxBtnGoNext, cxBtnGoNextB, cxBtnGoEnd,
        cxBtnPlay, cbYesPlay, cxBtnPause, cxBtnResume, cxBtnStop, cxBtnHelp,
        cxPCmain->tabBar(),
        DCB, FCB, DLB, FLB, Memo1,
        cbYesAutoPlayOnStart, SE_TimerTrack_Interval, cxButton1, cbYesWinSizeSave, cxCBSpeed, cxCBSleep,
        cxMemoInfo};
    // clang-format on
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    FocusRing = new TFocusRing(this);
    FocusRing->setObjectName(QStringLiteral("FocusRing"));

    // The skin is applied after every widget exists, including the pages, so that it reaches all
    // of them.
    dxSkinController1->Apply(this);
    // Measured now that every caption has its final font.
    fitWidth(cbYesAutoPlayOnStart, 414);
    fitWidth(cbYesWinSizeSave, 414);
    fitWidth(Label5, 450);

    // The window is centred on the screen's available area. For a 1920×1040 area at (0,0) that is
    // x = (1920 − 764) / 2 = 578 and y = (1040 − 541) / 2 = 249. Without a screen the window keeps
    // its default place.
    resize(764, 541);
    if (const QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
}

// A fixed 361-pixel folder column sits on the left (drive, file type, folder list), then a 3-pixel
// splitter, then the file column, which takes the rest of the width.
void TfMain::buildFilesPage() {
    auto* page = rowLayout(cxtsFiles, 0);

    cxGroupBox3 = make<TGroupBox>("cxGroupBox3", QStringLiteral("Папки: "));
    cxGroupBox3->setFixedWidth(361);
    auto* folders = columnLayout(cxGroupBox3, 2);
    cxGroupBox4 = make<TPanel>("cxGroupBox4");
    cxGroupBox4->setFixedHeight(35);
    DCB = make<TDriveComboBox>("DCB");
    DCB->setFont(pixelFont(13));
    rowLayout(cxGroupBox4, 2)->addWidget(DCB);
    cxGroupBox5 = make<TPanel>("cxGroupBox5", TPanel::Border::None);
    cxGroupBox5->setFixedHeight(35);
    FCB = make<TFilterComboBox>("FCB");
    FCB->setFont(pixelFont(13));
    // Caption and pattern alternate, separated by bars. The file list's own mask is set below to
    // *.mp3, the same as the filter's first entry.
    FCB->SetFilter(QStringLiteral("MP3-файлы|*.mp3|Все файлы|*.*"));
    rowLayout(cxGroupBox5, 2)->addWidget(FCB);
    cxGroupBox6 = make<TPanel>("cxGroupBox6");
    DLB = make<TDirectoryListBox>("DLB");
    DLB->setFont(pixelFont(15));
    rowLayout(cxGroupBox6, 2)->addWidget(DLB);
    folders->addWidget(cxGroupBox4);
    folders->addWidget(cxGroupBox5);
    folders->addWidget(cxGroupBox6, 1);

    Splitter1 = make<TSplitter>("Splitter1", Qt::Vertical);
    Splitter1->setFixedWidth(3);

    cxGroupBox2 = make<TGroupBox>("cxGroupBox2", QStringLiteral("Файлы: "));
    cxGroupBox2->setMinimumWidth(100);
    auto* files = columnLayout(cxGroupBox2, 2);
    Label_Dir = make<TDirLabel>("Label_Dir");
    Label_Dir->setFont(pixelFont(15));
    Label_Dir->setFixedHeight(18);
    FLB = make<TFileListBox>("FLB");
    Splitter2 = make<TSplitter>("Splitter2", Qt::Horizontal);
    Splitter2->setFixedHeight(3);
    // The lower splitter and the memo under the file list are both built hidden.
    Splitter2->setVisible(false);
    Memo1 = make<QPlainTextEdit>("Memo1", QStringLiteral("Memo1"));
    Memo1->setFixedHeight(44);
    Memo1->setVisible(false);
    files->addWidget(Label_Dir);
    files->addWidget(FLB, 1);
    files->addWidget(Splitter2);
    files->addWidget(Memo1);

    Splitter1->SetControl(cxGroupBox3, 150);
    Splitter1->SetFill(cxGroupBox2, 100);
    Splitter2->SetControl(Memo1, 30, false);
    Splitter2->SetFill(FLB, 30);

    page->addWidget(cxGroupBox3);
    page->addWidget(Splitter1);
    page->addWidget(cxGroupBox2, 1);

    // The browser's links, then its start: the process's working folder, as a
    // freshly built folder list would show it.
    FLB->SetMask(QStringLiteral("*.mp3"));
    DCB->SetDirList(DLB);
    DLB->SetFileList(FLB);
    DLB->SetDirLabel(Label_Dir);
    FCB->SetFileList(FLB);
    DLB->SetDirectory(QDir::currentPath());
    DCB->SetDrive(DLB->Directory());
}

// Stacks fixed-height borderless rows, then the speed and sleep rows. The final stretch keeps them
// all at the top of the page.
void TfMain::buildSettingsPage() {
    auto* page = columnLayout(cxtsSet, 0);

    cxGroupBox12 = make<TPanel>("cxGroupBox12", TPanel::Border::None);
    cxGroupBox12->setFixedHeight(33);
    auto* autoRow = rowLayout(cxGroupBox12, 0);
    cbYesAutoPlayOnStart = make<QCheckBox>(
        "cbYesAutoPlayOnStart", QStringLiteral("Начинать воспроизведение при старте программы"));
    cbYesAutoPlayOnStart->setFont(pixelFont(15));
    // 414 is only the designed width. After the skin is applied, fitWidth may widen it to fit the
    // caption.
    cbYesAutoPlayOnStart->setFixedWidth(414);
    Splitter3 = make<TSplitter>("Splitter3", Qt::Vertical);
    Splitter3->setFixedWidth(3);
    Splitter3->SetControl(cbYesAutoPlayOnStart, 30);
    autoRow->addSpacing(4);
    autoRow->addWidget(cbYesAutoPlayOnStart);
    autoRow->addWidget(Splitter3);
    autoRow->addStretch(1);

    cxGroupBox14 = make<TPanel>("cxGroupBox14", TPanel::Border::None);
    cxGroupBox14->setFixedHeight(36);
    auto* intervalRow = rowLayout(cxGroupBox14, 0);
    Label5 = make<QLabel>("Label5", QStringLiteral("Дискретность считывания позиции "
                                                   "воспроизведения (мсек): "));
    Label5->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Label5->setIndent(4);
    Label5->setFixedWidth(450);
    Panel_TimerTrack_Interval = make<QWidget>("Panel_TimerTrack_Interval");
    Panel_TimerTrack_Interval->setFixedWidth(108);
    // The spin edit sits in a fixed 108-pixel panel, placed by geometry rather than by a layout.
    // Its range is 100 to 3000 in steps of 1, starting at 100, the interval TimerTrack is built
    // with.
    SE_TimerTrack_Interval = make<TSpinEdit>("SE_TimerTrack_Interval", Panel_TimerTrack_Interval);
    SE_TimerTrack_Interval->setGeometry(2, 1, 87, 29);
    SE_TimerTrack_Interval->SetMinValue(100);
    SE_TimerTrack_Interval->SetMaxValue(3000);
    SE_TimerTrack_Interval->SetIncrement(1);
    SE_TimerTrack_Interval->SetValue(100);
    cxButton1 = imageButton("cxButton1", ButtonPicture::Defaults, {}, QSize(37, 30),
                            QStringLiteral("Назначить по умолчанию"));
    Splitter5 = make<TSplitter>("Splitter5", Qt::Vertical);
    Splitter5->setFixedWidth(3);
    intervalRow->addWidget(Label5);
    intervalRow->addWidget(Panel_TimerTrack_Interval);
    intervalRow->addWidget(cxButton1);
    intervalRow->addStretch(1);
    intervalRow->addWidget(Splitter5);

    cxGroupBox13 = make<TPanel>("cxGroupBox13", TPanel::Border::None);
    cxGroupBox13->setFixedHeight(33);
    // The window-size row is built but hidden, so it takes no room on the page.
    cxGroupBox13->setVisible(false);
    auto* sizeRow = rowLayout(cxGroupBox13, 0);
    cbYesWinSizeSave =
        make<QCheckBox>("cbYesWinSizeSave", QStringLiteral("Запоминать размеры окна программы"));
    cbYesWinSizeSave->setFont(pixelFont(15));
    cbYesWinSizeSave->setFixedWidth(414);
    Splitter4 = make<TSplitter>("Splitter4", Qt::Vertical);
    Splitter4->setFixedWidth(3);
    Splitter4->SetControl(cbYesWinSizeSave, 30);
    sizeRow->addSpacing(4);
    sizeRow->addWidget(cbYesWinSizeSave);
    sizeRow->addWidget(Splitter4);
    sizeRow->addStretch(1);

    page->addWidget(cxGroupBox12);
    page->addWidget(cxGroupBox14);
    page->addWidget(cxGroupBox13);
    buildListeningRows(page);
    page->addStretch(1);
}

// Speed and sleep timer, below the options, in the rows' look: a caption
// with the label's indent, then the choice.
void TfMain::buildListeningRows(QBoxLayout* page) {
    // The row builder returns the row's layout so the caller can append to it: a stretch for the
    // speed row, the time-left label for the sleep row.
    const auto row = [&](TPanel*& panel, const char* panelName, QLabel*& caption,
                         const char* captionName, const QString& text, QComboBox*& box,
                         const char* boxName, int boxWidth) {
        panel = make<TPanel>(panelName, TPanel::Border::None);
        panel->setFixedHeight(36);
        auto* l = rowLayout(panel, 0);
        caption = make<QLabel>(captionName, text);
        caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        caption->setIndent(4);
        caption->setFixedWidth(140);
        box = make<QComboBox>(boxName);
        box->setFixedSize(boxWidth, 29);
        // A screen reader on Linux names a drop-down list by its label.
        caption->setBuddy(box);
        l->addWidget(caption);
        l->addWidget(box);
        page->addWidget(panel);
        return l;
    };
    row(cxGroupBox15, "cxGroupBox15", LabelSpeed, "LabelSpeed", QStringLiteral("Скорость:"),
        cxCBSpeed, "cxCBSpeed", 96)
        ->addStretch(1);
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    // Each item's data is the speed in hundredths, and the text uses the Russian decimal comma. A
    // whole tenth keeps one decimal: h = 150 gives "1,5", and h = 75 gives "0,75".
    for (int h = MinSpeed; h <= MaxSpeed; h += SpeedStep)
        // "1,0", "1,25": a tenth keeps one decimal, as speeds are spoken of.
        cxCBSpeed->addItem(russian.toString(h / 100.0, 'f', h % 10 == 0 ? 1 : 2), h);
    cxCBSpeed->setMaxVisibleItems(16);
    // Chosen before connectHandlers binds currentIndexChanged, so cxCBSpeedChange does not run for
    // this first choice. If NormalSpeed were not a listed value, findData would return −1 and no
    // item would be current.
    cxCBSpeed->setCurrentIndex(cxCBSpeed->findData(NormalSpeed));
    cxCBSpeed->setToolTip(QStringLiteral("Скорость воспроизведения; высота голоса сохраняется"));

    auto* sleepRow = row(cxGroupBox16, "cxGroupBox16", LabelSleep, "LabelSleep",
                         QStringLiteral("Таймер сна:"), cxCBSleep, "cxCBSleep", 170);
    // Each item carries its minutes as data, with 0 for off and −1 for the end of the file. Adding
    // the first item makes it current, which also happens before the handler is bound.
    cxCBSleep->addItem(QStringLiteral("выключен"), 0);
    for (int minutes : {5, 15, 30, 45, 60, 90})
        cxCBSleep->addItem(QStringLiteral("%1 минут").arg(minutes), minutes);
    cxCBSleep->addItem(QStringLiteral("до конца файла"), -1);
    cxCBSleep->setToolTip(
        QStringLiteral("Приглушает звук за полминуты до конца и ставит воспроизведение на паузу"));
    // Starts empty. Its stretch of 1 gives it the rest of the sleep row beside the 170-pixel list.
    LabelSleepLeft = make<QLabel>("LabelSleepLeft");
    LabelSleepLeft->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    LabelSleepLeft->setIndent(8);
    sleepRow->addWidget(LabelSleepLeft, 1);
}

// A read-only text with its scrollbar always shown, filled with infoLines joined by newlines.
void TfMain::buildInfoPage() {
    cxMemoInfo = make<QPlainTextEdit>("cxMemoInfo");
    cxMemoInfo->setReadOnly(true);
    cxMemoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    cxMemoInfo->setPlainText(infoLines().join(QLatin1Char('\n')));
    columnLayout(cxtsInfo, 0)->addWidget(cxMemoInfo);
}

void TfMain::connectHandlers() {
    // Every signal bound here runs its handler through RunHandler, so the handler gets the
    // error-to-message path and the seam's change note.
    auto bind = [this](auto* sender, auto signal, void (TfMain::*handler)()) {
        connect(sender, signal, this, [this, handler] { RunHandler(handler); });
    };
    bind(TimerMain, &TTimer::OnTimer, &TfMain::TimerMainTimer);
    bind(TimerTrack, &TTimer::OnTimer, &TfMain::TimerTrackTimer);
    bind(TimerFile, &TTimer::OnTimer, &TfMain::TimerFileTimer);
    bind(MP1, &TPlayerSeam::OnNotify, &TfMain::MP1Notify);
    bind(MP1, &TPlayerSeam::OnPausedByItself, &TfMain::MP1PausedByItself);
    bind(MP1, &TPlayerSeam::OnIndexProgress, &TfMain::MP1IndexProgress);

    bind(cxBtnPlay, &QPushButton::clicked, &TfMain::cxBtnPlayClick);
    bind(cxBtnStop, &QPushButton::clicked, &TfMain::cxBtnStopClick);
    bind(cxBtnPause, &QPushButton::clicked, &TfMain::cxBtnPauseClick);
    bind(cxBtnResume, &QPushButton::clicked, &TfMain::cxBtnResumeClick);
    bind(cxBtnGoStart, &QPushButton::clicked, &TfMain::cxBtnGoStartClick);
    bind(cxBtnGoPrevB, &QPushButton::clicked, &TfMain::cxBtnGoPrevBClick);
    bind(cxBtnGoPrev, &QPushButton::clicked, &TfMain::cxBtnGoPrevClick);
    bind(cxBtnGoNext, &QPushButton::clicked, &TfMain::cxBtnGoNextClick);
    bind(cxBtnGoNextB, &QPushButton::clicked, &TfMain::cxBtnGoNextBClick);
    bind(cxBtnGoEnd, &QPushButton::clicked, &TfMain::cxBtnGoEndClick);
    bind(cxButton1, &QPushButton::clicked, &TfMain::cxButton1Click);
    bind(cxBtnHelp, &QPushButton::clicked, &TfMain::cxBtnHelpClick);

    bind(cxTrackBar1, &QSlider::valueChanged, &TfMain::cxTrackBar1PropertiesChange);
    // Mouse releases on the bar reach the handler through eventFilter rather than through a
    // signal.
    cxTrackBar1->installEventFilter(this); // mouse-up: see eventFilter

    bind(FLB, &TFileListBox::Click, &TfMain::FLBClick);
    bind(FLB, &TFileListBox::DblClick, &TfMain::FLBDblClick);
    bind(FLB, &TFileListBox::Listed, &TfMain::FLBListed);
    // These two slots are connected directly, not through RunHandler. Their exceptions are not
    // caught, and no change note follows them.
    connect(FLB, &TFileListBox::MediumSilent, this, &TfMain::FolderMediumSilent);
    connect(DLB, &TDirectoryListBox::MediumSilent, this, &TfMain::FolderMediumSilent);
    // Selection changes run FLBSelected at once, while the queued model reset below waits for the
    // current call to finish.
    connect(FLB->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { RunHandler(&TfMain::FLBSelected); });
    // Queued: whoever turned the list to the folder selects its own file first.
    connect(
        FLB->model(), &QAbstractItemModel::modelReset, this,
        [this] { RunHandler(&TfMain::FLBShown); }, Qt::QueuedConnection);

    // Changes of the state that no handler of the window runs for.
    const auto note = [this] { seam_->NoteChange(); };
    // The model reset thus reaches two slots: this direct note, and the queued FLBShown, which
    // notes again through RunHandler.
    connect(FLB->model(), &QAbstractItemModel::modelReset, seam_, note);
    connect(FLB->selectionModel(), &QItemSelectionModel::selectionChanged, seam_, note);
    connect(cxPCmain, &QTabWidget::currentChanged, seam_, note);
    connect(cbYesPlay, &QCheckBox::toggled, seam_, note);
    connect(cxTrackBar1, &QSlider::rangeChanged, seam_, note);
    connect(cxCBSpeed, &QComboBox::currentIndexChanged, seam_, note);

    // toggled, not clicked: the handlers also run when code changes the state.
    bind(cbYesAutoPlayOnStart, &QCheckBox::toggled, &TfMain::cbYesAutoPlayOnStartClick);
    bind(cbYesWinSizeSave, &QCheckBox::toggled, &TfMain::cbYesWinSizeSaveClick);
    bind(SE_TimerTrack_Interval, &TSpinEdit::OnExit, &TfMain::SE_TimerTrack_IntervalExit);
    bind(cxCBSpeed, &QComboBox::currentIndexChanged, &TfMain::cxCBSpeedChange);
    bind(cxCBSleep, &QComboBox::currentIndexChanged, &TfMain::cxCBSleepChange);
    bind(TimerSleep, &TTimer::OnTimer, &TfMain::TimerSleepTimer);
}

// The filter runs before the slider handles the release itself. It returns the base result, so the
// release is never swallowed and the slider still gets it.
bool TfMain::eventFilter(QObject* watched, QEvent* event) {
    // Every release on the bar counts, also after a click on the groove that
    // sliderReleased would not report.
    if (watched == cxTrackBar1 && event->type() == QEvent::MouseButtonRelease)
        RunHandler(&TfMain::cxTrackBar1MouseUp);
    return QWidget::eventFilter(watched, event);
}

// Minimised, the window is not seen, yet some platforms still have it painted
// at every tracking tick: it paints nothing until it is shown again, and then
// shows the place reached meanwhile.
void TfMain::changeEvent(QEvent* event) {
    // The condition is true only when updates disagree with the window's state. Minimised with
    // updates on, painting is turned off; restored with updates off, it is turned back on.
    // Otherwise nothing changes.
    if (event->type() == QEvent::WindowStateChange && updatesEnabled() == isMinimized())
        setUpdatesEnabled(!isMinimized());
    QWidget::changeEvent(event);
}

// FormCloseQuery runs through RunHandler, so an error there becomes a message. The close is
// accepted in every case.
void TfMain::closeEvent(QCloseEvent* event) {
    RunHandler(&TfMain::FormCloseQuery);
    event->accept();
}
