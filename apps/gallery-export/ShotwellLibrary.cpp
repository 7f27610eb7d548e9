// Shotwell's library (photo.db, schema 20 as Shotwell 0.30 writes it): events and tags as
// collections, PhotoTable and VideoTable rows as items.
//
// What is read, as Shotwell keeps it (src/db/PhotoTable.vala, VideoTable.vala, EventTable.vala,
// TagTable.vala, src/Event.vala):
// - PhotoTable: filename, title, comment, rating (-1 rejected, 0-5), flags (0x4 in the trash),
//   orientation (the EXIF orientation Shotwell shows the stored pixels with; original_orientation
//   is the file's at import), transformations (crops, colour adjustments, red-eye, straightening:
//   edits not applied here), editable_id (an external editor's copy), file_format (1 raw),
//   develop_camera_id (the camera's JPEG of a RAW+JPEG pair, a BackingPhotoTable row);
//   VideoTable: filename, title, comment, rating, flags.
// - EventTable: name (NULL or empty: Shotwell shows the event's dates); an event's items in
//   exposure order, oldest first, and the events newest first (Shotwell's default sorts); the
//   items of no event (event_id -1) as Shotwell's "No Event" page, after the events.
// - TagTable: name ("/parent/child" for a nested tag, shown here without the leading "/"),
//   photo_id_list of "thumb%016x" (photo) and "video-%016x" (video) ids; a tag's items newest
//   first, as Shotwell's library views sort by default; tags by name.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "LibraryDatabase.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"

