// Thumbnails of the stored photos for the album pages: small upright JPEGs, made once and kept
// under DIR/thumbs.
//
// A JPEG is read through the image library at the largest of its codec's reductions (1/2, 1/4,
// 1/8) that keeps the longer side at least the thumbnail's, a band of lines at a time, averaged
// down to the thumbnail's size and then turned as its EXIF orientation says (the mirrored ones
// too). Other pictures (PNG, GIF, TIFF, ...) are first made into an upright JPEG by makeJPEGFile.
//
// Thread rules: makeThumbnail may run on many threads at once. ThumbnailCache may be used from
// any thread; a thumbnail asked for on two threads at once is made once, the second waits.
#pragma once

#include "Store.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace gallery {

// The longer side of a thumbnail, in pixels: tiles of about 240 CSS pixels on a 2x screen.
inline constexpr int kThumbnailSide = 480;
// Pictures with more pixels than this get no thumbnail (nothing is decoded).
inline constexpr std::uint64_t kThumbnailMaxSourcePixels = 500'000'000;

enum class ThumbnailResult {
  kMade,
  kUnreadable,   // the source is not a picture that can be read, or is too large
  kWriteFailed,  // the thumbnail could not be written
};

// Writes an upright JPEG of the picture at `source` to `destination`, its longer side at most
// `maxSide` (a smaller picture keeps its size). Temporary files go to `workDir` (named "*.part",
// on the destination's file system); the destination is replaced by a rename, so it is either
// the whole thumbnail or untouched, and no temporary is left. The source is only read.
ThumbnailResult makeThumbnail(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const std::filesystem::path& workDir, int maxSide = kThumbnailSide);

// The thumbnails of a data folder: DIR/thumbs/<stored name>.jpg, made on first request. A picture
// that cannot be read leaves DIR/thumbs/<stored name>.none, so it is not decoded again; a failed
// write leaves nothing and is tried again next time.
class ThumbnailCache {
 public:
  // Creates DIR/thumbs when needed. Temporaries go to DIR/thumbs/.work, which is emptied here:
  // one service uses a data folder at a time.
  explicit ThumbnailCache(const std::filesystem::path& dataDir);

  // The thumbnail of `photo`, whose file is `source`, made now when it is not there yet. None
  // when the photo has none (a movie, an unreadable picture, a failed write).
  std::optional<std::filesystem::path> thumbnail(const Photo& photo,
                                                 const std::filesystem::path& source);

  std::filesystem::path pathFor(const Photo& photo) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path workDir_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::set<std::string> making_;  // stored names whose thumbnail is being made
};

}  // namespace gallery
