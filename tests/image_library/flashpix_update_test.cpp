// FlashPix APP2 data written and updated: audio inserted, replaced and deleted, the screen nail
// deleted, extended image data written, the contents list renumbered, and the APP3 segment.
// Every file is made by the library itself, with hand-made segments spliced in (FlashPix data,
// ICC profile chunks, a multi-picture index), or is the corpus camera file that carries FlashPix
// data; the checks read the bytes back with their own small walkers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ExifParser.h"
#include "ExifSSPropertySetHandler.h"
#include "ExifTagList.h"
#include "ExifThumbnail.h"
#include "NIFExifAPP2Manager.h"
#include "NIFExifImage.h"
#include "nifexif.h"
#include "support/Corpus.h"
#include "support/Process.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Size of the main image that makeImage writes. gradient divides by w - 1 and h - 1, so neither
// constant may be 1. The extended images are 160 x 120 instead, so a mix-up between the two
// pictures shows in the sizes read back.
constexpr uint32_t kW = 64;
constexpr uint32_t kH = 48;

// A directory of its own for one test, or for one round of a loop, removed with all its contents
// when the object goes out of scope. The process id keeps parallel runs apart and the counter
// keeps objects within one process apart, so tests can reuse names such as src.jpg and out.jpg.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() /
            ("flashpix_update_test_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Counts what lies directly in the directory. A test that made two files expects 2 here after an
  // update; a temporary file left behind by the library would raise the count.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {}));
  }

 private:
  // Shared by all objects and raised once per construction, so the first directory ends in _0 and
  // the next in _1. It is a plain int: directories are to be made from one thread.
  static inline int counter_ = 0;
  fs::path path_;
};

// A file that cannot be opened gives an empty vector and no exception, because the stream iterator
// is at its end at once. Two missing files would therefore compare equal; where that matters the
// callers check for emptiness or for the layout first.
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Test data whose bytes tell where they came from. The i * 7 part alone would repeat after 256
// bytes; i / 251 breaks that, so a piece put back at a wrong offset is noticed: with seed 3, byte
// 0 is 3 but byte 256 is 4. Another seed shifts the whole sequence, so old and new audio differ
// from the first byte on.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7 + i / 251);
  return b;
}

// A smooth RGB picture: red rises from 0 to 255 across, green from 0 to 255 down, and blue runs
// from 96 to 159 along the diagonals. Each channel follows its own direction, so swapped channels
// or a turned image would show. w and h must be at least 2 because of the divisions by w - 1 and h
// - 1.
Bytes gradient(uint32_t w, uint32_t h) {
  Bytes p(static_cast<std::size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* px = &p[(static_cast<std::size_t>(y) * w + x) * 3];
      px[0] = static_cast<unsigned char>(x * 255 / (w - 1));
      px[1] = static_cast<unsigned char>(y * 255 / (h - 1));
      px[2] = static_cast<unsigned char>(96 + (x + y) % 64);
    }
  }
  return p;
}

// ---- segments ----

struct Segment {
  // The second marker byte alone, without the 0xFF before it: 0xE1 for APP1, 0xDA for the start of
  // scan.
  uint8_t marker;
  // Where the 0xFF of the marker stands, counted from the start of the file.
  std::size_t offset;
  // Covers the two marker bytes as well as the length field and payload, so offset + size is where
  // the next segment begins.
  std::size_t size;
};

// Walks from just after the two-byte start-of-image marker to the start of scan. It expects each
// marker on the way to have a length field and the next one to follow directly, without fill
// bytes; at anything else it stops and returns what it has so far. bytesOf relies on the lengths
// found here staying within the file, so the input has to be a well-formed JPEG.
std::vector<Segment> segmentsOf(const Bytes& j) {
  std::vector<Segment> out;
  std::size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const uint8_t m = j[at + 1];
    // The big-endian length counts its own two bytes but not the marker's, hence the + 2 for the
    // segment's full size. A length field of 00 10 gives 16 and a segment of 18 bytes.
    const std::size_t len = (static_cast<std::size_t>(j[at + 2]) << 8) | j[at + 3];
    out.push_back({m, at, len + 2});
    // Compressed data without a length follows the scan header, so the walk cannot go on. The scan
    // segment is still in the result, with the size of its header alone: the functions that
    // rebuild files use its offset to copy everything from there to the end.
    if (m == 0xDA) break;
    at += len + 2;
  }
  return out;
}

// The copy starts at the marker, so indexes into it count from the 0xFF. In a FlashPix segment the
// identifier is at 4 to 8, the version at 9, the segment type at 10, and the entry count or index
// at 11 and 12.
Bytes bytesOf(const Bytes& j, const Segment& s) {
  return Bytes(j.begin() + static_cast<long>(s.offset),
               j.begin() + static_cast<long>(s.offset + s.size));
}

// The five compared bytes include the zero after FPXR. The minimum of 11 is the marker and length
// (4), the identifier (5), the version and the type, so the type byte at offset 10 can be read
// from any segment accepted here.
bool isFpxr(const Bytes& j, const Segment& s) {
  return s.marker == 0xE2 && s.size >= 11 && std::memcmp(&j[s.offset + 4], "FPXR", 5) == 0;
}

// In file order. The rest of the file takes element 0 for the contents list and the others for
// stream data, whatever other segments stand between them.
std::vector<Bytes> fpxrSegments(const Bytes& j) {
  std::vector<Bytes> out;
  for (const Segment& s : segmentsOf(j)) {
    if (isFpxr(j, s)) out.push_back(bytesOf(j, s));
  }
  return out;
}

// The marker sequence, with FlashPix APP2 segments shown as 'F'.
std::string layoutOf(const Bytes& j) {
  // Each part ends in a space, so expected strings do too. Tables, frame and scan headers are left
  // out, and an APP2 of another kind shows as APP2: a file with audio and one index segment gives
  // "APP1 F F F F APP2 ". The FlashPix test has to come first, since 0xE2 lies within the APPn
  // range as well.
  std::string out;
  for (const Segment& s : segmentsOf(j)) {
    if (isFpxr(j, s)) {
      out += "F ";
    } else if (s.marker >= 0xE0 && s.marker <= 0xEF) {
      out += "APP" + std::to_string(s.marker - 0xE0) + " ";
    } else if (s.marker == 0xFE) {
      out += "COM ";
    }
  }
  return out;
}

// Everything from the first table or frame header to the end of the file, whichever of the four
// markers comes first. Comparing two results shows that the compressed image was copied and not
// encoded again; the builders below append it as the tail of a file whose leading segments they
// have replaced. Empty if no such marker is found.
Bytes frameOnwards(const Bytes& j) {
  for (const Segment& s : segmentsOf(j)) {
    if (s.marker == 0xC0 || s.marker == 0xC2 || s.marker == 0xDB || s.marker == 0xC4) {
      return Bytes(j.begin() + static_cast<long>(s.offset), j.end());
    }
  }
  return {};
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The upper half is made unsigned 32-bit before the shift. Left as a promoted int it would
// overflow for a first byte of 0x80 or more, as in the storage size 0xFFFFFFFF.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2);
}

// One stream-data piece.
struct Piece {
  // Position of the piece's entry in the contents list, counted from 0. Storages take up a
  // position too but have no pieces, so with audio at entries 1 to 3 the pieces carry 2 and 3 and
  // none carries 1.
  uint16_t index;
  // Counted from the start of the stream including its 28-byte header: the second piece of a long
  // audio stream starts at 65263 and not at 65235.
  uint32_t offset;
  Bytes data;
};

// What a file's FlashPix data says, read with the parser and a walk of the segments.
struct FlashPix {
  // The parser's result. Unless it is 0 all other members stay empty, so tests assert it before
  // looking at them.
  int status = -1;
  std::vector<FPXContentsEntry> entries;
  std::vector<Piece> pieces;
  std::vector<uint16_t> numbers;          // the Extension List's extension numbers, in order
  std::map<uint16_t, std::string> names;  // extension number -> name
  // The property count the Extension List itself declares, filled in by ROpenEntryMap.
  int32_t declaredProperties = 0;
  Bytes extensionList;

  // Combines two independent readings: the library's parser supplies the contents list and the
  // joined Extension List, while the pieces come from this file's own segment walk. A mistake
  // shared by the library's writer and reader can so still show up in the pieces. If the Extension
  // List cannot be opened, numbers and names stay empty while status remains 0.
  explicit FlashPix(const Bytes& j) {
    ExifParser p;
    status = p.OpenEXIFByBuffer(j.data(), static_cast<uint32_t>(j.size()), false);
    if (status != 0) return;
    entries = p.contentsEntries;
    extensionList = p.extensionListData;
    ExifSSPropertySetHandler r;
    if (r.ROpenEntryMap(extensionList.data(), static_cast<uint32_t>(extensionList.size()),
                        declaredProperties)) {
      for (int32_t i = 0; i < r.RGetNumberOfExtension(); ++i) {
        const auto k = static_cast<uint16_t>(r.RGetExtensionNumber(i));
        numbers.push_back(k);
        names[k] = r.RGetExtensionName(k);
      }
    }
    // The contents list has another layout than the stream data, with a count and no offset at
    // these places, so the first FlashPix segment must not be taken for a piece.
    bool first = true;
    for (const Bytes& s : fpxrSegments(j)) {
      if (first) {
        first = false;
        continue;
      }
      // Counted from the marker: index at 11, stream offset at 13 to 16, data from 17 on. These 17
      // bytes are why a segment of 65280 bytes holds 65263 bytes of a stream.
      pieces.push_back({be16(&s[11]), be32(&s[13]), Bytes(s.begin() + 17, s.end())});
    }
  }
  // In list order, so the position of a name in the result is the index that piecesOf takes for
  // that entry's data.
  std::vector<std::string> entryNames() const {
    std::vector<std::string> out;
    for (const FPXContentsEntry& e : entries) out.push_back(e.name);
    return out;
  }
  // The pointers lead into this object's own pieces and are valid as long as it lives unchanged,
  // which is why tests keep it in a named variable. Pieces come in file order, not sorted by
  // offset. An index without data gives an empty vector; callers then use at(0), which throws and
  // does not read past the end.
  std::vector<const Piece*> piecesOf(uint16_t index) const {
    std::vector<const Piece*> out;
    for (const Piece& p : pieces) {
      if (p.index == index) out.push_back(&p);
    }
    return out;
  }
};

const std::string kExtList = kFPXNameExtensionList;
const std::string kAudioStorage = "Audio_bd0100609719a180";
// The literal is split after \x05 because a hex escape takes in all hex digits that follow:
// written in one piece, the A of Audio would become part of the escape and the name would be
// wrong.
const std::string kAudioInfo = "Audio_bd0100609719a180/\x05" "Audio Info";
const std::string kAudioStream = kFPXNameAudioStream;
const std::string kScreenNail = kFPXNameScreenNail;
const std::string kExtStorage = "ExtendedImage_bd0100609719a180";
const std::string kExtInfo = kFPXNameExtendedImageInfo;
const std::string kExtStream = kFPXNameExtendedImageStream;

