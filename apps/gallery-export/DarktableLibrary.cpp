// darktable's library (library.db, schema 37 as darktable 4.2 writes it, with data.db beside it
// for tag names): film rolls and tags as collections, images as items.
//
// What is read, as darktable keeps it (src/common/database.c, src/common/image.h,
// src/common/metadata.h, src/iop/flip.c):
// - film_rolls: folder; a film roll is shown by the folder's last component (the full folder
//   names it too), film rolls in folder order, a film roll's images by file name (then version),
//   darktable's default sort.
// - images: film_id, filename, version, group_id (a RAW+JPEG pair shares one), flags (bits 0-2 the
//   stars, 0x8 rejected; a stars value of 6 is the old reject), orientation (the file's EXIF
//   orientation as darktable's flip bits), history_end.
// - meta_data: key 2 the title, key 3 the description.
// - history: entries below history_end; the last "flip" entry's params (one int32, the flip bits
//   flip_y 1, flip_x 2, swap_xy 4, or -1 autodetect: the file's orientation) give the
//   orientation, a disabled one none at all; without one the flip module autodetects. Enabled
//   entries of other modules than the ones darktable applies to every image are edits not
//   applied here.
// - data.db tags (name, darktable's own "darktable|..." tags left out) and tagged_images.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "LibraryDatabase.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"

namespace gallery_export::library {

namespace {

constexpr std::int64_t kStarsMask = 0x7;
constexpr std::int64_t kOldReject = 6;
constexpr std::int64_t kFlagRejected = 0x8;
constexpr std::int64_t kMetadataTitle = 2;
constexpr std::int64_t kMetadataDescription = 3;

// Modules darktable runs on every image by default: not the user's edits.
bool basicModule(const std::string& operation) {
  static const std::set<std::string> kBasic = {"flip",  "rawprepare", "demosaic", "colorin",  "colorout",
                                               "gamma", "dither",     "temperature", "highlights"};
  return kBasic.count(operation) != 0;
}

bool isJpegName(const std::string& name) {
  const std::string ext = Platform::asciiLowercase(Platform::pathExtension(name));
  return ext == "jpg" || ext == "jpeg";
}

struct ImageRow {
  std::int64_t id = 0;
  std::int64_t film = 0;
  std::int64_t group = 0;
  std::string filename;
  std::int64_t version = 0;
  std::int64_t flags = 0;
  std::int64_t exifBits = 0;  // images.orientation
  std::int64_t historyEnd = 0;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::int64_t> flip;  // the flip entry's bits; none: autodetect
  bool flipDisabled = false;
  bool otherEdits = false;
};

std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return std::string();
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
}

class DarktableLibrary final : public PhotoLibrary {
 public:
  DarktableLibrary(std::unique_ptr<Database> db, std::unique_ptr<Database> data)
      : db_(std::move(db)), data_(std::move(data)) {}

