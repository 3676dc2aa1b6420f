// The installed program: `cmake --install` into a temporary DESTDIR, its tree
// checked by the desktop's own validators, and the program started from there
// the way the menu starts it.
#include "tests/support/TestSupport.h"
#include "util/__Sys.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using namespace testsupport;

namespace {

const int kNobody = 65534;

class InstalledTree : public ::testing::Test {
  protected:
    QTemporaryDir tmp;
    QString root() const { return tmp.path() + "/root"; }
    QString usr() const { return root() + "/usr/"; }
    QString programDir() const { return usr() + "lib/vorlek/"; }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        QProcess install;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", root());
        install.setProcessEnvironment(env);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(VORLEK_CMAKE_COMMAND,
                      {"--install", VORLEK_BUILD_DIR, "--prefix", "/usr"});
        ASSERT_TRUE(install.waitForFinished(60000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
    }

    void TearDown() override {
        // The tree may have been made read-only; let QTemporaryDir remove it.
        setWritable(root(), true);
    }

    static void setWritable(const QString& top, bool writable) {
        QStringList paths{top};
        for (QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            paths << it.next();
        const auto anyWrite =
            QFile::WriteOwner | QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther;
        for (const QString& p : paths)
            if (!QFileInfo(p).isSymLink())
                QFile::setPermissions(p, writable ? QFile::permissions(p) | QFile::WriteOwner |
                                                        QFile::WriteUser
                                                  : QFile::permissions(p) & ~anyWrite);
    }

    QString desktopEntry(const QString& key) const {
        const QRegularExpression line("^" + QRegularExpression::escape(key) + "=(.*)$",
                                      QRegularExpression::MultilineOption);
        return line.match(readText(usr() + "share/applications/vorlek.desktop")).captured(1);
    }
};

RunResult runTool(const QString& program, const QStringList& args) {
    RunResult r = run(program, args);
    if (r.exitCode == -1 && QStandardPaths::findExecutable(program).isEmpty())
        r.err = program + " is not installed (scripts/deps installs it)";
    return r;
}

} // namespace

TEST_F(InstalledTree, HasTheProgramItsGuideAndTheDesktopFilesInPlace) {
    enum Kind { File, Program, Link };
    struct Row {
        const char* path;
        Kind kind;
        const char* linkTarget = nullptr;
    } rows[] = {
        {"bin/vorlek", Link, "../lib/vorlek/vorlek"},
        {"lib/vorlek/vorlek", Program},
        {"lib/vorlek/Vorlek.html", File},
        {"share/applications/vorlek.desktop", File},
        {"share/metainfo/io.github.vorlek.vorlek.metainfo.xml", File},
        {"share/icons/hicolor/scalable/apps/vorlek.svg", File},
    };
    for (const Row& r : rows) {
        const QFileInfo fi(usr() + r.path);
        SCOPED_TRACE(r.path);
        ASSERT_TRUE(fi.isSymLink() || fi.exists());
        EXPECT_EQ(fi.isSymLink(), r.kind == Link);
        if (r.kind == Link) {
            char target[256] = {};
            ::readlink(QFile::encodeName(fi.filePath()).constData(), target, sizeof target - 1);
            EXPECT_STREQ(target, r.linkTarget) << "relative, so any prefix and DESTDIR work";
            EXPECT_EQ(fi.canonicalFilePath(), QFileInfo(programDir() + "vorlek").canonicalFilePath());
        } else {
            EXPECT_TRUE(fi.isFile());
            EXPECT_EQ(fi.isExecutable(), r.kind == Program);
        }
    }
    EXPECT_EQ(entries(usr() + "bin"), QStringList{"vorlek"}) << "bin/ holds only the link";

    // The manual page names every place the program keeps something of its own.
    const RunResult man = run("gzip", {"-dc", usr() + "share/man/man1/vorlek.1.gz"});
    for (const char* place : {"~/.config/Vorlek/Vorlek.ini", "Vorlek.books", "~/.cache/Vorlek/"})
        EXPECT_TRUE(man.out.contains(place)) << place;

    // Every size the desktop asks for, each drawn at the size its folder names.
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString png =
            usr() + QStringLiteral("share/icons/hicolor/%1x%1/apps/vorlek.png").arg(n);
        EXPECT_EQ(QImage(png).size(), QSize(n, n)) << png.toStdString();
    }
}

TEST_F(InstalledTree, DesktopEntryAndMetainfoPassTheValidatorsAndPointAtEachOther) {
    const QString desktop = usr() + "share/applications/vorlek.desktop";
    const QString metainfo = usr() + "share/metainfo/io.github.vorlek.vorlek.metainfo.xml";
    const RunResult d = runTool("desktop-file-validate", {desktop});
    EXPECT_EQ(d.exitCode, 0) << (d.out + d.err).toStdString();
    EXPECT_EQ(d.out + d.err, "") << "warnings count too";
    const RunResult a = runTool("appstreamcli", {"validate", "--no-net", "--pedantic", metainfo});
    EXPECT_EQ(a.exitCode, 0) << (a.out + a.err).toStdString();
    // The installed tree as the software centres read it: file name, id, icon, entry.
    const RunResult t = runTool("appstreamcli", {"validate-tree", "--no-net", usr()});
    EXPECT_EQ(t.exitCode, 0) << (t.out + t.err).toStdString();

    // What no validator checks: that the files name each other and the program.
    const QString meta = readText(metainfo);
    EXPECT_TRUE(meta.contains("<launchable type=\"desktop-id\">vorlek.desktop</launchable>"));
    EXPECT_TRUE(meta.contains("<binary>vorlek</binary>"));
    EXPECT_TRUE(meta.contains(QStringLiteral("version=\"%1\"").arg(VORLEK_VERSION)))
        << "a release entry for this version";
    EXPECT_EQ(desktopEntry("Icon"), "vorlek");
    EXPECT_EQ(desktopEntry("Exec"), "vorlek %U") << "the desktop hands over the files opened";
    // A menu hides an entry whose TryExec names no program: a name only.
    EXPECT_EQ(desktopEntry("TryExec"), "vorlek");
    EXPECT_EQ(desktopEntry("MimeType").split(';', Qt::SkipEmptyParts), PlayedMimeTypes())
        << "the menu entry offers what the program plays, as its media controls say";
    EXPECT_EQ(desktopEntry("StartupWMClass"), "vorlek")
        << "Qt's window class is the executable's name";
}

// Started as the menu starts it: the program finds its folder through the
// link and its guide there, keeps its settings in the user's configuration
// folder and writes nothing beside itself, for an ordinary user (the tree
// read-only, as installed) and for root (who could write there), and its
// file browser starts in the listener's music folder or home.
TEST_F(InstalledTree, ProgramStartsThroughTheLinkFindsItsGuideAndKeepsSettingsInXdg) {
    const QString program =
        QStandardPaths::findExecutable(desktopEntry("Exec").section(' ', 0, 0), {usr() + "bin"});
    ASSERT_EQ(program, usr() + "bin/vorlek");
    const struct Row {
        const char* who;
        bool asRoot;
        const char* musicFolder; // in user-dirs.dirs, or none
    } rows[] = {
        {"an ordinary user", false, nullptr},
        {"root", true, "Аудиокниги"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        // As root the ordinary user is "nobody"; as anyone else the test can
        // only be that user.
        if (row.asRoot && !runningAsRoot())
            continue;
        const bool drop = !row.asRoot && runningAsRoot();
        const QString top = tmp.path() + "/" + (row.asRoot ? "root-user" : "user");
        const QString home = top + "/home";
        const QString config = home + "/.config";
        const QString runtime = top + "/run";
        const QString out = top + "/out";
        for (const QString& d : {config, runtime, out})
            ASSERT_TRUE(QDir().mkpath(d));
        QString startFolder = home;
        if (row.musicFolder) {
            startFolder = home + "/" + row.musicFolder;
            ASSERT_TRUE(QDir().mkpath(startFolder));
            writeText(config + "/user-dirs.dirs",
                      QStringLiteral("XDG_MUSIC_DIR=\"$HOME/%1\"\n").arg(row.musicFolder));
        }
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString& d : {tmp.path(), top})
            QFile::setPermissions(d, QFile::permissions(d) | QFile::ReadOther | QFile::ExeOther);
        if (drop) {
            for (const QString& d : {home, config, runtime, out})
                ASSERT_EQ(::chown(QFile::encodeName(d).constData(), kNobody, kNobody), 0);
        }
        setWritable(root(), row.asRoot);
        const QStringList before = entries(programDir());

        // The test's own environment (sanitizer options) without anything that
        // leads to the developer's session, desktop or files.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& key : env.keys())
            if (key.startsWith("XDG_") || key.startsWith("VORLEK_") || key == "DISPLAY" ||
                key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS")
                env.remove(key);
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VORLEK_AUDIO_OUTPUT", "null");
        env.insert("VORLEK_STATE_FILE", out + "/state");
        env.insert("VORLEK_MESSAGE_LOG", out + "/messages");
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        if (drop)
            p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        else
            p.start(program, {});
        ASSERT_TRUE(p.waitForStarted(10000));

        // The first clock tick writes the first-run flag: the first settings write.
        const QString ini = config + "/Vorlek/Vorlek.ini";
        QElapsedTimer clock;
        clock.start();
        while (!(readText(ini).contains("ItsFirstExec=0") &&
                 readText(out + "/state").contains("guide=")) &&
               p.state() == QProcess::Running && clock.elapsed() < 30000)
            QThread::msleep(50);
        const QString state = readText(out + "/state");
        const bool running = p.state() == QProcess::Running;
        p.kill();
        p.waitForFinished();

        ASSERT_TRUE(running) << "the installed program ended by itself";
        const QString guide = QFileInfo(programDir()).canonicalFilePath() + "/Vorlek.html";
        EXPECT_TRUE(state.contains("\nguide=" + guide + "\n")) << state.toStdString();
        EXPECT_TRUE(state.contains("\nfolder=" + startFolder + "/\n") ||
                    state.contains("\nfolder=" + startFolder + "\n"))
            << "the browser starts in " << startFolder.toStdString() << "\n"
            << state.toStdString();
        EXPECT_TRUE(readText(ini).contains("ItsFirstExec=0")) << "settings in $XDG_CONFIG_HOME";
        EXPECT_EQ(entries(programDir()), before) << "nothing written beside the program";
        EXPECT_EQ(readText(out + "/messages"), QString()) << "no message box on the way";
    }
}

TEST(ProgramIcon, IsCompiledInAtEveryWindowIconSize) {
    const QIcon icon = ProgramIcon();
    ASSERT_FALSE(icon.isNull());
    for (int n : {16, 22, 24, 32, 48, 64, 128}) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(n, n))) << n;
        const QImage picture = icon.pixmap(n).toImage();
        EXPECT_EQ(picture.size(), QSize(n, n));
        // The corners are clear and the middle is drawn: the picture was
        // decoded, not left blank.
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0) << n;
        EXPECT_EQ(qAlpha(picture.pixel(n / 2, n / 2)), 255) << n;
    }
}
