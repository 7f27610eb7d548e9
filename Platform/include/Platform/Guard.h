#pragma once
// Calls into code we do not control (handlers, callbacks) run inside a guard: an exception that
// escapes is logged as "<prefix> raised exception <type> with reason <what>" and goes no further.

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace Platform {

// The readable name of a type ("std::runtime_error"); the raw name when it cannot be demangled.
std::string demangledTypeName(const std::type_info& type);

// Logs the exception being handled (call only inside a catch block) in the guard's line format.
void logEscapedException(std::string_view prefix);

// Runs fn(); returns false (and logs) when an exception escaped from it.
template <typename Fn>
bool guarded(std::string_view prefix, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    logEscapedException(prefix);
  }
  return false;
}

}  // namespace Platform
