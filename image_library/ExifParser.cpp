// ExifParser.cpp - the parser's data source: bounded reads and seeks over a file or a memory
// block, byte-order conversion, and the scan buffer the segment scanner walks through.
#include "ExifParser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

namespace {

// Bytes the file source reads at a time when serving small reads (a whole EXIF APP1 fits).
constexpr std::size_t kReadCacheSize = 65536;

}  // namespace

ExifParser::ExifParser() {
  const uint16_t one = 1;
  // The first byte in memory of the 16-bit value 1 is 1 on a little-endian host and 0 on a
  // big-endian one.
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  hostLittleEndian = first == 1 ? 1 : 0;
}

ExifParser::~ExifParser() = default;

// ---------------------------------------------------------------------------------------------
// Source primitives.
// ---------------------------------------------------------------------------------------------

int ExifParser::ParseSeek(int32_t offset) {
  // An offset equal to sourceLength is accepted: it is the end position, where a read of one byte
  // or more fails but a file write can append.
  if (offset < 0 || offset > sourceLength) return NIFEXIF_PARSE_SEEK_FAILED;
  if (fromFile && stream() == nullptr) return NIFEXIF_PARSE_SEEK_FAILED;
  readPos = offset;
  return 0;
}

int ExifParser::ParseSkip(int32_t delta) {
  const int32_t position = ParseTell();
  if (position < 0) return NIFEXIF_PARSE_SEEK_FAILED;
  // The sum is formed in 64 bits because two int32_t values can overflow: position 2000000000 plus
  // delta 2000000000 is 4000000000, which the range check then rejects instead of seeing a wrapped
  // number.
  const int64_t target = static_cast<int64_t>(position) + delta;
  if (target < 0 || target > sourceLength) return NIFEXIF_PARSE_SEEK_FAILED;
  return ParseSeek(static_cast<int32_t>(target));
}

int32_t ExifParser::ParseTell() {
  if (fromFile && stream() == nullptr) return NIFEXIF_PARSE_TELL_FAILED;
  return static_cast<int32_t>(readPos);
}

int ExifParser::readAt(int64_t offset, void* buffer, uint32_t n) {
  // The offset is checked first so that sourceLength - offset cannot be negative, and comparing n
  // with that remainder avoids an overflowing offset + n. With 100 bytes in the source and offset
  // 96, n = 4 passes and n = 5 fails.
  if (offset < 0 || offset > sourceLength || n > sourceLength - offset) {
    return NIFEXIF_PARSE_READ_FAILED;
  }
  if (n == 0) return 1;
  if (!fromFile) {
    const std::span<const uint8_t> bytes = memory.subspan(static_cast<std::size_t>(offset), n);
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(buffer));
    return 1;
  }
  std::FILE* file = stream();
  if (file == nullptr) return NIFEXIF_PARSE_READ_FAILED;
  // The cache serves a read only when the whole range lies in it. With a start of 1000 and 65536
  // bytes held, 2 bytes at 66534 are a hit (65534 + 2 = 65536), while 4 bytes there go on to a
  // refill starting at 66534.
  if (readCacheStart >= 0 && offset >= readCacheStart &&
      static_cast<uint64_t>(offset - readCacheStart) + n <= readCacheLength) {
    std::memcpy(buffer, readCache.data() + (offset - readCacheStart), n);
    return 1;
  }
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
    return NIFEXIF_PARSE_READ_FAILED;
  }
  // Large reads go straight to the caller's buffer and leave the cache as it is; its contents stay
  // valid because they are tied to file offsets, not to the stream position.
  if (n >= kReadCacheSize) {
    return std::fread(buffer, 1, n, file) == n ? 1 : NIFEXIF_PARSE_READ_FAILED;
  }
  // Small read: fill the cache from `offset` and serve it from there.
  readCache.resize(kReadCacheSize);
  const std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(kReadCacheSize, sourceLength - offset));
  const std::size_t got = std::fread(readCache.data(), 1, want, file);
  readCacheStart = offset;
  // The count really read is recorded even when it is short, so later hits cannot reach past it
  // into stale bytes. A short read is an error only when it does not cover the n bytes asked for.
  readCacheLength = got;
  if (got < n) return NIFEXIF_PARSE_READ_FAILED;
  std::memcpy(buffer, readCache.data(), n);
  return 1;
}

int ExifParser::ParseRead(void* buffer, uint32_t n) {
  const int32_t position = ParseTell();
  if (position < 0) return NIFEXIF_PARSE_READ_FAILED;
  const int status = readAt(position, buffer, n);
  if (status != 1) return status;
  // The position moves only after a complete read, so a caller that gets an error still stands
  // where it was. Success here is 1, unlike the Fread* wrappers, which turn it into 0.
  readPos += n;
  return 1;
}

