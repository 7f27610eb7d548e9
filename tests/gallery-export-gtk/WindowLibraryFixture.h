// A small Shotwell library for the window's tests, made by code with the schema Shotwell 0.30.17
// writes (LibraryFixtures.h): sample photos (SampleMedia.h, each showing the same scene upright
// when its file's tag is followed) in two events and a tag, with the turns, titles, comments and
// ratings the user gave them in the manager.
//
//   "Harbour walk" (event, newest): quay.jpg   file upright, turned right in the manager (6),
//                                              title "Quay", comment "Boats at the quay", 5 stars
//                                   mast.jpg   file tagged 6, shown as tagged, no title or comment
//                                              (the file's own description is not the manager's), 2 stars
//                                   wake.jpg   file upright, turned upside down (3), comment "Wake
//                                              of the ferry", 4 stars
//                                   mirror.jpg file upright, mirrored in the manager (2), title
//                                              "Mirrored", no stars
//                                   gone.jpg   rejected (-1): left out
//   "Garden" (event):               roses.jpg  upright, title "Roses", 1 star
//   "Boats" (tag):                  quay.jpg, wake.jpg
#pragma once

#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "LibraryFixtures.h"
#include "SampleMedia.h"

namespace ovtest {

inline constexpr const char* kFileOwnDescription = "The file's own description";

// Writes the photos under DIR/pics and the library as DIR/shotwell/data/photo.db (DIR/shotwell
// being Shotwell's data folder: --library shotwell:DIR/shotwell). Empty on success, else why not.
inline std::string writeWindowLibrary(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir / "pics", ec);
  fs::create_directories(dir / "shotwell" / "data", ec);
  if (ec) return "cannot make the fixture's folders: " + ec.message();
  const fs::path db = dir / "shotwell" / "data" / "photo.db";
  fs::remove(db, ec);
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  std::string sql = kShotwellSchema;
  sql += "INSERT INTO VersionTable VALUES (1, 20, '0.30.17', NULL);";
  sql += "INSERT INTO EventTable (id, name) VALUES (1, 'Harbour walk'), (2, 'Garden');";
  std::string error;
  auto photo = [&](int id, const std::string& name, short fileTag, int shown, int event, std::time_t exposure,
                   int rating, const char* title, const char* comment, int hue) {
    gallery_export::SampleJPEG sample;
    sample.orientation = fileTag;
    sample.hue = hue;
    if (name == "mast.jpg") sample.description = kFileOwnDescription;
    std::string why;
    if (!gallery_export::writeSampleJPEG((dir / "pics" / name).string(), sample, &why) && error.empty()) {
      error = "cannot write " + name + ": " + why;
    }
    sql += fmt::format(
        "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation, original_orientation, flags, "
        "rating, file_format, title, comment, transformations, develop_camera_id) "
        "VALUES ({}, {}, {}, {}, {}, {}, 0, {}, 0, {}, {}, NULL, -1);",
        id, quoted((dir / "pics" / name).string()), exposure, event, shown, fileTag, rating,
        title ? quoted(title) : "NULL", comment ? quoted(comment) : "NULL");
  };
  const std::time_t july = 1782986400;  // 2026-07-02 10:00 UTC
  const std::time_t may = 1777629600;   // 2026-05-01 10:00 UTC
  photo(1, "quay.jpg", 1, 6, 1, july, 5, "Quay", "Boats at the quay", 200);
  photo(2, "mast.jpg", 6, 6, 1, july + 60, 2, nullptr, nullptr, 20);
  photo(3, "wake.jpg", 1, 3, 1, july + 120, 4, nullptr, "Wake of the ferry", 120);
  photo(4, "mirror.jpg", 1, 2, 1, july + 180, 0, "Mirrored", nullptr, 300);
  photo(5, "gone.jpg", 1, 1, 1, july + 240, -1, "Rejected", nullptr, 0);
  photo(6, "roses.jpg", 1, 1, 2, may, 1, "Roses", nullptr, 340);
  sql += "INSERT INTO TagTable (id, name, photo_id_list) VALUES "
         "(1, 'Boats', 'thumb0000000000000001,thumb0000000000000003,');";
  if (!error.empty()) return error;
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    return "cannot make " + db.string();
  }
  char* message = nullptr;
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = "the fixture's SQL: " + std::string(message ? message : "?");
  }
  sqlite3_free(message);
  sqlite3_close(handle);
  return error;
}

}  // namespace ovtest
