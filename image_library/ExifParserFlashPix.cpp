// The FlashPix part of the JPEG open: the contents list of the first APP2 segment and the
// Extension List stream assembled from the stream-data segments that follow it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "ExifParser.h"
#include "FPXContents.h"
#include "NIFExifAPP2Manager.h"

namespace {

constexpr unsigned char kFPXRId[5] = {'F', 'P', 'X', 'R', 0};
// Longest entry name the open accepts.
constexpr std::size_t kMaxOpenNameLength = 128;
// The Extension List is written back as a single stream-data segment, so it cannot be larger
// than one segment's piece.
constexpr uint32_t kMaxExtensionListSize = kFPXMaxPieceSize;

}  // namespace

FPXEntryResult readFPXContentsEntry(std::span<const uint8_t> segment, uint32_t& pos,
                                    std::size_t maxName, FPXContentsEntry& entry) {
  entry = FPXContentsEntry{};
  // Positions are 32-bit (a segment is at most 65537 bytes).
  const auto size = static_cast<uint32_t>(std::min<std::size_t>(segment.size(), UINT32_MAX));
  if (pos > size || size - pos < 5) return FPXEntryResult::Truncated;
  entry.size = fpxBE32(segment.data() + pos);
  entry.defaultValue = segment[pos + 4];
  pos += 5;
  std::size_t chars = 0;
  for (;;) {
    if (size - pos < 2) return FPXEntryResult::Truncated;
    const unsigned char low = segment[pos];
    const unsigned char high = segment[pos + 1];
    pos += 2;
    if (low == 0 && high == 0) break;
    if (++chars > maxName) return FPXEntryResult::NameTooLong;
    if (!(chars == 1 && low == '/')) entry.name.push_back(static_cast<char>(low));
  }
  if (entry.size == kFPXStorageSize) {
    if (size - pos < 16) return FPXEntryResult::Truncated;
    pos += 16;
  }
  return FPXEntryResult::Ok;
}

