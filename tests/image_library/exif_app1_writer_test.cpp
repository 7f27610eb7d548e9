// The EXIF APP1 writer: exact bytes of a small segment in both byte orders, the rational
// encoding, every field type written and read back, the default tags, the thumbnail (compressed,
// uncompressed, too large for the segment), and round trips of the corpus files (also through
// exiv2 when it is installed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "App1Splice.h"
#include "ExifAPP1Writer.h"
#include "TiffFixture.h"
#include "support/Corpus.h"
#include "support/Skip.h"

namespace {

using app1test::Bytes;
using app1test::ReadBack;

// A list entry made from values (host order); pairs, when given, are the rationals' own pairs.
void add(ExifTagList& list, uint16_t tag, uint16_t type, uint32_t count, ExifTagLocation location,
         const void* values, const std::vector<uint32_t>& pairs = {}) {
  // For a rational type the values are floats; the exact numerator and denominator pairs travel
  // separately through `pairs`.
  ExifTagEntry* e = ExifTagList::createTagEntry(tag, type, count, location, values, nullptr);
  if (!pairs.empty()) {
    // One uint32_t per element, numerator and denominator alternating, so a caller passes two
    // numbers for each rational the entry counts. Without pairs the entry has only its float, and
    // the writer has to encode that.
    e->rationals = std::make_unique<uint32_t[]>(pairs.size());
    std::copy(pairs.begin(), pairs.end(), e->rationals.get());
  }
  list.insertTagEntryAfter(e, list.head);
}

// The segment inside a JPEG (nothing else before the frame), read back.
ReadBack readSegment(const Bytes& segment) { return ReadBack(fixture::jpeg({segment})); }

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Pins the layout down to the byte: directory order, inline values against the data area, padding,
// and offsets counted from the TIFF header. The entries are added out of tag order (282 before
// 274), while the expected bytes list them ascending, as TIFF requires of a directory.
TEST(ExifAPP1Writer, SmallTagSetGivesTheExactBytesInBothByteOrders) {
  ExifTagList ifd0, exif;
  const uint16_t six = 6;
  const float dpi = 300;
  add(ifd0, 271, kExifTypeAscii, 4, ExifTagLocationIFD0, "Cam");
  add(ifd0, 282, kExifTypeRational, 1, ExifTagLocationIFD0, &dpi);  // from a float: encoded
  add(ifd0, 274, kExifTypeShort, 1, ExifTagLocationIFD0, &six);
  // A stale Exif pointer: its value is set from the layout.
  const uint32_t stale = 12345;
  add(ifd0, 34665, kExifTypeLong, 1, ExifTagLocationIFD0, &stale);
  const float exposure = 1.0f / 250, shutter = -0.5f;
  // The pair 1/250 must appear as given (01 00 00 00, FA 00 00 00 in little-endian). Encoding the
  // float instead would give a power-of-two denominator.
  add(exif, 33434, kExifTypeRational, 1, ExifTagLocationExif, &exposure, {1, 250});
  // No pair here, so -0.5 is encoded as -536870912 / 1073741824, the bytes 00 00 00 E0, 00 00 00
  // 40 in little-endian.
  add(exif, 37377, kExifTypeSRational, 1, ExifTagLocationExif, &shutter);
  // Five bytes with the terminator, an odd length: the value sits at 0x8C and would end at 0x91,
  // so a zero byte follows and the next value starts at the even offset 0x92.
  add(exif, 37520, kExifTypeAscii, 5, ExifTagLocationExif, "abcd");
  const int16_t signedShorts[3] = {-1, 2, -3};
  add(exif, 49152, kExifTypeSShort, 3, ExifTagLocationExif, signedShorts);

  // Offsets count from the byte order mark, 10 bytes into the segment. IFD0 starts at 8 and takes
  // 2 + 4 * 12 + 4 = 54 bytes, so its data starts at 62 (0x3E). The 8-byte resolution follows,
  // which puts the Exif IFD at 70 (0x46) and its data at 70 + 54 = 124 (0x7C). The TIFF part ends
  // at 152, so the segment has 162 bytes and its length field says 160 (0xA0).
  const Bytes little = {
      0xFF, 0xE1, 0x00, 0xA0, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x49, 0x49, 0x2A, 0x00, 0x08, 0x00,
      0x00, 0x00, 0x04, 0x00, 0x0F, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x43, 0x61, 0x6D, 0x00,
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1A, 0x01, 0x05, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x20, 0x00,
      0x04, 0x00, 0x9A, 0x82, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7C, 0x00, 0x00, 0x00, 0x01, 0x92,
      0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x90, 0x92, 0x02, 0x00, 0x05, 0x00,
      0x00, 0x00, 0x8C, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x92, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0xE0, 0x00, 0x00, 0x00, 0x40, 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x00,
      0xFD, 0xFF,
  };
  // The same layout and the same offsets; only the order inside multi-byte numbers changes. The
  // marker and the segment length are big-endian in both versions. An inline SHORT stays at the
  // left of its four-byte field: 00 06 00 00, not 00 00 00 06.
  const Bytes big = {
      0xFF, 0xE1, 0x00, 0xA0, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00,
      0x00, 0x08, 0x00, 0x04, 0x01, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x43, 0x61, 0x6D, 0x00,
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x01, 0x1A, 0x00, 0x05,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3E, 0x87, 0x69, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
      0x00, 0x04, 0x82, 0x9A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7C, 0x92, 0x01,
      0x00, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x84, 0x92, 0x90, 0x00, 0x02, 0x00, 0x00,
      0x00, 0x05, 0x00, 0x00, 0x00, 0x8C, 0xC0, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x92, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0xE0, 0x00,
      0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x02,
      0xFF, 0xFD,
  };
  // Both passes use the same lists, so the second one would also show a change the first had made
  // to them.
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "II" : "MM");
    ExifAPP1Input in;
    in.ifd0 = &ifd0;
    in.exif = &exif;
    in.littleEndian = le;
    // Otherwise absent tags such as Make and Model would be added and the expected bytes would not
    // match.
    in.addRequiredTags = false;
    Bytes segment;
    ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
    EXPECT_EQ(segment, le ? little : big);
  }
}

