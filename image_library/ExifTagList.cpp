// ExifTagList.cpp - the linked tag list: lookup, deletion, deep copy, merging and sorting.
#include "ExifTagList.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "Ownership.h"

// Keeps tag entries in a singly linked list between two sentinels that are members of the list:
// head comes before the first entry and end closes the chain. Lookup and deletion compare tag and
// location together, and replacing an entry deletes those with its key before a fresh copy goes to
// the front. The list owns its entries, which createTagEntry makes and freeTagEntry destroys;
// deleteNextTagEntry hands the unlinked one to its caller. Copying a list copies values and
// sub-lists too. Sorting is a merge sort by tag that relinks the nodes and moves no data.
int my_cmp(const ExifTagEntry* a, const ExifTagEntry* b) { return a->tag > b->tag ? 1 : 0; }

ExifTagList::ExifTagList() : head(&headSentinel), end(&endSentinel) {
  // Each list has sentinels of its own, so a chain cannot be handed to another list: its last node
  // would point at the wrong end. end points to itself, and the walks likewise treat a node that
  // is its own successor as the last one.
  headSentinel.next = end;
  endSentinel.next = end;
}

ExifTagList::ExifTagList(const ExifTagList& source) : ExifTagList() { copyFrom(source); }

ExifTagList& ExifTagList::operator=(const ExifTagList& source) {
  if (this == &source) return *this;
  releaseAll();
  copyFrom(source);
  return *this;
}

ExifTagList::~ExifTagList() { releaseAll(); }

void ExifTagList::releaseAll() {
  ExifTagEntry* e = head->next;
  while (e != end && e != nullptr) {
    // The successor has to be read before the entry is freed.
    ExifTagEntry* following = e->next == e ? end : e->next;
    freeTagEntry(e);
    e = following;
  }
  head->next = end;
  count = 0;
}

void ExifTagList::copyFrom(const ExifTagList& source) {
  int32_t copied = 0;
  // Each copy goes right after head, so the new list runs in reverse: 1, 2, 3 becomes 3, 2, 1. The
  // walk also stops at the recorded count.
  for (ExifTagEntry* e = source.getFirstTagEntry(); e != nullptr && copied < source.count;
       e = source.getNextTagEntry(e), ++copied) {
    insertTagEntryAfter(createTagEntry(e), head);
  }
}

ExifTagEntry* ExifTagList::getFirstTagEntry() const {
  ExifTagEntry* first = head->next;
  return first == end || first == nullptr ? nullptr : first;
}

ExifTagEntry* ExifTagList::getNextTagEntry(const ExifTagEntry* entry) const {
  if (entry == nullptr) return nullptr;
  ExifTagEntry* following = entry->next;
  if (following == end || following == nullptr || following == entry) return nullptr;
  return following;
}

void ExifTagList::insertTagEntryAfter(ExifTagEntry* entry, ExifTagEntry* after) {
  if (entry == nullptr || after == nullptr || after == end) return;
  entry->next = after->next;
  after->next = entry;
  ++count;
}

ExifTagEntry* ExifTagList::deleteNextTagEntry(ExifTagEntry* entry) {
  if (entry == nullptr || entry == end) return nullptr;
  ExifTagEntry* victim = entry->next;
  if (victim == end || victim == nullptr || victim == entry) return nullptr;
  // Only the link is changed; the victim is not freed, and the caller has to pass it to
  // freeTagEntry or insert it again.
  entry->next = victim->next == victim ? end : victim->next;
  victim->next = nullptr;
  --count;
  return victim;
}

ExifTagEntry* ExifTagList::findTagEntry(uint16_t tag, ExifTagLocation location) const {
  for (ExifTagEntry* e = getFirstTagEntry(); e != nullptr; e = getNextTagEntry(e)) {
    if (e->tag == tag && e->location == location) return e;
  }
  return nullptr;
}

