#pragma once
// Splitting text at a separator byte.

#include <string_view>
#include <vector>

namespace Platform {

// The parts of text between separators, in order, empty parts included: "a..b" at '.' gives
// "a", "", "b"; text without the separator (and empty text) gives one part, the text itself.
// The parts view text, so they live only as long as it does.
std::vector<std::string_view> splitString(std::string_view text, char separator);

}  // namespace Platform
