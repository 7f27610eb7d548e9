// `nifexif audio|screennail|extended`: the FlashPix commands run as a user runs them, on files
// made with the library, on the corpus camera file with a screen nail and on those with an ICC
// profile; exit statuses, messages, what is written and what is left unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunTool.h"
#include "nifexif.h"
#include "support/Corpus.h"
#include "support/Process.h"

namespace fs = std::filesystem;
using ovtest::readFileBytes;
using ovtest::runNifexif;

namespace {

// Owns one folder for the length of a test. The destructor removes it with everything in it, also
// when a failed ASSERT returns from the test early.
class ScratchDir {
 public:
  ScratchDir() {
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // folders within one process apart: process 4711 gets ..._4711_0, then ..._4711_1.
    path_ = fs::temp_directory_path() /
            ("flashpix_command_test_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter_++));
    fs::create_directories(path_);
    // Set in a step of its own because the mode of a newly created folder is cut down by the
    // umask, which commonly takes write access from other users.
    fs::permissions(path_, fs::perms::all);  // the unprivileged runs may write here
  }
  ~ScratchDir() { fs::remove_all(path_); }
  // Returns a string so that the result can stand in an argument list or a message. Since / binds
  // tighter than +, "written: " + dir / "a.jpg" + "\n" joins the path first and needs no
  // parentheses.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file before a tool is started on it. An existing file is replaced.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An EXIF JPEG of w x h made with the library.
void makeJpeg(const std::string& path, uint32_t w, uint32_t h) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  // The value rises by one every 7 bytes and wraps at 256: bytes 0 to 6 are 0, byte 7 is 1, byte
  // 1792 (1792 / 7 = 256) is 0 again.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i / 7);
  NIFExifImageInfo info{w, h, 3, 1, 8};
  NIFExifImageHandle handle;
  // A failed ASSERT leaves only this function, which must return void for it; the calling test
  // carries on.
  ASSERT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &handle, 0, 0,
                                     nullptr, 1, 0),
            0);
  NIFImageDesc* d = getNifImageDesc(w, h, pixels.data(), 3, 3, static_cast<long>(w) * 3,
                                    MyColorRGB, 0);
  unsigned short lines = 0;
  // The line count is passed as an unsigned short, so h must stay at or below 65535; the tests use
  // 48 and 200.
  EXPECT_EQ(NIFEXIF_WriteScanLines(&handle, d, static_cast<unsigned short>(h), &lines, nullptr), 0);
  releaseNifImageDesc(d);
  ASSERT_EQ(NIFEXIF_Close(&handle, nullptr), 0);
}

// The exit code is dropped: callers compare two listings as text, one from before a change or from
// the source file and one from after it.
std::string exiv2Tags(const std::string& path) {
  int code = -1;
  return ovtest::runForOutput({"exiv2", "-pv", path}, code);
}

// The offset of the first segment after the APPn segments (0 when there is none).
std::size_t firstTableSegment(const std::string& j) {
  // Starts behind the two bytes of the SOI marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= j.size() && static_cast<unsigned char>(j[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(j[at + 1]);
    if (marker < 0xE0 || marker > 0xEF) return at;
    // The big-endian length counts its own two bytes but not the two marker bytes, hence the added
    // 2: FF E1 00 10 gives 2 + 16 = 18 bytes to the next marker.
    at += 2 + (static_cast<unsigned char>(j[at + 2]) << 8 | static_cast<unsigned char>(j[at + 3]));
  }
  // 0 cannot be mistaken for a found offset, because the search begins at 2. Callers check for it
  // before they subtract.
  return 0;
}

// The i / 255 term keeps the data from repeating every 256 bytes: byte 0 is 0, but byte 256 is 256
// * 31 + 1, whose low byte is 1. A block that is lost, doubled or swapped therefore shows up in a
// comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 255);
  return s;
}

