/*
 * Exercises the window's file browser over a temporary folder: setting the folder list's directory
 * fills the file list and the folder label, the file-type box changes the file list's mask, and
 * the Click and DblClick signals tell selections made by the user apart from those made by code.
 * BrowserTest builds one folder that mixes matching, non-matching, hidden, pipe and folder
 * entries, with names carrying Cyrillic letters, commas, quotes and spaces. SetUp runs for each
 * test, so each test starts from a fresh copy of that folder. Free-standing tests cover mask
 * matching, the Russian name order of ReadFileNames and ReadFolderNames, how the volume box reads
 * the mount tables, and how an awaited listing is cancelled.
 */
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <future>
#include <sys/stat.h>

namespace {

// Commas, guillemets and both kinds of quote test names that would need quoting elsewhere; being
// Cyrillic, this name sorts first.
const QString cyrillic = QStringLiteral("Глава 1, «часть» \"A\" 'b'.mp3");

class BrowserTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(books.isValid());
        root = books.path();
        // Six of these match *.mp3 when letter case is ignored; notes.txt and README appear only
        // under *.*, and .hidden.mp3 must never appear.
        for (const QString& name :
             {QStringLiteral("b.mp3"), QStringLiteral("A.mp3"), QStringLiteral("c.mp3"),
              QStringLiteral("BOOK.MP3"), QStringLiteral("a b.mp3"), cyrillic,
              QStringLiteral("notes.txt"), QStringLiteral("README"), QStringLiteral(".hidden.mp3")})
            touch(root + QLatin1Char('/') + name);
        // mkpath also creates the nested folder, so "Том 2" has a sub-folder of its own besides
        // its x.mp3.
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("Том 2/Часть, первая")));
        // A directory whose name matches the mask must show in the folder list and never in the
        // file list.
        ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("folder.mp3")));
        // A hidden folder, which the folder-list check below expects to be absent.
        ASSERT_TRUE(QDir(root).mkdir(QStringLiteral(".config")));
        // A named pipe matching the mask: it is not an ordinary file, and none of the expected
        // file lists include it.
        ASSERT_EQ(mkfifo(QFile::encodeName(root + "/pipe.mp3").constData(), 0600), 0);
        touch(root + QStringLiteral("/Том 2/x.mp3"));
    }

    // A fatal assertion inside this helper only returns from the helper, so a failed create is
    // recorded but SetUp carries on.
    static void touch(const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    }

    // The whole tree is removed when the fixture, and so this directory, is destroyed.
    QTemporaryDir books;
    QString root;
};

} // namespace

TEST_F(BrowserTest, ListsOrdinaryVisibleFilesMatchingTheMaskSortedIgnoringCase) {
    w->DLB->SetDirectory(root);
    // Cyrillic first: the Russian order puts its own script before Latin.
    const QStringList mp3 = {cyrillic, "a b.mp3", "A.mp3", "b.mp3", "BOOK.MP3", "c.mp3"};
    EXPECT_EQ(w->FLB->Items(), mp3);
    EXPECT_EQ(w->FLB->Directory(), root);
    EXPECT_EQ(w->Label_Dir->Path(), root);
    // Row heights are fixed pixel values: 19 for files, 18 for folders.
    EXPECT_EQ(w->FLB->sizeHintForRow(0), 19);
    EXPECT_EQ(w->DLB->sizeHintForRow(0), 18);

    // Item 1 of the type box sets the mask to *.*, which adds notes.txt and README but still
    // leaves out the hidden file, the pipe and the folder.
    w->FCB->SetItemIndex(1);
    EXPECT_EQ(w->FLB->Mask(), "*.*");
    EXPECT_EQ(w->FLB->Items(), (QStringList{cyrillic, "a b.mp3", "A.mp3", "b.mp3", "BOOK.MP3",
                                            "c.mp3", "notes.txt", "README"}));
    w->FCB->SetItemIndex(0);
    EXPECT_EQ(w->FLB->Items(), mp3);

    // Sub-folders in the folder list, after the chain of folders leading here.
    QStringList shown;
    for (int i = 0; i < w->DLB->count(); ++i)
        shown.append(w->DLB->ItemPath(i));
    // The list holds "/", then one entry per path part ending at root, then the two sub-folders.
    // For root /tmp/x that is five rows, and shown[2] is root.
    const QStringList parts = root.split('/', Qt::SkipEmptyParts);
    ASSERT_EQ(shown.size(), parts.size() + 1 + 2);
    EXPECT_EQ(shown.first(), "/");
    EXPECT_EQ(shown[parts.size()], root);
    // .config is left out; "Том 2" comes before "folder.mp3" because Cyrillic sorts first.
    EXPECT_EQ(shown.mid(parts.size() + 1), (QStringList{root + "/Том 2", root + "/folder.mp3"}));
    EXPECT_EQ(w->DLB->ItemPath(w->DLB->currentRow()), root);
}

