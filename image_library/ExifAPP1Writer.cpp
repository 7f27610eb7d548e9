// ExifAPP1Writer.cpp - the EXIF APP1 segment: entries turned into bytes, directories laid out
// one after another, pointers set from the layout, the thumbnail fitted into the segment.
#include "ExifAPP1Writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "ExifParser.h"
#include "nifexif.h"

namespace {

constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagDateTimeOriginal = 36867;
constexpr uint16_t kTagDateTimeDigitized = 36868;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagPlanarConfiguration = 284;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTagJPEGInterchangeFormat = 513;
constexpr uint16_t kTagJPEGInterchangeFormatLength = 514;
constexpr uint16_t kTagYCbCrPositioning = 531;
constexpr uint16_t kTagExifVersion = 36864;
constexpr uint16_t kTagComponentsConfiguration = 37121;
constexpr uint16_t kTagFlashpixVersion = 40960;
constexpr uint16_t kTagColorSpace = 40961;
// Tags 1 and 2 carry this meaning in the Interoperability directory alone; the GPS directory uses
// the same numbers for latitude tags, so they are looked up and set in the one directory they
// belong to.
constexpr uint16_t kTagInteropIndex = 1;
constexpr uint16_t kTagInteropVersion = 2;

// Bytes before the TIFF header in the segment: marker, length, "Exif\0\0".
constexpr std::size_t kSegmentHeaderSize = 10;
// Byte order mark (2), the number 42 (2) and the offset of IFD0 (4), which puts IFD0 at TIFF
// offset 8.
constexpr std::size_t kTiffHeaderSize = 8;
// Nothing larger than a segment is ever built: sizes beyond this stop the build early.
constexpr uint64_t kMaxTiffSize = kExifAPP1MaxSegmentSize - kSegmentHeaderSize;

// Stores integers byte by byte with shifts, so the result depends neither on the host's byte order
// nor on the alignment of `p`.
class ByteOrder {
 public:
  explicit ByteOrder(bool little) : little_(little) {}
  void put16(uint8_t* p, uint16_t v) const {
    // For 0x1234 the low byte 0x34 is handled first: it goes to p[0] when little-endian and to
    // p[1] when big-endian.
    for (int i = 0; i < 2; ++i) p[little_ ? i : 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void put32(uint8_t* p, uint32_t v) const {
    for (int i = 0; i < 4; ++i) p[little_ ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void put64(uint8_t* p, uint64_t v) const {
    for (int i = 0; i < 8; ++i) p[little_ ? i : 7 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  bool little() const { return little_; }

 private:
  bool little_;
};

struct OutDirectory;

// One entry as it will be written: its value bytes already in the target byte order.
struct OutEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  // The number of values, not of bytes: one RATIONAL has count 1 and 8 bytes.
  uint32_t count = 0;
  std::vector<uint8_t> bytes;           // the value (inline when 4 bytes or less)
  std::unique_ptr<OutDirectory> sub;    // written in the data area; the value is its offset
};

struct OutDirectory {
  std::vector<OutEntry> entries;
};

// TIFF values start at even offsets, so an odd size takes one filler byte: 5 becomes 6, 6 stays 6.
uint64_t padded(uint64_t n) { return n + (n & 1); }

// An entry of a type outside the twelve has no known size: nothing can say where its value
// lies, and readers give up on a directory that holds one (some on all that follows it), so it
// is never written.
bool isWritableEntry(const ExifTagEntry& e) { return ExifTypeFileSize(e.type) != 0; }

// Declared ahead because it and directorySize call each other for nested directories.
uint64_t outOfLineSize(const OutEntry& e);

// The entry count (2), 12 bytes an entry, the link to the next directory (4), then the out-of-line
// values. Two entries, one with a 20-byte value, take 2 + 24 + 4 + 20 = 50. It has to agree with
// what emit writes, since the offsets of everything that follows come from it. The sum is always
// even, so directories placed one after another stay at even offsets.
uint64_t directorySize(const OutDirectory& d) {
  uint64_t size = 2 + 12 * static_cast<uint64_t>(d.entries.size()) + 4;
  for (const OutEntry& e : d.entries) size += outOfLineSize(e);
  return size;
}

uint64_t outOfLineSize(const OutEntry& e) {
  // A nested directory takes precedence over `bytes`: its offset fills the value field, as in
  // emit.
  if (e.sub) return directorySize(*e.sub);
  if (e.bytes.size() <= 4) return 0;
  return padded(e.bytes.size());
}

// The float the reader gives for a stored pair; the pair stands for the entry's value as long
// as the value is still exactly this float.
float quotientOf(uint32_t numerator, uint32_t denominator, bool isSigned) {
  double q = 0;
  if (!isSigned) {
    // A denominator of zero divides by 1, so 5/0 gives 5.
    q = static_cast<double>(numerator) / (denominator == 0 ? 1.0 : denominator);
  } else {
    const auto n = static_cast<int32_t>(numerator);
    const auto d = static_cast<int32_t>(denominator);
    q = static_cast<double>(n) / (d == 0 ? 1.0 : static_cast<double>(d));
  }
  return static_cast<float>(q);
}

// Compares bits, not numbers: 0.0 and -0.0 differ, and a NaN equals an identical NaN.
bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Works in two stages: fromList turns a tag list into an OutDirectory through fromEntry and
// writeValues, and emit later writes that directory at an offset. In between, callers may add,
// drop or patch entries. It keeps a reference to the ByteOrder, which must outlive it.
class Builder {
 public:
  explicit Builder(const ByteOrder& order) : order_(order) {}

  // The entry's value bytes in the target order; false when they would not fit in a segment.
  bool fromEntry(const ExifTagEntry& e, OutEntry& out, int depth) const {
    out.tag = e.tag;
    out.type = e.type;
    out.count = e.count;
    const uint32_t fileSize = ExifTypeFileSize(e.type);
    // Multiplied in 64 bits, because a damaged count can pass 32 bits: 0x80000000 RATIONALs would
    // be 2^34 bytes. The limit is checked before the buffer is allocated.
    const uint64_t total = static_cast<uint64_t>(e.count) * fileSize;
    if (total > kMaxTiffSize) return false;
    out.bytes.assign(static_cast<std::size_t>(total), 0);
    // writeValues reads by count without checking a length, so it runs only when the held size
    // matches. The size in memory can differ from the one in the file: a RATIONAL is held as a
    // 4-byte float and written as 8 bytes. On a mismatch the entry keeps its type and count, and
    // its value is zeros.
    const bool haveValue = e.value && e.valueSize() == static_cast<std::size_t>(e.count) *
                                                           ExifTypeValueSize(e.type);
    if (haveValue) writeValues(e, out.bytes.data());
    if (e.subList && !e.subList->empty() && e.count == 1 &&
        (e.type == kExifTypeLong || e.type == kExifTypeSLong) && depth < kExifMaxSubDirectoryDepth) {
      // The nested list becomes a directory of its own, whose offset emit puts in the value field.
      // The depth limit ends the recursion however deep the lists nest.
      out.sub = std::make_unique<OutDirectory>();
      if (!fromList(*e.subList, *out.sub, depth + 1)) return false;
    }
    return true;
  }

  // Every entry of the list, sorted by tag (stable), but those of an unknown type.
  bool fromList(const ExifTagList& list, OutDirectory& d, int depth) const {
    // The walk is bounded by the list's count as well as by its links, so it ends even if the
    // links form a circle.
    int32_t walked = 0;
    for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr && walked < list.count;
         e = list.getNextTagEntry(e), ++walked) {
      if (!isWritableEntry(*e)) continue;
      OutEntry out;
      if (!fromEntry(*e, out, depth)) return false;
      d.entries.push_back(std::move(out));
      // Checked as entries are added, so an overlong list stops the build early instead of being
      // collected whole.
      if (12 * d.entries.size() > kMaxTiffSize) return false;
    }
    sortEntries(d);
    return true;
  }

  // TIFF asks for ascending tags. Entries appended after fromList break that order, so whoever
  // adds some must sort again before emit; entries with equal tags keep their relative order.
  static void sortEntries(OutDirectory& d) {
    std::stable_sort(d.entries.begin(), d.entries.end(),
                     [](const OutEntry& a, const OutEntry& b) { return a.tag < b.tag; });
  }

  // Values missing from `values` stay zero, and only 2-byte and 4-byte types are filled. A SHORT
  // keeps just the low 16 bits, so a value that may be larger needs its type chosen by
  // integerTypeFor first.
  OutEntry integerEntry(uint16_t tag, uint16_t type, uint32_t count,
                        const std::vector<uint32_t>& values) const {
    OutEntry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    const uint32_t size = ExifTypeFileSize(type);
    e.bytes.assign(static_cast<std::size_t>(count) * size, 0);
    for (uint32_t i = 0; i < count && i < values.size(); ++i) {
      if (size == 2) order_.put16(e.bytes.data() + 2 * i, static_cast<uint16_t>(values[i]));
      if (size == 4) order_.put32(e.bytes.data() + 4 * i, values[i]);  // LONG or SLONG
    }
    return e;
  }

  // The count is the number of bytes, so this suits one-byte types such as ASCII and UNDEFINED.
  // The terminating NUL of an ASCII value must be part of `bytes`.
  OutEntry bytesEntry(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes) const {
    OutEntry e;
    e.tag = tag;
    e.type = type;
    e.count = static_cast<uint32_t>(bytes.size());
    e.bytes = bytes;
    return e;
  }

  // 72 is written as 1207959552/16777216, the form encodeExifRational gives.
  OutEntry rationalEntry(uint16_t tag, float value) const {
    OutEntry e;
    e.tag = tag;
    e.type = kExifTypeRational;
    e.count = 1;
    e.bytes.assign(8, 0);
    const ExifRationalPair pair = encodeExifRational(value, false);
    order_.put32(e.bytes.data(), pair.numerator);
    order_.put32(e.bytes.data() + 4, pair.denominator);
    return e;
  }

  // Patches an entry once the layout is known. The nested directory has to go, because emit would
  // write it in preference to the bytes. A 4-byte value sits inside the entry, so patching a
  // pointer that was already a plain 4-byte value moves nothing in the layout.
  void setPointer(OutEntry& e, uint32_t value) const {
    if (e.type != kExifTypeSLong) e.type = kExifTypeLong;
    e.count = 1;
    e.sub.reset();
    e.bytes.assign(4, 0);
    order_.put32(e.bytes.data(), value);
  }

  // Writes the directory at TIFF offset `at` into tiff (already large enough).
  void emit(const OutDirectory& d, uint32_t at, uint32_t next, uint8_t* tiff) const {
    order_.put16(tiff + at, static_cast<uint16_t>(d.entries.size()));
    // Out-of-line data starts right after the next-directory link. With `at` 8 and two entries,
    // the entries start at 10, the link is at 34 and the data at 38.
    uint64_t data = at + 2 + 12 * static_cast<uint64_t>(d.entries.size()) + 4;
    uint8_t* entry = tiff + at + 2;
    for (const OutEntry& e : d.entries) {
      order_.put16(entry, e.tag);
      order_.put16(entry + 2, e.type);
      order_.put32(entry + 4, e.count);
      std::memset(entry + 8, 0, 4);
      if (e.sub) {
        order_.put32(entry + 8, static_cast<uint32_t>(data));
        // The nested directory is written with its own out-of-line values directly behind it, so
        // the cursor then moves by its whole directorySize. Its link is 0, as it belongs to no
        // chain.
        emit(*e.sub, static_cast<uint32_t>(data), 0, tiff);
        data += directorySize(*e.sub);
      } else if (e.bytes.size() <= 4) {
        // Short values stand at the start of the field in both byte orders: a big-endian SHORT 3
        // gives 00 03 00 00.
        std::memcpy(entry + 8, e.bytes.data(), std::min<std::size_t>(e.bytes.size(), 4));
      } else {
        order_.put32(entry + 8, static_cast<uint32_t>(data));
        std::memcpy(tiff + data, e.bytes.data(), e.bytes.size());
        // The filler is written explicitly because the buffer may hold earlier content when
        // writeExifDirectory passes it in.
        if (e.bytes.size() & 1) tiff[data + e.bytes.size()] = 0;
        data += padded(e.bytes.size());
      }
      entry += 12;
    }
    // `entry` now points just past the last entry, where the link to the next directory belongs; 0
    // ends the chain.
    order_.put32(entry, next);
  }

 private:
  // Converts values from host order in memory to the target order. They are copied out with memcpy
  // because the value buffer is plain bytes with no alignment to rely on. The caller must have
  // checked that the buffer holds `count` values.
  void writeValues(const ExifTagEntry& e, uint8_t* out) const {
    const unsigned char* v = e.value.get();
    const uint32_t n = e.count;
    switch (e.type) {
      case kExifTypeByte:
      case kExifTypeAscii:
      case kExifTypeSByte:
      case kExifTypeUndefined:
        std::memcpy(out, v, n);
        break;
      case kExifTypeShort:
      case kExifTypeSShort:
        for (uint32_t i = 0; i < n; ++i) {
          uint16_t x;
          std::memcpy(&x, v + 2 * static_cast<std::size_t>(i), 2);
          order_.put16(out + 2 * static_cast<std::size_t>(i), x);
        }
        break;
      case kExifTypeLong:
      case kExifTypeSLong:
      // A FLOAT moves as its 32 bits, so even a NaN keeps its exact pattern.
      case kExifTypeFloat:
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t x;
          std::memcpy(&x, v + 4 * static_cast<std::size_t>(i), 4);
          order_.put32(out + 4 * static_cast<std::size_t>(i), x);
        }
        break;
      case kExifTypeDouble:
        for (uint32_t i = 0; i < n; ++i) {
          uint64_t x;
          std::memcpy(&x, v + 8 * static_cast<std::size_t>(i), 8);
          order_.put64(out + 8 * static_cast<std::size_t>(i), x);
        }
        break;
      case kExifTypeRational:
      case kExifTypeSRational: {
        const bool isSigned = e.type == kExifTypeSRational;
        for (uint32_t i = 0; i < n; ++i) {
          float f;
          std::memcpy(&f, v + 4 * static_cast<std::size_t>(i), 4);
          ExifRationalPair pair;
          uint32_t num = 0, den = 0;
          // An untouched value keeps the pair it was read with: 1/3 stays 1/3 rather than becoming
          // 357913952/1073741824. Once the float has been changed, the old pair no longer gives it
          // and a new one is made.
          if (e.rationalAt(i, num, den) && sameFloat(quotientOf(num, den, isSigned), f)) {
            pair = {num, den};
          } else {
            pair = encodeExifRational(f, isSigned);
          }
          order_.put32(out + 8 * static_cast<std::size_t>(i), pair.numerator);
          order_.put32(out + 8 * static_cast<std::size_t>(i) + 4, pair.denominator);
        }
        break;
      }
      default:
        break;
    }
  }

  const ByteOrder& order_;
};

// Index of the first entry with `tag`, or none.
std::optional<std::size_t> findTag(const OutDirectory& d, uint16_t tag) {
  // With duplicate tags the first one counts. The index is valid only until entries are added,
  // removed or sorted.
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    if (d.entries[i].tag == tag) return i;
  }
  return std::nullopt;
}

void removeTag(OutDirectory& d, uint16_t tag) {
  std::erase_if(d.entries, [tag](const OutEntry& e) { return e.tag == tag; });
}

// Puts `e` in place of every entry with its tag.
void replaceTag(OutDirectory& d, OutEntry e) {
  // The new entry goes to the end, so the directory is out of order until sortEntries runs.
  removeTag(d, e.tag);
  d.entries.push_back(std::move(e));
}

// The type an integer tag is written with: the type it already has when that is SHORT or LONG
// and holds the value, else `preferred` (LONG when the value needs it).
uint16_t integerTypeFor(const OutDirectory& d, uint16_t tag, uint16_t preferred, uint32_t value) {
  // This looks at the entry about to be replaced, so it must run before replaceTag. With SHORT
  // preferred, 800 stays LONG where the tag was LONG and is SHORT where the tag was absent, while
  // 70000 becomes LONG even where the tag was SHORT.
  const auto at = findTag(d, tag);
  if (at) {
    const OutEntry& e = d.entries[*at];
    if (e.count == 1 && e.type == kExifTypeLong) return kExifTypeLong;
    if (e.count == 1 && e.type == kExifTypeShort && value <= 0xFFFF) return kExifTypeShort;
  }
  return preferred == kExifTypeShort && value > 0xFFFF ? kExifTypeLong : preferred;
}

// `count` is the full size with the NUL: "R98" with 4 gives R, 9, 8, 0. Shorter text is filled up
// with zeros, and longer text is cut at `count`.
std::vector<uint8_t> asciiBytes(const char* text, std::size_t count) {
  std::vector<uint8_t> b(count, 0);
  std::memcpy(b.data(), text, std::min(std::strlen(text), count));
  return b;
}

// The flags tell layOut and build alike which directories exist, so that space is reserved for
// exactly those that are emitted. IFD0 has no flag because it is written even when empty.
struct Directories {
  OutDirectory ifd0, exif, interop, gps, ifd1;
  bool writeExif = false, writeInterop = false, writeGps = false, writeIfd1 = false;
};

// Builds every directory but the pointers' values and the thumbnail's offset and size.
bool buildDirectories(const ExifAPP1Input& in, const Builder& b, Directories& d) {
  if (in.ifd0 && !b.fromList(*in.ifd0, d.ifd0, 0)) return false;
  if (in.exif && !b.fromList(*in.exif, d.exif, 0)) return false;
  // A damaged Interoperability directory is left out whole. The flag is kept so that the basic
  // tags further down do not take its place.
  const bool interopDamaged = in.interop && isDamagedExifDirectory(*in.interop);
  if (in.interop && !interopDamaged && !b.fromList(*in.interop, d.interop, 0)) return false;
  if (in.gps && !isDamagedExifDirectory(*in.gps) && !b.fromList(*in.gps, d.gps, 0)) return false;
  // Has to be asked now, since the pointer itself is removed a few lines below.
  const bool hadInteropPointer = findTag(d.exif, kExifTagInteropIFDPointer).has_value();
  // A pointer keeps the type it was read with when that is SLONG; any other becomes LONG.
  auto pointerType = [](const OutDirectory& dir, uint16_t tag) {
    const auto at = findTag(dir, tag);
    return at && dir.entries[*at].type == kExifTypeSLong && dir.entries[*at].count == 1
               ? kExifTypeSLong
               : kExifTypeLong;
  };
  const uint16_t exifPointerType = pointerType(d.ifd0, kExifTagExifIFDPointer);
  const uint16_t gpsPointerType = pointerType(d.ifd0, kExifTagGPSIFDPointer);
  const uint16_t interopPointerType = pointerType(d.exif, kExifTagInteropIFDPointer);
  // The old pointers hold offsets from where the tags were read. With them gone, a directory that
  // held nothing else counts as empty and is not written; fresh pointers are added below for the
  // directories that are.
  removeTag(d.ifd0, kExifTagExifIFDPointer);
  removeTag(d.ifd0, kExifTagGPSIFDPointer);
  removeTag(d.exif, kExifTagInteropIFDPointer);

  // Values that are not known are stored as blanks: an empty string for make and model, spaces for
  // the dates, whose 20 bytes are the fixed EXIF date length with its NUL.
  if (in.addRequiredTags) {
    if (!findTag(d.ifd0, kTagMake)) d.ifd0.entries.push_back(b.bytesEntry(kTagMake, kExifTypeAscii, {0}));
    if (!findTag(d.ifd0, kTagModel)) d.ifd0.entries.push_back(b.bytesEntry(kTagModel, kExifTypeAscii, {0}));
    for (uint16_t tag : {kTagDateTimeOriginal, kTagDateTimeDigitized}) {
      if (!findTag(d.exif, tag)) {
        d.exif.entries.push_back(b.bytesEntry(tag, kExifTypeAscii, asciiBytes("                   ", 20)));
      }
    }
  }
  // An Interoperability pointer with nothing to point to gets the basic Interoperability tags.
  if (hadInteropPointer && d.interop.entries.empty() && !interopDamaged) {
    d.interop.entries.push_back(b.bytesEntry(kTagInteropIndex, kExifTypeAscii, asciiBytes("R98", 4)));
    d.interop.entries.push_back(
        b.bytesEntry(kTagInteropVersion, kExifTypeUndefined, {'0', '1', '0', '0'}));
  }
  if (in.pixelWidth != 0 || in.pixelHeight != 0) {
    for (auto [tag, value] : {std::pair{kExifTagPixelXDimension, in.pixelWidth},
                              std::pair{kExifTagPixelYDimension, in.pixelHeight}}) {
      // Only dimension tags already present are updated, and a size of 0 leaves its tag as it was.
      if (value == 0 || !findTag(d.exif, tag)) continue;
      const uint16_t type = integerTypeFor(d.exif, tag, kExifTypeShort, value);
      replaceTag(d.exif, b.integerEntry(tag, type, 1, {value}));
    }
  }
  // Decided from the innermost directory outwards. An Interoperability directory needs a pointer
  // in the EXIF directory, which makes that one non-empty, which in turn needs a pointer in IFD0.
  // The pointers hold 0 until build knows the layout, but must be present now to be counted in the
  // sizes.
  d.writeInterop = !d.interop.entries.empty();
  d.writeGps = !d.gps.entries.empty();
  if (d.writeInterop) {
    d.exif.entries.push_back(b.integerEntry(kExifTagInteropIFDPointer, interopPointerType, 1, {0}));
  }
  d.writeExif = !d.exif.entries.empty();
  if (d.writeExif) {
    d.ifd0.entries.push_back(b.integerEntry(kExifTagExifIFDPointer, exifPointerType, 1, {0}));
  }
  if (d.writeGps) {
    d.ifd0.entries.push_back(b.integerEntry(kExifTagGPSIFDPointer, gpsPointerType, 1, {0}));
  }
  // IFD1 is not among these, as buildIfd1 and buildBareIfd1 fill it later.
  for (OutDirectory* dir : {&d.ifd0, &d.exif, &d.interop, &d.gps}) Builder::sortEntries(*dir);
  return true;
}

// IFD1 without thumbnail data: the list's entries but those that would locate bytes that are not
// written.
bool buildBareIfd1(const ExifAPP1Input& in, const Builder& b, OutDirectory& ifd1) {
  // build may come here after buildIfd1 has filled the directory for a thumbnail that then did not
  // fit, so it starts afresh from the input list.
  ifd1.entries.clear();
  if (in.ifd1 && !b.fromList(*in.ifd1, ifd1, 0)) return false;
  for (uint16_t tag : {kTagJPEGInterchangeFormat, kTagJPEGInterchangeFormatLength,
                       kTagStripOffsets, kTagStripByteCounts}) {
    removeTag(ifd1, tag);
  }
  return true;
}

// IFD1 for a thumbnail of `size` bytes (its offset is set with the layout).
bool buildIfd1(const ExifAPP1Input& in, const Builder& b, const ExifAPP1Thumbnail& t,
               uint32_t size, OutDirectory& ifd1) {
  // Also called a second time, with the new size, when the thumbnail was recompressed.
  ifd1.entries.clear();
  if (in.ifd1 && !b.fromList(*in.ifd1, ifd1, 0)) return false;
  // A file's thumbnail directory that located its JPEG without Compression and resolution tags
  // is kept so (every reader finds the thumbnail by its offset and length); a new directory, or
  // one of a new image, gets them all.
  const bool describeFully = in.addRequiredTags || ifd1.entries.empty();
  if (describeFully || !t.compressed || findTag(ifd1, kTagCompression)) {
    // Compression 6 stands for JPEG, 1 for uncompressed pixels.
    replaceTag(ifd1, b.integerEntry(kTagCompression, kExifTypeShort, 1, {t.compressed ? 6u : 1u}));
  }
  // The resolution the list holds stays; a thumbnail without one gets 72 dpi.
  if (describeFully) {
    if (!findTag(ifd1, kTagXResolution)) {
      ifd1.entries.push_back(b.rationalEntry(kTagXResolution, 72));
    }
    if (!findTag(ifd1, kTagYResolution)) {
      ifd1.entries.push_back(b.rationalEntry(kTagYResolution, 72));
    }
    if (!findTag(ifd1, kTagResolutionUnit)) {
      // Unit 2 is the inch.
      ifd1.entries.push_back(b.integerEntry(kTagResolutionUnit, kExifTypeShort, 1, {2}));
    }
  }
  if (t.compressed) {
    // Strip tags would point at bytes that are no longer there.
    removeTag(ifd1, kTagStripOffsets);
    removeTag(ifd1, kTagStripByteCounts);
    // The offset is 0 until build patches it. Both tags are LONG whatever the value, so the
    // directory's size does not depend on the thumbnail's.
    replaceTag(ifd1, b.integerEntry(kTagJPEGInterchangeFormat, kExifTypeLong, 1, {0}));
    replaceTag(ifd1, b.integerEntry(kTagJPEGInterchangeFormatLength, kExifTypeLong, 1, {size}));
  } else {
    removeTag(ifd1, kTagJPEGInterchangeFormat);
    removeTag(ifd1, kTagJPEGInterchangeFormatLength);
    // Keeps the type the list had where the value fits it, and otherwise uses SHORT, or LONG above
    // 65535.
    auto setInteger = [&](uint16_t tag, uint32_t value) {
      const uint16_t type = integerTypeFor(ifd1, tag, kExifTypeShort, value);
      replaceTag(ifd1, b.integerEntry(tag, type, 1, {value}));
    };
    setInteger(kTagImageWidth, t.width);
    setInteger(kTagImageLength, t.height);
    // The pixels are described as 8-bit RGB, interleaved. Three SHORTs take 6 bytes, so this value
    // lies out of line and counts towards the directory's size.
    replaceTag(ifd1, b.integerEntry(kTagBitsPerSample, kExifTypeShort, 3, {8, 8, 8}));
    setInteger(kTagPhotometric, 2);
    setInteger(kTagSamplesPerPixel, 3);
    // As many rows per strip as the image has makes a single strip, so one offset and one byte
    // count locate all the pixels.
    setInteger(kTagRowsPerStrip, t.height);
    setInteger(kTagStripByteCounts, size);
    setInteger(kTagPlanarConfiguration, 1);
    replaceTag(ifd1, b.integerEntry(kTagStripOffsets, kExifTypeLong, 1, {0}));
  }
  Builder::sortEntries(ifd1);
  return true;
}

// TIFF offsets of the directories, one after another from 8.
struct Layout {
  // 0 means not written; it cannot be a real offset, since the TIFF header occupies the first 8
  // bytes.
  uint32_t ifd0 = 0, exif = 0, interop = 0, gps = 0, ifd1 = 0, thumbnail = 0;
  uint64_t end = 0;  // TIFF size without the thumbnail
};

// Depends only on which directories are written and on their sizes, not on pointer values, so
// build can call it while the pointers are still 0 and again after each change to IFD1.
Layout layOut(const Directories& d) {
  Layout l;
  uint64_t at = kTiffHeaderSize;
  auto place = [&at](const OutDirectory& dir, bool written, uint32_t& offset) {
    if (!written) return;
    // Offsets are clamped instead of wrapping. `end` keeps the true 64-bit size, and build refuses
    // a layout over the limit before it uses an offset.
    offset = static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX));
    at += directorySize(dir);
  };
  place(d.ifd0, true, l.ifd0);
  place(d.exif, d.writeExif, l.exif);
  place(d.interop, d.writeInterop, l.interop);
  place(d.gps, d.writeGps, l.gps);
  place(d.ifd1, d.writeIfd1, l.ifd1);
  l.thumbnail = static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX));
  l.end = at;
  return l;
}

