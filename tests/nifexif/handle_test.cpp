/*
 * Exercises the library's handle functions on files and memory blocks: opening, tag access, scan
 * lines, closing, and the codes returned on refusal. The inputs come from one small JPEG that the
 * library encodes itself, with chosen segments put in front of its own, while two tests walk
 * folders of sample files. An open or create call fills a handle, and the matching close empties
 * it again. When an image is created, the settings come before the first scan line, and the
 * finished size is known only after the close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ExifTagList.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Serves the segment lengths and also the TIFF fields, because the 'MM' header below declares
// big-endian order.
void be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// The stored length includes its own two bytes but not the marker: a 14-byte payload gives 16.
Bytes segment(unsigned char marker, const Bytes& payload) {
  Bytes s = {0xFF, marker};
  be16(s, static_cast<uint32_t>(payload.size() + 2));
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// An EXIF APP1 with a big-endian TIFF header and an IFD0 holding `entries` SHORT tags.
Bytes exifApp1(const std::vector<std::pair<uint16_t, uint16_t>>& shorts, bool brokenTiff = false) {
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  // The broken form has no valid byte-order mark and a 7 where TIFF requires 42. The Exif
  // identifier before it stays intact, so the segment still looks like EXIF until its TIFF header
  // is read.
  if (brokenTiff) {
    p.insert(p.end(), {'X', 'Y', 0, 7, 0, 0, 0, 8});
  } else {
    p.insert(p.end(), {'M', 'M', 0, 42, 0, 0, 0, 8});
  }
  be16(p, static_cast<uint32_t>(shorts.size()));
  // An entry takes 12 bytes: tag, type 3 for SHORT, count 1 and a four-byte value field. A SHORT
  // fills the first two bytes of that field and zeros the rest, so {274, 6} becomes 01 12 00 03 00
  // 00 00 01 00 06 00 00.
  for (auto [tag, value] : shorts) {
    be16(p, tag);
    be16(p, 3);
    p.insert(p.end(), {0, 0, 0, 1});
    be16(p, value);
    be16(p, 0);
  }
  // The offset of the next directory; 0 ends the chain after IFD0.
  p.insert(p.end(), {0, 0, 0, 0});
  return segment(0xE1, p);
}

// A JFIF 1.1 header with a 1 by 1 aspect ratio and no thumbnail.
const Bytes kJfif = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

// A small real JPEG made through the library's own encoder (plain, no EXIF).
Bytes encodedJpeg() {
  // Encoded on the first call and kept, so later calls in the same process return copies of the
  // same bytes. The checks inside are therefore reported under whichever test calls it first.
  static const Bytes made = [] {
    constexpr unsigned W = 24, H = 16;
    std::vector<unsigned char> pixels(W * H * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 5);
    std::vector<char> out(64 * 1024);
    NIFExifImageHandle h;
    NIFExifImageInfo info;
    info.width = W;
    info.height = H;
    info.numComponents = 3;
    EXPECT_EQ(NIFEXIF_CreateInMemory(out.data(), out.size(), NIFExifFileTypeJPEG, &info, &h, 0, 0,
                                     0, 0),
              0);
    // The descriptor is given a pointer into pixels along with 3 components, 3 bytes per pixel and
    // rows of 72 bytes. It is released once the lines are written, while the vector keeps its own
    // memory.
    NIFImageDesc* desc = getNifImageDesc(W, H, pixels.data(), 3, 3, W * 3, MyColorRGB, 0);
    unsigned short written = 0, next = 0;
    EXPECT_EQ(NIFEXIF_WriteScanLines(&h, desc, H, &written, &next), 0);
    EXPECT_EQ(written, H);
    releaseNifImageDesc(desc);
    unsigned long size = 0;
    // The size is asked for here because closing completes the image. Only that many bytes of the
    // 64 KiB buffer are kept.
    EXPECT_EQ(NIFEXIF_Close(&h, &size), 0);
    EXPECT_GT(size, 100u);
    return Bytes(out.begin(), out.begin() + static_cast<long>(size));
  }();
  return made;
}

// The encoded JPEG with `segments` inserted right after its start-of-image marker (any JFIF APP0
// the encoder wrote is dropped, so the inserted segments are the first ones).
Bytes withSegments(const std::vector<Bytes>& segments) {
  const Bytes jpeg = encodedJpeg();
  // Position 2 is just behind the start-of-image marker. If an APP0 lies there, its length field
  // is at bytes 4 and 5 and counts itself, so the next segment starts at 4 plus that length: 20
  // for a length of 16.
  std::size_t pos = 2;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xE0) pos = 4 + (jpeg[4] << 8 | jpeg[5]);
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
  return out;
}

// Gives each test a folder of its own and removes it afterwards. Process ID and test name are both
// part of the folder name, so tests running at the same time in separate processes do not share
// files.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nifexif-handle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that is closed at the end of the statement, so the bytes are written
  // out before the path is returned.
  std::string write(const std::string& name, const Bytes& b) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::streamsize>(b.size()));
    return p.string();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(HandleTest, OpenChoosesTheImageKindFromTheFirstSegments) {
  // Marker 0xFE is a JPEG comment segment, used here as filler between the others.
  const Bytes dqt = segment(0xFE, {'c', 'o', 'm'});
  // The zero belongs to the XMP identifier. It is added as a single char because a zero inside the
  // literal would end the string there.
  const std::string xmpId = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
  const Bytes kXmp = segment(0xE1, Bytes(xmpId.begin(), xmpId.end()));
  struct Case {
    const char* name;
    Bytes file;
    int error;
    NIFExifFileType type;
    short orientation;
  };
  // The expected orientation has three cases: the stored value when tag 274 is present, 1 when the
  // image has EXIF without that tag, and 0 when it opens as a plain JPEG. An XMP APP1 shares its
  // marker with EXIF but does not make the image an EXIF one, whichever of the two comes first.
  const Case cases[] = {
      {"EXIF APP1 first", withSegments({exifApp1({{274, 6}})}), 0, NIFExifFileTypeExif, 6},
      {"JFIF APP0 then EXIF", withSegments({kJfif, exifApp1({{274, 3}})}), 0,
       NIFExifFileTypeExif, 3},
      {"EXIF without orientation", withSegments({exifApp1({{296, 2}})}), 0, NIFExifFileTypeExif,
       1},
      {"EXIF after two other segments", withSegments({kJfif, dqt, exifApp1({{274, 6}})}), 0,
       NIFExifFileTypeExif, 6},
      {"EXIF after an ICC profile APP2",
       withSegments({kJfif, segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0}),
                     exifApp1({{274, 8}})}),
       0, NIFExifFileTypeExif, 8},
      {"EXIF then an XMP APP1", withSegments({exifApp1({{274, 5}}), kXmp}), 0,
       NIFExifFileTypeExif, 5},
      {"XMP APP1 then EXIF", withSegments({kXmp, exifApp1({{274, 7}})}), 0, NIFExifFileTypeExif,
       7},
      {"only an XMP APP1", withSegments({kJfif, kXmp}), 0, NIFExifFileTypeJPEG, 0},
      {"EXIF with a broken TIFF header opens plainly",
       withSegments({exifApp1({{274, 6}}, true)}), 0, NIFExifFileTypeJPEG, 0},
      {"plain JPEG", encodedJpeg(), 0, NIFExifFileTypeJPEG, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("f" + std::to_string(i++) + ".jpg", c.file);
    for (NIFOpenMode mode : {NIFOpenModeReadOnly, NIFOpenModeReadWrite}) {
      NIFExifImageHandle h;
      // 7 is not among the expected kinds, so a type the call failed to set would be noticed.
      NIFExifFileType type = static_cast<NIFExifFileType>(7);
      NIFExifImageInfo info;
      ASSERT_EQ(NIFEXIF_OpenByFileName(path.c_str(), &type, &info, mode, &h), c.error);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(h.isExif, c.type == NIFExifFileTypeExif ? 1 : 0);
      EXPECT_EQ(h.fileMode, mode == NIFOpenModeReadWrite ? NIFExifFileModeUpdate
                                                         : NIFExifFileModeRead);
      // Size and component count come from the encoded picture and are the same in each row,
      // whatever segments were put in front.
      EXPECT_EQ(info.width, 24u);
      EXPECT_EQ(info.height, 16u);
      EXPECT_EQ(info.numComponents, 3);
      short orientation = -1;
      EXPECT_EQ(NIFEXIF_GetRotation(&h, orientation), 0);
      EXPECT_EQ(orientation, c.orientation);
      EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
      EXPECT_EQ(h.image, nullptr);
    }
    // closing a read-only or unchanged image leaves the file as it was
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. The comparison
    // comes after both modes have run, so it also covers the close of a handle opened for update.
    Bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, c.file);
  }
}

TEST_F(HandleTest, MemoryOpenHasNoFallback) {
  struct Case {
    const char* name;
    Bytes file;
    bool opens;
    NIFExifFileType type;
  };
  // The broken TIFF header is where this differs from opening by name, which falls back to a plain
  // JPEG. Here the open fails, yet type still says EXIF because the kind was chosen before the
  // header was refused.
  const Case cases[] = {
      {"EXIF", withSegments({exifApp1({{274, 8}})}), true, NIFExifFileTypeExif},
      {"plain", encodedJpeg(), true, NIFExifFileTypeJPEG},
      {"EXIF with a broken TIFF header", withSegments({exifApp1({{274, 6}}, true)}), false,
       NIFExifFileTypeExif},
      {"garbage", Bytes(100, 0x55), false, NIFExifFileTypeJPEG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> block(c.file.begin(), c.file.end());
    NIFExifImageHandle h;
    NIFExifFileType type = static_cast<NIFExifFileType>(7);
    NIFExifImageInfo info;
    const int rc = NIFEXIF_OpenInMemory(block.data(), block.size(), &type, &info, &h);
    EXPECT_EQ(rc == 0, c.opens) << rc;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(h.fileMode, NIFExifFileModeRead);
    // A failed open leaves image null, and the close at the end of the loop accepts such an empty
    // handle and returns 0.
    EXPECT_EQ(h.image != nullptr, c.opens);
    if (c.opens && c.type == NIFExifFileTypeExif) {
      ExifTagList list;
      ASSERT_EQ(NIFEXIF_GetTagList(&h, &list), 0);
      const ExifTagEntry* o = list.findTagEntry(274, ExifTagLocationIFD0);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->integerAt(0), 8);
      ExifTagEntry entry;
      EXPECT_EQ(NIFEXIF_GetGenericTag(&h, ExifTagLocationIFD0, 274, &entry), 0);
      EXPECT_EQ(entry.integerAt(0), 8);
      // Tag 275 is not in the file. A missing tag has its own code, so a caller can tell it from a
      // refused handle.
      EXPECT_EQ(NIFEXIF_GetGenericTag(&h, ExifTagLocationIFD0, 275, &entry),
                NIFEXIF_ERR_TAG_NOT_FOUND);
      // a read-only image refuses changes
      EXPECT_EQ(NIFEXIF_SetTagList(&h, &list), NIFEXIF_ERR_READ_ONLY);
    }
    EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
  }
}

TEST_F(HandleTest, InvalidHandlesAreRefusedWith19) {
  const std::string exifPath = write("e.jpg", withSegments({exifApp1({{274, 6}})}));
  const std::string plainPath = write("p.jpg", encodedJpeg());

  NIFExifImageHandle plain;
  NIFExifFileType type;
  NIFExifImageInfo info;
  ASSERT_EQ(NIFEXIF_OpenByFileName(plainPath.c_str(), &type, &info, NIFOpenModeReadOnly, &plain),
            0);
  // Both handles below point at a plain int. A function that went on without checking the handle
  // would use that int as an image.
  NIFExifImageHandle foreign;  // never filled: no magic
  int dummy = 0;
  foreign.image = &dummy;
  NIFExifImageHandle tiffLike;
  fillNIFExifTIFFImageHandle(&tiffLike, &dummy, 1);

  using Call = int (*)(NIFExifImageHandle*);
  struct Case {
    const char* name;
    Call call;
    bool plainAllowed;  // the function works on a plain JPEG handle
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer
  // type Call.
  const Case cases[] = {
      {"GetRotation", [](NIFExifImageHandle* h) { short o; return NIFEXIF_GetRotation(h, o); }, true},
      {"SetJPEGQuality", [](NIFExifImageHandle* h) { return NIFEXIF_SetJPEGQuality(h, 80); }, true},
      {"SetDCTMethod",
       [](NIFExifImageHandle* h) { return NIFEXIF_SetDCTMethod(h, NIFJPEGDCTMethodFloat); }, true},
      {"SetJPEGReadSampleFactor",
       [](NIFExifImageHandle* h) {
         unsigned long w, ht;
         return NIFEXIF_SetJPEGReadSampleFactor(h, 2, &w, &ht);
       },
       true},
      {"GetTagList",
       [](NIFExifImageHandle* h) {
         ExifTagList l;
         return NIFEXIF_GetTagList(h, &l);
       },
       false},
      {"GetGenericTag",
       [](NIFExifImageHandle* h) {
         ExifTagEntry e;
         return NIFEXIF_GetGenericTag(h, ExifTagLocationIFD0, 274, &e);
       },
       false},
      {"SetGenericTag",
       [](NIFExifImageHandle* h) {
         ExifTagEntry e;
         e.location = ExifTagLocationIFD0;
         return NIFEXIF_SetGenericTag(h, &e);
       },
       false},
      {"SetTagList",
       [](NIFExifImageHandle* h) {
         ExifTagList l;
         return NIFEXIF_SetTagList(h, &l);
       },
       false},
      {"Close", [](NIFExifImageHandle* h) { return NIFEXIF_Close(h, nullptr); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(nullptr), NIFEXIF_ERR_GENERAL);
    EXPECT_EQ(c.call(&foreign), NIFEXIF_ERR_GENERAL);
    EXPECT_EQ(c.call(&tiffLike), NIFEXIF_ERR_GENERAL);
    // Only calls that need EXIF are tried on the plain handle. Rows marked true are skipped for
    // it, Close among them, so the handle stays open through the table and can be closed below.
    if (!c.plainAllowed) {
      EXPECT_EQ(c.call(&plain), NIFEXIF_ERR_GENERAL);
    }
  }
  EXPECT_NE(plain.image, nullptr);  // refusals on a plain handle leave it open
  EXPECT_EQ(NIFEXIF_Close(&plain, nullptr), 0);
  EXPECT_EQ(plain.image, nullptr);
  EXPECT_EQ(foreign.image, &dummy);  // refused handles are left alone
  EXPECT_EQ(tiffLike.image, &dummy);

  // the TIFF functions refuse JPEG handles
  NIFExifImageHandle exif;
  ASSERT_EQ(NIFEXIF_OpenByFileName(exifPath.c_str(), &type, &info, NIFOpenModeReadOnly, &exif), 0);
  ExifTagList list;
  EXPECT_EQ(NIFEXIFTIFF_GetTagList(&exif, &list), NIFEXIF_ERR_GENERAL);
  // The refused TIFF close leaves the handle as it was, so the JPEG close that follows still
  // succeeds.
  EXPECT_EQ(NIFEXIFTIFF_Close(&exif), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(NIFEXIF_Close(&exif, nullptr), 0);
}

TEST_F(HandleTest, FailedOpensLeaveAnEmptyHandle) {
  // 300 bytes of 0x11 have no start-of-image marker and no TIFF header, so both kinds of open must
  // fail on them.
  const std::string garbage = write("g.jpg", Bytes(300, 0x11));
  const std::string missing = (dir_ / "missing.jpg").string();
  for (const std::string& path : {garbage, missing}) {
    SCOPED_TRACE(path);
    NIFExifImageHandle h;
    NIFExifFileType type;
    NIFExifImageInfo info;
    EXPECT_NE(NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &h), 0);
    EXPECT_EQ(h.image, nullptr);
    EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);

    // Starts as true to show that a failed open sets it to false. The handle from the JPEG calls
    // is used again, empty after its close.
    bool isExif = true;
    EXPECT_NE(NIFEXIFTIFF_OpenByFileName(path.c_str(), isExif, &h), 0);
    EXPECT_FALSE(isExif);
    EXPECT_EQ(h.image, nullptr);
    EXPECT_EQ(NIFEXIFTIFF_Close(&h), 0);
  }
  EXPECT_EQ(NIFEXIF_OpenByFileName(garbage.c_str(), nullptr, nullptr, NIFOpenModeReadOnly,
                                   nullptr),
            NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(NIFEXIF_Close(nullptr, nullptr), NIFEXIF_ERR_GENERAL);
}

// A picture replaced by a FIFO (no writer) or a device is refused at once by every call that opens
// a file by name, never waited on; a folder likewise.
TEST_F(HandleTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally waits until some process opens it for writing, and nothing
  // here does so.
  const std::string fifo = (dir_ / "swapped.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_ / "folder.jpg").string();
  fs::create_directory(folder);
  struct Call {
    const char* name;
    std::function<int(const std::string&)> open;
  };
  const Call calls[] = {
      {"open for reading",
       [](const std::string& path) {
         NIFExifImageHandle h;
         NIFExifFileType type;
         NIFExifImageInfo info;
         const int rc = NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &h);
         // The close follows a failed open as well, which does no harm because an empty handle is
         // accepted. The code of the open is what gets returned.
         NIFEXIF_Close(&h, nullptr);
         return rc;
       }},
      {"open for update",
       [](const std::string& path) {
         NIFExifImageHandle h;
         NIFExifFileType type;
         NIFExifImageInfo info;
         const int rc = NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadWrite, &h);
         NIFEXIF_Close(&h, nullptr);
         return rc;
       }},
      {"TIFF open",
       [](const std::string& path) {
         NIFExifImageHandle h;
         bool isExif = false;
         const int rc = NIFEXIFTIFF_OpenByFileName(path.c_str(), isExif, &h);
         NIFEXIFTIFF_Close(&h);
         return rc;
       }},
      {"recognition", [](const std::string& path) { return NIFEXIF_IsExifFile(path.c_str(), nullptr, 0) == 1 ? 0 : 1; }},
  };
  // /dev/zero opens at once but its data has no end, so a read up to the end of file would not
  // finish. With four calls each, the three paths make twelve combinations.
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(path + ": " + call.name);
      // Runs on a thread of its own so that a blocked open fails the test after 20 seconds instead
      // of hanging it.
      auto result = std::async(std::launch::async, call.open, path);
      if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a writer";
        // A writer that comes and goes lets the open on and gives its reads an end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Without a reader on the FIFO, the non-blocking open fails at once and there is nothing
        // to close. The wait that follows is needed in any case, because a future from std::async
        // blocks in its destructor until the call has ended.
        if (writer >= 0) ::close(writer);
        result.wait();
        continue;
      }
      EXPECT_NE(result.get(), 0);
    }
  }
}

TEST_F(HandleTest, PlainImageRoundTripThroughMemory) {
  Bytes jpeg = encodedJpeg();
  std::vector<char> block(jpeg.begin(), jpeg.end());
  NIFExifImageHandle h;
  NIFExifFileType type;
  NIFExifImageInfo info;
  ASSERT_EQ(NIFEXIF_OpenInMemory(block.data(), block.size(), &type, &info, &h), 0);
  unsigned long w = 0, ht = 0;
  // Must come before the buffer is made, since it returns the reduced size: 24 by 16 divided by 2
  // gives 12 by 8, so the buffer needs 12 * 8 * 3 = 288 bytes.
  ASSERT_EQ(NIFEXIF_SetJPEGReadSampleFactor(&h, 2, &w, &ht), 0);
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(ht, 8u);
  std::vector<unsigned char> px(w * ht * 3, 0);
  NIFImageDesc* desc = getNifImageDesc(w, ht, px.data(), 3, 3, static_cast<long>(w) * 3,
                                       MyColorRGB, 0);
  unsigned short got = 0, next = 0;
  EXPECT_EQ(NIFEXIF_ReadScanLines(&h, desc, static_cast<unsigned short>(ht), &got, &next), 0);
  EXPECT_EQ(got, ht);
  releaseNifImageDesc(desc);
  // The line count alone would not show that pixels arrived. The buffer started as zeros, so one
  // other value proves that something was written.
  bool anyNonZero = false;
  for (unsigned char v : px) anyNonZero = anyNonZero || v != 0;
  EXPECT_TRUE(anyNonZero);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);

  // a destination that is too small fails with 19 and the handle still closes
  std::vector<char> tiny(64 + 16, 0x5A);
  // The library is told of 64 bytes, and the 16 behind them are guards that must keep 0x5A.
  // Creating succeeds despite the small size; the error may come from writing the lines or from
  // the close, so either is accepted.
  NIFExifImageHandle c;
  info.width = 24;
  info.height = 16;
  info.numComponents = 3;
  ASSERT_EQ(NIFEXIF_CreateInMemory(tiny.data(), 64, NIFExifFileTypeJPEG, &info, &c, 0, 0, 0, 0), 0);
  std::vector<unsigned char> src(24 * 16 * 3, 0x80);
  desc = getNifImageDesc(24, 16, src.data(), 3, 3, 24 * 3, MyColorRGB, 0);
  unsigned short written = 0;
  const int wrc = NIFEXIF_WriteScanLines(&c, desc, 16, &written, &next);
  releaseNifImageDesc(desc);
  unsigned long size = 0;
  const int crc = NIFEXIF_Close(&c, &size);
  EXPECT_TRUE(wrc == NIFEXIF_ERR_GENERAL || crc == NIFEXIF_ERR_GENERAL) << wrc << " " << crc;
  for (std::size_t i = 64; i < tiny.size(); ++i) ASSERT_EQ(tiny[i], 0x5A) << i;
}

TEST(HandleCorpus, OrientationFilesReadAsTheirNamesSay) {
  const fs::path dir = fs::path(OV_CORPUS_DIR) / "orientation";
  OV_REQUIRE_CORPUS(dir);
  int seen = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string stem = f.path().stem().string();  // Landscape_6
    // The digits behind the last underscore are the expected value, so Landscape_6 gives 6. A file
    // name without a number there would make std::stoi throw.
    const short expected = static_cast<short>(std::stoi(stem.substr(stem.rfind('_') + 1)));
    NIFExifImageHandle h;
    NIFExifFileType type;
    NIFExifImageInfo info;
    ASSERT_EQ(NIFEXIF_OpenByFileName(f.path().c_str(), &type, &info, NIFOpenModeReadOnly, &h), 0)
        << stem;
    EXPECT_EQ(type, NIFExifFileTypeExif) << stem;
    short orientation = 0;
    EXPECT_EQ(NIFEXIF_GetRotation(&h, orientation), 0);
    EXPECT_EQ(orientation, expected) << stem;
    EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
    ++seen;
  }
  // The count keeps the test from passing on an empty or incomplete folder.
  EXPECT_EQ(seen, 16);
}

TEST(HandleCorpus, EveryCorpusFileOpensOrFailsWithACode) {
  const fs::path root(OV_CORPUS_DIR);
  OV_REQUIRE_CORPUS(root);
  int files = 0;
  for (const char* folder : {"cameras", "malformed", "noexif", "tiff"}) {
    // A folder that is absent is passed over, and the total at the end catches the case where too
    // few files were seen.
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& f : fs::directory_iterator(root / folder)) {
      SCOPED_TRACE(f.path().string());
      ++files;
      NIFExifImageHandle h;
      NIFExifFileType type;
      NIFExifImageInfo info;
      const int rc = NIFEXIF_OpenByFileName(f.path().c_str(), &type, &info, NIFOpenModeReadOnly, &h);
      if (rc == 0) {
        short o = 0;
        EXPECT_EQ(NIFEXIF_GetRotation(&h, o), 0);
        if (h.isExif) {
          ExifTagList list;
          const int trc = NIFEXIF_GetTagList(&h, &list);
          // A damaged directory may give a negative parse code. A positive one such as
          // NIFEXIF_ERR_GENERAL would mean that a handle just opened as EXIF was refused.
          EXPECT_TRUE(trc == 0 || trc < 0) << trc;
        }
      } else {
        EXPECT_EQ(h.image, nullptr);
      }
      EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);
      bool isExif = false;
      // The same file is tried as TIFF with the handle just closed. Whether this open works or
      // fails, the TIFF close below must return 0.
      if (NIFEXIFTIFF_OpenByFileName(f.path().c_str(), isExif, &h) == 0) {
        ExifTagList list;
        EXPECT_EQ(NIFEXIFTIFF_GetTagList(&h, &list), 0);
      }
      EXPECT_EQ(NIFEXIFTIFF_Close(&h), 0);
    }
  }
  EXPECT_GT(files, 50);
}

TEST_F(HandleTest, CreateByFileNameWritesAJpegThatOpensAgain) {
  const std::string path = (dir_ / "made.jpg").string();
  constexpr unsigned W = 40, H = 24;
  NIFExifImageInfo info;
  info.width = W;
  info.height = H;
  info.numComponents = 3;
  NIFExifImageHandle h;
  ASSERT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeJPEG, &info, &h, 0, 0, nullptr,
                                     0, 0),
            0);
  EXPECT_EQ(h.fileMode, NIFExifFileModeCreate);
  EXPECT_EQ(h.isExif, 0);

  // the settings forward to the codec and report its answers
  NIFJPEGQuantTable q{};
  for (auto& v : q.values) v = 2;
  // Claims four colours but has no arrays to take them from, which SetColorMap must refuse.
  NIFJPEGColorMap noArrays{4, nullptr, nullptr, nullptr};
  struct Setting {
    const char* name;
    int (*apply)(NIFExifImageHandle*, NIFJPEGQuantTable*, NIFJPEGColorMap*);
    int expected;
  };
  // The rows run in this order on one open handle, before the first scan line. Refused settings
  // must not spoil it, since the image is still written afterwards. The file info row repeats the
  // size used at creation, so the 24 lines written below still fit.
  const Setting settings[] = {
      {"quality", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap*) {
         return NIFEXIF_SetJPEGQuality(x, 95);
       }, 0},
      {"dct", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap*) {
         return NIFEXIF_SetDCTMethod(x, NIFJPEGDCTMethodAccurateInt);
       }, 0},
      {"tables", [](NIFExifImageHandle* x, NIFJPEGQuantTable* t, NIFJPEGColorMap*) {
         return NIFEXIF_SetJPEGTables(x, t, t, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, NIFJPEGTableOrderNatural);
       }, 0},
      {"tables in another order", [](NIFExifImageHandle* x, NIFJPEGQuantTable* t, NIFJPEGColorMap*) {
         return NIFEXIF_SetJPEGTables(x, t, t, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, NIFJPEGTableOrderZigzag);
       }, NIFEXIF_ERR_GENERAL},
      {"select built-in", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap*) {
         return NIFEXIF_SelectJPEGTable(x, NIFJPEGTableSelectionHighQuality);
       }, 0},
      {"colour map without arrays", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap* m) {
         return NIFEXIF_SetColorMap(x, m, 0);
       }, NIFEXIF_ERR_GENERAL},
      {"file info", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap*) {
         NIFExifImageInfo i;
         i.width = W;
         i.height = H;
         i.numComponents = 3;
         return NIFEXIF_SetFileInfo(x, &i);
       }, 0},
      {"no file info", [](NIFExifImageHandle* x, NIFJPEGQuantTable*, NIFJPEGColorMap*) {
         return NIFEXIF_SetFileInfo(x, nullptr);
       }, NIFEXIF_ERR_GENERAL},
  };
  for (const Setting& s : settings) EXPECT_EQ(s.apply(&h, &q, &noArrays), s.expected) << s.name;

  std::vector<unsigned char> pixels(W * H * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i);
  NIFImageDesc* desc = getNifImageDesc(W, H, pixels.data(), 3, 3, W * 3, MyColorRGB, 0);
  unsigned short written = 0, next = 0;
  // Half of the 24 lines: written is 12 for this call, and next is 12 as the position where the
  // following call goes on.
  EXPECT_EQ(NIFEXIF_WriteScanLines(&h, desc, H / 2, &written, &next), 0);
  EXPECT_EQ(written, H / 2);
  EXPECT_EQ(next, H / 2);
  // The count of lines written is optional and may be null.
  EXPECT_EQ(NIFEXIF_WriteScanLines(&h, desc, H / 2, nullptr, &next), 0);
  releaseNifImageDesc(desc);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);

  NIFExifFileType type;
  NIFExifImageInfo back;
  ASSERT_EQ(NIFEXIF_OpenByFileName(path.c_str(), &type, &back, NIFOpenModeReadOnly, &h), 0);
  EXPECT_EQ(type, NIFExifFileTypeJPEG);
  // The size is read back from the finished file, which shows that the two halves and the close
  // produced a complete header.
  EXPECT_EQ(back.width, W);
  EXPECT_EQ(back.height, H);
  EXPECT_EQ(NIFEXIF_Close(&h, nullptr), 0);

  // creating needs a destination and the geometry
  EXPECT_EQ(NIFEXIF_CreateByFileName(nullptr, NIFExifFileTypeJPEG, &info, &h, 0, 0, nullptr, 0, 0),
            NIFEXIF_ERR_GENERAL);
  // After a refused create the handle must be empty, so there is nothing to close.
  EXPECT_EQ(h.image, nullptr);
  EXPECT_EQ(NIFEXIF_CreateInMemory(nullptr, 100, NIFExifFileTypeJPEG, &info, &h, 0, 0, 0, 0),
            NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(h.image, nullptr);
  EXPECT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeJPEG, nullptr, &h, 0, 0, nullptr,
                                     0, 0),
            NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(h.image, nullptr);
}
