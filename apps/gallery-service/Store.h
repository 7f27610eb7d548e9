// Persistent state of the gallery service: accounts, sessions, albums and photos in SQLite.
//
// One database file, "gallery.sqlite" under the data folder, in WAL mode. Every statement is
// prepared once with bound parameters; nothing received from a client is ever pasted into SQL.
// The photo files themselves live beside it (see PhotoFiles in Service.h); the store keeps only
// their generated names.
//
// Thread rules: all methods may be called from any thread; one connection, guarded by a mutex.
// Failures of SQLite itself throw StoreError (the service turns it into an "exception" reply).
#pragma once

#include "Crypto.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gallery {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string firstName;
  PasswordHash password;
  std::string galleryKey;  // random, names the account's public gallery page
};

struct Album {
  std::int64_t id = 0;
  std::int64_t accountId = 0;
  std::string title;
  std::string description;
  int month = 0, day = 0, year = 0;
  bool sample = false;
  std::string guid;  // random, names the album's page
  std::int64_t photoCount = 0;
  std::optional<std::int64_t> firstPhotoId;
};

struct Photo {
  std::int64_t id = 0;
  std::int64_t albumId = 0;
  std::string caption;
  std::string fileType;      // MIME type as the client declared it
  std::string originalName;  // file name from the upload, shown only, never used as a path
  std::string storedName;    // generated name of the file under photos/
  std::string uploadSource;
  bool favorite = false;
  std::int64_t size = 0;
  int width = 0, height = 0;  // 0 when not known
  std::string sha256;         // hex SHA-256 of the file, taken while it arrived; empty when not known
};

enum class SessionCheck { kValid, kUnknown, kExpired };

struct SessionInfo {
  SessionCheck check = SessionCheck::kUnknown;
  std::optional<std::int64_t> accountId;  // none for an anonymous session
};

class Store {
 public:
  // Opens (creating when needed) DIR/gallery.sqlite. Throws StoreError.
  explicit Store(const std::filesystem::path& dataDir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the account and its sample album. None when the address is taken (compared without
  // letter case).
  std::optional<std::int64_t> createAccount(const std::string& email, const std::string& firstName,
                                            const PasswordHash& password, bool notifications,
                                            std::int64_t now);
  std::optional<Account> findAccount(const std::string& email);
  std::optional<Account> findAccountByKey(const std::string& galleryKey);
  std::optional<Account> accountById(std::int64_t id);

  void createSession(const std::string& id, std::optional<std::int64_t> accountId, std::int64_t now);
  // Checks a session and, when valid, records its use at `now`. A session unused for more than
  // `ttl` seconds is expired (and stays so).
  SessionInfo useSession(const std::string& id, std::int64_t now, std::int64_t ttl);
  // Counts one more account created through session `id`, unless it has created `limit` already.
  // Returns whether the account was counted (false also for an unknown session).
  bool takeAccountSlot(const std::string& id, std::int64_t limit);
  bool deleteSession(const std::string& id);
  // Marks one session (or all when id is empty) as unused since the epoch. Returns how many.
  std::int64_t expireSessions(const std::string& id);

  Album createAlbum(std::int64_t accountId, const std::string& title, const std::string& description,
                    int month, int day, int year, bool sample, std::int64_t now);
  std::optional<Album> findAlbum(std::int64_t id);
  std::optional<Album> findAlbumByGuid(const std::string& guid);
  std::vector<Album> listAlbums(std::int64_t accountId);

  std::int64_t addPhoto(const Photo& photo, std::int64_t now);
  std::optional<Photo> findPhoto(std::int64_t id);
  std::vector<Photo> listPhotos(std::int64_t albumId);

  class Statement;  // defined in Store.cpp

 private:
  Statement& prepare(const char* sql);
  // The first row of `sql`, whose one parameter is `text` or, when that is empty, `number`.
  template <class Reader>
  auto rowWhere(const char* sql, const std::string& text, std::int64_t number, Reader read)
      -> std::optional<decltype(read(std::declval<Statement&>()))>;
  std::optional<Album> albumWhere(const char* sql, const std::string& text, std::int64_t number);
  std::optional<Account> accountWhere(const char* sql, const std::string& text, std::int64_t number);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, std::unique_ptr<Statement>>> statements_;
};

}  // namespace gallery
