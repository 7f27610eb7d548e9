// ExifParserOpen.cpp - opening a JPEG or TIFF source: the marker-segment scan, the TIFF header,
// and the directory offsets (IFD0, Exif, Interoperability, GPS, IFD1).
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <span>

#include "ExifParser.h"

namespace {

constexpr int32_t kMaxOffset = std::numeric_limits<int32_t>::max();

}  // namespace

int ExifParser::OpenEXIFByFileName(const char* name, int openMode, bool isTiff) {
  if (!ExifOpenByFileName(name, openMode)) return NIFEXIF_PARSE_OPEN_FAILED;
  struct stat info {};
  if (::fstat(::fileno(stream()), &info) != 0 || !S_ISREG(info.st_mode)) {
    ExifClose();
    return NIFEXIF_PARSE_OPEN_FAILED;
  }
  fromFile = true;
  memory = {};
  // Offsets are 32-bit: a larger file is read as far as they reach.
  sourceLength = std::min<int64_t>(info.st_size, kMaxOffset);
  readPos = 0;
  readCacheStart = -1;
  readCacheLength = 0;
  return isTiff ? commonOpenInitTIFF() : commonOpenInit();
}

int ExifParser::OpenEXIFByBuffer(const unsigned char* data, uint32_t size, bool isTiff) {
  if (data == nullptr || size == 0 || size > static_cast<uint32_t>(kMaxOffset)) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  fromFile = false;
  memory = std::span<const uint8_t>(data, size);
  sourceLength = size;
  readPos = 0;
  scanBlock.reset();  // the scan walks the caller's block directly
  return isTiff ? commonOpenInitTIFF() : commonOpenInit();
}

