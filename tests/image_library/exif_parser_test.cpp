// The parser's source primitives, the file layer and the JPEG segment scan and open, on fixtures
// built here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ExifParser.h"
#include "TiffFixture.h"

namespace {

using fixture::Bytes;

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    // The process id keeps test programs running side by side apart, and the counter keeps two
    // files made by one process apart. Without the counter a second TempFile would overwrite the
    // first.
    path_ = std::filesystem::temp_directory_path() /
            ("exif_parser_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // The stream is local, so it is flushed and closed when the constructor returns. A parser that
    // opens path() afterwards finds the whole content on disk.
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A parser opened on `bytes`, from memory or from a file.
struct OpenedParser {
  // Declared before the parser, so it is destroyed after it: the parser has gone before its file
  // is removed. It stays null when the source is memory.
  std::unique_ptr<TempFile> file;
  ExifParser parser;
  int status = 0;
};

// Opens the same bytes through either source, so a test can loop over both and expect equal
// results. The status is stored and not asserted, since many callers expect the open to fail. In
// the memory case the parser gets a raw pointer into `bytes`, so callers hold the vector in a
// variable that outlives the result.
std::unique_ptr<OpenedParser> openJpeg(const Bytes& bytes, bool fromFile, bool isTiff = false) {
  auto p = std::make_unique<OpenedParser>();
  if (fromFile) {
    p->file = std::make_unique<TempFile>(bytes);
    p->status = p->parser.OpenEXIFByFileName(p->file->path().c_str(), 0, isTiff);
  } else {
    p->status = p->parser.OpenEXIFByBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), isTiff);
  }
  return p;
}

// A TIFF with IFD0 holding an orientation tag, an Exif IFD pointer (with an interoperability
// IFD) and a GPS pointer, and an IFD1.
Bytes exifTiff(bool le, bool withIfd1 = true, bool withExifPointer = true) {
  // The directories are added from the innermost outwards, because addIFD returns the offset that
  // the parent's pointer tag must hold: interoperability before Exif, and Exif, GPS and IFD1
  // before IFD0.
  fixture::Tiff t(le);
  const uint32_t interop = t.addIFD({{1, kExifTypeAscii, 4, fixture::Tiff::text("R98")}});
  const uint32_t exif = t.addIFD({{40965, kExifTypeLong, 1, t.u32({interop})}});
  const uint32_t gps = t.addIFD({{0, kExifTypeByte, 4, {2, 2, 0, 0}}});
  // Written even when withIfd1 is false. In that case IFD0 gets a next-IFD link of 0, so the
  // directory's bytes are present but nothing leads to them. The Exif IFD is treated the same way
  // when its pointer is left out.
  const uint32_t ifd1 = t.addIFD({{259, kExifTypeShort, 1, t.u16({6})}});
  // Orientation 6 is the value that a later test looks for, to tell this block from a second one
  // that holds 3.
  std::vector<fixture::Entry> entries = {{274, kExifTypeShort, 1, t.u16({6})},
                                         {34853, kExifTypeLong, 1, t.u32({gps})}};
  if (withExifPointer) entries.push_back({34665, kExifTypeLong, 1, t.u32({exif})});
  const uint32_t ifd0 = t.addIFD(entries, withIfd1 ? ifd1 : 0);
  t.setIFD0(ifd0);
  return t.bytes;
}

