// The libFuzzer entry point around one property check: any failed property
// aborts, so libFuzzer keeps the input as a finding.
#pragma once

#include "fuzz/checks.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

inline void ignoreQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

inline void failOn(const std::string& result) {
    if (result.empty())
        return;
    std::fprintf(stderr, "property failed: %s\n", result.c_str());
    std::abort();
}

// One folder per process, removed at a normal exit.
inline QString workDir() {
    static QTemporaryDir dir;
    return dir.path();
}

} // namespace fuzzcheck

// Qt warns on every path that holds a NUL; millions of inputs would drown the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(fuzzcheck::ignoreQtMessages);
    return 0;
}
