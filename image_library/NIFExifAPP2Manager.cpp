/*
 * Keeps a working copy of the FlashPix extension data found in a JPEG's APP2 segments and reads
 * the audio and extended image streams out of it. Attach comes first: it copies the lists and
 * stream indexes from the parser and, in update mode, saves the segments it keeps whole to a
 * temporary file. Later reads go back to the same parser, walking the APP2 segments with
 * segmentBuffer as shared scratch space. Audio is gathered in its own temporary file before it is
 * read or sought. A failed walk ends in ErrorHandle_Attach, which detaches the parser, so a new
 * Attach is needed.
 */
#include "NIFExifAPP2Manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ExifBaseFile.h"
#include "ExifParser.h"
#include "FPXContents.h"

// The literal is split after \x05 because a hex escape takes in every hex digit that follows:
// joined to "Extension", the E would become part of the escape.
const char* const kFPXNameExtensionList = "\x05" "Extension List";
const char* const kFPXNameAudioStream = "Audio_bd0100609719a180/Audio Stream 000000";
const char* const kFPXNameScreenNail = "\x05" "Screen Nail_bd0100609719a180";
const char* const kFPXNameExtendedImageStream =
    "ExtendedImage_bd0100609719a180/ExtendedImage Stream 000000";
const char* const kFPXNameExtendedImageInfo =
    "ExtendedImage_bd0100609719a180/" "\x05" "ExtendedImage Info";

namespace {

// Zeroed room after the copied list. The size fields, not the vectors' sizes, tell how many bytes
// are in use.
constexpr uint32_t kContentsListSpare = 512;
constexpr uint32_t kExtensionListSpare = 1280;
// The 16-bit length field counts itself but not the two marker bytes, so the largest segment takes
// 65537 bytes. A segmentBuffer of this size holds any segment whole.
constexpr uint32_t kMaxSegmentSize = 65535 + 2;

constexpr unsigned char kFPXRId[5] = {'F', 'P', 'X', 'R', 0};

// The ExtendedImage Info properties holding the width and the height.
constexpr uint32_t kPIDExtendedWidth = 2;
constexpr uint32_t kPIDExtendedHeight = 3;

// The header of one APP2 segment read during a walk.
struct APP2Header {
  uint32_t size = 0;   // whole segment: length + 2
  bool fpxr = false;   // "FPXR" 0 follows the length
  uint8_t kind = 0;    // 1 contents list, 2 stream data (fpxr only)
  bool streamData = false;  // kind 2 with its index and offset present
  // Index and offset mean something only when streamData is true. Otherwise they stay 0, which
  // could be mistaken for stream 0, so test the flag first.
  uint16_t index = 0;
  uint32_t offset = 0;
  uint32_t headerRead = 0;  // bytes of the segment consumed so far
};

// Reads the header of the APP2 segment at the parser's position (each walk seeks to every APP2
// segment where the scan found it, since other segments may stand between them) (up to the 17 bytes of a
// stream-data header, never past the segment). False when the data is not an APP2 segment or
// cannot be read.
bool readAPP2Header(ExifParser& p, APP2Header& h, unsigned char* out17) {
  h = APP2Header{};
  if (p.ParseRead(out17, 4) != 1) return false;
  if (fpxBE16(out17) != 0xFFE2) return false;
  const uint16_t len = fpxBE16(out17 + 2);
  // The length includes its own two bytes; a smaller value cannot describe a segment.
  if (len < 2) return false;
  h.size = static_cast<uint32_t>(len) + 2;
  // Stops at the segment's end. A length of 100 gives size 102 and 13 more bytes, 17 in all; a
  // length of 8 gives size 10 and only 6 more, too few to reach the kind in byte 10.
  const uint32_t more = std::min<uint32_t>(kFPXStreamDataHeaderSize, h.size) - 4;
  if (more > 0 && p.ParseRead(out17 + 4, more) != 1) return false;
  h.headerRead = 4 + more;
  if (h.headerRead >= 11 && std::memcmp(out17 + 4, kFPXRId, sizeof kFPXRId) == 0) {
    h.fpxr = true;
    h.kind = out17[10];
    // A kind 2 segment too short for the full header remains fpxr without streamData, so it
    // matches no stream and Attach does not treat it as regenerated.
    if (h.kind == 2 && h.headerRead == kFPXStreamDataHeaderSize) {
      h.streamData = true;
      h.index = fpxBE16(out17 + 11);
      h.offset = fpxBE32(out17 + 13);
    }
  }
  return true;
}

}  // namespace

NIFExifAPP2Manager::NIFExifAPP2Manager() = default;

