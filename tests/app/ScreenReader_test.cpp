// The real program as a screen reader meets it over AT-SPI: its accessible
// tree read by the AT-SPI client library, and what it announces while a book
// plays by itself.
#include "tests/app/ProgramCopy.h"
#include "tests/support/AccessibilityBus.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"

#include <QTest>

using namespace testsupport;

namespace {

// One object of the tree as the probe prints it.
struct Exposed {
    // The fields follow the probe's tab-separated columns in order, and a line with fewer than
    // eight columns is dropped by tree(), so no entry is ever half filled.
    int depth = 0;
    QString role, name, states, description, value, text, labelledBy;
    // The states are split on commas and matched whole, so asking for "focusable" never matches a
    // longer state name that merely contains it.
    bool has(const char* state) const { return states.split(',').contains(state); }
};

// Each test gets its own session bus and accessibility bus, so the program and the probes never
// reach the developer's desktop session.
class ScreenReaderRun : public ProgramCopy {
  protected:
    SessionBus sessionBus;
    AccessibilityBus a11y;

    QString book() const { return tmp.path() + "/Книга/"; }

    void SetUp() override {
        ProgramCopy::SetUp();
        ASSERT_TRUE(QDir().mkpath(book()));
        // Two files of two seconds each keep a book played by itself short enough to reach its end
        // well inside the sixty-second wait below.
        for (const char* name : {"01.mp3", "02.mp3"})
            ASSERT_TRUE(
                fixtures::makeToneMp3(book() + name, fixtures::Mp3Kind::Cbr, {.seconds = 2}));
        ASSERT_TRUE(sessionBus.start()) << "dbus-daemon is missing (scripts/deps)";
        // The accessibility bus is started on the session bus's address, so the session bus must
        // run first; start returns what is missing, and an empty answer means both are up.
        const QString missing = a11y.start(sessionBus.address());
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString();
    }

    // The program on the first file of the book, playing it at start when asked.
    void startProgram(bool autoPlay) {
        // ItsFirstExec=0 skips the first-start information page, and a zero position puts the
        // program at the start of 01.mp3.
        writeText(ini(), "[PRG]\nItsFirstExec=0\n[MP3]\nYesAutoPlayOnStart=" +
                             QString::number(autoPlay ? 1 : 0) + "\nFileName=" + book() +
                             "01.mp3\nFilePosition=0\nFilePositionMax=0\n");
        // The accessibility environment is added last and wins, which is what connects this copy
        // to the test's accessibility bus.
        program = start(log(), stateFile(), a11y.environment());
    }

    // Each call runs a fresh probe. Its checks are EXPECTs, so a failed probe returns a short or
    // empty list and the caller's wait simply polls again.
    QList<Exposed> tree() {
        QProcess probe;
        a11y.startProbe(probe, {"tree"});
        EXPECT_TRUE(probe.waitForFinished(60000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        QList<Exposed> all;
        for (const QString& line :
             QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split('\t');
            if (f.size() < 8) continue;
            all.append({f[0].toInt(), f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
        }
        return all;
    }
};

} // namespace

// Every control a reader can land on says what it is; nothing blank or
// nameless stands in the way.
TEST_F(ScreenReaderRun, EveryControlIsNamedAndNoBlankPanelOrLabelIsExposed) {
    startProgram(false);
    QList<Exposed> all;
    // The window reaches the bus some time after the process starts, so the tree is read again
    // until a control named Play appears; `all` keeps the last reading.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            all = tree();
            return std::any_of(all.begin(), all.end(),
                               [](const Exposed& e) { return e.name == "Play"; });
        },
        60000))
        << "the program's window never reached the accessibility bus";

