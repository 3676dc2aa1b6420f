// Program entry: one copy per user, then the main window until it closes.
// Files named on the command line are played; a second start hands them to
// the copy that runs.
#include "app/Handoff.h"
#include "app/StallProbe.h"
#include "ui/main/Mpris.h"
#include "ui/main/StateDump.h"
#include "ui/main/TfMain.h"
#include "util/SettingsWriter.h"
#include "util/__Str.h"
#include "util/__Sys.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QIcon>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <chrono>
#include <memory>
#include <clocale>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// VORLEK_MESSAGE_LOG=<file>: messages are appended to that file, one a line,
// instead of waiting in a modal box. Used by the end-to-end tests.
// With a window, a message box opens over it and the handler that shows it
// goes on: no click, key, tick or bus call waits behind the box. Before the
// window (a second copy refused), the box is all there is and is waited for.
void installMessageSink(QWidget* window = nullptr) {
    const QString log = qEnvironmentVariable("VORLEK_MESSAGE_LOG");
    if (!log.isEmpty()) {
        SetMessageSink([log](const QString& text) {
            QFile f(log);
            if (f.open(QIODevice::Append))
                f.write(text.toUtf8() + '\n');
        });
        return;
    }
    if (!window) {
        SetMessageSink([](const QString& text) {
            QMessageBox::information(nullptr, QStringLiteral("Vorlek"), text);
        });
        return;
    }
    const auto open = [window](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Vorlek"), text,
                                    QMessageBox::Ok, window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->show();
        return box;
    };
    SetMessageSink([open](const QString& text) { open(text); });
    // One box a matter: a newer message replaces the text of the box still
    // open, and a withdrawal closes it.
    SetMatterSink([open, boxes = std::make_shared<QHash<QString, QPointer<QMessageBox>>>()](
                      const QString& matter, const QString& text) {
        QPointer<QMessageBox>& box = (*boxes)[matter];
        if (text.isEmpty()) {
            if (box)
                box->close();
        } else if (box) {
            box->setText(text);
            box->raise();
        } else {
            box = open(text);
        }
    });
}

// A second copy brings the running one's window to the front (through its
// media controls' Raise) before it says why it ends, so that the listener
// sees the window the box speaks of.
void raiseRunningCopy() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.mpris.MediaPlayer2.vorlek"),
                                            QStringLiteral("/org/mpris/MediaPlayer2"),
                                            QStringLiteral("org.mpris.MediaPlayer2"),
                                            QStringLiteral("Raise")),
             QDBus::Block, 2000);
}

// A logout (or a service manager) ends the program with SIGTERM: the window
// closes as a click on its close button closes it, so that the place heard is
// saved. The handler only writes to a pipe the event loop watches.
int gTermPipe[2] = {-1, -1};

void onTerm(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gTermPipe[1], &byte, 1);
    errno = saved;
}

void closeOnTerm(QWidget& window) {
    if (::pipe2(gTermPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gTermPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char bytes[16];
        while (::read(gTermPipe[0], bytes, sizeof bytes) > 0) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

const char* const kHelp = "Использование: vorlek [ПАРАМЕТР] [ФАЙЛ… | ПАПКА]\n"
                          "Проигрыватель аудиокниг в файлах MP3, помнящий, где вы остановились.\n"
                          "\n"
                          "  ФАЙЛ…          открыть файл в списке файлов и играть его;\n"
                          "                 из нескольких играется первый, который есть\n"
                          "  ПАПКА          открыть папку и играть её первый файл\n"
                          "                 (вместо имени годится и адрес file://)\n"
                          "  -h, --help     показать эту справку и выйти\n"
                          "  -v, --version  показать версию и выйти\n"
                          "\n"
                          "Работает одна копия программы. Если она уже запущена, файл или папка\n"
                          "передаются ей, и её окно выходит вперёд; запуск без файла говорит, что\n"
                          "копия уже работает.\n";

// --help and --version are answered before anything else starts: no lock,
// no display, no window. True when one was answered.
bool answeredInfo(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) return false;
        const bool help = std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0;
        const bool version = std::strcmp(a, "-v") == 0 || std::strcmp(a, "--version") == 0;
        if (help || version) {
            QTextStream out(stdout);
            if (help)
                out << QString::fromUtf8(kHelp);
            else
                out << QStringLiteral("Vorlek %1 (%2)\n")
                           .arg(QStringLiteral(VORLEK_VERSION), sVersion);
            return true;
        }
    }
    return false;
}

// The files and folders named, as absolute paths of their own bytes; after
// Qt took out its own options. A file URI (as the desktop hands them) names
// its file; other URIs and unknown options are passed over.
QStringList namedPaths(int argc, char** argv) {
    QStringList paths;
    bool options = true;
    char cwd[4096];
    const QByteArray here = ::getcwd(cwd, sizeof cwd) ? QByteArray(cwd) : QByteArray("/");
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (options && a == "--") {
            options = false;
        } else if (options && a.startsWith('-')) {
            QTextStream(stderr) << QStringLiteral("vorlek: параметр \"%1\" пропущен\n")
                                       .arg(QString::fromLocal8Bit(a));
        } else if (a.contains("://")) {
            const QString file = LocalFileOfUri(QString::fromUtf8(a));
            if (!file.isEmpty()) paths.append(file);
        } else if (!a.isEmpty()) {
            paths.append(FileNameFromBytes(a.startsWith('/') ? a : here + '/' + a));
        }
    }
    return paths;
}

} // namespace

