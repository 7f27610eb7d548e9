#pragma once
// A test that cannot run here (a tool or service missing from the machine) says so: in a user's
// own clone it is skipped with the reason; under CI=true, where everything it needs is installed,
// it fails with the same reason, so that nothing goes unrun without anybody noticing.
//
// Header-only.

#include <gtest/gtest.h>

#include "support/Corpus.h"

// Ends the current test (or its SetUp) with `message`: a skip, or a failure under CI. Use it in
// a function returning void, as GTEST_SKIP.
#define OV_SKIP_OUTSIDE_CI(message)                                                             \
  do {                                                                                          \
    if (::ovtest::runningInCI()) GTEST_FAIL() << "cannot run under CI: " << message;            \
    GTEST_SKIP() << message;                                                                    \
  } while (0)
