// ExifThumbnail.cpp - the thumbnail: description, reads, creation from the main image, storing
// and recompression.
//
// Codec calls run in bodies passed to withJpegJumpPoint; a body holds plain values only (its
// frame may be skipped by the codec's long jump), so every buffer is made before it.
#include "ExifThumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>


#include "ExifParser.h"
#include "JpegDecoder.h"
#include "JpegErrorManager.h"
#include "JpegMemoryDestination.h"
#include "NIFExifImage.h"
#include "Ownership.h"

namespace {

// Sides are kept in 16-bit fields (thumbnailWidth, thumbnailHeight and the kept pixels' sizes), so
// 65535 is the largest value that survives the casts made after this limit has been checked.
constexpr uint32_t kMaxThumbnailSide = 65535;
// Uncompressed thumbnail data larger than this could not be carried in an APP1 segment.
constexpr std::size_t kMaxUncompressedBytes = 65535;
// Ceiling on what the codec may allocate for one thumbnail decode.
constexpr long kMaxDecoderMemory = 64L << 20;
// Largest buffer a recompression allocates, whatever budget it is given.
constexpr unsigned long kMaxRecompressBuffer = 16ul << 20;

// Callers pass the kind of channel 0, so the first channel decides for the whole descriptor
// whether its samples are taken as YCbCr or as RGB or gray.
bool isYCbCrKind(uint32_t kind) {
  return kind == NIFChannelLuminance || kind == NIFChannelChromaBlue ||
         kind == NIFChannelChromaRed;
}

// A decompression object of its own, with its own error manager and the thumbnails' limits.
struct PrivateDecoder {
  JpegErrorManager errors{};
  JpegDecoderGuard guard;
  JpegDecompressor object;  // last: destroyed before the guard it uses