// The APP2 segments before the frame whose identifier is `id`, in file order.
std::vector<std::string> app2SegmentsWithId(const std::string& j, const std::string& id) {
  std::vector<std::string> out;
  std::size_t at = 2;
  while (at + 4 <= j.size() && static_cast<unsigned char>(j[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(j[at + 1]);
    // The walk passes over tables and the frame header as well and ends at SOS or EOI: the scan
    // data after SOS has no length to step by.
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t size =
        2 + (static_cast<unsigned char>(j[at + 2]) << 8 | static_cast<unsigned char>(j[at + 3]));
    // The identifier follows the marker and the length, so it starts at offset 4. The loop
    // condition keeps that position within the string, and a segment cut short simply does not
    // match. The copy includes marker and length, so comparing results compares whole segments.
    if (marker == 0xE2 && j.compare(at + 4, id.size(), id) == 0) out.push_back(j.substr(at, size));
    at += size;
  }
  return out;
}

// The corpus camera JPEGs that carry an ICC profile, as facts.tsv lists them.
std::vector<std::string> cameraFilesWithIcc() {
  std::ifstream in(ovtest::corpusPath("facts.tsv"));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  std::stringstream h(line);
  for (std::string field; std::getline(h, field, '\t');) header.push_back(field);
  // A name that is not in the header gives header.size(), an index past the last column. Rows no
  // longer than the header are then skipped below, instead of a wrong column being read.
  const auto column = [&header](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t icc = column("icc");
  const std::size_t format = column("format");
  std::vector<std::string> files;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) f.push_back(field);
    // The size test must come first, as it guards f[0] here and both column reads below. It also
    // drops rows whose last fields are empty, since getline yields no field after a final tab.
    if (f.size() <= std::max(icc, format) || f[0].rfind("cameras/", 0) != 0) continue;
    if (f[icc] == "1" && f[format] == "JPEG") files.push_back(f[0]);
  }
  return files;
}

// Whether the peer program is here; under CI it must be.
bool peer(const std::string& program) {
  // Without the program the caller leaves out that part of its checks; under CI the failure is
  // recorded as well, and the test still goes on.
  if (ovtest::onPath(program)) return true;
  if (ovtest::runningInCI()) ADD_FAILURE() << program << " is not installed";
  return false;
}

}  // namespace

