/*
 * Lists folders and files for a chain of browsing controls. The drive combo box reads mounted
 * volumes from the kernel's mount table and, when a volume is chosen, opens a folder in the
 * directory list. The directory list shows the path and its subfolders, then passes its folder to
 * the file list and the path label. The filter combo box passes its mask to the file list. Both
 * lists read through a TPendingListing, which waits up to MediumAnswerBound() for the names and
 * otherwise shows an empty list until they arrive. Names come straight from readdir, are filtered
 * by the mask and are sorted by one collator per thread.
 */
#include "ui/main/FileBrowser.h"

#include "ui/main/ButtonImages.h"
#include "util/AnswerWithin.h"
#include "util/AskMedium.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QApplication>
#include <QCollator>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringListModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Fixed item height, and an indent per level for the folder tree.
class ItemDelegate : public QStyledItemDelegate {
  public:
    // Every row gets the same height; the indent is multiplied by the level stored in Qt::UserRole
    // + 1.
    ItemDelegate(int height, int indent, QObject* parent)
        : QStyledItemDelegate(parent), height_(height), indent_(indent) {}

    // The width grows by the indent so indented text is not clipped. The height is fixed whatever
    // the font, which suits the uniform item sizes both lists ask for.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setWidth(s.width() + shift(index));
        s.setHeight(height_);
        return s;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        // Moving the left edge moves icon and text together: at level 2 with a 12 px indent, the
        // row starts 24 px in.
        opt.rect.adjust(shift(index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, opt, index);
    }

  private:
    // Rows with no level data read as 0, so they get no indent.
    int shift(const QModelIndex& index) const {
        return indent_ * index.data(Qt::UserRole + 1).toInt();
    }
    int height_;
    int indent_;
};

// Names in the order a Russian reader expects: "Ё" with "Е", letter case
// ignored, and numbers by their value, so that chapters "1" … "12" play in
// order whether padded or not. Names the collator holds equal (differing in
// case or in a number's leading zeros) fall back to code points, so a folder
// lists the same every time.
// One sort key per name: comparing keys is far cheaper than collating each pair.
void sortNames(QStringList& names) {
    // With fewer than two names there is nothing to order, and the collator is not even built.
    if (names.size() < 2) return;
    // thread_local gives each thread its own collator, built on its first use there and kept for
    // later calls.
    thread_local const QCollator collator = [] {
        QCollator c(QLocale(QLocale::Russian, QLocale::Russia));
        c.setCaseSensitivity(Qt::CaseInsensitive);
        c.setNumericMode(true);
        return c;
    }();
    std::vector<QCollatorSortKey> keys;
    keys.reserve(names.size());
    for (const QString& name : names)
        keys.push_back(collator.sortKey(name));
    // An index permutation is sorted instead of the names, so each key stays paired with its name;
    // each index appears once, so each name is moved out exactly once.
    std::vector<qsizetype> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        const int c = keys[a].compare(keys[b]);
        // Ties fall back to code points: "Track" and "track" collate equal, and 'T' (0x54) sorts
        // before 't' (0x74); likewise "01" sorts before "1".
        return c != 0 ? c < 0 : names[a] < names[b];
    });
    QStringList sorted;
    sorted.reserve(names.size());
    for (qsizetype i : order)
        sorted.append(std::move(names[i]));
    names = std::move(sorted);
}

// A greedy match that backtracks to the last '*': '?' takes one character, '*' any run, and
// letters compare case-folded. For "a.mp3" against "*.MP3", the star is noted at n = 0; 'a' fails
// against '.', so the star takes 'a' and the rest matches.
bool globMatch(QStringView name, QStringView pattern) {
    qsizetype n = 0, p = 0, starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == QLatin1Char('?') ||
                                   (pattern[p] != QLatin1Char('*') &&
                                    pattern[p].toCaseFolded() == name[n].toCaseFolded()))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            starP = p++;
            starN = n;
        } else if (starP >= 0) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "abc" matches "abc*".
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

// Entry kinds read straight from the directory entry; only links and file
// systems that do not report a type cost a stat call.
enum class Kind { File, Folder, Other };