TEST(ExifParserTest, MarshaledReadsFollowTheFileByteOrder) {
  struct Case {
    Bytes bytes;
    int16_t littleEndian;
    uint16_t word;
    int32_t shortValue;
    uint32_t longValue;  // of bytes + {0x56, 0x78}
  };
  // Each byte pair appears in both orders. The last two rows have the sign bit set: 0xFFFE is
  // 65534 as a word and 65534 - 65536 = -2 as a short, so a reader that forgets the sign extension
  // fails here.
  const Case cases[] = {
      {{0x12, 0x34}, 0, 0x1234, 0x1234, 0x12345678},
      {{0x12, 0x34}, 1, 0x3412, 0x3412, 0x78563412},
      {{0xFF, 0xFE}, 0, 65534, -2, 0xFFFE5678},
      {{0xFE, 0xFF}, 1, 65534, -2, 0x7856FFFE},
  };
  for (const Case& c : cases) {
    // The data becomes eight bytes: the pair, 0x56 0x78, then the pair twice more. The long takes
    // bytes 0 to 3, the word 4 and 5, the short 6 and 7, which leaves the position exactly at the
    // end for the failure check.
    Bytes data = c.bytes;
    data.insert(data.end(), {0x56, 0x78});
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    ExifParser p;
    // A TIFF open fails on these bytes, but the source stays set for the primitives.
    p.OpenEXIFByBuffer(data.data(), static_cast<uint32_t>(data.size()), true);
    // Set by hand after the open, because these bytes carry no valid byte order mark. The
    // marshaled reads below depend on this field.
    p.fileLittleEndian = c.littleEndian;
    ASSERT_EQ(p.ParseSeek(0), 0);
    uint32_t longValue = 0;
    ASSERT_EQ(p.FreadMarshaledIFDLong(longValue), 0);
    EXPECT_EQ(longValue, c.longValue);
    uint16_t word = 0;
    ASSERT_EQ(p.FreadMarshaledIFDWord(word), 0);
    EXPECT_EQ(word, c.word);
    int32_t shortValue = 0;
    ASSERT_EQ(p.FreadMarshaledIFDShort(shortValue), 0);
    EXPECT_EQ(shortValue, c.shortValue);
    // These two decode from a pointer and take no part in the read position, so they can be
    // checked on the first pair after the source has been read to its end.
    EXPECT_EQ(p.MemReadMarshaledWord(data.data()), c.word);
    EXPECT_EQ(p.MemReadMarshaledShort(data.data()), c.shortValue);
    // Past the end: a read failure, the position unchanged.
    const int32_t end = p.ParseTell();
    EXPECT_EQ(p.FreadMarshaledIFDWord(word), NIFEXIF_PARSE_READ_FAILED);
    EXPECT_EQ(p.ParseTell(), end);
  }
}

TEST(ExifParserTest, BigEndianAndFileOnlyReadsOnBothSources) {
  const Bytes data = {0xCA, 0xFE, 0xBA, 0xBE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                      0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    // Opened as a TIFF just to attach the source. The bytes do not start with a byte order mark,
    // so the status is not looked at.
    auto opened = openJpeg(data, fromFile, true);
    ExifParser& p = opened->parser;
    ASSERT_EQ(p.ParseSeek(0), 0);
    uint32_t dword = 0;
    ASSERT_EQ(p.FreadJPEGDWord(dword), 0);
    EXPECT_EQ(dword, 0xCAFEBABEu);
    uint16_t word = 0;
    ASSERT_EQ(p.FreadJPEGWord(word), 0);
    EXPECT_EQ(word, 0x0102);
    // The position is 6 after the four-byte and the two-byte read. Going back 2 lands on offset 4,
    // whose byte is 0x01, and shows that a skip may be negative.
    ASSERT_EQ(p.ParseSkip(-2), 0);
    uint8_t byte = 0;
    ASSERT_EQ(p.FreadJPEGByte(byte), 0);
    EXPECT_EQ(byte, 0x01);
    // With 22 bytes of data this asks for offset 23, one beyond the end position. The skip after
    // it would land before the start. Both are refused with the same code.
    EXPECT_EQ(p.ParseSeek(static_cast<int32_t>(data.size()) + 1), NIFEXIF_PARSE_SEEK_FAILED);
    EXPECT_EQ(p.ParseSkip(-100), NIFEXIF_PARSE_SEEK_FAILED);
    ASSERT_EQ(p.ParseSeek(4), 0);
    uint16_t le16 = 0;
    uint32_t le32 = 0;
    ExifGUID guid;
    if (fromFile) {
      ASSERT_EQ(p.FreadLittleEndianWord(le16), 0);
      EXPECT_EQ(le16, 0x0201);
      ASSERT_EQ(p.FreadLittleEndianDWord(le32), 0);
      EXPECT_EQ(le32, 0x06050403u);
      ASSERT_EQ(p.ParseSeek(4), 0);
      // The GUID covers offsets 4 to 19. Its first three fields are swapped as little-endian
      // numbers, so 01 02 03 04 gives 0x04030201, while the eight bytes of Data4 keep their file
      // order.
      ASSERT_EQ(p.FreadLittleEndianCLSID(guid), 0);
      EXPECT_EQ(guid.Data1, 0x04030201u);
      EXPECT_EQ(guid.Data2, 0x0605);
      EXPECT_EQ(guid.Data3, 0x0807);
      EXPECT_EQ(guid.Data4[0], 0x09);
      EXPECT_EQ(guid.Data4[7], 0x10);
      EXPECT_EQ(p.ParseTell(), 20);
      // Two bytes remain after offset 20, too few for a four-byte read.
      EXPECT_EQ(p.FreadLittleEndianDWord(le32), NIFEXIF_PARSE_READ_FAILED);
    } else {
      // The little-endian readers and the writer work on a file source. On a memory block they
      // report failure, even though enough bytes are left.
      EXPECT_EQ(p.FreadLittleEndianWord(le16), NIFEXIF_PARSE_READ_FAILED);
      EXPECT_EQ(p.FreadLittleEndianCLSID(guid), NIFEXIF_PARSE_READ_FAILED);
      EXPECT_EQ(p.FwriteJPEGWord(1), NIFEXIF_PARSE_WRITE_FAILED);
    }
  }
}

