// NIFJPEGImage.h - one JPEG image (a file or a caller's memory block) around the libjpeg codec.
//
// The object opens an image and reads its header (read and update modes) or prepares a new one
// (create mode); it decodes scan lines into a caller's pixel buffer at a reduction of 1, 2, 4 or
// 8, encodes scan lines with the chosen quality, DCT method, quantisation and Huffman tables and
// sampling, copies the markers of another JPEG into a new one, and finishes or abandons the codec
// objects in closeImage. It is the base of the EXIF image (NIFExifImage) and what a plain JPEG
// handle holds.
//
// Errors: every operation reports through an int& (or its result) using the codes of nifexif.h.
// Any codec error or warning is caught by the object's error manager and becomes 19; the codec
// object concerned is aborted and its state marked failed. Nothing is thrown to callers.
//
// Lifecycle: constructed (header read, or compressor made) -> scan lines read or written in order
// -> closeImage -> destroyed. The quality, DCT, table and sampling settings must be made before
// the first writeScanLines; the read reduction and the colour map before the first
// readScanLines. A read that has delivered every line releases the decoder, so a further read
// starts again from the header.
//
// Threading: none; one object is used from one thread at a time.
#ifndef IMAGE_LIBRARY_NIFJPEGIMAGE_H
#define IMAGE_LIBRARY_NIFJPEGIMAGE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "JpegDecoder.h"
#include "JpegErrorManager.h"
#include "JpegMemoryDestination.h"
#include "Ownership.h"
#include "nifexif.h"

// Owning deleters: destroy the codec object (safe on one whose creation failed), then free it.
struct JpegCompressDeleter {
  void operator()(jpeg_compress_struct* cinfo) const noexcept;
};
struct JpegDecompressDeleter {
  void operator()(jpeg_decompress_struct* cinfo) const noexcept;
};
using JpegCompressor = std::unique_ptr<jpeg_compress_struct, JpegCompressDeleter>;
using JpegDecompressor = std::unique_ptr<jpeg_decompress_struct, JpegDecompressDeleter>;

// State of a codec object.
enum NIFCodecState : uint32_t {
  NIFCodecStateNone = 0,    // not made
  NIFCodecStateFailed = 1,  // a codec error was caught
  NIFCodecStateReady = 2,   // made
};

// Private copy of a caller's colour map: count entries per colour.
struct NIFJPEGColorMapCopy {
  uint16_t count = 0;
  std::vector<uint16_t> red;
  std::vector<uint16_t> green;
  std::vector<uint16_t> blue;
};

// The custom tables: slots 0-3 quantisation tables, 4-7 Huffman tables (held here as huffman[0..3]:
// slot 4 the first DC table, slot 5 the first AC table; slots 6 and 7 are kept, not applied).
struct NIFJPEGCustomTables {
  std::array<std::optional<NIFJPEGQuantTable>, 4> quant;
  std::array<std::optional<NIFJPEGHUFFTable>, 4> huffman;
};

