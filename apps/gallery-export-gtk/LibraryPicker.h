// The window's photo-library source: the collections of the user's Shotwell or darktable library
// (the one named on the command line, else the manager's own library when there is one) offered
// in a drop-down, and a picked collection's items read off the main thread.
//
// The library is read through gallery-export's reader (PhotoLibrary.h): its collections once,
// before the window shows (a quick count in SQLite); a collection's items, which for tens of
// thousands of photos take a noticeable fraction of a second, in a worker that opens the library
// for itself (a PhotoLibrary belongs to one thread), the result delivered on the main context.
// The thumbnails of its items show the photos as the manager does: the manager's orientation in
// place of the file's tag.
//
// Ownership: CollectionReader owns nothing but its pending reads' shared state; a read that ends
// after a newer one was asked for, or after the reader went, is dropped. Threading: main thread,
// except the reads themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "PhotoLibrary.h"
#include "Thumbnails.h"

namespace gallery_export_gtk {

// The library the window offers: the one named (shotwell[:DATADIR] or darktable[:LIBRARY.db],
// errors in `error`), else, with no name, Shotwell's default library when its database exists,
// else darktable's; none without either (and no error).
std::optional<gallery_export::LibrarySource> windowLibrarySource(const std::optional<std::string>& named,
                                                                 std::string* error);

// One row of the drop-down.
struct PickerRow {
  std::string collection;  // the collection's name; empty for the first row (no collection)
  std::string label;       // what the row shows: "Holiday (event, 3 items)"
};

// The rows for a library's collections: first the row that keeps the items added in the window,
// then the collections in the manager's order. Texts from the strings table.
std::vector<PickerRow> pickerRows(const std::vector<gallery_export::LibraryCollection>& collections);

// The collections' names: the host's album names offered for a new album.
std::vector<std::string> albumNames(const std::vector<gallery_export::LibraryCollection>& collections);

// The outcome of reading one collection.
struct CollectionRead {
  std::string collection;
  bool ok = false;
  std::string error;  // when not ok
  gallery_export::LibrarySelection selection;
};

// Opens the library and reads one collection's items (any thread).
CollectionRead readCollection(const gallery_export::LibrarySource& source, const std::string& collection,
                              bool includeRejected);

// The thumbnail asked for an item: a photo manager's item is shown with the manager's orientation.
ThumbnailRequest thumbnailRequestFor(const gallery_export::ExportItem& item, std::uint32_t maxSide);

// Reads collections in a worker thread and delivers the latest read on the main context of the
// thread that made the reader.
class CollectionReader {
 public:
  using Delivery = std::function<void(CollectionRead)>;
  CollectionReader(gallery_export::LibrarySource source, bool includeRejected, Delivery deliver);
  ~CollectionReader();
  CollectionReader(const CollectionReader&) = delete;
  CollectionReader& operator=(const CollectionReader&) = delete;

  // Starts reading `collection`; a read still running is dropped when it ends. Never waits.
  void read(const std::string& collection);
  // Drops the read running, if any: its result is not delivered.
  void cancel();
  // Whether a read is running whose result will be delivered.
  bool reading() const;

  struct Shared;

 private:
  gallery_export::LibrarySource source_;
  bool includeRejected_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace gallery_export_gtk