// Does nothing when the tag is absent, so build can call it for directories that are not written.
void setPointerOf(const Builder& b, OutDirectory& d, uint16_t tag, uint32_t value) {
  if (const auto at = findTag(d, tag)) b.setPointer(d.entries[*at], value);
}

// Builds the directories, settles what happens to the thumbnail, fixes the layout, patches the
// pointers and only then writes bytes. On failure `result` may be partly filled;
// writeExifAPP1Segment resets it.
int build(const ExifAPP1Input& in, std::vector<uint8_t>& segment, ExifAPP1Result& result) {
  const ByteOrder order(in.littleEndian);
  const Builder b(order);
  Directories d;
  if (!buildDirectories(in, b, d)) return NIFEXIF_ERR_GENERAL;

  // The thumbnail: as given, recompressed to the room left, or left out.
  std::vector<uint8_t> recompressed;
  std::span<const uint8_t> thumb;
  const ExifAPP1Thumbnail* t = in.thumbnail;
  bool bareIfd1 = true;  // IFD1 holds no thumbnail
  if (t != nullptr && !t->data.empty()) {
    bareIfd1 = false;
    if (!buildIfd1(in, b, *t, static_cast<uint32_t>(std::min<std::size_t>(t->data.size(), UINT32_MAX)), d.ifd1)) {
      return NIFEXIF_ERR_GENERAL;
    }
    d.writeIfd1 = true;
    // Measured with the thumbnail's own IFD1 tags already in place, which is why writeIfd1 is set
    // first. It is 0 when the directories alone pass the limit.
    const uint64_t room = kMaxTiffSize > layOut(d).end ? kMaxTiffSize - layOut(d).end : 0;
    if (t->data.size() <= room) {
      thumb = t->data;
    } else if (t->compressed && in.recompress && room > 0 &&
               in.recompress(t->data, static_cast<std::size_t>(room), recompressed) &&
               !recompressed.empty() && recompressed.size() <= room) {
      thumb = recompressed;
      result.thumbnailRecompressed = true;
      // IFD1 must carry the new length. The directory keeps its size, because that length is a
      // LONG either way, so the room worked out above still holds.
      if (!buildIfd1(in, b, *t, static_cast<uint32_t>(recompressed.size()), d.ifd1)) {
        return NIFEXIF_ERR_GENERAL;
      }
    } else {
      // Back to an IFD1 without a thumbnail; the block below rebuilds it without the tags that
      // would locate one.
      bareIfd1 = true;
      result.thumbnailLeftOut = true;
    }
  }
  if (bareIfd1) {
    // The thumbnail's other tags are kept when they fit; IFD1 goes when even they do not.
    if (!buildBareIfd1(in, b, d.ifd1)) return NIFEXIF_ERR_GENERAL;
    d.writeIfd1 = !d.ifd1.entries.empty();
    if (d.writeIfd1 && layOut(d).end > kMaxTiffSize) {
      d.writeIfd1 = false;
      d.ifd1.entries.clear();
    }
  }

  const Layout l = layOut(d);
  // Whatever else was dropped to make room, IFD0, EXIF, Interoperability and GPS are not trimmed:
  // if they do not fit, the whole build fails.
  if (l.end + thumb.size() > kMaxTiffSize) return NIFEXIF_ERR_GENERAL;
  // An IFD1 that is not written is passed as null, so its entries are not counted here.
  result.entriesLeftOut =
      countEntriesLeftOut(in.ifd0, in.exif, in.interop, in.gps, d.writeIfd1 ? in.ifd1 : nullptr);
  // The pointers were plain 4-byte values already, so the offsets in `l` remain right after
  // patching.
  setPointerOf(b, d.ifd0, kExifTagExifIFDPointer, l.exif);
  setPointerOf(b, d.ifd0, kExifTagGPSIFDPointer, l.gps);
  setPointerOf(b, d.exif, kExifTagInteropIFDPointer, l.interop);
  if (d.writeIfd1 && !bareIfd1) {
    // `t` is not null here, since bareIfd1 is cleared only for a thumbnail with data. A JPEG is
    // located by its interchange offset, raw pixels by the strip offset.
    setPointerOf(b, d.ifd1, t->compressed ? kTagJPEGInterchangeFormat : kTagStripOffsets,
                 l.thumbnail);
  }

  const std::size_t tiffSize = static_cast<std::size_t>(l.end) + thumb.size();
  segment.assign(kSegmentHeaderSize + tiffSize, 0);
  uint8_t* s = segment.data();
  s[0] = 0xFF;
  s[1] = 0xE1;
  // The length counts itself but not the two marker bytes: a segment of 100 bytes stores 98, as 00
  // 62. JPEG lengths are big-endian even when the TIFF data is little-endian.
  const auto length = static_cast<uint16_t>(segment.size() - 2);
  s[2] = static_cast<uint8_t>(length >> 8);
  s[3] = static_cast<uint8_t>(length);
  std::memcpy(s + 4, "Exif\0\0", 6);
  uint8_t* tiff = s + kSegmentHeaderSize;
  tiff[0] = tiff[1] = in.littleEndian ? 'I' : 'M';
  order.put16(tiff + 2, 42);
  order.put32(tiff + 4, l.ifd0);
  // IFD1 is reached through the link of IFD0, and the other directories through pointer tags, so
  // only IFD0 gets a link other than 0.
  b.emit(d.ifd0, l.ifd0, d.writeIfd1 ? l.ifd1 : 0, tiff);
  if (d.writeExif) b.emit(d.exif, l.exif, 0, tiff);
  if (d.writeInterop) b.emit(d.interop, l.interop, 0, tiff);
  if (d.writeGps) b.emit(d.gps, l.gps, 0, tiff);
  if (d.writeIfd1) b.emit(d.ifd1, l.ifd1, 0, tiff);
  if (!thumb.empty()) {
    std::memcpy(tiff + l.thumbnail, thumb.data(), thumb.size());
    result.thumbnailWritten = true;
    // Counted from the start of the segment, not of the TIFF data: TIFF offset 200 is reported as
    // 210.
    result.thumbnailOffset = static_cast<uint32_t>(kSegmentHeaderSize + l.thumbnail);
    result.thumbnailSize = static_cast<uint32_t>(thumb.size());
  }
  return NIFEXIF_OK;
}

}  // namespace

