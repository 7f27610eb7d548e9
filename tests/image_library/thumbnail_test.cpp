// Tests of the thumbnail: the thumbnails of camera files, thumbnails behind hand-built IFD1s
// (valid and damaged), new thumbnails made from generated images (reductions, the eight
// transforms, resizing), the bilinear resize, storing and recompression to a budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ExifThumbnail.h"
#include "NIFExifImage.h"
#include "NIFJPEGImage.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

NIFImageDesc rgbDesc(unsigned char* pixels, uint32_t w, uint32_t h) {
  return describeTransformedRgb(pixels, w, h, ThumbnailTransform::None);
}

// Encodes packed RGB pixels with the codec wrapper into a memory block.
Bytes encodeJpeg(Bytes pixels, uint32_t w, uint32_t h, unsigned short quality = 95) {
  Bytes block(static_cast<std::size_t>(w) * h * 3 + 65536);
  NIFExifImageInfo info{w, h, 3, 1, 8};
  int error = 0;
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                     NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
  EXPECT_EQ(error, 0);
  image.setJpegQuality(error, quality);
  image.setJpegDCTMethod(error, NIFJPEGDCTMethodAccurateInt);
  NIFImageDesc d = rgbDesc(pixels.data(), w, h);
  image.writeScanLines(error, &d, static_cast<unsigned short>(h), nullptr, false);
  EXPECT_EQ(error, 0);
  unsigned long size = 0;
  image.closeImage(error, &size);
  EXPECT_EQ(error, 0);
  block.resize(size);
  return block;
}

struct Decoded {
  int error = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;
};

// Decodes a JPEG in memory at a reduction with the codec wrapper (packed RGB).
Decoded decodeJpeg(Bytes jpeg, unsigned short factor = 1,
                   NIFJPEGDCTMethod method = NIFJPEGDCTMethodFastInt) {
  Decoded out;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, out.error, 0, nullptr, 0);
  if (out.error != 0) return out;
  unsigned long w = 0, h = 0;
  out.error = image.setJpegReadSampleFactor(factor, &w, &h);
  image.setJpegDCTMethod(out.error, method);
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
  NIFImageDesc d = rgbDesc(out.pixels.data(), out.width, out.height);
  image.readScanLines(out.error, &d, static_cast<unsigned short>(h), nullptr);
  int closeError = 0;
  image.closeImage(closeError, nullptr);
  return out;
}

// A gradient with two marks: a red block at the top-left corner and a green one at the
// top-right (each a quarter of the width and height), so every transform leaves a distinct pair.
Bytes markedImage(uint32_t w, uint32_t h) {
  Bytes p(static_cast<std::size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* px = &p[(static_cast<std::size_t>(y) * w + x) * 3];
      const bool left = x < w / 4;
      const bool right = x >= w - w / 4;
      const bool top = y < h / 4;
      if (top && left) {
        px[0] = 255, px[1] = 0, px[2] = 0;
      } else if (top && right) {
        px[0] = 0, px[1] = 255, px[2] = 0;
      } else {
        px[0] = static_cast<unsigned char>(60 + 60 * x / w);
        px[1] = static_cast<unsigned char>(60 + 60 * y / h);
        px[2] = 160;
      }
    }
  }
  return p;
}

Bytes noise(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes p(static_cast<std::size_t>(w) * h * 3);
  for (auto& b : p) b = static_cast<unsigned char>(gen());
  return p;
}

// ---- hand-built EXIF files ----

struct Entry {
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG
  uint32_t count;
  uint32_t value;  // kPayload: the TIFF offset of the payload
};
constexpr uint32_t kPayload = 0xFFFFFFFEu;

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A JPEG whose EXIF APP1 (little-endian TIFF) has an IFD0 with one orientation entry, an IFD1
// with `ifd1` entries and `payload` right after IFD1; `afterApp1` segments follow the APP1.
Bytes makeExifJpeg(const Bytes& mainJpeg, const std::vector<Entry>& ifd1, const Bytes& payload,
                   const Bytes& afterApp1 = {}) {
  Bytes tiff = {'I', 'I', 42, 0};
  put32(tiff, 8);
  const uint32_t ifd1Offset = 8 + 2 + 12 + 4;
  put16(tiff, 1);
  put16(tiff, 274), put16(tiff, 3), put32(tiff, 1), put32(tiff, 1);
  put32(tiff, ifd1Offset);
  const uint32_t payloadOffset = ifd1Offset + 2 + 12 * static_cast<uint32_t>(ifd1.size()) + 4;
  put16(tiff, static_cast<uint32_t>(ifd1.size()));
  for (const Entry& e : ifd1) {
    put16(tiff, e.tag), put16(tiff, e.type), put32(tiff, e.count);
    const uint32_t v = e.value == kPayload ? payloadOffset : e.value;
    if (e.type == 3 && e.count == 1) {
      put16(tiff, v), put16(tiff, 0);
    } else {
      put32(tiff, v);
    }
  }
  put32(tiff, 0);
  tiff.insert(tiff.end(), payload.begin(), payload.end());
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<unsigned char>(length >> 8);
  app1[3] = static_cast<unsigned char>(length & 0xFF);
  Bytes out = {0xFF, 0xD8};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), afterApp1.begin(), afterApp1.end());
  out.insert(out.end(), mainJpeg.begin() + 2, mainJpeg.end());  // without its SOI
  return out;
}

