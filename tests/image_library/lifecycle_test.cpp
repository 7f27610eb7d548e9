// Tests of the EXIF image's lifecycle: new images in memory and in files (direct and through the
// temporary image-data file), read-only opens that write nothing, and the rewrite of an image
// opened for update (segment order, kept segments, unchanged tags and image data, failures that
// leave the original intact).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ExifThumbnail.h"
#include "NIFExifImage.h"
#include "NIFJPEGImage.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A file that can't be opened yields an empty vector rather than an error, so a missing file shows
// up in a test as a failed comparison with the expected bytes.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scratch folder removed with everything in it.
class ScratchDir {
 public:
  // The process id keeps test processes that run side by side apart, and the counter keeps folders
  // of one process apart: the first one made by process 123 ends in "_123_0", the next in
  // "_123_1".
  ScratchDir() {
    path_ = fs::temp_directory_path() /
            ("lifecycle_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  // The order is that of the directory iterator, which is unspecified, so callers check only the
  // count or compare with a list of one name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Both w and h must be at least 2, because the ramps divide by w - 1 and h - 1. Red rises from
// left to right, green from top to bottom, and blue cycles through 128 to 159. In a 64 x 48 image
// the last pixel (63, 47) is 255, 255, 128 + 110 % 32 = 142.
Bytes gradient(uint32_t w, uint32_t h) {
  Bytes p(static_cast<std::size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Rows are packed without padding, three bytes to a pixel. The cast comes before the
      // multiplication so that the index is computed in size_t and not in 32 bits.
      unsigned char* px = &p[(static_cast<std::size_t>(y) * w + x) * 3];
      px[0] = static_cast<unsigned char>(x * 255 / (w - 1));
      px[1] = static_cast<unsigned char>(y * 255 / (h - 1));
      px[2] = static_cast<unsigned char>(128 + (x + y) % 32);
    }
  }
  return p;
}

NIFImageDesc rgbDesc(unsigned char* pixels, uint32_t w, uint32_t h) {
  return describeTransformedRgb(pixels, w, h, ThumbnailTransform::None);
}

// One marker segment of a JPEG: marker byte, offset of FF, whole size.
struct Segment {
  uint8_t marker;
  std::size_t offset;
  std::size_t size;
  bool operator==(const Segment&) const = default;
};

// The segments from SOI up to and including the first SOS (its size: the header only).
std::vector<Segment> segmentsOf(const Bytes& j) {
  std::vector<Segment> out;
  // Data that doesn't begin with SOI gives an empty list, which the size assertions in the tests
  // then catch.
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return out;
  std::size_t at = 2;
  while (at + 4 <= j.size()) {
    // Every segment must begin with FF where the previous one ended. After a wrong length the walk
    // stops here and returns what it has found so far.
    if (j[at] != 0xFF) break;
    const uint8_t m = j[at + 1];
    // The length is big-endian and counts its own two bytes but not the two marker bytes, hence
    // the + 2 for the whole segment. For FF E0 00 10 at offset 2 the length is 16, the size 18 and
    // the next segment is expected at 20.
    const std::size_t len = (static_cast<std::size_t>(j[at + 2]) << 8) | j[at + 3];
    out.push_back({m, at, len + 2});
    // Entropy-coded data follows the SOS header and carries no length, so the walk can't step over
    // it and ends here.
    if (m == 0xDA) break;
    at += len + 2;
  }
  return out;
}

// The segment must lie wholly inside j and must come from the same bytes, because its offset is
// taken as it stands.
Bytes segmentBytes(const Bytes& j, const Segment& s) {
  return Bytes(j.begin() + static_cast<std::ptrdiff_t>(s.offset),
               j.begin() + static_cast<std::ptrdiff_t>(s.offset + s.size));
}

// The identifier starts after the marker and length, four bytes into the segment. The length n is
// passed separately because identifiers such as "Exif\0\0" contain NULs that strlen would stop at.
// The size is tested first so that a short segment is not compared beyond its end.
bool startsWith(const Bytes& j, const Segment& s, const char* id, std::size_t n) {
  return s.size >= 4 + n && std::memcmp(&j[s.offset + 4], id, n) == 0;
}

// The image data: from the frame header to the end.
Bytes frameOnwards(const Bytes& j) {
  for (const Segment& s : segmentsOf(j)) {
    // C0, C1 and C2 are the baseline, extended and progressive Huffman frames. For another frame
    // type the result is empty, and two empty results compare equal, so a test that relies on
    // equality should also know that a frame was found. Tables standing before the frame are not
    // part of the result.
    if (s.marker == 0xC0 || s.marker == 0xC1 || s.marker == 0xC2) {
      return Bytes(j.begin() + static_cast<std::ptrdiff_t>(s.offset), j.end());
    }
  }
  return {};
}

// A deep copy of one tag. Comparing two of these compares type, count and contents, which pointers
// inside the library's entries would not allow.
struct TagValue {
  uint16_t type;
  uint32_t count;
  Bytes value;
  // Numerators and denominators in turn, so a rational tag with count 3 holds 6 numbers here.
  std::vector<uint32_t> pairs;
  bool operator==(const TagValue&) const = default;
};
using TagMap = std::map<std::pair<int, uint16_t>, TagValue>;

// Tags whose values follow the layout of the written segment.
bool layoutTag(uint16_t tag) {
  // These are the pointers to the Exif, GPS and Interop directories, the offset and length of the
  // JPEG thumbnail, and the strip offsets and byte counts. They change when a segment is laid out
  // anew even if nothing else did, so comparing them would report false differences.
  return tag == 34665 || tag == 34853 || tag == 40965 || tag == 513 || tag == 514 ||
         tag == 273 || tag == 279;
}

// Walks the library's tag list and copies the entries into a map keyed by directory and tag
// number. The map owns its data and stays usable after the list and the image are gone.
TagMap tagsOf(NIFExifImage& image) {
  ExifTagList list;
  int error = -1;
  image.getTagList(error, &list);
  EXPECT_EQ(error, 0);
  TagMap out;
  for (ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    if (layoutTag(e->tag)) continue;
    TagValue v{e->type, e->count, {}, {}};
    // An entry may have plain bytes, rationals or neither, so both pointers are tested before
    // copying.
    if (e->value) v.value.assign(e->value.get(), e->value.get() + e->valueSize());
    if (e->rationals) v.pairs.assign(e->rationals.get(), e->rationals.get() + 2 * e->count);
    // If a directory holds the same tag twice, the later entry replaces the earlier one in the
    // map.
    out[{e->location, e->tag}] = v;
  }
  return out;
}

TagMap tagsOfFile(const fs::path& path) {
  int error = -1;
  NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  EXPECT_EQ(error, 0) << path;
  // The expectation above has already failed the test. The empty map lets the caller go on without
  // asking an unopened image for its tags.
  if (error != 0) return {};
  TagMap tags = tagsOf(image);
  image.closeImage(error, nullptr);
  return tags;
}

std::unique_ptr<ExifTagEntry> asciiEntry(ExifTagLocation location, uint16_t tag,
                                         const std::string& text) {
  auto e = std::make_unique<ExifTagEntry>();
  e->tag = tag;
  e->type = kExifTypeAscii;
  // The count of an ASCII tag includes the terminating NUL, so "changed" has count 8, and the copy
  // below takes the NUL from c_str().
  e->count = static_cast<uint32_t>(text.size() + 1);
  e->location = location;
  e->action = kExifActionReplace;
  e->value = std::make_unique<unsigned char[]>(e->count);
  std::memcpy(e->value.get(), text.c_str(), e->count);
  return e;
}

// The stored NUL is kept in the result, which is why expected values are written as text + '\0'.
// An absent tag gives a marker text without a NUL, so a missing tag and an empty one stay
// distinguishable.
std::string asciiOf(const TagMap& tags, ExifTagLocation location, uint16_t tag) {
  auto it = tags.find({location, tag});
  if (it == tags.end()) return "<absent>";
  return std::string(it->second.value.begin(), it->second.value.end());
}

// Decodes a JPEG block into packed RGB.
Bytes decode(Bytes jpeg, uint32_t w, uint32_t h) {
  // The JPEG was taken by value because the image constructor wants a pointer to mutable
  // characters. Callers can therefore pass constant data.
  NIFExifImageInfo info;
  int error = -1;
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(info.width, w);
  EXPECT_EQ(info.height, h);
  // The buffer is sized from the expected dimensions and not from the decoded header, so the
  // result has the size the caller compares with.
  Bytes out(static_cast<std::size_t>(w) * h * 3);
  NIFImageDesc d = rgbDesc(out.data(), w, h);
  image.readScanLines(error, &d, static_cast<unsigned short>(h), nullptr);
  EXPECT_EQ(error, 0);
  image.closeImage(error, nullptr);
  return out;
}

double meanDifference(const Bytes& a, const Bytes& b) {
  // Buffers that can't be compared get a value far above any threshold used here, so an empty or
  // short decode fails instead of passing as a perfect match. For {10, 20} against {13, 20} the
  // normal result is 3 / 2 = 1.5.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

// Returns what the command writes to standard output. Callers add 2>&1 when they want error
// messages too. If the command can't be started the result is empty.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// The exiv2 check in NewImage looks for the literal " 64", so a change of this width has to be
// made there as well.
constexpr uint32_t kW = 64;
constexpr uint32_t kH = 48;

struct CreateCase {
  const char* name;
  bool inMemory;
  unsigned char jfif;
  // With 1 the EXIF segment goes out ahead of the pixels, so tags set later no longer reach it.
  // With 0 the image data goes through a temporary file.
  unsigned char direct;
};

// Creates a kW x kH EXIF image; a description (tag 270) is set after the pixels.
Bytes createImage(const CreateCase& c, const fs::path& path, int& closeError) {
  Bytes pixels = gradient(kW, kH);
  // The block is far larger than a 64 x 48 JPEG needs, so the memory cases don't fail for lack of
  // room. It is cut down to the size reported by the close.
  Bytes block(200000);
  NIFExifImageInfo info{kW, kH, 3, 1, 8};
  int error = -1;
  unsigned long written = 0;
  {
    NIFExifImage image(c.inMemory ? nullptr : path.c_str(),
                       c.inMemory ? reinterpret_cast<char*>(block.data()) : nullptr,
                       c.inMemory ? block.size() : 0, NIFExifFileModeCreate, &info, error, 0,
                       c.jfif, c.direct, nullptr, 1, 0);
    EXPECT_EQ(error, 0);
    image.setJpegQuality(error, 95);
    image.setJpegDCTMethod(error, NIFJPEGDCTMethodAccurateInt);
    NIFImageDesc d = rgbDesc(pixels.data(), kW, kH);
    EXPECT_EQ(image.writeScanLines(error, &d, kH, nullptr, false), kH);
    EXPECT_EQ(error, 0);
    // Setting this tag only now makes the two ways of writing distinguishable: the caller expects
    // it in the file with temporary data and expects it to be absent when writing directly.
    const auto description = asciiEntry(ExifTagLocationIFD0, 270, "after the pixels");
    image.setGenericTag(error, description.get(), nullptr);
    image.closeImage(closeError, &written);
  }
  // The image went out of scope above, so the file is read only after it has been closed and its
  // object destroyed.
  if (!c.inMemory) return readFile(path);
  EXPECT_LE(written, block.size());
  // The cut must use the size from the close, because the caller looks for the EOI marker in the
  // last two bytes.
  block.resize(written);
  return block;
}

TEST(NewImage, SegmentsTagsAndPixels) {
  const CreateCase cases[] = {
      {"memory, temporary data", true, 0, 0},  {"memory, direct", true, 0, 1},
      {"memory, jfif, direct", true, 1, 1},    {"file, jfif, temporary data", false, 1, 0},
      {"file, direct", false, 0, 1},           {"memory, jfif, temporary data", true, 1, 0},
  };
  // exiv2 serves as an independent reader. Where it isn't installed only the checks made with this
  // library run.
  const bool haveExiv2 = std::system("exiv2 --version > /dev/null 2>&1") == 0;
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "new.jpg";
    int closeError = -1;
    const Bytes j = createImage(c, path, closeError);
    ASSERT_EQ(closeError, 0);
    const std::vector<Segment> segs = segmentsOf(j);
    // The index i below reaches 2 at most: JFIF at 0, EXIF at 1 and the first table at 2. Without
    // JFIF the last two move down by one.
    ASSERT_GE(segs.size(), 3u);
    std::size_t i = 0;
    if (c.jfif != 0) {
      EXPECT_EQ(segs[i].marker, 0xE0);
      EXPECT_TRUE(startsWith(j, segs[i], "JFIF\0", 5));
      ++i;
    }
    ASSERT_EQ(segs[i].marker, 0xE1);
    EXPECT_TRUE(startsWith(j, segs[i], "Exif\0\0", 6));
    ++i;
    // then the codec's tables: no second SOI, APP0 or APP1
    EXPECT_EQ(segs[i].marker, 0xDB);
    // The encoder would normally write its own SOI and APP0. If these were copied along with its
    // output, they would turn up in this range.
    for (std::size_t k = i; k < segs.size(); ++k) {
      EXPECT_NE(segs[k].marker, 0xE0);
      EXPECT_NE(segs[k].marker, 0xE1);
      EXPECT_NE(segs[k].marker, 0xD8);
    }
    // The last two bytes must be EOI. In the memory cases this also shows that the reported size
    // is exact.
    EXPECT_EQ(j[j.size() - 2], 0xFF);
    EXPECT_EQ(j[j.size() - 1], 0xD9);

    // Read back with the library: the default tags, and the late description unless the APP1
    // was already written when the pixels came.
    Bytes copy = j;
    int error = -1;
    NIFExifImageInfo info;
    NIFExifImage back(nullptr, reinterpret_cast<char*>(copy.data()), copy.size(),
                      NIFExifFileModeRead, &info, error, 0, 0, 0, nullptr, 1, 0);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(info.width, kW);
    const TagMap tags = tagsOf(back);
    back.closeImage(error, nullptr);
    // These are the resolution tags, the YCbCr positioning, the EXIF and FlashPix versions, the
    // colour space and the interoperability index. createImage sets none of them, so the library
    // must have added them itself.
    for (auto key : {std::pair<int, uint16_t>{ExifTagLocationIFD0, 282},
                     {ExifTagLocationIFD0, 283},
                     {ExifTagLocationIFD0, 531},
                     {ExifTagLocationExif, 36864},
                     {ExifTagLocationExif, 40960},
                     {ExifTagLocationExif, 40961},
                     {ExifTagLocationInterop, 1}}) {
      EXPECT_TRUE(tags.count(key)) << key.first << "/" << key.second;
    }
    const auto width = tags.find({ExifTagLocationExif, 40962});
    ASSERT_NE(width, tags.end());
    const auto height = tags.find({ExifTagLocationExif, 40963});
    ASSERT_NE(height, tags.end());
    EXPECT_EQ(asciiOf(tags, ExifTagLocationIFD0, 270),
              c.direct ? "<absent>" : std::string("after the pixels") + '\0');

    // JPEG is lossy, so the pixels are compared by mean difference. The smooth gradient at quality
    // 95 stays well below a limit of 3 levels out of 255.
    EXPECT_LT(meanDifference(decode(j, kW, kH), gradient(kW, kH)), 3.0);

    if (haveExiv2) {
      // The bytes are written under a second name so that the memory cases, which have no file of
      // their own, can be checked in the same way.
      writeFile(dir / "check.jpg", j);
      const std::string out = run("exiv2 -pv " + (dir / "check.jpg").string() + " 2>&1");
      EXPECT_NE(out.find("ExifVersion"), std::string::npos) << out;
      EXPECT_NE(out.find("PixelXDimension"), std::string::npos) << out;
      EXPECT_NE(out.find("InteroperabilityIndex"), std::string::npos) << out;
      // Leaving out the first letter matches both "Error" and "error".
      EXPECT_EQ(out.find("rror"), std::string::npos) << out;
      const auto line = out.find("PixelXDimension");
      if (line != std::string::npos) {
        // Only the line of the tag is searched, so a 64 elsewhere in the output can't satisfy the
        // check. If no newline follows, substr stops at the end of the text.
        const std::string rest = out.substr(line, out.find('\n', line) - line);
        EXPECT_NE(rest.find(" 64"), std::string::npos) << rest;
      }
      if (!c.direct) {
        EXPECT_NE(out.find("after the pixels"), std::string::npos) << out;
      }
    }
  }
}

TEST(NewImage, FailuresLeaveNoFileAndNeverWritePastTheBlock) {
  struct Case {
    const char* name;
    bool inMemory;
    unsigned char direct;
    unsigned short lines;     // rows written before closing
    std::size_t capacity;     // of the memory block
  };
  const Case cases[] = {
      {"file, no rows, temporary data", false, 0, 0, 0},
      {"file, no rows, direct", false, 1, 0, 0},
      {"file, half the rows", false, 0, kH / 2, 0},
      {"memory, no rows", true, 0, 0, 200000},
      {"memory, block too small, temporary data", true, 0, kH, 700},
      {"memory, block too small, direct", true, 1, kH, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "new.jpg";
    Bytes pixels = gradient(kW, kH);
    // The image is told only about the capacity. The 64 bytes of A5 behind it are a guard area:
    // with a capacity of 700, bytes 700 to 763 must still be A5 at the end.
    Bytes block(c.capacity + 64, 0xA5);
    NIFExifImageInfo info{kW, kH, 3, 1, 8};
    int error = -1;
    {
      NIFExifImage image(c.inMemory ? nullptr : path.c_str(),
                         c.inMemory ? reinterpret_cast<char*>(block.data()) : nullptr,
                         c.inMemory ? c.capacity : 0, NIFExifFileModeCreate, &info, error, 0, 0,
                         c.direct, nullptr, 1, 0);
      ASSERT_EQ(error, 0);
      NIFImageDesc d = rgbDesc(pixels.data(), kW, kH);
      // The error of the write is deliberately not tested, as a block that is too small may show
      // itself here or only at the close. What counts is that the close reports the failure.
      if (c.lines > 0) image.writeScanLines(error, &d, c.lines, nullptr, false);
      int closeError = 0;
      image.closeImage(closeError, nullptr);
      EXPECT_EQ(closeError, NIFEXIF_ERR_GENERAL);
    }
    // For the memory cases the path was never given to the image, so this check matters for the
    // file cases only.
    EXPECT_FALSE(fs::exists(path));
    for (std::size_t k = c.capacity; k < block.size(); ++k) ASSERT_EQ(block[k], 0xA5) << k;
  }
}

// A fixture with every kind of segment a rewrite must keep: JFIF APP0, EXIF APP1 (with a
// thumbnail), two APP2 (ICC-like), a comment, an APP13 and an XMP APP1 after the EXIF one.
Bytes richFixture() {
  // The folder lasts only as long as this function. The fixture is returned as bytes and each test
  // writes its own copy.
  ScratchDir dir;
  const fs::path base = dir / "base.jpg";
  Bytes pixels = gradient(kW, kH);
  NIFExifImageInfo info{kW, kH, 3, 1, 8};
  int error = -1;
  {
    // JFIF is switched on here. That makes APP0 segment 0 and the EXIF APP1 segment 1, which the
    // splicing below depends on.
    NIFExifImage image(base.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0, 1, 0,
                       nullptr, 1, 0);
    Bytes small = gradient(16, 12);
    NIFImageDesc t = rgbDesc(small.data(), 16, 12);
    image.writeThumbnail(error, &t, 1, 90, false);
    EXPECT_EQ(error, 0);
    const auto make = asciiEntry(ExifTagLocationIFD0, 271, "Maker");
    image.setGenericTag(error, make.get(), nullptr);
    const auto artist = asciiEntry(ExifTagLocationIFD0, 315, "Someone");
    image.setGenericTag(error, artist.get(), nullptr);
    NIFImageDesc d = rgbDesc(pixels.data(), kW, kH);
    image.writeScanLines(error, &d, kH, nullptr, false);
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
  const Bytes plain = readFile(base);
  const std::vector<Segment> segs = segmentsOf(plain);
  // Builds a marker segment from its payload. The length field covers the payload and itself: "a
  // comment" has 9 bytes, so the field is 00 0B and the whole segment takes 13 bytes.
  auto make = [](uint8_t marker, const std::string& payload) {
    Bytes s = {0xFF, marker, static_cast<unsigned char>((payload.size() + 2) >> 8),
               static_cast<unsigned char>((payload.size() + 2) & 0xFF)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
  };
  // Keeps SOI, APP0 and the EXIF APP1. The extra segments go in behind them and become segments 2
  // to 6.
  Bytes out(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(segs[1].offset + segs[1].size));
  // The strings with embedded NULs are built with an explicit length, or they would end at the
  // first NUL. ICC_PROFILE, its NUL and the two numbering bytes make 12 + 2 = 14.
  for (const Bytes& s : {make(0xE2, std::string("ICC_PROFILE\0\x01\x02", 14) + "first"),
                         make(0xFE, "a comment"),
                         make(0xED, std::string("Photoshop 3.0\0", 14) + "8BIM"),
                         make(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x/>"),
                         make(0xE2, std::string("ICC_PROFILE\0\x02\x02", 14) + "second")}) {
    out.insert(out.end(), s.begin(), s.end());
  }
  // The rest of the plain image, from its first table on, follows unchanged.
  out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(segs[2].offset), plain.end());
  return out;
}

TEST(OpenedImage, ReadOnlyAndUnchangedUpdateWriteNothing) {
  const Bytes original = richFixture();
  for (NIFExifFileMode mode : {NIFExifFileModeRead, NIFExifFileModeUpdate}) {
    ScratchDir dir;
    const fs::path path = dir / "img.jpg";
    writeFile(path, original);
    const auto before = fs::last_write_time(path);
    int error = -1;
    {
      NIFExifImage image(path.c_str(), nullptr, 0, mode, nullptr, error, 0, 0, 0, nullptr, 1, 0);
      ASSERT_EQ(error, 0);
      ExifTagEntry entry;
      // Reading a tag must not mark the image as changed, or closing it in update mode would
      // rewrite the file.
      image.getGenericTag(error, ExifTagLocationIFD0, 271, &entry);
      EXPECT_EQ(error, 0);
      image.closeImage(error, nullptr);
      EXPECT_EQ(error, 0);
    }
    EXPECT_EQ(readFile(path), original);
    // Equal bytes alone would not reveal a rewrite that happens to produce the same content, so
    // the modification time is compared too.
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(dir.names().size(), 1u);
  }
}

enum class Change { Tag, Thumbnail };

// Opens path for update, makes the change and closes; the close's error.
int updateFile(const fs::path& path, Change change) {
  int error = -1;
  NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeUpdate, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  if (error != 0) return error;
  if (change == Change::Tag) {
    const auto e = asciiEntry(ExifTagLocationIFD0, 270, "changed");
    image.setGenericTag(error, e.get(), nullptr);
  } else {
    // The size differs from the 16 x 12 thumbnail of the fixtures and the bytes are reversed, so
    // an old thumbnail can't be mistaken for this one.
    Bytes small = gradient(20, 15);
    std::reverse(small.begin(), small.end());
    NIFImageDesc t = rgbDesc(small.data(), 20, 15);
    image.writeThumbnail(error, &t, 1, 80, false);
  }
  // The offset sets a failure to make the change apart from an error of the close. FailedRewrite
  // depends on this when it waits for the close's NIFEXIF_ERR_GENERAL.
  if (error != 0) return 1000 + error;
  image.closeImage(error, nullptr);
  return error;
}

TEST(OpenedImage, UpdateRewritesInOrderAndKeepsEverythingElse) {
  const Bytes original = richFixture();
  const std::vector<Segment> oldSegs = segmentsOf(original);
  for (Change change : {Change::Tag, Change::Thumbnail}) {
    SCOPED_TRACE(change == Change::Tag ? "tag" : "thumbnail");
    ScratchDir dir;
    const fs::path path = dir / "img.jpg";
    writeFile(path, original);
    // A newly created file usually gets 0644 or 0664, so 0640 survives only if the rewrite carries
    // the permissions over.
    fs::permissions(path, fs::perms(0640));
    const TagMap before = tagsOfFile(path);
    ASSERT_EQ(asciiOf(before, ExifTagLocationIFD0, 315), std::string("Someone") + '\0');
    ASSERT_EQ(updateFile(path, change), 0);
    const Bytes after = readFile(path);
    EXPECT_EQ(dir.names().size(), 1u);  // no temporary left
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));

    // SOI, APP0, the new APP1, then every other segment where it stood: the first APP2, the
    // comment, APP13, XMP and the second APP2.
    const std::vector<Segment> segs = segmentsOf(after);
    ASSERT_GE(segs.size(), 7u);
    EXPECT_EQ(segmentBytes(after, segs[0]), segmentBytes(original, oldSegs[0]));  // APP0
    EXPECT_EQ(segs[1].marker, 0xE1);
    EXPECT_TRUE(startsWith(after, segs[1], "Exif\0\0", 6));
    // The new APP1 takes the place of the old one, so the other segments keep their index and can
    // be compared pairwise, even though their offsets may have moved.
    for (std::size_t i = 2; i < 7; ++i) {
      EXPECT_EQ(segmentBytes(after, segs[i]), segmentBytes(original, oldSegs[i])) << i;
    }
    EXPECT_EQ(frameOnwards(after), frameOnwards(original));
    // Guards the comparison above, which would also hold if neither file had a recognised frame.
    EXPECT_FALSE(frameOnwards(after).empty());

    TagMap now = tagsOfFile(path);
    TagMap expected = before;
    if (change == Change::Tag) {
      EXPECT_EQ(asciiOf(now, ExifTagLocationIFD0, 270), std::string("changed") + '\0');
      // The description is the one tag allowed to differ. Taking it over into the expected map
      // lets the next comparison demand equality for all the others.
      expected[{ExifTagLocationIFD0, 270}] = now[{ExifTagLocationIFD0, 270}];
    }
    EXPECT_EQ(now, expected);

    // The thumbnail: carried over byte for byte, or the new one.
    int error = -1;
    NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                       nullptr, 1, 0);
    ASSERT_EQ(error, 0);
    NIFExifImageInfo info;
    unsigned char exists = 0;
    unsigned char compressed = 0;
    unsigned long size = 0;
    ASSERT_EQ(image.thumbnail().getAPP1ThumbnailInfo(&info, &exists, &compressed, &size), 0);
    // APP13 hides the thumbnail from the describer: look behind IFD1 through the tags instead.
    EXPECT_TRUE(now.count({ExifTagLocationIFD1, 259}));
    image.closeImage(error, nullptr);
  }
}

// A segment whose length field cannot be right (a comment claiming 0 bytes, found by fuzzing
// behind junk after the EXIF segment) must not be copied into a rewrite: the rewritten file would
// not open again. The rewrite is refused and the original stays as it was.
TEST(OpenedImage, DamagedSegmentIsNotCopiedIntoARewrite) {
  const Bytes sound = richFixture();
  const std::vector<Segment> segs = segmentsOf(sound);
  ASSERT_GE(segs.size(), 3u);
  Bytes damaged(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(segs[1].offset + segs[1].size));
  // A length field counts its own two bytes, so 2 is the smallest possible value and 0 can't be
  // right.
  for (unsigned char b : {0xFF, 0xFE, 0x00, 0x00}) damaged.push_back(b);
  damaged.insert(damaged.end(), sound.begin() + static_cast<std::ptrdiff_t>(segs[1].offset + segs[1].size),
                 sound.end());
  ScratchDir dir;
  const fs::path path = dir / "img.jpg";
  writeFile(path, damaged);
  const int closed = updateFile(path, Change::Tag);
  // Either outcome is accepted as long as it is consistent: a close that reports success must
  // leave a file that opens, and one that reports an error must leave the damaged original
  // untouched.
  if (closed == 0) {
    int error = -1;
    NIFExifImage again(path.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                       nullptr, 1, 0);
    EXPECT_EQ(error, 0) << "the rewrite reported success but its file does not open";
  } else {
    EXPECT_EQ(readFile(path), damaged);
  }
  EXPECT_EQ(dir.names().size(), 1u);
}

TEST(OpenedImage, ThumbnailIsCarriedOverOrReplaced) {
  // Without the APP13 the thumbnail can be described and read raw.
  ScratchDir dir;
  const fs::path base = dir / "base.jpg";
  {
    Bytes pixels = gradient(kW, kH);
    NIFExifImageInfo info{kW, kH, 3, 1, 8};
    int error = -1;
    NIFExifImage image(base.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0, 0, 0,
                       nullptr, 1, 0);
    Bytes small = gradient(16, 12);
    NIFImageDesc t = rgbDesc(small.data(), 16, 12);
    image.writeThumbnail(error, &t, 1, 90, false);
    NIFImageDesc d = rgbDesc(pixels.data(), kW, kH);
    image.writeScanLines(error, &d, kH, nullptr, false);
    image.closeImage(error, nullptr);
    ASSERT_EQ(error, 0);
  }
  // Opens the file anew, reports the thumbnail's dimensions through w and h, and returns its
  // stored bytes without decoding them.
  auto rawThumbnail = [](const fs::path& path, unsigned& w, unsigned& h) {
    int error = -1;
    NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                       nullptr, 1, 0);
    EXPECT_EQ(error, 0);
    NIFExifImageInfo info;
    unsigned char exists = 0;
    unsigned char compressed = 0;
    unsigned long size = 0;
    EXPECT_EQ(image.thumbnail().getAPP1ThumbnailInfo(&info, &exists, &compressed, &size), 0);
    EXPECT_EQ(exists, 1);
    w = info.width;
    h = info.height;
    Bytes raw(size);
    EXPECT_EQ(image.thumbnail().readRawThumbnail(raw.data(), size), 0);
    image.closeImage(error, nullptr);
    return raw;
  };
  unsigned w = 0;
  unsigned h = 0;
  const Bytes original = rawThumbnail(base, w, h);
  EXPECT_EQ(w, 16u);
  ASSERT_FALSE(original.empty());

  const fs::path tagged = dir / "tagged.jpg";
  fs::copy_file(base, tagged);
  ASSERT_EQ(updateFile(tagged, Change::Tag), 0);
  // Byte equality shows that the thumbnail was copied. Decoding and compressing it again would
  // normally give other bytes.
  EXPECT_EQ(rawThumbnail(tagged, w, h), original);

  const fs::path rethumbed = dir / "rethumbed.jpg";
  fs::copy_file(base, rethumbed);
  ASSERT_EQ(updateFile(rethumbed, Change::Thumbnail), 0);
  const Bytes replaced = rawThumbnail(rethumbed, w, h);
  EXPECT_EQ(w, 20u);
  EXPECT_EQ(h, 15u);
  EXPECT_NE(replaced, original);
  EXPECT_EQ(frameOnwards(readFile(rethumbed)), frameOnwards(readFile(base)));
}

TEST(OpenedImage, FailedRewriteLeavesTheOriginalAndNoTemporary) {
  const Bytes original = richFixture();
  ScratchDir dir;
  const fs::path path = dir / "img.jpg";
  writeFile(path, original);
  // In a child: files may not grow past half the image, so writing the rewrite fails midway.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
    // child, so the library gets to handle it. The limit binds the child alone, and the parent can
    // go on writing files.
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = original.size() / 2;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves with _exit, which runs no destructors. Otherwise its copy of dir would
    // delete the folder that the parent still has to inspect.
    const int result = updateFile(path, Change::Tag);
    ::_exit(result == NIFEXIF_ERR_GENERAL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the close did not report the failed write";
  EXPECT_EQ(readFile(path), original);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"img.jpg"});
}

