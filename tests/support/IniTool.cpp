// Runs one settings routine and prints its result, for tests that must run it
// as another user:
//   probe <path>                  -> 1 or 0
//   putw <ini> <section> <key> <text>  -> 1 or 0 (guarded string writer)
//   put <ini> <section> <key> <text>   -> "ok" or "error: <message>"
//   triple <ini> <file> <pos> <len> [count]  -> writes the triple count times,
//                                               1 or 0 (the last write's result)
#include "util/Errors.h"
#include "util/__Files.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments().mid(1);
    QTextStream out(stdout);
    if (a.size() == 2 && a[0] == QLatin1String("probe")) {
        out << (ItsNotReadOnlyDisk_1(a[1]) ? 1 : 0) << Qt::endl;
    } else if (a.size() == 5 && a[0] == QLatin1String("putw")) {
        out << (PutToINI_StringParamW(a[1], a[2], a[3], a[4]) ? 1 : 0) << Qt::endl;
    } else if (a.size() == 5 && a[0] == QLatin1String("put")) {
        try {
            PutToINI_StringParam(a[1], a[2], a[3], a[4]);
            out << "ok" << Qt::endl;
        } catch (const VorlekError& e) {
            out << "error: " << e.message() << Qt::endl;
        }
    } else if ((a.size() == 5 || a.size() == 6) && a[0] == QLatin1String("triple")) {
        const long long count = a.size() == 6 ? a[5].toLongLong() : 1;
        bool written = false;
        for (long long i = 0; count <= 0 || i < count; ++i)
            written = PutToINI_PlayStateW(a[1], a[2], a[3].toInt() + int(i % 1000000), a[4].toInt());
        out << (written ? 1 : 0) << Qt::endl;
    } else {
        return 2;
    }
    return 0;
}