    const QStringList controls = {"push button", "check box", "combo box", "list",         "slider",
                                  "spin button", "page tab",  "text",      "page tab list"};
    QStringList problems;
    for (const Exposed& e : all) {
        // Only showing objects are judged, so controls on pages not in view do not count.
        if (!e.has("showing")) continue;
        const QString what = e.role + " \"" + e.name + "\"";
        // List items are focusable without being in the list of control roles, and are allowed as
        // they are.
        if (e.has("focusable") && !controls.contains(e.role) && e.role != "list item")
            problems << "focusable " + what + " of a role readers do not expect";
        // A name may come from a caption through labelledBy instead; text fields are exempt from
        // this check.
        if (e.has("focusable") && e.name.trimmed().isEmpty() && e.labelledBy.isEmpty() &&
            e.role != "text")
            problems << "unnamed " + what;
        if ((e.role == "panel" || e.role == "frame") && e.name.trimmed().isEmpty())
            problems << "unnamed " + what;
        if (e.role == "label" && e.name.trimmed().isEmpty() && e.text.trimmed().isEmpty())
            problems << "blank label";
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString();

    // It returns the first match as a pointer into `all`, valid only while `all` is not read
    // again.
    const auto find = [&](const QString& role, const QString& name) -> const Exposed* {
        for (const Exposed& e : all)
            if (e.role == role && e.name == name) return &e;
        return nullptr;
    };
    for (const char* word : {"Play", "Pause", "Stop"}) {
        const Exposed* b = find("push button", word);
        ASSERT_TRUE(b) << word;
        EXPECT_FALSE(b->description.isEmpty()) << word << ": the hint describes it";
    }
    // These combo boxes are found through the caption that labels them, not by a name of their
    // own.
    for (const char* caption : {"Диск:", "Тип файлов:"}) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Exposed& e) {
            return e.role == "combo box" && e.labelledBy == caption;
        })) << caption;
    }
    const Exposed* spin =
        find("spin button", "Дискретность считывания позиции воспроизведения (мсек)");
    ASSERT_TRUE(spin);
    // This is the range 100 to 3000 with the value 100, in the form the probe prints.
    EXPECT_EQ(spin->value, "100..3000=100 ") << "the value interface says what the text says";
    const Exposed* bar = find("slider", "Позиция воспроизведения");
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->description.contains(" из ")) << bar->description.toStdString();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Exposed& e) {
        return e.role == "notification";
    })) << "the live region readers watch";
}

// A book of two files played by itself to its end: the next file and the end
// are each announced once, as notifications a reader speaks.
TEST_F(ScreenReaderRun, TheNextFileAndTheEndOfTheBookAreAnnouncedOnceEach) {
    QProcess listener;
    // The listener starts before the program and must first print "listening", so no announcement
    // made at start-up is missed.
    a11y.startProbe(listener, {"listen", "90"});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            listener.waitForReadyRead(100);
            return listener.canReadLine();
        },
        30000))
        << listener.readAllStandardError().toStdString();
    ASSERT_EQ(listener.readLine().trimmed(), "listening");

    startProgram(true);
    QStringList heard;
    // It reads every line available, waiting 50 ms for more each time, and keeps only two-field
    // "announce" lines; it is done once the end has been announced.
    const auto take = [&] {
        while (listener.canReadLine() || listener.waitForReadyRead(50))
            while (listener.canReadLine()) {
                const QStringList f = QString::fromUtf8(listener.readLine()).trimmed().split('\t');
                if (f.size() == 2 && f[0] == "announce") heard << f[1];
            }
        return heard.contains("Конец");
    };
    EXPECT_TRUE(QTest::qWaitFor(take, 60000)) << heard.join(", ").toStdString() << "\n"
                                              << readText(log()).toStdString() << "\n"
                                              << readText(stateFile()).toStdString();
    // Anything said twice would have come by now, with the end after it.
    QTest::qWait(500);
    // A second pass after the pause collects any repeats that arrived late.
    take();
    listener.kill();
    listener.waitForFinished();
    // The exact list catches both a missing announcement and a repeated one: each file once, in
    // order, then the end.
    EXPECT_EQ(heard, (QStringList{"01.mp3", "02.mp3", "Конец"}));
}
