#pragma once
// The platform log: syslog (facility user, identity "gallery-export" unless set), plus standard
// error when verbose. A sink installed by a test receives every line instead.
//
// Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace Platform {

enum class LogLevel { Debug, Info, Notice, Warning, Error };

class Logger {
 public:
  using Sink = std::function<void(LogLevel level, std::string_view line)>;

  // Writes one line (a trailing newline is removed).
  static void log(LogLevel level, std::string_view line);
  static void log(std::string_view line) { log(LogLevel::Notice, line); }

  template <typename... Args>
  static void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  static void setVerbose(bool verbose);
  static bool verbose();
  static void setIdentity(std::string identity);

  // Replaces the sink; lines then go only to it. An empty sink restores syslog. Returns the
  // previous sink.
  static Sink setSink(Sink sink);
};

// Collects log lines while alive (tests).
class LogCapture {
 public:
  LogCapture() {
    previous_ = Logger::setSink([this](LogLevel, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { Logger::setSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Logger::Sink previous_;
};

}  // namespace Platform
