// Batch preparation: the exporter signs in to gallery-service on loopback and prepares N items
// (every second one turned by the host, so that a rotated copy is written for it), then the
// export is stopped before anything is uploaded. Each batch size runs in a process of its own, so
// that its peak resident size is its own; the growth from the small to the large batch, per item,
// shows what the batch keeps per item (the records, nothing of the pictures).
//   bench_prepare --service PATH [--items N] [--small N]
// Prints `name: value unit` lines.
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "ExportMgr.h"
#include "OVSoftwareUpdate.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Files.h"
#include "Platform/Plist.h"
#include "BenchProcess.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"

namespace fs = std::filesystem;

namespace {

using bench::die;
using bench::runAndWait;

// A host with N items: the same picture under N names, every second one shown turned.
class BenchHost : public ExportMgr {
 public:
  BenchHost(std::string folder, std::uint32_t count) : folder_(std::move(folder)), count_(count) {}
  bool respondsTo(ExportMgrOperation op) const override {
    return op == ExportMgrOperation::imagePathAtIndex || op == ExportMgrOperation::imageRotationAtIndex ||
           op == ExportMgrOperation::imageCaptionAtIndex || op == ExportMgrOperation::imageRankingAtIndex;
  }
  std::uint32_t imageCount() const override { return count_; }
  std::optional<std::string> imagePathAtIndex(std::uint32_t i) const override { return path(i); }
  std::optional<std::string> sourcePathAtIndex(std::uint32_t i) const override { return path(i); }
  ExportImageFormat imageFormatAtIndex(std::uint32_t) const override { return 0; }
  std::string getExtensionForImageFormat(ExportImageFormat) const override { return "jpg"; }
  // Odd indexes are turned, which makes count / 2 items rounded down: 125 of 250, 2 of 5.
  // batchInChild expects just that many copies.
  float imageRotationAtIndex(std::uint32_t i) const override { return i % 2 == 1 ? 90.0f : 0.0f; }
  std::optional<std::string> imageCaptionAtIndex(std::uint32_t i) const override {
    return "item " + std::to_string(i);
  }
  int imageRankingAtIndex(std::uint32_t i) const override { return static_cast<int>(i % 6); }
  Platform::UI::Window& window() override { return window_; }
  void cancelExportBeforeBeginning() override { ended = true; }
  std::string hostBundleIdentifier() const override { return "com.example.BenchPhotos"; }
  std::string hostShortVersionString() const override { return "1.0"; }
  // makeItems writes its files under these same names, so the two must change together.
  std::string path(std::uint32_t i) const { return folder_ + "/item" + std::to_string(i) + ".jpg"; }
  bool ended = false;

 private:
  std::string folder_;
  std::uint32_t count_;
  Platform::UI::Window window_{"exportWindow"};
};

// A high-water mark that does not fall when memory is freed. Linux reports it in KiB, which the
// conversions in main rely on.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One batch, in this (child) process: figures written to `fd` as "seconds records copies kib".
void runBatch(const std::string& work, const std::string& locator, std::uint32_t count, int fd) {
  // Both the work folder and its sub-folders are made here. The work folder has to exist before
  // the host's "/../items" path can be resolved through it.
  for (const char* sub : {"home", "config", "data", "state", "tmp"}) fs::create_directories(work + "/" + sub);
  // Set before the first use of the preferences, so that whatever looks up these variables lands
  // in this batch's own folders. The change stays in the child process and does not reach the next
  // batch.
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (work + "/state").c_str(), 1);
  setenv("TMPDIR", (work + "/tmp").c_str(), 1);
  // The preferences are filled before the exporter is constructed: the locator leads to the
  // loopback service, and the next update check is dated well past the present.
  auto& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.set(kOVAlternateServiceLocatorKey, Platform::Plist::string(locator));
  prefs.set(kOVSoftwareUpdateNextCheckDateKey, Platform::Plist::date(Platform::RunLoop::current().now() + 1e7));
  prefs.set(kOVRememberGalleryPasswordKey, Platform::Plist::boolean(false));
  (void)prefs.synchronize();
  // Stands in for a user and records the alerts, which are checked at the end. Declared before the
  // exporter, it is still there when the exporter is destroyed.
  Platform::UI::ScriptedUserInterface ui;
  Platform::UI::ScopedUserInterface scoped(ui);