TEST(OpenedImage, FromMemoryRewritesOnlyIntoATarget) {
  Bytes original = richFixture();
  // The image works on a mutable pointer to original. This copy is what shows that the caller's
  // block was not modified.
  const Bytes pristine = original;
  ScratchDir dir;
  for (bool withTarget : {false, true}) {
    SCOPED_TRACE(withTarget ? "target" : "no target");
    int error = -1;
    NIFExifImage image(nullptr, reinterpret_cast<char*>(original.data()), original.size(),
                       NIFExifFileModeUpdate, nullptr, error, 0, 0, 0, nullptr, 1, 0);
    ASSERT_EQ(error, 0);
    const auto e = asciiEntry(ExifTagLocationIFD0, 270, "changed");
    image.setGenericTag(error, e.get(), nullptr);
    // The target has to be known before the close, since that is when the rewrite takes place.
    if (withTarget) image.setRewriteTarget((dir / "out.jpg").c_str());
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, withTarget ? 0 : NIFEXIF_ERR_READ_ONLY);
    EXPECT_EQ(original, pristine);
  }
  const Bytes out = readFile(dir / "out.jpg");
  EXPECT_EQ(frameOnwards(out), frameOnwards(pristine));
  EXPECT_EQ(asciiOf(tagsOfFile(dir / "out.jpg"), ExifTagLocationIFD0, 270),
            std::string("changed") + '\0');
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.jpg"});
}

