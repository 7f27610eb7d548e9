/*
 * Finds a JPEG's pixel size without decoding the picture: after checking the two start bytes it
 * hops from segment to segment by their stated lengths until a frame header turns up, and gives no
 * value as soon as the bytes stop making sense.
 */
#include "ImageInfo.h"

#include <array>
#include <cstdint>
#include <fstream>

namespace gallery {

std::optional<std::pair<int, int>> jpegDimensions(const std::filesystem::path& file) {
  // Walks the marker segments with seeks, so only a few bytes per segment are read.
  constexpr int kMaxSegments = 256;
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 9> b{};
  auto read = [&](std::size_t n) {
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
  };
  if (!in || !read(2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    if (!read(2) || b[0] != 0xFF) return std::nullopt;
    unsigned char marker = b[1];
    while (marker == 0xFF) {  // fill bytes before the marker code
      if (!read(1)) return std::nullopt;
      marker = b[0];
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // Once the scan (0xDA) starts, compressed data follows that length hops cannot cross, so a
    // frame header must have come before it.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (!read(2)) return std::nullopt;
    std::size_t length = (std::size_t{b[0]} << 8) | b[1];
    if (length < 2) return std::nullopt;
    // 0xC4, 0xC8 and 0xCC sit inside the SOF range but do not start a frame.
    bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC;
    if (isFrame) {
      if (length < 7 || !read(5)) return std::nullopt;
      int height = (b[1] << 8) | b[2];
      int width = (b[3] << 8) | b[4];
      if (width == 0 || height == 0) return std::nullopt;
      return std::make_pair(width, height);
    }
    // The length counts its own two bytes, which are already read: 00 10 means 16, so 14 bytes are
    // skipped.
    in.seekg(static_cast<std::streamoff>(length - 2), std::ios::cur);
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace gallery