NIFExifAPP2Manager::~NIFExifAPP2Manager() = default;  // the temporary files delete themselves

// Drops the temporary files, empties the working buffers and hands the code back, so that a caller
// can clean up and return in one statement. Stream indexes, sizes and the mode keep their values.
int NIFExifAPP2Manager::ErrorHandle_Attach(int code) {
  audioTempFile.reset();
  app2TempFile.reset();
  app2TempCount = 0;
  audioCopied = false;
  segmentBuffer = {};
  contentsList = {};
  contentsListSize = 0;
  extensionListSegment = {};
  extensionListSegmentSize = 0;
  // With no parser, ReadExtendedImageData refuses and WriteAudioToTempFile skips its walk, so
  // neither uses the emptied segmentBuffer.
  parser = nullptr;
  return code;
}

// Returns 0 on success. The parser is kept by pointer and used again by later reads, so it must
// outlive them. Bad arguments are refused before anything changes.
int NIFExifAPP2Manager::Attach(ExifParser* p, int32_t newMode) {
  if (p == nullptr || newMode < NIFAPP2ModeNew || newMode > NIFAPP2ModeUpdate) {
    return NIFEXIF_ERR_GENERAL;
  }
  parser = p;
  mode = newMode;

  if (mode == NIFAPP2ModeUpdate) {
    app2TempFile = std::make_unique<ExifBaseFile>();
    if (!app2TempFile->ExifOpenAsTempFile()) return ErrorHandle_Attach(NIFEXIF_ERR_TEMP_FILE);
  }

  // The Extension List counts only if its recorded size is positive and equals the bytes held.
  // Otherwise no segment is rebuilt, the index becomes -1, and its segments in the file are kept
  // like those of other streams.
  const uint32_t extSize =
      p->extensionListSize > 0 && p->extensionListData.size() ==
                                      static_cast<std::size_t>(p->extensionListSize)
          ? static_cast<uint32_t>(p->extensionListSize)
          : 0;
  try {
    segmentBuffer.assign(kMaxSegmentSize, 0);
    contentsList.assign(p->contentsListSegment.size() + kContentsListSpare, 0);
    extensionListSegment.assign(extSize + kExtensionListSpare, 0);
  } catch (const std::bad_alloc&) {
    return ErrorHandle_Attach(NIFEXIF_ERR_NO_MEMORY);
  }
  std::copy(p->contentsListSegment.begin(), p->contentsListSegment.end(), contentsList.begin());
  contentsListSize = static_cast<uint32_t>(p->contentsListSegment.size());
  contentsListCount = p->contentsCount;

  if (extSize > 0) {
    unsigned char* s = extensionListSegment.data();
    // Covers all that follows the marker: length 2, identifier 5, version 1, kind 1, index 2,
    // offset 4, then the data. An Extension List of 100 bytes gives 115 here and a whole segment
    // of 117.
    const uint32_t len = extSize + 15;  // fits: the open refuses larger Extension Lists
    s[0] = 0xFF;
    s[1] = 0xE2;
    s[2] = static_cast<unsigned char>(len >> 8);
    s[3] = static_cast<unsigned char>(len);
    std::memcpy(s + 4, kFPXRId, sizeof kFPXRId);
    s[9] = 0;  // version
    s[10] = 2;
    s[11] = static_cast<unsigned char>(p->extensionListIndex >> 8);
    s[12] = static_cast<unsigned char>(p->extensionListIndex);
    std::memset(s + 13, 0, 4);  // offset 0
    std::memcpy(s + kFPXStreamDataHeaderSize, p->extensionListData.data(), extSize);
    extensionListSegmentSize = extSize + kFPXStreamDataHeaderSize;
  }

  // An absent stream gets -1. Indexes read from segments are 16-bit and never negative, so the
  // comparisons in the walk below cannot match it.
  extensionListIndex = extSize > 0 ? p->extensionListIndex : -1;
  hasAudio = p->hasAudio;
  audioIndex = p->hasAudio ? p->audioIndex : -1;
  // A negative size would turn into a huge unsigned one, so it becomes 0 before the cast.
  audioStreamSize = p->audioStreamSize > 0 ? static_cast<uint32_t>(p->audioStreamSize) : 0;
  hasScreenNail = p->hasScreenNail;
  screenNailIndex = p->hasScreenNail ? p->screenNailIndex : -1;
  hasExtendedImage = p->hasExtendedImage;
  extendedImageIndex = p->hasExtendedImage ? p->extendedImageIndex : -1;
  extendedImageSize = p->extendedImageSize > 0 ? static_cast<uint32_t>(p->extendedImageSize) : 0;
  extendedImageInfoIndex = p->contentsListSegment.empty() ? -1 : p->extendedImageInfoIndex;
  // an index the contents list did not name stays -1 (the parser's default is 0)
  if (extendedImageInfoIndex == 0 && !p->contentsListSegment.empty()) {
    // Zero may be the parser's default or a real first entry, so the name decides: the lookup
    // gives the entry's position, or -1 if the list lacks it.
    int32_t found = -1;
    GetIndexToContentsList(found, p->contentsListSegment.data(),
                           static_cast<uint32_t>(p->contentsListSegment.size()),
                           kFPXNameExtendedImageInfo);
    extendedImageInfoIndex = found;
  }

  app2TempCount = 0;
  if (p->segments.app2Count == 0) return 0;
  for (int32_t n = 0; n < p->segments.app2Count; ++n) {
    uint32_t spanLength = 0;
    if (p->SeekAPP2Segment(n, spanLength) != 0) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    APP2Header h;
    if (!readAPP2Header(*p, h, segmentBuffer.data())) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    // These segments are left out of the temporary file: the two lists are held in memory, while
    // audio and extended image data are fetched through the parser when asked for.
    const bool regenerated =
        h.fpxr && (h.kind == 1 ||
                   (h.streamData && (h.index == audioIndex || h.index == extensionListIndex ||
                                     h.index == extendedImageIndex)));
    if (regenerated) continue;
    // kept whole: pieces of the screen nail, of the ExtendedImage Info and of other streams
    // (APP2 segments of other kinds are not in the parser's APP2 record: they stay where they
    // stand in the file)
    if (p->ParseRead(segmentBuffer.data() + h.headerRead, h.size - h.headerRead) != 1) {
      return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    }
    if (h.streamData && h.index == extendedImageInfoIndex) {
      ExifSSPropertySetHandler info;
      int32_t count = 0;
      // The property set starts right after the 17-byte header. If it cannot be opened, width and
      // height keep their earlier values.
      if (info.ROpenEntryMap(segmentBuffer.data() + kFPXStreamDataHeaderSize,
                             h.size - kFPXStreamDataHeaderSize, count)) {
        info.RGetUI4(kPIDExtendedWidth, extendedWidth);
        info.RGetUI4(kPIDExtendedHeight, extendedHeight);
      }
    }
    // In the other modes the walk still reads each kept segment, which checks that it is readable
    // and finds the extended image's dimensions, but stores nothing.
    if (mode == NIFAPP2ModeUpdate) {
      if (!app2TempFile->ExifWrite(segmentBuffer.data(), h.size)) {
        return ErrorHandle_Attach(NIFEXIF_ERR_TEMP_FILE);
      }
      ++app2TempCount;
    }
  }
  return 0;
}

