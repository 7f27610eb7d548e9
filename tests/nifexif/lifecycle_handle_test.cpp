// The handle functions over the EXIF image's lifecycle: an EXIF image created through a handle
// (in memory and in a file) and written row by row opens again with its tags and size; a handle
// opened for update writes the changed tag on close and nothing when unchanged; scan lines into
// a read-only handle are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ExifTagList.h"
#include "nifexif.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// vector, not an error.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

constexpr unsigned kW = 48;
// Must stay a multiple of 8, because writeRows hands over 8 rows per call: 32 / 8 = 4 calls.
constexpr unsigned kH = 32;

// Writes kW x kH grey rows through the handle, 8 at a time; the rows the handle took.
unsigned writeRows(NIFExifImageHandle& h, int& error) {
  Bytes pixels(kW * kH * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i / 7);
  unsigned done = 0;
  error = 0;
  // Ends at the first error. The band at y = 8 starts at byte 8 * 48 * 3 = 1152. Each descriptor
  // is released before the error is tested, so a refused band does not leak one.
  for (unsigned y = 0; y < kH && error == 0; y += 8) {
    NIFImageDesc* desc = getNifImageDesc(kW, 8, pixels.data() + y * kW * 3, 3, 3, kW * 3,
                                         MyColorRGB, 0);
    unsigned short written = 0;
    error = NIFEXIF_WriteScanLines(&h, desc, 8, &written, nullptr);
    releaseNifImageDesc(desc);
    done += written;
  }
  return done;
}

// Ties an open handle to a scope. A failed open is not thrown, so a test checks result before it
// uses the handle. The destructor closes whatever the result, also after a test has called
// NIFEXIF_Close itself to check its return value.
struct Opened {
  NIFExifImageHandle handle;
  int result = -1;
  NIFExifImageInfo info;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  Opened(char* data, unsigned long size) {
    result = NIFEXIF_OpenInMemory(data, size, &type, &info, &handle);
  }
  Opened(const fs::path& path, NIFOpenMode mode) {
    result = NIFEXIF_OpenByFileName(path.c_str(), &type, &info, mode, &handle);
  }
  ~Opened() { NIFEXIF_Close(&handle, nullptr); }
};

std::string description(NIFExifImageHandle& h) {
  ExifTagEntry e;
  // A failed lookup and an entry without a value both give a text that no test expects, so the
  // comparison fails instead of reading through a null pointer.
  if (NIFEXIF_GetGenericTag(&h, ExifTagLocationIFD0, 270, &e) != 0 || !e.value) return "<absent>";
  return std::string(reinterpret_cast<const char*>(e.value.get()));
}

int setDescription(NIFExifImageHandle& h, const char* text) {
  ExifTagEntry e;
  e.tag = 270;
  e.type = kExifTypeAscii;
  // The count includes the terminating zero, 10 for "made here", because description reads the
  // value up to the first zero byte.
  e.count = static_cast<uint32_t>(std::strlen(text) + 1);
  e.location = ExifTagLocationIFD0;
  e.action = kExifActionReplace;
  e.value = std::make_unique<unsigned char[]>(e.count);
  std::memcpy(e.value.get(), text, e.count);
  return NIFEXIF_SetGenericTag(&h, &e);
}

class LifecycleHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. TearDown removes the directory, so each test
    // starts with an empty one, which the entry count in the update test relies on.
    dir_ = fs::temp_directory_path() / ("lifecycle_handle_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LifecycleHandle, CreatedExifImagesOpenAgainWithTheirTags) {
  for (bool inMemory : {true, false}) {
    for (unsigned char direct : {0, 1}) {
      SCOPED_TRACE(std::string(inMemory ? "memory" : "file") + (direct ? ", direct" : ""));
      const fs::path path = dir_ / "made.jpg";
      Bytes block(100000);
      NIFExifImageInfo info;
      info.width = kW;
      info.height = kH;
      info.numComponents = 3;
      NIFExifImageHandle h;
      const int created =
          inMemory ? NIFEXIF_CreateInMemory(reinterpret_cast<char*>(block.data()), block.size(),
                                            NIFExifFileTypeExif, &info, &h, 1, direct, 1, 0)
                   : NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 1,
                                              direct, nullptr, 1, 0);
      ASSERT_EQ(created, 0);
      EXPECT_EQ(h.isExif, 1);
      EXPECT_EQ(setDescription(h, "made here"), 0);
      int error = -1;
      EXPECT_EQ(writeRows(h, error), kH);
      EXPECT_EQ(error, 0);
      unsigned long written = 0;
      // For an image made in memory, Close reports the size needed to cut it out of the larger
      // block; for a file the count stays 0.
      ASSERT_EQ(NIFEXIF_Close(&h, &written), 0);
      Bytes image = inMemory ? Bytes(block.begin(), block.begin() + static_cast<long>(written))
                             : readFile(path);
      if (inMemory) {
        EXPECT_GT(written, 0u);
      } else {
        EXPECT_EQ(written, 0u);
      }
      // The file variant is also opened from memory, using the bytes read from disk. image is
      // declared before back, so the bytes still exist when back closes.
      Opened back(reinterpret_cast<char*>(image.data()), image.size());
      ASSERT_EQ(back.result, 0);
      EXPECT_EQ(back.type, NIFExifFileTypeExif);
      EXPECT_EQ(back.info.width, kW);
      EXPECT_EQ(back.info.height, kH);
      EXPECT_EQ(description(back.handle), "made here");
      fs::remove(path);
    }
  }
}

TEST_F(LifecycleHandle, UpdateWritesTheChangeAndReadOnlyRefusesRows) {
  const fs::path path = dir_ / "img.jpg";
  {
    NIFExifImageInfo info;
    info.width = kW;
    info.height = kH;
    info.numComponents = 3;
    NIFExifImageHandle h;
    ASSERT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 0, 0,
                                       nullptr, 1, 0),
              0);
    int error = -1;
    writeRows(h, error);
    ASSERT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  }
  const Bytes made = readFile(path);
  {
    Opened o(path, NIFOpenModeReadOnly);
    ASSERT_EQ(o.result, 0);
    int error = -1;
    // The first band is refused, so the loop in writeRows ends with no rows taken.
    EXPECT_EQ(writeRows(o.handle, error), 0u);
    EXPECT_EQ(error, NIFEXIF_ERR_READ_ONLY);
    EXPECT_EQ(NIFEXIF_Close(&o.handle, nullptr), 0);
  }
  {
    Opened o(path, NIFOpenModeReadWrite);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(NIFEXIF_Close(&o.handle, nullptr), 0);
  }
  // Neither the refused write nor an update without changes may alter a single byte of the file.
  EXPECT_EQ(readFile(path), made);
  {
    Opened o(path, NIFOpenModeReadWrite);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(setDescription(o.handle, "updated"), 0);
    EXPECT_EQ(NIFEXIF_Close(&o.handle, nullptr), 0);
  }
  // A fresh open reads the tag from disk rather than from the handle that set it. The single
  // directory entry below shows that the update left no extra file behind.
  Opened o(path, NIFOpenModeReadOnly);
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(description(o.handle), "updated");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
