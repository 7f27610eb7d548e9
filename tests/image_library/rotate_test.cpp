// Lossless rotation: pixels against the reference transform, the new EXIF segment and thumbnail,
// the carried segments and their order, the refusals.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <turbojpeg.h>

#include "support/Corpus.h"
#include "support/Process.h"
#include "support/Skip.h"
#include "ExifAPP1Writer.h"
#include "ExifRotate.h"
#include "ExifTagList.h"
#include "nifexif.h"


namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                          static_cast<std::streamsize>(b.size()));
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // or, decoded raw, four bytes a pixel of a CMYK image
};

// Whether the file has an Adobe APP14 before its first scan (a CMYK image's samples are then
// stored inverted, 0 being full ink).
bool hasAdobeMarker(const Bytes& f) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF && f[pos + 1] != 0xDA) {
    if (f[pos + 1] == 0xEE && pos + 9 <= f.size() && std::memcmp(&f[pos + 4], "Adobe", 5) == 0) {
      return true;
    }
    pos += 2 + (static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3]);
  }
  return false;
}

// Decoded RGB at the largest reduction that keeps the picture at least minSide on its shorter
// side (0: full size). A CMYK or YCCK image is decoded to CMYK and turned into RGB as its Adobe
// marker says (inverted with one, plain without), or kept as CMYK samples when `raw`.
Picture decode(const Bytes& jpeg, int minSide = 0, bool raw = false) {
  Picture p;
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0) {
    int denom = 1;
    if (minSide > 0) {
      while (denom < 8 && std::min(w, hgt) / (denom * 2) >= minSide) denom *= 2;
    }
    p.width = (w + denom - 1) / denom;
    p.height = (hgt + denom - 1) / denom;
    const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
    p.rgb.resize(pixels * (cmyk ? 4 : 3));
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), p.rgb.data(), p.width, 0, p.height,
                      cmyk ? TJPF_CMYK : TJPF_RGB, 0) != 0) {
      p = Picture{};
    } else if (cmyk && !raw) {
      const bool inverted = hasAdobeMarker(jpeg);
      std::vector<unsigned char> rgb(pixels * 3);
      for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char* in = &p.rgb[i * 4];
        const int k = inverted ? in[3] : 255 - in[3];
        for (int c = 0; c < 3; ++c) {
          rgb[i * 3 + c] = static_cast<unsigned char>((inverted ? in[c] : 255 - in[c]) * k / 255);
        }
      }
      p.rgb = std::move(rgb);
    }
  }
  tjDestroy(h);
  return p;
}

// Mean absolute difference of `small` against `large` sampled at small's size.
double meanDifference(const Picture& small, const Picture& large) {
  double sum = 0;
  for (int y = 0; y < small.height; ++y) {
    for (int x = 0; x < small.width; ++x) {
      const int lx = std::min(large.width - 1, (2 * x + 1) * large.width / (2 * small.width));
      const int ly = std::min(large.height - 1, (2 * y + 1) * large.height / (2 * small.height));
      for (int c = 0; c < 3; ++c) {
        sum += std::abs(small.rgb[(static_cast<std::size_t>(y) * small.width + x) * 3 + c] -
                        large.rgb[(static_cast<std::size_t>(ly) * large.width + lx) * 3 + c]);
      }
    }
  }
  return sum / (static_cast<double>(small.width) * small.height * 3);
}

