/*
 * Keeps accounts, sessions, albums and photo records in one SQLite database file, reached through
 * a single connection. Methods that touch rows lock mutex_, fetch a cached statement from
 * prepare(), hold a ResetGuard, bind, run, and copy the result into plain structs before the guard
 * resets the statement. Lookups that want one row go through rowWhere(), and the column lists near
 * the top must match the reader functions position by position. Constraint refusals come back as
 * result codes that callers interpret, while other SQLite errors become StoreError. Methods that
 * call one another release the lock first, since the called method takes it itself.
 */
#include "Store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>

namespace gallery {

// A prepared statement, reset and unbound after every use.
class Store::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // The persistent flag tells SQLite the statement will be kept and reused, which suits the
    // cache in prepare(). On failure SQLite leaves stmt_ null, so throwing from the constructor
    // leaks nothing even though the destructor won't run.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      throw StoreError(fmt::format("cannot prepare statement: {}", sqlite3_errmsg(db)));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
    // result of randomHex(12) may be destroyed before the statement runs. An empty string binds as
    // empty text, not NULL, which the NOT NULL columns accept.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(fmt::format("statement failed: {}", sqlite3_errmsg(db_)));
  }
  // Runs a statement that returns no rows; returns the SQLite result code (SQLITE_DONE or a
  // constraint failure) so that callers can tell a duplicate key apart.
  int run() {
    int rc = sqlite3_step(stmt_);
    // SQLITE_CONSTRAINT is the primary result code, which is what the connection reports while
    // extended result codes stay off. Turning them on would make duplicates miss this test and
    // throw.
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) {
      throw StoreError(fmt::format("statement failed: {}", sqlite3_errmsg(db_)));
    }
    return rc;
  }
  // A NULL column reads as 0 here, so callers that must tell the two apart ask isNull() first.
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The text is fetched before its byte count because fetching may convert the value, and the
    // count then describes the converted form. Using the count keeps embedded zero bytes.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  // sqlite3_reset() keeps the bound values, so they are cleared separately; otherwise a parameter
  // left unbound next time would silently reuse the old one. The code returned by the reset only
  // repeats an error that step() or run() has already reported.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(fmt::format("bind failed: {}", sqlite3_errmsg(db_)));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// Resets a statement when the scope that used it ends, whatever way it ends.
struct ResetGuard {
  // Declare the guard after the lock_guard: locals are destroyed in reverse order, so the shared
  // statement is reset while mutex_ is still held.
  explicit ResetGuard(Store::Statement& s) : stmt(s) {}
  ~ResetGuard() { stmt.reset(); }
  Store::Statement& stmt;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  first_name TEXT NOT NULL,
  pw_salt TEXT NOT NULL,
  pw_hash TEXT NOT NULL,
  pw_iterations INTEGER NOT NULL,
  notifications INTEGER NOT NULL,
  gallery_key TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  account_id INTEGER REFERENCES accounts(id),
  created INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  accounts_created INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  month INTEGER NOT NULL, day INTEGER NOT NULL, year INTEGER NOT NULL,
  sample INTEGER NOT NULL,
  guid TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY,
  album_id INTEGER NOT NULL REFERENCES albums(id),
  caption TEXT NOT NULL,
  file_type TEXT NOT NULL,
  original_name TEXT NOT NULL,
  stored_name TEXT NOT NULL UNIQUE,
  upload_source TEXT NOT NULL,
  favorite INTEGER NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  created INTEGER NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS albums_by_account ON albums(account_id);
CREATE INDEX IF NOT EXISTS photos_by_album ON photos(album_id);
)sql";

// Column order is the contract with readAlbum(). The photo count and lowest photo id are computed
// per album by subqueries, so nothing has to be updated when a photo is added. The trailing space
// lets callers append a WHERE clause.
constexpr const char* kAlbumColumns =
    "SELECT a.id, a.account_id, a.title, a.description, a.month, a.day, a.year, a.sample, a.guid, "
    "(SELECT COUNT(*) FROM photos p WHERE p.album_id = a.id), "
    "(SELECT MIN(p.id) FROM photos p WHERE p.album_id = a.id) FROM albums a ";