uint32_t countUnwritableEntries(const ExifTagList& list) {
  // Sub-lists nest no deeper than the writer follows them.
  struct Walk {
    // An entry that cannot be written counts as one, and its sub-list is not entered.
    static uint32_t count(const ExifTagList& l, int depth) {
      uint32_t n = 0;
      int32_t walked = 0;
      for (const ExifTagEntry* e = l.getFirstTagEntry(); e != nullptr && walked < l.count;
           e = l.getNextTagEntry(e), ++walked) {
        if (!isWritableEntry(*e)) {
          ++n;
        } else if (e->subList && depth < kExifMaxSubDirectoryDepth) {
          n += count(*e->subList, depth + 1);
        }
      }
      return n;
    }
  };
  return Walk::count(list, 0);
}

// More than ten entries of unknown type mark a directory as damaged: ten still pass, and the
// eleventh ends the walk.
bool isDamagedExifDirectory(const ExifTagList& list) {
  constexpr int kMostUnknownEntries = 10;
  int unknown = 0;
  int32_t walked = 0;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr && walked < list.count;
       e = list.getNextTagEntry(e), ++walked) {
    if (!isWritableEntry(*e) && ++unknown > kMostUnknownEntries) return true;
  }
  return false;
}

uint32_t countEntriesLeftOut(const ExifTagList* ifd0, const ExifTagList* exif,
                             const ExifTagList* interop, const ExifTagList* gps,
                             const ExifTagList* ifd1) {
  uint32_t n = 0;
  for (const ExifTagList* list : {ifd0, exif, ifd1}) {
    if (list != nullptr) n += countUnwritableEntries(*list);
  }
  for (const ExifTagList* list : {interop, gps}) {
    if (list == nullptr) continue;
    // buildDirectories drops a damaged Interoperability or GPS directory whole, so all its entries
    // count as left out, not just the unknown ones. A negative list count is taken as 0.
    n += isDamagedExifDirectory(*list) ? static_cast<uint32_t>(std::max(list->count, 0))
                                       : countUnwritableEntries(*list);
  }
  return n;
}

