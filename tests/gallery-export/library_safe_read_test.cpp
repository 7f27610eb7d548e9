// The photo-library readers beside a running manager that writes: the manager's write goes
// through in the middle of a read (a writer that waits for no one, as Shotwell's fail on a
// reader's lock), the reader then hands over what the manager wrote, an unfinished write's
// journal is waited for and then refused clearly, and nothing is made beside the database.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "LibraryDatabase.h"
#include "LibraryFixtures.h"
#include "PhotoLibrary.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::LibraryManager;
using gallery_export::LibrarySource;
using gallery_export::PhotoLibrary;

namespace {

// The manager: its own connection that never waits for a lock.
class Manager {
 public:
  Manager(const fs::path& db, const std::string& journalMode) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 0);
    EXPECT_EQ(exec("PRAGMA journal_mode = " + journalMode), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~Manager() { sqlite3_close(db_); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string message() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Removes the query hook when the test ends, however it ends.
struct QueryHook {
  explicit QueryHook(std::function<void()> hook) { gallery_export::library::setQueryHookForTesting(std::move(hook)); }
  ~QueryHook() { gallery_export::library::setQueryHookForTesting({}); }
};

std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class LibrarySafeReadTest : public ::testing::Test {
 protected:
  // A Shotwell library of one photo in the event "Before".
  fs::path library() {
    const fs::path data = fs::path(home_.path()) / "data";
    fs::create_directories(data);
    const fs::path db = data / "photo.db";
    ovtest::execSql(db, std::string(ovtest::kShotwellSchema) +
                            "INSERT INTO VersionTable VALUES (1, 20, '0.30.17', NULL);"
                            "INSERT INTO EventTable (id, name) VALUES (1, 'Before');"
                            "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation) VALUES "
                            "(1, '/pics/a.jpg', 1000, 1, 1);");
    return db;
  }
  std::unique_ptr<PhotoLibrary> open(const fs::path& db, std::string* error) {
    LibrarySource source;
    source.manager = LibraryManager::Shotwell;
    source.database = db.string();
    return PhotoLibrary::open(source, error);
  }
  static std::vector<std::string> collectionNames(const PhotoLibrary& library) {
    std::vector<std::string> names;
    for (const auto& collection : library.collections()) names.push_back(collection.name);
    return names;
  }

  ovtest::TempDir home_;
};

TEST_F(LibrarySafeReadTest, TheManagersWriteGoesThroughInTheMiddleOfAReadWhichThenHandsOverTheNewData) {
  struct Case {
    std::string mode;
    std::set<std::string> files;  // beside the database afterwards: the manager's own
  };
  // Shotwell leaves SQLite's default (delete); darktable keeps its journal in memory; the others
  // leave the manager's journal file behind, which holds no unfinished write.
  const std::vector<Case> cases = {
      {"delete", {"photo.db"}},
      {"memory", {"photo.db"}},
      {"truncate", {"photo.db", "photo.db-journal"}},
      {"persist", {"photo.db", "photo.db-journal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path db = library();
    Manager manager(db, c.mode);
    // A first write, so that the journal modes that keep the file have left it.
    ASSERT_EQ(manager.exec("UPDATE VersionTable SET user_data = 'first'"), SQLITE_OK) << manager.message();

    int queries = 0;
    int written = -1;
    std::string writeError;
    const QueryHook hook([&] {
      // The third query: the reader has read the first two and is in the middle of its read.
      if (++queries != 3) return;
      written = manager.exec(
          "BEGIN EXCLUSIVE; UPDATE EventTable SET name = 'After' WHERE id = 1; "
          "INSERT INTO EventTable (id, name) VALUES (2, 'Added');"
          "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation) VALUES (2, '/pics/b.jpg', 2000, 2, 1);"
          "COMMIT;");
      if (written != SQLITE_OK) writeError = manager.message();
    });
    std::string error;
    auto library = open(db, &error);
    EXPECT_EQ(written, SQLITE_OK) << "the manager's write met the reader's lock: " << writeError;
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(collectionNames(*library), (std::vector<std::string>{"Added", "After"}))
        << "the read that met the write was made again";
    EXPECT_GT(queries, 3);
    EXPECT_EQ(filesIn(db.parent_path()), c.files) << "nothing made beside the database by the reader";
    fs::remove_all(db.parent_path());
  }
}

TEST_F(LibrarySafeReadTest, AnUnfinishedWritesJournalIsWaitedForThenRefusedWithoutTouchingAnything) {
  struct Case {
    std::string what;
    std::string journal;  // the bytes of photo.db-journal
    bool reads;
  };
  const std::string unfinished = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\x01');
  const std::vector<Case> cases = {
      {"an unfinished write's journal, the writer gone", unfinished, false},
      {"the empty journal journal_mode truncate leaves", "", true},
      {"the zeroed journal journal_mode persist leaves", std::string(512, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = library();
    const std::string journal = db.string() + "-journal";
    ASSERT_TRUE(ovtest::writeText(journal, c.journal));
    const std::string bytes = ovtest::readText(db.string()).value_or("");
    const std::set<std::string> before = filesIn(db.parent_path());

    std::string error;
    auto library = open(db, &error);
    if (c.reads) {
      ASSERT_TRUE(library) << error;
      EXPECT_EQ(collectionNames(*library), (std::vector<std::string>{"Before"}));
    } else {
      EXPECT_FALSE(library);
      EXPECT_NE(error.find("stays busy: the photo manager is writing to it"), std::string::npos) << error;
      EXPECT_NE(error.find("journal"), std::string::npos) << error;
    }
    library.reset();
    // Neither the database nor the journal was touched, and no file was made beside them.
    EXPECT_EQ(ovtest::readText(db.string()).value_or(""), bytes);
    EXPECT_EQ(ovtest::readText(journal).value_or("missing"), c.journal);
    EXPECT_EQ(filesIn(db.parent_path()), before);
    fs::remove_all(db.parent_path());
  }
}

TEST_F(LibrarySafeReadTest, AWalDatabaseReadsWhatTheRunningManagerHasInItsWalAndMakesNoFileWithoutIt) {
  const fs::path db = library();
  auto manager = std::make_unique<Manager>(db, "wal");
  // The manager's change, still in its WAL beside the database (SQLite checkpoints at 1000 pages).
  ASSERT_EQ(manager->exec("UPDATE EventTable SET name = 'After' WHERE id = 1"), SQLITE_OK) << manager->message();
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  ASSERT_TRUE(fs::exists(db.string() + "-shm"));
  const std::string header = ovtest::readText(db.string()).value_or("").substr(0, 20);
  ASSERT_EQ(header.size(), 20u);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);

  int queries = 0;
  int written = -1;
  const QueryHook hook([&] {
    if (++queries == 3 && manager) {
      written = manager->exec("BEGIN EXCLUSIVE; UPDATE EventTable SET name = 'Later' WHERE id = 1; COMMIT;");
    }
  });
  std::string error;
  auto library = open(db, &error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(written, SQLITE_OK) << manager->message();
  EXPECT_EQ(collectionNames(*library), (std::vector<std::string>{"After"})) << "one read, of one moment";
  library.reset();

  // The manager gone (its -wal and -shm with it): the reader makes neither.
  manager.reset();
  ASSERT_EQ(filesIn(db.parent_path()), (std::set<std::string>{"photo.db"}));
  library = open(db, &error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(collectionNames(*library), (std::vector<std::string>{"Later"}));
  library.reset();
  EXPECT_EQ(filesIn(db.parent_path()), (std::set<std::string>{"photo.db"}));
}

}  // namespace