  bool load(std::string* error) {
    if (!db_->read([&](std::string* why) { return readLibrary(why); }, error)) return false;
    std::map<std::int64_t, std::string> tagNames;
    if (data_ && !data_->read(
                     [&](std::string*) {
                       tagNames.clear();
                       if (!data_->hasTable("tags")) return true;
                       Query query(data_->handle(), "SELECT id, name FROM tags");
                       while (nextRow(query, data_->handle())) {
                         const std::string name = query.text(1).value_or("");
                         if (name.empty() || name.rfind("darktable|", 0) == 0) continue;
                         tagNames[query.integer(0).value_or(-1)] = name;
                       }
                       return true;
                     },
                     error)) {
      return false;
    }
    std::vector<std::pair<std::string, std::vector<std::size_t>>> tags;
    for (const auto& [id, name] : tagNames) {
      const auto members = tagged_.find(id);
      if (members == tagged_.end() || members->second.empty()) continue;
      std::vector<std::size_t> rows = members->second;
      std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return inFilmOrder(a, b); });
      tags.emplace_back(name, std::move(rows));
    }
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
      const std::string x = Platform::asciiLowercase(a.first);
      const std::string y = Platform::asciiLowercase(b.first);
      return x != y ? x < y : a.first < b.first;
    });
    for (auto& [name, rows] : tags) {
      collections_.push_back({name, kCollectionTag, static_cast<std::uint32_t>(rows.size())});
      folders_.emplace_back();
      members_.push_back(std::move(rows));
    }
    return true;
  }

  bool select(const std::string& name, bool includeRejected, LibrarySelection* out, std::string* error) override {
    std::optional<std::size_t> which;
    for (std::size_t i = 0; i < collections_.size() && !which; ++i) {
      if (collections_[i].name == name) which = i;
    }
    for (std::size_t i = 0; i < collections_.size() && !which; ++i) {
      if (!folders_[i].empty() && folders_[i] == name) which = i;
    }
    if (!which) {
      *error = noSuchCollection(name, collections_);
      return false;
    }
    *out = LibrarySelection();
    const std::vector<std::size_t>& rows = members_[*which];
    const std::set<std::size_t> selected(rows.begin(), rows.end());
    for (const std::size_t index : rows) addItem(index, selected, includeRejected, out);
    return true;
  }

 private:
  std::string pathOf(const ImageRow& row) const {
    const auto folder = filmFolders_.find(row.film);
    return Platform::appendingPathComponent(folder != filmFolders_.end() ? folder->second : std::string(), row.filename);
  }

  // darktable's default sort: by file name, then version.
  bool inFilmOrder(std::size_t a, std::size_t b) const {
    const ImageRow& x = rows_[a];
    const ImageRow& y = rows_[b];
    if (x.filename != y.filename) return x.filename < y.filename;
    if (x.version != y.version) return x.version < y.version;
    return x.id < y.id;
  }

  bool readLibrary(std::string* error) {
    // A read that met a change is made again from the start: nothing of the earlier one stays.
    rows_.clear();
    filmFolders_.clear();
    tagged_.clear();
    groups_.clear();
    collections_.clear();
    folders_.clear();
    members_.clear();
    sqlite3* db = db_->handle();
    if (!db_->hasTable("db_info") || !db_->hasTable("images") || !db_->hasTable("film_rolls")) {
      *error = fmt::format("{} is not a darktable library (it has no db_info, images or film_rolls table)",
                           printableName(db_->path()));
      return false;
    }
    {
      Query version(db, "SELECT value FROM db_info WHERE key = 'version'");
      const std::optional<std::string> found = nextRow(version, db) ? version.text(0) : std::nullopt;
      if (!found || *found != std::to_string(kDarktableSchema)) {
        *error = fmt::format("{}: a darktable library of an unknown schema: found version {}, reads {}",
                             printableName(db_->path()), found ? printableName(*found) : "none", kDarktableSchema);
        return false;
      }
    }
    std::vector<std::pair<std::string, std::int64_t>> films;
    {
      Query query(db, "SELECT id, folder FROM film_rolls");
      while (nextRow(query, db)) {
        const std::int64_t id = query.integer(0).value_or(-1);
        std::string folder = query.text(1).value_or("");
        filmFolders_[id] = folder;
        films.emplace_back(std::move(folder), id);
      }
    }
    std::unordered_map<std::int64_t, std::size_t> byID;
    {
      Query query(db,
                  "SELECT id, film_id, group_id, filename, version, flags, orientation, history_end FROM images");
      while (nextRow(query, db)) {
        ImageRow row;
        row.id = query.integer(0).value_or(0);
        row.film = query.integer(1).value_or(-1);
        row.group = query.integer(2).value_or(row.id);
        row.filename = query.text(3).value_or("");
        row.version = query.integer(4).value_or(0);
        row.flags = query.integer(5).value_or(0);
        row.exifBits = query.integer(6).value_or(0);
        row.historyEnd = query.integer(7).value_or(0);
        byID[row.id] = rows_.size();
        rows_.push_back(std::move(row));
      }
    }
    if (db_->hasTable("meta_data")) {
      Query query(db, "SELECT id, key, value FROM meta_data WHERE key = 2 OR key = 3");
      while (nextRow(query, db)) {
        const auto it = byID.find(query.integer(0).value_or(-1));
        if (it == byID.end()) continue;
        ImageRow& row = rows_[it->second];
        (query.integer(1).value_or(-1) == kMetadataTitle ? row.title : row.description) = query.text(2);
      }
    }
    if (db_->hasTable("history")) {
      Query query(db, "SELECT imgid, num, operation, op_params, enabled FROM history ORDER BY imgid, num");
      while (nextRow(query, db)) {
        const auto it = byID.find(query.integer(0).value_or(-1));
        if (it == byID.end()) continue;
        ImageRow& row = rows_[it->second];
        if (query.integer(1).value_or(0) >= row.historyEnd) continue;  // undone in darktable
        const std::string operation = query.text(2).value_or("");
        const bool enabled = query.integer(4).value_or(1) != 0;
        if (operation == "flip") {
          const std::string params = query.text(3).value_or("");
          row.flipDisabled = !enabled;
          row.flip.reset();
          if (params.size() >= 4) {
            std::int32_t bits = 0;
            std::memcpy(&bits, params.data(), 4);  // darktable writes it in the machine's order
            if (bits >= 0) row.flip = bits;
          }
        } else if (enabled && !basicModule(operation)) {
          row.otherEdits = true;
        }
      }
    }
    if (db_->hasTable("tagged_images")) {
      Query query(db, "SELECT imgid, tagid FROM tagged_images");
      while (nextRow(query, db)) {
        const auto it = byID.find(query.integer(0).value_or(-1));
        if (it != byID.end()) tagged_[query.integer(1).value_or(-1)].push_back(it->second);
      }
    }
    std::map<std::int64_t, std::vector<std::size_t>> byFilm;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      byFilm[rows_[i].film].push_back(i);
      groups_[rows_[i].group].push_back(i);
    }
    std::sort(films.begin(), films.end());
    for (const auto& [folder, id] : films) {
      auto members = byFilm.find(id);
      if (members == byFilm.end()) continue;
      std::vector<std::size_t> rows = members->second;
      std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return inFilmOrder(a, b); });
      const std::string name = Platform::lastPathComponent(folder);
      collections_.push_back({name.empty() ? folder : name, kCollectionFilmRoll, static_cast<std::uint32_t>(rows.size())});
      folders_.push_back(folder);
      members_.push_back(std::move(rows));
    }
    return true;
  }

  void addItem(std::size_t index, const std::set<std::size_t>& selected, bool includeRejected, LibrarySelection* out) {
    const ImageRow& row = rows_[index];
    const std::string path = pathOf(row);
    const std::string name = printableName(path);
    const std::int64_t stars = row.flags & kStarsMask;
    if (((row.flags & kFlagRejected) != 0 || stars == kOldReject) && !includeRejected) {
      out->leftOut.push_back(fmt::format("{}: rejected in darktable; left out (--include-rejected sends it)", name));
      return;
    }
    ExportItem item;
    item.manager.emplace();
    item.path = path;
    item.kind = MediaKind::Picture;
    if (const std::string description = trimmed(row.description); !description.empty()) item.caption = description;
    if (const std::string title = trimmed(row.title); !title.empty()) item.title = title;
    item.rating = stars == kOldReject ? 0 : static_cast<int>(std::min<std::int64_t>(stars, 5));
    const int fileOrientation = darktableFlipToExif(static_cast<int>(std::max<std::int64_t>(row.exifBits, 0)), 1);
    item.manager->shownOrientation = row.flipDisabled ? 1 : row.flip ? darktableFlipToExif(static_cast<int>(*row.flip), 1)
                                                            : fileOrientation;
    if (isRawFile(row.filename)) {
      // darktable groups a raw file with the JPEG shot beside it; else a JPEG of the same name.
      std::optional<std::size_t> partner;
      const auto group = groups_.find(row.group);
      for (const std::size_t other : group != groups_.end() ? group->second : std::vector<std::size_t>()) {
        if (other != index && isJpegName(rows_[other].filename)) {
          partner = other;
          break;
        }
      }
      if (partner && selected.count(*partner)) {
        out->leftOut.push_back(fmt::format("{}: a raw file; its JPEG {} is sent in its own place", name,
                                           printableName(rows_[*partner].filename)));
        return;
      }
      const std::optional<std::string> jpeg = partner ? std::optional<std::string>(pathOf(rows_[*partner]))
                                                      : jpegBeside(path);
      if (!jpeg) {
        out->leftOut.push_back(
            fmt::format("{}: a raw file, which is not converted here, with no JPEG beside it; left out", name));
        return;
      }
      item.path = *jpeg;
    } else if (row.otherEdits) {
      ++out->otherEdits;
    }
    out->items.push_back(std::move(item));
  }

  std::unique_ptr<Database> db_;
  std::unique_ptr<Database> data_;
  std::vector<ImageRow> rows_;
  std::map<std::int64_t, std::string> filmFolders_;
  std::map<std::int64_t, std::vector<std::size_t>> tagged_;
  std::map<std::int64_t, std::vector<std::size_t>> groups_;
  std::vector<std::string> folders_;             // beside collections_: a film roll's folder
  std::vector<std::vector<std::size_t>> members_;  // beside collections_
};

}  // namespace

std::unique_ptr<PhotoLibrary> openDarktable(const std::string& database, std::string* error) {
  std::unique_ptr<Database> db = Database::open(database, error);
  if (!db) return nullptr;
  // Tag names live in data.db in darktable's configuration folder: beside the library (as in
  // the default place), else in the default configuration folder (a --library of its own with
  // the default --configdir); without one there are no tags.
  std::unique_ptr<Database> data;
  std::string dataPath =
      Platform::appendingPathComponent(Platform::deletingLastPathComponent(database), "data.db");
  struct stat st {};
  if (::stat(dataPath.c_str(), &st) != 0) {
    dataPath = Platform::appendingPathComponent(
        Platform::appendingPathComponent(Platform::configHome(), "darktable"), "data.db");
  }
  if (::stat(dataPath.c_str(), &st) == 0) {
    data = Database::open(dataPath, error);
    if (!data) return nullptr;
  }
  auto library = std::make_unique<DarktableLibrary>(std::move(db), std::move(data));
  if (!library->load(error)) return nullptr;
  return library;
}

}  // namespace gallery_export::library
