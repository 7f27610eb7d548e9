// The host's export manager over files: the selected items of a gallery-export run, as the
// exporter asks the photo manager about them.
//
// It offers the item's path, movie flag, rotation, caption and rating (the probed operations it
// answers are listed by respondsTo); captions and ratings that the item list does not give are
// read from the file's own metadata when the exporter first asks (ExportItems.h). Each path is
// checked when the exporter asks for it: a file that has gone, that is no longer a regular file or
// that cannot be read is reported then, by name, and left out (the exporter gets no path); a JPEG
// whose data stops short is named once with a warning and still handed over, as it is.
//
// Ownership: owns the items and the export window. Threading: main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "ExportMgr.h"
#include "Platform/UI/Controls.h"

namespace gallery_export {

// The host's identity and texts.
inline constexpr const char* kHostBundleIdentifier = "com.orvane.gallery-export";
inline constexpr const char* kHostShortVersion = "1.0";

class FileExportMgr : public ExportMgr {
 public:
  // `report` gets one message per item left out at its turn (already printable).
  using Reporter = std::function<void(const std::string& message)>;
  FileExportMgr(std::vector<ExportItem> items, Reporter report);

  // Called each time the exporter asks about an item (the host checks for a stop there: the
  // preparation of a long batch asks about every item without returning to the run loop).
  void setItemHook(std::function<void()> hook) { itemHook_ = std::move(hook); }
  // Called by cancelExportBeforeBeginning.
  void setEndHook(std::function<void()> hook) { endHook_ = std::move(hook); }
  // Called with each item the service acknowledged: its index, the file that went up, the
  // collection and the photo id of the reply.
  using AckHook = std::function<void(std::uint32_t index, const std::optional<std::string>& sentPath,
                                     const std::string& collectionID, const std::string& photoID)>;
  void setAckHook(AckHook hook) { ackHook_ = std::move(hook); }
  // The collection an export into an existing album goes to.
  void setChosenCollection(std::optional<std::string> collection) { chosenCollection_ = std::move(collection); }
  // Keeps only these items (before the export starts): the ones not yet in the album.
  void keepItems(std::vector<ExportItem> items);

  bool respondsTo(ExportMgrOperation operation) const override;
  std::uint32_t imageCount() const override { return static_cast<std::uint32_t>(items_.size()); }
  std::optional<std::string> imagePathAtIndex(std::uint32_t index) const override;
  std::optional<std::string> sourcePathAtIndex(std::uint32_t index) const override;
  bool originalIsMovieAtIndex(std::uint32_t index) const override;
  ExportImageFormat imageFormatAtIndex(std::uint32_t index) const override;
  std::string getExtensionForImageFormat(ExportImageFormat format) const override;
  float imageRotationAtIndex(std::uint32_t index) const override;
  std::optional<int> imageOrientationAtIndex(std::uint32_t index) const override;
  std::optional<std::string> imageCaptionAtIndex(std::uint32_t index) const override;
  int imageRatingAtIndex(std::uint32_t index) const override;

  // The host's album names (the photo manager's collections), offered by index.
  void setAlbumNames(std::vector<std::string> names) { albumNames_ = std::move(names); }
  std::uint32_t albumCount() const override { return static_cast<std::uint32_t>(albumNames_.size()); }
  std::optional<std::string> albumNameAtIndex(std::uint32_t index) const override;

  std::optional<std::string> chosenCollection() const override { return chosenCollection_; }
  void itemAcknowledged(const std::optional<std::string>& sourcePath, const std::optional<std::string>& sentPath,
                        const std::string& collectionID, const std::string& photoID) override;

  Platform::UI::Window& window() override { return window_; }
  void cancelExportBeforeBeginning() override;
  bool exportEnded() const { return ended_; }

  std::string hostBundleIdentifier() const override { return kHostBundleIdentifier; }
  std::string hostShortVersionString() const override { return kHostShortVersion; }
  std::string hostLocalizedString(const std::string& key) const override;

  // The item the exporter asked about last (the one a question during the preparation is about).
  std::optional<std::uint32_t> lastAsked() const { return lastAsked_; }
  // Whether the service acknowledged the item.
  bool acknowledged(std::uint32_t index) const { return index < acknowledged_.size() && acknowledged_[index]; }

  // Items reported and left out at their turn.
  std::uint32_t leftOutCount() const { return static_cast<std::uint32_t>(leftOut_.size()); }
  const std::vector<ExportItem>& items() const { return items_; }
  // The item with the photo manager's turn worked out (resolveManagerTurn), without asking about
  // it as the exporter does (no hook, no metadata read).
  const ExportItem& resolved(std::uint32_t index) const;

 private:
  // The item with its metadata read (once); null when out of range.
  const ExportItem* item(std::uint32_t index) const;

  mutable std::vector<ExportItem> items_;
  mutable std::vector<bool> metadataRead_;
  mutable std::vector<bool> dataChecked_;
  mutable std::vector<std::uint32_t> leftOut_;
  Reporter report_;
  std::function<void()> itemHook_;
  std::function<void()> endHook_;
  AckHook ackHook_;
  std::optional<std::string> chosenCollection_;
  std::vector<std::string> albumNames_;
  std::vector<bool> acknowledged_;
  mutable std::optional<std::uint32_t> lastAsked_;
  Platform::UI::Window window_{"gallery-export", "gallery-export"};
  bool ended_ = false;
};

}  // namespace gallery_export
