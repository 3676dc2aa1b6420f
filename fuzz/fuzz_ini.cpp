/*
 * Runs checkIniFile on each libFuzzer input in the per-process work folder; a failed property
 * aborts the run.
 */
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::failOn(fuzzcheck::checkIniFile(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
        fuzzcheck::workDir()));
    return 0;
}
