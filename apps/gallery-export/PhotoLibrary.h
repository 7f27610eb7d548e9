// The user's own photo manager as the item source: a Shotwell or a darktable library, read from
// the manager's SQLite database, its collections (Shotwell's events and tags, darktable's film
// rolls and tags) listed, and one collection's photos and videos handed over as the selected
// items, in the manager's order, with the manager's captions, titles, ratings and turns.
//
// Safe beside a running manager: the database is read without ever holding a lock the manager
// could meet (Shotwell ends when one of its writes meets a reader's lock). A WAL database is
// opened read-only; one with a rollback journal through a connection that takes no lock at all,
// each read kept only when no write was under way before or after it and the file did not change
// meanwhile, else made again. Every read of a run is one read transaction that ends before
// anything else is done, nothing is ever written, and a database that never settles is refused
// with a clear message (docs/photo-library.md). The schema version is checked before
// anything else is read: a version this program does not know is refused with the one found and
// the one it reads.
//
// What is not handed over, and said: rejected photos (Shotwell's rating -1, darktable's reject
// flag; `includeRejected` keeps them), photos in Shotwell's trash, and raw files (which no
// library here converts) unless the manager pairs them with a JPEG, or a JPEG of the same name
// sits beside them, which is sent in their place. Edits other than turns (crops, exposure...) are
// not applied; how many items have them is counted for the summary. Files the library names but
// the disk no longer has are kept: their turn reports them as unreadable.
//
// The turn: Shotwell keeps an absolute EXIF orientation of the stored pixels
// (PhotoTable.orientation); darktable the flip module's orientation bits in the history stack up
// to history_end (-1, "autodetect", being the file's own orientation). Both become
// ManagerItem::shownOrientation; resolveManagerTurn works out, against the file's own tag, the
// turn handed to the exporter (docs/photo-library.md).
//
// Threading: one thread per object. Nothing here touches the network or the run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExportItems.h"
#include "UploadRecord.h"

namespace gallery_export {

enum class LibraryManager { Shotwell, Darktable };

// The database of one library.
struct LibrarySource {
  LibraryManager manager = LibraryManager::Shotwell;
  std::string database;  // photo.db or library.db
};

// "shotwell[:DATADIR]" (DATADIR holds data/photo.db; default $XDG_DATA_HOME/shotwell) or
// "darktable[:LIBRARY.db]" (default $XDG_CONFIG_HOME/darktable/library.db; a folder stands for
// the library.db in it); none with `error` set for anything else. darktable's tag names come from
// the data.db beside the library, else from $XDG_CONFIG_HOME/darktable/data.db.
std::optional<LibrarySource> parseLibrarySource(std::string_view text, std::string* error);

// The kinds a collection is listed as.
inline constexpr const char* kCollectionEvent = "event";
inline constexpr const char* kCollectionTag = "tag";
inline constexpr const char* kCollectionFilmRoll = "film roll";

struct LibraryCollection {
  std::string name;  // as the manager shows it
  std::string kind;  // kCollectionEvent, kCollectionTag or kCollectionFilmRoll
  std::uint32_t count = 0;  // photos and videos in it, as the manager holds them
};

// One collection's items.
struct LibrarySelection {
  std::vector<ExportItem> items;       // in the manager's order
  std::vector<std::string> leftOut;    // one printable line per item left out, saying why
  std::uint32_t otherEdits = 0;        // items with edits other than turns, which are not applied
};

class PhotoLibrary {
 public:
  // Shotwell's schema versions this program reads (VersionTable.schema_version).
  inline static constexpr int kShotwellSchema = 20;
  // darktable's library schema versions this program reads (db_info "version").
  inline static constexpr int kDarktableSchema = 37;

  // Opens the library read-only and reads its collections; null with `error` set when the
  // database is missing, unreadable, not the manager's, of another schema version, or stays busy.
  static std::unique_ptr<PhotoLibrary> open(const LibrarySource& source, std::string* error);
  virtual ~PhotoLibrary() = default;
  PhotoLibrary(const PhotoLibrary&) = delete;
  PhotoLibrary& operator=(const PhotoLibrary&) = delete;

  // In the order the manager lists them (Shotwell: events newest first, then tags by name;
  // darktable: film rolls by folder, then tags by name).
  const std::vector<LibraryCollection>& collections() const { return collections_; }

  // The items of the collection named `name` (when an event and a tag share a name, the first
  // listed); false with `error` set when there is no such collection (the error names the ones
  // there are) or the library cannot be read.
  virtual bool select(const std::string& name, bool includeRejected, LibrarySelection* out,
                      std::string* error) = 0;

 protected:
  PhotoLibrary() = default;
  std::vector<LibraryCollection> collections_;
};

// Works out the turn handed over for an item with a shownOrientation, once, from the file's own
// orientation tag (read with the image library; a file that cannot be read counts as untagged):
// manager.turn becomes the turn from the file as it shows itself to the manager's view; when the
// exporter's rotation can make it, item.rotation holds the degrees that do, else (mirrors, and the
// turns the rotation's combination with the tag cannot reach) manager.orientation holds the turn.
// Items without a shownOrientation are left as they are.
void resolveManagerTurn(ExportItem& item);

// The turn an item is recorded with in the record of uploads (UploadRecord): the rotation's
// degrees (0-359) for an item that names its rotation, and for a photo manager's item 0 when the
// manager shows the file as it shows itself, else 360 + the turn's orientation value (362-368), so
// that a photo turned again in the manager since has another key and is sent again.
int recordTurn(const ExportItem& item);
// What the preparation does to turn the item, for people: "" (nothing), "turned 90" (the
// rotation's degrees) or "turned as the photo manager shows it (mirrored)" and the like.
std::string turnDescription(const ExportItem& item);

// The hand-over of `turn` (an orientation value from the picture as its file shows it) for a file
// whose orientation tag, as the image library reads it, is `fileTag` (0 for a JPEG without EXIF
// data): the host rotation in degrees that the exporter turns into exactly that, or none when
// only an orientation value can carry it.
std::optional<double> rotationForTurn(int turn, int fileTag);

// The manager's orientation of a darktable image: the flip module's orientation bits (flip_y 1,
// flip_x 2, swap_xy 4; -1 autodetect, which is `exifOrientation`) as an EXIF orientation value.
int darktableFlipToExif(int flipBits, int exifOrientation);
// darktable's orientation bits of an EXIF orientation value.
int exifToDarktableFlip(int exifOrientation);

// The name Shotwell shows for an event without one, from the exposure times of its first and last
// dated items (seconds since 1970, 0 for none) in local time, and its id.
std::string shotwellEventDateName(std::int64_t startTime, std::int64_t endTime, std::int64_t eventID);

}  // namespace gallery_export
