/*
 * Checks text while it is being typed and converts between text and number values. The longer
 * partial check hands the text to the shorter one and copies a replacement back over the caller's
 * string. NumberFormatter reads text as a whole number first and as a floating-point one only when
 * that does not use up the text, then applies the optional inclusive limits.
 */
#include "Platform/UI/Formatter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace Platform::UI {

bool Formatter::isPartialStringValid(std::string& partialString, TextRange& /*proposedSelectedRange*/,
                                     const std::string& /*originalString*/,
                                     TextRange /*originalSelectedRange*/,
                                     std::optional<std::string>* errorDescription) const {
  std::optional<std::string> replacement;
  const bool ok = isPartialStringValid(partialString, &replacement, errorDescription);
  // A replacement counts only on refusal; TextField::typeText notices the changed string and takes
  // it although the result is false.
  if (!ok && replacement) partialString = *replacement;
  return ok;
}

bool Formatter::isPartialStringValid(const std::string& /*partialString*/,
                                     std::optional<std::string>* /*newEditingString*/,
                                     std::optional<std::string>* /*errorDescription*/) const {
  return true;
}

std::optional<std::string> NumberFormatter::stringForObjectValue(const ObjectValue& value) const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  return std::nullopt;
}

bool NumberFormatter::getObjectValue(ObjectValue& value, const std::string& text,
                                     std::optional<std::string>* errorDescription) const {
  const auto fail = [&](const char* why) {
    if (errorDescription) *errorDescription = why;
    return false;
  };
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return fail("Invalid number");
  const auto last = text.find_last_not_of(" \t");
  const std::string body = text.substr(first, last - first + 1);
  const char* begin = body.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE must be cleared first.
  errno = 0;
  const long long whole = std::strtoll(begin, &end, 10);
  // "42" ends here as an integer, while "4.5" stops at the point and goes on to strtod. An integer
  // too large for long long fails here instead of becoming a rounded double.
  if (end != begin && *end == '\0') {
    if (errno == ERANGE) return fail("Number out of range");
    const auto n = static_cast<std::int64_t>(whole);
    if ((minimum_ && n < *minimum_) || (maximum_ && n > *maximum_)) return fail("Number out of range");
    value = n;
    return true;
  }
  errno = 0;
  const double real = std::strtod(begin, &end);
  // strtod also reads "inf" and "nan", which isfinite turns away.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(real)) {
    return fail("Invalid number");
  }
  if ((minimum_ && real < static_cast<double>(*minimum_)) ||
      (maximum_ && real > static_cast<double>(*maximum_))) {
    return fail("Number out of range");
  }
  value = real;
  return true;
}

}  // namespace Platform::UI