// ---- images made by the library ----

struct NewImage {
  // Several blocks are written by one call each, in order, and end up as one stream. With none,
  // the image gets no FlashPix data unless extended is set.
  std::vector<Bytes> audio = {};  // written in these blocks
  // Adds the 160 x 120 gradient as extended image data.
  bool extended = false;
  std::vector<std::pair<uint16_t, uint16_t>> app3Shorts = {};  // APP3 tags (SHORT)
  // Gives the APP3 segment the identifier Exif in place of META.
  bool exifApp3Id = false;
};

// An EXIF JPEG of kW x kH made through the handle functions.
Bytes makeImage(const fs::path& path, const NewImage& what) {
  // All extras go in before the scan lines, and the file is read back after the close. Failures
  // are reported with EXPECT and do not stop the function, so the bytes returned after one may be
  // incomplete or empty.
  Bytes pixels = gradient(kW, kH);
  NIFExifImageInfo info{kW, kH, 3, 1, 8};
  NIFExifImageHandle h;
  // The sixth argument asks for direct compression and the eighth switches APP2 data on. They are
  // 0 and 1 here because audio writes are refused with 19 when direct compression is on or APP2
  // data is off, as a test below checks.
  EXPECT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 0, 0, nullptr,
                                     1, 0),
            0);
  for (const Bytes& block : what.audio) {
    // The blocks belong to the caller and are const, so the call gets the bytes of a copy.
    Bytes copy = block;
    unsigned long written = 0;
    EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), &written), 0);
    EXPECT_EQ(written, copy.size());
  }
  if (what.extended) {
    Bytes small = gradient(160, 120);
    // The descriptor refers to the pixels of small, so that vector has to live until the write is
    // done; the descriptor itself is given back right after.
    NIFImageDesc* d = getNifImageDesc(160, 120, small.data(), 3, 3, 160 * 3, MyColorRGB, 0);
    EXPECT_EQ(NIFEXIF_WriteExtendedImageData(&h, d, 90), 0);
    releaseNifImageDesc(d);
  }
  for (const auto& [tag, value] : what.app3Shorts) {
    ExifTagEntry* e = ExifTagList::createTagEntry(tag, kExifTypeShort, 1, ExifTagLocationAPP3,
                                                  &value, nullptr);
    EXPECT_EQ(NIFEXIF_SetGenericTag(&h, e), 0);
    ExifTagList::freeTagEntry(e);
  }
  if (what.exifApp3Id) {
    EXPECT_EQ(NIFEXIF_UseExifAPP3Id(&h), 0);
  }
  NIFImageDesc* d = getNifImageDesc(kW, kH, pixels.data(), 3, 3, kW * 3, MyColorRGB, 0);
  unsigned short lines = 0;
  EXPECT_EQ(NIFEXIF_WriteScanLines(&h, d, kH, &lines, nullptr), 0);
  releaseNifImageDesc(d);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  return readFile(path);
}

// Opens path for update, runs edit on the handle, closes. The close's result.
template <class Edit>
int update(const fs::path& path, Edit&& edit) {
  // Returns -1 when the file does not open, without running edit, so one ASSERT_EQ with 0 in a
  // test covers both the open and the close. What edit changes reaches the file in the close; a
  // test must not read the file before this returns.
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadWrite, &h) != 0) return -1;
  EXPECT_EQ(type, NIFExifFileTypeExif);
  edit(h);
  return NIFEXIF_Close(&h, nullptr);
}

// status takes the result of the first step that fails: the open, the length query or the read. A
// file without audio gives 19 and an empty result, which tests use to prove a deletion. The
// stream's 28-byte header is not part of the returned bytes.
Bytes audioOf(const fs::path& path, int& status) {
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  status = NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &h);
  if (status != 0) return {};
  unsigned long length = 0;
  Bytes out;
  status = NIFEXIF_GetAudioStreamLength(&h, &length);
  if (status == 0) {
    out.resize(length);
    unsigned long read = 0;
    status = NIFEXIF_ReadAudioStream(&h, out.data(), length, &read);
    // Cut to what was really read, so a short read shows as a size difference and not as a tail of
    // zeros.
    out.resize(read);
  }
  NIFEXIF_Close(&h, nullptr);
  return out;
}

// The decoded main image (RGB rows).
Bytes pixelsOf(const fs::path& path) {
  // Always asks for three channels, so a grey JPEG comes out as RGB too and can be compared with a
  // colour version of itself. Any failure, a short decode included, gives an empty result.
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &h) != 0) return {};
  Bytes out(static_cast<std::size_t>(info.width) * info.height * 3);
  NIFImageDesc* d =
      getNifImageDesc(info.width, info.height, out.data(), 3, 3, info.width * 3, MyColorRGB, 0);
  unsigned short lines = 0;
  const int status =
      NIFEXIF_ReadScanLines(&h, d, static_cast<unsigned short>(info.height), &lines, nullptr);
  releaseNifImageDesc(d);
  NIFEXIF_Close(&h, nullptr);
  if (status != 0 || lines != info.height) return {};
  return out;
}

// exiv2's listing of every EXIF tag (empty when exiv2 is not installed).
std::string exiv2Tags(const fs::path& path) {
  // The exit code is not looked at; the caller tests the listing for emptiness instead.
  int code = -1;
  return ovtest::runForOutput({"exiv2", "-pv", path.string()}, code);
}

bool haveExiv2() { return ovtest::onPath("exiv2"); }

// After an operation on `after` made from `before`: the same EXIF tags, the same pixels.
void expectSameTagsAndPixels(const fs::path& before, const fs::path& after) {
  // Without exiv2 the tags go unchecked and the pixels alone are compared. The first listing must
  // not be empty, otherwise two failed runs would count as equal.
  if (haveExiv2()) {
    const std::string a = exiv2Tags(before);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, exiv2Tags(after));
  }
  const Bytes p = pixelsOf(before);
  // pixelsOf returns nothing on failure, so without this line two files that both fail to decode
  // would pass as the same picture.
  EXPECT_FALSE(p.empty());
  EXPECT_EQ(p, pixelsOf(after));
}

// ---- FlashPix data made by hand, spliced into a library-made image ----

Bytes segment(unsigned char marker, const Bytes& payload) {
  // The length field holds the payload plus its own two bytes, high byte first; the casts keep the
  // low 8 bits. A payload of 40 bytes gives 00 2A and a segment of 44 bytes. The payload may be at
  // most 65533 bytes, or the length would wrap.
  Bytes s = {0xFF, marker, static_cast<unsigned char>((payload.size() + 2) >> 8),
             static_cast<unsigned char>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

struct Entry {
  // Without the leading slash, which contentsList writes itself.
  std::string name;
  uint32_t size;  // 0xFFFFFFFF: storage
};

// After the identifier come version 0, type 1 and a two-byte count whose high byte is fixed at 0,
// so at most 255 entries fit. Each entry is a big-endian size, one default byte, the name in
// UTF-16 with its slash and a double zero, and for storages a class id. "Other Stream" takes 4 + 1
// + 28 = 33 bytes.
Bytes contentsList(const std::vector<Entry>& entries) {
  Bytes p = {'F', 'P', 'X', 'R', 0, 0, 1, 0, static_cast<unsigned char>(entries.size())};
  for (const Entry& e : entries) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(e.size >> s));
    p.push_back(0);
    p.push_back('/');
    p.push_back(0);
    // Each character becomes a little-endian UTF-16 unit by adding a zero byte, which is right for
    // ASCII names and for the \x05 in the info names.
    for (char c : e.name) {
      p.push_back(static_cast<unsigned char>(c));
      p.push_back(0);
    }
    p.push_back(0);
    p.push_back(0);
    // Storage entries alone carry a 16-byte class id. Left out here, or added to a stream entry,
    // it would make a reader start the next entry at the wrong byte. The values 0x30 to 0x3F are
    // filler.
    if (e.size == 0xFFFFFFFFu) {
      for (int i = 0; i < 16; ++i) p.push_back(static_cast<unsigned char>(0x30 + i));
    }
  }
  return segment(0xE2, p);
}

// Type 2 segment: the entry's index and the offset within its stream, both big-endian, then the
// data. The header takes 13 payload bytes, which leaves at most 65520 for the data; the caller has
// to split anything longer.
Bytes piece(uint16_t index, uint32_t offset, const Bytes& data) {
  Bytes p = {'F', 'P', 'X', 'R', 0, 0, 2, static_cast<unsigned char>(index >> 8),
             static_cast<unsigned char>(index)};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(offset >> s));
  p.insert(p.end(), data.begin(), data.end());
  return segment(0xE2, p);
}

// An Extension List naming the given extensions (number, name), each with a description too.
Bytes extensionListSet(const std::vector<std::pair<uint16_t, std::string>>& extensions) {
  // A working buffer larger than these small sets need. The writer fills it from the start, and
  // the closing call returns the number of bytes used, to which it is cut.
  Bytes b(4096);
  ExifSSPropertySetHandler w;
  const ExifGUID id{0x56616010, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};
  // The number of properties is declared before they are written and has to match what follows:
  // two fixed ones, then a name and a description per extension. Extensions 2 and 3 make 2 + 2 * 2
  // = 6.
  w.WOpenEntryMap(b.data(), static_cast<uint32_t>(b.size()),
                  static_cast<int32_t>(2 + 2 * extensions.size()), id, id);
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  std::vector<uint16_t> numbers;
  for (const auto& e : extensions) numbers.push_back(e.first);
  w.WPropertyID(kPIDExtensionNumbers);
  w.WType(kVT_VECTOR | kVT_UI2);
  w.WVectParam2(static_cast<uint32_t>(numbers.size()), numbers.data());
  for (const auto& [k, name] : extensions) {
    // A property of an extension has the extension's number in the upper 16 bits and the kind in
    // the lower: for extension 3 the name is 0x00030001 and the description 0x00030007. Deleting
    // an extension means dropping all ids with its number, and the description checks that more
    // than the name is handled.
    w.WPropertyID((static_cast<uint32_t>(k) << 16) + 1);
    w.WType(kVT_LPWSTR);
    w.WParamWSTR(name.c_str());
    w.WPropertyID((static_cast<uint32_t>(k) << 16) + 7);
    w.WType(kVT_LPWSTR);
    w.WParamWSTR(("about " + name).c_str());
  }
  b.resize(w.WCloseEntryMap());
  return b;
}