// Covers the scaling of ordinary values and the limits: negative values for an unsigned field,
// values too large for 32 bits, infinity and NaN. Each of those still gives a pair with a
// denominator of 1, never 0.
TEST(ExifAPP1Writer, RationalsFromFloats) {
  struct Case {
    float value;
    bool isSigned;
    // Both are compared as unsigned, so the table casts negative numerators to their two's
    // complement form.
    uint32_t numerator, denominator;
  };
  // The ordinary rows fit a scaling by eight until the value or the denominator reaches 2^28. 72 *
  // 2^21 = 150994944 is still below that, so one more step gives 72 * 2^24 over 2^24; 268435456 is
  // 2^28 already and keeps the denominator 1. Too large values saturate, at 4294967295 unsigned
  // and at -2147483647 for the negative signed one. A negative value in an unsigned field and NaN
  // give 0/1.
  const Case cases[] = {
      {72.0f, false, 1207959552u, 16777216u},
      {1.0f, false, 1073741824u, 1073741824u},
      {0.1f, false, 107374184u, 1073741824u},
      {300.0f, false, 629145600u, 2097152u},
      {-0.5f, true, static_cast<uint32_t>(-536870912), 1073741824u},
      {-1.0f, false, 0u, 1u},
      {0.0f, false, 0u, 1u},
      {268435456.0f, false, 268435456u, 1u},
      {1e10f, false, 4294967295u, 1u},
      {-1e10f, true, static_cast<uint32_t>(-2147483647), 1u},
      {std::numeric_limits<float>::infinity(), false, 4294967295u, 1u},
      {std::numeric_limits<float>::quiet_NaN(), true, 0u, 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << (c.isSigned ? " signed" : ""));
    const ExifRationalPair p = encodeExifRational(c.value, c.isSigned);
    EXPECT_EQ(p.numerator, c.numerator);
    EXPECT_EQ(p.denominator, c.denominator);
  }
}

