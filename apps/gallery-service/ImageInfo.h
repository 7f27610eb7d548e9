// Picture size of a stored JPEG, read from its frame header, for the album list's thumbnails.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace gallery {

// (width, height) from the first SOFn marker within the file's first 1 MiB; none for a file that
// is not a JPEG or whose markers do not add up.
std::optional<std::pair<int, int>> jpegDimensions(const std::filesystem::path& file);

}  // namespace gallery