void ExifTagList::deleteTagEntry(uint16_t tag, ExifTagLocation location) {
  ExifTagEntry* previous = head;
  while (previous->next != end && previous->next != nullptr && previous->next != previous) {
    ExifTagEntry* e = previous->next;
    if (e->tag == tag && e->location == location) {
      // previous stays where it is after a deletion, because the entry that moved up behind it
      // must be tested as well. Duplicates of the key are all removed this way.
      freeTagEntry(deleteNextTagEntry(previous));
    } else {
      previous = e;
    }
  }
}

ExifTagEntry* ExifTagList::createTagEntry(uint16_t tag, uint16_t type, uint32_t count,
                                          ExifTagLocation location, const void* values,
                                          const ExifTagList* subList) {
  auto entry = std::make_unique<ExifTagEntry>();
  entry->tag = tag;
  entry->type = type;
  entry->count = count;
  entry->location = location;
  const std::size_t bytes = static_cast<std::size_t>(count) * ExifTypeValueSize(type);
  if (bytes > 0 && values != nullptr) {
    entry->value = tryMakeArray<unsigned char>(bytes);
    if (entry->value) {
      std::memcpy(entry->value.get(), values, bytes);
    } else {
      // After a failed allocation the entry survives with count 0, and the overload that copies an
      // entry then skips the rationals too.
      entry->count = 0;
    }
  }
  if (subList != nullptr) entry->subList = std::make_unique<ExifTagList>(*subList);
  return entry.release();  // the caller (a list, or freeTagEntry) owns it from here
}

ExifTagEntry* ExifTagList::createTagEntry(const ExifTagEntry* source) {
  if (source == nullptr) return nullptr;
  ExifTagEntry* entry = createTagEntry(source->tag, source->type, source->count,
                                       source->location, source->value.get(),
                                       source->subList.get());
  entry->action = source->action;
  std::memcpy(entry->valueField, source->valueField, sizeof entry->valueField);
  if (source->rationals && entry->count == source->count && entry->count > 0) {
    const std::size_t pairs = 2 * static_cast<std::size_t>(entry->count);
    entry->rationals = tryMakeArray<uint32_t>(pairs);
    if (entry->rationals) {
      std::memcpy(entry->rationals.get(), source->rationals.get(), pairs * sizeof(uint32_t));
    }
  }
  return entry;
}

void ExifTagList::freeTagEntry(ExifTagEntry* entry) {
  std::unique_ptr<ExifTagEntry> released(entry);  // entries are made by createTagEntry
}

// entry must not belong to this list, since the deletion runs before the copy is made.
void ExifTagList::mergeTagEntry(const ExifTagEntry& entry, int32_t action) {
  switch (action) {
    case kExifActionAdd:
      if (findTagEntry(entry.tag, entry.location) != nullptr) return;
      break;
    case kExifActionRemove:
      deleteTagEntry(entry.tag, entry.location);
      return;
    default:  // replace, remove-and-add and any other value
      deleteTagEntry(entry.tag, entry.location);
      break;
  }
  ExifTagEntry* copy = createTagEntry(&entry);
  copy->action = kExifActionAdd;
  insertTagEntryAfter(copy, head);
}

namespace {

uint64_t mergeKey(const ExifTagEntry* entry) {
  // The tag fills the low 16 bits and the location the bits above, so two entries share a key just
  // when both match: location 2 with tag 0x0112 gives 0x20112.
  return (static_cast<uint64_t>(static_cast<uint32_t>(entry->location)) << 16) | entry->tag;
}

}  // namespace