ExifRationalPair encodeExifRational(float value, bool isSigned) {
  // Neither NaN nor a negative value in an unsigned type has a pair, so both are written as 0/1.
  if (std::isnan(value) || (!isSigned && value < 0)) return {0, 1};
  const bool negative = value < 0;
  double magnitude = std::fabs(static_cast<double>(value));
  constexpr double kTarget = 268435456.0;  // 2^28
  uint32_t denominator = 1;
  if (magnitude > 0 && magnitude < kTarget) {
    // Scales by 8 until the numerator reaches 2^28, more than the 24 significant bits of a float
    // need. 0.5 uses all ten steps and gives 536870912/1073741824. The value before a step is
    // below 2^28, so the result stays below 2^31 and fits a signed numerator too; the denominator
    // ends at 2^30 at most.
    for (int i = 0; i < 10; ++i) {
      magnitude *= 8;
      denominator *= 8;
      if (magnitude >= kTarget) break;
    }
  }
  const double limit = isSigned ? 2147483647.0 : 4294967295.0;
  // Values from 2^28 up keep denominator 1 and are cut off at the limit, so a signed infinity
  // becomes 2147483647/1.
  const double rounded = std::min(std::floor(magnitude + 0.5), limit);
  auto numerator = static_cast<uint32_t>(rounded);
  // Negated in 64 bits and stored as two's complement, which is how an SRATIONAL numerator is read
  // back.
  if (negative) numerator = static_cast<uint32_t>(-static_cast<int64_t>(numerator));
  return {numerator, denominator};
}

