#include "util/__Sys.h"

#include "util/AnswerWithin.h"
#include "util/SettingsWriter.h"
#include "util/__Files.h"
#include "util/__Str.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString MainDir;
const QString sVersion = QStringLiteral("Версия 1.02 от 28.12.2023");
const QString fnINI = QStringLiteral("Vorlek.ini");
const QString fnHelp = QStringLiteral("Vorlek");

namespace {

QString g_settingsFile;
int g_lockFd = -1;

MessageSink& messageSink() {
    static MessageSink sink = [](const QString& text) {
        QTextStream(stderr) << text << Qt::endl;
    };
    return sink;
}

MatterSink& matterSink() {
    static MatterSink sink = [](const QString&, const QString& text) {
        if (!text.isEmpty())
            ShowMessage(text);
    };
    return sink;
}

DocumentOpener& documentOpener() {
    static DocumentOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

QString executablePath() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// The lock lives with the user's other runtime files; without a runtime
// folder, the user id keeps two users' locks apart in the shared /tmp.
QString runtimeFilePath(const QString& markerName, const QString& suffix) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime + QLatin1Char('/') + markerName + suffix;
    return QDir::tempPath() + QLatin1Char('/') + markerName + QLatin1Char('-') +
           QString::number(::getuid()) + suffix;
}

// The program's own name without its extension ("vorlek").
QString markerNameOf(const QString& path) {
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

} // namespace

QString ExecutableDir() {
    QString dir = QFileInfo(executablePath()).canonicalPath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

QString HelpDocument() {
    for (const char* ext : {".html", ".htm", ".chm", ".pdf"}) {
        const QString doc = MainDir + fnHelp + QLatin1String(ext);
        if (QFileInfo(doc).isFile())
            return doc;
    }
    return QString();
}

QIcon ProgramIcon() {
    // The resource sits in a static library, whose unreferenced initialiser
    // the linker would otherwise drop.
    Q_INIT_RESOURCE(vorlek);
    // The resource holds sizes up to 128 pixels (Qt's own set for a scalable
    // icon): X sends every size with the window at its start, and larger
    // pictures come from the icon theme by the menu entry's name. Read as PNG
    // outright: guessing the format would load every image plugin to ask it.
    QIcon icon;
    const QDir pictures(QStringLiteral(":/icons"));
    for (const QString& png : pictures.entryList(QDir::Files)) {
        QImageReader reader(pictures.filePath(png), "png");
        reader.setAutoDetectImageFormat(false);
        const QImage picture = reader.read();
        if (!picture.isNull())
            icon.addPixmap(QPixmap::fromImage(picture));
    }
    return icon;
}

QString SettingsFileName() { return g_settingsFile; }

bool InstalledCopy() {
    if (!MainDir.endsWith(QStringLiteral("/lib/vorlek/")))
        return false;
    const QFileInfo link(MainDir + QStringLiteral("../../bin/vorlek"));
    return link.isSymLink() &&
           link.canonicalFilePath() == QFileInfo(MainDir + QStringLiteral("vorlek")).canonicalFilePath();
}

QString StartFolder() {
    const QString home = QDir::homePath();
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    const QString folder = !music.isEmpty() && QFileInfo(music).isDir() ? music : home;
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

void ChooseSettingsFile() {
    const QString beside = MainDir + fnINI;
    // A folder whose medium does not answer is taken for the listener's own:
    // its file is then held unread, and nothing is written to it until it is read.
    if (!InstalledCopy() &&
        AnswerWithin<bool>([beside] { return ItsNotReadOnlyDisk_1(beside); },
                           kSettingsAnswerBound)
            .value_or(true)) {
        g_settingsFile = beside;
        return;
    }
    const QString configDir =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/Vorlek");
    QDir().mkpath(configDir);
    g_settingsFile = configDir + QLatin1Char('/') + fnINI;
}

bool CanExecThisInstance(bool NrMess, const QString& fnApplication) {
    QString path = AllTrim(fnApplication);
    if (path.isEmpty())
        path = executablePath();
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString markerName = markerNameOf(path);

    // The descriptor stays open until ReleaseThisInstance, or until the
    // process ends, however it ends. CLOEXEC keeps launched viewers from
    // inheriting it.
    const int fd =
        ::open(QFile::encodeName(runtimeFilePath(markerName, QStringLiteral(".lock"))).constData(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (NrMess)
            ShowMessage(QStringLiteral("Ошибка выделения памяти"));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        if (NrMess)
            ShowMessage(taken ? QStringLiteral("Одна копия приложения : \"") + fileName +
                                    QStringLiteral("\" - уже работает")
                              : QStringLiteral("Ошибка выделения памяти"));
        ::close(fd);
        return false;
    }
    if (g_lockFd >= 0) ::close(g_lockFd);
    g_lockFd = fd;
    return true;
}

void ReleaseThisInstance() {
    if (g_lockFd >= 0) ::close(g_lockFd);
    g_lockFd = -1;
}

QString InstanceFilePath(const QString& suffix) {
    return runtimeFilePath(markerNameOf(executablePath()), suffix);
}

QString LocalFileOfUri(const QString& uri) {
    QByteArray raw = uri.toUtf8();
    if (!raw.startsWith("file://")) return {};
    raw = raw.mid(7);
    if (raw.startsWith("localhost/")) raw = raw.mid(9);
    if (!raw.startsWith('/')) return {}; // another host's file
    if (const qsizetype end = raw.indexOf('?'); end >= 0) raw.truncate(end);
    if (const qsizetype end = raw.indexOf('#'); end >= 0) raw.truncate(end);
    return FileNameFromBytes(QByteArray::fromPercentEncoding(raw));
}

QStringList PlayedMimeTypes() {
    return {QStringLiteral("audio/mpeg"),       QStringLiteral("audio/x-mpeg"),
            QStringLiteral("audio/mp3"),        QStringLiteral("audio/x-mp3"),
            QStringLiteral("audio/mp4"),        QStringLiteral("audio/x-m4a"),
            QStringLiteral("audio/x-m4b"),      QStringLiteral("audio/aac"),
            QStringLiteral("audio/ogg"),        QStringLiteral("audio/x-vorbis+ogg"),
            QStringLiteral("audio/x-opus+ogg"), QStringLiteral("audio/flac"),
            QStringLiteral("audio/x-flac"),     QStringLiteral("audio/x-wav"),
            QStringLiteral("audio/x-ms-wma"),   QStringLiteral("audio/x-matroska"),
            QStringLiteral("audio/webm")};
}

bool WinExecDocHTML(unsigned char NrErr, QWidget* HandleApp, const QString& NameDocHTML,
                    unsigned short ShowCommand, const QString& sBookMark) {
    // The owning window and the show state have no counterpart when the
    // desktop opens a document; the viewer decides its own window.
    Q_UNUSED(HandleApp);
    Q_UNUSED(ShowCommand);
    const QString bookMark = AllTrim(sBookMark);

    QUrl url(NameDocHTML, QUrl::StrictMode);
    const bool isLink = url.isValid() && url.scheme().size() > 1 && !url.isLocalFile();
    bool ok;
    if (isLink) {
        ok = true;
    } else {
        // xdg-open starts even for a missing file, so the desktop cannot tell
        // us; a missing document is the failure the user must hear about.
        const QString path = url.isLocalFile() ? url.toLocalFile() : NameDocHTML;
        url = QUrl::fromLocalFile(path);
        ok = QFileInfo::exists(path);
    }
    if (ok && !bookMark.isEmpty())
        url.setFragment(bookMark);
    ok = ok && documentOpener()(url);
    if (!ok && NrErr != 0)
        ShowMessage(QStringLiteral("Ошибка при открытии ссылки : ") + NameDocHTML);
    return ok;
}

void SetMessageSink(MessageSink sink) { messageSink() = std::move(sink); }

void ShowMessage(const QString& text) { messageSink()(text); }

void SetMatterSink(MatterSink sink) { matterSink() = std::move(sink); }

void ShowMessageAbout(const QString& matter, const QString& text) {
    if (!text.isEmpty())
        matterSink()(matter, text);
}

void WithdrawMessage(const QString& matter) { matterSink()(matter, QString()); }

void SetDocumentOpener(DocumentOpener opener) { documentOpener() = std::move(opener); }