struct Opened {
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int status = 0;
  explicit Opened(const fs::path& p) {
    status = NIFEXIF_OpenByFileName(p.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
  }
  ~Opened() { NIFEXIF_Close(&handle, nullptr); }
  int rotate(int rotation, const fs::path& out, bool trim = true) {
    return NIFEXIF_RotateToFile(&handle, rotation, out.c_str(), trim, nullptr);
  }
  short orientation() {
    short o = -1;
    NIFEXIF_GetRotation(&handle, o);
    return o;
  }
  // location -> tag -> (type, count, value bytes)
  std::map<std::pair<int, int>, std::tuple<int, uint32_t, Bytes>> tags() {
    std::map<std::pair<int, int>, std::tuple<int, uint32_t, Bytes>> m;
    ExifTagList list;
    if (NIFEXIF_GetTagList(&handle, &list) != 0) return m;
    for (ExifTagEntry* e = list.getFirstTagEntry(); e; e = list.getNextTagEntry(e)) {
      Bytes v;
      if (e->value) v.assign(e->value.get(), e->value.get() + e->valueSize());
      m[{e->location, e->tag}] = {e->type, e->count, v};
    }
    return m;
  }
  Bytes thumbnail() {
    unsigned char exists = 0, compressed = 0;
    unsigned long size = 0;
    NIFExifImageInfo ti;
    ti.numComponents = 3;
    if (NIFEXIF_GetAPP1ThumbnailInfo(&handle, &ti, &exists, &compressed, &size) != 0 || !exists) {
      return {};
    }
    Bytes b(size);
    if (NIFEXIF_ReadRawAPP1Thumbnail(&handle, b.data(), size) != 0) return {};
    return b;
  }
};

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("rotate-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The reference transform of the same source.
Bytes reference(const fs::path& source, const std::string& args, const fs::path& out) {
  const std::string cmd = "jpegtran -trim -copy none " + args + " '" + source.string() + "' > '" +
                          out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return readFile(out);
}

const char* jpegtranArgs(int orientation) {
  switch (orientation) {
    case 2: return "-flip horizontal";
    case 3: return "-rotate 180";
    case 4: return "-flip vertical";
    case 5: return "-transpose";
    case 6: return "-rotate 90";
    case 7: return "-transverse";
    case 8: return "-rotate 270";
    default: return "";
  }
}

// The JPEG thumbnail of an EXIF file, located by IFD1's offset and length tags (also where the
// library's thumbnail query declines, as for files with a Photoshop segment).
template <class Tags>
Bytes thumbnailOf(const Bytes& file, const Tags& tags) {
  auto value = [&](int tag) -> uint32_t {
    auto it = tags.find({ExifTagLocationIFD1, tag});
    if (it == tags.end() || std::get<2>(it->second).size() < 4) return 0;
    uint32_t v;
    std::memcpy(&v, std::get<2>(it->second).data(), 4);
    return v;
  };
  const uint32_t offset = value(513), length = value(514);
  static const uint8_t exifId[] = {'E', 'x', 'i', 'f', 0, 0};
  const auto at = std::search(file.begin(), file.end(), std::begin(exifId), std::end(exifId));
  if (at == file.end() || length == 0) return {};
  const std::size_t base = static_cast<std::size_t>(at - file.begin()) + 6;
  if (base + offset + length > file.size()) return {};
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(base + offset),
               file.begin() + static_cast<std::ptrdiff_t>(base + offset + length));
}

using ovtest::onPath;
using ovtest::runForOutput;

// Ends a corpus test whose copies could not be compared with exiv2: a skip with a message, or a
// failure under CI, where the peer must be installed. The other checks have run by then.
#define REQUIRE_EXIV2_RAN()                                                                     \
  do {                                                                                      \
    if (!onPath("exiv2")) {                                                                 \
      if (::ovtest::runningInCI()) GTEST_FAIL() << "exiv2 is not installed under CI";       \
      GTEST_SKIP() << "exiv2 is not installed (scripts/install-deps --with-peers): the "    \
                      "rotated copies were not compared with its listing";                  \
    }                                                                                       \
  } while (0)

// `exiv2 -pv` of a file: each tag's line (a value that spans lines kept whole), split into the
// standard groups and the maker-note groups.
struct Exiv2Listing {
  std::set<std::string> standard, makerNote;
};

Exiv2Listing exiv2Listing(const fs::path& file) {
  int status = 0;
  const std::string text = runForOutput({"exiv2", "-pv", file.string()}, status);
  EXPECT_EQ(status, 0) << "exiv2 -pv " << file.string();
  std::vector<std::string> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0x", 0) == 0 || entries.empty()) {
      entries.push_back(line);
    } else {
      entries.back() += "\n" + line;
    }
  }
  static const std::set<std::string> kStandard = {"Image", "Photo", "Iop", "GPSInfo",
                                                  "Thumbnail"};
  Exiv2Listing listing;
  for (const std::string& e : entries) {
    std::istringstream fields(e);
    std::string tag, group;
    fields >> tag >> group;
    (kStandard.count(group) != 0 ? listing.standard : listing.makerNote).insert(e);
  }
  return listing;
}

// Whether exiv2's line for this tag may differ between a source and its rotated copy: what the
// rotation sets (orientation, pixel dimensions, the new thumbnail's location, size and
// resolution) and the directory pointers, which follow the new layout.
bool changedByRotation(const std::string& entry) {
  std::istringstream fields(entry);
  std::string tag, group;
  fields >> tag >> group;
  static const std::set<std::string> kPointers = {"0x8769", "0x8825", "0xa005"};
  // the new JPEG thumbnail's size, compression (an uncompressed one is replaced), resolution,
  // and where its data lies
  static const std::set<std::string> kThumbnail = {"0x0100", "0x0101", "0x0103", "0x011a",
                                                   "0x011b", "0x0128", "0x0111", "0x0117",
                                                   "0x0201", "0x0202"};
  if (kPointers.count(tag) != 0) return true;
  if (group == "Image") return tag == "0x0112";
  if (group == "Photo") return tag == "0xa002" || tag == "0xa003";
  if (group == "Thumbnail") return kThumbnail.count(tag) != 0;
  return false;
}