// Runs the whole life of an audio stream on one file. The order matters: extracting before any
// insert and deleting a second time must both give status 3, the answer when there is nothing to
// act on.
TEST(FlashPixCommands, AudioInsertExtractReplaceDelete) {
  ScratchDir dir;
  const std::string file = dir / "photo.jpg";
  makeJpeg(file, 64, 48);
  // An empty string stands for "exiv2 is not here" and switches off the tag comparison at the end.
  const std::string tagsBefore = ovtest::onPath("exiv2") ? exiv2Tags(file) : "";
  // 70000 bytes exceed the 65535 a JPEG segment length can express, so this audio cannot fit in
  // one segment. The second is much shorter, so anything left over from the first would show when
  // it is extracted.
  writeBytes(dir / "first.raw", pattern(70000));
  writeBytes(dir / "second.raw", pattern(123));

  auto r = runNifexif({"audio", "extract", file, dir / "none.raw"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "nifexif: " + file + ": no audio, nothing written\n");
  EXPECT_FALSE(fs::exists(dir / "none.raw"));

  for (const char* audio : {"first.raw", "second.raw"}) {
    SCOPED_TRACE(audio);
    r = runNifexif({"audio", "insert", file, dir / audio});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "written: " + file + " audio " +
                         std::to_string(readFileBytes(dir / audio).size()) + " bytes\n");
    r = runNifexif({"audio", "extract", file, dir / "out.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // the second insert replaces the first audio
    EXPECT_EQ(readFileBytes(dir / "out.raw"), readFileBytes(dir / audio));
  }
  r = runNifexif({"audio", "delete", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted: audio of " + file + "\n");
  r = runNifexif({"audio", "delete", file});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "nifexif: " + file + ": no audio, nothing to do\n");
  r = runNifexif({"info", file});
  EXPECT_NE(r.out.find("flashpix_entries: 0\n"), std::string::npos) << r.out;
  if (!tagsBefore.empty()) {
    EXPECT_EQ(exiv2Tags(file), tagsBefore);
  }
  // nothing but the files this test wrote
  EXPECT_EQ(ovtest::namesIn(dir.path()),
            (std::set<std::string>{"photo.jpg", "first.raw", "second.raw", "out.raw"}));
}

// Works on a copy, so the corpus file stays as it is and can serve as the reference for tags and
// picture data.
TEST(FlashPixCommands, ScreenNailOfTheCameraFileDeleted) {
  const fs::path camera = ovtest::corpusPath("cameras/Minolta_DiMAGE_EX.jpg");
  OV_REQUIRE_CORPUS(camera);
  ScratchDir dir;
  const std::string file = dir / "camera.jpg";
  fs::copy_file(camera, file);
  auto r = runNifexif({"screennail", "delete", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted: screen nail of " + file + "\n");
  r = runNifexif({"screennail", "delete", file});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "nifexif: " + file + ": no screen nail, nothing to do\n");
  if (ovtest::onPath("exiv2")) {
    EXPECT_EQ(exiv2Tags(file), exiv2Tags(camera.string()));
  }
  // The picture data is the camera's own, byte for byte, after its new header segments.
  const std::string before = readFileBytes(camera);
  const std::string after = readFileBytes(file);
  const std::size_t frame = firstTableSegment(before);
  ASSERT_NE(frame, 0u);
  // Keeps the subtraction in the next check from wrapping below zero. With 1000 bytes before and
  // the tables at 300, the last 700 bytes must match; a result of 900 bytes is compared from
  // offset 200.
  ASSERT_GT(after.size(), before.size() - frame);
  // Compared inside EXPECT_TRUE so that a failure does not print the binary picture data.
  EXPECT_TRUE(after.substr(after.size() - (before.size() - frame)) == before.substr(frame));
}

// Most camera files carry an ICC profile in APP2 segments, some of them before the EXIF APP1:
// audio goes in beside it (exiftool reads it back), comes out again and is deleted, and the
// profile stays byte for byte what it was, as this library, exiftool and exiv2 read it.
TEST(FlashPixCommands, AudioRoundTripOnCameraFilesWithAnIccProfile) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("facts.tsv"));
  const std::vector<std::string> cameras = cameraFilesWithIcc();
  // Also catches a list that came out empty because a column of facts.tsv was not found.
  ASSERT_GE(cameras.size(), 3u);
  const bool exiftool = peer("exiftool");
  const bool exiv2 = peer("exiv2");
  auto iccByExiftool = [](const std::string& path) {
    int code = -1;
    return ovtest::runForOutput({"exiftool", "-s", "-icc_profile:all", path}, code);
  };
  // A failed run gives an empty string, which the check on the source file's profile below turns
  // into a failure.
  auto iccByExiv2 = [](const std::string& path) {
    int code = -1;
    std::string out = ovtest::runForOutput({"exiv2", "-pC", path}, code);
    return code == 0 ? out : std::string();
  };
  ScratchDir dir;
  writeBytes(dir / "sound.raw", pattern(90000));
  for (const std::string& camera : cameras) {
    SCOPED_TRACE(camera);
    const std::string source = ovtest::corpusPath(camera).string();
    const std::string file = dir / "camera.jpg";
    // Each camera file takes the place of the one before under the same name.
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    const std::string original = readFileBytes(source);
    // The explicit length 12 keeps the NUL that ends the identifier; built from the literal alone,
    // the string would stop at 11 characters. FPXR with length 5 below works the same way.
    const std::vector<std::string> icc = app2SegmentsWithId(original, std::string("ICC_PROFILE\0", 12));
    ASSERT_FALSE(icc.empty());

    auto r = runNifexif({"audio", "insert", file, dir / "sound.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string now = readFileBytes(file);
    // Equal vectors mean the same number of profile segments, in the same order, with the same
    // bytes.
    EXPECT_EQ(app2SegmentsWithId(now, std::string("ICC_PROFILE\0", 12)), icc);
    EXPECT_FALSE(app2SegmentsWithId(now, std::string("FPXR\0", 5)).empty());
    if (exiftool) {
      const std::string before = iccByExiftool(source);
      // Two empty outputs would also be equal, so the source must first be seen to yield a
      // profile.
      EXPECT_NE(before.find("ProfileClass"), std::string::npos) << before;
      EXPECT_EQ(iccByExiftool(file), before);
      // exiftool finds the FlashPix data too: the audio stream is what was inserted.
      int code = -1;
      const std::string audio =
          ovtest::runForOutput({"exiftool", "-b", "-FlashPix:AudioStream", file}, code);
      EXPECT_TRUE(audio == readFileBytes(dir / "sound.raw")) << audio.size();
    }
    if (exiv2) {
      const std::string before = iccByExiv2(source);
      EXPECT_FALSE(before.empty());
      EXPECT_TRUE(iccByExiv2(file) == before);
      int code = -1;
      const std::string structure = ovtest::runForOutput({"exiv2", "-pS", file}, code);
      EXPECT_EQ(code, 0);
      EXPECT_NE(structure.find("ICC_PROFILE"), std::string::npos) << structure;
      EXPECT_EQ(exiv2Tags(file), exiv2Tags(source));
    }

    r = runNifexif({"audio", "extract", file, dir / "out.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFileBytes(dir / "out.raw") == readFileBytes(dir / "sound.raw"));

    r = runNifexif({"audio", "delete", file});
    ASSERT_EQ(r.status, 0) << r.err;
    now = readFileBytes(file);
    EXPECT_EQ(app2SegmentsWithId(now, std::string("ICC_PROFILE\0", 12)), icc);
    EXPECT_TRUE(app2SegmentsWithId(now, std::string("FPXR\0", 5)).empty());
    if (exiftool) {
      EXPECT_EQ(iccByExiftool(file), iccByExiftool(source));
    }
    if (exiv2) {
      EXPECT_EQ(exiv2Tags(file), exiv2Tags(source));
    }
    // The picture data is the camera's own, byte for byte.
    const std::size_t frame = firstTableSegment(original);
    ASSERT_NE(frame, 0u);
    ASSERT_GT(now.size(), original.size() - frame);
    EXPECT_TRUE(now.substr(now.size() - (original.size() - frame)) == original.substr(frame));
  }
}

// The size given to makeJpeg must come back in the messages of create and extract, and in what
// info reads from the extracted file.
TEST(FlashPixCommands, ExtendedImageDataCreatedAndExtracted) {
  ScratchDir dir;
  const std::string file = dir / "photo.jpg";
  makeJpeg(file, 320, 200);
  auto r = runNifexif({"extended", "extract", file, dir / "none.jpg"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "nifexif: " + file + ": no extended image data, nothing written\n");
  r = runNifexif({"extended", "create", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "written: " + file + " extended image data 320x200\n");
  r = runNifexif({"extended", "extract", file, dir / "preview.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "written: " + dir / "preview.jpg" + " 320x200\n");
  r = runNifexif({"info", dir / "preview.jpg"});
  EXPECT_NE(r.out.find("width: 320\nheight: 200\n"), std::string::npos) << r.out;
}

TEST(FlashPixCommands, RefusalsLeaveTheFileAsItWas) {
  ScratchDir dir;
  const std::string file = dir / "photo.jpg";
  makeJpeg(file, 64, 48);
  writeBytes(dir / "sound.raw", pattern(100));
  writeBytes(dir / "empty.raw", "");
  writeBytes(dir / "text.txt", "not a picture");
  // Taken before the first case. The cases share this one file, so a change made by any of them
  // shows against these bytes.
  const std::string original = readFileBytes(file);
  ::chmod((dir / "photo.jpg").c_str(), 0644);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    bool unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"missing audio", {"audio", "insert", file, dir / "nothing.raw"},
       "nifexif: " + dir / "nothing.raw" + ": No such file or directory\n"},
      {"empty audio", {"audio", "insert", file, dir / "empty.raw"},
       "nifexif: " + dir / "empty.raw" + ": is empty; nothing inserted\n"},
      {"not a JPEG", {"audio", "insert", dir / "text.txt", dir / "sound.raw"},
       "nifexif: " + dir / "text.txt" + ": not a JPEG file\n"},
      {"extract onto itself", {"audio", "extract", file, file},
       "nifexif: " + file + ": is the input file; nothing written\n"},
      {"read-only file", {"audio", "insert", file, dir / "sound.raw"},
       "nifexif: " + file + ": Permission denied\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runNifexif(c.args, c.unprivileged);
    // A refusal gives status 1, unlike the 3 for a file that merely lacks the data asked for.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFileBytes(file), original);
  }
  // The exact set of names shows that no refused command left a temporary or partly written file
  // behind.
  EXPECT_EQ(ovtest::namesIn(dir.path()),
            (std::set<std::string>{"photo.jpg", "sound.raw", "empty.raw", "text.txt"}));
}
