// What a tag rewrite (an image opened for update) and a lossless rotation carry of a camera
// file's metadata, checked with the library and with the readers other tools use (exiftool and
// exiv2): entries of an unknown type, an EXIF segment near the size limit, frames of every coding
// process, thumbnails described in unusual ways, and the XMP packet kept beside the EXIF data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include "ExifAPP1Writer.h"
#include "ExifTagList.h"
#include "TiffFixture.h"
#include "nifexif.h"
#include "support/Corpus.h"
#include "support/Process.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::Entry;
using fixture::Tiff;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// How the main image is coded.
enum class Coding { Baseline, Extended, Arithmetic, ArithmeticProgressive };

// A width x height picture (a colour ramp, so a turn shows) coded as asked. Extended sequential
// comes from quantisation values above 255, which baseline cannot hold.
Bytes encode(int width, int height, Coding coding, int quality = 85) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, coding == Coding::Extended ? 2 : quality, coding != Coding::Extended);
  if (coding == Coding::Arithmetic || coding == Coding::ArithmeticProgressive) c.arith_code = TRUE;
  if (coding == Coding::ArithmeticProgressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<unsigned char>(255 * x / std::max(1, width - 1));
      row[3 * x + 1] = static_cast<unsigned char>(255 * y / std::max(1, height - 1));
      row[3 * x + 2] = 60;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

// The frame marker code of a JPEG (0 when there is none before the scan).
uint8_t frameCode(const Bytes& f) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF) {
    const uint8_t m = f[pos + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
    if (m == 0xDA) return 0;
    pos += 2 + (static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3]);
  }
  return 0;
}

