// Automatic rotation of a 24-megapixel EXIF JPEG with orientation 6 (new thumbnail included):
// `nifexif rotate` against `jpegtran -rotate 90 -copy all` and `exiftran -a -g`, each as a whole
// process in the same run. Prints the best of ROUNDS wall-clock times, the ratios, the processor
// time (user + system) of each tool's fastest round, and the peak resident memory of each tool
// (the largest over its rounds), both from wait4's rusage:
//   rotate_s, jpegtran_s, exiftran_s, rotate_vs_jpegtran_ratio, rotate_vs_exiftran_ratio,
//   rotate_cpu_s, jpegtran_cpu_s, exiftran_cpu_s,
//   rotate_peak_rss_mb, jpegtran_peak_rss_mb, exiftran_peak_rss_mb
// and, for the same file with its frame header made to claim 12000 x 12000 and its data cut after
// the first scan header (which nifexif must refuse), rotate_forged_frame_s and
// rotate_forged_frame_peak_rss_mb.
// Wall-clock time minus processor time is mostly waiting for the disk: only nifexif syncs its
// output before renaming it into place.
// The test image (6000 x 4000, a gradient with noise, quality 90, 4:2:0, an EXIF APP1 with
// orientation 6) is made through the library's handle API.
// Usage: bench_rotate_vs_peers NIFEXIF_BINARY [ROUNDS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BenchProcess.h"
#include "ExifTagList.h"
#include "nifexif.h"


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kWidth = 6000;
constexpr unsigned kHeight = 4000;
constexpr unsigned kBand = 16;  // rows handed to the encoder per call

// Makes the test image at `path` (kWidth x kHeight unless told): an EXIF image with orientation 6
// whose pixels are a vertical
// gray gradient in green under a fixed pseudo-random noise (shifted on every row), so the
// entropy-coded data has the size of a camera picture rather than of a flat one.
bool makeSource(const fs::path& path, unsigned width = kWidth, unsigned height = kHeight) {
  std::vector<unsigned char> noise(width * 3);
  uint32_t state = 0x2545F491u;
  for (unsigned char& b : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<unsigned char>(state >> 24);
  }
  NIFExifImageInfo info;
  info.width = width;
  info.height = height;
  info.numComponents = 3;
  NIFExifImageHandle h;
  if (NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 1, 0, nullptr, 0,
                               0) != 0) {
    return false;
  }
  bool ok = NIFEXIF_SetJPEGQuality(&h, 90) == 0;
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

  std::vector<unsigned char> band(static_cast<std::size_t>(width) * 3 * kBand);
  for (unsigned y0 = 0; ok && y0 < height; y0 += kBand) {
    const unsigned rows = std::min(kBand, height - y0);
    for (unsigned r = 0; r < rows; ++r) {
      const unsigned y = y0 + r;
      const std::size_t shift = (y * 7) % 97;
      unsigned char* row = band.data() + static_cast<std::size_t>(r) * width * 3;
      std::rotate_copy(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(shift),
                       noise.end(), row);
      const unsigned g = y * 255 / height;
      for (std::size_t i = 1; i < static_cast<std::size_t>(width) * 3; i += 3) {
        row[i] = static_cast<unsigned char>(((row[i] >> 2) + g) & 0xFF);
      }
    }
    NIFImageDesc* desc = getNifImageDesc(width, rows, band.data(), 3, 3, width * 3,
                                         MyColorRGB, 0);
    unsigned short written = 0;
    ok = desc != nullptr && NIFEXIF_WriteScanLines(&h, desc, static_cast<unsigned short>(rows),
                                                   &written, nullptr) == 0 &&
         written == rows;
    releaseNifImageDesc(desc);
  }
  ok = NIFEXIF_Close(&h, nullptr) == 0 && ok;
  if (!ok) return false;

  // The image must read back as an EXIF image that asks for a quarter turn.
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo back;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &back, NIFOpenModeReadOnly, &h) != 0) {
    return false;
  }
  short o = 0;
  ok = type == NIFExifFileTypeExif && back.width == width && back.height == height &&
       NIFEXIF_GetRotation(&h, o) == 0 && o == 6;
  NIFEXIF_Close(&h, nullptr);
  return ok;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  long peakKb = 0;
};

