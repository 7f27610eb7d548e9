// The tag model: lookup, deletion, merging, deep copies and the stable sort.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ExifTagList.h"

namespace {

// Appends entries to the end of the list in the given order (each with a one-SHORT value).
void appendTags(ExifTagList& list, const std::vector<std::pair<uint16_t, ExifTagLocation>>& tags,
                uint16_t firstValue = 0) {
  ExifTagEntry* last = list.head;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    // The getters hand out const entries, but insertTagEntryAfter needs a mutable one to link
    // behind.
    last = const_cast<ExifTagEntry*>(e);
  }
  uint16_t value = firstValue;
  for (auto [tag, location] : tags) {
    // The entry must hold its own copy of the value, because this same variable is incremented for
    // the next entry.
    ExifTagEntry* e = ExifTagList::createTagEntry(tag, kExifTypeShort, 1, location, &value, nullptr);
    list.insertTagEntryAfter(e, last);
    last = e;
    ++value;
  }
}

// Gives the tags in list order and drops the location, so two entries with the same tag in
// different directories look alike here.
std::vector<uint16_t> tagsOf(const ExifTagList& list) {
  std::vector<uint16_t> out;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    out.push_back(e->tag);
  }
  return out;
}

// Reads just the first value of an entry, which is enough for the one-SHORT entries that
// appendTags builds.
std::vector<int64_t> valuesOf(const ExifTagList& list) {
  std::vector<int64_t> out;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    out.push_back(e->integerAt(0));
  }
  return out;
}

TEST(ExifTagListTest, EmptyListHasNoEntriesAndSortingChangesNothing) {
  ExifTagList list;
  EXPECT_EQ(list.getFirstTagEntry(), nullptr);
  // An empty list still has its two sentinels: head links straight to end, and end links to
  // itself. The getters turn reaching end into nullptr, so loops over entries never see a
  // sentinel.
  EXPECT_EQ(list.head->next, list.end);
  EXPECT_EQ(list.end->next, list.end);
  list.sortTagList();
  EXPECT_EQ(list.count, 0);
  testing::internal::CaptureStdout();
  list.printList();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ExifTagListTest, CopyReversesOrderAndSortRestoresIt) {
  ExifTagList source;
  appendTags(source, {{271, ExifTagLocationIFD0}, {272, ExifTagLocationIFD0},
                      {274, ExifTagLocationIFD0}});
  ExifTagList copy(source);
  // Copying a list reverses it: 271, 272, 274 becomes 274, 272, 271. Code that needs the order
  // must sort the copy afterwards, which gives back the source order here because the source was
  // ascending.
  EXPECT_EQ(tagsOf(copy), (std::vector<uint16_t>{274, 272, 271}));
  copy.sortTagList();
  EXPECT_EQ(tagsOf(copy), (std::vector<uint16_t>{271, 272, 274}));
  EXPECT_EQ(tagsOf(source), (std::vector<uint16_t>{271, 272, 274}));

  ExifTagList assigned;
  appendTags(assigned, {{1, ExifTagLocationGPS}});
  assigned = source;
  // Assignment reverses just as the copy constructor does, and the GPS entry that was in the
  // target is gone.
  EXPECT_EQ(tagsOf(assigned), (std::vector<uint16_t>{274, 272, 271}));
  assigned = assigned;  // self-assignment keeps the list
  EXPECT_EQ(assigned.count, 3);
  testing::internal::CaptureStdout();
  source.printList();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TagNum = 271\nTagNum = 272\nTagNum = 274\n");
}