// `jpeg` with `segments` right after its start of image (and its JFIF APP0, when it has one).
Bytes withSegments(const Bytes& jpeg, const std::vector<Bytes>& segments) {
  std::size_t at = 2;
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at += 2 + (jpeg[4] << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

// What a camera file of the test holds.
struct CameraFile {
  int width = 48, height = 32;
  Coding coding = Coding::Baseline;
  int orientation = 6;
  bool unknownTypeEntry = false;     // IFD0's fifth entry has type 0
  std::size_t userCommentSize = 8;   // bytes of the Exif IFD's UserComment
  bool thumbnail = true;             // a JPEG thumbnail behind IFD1
  bool compressionTag = true;        // IFD1 states Compression 6
  uint16_t garbageInteropEntries = 0;  // an Interoperability IFD of this many junk entries
  std::string xmp;                   // an XMP packet in a second APP1 (none when empty)
  bool cameraTags = true;            // Make, Model, DateTimeOriginal, the pixel dimensions
  int unpaddedOddValues = 0;         // ASCII values of 5 bytes packed without padding
};

const Bytes& thumbnailJpeg() {
  static const Bytes t = encode(16, 12, Coding::Baseline, 75);
  return t;
}

// The EXIF APP1 segment (marker and length included) of such a file.
Bytes exifSegment(const CameraFile& f) {
  Tiff t(true);
  Bytes comment = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
  comment.resize(std::max<std::size_t>(f.userCommentSize, 8), 'c');
  uint32_t interop = 0;
  if (f.garbageInteropEntries != 0) {
    // Junk as a damaged file has it: known and unknown types, counts that point anywhere.
    std::vector<Entry> junk;
    for (uint16_t i = 0; i < f.garbageInteropEntries; ++i) {
      const auto type = static_cast<uint16_t>(i % 14);
      junk.push_back(Entry{static_cast<uint16_t>(0x3000 + i * 7), type, 1u + i % 3, {},
                           true, 0x10u + i});
    }
    interop = t.addIFD(junk);
  }
  std::vector<Entry> exifEntries = {{36864, 7, 4, {'0', '2', '3', '0'}}};
  if (f.cameraTags) exifEntries.push_back({36867, 2, 20, Tiff::text("2020:01:02 03:04:05")});
  exifEntries.push_back({37510, 7, static_cast<uint32_t>(comment.size()), comment});
  if (f.cameraTags) {
    exifEntries.push_back({40962, 4, 1, t.u32({static_cast<uint32_t>(f.width)})});
    exifEntries.push_back({40963, 4, 1, t.u32({static_cast<uint32_t>(f.height)})});
  }
  if (interop != 0) exifEntries.push_back({40965, 4, 1, t.u32({interop})});
  const std::size_t packedFrom = exifEntries.size();
  for (int i = 0; i < f.unpaddedOddValues; ++i) {
    exifEntries.push_back({static_cast<uint16_t>(0xEA00 + i), 2, 5, {}, true, 0});
  }
  const uint32_t exif = t.addIFD(exifEntries);
  for (int i = 0; i < f.unpaddedOddValues; ++i) {
    // one after the other, as some writers store them: odd offsets
    t.patch32(Tiff::fieldOf(exif, packedFrom + static_cast<std::size_t>(i)),
              static_cast<uint32_t>(t.bytes.size()));
    const Bytes value = Tiff::text("abcd");
    t.bytes.insert(t.bytes.end(), value.begin(), value.end());
  }
  const uint32_t gps = t.addIFD({{0, 1, 4, {2, 3, 0, 0}},
                                 {1, 2, 2, Tiff::text("N")},
                                 {2, 5, 3, t.rationals({{51, 1}, {30, 1}, {0, 1}})}});
  uint32_t ifd1 = 0;
  if (f.thumbnail) {
    std::vector<Entry> e;
    if (f.compressionTag) e.push_back({259, 3, 1, t.u16({6})});
    e.push_back({513, 4, 1, {}, true, 0});
    e.push_back({514, 4, 1, t.u32({static_cast<uint32_t>(thumbnailJpeg().size())})});
    ifd1 = t.addIFD(e);
    const std::size_t field = Tiff::fieldOf(ifd1, f.compressionTag ? 1 : 0);
    t.patch32(field, static_cast<uint32_t>(t.bytes.size()));
    t.bytes.insert(t.bytes.end(), thumbnailJpeg().begin(), thumbnailJpeg().end());
  }
  std::vector<Entry> ifd0;
  if (f.cameraTags) {
    ifd0.push_back({271, 2, 7, Tiff::text("Camera")});
    ifd0.push_back({272, 2, 7, Tiff::text("Model1")});
  }
  ifd0.push_back({274, 3, 1, t.u16({static_cast<uint16_t>(f.orientation)})});
  ifd0.push_back({282, 5, 1, t.rationals({{72, 1}})});
  // An entry of no known type, where a camera put it: after tags of higher number.
  if (f.unknownTypeEntry) ifd0.push_back({0x00FE, 0, 1, {1, 2, 3, 4}});
  ifd0.push_back({283, 5, 1, t.rationals({{72, 1}})});
  ifd0.push_back({296, 3, 1, t.u16({2})});
  ifd0.push_back({34665, 4, 1, t.u32({exif})});
  ifd0.push_back({34853, 4, 1, t.u32({gps})});
  t.setIFD0(t.addIFD(ifd0, ifd1));
  return fixture::segment(0xE1, fixture::exifPayload(t.bytes));
}

Bytes xmpSegment(const std::string& packet) {
  static const char kId[] = "http://ns.adobe.com/xap/1.0/";
  Bytes payload(kId, kId + sizeof kId);  // with its zero byte
  payload.insert(payload.end(), packet.begin(), packet.end());
  return fixture::segment(0xE1, payload);
}

Bytes cameraFile(const CameraFile& f) {
  std::vector<Bytes> segments = {exifSegment(f)};
  if (!f.xmp.empty()) segments.push_back(xmpSegment(f.xmp));
  return withSegments(encode(f.width, f.height, f.coding), segments);
}

// A scratch folder removed with everything in it.
class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("exif_metadata_carry_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Handle {
  NIFExifImageHandle h;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int status = 0;
  Handle(const fs::path& p, NIFOpenMode mode) {
    status = NIFEXIF_OpenByFileName(p.c_str(), &type, &info, mode, &h);
  }
  ~Handle() { close(); }
  int close() { return NIFEXIF_Close(&h, nullptr); }
};

// A tag rewrite in place: ImageDescription set, the file rewritten when the handle closes.
int rewriteWithNewTag(const fs::path& file) {
  Handle h(file, NIFOpenModeReadWrite);
  if (h.status != NIFEXIF_OK) return h.status;
  if (h.type != NIFExifFileTypeExif) return -100;
  const char text[] = "rewritten";
  ExifTagEntry* e = ExifTagList::createTagEntry(270, kExifTypeAscii, sizeof text,
                                                ExifTagLocationIFD0, text, nullptr);
  int rc = NIFEXIF_SetGenericTag(&h.h, e);
  ExifTagList::freeTagEntry(e);
  if (rc != NIFEXIF_OK) return rc;
  return h.close();
}

int rotateCopy(const fs::path& in, const fs::path& out, int rotation = 0) {
  Handle h(in, NIFOpenModeReadOnly);
  if (h.status != NIFEXIF_OK) return h.status;
  return NIFEXIF_RotateToFile(&h.h, rotation, out.c_str(), true, nullptr);
}

// The checks against other tools need them; under CI a missing one fails the test.
#define REQUIRE_PEERS()                                                                      \
  do {                                                                                       \
    for (const char* peer : {"exiftool", "exiv2"}) {                                          \
      if (ovtest::onPath(peer)) continue;                                                    \
      if (ovtest::runningInCI()) GTEST_FAIL() << peer << " is not installed under CI";       \
      GTEST_SKIP() << peer << " is not installed (scripts/install-deps --with-peers)";       \
    }                                                                                        \
  } while (0)

// exiftool's reading: the named tags' values (print conversion off, "-" when absent), and the
// warnings its validation gives.
struct ExiftoolRead {
  std::map<std::string, std::string> values;
  std::string warnings;
};

ExiftoolRead exiftool(const fs::path& file) {
  static const std::vector<std::string> kTags = {
      "IFD0:Make",          "IFD0:Model",         "IFD0:Orientation",  "ExifIFD:DateTimeOriginal",
      "ExifIFD:UserComment", "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight",
      "GPS:GPSLatitudeRef", "IFD1:ThumbnailLength", "XMP-tiff:Orientation",
      "XMP-exif:ExifImageWidth", "XMP-exif:ExifImageHeight"};
  std::vector<std::string> args = {"exiftool", "-n", "-T"};
  for (const std::string& t : kTags) args.push_back("-" + t);
  args.push_back(file.string());
  int status = 0;
  std::string line = ovtest::runForOutput(args, status);
  ExiftoolRead r;
  std::size_t at = 0;
  for (const std::string& t : kTags) {
    const std::size_t end = line.find_first_of("\t\n", at);
    r.values[t] = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? line.size() : end + 1;
  }
  r.warnings = ovtest::runForOutput({"exiftool", "-validate", "-warning", "-a", file.string()},
                                    status);
  return r;
}

// The thumbnail exiftool extracts (empty when it finds none).
Bytes exiftoolThumbnail(const fs::path& file) {
  int status = 0;
  const std::string b = ovtest::runForOutput({"exiftool", "-b", "-ThumbnailImage", file.string()},
                                             status);
  return Bytes(b.begin(), b.end());
}

std::string exiv2(const fs::path& file) {
  int status = 0;
  return ovtest::runForOutput({"exiv2", "-pv", file.string()}, status);
}

// Whether exiv2's listing has a line for group.tag whose value is `value`.
bool exiv2Has(const std::string& listing, const std::string& group, const std::string& tag,
              const std::string& value) {
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, g, t;
    fields >> number >> g >> t;
    if (g == group && t == tag && line.size() >= value.size() &&
        line.compare(line.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

// The library's reading of a file: entry count of a location, and the unwritable entries.
struct LibraryRead {
  int status = 0;
  std::map<int, int> entries;
  uint32_t unwritable = 0;
  short orientation = 0;
};

LibraryRead library(const fs::path& file) {
  LibraryRead r;
  Handle h(file, NIFOpenModeReadOnly);
  r.status = h.status;
  if (h.status != NIFEXIF_OK || h.type != NIFExifFileTypeExif) {
    if (r.status == NIFEXIF_OK) r.status = -100;
    return r;
  }
  ExifTagList list;
  NIFEXIF_GetTagList(&h.h, &list);
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e; e = list.getNextTagEntry(e)) {
    ++r.entries[e->location];
  }
  NIFEXIF_GetUnwritableEntryCount(&h.h, &r.unwritable);
  NIFEXIF_GetRotation(&h.h, r.orientation);
  return r;
}

// An entry of unknown type is never written, and everything else of the file is still read by
// every reader, after a tag rewrite and after a rotation.
TEST(MetadataCarry, UnknownTypeEntryIsLeftOutAndHidesNothing) {
  REQUIRE_PEERS();
  Scratch dir;
  CameraFile f;
  f.unknownTypeEntry = true;
  const fs::path source = dir / "camera.jpg";
  writeFile(source, cameraFile(f));
  const LibraryRead before = library(source);
  ASSERT_EQ(before.status, 0);
  EXPECT_EQ(before.unwritable, 1u);
  const ExiftoolRead original = exiftool(source);
  ASSERT_EQ(original.values.at("IFD0:Make"), "Camera") << original.warnings;

  struct Case {
    const char* name;
    bool rotate;
  };
  for (const Case c : {Case{"rewrite", false}, Case{"rotation", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (std::string(c.name) + ".jpg");
    if (c.rotate) {
      ASSERT_EQ(rotateCopy(source, out), 0);
    } else {
      fs::copy_file(source, out);
      ASSERT_EQ(rewriteWithNewTag(out), 0);
    }
    const LibraryRead after = library(out);
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(after.unwritable, 0u);
    // the IFD0 entries but the unknown one (the rewrite adds ImageDescription)
    EXPECT_EQ(after.entries.at(ExifTagLocationIFD0),
              before.entries.at(ExifTagLocationIFD0) - 1 + (c.rotate ? 0 : 1));
    EXPECT_EQ(after.entries.at(ExifTagLocationGPS), before.entries.at(ExifTagLocationGPS));

    const ExiftoolRead got = exiftool(out);
    EXPECT_EQ(got.warnings.find("Bad format"), std::string::npos) << got.warnings;
    EXPECT_EQ(got.values.at("IFD0:Make"), "Camera");
    EXPECT_EQ(got.values.at("IFD0:Model"), "Model1");
    EXPECT_EQ(got.values.at("IFD0:Orientation"), c.rotate ? "1" : "6");
    EXPECT_EQ(got.values.at("ExifIFD:DateTimeOriginal"), "2020:01:02 03:04:05");
    EXPECT_EQ(got.values.at("GPS:GPSLatitudeRef"), "N");
    EXPECT_NE(got.values.at("IFD1:ThumbnailLength"), "-");
    const std::string listing = exiv2(out);
    EXPECT_TRUE(exiv2Has(listing, "Image", "Make", "Camera")) << listing;
    EXPECT_TRUE(exiv2Has(listing, "Photo", "DateTimeOriginal", "2020:01:02 03:04:05")) << listing;
    EXPECT_TRUE(exiv2Has(listing, "GPSInfo", "GPSLatitudeRef", "N")) << listing;
  }
}

// The writer itself: an unknown type anywhere (a directory, a sub-directory) is counted and not
// written; the entries around it are.
TEST(MetadataCarry, WriterCountsWhatItLeavesOut) {
  ExifTagList ifd0, exif;
  auto add = [](ExifTagList& l, uint16_t tag, uint16_t type, ExifTagLocation loc,
                const void* value) {
    ExifTagEntry* e = ExifTagList::createTagEntry(tag, type, 1, loc, value, nullptr);
    l.mergeTagEntry(*e, kExifActionReplace);
    ExifTagList::freeTagEntry(e);
  };
  const uint16_t one = 1;
  add(ifd0, 274, kExifTypeShort, ExifTagLocationIFD0, &one);
  add(ifd0, 0x0001, 0, ExifTagLocationIFD0, nullptr);
  add(exif, 0x9999, 13, ExifTagLocationExif, nullptr);
  add(exif, 41729, kExifTypeUndefined, ExifTagLocationExif, "\x01");
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.exif = &exif;
  in.addRequiredTags = false;
  Bytes segment;
  ExifAPP1Result result;
  ASSERT_EQ(writeExifAPP1Segment(in, segment, &result), 0);
  EXPECT_EQ(result.entriesLeftOut, 2u);
  EXPECT_EQ(countUnwritableEntries(ifd0) + countUnwritableEntries(exif), 2u);
  // IFD0: orientation and the Exif pointer; the Exif IFD: the one known entry
  const uint8_t* tiff = segment.data() + 10;
  EXPECT_EQ(tiff[8] | tiff[9] << 8, 2);
  const uint32_t exifAt = tiff[8 + 2 + 12 + 8] | tiff[8 + 2 + 12 + 9] << 8;
  EXPECT_EQ(tiff[exifAt] | tiff[exifAt + 1] << 8, 1);
}

}  // namespace

namespace {

// `f` with its EXIF segment made `size` bytes long by its UserComment.
CameraFile withExifSegmentOf(CameraFile f, std::size_t size) {
  f.userCommentSize = 8;
  f.userCommentSize = 8 + size - exifSegment(f).size();
  if (exifSegment(f).size() != size) --f.userCommentSize;  // the comment's padding byte
  return f;
}

// The EXIF APP1 segment of a JPEG file (empty without one).
Bytes exifSegmentOf(const Bytes& file) {
  std::size_t pos = 2;
  while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA) {
    const std::size_t size = 2 + (static_cast<std::size_t>(file[pos + 2]) << 8 | file[pos + 3]);
    if (file[pos + 1] == 0xE1 && pos + 10 <= file.size() &&
        std::memcmp(&file[pos + 4], "Exif\0\0", 6) == 0) {
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos),
                   file.begin() + static_cast<std::ptrdiff_t>(std::min(pos + size, file.size())));
    }
    pos += size;
  }
  return {};
}

// An EXIF segment close to the 64 KiB limit: the rotation leaves out what it would add (then
// the thumbnail) rather than the EXIF data; directories that cannot fit at all make the rotation
// and the rewrite fail alike, with nothing written.
TEST(MetadataCarry, ExifSegmentNearTheLimit) {
  REQUIRE_PEERS();
  Scratch dir;
  // The source lacks every tag the rotation would add, and its segment leaves no room for them.
  CameraFile bare;
  bare.cameraTags = false;
  const CameraFile full = withExifSegmentOf(bare, 65508);
  // The same without thumbnail, whose values a camera packed at odd offsets: the writer's
  // padding makes the directories alone larger than a segment.
  CameraFile packedValues;
  packedValues.thumbnail = false;
  packedValues.unpaddedOddValues = 40;
  const CameraFile packed = withExifSegmentOf(packedValues, 65508);

  struct Case {
    const char* name;
    CameraFile file;
    bool fits;
  };
  for (const Case& c : {Case{"room for the tags only", full, true},
                        Case{"no room for the tags", packed, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / "source.jpg";
    writeFile(source, cameraFile(c.file));
    const Bytes original = readFile(source);
    ASSERT_EQ(exifSegmentOf(original).size(), 65508u);
    const fs::path turned = dir / "turned.jpg";
    const fs::path copy = dir / "copy.jpg";
    fs::remove(turned);
    fs::remove(copy);
    fs::copy_file(source, copy);
    const int rotated = rotateCopy(source, turned);
    const int rewritten = rewriteWithNewTag(copy);
    EXPECT_EQ(readFile(source), original);
    if (!c.fits) {
      EXPECT_EQ(rotated, NIFEXIF_ERR_EXIF_TOO_LARGE);
      EXPECT_EQ(rewritten, NIFEXIF_ERR_EXIF_TOO_LARGE);
      EXPECT_FALSE(fs::exists(turned));
      EXPECT_EQ(readFile(copy), original);
      continue;
    }
    ASSERT_EQ(rotated, 0);
    ASSERT_EQ(rewritten, 0);
    const ExiftoolRead source_ = exiftool(source);
    const ExiftoolRead turned_ = exiftool(turned);
    const ExiftoolRead copy_ = exiftool(copy);
    ASSERT_NE(source_.values.at("ExifIFD:UserComment"), "-");
    for (const ExiftoolRead* r : {&turned_, &copy_}) {
      EXPECT_EQ(r->values.at("ExifIFD:UserComment"), source_.values.at("ExifIFD:UserComment"));
      EXPECT_EQ(r->values.at("GPS:GPSLatitudeRef"), "N");
      EXPECT_NE(r->values.at("IFD1:ThumbnailLength"), "-") << "the thumbnail went first";
    }
    EXPECT_EQ(turned_.values.at("IFD0:Orientation"), "1");
    EXPECT_EQ(copy_.values.at("IFD1:ThumbnailLength"), source_.values.at("IFD1:ThumbnailLength"));
    EXPECT_TRUE(exiv2Has(exiv2(turned), "Image", "Orientation", "1"));
    EXPECT_LE(exifSegmentOf(readFile(turned)).size(), 65537u);
  }
}

}  // namespace

namespace {

// Pixels of a JPEG decoded to RGB (empty when it does not decode).
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};
Decoded decode(const Bytes& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0) {
      d = Decoded{};
    }
  }
  tjDestroy(h);
  return d;
}

// An EXIF file is an EXIF image whatever coding process its frame names: it is turned as its
// orientation tag says and the copy states orientation 1, so no viewer turns it again.
TEST(MetadataCarry, EveryDecodableCodingIsTurnedByItsTag) {
  REQUIRE_PEERS();
  Scratch dir;
  struct Case {
    const char* name;
    Coding coding;
    uint8_t frame;
  };
  for (const Case& c : {Case{"baseline", Coding::Baseline, 0xC0},
                        Case{"extended sequential", Coding::Extended, 0xC1},
                        Case{"arithmetic", Coding::Arithmetic, 0xC9},
                        Case{"arithmetic progressive", Coding::ArithmeticProgressive, 0xCA}}) {
    SCOPED_TRACE(c.name);
    CameraFile f;
    f.coding = c.coding;
    const fs::path source = dir / "source.jpg";
    writeFile(source, cameraFile(f));
    ASSERT_EQ(frameCode(readFile(source)), c.frame);
    {
      Handle h(source, NIFOpenModeReadOnly);
      ASSERT_EQ(h.status, 0);
      EXPECT_EQ(h.type, NIFExifFileTypeExif);
    }
    // as the tag says, and a quarter turn asked for: both give the copy orientation 1
    for (int rotation : {0, 1}) {
      SCOPED_TRACE(rotation);
      const fs::path out = dir / ("turned" + std::to_string(rotation) + ".jpg");
      ASSERT_EQ(rotateCopy(source, out, rotation), 0);
      const LibraryRead back = library(out);
      ASSERT_EQ(back.status, 0);
      EXPECT_EQ(back.orientation, 1);
      const ExiftoolRead got = exiftool(out);
      EXPECT_EQ(got.values.at("IFD0:Orientation"), "1");
      EXPECT_EQ(got.values.at("ExifIFD:ExifImageWidth"), std::to_string(f.height));
      EXPECT_EQ(got.values.at("IFD0:Make"), "Camera");
      EXPECT_TRUE(exiv2Has(exiv2(out), "Image", "Orientation", "1"));
      // the pixels of the reference transform
      const fs::path ref = dir / "ref.jpg";
      int status = 0;
      const std::string turned = ovtest::runForOutput(
          {"jpegtran", "-rotate", "90", "-trim", "-copy", "none", source.string()}, status);
      ASSERT_EQ(status, 0);
      const Decoded want = decode(Bytes(turned.begin(), turned.end()));
      const Decoded have = decode(readFile(out));
      ASSERT_GT(want.width, 0);
      EXPECT_EQ(have.width, want.width);
      EXPECT_EQ(have.height, want.height);
      EXPECT_TRUE(have.rgb == want.rgb);
    }
  }
}

// A frame the codec cannot read (lossless, hierarchical) is refused with its own error; nothing
// is written and the file is not passed off as a plain JPEG whose orientation would be kept.
TEST(MetadataCarry, UndecodableCodingIsRefused) {
  Scratch dir;
  for (uint8_t code : {0xC3, 0xC5, 0xCB}) {
    SCOPED_TRACE(static_cast<int>(code));
    Bytes file = cameraFile(CameraFile{});
    // the same frame header under the other marker
    std::size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos + 1] != 0xC0) {
      pos += 2 + (static_cast<std::size_t>(file[pos + 2]) << 8 | file[pos + 3]);
    }
    ASSERT_LT(pos + 1, file.size());
    ASSERT_EQ(file[pos + 1], 0xC0);
    file[pos + 1] = code;
    const fs::path source = dir / "source.jpg";
    writeFile(source, file);
    Handle h(source, NIFOpenModeReadOnly);
    EXPECT_EQ(h.status, NIFEXIF_ERR_FRAME_UNSUPPORTED);
    EXPECT_NE(std::string(NIFEXIF_ErrorMessage(h.status)), "unknown error");
    const fs::path out = dir / "turned.jpg";
    EXPECT_NE(NIFEXIF_RotateToFile(&h.h, 0, out.c_str(), true, nullptr), 0);
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace

namespace {

// A rewrite carries the file's thumbnail as every reader finds it, and a rotation gives the copy
// one they find: also when IFD1 locates it without a Compression tag, and when a damaged
// Interoperability directory of thousands of junk entries stands beside it.
TEST(MetadataCarry, ThumbnailsOtherReadersFindAreCarried) {
  REQUIRE_PEERS();
  Scratch dir;
  CameraFile noCompression;
  noCompression.compressionTag = false;
  CameraFile junkInterop;
  junkInterop.garbageInteropEntries = 5000;
  struct Case {
    const char* name;
    CameraFile file;
  };
  for (const Case& c : {Case{"no Compression tag", noCompression},
                        Case{"junk Interoperability directory", junkInterop}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / "source.jpg";
    writeFile(source, cameraFile(c.file));
    ASSERT_EQ(exiftoolThumbnail(source), thumbnailJpeg()) << "the source's thumbnail is readable";
    // the junk directory is what a rewrite leaves out, whole
    EXPECT_EQ(library(source).unwritable, c.file.garbageInteropEntries);
    const fs::path copy = dir / "copy.jpg";
    fs::remove(copy);
    fs::copy_file(source, copy);
    ASSERT_EQ(rewriteWithNewTag(copy), 0);
    EXPECT_EQ(exiftoolThumbnail(copy), thumbnailJpeg());
    const std::string listing = exiv2(copy);
    EXPECT_TRUE(exiv2Has(listing, "Thumbnail", "JPEGInterchangeFormatLength",
                         std::to_string(thumbnailJpeg().size())))
        << listing;
    const ExiftoolRead got = exiftool(copy);
    EXPECT_EQ(got.values.at("IFD0:Make"), "Camera");
    EXPECT_EQ(got.values.at("GPS:GPSLatitudeRef"), "N");

    const fs::path turned = dir / "turned.jpg";
    fs::remove(turned);
    ASSERT_EQ(rotateCopy(source, turned), 0);
    const Bytes newThumbnail = exiftoolThumbnail(turned);
    ASSERT_FALSE(newThumbnail.empty());
    const Decoded t = decode(newThumbnail);
    EXPECT_EQ(t.width, 11);  // the 16 x 12 thumbnail's longer side, turned with the image
    EXPECT_EQ(t.height, 16);
  }
}

}  // namespace

namespace {

// The XMP packet a turned copy keeps states the copy's orientation and size, in either form a
// property takes (attribute or element), also when the number of digits changes.
TEST(MetadataCarry, KeptXmpStatesTheTurnedSize) {
  REQUIRE_PEERS();
  Scratch dir;
  CameraFile f;
  f.width = 100;
  f.height = 40;  // 4:2:0: the partial block row goes, the copy is 32 x 100
  f.xmp =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
      "tiff:Orientation=\"6\" exif:PixelXDimension=\"100\">"
      "<exif:PixelYDimension>40</exif:PixelYDimension></rdf:Description></rdf:RDF></x:xmpmeta>"
      "<?xpacket end=\"w\"?>";
  const fs::path source = dir / "source.jpg";
  writeFile(source, cameraFile(f));
  const ExiftoolRead before = exiftool(source);
  ASSERT_EQ(before.values.at("XMP-exif:ExifImageWidth"), "100") << before.warnings;
  ASSERT_EQ(before.values.at("XMP-exif:ExifImageHeight"), "40");
  for (int rotation : {0, 1}) {
    SCOPED_TRACE(rotation);
    const fs::path out = dir / ("turned" + std::to_string(rotation) + ".jpg");
    ASSERT_EQ(rotateCopy(source, out, rotation), 0);
    const ExiftoolRead got = exiftool(out);
    EXPECT_EQ(got.values.at("XMP-tiff:Orientation"), "1");
    EXPECT_EQ(got.values.at("XMP-exif:ExifImageWidth"), "32");
    EXPECT_EQ(got.values.at("XMP-exif:ExifImageHeight"), "100");
    EXPECT_EQ(got.values.at("ExifIFD:ExifImageWidth"), "32");
    EXPECT_EQ(got.values.at("ExifIFD:ExifImageHeight"), "100");
    EXPECT_EQ(got.warnings.find("XMP"), std::string::npos) << got.warnings;
    int status = 0;
    const std::string listing = ovtest::runForOutput({"exiv2", "-px", out.string()}, status);
    EXPECT_NE(listing.find("Xmp.exif.PixelXDimension                     XmpText     2  32\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("Xmp.exif.PixelYDimension                     XmpText     3  100\n"),
              std::string::npos)
        << listing;
  }
}

}  // namespace

namespace {

// A tag rewrite that leaves too little room for the file's thumbnail keeps a smaller copy of it
// (the same picture compressed harder) rather than none.
TEST(MetadataCarry, RewriteShrinksAThumbnailThatNoLongerFits) {
  REQUIRE_PEERS();
  Scratch dir;
  const fs::path copy = dir / "copy.jpg";
  writeFile(copy, cameraFile(withExifSegmentOf(CameraFile{}, 65530)));
  ASSERT_EQ(exifSegmentOf(readFile(copy)).size(), 65530u);
  ASSERT_EQ(rewriteWithNewTag(copy), 0);  // 22 bytes more than the segment can take
  EXPECT_LE(exifSegmentOf(readFile(copy)).size(), 65537u);
  const Bytes thumbnail = exiftoolThumbnail(copy);
  ASSERT_FALSE(thumbnail.empty());
  EXPECT_LT(thumbnail.size(), thumbnailJpeg().size());
  const Decoded small = decode(thumbnail), original = decode(thumbnailJpeg());
  EXPECT_EQ(small.width, original.width);
  EXPECT_EQ(small.height, original.height);
  const ExiftoolRead got = exiftool(copy);
  EXPECT_EQ(got.values.at("IFD0:Make"), "Camera");
  EXPECT_EQ(got.values.at("IFD1:ThumbnailLength"), std::to_string(thumbnail.size()));
  EXPECT_TRUE(exiv2Has(exiv2(copy), "Thumbnail", "JPEGInterchangeFormatLength",
                       std::to_string(thumbnail.size())));
}

}  // namespace
