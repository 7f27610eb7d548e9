/*
 * Serializes a property set into a caller's buffer and looks values up in an existing one. On the
 * write side a single cursor moves forward through the value area while each property's pair is
 * filled from that cursor, so the pair has to be started before its type and data. Failure is
 * sticky: one dropped write sets a flag that turns later writes into no-ops until the next open.
 * On the read side lookups go through the pair table to a position that valueData turns into a
 * data offset. Both sides share the pair count, so one handler should finish writing before it
 * opens a set for reading. CopyPropertyValue stands apart and moves one serialized value between
 * blocks without decoding it.
 */
#include "ExifSSPropertySetHandler.h"

#include <cstring>

namespace {

// Works byte by byte, so the result depends neither on the host's byte order nor on p being
// aligned.
void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t getLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The outer mask turns a full 4 into 0: n = 5 gives 3, while n = 8 gives 0.
uint32_t padTo4(uint32_t n) { return (4 - (n & 3)) & 3; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

unsigned char* ExifSSPropertySetHandler::WOpenEntryMap(unsigned char* buffer, uint32_t capacity,
                                                       int32_t n, const ExifGUID& formatId,
                                                       const ExifGUID& classId) {
  // The handler is put in the failed state first, so after a refused open the writing calls do
  // nothing and the close returns 0.
  base_ = nullptr;
  cursor_ = nullptr;
  overflow_ = true;
  pairCount_ = 0;
  pairLimit_ = 0;
  totalSize_ = 0;
  if (buffer == nullptr || n < 0) return nullptr;
  // Computed in 64 bits because 8n can pass the 32-bit range for a large n; n = 2 gives 56 + 16 =
  // 72.
  const uint64_t needed = kPropertySetHeaderSize + 8ull * static_cast<uint64_t>(n);
  if (needed > capacity) return nullptr;

  // Clears the pair table as well as the header, so a pair that is never filled holds id 0 and
  // offset 0, which a lookup reports as absent.
  std::memset(buffer, 0, static_cast<std::size_t>(needed));
  buffer[0] = 0xFE;
  buffer[1] = 0xFF;
  // version 0 at 2..3 (already zero); system identifier
  buffer[4] = 0x00;
  buffer[5] = 0x04;
  buffer[6] = 0x02;
  buffer[7] = 0x00;
  classId.toBytes(buffer + 8);
  putLE32(buffer + 24, 1);
  formatId.toBytes(buffer + 28);
  putLE32(buffer + 44, kPropertySectionOffset);
  putLE32(buffer + 48, 0);  // section size, written by the close
  putLE32(buffer + 52, static_cast<uint32_t>(n));

  base_ = buffer;
  capacity_ = capacity;
  cursor_ = buffer + needed;
  pairLimit_ = n;
  overflow_ = false;
  return cursor_;
}

// Checks that n more bytes fit and records the failure when they don't. The cursor never passes
// the capacity, so the subtraction cannot wrap, whereas adding n to the used size could.
bool ExifSSPropertySetHandler::room(uint32_t n) {
  if (overflow_ || base_ == nullptr) return false;
  const auto used = static_cast<uint32_t>(cursor_ - base_);
  if (n > capacity_ - used) {
    overflow_ = true;
    return false;
  }
  return true;
}

void ExifSSPropertySetHandler::put(const void* bytes, uint32_t n) {
  if (!room(n)) return;
  std::memcpy(cursor_, bytes, n);
  cursor_ += n;
}

// Alignment is measured from the start of the buffer, not from the value. When the padding itself
// does not fit, the whole set counts as overflowed.
void ExifSSPropertySetHandler::pad() {
  if (base_ == nullptr || overflow_) return;
  const uint32_t fill = padTo4(static_cast<uint32_t>(cursor_ - base_));
  if (!room(fill)) return;
  std::memset(cursor_, 0, fill);
  cursor_ += fill;
}

void ExifSSPropertySetHandler::WPropertyID(uint32_t id) {
  if (overflow_ || base_ == nullptr) return;
  // One property more than the open reserved would overwrite the first value, since the values
  // start right after the last pair.
  if (pairCount_ >= pairLimit_) {
    overflow_ = true;
    return;
  }
  unsigned char* pair = base_ + kPropertySetHeaderSize + 8u * static_cast<uint32_t>(pairCount_);
  putLE32(pair, id);
  // The offset is taken from the cursor as it stands now, so this must run before the value is
  // written. With n = 2 the first value lies at 72 and its stored offset is 72 - 48 = 24.
  putLE32(pair + 4, static_cast<uint32_t>(cursor_ - base_) - kPropertySectionOffset);
  ++pairCount_;
}

unsigned char* ExifSSPropertySetHandler::WBeginPropertyBytes(uint32_t id) {
  WPropertyID(id);
  return overflow_ ? nullptr : cursor_;
}

// The bytes are already in the buffer when this runs, so the caller must have kept within the
// capacity itself. No padding is added: n has to include whatever brings the next value to a
// 4-byte boundary.
void ExifSSPropertySetHandler::WEndPropertyBytes(uint32_t n) {
  if (!room(n)) return;
  cursor_ += n;
}

// The type code takes four bytes, which is why the reading side finds a value's data 4 bytes after
// its start.
void ExifSSPropertySetHandler::WType(uint32_t type) { WParam4(type); }

void ExifSSPropertySetHandler::WParam4(uint32_t value) {
  unsigned char b[4];
  putLE32(b, value);
  put(b, 4);
}

void ExifSSPropertySetHandler::WParam2(uint16_t value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value),
                              static_cast<unsigned char>(value >> 8)};
  put(b, 2);
  pad();
}

