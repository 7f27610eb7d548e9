// The photo manager's side of an export: what the exporter asks its host about the selected items
// and albums, the host's export window, and the call that ends the host's export.
//
// Some operations are optional: a host offers them or not, and the exporter asks respondsTo()
// before calling one (calling an operation the host does not offer gets its default answer).
// Indices run from 0 to imageCount() - 1; an index out of range gets the empty answer.
//
// Ownership: the exporter refers to its ExportMgr without owning it; the host keeps it alive for
// the exporter's life. Threading: main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::UI {
class Window;
}  // namespace Platform::UI

// The optional operations a host may offer.
enum class ExportMgrOperation {
  imagePathAtIndex,
  getImagePathAtIndex,
  originalIsMovieAtIndex,
  imageRotationAtIndex,
  imageDictionaryAtIndex,
  getImageDictionaryAtIndex,
  imageCaptionAtIndex,
  imageTitleAtIndex,
  imageRankingAtIndex,
  imageRatingAtIndex,
  selectedAlbums,
  albumNameAtIndex,
  imageOrientationAtIndex,
};

// The host's dictionary of one item: "Caption" and "Rotation".
struct ExportImageDictionary {
  std::optional<std::string> caption;   // "Caption"
  std::optional<double> rotation;       // "Rotation", degrees
};

// Item formats (the host's four-character codes); the extension tells them apart.
using ExportImageFormat = std::uint32_t;

class ExportMgr {
 public:
  virtual ~ExportMgr() = default;

  virtual bool respondsTo(ExportMgrOperation operation) const = 0;

  virtual std::uint32_t imageCount() const = 0;
  // Path of the item's displayed image; none when the host has none.
  virtual std::optional<std::string> imagePathAtIndex(std::uint32_t index) const { (void)index; return std::nullopt; }
  virtual std::optional<std::string> getImagePathAtIndex(std::uint32_t index) const { return imagePathAtIndex(index); }
  // Path of a movie's source file.
  virtual std::optional<std::string> sourcePathAtIndex(std::uint32_t index) const = 0;
  virtual bool originalIsMovieAtIndex(std::uint32_t index) const { (void)index; return false; }
  virtual ExportImageFormat imageFormatAtIndex(std::uint32_t index) const = 0;
  // File extension of a format, "jpg" for JPEG.
  virtual std::string getExtensionForImageFormat(ExportImageFormat format) const = 0;
  // Rotation in degrees as the host shows the item.
  virtual float imageRotationAtIndex(std::uint32_t index) const { (void)index; return 0.0f; }
  // The turn the host shows the item with, as an EXIF orientation value (1 to 8, mirrors and
  // transposes included) applied after the file's own orientation tag, for a turn that the
  // rotation's degrees cannot carry; none when the rotation (imageRotationAtIndex) carries it.
  // When it answers, the exporter turns the copy by it and takes no rotation.
  virtual std::optional<int> imageOrientationAtIndex(std::uint32_t index) const {
    (void)index;
    return std::nullopt;
  }
  virtual std::optional<ExportImageDictionary> imageDictionaryAtIndex(std::uint32_t index) const {
    (void)index;
    return std::nullopt;
  }
  virtual std::optional<ExportImageDictionary> getImageDictionaryAtIndex(std::uint32_t index) const {
    return imageDictionaryAtIndex(index);
  }
  virtual std::optional<std::string> imageCaptionAtIndex(std::uint32_t index) const { (void)index; return std::nullopt; }
  virtual std::optional<std::string> imageTitleAtIndex(std::uint32_t index) const { (void)index; return std::nullopt; }
  virtual int imageRankingAtIndex(std::uint32_t index) const { (void)index; return 0; }
  virtual int imageRatingAtIndex(std::uint32_t index) const { return imageRankingAtIndex(index); }

  // Names of the albums selected in the host.
  virtual std::vector<std::string> selectedAlbums() const { return {}; }
  virtual std::uint32_t albumCount() const { return 0; }
  virtual std::optional<std::string> albumNameAtIndex(std::uint32_t index) const { (void)index; return std::nullopt; }

  // The export window: parent of every sheet the exporter shows.
  virtual Platform::UI::Window& window() = 0;
  // Ends the host's export (the export window goes away).
  virtual void cancelExportBeforeBeginning() = 0;

  // ---- What the service acknowledged ----------------------------------------------------------
  // The collection an export into an existing album goes to, when the host has picked one (a
  // title may be shared by several albums); none leaves the choice to the popup's title.
  virtual std::optional<std::string> chosenCollection() const { return std::nullopt; }
  // One item the service has stored: the host's own file (`sourcePath`, as the host named it), the
  // file that went up (`sentPath`: a prepared copy or that same file), the collection the reply
  // named and the photo's id. Called as each reply is read, before the next item is sent.
  virtual void itemAcknowledged(const std::optional<std::string>& sourcePath, const std::optional<std::string>& sentPath,
                                const std::string& collectionID, const std::string& photoID) {
    (void)sourcePath;
    (void)sentPath;
    (void)collectionID;
    (void)photoID;
  }

  // ---- The host application ------------------------------------------------------------------
  // Its bundle identifier, whose preference "RootDirectory" names the photo library folder.
  virtual std::string hostBundleIdentifier() const = 0;
  // Its "CFBundleShortVersionString".
  virtual std::string hostShortVersionString() const = 0;
  // A text of the host's own table ("CantCreateFolder", "CantCreateFile",
  // "FolderCheckPermissions"); the key itself when the host has none.
  virtual std::string hostLocalizedString(const std::string& key) const { return key; }
};
