// Filling the "%@" placeholders of localized texts, which are written as object formats.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Replaces each "%@" of `format` in turn by the next of `objects` (an empty text once they run
// out) and "%%" by "%"; every other character, other "%" sequences included, stays as it is.
std::string formatWithObjects(std::string_view format, std::initializer_list<std::string_view> objects);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
