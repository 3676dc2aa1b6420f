#include "player/TMediaPlayer.h"
#include "tests/support/TestRun.h"
#include "util/AnswerWithin.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Every settings, cache and config folder the tests or the programs they
    // start may touch lives in a home of this run's own, created empty: a
    // folder left by an earlier run cannot hide one the program fails to make.
    QTemporaryDir home;
    testsupport::useOwnHome(home);
    // Under a sanitizer on a busy machine a look at a local file may outlast
    // the window's usual bound; such a look goes on without waiting, which
    // the tests of slow media check on purpose, not by chance elsewhere.
    gMediumAnswerBoundMs = 1000;
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C"); // libmpv requires it
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::watchRun();
    const int result = RUN_ALL_TESTS();
    TMediaPlayer::EndEngineLoads();
    testsupport::endDescendants();
    return result;
}
