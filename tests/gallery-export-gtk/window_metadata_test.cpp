// The captions and ratings of the window's items read from their files off the main thread: the
// reads run in the workers, the values arrive in the order the items were added, what the user
// entered before they arrived stays, and an export started before they arrived sends the files'
// own values.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ExportItems.h"
#include "FileExportMgr.h"
#include "ItemMetadata.h"
#include "SampleMedia.h"

namespace fs = std::filesystem;
using gallery_export::ExportItem;
using gallery_export::MediaKind;
using namespace gallery_export_gtk;

namespace {

// Runs the default main context until `done` or the deadline (a test that fails does not hang).
bool iterateUntil(const std::function<bool()>& done, double seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

// A reader that holds every read until released, and records the threads it ran on. A hold
// gives up after a while (and says so), so that a read made where it must not be fails the test
// instead of hanging it.
struct HeldReader {
  static constexpr std::chrono::seconds kGiveUp{20};
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  std::vector<std::thread::id> threads;
  // The item whose read is held until all the others are done, if any.
  std::optional<std::string> heldPath;
  int finished = 0;
  int others = 0;
  bool gaveUp = false;

  FileMetadata read(const ExportItem& item) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    ++started;
    changed.notify_all();
    if (heldPath) {
      if (item.path == *heldPath && !changed.wait_for(lock, kGiveUp, [&] { return finished == others; })) gaveUp = true;
    } else if (!changed.wait_for(lock, kGiveUp, [&] { return released; })) {
      gaveUp = true;
    }
    ++finished;
    changed.notify_all();
    lock.unlock();
    return readFileMetadata(item);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGiveUp, [&] { return started >= n; });
  }
};

class WindowFileMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ov-window-metadata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A JPEG holding `caption` (EXIF ImageDescription) and `rating` (XMP).
  ExportItem picture(const std::string& name, std::optional<std::string> caption, std::optional<int> rating) {
    gallery_export::SampleJPEG sample;
    sample.width = 64;
    sample.height = 48;
    sample.description = std::move(caption);
    sample.xmpRating = rating;
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(gallery_export::writeSampleJPEG(path, sample, &error)) << error;
    return ExportItem{path, {}, {}, {}, {}, MediaKind::Picture, {}};
  }
  fs::path dir_;
};

// Every read runs in a worker; the values arrive on the main thread in the order of the items,
// even when the first file is the last one read; the main loop runs meanwhile.
TEST_F(WindowFileMetadata, ReadsRunInTheWorkersAndArriveInOrder) {
  constexpr int kItems = 40;
  std::vector<ExportItem> items;
  for (int i = 0; i < kItems; ++i) items.push_back(picture(std::to_string(i) + ".jpg", "Caption " + std::to_string(i), i % 6));
  HeldReader reader;
  reader.heldPath = items[0].path;
  reader.others = kItems - 1;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::size_t> shown;
  bool shownOffMain = false;
  ItemMetadataFiller filler(
      items, 3, [&](const ExportItem& item) { return reader.read(item); },
      [&](std::size_t index, MetadataFilled filled) {
        if (std::this_thread::get_id() != mainThread) shownOffMain = true;
        EXPECT_TRUE(filled.caption && filled.rating) << index;
        shown.push_back(index);
      });
  for (int i = 0; i < kItems; ++i) EXPECT_TRUE(filler.add(static_cast<std::size_t>(i)));
  // add() never reads: the values are not there yet when it returns.
  EXPECT_FALSE(items[kItems - 1].caption) << "a file was read while the item was added";

  ASSERT_TRUE(iterateUntil([&] { return shown.size() == kItems; })) << shown.size() << " shown";
  std::vector<std::size_t> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::size_t>(i);
  EXPECT_EQ(shown, expected);
  EXPECT_FALSE(shownOffMain);
  EXPECT_EQ(filler.outstanding(), 0u);
  EXPECT_FALSE(reader.gaveUp) << "the first file was not read while the others were";
  ASSERT_EQ(reader.threads.size(), std::size_t{kItems});
  for (const std::thread::id& id : reader.threads) EXPECT_NE(id, mainThread) << "a file was read on the main thread";
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(items[static_cast<std::size_t>(i)].caption, "Caption " + std::to_string(i));
    EXPECT_EQ(items[static_cast<std::size_t>(i)].rating, i % 6);
  }
}