int ExifParser::FreadJPEGByte(uint8_t& value) {
  return ParseRead(&value, 1) == 1 ? 0 : NIFEXIF_PARSE_READ_FAILED;
}

int ExifParser::FreadJPEGWord(uint16_t& value) {
  unsigned char b[2];
  if (ParseRead(b, 2) != 1) return NIFEXIF_PARSE_READ_FAILED;
  // The first byte is the high one: FF E1 gives 0xFFE1.
  value = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return 0;
}

int ExifParser::FreadJPEGDWord(uint32_t& value) {
  unsigned char b[4];
  if (ParseRead(b, 4) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
          static_cast<uint32_t>(b[2]) << 8 | b[3];
  return 0;
}

int ExifParser::FreadMarshaledIFDWord(uint16_t& value) {
  unsigned char b[2];
  if (ParseRead(b, 2) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = MemReadMarshaledWord(b);
  return 0;
}

int ExifParser::FreadMarshaledIFDShort(int32_t& value) {
  unsigned char b[2];
  if (ParseRead(b, 2) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = MemReadMarshaledShort(b);
  return 0;
}

int ExifParser::FreadMarshaledIFDLong(uint32_t& value) {
  unsigned char b[4];
  if (ParseRead(b, 4) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = MemReadMarshaledLong(b);
  return 0;
}

// The bytes are taken in the file's order; the result is the same as reading them as a host
// integer and swapping them when the host's order differs.
uint16_t ExifParser::MemReadMarshaledWord(const unsigned char* p) const {
  // The bytes 2A 00 give 42 in a little-endian file and 0x2A00 in a big-endian one, whatever the
  // host's own order.
  if (fileLittleEndian != 0) return static_cast<uint16_t>(p[0] | p[1] << 8);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int32_t ExifParser::MemReadMarshaledShort(const unsigned char* p) const {
  // The cast to int16_t makes bit 15 the sign before widening, so 0xFFFE becomes -2 rather than
  // 65534.
  return static_cast<int16_t>(MemReadMarshaledWord(p));
}

uint32_t ExifParser::MemReadMarshaledLong(const unsigned char* p) const {
  if (fileLittleEndian != 0) {
    // Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more is not
    // shifted into the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// ---------------------------------------------------------------------------------------------
// File-only primitives.
// ---------------------------------------------------------------------------------------------

int ExifParser::FreadLittleEndianWord(uint16_t& value) {
  unsigned char b[2];
  // fromFile is tested before the read, so a memory source is refused without its position moving.
  if (!fromFile || ParseRead(b, 2) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return 0;
}

int ExifParser::FreadLittleEndianDWord(uint32_t& value) {
  unsigned char b[4];
  if (!fromFile || ParseRead(b, 4) != 1) return NIFEXIF_PARSE_READ_FAILED;
  value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return 0;
}

int ExifParser::FreadLittleEndianCLSID(ExifGUID& guid) {
  unsigned char b[16];
  if (!fromFile || ParseRead(b, 16) != 1) return NIFEXIF_PARSE_READ_FAILED;
  guid = ExifGUID::fromBytes(b);
  return 0;
}

namespace {

// Writes n bytes at the parser's file position; returns false on failure.
bool writeAtPosition(std::FILE* stream, int64_t position, const unsigned char* bytes,
                     std::size_t n) {
  if (stream == nullptr) return false;
  // The seek is needed before each write: the parser's position is kept apart from the stream's,
  // and stdio requires a positioning call when an update stream turns from reading to writing.
  if (std::fseek(stream, static_cast<long>(position), SEEK_SET) != 0) return false;
  return std::fwrite(bytes, 1, n, stream) == n;
}

}  // namespace

int ExifParser::FwriteJPEGWord(uint32_t value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
  // On failure the function returns before the position, the source length and the cache state are
  // touched.
  if (!fromFile || !writeAtPosition(stream(), readPos, b, 2)) return NIFEXIF_PARSE_WRITE_FAILED;
  readPos += 2;
  // The source grows only when the write passes its old end: in a 100-byte file, 2 bytes written
  // at 98 leave it at 100, and at 100 make it 102. Without this the bounds checks would refuse to
  // read back appended data.
  sourceLength = std::max(sourceLength, readPos);
  // A start of -1 marks the cache as empty, since it may hold the old contents of the bytes just
  // written.
  readCacheStart = -1;
  return 0;
}

int ExifParser::FwriteLittleEndianWord(uint16_t value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value),
                              static_cast<unsigned char>(value >> 8)};
  if (!fromFile || !writeAtPosition(stream(), readPos, b, 2)) return NIFEXIF_PARSE_WRITE_FAILED;
  readPos += 2;
  sourceLength = std::max(sourceLength, readPos);
  readCacheStart = -1;
  return 0;
}

int ExifParser::FwriteLittleEndianDWord(uint32_t value) {
  const unsigned char b[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  if (!fromFile || !writeAtPosition(stream(), readPos, b, 4)) return NIFEXIF_PARSE_WRITE_FAILED;
  readPos += 4;
  sourceLength = std::max(sourceLength, readPos);
  // The cache is dropped after this write too, so the next small read fetches the new bytes from
  // the file.
  readCacheStart = -1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Scan buffer.
// ---------------------------------------------------------------------------------------------

int ExifParser::refillScanBuffer() {
  if (!fromFile) return NIFEXIF_PARSE_READ_FAILED;  // a memory block has nothing to refill
  std::FILE* file = stream();
  if (file == nullptr || !scanBlock || scanPos >= sourceLength) return NIFEXIF_PARSE_READ_FAILED;
  // The stream is shared with readAt and the write primitives, which move it, so each refill seeks
  // to the scanner's own offset first.
  if (std::fseek(file, scanPos, SEEK_SET) != 0) return NIFEXIF_PARSE_READ_FAILED;
  const std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(kExifScanBufferSize, sourceLength - scanPos));
  const std::size_t got = std::fread(scanBlock.get(), 1, want, file);
  if (got == 0) return NIFEXIF_PARSE_READ_FAILED;
  // The view covers just the bytes delivered. After a short read the scanner uses those up and the
  // next refill carries on at scanPos.
  scanView = std::span<const uint8_t>(scanBlock.get(), got);
  scanIndex = 0;
  return 0;
}

int ExifParser::MemreadJPEGByte(uint8_t& value) {
  // A refill happens only once the view is used up, so no buffered byte is lost. scanIndex and
  // scanPos then advance together, which keeps scanPos the absolute offset of the next byte.
  if (scanIndex >= scanView.size() && refillScanBuffer() != 0) return NIFEXIF_PARSE_READ_FAILED;
  value = scanView[scanIndex];
  ++scanIndex;
  ++scanPos;
  return 0;
}

int ExifParser::MemreadJPEGWord(uint16_t& value) {
  uint8_t high = 0;
  uint8_t low = 0;
  // When the second byte cannot be read, the first stays consumed and value is left unchanged.
  if (MemreadJPEGByte(high) != 0 || MemreadJPEGByte(low) != 0) return NIFEXIF_PARSE_READ_FAILED;
  value = static_cast<uint16_t>(high << 8 | low);
  return 0;
}

int ExifParser::MemskipJPEGBytes(int32_t n) {
  if (n <= 0) return 0;
  // The subtraction cannot wrap because scanIndex never passes the view's size. With 32768 bytes
  // buffered and the index at 32760, a skip of 8 stays in the view and ends at its edge; a skip of
  // 100 takes the path below.
  if (static_cast<std::size_t>(n) <= scanView.size() - scanIndex) {
    scanIndex += static_cast<std::size_t>(n);
    scanPos += n;
    return 0;
  }
  // Beyond the buffered bytes: a memory block ends there; a file continues at the target,
  // refilled on the next read (the bytes skipped are never read).
  const int64_t target = std::min<int64_t>(static_cast<int64_t>(scanPos) + n, sourceLength);
  if (fromFile) {
    // An empty view forces the next read to refill at the new scanPos; keeping the old one would
    // return bytes from before the target.
    scanView = {};
    scanIndex = 0;
  } else {
    scanIndex = static_cast<std::size_t>(target);  // the view is the whole block
  }
  scanPos = static_cast<int32_t>(target);
  return 0;
}

void ExifParser::resetFlashPixFields() {
  // Lists, sizes, indexes and presence flags are cleared together, so that nothing from a
  // previously opened image can be taken for part of the next one.
  contentsListSegment.clear();
  contentsListSegmentSize = 0;
  contentsCount = 0;
  contentsEntries.clear();
  extensionListData.clear();
  extensionListSize = 0;
  extensionListIndex = 0;
  extensionListDefault = 0;
  hasAudio = 0;
  audioIndex = 0;
  audioStreamSize = 0;
  hasScreenNail = 0;
  screenNailIndex = 0;
  screenNailSize = 0;
  hasExtendedImage = 0;
  extendedImageIndex = 0;
  extendedImageSize = 0;
  extendedImageInfoIndex = 0;
}

void ExifParser::ClearParseBuffer() {
  segments = ExifSegmentRecord{};
  resetFlashPixFields();
  // With an empty view a file source refills from offset 0 on its first read. A memory source
  // needs its view set again before scanning, since refillScanBuffer does not serve one.
  scanView = {};
  scanIndex = 0;
  scanPos = 0;
}
