/*
 * Passes each libFuzzer input to checkIniStrToInt; any failed property aborts the run.
 */
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::failOn(fuzzcheck::checkIniStrToInt(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))));
    return 0;
}
