#pragma once
// The one result vocabulary of the Platform layer: a Status says whether an operation worked and,
// when it did not, what kind of failure it was and why in words; Result<T> carries a value or
// the Status that says why there is none. Both must be looked at ([[nodiscard]]).

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace Platform {

enum class StatusCode {
  Ok,
  NotFound,     // no such file, item or key
  Unavailable,  // the service behind the call is not there (no Secret Service, no network)
  TooLarge,     // the input is over the stated limit
  InvalidData,  // the input is there but cannot be read as what it should be
  IoError,      // the system refused (errno text in the message)
  Failed,       // any other failure (the message says what)
};

const char* statusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  Status() = default;  // Ok
  static Status success() { return Status(); }
  static Status error(StatusCode code, std::string message) {
    assert(code != StatusCode::Ok);
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::Ok; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "<code name>: <message>", or "ok".
  std::string toString() const;

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::Ok;
  std::string message_;
};

// A value, or the Status that says why there is none. A Result never holds an Ok status without
// a value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::error(StatusCode::Failed, "no value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }

  // REQUIRES: ok()
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <typename U>
  T valueOr(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace Platform