TEST(ExifParserTest, ScanWordStraddlingARefillTakesHighByteFromTheOldBlock) {
  // The file is 16 bytes longer than one scan block, so a refill is needed. The marked bytes are
  // the last of the first block and the first of the second.
  Bytes data(kExifScanBufferSize + 16, 0);
  data[kExifScanBufferSize - 1] = 0xAB;
  data[kExifScanBufferSize] = 0xCD;
  TempFile file(data);
  ExifParser p;
  // The file is no JPEG: the scan runs to its end and the open fails, leaving the buffer made.
  EXPECT_EQ(p.OpenEXIFByFileName(file.path().c_str(), 0, false), NIFEXIF_PARSE_BAD_FORMAT);
  ASSERT_EQ(p.ParseJPEGMakerMem(), NIFEXIF_PARSE_BAD_FORMAT);  // rewinds and rescans
  // Rescan by hand: skip to one byte before the block's end, then read a word.
  p.ClearParseBuffer();
  uint8_t first = 0;
  ASSERT_EQ(p.MemreadJPEGByte(first), 0);
  // One byte read plus kExifScanBufferSize - 2 skipped puts the scan at index kExifScanBufferSize
  // - 1. The next word then takes 0xAB from the old block and 0xCD from the new one.
  ASSERT_EQ(p.MemskipJPEGBytes(kExifScanBufferSize - 2), 0);
  uint16_t word = 0;
  ASSERT_EQ(p.MemreadJPEGWord(word), 0);
  EXPECT_EQ(word, 0xABCD);
  // Starts at a value that differs from the file's zero, so the check proves that a byte was
  // stored and that the scan went on just after the word.
  uint8_t next = 0xFF;
  ASSERT_EQ(p.MemreadJPEGByte(next), 0);
  EXPECT_EQ(next, 0);
}

// A temporary file lives under $TMPDIR and never has a name there: nothing is left behind
// whether it is closed, destroyed open, or the process is killed.
TEST(ExifParserTest, TemporaryFileIsUnnamedUnderTmpdir) {
  // A folder of the test's own, so that files of other programs in the shared temporary folder
  // cannot disturb the count of names.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("exif-temp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const char* before = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned. From here on `before`
  // serves just to tell whether the variable was set at all.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", folder.c_str(), 1);
  auto namesInFolder = [&folder] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  {
    ExifBaseFile f;
    ASSERT_TRUE(f.ExifOpenAsTempFile());
    // The open file is in the folder named by TMPDIR, without a name of its own.
    char link[4096] = {};
    const std::string fdPath = "/proc/self/fd/" + std::to_string(::fileno(f.stream()));
    // readlink does not write a terminating null. The buffer is zeroed and its last byte held
    // back, so the result is a proper string at any length.
    ASSERT_GT(::readlink(fdPath.c_str(), link, sizeof link - 1), 0);
    // A search that may start no later than position 0 is a test for a prefix. The whole link is
    // not compared, since Linux shows a made-up name for an unnamed file after the folder.
    EXPECT_EQ(std::string(link).rfind(folder.string() + "/", 0), 0u) << link;
    EXPECT_EQ(namesInFolder(), 0u);
    ASSERT_TRUE(f.ExifWrite("abc", 3));
    EXPECT_EQ(f.ExifFpos(), 3);
    // The seek does two jobs: it goes back to the start, and it is the repositioning that C
    // streams require between a write and a following read.
    EXPECT_EQ(f.ExifSeek(0, SEEK_SET), 0);
    char back[4] = {};
    ASSERT_TRUE(f.ExifRead(back, 3));
    EXPECT_STREQ(back, "abc");
    EXPECT_TRUE(f.ExifClose());
    // The first close gave up the stream, so a second one has nothing to close and says so by
    // returning false.
    EXPECT_FALSE(f.ExifClose());
  }
  {
    // This time the object is destroyed while still open, with no ExifClose, to cover the
    // destructor's way out.
    ExifBaseFile f;
    ASSERT_TRUE(f.ExifOpenAsTempFile());
    ASSERT_TRUE(f.ExifWrite("abc", 3));
  }
  EXPECT_EQ(namesInFolder(), 0u);
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(folder);
  ExifBaseFile none;
  EXPECT_FALSE(none.ExifOpenByFileName("/nonexistent/dir/file.jpg", 0));
  // After a failed open the object holds no stream. Seek then answers 1, where success is 0, and
  // the position is -1, so neither can be mistaken for a working file.
  EXPECT_EQ(none.ExifSeek(0, SEEK_SET), 1);
  EXPECT_EQ(none.ExifFpos(), -1);
}

