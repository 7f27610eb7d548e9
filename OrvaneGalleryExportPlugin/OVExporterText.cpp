// Making outside text valid UTF-8.
#include "OVExporterText.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "OVTextFormat.h"
#include "Platform/UI/Utf16.h"

namespace OVExporterText {
namespace {

// Drops everything but ASCII letters and digits, so different spellings of one codeset compare
// equal: "UTF-8", "utf8" and "UTF_8" all give "utf8".
std::string lowerAlnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string localeCodeset() {
  // An empty variable counts as unset. The first non-empty one decides even when it names no
  // codeset: LC_ALL=C yields an empty result and LANG is not consulted.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return codesetOfLocale(value);
  }
  return std::string();
}

// The text converted from `codeset` to UTF-8; none when the conversion is not possible.
std::optional<std::string> convertFrom(const std::string& codeset, std::string_view text) {
  iconv_t cd = iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four output bytes per input byte plus 16 spare, so 10 bytes get 56. If that were too
  // small, iconv would return -1 and the conversion would count as failed.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // Invalid or incomplete input also ends here; a partly converted text is never returned.
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string codesetOfLocale(std::string_view locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return std::string();
  std::string_view rest = locale.substr(dot + 1);
  const std::size_t at = rest.find('@');
  if (at != std::string_view::npos) rest = rest.substr(0, at);
  return std::string(rest);
}

std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  const std::string codeset = localeCodeset();
  // A UTF-8 locale is skipped because the text has just failed as UTF-8.
  if (!codeset.empty() && lowerAlnum(codeset) != "utf8") {
    if (auto converted = convertFrom(codeset, text)) return *converted;
  }
  return Platform::UI::toUtf8(Platform::UI::toUtf16(text));
}

}  // namespace OVExporterText