TEST(MaskMatching, IgnoresLetterCaseAndTreatsStarDotStarAsEverything) {
    const std::tuple<const char*, const char*, bool> rows[] = {
        {"BOOK.MP3", "*.mp3", true},    {"book.Mp3", "*.mp3", true}, {"book.mp3x", "*.mp3", false},
        {"mp3", "*.mp3", false},        {"README", "*.*", true},     {".x", "*.*", true},
        {"a.wav", "*.mp3;*.wav", true}, {"ab.mp3", "a?.MP3", true},  {"abc.mp3", "a?.mp3", false},
        {"x.mp3", "*", true},
    };
    // The rows show that ';' separates alternatives and '?' stands for exactly one character, and
    // that "mp3" without a dot fails *.mp3.
    for (const auto& [name, mask, matches] : rows)
        EXPECT_EQ(MatchesMask(QString::fromUtf8(name), QString::fromUtf8(mask)), matches)
            << name << " " << mask;
    // Case is also ignored for Cyrillic letters.
    EXPECT_TRUE(MatchesMask(QStringLiteral("ГЛАВА.MP3"), QStringLiteral("глава.*")));
}

TEST_F(BrowserTest, SelectionFollowsCodeWithoutHandlersAndEmptiesInAnotherFolder) {
    // Counts only user-level clicks, so it stays at zero while the selection is set from code.
    QSignalSpy clicks(w->FLB, &TFileListBox::Click);
    w->DLB->SetDirectory(root);
    EXPECT_EQ(w->FLB->ItemIndex(), -1);
    EXPECT_EQ(w->FLB->FileName(), "");

    // The lookup ignores case, so the upper-cased name still finds index 0.
    const int i = w->FLB->IndexOfName(cyrillic.toUpper());
    ASSERT_EQ(i, 0);
    w->FLB->SetItemIndex(i);
    EXPECT_EQ(w->FLB->ItemIndex(), i);
    EXPECT_EQ(w->FLB->FileName(), root + "/" + cyrillic);
    // "A.mp3" is third, after the Cyrillic name and "a b.mp3".
    EXPECT_EQ(w->FLB->IndexOfName("a.MP3"), 2);
    EXPECT_EQ(w->FLB->IndexOfName("missing.mp3"), -1);
    EXPECT_EQ(clicks.count(), 0) << "selecting from code runs no click handler";

    // An index past the end clears the selection instead of clamping it.
    w->FLB->SetItemIndex(99);
    EXPECT_EQ(w->FLB->ItemIndex(), -1);
    w->FLB->SetItemIndex(2);

    // Re-opening the same folder keeps the selection; another folder empties it.
    w->DLB->SetDirectory(root + "/");
    EXPECT_EQ(w->FLB->ItemIndex(), 2);
    w->DLB->SetDirectory(root + "/Том 2");
    EXPECT_EQ(w->FLB->Items(), QStringList{"x.mp3"});
    EXPECT_EQ(w->FLB->ItemIndex(), -1);
    EXPECT_EQ(w->FLB->FileName(), "");
    EXPECT_EQ(w->Label_Dir->Path(), root + "/Том 2");

    // A file name with its folder moves the whole browser and selects the file.
    w->FLB->SetFileName(root + "/book.mp3");
    EXPECT_EQ(w->DLB->Directory(), root);
    EXPECT_EQ(w->FLB->FileName(), root + "/BOOK.MP3");
    // A path ending in a slash names only a folder, so no file is selected there.
    w->FLB->SetFileName(root + "/Том 2/");
    EXPECT_EQ(w->DLB->Directory(), root + "/Том 2");
    EXPECT_EQ(w->FLB->ItemIndex(), -1);
    EXPECT_EQ(clicks.count(), 0);
}

