#pragma once
// ASCII-only text helpers: letter case folding and comparisons that ignore it. Bytes outside
// A-Z / a-z are left as they are, whatever the locale, so UTF-8 text passes through unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Position of `part` in `text` ignoring ASCII letter case, searching from `from`; npos when absent.
constexpr std::size_t findIgnoringAsciiCase(std::string_view text, std::string_view part,
                                            std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  if (part.empty()) return from;
  for (std::size_t i = from; i + part.size() <= text.size(); ++i) {
    if (equalsIgnoringAsciiCase(text.substr(i, part.size()), part)) return i;
  }
  return std::string_view::npos;
}

}  // namespace Platform
