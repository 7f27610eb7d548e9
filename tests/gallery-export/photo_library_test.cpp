// The photo-library readers over small libraries made here with the schema the real programs
// write (Shotwell 0.30.17's photo.db, darktable 4.2.1's library.db and data.db, as dumped from
// libraries those programs made): the collections in the manager's order, the items with their
// captions, ratings and turns, what is left out and why, the schema check, and the read-only use
// beside a manager that holds or takes the database's locks.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "LibraryFixtures.h"
#include "PhotoLibrary.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::LibraryCollection;
using gallery_export::LibraryManager;
using gallery_export::LibrarySelection;
using gallery_export::LibrarySource;
using gallery_export::PhotoLibrary;

using ovtest::execSql;
using ovtest::kDarktableDataSchema;
using ovtest::kDarktableSchema;
using ovtest::kShotwellSchema;

namespace {

// Seconds since 1970 of a UTC date and time.
std::int64_t utc(int year, int month, int day, int hour = 12) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::vector<std::string> names(const std::vector<gallery_export::ExportItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(fs::path(item.path).filename().string());
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class PhotoLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir = fs::path(home_.path());
    fs::create_directories(dir / "pics");
  }
  fs::path file(const std::string& name) {
    const fs::path p = dir / "pics" / name;
    std::ofstream(p, std::ios::binary) << "not read by the library readers";
    return p;
  }
  std::unique_ptr<PhotoLibrary> open(LibraryManager manager, const fs::path& db, std::string* error) {
    LibrarySource source;
    source.manager = manager;
    source.database = db.string();
    return PhotoLibrary::open(source, error);
  }

  // A Shotwell library: three events (one named, two named by their dates), nested tags, a video,
  // a rejected photo, one in the trash, a RAW+JPEG pair, a raw file alone and an edited photo.
  fs::path shotwellLibrary(int schema = 20) {
    const fs::path db = dir / "data" / "photo.db";
    fs::create_directories(db.parent_path());
    std::string sql = kShotwellSchema;
    sql += fmt::format("INSERT INTO VersionTable VALUES (1, {}, '0.30.17', NULL);", schema);
    sql += "INSERT INTO EventTable (id, name) VALUES (1, 'Holiday'), (2, NULL), (3, '  '), (4, 'Empty');";
    auto photo = [&](int id, const std::string& name, std::int64_t exposure, int event, const std::string& extra) {
      sql += fmt::format(
          "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation, original_orientation, flags, "
          "rating, file_format, title, comment, transformations, develop_camera_id) VALUES ({}, '{}', {}, {}, {});",
          id, file(name).string(), exposure, event, extra);
    };
    // Event 1, "Holiday", given out of order.
    photo(1, "b.jpg", utc(2026, 7, 2), 1, "6, 1, 0, 4, 0, 'Beach', 'Waves at noon', NULL, -1");
    photo(2, "a.jpg", utc(2026, 7, 1), 1, "1, 1, 0, 0, 0, NULL, NULL, '[crop]\nleft=1', -1");
    photo(3, "rejected.jpg", utc(2026, 7, 3), 1, "1, 1, 0, -1, 0, NULL, NULL, NULL, -1");
    photo(4, "trashed.jpg", utc(2026, 7, 3), 1, "1, 1, 4, 0, 0, NULL, NULL, NULL, -1");
    photo(5, "pair.cr2", utc(2026, 7, 4), 1, "8, 8, 0, 2, 1, NULL, NULL, NULL, 1");
    photo(6, "alone.nef", utc(2026, 7, 5), 1, "1, 1, 0, 0, 1, NULL, NULL, NULL, -1");
    photo(7, "beside.nef", utc(2026, 7, 6), 1, "2, 1, 0, 0, 1, 'Mirrored', NULL, NULL, -1");
    file("beside.jpg");
    file("pair-camera.jpg");
    sql += fmt::format(
        "CREATE TABLE BackingPhotoTable (id INTEGER PRIMARY KEY, filepath TEXT UNIQUE NOT NULL, timestamp INTEGER, "
        "filesize INTEGER, width INTEGER, height INTEGER, original_orientation INTEGER, file_format INTEGER, "
        "time_created INTEGER);"
        "INSERT INTO BackingPhotoTable (id, filepath) VALUES (1, '{}');",
        (dir / "pics" / "pair-camera.jpg").string());
    // Event 2: one day, unnamed. Event 3: two consecutive days, a blank name.
    photo(10, "day.jpg", utc(2026, 3, 8), 2, "1, 1, 0, 3, 0, NULL, NULL, NULL, -1");
    photo(11, "first.jpg", utc(2025, 12, 30), 3, "1, 1, 0, 0, 0, NULL, NULL, NULL, -1");
    photo(12, "second.jpg", utc(2025, 12, 31), 3, "1, 1, 0, 0, 0, NULL, NULL, NULL, -1");
    // No event: no date.
    photo(13, "undated.jpg", 0, -1, "1, 1, 0, 0, 0, NULL, NULL, NULL, -1");
    sql += fmt::format(
        "INSERT INTO VideoTable (id, filename, exposure_time, event_id, rating, title, comment, flags) VALUES "
        "(1, '{}', {}, 2, 5, 'Clip', NULL, 0);",
        file("clip.mov").string(), utc(2026, 3, 8, 13));
    sql +=
        "INSERT INTO TagTable (id, name, photo_id_list) VALUES "
        "(1, '/family', 'thumb0000000000000001,thumb000000000000000a,video-0000000000000001,'),"
        "(2, '/family/Kids', 'thumb000000000000000a,thumb0000000000000004,'),"
        "(3, 'Animals', 'thumb000000000000000b,bogus,thumb00000000000000ff,');";
    execSql(db, sql);
    return dir;
  }