// For a link, fstatat with flags 0 follows it, so a link to a folder counts as a Folder.
Kind kindOf(int dirFd, const dirent* e) {
    switch (e->d_type) {
    case DT_REG:
        return Kind::File;
    case DT_DIR:
        return Kind::Folder;
    case DT_LNK:
    case DT_UNKNOWN: {
        struct stat st;
        // A failed stat, such as a dangling link, makes the entry Other, so it is left out of both
        // lists.
        if (fstatat(dirFd, e->d_name, &st, 0) != 0) return Kind::Other;
        if (S_ISREG(st.st_mode)) return Kind::File;
        return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
    }
    default:
        return Kind::Other;
    }
}

// If the folder cannot be opened, the result is an empty list, the same as for an empty folder, so
// callers cannot tell the two apart.
template <class Keep> QStringList readFolder(const QString& folder, Kind wanted, Keep keep) {
    QStringList names;
    DIR* dir = opendir(FileNameToBytes(folder).constData());
    if (!dir) return names;
    const int fd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        // Every name starting with a dot is skipped.
        if (e->d_name[0] == '.') // hidden, and "." and ".."
            continue;
        if (kindOf(fd, e) != wanted) continue;
        // The raw bytes go back through FileNameFromBytes, the counterpart of the FileNameToBytes
        // that opened the folder.
        QString name = FileNameFromBytes(QByteArray(e->d_name));
        if (keep(name)) names.append(std::move(name));
    }
    closedir(dir);
    return names;
}

// The names as the medium gives them; sorted by the caller, on a thread whose
// collator is made already (making one costs milliseconds).
QStringList readFileNamesUnsorted(const QString& folder, const QString& mask) {
    // The common mask "*.ext" is a plain suffix test.
    const bool suffixOnly = mask.startsWith(QLatin1String("*.")) && mask.size() > 2 &&
                            !QStringView(mask).mid(1).contains(QLatin1Char('*')) &&
                            !mask.contains(QLatin1Char('?')) && !mask.contains(QLatin1Char(';')) &&
                            mask != QLatin1String("*.*");
    // "*.mp3" becomes ".mp3" and is tested case-insensitively. Masks such as "*.mp?",
    // "*.mp3;*.ogg" or "*.*" fail the test above and go through MatchesMask.
    const QString suffix = mask.mid(1);
    // The lambda captures by reference, which holds only because readFolder runs it before this
    // call returns.
    return readFolder(folder, Kind::File, [&](const QString& name) {
        return suffixOnly ? name.endsWith(suffix, Qt::CaseInsensitive) : MatchesMask(name, mask);
    });
}

// Every folder is kept.
QStringList readFolderNamesUnsorted(const QString& folder) {
    return readFolder(folder, Kind::Folder, [](const QString&) { return true; });
}

// "/" plus "home" gives "/home"; "/home" plus "a" gives "/home/a".
QString joinPath(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The prefix must end in a slash, so "/media/usb" does not claim "/media/usb2"; "/" holds every
// path.
bool isOnVolume(const QString& path, const QString& root) {
    return root == QLatin1String("/") || path == root || path.startsWith(root + QLatin1Char('/'));
}

} // namespace

// An empty path stays empty, so callers can take it as "no folder". Relative paths are resolved
// against the current directory, then "." and ".." are removed: "music/../a" in /home/u gives
// "/home/u/a".
QString NormalizeFolder(const QString& path) {
    if (path.isEmpty()) return {};
    // Text work only: Qt's own absolute path goes through the locale's encoding
    // and would lose the bytes of a name that is not UTF-8.
    return QDir::cleanPath(path.startsWith(QLatin1Char('/')) ? path
                                                             : QDir::currentPath() + '/' + path);
}

// Parts are split on ';', empty parts are dropped and each part is trimmed. "*.*" and "*" accept
// every name, including names without a dot, which globMatch would reject for "*.*". An empty mask
// matches nothing.
bool MatchesMask(const QString& name, const QString& mask) {
    const auto parts = QStringView(mask).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QStringView part : parts) {
        part = part.trimmed();
        if (part == QLatin1String("*.*") || part == QLatin1String("*")) return true;
        if (globMatch(name, part)) return true;
    }
    return false;
}

