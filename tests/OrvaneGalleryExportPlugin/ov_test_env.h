// The older names of the shared test helpers in support/TestEnv.h, for tests/gallery-export,
// which includes this folder and does not link ov_test_support yet. New tests include
// "support/TestEnv.h" and use namespace ovtest.
#pragma once

#include "../support/TestEnv.h"

namespace ovsupport {

using ovtest::readText;
using ovtest::ScopedEnv;
using ovtest::writeText;

class TempDir : public ovtest::TempDir {
 public:
  std::string sub(const std::string& name) const { return file(name); }
};

}  // namespace ovsupport
