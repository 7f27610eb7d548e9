#include "FileExportMgr.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "PhotoLibrary.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"

namespace gallery_export {

namespace {

// Four-character codes of the formats the host tells apart, with their extensions.
constexpr ExportImageFormat fourCC(const char (&c)[5]) {
  // The first character lands in the highest byte, so "JPEG" gives 0x4A504547. The array type
  // char[5] admits only literals of four characters plus the terminator.
  return static_cast<ExportImageFormat>(static_cast<unsigned char>(c[0])) << 24 |
         static_cast<ExportImageFormat>(static_cast<unsigned char>(c[1])) << 16 |
         static_cast<ExportImageFormat>(static_cast<unsigned char>(c[2])) << 8 |
         static_cast<ExportImageFormat>(static_cast<unsigned char>(c[3]));
}
struct Format {
  ExportImageFormat code;
  const char* extension;
};
// Each code that formatOf() can return, except the unknown one, needs a row here, or its extension
// comes out empty.
constexpr Format kFormats[] = {
    {fourCC("JPEG"), "jpg"}, {fourCC("PNGf"), "png"}, {fourCC("GIFf"), "gif"}, {fourCC("TIFF"), "tif"},
    {fourCC("WEBP"), "webp"}, {fourCC("heic"), "heic"}, {fourCC("MooV"), "mov"}, {fourCC("AVI "), "avi"},
    {fourCC("mp4 "), "mp4"},
};
constexpr ExportImageFormat kUnknownFormat = fourCC("????");

// The format by the file's first bytes (its name may say otherwise); movies by their extension.
ExportImageFormat formatOf(const ExportItem& item) {
  const std::string ext = Platform::asciiLowercase(Platform::pathExtension(item.path));
  if (item.kind == MediaKind::Movie) {
    if (ext == "avi") return fourCC("AVI ");
    if (ext == "mp4" || ext == "m4v") return fourCC("mp4 ");
    // Any other movie extension, or none at all, counts as MooV.
    return fourCC("MooV");
  }
  const std::string head = [&] {
    std::string h(12, '\0');
    if (FILE* f = std::fopen(item.path.c_str(), "rb")) {
      // Shrinks to the bytes actually read, so a short file cannot match on padding; a file that
      // cannot be opened ends as unknown.
      h.resize(std::fread(h.data(), 1, h.size(), f));
      std::fclose(f);
    } else {
      h.clear();
    }
    return h;
  }();
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return fourCC("JPEG");
  if (head.rfind("\x89PNG", 0) == 0) return fourCC("PNGf");
  if (head.rfind("GIF8", 0) == 0) return fourCC("GIFf");
  // The length is given because the literal contains a zero byte; without it the string would end
  // after "MM" and match too much.
  if (head.rfind("II*", 0) == 0 || head.rfind(std::string("MM\0*", 4), 0) == 0) return fourCC("TIFF");
  // The size test must come first, as compare() throws when the offset lies beyond the end.
  if (head.size() >= 12 && head.compare(8, 4, "WEBP") == 0) return fourCC("WEBP");
  if (head.size() >= 8 && head.compare(4, 4, "ftyp") == 0) return fourCC("heic");
  return kUnknownFormat;
}

}  // namespace

FileExportMgr::FileExportMgr(std::vector<ExportItem> items, Reporter report)
    : items_(std::move(items)),
      metadataRead_(items_.size(), false),
      dataChecked_(items_.size(), false),
      report_(std::move(report)) {}

bool FileExportMgr::respondsTo(ExportMgrOperation operation) const {
  switch (operation) {
    case ExportMgrOperation::imagePathAtIndex:
    case ExportMgrOperation::originalIsMovieAtIndex:
    case ExportMgrOperation::imageRotationAtIndex:
    case ExportMgrOperation::imageCaptionAtIndex:
    case ExportMgrOperation::imageRatingAtIndex:
    case ExportMgrOperation::imageOrientationAtIndex:
      return true;
    case ExportMgrOperation::albumNameAtIndex:
      return !albumNames_.empty();
    default:
      return false;
  }
}

const ExportItem* FileExportMgr::item(std::uint32_t index) const {
  if (index >= items_.size()) return nullptr;
  lastAsked_ = index;
  if (itemHook_) itemHook_();
  if (!metadataRead_[index]) {
    metadataRead_[index] = true;
    // A photo manager's item carries the manager's own captions and ratings.
    if (!items_[index].manager) readEmbeddedMetadata(items_[index]);
  }
  resolveManagerTurn(items_[index]);
  return &items_[index];
}

const ExportItem& FileExportMgr::resolved(std::uint32_t index) const {
  resolveManagerTurn(items_[index]);
  return items_[index];
}

std::optional<std::string> FileExportMgr::albumNameAtIndex(std::uint32_t index) const {
  if (index >= albumNames_.size()) return std::nullopt;
  return albumNames_[index];
}

std::optional<int> FileExportMgr::imageOrientationAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  return it && it->manager ? it->manager->orientation : std::nullopt;
}

