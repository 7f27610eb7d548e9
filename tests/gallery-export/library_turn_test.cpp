// The photo manager's turn handed to the exporter: for every file orientation tag (1-8, and a JPEG
// without EXIF data) and every orientation the manager shows the stored pixels with (1-8), the
// copy the exporter makes from what the host hands over (the rotation's degrees, or the
// orientation value the degrees cannot carry) holds exactly the stored pixels as the manager
// shows them, with orientation 1; and a file whose tag already says what the manager shows is
// sent as it is.
//
// The reference is jpegtran's lossless transform of the same file, decoded by libvips.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "PhotoLibrary.h"
#include "RotateImage.h"
#include "nifexif.h"
#include "support/Corpus.h"
#include "support/JpegOrientation.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> data;
  bool operator==(const Pixels&) const = default;
};

// The stored pixels, not turned by any tag.
Pixels load(const fs::path& p) {
  Pixels out;
  VipsImage* image = vips_image_new_from_file(p.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) return out;
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(image, &size);
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  out.data.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  g_object_unref(image);
  return out;
}

// jpegtran's transform for the stored pixels shown with an orientation value.
const char* jpegtranFor(int orientation) {
  switch (orientation) {
    case 2: return "-flip horizontal";
    case 3: return "-rotate 180";
    case 4: return "-flip vertical";
    case 5: return "-transpose";
    case 6: return "-rotate 90";
    case 7: return "-transverse";
    case 8: return "-rotate 270";
    default: return "";
  }
}

bool haveJpegtran() { return std::system("command -v jpegtran > /dev/null 2>&1") == 0; }