  ovtest::TempDir home_;
  fs::path dir;
};

TEST_F(PhotoLibraryTest, ShotwellEventsNewestFirstThenTagsByNameWithWhatTheyHold) {
  const fs::path data = shotwellLibrary();
  std::string error;
  const auto library = open(LibraryManager::Shotwell, data / "data" / "photo.db", &error);
  ASSERT_TRUE(library) << error;
  std::vector<std::string> listed;
  for (const LibraryCollection& c : library->collections()) listed.push_back(fmt::format("{}|{}|{}", c.name, c.kind, c.count));
  // Dates as Shotwell names them; the event in the trash-only/empty state is not shown; trash
  // is not counted; a tag's ids that name nothing are skipped.
  const std::vector<std::string> expected = {"Holiday|event|6", "Sun Mar 8, 2026|event|2",
                                             "Tue Dec 30 - 31, 2025|event|2", "No Event|event|1", "Animals|tag|1", "family|tag|3",
                                             "family/Kids|tag|1"};
  EXPECT_EQ(listed, expected);
}

TEST_F(PhotoLibraryTest, ShotwellItemsInOrderWithTheManagersDataAndTheLeftOutNamed) {
  const fs::path data = shotwellLibrary();
  std::string error;
  const auto library = open(LibraryManager::Shotwell, data / "data" / "photo.db", &error);
  ASSERT_TRUE(library) << error;
  LibrarySelection holiday;
  ASSERT_TRUE(library->select("Holiday", false, &holiday, &error)) << error;
  // Oldest first; the RAW+JPEG pair sends the camera's JPEG, the raw file with a JPEG of its name
  // beside it sends that one.
  EXPECT_EQ(names(holiday.items), (std::vector<std::string>{"a.jpg", "b.jpg", "pair-camera.jpg", "beside.jpg"}));
  const std::string leftOut = joined(holiday.leftOut);
  EXPECT_NE(leftOut.find("rejected.jpg: rejected in Shotwell"), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("alone.nef: a raw file"), std::string::npos) << leftOut;
  EXPECT_EQ(leftOut.find("trashed"), std::string::npos) << leftOut;
  EXPECT_EQ(holiday.leftOut.size(), 2u) << leftOut;
  EXPECT_EQ(holiday.otherEdits, 1u) << "a.jpg's crop";
  const auto& b = holiday.items[1];
  EXPECT_EQ(b.caption, std::optional<std::string>("Waves at noon"));
  EXPECT_EQ(b.title, std::optional<std::string>("Beach"));
  EXPECT_EQ(b.rating, std::optional<int>(4));
  ASSERT_TRUE(b.manager);
  EXPECT_EQ(b.manager->shownOrientation, std::optional<int>(6));
  EXPECT_EQ(holiday.items[2].manager->shownOrientation, std::optional<int>(8));
  EXPECT_EQ(holiday.items[3].manager->shownOrientation, std::optional<int>(2));
  EXPECT_EQ(holiday.items[3].title, std::optional<std::string>("Mirrored"));
  EXPECT_EQ(holiday.items[0].caption, std::nullopt);

  LibrarySelection withRejected;
  ASSERT_TRUE(library->select("Holiday", true, &withRejected, &error)) << error;
  EXPECT_EQ(withRejected.items.size(), 5u);
  EXPECT_EQ(withRejected.items[2].rating, std::optional<int>(0));

  // A tag: newest first, photos and videos; a video is a movie without an orientation.
  LibrarySelection family;
  ASSERT_TRUE(library->select("family", false, &family, &error)) << error;
  EXPECT_EQ(names(family.items), (std::vector<std::string>{"b.jpg", "clip.mov", "day.jpg"}));
  EXPECT_EQ(family.items[1].kind, gallery_export::MediaKind::Movie);
  EXPECT_EQ(family.items[1].rating, std::optional<int>(5));
  EXPECT_FALSE(family.items[1].manager->shownOrientation);

  LibrarySelection none;
  EXPECT_FALSE(library->select("Holidays", false, &none, &error));
  EXPECT_NE(error.find("no collection named \"Holidays\""), std::string::npos) << error;
  EXPECT_NE(error.find("\"Holiday\""), std::string::npos) << error;
}