// Output size at one reduction.
struct NIFJPEGScaledSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Which markers of a marker source are copied into a new image (marker code: JPEG_COM or
// JPEG_APP0 + n). The plain image keeps every comment and APPn marker.
using NIFMarkerFilter = bool (*)(int marker);

// The built-in tables of selectJPEGTable (natural order; the leading field is 0).
extern const NIFJPEGQuantTable kNIFJPEGTableQ1;
extern const NIFJPEGQuantTable kNIFJPEGTableQ2Y;
extern const NIFJPEGQuantTable kNIFJPEGTableQ2C;
extern const NIFJPEGHUFFTable kNIFJPEGTableDC1;
extern const NIFJPEGHUFFTable kNIFJPEGTableAC1;

// Natural index -> zigzag position (the order of DQT segments).
extern const std::array<uint8_t, 64> kNIFJPEGZigzagOfNatural;

// The codec's DCT method for ours (fast integer unless accurate integer or float is asked for).
J_DCT_METHOD dctMethodFor(NIFJPEGDCTMethod method);

class NIFJPEGImage {
 public:
  // Opens the image. path set: a file (create mode "w", update "rb+", read "rb"); otherwise
  // memBlock/memSize: a memory source (read) or destination of that capacity (create). Read and
  // update read the header and store width, height and components in *info; create takes them
  // from *info. markerSourcePath (may be null or empty): a JPEG whose comment and APPn markers are
  // copied into the new image before its first scan line. error: 0, 19 (no path or block, file
  // not openable, header not readable) or 7. On error the caller must still closeImage.
  NIFJPEGImage(const char* path, char* memBlock, unsigned long memSize, NIFExifFileMode mode,
               NIFExifImageInfo* info, int& error, unsigned char notUsed,
               const char* markerSourcePath, unsigned char twoByOneSampling);
  // Sets the defaults and copies the marker source path; opens nothing (for derived classes).
  NIFJPEGImage(NIFExifFileMode mode, const char* markerSourcePath,
               unsigned char twoByOneSampling);

  NIFJPEGImage(const NIFJPEGImage&) = delete;
  NIFJPEGImage& operator=(const NIFJPEGImage&) = delete;

  // Releases the codec objects, tables, colour map and marker source path, and closes a file the
  // object opened itself if closeImage was not called.
  virtual ~NIFJPEGImage();

  // Finishes an encoding (memory output: *bytesWritten, when given, receives its size), releases
  // the codec objects and closes the file. error is set only on failure (19): the caller's 0
  // stands on success. A new file whose encoding failed is removed.
  virtual void closeImage(int& error, unsigned long* bytesWritten);

  // Encodes `lines` rows from desc (first channel: firstSample and lineStride; pixels interleaved
  // with the image's component count; a first channel of kind 5 means blue, green, red order,
  // kinds 23-25 mean YCbCr). *nextLine (may be null) receives the next row to write. Returns the
  // rows written; on error 0 and error 19 (the compressor is then released: later writes fail).
  virtual unsigned short writeScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                        unsigned short* nextLine, bool fromExifLayer);

  // Decodes the next `lines` rows at the current reduction into desc; row i of this call goes to
  // the first channel's firstSample + i * lineStride, pixels columnStride apart. *nextLine (may
  // be null) receives the decoder's next row. Returns the rows read; error 19 and 0 rows when
  // lines exceeds the output height, all rows were read, or the codec fails.
  virtual unsigned short readScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                       unsigned short* nextLine);

  // Keeps private copies of the given tables (null empties a slot). 19 when tables of another
  // order are already in force; 7 when memory runs out.
  virtual void setJPEGTables(int& error, NIFJPEGQuantTable* q0, NIFJPEGQuantTable* q1,
                             NIFJPEGQuantTable* q2, NIFJPEGQuantTable* q3, NIFJPEGHUFFTable* h0,
                             NIFJPEGHUFFTable* h1, NIFJPEGHUFFTable* h2, NIFJPEGHUFFTable* h3,
                             NIFJPEGTableOrder order);
  // Drops the custom tables, then installs a built-in set (1 or 2) or none (other values).
  virtual void selectJPEGTable(int& error, NIFJPEGTableSelection selection);
  // Keeps a copy of map for decoding through a 256-entry colour map (shorter maps are padded).
  // 19 for no map or a missing array; 7 when memory runs out.
  virtual void setColorMap(int& error, NIFJPEGColorMap* map, unsigned char flag);

  // A plain JPEG never needs rotation: false, orientation 0, error 0.
  virtual bool requiresRotation(int& error);
  virtual short getRotation(int& error);

  void setJpegQuality(int& error, unsigned short newQuality);
  void setJpegDCTMethod(int& error, NIFJPEGDCTMethod method);
  // 19 once decoding has started or in create mode; otherwise stores the reduction and reports
  // the output size at it (full size for factors other than 2, 4, 8).
  int setJpegReadSampleFactor(unsigned short factor, unsigned long* outWidth,
                              unsigned long* outHeight);
  // Output size at the current reduction and the component count; returns 0.
  int getCurrentJpegInfo(NIFExifImageInfo* info);
  // Limits of the next decode and rotation (JpegDecoder.h): a memory ceiling below the library's
  // own (0 keeps it) and a flag that ends a decode under way when set. 19 once decoding has
  // started.
  int setDecodeLimits(uint64_t maxMemory, const std::atomic<bool>* cancel);
  const JpegDecoderLimits& decodeLimits() const { return decoderGuard.limits; }
  // Reads the header when needed and tells the codec memory a decode of the image needs (its
  // whole-image buffers for a progressive or multi-scan stream, plus the working margin). 19 for
  // an image the decode would refuse (JpegDecoder.h).
  int decodeMemory(uint64_t& bytes);
  // Warnings about damaged data the codec gave while reading the source of the last rotation.
  unsigned long rotationWarnings() const { return lastRotationWarnings; }
  void setRotationWarnings(unsigned long count) { lastRotationWarnings = count; }
  // Takes width, height and components from info; returns 0.
  int setImageInfo(NIFExifImageInfo* info);

  // Make the codec objects (no-op once made or failed). The compressor is refused (19) in read
  // mode; allocation failure is 7, a codec error 19.
  void initIJGCompressor(int& error);
  void initIJGDecompressor(int& error);
  // Sets the compression parameters (colour space, DCT, quality, custom tables, sampling, JFIF
  // when writeJfif) and starts the compression; no-op once started. Returns 0 or 19. The
  // destination must already be attached.
  int startIJGCompress(J_COLOR_SPACE colorSpace, unsigned char writeJfif);

  // Read-only views, for the handle layer and tests.
  uint32_t imageWidth() const { return width; }
  uint32_t imageHeight() const { return height; }
  uint16_t imageComponents() const { return numComponents; }
  NIFExifFileMode imageMode() const { return fileMode; }
  uint16_t jpegQuality() const { return quality; }
  const NIFJPEGScaledSize& scaledSize(int index) const { return scaledSizes.at(index); }
  // The last codec message formatted by the error manager (empty when none).
  const char* codecMessage() const { return errorManager.message; }
  // Where a plain image was opened from: the file's path (empty for a memory source) and the
  // caller's block (empty for a file). An EXIF image reads its source through its parser.
  const std::string& sourcePath() const { return filePath; }
  std::span<const unsigned char> sourceBlock() const {
    return isFile != 0 || memBuffer == nullptr ? std::span<const unsigned char>{}
                                               : std::span<const unsigned char>{memBuffer, memSize};
  }

 protected:
  // Runs body under the jump point of this object's error manager; false when the codec failed.
  // body must follow the rule of JpegErrorManager.h (no objects with destructors across codec
  // calls).
  template <class Body>
  bool underJumpPoint(Body&& body) noexcept {
    return withJpegJumpPoint(errorManager, body);
  }

  // Abort and release a codec object, marking it failed (after a caught codec error) or simply
  // gone (after a finished read).
  void failCompressor();
  void failDecompressor();
  // Makes the decompressor when needed and reads the header when it is not read yet: 0, or the
  // error (the decompressor then failed).
  int readHeaderIfNeeded();
  void releaseDecompressor();

  // Attaches the output: the stdio file, or the caller's block through the capacity-checked
  // memory destination (its counter reset).
  void attachDestination();
  // Attaches the input: the file from its start, or the memory block.
  void attachSource();
  // Bytes the memory destination has produced (0 for files).
  std::size_t memoryBytesProduced() const;

  // Copies the markers that `keep` accepts from markerSourcePath into the started compression
  // (once per image). Failing to open or read the source abandons the copy silently.
  void copyMarkerSource(NIFMarkerFilter keep);

  // The colour space writeScanLines encodes from for this descriptor.
  J_COLOR_SPACE inputColorSpaceFor(const NIFImageDesc& desc) const;

  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t numComponents = 0;
  NIFJPEGDCTMethod dctMethod = NIFJPEGDCTMethodFastInt;
  uint16_t quality = 90;
  uint16_t readScale = 1;
  NIFExifFileMode fileMode = NIFExifFileModeRead;
  std::unique_ptr<NIFJPEGColorMapCopy> colorMap;
  uint8_t colorMapSet = 0;
  uint8_t colorMapFlag = 0;
  JpegCompressor compressor;
  JpegDecoderGuard decoderGuard;  // before the decompressor, which uses it
  JpegDecompressor decompressor;
  unsigned long lastRotationWarnings = 0;
  uint32_t memBytesProduced = 0;
  uint32_t compressorState = NIFCodecStateNone;
  uint8_t compressing = 0;
  uint32_t decompressorState = NIFCodecStateNone;
  uint8_t decompressing = 0;
  uint8_t headerRead = 0;
  uint8_t imageInfoSet = 0;
  JpegErrorManager errorManager{};
  // The stream the codec reads or writes: ownedFile when this object opened it, otherwise the
  // stream of the EXIF image's parser, which owns and closes it.
  std::FILE* file = nullptr;
  StdioFile ownedFile;
  std::string filePath;  // the path ownedFile was opened from (create mode removes it on failure)
  unsigned char* memBuffer = nullptr;
  uint32_t memSize = 0;
  uint32_t memBytesWritten = 0;
  uint8_t isFile = 0;
  std::array<NIFJPEGScaledSize, 4> scaledSizes{};
  std::unique_ptr<NIFJPEGCustomTables> tables;
  NIFJPEGTableOrder tableOrder = NIFJPEGTableOrderZigzag;
  uint8_t tablesSet = 0;
  std::optional<std::string> markerSourcePath;
  uint8_t markerSourceDone = 0;
  uint8_t twoByOneSampling = 0;
  std::unique_ptr<JpegMemoryDestination> memoryDestination;
  // Whether the decoder converts CMYK rows to RGB itself (the codec cannot).
  bool convertCmykToRgb = false;
  std::vector<JSAMPLE> decodeRow;  // one output row, reused across reads
};

#endif  // IMAGE_LIBRARY_NIFJPEGIMAGE_H
