// The decoder limits every reader of a JPEG stream shares: a frame its bytes cannot hold, too
// many scans, a memory ceiling and a cancel flag are refused before anything large is allocated;
// a damaged source's warnings are counted by the rotation, which still writes its copy.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "ExifThumbnail.h"
#include "JpegDecoder.h"
#include "nifexif.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Encoding {
  int width = 64;
  int height = 64;
  int components = 3;     // 1 grey, 3 YCbCr
  int hSample = 2;        // luma sampling factors (chroma 1 x 1)
  int vSample = 2;
  bool progressive = false;
  bool arithmetic = false;
  bool flat = false;      // one grey level: the most compressible picture there is
  int quality = 90;
  int extraScans = 0;     // progressive: successive-approximation steps per AC coefficient
};

// Encodes a picture with the system codec (noise, or flat grey) as asked.
Bytes encode(const Encoding& e) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(e.width);
  c.image_height = static_cast<JDIMENSION>(e.height);
  c.input_components = e.components;
  c.in_color_space = e.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, e.quality, TRUE);
  c.comp_info[0].h_samp_factor = e.hSample;
  c.comp_info[0].v_samp_factor = e.vSample;
  c.arith_code = e.arithmetic ? TRUE : FALSE;
  std::vector<jpeg_scan_info> script;
  if (e.progressive && e.extraScans > 0) {
    // DC of every component, then each AC coefficient on its own, in extraScans + 1 steps.
    const int al = e.extraScans;
    jpeg_scan_info dc{};
    dc.comps_in_scan = e.components;
    for (int i = 0; i < e.components; ++i) dc.component_index[i] = i;
    script.push_back(dc);
    for (int comp = 0; comp < e.components; ++comp) {
      for (int k = 1; k < 64; ++k) {
        for (int step = al; step >= 0; --step) {
          jpeg_scan_info s{};
          s.comps_in_scan = 1;
          s.component_index[0] = comp;
          s.Ss = k;
          s.Se = k;
          s.Ah = step == al ? 0 : step + 1;
          s.Al = step;
          script.push_back(s);
        }
      }
    }
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  } else if (e.progressive) {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(e.width) * e.components);
  uint32_t seed = 12345;
  while (c.next_scanline < c.image_height) {
    for (auto& v : row) {
      seed = seed * 1664525u + 1013904223u;
      v = e.flat ? 128 : static_cast<unsigned char>(seed >> 24);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes result(out, out + size);
  std::free(out);
  return result;
}

// The offset just past the first start-of-scan header.
std::size_t afterFirstScanHeader(const Bytes& f) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF) {
    const std::size_t length = static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3];
    if (f[pos + 1] == 0xDA) return pos + 2 + length;
    pos += 2 + length;
  }
  return f.size();
}

// The stream with its frame header claiming width x height, cut after the first scan header
// (or kept whole) and closed with an end-of-image marker.
Bytes withFrame(Bytes f, uint16_t width, uint16_t height, bool headerOnly) {
  for (std::size_t pos = 2; pos + 9 <= f.size() && f[pos] == 0xFF;) {
    const uint8_t m = f[pos + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      f[pos + 5] = static_cast<uint8_t>(height >> 8);
      f[pos + 6] = static_cast<uint8_t>(height);
      f[pos + 7] = static_cast<uint8_t>(width >> 8);
      f[pos + 8] = static_cast<uint8_t>(width);
      break;
    }
    pos += 2 + (static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3]);
  }
  if (headerOnly) {
    f.resize(afterFirstScanHeader(f));
    f.push_back(0xFF);
    f.push_back(0xD9);
  }
  return f;
}

class DecoderLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("decoder-limits-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& b) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  }

  // Rotates `source` a quarter turn into OUT: the library's code, the output's existence and the
  // warnings the rotation counted.
  struct Rotation {
    int code = -1;
    bool written = false;
    unsigned long warnings = 0;
  };
  Rotation rotate(const Bytes& source) {
    const fs::path in = write("in.jpg", source);
    const fs::path out = dir_ / "out.jpg";
    fs::remove(out);
    Rotation r;
    NIFExifImageHandle handle;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo info;
    r.code = NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
    if (r.code == NIFEXIF_OK) r.code = NIFEXIF_RotateToFile(&handle, 1, out.c_str(), true, nullptr);
    if (r.code == NIFEXIF_OK) {
      EXPECT_EQ(NIFEXIF_GetRotationWarnings(&handle, &r.warnings), 0);
    }
    NIFEXIF_Close(&handle, nullptr);
    r.written = fs::exists(out);
    return r;
  }

  // Decodes every line of `source` through the handle at 1/8: the first error, or 0.
  int decodeLines(const Bytes& source, uint64_t maxMemory = 0,
                  const std::atomic<bool>* cancel = nullptr) {
    const fs::path in = write("decode.jpg", source);
    NIFExifImageHandle handle;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo info;
    int code = NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
    unsigned long w = 0, h = 0;
    if (code == NIFEXIF_OK) code = NIFEXIF_SetJPEGReadSampleFactor(&handle, 8, &w, &h);
    if (code == NIFEXIF_OK) code = NIFEXIF_SetDecodeLimits(&handle, maxMemory, cancel);
    std::vector<unsigned char> band(w * 3 * 8 + 3);
    NIFImageDesc* desc = code == NIFEXIF_OK
                             ? getNifImageDesc(w, 8, band.data(), 3, 3, static_cast<long>(w * 3),
                                               MyColorRGB, 0)
                             : nullptr;
    for (unsigned long y = 0; code == NIFEXIF_OK && y < h;) {
      unsigned short got = 0;
      const auto want = static_cast<unsigned short>(std::min<unsigned long>(8, h - y));
      code = NIFEXIF_ReadScanLines(&handle, desc, want, &got, nullptr);
      if (code == NIFEXIF_OK && got == 0) code = -1;
      y += got;
    }
    releaseNifImageDesc(desc);
    NIFEXIF_Close(&handle, nullptr);
    return code;
  }

  fs::path dir_;
};

