// rotateJPEGFile: the host's degrees combined with the file's orientation, and the copy it
// writes, against the reference transform of the same source.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "RotateImage.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

// A default value, 0 by 0 with no data, stands for an image that could not be read. Two such
// values compare equal, so a test must check the width before it relies on a match.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> data;
  bool operator==(const Pixels&) const = default;
};

// The stored pixels, not turned by any orientation tag.
Pixels load(const fs::path& p) {
  Pixels out;
  // Sequential access allows one pass from top to bottom, which is all the write to memory below
  // needs.
  VipsImage* image = vips_image_new_from_file(p.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) return out;
  std::size_t size = 0;
  // This call decodes the image and hands over a buffer that the caller owns, hence the copy into
  // the vector and the g_free.
  void* mem = vips_image_write_to_memory(image, &size);
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  out.data.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  g_object_unref(image);
  return out;
}

class RotateJPEGFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("rotate_test"), 0); }
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("rotatejpeg-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(RotationCode, DegreesCombineWithTheOrientationTag) {
  struct Case {
    int degrees;
    short orientation;
    int code;
  };
  // The code counts clockwise quarter turns, 0 to 3. Tag 6 alone gives 3 and tag 8 gives 1; the
  // host's degrees add theirs modulo 4, so 180 with tag 6 is 2 + 3 = 5, code 1. The mirrored tags
  // 2 and 5 add nothing, and 45 or 100 degrees count as no turn.
  const Case cases[] = {
      {90, 1, 1},   {-90, 1, 3},  {180, 1, 2},  {270, 0, 3},  {450, 1, 1}, {-270, 1, 1},
      {0, 1, 0},    {360, 1, 0},  {0, 6, 3},    {90, 6, 0},   {180, 6, 1}, {0, 8, 1},
      {-90, 8, 0},  {90, 8, 2},   {0, 3, 2},    {180, 3, 0},  {-90, 3, 1}, {90, 2, 1},
      {90, 5, 1},   {45, 1, 0},   {-720, 1, 0}, {100, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotationCodeFor(c.degrees, c.orientation), c.code)
        << c.degrees << " degrees, orientation " << c.orientation;
  }
}

TEST_F(RotateJPEGFileTest, WritesTheTurnTheCombinationAsksFor) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("noexif/testorig.jpg"));
  struct Case {
    std::string source;  // in the corpus
    int degrees;
    const char* reference;  // jpegtran arguments of the expected copy; null: nothing written
  };
  const Case cases[] = {
      {"orientation/Landscape_1.jpg", 90, "-rotate 90"},
      {"orientation/Landscape_1.jpg", -90, "-rotate 270"},
      {"orientation/Landscape_1.jpg", 0, nullptr},
      {"orientation/Landscape_6.jpg", 90, "-rotate 90"},     // the tag decides
      {"orientation/Landscape_6.jpg", 0, "-rotate 270"},     // 270 wins over the tag
      {"orientation/Landscape_8.jpg", 90, "-rotate 180"},
      {"orientation/Landscape_3.jpg", 180, "-rotate 180"},   // the tag decides
      {"orientation/Landscape_2.jpg", 0, "-flip horizontal"},
      {"noexif/testorig.jpg", -90, "-rotate 270"},
      {"noexif/testorig.jpg", 0, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.degrees));
    const fs::path src = ovtest::corpusPath(c.source);
    // Each case has its own output name, so the check that nothing was written can't trip over an
    // earlier case's file.
    const fs::path out = dir / ("out" + std::to_string(n++) + ".jpg");
    const bool ok = rotateJPEGFile(src.string(), out.string(), c.degrees);
    if (c.reference == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(ok);
    const fs::path ref = dir / "ref.jpg";
    // jpegtran moves the coded blocks without loss, so the pixels can be compared exactly; -trim
    // drops edge blocks that can't be turned, and the copy under test has to match that.
    const std::string cmd = std::string("jpegtran -trim -copy none ") + c.reference + " '" +
                            src.string() + "' > '" + ref.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Pixels got = load(out), want = load(ref);
    // Keeps two unreadable images from passing as equal.
    ASSERT_GT(got.width, 0);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got == want) << "pixels differ from jpegtran " << c.reference;
  }
}

TEST_F(RotateJPEGFileTest, UnreadableSourceWritesNothing) {
  fs::path garbage = dir / "garbage.jpg";
  std::system(("head -c 300 /dev/urandom > '" + garbage.string() + "'").c_str());
  // Both sources answer false, the same as a turn that isn't needed; separate output names show
  // which of them left a file.
  EXPECT_FALSE(rotateJPEGFile((dir / "missing.jpg").string(), (dir / "a.jpg").string(), 90));
  EXPECT_FALSE(rotateJPEGFile(garbage.string(), (dir / "b.jpg").string(), 90));
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
}

}  // namespace