TEST(ExifParserTest, MemoryBlockIsNeverFreedByTheParser) {
  // A block on the stack: freeing it would be reported by the address sanitizer builds.
  unsigned char block[64] = {0xFF, 0xD8};
  {
    ExifParser p;
    // The block has a start of image marker and then zeros, so the parser takes the source and
    // fails later. Both the failed open and the destructor at the end of the scope must leave the
    // block alone.
    EXPECT_EQ(p.OpenEXIFByBuffer(block, sizeof block, false), NIFEXIF_PARSE_BAD_FORMAT);
  }
  EXPECT_EQ(block[0], 0xFF);
}

// The segment scanner and the Parse* primitives keep positions of their own on both sources: a
// seek does not move the scan, and a scan read does not move the read position.
TEST(ExifParserTest, ScanAndReadPositionsAreIndependent) {
  // The scan stops right after the frame header, which the fixture follows with EOI.
  const Bytes jpg = fixture::jpeg({fixture::segment(0xE1, fixture::exifPayload(exifTiff(true)))});
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    auto opened = openJpeg(jpg, fromFile);
    ASSERT_EQ(opened->status, 0);
    ExifParser& p = opened->parser;
    // Scans again from the start, so that the scan position is known: just behind the frame
    // header.
    ASSERT_EQ(p.ParseJPEGMakerMem(), 0);
    ASSERT_EQ(p.ParseSeek(3), 0);
    uint16_t scanned = 0;
    ASSERT_EQ(p.MemreadJPEGWord(scanned), 0);
    EXPECT_EQ(scanned, 0xFFD9);
    EXPECT_EQ(p.ParseTell(), 3);
    uint8_t read = 0;
    ASSERT_EQ(p.FreadJPEGByte(read), 0);
    // The byte at 3 is the marker code of the first segment, not a byte near the frame. The word
    // scanned in between has not moved the read position.
    EXPECT_EQ(read, jpg[3]);
    EXPECT_EQ(p.ParseTell(), 4);
  }
}

TEST(ExifParserTest, OpenRecordsSegmentsAndDirectoriesInBothByteOrders) {
  for (bool fromFile : {false, true}) {
    std::vector<int32_t> relative;  // offsets minus tiffHeaderOffset, per byte order
    for (bool le : {false, true}) {
      SCOPED_TRACE(testing::Message() << "file " << fromFile << " le " << le);
      const Bytes tiff = exifTiff(le);
      const Bytes jpg = fixture::jpeg({fixture::segment(0xE0, fixture::jfifPayload()),
                                       fixture::segment(0xE1, fixture::exifPayload(tiff))},
                                      640, 480);
      auto opened = openJpeg(jpg, fromFile);
      ASSERT_EQ(opened->status, 0);
      const ExifSegmentRecord& r = opened->parser.segments;
      // The start of image marker takes 2 bytes. APP0 is 18 long: marker 2, length field 2,
      // payload 14. APP1 therefore starts at 20, and its TIFF header at 20 + 4 + 6 = 30, behind
      // the six-byte EXIF identifier. Segment lengths in the record include the marker.
      EXPECT_EQ(r.app0Offset, 2);
      EXPECT_EQ(r.app0Length, 18u);
      EXPECT_EQ(r.app1Offset, 20);
      EXPECT_EQ(r.tiffHeaderOffset, 30);
      EXPECT_EQ(r.app1Length, tiff.size() + 10);
      EXPECT_EQ(opened->parser.fileLittleEndian, le ? 1 : 0);
      EXPECT_EQ(r.imageWidth, 640u);
      EXPECT_EQ(r.imageHeight, 480u);
      EXPECT_EQ(r.componentCount, 3u);
      // Counted without the two-byte length field: precision 1, height 2, width 2, component count
      // 1, and 3 bytes for each of the 3 components.
      EXPECT_EQ(r.frameHeaderLength, 15);
      for (int32_t offset : {r.ifd0Offset, r.exifIFDOffset, r.interopIFDOffset, r.gpsIFDOffset,
                             r.ifd1Offset}) {
        // The recorded directory offsets count from the start of the file, not from the TIFF
        // header as in the TIFF itself. Subtracting the header makes the two byte orders
        // comparable.
        EXPECT_GT(offset, r.tiffHeaderOffset);
        relative.push_back(offset - r.tiffHeaderOffset);
      }
    }
    // Both byte orders give the same layout.
    ASSERT_EQ(relative.size(), 10u);
    EXPECT_TRUE(std::equal(relative.begin(), relative.begin() + 5, relative.begin() + 5));
  }
}

