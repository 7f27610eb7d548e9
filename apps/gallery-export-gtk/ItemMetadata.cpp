// The items' file captions and ratings read off the main thread (ItemMetadata.h).
#include "ItemMetadata.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace gallery_export_gtk {

FileMetadata readFileMetadata(const gallery_export::ExportItem& item) {
  gallery_export::ExportItem copy = item;
  gallery_export::readEmbeddedMetadata(copy);
  return {gallery_export::captionFor(copy), copy.rating};
}

MetadataFilled applyFileMetadata(gallery_export::ExportItem& item, const FileMetadata& read) {
  MetadataFilled filled;
  // A title stands for the caption, as captionFor says: the field is taken when either is set.
  if (!item.caption && !item.title && read.caption) {
    item.caption = read.caption;
    filled.caption = true;
  }
  if (!item.rating && read.rating) {
    item.rating = read.rating;
    filled.rating = true;
  }
  return filled;
}

bool readsFileMetadata(const gallery_export::ExportItem& item) {
  return !item.manager && item.kind == gallery_export::MediaKind::Picture;
}

struct ItemMetadataReads::Shared {
  Reader reader;
  Delivery deliver;
  GMainContext* context = nullptr;  // where results are delivered (a reference held)

  std::mutex mutex;  // guards what follows
  std::map<std::size_t, FileMetadata> done;  // read, not delivered yet
  std::size_t nextTicket = 0;
  std::size_t nextDelivery = 0;
  bool deliveryScheduled = false;
  bool alive = true;  // false once the queue is gone: nothing more is delivered

  ~Shared() {
    if (context) g_main_context_unref(context);
  }
};

namespace {

using Shared = ItemMetadataReads::Shared;

struct Job {
  std::size_t ticket;
  gallery_export::ExportItem item;
};

// Hands over the results that are next in order, a few per dispatch; stays while more are ready.
gboolean deliverReady(gpointer data) {
  auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  std::vector<std::pair<std::size_t, FileMetadata>> ready;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.alive) {
      shared.deliveryScheduled = false;
      return G_SOURCE_REMOVE;
    }
    while (ready.size() < ItemMetadataReads::kDeliveriesPerPass) {
      const auto it = shared.done.find(shared.nextDelivery);
      if (it == shared.done.end()) break;
      ready.emplace_back(it->first, std::move(it->second));
      shared.done.erase(it);
      ++shared.nextDelivery;
    }
  }
  for (auto& [ticket, read] : ready) {
    // The delivery may destroy the queue: what is still in `ready` is then dropped.
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (!shared.alive) break;
    }
    shared.deliver(ticket, std::move(read));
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
  g_source_set_name(source, "gallery-export-gtk file metadata");
  g_source_set_callback(source, deliverReady, new std::shared_ptr<Shared>(shared),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_source_attach(source, shared->context);
  g_source_unref(source);
}

void runJob(gpointer data, gpointer user) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  const std::shared_ptr<Shared>& shared = *static_cast<std::shared_ptr<Shared>*>(user);
  FileMetadata read = shared->reader(job->item);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done.emplace(job->ticket, std::move(read));
  if (shared->alive) scheduleDelivery(shared);
}

}  // namespace

ItemMetadataReads::ItemMetadataReads(unsigned threads, Reader reader, Delivery deliver)
    : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
  shared_->deliver = std::move(deliver);
  GMainContext* context = g_main_context_get_thread_default();
  shared_->context = g_main_context_ref(context ? context : g_main_context_default());
  // The workers' reference is the queue's, not the idle sources' (which may outlive it).
  poolUser_ = new std::shared_ptr<Shared>(shared_);
  pool_ = g_thread_pool_new_full(runJob, poolUser_, [](gpointer job) { delete static_cast<Job*>(job); },
                                 static_cast<gint>(std::max(1u, threads)), FALSE, nullptr);
}

ItemMetadataReads::~ItemMetadataReads() {
  // What has not started is dropped; the running reads (a few milliseconds each) end.
  g_thread_pool_free(pool_, TRUE, TRUE);
  delete poolUser_;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->alive = false;
  shared_->done.clear();
}

std::size_t ItemMetadataReads::request(gallery_export::ExportItem item) {
  std::size_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ticket = shared_->nextTicket++;
  }
  g_thread_pool_push(pool_, new Job{ticket, std::move(item)}, nullptr);
  return ticket;
}

std::size_t ItemMetadataReads::outstanding() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->nextTicket - shared_->nextDelivery;
}

ItemMetadataFiller::ItemMetadataFiller(std::vector<gallery_export::ExportItem>& items, unsigned threads,
                                       ItemMetadataReads::Reader reader, Show show)
    : items_(items),
      show_(std::move(show)),
      reads_(threads, std::move(reader),
             [this](std::size_t ticket, FileMetadata read) { deliver(ticket, std::move(read)); }) {}

bool ItemMetadataFiller::add(std::size_t index) {
  if (index >= items_.size() || !readsFileMetadata(items_[index])) return false;
  const std::size_t ticket = reads_.request(items_[index]);
  if (ticketItem_.size() <= ticket) ticketItem_.resize(ticket + 1);
  ticketItem_[ticket] = index;
  return true;
}

void ItemMetadataFiller::deliver(std::size_t ticket, FileMetadata read) {
  if (ticket >= ticketItem_.size() || ticketItem_[ticket] >= items_.size()) return;
  const std::size_t index = ticketItem_[ticket];
  show_(index, applyFileMetadata(items_[index], read));
}

}  // namespace gallery_export_gtk