// Property 2 is the width and property 3 the height, the same ids that a test below reads from an
// info set written by the library.
Bytes extendedInfoSet(uint32_t width, uint32_t height) {
  Bytes b(512);
  ExifSSPropertySetHandler w;
  const ExifGUID id{0x10000333, 0x6FC0, 0x11D0, {0xBD, 0x01, 0x00, 0x60, 0x97, 0x19, 0xA1, 0x80}};
  w.WOpenEntryMap(b.data(), static_cast<uint32_t>(b.size()), 3, id, id);
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  w.WPropertyID(2);
  w.WType(kVT_UI4);
  w.WParam4(width);
  w.WPropertyID(3);
  w.WType(kVT_UI4);
  w.WParam4(height);
  b.resize(w.WCloseEntryMap());
  return b;
}

// `image` (library-made, without FlashPix data) with `app2` placed right after its APP1.
Bytes withApp2(const Bytes& image, const std::vector<Bytes>& app2) {
  // The segments go in after the first APP1 in the order given, so the caller puts the contents
  // list first and its pieces behind it. An image without APP1 gives an empty result.
  for (const Segment& s : segmentsOf(image)) {
    if (s.marker != 0xE1) continue;
    Bytes out(image.begin(), image.begin() + static_cast<long>(s.offset + s.size));
    for (const Bytes& a : app2) out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), image.begin() + static_cast<long>(s.offset + s.size), image.end());
    return out;
  }
  return {};
}

// The stream header of the audio and extended image streams.
Bytes streamHeaderOf(uint32_t classData1) {
  // 28 bytes in all: 8 fixed ones, the varying first part of the class id in little-endian order,
  // and 16 more. 0x10000101 comes out as 01 01 00 10. The size in a contents list entry includes
  // this header, so 300 bytes of audio are declared as 328.
  Bytes h = {0xFE, 0xFF, 0, 0, 0, 4, 2, 0};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(classData1 >> (8 * i)));
  Bytes rest = {0xC0, 0x6F, 0xD0, 0x11, 0xBD, 0x01, 0x00, 0x60, 0x97, 0x19, 0xA1, 0x80, 1, 0, 0, 0};
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

// A file with every kind of FlashPix content: the Extension List (extensions 1 audio, 2 screen
// nail, 3 extended image), the audio, the screen nail, the extended image data and its info.
//   0 Extension List, 1 audio storage, 2 Audio Info, 3 audio stream, 4 screen nail,
//   5 extended image storage, 6 ExtendedImage Info, 7 extended image stream
struct Everything {
  // The contents have different seeds and sizes, so bytes that turn up under the wrong index
  // cannot pass for the right ones.
  Bytes audio = pattern(300, 3);
  Bytes screenNail = pattern(200, 5);
  // 11 x 22 is a size no test asks for, so an info set left over from this file can be told from a
  // newly written one.
  Bytes extendedInfo = extendedInfoSet(11, 22);
  Bytes extendedData;
  Bytes file;

  explicit Everything(const Bytes& plainImage) {
    // Any bytes do as extended image data for the bookkeeping; a real JPEG is not needed here.
    extendedData = pattern(150, 9);
    // The screen nail's extension stands between the other two, so that deleting it leaves the
    // numbers 1 and 3: a test can then see that the extension numbers keep their gap while the
    // entry indexes close up.
    const Bytes ext = extensionListSet({{1, "Audio"}, {2, "Screen nail"}, {3, "Extended Image"}});
    Bytes audioStream = streamHeaderOf(0x10000101);
    audioStream.insert(audioStream.end(), audio.begin(), audio.end());
    Bytes extStream = streamHeaderOf(0x10000331);
    extStream.insert(extStream.end(), extendedData.begin(), extendedData.end());
    const Bytes audioInfo = pattern(60, 1);
    file = withApp2(
        plainImage,
        {contentsList({{kExtList, static_cast<uint32_t>(ext.size())},
                       {kAudioStorage, 0xFFFFFFFF},
                       {kAudioInfo, static_cast<uint32_t>(audioInfo.size())},
                       {kAudioStream, static_cast<uint32_t>(audioStream.size())},
                       {kScreenNail, static_cast<uint32_t>(screenNail.size())},
                       {kExtStorage, 0xFFFFFFFF},
                       {kExtInfo, static_cast<uint32_t>(extendedInfo.size())},
                       {kExtStream, static_cast<uint32_t>(extStream.size())}}),
         piece(0, 0, ext), piece(2, 0, audioInfo), piece(3, 0, audioStream),
         piece(4, 0, screenNail), piece(6, 0, extendedInfo), piece(7, 0, extStream)});
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// New images
// ---------------------------------------------------------------------------------------------

TEST(FlashPixNewImage, AudioWrittenTwiceIsAppendedAndCutIntoPieces) {
  ScratchDir dir;
  const Bytes first = pattern(60000, 1);
  const Bytes second = pattern(40000, 2);
  // The two blocks make 100000 bytes, more than one segment can hold, and the cut does not fall on
  // the border at 60000, so joining the writes and splitting the stream are tested separately.
  const Bytes j = makeImage(dir / "a.jpg", {.audio = {first, second}});
  const FlashPix f(j);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(),
            (std::vector<std::string>{kExtList, kAudioStorage, kAudioInfo, kAudioStream}));
  EXPECT_EQ(f.entries[3].size, 100000u + 28);
  EXPECT_EQ(f.numbers, std::vector<uint16_t>{1});
  EXPECT_EQ(f.names.at(1), "Audio");
  // Extension List (0), Audio Info (2), then the audio at stream offsets 0 and 65263.
  ASSERT_EQ(f.pieces.size(), 4u);
  EXPECT_EQ(f.pieces[0].index, 0);
  EXPECT_EQ(f.pieces[1].index, 2);
  const auto audio = f.piecesOf(3);
  // 100028 stream bytes at 65263 per segment: the first piece has the 28-byte header and 65235
  // bytes of audio, the second the remaining 34765.
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0]->offset, 0u);
  EXPECT_EQ(audio[0]->data.size(), 28u + 65235);
  EXPECT_EQ(audio[1]->offset, 65263u);
  EXPECT_EQ(audio[1]->data.size(), 34765u);
  // The marker and length bytes count here: 17 bytes before the data and 65263 of data give
  // exactly 65280.
  for (const Bytes& s : fpxrSegments(j)) EXPECT_LE(s.size(), 65280u);

  int status = -1;
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(audioOf(dir / "a.jpg", status), expected);
  EXPECT_EQ(status, 0);
}

TEST(FlashPixNewImage, AudioAndExtendedImageDataGiveTheFullSet) {
  ScratchDir dir;
  const Bytes j = makeImage(dir / "b.jpg", {.audio = {pattern(1000, 4)}, .extended = true});
  const FlashPix f(j);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kAudioStorage, kAudioInfo,
                                                      kAudioStream, kExtStorage, kExtInfo,
                                                      kExtStream}));
  // Two fixed properties and eight for the audio extension, as in the test that adds audio to a
  // hand-made list, which leaves eight for the extended image data.
  EXPECT_EQ(f.declaredProperties, 18);
  EXPECT_EQ(f.numbers, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(f.names.at(2), "ExtendedImageData");
  // the Extension List entry declares the list's size, and its piece holds all of it
  EXPECT_EQ(f.entries[0].size, f.piecesOf(0).at(0)->data.size());
  // Entries 1 and 4 are the storages, so the info set is at 5 and the stream at 6.
  const auto extended = f.piecesOf(6);
  ASSERT_EQ(extended.size(), 1u);
  EXPECT_EQ(f.entries[6].size, extended[0]->data.size());
  EXPECT_EQ(f.piecesOf(5).size(), 1u);  // ExtendedImage Info

  // The extended image data reads back as the 160 x 120 picture it was made from.
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "b.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &h),
            0);
  unsigned char exists = 0;
  NIFExifImageInfo ext;
  ASSERT_EQ(NIFEXIF_GetExtendedImageDataInfo(&h, &ext, &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(ext.width, 160u);
  EXPECT_EQ(ext.height, 120u);
  Bytes got(160 * 120 * 3);
  NIFImageDesc* d = getNifImageDesc(160, 120, got.data(), 3, 3, 160 * 3, MyColorRGB, 0);
  EXPECT_EQ(NIFEXIF_ReadExtendedImageData(&h, d), 0);
  releaseNifImageDesc(d);
  NIFEXIF_Close(&h, nullptr);
  const Bytes want = gradient(160, 120);
  // The largest difference of any single channel value. The subtraction is done in long, since
  // unsigned bytes would wrap for negative differences. JPEG loses some detail, so an exact
  // comparison is not possible.
  long worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::labs(static_cast<long>(got[i]) - want[i]));
  }
  EXPECT_LT(worst, 40);  // a JPEG of the same picture, not noise or zeros
}