// Every field type comes back with its type, count and bytes, inline and in the data area; a
// rational keeps its own pair until its value is changed.
TEST(ExifAPP1Writer, EveryFieldTypeComesBackAsItWas) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "II" : "MM");
    ExifTagList ifd0, exif, gps;
    // The counts put values on both sides of the four bytes a directory entry can hold: five BYTEs
    // or three SHORTs go to the data area, three BYTEs or two SSHORTs stay inline.
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    const int8_t sbytes[3] = {-1, 0, 127};
    const uint16_t shorts[3] = {1, 65535, 7};
    const int16_t sshorts[2] = {-2, 300};
    const uint32_t longs[2] = {1, 0xFFFFFFFFu};
    const int32_t slongs[1] = {-70000};
    const float floats[2] = {1.5f, -2.25f};
    const double doubles[1] = {-1234.5678};
    const float third = 1.0f / 3, minusThird = -1.0f / 3;
    add(ifd0, 100, kExifTypeByte, 5, ExifTagLocationIFD0, bytes);
    add(ifd0, 101, kExifTypeByte, 3, ExifTagLocationIFD0, bytes);
    add(ifd0, 102, kExifTypeSByte, 3, ExifTagLocationIFD0, sbytes);
    add(ifd0, 103, kExifTypeShort, 3, ExifTagLocationIFD0, shorts);
    add(ifd0, 104, kExifTypeSShort, 2, ExifTagLocationIFD0, sshorts);
    add(ifd0, 105, kExifTypeLong, 2, ExifTagLocationIFD0, longs);
    add(ifd0, 106, kExifTypeSLong, 1, ExifTagLocationIFD0, slongs);
    add(exif, 200, kExifTypeFloat, 2, ExifTagLocationExif, floats);
    add(exif, 201, kExifTypeDouble, 1, ExifTagLocationExif, doubles);
    // 10/30 is deliberately not reduced: a writer that encoded the float or simplified the pair
    // would not give these two numbers back.
    add(exif, 202, kExifTypeRational, 1, ExifTagLocationExif, &third, {10, 30});
    // The minus sign sits in the denominator, so a pair normalised to -7/21 would show as a
    // difference.
    add(exif, 203, kExifTypeSRational, 1, ExifTagLocationExif, &minusThird, {7, static_cast<uint32_t>(-21)});
    add(exif, 204, kExifTypeUndefined, 7, ExifTagLocationExif, "abcdefg");
    add(exif, 205, kExifTypeAscii, 2, ExifTagLocationExif, "x");
    add(gps, 0, kExifTypeByte, 4, ExifTagLocationGPS, bytes);
    add(gps, 6, kExifTypeRational, 1, ExifTagLocationGPS, &third, {123, 369});
    // An entry of an unknown type has no size that could place its value: it is left out.
    ExifTagEntry* unknown = ExifTagList::createTagEntry(300, 13, 1, ExifTagLocationIFD0, nullptr, nullptr);
    // The entry was created without a value, so the bytes are put straight into its value field.
    // That gives the writer something it could wrongly copy out.
    const uint8_t raw[4] = {9, 8, 7, 6};
    std::memcpy(unknown->valueField, raw, 4);
    ifd0.insertTagEntryAfter(unknown, ifd0.head);

    ExifAPP1Input in;
    in.ifd0 = &ifd0;
    in.exif = &exif;
    in.gps = &gps;
    in.littleEndian = le;
    in.addRequiredTags = false;
    Bytes segment;
    ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
    ReadBack back = readSegment(segment);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.parser.fileLittleEndian, le ? 1 : 0);
    // The Exif and GPS pointers hold offsets that depend on the layout. Naming them here keeps
    // their values out of the comparison, while the entries themselves must still be there.
    const std::vector<uint16_t> pointers = {34665, 34853};
    EXPECT_EQ(app1test::entries(back.ifd0, pointers),
              [&] {
                // Works on a copy, because the lists themselves are the reference for what was
                // written: the unknown entry goes, and the two pointers that the writer adds on
                // its own come in with a placeholder value.
                ExifTagList expected = ifd0;
                expected.deleteTagEntry(300, ExifTagLocationIFD0);
                const uint32_t zero = 0;
                add(expected, 34665, kExifTypeLong, 1, ExifTagLocationIFD0, &zero);
                add(expected, 34853, kExifTypeLong, 1, ExifTagLocationIFD0, &zero);
                return app1test::entries(expected, pointers);
              }());
    EXPECT_EQ(app1test::entries(back.exif), app1test::entries(exif));
    EXPECT_EQ(app1test::entries(back.gps), app1test::entries(gps));
    // The GPS directory follows the Exif one; both pointers hold their real offsets.
    const ExifSegmentRecord& r = back.parser.segments;
    // The tag holds an offset from the TIFF header, while the parser records positions in the
    // file, so the header's own position has to be added before the two can be compared.
    EXPECT_EQ(app1test::integer(back.ifd0, 34853) + r.tiffHeaderOffset, r.gpsIFDOffset);
    EXPECT_EQ(app1test::integer(back.ifd0, 34665) + r.tiffHeaderOffset, r.exifIFDOffset);
    EXPECT_GT(r.gpsIFDOffset, r.exifIFDOffset);
  }

  // A rational whose value changed is encoded from its new value, not from its old pair.
  ExifTagList ifd0;
  const float half = 0.5f;
  // The pair says 1/3 but the value says 0.5, the state of an entry whose value was edited after
  // reading. Expected is 0.5 * 2^30 = 536870912 over 1073741824.
  add(ifd0, 282, kExifTypeRational, 1, ExifTagLocationIFD0, &half, {10, 30});
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.addRequiredTags = false;
  Bytes segment;
  ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
  ReadBack back = readSegment(segment);
  uint32_t n = 0, d = 0;
  ASSERT_TRUE(app1test::find(back.ifd0, 282)->rationalAt(0, n, d));
  EXPECT_EQ(n, 536870912u);
  EXPECT_EQ(d, 1073741824u);
}