TEST(ExifParserTest, MissingLinksLeaveOffsetsAtZero) {
  // No IFD1 link and no Exif pointer. Their directories are still among the bytes, so the zeros
  // below show that the parser follows links and does not search.
  const Bytes jpg = fixture::jpeg(
      {fixture::segment(0xE1, fixture::exifPayload(exifTiff(true, false, false)))});
  auto opened = openJpeg(jpg, false);
  ASSERT_EQ(opened->status, 0);
  const ExifSegmentRecord& r = opened->parser.segments;
  EXPECT_EQ(r.ifd1Offset, 0);
  EXPECT_EQ(r.exifIFDOffset, 0);
  // The interoperability pointer lies inside the Exif IFD, so losing the Exif pointer loses this
  // one too.
  EXPECT_EQ(r.interopIFDOffset, 0);
  EXPECT_NE(r.gpsIFDOffset, 0);
  EXPECT_EQ(r.app0Offset, 0);
}

TEST(ExifParserTest, SegmentScanCases) {
  const Bytes exif = fixture::segment(0xE1, fixture::exifPayload(exifTiff(false)));
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
    uint8_t frameCode;
    int status;
    int32_t app2Count;
    uint32_t app2TotalLength;
    bool app3;
    bool photoshop;
  };
  // The first payload holds the whole word and more. The second stops one letter short of it, so a
  // match on a prefix, or a comparison running past the segment, would show.
  const Bytes app13 = fixture::segment(0xED, {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3'});
  const Bytes app13Short = fixture::segment(0xED, {'P', 'h', 'o', 't', 'o', 's', 'h', 'o'});
  // In the first row the total is (98 + 4) + (198 + 4) = 304, as each segment's marker and length
  // field count. The last row is written as raw bytes because its length fields, 0 and 1, are less
  // than the 2 bytes the field itself occupies. The scan must still get past them to the frame.
  const Case cases[] = {
      {"two APP2", {exif, fixture::segment(0xE2, Bytes(98, 1)), fixture::segment(0xE2, Bytes(198, 2))},
       0xC0, 0, 2, 304, false, false},
      {"APP3 META", {exif, fixture::segment(0xE3, {'M', 'E', 'T', 'A', 0, 0, 'M', 'M', 0, 42})},
       0xC0, 0, 0, 0, true, false},
      {"APP3 Meif", {exif, fixture::segment(0xE3, {'M', 'e', 'i', 'f', 0, 0, 'M', 'M'})}, 0xC0, 0, 0, 0,
       true, false},
      {"APP3 other", {exif, fixture::segment(0xE3, {'X', 'Y', 'i', 'f', 0, 0})}, 0xC0, 0, 0, 0, false,
       false},
      {"APP13 Photoshop", {exif, app13}, 0xC0, 0, 0, 0, false, true},
      {"APP13 eight bytes", {exif, app13Short}, 0xC0, 0, 0, 0, false, false},
      {"progressive", {exif}, 0xC2, 0, 0, 0, false, false},
      // every coding process ends the scan at its frame (the EXIF image then refuses the ones
      // the codec cannot read)
      {"extended sequential", {exif}, 0xC1, 0, 0, 0, false, false},
      {"lossless", {exif}, 0xC3, 0, 0, 0, false, false},
      {"arithmetic", {exif}, 0xC9, 0, 0, 0, false, false},
      {"no EXIF", {fixture::segment(0xE0, fixture::jfifPayload())}, 0xC0, NIFEXIF_PARSE_BAD_FORMAT, 0,
       0, false, false},
      {"other APP1 only", {fixture::segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/'})}, 0xC0,
       NIFEXIF_PARSE_BAD_FORMAT, 0, 0, false, false},
      {"zero segment length", {exif, {0xFF, 0xFE, 0x00, 0x00}, {0xFF, 0xFE, 0x00, 0x01}}, 0xC0, 0, 0, 0,
       false, false},
  };
  for (const Case& c : cases) {
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " file " << fromFile);
      const Bytes jpg = fixture::jpeg(c.segments, 64, 48, c.frameCode);
      auto opened = openJpeg(jpg, fromFile);
      EXPECT_EQ(opened->status, c.status);
      if (c.status != 0) continue;
      // The scan's own record (the open then drops APP2 segments that are not FlashPix data).
      opened->parser.ClearParseBuffer();
      ASSERT_EQ(opened->parser.ParseJPEGMakerMem(), 0);
      const ExifSegmentRecord& r = opened->parser.segments;
      EXPECT_EQ(r.frameCode, c.frameCode);
      EXPECT_EQ(r.app2Count, c.app2Count);
      EXPECT_EQ(r.app2TotalLength, c.app2TotalLength);
      if (c.app2Count > 0) {
        EXPECT_EQ(r.firstApp2Offset, 2 + static_cast<int32_t>(exif.size()));
      }
      EXPECT_EQ(r.app3Offset != 0, c.app3);
      if (c.app3) {
        // Four bytes of marker and length plus the six-byte identifier, the same layout as in an
        // EXIF APP1.
        EXPECT_EQ(r.app3TiffOffset, r.app3Offset + 10);
        EXPECT_EQ(r.app3Length, c.segments[1].size());
      }
      EXPECT_EQ(r.hasPhotoshopApp13 != 0, c.photoshop);
    }
  }
}

