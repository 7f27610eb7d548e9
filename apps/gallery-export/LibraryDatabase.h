// Internal to the photo-library readers (PhotoLibrary.h): a photo manager's SQLite database opened
// read-only, and what the Shotwell and darktable readers share.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PhotoLibrary.h"

namespace gallery_export::library {

// A database in WAL mode: how long one statement waits for a lock, and how many times a read
// that still met one is tried again (with the same wait) before the library is called busy.
inline constexpr int kBusyTimeoutMs = 2000;
inline constexpr int kBusyAttempts = 3;
// A database with a rollback journal: how many times a read is made before the library is called
// busy, and the waits between them (doubling from the first, at most the last: about 5 s in all).
inline constexpr int kSettleAttempts = 10;
inline constexpr int kSettleFirstWaitMs = 50;
inline constexpr int kSettleLongestWaitMs = 800;

// A prepared statement that finalizes itself; columns read as optional values (NULL is none).
class Query {
 public:
  Query(sqlite3* db, const char* sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return ok_; }
  void bind(int index, std::int64_t value);
  void bind(int index, const std::string& text);
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int step();
  std::optional<std::int64_t> integer(int column) const;
  std::optional<std::string> text(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// Thrown inside a read to end it: the SQLite code and message.
struct ReadFailure {
  int code;
  std::string message;
};

// A database file read without ever holding a lock the photo manager could meet.
//
// A database in WAL mode (header bytes 18 and 19 are 2) that some connection has open (its -shm is
// there) is opened read-only ("mode=ro"): there a reader never blocks the writer. Any other is
// read through a connection that takes no lock at all ("immutable=1") and makes no file beside the
// database, opened afresh for each read, and the read is kept only when the file was settled
// before and after it and did not change meanwhile: no unfinished write's journal (or, in WAL
// mode, no -wal or -shm) beside it, no connection holding the lock a writer changes the file under
// (asked with F_OFD_GETLK, which takes none), the same change counter (header offset 24), size and
// modification time. Otherwise the read is made again after a short wait, and the library is
// called busy when it never settles (docs/photo-library.md says why this is sound).
class Database {
 public:
  // Null with `error` set when the file is missing or cannot be opened.
  static std::unique_ptr<Database> open(const std::string& path, std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The connection; inside read() only.
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // Runs `body` inside one read (BEGIN ... ROLLBACK; nothing is written), made again while the
  // database is busy or changes under it, so `body` must start from nothing each time. False
  // with `error` set when it stays busy or the read fails (`body` throws ReadFailure or returns
  // false with `error` set).
  bool read(const std::function<bool(std::string* error)>& body, std::string* error);
  // Whether the database has a table of that name (inside a read).
  bool hasTable(const char* name);

 private:
  // What the file shows of writers, without a lock.
  struct FileState {
    std::string unsettled;  // why a writer may be changing the file now; empty when none is
    std::uint32_t changeCounter = 0;
    std::int64_t size = -1;
    std::int64_t modifiedNs = -1;
    bool sameFile(const FileState& other) const {
      return changeCounter == other.changeCounter && size == other.size && modifiedNs == other.modifiedNs;
    }
  };
  Database(std::string path, int fd, bool wal) : path_(std::move(path)), fd_(fd), wal_(wal) {}
  FileState fileState() const;
  // Whether a WAL database's -shm is there: some connection has it open (or left it).
  bool walInUse() const;
  bool readWal(const std::function<bool(std::string* error)>& body, std::string* error);
  // One BEGIN ... ROLLBACK around `body`: the SQLite code (SQLITE_OK when it ran) and `ok`.
  int transaction(const std::function<bool(std::string* error)>& body, bool* ok, std::string* why);

  sqlite3* db_ = nullptr;
  std::string path_;
  // Kept open as long as the object: closing any descriptor of a file ends every POSIX lock this
  // process holds on it, SQLite's own connections' among them.
  int fd_ = -1;
  bool wal_ = false;
};

#ifdef OV_TEST_HOOKS
// Called as each query of a read is prepared, between one query and the next: a test changes the
// database there, in the middle of a read. An empty function removes it.
void setQueryHookForTesting(std::function<void()> hook);
#endif

// Steps a query inside a read: the row flag, or ReadFailure thrown on an error.
bool nextRow(Query& query, sqlite3* db);

// Whether the file's extension names a raw format no library here converts.
bool isRawFile(std::string_view path);
// A JPEG beside a raw file, of the same name with a JPEG extension, when the disk has one.
std::optional<std::string> jpegBeside(const std::string& rawPath);

std::unique_ptr<PhotoLibrary> openShotwell(const std::string& database, std::string* error);
std::unique_ptr<PhotoLibrary> openDarktable(const std::string& database, std::string* error);

// "no such collection" with the names there are.
std::string noSuchCollection(const std::string& name, const std::vector<LibraryCollection>& collections);

}  // namespace gallery_export::library
