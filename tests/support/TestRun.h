// What every test program does around its run, whatever it links: a home of
// its own, nothing it started left behind, and an end of its own before
// ctest's timeout. Called from main() on the main thread only.
#pragma once

class QTemporaryDir;

namespace testsupport {

// Points HOME at `home` (created empty) and unsets the XDG folders, so that no
// folder left by an earlier run hides one the code under test fails to make.
void useOwnHome(const QTemporaryDir& home);

// Makes this process the reaper of whatever its children leave, and ends the
// run, saying where each thread waits, when it outlasts VORLEK_TEST_DEADLINE_S.
// Called after GoogleTest has read the command line.
void watchRun();

// Ends every process this run started, directly or not, that is still there.
void endDescendants();

} // namespace testsupport