  // The work folder is root/small or root/large, so both batches read the same pictures in
  // root/items.
  BenchHost host(work + "/../items", count);
  OrvaneGallery_iPhotoExporter exporter(&host);
  // Address and password must match the account that main adds, and they are in the sheet before
  // the view is activated.
  exporter.existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetAddress")
      ->setStringValue("bench@example.com");
  exporter.existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetPassword")
      ->setStringValue("benchpass1");
  exporter.viewWillBeActivated();
  exporter.settingsView().find<Platform::UI::ComboBox>("myAlbumNewName")->setStringValue("Bench");

  // startExport returns once the batch is prepared and its first upload is under way.
  const auto start = std::chrono::steady_clock::now();
  exporter.startExport("");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counted while the export is still under way, before the stop action below.
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(exporter.exportFolderPath())) {
    if (entry.path().filename() != ".lock") ++copies;  // the export's own lock is no copy
  }
  const auto* bar = exporter.progressSheet().find<Platform::UI::ProgressIndicator>("myProgressBar");
  // The bar's maximum is expected to be one more than the number of records: 251 for 250 items.
  // batchInChild ends the benchmark if the result differs from the count.
  const long records = static_cast<long>(bar->maxValue()) - 1;
  exporter.myProgressStopAction(nullptr);
  // An alert ends the child before it writes any figures; the parent then finds no line to read
  // and reports a failed batch.
  if (!ui.alerts().empty()) die("unexpected alert: " + ui.alerts()[0].alert.title + ": " + ui.alerts()[0].alert.message);
  // The order of the four numbers must match the fscanf in batchInChild.
  const std::string figures = std::to_string(seconds) + " " + std::to_string(records) + " " + std::to_string(copies) +
                              " " + std::to_string(peakResidentKiB()) + "\n";
  if (write(fd, figures.data(), figures.size()) < 0) _exit(1);
}

// The figures as a child reports them: the time startExport took, the records and copies counted,
// and the peak resident size in KiB.
struct Figures {
  double seconds = 0;
  long records = 0, copies = 0, kib = 0;
};

// Forks a child for one batch and reads its single line of figures through a pipe. The result is
// returned only if the line is complete, the child exited with 0 and the counts are right.
Figures batchInChild(const std::string& work, const std::string& locator, std::uint32_t count) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    runBatch(work, locator, count, fds[1]);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  // With the parent's write end left open, the read below would wait forever for a child that died
  // without writing.
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  Figures f;
  if (std::fscanf(in, "%lf %ld %ld %ld", &f.seconds, &f.records, &f.copies, &f.kib) != 4) die("a batch failed");
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a batch failed");
  // For 1000 items this asks for 1000 records, and the next check for 500 copies, so a batch that
  // skipped work yields no time or memory figure.
  if (f.records != static_cast<long>(count)) die("the batch holds " + std::to_string(f.records) + " records");
  if (f.copies != static_cast<long>(count / 2)) die("the batch wrote " + std::to_string(f.copies) + " copies");
  return f;
}

