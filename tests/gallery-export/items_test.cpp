// Gathering the items of a run: files and folders from the command line, the JSON item list,
// captions and the movie test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::ExportItem;
using gallery_export::ItemsResult;

namespace {

class ItemsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content = "x") {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  ovtest::TempDir temp_;
  const fs::path dir_{temp_.path()};
};

std::vector<std::string> namesOf(const ItemsResult& r) {
  std::vector<std::string> names;
  for (const ExportItem& item : r.items) names.push_back(fs::path(item.path).filename().string());
  return names;
}

TEST_F(ItemsTest, FoldersGiveTheirFilesInNameOrderAndFilesThemselves) {
  write("album/b.jpg");
  write("album/A.jpg");
  write("album/a.jpg");
  write("album/.hidden.jpg");
  write("album/sub/deep.jpg");
  const std::string single = write("single.jpg");
  const ItemsResult r = gallery_export::itemsFromPaths({single, (dir_ / "album").string()});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"single.jpg", "A.jpg", "a.jpg", "b.jpg"}));
}

TEST_F(ItemsTest, MissingPathsAreRefusedByName) {
  const std::string missing = (dir_ / "nope.jpg").string();
  const ItemsResult r = gallery_export::itemsFromPaths({write("ok.jpg"), missing});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find(missing), std::string::npos) << r.error;
  EXPECT_TRUE(r.items.empty());
}

TEST_F(ItemsTest, ItemListReadsEveryFieldAndResolvesRelativePaths) {
  write("pics/one.jpg");
  const std::string absolute = write("two.jpg");
  const std::string list = write("pics/list.json", R"([
    {"path": "one.jpg", "caption": "Beach", "title": "T1", "rating": 5, "rotation": 90.0},
    {"path": ")" + absolute + R"(", "title": "Only a title", "rating": null}
  ])");
  const ItemsResult r = gallery_export::readItemList(list);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].path, (dir_ / "pics/one.jpg").string());
  EXPECT_EQ(r.items[0].caption, "Beach");
  EXPECT_EQ(r.items[0].rating, 5);
  EXPECT_EQ(r.items[0].rotation, 90.0);
  EXPECT_EQ(gallery_export::captionFor(r.items[0]), "Beach");
  EXPECT_EQ(r.items[1].path, absolute);
  EXPECT_FALSE(r.items[1].rating);
  EXPECT_FALSE(r.items[1].rotation);
  EXPECT_EQ(gallery_export::captionFor(r.items[1]), "Only a title");
  EXPECT_EQ(gallery_export::captionFor(ExportItem{"x.jpg", {}, {}, {}, {}}), "");

  // The object form with "items" reads the same list.
  const std::string wrapped = write("pics/wrapped.json", R"({"items": [{"path": "one.jpg"}]})");
  const ItemsResult w = gallery_export::readItemList(wrapped);
  ASSERT_TRUE(w.ok()) << w.error;
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(w.items[0].path, (dir_ / "pics/one.jpg").string());
}

TEST_F(ItemsTest, BadItemListsAreRefusedWithTheReason) {
  write("one.jpg");
  struct Case {
    const char* name;
    std::string json;
    const char* expected;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"not json", "[{", "not valid JSON"},
      {"not a list", R"("one.jpg")", "neither an array"},
      {"object without items", R"({"files": []})", "no \"items\""},
      {"entry not an object", R"(["one.jpg"])", "item 1"},
      {"no path", R"([{"caption": "x"}])", "\"path\""},
      {"empty path", R"([{"path": ""}])", "\"path\""},
      {"unknown key", R"([{"path": "one.jpg", "ratng": 3}])", "unknown key \"ratng\""},
      {"rating too high", R"([{"path": "one.jpg", "rating": 6}])", "rating"},
      {"rating negative", R"([{"path": "one.jpg", "rating": -1}])", "rating"},
      {"rating not whole", R"([{"path": "one.jpg", "rating": 2.5}])", "rating"},
      {"caption not text", R"([{"path": "one.jpg", "caption": 7}])", "caption"},
      {"rotation not a number", R"([{"path": "one.jpg", "rotation": "90"}])", "rotation"},
      {"missing file", R"([{"path": "one.jpg"}, {"path": "gone.jpg"}])", "item 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemsResult r = gallery_export::readItemList(write("list.json", c.json));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.expected), std::string::npos) << r.error;
  }
  EXPECT_FALSE(gallery_export::readItemList((dir_ / "absent.json").string()).ok());
}

TEST(MoviePaths, ByExtensionInAnyCase) {
  struct Case {
    const char* path;
    bool movie;
  };
  const Case cases[] = {{"a.mov", true},  {"a.MP4", true},  {"dir.mov/a.avi", true}, {"a.mpeg", true},
                        {"a.jpg", false}, {"a.png", false}, {"mov", false},          {"a.pdf", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gallery_export::isMoviePath(c.path), c.movie);
  }
}

}  // namespace