namespace gallery_export::library {

namespace {

constexpr std::int64_t kFlagTrash = 0x4;
constexpr std::int64_t kFormatRaw = 1;
// The name of Shotwell's page of the items in no event (src/events/EventsDirectoryPage.vala).
constexpr const char* kNoEvent = "No Event";

struct MediaRow {
  bool video = false;
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> title;
  std::optional<std::string> comment;
  std::int64_t rating = 0;
  std::int64_t flags = 0;
  std::int64_t orientation = 1;
  std::string transformations;
  std::int64_t editableID = -1;
  std::int64_t fileFormat = 0;
  std::int64_t developCameraID = -1;
  std::int64_t exposure = 0;
  std::int64_t event = -1;
};

std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return std::string();
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
}

// The ids of a tag's photo_id_list: (video, id) pairs.
std::vector<std::pair<bool, std::int64_t>> parseIDList(const std::string& list) {
  std::vector<std::pair<bool, std::int64_t>> ids;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string token = trimmed(list.substr(at, comma - at));
    at = comma + 1;
    bool video = false;
    std::string hex;
    if (token.rfind("thumb", 0) == 0) hex = token.substr(5);
    else if (token.rfind("video-", 0) == 0) video = true, hex = token.substr(6);
    else continue;
    if (hex.empty() || hex.size() > 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    ids.emplace_back(video, static_cast<std::int64_t>(std::strtoull(hex.c_str(), nullptr, 16)));
  }
  return ids;
}

class ShotwellLibrary final : public PhotoLibrary {
 public:
  explicit ShotwellLibrary(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  bool load(std::string* error) {
    return db_->read([&](std::string* why) { return readAll(why); }, error);
  }

  bool select(const std::string& name, bool includeRejected, LibrarySelection* out, std::string* error) override {
    const auto found = std::find_if(collections_.begin(), collections_.end(),
                                    [&](const LibraryCollection& c) { return c.name == name; });
    if (found == collections_.end()) {
      *error = noSuchCollection(name, collections_);
      return false;
    }
    const Collection& which = members_[static_cast<std::size_t>(found - collections_.begin())];
    return db_->read(
        [&](std::string*) {
          *out = LibrarySelection();
          const bool backing = db_->hasTable("BackingPhotoTable");
          for (const std::size_t index : which.rows) addItem(rows_[index], includeRejected, backing, out);
          return true;
        },
        error);
  }

 private:
  struct Collection {
    std::vector<std::size_t> rows;  // indices into rows_, in the manager's order
  };

  bool readAll(std::string* error) {
    // A read that met a change is made again from the start: nothing of the earlier one stays.
    rows_.clear();
    collections_.clear();
    members_.clear();
    sqlite3* db = db_->handle();
    if (!db_->hasTable("VersionTable") || !db_->hasTable("PhotoTable")) {
      *error = fmt::format("{} is not a Shotwell library (it has no VersionTable or PhotoTable)",
                           printableName(db_->path()));
      return false;
    }
    {
      Query version(db, "SELECT schema_version FROM VersionTable WHERE id = 1");
      const std::optional<std::int64_t> found = nextRow(version, db) ? version.integer(0) : std::nullopt;
      if (!found || *found != kShotwellSchema) {
        *error = fmt::format("{}: a Shotwell library of an unknown schema: found version {}, reads {}",
                             printableName(db_->path()), found ? std::to_string(*found) : "none", kShotwellSchema);
        return false;
      }
    }
    const bool videos = db_->hasTable("VideoTable");
    {
      Query photos(db,
                   "SELECT id, filename, title, comment, rating, flags, orientation, transformations, editable_id, "
                   "file_format, develop_camera_id, exposure_time, event_id FROM PhotoTable");
      while (nextRow(photos, db)) {
        MediaRow row;
        row.id = photos.integer(0).value_or(0);
        row.filename = photos.text(1).value_or("");
        row.title = photos.text(2);
        row.comment = photos.text(3);
        row.rating = photos.integer(4).value_or(0);
        row.flags = photos.integer(5).value_or(0);
        row.orientation = photos.integer(6).value_or(1);
        row.transformations = trimmed(photos.text(7));
        row.editableID = photos.integer(8).value_or(-1);
        row.fileFormat = photos.integer(9).value_or(0);
        row.developCameraID = photos.integer(10).value_or(-1);
        row.exposure = photos.integer(11).value_or(0);
        row.event = photos.integer(12).value_or(-1);
        rows_.push_back(std::move(row));
      }
    }
    if (videos) {
      Query query(db, "SELECT id, filename, title, comment, rating, flags, exposure_time, event_id FROM VideoTable");
      while (nextRow(query, db)) {
        MediaRow row;
        row.video = true;
        row.id = query.integer(0).value_or(0);
        row.filename = query.text(1).value_or("");
        row.title = query.text(2);
        row.comment = query.text(3);
        row.rating = query.integer(4).value_or(0);
        row.flags = query.integer(5).value_or(0);
        row.exposure = query.integer(6).value_or(0);
        row.event = query.integer(7).value_or(-1);
        rows_.push_back(std::move(row));
      }
    }
    // The items Shotwell shows: not those in its trash.
    std::map<std::int64_t, std::vector<std::size_t>> byEvent;
    std::unordered_map<std::int64_t, std::size_t> photoIndex, videoIndex;
    Collection noEvent;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const MediaRow& row = rows_[i];
      if (row.flags & kFlagTrash) continue;
      (row.video ? videoIndex : photoIndex)[row.id] = i;
      if (row.event >= 0) byEvent[row.event].push_back(i);
      else noEvent.rows.push_back(i);
    }
    const auto oldestFirst = [&](std::size_t a, std::size_t b) {
      const MediaRow& x = rows_[a];
      const MediaRow& y = rows_[b];
      if (x.exposure != y.exposure) return x.exposure < y.exposure;
      if (x.video != y.video) return !x.video;
      return x.id < y.id;
    };

    struct Event {
      std::string name;
      std::int64_t start = 0;
      Collection members;
    };
    std::vector<Event> events;
    if (db_->hasTable("EventTable")) {
      Query query(db, "SELECT id, name FROM EventTable");
      while (nextRow(query, db)) {
        const std::int64_t id = query.integer(0).value_or(-1);
        const auto members = byEvent.find(id);
        if (members == byEvent.end()) continue;  // an empty event: Shotwell does not show it
        Event event;
        event.members.rows = members->second;
        std::sort(event.members.rows.begin(), event.members.rows.end(), oldestFirst);
        // Shotwell's start is the first item's exposure that is not 0; its end the last item's.
        for (const std::size_t index : event.members.rows) {
          if (rows_[index].exposure != 0) {
            event.start = rows_[index].exposure;
            break;
          }
        }
        const std::int64_t end = rows_[event.members.rows.back()].exposure;
        const std::string name = trimmed(query.text(1));
        event.name = name.empty() ? shotwellEventDateName(event.start, end, id) : name;
        events.push_back(std::move(event));
      }
    }
    // Newest first; undated events after the dated ones.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      if ((a.start == 0) != (b.start == 0)) return a.start != 0;
      return a.start > b.start;
    });
    for (Event& event : events) {
      collections_.push_back({event.name, kCollectionEvent, static_cast<std::uint32_t>(event.members.rows.size())});
      members_.push_back(std::move(event.members));
    }
    // Shotwell's "No Event" page: the items of no event (those without a date, say).
    if (!noEvent.rows.empty()) {
      std::sort(noEvent.rows.begin(), noEvent.rows.end(), oldestFirst);
      collections_.push_back({kNoEvent, kCollectionEvent, static_cast<std::uint32_t>(noEvent.rows.size())});
      members_.push_back(std::move(noEvent));
    }

