/*
 * Splits text into views of the caller's buffer, keeping empty pieces, so "a,,b" gives three and
 * empty text gives one.
 */
#include "Platform/Text.h"

namespace Platform {

std::vector<std::string_view> splitString(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace Platform
