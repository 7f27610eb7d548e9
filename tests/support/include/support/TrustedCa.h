#pragma once
// Trusts a test's own certificate authority for the HttpStream transfers made while it lives, and
// gives back the authority trusted before when it goes.
//
// Header-only; for suites that link Platform.

#include <string>

#include "Platform/HttpStream.h"

namespace ovtest {

class TrustedCa {
 public:
  explicit TrustedCa(const std::string& caPem) : previous_(Platform::HttpStream::caFile()) {
    Platform::HttpStream::setCaFile(caPem);
  }
  ~TrustedCa() { Platform::HttpStream::setCaFile(previous_); }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  std::string previous_;
};

}  // namespace ovtest