std::vector<Entry> jpegThumbnailEntries(uint32_t length) {
  return {{259, 3, 1, 6}, {513, 4, 1, kPayload}, {514, 4, 1, length}};
}

// An EXIF image over a memory block (read mode). error receives the open's code.
struct MemoryExif {
  Bytes bytes;
  int error = 0;
  NIFExifImageInfo info{};
  std::unique_ptr<NIFExifImage> image;
  explicit MemoryExif(Bytes b) : bytes(std::move(b)) {
    image = std::make_unique<NIFExifImage>(nullptr, reinterpret_cast<char*>(bytes.data()),
                                           bytes.size(), NIFExifFileModeRead, &info, error, 0, 0,
                                           0, nullptr, 1, 0);
  }
  ~MemoryExif() {
    int e = 0;
    image->closeImage(e, nullptr);
  }
};

struct ThumbInfo {
  int result = -100;
  unsigned char exists = 9;
  unsigned char compressed = 9;
  unsigned long size = 0;
  NIFExifImageInfo info{};
};

ThumbInfo describe(ExifThumbnail& t) {
  ThumbInfo r;
  r.result = t.getAPP1ThumbnailInfo(&r.info, &r.exists, &r.compressed, &r.size);
  return r;
}

// The camera files' facts: file -> (has_thumbnail, segments).
std::map<std::string, std::pair<bool, std::string>> cameraFacts() {
  std::map<std::string, std::pair<bool, std::string>> facts;
  std::ifstream in(ovtest::corpusPath("facts.tsv"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) f.push_back(field);
    if (f.size() < 25 || f[0].rfind("cameras/", 0) != 0) continue;
    facts[f[0].substr(8)] = {f[3] == "1", f[24]};
  }
  return facts;
}

uint32_t tagValue(NIFExifImage& image, uint16_t tag) {
  ExifTagEntry e;
  int error = 0;
  image.getGenericTag(error, ExifTagLocationIFD1, tag, &e);
  EXPECT_EQ(error, 0) << "IFD1 tag " << tag;
  if (error != 0 || !e.value) return 0;
  if (e.type == 3) {
    uint16_t v = 0;
    std::memcpy(&v, e.value.get(), 2);
    return v;
  }
  uint32_t v = 0;
  std::memcpy(&v, e.value.get(), 4);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Camera files.
// ---------------------------------------------------------------------------------------------

// Every camera thumbnail is found where its IFD1 says, described with its JPEG's size, read raw
// as the bytes at the tag's offset, and decodes to what the codec makes of those bytes. Files
// with a Photoshop APP13 segment report none.
TEST(ThumbnailCorpus, CameraThumbnailsAreFoundDescribedAndDecoded) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  const auto facts = cameraFacts();
  ASSERT_FALSE(facts.empty());
  int decodedCount = 0;
  for (const auto& [name, fact] : facts) {
    SCOPED_TRACE(name);
    const fs::path path = ovtest::corpusPath("cameras") / name;
    const Bytes file = readFile(path);
    int error = 0;
    NIFExifImageInfo mainInfo{};
    NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, &mainInfo, error, 0, 0, 0,
                       nullptr, 1, 0);
    if (error != 0) {
      int e = 0;
      image.closeImage(e, nullptr);
      continue;  // not an EXIF image this library opens
    }
    ExifThumbnail& t = image.thumbnail();
    const ThumbInfo d = describe(t);
    const bool photoshop = fact.second.find("APP13:Photoshop") != std::string::npos;
    if (!fact.first || photoshop) {
      EXPECT_EQ(d.exists, 0);
    } else {
      ASSERT_EQ(d.result, 0);
      ASSERT_EQ(d.exists, 1);
      const uint32_t base = static_cast<uint32_t>(image.segments.tiffHeaderOffset);
      if (d.compressed == 1) {
        const uint32_t offset = tagValue(image, kExifTagJPEGInterchangeFormat);
        const uint32_t length = tagValue(image, kExifTagJPEGInterchangeFormatLength);
        EXPECT_EQ(d.size, length);
        EXPECT_EQ(static_cast<uint32_t>(t.position()), base + offset);
        Bytes raw(d.size);
        ASSERT_EQ(t.readRawThumbnail(raw.data(), raw.size()), 0);
        ASSERT_LE(base + offset + length, file.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file.begin() + base + offset));
        EXPECT_EQ(t.readRawThumbnail(raw.data(), raw.size() - 1), NIFEXIF_ERR_GENERAL);

        const Decoded expected = decodeJpeg(raw);
        ASSERT_EQ(expected.error, 0);
        EXPECT_EQ(d.info.width, expected.width);
        EXPECT_EQ(d.info.height, expected.height);
        Bytes pixels(static_cast<std::size_t>(d.info.width) * d.info.height * 3, 0xEE);
        NIFImageDesc desc = rgbDesc(pixels.data(), d.info.width, d.info.height);
        ASSERT_EQ(t.readThumbnail(&desc, NIFJPEGDCTMethodFastInt), 0);
        EXPECT_EQ(pixels, expected.pixels);
      } else {
        EXPECT_EQ(d.info.width, tagValue(image, kExifTagImageWidth));
        EXPECT_EQ(d.info.height, tagValue(image, kExifTagImageLength));
        EXPECT_EQ(static_cast<uint32_t>(t.position()),
                  base + tagValue(image, kExifTagStripOffsets));
        Bytes pixels(static_cast<std::size_t>(d.info.width) * d.info.height * 3);
        NIFImageDesc desc = rgbDesc(pixels.data(), d.info.width, d.info.height);
        ASSERT_EQ(t.readThumbnail(&desc, NIFJPEGDCTMethodFastInt), 0);
        // Widths that are a multiple of 4 have no row padding: the pixels are the strip's bytes.
        if (d.info.width % 4 == 0) {
          EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), file.begin() + t.position()));
        }
        Bytes raw(65536);
        EXPECT_EQ(t.readRawThumbnail(raw.data(), raw.size()), NIFEXIF_ERR_GENERAL);
      }
      ++decodedCount;
    }
    int e = 0;
    image.closeImage(e, nullptr);
  }
  EXPECT_GE(decodedCount, 15);
}