class ManagerTurn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("library_turn_test"), 0); }
  void SetUp() override {
    dir = fs::temp_directory_path() / ("library-turn-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(OrientationAlgebra, ComposesInvertsAndFindsTheTurnBetweenTwoOrientations) {
  // Known products: two quarter turns clockwise make a half turn; a mirror undoes itself; a mirror
  // left to right then a quarter turn clockwise is the transverse (EXIF 7: "mirror horizontal and
  // rotate 90 CW"), the other way round the transpose (5).
  EXPECT_EQ(composeOrientations(6, 6), 3);
  EXPECT_EQ(composeOrientations(6, 8), 1);
  EXPECT_EQ(composeOrientations(2, 2), 1);
  EXPECT_EQ(composeOrientations(2, 6), 7);
  EXPECT_EQ(composeOrientations(6, 2), 5);
  EXPECT_EQ(composeOrientations(2, 8), 5);
  EXPECT_EQ(composeOrientations(4, 2), 3);
  for (int a = 1; a <= 8; ++a) {
    EXPECT_EQ(composeOrientations(a, inverseOrientation(a)), 1) << a;
    for (int b = 1; b <= 8; ++b) EXPECT_EQ(composeOrientations(a, orientationTurnBetween(a, b)), b) << a << " " << b;
  }
  // darktable's flip bits: the EXIF orientations darktable reads the tags as (image.h).
  const int bitsOfExif[9] = {0, 0, 2, 3, 1, 4, 5, 7, 6};
  for (int exif = 1; exif <= 8; ++exif) {
    EXPECT_EQ(gallery_export::exifToDarktableFlip(exif), bitsOfExif[exif]) << exif;
    EXPECT_EQ(gallery_export::darktableFlipToExif(bitsOfExif[exif], 1), exif) << exif;
    EXPECT_EQ(gallery_export::darktableFlipToExif(-1, exif), exif) << "autodetect is the file's own";
  }
}

TEST_F(ManagerTurn, EveryFileTagAndManagerOrientationGiveTheManagersViewWithOrientationOne) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  if (!haveJpegtran()) OV_SKIP_OUTSIDE_CI("jpegtran (libjpeg-turbo-progs) is not installed");
  OV_REQUIRE_CORPUS(ovtest::corpusPath("noexif/testorig.jpg"));
  int byDegrees = 0, byOrientation = 0, asTheyAre = 0;
  // Tag 0: a JPEG without EXIF data, which shows its stored pixels as they are.
  for (int tag = 0; tag <= 8; ++tag) {
    // A small crop (whole blocks, the EXIF data kept) of a corpus photo with that tag.
    const fs::path source = dir / ("tag" + std::to_string(tag) + ".jpg");
    const fs::path original =
        tag == 0 ? ovtest::corpusPath("noexif/testorig.jpg")
                 : ovtest::corpusPath("orientation/Landscape_" + std::to_string(tag) + ".jpg");
    const std::string crop =
        "jpegtran -copy all -crop 64x48+0+0 '" + original.string() + "' > '" + source.string() + "'";
    ASSERT_EQ(std::system(crop.c_str()), 0);
    ASSERT_EQ(ovtest::jpegOrientation(source), tag);
    for (int shown = 1; shown <= 8; ++shown) {
      SCOPED_TRACE("file tag " + std::to_string(tag) + ", manager orientation " + std::to_string(shown));
      gallery_export::ExportItem item;
      item.path = source.string();
      item.manager.emplace();
      item.manager->shownOrientation = shown;
      gallery_export::resolveManagerTurn(item);
      ASSERT_TRUE(item.manager->turn);
      const fs::path copy = dir / ("copy" + std::to_string(tag) + std::to_string(shown) + ".jpg");
      // What the exporter does with the hand-over: the orientation value when there is one, else
      // the rotation, negated and rounded, combined with the tag (rotateJPEGFile).
      bool written = false;
      if (item.manager->orientation) {
        EXPECT_FALSE(item.rotation) << "one hand-over at a time";
        ++byOrientation;
        written = orientJPEGFile(source.string(), copy.string(), *item.manager->orientation);
      } else if (item.rotation && std::lround(*item.rotation) % 360 != 0) {
        ++byDegrees;
        written = rotateJPEGFile(source.string(), copy.string(), -static_cast<int>(std::lround(*item.rotation)));
      } else {
        // Sent as it is: the file must already show what the manager shows.
        ++asTheyAre;
        EXPECT_EQ(std::max(tag, 1), shown);
        EXPECT_EQ(item.manager->turn, 1);
        continue;
      }
      ASSERT_TRUE(written);
      // Orientation 1, or no EXIF data at all for a plain JPEG's copy.
      EXPECT_EQ(ovtest::jpegOrientation(copy), tag == 0 ? 0 : 1);
      const fs::path reference = dir / "reference.jpg";
      const std::string cmd = std::string("jpegtran -copy none ") + jpegtranFor(shown) + " '" + source.string() +
                              "' > '" + reference.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      const Pixels got = load(copy), want = load(reference);
      ASSERT_GT(want.width, 0);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_TRUE(got == want) << "the copy is not the stored pixels shown with orientation " << shown;
    }
  }
  // The quarter turns the degrees can carry go as degrees; the rest as orientation values.
  EXPECT_EQ(asTheyAre, 9);
  EXPECT_GT(byDegrees, 0);
  EXPECT_GT(byOrientation, 0);
  EXPECT_EQ(byDegrees + byOrientation, 63);
}

TEST(ManagerTurnHandOver, DegreesOnlyWhereTheExportersCombinationMakesTheTurn) {
  // An untagged file: the quarter turns go as degrees (the exporter negates them), mirrors not.
  EXPECT_EQ(gallery_export::rotationForTurn(6, 1), std::optional<double>(270.0));
  EXPECT_EQ(gallery_export::rotationForTurn(8, 1), std::optional<double>(90.0));
  EXPECT_EQ(gallery_export::rotationForTurn(3, 1), std::optional<double>(180.0));
  EXPECT_EQ(gallery_export::rotationForTurn(2, 1), std::nullopt);
  // A JPEG without EXIF data (tag 0) turns by the degrees alone as well.
  EXPECT_EQ(gallery_export::rotationForTurn(6, 0), std::optional<double>(270.0));
  // Undoing a file's quarter turn leaves its stored pixels, which only an orientation value says.
  EXPECT_EQ(gallery_export::rotationForTurn(8, 6), std::nullopt);
}

}  // namespace
