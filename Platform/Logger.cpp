/*
 * Sends each log line to an installed sink alone or, without one, to syslog and in verbose mode
 * also to standard error. One process-wide state, guarded by a single mutex, holds the sink, the
 * flags and the identity. The syslog connection opens on the first line that needs it, and a
 * change of identity closes it so that the next line reopens it under the new name.
 */
#include "Platform/Logger.h"

#include <syslog.h>

#include <cstdio>

namespace Platform {
namespace {

struct LoggerState {
  std::mutex mutex;
  bool verbose = false;
  bool opened = false;
  std::string identity = "gallery-export";
  Logger::Sink sink;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return LOG_DEBUG;
    case LogLevel::Info: return LOG_INFO;
    case LogLevel::Notice: return LOG_NOTICE;
    case LogLevel::Warning: return LOG_WARNING;
    case LogLevel::Error: return LOG_ERR;
  }
  return LOG_NOTICE;
}

}  // namespace

void Logger::log(LogLevel level, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink) {
    // The sink runs with the mutex held, so calls to it are serialized and it must not call Logger
    // itself.
    s.sink(level, line);
    return;
  }
  if (!s.opened) {
    // openlog keeps the pointer: the identity string lives as long as the state.
    openlog(s.identity.c_str(), LOG_PID, LOG_USER);
    s.opened = true;
  }
  // The precision bounds the read, because a string_view need not end in a null character.
  syslog(syslogPriority(level), "%.*s", static_cast<int>(line.size()), line.data());
  if (s.verbose) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void Logger::setVerbose(bool verbose) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().verbose = verbose;
}

bool Logger::verbose() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().verbose;
}

void Logger::setIdentity(std::string identity) {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.opened) {
    // Must come before the identity is replaced, since syslog still points at the old characters.
    closelog();
    s.opened = false;
  }
  s.identity = std::move(identity);
}

Logger::Sink Logger::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(state().mutex);
  Sink previous = std::move(state().sink);
  state().sink = std::move(sink);
  return previous;
}

}  // namespace Platform
