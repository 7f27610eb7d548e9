#pragma once
// The shared image corpus. Its folder comes from the build (OV_CORPUS_DIR: the environment
// variable of that name at configure time, else ../shared/corpus beside the checkout). A test
// that needs a corpus file or folder states it with OV_REQUIRE_CORPUS: in a user's own clone,
// where the corpus may be absent, the test is skipped with a message; under CI=true, where the
// corpus must be there, the test fails.
//
// Header-only.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ovtest {

#ifdef OV_CORPUS_DIR
inline std::filesystem::path corpusPath(std::string_view relative = {}) {
  return std::filesystem::path(OV_CORPUS_DIR) / std::filesystem::path(relative);
}
#endif

// CI sets CI=true; "1" and "yes" are taken too.
inline bool runningInCI() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  const std::string v = ci;
  return v == "true" || v == "TRUE" || v == "1" || v == "yes";
}

}  // namespace ovtest

// Ends the current test unless `path` exists: a skip with a message, or a failure under CI.
// Use it in the test body (it returns from the function, as GTEST_SKIP does).
#define OV_REQUIRE_CORPUS(required)                                                              \
  do {                                                                                       \
    const std::filesystem::path ovCorpusPath_{(required)};                                     \
    if (!std::filesystem::exists(ovCorpusPath_)) {                                           \
      if (::ovtest::runningInCI()) {                                                         \
        GTEST_FAIL() << "the image corpus is missing under CI: " << ovCorpusPath_.string()   \
                     << " (set OV_CORPUS_DIR or lay shared/ beside the checkout)";           \
      }                                                                                      \
      GTEST_SKIP() << "the image corpus is not here: " << ovCorpusPath_.string()             \
                   << " (set OV_CORPUS_DIR to run this test)";                               \
    }                                                                                        \
  } while (0)