TEST_F(BrowserTest, UserOpensFoldersAndChoosesFiles) {
    showPage(w->cxtsFiles);
    w->DLB->SetDirectory(root);
    QSignalSpy clicks(w->FLB, &TFileListBox::Click);
    QSignalSpy doubleClicks(w->FLB, &TFileListBox::DblClick);

    // The centre of row 1's rectangle, so the click lands on the second item.
    const QPoint second = w->FLB->visualRect(w->FLB->model()->index(1, 0)).center();
    QTest::mouseClick(w->FLB->viewport(), Qt::LeftButton, Qt::NoModifier, second);
    EXPECT_EQ(w->FLB->ItemIndex(), 1);
    EXPECT_EQ(clicks.count(), 1);
    doubleClick(w->FLB->viewport(), second);
    EXPECT_EQ(doubleClicks.count(), 1);

    // A click below the last item, or Ctrl+click, keeps the one selected file.
    QTest::mouseClick(w->FLB->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(5, w->FLB->viewport()->height() - 3));
    EXPECT_EQ(w->FLB->ItemIndex(), 1);
    QTest::mouseClick(w->FLB->viewport(), Qt::LeftButton, Qt::ControlModifier, second);
    EXPECT_EQ(w->FLB->ItemIndex(), 1);

    // Only the left button chooses: other buttons neither select nor play.
    const QPoint third = w->FLB->visualRect(w->FLB->model()->index(2, 0)).center();
    // Taken after the left-button clicks, so only clicks with other buttons are measured.
    const qsizetype clicksBefore = clicks.count();
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        QTest::mouseClick(w->FLB->viewport(), button, Qt::NoModifier, third);
        QTest::mouseDClick(w->FLB->viewport(), button, Qt::NoModifier, third);
        EXPECT_EQ(w->FLB->ItemIndex(), 1) << button;
    }
    EXPECT_EQ(clicks.count(), clicksBefore);
    EXPECT_EQ(doubleClicks.count(), 1);

    // Keyboard moves count as the user's choice too.
    w->FLB->setFocus();
    const int before = clicks.count();
    QTest::keyClick(w->FLB, Qt::Key_Down);
    EXPECT_EQ(w->FLB->ItemIndex(), 2);
    EXPECT_EQ(clicks.count(), before + 1);

    // Folder list: a double click opens a sub-folder, Enter on an ancestor goes back.
    const int sub = w->DLB->count() - 2; // "Том 2", before "folder.mp3"
    ASSERT_EQ(w->DLB->ItemPath(sub), root + "/Том 2");
    const QPoint subAt = w->DLB->visualItemRect(w->DLB->item(sub)).center();
    doubleClick(w->DLB->viewport(), subAt);
    EXPECT_EQ(w->DLB->Directory(), root + "/Том 2");
    EXPECT_EQ(w->FLB->Items(), QStringList{"x.mp3"});

    // The folder list shows the chain of ancestors, so the row above the current one is the
    // parent.
    const QString parent = w->DLB->ItemPath(w->DLB->currentRow() - 1);
    EXPECT_EQ(parent, root);
    w->DLB->setFocus();
    // Up moves to the parent row and Return opens it, with no mouse involved.
    QTest::keyClick(w->DLB, Qt::Key_Up);
    QTest::keyClick(w->DLB, Qt::Key_Return);
    EXPECT_EQ(w->DLB->Directory(), root);
    // The six *.mp3 files of root are listed again.
    EXPECT_EQ(w->FLB->Count(), 6);
}

TEST_F(BrowserTest, VolumeBoxListsTheRootFirstAndIsNotMovedByTheFolderList) {
    QStringList drives = w->DCB->Drives();
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives.first(), "/");
    // removeDuplicates returns how many it removed; zero means each volume is listed once.
    EXPECT_EQ(drives.removeDuplicates(), 0);
    for (const QString& d : drives)
        EXPECT_TRUE(QFileInfo(d).isDir()) << d.toStdString();

    const QString before = w->DCB->Drive();
    w->DLB->SetDirectory(root);
    EXPECT_EQ(w->DCB->Drive(), before);

    // Choosing the volume the list already shows moves nothing.
    w->DCB->SetDrive(root);
    EXPECT_EQ(w->DLB->Directory(), root);
    // The box still shows a volume that contains root, so nothing had to move.
    EXPECT_TRUE(root.startsWith(w->DCB->Drive()));
}

