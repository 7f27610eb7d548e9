/*
 * Turns a status code into a fixed phrase, and a whole status into that phrase plus its message,
 * if it has one.
 */
#include "Platform/Status.h"

namespace Platform {

const char* statusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::Ok: return "ok";
    case StatusCode::NotFound: return "not found";
    case StatusCode::Unavailable: return "unavailable";
    case StatusCode::TooLarge: return "too large";
    case StatusCode::InvalidData: return "invalid data";
    case StatusCode::IoError: return "i/o error";
    case StatusCode::Failed: return "failed";
  }
  // Reached by a value that matches no case, such as a cast integer.
  return "failed";
}

std::string Status::toString() const {
  if (ok()) return "ok";
  return message_.empty() ? statusCodeName(code_) : std::string(statusCodeName(code_)) + ": " + message_;
}

}  // namespace Platform
