#pragma once
// Tests of what happens without any network: they run inside a network namespace that has no
// routes. Header-only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/Skip.h"
#include "support/TestEnv.h"

// First statement of a test that must run inside an empty network namespace. Outside one, the
// test runs itself there (ovtest::runInEmptyNetworkNamespace) and passes or fails as it did there,
// then ends; where network namespaces cannot be made it is skipped, or fails under CI. Inside,
// the test goes on.
#define OV_RUN_IN_EMPTY_NETWORK_NAMESPACE()                                                      \
  do {                                                                                           \
    if (!std::getenv("OV_IN_EMPTY_NETNS")) {                                                     \
      const ::testing::TestInfo* ovInfo_ =                                                       \
          ::testing::UnitTest::GetInstance()->current_test_info();                               \
      const std::string ovName_ = std::string(ovInfo_->test_suite_name()) + "." + ovInfo_->name(); \
      const std::optional<bool> ovPassed_ = ::ovtest::runInEmptyNetworkNamespace(ovName_);       \
      if (!ovPassed_) OV_SKIP_OUTSIDE_CI("network namespaces are not available here (unshare -n)"); \
      EXPECT_TRUE(*ovPassed_) << ovName_ << " failed inside an empty network namespace";         \
      return;                                                                                    \
    }                                                                                            \
  } while (0)