// Takes a freshly filled set of lists through the writer and back. The lists start at 640 x 480,
// but the input gives 320 x 200, and the written dimensions must be the latter.
TEST(ExifAPP1Writer, DefaultTagsOfANewImage) {
  ExifTagList ifd0, exif, interop;
  setExifDefaultTags(ifd0, exif, interop, 640, 480);
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.exif = &exif;
  in.interop = &interop;
  in.pixelWidth = 320;  // the image's current size replaces the dimensions
  in.pixelHeight = 200;
  Bytes segment;
  ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
  // The length field is big-endian whatever the TIFF byte order. It counts its own two bytes but
  // not the two of the marker, hence the segment size minus 2.
  EXPECT_EQ(segment[2] << 8 | segment[3], static_cast<int>(segment.size()) - 2);
  ReadBack back = readSegment(segment);
  ASSERT_EQ(back.status, 0);
  const ExifSegmentRecord& r = back.parser.segments;
  EXPECT_EQ(r.ifd1Offset, 0);  // no thumbnail, no IFD1
  ASSERT_NE(r.interopIFDOffset, 0);
  uint32_t n = 0, d = 0;
  ASSERT_TRUE(app1test::find(back.ifd0, 282)->rationalAt(0, n, d));
  // 72 encoded from a float: 1207959552 / 16777216.
  EXPECT_EQ(n, 1207959552u);
  EXPECT_EQ(d, 16777216u);
  ASSERT_TRUE(app1test::find(back.ifd0, 283)->rationalAt(0, n, d));
  EXPECT_EQ(n, 1207959552u);
  EXPECT_EQ(app1test::integer(back.ifd0, 296), 2);
  EXPECT_EQ(app1test::integer(back.ifd0, 531), 1);
  for (uint16_t tag : {271, 272}) {  // Make and Model, added empty
    const ExifTagEntry* e = app1test::find(back.ifd0, tag);
    ASSERT_NE(e, nullptr) << tag;
    EXPECT_EQ(e->type, kExifTypeAscii);
    EXPECT_EQ(e->count, 1u);
    // An empty ASCII value is still one byte long, its terminator.
    EXPECT_EQ(e->value[0], 0);
  }
  // Returns all `count` bytes, terminators included, so a wrong length fails as well as wrong
  // text. An absent tag gives a readable marker instead of a null dereference.
  auto text = [](const ExifTagList& list, uint16_t tag) {
    const ExifTagEntry* e = app1test::find(list, tag);
    return e == nullptr ? std::string("<none>") : std::string(e->value.get(), e->value.get() + e->count);
  };
  EXPECT_EQ(text(back.exif, 36864), "0220");
  // The explicit length is needed: built from the literal alone, the string would stop at the zero
  // byte and have three characters.
  EXPECT_EQ(text(back.exif, 37121), std::string("\1\2\3\0", 4));
  EXPECT_EQ(text(back.exif, 40960), "0100");
  EXPECT_EQ(app1test::integer(back.exif, 40961), 1);
  EXPECT_EQ(app1test::integer(back.exif, 40962), 320);
  EXPECT_EQ(app1test::find(back.exif, 40962)->type, kExifTypeLong);
  EXPECT_EQ(app1test::integer(back.exif, 40963), 200);
  // A blank date: 19 spaces and the terminator, the 20 bytes a date of the form "YYYY:MM:DD
  // HH:MM:SS" takes.
  EXPECT_EQ(text(back.exif, 36867), std::string(19, ' ') + '\0');
  EXPECT_EQ(text(back.exif, 36868), std::string(19, ' ') + '\0');
  EXPECT_EQ(text(back.interop, 1), std::string("R98\0", 4));
  EXPECT_EQ(text(back.interop, 2), "0100");
  // 36864, 36867, 36868, 37121, 40960 to 40963 and the Interoperability pointer 40965. An extra
  // tag that the checks above do not name would show here.
  EXPECT_EQ(back.exif.count, 9);
  // 271, 272, 282, 283, 296, 531 and the Exif pointer 34665.
  EXPECT_EQ(back.ifd0.count, 7);
}

// An Interoperability pointer whose directory is empty gets the basic Interoperability tags; a
// GPS pointer without GPS entries is not written (it would point at nothing).
TEST(ExifAPP1Writer, PointersOnlyForWrittenDirectories) {
  ExifTagList ifd0, exif;
  const uint32_t zero = 0;
  add(ifd0, 34853, kExifTypeLong, 1, ExifTagLocationIFD0, &zero);
  // No Interoperability list is handed to the writer at all; this pointer alone asks for the
  // directory.
  add(exif, 40965, kExifTypeLong, 1, ExifTagLocationExif, &zero);
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.exif = &exif;
  Bytes segment;
  ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
  ReadBack back = readSegment(segment);
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(app1test::find(back.ifd0, 34853), nullptr);
  EXPECT_EQ(back.parser.segments.gpsIFDOffset, 0);
  ASSERT_NE(back.parser.segments.interopIFDOffset, 0);
  EXPECT_EQ(back.interop.count, 2);
}

