// The album pages' thumbnails: upright for every EXIF orientation (checked against libvips's own
// turning of the same files), reduced to the thumbnail size and never enlarged, other formats
// through their JPEG conversion, refusals that write nothing, and the cache that makes each one
// once.
#include "Thumbnails.h"

#include "PatternPhotos.h"

#include <RotateImage.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestEnv.h"

namespace gallery {
namespace {

namespace fs = std::filesystem;
using gallerytest::patternProblem;
using gallerytest::Pixels;
using gallerytest::readPicture;

// Shared ground for the thumbnail tests: every path they use lies below root_, and the work folder
// is kept apart from sources and results so that a test can tell whether makeThumbnail left
// temporary files behind.
class ThumbnailTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test touches pictures without
    // libvips started.
    ASSERT_TRUE(gallerytest::startVips());
    // The folder must exist before workIsEmpty() is called, since fs::is_empty throws for a
    // missing path.
    fs::create_directories(work());
  }
  std::string file(const std::string& name) const { return root_.file(name); }
  fs::path work() const { return root_.file("work"); }
  bool workIsEmpty() const { return fs::is_empty(work()); }

  ovtest::TempDir root_;
};

// The limit of 100 applies to the upright longer side: 400 x 300 is divided by 4 and gives 100 x
// 75. For orientations 5 to 8 a thumbnail that was reduced but not turned would come out 75 x 100
// and fail the size checks.
TEST_F(ThumbnailTest, EveryOrientationComesOutUprightAndReduced) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(fmt::format("orientation {}", orientation));
    const std::string source = file(fmt::format("o{}.jpg", orientation));
    // Upright the picture is 400 x 300, stored 300 x 400 for orientations 5 to 8.
    ASSERT_TRUE(gallerytest::writePatternJpeg(source, 400, 300, orientation));

    // libvips turns the same file upright on its own: the pictures are what they claim to be.
    const std::string turned = file(fmt::format("o{}-vips.jpg", orientation));
    ASSERT_TRUE(makeJPEGFile(source, turned));
    std::optional<Pixels> reference = readPicture(turned);
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->width, 400u);
    // patternProblem returns text, empty when the region matches the pattern, so a failed check
    // prints what is wrong. Running it on the libvips result first means a later mismatch in the
    // thumbnail can't be blamed on the source picture.
    EXPECT_EQ(patternProblem(*reference, 0, 0, reference->width, reference->height), "");

    const std::string thumb = file(fmt::format("o{}-thumb.jpg", orientation));
    ASSERT_EQ(makeThumbnail(source, thumb, work(), 100), ThumbnailResult::kMade);
    std::optional<Pixels> t = readPicture(thumb);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 100u);
    EXPECT_EQ(t->height, 75u);
    EXPECT_EQ(patternProblem(*t, 0, 0, t->width, t->height), "");
    EXPECT_TRUE(workIsEmpty());
  }
}

TEST_F(ThumbnailTest, LongerSideIsTheThumbnailSizeAndSmallPicturesKeepTheirs) {
  struct Case {
    std::uint32_t width, height;  // upright
    int orientation;
    std::uint32_t thumbWidth, thumbHeight;
  };
  // The expected sizes hold for a thumbnail side of 480, with the shorter side rounded to the
  // nearest pixel: 320 * 480 / 4000 = 38.4 gives 38, and 500 * 480 / 700 = 342.9 gives 343.
  const Case cases[] = {
      {2000, 1000, 1, 480, 240},  // read at 1/4, then averaged down
      {1000, 2000, 6, 240, 480},  // stored 2000 wide: turned after reducing
      {4000, 320, 1, 480, 38},    // read at 1/8
      {700, 500, 3, 480, 343},    // read whole
      {120, 90, 1, 120, 90},      // smaller than a thumbnail: kept as it is
      {90, 120, 8, 90, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} orientation {}", c.width, c.height, c.orientation));
    // The names are the same for every case, so from the second one on makeThumbnail has to
    // replace an existing thumbnail; a stale one would show the previous case's size.
    const std::string source = file("big.jpg");
    const std::string thumb = file("big-thumb.jpg");
    ASSERT_TRUE(gallerytest::writePatternJpeg(source, c.width, c.height, c.orientation));
    ASSERT_EQ(makeThumbnail(source, thumb, work(), kThumbnailSide), ThumbnailResult::kMade);
    std::optional<Pixels> t = readPicture(thumb);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, c.thumbWidth);
    EXPECT_EQ(t->height, c.thumbHeight);
    EXPECT_EQ(patternProblem(*t, 0, 0, t->width, t->height), "");
  }
}

