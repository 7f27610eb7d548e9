/*
 * Logs the exception now being handled, with its demangled type name and message, or with
 * placeholder text when it does not derive from std::exception.
 */
#include "Platform/Guard.h"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>

#include "Platform/Logger.h"

namespace Platform {

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : type.name();
  std::free(name);
  return result;
}

void logEscapedException(std::string_view prefix) {
  std::string type = "unknown exception";
  std::string reason = "(none)";
  try {
    // Rethrowing needs an active exception, so call this inside a catch handler; otherwise the
    // program terminates.
    throw;
  } catch (const std::exception& e) {
    type = demangledTypeName(typeid(e));
    reason = e.what();
  } catch (...) {
  }
  Logger::log(LogLevel::Notice, fmt::format("{} raised exception {} with reason {}", prefix, type, reason));
}

}  // namespace Platform
