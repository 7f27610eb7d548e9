// Thumbnails of the stored photos for the album pages: small upright JPEGs, made once and kept
// under DIR/thumbs.
//
// A JPEG is read through the image library at the largest of its codec's reductions (1/2, 1/4,
// 1/8) that keeps the longer side at least the thumbnail's, a band of lines at a time, averaged
// down to the thumbnail's size and then turned as its EXIF orientation says (the mirrored ones
// too). Other pictures (PNG, GIF, TIFF, ...) are first made into an upright JPEG by makeJPEGFile.
//
// A decode first reserves the memory it needs (the codec's, as the image library tells it from the
// header, and the box filter's) from a DecodeBudget shared by all workers, waiting while others
// hold it; a picture that needs more than the whole budget gets none. Its decoder stops as soon
// as the budget is cancelled (the service stopping).
//
// Thread rules: makeThumbnail may run on many threads at once. ThumbnailCache and DecodeBudget
// may be used from any thread; a thumbnail asked for on two threads at once is made once, the
// second waits.
#pragma once

#include "Store.h"

#include <atomic>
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

// What all thumbnail decodes of a service may hold at once: as much as the image library lets one
// decode have, so every picture it can decode gets a thumbnail, one at a time at worst.
inline constexpr std::uint64_t kThumbnailDecodeBudget = std::uint64_t{2} << 30;

enum class ThumbnailResult {
  kMade,
  kUnreadable,   // the source is not a picture that can be read, or has too many pixels
  kWriteFailed,  // the thumbnail could not be written
  kNoResources,  // not now: memory (the budget included) or disk space ran out, or cancelled
};

// The memory the decodes of all workers may hold at once.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t bytes) : total_(bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until `bytes` fit beside what the others hold. False at once when they never can (more
  // than the whole budget), and when the budget is cancelled before or while waiting.
  bool acquire(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  // Ends every wait and every decode that watches cancelFlag(); acquire fails from then on.
  void cancel();
  const std::atomic<bool>* cancelFlag() const { return &cancelled_; }

  std::uint64_t total() const { return total_; }
  std::uint64_t inUse() const;
  std::uint64_t peak() const;   // the most held at once so far
  int waiting() const;          // acquires waiting now

 private:
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t inUse_ = 0;
  std::uint64_t peak_ = 0;
  int waiting_ = 0;
  std::atomic<bool> cancelled_{false};
};

// Writes an upright JPEG of the picture at `source` to `destination`, its longer side at most
// `maxSide` (a smaller picture keeps its size). Temporary files go to `workDir` (named "*.part",
// on the destination's file system); the destination is replaced by a rename, so it is either
// the whole thumbnail or untouched, and no temporary is left. The source is only read. With a
// budget, the decode holds its memory from it for as long as it runs.
ThumbnailResult makeThumbnail(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const std::filesystem::path& workDir, int maxSide = kThumbnailSide,
                              DecodeBudget* budget = nullptr);

// The thumbnails of a data folder: DIR/thumbs/<stored name>.jpg, made on first request. A picture
// that cannot be read leaves DIR/thumbs/<stored name>.none, so it is not decoded again; a failed
// write, or a decode that found no memory or disk space, leaves nothing and is tried again next
// time.
class ThumbnailCache {
 public:
  // Creates DIR/thumbs when needed. Temporaries go to DIR/thumbs/.work, which is emptied here:
  // one service uses a data folder at a time. decodeBudget: what the decodes of all requests may
  // hold at once.
  explicit ThumbnailCache(const std::filesystem::path& dataDir,
                          std::uint64_t decodeBudget = kThumbnailDecodeBudget);

  // Ends the decodes under way and refuses new ones (the service is stopping).
  void stop() { budget_.cancel(); }
  DecodeBudget& budget() { return budget_; }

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
  DecodeBudget budget_;
};

}  // namespace gallery
