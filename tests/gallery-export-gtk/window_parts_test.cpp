// The parts of gallery-export-gtk that need no display: the thumbnails (upright, made off the
// main thread, handed over in order without holding the main loop), the window's texts (every key
// in the strings table, the layout's texts put in and escaped, access keys) and the reading of the
// desktop's colour scheme.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Appearance.h"
#include "Platform/Bundle.h"
#include "Thumbnails.h"
#include "WindowTexts.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;
using namespace gallery_export_gtk;

namespace {

// ---- Thumbnails --------------------------------------------------------------------------------

// The mean colour of a square of the thumbnail around (fx, fy), as fractions of its size.
std::vector<double> meanAt(const Thumbnail& t, double fx, double fy) {
  const auto cx = static_cast<std::uint32_t>(fx * t.width);
  const auto cy = static_cast<std::uint32_t>(fy * t.height);
  std::vector<double> sum(3, 0.0);
  int n = 0;
  for (std::uint32_t y = cy > 2 ? cy - 2 : 0; y <= std::min(cy + 2, t.height - 1); ++y) {
    for (std::uint32_t x = cx > 2 ? cx - 2 : 0; x <= std::min(cx + 2, t.width - 1); ++x, ++n) {
      for (int k = 0; k < 3; ++k) sum[k] += t.pixels[(std::size_t{y} * t.width + x) * t.channels + k];
    }
  }
  for (double& v : sum) v /= n;
  return sum;
}

// The largest difference between two thumbnails of the same size, sampled on a grid.
double largestDifference(const Thumbnail& a, const Thumbnail& b) {
  double worst = 0;
  for (double fy = 0.1; fy < 0.95; fy += 0.1) {
    for (double fx = 0.1; fx < 0.95; fx += 0.1) {
      const auto p = meanAt(a, fx, fy);
      const auto q = meanAt(b, fx, fy);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(p[k] - q[k]));
    }
  }
  return worst;
}

// Every stored orientation shows the same picture once made upright: the corpus holds one
// landscape and one portrait scene stored in the eight orientations.
TEST(WindowThumbnails, EveryOrientationComesOutUpright) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  const std::atomic<bool> cancel{false};
  for (const std::string shape : {"Landscape", "Portrait"}) {
    SCOPED_TRACE(shape);
    const Thumbnail reference =
        makeThumbnail({(ovtest::corpusPath("orientation") / (shape + "_1.jpg")).string(), false, 160, {}}, cancel);
    ASSERT_EQ(reference.kind, Thumbnail::Kind::Picture) << reference.reason;
    EXPECT_EQ(std::max(reference.width, reference.height), 160u);
    EXPECT_EQ(reference.width > reference.height, shape == "Landscape");
    for (int orientation = 2; orientation <= 8; ++orientation) {
      SCOPED_TRACE(orientation);
      const Thumbnail t = makeThumbnail(
          {(ovtest::corpusPath("orientation") / (shape + "_" + std::to_string(orientation) + ".jpg")).string(), false, 160, {}},
          cancel);
      ASSERT_EQ(t.kind, Thumbnail::Kind::Picture) << t.reason;
      ASSERT_EQ(t.width, reference.width);
      ASSERT_EQ(t.height, reference.height);
      ASSERT_EQ(t.pixels.size(), std::size_t{t.width} * t.height * 3);
      // Turned or mirrored wrongly, whole regions differ by far more than the codec's noise.
      EXPECT_LT(largestDifference(t, reference), 40.0);
    }
  }
}

class WindowThumbnailFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-thumbs-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir_;
};