TEST_F(ThumbnailTest, OtherFormatsGoThroughTheirJpegConversion) {
  const std::string source = file("p.png");
  ASSERT_TRUE(gallerytest::writePatternPng(source, 640, 480));
  const std::string thumb = file("p-thumb.jpg");
  ASSERT_EQ(makeThumbnail(source, thumb, work(), 160), ThumbnailResult::kMade);
  std::optional<Pixels> t = readPicture(thumb);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 160u);
  EXPECT_EQ(t->height, 120u);
  EXPECT_EQ(patternProblem(*t, 0, 0, t->width, t->height), "");
  EXPECT_TRUE(workIsEmpty()) << "the full-size conversion is removed";
}

TEST_F(ThumbnailTest, WhatCannotBeReadWritesNothingAndLeavesTheSourceAlone) {
  const std::string good = file("good.jpg");
  ASSERT_TRUE(gallerytest::writePatternJpeg(good, 400, 300, 6));
  // Kept for two uses: its first half is the truncated case, and the final check compares the good
  // source with it byte for byte.
  const std::string whole = ovtest::readText(good).value();
  struct Case {
    const char* label;
    std::string bytes;  // the source's contents; none: no file
    bool folder;
  };
  const Case cases[] = {
      {"text", "this is not a picture\n", false},
      {"empty", "", false},
      {"JPEG start only", "\xff\xd8\xff", false},
      {"truncated JPEG", whole.substr(0, whole.size() / 2), false},
      {"JPEG markers, no frame", std::string("\xff\xd8\xff\xd9", 4), false},
      {"a folder", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string source = file("bad");
    // The previous case's source has to go first, because create_directory fails where a regular
    // file already has the name.
    fs::remove_all(source);
    if (c.folder) {
      fs::create_directory(source);
    } else {
      ASSERT_TRUE(ovtest::writeText(source, c.bytes));
    }
    const std::string thumb = file("bad-thumb.jpg");
    // Each case must fail in the same way, whether decoding never starts or breaks off in the
    // middle of the data.
    EXPECT_EQ(makeThumbnail(source, thumb, work(), 100), ThumbnailResult::kUnreadable);
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_TRUE(workIsEmpty());
    if (!c.folder) {
      EXPECT_EQ(ovtest::readText(source), c.bytes);
    }
  }
  EXPECT_EQ(makeThumbnail(file("missing.jpg"), file("m.jpg"), work(), 100),
            ThumbnailResult::kUnreadable);

  // A destination that cannot be written: nothing half-made is left behind.
  EXPECT_EQ(makeThumbnail(good, file("no-such-folder/t.jpg"), work(), 100),
            ThumbnailResult::kWriteFailed);
  EXPECT_TRUE(workIsEmpty());
  EXPECT_EQ(ovtest::readText(good), whole);
}

// Adds what a ThumbnailCache needs: a data folder, which SetUp does not create, and photos that
// carry just a stored name and a type. The stored name decides the file names under thumbs.
class ThumbnailCacheTest : public ThumbnailTest {
 protected:
  fs::path data() const { return root_.file("data"); }
  Photo photo(const std::string& storedName, const std::string& type = "image/jpeg") const {
    Photo p;
    p.storedName = storedName;
    p.fileType = type;
    return p;
  }
};

TEST_F(ThumbnailCacheTest, MakesEachThumbnailOnceAndKeepsIt) {
  ThumbnailCache cache(data());
  const std::string source = file("a.jpg");
  ASSERT_TRUE(gallerytest::writePatternJpeg(source, 800, 600, 3));
  const Photo p = photo("0123abcd");

  // Asked for on many threads at once: made once, every caller gets it.
  std::vector<std::optional<fs::path>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector already has its full size, so the
  // references stay valid and the results need no lock.
  for (auto& g : got) threads.emplace_back([&] { g = cache.thumbnail(p, source); });
  // All threads are joined before the results are read; destroying a thread that is still joinable
  // would end the program.
  for (auto& t : threads) t.join();
  const fs::path expected = data() / "thumbs" / "0123abcd.jpg";
  for (const auto& g : got) EXPECT_EQ(g, expected);
  std::optional<Pixels> t = readPicture(expected.string());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, static_cast<std::uint32_t>(kThumbnailSide));
  EXPECT_EQ(patternProblem(*t, 0, 0, t->width, t->height), "");
  EXPECT_TRUE(fs::is_empty(data() / "thumbs" / ".work"));

  // Later requests take the file as it is, without the source.
  struct stat before {};
  ASSERT_EQ(::stat(expected.c_str(), &before), 0);
  // With the source gone, a second attempt to make the thumbnail would have nothing to read, so
  // the path returned can only come from the stored file.
  fs::remove(source);
  EXPECT_EQ(cache.thumbnail(p, source), expected);
  struct stat after {};
  ASSERT_EQ(::stat(expected.c_str(), &after), 0);
  // A file replaced by another would normally show a different inode, and one rewritten in place a
  // different modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ThumbnailCacheTest, LeftoversOfAStoppedRunAreRemovedAtStart) {
  fs::create_directories(data() / "thumbs" / ".work");
  ASSERT_TRUE(ovtest::writeText((data() / "thumbs" / ".work" / "half.part").string(), "half"));
  ASSERT_TRUE(ovtest::writeText((data() / "thumbs" / "kept.jpg").string(), "made before"));
  // The leftovers have to be in place before this line, as the constructor alone does the
  // clearing: no thumbnail is requested before the checks. It empties .work but leaves finished
  // files beside it untouched.
  ThumbnailCache cache(data());
  EXPECT_TRUE(fs::is_empty(data() / "thumbs" / ".work"));
  EXPECT_EQ(ovtest::readText((data() / "thumbs" / "kept.jpg").string()), "made before");
}