TEST(FlashPixNewImage, WritesThatCouldNeverReachAFileAreRefused) {
  ScratchDir dir;
  NIFExifImageInfo info{kW, kH, 3, 1, 8};
  struct Case {
    const char* name;
    unsigned char direct;
    unsigned char app2Enabled;
  };
  for (const Case c : {Case{"direct compression", 1, 1}, Case{"no APP2 data", 0, 0}}) {
    SCOPED_TRACE(c.name);
    NIFExifImageHandle h;
    ASSERT_EQ(NIFEXIF_CreateByFileName((dir / "c.jpg").c_str(), NIFExifFileTypeExif, &info, &h, 0,
                                       c.direct, nullptr, c.app2Enabled, 0),
              0);
    Bytes audio = pattern(10, 1);
    // Starts at 99 so that the check below proves the refused call sets the count to 0 and does
    // not just leave it alone.
    unsigned long written = 99;
    EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, audio.data(), audio.size(), &written), 19);
    EXPECT_EQ(written, 0u);
    NIFEXIF_Close(&h, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------------------

TEST(FlashPixUpdate, AudioInsertedIntoAFileWithoutFlashPixData) {
  ScratchDir dir;
  makeImage(dir / "src.jpg", {});
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  // 70028 bytes with the stream header, more than the 65263 one segment takes, so the insertion
  // has to write two audio pieces.
  const Bytes audio = pattern(70000, 8);
  ASSERT_EQ(update(dir / "out.jpg",
                   [&](NIFExifImageHandle& h) {
                     Bytes copy = audio;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), nullptr), 0);
                     unsigned char exists = 0;
                     // Asked before the close: the handle already answers from the pending change
                     // while the file on disk still has no audio.
                     EXPECT_EQ(NIFEXIF_DoesAudioExist(&h, &exists), 0);
                     EXPECT_EQ(exists, 1);
                   }),
            0);
  EXPECT_EQ(dir.entries(), 2u);  // no temporary left beside the file
  int status = -1;
  EXPECT_EQ(audioOf(dir / "out.jpg", status), audio);
  EXPECT_EQ(status, 0);
  const Bytes j = readFile(dir / "out.jpg");
  // Five FlashPix segments: the contents list, the Extension List, the Audio Info and two pieces
  // of audio, placed directly behind the APP1.
  EXPECT_EQ(layoutOf(j), "APP1 F F F F F ");
  // Byte equality from the tables on: an insertion copies the compressed image and does not encode
  // it again.
  EXPECT_EQ(frameOnwards(j), frameOnwards(readFile(dir / "src.jpg")));
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, ReplacingAudioChangesOnlyTheStreamSize) {
  ScratchDir dir;
  const Bytes old = makeImage(dir / "src.jpg", {.audio = {pattern(5000, 1)}});
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  // Old and new audio both fit in one piece, so the number of segments stays the same and they can
  // be compared one by one.
  const Bytes fresh = pattern(7000, 2);
  ASSERT_EQ(update(dir / "out.jpg",
                   [&](NIFExifImageHandle& h) {
                     Bytes copy = fresh;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), nullptr), 0);
                   }),
            0);
  const Bytes now = readFile(dir / "out.jpg");
  const std::vector<Bytes> before = fpxrSegments(old);
  const std::vector<Bytes> after = fpxrSegments(now);
  ASSERT_EQ(after.size(), before.size());
  // The contents list differs in the audio stream entry's size field alone.
  Bytes expectedList = before[0];
  const FlashPix f(now);
  ASSERT_EQ(f.entries.size(), 4u);
  EXPECT_EQ(f.entries[3].size, 7000u + 28);
  const FlashPix g(old);
  EXPECT_EQ(g.entries[3].size, 5000u + 28);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < before[0].size(); ++i) differing += before[0][i] != after[0][i];
  // 5028 is 0x13A4 and 7028 is 0x1B74: the two low bytes of the size change and the two high ones
  // stay 0. A third differing byte would mean that something else in the list was touched.
  EXPECT_GE(differing, 1u);
  EXPECT_LE(differing, 2u);  // 5028 -> 7028 in a 4-byte big-endian field
  EXPECT_EQ(after[1], before[1]);  // Extension List
  EXPECT_EQ(f.piecesOf(2).at(0)->data, g.piecesOf(2).at(0)->data);  // the old Audio Info
  int status = -1;
  EXPECT_EQ(audioOf(dir / "out.jpg", status), fresh);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, DeletingTheAudioRenumbersWhatFollows) {
  ScratchDir dir;
  makeImage(dir / "src.jpg", {.audio = {pattern(3000, 1)}, .extended = true});
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  ASSERT_EQ(update(dir / "out.jpg",
                   [](NIFExifImageHandle& h) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0); }),
            0);
  const Bytes src = readFile(dir / "src.jpg");
  const Bytes out = readFile(dir / "out.jpg");
  const FlashPix before(src);
  const FlashPix f(out);
  ASSERT_EQ(f.status, 0);
  // The three audio entries at 1 to 3 are gone, so whatever followed moves down by three: the
  // storage from 4 to 1, the info from 5 to 2, the stream from 6 to 3.
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kExtStorage, kExtInfo, kExtStream}));
  // The extension number stays 2. It identifies the extension and is not a position, so unlike the
  // entry indexes it must not close the gap.
  EXPECT_EQ(f.numbers, std::vector<uint16_t>{2});
  EXPECT_EQ(f.names.at(2), "ExtendedImageData");
  EXPECT_EQ(f.entries[0].size, f.extensionList.size());
  // the ExtendedImage Info segment (index 5 before) comes out as index 2, its bytes kept
  ASSERT_EQ(f.piecesOf(2).size(), 1u);
  EXPECT_EQ(f.piecesOf(2)[0]->data, before.piecesOf(5).at(0)->data);
  EXPECT_EQ(f.piecesOf(3).size(), 1u);
  EXPECT_EQ(f.piecesOf(3)[0]->data, before.piecesOf(6).at(0)->data);
  EXPECT_EQ(f.pieces.size(), 3u);  // Extension List, info, stream: nothing of the audio
  int status = -1;
  audioOf(dir / "out.jpg", status);
  // 19 is what the length query returns when there is no audio.
  EXPECT_EQ(status, 19);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, DeletingTheOnlyAudioLeavesNoFlashPixData) {
  ScratchDir dir;
  makeImage(dir / "src.jpg", {.audio = {pattern(100000, 1)}});
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  ASSERT_EQ(update(dir / "out.jpg",
                   [](NIFExifImageHandle& h) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0); }),
            0);
  const Bytes out = readFile(dir / "out.jpg");
  // The audio was the only extension. With it gone the contents list would name nothing but the
  // Extension List, and the whole set is dropped, contents list included.
  EXPECT_TRUE(fpxrSegments(out).empty());
  EXPECT_EQ(layoutOf(out), "APP1 ");
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, AudioAddedBesideExtensionsTwoAndThreeIsNumberOne) {
  ScratchDir dir;
  const Bytes plain = makeImage(dir / "plain.jpg", {});
  // Number 1 is free while 2 and 3 are taken, so new audio must neither reuse a taken number nor
  // renumber the extensions already there.
  const Bytes ext = extensionListSet({{2, "Alpha"}, {3, "Beta"}});
  const Bytes other = pattern(40, 6);
  writeFile(dir / "src.jpg",
            withApp2(plain, {contentsList({{kExtList, static_cast<uint32_t>(ext.size())},
                                           {"Other Stream", static_cast<uint32_t>(other.size())}}),
                             piece(0, 0, ext), piece(1, 0, other)}));
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  const Bytes audio = pattern(500, 7);
  ASSERT_EQ(update(dir / "out.jpg",
                   [&](NIFExifImageHandle& h) {
                     Bytes copy = audio;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), nullptr), 0);
                   }),
            0);
  const FlashPix f(readFile(dir / "out.jpg"));
  ASSERT_EQ(f.status, 0);
  // In the order of the list: the new number is added behind the existing ones, not sorted in.
  EXPECT_EQ(f.numbers, (std::vector<uint16_t>{2, 3, 1}));
  EXPECT_EQ(f.names.at(1), "Audio");
  EXPECT_EQ(f.names.at(2), "Alpha");
  EXPECT_EQ(f.names.at(3), "Beta");
  // The fixed two, a name and a description each for Alpha and Beta, and eight for the audio: 14.
  EXPECT_EQ(f.declaredProperties, 2 + 2 + 2 + 8);
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, "Other Stream", kAudioStorage,
                                                      kAudioInfo, kAudioStream}));
  EXPECT_EQ(f.entries[0].size, f.extensionList.size());
  EXPECT_EQ(f.piecesOf(1).at(0)->data, other);  // kept where its index says
  int status = -1;
  EXPECT_EQ(audioOf(dir / "out.jpg", status), audio);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, AudioAddedToAContentsListWithoutExtensionList) {
  ScratchDir dir;
  const Bytes plain = makeImage(dir / "plain.jpg", {});
  const Bytes other = pattern(40, 6);
  // The one entry is a stream of another kind at index 0, so the usual assumption that the
  // Extension List comes first does not hold here.
  writeFile(dir / "src.jpg",
            withApp2(plain, {contentsList({{"Other Stream", static_cast<uint32_t>(other.size())}}),
                             piece(0, 0, other)}));
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  const Bytes audio = pattern(700, 9);
  ASSERT_EQ(update(dir / "out.jpg",
                   [&](NIFExifImageHandle& h) {
                     Bytes copy = audio;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), nullptr), 0);
                   }),
            0);
  const FlashPix f(readFile(dir / "out.jpg"));
  ASSERT_EQ(f.status, 0);
  // New entries are appended, and Other Stream keeps index 0, so its existing segment stays valid
  // as it is.
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{"Other Stream", kExtList, kAudioStorage,
                                                      kAudioInfo, kAudioStream}));
  EXPECT_EQ(f.numbers, std::vector<uint16_t>{1});
  ASSERT_EQ(f.piecesOf(1).size(), 1u);  // the Extension List under its own entry's index
  EXPECT_EQ(f.piecesOf(1)[0]->data, f.extensionList);
  EXPECT_EQ(f.piecesOf(0).at(0)->data, other);
  int status = -1;
  EXPECT_EQ(audioOf(dir / "out.jpg", status), audio);
}

TEST(FlashPixUpdate, DeletionsOneAfterTheOtherThenNewExtendedDataLoseAndDuplicateNothing) {
  ScratchDir dir;
  const Everything e(makeImage(dir / "plain.jpg", {}));
  writeFile(dir / "src.jpg", e.file);
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  Bytes small = gradient(160, 120);
  ASSERT_EQ(update(dir / "out.jpg",
                   [&](NIFExifImageHandle& h) {
                     // Three changes on one handle before a single close. Each has to work on the
                     // indexes the one before left: after the audio is gone the screen nail is at
                     // 1, not 4, and after both the extended image entries are at 1 to 3 instead
                     // of 5 to 7. A segment remembered under its old index would be lost or
                     // written twice.
                     EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0);
                     EXPECT_EQ(NIFEXIF_DeleteScreenNail(&h), 0);
                     NIFImageDesc* d =
                         getNifImageDesc(160, 120, small.data(), 3, 3, 160 * 3, MyColorRGB, 0);
                     EXPECT_EQ(NIFEXIF_WriteExtendedImageData(&h, d, 90), 0);
                     releaseNifImageDesc(d);
                   }),
            0);
  const FlashPix f(readFile(dir / "out.jpg"));
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kExtStorage, kExtInfo, kExtStream}));
  // Extension 3 existed already, so the new extended image data takes over its number and no
  // second extension is added.
  EXPECT_EQ(f.numbers, std::vector<uint16_t>{3});
  // Exactly one ExtendedImage Info, the new one, under its index now; the audio's and the screen
  // nail's segments are gone (none came back under a renumbered index).
  ASSERT_EQ(f.piecesOf(2).size(), 1u);
  ExifSSPropertySetHandler r;
  int32_t n = 0;
  const Bytes& info = f.piecesOf(2)[0]->data;
  ASSERT_TRUE(r.ROpenEntryMap(info.data(), static_cast<uint32_t>(info.size()), n));
  uint32_t w = 0;
  uint32_t h = 0;
  EXPECT_TRUE(r.RGetUI4(2, w));
  EXPECT_TRUE(r.RGetUI4(3, h));
  // The file started with an info set of 11 x 22; 160 x 120 proves that this one was written anew.
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  EXPECT_EQ(f.entries[2].size, info.size());
  // The Extension List, the info set and the stream. The sizes and contents above would not reveal
  // an extra segment, the count does.
  EXPECT_EQ(f.pieces.size(), 3u);
  for (const Piece& p : f.pieces) EXPECT_NE(p.data, e.screenNail);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "out.jpg");
}

