// The client's log lines: lines always written to the platform log, and the debug trace written
// only while the process-wide debug flag is on (OVLumzaUpload::enableDebugLogging).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "OVLumzaUpload.h"
#include "Platform/Logger.h"

namespace OVTrace {

inline void logLine(std::string_view line) {
  Platform::Logger::log(Platform::LogLevel::Notice, line);
}

template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (OVLumzaUpload::debugLoggingEnabled()) {
    Platform::Logger::log(Platform::LogLevel::Debug,
                          fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace OVTrace