// The rotated copy lists, to exiv2, every tag of the source with the same value except those the
// rotation changes; new tags are only the ones the EXIF writer adds when they are missing. Maker
// notes are carried byte for byte, so one that locates its data from the TIFF header reads
// differently once it moves: its lines are reported, not compared.
void checkExiv2Listing(const fs::path& source, const fs::path& rotated) {
  if (!onPath("exiv2")) {
    if (ovtest::runningInCI()) ADD_FAILURE() << "exiv2 is not installed: the tag listing is not compared";
    return;
  }
  const Exiv2Listing before = exiv2Listing(source), after = exiv2Listing(rotated);
  ASSERT_FALSE(before.standard.empty()) << "exiv2 lists no tags of the source";
  for (const std::string& e : before.standard) {
    if (changedByRotation(e)) continue;
    EXPECT_EQ(after.standard.count(e), 1u) << "lost or changed: " << e;
  }
  // Tags the EXIF writer adds when absent, and the dimensions a rotation adds.
  static const std::set<std::string> kAddable = {"0x010f", "0x0110", "0x9003", "0x9004",
                                                 "0xa002", "0xa003"};
  for (const std::string& e : after.standard) {
    if (before.standard.count(e) != 0 || changedByRotation(e)) continue;
    EXPECT_EQ(kAddable.count(e.substr(0, 6)), 1u) << "new: " << e;
  }
  std::size_t differ = 0;
  for (const std::string& e : before.makerNote) differ += after.makerNote.count(e) == 0 ? 1 : 0;
  if (differ != 0) {
    std::cout << source.filename().string() << ": " << differ << " of " << before.makerNote.size()
              << " maker-note lines differ after the rotation\n";
  }
}

// Rotates `source` by its orientation (or a quarter turn when it stands upright) and checks
// everything a rotated copy must be.
void checkRotation(const fs::path& source, const fs::path& dir) {
  SCOPED_TRACE(source.filename().string());
  Opened in(source);
  ASSERT_EQ(in.status, 0);
  if (in.type != NIFExifFileTypeExif) GTEST_SKIP() << "not an EXIF image";
  const short o = in.orientation();
  const bool upright = o < 2 || o > 8;
  const fs::path out = dir / ("turned-" + source.filename().string());
  const int status = in.rotate(upright ? 1 : 0, out);
  ASSERT_EQ(status, 0) << NIFEXIF_ErrorMessage(status);
  const Bytes ref = reference(source, jpegtranArgs(upright ? 6 : o), dir / "ref.jpg");
  ASSERT_FALSE(ref.empty());
  const Bytes produced = readFile(out);
  const Picture got = decode(produced), want = decode(ref);
  ASSERT_GT(got.width, 0);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_TRUE(got.rgb == want.rgb) << "pixels differ from the reference transform";

  Opened res(out);
  ASSERT_EQ(res.status, 0);
  ASSERT_EQ(res.type, NIFExifFileTypeExif);
  EXPECT_EQ(res.orientation(), 1);
  auto before = in.tags();
  auto after = res.tags();
  auto longAt = [&](int tag) -> int64_t {
    auto it = after.find({ExifTagLocationExif, tag});
    if (it == after.end()) return -1;
    const Bytes& v = std::get<2>(it->second);
    if (std::get<0>(it->second) == kExifTypeShort && v.size() >= 2) {
      uint16_t s;
      std::memcpy(&s, v.data(), 2);
      return s;
    }
    uint32_t l = 0;
    if (v.size() >= 4) std::memcpy(&l, v.data(), 4);
    return l;
  };
  EXPECT_EQ(longAt(40962), got.width);
  EXPECT_EQ(longAt(40963), got.height);
  for (const auto& [key, value] : before) {
    const auto [location, tag] = key;
    if (tag == 274 || tag == 40962 || tag == 40963 || tag == 37500) continue;
    // IFD1's tags that locate or describe the thumbnail's data describe the new one
    const int described[] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 513, 514, 530};
    if (location == ExifTagLocationIFD1 && std::count(std::begin(described),
                                                      std::end(described), tag) != 0) {
      continue;
    }
    if (tag == 34665 || tag == 34853 || tag == 40965) continue;  // pointers follow the layout
    auto it = after.find(key);
    ASSERT_NE(it, after.end()) << "tag " << tag << " in " << location << " lost";
    EXPECT_TRUE(it->second == value) << "tag " << tag << " in " << location << " changed";
  }
  checkExiv2Listing(source, out);

  const Bytes thumb = thumbnailOf(produced, after);
  ASSERT_FALSE(thumb.empty()) << "no thumbnail";
  const Picture t = decode(thumb);
  ASSERT_GT(t.width, 0);
  EXPECT_EQ(t.width > t.height, got.width > got.height);
  const Picture reduced = decode(produced, std::min(t.width, t.height));
  EXPECT_LT(meanDifference(t, reduced), 12.0) << "thumbnail not turned like the image";
}