TEST(FlashPixUpdate, ScreenNailDeletedKeepsTheRestRenumbered) {
  ScratchDir dir;
  const Everything e(makeImage(dir / "plain.jpg", {}));
  writeFile(dir / "src.jpg", e.file);
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  ASSERT_EQ(update(dir / "out.jpg",
                   [](NIFExifImageHandle& h) {
                     unsigned char exists = 0;
                     EXPECT_EQ(NIFEXIF_DoesScreenNailExist(&h, &exists), 0);
                     EXPECT_EQ(exists, 1);
                     EXPECT_EQ(NIFEXIF_DeleteScreenNail(&h), 0);
                   }),
            0);
  const FlashPix f(readFile(dir / "out.jpg"));
  ASSERT_EQ(f.status, 0);
  // The screen nail was entry 4. What stood before it keeps its index, and the three extended
  // image entries move from 5, 6 and 7 to 4, 5 and 6.
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kAudioStorage, kAudioInfo,
                                                      kAudioStream, kExtStorage, kExtInfo,
                                                      kExtStream}));
  EXPECT_EQ(f.numbers, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(f.piecesOf(5).at(0)->data, e.extendedInfo);  // was index 6
  int status = -1;
  EXPECT_EQ(audioOf(dir / "out.jpg", status), e.audio);
  for (const Piece& p : f.pieces) EXPECT_NE(p.data, e.screenNail);
}

TEST(FlashPixUpdate, ReadOnlyImagesRefuseChangesAndStayUnchanged) {
  ScratchDir dir;
  const Everything e(makeImage(dir / "plain.jpg", {}));
  writeFile(dir / "src.jpg", e.file);
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "src.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &h),
            0);
  // 70 is the answer to a change on an image opened for reading. The queries below still work, and
  // they show that a refused deletion has not altered the copy in memory either.
  EXPECT_EQ(NIFEXIF_DeleteScreenNail(&h), 70);
  EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 70);
  Bytes audio = pattern(10, 1);
  EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, audio.data(), audio.size(), nullptr), 70);
  unsigned char exists = 0;
  EXPECT_EQ(NIFEXIF_DoesScreenNailExist(&h, &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  EXPECT_EQ(readFile(dir / "src.jpg"), e.file);
}

TEST(FlashPixUpdate, NothingChangedWritesNothing) {
  ScratchDir dir;
  const Everything e(makeImage(dir / "plain.jpg", {}));
  writeFile(dir / "src.jpg", e.file);
  int error = -1;
  // The class is used directly here because the handle functions give no access to the manager
  // that rebuilds the APP2 data.
  NIFExifImage image((dir / "src.jpg").c_str(), nullptr, 0, NIFExifFileModeUpdate, nullptr, error,
                     0, 0, 0, nullptr, 1, 0);
  ASSERT_EQ(error, 0);
  std::vector<unsigned char> out;
  // Starts at 7 so that the 0 expected below has to come from the call. An update without changes
  // succeeds with nothing written, which is different from a failure and from a deletion of all
  // the data.
  uint32_t written = 7;
  EXPECT_EQ(image.flashPix().UpdateAPP2(written, out), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(out.empty());
  image.closeImage(error, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(readFile(dir / "src.jpg"), e.file);
}

// ---------------------------------------------------------------------------------------------
// The segments as they stand: the split layout and the camera file
// ---------------------------------------------------------------------------------------------

namespace {

// A manager whose working copies are marked changed without any edit: UpdateAPP2 then rebuilds
// every segment from what it read.
class RebuildingManager : public NIFExifAPP2Manager {
 public:
  void markChanged() { changed = 1; }
};

// The APP2 segments an update rebuilds from a file's own FlashPix data, nothing edited.
std::vector<Bytes> rebuiltFlashPix(const fs::path& path) {
  // A second manager is attached to the image and marked as changed; the image's own manager is
  // not touched, so closing the image does not write the rebuilt data back to the file.
  int error = -1;
  NIFExifImage image(path.c_str(), nullptr, 0, NIFExifFileModeUpdate, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  EXPECT_EQ(error, 0);
  RebuildingManager m;
  EXPECT_EQ(m.Attach(&image, NIFAPP2ModeUpdate), 0);
  m.markChanged();
  // UpdateAPP2 appends, so the buffer starts as a JPEG does. Together with the empty scan header
  // added below, it becomes a stream that fpxrSegments can walk; the two bytes are also the 2 in
  // the size check.
  std::vector<unsigned char> out = {0xFF, 0xD8};
  uint32_t written = 0;
  EXPECT_EQ(m.UpdateAPP2(written, out), 0);
  EXPECT_EQ(written + 2, out.size());
  out.push_back(0xFF);
  out.push_back(0xDA);
  out.push_back(0);
  out.push_back(2);
  image.closeImage(error, nullptr);
  return fpxrSegments(out);
}

// A tag change that makes the update rewrite the file.
void setArtist(NIFExifImageHandle& h) {
  // The size passed on includes the terminating zero, as EXIF counts ASCII values: 8 for this
  // string. Changing IFD0 forces a rewrite without touching the FlashPix data, so any difference
  // in its segments comes from the copying.
  const char artist[] = "someone";
  ExifTagEntry* e = ExifTagList::createTagEntry(315, kExifTypeAscii, sizeof artist,
                                                ExifTagLocationIFD0, artist, nullptr);
  EXPECT_EQ(NIFEXIF_SetGenericTag(&h, e), 0);
  ExifTagList::freeTagEntry(e);
}

// The file with its first APP3 moved between its first and second FlashPix APP2 segments.
Bytes splitLayout(const Bytes& j) {
  const std::vector<Segment> segs = segmentsOf(j);
  Bytes app3;
  Bytes out(j.begin(), j.begin() + 2);
  bool fpxSeen = false;
  // The APP3 stands behind the FlashPix segments in the files this is used on, while the second
  // pass needs it right after the first of them, so it is collected beforehand.
  for (const Segment& s : segs) {
    if (s.marker == 0xE3) app3 = bytesOf(j, s);
  }
  for (const Segment& s : segs) {
    // From the scan header on the rest is copied in one go, since the segment's own size does not
    // cover the compressed data behind it.
    if (s.marker == 0xDA) {
      out.insert(out.end(), j.begin() + static_cast<long>(s.offset), j.end());
      break;
    }
    if (s.marker == 0xE3) continue;
    const Bytes b = bytesOf(j, s);
    out.insert(out.end(), b.begin(), b.end());
    if (isFpxr(j, s) && !fpxSeen) {
      fpxSeen = true;
      out.insert(out.end(), app3.begin(), app3.end());
    }
  }
  return out;
}

}  // namespace

TEST(FlashPixLayout, SplitApp2SegmentsAreReadAndKeptWhereTheyStand) {
  ScratchDir dir;
  const Bytes made = makeImage(dir / "made.jpg", {.audio = {pattern(2000, 1)}, .app3Shorts = {{0x1234, 7}}});
  // The four FlashPix segments are the contents list, the Extension List, the Audio Info and one
  // piece of audio. Both layouts are asserted so that the test stops if its input is not the split
  // file it is about.
  ASSERT_EQ(layoutOf(made), "APP1 F F F F APP3 ");
  const Bytes split = splitLayout(made);
  ASSERT_EQ(layoutOf(split), "APP1 F APP3 F F F ");
  writeFile(dir / "src.jpg", split);

  // Read: the same contents, Extension List and audio as the file before the move.
  const FlashPix f(split);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(), FlashPix(made).entryNames());
  EXPECT_EQ(f.extensionList, FlashPix(made).extensionList);
  int status = -1;
  EXPECT_EQ(audioOf(dir / "src.jpg", status), pattern(2000, 1));

  // Rebuilt with nothing edited: the same FlashPix segments byte for byte (the kept Audio Info
  // is written after the regenerated streams).
  std::vector<Bytes> rebuilt = rebuiltFlashPix(dir / "src.jpg");
  std::vector<Bytes> own = fpxrSegments(split);
  // Both sides are sorted because the rebuild may change the order of the segments. Each piece
  // carries its index and offset, so the order does not alter what the data means.
  std::sort(rebuilt.begin(), rebuilt.end());
  std::sort(own.begin(), own.end());
  EXPECT_EQ(rebuilt, own);

  // Rewritten for another change: every segment stays where it stood.
  fs::copy_file(dir / "src.jpg", dir / "tag.jpg");
  ASSERT_EQ(update(dir / "tag.jpg", setArtist), 0);
  const Bytes tagged = readFile(dir / "tag.jpg");
  EXPECT_EQ(layoutOf(tagged), "APP1 F APP3 F F F ");
  EXPECT_EQ(fpxrSegments(tagged), fpxrSegments(split));
  // Pixels alone, since the tags differ on purpose after the artist was set.
  EXPECT_EQ(pixelsOf(dir / "tag.jpg"), pixelsOf(dir / "src.jpg"));

  // The audio deleted: no FlashPix data left, the APP3 once, where it stood.
  fs::copy_file(dir / "src.jpg", dir / "del.jpg");
  ASSERT_EQ(update(dir / "del.jpg",
                   [](NIFExifImageHandle& h) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0); }),
            0);
  const Bytes deleted = readFile(dir / "del.jpg");
  EXPECT_EQ(layoutOf(deleted), "APP1 APP3 ");
  expectSameTagsAndPixels(dir / "src.jpg", dir / "del.jpg");

  // New audio: the new set where the first FlashPix segment stood, the APP3 after it.
  fs::copy_file(dir / "src.jpg", dir / "new.jpg");
  const Bytes audio = pattern(300, 2);
  ASSERT_EQ(update(dir / "new.jpg",
                   [&](NIFExifImageHandle& h) {
                     Bytes copy = audio;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), nullptr), 0);
                   }),
            0);
  // Unlike in the tag change, the split is not kept: the new segments form one block at the place
  // of the first old one, and the APP3 that stood between them follows.
  EXPECT_EQ(layoutOf(readFile(dir / "new.jpg")), "APP1 F F F F APP3 ");
  EXPECT_EQ(audioOf(dir / "new.jpg", status), audio);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "new.jpg");
}

