// ExifTagList - a singly linked list of ExifTagEntry with a head and an end sentinel.
//
// In an empty list head->next is end and end->next is end. Every walk stops at end (or at an
// entry whose next is itself). The list owns its entries; copies are deep (values, rational
// pairs and sub-lists are duplicated). Threading: none.
#ifndef IMAGE_LIBRARY_EXIF_TAG_LIST_H
#define IMAGE_LIBRARY_EXIF_TAG_LIST_H

#include <cstdint>
#include <vector>

#include "ExifTagEntry.h"
#include "nifexif.h"

// Comparison for mergesortList: > 0 means a goes after b.
using ExifTagCompare = int (*)(const ExifTagEntry* a, const ExifTagEntry* b);

// 1 when a's tag is greater than b's, else 0: the order of sortTagList.
int my_cmp(const ExifTagEntry* a, const ExifTagEntry* b);

class ExifTagList {
 public:
  ExifTagList();
  // Deep copy of at most source.count entries. Each copy is inserted at the front, so the new
  // list holds the entries in the reverse order of the source.
  ExifTagList(const ExifTagList& source);
  // Releases this list's entries, then copies as above; self-assignment does nothing.
  ExifTagList& operator=(const ExifTagList& source);
  ~ExifTagList();

  // The first entry, or null when empty.
  ExifTagEntry* getFirstTagEntry() const;
  // The entry after `entry`, or null at the end.
  ExifTagEntry* getNextTagEntry(const ExifTagEntry* entry) const;
  // Links `entry` (unlinked, owned from now on) right after `after`; pass head to put it at the
  // front.
  void insertTagEntryAfter(ExifTagEntry* entry, ExifTagEntry* after);
  // Unlinks the entry after `entry` and returns it without releasing it (the caller owns it);
  // null when there is none.
  ExifTagEntry* deleteNextTagEntry(ExifTagEntry* entry);
  // The first entry, in list order, with that tag and location; null when there is none.
  ExifTagEntry* findTagEntry(uint16_t tag, ExifTagLocation location) const;
  // Unlinks and releases every entry with that tag and location.
  void deleteTagEntry(uint16_t tag, ExifTagLocation location);

  // A new unlinked entry holding a copy of `values` (count x ExifTypeValueSize(type) bytes;
  // nothing for a type that keeps no value or when values is null) and a deep copy of subList
  // when given. When the value buffer cannot be allocated the entry gets count 0 and no value.
  static ExifTagEntry* createTagEntry(uint16_t tag, uint16_t type, uint32_t count,
                                      ExifTagLocation location, const void* values,
                                      const ExifTagList* subList);
  // The same, taking everything from `entry` (also its rational pairs, raw value field and
  // action).
  static ExifTagEntry* createTagEntry(const ExifTagEntry* entry);
  // Releases an unlinked entry (null allowed).
  static void freeTagEntry(ExifTagEntry* entry);

  // Merges a copy of `entry` by its action: 0 adds unless an entry with the same tag and location
  // exists; 2 removes all such entries; 3 removes them and adds; any other value replaces. The
  // copy goes to the front and carries action 0.
  void mergeTagEntry(const ExifTagEntry& entry) { mergeTagEntry(entry, entry.action); }
  // The same with `action` in place of the entry's own.
  void mergeTagEntry(const ExifTagEntry& entry, int32_t action);
  // Leaves the list as mergeTagEntry(*e, kExifActionReplace) for each of `entries` in order
  // would, in time linear in both lists rather than one walk of this list per entry (a file's
  // directories can hold hundreds of thousands of entries).
  void replaceTagEntries(const std::vector<const ExifTagEntry*>& entries);

  // Sorts by tag, ascending and stable, then each entry's subList the same way (one level down).
  void sortTagList();
  // Bottom-up merge sort of the chain with `compare`; allocates and frees nothing.
  void mergesortList(ExifTagCompare compare);
  // Merges two sorted runs, each ending at end; returns the merged run and sets last to its last
  // entry. Entries of a come first among equals.
  ExifTagEntry* merge(ExifTagEntry* a, ExifTagEntry* b, ExifTagEntry*& last,
                      ExifTagCompare compare);
  // One line "TagNum = %d\n" per entry on standard output.
  void printList() const;

  bool empty() const { return count == 0; }

  int32_t count = 0;
  ExifTagEntry* head;  // the head sentinel; head->next is the first entry
  ExifTagEntry* end;   // the end sentinel; end->next is end

 private:
  void releaseAll();
  void copyFrom(const ExifTagList& source);

  ExifTagEntry headSentinel;
  ExifTagEntry endSentinel;
};

#endif  // IMAGE_LIBRARY_EXIF_TAG_LIST_H
