// ExifParser - the data source under every parser of the image library, the JPEG segment
// scanner and open, and the reading of TIFF/EXIF directories.
//
// The source is either the file of the ExifBaseFile part or a block of the caller's memory, read
// through a const view (never owned, never written, never freed). The primitives read JPEG
// marker data (big-endian), TIFF structures (in the byte order the file declares,
// fileLittleEndian) and FlashPix data (little-endian). Every read and every seek is bounded by the
// source size: nothing is read or positioned outside it.
//
// Status values (returned unchanged by the open and the tag reader): 0 success (ParseRead: 1),
// -2 open failed, -3 seek failed, -4 tell failed, -5 read failed (also: the bytes lie outside the
// source), -6 write failed, -7 not in the expected format, -9 out of memory, -14 a FlashPix name
// too long. They are the NIFEXIF_PARSE_* constants of nifexif.h.
//
// Position: the Parse*/Fread* primitives keep their own read position (for a file source served
// through a small block cache). ExifSeek/ExifRead of the base class act on the stream directly
// and do not move it, so a caller mixes the two only after a ParseSeek. The segment scanner
// (Memread*/MemskipJPEGBytes) has a position of its own: it walks the caller's block directly,
// or a file through a 32 KiB block the parser owns.
//
// After an open the parser holds the segment record (where the APP0, EXIF APP1, FlashPix APP2
// and APP3 segments lie, the frame geometry, the directory offsets); the EXIF image and the TIFF
// reader read the directories at the recorded offsets.
//
// Threading: none; one object is used from one thread at a time.
#ifndef IMAGE_LIBRARY_EXIF_PARSER_H
#define IMAGE_LIBRARY_EXIF_PARSER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ExifBaseFile.h"
#include "ExifGUID.h"
#include "ExifTagList.h"
#include "FPXContents.h"
#include "nifexif.h"

// One marker segment: its marker code (the byte after 0xFF), the offset of the marker and the
// whole size (length field + 2).
struct ExifSegmentSpan {
  uint8_t marker = 0;
  int32_t offset = 0;
  uint32_t length = 0;
};

// Where the segments and directories of an opened image lie. Offsets are absolute from the start
// of the source; 0 means not present.
//
// The EXIF APP1 is the first APP1 whose data begins with "Exif\0\0", the APP0 the first one
// holding "JFIF\0", the APP3 the first one with an EXIF-style identifier, wherever each stands
// before the frame header; later segments of the same kind, and APP1 segments of other kinds
// (XMP, for instance), are only listed in `markers` (and `otherApp1`).
struct ExifSegmentRecord {
  int32_t tiffHeaderOffset = 0;  // the TIFF header in the EXIF APP1 (0 for a TIFF file)
  int32_t ifd0Offset = 0;
  int32_t exifIFDOffset = 0;     // from tag 34665 in IFD0
  int32_t interopIFDOffset = 0;  // from tag 40965 in the Exif IFD
  int32_t gpsIFDOffset = 0;      // from tag 34853 in IFD0
  int32_t ifd1Offset = 0;        // the link that follows IFD0
  int32_t app0Offset = 0;        // offsets of the markers (FF En)
  int32_t app1Offset = 0;
  int32_t firstApp2Offset = 0;
  int32_t app3Offset = 0;
  uint32_t app0Length = 0;       // whole segments: length field + 2
  uint32_t app1Length = 0;
  uint32_t app2TotalLength = 0;  // over the APP2 segments of app2Segments
  uint32_t app3Length = 0;
  int32_t app3TiffOffset = 0;    // the TIFF header of the APP3 data (after its 6-byte identifier)
  int32_t app2Count = 0;
  uint8_t frameHeader[18] = {};  // after the length field: precision, height, width, n, 3n bytes
  int32_t frameHeaderLength = 0;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint32_t componentCount = 0;
  uint32_t exifPixelWidth = 0;   // filled by the EXIF image after the open
  uint32_t exifPixelHeight = 0;
  uint8_t hasPhotoshopApp13 = 0;
  int32_t frameOffset = 0;       // the marker of the frame header (FF C0 to FF CF)
  uint8_t frameCode = 0;         // its marker code: the coding process
  // Every segment before the frame header, in file order (not the markers without a length:
  // SOI, RSTn, fill bytes).
  std::vector<ExifSegmentSpan> markers;
  // Each APP2 segment, in file order; the open then keeps only the FlashPix ones (app2Count of
  // them), those of other kinds (ICC profile, multi-picture index) are listed in `markers` only.
  std::vector<ExifSegmentSpan> app2Segments;
  // APP1 segments that are not the EXIF APP1, in file order.
  std::vector<ExifSegmentSpan> otherApp1;
};

// Whether libjpeg reads frames of this marker code: sequential (baseline or extended) and
// progressive, with Huffman or arithmetic coding. Lossless and hierarchical frames it refuses.
inline constexpr bool isDecodableFrameCode(uint8_t code) {
  return code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA;
}

