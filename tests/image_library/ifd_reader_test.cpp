// Reading TIFF directories into tag lists (the EXIF image and the TIFF reader), and the EXIF
// image's tag operations, on fixtures built here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "NIFExifImage.h"
#include "NIFTiffExif.h"
#include "TiffFixture.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

// An EXIF JPEG in memory (JFIF APP0, EXIF APP1 around `tiff`) opened as an image.
struct MemoryImage {
  // Member order matters here: members initialise in declaration order, so data, info and error
  // are ready before the image constructor receives their addresses. Error starts at -1, so a 0
  // seen by a test was written by the constructor. Destruction runs in reverse, so the image goes
  // away while the byte buffer it was given still exists.
  explicit MemoryImage(const Bytes& tiff, NIFExifFileMode mode = NIFExifFileModeRead)
      : data(fixture::jpeg({fixture::segment(0xE0, fixture::jfifPayload()),
                            fixture::segment(0xE1, fixture::exifPayload(tiff))},
                           320, 240)),
        image(std::make_unique<NIFExifImage>(nullptr, reinterpret_cast<char*>(data.data()),
                                             data.size(), mode, &info, error, 0, 0, 0, nullptr, 1,
                                             0)) {}
  // Keep these three above image. If image came first, it would be built from a buffer not yet
  // filled, and the -1 initialiser would then overwrite the error code it had reported.
  Bytes data;
  NIFExifImageInfo info;
  int error = -1;
  std::unique_ptr<NIFExifImage> image;
};

// Reads IFD0 of `tiff` (opened as a TIFF in memory) with the EXIF image's rules.
struct ReadResult {
  // Stays 0 when opening fails, so a status of 0 alone doesn't prove that a read took place; the
  // failed expectation in readIfd0 reports that case.
  int status = 0;
  ExifTagList list;
};
// The parser is a local that is gone on return, while callers go on inspecting the list, so the
// entries must not depend on the parser staying alive. The caller's bytes do outlive the call.
std::unique_ptr<ReadResult> readIfd0(const Bytes& tiff, bool orientationRule = true) {
  auto r = std::make_unique<ReadResult>();
  ExifParser p;
  const int opened = p.OpenEXIFByBuffer(tiff.data(), static_cast<uint32_t>(tiff.size()), true);
  EXPECT_EQ(opened, 0);
  if (opened != 0) return r;
  ExifIFDReadRules rules;
  // With the rule on, repeated orientation tags (274) collapse into one entry; with it off, the
  // list holds as many as the directory does.
  rules.orientationNotOneWins = orientationRule;
  r->status = p.ReadIFD(p.segments.ifd0Offset, 0, r->list, ExifTagLocationIFD0, rules);
  return r;
}

