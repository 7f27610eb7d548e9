// Picture size of a stored JPEG, read from its frame header, for the album list's thumbnails.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace gallery {

// (width, height) from the first SOFn marker (at most 256 segments in); none for a file that
// is not a JPEG or whose markers do not add up.
std::optional<std::pair<int, int>> jpegDimensions(const std::filesystem::path& file);

}  // namespace gallery
