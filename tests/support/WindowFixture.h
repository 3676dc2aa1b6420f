// The window fixture of the window suites: a real main window on a
// temporary program folder, with its messages recorded, behind it the real
// player (silent) or, for tests of the window's own logic, a fake one.
#pragma once

#include "tests/support/Await.h"
#include "tests/support/FakePlayer.h"
#include "ui/main/TfMain.h"
#include "util/__Files.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// The events a real double click delivers: press, release, double click, release.
inline void doubleClick(QWidget* target, QPoint at) {
    const QEvent::Type steps[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease};
    for (QEvent::Type type : steps) {
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent e(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(programDir.isValid());
        if (!windowAtSetUp())
            return;
        // A listener who has started the program before: a first run's first
        // tick turns to the information page, which a busy machine can put in
        // the middle of a test of another page. The first run is tested alone.
        PutToINI_BooleanParam(programDir.path() + QStringLiteral("/Vorlek.ini"),
                              QStringLiteral("PRG"), QStringLiteral("ItsFirstExec"), false);
        createWindow();
    }
    // The window goes before anything of the suite's own (a medium, a
    // folder, a sound server) that it may still use.
    void TearDown() override { w.reset(); }
    // A window anew (the one before gone), reading the settings file as a start does.
    void createWindow() {
        w.reset();
        fake = nullptr;
        TfMainOptions options;
        options.programDir = programDir.path() + QLatin1Char('/');
        options.messages = [this](const QString& text) { messages.append(text); };
        options.player.audioOutput = QStringLiteral("null");
        options.runFormCreate = runFormCreate();
        if (fakePlayer())
            options.makePlayer = [this](QObject* parent) {
                fake = new TFakePlayer(parent);
                return fake;
            };
        adjust(options);
        w = std::make_unique<TfMain>(options);
    }
    virtual bool runFormCreate() const { return true; }
    virtual bool fakePlayer() const { return false; }
    // Whether SetUp builds the window: a suite that first prepares its
    // settings file, its medium or its sound server builds it itself.
    virtual bool windowAtSetUp() const { return true; }
    // What a suite's windows have of their own: a program folder elsewhere,
    // another sound output, a shorter sleep-timer minute.
    virtual void adjust(TfMainOptions& options) { (void)options; }

    // Shows the window with the given page in front and lets the layouts settle.
    void showPage(QWidget* page) {
        w->cxPCmain->setCurrentWidget(page);
        w->show();
        QApplication::processEvents();
    }

    // Geometry in the window's client coordinates.
    QRect at(const QWidget* c) const { return QRect(c->mapTo(w.get(), QPoint(0, 0)), c->size()); }

    QTemporaryDir programDir;
    QStringList messages;
    std::unique_ptr<TfMain> w;
    TFakePlayer* fake = nullptr; // the window's player, when it is the fake
};

// The window with the fake player behind it.
class FakePlayerWindowTest : public WindowTest {
  protected:
    bool fakePlayer() const override { return true; }
};

// The window as designed, before its creation handler has run.
class DesignedWindowTest : public WindowTest {
  protected:
    bool runFormCreate() const override { return false; }
};