// Replaced audio takes precedence over the file's. The stored stream size includes the stream
// header, which is subtracted; a stream no longer than that header gives 0 instead of wrapping
// around.
uint32_t NIFExifAPP2Manager::GetCrntAudioSize() {
  if (changed && audioReplaced) return newAudioSize;
  if (hasAudio) return audioStreamSize > kFPXStreamHeaderSize ? audioStreamSize - kFPXStreamHeaderSize : 0;
  return 0;
}

int NIFExifAPP2Manager::GetAudioStreamSize(uint32_t& size) {
  // Set before the check, so the caller sees 0 on failure too.
  size = 0;
  if (!audioPresent()) return NIFEXIF_ERR_GENERAL;
  size = GetCrntAudioSize();
  return NIFEXIF_OK;
}

// Gathers the audio without its stream header and leaves the file at its first byte. Pieces are
// joined in the order of the segments, without looking at their offsets.
int NIFExifAPP2Manager::WriteAudioToTempFile() {
  if (!audioTempFile) {
    audioTempFile = std::make_unique<ExifBaseFile>();
    if (!audioTempFile->ExifOpenAsTempFile()) return ErrorHandle_Attach(NIFEXIF_ERR_TEMP_FILE);
  }
  // Set ahead of the copy; a failure below clears it again through ErrorHandle_Attach.
  audioCopied = true;
  // New audio (or none, after a deletion) is what the temporary file already holds.
  if (audioReplaced || mode == NIFAPP2ModeNew || parser == nullptr ||
      parser->segments.app2Count == 0 || !parser->hasAudio) {
    return audioTempFile->ExifSeek(0, SEEK_SET) == 0 ? 0
                                                     : ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
  }
  ExifParser& p = *parser;
  // The header may run over several pieces. If the first piece is 10 bytes shorter than the
  // header, it is dropped whole, headerLeft falls to 10, and the next audio piece loses its first
  // 10 bytes.
  uint32_t headerLeft = kFPXStreamHeaderSize;  // the stream header is not part of the audio
  for (int32_t n = 0; n < p.segments.app2Count; ++n) {
    uint32_t spanLength = 0;
    if (p.SeekAPP2Segment(n, spanLength) != 0) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    APP2Header h;
    if (!readAPP2Header(p, h, segmentBuffer.data())) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    // the index the audio has in the file (the working copy may have renumbered it)
    if (!(h.streamData && h.index == p.audioIndex)) {
      continue;
    }
    uint32_t piece = h.size - h.headerRead;
    const uint32_t drop = std::min(piece, headerLeft);
    headerLeft -= drop;
    if (drop > 0 && p.ParseSkip(static_cast<int32_t>(drop)) != 0) {
      return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    }
    piece -= drop;
    if (piece == 0) continue;
    // Overwrites the header bytes in the buffer, which is fine because h already holds the decoded
    // fields.
    if (p.ParseRead(segmentBuffer.data(), piece) != 1) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    if (!audioTempFile->ExifWrite(segmentBuffer.data(), piece)) {
      return ErrorHandle_Attach(NIFEXIF_ERR_TEMP_FILE);
    }
  }
  // Writing left the position at the end. Without this the first read would find no audio, and C
  // streams need a repositioning between writing and reading anyway.
  if (audioTempFile->ExifSeek(0, SEEK_SET) != 0) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
  return 0;
}

