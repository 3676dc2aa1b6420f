/*
 * Runs checkMp3File on each libFuzzer input in the per-process work folder, aborting when a
 * property fails.
 */
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    fuzzcheck::failOn(fuzzcheck::checkMp3File(input, fuzzcheck::workDir()));
    return 0;
}