void ExifSSPropertySetHandler::WParamR4(float value) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  // Copies the bit pattern, so the float goes out through the same little-endian path as an
  // integer.
  std::memcpy(&bits, &value, sizeof bits);
  WParam4(bits);
}

void ExifSSPropertySetHandler::WParamCLSID(const ExifGUID& guid) {
  unsigned char b[16];
  guid.toBytes(b);
  put(b, 16);
}

void ExifSSPropertySetHandler::WParamWSTR(const char* text) {
  // A null text is written as an empty string: a count of 1 and the zero character.
  const std::size_t len = text == nullptr ? 0 : std::strlen(text);
  // Keeps (len + 1) * 2 within 32 bits for the room check below.
  if (len >= 0x7FFFFFFFu / 2) {
    overflow_ = true;
    return;
  }
  const auto count = static_cast<uint32_t>(len + 1);
  WParam4(count);
  // Space for all characters is claimed at once, so the loop can write without checks. "ab" has
  // count 3 and takes 4 + 6 bytes, then 2 of padding from an aligned start.
  if (!room(count * 2)) return;
  for (std::size_t i = 0; i < len; ++i) {
    *cursor_++ = static_cast<unsigned char>(text[i]);
    *cursor_++ = 0;
  }
  *cursor_++ = 0;
  *cursor_++ = 0;
  pad();
}

void ExifSSPropertySetHandler::WVectParam2(uint32_t count, const uint16_t* values) {
  // A null pointer is accepted only with a count of 0, which writes just the count. The upper
  // limit keeps count * 2 from wrapping.
  if (count > 0x7FFFFFFFu / 2 || (count > 0 && values == nullptr)) {
    overflow_ = true;
    return;
  }
  WParam4(count);
  if (!room(count * 2)) return;
  for (uint32_t i = 0; i < count; ++i) {
    *cursor_++ = static_cast<unsigned char>(values[i]);
    *cursor_++ = static_cast<unsigned char>(values[i] >> 8);
  }
  pad();
}