// Layouts that editors and phones write: the EXIF APP1 is the first APP1 holding "Exif\0\0",
// wherever it stands before the frame; every segment before the frame is listed in order.
TEST(ExifParserTest, ExifApp1IsFoundWhereverItStands) {
  const Bytes exif = fixture::segment(0xE1, fixture::exifPayload(exifTiff(true)));
  // A second EXIF block whose orientation (3) must not be the one read.
  fixture::Tiff other(false);
  other.setIFD0(other.addIFD({{274, kExifTypeShort, 1, other.u16({3})}}));
  const Bytes secondExif = fixture::segment(0xE1, fixture::exifPayload(other.bytes));
  const Bytes jfif = fixture::segment(0xE0, fixture::jfifPayload());
  const Bytes jfxx = fixture::segment(0xE0, {'J', 'F', 'X', 'X', 0, 0x13});
  const Bytes icc = fixture::segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1});
  // The null is added as a character of its own, since a string literal with a null inside would
  // be cut there on conversion to std::string.
  const std::string xmpText = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
  const Bytes xmp = fixture::segment(0xE1, Bytes(xmpText.begin(), xmpText.end()));
  const Bytes com = fixture::segment(0xFE, {'e', 'd', 'i', 't', 'e', 'd'});
  const Bytes dqt = fixture::segment(0xDB, Bytes(65, 1));
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
    std::size_t exifIndex;          // which of the segments is the EXIF APP1
    std::vector<std::size_t> other;  // the other APP1 segments
    int app0Index;                   // the JFIF APP0, -1 when none
  };
  const Case cases[] = {
      {"JFIF APP0, ICC APP2, EXIF APP1", {jfif, icc, exif, dqt}, 2, {}, 0},
      {"EXIF APP1, XMP APP1", {exif, xmp, dqt}, 0, {1}, -1},
      {"comment, EXIF APP1", {com, exif}, 1, {}, -1},
      {"XMP APP1 before EXIF APP1", {jfif, xmp, exif}, 2, {1}, 0},
      {"two EXIF APP1: the first counts", {exif, secondExif, xmp}, 0, {1, 2}, -1},
      {"JFIF, JFXX, EXIF: the JFIF APP0 counts", {jfif, jfxx, exif}, 2, {}, 0},
      {"JFXX only is no JFIF APP0", {jfxx, exif}, 1, {}, -1},
  };
  for (const Case& c : cases) {
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " file " << fromFile);
      const Bytes jpg = fixture::jpeg(c.segments);
      auto opened = openJpeg(jpg, fromFile);
      ASSERT_EQ(opened->status, 0);
      const ExifSegmentRecord& r = opened->parser.segments;
      // Expected positions are a running sum from 2, behind the start of image marker. For the
      // first row, JFIF and ICC take 18 bytes each, so EXIF is expected at 2 + 18 + 18 = 38 and
      // its TIFF header at 48.
      std::vector<int32_t> offsets;
      int32_t at = 2;
      for (const Bytes& seg : c.segments) {
        offsets.push_back(at);
        at += static_cast<int32_t>(seg.size());
      }
      ASSERT_EQ(r.markers.size(), c.segments.size());
      for (std::size_t i = 0; i < c.segments.size(); ++i) {
        // Byte 0 of a built segment is 0xFF and byte 1 the marker code, which is what the record
        // keeps.
        EXPECT_EQ(r.markers[i].marker, c.segments[i][1]) << i;
        EXPECT_EQ(r.markers[i].offset, offsets[i]) << i;
        EXPECT_EQ(r.markers[i].length, c.segments[i].size()) << i;
      }
      EXPECT_EQ(r.frameOffset, at);
      EXPECT_EQ(r.app1Offset, offsets[c.exifIndex]);
      EXPECT_EQ(r.app1Length, exif.size());
      EXPECT_EQ(r.tiffHeaderOffset, offsets[c.exifIndex] + 10);
      ASSERT_EQ(r.otherApp1.size(), c.other.size());
      for (std::size_t i = 0; i < c.other.size(); ++i) {
        EXPECT_EQ(r.otherApp1[i].offset, offsets[c.other[i]]);
        EXPECT_EQ(r.otherApp1[i].length, c.segments[c.other[i]].size());
      }
      EXPECT_EQ(r.app0Offset, c.app0Index < 0 ? 0 : offsets[static_cast<std::size_t>(c.app0Index)]);
      // The directories are those of the first EXIF block.
      ExifTagList ifd0;
      ASSERT_EQ(opened->parser.ReadIFD(r.ifd0Offset, r.tiffHeaderOffset, ifd0, ExifTagLocationIFD0,
                                       ExifIFDReadRules{}),
                0);
      const ExifTagEntry* orientation = ifd0.findTagEntry(274, ExifTagLocationIFD0);
      ASSERT_NE(orientation, nullptr);
      EXPECT_EQ(orientation->integerAt(0), 6);
      // A second sign that the first block was used: the other EXIF block has no Exif pointer and
      // would leave this at 0.
      EXPECT_NE(r.exifIFDOffset, 0);
    }
  }
}

