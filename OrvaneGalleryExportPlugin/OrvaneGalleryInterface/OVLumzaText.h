// Small text helpers of the protocol client: ISO 8859-1 conversion, removal ignoring ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Ascii.h"

namespace OVText {

// UTF-8 to ISO 8859-1 bytes; characters above U+00FF and malformed sequences become '?'.
inline std::string utf8ToLatin1Lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      out.push_back('?');
      ++i;
      continue;
    }
    uint32_t cp = c & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    i += len;
  }
  return out;
}

// ISO 8859-1 bytes to UTF-8.
inline std::string latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Removes every occurrence of `part` (ignoring case), left to right.
inline std::string removeAllNoCase(std::string_view text, std::string_view part) {
  std::string out;
  size_t from = 0;
  for (size_t at = Platform::findIgnoringAsciiCase(text, part); at != std::string_view::npos;
       at = Platform::findIgnoringAsciiCase(text, part, from)) {
    out.append(text.substr(from, at - from));
    from = at + part.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace OVText