TEST(ExifTagListTest, SortIsAscendingAndStable) {
  struct Case {
    std::vector<uint16_t> input;
    std::vector<uint16_t> sorted;
    std::vector<int64_t> values;  // the first value of each entry after sorting (input index)
  };
  // In the first row the tags 5, 3, 5, 1 carry the values 0, 1, 2, 3. Sorted, they read 1, 3, 5, 5
  // with values 3, 1, 0, 2: the two 5s keep 0 before 2, which the tags alone could not show.
  const Case cases[] = {
      {{5, 3, 5, 1}, {1, 3, 5, 5}, {3, 1, 0, 2}},
      {{1}, {1}, {0}},
      {{2, 1}, {1, 2}, {1, 0}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{4, 4, 4, 1, 4}, {1, 4, 4, 4, 4}, {3, 0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    ExifTagList list;
    std::vector<std::pair<uint16_t, ExifTagLocation>> tags;
    for (uint16_t t : c.input) tags.emplace_back(t, ExifTagLocationIFD0);
    appendTags(list, tags);
    list.sortTagList();
    EXPECT_EQ(tagsOf(list), c.sorted);
    EXPECT_EQ(valuesOf(list), c.values);
    EXPECT_EQ(list.count, static_cast<int32_t>(c.input.size()));
  }
}

TEST(ExifTagListTest, SortReachesOneLevelOfSubLists) {
  // The tags start out of order both here and in the outer list, so a sort that skipped either
  // level would fail. The entry created below gets its own copy of this list, so the result has to
  // be read through the entry and not from this variable.
  ExifTagList sub;
  appendTags(sub, {{30, ExifTagLocationAPP3}, {10, ExifTagLocationAPP3}, {20, ExifTagLocationAPP3}});
  ExifTagList list;
  const uint32_t pointer = 8;
  list.insertTagEntryAfter(
      ExifTagList::createTagEntry(50030, kExifTypeLong, 1, ExifTagLocationAPP3, &pointer, &sub),
      list.head);
  appendTags(list, {{2, ExifTagLocationAPP3}});
  list.sortTagList();
  EXPECT_EQ(tagsOf(list), (std::vector<uint16_t>{2, 50030}));
  const ExifTagEntry* withSub = list.findTagEntry(50030, ExifTagLocationAPP3);
  ASSERT_NE(withSub, nullptr);
  ASSERT_TRUE(withSub->subList);
  EXPECT_EQ(tagsOf(*withSub->subList), (std::vector<uint16_t>{10, 20, 30}));
}

TEST(ExifTagListTest, LookupAndDeletionMatchTagAndLocation) {
  ExifTagList list;
  appendTags(list, {{274, ExifTagLocationIFD0}, {274, ExifTagLocationExif},
                    {271, ExifTagLocationIFD0}, {274, ExifTagLocationIFD0}});
  const ExifTagEntry* found = list.findTagEntry(274, ExifTagLocationIFD0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->integerAt(0), 0);  // the first in list order
  EXPECT_EQ(list.findTagEntry(274, ExifTagLocationGPS), nullptr);
  // Deletion removes every entry that matches both tag and location, here those with values 0 and
  // 3, so the count drops from 4 to 2. The 274 in the Exif directory stays.
  list.deleteTagEntry(274, ExifTagLocationIFD0);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.findTagEntry(274, ExifTagLocationIFD0), nullptr);
  EXPECT_NE(list.findTagEntry(274, ExifTagLocationExif), nullptr);
  EXPECT_EQ(tagsOf(list), (std::vector<uint16_t>{274, 271}));

  // Unlinks the entry after the given one and lowers the count, but does not free it: the caller
  // now owns it and must pass it to freeTagEntry.
  ExifTagEntry* unlinked = list.deleteNextTagEntry(list.head);
  ASSERT_NE(unlinked, nullptr);
  EXPECT_EQ(unlinked->tag, 274);
  EXPECT_EQ(list.count, 1);
  ExifTagList::freeTagEntry(unlinked);
  // The entry passed in is the last one, so its successor is the end sentinel. That is not
  // unlinked, and nullptr comes back.
  EXPECT_EQ(list.deleteNextTagEntry(list.getFirstTagEntry()), nullptr);
}

TEST(ExifTagListTest, CreateCopiesValueBytesByType) {
  struct Case {
    uint16_t type;
    uint32_t count;
    std::size_t bytes;
  };
  // The byte counts are sizes in memory. A rational takes 4 bytes per value, so three take 12, not
  // the 24 they fill in a file. Types 0 and 13 are outside the known range: the entry keeps its
  // count but has no value bytes.
  const Case cases[] = {
      {kExifTypeByte, 3, 3},      {kExifTypeAscii, 5, 5},      {kExifTypeShort, 3, 6},
      {kExifTypeLong, 2, 8},      {kExifTypeRational, 3, 12},  {kExifTypeSByte, 4, 4},
      {kExifTypeUndefined, 7, 7}, {kExifTypeSShort, 2, 4},     {kExifTypeSLong, 1, 4},
      {kExifTypeSRational, 2, 8}, {kExifTypeFloat, 2, 8},      {kExifTypeDouble, 2, 16},
      {0, 4, 0},                  {13, 4, 0},
  };
  std::vector<unsigned char> source(64);
  // Bytes run from 1 to 64, so none is zero and a zero-filled or shifted copy cannot pass the
  // comparison.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ExifTagEntry* e = ExifTagList::createTagEntry(1, c.type, c.count, ExifTagLocationIFD0,
                                                  source.data(), nullptr);
    EXPECT_EQ(e->count, c.count);
    EXPECT_EQ(e->valueSize(), c.bytes);
    EXPECT_EQ(static_cast<bool>(e->value), c.bytes > 0);
    if (c.bytes > 0) {
      EXPECT_EQ(std::memcmp(e->value.get(), source.data(), c.bytes), 0);
    }
    ExifTagList::freeTagEntry(e);
  }
}