// Each field type is written once and read back in both byte orders. A TIFF value of at most 4
// bytes sits in the entry's own value field and a longer one is stored elsewhere and reached by
// offset, so the counts are picked to land on both sides of that boundary.
TEST(IfdReaderTest, EveryFieldTypeKeepsItsValues) {
  for (bool le : {false, true}) {
    SCOPED_TRACE(le);
    fixture::Tiff t(le);
    // Some neighbours differ just in where the value lives: "abc" with its terminator takes 4
    // bytes and stays inline, "abcd" takes 5 and moves out; two shorts take 4 bytes, three take 6.
    // The last entry has type 99, which the reader doesn't know.
    const uint32_t ifd = t.addIFD({
        {1, kExifTypeByte, 5, {1, 2, 3, 4, 250}},
        {2, kExifTypeAscii, 4, fixture::Tiff::text("abc")},
        {3, kExifTypeAscii, 5, fixture::Tiff::text("abcd")},
        {4, kExifTypeShort, 1, t.u16({6})},
        {5, kExifTypeShort, 2, t.u16({7, 65535})},
        {6, kExifTypeShort, 3, t.u16({1, 2, 3})},
        {7, kExifTypeLong, 2, t.u32({1, 4000000000u})},
        {8, kExifTypeRational, 3, t.rationals({{72, 1}, {1, 0}, {1, 3}})},
        {9, kExifTypeSByte, 3, {0xFF, 0x80, 0x7F}},
        {10, kExifTypeUndefined, 6, {'0', '2', '3', '0', 9, 8}},
        {11, kExifTypeSShort, 2, t.u16({0xFFFF, 0x8000})},
        {12, kExifTypeSLong, 1, t.u32({0xFFFFFFF0u})},
        {13, kExifTypeSRational, 2, t.rationals({{0xFFFFFFFFu, 3}, {5, 0xFFFFFFFEu}})},
        {14, kExifTypeFloat, 2, t.floats({1.5f, -0.25f})},
        {15, kExifTypeDouble, 2, t.doubles({3.25, -1e100})},
        {16, 99, 1, t.u32({0xABCD1234u})},
    });
    t.setIFD0(ifd);
    auto r = readIfd0(t.bytes);
    ASSERT_EQ(r->status, 0);
    ASSERT_EQ(r->list.count, 16);
    // A fresh list holds the entries in reverse file order.
    EXPECT_EQ(r->list.getFirstTagEntry()->tag, 16);

    // Numeric expectations per tag. The text, undefined and unknown-type entries are absent from
    // this table because they are compared as raw bytes further down.
    struct Expect {
      uint16_t tag;
      uint32_t count;
      std::vector<double> numbers;
    };
    // Signed types must be sign-extended: byte 0x80 reads as -128, short 0x8000 as -32768, long
    // 0xFFFFFFF0 as -16. The signed pair 5 / 0xFFFFFFFE is 5 / -2 = -2.5. The rational 1/0 is
    // expected to read as 1, so a zero denominator must yield neither infinity nor an error.
    const Expect expects[] = {
        {1, 5, {1, 2, 3, 4, 250}},
        {4, 1, {6}},
        {5, 2, {7, 65535}},
        {6, 3, {1, 2, 3}},
        {7, 2, {1, 4000000000.0}},
        {8, 3, {72, 1, 1.0 / 3}},
        {9, 3, {-1, -128, 127}},
        {11, 2, {-1, -32768}},
        {12, 1, {-16}},
        {13, 2, {-1.0 / 3, -2.5}},
        {14, 2, {1.5, -0.25}},
        {15, 2, {3.25, -1e100}},
    };
    for (const Expect& e : expects) {
      SCOPED_TRACE(e.tag);
      const ExifTagEntry* entry = r->list.findTagEntry(e.tag, ExifTagLocationIFD0);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->count, e.count);
      // Checked with ASSERT before the loop, so a value buffer of the wrong size stops the test
      // instead of being indexed.
      ASSERT_EQ(entry->valueSize(), e.count * ExifTypeValueSize(entry->type));
      for (uint32_t i = 0; i < e.count; ++i) {
        // The tolerance is relative, because the values run from fractions to 1e100: about 3.3e-7
        // for 1/3 and 4000 for 4000000000. An expected value of 0 would get no tolerance at all.
        EXPECT_NEAR(entry->numberAt(i), e.numbers[i], std::abs(e.numbers[i]) * 1e-6);
      }
    }
    for (uint16_t tag : {2, 3}) {
      const ExifTagEntry* ascii = r->list.findTagEntry(tag, ExifTagLocationIFD0);
      ASSERT_NE(ascii, nullptr);
      // A string comparison works here because the terminator is counted in the entry (4 bytes for
      // "abc") and must therefore survive in the stored value.
      EXPECT_STREQ(reinterpret_cast<const char*>(ascii->value.get()), tag == 2 ? "abc" : "abcd");
    }
    const ExifTagEntry* undefined = r->list.findTagEntry(10, ExifTagLocationIFD0);
    // Undefined data has no terminator, so exactly 6 bytes are compared.
    EXPECT_EQ(std::memcmp(undefined->value.get(), "0230\x09\x08", 6), 0);

    // Rationals keep their exact pairs beside the float.
    struct Pair {
      uint16_t tag;
      uint32_t index;
      uint32_t numerator;
      uint32_t denominator;
    };
    // rationalAt hands back the raw 32-bit words even for the signed type: -1/3 comes out as
    // 0xFFFFFFFF and 3. It also keeps the 0 denominator of 1/0, which the numeric value can't
    // show.
    const Pair pairs[] = {{8, 0, 72, 1}, {8, 1, 1, 0}, {8, 2, 1, 3}, {13, 0, 0xFFFFFFFFu, 3},
                          {13, 1, 5, 0xFFFFFFFEu}};
    for (const Pair& p : pairs) {
      uint32_t n = 0;
      uint32_t d = 0;
      ASSERT_TRUE(r->list.findTagEntry(p.tag, ExifTagLocationIFD0)->rationalAt(p.index, n, d));
      EXPECT_EQ(n, p.numerator);
      EXPECT_EQ(d, p.denominator);
    }
    // An unknown type is kept with its raw value field and no value.
    const ExifTagEntry* unknown = r->list.findTagEntry(16, ExifTagLocationIFD0);
    ASSERT_NE(unknown, nullptr);
    EXPECT_FALSE(unknown->value);
    // The field is compared with the fixture's bytes in the file's own byte order, so the reader
    // must copy these four bytes without swapping them, in big-endian files too.
    EXPECT_EQ(std::memcmp(unknown->valueField, t.u32({0xABCD1234u}).data(), 4), 0);
  }
}

