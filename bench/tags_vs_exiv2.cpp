// Tag reading speed over the camera corpus:
//   tags_in_process_us_per_file  open + getTagList + rotation query + close, in this process
//   tags_process_us_per_file     one `nifexif tags FILE` process per file
//   exiv2_process_us_per_file    one `exiv2 -pv FILE` process per file, in the same run
//   tags_vs_exiv2_ratio          the two process figures divided (lower is faster)
//   tags_many_us_per_file        one `nifexif tags F1 ... FN` process over kManyFiles links to
//                                the corpus files (repeated), per file, best round
//   exiv2_many_us_per_file       one `exiv2 -pv F1 ... FN` process over the same list
//   tags_many_vs_exiv2_ratio     the two many-file figures divided (lower is faster)
// Usage: bench_tags_vs_exiv2 CORPUS_DIR NIFEXIF_BINARY [ROUNDS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "ExifTagList.h"
#include "nifexif.h"


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs argv with output discarded; true when it exited with status 0.
bool runQuiet(const std::vector<std::string>& args) {
  const pid_t pid = bench::spawnQuiet(args);
  if (pid < 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Median of the per-round figures: steadier than the mean on a shared machine.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double usPerFile(Clock::duration d, std::size_t files) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(files);
}

// Files in the one-process-for-many-files comparison.
constexpr std::size_t kManyFiles = 1000;

// A fresh folder under the temporary folder, removed with its contents by the destructor.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "bench-tags-many-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// kManyFiles symbolic links in `folder` to the corpus files, repeated in turn; the argument list
// `prefix` followed by their paths.
std::vector<std::string> manyFileArgs(const std::vector<std::string>& files, const fs::path& folder,
                                      std::vector<std::string> prefix) {
  for (std::size_t i = 0; i < kManyFiles; ++i) {
    const fs::path& target = files[i % files.size()];
    char number[16];
    std::snprintf(number, sizeof number, "%04zu-", i);
    const fs::path link = folder / (number + fs::path(target).filename().string());
    fs::create_symlink(fs::absolute(target), link);
    prefix.push_back(link.string());
  }
  return prefix;
}

// Wall-clock time of one run of args; status: its exit status (-1 when it did not exit).
Clock::duration timeRun(const std::vector<std::string>& args, int& status) {
  const auto start = Clock::now();
  const pid_t pid = bench::spawnQuiet(args);
  int w = 0;
  status = pid >= 0 && waitpid(pid, &w, 0) == pid && WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR NIFEXIF_BINARY [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string nifexif = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(dir)) files.push_back(f.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no files in %s\n", dir.c_str());
    return 1;
  }

  std::vector<double> inProcess, ours, theirs;
  std::size_t tags = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (const std::string& f : files) {
      NIFExifImageHandle h;
      NIFExifFileType type;
      NIFExifImageInfo info;
      if (NIFEXIF_OpenByFileName(f.c_str(), &type, &info, NIFOpenModeReadOnly, &h) == 0) {
        if (h.isExif) {
          ExifTagList list;
          NIFEXIF_GetTagList(&h, &list);
          tags += static_cast<std::size_t>(list.count);
        }
        short orientation = 0;
        NIFEXIF_GetRotation(&h, orientation);
      }
      NIFEXIF_Close(&h, nullptr);
    }
    inProcess.push_back(usPerFile(Clock::now() - t0, files.size()));

    // the two programs alternate file by file, so both see the same machine state
    Clock::duration a{}, b{};
    for (const std::string& f : files) {
      auto s = Clock::now();
      if (!runQuiet({nifexif, "tags", f})) std::fprintf(stderr, "nifexif failed on %s\n", f.c_str());
      a += Clock::now() - s;
      s = Clock::now();
      runQuiet({"exiv2", "-pv", f});  // exiv2 exits non-zero on some files; the time still counts
      b += Clock::now() - s;
    }
    ours.push_back(usPerFile(a, files.size()));
    theirs.push_back(usPerFile(b, files.size()));
  }
  // one process over many files: start-up is paid once, so this is the reading itself
  TempFolder folder;
  std::vector<std::string> ourMany = manyFileArgs(files, folder.path, {nifexif, "tags"});
  std::vector<std::string> theirMany = ourMany;
  theirMany[0] = "exiv2";
  theirMany[1] = "-pv";
  Clock::duration bestOurs = Clock::duration::max(), bestTheirs = Clock::duration::max();
  for (int round = 0; round < rounds; ++round) {
    int status = 0;
    bestOurs = std::min(bestOurs, timeRun(ourMany, status));
    if (status != 0) {
      std::fprintf(stderr, "nifexif tags over %zu files exited with %d\n", kManyFiles, status);
      return 1;
    }
    // exiv2 exits non-zero when some file has no metadata; the time still counts
    bestTheirs = std::min(bestTheirs, timeRun(theirMany, status));
    if (status < 0) {
      std::fprintf(stderr, "exiv2 -pv over %zu files did not exit normally\n", kManyFiles);
      return 1;
    }
  }
  const double manyOurs = usPerFile(bestOurs, kManyFiles);
  const double manyTheirs = usPerFile(bestTheirs, kManyFiles);

  std::printf("files: %zu files\n", files.size());
  std::printf("tags_read: %zu tags\n", tags / static_cast<std::size_t>(rounds));
  std::printf("tags_in_process_us_per_file: %.1f us\n", median(inProcess));
  std::printf("tags_process_us_per_file: %.1f us\n", median(ours));
  std::printf("exiv2_process_us_per_file: %.1f us\n", median(theirs));
  std::printf("tags_vs_exiv2_ratio: %.2f x\n", median(ours) / median(theirs));
  std::printf("many_files: %zu files\n", kManyFiles);
  std::printf("tags_many_us_per_file: %.1f us\n", manyOurs);
  std::printf("exiv2_many_us_per_file: %.1f us\n", manyTheirs);
  std::printf("tags_many_vs_exiv2_ratio: %.2f x\n", manyOurs / manyTheirs);
  return 0;
}