// A JPEG thumbnail that does not fit beside the directories is recompressed to exactly the room
// left, or left out with its IFD1; directories that cannot fit give 19.
TEST(ExifAPP1Writer, ThumbnailFitsTheSegmentOrIsLeftOut) {
  ExifTagList ifd0, ifd1;
  const uint16_t six = 6;
  add(ifd0, 274, kExifTypeShort, 1, ExifTagLocationIFD0, &six);
  const float res = 180;
  add(ifd1, 282, kExifTypeRational, 1, ExifTagLocationIFD1, &res, {180, 1});
  // More than the 65535 bytes a segment's length field can state, so this thumbnail can never be
  // stored as it is.
  Bytes big(70000);
  // The step of 31 is odd, so the pattern repeats only after 256 bytes; a thumbnail copied from a
  // slightly wrong position would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  ExifAPP1Thumbnail thumb;
  thumb.data = big;
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.ifd1 = &ifd1;
  // The input holds a pointer, so assigning new data to `thumb` further down changes what the next
  // call writes.
  in.thumbnail = &thumb;

  // The room the directories leave, as the recompressor is told it.
  std::size_t room = 0;
  in.recompress = [&](std::span<const uint8_t> jpeg, std::size_t limit, std::vector<uint8_t>& out) {
    EXPECT_EQ(jpeg.size(), big.size());
    // Kept for the steps below, which need thumbnails of exactly this size and of one byte more.
    // The directories stay the same until then, so the room does too.
    room = limit;
    out.assign(jpeg.begin(), jpeg.begin() + 1000);
    return true;
  };
  Bytes segment;
  ExifAPP1Result result;
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_TRUE(result.thumbnailRecompressed);
  EXPECT_EQ(result.thumbnailSize, 1000u);
  {
    ReadBack back = readSegment(segment);
    ASSERT_EQ(back.status, 0);
    ASSERT_NE(back.parser.segments.ifd1Offset, 0);
    EXPECT_EQ(app1test::integer(back.ifd1, 514), 1000);
    EXPECT_EQ(app1test::integer(back.ifd1, 259), 6);
    const auto offset = static_cast<uint32_t>(app1test::integer(back.ifd1, 513));
    EXPECT_EQ(back.tiffBytes(offset, 1000), Bytes(big.begin(), big.begin() + 1000));
    // The result counts from the start of the segment, the tag from the TIFF header. Between them
    // lie 10 bytes: marker (2), length (2) and "Exif" with two zero bytes (6).
    EXPECT_EQ(offset + 10, result.thumbnailOffset);
    EXPECT_EQ(offset + 1000 + 10, segment.size());  // the thumbnail ends the segment
    // The thumbnail's own resolution stays; a missing unit is added.
    uint32_t n = 0, d = 0;
    ASSERT_TRUE(app1test::find(back.ifd1, 282)->rationalAt(0, n, d));
    EXPECT_EQ(n, 180u);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(app1test::integer(back.ifd1, 296), 2);
  }
  // The small directories must leave nearly the whole segment. This also shows the recompressor
  // was called with a plausible limit before `room` is used to build the next cases.
  ASSERT_GT(room, 60000u);

  // Exactly the room fits without recompression; one byte more does not.
  Bytes exact(big.begin(), big.begin() + static_cast<long>(room));
  thumb.data = exact;
  // Shows whether the writer asked for a recompression at all. The recompressor reports failure,
  // so a thumbnail that needs it ends up left out.
  bool called = false;
  in.recompress = [&](std::span<const uint8_t>, std::size_t, std::vector<uint8_t>&) {
    called = true;
    return false;
  };
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_FALSE(called);
  EXPECT_TRUE(result.thumbnailWritten);
  EXPECT_EQ(segment.size(), kExifAPP1MaxSegmentSize);
  // The largest value the two-byte field can hold; with the marker the segment is 65537 bytes
  // long.
  EXPECT_EQ(segment[2] << 8 | segment[3], 65535);

  Bytes oneMore(big.begin(), big.begin() + static_cast<long>(room) + 1);
  thumb.data = oneMore;
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_TRUE(called);
  EXPECT_TRUE(result.thumbnailLeftOut);
  EXPECT_FALSE(result.thumbnailWritten);
  {
    ReadBack back = readSegment(segment);
    ASSERT_EQ(back.status, 0);
    // IFD1 keeps the list's own tags, and nothing that locates a thumbnail.
    ASSERT_NE(back.parser.segments.ifd1Offset, 0);
    // IFD1 must equal the input list exactly. Unlike with a stored thumbnail, not even the
    // resolution unit is added.
    EXPECT_EQ(app1test::entries(back.ifd1), app1test::entries(ifd1));
    EXPECT_EQ(app1test::integer(back.ifd0, 274), 6);
    EXPECT_EQ(segment[2] << 8 | segment[3], static_cast<int>(segment.size()) - 2);
  }
  // A recompressor that gives more than the room is not trusted; without one the thumbnail is
  // left out too.
  in.recompress = [&](std::span<const uint8_t> jpeg, std::size_t limit, std::vector<uint8_t>& out) {
    // Claims success but gives one byte too many. Writing it would overflow the length field, so
    // the writer has to check the size itself.
    out.assign(jpeg.begin(), jpeg.begin() + static_cast<long>(limit) + 1);
    return true;
  };
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_TRUE(result.thumbnailLeftOut);
  in.recompress = nullptr;
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_TRUE(result.thumbnailLeftOut);
  EXPECT_LE(segment.size(), kExifAPP1MaxSegmentSize);

  // Directories larger than a segment: 19 and nothing.
  Bytes huge(65600, 0x55);
  add(ifd0, 37500, kExifTypeUndefined, static_cast<uint32_t>(huge.size()), ExifTagLocationIFD0, huge.data());
  // A thumbnail of ten bytes, so the failure below comes from the directories and not from the
  // thumbnail.
  thumb.data = Bytes(10, 1);
  // Filled beforehand, to show that a failed call empties the output and does not leave old bytes
  // a caller could take for a segment.
  segment.assign(5, 1);
  EXPECT_EQ(writeExifAPP1Segment(in, segment, &result), NIFEXIF_ERR_GENERAL);
  EXPECT_TRUE(segment.empty());
}

