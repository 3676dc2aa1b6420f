// The real program, started as separate processes.
#include "tests/app/ProgramCopy.h"

using namespace testsupport;

TEST_F(ProgramCopy, SecondCopyIsRefusedUntilTheFirstDies) {
    auto first = start(tmp.path() + "/first.log");
    // The second copy starts only once the first is seen holding the lock, so it cannot win the
    // race.
    ASSERT_TRUE(waitForLock(true)) << "the first copy never took its lock";

    auto second = start(tmp.path() + "/second.log");
    ASSERT_TRUE(second->waitForFinished(15000)) << "the second copy did not end";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(readText(tmp.path() + "/second.log"),
              "Одна копия приложения : \"vorlek\" - уже работает\n");
    EXPECT_EQ(first->state(), QProcess::Running);

    // A crash must not leave a stale marker behind.
    first->kill();
    // A kill gives the first copy no chance to let go of anything; the lock must still come free.
    first->waitForFinished();
    ASSERT_TRUE(waitForLock(false));
    auto third = start(tmp.path() + "/third.log");
    EXPECT_TRUE(waitForLock(true)) << "a new copy could not start after a kill";
    // Still running after 300 ms means the third copy was not refused.
    EXPECT_FALSE(third->waitForFinished(300));
    third->kill();
    third->waitForFinished();
    // The first copy, never refused, wrote nothing to its log.
    EXPECT_FALSE(QFile::exists(tmp.path() + "/first.log"));
}
