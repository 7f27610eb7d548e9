// Test helpers for the APP1 writer: a file's tag lists read with the library, its thumbnail, a
// new APP1 spliced in place of the old one, and the entries of two reads put side by side.
#ifndef TESTS_IMAGE_LIBRARY_APP1_SPLICE_H
#define TESTS_IMAGE_LIBRARY_APP1_SPLICE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ExifParser.h"
#include "ExifTagList.h"

namespace app1test {

using Bytes = std::vector<uint8_t>;

// The directories of an EXIF JPEG in memory, read through the parser.
struct ReadBack {
  Bytes bytes;  // the parser views these
  ExifParser parser;
  int status = 0;
  ExifTagList ifd0, exif, interop, gps, ifd1;

  explicit ReadBack(Bytes b) : bytes(std::move(b)) {
    status = parser.OpenEXIFByBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    if (status != 0) return;
    const ExifSegmentRecord& r = parser.segments;
    const ExifIFDReadRules rules{};
    auto read = [&](int32_t at, ExifTagList& list, ExifTagLocation location) {
      if (at > 0) parser.ReadIFD(at, r.tiffHeaderOffset, list, location, rules);
    };
    read(r.ifd0Offset, ifd0, ExifTagLocationIFD0);
    read(r.exifIFDOffset, exif, ExifTagLocationExif);
    read(r.interopIFDOffset, interop, ExifTagLocationInterop);
    read(r.gpsIFDOffset, gps, ExifTagLocationGPS);
    read(r.ifd1Offset, ifd1, ExifTagLocationIFD1);
  }

  // The bytes at a TIFF offset, when they all lie in the data.
  Bytes tiffBytes(uint32_t offset, uint32_t size) const {
    const uint64_t at = static_cast<uint64_t>(parser.segments.tiffHeaderOffset) + offset;
    if (at > bytes.size() || size > bytes.size() - at) return {};
    return Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
  }
};

inline const ExifTagEntry* find(const ExifTagList& list, uint16_t tag) {
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    if (e->tag == tag) return e;
  }
  return nullptr;
}

inline int64_t integer(const ExifTagList& list, uint16_t tag) {
  const ExifTagEntry* e = find(list, tag);
  return e == nullptr ? -1 : e->integerAt(0);
}

// `file` with the bytes [offset, offset + length) replaced by `segment`.
inline Bytes splice(const Bytes& file, std::size_t offset, std::size_t length, const Bytes& segment) {
  Bytes out(file.begin(), file.begin() + static_cast<long>(offset));
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), file.begin() + static_cast<long>(offset + length), file.end());
  return out;
}

// One entry as comparable data: tag, type, count, the value bytes (host order), the rational
// pairs, and for a type that keeps no value its raw value field.
using Canonical = std::tuple<uint16_t, uint16_t, uint32_t, Bytes, std::vector<uint32_t>, Bytes>;

inline Canonical canonical(const ExifTagEntry& e, bool withValue = true) {
  Bytes value;
  std::vector<uint32_t> pairs;
  Bytes raw;
  if (withValue) {
    if (e.value) value.assign(e.value.get(), e.value.get() + e.valueSize());
    if (e.rationals) pairs.assign(e.rationals.get(), e.rationals.get() + 2 * static_cast<std::size_t>(e.count));
    if (ExifTypeFileSize(e.type) == 0) raw.assign(e.valueField, e.valueField + 4);
  }
  return {e.tag, e.type, e.count, value, pairs, raw};
}

// The entries of a list, sorted; the values of the tags in `offsets` (pointers) are left out.
inline std::vector<Canonical> entries(const ExifTagList& list, const std::vector<uint16_t>& offsets = {}) {
  std::vector<Canonical> out;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    const bool pointer = std::find(offsets.begin(), offsets.end(), e->tag) != offsets.end();
    out.push_back(canonical(*e, !pointer));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace app1test

#endif  // TESTS_IMAGE_LIBRARY_APP1_SPLICE_H
