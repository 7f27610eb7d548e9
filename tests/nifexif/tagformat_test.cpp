/*
 * Checks the text form of EXIF tags: one tab-separated line per entry with location, tag, type,
 * count and value, and the order in which a whole list is printed. Entries are made by
 * ExifTagList::createTagEntry, held in a smart pointer that gives them back to freeTagEntry, and
 * compared as complete lines from formatTagLine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExifTagList.h"
#include "TagFormat.h"

namespace {

struct EntryDeleter {
  void operator()(ExifTagEntry* e) const { ExifTagList::freeTagEntry(e); }
};
using EntryPtr = std::unique_ptr<ExifTagEntry, EntryDeleter>;

// `T` must have the element size that `type` stands for: the call passes the type code and the
// number of elements, not the size in bytes.
template <class T>
EntryPtr make(uint16_t tag, uint16_t type, ExifTagLocation loc, const std::vector<T>& values) {
  return EntryPtr(ExifTagList::createTagEntry(tag, type, static_cast<uint32_t>(values.size()), loc,
                                              values.data(), nullptr));
}

// Fills both forms of a rational: the quotients as floats and the raw numerator and denominator
// pairs. The expected lines show the pairs unreduced, as in 56/10, where the float would give 5.6.
// `pairs` needs an even length, two numbers per value.
EntryPtr rational(uint16_t type, const std::vector<uint32_t>& pairs) {
  std::vector<float> floats;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    floats.push_back(static_cast<float>(pairs[i]) / static_cast<float>(pairs[i + 1]));
  }
  EntryPtr e = make<float>(0x011a, type, ExifTagLocationIFD0, floats);
  e->rationals = std::make_unique<uint32_t[]>(pairs.size());
  std::memcpy(e->rationals.get(), pairs.data(), pairs.size() * 4);
  return e;
}

}  // namespace

TEST(TagFormat, ValuesByType) {
  struct Case {
    const char* name;
    EntryPtr entry;
    std::string line;
  };
  // Filled with push_back because an entry's pointer can only be moved, and an initializer list
  // would have to copy its elements.
  std::vector<Case> cases;
  // The text ends at the first zero byte, so 'z' is not shown, yet the count column still says 8.
  // Quotes and backslashes get a backslash; bytes 0x01 and 0xe9 become \x01 and \xe9.
  cases.push_back({"ascii with escapes",
                   make<char>(0x010f, kExifTypeAscii, ExifTagLocationIFD0,
                              {'a', '"', 'b', '\\', '\x01', static_cast<char>(0xe9), 0, 'z'}),
                   "IFD0\t0x010f\tASCII\t8\t\"a\\\"b\\\\\\x01\\xe9\""});
  cases.push_back({"ascii without terminator",
                   make<char>(0x0132, kExifTypeAscii, ExifTagLocationIFD0, {'x', 'y'}),
                   "IFD0\t0x0132\tASCII\t2\t\"xy\""});
  cases.push_back({"byte as hex",
                   make<uint8_t>(0x0000, kExifTypeByte, ExifTagLocationGPS, {2, 2, 0, 0xab}),
                   "GPS\t0x0000\tBYTE\t4\t020200ab"});
  cases.push_back({"undefined as hex",
                   make<uint8_t>(0x9000, kExifTypeUndefined, ExifTagLocationExif, {0x30, 0x32}),
                   "EXIF\t0x9000\tUNDEFINED\t2\t3032"});
  cases.push_back({"shorts",
                   make<uint16_t>(0x0102, kExifTypeShort, ExifTagLocationIFD1, {8, 8, 65535}),
                   "IFD1\t0x0102\tSHORT\t3\t8 8 65535"});
  cases.push_back({"signed shorts",
                   make<int16_t>(0x1234, kExifTypeSShort, ExifTagLocationInterop, {-2, 7}),
                   "INTEROP\t0x1234\tSSHORT\t2\t-2 7"});
  // The value is above the largest signed 32-bit number, so printing it as signed would give a
  // negative one.
  cases.push_back({"long", make<uint32_t>(0x8769, kExifTypeLong, ExifTagLocationIFD0, {4000000000u}),
                   "IFD0\t0x8769\tLONG\t1\t4000000000"});
  cases.push_back({"signed long",
                   make<int32_t>(0x0001, kExifTypeSLong, ExifTagLocationAPP3, {-100000}),
                   "APP3\t0x0001\tSLONG\t1\t-100000"});
  cases.push_back({"signed byte", make<int8_t>(0x0005, kExifTypeSByte, ExifTagLocationGPS, {-3, 4}),
                   "GPS\t0x0005\tSBYTE\t2\t-3 4"});
  // 0.1f has no exact binary form; the line must show the short 0.1, not the digits of the stored
  // value.
  cases.push_back({"float", make<float>(0x0010, kExifTypeFloat, ExifTagLocationExif, {0.1f, -2.5f}),
                   "EXIF\t0x0010\tFLOAT\t2\t0.1 -2.5"});
  cases.push_back({"double", make<double>(0x0011, kExifTypeDouble, ExifTagLocationExif, {1.25}),
                   "EXIF\t0x0011\tDOUBLE\t1\t1.25"});
  cases.push_back({"rationals as pairs", rational(kExifTypeRational, {72, 1, 56, 10}),
                   "IFD0\t0x011a\tRATIONAL\t2\t72/1 56/10"});
  cases.push_back({"signed rationals", rational(kExifTypeSRational, {static_cast<uint32_t>(-3), 2}),
                   "IFD0\t0x011a\tSRATIONAL\t1\t-3/2"});
  for (const Case& c : cases) {
    // Stops the test if no entry was created, since the next line dereferences it.
    ASSERT_TRUE(c.entry) << c.name;
    EXPECT_EQ(formatTagLine(*c.entry), c.line) << c.name;
  }
}

TEST(TagFormat, NamesOfLocationsAndTypes) {
  // Values without a name still print something usable: a location becomes "LOC" and a number, a
  // type just its number.
  EXPECT_EQ(locationName(ExifTagLocationNotSet), "LOC999");
  EXPECT_EQ(typeName(13), "13");
  EXPECT_EQ(typeName(kExifTypeSRational), "SRATIONAL");
}

TEST(TagFormat, PrintingOrderFollowsTheDirectoriesThenTags) {
  ExifTagList list;
  const uint16_t one = 1;
  struct Item {
    uint16_t tag;
    ExifTagLocation loc;
  };
  // inserted at the front one by one: the list holds them in reverse
  const Item items[] = {{5, ExifTagLocationIFD1},  {0x8769, ExifTagLocationIFD0},
                        {2, ExifTagLocationGPS},   {0x829a, ExifTagLocationExif},
                        {0x010f, ExifTagLocationIFD0}, {1, ExifTagLocationInterop},
                        {9, ExifTagLocationAPP3}};
  for (const Item& it : items) {
    list.insertTagEntryAfter(
        ExifTagList::createTagEntry(it.tag, kExifTypeShort, 1, it.loc, &one, nullptr), list.head);
  }
  std::vector<std::string> got;
  for (const ExifTagEntry* e : printingOrder(list)) {
    got.push_back(locationName(e->location) + ":" + std::to_string(e->tag));
  }
  // Location comes before tag: EXIF 33434 (0x829a) follows IFD0 34665 (0x8769) although its number
  // is smaller. INTEROP stands between EXIF and GPS, and within IFD0 the tags ascend.
  EXPECT_EQ(got, (std::vector<std::string>{"IFD0:271", "IFD0:34665", "EXIF:33434", "INTEROP:1",
                                           "GPS:2", "IFD1:5", "APP3:9"}));
}