// The media mounted under /media and /mnt are listed after the root, each
// with the label udev knows its device by, both taken from their tables as
// the kernel and udev escape them (an escape may end a field).
TEST(VolumeBox, ListsEachMediumByItsMountPointAndLabelDecoded) {
    QTemporaryDir dir;
    const QString byLabel = dir.filePath("by-label");
    ASSERT_TRUE(QDir().mkpath(byLabel));
    // Devices stand in for the sticks: any node under /dev, linked by label.
    ASSERT_TRUE(QFile::link("/dev/null", byLabel + QStringLiteral("/Диск\\x20")));
    ASSERT_TRUE(QFile::link("/dev/zero", byLabel + QStringLiteral("/Лекции\\x20и\\x20книги")));
    const QString mountInfo = dir.filePath("mountinfo");
    testsupport::writeText(
        mountInfo,
        QStringLiteral("21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                       "40 21 7:0 / /media/u/Книги\\040 rw,nosuid shared:2 - vfat /dev/null rw\n"
                       "41 21 7:1 / /mnt/Stick\\040Two rw shared:3 master:4 - ext4 /dev/zero rw\n"
                       "42 21 0:5 / /proc rw,nosuid shared:5 - proc proc rw\n"));
    // The sources are a shared static reference. They are swapped only for the box's construction
    // and restored at once, which shows the box reads them when it is built and leaves the real
    // tables for other tests.
    TDriveComboBox::Sources& sources = TDriveComboBox::VolumeSources();
    const TDriveComboBox::Sources system = sources;
    sources = {mountInfo, byLabel};
    TDriveComboBox box;
    sources = system;

    // "Книги\040" decodes to a trailing space, an escape at the very end of the field.
    const QString books = QStringLiteral("/media/u/Книги "),
                  stick = QStringLiteral("/mnt/Stick Two");
    QStringList drives = box.Drives();
    ASSERT_EQ(drives.size(), 3) << drives.join('|').toStdString();
    EXPECT_EQ(drives.first(), "/");
    EXPECT_TRUE(drives.contains(books)) << drives.join('|').toStdString();
    EXPECT_TRUE(drives.contains(stick)) << drives.join('|').toStdString();
    // findData looks up the mount point kept as item data; the shown text adds two spaces and the
    // decoded label in brackets, so "Диск\x20" becomes "Диск ".
    EXPECT_EQ(box.itemText(box.findData(books)), books + QStringLiteral("  [Диск ]"));
    EXPECT_EQ(box.itemText(box.findData(stick)), stick + QStringLiteral("  [Лекции и книги]"));
}

// A listing still awaited is given up once another folder is opened, even
// when that one is listed at once: its late names never fill the list.
TEST(PendingListing, AnotherFolderOpenedCancelsTheListingStillAwaited) {
    TPendingListing listing;
    QSignalSpy arrived(&listing, &TPendingListing::arrived);
    std::promise<void> answer;
    std::atomic<bool> slowDone{false};
    // The worker blocks on a shared future until answer is set; start returns no names while the
    // listing is still pending.
    const auto slow = listing.start(QStringLiteral("/hung"), [&, f = answer.get_future().share()] {
        f.wait();
        slowDone = true;
        return QStringList{QStringLiteral("late.mp3")};
    });
    EXPECT_FALSE(slow.has_value());
    EXPECT_TRUE(listing.waiting());

    // This listing returns at once and comes back sorted, so b, a becomes a, b.
    const auto quick = listing.start(QStringLiteral("/here"), [] {
        return QStringList{QStringLiteral("b.mp3"), "a.mp3"};
    });
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, (QStringList{"a.mp3", "b.mp3"}));
    EXPECT_FALSE(listing.waiting()) << "the first folder's listing is still awaited";

    // Releases the blocked worker only after the quick folder has replaced it, so its late names
    // would reach a listing that was given up.
    answer.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slowDone.load(); }, 10000));
    // Looks come every quarter second: a few of them bring nothing.
    EXPECT_FALSE(QTest::qWaitFor([&] { return arrived.count() > 0; }, 1000))
        << arrived.value(0).value(0).toStringList().join('|').toStdString();
}

TEST_F(BrowserTest, FolderLabelShortensLongPathsInTheMiddle) {
    QString deep = root;
    // Six long segments make the path far wider than the label.
    for (int i = 0; i < 6; ++i)
        deep += QStringLiteral("/Очень длинная папка %1").arg(i);
    ASSERT_TRUE(QDir().mkpath(deep));
    showPage(w->cxtsFiles);
    w->DLB->SetDirectory(deep);
    // One turn of the event loop is given before the label's text is read.
    QApplication::processEvents();

    const QString shown = w->Label_Dir->text();
    EXPECT_EQ(w->Label_Dir->Path(), deep);
    // U+2026 is the ellipsis. With the path still starting at "/" and ending at the last folder,
    // the cut must fall in the middle.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QLatin1Char('/')));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("папка 5")));
    EXPECT_LE(w->Label_Dir->fontMetrics().horizontalAdvance(shown), w->Label_Dir->width());

    // The resize reaches the label through the layouts in later turns of the loop.
    w->resize(2400, w->height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->Label_Dir->text() == deep; }, 5000))
        << "not shown whole once it fits: " << w->Label_Dir->text().toStdString();
}