// Runs argv (no shell; output discarded) and measures it as a whole process.
Run runTimed(const std::vector<std::string>& args) {
  Run run;
  const auto t0 = Clock::now();
  const pid_t pid = bench::spawnQuiet(args);
  if (pid < 0) return run;
  int status = 0;
  struct rusage usage {};
  const pid_t done = wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.peakKb = usage.ru_maxrss;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.ok = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Writes `source` with its frame header claiming 12000 x 12000 and nothing after its first scan
// header but the end of image. False when the file has no frame or scan header.
bool forgeFrame(const fs::path& source, const fs::path& forged) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<unsigned char> f;
  unsigned char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
    f.insert(f.end(), buffer, buffer + n);
  }
  std::fclose(in);
  std::size_t pos = 2;
  bool frame = false;
  while (pos + 4 <= f.size() && f[pos] == 0xFF) {
    const std::size_t length = static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3];
    if (f[pos + 1] == 0xC0 && pos + 9 <= f.size()) {
      f[pos + 5] = f[pos + 7] = 12000 >> 8;
      f[pos + 6] = f[pos + 8] = 12000 & 0xFF;
      frame = true;
    }
    if (f[pos + 1] == 0xDA) {
      f.resize(pos + 2 + length);
      f.push_back(0xFF);
      f.push_back(0xD9);
      std::FILE* out = std::fopen(forged.c_str(), "wb");
      if (out == nullptr) return false;
      const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
      return std::fclose(out) == 0 && ok && frame;
    }
    pos += 2 + length;
  }
  return false;
}

struct Figure {
  double best = 0;
  double bestCpu = 0;  // of the fastest round
  long peakKb = 0;
};

// Best time and largest peak over `rounds` runs, each on a fresh copy of the source (so no tool
// sees another's output) and with the output removed first. False when a run fails or produces
// nothing.
bool measure(const char* name, const std::vector<std::string>& args, const fs::path& source,
             const fs::path& input, const fs::path& output, int rounds, Figure& figure) {
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove(output, ec);
    fs::copy_file(source, input, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy the source: %s\n", ec.message().c_str());
      return false;
    }
    const Run run = runTimed(args);
    if (!run.ok || !fs::exists(output) || fs::file_size(output) == 0) {
      std::fprintf(stderr, "%s failed (is it installed? scripts/install-deps --with-peers)\n",
                   name);
      return false;
    }
    if (round == 0 || run.seconds < figure.best) {
      figure.best = run.seconds;
      figure.bestCpu = run.cpuSeconds;
    }
    figure.peakKb = std::max(figure.peakKb, run.peakKb);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NIFEXIF_BINARY [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string nifexif = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::string pattern = (fs::temp_directory_path() / "bench-rotate-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  // The forged frame first, while this process is still small: the child's peak resident
  // memory as wait4 reports it includes what the parent held when it was spawned.
  const fs::path small = work / "small.jpg";
  const fs::path forged = work / "forged.jpg", forgedOut = work / "forged-out.jpg";
  if (!makeSource(small, 64, 48) || !forgeFrame(small, forged)) {
    std::fprintf(stderr, "cannot make the forged frame\n");
    return 1;
  }
  // Refused (exit 1, nothing written) before anything is allocated.
  const Run refused = runTimed({nifexif, "rotate", forged.string(), forgedOut.string()});
  if (refused.ok || fs::exists(forgedOut)) {
    std::fprintf(stderr, "nifexif rotated a frame its bytes cannot hold\n");
    return 1;
  }

  const fs::path source = work / "source.jpg";
  const fs::path input = work / "in.jpg";
  if (!makeSource(source)) {
    std::fprintf(stderr, "cannot make the test image\n");
    return 1;
  }

  const fs::path ours = work / "out.jpg", jt = work / "jt.jpg", ex = work / "ex.jpg";
  Figure o, j, e;
  if (!measure("nifexif rotate", {nifexif, "rotate", input.string(), ours.string()}, source,
               input, ours, rounds, o) ||
      !measure("jpegtran",
               {"jpegtran", "-rotate", "90", "-copy", "all", "-outfile", jt.string(),
                input.string()},
               source, input, jt, rounds, j) ||
      !measure("exiftran", {"exiftran", "-a", "-g", "-o", ex.string(), input.string()}, source,
               input, ex, rounds, e)) {
    return 1;
  }

  std::printf("rotate_source_mb: %.1f MB\n",
              static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0));
  std::printf("rotate_s: %.3f s\njpegtran_s: %.3f s\nexiftran_s: %.3f s\n", o.best, j.best,
              e.best);
  std::printf("rotate_vs_jpegtran_ratio: %.2f x\nrotate_vs_exiftran_ratio: %.2f x\n",
              o.best / j.best, o.best / e.best);
  std::printf("rotate_cpu_s: %.3f s\njpegtran_cpu_s: %.3f s\nexiftran_cpu_s: %.3f s\n", o.bestCpu,
              j.bestCpu, e.bestCpu);
  std::printf("rotate_peak_rss_mb: %.1f MB\njpegtran_peak_rss_mb: %.1f MB\n"
              "exiftran_peak_rss_mb: %.1f MB\n",
              static_cast<double>(o.peakKb) / 1024.0, static_cast<double>(j.peakKb) / 1024.0,
              static_cast<double>(e.peakKb) / 1024.0);
  std::printf("rotate_forged_frame_s: %.3f s\nrotate_forged_frame_peak_rss_mb: %.1f MB\n",
              refused.seconds, static_cast<double>(refused.peakKb) / 1024.0);
  return 0;
}
