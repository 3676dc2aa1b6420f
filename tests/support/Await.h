// The one bounded wait of the tests: the event loop runs until the condition
// holds, and a failure names what did not come within the time.
#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <functional>

// Long enough for a loaded machine; a condition that holds returns at once.
inline constexpr int kAwaitMs = 20000;

::testing::AssertionResult Await(const std::function<bool()>& condition,
                                 const QString& what = QStringLiteral("the awaited condition"),
                                 int ms = kAwaitMs);