TEST_F(RotateTest, OrientationCorpusMatchesReferenceTransform) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("orientation"));
  for (const auto& e : fs::directory_iterator(ovtest::corpusPath("orientation"))) {
    checkRotation(e.path(), dir);
  }
  REQUIRE_EXIV2_RAN();
}

TEST_F(RotateTest, CameraCorpusMatchesReferenceTransform) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  for (const auto& e : fs::directory_iterator(ovtest::corpusPath("cameras"))) {
    checkRotation(e.path(), dir);
  }
  REQUIRE_EXIV2_RAN();
}

// ---- made pictures ----

Bytes be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes segment(uint8_t marker, const Bytes& payload) {
  Bytes s{0xFF, marker};
  const Bytes len = be16(static_cast<uint32_t>(payload.size() + 2));
  s.insert(s.end(), len.begin(), len.end());
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A gradient JPEG (TurboJPEG writes SOI and a JFIF APP0 first).
Bytes encode(int width, int height, int subsamp) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = static_cast<unsigned char>((x + y) & 0xFF);
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &buf, &size, subsamp, 90, 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// The EXIF APP1 of an image with the given orientation and pixel dimensions.
Bytes exifSegment(int orientation, uint32_t width, uint32_t height) {
  ExifTagList ifd0, exif;
  const uint16_t o = static_cast<uint16_t>(orientation);
  ExifTagEntry* oe =
      ExifTagList::createTagEntry(274, kExifTypeShort, 1, ExifTagLocationIFD0, &o, nullptr);
  ifd0.mergeTagEntry(*oe, kExifActionReplace);
  ExifTagList::freeTagEntry(oe);
  ExifTagEntry* px =
      ExifTagList::createTagEntry(40962, kExifTypeLong, 1, ExifTagLocationExif, &width, nullptr);
  ExifTagEntry* py =
      ExifTagList::createTagEntry(40963, kExifTypeLong, 1, ExifTagLocationExif, &height, nullptr);
  exif.mergeTagEntry(*px, kExifActionReplace);
  exif.mergeTagEntry(*py, kExifActionReplace);
  ExifTagList::freeTagEntry(px);
  ExifTagList::freeTagEntry(py);
  ExifAPP1Input in;
  in.ifd0 = &ifd0;
  in.exif = &exif;
  Bytes seg;
  EXPECT_EQ(writeExifAPP1Segment(in, seg), 0);
  return seg;
}

// Splits a JPEG into SOI, its leading JFIF APP0 and the rest.
struct Split {
  Bytes app0, rest;
};
Split split(const Bytes& jpeg) {
  const std::size_t len = static_cast<std::size_t>(jpeg[4]) << 8 | jpeg[5];
  return {Bytes(jpeg.begin() + 2, jpeg.begin() + 4 + static_cast<std::ptrdiff_t>(len)),
          Bytes(jpeg.begin() + 4 + static_cast<std::ptrdiff_t>(len), jpeg.end())};
}

Bytes exifJpeg(int width, int height, int subsamp, int orientation) {
  const Split s = split(encode(width, height, subsamp));
  return cat({{0xFF, 0xD8}, s.app0, exifSegment(orientation, width, height), s.rest});
}

TEST_F(RotateTest, RotationWinsOverOrientationAndUprightIsNothingToDo) {
  const fs::path src = dir / "six.jpg";
  writeFile(src, exifJpeg(64, 48, TJSAMP_420, 6));
  {
    Opened in(src);
    ASSERT_EQ(in.rotate(3, dir / "out.jpg"), 0);
    const Picture got = decode(readFile(dir / "out.jpg"));
    const Picture want = decode(reference(src, "-rotate 270", dir / "ref.jpg"));
    EXPECT_EQ(got.width, 48);
    EXPECT_EQ(got.height, 64);
    EXPECT_TRUE(got.rgb == want.rgb);
  }
  const fs::path upright = dir / "one.jpg";
  writeFile(upright, exifJpeg(64, 48, TJSAMP_420, 1));
  const Bytes before = readFile(upright);
  Opened in(upright);
  EXPECT_EQ(in.rotate(0, dir / "none.jpg"), NIFEXIF_ERR_NO_TRANSFORM);
  EXPECT_FALSE(fs::exists(dir / "none.jpg"));
  EXPECT_EQ(readFile(upright), before);
  // a plain JPEG has no orientation to follow
  writeFile(dir / "plain.jpg", encode(32, 32, TJSAMP_444));
  Opened plain(dir / "plain.jpg");
  ASSERT_EQ(plain.type, NIFExifFileTypeJPEG);
  EXPECT_EQ(plain.rotate(0, dir / "p0.jpg"), NIFEXIF_ERR_NO_TRANSFORM);
  EXPECT_EQ(plain.rotate(2, dir / "p2.jpg"), 0);
  EXPECT_TRUE(decode(readFile(dir / "p2.jpg")).rgb ==
              decode(reference(dir / "plain.jpg", "-rotate 180", dir / "r2.jpg")).rgb);
}

TEST_F(RotateTest, PartialBlockColumnRefusedWithoutTrimAndDroppedWithIt) {
  const fs::path src = dir / "wide.jpg";
  writeFile(src, exifJpeg(1001, 64, TJSAMP_420, 1));
  Opened in(src);
  EXPECT_EQ(in.rotate(3, dir / "refused.jpg", false), NIFEXIF_ERR_TRIM_REFUSED);
  EXPECT_FALSE(fs::exists(dir / "refused.jpg"));
  ASSERT_EQ(in.rotate(3, dir / "trimmed.jpg", true), 0);
  const Picture got = decode(readFile(dir / "trimmed.jpg"));
  EXPECT_EQ(got.width, 64);
  EXPECT_EQ(got.height, 992);
  Opened res(dir / "trimmed.jpg");
  auto tags = res.tags();
  const Bytes& y = std::get<2>(tags[{ExifTagLocationExif, 40963}]);
  uint32_t v = 0;
  ASSERT_GE(y.size(), 4u);
  std::memcpy(&v, y.data(), 4);
  EXPECT_EQ(v, 992u);
  // a half turn of the same picture needs both edges whole; a quarter turn clockwise only the
  // height, which is whole
  EXPECT_EQ(in.rotate(2, dir / "half.jpg", false), NIFEXIF_ERR_TRIM_REFUSED);
  EXPECT_EQ(in.rotate(1, dir / "quarter.jpg", false), 0);
}

// A JPEG from its first segment that is neither APPn nor a comment: tables, frame and scans.
Bytes imageData(const Bytes& f) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF &&
         ((f[pos + 1] >= 0xE0 && f[pos + 1] <= 0xEF) || f[pos + 1] == 0xFE)) {
    pos += 2 + (static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3]);
  }
  return Bytes(f.begin() + static_cast<std::ptrdiff_t>(std::min(pos, f.size())), f.end());
}

