// Fuzz target: arbitrary bytes through the memory open, the tag list, the rotation query, the
// FlashPix entry queries, the thumbnail (description, raw and decoded reads), the FlashPix
// contents (the parser's open, the extension manager's attach, audio and extended image reads),
// the APP1 writer: every input that opens has its directories written into a new APP1, which
// must open and read back; and the rewrite of an image opened for update: a tag is changed and
// the image closed into a temporary file, which must open again as an EXIF image with that tag
// (or the close fails and leaves no file); the FlashPix update paths (audio deleted, the screen
// nail deleted, new audio written, closed into a temporary file that must open again with the
// audio as asked); and the lossless rotation of every input that opens
// and has a frame, whatever size its header claims (the decoder limits refuse a frame its bytes
// cannot hold, and a memory ceiling bounds the rest): as its tag says and a quarter turn,
// trimming allowed,
// into a per-process folder; a reported success must leave exactly the output, which opens
// again upright, a failure must leave the folder empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <span>
#include <vector>

#include "ExifAPP1Writer.h"
#include "ExifParser.h"
#include "ExifTagList.h"
#include "NIFExifAPP2Manager.h"
#include "NIFExifImage.h"
#include "nifexif.h"

namespace {

// Extended image data larger than this is not read (the size comes from the input).
constexpr uint32_t kMaxExtendedRead = 1u << 20;
// Codec memory of one rotation (the coefficients of a 16-megapixel 4:4:4 image fit; a larger
// frame is refused by the ceiling).
constexpr uint64_t kMaxRotateMemory = uint64_t{320} << 20;

// The thumbnail: described, read raw, decoded at full size and at a scale chosen for 80 pixels.
void thumbnail(NIFExifImageHandle& handle) {
  NIFExifImageInfo info;
  unsigned char exists = 0, compressed = 0;
  unsigned long size = 0;
  if (NIFEXIF_GetAPP1ThumbnailInfo(&handle, &info, &exists, &compressed, &size) != 0 || !exists) {
    return;
  }
  std::vector<unsigned char> raw(std::min<unsigned long>(size, 1u << 20));
  NIFEXIF_ReadRawAPP1Thumbnail(&handle, raw.data(), raw.size());
  for (unsigned short target : {0, 80}) {
    unsigned long w = 0, h = 0;
    if (NIFEXIF_SetThumbnailReadScaling(&handle, 1, &w, &h, target) != 0) continue;
    w = info.width, h = info.height;  // the full size always holds the output
    std::vector<unsigned char> pixels(w * h * 3);
    NIFImageDesc* desc = getNifImageDesc(w, h, pixels.data(), 3, 3, static_cast<long>(w * 3),
                                         MyColorRGB, 0);
    if (desc == nullptr) continue;
    NIFEXIF_ReadAPP1Thumbnail(&handle, desc);
    releaseNifImageDesc(desc);
  }
}

void handleApi(std::vector<char>& block) {
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  if (NIFEXIF_OpenInMemory(block.data(), block.size(), &type, &info, &handle) == 0) {
    short orientation = 0;
    NIFEXIF_GetRotation(&handle, orientation);
    if (handle.isExif) {
      ExifTagList list;
      NIFEXIF_GetTagList(&handle, &list);
      ExifTagEntry entry;
      NIFEXIF_GetGenericTag(&handle, ExifTagLocationIFD0, kExifTagOrientation, &entry);
      uint32_t count = 0;
      if (NIFEXIF_GetFlashPixEntryCount(&handle, &count) == 0) {
        NIFFlashPixEntry fpx;
        for (uint32_t i = 0; i <= count; ++i) NIFEXIF_GetFlashPixEntry(&handle, i, &fpx);
      }
      thumbnail(handle);
    }
  }
  NIFEXIF_Close(&handle, nullptr);
}

void flashPix(const uint8_t* data, size_t size) {
  ExifParser parser;
  if (parser.OpenEXIFByBuffer(data, static_cast<uint32_t>(size), false) != 0) return;
  NIFExifAPP2Manager manager;
  if (manager.Attach(&parser, NIFAPP2ModeRead) != 0) return;
  uint32_t audio = 0;
  if (manager.GetAudioStreamSize(audio) == 0) {
    unsigned char buffer[4096];
    manager.ReadAudioStream(buffer, sizeof buffer);
  }
  const uint32_t extended = std::min(manager.GetCrntExtendedImageDataSize(), kMaxExtendedRead);
  std::vector<unsigned char> out(extended + 1);
  manager.ReadExtendedImageData(out.data(), extended);
  uint32_t width = 0, height = 0;
  manager.GetExtendedImageDataInfo(&width, &height);
}

// Reads the directories, writes them (with the thumbnail IFD1 locates, when it is inside the
// input) into a new segment and reads that back.
void writeApp1(const uint8_t* data, size_t size) {
  ExifParser parser;
  if (parser.OpenEXIFByBuffer(data, static_cast<uint32_t>(size), false) != 0) return;
  const ExifSegmentRecord& r = parser.segments;
  ExifTagList lists[5];
  const int32_t offsets[5] = {r.ifd0Offset, r.exifIFDOffset, r.interopIFDOffset, r.gpsIFDOffset,
                              r.ifd1Offset};
  const ExifTagLocation locations[5] = {ExifTagLocationIFD0, ExifTagLocationExif,
                                        ExifTagLocationInterop, ExifTagLocationGPS,
                                        ExifTagLocationIFD1};
  for (int i = 0; i < 5; ++i) {
    if (offsets[i] > 0) {
      parser.ReadIFD(offsets[i], r.tiffHeaderOffset, lists[i], locations[i], ExifIFDReadRules{});
    }
  }
  ExifAPP1Thumbnail thumb;
  const ExifTagEntry* at = lists[4].findTagEntry(513, ExifTagLocationIFD1);
  const ExifTagEntry* length = lists[4].findTagEntry(514, ExifTagLocationIFD1);
  if (at != nullptr && length != nullptr) {
    const uint64_t from = static_cast<uint64_t>(r.tiffHeaderOffset) +
                          static_cast<uint64_t>(at->integerAt(0) & 0xFFFFFFFF);
    const auto n = static_cast<uint64_t>(length->integerAt(0) & 0xFFFFFFFF);
    if (from <= size && n <= size - from) thumb.data = std::span<const uint8_t>(data + from, n);
  }
  ExifAPP1Input in;
  in.ifd0 = &lists[0];
  in.exif = &lists[1];
  in.interop = &lists[2];
  in.gps = &lists[3];
  in.ifd1 = &lists[4];
  in.littleEndian = parser.fileLittleEndian != 0;
  in.thumbnail = &thumb;
  // Halves the thumbnail: exercises the recompression path without a codec.
  in.recompress = [](std::span<const uint8_t> jpeg, std::size_t limit, std::vector<uint8_t>& out) {
    out.assign(jpeg.begin(), jpeg.begin() + static_cast<long>(std::min(jpeg.size() / 2, limit)));
    return true;
  };
  std::vector<uint8_t> segment;
  if (writeExifAPP1Segment(in, segment) != 0) return;
  if (segment.size() > kExifAPP1MaxSegmentSize ||
      static_cast<std::size_t>(segment[2] << 8 | segment[3]) != segment.size() - 2) {
    __builtin_trap();
  }
  // The segment in a minimal JPEG must open and give IFD0 back.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  jpeg.insert(jpeg.end(), segment.begin(), segment.end());
  const uint8_t frame[] = {0xFF, 0xC0, 0, 17, 8, 0, 16, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1,
                           0xFF, 0xD9};
  jpeg.insert(jpeg.end(), std::begin(frame), std::end(frame));
  ExifParser again;
  if (again.OpenEXIFByBuffer(jpeg.data(), static_cast<uint32_t>(jpeg.size()), false) != 0) {
    __builtin_trap();
  }
  ExifTagList ifd0;
  again.ReadIFD(again.segments.ifd0Offset, again.segments.tiffHeaderOffset, ifd0,
                ExifTagLocationIFD0, ExifIFDReadRules{});
}

// Opens the input for update, changes the description, closes into a temporary file and reads
// that back.
void rewrite(std::vector<char>& block) {
  if (NIFEXIF_IsExifFile(nullptr, block.data(), block.size()) != 1) return;
  static const std::string target = "/tmp/fuzz_rewrite_" + std::to_string(::getpid()) + ".jpg";
  std::remove(target.c_str());
  int error = 0;
  int closed = -1;
  {
    NIFExifImage image(nullptr, block.data(), block.size(), NIFExifFileModeUpdate, nullptr, error,
                       0, 0, 0, nullptr, 1, 0);
    if (error != 0) return;
    static const char text[] = "fuzzed";
    ExifTagEntry entry;
    entry.tag = 270;
    entry.type = kExifTypeAscii;
    entry.count = sizeof text;
    entry.location = ExifTagLocationIFD0;
    entry.action = kExifActionReplace;
    entry.value = std::make_unique<unsigned char[]>(sizeof text);
    std::memcpy(entry.value.get(), text, sizeof text);
    image.setGenericTag(error, &entry, nullptr);
    image.setRewriteTarget(target.c_str());
    image.closeImage(closed, nullptr);
  }
  if (closed != 0) {
    if (std::FILE* left = std::fopen(target.c_str(), "rb")) {
      std::fclose(left);
      __builtin_trap();  // a failed rewrite left a file behind
    }
    return;
  }
  NIFExifImage again(target.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  if (error != 0) __builtin_trap();  // the rewritten image does not open
  ExifTagEntry back;
  again.getGenericTag(error, ExifTagLocationIFD0, 270, &back);
  if (error != 0 || back.count != 7 || std::memcmp(back.value.get(), "fuzzed", 7) != 0) {
    __builtin_trap();
  }
  ExifTagList all;
  again.getTagList(error, &all);
  again.closeImage(error, nullptr);
  std::remove(target.c_str());
}

// The FlashPix update paths: opens the input for update, deletes the audio (and, by the input's
// size, the screen nail too, or writes new audio), closes into a temporary file. A success must
// leave a file that opens again as an EXIF image, without audio after a deletion and with exactly
// the new audio after a write, and whose FlashPix data opens for update again; a failure must
// leave no file.
void flashPixUpdate(std::vector<char>& block) {
  if (NIFEXIF_IsExifFile(nullptr, block.data(), block.size()) != 1) return;
  static const std::string target = "/tmp/fuzz_flashpix_" + std::to_string(::getpid()) + ".jpg";
  std::remove(target.c_str());
  const unsigned variant = static_cast<unsigned>(block.size() % 3);
  static const unsigned char newAudio[] = "new audio for the fuzzed image";
  int error = 0;
  int closed = -1;
  {
    NIFExifImage image(nullptr, block.data(), block.size(), NIFExifFileModeUpdate, nullptr, error,
                       0, 0, 0, nullptr, 1, 0);
    if (error != 0) return;
    image.deleteAudioStream(error);
    if (variant == 1) image.deleteScreenNail(error);
    if (variant == 2) image.writeAudioStream(error, newAudio, sizeof newAudio);
    const bool wrote = variant == 2 && error == 0;
    image.setRewriteTarget(target.c_str());
    image.closeImage(closed, nullptr);
    if (closed == 0 && variant == 2 && !wrote) return;
  }
  std::FILE* left = std::fopen(target.c_str(), "rb");
  if (closed != 0) {
    if (left != nullptr) {
      std::fclose(left);
      __builtin_trap();  // a failed rewrite left a file behind
    }
    return;
  }
  if (left == nullptr) return;  // nothing was changed, nothing written
  std::fclose(left);
  NIFExifImage again(target.c_str(), nullptr, 0, NIFExifFileModeUpdate, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  if (error != 0) __builtin_trap();  // the rewritten image does not open
  const bool audio = again.doesAudioExist(error);
  if (variant != 2 && audio) __builtin_trap();  // the deleted audio is back
  if (variant == 2) {
    unsigned char back[sizeof newAudio + 1] = {};
    if (!audio || again.getAudioStreamSize(error) != sizeof newAudio ||
        again.readAudioStream(error, back, sizeof back) != sizeof newAudio ||
        std::memcmp(back, newAudio, sizeof newAudio) != 0) {
      __builtin_trap();  // the new audio does not read back
    }
  }
  again.closeImage(error, nullptr);
  std::remove(target.c_str());
}

// The frame size of a JPEG, walking its segments as the rotation does (every length checked);
// false when there is no frame header before the scan.
bool frameSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t pos = 2;
  while (pos + 1 < size) {
    if (data[pos] != 0xFF) return false;
    const uint8_t m = data[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA || pos + 4 > size) return false;
    const size_t length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
    if (length < 2 || pos + 2 + length > size) return false;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (length < 8) return false;
      height = static_cast<uint32_t>(data[pos + 5] << 8 | data[pos + 6]);
      width = static_cast<uint32_t>(data[pos + 7] << 8 | data[pos + 8]);
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// The names in a folder other than . and .. (the folder must exist).
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) __builtin_trap();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Rotates the input (opened from memory) as its tag says and by a quarter turn, trimming
// allowed, into a per-process folder. Success: the folder holds the output alone, which opens
// again with orientation 1 (an EXIF output) or none (a plain one). Failure: the folder is empty.
void rotate(std::vector<char>& block) {
  uint32_t width = 0, height = 0;
  if (!frameSize(reinterpret_cast<const uint8_t*>(block.data()), block.size(), width, height)) {
    return;  // no frame: the rotation refuses it at once
  }
  static const std::string folder = "/tmp/fuzz_rotate_" + std::to_string(::getpid());
  static const std::string target = folder + "/out.jpg";
  ::mkdir(folder.c_str(), 0700);
  std::remove(target.c_str());
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  if (NIFEXIF_OpenInMemory(block.data(), block.size(), &type, &info, &handle) == 0) {
    // Frames a few bytes claim are refused by the decoder limits before any allocation; what
    // the bytes can hold is turned within this ceiling.
    NIFEXIF_SetDecodeLimits(&handle, kMaxRotateMemory, nullptr);
    for (int code : {0, 1}) {
      const int status = NIFEXIF_RotateToFile(&handle, code, target.c_str(), true, nullptr);
      const std::vector<std::string> left = folderEntries(folder);
      if (status != 0) {
        if (!left.empty()) __builtin_trap();  // a failed rotation left a file behind
        continue;
      }
      if (left.size() != 1 || left[0] != "out.jpg") __builtin_trap();
      NIFExifImageHandle again;
      NIFExifFileType outType = NIFExifFileTypeJPEG;
      NIFExifImageInfo outInfo;
      if (NIFEXIF_OpenByFileName(target.c_str(), &outType, &outInfo, NIFOpenModeReadOnly,
                                 &again) != 0) {
        __builtin_trap();  // the rotated image does not open
      }
      if (NIFEXIF_IsExifFile(target.c_str(), nullptr, 0) == 1 && outType != NIFExifFileTypeExif) {
        __builtin_trap();  // its EXIF segment does not open
      }
      short orientation = -1;
      if (NIFEXIF_GetRotation(&again, orientation) != 0 ||
          orientation != (outType == NIFExifFileTypeExif ? 1 : 0)) {
        __builtin_trap();  // the copy is not upright
      }
      if (again.isExif) {
        ExifTagList list;
        NIFEXIF_GetTagList(&again, &list);
        thumbnail(again);
      }
      NIFEXIF_Close(&again, nullptr);
      std::remove(target.c_str());
    }
  }
  NIFEXIF_Close(&handle, nullptr);
  ::rmdir(folder.c_str());  // empty again: every run leaves /tmp as it found it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 20)) return 0;
  // an exactly sized heap copy, so that any read past the input is caught
  std::vector<char> block(data, data + size);
  handleApi(block);
  rewrite(block);
  flashPixUpdate(block);
  rotate(block);
  std::vector<uint8_t> bytes(data, data + size);
  flashPix(bytes.data(), bytes.size());
  writeApp1(bytes.data(), bytes.size());
  return 0;
}