// The accepted range is 1 to 65536. A count of 0 or 70000 is replaced by 1 and the entry is kept,
// so the read as a whole still succeeds.
TEST(IfdReaderTest, CountsOutsideTheLimitReadAsOne) {
  fixture::Tiff t(true);
  // The first entry's value field is set directly to 0x06070809, which in little-endian order is
  // stored as 09 08 07 06. Once the count has become 1, a single byte fits inline, so the field is
  // data and not an offset, and the value is 9.
  const uint32_t ifd = t.addIFD({{1, kExifTypeUndefined, 70000, {9, 8, 7, 6}, true, 0x06070809},
                                 {2, kExifTypeShort, 0, t.u16({5}), false, 0},
                                 {3, kExifTypeUndefined, 65536, Bytes(65536, 0x5A)}});
  t.setIFD0(ifd);
  auto r = readIfd0(t.bytes);
  ASSERT_EQ(r->status, 0);
  const ExifTagEntry* huge = r->list.findTagEntry(1, ExifTagLocationIFD0);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->count, 1u);
  EXPECT_EQ(huge->integerAt(0), 9);  // from the value field
  const ExifTagEntry* zero = r->list.findTagEntry(2, ExifTagLocationIFD0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->count, 1u);
  EXPECT_EQ(zero->integerAt(0), 5);
  const ExifTagEntry* limit = r->list.findTagEntry(3, ExifTagLocationIFD0);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->count, 65536u);
  // Reading the last element shows that the whole 65536-byte value was loaded, not just that the
  // count was accepted.
  EXPECT_EQ(limit->integerAt(65535), 0x5A);
}

// A bad entry makes the status an error but doesn't end the walk: the good entries before and
// after it must still reach the list. Callers can therefore get a usable list together with a
// failure code.
TEST(IfdReaderTest, BadOffsetsDropOnlyTheirEntries) {
  for (bool le : {false, true}) {
    fixture::Tiff t(le);
    // The offsets probe the range check. 0x7FFFFFF0 + 20 passes the largest signed 32-bit value,
    // and 0xFFFFFFFF + 16 wraps to 15 in 32-bit arithmetic, which would look like a position
    // inside the file.
    const uint32_t ifd = t.addIFD({
        {1, kExifTypeAscii, 20, {}, true, 0x7FFFFFF0u},       // far outside
        {2, kExifTypeShort, 1, t.u16({3})},                   // fine
        {3, kExifTypeRational, 2, {}, true, 0xFFFFFFFFu},     // offset overflow
        {4, kExifTypeLong, 3, {}, true, 200},                 // reaches past the end
        {5, kExifTypeByte, 2, {1, 2}},                        // fine
    });
    t.setIFD0(ifd);
    // Fixes the total length at 208 bytes. Entry 4 starts inside at 200 but its three longs end at
    // 212, so testing the start offset alone would let it through.
    t.bytes.resize(200 + 8);  // entry 4's data would need 12 bytes from 200
    auto r = readIfd0(t.bytes);
    EXPECT_EQ(r->status, NIFEXIF_PARSE_READ_FAILED);
    EXPECT_EQ(r->list.count, 2);
    EXPECT_NE(r->list.findTagEntry(2, ExifTagLocationIFD0), nullptr);
    EXPECT_NE(r->list.findTagEntry(5, ExifTagLocationIFD0), nullptr);
  }
}

// A count larger than the data is cut down to what fits and isn't treated as an error, unlike a
// bad value offset, which changes the status.
TEST(IfdReaderTest, EntryCountBeyondTheDataReadsWhatIsThere) {
  fixture::Tiff t(false);
  const uint32_t ifd = t.addIFD({{1, kExifTypeShort, 1, t.u16({1})}, {2, kExifTypeShort, 1, t.u16({2})}});
  t.setIFD0(ifd);
  t.bytes[ifd] = 0xFF;  // 65280 + 2 entries claimed
  // With both count bytes at 0xFF the directory claims 65535 entries.
  t.bytes[ifd + 1] = 0xFF;
  auto r = readIfd0(t.bytes);
  EXPECT_EQ(r->status, 0);
  // The two real entries and whatever 12-byte records fit in the rest of the data.
  EXPECT_GE(r->list.count, 2);
  // The upper bound is the number of whole 12-byte records after the 2-byte count. Two entries and
  // the 4-byte link to the next directory make 28 bytes, and 28 / 12 = 2; trailing bytes in the
  // fixture could raise it.
  EXPECT_LE(r->list.count, static_cast<int32_t>((t.bytes.size() - ifd - 2) / 12));
}

