#include "Thumbnails.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "nifexif.h"

namespace gallery_export_gtk {

namespace {

// The decode of one thumbnail holds at most this much codec memory (a progressive JPEG's
// coefficients); a bigger one is left to its placeholder.
constexpr std::uint64_t kMaxDecodeMemory = std::uint64_t{256} << 20;
// Pixels of the decoded (reduced) image held while it is shrunk.
constexpr std::uint64_t kMaxReducedPixels = std::uint64_t{64} << 20;

struct HandleCloser {
  NIFExifImageHandle& handle;
  ~HandleCloser() { NIFEXIF_Close(&handle, nullptr); }
};

struct DescOwner {
  NIFImageDesc* desc = nullptr;
  ~DescOwner() { releaseNifImageDesc(desc); }
};

Thumbnail unreadable(std::string reason) {
  Thumbnail t;
  t.kind = Thumbnail::Kind::Unreadable;
  t.reason = std::move(reason);
  return t;
}

bool startsAsJpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[3] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return in.gcount() == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// The orientation as the clockwise quarter turns the descriptor applies, then a left-right
// mirror of the turned result: 2 = mirror, 4 = 180 + mirror, 5 = 90 + mirror, 7 = 270 + mirror.
struct Upright {
  long quarterTurns = 0;
  bool mirror = false;
};
Upright uprightFor(short orientation) {
  switch (orientation) {
    case 2: return {0, true};
    case 3: return {2, false};
    case 4: return {2, true};
    case 5: return {1, true};
    case 6: return {1, false};
    case 7: return {3, true};
    case 8: return {3, false};
    default: return {0, false};
  }
}

void mirrorRows(Thumbnail& t) {
  const std::size_t c = t.channels;
  for (std::uint32_t y = 0; y < t.height; ++y) {
    std::uint8_t* row = t.pixels.data() + std::size_t{y} * t.width * c;
    for (std::uint32_t a = 0, b = t.width - 1; a < b; ++a, --b) {
      std::swap_ranges(row + a * c, row + a * c + c, row + b * c);
    }
  }
}

// Shrinks `t` so that its longer side is at most maxSide, each output pixel the average of the
// source pixels it covers (whole ones: the boxes meet without overlapping).
void shrinkTo(Thumbnail& t, std::uint32_t maxSide) {
  const std::uint32_t longer = std::max(t.width, t.height);
  if (longer <= maxSide || maxSide == 0) return;
  const auto scaled = [&](std::uint32_t side) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{side} * maxSide + longer / 2) / longer));
  };
  const std::uint32_t w = scaled(t.width);
  const std::uint32_t h = scaled(t.height);
  const std::size_t c = t.channels;
  std::vector<std::uint8_t> out(std::size_t{w} * h * c);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * t.height / h);
    const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * t.height / h));
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * t.width / w);
      const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * t.width / w));
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* p = t.pixels.data() + (std::size_t{sy} * t.width + x0) * c;
        for (std::uint32_t sx = x0; sx < x1; ++sx, p += c) {
          for (std::size_t k = 0; k < c; ++k) sum[k] += p[k];
        }
      }
      const std::uint32_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* o = out.data() + (std::size_t{y} * w + x) * c;
      for (std::size_t k = 0; k < c; ++k) o[k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
    }
  }
  t.pixels = std::move(out);
  t.width = w;
  t.height = h;
}