// The item picture, made in a child process so that libvips stays out of the batches' figures.
void makeItems(const std::string& folder, std::uint32_t count) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (VIPS_INIT("bench_prepare") != 0) _exit(1);
    VipsImage *xyz = nullptr, *rgb = nullptr, *bytes = nullptr;
    // vips_xyz gives two bands holding each pixel's x and y; a constant third band of 64 makes
    // three. The cast to 8 bits clips, so coordinates above 255 become 255.
    if (vips_xyz(&xyz, 1600, 1200, nullptr) || vips_bandjoin_const1(xyz, &rgb, 64, nullptr) ||
        vips_cast_uchar(rgb, &bytes, nullptr)) {
      _exit(1);
    }
    // Orientation 1 means upright, so the only turn comes from the host's angle.
    vips_image_set_int(bytes, "orientation", 1);
    const std::string first = folder + "/item0.jpg";
    if (vips_image_write_to_file(bytes, first.c_str(), "Q", 85, nullptr)) _exit(1);
    // The picture is encoded once and then copied, so all items have the same bytes and size.
    for (std::uint32_t i = 1; i < count; ++i) {
      fs::copy_file(first, folder + "/item" + std::to_string(i) + ".jpg", fs::copy_options::overwrite_existing);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cannot make the item pictures");
}

}  // namespace

int main(int argc, char** argv) {
  bench::programName() = "bench_prepare";
  std::string service;
  std::uint32_t items = 1000;
  std::uint32_t small = 250;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) service = argv[++i];
    else if (a == "--items" && i + 1 < argc) items = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--small" && i + 1 < argc) small = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else die("usage: bench_prepare --service PATH [--items N] [--small N]");
  }
  // The last figure divides by items - small, both unsigned: equal values would divide by zero and
  // a larger small would wrap round.
  if (service.empty() || small == 0 || items <= small) die("usage: bench_prepare --service PATH [--items N] [--small N]");

  const auto tmp = Platform::temporaryFolder();
  if (!tmp) die("no temporary folder");
  std::string root = *tmp + "/ov-bench-prepare-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on root holds the real folder name.
  if (!mkdtemp(root.data())) die("mkdtemp failed");
  const std::string data = root + "/data";
  fs::create_directories(data);
  fs::create_directories(root + "/items");
  // The account goes into the data folder before the service is started on it. Quiet, so that the
  // command's output does not mix with the figures.
  if (runAndWait({service, "add-account", "bench@example.com", "--password-stdin", "--data", data}, "benchpass1\n", true) != 0) {
    die("add-account failed");
  }
  // Made for the larger batch; the small one uses the first of them.
  makeItems(root + "/items", items);
  const auto itemBytes = fs::file_size(root + "/items/item0.jpg");

  Figures smallRun, largeRun;
  {
    // The block ends the service, and waits for it, before its data folder is removed. The batches
    // run one after the other.
    bench::Service gallery(service, data, 4);
    smallRun = batchInChild(root + "/small", gallery.locator(), small);
    largeRun = batchInChild(root + "/large", gallery.locator(), items);
  }
  std::error_code ec;
  // With an error code, a folder that cannot be removed does not throw, and the figures are still
  // printed.
  fs::remove_all(root, ec);

  std::printf("prepare_items: %u items\n", items);
  std::printf("prepare_item_size: %.1f KiB\n", static_cast<double>(itemBytes) / 1024.0);
  std::printf("prepare_time_per_item: %.3f ms\n", largeRun.seconds * 1000.0 / items);
  std::printf("prepare_time_per_item_small_batch: %.3f ms\n", smallRun.seconds * 1000.0 / small);
  std::printf("prepare_peak_memory: %.1f MiB\n", static_cast<double>(largeRun.kib) / 1024.0);
  std::printf("prepare_peak_memory_small_batch: %.1f MiB\n", static_cast<double>(smallRun.kib) / 1024.0);
  // Subtracting the two peaks cancels what both batches need regardless of size. With 1000 and 250
  // items, 3000 KiB more is 3000 * 1024 / 750 = 4096 bytes per item.
  std::printf("prepare_memory_growth_per_item: %.0f bytes\n",
              static_cast<double>(largeRun.kib - smallRun.kib) * 1024.0 / (items - small));
  return 0;
}
