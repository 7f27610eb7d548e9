// The record of what went up: rows kept across openings and found by album, source hash and turn
// only; texts of any bytes kept as they are; a database of a later schema, a file that is not
// one and a folder that cannot be made refused with a reason, the file left as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "UploadRecord.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::UploadEntry;
using gallery_export::UploadPlace;
using gallery_export::UploadRecord;

namespace {

class UploadRecordTest : public ::testing::Test {
 protected:
  std::string path() const { return temp_.file("state/gallery-export/uploads.sqlite"); }
  ovtest::TempDir temp_;
};

TEST_F(UploadRecordTest, RowsAreKeptAcrossOpeningsAndFoundOnlyInTheirAlbumWithTheirTurn) {
  const UploadPlace album{"http://127.0.0.1:1/xmi/upload", "ann@example.test", "7"};
  // Quotes and a NUL in the texts: bound as they are, never spliced into the statement.
  const UploadEntry entry{"ab'cd", 90, "ef\"gh", std::string("ph\0oto", 6), "it's.jpg"};
  {
    std::string error;
    auto record = UploadRecord::open(path(), &error);
    ASSERT_TRUE(record) << error;
    ASSERT_TRUE(record->add(album, entry, &error)) << error;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string error;
  auto record = UploadRecord::open(path(), &error);
  ASSERT_TRUE(record) << error;
  struct Case {
    const char* what;
    UploadPlace place;
    std::string hash;
    int turn;
    bool held;
  };
  const Case cases[] = {
      {"the same", album, "ab'cd", 90, true},
      {"another turn", album, "ab'cd", 0, false},
      {"other bytes", album, "ab'ce", 90, false},
      {"another album", {album.service, album.account, "8"}, "ab'cd", 90, false},
      {"another account", {album.service, "bob@example.test", "7"}, "ab'cd", 90, false},
      {"another service", {"http://127.0.0.1:2/xmi/upload", album.account, "7"}, "ab'cd", 90, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record->holds(c.place, c.hash, c.turn, &error), c.held) << c.what;
  }
}

TEST_F(UploadRecordTest, WhatCannotBeUsedIsRefusedWithAReasonAndLeftAsItWas) {
  // A record written by a later version of the program.
  fs::create_directories(fs::path(path()).parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string error;
  EXPECT_FALSE(UploadRecord::open(path(), &error));
  EXPECT_NE(error.find("later gallery-export"), std::string::npos) << error;

  // Not a database at all.
  const std::string junk = "not a database, but a file the user keeps\n";
  fs::remove(path());
  ovtest::writeText(path(), junk);
  error.clear();
  EXPECT_FALSE(UploadRecord::open(path(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ovtest::readText(path()).value_or(""), junk);

  // A folder that cannot be made (a file stands where it would be).
  ovtest::writeText(temp_.file("blocked"), "");
  error.clear();
  EXPECT_FALSE(UploadRecord::open(temp_.file("blocked/uploads.sqlite"), &error));
  EXPECT_FALSE(error.empty());
}

TEST(UploadRecordHelpers, HashesAndTurns) {
  ovtest::TempDir temp;
  ovtest::writeText(temp.file("abc"), "abc");
  EXPECT_EQ(gallery_export::fileSha256(temp.file("abc"), nullptr),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string error;
  EXPECT_FALSE(gallery_export::fileSha256(temp.file("missing"), &error));
  EXPECT_FALSE(error.empty());
  const std::pair<double, int> turns[] = {{0, 0}, {90, 90}, {-90, 270}, {360, 0}, {-360, 0}, {450, 90}, {89.6, 90}};
  for (const auto& [degrees, turn] : turns) EXPECT_EQ(gallery_export::normalizedTurn(degrees), turn) << degrees;
}

}  // namespace
