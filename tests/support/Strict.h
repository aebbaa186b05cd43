#pragma once

// Tests that need something from the machine (root, a network or mount namespace, a private bus,
// a program) skip with the reason in an ordinary run. Under KAVLO_STRICT_TESTS=1, as CI runs,
// they fail with that reason instead, so a machine that cannot run them cannot pass quietly.
//
//   if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root";

#include <gtest/gtest.h>

namespace kavlo::test {

// Whether KAVLO_STRICT_TESTS=1 is set.
bool strictTests();

}  // namespace kavlo::test

// Like GTEST_SKIP(): returns from the current function, a message may be streamed after it.
#define KAVLO_SKIP_MISSING()                                                                                         \
    return ::testing::internal::AssertHelper(::kavlo::test::strictTests() ? ::testing::TestPartResult::kFatalFailure \
                                                                          : ::testing::TestPartResult::kSkip,        \
                                             __FILE__, __LINE__,                                                     \
                                             ::kavlo::test::strictTests()                                            \
                                                 ? "Strict run (KAVLO_STRICT_TESTS=1): this machine lacks "          \
                                                   "what the test needs"                                             \
                                                 : "") = ::testing::Message()
