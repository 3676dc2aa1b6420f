// Program-wide values, the single-instance guard, the message seam and the
// document launcher.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QIcon;
class QUrl;
class QWidget;

extern QString MainDir; // the executable's folder, ending with "/"
extern const QString sVersion;
extern const QString fnINI;
extern const QString fnHelp;

// The folder of the executable, symbolic links resolved, ending with "/".
QString ExecutableDir();

// The user guide the help button opens: MainDir + fnHelp + the first of its
// extensions that names a file, or empty when there is none.
QString HelpDocument();

// The program's icon, compiled in, so the window shows it installed or not.
QIcon ProgramIcon();

// The settings file: MainDir + fnINI when that folder is writable, otherwise
// $XDG_CONFIG_HOME/Vorlek/Vorlek.ini. Chosen once, by ChooseSettingsFile().
QString SettingsFileName();
// Beside the program in a folder of its own that it may write; an installed
// copy (InstalledCopy), for any user, root too, in the XDG config home.
void ChooseSettingsFile();
// The program runs from an installed tree: MainDir is <prefix>/lib/vorlek/
// and <prefix>/bin/vorlek links to the program there. Its folder belongs to
// the package and is never written to.
bool InstalledCopy();
// Where an installed copy's file browser starts when no book is restored:
// the listener's music folder (user-dirs.dirs) when there is one, else home.
QString StartFolder();

bool CanExecThisInstance(bool NrMess, const QString& fnApplication);
// Lets go of the lock CanExecThisInstance took, so that a new start runs
// while this process still ends (a thread caught in a read of a medium that
// does not answer holds the process, and so its descriptors, until it does).
void ReleaseThisInstance();
// A file of this copy in the user's runtime folder, beside the lock:
// "<runtime>/vorlek" + suffix (no runtime folder: /tmp, with the user id).
QString InstanceFilePath(const QString& suffix);

// The file a local "file://" URI names, decoded to bytes as names are stored;
// empty for any other URI (another scheme, another host's file).
QString LocalFileOfUri(const QString& uri);

// The MIME types of what the program plays: its books (MP3) and what the
// list of all files offers besides. The menu entry lists the same types.
QStringList PlayedMimeTypes();

bool WinExecDocHTML(unsigned char NrErr, QWidget* HandleApp, const QString& NameDocHTML,
                    unsigned short ShowCommand, const QString& sBookMark);

// Every modal message of the program goes through this sink, so tests and the
// end-to-end runs can record texts instead of blocking in a modal loop.
using MessageSink = std::function<void(const QString& text)>;
void SetMessageSink(MessageSink sink);
void ShowMessage(const QString& text);

// Messages about one matter (why playback stopped by itself): a newer one
// takes the place of the one still shown, never a second box beside it, and
// WithdrawMessage takes it away once the matter is settled. The sink gets
// the matter and the text, an empty text to withdraw; by default a message
// goes to ShowMessage and a withdrawal nowhere.
inline const QString kPlaybackMatter = QStringLiteral("playback");
using MatterSink = std::function<void(const QString& matter, const QString& text)>;
void SetMatterSink(MatterSink sink);
void ShowMessageAbout(const QString& matter, const QString& text);
void WithdrawMessage(const QString& matter);

// How documents are handed to the desktop; replaceable for tests.
using DocumentOpener = std::function<bool(const QUrl& url)>;
void SetDocumentOpener(DocumentOpener opener);