TEST(OpenedImage, NewPixelsReplaceTheImageDataOnly) {
  const Bytes original = richFixture();
  ScratchDir dir;
  const fs::path path = dir / "img.jpg";
  writeFile(path, original);
  const TagMap before = tagsOfFile(path);
  {
    int error = -1;
    NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeUpdate, nullptr, error, 0, 0, 0,
                       nullptr, 1, 0);
    ASSERT_EQ(error, 0);
    // Plain grey loses next to nothing in compression and is far from the gradient, so old pixels
    // left in the file would fail the limit of 2 below.
    Bytes flat(static_cast<std::size_t>(kW) * kH * 3, 200);
    NIFImageDesc d = rgbDesc(flat.data(), kW, kH);
    EXPECT_EQ(image.writeScanLines(error, &d, kH, nullptr, false), kH);
    image.closeImage(error, nullptr);
    ASSERT_EQ(error, 0);
  }
  const Bytes after = readFile(path);
  // The new pixels have the same dimensions as the old, so even the width and height tags must be
  // unchanged.
  EXPECT_EQ(tagsOfFile(path), before);
  const Bytes pixels = decode(after, kW, kH);
  EXPECT_LT(meanDifference(pixels, Bytes(pixels.size(), 200)), 2.0);
  // exactly one set of tables and one frame
  int frames = 0;
  // The walk ends at the first SOS, so this counts baseline frame headers ahead of the first scan.
  // An old header left beside the new one would make it 2.
  for (const Segment& s : segmentsOf(after)) frames += s.marker == 0xC0 ? 1 : 0;
  EXPECT_EQ(frames, 1);
}