// ---------------------------------------------------------------------------------------------
// Thumbnails behind hand-built directories.
// ---------------------------------------------------------------------------------------------

class BuiltThumbnail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mainJpeg() = encodeJpeg(markedImage(64, 48), 64, 48);
    thumbPixels() = markedImage(160, 120);
    thumbJpeg() = encodeJpeg(thumbPixels(), 160, 120);
  }
  static Bytes& mainJpeg() {
    static Bytes b;
    return b;
  }
  static Bytes& thumbJpeg() {
    static Bytes b;
    return b;
  }
  static Bytes& thumbPixels() {
    static Bytes b;
    return b;
  }
};

TEST_F(BuiltThumbnail, JpegThumbnailScaleRawAndDecode) {
  MemoryExif exif(makeExifJpeg(mainJpeg(), jpegThumbnailEntries(
                                               static_cast<uint32_t>(thumbJpeg().size())),
                               thumbJpeg()));
  ASSERT_EQ(exif.error, 0);
  ExifThumbnail& t = exif.image->thumbnail();
  // The scale may be asked for before the description: it describes first.
  unsigned long w = 0, h = 0;
  ASSERT_EQ(t.setThumbnailScale(1, 80, &w, &h), 0);
  EXPECT_EQ(w, 80u);
  EXPECT_EQ(h, 60u);
  EXPECT_EQ(t.readScale(), 2);
  const ThumbInfo d = describe(t);
  EXPECT_EQ(d.exists, 1);
  EXPECT_EQ(d.compressed, 1);
  EXPECT_EQ(d.size, thumbJpeg().size());
  EXPECT_EQ(d.info.width, 160u);
  EXPECT_EQ(d.info.height, 120u);

  // Decoded at reduction 2: the codec's own reduced decode of the same bytes.
  const Decoded expected = decodeJpeg(thumbJpeg(), 2);
  Bytes pixels(80 * 60 * 3);
  NIFImageDesc desc = rgbDesc(pixels.data(), 80, 60);
  unsigned short ow = 0, oh = 0;
  ASSERT_EQ(t.decompressThumbnail(&desc, &ow, &oh, NIFJPEGDCTMethodFastInt), 0);
  EXPECT_EQ(ow, 80);
  EXPECT_EQ(oh, 60);
  EXPECT_EQ(pixels, expected.pixels);
  // A buffer smaller than the output is refused, not overrun.
  Bytes small(40 * 30 * 3);
  NIFImageDesc smallDesc = rgbDesc(small.data(), 40, 30);
  EXPECT_EQ(t.readThumbnail(&smallDesc, NIFJPEGDCTMethodFastInt), NIFEXIF_ERR_GENERAL);

  // Factor given directly, no target.
  ASSERT_EQ(t.setThumbnailScale(4, 0, &w, &h), 0);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 30u);
  // A target larger than the thumbnail keeps the full size.
  ASSERT_EQ(t.setThumbnailScale(1, 400, &w, &h), 0);
  EXPECT_EQ(t.readScale(), 1);

  Bytes raw(thumbJpeg().size());
  ASSERT_EQ(t.readRawThumbnail(raw.data(), raw.size()), 0);
  EXPECT_EQ(raw, thumbJpeg());
}