uint32_t ExifSSPropertySetHandler::WCloseEntryMap() {
  if (base_ == nullptr || overflow_) {
    totalSize_ = 0;
    return 0;
  }
  totalSize_ = static_cast<uint32_t>(cursor_ - base_);
  // The section size is known only now; it leaves out the 48 bytes before the section, so a total
  // of 80 stores 32.
  putLE32(base_ + kPropertySectionOffset, totalSize_ - kPropertySectionOffset);
  return totalSize_;
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

bool ExifSSPropertySetHandler::ROpenEntryMap(const unsigned char* buffer, uint32_t size,
                                             int32_t& n) {
  rbase_ = nullptr;
  rsize_ = 0;
  pairCount_ = 0;
  pairIndexCursor_ = 0;
  n = 0;
  if (buffer == nullptr || size < kPropertySetHeaderSize) return false;
  const uint32_t count = getLE32(buffer + 52);
  // Dividing the available space avoids the overflow that count * 8 could have. A block of 80
  // bytes can hold at most (80 - 56) / 8 = 3 pairs, and the limit also lets the count fit an
  // int32_t.
  if (count > (size - kPropertySetHeaderSize) / 8) return false;
  rbase_ = buffer;
  rsize_ = size;
  pairCount_ = static_cast<int32_t>(count);
  n = pairCount_;
  return true;
}

uint32_t ExifSSPropertySetHandler::RGetValueOffset(uint32_t id) const {
  if (rbase_ == nullptr) return 0;
  for (int32_t i = 0; i < pairCount_; ++i) {
    const unsigned char* pair = rbase_ + kPropertySetHeaderSize + 8u * static_cast<uint32_t>(i);
    // With duplicate ids the first pair wins. Offset 0 can stand for absent because that position
    // holds the section size, not a value.
    if (getLE32(pair) == id) return getLE32(pair + 4);
  }
  return 0;
}

const unsigned char* ExifSSPropertySetHandler::RGetValueBufPtr(uint32_t id) const {
  const uint32_t offset = RGetValueOffset(id);
  if (offset == 0) return nullptr;
  // The sum is made in 64 bits, so a huge stored offset fails the size check instead of wrapping
  // to a small position. Passing it guarantees only the 4-byte type code; readers check the data
  // themselves.
  const uint64_t pos = static_cast<uint64_t>(kPropertySectionOffset) + offset;
  if (pos + 4 > rsize_) return nullptr;  // not even the type code fits
  return rbase_ + pos;
}

uint32_t ExifSSPropertySetHandler::RRemaining(const unsigned char* p) const {
  if (rbase_ == nullptr || p == nullptr || p < rbase_) return 0;
  const auto pos = static_cast<std::size_t>(p - rbase_);
  return pos >= rsize_ ? 0 : static_cast<uint32_t>(rsize_ - pos);
}

int32_t ExifSSPropertySetHandler::RGetNumOfPropertysFromExtNum(uint32_t k) const {
  int32_t found = 0;
  if (rbase_ == nullptr) return 0;
  for (int32_t i = 0; i < pairCount_; ++i) {
    const unsigned char* pair = rbase_ + kPropertySetHeaderSize + 8u * static_cast<uint32_t>(i);
    // The high half of the id is the group: 0x00050001 counts for k = 5.
    if ((getLE32(pair) >> 16) == k) ++found;
  }
  return found;
}

void ExifSSPropertySetHandler::RBeginGetPropertyBytes(uint32_t k) {
  // Starts past the last pair, so a search without a match makes the next RGetPropertyBytes return
  // null.
  pairIndexCursor_ = pairCount_;
  if (rbase_ == nullptr) return;
  for (int32_t i = 0; i < pairCount_; ++i) {
    const unsigned char* pair = rbase_ + kPropertySetHeaderSize + 8u * static_cast<uint32_t>(i);
    if ((getLE32(pair) >> 16) == k) {
      pairIndexCursor_ = i;
      return;
    }
  }
}

// k is not used: the walk goes on in table order into other groups, so the caller has to stop by
// the count from RGetNumOfPropertysFromExtNum or by checking the high half of id.
const unsigned char* ExifSSPropertySetHandler::RGetPropertyBytes(uint32_t /*k*/, uint32_t& id) {
  id = 0;
  if (rbase_ == nullptr || pairIndexCursor_ >= pairCount_) return nullptr;
  const unsigned char* pair =
      rbase_ + kPropertySetHeaderSize + 8u * static_cast<uint32_t>(pairIndexCursor_);
  // The cursor moves and id is set before the bounds check, so a value outside the block gives
  // null with its id and the walk can continue behind it.
  ++pairIndexCursor_;
  id = getLE32(pair);
  const uint64_t pos = static_cast<uint64_t>(kPropertySectionOffset) + getLE32(pair + 4);
  if (pos + 4 > rsize_) return nullptr;
  return rbase_ + pos;
}

bool ExifSSPropertySetHandler::valueData(uint32_t id, uint32_t& dataOffset) const {
  const unsigned char* v = RGetValueBufPtr(id);
  if (v == nullptr) return false;
  // RGetValueBufPtr has made sure that the type code fits, so dataOffset is at most rsize_ and
  // callers can subtract it from rsize_ without wrapping.
  dataOffset = static_cast<uint32_t>(v - rbase_) + 4;
  return true;
}

int32_t ExifSSPropertySetHandler::RGetNumberOfExtension() const {
  uint32_t data = 0;
  if (!valueData(kPIDExtensionNumbers, data) || rsize_ - data < 4) return 0;
  const uint32_t count = getLE32(rbase_ + data);
  // Elements that fit after the 4-byte count: a stated count of 5 with 6 bytes left yields 3.
  const uint32_t fit = (rsize_ - data - 4) / 2;
  const uint32_t n = count < fit ? count : fit;
  return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

int32_t ExifSSPropertySetHandler::RGetExtensionNumber(int32_t i) const {
  if (i < 0 || i >= RGetNumberOfExtension()) return -1;
  uint32_t data = 0;
  // The result needs no check, since an index below RGetNumberOfExtension means the property was
  // found.
  valueData(kPIDExtensionNumbers, data);
  return getLE16(rbase_ + data + 4 + 2u * static_cast<uint32_t>(i));
}

int32_t ExifSSPropertySetHandler::RGetPersistence(uint32_t k) const {
  uint32_t data = 0;
  // For k = 2 the id is 0x00020003. The value is 16 bits wide, so -1 cannot be mistaken for a
  // stored one.
  if (!valueData((k << 16) + kPIDExtensionPersistence, data) || rsize_ - data < 2) return -1;
  return getLE16(rbase_ + data);
}

std::string ExifSSPropertySetHandler::RGetExtensionName(uint32_t k) const {
  std::string name;
  uint32_t data = 0;
  if (!valueData((k << 16) + kPIDExtensionName, data) || rsize_ - data < 4) return name;
  const uint32_t count = getLE32(rbase_ + data);
  uint32_t pos = data + 4;
  for (uint32_t i = 0; i < count && name.size() < kMaxExtensionNameLength; ++i, pos += 2) {
    // Runs before each character is read, so pos never passes rsize_ and a count larger than the
    // block just ends the name early.
    if (rsize_ - pos < 2) break;
    const unsigned char c = rbase_[pos];
    // Both bytes must be zero to end the name; a character whose low byte alone is zero is kept.
    if (c == 0 && rbase_[pos + 1] == 0) break;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

bool ExifSSPropertySetHandler::RGetUI4(uint32_t id, uint32_t& value) const {
  uint32_t data = 0;
  // On failure value is left as the caller set it.
  if (!valueData(id, data) || rsize_ - data < 4) return false;
  value = getLE32(rbase_ + data);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copying one value
// ---------------------------------------------------------------------------------------------

namespace {

// Size in bytes of one element of a fixed-size type, 0 for a type not handled.
uint32_t fixedElementSize(uint32_t type) {
  switch (type) {
    case kVT_I2:
    case kVT_UI2:
      return 2;
    case kVT_I4:
    case kVT_UI4:
    case kVT_R4:
      return 4;
    case kVT_FILETIME:
      return 8;
    case kVT_CLSID:
      return 16;
    default:
      return 0;
  }
}

// A bounded byte copier over (src, srcSize) -> (dest, destCapacity).
struct Copier {
  unsigned char* dest;
  uint32_t destCapacity;
  const unsigned char* src;
  uint32_t srcSize;
  uint32_t in = 0;
  uint32_t out = 0;

  bool copy(uint64_t n) {
    // Neither position ever passes its size, so the subtractions cannot wrap. n is 64-bit so that
    // a size multiplied from a damaged count is refused rather than cut down to a small one.
    if (n > srcSize - in || n > destCapacity - out) return false;
    std::memcpy(dest + out, src + in, static_cast<std::size_t>(n));
    in += static_cast<uint32_t>(n);
    out += static_cast<uint32_t>(n);
    return true;
  }
  bool peek32(uint32_t& v) const {
    if (srcSize - in < 4) return false;
    v = getLE32(src + in);
    return true;
  }
  // One VT_LPWSTR: count, then count 16-bit characters (the zero character included).
  bool wstr() {
    uint32_t count = 0;
    // Peeking before copying gives the count for use here while its bytes also go to dest
    // unchanged.
    if (!peek32(count) || !copy(4)) return false;
    return copy(2ull * count);
  }
};

}  // namespace

uint32_t CopyPropertyValue(unsigned char* dest, uint32_t destCapacity, const unsigned char* src,
                           uint32_t srcSize) {
  if (dest == nullptr || src == nullptr) return 0;
  Copier c{dest, destCapacity, src, srcSize};
  uint32_t type = 0;
  if (!c.peek32(type) || !c.copy(4)) return 0;
  // The vector flag is separated from the element type: 0x101F is a vector of type 31, VT_LPWSTR.
  // Without the flag, one element follows the type directly.
  const bool vector = (type & kVT_VECTOR) != 0;
  const uint32_t base = type & ~kVT_VECTOR;
  uint32_t elements = 1;
  if (vector && (!c.peek32(elements) || !c.copy(4))) return 0;

  if (base == kVT_LPWSTR) {
    for (uint32_t i = 0; i < elements; ++i) {
      // Each string uses up at least its 4-byte count, so even a huge element count ends once the
      // source runs out.
      if (!c.wstr()) return 0;
    }
  } else {
    const uint32_t size = fixedElementSize(base);
    if (size == 0) return 0;
    if (!c.copy(static_cast<uint64_t>(size) * elements)) return 0;
  }
  // Padding is counted from dest, which should therefore lie on a 4-byte boundary of its property
  // set. A single VT_UI2 takes 4 + 2 bytes and returns 8.
  const uint32_t fill = padTo4(c.out);
  if (fill > destCapacity - c.out) return 0;
  std::memset(dest + c.out, 0, fill);
  return c.out + fill;
}
