// The window's photo-library source without a display: the drop-down's rows, a picked
// collection's items as the export manager hands them to the exporter (the manager's order,
// captions, ratings and turns), the reads off the main thread, and the thumbnails shown with the
// manager's orientation.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "FileExportMgr.h"
#include "LibraryPicker.h"
#include "SampleMedia.h"
#include "Thumbnails.h"
#include "WindowLibraryFixture.h"
#include "WindowTexts.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace gallery_export_gtk;
using gallery_export::LibraryCollection;
using gallery_export::LibraryManager;
using gallery_export::LibrarySource;

namespace {

class WindowLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(temp_.path());
    ASSERT_EQ(ovtest::writeWindowLibrary(dir_), "");
    source_.manager = LibraryManager::Shotwell;
    source_.database = (dir_ / "shotwell" / "data" / "photo.db").string();
  }
  std::vector<LibraryCollection> collections() {
    std::string error;
    const auto library = gallery_export::PhotoLibrary::open(source_, &error);
    EXPECT_TRUE(library) << error;
    return library ? library->collections() : std::vector<LibraryCollection>{};
  }

  ovtest::TempDir temp_;
  fs::path dir_;
  LibrarySource source_;
};

TEST_F(WindowLibrary, TheRowsAreTheCollectionsAfterTheWindowsOwnItems) {
  const std::vector<PickerRow> rows = pickerRows(collections());
  std::vector<std::string> labels;
  for (const PickerRow& row : rows) labels.push_back(row.collection + "|" + row.label);
  // The rejected photo is counted as Shotwell counts it (it is in the event), and left out later.
  EXPECT_EQ(labels, (std::vector<std::string>{"|" + windowText("WindowNoCollection"),
                                              "Harbour walk|Harbour walk (event, 5 items)",
                                              "Garden|Garden (event, 1 item)", "Boats|Boats (tag, 2 items)"}));
  EXPECT_EQ(albumNames(collections()), (std::vector<std::string>{"Harbour walk", "Garden", "Boats"}));
}

TEST(WindowLibraryRows, EachKindAndCountIsWordedFromTheStringsTable) {
  const std::vector<PickerRow> rows = pickerRows({{"Roll", gallery_export::kCollectionFilmRoll, 0},
                                                  {"Tagged", gallery_export::kCollectionTag, 1},
                                                  {"Day", gallery_export::kCollectionEvent, 12},
                                                  {std::string("Bad \xFF name"), gallery_export::kCollectionTag, 2}});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].label, "Roll (film roll, 0 items)");
  EXPECT_EQ(rows[2].label, "Tagged (tag, 1 item)");
  EXPECT_EQ(rows[3].label, "Day (event, 12 items)");
  // The row shows valid UTF-8; the collection keeps the manager's bytes, to be found by them.
  EXPECT_EQ(rows[4].label, "Bad \xEF\xBF\xBD name (tag, 2 items)");
  EXPECT_EQ(rows[4].collection, "Bad \xFF name");
}

// Without --library the window offers the manager's own library that is there: Shotwell's first,
// else darktable's, else none; a library named is taken as named, even when it is not there.
TEST(WindowLibrarySource, TheManagersOwnLibraryWhenThereIsOne) {
  const ovtest::TempDir home;
  const fs::path data = fs::path(home.path()) / "data";
  const fs::path config = fs::path(home.path()) / "config";
  const ovtest::ScopedEnv dataHome("XDG_DATA_HOME", data.c_str());
  const ovtest::ScopedEnv configHome("XDG_CONFIG_HOME", config.c_str());
  auto touch = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
  };
  struct Case {
    const char* what;
    bool shotwell, darktable;
    std::optional<std::string> expected;
  };
  const fs::path shotwellDb = data / "shotwell" / "data" / "photo.db";
  const fs::path darktableDb = config / "darktable" / "library.db";
  const Case cases[] = {
      {"neither", false, false, std::nullopt},
      {"darktable's only", false, true, darktableDb.string()},
      {"both: Shotwell's", true, true, shotwellDb.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(config, ec);
    if (c.shotwell) touch(shotwellDb);
    if (c.darktable) touch(darktableDb);
    std::string error;
    const std::optional<LibrarySource> source = windowLibrarySource(std::nullopt, &error);
    EXPECT_EQ(source ? std::optional<std::string>(source->database) : std::nullopt, c.expected);
    EXPECT_EQ(error, "");
  }
  std::string error;
  const std::optional<LibrarySource> named = windowLibrarySource(std::string("shotwell:/nowhere"), &error);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->database, "/nowhere/data/photo.db");
  EXPECT_FALSE(windowLibrarySource(std::string("digikam"), &error));
  EXPECT_NE(error.find("digikam"), std::string::npos) << error;
}

