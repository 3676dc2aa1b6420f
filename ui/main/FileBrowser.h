// The file browser's controls: volume box, folder list, folder label, filter
// box and file list. They link to each other as a group: choosing a volume
// moves the folder list, a new folder re-reads the file list and renews the
// label, a filter entry sets the file list's mask. The links work the same
// whether the user or code makes the change.
#pragma once

#include "util/AskMedium.h"

#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QStringListModel;
class QTimer;
class TDirectoryListBox;

// Folder paths as the browser keeps them: absolute, clean, no trailing "/"
// except for the root.
QString NormalizeFolder(const QString& path);

// Whether a file name matches a mask such as "*.mp3" ("*" and "?", several
// masks separated by ";"), letter case ignored. "*.*" matches every name, with
// or without a dot.
bool MatchesMask(const QString& name, const QString& mask);

// Names of the ordinary, non-hidden files of a folder that match the mask,
// sorted as a Russian reader expects ("Ё" with "Е", letter case ignored,
// numbers by value: "2" before "10").
// Symbolic links count as what they point to.
QStringList ReadFileNames(const QString& folder, const QString& mask);

// Names of the non-hidden sub-folders of a folder, sorted as ReadFileNames sorts.
QStringList ReadFolderNames(const QString& folder);

// A folder's listing on a thread of its own, waited for a moment only: on a
// medium that does not answer (a share asleep, a stick that hangs) the list
// stays empty meanwhile and fills once the listing comes; after the medium's
// silent limit without it, `silent` says so once. GUI thread only.
class TPendingListing : public QObject {
    Q_OBJECT
  public:
    explicit TPendingListing(QObject* parent = nullptr);
    // The names at once when they came in time; otherwise none, and
    // `arrived` brings them later (unless another start or cancel comes first).
    std::optional<QStringList> start(const QString& folder, std::function<QStringList()> read);
    void cancel();
    bool waiting() const { return ask_.waiting(); }

  signals:
    void arrived(const QStringList& names);
    void silent(const QString& folder);

  private:
    AskMedium<QStringList> ask_;
};

// Shows a folder path, shortened with an ellipsis in the middle when it does
// not fit the label's width.
class TDirLabel : public QLabel {
    Q_OBJECT
  public:
    explicit TDirLabel(QWidget* parent = nullptr);
    QString Path() const { return path_; }
    void SetPath(const QString& path);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString path_;
};

// The files of one folder that match a mask; single selection. Selecting from
// code emits nothing; Click and DblClick come only from the user (Enter on a
// chosen file counts as a double click).
class TFileListBox : public QListView {
    Q_OBJECT
  public:
    explicit TFileListBox(QWidget* parent = nullptr);

    QString Directory() const { return directory_; }
    // Another folder is read at once and its list starts with no selection.
    void SetDirectory(const QString& folder);
    QString Mask() const { return mask_; }
    void SetMask(const QString& mask);
    // Reads the folder again; the selection is lost.
    void Reread();

    int Count() const { return names_.size(); }
    const QStringList& Items() const { return names_; }
    // -1 when nothing is selected.
    int ItemIndex() const;
    // Selects an item (out of range: none) without emitting Click.
    void SetItemIndex(int index);
    // Index of the item equal to name with letter case ignored, -1 when absent.
    int IndexOfName(const QString& name) const;

    // Folder + "/" + selected item, or empty text when nothing is selected.
    QString FileName() const;
    // "folder/": moves the linked folder list (or this list) to that folder;
    // "folder/name": also selects the item of that name; a name with "*" or
    // "?" becomes the mask.
    void SetFileName(const QString& path);

    TDirectoryListBox* DirList() const { return dirList_; }

    // Marks the item of that name (the file a book's place is in), its hint
    // `tip`; its text stays the name. An empty name marks none.
    void SetMark(const QString& name, const QString& tip);
    QString MarkedName() const;

  signals:
    void Click();
    void DblClick();

  protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  public:
    // The folder's listing has not come yet (its medium is slow to answer).
    bool Listing() const;

  signals:
    // The folder's medium has not answered for a while; the list fills once it does.
    void MediumSilent(const QString& folder);
    // A listing that was late has come.
    void Listed();

  private:
    friend class TDirectoryListBox;
    void show(const QStringList& names);

    TPendingListing* listing_;
    QStringListModel* model_;
    QStringList names_;
    QString directory_;
    QString mask_ = QStringLiteral("*.*");
    TDirectoryListBox* dirList_ = nullptr;
};

// The current folder's ancestors (from the root down) and its sub-folders.
// A double click or Enter opens the folder of an item.
class TDirectoryListBox : public QListWidget {
    Q_OBJECT
  public:
    explicit TDirectoryListBox(QWidget* parent = nullptr);

    QString Directory() const { return directory_; }
    // False (and nothing changes) when the path is not a folder.
    bool SetDirectory(const QString& folder);
    // Re-reads the sub-folders of the current folder.
    void Reread();
    // Full path of an item's folder.
    QString ItemPath(int row) const;

    void SetFileList(TFileListBox* fileList);
    void SetDirLabel(TDirLabel* label);

  signals:
    void DirectoryChanged(const QString& folder);
    // The folder's medium has not answered for a while; the list fills once it does.
    void MediumSilent(const QString& folder);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void fill();
    void show(const QStringList& subFolders);
    void openRow(int row);

    TPendingListing* listing_;
    QString directory_;
    TFileListBox* fileList_ = nullptr;
    TDirLabel* dirLabel_ = nullptr;
};

// The mounted volumes a listener picks books from: the root "/" first, then the
// home folder's volume and removable media under /media, /run/media and /mnt.
// Each volume remembers the last folder opened on it; choosing a volume opens
// that folder again, or the volume's root the first time.
class TDriveComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit TDriveComboBox(QWidget* parent = nullptr);

    static QStringList MountedVolumes();
    // Where the volumes and their labels are read from: the kernel's mount
    // table and udev's label links (a test points them at its own).
    struct Sources {
        QString mountInfo = QStringLiteral("/proc/self/mountinfo");
        QString byLabel = QStringLiteral("/dev/disk/by-label");
    };
    static Sources& VolumeSources();

    // Root path of the chosen volume.
    QString Drive() const;
    QStringList Drives() const;
    // Chooses the volume that holds the path (a volume root or any path on it).
    void SetDrive(const QString& pathOnVolume);
    // Reads the volume list again, keeping the chosen volume when it is still there.
    void Refresh();

    void SetDirList(TDirectoryListBox* dirList);

    void showPopup() override;

  private:
    int indexOfVolumeHolding(const QString& path) const;
    void choose(int index);
    void noteFolder(const QString& folder);

    TDirectoryListBox* dirList_ = nullptr;
    QString drive_;
    QHash<QString, QString> lastFolder_;
};

// Filter entries given as "Text|mask|Text|mask"; the chosen entry's mask goes
// to the linked file list at once.
class TFilterComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit TFilterComboBox(QWidget* parent = nullptr);

    void SetFilter(const QString& filter);
    QString Mask() const;
    QStringList Masks() const { return masks_; }
    int ItemIndex() const { return currentIndex(); }
    void SetItemIndex(int index);

    void SetFileList(TFileListBox* fileList);

  private:
    void apply();

    QStringList masks_;
    TFileListBox* fileList_ = nullptr;
};
