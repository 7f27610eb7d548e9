// OVLumzaCallbackHandler: the callback protocol through which OVLumzaUpload reports, and the
// records it shares with its callers (upload items, album records, album details).
//
// Threading: everything here is used on the thread whose run loop carries the client's requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVAlbumRecord.h"

// Literal keys of the upload item record. The record itself is the struct OVUploadItem below;
// the keys are kept for logs, property-list exports and the photo-ID record.
inline constexpr const char* kOVLumzaImagePathKey = "com.orvane.Glimra.OVLumza_ImagePathKey";
inline constexpr const char* kOVLumzaImageCaptionKey = "com.orvane.Glimra.OVLumza_ImageCaptionKey";
inline constexpr const char* kOVLumzaImageIsFavoriteKey = "com.orvane.Glimka.OVLumza_ImageIsFavorite";
inline constexpr const char* kOVLumzaImageIsMovieKey = "com.orvane.Glimka.OVLumza_ImageIsMovie";
inline constexpr const char* kOVLumzaImageSizeKey = "com.orvane.Glimka.OVLumza_ImageSize";
inline constexpr const char* kOVLumzaImageUploadOKKey = "com.orvane.Glimka.OVLumza_ImageUploadOK";
inline constexpr const char* kOVLumzaNonFatalErrorKey = "com.orvane.Glimka.OVLumza_NonFatalError";
inline constexpr const char* kOVLumzaAssetKey = "com.orvane.Glimra.OVLumza_AssetKey";
inline constexpr const char* kOVLumzaPhotoIDKey = "com.orvane.Glimra.OVLumza_PhotoIDKey";

// One item of a batch upload. Created and filled by the front end, shared with the client
// (std::shared_ptr), which reads the path, caption and favorite flag and, when the item's request
// has ended with success or an item-limited failure, writes size, upload flag and non-fatal error.
struct OVUploadItem {
  std::optional<std::string> imagePath;    // kOVLumzaImagePathKey
  std::optional<std::string> caption;      // kOVLumzaImageCaptionKey
  bool isFavorite = false;                 // kOVLumzaImageIsFavoriteKey
  bool isMovie = false;                    // kOVLumzaImageIsMovieKey (front end only)
  std::optional<uint64_t> imageSize;       // kOVLumzaImageSizeKey, written by the batch
  std::optional<bool> uploadOK;            // kOVLumzaImageUploadOKKey, written by the batch
  std::optional<uint32_t> nonFatalError;   // kOVLumzaNonFatalErrorKey: 48, 50 or 72
  std::optional<std::string> assetKey;     // kOVLumzaAssetKey: copied into the photo-ID record
};
using OVUploadItemRef = std::shared_ptr<OVUploadItem>;
using OVUploadItemList = std::vector<OVUploadItemRef>;

// Photo-ID record appended per upload reply while OVLumzaUpload::photoIDArray exists.
struct OVPhotoIDRecord {
  std::string photoID;                     // kOVLumzaPhotoIDKey
  std::optional<std::string> assetKey;     // kOVLumzaAssetKey
};

// The album list: one OVAlbumRecord (OVAlbumRecord.h) per gallery album of the reply, with the
// keys "collectionid", "title", "description", "thumb_url", "thumb_height", "thumb_width",
// "click_url", "sample", "month", "day", "year", "guid", each present only when the reply had
// it; values are the element texts as sent.
using OVAlbumList = std::vector<OVAlbumRecord>;
// The caller's list that an album-list reply fills; shared between caller and client.
using OVAlbumListRef = std::shared_ptr<OVAlbumList>;

// A calendar date (year of the common era, month 1-12, day of month 1-31).
struct OVCalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const OVCalendarDate&) const = default;
};

// Details of a new album for createAlbum(): "title", "description", "date", each may be absent.
struct OVAlbumDetails {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<OVCalendarDate> date;
};

class OVLumzaUpload;

// The callback protocol. Implemented by the export front end, the services manager and by
// OVLumzaUpload itself (to chain the items of a batch). Every call the client makes into a
// handler is guarded: an exception escaping from it is logged as one line and goes no further.
//
// A handler knows the clients that refer to it (as their handler, or as the caller's handler of
// a running batch). Destroying it detaches it from each of them, so no client is ever left
// pointing at a handler that is gone; a request (or batch) under way that would have reported to
// it is stopped without a report.
class OVLumzaCallbackHandler {
 public:
  OVLumzaCallbackHandler() = default;
  // A copy is a handler of its own: no client refers to it yet.
  OVLumzaCallbackHandler(const OVLumzaCallbackHandler&) {}
  OVLumzaCallbackHandler& operator=(const OVLumzaCallbackHandler&) { return *this; }
  virtual ~OVLumzaCallbackHandler();

  // Called once when a request, or a whole batch upload, has ended. `operation` is the request's
  // posting state (8 for a batch); `status` is 0 for success or a status code.
  virtual void completeOperation(int32_t operation, int32_t status) = 0;

  // Called by a batch upload after each item: percent 0-100, done set for the last item, the
  // record just finished and the one to come (null for none). Return false to stop the batch.
  virtual bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& whichItem,
                               const OVUploadItemRef& nextItem) = 0;

 private:
  friend class OVLumzaUpload;
  std::vector<OVLumzaUpload*> referringClients_;  // one entry per reference a client holds
};