std::optional<std::string> FileExportMgr::imagePathAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  if (!it) return std::nullopt;
  // Checked at the item's turn: it may have gone or changed since the run began.
  const std::string problem = checkItemFile(it->path);
  if (!problem.empty()) {
    if (std::find(leftOut_.begin(), leftOut_.end(), index) == leftOut_.end()) {
      leftOut_.push_back(index);
      if (report_) report_(fmt::format("{}: {}; left out", printableName(it->path), problem));
    }
    return std::nullopt;
  }
  if (!dataChecked_[index] && it->kind == MediaKind::Picture) {
    dataChecked_[index] = true;
    const std::string damage = damagedPictureReason(it->path);
    if (!damage.empty() && report_) {
      report_(fmt::format("{}: {}; it may show damaged, and is sent as it is", printableName(it->path), damage));
    }
  }
  return it->path;
}

std::optional<std::string> FileExportMgr::sourcePathAtIndex(std::uint32_t index) const {
  if (index >= items_.size()) return std::nullopt;
  lastAsked_ = index;
  return items_[index].path;
}

bool FileExportMgr::originalIsMovieAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  return it && it->kind == MediaKind::Movie;
}

ExportImageFormat FileExportMgr::imageFormatAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  // Not cached: a still image is opened again on each call.
  return it ? formatOf(*it) : kUnknownFormat;
}

std::string FileExportMgr::getExtensionForImageFormat(ExportImageFormat format) const {
  for (const Format& f : kFormats) {
    if (f.code == format) return f.extension;
  }
  return "";
}

float FileExportMgr::imageRotationAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  // The item list takes only finite rotations of at most a full turn, which a float holds.
  return it && it->rotation ? static_cast<float>(*it->rotation) : 0.0f;
}

std::optional<std::string> FileExportMgr::imageCaptionAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  return it ? captionFor(*it) : std::nullopt;
}

int FileExportMgr::imageRatingAtIndex(std::uint32_t index) const {
  const ExportItem* it = item(index);
  // An unrated item and an index out of range both give 0.
  return it ? it->rating.value_or(0) : 0;
}

void FileExportMgr::keepItems(std::vector<ExportItem> items) {
  items_ = std::move(items);
  metadataRead_.assign(items_.size(), false);
  leftOut_.clear();
  acknowledged_.clear();
}

void FileExportMgr::itemAcknowledged(const std::optional<std::string>& sourcePath,
                                     const std::optional<std::string>& sentPath, const std::string& collectionID,
                                     const std::string& photoID) {
  if (!sourcePath) return;
  // The exporter names the item by the path this manager gave it; a file selected twice is
  // acknowledged once per selection, in order.
  acknowledged_.resize(items_.size(), false);
  for (std::uint32_t index = 0; index < items_.size(); ++index) {
    if (acknowledged_[index] || items_[index].path != *sourcePath) continue;
    acknowledged_[index] = true;
    if (ackHook_) ackHook_(index, sentPath, collectionID, photoID);
    return;
  }
}

void FileExportMgr::cancelExportBeforeBeginning() {
  // Set before the hook runs, so the hook already sees exportEnded() as true.
  ended_ = true;
  if (endHook_) endHook_();
}

std::string FileExportMgr::hostLocalizedString(const std::string& key) const {
  static const std::map<std::string, std::string> kTexts = {
      {"CantCreateFolder", "A folder could not be created"},
      {"CantCreateFile", "A file could not be created"},
      {"FolderCheckPermissions", "Check that you may write to the folder %@ and that the disk has room."},
  };
  const auto it = kTexts.find(key);
  // An unknown key is returned as it is, so a missing text shows up by its key.
  return it != kTexts.end() ? it->second : key;
}

}  // namespace gallery_export
