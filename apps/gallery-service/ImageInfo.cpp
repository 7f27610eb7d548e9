#include "ImageInfo.h"

#include <cstdint>
#include <fstream>
#include <vector>

namespace gallery {

std::optional<std::pair<int, int>> jpegDimensions(const std::filesystem::path& file) {
  constexpr std::size_t kScanLimit = 1 << 20;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> buf(kScanLimit);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  const std::size_t size = static_cast<std::size_t>(in.gcount());
  if (size < 4 || buf[0] != 0xFF || buf[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= size) {
    if (buf[pos] != 0xFF) return std::nullopt;
    unsigned char marker = buf[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    std::size_t length = (std::size_t{buf[pos + 2]} << 8) | buf[pos + 3];
    if (length < 2) return std::nullopt;
    bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC;
    if (isFrame) {
      if (length < 7 || size - pos < 9) return std::nullopt;
      int height = (buf[pos + 5] << 8) | buf[pos + 6];
      int width = (buf[pos + 7] << 8) | buf[pos + 8];
      if (width == 0 || height == 0) return std::nullopt;
      return std::make_pair(width, height);
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end or scan before any frame
    if (length > size - pos - 2) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace gallery
