// The rotation step of the exporter's batch preparation on small photos: N turned EXIF photos
// (640 x 480, 4:2:0, orientation 6, a 160 x 120 thumbnail, about 48 KiB each, each its own
// pixels) are turned through rotateJPEGFile in this one process, as the batch turns them, against
// `jpegtran -rotate 90 -copy all` run once per file, as a peer tool is run on a batch (its process
// start is part of what a batch pays for it; libjpeg has no lossless transform in its public
// API to call in process). Both write into a fresh folder on the same file system as the sources.
// Prints the best of ROUNDS for each and their ratio:
//   prepare_rotate_items, prepare_rotate_item_size, prepare_rotate_time_per_item,
//   prepare_jpegtran_time_per_item, prepare_rotate_vs_jpegtran_ratio
// Usage: bench_prepare_rotate [--items N] [--rounds N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BenchProcess.h"
#include "ExifTagList.h"
#include "Platform/Files.h"
#include "RotateImage.h"
#include "nifexif.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
constexpr unsigned kQuality = 88;  // lands the files near 48 KiB
constexpr unsigned kBand = 16;

// One photo at `path`: a colour gradient under low pseudo-random noise seeded by `seed` (so
// every photo codes differently), orientation 6, and a thumbnail made from the written image.
bool makePhoto(const fs::path& path, uint32_t seed) {
  std::vector<unsigned char> noise(kWidth * 3);
  uint32_t state = 0x2545F491u ^ (seed * 0x9E3779B9u);
  if (state == 0) state = 1;
  for (unsigned char& b : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<unsigned char>(state >> 24);
  }
  NIFExifImageInfo info;
  info.width = kWidth;
  info.height = kHeight;
  info.numComponents = 3;
  NIFExifImageHandle h;
  if (NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 1, 0, nullptr, 0, 0) != 0) {
    return false;
  }
  bool ok = NIFEXIF_SetJPEGQuality(&h, kQuality) == 0;
  ExifTagEntry orientation;
  orientation.tag = 274;
  orientation.type = kExifTypeShort;
  orientation.count = 1;
  orientation.location = ExifTagLocationIFD0;
  orientation.action = kExifActionReplace;
  orientation.value = std::make_unique<unsigned char[]>(2);
  const uint16_t six = 6;
  std::memcpy(orientation.value.get(), &six, 2);
  ok = ok && NIFEXIF_SetGenericTag(&h, &orientation) == 0;
  std::vector<unsigned char> band(static_cast<std::size_t>(kWidth) * 3 * kBand);
  for (unsigned y0 = 0; ok && y0 < kHeight; y0 += kBand) {
    const unsigned rows = std::min(kBand, kHeight - y0);
    for (unsigned r = 0; r < rows; ++r) {
      const unsigned y = y0 + r;
      const std::size_t shift = (y * 7 + seed) % 97;
      unsigned char* row = band.data() + static_cast<std::size_t>(r) * kWidth * 3;
      std::rotate_copy(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(shift), noise.end(), row);
      // A gradient down and across under noise of a sixteenth of the range.
      for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * 3; ++i) {
        const unsigned g = (y * 160 / kHeight + static_cast<unsigned>(i / 3) * 64 / kWidth + (i % 3) * 24);
        row[i] = static_cast<unsigned char>((row[i] >> 4) + g);
      }
    }
    NIFImageDesc* desc = getNifImageDesc(kWidth, rows, band.data(), 3, 3, kWidth * 3, MyColorRGB, 0);
    unsigned short written = 0;
    ok = desc != nullptr &&
         NIFEXIF_WriteScanLines(&h, desc, static_cast<unsigned short>(rows), &written, nullptr) == 0 &&
         written == rows;
    releaseNifImageDesc(desc);
  }
  ok = NIFEXIF_Close(&h, nullptr) == 0 && ok;
  if (!ok) return false;

  // The thumbnail, made from the image as written.
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo back;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &back, NIFOpenModeReadWrite, &h) != 0) return false;
  ok = type == NIFExifFileTypeExif && NIFEXIF_CreateThumbnail(&h, 160, 120, 90) == 0;
  ok = NIFEXIF_Close(&h, nullptr) == 0 && ok;
  if (!ok) return false;

  // It must read back as an EXIF image with a thumbnail that asks for a quarter turn.
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &back, NIFOpenModeReadOnly, &h) != 0) return false;
  short o = 0;
  NIFExifImageInfo thumb;
  thumb.numComponents = 3;
  unsigned char exists = 0;
  ok = type == NIFExifFileTypeExif && back.width == kWidth && back.height == kHeight &&
       NIFEXIF_GetRotation(&h, o) == 0 && o == 6 &&
       NIFEXIF_GetAPP1ThumbnailInfo(&h, &thumb, &exists, nullptr, nullptr) == 0 && exists != 0;
  NIFEXIF_Close(&h, nullptr);
  return ok;
}

