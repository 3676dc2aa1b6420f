// Program-wide values, the single-instance guard, the message seam and the
// document launcher.
#pragma once

#include <QString>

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
void ChooseSettingsFile();

bool CanExecThisInstance(bool NrMess, const QString& fnApplication);

bool WinExecDocHTML(unsigned char NrErr, QWidget* HandleApp, const QString& NameDocHTML,
                    unsigned short ShowCommand, const QString& sBookMark);

// Every modal message of the program goes through this sink, so tests and the
// end-to-end runs can record texts instead of blocking in a modal loop.
using MessageSink = std::function<void(const QString& text)>;
void SetMessageSink(MessageSink sink);
void ShowMessage(const QString& text);

// How documents are handed to the desktop; replaceable for tests.
using DocumentOpener = std::function<bool(const QUrl& url)>;
void SetDocumentOpener(DocumentOpener opener);