// Reads on from the current position, so successive calls walk through the audio. The first call
// makes the temporary file.
int NIFExifAPP2Manager::ReadAudioStream(unsigned char* buffer, uint32_t n, uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (!audioCopied || !audioTempFile) {
    const int err = WriteAudioToTempFile();
    if (err != 0) return err;
  }
  // Tested before the buffer, so a call with n of 0 and a null buffer just prepares the file.
  if (n == 0) return 0;
  if (buffer == nullptr) return NIFEXIF_ERR_GENERAL;
  std::FILE* f = audioTempFile->stream();
  const std::size_t got = std::fread(buffer, 1, n, f);
  // A short count at the end of the audio is a success, reported through bytesRead. A read error
  // here leaves the attachment in place.
  if (std::ferror(f)) return NIFEXIF_ERR_APP2_IO;
  if (bytesRead != nullptr) *bytesRead = static_cast<uint32_t>(got);
  return 0;
}

int NIFExifAPP2Manager::SeekAudioStream(uint32_t offset) {
  if (!audioCopied || !audioTempFile) {
    const int err = WriteAudioToTempFile();
    if (err != 0) return err;
  }
  // Offsets count audio bytes, without the stream header. The limit is the largest value a 32-bit
  // long can hold, so the cast below cannot go negative.
  if (offset > 0x7FFFFFFFu) return NIFEXIF_ERR_GENERAL;
  return audioTempFile->ExifSeek(static_cast<long>(offset), SEEK_SET) == 0 ? 0
                                                                           : NIFEXIF_ERR_GENERAL;
}

uint32_t NIFExifAPP2Manager::GetCrntExtendedImageDataSize() {
  if (changed && extendedReplaced) return extendedDataSize;
  if (hasExtendedImage) {
    return extendedImageSize > kFPXStreamHeaderSize ? extendedImageSize - kFPXStreamHeaderSize : 0;
  }
  return 0;
}

// Reports the values Attach took from the ExtendedImage Info stream; either pointer may be null.
int NIFExifAPP2Manager::GetExtendedImageDataInfo(uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = extendedWidth;
  if (height != nullptr) *height = extendedHeight;
  return 0;
}

// Copies at most capacity bytes. With no extended image in the file it returns 0 and leaves the
// destination untouched, so ask GetCrntExtendedImageDataSize first. Ranges that no piece covers
// are not cleared.
int NIFExifAPP2Manager::ReadExtendedImageData(unsigned char* destination, uint32_t capacity) {
  if (parser == nullptr || destination == nullptr) return NIFEXIF_ERR_GENERAL;
  if (changed && extendedReplaced) {
    std::memcpy(destination, extendedData.data(), std::min(capacity, extendedDataSize));
    return 0;
  }
  ExifParser& p = *parser;
  if (p.segments.app2Count == 0 || !p.hasExtendedImage) return 0;
  bool first = true;
  for (int32_t n = 0; n < p.segments.app2Count; ++n) {
    uint32_t spanLength = 0;
    if (p.SeekAPP2Segment(n, spanLength) != 0) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    APP2Header h;
    if (!readAPP2Header(p, h, segmentBuffer.data())) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    if (!(h.streamData && h.index == p.extendedImageIndex)) {
      continue;
    }
    const uint32_t piece = h.size - h.headerRead;
    if (p.ParseRead(segmentBuffer.data(), piece) != 1) return ErrorHandle_Attach(NIFEXIF_ERR_APP2_IO);
    // The first piece holds the stream header, then data from offset 0; later pieces' offsets
    // count data bytes only.
    const uint32_t skip = first ? std::min(piece, kFPXStreamHeaderSize) : 0;
    const uint32_t at = first ? 0 : h.offset;
    first = false;
    // Must come before the subtraction below, which would wrap around. With capacity 1000, a later
    // piece of 300 bytes at offset 900 is cut to 100.
    if (at >= capacity) continue;
    const uint32_t len = std::min(piece - skip, capacity - at);
    std::memcpy(destination + at, segmentBuffer.data() + skip, len);
  }
  return 0;
}