TEST_F(BrowserTest, ALargeFolderListsWhole) {
    QTemporaryDir big;
    for (int i = 0; i < 10000; ++i) {
        // Zero-padding to five digits makes the name order follow the number, so the last name is
        // "Глава 09999.mp3".
        QFile f(big.path() + QStringLiteral("/Глава %1.mp3").arg(i, 5, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    showPage(w->cxtsFiles);
    w->DLB->SetDirectory(big.path());
    QApplication::processEvents();
    EXPECT_EQ(w->FLB->Count(), 10000);
    EXPECT_EQ(w->FLB->Items().last(), "Глава 09999.mp3");
}

// Each row is one folder's names in the order a Russian reader expects; they
// are created in reverse, so an order that merely follows the folder fails.
TEST(NameOrder, FilesAndFoldersSortAsARussianReaderExpects) {
    const struct {
        const char* what;
        QStringList expected;
    } rows[] = {
        {"Ё sorts with Е, before Я",
         {"Елена.mp3", "Ёлка.mp3", "Ель.mp3", "Жук.mp3", "Яблоко.mp3"}},
        {"letter case ignored", {"абв.mp3", "АБГ.mp3", "абд.mp3", "ЁЖ.mp3", "ежи.mp3"}},
        {"unpadded numbers by value",
         {"1.mp3", "2.mp3", "3.mp3", "9.mp3", "10.mp3", "11.mp3", "12.mp3"}},
        {"padded numbers keep their order",
         {"001.mp3", "002.mp3", "010.mp3", "099.mp3", "100.mp3"}},
        {"numbers inside names, letters as before",
         {"Глава 2.mp3", "глава 10.mp3", "Глава 10б.mp3", "Глава 10a.mp3", "Глава 11.mp3",
          "Часть 1 глава 9.mp3", "Часть 1 глава 10.mp3", "часть 2 глава 1.mp3"}},
        {"Latin names with numbers", {"track2.mp3", "Track10.mp3", "track100.mp3"}},
        {"a number longer than any integer", {"2.mp3", "123456789012345678901234567890.mp3"}},
        {"leading zeros alone make a tie, settled by code points",
         {"001.mp3", "01.mp3", "1.mp3", "2.mp3"}},
        {"names equal but for case keep one order", {"Book.mp3", "book.mp3"}},
        {"case ties among numbered names", {"Book 2.mp3", "book 2.mp3", "BOOK 10.mp3"}},
        {"Cyrillic before Latin, as the Russian order has it", {"Яма.mp3", "Abc.mp3"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir files, folders;
        // Files and folders are created last name first, so an order that merely follows the
        // folder fails.
        for (auto it = row.expected.rbegin(); it != row.expected.rend(); ++it) {
            QFile f(files.path() + '/' + *it);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(QDir(folders.path()).mkdir(*it));
        }
        // The same names are checked as files under a mask and as folders without one, and both
        // must come back in the same order.
        EXPECT_EQ(ReadFileNames(files.path(), "*.mp3"), row.expected);
        EXPECT_EQ(ReadFolderNames(folders.path()), row.expected);
    }
}

TEST_F(BrowserTest, FindsANameIgnoringCaseWhateverItsPlaceInTheOrder) {
    QTemporaryDir dir;
    for (const char* name : {"Ёлка.mp3", "Яблоко.mp3", "елена.mp3"}) {
        QFile f(dir.path() + '/' + QString::fromUtf8(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    w->DLB->SetDirectory(dir.path());
    // Ё sorts with Е, so "елена" comes before "Ёлка" (е = ё, л = л, then е < к), whatever the
    // letter case.
    ASSERT_EQ(w->FLB->Items(), (QStringList{"елена.mp3", "Ёлка.mp3", "Яблоко.mp3"}));
    EXPECT_EQ(w->FLB->IndexOfName("ЁЛКА.MP3"), 1);
    EXPECT_EQ(w->FLB->IndexOfName("ЯБЛОКО.mp3"), 2);
    EXPECT_EQ(w->FLB->IndexOfName("Елка.mp3"), -1) << "Е and Ё are different names";
}
