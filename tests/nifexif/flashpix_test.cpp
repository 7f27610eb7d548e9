/*
 * Checks how FlashPix data in the APP2 segments of a JPEG is found, put together and read, using
 * files built byte by byte in memory. Small builders make the segments, jpegWith joins them into a
 * file, and Opened parses it. Many tests then attach a NIFExifAPP2Manager to that parser, which
 * outlives the manager in each of them. A stream piece names its stream by position in the
 * contents list, so the index given to streamPiece has to match the order of the entries. The last
 * two tests go through the handle functions instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExifParser.h"
#include "ExifSSPropertySetHandler.h"
#include "NIFExifAPP2Manager.h"
#include "nifexif.h"

namespace {

using Bytes = std::vector<unsigned char>;

// High byte first. Only the low 16 bits of v survive the casts: 315 (0x013B) becomes 01 3B, and a
// larger value loses its upper part without notice.
void be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The length field counts its own two bytes but not the marker, so an 18-byte payload is stored as
// length 20. Being 16 bits wide, it allows a payload of at most 65533 bytes.
Bytes segment(unsigned char marker, const Bytes& payload) {
  Bytes s = {0xFF, marker};
  be16(s, static_cast<uint32_t>(payload.size() + 2));
  append(s, payload);
  return s;
}

// A minimal EXIF APP1: little-endian TIFF header, IFD0 with one Orientation entry, no link.
Bytes exifApp1() {
  Bytes p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
             1, 0,                                 // one entry
             0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // 274 SHORT 1 = 6
             0, 0, 0, 0};
  return segment(0xE1, p);
}

// A baseline frame header for 16 by 16 pixels and three components, followed at once by the
// end-of-image marker. Without tables and a scan, these files can be parsed but hold no pixels to
// decode.
Bytes frameAndEnd() {
  Bytes sof = {8, 0, 16, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  Bytes out = segment(0xC0, sof);
  append(out, {0xFF, 0xD9});
  return out;
}

struct Entry {
  std::string name;
  uint32_t size;  // 0xFFFFFFFF: storage
  unsigned char defaultValue = 0;
  std::u16string wideName = {};  // when set, the name's 16-bit characters in place of `name`
};

// Writes the FPXR identifier with its zero, version 0, kind 1, a 16-bit entry count and the
// entries: a four-byte size, a default byte and a name in 16-bit little-endian characters closed
// by a zero character. Marker and length take 4 bytes, identifier to kind 7 and the count 2, so
// the first entry starts at byte 13.
Bytes contentsList(const std::vector<Entry>& entries) {
  Bytes p = {'F', 'P', 'X', 'R', 0, 0, 1};
  be16(p, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    be32(p, e.size);
    p.push_back(e.defaultValue);
    if (!e.wideName.empty()) {
      for (char16_t c : e.wideName) {
        p.push_back(static_cast<unsigned char>(c & 0xFF));
        p.push_back(static_cast<unsigned char>(c >> 8));
      }
    }
    // With a wide name set this loop runs over an empty string, so an entry gets one form of its
    // name and not both.
    for (unsigned char c : e.wideName.empty() ? e.name : std::string()) {
      p.push_back(c);
      p.push_back(0);
    }
    p.push_back(0);
    p.push_back(0);
    // A storage has a 16-byte class ID behind its name. A reader that does not step over it would
    // take 40 41 42 43 for the size of the next entry.
    if (e.size == 0xFFFFFFFFu) {
      for (int i = 0; i < 16; ++i) p.push_back(static_cast<unsigned char>(0x40 + i));
    }
  }
  return segment(0xE2, p);
}

// Builds a stream data segment, kind 2. Its header is 13 bytes, so the data starts at byte 17 of
// the segment. The offset is not checked against the size in the contents list, which lets a test
// place a piece beyond the end.
Bytes streamPiece(uint16_t index, uint32_t offset, const Bytes& data) {
  Bytes p = {'F', 'P', 'X', 'R', 0, 0, 2};
  be16(p, index);
  be32(p, offset);
  append(p, data);
  return segment(0xE2, p);
}

// Byte i is seed + 7i modulo 256. As 7 and 256 share no factor, a value comes back only after 256
// bytes, so data copied to a wrong place shows up as a mismatch. Seed 1 gives 1, 8, 15.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

Bytes jpegWith(const std::vector<Bytes>& app2) {
  Bytes f = {0xFF, 0xD8};
  append(f, exifApp1());
  for (const Bytes& s : app2) append(f, s);
  append(f, frameAndEnd());
  return f;
}

// The list entries carry a leading "/" that the library's name constants are given without.
const std::string kExt = std::string("/") + kFPXNameExtensionList;
const std::string kAudioStorage = "/Audio_bd0100609719a180";
const std::string kAudio = std::string("/") + kFPXNameAudioStream;
const std::string kOther = "/Something Else";
const std::string kExtImage = std::string("/") + kFPXNameExtendedImageStream;
const std::string kExtInfo = std::string("/") + kFPXNameExtendedImageInfo;

// The parser over a copy of the bytes it must keep alive.
struct Opened {
  // The order of these members matters: bytes is built before parser and destroyed after it, so
  // the pointer passed to OpenEXIFByBuffer stays valid for as long as the parser exists.
  Bytes bytes;
  ExifParser parser;
  int status = 0;
  explicit Opened(Bytes b) : bytes(std::move(b)) {
    status = parser.OpenEXIFByBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
  }
};

}  // namespace

TEST(FlashPixOpen, FindsTheKnownStreamsInTheContentsList) {
  // A 28-byte stream header and 50 bytes of audio: the contents list and the parser say 78, the
  // manager reports 50.
  const Bytes audio = pattern(28 + 50, 1);
  Opened o(jpegWith({contentsList({{kExt, 64}, {kAudioStorage, 0xFFFFFFFF}, {kAudio, 78},
                                   {kOther, 10}}),
                     streamPiece(2, 0, audio)}));
  ASSERT_EQ(o.status, 0);
  // The storage and the unknown name count as entries too, which is why the audio stream has index
  // 2, behind its storage at index 1.
  EXPECT_EQ(o.parser.contentsCount, 4);
  EXPECT_EQ(o.parser.extensionListIndex, 0);
  EXPECT_EQ(o.parser.extensionListSize, 64);
  EXPECT_EQ(o.parser.hasAudio, 1);
  EXPECT_EQ(o.parser.audioIndex, 2);
  EXPECT_EQ(o.parser.audioStreamSize, 78);
  EXPECT_EQ(o.parser.hasExtendedImage, 0);
  EXPECT_EQ(o.parser.hasScreenNail, 0);

  NIFExifAPP2Manager m;
  ASSERT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);
  EXPECT_EQ(m.GetCrntAudioSize(), 50u);
  uint32_t size = 0;
  EXPECT_EQ(m.GetAudioStreamSize(size), 0);
  EXPECT_EQ(size, 50u);
}

TEST(FlashPixOpen, AssemblesTheExtensionListFromItsPieces) {
  const Bytes a = pattern(200, 3), b = pattern(100, 9);
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    Bytes expected;
  };
  // Each expected result has 300 bytes, the size stated in the contents list, whichever pieces
  // arrive. Places without a piece hold the entry's default value, here 0.
  Bytes both = a;
  append(both, b);
  Bytes firstOnly = a;
  firstOnly.resize(300, 0);
  Bytes secondOnly(200, 0);
  append(secondOnly, b);
  // The second piece would cover bytes 250 to 349 of a 300-byte list. It is dropped whole, not cut
  // at 300, so bytes 200 to 299 all stay 0.
  Bytes pastEnd = a;
  pastEnd.resize(300, 0);
  const Case cases[] = {
      {"both pieces", {streamPiece(0, 0, a), streamPiece(0, 200, b)}, both},
      {"pieces out of order", {streamPiece(0, 200, b), streamPiece(0, 0, a)}, both},
      {"first piece only", {streamPiece(0, 0, a)}, firstOnly},
      {"second piece only", {streamPiece(0, 200, b)}, secondOnly},
      {"a piece reaching past the end is not copied",
       {streamPiece(0, 0, a), streamPiece(0, 250, b)}, pastEnd},
      {"pieces of another stream are skipped",
       {streamPiece(1, 0, pattern(40, 5)), streamPiece(0, 0, a), streamPiece(0, 200, b)}, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> app2 = {contentsList({{kExt, 300}, {kOther, 40}})};
    app2.insert(app2.end(), c.pieces.begin(), c.pieces.end());
    Opened o(jpegWith(app2));
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.parser.extensionListData, c.expected);

    NIFExifAPP2Manager m;
    ASSERT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);
    const Bytes& seg = m.extensionListStreamSegment();
    // The manager gives the list as one segment even when it came in two pieces: 2 marker bytes, 2
    // length bytes, 13 of header and 300 of data make 317. The length leaves out the marker, hence
    // 315 below.
    ASSERT_GE(seg.size(), 317u);
    EXPECT_EQ(seg[0], 0xFF);
    EXPECT_EQ(seg[1], 0xE2);
    EXPECT_EQ(seg[2] << 8 | seg[3], 315);
    EXPECT_EQ(0, std::memcmp(seg.data() + 17, c.expected.data(), 300));
  }
}

TEST(FlashPixOpen, DefaultValueFillsMissingExtensionListBytes) {
  Opened o(jpegWith({contentsList({{kExt, 8, 0xAB}}), streamPiece(0, 0, {1, 2, 3})}));
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.parser.extensionListData, (Bytes{1, 2, 3, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
}

TEST(FlashPixOpen, APP2OfAnotherKindBetweenThePiecesIsSkipped) {
  // An ICC profile shares marker 0xE2 with FlashPix, so the identifier at the start of the payload
  // has to tell them apart. The two ones after the zero are the chunk number and the chunk count.
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  append(icc, pattern(60, 2));
  const Bytes first = pattern(8, 1);
  const Bytes second = pattern(8, 5);
  Opened o(jpegWith({contentsList({{kExt, 16}}), streamPiece(0, 0, first), segment(0xE2, icc),
                     streamPiece(0, 8, second)}));
  ASSERT_EQ(o.status, 0);
  Bytes whole = first;
  append(whole, second);
  EXPECT_EQ(o.parser.extensionListData, whole);
}

TEST(FlashPixOpen, NonFlashPixOrDamagedSegments) {
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  append(icc, pattern(60, 2));
  const std::string longName(129, 'n');
  const std::string okName(128, 'n');
  // Cutting 6 bytes removes the last name's terminator and its last two characters. The length
  // field is then rewritten to match; otherwise the segment would reach into the frame header and
  // the entries would not end at the segment's end.
  Bytes truncated = contentsList({{kExt, 16}, {kAudio, 40}});
  truncated.resize(truncated.size() - 6);
  truncated[2] = static_cast<unsigned char>((truncated.size() - 2) >> 8);
  truncated[3] = static_cast<unsigned char>(truncated.size() - 2);
  Bytes wrongKind = contentsList({{kExt, 16}});
  // Byte 10 is the kind, behind 4 bytes of marker and length and 6 of identifier and version. A 2
  // there announces stream data in place of a contents list.
  wrongKind[10] = 2;
  struct Case {
    const char* name;
    std::vector<Bytes> app2;
    int status;
    // Compared only in rows that open. The first row has three APP2 segments, but the profile is
    // not counted, which leaves 2.
    int app2Count;  // after the open: the FlashPix segments
    Bytes extensionList = {};
  };
  const Case cases[] = {
      // APP2 segments of other kinds (an ICC profile, a multi-picture index) before, between or
      // after the FlashPix segments are told apart by their identifier and left out.
      {"ICC profile first",
       {segment(0xE2, icc), contentsList({{kExt, 16}}), streamPiece(0, 0, pattern(16, 1))}, 0, 2,
       pattern(16, 1)},
      {"later APP2 of another kind",
       {contentsList({{kExt, 16}}), segment(0xE2, icc), streamPiece(0, 0, pattern(16, 1))}, 0, 2,
       pattern(16, 1)},
      {"ICC profile only", {segment(0xE2, icc), segment(0xE2, icc)}, 0, 0},
      {"stream data before the contents list",
       {segment(0xE2, icc), streamPiece(0, 0, pattern(16, 1)), contentsList({{kExt, 16}})},
       NIFEXIF_PARSE_BAD_FORMAT, 0},
      {"name of 129 characters", {contentsList({{longName, 10}})}, NIFEXIF_PARSE_NAME_TOO_LONG, 1},
      {"name of 128 characters", {contentsList({{okName, 10}})}, 0, 1},
      {"entries cut by the segment end", {truncated}, NIFEXIF_PARSE_BAD_FORMAT, 1},
      {"contents list of the wrong kind", {wrongKind}, NIFEXIF_PARSE_BAD_FORMAT, 1},
      {"Extension List too large for one segment", {contentsList({{kExt, 70000}})},
       NIFEXIF_PARSE_BAD_FORMAT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o(jpegWith(c.app2));
    EXPECT_EQ(o.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(o.parser.segments.app2Count, c.app2Count);
      EXPECT_EQ(o.parser.extensionListData, c.extensionList);
      NIFExifAPP2Manager m;
      EXPECT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);
      EXPECT_FALSE(m.fileHasAudio());
    }
  }
}

TEST(FlashPixAudio, ReadsAudioSplitOverPiecesWithoutItsHeader) {
  const Bytes stream = pattern(28 + 300, 11);
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // piece boundaries within the stream
  };
  // The stream header may be split as well. With cuts at 10 and 150 the first piece holds 10 of
  // its 28 bytes and the second the other 18, so the skipping has to carry over from piece to
  // piece.
  const Case cases[] = {
      {"one piece", {}},
      {"three pieces", {100, 200}},
      {"first piece shorter than the header", {10, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> app2 = {contentsList({{kExt, 0}, {kAudioStorage, 0xFFFFFFFF},
                                             {kAudio, static_cast<uint32_t>(stream.size())}})};
    std::size_t from = 0;
    std::vector<std::size_t> cuts = c.cuts;
    cuts.push_back(stream.size());
    for (std::size_t to : cuts) {
      // Offsets here count from the first byte of the stream, header included. The size added to
      // cuts above closes the last piece, so an empty list gives a single piece of 328 bytes.
      app2.push_back(streamPiece(2, static_cast<uint32_t>(from),
                                 Bytes(stream.begin() + static_cast<long>(from),
                                       stream.begin() + static_cast<long>(to))));
      from = to;
    }
    Opened o(jpegWith(app2));
    ASSERT_EQ(o.status, 0);
    NIFExifAPP2Manager m;
    ASSERT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);
    // The buffer has room for 400 bytes but the stream holds 300 of audio. The read stops there,
    // reports the true count in n and still returns 0.
    Bytes got(400, 0xEE);
    uint32_t n = 0;
    ASSERT_EQ(m.ReadAudioStream(got.data(), 400, &n), 0);
    ASSERT_EQ(n, 300u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), Bytes(stream.begin() + 28, stream.end()));
    // seeking back re-reads from the given offset
    ASSERT_EQ(m.SeekAudioStream(290), 0);
    ASSERT_EQ(m.ReadAudioStream(got.data(), 400, &n), 0);
    // Positions count audio bytes without the header, so 290 leaves 10 of the 300, and the first
    // byte read is byte 318 of the stream.
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(got[0], stream[28 + 290]);
  }
}

// FlashPix cameras write an APP3 or an XMP APP1 between the APP2 segments: every reading walk
// takes each APP2 segment where it lies and reads only APP2 bytes.
TEST(FlashPixAudio, PiecesWithOtherSegmentsBetweenThemReadOnlyApp2Bytes) {
  const Bytes ext = pattern(120, 4);
  const Bytes stream = pattern(28 + 90, 13);
  const Bytes extended = pattern(28 + 40, 21);
  // This payload begins like that of an EXIF APP1, so a walk must go by the marker and not by the
  // identifier.
  const Bytes app3 = segment(0xE3, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0});
  const std::string xmpText = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>";
  const Bytes xmp = segment(0xE1, Bytes(xmpText.begin(), xmpText.end()));
  // Three streams are interleaved: the list in 70 and 50 bytes, the audio in 50 and 68, the image
  // in one piece of 68. With the contents list that makes six APP2 segments.
  const std::vector<Bytes> segments = {
      contentsList({{kExt, 120}, {kAudioStorage, 0xFFFFFFFF}, {kAudio, 118}, {kExtImage, 68}}),
      app3,
      streamPiece(0, 0, Bytes(ext.begin(), ext.begin() + 70)),
      xmp,
      streamPiece(2, 0, Bytes(stream.begin(), stream.begin() + 50)),
      app3,
      streamPiece(0, 70, Bytes(ext.begin() + 70, ext.end())),
      streamPiece(3, 0, extended),
      xmp,
      streamPiece(2, 50, Bytes(stream.begin() + 50, stream.end())),
  };
  Opened o(jpegWith(segments));
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.parser.segments.app2Count, 6);
  EXPECT_EQ(o.parser.extensionListData, ext);
  for (int32_t mode : {NIFAPP2ModeRead, NIFAPP2ModeUpdate}) {
    SCOPED_TRACE(mode);
    NIFExifAPP2Manager m;
    ASSERT_EQ(m.Attach(&o.parser, mode), 0);
    Bytes got(200, 0xEE);
    uint32_t n = 0;
    ASSERT_EQ(m.ReadAudioStream(got.data(), 200, &n), 0);
    ASSERT_EQ(n, 90u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 90), Bytes(stream.begin() + 28, stream.end()));
    ASSERT_EQ(m.GetCrntExtendedImageDataSize(), 40u);
    Bytes image(40, 0xEE);
    ASSERT_EQ(m.ReadExtendedImageData(image.data(), 40), 0);
    EXPECT_EQ(image, Bytes(extended.begin() + 28, extended.end()));
  }
}

TEST(FlashPixAudio, NoAudioAnswers19AndSizeZero) {
  Opened o(jpegWith({contentsList({{kExt, 0}, {kOther, 5}})}));
  ASSERT_EQ(o.status, 0);
  NIFExifAPP2Manager m;
  ASSERT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);
  // Starting from 99 shows that the size is set to 0 even though the call fails.
  uint32_t size = 99;
  EXPECT_EQ(m.GetAudioStreamSize(size), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(m.GetCrntAudioSize(), 0u);
}

TEST(FlashPixManager, AttachRefusesBadModesAndMissingParser) {
  Opened o(jpegWith({}));
  ASSERT_EQ(o.status, 0);
  for (int mode : {0, 4, -1}) {
    NIFExifAPP2Manager m;
    EXPECT_EQ(m.Attach(&o.parser, mode), NIFEXIF_ERR_GENERAL) << mode;
    EXPECT_FALSE(m.attached());
  }
  NIFExifAPP2Manager m;
  EXPECT_EQ(m.Attach(nullptr, NIFAPP2ModeRead), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(m.Attach(&o.parser, NIFAPP2ModeRead), 0);  // no APP2 at all is fine
  EXPECT_TRUE(m.attached());
}

TEST(FlashPixManager, ExtendedImageDataAndInfo) {
  // ExtendedImage Info property set: properties 2 and 3 hold width and height.
  Bytes info(256);
  // Each property is written as ID, type and value, and the 2 given on opening matches the two
  // properties. WCloseEntryMap comes last because it returns the length to which the 256-byte
  // buffer is cut.
  ExifSSPropertySetHandler w;
  ASSERT_NE(w.WOpenEntryMap(info.data(), 256, 2, ExifGUID{}, ExifGUID{}), nullptr);
  w.WPropertyID(2);
  w.WType(kVT_UI4);
  w.WParam4(640);
  w.WPropertyID(3);
  w.WType(kVT_UI4);
  w.WParam4(480);
  info.resize(w.WCloseEntryMap());

  const Bytes stream = pattern(28 + 120, 21);
  // The first piece has the header and 70 data bytes, this one the other 50. It starts at byte 98
  // of the stream, yet its offset is 70.
  Bytes second(stream.begin() + 28 + 70, stream.end());
  std::vector<Bytes> app2 = {
      contentsList({{kExt, 0}, {kExtImage, static_cast<uint32_t>(stream.size())},
                    {kExtInfo, static_cast<uint32_t>(info.size())}}),
      streamPiece(1, 0, Bytes(stream.begin(), stream.begin() + 28 + 70)),
      streamPiece(2, 0, info),
      streamPiece(1, 70, second),  // later offsets count data bytes only
  };
  for (int32_t mode : {NIFAPP2ModeRead, NIFAPP2ModeUpdate}) {
    SCOPED_TRACE(mode);
    Opened o(jpegWith(app2));
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.parser.hasExtendedImage, 1);
    NIFExifAPP2Manager m;
    ASSERT_EQ(m.Attach(&o.parser, mode), 0);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(m.GetExtendedImageDataInfo(&width, &height), 0);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    ASSERT_EQ(m.GetCrntExtendedImageDataSize(), 120u);
    Bytes got(120 + 8, 0xEE);
    ASSERT_EQ(m.ReadExtendedImageData(got.data(), 120), 0);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 120), Bytes(stream.begin() + 28, stream.end()));
    EXPECT_EQ(got[120], 0xEE);  // nothing past the capacity
    // in update mode the ExtendedImage Info piece survives the rewrite; the stream is rebuilt
    EXPECT_EQ(m.survivingSegmentCount(), mode == NIFAPP2ModeUpdate ? 1 : 0);
  }
}

TEST(FlashPixLookup, ContentsListIndexAndEntryPositions) {
  const Bytes seg = contentsList({{kExt, 10}, {kAudioStorage, 0xFFFFFFFF}, {kAudio, 40}});
  struct Case {
    std::string name;
    int result;
    int32_t index;
  };
  // The list stores its names with a "/" in front, and two of these rows ask without it, so the
  // lookup has to accept both forms.
  const Case cases[] = {
      {kFPXNameExtensionList, 0, 0},
      {kAudioStorage, 0, 1},
      {kAudio.substr(1), 0, 2},
      {"/nothing", NIFEXIF_ERR_GENERAL, -1},
  };
  for (const Case& c : cases) {
    int32_t index = 7;
    EXPECT_EQ(NIFExifAPP2Manager::GetIndexToContentsList(index, seg.data(),
                                                         static_cast<uint32_t>(seg.size()),
                                                         c.name.c_str()),
              c.result)
        << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  // entry positions: each entry starts with its size
  const unsigned char* e0 = NIFExifAPP2Manager::GetContentsListPtrOfSpecifiedIndex(
      seg.data(), static_cast<uint32_t>(seg.size()), 0);
  // Entry 2 lies behind the storage, so reaching it depends on stepping over the 16 class ID
  // bytes. Its size is big-endian, which puts the 40 in the fourth byte.
  const unsigned char* e2 = NIFExifAPP2Manager::GetContentsListPtrOfSpecifiedIndex(
      seg.data(), static_cast<uint32_t>(seg.size()), 2);
  ASSERT_NE(e0, nullptr);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e0 - seg.data(), 13);
  EXPECT_EQ(e2[3], 40);
  EXPECT_EQ(NIFExifAPP2Manager::GetContentsListPtrOfSpecifiedIndex(
                seg.data(), static_cast<uint32_t>(seg.size()), 3),
            nullptr);

  // a name longer than 64 characters ends the lookup walk
  const Bytes longSeg = contentsList({{std::string(65, 'x'), 1}, {kAudio, 40}});
  // The audio entry behind the 65-character name is not reached. The call still returns 0, and
  // only index -1 says that nothing was found, so a caller has to look at both. Opening accepts
  // names of up to 128 characters, which makes this lookup the stricter of the two.
  int32_t index = 7;
  EXPECT_EQ(NIFExifAPP2Manager::GetIndexToContentsList(
                index, longSeg.data(), static_cast<uint32_t>(longSeg.size()), kAudio.c_str()),
            0);
  EXPECT_EQ(index, -1);
}

TEST(FlashPixLookup, CompareWideAndNarrowNames) {
  struct Case {
    Bytes wide;
    const char* narrow;
    bool equal;
  };
  // One leading "/" is ignored on either side; apart from that both names must end at the same
  // place. The byte count bounds the search for the terminator.
  const Case cases[] = {
      {{'a', 0, 'b', 0, 0, 0}, "ab", true},
      {{'/', 0, 'a', 0, 'b', 0, 0, 0}, "ab", true},
      {{'a', 0, 'b', 0, 0, 0}, "/ab", true},
      {{'a', 0, 'b', 0, 0, 0}, "abc", false},
      {{'a', 0, 'b', 0, 'c', 0, 0, 0}, "ab", false},
      {{'a', 0, 'b', 0}, "ab", false},  // no terminating zero in reach
      {{'a', 0, 'c', 0, 0, 0}, "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NIFExifAPP2Manager::CmpLittleEndianWSTRandSingleByteStr(
                  c.wide.data(), static_cast<uint32_t>(c.wide.size()), c.narrow),
              c.equal)
        << c.narrow;
  }
}

// The handle API's view of the contents list (what `nifexif info` prints): every entry in order,
// names byte for byte (a character whose low byte is 0 stays in the name), storages without size.
TEST(FlashPixHandle, GivesEveryContentsListEntryOfAnOpenImage) {
  const std::string longName(128, 'n');
  std::vector<char> block = [&] {
    const Bytes f = jpegWith({contentsList({{kExt, 8, 0xAB},
                                            {kAudioStorage, 0xFFFFFFFF},
                                            {kAudio, 78},
                                            {"", 12, 0, u"a\u0100B\u00e9"},
                                            {longName, 5},
                                            {"//x", 0xFFFFFFFE, 1}}),
                              streamPiece(0, 0, {1, 2, 3})});
    return std::vector<char>(f.begin(), f.end());
  }();
  struct Want {
    uint8_t isStorage;
    uint32_t size;
    uint8_t defaultValue;
    std::string name;
  };
  // Size 0xFFFFFFFF marks a storage and is reported as 0, while 0xFFFFFFFE is still an ordinary
  // size. U+0100 leaves a zero byte inside its name, so the expected string is built with an
  // explicit length of 4.
  const Want want[] = {
      {0, 8, 0xAB, kFPXNameExtensionList},
      {1, 0, 0, kAudioStorage.substr(1)},
      {0, 78, 0, kAudio.substr(1)},
      {0, 12, 0, std::string("a\0B\xe9", 4)},
      {0, 5, 0, longName},
      {0, 0xFFFFFFFE, 1, "/x"},  // only the first "/" is dropped
  };

  NIFExifImageHandle h;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  ASSERT_EQ(NIFEXIF_OpenInMemory(block.data(), block.size(), &type, nullptr, &h), 0);
  ASSERT_EQ(type, NIFExifFileTypeExif);
  uint32_t count = 0;
  ASSERT_EQ(NIFEXIF_GetFlashPixEntryCount(&h, &count), 0);
  // This has to stop the test on a mismatch, because the loop uses count to index want.
  ASSERT_EQ(count, std::size(want));
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    NIFFlashPixEntry e;
    ASSERT_EQ(NIFEXIF_GetFlashPixEntry(&h, i, &e), 0);
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.isStorage, want[i].isStorage);
    EXPECT_EQ(e.size, want[i].size);
    EXPECT_EQ(e.defaultValue, want[i].defaultValue);
    // The length decides where a name ends, since a zero byte may occur inside it. A terminating
    // zero follows all the same.
    EXPECT_EQ(std::string(e.name, e.nameLength), want[i].name);
    EXPECT_EQ(e.name[e.nameLength], '\0');
  }

  // Past the last entry and null arguments: 19, the caller's record untouched.
  NIFFlashPixEntry untouched;
  untouched.index = 77;
  EXPECT_EQ(NIFEXIF_GetFlashPixEntry(&h, count, &untouched), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(untouched.index, 77u);
  EXPECT_EQ(NIFEXIF_GetFlashPixEntry(&h, 0, nullptr), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(NIFEXIF_GetFlashPixEntryCount(&h, nullptr), NIFEXIF_ERR_GENERAL);

  // A closed handle, and one never filled, hold no image to ask.
  ASSERT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  EXPECT_EQ(NIFEXIF_GetFlashPixEntryCount(&h, &count), NIFEXIF_ERR_GENERAL);
  NIFExifImageHandle never;
  EXPECT_EQ(NIFEXIF_GetFlashPixEntryCount(&never, &count), NIFEXIF_ERR_GENERAL);
}

TEST(FlashPixHandle, ImagesWithoutFlashPixDataHaveNoEntries) {
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  append(icc, pattern(60, 2));
  // No APP2 at all, an APP2 of another kind, and a contents list with zero entries. Each opens
  // normally and answers with a count of 0 and not with an error, which makes index 0 already out
  // of range.
  const std::vector<Bytes> cases[] = {{}, {segment(0xE2, icc)}, {contentsList({})}};
  for (const std::vector<Bytes>& app2 : cases) {
    SCOPED_TRACE(app2.size());
    const Bytes f = jpegWith(app2);
    std::vector<char> block(f.begin(), f.end());
    NIFExifImageHandle h;
    ASSERT_EQ(NIFEXIF_OpenInMemory(block.data(), block.size(), nullptr, nullptr, &h), 0);
    uint32_t count = 99;
    EXPECT_EQ(NIFEXIF_GetFlashPixEntryCount(&h, &count), 0);
    EXPECT_EQ(count, 0u);
    NIFFlashPixEntry e;
    EXPECT_EQ(NIFEXIF_GetFlashPixEntry(&h, 0, &e), NIFEXIF_ERR_GENERAL);
    EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  }
}
