// Lossless rotation: choosing the transform, the new EXIF segment and thumbnail, the assembly of
// the output's markers and its atomic write (the coefficient work is JpegLosslessTransform's).
#include "ExifRotate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <string_view>

#include "AtomicOutput.h"
#include "ExifAPP1Writer.h"
#include "ExifParser.h"
#include "ExifTagList.h"
#include "JpegLosslessTransform.h"
#include "NIFExifImage.h"
#include "NIFJPEGImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Largest source the rotation reads into memory (a JPEG of 65535 x 65535 pixels stays below it
// at ordinary qualities; the coefficients themselves are bounded by the codec's own limits).
constexpr std::size_t kMaxRotateSourceBytes = std::size_t{1} << 31;

constexpr uint8_t kMarkerSOI = 0xD8;
constexpr uint8_t kMarkerEOI = 0xD9;
constexpr uint8_t kMarkerSOS = 0xDA;
constexpr uint8_t kMarkerAPP0 = 0xE0;
constexpr uint8_t kMarkerAPP1 = 0xE1;
constexpr uint8_t kMarkerAPP14 = 0xEE;
constexpr uint8_t kMarkerCOM = 0xFE;

constexpr std::string_view kJfifId{"JFIF\0", 5};
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};

// One marker segment: its marker code and where the whole segment (FF, code, length, payload)
// stands in the bytes it was found in.
struct Segment {
  uint8_t marker = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Frame {
  bool found = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;
  uint32_t maxH = 1;
  uint32_t maxV = 1;
};

bool isFrameMarker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The segments of `data` from the start of image up to and including the frame header. Every
// length is checked against the data; false when the data is not a JPEG or a length lies.
bool scanSegments(std::span<const uint8_t> data, std::vector<Segment>& segments, Frame& frame) {
  segments.clear();
  frame = Frame{};
  if (data.size() < 4 || data[0] != 0xFF || data[1] != kMarkerSOI) return false;
  std::size_t pos = 2;
  while (pos + 1 < data.size()) {
    if (data[pos] != 0xFF) return false;
    uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= kMarkerSOI)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == kMarkerEOI || marker == kMarkerSOS) return false;  // no frame before the scan
    if (pos + 4 > data.size()) return false;
    const std::size_t length = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
    if (length < 2 || pos + 2 + length > data.size()) return false;
    segments.push_back(Segment{marker, pos, length + 2});
    if (isFrameMarker(marker)) {
      const uint8_t* p = data.data() + pos + 4;
      if (length < 8) return false;
      frame.height = static_cast<uint32_t>(p[1] << 8 | p[2]);
      frame.width = static_cast<uint32_t>(p[3] << 8 | p[4]);
      frame.components = p[5];
      if (frame.components == 0 || length < 8 + 3 * std::size_t{frame.components}) return false;
      for (uint32_t c = 0; c < frame.components; ++c) {
        const uint8_t hv = p[6 + 3 * c + 1];
        frame.maxH = std::max<uint32_t>(frame.maxH, hv >> 4);
        frame.maxV = std::max<uint32_t>(frame.maxV, hv & 0x0F);
      }
      frame.maxH = std::clamp<uint32_t>(frame.maxH, 1, 4);
      frame.maxV = std::clamp<uint32_t>(frame.maxV, 1, 4);
      frame.found = true;
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// Whether the segment's payload (after the length field) begins with `id`.
bool payloadStartsWith(std::span<const uint8_t> data, const Segment& s, std::string_view id) {
  if (s.size < 4 + id.size()) return false;
  return std::memcmp(data.data() + s.offset + 4, id.data(), id.size()) == 0;
}

// A block of `size` bytes for the source, released with free(): aligned to and asked for in
// 2 MiB pages where the system offers them, which saves most of the page faults of touching tens
// of megabytes once. Null when memory runs out.
unsigned char* allocateLarge(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < kHugePage) return static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint only
  return static_cast<unsigned char*>(p);
}
struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// The whole source, read once: viewed where it already is in memory (the caller's block), else
// read from the file into `storage`.
struct Source {
  std::unique_ptr<uint8_t, FreeDeleter> storage;
  std::span<const uint8_t> bytes;
};

int readSource(NIFJPEGImage& image, NIFExifImage* exif, Source& out) {
  if (exif != nullptr) {
    const int64_t size = exif->sourceSize();
    if (size <= 0 || static_cast<uint64_t>(size) > kMaxRotateSourceBytes) {
      return NIFEXIF_ERR_GENERAL;
    }
    const auto length = static_cast<std::size_t>(size);
    if (!exif->fromFile && exif->memory.size() == length) {
      out.bytes = exif->memory;
      return NIFEXIF_OK;
    }
    out.storage.reset(allocateLarge(length));
    if (!out.storage) return NIFEXIF_ERR_NO_MEMORY;
    if (exif->ParseSeek(0) != 0) return NIFEXIF_ERR_GENERAL;
    if (exif->ParseRead(out.storage.get(), static_cast<uint32_t>(length)) != 1) {
      return NIFEXIF_ERR_GENERAL;
    }
    out.bytes = {out.storage.get(), length};
    return NIFEXIF_OK;
  }
  const std::span<const unsigned char> block = image.sourceBlock();
  if (!block.empty()) {
    out.bytes = block;
    return NIFEXIF_OK;
  }
  const std::string& path = image.sourcePath();
  if (path.empty()) return NIFEXIF_ERR_GENERAL;
  const StdioFile f(openRegularFile(path.c_str(), false));
  if (!f) return NIFEXIF_ERR_GENERAL;
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxRotateSourceBytes) {
    return NIFEXIF_ERR_GENERAL;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  out.storage.reset(allocateLarge(length));
  if (!out.storage) return NIFEXIF_ERR_NO_MEMORY;
  if (std::fread(out.storage.get(), 1, length, f.get()) != length) return NIFEXIF_ERR_GENERAL;
  out.bytes = {out.storage.get(), length};
  return NIFEXIF_OK;
}

void append(Bytes& out, std::span<const uint8_t> data, std::size_t offset, std::size_t size) {
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
             data.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

struct EntryDeleter {
  void operator()(ExifTagEntry* e) const noexcept { ExifTagList::freeTagEntry(e); }
};
using OwnedEntry = std::unique_ptr<ExifTagEntry, EntryDeleter>;

OwnedEntry integerEntry(uint16_t tag, uint16_t type, ExifTagLocation location, uint32_t value) {
  if (type == kExifTypeShort) {
    const uint16_t v = static_cast<uint16_t>(value);
    return OwnedEntry(ExifTagList::createTagEntry(tag, type, 1, location, &v, nullptr));
  }
  return OwnedEntry(ExifTagList::createTagEntry(tag, kExifTypeLong, 1, location, &value, nullptr));
}

// The thumbnail's size for a width x height image: the present thumbnail's longer side (else
// 192, or half the image's longer side for a small image), the image's aspect ratio. The size is
// the source's, turned: trimmed edge blocks do not change the thumbnail's size.
void thumbnailSizeFor(NIFExifImage& exif, uint32_t imageWidth, uint32_t imageHeight,
                      uint16_t& width, uint16_t& height) {
  NIFExifImageInfo info{};
  info.numComponents = 3;
  unsigned char exists = 0;
  uint16_t side = 0;
  if (exif.thumbnail().getAPP1ThumbnailInfo(&info, &exists, nullptr, nullptr) == NIFEXIF_OK &&
      exists != 0) {
    side = static_cast<uint16_t>(std::max(static_cast<uint16_t>(info.width),
                                          static_cast<uint16_t>(info.height)));
  }
  if (side == 0) {
    const uint32_t longer = std::max(imageWidth, imageHeight);
    side = longer > 95 ? 192 : static_cast<uint16_t>(longer / 2 == 0 ? longer : longer / 2);
  }
  const float ratio = static_cast<float>(imageWidth) / static_cast<float>(imageHeight);
  if (ratio > 1.0F) {
    width = side;
    height = static_cast<uint16_t>(std::trunc(static_cast<float>(side) / ratio + 0.5F));
  } else {
    width = static_cast<uint16_t>(std::trunc(ratio * static_cast<float>(side) + 0.5F));
    height = side;
  }
  width = std::max<uint16_t>(width, 1);
  height = std::max<uint16_t>(height, 1);
}

// The 1/8-scale picture of the transformed image in packed RGB, built from its DC terms the way
// a decode at 1/8 computes it (each block's dequantised DC / 8 + 128; chroma repeated over the
// blocks it covers; YCbCr to RGB as JFIF has it) and turned into RGB as the image reader does:
// four components are CMYK, or YCCK (whose first three give C, M, Y as 255 minus red, green and
// blue), inverted when the image has an Adobe marker, and red = C x K / 255 and so on. False when
// the picture cannot be made this way (not 8-bit gray, YCbCr, CMYK or YCCK, tables or terms
// missing): decode instead.
//   adobeTransform: the colour transform of the source's Adobe APP14, -1 without one (a
//   three-component image with one is not assumed to be YCbCr).
bool pictureFromDcTerms(const JpegLosslessTransform& transform, int adobeTransform,
                        uint32_t& width, uint32_t& height, std::vector<unsigned char>& rgb) {
  const TransformedLayout& layout = transform.layout();
  const auto components = static_cast<uint32_t>(layout.components);
  if (layout.precision != 8 || (components != 1 && components != 3 && components != 4)) {
    return false;
  }
  const auto& comp = layout.component;
  if (components == 3) {
    // A decoder takes a three-component image without an Adobe marker for YCbCr unless its
    // component identifiers spell R, G, B.
    if (adobeTransform >= 0 || (comp[0].id == 'R' && comp[1].id == 'G' && comp[2].id == 'B')) {
      return false;
    }
  }
  // Four components: CMYK without an Adobe marker or with transform 0, YCCK with transform 2.
  if (components == 4 && adobeTransform > 0 && adobeTransform != 2) return false;
  const bool ycck = components == 4 && adobeTransform == 2;
  const bool inverted = adobeTransform >= 0;
  width = (layout.width + 7) / 8;
  height = (layout.height + 7) / 8;
  if (width == 0 || height == 0) return false;
  uint32_t maxH = 1, maxV = 1;
  std::array<uint32_t, 4> h{}, v{};
  std::array<int32_t, 4> q{};
  struct Plane {
    uint32_t blocksWide = 0;
    uint32_t blocksHigh = 0;
    std::vector<int16_t> dc;
  };
  std::array<Plane, 4> planes;
  for (uint32_t c = 0; c < components; ++c) {
    h[c] = comp[c].h;
    v[c] = comp[c].v;
    if (h[c] < 1 || h[c] > 4 || v[c] < 1 || v[c] > 4 || comp[c].dcQuant == 0) return false;
    q[c] = comp[c].dcQuant;
    maxH = std::max(maxH, h[c]);
    maxV = std::max(maxV, v[c]);
    planes[c].blocksWide = comp[c].blocksWide;
    planes[c].blocksHigh = comp[c].blocksHigh;
    if (!transform.dcTerms(static_cast<int>(c), planes[c].dc) || planes[c].dc.empty()) {
      return false;
    }
  }
  // Which block of each component covers each pixel of the 1/8 picture.
  std::array<std::vector<uint32_t>, 4> column;
  try {
    for (uint32_t c = 0; c < components; ++c) {
      column[c].resize(width);
      const uint32_t last = planes[c].blocksWide - 1;
      for (uint32_t x = 0; x < width; ++x) column[c][x] = std::min(last, x * h[c] / maxH);
    }
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto sample = [](int32_t dc, int32_t quant) {
    return std::clamp(((dc * quant + 4) >> 3) + 128, 0, 255);
  };
  for (uint32_t y = 0; y < height; ++y) {
    std::array<const int16_t*, 4> row{};
    for (uint32_t c = 0; c < components; ++c) {
      const Plane& plane = planes[c];
      const uint32_t by = std::min(plane.blocksHigh - 1, y * v[c] / maxV);
      row[c] = plane.dc.data() + static_cast<std::size_t>(by) * plane.blocksWide;
    }
    unsigned char* out = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      const int32_t luma = sample(row[0][column[0][x]], q[0]);
      if (components == 1) {
        out[0] = out[1] = out[2] = static_cast<unsigned char>(luma);
        continue;
      }
      const int32_t second = sample(row[1][column[1][x]], q[1]);
      const int32_t third = sample(row[2][column[2][x]], q[2]);
      std::array<int32_t, 3> colour{luma, second, third};
      if (components == 3 || ycck) {
        const int32_t cb = second - 128;
        const int32_t cr = third - 128;
        // 1.402, 0.344136, 0.714136 and 1.772 in 16-bit fixed point, rounded.
        colour[0] = std::clamp(luma + ((91881 * cr + 32768) >> 16), 0, 255);
        colour[1] = std::clamp(luma - ((22554 * cb + 46802 * cr - 32768) >> 16), 0, 255);
        colour[2] = std::clamp(luma + ((116130 * cb + 32768) >> 16), 0, 255);
      }
      if (components == 4) {
        int32_t k = sample(row[3][column[3][x]], q[3]);
        if (!inverted) k = 255 - k;
        for (int32_t& c : colour) {
          // C, M, Y stored inverted are the colour itself; YCCK's colour is 255 - C and so on.
          const int32_t ink = ycck ? 255 - c : c;
          c = (inverted ? ink : 255 - ink) * k / 255;
        }
      }
      for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>(colour[c]);
    }
  }
  return true;
}

// Resizes the 1/8 picture of the turned image (width x height) to the thumbnail's size for an
// image of sizeWidth x sizeHeight and stores it compressed. False when the picture is smaller
// than the thumbnail (the reduced decode would pick a larger reduction): the caller decodes
// instead.
bool thumbnailFromPicture(NIFExifImage& exif, std::vector<unsigned char>& picture,
                          uint32_t pictureWidth, uint32_t pictureHeight, uint32_t width,
                          uint32_t height, uint32_t sizeWidth, uint32_t sizeHeight, int& error) {
  uint16_t w = 0, h = 0;
  thumbnailSizeFor(exif, sizeWidth, sizeHeight, w, h);
  std::array<NIFJPEGScaledSize, 4> sizes{};
  for (int i = 0; i < 4; ++i) {
    const uint32_t d = 1u << i;
    sizes[i].width = (width + d - 1) / d;
    sizes[i].height = (height + d - 1) / d;
  }
  if (chooseThumbnailReduction(sizes, w, h) != 3 || sizes[3].width != pictureWidth ||
      sizes[3].height != pictureHeight) {
    return false;
  }
  std::vector<unsigned char> resized;
  std::vector<unsigned char>* pixels = &picture;
  if (pictureWidth != w || pictureHeight != h) {
    try {
      resized.resize(static_cast<std::size_t>(w) * h * 3);
    } catch (const std::bad_alloc&) {
      return false;
    }
    resizeThumbnail(picture.data(), pictureWidth, pictureHeight,
                    static_cast<long>(pictureWidth) * 3, resized.data(), w, h,
                    static_cast<long>(w) * 3, error);
    if (error != NIFEXIF_OK) return true;
    pixels = &resized;
  }
  const NIFImageDesc desc = describeTransformedRgb(pixels->data(), w, h, ThumbnailTransform::None);
  exif.writeThumbnail(error, &desc, 1, 90, true);
  return true;
}

// Makes the new thumbnail from a reduced decode of `jpeg` turned by `transform` and stores it in
// the image for the EXIF segment. `jpeg` is the transformed image itself (transform None), so
// that the thumbnail shows exactly what the copy shows, trimmed edges included; or the source,
// when the transform moves no partial edge block and the source read without a warning: the
// copy's pixels are then the source's turned, and the copy need not be encoded a second time.
int makeTurnedThumbnail(NIFExifImage& exif, std::span<const uint8_t> jpeg,
                        ThumbnailTransform transform, uint32_t sizeWidth, uint32_t sizeHeight) {
  uint16_t w = 0, h = 0;
  thumbnailSizeFor(exif, sizeWidth, sizeHeight, w, h);
  // The size asked of the decode is in the decoded image's own orientation.
  if (transformSwapsAxes(transform)) std::swap(w, h);
  int error = NIFEXIF_OK;
  NIFExifImageInfo info{};
  // The image only reads the block.
  NIFJPEGImage decoded(nullptr, reinterpret_cast<char*>(const_cast<uint8_t*>(jpeg.data())),
                       static_cast<unsigned long>(jpeg.size()), NIFExifFileModeRead, &info, error,
                       0, nullptr, 0);
  if (error != NIFEXIF_OK) return error;
  std::unique_ptr<ThumbnailImage> made;
  createThumbnailFromImage(decoded, error, w, h, transform, &made);
  if (error != NIFEXIF_OK) return error;
  exif.writeThumbnail(error, &made->desc, 1, 90, true);
  return error;
}

// The new EXIF APP1 segment (FF E1 and length included) into `segment`: the image's tags with
// orientation 1, the pixel dimensions of the turned image and the thumbnail the image now holds.
// withAdditions: also the tags the copy gains (orientation and pixel dimensions where the source
// had none, Make, Model and the dates the writer adds); without, only what the source had, with
// the values the turn changes. The writer's result tells whether the thumbnail fitted.
int buildExifSegment(NIFExifImage& exif, uint32_t turnedWidth, uint32_t turnedHeight,
                     bool withAdditions, Bytes& segment, ExifAPP1Result& result) {
  ExifTagList all;
  int error = NIFEXIF_OK;
  exif.getTagList(error, &all);
  if (error != NIFEXIF_OK) return error;

  const OwnedEntry orientation =
      integerEntry(kExifTagOrientation, kExifTypeShort, ExifTagLocationIFD0, 1);
  std::vector<const ExifTagEntry*> ifd0, exifDir, interop, gps, ifd1;
  if (withAdditions || all.findTagEntry(kExifTagOrientation, ExifTagLocationIFD0) != nullptr) {
    ifd0.push_back(orientation.get());
  }
  bool hasPixelX = false;
  bool hasPixelY = false;
  for (const ExifTagEntry* e = all.getFirstTagEntry(); e != nullptr; e = all.getNextTagEntry(e)) {
    switch (e->location) {
      case ExifTagLocationIFD0:
        if (e->tag != kExifTagOrientation) ifd0.push_back(e);
        break;
      case ExifTagLocationExif:
        hasPixelX = hasPixelX || e->tag == kExifTagPixelXDimension;
        hasPixelY = hasPixelY || e->tag == kExifTagPixelYDimension;
        exifDir.push_back(e);
        break;
      case ExifTagLocationInterop: interop.push_back(e); break;
      case ExifTagLocationGPS: gps.push_back(e); break;
      case ExifTagLocationIFD1: ifd1.push_back(e); break;
      default: break;  // APP3 tags travel in the APP3 segment, carried as it is
    }
  }
  const OwnedEntry pixelX =
      integerEntry(kExifTagPixelXDimension, kExifTypeLong, ExifTagLocationExif, turnedWidth);
  const OwnedEntry pixelY =
      integerEntry(kExifTagPixelYDimension, kExifTypeLong, ExifTagLocationExif, turnedHeight);
  if (!hasPixelX && withAdditions) exifDir.push_back(pixelX.get());
  if (!hasPixelY && withAdditions) exifDir.push_back(pixelY.get());

  ExifThumbnail& thumb = exif.thumbnail();
  // A thumbnail directory that states the thumbnail's size states the new one's.
  NIFExifImageInfo thumbInfo{};
  thumbInfo.numComponents = 3;
  unsigned char exists = 0;
  OwnedEntry thumbWidth, thumbHeight;
  if (!thumb.newData().empty() &&
      thumb.getAPP1ThumbnailInfo(&thumbInfo, &exists, nullptr, nullptr) == NIFEXIF_OK &&
      exists != 0) {
    for (const ExifTagEntry*& e : ifd1) {
      if (e->tag == kExifTagImageWidth) {
        thumbWidth = integerEntry(e->tag, e->type, ExifTagLocationIFD1, thumbInfo.width);
        e = thumbWidth.get();
      } else if (e->tag == kExifTagImageLength) {
        thumbHeight = integerEntry(e->tag, e->type, ExifTagLocationIFD1, thumbInfo.height);
        e = thumbHeight.get();
      }
    }
  }

  ExifTagList lists[5];
  lists[0].replaceTagEntries(ifd0);
  lists[1].replaceTagEntries(exifDir);
  lists[2].replaceTagEntries(interop);
  lists[3].replaceTagEntries(gps);
  lists[4].replaceTagEntries(ifd1);

  ExifAPP1Input input;
  input.ifd0 = &lists[0];
  input.exif = &lists[1];
  input.interop = &lists[2];
  input.gps = &lists[3];
  input.ifd1 = &lists[4];
  input.littleEndian = exif.fileLittleEndian != 0;
  input.pixelWidth = turnedWidth;
  input.pixelHeight = turnedHeight;
  input.addRequiredTags = withAdditions;
  ExifAPP1Thumbnail thumbnail;
  if (!thumb.newData().empty()) {
    thumbnail.data = thumb.newData();
    thumbnail.compressed = true;
    input.thumbnail = &thumbnail;
    input.recompress = [&thumb](std::span<const uint8_t>, std::size_t limit, Bytes& out) {
      if (thumb.recompressTN(static_cast<unsigned long>(limit)) != NIFEXIF_OK) return false;
      out.assign(thumb.newData().begin(), thumb.newData().end());
      return out.size() <= limit;
    };
  }
  const int status = writeExifAPP1Segment(input, segment, &result);
  return result.directoriesTooLarge ? NIFEXIF_ERR_EXIF_TOO_LARGE : status;
}

// The copy's EXIF segment. What the copy would gain goes first when the segment would be too
// large, then the thumbnail; when even the source's directories alone do not fit, 4010 (and the
// rotation writes nothing) rather than a copy without its EXIF data.
int buildRotatedExifSegment(NIFExifImage& exif, uint32_t turnedWidth, uint32_t turnedHeight,
                            Bytes& segment) {
  ExifAPP1Result result;
  int status = buildExifSegment(exif, turnedWidth, turnedHeight, true, segment, result);
  const bool thumbnailWanted = !exif.thumbnail().newData().empty();
  if (status == NIFEXIF_OK && !(thumbnailWanted && result.thumbnailLeftOut)) return status;
  if (status != NIFEXIF_OK && status != NIFEXIF_ERR_EXIF_TOO_LARGE) return status;
  Bytes plain;
  ExifAPP1Result plainResult;
  const int plainStatus =
      buildExifSegment(exif, turnedWidth, turnedHeight, false, plain, plainResult);
  if (plainStatus == NIFEXIF_OK && (status != NIFEXIF_OK || !plainResult.thumbnailLeftOut)) {
    segment = std::move(plain);
    return plainStatus;
  }
  return status == NIFEXIF_OK ? status : plainStatus;
}

// An XMP APP1 segment as the turned copy keeps it: its packet states orientation 1 and the
// copy's pixel dimensions. The segment's length follows the packet; should the packet outgrow a
// segment, only the orientation is changed (in place).
void appendTurnedXmp(Bytes& out, std::span<const uint8_t> segment, uint32_t width,
                     uint32_t height) {
  const std::size_t header = 4 + kXmpId.size();
  std::string packet(segment.begin() + static_cast<std::ptrdiff_t>(header), segment.end());
  resetXmpOrientation(std::span<uint8_t>(reinterpret_cast<uint8_t*>(packet.data()), packet.size()));
  std::string sized = packet;
  setXmpPixelDimensions(sized, width, height);
  if (header + sized.size() - 2 <= 0xFFFF) packet = std::move(sized);
  const std::size_t length = header - 2 + packet.size();
  out.push_back(0xFF);
  out.push_back(kMarkerAPP1);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), kXmpId.begin(), kXmpId.end());
  out.insert(out.end(), packet.begin(), packet.end());
}