// A frame far larger than its bytes can carry is refused by the rotation (nothing written), the
// handle's decode and the thumbnail decoder, for each kind of entropy coding.
TEST_F(DecoderLimitsTest, HeaderOnlyBigFrameIsRefusedEverywhere) {
  struct Case {
    const char* name;
    Encoding encoding;
  };
  const Case cases[] = {
      {"baseline 4:2:0", {}},
      {"baseline grey", {.components = 1, .hSample = 1, .vSample = 1}},
      {"progressive 4:4:4", {.hSample = 1, .vSample = 1, .progressive = true}},
      {"arithmetic 4:2:0", {.arithmetic = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes big = withFrame(encode(c.encoding), 12000, 12000, true);
    ASSERT_LT(big.size(), 1024u);
    const Rotation r = rotate(big);
    EXPECT_EQ(r.code, NIFEXIF_ERR_GENERAL);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(decodeLines(big), NIFEXIF_ERR_GENERAL);
    // A buffer that holds the output at 1/8, so that only the limits can refuse.
    std::vector<unsigned char> pixels(1500 * 1500 * 3);
    NIFImageDesc* desc =
        getNifImageDesc(1500, 1500, pixels.data(), 3, 3, 1500 * 3, MyColorRGB, 0);
    EXPECT_NE(decodeJpegInto(big.data(), big.size(), desc, NIFJPEGDCTMethodFastInt, 8,
                             UINT64_MAX, nullptr, nullptr),
              NIFEXIF_OK);
    releaseNifImageDesc(desc);
  }
}

// The bound never refuses a complete stream, not even of the most compressible picture (one grey
// level, every AC coefficient zero) in any coding, nor a truncated one that still holds its frame.
TEST_F(DecoderLimitsTest, CompleteStreamsOfFlatPicturesStillRotate) {
  struct Case {
    const char* name;
    Encoding encoding;
  };
  const Case cases[] = {
      {"baseline 4:2:0 q5", {.width = 1024, .height = 768, .flat = true, .quality = 5}},
      {"baseline 4:4:4", {.width = 512, .height = 512, .hSample = 1, .vSample = 1, .flat = true}},
      {"baseline grey", {.width = 640, .height = 480, .components = 1, .hSample = 1,
                         .vSample = 1, .flat = true, .quality = 5}},
      {"progressive 4:2:0", {.width = 1024, .height = 768, .progressive = true, .flat = true,
                             .quality = 5}},
      {"arithmetic 4:2:0", {.width = 1024, .height = 768, .arithmetic = true, .flat = true}},
      {"arithmetic progressive", {.width = 1024, .height = 768, .progressive = true,
                                  .arithmetic = true, .flat = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rotation r = rotate(encode(c.encoding));
    EXPECT_EQ(r.code, NIFEXIF_OK);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.warnings, 0u);
  }
}

// A damaged source (its scan cut short, but long enough to hold its frame) is rotated: the copy
// is written and the codec's warnings are counted; a sound source counts none.
TEST_F(DecoderLimitsTest, DamagedSourceRotatesWithItsWarningsCounted) {
  const Bytes whole = encode({.width = 256, .height = 256});
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 3 / 4));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  Rotation r = rotate(cut);
  EXPECT_EQ(r.code, NIFEXIF_OK);
  EXPECT_TRUE(r.written);
  EXPECT_GE(r.warnings, 1u);

  // Bytes of a block row overwritten with a marker-like pair in the middle of the scan.
  Bytes corrupt = whole;
  const std::size_t mid = afterFirstScanHeader(corrupt) + (corrupt.size() / 3);
  corrupt[mid] = 0xFF;
  corrupt[mid + 1] = 0xD0 + 5;  // a restart marker the stream does not use
  r = rotate(corrupt);
  EXPECT_EQ(r.code, NIFEXIF_OK);
  EXPECT_TRUE(r.written);
  EXPECT_GE(r.warnings, 1u);

  r = rotate(whole);
  EXPECT_EQ(r.code, NIFEXIF_OK);
  EXPECT_EQ(r.warnings, 0u);
}

// A stream of more scans than the limit is refused by the rotation and the decode; one below it
// (already far more than real progressive files have) is read.
TEST_F(DecoderLimitsTest, TooManyScansAreRefused) {
  struct Case {
    int extraScans;
    std::size_t scans;
    int expected;
  };
  // grey: one DC scan, then 63 coefficients in extraScans + 1 steps each
  const Case cases[] = {
      {2, 1 + 63 * 3, NIFEXIF_OK},
      {4, 1 + 63 * 5, NIFEXIF_ERR_GENERAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scans);
    ASSERT_EQ(c.scans > static_cast<std::size_t>(kJpegMaxScans), c.expected != NIFEXIF_OK);
    const Bytes f = encode({.width = 64, .height = 64, .components = 1, .hSample = 1,
                            .vSample = 1, .progressive = true, .extraScans = c.extraScans});
    const Rotation r = rotate(f);
    EXPECT_EQ(r.code, c.expected);
    EXPECT_EQ(r.written, c.expected == NIFEXIF_OK);
    EXPECT_EQ(decodeLines(f), c.expected);
  }
}

// The memory a decode needs is told before it starts; a ceiling below it refuses the decode, and
// a set cancel flag ends it.
TEST_F(DecoderLimitsTest, MemoryCeilingAndCancelEndADecode) {
  const Bytes progressive = encode({.width = 1024, .height = 1024, .hSample = 1, .vSample = 1,
                                    .progressive = true, .quality = 50});
  const Bytes baseline = encode({.width = 1024, .height = 1024, .hSample = 1, .vSample = 1,
                                 .quality = 50});
  const uint64_t coefficients = 3 * (1024 / 8) * (1024 / 8) * uint64_t{128};
  for (const Bytes* f : {&progressive, &baseline}) {
    const fs::path in = write("memory.jpg", *f);
    NIFExifImageHandle handle;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo info;
    ASSERT_EQ(NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle), 0);
    uint64_t need = 0;
    EXPECT_EQ(NIFEXIF_GetDecodeMemory(&handle, &need), 0);
    EXPECT_EQ(need, (f == &progressive ? coefficients : 0) + kJpegWorkingMemory);
    NIFEXIF_Close(&handle, nullptr);
  }
  EXPECT_EQ(decodeLines(progressive, coefficients + kJpegWorkingMemory), NIFEXIF_OK);
  EXPECT_EQ(decodeLines(progressive, coefficients / 2), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(decodeLines(baseline, coefficients / 2), NIFEXIF_OK);
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(decodeLines(baseline, 0, &cancelled), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(decodeLines(progressive, 0, &cancelled), NIFEXIF_ERR_GENERAL);
  const std::atomic<bool> going{false};
  EXPECT_EQ(decodeLines(progressive, 0, &going), NIFEXIF_OK);

  // The handle's limits hold for its rotation too (which reads every coefficient).
  struct Limit {
    uint64_t maxMemory;
    const std::atomic<bool>* cancel;
    int expected;
  };
  const Limit limits[] = {
      {coefficients / 2, nullptr, NIFEXIF_ERR_GENERAL},
      {0, &cancelled, NIFEXIF_ERR_GENERAL},
      {coefficients + kJpegWorkingMemory, &going, NIFEXIF_OK},
  };
  for (const Limit& l : limits) {
    const fs::path in = write("limited.jpg", baseline);
    const fs::path out = dir_ / "limited-out.jpg";
    NIFExifImageHandle handle;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo info;
    ASSERT_EQ(NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle), 0);
    EXPECT_EQ(NIFEXIF_SetDecodeLimits(&handle, l.maxMemory, l.cancel), 0);
    EXPECT_EQ(NIFEXIF_RotateToFile(&handle, 1, out.c_str(), true, nullptr), l.expected);
    NIFEXIF_Close(&handle, nullptr);
    EXPECT_EQ(fs::exists(out), l.expected == NIFEXIF_OK);
    fs::remove(out);
  }
}

}  // namespace