Thumbnail jpegThumbnail(const ThumbnailRequest& request, const std::atomic<bool>& cancel) {
  NIFExifImageHandle handle;
  HandleCloser closer{handle};
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int rc = NIFEXIF_OpenByFileName(request.path.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
  if (rc != 0) return unreadable(NIFEXIF_ErrorMessage(rc));
  if (info.width == 0 || info.height == 0) return unreadable("the picture has no size");
  if ((rc = NIFEXIF_SetDecodeLimits(&handle, kMaxDecodeMemory, &cancel)) != 0) return unreadable(NIFEXIF_ErrorMessage(rc));
  short orientation = 1;
  if (request.orientation) {
    orientation = static_cast<short>(*request.orientation);
  } else if (NIFEXIF_GetRotation(&handle, orientation) != 0) {
    orientation = 1;
  }
  const Upright upright = uprightFor(orientation);

  // The largest reduction whose longer side is still at least the thumbnail's.
  const std::uint32_t longer = std::max(info.width, info.height);
  unsigned short factor = 1;
  for (unsigned short f : {8, 4, 2}) {
    if ((longer + f - 1) / f >= request.maxSide) {
      factor = f;
      break;
    }
  }
  unsigned long sw = 0;
  unsigned long sh = 0;
  if ((rc = NIFEXIF_SetJPEGReadSampleFactor(&handle, factor, &sw, &sh)) != 0) return unreadable(NIFEXIF_ErrorMessage(rc));
  if (sw == 0 || sh == 0 || sh > 0xFFFF || std::uint64_t{sw} * sh > kMaxReducedPixels) {
    return unreadable("the picture is too large for a thumbnail");
  }

  Thumbnail t;
  t.kind = Thumbnail::Kind::Picture;
  const bool swaps = upright.quarterTurns % 2 == 1;
  t.width = static_cast<std::uint32_t>(swaps ? sh : sw);
  t.height = static_cast<std::uint32_t>(swaps ? sw : sh);
  t.channels = 3;
  t.pixels.assign(std::size_t{t.width} * t.height * 3, 0);
  // The descriptor is of the buffer as it will be (turned); the lines land turned through it.
  DescOwner desc{getNifImageDesc(t.width, t.height, t.pixels.data(), 3, 3, static_cast<long>(t.width) * 3,
                                 MyColorRGB, upright.quarterTurns)};
  if (desc.desc == nullptr) return unreadable("no pixel descriptor");
  unsigned short read = 0;
  rc = NIFEXIF_ReadScanLines(&handle, desc.desc, static_cast<unsigned short>(sh), &read, nullptr);
  if (cancel.load()) return unreadable("cancelled");
  if (rc != 0 || read != sh) return unreadable(rc != 0 ? NIFEXIF_ErrorMessage(rc) : "the picture's data stops short");
  if (upright.mirror) mirrorRows(t);
  shrinkTo(t, request.maxSide);
  return t;
}

// A new reference to the pixbuf shown with an EXIF orientation: the quarter turns clockwise, then
// the mirror (as uprightFor says).
GdkPixbuf* orientedPixbuf(GdkPixbuf* pixbuf, int orientation) {
  const Upright upright = uprightFor(static_cast<short>(orientation));
  static constexpr GdkPixbufRotation kClockwise[] = {GDK_PIXBUF_ROTATE_NONE, GDK_PIXBUF_ROTATE_CLOCKWISE,
                                                     GDK_PIXBUF_ROTATE_UPSIDEDOWN, GDK_PIXBUF_ROTATE_COUNTERCLOCKWISE};
  GdkPixbuf* turned = gdk_pixbuf_rotate_simple(pixbuf, kClockwise[upright.quarterTurns % 4]);
  if (!upright.mirror || turned == nullptr) return turned;
  GdkPixbuf* mirrored = gdk_pixbuf_flip(turned, TRUE);
  g_object_unref(turned);
  return mirrored;
}

// Pictures the image library does not read: GdkPixbuf's loaders, the orientation applied.
Thumbnail pixbufThumbnail(const ThumbnailRequest& request) {
  GError* error = nullptr;
  const int side = static_cast<int>(request.maxSide);
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file_at_scale(request.path.c_str(), side, side, TRUE, &error);
  if (loaded == nullptr) {
    Thumbnail t = unreadable(error ? error->message : "not a picture");
    if (error) g_error_free(error);
    return t;
  }
  GdkPixbuf* turned = request.orientation ? orientedPixbuf(loaded, *request.orientation)
                                          : gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  if (turned == nullptr) return unreadable("no memory to turn the picture");
  Thumbnail t;
  if (gdk_pixbuf_get_bits_per_sample(turned) != 8 || gdk_pixbuf_get_colorspace(turned) != GDK_COLORSPACE_RGB) {
    g_object_unref(turned);
    return unreadable("an unusual pixel layout");
  }
  t.kind = Thumbnail::Kind::Picture;
  t.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(turned));
  t.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(turned));
  t.channels = gdk_pixbuf_get_has_alpha(turned) ? 4 : 3;
  const std::size_t row = std::size_t{t.width} * t.channels;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(turned));
  const guint8* bytes = gdk_pixbuf_read_pixels(turned);
  t.pixels.resize(row * t.height);
  for (std::uint32_t y = 0; y < t.height; ++y) std::copy_n(bytes + y * stride, row, t.pixels.data() + y * row);
  g_object_unref(turned);
  return t;
}

}  // namespace

Thumbnail makeThumbnail(const ThumbnailRequest& request, const std::atomic<bool>& cancel) {
  if (request.isMovie) {
    Thumbnail t;
    t.kind = Thumbnail::Kind::Movie;
    return t;
  }
  if (cancel.load()) return unreadable("cancelled");
  return startsAsJpeg(request.path) ? jpegThumbnail(request, cancel) : pixbufThumbnail(request);
}