// Reads and sorts on the calling thread, with no time bound.
QStringList ReadFileNames(const QString& folder, const QString& mask) {
    QStringList names = readFileNamesUnsorted(folder, mask);
    sortNames(names);
    return names;
}

QStringList ReadFolderNames(const QString& folder) {
    QStringList names = readFolderNamesUnsorted(folder);
    sortNames(names);
    return names;
}

// ---------------------------------------------------------------------------

TPendingListing::TPendingListing(QObject* parent) : QObject(parent) {}

// The read is handed to ask_. A late answer is sorted and sent through arrived; silence is
// reported through silent(folder). When the answer comes within MediumAnswerBound(), it is sorted
// and returned here; otherwise nullopt is returned, and callers show an empty list until arrived.
std::optional<QStringList> TPendingListing::start(const QString& folder,
                                                  std::function<QStringList()> read) {
    ask_.ask(
        this, std::move(read),
        [this](QStringList names) {
            sortNames(names);
            emit arrived(names);
        },
        [this, folder] { emit silent(folder); });
    if (std::optional<QStringList> names = ask_.takeWithin(MediumAnswerBound())) {
        sortNames(*names);
        return names;
    }
    return std::nullopt;
}

void TPendingListing::cancel() {
    ask_.cancel();
}

// ---------------------------------------------------------------------------

TDirLabel::TDirLabel(QWidget* parent) : QLabel(parent) {
    // Ignored lets the layout make the label narrower than its path; elide() fits the text to
    // whatever width it gets.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void TDirLabel::SetPath(const QString& path) {
    path_ = path;
    elide();
}

void TDirLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void TDirLabel::elide() {
    // Eliding in the middle keeps both the start and the end of the path in view; the width is
    // held at 1 or more before the label is laid out.
    setText(fontMetrics().elidedText(path_, Qt::ElideMiddle, std::max(contentsRect().width(), 1)));
}

// ---------------------------------------------------------------------------

namespace {

// The names, one of them marked (an icon, a hint and a description for a
// screen reader) without changing its text.
class MarkedNames : public QStringListModel {
  public:
    using QStringListModel::QStringListModel;
    // Set only by SetMark; an empty name means no row is marked.
    QString name, tip;
    // Rows are matched by their display text, so every row showing that text gets the play icon,
    // and the tip as both hint and accessible description.
    QVariant data(const QModelIndex& index, int role) const override {
        if ((role == Qt::DecorationRole || role == Qt::ToolTipRole ||
             role == Qt::AccessibleDescriptionRole) &&
            !name.isEmpty() && QStringListModel::data(index, Qt::DisplayRole).toString() == name) {
            if (role != Qt::DecorationRole) return tip;
            return QApplication::style()->standardIcon(QStyle::SP_MediaPlay);
        }
        return QStringListModel::data(index, role);
    }
};

} // namespace

// Nothing happens when the mark is unchanged. Otherwise the rows of the old name and the new name
// are both refreshed, found by an exact, case-sensitive search of names_, and empty names are
// skipped.
void TFileListBox::SetMark(const QString& name, const QString& tip) {
    auto* names = static_cast<MarkedNames*>(model_);
    if (names->name == name && names->tip == tip) return;
    const QString was = std::exchange(names->name, name);
    names->tip = tip;
    for (const QString& n : {was, name})
        if (const int row = int(names_.indexOf(n)); !n.isEmpty() && row >= 0)
            emit names->dataChanged(names->index(row), names->index(row));
}

QString TFileListBox::MarkedName() const {
    return static_cast<MarkedNames*>(model_)->name;
}