TEST(ShotwellEventNames, AnEventWithoutANameIsNamedByItsDatesAsShotwellShowsIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::int64_t start, end;
    const char* name;
  };
  const Case cases[] = {
      {utc(2026, 3, 8), utc(2026, 3, 8, 20), "Sun Mar 8, 2026"},
      {utc(2026, 3, 8), 0, "Sun Mar 8, 2026"},
      {utc(2026, 3, 8), utc(2026, 3, 9), "Sun Mar 8 - 9, 2026"},
      {utc(2026, 3, 8), utc(2026, 4, 10), "Sun Mar 8 - Fri Apr 10, 2026"},
      {utc(2025, 12, 30), utc(2026, 1, 2), "Tue Dec 30, 2025 - Fri Jan 2, 2026"},
      {0, 0, "Event 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(gallery_export::shotwellEventDateName(c.start, c.end, 7), c.name);
}

TEST_F(PhotoLibraryTest, DarktableFilmRollsAndTagsWithStarsRejectsTurnsAndGroups) {
  const fs::path db = dir / "library.db";
  std::string sql = kDarktableSchema;
  sql += "INSERT INTO db_info VALUES ('version', '37');";
  sql += fmt::format("INSERT INTO film_rolls VALUES (1, 0, '{}'), (2, 0, '{}/other');", (dir / "pics").string(),
                     dir.string());
  fs::create_directories(dir / "other");
  // id, group, film, filename, flags, orientation (flip bits of the file's tag), history_end
  auto image = [&](int id, int group, int film, const std::string& name, int flags, int orientation, int end) {
    if (film == 1) file(name);
    sql += fmt::format(
        "INSERT INTO images (id, group_id, film_id, filename, flags, orientation, history_end, version) VALUES "
        "({}, {}, {}, '{}', {}, {}, {}, 0);",
        id, group, film, name, flags, orientation, end);
  };
  image(1, 1, 1, "c.jpg", 0x20 | 3, 0, 3);        // 3 stars; flip to 90 CW (bits 5), an exposure edit
  image(2, 2, 1, "a.jpg", 0x20 | 1 | 0x8, 0, 0);  // rejected
  image(3, 3, 1, "b.jpg", 0x20 | 5, 5, 0);        // no history: the file's own tag (6)
  image(4, 4, 1, "d.jpg", 0x20 | 2, 0, 1);        // a flip entry past history_end: undone
  image(5, 5, 1, "e.jpg", 0x20 | 6, 0, 1);        // the old reject value; a disabled flip
  image(6, 7, 1, "pair.cr2", 0x40 | 1, 0, 0);     // grouped with pair.jpg, which is in the roll
  image(7, 7, 1, "pair.jpg", 0x20 | 1, 0, 0);
  image(8, 8, 1, "lone.nef", 0x40 | 1, 0, 0);
  image(9, 9, 2, "z.jpg", 0x20, 0, 0);
  auto flip = [](int bits) {
    std::string hex;
    for (int i = 0; i < 4; ++i) hex += fmt::format("{:02X}", (static_cast<unsigned>(bits) >> (8 * i)) & 0xff);
    return "X'" + hex + "'";
  };
  sql += fmt::format(
      "INSERT INTO history (imgid, num, operation, op_params, enabled) VALUES "
      "(1, 0, 'flip', {}, 1), (1, 1, 'exposure', X'00', 1), (1, 2, 'flip', {}, 1),"
      "(4, 0, 'colorin', X'00', 1), (4, 1, 'flip', {}, 1),"
      "(5, 0, 'flip', {}, 0);",
      flip(2), flip(5), flip(3), flip(6));
  sql += "INSERT INTO meta_data VALUES (1, 2, 'Harbour'), (1, 3, 'Boats at dawn'), (3, 3, 'Only a description');";
  sql += "INSERT INTO tagged_images VALUES (3, 1, 0), (9, 1, 0), (1, 2, 0), (1, 3, 0);";
  execSql(db, sql);
  execSql(dir / "data.db", std::string(kDarktableDataSchema) +
                               "INSERT INTO tags VALUES (1, 'places|harbour', NULL, 0), (2, 'darktable|format|jpg', "
                               "NULL, 0), (3, 'Boats', NULL, 0);");

  std::string error;
  const auto library = open(LibraryManager::Darktable, db, &error);
  ASSERT_TRUE(library) << error;
  std::vector<std::string> listed;
  for (const LibraryCollection& c : library->collections()) listed.push_back(fmt::format("{}|{}|{}", c.name, c.kind, c.count));
  EXPECT_EQ(listed, (std::vector<std::string>{"other|film roll|1", "pics|film roll|8", "Boats|tag|1",
                                              "places|harbour|tag|2"}));

  LibrarySelection roll;
  ASSERT_TRUE(library->select("pics", false, &roll, &error)) << error;
  EXPECT_EQ(names(roll.items), (std::vector<std::string>{"b.jpg", "c.jpg", "d.jpg", "pair.jpg"}));
  const std::string leftOut = joined(roll.leftOut);
  EXPECT_NE(leftOut.find("a.jpg: rejected in darktable"), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("e.jpg: rejected in darktable"), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("pair.cr2: a raw file; its JPEG pair.jpg is sent"), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("lone.nef: a raw file"), std::string::npos) << leftOut;
  EXPECT_EQ(roll.otherEdits, 1u);
  const auto& b = roll.items[0];
  EXPECT_EQ(b.manager->shownOrientation, std::optional<int>(6)) << "autodetect: the file's tag";
  EXPECT_EQ(b.caption, std::optional<std::string>("Only a description"));
  EXPECT_EQ(b.rating, std::optional<int>(5));
  const auto& c = roll.items[1];
  EXPECT_EQ(c.manager->shownOrientation, std::optional<int>(6)) << "the last flip below history_end";
  EXPECT_EQ(c.title, std::optional<std::string>("Harbour"));
  EXPECT_EQ(c.caption, std::optional<std::string>("Boats at dawn"));
  EXPECT_EQ(c.rating, std::optional<int>(3));
  EXPECT_EQ(roll.items[2].manager->shownOrientation, std::optional<int>(1)) << "the flip past history_end is undone";

  // By its whole folder too; the rejected kept when asked, a disabled flip shows the stored pixels.
  LibrarySelection all;
  ASSERT_TRUE(library->select((dir / "pics").string(), true, &all, &error)) << error;
  EXPECT_EQ(names(all.items), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "pair.jpg"}));
  EXPECT_EQ(all.items[4].manager->shownOrientation, std::optional<int>(1));
  EXPECT_EQ(all.items[4].rating, std::optional<int>(0));

  LibrarySelection tag;
  ASSERT_TRUE(library->select("places|harbour", false, &tag, &error)) << error;
  // A tag across film rolls: by file name, as darktable sorts.
  EXPECT_EQ(names(tag.items), (std::vector<std::string>{"b.jpg", "z.jpg"}));
}