// Every layout a descriptor can have receives the same decoded pixels in its own arrangement.
TEST_F(BuiltThumbnail, DecodesIntoEveryLayout) {
  MemoryExif exif(makeExifJpeg(mainJpeg(), jpegThumbnailEntries(
                                               static_cast<uint32_t>(thumbJpeg().size())),
                               thumbJpeg()));
  ASSERT_EQ(exif.error, 0);
  ExifThumbnail& t = exif.image->thumbnail();
  ASSERT_EQ(describe(t).exists, 1);
  const Decoded rgb = decodeJpeg(thumbJpeg());
  const uint32_t w = 160, h = 120;
  auto at = [&](std::size_t x, std::size_t y, int c) { return rgb.pixels[(y * w + x) * 3 + c]; };

  {  // four-byte pixels, the fourth byte first
    Bytes buf(w * h * 4, 0);
    NIFImageDesc* d = getNifImageDesc(w, h, buf.data(), 4, 4, w * 4, MyColorARGB, 0);
    ASSERT_EQ(t.readThumbnail(d, NIFJPEGDCTMethodFastInt), 0);
    releaseNifImageDesc(d);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[(5 * w + 100) * 4 + 1], at(100, 5, 0));
    EXPECT_EQ(buf[(5 * w + 100) * 4 + 3], at(100, 5, 2));
  }
  {  // blue first, bottom-up
    Bytes buf(w * h * 3, 0);
    NIFImageDesc* d = getNifImageDesc(w, h, buf.data(), 3, 3, w * 3, MyColorBGRBottomUp, 0);
    ASSERT_EQ(t.readThumbnail(d, NIFJPEGDCTMethodFastInt), 0);
    releaseNifImageDesc(d);
    const std::size_t last = (static_cast<std::size_t>(h - 1) * w + 7) * 3;
    EXPECT_EQ(buf[last + 0], at(7, 0, 2));
    EXPECT_EQ(buf[last + 2], at(7, 0, 0));
  }
  {  // one channel: the codec's gray decode
    Bytes buf(w * h, 0);
    NIFImageDesc* d = getNifImageDesc(w, h, buf.data(), 1, 1, w, MyColorGray, 0);
    ASSERT_EQ(t.readThumbnail(d, NIFJPEGDCTMethodFastInt), 0);
    releaseNifImageDesc(d);
    EXPECT_NEAR(buf[0], 0.299 * 255, 4);  // the red corner
  }
  {  // a turned descriptor over a 120 x 160 buffer
    Bytes buf(w * h * 3, 0);
    NIFImageDesc* d = getNifImageDesc(h, w, buf.data(), 3, 3, h * 3, MyColorRGB, 1);
    ASSERT_EQ(t.readThumbnail(d, NIFJPEGDCTMethodFastInt), 0);
    releaseNifImageDesc(d);
    // source (0, 0) lands at the top-right of the turned buffer
    EXPECT_EQ(buf[(h - 1) * 3], at(0, 0, 0));
  }
  {  // two channels: not a layout
    Bytes buf(w * h * 2, 0);
    NIFImageDesc d = rgbDesc(buf.data(), w, h);
    d.numberOfChannels = 2;
    EXPECT_EQ(t.readThumbnail(&d, NIFJPEGDCTMethodFastInt), NIFEXIF_ERR_LAYOUT);
  }
  EXPECT_EQ(t.readThumbnail(nullptr, NIFJPEGDCTMethodFastInt), NIFEXIF_ERR_GENERAL);
}

// An uncompressed 5-pixel-wide thumbnail is read with 16-byte rows; blue-first descriptors get
// the bytes exchanged.
TEST_F(BuiltThumbnail, UncompressedRowsArePadded) {
  Bytes strips;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) {
      strips.push_back(static_cast<unsigned char>(10 * x + y));
      strips.push_back(static_cast<unsigned char>(100 + x));
      strips.push_back(static_cast<unsigned char>(200 + y));
    }
    strips.push_back(0xAB);  // pad byte
  }
  const std::vector<Entry> ifd1 = {{256, 3, 1, 5},         {257, 3, 1, 2}, {258, 3, 1, 8},
                                   {259, 3, 1, 1},         {262, 3, 1, 2}, {273, 4, 1, kPayload},
                                   {277, 3, 1, 3}};
  MemoryExif exif(makeExifJpeg(mainJpeg(), ifd1, strips));
  ASSERT_EQ(exif.error, 0);
  ExifThumbnail& t = exif.image->thumbnail();
  const ThumbInfo d = describe(t);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.exists, 1);
  EXPECT_EQ(d.compressed, 0);
  EXPECT_EQ(d.info.width, 5u);
  EXPECT_EQ(d.info.height, 2u);
  Bytes pixels(5 * 2 * 3);
  NIFImageDesc desc = rgbDesc(pixels.data(), 5, 2);
  ASSERT_EQ(t.readThumbnail(&desc, NIFJPEGDCTMethodFastInt), 0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) {
      const unsigned char* p = &pixels[(y * 5 + x) * 3];
      EXPECT_EQ(p[0], 10 * x + y);
      EXPECT_EQ(p[1], 100 + x);
      EXPECT_EQ(p[2], 200 + y);
    }
  }
  Bytes bgr(5 * 2 * 3);
  NIFImageDesc bgrDesc = rgbDesc(bgr.data(), 5, 2);
  bgrDesc.channels[0].kind = NIFChannelBlue;
  ASSERT_EQ(t.readThumbnail(&bgrDesc, NIFJPEGDCTMethodFastInt), 0);
  EXPECT_EQ(bgr[5 * 3 + 0], 201);  // second row's first pixel, blue first
  EXPECT_EQ(bgr[5 * 3 + 2], 1);
  unsigned long w = 0, h = 0;
  ASSERT_EQ(t.setThumbnailScale(1, 2, &w, &h), 0);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 2u);
}

