/*
 * Writes property sets into plain byte buffers through ExifSSPropertySetHandler, reads them back,
 * and copies single values with CopyPropertyValue. Writing has a fixed order: WOpenEntryMap lays
 * down the header and reserves the table of ids, each property follows as an id, a type and a
 * value, and WCloseEntryMap returns the total size, or 0 after an overflow. The reader tests start
 * from the list that extensionList writes, so a mistake in the writer can show up there too. Many
 * buffers are prefilled with 0xCC so that an untouched byte can be told from a written zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ExifSSPropertySetHandler.h"

namespace {

// Ids differ only in Data1. The layout test passes 7 for the format id and 9 for the class id, so
// exchanging the two would be noticed.
ExifGUID testGuid(uint32_t d1) {
  ExifGUID g;
  g.Data1 = d1;
  g.Data2 = 0x1122;
  g.Data3 = 0x3344;
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  // The top byte is widened before its shift, because a plain int would carry a byte of 0x80 or
  // more into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<unsigned char> bytes(std::initializer_list<int> v) {
  return std::vector<unsigned char>(v.begin(), v.end());
}

// Builds an Extension List with extensions 1 and 3: names, class ids and persistence values.
std::vector<unsigned char> extensionList() {
  std::vector<unsigned char> buf(1024, 0xCC);
  ExifSSPropertySetHandler w;
  // Seven pairs are declared: one for the number list and three for each of two extensions. This
  // must keep up with the WPropertyID calls below, since a pair too many is an overflow.
  EXPECT_NE(w.WOpenEntryMap(buf.data(), static_cast<uint32_t>(buf.size()), 7, testGuid(1),
                            testGuid(2)),
            nullptr);
  const uint16_t numbers[2] = {1, 3};
  w.WPropertyID(kPIDExtensionNumbers);
  w.WType(kVT_VECTOR | kVT_UI2);
  w.WVectParam2(2, numbers);
  struct Ext {
    uint32_t k;
    const char* name;
    uint16_t persistence;
  };
  // The extension number forms the upper 16 bits of each id and the kind of property the lower 16,
  // so extension 3 gets 0x30001, 0x30002 and 0x30003.
  for (const Ext& e : {Ext{1, "Audio", 2}, Ext{3, "ExtendedImage", 1}}) {
    w.WPropertyID((e.k << 16) + kPIDExtensionName);
    w.WType(kVT_LPWSTR);
    w.WParamWSTR(e.name);
    w.WPropertyID((e.k << 16) + kPIDExtensionClassID);
    w.WType(kVT_CLSID);
    w.WParamCLSID(testGuid(e.k));
    w.WPropertyID((e.k << 16) + kPIDExtensionPersistence);
    w.WType(kVT_UI2);
    w.WParam2(e.persistence);
  }
  const uint32_t total = w.WCloseEntryMap();
  EXPECT_GT(total, 0u);
  // Header and table take 56 + 7 * 8 = 112 bytes and the values 124, 236 in all. Dropping the
  // unused rest lets the damage cases count back from the real end.
  buf.resize(total);
  return buf;
}

}  // namespace

TEST(PropertySetWriter, TwoPropertiesHaveTheDocumentedLayout) {
  std::vector<unsigned char> buf(200, 0xCC);
  ExifSSPropertySetHandler w;
  unsigned char* cur =
      w.WOpenEntryMap(buf.data(), static_cast<uint32_t>(buf.size()), 2, testGuid(7), testGuid(9));
  // Values start after 56 fixed bytes and one 8-byte pair per property: 56 + 2 * 8 = 72.
  ASSERT_EQ(cur, buf.data() + 72);
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  w.WPropertyID(2);
  w.WType(kVT_UI4);
  w.WParam4(0);
  ASSERT_EQ(w.WCloseEntryMap(), 88u);

  EXPECT_EQ(bytes({0xFE, 0xFF, 0, 0, 0x00, 0x04, 0x02, 0x00}),
            std::vector<unsigned char>(buf.begin(), buf.begin() + 8));
  EXPECT_EQ(testGuid(9), ExifGUID::fromBytes(buf.data() + 8));    // class id
  EXPECT_EQ(le32(buf, 24), 1u);                                   // one section
  EXPECT_EQ(testGuid(7), ExifGUID::fromBytes(buf.data() + 28));   // format id
  // The section begins at byte 48 and the offsets in the table count from there, so 24 means byte
  // 72 and 32 means byte 80. Its size of 40 reaches the end at 88.
  EXPECT_EQ(le32(buf, 44), 48u);
  EXPECT_EQ(le32(buf, 48), 40u);  // section size
  EXPECT_EQ(le32(buf, 52), 2u);
  EXPECT_EQ(le32(buf, 56), 1u);
  EXPECT_EQ(le32(buf, 60), 24u);
  EXPECT_EQ(le32(buf, 64), 2u);
  EXPECT_EQ(le32(buf, 68), 32u);
  // Each value is a four-byte type code followed by its data. 1200 is 0x04B0, stored low byte
  // first and padded with zeros to a multiple of four.
  EXPECT_EQ(bytes({0x02, 0, 0, 0, 0xB0, 0x04, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0}),
            std::vector<unsigned char>(buf.begin() + 72, buf.begin() + 88));
  EXPECT_EQ(buf[88], 0xCC);  // nothing written past the end
}

TEST(PropertySetWriter, ValueEncodingsAndPadding) {
  struct Case {
    const char* name;
    void (*write)(ExifSSPropertySetHandler&);
    std::vector<unsigned char> expected;
  };
  // Static, because the lambdas below must capture nothing to convert to plain function pointers.
  static const uint16_t threeValues[3] = {0x0102, 0x0304, 0x0506};
  const Case cases[] = {
      {"wstr abc", [](ExifSSPropertySetHandler& w) { w.WParamWSTR("abc"); },
       bytes({4, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0})},
      {"wstr empty", [](ExifSSPropertySetHandler& w) { w.WParamWSTR(""); },
       bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {"wstr ab pads", [](ExifSSPropertySetHandler& w) { w.WParamWSTR("ab"); },
       bytes({3, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0, 0, 0})},
      {"vector of three", [](ExifSSPropertySetHandler& w) { w.WVectParam2(3, threeValues); },
       bytes({3, 0, 0, 0, 2, 1, 4, 3, 6, 5, 0, 0})},
      {"param2", [](ExifSSPropertySetHandler& w) { w.WParam2(0xBEEF); },
       bytes({0xEF, 0xBE, 0, 0})},
      {"float", [](ExifSSPropertySetHandler& w) { w.WParamR4(1.0f); },
       bytes({0, 0, 0x80, 0x3F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buf(256, 0xCC);
    ExifSSPropertySetHandler w;
    ASSERT_NE(w.WOpenEntryMap(buf.data(), 256, 1, testGuid(1), testGuid(2)), nullptr);
    w.WPropertyID(5);
    // WType is left out, so the bytes from 64 on are the value call's own output. String counts
    // include the terminator: "ab" gives a count of 3, six bytes of text and two of padding.
    c.write(w);
    const uint32_t total = w.WCloseEntryMap();
    ASSERT_EQ(total, 64u + c.expected.size());
    EXPECT_EQ(c.expected, std::vector<unsigned char>(buf.begin() + 64, buf.begin() + total));
  }
}

TEST(PropertySetWriter, RefusesToWritePastTheCapacity) {
  struct Case {
    const char* name;
    uint32_t capacity;
    int32_t pairs;
    bool opens;
  };
  // An empty set needs 56 bytes and two pairs need 72, so 55 and 70 fail at opening. With exactly
  // 72 the opening succeeds but leaves no byte for a value.
  const Case cases[] = {
      {"header does not fit", 55, 0, false},
      {"pairs do not fit", 70, 2, false},
      {"negative count", 200, -1, false},
      {"value does not fit", 72, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is 16 bytes longer than the capacity the handler is told, so a write just past
    // the limit lands in guard bytes that can be checked.
    std::vector<unsigned char> buf(c.capacity + 16, 0xCC);
    ExifSSPropertySetHandler w;
    unsigned char* cur = w.WOpenEntryMap(buf.data(), c.capacity, c.pairs, testGuid(1), testGuid(2));
    EXPECT_EQ(cur != nullptr, c.opens);
    // These calls also run after a refused opening: they must do no harm, and closing must still
    // report 0.
    w.WPropertyID(1);
    w.WType(kVT_LPWSTR);
    w.WParamWSTR("a long name that does not fit");
    EXPECT_EQ(w.WCloseEntryMap(), 0u);
    EXPECT_TRUE(w.overflowed());
    for (std::size_t i = c.capacity; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << i;
  }
}

TEST(PropertySetWriter, MorePropertiesThanDeclaredOverflow) {
  std::vector<unsigned char> buf(256, 0);
  ExifSSPropertySetHandler w;
  ASSERT_NE(w.WOpenEntryMap(buf.data(), 256, 1, testGuid(1), testGuid(2)), nullptr);
  w.WPropertyID(1);
  w.WType(kVT_UI4);
  w.WParam4(5);
  w.WPropertyID(2);  // a second pair would overwrite the first value
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(w.WCloseEntryMap(), 0u);
}

TEST(PropertySetReader, ReadsAnExtensionListBack) {
  const std::vector<unsigned char> list = extensionList();
  ExifSSPropertySetHandler r;
  int32_t n = -1;
  ASSERT_TRUE(r.ROpenEntryMap(list.data(), static_cast<uint32_t>(list.size()), n));
  EXPECT_EQ(n, 7);
  ASSERT_EQ(r.RGetNumberOfExtension(), 2);
  // This call takes a position in the number list, while the name and persistence calls take the
  // extension number itself.
  EXPECT_EQ(r.RGetExtensionNumber(0), 1);
  EXPECT_EQ(r.RGetExtensionNumber(1), 3);
  EXPECT_EQ(r.RGetExtensionNumber(2), -1);
  EXPECT_EQ(r.RGetExtensionName(1), "Audio");
  EXPECT_EQ(r.RGetExtensionName(3), "ExtendedImage");
  EXPECT_EQ(r.RGetExtensionName(2), "");
  EXPECT_EQ(r.RGetPersistence(1), 2);
  EXPECT_EQ(r.RGetPersistence(3), 1);
  EXPECT_EQ(r.RGetPersistence(4), -1);
  EXPECT_EQ(r.RGetNumOfPropertysFromExtNum(1), 3);
  // The id of the number list has 0x1000 as its upper half, so it counts as a group of its own
  // with one pair.
  EXPECT_EQ(r.RGetNumOfPropertysFromExtNum(0x1000), 1);
  EXPECT_EQ(r.RGetNumOfPropertysFromExtNum(2), 0);

  const unsigned char* clsid = r.RGetValueBufPtr((3u << 16) + kPIDExtensionClassID);
  ASSERT_NE(clsid, nullptr);
  // The pointer is at the type code; the data begins four bytes later.
  EXPECT_EQ(clsid[0], kVT_CLSID);
  EXPECT_EQ(ExifGUID::fromBytes(clsid + 4), testGuid(3));

  // per-extension iteration visits the pairs of extension 3 in order
  r.RBeginGetPropertyBytes(3);
  std::vector<uint32_t> ids;
  for (int i = 0; i < r.RGetNumOfPropertysFromExtNum(3); ++i) {
    uint32_t id = 0;
    EXPECT_NE(r.RGetPropertyBytes(3, id), nullptr);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x30001, 0x30002, 0x30003}));

  // Offset 0 can mean "absent" because the section starts with its size field, never with a value.
  EXPECT_EQ(r.RGetValueOffset(0x50001), 0u);
  EXPECT_EQ(r.RGetValueBufPtr(0x50001), nullptr);
}

TEST(PropertySetReader, DamagedSetsGiveAbsentAnswers) {
  const std::vector<unsigned char> good = extensionList();
  struct Case {
    const char* name;
    void (*damage)(std::vector<unsigned char>&);
    // Opening refuses a header or table that does not fit; bad value offsets and counts are left
    // for the later calls to catch.
    bool opens;
  };
  const Case cases[] = {
      {"truncated header", [](std::vector<unsigned char>& b) { b.resize(40); }, false},
      {"huge property count",
       [](std::vector<unsigned char>& b) { b[52] = 0xFF, b[53] = 0xFF, b[54] = 0xFF, b[55] = 0x7F; },
       false},
      {"value offsets past the end",
       [](std::vector<unsigned char>& b) {
         // Byte 7 of a pair is the top byte of its little-endian offset, so each offset becomes at
         // least 0x7F000000.
         for (std::size_t p = 56; p + 8 <= 56 + 7 * 8; p += 8) b[p + 7] = 0x7F;
       },
       true},
      {"string and vector counts past the end",
       [](std::vector<unsigned char>& b) { b.resize(b.size() - 30); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buf = good;
    c.damage(buf);
    // copy into an exactly sized heap block so that any overread is caught by the sanitizer
    std::vector<unsigned char> exact(buf);
    ExifSSPropertySetHandler r;
    int32_t n = 0;
    EXPECT_EQ(r.ROpenEntryMap(exact.data(), static_cast<uint32_t>(exact.size()), n), c.opens);
    // The queries run on refused sets as well and must stay inside the block there too.
    for (int32_t i = 0; i < r.RGetNumberOfExtension(); ++i) (void)r.RGetExtensionNumber(i);
    const std::string name = r.RGetExtensionName(3);
    EXPECT_LE(name.size(), kMaxExtensionNameLength);
    const unsigned char* v = r.RGetValueBufPtr((3u << 16) + 2);
    if (v != nullptr) {
      EXPECT_GE(r.RRemaining(v), 4u);
    }
  }
  // the truncated tail cuts the last name: what remains is a prefix of it
  std::vector<unsigned char> cut(good.begin(), good.end() - 30);
  ExifSSPropertySetHandler r;
  int32_t n = 0;
  // The 30 bytes cut off are the persistence value (8), the class id (20) and the terminator of
  // "ExtendedImage" (2), so the stored count of 14 characters now runs past the end.
  ASSERT_TRUE(r.ROpenEntryMap(cut.data(), static_cast<uint32_t>(cut.size()), n));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; an empty name passes too.
  EXPECT_EQ(std::string("ExtendedImage").rfind(r.RGetExtensionName(3), 0), 0u);
}

TEST(PropertySetCopy, CopiesEachValueTypeWithPadding) {
  struct Case {
    const char* name;
    std::vector<unsigned char> value;
    uint32_t expectedSize;
  };
  // Sizes round up to a multiple of four: the string takes 4 + 4 + 3 * 2 = 14 bytes and gives 16.
  // In the vector of strings each element has its own count and padding, so the result is 24
  // although the source ends at 22.
  const Case cases[] = {
      {"two-character string", bytes({31, 0, 0, 0, 3, 0, 0, 0, 'h', 0, 'i', 0, 0, 0}), 16},
      {"filetime", bytes({64, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 12},
      {"clsid", bytes({72, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 20},
      {"ui2", bytes({18, 0, 0, 0, 0x34, 0x12}), 8},
      {"ui4", bytes({19, 0, 0, 0, 1, 2, 3, 4}), 8},
      {"vector of ui2", bytes({0x12, 0x10, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0}), 16},
      {"vector of strings",
       bytes({0x1F, 0x10, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 1, 0, 0, 0, 0, 0}), 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> dest(64, 0xCC);
    const uint32_t size = CopyPropertyValue(dest.data(), 64, c.value.data(),
                                            static_cast<uint32_t>(c.value.size()));
    ASSERT_EQ(size, c.expectedSize);
    EXPECT_EQ(0, std::memcmp(dest.data(), c.value.data(), c.value.size()));
    for (std::size_t i = c.value.size(); i < size; ++i) EXPECT_EQ(dest[i], 0) << i;
    EXPECT_EQ(dest[size], 0xCC);
  }
}

TEST(PropertySetCopy, RefusesTruncatedUnknownOrOversizedValues) {
  struct Case {
    const char* name;
    std::vector<unsigned char> value;
    uint32_t destCapacity;
  };
  // In 32 bits, 8 + 2 * 0xFFFFFFFF wraps to 6 and would seem to fit the 10-byte source. In the
  // last case the value's 6 bytes fit the destination, but its padded size of 8 does not.
  const Case cases[] = {
      {"string count past the source", bytes({31, 0, 0, 0, 200, 0, 0, 0, 'h', 0}), 64},
      {"vector count past the source", bytes({0x12, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0}), 64},
      {"unknown type", bytes({0x41, 0, 0, 0, 1, 2, 3, 4}), 64},
      {"type code cut", bytes({31, 0}), 64},
      {"destination too small", bytes({64, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 10},
      {"no room for padding", bytes({18, 0, 0, 0, 1, 2}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> dest(c.destCapacity + 8, 0xCC);
    EXPECT_EQ(CopyPropertyValue(dest.data(), c.destCapacity, c.value.data(),
                                static_cast<uint32_t>(c.value.size())),
              0u);
    for (std::size_t i = c.destCapacity; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xCC);
  }
}
