// The record of what gallery-export has sent: one row per item the service acknowledged, with the
// service, the account, the album's collection, the SHA-256 of the bytes that went up, the photo id
// the service gave it, and the SHA-256 of the user's own file with the turn asked for it.
//
// The protocol cannot list what an album holds, so a later export into the same album looks here
// to leave out what is already there. A run knows its source files and their turns before any
// copy is prepared, so the lookup is by source hash and turn; a photo changed or turned since
// has another key and goes up again. The hash of the bytes sent is kept beside it.
//
// One SQLite database ($XDG_STATE_HOME/gallery-export/uploads.sqlite), in WAL mode with full
// synchronisation: each acknowledged item is its own transaction, so a kill at any moment loses
// at most the item whose row was being written. Several runs may share it (busy timeout). The
// schema carries a version (PRAGMA user_version); a database of a later version is refused.
//
// Threading: one thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace gallery_export {

// Where uploads go: the service (its upload address), the account and the album's collection.
struct UploadPlace {
  std::string service;
  std::string account;
  std::string collection;
};

struct UploadEntry {
  std::string sourceHash;  // of the user's file
  int turn = 0;            // degrees clockwise, 0-359, as asked of the exporter; for a photo
                           // manager's item 360 + the turn's orientation value (recordTurn)
  std::string sentHash;    // of the bytes that went up
  std::string photoID;
  std::string file;        // the user's file name, for people reading the database
};

class UploadRecord {
 public:
  inline static constexpr int kSchemaVersion = 1;

  // $XDG_STATE_HOME/gallery-export/uploads.sqlite
  static std::string defaultPath();
  // Opens (creating the folder 0700, the file 0600, and the schema as needed); null with `error`
  // set when the database cannot be opened, is not one, or is of a later schema.
  static std::unique_ptr<UploadRecord> open(const std::string& path, std::string* error);
  ~UploadRecord();
  UploadRecord(const UploadRecord&) = delete;
  UploadRecord& operator=(const UploadRecord&) = delete;

  // Whether an item with this source hash and turn is recorded in the album.
  bool holds(const UploadPlace& place, const std::string& sourceHash, int turn, std::string* error) const;
  // Adds one acknowledged item (its own transaction); false with `error` set when it was not kept.
  bool add(const UploadPlace& place, const UploadEntry& entry, std::string* error);

 private:
  explicit UploadRecord(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The lower-case hexadecimal SHA-256 of the file's bytes; none with `error` set when it cannot be read.
std::optional<std::string> fileSha256(const std::string& path, std::string* error);

// A turn in degrees as 0-359 (nearest whole degree).
int normalizedTurn(double degrees);

}  // namespace gallery_export