Album readAlbum(Store::Statement& s) {
  Album a;
  a.id = s.integer(0);
  a.accountId = s.integer(1);
  a.title = s.text(2);
  a.description = s.text(3);
  a.month = static_cast<int>(s.integer(4));
  a.day = static_cast<int>(s.integer(5));
  a.year = static_cast<int>(s.integer(6));
  a.sample = s.integer(7) != 0;
  a.guid = s.text(8);
  a.photoCount = s.integer(9);
  // MIN over an album without photos is NULL; the check leaves firstPhotoId unset instead of
  // turning it into id 0.
  if (!s.isNull(10)) a.firstPhotoId = s.integer(10);
  return a;
}

// Positions 0 to 11 are read by number in readPhoto(), so a new column belongs at the end, or the
// reader must be renumbered.
constexpr const char* kPhotoColumns =
    "SELECT id, album_id, caption, file_type, original_name, stored_name, upload_source, favorite, "
    "size, width, height, sha256 FROM photos ";

Photo readPhoto(Store::Statement& s) {
  Photo p;
  p.id = s.integer(0);
  p.albumId = s.integer(1);
  p.caption = s.text(2);
  p.fileType = s.text(3);
  p.originalName = s.text(4);
  p.storedName = s.text(5);
  p.uploadSource = s.text(6);
  p.favorite = s.integer(7) != 0;
  p.size = s.integer(8);
  p.width = static_cast<int>(s.integer(9));
  p.sha256 = s.text(11);
  p.height = static_cast<int>(s.integer(10));
  return p;
}

constexpr const char* kAccountColumns =
    "SELECT id, email, first_name, pw_salt, pw_hash, pw_iterations, gallery_key FROM accounts ";

Account readAccount(Store::Statement& s) {
  Account a;
  a.id = s.integer(0);
  a.email = s.text(1);
  a.firstName = s.text(2);
  a.password.salt = s.text(3);
  a.password.hash = s.text(4);
  a.password.iterations = static_cast<int>(s.integer(5));
  a.galleryKey = s.text(6);
  return a;
}

}  // namespace

Store::Store(const std::filesystem::path& dataDir) {
  auto file = dataDir / "gallery.sqlite";
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it carries the error text.
    // The message is copied before the close that frees it; a null handle means there was no
    // memory for one.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(fmt::format("cannot open {}: {}", file.string(), message));
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  char* err = nullptr;
  // Foreign key enforcement is a per-connection setting that SQLite does not store in the file, so
  // it has to be switched on at each open.
  std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                  "PRAGMA foreign_keys=ON;") + kSchema;
  int rc = sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) {
    // A database made before sessions counted the accounts they create gets the column.
    bool counted = false;
    rc = sqlite3_exec(
        db_, "SELECT name FROM pragma_table_info('sessions') WHERE name = 'accounts_created'",
        [](void* found, int, char**, char**) {
          *static_cast<bool*>(found) = true;
          // A nonzero return would abort the query and make sqlite3_exec() report an error.
          return 0;
        },
        &counted, &err);
    if (rc == SQLITE_OK && !counted) {
      // SQLite accepts a NOT NULL column on an existing table only with a non-null default;
      // sessions already stored start at 0.
      rc = sqlite3_exec(
          db_, "ALTER TABLE sessions ADD COLUMN accounts_created INTEGER NOT NULL DEFAULT 0",
          nullptr, nullptr, &err);
    }
    // One made before uploads were hashed gets the photos' hash column (empty for those stored).
    bool hashed = false;
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(
          db_, "SELECT name FROM pragma_table_info('photos') WHERE name = 'sha256'",
          [](void* found, int, char**, char**) {
            *static_cast<bool*>(found) = true;
            return 0;
          },
          &hashed, &err);
    }
    if (rc == SQLITE_OK && !hashed) {
      rc = sqlite3_exec(db_, "ALTER TABLE photos ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''",
                        nullptr, nullptr, &err);
    }
  }
  // Collects a failure from any setup step above. The destructor doesn't run when a constructor
  // throws, so the connection is closed here, after the message has been copied out of SQLite's
  // buffer.
  if (rc != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(fmt::format("cannot set up {}: {}", file.string(), message));
  }
}