// Cameras write a multi-picture index APP2 after their FlashPix data.
TEST(FlashPixLayout, AMultiPictureIndexAfterTheFlashPixDataIsReadPastAndKept) {
  ScratchDir dir;
  const Bytes made = makeImage(dir / "made.jpg", {.audio = {pattern(2000, 1)}});
  ASSERT_EQ(layoutOf(made), "APP1 F F F F ");
  // The identifier, then a big-endian TIFF header pointing to offset 8, where zeros follow up to
  // 40 bytes. It shares the marker 0xE2 with the FlashPix data and differs in the identifier
  // alone.
  Bytes mpf = {'M', 'P', 'F', 0, 'M', 'M', 0, 0x2a, 0, 0, 0, 8};
  mpf.resize(40, 0);
  const Bytes mpfSegment = segment(0xE2, mpf);
  Bytes withIndex;
  for (const Segment& s : segmentsOf(made)) {
    if (s.marker == 0xDA) break;
    // Tables and the frame header are left out here because frameOnwards supplies them below;
    // taking both would put them into the file twice.
    if (!isFpxr(made, s) && s.marker != 0xE1) continue;
    const Bytes b = bytesOf(made, s);
    withIndex.insert(withIndex.end(), b.begin(), b.end());
  }
  Bytes file(made.begin(), made.begin() + 2);
  file.insert(file.end(), withIndex.begin(), withIndex.end());
  file.insert(file.end(), mpfSegment.begin(), mpfSegment.end());
  const Bytes rest = frameOnwards(made);
  file.insert(file.end(), rest.begin(), rest.end());
  ASSERT_EQ(layoutOf(file), "APP1 F F F F APP2 ");
  writeFile(dir / "src.jpg", file);

  // Read: an EXIF file with its audio, not a plain JPEG.
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "src.jpg").c_str(), &type, &info, NIFOpenModeReadOnly, &h), 0);
  EXPECT_EQ(type, NIFExifFileTypeExif);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  int status = -1;
  EXPECT_EQ(audioOf(dir / "src.jpg", status), pattern(2000, 1));

  // A tag changed: every segment stays where it stood, the index included.
  fs::copy_file(dir / "src.jpg", dir / "tag.jpg");
  ASSERT_EQ(update(dir / "tag.jpg", setArtist), 0);
  const Bytes tagged = readFile(dir / "tag.jpg");
  EXPECT_EQ(layoutOf(tagged), "APP1 F F F F APP2 ");
  EXPECT_EQ(fpxrSegments(tagged), fpxrSegments(file));
  // The whole segment is searched for as one run of bytes, so a changed, cut or split index would
  // not be found.
  EXPECT_NE(std::search(tagged.begin(), tagged.end(), mpfSegment.begin(), mpfSegment.end()), tagged.end());
  EXPECT_EQ(pixelsOf(dir / "tag.jpg"), pixelsOf(dir / "src.jpg"));

  // The audio deleted: no FlashPix data left, the index kept.
  fs::copy_file(dir / "src.jpg", dir / "del.jpg");
  ASSERT_EQ(update(dir / "del.jpg", [](NIFExifImageHandle& e) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&e), 0); }), 0);
  const Bytes after = readFile(dir / "del.jpg");
  EXPECT_EQ(layoutOf(after), "APP1 APP2 ");
  EXPECT_NE(std::search(after.begin(), after.end(), mpfSegment.begin(), mpfSegment.end()), after.end());
  expectSameTagsAndPixels(dir / "src.jpg", dir / "del.jpg");
}

// ---------------------------------------------------------------------------------------------
// FlashPix data beside APP2 segments of other kinds (ICC profile chunks, a multi-picture index)
// ---------------------------------------------------------------------------------------------

namespace {

// An ICC profile of `size` bytes (a valid 128-byte header, no tags) cut into `chunks` APP2
// segments, each "ICC_PROFILE\0", its sequence number and the chunk count, then its part.
std::vector<Bytes> iccSegments(std::size_t size, unsigned chunks) {
  Bytes profile(size, 0);
  // Writes a big-endian value into the header. The caller's size has to leave room for all of it;
  // the tests use 400 bytes and more.
  auto put32 = [&profile](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  put32(0, static_cast<uint32_t>(size));
  std::memcpy(&profile[4], "none", 4);
  put32(8, 0x02100000);
  std::memcpy(&profile[12], "mntr", 4);
  std::memcpy(&profile[16], "RGB ", 4);
  std::memcpy(&profile[20], "XYZ ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  put32(68, 0x0000F6D6);  // the D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  // Bytes 128 to 131 hold the tag count and stay 0, which makes the profile one without tags. The
  // filler behind them makes the chunks differ, so that swapped chunks would be noticed.
  for (std::size_t i = 132; i < size; ++i) profile[i] = static_cast<unsigned char>(i * 13);
  std::vector<Bytes> out;
  // Rounded up so that no bytes are left over; the last chunk may be shorter. 400 bytes in 2
  // chunks give 200 each, and 1000 in 3 would give 334, 334 and 332.
  const std::size_t part = (size + chunks - 1) / chunks;
  for (unsigned c = 0; c < chunks; ++c) {
    // 14 bytes stand before each part. Sequence numbers start at 1, and both numbers are single
    // bytes, so at most 255 chunks are possible.
    Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
               static_cast<unsigned char>(c + 1), static_cast<unsigned char>(chunks)};
    const std::size_t from = c * part;
    const std::size_t to = std::min(size, from + part);
    p.insert(p.end(), profile.begin() + static_cast<long>(from),
             profile.begin() + static_cast<long>(to));
    out.push_back(segment(0xE2, p));
  }
  return out;
}

Bytes mpfSegment() {
  Bytes mpf = {'M', 'P', 'F', 0, 'M', 'M', 0, 0x2a, 0, 0, 0, 8};
  mpf.resize(40, 0);
  return segment(0xE2, mpf);
}

// The APP2 segments that are not FlashPix data, in file order.
std::vector<Bytes> otherApp2Of(const Bytes& j) {
  std::vector<Bytes> out;
  for (const Segment& s : segmentsOf(j)) {
    if (s.marker == 0xE2 && !isFpxr(j, s)) out.push_back(bytesOf(j, s));
  }
  return out;
}

// `made` (library-made: APP1 then its FlashPix segments, if any) rebuilt with the segments in
// `order`: 'A' its APP1, 'F' its next FlashPix segment, a digit the segment others[digit].
Bytes arrange(const Bytes& made, const std::string& order, const std::vector<Bytes>& others) {
  Bytes app1;
  std::vector<Bytes> fpx;
  for (const Segment& s : segmentsOf(made)) {
    if (s.marker == 0xE1) app1 = bytesOf(made, s);
    if (isFpxr(made, s)) fpx.push_back(bytesOf(made, s));
  }
  Bytes out = {0xFF, 0xD8};
  std::size_t nextFpx = 0;
  for (char c : order) {
    // The order "AF0FF1F" gives the APP1, the first FlashPix segment, others[0], two more,
    // others[1] and the last one. An F or digit too many makes at() throw, and the check after the
    // loop catches FlashPix segments that were not placed. Digits are single characters, so at
    // most ten other segments can be named.
    const Bytes& b = c == 'A' ? app1 : c == 'F' ? fpx.at(nextFpx++) : others.at(c - '0');
    out.insert(out.end(), b.begin(), b.end());
  }
  EXPECT_EQ(nextFpx, fpx.size());
  // Anything else that stood between the APP segments and the first table is not carried over.
  const Bytes rest = frameOnwards(made);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The file without its FlashPix segments.
Bytes withoutFlashPix(const Bytes& j) {
  // Serves as the expected result of a deletion: the same file with those segments cut out and no
  // other byte changed.
  Bytes out(j.begin(), j.begin() + 2);
  for (const Segment& s : segmentsOf(j)) {
    if (s.marker == 0xDA) {
      out.insert(out.end(), j.begin() + static_cast<long>(s.offset), j.end());
      break;
    }
    if (isFpxr(j, s)) continue;
    const Bytes b = bytesOf(j, s);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void writeAudio(NIFExifImageHandle& h, const Bytes& audio) {
  Bytes copy = audio;
  unsigned long written = 0;
  EXPECT_EQ(NIFEXIF_WriteAudioStream(&h, copy.data(), copy.size(), &written), 0);
  EXPECT_EQ(written, copy.size());
}

}  // namespace

// Cameras write ICC profile chunks and multi-picture indexes beside their FlashPix data, before,
// between or after its segments, and some put the ICC profile before the EXIF APP1. Every
// arrangement reads its audio, and a tag change, new audio and the audio deleted keep each
// segment of another kind byte for byte and in its order (a rewrite puts the EXIF APP1 first).
TEST(FlashPixBesideOtherApp2, EveryArrangementReadsAndUpdatesKeepingTheOtherSegments) {
  ScratchDir dir;
  const Bytes audio = pattern(2000, 1);
  const Bytes made = makeImage(dir / "made.jpg", {.audio = {audio}});
  ASSERT_EQ(layoutOf(made), "APP1 F F F F ");
  // Digits 0 and 1 in the orders below are the two ICC chunks, 2 is the multi-picture index.
  std::vector<Bytes> others = iccSegments(400, 2);
  others.push_back(mpfSegment());
  struct Case {
    const char* name;
    std::string order;
    std::string rewritten;       // the order after a rewrite that keeps the FlashPix segments
    std::string newAudioLayout;  // after new audio (two audio pieces)
  };
  const Case cases[] = {
      {"ICC profile before the FlashPix data", "A01FFFF", "A01FFFF", "APP1 APP2 APP2 F F F F F "},
      {"ICC chunks between the pieces", "AF0FF1F", "AF0FF1F", "APP1 F F F F F APP2 APP2 "},
      {"ICC profile and index after", "AFFFF012", "AFFFF012", "APP1 F F F F F APP2 APP2 APP2 "},
      {"ICC profile before the APP1", "01AFFFF", "A01FFFF", "APP1 APP2 APP2 F F F F F "},
      {"index before, ICC profile after", "A2FFFF01", "A2FFFF01",
       "APP1 APP2 F F F F F APP2 APP2 "},
  };
  const Bytes newAudio = pattern(70000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes src = arrange(made, c.order, others);
    const Bytes rewritten = arrange(made, c.rewritten, others);
    // Checks the input itself: each digit in the order must have become one APP2 of another kind.
    ASSERT_EQ(otherApp2Of(src).size(),
              static_cast<std::size_t>(std::count_if(c.order.begin(), c.order.end(), ::isdigit)));
    writeFile(dir / "src.jpg", src);
    int status = -1;
    EXPECT_EQ(audioOf(dir / "src.jpg", status), audio);
    EXPECT_EQ(status, 0);

    // A tag changed: the FlashPix segments are copied as they stood.
    fs::copy_file(dir / "src.jpg", dir / "tag.jpg", fs::copy_options::overwrite_existing);
    ASSERT_EQ(update(dir / "tag.jpg", setArtist), 0);
    const Bytes tagged = readFile(dir / "tag.jpg");
    // The layout is compared and not the whole file, because the APP1 now holds the artist tag.
    EXPECT_EQ(layoutOf(tagged), layoutOf(rewritten));
    EXPECT_EQ(fpxrSegments(tagged), fpxrSegments(src));
    EXPECT_EQ(otherApp2Of(tagged), otherApp2Of(src));
    EXPECT_EQ(audioOf(dir / "tag.jpg", status), audio);

    // New audio: the new set where the first FlashPix segment stood.
    fs::copy_file(dir / "src.jpg", dir / "new.jpg", fs::copy_options::overwrite_existing);
    ASSERT_EQ(update(dir / "new.jpg", [&](NIFExifImageHandle& h) { writeAudio(h, newAudio); }), 0);
    const Bytes renewed = readFile(dir / "new.jpg");
    EXPECT_EQ(layoutOf(renewed), c.newAudioLayout);
    EXPECT_EQ(otherApp2Of(renewed), otherApp2Of(src));
    EXPECT_EQ(audioOf(dir / "new.jpg", status), newAudio);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pixelsOf(dir / "new.jpg"), pixelsOf(dir / "src.jpg"));

    // The audio deleted: no FlashPix data left, everything else as it was.
    fs::copy_file(dir / "src.jpg", dir / "del.jpg", fs::copy_options::overwrite_existing);
    ASSERT_EQ(update(dir / "del.jpg",
                     [](NIFExifImageHandle& h) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0); }),
              0);
    // No tag was changed here, so the complete file can be compared with the expected arrangement
    // less its FlashPix segments.
    EXPECT_EQ(readFile(dir / "del.jpg"), withoutFlashPix(rewritten));
  }
}

// A file whose only APP2 segments are an ICC profile (and an index) takes extended image data
// and audio: the new set follows the APP1, the other segments stay as they were, and deleting
// the audio again gives back the file byte for byte (with the EXIF APP1 first).
TEST(FlashPixBesideOtherApp2, AudioAndExtendedImageDataGoInBesideAnIccProfile) {
  ScratchDir dir;
  const Bytes plain = makeImage(dir / "plain.jpg", {});
  ASSERT_EQ(layoutOf(plain), "APP1 ");
  // Digits 0 to 2 are the ICC chunks and 3 is the index, which the last case alone uses.
  std::vector<Bytes> others = iccSegments(3000, 3);
  others.push_back(mpfSegment());
  struct Case {
    const char* name;
    std::string order;
    std::string rewritten;  // the order after a rewrite
    std::string withAudio;
  };
  const Case cases[] = {
      {"ICC profile after the APP1", "A012", "A012", "APP1 F F F F APP2 APP2 APP2 "},
      {"ICC profile before the APP1", "012A", "A012", "APP1 F F F F APP2 APP2 APP2 "},
      {"ICC profile and index after the APP1", "A0123", "A0123",
       "APP1 F F F F APP2 APP2 APP2 APP2 "},
  };
  const Bytes audio = pattern(1500, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes src = arrange(plain, c.order, others);
    writeFile(dir / "e.jpg", src);
    ASSERT_EQ(update(dir / "e.jpg",
                     [](NIFExifImageHandle& h) {
                       // A size larger than the 64 x 48 main image; the info read back below has
                       // to report the size asked for and not that of the source.
                       EXPECT_EQ(NIFEXIF_CreateExtendedImageData(&h, 160, 120, 90), 0);
                     }),
              0);
    const Bytes extended = readFile(dir / "e.jpg");
    EXPECT_EQ(otherApp2Of(extended), otherApp2Of(src));
    EXPECT_EQ(FlashPix(extended).entryNames(),
              (std::vector<std::string>{kExtList, kExtStorage, kExtInfo, kExtStream}));
    {
      NIFExifFileType type{};
      NIFExifImageInfo info;
      NIFExifImageHandle h;
      ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "e.jpg").c_str(), &type, &info,
                                       NIFOpenModeReadOnly, &h),
                0);
      NIFExifImageInfo ext{};
      unsigned char exists = 0;
      EXPECT_EQ(NIFEXIF_GetExtendedImageDataInfo(&h, &ext, &exists), 0);
      EXPECT_EQ(exists, 1);
      EXPECT_EQ(ext.width, 160u);
      EXPECT_EQ(ext.height, 120u);
      NIFEXIF_Close(&h, nullptr);
    }

    // Starts again from the source file, so the audio goes into a file without FlashPix data and
    // not into the one that just got extended image data.
    writeFile(dir / "f.jpg", src);
    ASSERT_EQ(update(dir / "f.jpg", [&](NIFExifImageHandle& h) { writeAudio(h, audio); }), 0);
    const Bytes with = readFile(dir / "f.jpg");
    EXPECT_EQ(layoutOf(with), c.withAudio);
    EXPECT_EQ(otherApp2Of(with), otherApp2Of(src));
    int status = -1;
    EXPECT_EQ(audioOf(dir / "f.jpg", status), audio);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pixelsOf(dir / "f.jpg"), pixelsOf(dir / "plain.jpg"));
    ASSERT_EQ(update(dir / "f.jpg",
                     [](NIFExifImageHandle& h) { EXPECT_EQ(NIFEXIF_DeleteAudioStream(&h), 0); }),
              0);
    // Adding and then deleting must cancel out. For the file that had its profile in front, the
    // one difference that remains is the APP1 moved to the first place.
    EXPECT_EQ(readFile(dir / "f.jpg"), arrange(plain, c.rewritten, others));
  }
}

