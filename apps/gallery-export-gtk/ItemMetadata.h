// The captions and ratings the items' files hold (EXIF, IPTC, XMP), read for gallery-export-gtk's
// grid off the main thread, so that adding a few thousand files never holds the window.
//
// - readFileMetadata reads one file's caption and rating as the export manager would
//   (gallery_export::readEmbeddedMetadata on a copy of the item).
// - ItemMetadataReads runs a reader in a GThreadPool and hands each result to the main thread,
//   in the order the items were asked for, from an idle source on the GLib main context that was
//   the thread's default when it was made (a few results per dispatch).
// - On delivery, applyFileMetadata fills only the fields the item still lacks: a caption or a
//   rating the user entered before the file's values arrived stays, and is what is sent.
//   An item whose values have not arrived when the export starts keeps its fields empty, and
//   the export manager reads them from the file when the exporter asks for the item (as it does
//   for any item that has none), so the file's own values are sent either way.
// - Items of a photo manager carry the manager's captions and ratings: nothing is read for them.
//
// Ownership: the queue owns its pool; destroying it drops the reads not started, waits for the
// running ones, and delivers nothing more.
// Threading: the methods and the delivery run on the owning (main) thread; the reader runs on the
// pool's threads with its own copy of the item and must not touch the caller's state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExportItems.h"

extern "C" {
typedef struct _GThreadPool GThreadPool;
}

namespace gallery_export_gtk {

struct FileMetadata {
  std::optional<std::string> caption;  // the caption sent: the item's caption, else its title
  std::optional<int> rating;
};

// The file's caption and rating for `item` (the fields the item already has are kept). Thread-safe.
FileMetadata readFileMetadata(const gallery_export::ExportItem& item);

// What applyFileMetadata put into the item: the fields the window shows the file's values in.
struct MetadataFilled {
  bool caption = false;
  bool rating = false;
};

// Puts the file's values into the fields of `item` that are still empty (none edited by the user).
MetadataFilled applyFileMetadata(gallery_export::ExportItem& item, const FileMetadata& read);

// True when the item's caption and rating come from its file (not a photo manager's, not a movie).
bool readsFileMetadata(const gallery_export::ExportItem& item);

class ItemMetadataReads {
 public:
  using Reader = std::function<FileMetadata(const gallery_export::ExportItem&)>;
  // Gets the ticket request() returned and the values, on the main thread, tickets in order.
  using Delivery = std::function<void(std::size_t ticket, FileMetadata read)>;

  static constexpr std::size_t kDeliveriesPerPass = 32;

  ItemMetadataReads(unsigned threads, Reader reader, Delivery deliver);
  ~ItemMetadataReads();
  ItemMetadataReads(const ItemMetadataReads&) = delete;
  ItemMetadataReads& operator=(const ItemMetadataReads&) = delete;

  // Queues the read of one item (a copy is read) and returns its ticket (0, 1, 2... in the order
  // of the calls). Never waits for a worker.
  std::size_t request(gallery_export::ExportItem item);
  // Tickets asked for and not delivered yet.
  std::size_t outstanding() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  GThreadPool* pool_ = nullptr;
  std::shared_ptr<Shared>* poolUser_ = nullptr;  // the workers' reference
};

// The window's items and the reads of their files: each item added is read (when it is a file's
// picture), and each result, in order, fills the item's empty fields and is told to `show`, which
// puts the values into the item's widgets.
class ItemMetadataFiller {
 public:
  using Show = std::function<void(std::size_t index, MetadataFilled filled)>;

  // `items` is the window's list, which outlives the filler; only its fields are filled in.
  ItemMetadataFiller(std::vector<gallery_export::ExportItem>& items, unsigned threads,
                     ItemMetadataReads::Reader reader, Show show);

  // Asks for the file's values of items[index]; false when the item has none to read (a photo
  // manager's item, a movie), whose fields are never pending.
  bool add(std::size_t index);
  // Reads asked for and not delivered yet.
  std::size_t outstanding() const { return reads_.outstanding(); }

 private:
  void deliver(std::size_t ticket, FileMetadata read);

  std::vector<gallery_export::ExportItem>& items_;
  Show show_;
  std::vector<std::size_t> ticketItem_;  // the item each ticket is for
  ItemMetadataReads reads_;              // last: goes first, before what its deliveries use
};

}  // namespace gallery_export_gtk