TEST_F(BuiltThumbnail, PhotoshopSegmentHidesTheThumbnail) {
  Bytes app13 = {0xFF, 0xED, 0, 18, 'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.',
                 '0', 0,    0, 0};
  MemoryExif exif(makeExifJpeg(mainJpeg(), jpegThumbnailEntries(
                                               static_cast<uint32_t>(thumbJpeg().size())),
                               thumbJpeg(), app13));
  ASSERT_EQ(exif.error, 0);
  ExifThumbnail& t = exif.image->thumbnail();
  const ThumbInfo d = describe(t);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.exists, 0);
  unsigned long w = 0, h = 0;
  EXPECT_EQ(t.setThumbnailScale(1, 80, &w, &h), NIFEXIF_ERR_GENERAL);
  Bytes raw(thumbJpeg().size());
  EXPECT_EQ(t.readRawThumbnail(raw.data(), raw.size()), NIFEXIF_ERR_GENERAL);
}

struct DamagedCase {
  const char* name;
  std::vector<Entry> ifd1;
  int payloadKind;  // 0 the thumbnail JPEG, 1 garbage, 2 a few bytes
  int expected;
};

// Damaged IFD1 values give codes, never a read outside the block; the thumbnail then counts as
// absent for every read.
TEST_F(BuiltThumbnail, DamagedDirectoriesGiveCodes) {
  const uint32_t len = static_cast<uint32_t>(thumbJpeg().size());
  const std::vector<Entry> rgbBase = {{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8},
                                      {259, 3, 1, 1}};
  auto rgb = [&](std::vector<Entry> extra) {
    std::vector<Entry> e = rgbBase;
    e.insert(e.end(), extra.begin(), extra.end());
    std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return e;
  };
  const DamagedCase cases[] = {
      {"offset past the end", {{259, 3, 1, 6}, {513, 4, 1, 0x7FFFFFF0u}, {514, 4, 1, len}}, 0,
       NIFEXIF_PARSE_SEEK_FAILED},
      {"length 0", jpegThumbnailEntries(0), 0, NIFEXIF_PARSE_BAD_FORMAT},
      {"length absent", {{259, 3, 1, 6}, {513, 4, 1, kPayload}}, 0, NIFEXIF_PARSE_BAD_FORMAT},
      {"length past the end", jpegThumbnailEntries(0x7FFFFFFFu), 0, NIFEXIF_PARSE_BAD_FORMAT},
      {"offset absent", {{259, 3, 1, 6}, {514, 4, 1, len}}, 0, NIFEXIF_PARSE_NO_TAG},
      // (without Compression, 513 and 514 describe a JPEG thumbnail, as other readers take them)
      {"compression and offset absent", {{514, 4, 1, len}}, 0, NIFEXIF_ERR_GENERAL},
      {"not a JPEG", jpegThumbnailEntries(len), 1, NIFEXIF_PARSE_BAD_FORMAT},
      {"strips: huge strip count", rgb({{273, 4, 0x40000000u, 0xFFFFFF00u}}), 2,
       NIFEXIF_PARSE_READ_FAILED},
      {"strips: offset past the end", rgb({{273, 4, 1, 0x7FFFFFF0u}}), 2,
       NIFEXIF_PARSE_SEEK_FAILED},
      {"strips: rows past the end",
       {{256, 3, 1, 4}, {257, 3, 1, 60000}, {258, 3, 1, 8}, {259, 3, 1, 1},
        {273, 4, 1, kPayload}},
       2, NIFEXIF_PARSE_BAD_FORMAT},
      {"strips: offset absent", rgb({}), 2, NIFEXIF_PARSE_NO_TAG},
      {"strips: width absurd",
       {{256, 4, 1, 100000}, {257, 3, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1},
        {273, 4, 1, kPayload}},
       2, NIFEXIF_PARSE_BAD_FORMAT},
      {"strips: height 0",
       {{256, 3, 1, 4}, {257, 3, 1, 0}, {258, 3, 1, 8}, {259, 3, 1, 1}, {273, 4, 1, kPayload}},
       2, NIFEXIF_PARSE_BAD_FORMAT},
      {"strips: bits 16",
       {{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 16}, {259, 3, 1, 1}, {273, 4, 1, kPayload}},
       2, NIFEXIF_ERR_TEMP_FILE},
      {"strips: YCbCr",
       {{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 6},
        {273, 4, 1, kPayload}},
       2, NIFEXIF_ERR_TEMP_FILE},
      {"strips: bits absent", {{256, 3, 1, 4}, {257, 3, 1, 4}, {259, 3, 1, 1}}, 2,
       NIFEXIF_PARSE_NO_TAG},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = thumbJpeg();
    if (c.payloadKind == 1) payload.assign(len, 0x5A);
    if (c.payloadKind == 2) payload = {8, 0, 8, 0, 8, 0, 1, 2};
    MemoryExif exif(makeExifJpeg(mainJpeg(), c.ifd1, payload));
    ASSERT_EQ(exif.error, 0);
    ExifThumbnail& t = exif.image->thumbnail();
    const ThumbInfo d = describe(t);
    EXPECT_EQ(d.result, c.expected);
    EXPECT_EQ(d.exists, 0);
    Bytes buffer(4 * 4 * 3 + (1 << 16));
    NIFImageDesc desc = rgbDesc(buffer.data(), 160, 120);
    EXPECT_NE(t.readThumbnail(&desc, NIFJPEGDCTMethodFastInt), 0);
    EXPECT_EQ(t.readRawThumbnail(buffer.data(), buffer.size()), NIFEXIF_ERR_GENERAL);
    unsigned long w = 0, h = 0;
    EXPECT_NE(t.setThumbnailScale(1, 80, &w, &h), 0);
  }
}