// IFD1 has to describe one kind of thumbnail at a time. Going from a JPEG to an RGB strip drops
// tags 513 and 514, going back drops 273 and 279, and unrelated entries stay in both directions.
TEST(ExifAPP1Writer, UncompressedThumbnailGetsItsStripTags) {
  ExifTagList ifd0, ifd1;
  const uint32_t stale = 999;
  add(ifd1, 513, kExifTypeLong, 1, ExifTagLocationIFD1, &stale);  // from an old JPEG thumbnail
  add(ifd1, 514, kExifTypeLong, 1, ExifTagLocationIFD1, &stale);
  const uint32_t width = 4;
  add(ifd1, 256, kExifTypeLong, 1, ExifTagLocationIFD1, &width);  // a LONG width stays LONG
  // 4 x 2 pixels of three bytes: 24 bytes, the strip size expected in tag 279.
  Bytes rgb(4 * 2 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(200 - i);
  ExifAPP1Thumbnail thumb;
  thumb.data = rgb;
  thumb.compressed = false;
  thumb.width = 4;
  thumb.height = 2;
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.ifd1 = &ifd1;
  in.thumbnail = &thumb;
  in.littleEndian = false;
  Bytes segment;
  ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
  ReadBack back = readSegment(segment);
  ASSERT_EQ(back.status, 0);
  const ExifTagList& t = back.ifd1;
  EXPECT_EQ(app1test::integer(t, 259), 1);
  EXPECT_EQ(app1test::integer(t, 256), 4);
  EXPECT_EQ(app1test::find(t, 256)->type, kExifTypeLong);
  EXPECT_EQ(app1test::integer(t, 257), 2);
  const ExifTagEntry* bits = app1test::find(t, 258);
  ASSERT_NE(bits, nullptr);
  // One depth for each channel. Three SHORTs are six bytes, so this value also goes through the
  // data area.
  EXPECT_EQ(bits->count, 3u);
  EXPECT_EQ(bits->integerAt(2), 8);
  EXPECT_EQ(app1test::integer(t, 262), 2);
  EXPECT_EQ(app1test::integer(t, 277), 3);
  // As many rows in the strip as the image has, which makes it a single strip, so one offset and
  // one size are enough.
  EXPECT_EQ(app1test::integer(t, 278), 2);
  EXPECT_EQ(app1test::integer(t, 279), 24);
  EXPECT_EQ(app1test::integer(t, 284), 1);
  EXPECT_EQ(app1test::find(t, 513), nullptr);
  EXPECT_EQ(app1test::find(t, 514), nullptr);
  EXPECT_EQ(back.tiffBytes(static_cast<uint32_t>(app1test::integer(t, 273)), 24), rgb);

  // A JPEG thumbnail in place of the strip: the strip's offset and size go, the rest stays.
  ExifTagList old;
  add(old, 273, kExifTypeLong, 1, ExifTagLocationIFD1, &stale);
  add(old, 279, kExifTypeLong, 1, ExifTagLocationIFD1, &stale);
  add(old, 256, kExifTypeLong, 1, ExifTagLocationIFD1, &width);
  in.ifd1 = &old;
  // The bytes are still the RGB ones. The writer stores what it is given without decoding it, so
  // they can stand in for a JPEG here.
  thumb.compressed = true;
  ASSERT_EQ(writeExifAPP1Segment(in, segment), 0);
  ReadBack jpeg = readSegment(segment);
  EXPECT_EQ(app1test::find(jpeg.ifd1, 273), nullptr);
  EXPECT_EQ(app1test::find(jpeg.ifd1, 279), nullptr);
  EXPECT_EQ(app1test::integer(jpeg.ifd1, 256), 4);
  EXPECT_EQ(app1test::integer(jpeg.ifd1, 259), 6);
  EXPECT_EQ(jpeg.tiffBytes(static_cast<uint32_t>(app1test::integer(jpeg.ifd1, 513)), 24), rgb);
}

TEST(ExifAPP1Writer, SubListsBecomeSubDirectories) {
  ExifTagList list;
  ExifTagList sub;
  const uint16_t v = 77;
  add(sub, 5, kExifTypeShort, 1, ExifTagLocationAPP3, &v);
  const uint32_t zero = 0;
  ExifTagEntry* e = ExifTagList::createTagEntry(50030, kExifTypeLong, 1, ExifTagLocationAPP3, &zero, &sub);
  list.insertTagEntryAfter(e, list.head);
  // Eight zero bytes in place of the TIFF header, so that positions in the buffer equal offsets in
  // the file and the directory starts at 8, as in a real segment.
  Bytes tiff(8, 0);
  ASSERT_EQ(writeExifDirectory(list, true, 8, 0, tiff), 0);
  // 8: count 1, entry (value = 26: right after this directory), link; 26: count 1, the entry.
  const Bytes expected = {1, 0, 0x6E, 0xC3, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0,
                          1, 0, 5, 0, 3, 0, 1, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(tiff.begin() + 8, tiff.end()), expected);
}

// ---- corpus round trips ----

struct Source {
  Bytes file;
  // The lists and the segment record parsed from `file`. `rewrite` takes both its input and the
  // place to splice from here, so the two must belong together.
  std::unique_ptr<ReadBack> read;
  Bytes thumbnail;
  bool compressed = true;
};

// The thumbnail bytes IFD1 points at (JPEG or a single RGB strip).
void takeThumbnail(Source& s) {
  const ExifTagList& ifd1 = s.read->ifd1;
  // Both the offset and the size are needed. A JPEG thumbnail is preferred when IFD1 describes a
  // strip as well, and with neither pair complete the thumbnail stays empty.
  if (app1test::find(ifd1, 513) && app1test::find(ifd1, 514)) {
    s.thumbnail = s.read->tiffBytes(static_cast<uint32_t>(app1test::integer(ifd1, 513)),
                                    static_cast<uint32_t>(app1test::integer(ifd1, 514)));
  } else if (app1test::find(ifd1, 273) && app1test::find(ifd1, 279)) {
    s.compressed = false;
    s.thumbnail = s.read->tiffBytes(static_cast<uint32_t>(app1test::integer(ifd1, 273)),
                                    static_cast<uint32_t>(app1test::integer(ifd1, 279)));
  }
}

// The file with its EXIF APP1 written anew from its own lists and thumbnail.
Bytes rewrite(Source& s, ExifAPP1Result& result) {
  const ReadBack& r = *s.read;
  ExifAPP1Thumbnail thumb;
  thumb.data = s.thumbnail;
  thumb.compressed = s.compressed;
  // Clamped before the cast: a negative result would otherwise wrap to a huge unsigned width.
  thumb.width = static_cast<uint32_t>(std::max<int64_t>(0, app1test::integer(r.ifd1, 256)));
  thumb.height = static_cast<uint32_t>(std::max<int64_t>(0, app1test::integer(r.ifd1, 257)));
  ExifAPP1Input in;
  in.ifd0 = &r.ifd0;
  in.exif = &r.exif;
  in.interop = &r.interop;
  in.gps = &r.gps;
  in.ifd1 = &r.ifd1;
  in.littleEndian = r.parser.fileLittleEndian != 0;
  // An empty thumbnail is passed as none, so the writer does not describe one of zero bytes.
  in.thumbnail = s.thumbnail.empty() ? nullptr : &thumb;
  Bytes segment;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the splice still runs, and the test is marked failed.
  EXPECT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  const ExifSegmentRecord& rec = r.parser.segments;
  return app1test::splice(s.file, static_cast<std::size_t>(rec.app1Offset), rec.app1Length, segment);
}

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"cameras", "orientation"}) {
    for (const auto& f : std::filesystem::directory_iterator(ovtest::corpusPath(folder))) {
      files.push_back(f.path());
    }
  }
  // Directory iteration has no fixed order; sorting makes the runs and their output comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// What the writer adds to a directory that lacks it (Make and Model; the two dates; in IFD1 the
