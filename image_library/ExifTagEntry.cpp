// ExifTagEntry.cpp - one tag in memory, and the sizes and names of the TIFF field types.
#include "ExifTagEntry.h"

#include <cstring>

#include "ExifTagList.h"

// Gives the sizes and names of the TIFF field types and reads single values out of a tag entry
// held in memory. The value buffer is packed with count items of ExifTypeValueSize(type) bytes,
// which for rationals differs from the size in the file: 4 bytes as a float against 8. The readers
// test the buffer and the index first, then copy one item out. Numerator and denominator pairs sit
// in a second array, which may be absent.
uint32_t ExifTypeFileSize(uint16_t type) {
  switch (type) {
    case kExifTypeByte:
    case kExifTypeAscii:
    case kExifTypeSByte:
    case kExifTypeUndefined:
      return 1;
    case kExifTypeShort:
    case kExifTypeSShort:
      return 2;
    case kExifTypeLong:
    case kExifTypeSLong:
    case kExifTypeFloat:
      return 4;
    case kExifTypeRational:
    case kExifTypeSRational:
    case kExifTypeDouble:
      return 8;
    default:
      return 0;
  }
}

uint32_t ExifTypeValueSize(uint16_t type) {
  // Rationals are held as one float each; every other known type as it is in the file.
  if (ExifTypeIsRational(type)) return 4;
  return ExifTypeFileSize(type);
}

const char* ExifTypeName(uint16_t type) {
  static const char* const kNames[] = {nullptr,  "BYTE",   "ASCII",  "SHORT",     "LONG",
                                       "RATIONAL", "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                                       "SRATIONAL", "FLOAT", "DOUBLE"};
  // kNames is indexed by the type number and has a null at 0; from 13 up the result is null too,
  // so a caller must test it before printing.
  if (type >= sizeof kNames / sizeof kNames[0]) return nullptr;
  return kNames[type];
}

ExifTagEntry::~ExifTagEntry() { cleanup(); }

void ExifTagEntry::cleanup() {
  value.reset();
  rationals.reset();
  subList.reset();
}

std::size_t ExifTagEntry::valueSize() const {
  if (!value) return 0;
  return static_cast<std::size_t>(count) * ExifTypeValueSize(type);
}

// A missing buffer, an index past the end and a type that is not an integer give 0, which cannot
// be told from a stored 0.
int64_t ExifTagEntry::integerAt(uint32_t i) const {
  if (!value || i >= count) return 0;
  const unsigned char* p = value.get();
  switch (type) {
    case kExifTypeByte:
    case kExifTypeUndefined:
      return p[i];
    case kExifTypeSByte:
      return static_cast<int8_t>(p[i]);
    case kExifTypeShort: {
      uint16_t v;
      // Copied instead of read through a cast pointer, which would break the aliasing and
      // alignment rules.
      std::memcpy(&v, p + 2 * static_cast<std::size_t>(i), 2);
      return v;
    }
    case kExifTypeSShort: {
      int16_t v;
      std::memcpy(&v, p + 2 * static_cast<std::size_t>(i), 2);
      return v;
    }
    case kExifTypeLong: {
      uint32_t v;
      std::memcpy(&v, p + 4 * static_cast<std::size_t>(i), 4);
      return v;
    }
    case kExifTypeSLong: {
      int32_t v;
      std::memcpy(&v, p + 4 * static_cast<std::size_t>(i), 4);
      return v;
    }
    default:
      return 0;
  }
}

double ExifTagEntry::numberAt(uint32_t i) const {
  if (!value || i >= count) return 0;
  const unsigned char* p = value.get();
  switch (type) {
    case kExifTypeRational:
    case kExifTypeSRational:
    case kExifTypeFloat: {
      float v;
      std::memcpy(&v, p + 4 * static_cast<std::size_t>(i), 4);
      return v;
    }
    case kExifTypeDouble: {
      double v;
      std::memcpy(&v, p + 8 * static_cast<std::size_t>(i), 8);
      return v;
    }
    default:
      return static_cast<double>(integerAt(i));
  }
}

bool ExifTagEntry::rationalAt(uint32_t i, uint32_t& numerator, uint32_t& denominator) const {
  // Pair i sits at 2i and 2i + 1, so pair 3 is at 6 and 7. On false both outputs keep their old
  // values.
  if (!rationals || !ExifTypeIsRational(type) || i >= count) return false;
  numerator = rationals[2 * static_cast<std::size_t>(i)];
  denominator = rationals[2 * static_cast<std::size_t>(i) + 1];
  return true;
}
