#include "player/MpvLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <link.h>
#include <thread>

namespace {

int loadedObjects() {
    int count = 0;
    dl_iterate_phdr([](dl_phdr_info*, size_t, void* n) { return ++*static_cast<int*>(n), 0; },
                    &count);
    return count;
}

} // namespace

// A window closed while the engine's libraries were still being opened ended,
// now and then, in GLib's abort inside exit(): the libraries must not be
// opening while the process ends. Each case runs in a process of its own,
// the end coming at a different point of the load.
TEST(EngineLibraries, NoneIsOpenedOnceTheProcessBeginsToEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int delayMs : {0, 20, 60, 400}) {
        SCOPED_TRACE(delayMs);
        EXPECT_EXIT(
            {
                std::thread([] { (void)loadMpvLibrary(); }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                closeMpvLoading();
                const int closedWith = loadedObjects();
                (void)loadMpvLibrary(); // asked for after the end: opens nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::_Exit(loadedObjects() == closedWith ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
