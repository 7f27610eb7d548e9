#pragma once
// Test surroundings: environment variables set for a scope, throwaway folders, whole-file text.
// Header-only, so that a test can use it without linking ov_test_support.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ovtest {

// Sets an environment variable (or, for nullptr / std::nullopt, unsets it) for the life of the
// object, then puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : ScopedEnv(std::move(name), value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction. Throws
// std::runtime_error when it cannot be made.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/ovtest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder from " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` (a file or folder, may hold "/") inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file, or nothing when it cannot be opened.
inline std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's contents with `text`; false when it cannot be written.
inline bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Runs the test `testName` ("Suite.Name") of this test program once more, inside a new network
// namespace that has no routes (unshare -n), with OV_IN_EMPTY_NETNS=1 set so that the test knows
// where it is. std::nullopt when network namespaces are not available here; otherwise whether the
// test ran there and passed (a filter that matches nothing, or a skip, counts as a failure; the
// run's output is then shown on standard error).
inline std::optional<bool> runInEmptyNetworkNamespace(const std::string& testName) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return std::nullopt;
  auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "OV_IN_EMPTY_NETNS=1 unshare -n " + quoted(self) + " " +
                              quoted("--gtest_filter=" + testName) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  const bool passed = status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!passed) std::fprintf(stderr, "inside the namespace:\n%s", output.c_str());
  return passed;
}

}  // namespace ovtest