// A JPEG cut short keeps a readable header, so it is described, but decoding it fails.
TEST_F(BuiltThumbnail, CutJpegFailsToDecode) {
  const uint32_t half = static_cast<uint32_t>(thumbJpeg().size() / 2);
  MemoryExif exif(makeExifJpeg(mainJpeg(), jpegThumbnailEntries(half), thumbJpeg()));
  ASSERT_EQ(exif.error, 0);
  ExifThumbnail& t = exif.image->thumbnail();
  const ThumbInfo d = describe(t);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.size, half);
  Bytes pixels(160 * 120 * 3);
  NIFImageDesc desc = rgbDesc(pixels.data(), 160, 120);
  EXPECT_EQ(t.readThumbnail(&desc, NIFJPEGDCTMethodFastInt), NIFEXIF_PARSE_BAD_FORMAT);
  Bytes raw(half);
  ASSERT_EQ(t.readRawThumbnail(raw.data(), raw.size()), 0);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), thumbJpeg().begin()));
}

// ---------------------------------------------------------------------------------------------
// The resize.
// ---------------------------------------------------------------------------------------------

// 2 x 2 -> 4 x 4: steps of 0.5, neighbours past the right and bottom edges count as 0, halves
// round up. Channel 0 varies, channel 1 is 255 everywhere, channel 2 is 0.
TEST(ThumbnailResize, BilinearAgainstHandComputedValues) {
  const unsigned char source[2 * 2 * 3] = {0, 255, 0, 200, 255, 0, 100, 255, 0, 40, 255, 0};
  unsigned char target[4 * 4 * 3];
  std::memset(target, 0xEE, sizeof target);
  int error = -1;
  resizeThumbnail(source, 2, 2, 6, target, 4, 4, 12, error);
  EXPECT_EQ(error, 0);
  const int channel0[4][4] = {
      {0, 100, 200, 100}, {50, 85, 120, 60}, {100, 70, 40, 20}, {50, 35, 20, 10}};
  const int channel1[4][4] = {
      {255, 255, 255, 128}, {255, 255, 255, 128}, {255, 255, 255, 128}, {128, 128, 128, 64}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      EXPECT_EQ(target[(y * 4 + x) * 3 + 0], channel0[y][x]);
      EXPECT_EQ(target[(y * 4 + x) * 3 + 1], channel1[y][x]);
      EXPECT_EQ(target[(y * 4 + x) * 3 + 2], 0);
    }
  }
}

// 4 x 1 -> 2 x 1 takes every second pixel (step 2, no fraction); line strides with padding are
// honoured on both sides.
TEST(ThumbnailResize, DownscaleWithPaddedStrides) {
  const unsigned char source[2][16] = {{10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 9, 9, 9, 9},
                                       {50, 51, 52, 60, 61, 62, 70, 71, 72, 80, 81, 82, 9, 9, 9, 9}};
  unsigned char target[1][8];
  std::memset(target, 0xEE, sizeof target);
  int error = -1;
  resizeThumbnail(&source[0][0], 4, 2, 16, &target[0][0], 2, 1, 8, error);
  EXPECT_EQ(error, 0);
  const unsigned char expected[8] = {10, 11, 12, 30, 31, 32, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(target, expected, 8));
}

// ---------------------------------------------------------------------------------------------
// New thumbnails from the main image.
// ---------------------------------------------------------------------------------------------

struct SizeCase {
  uint32_t imageWidth, imageHeight;
  uint16_t width, height;
  unsigned short reduction;  // the decode the thumbnail must come from
};

// The thumbnail is the main image decoded at the chosen reduction, resized only when that size
// is not already the target.
TEST(ThumbnailCreate, ReductionAndResizeFollowTheTarget) {
  const SizeCase cases[] = {
      {3000, 2000, 192, 128, 8},  // 375 x 250, resampled
      {100, 100, 160, 160, 1},    // full size, resampled up
      {800, 600, 100, 75, 8},     // exactly the reduced size: not resampled
      {640, 480, 160, 120, 4},
      {640, 480, 200, 150, 2},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.imageWidth << "x" << c.imageHeight << " -> " << c.width
                                    << "x" << c.height);
    Bytes jpeg = encodeJpeg(markedImage(c.imageWidth, c.imageHeight), c.imageWidth,
                            c.imageHeight);
    const Decoded reduced = decodeJpeg(jpeg, c.reduction);
    ASSERT_EQ(reduced.error, 0);
    Bytes expected(static_cast<std::size_t>(c.width) * c.height * 3);
    if (reduced.width == c.width && reduced.height == c.height) {
      expected = reduced.pixels;
    } else {
      int e = 0;
      resizeThumbnail(reduced.pixels.data(), reduced.width, reduced.height, reduced.width * 3,
                      expected.data(), c.width, c.height, c.width * 3, e);
    }

    int error = 0;
    NIFExifImageInfo info{};
    NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                       NIFExifFileModeRead, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    std::unique_ptr<ThumbnailImage> made;
    createThumbnailFromImage(image, error, c.width, c.height, ThumbnailTransform::None, &made);
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->desc.width, c.width);
    EXPECT_EQ(made->desc.height, c.height);
    EXPECT_EQ(made->pixels, expected);
    // The image's own reduction is back at 1: a full read still gives the full size.
    NIFExifImageInfo current{};
    image.getCurrentJpegInfo(&current);
    EXPECT_EQ(current.width, c.imageWidth);
    int e = 0;
    image.closeImage(e, nullptr);
  }
}