Store::~Store() {
  // Statements must be finalized before the close: sqlite3_close() refuses with SQLITE_BUSY while
  // any remain, and the members would otherwise be destroyed only after this body.
  statements_.clear();
  sqlite3_close(db_);
}

// Call with mutex_ held, since it may grow statements_. Queries built at run time live in
// function-local static strings, so their c_str() address stays the same between calls; a
// temporary string would add a new entry each time or match a stale address. The returned
// reference points at a separately allocated Statement and survives growth of the list.
Store::Statement& Store::prepare(const char* sql) {
  // Keyed by the literal's address: every call site passes a string constant.
  for (auto& [key, stmt] : statements_) {
    if (key == sql) return *stmt;
  }
  statements_.emplace_back(sql, std::make_unique<Statement>(db_, sql));
  return *statements_.back().second;
}

// Returns nullopt when a constraint refuses the row, as with an email already registered in
// another letter case. The UNIQUE column decides this, so two simultaneous requests for one
// address cannot both succeed.
std::optional<std::int64_t> Store::createAccount(const std::string& email,
                                                 const std::string& firstName,
                                                 const PasswordHash& password, bool notifications,
                                                 std::int64_t now) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    static constexpr const char* kInsert =
        "INSERT INTO accounts (email, first_name, pw_salt, pw_hash, pw_iterations, notifications, "
        "gallery_key, created) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    auto& s = prepare(kInsert);
    ResetGuard guard(s);
    s.bind(1, email).bind(2, firstName).bind(3, password.salt).bind(4, password.hash);
    s.bind(5, std::int64_t{password.iterations}).bind(6, std::int64_t{notifications ? 1 : 0});
    s.bind(7, randomHex(12)).bind(8, now);
    if (s.run() == SQLITE_CONSTRAINT) return std::nullopt;
    // The last row id belongs to the connection, so it is read before the lock is released;
    // another thread's insert could replace it.
    id = sqlite3_last_insert_rowid(db_);
  }
  // Every new account gets the service's sample album, as the real service does.
  createAlbum(id, "Sample Album", "Photos to show what an album looks like", 1, 1, 2008, true, now);
  return id;
}

// Binds ?1 to the text, or to the number when the text is empty: accountById(7) passes "" and 7,
// so 7 is bound. The row is converted by read() before the guard resets the statement, and no
// match gives nullopt.
template <class Reader>
auto Store::rowWhere(const char* sql, const std::string& text, std::int64_t number, Reader read)
    -> std::optional<decltype(read(std::declval<Statement&>()))> {
  std::lock_guard lock(mutex_);
  auto& s = prepare(sql);
  ResetGuard guard(s);
  if (text.empty()) {
    s.bind(1, number);
  } else {
    s.bind(1, text);
  }
  if (!s.step()) return std::nullopt;
  return read(s);
}

std::optional<Account> Store::accountWhere(const char* sql, const std::string& text,
                                           std::int64_t number) {
  return rowWhere(sql, text, number, readAccount);
}

std::optional<Account> Store::findAccount(const std::string& email) {
  static const std::string kSql = std::string(kAccountColumns) + "WHERE email = ?1";
  // An empty string would make rowWhere() bind the number 0 in place of the email.
  if (email.empty()) return std::nullopt;
  return accountWhere(kSql.c_str(), email, 0);
}

std::optional<Account> Store::findAccountByKey(const std::string& galleryKey) {
  static const std::string kSql = std::string(kAccountColumns) + "WHERE gallery_key = ?1";
  if (galleryKey.empty()) return std::nullopt;
  return accountWhere(kSql.c_str(), galleryKey, 0);
}

std::optional<Account> Store::accountById(std::int64_t id) {
  static const std::string kSql = std::string(kAccountColumns) + "WHERE id = ?1";
  return accountWhere(kSql.c_str(), std::string(), id);
}