// compression, resolution and unit) and the pointers whose values are offsets.
const std::vector<uint16_t> kAddedIfd0 = {271, 272, 34665};
const std::vector<uint16_t> kAddedExif = {36867, 36868};
const std::vector<uint16_t> kAddedIfd1 = {259, 282, 283, 296};
// The pointers to the Exif, GPS and Interoperability directories and the positions of a JPEG
// thumbnail and of a strip. They move whenever the layout does, so their values are left out of
// the comparison.
const std::vector<uint16_t> kOffsets = {34665, 34853, 40965, 513, 273};

// Every entry of `before` is in `after` unchanged; `after` has no other entry but the added ones.
void expectKept(const ExifTagList& before, const ExifTagList& after, const std::vector<uint16_t>& added,
                const char* where) {
  SCOPED_TRACE(where);
  const auto a = app1test::entries(before, kOffsets);
  auto b = app1test::entries(after, kOffsets);
  std::set<uint16_t> present;
  for (const auto& e : a) present.insert(std::get<0>(e));
  std::vector<app1test::Canonical> kept;
  for (const auto& e : b) {
    const uint16_t tag = std::get<0>(e);
    // A tag the source did not have must be among the allowed additions, but none of those is
    // required. The remaining entries must equal the source's in full, so a lost, changed or
    // repeated entry fails at the end.
    if (present.count(tag) == 0) {
      EXPECT_NE(std::find(added.begin(), added.end(), tag), added.end()) << "unexpected tag " << tag;
      continue;
    }
    kept.push_back(e);
  }
  EXPECT_EQ(kept, a);
}