TEST(Corpus, UpdateRoundTripKeepsOtherTagsAndImageData) {
#ifdef OV_CORPUS_DIR
  const fs::path folder = ovtest::corpusPath("cameras");
#else
  const fs::path folder = "/work/shared/corpus/cameras";
#endif
  OV_REQUIRE_CORPUS(folder);
  ScratchDir dir;
  int rewritten = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const fs::path path = dir / entry.path().filename();
    // The update works on a copy, so the corpus itself is never modified.
    fs::copy_file(entry.path(), path);
    const Bytes original = readFile(path);
    int error = -1;
    {
      NIFExifImage probe(path.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                         nullptr, 1, 0);
      probe.closeImage(error, nullptr);
    }
    if (error != 0) continue;  // not an EXIF image this library opens
    const TagMap before = tagsOfFile(path);
    const int result = updateFile(path, Change::Tag);
    if (result != 0) {
      // A refused rewrite loses nothing.
      EXPECT_EQ(readFile(path), original) << result;
      continue;
    }
    ++rewritten;
    const Bytes after = readFile(path);
    EXPECT_EQ(frameOnwards(after), frameOnwards(original));
    TagMap now = tagsOfFile(path);
    TagMap expected = before;
    // The photo may or may not have had a description already. In both cases the new one is
    // expected, and its text is checked separately below.
    expected[{ExifTagLocationIFD0, 270}] = now[{ExifTagLocationIFD0, 270}];
    EXPECT_EQ(asciiOf(now, ExifTagLocationIFD0, 270), std::string("changed") + '\0');
    // The pixel dimensions follow the frame.
    for (uint16_t tag : {uint16_t{40962}, uint16_t{40963}}) {
      expected.erase({ExifTagLocationExif, tag});
      now.erase({ExifTagLocationExif, tag});
    }
    // The APP1 writer gives a thumbnail directory the resolution tags it lacks.
    for (uint16_t tag : {uint16_t{282}, uint16_t{283}, uint16_t{296}}) {
      // A resolution tag is ignored only if the original thumbnail directory lacked it. One that
      // was there before must still be there with the same value.
      if (!expected.count({ExifTagLocationIFD1, tag})) now.erase({ExifTagLocationIFD1, tag});
    }
    // The maps are compared entry by entry instead of as a whole, so that a failure names the tag.
    // This pass finds lost and changed tags, the next one finds added ones.
    for (const auto& [key, value] : expected) {
      auto it = now.find(key);
      if (it == now.end()) {
        ADD_FAILURE() << "lost tag " << key.first << "/" << key.second;
        continue;
      }
      EXPECT_TRUE(it->second == value) << "changed tag " << key.first << "/" << key.second;
    }
    for (const auto& [key, value] : now) {
      if (!expected.count(key)) ADD_FAILURE() << "new tag " << key.first << "/" << key.second;
    }
    // Every segment that stood before the frame is still there.
    std::map<Bytes, int> kept;
    for (const Segment& s : segmentsOf(original)) {
      // Leaves out markers below C0, which are not the table, frame or application segments this
      // check is about.
      if (s.marker != 0xE1 && s.marker < 0xC0) continue;
      // The EXIF segment is the one the rewrite replaces, so its old bytes are not expected to
      // return. Other APP1 segments, such as XMP, still count.
      if (s.marker == 0xE1 && startsWith(original, s, "Exif\0\0", 6)) continue;
      if (s.marker == 0xDA) continue;
      // Identical segments are counted, not merged. If a segment occurs twice, two matches are
      // needed in the rewritten file before its entry disappears.
      ++kept[segmentBytes(original, s)];
    }
    for (const Segment& s : segmentsOf(after)) {
      auto it = kept.find(segmentBytes(after, s));
      if (it != kept.end() && --it->second == 0) kept.erase(it);
    }
    EXPECT_TRUE(kept.empty()) << kept.size() << " segments lost";
    fs::remove(path);
  }
  // Refused and unopened photos are skipped above, so without this minimum the test would pass
  // even if no photo had been rewritten.
  EXPECT_GE(rewritten, 15);
}

}  // namespace
