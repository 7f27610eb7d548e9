// The handle utilities: filling a caller's handle and reading it back.
#include "nifexif.h"

// Stores a caller's pointer and flags in a handle and gives them back, allocating nothing. The
// fill functions do nothing for a null handle; the TIFF one fixes the mode to read.
void fillNIFExifImageHandle(NIFExifImageHandle* handle, void* image, uint8_t isExif,
                            NIFExifFileMode fileMode) {
  if (handle == nullptr) return;
  handle->image = image;
  handle->isExif = isExif;
  handle->fileMode = fileMode;
  handle->magic = NIFEXIF_HANDLE_MAGIC_JPEG;
}

void fillNIFExifTIFFImageHandle(NIFExifImageHandle* handle, void* object, uint8_t isExif) {
  if (handle == nullptr) return;
  handle->image = object;
  handle->isExif = isExif;
  handle->fileMode = NIFExifFileModeRead;
  handle->magic = NIFEXIF_HANDLE_MAGIC_TIFF;
}

// Returns 1 for a null handle, clearing image but leaving isExif unwritten.
int invalidNIFExifHandle(NIFExifImageHandle* handle, void*& image, uint8_t* isExif) {
  if (handle == nullptr) {
    image = nullptr;
    return 1;
  }
  image = handle->image;
  if (isExif != nullptr) *isExif = handle->isExif;
  return 0;
}
