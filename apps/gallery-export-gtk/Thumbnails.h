// The items' thumbnails for gallery-export-gtk's grid: made upright (the EXIF orientation applied)
// off the main thread, and handed to the main thread in the order they were asked for.
//
// - makeThumbnail reads a JPEG through the image library (decoded at the largest reduction that
//   keeps the longer side at least the size asked for, the orientation's quarter turns applied
//   by the descriptor the lines land through, a mirror applied after), then shrinks it by area
//   averaging. Pictures the image library does not read (PNG, GIF, TIFF...) are loaded by
//   GdkPixbuf with their embedded orientation applied. A request's own orientation (a photo
//   manager's) takes the tag's place in both. Movies and files that cannot be read give
//   no pixels: the grid shows a placeholder for them. Nothing is written to the file.
// - ThumbnailQueue runs a maker in a GThreadPool and delivers the results on the GLib main
//   context that was the thread's default when it was made, from an idle source that hands over
//   at most kDeliveriesPerPass results per dispatch, so that 500 finished thumbnails never hold
//   the window for longer than a few of them take.
//
// Ownership: the queue owns its pool; destroying it asks the running makers to stop (the cancel
// flag), drops what has not started, waits for the running ones, and delivers nothing more.
// Threading: the queue's methods and the delivery run on the owning (main) thread; the maker runs
// on the pool's threads and must not touch the caller's state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// GLib's thread pool, named without including GLib's headers.
extern "C" {
typedef struct _GThreadPool GThreadPool;
}

namespace gallery_export_gtk {

struct Thumbnail {
  enum class Kind {
    Picture,     // pixels below
    Movie,       // no pixels: a movie's placeholder
    Unreadable,  // no pixels: the file could not be read as a picture
  };
  Kind kind = Kind::Unreadable;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;  // 3: R, G, B; 4: R, G, B, A (unpremultiplied)
  std::vector<std::uint8_t> pixels;  // rows packed, width * channels bytes each
  std::string reason;  // why a file could not be read (for the log)
};

struct ThumbnailRequest {
  std::string path;
  bool isMovie = false;
  std::uint32_t maxSide = 256;  // the longer side of the result at most (device pixels)
  // The EXIF orientation (1-8) to show the stored pixels with in place of the file's own tag: the
  // one a photo manager shows its photo with. None: the file's tag.
  std::optional<int> orientation;
};

// Makes the upright thumbnail of one item. Thread-safe; stops early with Kind::Unreadable when
// `cancel` becomes true.
Thumbnail makeThumbnail(const ThumbnailRequest& request, const std::atomic<bool>& cancel);

class ThumbnailQueue {
 public:
  using Maker = std::function<Thumbnail(const ThumbnailRequest&, const std::atomic<bool>& cancel)>;
  // Gets the ticket request() returned and the result, on the main thread, tickets in order.
  using Delivery = std::function<void(std::size_t ticket, Thumbnail thumbnail)>;

  static constexpr std::size_t kDeliveriesPerPass = 8;

  // `threads` workers at most (at least one).
  ThumbnailQueue(unsigned threads, Maker maker, Delivery deliver);
  ~ThumbnailQueue();
  ThumbnailQueue(const ThumbnailQueue&) = delete;
  ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

  // Queues one thumbnail and returns its ticket (0, 1, 2... in the order of the calls). Never
  // waits for a worker.
  std::size_t request(ThumbnailRequest request);
  // Tickets asked for and not delivered yet.
  std::size_t outstanding() const;

  // The number of workers for this machine: its processors, one to four.
  static unsigned defaultThreads();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  GThreadPool* pool_ = nullptr;
  std::shared_ptr<Shared>* poolUser_ = nullptr;  // the workers' reference
};

}  // namespace gallery_export_gtk