    struct Tag {
      std::string name;
      Collection members;
    };
    std::vector<Tag> tags;
    if (db_->hasTable("TagTable")) {
      Query query(db, "SELECT name, photo_id_list FROM TagTable");
      while (nextRow(query, db)) {
        std::string name = query.text(0).value_or("");
        if (name.size() > 1 && name[0] == '/') name.erase(0, 1);
        if (name.empty()) continue;
        Tag tag;
        tag.name = std::move(name);
        std::set<std::size_t> seen;
        for (const auto& [video, id] : parseIDList(query.text(1).value_or(""))) {
          const auto& index = video ? videoIndex : photoIndex;
          const auto it = index.find(id);
          if (it != index.end() && seen.insert(it->second).second) tag.members.rows.push_back(it->second);
        }
        std::sort(tag.members.rows.begin(), tag.members.rows.end(),
                  [&](std::size_t a, std::size_t b) { return oldestFirst(b, a); });
        tags.push_back(std::move(tag));
      }
    }
    std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) {
      const std::string x = Platform::asciiLowercase(a.name);
      const std::string y = Platform::asciiLowercase(b.name);
      return x != y ? x < y : a.name < b.name;
    });
    for (Tag& tag : tags) {
      collections_.push_back({tag.name, kCollectionTag, static_cast<std::uint32_t>(tag.members.rows.size())});
      members_.push_back(std::move(tag.members));
    }
    return true;
  }

  void addItem(const MediaRow& row, bool includeRejected, bool backing, LibrarySelection* out) {
    const std::string name = printableName(row.filename);
    if (row.rating < 0 && !includeRejected) {
      out->leftOut.push_back(fmt::format("{}: rejected in Shotwell; left out (--include-rejected sends it)", name));
      return;
    }
    ExportItem item;
    item.manager.emplace();
    item.path = row.filename;
    item.kind = row.video ? MediaKind::Movie : MediaKind::Picture;
    if (const std::string comment = trimmed(row.comment); !comment.empty()) item.caption = comment;
    if (const std::string title = trimmed(row.title); !title.empty()) item.title = title;
    item.rating = static_cast<int>(std::clamp<std::int64_t>(row.rating, 0, 5));
    if (!row.video) {
      item.manager->shownOrientation = row.orientation >= 1 && row.orientation <= 8 ? static_cast<int>(row.orientation) : 1;
      if (row.fileFormat == kFormatRaw || isRawFile(row.filename)) {
        // The camera's JPEG of a RAW+JPEG pair, else a JPEG of the same name beside the raw file.
        std::optional<std::string> jpeg;
        if (backing && row.developCameraID >= 0) {
          Query query(db_->handle(), "SELECT filepath FROM BackingPhotoTable WHERE id = ?1");
          query.bind(1, row.developCameraID);
          if (nextRow(query, db_->handle())) jpeg = query.text(0);
        }
        if (!jpeg || jpeg->empty()) jpeg = jpegBeside(row.filename);
        if (!jpeg) {
          out->leftOut.push_back(fmt::format("{}: a raw file, which is not converted here, with no JPEG beside it; "
                                             "left out",
                                             name));
          return;
        }
        item.path = *jpeg;
      }
      if (!row.transformations.empty() || row.editableID >= 0) ++out->otherEdits;
    }
    out->items.push_back(std::move(item));
  }

  std::unique_ptr<Database> db_;
  std::vector<MediaRow> rows_;
  std::vector<Collection> members_;  // beside collections_
};

}  // namespace

std::unique_ptr<PhotoLibrary> openShotwell(const std::string& database, std::string* error) {
  std::unique_ptr<Database> db = Database::open(database, error);
  if (!db) return nullptr;
  auto library = std::make_unique<ShotwellLibrary>(std::move(db));
  if (!library->load(error)) return nullptr;
  return library;
}

}  // namespace gallery_export::library