TEST(ExifTagListTest, DeepCopyOfEntryIsIndependent) {
  ExifTagList sub;
  appendTags(sub, {{1, ExifTagLocationAPP3}, {2, ExifTagLocationAPP3}});
  const float values[2] = {72.0f, 0.5f};
  ExifTagEntry* original =
      ExifTagList::createTagEntry(50031, kExifTypeRational, 2, ExifTagLocationAPP3, values, &sub);
  // The exact fractions are kept beside the float values as numerator and denominator pairs: 72/1
  // and 1/2. The array needs two elements per value, hence four for a count of 2, and the entry
  // takes ownership of it.
  original->rationals.reset(new uint32_t[4]{72, 1, 1, 2});
  ExifTagEntry* copy = ExifTagList::createTagEntry(original);
  ASSERT_TRUE(copy->subList);
  EXPECT_EQ(copy->subList->count, 2);
  EXPECT_NE(copy->subList.get(), original->subList.get());
  EXPECT_NE(copy->value.get(), original->value.get());
  uint32_t n = 0;
  uint32_t d = 0;
  // Index 1 means the second pair, elements 2 and 3 of the array, so the copy must have duplicated
  // the fractions as well as the floats.
  ASSERT_TRUE(copy->rationalAt(1, n, d));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(d, 2u);
  EXPECT_FLOAT_EQ(static_cast<float>(copy->numberAt(0)), 72.0f);
  // The copy is freed before the original is read again, so storage shared between them would show
  // up in the checks that follow.
  ExifTagList::freeTagEntry(copy);
  ASSERT_TRUE(original->subList);
  // The sub-list reads 2, 1 because creating the original copied it once, and a list copy reverses
  // the order.
  EXPECT_EQ(tagsOf(*original->subList), (std::vector<uint16_t>{2, 1}));
  EXPECT_FLOAT_EQ(static_cast<float>(original->numberAt(1)), 0.5f);
  ExifTagList::freeTagEntry(original);
}

