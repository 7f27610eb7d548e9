// `nifexif thumbnail`: the thumbnail of a camera file as a JPEG file, checked against the bytes
// and pixels this test finds behind IFD1 by itself; the "no thumbnail" status; failed writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RunTool.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

// The TIFF structure inside a file's EXIF segment, read here without the library.
struct Exif {
  std::string tiff;  // from the TIFF header to the end of the segment
  bool little = true;
  uint32_t u16(std::size_t at) const {
    const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(tiff.at(i))); };
    return little ? (b(at) | b(at + 1) << 8) : (b(at) << 8 | b(at + 1));
  }
  uint32_t u32(std::size_t at) const {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  }
  // The first value of each entry (SHORT or LONG) of the directory at `offset`.
  std::map<uint32_t, uint32_t> directory(uint32_t offset) const {
    std::map<uint32_t, uint32_t> tags;
    const uint32_t n = u16(offset);
    for (uint32_t i = 0; i < n; ++i) {
      const std::size_t e = offset + 2 + i * 12;
      tags[u16(e)] = u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
    }
    return tags;
  }
  std::map<uint32_t, uint32_t> ifd1() const {
    const uint32_t ifd0 = u32(4);
    return directory(u32(ifd0 + 2 + u16(ifd0) * 12));
  }
};

Exif exifOf(const std::string& file) {
  std::size_t at = 2;
  while (at + 4 <= file.size() && static_cast<unsigned char>(file[at]) == 0xFF) {
    const std::size_t length =
        static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]);
    if (static_cast<unsigned char>(file[at + 1]) == 0xE1 && file.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0) {
      Exif x;
      x.tiff = file.substr(at + 10, length - 8);
      x.little = x.tiff[0] == 'I';
      return x;
    }
    at += 2 + length;
  }
  ADD_FAILURE() << "no EXIF segment";
  return {};
}

// Width and height from a JPEG's frame header.
std::pair<uint32_t, uint32_t> frameSize(const std::string& jpeg) {
  std::size_t at = 2;
  while (at + 9 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const unsigned marker = static_cast<unsigned char>(jpeg[at + 1]);
    const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(jpeg[i])); };
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return {b(at + 7) << 8 | b(at + 8), b(at + 5) << 8 | b(at + 6)};
    }
    at += 2 + (b(at + 2) << 8 | b(at + 3));
  }
  return {0, 0};
}