TFileListBox::TFileListBox(QWidget* parent)
    : QListView(parent), listing_(new TPendingListing(this)), model_(new MarkedNames(this)) {
    // Only a listing that arrives late emits Listed; Reread shows an immediate result without it.
    connect(listing_, &TPendingListing::arrived, this, [this](const QStringList& names) {
        show(names);
        emit Listed();
    });
    connect(listing_, &TPendingListing::silent, this, &TFileListBox::MediumSilent);
    setModel(model_);
    // Rows are 19 px tall with no indent.
    setItemDelegate(new ItemDelegate(19, 0, this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QAbstractItemView::clicked, this, &TFileListBox::Click);
    connect(this, &QAbstractItemView::doubleClicked, this, &TFileListBox::DblClick);
}

// The folder is normalized before the comparison, so "a/../b" and "b" count as the same folder and
// cause no reread.
void TFileListBox::SetDirectory(const QString& folder) {
    const QString f = NormalizeFolder(folder);
    if (f == directory_) return;
    directory_ = f;
    Reread();
}

void TFileListBox::SetMask(const QString& mask) {
    if (mask == mask_) return;
    mask_ = mask;
    Reread();
}

void TFileListBox::Reread() {
    // Cancels any listing still pending before the next one starts.
    listing_->cancel();
    if (directory_.isEmpty()) {
        show({});
        return;
    }
    // The lambda captures copies of the folder and the mask, so the read never touches this
    // object.
    const QString folder = directory_, mask = mask_;
    show(listing_->start(folder, [folder, mask] { return readFileNamesUnsorted(folder, mask); })
             .value_or(QStringList()));
}

bool TFileListBox::Listing() const {
    return listing_->waiting();
}

// Replacing the string list resets the model, which also drops the selection.
void TFileListBox::show(const QStringList& names) {
    names_ = names;
    model_->setStringList(names_);
    scrollToTop();
}

int TFileListBox::ItemIndex() const {
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// An index out of range, such as IndexOfName's -1, clears the selection.
void TFileListBox::SetItemIndex(int index) {
    if (index < 0 || index >= names_.size()) {
        selectionModel()->clear();
        return;
    }
    const QModelIndex mi = model_->index(index);
    selectionModel()->setCurrentIndex(mi, QItemSelectionModel::ClearAndSelect);
    scrollTo(mi);
}

// A case-insensitive linear search; when two names differ only in case, the first one wins.
int TFileListBox::IndexOfName(const QString& name) const {
    for (int i = 0; i < names_.size(); ++i)
        if (names_[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

QString TFileListBox::FileName() const {
    const int i = ItemIndex();
    // Empty when no row is selected.
    return i < 0 ? QString() : joinPath(directory_, names_[i]);
}

void TFileListBox::SetFileName(const QString& path) {
    // "/m/a.mp3" splits into folder "/m/" and name "a.mp3"; a path ending in '/' changes only the
    // folder.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash >= 0 ? path.left(slash + 1) : QString();
    const QString name = path.mid(slash + 1);
    if (!folder.isEmpty()) {
        // Going through the directory list, when one is attached, keeps that list and the path
        // label in step.
        if (dirList_)
            dirList_->SetDirectory(folder);
        else
            SetDirectory(folder);
    }
    if (name.isEmpty()) return;
    // A name with wildcards becomes the mask; a plain name selects its row, or clears the
    // selection when the name is not listed.
    if (name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')))
        SetMask(name);
    else
        SetItemIndex(IndexOfName(name));
}

QItemSelectionModel::SelectionFlags TFileListBox::selectionCommand(const QModelIndex& index,
                                                                   const QEvent* event) const {
    // A list box always keeps its one selected item: neither a click beside the
    // items nor Ctrl+click takes it away.
    const auto command = QListView::selectionCommand(index, event);
    // An invalid index means the click fell beside the items.
    if (!index.isValid() || (command & QItemSelectionModel::Deselect))
        return QItemSelectionModel::NoUpdate;
    return command;
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    // Enter opens the chosen file, as a double click on it does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ItemIndex() >= 0) {
        emit DblClick();
        return;
    }
    // Click is emitted only when a key actually moved the selection.
    const int before = ItemIndex();
    QListView::keyPressEvent(event);
    if (ItemIndex() != before) emit Click();
}

// Only the left button selects and plays, as in a list box: a right or middle
// click must not change the file that Play would start.
void TFileListBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) QListView::mousePressEvent(event);
}

void TFileListBox::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) QListView::mouseReleaseEvent(event);
}

void TFileListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) QListView::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------------------

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : QListWidget(parent), listing_(new TPendingListing(this)) {
    // The directory list shows a late listing directly, with no signal of its own.
    connect(listing_, &TPendingListing::arrived, this, &TDirectoryListBox::show);
    connect(listing_, &TPendingListing::silent, this, &TDirectoryListBox::MediumSilent);
    // Rows are 18 px tall and indented 12 px per level.
    setItemDelegate(new ItemDelegate(18, 12, this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { openRow(row(item)); });
}

bool TDirectoryListBox::SetDirectory(const QString& folder) {
    const QString f = NormalizeFolder(folder);
    // A folder whose medium does not answer is opened all the same: its
    // lists fill once it does.
    if (AnswerWithin<PathKind>([f] { return KindOfPath(f); }).value_or(PathKind::Folder) !=
        PathKind::Folder)
        return false;
    if (f == directory_) return true;
    directory_ = f;
    fill();
    if (fileList_) fileList_->SetDirectory(f);
    if (dirLabel_) dirLabel_->SetPath(f);
    emit DirectoryChanged(f);
    return true;
}

// Refills the subfolders only; the file list is not reread.
void TDirectoryListBox::Reread() {
    fill();
}

// The full path is kept in Qt::UserRole; a missing row gives an empty path.
QString TDirectoryListBox::ItemPath(int row) const {
    const QListWidgetItem* it = item(row);
    return it ? it->data(Qt::UserRole).toString() : QString();
}

// The link goes both ways, so the file list's SetFileName moves this list; fileList must not be
// null.
void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    fileList_->dirList_ = this;
    if (!directory_.isEmpty()) fileList_->SetDirectory(directory_);
}