// What the user enters before the file's values arrive stays (each field on its own); the fields
// left alone take the file's values; a photo manager's item and a movie are never read.
TEST_F(WindowFileMetadata, AnEditMadeBeforeTheValuesArriveWins) {
  struct Case {
    const char* name;
    std::optional<std::string> editedCaption;  // what the user typed, if anything
    std::optional<int> editedRating;
    std::optional<std::string> caption;  // the item's after delivery
    std::optional<int> rating;
    bool captionFilled;
    bool ratingFilled;
  };
  const std::vector<Case> cases = {
      {"untouched", {}, {}, "Harbour at dawn", 3, true, true},
      {"caption typed", "Mine", {}, "Mine", 3, false, true},
      {"caption cleared", "", {}, "", 3, false, true},
      {"rating set", {}, 5, "Harbour at dawn", 5, true, false},
      {"both edited", "Mine", 1, "Mine", 1, false, false},
  };
  std::vector<ExportItem> items;
  for (const Case& c : cases) items.push_back(picture(std::string(c.name) + ".jpg", "Harbour at dawn", 3));
  ExportItem fromManager = picture("manager.jpg", "In the file", 4);
  fromManager.manager = gallery_export::ManagerItem{};
  fromManager.caption = "The manager's";
  items.push_back(fromManager);
  items.push_back(ExportItem{(dir_ / "clip.mov").string(), {}, {}, {}, {}, MediaKind::Movie, {}});

  HeldReader reader;
  std::vector<std::pair<std::size_t, MetadataFilled>> shown;
  ItemMetadataFiller filler(
      items, 2, [&](const ExportItem& item) { return reader.read(item); },
      [&](std::size_t index, MetadataFilled filled) { shown.emplace_back(index, filled); });
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(filler.add(i));
  EXPECT_FALSE(filler.add(cases.size())) << "a photo manager's item was read from its file";
  EXPECT_FALSE(filler.add(cases.size() + 1)) << "a movie was read";
  ASSERT_TRUE(reader.waitStarted(2));  // reads under way while the user types
  // The user edits the fields the way the window's entries and spin buttons do.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].editedCaption) items[i].caption = cases[i].editedCaption;
    if (cases[i].editedRating) items[i].rating = cases[i].editedRating;
  }
  reader.release();
  ASSERT_TRUE(iterateUntil([&] { return shown.size() == cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shown[i].first, i);
    EXPECT_EQ(shown[i].second.caption, cases[i].captionFilled);
    EXPECT_EQ(shown[i].second.rating, cases[i].ratingFilled);
    EXPECT_EQ(items[i].caption, cases[i].caption);
    EXPECT_EQ(items[i].rating, cases[i].rating);
  }
  EXPECT_EQ(items[cases.size()].caption, "The manager's");
  EXPECT_EQ(items[cases.size()].rating, std::nullopt);
  EXPECT_EQ(reader.started, static_cast<int>(cases.size()));
  EXPECT_FALSE(reader.gaveUp) << "a read was held on the thread that released it";
}

// An export started while the reads are still under way gets the items as the window holds them
// (the untouched fields empty): the export manager sends each file's own caption and rating, and
// the user's edits for the fields edited.
TEST_F(WindowFileMetadata, AnExportBeforeTheValuesArriveSendsTheFilesValues) {
  std::vector<ExportItem> items = {picture("a.jpg", "Quay at night", 4), picture("b.jpg", "Lighthouse", 2),
                                   picture("c.jpg", {}, {})};
  HeldReader reader;  // never released before the export
  int shown = 0;
  {
    ItemMetadataFiller filler(
        items, 2, [&](const ExportItem& item) { return reader.read(item); },
        [&](std::size_t, MetadataFilled) { ++shown; });
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_TRUE(filler.add(i));
    items[1].caption = "Typed in the window";

    // Export: the manager is handed the window's items as they are now.
    gallery_export::FileExportMgr mgr(items, [](const std::string&) {});
    ASSERT_EQ(mgr.imageCount(), 3u);
    EXPECT_EQ(mgr.imageCaptionAtIndex(0), "Quay at night");
    EXPECT_EQ(mgr.imageRatingAtIndex(0), 4);
    EXPECT_EQ(mgr.imageCaptionAtIndex(1), "Typed in the window");
    EXPECT_EQ(mgr.imageRatingAtIndex(1), 2);
    EXPECT_EQ(mgr.imageCaptionAtIndex(2), std::nullopt);
    EXPECT_EQ(mgr.imageRatingAtIndex(2), 0);
    EXPECT_EQ(shown, 0) << "the values arrived before the export, which then proves nothing";
    reader.release();
  }
  // The filler gone, nothing more is delivered.
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(shown, 0);
}

}  // namespace