// Judge the result by index, not by the return value: an unusable or broken list returns 0 with
// index -1, while a list read to its end without a match returns an error.
int NIFExifAPP2Manager::GetIndexToContentsList(int32_t& index, const unsigned char* segment,
                                               uint32_t segmentSize, const char* name) {
  index = -1;
  if (segment == nullptr || name == nullptr || segmentSize < kFPXContentsFirstEntry) return 0;
  const char* wanted = name[0] == '/' ? name + 1 : name;
  const std::span<const uint8_t> view(segment, segmentSize);
  const uint16_t count = fpxBE16(segment + 11);
  uint32_t pos = kFPXContentsFirstEntry;
  for (int32_t i = 0; i < count; ++i) {
    FPXContentsEntry entry;
    // The count comes from the file, so the walk relies on each entry being readable. Each
    // successful read moves pos to the next entry.
    if (readFPXContentsEntry(view, pos, kFPXMaxLookupNameLength, entry) !=
        FPXEntryResult::Ok) {
      return 0;  // the walk ends; nothing found
    }
    if (entry.name == wanted) {
      index = i;
      return 0;
    }
  }
  return NIFEXIF_ERR_GENERAL;
}

// Returns a pointer into the caller's segment, not a copy, so it holds only while that buffer
// stays in place. Null means a bad index or a damaged list.
const unsigned char* NIFExifAPP2Manager::GetContentsListPtrOfSpecifiedIndex(
    const unsigned char* segment, uint32_t segmentSize, int32_t index) {
  if (segment == nullptr || index < 0 || segmentSize < kFPXContentsFirstEntry) return nullptr;
  const std::span<const uint8_t> view(segment, segmentSize);
  const uint16_t count = fpxBE16(segment + 11);
  if (index >= count) return nullptr;
  uint32_t pos = kFPXContentsFirstEntry;
  // Entries vary in length, so the earlier ones must be read to find the start. For index 2,
  // entries 0 and 1 are read and pos stops at entry 2.
  for (int32_t i = 0; i < index; ++i) {
    FPXContentsEntry entry;
    if (readFPXContentsEntry(view, pos, kFPXMaxLookupNameLength, entry) !=
        FPXEntryResult::Ok) {
      return nullptr;
    }
  }
  // the entry itself must be whole
  uint32_t end = pos;
  FPXContentsEntry entry;
  if (readFPXContentsEntry(view, end, kFPXMaxLookupNameLength, entry) !=
      FPXEntryResult::Ok) {
    return nullptr;
  }
  // The check above advanced end, so pos still marks the entry's first byte.
  return segment + pos;
}

// Compares a name of two-byte units, low byte first, with a plain string, ignoring one leading
// slash on either side. True only if both end at the same point.
bool NIFExifAPP2Manager::CmpLittleEndianWSTRandSingleByteStr(const unsigned char* name16,
                                                             uint32_t available,
                                                             const char* name8) {
  if (name16 == nullptr || name8 == nullptr) return false;
  uint32_t pos = 0;
  if (available >= 2 && name16[0] == '/' && name16[1] == 0) pos = 2;
  const char* p8 = name8[0] == '/' ? name8 + 1 : name8;
  for (;; pos += 2, ++p8) {
    // Testing available first keeps the subtraction from wrapping. "AB" needs 6 bytes with its
    // terminator; given only 4, the compare fails at pos 4.
    if (available < 2 || pos > available - 2) return false;  // no terminating zero in reach
    const bool end16 = name16[pos] == 0 && name16[pos + 1] == 0;
    if (end16 || *p8 == '\0') return end16 && *p8 == '\0';
    // The cast matters where char is signed: a byte above 0x7F would otherwise be negative and
    // never match.
    if (name16[pos] != static_cast<unsigned char>(*p8)) return false;
  }
}