// label must not be null; it shows the current folder at once.
void TDirectoryListBox::SetDirLabel(TDirLabel* label) {
    dirLabel_ = label;
    dirLabel_->SetPath(directory_);
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openRow(currentRow());
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TDirectoryListBox::fill() {
    const QString folder = directory_;
    show(listing_->start(folder, [folder] { return readFolderNamesUnsorted(folder); })
             .value_or(QStringList()));
}

// Rows are "/" at level 0, then each path part at a level equal to its row, then the subfolders
// one level deeper. For "/home/u" with subfolders a and b: "/" (0), "home" (1), "u" (2, current
// row), then "a" and "b" (3).
void TDirectoryListBox::show(const QStringList& subFolders) {
    clear();
    // Drawn, not looked up: the desktop's icon theme costs a search through its
    // index files at every start.
    const QIcon open = ButtonIcon(ButtonPicture::FolderOpen);
    const QIcon closed = ButtonIcon(ButtonPicture::FolderClosed);
    auto add = [this](const QIcon& icon, const QString& text, const QString& path, int level) {
        auto* it = new QListWidgetItem(icon, text, this);
        it->setData(Qt::UserRole, path);
        it->setData(Qt::UserRole + 1, level);
    };

    add(open, QStringLiteral("/"), QStringLiteral("/"), 0);
    const QStringList parts = directory_.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        add(open, part, path, count());
    }
    const int current = count() - 1;
    for (const QString& name : subFolders)
        add(closed, name, joinPath(directory_, name), current + 1);
    setCurrentRow(current);
    scrollToItem(item(current));
}

void TDirectoryListBox::openRow(int row) {
    const QString path = ItemPath(row);
    // An empty path means no row was chosen, so nothing happens.
    if (path.isEmpty()) return;
    if (!SetDirectory(path)) fill(); // the folder went away meanwhile: show what is there now
}

// ---------------------------------------------------------------------------

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
    // Fills the list at once, so Drive() has a value before any link is made.
    Refresh();
    connect(this, &QComboBox::activated, this, &TDriveComboBox::choose);
}

