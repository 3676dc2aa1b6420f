// Helpers shared by the tests.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <ostream>

// Lets GoogleTest print QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os);

namespace testsupport {

// Full path of a program built next to the tests (vorlek, vorlek_ini_tool ...).
QString binPath(const QString& name);

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program and waits at most timeoutMs. With asUnprivileged, a process
// running as root drops to the user "nobody" (setpriv), so permission bits
// bind it as they bind an ordinary user. `extra` is added to its environment.
RunResult run(const QString& program, const QStringList& args, bool asUnprivileged = false,
              int timeoutMs = 30000, const QProcessEnvironment& extra = {});

// The environment that makes every read of `file` fail with EIO in a program
// started with it, from the moment the file `flag` exists.
QProcessEnvironment failingReadsOf(const QString& file, const QString& flag);

// The environment that makes a program started with it read `files` (paths, or
// name suffixes, separated by ':') as from a medium of `megabytesPerSecond`,
// out of the page cache at the program's first read of each.
QProcessEnvironment slowReadsOf(const QString& files, double megabytesPerSecond = 10);

// The environment that makes a program started with it log its fsync and
// rename calls, in order, to `log` ("fsync <path>", "rename <from> <to>").
QProcessEnvironment tracingSyncs(const QString& log);

bool runningAsRoot();

// Whole text of a file, or a null string when it cannot be read.
QString readText(const QString& path);
void writeText(const QString& path, const QString& text);

// Names of the entries of a folder, sorted, hidden ones included.
QStringList entries(const QString& dir);

} // namespace testsupport