enum Corner { TL, TR, BL, BR };

struct TransformCase {
  ThumbnailTransform transform;
  Corner red;    // where the image's top-left mark ends
  Corner green;  // where its top-right mark ends
};

// Each of the eight transforms puts the two marks of the main image where that transform
// takes them; 5 to 8 give a thumbnail with width and height exchanged.
TEST(ThumbnailCreate, EightTransformsPutTheMarkedCornersInPlace) {
  Bytes jpeg = encodeJpeg(markedImage(640, 480), 640, 480);
  const TransformCase cases[] = {
      {ThumbnailTransform::None, TL, TR},          {ThumbnailTransform::FlipHorizontal, TR, TL},
      {ThumbnailTransform::Rotate180, BR, BL},     {ThumbnailTransform::FlipVertical, BL, BR},
      {ThumbnailTransform::Transpose, TL, BL},     {ThumbnailTransform::Rotate90, TR, BR},
      {ThumbnailTransform::Transverse, BR, TR},    {ThumbnailTransform::Rotate270, BL, TL},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transform));
    int error = 0;
    NIFExifImageInfo info{};
    NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                       NIFExifFileModeRead, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    std::unique_ptr<ThumbnailImage> made;
    createThumbnailFromImage(image, error, 160, 120, c.transform, &made);
    ASSERT_EQ(error, 0);
    const bool swap = transformSwapsAxes(c.transform);
    const uint32_t w = swap ? 120 : 160;
    const uint32_t h = swap ? 160 : 120;
    ASSERT_EQ(made->desc.width, w);
    ASSERT_EQ(made->desc.height, h);
    auto pixel = [&](Corner corner) {
      const uint32_t x = (corner == TR || corner == BR) ? w - 5 : 4;
      const uint32_t y = (corner == BL || corner == BR) ? h - 5 : 4;
      return &made->pixels[(static_cast<std::size_t>(y) * w + x) * 3];
    };
    for (Corner corner : {TL, TR, BL, BR}) {
      const unsigned char* p = pixel(corner);
      const bool red = p[0] > 200 && p[1] < 60 && p[2] < 60;
      const bool green = p[1] > 200 && p[0] < 60 && p[2] < 60;
      EXPECT_EQ(red, corner == c.red) << "corner " << corner;
      EXPECT_EQ(green, corner == c.green) << "corner " << corner;
    }
    int e = 0;
    image.closeImage(e, nullptr);
  }
  // Quarter turns and orientations name the same transforms.
  EXPECT_EQ(transformForQuarterTurns(1), ThumbnailTransform::Rotate90);
  EXPECT_EQ(transformForQuarterTurns(3), ThumbnailTransform::Rotate270);
  EXPECT_FALSE(transformForQuarterTurns(4));
  EXPECT_EQ(transformForOrientation(5), ThumbnailTransform::Transpose);
  EXPECT_FALSE(transformForOrientation(0));
}

TEST(ThumbnailCreate, RefusesWhatCannotBeMade) {
  Bytes jpeg = encodeJpeg(markedImage(64, 48), 64, 48);
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  std::unique_ptr<ThumbnailImage> made;
  createThumbnailFromImage(image, error, 0, 10, ThumbnailTransform::None, &made);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  createThumbnailFromImage(image, error, 65535, 65535, ThumbnailTransform::None, &made);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  EXPECT_FALSE(made);
  // While the caller is reading the main image, no thumbnail is made from it.
  Bytes row(64 * 3);
  NIFImageDesc d = rgbDesc(row.data(), 64, 1);
  image.readScanLines(error, &d, 1, nullptr);
  ASSERT_EQ(error, 0);
  createThumbnailFromImage(image, error, 16, 12, ThumbnailTransform::None, &made);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  int e = 0;
  image.closeImage(e, nullptr);
}

// The EXIF image makes, compresses and stores the thumbnail; a read-only image refuses unless
// forced.
TEST(ThumbnailCreate, ExifImageStoresTheNewThumbnail) {
  const Bytes main = encodeJpeg(markedImage(640, 480), 640, 480);
  MemoryExif exif(makeExifJpeg(main, {}, {}));
  ASSERT_EQ(exif.error, 0);
  int error = 0;
  exif.image->createThumbnail(error, 160, 120, 90, 0, false, nullptr);
  EXPECT_EQ(error, NIFEXIF_ERR_READ_ONLY);
  EXPECT_TRUE(exif.image->thumbnail().newData().empty());

  std::unique_ptr<ThumbnailImage> made;
  exif.image->createThumbnail(error, 160, 120, 90, ThumbnailTransform::Rotate90, true, &made);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(made);
  ExifThumbnail& t = exif.image->thumbnail();
  EXPECT_TRUE(exif.image->isApp1Changed());
  EXPECT_EQ(t.keptQuality(), 90);
  const ThumbInfo d = describe(t);
  EXPECT_EQ(d.exists, 1);
  EXPECT_EQ(d.compressed, 1);
  EXPECT_EQ(d.info.width, 120u);
  EXPECT_EQ(d.info.height, 160u);
  EXPECT_EQ(d.size, t.newData().size());
  // The stored bytes are a JPEG of the pixels handed back.
  const Decoded back = decodeJpeg(Bytes(t.newData().begin(), t.newData().end()));
  ASSERT_EQ(back.error, 0);
  EXPECT_EQ(back.width, 120u);
  EXPECT_EQ(back.height, 160u);
  EXPECT_NEAR(back.pixels[(5 * 120 + 115) * 3], made->pixels[(5 * 120 + 115) * 3], 12);

  exif.image->createThumbnail(error, 160, 120, 90, 4, true, nullptr);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
}