namespace {

// One line of /proc/self/mountinfo, as the kernel keeps it: nothing here asks
// a mounted file system anything, so a share or a stick that stopped
// answering cannot hold the window up.
struct Mount {
    // root is the mount point; device is the mount source.
    QString root;
    QString device;
};

// The kernel writes blanks, tabs and backslashes of mount points as octal
// escapes ("\040"); udev writes bytes of labels as hex ones ("\x20").
QByteArray unescaped(const QByteArray& text, bool hex) {
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype digits = hex ? 2 : 3, from = hex ? i + 2 : i + 1;
        // Octal: "a\040b" reads "040" in base 8 as 32, a blank, and i jumps to the last digit. Hex
        // needs an 'x' after the backslash, and the digits start after it. An escape that does not
        // parse is copied unchanged.
        if (text[i] == '\\' && from + digits <= text.size() && (!hex || text[i + 1] == 'x')) {
            bool ok = false;
            const int c = text.mid(from, digits).toInt(&ok, hex ? 16 : 8);
            if (ok) {
                out += char(c);
                i = from + digits - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

QString unescapeMountField(const QByteArray& field) {
    // The bytes are decoded with the local file-name encoding.
    return QFile::decodeName(unescaped(field, false));
}

QList<Mount> mountTable() {
    QList<Mount> mounts;
    QFile f(TDriveComboBox::VolumeSources().mountInfo);
    if (!f.open(QIODevice::ReadOnly)) return mounts;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        // Short or broken lines, such as the empty one after the final newline, are skipped. An
        // unreadable table yields no mounts, and MountedVolumes still offers "/".
        if (fields.size() < 5 || dash < 0 || dash + 2 >= fields.size()) continue;
        mounts.append({unescapeMountField(fields[4]), unescapeMountField(fields[dash + 2])});
    }
    return mounts;
}

// The mount that holds a path: the longest mount point it lies under.
QString mountRootOf(const QList<Mount>& mounts, const QString& path) {
    // With mounts "/" and "/home", the path "/home/u" gives "/home"; the result is empty only when
    // no mount holds the path.
    QString best;
    for (const Mount& m : mounts) {
        const bool under = m.root == QLatin1String("/") || path == m.root ||
                           path.startsWith(m.root + QLatin1Char('/'));
        if (under && m.root.size() > best.size()) best = m.root;
    }
    return best;
}

// The label the desktop shows for a device, from udev's links (no call on
// the mounted file system).
QString labelOf(const QString& device) {
    // Sources outside /dev, such as tmpfs or network shares, get no label.
    if (!device.startsWith(QLatin1String("/dev/"))) return {};
    const QString target = QFileInfo(device).canonicalFilePath();
    QDir byLabel(TDriveComboBox::VolumeSources().byLabel);
    // The first link whose canonical target is the device's own gives the label, with its hex
    // escapes undone and read as UTF-8.
    for (const QFileInfo& link : byLabel.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (link.canonicalFilePath() != target) continue;
        return QString::fromUtf8(unescaped(QFile::encodeName(link.fileName()), true));
    }
    return {};
}

} // namespace

TDriveComboBox::Sources& TDriveComboBox::VolumeSources() {
    // Created on first use; the returned reference lets callers change where the mount table and
    // the label links are read from.
    static Sources sources;
    return sources;
}

// "/" comes first, then the volume holding home when it differs, then mounts under /media/,
// /run/media/ or /mnt, sorted and each listed once. With mounts "/", "/home" and "/media/u/STICK",
// the result is those three in that order.
QStringList TDriveComboBox::MountedVolumes() {
    const QList<Mount> mounts = mountTable();
    QStringList roots{QStringLiteral("/")};
    const QString home = mountRootOf(mounts, QDir::homePath());
    if (!home.isEmpty() && !roots.contains(home)) roots.append(home);
    QStringList removable;
    for (const Mount& m : mounts) {
        const QString& r = m.root;
        const bool media = r.startsWith(QLatin1String("/media/")) ||
                           r.startsWith(QLatin1String("/run/media/")) ||
                           r == QLatin1String("/mnt") || r.startsWith(QLatin1String("/mnt/"));
        if (media && !roots.contains(r) && !removable.contains(r)) removable.append(r);
    }
    sortNames(removable);
    return roots + removable;
}

QString TDriveComboBox::Drive() const {
    return currentData().toString();
}

QStringList TDriveComboBox::Drives() const {
    QStringList result;
    for (int i = 0; i < count(); ++i)
        result.append(itemData(i).toString());
    return result;
}

void TDriveComboBox::SetDrive(const QString& pathOnVolume) {
    choose(indexOfVolumeHolding(NormalizeFolder(pathOnVolume)));
}

// The chosen root is restored if it is still mounted; otherwise the first row, "/", is shown.
// setCurrentIndex does not emit activated, so the directory list does not move.
void TDriveComboBox::Refresh() {
    const QString keep = Drive();
    clear();
    QHash<QString, QString> devices;
    for (const Mount& m : mountTable())
        devices.insert(m.root, m.device);
    for (const QString& root : MountedVolumes()) {
        const QString label = labelOf(devices.value(root));
        // The label is added only when the root does not already end in it: "/mnt" with label DATA
        // shows "/mnt  [DATA]", while "/media/u/DATA" shows as it is.
        const bool showLabel = !label.isEmpty() && !root.endsWith(QLatin1Char('/') + label);
        addItem(showLabel ? root + QStringLiteral("  [") + label + QLatin1Char(']') : root, root);
    }
    const int i = findData(keep);
    setCurrentIndex(i >= 0 ? i : 0);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
    dirList_ = dirList;
    // Every folder the list opens is recorded for its volume; dirList must not be null.
    connect(dirList_, &TDirectoryListBox::DirectoryChanged, this, &TDriveComboBox::noteFolder);
    if (!dirList_->Directory().isEmpty()) noteFolder(dirList_->Directory());
}

void TDriveComboBox::showPopup() {
    // Media plugged in since the last look show up when the list opens.
    Refresh();
    QComboBox::showPopup();
}

int TDriveComboBox::indexOfVolumeHolding(const QString& path) const {
    // Takes the longest root that holds the path; -1 only when no item holds it.
    int best = -1;
    int bestLength = -1;
    for (int i = 0; i < count(); ++i) {
        const QString root = itemData(i).toString();
        if (isOnVolume(path, root) && root.size() > bestLength) {
            best = i;
            bestLength = root.size();
        }
    }
    return best;
}

void TDriveComboBox::choose(int index) {
    // A negative index is ignored; choosing the root already chosen does not move the list.
    if (index < 0) return;
    setCurrentIndex(index);
    const QString root = itemData(index).toString();
    if (root == drive_) return;
    drive_ = root;
    // Opens the last folder remembered on that volume, or the volume's root when nothing is
    // remembered or that folder no longer opens.
    if (dirList_ && !dirList_->SetDirectory(lastFolder_.value(root, root)))
        dirList_->SetDirectory(root);
}

void TDriveComboBox::noteFolder(const QString& folder) {
    const int i = indexOfVolumeHolding(folder);
    if (i >= 0) lastFolder_.insert(itemData(i).toString(), folder);
}

// ---------------------------------------------------------------------------

TFilterComboBox::TFilterComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, &TFilterComboBox::apply);
}

void TFilterComboBox::SetFilter(const QString& filter) {
    // The format is "caption|mask|caption|mask": "Audio|*.mp3;*.ogg|All|*.*" gives the items Audio
    // and All, and an odd trailing part is ignored. Signals are blocked while the items are
    // rebuilt, so the file list keeps its mask until apply runs.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QSignalBlocker block(this);
    clear();
    masks_.clear();
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        addItem(parts[i]);
        masks_.append(parts[i + 1]);
    }
    setCurrentIndex(masks_.isEmpty() ? -1 : 0);
}

QString TFilterComboBox::Mask() const {
    const int i = currentIndex();
    // With no filter, "*.*" is used, which MatchesMask accepts for every name.
    return i >= 0 && i < masks_.size() ? masks_[i] : QStringLiteral("*.*");
}

void TFilterComboBox::SetItemIndex(int index) {
    if (index < 0 || index >= count()) return;
    setCurrentIndex(index);
    // Applies even when the index is already current, since setCurrentIndex then emits nothing; a
    // repeated mask returns early in SetMask.
    apply();
}

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    // The file list takes the current mask at once.
    apply();
}

void TFilterComboBox::apply() {
    if (fileList_) fileList_->SetMask(Mask());
}
