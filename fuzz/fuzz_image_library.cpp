// Fuzz target: arbitrary bytes through the memory open, the tag list, the rotation query, the
// FlashPix entry queries, the thumbnail (description, raw and decoded reads) and the FlashPix
// contents (the parser's open, the extension manager's attach, audio and extended image reads).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExifParser.h"
#include "ExifTagList.h"
#include "NIFExifAPP2Manager.h"
#include "nifexif.h"

namespace {

// Extended image data larger than this is not read (the size comes from the input).
constexpr uint32_t kMaxExtendedRead = 1u << 20;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 20)) return 0;
  // an exactly sized heap copy, so that any read past the input is caught
  std::vector<char> block(data, data + size);
  handleApi(block);
  std::vector<uint8_t> bytes(data, data + size);
  flashPix(bytes.data(), bytes.size());
  return 0;
}