  // The limits are set at construction so that they are already in place when the guard is handed
  // to createJpegDecoder; the members' order matters for the reverse reason, at destruction.
  PrivateDecoder() {
    guard.limits.maxMemory = kMaxDecoderMemory;
    guard.limits.maxScans = kMaxThumbnailScans;
  }
};

// Makes the object and attaches the source; false when the codec fails.
bool openDecoder(PrivateDecoder& dec, const unsigned char* data, std::size_t size) {
  // The object is zero-initialised and allocated without throwing, so lack of memory becomes a
  // plain false. The memory source reads straight from data without copying it, so the caller's
  // bytes must outlive dec; readCompThumbnailHeader, for example, declares its vector before its
  // decoder.
  dec.object.reset(new (std::nothrow) jpeg_decompress_struct{});
  if (!dec.object) return false;
  jpeg_decompress_struct* d = dec.object.get();
  // The error manager has to be attached before the create call, because libjpeg reports errors of
  // the creation itself through it.
  d->err = setUpJpegErrorManager(dec.errors);
  JpegDecoderGuard* guard = &dec.guard;
  auto create = [d, data, size, guard] {
    createJpegDecoder(d, *guard);
    jpeg_mem_src(d, data, static_cast<unsigned long>(size));
  };
  return withJpegJumpPoint(dec.errors, create);
}

// Reads the header and the output sizes at reductions 1, 2, 4, 8. false on a codec error, a
// suspended header or an image larger than a thumbnail may be.
bool readHeaderSizes(PrivateDecoder& dec, std::array<NIFJPEGScaledSize, 4>& sizes,
                     uint64_t maxPixels) {
  jpeg_decompress_struct* d = dec.object.get();
  int result = JPEG_SUSPENDED;
  auto header = [d, &result, &sizes] {
    result = jpeg_read_header(d, TRUE);
    if (result != JPEG_HEADER_OK) return;
    const unsigned denominators[4] = {1, 2, 4, 8};
    // The codec works out each reduced size itself, rounding up: a 641 x 480 image gives 641 x
    // 480, 321 x 240, 161 x 120 and 81 x 60. Index i therefore stands for the reduction 1 << i, a
    // mapping that the callers rely on.
    for (int i = 0; i < 4; ++i) {
      d->scale_num = 1;
      d->scale_denom = denominators[i];
      jpeg_calc_output_dimensions(d);
      sizes[i] = {d->output_width, d->output_height};
    }
    // Puts the decoder back to full size, since the loop leaves it at 1/8 and a later decode would
    // otherwise inherit that.
    d->scale_denom = 1;
  };
  if (!withJpegJumpPoint(dec.errors, header) || result != JPEG_HEADER_OK) return false;
  // The product is taken in 64 bits, as two 16-bit JPEG sides can multiply to nearly 2^32. This
  // test comes after the sizes were filled in, so a false result does not mean that the array is
  // untouched.
  const uint64_t pixels = static_cast<uint64_t>(d->image_width) * d->image_height;
  return d->image_width > 0 && d->image_height > 0 && pixels <= maxPixels;
}

// The byte address of channel c at pixel (x, y) of desc.
unsigned char* sampleAt(const NIFImageDesc& desc, int c, uint32_t x, uint32_t y) {
  const NIFImageChannel& ch = desc.channels[c];
  return ch.firstSample + static_cast<std::ptrdiff_t>(y) * ch.lineStride +
         static_cast<std::ptrdiff_t>(x) * ch.columnStride;
}

// A descriptor the thumbnail code can read from or write into: 1, 3 or 4 channels, each used
// one with a first sample. 19 when missing or incomplete, 26 for two channels.
int checkDesc(const NIFImageDesc* desc) {
  if (desc == nullptr || desc->numberOfChannels == 0 || desc->numberOfChannels > 4) {
    return NIFEXIF_ERR_GENERAL;
  }
  if (desc->numberOfChannels == 2) return NIFEXIF_ERR_LAYOUT;
  // A fourth channel is not required to have samples: storeRow fills it only when its pointer is
  // set, and gatherRows does not read it.
  const uint32_t used = std::min<uint32_t>(desc->numberOfChannels, 3);
  for (uint32_t c = 0; c < used; ++c) {
    if (desc->channels[c].firstSample == nullptr) return NIFEXIF_ERR_GENERAL;
  }
  return NIFEXIF_OK;
}

// Whether an output of width x height fits the buffer desc describes (a turned descriptor
// describes its buffer with the sides exchanged).
bool descHolds(const NIFImageDesc& desc, uint32_t width, uint32_t height) {
  // Either both sides fit as they are or both fit exchanged; mixing the two is not accepted. A 120
  // x 160 descriptor thus takes a 160 x 120 output, which is the case of a quarter turn, where x
  // runs along the buffer's lines and y along its columns.
  return (width <= desc.width && height <= desc.height) ||
         (width <= desc.height && height <= desc.width);
}

// Writes one row of decoded pixels (`components` bytes each: 1 gray, 3 colour in the decoder's
// order) into line y of desc.
void storeRow(const unsigned char* row, uint32_t pixels, int components, const NIFImageDesc& desc,
              uint32_t y) {
  // Only red and blue trade places in a blue-first layout. For YCbCr channels the test is false,
  // so the three samples go out in the order in which the decoder gives them.
  const bool blueFirst = desc.channels[0].kind == NIFChannelBlue;
  const bool alpha = desc.numberOfChannels == 4 && desc.channels[3].firstSample != nullptr;
  for (uint32_t x = 0; x < pixels; ++x) {
    const unsigned char* in = row + static_cast<std::size_t>(x) * components;
    // A single-channel target takes the first component of each pixel. That is the gray value of a
    // one-component row, and the luminance when decodeJpegInto asked for YCbCr because the channel
    // is marked as luminance.
    if (desc.numberOfChannels == 1) {
      *sampleAt(desc, 0, x, y) = in[0];
      continue;
    }
    const unsigned char r = in[0];
    // A gray row written to a colour target repeats its one sample in the three channels; reading
    // in[1] or in[2] there would take samples of the neighbouring pixels.
    const unsigned char g = components >= 3 ? in[1] : in[0];
    const unsigned char b = components >= 3 ? in[2] : in[0];
    *sampleAt(desc, 0, x, y) = blueFirst ? b : r;
    *sampleAt(desc, 1, x, y) = g;
    *sampleAt(desc, 2, x, y) = blueFirst ? r : b;
    // Neither a JPEG nor a stored RGB thumbnail carries alpha here, so each pixel is made fully
    // opaque.
    if (alpha) *sampleAt(desc, 3, x, y) = 0xFF;
  }
}

// Integer luma with weights that add up to 1000; the 500 rounds to nearest. White gives (255000 +
// 500) / 1000 = 255, so the result cannot pass a byte, and pure red gives (76245 + 500) / 1000 =
// 76.
unsigned char luminanceOf(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

// Packs desc's pixels into 3-byte rows: red, green, blue (blue-first layouts exchanged, a single
// channel repeated), or the three YCbCr samples as they are.
bool gatherRows(const NIFImageDesc& desc, std::vector<unsigned char>& rows) {
  // Both callers limit width times height before this allocation. The pixel loops run x over
  // desc.width and y over desc.height, so the descriptor must have its sides in reading order: one
  // made for a quarter turn counts x along the other side, and its strides would lead outside the
  // buffer.
  try {
    rows.resize(static_cast<std::size_t>(desc.width) * desc.height * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool blueFirst = desc.channels[0].kind == NIFChannelBlue;
  for (uint32_t y = 0; y < desc.height; ++y) {
    for (uint32_t x = 0; x < desc.width; ++x) {
      unsigned char* out = rows.data() + (static_cast<std::size_t>(y) * desc.width + x) * 3;
      if (desc.numberOfChannels == 1) {
        out[0] = out[1] = out[2] = *sampleAt(desc, 0, x, y);
        continue;
      }
      const unsigned char a = *sampleAt(desc, 0, x, y);
      const unsigned char b = *sampleAt(desc, 1, x, y);
      const unsigned char c = *sampleAt(desc, 2, x, y);
      out[0] = blueFirst ? c : a;
      out[1] = b;
      out[2] = blueFirst ? a : c;
    }
  }
  return true;
}

// Encodes packed 3-byte rows (RGB, or YCbCr when ycc) into block[0, capacity) with two-by-one
// luminance sampling, no JFIF or Adobe marker. 0 with *produced, or -7.
int encodeRows(const unsigned char* rows, uint32_t width, uint32_t height, bool ycc, int quality,
               unsigned char* block, std::size_t capacity, std::size_t& produced) {
  // The destination, the codec object and the row pointers are made before the encode body, and
  // their failures are reported together as -7, the same code as for a codec failure.
  std::unique_ptr<JpegMemoryDestination> destination = tryMake<JpegMemoryDestination>();
  JpegCompressor compressor(new (std::nothrow) jpeg_compress_struct{});
  std::vector<JSAMPROW> pointers;
  try {
    pointers.resize(height);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  if (!destination || !compressor) return NIFEXIF_PARSE_BAD_FORMAT;
  for (uint32_t y = 0; y < height; ++y) {
    pointers[y] = const_cast<JSAMPROW>(rows + static_cast<std::size_t>(y) * width * 3);
  }
  JpegErrorManager errors{};
  jpeg_compress_struct* c = compressor.get();
  c->err = setUpJpegErrorManager(errors);
  JpegMemoryDestination* dest = destination.get();
  JSAMPARRAY rowArray = pointers.data();
  // libjpeg expects a quality from 1 to 100. The clamp concerns the encoder alone;
  // compressThumbnail remembers the quality as it was requested.
  const int q = std::clamp(quality, 1, 100);
  auto encode = [c, dest, block, capacity, width, height, ycc, q, rowArray] {
    jpeg_create_compress(c);
    attachJpegMemoryDestination(c, *dest, block, capacity);
    c->image_width = width;
    c->image_height = height;
    c->input_components = 3;
    // The input colour space must be known before jpeg_set_defaults, which derives the JPEG's own
    // colour space and component settings from it. With YCbCr input the samples are stored without
    // a conversion.
    c->in_color_space = ycc ? JCS_YCbCr : JCS_RGB;
    jpeg_set_defaults(c);
    jpeg_default_colorspace(c);
    // These factors replace the defaults, so they have to come after jpeg_set_defaults and
    // jpeg_default_colorspace, which would overwrite them. Luminance 2 x 1 against chroma 1 x 1
    // halves the chroma across a line and keeps its full resolution down the columns.
    c->comp_info[0].h_samp_factor = 2;
    c->comp_info[0].v_samp_factor = 1;
    c->comp_info[1].h_samp_factor = 1;
    c->comp_info[1].v_samp_factor = 1;
    c->comp_info[2].h_samp_factor = 1;
    c->comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(c, q, TRUE);
    // Choosing the colour space also switches a JFIF or Adobe marker on, so the two flags are
    // cleared after it and before jpeg_start_compress, from where the markers are written.
    c->write_JFIF_header = FALSE;
    c->write_Adobe_marker = FALSE;
    jpeg_start_compress(c, TRUE);
    jpeg_write_scanlines(c, rowArray, height);
    jpeg_finish_compress(c);
  };
  // The abort releases what the compression had allocated. Callers get no size in that case, and
  // block may already hold part of a stream.
  if (!withJpegJumpPoint(errors, encode)) {
    jpeg_abort_compress(c);
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  produced = dest->produced;
  return NIFEXIF_OK;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Transforms and resampling.
// ----------------------------------------------------------------------------------------------

std::optional<ThumbnailTransform> transformForOrientation(int orientation) {
  // The enumeration is numbered like the EXIF orientation, so a value from 1 to 8 converts
  // directly. Any other value, such as the 0 some files carry, gives none, and the caller decides
  // what that means.
  if (orientation < 1 || orientation > 8) return std::nullopt;
  return static_cast<ThumbnailTransform>(orientation);
}

// Turns are clockwise and are not reduced modulo 4: 4 or -1 gives none, as any other value outside
// 0 to 3 does.
std::optional<ThumbnailTransform> transformForQuarterTurns(int quarterTurns) {
  switch (quarterTurns) {
    case 0:
      return ThumbnailTransform::None;
    case 1:
      return ThumbnailTransform::Rotate90;
    case 2:
      return ThumbnailTransform::Rotate180;
    case 3:
      return ThumbnailTransform::Rotate270;
    default:
      return std::nullopt;
  }
}

// Relies on the numbering of the transforms: those from Transpose (5) on exchange the sides, those
// before it keep them. A value added to the enumeration would have to respect this order.
bool transformSwapsAxes(ThumbnailTransform transform) {
  return static_cast<int>(transform) >= static_cast<int>(ThumbnailTransform::Transpose);
}

// Turning is done by addressing, without a second pass over the pixels. The caller writes source
// pixel (x, y) through the descriptor, and the start address and strides place it where the turned
// image needs it. Width and height state the buffer's own sides, while x still runs over the
// source's width; storeRow works this way, and descHolds allows for it.
NIFImageDesc describeTransformedRgb(unsigned char* buffer, uint32_t sourceWidth,
                                    uint32_t sourceHeight, ThumbnailTransform transform) {
  // The buffer's own size and the address steps of its columns and lines.
  const bool swap = transformSwapsAxes(transform);
  // The sizes and steps are signed because the mirrored cases negate them below. The buffer has no
  // padding at the end of its lines, so it must hold sourceWidth x sourceHeight x 3 bytes.
  const std::ptrdiff_t outWidth = swap ? sourceHeight : sourceWidth;
  const std::ptrdiff_t outHeight = swap ? sourceWidth : sourceHeight;
  const std::ptrdiff_t pixel = 3;
  const std::ptrdiff_t line = outWidth * 3;
  const std::ptrdiff_t lastColumn = (outWidth - 1) * pixel;
  const std::ptrdiff_t lastLine = (outHeight - 1) * line;
  // Where source pixel (0, 0) lands, and how far one step along a source line / down a source
  // column moves in the buffer.
  std::ptrdiff_t start = 0;
  std::ptrdiff_t column = pixel;
  std::ptrdiff_t row = line;
  switch (transform) {
    case ThumbnailTransform::None:
      break;
    case ThumbnailTransform::FlipHorizontal:
      start = lastColumn;
      column = -pixel;
      break;
    case ThumbnailTransform::Rotate180:
      start = lastColumn + lastLine;
      column = -pixel;
      row = -line;
      break;
    case ThumbnailTransform::FlipVertical:
      start = lastLine;
      row = -line;
      break;
    case ThumbnailTransform::Transpose:
      column = line;
      row = pixel;
      break;
    // Example with a 4 x 3 source: the buffer is 3 x 4, a line is 9 bytes and lastColumn is 6.
    // Source pixel (0, 0) lands at 6, the top right corner, and pixel (3, 2) at 6 + 3 * 9 - 2 * 3
    // = 27, the bottom left corner, as a clockwise quarter turn needs.
    case ThumbnailTransform::Rotate90:
      start = lastColumn;
      column = line;
      row = -pixel;
      break;
    case ThumbnailTransform::Transverse:
      start = lastColumn + lastLine;
      column = -line;
      row = -pixel;
      break;
    case ThumbnailTransform::Rotate270:
      start = lastLine;
      column = -line;
      row = pixel;
      break;
  }
  NIFImageDesc desc{};
  desc.numberOfChannels = 3;
  desc.width = static_cast<uint32_t>(outWidth);
  desc.height = static_cast<uint32_t>(outHeight);
  const uint32_t kinds[3] = {NIFChannelRed, NIFChannelGreen, NIFChannelBlue};
  // The channels differ by their byte offset alone. Even in mirrored cases, where whole pixels are
  // walked backwards, the bytes within a pixel stay in the order red, green, blue.
  for (int c = 0; c < 3; ++c) {
    desc.channels[c].kind = kinds[c];
    desc.channels[c].columnStride = static_cast<int32_t>(column);
    desc.channels[c].lineStride = static_cast<int32_t>(row);
    desc.channels[c].firstSample = buffer + start + c;
  }
  return desc;
}

void resizeThumbnail(const unsigned char* source, long sourceWidth, long sourceHeight,
                     long sourceLineStride, unsigned char* target, long targetWidth,
                     long targetHeight, long targetLineStride, int& error) {
  // Missing buffers or sizes that are not positive leave target untouched and still report
  // success, so the caller has to validate its arguments if it needs to notice them.
  error = NIFEXIF_OK;
  if (source == nullptr || target == nullptr || sourceWidth <= 0 || sourceHeight <= 0 ||
      targetWidth <= 0 || targetHeight <= 0) {
    return;
  }
  // Source pixels per target pixel: shrinking 320 x 240 to 160 x 120 gives a step of 2 both ways,
  // so target pixel (5, 3) samples the source at (10, 6).
  const double stepX = static_cast<double>(sourceWidth) / static_cast<double>(targetWidth);
  const double stepY = static_cast<double>(sourceHeight) / static_cast<double>(targetHeight);
  // The interpolation below asks for the neighbours at i + 1 and j + 1, which lie past the edge
  // for the last column and line. The bounds test answers 0 there instead of reading outside the
  // source.
  auto pixel = [&](long i, long j, int c) -> double {
    if (i < 0 || j < 0 || i >= sourceWidth || j >= sourceHeight) return 0.0;
    return source[j * sourceLineStride + i * 3 + c];
  };
  auto integerPart = [](double v) {
    return static_cast<long>(v < 0 ? v - 0.5 : v);
  };
  double sy = 0.0;
  for (long y = 0; y < targetHeight; ++y, sy += stepY) {
    const long j = integerPart(sy);
    const double fy = sy - std::floor(sy);
    unsigned char* out = target + y * targetLineStride;
    double sx = 0.0;
    for (long x = 0; x < targetWidth; ++x, sx += stepX) {
      const long i = integerPart(sx);
      const double fx = sx - std::floor(sx);
      for (int c = 0; c < 3; ++c) {
        // Bilinear interpolation: two blends along the line, then one between the lines. With fx =
        // 0.25 and samples of 100 and 200, top is 100 + 100 * 0.25 = 125. A step that lands
        // exactly on a pixel has fraction 0 and takes that sample unchanged.
        const double top = pixel(i, j, c) + (pixel(i + 1, j, c) - pixel(i, j, c)) * fx;
        const double bottom =
            pixel(i, j + 1, c) + (pixel(i + 1, j + 1, c) - pixel(i, j + 1, c)) * fx;
        double value = top + (bottom - top) * fy;
        // Adding a half makes the truncating cast below round to nearest: 124.5 becomes 125.
        value += value < 0 ? 0.0 : 0.5;
        const long rounded = static_cast<long>(value);
        out[x * 3 + c] = static_cast<unsigned char>(std::clamp<long>(rounded, 0, 255));
      }
    }
  }
}

// Takes the strongest reduction that still reaches the wanted size on at least one side, so that
// the codec does most of the shrinking cheaply. For 640 x 480 and a wanted 160 x 120 the sizes
// 640, 320 and 160 pass and 80 x 60 does not, which gives index 2. The sizes must go from large to
// small, as the loop stops at the first that fails; if even full size is too small, the answer is
// 0.
int chooseThumbnailReduction(const std::array<NIFJPEGScaledSize, 4>& sizes, uint32_t width,
                             uint32_t height) {
  int chosen = 0;
  for (int i = 0; i < 4; ++i) {
    if (sizes[i].width >= width || sizes[i].height >= height) {
      chosen = i;
    } else {
      break;
    }
  }
  return chosen;
}

// ----------------------------------------------------------------------------------------------
// A new thumbnail from the main image.
// ----------------------------------------------------------------------------------------------

void createThumbnailFromImage(NIFJPEGImage& image, int& error, uint16_t width, uint16_t height,
                              ThumbnailTransform transform,
                              std::unique_ptr<ThumbnailImage>* result) {
  error = NIFEXIF_OK;
  if (result != nullptr) result->reset();
  // Width and height are those before the turn. The steps are to pick a reduction, switch the
  // reader to it, read the lines through a turned descriptor, put the reduction back, and then
  // resample what was read to the exact size.
  const uint16_t components = image.imageComponents();
  // Four components (CMYK, YCCK) are read as RGB: the reader converts them, Adobe's inverted
  // samples included.
  if ((components != 1 && components != 3 && components != 4) ||
      image.imageMode() == NIFExifFileModeCreate ||
      width == 0 || height == 0 ||
      static_cast<uint64_t>(width) * height > kMaxThumbnailPixels) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  std::array<NIFJPEGScaledSize, 4> sizes{};
  for (int i = 0; i < 4; ++i) sizes[i] = image.scaledSize(i);
  const int reduction = chooseThumbnailReduction(sizes, width, height);
  const NIFJPEGScaledSize decoded = sizes[reduction];
  // The line count is passed to readScanLines as an unsigned short, hence the limit of 65535 on
  // the height; the pixel limit bounds the buffer allocated below.
  if (decoded.width == 0 || decoded.height == 0 || decoded.height > 65535 ||
      static_cast<uint64_t>(decoded.width) * decoded.height > kMaxThumbnailDecodePixels) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }

  // The reduction in force now, to be put back once the thumbnail's lines are read.
  NIFExifImageInfo current;
  image.getCurrentJpegInfo(&current);
  unsigned short previous = 1;
  // The reduction in force is recognised by its output size. Going down from 3 lets the weakest
  // reduction win when two give the same size, as can happen with tiny images; with no match the
  // value stays 1.
  for (int i = 3; i >= 0; --i) {
    if (sizes[i].width == current.width && sizes[i].height == current.height) {
      previous = static_cast<unsigned short>(1u << i);
    }
  }
  if (image.setJpegReadSampleFactor(static_cast<unsigned short>(1u << reduction), nullptr,
                                    nullptr) != NIFEXIF_OK) {
    error = NIFEXIF_ERR_GENERAL;  // decoding of the main image is under way
    return;
  }

  std::vector<unsigned char> turned;
  try {
    turned.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
  } catch (const std::bad_alloc&) {
    image.setJpegReadSampleFactor(previous, nullptr, nullptr);
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  // From here on the sizes in into are those of the turned buffer: a decoded 320 x 240 with a
  // quarter turn reads back as 240 x 320.
  NIFImageDesc into = describeTransformedRgb(turned.data(), decoded.width, decoded.height,
                                             transform);
  const auto lines = static_cast<unsigned short>(decoded.height);
  const unsigned short read = image.readScanLines(error, &into, lines, nullptr);
  // The reduction goes back before the read's result is looked at, so that a failed read does not
  // leave the image at the thumbnail's scale. The allocation failure above does the same for that
  // reason.
  image.setJpegReadSampleFactor(previous, nullptr, nullptr);
  if (error != NIFEXIF_OK) return;
  if (read != lines) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }

  // The turn has already been applied to the pixels, so the requested sides are exchanged to
  // match: 160 x 120 with Rotate90 gives a 120 x 160 thumbnail.
  const bool swap = transformSwapsAxes(transform);
  const uint32_t outWidth = swap ? height : width;
  const uint32_t outHeight = swap ? width : height;
  const uint32_t haveWidth = into.width;
  const uint32_t haveHeight = into.height;
  auto made = tryMake<ThumbnailImage>();
  if (!made) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  // When the reduction already gives the exact size, the buffer is moved over and no resampling is
  // done.
  if (haveWidth == outWidth && haveHeight == outHeight) {
    made->pixels = std::move(turned);
  } else {
    try {
      made->pixels.resize(static_cast<std::size_t>(outWidth) * outHeight * 3);
    } catch (const std::bad_alloc&) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    resizeThumbnail(turned.data(), haveWidth, haveHeight, static_cast<long>(haveWidth) * 3,
                    made->pixels.data(), outWidth, outHeight, static_cast<long>(outWidth) * 3,
                    error);
  }
  // The descriptor points into made->pixels, so it can be set up only once that vector has its
  // final buffer. It is an upright one because the pixels already lie in turned order, and
  // gatherRows can then read it line by line.
  made->desc = describeTransformedRgb(made->pixels.data(), outWidth, outHeight,
                                      ThumbnailTransform::None);
  if (result != nullptr) *result = std::move(made);
}

// Asks a fresh decoder for the frame's sizes, independent of the sizes recorded at the open, which
// is what lets createThumbnail compare the two. The header is read from the first byte of the
// source, and no pixel limit applies because nothing is decoded.
int readFrameSizes(ExifParser& parser, std::array<NIFJPEGScaledSize, 4>& sizes) {
  PrivateDecoder dec;
  bool opened = false;
  if (!parser.fromFile) {
    opened = openDecoder(dec, parser.memory.data(), parser.memory.size());
  } else {
    // The codec reads through the parser's own stream, so the stream position is moved by this
    // call; a later read through it has to seek first.
    std::FILE* file = parser.stream();
    if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) return NIFEXIF_PARSE_BAD_FORMAT;
    dec.object.reset(new (std::nothrow) jpeg_decompress_struct{});
    if (dec.object) {
      jpeg_decompress_struct* d = dec.object.get();
      d->err = setUpJpegErrorManager(dec.errors);
      JpegDecoderGuard* guard = &dec.guard;
      auto create = [d, file, guard] {
        createJpegDecoder(d, *guard);
        jpeg_stdio_src(d, file);
      };
      opened = withJpegJumpPoint(dec.errors, create);
    }
  }
  if (!opened || !readHeaderSizes(dec, sizes, UINT64_MAX)) return NIFEXIF_PARSE_BAD_FORMAT;
  return NIFEXIF_OK;
}

// ----------------------------------------------------------------------------------------------
// The file's thumbnail.
// ----------------------------------------------------------------------------------------------

int decodeJpegInto(const unsigned char* data, std::size_t size, NIFImageDesc* desc,
                   NIFJPEGDCTMethod method, unsigned denominator, uint64_t maxPixels,
                   unsigned short* width, unsigned short* height) {
  // The checks run from cheap to costly, and the descriptor is tested against the output size
  // before the first row is decoded. A codec failure during the rows can leave the earlier ones
  // already written to desc; width and height are set only on success.
  const int checked = checkDesc(desc);
  if (checked != NIFEXIF_OK) return checked;
  if (data == nullptr || size == 0) return NIFEXIF_PARSE_BAD_FORMAT;
  PrivateDecoder dec;
  std::array<NIFJPEGScaledSize, 4> sizes{};
  if (!openDecoder(dec, data, size) ||
      !readHeaderSizes(dec, sizes, maxPixels)) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  jpeg_decompress_struct* d = dec.object.get();
  const uint32_t kind = desc->channels[0].kind;
  J_COLOR_SPACE out = JCS_RGB;
  // The codec does the colour conversion: a luminance or chroma kind in channel 0 asks for YCbCr,
  // a single channel of another kind for gray, and the rest for RGB, which storeRow reorders for
  // blue-first targets.
  if (isYCbCrKind(kind)) {
    out = JCS_YCbCr;
  } else if (desc->numberOfChannels == 1) {
    out = JCS_GRAYSCALE;
  }
  const J_DCT_METHOD dct = dctMethodFor(method);
  auto prepare = [d, out, denominator, dct] {
    d->scale_num = 1;
    d->scale_denom = denominator;
    d->dct_method = dct;
    d->out_color_space = out;
    jpeg_calc_output_dimensions(d);
  };
  if (!withJpegJumpPoint(dec.errors, prepare)) return NIFEXIF_PARSE_BAD_FORMAT;
  const uint32_t outWidth = d->output_width;
  const uint32_t outHeight = d->output_height;
  // The output size is known only after the reduction is applied, so this cannot be checked
  // earlier. A descriptor sized for the full image is also accepted for a reduced one; the rest of
  // its pixels is left as it was.
  if (!descHolds(*desc, outWidth, outHeight)) return NIFEXIF_ERR_GENERAL;
  std::vector<unsigned char> row;
  try {
    row.resize(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(d->out_color_components));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_GENERAL;
  }
  unsigned char* rowData = row.data();
  const NIFImageDesc* target = desc;
  auto decode = [d, rowData, target] {
    checkJpegFrame(d, false);
    jpeg_start_decompress(d);
    const int components = d->output_components;
    while (d->output_scanline < d->output_height) {
      JSAMPROW rowPointer = rowData;
      // The line number is taken before the read because jpeg_read_scanlines advances
      // output_scanline.
      const uint32_t y = d->output_scanline;
      // If no line comes back, the loop ends early and jpeg_finish_decompress raises an error for
      // the missing lines, so a short image is reported as a failure.
      if (jpeg_read_scanlines(d, &rowPointer, 1) != 1) break;
      storeRow(rowData, d->output_width, components, *target, y);
    }
    jpeg_finish_decompress(d);
  };
  if (!withJpegJumpPoint(dec.errors, decode)) {
    jpeg_abort_decompress(d);
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  if (width != nullptr) *width = static_cast<unsigned short>(outWidth);
  if (height != nullptr) *height = static_cast<unsigned short>(outHeight);
  return NIFEXIF_OK;
}

int ExifThumbnail::getAPP1ThumbnailInfo(NIFExifImageInfo* info, unsigned char* exists,
                                        unsigned char* compressed, unsigned long* size) {
  unsigned char existsLocal = 0;
  unsigned char compressedLocal = 0;
  unsigned long sizeLocal = 0;
  // Null outputs are pointed at locals so that the rest, including the describe methods, can write
  // through them without testing each time. When there is no thumbnail, exists is 0 with a success
  // code, and compressed and size are left as the caller had them.
  if (exists == nullptr) exists = &existsLocal;
  if (compressed == nullptr) compressed = &compressedLocal;
  if (size == nullptr) size = &sizeLocal;
  *exists = 0;
  // Set before anything can fail: the read methods then do not repeat a failed search but find
  // fileThumbnailFound at 0 and refuse.
  thumbnailInfoRead = 1;
  if (!thumbnailData.empty()) {
    // A thumbnail made or stored since the open replaces the file's one.
    *exists = 1;
    *compressed = thumbnailCompressed;
    *size = thumbnailSize;
    if (info != nullptr) {
      info->width = thumbnailWidth;
      info->height = thumbnailHeight;
      info->numComponents = thumbnailComponents;
    }
    return NIFEXIF_OK;
  }
  const ExifSegmentRecord& r = parser.segments;
  // Without a second directory, or with a Photoshop APP13 in the file, the answer is that no
  // thumbnail exists, which is not an error.
  if (r.ifd1Offset <= 0 || r.hasPhotoshopApp13 != 0) return NIFEXIF_OK;
  thumbnailPresent = 0;
  fileThumbnailFound = 0;
  uint32_t count = 0;
  int32_t compression = 0;
  // FreadTag gives 0 for a value read, 1 for an absent tag and a negative code for a failure; the
  // describe methods rest on the same three cases.
  const int status = parser.FreadTag(r.ifd1Offset, kExifTagCompression, count, compression);
  if (status < 0) return NIFEXIF_ERR_GENERAL;
  if (status != 0) {
    // Without a Compression tag, a directory that locates a JPEG stream describes a JPEG
    // thumbnail, as readers take it; with neither there is nothing to describe.
    int32_t offset = 0;
    if (parser.FreadTag(r.ifd1Offset, kExifTagJPEGInterchangeFormat, count, offset) != 0) {
      return NIFEXIF_ERR_GENERAL;
    }
    compression = 6;
  }
  // Compression 6 leads to the JPEG stream; any other value is taken to the uncompressed path,
  // whose own tag checks then refuse what is not 8-bit RGB.
  const int described = compression == 6
                            ? describeCompressed(r.tiffHeaderOffset, r.ifd1Offset, info, size)
                            : describeUncompressed(r.tiffHeaderOffset, r.ifd1Offset, info, size);
  if (described != NIFEXIF_OK) return described;
  *exists = 1;
  *compressed = thumbnailCompressed;
  thumbnailPresent = 1;
  fileThumbnailFound = 1;
  return NIFEXIF_OK;
}

int ExifThumbnail::describeCompressed(int32_t tiffBase, int32_t ifd1, NIFExifImageInfo* info,
                                      unsigned long* size) {
  uint32_t count = 0;
  int32_t offset = 0;
  if (parser.FreadTag(ifd1, kExifTagJPEGInterchangeFormat, count, offset) != 0) {
    return NIFEXIF_PARSE_NO_TAG;
  }
  int32_t length = 0;
  // A missing length is treated as 0, which the check for an empty thumbnail below turns into a
  // bad format.
  if (parser.FreadTag(ifd1, kExifTagJPEGInterchangeFormatLength, count, length) != 0) length = 0;
  // Tag offsets count from the TIFF header, so tiffBase is added to get a position in the source.
  // The offset passes through an unsigned type first, so one with its top bit set becomes a large
  // position and not a negative one.
  const int64_t position = static_cast<int64_t>(static_cast<uint32_t>(offset)) + tiffBase;
  if (position >= parser.sourceSize()) return NIFEXIF_PARSE_SEEK_FAILED;
  // The thumbnail's bytes must all be in the source: an empty or overlong one is unreadable.
  const auto bytes = static_cast<uint32_t>(length);
  if (bytes == 0 || bytes > parser.sourceSize() - position) return NIFEXIF_PARSE_BAD_FORMAT;
  // Has to be set before the header is read, since readThumbnailBytes takes its byte count from
  // this field.
  thumbnailSize = bytes;
  *size = bytes;
  long w = 0;
  long h = 0;
  long c = 0;
  const int status = readCompThumbnailHeader(static_cast<long>(position), &w, &h, &c);
  if (status != NIFEXIF_OK) return status;
  thumbnailPosition = static_cast<int32_t>(position);
  thumbnailWidth = static_cast<uint16_t>(w);
  thumbnailHeight = static_cast<uint16_t>(h);
  thumbnailComponents = 3;
  thumbnailCompressed = 1;
  if (info != nullptr) {
    info->width = thumbnailWidth;
    info->height = thumbnailHeight;
    info->numComponents = thumbnailComponents;
  }
  return NIFEXIF_OK;
}

int ExifThumbnail::describeUncompressed(int32_t tiffBase, int32_t ifd1, NIFExifImageInfo* info,
                                        unsigned long* size) {
  uint32_t count = 0;
  int32_t bits = 0;
  int status = parser.FreadTag(ifd1, kExifTagBitsPerSample, count, bits);
  if (status < 0) return status;
  if (status == 1) return NIFEXIF_PARSE_NO_TAG;
  // The same code is used below for a wrong sample count or photometric interpretation, so it
  // stands for "not 8-bit RGB" in this method.
  if (bits != 8) return NIFEXIF_ERR_TEMP_FILE;
  // Only RGB pixels of three samples are read; other photometric interpretations (YCbCr strips,
  // palettes) or sample counts are refused as not 8-bit RGB.
  int32_t samples = 3;
  status = parser.FreadTag(ifd1, kExifTagSamplesPerPixel, count, samples);
  if (status < 0) return status;
  if (samples != 3) return NIFEXIF_ERR_TEMP_FILE;
  int32_t photometric = 2;
  status = parser.FreadTag(ifd1, kExifTagPhotometric, count, photometric);
  if (status < 0) return status;
  if (photometric != 2) return NIFEXIF_ERR_TEMP_FILE;
  int32_t w = 0;
  int32_t h = 0;
  int32_t strip = 0;
  // These three have no usable default: without the sides or the strip the pixels cannot be
  // located, so an absent one ends the description.
  const std::pair<uint16_t, int32_t*> needed[] = {
      {kExifTagImageWidth, &w}, {kExifTagImageLength, &h}, {kExifTagStripOffsets, &strip}};
  for (const auto& [tag, value] : needed) {
    status = parser.FreadTag(ifd1, tag, count, *value);
    if (status < 0) return status;
    if (status == 1) return NIFEXIF_PARSE_NO_TAG;
  }
  // Negative values turn into very large unsigned ones and fall to the side limit: -1 becomes
  // 4294967295.
  const auto width = static_cast<uint32_t>(w);
  const auto height = static_cast<uint32_t>(h);
  if (width == 0 || height == 0 || width > kMaxThumbnailSide || height > kMaxThumbnailSide ||
      static_cast<uint64_t>(width) * height > kMaxThumbnailPixels) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  const int64_t position = static_cast<int64_t>(static_cast<uint32_t>(strip)) + tiffBase;
  if (position >= parser.sourceSize()) return NIFEXIF_PARSE_SEEK_FAILED;
  // Rows are counted with their padding to 4 bytes. A width of 161 has 483 bytes of pixels and
  // gives (3864 + 31) / 32 * 4 = 484. The arithmetic is in 64 bits so that the comparison with the
  // bytes left in the source cannot wrap.
  const uint64_t rowBytes = (static_cast<uint64_t>(width) * 24 + 31) / 32 * 4;
  if (rowBytes * height > static_cast<uint64_t>(parser.sourceSize() - position)) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  thumbnailPosition = static_cast<int32_t>(position);
  thumbnailWidth = static_cast<uint16_t>(width);
  thumbnailHeight = static_cast<uint16_t>(height);
  thumbnailComponents = 3;
  thumbnailCompressed = 0;
  // The reported size counts the pixels alone, without row padding; readUncompressed works out the
  // padded length again for its reads.
  thumbnailSize = width * height * 3;
  *size = thumbnailSize;
  if (info != nullptr) {
    info->width = width;
    info->height = height;
    info->numComponents = 3;
  }
  return NIFEXIF_OK;
}

// Needs thumbnailPosition and thumbnailSize to be set already; describeCompressed has checked that
// this range lies inside the source.
int ExifThumbnail::readThumbnailBytes(std::vector<unsigned char>& bytes) {
  if (parser.ParseSeek(thumbnailPosition) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
  try {
    bytes.resize(thumbnailSize);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_GENERAL;
  }
  if (parser.ParseRead(bytes.data(), thumbnailSize) != 1) return NIFEXIF_PARSE_BAD_FORMAT;
  return NIFEXIF_OK;
}

int ExifThumbnail::readCompThumbnailHeader(long position, long* width, long* height,
                                           long* components) {
  // The position is stored in a 32-bit field, so a value outside its range is refused before the
  // cast. The call replaces thumbnailPosition even if the header then proves unreadable.
  if (position < 0 || position > INT32_MAX) return NIFEXIF_PARSE_SEEK_FAILED;
  thumbnailPosition = static_cast<int32_t>(position);
  std::vector<unsigned char> bytes;
  const int status = readThumbnailBytes(bytes);
  if (status != NIFEXIF_OK) return status;
  PrivateDecoder dec;
  std::array<NIFJPEGScaledSize, 4> sizes{};
  if (!openDecoder(dec, bytes.data(), bytes.size()) ||
      !readHeaderSizes(dec, sizes, kMaxThumbnailPixels)) {
    return NIFEXIF_PARSE_BAD_FORMAT;
  }
  const jpeg_decompress_struct* d = dec.object.get();
  if (width != nullptr) *width = static_cast<long>(d->image_width);
  if (height != nullptr) *height = static_cast<long>(d->image_height);
  if (components != nullptr) *components = d->num_components;
  // Kept for setThumbnailScale, which answers from these sizes without opening the thumbnail
  // again.
  thumbnailScaledSizes = sizes;
  return NIFEXIF_OK;
}

int ExifThumbnail::setThumbnailScale(unsigned short factor, unsigned short targetSize,
                                     unsigned long* width, unsigned long* height) {
  // Fetches the description on first use, so callers need not call getAPP1ThumbnailInfo
  // beforehand; readThumbnail and readRawThumbnail do the same.
  if (thumbnailInfoRead == 0) {
    const int status = getAPP1ThumbnailInfo(nullptr, nullptr, nullptr, nullptr);
    if (status != NIFEXIF_OK) return status;
  }
  if (fileThumbnailFound == 0) return NIFEXIF_ERR_GENERAL;
  unsigned long w = thumbnailWidth;
  unsigned long h = thumbnailHeight;
  if (thumbnailCompressed == 0) {
    // An uncompressed thumbnail is read at its own size.
  } else if (targetSize == 0) {
    // A factor other than 2, 4 or 8 gives index 0, full size. decompressThumbnail falls back in
    // the same way, so the size reported here matches the later decode; the two mappings must be
    // changed together.
    thumbnailReadScale = factor;
    const int index = factor == 2 ? 1 : factor == 4 ? 2 : factor == 8 ? 3 : 0;
    w = thumbnailScaledSizes[index].width;
    h = thumbnailScaledSizes[index].height;
  } else {
    const bool taller = thumbnailHeight > thumbnailWidth;
    int chosen = 0;
    // The sizes shrink with i, so the last one that still reaches the target is the smallest
    // sufficient. For a 160 x 120 thumbnail and target 50 the widths are 160, 80, 40 and 20, so
    // index 1 is chosen and the read scale becomes 2; if none reaches it, full size stays.
    for (int i = 0; i < 4; ++i) {
      const uint32_t side =
          taller ? thumbnailScaledSizes[i].height : thumbnailScaledSizes[i].width;
      if (side >= targetSize) chosen = i;
    }
    thumbnailReadScale = static_cast<uint16_t>(1u << chosen);
    const NIFJPEGScaledSize& s = thumbnailScaledSizes[chosen];
    w = targetSize;
    const float ratio = static_cast<float>(targetSize) / static_cast<float>(std::max(1u, s.width));
    h = static_cast<unsigned long>(std::ceil(ratio * static_cast<float>(s.height)));
    requestedThumbnailWidth = static_cast<uint16_t>(w);
    requestedThumbnailHeight = static_cast<uint16_t>(std::min<unsigned long>(h, 65535));
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return NIFEXIF_OK;
}

int ExifThumbnail::readThumbnail(NIFImageDesc* desc, NIFJPEGDCTMethod method) {
  if (thumbnailInfoRead == 0) {
    const int status = getAPP1ThumbnailInfo(nullptr, nullptr, nullptr, nullptr);
    if (status != NIFEXIF_OK) return status;
  }
  if (fileThumbnailFound == 0) return NIFEXIF_ERR_GENERAL;
  if (thumbnailCompressed != 0) return decompressThumbnail(desc, nullptr, nullptr, method);
  return readUncompressed(desc);
}

int ExifThumbnail::readUncompressed(NIFImageDesc* desc) {
  const int checked = checkDesc(desc);
  if (checked != NIFEXIF_OK) return checked;
  // The stored pixels are RGB and this path has no conversion to YCbCr, so such a target is
  // refused rather than filled with wrong samples.
  if (isYCbCrKind(desc->channels[0].kind)) return NIFEXIF_ERR_LAYOUT;
  if (!descHolds(*desc, thumbnailWidth, thumbnailHeight)) return NIFEXIF_ERR_GENERAL;
  if (parser.ParseSeek(thumbnailPosition) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
  // Rows are padded to a multiple of 4 bytes.
  const uint32_t rowBytes = (static_cast<uint32_t>(thumbnailWidth) * 24 + 31) / 32 * 4;
  std::vector<unsigned char> row;
  std::vector<unsigned char> gray;
  try {
    row.resize(rowBytes);
    if (desc->numberOfChannels == 1) gray.resize(thumbnailWidth);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_GENERAL;
  }
  for (uint32_t y = 0; y < thumbnailHeight; ++y) {
    // The read takes the padding along with the pixels, which leaves the stream at the start of
    // the next row. If a later row fails, the earlier ones have already been written to desc.
    if (parser.ParseRead(row.data(), rowBytes) != 1) return NIFEXIF_ERR_GENERAL;
    if (desc->numberOfChannels == 1) {
      for (uint32_t x = 0; x < thumbnailWidth; ++x) {
        // No codec is involved here to convert to gray, so it is done by hand for a single-channel
        // target.
        gray[x] = luminanceOf(row[x * 3], row[x * 3 + 1], row[x * 3 + 2]);
      }
      storeRow(gray.data(), thumbnailWidth, 1, *desc, y);
    } else {
      storeRow(row.data(), thumbnailWidth, 3, *desc, y);
    }
  }
  return NIFEXIF_OK;
}

int ExifThumbnail::decompressThumbnail(NIFImageDesc* desc, unsigned short* width,
                                       unsigned short* height, NIFJPEGDCTMethod method) {
  // Unlike readThumbnail, this method does not fetch the description itself; it must have been
  // read before the call.
  if (fileThumbnailFound == 0 || thumbnailCompressed == 0) return NIFEXIF_ERR_GENERAL;
  const int checked = checkDesc(desc);
  if (checked != NIFEXIF_OK) return checked;
  std::vector<unsigned char> bytes;
  const int status = readThumbnailBytes(bytes);
  if (status != NIFEXIF_OK) return status;

  const unsigned scale = thumbnailReadScale;
  const unsigned denominator = (scale == 2 || scale == 4 || scale == 8) ? scale : 1;
  return decodeJpegInto(bytes.data(), bytes.size(), desc, method, denominator,
                        kMaxThumbnailPixels, width, height);
}

int ExifThumbnail::readRawThumbnail(unsigned char* buffer, unsigned long capacity) {
  if (thumbnailInfoRead == 0) {
    const int status = getAPP1ThumbnailInfo(nullptr, nullptr, nullptr, nullptr);
    if (status != NIFEXIF_OK) return status;
  }
  // Hands out the JPEG stream as stored, so an uncompressed thumbnail is refused. The buffer must
  // hold the whole stream, as nothing is delivered in part.
  if (buffer == nullptr || fileThumbnailFound == 0 || thumbnailCompressed == 0 ||
      thumbnailSize > capacity) {
    return NIFEXIF_ERR_GENERAL;
  }
  const int32_t at = parser.ParseTell();
  if (at == NIFEXIF_PARSE_TELL_FAILED) return NIFEXIF_PARSE_TELL_FAILED;
  if (at < 0) return NIFEXIF_ERR_GENERAL;
  if (parser.ParseSeek(thumbnailPosition) != 0 ||
      parser.ParseRead(buffer, thumbnailSize) != 1) {
    return NIFEXIF_ERR_GENERAL;
  }
  return NIFEXIF_OK;
}

// ----------------------------------------------------------------------------------------------
// New thumbnails.
// ----------------------------------------------------------------------------------------------

int ExifThumbnail::compressThumbnail(const NIFImageDesc* desc, unsigned short quality,
                                     unsigned char* buffer, unsigned long capacity,
                                     unsigned long* size, bool keepPixels) {
  // Works in two modes. With a null buffer the stream goes into a new buffer of
  // kThumbnailBufferSize and becomes the stored thumbnail; with a caller's buffer only that buffer
  // and size are written. A failure comes before any member is changed, so the previous thumbnail
  // stays in force and the caller can retry.
  const int checked = checkDesc(desc);
  if (checked != NIFEXIF_OK) return checked;
  if (desc->width == 0 || desc->height == 0 || desc->width > kMaxThumbnailSide ||
      desc->height > kMaxThumbnailSide ||
      static_cast<uint64_t>(desc->width) * desc->height > kMaxThumbnailPixels) {
    return NIFEXIF_ERR_GENERAL;
  }
  const bool ycc = isYCbCrKind(desc->channels[0].kind);
  std::vector<unsigned char> rows;
  if (!gatherRows(*desc, rows)) return NIFEXIF_ERR_GENERAL;
  std::vector<unsigned char> own;
  unsigned char* block = buffer;
  std::size_t room = capacity;
  if (buffer == nullptr) {
    try {
      own.resize(kThumbnailBufferSize);
    } catch (const std::bad_alloc&) {
      return NIFEXIF_ERR_GENERAL;
    }
    block = own.data();
    room = own.size();
  }
  std::size_t produced = 0;
  const int encoded =
      encodeRows(rows.data(), desc->width, desc->height, ycc, quality, block, room, produced);
  if (encoded != NIFEXIF_OK) return encoded;
  // The packed pixels are kept so that recompressTN can encode again from the original and not
  // from a lossy stream. They are moved away only now because the encoder was still reading them.
  if (keepPixels) {
    thumbnailQuality = quality;
    thumbnailPixelsWidth = static_cast<uint16_t>(desc->width);
    thumbnailPixelsHeight = static_cast<uint16_t>(desc->height);
    keptYCbCr = ycc;
    thumbnailPixels = std::move(rows);
  }
  if (buffer == nullptr) {
    own.resize(produced);
    thumbnailData = std::move(own);
    thumbnailSize = static_cast<uint32_t>(produced);
    thumbnailWidth = static_cast<uint16_t>(desc->width);
    thumbnailHeight = static_cast<uint16_t>(desc->height);
  } else if (size != nullptr) {
    *size = static_cast<unsigned long>(produced);
  }
  return NIFEXIF_OK;
}

int ExifThumbnail::storeThumbnail(const NIFImageDesc* desc, unsigned char compress,
                                  unsigned short quality) {
  const int checked = checkDesc(desc);
  if (checked != NIFEXIF_OK) return checked;
  if (compress != 0) {
    int status = NIFEXIF_OK;
    // Retries at lower quality when an attempt fails, for example because the stream does not fit
    // its buffer. Quality 80 tries 80, 60 and 40; quality 30 tries 30, 10 and 1, as the floor
    // keeps it from going to 0 or below. The quality that worked is the one remembered.
    for (int lower : {0, 20, 40}) {
      const auto q = static_cast<unsigned short>(std::max(1, static_cast<int>(quality) - lower));
      status = compressThumbnail(desc, q, nullptr, 0, nullptr, true);
      if (status == NIFEXIF_OK) break;
    }
    if (status != NIFEXIF_OK) return status;
  } else {
    // The product is computed in 64 bits: 160 x 120 needs 57600 bytes and is accepted, 170 x 130
    // needs 66300 and is refused. The limit also keeps each side within 21845, so the 16-bit casts
    // below lose nothing.
    if (desc->width == 0 || desc->height == 0 ||
        static_cast<uint64_t>(desc->width) * desc->height * 3 > kMaxUncompressedBytes) {
      return NIFEXIF_ERR_GENERAL;
    }
    std::vector<unsigned char> rows;
    if (!gatherRows(*desc, rows)) return NIFEXIF_ERR_GENERAL;
    thumbnailData = std::move(rows);
    thumbnailWidth = static_cast<uint16_t>(desc->width);
    thumbnailHeight = static_cast<uint16_t>(desc->height);
    thumbnailSize = static_cast<uint32_t>(thumbnailData.size());
    // Pixels kept from an earlier compressed thumbnail no longer match the stored one. With them
    // gone, recompressTN refuses instead of replacing this thumbnail by an old picture.
    thumbnailPixels.clear();
  }
  thumbnailComponents = 3;
  thumbnailPresent = 1;
  thumbnailCompressed = compress != 0 ? 1 : 0;
  return NIFEXIF_OK;
}

int ExifThumbnail::recompressTN(unsigned long limit) {
  // A limit of 0 must stop here: an empty block may have a null data pointer, which
  // compressThumbnail would take as a request to store into its own buffer.
  if (thumbnailPixels.empty() || limit == 0) return NIFEXIF_ERR_GENERAL;
  NIFImageDesc kept = describeTransformedRgb(thumbnailPixels.data(), thumbnailPixelsWidth,
                                             thumbnailPixelsHeight, ThumbnailTransform::None);
  // describeTransformedRgb labels the channels as RGB, so samples kept as YCbCr get their kinds
  // back; otherwise the encoder would convert them a second time and spoil the colours.
  if (keptYCbCr) {
    kept.channels[0].kind = NIFChannelLuminance;
    kept.channels[1].kind = NIFChannelChromaBlue;
    kept.channels[2].kind = NIFChannelChromaRed;
  }
  std::vector<unsigned char> block;
  try {
    block.resize(std::min(limit, kMaxRecompressBuffer));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_GENERAL;
  }
  // The block is no larger than the limit, so the first attempt that succeeds is one that fits.
  // Quality 75 tries 65, 55, 45, 35, 25 and 15; a quality of 20 or less leaves nothing to try and
  // the call fails, with the stored thumbnail unchanged.
  for (int q = static_cast<int>(thumbnailQuality) - 10; q >= 11; q -= 10) {
    unsigned long produced = 0;
    // Passing false leaves the kept pixels and the remembered quality alone, so a later call with
    // a tighter limit starts again from the same original.
    if (compressThumbnail(&kept, static_cast<unsigned short>(q), block.data(), block.size(),
                          &produced, false) == NIFEXIF_OK) {
      block.resize(produced);
      thumbnailData = std::move(block);
      thumbnailSize = static_cast<uint32_t>(produced);
      return NIFEXIF_OK;
    }
  }
  return NIFEXIF_ERR_GENERAL;
}

// ----------------------------------------------------------------------------------------------
// The image's operations.
// ----------------------------------------------------------------------------------------------

void NIFExifImage::writeThumbnail(int& error, const NIFImageDesc* desc, unsigned char compress,
                                  unsigned short quality, bool force) {
  error = NIFEXIF_OK;
  // Force lets a caller set a thumbnail in memory for a file opened for reading; fileChanged is
  // still raised in update mode only.
  if (fileMode == NIFExifFileModeRead && !force) {
    error = NIFEXIF_ERR_READ_ONLY;
    return;
  }
  error = thumbnailState.storeThumbnail(desc, compress, quality);
  if (error != NIFEXIF_OK) return;
  // The flags are raised only after the thumbnail was stored, so a refused one does not mark the
  // APP1 segment as changed.
  thumbnailExists = 1;
  app1Changed = 1;
  if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
}

void NIFExifImage::createThumbnail(int& error, uint16_t thumbWidth, uint16_t thumbHeight,
                                   uint16_t thumbQuality, ThumbnailTransform transform,
                                   bool force, std::unique_ptr<ThumbnailImage>* result) {
  error = NIFEXIF_OK;
  if (result != nullptr) result->reset();
  if (fileMode == NIFExifFileModeRead && !force) {
    error = NIFEXIF_ERR_READ_ONLY;
    return;
  }
  // Creating a thumbnail changes the reader's reduction and reads lines from the main image, which
  // cannot be mixed with a decode under way; a file being created has no image to read yet.
  if (decompressing != 0 || fileMode == NIFExifFileModeCreate) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  // The decoder writes the lines it reads at the size the codec finds in the file; it must be
  // the size the open recorded, which the buffers are made for.
  std::array<NIFJPEGScaledSize, 4> codecSizes{};
  if (readFrameSizes(*this, codecSizes) != NIFEXIF_OK) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (codecSizes[i].width != scaledSizes[i].width ||
        codecSizes[i].height != scaledSizes[i].height) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
  }
  std::unique_ptr<ThumbnailImage> made;
  createThumbnailFromImage(*this, error, thumbWidth, thumbHeight, transform, &made);
  if (error != NIFEXIF_OK) return;
  // Storing packs its own copy of the pixels, so the image in made can afterwards be handed to the
  // caller or dropped without affecting the stored thumbnail. The caller gets it only if both
  // creation and storing succeeded.
  writeThumbnail(error, &made->desc, 1, thumbQuality, force);
  if (error != NIFEXIF_OK) return;
  if (result != nullptr) *result = std::move(made);
}

void NIFExifImage::createThumbnail(int& error, uint16_t thumbWidth, uint16_t thumbHeight,
                                   uint16_t thumbQuality, int rotation, bool force,
                                   std::unique_ptr<ThumbnailImage>* result) {
  // An invalid turn count is reported before the file mode is looked at, and result is emptied as
  // on the other failures, so no earlier image remains in it.
  const std::optional<ThumbnailTransform> transform = transformForQuarterTurns(rotation);
  if (!transform) {
    error = NIFEXIF_ERR_GENERAL;
    if (result != nullptr) result->reset();
    return;
  }
  createThumbnail(error, thumbWidth, thumbHeight, thumbQuality, *transform, force, result);
}