// A fresh folder for one test, removed at the end.
struct Folder {
  fs::path path;
  explicit Folder(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

constexpr uint32_t kJPEGInterchangeFormat = 0x0201;
constexpr uint32_t kJPEGInterchangeFormatLength = 0x0202;

}  // namespace

// A JPEG thumbnail is written as the bytes IFD1 points at, over an existing file, with no
// temporary left beside it.
TEST(NifexifThumbnail, JpegThumbnailIsTheBytesIfd1PointsAt) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  Folder dir("nifexif-thumbnail");
  for (const char* name : {"cameras/exiv2-canon-eos-20d.jpg", "cameras/Casio_EX-S1.jpg",
                           "cameras/exiv2-nikon-d70.jpg", "cameras/Pentax_K10D.jpg"}) {
    SCOPED_TRACE(name);
    const std::string file = ovtest::readFileBytes(ovtest::corpusPath(name));
    const Exif exif = exifOf(file);
    const auto ifd1 = exif.ifd1();
    ASSERT_EQ(ifd1.count(kJPEGInterchangeFormat), 1u);
    const std::string expected =
        exif.tiff.substr(ifd1.at(kJPEGInterchangeFormat), ifd1.at(kJPEGInterchangeFormatLength));
    const auto [w, h] = frameSize(expected);
    ASSERT_GT(w, 0u);

    const fs::path out = dir.path / "thumb.jpg";
    std::ofstream(out) << "an older file";
    const ovtest::ToolResult r =
        ovtest::runNifexif({"thumbnail", ovtest::corpusPath(name).string(), out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "written: " + out.string() + " " + std::to_string(w) + "x" +
                         std::to_string(h) + "\n");
    EXPECT_TRUE(ovtest::readFileBytes(out) == expected);
    EXPECT_EQ(ovtest::namesIn(dir.path), std::set<std::string>{"thumb.jpg"});
  }
}

// An uncompressed thumbnail (8-bit RGB rows in a strip) becomes a JPEG of its size whose pixels
// are those of the strip, within what the compression changes.
TEST(NifexifThumbnail, UncompressedThumbnailIsCompressedAtItsSize) {
  const fs::path source = ovtest::corpusPath("cameras/Minolta_DiMAGE_EX.jpg");
  OV_REQUIRE_CORPUS(source);
  const Exif exif = exifOf(ovtest::readFileBytes(source));
  const auto ifd1 = exif.ifd1();
  ASSERT_EQ(ifd1.at(0x0103), 1u);  // Compression: none
  const uint32_t width = ifd1.at(0x0100);
  const uint32_t height = ifd1.at(0x0101);
  const std::string strip = exif.tiff.substr(ifd1.at(0x0111), std::size_t{width} * height * 3);
  ASSERT_EQ(strip.size(), std::size_t{width} * height * 3);

  Folder dir("nifexif-thumbnail-rgb");
  const fs::path out = dir.path / "thumb.jpg";
  const ovtest::ToolResult r = ovtest::runNifexif({"thumbnail", source.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "written: " + out.string() + " " + std::to_string(width) + "x" +
                       std::to_string(height) + "\n");

  NIFExifImageHandle h;
  NIFExifFileType type = NIFExifFileTypeExif;
  NIFExifImageInfo info;
  ASSERT_EQ(NIFEXIF_OpenByFileName(out.c_str(), &type, &info, NIFOpenModeReadOnly, &h), 0);
  EXPECT_EQ(type, NIFExifFileTypeJPEG);
  EXPECT_EQ(info.width, width);
  EXPECT_EQ(info.height, height);
  std::vector<unsigned char> pixels(std::size_t{width} * height * 3);
  NIFImageDesc* desc = getNifImageDesc(width, height, pixels.data(), 3, 3,
                                       static_cast<long>(width * 3), MyColorRGB, 0);
  ASSERT_NE(desc, nullptr);
  unsigned short read = 0, next = 0;
  EXPECT_EQ(NIFEXIF_ReadScanLines(&h, desc, static_cast<unsigned short>(height), &read, &next), 0);
  EXPECT_EQ(read, height);
  releaseNifImageDesc(desc);
  NIFEXIF_Close(&h, nullptr);
  // Chroma subsampling blurs red and blue at the picture's edges, so the channels are held to a
  // looser bound (exchanged red and blue are 65 apart on average) than the luminance (rows shifted
  // by one are 8 apart).
  const auto* expected = reinterpret_cast<const unsigned char*>(strip.data());
  const auto luma = [](const unsigned char* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
  double lumaTotal = 0;
  double channelTotal[3] = {0, 0, 0};
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    lumaTotal += std::abs(luma(&pixels[i]) - luma(expected + i));
    for (int c = 0; c < 3; ++c) channelTotal[c] += std::abs(pixels[i + c] - expected[i + c]);
  }
  const double count = static_cast<double>(width) * height;
  EXPECT_LT(lumaTotal / count, 4.0);
  for (int c = 0; c < 3; ++c) EXPECT_LT(channelTotal[c] / count, 10.0) << "channel " << c;
}

// No thumbnail (an EXIF file without IFD1, a JPEG without EXIF data): status 3, a line saying
// so, nothing written; an earlier file at OUT stays as it was.
TEST(NifexifThumbnail, NoThumbnailHasItsOwnStatus) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  Folder dir("nifexif-thumbnail-none");
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {{"cameras/Issue_508.jpg", "no thumbnail, nothing written"},
                        {"noexif/testorig.jpg", "no thumbnail (no EXIF data), nothing written"}};
  const fs::path out = dir.path / "thumb.jpg";
  std::ofstream(out) << "kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = ovtest::corpusPath(c.file).string();
    const ovtest::ToolResult r = ovtest::runNifexif({"thumbnail", in, out.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nifexif: " + in + ": " + c.reason + "\n");
    EXPECT_EQ(ovtest::readFileBytes(out), "kept");
    EXPECT_EQ(ovtest::namesIn(dir.path), std::set<std::string>{"thumb.jpg"});
  }
}

// A write that cannot happen is an error naming OUT; the source is never replaced.
TEST(NifexifThumbnail, FailedWritesLeaveEverythingAsItWas) {
  const fs::path camera = ovtest::corpusPath("cameras/Casio_EX-S1.jpg");
  OV_REQUIRE_CORPUS(camera);
  Folder dir("nifexif-thumbnail-fail");
  const fs::path copy = dir.path / "camera.jpg";
  fs::copy_file(camera, copy);
  const std::string original = ovtest::readFileBytes(copy);

  const fs::path nowhere = dir.path / "missing" / "thumb.jpg";
  ovtest::ToolResult r = ovtest::runNifexif({"thumbnail", copy.string(), nowhere.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nifexif: " + nowhere.string() + ": cannot write: No such file or directory\n");
  EXPECT_EQ(r.out, "");

  // OUT is IN (by another name)
  const std::string same = (dir.path / "." / "camera.jpg").string();
  r = ovtest::runNifexif({"thumbnail", copy.string(), same});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nifexif: " + same + ": is the input file; nothing written\n");

  // OUT is a folder
  fs::create_directories(dir.path / "sub");
  r = ovtest::runNifexif({"thumbnail", copy.string(), (dir.path / "sub").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("nifexif: " + (dir.path / "sub").string() + ": cannot write: ", 0), 0u)
      << r.err;

  EXPECT_TRUE(ovtest::readFileBytes(copy) == original);
  EXPECT_EQ(ovtest::namesIn(dir.path), (std::set<std::string>{"camera.jpg", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir.path / "sub"));
}