void ExifTagList::replaceTagEntries(const std::vector<const ExifTagEntry*>& entries) {
  std::unordered_set<uint64_t> incoming;
  incoming.reserve(entries.size());
  for (const ExifTagEntry* e : entries) incoming.insert(mergeKey(e));
  // Every entry that one of the replacements would delete.
  ExifTagEntry* previous = head;
  while (previous->next != end && previous->next != nullptr && previous->next != previous) {
    if (incoming.count(mergeKey(previous->next)) != 0) {
      freeTagEntry(deleteNextTagEntry(previous));
    } else {
      previous = previous->next;
    }
  }
  // One replacement after another leaves, at the front, the last copy of each key, the most
  // recently merged first.
  std::unordered_set<uint64_t> placed;
  placed.reserve(incoming.size());
  ExifTagEntry* after = head;
  // Walking backwards keeps the last entry of each key. For A1, B, A2 it places A2, then B, and
  // skips A1, which is what three single replacements would leave.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!placed.insert(mergeKey(*it)).second) continue;
    ExifTagEntry* copy = createTagEntry(*it);
    copy->action = kExifActionAdd;
    insertTagEntryAfter(copy, after);
    after = copy;
  }
}

void ExifTagList::sortTagList() {
  mergesortList(my_cmp);
  for (ExifTagEntry* e = getFirstTagEntry(); e != nullptr; e = getNextTagEntry(e)) {
    // Each sub-list sorts itself, because its chain ends at its own end sentinel.
    if (e->subList) e->subList->mergesortList(my_cmp);
  }
}

void ExifTagList::mergesortList(ExifTagCompare compare) {
  if (count < 2 || compare == nullptr) return;
  // Bottom-up merge sort: runs of 1 are merged into runs of 2, then 4, 8 and so on. Each pass cuts
  // two runs off the chain, closes both with end and hangs the merged run behind tail.
  for (std::size_t run = 1;; run *= 2) {
    ExifTagEntry* p = head->next;
    ExifTagEntry* tail = head;
    int merges = 0;
    while (p != end) {
      ++merges;
      // Cut the first run of `run` entries.
      ExifTagEntry* a = p;
      ExifTagEntry* q = p;
      for (std::size_t i = 1; i < run && q->next != end; ++i) q = q->next;
      ExifTagEntry* b = q->next;
      q->next = end;
      // Cut the second run.
      ExifTagEntry* rest = end;
      if (b != end) {
        ExifTagEntry* r = b;
        for (std::size_t i = 1; i < run && r->next != end; ++i) r = r->next;
        rest = r->next;
        r->next = end;
      }
      ExifTagEntry* last = nullptr;
      tail->next = merge(a, b, last, compare);
      tail = last;
      p = rest;
    }
    tail->next = end;
    // A pass with a single merge has covered the whole list in one run, so the list is sorted.
    if (merges <= 1) break;
  }
}

ExifTagEntry* ExifTagList::merge(ExifTagEntry* a, ExifTagEntry* b, ExifTagEntry*& last,
                                 ExifTagCompare compare) {
  ExifTagEntry* first = nullptr;
  ExifTagEntry* tail = nullptr;
  auto append = [&](ExifTagEntry* e) {
    if (tail == nullptr) {
      first = e;
    } else {
      tail->next = e;
    }
    tail = e;
  };
  while (a != end && b != end) {
    // my_cmp returns 1 only when a's tag is greater and 0 otherwise. Taking a on 0 keeps entries
    // with equal tags in their former order.
    if (compare(a, b) < 1) {
      ExifTagEntry* following = a->next;
      append(a);
      a = following;
    } else {
      ExifTagEntry* following = b->next;
      append(b);
      b = following;
    }
  }
  // One run is used up and the other is already linked, so it is appended as a whole; the walk
  // that follows just finds its last node for the caller.
  ExifTagEntry* rest = a != end ? a : b;
  if (rest != end) {
    append(rest);
    while (tail->next != end) tail = tail->next;
  }
  if (tail == nullptr) {
    last = head;
    return end;
  }
  tail->next = end;
  last = tail;
  return first;
}

void ExifTagList::printList() const {
  for (ExifTagEntry* e = getFirstTagEntry(); e != nullptr; e = getNextTagEntry(e)) {
    std::printf("TagNum = %d\n", static_cast<int>(e->tag));
  }
}
