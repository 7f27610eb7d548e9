// The orientation tag of a JPEG as the image library reads it, for tests that check what a turn
// or a rewrite left in a file. Header-only; the test links the image library.
#pragma once

#include <string>

#include "nifexif.h"

namespace ovtest {

// 1 without a tag, 0 for a JPEG without EXIF data, -1 when the file cannot be opened.
inline int jpegOrientation(const std::string& path) {
  NIFExifImageInfo info{};
  info.numComponents = 3;
  info.reserved1 = 1;
  info.reserved2 = 8;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageHandle handle;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &handle) != NIFEXIF_OK) return -1;
  short tag = -1;
  (void)NIFEXIF_GetRotation(&handle, tag);
  (void)NIFEXIF_Close(&handle, nullptr);
  return tag;
}

}  // namespace ovtest