TEST(IfdReaderTest, SubDirectoryCyclesEnd) {
  // Each of these tags is followed as a pointer to a sub-directory, whose entries are filed under
  // ExifTagLocationAPP3.
  for (uint16_t tag : {50030, 50031, 50043}) {
    // A directory's offset is known once it has been added, so forward pointers are written as 0
    // first and patched afterwards: A's when B exists, B's second one when IFD0 exists.
    fixture::Tiff t(true);
    // IFD0 -> A -> B -> A (cycle), and B -> IFD0 (back to the top).
    const uint32_t a = t.addIFD({{tag, kExifTypeLong, 1, t.u32({0})}, {1, kExifTypeShort, 1, t.u16({1})}});
    const uint32_t b = t.addIFD({{tag, kExifTypeLong, 1, t.u32({a})}, {50031, kExifTypeSLong, 1, t.u32({0})},
                                 {2, kExifTypeShort, 1, t.u16({2})}});
    t.patch32(fixture::Tiff::fieldOf(a, 0), b);
    const uint32_t ifd0 = t.addIFD({{tag, kExifTypeLong, 1, t.u32({a})}});
    t.patch32(fixture::Tiff::fieldOf(b, 1), ifd0);
    t.setIFD0(ifd0);
    auto r = readIfd0(t.bytes);
    ASSERT_EQ(r->status, 0);
    const ExifTagEntry* top = r->list.findTagEntry(tag, ExifTagLocationIFD0);
    ASSERT_NE(top, nullptr);
    // Following a pointer must not consume it: the entry keeps the offset as its value and carries
    // the directory read from there in subList.
    EXPECT_EQ(top->integerAt(0), a);
    ASSERT_TRUE(top->subList);
    const ExifTagEntry* toB = top->subList->findTagEntry(tag, ExifTagLocationAPP3);
    ASSERT_NE(toB, nullptr);
    ASSERT_TRUE(toB->subList);
    EXPECT_NE(toB->subList->findTagEntry(2, ExifTagLocationAPP3), nullptr);
    // B's pointers back to A and to IFD0 are kept as values but not followed again.
    for (const ExifTagEntry* e = toB->subList->getFirstTagEntry(); e != nullptr;
         e = toB->subList->getNextTagEntry(e)) {
      // A pointer that isn't followed may have no list or an empty one; both are accepted. A list
      // with entries would mean that the cycle was entered again.
      if (e->subList) {
        EXPECT_EQ(e->subList->count, 0) << e->tag;
      }
    }
  }
}

// Many sub-directory pointers into one block of overlapping directories (every 2-byte word
// 0xFFFF: 65535 entries of an unknown type at any offset) must not make one read walk the block
// once per pointer.
TEST(IfdReaderTest, OverlappingSubDirectoriesAreReadWithinOneBudget) {
  // 24000 bytes hold 2000 records of 12 bytes. Pointer i starts 12 * i bytes into the block, so
  // neighbouring directories share nearly all of their records.
  constexpr uint32_t kPointers = 200;
  constexpr uint32_t kBlock = 12 * 2000;
  fixture::Tiff t(true);
  std::vector<Entry> pointers(kPointers, Entry{50030, kExifTypeLong, 1, t.u32({0})});
  const uint32_t ifd0 = t.addIFD(pointers);
  t.setIFD0(ifd0);
  // Puts the block, and with it each directory start, on an even offset, as TIFF asks of
  // directories.
  if (t.bytes.size() % 2 != 0) t.bytes.push_back(0);
  const auto block = static_cast<uint32_t>(t.bytes.size());
  t.bytes.insert(t.bytes.end(), kBlock, 0xFF);
  for (uint32_t i = 0; i < kPointers; ++i) t.patch32(fixture::Tiff::fieldOf(ifd0, i), block + 12 * i);

  auto r = readIfd0(t.bytes);
  ASSERT_EQ(r->status, 0);
  ASSERT_EQ(r->list.count, static_cast<int>(kPointers));
  int64_t subEntries = 0;
  const ExifTagEntry* first = nullptr;
  for (const ExifTagEntry* e = r->list.getFirstTagEntry(); e != nullptr;
       e = r->list.getNextTagEntry(e)) {
    // Pointers met after the budget has run out must still have a list, even if it is empty, so
    // code walking the result can rely on it being there.
    ASSERT_TRUE(e->subList) << e->integerAt(0);
    subEntries += e->subList->count;
    // The list isn't in file order, so the pointer to the start of the block is recognised by its
    // value, not by its position.
    if (e->integerAt(0) == static_cast<int64_t>(block)) first = e;
  }
  // Directory i could supply 1999 - i entries, so reading all 200 in full would give 379900. The
  // sum over all pointers has to stay within the one shared limit.
  EXPECT_LE(subEntries, kExifMaxSubDirectoryEntries);
  // The first directory of the block is read whole.
  ASSERT_NE(first, nullptr);
  // The 2-byte count comes off first: 23998 / 12 gives 1999 whole records. The limit thus has to
  // leave room for one large directory and cut down the later ones.
  EXPECT_EQ(first->subList->count, static_cast<int>((kBlock - 2) / 12));
}

TEST(IfdReaderTest, DuplicateOrientationKeepsTheValueOtherThanOne) {
  struct Case {
    std::vector<uint16_t> values;  // in file order
    int64_t kept;
  };
  // The first value in file order stays unless it is 1 and a later one isn't. So 1, 8 gives 8,
  // while 3, 6 gives 3, because the 3 already differs from 1.
  const Case cases[] = {{{1, 8}, 8}, {{8, 1}, 8}, {{1, 1}, 1}, {{3, 6}, 3}, {{6}, 6}};
  for (const Case& c : cases) {
    fixture::Tiff t(false);
    std::vector<Entry> entries;
    for (uint16_t v : c.values) entries.push_back({274, kExifTypeShort, 1, t.u16({v})});
    t.setIFD0(t.addIFD(entries));
    auto r = readIfd0(t.bytes);
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(r->list.count, 1);
    EXPECT_EQ(r->list.findTagEntry(274, ExifTagLocationIFD0)->integerAt(0), c.kept);
    // The TIFF reader's rule keeps them all.
    auto all = readIfd0(t.bytes, false);
    // The same bytes read with the rule off give as many entries as were written, so the
    // collapsing comes from the rule and not from the list.
    EXPECT_EQ(all->list.count, static_cast<int32_t>(c.values.size()));
  }
}