// A new image whose marker source carries an ICC profile: the FlashPix data comes first among
// the APP2 segments, so a reader that takes the first APP2 segment for the contents list finds
// it, and the profile's chunks follow unchanged.
TEST(FlashPixBesideOtherApp2, NewImageWithAnIccMarkerSourceKeepsTheContentsListFirst) {
  ScratchDir dir;
  const Bytes plain = makeImage(dir / "plain.jpg", {});
  const std::vector<Bytes> icc = iccSegments(900, 2);
  // The source has the profile behind its APP1 and no FlashPix data of its own, so all FlashPix
  // segments found in the new file come from the audio.
  const Bytes source = arrange(plain, "A01", icc);
  writeFile(dir / "source.jpg", source);

  const Bytes audio = pattern(5000, 6);
  Bytes pixels = gradient(kW, kH);
  NIFExifImageInfo info{kW, kH, 3, 1, 8};
  NIFExifImageHandle h;
  // The seventh argument names the file whose marker segments are taken over into the new image.
  ASSERT_EQ(NIFEXIF_CreateByFileName((dir / "new.jpg").c_str(), NIFExifFileTypeExif, &info, &h, 0,
                                     0, (dir / "source.jpg").c_str(), 1, 0),
            0);
  writeAudio(h, audio);
  NIFImageDesc* d = getNifImageDesc(kW, kH, pixels.data(), 3, 3, kW * 3, MyColorRGB, 0);
  unsigned short lines = 0;
  EXPECT_EQ(NIFEXIF_WriteScanLines(&h, d, kH, &lines, nullptr), 0);
  releaseNifImageDesc(d);
  ASSERT_EQ(NIFEXIF_Close(&h, nullptr), 0);

  const Bytes made = readFile(dir / "new.jpg");
  std::vector<Segment> app2;
  for (const Segment& s : segmentsOf(made)) {
    if (s.marker == 0xE2) app2.push_back(s);
  }
  ASSERT_FALSE(app2.empty());
  EXPECT_TRUE(isFpxr(made, app2.front()));
  // Offset 10 is the segment type: 1 for the contents list, 2 for stream data.
  EXPECT_EQ(made[app2.front().offset + 10], 1);  // the contents list
  EXPECT_EQ(otherApp2Of(made), icc);
  int status = -1;
  EXPECT_EQ(audioOf(dir / "new.jpg", status), audio);
  EXPECT_EQ(status, 0);
}

TEST(FlashPixCorpus, CameraFileReadsAsItsBytesSayAndRewritesUnchanged) {
  const fs::path camera = ovtest::corpusPath("cameras/Minolta_DiMAGE_EX.jpg");
  OV_REQUIRE_CORPUS(camera);
  ScratchDir dir;
  // The test works on copies, so the corpus file itself is never opened for update.
  fs::copy_file(camera, dir / "src.jpg");
  const Bytes original = readFile(camera);
  const std::vector<Bytes> app2 = fpxrSegments(original);
  ASSERT_EQ(app2.size(), 3u);

  // The contents list as its bytes say: two streams, named and sized at fixed places.
  const Bytes& list = app2[0];
  ASSERT_EQ(list[10], 1);
  // The entry count follows the type byte, and the first entry's size comes directly after it at
  // offset 13. Reading both by hand checks the parser against the bytes and not against itself.
  EXPECT_EQ(be16(&list[11]), 2);
  const FlashPix f(original);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kScreenNail}));
  EXPECT_EQ(f.entries[0].size, be32(&list[13]));
  EXPECT_EQ(f.entries[0].size, f.extensionList.size());
  EXPECT_EQ(f.entries[1].size, f.piecesOf(1).at(0)->data.size());
  // the Extension List is the whole of its one piece
  EXPECT_EQ(f.extensionList, f.piecesOf(0).at(0)->data);
  ASSERT_FALSE(f.numbers.empty());

  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "src.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &h),
            0);
  unsigned char exists = 0;
  EXPECT_EQ(NIFEXIF_DoesScreenNailExist(&h, &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(NIFEXIF_DoesAudioExist(&h, &exists), 0);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(NIFEXIF_DeleteScreenNail(&h), 70);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  EXPECT_EQ(readFile(dir / "src.jpg"), original);

  // Rebuilt with nothing edited, and rewritten for a tag change: the APP2 segments byte for byte.
  EXPECT_EQ(rebuiltFlashPix(dir / "src.jpg"), app2);
  fs::copy_file(dir / "src.jpg", dir / "tag.jpg");
  ASSERT_EQ(update(dir / "tag.jpg", setArtist), 0);
  EXPECT_EQ(fpxrSegments(readFile(dir / "tag.jpg")), app2);

  // Audio added beside the screen nail.
  fs::copy_file(dir / "src.jpg", dir / "audio.jpg");
  // Long enough for two pieces, added to a contents list the library did not write.
  const Bytes audio = pattern(90000, 3);
  ASSERT_EQ(update(dir / "audio.jpg",
                   [&](NIFExifImageHandle& handle) {
                     Bytes copy = audio;
                     EXPECT_EQ(NIFEXIF_WriteAudioStream(&handle, copy.data(), copy.size(), nullptr),
                               0);
                   }),
            0);
  const FlashPix a(readFile(dir / "audio.jpg"));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.entryNames(), (std::vector<std::string>{kExtList, kScreenNail, kAudioStorage,
                                                      kAudioInfo, kAudioStream}));
  // The new entries come after the screen nail, which keeps index 1 and its bytes.
  EXPECT_EQ(a.piecesOf(1).at(0)->data, f.piecesOf(1).at(0)->data);
  int status = -1;
  EXPECT_EQ(audioOf(dir / "audio.jpg", status), audio);
  expectSameTagsAndPixels(dir / "src.jpg", dir / "audio.jpg");

  // The screen nail deleted: nothing but the Extension List would be left, so no FlashPix data.
  fs::copy_file(dir / "src.jpg", dir / "nail.jpg");
  ASSERT_EQ(update(dir / "nail.jpg",
                   [](NIFExifImageHandle& handle) { EXPECT_EQ(NIFEXIF_DeleteScreenNail(&handle), 0); }),
            0);
  EXPECT_TRUE(fpxrSegments(readFile(dir / "nail.jpg")).empty());
  expectSameTagsAndPixels(dir / "src.jpg", dir / "nail.jpg");
}

// ---------------------------------------------------------------------------------------------
// APP3 and extended image data
// ---------------------------------------------------------------------------------------------