// A sink that collects the transform's output in memory.
bool appendToBytes(void* bytes, const uint8_t* data, std::size_t size) {
  try {
    static_cast<Bytes*>(bytes)->insert(static_cast<Bytes*>(bytes)->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<ThumbnailTransform> chooseRotationTransform(bool exif,
                                                          std::optional<int> orientation,
                                                          int rotation) {
  if (!exif || !orientation || rotation != 0) {
    if (rotation < 1 || rotation > 3) return std::nullopt;
    return transformForQuarterTurns(rotation);
  }
  if (*orientation < 2 || *orientation > 8) return std::nullopt;
  return transformForOrientation(*orientation);
}

bool transformNeedsTrim(ThumbnailTransform transform, uint32_t width, uint32_t height,
                        uint32_t mcuWidth, uint32_t mcuHeight) {
  const bool partialColumn = mcuWidth != 0 && width % mcuWidth != 0;
  const bool partialRow = mcuHeight != 0 && height % mcuHeight != 0;
  switch (transform) {
    case ThumbnailTransform::FlipHorizontal:
    case ThumbnailTransform::Rotate270: return partialColumn;
    case ThumbnailTransform::FlipVertical:
    case ThumbnailTransform::Rotate90: return partialRow;
    case ThumbnailTransform::Rotate180:
    case ThumbnailTransform::Transverse: return partialColumn || partialRow;
    case ThumbnailTransform::None:
    case ThumbnailTransform::Transpose: return false;
  }
  return false;
}

int resetXmpOrientation(std::span<uint8_t> packet) {
  const std::string_view text(reinterpret_cast<const char*>(packet.data()), packet.size());
  int changed = 0;
  // Each form: what precedes the value, and the byte (or bytes) that must follow it.
  const std::string_view openers[] = {"tiff:Orientation=\"", "tiff:Orientation='",
                                      "<tiff:Orientation>"};
  for (const std::string_view opener : openers) {
    std::size_t at = 0;
    while ((at = text.find(opener, at)) != std::string_view::npos) {
      const std::size_t begin = at + opener.size();
      std::size_t end = begin;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      at = end;
      if (end == begin || end >= text.size()) continue;
      const char close = opener.back() == '>' ? '<' : opener.back();
      if (text[end] != close) continue;
      bool alreadyOne = true;
      for (std::size_t i = begin; i < end; ++i) {
        const char want = i + 1 == end ? '1' : '0';
        if (packet[i] != want) alreadyOne = false;
        packet[i] = static_cast<uint8_t>(want);
      }
      if (!alreadyOne) ++changed;
    }
  }
  return changed;
}

int setXmpPixelDimensions(std::string& packet, uint32_t width, uint32_t height) {
  int changed = 0;
  using Property = std::pair<std::string_view, uint32_t>;
  for (const auto& [name, value] : {Property{"exif:PixelXDimension", width},
                                    Property{"exif:PixelYDimension", height}}) {
    const std::string text = std::to_string(value);
    // Each form: what precedes the value, and the byte that must follow it.
    const std::pair<std::string, char> forms[] = {{std::string(name) + "=\"", '"'},
                                                   {std::string(name) + "='", '\''},
                                                   {"<" + std::string(name) + ">", '<'}};
    for (const auto& [opener, close] : forms) {
      std::size_t at = 0;
      while ((at = packet.find(opener, at)) != std::string::npos) {
        const std::size_t begin = at + opener.size();
        std::size_t end = begin;
        while (end < packet.size() && packet[end] >= '0' && packet[end] <= '9') ++end;
        at = end;
        if (end == begin || end >= packet.size() || packet[end] != close) continue;
        if (packet.compare(begin, end - begin, text) != 0) {
          packet.replace(begin, end - begin, text);
          ++changed;
        }
        at = begin + text.size();
      }
    }
  }
  return changed;
}

int rotateImageToFile(NIFJPEGImage& image, NIFExifImage* exif, int rotation, const char* outPath,
                      bool allowTrim, NIFImageDesc** thumbnailDesc, bool durable) {
  if (thumbnailDesc != nullptr) *thumbnailDesc = nullptr;
  if (outPath == nullptr || *outPath == '\0') return NIFEXIF_ERR_OUTPUT_CREATE;

  std::optional<int> orientation;
  if (exif != nullptr) {
    int error = NIFEXIF_OK;
    ExifTagEntry entry;
    exif->getGenericTag(error, ExifTagLocationIFD0, kExifTagOrientation, &entry);
    if (error == NIFEXIF_OK && entry.count >= 1) {
      orientation = static_cast<int>(static_cast<int16_t>(entry.integerAt(0)));
    }
  }
  const std::optional<ThumbnailTransform> transform =
      chooseRotationTransform(exif != nullptr, orientation, rotation);
  if (!transform) return NIFEXIF_ERR_NO_TRANSFORM;
  return transformImageToFile(image, exif, *transform, outPath, allowTrim, durable);
}

int transformImageToFile(NIFJPEGImage& image, NIFExifImage* exif, ThumbnailTransform transformToApply,
                         const char* outPath, bool allowTrim, bool durable) {
  if (outPath == nullptr || *outPath == '\0') return NIFEXIF_ERR_OUTPUT_CREATE;
  const std::optional<ThumbnailTransform> transform = transformToApply;

  Source read;
  if (const int e = readSource(image, exif, read); e != NIFEXIF_OK) return e;
  const std::span<const uint8_t> source = read.bytes;
  std::vector<Segment> segments;
  Frame frame;
  if (!scanSegments(source, segments, frame)) return NIFEXIF_ERR_GENERAL;

  if (!allowTrim && transformNeedsTrim(*transform, frame.width, frame.height, frame.maxH * 8,
                                       frame.maxV * 8)) {
    return NIFEXIF_ERR_TRIM_REFUSED;
  }

  AtomicOutput output;
  const std::string& sourcePath =
      exif != nullptr ? (exif->fromFile ? exif->name() : std::string()) : image.sourcePath();
  if (const int e = output.open(outPath, sourcePath); e != NIFEXIF_OK) return e;
  output.setDurable(durable);

  // Which source segments travel, and where.
  const Segment* jfif = nullptr;
  const Segment* adobe = nullptr;  // the source's (last) Adobe APP14
  int adobeTransform = -1;         // its colour transform, -1 without one
  for (const Segment& s : segments) {
    if (s.marker == kMarkerAPP0 && jfif == nullptr && payloadStartsWith(source, s, kJfifId)) {
      jfif = &s;
    }
    if (s.marker == kMarkerAPP14 && s.size >= 4 + 12 && payloadStartsWith(source, s, "Adobe")) {
      adobe = &s;
      adobeTransform = source[s.offset + 4 + 11];
    }
  }

  JpegLosslessTransform lossless;
  image.setRotationWarnings(0);
  if (const int e = lossless.read(source, *transform, allowTrim, image.decodeLimits());
      e != NIFEXIF_OK) {
    return e;
  }
  image.setRotationWarnings(lossless.warnings());
  const TransformedLayout& turned = lossless.layout();
  if (exif != nullptr) {
    // The thumbnail from the DC terms of the transformed image, else from a reduced decode of it.
    // Its size follows the source's size turned, before any edge block was trimmed.
    const bool swaps = transformSwapsAxes(*transform);
    const uint32_t sizeWidth = swaps ? frame.height : frame.width;
    const uint32_t sizeHeight = swaps ? frame.width : frame.height;
    int error = NIFEXIF_OK;
    uint32_t pictureWidth = 0, pictureHeight = 0;
    std::vector<unsigned char> picture;
    const bool fromDc =
        pictureFromDcTerms(lossless, adobeTransform, pictureWidth, pictureHeight, picture) &&
        thumbnailFromPicture(*exif, picture, pictureWidth, pictureHeight, turned.width,
                             turned.height, sizeWidth, sizeHeight, error);
    const bool exact = !transformNeedsTrim(*transform, frame.width, frame.height, frame.maxH * 8,
                                           frame.maxV * 8) &&
                       lossless.warnings() == 0;
    bool fromSource = false;
    if (!fromDc && exact) {
      // The source carries every marker the copy does (JFIF and Adobe among them, which decide
      // the colour space), so it decodes in the copy's colours.
      fromSource = makeTurnedThumbnail(*exif, source, *transform, sizeWidth, sizeHeight) ==
                   NIFEXIF_OK;
    }
    if (!fromDc && !fromSource) {
      // Decoded as the copy will be read: with the source's JFIF and Adobe markers, which decide
      // its colour space.
      error = NIFEXIF_OK;
      Bytes markers, preview;
      try {
        if (jfif != nullptr) append(markers, source, jfif->offset, jfif->size);
        if (adobe != nullptr) append(markers, source, adobe->offset, adobe->size);
      } catch (const std::bad_alloc&) {
        return NIFEXIF_ERR_NO_MEMORY;
      }
      error = lossless.write(markers, appendToBytes, &preview);
      if (error == NIFEXIF_OK) {
        error = makeTurnedThumbnail(*exif, preview, ThumbnailTransform::None, sizeWidth, sizeHeight);
      }
    }
    if (error != NIFEXIF_OK) return error;
  }

  Bytes head;
  try {
    head.reserve(65536 * 2);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  head.push_back(0xFF);
  head.push_back(kMarkerSOI);
  if (jfif != nullptr) append(head, source, jfif->offset, jfif->size);
  if (exif != nullptr) {
    Bytes app1;
    if (const int e = buildRotatedExifSegment(*exif, turned.width, turned.height, app1);
        e != NIFEXIF_OK) {
      return e;
    }
    head.insert(head.end(), app1.begin(), app1.end());
  }
  for (const Segment& s : segments) {
    if (&s == jfif) continue;
    const bool app = s.marker >= kMarkerAPP0 && s.marker <= 0xEF;
    if (!app && s.marker != kMarkerCOM) continue;  // tables and frame: the transform's own
    if (exif != nullptr && s.marker == kMarkerAPP1 && payloadStartsWith(source, s, kExifId)) {
      continue;  // replaced by the new EXIF segment
    }
    if (s.marker == kMarkerAPP1 && payloadStartsWith(source, s, kXmpId)) {
      appendTurnedXmp(head, source.subspan(s.offset, s.size), turned.width, turned.height);
      continue;
    }
    append(head, source, s.offset, s.size);
  }
  // The encoder writes the start of image itself, then these segments, then the image.
  if (const int e = lossless.write(std::span<const uint8_t>(head).subspan(2), AtomicOutput::sink,
                                   &output);
      e != NIFEXIF_OK) {
    return e;
  }
  return output.commit();
}