// Every transform of every sampling layout, on pictures whose edge blocks are partial on both
// axes, smaller than one iMCU, and whole, from sequential and progressive sources: the pixels of
// the reference transform, and a file the library reads back upright.
TEST_F(RotateTest, EveryTransformOfEverySamplingMatchesTheReferenceTransform) {
  struct Layout {
    int subsamp;
    const char* name;
  };
  const Layout layouts[] = {{TJSAMP_444, "4:4:4"}, {TJSAMP_422, "4:2:2"},
                            {TJSAMP_420, "4:2:0"}, {TJSAMP_440, "4:4:0"},
                            {TJSAMP_411, "4:1:1"}, {TJSAMP_GRAY, "gray"}};
  struct Size {
    int width, height;
    bool progressive;
  };
  const Size sizes[] = {{77, 45, false}, {77, 45, true}, {12, 6, false}, {64, 32, false}};
  const fs::path src = dir / "src.jpg", out = dir / "out.jpg", ref = dir / "ref.jpg";
  for (const Layout& layout : layouts) {
    for (const Size& size : sizes) {
      for (int o = 2; o <= 8; ++o) {
        SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(size.width) + " x " +
                     std::to_string(size.height) + (size.progressive ? " progressive" : "") +
                     ", orientation " + std::to_string(o));
        writeFile(src, exifJpeg(size.width, size.height, layout.subsamp, o));
        if (size.progressive) {
          const fs::path sequential = dir / "sequential.jpg";
          fs::rename(src, sequential);
          ASSERT_EQ(std::system(("jpegtran -progressive -copy all '" + sequential.string() +
                                 "' > '" + src.string() + "'")
                                    .c_str()),
                    0);
        }
        Opened in(src);
        ASSERT_EQ(in.type, NIFExifFileTypeExif);
        ASSERT_EQ(in.rotate(0, out), 0);
        const Bytes produced = readFile(out), expected = reference(src, jpegtranArgs(o), ref);
        ASSERT_FALSE(expected.empty());
        const Picture got = decode(produced), want = decode(expected);
        if (want.width == 0) {
          // The test's decoder does not take the 1 x 4 sampling that a transposed 4:1:1 has:
          // the tables, frame and scan are compared instead.
          EXPECT_TRUE(imageData(produced) == imageData(expected)) << "differs from the reference";
        } else {
          EXPECT_EQ(got.width, want.width);
          EXPECT_EQ(got.height, want.height);
          EXPECT_TRUE(got.rgb == want.rgb) << "pixels differ from the reference transform";
        }
        Opened res(out);
        EXPECT_EQ(res.orientation(), 1);
      }
    }
  }
}