int main(int argc, char** argv) {
    if (answeredInfo(argc, argv)) return 0;
    // The sound server's mixer shows the program's icon beside its stream
    // (mpv names the client and its stream, not their icon). Set before any
    // thread could read the environment.
    if (!qEnvironmentVariableIsSet("PULSE_PROP"))
        qputenv("PULSE_PROP", "application.icon_name=vorlek");
    // The copy that will run starts reading the book it resumes before Qt
    // starts up: on a slow medium a far place waits for that read. A copy
    // refused here says why once it can show a message.
    const bool alone = CanExecThisInstance(false, QString());
    TfMainOptions options;
    if (alone)
        TfMain::WalkAheadOfWindow(options);
    QApplication app(argc, argv);
    // Ties the windows to the menu entry vorlek.desktop (the Wayland app id,
    // the dock's icon and grouping).
    QGuiApplication::setDesktopFileName(QStringLiteral("vorlek"));
    QApplication::setWindowIcon(ProgramIcon());
    // libmpv refuses to start under a non-C numeric locale, which QApplication sets.
    std::setlocale(LC_NUMERIC, "C");
    installMessageSink();
    const QStringList named = namedPaths(argc, argv);

    bool runs = alone;
    // A second start with a book hands it over and ends; the running copy
    // plays it and comes to the front.
    if (!runs && !named.isEmpty() && HandOver(named, 3000)) return 0;
    if (!runs) {
        raiseRunningCopy();
        runs = CanExecThisInstance(true, QString());
    }
    if (runs) {
        // VORLEK_AUDIO_OUTPUT=null plays silently (tests, benchmarks); any
        // other value leaves the desktop's own outputs.
        if (qEnvironmentVariable("VORLEK_AUDIO_OUTPUT") == QLatin1String("null"))
            options.player.audioOutput = QStringLiteral("null");
        TfMain fMain(options);
        QTimer stateTimer;
        InstallStateDump(fMain.Seam(), stateTimer);
        QTimer stallTimer;
        installStallProbe(stallTimer);
        fMain.show();
        closeOnTerm(fMain);
        installMessageSink(&fMain);
        new TMpris(fMain.Seam()); // the desktop's media controls, once the window is up
        THandoffServer handoff;
        QObject::connect(&handoff, &THandoffServer::Received, &fMain,
                         [&fMain](const QStringList& paths) {
                             fMain.RaiseCommand();
                             fMain.OpenFromOutsideCommand(paths);
                         });
        handoff.Listen();
        fMain.OpenFromOutsideCommand(named);
        app.exec();
        handoff.Close();
        // Once the window has closed, a SIGTERM ends the process at once again.
        ::signal(SIGTERM, SIG_DFL);
    }
    // The last settings write is waited for a while once the window is gone;
    // a medium that holds it longer keeps the place of the write before.
    const bool settingsWritten = SettingsWriter::Close(kSettingsAnswerBound);
    // The window is gone: a new start may run now, even while this process
    // still waits for a medium that does not answer to let it end.
    ReleaseThisInstance();
    MainDir.clear();
    TMediaPlayer::EndEngineLoads();
    // A thread caught in a read of a medium that stopped answering would hold
    // the process at exit; everything of the listener's is saved already.
    if (TMediaPlayer::ThreadsLeftBehind() || !settingsWritten) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    return 0;
}
