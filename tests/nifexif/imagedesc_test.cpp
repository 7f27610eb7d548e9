/*
 * Checks the image descriptor that getNifImageDesc builds over a caller's pixel buffer, the helper
 * that turns bare strides and a start pointer, and the functions that fill and inspect an image
 * handle. The descriptor tests go from upright layouts to refused arguments to sample addresses
 * under rotation. The helper is then compared with the builder, so both must agree on turns 0 to 3
 * and refuse 4. A descriptor points into the test's buffer, so the buffer is declared first and
 * outlives it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "nifexif.h"

namespace {

// Descriptors go back through releaseNifImageDesc, not delete. unique_ptr skips the deleter for
// null, so a refused descriptor needs no special handling.
struct DescDeleter {
  void operator()(NIFImageDesc* d) const { releaseNifImageDesc(d); }
};
using DescPtr = std::unique_ptr<NIFImageDesc, DescDeleter>;

// The byte a descriptor addresses for descriptor line y, column x, channel c.
const unsigned char* at(const NIFImageDesc& d, unsigned c, long x, long y) {
  const NIFImageChannel& ch = d.channels[c];
  // Strides are signed byte counts, so a negative one walks backwards. For the 4 x 3 gray buffer
  // at rotation 2, the first sample is byte 11 and the strides are -1 and -4, so (1, 1) gives 11 -
  // 1 - 4 = 6.
  return ch.firstSample + x * ch.columnStride + y * ch.lineStride;
}

}  // namespace

TEST(ImageDesc, LayoutsSetKindsAndFirstSamples) {
  constexpr unsigned long W = 5, H = 3;
  std::vector<unsigned char> px(W * H * 4);
  struct Case {
    MyColor layout;
    unsigned short channels;
    long pixelStride;
    std::array<uint32_t, 4> kinds;
    std::array<long, 4> firstOffsets;  // from the buffer start; -1: not set
    long lineStride;                   // expected line stride of the first record
  };
  const long line = static_cast<long>(W) * 4;
  // Offsets follow record order, which need not be memory order: the ARGB records start at bytes
  // 1, 2, 3 and then 0. The bottom-up case starts on the last row, at 2 * 20 = 40, and steps by
  // -20.
  const Case cases[] = {
      {MyColorRGB, 3, 4, {3, 4, 5, 26}, {0, 1, 2, -1}, line},
      {MyColorRGB, 4, 4, {3, 4, 5, 27}, {0, 1, 2, 3}, line},
      {MyColorARGB, 4, 4, {3, 4, 5, 27}, {1, 2, 3, 0}, line},
      {MyColorBGRBottomUp, 3, 4, {5, 4, 3, 26}, {2 * line, 2 * line + 1, 2 * line + 2, -1}, -line},
      {MyColorThreeChannel, 3, 4, {0, 1, 2, 26}, {0, 1, 2, -1}, line},
      {MyColorGray, 1, 1, {6, 26, 26, 26}, {0, -1, -1, -1}, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    DescPtr d(getNifImageDesc(W, H, px.data(), c.channels, c.pixelStride, line, c.layout, 0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->numberOfChannels, c.channels);
    EXPECT_EQ(d->width, W);
    EXPECT_EQ(d->height, H);
    EXPECT_EQ(d->reserved, 0u);
    EXPECT_EQ(d->channels[0].lineStride, c.lineStride);
    EXPECT_EQ(d->channels[0].columnStride, c.pixelStride);
    // All four records are checked even when fewer channels are in use: a spare one must have kind
    // 26 and a null first sample.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(d->channels[i].kind, c.kinds[i]) << i;
      EXPECT_EQ(d->channels[i].dataType, 0u);
      EXPECT_EQ(d->channels[i].horizontalSubsampling, 1u);
      if (c.firstOffsets[i] < 0) {
        EXPECT_EQ(d->channels[i].firstSample, nullptr) << i;
      } else {
        EXPECT_EQ(d->channels[i].firstSample, px.data() + c.firstOffsets[i]) << i;
      }
    }
  }
}

TEST(ImageDesc, RefusesWhatItCannotDescribe) {
  std::vector<unsigned char> px(64);
  struct Case {
    const char* name;
    unsigned long w, h;
    unsigned char* pixels;
    unsigned short channels;
    long pixelStride;
    MyColor layout;
    long rotation;
  };
  const Case cases[] = {
      {"four-byte layout with pixel stride 3", 4, 4, px.data(), 4, 3, MyColorARGB, 0},
      {"unknown layout", 4, 4, px.data(), 3, 3, static_cast<MyColor>(5), 0},
      {"unknown rotation", 4, 4, px.data(), 3, 3, MyColorRGB, 4},
      {"negative rotation", 4, 4, px.data(), 3, 3, MyColorRGB, -1},
      {"five channels", 4, 4, px.data(), 5, 5, MyColorRGB, 0},
      {"no channels", 4, 4, px.data(), 0, 3, MyColorRGB, 0},
      {"zero width", 0, 4, px.data(), 3, 3, MyColorRGB, 0},
      {"no pixels", 4, 4, nullptr, 3, 3, MyColorRGB, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getNifImageDesc(c.w, c.h, c.pixels, c.channels, c.pixelStride, 16, c.layout,
                              c.rotation),
              nullptr)
        << c.name;
  }
}

// Writing image pixel (x, y) through a rotated descriptor must land where a clockwise turn of the
// image by rotation x 90 degrees puts it in the memory buffer.
TEST(ImageDesc, RotatedDescriptorsTurnTheImageClockwise) {
  constexpr long W = 4, H = 3;  // memory buffer size, one byte per pixel
  for (long rotation = 0; rotation < 4; ++rotation) {
    SCOPED_TRACE(rotation);
    std::vector<unsigned char> mem(W * H, 0);
    // W and H are the memory buffer's size for every rotation; only the source image swaps its
    // sides.
    DescPtr d(getNifImageDesc(W, H, mem.data(), 1, 1, W, MyColorGray, rotation));
    ASSERT_TRUE(d);
    // the source image has the turned shape: width W and height H for 0/2, H x W for 1/3
    const long srcW = rotation % 2 ? H : W, srcH = rotation % 2 ? W : H;
    for (long y = 0; y < srcH; ++y) {
      for (long x = 0; x < srcW; ++x) {
        const unsigned char* p = at(*d, 0, x, y);
        ASSERT_GE(p, mem.data());
        ASSERT_LT(p, mem.data() + mem.size());
        // where a clockwise turn sends (x, y) of a srcW x srcH image
        long mx = x, my = y;
        // With rotation 1 the source is 3 wide and 4 high: (0, 0) goes to memory (3, 0), byte 3,
        // and (2, 0) goes to (3, 2), byte 2 * 4 + 3 = 11.
        if (rotation == 1) mx = srcH - 1 - y, my = x;
        if (rotation == 2) mx = srcW - 1 - x, my = srcH - 1 - y;
        if (rotation == 3) mx = y, my = srcW - 1 - x;
        EXPECT_EQ(p - mem.data(), my * W + mx) << x << "," << y;
      }
    }
  }
}

TEST(ImageDesc, AdjustForRotationMatchesTheBuilderInBothElementSizes) {
  constexpr unsigned long W = 6, H = 4;
  std::vector<unsigned char> bytes(W * H * 3);
  std::vector<uint32_t> words(W * H);
  for (long rotation = 0; rotation < 5; ++rotation) {
    SCOPED_TRACE(rotation);
    long col = 3, line = static_cast<long>(W) * 3;
    unsigned char* start = bytes.data();
    const int ok = adjustImageDescForRotation(W, H, rotation, col, line, start);
    // The helper changes col, line and start in place, so the builder is given the original values
    // again.
    DescPtr d(getNifImageDesc(W, H, bytes.data(), 3, 3, static_cast<long>(W) * 3, MyColorRGB,
                              rotation));
    if (rotation == 4) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(start, bytes.data());
      EXPECT_EQ(col, 3);
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_EQ(ok, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->channels[0].firstSample, start);
    EXPECT_EQ(d->channels[0].columnStride, col);
    EXPECT_EQ(d->channels[0].lineStride, line);

    long wcol = 1, wline = static_cast<long>(W);
    uint32_t* wstart = words.data();
    ASSERT_EQ(adjustImageDescForRotation(W, H, rotation, wcol, wline, wstart), 1);
    // The helper counts in elements of the pointer's type. For rotation 1 the byte version gives
    // start 15, col 18 and line -3, the word version 5, 6 and -1, hence the factor 3.
    EXPECT_EQ(wcol * 3, col);
    EXPECT_EQ(wline * 3, line);
    EXPECT_EQ((wstart - words.data()) * 3, start - bytes.data());
  }
}

TEST(HandleUtilities, FillAndInspect) {
  NIFExifImageHandle h;
  int dummy = 0;
  fillNIFExifImageHandle(&h, &dummy, 1, NIFExifFileModeUpdate);
  EXPECT_EQ(h.image, &dummy);
  EXPECT_EQ(h.isExif, 1);
  EXPECT_EQ(h.fileMode, NIFExifFileModeUpdate);
  EXPECT_EQ(h.magic, NIFEXIF_HANDLE_MAGIC_JPEG);
  void* image = nullptr;
  uint8_t isExif = 0;
  EXPECT_EQ(invalidNIFExifHandle(&h, image, &isExif), 0);
  EXPECT_EQ(image, &dummy);
  EXPECT_EQ(isExif, 1);

  fillNIFExifTIFFImageHandle(&h, nullptr, 0);
  EXPECT_EQ(h.image, nullptr);
  EXPECT_EQ(h.isExif, 0);
  EXPECT_EQ(h.magic, NIFEXIF_HANDLE_MAGIC_TIFF);

  // Set to a non-null address first, so that the null check below proves a refused handle clears
  // it.
  image = &dummy;
  EXPECT_EQ(invalidNIFExifHandle(nullptr, image, &isExif), 1);
  EXPECT_EQ(image, nullptr);
  fillNIFExifImageHandle(nullptr, &dummy, 1, NIFExifFileModeRead);  // no effect, no crash
}