TEST(RotateRules, TrimNeedFollowsTheEdgesEachTransformMoves) {
  using T = ThumbnailTransform;
  struct Case {
    T t;
    bool partialWidth, partialHeight;
  };
  // which partial edge makes each transform need trimming
  const Case cases[] = {{T::FlipHorizontal, true, false}, {T::FlipVertical, false, true},
                        {T::Transpose, false, false},     {T::Transverse, true, true},
                        {T::Rotate90, false, true},       {T::Rotate180, true, true},
                        {T::Rotate270, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.t));
    EXPECT_EQ(transformNeedsTrim(c.t, 1001, 64, 16, 16), c.partialWidth);
    EXPECT_EQ(transformNeedsTrim(c.t, 64, 1001, 16, 16), c.partialHeight);
    EXPECT_FALSE(transformNeedsTrim(c.t, 1024, 64, 16, 16));
  }
}

TEST(RotateRules, XmpOrientationBecomesOneInPlace) {
  struct Case {
    std::string in, out;
    int changed;
  };
  const Case cases[] = {
      {R"(<x tiff:Orientation="6"/>)", R"(<x tiff:Orientation="1"/>)", 1},
      {R"(<x tiff:Orientation='8' a="3"/>)", R"(<x tiff:Orientation='1' a="3"/>)", 1},
      {"<tiff:Orientation>06</tiff:Orientation>", "<tiff:Orientation>01</tiff:Orientation>", 1},
      {R"(<x tiff:Orientation="1"/>)", R"(<x tiff:Orientation="1"/>)", 0},
      {R"(<x tiff:Orientation="6)", R"(<x tiff:Orientation="6)", 0},  // cut packet: untouched
      {R"(<x exif:Orientation="6"/>)", R"(<x exif:Orientation="6"/>)", 0},
  };
  for (const Case& c : cases) {
    Bytes b = text(c.in);
    EXPECT_EQ(resetXmpOrientation(b), c.changed) << c.in;
    EXPECT_EQ(std::string(b.begin(), b.end()), c.out);
  }
}

TEST_F(RotateTest, WithoutAThumbnailTheNewOneFollowsTheImageSize) {
  struct Case {
    int width, height, subsamp, orientation;
    int thumbWidth, thumbHeight;
  };
  // The size is the source's, turned; edge blocks a transform trims off do not change it.
  const Case cases[] = {
      {200, 120, TJSAMP_444, 6, 115, 192},  // turned to 120 x 200
      {320, 96, TJSAMP_444, 3, 192, 58},
      {96, 64, TJSAMP_444, 1, 192, 128},    // just above 95: 192 although the image is smaller
      {95, 64, TJSAMP_444, 3, 47, 32},      // 95 itself: half of it (the copy is 88 wide)
      {60, 40, TJSAMP_444, 3, 30, 20},      // the copy is 56 x 40
      {40, 60, TJSAMP_444, 8, 30, 20},      // turned to 60 x 40
      {60, 40, TJSAMP_420, 6, 20, 30},      // turned to 32 x 60
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", orientation " +
                 std::to_string(c.orientation) + ", subsampling " + std::to_string(c.subsamp));
    const fs::path src = dir / "plain-exif.jpg", out = dir / "out.jpg";
    writeFile(src, exifJpeg(c.width, c.height, c.subsamp, c.orientation));
    Opened in(src);
    ASSERT_EQ(in.status, 0);
    ASSERT_EQ(in.type, NIFExifFileTypeExif);
    ASSERT_TRUE(in.thumbnail().empty()) << "the source already has a thumbnail";
    // an upright source is turned a half turn, which keeps its size
    ASSERT_EQ(in.rotate(c.orientation == 1 ? 2 : 0, out), 0);
    Opened res(out);
    ASSERT_EQ(res.status, 0);
    unsigned char exists = 0, compressed = 0;
    unsigned long size = 0;
    NIFExifImageInfo ti;
    ti.numComponents = 3;
    ASSERT_EQ(NIFEXIF_GetAPP1ThumbnailInfo(&res.handle, &ti, &exists, &compressed, &size), 0);
    ASSERT_TRUE(exists);
    EXPECT_EQ(ti.width, c.thumbWidth);
    EXPECT_EQ(ti.height, c.thumbHeight);
    const Picture t = decode(res.thumbnail());
    EXPECT_EQ(t.width, c.thumbWidth);
    EXPECT_EQ(t.height, c.thumbHeight);
  }
}