int writeExifAPP1Segment(const ExifAPP1Input& input, std::vector<uint8_t>& segment,
                         ExifAPP1Result* result) {
  ExifAPP1Result local;
  ExifAPP1Result& r = result != nullptr ? *result : local;
  // Cleared before the build and again on failure, so a caller who reuses `result` sees no values
  // from an earlier or half-finished call.
  r = ExifAPP1Result{};
  segment.clear();
  try {
    const int status = build(input, segment, r);
    if (status != NIFEXIF_OK) {
      segment.clear();
      r = ExifAPP1Result{};
      // Every failure of the build but running out of memory is a size that cannot be written.
      r.directoriesTooLarge = status == NIFEXIF_ERR_GENERAL;
    }
    return status;
  } catch (const std::bad_alloc&) {
    segment.clear();
    r = ExifAPP1Result{};
    return NIFEXIF_ERR_NO_MEMORY;
  }
}

// Writes a single directory into a TIFF buffer the caller manages. Unlike buildDirectories it
// leaves pointer tags as the list holds them, and `next` goes into the link unchanged.
int writeExifDirectory(const ExifTagList& list, bool littleEndian, uint32_t at, uint32_t next,
                       std::vector<uint8_t>& tiff) {
  try {
    const ByteOrder order(littleEndian);
    const Builder b(order);
    OutDirectory d;
    if (!b.fromList(list, d, 0)) return NIFEXIF_ERR_GENERAL;
    // The size is checked before `tiff` is touched, so a directory that does not fit leaves the
    // buffer as it was.
    const uint64_t end = static_cast<uint64_t>(at) + directorySize(d);
    if (end > kMaxTiffSize) return NIFEXIF_ERR_GENERAL;
    // The buffer grows when needed but never shrinks, and bytes outside the directory's range
    // stay.
    if (tiff.size() < end) tiff.resize(static_cast<std::size_t>(end), 0);
    b.emit(d, at, next, tiff.data());
    return NIFEXIF_OK;
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
}

// Fills the three lists with starting tags for an image of the given size.
void setExifDefaultTags(ExifTagList& ifd0, ExifTagList& exif, ExifTagList& interop,
                        uint32_t width, uint32_t height) {
  // `values` must point at `count` values in the form the type has in memory: a float for a
  // RATIONAL, a uint16_t for a SHORT, a uint32_t for a LONG.
  auto put = [](ExifTagList& list, uint16_t tag, uint16_t type, uint32_t count,
                ExifTagLocation location, const void* values) {
    ExifTagEntry* e = ExifTagList::createTagEntry(tag, type, count, location, values, nullptr);
    list.mergeTagEntry(*e, kExifActionReplace);
    ExifTagList::freeTagEntry(e);
  };
  const float dpi = 72;
  const uint16_t inches = 2, centred = 1, srgb = 1;
  const uint32_t zero = 0;
  put(ifd0, kTagXResolution, kExifTypeRational, 1, ExifTagLocationIFD0, &dpi);
  put(ifd0, kTagYResolution, kExifTypeRational, 1, ExifTagLocationIFD0, &dpi);
  put(ifd0, kTagResolutionUnit, kExifTypeShort, 1, ExifTagLocationIFD0, &inches);
  put(ifd0, kTagYCbCrPositioning, kExifTypeShort, 1, ExifTagLocationIFD0, &centred);
  // Zero is only a placeholder, here and for the Interoperability pointer below: buildDirectories
  // drops these entries and adds new ones for the directories it writes.
  put(ifd0, kExifTagExifIFDPointer, kExifTypeLong, 1, ExifTagLocationIFD0, &zero);
  // The version is UNDEFINED with count 4, so the literal's NUL is not included; the ASCII "R98"
  // below also has count 4, but there the NUL is the fourth byte.
  put(exif, kTagExifVersion, kExifTypeUndefined, 4, ExifTagLocationExif, "0220");
  put(exif, kExifTagPixelXDimension, kExifTypeLong, 1, ExifTagLocationExif, &width);
  put(exif, kExifTagPixelYDimension, kExifTypeLong, 1, ExifTagLocationExif, &height);
  // The component codes for Y, Cb, Cr and none, in that order.
  const uint8_t components[4] = {1, 2, 3, 0};
  put(exif, kTagComponentsConfiguration, kExifTypeUndefined, 4, ExifTagLocationExif, components);
  put(exif, kTagFlashpixVersion, kExifTypeUndefined, 4, ExifTagLocationExif, "0100");
  put(exif, kTagColorSpace, kExifTypeShort, 1, ExifTagLocationExif, &srgb);
  put(exif, kExifTagInteropIFDPointer, kExifTypeLong, 1, ExifTagLocationExif, &zero);
  put(interop, kTagInteropIndex, kExifTypeAscii, 4, ExifTagLocationInterop, "R98");
  put(interop, kTagInteropVersion, kExifTypeUndefined, 4, ExifTagLocationInterop, "0100");
}