TEST_F(ThumbnailCacheTest, UnreadablePicturesAreTriedOnceAndMoviesHaveNone) {
  ThumbnailCache cache(data());
  const std::string source = file("b.jpg");
  ASSERT_TRUE(ovtest::writeText(source, "not a picture"));
  const Photo p = photo("feedbeef");
  EXPECT_EQ(cache.thumbnail(p, source), std::nullopt);
  // The failure is recorded as an empty-handed result next to the thumbnails, under the stored
  // name with .none in place of .jpg.
  EXPECT_TRUE(fs::exists(data() / "thumbs" / "feedbeef.none"));
  // Remembered: even a good file under that name is not decoded again.
  ASSERT_TRUE(gallerytest::writePatternJpeg(source, 40, 30, 1));
  EXPECT_EQ(cache.thumbnail(p, source), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "thumbs" / "feedbeef.jpg"));

  // The source is a readable JPEG by now, so the refusal comes from the photo's type and not from
  // the contents. Unlike an unreadable picture, a movie leaves no .none marker.
  EXPECT_EQ(cache.thumbnail(photo("0a0a", "video/mp4"), source), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "thumbs" / "0a0a.jpg"));
  EXPECT_FALSE(fs::exists(data() / "thumbs" / "0a0a.none"));
}

}  // namespace
}  // namespace gallery