// What the exporter gets for a picked collection, through the export manager: the manager's order
// and data, the rejected photo left out, and each turn against the file's own tag.
TEST_F(WindowLibrary, APickedCollectionReachesTheExporterWithTheManagersTurnsCaptionsAndRatings) {
  const CollectionRead read = readCollection(source_, "Harbour walk", false);
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.selection.leftOut.size(), 1u);
  EXPECT_NE(read.selection.leftOut[0].find("gone.jpg"), std::string::npos) << read.selection.leftOut[0];

  gallery_export::FileExportMgr mgr(read.selection.items, [](const std::string& message) { ADD_FAILURE() << message; });
  struct Expected {
    const char* file;
    std::optional<std::string> caption;
    int rating;
    float rotation;                  // the host's degrees (anticlockwise, as the exporter takes them)
    std::optional<int> orientation;  // the turn the degrees cannot carry
  };
  const Expected expected[] = {
      {"quay.jpg", "Boats at the quay", 5, 270.0f, std::nullopt},  // upright file, turned right
      {"mast.jpg", std::nullopt, 2, 0.0f, std::nullopt},  // the file's tag is the manager's: nothing; no caption
      {"wake.jpg", "Wake of the ferry", 4, 180.0f, std::nullopt},
      {"mirror.jpg", "Mirrored", 0, 0.0f, 2},                     // a mirror: as an orientation
  };
  ASSERT_EQ(mgr.imageCount(), std::size(expected));
  for (std::uint32_t i = 0; i < mgr.imageCount(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.file);
    ASSERT_TRUE(mgr.imagePathAtIndex(i));
    EXPECT_EQ(fs::path(*mgr.imagePathAtIndex(i)).filename(), e.file);
    EXPECT_EQ(mgr.imageCaptionAtIndex(i), e.caption);
    EXPECT_EQ(mgr.imageRatingAtIndex(i), e.rating);
    EXPECT_FLOAT_EQ(std::fmod(mgr.imageRotationAtIndex(i) + 360.0f, 360.0f), e.rotation);
    EXPECT_EQ(mgr.imageOrientationAtIndex(i), e.orientation);
  }

  // Asked for, the rejected photo comes too; an unknown collection is refused by name.
  const CollectionRead all = readCollection(source_, "Harbour walk", true);
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.selection.items.size(), 5u);
  const CollectionRead unknown = readCollection(source_, "Harbor walk", false);
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error.find("Harbour walk"), std::string::npos) << unknown.error;
  LibrarySource missing = source_;
  missing.database = (dir_ / "nowhere" / "photo.db").string();
  const CollectionRead none = readCollection(missing, "Harbour walk", false);
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(none.error.empty());
}