// ---- The queue -------------------------------------------------------------------------------

struct ThumbnailQueue::Shared {
  Maker maker;
  Delivery deliver;
  GMainContext* context = nullptr;  // where results are delivered (a reference held)
  std::atomic<bool> cancel{false};

  std::mutex mutex;  // guards what follows
  std::map<std::size_t, Thumbnail> done;  // made, not delivered yet
  std::size_t nextTicket = 0;
  std::size_t nextDelivery = 0;
  bool deliveryScheduled = false;
  bool alive = true;  // false once the queue is gone: nothing more is delivered

  ~Shared() {
    if (context) g_main_context_unref(context);
  }
};

namespace {

using Shared = ThumbnailQueue::Shared;

struct Job {
  std::size_t ticket;
  ThumbnailRequest request;
};

// Hands over the results that are next in order, a few per dispatch; stays while more are ready.
gboolean deliverReady(gpointer data) {
  auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  std::vector<std::pair<std::size_t, Thumbnail>> ready;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.alive) {
      shared.deliveryScheduled = false;
      return G_SOURCE_REMOVE;
    }
    while (ready.size() < ThumbnailQueue::kDeliveriesPerPass) {
      const auto it = shared.done.find(shared.nextDelivery);
      if (it == shared.done.end()) break;
      ready.emplace_back(it->first, std::move(it->second));
      shared.done.erase(it);
      ++shared.nextDelivery;
    }
  }
  for (auto& [ticket, thumbnail] : ready) {
    // The delivery may destroy the queue: what is still in `ready` is then dropped.
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (!shared.alive) break;
    }
    shared.deliver(ticket, std::move(thumbnail));
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.alive && shared.done.count(shared.nextDelivery)) return G_SOURCE_CONTINUE;
  shared.deliveryScheduled = false;
  return G_SOURCE_REMOVE;
}

// Caller holds the mutex.
void scheduleDelivery(const std::shared_ptr<Shared>& shared) {
  if (shared->deliveryScheduled || !shared->done.count(shared->nextDelivery)) return;
  shared->deliveryScheduled = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_name(source, "gallery-export-gtk thumbnails");
  g_source_set_callback(source, deliverReady, new std::shared_ptr<Shared>(shared),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_source_attach(source, shared->context);
  g_source_unref(source);
}

void runJob(gpointer data, gpointer user) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  const std::shared_ptr<Shared>& shared = *static_cast<std::shared_ptr<Shared>*>(user);
  Thumbnail made = shared->cancel.load() ? unreadable("cancelled") : shared->maker(job->request, shared->cancel);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done.emplace(job->ticket, std::move(made));
  if (shared->alive) scheduleDelivery(shared);
}

}  // namespace

ThumbnailQueue::ThumbnailQueue(unsigned threads, Maker maker, Delivery deliver) : shared_(std::make_shared<Shared>()) {
  shared_->maker = std::move(maker);
  shared_->deliver = std::move(deliver);
  GMainContext* context = g_main_context_get_thread_default();
  shared_->context = g_main_context_ref(context ? context : g_main_context_default());
  // The workers' reference is the queue's, not the idle sources' (which may outlive it).
  poolUser_ = new std::shared_ptr<Shared>(shared_);
  // Jobs dropped when the queue goes are freed by the pool.
  pool_ = g_thread_pool_new_full(runJob, poolUser_, [](gpointer job) { delete static_cast<Job*>(job); },
                                 static_cast<gint>(std::max(1u, threads)), FALSE, nullptr);
}

ThumbnailQueue::~ThumbnailQueue() {
  shared_->cancel.store(true);
  // What has not started is dropped; the running makers see the cancel flag and end soon.
  g_thread_pool_free(pool_, TRUE, TRUE);
  delete poolUser_;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->alive = false;
  shared_->done.clear();
}

std::size_t ThumbnailQueue::request(ThumbnailRequest request) {
  std::size_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ticket = shared_->nextTicket++;
  }
  g_thread_pool_push(pool_, new Job{ticket, std::move(request)}, nullptr);
  return ticket;
}

std::size_t ThumbnailQueue::outstanding() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->nextTicket - shared_->nextDelivery;
}

unsigned ThumbnailQueue::defaultThreads() { return std::clamp(g_get_num_processors(), 1u, 4u); }

}  // namespace gallery_export_gtk
