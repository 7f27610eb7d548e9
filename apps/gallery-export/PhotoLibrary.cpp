#include "PhotoLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "LibraryDatabase.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"
#include "RotateImage.h"
#include "nifexif.h"

namespace gallery_export {

namespace library {

#ifdef OV_TEST_HOOKS
namespace {
std::function<void()>& queryHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void setQueryHookForTesting(std::function<void()> hook) { queryHook() = std::move(hook); }
#endif

Query::Query(sqlite3* db, const char* sql) {
#ifdef OV_TEST_HOOKS
  if (queryHook()) queryHook()();
#endif
  ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
}

Query::~Query() { sqlite3_finalize(stmt_); }

void Query::bind(int index, std::int64_t value) { ok_ = ok_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

void Query::bind(int index, const std::string& text) {
  ok_ = ok_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

int Query::step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

std::optional<std::int64_t> Query::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Query::text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

bool nextRow(Query& query, sqlite3* db) {
  if (!query.ok()) throw ReadFailure{sqlite3_errcode(db), sqlite3_errmsg(db)};
  const int step = query.step();
  if (step == SQLITE_ROW) return true;
  if (step == SQLITE_DONE) return false;
  throw ReadFailure{step, sqlite3_errmsg(db)};
}

namespace {

// The path as a file: URI (RFC 3986: everything but unreserved characters and "/" escaped) with
// the query given.
std::string fileUri(const std::string& path, const char* query) {
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?" + query;
}

bool busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// SQLite's lock bytes (os_unix.c): a writer about to change the file holds PENDING, and all of the
// SHARED range while it does (EXCLUSIVE); RESERVED alone (a transaction that has written only to
// its journal and its cache) leaves the file as it was.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// Whether some connection, of any process, holds a write lock over [start, start + length).
// F_OFD_GETLK takes no lock and sees the POSIX locks of this process too.
bool writeLocked(int fd, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type == F_WRLCK;
}

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = fmt::format("{}: no such file", printableName(path));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = fmt::format("{}: not a regular file", printableName(path));
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = fmt::format("{} cannot be opened ({})", printableName(path), std::strerror(errno));
    return nullptr;
  }
  // The header's file format versions (bytes 18 and 19) are 2 in WAL mode.
  unsigned char header[20] = {};
  const bool wal = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                   std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
  return std::unique_ptr<Database>(new Database(path, fd, wal));
}

bool Database::walInUse() const {
  struct stat st {};
  return ::stat((path_ + "-shm").c_str(), &st) == 0;
}

Database::~Database() {
  sqlite3_close(db_);
  ::close(fd_);
}

bool Database::hasTable(const char* name) {
  Query query(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  query.bind(1, std::string(name));
  return nextRow(query, db_);
}

Database::FileState Database::fileState() const {
  FileState state;
  // An unfinished write's journal: not empty, its header not zeroed (a journal left by
  // journal_mode TRUNCATE is empty, one left by PERSIST starts with zeros).
  const std::string journal = path_ + "-journal";
  const int journalFd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (journalFd >= 0) {
    unsigned char first = 0;
    if (::pread(journalFd, &first, 1, 0) == 1 && first != 0) state.unsettled = "a journal of an unfinished write is beside it";
    ::close(journalFd);
  }
  struct stat st {};
  if (wal_ && (walInUse() || ::stat((path_ + "-wal").c_str(), &st) == 0)) state.unsettled = "its WAL is in use";
  if (state.unsettled.empty() && (writeLocked(fd_, kPendingByte, 1) || writeLocked(fd_, kSharedFirst, kSharedSize))) {
    state.unsettled = "a writer holds it locked";
  }
  unsigned char counter[4] = {};
  if (::pread(fd_, counter, sizeof counter, 24) == static_cast<ssize_t>(sizeof counter)) {
    state.changeCounter = bigEndian32(counter);
  }
  if (::fstat(fd_, &st) == 0) {
    state.size = st.st_size;
    state.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return state;
}

int Database::transaction(const std::function<bool(std::string* error)>& body, bool* ok, std::string* why) {
  *ok = false;
  int code = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) {
    try {
      *ok = body(why);
    } catch (const ReadFailure& failure) {
      code = failure.code;
      *why = failure.message;
    }
  } else {
    *why = sqlite3_errmsg(db_);
  }
  // The read transaction ends here, whatever happened: no lock outlives it.
  (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return code;
}

bool Database::readWal(const std::function<bool(std::string* error)>& body, std::string* error) {
  // A connection for this read only: held open, it would keep the manager from removing its -wal
  // and -shm when it ends.
  if (sqlite3_open_v2(fileUri(path_, "mode=ro").c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    *error = fmt::format("{} cannot be opened ({})", printableName(path_), db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  std::string last;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    bool ok = false;
    std::string why;
    const int code = transaction(body, &ok, &why);
    if (ok || !busy(code)) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (ok) return true;
    if (!busy(code)) {
      *error = code == SQLITE_OK ? why
                                 : fmt::format("{} cannot be read ({})", printableName(path_),
                                               why.empty() ? sqlite3_errstr(code) : why);
      return false;
    }
    last = why;
  }
  sqlite3_close(db_);
  db_ = nullptr;
  *error = fmt::format("{} stays busy: the photo manager is writing to it ({}); try again in a moment",
                       printableName(path_), last);
  return false;
}

bool Database::read(const std::function<bool(std::string* error)>& body, std::string* error) {
  std::string last;
  int wait = kSettleFirstWaitMs;
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      wait = std::min(wait * 2, kSettleLongestWaitMs);
    }
    // A WAL database some connection has open: there a read-only connection blocks no writer.
    if (wal_ && walInUse()) return readWal(body, error);
    const FileState before = fileState();
    if (!before.unsettled.empty()) {
      last = before.unsettled;
      continue;
    }
    // A connection of its own for each read: an immutable one never looks for changes, so pages
    // cached by an earlier read would be taken as they were.
    if (sqlite3_open_v2(fileUri(path_, "mode=ro&immutable=1").c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK) {
      *error = fmt::format("{} cannot be opened ({})", printableName(path_), db_ ? sqlite3_errmsg(db_) : "out of memory");
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    bool ok = false;
    std::string why;
    const int code = transaction(body, &ok, &why);
    sqlite3_close(db_);
    db_ = nullptr;
    const FileState after = fileState();
    // Only a read of a file that stayed as it was counts, whatever it found (a read across a
    // write can meet a page of the new state beside one of the old and call the file damaged).
    if (!after.unsettled.empty() || !after.sameFile(before)) {
      last = after.unsettled.empty() ? "it changed while it was read" : after.unsettled;
      continue;
    }
    if (ok) return true;
    *error = code == SQLITE_OK ? why
                               : fmt::format("{} cannot be read ({})", printableName(path_),
                                             why.empty() ? sqlite3_errstr(code) : why);
    return false;
  }
  *error = fmt::format("{} stays busy: the photo manager is writing to it ({}); try again in a moment",
                       printableName(path_), last);
  return false;
}

bool isRawFile(std::string_view path) {
  static constexpr std::array<std::string_view, 26> kRaw = {
      "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "iiq", "k25", "kdc", "mef", "mos",
      "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"};
  const std::string ext = Platform::asciiLowercase(Platform::pathExtension(std::string(path)));
  for (const std::string_view raw : kRaw) {
    if (ext == raw) return true;
  }
  return false;
}

std::optional<std::string> jpegBeside(const std::string& rawPath) {
  const std::string stem = Platform::deletingPathExtension(rawPath);
  for (const char* ext : {".jpg", ".JPG", ".jpeg", ".JPEG", ".Jpg"}) {
    const std::string candidate = stem + ext;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::string noSuchCollection(const std::string& name, const std::vector<LibraryCollection>& collections) {
  std::string names;
  constexpr std::size_t kNamed = 10;
  for (std::size_t i = 0; i < collections.size() && i < kNamed; ++i) {
    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", printableName(collections[i].name));
  }
  if (collections.size() > kNamed) names += fmt::format(" and {} more", collections.size() - kNamed);
  return fmt::format("the library has no collection named \"{}\"; {} (--list-collections lists them)",
                     printableName(name), names.empty() ? "it has none" : "it has " + names);
}

}  // namespace library

std::optional<LibrarySource> parseLibrarySource(std::string_view text, std::string* error) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::optional<std::string> given =
      colon == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(text.substr(colon + 1)));
  if (given && given->empty()) {
    *error = fmt::format("--library {}: the path after the colon is empty", printableName(std::string(text)));
    return std::nullopt;
  }
  LibrarySource source;
  if (name == "shotwell") {
    source.manager = LibraryManager::Shotwell;
    const std::string folder =
        given ? *given : Platform::appendingPathComponent(Platform::dataHome(), "shotwell");
    source.database = Platform::appendingPathComponent(Platform::appendingPathComponent(folder, "data"), "photo.db");
    return source;
  }
  if (name == "darktable") {
    source.manager = LibraryManager::Darktable;
    source.database = given ? *given
                            : Platform::appendingPathComponent(
                                  Platform::appendingPathComponent(Platform::configHome(), "darktable"), "library.db");
    // A folder stands for the library.db in it (darktable's configuration folder).
    struct stat st {};
    if (given && ::stat(given->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      source.database = Platform::appendingPathComponent(*given, "library.db");
    }
    return source;
  }
  *error = fmt::format("--library {}: the photo manager is shotwell[:DATADIR] or darktable[:LIBRARY.db]",
                       printableName(std::string(text)));
  return std::nullopt;
}

std::unique_ptr<PhotoLibrary> PhotoLibrary::open(const LibrarySource& source, std::string* error) {
  return source.manager == LibraryManager::Shotwell ? library::openShotwell(source.database, error)
                                                    : library::openDarktable(source.database, error);
}

std::optional<double> rotationForTurn(int turn, int fileTag) {
  const bool tagged = fileTag >= 1 && fileTag <= 8;
  const int shown = tagged ? fileTag : 1;
  // The transform of the stored pixels the copy must show.
  const int wanted = composeOrientations(shown, turn);
  if (wanted == shown) return 0.0;
  for (const int degrees : {90, 180, 270}) {
    // The exporter negates the host's rotation, combines it with the tag and asks the library for
    // that many clockwise quarter turns of the stored pixels (code 0 being the tag itself).
    const int code = rotationCodeFor(-degrees, static_cast<short>(fileTag));
    const int made = code == 1 ? 6 : code == 2 ? 3 : code == 3 ? 8 : (tagged && fileTag != 1 ? fileTag : 0);
    if (made == wanted) return static_cast<double>(degrees);
  }
  return std::nullopt;
}

void resolveManagerTurn(ExportItem& item) {
  if (!item.manager || !item.manager->shownOrientation || item.manager->turn) return;
  ManagerItem& manager = *item.manager;
  // The file's own tag: what a viewer (and the exporter's rotation) starts from.
  int fileTag = 1;
  bool jpeg = false;
  {
    NIFExifImageInfo info{};
    info.numComponents = 3;
    info.reserved1 = 1;
    info.reserved2 = 8;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageHandle handle;
    if (NIFEXIF_OpenByFileName(item.path.c_str(), &type, &info, NIFOpenModeReadOnly, &handle) == NIFEXIF_OK) {
      short tag = 1;
      if (NIFEXIF_GetRotation(&handle, tag) == NIFEXIF_OK) fileTag = tag;
      jpeg = type == NIFExifFileTypeJPEG || type == NIFExifFileTypeExif;
      (void)NIFEXIF_Close(&handle, nullptr);
    }
  }
  const int shown = fileTag >= 1 && fileTag <= 8 ? fileTag : 1;
  const int turn = orientationTurnBetween(shown, *manager.shownOrientation);
  manager.turn = turn;
  item.rotation.reset();
  manager.orientation.reset();
  if (turn == 1) return;
  // A picture of another format is first converted to an upright JPEG copy (tag 1), which the
  // exporter then turns.
  const std::optional<double> degrees = rotationForTurn(turn, jpeg ? fileTag : 1);
  if (degrees) item.rotation = *degrees;
  else manager.orientation = turn;
}

int recordTurn(const ExportItem& item) {
  if (item.manager && item.manager->turn) return *item.manager->turn == 1 ? 0 : 360 + *item.manager->turn;
  return normalizedTurn(item.rotation.value_or(0.0));
}

std::string turnDescription(const ExportItem& item) {
  if (!item.manager || !item.manager->turn) {
    const int turn = normalizedTurn(item.rotation.value_or(0.0));
    return turn == 0 ? std::string() : fmt::format("turned {}", turn);
  }
  static constexpr std::array<const char*, 8> kTurns = {
      "",          "mirrored", "a half turn", "mirrored top to bottom", "transposed", "a quarter turn clockwise",
      "transversed", "a quarter turn anticlockwise"};
  const int turn = *item.manager->turn;
  if (turn < 2 || turn > 8) return std::string();
  return fmt::format("turned as the photo manager shows it ({})", kTurns[static_cast<std::size_t>(turn - 1)]);
}

int darktableFlipToExif(int flipBits, int exifOrientation) {
  if (flipBits < 0) return exifOrientation >= 1 && exifOrientation <= 8 ? exifOrientation : 1;
  // dt_image_orientation_t: flip_y 1, flip_x 2, swap_xy 4.
  static constexpr std::array<int, 8> kExif = {1, 4, 2, 3, 5, 6, 8, 7};
  return kExif[static_cast<std::size_t>(flipBits & 7)];
}

int exifToDarktableFlip(int exifOrientation) {
  for (int bits = 0; bits < 8; ++bits) {
    if (darktableFlipToExif(bits, 1) == exifOrientation) return bits;
  }
  return 0;
}

namespace {

// Shotwell's strip_leading_zeroes: a zero at the start or after a space goes.
std::string stripLeadingZeroes(const std::string& text) {
  std::string out;
  bool afterSpace = true;
  for (const char c : text) {
    if (!afterSpace || c != '0') out += c;
    afterSpace = c == ' ';
  }
  return out;
}

std::string formatLocal(const std::tm& time, const char* format) {
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &time);
  return std::string(buffer, n);
}

std::tm localTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string shotwellEventDateName(std::int64_t startTime, std::int64_t endTime, std::int64_t eventID) {
  // Shotwell's formats (Resources.vala, English): long date "%a %b %d, %Y"; a span of two
  // consecutive days "%a %b %d" - "%d, %Y"; otherwise within a year "%a %b %d" - long date;
  // across years long date - long date.
  constexpr const char* kLongDate = "%a %b %d, %Y";
  if (startTime == 0 && endTime == 0) return fmt::format("Event {}", eventID);
  const std::tm start = localTime(startTime);
  if (endTime == 0) return stripLeadingZeroes(formatLocal(start, kLongDate));
  const std::tm end = localTime(endTime);
  // As Shotwell compares them: the day and the month, not the year.
  if (start.tm_mday == end.tm_mday && start.tm_mon == end.tm_mon) {
    return stripLeadingZeroes(formatLocal(start, kLongDate));
  }
  std::string from = kLongDate;
  std::string to = kLongDate;
  if (start.tm_year == end.tm_year) {
    from = "%a %b %d";
    to = start.tm_mon == end.tm_mon && start.tm_mday == end.tm_mday - 1 ? "%d, %Y" : kLongDate;
  }
  return stripLeadingZeroes(formatLocal(start, from.c_str()) + " - " + formatLocal(end, to.c_str()));
}

}  // namespace gallery_export
