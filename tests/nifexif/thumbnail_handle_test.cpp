// Tests of the thumbnail handle functions: what they give for a camera file, for an image
// without thumbnail, for read-only and updatable handles, and for handles that are not EXIF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An open handle, closed at the end of the test.
struct Opened {
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int result = -1;
  Opened(const fs::path& path, NIFOpenMode mode) {
    result = NIFEXIF_OpenByFileName(path.c_str(), &type, &info, mode, &handle);
  }
  ~Opened() { NIFEXIF_Close(&handle, nullptr); }
};

}  // namespace

// A 160 x 120 camera thumbnail through the handle: described, scaled to 80 wide (reduction 2,
// 80 x 60), decoded into a descriptor of that size, read raw as a JPEG of the described size.
TEST(ThumbnailHandle, CameraThumbnailThroughTheHandle) {
  const fs::path path = ovtest::corpusPath("cameras/Casio_EX-S1.jpg");
  OV_REQUIRE_CORPUS(path);
  Opened o(path, NIFOpenModeReadOnly);
  ASSERT_EQ(o.result, 0);
  ASSERT_EQ(o.type, NIFExifFileTypeExif);
  NIFExifImageInfo info;
  unsigned char exists = 0, compressed = 0;
  unsigned long size = 0;
  ASSERT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&o.handle, &info, &exists, &compressed, &size), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(compressed, 1);
  EXPECT_EQ(info.width, 160u);
  EXPECT_EQ(info.height, 120u);
  unsigned long w = 0, h = 0;
  ASSERT_EQ(NIFEXIF_SetThumbnailReadScaling(&o.handle, 1, &w, &h, 80), 0);
  EXPECT_EQ(w, 80u);
  EXPECT_EQ(h, 60u);
  std::vector<unsigned char> pixels(w * h * 3, 0);
  NIFImageDesc* desc = getNifImageDesc(w, h, pixels.data(), 3, 3, static_cast<long>(w * 3),
                                       MyColorRGB, 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(NIFEXIF_ReadAPP1Thumbnail(&o.handle, desc), 0);
  EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));

  std::vector<unsigned char> raw(size);
  EXPECT_EQ(NIFEXIF_ReadRawAPP1Thumbnail(&o.handle, raw.data(), size - 1), NIFEXIF_ERR_GENERAL);
  ASSERT_EQ(NIFEXIF_ReadRawAPP1Thumbnail(&o.handle, raw.data(), size), 0);
  EXPECT_EQ(raw[0], 0xFF);
  EXPECT_EQ(raw[1], 0xD8);

  // Read-only: no new thumbnail, stored or made.
  EXPECT_EQ(NIFEXIF_WriteAPP1Thumbnail(&o.handle, desc, 1, 90), NIFEXIF_ERR_READ_ONLY);
  EXPECT_EQ(NIFEXIF_CreateThumbnail(&o.handle, 160, 120, 90), NIFEXIF_ERR_READ_ONLY);
  releaseNifImageDesc(desc);
}

TEST(ThumbnailHandle, ImageWithoutThumbnail) {
  const fs::path path = ovtest::corpusPath("cameras/Issue_508.jpg");
  OV_REQUIRE_CORPUS(path);
  Opened o(path, NIFOpenModeReadOnly);
  ASSERT_EQ(o.result, 0);
  ASSERT_EQ(o.type, NIFExifFileTypeExif);
  unsigned char exists = 7;
  ASSERT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&o.handle, nullptr, &exists, nullptr, nullptr), 0);
  EXPECT_EQ(exists, 0);
  unsigned long w = 0, h = 0;
  EXPECT_EQ(NIFEXIF_SetThumbnailReadScaling(&o.handle, 1, &w, &h, 80), NIFEXIF_ERR_GENERAL);
  std::vector<unsigned char> buffer(1 << 16);
  EXPECT_EQ(NIFEXIF_ReadRawAPP1Thumbnail(&o.handle, buffer.data(), buffer.size()),
            NIFEXIF_ERR_GENERAL);
  NIFImageDesc* desc = getNifImageDesc(100, 100, buffer.data(), 3, 3, 300, MyColorRGB, 0);
  EXPECT_EQ(NIFEXIF_ReadAPP1Thumbnail(&o.handle, desc), NIFEXIF_ERR_GENERAL);
  releaseNifImageDesc(desc);
}

// Opened for update, the image makes a thumbnail from its main image and then describes it;
// closing writes it into the file.
TEST(ThumbnailHandle, UpdateHandleMakesAThumbnail) {
  const fs::path source = ovtest::corpusPath("cameras/Issue_508.jpg");
  OV_REQUIRE_CORPUS(source);
  const fs::path copy =
      fs::temp_directory_path() / ("thumbnail_handle_" + std::to_string(getpid()) + ".jpg");
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  const Bytes before = readFile(copy);
  {
    Opened o(copy, NIFOpenModeReadWrite);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(NIFEXIF_CreateThumbnail(&o.handle, 160, 120, 90), 0);
    NIFExifImageInfo info;
    unsigned char exists = 0, compressed = 0;
    unsigned long size = 0;
    ASSERT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&o.handle, &info, &exists, &compressed, &size), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(compressed, 1);
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.height, 120u);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 60000u);
    // The read functions give the file's thumbnail only: this file has none.
    std::vector<unsigned char> raw(size);
    EXPECT_EQ(NIFEXIF_ReadRawAPP1Thumbnail(&o.handle, raw.data(), size), NIFEXIF_ERR_GENERAL);
    EXPECT_EQ(NIFEXIF_Close(&o.handle, nullptr), 0);
  }
  EXPECT_NE(readFile(copy), before);
  {
    // The rewritten file carries the new thumbnail.
    Opened o(copy, NIFOpenModeReadOnly);
    ASSERT_EQ(o.result, 0);
    NIFExifImageInfo info;
    unsigned char exists = 0, compressed = 0;
    unsigned long size = 0;
    ASSERT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&o.handle, &info, &exists, &compressed, &size), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.height, 120u);
    std::vector<unsigned char> raw(size);
    EXPECT_EQ(NIFEXIF_ReadRawAPP1Thumbnail(&o.handle, raw.data(), size), 0);
  }
  fs::remove(copy);
}

TEST(ThumbnailHandle, NonExifHandlesAreRefused) {
  unsigned char exists = 0;
  EXPECT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(nullptr, nullptr, &exists, nullptr, nullptr),
            NIFEXIF_ERR_GENERAL);
  NIFExifImageHandle empty;
  EXPECT_EQ(NIFEXIF_CreateThumbnail(&empty, 160, 120, 90), NIFEXIF_ERR_GENERAL);
  const fs::path plain = ovtest::corpusPath("noexif");
  OV_REQUIRE_CORPUS(plain);
  for (const auto& entry : fs::directory_iterator(plain)) {
    if (entry.path().extension() != ".jpg") continue;
    Opened o(entry.path(), NIFOpenModeReadOnly);
    if (o.result != 0 || o.type != NIFExifFileTypeJPEG) continue;
    EXPECT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&o.handle, nullptr, &exists, nullptr, nullptr),
              NIFEXIF_ERR_GENERAL);
    unsigned long w = 0, h = 0;
    EXPECT_EQ(NIFEXIF_SetThumbnailReadScaling(&o.handle, 1, &w, &h, 0), NIFEXIF_ERR_GENERAL);
    return;
  }
  GTEST_FAIL() << "no plain JPEG in " << plain;
}