// IFD0 (orientation, an SBYTE tag, Exif and GPS pointers) -> IFD1; Exif -> Interop.
Bytes cameraLikeTiff(bool le, uint16_t orientation) {
  // Directories are added leaf first, because a pointer entry needs the offset of its target:
  // Interop before Exif, and IFD1 before IFD0, which links to it as the next directory. The entry
  // counts are 1, 4, 3, 1 and 4, which the gathering test adds up.
  fixture::Tiff t(le);
  const uint32_t interop = t.addIFD({{1, kExifTypeAscii, 4, fixture::Tiff::text("R98")}});
  // The width tag 40962 says 999 on purpose, which matches none of the frames built around this
  // data, so a test can tell whether a width came from the tag or from the frame.
  const uint32_t exif = t.addIFD({{40962, kExifTypeLong, 1, t.u32({999})},
                                  {40963, kExifTypeShort, 1, t.u16({240})},
                                  {37510, kExifTypeUndefined, 8, Bytes(8, 'x')},
                                  {40965, kExifTypeLong, 1, t.u32({interop})}});
  // Tag numbers repeat across directories (1 in Interop and 2 in GPS also occur elsewhere with
  // other meanings), so lookups need the location as well as the tag.
  const uint32_t gps = t.addIFD({{0, kExifTypeByte, 4, {2, 3, 0, 0}},
                                 {2, kExifTypeRational, 3, t.rationals({{51, 1}, {30, 1}, {1234, 100}})},
                                 {31, kExifTypeDouble, 1, t.doubles({5.5})}});
  const uint32_t ifd1 = t.addIFD({{259, kExifTypeShort, 1, t.u16({6})}});
  t.setIFD0(t.addIFD({{274, kExifTypeShort, 1, t.u16({orientation})},
                      {700, kExifTypeSByte, 2, {0xFF, 0x01}},
                      {34665, kExifTypeLong, 1, t.u32({exif})},
                      {34853, kExifTypeLong, 1, t.u32({gps})}},
                     ifd1));
  return t.bytes;
}

TEST(ExifImageTagsTest, GetTagListGathersEveryDirectoryIncludingGps) {
  for (bool le : {false, true}) {
    MemoryImage m(cameraLikeTiff(le, 6));
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.info.width, 320u);
    EXPECT_EQ(m.info.height, 240u);
    EXPECT_EQ(m.info.numComponents, 3);
    EXPECT_TRUE(m.image->hasExif());
    // IFD1 holds a single tag and no picture data, so its presence is enough for this answer.
    EXPECT_TRUE(m.image->hasThumbnail());
    // The frame's width stands where the pixel-dimension tag disagrees.
    EXPECT_EQ(m.image->segments.exifPixelWidth, 320u);
    ExifTagList out;
    int error = -1;
    m.image->getTagList(error, &out);
    ASSERT_EQ(error, 0);
    // IFD1 entries first, IFD0 entries last.
    std::vector<ExifTagLocation> locations;
    for (const ExifTagEntry* e = out.getFirstTagEntry(); e != nullptr; e = out.getNextTagEntry(e)) {
      // Adjacent entries with equal locations are recorded once. If a directory's entries were
      // split up, its location would appear twice and the comparison below would fail.
      if (locations.empty() || locations.back() != e->location) locations.push_back(e->location);
    }
    EXPECT_EQ(locations, (std::vector<ExifTagLocation>{ExifTagLocationIFD1, ExifTagLocationGPS,
                                                        ExifTagLocationInterop,
                                                        ExifTagLocationExif, ExifTagLocationIFD0}));
    EXPECT_EQ(out.count, 1 + 3 + 1 + 4 + 4);
    const ExifTagEntry* latitude = out.findTagEntry(2, ExifTagLocationGPS);
    ASSERT_NE(latitude, nullptr);
    uint32_t n = 0;
    uint32_t d = 0;
    ASSERT_TRUE(latitude->rationalAt(2, n, d));
    EXPECT_EQ(n, 1234u);
    EXPECT_EQ(d, 100u);
    EXPECT_NEAR(out.findTagEntry(31, ExifTagLocationGPS)->numberAt(0), 5.5, 1e-12);
    // The stored byte is 0xFF, so -1 shows that the sign survived both the reading and the
    // gathering.
    EXPECT_EQ(out.findTagEntry(700, ExifTagLocationIFD0)->integerAt(0), -1);
    int rotationError = -1;
    EXPECT_EQ(m.image->getRotation(rotationError), 6);
    EXPECT_EQ(rotationError, 0);
    // A read-only image changes no flag.
    EXPECT_FALSE(m.image->isApp1Changed());
    EXPECT_FALSE(m.image->isFileChanged());
    // A missing output list is reported through the error code; it must not be dereferenced.
    m.image->getTagList(error, nullptr);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  }
}