std::string source(const fs::path& folder, unsigned i) {
  return (folder / ("photo" + std::to_string(i) + ".jpg")).string();
}

// A fresh, empty output folder for one round.
fs::path freshFolder(const fs::path& root, const char* name) {
  const fs::path folder = root / name;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  return folder;
}

double rotateRound(const fs::path& root, const fs::path& photos, unsigned items) {
  const fs::path out = freshFolder(root, "rotated");
  std::vector<std::string> targets;
  targets.reserve(items);
  for (unsigned i = 0; i < items; ++i) targets.push_back(source(out, i));
  const auto start = Clock::now();
  for (unsigned i = 0; i < items; ++i) {
    // 90 degrees on a photo whose orientation is 6: the turn its orientation asks for.
    if (!rotateJPEGFile(source(photos, i), targets[i], 90)) die("rotateJPEGFile failed on " + source(photos, i));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double jpegtranRound(const fs::path& root, const fs::path& photos, unsigned items) {
  const fs::path out = freshFolder(root, "jpegtran");
  const auto start = Clock::now();
  for (unsigned i = 0; i < items; ++i) {
    const pid_t pid = bench::spawnQuiet(
        {"jpegtran", "-rotate", "90", "-copy", "all", "-outfile", source(out, i), source(photos, i)});
    if (pid < 0) die("cannot run jpegtran");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("jpegtran failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::programName() = "bench_prepare_rotate";
  unsigned items = 1000;
  unsigned rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) items = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = static_cast<unsigned>(std::stoul(argv[++i]));
    else die("usage: bench_prepare_rotate [--items N] [--rounds N]");
  }
  if (items == 0 || rounds == 0) die("usage: bench_prepare_rotate [--items N] [--rounds N]");

  const auto tmp = Platform::temporaryFolder();
  if (!tmp) die("no temporary folder");
  std::string made = *tmp + "/ov-bench-prepare-rotate-XXXXXX";
  if (!mkdtemp(made.data())) die("mkdtemp failed");
  const fs::path root = made;
  const fs::path photos = root / "photos";
  fs::create_directories(photos);
  std::uintmax_t bytes = 0;
  for (unsigned i = 0; i < items; ++i) {
    if (!makePhoto(source(photos, i), i + 1)) die("cannot make the test photos");
    bytes += fs::file_size(source(photos, i));
  }

  // Alternating rounds, so that a busy spell of the machine falls on both.
  double rotate = 1e30, jpegtran = 1e30;
  for (unsigned r = 0; r < rounds; ++r) {
    rotate = std::min(rotate, rotateRound(root, photos, items));
    jpegtran = std::min(jpegtran, jpegtranRound(root, photos, items));
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("prepare_rotate_items: %u items\n", items);
  std::printf("prepare_rotate_item_size: %.1f KiB\n", static_cast<double>(bytes) / items / 1024.0);
  std::printf("prepare_rotate_time_per_item: %.3f ms\n", rotate * 1000.0 / items);
  std::printf("prepare_jpegtran_time_per_item: %.3f ms\n", jpegtran * 1000.0 / items);
  std::printf("prepare_rotate_vs_jpegtran_ratio: %.2f x\n", rotate / jpegtran);
  return 0;
}
