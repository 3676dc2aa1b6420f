#include "util/AnswerWithin.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    // Every settings, cache and config folder the tests or the programs they
    // start may touch lives in a home of this run's own, created empty: a
    // folder left by an earlier run cannot hide one the program fails to make.
    QTemporaryDir home;
    QFile::setPermissions(home.path(), QFileDevice::Permissions(0x7755));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        qunsetenv(name);
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    // Under a sanitizer on a busy machine a look at a local file may outlast
    // the window's usual bound; such a look goes on without waiting, which
    // the tests of slow media check on purpose, not by chance elsewhere.
    gMediumAnswerBoundMs = 1000;
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C"); // libmpv requires it
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