TEST(ExifTagListTest, MergeFollowsTheEntryAction) {
  struct Case {
    int32_t action;
    bool existing;              // the target holds tag 274 (value 1) in IFD0 beforehand
    std::vector<int64_t> values;  // 274/IFD0 values afterwards, in list order
  };
  // Add leaves a list that already has the key untouched, so the incoming 6 is dropped, and it
  // inserts only when the key is absent. Replace removes both old entries and leaves a single 6.
  // An unknown action such as 42 ends up like replace.
  const Case cases[] = {
      {kExifActionAdd, true, {1, 1}},     {kExifActionAdd, false, {6}},
      {kExifActionReplace, true, {6}},   {kExifActionReplace, false, {6}},
      {kExifActionRemove, true, {}},     {kExifActionRemove, false, {}},
      {kExifActionRemoveAdd, true, {6}}, {42, true, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ExifTagList target;
    appendTags(target, {{271, ExifTagLocationIFD0}}, 100);
    if (c.existing) {
      // Two separate calls give two entries with the same key and the same value 1, so the cases
      // also cover duplicates in the target.
      appendTags(target, {{274, ExifTagLocationIFD0}}, 1);
      appendTags(target, {{274, ExifTagLocationIFD0}}, 1);
    }
    const uint16_t six = 6;
    ExifTagEntry* entry =
        ExifTagList::createTagEntry(274, kExifTypeShort, 1, ExifTagLocationIFD0, &six, nullptr);
    entry->action = c.action;
    target.mergeTagEntry(*entry);
    // The merge works from a copy, so the caller still owns the entry and may free it before the
    // target is read.
    ExifTagList::freeTagEntry(entry);
    std::vector<int64_t> values;
    for (const ExifTagEntry* e = target.getFirstTagEntry(); e != nullptr; e = target.getNextTagEntry(e)) {
      if (e->tag == 274) {
        values.push_back(e->integerAt(0));
        // Whatever action the incoming entry carried, the one stored in the list is reset to add.
        EXPECT_EQ(e->action, kExifActionAdd);
      }
    }
    EXPECT_EQ(values, c.values);
    EXPECT_NE(target.findTagEntry(271, ExifTagLocationIFD0), nullptr);
  }
}

// The bulk replace used when a file's tags are gathered must leave exactly what one replace per
// entry leaves: same entries, same order, same values (the later of two equal keys wins).
TEST(ExifTagListTest, BulkReplaceMatchesOneReplacePerEntry) {
  using Tags = std::vector<std::pair<uint16_t, ExifTagLocation>>;
  struct Case {
    const char* name;
    Tags existing;
    Tags incoming;
  };
  const ExifTagLocation ifd0 = ExifTagLocationIFD0, exif = ExifTagLocationExif;
  const Case cases[] = {
      {"both empty", {}, {}},
      {"into an empty list", {}, {{1, ifd0}, {2, ifd0}, {3, exif}}},
      {"nothing incoming", {{1, ifd0}, {2, exif}}, {}},
      {"replaces and keeps the rest", {{5, ifd0}, {1, ifd0}, {1, exif}, {7, ifd0}},
       {{1, ifd0}, {9, exif}}},
      {"duplicates in the existing list all go", {{4, ifd0}, {4, ifd0}, {6, ifd0}}, {{4, ifd0}}},
      {"duplicates incoming: the last one wins",
       {{2, exif}}, {{3, ifd0}, {2, exif}, {3, ifd0}, {8, ifd0}, {3, ifd0}}},
      {"same tag, other directory, is another key", {{1, ifd0}}, {{1, exif}, {1, ifd0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExifTagList source;
    // Incoming values start at 100 and existing ones at 0, so a value tells which side an entry
    // came from. In the case with repeated incoming tags, tag 3 arrives with 100, 102 and 104, and
    // 104 must survive.
    appendTags(source, c.incoming, 100);
    // These pointers are borrowed from source, which must stay alive and unchanged until both
    // merges are done.
    std::vector<const ExifTagEntry*> incoming;
    for (const ExifTagEntry* e = source.getFirstTagEntry(); e != nullptr;
         e = source.getNextTagEntry(e)) {
      incoming.push_back(e);
    }
    ExifTagList oneByOne;
    ExifTagList bulk;
    appendTags(oneByOne, c.existing);
    appendTags(bulk, c.existing);
    // The action passed here takes the place of the one stored in the entry. This loop is the
    // reference result that the bulk call has to match.
    for (const ExifTagEntry* e : incoming) oneByOne.mergeTagEntry(*e, kExifActionReplace);
    bulk.replaceTagEntries(incoming);
    EXPECT_EQ(tagsOf(bulk), tagsOf(oneByOne));
    EXPECT_EQ(valuesOf(bulk), valuesOf(oneByOne));
    EXPECT_EQ(bulk.count, oneByOne.count);
    // Locations are compared separately because tagsOf leaves them out. Without this, swapping the
    // directories of two entries with tag 1 could go unnoticed by the tag comparison.
    std::vector<ExifTagLocation> bulkLocations, oneLocations;
    for (const ExifTagEntry* e = bulk.getFirstTagEntry(); e; e = bulk.getNextTagEntry(e)) {
      bulkLocations.push_back(e->location);
      EXPECT_EQ(e->action, kExifActionAdd);
    }
    for (const ExifTagEntry* e = oneByOne.getFirstTagEntry(); e; e = oneByOne.getNextTagEntry(e)) {
      oneLocations.push_back(e->location);
    }
    EXPECT_EQ(bulkLocations, oneLocations);
  }
}

TEST(ExifTagListTest, TypeNamesAndSizes) {
  struct Case {
    uint16_t type;
    const char* name;
    uint32_t fileSize;
    uint32_t valueSize;
  };
  // File size and value size differ just for the two rational types: 8 bytes in a file for the two
  // 32-bit halves, 4 in memory. Offsets into a file need the first, value buffers the second.
  const Case cases[] = {
      {1, "BYTE", 1, 1},       {2, "ASCII", 1, 1},    {3, "SHORT", 2, 2},
      {4, "LONG", 4, 4},       {5, "RATIONAL", 8, 4}, {6, "SBYTE", 1, 1},
      {7, "UNDEFINED", 1, 1},  {8, "SSHORT", 2, 2},   {9, "SLONG", 4, 4},
      {10, "SRATIONAL", 8, 4}, {11, "FLOAT", 4, 4},   {12, "DOUBLE", 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ExifTypeName(c.type), c.name);
    EXPECT_EQ(ExifTypeFileSize(c.type), c.fileSize);
    EXPECT_EQ(ExifTypeValueSize(c.type), c.valueSize);
  }
  // Types outside 1 to 12 have no name, so a caller must check for nullptr before using the result
  // as a string. Their size is 0.
  EXPECT_EQ(ExifTypeName(0), nullptr);
  EXPECT_EQ(ExifTypeName(13), nullptr);
  EXPECT_EQ(ExifTypeFileSize(13), 0u);
}

}  // namespace
