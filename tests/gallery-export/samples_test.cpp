// The demo's samples: each JPEG, turned as its orientation tag says (by the rotation the exporter
// uses), shows the same upright scene (sun at the top left, sky above, grass below); the PNG and
// the movie are what their readers expect.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "RotateImage.h"
#include "SampleMedia.h"
#include "nifexif.h"
#include "support/TestEnv.h"

namespace {

// Writes the sample pictures and the movie to a temporary folder and reads them back through the
// image library, the exporter's own rotation and its type check. The JPEG test turns each stored
// file, decodes the result into a Picture and probes three points of the scene. The second test
// looks at the raw bytes of the PNG and the AVI, and at sizes the writers must refuse.
constexpr std::uint32_t kWidth = 64, kHeight = 48;

// Decoded RGB pixels, three bytes each, row by row without padding. A width of 0 marks a picture
// that could not be decoded.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Takes fractions of the width and height, from 0 up to but not including 1. For 64 x 48,
  // at(0.16, 0.18) is pixel (10, 8), at byte (8 * 64 + 10) * 3 = 1566. Must not be called on an
  // empty picture.
  std::array<int, 3> at(double u, double v) const {
    const auto x = static_cast<std::size_t>(u * width), y = static_cast<std::size_t>(v * height);
    const unsigned char* p = &rgb[(y * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Picture decode(const std::string& path) {
  Picture picture;
  NIFExifImageHandle h;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &h) != 0) return picture;
  picture.width = info.width;
  picture.height = info.height;
  picture.rgb.resize(static_cast<std::size_t>(info.width) * info.height * 3);
  // The descriptor describes the vector's own memory, which the scan lines are read into, so the
  // vector must keep its size until reading is done.
  NIFImageDesc* desc = getNifImageDesc(info.width, info.height, picture.rgb.data(), 3, 3,
                                       static_cast<long>(info.width) * 3, MyColorRGB, 0);
  unsigned short read = 0, next = 0;
  // Counts as success only when every row has arrived; a partly decoded picture would otherwise be
  // judged with black rows at its end.
  const bool ok = desc && NIFEXIF_ReadScanLines(&h, desc, static_cast<unsigned short>(info.height), &read, &next) == 0 &&
                  read == info.height;
  // Descriptor and file are released before the result is looked at, so a failed read frees them
  // too.
  releaseNifImageDesc(desc);
  NIFEXIF_Close(&h, nullptr);
  if (!ok) picture = {};
  return picture;
}

TEST(SampleMedia, EveryOrientationShowsTheSceneUprightOnceTurnedAsTagged) {
  ovtest::TempDir temp;
  // These four orientations are the pure turns; the other EXIF values involve a mirror.
  for (const short orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE(orientation);
    gallery_export::SampleJPEG sample;
    sample.width = kWidth;
    sample.height = kHeight;
    sample.orientation = orientation;
    const std::string stored = temp.file("o" + std::to_string(orientation) + ".jpg");
    ASSERT_TRUE(gallery_export::writeSampleJPEG(stored, sample));
    // Turned by the tag alone: the degrees given cancel what rotateJPEGFile adds for the tag, so
    // the library turns the image as the tag says. An upright file has nothing to turn.
    const int cancelling = orientation == 6 ? 90 : orientation == 8 ? -90 : orientation == 3 ? 180 : 0;
    // Confirms the assumption of this test: code 0 means that the degrees and the tag cancel out,
    // for example 90 with orientation 6.
    ASSERT_EQ(rotationCodeFor(cancelling, orientation), 0);
    const std::string shown = temp.file("shown" + std::to_string(orientation) + ".jpg");
    if (orientation == 1) {
      EXPECT_FALSE(rotateJPEGFile(stored, shown, cancelling)) << "nothing to turn";
    } else {
      ASSERT_TRUE(rotateJPEGFile(stored, shown, cancelling));
    }
    // Orientation 1 yields no turned file, so the stored one is looked at instead.
    const Picture p = decode(orientation == 1 ? stored : shown);
    // The size is that of the upright scene, so a quarter turn that failed to swap the sides would
    // show here. A failed decode has width 0 and stops the test before at() reads from an empty
    // vector.
    ASSERT_EQ(p.width, kWidth);
    ASSERT_EQ(p.height, kHeight);
    // For 64 x 48 these are the pixels (10, 8), (54, 7) and (6, 43). The colours are compared with
    // limits rather than exact values because JPEG compression shifts them a little.
    const auto sun = p.at(0.16, 0.18), sky = p.at(0.85, 0.15), grass = p.at(0.1, 0.9);
    EXPECT_GT(sun[0], 200);
    EXPECT_GT(sun[1], 170);
    EXPECT_LT(sun[2], 120) << "the sun is at the top left";
    EXPECT_GT(sky[2], 200) << "sky at the top right";
    EXPECT_GT(grass[1], 110);
    EXPECT_LT(grass[2], 110) << "grass at the bottom";
  }
}

TEST(SampleMedia, PNGAndMovieAreRecognisedAndBadSizesRefused) {
  ovtest::TempDir temp;
  std::string error;
  ASSERT_TRUE(gallery_export::writeSamplePNG(temp.file("p.png"), 40, 30, 10, &error)) << error;
  const std::string png = ovtest::readText(temp.file("p.png")).value_or("");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A PNG ends with the chunk name IEND and a four-byte checksum, so the name starts eight bytes
  // before the end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  // The converter the exporter uses reads it.
  EXPECT_TRUE(makeJPEGFile(temp.file("p.png"), temp.file("p.jpg")));
  // A failed conversion would show up as width 0.
  EXPECT_EQ(decode(temp.file("p.jpg")).width, 40u);

  ASSERT_TRUE(gallery_export::writeSampleAVI(temp.file("m.avi"), 32, 16, 3, 6, &error)) << error;
  EXPECT_EQ(gallery_export::sniffMediaKind(temp.file("m.avi")), gallery_export::MediaKind::Movie);
  const std::string avi = ovtest::readText(temp.file("m.avi")).value_or("");
  std::size_t frames = 0;
  // Counts the chunk name of a video frame, moving four bytes on after each hit.
  for (std::size_t at = avi.find("00dc"); at != std::string::npos; at = avi.find("00dc", at + 4)) ++frames;
  EXPECT_EQ(frames, 6u) << "three frames, each in the movie and in the index";

  EXPECT_FALSE(gallery_export::writeSamplePNG(temp.file("x.png"), 0, 10, 0, &error));
  EXPECT_FALSE(gallery_export::writeSampleAVI(temp.file("x.avi"), 16, 16, 0, 6, &error));
  // JPEG stores its sides in 16 bits, so 65535 is the most it can hold. The refusal must also
  // leave no file behind, as the last check shows.
  gallery_export::SampleJPEG huge;
  huge.width = 100000;
  EXPECT_FALSE(gallery_export::writeSampleJPEG(temp.file("x.jpg"), huge, &error));
  EXPECT_FALSE(ovtest::readText(temp.file("x.jpg")));
}

}  // namespace
