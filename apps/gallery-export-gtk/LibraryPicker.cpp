/*
 * Finds a photo library, turns its collections into picker rows and album names, and loads the
 * items of a chosen collection without blocking the caller. The reader starts a detached thread
 * for each read; that thread opens the library afresh and passes its result back through the GLib
 * main context captured at construction. A state block shared by the reader, its threads and their
 * queued results carries a running number, by which results that a later read or a cancel has
 * overtaken are dropped.
 */
#include "LibraryPicker.h"

#include <glib.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "WindowTexts.h"

namespace gallery_export_gtk {

using gallery_export::LibraryCollection;
using gallery_export::LibrarySource;

// A named source is final: if it fails to parse, the defaults are not tried. Without a name,
// shotwell is tried before darktable, so it wins when both databases exist, and `error` is left
// untouched.
std::optional<LibrarySource> windowLibrarySource(const std::optional<std::string>& named, std::string* error) {
  if (named) return gallery_export::parseLibrarySource(*named, error);
  // The managers' own places; a default that is not there is no library, not an error.
  for (const char* manager : {"shotwell", "darktable"}) {
    std::string ignored;
    std::optional<LibrarySource> source = gallery_export::parseLibrarySource(manager, &ignored);
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; it merely counts as no
    // library.
    if (source && std::filesystem::is_regular_file(source->database, ec)) return source;
  }
  return std::nullopt;
}

namespace {

// A kind outside the three known ones is shown as it stands.
std::string kindText(const std::string& kind) {
  if (kind == gallery_export::kCollectionEvent) return windowText("WindowKindEvent");
  if (kind == gallery_export::kCollectionTag) return windowText("WindowKindTag");
  if (kind == gallery_export::kCollectionFilmRoll) return windowText("WindowKindFilmRoll");
  return kind;
}

// Only 1 takes the singular text; 0 and 5 both go through the counted one.
std::string countText(std::uint32_t count) {
  return count == 1 ? windowText("WindowItemCountOne") : formatText(windowText("WindowItemCount"), {std::to_string(count)});
}

}  // namespace

// Row 0 has an empty name and stands for no collection, so collection i is at row i + 1: three
// collections give four rows. The row keeps the raw name, which selects the collection; only the
// label is converted to UTF-8.
std::vector<PickerRow> pickerRows(const std::vector<LibraryCollection>& collections) {
  std::vector<PickerRow> rows;
  rows.reserve(collections.size() + 1);
  rows.push_back({std::string(), windowText("WindowNoCollection")});
  for (const LibraryCollection& c : collections) {
    rows.push_back({c.name, formatText(windowText("WindowCollectionRow"),
                                       {gallery_export::textAsUtf8(c.name), kindText(c.kind), countText(c.count)})});
  }
  return rows;
}

// Same order as pickerRows but without its leading row, so index i here is row i + 1 there.
std::vector<std::string> albumNames(const std::vector<LibraryCollection>& collections) {
  std::vector<std::string> names;
  names.reserve(collections.size());
  for (const LibraryCollection& c : collections) names.push_back(c.name);
  return names;
}

CollectionRead readCollection(const LibrarySource& source, const std::string& collection, bool includeRejected) {
  CollectionRead read;
  read.collection = collection;
  const std::unique_ptr<gallery_export::PhotoLibrary> library = gallery_export::PhotoLibrary::open(source, &read.error);
  if (!library) return read;
  read.ok = library->select(collection, includeRejected, &read.selection, &read.error);
  // Text left in `error` by a successful select is cleared, so a read that is ok never carries an
  // error.
  if (read.ok) read.error.clear();
  return read;
}

ThumbnailRequest thumbnailRequestFor(const gallery_export::ExportItem& item, std::uint32_t maxSide) {
  ThumbnailRequest request;
  request.path = item.path;
  request.isMovie = item.kind == gallery_export::MediaKind::Movie;
  request.maxSide = maxSide;
  // Without a manager the request keeps its default orientation.
  if (item.manager) request.orientation = item.manager->shownOrientation;
  return request;
}

// ---- CollectionReader -------------------------------------------------------------------------

// Touched on the main thread only; the workers only hold a reference until their result is queued.
struct CollectionReader::Shared {
  GMainContext* context = nullptr;
  CollectionReader::Delivery deliver;
  std::uint64_t latest = 0;  // the read whose result is delivered
  bool running = false;
  bool gone = false;
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (context) g_main_context_unref(context);
  }
};

namespace {

// Keeps the shared state alive until the result is handled, even if the reader is destroyed first.
struct Finished {
  std::shared_ptr<CollectionReader::Shared> shared;
  std::uint64_t number = 0;
  CollectionRead read;
};

}  // namespace

CollectionReader::CollectionReader(LibrarySource source, bool includeRejected, Delivery deliver)
    : source_(std::move(source)), includeRejected_(includeRejected), shared_(std::make_shared<Shared>()) {
  shared_->context = g_main_context_ref_thread_default();
  shared_->deliver = std::move(deliver);
}

// Does not wait for running threads; their results find `gone` set and are discarded.
CollectionReader::~CollectionReader() {
  shared_->gone = true;
  shared_->deliver = nullptr;
  // The context stays referenced by the shared state until the last worker's result is dropped.
}

bool CollectionReader::reading() const { return shared_->running; }

// Stops no thread: raising the number makes the pending result stale.
void CollectionReader::cancel() {
  ++shared_->latest;
  shared_->running = false;
}

void CollectionReader::read(const std::string& collection) {
  const std::uint64_t number = ++shared_->latest;
  shared_->running = true;
  // Everything is captured by value because the detached thread may outlive the reader.
  std::thread([shared = shared_, source = source_, includeRejected = includeRejected_, collection, number] {
    // Nothing thrown leaves the thread: a failure is the read's error.
    CollectionRead result;
    try {
      result = readCollection(source, collection, includeRejected);
    } catch (const std::exception& e) {
      result = CollectionRead{};
      result.collection = collection;
      result.error = std::string("the library could not be read: ") + e.what();
    }
    auto* finished = new Finished{shared, number, std::move(result)};
    g_main_context_invoke_full(
        shared->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* f = static_cast<Finished*>(data);
          Shared& s = *f->shared;
          // If read 1 finishes after read 2 began, 1 differs from 2 and is dropped, leaving
          // `running` set for read 2.
          if (!s.gone && f->number == s.latest) {
            // Cleared before the delivery, so that reading() is already false inside it and a new
            // read started there keeps its flag.
            s.running = false;
            if (s.deliver) s.deliver(std::move(f->read));
          }
          return G_SOURCE_REMOVE;
        },
        finished, +[](gpointer data) { delete static_cast<Finished*>(data); });
  }).detach();
}

}  // namespace gallery_export_gtk