void Store::createSession(const std::string& id, std::optional<std::int64_t> accountId,
                          std::int64_t now) {
  std::lock_guard lock(mutex_);
  static constexpr const char* kInsert =
      "INSERT INTO sessions (id, account_id, created, last_used) VALUES (?1, ?2, ?3, ?3)";
  auto& s = prepare(kInsert);
  ResetGuard guard(s);
  s.bind(1, id);
  if (accountId) {
    s.bind(2, *accountId);
  } else {
    s.bindNull(2);
  }
  s.bind(3, now);
  if (s.run() != SQLITE_DONE) throw StoreError("session id collision");
}

// An empty or unknown id returns the SessionInfo as constructed. An expired session keeps its row
// and still reports its accountId, but its last use is not renewed; a valid one has last_used
// moved to now, so the limit counts idle time and not total age.
SessionInfo Store::useSession(const std::string& id, std::int64_t now, std::int64_t ttl) {
  std::lock_guard lock(mutex_);
  SessionInfo info;
  if (id.empty()) return info;
  {
    static constexpr const char* kSelect =
        "SELECT account_id, last_used FROM sessions WHERE id = ?1";
    auto& s = prepare(kSelect);
    ResetGuard guard(s);
    s.bind(1, id);
    if (!s.step()) return info;
    if (!s.isNull(0)) info.accountId = s.integer(0);
    // Strictly greater, so idling for exactly ttl still passes: with ttl 3600 and last use at
    // 1000, time 4600 is valid and 4601 is expired.
    if (now - s.integer(1) > ttl) {
      info.check = SessionCheck::kExpired;
      return info;
    }
  }
  static constexpr const char* kTouch = "UPDATE sessions SET last_used = ?2 WHERE id = ?1";
  auto& t = prepare(kTouch);
  ResetGuard guard(t);
  t.bind(1, id).bind(2, now);
  t.run();
  info.check = SessionCheck::kValid;
  return info;
}

// Test and increment are one UPDATE, so parallel requests on a session cannot both take the last
// slot. With limit 20, a count of 19 becomes 20 and returns true; at 20 no row matches, nothing
// changes and the result is false. An unknown id also gives false.
bool Store::takeAccountSlot(const std::string& id, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  static constexpr const char* kTake =
      "UPDATE sessions SET accounts_created = accounts_created + 1 "
      "WHERE id = ?1 AND accounts_created < ?2";
  auto& s = prepare(kTake);
  ResetGuard guard(s);
  s.bind(1, id).bind(2, limit);
  s.run();
  return sqlite3_changes(db_) > 0;
}

bool Store::deleteSession(const std::string& id) {
  std::lock_guard lock(mutex_);
  static constexpr const char* kDelete = "DELETE FROM sessions WHERE id = ?1";
  auto& s = prepare(kDelete);
  ResetGuard guard(s);
  s.bind(1, id);
  s.run();
  return sqlite3_changes(db_) > 0;
}

// Ages sessions instead of deleting them: with last_used at 0, useSession() reports kExpired once
// now exceeds ttl, where a deleted row would look like an unknown id. An empty id ages all
// sessions. Returns the number of rows changed.
std::int64_t Store::expireSessions(const std::string& id) {
  std::lock_guard lock(mutex_);
  static constexpr const char* kOne = "UPDATE sessions SET last_used = 0 WHERE id = ?1";
  static constexpr const char* kAll = "UPDATE sessions SET last_used = 0";
  auto& s = prepare(id.empty() ? kAll : kOne);
  ResetGuard guard(s);
  // kAll has no parameter, and binding one to it would fail and throw.
  if (!id.empty()) s.bind(1, id);
  s.run();
  return sqlite3_changes(db_);
}

