// The window's photo-library source over a 50,000-photo Shotwell library made here with the
// schema Shotwell 0.30.17 writes: the collections listed (read on the main thread before the
// window shows) and one collection of every photo read (in a worker), against one plain SQLite
// scan of the same rows in the same run.
//
// Prints: window_collections_ms, window_collection_read_ms, sqlite_scan_ms and the read's ratio to
// the scan (the best of five runs each).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "LibraryFixtures.h"
#include "LibraryPicker.h"

namespace fs = std::filesystem;

namespace {

// Spread over kEvents this gives 50000 / 50 = 1000 photos per event; the final check expects
// exactly this many items from the tag "All".
constexpr int kPhotos = 50000;
constexpr int kEvents = 50;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Returns false after printing SQLite's message, so callers can chain steps with && and stop at
// the first failure. SQLite allocates the message, hence sqlite3_free.
bool exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "bench_window_library: %s\n", message ? message : "?");
    sqlite3_free(message);
    return false;
  }
  return true;
}

}  // namespace

// Figures are printed only after all five runs and the item count check pass, so a failure gives
// exit code 1 and no partial figures.
int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/bench-window-library-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const fs::path db = dir / "data" / "photo.db";
  // SQLite creates the database file but not its parent folder.
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) return 1;
  // The explicit transaction spans all the inserts below; without it each would be committed on
  // its own.
  bool ok = exec(handle, ovtest::kShotwellSchema) && exec(handle, "INSERT INTO VersionTable VALUES (1, 20, '0.30.17', NULL);") &&
            exec(handle, "BEGIN");
  // Every photo in one of 50 events and in the tag "All"; the last event holds none but the tag
  // is the collection read.
  for (int e = 1; ok && e <= kEvents; ++e) ok = exec(handle, fmt::format("INSERT INTO EventTable (id, name) VALUES ({}, 'Event {}');", e, e));
  std::string ids;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(handle,
                                "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation, "
                                "original_orientation, flags, rating, file_format, title, comment, develop_camera_id) "
                                "VALUES (?, ?, ?, ?, ?, 1, 0, ?, 0, ?, ?, -1)",
                                -1, &insert, nullptr) == SQLITE_OK;
  // Once ok turns false the loop ends; if the prepare failed, insert is still null and finalizing
  // it does nothing.
  for (int id = 1; ok && id <= kPhotos; ++id) {
    const std::string file = (dir / "pics" / fmt::format("IMG_{:05}.jpg", id)).string();
    const std::string title = fmt::format("Photo {}", id);
    sqlite3_bind_int(insert, 1, id);
    // SQLite takes its own copy: bindings outlive sqlite3_reset, while this string dies with the
    // iteration.
    sqlite3_bind_text(insert, 2, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, 1700000000 + id * 60LL);
    // The remainder runs from 0 to 49, so event ids run from 1 to 50: photo 49 goes to event 50,
    // photo 50 to event 1.
    sqlite3_bind_int(insert, 4, 1 + id % kEvents);
    sqlite3_bind_int(insert, 5, id % 3 == 0 ? 6 : 1);
    sqlite3_bind_int(insert, 6, id % 6);
    sqlite3_bind_text(insert, 7, title.c_str(), -1, SQLITE_TRANSIENT);
    // Even ids bind a null pointer, which stores SQL NULL.
    sqlite3_bind_text(insert, 8, id % 2 ? "A comment" : nullptr, -1, SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    // The statement must be reset before new values can be bound.
    sqlite3_reset(insert);
    // Sixteen hex digits and a trailing comma, also after the last: id 255 gives
    // "thumb00000000000000ff,".
    ids += fmt::format("thumb{:016x},", id);
  }
  // Must come before the close, which refuses while a statement is still open.
  sqlite3_finalize(insert);
  ok = ok && exec(handle, "INSERT INTO TagTable (id, name, photo_id_list) VALUES (1, 'All', '" + ids + "');") &&
       exec(handle, "COMMIT");
  sqlite3_close(handle);
  if (!ok) return 1;

  gallery_export::LibrarySource source;
  source.database = db.string();
  double collections = 1e9;
  double read = 1e9;
  double scan = 1e9;
  std::size_t items = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::string error;
    const auto library = gallery_export::PhotoLibrary::open(source, &error);
    // 50 events plus the tag make 51 collections.
    if (!library || library->collections().size() != kEvents + 1) {
      std::fprintf(stderr, "bench_window_library: %s\n", error.c_str());
      return 1;
    }
    collections = std::min(collections, msSince(start));

    start = std::chrono::steady_clock::now();
    const gallery_export_gtk::CollectionRead all = gallery_export_gtk::readCollection(source, "All", false);
    read = std::min(read, msSince(start));
    items = all.selection.items.size();

    // Opening, preparing and closing count towards the scan's time.
    start = std::chrono::steady_clock::now();
    sqlite3* plain = nullptr;
    sqlite3_open_v2(db.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(plain, "SELECT id, filename, title, comment, rating, orientation FROM PhotoTable", -1, &rows,
                       nullptr);
    // Summing the filename lengths makes the scan touch each row; a total of zero also reveals a
    // failed open or prepare, whose results are not checked.
    std::size_t bytes = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(rows, 1));
    sqlite3_finalize(rows);
    sqlite3_close(plain);
    scan = std::min(scan, msSince(start));
    if (bytes == 0) return 1;
  }
  std::error_code ec;
  // Removed before the count check, so a mismatch leaves no folder behind either.
  fs::remove_all(dir, ec);
  if (items != static_cast<std::size_t>(kPhotos)) {
    std::fprintf(stderr, "bench_window_library: %zu items read, %d expected\n", items, kPhotos);
    return 1;
  }
  std::printf("window_library_photos: %d\n", kPhotos);
  std::printf("window_collections_ms: %.1f ms\n", collections);
  std::printf("window_collection_read_ms: %.1f ms\n", read);
  std::printf("window_sqlite_scan_ms: %.1f ms\n", scan);
  // Both are best times and may come from different runs.
  std::printf("window_collection_read_vs_scan_ratio: %.1f x\n", read / scan);
  return 0;
}