// Size of the block the segment scanner reads a file through.
inline constexpr int32_t kExifScanBufferSize = 32768;

// Tag numbers the open and the directory reader act on.
inline constexpr uint16_t kExifTagOrientation = 274;
inline constexpr uint16_t kExifTagExifIFDPointer = 34665;
inline constexpr uint16_t kExifTagGPSIFDPointer = 34853;
inline constexpr uint16_t kExifTagInteropIFDPointer = 40965;
inline constexpr uint16_t kExifTagPixelXDimension = 40962;
inline constexpr uint16_t kExifTagPixelYDimension = 40963;
// LONG/SLONG tags with count 1 whose value is the offset of a sub-directory (read with location
// 5 and the APP3 TIFF base).
inline constexpr uint16_t kExifSubDirectoryTags[] = {50030, 50031, 50043};

// Largest count taken from a directory entry: above it (or 0) the count is read as 1.
inline constexpr uint32_t kExifMaxEntryCount = 65536;
// Deepest nesting of sub-directories the reader follows.
inline constexpr int kExifMaxSubDirectoryDepth = 8;
// Sub-directories entered plus entries walked in them, in all, during one directory read.
inline constexpr int64_t kExifMaxSubDirectoryEntries = 65536;
// Value bytes one directory read (with its sub-directories) may allocate in all.
inline constexpr std::size_t kExifMaxDirectoryValueBytes = 64u << 20;

// How a directory read treats the points where the EXIF image and the TIFF reader differ.
struct ExifIFDReadRules {
  // Of two Orientation entries in one location, the one whose first value is not 1 wins (else
  // all are kept).
  bool orientationNotOneWins = true;
};

class ExifParser : public ExifBaseFile {
 public:
  ExifParser();
  ~ExifParser() override;

  // ---- source primitives (file or memory) ----
  int ParseSeek(int32_t offset);   // absolute: 0, or -3 (outside the source)
  int ParseSkip(int32_t delta);    // relative: 0, or -3
  int32_t ParseTell();             // the position, or -4
  int ParseRead(void* buffer, uint32_t n);  // 1, or -5 (fewer than n bytes left, stream error)
  int FreadJPEGByte(uint8_t& value);        // big-endian; 0 or -5
  int FreadJPEGWord(uint16_t& value);
  int FreadJPEGDWord(uint32_t& value);
  int FreadMarshaledIFDWord(uint16_t& value);  // file byte order; 0 or -5
  int FreadMarshaledIFDShort(int32_t& value);  // the same, sign-extended from 16 bits
  int FreadMarshaledIFDLong(uint32_t& value);
  // Convert bytes already in memory from the file's order; no source access.
  uint16_t MemReadMarshaledWord(const unsigned char* p) const;
  int32_t MemReadMarshaledShort(const unsigned char* p) const;
  uint32_t MemReadMarshaledLong(const unsigned char* p) const;

  // ---- file-only primitives (a memory source gives -5 / -6) ----
  int FreadLittleEndianWord(uint16_t& value);
  int FreadLittleEndianDWord(uint32_t& value);
  int FreadLittleEndianCLSID(ExifGUID& guid);
  int FwriteJPEGWord(uint32_t value);  // low 16 bits, most significant first; 0 or -6
  int FwriteLittleEndianWord(uint16_t value);
  int FwriteLittleEndianDWord(uint32_t value);

  // ---- scan-buffer primitives (the segment scanner) ----
  int MemreadJPEGByte(uint8_t& value);  // 0; -5 when the source is exhausted or a refill fails
  int MemreadJPEGWord(uint16_t& value);
  int MemskipJPEGBytes(int32_t n);      // 0, or -5 when a refill hits a stream error
  // Resets the segment record, the FlashPix fields and the scan position (to the start, with
  // nothing buffered). The read position of the Parse* primitives is left as it is.
  void ClearParseBuffer();

