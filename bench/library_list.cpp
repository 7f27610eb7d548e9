// A photo manager's library as gallery-export's item source, without the per-file checks: the
// library opened (read-only, every row read in one read transaction), its collections listed, one
// collection selected, and its items handed over to the host's ExportMgr with the album-name
// choices; the hand-over is walked through the accessors that need no file (the source paths and
// the album names), since the others look at each file at its turn. Prints the best time of the
// rounds and the process's peak resident memory.
//
// Usage: bench_library_list --library SOURCE --collection NAME [--rounds N] [--expect ITEMS]
//        [--suffix TEXT]   (TEXT goes after each figure's name, e.g. "_darktable")
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "FileExportMgr.h"
#include "PhotoLibrary.h"

using namespace gallery_export;

int main(int argc, char** argv) {
  bench::programName() = "bench_library_list";
  std::string library, collection, suffix;
  int rounds = 5;
  long expect = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--library") library = value;
    else if (option == "--collection") collection = value;
    else if (option == "--rounds") rounds = std::atoi(value.c_str());
    else if (option == "--expect") expect = std::atol(value.c_str());
    else if (option == "--suffix") suffix = value;
    else bench::die("unknown option " + option);
  }
  if (library.empty() || collection.empty() || rounds < 1) {
    bench::die("usage: bench_library_list --library SOURCE --collection NAME [--rounds N] [--expect ITEMS]");
  }
  std::string error;
  const std::optional<LibrarySource> source = parseLibrarySource(library, &error);
  if (!source) bench::die(error);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long baseline = usage.ru_maxrss;
  double best = 0;
  std::size_t items = 0, collections = 0, walked = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<PhotoLibrary> opened = PhotoLibrary::open(*source, &error);
    if (!opened) bench::die(error);
    std::vector<std::string> albumNames;
    for (const LibraryCollection& c : opened->collections()) albumNames.push_back(c.name);
    LibrarySelection selection;
    if (!opened->select(collection, false, &selection, &error)) bench::die(error);
    items = selection.items.size();
    collections = albumNames.size();
    FileExportMgr mgr(std::move(selection.items), nullptr);
    mgr.setAlbumNames(std::move(albumNames));
    walked = 0;
    for (std::uint32_t i = 0; i < mgr.imageCount(); ++i) walked += mgr.sourcePathAtIndex(i).value_or("").size();
    for (std::uint32_t i = 0; i < mgr.albumCount(); ++i) walked += mgr.albumNameAtIndex(i).value_or("").size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (round == 0 || ms < best) best = ms;
  }
  if (expect >= 0 && static_cast<long>(items) != expect) {
    bench::die("the collection handed over " + std::to_string(items) + " items, not " + std::to_string(expect));
  }
  if (walked == 0) bench::die("nothing was handed over");
  getrusage(RUSAGE_SELF, &usage);
  std::printf("library_items%s: %zu items (%zu collections)\n", suffix.c_str(), items, collections);
  std::printf("library_list_ms%s: %.1f ms\n", suffix.c_str(), best);
  std::printf("library_peak_rss_mb%s: %.1f MB\n", suffix.c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("library_rss_growth_mb%s: %.1f MB\n", suffix.c_str(),
              static_cast<double>(usage.ru_maxrss - baseline) / 1024.0);
  return 0;
}