TEST(ExifAPP1WriterCorpus, EveryTagOfEveryDirectorySurvivesARoundTrip) {
  // `corpusFiles` walks both folders, and iterating over one that does not exist throws, so both
  // are checked first.
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  const auto files = corpusFiles();
  // Without files the loop would check nothing and the test would pass.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    Source s;
    s.file = slurp(path);
    s.read = std::make_unique<ReadBack>(s.file);
    ASSERT_EQ(s.read->status, 0);
    takeThumbnail(s);
    ExifAPP1Result result;
    const Bytes out = rewrite(s, result);
    EXPECT_EQ(result.thumbnailWritten, !s.thumbnail.empty());
    ReadBack back(out);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.parser.fileLittleEndian, s.read->parser.fileLittleEndian);
    expectKept(s.read->ifd0, back.ifd0, kAddedIfd0, "IFD0");
    expectKept(s.read->exif, back.exif, kAddedExif, "Exif");
    expectKept(s.read->interop, back.interop, {1, 2}, "Interop");
    expectKept(s.read->gps, back.gps, {}, "GPS");
    expectKept(s.read->ifd1, back.ifd1, kAddedIfd1, "IFD1");
    if (!s.thumbnail.empty()) {
      // The thumbnail is located anew through the tags of the written file, so wrong offsets fail
      // even when the bytes themselves were copied correctly.
      Source again;
      again.file = out;
      again.read = std::make_unique<ReadBack>(out);
      takeThumbnail(again);
      EXPECT_EQ(again.thumbnail, s.thumbnail);
    }
    // The image data after the segment is untouched.
    const ExifSegmentRecord& r = s.read->parser.segments;
    // Measured from the end of the file, because the new segment may have another length and
    // everything after it may have moved.
    const std::size_t tail = s.file.size() - (r.app1Offset + r.app1Length);
    EXPECT_TRUE(std::equal(s.file.end() - static_cast<long>(tail), s.file.end(),
                           out.end() - static_cast<long>(tail)));
  }
}

bool haveExiv2() { return std::system("exiv2 --version > /dev/null 2>&1") == 0; }

// `exiv2 -pv` lines of the standard groups (maker-note groups are left out: a maker note that
// holds offsets from the TIFF header is read differently once its position moves).
std::set<std::string> exiv2Lines(const std::filesystem::path& file, bool makerNotes = false) {
  std::set<std::string> lines;
  const std::string cmd = "exiv2 -pv '" + file.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty set also stands for a command that could not be started; the caller requires the
  // source's listing to be non-empty.
  if (p == nullptr) return lines;
  std::string all;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) all.append(buffer, n);
  ::pclose(p);
  std::istringstream in(all);
  std::string line;
  static const std::set<std::string> kGroups = {"Image", "Photo", "Iop", "GPSInfo", "Thumbnail"};
  // Offsets, which move with the layout.
  static const std::set<std::string> kOffsetTags = {"0x8769", "0x8825", "0xa005", "0x0201", "0x0111"};
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, group;
    fields >> tag >> group;
    // With `makerNotes` false the standard groups pass, with true the groups outside them: "Photo"
    // gives false != false and is kept, or false != true and is skipped. Offsets are dropped
    // either way.
    if ((kGroups.count(group) == 0) != makerNotes || kOffsetTags.count(tag) != 0) continue;
    lines.insert(line);
  }
  return lines;
}

TEST(ExifAPP1WriterCorpus, Exiv2ListsTheSameTagsAfterARoundTrip) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  if (!haveExiv2()) OV_SKIP_OUTSIDE_CI("exiv2 is not installed");
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("exif_app1_writer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Tags the writer adds when absent, by exiv2's name.
  static const std::set<std::string> kAddable = {"0x010f", "0x0110", "0x9003", "0x9004",
                                                 "0x0103", "0x011a", "0x011b", "0x0128"};
  for (const auto& path : corpusFiles()) {
    SCOPED_TRACE(path.filename().string());
    Source s;
    s.file = slurp(path);
    s.read = std::make_unique<ReadBack>(s.file);
    ASSERT_EQ(s.read->status, 0);
    takeThumbnail(s);
    ExifAPP1Result result;
    const Bytes out = rewrite(s, result);
    const auto outPath = dir / path.filename();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before exiv2 reads it.
    std::ofstream(outPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    const auto before = exiv2Lines(path);
    const auto after = exiv2Lines(outPath);
    ASSERT_FALSE(before.empty());
    for (const auto& line : before) EXPECT_EQ(after.count(line), 1u) << "lost: " << line;
    for (const auto& line : after) {
      if (before.count(line) != 0) continue;
      // The first six characters of a line are the tag number, such as 0x010f for Make.
      EXPECT_EQ(kAddable.count(line.substr(0, 6)), 1u) << "new: " << line;
    }
    // Maker notes are written byte for byte; one that locates its data from the TIFF header
    // reads differently once it moves. Reported, not compared.
    const auto notesBefore = exiv2Lines(path, true);
    const auto notesAfter = exiv2Lines(outPath, true);
    std::size_t differ = 0;
    // Counts lines of the source that are not found word for word in the copy; a line that is new
    // in the copy is not counted.
    for (const auto& line : notesBefore) differ += notesAfter.count(line) == 0 ? 1 : 0;
    if (differ != 0) {
      std::cout << path.filename().string() << ": " << differ << " of " << notesBefore.size()
                << " maker-note lines differ after the move\n";
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