// ---------------------------------------------------------------------------------------------
// Storing and recompression.
// ---------------------------------------------------------------------------------------------

// A thumbnail that does not fit the 60000-byte buffer at the quality asked for is retried 20 and
// 40 lower; when none fits the stored thumbnail is left as it was.
TEST(ThumbnailStore, LowerQualitiesAreTriedWhenTheBufferIsTooSmall) {
  ExifParser parser;
  ExifThumbnail t(parser);
  Bytes pixels = noise(220, 200, 7);
  NIFImageDesc desc = rgbDesc(pixels.data(), 220, 200);
  std::map<int, unsigned long> sizes;
  Bytes big(1 << 20);
  for (int q : {95, 75, 55}) {
    ASSERT_EQ(t.compressThumbnail(&desc, static_cast<unsigned short>(q), big.data(), big.size(),
                                  &sizes[q], false),
              0);
  }
  ASSERT_GT(sizes[95], kThumbnailBufferSize) << "the case needs a first attempt that fails";
  const int expected = sizes[75] <= kThumbnailBufferSize ? 75 : 55;
  ASSERT_LE(sizes[expected], kThumbnailBufferSize);
  ASSERT_EQ(t.storeThumbnail(&desc, 1, 95), 0);
  EXPECT_EQ(t.keptQuality(), expected);
  EXPECT_EQ(t.size(), sizes[expected]);
  EXPECT_TRUE(t.isCompressed());
  const Bytes stored(t.newData().begin(), t.newData().end());

  Bytes huge = noise(1000, 800, 8);
  NIFImageDesc hugeDesc = rgbDesc(huge.data(), 1000, 800);
  EXPECT_EQ(t.storeThumbnail(&hugeDesc, 1, 100), NIFEXIF_PARSE_BAD_FORMAT);
  EXPECT_EQ(Bytes(t.newData().begin(), t.newData().end()), stored);
  EXPECT_EQ(t.width(), 220);
}

TEST(ThumbnailStore, RecompressionEndsUnderTheBudgetOrFails) {
  ExifParser parser;
  ExifThumbnail t(parser);
  EXPECT_EQ(t.recompressTN(10000), NIFEXIF_ERR_GENERAL);  // nothing kept
  Bytes pixels = noise(160, 120, 3);
  NIFImageDesc desc = rgbDesc(pixels.data(), 160, 120);
  ASSERT_EQ(t.storeThumbnail(&desc, 1, 90), 0);
  const std::size_t first = t.size();
  const unsigned long budget = static_cast<unsigned long>(first / 2);
  ASSERT_EQ(t.recompressTN(budget), 0);
  EXPECT_LE(t.size(), budget);
  EXPECT_EQ(t.size(), t.newData().size());
  const Decoded back = decodeJpeg(Bytes(t.newData().begin(), t.newData().end()));
  ASSERT_EQ(back.error, 0);
  EXPECT_EQ(back.width, 160u);
  EXPECT_EQ(back.height, 120u);

  const Bytes before(t.newData().begin(), t.newData().end());
  EXPECT_EQ(t.recompressTN(300), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(Bytes(t.newData().begin(), t.newData().end()), before);

  // A kept quality of 20 leaves nothing to try.
  ASSERT_EQ(t.storeThumbnail(&desc, 1, 20), 0);
  EXPECT_EQ(t.recompressTN(1 << 20), NIFEXIF_ERR_GENERAL);
}

TEST(ThumbnailStore, UncompressedKeepsRgbRows) {
  ExifParser parser;
  ExifThumbnail t(parser);
  Bytes bgr = {1, 2, 3, 4, 5, 6};  // two pixels, blue first
  NIFImageDesc desc = rgbDesc(bgr.data(), 2, 1);
  desc.channels[0].kind = NIFChannelBlue;
  desc.channels[2].kind = NIFChannelRed;
  ASSERT_EQ(t.storeThumbnail(&desc, 0, 90), 0);
  EXPECT_FALSE(t.isCompressed());
  EXPECT_EQ(Bytes(t.newData().begin(), t.newData().end()), (Bytes{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.recompressTN(1000), NIFEXIF_ERR_GENERAL);
  // Rows that could not travel in an APP1 segment are refused.
  Bytes big(200 * 200 * 3);
  NIFImageDesc bigDesc = rgbDesc(big.data(), 200, 200);
  EXPECT_EQ(t.storeThumbnail(&bigDesc, 0, 90), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(t.size(), 6u);
}