// A four-component JPEG written by the codec: quadrants of red (top left), blue (top right),
// green (bottom left) and white (bottom right), stored as inverted CMYK with an Adobe marker
// (which libjpeg writes right after the start of image) or as plain CMYK without one; YCCK
// needs the marker.
Bytes cmykQuadrants(int width, int height, bool adobe, bool ycck) {
  // C, M, Y, K as plain ink amounts (255 full ink).
  static const unsigned char kInk[4][4] = {
      {0, 255, 255, 0}, {255, 255, 0, 0}, {255, 0, 255, 0}, {0, 0, 0, 0}};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  if (ycck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 95, TRUE);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  Bytes row(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* ink = kInk[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      for (int i = 0; i < 4; ++i) {
        row[static_cast<std::size_t>(x) * 4 + i] = adobe ? 255 - ink[i] : ink[i];
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

TEST_F(RotateTest, CmykImageTurnsWithAnUprightThumbnailInItsOwnColours) {
  struct Case {
    const char* name;
    bool adobe, ycck;
    int width;  // height: half of it
  };
  // The small pictures get their thumbnail from a reduced decode, the large ones (1/8 picture
  // larger than the 192-pixel thumbnail) from the DC terms.
  const Case cases[] = {{"inverted CMYK, Adobe marker", true, false, 128},
                        {"plain CMYK, no Adobe marker", false, false, 128},
                        {"YCCK, Adobe marker", true, true, 128},
                        {"inverted CMYK, Adobe marker, DC terms", true, false, 1600},
                        {"plain CMYK, no Adobe marker, DC terms", false, false, 1600},
                        {"YCCK, Adobe marker, DC terms", true, true, 1600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Orientation 6: the copy is turned upright, the source's top left at its top right.
    const int width = c.width, height = c.width / 2;
    const Bytes plain = cmykQuadrants(width, height, c.adobe, c.ycck);
    ASSERT_EQ(hasAdobeMarker(plain), c.adobe);
    const Bytes file = cat({{0xFF, 0xD8}, exifSegment(6, static_cast<uint32_t>(width),
                                                      static_cast<uint32_t>(height)),
                            Bytes(plain.begin() + 2, plain.end())});
    const fs::path src = dir / "cmyk.jpg", out = dir / "out.jpg";
    writeFile(src, file);
    Opened in(src);
    ASSERT_EQ(in.status, 0);
    ASSERT_EQ(in.type, NIFExifFileTypeExif);
    ASSERT_EQ(in.info.numComponents, 4);
    ASSERT_EQ(in.rotate(0, out), 0);
    const Bytes produced = readFile(out);

    // The samples are the reference transform's; the Adobe marker is there as in the source.
    const Bytes ref = reference(src, "-rotate 90", dir / "ref.jpg");
    ASSERT_FALSE(ref.empty());
    const Picture got = decode(produced, 0, true), want = decode(ref, 0, true);
    ASSERT_EQ(got.width, height);
    ASSERT_EQ(got.height, width);
    EXPECT_TRUE(got.rgb == want.rgb) << "samples differ from the reference transform";
    EXPECT_EQ(hasAdobeMarker(produced), c.adobe);

    Opened res(out);
    ASSERT_EQ(res.status, 0);
    EXPECT_EQ(res.orientation(), 1);
    const Picture t = decode(res.thumbnail());
    ASSERT_GT(t.width, 0) << "no thumbnail";
    ASSERT_LT(t.width, t.height) << "thumbnail not turned";
    // Quadrant centres of the turned picture: green, red / white, blue.
    struct Probe {
      double x, y;
      unsigned char rgb[3];
    } probes[] = {{0.25, 0.25, {0, 255, 0}}, {0.75, 0.25, {255, 0, 0}},
                  {0.25, 0.75, {255, 255, 255}}, {0.75, 0.75, {0, 0, 255}}};
    for (const Probe& p : probes) {
      const int x = static_cast<int>(p.x * t.width), y = static_cast<int>(p.y * t.height);
      const unsigned char* px = &t.rgb[(static_cast<std::size_t>(y) * t.width + x) * 3];
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(px[i], p.rgb[i], 40) << "thumbnail pixel " << x << "," << y << " channel " << i;
      }
    }
    // And the main image reads in the same colours as its thumbnail.
    EXPECT_LT(meanDifference(t, decode(produced)), 12.0);
  }
}

// Markers of a file up to its frame header: (code, payload start) pairs.
std::vector<std::pair<int, std::string>> markers(const Bytes& f) {
  std::vector<std::pair<int, std::string>> m;
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF && f[pos + 1] != 0xC0 && f[pos + 1] != 0xDA) {
    const std::size_t len = static_cast<std::size_t>(f[pos + 2]) << 8 | f[pos + 3];
    const std::size_t n = std::min<std::size_t>(len - 2, 12);
    if (f[pos + 1] >= 0xE0 || f[pos + 1] == 0xFE) {
      m.emplace_back(f[pos + 1], std::string(f.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                             f.begin() + static_cast<std::ptrdiff_t>(pos + 4 + n)));
    }
    pos += 2 + len;
  }
  return m;
}

TEST_F(RotateTest, SegmentsKeepTheirOrderAndXmpLosesItsOrientation) {
  const Split s = split(encode(48, 32, TJSAMP_420));
  const std::string xmpBody = std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
                              R"(<x:xmpmeta><rdf:Description tiff:Orientation="6"/></x:xmpmeta>)";
  const Bytes xmp = segment(0xE1, text(xmpBody));
  // a FlashPix contents list with one storage entry
  Bytes fpx = text(std::string("FPXR\0\0\1", 7));
  for (uint8_t b : be16(1)) fpx.push_back(b);
  for (uint8_t b : cat({be16(0xFFFF), be16(0xFFFF)})) fpx.push_back(b);
  fpx.push_back(0);
  for (char c : std::string("/Storage")) {
    fpx.push_back(static_cast<uint8_t>(c));
    fpx.push_back(0);
  }
  fpx.push_back(0);
  fpx.push_back(0);
  fpx.insert(fpx.end(), 16, 0x40);
  const Bytes app2 = segment(0xE2, fpx);
  const Bytes comment = segment(0xFE, text("a comment"));
  const Bytes file =
      cat({{0xFF, 0xD8}, s.app0, exifSegment(6, 48, 32), xmp, app2, comment, s.rest});
  const fs::path src = dir / "segments.jpg";
  writeFile(src, file);
  Opened in(src);
  ASSERT_EQ(in.status, 0);
  ASSERT_EQ(in.type, NIFExifFileTypeExif);
  ASSERT_EQ(in.rotate(0, dir / "out.jpg"), 0);
  const Bytes out = readFile(dir / "out.jpg");
  const auto m = markers(out);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, 0xE0);
  EXPECT_EQ(m[0].second.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(m[1].first, 0xE1);
  EXPECT_EQ(m[1].second.substr(0, 6), std::string("Exif\0\0", 6));
  EXPECT_EQ(m[2].first, 0xE1);
  EXPECT_EQ(m[2].second.substr(0, 12), "http://ns.ad");
  EXPECT_EQ(m[3].first, 0xE2);
  EXPECT_EQ(m[3].second.substr(0, 4), "FPXR");
  EXPECT_EQ(m[4].first, 0xFE);
  // the XMP packet is there whole, its orientation 1, the JFIF APP0 byte for byte the source's
  const std::string outText(out.begin(), out.end());
  std::string expectedXmp = xmpBody;
  expectedXmp.replace(expectedXmp.find("=\"6\""), 4, "=\"1\"");
  EXPECT_NE(outText.find(expectedXmp), std::string::npos);
  EXPECT_EQ(outText.find(R"(tiff:Orientation="6")"), std::string::npos);
  EXPECT_NE(std::search(out.begin(), out.end(), s.app0.begin(), s.app0.end()), out.end());
  EXPECT_NE(std::search(out.begin(), out.end(), app2.begin(), app2.end()), out.end());
}

TEST_F(RotateTest, UnwritableOutputIsRefusedAndLeavesNothing) {
  const fs::path src = dir / "six.jpg";
  writeFile(src, exifJpeg(64, 48, TJSAMP_420, 6));
  Opened in(src);
  EXPECT_EQ(in.rotate(0, dir / "missing" / "out.jpg"), NIFEXIF_ERR_OUTPUT_CREATE);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // an existing destination is replaced only by a complete copy
  writeFile(dir / "keep.jpg", text("old"));
  fs::create_directories(dir / "ro");
  writeFile(dir / "ro" / "dest.jpg", text("old"));
  ::chmod((dir / "ro").c_str(), 0500);
  if (::access((dir / "ro").c_str(), W_OK) != 0) {  // not running as root
    EXPECT_EQ(in.rotate(0, dir / "ro" / "dest.jpg"), NIFEXIF_ERR_OUTPUT_CREATE);
    EXPECT_EQ(readFile(dir / "ro" / "dest.jpg"), text("old"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), fs::directory_iterator()), 1);
  }
  ::chmod((dir / "ro").c_str(), 0700);
  // a damaged source: the frame cut off
  Bytes cut = exifJpeg(64, 48, TJSAMP_420, 6);
  cut.resize(cut.size() / 2);
  writeFile(dir / "cut.jpg", cut);
  Opened damaged(dir / "cut.jpg");
  if (damaged.status == 0) {
    const int e = damaged.rotate(0, dir / "cut-out.jpg");
    EXPECT_NE(e, 0);
    EXPECT_FALSE(fs::exists(dir / "cut-out.jpg"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

}  // namespace
