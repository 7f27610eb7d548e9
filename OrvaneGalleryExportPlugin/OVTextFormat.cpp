/*
 * Fills object placeholders in one left-to-right pass, and tests UTF-8 by converting it to UTF-16
 * and back.
 */
#include "OVTextFormat.h"

#include "Platform/UI/Utf16.h"

std::string formatWithObjects(std::string_view format, std::initializer_list<std::string_view> objects) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = objects.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no partner and is copied as it is.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        // Inserted text is not scanned again, so an object containing "%@" uses up no further
        // object.
        if (next != objects.end()) out.append(*next++);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  // A valid text survives the round trip through UTF-16 unchanged; bad bytes become U+FFFD.
  return Platform::UI::toUtf8(Platform::UI::toUtf16(bytes)) == bytes;
}