  // ---- open ----
  // Opens the file (openMode 1: read and write) and runs the TIFF or JPEG open. -2 when the
  // file cannot be opened, else the open's result.
  int OpenEXIFByFileName(const char* name, int openMode, bool isTiff);
  // The same on the caller's block (viewed, not copied; it must outlive the parser, and is only
  // ever read). -7 for a null or empty block or one of 2 GiB or more.
  int OpenEXIFByBuffer(const unsigned char* data, uint32_t size, bool isTiff);
  // JPEG open: reset, segment scan, FlashPix lists, TIFF header of the EXIF APP1, IFD offsets.
  int commonOpenInit();
  // TIFF open: byte order at 0, magic 42, IFD0, Exif IFD, GPS IFD, IFD1.
  int commonOpenInitTIFF();
  // Walks the marker segments from the start of the source up to the frame header, filling the
  // segment record; 0 or -7/-9.
  int ParseJPEGMakerMem();
  // The link after the directory at ifdOffset (relative to the TIFF header, 0 when none); the
  // position is restored. 0, -3 or -5.
  int GetNextIFDOffset(int32_t ifdOffset, uint32_t& next);
  // Implemented with the FlashPix support: narrows the APP2 record to the FlashPix segments
  // (KeepFlashPixAPP2Segments), reads the contents list from the first of them and assembles the
  // Extension List stream into the fields below. 0 or a negative status.
  int ReadinEXIFContentsAndFPXExtensionList();
  // Keeps in app2Segments (and app2Count, app2TotalLength, firstApp2Offset) only the APP2
  // segments whose identifier is "FPXR\0", in file order. 0, -3 or -5.
  int KeepFlashPixAPP2Segments();
  // Moves the read position to the marker of APP2 segment n (0-based, in file order) and gives
  // its whole size; -3 when there is no such segment or it lies outside the source.
  int SeekAPP2Segment(int32_t n, uint32_t& length);

  // ---- directories ----
  // Single-value lookup in the directory at ifdOffset: 1 when `tag` is not there; 0 with its
  // count and element `index` as an integer (integer types; ASCII and rationals leave value
  // unchanged); -3/-4/-5 on failures. The position is restored.
  int FreadTag(int32_t ifdOffset, uint16_t tag, uint32_t& count, int32_t& value,
               uint32_t index = 0);
  // Reads the whole directory at ifdOffset into `list` with `location`; values stored at offsets
  // lie at tiffBase + offset. Entries go to the front (a fresh list holds them in reverse file
  // order). 0, or a negative status (the entries read before a failure stay in the list).
  // Sub-directory tags are read into their entry's subList (location 5, base app3TiffOffset); a
  // sub-directory already being read or read during this call is not read again.
  int ReadIFD(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list, ExifTagLocation location,
              const ExifIFDReadRules& rules);

  // Total size of the source (file size at open, or the block's size).
  int64_t sourceSize() const { return sourceLength; }

  // ---- state ----
  std::span<const uint8_t> memory;  // the caller's block of a memory source (empty for a file)
  bool fromFile = true;
  int16_t hostLittleEndian = 0;
  int16_t fileLittleEndian = 0;
  ExifSegmentRecord segments;

  // FlashPix contents, filled by ReadinEXIFContentsAndFPXExtensionList; reset by every open.
  std::vector<unsigned char> contentsListSegment;  // the whole first APP2 segment
  int32_t contentsListSegmentSize = 0;
  int32_t contentsCount = 0;
  std::vector<FPXContentsEntry> contentsEntries;  // every entry of the contents list, in order
  std::vector<unsigned char> extensionListData;  // the assembled Extension List stream
  int32_t extensionListSize = 0;
  int32_t extensionListIndex = 0;
  uint8_t extensionListDefault = 0;
  uint8_t hasAudio = 0;
  int32_t audioIndex = 0;
  int32_t audioStreamSize = 0;
  uint8_t hasScreenNail = 0;
  int32_t screenNailIndex = 0;
  int32_t screenNailSize = 0;
  uint8_t hasExtendedImage = 0;
  int32_t extendedImageIndex = 0;
  int32_t extendedImageSize = 0;
  int32_t extendedImageInfoIndex = 0;

 private:
  struct IFDReadState;
  int readIFDInto(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                  ExifTagLocation location, const ExifIFDReadRules& rules, IFDReadState& state,
                  int depth);
  int readEntryValues(ExifTagEntry& entry, const unsigned char raw[12], int32_t tiffBase,
                      const ExifIFDReadRules& rules, IFDReadState& state, int depth);
  // Reads n bytes at an absolute offset without moving the read position.
  int readAt(int64_t offset, void* buffer, uint32_t n);
  int refillScanBuffer();
  int readTiffHeaderAt(int32_t offset, bool requireByteOrderMark);
  int findIFDOffsets(bool withInterop);
  void resetFlashPixFields();

  int64_t sourceLength = 0;  // bytes in the source
  // The read position of the Parse*/Fread* primitives (either source).
  int64_t readPos = 0;
  // File source: a block cache of the file for small reads.
  std::vector<unsigned char> readCache;
  int64_t readCacheStart = -1;
  std::size_t readCacheLength = 0;

  // Segment scan: the bytes being walked (the caller's whole block for a memory source, the
  // filled part of scanBlock for a file), the index of the next byte in that view, and its
  // absolute offset in the source. For a memory source index and offset are the same.
  std::span<const uint8_t> scanView;
  std::size_t scanIndex = 0;
  int32_t scanPos = 0;
  std::unique_ptr<uint8_t[]> scanBlock;  // file source: kExifScanBufferSize bytes, made once
};

#endif  // IMAGE_LIBRARY_EXIF_PARSER_H
