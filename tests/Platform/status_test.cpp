// Status and Result: what a failure carries, and that a Result never claims success without a
// value.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "Platform/Status.h"

using namespace Platform;

namespace {

// Both loops over failures run on this list, so a code that is not added here gets no coverage
// from them.
constexpr StatusCode kFailures[] = {StatusCode::NotFound, StatusCode::Unavailable, StatusCode::TooLarge,
                                    StatusCode::InvalidData, StatusCode::IoError, StatusCode::Failed};

TEST(Status, EveryCodeHasItsOwnNameAndTheTextCarriesCodeAndMessage) {
  // Starts with the name of Ok, so a failure code that shared it would also be caught by the
  // insert below.
  std::set<std::string> names{statusCodeName(StatusCode::Ok)};
  for (StatusCode code : kFailures) {
    SCOPED_TRACE(statusCodeName(code));
    EXPECT_TRUE(names.insert(statusCodeName(code)).second) << "two codes share a name";
    const Status s = Status::error(code, "/x/y: No such file or directory");
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_EQ(s.code(), code);
    EXPECT_EQ(s.message(), "/x/y: No such file or directory");
    EXPECT_EQ(s.toString(), std::string(statusCodeName(code)) + ": /x/y: No such file or directory");
    // With an empty message the text is the bare code name, without the ": " that otherwise joins
    // the two.
    EXPECT_EQ(Status::error(code, "").toString(), statusCodeName(code));
  }
  EXPECT_EQ(Status().toString(), "ok");
  EXPECT_TRUE(Status::success().ok());
}

TEST(Status, EqualityLooksAtCodeAndMessage) {
  EXPECT_EQ(Status(), Status::success());
  EXPECT_EQ(Status::error(StatusCode::IoError, "a"), Status::error(StatusCode::IoError, "a"));
  EXPECT_FALSE(Status::error(StatusCode::IoError, "a") == Status::error(StatusCode::IoError, "b"));
  EXPECT_FALSE(Status::error(StatusCode::IoError, "a") == Status::error(StatusCode::Failed, "a"));
  // Both messages are empty here, so the code alone has to make the two differ.
  EXPECT_FALSE(Status::error(StatusCode::Failed, "") == Status());
}

TEST(Result, AnOkStatusWithoutAValueIsAFailure) {
  // A function that returns Status::success() where a value was due must not read as success.
  const Result<int> r{Status::success()};
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_FALSE(r.status().ok());
  EXPECT_EQ(r.status().code(), StatusCode::Failed);
  // The fallback must be used: handing out some default int would hide that no value was ever set.
  EXPECT_EQ(r.valueOr(-1), -1);
}

TEST(Result, CarriesEitherTheValueOrTheFailureUnchanged) {
  const Result<std::string> good{std::string("value")};
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.status().ok());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_EQ(good.valueOr("fallback"), "value");

  for (StatusCode code : kFailures) {
    SCOPED_TRACE(statusCodeName(code));
    const Result<std::string> bad{Status::error(code, "why")};
    EXPECT_FALSE(bad.ok());
    // Comparing whole statuses covers code and message together, so a Result that kept the code
    // but reworded the text would fail.
    EXPECT_EQ(bad.status(), Status::error(code, "why"));
    EXPECT_EQ(bad.valueOr("fallback"), "fallback");
  }
}

TEST(Result, ValueCanBeMovedOutAndChanged) {
  // A unique_ptr cannot be copied, so this test compiles only if Result can take in and give up
  // its value by moving. It also shows that the value can be changed in place, from 7 to 8.
  Result<std::unique_ptr<int>> r{std::make_unique<int>(7)};
  ASSERT_TRUE(r);
  **r = 8;
  // The cast to an rvalue lets value() hand over ownership; r should not be read for its value
  // afterwards.
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 8);
}

}  // namespace