TEST(ExifImageTagsTest, GetGenericTagCases) {
  MemoryImage m(cameraLikeTiff(true, 3));
  ASSERT_EQ(m.error, 0);
  struct Case {
    ExifTagLocation location;
    uint16_t tag;
    int error;
    uint16_t type;
    uint32_t count;
  };
  // Location and tag must both match. Tag 274 exists in IFD0, yet asking for it under location 6
  // gives "not found", the same answer as for a location that has no directory in this image.
  const Case cases[] = {
      {ExifTagLocationIFD0, 274, 0, kExifTypeShort, 1},
      {ExifTagLocationIFD0, 700, 0, kExifTypeSByte, 2},
      {ExifTagLocationExif, 37510, 0, kExifTypeUndefined, 8},
      {ExifTagLocationInterop, 1, 0, kExifTypeAscii, 4},
      {ExifTagLocationGPS, 2, 0, kExifTypeRational, 3},
      {ExifTagLocationIFD1, 259, 0, kExifTypeShort, 1},
      {ExifTagLocationIFD0, 9999, NIFEXIF_ERR_TAG_NOT_FOUND, 0, 0},
      {ExifTagLocationAPP3, 1, NIFEXIF_ERR_TAG_NOT_FOUND, 0, 0},
      {static_cast<ExifTagLocation>(6), 274, NIFEXIF_ERR_TAG_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // A new entry per case keeps one lookup's results from satisfying the next.
    ExifTagEntry entry;
    int error = -1;
    m.image->getGenericTag(error, c.location, c.tag, &entry);
    EXPECT_EQ(error, c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.count, c.count);
    EXPECT_EQ(entry.location, c.location);
    // The returned entry is marked for replacement, the action that makes a set operation
    // overwrite an existing tag.
    EXPECT_EQ(entry.action, kExifActionReplace);
    EXPECT_EQ(entry.valueSize(), c.count * ExifTypeValueSize(c.type));
  }
  ExifTagEntry orientation;
  int error = -1;
  m.image->getGenericTag(error, ExifTagLocationIFD0, 274, &orientation);
  EXPECT_EQ(orientation.integerAt(0), 3);
  m.image->getGenericTag(error, ExifTagLocationIFD0, 274, nullptr);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
}

TEST(ExifImageTagsTest, WithoutGpsOrExifDirectories) {
  fixture::Tiff t(false);
  // No next directory is passed, so there is no IFD1, and no pointer entry leads to Exif or GPS.
  t.setIFD0(t.addIFD({{274, kExifTypeShort, 1, t.u16({8})}}));
  MemoryImage m(t.bytes);
  ASSERT_EQ(m.error, 0);
  EXPECT_FALSE(m.image->hasExif());
  EXPECT_FALSE(m.image->hasThumbnail());
  ExifTagEntry entry;
  int error = -1;
  m.image->getGenericTag(error, ExifTagLocationGPS, 0, &entry);
  EXPECT_EQ(error, NIFEXIF_ERR_TAG_NOT_FOUND);
  // IFD0 still answers: an image without an Exif IFD keeps its orientation.
  EXPECT_EQ(m.image->getRotation(error), 8);
  ExifTagList out;
  m.image->getTagList(error, &out);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(out.count, 1);
}

TEST(ExifImageTagsTest, SetOperationsMergeAndRespectTheMode) {
  const Bytes tiff = cameraLikeTiff(false, 1);
  {
    MemoryImage m(tiff);
    ASSERT_EQ(m.error, 0);
    ExifTagList list;
    const uint16_t eight = 8;
    ExifTagEntry* e = ExifTagList::createTagEntry(274, kExifTypeShort, 1, ExifTagLocationIFD0, &eight, nullptr);
    e->action = kExifActionReplace;
    list.insertTagEntryAfter(e, list.head);
    int error = -1;
    // The last argument decides whether a read-only image accepts the change. With false it is
    // refused and the tags stay as they were; with true it is applied in memory, and the changed
    // flag still stays off.
    m.image->setTagList(error, &list, false);
    EXPECT_EQ(error, NIFEXIF_ERR_READ_ONLY);
    EXPECT_EQ(m.image->getRotation(error), 1);  // unchanged
    // The same list is passed again, so the refused call must have left its entry usable.
    m.image->setTagList(error, &list, true);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(m.image->getRotation(error), 8);
    EXPECT_FALSE(m.image->isApp1Changed());

    // An entry with action 0 whose tag exists leaves the target unchanged.
    const uint16_t two = 2;
    // One entry is reused for the remaining calls, with just its action or location changed in
    // between. It owns the value buffer allocated below, which is filled in the machine's byte
    // order.
    ExifTagEntry add;
    add.tag = 274;
    add.type = kExifTypeShort;
    add.count = 1;
    add.location = ExifTagLocationIFD0;
    add.action = kExifActionAdd;
    add.value.reset(new unsigned char[2]);
    std::memcpy(add.value.get(), &two, 2);
    m.image->setGenericTag(error, &add, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(m.image->getRotation(error), 8);
    add.action = kExifActionRemove;
    m.image->setGenericTag(error, &add, nullptr);
    // After the removal getRotation answers 1, its result for an image with no orientation tag;
    // the value in place before was 8.
    EXPECT_EQ(m.image->getRotation(error), 1);  // absent now
    add.location = static_cast<ExifTagLocation>(7);
    m.image->setGenericTag(error, &add, nullptr);
    // Setting with an unknown location is a general error, whereas getGenericTag answers an
    // unknown location with "not found".
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
    m.image->setTagList(error, nullptr, true);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  }
}

TEST(ExifImageTagsTest, MemorySourceArgumentsAreChecked) {
  Bytes data = fixture::jpeg({fixture::segment(0xE1, fixture::exifPayload(cameraLikeTiff(true, 1)))});
  struct Case {
    const char* path;
    bool block;
    unsigned long size;
    NIFExifFileMode mode;
    int error;
  };
  // Exactly one source must be given: a path, or a block with a nonzero size. Both together or
  // neither is an error. The entry with 8 bytes cut off passes the argument check but still fails,
  // because the image data is incomplete.
  const Case cases[] = {
      {"/tmp/x.jpg", true, data.size(), NIFExifFileModeRead, NIFEXIF_ERR_GENERAL},
      {nullptr, true, 0, NIFExifFileModeRead, NIFEXIF_ERR_GENERAL},
      {nullptr, false, 0, NIFExifFileModeRead, NIFEXIF_ERR_GENERAL},
      {nullptr, true, data.size(), NIFExifFileModeRead, 0},
      {nullptr, true, data.size() - 8, NIFExifFileModeRead, NIFEXIF_ERR_GENERAL},
      {"/nonexistent/dir/x.jpg", false, 0, NIFExifFileModeRead, NIFEXIF_ERR_GENERAL},
  };
  for (const Case& c : cases) {
    int error = -1;
    NIFExifImageInfo info;
    NIFExifImage image(c.path, c.block ? reinterpret_cast<char*>(data.data()) : nullptr, c.size,
                       c.mode, &info, error, 0, 0, 0, nullptr, 1, 0);
    EXPECT_EQ(error, c.error) << (c.path ? c.path : "(null)") << " " << c.size;
    int closeError = -1;
    // Closing must succeed even when the constructor reported an error, so callers can close
    // without first checking how the opening went.
    image.closeImage(closeError, nullptr);
    EXPECT_EQ(closeError, 0);
  }
}

// Writes bytes to a file in the temporary folder, removed at the end of the test.
class ScratchFile {
 public:
  explicit ScratchFile(const Bytes& content, const char* tag) {
    // The process id keeps test runs going on side by side apart. Within one process the tag has
    // to do that, so two files alive at the same time need different tags.
    path_ = std::filesystem::temp_directory_path() /
            (std::string("ifd_reader_test_") + tag + "_" + std::to_string(::getpid()));
    // The stream is local, so it is flushed and closed when the constructor ends, before anything
    // opens the path for reading.
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  // Reads the disk again on each call, so it shows what an image wrote when it was closed.
  Bytes content() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// In update mode, gathering the tags is itself what marks the image as changed, even though no tag
// was set. Asking for the rotation or the scaled sizes must not do so, or the untouched case would
// be rewritten on closing.
TEST(ExifImageModesTest, UpdateModeMarksChangesAndRewritesOnlyWhenChanged) {
  const Bytes jpg = fixture::jpeg({fixture::segment(0xE1, fixture::exifPayload(cameraLikeTiff(true, 6)))},
                                  641, 481);
  struct Case {
    const char* name;
    bool gather;  // call getTagList before closing
    int closeError;
  };
  const Case cases[] = {{"unchanged", false, 0}, {"gathered", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(jpg, c.name);
    NIFExifImageInfo info;
    int error = -1;
    {
      NIFExifImage image(file.path().c_str(), nullptr, 0, NIFExifFileModeUpdate, &info, error, 0, 0,
                         0, nullptr, 1, 0);
      ASSERT_EQ(error, 0);
      // Each reduction halves the previous size, rounding up.
      const uint32_t widths[] = {641, 321, 161, 81};
      const uint32_t heights[] = {481, 241, 121, 61};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(image.scaledSize(i).width, widths[i]);
        EXPECT_EQ(image.scaledSize(i).height, heights[i]);
      }
      if (c.gather) {
        ExifTagList out;
        image.getTagList(error, &out);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(image.isApp1Changed());
        EXPECT_TRUE(image.isFileChanged());
      } else {
        EXPECT_FALSE(image.isFileChanged());
      }
      int rotationError = -1;
      EXPECT_EQ(image.getRotation(rotationError), 6);
      // The rewrite happens by the time closing returns, so the file must not be compared before
      // this call.
      image.closeImage(error, nullptr);
      EXPECT_EQ(error, c.closeError);
    }
    if (!c.gather) {
      EXPECT_EQ(file.content(), jpg);  // the file is left exactly as it was
      continue;
    }
    // Rewritten: the same orientation, the frame's size in the pixel-dimension tags.
    EXPECT_NE(file.content(), jpg);
    // A second image opened from the path makes the following checks see what was stored on disk,
    // not what the first one held in memory.
    NIFExifImage image(file.path().c_str(), nullptr, 0, NIFExifFileModeRead, &info, error, 0, 0,
                       0, nullptr, 1, 0);
    ASSERT_EQ(error, 0);
    int rotationError = -1;
    EXPECT_EQ(image.getRotation(rotationError), 6);
    // The height tag changes as well: it was 240 in the fixture and must now match the frame's
    // 481.
    for (const auto& [tag, expected] : {std::pair<uint16_t, uint32_t>{40962, 641}, {40963, 481}}) {
      ExifTagEntry entry;
      image.getGenericTag(error, ExifTagLocationExif, tag, &entry);
      EXPECT_EQ(error, 0) << tag;
      EXPECT_EQ(entry.integerAt(0), expected) << tag;  // the file said 999
    }
    image.closeImage(error, nullptr);
  }
}

TEST(TiffReaderTest, KeepsEveryTypeAndReadsEachDirectoryOnce) {
  struct Case {
    bool le;
    bool withExif;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "le " << c.le << " exif " << c.withExif);
    fixture::Tiff t(c.le);
    const uint32_t exif = t.addIFD({{33434, kExifTypeRational, 1, t.rationals({{1, 250}})}});
    // Two orientations test how duplicates are handled, the doubles need storage outside the
    // entry, and type 0 is one the reader doesn't know.
    std::vector<Entry> entries = {{256, kExifTypeShort, 1, t.u16({9})},
                                  {274, kExifTypeShort, 1, t.u16({1})},
                                  {274, kExifTypeShort, 1, t.u16({8})},
                                  {33550, kExifTypeDouble, 3, t.doubles({0.5, 1.5, 2.5})},
                                  {700, 0, 2, t.u16({1, 2})}};
    if (c.withExif) entries.push_back({34665, kExifTypeLong, 1, t.u32({exif})});
    t.setIFD0(t.addIFD(entries));
    ScratchFile file(t.bytes, "tiff");
    // Starts as the opposite of the expected answer, so the check below passes only if the
    // constructor really wrote it.
    bool hasExif = !c.withExif;
    int error = -1;
    NIFTiffExif tiff(file.path().c_str(), hasExif, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(hasExif, c.withExif);
    ExifTagList first;
    tiff.getTagList(error, &first);
    ASSERT_EQ(error, 0);
    // Duplicate orientations are all kept by this reader; the merge then keeps one per tag.
    EXPECT_EQ(first.count, static_cast<int32_t>(entries.size()) - 1 + (c.withExif ? 1 : 0));
    const ExifTagEntry* doubles = first.findTagEntry(33550, ExifTagLocationIFD0);
    ASSERT_NE(doubles, nullptr);
    EXPECT_EQ(doubles->count, 3u);
    EXPECT_DOUBLE_EQ(doubles->numberAt(2), 2.5);
    const ExifTagEntry* unknown = first.findTagEntry(700, ExifTagLocationIFD0);
    ASSERT_NE(unknown, nullptr);
    EXPECT_FALSE(unknown->value);
    EXPECT_EQ(first.findTagEntry(33434, ExifTagLocationExif) != nullptr, c.withExif);

    // The second gathering reads nothing: the file is already closed.
    tiff.closeImage(error);
    EXPECT_EQ(error, 0);
    ExifTagList second;
    tiff.getTagList(error, &second);
    // Equal counts after closing show that the directories were kept in memory by the first
    // gathering.
    EXPECT_EQ(second.count, first.count);

    // setGenericTag: IFD1 entries join the gathering; other locations are refused.
    ExifTagEntry thumb;
    thumb.tag = 259;
    thumb.type = kExifTypeShort;
    thumb.count = 1;
    thumb.location = ExifTagLocationIFD1;
    thumb.action = kExifActionReplace;
    thumb.value.reset(new unsigned char[2]{6, 0});
    tiff.setGenericTag(error, &thumb, nullptr);
    EXPECT_EQ(error, 0);
    ExifTagList third;
    tiff.getTagList(error, &third);
    // The fixture has no IFD1, so the new entry can't replace anything and the count must grow by
    // exactly one.
    EXPECT_EQ(third.count, first.count + 1);
    thumb.location = ExifTagLocationAPP3;
    tiff.setGenericTag(error, &thumb, nullptr);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  }
  bool hasExif = true;
  int error = -1;
  // These are JPEG start and end markers padded to 8 bytes, the size of a TIFF header, so the
  // refusal has to come from the content and not from a file that is too short.
  const Bytes notTiff = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0};
  ScratchFile file(notTiff, "nottiff");
  NIFTiffExif refused(file.path().c_str(), hasExif, error);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  EXPECT_FALSE(refused.isOpen());
}

}  // namespace