// Movies and files that are no pictures get a placeholder, with no pixels; nothing is changed.
TEST_F(WindowThumbnailFiles, MoviesAndBadFilesGetPlaceholders) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation/Landscape_1.jpg"));
  const std::atomic<bool> cancel{false};
  std::ifstream whole(ovtest::corpusPath("orientation/Landscape_1.jpg"), std::ios::binary);
  const std::string jpeg(std::istreambuf_iterator<char>(whole), {});
  struct Case {
    std::string name;
    std::string bytes;
    bool movie;
    Thumbnail::Kind kind;
  } cases[] = {
      {"clip.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16), true, Thumbnail::Kind::Movie},
      {"empty.jpg", "", false, Thumbnail::Kind::Unreadable},
      {"text.jpg", "not a picture at all", false, Thumbnail::Kind::Unreadable},
      {"header-only.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), false, Thumbnail::Kind::Unreadable},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A JPEG cut in the middle of its image data.
  all.push_back({"cut.jpg", jpeg.substr(0, jpeg.size() / 2), false, Thumbnail::Kind::Unreadable});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    const Thumbnail t = makeThumbnail({path, c.movie, 128, {}}, cancel);
    if (c.name == "cut.jpg" && t.kind == Thumbnail::Kind::Picture) {
      // The codec may fill the missing lines (grey); a picture then, of the right size.
      EXPECT_EQ(std::max(t.width, t.height), 128u);
    } else {
      EXPECT_EQ(t.kind, c.kind) << t.reason;
      EXPECT_TRUE(t.pixels.empty());
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << "the file was changed";
  }
}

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

// A maker whose first ticket waits for the test to let it go, the others finishing at once: the
// later results are ready long before the first.
struct GatedMaker {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> made{0};
  std::atomic<bool> madeOnMainThread{false};
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> holding{false};  // ticket 0 is being made (and held)
  std::thread::id mainThread = std::this_thread::get_id();

  Thumbnail make(const ThumbnailRequest& request, const std::atomic<bool>& cancel) {
    if (std::this_thread::get_id() == mainThread) madeOnMainThread = true;
    if (request.path == "0") {
      std::unique_lock<std::mutex> lock(mutex);
      holding = true;
      // The cancel flag is looked at as the image library's decode does, between steps; bounded,
      // so that a queue that makes on the main thread fails instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!open && !cancel.load() && std::chrono::steady_clock::now() < deadline) {
        cv.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (cancel.load()) sawCancel = true;
    }
    ++made;
    Thumbnail t;
    t.kind = Thumbnail::Kind::Picture;
    t.width = 1;
    t.height = 1;
    t.pixels = {static_cast<std::uint8_t>(std::stoi(request.path) % 256), 0, 0};
    return t;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(WindowThumbnailQueue, DeliversInOrderOnTheMainThreadWhileTheMainLoopRuns) {
  constexpr std::size_t kItems = 500;
  GatedMaker maker;
  std::vector<std::size_t> delivered;
  std::vector<std::size_t> perPass;
  bool deliveredOffMain = false;
  bool wrongPixels = false;
  std::size_t thisPass = 0;
  ThumbnailQueue queue(
      3, [&](const ThumbnailRequest& r, const std::atomic<bool>& c) { return maker.make(r, c); },
      [&](std::size_t ticket, Thumbnail t) {
        if (std::this_thread::get_id() != maker.mainThread) deliveredOffMain = true;
        if (t.pixels.empty() || t.pixels[0] != ticket % 256) wrongPixels = true;
        delivered.push_back(ticket);
        ++thisPass;
      });
  for (std::size_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(queue.request({std::to_string(i), false, 128, {}}), i);
  }
  EXPECT_FALSE(maker.madeOnMainThread) << "a thumbnail was made on the main thread";

  // The first is held: the others are made, the main loop keeps running (a timer of its own
  // fires), and nothing is handed over out of order.
  bool ticked = false;
  g_timeout_add_once(1, [](gpointer flag) { *static_cast<bool*>(flag) = true; }, &ticked);
  ASSERT_TRUE(iterateUntil([&] { return maker.made.load() == int{kItems} - 1 && ticked; }))
      << "made " << maker.made.load();
  EXPECT_TRUE(delivered.empty()) << "ticket " << delivered.front() << " was handed over before ticket 0";
  EXPECT_EQ(queue.outstanding(), kItems);

  maker.release();
  ASSERT_TRUE(iterateUntil([&] {
    if (thisPass) perPass.push_back(thisPass);
    thisPass = 0;
    return delivered.size() == kItems;
  }));
  std::vector<std::size_t> expected(kItems);
  for (std::size_t i = 0; i < kItems; ++i) expected[i] = i;
  EXPECT_EQ(delivered, expected);
  EXPECT_FALSE(deliveredOffMain);
  EXPECT_FALSE(wrongPixels);
  EXPECT_EQ(queue.outstanding(), 0u);
  // The 499 that were ready were handed over a few per pass of the loop, not all in one.
  ASSERT_FALSE(perPass.empty());
  EXPECT_LE(*std::max_element(perPass.begin(), perPass.end()), ThumbnailQueue::kDeliveriesPerPass);
}

// A queue destroyed with work under way tells the running maker to stop, drops what had not
// started, and hands over nothing afterwards.
TEST(WindowThumbnailQueue, DestroyedWhileBusyStopsAndDeliversNothingMore) {
  GatedMaker maker;
  int delivered = 0;
  {
    ThumbnailQueue queue(
        1, [&](const ThumbnailRequest& r, const std::atomic<bool>& c) { return maker.make(r, c); },
        [&](std::size_t, Thumbnail) { ++delivered; });
    for (int i = 0; i < 50; ++i) queue.request({std::to_string(i), false, 128, {}});
    // The one worker is inside ticket 0.
    ASSERT_TRUE(iterateUntil([&] { return maker.holding.load(); }));
    EXPECT_EQ(queue.outstanding(), 50u);
  }
  EXPECT_TRUE(maker.sawCancel) << "the running maker was not told to stop";
  EXPECT_LT(maker.made.load(), 50) << "work that had not started was still done";
  iterateUntil([] { return false; }, 0.2);  // whatever would still be pending gets its chance
  EXPECT_EQ(delivered, 0);
}

// ---- Texts -------------------------------------------------------------------------------------

std::string readSource(const std::string& relative) {
  std::ifstream in(fs::path(OV_SOURCE_DIR) / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> englishTable() {
  const std::string bytes = readSource("resources/en.lproj/Localizable.strings");
  auto parsed = Platform::Bundle::parseStrings(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return parsed.ok() ? *parsed : std::map<std::string, std::string>{};
}

// Every text the window uses is in the English table: the keys the code names and those the
// layout names.
TEST(WindowTexts, EveryKeyOfTheWindowIsInTheTable) {
  const auto table = englishTable();
  ASSERT_FALSE(table.empty());
  for (const char* key : kWindowTextKeys) EXPECT_TRUE(table.count(key)) << "no text for " << key;
  // The keys the window's code asks for by name.
  std::size_t named = 0;
  for (const std::string file : {"main.cpp", "ControlBinding.cpp", "WindowUserInterface.cpp"}) {
    const std::string code = readSource("apps/gallery-export-gtk/" + file);
    const std::string call = "windowText(\"";
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1), ++named) {
      const std::size_t start = at + call.size();
      const std::string key = code.substr(start, code.find('"', start) - start);
      EXPECT_TRUE(table.count(key)) << file << " asks for " << key << ", which the table lacks";
      EXPECT_TRUE(std::count(std::begin(kWindowTextKeys), std::end(kWindowTextKeys), key))
          << key << " is missing from kWindowTextKeys";
    }
  }
  EXPECT_GT(named, 10u);
  const std::vector<std::string> fromLayout = layoutKeys(readSource("apps/gallery-export-gtk/window.ui"));
  EXPECT_FALSE(fromLayout.empty());
  for (const std::string& key : fromLayout) {
    EXPECT_TRUE(table.count(key)) << "window.ui names " << key << ", which the table lacks";
    EXPECT_TRUE(std::count(std::begin(kWindowTextKeys), std::end(kWindowTextKeys), key))
        << key << " is missing from kWindowTextKeys";
  }
}

// The layout shows no text of its own: every label, title and tooltip is a key.
TEST(WindowTexts, TheLayoutHoldsNoTextOfItsOwn) {
  const std::string layout = readSource("apps/gallery-export-gtk/window.ui");
  ASSERT_FALSE(layout.empty());
  for (const std::string property : {"label", "title", "tooltip-text", "placeholder-text", "description"}) {
    const std::string open = "<property name=\"" + property + "\">";
    for (std::size_t at = layout.find(open); at != std::string::npos; at = layout.find(open, at + 1)) {
      const std::size_t start = at + open.size();
      const std::string value = layout.substr(start, layout.find('<', start) - start);
      EXPECT_TRUE(value.size() > 4 && value.rfind("{{", 0) == 0 && value.substr(value.size() - 2) == "}}")
          << property << " holds \"" << value << "\"";
    }
  }
}

TEST(WindowTexts, LayoutTextsArePutInEscaped) {
  const std::map<std::string, std::string> texts = {
      {"Plain", "Gallery Export"}, {"Marks", "Fish & <Chips> \"quoted\" it's"}, {"Empty", ""}};
  const auto lookup = [&](const std::string& key) {
    const auto it = texts.find(key);
    return it == texts.end() ? key : it->second;
  };
  struct Case {
    std::string layout;
    std::string expected;
    std::vector<std::string> missing;
  } cases[] = {
      {"<p>{{Plain}}</p>", "<p>Gallery Export</p>", {}},
      {"<p>{{Marks}}</p>", "<p>Fish &amp; &lt;Chips&gt; &quot;quoted&quot; it&apos;s</p>", {}},
      {"{{Plain}}{{Plain}} and {{Empty}}.", "Gallery ExportGallery Export and .", {}},
      {"<p>{{Unknown}}</p>", "<p>Unknown</p>", {"Unknown"}},
      {"<p>{{Plain</p>", "<p>{{Plain</p>", {}},
      {"no keys", "no keys", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    std::vector<std::string> missing;
    EXPECT_EQ(localizeLayout(c.layout, lookup, &missing), c.expected);
    EXPECT_EQ(missing, c.missing);
  }
}

TEST(WindowTexts, FormatPutsValuesInOrder) {
  EXPECT_EQ(formatText("Exported %@ of %@", {"3", "4"}), "Exported 3 of 4");
  EXPECT_EQ(formatText("%@: %@", {"Exported 1 of 1", "http://a/b"}), "Exported 1 of 1: http://a/b");
  EXPECT_EQ(formatText("Caption of %@", {"100%@.jpg"}), "Caption of 100%@.jpg") << "a value is not formatted again";
  EXPECT_EQ(formatText("%@ and %@", {"one"}), "one and ");
}

// Access keys: unique within a window (the window's own, marked in the table, left to it), on a
// word's first letter when one is free; the marks come off again for the names.
TEST(WindowTexts, AccessKeysAreUniqueWithinAWindow) {
  struct Case {
    std::vector<std::string> own;  // marked titles of the window's own buttons
    std::vector<std::string> titles;
    std::vector<std::string> keyed;
  } cases[] = {
      {{"_Add…", "_Export"},
       {"Existing gallery album", "Use my existing account", "Add"},
       {"Existing _gallery album", "_Use my existing account", "A_dd"}},
      {{}, {"Sign In", "Cancel", "Set Up Account..."}, {"_Sign In", "_Cancel", "Set _Up Account..."}},
      {{}, {"OK", "Ok", "ok", "OK"}, {"_OK", "O_k", "ok", "OK"}},
      {{}, {"1 star", "2 stars", "3 stars"}, {"_1 star", "_2 stars", "_3 stars"}},
      {{"file__name_x"}, {"file_name", "Über", "x-ray"}, {"_file__name", "Ü_ber", "x-_ray"}},
  };
  for (const Case& c : cases) {
    std::set<char> taken;
    for (const std::string& marked : c.own) taken.insert(accessKeyOf(marked));
    std::vector<std::string> keyed;
    for (const std::string& title : c.titles) keyed.push_back(withAccessKey(title, taken));
    EXPECT_EQ(keyed, c.keyed);
    for (std::size_t i = 0; i < keyed.size(); ++i) EXPECT_EQ(withoutAccessKey(keyed[i]), c.titles[i]);
  }
}

// ---- Colour scheme -----------------------------------------------------------------------------

TEST(WindowColorScheme, PortalRepliesAndSignalsAreRead) {
  struct Case {
    const char* text;  // GVariant text form
    std::optional<bool> dark;
  } cases[] = {
      {"(<uint32 1>,)", true},
      {"(<uint32 0>,)", false},
      {"(<uint32 2>,)", false},
      {"(<<uint32 1>>,)", true},  // Read's answer wrapped once more
      {"('org.freedesktop.appearance', 'color-scheme', <uint32 1>)", true},
      {"(<'prefer-dark'>,)", std::nullopt},
      {"(<int32 1>,)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GError* error = nullptr;
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
    ASSERT_NE(v, nullptr) << (error ? error->message : "");
    g_variant_ref_sink(v);
    EXPECT_EQ(portalSchemeIsDark(v), c.dark);
    g_variant_unref(v);
  }
  EXPECT_TRUE(gnomeSchemeIsDark("prefer-dark"));
  EXPECT_FALSE(gnomeSchemeIsDark("prefer-light"));
  EXPECT_FALSE(gnomeSchemeIsDark("default"));
}

}  // namespace
