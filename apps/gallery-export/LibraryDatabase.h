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

// How long one statement waits for a writer's lock, and how many times a read that still met one
// is tried again (with the same wait) before the library is called busy.
inline constexpr int kBusyTimeoutMs = 2000;
inline constexpr int kBusyAttempts = 3;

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

// A database file opened read-only. Every read goes through read(): one read transaction,
// retried while the database is busy.
class Database {
 public:
  // Null with `error` set when the file is missing or cannot be opened as a database.
  static std::unique_ptr<Database> open(const std::string& path, std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // Runs `body` inside one read transaction (BEGIN ... COMMIT; nothing is written). A busy or
  // locked database is tried again up to kBusyAttempts times; false with `error` set when it
  // stays busy or the read fails (`body` throws ReadFailure or returns false with `error` set).
  bool read(const std::function<bool(std::string* error)>& body, std::string* error);
  // Whether the database has a table of that name (inside a read).
  bool hasTable(const char* name);

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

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