int ExifParser::ParseJPEGMakerMem() {
  if (fromFile) {
    if (!scanBlock) {
      scanBlock = tryMakeArray<uint8_t>(kExifScanBufferSize);
      if (!scanBlock) return NIFEXIF_PARSE_NO_MEMORY;
    }
    scanView = {};  // filled from the file on the first read
  } else {
    scanView = memory;
  }
  scanIndex = 0;
  scanPos = 0;
  const int64_t size = sourceLength;
  ExifSegmentRecord& r = segments;

  // Reads the 2-byte length of a segment; false at the end of the data.
  auto readLength = [this](uint16_t& length) { return MemreadJPEGWord(length) == 0; };
  // Skips what is left of a segment of length L after `consumed` bytes following the length.
  auto skipRest = [this](uint16_t length, int32_t consumed) {
    const int32_t rest = static_cast<int32_t>(length) - 2 - consumed;
    if (rest > 0) MemskipJPEGBytes(rest);
  };

  // Lists a segment (marker, offset, whole size) before the frame header.
  uint8_t code = 0;
  auto record = [&r, &code](int32_t markerOffset, uint16_t length) {
    r.markers.push_back({code, markerOffset, static_cast<uint32_t>(length) + 2});
  };
  // Reads the segment's first bytes while they match `id` (never past the segment); the number
  // read, which is id's size when all match, or -1 at the end of the data.
  auto readIdentifier = [this](uint16_t length, const uint8_t* id, int32_t n) -> int32_t {
    const int32_t available = length >= 2 ? length - 2 : 0;
    int32_t consumed = 0;
    while (consumed < n && consumed < available) {
      uint8_t c = 0;
      if (MemreadJPEGByte(c) != 0) return -1;
      ++consumed;
      if (c != id[consumed - 1]) break;
    }
    return consumed;
  };

  for (;;) {
    if (scanPos >= size) return NIFEXIF_PARSE_BAD_FORMAT;
    uint8_t byte = 0;
    if (MemreadJPEGByte(byte) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
    if (byte != 0xFF) continue;
    if (MemreadJPEGByte(code) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
    // Fill bytes: any number of 0xFF may precede a marker code.
    while (code == 0xFF) {
      if (MemreadJPEGByte(code) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
    }
    const int32_t markerOffset = scanPos - 2;
    uint16_t length = 0;
    switch (code) {
      case 0x00:
      case 0x01:
      case 0xD8:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3:
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
        break;
      case 0xD9:
        return NIFEXIF_PARSE_BAD_FORMAT;
      // Every frame header ends the scan, whatever its coding process: the image's EXIF data
      // is the same; whether the codec can read the frame is the caller's question (frameCode).
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF: {
        r.frameOffset = markerOffset;
        r.frameCode = code;
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        if (length > 20) return NIFEXIF_PARSE_BAD_FORMAT;
        const int32_t stored = length >= 2 ? length - 2 : 0;
        for (int32_t i = 0; i < stored; ++i) {
          if (MemreadJPEGByte(r.frameHeader[i]) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
        }
        r.frameHeaderLength = stored;
        // Precision, height, width and component count must all be there.
        if (stored < 6) return NIFEXIF_PARSE_BAD_FORMAT;
        r.imageHeight = static_cast<uint32_t>(r.frameHeader[1] << 8 | r.frameHeader[2]);
        r.imageWidth = static_cast<uint32_t>(r.frameHeader[3] << 8 | r.frameHeader[4]);
        r.componentCount = r.frameHeader[5];
        return 0;
      }
      case 0xE0: {
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        static const uint8_t kJfifId[5] = {'J', 'F', 'I', 'F', 0};
        const int32_t consumed = readIdentifier(length, kJfifId, sizeof kJfifId);
        if (consumed < 0) return NIFEXIF_PARSE_BAD_FORMAT;
        if (consumed == sizeof kJfifId && r.app0Offset == 0) {
          r.app0Offset = markerOffset;
          r.app0Length = static_cast<uint32_t>(length) + 2;
        }
        skipRest(length, consumed);
        break;
      }
      case 0xE1: {
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        static const uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
        const int32_t consumed = readIdentifier(length, kExifId, sizeof kExifId);
        if (consumed < 0) return NIFEXIF_PARSE_BAD_FORMAT;
        // The first EXIF APP1 is the image's; any later APP1 (XMP, a second EXIF block) is kept
        // as a segment only.
        if (consumed == sizeof kExifId && r.app1Offset == 0) {
          r.tiffHeaderOffset = scanPos;
          r.app1Offset = markerOffset;
          r.app1Length = static_cast<uint32_t>(length) + 2;
        } else {
          r.otherApp1.push_back(r.markers.back());
        }
        skipRest(length, consumed);
        break;
      }
      case 0xE2:
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        ++r.app2Count;
        r.app2TotalLength += static_cast<uint32_t>(length) + 2;
        if (r.firstApp2Offset == 0) r.firstApp2Offset = markerOffset;
        r.app2Segments.push_back(r.markers.back());
        skipRest(length, 0);
        break;
      case 0xE3: {
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        // First half "Ex", "Me" or "ME"; second half "if", "ta" or "TA", tested independently;
        // then two zero bytes. Only bytes inside the segment are read.
        const int32_t available = length >= 2 ? length - 2 : 0;
        uint8_t id[6] = {};
        int32_t consumed = 0;
        while (consumed < available && consumed < 6) {
          if (MemreadJPEGByte(id[consumed]) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
          ++consumed;
        }
        auto half = [&](int at, const char* a, const char* b, const char* c) {
          const auto is = [&](const char* w) { return id[at] == w[0] && id[at + 1] == w[1]; };
          return is(a) || is(b) || is(c);
        };
        const bool recognised = consumed == 6 && half(0, "Ex", "Me", "ME") &&
                                half(2, "if", "ta", "TA") && id[4] == 0 && id[5] == 0;
        if (recognised && r.app3Offset == 0) {
          r.app3TiffOffset = scanPos;
          r.app3Offset = markerOffset;
          r.app3Length = static_cast<uint32_t>(length) + 2;
        }
        skipRest(length, consumed);
        break;
      }
      case 0xED: {
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        int32_t consumed = 0;
        if (length >= 2 && length - 2 > 8) {
          static const char kPhotoshop[] = "Photoshop";
          int equal = 0;
          while (equal < 9) {
            uint8_t c = 0;
            if (MemreadJPEGByte(c) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
            ++consumed;
            if (c != static_cast<uint8_t>(kPhotoshop[equal])) break;
            ++equal;
          }
          if (equal == 9) r.hasPhotoshopApp13 = 1;
        }
        skipRest(length, consumed);
        break;
      }
      default:
        if (!readLength(length)) return NIFEXIF_PARSE_BAD_FORMAT;
        record(markerOffset, length);
        skipRest(length, 0);
        break;
    }
  }
}

int ExifParser::readTiffHeaderAt(int32_t offset, bool requireByteOrderMark) {
  int status = ParseSeek(offset);
  if (status != 0) return status;
  unsigned char mark[2];
  if (ParseRead(mark, 2) != 1) return NIFEXIF_PARSE_READ_FAILED;
  if (mark[0] == 'M' && mark[1] == 'M') {
    fileLittleEndian = 0;
  } else if (!requireByteOrderMark || (mark[0] == 'I' && mark[1] == 'I')) {
    fileLittleEndian = 1;
  } else {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  uint16_t magic = 0;
  status = FreadMarshaledIFDWord(magic);
  if (status != 0) return status;
  if (magic != 42) return NIFEXIF_PARSE_BAD_FORMAT;
  uint32_t first = 0;
  status = FreadMarshaledIFDLong(first);
  if (status != 0) return status;
  const int64_t absolute = static_cast<int64_t>(first) + offset;
  if (absolute >= sourceLength) return NIFEXIF_PARSE_BAD_FORMAT;
  segments.ifd0Offset = static_cast<int32_t>(absolute);
  return 0;
}

namespace {

// A directory offset stored in the file, made absolute; 0 (absent) when it lies outside the
// source or is 0.
int32_t absoluteOffset(int32_t value, int32_t base, int64_t sourceLength) {
  const int64_t absolute = static_cast<int64_t>(static_cast<uint32_t>(value)) + base;
  if (value == 0 || absolute >= sourceLength) return 0;
  return static_cast<int32_t>(absolute);
}

}  // namespace

int ExifParser::findIFDOffsets(bool withInterop) {
  ExifSegmentRecord& r = segments;
  const int32_t base = r.tiffHeaderOffset;
  uint32_t count = 0;
  int32_t value = 0;
  int status = FreadTag(r.ifd0Offset, kExifTagExifIFDPointer, count, value);
  if (status < 0) return status;
  r.exifIFDOffset = status == 0 ? absoluteOffset(value, base, sourceLength) : 0;

  // The GPS directory is read like the others, so its pointer tag never refers to nothing.
  value = 0;
  status = FreadTag(r.ifd0Offset, kExifTagGPSIFDPointer, count, value);
  r.gpsIFDOffset = status == 0 ? absoluteOffset(value, base, sourceLength) : 0;

  if (withInterop && r.exifIFDOffset != 0) {
    value = 0;
    status = FreadTag(r.exifIFDOffset, kExifTagInteropIFDPointer, count, value);
    if (status < 0) return status;
    r.interopIFDOffset = status == 0 ? absoluteOffset(value, base, sourceLength) : 0;
  }

  // A link that lies outside the data (an entry count larger than the directory) means no IFD1;
  // the entries that are there are still read.
  uint32_t next = 0;
  if (GetNextIFDOffset(r.ifd0Offset, next) != 0) next = 0;
  r.ifd1Offset = absoluteOffset(static_cast<int32_t>(next), base, sourceLength);
  return 0;
}

int ExifParser::commonOpenInit() {
  ClearParseBuffer();
  int status = ParseJPEGMakerMem();
  if (status != 0) return status;
  status = ReadinEXIFContentsAndFPXExtensionList();
  if (status != 0) return status;
  // Without an EXIF APP1 there is no TIFF header to read (the bytes at 0 are the SOI marker).
  if (segments.tiffHeaderOffset == 0) return NIFEXIF_PARSE_BAD_FORMAT;
  status = readTiffHeaderAt(segments.tiffHeaderOffset, false);
  if (status != 0) return status;
  return findIFDOffsets(true);
}

int ExifParser::commonOpenInitTIFF() {
  ClearParseBuffer();
  segments.tiffHeaderOffset = 0;
  const int status = readTiffHeaderAt(0, true);
  if (status != 0) return status;
  return findIFDOffsets(false);
}

int ExifParser::SeekAPP2Segment(int32_t n, uint32_t& length) {
  length = 0;
  if (n < 0 || static_cast<std::size_t>(n) >= segments.app2Segments.size()) {
    return NIFEXIF_PARSE_SEEK_FAILED;
  }
  const ExifSegmentSpan& span = segments.app2Segments[static_cast<std::size_t>(n)];
  const int status = ParseSeek(span.offset);
  if (status != 0) return status;
  length = span.length;
  return 0;
}

int ExifParser::GetNextIFDOffset(int32_t ifdOffset, uint32_t& next) {
  int status = ParseSeek(ifdOffset);
  if (status != 0) return status;
  uint16_t n = 0;
  status = FreadMarshaledIFDWord(n);
  if (status != 0) return status;
  status = ParseSkip(12 * static_cast<int32_t>(n));
  if (status != 0) return status;
  status = FreadMarshaledIFDLong(next);
  if (status != 0) return status;
  return ParseSeek(ifdOffset);
}

int ExifParser::FreadTag(int32_t ifdOffset, uint16_t tag, uint32_t& count, int32_t& value,
                         uint32_t index) {
  const int32_t saved = ParseTell();
  if (saved < 0) return NIFEXIF_PARSE_TELL_FAILED;
  int status = ParseSeek(ifdOffset);
  if (status != 0) return status;
  uint16_t n = 0;
  status = FreadMarshaledIFDWord(n);
  if (status != 0) return status;
  // Only the entries that lie inside the source are walked.
  const int64_t fit = (sourceLength - ifdOffset - 2) / 12;
  const int64_t entries = std::min<int64_t>(n, fit);
  for (int64_t i = 0; i < entries; ++i) {
    unsigned char raw[12];
    if (ParseRead(raw, 12) != 1) return NIFEXIF_PARSE_READ_FAILED;
    if (MemReadMarshaledWord(raw) != tag) continue;
    const uint16_t type = MemReadMarshaledWord(raw + 2);
    const uint32_t entryCount = MemReadMarshaledLong(raw + 4);
    const uint32_t field = MemReadMarshaledLong(raw + 8);
    count = entryCount;
    uint32_t size = 0;
    switch (type) {
      case kExifTypeByte:
      case kExifTypeSByte:
      case kExifTypeUndefined:
        size = 1;
        break;
      case kExifTypeShort:
      case kExifTypeSShort:
        size = 2;
        break;
      case kExifTypeLong:
      case kExifTypeSLong:
        size = 4;
        break;
      default:
        break;  // ASCII, rationals and the rest leave value unchanged
    }
    const uint64_t end = (static_cast<uint64_t>(index) + 1) * size;
    const bool inField = static_cast<uint64_t>(entryCount) * size <= 4;
    if (size != 0 && (!inField || end <= 4)) {
      unsigned char element[4] = {};
      if (inField) {
        std::memcpy(element, raw + 8 + static_cast<std::size_t>(index) * size, size);
      } else {
        const int64_t at = static_cast<int64_t>(field) + segments.tiffHeaderOffset +
                           static_cast<int64_t>(index) * size;
        if (readAt(at, element, size) != 1) {
          ParseSeek(saved);
          return NIFEXIF_PARSE_READ_FAILED;
        }
      }
      switch (type) {
        case kExifTypeByte:
        case kExifTypeUndefined:
          value = element[0];
          break;
        case kExifTypeSByte:
          value = static_cast<int8_t>(element[0]);
          break;
        case kExifTypeShort:
          value = MemReadMarshaledWord(element);
          break;
        case kExifTypeSShort:
          value = MemReadMarshaledShort(element);
          break;
        default:
          value = static_cast<int32_t>(MemReadMarshaledLong(element));
          break;
      }
    }
    status = ParseSeek(saved);
    return status != 0 ? status : 0;
  }
  status = ParseSeek(saved);
  return status != 0 ? status : 1;
}
