// FPXContents - reading the entries of a FlashPix contents list segment (APP2 "FPXR", kind 1).
//
// Segment layout (big-endian header): FF E2, length, "FPXR" 0, version, kind 1, entry count N at
// offset 11, the entries from offset 13. Entry: stream size (4 bytes, big-endian; FF FF FF FF
// marks a storage), default byte, name as 16-bit little-endian characters ending with a zero
// character, and for a storage a 16-byte class id.
#ifndef IMAGE_LIBRARY_FPX_CONTENTS_H
#define IMAGE_LIBRARY_FPX_CONTENTS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr uint32_t kFPXContentsFirstEntry = 13;
inline constexpr uint32_t kFPXStorageSize = 0xFFFFFFFFu;

struct FPXContentsEntry {
  uint32_t size = 0;
  uint8_t defaultValue = 0;
  std::string name;  // the low byte of each character, leading "/" removed
};

enum class FPXEntryResult {
  Ok,
  Truncated,    // the entry reaches past the segment
  NameTooLong,  // more than maxName non-zero characters
};

// Reads the entry at pos (an offset into segment) and moves pos past it. Nothing outside the
// segment is read.
FPXEntryResult readFPXContentsEntry(std::span<const uint8_t> segment, uint32_t& pos,
                                    std::size_t maxName, FPXContentsEntry& entry);

// Big-endian reads from a byte block (the caller has checked the bounds).
inline uint16_t fpxBE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t fpxBE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

#endif  // IMAGE_LIBRARY_FPX_CONTENTS_H
