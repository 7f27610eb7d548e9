// `nifexif convert`: a PNG made here becomes a JPEG of its pixels through the converter program
// beside nifexif; file names reach it as they are; a missing converter is a clear error.
#include <gtest/gtest.h>

#include <unistd.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RunTool.h"
#include "nifexif.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The test picture: red grows to the right, green downwards, blue constant.
unsigned char sample(int x, int y, int c) {
  return static_cast<unsigned char>(c == 0 ? x * 4 : c == 1 ? y * 5 : 90);
}

bool writePng(const fs::path& path) {
  static const bool started = VIPS_INIT("nifexif_convert_test") == 0;
  if (!started) return false;
  std::vector<unsigned char> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) rgb[(y * kWidth + x) * 3 + c] = sample(x, y, c);
    }
  }
  VipsImage* image =
      vips_image_new_from_memory(rgb.data(), rgb.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr) return false;
  const bool ok = vips_pngsave(image, path.c_str(), nullptr) == 0;
  g_object_unref(image);
  return ok;
}

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

}  // namespace

// A name no shell would pass through unquoted; the copy is a JPEG of the picture's pixels and
// nothing else is left in the folder.
TEST(NifexifConvert, PngBecomesAJpegOfItsPixels) {
  Folder dir("nifexif-convert");
  const fs::path png = dir.path / "a b'$(false)\";*.png";
  ASSERT_TRUE(writePng(png));
  const fs::path out = dir.path / "-out.jpg";
  const ovtest::ToolResult r = ovtest::runNifexif({"convert", png.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "written: " + out.string() + " 64x48\n");
  EXPECT_EQ(ovtest::namesIn(dir.path),
            (std::set<std::string>{png.filename().string(), out.filename().string()}));

  NIFExifImageHandle h;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  ASSERT_EQ(NIFEXIF_OpenByFileName(out.c_str(), &type, &info, NIFOpenModeReadOnly, &h), 0);
  EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
  ASSERT_EQ(info.numComponents, 3);
  std::vector<unsigned char> pixels(kWidth * kHeight * 3);
  NIFImageDesc* desc =
      getNifImageDesc(kWidth, kHeight, pixels.data(), 3, 3, kWidth * 3, MyColorRGB, 0);
  ASSERT_NE(desc, nullptr);
  unsigned short read = 0, next = 0;
  EXPECT_EQ(NIFEXIF_ReadScanLines(&h, desc, kHeight, &read, &next), 0);
  EXPECT_EQ(read, kHeight);
  releaseNifImageDesc(desc);
  NIFEXIF_Close(&h, nullptr);
  int worst = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(pixels[(y * kWidth + x) * 3 + c] - sample(x, y, c)));
      }
    }
  }
  EXPECT_LE(worst, 12);
}

// A nifexif without its converter beside it says which program it could not run.
TEST(NifexifConvert, MissingConverterIsAnError) {
  Folder dir("nifexif-convert-alone");
  const fs::path png = dir.path / "in.png";
  ASSERT_TRUE(writePng(png));
  const fs::path alone = dir.path / "nifexif";
  fs::copy_file(ovtest::nifexifPath(), alone);
  const fs::path out = dir.path / "out.jpg";
  const ovtest::ToolResult r =
      ovtest::runProgram(alone.string(), {"convert", png.string(), out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nifexif: " + png.string() + ": cannot start the converter " +
                       (dir.path / "nifexif-convert").string() +
                       ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(out));
}