TEST_F(PhotoLibraryTest, AnUnknownSchemaOrNoLibraryIsRefusedSayingWhatWasFound) {
  struct Case {
    std::string what;
    LibraryManager manager;
    std::string sql;  // empty: a file that is no database
    std::string said;
  };
  const std::vector<Case> cases = {
      {"Shotwell 0.28", LibraryManager::Shotwell,
       std::string(kShotwellSchema) + "INSERT INTO VersionTable VALUES (1, 19, '0.28', NULL);",
       "found version 19, reads 20"},
      {"Shotwell without a version", LibraryManager::Shotwell, kShotwellSchema, "found version none, reads 20"},
      {"darktable 4.4", LibraryManager::Darktable, std::string(kDarktableSchema) + "INSERT INTO db_info VALUES ('version', '41');",
       "found version 41, reads 37"},
      {"another database", LibraryManager::Shotwell, "CREATE TABLE t (x);", "is not a Shotwell library"},
      {"another database for darktable", LibraryManager::Darktable, "CREATE TABLE t (x);", "is not a darktable library"},
      {"no database at all", LibraryManager::Darktable, "", "cannot be"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = dir / fmt::format("case{}.db", n++);
    if (c.sql.empty()) {
      std::ofstream(db) << std::string(4096, 'x');
    } else {
      execSql(db, c.sql);
    }
    std::string error;
    EXPECT_FALSE(open(c.manager, db, &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(open(LibraryManager::Shotwell, dir / "missing.db", &error));
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
}

TEST_F(PhotoLibraryTest, ReadOnlyBesideAManagerThatHoldsOrTakesTheLocks) {
  const fs::path data = shotwellLibrary();
  const fs::path db = data / "data" / "photo.db";
  const std::string before = ovtest::readText(db).value_or("");
  sqlite3* manager = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &manager), SQLITE_OK);

  // The manager in the middle of a write (its reserved lock): the library still reads.
  ASSERT_EQ(sqlite3_exec(manager, "BEGIN IMMEDIATE; UPDATE PhotoTable SET rating = 1 WHERE id = 1;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::string error;
  auto library = open(LibraryManager::Shotwell, db, &error);
  ASSERT_TRUE(library) << error;
  // ...and holds no lock afterwards: the manager commits at once.
  ASSERT_EQ(sqlite3_exec(manager, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(manager, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  // A selection after the change reads the rows as they were read at opening, in its own read.
  LibrarySelection selection;
  ASSERT_TRUE(library->select("Holiday", false, &selection, &error)) << error;
  ASSERT_EQ(sqlite3_exec(manager, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);

  // The manager holding the database exclusively: waited for, then a clear message.
  ASSERT_EQ(sqlite3_exec(manager, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(open(LibraryManager::Shotwell, db, &error));
  EXPECT_NE(error.find("stays busy"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_EQ(sqlite3_exec(manager, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(manager);

  // Nothing was written by the reader: the bytes are the manager's, no journal was left.
  const std::string after = ovtest::readText(db).value_or("");
  EXPECT_NE(before, after) << "the manager's own change is in the file";
  library.reset();
  EXPECT_EQ(ovtest::readText(db).value_or(""), after);
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

TEST(LibrarySource, TheManagersDefaultPlacesAndBadNames) {
  const ovtest::ScopedEnv data("XDG_DATA_HOME", "/x/data");
  const ovtest::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  std::string error;
  EXPECT_EQ(gallery_export::parseLibrarySource("shotwell", &error)->database, "/x/data/shotwell/data/photo.db");
  EXPECT_EQ(gallery_export::parseLibrarySource("shotwell:/d", &error)->database, "/d/data/photo.db");
  EXPECT_EQ(gallery_export::parseLibrarySource("darktable", &error)->database, "/x/config/darktable/library.db");
  EXPECT_EQ(gallery_export::parseLibrarySource("darktable:/l/my.db", &error)->database, "/l/my.db");
  const ovtest::TempDir folder;
  EXPECT_EQ(gallery_export::parseLibrarySource("darktable:" + folder.path(), &error)->database,
            folder.path() + "/library.db")
      << "a folder stands for its library.db";
  EXPECT_FALSE(gallery_export::parseLibrarySource("digikam", &error));
  EXPECT_NE(error.find("shotwell[:DATADIR] or darktable[:LIBRARY.db]"), std::string::npos) << error;
  EXPECT_FALSE(gallery_export::parseLibrarySource("darktable:", &error));
}

}  // namespace
