// `nifexif rotate`: exit codes, what it prints, and the copy it writes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../image_library/TiffFixture.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

ToolRun nifexif(const std::string& args) {
  const std::string cmd = (fs::path(OV_BIN_DIR) / "nifexif").string() + " " + args + " 2>&1";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(NifexifRotate, ExitCodesAndOutput) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-rotate-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path six = ovtest::corpusPath("orientation/Landscape_6.jpg");
  const fs::path one = ovtest::corpusPath("orientation/Landscape_1.jpg");

  // as the tag says: a quarter turn, the copy upright
  ToolRun r = nifexif("rotate " + quoted(six) + " " + quoted(dir / "a.jpg"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "written: " + (dir / "a.jpg").string() + " 1792x1200\n");
  r = nifexif("info " + quoted(dir / "a.jpg"));
  EXPECT_NE(r.output.find("orientation: 1\n"), std::string::npos) << r.output;

  // a half turn asked for
  r = nifexif("rotate --rotation 2 " + quoted(one) + " " + quoted(dir / "b.jpg"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "written: " + (dir / "b.jpg").string() + " 1792x1200\n");

  // nothing to do: its own exit code, nothing written
  r = nifexif("rotate " + quoted(one) + " " + quoted(dir / "c.jpg"));
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("nothing to do (error 4001"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir / "c.jpg"));

  // errors: the code and its meaning, exit 1
  r = nifexif("rotate " + quoted(six) + " " + quoted(dir / "missing" / "d.jpg"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error 4002: the output file could not be created"), std::string::npos)
      << r.output;
  r = nifexif("rotate " + quoted(dir / "none.jpg") + " " + quoted(dir / "e.jpg"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "nifexif: " + (dir / "none.jpg").string() + ": No such file or directory\n");
  // a rotation outside 0..3 is a usage error before anything is opened
  r = nifexif("rotate --rotation 4 " + quoted(six) + " " + quoted(dir / "f.jpg"));
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "f.jpg"));
  fs::remove_all(dir);
}

TEST(NifexifRotate, NoTrimRefusesAPartialBlockColumn) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-rotate-trim-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "odd.jpg";
  // 1001 x 64 at 4:2:0 (cjpeg's default): a partial block column
  {
    std::ofstream ppm(dir / "odd.ppm", std::ios::binary);
    ppm << "P6\n1001 64\n255\n";
    for (int i = 0; i < 1001 * 64; ++i) ppm << static_cast<char>(i) << static_cast<char>(i / 7) << 'x';
  }
  ASSERT_EQ(std::system(("cjpeg " + quoted(dir / "odd.ppm") + " > " + quoted(src)).c_str()), 0);
  ToolRun r = nifexif("rotate --no-trim --rotation 3 " + quoted(src) + " " + quoted(dir / "a.jpg"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error 4004"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  // with trimming the column goes
  r = nifexif("rotate --rotation 3 " + quoted(src) + " " + quoted(dir / "b.jpg"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "written: " + (dir / "b.jpg").string() + " 64x992\n");
  fs::remove_all(dir);
}

// `dir/name`: a 32 x 16 picture made by cjpeg with `options`, with an EXIF APP1 of these IFD0
// entries right after its start of image.
void writeCameraJpeg(const fs::path& dir, const std::string& name, const std::string& options,
                     const std::vector<fixture::Entry>& ifd0) {
  {
    std::ofstream ppm(dir / "small.ppm", std::ios::binary);
    ppm << "P6\n32 16\n255\n";
    for (int i = 0; i < 32 * 16; ++i) ppm << static_cast<char>(i) << static_cast<char>(i / 3) << 'x';
  }
  const fs::path plainPath = dir / "plain.jpg";
  ASSERT_EQ(std::system(("cjpeg " + options + " " + quoted(dir / "small.ppm") + " > " +
                         quoted(plainPath))
                            .c_str()),
            0);
  std::ifstream in(plainPath, std::ios::binary);
  const fixture::Bytes plain((std::istreambuf_iterator<char>(in)), {});
  fixture::Tiff t(true);
  t.setIFD0(t.addIFD(ifd0));
  const fixture::Bytes app1 = fixture::segment(0xE1, fixture::exifPayload(t.bytes));
  fixture::Bytes file(plain.begin(), plain.begin() + 2);
  file.insert(file.end(), app1.begin(), app1.end());
  file.insert(file.end(), plain.begin() + 2, plain.end());
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// An entry of a type with no known size cannot be written: the copy leaves it out and says so.
TEST(NifexifRotate, UnknownTypeEntryLeftOutIsReported) {
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-rotate-unknown-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fixture::Tiff t(true);
  writeCameraJpeg(dir, "camera.jpg", "",
                  {{271, 2, 4, fixture::Tiff::text("Cam")},
                   {274, 3, 1, t.u16({6})},
                   {0x00FE, 0, 1, {9, 9, 9, 9}},
                   {0x00FF, 0, 1, {9, 9, 9, 9}}});

  const ToolRun r = nifexif("rotate " + quoted(dir / "camera.jpg") + " " + quoted(dir / "a.jpg"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("nifexif: " + (dir / "camera.jpg").string() +
                          ": 2 unwritable entries left out (of an unknown type, or in a "
                          "damaged directory)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("written: " + (dir / "a.jpg").string() + " 16x32\n"), std::string::npos)
      << r.output;
  const ToolRun tags = nifexif("tags " + quoted(dir / "a.jpg"));
  EXPECT_EQ(tags.output.find("0x00fe"), std::string::npos) << tags.output;
  EXPECT_NE(tags.output.find("IFD0\t0x010f\tASCII\t4\t\"Cam\""), std::string::npos) << tags.output;

  // a rewrite in place says the same
  fs::copy_file(dir / "camera.jpg", dir / "inplace.jpg");
  std::ofstream(dir / "audio.bin", std::ios::binary) << "RIFF....WAVE";
  const ToolRun insert =
      nifexif("audio insert " + quoted(dir / "inplace.jpg") + " " + quoted(dir / "audio.bin"));
  EXPECT_EQ(insert.status, 0) << insert.output;
  EXPECT_NE(insert.output.find("nifexif: " + (dir / "inplace.jpg").string() +
                               ": 2 unwritable entries left out"),
            std::string::npos)
      << insert.output;
  fs::remove_all(dir);
}

// EXIF JPEGs of every coding process cjpeg makes are turned by their tag, or by the rotation
// asked for, and the copies say orientation 1.
TEST(NifexifRotate, EveryCodingIsTurnedAndUpright) {
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-rotate-coding-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fixture::Tiff t(true);
  for (const char* options : {"", "-arithmetic", "-arithmetic -progressive", "-progressive"}) {
    SCOPED_TRACE(options);
    writeCameraJpeg(dir, "camera.jpg", options, {{274, 3, 1, t.u16({6})}});
    for (const std::string rotation : {"", "--rotation 1 "}) {
      SCOPED_TRACE(rotation);
      const ToolRun r = nifexif("rotate " + rotation + quoted(dir / "camera.jpg") + " " +
                                quoted(dir / "a.jpg"));
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "written: " + (dir / "a.jpg").string() + " 16x32\n");
      const ToolRun info = nifexif("info " + quoted(dir / "a.jpg"));
      EXPECT_NE(info.output.find("type: exif\n"), std::string::npos) << info.output;
      EXPECT_NE(info.output.find("orientation: 1\n"), std::string::npos) << info.output;
      fs::remove(dir / "a.jpg");
    }
  }
  fs::remove_all(dir);
}

// A damaged source (its scan cut short) still gets its copy, but the exit status says it is
// damaged and the count of warnings is printed; a file whose frame its bytes cannot hold is
// refused and nothing is written.
TEST(NifexifRotate, DamagedSourceExitsTwoWithTheCount) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-rotate-damaged-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string whole;
  {
    std::ifstream in(ovtest::corpusPath("orientation/Landscape_6.jpg"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 10000u);
  const fs::path cut = dir / "cut.jpg";
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 4 / 5) << "\xFF\xD9";
  ToolRun r = nifexif("rotate " + quoted(cut) + " " + quoted(dir / "a.jpg"));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("written: " + (dir / "a.jpg").string() + " 1792x1200\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(": damaged source: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" corrupt-data warning"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir / "a.jpg"));

  // The frame header of a small grey file made to claim 12000 x 12000, the data cut after it.
  const fs::path big = dir / "big.jpg";
  {
    std::ofstream ppm(dir / "small.pgm", std::ios::binary);
    ppm << "P5\n16 16\n255\n" << std::string(256, '\x80');
  }
  ASSERT_EQ(std::system(("cjpeg " + quoted(dir / "small.pgm") + " > " + quoted(big)).c_str()), 0);
  std::string small;
  {
    std::ifstream in(big, std::ios::binary);
    small.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t sof = small.find("\xFF\xC0");
  const std::size_t sos = small.find("\xFF\xDA");
  ASSERT_NE(sof, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  small.replace(sof + 5, 4, "\x2E\xE0\x2E\xE0");  // 12000 lines of 12000 pixels
  const std::size_t scanHeader = 2 + (static_cast<unsigned char>(small[sos + 2]) << 8 |
                                      static_cast<unsigned char>(small[sos + 3]));
  std::ofstream(big, std::ios::binary) << small.substr(0, sos + scanHeader) << "\xFF\xD9";
  r = nifexif("rotate --rotation 1 " + quoted(big) + " " + quoted(dir / "b.jpg"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error 19"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
  fs::remove_all(dir);
}

}  // namespace