// Each APP2 segment is recorded by itself, in order, also with other segments between them.
TEST(ExifParserTest, App2SegmentsAreRecordedOneByOne) {
  const Bytes exif = fixture::segment(0xE1, fixture::exifPayload(exifTiff(false)));
  const Bytes a = fixture::segment(0xE2, Bytes(98, 1));
  const Bytes app3 = fixture::segment(0xE3, {'M', 'e', 't', 'a', 0, 0, 'M', 'M', 0, 42});
  const Bytes b = fixture::segment(0xE2, Bytes(198, 2));
  const Bytes jpg = fixture::jpeg({exif, a, app3, b});
  auto opened = openJpeg(jpg, false);
  ASSERT_EQ(opened->status, 0);
  opened->parser.ClearParseBuffer();
  ASSERT_EQ(opened->parser.ParseJPEGMakerMem(), 0);
  const ExifSegmentRecord& r = opened->parser.segments;
  const auto aAt = static_cast<int32_t>(2 + exif.size());
  // The APP3 stands between the two APP2 segments, so a parser that took them as one continuous
  // run would give the second a wrong offset.
  const auto bAt = static_cast<int32_t>(aAt + a.size() + app3.size());
  ASSERT_EQ(r.app2Segments.size(), 2u);
  EXPECT_EQ(r.app2Segments[0].offset, aAt);
  EXPECT_EQ(r.app2Segments[0].length, a.size());
  EXPECT_EQ(r.app2Segments[1].offset, bAt);
  EXPECT_EQ(r.app2Segments[1].length, b.size());
  EXPECT_EQ(r.app3Offset, static_cast<int32_t>(aAt + a.size()));
  uint32_t length = 0;
  // Indexes start at 0. The seek puts the read position on the segment's marker, not on its
  // payload, and hands back the full length. Index 2, one past the last, and -1 are refused.
  ASSERT_EQ(opened->parser.SeekAPP2Segment(1, length), 0);
  EXPECT_EQ(length, b.size());
  EXPECT_EQ(opened->parser.ParseTell(), bAt);
  EXPECT_EQ(opened->parser.SeekAPP2Segment(2, length), NIFEXIF_PARSE_SEEK_FAILED);
  EXPECT_EQ(opened->parser.SeekAPP2Segment(-1, length), NIFEXIF_PARSE_SEEK_FAILED);
}

TEST(ExifParserTest, BrokenFramesAndTruncationsFailCleanly) {
  const Bytes exif = fixture::segment(0xE1, fixture::exifPayload(exifTiff(true)));
  // Both hand-built frames follow a valid EXIF segment, so a missing EXIF block cannot be the
  // reason for the failure.
  Bytes longFrame = {0xFF, 0xD8};
  longFrame.insert(longFrame.end(), exif.begin(), exif.end());
  const Bytes frame = fixture::segment(0xC0, Bytes(19, 1));  // length 21: five components
  longFrame.insert(longFrame.end(), frame.begin(), frame.end());

  Bytes shortFrame = {0xFF, 0xD8};
  shortFrame.insert(shortFrame.end(), exif.begin(), exif.end());
  // Three payload bytes end after the height, before the width and the component count.
  const Bytes tiny = fixture::segment(0xC0, {8, 0, 1});
  shortFrame.insert(shortFrame.end(), tiny.begin(), tiny.end());

  const Bytes whole = fixture::jpeg({exif});
  const Bytes cases[] = {
      longFrame,
      shortFrame,
      Bytes(whole.begin(), whole.begin() + 20),                // inside the APP1 segment
      Bytes(whole.begin(), whole.end() - 10),                  // inside the frame header
      {0xFF, 0xD8, 0xFF, 0xD9},                                // end of image first
      {0xFF},                                                  // one byte
      Bytes(1000, 0xFF),                                       // markers only
  };
  for (const Bytes& data : cases) {
    for (bool fromFile : {false, true}) {
      auto opened = openJpeg(data, fromFile);
      EXPECT_EQ(opened->status, NIFEXIF_PARSE_BAD_FORMAT) << data.size() << " file " << fromFile;
    }
  }
}