Album Store::createAlbum(std::int64_t accountId, const std::string& title,
                         const std::string& description, int month, int day, int year, bool sample,
                         std::int64_t now) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    static constexpr const char* kInsert =
        "INSERT INTO albums (account_id, title, description, month, day, year, sample, guid, "
        "created) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
    auto& s = prepare(kInsert);
    ResetGuard guard(s);
    s.bind(1, accountId).bind(2, title).bind(3, description).bind(4, std::int64_t{month});
    s.bind(5, std::int64_t{day}).bind(6, std::int64_t{year}).bind(7, std::int64_t{sample ? 1 : 0});
    s.bind(8, randomHex(16)).bind(9, now);
    if (s.run() != SQLITE_DONE) throw StoreError("album insert failed");
    id = sqlite3_last_insert_rowid(db_);
  }
  // Reads the row back so the caller gets the generated guid and the computed photo fields from
  // the same query as other lookups. findAlbum() locks mutex_ itself, which is why the insert's
  // block has ended by now.
  auto album = findAlbum(id);
  if (!album) throw StoreError("album vanished after insert");
  return *album;
}

std::optional<Album> Store::albumWhere(const char* sql, const std::string& text,
                                       std::int64_t number) {
  return rowWhere(sql, text, number, readAlbum);
}

std::optional<Album> Store::findAlbum(std::int64_t id) {
  static const std::string kSql = std::string(kAlbumColumns) + "WHERE a.id = ?1";
  return albumWhere(kSql.c_str(), std::string(), id);
}

std::optional<Album> Store::findAlbumByGuid(const std::string& guid) {
  static const std::string kSql = std::string(kAlbumColumns) + "WHERE a.guid = ?1";
  if (guid.empty()) return std::nullopt;
  return albumWhere(kSql.c_str(), guid, 0);
}

// Albums come in ascending id order; an account with none, or an unknown account, gives an empty
// vector.
std::vector<Album> Store::listAlbums(std::int64_t accountId) {
  static const std::string kSql =
      std::string(kAlbumColumns) + "WHERE a.account_id = ?1 ORDER BY a.id";
  std::lock_guard lock(mutex_);
  auto& s = prepare(kSql.c_str());
  ResetGuard guard(s);
  s.bind(1, accountId);
  std::vector<Album> out;
  while (s.step()) out.push_back(readAlbum(s));
  return out;
}

// Ignores p.id and returns the id SQLite assigned. A reused stored_name or an album_id that
// matches no album is refused by the table's constraints and throws.
std::int64_t Store::addPhoto(const Photo& p, std::int64_t now) {
  std::lock_guard lock(mutex_);
  static constexpr const char* kInsert =
      "INSERT INTO photos (album_id, caption, file_type, original_name, stored_name, "
      "upload_source, favorite, size, width, height, created, sha256) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
  auto& s = prepare(kInsert);
  ResetGuard guard(s);
  s.bind(1, p.albumId).bind(2, p.caption).bind(3, p.fileType).bind(4, p.originalName);
  s.bind(5, p.storedName).bind(6, p.uploadSource).bind(7, std::int64_t{p.favorite ? 1 : 0});
  s.bind(8, p.size).bind(9, std::int64_t{p.width}).bind(10, std::int64_t{p.height}).bind(11, now);
  s.bind(12, p.sha256);
  if (s.run() != SQLITE_DONE) throw StoreError("photo insert failed");
  return sqlite3_last_insert_rowid(db_);
}

std::optional<Photo> Store::findPhoto(std::int64_t id) {
  static const std::string kSql = std::string(kPhotoColumns) + "WHERE id = ?1";
  std::lock_guard lock(mutex_);
  auto& s = prepare(kSql.c_str());
  ResetGuard guard(s);
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return readPhoto(s);
}

// Ascending id order puts the photo that Album::firstPhotoId names at the front.
std::vector<Photo> Store::listPhotos(std::int64_t albumId) {
  static const std::string kSql = std::string(kPhotoColumns) + "WHERE album_id = ?1 ORDER BY id";
  std::lock_guard lock(mutex_);
  auto& s = prepare(kSql.c_str());
  ResetGuard guard(s);
  s.bind(1, albumId);
  std::vector<Photo> out;
  while (s.step()) out.push_back(readPhoto(s));
  return out;
}

}  // namespace gallery
