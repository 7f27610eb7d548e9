#include "UploadRecord.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "Platform/Files.h"

namespace gallery_export {

namespace {

constexpr int kBusyTimeoutMs = 10000;

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Runs statements without parameters (the schema and the pragmas).
bool exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = message ? message : lastError(db);
  sqlite3_free(message);
  return false;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  // Errors are sticky: once the prepare or a bind fails, later binds do nothing and step returns
  // SQLITE_ERROR, so callers need to check only the result of step.
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_; }
  void bind(int index, const std::string& text) {
    ok_ = ok_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  void bind(int index, std::int64_t value) { ok_ = ok_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::int64_t column(int index) { return sqlite3_column_int64(stmt_, index); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// BEGIN IMMEDIATE takes the write lock first. If two runs both read version 0, the second waits,
// then finds the table and index present and changes nothing. The version is set in the same
// transaction, so it never appears without the table.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS uploads ("
    "  service TEXT NOT NULL, account TEXT NOT NULL, collection TEXT NOT NULL,"
    "  source_hash TEXT NOT NULL, turn INTEGER NOT NULL, sent_hash TEXT NOT NULL,"
    "  photo_id TEXT NOT NULL, file TEXT NOT NULL, sent_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS uploads_in_album ON uploads (service, account, collection, source_hash, turn);"
    "PRAGMA user_version = 1;"
    "COMMIT;";

}  // namespace

std::string UploadRecord::defaultPath() {
  return Platform::appendingPathComponent(Platform::appendingPathComponent(Platform::stateHome(), "gallery-export"),
                                          "uploads.sqlite");
}

std::unique_ptr<UploadRecord> UploadRecord::open(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::unique_ptr<UploadRecord>();
  };
  const std::string folder = Platform::deletingLastPathComponent(path);
  if (const Platform::Status made = Platform::makeDirectories(folder, 0700); !made) return fail(made.message());
  // The file is made private before SQLite opens it (SQLite would create it 0644).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. A failed open can
    // still leave a handle that must be closed.
    const std::string why = lastError(db);
    sqlite3_close(db);
    return fail(why);
  }
  // From here the record owns the connection, and every early return closes it through the
  // destructor.
  std::unique_ptr<UploadRecord> record(new UploadRecord(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string why;
  if (!exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", &why)) return fail(why);
  int version = 0;
  {
    // The inner block finalizes this query before the schema runs and, on a failure, before the
    // connection closes. A new database reports version 0.
    Statement query(db, "PRAGMA user_version");
    if (query.step() != SQLITE_ROW) return fail(lastError(db));
    version = static_cast<int>(query.column(0));
  }
  if (version > kSchemaVersion) {
    return fail(fmt::format("it was written by a later gallery-export (schema {}, this one knows {})", version,
                            kSchemaVersion));
  }
  if (version < kSchemaVersion && !exec(db, kSchema, &why)) {
    (void)exec(db, "ROLLBACK", nullptr);
    return fail(why);
  }
  return record;
}

UploadRecord::~UploadRecord() { sqlite3_close(db_); }

// False means either not recorded or not readable. Only the second sets the error, so the caller
// should pass an empty string and check it afterwards.
bool UploadRecord::holds(const UploadPlace& place, const std::string& sourceHash, int turn, std::string* error) const {
  Statement query(db_,
                  "SELECT 1 FROM uploads WHERE service = ?1 AND account = ?2 AND collection = ?3 AND "
                  "source_hash = ?4 AND turn = ?5 LIMIT 1");
  query.bind(1, place.service);
  query.bind(2, place.account);
  query.bind(3, place.collection);
  query.bind(4, sourceHash);
  query.bind(5, static_cast<std::int64_t>(turn));
  const int step = query.step();
  if (step == SQLITE_ROW) return true;
  if (step != SQLITE_DONE && error) *error = lastError(db_);
  return false;
}

// The index is not unique: adding the same item twice keeps two rows, and holds still answers
// true.
bool UploadRecord::add(const UploadPlace& place, const UploadEntry& entry, std::string* error) {
  Statement insert(db_,
                   "INSERT INTO uploads (service, account, collection, source_hash, turn, sent_hash, photo_id, file, "
                   "sent_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  insert.bind(1, place.service);
  insert.bind(2, place.account);
  insert.bind(3, place.collection);
  insert.bind(4, entry.sourceHash);
  insert.bind(5, static_cast<std::int64_t>(entry.turn));
  insert.bind(6, entry.sentHash);
  insert.bind(7, entry.photoID);
  insert.bind(8, entry.file);
  insert.bind(9, static_cast<std::int64_t>(std::time(nullptr)));
  if (insert.step() == SQLITE_DONE) return true;
  if (error) *error = lastError(db_);
  return false;
}

std::optional<std::string> fileSha256(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // The program's stop handlers are installed without SA_RESTART, so a signal can interrupt a
    // read; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (error) *error = std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(got)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Keeps the more exact reason a failed read has already stored.
    if (error && error->empty()) *error = "the file could not be hashed";
    return std::nullopt;
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

int normalizedTurn(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // Reducing first keeps huge values within range of long. The second modulo handles negatives and
  // rounding up: -90 becomes 270, and 359.7 rounds to 360 and becomes 0.
  const long whole = std::lround(std::fmod(degrees, 360.0));
  return static_cast<int>(((whole % 360) + 360) % 360);
}

}  // namespace gallery_export