int ExifParser::KeepFlashPixAPP2Segments() {
  std::vector<ExifSegmentSpan> flashPix;
  uint32_t total = 0;
  for (const ExifSegmentSpan& span : segments.app2Segments) {
    // marker, length, then the identifier
    unsigned char head[4 + sizeof kFPXRId];
    if (span.length < sizeof head) continue;
    if (ParseSeek(span.offset) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
    if (ParseRead(head, sizeof head) != 1) return NIFEXIF_PARSE_READ_FAILED;
    if (std::memcmp(head + 4, kFPXRId, sizeof kFPXRId) != 0) continue;
    try {
      flashPix.push_back(span);
    } catch (const std::bad_alloc&) {
      return NIFEXIF_PARSE_NO_MEMORY;
    }
    total += span.length;
  }
  segments.app2Segments = std::move(flashPix);
  segments.app2Count = static_cast<int32_t>(segments.app2Segments.size());
  segments.app2TotalLength = total;
  segments.firstApp2Offset = segments.app2Segments.empty() ? 0 : segments.app2Segments[0].offset;
  return 0;
}

int ExifParser::ReadinEXIFContentsAndFPXExtensionList() {
  if (segments.app2Count == 0) return 0;
  // APP2 segments of other kinds (ICC profile chunks, a multi-picture index) may stand before,
  // between or after the FlashPix ones; they are told apart by their identifier and left to the
  // other segments, so from here on the APP2 record holds the FlashPix segments only.
  const int kept = KeepFlashPixAPP2Segments();
  if (kept != 0) return kept;
  if (segments.app2Count == 0) return 0;
  const int32_t first = segments.firstApp2Offset;  // the first of app2Segments

  uint16_t marker = 0;
  uint16_t length = 0;
  if (ParseSeek(first) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
  if (FreadJPEGWord(marker) != 0 || FreadJPEGWord(length) != 0) return NIFEXIF_PARSE_READ_FAILED;
  if (marker != 0xFFE2 || length < 2) return NIFEXIF_PARSE_BAD_FORMAT;
  const uint32_t segmentSize = static_cast<uint32_t>(length) + 2;
  try {
    contentsListSegment.assign(segmentSize, 0);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_PARSE_NO_MEMORY;
  }
  if (ParseSeek(first) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
  if (ParseRead(contentsListSegment.data(), segmentSize) != 1) return NIFEXIF_PARSE_READ_FAILED;
  contentsListSegmentSize = static_cast<int32_t>(segmentSize);
  const unsigned char* seg = contentsListSegment.data();

  // The first FlashPix segment is the contents list.
  if (segmentSize < kFPXContentsFirstEntry || seg[10] != 1) return NIFEXIF_PARSE_BAD_FORMAT;
  contentsCount = fpxBE16(seg + 11);

  struct Known {
    const char* name;
    uint8_t* flag;
    int32_t* index;
    int32_t* size;
  };
  const Known known[] = {
      {kFPXNameExtensionList, nullptr, &extensionListIndex, &extensionListSize},
      {kFPXNameAudioStream, &hasAudio, &audioIndex, &audioStreamSize},
      {kFPXNameScreenNail, &hasScreenNail, &screenNailIndex, &screenNailSize},
      {kFPXNameExtendedImageStream, &hasExtendedImage, &extendedImageIndex, &extendedImageSize},
      {kFPXNameExtendedImageInfo, nullptr, &extendedImageInfoIndex, nullptr},
  };
  bool haveExtensionList = false;
  uint32_t extensionListDeclared = 0;
  uint32_t pos = kFPXContentsFirstEntry;
  // Every entry takes at least 7 bytes (size, default byte, the zero character): a declared count
  // beyond what the segment can hold reserves no more than the segment allows.
  const std::size_t fitting = (segmentSize - kFPXContentsFirstEntry) / 7;
  try {
    contentsEntries.reserve(std::min(static_cast<std::size_t>(contentsCount), fitting));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_PARSE_NO_MEMORY;
  }
  for (int32_t i = 0; i < contentsCount; ++i) {
    FPXContentsEntry entry;
    switch (readFPXContentsEntry(contentsListSegment, pos, kMaxOpenNameLength, entry)) {
      case FPXEntryResult::Ok:
        break;
      case FPXEntryResult::NameTooLong:
        return NIFEXIF_PARSE_NAME_TOO_LONG;
      case FPXEntryResult::Truncated:
        return NIFEXIF_PARSE_BAD_FORMAT;
    }
    for (const Known& k : known) {
      if (entry.name != k.name) continue;
      *k.index = i;
      if (k.flag != nullptr) *k.flag = 1;
      if (k.size != nullptr) {
        // sizes above 2^31 cannot be real streams inside APP2 segments: keep them as 0
        *k.size = entry.size > 0x7FFFFFFFu ? 0 : static_cast<int32_t>(entry.size);
      }
      if (k.size == &extensionListSize) {
        haveExtensionList = true;
        extensionListDeclared = entry.size;
        extensionListDefault = entry.defaultValue;
      }
    }
    contentsEntries.push_back(std::move(entry));
  }

  if (!haveExtensionList || extensionListSize < 1) return 0;
  if (extensionListDeclared > kMaxExtensionListSize) return NIFEXIF_PARSE_BAD_FORMAT;
  try {
    extensionListData.assign(static_cast<std::size_t>(extensionListSize), extensionListDefault);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_PARSE_NO_MEMORY;
  }

  // The stream-data segments are the FlashPix segments after the contents list; other segments
  // (an APP3, an XMP APP1, APP2 segments of other kinds) may stand between them, so each is read
  // where it lies.
  for (int32_t n = 1; n < segments.app2Count; ++n) {
    uint32_t spanLength = 0;
    if (SeekAPP2Segment(n, spanLength) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
    unsigned char head[kFPXStreamDataHeaderSize];
    if (spanLength < kFPXStreamDataHeaderSize) return NIFEXIF_PARSE_BAD_FORMAT;
    if (ParseRead(head, sizeof head) != 1) return NIFEXIF_PARSE_READ_FAILED;
    const uint16_t len = fpxBE16(head + 2);
    if (fpxBE16(head) != 0xFFE2 || len < kFPXStreamDataHeaderSize - 2) return NIFEXIF_PARSE_BAD_FORMAT;
    if (std::memcmp(head + 4, kFPXRId, sizeof kFPXRId) != 0 || head[9] != 0 || head[10] != 2) return NIFEXIF_PARSE_BAD_FORMAT;
    const uint16_t index = fpxBE16(head + 11);
    const uint32_t offset = fpxBE32(head + 13);
    const uint32_t piece = static_cast<uint32_t>(len) - (kFPXStreamDataHeaderSize - 2);
    const auto total = static_cast<uint32_t>(extensionListSize);
    if (index == extensionListIndex && offset <= total && piece <= total - offset) {
      if (ParseRead(extensionListData.data() + offset, piece) != 1) {
        return NIFEXIF_PARSE_READ_FAILED;
      }
    }
  }
  return 0;
}
