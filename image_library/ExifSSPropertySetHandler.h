// ExifSSPropertySetHandler - builds and reads single-section serialized property sets (the
// FlashPix Extension List, the audio and extended image information) in memory.
//
// Layout (all little-endian): byte-order mark FE FF, version 0, system id 00 04 02 00, class id,
// one section (format id, offset 48), then at 48 the section size, the property count n, n pairs
// (property id, value offset from 48) and the values, each on a 4-byte boundary counted from the
// start of the property set.
//
// Writing goes open -> per property (id, type, value) -> close, into a caller's buffer of a given
// capacity: a write that would pass the capacity (or a pair beyond n) is dropped and marks the
// handler as overflowed, and the close then reports 0. Reading works on a caller's block of a
// given size; every offset taken from the block is checked against that size, so a damaged
// property set gives "absent" answers, never a read outside the block. The handler never owns
// the buffers it works on.
#ifndef EXIF_SS_PROPERTY_SET_HANDLER_H
#define EXIF_SS_PROPERTY_SET_HANDLER_H

#include <cstdint>
#include <string>

#include "ExifGUID.h"

// Property value type codes.
inline constexpr uint32_t kVT_I2 = 2;
inline constexpr uint32_t kVT_I4 = 3;
inline constexpr uint32_t kVT_R4 = 4;
inline constexpr uint32_t kVT_UI2 = 18;
inline constexpr uint32_t kVT_UI4 = 19;
inline constexpr uint32_t kVT_LPWSTR = 31;
inline constexpr uint32_t kVT_FILETIME = 64;
inline constexpr uint32_t kVT_CLSID = 72;
inline constexpr uint32_t kVT_VECTOR = 0x1000;

// Extension List property ids: the vector of extension numbers, and for extension k the ids
// (k << 16) + 1 name, + 2 class id, + 3 persistence.
inline constexpr uint32_t kPIDExtensionNumbers = 0x10000000;
inline constexpr uint32_t kPIDExtensionName = 1;
inline constexpr uint32_t kPIDExtensionClassID = 2;
inline constexpr uint32_t kPIDExtensionPersistence = 3;

// Offset of the section inside the property set; value offsets count from here.
inline constexpr uint32_t kPropertySectionOffset = 48;
// Size of the fixed header up to the first pair.
inline constexpr uint32_t kPropertySetHeaderSize = 56;
// Longest extension name RGetExtensionName returns.
inline constexpr std::size_t kMaxExtensionNameLength = 128;

class ExifSSPropertySetHandler {
 public:
  ExifSSPropertySetHandler() = default;

  // ---- writing ----

  // Writes the header for n properties into buffer (capacity bytes), leaves room for n pairs
  // and returns the cursor (offset 56 + 8n). Returns null, writing nothing, when the header and
  // pairs do not fit or n is negative.
  unsigned char* WOpenEntryMap(unsigned char* buffer, uint32_t capacity, int32_t n,
                               const ExifGUID& formatId, const ExifGUID& classId);
  // Fills the next pair with id and the current value offset.
  void WPropertyID(uint32_t id);
  // As WPropertyID; returns the cursor for the caller to write raw value bytes (then call
  // WEndPropertyBytes), or null when the handler has overflowed.
  unsigned char* WBeginPropertyBytes(uint32_t id);
  // Advances the cursor over n raw bytes the caller wrote.
  void WEndPropertyBytes(uint32_t n);
  void WType(uint32_t type);
  void WParam4(uint32_t value);
  // Two bytes, then padding to a 4-byte boundary.
  void WParam2(uint16_t value);
  void WParamR4(float value);
  void WParamCLSID(const ExifGUID& guid);
  // An 8-bit text as VT_LPWSTR data: character count with the terminating zero, 16-bit
  // characters, the zero character, padding.
  void WParamWSTR(const char* text);
  // A vector of 16-bit values: count, values, padding.
  void WVectParam2(uint32_t count, const uint16_t* values);
  // Finishes the property set: stores and returns its total size and writes the section size.
  // Returns 0 when any write was dropped for lack of room.
  uint32_t WCloseEntryMap();

  bool overflowed() const { return overflow_; }
  unsigned char* cursor() const { return cursor_; }

  // ---- reading ----

  // Starts reading the property set in buffer (size bytes). Returns false (n = 0) when the block
  // is too small for its header or its declared pairs.
  bool ROpenEntryMap(const unsigned char* buffer, uint32_t size, int32_t& n);
  // The value offset of property id, or 0 when absent.
  uint32_t RGetValueOffset(uint32_t id) const;
  // The position of property id's value (its type code), or null when absent or when the value
  // does not lie inside the block.
  const unsigned char* RGetValueBufPtr(uint32_t id) const;
  // Bytes of the block from p to its end (0 for a position outside the block).
  uint32_t RRemaining(const unsigned char* p) const;
  // How many properties have k in the high 16 bits of their id.
  int32_t RGetNumOfPropertysFromExtNum(uint32_t k) const;
  // Places the pair cursor on the first pair whose id has k in its high 16 bits (past the last
  // pair when there is none).
  void RBeginGetPropertyBytes(uint32_t k);
  // The id of the pair at the pair cursor and its value position (null when the cursor is past
  // the pairs or the value lies outside the block); moves the cursor to the next pair.
  const unsigned char* RGetPropertyBytes(uint32_t k, uint32_t& id);
  // The number of elements of the extension-number vector (0 when absent), limited to the
  // elements that lie inside the block.
  int32_t RGetNumberOfExtension() const;
  // Element i of that vector, or -1 when absent.
  int32_t RGetExtensionNumber(int32_t i) const;
  // The 16-bit persistence value of extension k, or -1 when absent.
  int32_t RGetPersistence(uint32_t k) const;
  // The name of extension k (low byte of each character, at most 128), empty when absent.
  std::string RGetExtensionName(uint32_t k) const;
  // The 32-bit value of property id (a VT_I4/VT_UI4 or any 4-byte value). False when absent.
  bool RGetUI4(uint32_t id, uint32_t& value) const;

  uint32_t totalSize() const { return totalSize_; }

 private:
  bool room(uint32_t n);
  void put(const void* bytes, uint32_t n);
  void pad();
  // Value data position (after the type code) and its remaining size, for property id.
  bool valueData(uint32_t id, uint32_t& dataOffset) const;

  // writing
  unsigned char* base_ = nullptr;
  uint32_t capacity_ = 0;
  unsigned char* cursor_ = nullptr;
  int32_t pairLimit_ = 0;
  bool overflow_ = false;
  // reading
  const unsigned char* rbase_ = nullptr;
  uint32_t rsize_ = 0;
  int32_t pairIndexCursor_ = 0;

  int32_t pairCount_ = 0;  // writing: pairs filled; reading: property count
  uint32_t totalSize_ = 0;
};

// Copies one property value (type code, vector count, data) from src (srcSize bytes available)
// to dest (destCapacity bytes), padded to a 4-byte boundary; returns the bytes written, padding
// included. Handles the types of Extension Lists: VT_LPWSTR, VT_FILETIME, VT_CLSID, VT_I2,
// VT_UI2, VT_I4, VT_UI4, VT_R4, and vectors of them. Returns 0 (dest unchanged beyond what was
// written) for another type, a value reaching past src, or a copy that does not fit.
uint32_t CopyPropertyValue(unsigned char* dest, uint32_t destCapacity, const unsigned char* src,
                           uint32_t srcSize);

#endif  // EXIF_SS_PROPERTY_SET_HANDLER_H
