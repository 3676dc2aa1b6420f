#include "tests/support/TestRun.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The MPEG audio units need no window and no engine: a core application is
// enough for the fixtures' helper processes.
int main(int argc, char** argv) {
    QTemporaryDir home;
    testsupport::useOwnHome(home);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::watchRun();
    const int result = RUN_ALL_TESTS();
    testsupport::endDescendants();
    return result;
}