TEST(App3Segment, TagsWrittenAndReadBackWithEitherIdentifier) {
  for (bool exifId : {false, true}) {
    SCOPED_TRACE(exifId ? "Exif" : "META");
    ScratchDir dir;
    // The higher tag is given first, so the sorted order checked below has to come from the
    // writer. Extended image data is included to show that the APP2 and APP3 segments do not
    // disturb each other.
    const Bytes j = makeImage(dir / "a.jpg", {.extended = true,
                                              .app3Shorts = {{0x0200, 5}, {0x0100, 9}},
                                              .exifApp3Id = exifId});
    Bytes app3;
    for (const Segment& s : segmentsOf(j)) {
      if (s.marker == 0xE3) app3 = bytesOf(j, s);
    }
    ASSERT_GE(app3.size(), 10u);
    EXPECT_EQ(Bytes(app3.begin() + 4, app3.begin() + 10),
              exifId ? (Bytes{'E', 'x', 'i', 'f', 0, 0}) : (Bytes{'M', 'E', 'T', 'A', 0, 0}));
    // The length field leaves out the two marker bytes.
    EXPECT_EQ(be16(&app3[2]) + 2u, app3.size());
    // II, 42, IFD at 8, two entries sorted by tag
    EXPECT_EQ(Bytes(app3.begin() + 10, app3.begin() + 18), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
    // The TIFF header starts at 10, so the IFD at its offset 8 is at 18: a two-byte count, then
    // the first entry at 20 with the tag number in little-endian order.
    EXPECT_EQ(app3[18], 2);
    EXPECT_EQ(app3[20] | app3[21] << 8, 0x0100);

    NIFExifFileType type{};
    NIFExifImageInfo info;
    NIFExifImageHandle h;
    ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "a.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                     &h),
              0);
    for (const auto& [tag, value] : std::vector<std::pair<uint16_t, uint16_t>>{{0x0100, 9},
                                                                               {0x0200, 5}}) {
      ExifTagEntry entry;
      ASSERT_EQ(NIFEXIF_GetGenericTag(&h, ExifTagLocationAPP3, tag, &entry), 0);
      EXPECT_EQ(entry.type, kExifTypeShort);
      EXPECT_EQ(entry.integerAt(0), value);
    }
    unsigned char exists = 0;
    // Passing null for the info asks just whether the data is there.
    EXPECT_EQ(NIFEXIF_GetExtendedImageDataInfo(&h, nullptr, &exists), 0);
    EXPECT_EQ(exists, 1);
    NIFEXIF_Close(&h, nullptr);
  }
}

TEST(App3Segment, ChangedApp3TagsAreRewrittenInAnUpdate) {
  ScratchDir dir;
  // The file starts with tag 0x0300, and the update adds 0x0301. Finding both afterwards shows
  // that the segment was rewritten with its old tags and not replaced by the new one alone.
  makeImage(dir / "src.jpg", {.app3Shorts = {{0x0300, 1}}});
  fs::copy_file(dir / "src.jpg", dir / "out.jpg");
  ASSERT_EQ(update(dir / "out.jpg",
                   [](NIFExifImageHandle& h) {
                     const uint16_t v = 42;
                     ExifTagEntry* e = ExifTagList::createTagEntry(0x0301, kExifTypeShort, 1,
                                                                   ExifTagLocationAPP3, &v, nullptr);
                     EXPECT_EQ(NIFEXIF_SetGenericTag(&h, e), 0);
                     ExifTagList::freeTagEntry(e);
                   }),
            0);
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "out.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &h),
            0);
  ExifTagEntry entry;
  ASSERT_EQ(NIFEXIF_GetGenericTag(&h, ExifTagLocationAPP3, 0x0300, &entry), 0);
  EXPECT_EQ(entry.integerAt(0), 1);
  ASSERT_EQ(NIFEXIF_GetGenericTag(&h, ExifTagLocationAPP3, 0x0301, &entry), 0);
  EXPECT_EQ(entry.integerAt(0), 42);
  NIFEXIF_Close(&h, nullptr);
  EXPECT_EQ(pixelsOf(dir / "out.jpg"), pixelsOf(dir / "src.jpg"));
}

namespace {

// A grey JPEG of w x h with an EXIF APP1 (with or without an Exif IFD), made by the library:
// an RGB-less image is written through the codec as one component.
Bytes greyImage(const fs::path& path, uint32_t w, uint32_t h, bool withExifIFD) {
  // One byte per pixel, and rows of exactly w bytes without padding, as the descriptor below
  // states. The values rise by 3 per pixel and wrap at 256.
  Bytes grey(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 3);
  NIFExifImageInfo info{w, h, 1, 1, 8};
  NIFExifImageHandle handle;
  EXPECT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &handle, 0, 0,
                                     nullptr, 1, 0),
            0);
  NIFImageDesc* d = getNifImageDesc(w, h, grey.data(), 1, 1, w, MyColorGray, 0);
  unsigned short lines = 0;
  EXPECT_EQ(NIFEXIF_WriteScanLines(&handle, d, static_cast<unsigned short>(h), &lines, nullptr), 0);
  releaseNifImageDesc(d);
  EXPECT_EQ(NIFEXIF_Close(&handle, nullptr), 0);
  Bytes j = readFile(path);
  if (!withExifIFD) {
    // An APP1 holding IFD0 alone (orientation 1).
    const Bytes app1 = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                      0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    for (const Segment& s : segmentsOf(j)) {
      if (s.marker != 0xE1) continue;
      Bytes out(j.begin(), j.begin() + static_cast<long>(s.offset));
      out.insert(out.end(), app1.begin(), app1.end());
      out.insert(out.end(), j.begin() + static_cast<long>(s.offset + s.size), j.end());
      j = out;
      // The offsets were taken from the old bytes and no longer fit once j has been replaced, so
      // the loop has to end here.
      break;
    }
    writeFile(path, j);
  }
  return j;
}

}  // namespace

TEST(ExtendedImageData, MadeFromAGreyImageComeOutAsRgb) {
  ScratchDir dir;
  // With EXIF data: the extended image data is an RGB picture of the asked size.
  greyImage(dir / "grey.jpg", 320, 400, true);
  ASSERT_EQ(update(dir / "grey.jpg",
                   [](NIFExifImageHandle& h) {
                     EXPECT_EQ(NIFEXIF_CreateExtendedImageData(&h, 160, 200, 90), 0);
                   }),
            0);
  const FlashPix f(readFile(dir / "grey.jpg"));
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.entryNames(), (std::vector<std::string>{kExtList, kExtStorage, kExtInfo, kExtStream}));
  // Index 3 is the stream: the storage at 1 has no piece and the info set is at 2.
  const Bytes& stream = f.piecesOf(3).at(0)->data;
  ASSERT_GT(stream.size(), 28u);
  Bytes rgb(160 * 200 * 3);
  NIFImageDesc* d = getNifImageDesc(160, 200, rgb.data(), 3, 3, 160 * 3, MyColorRGB, 0);
  unsigned short decodedWidth = 0;
  unsigned short decodedHeight = 0;
  // The JPEG begins after the 28-byte stream header, so both the pointer and the length are moved
  // by 28.
  EXPECT_EQ(decodeJpegInto(stream.data() + 28, stream.size() - 28, d, NIFJPEGDCTMethodAccurateInt,
                           1, 1u << 24, &decodedWidth, &decodedHeight),
            0);
  releaseNifImageDesc(d);
  EXPECT_EQ(decodedWidth, 160);
  EXPECT_EQ(decodedHeight, 200);
  // the stream is a three-component JPEG: its frame header says so
  for (std::size_t i = 28; i + 10 < stream.size(); ++i) {
    if (stream[i] == 0xFF && stream[i + 1] == 0xC0) {
      // After the marker come the length (2), the precision (1), the height (2) and the width (2),
      // which puts the component count at offset 9.
      EXPECT_EQ(stream[i + 9], 3);
      break;
    }
  }

  // Without EXIF data: the grey image itself is re-encoded as RGB (in bands of 64 and 36 lines).
  greyImage(dir / "plain.jpg", 80, 100, false);
  // Read before the update, which overwrites the file; the result is already RGB and can be
  // compared channel by channel with the new picture.
  const Bytes greyPixels = pixelsOf(dir / "plain.jpg");
  ASSERT_EQ(update(dir / "plain.jpg",
                   [](NIFExifImageHandle& h) {
                     EXPECT_EQ(NIFEXIF_CreateExtendedImageData(&h, 40, 50, 90), 0);
                   }),
            0);
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle handle;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "plain.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &handle),
            0);
  // The main image has changed from one component to three, while its size stays as it was.
  EXPECT_EQ(info.numComponents, 3);
  EXPECT_EQ(info.width, 80u);
  EXPECT_EQ(info.height, 100u);
  short orientation = 0;
  EXPECT_EQ(NIFEXIF_GetRotation(&handle, orientation), 0);
  EXPECT_EQ(orientation, 1);  // its own IFD0 tag stays
  ExifTagEntry entry;
  // The tag belongs to the Exif IFD, which the file did not have before; finding it shows that the
  // update created one.
  EXPECT_EQ(NIFEXIF_GetGenericTag(&handle, ExifTagLocationExif, 40962, &entry), 0);
  NIFEXIF_Close(&handle, nullptr);
  const Bytes rgbPixels = pixelsOf(dir / "plain.jpg");
  ASSERT_EQ(rgbPixels.size(), greyPixels.size());
  long worst = 0;
  for (std::size_t i = 0; i < rgbPixels.size(); ++i) {
    worst = std::max(worst, std::labs(static_cast<long>(rgbPixels[i]) - greyPixels[i]));
  }
  EXPECT_LT(worst, 24);  // the same picture, recompressed once
}

TEST(ExtendedImageData, RefusedWhereItCannotBeMadeOrKept) {
  ScratchDir dir;
  const Bytes original = makeImage(dir / "src.jpg", {});
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_OpenByFileName((dir / "src.jpg").c_str(), &type, &info, NIFOpenModeReadOnly,
                                   &h),
            0);
  // The image is open for reading, so making new data is refused with 70, while reading data that
  // is not there gives 19 below.
  EXPECT_EQ(NIFEXIF_CreateExtendedImageData(&h, 16, 12, 90), 70);
  Bytes rgb(16 * 12 * 3);
  NIFImageDesc* d = getNifImageDesc(16, 12, rgb.data(), 3, 3, 16 * 3, MyColorRGB, 0);
  EXPECT_EQ(NIFEXIF_ReadExtendedImageData(&h, d), 19);  // none there
  releaseNifImageDesc(d);
  // Starts at 9 so that the 0 has to come from the call. Missing extended image data is a normal
  // answer here with result 0, not an error as in the read above.
  unsigned char exists = 9;
  EXPECT_EQ(NIFEXIF_GetExtendedImageDataInfo(&h, nullptr, &exists), 0);
  EXPECT_EQ(exists, 0);
  NIFEXIF_Close(&h, nullptr);
  EXPECT_EQ(readFile(dir / "src.jpg"), original);
}