TEST(ExifParserTest, TiffOpenChecksByteOrderAndMagic) {
  // Big-endian on purpose, as the edits below rely on it: byte 3 is the low byte of the magic
  // number, so 42 becomes 43, and byte 4 is the high byte of the IFD0 offset, so 0x7F sends it far
  // past the end.
  const Bytes good = exifTiff(false);
  struct Case {
    Bytes data;
    int status;
  };
  Bytes badMark = good;
  badMark[0] = 'X';
  badMark[1] = 'X';
  Bytes bigTiff = good;
  bigTiff[3] = 43;
  Bytes farIfd = good;
  farIfd[4] = 0x7F;
  // The six-byte row has a good mark and magic but ends within the four-byte IFD0 offset, so it
  // reports a failed read and not a bad format.
  const Case cases[] = {
      {good, 0},
      {exifTiff(true), 0},
      {badMark, NIFEXIF_PARSE_BAD_FORMAT},
      {bigTiff, NIFEXIF_PARSE_BAD_FORMAT},
      {farIfd, NIFEXIF_PARSE_BAD_FORMAT},
      {Bytes(good.begin(), good.begin() + 6), NIFEXIF_PARSE_READ_FAILED},
  };
  for (const Case& c : cases) {
    for (bool fromFile : {false, true}) {
      auto opened = openJpeg(c.data, fromFile, true);
      EXPECT_EQ(opened->status, c.status) << c.data.size() << " file " << fromFile;
      if (c.status == 0) {
        EXPECT_EQ(opened->parser.segments.tiffHeaderOffset, 0);
        EXPECT_NE(opened->parser.segments.exifIFDOffset, 0);
        EXPECT_NE(opened->parser.segments.ifd1Offset, 0);
      }
    }
  }
  ExifParser p;
  EXPECT_EQ(p.OpenEXIFByFileName("/nonexistent/file.tif", 0, true), NIFEXIF_PARSE_OPEN_FAILED);
}

TEST(ExifParserTest, FreadTagReadsOneElementAsAnInteger) {
  for (bool le : {false, true}) {
    fixture::Tiff t(le);
    // The values cover both places a TIFF keeps them. Three bytes fit in the entry's own four-byte
    // field, while three shorts (6 bytes), two longs (8 bytes) and the six-byte tags are stored
    // elsewhere and reached by an offset.
    const uint32_t ifd = t.addIFD({
        {1, kExifTypeByte, 3, {7, 8, 9}},
        {2, kExifTypeSByte, 1, {0xFE}},
        {3, kExifTypeShort, 3, t.u16({100, 200, 300})},
        {4, kExifTypeSShort, 1, t.u16({0xFFFD})},
        {5, kExifTypeLong, 2, t.u32({70000, 80000})},
        {6, kExifTypeAscii, 6, fixture::Tiff::text("hello")},
        {7, kExifTypeUndefined, 6, {1, 2, 3, 4, 5, 6}},
    });
    t.setIFD0(ifd);
    ExifParser p;
    ASSERT_EQ(p.OpenEXIFByBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), true), 0);
    struct Case {
      uint16_t tag;
      uint32_t index;
      int status;
      uint32_t count;
      int32_t value;
    };
    // Indexes start at 0 and signed types are sign-extended: 0xFFFD gives -3. For the text tag the
    // call succeeds and sets the count but leaves the value at -99. The missing tag 99 returns 1
    // and changes neither output.
    const Case cases[] = {
        {1, 2, 0, 3, 9},       {2, 0, 0, 1, -2},     {3, 2, 0, 3, 300},  {3, 0, 0, 3, 100},
        {4, 0, 0, 1, -3},      {5, 1, 0, 2, 80000},  {6, 0, 0, 6, -99},  {7, 5, 0, 6, 6},
        {99, 0, 1, 1234, -99},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "tag " << c.tag << " le " << le);
      // Starting values that no tag here holds, so an output the call left alone can be told from
      // one it wrote.
      uint32_t count = 1234;
      int32_t value = -99;
      ASSERT_EQ(p.ParseSeek(3), 0);
      EXPECT_EQ(p.FreadTag(ifd, c.tag, count, value, c.index), c.status);
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(p.ParseTell(), 3);  // the position is restored
    }
  }
}

}  // namespace
