// TiffFixture.h - builds small TIFF structures and JPEG files around them for the tests.
#ifndef TESTS_IMAGE_LIBRARY_TIFF_FIXTURE_H
#define TESTS_IMAGE_LIBRARY_TIFF_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// One directory entry. `data` holds the values already in the file's byte order; when it is
// longer than 4 bytes the builder places it after the directory and stores its offset, unless
// `fixedField` is set, in which case the value field is exactly `field` (for bad offsets).
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  Bytes data;
  bool fixedField = false;
  uint32_t field = 0;
};

class Tiff {
 public:
  explicit Tiff(bool littleEndian) : le(littleEndian) {
    bytes = {static_cast<uint8_t>(le ? 'I' : 'M'), static_cast<uint8_t>(le ? 'I' : 'M')};
    append16(bytes, 42);
    append32(bytes, 8);  // IFD0 right after the header unless changed
  }

  Bytes u16(std::initializer_list<uint16_t> values) const {
    Bytes out;
    for (uint16_t v : values) append16(out, v);
    return out;
  }
  Bytes u32(std::initializer_list<uint32_t> values) const {
    Bytes out;
    for (uint32_t v : values) append32(out, v);
    return out;
  }
  Bytes rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> values) const {
    Bytes out;
    for (auto [n, d] : values) {
      append32(out, n);
      append32(out, d);
    }
    return out;
  }
  Bytes doubles(std::initializer_list<double> values) const {
    Bytes out;
    for (double v : values) {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      if (le) {
        append32(out, static_cast<uint32_t>(bits));
        append32(out, static_cast<uint32_t>(bits >> 32));
      } else {
        append32(out, static_cast<uint32_t>(bits >> 32));
        append32(out, static_cast<uint32_t>(bits));
      }
    }
    return out;
  }
  Bytes floats(std::initializer_list<float> values) const {
    Bytes out;
    for (float v : values) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      append32(out, bits);
    }
    return out;
  }
  static Bytes text(const std::string& s) {  // with its terminating zero
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
  }

  // Appends a directory (and the out-of-line data of its entries) and returns its offset.
  uint32_t addIFD(const std::vector<Entry>& entries, uint32_t next = 0) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    const auto offset = static_cast<uint32_t>(bytes.size());
    append16(bytes, static_cast<uint16_t>(entries.size()));
    std::vector<std::size_t> fieldPositions;
    for (const Entry& e : entries) {
      append16(bytes, e.tag);
      append16(bytes, e.type);
      append32(bytes, e.count);
      fieldPositions.push_back(bytes.size());
      Bytes field(4, 0);
      if (e.fixedField) {
        field = u32({e.field});
      } else if (e.data.size() <= 4) {
        std::copy(e.data.begin(), e.data.end(), field.begin());
      }
      bytes.insert(bytes.end(), field.begin(), field.end());
    }
    append32(bytes, next);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.fixedField || e.data.size() <= 4) continue;
      if (bytes.size() % 2 != 0) bytes.push_back(0);
      patch32(fieldPositions[i], static_cast<uint32_t>(bytes.size()));
      bytes.insert(bytes.end(), e.data.begin(), e.data.end());
    }
    return offset;
  }

  // Offset of entry i's value field in the directory at ifdOffset.
  static std::size_t fieldOf(uint32_t ifdOffset, std::size_t i) { return ifdOffset + 2 + 12 * i + 8; }
  // Offset of the link after a directory of n entries.
  static std::size_t linkOf(uint32_t ifdOffset, std::size_t n) { return ifdOffset + 2 + 12 * n; }

  void patch32(std::size_t at, uint32_t v) {
    Bytes b;
    append32(b, v);
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void setIFD0(uint32_t offset) { patch32(4, offset); }

  bool le;
  Bytes bytes;

 private:
  void append16(Bytes& out, uint16_t v) const {
    if (le) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  void append32(Bytes& out, uint32_t v) const {
    if (le) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
};

// A marker segment: FF code, big-endian length (payload + 2), payload.
inline Bytes segment(uint8_t code, const Bytes& payload) {
  Bytes out = {0xFF, code, static_cast<uint8_t>((payload.size() + 2) >> 8),
               static_cast<uint8_t>(payload.size() + 2)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes exifPayload(const Bytes& tiff) {
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

inline Bytes jfifPayload() { return {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}; }

// Baseline frame header payload: 8-bit, height, width, 3 components.
inline Bytes framePayload(uint16_t width, uint16_t height) {
  return {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
          static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3,
          1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}

// SOI, the given segments, then a baseline frame header and EOI (no image data: the scanner and
// the tag reader stop at the frame header).
inline Bytes jpeg(const std::vector<Bytes>& segments, uint16_t width = 64, uint16_t height = 48,
                  uint8_t frameCode = 0xC0) {
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  const Bytes frame = segment(frameCode, framePayload(width, height));
  out.insert(out.end(), frame.begin(), frame.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace fixture

#endif  // TESTS_IMAGE_LIBRARY_TIFF_FIXTURE_H
