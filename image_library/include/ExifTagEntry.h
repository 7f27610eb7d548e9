// ExifTagEntry - one EXIF/TIFF tag in memory: number, field type, count, owning directory, the
// values, and an optional nested list for a tag that points to a sub-directory.
//
// Value layout of `value` (host byte order, `count` elements):
//   BYTE, ASCII, UNDEFINED  1 byte each (ASCII as in the file, its terminating zero counted)
//   SHORT / SSHORT          uint16_t / int16_t
//   LONG / SLONG            uint32_t / int32_t
//   RATIONAL / SRATIONAL    float holding numerator / denominator (a denominator of 0 counts as 1)
//   SBYTE                   int8_t
//   FLOAT / DOUBLE          float / double
// Other type codes keep no value (count is still kept, and so are the raw value-field bytes).
//
// Rationals read from a file also keep their exact pair in `rationals` (numerator and denominator
// for each element, as the file stores them; for SRATIONAL the bits of the signed values), so
// that nothing read is lost; callers that only need the number read the floats in `value`.
// Entries made from floats alone have no pairs.
//
// Ownership: an entry owns `value`, `rationals` and `subList`; it is owned by the list it is
// linked into (ExifTagList). Not copyable: use ExifTagList::createTagEntry for a deep copy.
#ifndef IMAGE_LIBRARY_EXIF_TAG_ENTRY_H
#define IMAGE_LIBRARY_EXIF_TAG_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nifexif.h"

class ExifTagList;

// TIFF field types.
inline constexpr uint16_t kExifTypeByte = 1;
inline constexpr uint16_t kExifTypeAscii = 2;
inline constexpr uint16_t kExifTypeShort = 3;
inline constexpr uint16_t kExifTypeLong = 4;
inline constexpr uint16_t kExifTypeRational = 5;
inline constexpr uint16_t kExifTypeSByte = 6;
inline constexpr uint16_t kExifTypeUndefined = 7;
inline constexpr uint16_t kExifTypeSShort = 8;
inline constexpr uint16_t kExifTypeSLong = 9;
inline constexpr uint16_t kExifTypeSRational = 10;
inline constexpr uint16_t kExifTypeFloat = 11;
inline constexpr uint16_t kExifTypeDouble = 12;

// What a merge does with an entry (ExifTagList::mergeTagEntry).
inline constexpr int32_t kExifActionAdd = 0;      // add only if no entry with this tag and location
inline constexpr int32_t kExifActionReplace = 1;  // remove the existing ones, add this one
inline constexpr int32_t kExifActionRemove = 2;   // remove every entry with this tag and location
inline constexpr int32_t kExifActionRemoveAdd = 3;  // remove, then add

// Bytes one element of `type` takes in a TIFF file (rationals 8); 0 for an unknown type.
uint32_t ExifTypeFileSize(uint16_t type);
// Bytes one element of `type` takes in ExifTagEntry::value (rationals 4); 0 for a type that
// keeps no value.
uint32_t ExifTypeValueSize(uint16_t type);
// "BYTE", "ASCII", ... "DOUBLE"; null for an unknown type.
const char* ExifTypeName(uint16_t type);
// True for RATIONAL and SRATIONAL.
inline bool ExifTypeIsRational(uint16_t type) {
  return type == kExifTypeRational || type == kExifTypeSRational;
}

class ExifTagEntry {
 public:
  // Every field 0 or empty, location "not set".
  ExifTagEntry() = default;
  ExifTagEntry(const ExifTagEntry&) = delete;
  ExifTagEntry& operator=(const ExifTagEntry&) = delete;
  ~ExifTagEntry();

  // Releases value, rationals and subList (with all its entries); leaves them empty.
  void cleanup();

  // Bytes held in `value` (count x ExifTypeValueSize(type), 0 when there is none).
  std::size_t valueSize() const;
  // Element i as an integer for BYTE, SBYTE, UNDEFINED, SHORT, SSHORT, LONG, SLONG (sign-extended
  // for the signed types); 0 when there is no such element or the type is not an integer type.
  int64_t integerAt(uint32_t i) const;
  // Element i of a RATIONAL/SRATIONAL, FLOAT or DOUBLE as a double (the float of a rational);
  // integer types as integerAt; 0 when absent.
  double numberAt(uint32_t i) const;
  // Numerator and denominator of rational element i; false when the entry has no pairs.
  bool rationalAt(uint32_t i, uint32_t& numerator, uint32_t& denominator) const;

  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  ExifTagLocation location = ExifTagLocationNotSet;
  int32_t action = kExifActionAdd;
  ExifTagEntry* next = nullptr;          // the following entry in its list
  std::unique_ptr<ExifTagList> subList;  // entries of the sub-directory this tag points to
  std::unique_ptr<unsigned char[]> value;
  std::unique_ptr<uint32_t[]> rationals;  // 2 x count: numerator, denominator (rationals only)
  uint8_t valueField[4] = {};  // the entry's value-or-offset bytes as they stand in the file
};

#endif  // IMAGE_LIBRARY_EXIF_TAG_ENTRY_H
