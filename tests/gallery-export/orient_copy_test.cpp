// orientJPEGFile and the image library's NIFEXIF_TransformToWorkingFile at their edges: values
// outside 1..8 write nothing, an untagged picture with no turn writes nothing, and a turn that
// undoes the file's tag writes the stored pixels with orientation 1.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "RotateImage.h"
#include "nifexif.h"
#include "support/Corpus.h"
#include "support/JpegOrientation.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

class OrientJPEGFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orientjpeg-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(OrientJPEGFileTest, ValuesOutsideTheEightWriteNothingAndValueOneKeepsTheStoredPixels) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation/Landscape_6.jpg"));
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) {
    OV_SKIP_OUTSIDE_CI("djpeg (libjpeg-turbo-progs) is not installed");
  }
  const fs::path source = ovtest::corpusPath("orientation/Landscape_6.jpg");
  NIFExifImageInfo info{};
  info.numComponents = 3;
  info.reserved1 = 1;
  info.reserved2 = 8;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageHandle handle;
  ASSERT_EQ(NIFEXIF_OpenByFileName(source.c_str(), &type, &info, NIFOpenModeReadOnly, &handle), NIFEXIF_OK);
  for (const int value : {0, 9, -1}) {
    const fs::path out = dir / ("bad" + std::to_string(value + 1) + ".jpg");
    EXPECT_EQ(NIFEXIF_TransformToWorkingFile(&handle, value, out.c_str(), true), NIFEXIF_ERR_NO_TRANSFORM) << value;
    EXPECT_FALSE(fs::exists(out)) << value;
  }
  const fs::path stored = dir / "stored.jpg";
  ASSERT_EQ(NIFEXIF_TransformToWorkingFile(&handle, 1, stored.c_str(), true), NIFEXIF_OK);
  (void)NIFEXIF_Close(&handle, nullptr);
  EXPECT_EQ(ovtest::jpegOrientation(stored), 1);
  // The stored pixels: what jpegtran copies without a transform.
  const fs::path reference = dir / "reference.ppm";
  const fs::path got = dir / "got.ppm";
  ASSERT_EQ(std::system(("djpeg -ppm '" + source.string() + "' > '" + reference.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("djpeg -ppm '" + stored.string() + "' > '" + got.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("cmp -s '" + got.string() + "' '" + reference.string() + "'").c_str()), 0);
  // orientJPEGFile: the turn that undoes the tag gives that same copy; an untagged file with no
  // turn has nothing to write.
  const fs::path undone = dir / "undone.jpg";
  ASSERT_TRUE(orientJPEGFile(source.string(), undone.string(), 8));
  EXPECT_EQ(ovtest::jpegOrientation(undone), 1);
  const fs::path nothing = dir / "nothing.jpg";
  EXPECT_FALSE(orientJPEGFile(ovtest::corpusPath("orientation/Landscape_1.jpg").string(), nothing.string(), 1));
  EXPECT_FALSE(fs::exists(nothing));
}

}  // namespace
