// NIFJPEGImage.cpp - the JPEG codec wrapper.
//
// Every call into the codec runs inside a body passed to underJumpPoint (or withJpegJumpPoint for
// a private object); bodies hold only plain values, so the codec's long jump skips nothing that
// needs destroying. Buffers used by a body are made before it, in the calling frame.
#include "NIFJPEGImage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <sys/stat.h>

namespace {

// The codec has four quantisation slots, matching q0 to q3 and the per-slot loops below. Changing
// this count alone would break the fixed parameter lists of setJPEGTables.
constexpr int kSlotCount = 4;

// Both directions ask this about channel 0 alone, and any of the three kinds makes whole pixels
// count as Y, Cb, Cr triplets. No code here reorders those bytes, so they must lie in the codec's
// order in memory.
bool isYCbCrKind(uint32_t kind) {
  return kind == NIFChannelLuminance || kind == NIFChannelChromaBlue ||
         kind == NIFChannelChromaRed;
}

// APP0 is kept along with the others. writeScanLines starts the encoder with its own JFIF header
// switched off, so a copied APP0 does not become a second one.
bool keepCommentsAndAppMarkers(int marker) {
  return marker == JPEG_COM || (marker >= JPEG_APP0 && marker <= JPEG_APP0 + 15);
}


// Bytes per pixel the codec takes or gives for a colour space.
int componentsOf(J_COLOR_SPACE space, int fallback) {
  // The X variants count four bytes although the codec ignores the fourth. This is the size of an
  // input pixel, not the number of components stored in the JPEG, which for RGBX input is still
  // three.
  switch (space) {
    case JCS_GRAYSCALE:
      return 1;
    case JCS_RGB:
    case JCS_EXT_RGB:
    case JCS_EXT_BGR:
    case JCS_YCbCr:
      return 3;
    case JCS_EXT_RGBX:
    case JCS_EXT_BGRX:
    case JCS_CMYK:
    case JCS_YCCK:
      return 4;
    default:
      return fallback;
  }
}

// Percentage applied to custom quantisation tables: 100 keeps them as given.
int tableScaleFor(int quality) {
  // Quality must be 1 to 100, since 0 would divide by zero; startIJGCompress clamps it first.
  // Quality 100 gives 100 percent, 80 gives 120 and 25 gives 5000 / 25 + 100 = 300, so lower
  // quality means larger divisors and coarser steps.
  return quality < 50 ? 5000 / quality + 100 : 200 - quality;
}

// Turns a row of inverted (Adobe) or plain CMYK pixels into RGB or BGR pixels, in place.
void cmykRowToRgb(JSAMPLE* row, JDIMENSION pixels, bool inverted, bool blueFirst) {
  // Working left to right in place is sound because pixel x is read at 4x and written at 3x, so a
  // write never reaches a pixel still to be read. The four inks are copied to locals first because
  // input and output overlap within the early pixels.
  for (JDIMENSION x = 0; x < pixels; ++x) {
    const JSAMPLE* in = row + static_cast<std::size_t>(x) * 4;
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // With inverted values 255 means no ink, so each colour is simply dimmed by k. An inverted c
    // of 200 with k of 128 gives 200 * 128 / 255 = 100, the fraction being dropped; the product
    // stays below 65026, well within unsigned.
    const auto r = static_cast<JSAMPLE>(c * k / 255);
    const auto g = static_cast<JSAMPLE>(m * k / 255);
    const auto b = static_cast<JSAMPLE>(y * k / 255);
    JSAMPLE* out = row + static_cast<std::size_t>(x) * 3;
    out[0] = blueFirst ? b : r;
    out[1] = g;
    out[2] = blueFirst ? r : b;
  }
}

// Copies one decoded row into line `line` of desc. components is the bytes per decoded pixel.
// With four components the fourth byte goes to the fourth channel when the descriptor has one.
void copyRowIntoDesc(const JSAMPLE* row, JDIMENSION pixels, int components,
                     const NIFImageDesc& desc, uint32_t line) {
  const NIFImageChannel& first = desc.channels[0];
  unsigned char* out = first.firstSample + static_cast<std::ptrdiff_t>(line) * first.lineStride;
  unsigned char* alpha = nullptr;
  // A null alpha means there is no fourth byte to place, either because the row has three or fewer
  // bytes per pixel or because the descriptor offers no fourth channel.
  if (components == 4 && desc.numberOfChannels >= 4 && desc.channels[3].firstSample != nullptr) {
    const NIFImageChannel& fourth = desc.channels[3];
    alpha = fourth.firstSample + static_cast<std::ptrdiff_t>(line) * fourth.lineStride;
  }
  const std::ptrdiff_t step = first.columnStride;
  // A whole-row copy is right only if the pixels are packed alike and the fourth byte, when
  // wanted, directly follows the third. With the fourth byte leading the pixel, alpha is out - 1,
  // so the slower loop below handles the row.
  if (step == components && (components != 4 || alpha == nullptr || alpha == out + 3)) {
    std::memcpy(out, row, static_cast<std::size_t>(pixels) * static_cast<std::size_t>(components));
    return;
  }
  // Three-byte pixels going into a four-byte layout land here with step 4 and components 3. The
  // fourth byte of each target pixel is left as the caller had it.
  const int colourBytes = std::min(components, 3);
  for (JDIMENSION x = 0; x < pixels; ++x) {
    const JSAMPLE* in = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(components);
    unsigned char* pixel = out + static_cast<std::ptrdiff_t>(x) * step;
    for (int b = 0; b < colourBytes; ++b) {
      pixel[b] = in[b];
    }
    if (alpha != nullptr) {
      alpha[static_cast<std::ptrdiff_t>(x) * step] = in[3];
    }
  }
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Owning deleters.
// ----------------------------------------------------------------------------------------------

void JpegCompressDeleter::operator()(jpeg_compress_struct* cinfo) const noexcept {
  jpeg_destroy_compress(cinfo);  // no-op on an object whose creation failed (mem is null)
  delete cinfo;
}

void JpegDecompressDeleter::operator()(jpeg_decompress_struct* cinfo) const noexcept {
  jpeg_destroy_decompress(cinfo);
  delete cinfo;
}

// ----------------------------------------------------------------------------------------------
// Construction and destruction.
// ----------------------------------------------------------------------------------------------

NIFJPEGImage::NIFJPEGImage(NIFExifFileMode mode, const char* sourcePath,
                           unsigned char twoByOne)
    : fileMode(mode), twoByOneSampling(twoByOne) {
  // An empty path counts as no marker source, so copyMarkerSource has nothing to do.
  if (sourcePath != nullptr && sourcePath[0] != '\0') {
    markerSourcePath = std::string(sourcePath);
  }
}

// Opens the image by file or by memory block, a non-null path taking precedence. Create mode ends
// with an encoder attached to its destination but not started; the other modes end with the header
// read and the sizes known. Failure is reported only through error, so the caller must check it
// before using the object.
NIFJPEGImage::NIFJPEGImage(const char* path, char* memBlock, unsigned long blockSize,
                           NIFExifFileMode mode, NIFExifImageInfo* info, int& error,
                           unsigned char /*notUsed*/, const char* sourcePath,
                           unsigned char twoByOne)
    : NIFJPEGImage(mode, sourcePath, twoByOne) {
  error = NIFEXIF_OK;
  if (path != nullptr) {
    isFile = 1;
  } else if (memBlock == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  memBuffer = reinterpret_cast<unsigned char*>(memBlock);
  // The size is held in 32 bits, so a larger block is treated as ending at UINT32_MAX bytes
  // instead of wrapping to a small number.
  memSize = static_cast<uint32_t>(std::min<unsigned long>(blockSize, UINT32_MAX));

  if (isFile != 0) {
    const char* openMode = mode == NIFExifFileModeCreate   ? "wb"
                           : mode == NIFExifFileModeUpdate ? "rb+"
                                                           : "rb";
    ownedFile.reset(mode == NIFExifFileModeCreate ? std::fopen(path, openMode)
                                                  : openRegularFile(path, mode == NIFExifFileModeUpdate));
    if (!ownedFile) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    file = ownedFile.get();
    filePath = path;
  }

  if (mode == NIFExifFileModeCreate) {
    if (info == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    initIJGCompressor(error);
    if (error != NIFEXIF_OK) {
      return;
    }
    // The dimensions are only stored here. They reach the codec in startIJGCompress, which is why
    // setImageInfo can still replace them before the first row is written.
    width = info->width;
    height = info->height;
    numComponents = info->numComponents;
    if (isFile == 0) {
      // The memory destination belongs to this object rather than to the codec, so its byte count
      // can still be read after the compressor has been destroyed.
      memoryDestination = tryMake<JpegMemoryDestination>();
      if (!memoryDestination) {
        error = NIFEXIF_ERR_NO_MEMORY;
        return;
      }
    }
    auto attach = [this] { attachDestination(); };
    if (!underJumpPoint(attach)) {
      failCompressor();
      error = errorManager.errorCode;
    }
    return;
  }

  initIJGDecompressor(error);
  if (error != NIFEXIF_OK) {
    return;
  }
  jpeg_decompress_struct* d = decompressor.get();
  int headerResult = JPEG_SUSPENDED;
  std::array<NIFJPEGScaledSize, 4> sizes{};
  auto readHeader = [this, d, &headerResult, &sizes] {
    attachSource();
    headerResult = jpeg_read_header(d, TRUE);
    if (headerResult != JPEG_HEADER_OK) {
      return;
    }
    // All four reductions are measured now so that size queries need no codec call later. The
    // codec rounds up: an image 1001 pixels wide gives 1001, 501, 251 and 126.
    const unsigned denominators[4] = {1, 2, 4, 8};
    for (int i = 0; i < 4; ++i) {
      d->scale_num = 1;
      d->scale_denom = denominators[i];
      jpeg_calc_output_dimensions(d);
      sizes[i] = {d->output_width, d->output_height};
    }
    // The loop leaves the scale at 1/8, so full size is restored before anyone reads the output
    // dimensions.
    d->scale_denom = 1;
    jpeg_calc_output_dimensions(d);
  };
  if (!underJumpPoint(readHeader)) {
    failDecompressor();
    error = errorManager.errorCode;
    return;
  }
  if (headerResult != JPEG_HEADER_OK) {
    failDecompressor();
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  width = d->image_width;
  height = d->image_height;
  numComponents = static_cast<uint16_t>(d->num_components);
  // The sizes were gathered in a local array and are stored only now, so a header that fails
  // halfway leaves no partial set in the object.
  scaledSizes = sizes;
  headerRead = 1;
  if (info != nullptr) {
    info->width = width;
    info->height = height;
    info->numComponents = numComponents;
  }
}

NIFJPEGImage::~NIFJPEGImage() = default;  // ownedFile closes a file this object opened

// ----------------------------------------------------------------------------------------------
// Codec objects.
// ----------------------------------------------------------------------------------------------

void NIFJPEGImage::initIJGCompressor(int& error) {
  // Only read mode is refused. A compressor that is already ready or has failed is left as it is
  // and still reports success, so callers must also look at the state and the pointer, as
  // startIJGCompress does.
  error = NIFEXIF_OK;
  if (fileMode == NIFExifFileModeRead) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  if (compressorState != NIFCodecStateNone) {
    return;
  }
  compressor.reset(new (std::nothrow) jpeg_compress_struct{});
  if (!compressor) {
    error = NIFEXIF_ERR_NO_MEMORY;
    return;
  }
  jpeg_compress_struct* c = compressor.get();
  // The error manager has to be in place before creation, because creating the codec object can
  // itself fail and reports through it.
  c->err = setUpJpegErrorManager(errorManager);
  auto create = [c] { jpeg_create_compress(c); };
  if (!underJumpPoint(create)) {
    compressor.reset();
    compressorState = NIFCodecStateFailed;
    error = errorManager.errorCode;
    return;
  }
  compressorState = NIFCodecStateReady;
}

void NIFJPEGImage::initIJGDecompressor(int& error) {
  error = NIFEXIF_OK;
  // A failed state returns success here too. readHeaderIfNeeded tells the cases apart: no object
  // means creation failed, while an object without a header can be read again from the start.
  if (decompressorState != NIFCodecStateNone) {
    return;
  }
  decompressor.reset(new (std::nothrow) jpeg_decompress_struct{});
  if (!decompressor) {
    error = NIFEXIF_ERR_NO_MEMORY;
    return;
  }
  jpeg_decompress_struct* d = decompressor.get();
  d->err = setUpJpegErrorManager(errorManager);
  JpegDecoderGuard* guard = &decoderGuard;
  auto create = [d, guard] { createJpegDecoder(d, *guard); };
  if (!underJumpPoint(create)) {
    decompressor.reset();
    decompressorState = NIFCodecStateFailed;
    error = errorManager.errorCode;
    return;
  }
  decompressorState = NIFCodecStateReady;
}

// The compressor is destroyed, not just aborted, and the state stays failed so it is not created
// again. Callers use the null pointer as the sign of failure, and closeImage uses the state to
// decide whether to remove the file.
void NIFJPEGImage::failCompressor() {
  if (compressor) {
    jpeg_abort_compress(compressor.get());
    compressor.reset();
  }
  compressorState = NIFCodecStateFailed;
  compressing = 0;
}

// Unlike failCompressor, this keeps the aborted object. With headerRead cleared, the next
// readHeaderIfNeeded attaches the source afresh and starts over on the same object.
void NIFJPEGImage::failDecompressor() {
  if (decompressor) {
    jpeg_abort_decompress(decompressor.get());
  }
  decompressorState = NIFCodecStateFailed;
  decompressing = 0;
  headerRead = 0;
}

// Setting the state to none, not failed, lets the next read create a new decompressor and decode
// again from the first line.
void NIFJPEGImage::releaseDecompressor() {
  if (decompressor) {
    jpeg_abort_decompress(decompressor.get());
    decompressor.reset();
  }
  decompressorState = NIFCodecStateNone;
  decompressing = 0;
  headerRead = 0;
}

void NIFJPEGImage::attachDestination() {
  jpeg_compress_struct* c = compressor.get();
  if (isFile != 0) {
    jpeg_stdio_dest(c, file);
  } else {
    attachJpegMemoryDestination(c, *memoryDestination, memBuffer, memSize);
  }
}

void NIFJPEGImage::attachSource() {
  jpeg_decompress_struct* d = decompressor.get();
  if (isFile != 0) {
    // The header may be read more than once, so the stream is rewound each time; without this a
    // second attempt would start wherever the last one stopped. It must come before the codec
    // starts filling its buffer.
    std::fseek(file, 0, SEEK_SET);
    struct stat st {};
    decoderGuard.source.file = file;
    // The end is recorded as 0 when the size cannot be obtained or the file is empty.
    decoderGuard.source.end =
        fstat(fileno(file), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    jpeg_stdio_src(d, file);
  } else {
    // A memory source has no file, so the guard's source record is cleared of earlier values. The
    // codec is pointed at the start of the block again, which serves as the rewind.
    decoderGuard.source = {};
    jpeg_mem_src(d, memBuffer, memSize);
  }
}

std::size_t NIFJPEGImage::memoryBytesProduced() const {
  return memoryDestination ? memoryDestination->produced : 0;
}

// ----------------------------------------------------------------------------------------------
// Settings.
// ----------------------------------------------------------------------------------------------

void NIFJPEGImage::setJpegQuality(int& error, unsigned short newQuality) {
  // Any value is accepted here. It takes effect in startIJGCompress, so a change made after the
  // first row is written does not alter the image in progress.
  quality = newQuality;
  error = NIFEXIF_OK;
}

void NIFJPEGImage::setJpegDCTMethod(int& error, NIFJPEGDCTMethod method) {
  dctMethod = method;
  error = NIFEXIF_OK;
}

int NIFJPEGImage::setJpegReadSampleFactor(unsigned short factor, unsigned long* outWidth,
                                          unsigned long* outHeight) {
  // The scale is handed to the codec when decoding starts, so it cannot change while rows are
  // being read.
  if (decompressing != 0 || fileMode == NIFExifFileModeCreate) {
    return NIFEXIF_ERR_GENERAL;
  }
  // A factor other than 2, 4 or 8 is not an error: it reports full size, and readScanLines
  // likewise decodes at full size. For a 4000 by 3000 image, factor 8 reports 500 by 375 and
  // factor 3 reports 4000 by 3000.
  readScale = factor;
  NIFJPEGScaledSize size = scaledSizes[0];
  if (factor == 2) size = scaledSizes[1];
  if (factor == 4) size = scaledSizes[2];
  if (factor == 8) size = scaledSizes[3];
  if (outWidth != nullptr) *outWidth = size.width;
  if (outHeight != nullptr) *outHeight = size.height;
  return NIFEXIF_OK;
}

int NIFJPEGImage::getCurrentJpegInfo(NIFExifImageInfo* info) {
  if (info == nullptr) {
    return NIFEXIF_ERR_GENERAL;
  }
  NIFJPEGScaledSize size = scaledSizes[0];
  if (readScale == 2) size = scaledSizes[1];
  if (readScale == 4) size = scaledSizes[2];
  if (readScale == 8) size = scaledSizes[3];
  info->width = size.width;
  info->height = size.height;
  info->numComponents = numComponents;
  return NIFEXIF_OK;
}

// The values feed startIJGCompress and the row gathering in writeScanLines, so they must be set
// before the first row and left alone until the last.
int NIFJPEGImage::setImageInfo(NIFExifImageInfo* info) {
  if (info == nullptr) {
    return NIFEXIF_ERR_GENERAL;
  }
  width = info->width;
  height = info->height;
  numComponents = info->numComponents;
  imageInfoSet = 1;
  return NIFEXIF_OK;
}

// Stores copies, so the caller's tables may go away after the call. All four slots of both kinds
// are replaced each time: a null argument empties its slot instead of keeping the previous table.
void NIFJPEGImage::setJPEGTables(int& error, NIFJPEGQuantTable* q0, NIFJPEGQuantTable* q1,
                                 NIFJPEGQuantTable* q2, NIFJPEGQuantTable* q3,
                                 NIFJPEGHUFFTable* h0, NIFJPEGHUFFTable* h1,
                                 NIFJPEGHUFFTable* h2, NIFJPEGHUFFTable* h3,
                                 NIFJPEGTableOrder order) {
  error = NIFEXIF_OK;
  const bool natural = order != NIFJPEGTableOrderZigzag;
  const bool naturalInForce = tableOrder != NIFJPEGTableOrderZigzag;
  // One order applies to every stored table, so tables in another order are refused while a set is
  // in force, and that set stays untouched. Calling selectJPEGTable with neither built-in choice
  // clears the set and lifts the restriction.
  if (tablesSet != 0 && natural != naturalInForce) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  if (!tables) {
    tables = tryMake<NIFJPEGCustomTables>();
    if (!tables) {
      error = NIFEXIF_ERR_NO_MEMORY;
      return;
    }
  }
  tableOrder = order;
  tablesSet = 1;
  const NIFJPEGQuantTable* quant[kSlotCount] = {q0, q1, q2, q3};
  const NIFJPEGHUFFTable* huffman[kSlotCount] = {h0, h1, h2, h3};
  for (int i = 0; i < kSlotCount; ++i) {
    tables->quant[i].reset();
    if (quant[i] != nullptr) tables->quant[i] = *quant[i];
    tables->huffman[i].reset();
    if (huffman[i] != nullptr) tables->huffman[i] = *huffman[i];
  }
}

// Existing tables are dropped first, whatever the selection. A selection other than the two
// built-in sets therefore means going back to the codec's standard tables.
void NIFJPEGImage::selectJPEGTable(int& error, NIFJPEGTableSelection selection) {
  error = NIFEXIF_OK;
  tables.reset();
  tablesSet = 0;
  if (selection != NIFJPEGTableSelectionHighQuality &&
      selection != NIFJPEGTableSelectionLumaChroma) {
    return;
  }
  tables = tryMake<NIFJPEGCustomTables>();
  if (!tables) {
    error = NIFEXIF_ERR_NO_MEMORY;
    return;
  }
  tableOrder = NIFJPEGTableOrderNatural;
  tablesSet = 1;
  if (selection == NIFJPEGTableSelectionHighQuality) {
    tables->quant[0] = kNIFJPEGTableQ1;
    tables->quant[1] = kNIFJPEGTableQ1;
    tables->quant[2] = kNIFJPEGTableQ1;
    // Huffman slot 0 holds the DC table and slot 1 the AC table, which is how startIJGCompress
    // reads them. Both go to the codec's table 0, so its table 1 keeps the standard content.
    tables->huffman[0] = kNIFJPEGTableDC1;
    tables->huffman[1] = kNIFJPEGTableAC1;
  } else {
    tables->quant[0] = kNIFJPEGTableQ2Y;
    tables->quant[1] = kNIFJPEGTableQ2C;
    tables->quant[2] = kNIFJPEGTableQ2C;
  }
}

// Takes a private copy of the three lists. A bad argument leaves the current map alone, but
// running out of memory leaves no map, because the old one is discarded before copying. The map is
// consulted only when a decode starts.
void NIFJPEGImage::setColorMap(int& error, NIFJPEGColorMap* map, unsigned char flag) {
  error = NIFEXIF_OK;
  if (map == nullptr || map->red == nullptr || map->green == nullptr || map->blue == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  colorMap.reset();
  colorMapSet = 0;
  try {
    // The copy is built under a local owner and moved in when complete, so an exception partway
    // cannot leave a map with lists of unequal length.
    auto copy = std::make_unique<NIFJPEGColorMapCopy>();
    copy->count = map->count;
    copy->red.assign(map->red, map->red + map->count);
    copy->green.assign(map->green, map->green + map->count);
    copy->blue.assign(map->blue, map->blue + map->count);
    colorMap = std::move(copy);
  } catch (const std::bad_alloc&) {
    error = NIFEXIF_ERR_NO_MEMORY;
    return;
  }
  colorMapSet = 1;
  colorMapFlag = flag;
}

// No state is consulted: every image is reported as needing no rotation, and getRotation gives 0
// to match.
bool NIFJPEGImage::requiresRotation(int& error) {
  error = NIFEXIF_OK;
  return false;
}

short NIFJPEGImage::getRotation(int& error) {
  error = NIFEXIF_OK;
  return 0;
}

// ----------------------------------------------------------------------------------------------
// Encoding.
// ----------------------------------------------------------------------------------------------

J_COLOR_SPACE NIFJPEGImage::inputColorSpaceFor(const NIFImageDesc& desc) const {
  // The kind of channel 0 decides before the component count does, so luminance or chroma data is
  // YCbCr even when numComponents is 1 or 4. Otherwise a blue first channel selects the blue-first
  // layouts, and four components select a layout whose last byte the codec skips.
  const uint32_t kind = desc.channels[0].kind;
  if (isYCbCrKind(kind)) {
    return JCS_YCbCr;
  }
  if (numComponents == 1) {
    return JCS_GRAYSCALE;
  }
  const bool blueFirst = kind == NIFChannelBlue;
  if (numComponents == 4) {
    return blueFirst ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  }
  return blueFirst ? JCS_EXT_BGR : JCS_RGB;
}

int NIFJPEGImage::startIJGCompress(J_COLOR_SPACE colorSpace, unsigned char writeJfif) {
  // writeScanLines calls this for every batch of rows. Once started, the colour space, quality and
  // tables are fixed, and the arguments of later calls are ignored.
  if (compressing != 0) {
    return NIFEXIF_OK;
  }
  // A null dest means no destination was attached, so there would be nowhere to write. A
  // compressor that has finished or failed is a null pointer and is refused here as well.
  if (!compressor || compressorState != NIFCodecStateReady || compressor->dest == nullptr) {
    return NIFEXIF_ERR_GENERAL;
  }

  // Custom quantisation tables in natural order, prepared outside the codec frame.
  struct NaturalTables {
    bool present[kSlotCount];
    unsigned int values[kSlotCount][64];
  } natural{};
  int scale = 100;
  if (tablesSet != 0 && tables) {
    // The clamp protects the division in tableScaleFor. It is needed only with custom tables,
    // because jpeg_set_quality limits its own argument.
    quality = static_cast<uint16_t>(std::clamp<int>(quality, 1, 100));
    scale = tableScaleFor(quality);
    for (int slot = 0; slot < kSlotCount; ++slot) {
      if (!tables->quant[slot]) continue;
      natural.present[slot] = true;
      for (int i = 0; i < 64; ++i) {
        // The codec call below expects natural order, so the lookup gives, for natural position i,
        // the place to read in a zigzag table. Tables already in natural order are read straight
        // through.
        const int from = tableOrder != NIFJPEGTableOrderZigzag ? i : kNIFJPEGZigzagOfNatural[i];
        natural.values[slot][i] = tables->quant[slot]->values[from];
      }
    }
  }
  const NIFJPEGHUFFTable* dcTable =
      tablesSet != 0 && tables && tables->huffman[0] ? &*tables->huffman[0] : nullptr;
  const NIFJPEGHUFFTable* acTable =
      tablesSet != 0 && tables && tables->huffman[1] ? &*tables->huffman[1] : nullptr;

  jpeg_compress_struct* c = compressor.get();
  const int inputComponents = componentsOf(colorSpace, numComponents);
  auto start = [&, c] {
    c->image_width = width;
    c->image_height = height;
    c->input_components = inputComponents;
    c->in_color_space = colorSpace;
    // The defaults depend on in_color_space and overwrite most other settings, so the input
    // description comes before this call and every customisation after it.
    jpeg_set_defaults(c);
    jpeg_default_colorspace(c);
    c->dct_method = dctMethodFor(dctMethod);
    jpeg_set_quality(c, quality, TRUE);
    for (int slot = 0; slot < kSlotCount; ++slot) {
      if (!natural.present[slot]) continue;
      // This has to follow jpeg_set_quality, which fills slots 0 and 1 with standard tables and
      // would otherwise replace the custom ones. Each entry is scaled with rounding: 16 at 120
      // percent becomes (1920 + 50) / 100 = 19. TRUE caps entries at 255, as baseline JPEG
      // requires.
      jpeg_add_quant_table(c, slot, natural.values[slot], scale, TRUE);
      // By default the components use only slots 0 and 1, so a table in slot 2 or 3 would go
      // unused unless its component is pointed at it. The count check skips slots with no matching
      // component, as in a grey image.
      if (slot >= 2 && c->num_components > slot) {
        c->comp_info[slot].quant_tbl_no = slot;
      }
    }
    if (dcTable != nullptr) {
      if (c->dc_huff_tbl_ptrs[0] == nullptr) {
        c->dc_huff_tbl_ptrs[0] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
      }
      std::memcpy(c->dc_huff_tbl_ptrs[0]->bits, dcTable->bits, sizeof(dcTable->bits));
      std::memcpy(c->dc_huff_tbl_ptrs[0]->huffval, dcTable->values, sizeof(dcTable->values));
      // Marks the replaced table as not yet written to the output.
      c->dc_huff_tbl_ptrs[0]->sent_table = FALSE;
    }
    if (acTable != nullptr) {
      if (c->ac_huff_tbl_ptrs[0] == nullptr) {
        c->ac_huff_tbl_ptrs[0] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
      }
      std::memcpy(c->ac_huff_tbl_ptrs[0]->bits, acTable->bits, sizeof(acTable->bits));
      std::memcpy(c->ac_huff_tbl_ptrs[0]->huffval, acTable->values, sizeof(acTable->values));
      c->ac_huff_tbl_ptrs[0]->sent_table = FALSE;
    }
    c->write_JFIF_header = writeJfif != 0 ? TRUE : FALSE;
    c->write_Adobe_marker = FALSE;
    // Halves chroma horizontally but keeps full vertical detail: a 640 by 480 image gets chroma
    // planes of 320 by 480. A grey image has no second or third component to set, hence the count
    // check.
    if (twoByOneSampling != 0 && c->num_components >= 3) {
      c->comp_info[0].h_samp_factor = 2;
      c->comp_info[0].v_samp_factor = 1;
      c->comp_info[1].h_samp_factor = 1;
      c->comp_info[1].v_samp_factor = 1;
      c->comp_info[2].h_samp_factor = 1;
      c->comp_info[2].v_samp_factor = 1;
    }
    jpeg_start_compress(c, TRUE);
  };
  if (!underJumpPoint(start)) {
    failCompressor();
    return errorManager.errorCode;
  }
  compressing = 1;
  return NIFEXIF_OK;
}

// Copies chosen markers from the source JPEG into the output. The encoder must already be started
// and no row written yet, because that is the only point where the codec accepts extra markers.
void NIFJPEGImage::copyMarkerSource(NIFMarkerFilter keep) {
  if (!markerSourcePath || markerSourcePath->empty() || markerSourceDone != 0) {
    return;
  }
  // Set before any work, so the copy is attempted once at most, even if the source cannot be
  // opened or read. Later batches of rows return at the check above.
  markerSourceDone = 1;
  if (compressing == 0 || !compressor) {
    return;
  }
  const StdioFile sourceFile(openRegularFile(markerSourcePath->c_str(), false));
  if (!sourceFile) {
    return;  // the copy is abandoned; writing goes on
  }
  std::FILE* source = sourceFile.get();
  // The reader has its own error manager and guard, so a damaged source cannot touch the encoder's
  // error state. Failing to read it only loses the markers.
  JpegErrorManager sourceErrors{};
  JpegDecoderGuard sourceGuard;
  JpegDecompressor reader(new (std::nothrow) jpeg_decompress_struct{});
  if (reader) {
    jpeg_decompress_struct* d = reader.get();
    d->err = setUpJpegErrorManager(sourceErrors);
    JpegDecoderGuard* guard = &sourceGuard;
    auto readMarkers = [d, source, guard] {
      createJpegDecoder(d, *guard);
      // The codec discards these markers unless told to save them before the header is read. The
      // 0xFFFF limit exceeds the largest marker payload, so each is kept whole.
      jpeg_save_markers(d, JPEG_COM, 0xFFFF);
      for (int n = 0; n < 16; ++n) {
        jpeg_save_markers(d, JPEG_APP0 + n, 0xFFFF);
      }
      jpeg_stdio_src(d, source);
      jpeg_read_header(d, TRUE);
    };
    if (withJpegJumpPoint(sourceErrors, readMarkers)) {
      jpeg_compress_struct* c = compressor.get();
      auto writeMarkers = [c, d, keep] {
        // The saved markers live in the reader's memory, so the reader must stay alive through
        // this loop. A write failure, unlike a read failure, damages the output itself and so ends
        // the encoding.
        for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
          if (keep(m->marker)) {
            jpeg_write_marker(c, m->marker, m->data, m->data_length);
          }
        }
      };
      if (!underJumpPoint(writeMarkers)) {
        failCompressor();
      }
    }
  }
  reader.reset();  // before sourceFile closes the stream it reads
}

// Starts the encoder on the first call, then appends up to the requested number of rows, desc
// always describing the batch from its own first line. Returns the number of rows the codec
// accepted and, if asked, the next line to write.
unsigned short NIFJPEGImage::writeScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                            unsigned short* nextLine, bool fromExifLayer) {
  error = NIFEXIF_OK;
  if (desc == nullptr || desc->channels[0].firstSample == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }
  const int started = startIJGCompress(inputColorSpaceFor(*desc), 0);
  if (started != NIFEXIF_OK) {
    error = started;
    return 0;
  }
  if (!fromExifLayer) {
    copyMarkerSource(keepCommentsAndAppMarkers);
    // copyMarkerSource returns nothing; a destroyed compressor is how its write failure shows.
    if (!compressor) {
      error = NIFEXIF_ERR_GENERAL;
      return 0;
    }
  }

  jpeg_compress_struct* c = compressor.get();
  if (c->next_scanline >= c->image_height) {
    // Every line is written already: refuse without disturbing the finished image.
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }
  const NIFImageChannel& first = desc->channels[0];
  const int components = c->input_components;
  // Four-byte pixels whose fourth byte is not right after the third (as when the fourth byte
  // leads the pixel) are gathered into private rows so the codec never reads past a line.
  const bool gather = components == 4 && desc->numberOfChannels >= 4 &&
                      desc->channels[3].firstSample != nullptr &&
                      desc->channels[3].firstSample != first.firstSample + 3;
  std::vector<JSAMPROW> rows;
  std::vector<JSAMPLE> gathered;
  try {
    rows.resize(lines);
    if (gather) {
      gathered.resize(static_cast<std::size_t>(lines) * width * 4);
    }
  } catch (const std::bad_alloc&) {
    error = NIFEXIF_ERR_NO_MEMORY;
    return 0;
  }
  for (unsigned short i = 0; i < lines; ++i) {
    unsigned char* row = first.firstSample + static_cast<std::ptrdiff_t>(i) * first.lineStride;
    if (!gather) {
      // Rows that need no gathering go to the codec directly, so their pixels must be packed at
      // exactly the number of input bytes per pixel and remain valid for the whole call.
      rows[i] = row;
      continue;
    }
    const NIFImageChannel& fourth = desc->channels[3];
    const unsigned char* alpha =
        fourth.firstSample + static_cast<std::ptrdiff_t>(i) * fourth.lineStride;
    // A zero column stride is taken to mean packed four-byte pixels. For pixels stored as fourth
    // byte, red, green, blue, row starts one byte after alpha, and both advance by the same step.
    const std::ptrdiff_t step = first.columnStride != 0 ? first.columnStride : 4;
    JSAMPLE* out = gathered.data() + static_cast<std::size_t>(i) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* pixel = row + static_cast<std::ptrdiff_t>(x) * step;
      out[x * 4 + 0] = pixel[0];
      out[x * 4 + 1] = pixel[1];
      out[x * 4 + 2] = pixel[2];
      out[x * 4 + 3] = alpha[static_cast<std::ptrdiff_t>(x) * step];
    }
    rows[i] = out;
  }

  JDIMENSION written = 0;
  JSAMPARRAY rowArray = rows.data();
  auto write = [c, rowArray, lines, &written] {
    written = jpeg_write_scanlines(c, rowArray, lines);
  };
  if (!underJumpPoint(write)) {
    failCompressor();
    error = errorManager.errorCode;
    return 0;
  }
  if (nextLine != nullptr) {
    *nextLine = static_cast<unsigned short>(c->next_scanline);
  }
  memBytesProduced = static_cast<uint32_t>(memoryBytesProduced());
  if (isFile == 0) {
    memBytesWritten = memBytesProduced;
  }
  return static_cast<unsigned short>(written);
}

// ----------------------------------------------------------------------------------------------
// Decoding.
// ----------------------------------------------------------------------------------------------

int NIFJPEGImage::readHeaderIfNeeded() {
  // Brings the decompressor to the point where its header is known, creating or re-reading as
  // needed. After a completed decode this rebuilds everything, and after a failure it retries on
  // the kept object.
  int error = NIFEXIF_OK;
  initIJGDecompressor(error);
  if (error != NIFEXIF_OK) {
    return error;
  }
  if (!decompressor) {
    return NIFEXIF_ERR_GENERAL;
  }
  if (headerRead != 0) {
    return NIFEXIF_OK;
  }
  jpeg_decompress_struct* d = decompressor.get();
  int headerResult = JPEG_SUSPENDED;
  auto readHeader = [this, d, &headerResult] {
    attachSource();
    headerResult = jpeg_read_header(d, TRUE);
  };
  if (!underJumpPoint(readHeader)) {
    failDecompressor();
    return errorManager.errorCode;
  }
  if (headerResult != JPEG_HEADER_OK) {
    failDecompressor();
    return NIFEXIF_ERR_GENERAL;
  }
  headerRead = 1;
  return NIFEXIF_OK;
}

int NIFJPEGImage::setDecodeLimits(uint64_t maxMemory, const std::atomic<bool>* cancel) {
  if (decompressing != 0 || fileMode == NIFExifFileModeCreate) {
    return NIFEXIF_ERR_GENERAL;
  }
  // Zero asks for the built-in ceiling, and a larger request is cut down to it, so callers can
  // only tighten the limit.
  decoderGuard.limits.maxMemory =
      maxMemory == 0 ? kJpegMaxDecoderMemory : std::min(maxMemory, kJpegMaxDecoderMemory);
  // Only the pointer is kept, so the flag must outlive any decoding done with it.
  decoderGuard.limits.cancel = cancel;
  return NIFEXIF_OK;
}

// Estimates the decoder's memory without starting the decode. On failure bytes stays 0, so the
// return code must be checked before the figure is used.
int NIFJPEGImage::decodeMemory(uint64_t& bytes) {
  bytes = 0;
  if (fileMode == NIFExifFileModeCreate) {
    return NIFEXIF_ERR_GENERAL;
  }
  const int error = readHeaderIfNeeded();
  if (error != NIFEXIF_OK) {
    return error;
  }
  jpeg_decompress_struct* d = decompressor.get();
  bool multiple = false;
  // A frame the decode would refuse needs nothing: it is refused here already.
  auto ask = [d, &multiple] {
    checkJpegFrame(d, false);
    multiple = jpeg_has_multiple_scans(d) != 0;
  };
  if (!underJumpPoint(ask)) {
    failDecompressor();
    return errorManager.errorCode;
  }
  // An image with several scans, such as a progressive one, needs the coefficients of the whole
  // frame held at once. A single-scan image is decoded in strips, so the fixed working allowance
  // is enough.
  bytes = (multiple ? jpegCoefficientBytes(*d) : 0) + kJpegWorkingMemory;
  return NIFEXIF_OK;
}

// The first call fixes the output format from desc and starts the decoder; later calls continue
// from the next line. Descriptors must keep the same channel layout until the image is finished,
// since the format is not chosen again.
unsigned short NIFJPEGImage::readScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                           unsigned short* nextLine) {
  error = NIFEXIF_OK;
  if (desc == nullptr || desc->channels[0].firstSample == nullptr ||
      fileMode == NIFExifFileModeCreate) {
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }
  error = readHeaderIfNeeded();
  if (error != NIFEXIF_OK) {
    return 0;
  }
  jpeg_decompress_struct* d = decompressor.get();

  if (decompressing == 0) {
    const uint32_t kind = desc->channels[0].kind;
    const bool blueFirst = kind == NIFChannelBlue;
    const bool cmyk = d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK;
    J_COLOR_SPACE out = blueFirst ? JCS_EXT_BGR : JCS_RGB;
    bool convert = false;
    if (isYCbCrKind(kind)) {
      // The order of these cases matters: YCbCr output wins over a colour map, and a colour map
      // wins over the channel count.
      out = JCS_YCbCr;
    } else if (colorMapSet != 0) {
      out = JCS_RGB;  // the colour map's rows are red, green, blue
    } else if (desc->numberOfChannels >= 4) {
      if (cmyk) {
        convert = true;
      } else {
        out = blueFirst ? JCS_EXT_BGRX : JCS_EXT_RGBX;
      }
    } else if (desc->numberOfChannels == 1) {
      out = JCS_GRAYSCALE;  // one byte per pixel, whatever the image holds
    } else if (cmyk) {
      convert = true;
    }
    if (convert) {
      // The codec does not turn CMYK into RGB itself, so it is asked for plain CMYK and
      // cmykRowToRgb does the rest, row by row. A fourth channel in the descriptor is then left
      // unwritten.
      out = JCS_CMYK;
    }
    const unsigned denominator = (readScale == 2 || readScale == 4 || readScale == 8) ? readScale : 1;
    const NIFJPEGColorMapCopy* map = colorMapSet != 0 ? colorMap.get() : nullptr;
    auto start = [this, d, out, denominator, map] {
      d->scale_num = 1;
      d->scale_denom = denominator;
      d->dct_method = dctMethodFor(dctMethod);
      d->out_color_space = out;
      if (map != nullptr) {
        // With quantising on, each decoded pixel is a single byte, an index into the map, so
        // output_components is 1 even though the output space is RGB.
        d->quantize_colors = TRUE;
        d->two_pass_quantize = FALSE;
        d->desired_number_of_colors = 256;
        JSAMPARRAY rowsOfMap =
            (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, 256, 3);
        for (unsigned i = 0; i < 256; ++i) {
          // The codec is always given 256 entries: missing ones become black and those past 256
          // are dropped. A map of 16 colours fills entries 0 to 15 with its own values and the
          // rest with zeros.
          const bool present = i < map->count;
          rowsOfMap[0][i] = present ? static_cast<JSAMPLE>(map->red[i] & 0xFF) : 0;
          rowsOfMap[1][i] = present ? static_cast<JSAMPLE>(map->green[i] & 0xFF) : 0;
          rowsOfMap[2][i] = present ? static_cast<JSAMPLE>(map->blue[i] & 0xFF) : 0;
        }
        d->colormap = rowsOfMap;
        d->actual_number_of_colors = 256;
      }
      jpeg_calc_output_dimensions(d);
      // The frame is checked after scaling and colour space are set, and before
      // jpeg_start_decompress makes its large allocations.
      checkJpegFrame(d, false);
      jpeg_start_decompress(d);
    };
    if (!underJumpPoint(start)) {
      failDecompressor();
      error = errorManager.errorCode;
      return 0;
    }
    convertCmykToRgb = convert;
    decompressing = 1;
    try {
      // The width and bytes per pixel are final only once decoding has started, so the row is
      // sized here. CMYK rows have four bytes per pixel, 400 for 100 pixels, and the conversion to
      // three happens within them.
      decodeRow.assign(static_cast<std::size_t>(d->output_width) *
                           static_cast<std::size_t>(d->output_components),
                       0);
    } catch (const std::bad_alloc&) {
      failDecompressor();
      error = NIFEXIF_ERR_NO_MEMORY;
      return 0;
    }
  }

  if (lines > d->output_height || d->output_scanline >= d->output_height) {
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }

  const bool blueFirst = desc->channels[0].kind == NIFChannelBlue;
  const bool inverted = d->saw_Adobe_marker != 0;
  const bool convert = convertCmykToRgb;
  const int components = convert ? 3 : d->output_components;
  JSAMPROW row = decodeRow.data();
  const NIFImageDesc* target = desc;
  unsigned short done = 0;
  auto read = [d, row, target, lines, blueFirst, inverted, convert, components, &done] {
    // Stops at the requested count or at the last line, whichever comes first. Asking for 16 lines
    // when 10 remain returns 10, with the other lines of desc untouched.
    while (done < lines && d->output_scanline < d->output_height) {
      JSAMPROW rowPointer = row;
      if (jpeg_read_scanlines(d, &rowPointer, 1) != 1) {
        break;
      }
      if (convert) {
        cmykRowToRgb(row, d->output_width, inverted, blueFirst);
      }
      copyRowIntoDesc(row, d->output_width, components, *target, done);
      ++done;
    }
  };
  if (!underJumpPoint(read)) {
    failDecompressor();
    error = errorManager.errorCode;
    return 0;
  }
  if (nextLine != nullptr) {
    *nextLine = static_cast<unsigned short>(d->output_scanline);
  }
  // The next line number is taken from the decoder above, before this destroys it. Afterwards
  // another read starts the image again from its first line.
  if (d->output_scanline >= d->output_height) {
    releaseDecompressor();
  }
  return done;
}

// ----------------------------------------------------------------------------------------------
// Closing.
// ----------------------------------------------------------------------------------------------

void NIFJPEGImage::closeImage(int& error, unsigned long* bytesWritten) {
  // Sampled first because a failure during writing has already cleared compressing, so the branch
  // below is skipped and only the state still records it.
  bool failed = compressorState == NIFCodecStateFailed;
  if (compressing != 0) {
    jpeg_compress_struct* c = compressor.get();
    auto finish = [c] { jpeg_finish_compress(c); };
    // Finishing writes the remaining data and the end marker, so the byte count is taken
    // afterwards. The codec treats it as an error if fewer rows were written than the image
    // height, and the image then counts as failed.
    if (underJumpPoint(finish)) {
      memBytesProduced = static_cast<uint32_t>(memoryBytesProduced());
      if (isFile == 0) {
        memBytesWritten = memBytesProduced;
        if (bytesWritten != nullptr) {
          *bytesWritten = memBytesProduced;
        }
      }
      compressor.reset();
    } else {
      failCompressor();
      failed = true;
      error = errorManager.errorCode;
    }
    compressing = 0;
  } else if (decompressing != 0 || decompressorState == NIFCodecStateReady) {
    decompressor.reset();
    decompressorState = NIFCodecStateNone;
    decompressing = 0;
    headerRead = 0;
  }
  if (ownedFile) {
    // Releasing ownership first ensures the stream is closed only once. The result matters because
    // buffered data may reach the disk only at this point, so a full disk can first show up here.
    const bool closeFailed = std::fclose(ownedFile.release()) != 0;
    file = nullptr;
    if (fileMode == NIFExifFileModeCreate && (failed || closeFailed)) {
      // A new file whose encoding failed is incomplete: remove it rather than leave it behind.
      std::remove(filePath.c_str());
      if (closeFailed) {
        error = NIFEXIF_ERR_GENERAL;
      }
    }
  }
}

// Methods other than accurate integer and floating point, unknown values included, fall to the
// fast integer transform.
J_DCT_METHOD dctMethodFor(NIFJPEGDCTMethod method) {
  switch (method) {
    case NIFJPEGDCTMethodAccurateInt:
      return JDCT_ISLOW;
    case NIFJPEGDCTMethodFloat:
      return JDCT_FLOAT;
    default:
      return JDCT_IFAST;
  }
}