// Runs the main context until `done` or 30 s (then fails).
template <typename Done>
void runUntil(Done done) {
  bool late = false;
  const guint timer = g_timeout_add_seconds(30, +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  ASSERT_FALSE(late) << "nothing delivered within 30 s";
}

TEST_F(WindowLibrary, ReadsRunOffTheMainThreadAndOnlyTheLatestIsDelivered) {
  std::vector<std::string> delivered;
  std::vector<std::size_t> counts;
  const GThread* mainThread = g_thread_self();
  std::atomic<bool> onMain{true};
  CollectionReader reader(source_, false, [&](CollectionRead read) {
    if (g_thread_self() != mainThread) onMain = false;
    delivered.push_back(read.collection);
    counts.push_back(read.selection.items.size());
  });
  EXPECT_FALSE(reader.reading());
  reader.read("Garden");
  reader.read("Boats");  // picked before the first read ended: the first is dropped
  EXPECT_TRUE(reader.reading());
  runUntil([&] { return !reader.reading(); });
  EXPECT_EQ(delivered, (std::vector<std::string>{"Boats"}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{2}));
  EXPECT_TRUE(onMain);

  // A read cancelled is not delivered; the next one is the only other delivery.
  reader.read("Harbour walk");
  reader.cancel();
  EXPECT_FALSE(reader.reading());
  reader.read("Garden");
  runUntil([&] { return !reader.reading(); });
  EXPECT_EQ(delivered, (std::vector<std::string>{"Boats", "Garden"}));
}

// ---- The thumbnail of a manager's item ---------------------------------------------------------

// The colour of the thumbnail at (x, y).
std::vector<int> at(const Thumbnail& t, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = t.pixels.data() + (std::size_t{y} * t.width + x) * t.channels;
  return {p[0], p[1], p[2]};
}

// Where the pixel (x, y) of a picture shown with `orientation` comes from in its stored pixels
// (w x h): the EXIF orientations as mappings of coordinates.
std::pair<std::uint32_t, std::uint32_t> storedAt(int orientation, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                 std::uint32_t h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// The largest colour difference between a thumbnail and the stored picture shown with the
// orientation, on a grid that keeps off the edges (where the shrinking blends).
int largestDifference(const Thumbnail& shown, const Thumbnail& stored, int orientation) {
  int worst = 0;
  for (std::uint32_t gy = 1; gy < 10; ++gy) {
    for (std::uint32_t gx = 1; gx < 10; ++gx) {
      const std::uint32_t x = gx * shown.width / 10;
      const std::uint32_t y = gy * shown.height / 10;
      const auto [sx, sy] = storedAt(orientation, x, y, stored.width, stored.height);
      const auto p = at(shown, x, y);
      const auto q = at(stored, sx, sy);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(p[k] - q[k]));
    }
  }
  return worst;
}

// An item of the manager is shown with the manager's orientation, whatever the file's tag says;
// a JPEG (the image library) and a PNG (GdkPixbuf) alike.
TEST(WindowLibraryThumbnails, AManagersItemIsShownWithTheManagersOrientation) {
  ovtest::TempDir temp;
  const fs::path dir(temp.path());
  const std::string jpeg = (dir / "upright.jpg").string();
  const std::string tagged = (dir / "tagged6.jpg").string();
  const std::string png = (dir / "upright.png").string();
  gallery_export::SampleJPEG sample;
  sample.width = 320;
  sample.height = 240;
  ASSERT_TRUE(gallery_export::writeSampleJPEG(jpeg, sample));
  sample.orientation = 6;  // stored turned, 240 x 320
  ASSERT_TRUE(gallery_export::writeSampleJPEG(tagged, sample));
  ASSERT_TRUE(gallery_export::writeSamplePNG(png, 320, 240, 0));
  const std::atomic<bool> cancel{false};

  for (const std::string& path : {jpeg, png}) {
    SCOPED_TRACE(path);
    gallery_export::ExportItem plain;
    plain.path = path;
    const Thumbnail stored = makeThumbnail(thumbnailRequestFor(plain, 160), cancel);
    ASSERT_EQ(stored.kind, Thumbnail::Kind::Picture) << stored.reason;
    ASSERT_EQ(stored.width, 160u);
    ASSERT_EQ(stored.height, 120u);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(orientation);
      gallery_export::ExportItem item = plain;
      item.manager.emplace();
      item.manager->shownOrientation = orientation;
      const Thumbnail shown = makeThumbnail(thumbnailRequestFor(item, 160), cancel);
      ASSERT_EQ(shown.kind, Thumbnail::Kind::Picture) << shown.reason;
      const bool swaps = orientation >= 5;
      ASSERT_EQ(shown.width, swaps ? 120u : 160u);
      ASSERT_EQ(shown.height, swaps ? 160u : 120u);
      // Wrongly turned or mirrored, whole regions differ by far more than the codec's noise.
      EXPECT_LT(largestDifference(shown, stored, orientation), 48);
    }
  }

  // A file tagged 6 that the manager shows as stored (1): its stored pixels, not the tag's turn.
  gallery_export::ExportItem item;
  item.path = tagged;
  item.manager.emplace();
  item.manager->shownOrientation = 1;
  const Thumbnail raw = makeThumbnail(thumbnailRequestFor(item, 160), cancel);
  ASSERT_EQ(raw.kind, Thumbnail::Kind::Picture) << raw.reason;
  EXPECT_EQ(raw.width, 120u);
  EXPECT_EQ(raw.height, 160u);
  // A movie of the manager is still a movie's placeholder.
  item.kind = gallery_export::MediaKind::Movie;
  EXPECT_EQ(makeThumbnail(thumbnailRequestFor(item, 160), cancel).kind, Thumbnail::Kind::Movie);
}

}  // namespace
