// The handle functions: each validates the handle, forwards to one operation of the image object
// it holds and returns that operation's error code. Nothing escapes as an exception: allocation
// failures become 7, anything else 19.
#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ExifRotate.h"
#include "ExifTagList.h"
#include "FPXContents.h"
#include "NIFExifImage.h"
#include "NIFJPEGImage.h"
#include "NIFTiffExif.h"
#include "nifexif.h"

namespace {

// Runs body, turning exceptions into codes.
template <class Body>
int guarded(Body&& body) noexcept {
  // Handler order matters: std::bad_alloc has to be caught before the catch-all, or running out of
  // memory would come back as 19 instead of 7. Types derived from it, such as
  // std::bad_array_new_length, also give 7, while a std::length_error from an oversized container
  // gives 19. The function is noexcept, so an exception thrown inside a handler would end the
  // process.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  } catch (...) {
    return NIFEXIF_ERR_GENERAL;
  }
}

// The image of a filled JPEG handle, or null (null handle, not a JPEG handle, nothing held).
NIFJPEGImage* jpegImage(const NIFExifImageHandle* handle) {
  // The magic is compared before the pointer is cast, because the same image field holds a
  // NIFTiffExif in a TIFF handle. An emptied JPEG handle passes this test and yields its null
  // image, which callers treat like a wrong handle.
  if (handle == nullptr || handle->magic != NIFEXIF_HANDLE_MAGIC_JPEG) return nullptr;
  // This cast is valid because storeJpeg takes a NIFJPEGImage pointer, so an EXIF image has
  // already been converted to its base when it reaches the handle.
  return static_cast<NIFJPEGImage*>(handle->image);
}

// The EXIF image of a filled JPEG handle whose image is EXIF, or null.
NIFExifImage* exifImage(const NIFExifImageHandle* handle) {
  NIFJPEGImage* image = jpegImage(handle);
  // The isExif flag is what vouches for the downcast below. A handle marked 1 while holding a
  // plain NIFJPEGImage would make that cast undefined behaviour, so the flag and the image must be
  // stored together.
  if (image == nullptr || handle->isExif != 1) return nullptr;
  return static_cast<NIFExifImage*>(image);
}

// Counterpart of jpegImage for TIFF handles. It ignores isExif, since a TIFF file without an Exif
// IFD still has a reader to use.
NIFTiffExif* tiffReader(const NIFExifImageHandle* handle) {
  if (handle == nullptr || handle->magic != NIFEXIF_HANDLE_MAGIC_TIFF) return nullptr;
  return static_cast<NIFTiffExif*>(handle->image);
}

// Forwards `op(image, error)` to the handle's image; 19 when the handle holds none of that kind.
template <class Image, class Op>
int forward(Image* image, Op&& op) {
  if (image == nullptr) return NIFEXIF_ERR_GENERAL;
  return guarded([&] {
    // The code starts as success, so an operation that never touches error reports NIFEXIF_OK.
    // Lambdas passed in need to set it just for failures they detect themselves.
    int error = NIFEXIF_OK;
    op(*image, error);
    return error;
  });
}

// Accepts plain and EXIF JPEG handles alike. An operation that needs the EXIF class has to test
// handle->isExif itself before casting, as the rotation functions do.
template <class Op>
int withJpeg(NIFExifImageHandle* handle, Op&& op) {
  return forward(jpegImage(handle), std::forward<Op>(op));
}

// Stricter than withJpeg: a plain JPEG handle gives 19 without op being run, so output arguments
// written inside the lambda keep the caller's old values in that case.
template <class Op>
int withExif(NIFExifImageHandle* handle, Op&& op) {
  return forward(exifImage(handle), std::forward<Op>(op));
}

// The parameter type does real work here: passing a NIFExifImage converts it to NIFJPEGImage
// before it is stored, which is the type jpegImage casts back to. The handle takes over ownership,
// so callers hand in a released pointer or null.
void storeJpeg(NIFExifImageHandle* handle, NIFJPEGImage* image, bool isExif,
               NIFExifFileMode mode) {
  fillNIFExifImageHandle(handle, image, isExif ? 1 : 0, mode);
}

// Opens through the codec wrapper; on failure the object is closed and released.
std::unique_ptr<NIFJPEGImage> openPlain(const char* path, char* block, unsigned long size,
                                        NIFExifFileMode mode, NIFExifImageInfo* info,
                                        const char* markerSource, unsigned char twoByOne,
                                        int& error) {
  // The constructor reports failure through error rather than by throwing, so an object exists
  // even when the open failed and still has to be closed. If it does throw, make_unique frees the
  // memory and the caller's guarded supplies the code.
  auto image = std::make_unique<NIFJPEGImage>(path, block, size, mode, info, error, 0,
                                              markerSource, twoByOne);
  if (error != NIFEXIF_OK) {
    // The result of this close goes into a separate variable so that it cannot replace the code
    // that explains why the open failed.
    int ignored = NIFEXIF_OK;
    image->closeImage(ignored, nullptr);
    image.reset();
  }
  // Null exactly when error is set, so callers can store release() in the handle without testing
  // which case they have.
  return image;
}

}  // namespace

int NIFEXIF_OpenByFileName(const char* path, NIFExifFileType* fileType, NIFExifImageInfo* info,
                           NIFOpenMode openMode, NIFExifImageHandle* handle) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  // Any value other than NIFOpenModeReadWrite opens for reading.
  const NIFExifFileMode mode =
      openMode == NIFOpenModeReadWrite ? NIFExifFileModeUpdate : NIFExifFileModeRead;
  // Emptied before anything can fail, so that NIFEXIF_Close on the handle after a failed open
  // finds no image and returns NIFEXIF_OK. The old contents are overwritten without being
  // released: a handle still holding an image must be closed before it is reused.
  storeJpeg(handle, nullptr, false, mode);
  NIFExifFileType typeLocal = NIFExifFileTypeJPEG;
  NIFExifImageInfo infoLocal;
  // fileType and info are optional. Pointing them at locals lets the code below write through them
  // without further null tests.
  if (fileType == nullptr) fileType = &typeLocal;
  if (info == nullptr) info = &infoLocal;
  return guarded([&] {
    int error = NIFEXIF_OK;
    // A null path skips the EXIF probe and goes on to the plain open. The probe must answer
    // exactly 1; any other result counts as not EXIF.
    if (path != nullptr && NIFEXIF_IsExifFile(path, nullptr, 0) == 1) {
      *fileType = NIFExifFileTypeExif;
      auto exif = std::make_unique<NIFExifImage>(path, nullptr, 0, mode, info, error, 0, 0, 0,
                                                 nullptr, 1, 0);
      if (error == NIFEXIF_OK) {
        // release() gives up the unique_ptr's ownership in the same step that the handle receives
        // it, so the image is not destroyed when the lambda returns.
        storeJpeg(handle, exif.release(), true, mode);
        return NIFEXIF_OK;
      }
      // A frame the codec cannot read is refused as it is: a plain open would fail less clearly.
      if (error == NIFEXIF_ERR_FRAME_UNSUPPORTED) return error;
      // Not openable as an EXIF image (a broken TIFF header, for instance): open it plainly.
      exif.reset();
      // Clears the code left by the EXIF attempt, so the test in openPlain sees the result of the
      // plain open alone. The file type is also set back to JPEG below, so a caller sees the type
      // of the open that was last tried.
      error = NIFEXIF_OK;
    }
    *fileType = NIFExifFileTypeJPEG;
    auto plain = openPlain(path, nullptr, 0, mode, info, nullptr, 0, error);
    // After a failed plain open this stores null, which leaves the handle in the same empty state
    // as at the start.
    storeJpeg(handle, plain.release(), false, mode);
    return error;
  });
}

int NIFEXIF_OpenInMemory(char* data, unsigned long size, NIFExifFileType* fileType,
                         NIFExifImageInfo* info, NIFExifImageHandle* handle) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  // The handle is emptied ahead of the argument checks, so a null or zero-sized block also leaves
  // something that can be passed to NIFEXIF_Close. The mode is fixed to reading; unlike the open
  // by name there is no update mode.
  storeJpeg(handle, nullptr, false, NIFExifFileModeRead);
  if (data == nullptr || size == 0) return NIFEXIF_ERR_GENERAL;
  NIFExifFileType typeLocal = NIFExifFileTypeJPEG;
  NIFExifImageInfo infoLocal;
  if (fileType == nullptr) fileType = &typeLocal;
  if (info == nullptr) info = &infoLocal;
  return guarded([&] {
    int error = NIFEXIF_OK;
    // Data recognised as EXIF is opened as EXIF or not at all: when that fails, its code is
    // returned, the type stays NIFExifFileTypeExif and the handle stays empty. The open by file
    // name differs, falling back to a plain open for most failures.
    if (NIFEXIF_IsExifFile(nullptr, data, size) == 1) {
      *fileType = NIFExifFileTypeExif;
      auto exif = std::make_unique<NIFExifImage>(nullptr, data, size, NIFExifFileModeRead, info,
                                                 error, 0, 0, 0, nullptr, 1, 0);
      if (error == NIFEXIF_OK) storeJpeg(handle, exif.release(), true, NIFExifFileModeRead);
      return error;
    }
    *fileType = NIFExifFileTypeJPEG;
    auto plain = openPlain(nullptr, data, size, NIFExifFileModeRead, info, nullptr, 0, error);
    storeJpeg(handle, plain.release(), false, NIFExifFileModeRead);
    return error;
  });
}

namespace {

// Shared by both create functions, which pass either a path or a buffer with its capacity and
// leave the other null. They check their own target first; this function checks the handle and
// info.
int create(const char* path, char* buffer, unsigned long capacity, NIFExifFileType type,
           NIFExifImageInfo* info, NIFExifImageHandle* handle, unsigned char writeJfif,
           unsigned char directCompression, const char* markerSourcePath,
           unsigned char app2Enabled, unsigned char twoByOneSampling) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  // Any type other than NIFExifFileTypeExif creates a plain JPEG. writeJfif, directCompression and
  // app2Enabled then have no effect, because the plain constructor does not take them.
  const bool exif = type == NIFExifFileTypeExif;
  storeJpeg(handle, nullptr, exif, NIFExifFileModeCreate);
  // Unlike in the open functions, info is required here: there is no local substitute. The check
  // follows the emptying of the handle, so closing it after this failure returns NIFEXIF_OK.
  if (info == nullptr) return NIFEXIF_ERR_GENERAL;
  return guarded([&] {
    int error = NIFEXIF_OK;
    // Held through the base class for both kinds, so destroying an EXIF image here or in
    // NIFEXIF_Close goes through a NIFJPEGImage pointer. That requires the base destructor to be
    // virtual.
    std::unique_ptr<NIFJPEGImage> image;
    if (exif) {
      image = std::make_unique<NIFExifImage>(path, buffer, capacity, NIFExifFileModeCreate, info,
                                             error, 0, writeJfif, directCompression,
                                             markerSourcePath, app2Enabled, twoByOneSampling);
    } else {
      image = std::make_unique<NIFJPEGImage>(path, buffer, capacity, NIFExifFileModeCreate, info,
                                             error, 0, markerSourcePath, twoByOneSampling);
    }
    // Dropping the failed image first makes the release() below yield null, so one store serves
    // success and failure.
    if (error != NIFEXIF_OK) image.reset();
    storeJpeg(handle, image.release(), exif, NIFExifFileModeCreate);
    return error;
  });
}

}  // namespace

int NIFEXIF_CreateByFileName(const char* path, NIFExifFileType type, NIFExifImageInfo* info,
                             NIFExifImageHandle* handle, unsigned char writeJfif,
                             unsigned char directCompression, const char* markerSourcePath,
                             unsigned char app2Enabled, unsigned char twoByOneSampling) {
  // create() would accept a null path, since that is how an in-memory target looks to it, so it
  // has to be refused here. The handle is still emptied, which keeps a later NIFEXIF_Close
  // harmless.
  if (path == nullptr) {
    if (handle != nullptr) storeJpeg(handle, nullptr, false, NIFExifFileModeCreate);
    return NIFEXIF_ERR_GENERAL;
  }
  return create(path, nullptr, 0, type, info, handle, writeJfif, directCompression,
                markerSourcePath, app2Enabled, twoByOneSampling);
}

int NIFEXIF_CreateInMemory(char* buffer, unsigned long capacity, NIFExifFileType type,
                           NIFExifImageInfo* info, NIFExifImageHandle* handle,
                           unsigned char writeJfif, unsigned char directCompression,
                           unsigned char app2Enabled, unsigned char twoByOneSampling) {
  // Refuses a missing or zero-sized buffer before create() sees it, emptying the handle as the
  // version by name does. There is no marker source in this form; null is passed for it.
  if (buffer == nullptr || capacity == 0) {
    if (handle != nullptr) storeJpeg(handle, nullptr, false, NIFExifFileModeCreate);
    return NIFEXIF_ERR_GENERAL;
  }
  return create(nullptr, buffer, capacity, type, info, handle, writeJfif, directCompression,
                nullptr, app2Enabled, twoByOneSampling);
}

// Ends the handle's use of its image whatever the outcome: the image is released and the handle
// emptied even when closeImage reports an error, so a failed close cannot be retried. A second
// call finds no image and returns NIFEXIF_OK.
int NIFEXIF_Close(NIFExifImageHandle* handle, unsigned long* bytesWritten) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  // Tested before the magic, so an empty handle of either kind closes with success. bytesWritten
  // is not touched on this path.
  if (handle->image == nullptr) return NIFEXIF_OK;  // nothing held: a failed open
  NIFJPEGImage* image = jpegImage(handle);
  if (image == nullptr) return NIFEXIF_ERR_GENERAL;  // a TIFF handle or a foreign one
  // The handle gives up its image here; it is released when this function returns.
  const std::unique_ptr<NIFJPEGImage> owned(image);
  // Cleared before closeImage runs. Since the owner lives outside guarded, the image is destroyed
  // even if closing throws, and the handle must not be left pointing at it.
  handle->image = nullptr;
  return guarded([&] {
    int e = NIFEXIF_OK;
    owned->closeImage(e, bytesWritten);
    return e;
  });
}

// orientation is assigned whatever error getRotation reports, so check the returned code first.
// With no image in the handle it keeps its old value.
int NIFEXIF_GetRotation(NIFExifImageHandle* handle, short& orientation) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    orientation = image.getRotation(error);
  });
}

int NIFEXIF_RequiresRotation(NIFExifImageHandle* handle, bool& required) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    // Set before the EXIF test, so a plain JPEG answers false with NIFEXIF_OK rather than failing.
    required = false;
    error = NIFEXIF_OK;
    if (handle->isExif != 1) return;
    // The lookup has its own error variable because a missing tag is an answer here, not a
    // failure: the function still returns NIFEXIF_OK, with required false.
    int tagError = NIFEXIF_OK;
    ExifTagEntry entry;
    static_cast<NIFExifImage&>(image).getGenericTag(tagError, ExifTagLocationIFD0, 274, &entry);
    // Tag 274 is Orientation in the TIFF and EXIF standards, where 1 means upright. A stored 6
    // gives true, a stored 1 gives false, and an entry with no values gives false without being
    // read. Values outside the standard's 1 to 8, such as 0, also give true.
    required = tagError == NIFEXIF_OK && entry.count >= 1 && entry.integerAt(0) != 1;
  });
}

int NIFEXIF_RotateToFile(NIFExifImageHandle* handle, int rotation, const char* outPath,
                         bool allowTrim, NIFImageDesc** thumbnailDesc) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    // Null for a plain JPEG, which tells rotateImageToFile that there is no EXIF side to the
    // image. The cast relies on isExif in the same way as exifImage does.
    NIFExifImage* exif = handle->isExif == 1 ? static_cast<NIFExifImage*>(&image) : nullptr;
    error = rotateImageToFile(image, exif, rotation, outPath, allowTrim, thumbnailDesc);
  });
}

int NIFEXIF_RotateToWorkingFile(NIFExifImageHandle* handle, int rotation, const char* outPath,
                                bool allowTrim) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    NIFExifImage* exif = handle->isExif == 1 ? static_cast<NIFExifImage*>(&image) : nullptr;
    // Asks for no thumbnail description and passes false for the last argument, which
    // NIFEXIF_RotateToFile leaves at its default. Keep that difference if the two are ever merged.
    error = rotateImageToFile(image, exif, rotation, outPath, allowTrim, nullptr, false);
  });
}

int NIFEXIF_TransformToWorkingFile(NIFExifImageHandle* handle, int orientation, const char* outPath,
                                   bool allowTrim) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    NIFExifImage* exif = handle->isExif == 1 ? static_cast<NIFExifImage*>(&image) : nullptr;
    // Takes an orientation value instead of a rotation. One that has no transform yields an empty
    // optional, and the call then returns NIFEXIF_ERR_NO_TRANSFORM without calling
    // transformImageToFile.
    const std::optional<ThumbnailTransform> transform = transformForOrientation(orientation);
    error = transform ? transformImageToFile(image, exif, *transform, outPath, allowTrim, false)
                      : NIFEXIF_ERR_NO_TRANSFORM;
  });
}

int NIFEXIF_GetRotationWarnings(NIFExifImageHandle* handle, unsigned long* count) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    if (count == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    *count = image.rotationWarnings();
  });
}

int NIFEXIF_SetDecodeLimits(NIFExifImageHandle* handle, uint64_t maxMemory,
                            const std::atomic<bool>* cancel) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    error = image.setDecodeLimits(maxMemory, cancel);
  });
}

int NIFEXIF_GetDecodeMemory(NIFExifImageHandle* handle, uint64_t* bytes) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    // Copied out even when decodeMemory fails, so the caller's variable then holds 0 or whatever
    // was put in need before the failure. With a null bytes the image is not asked at all.
    uint64_t need = 0;
    error = bytes == nullptr ? NIFEXIF_ERR_GENERAL : image.decodeMemory(need);
    if (bytes != nullptr) *bytes = need;
  });
}

int NIFEXIF_ReadScanLines(NIFExifImageHandle* handle, NIFImageDesc* desc, unsigned short lines,
                          unsigned short* linesRead, unsigned short* nextLine) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    const unsigned short n = image.readScanLines(error, desc, lines, nextLine);
    // The count is stored even when error is set, so it reflects what readScanLines returned
    // before stopping. linesRead may be null. It is not written when the handle holds no JPEG
    // image, so callers should not read it without checking the code.
    if (linesRead != nullptr) *linesRead = n;
  });
}

int NIFEXIF_WriteScanLines(NIFExifImageHandle* handle, NIFImageDesc* desc, unsigned short lines,
                           unsigned short* linesWritten, unsigned short* nextLine) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    // Mirrors the reading side: the count is handed back alongside an error, and linesWritten is
    // optional.
    const unsigned short n = image.writeScanLines(error, desc, lines, nextLine, false);
    if (linesWritten != nullptr) *linesWritten = n;
  });
}

int NIFEXIF_SetJPEGQuality(NIFExifImageHandle* handle, unsigned short quality) {
  return withJpeg(handle,
                  [&](NIFJPEGImage& image, int& error) { image.setJpegQuality(error, quality); });
}

int NIFEXIF_SetDCTMethod(NIFExifImageHandle* handle, NIFJPEGDCTMethod method) {
  return withJpeg(handle,
                  [&](NIFJPEGImage& image, int& error) { image.setJpegDCTMethod(error, method); });
}

int NIFEXIF_SetJPEGReadSampleFactor(NIFExifImageHandle* handle, unsigned short factor,
                                    unsigned long* width, unsigned long* height) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    error = image.setJpegReadSampleFactor(factor, width, height);
  });
}

int NIFEXIF_SetFileInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    // The null test comes first in the conditional, so setImageInfo never receives a null info
    // through this function.
    error = info == nullptr ? NIFEXIF_ERR_GENERAL : image.setImageInfo(info);
  });
}

int NIFEXIF_SetJPEGTables(NIFExifImageHandle* handle, NIFJPEGQuantTable* q0,
                          NIFJPEGQuantTable* q1, NIFJPEGQuantTable* q2, NIFJPEGQuantTable* q3,
                          NIFJPEGHUFFTable* h0, NIFJPEGHUFFTable* h1, NIFJPEGHUFFTable* h2,
                          NIFJPEGHUFFTable* h3, NIFJPEGTableOrder order) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    image.setJPEGTables(error, q0, q1, q2, q3, h0, h1, h2, h3, order);
  });
}

int NIFEXIF_SelectJPEGTable(NIFExifImageHandle* handle, NIFJPEGTableSelection selection) {
  return withJpeg(handle, [&](NIFJPEGImage& image, int& error) {
    image.selectJPEGTable(error, selection);
  });
}

int NIFEXIF_SetColorMap(NIFExifImageHandle* handle, NIFJPEGColorMap* map, unsigned char flag) {
  return withJpeg(handle,
                  [&](NIFJPEGImage& image, int& error) { image.setColorMap(error, map, flag); });
}

int NIFEXIF_SetGenericTag(NIFExifImageHandle* handle, ExifTagEntry* entry) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    // A null entry is refused here with the same code that a handle without an EXIF image gives,
    // so the caller cannot tell the two apart from the result.
    if (entry == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    image.setGenericTag(error, entry, nullptr);
  });
}

int NIFEXIF_GetGenericTag(NIFExifImageHandle* handle, ExifTagLocation location,
                          unsigned short tag, ExifTagEntry* entry) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    if (entry == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    image.getGenericTag(error, location, tag, entry);
  });
}

int NIFEXIF_SetTagList(NIFExifImageHandle* handle, ExifTagList* list) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    if (list == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    image.setTagList(error, list, false);
  });
}

int NIFEXIF_GetTagList(NIFExifImageHandle* handle, ExifTagList* list) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    if (list == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    image.getTagList(error, list);
  });
}

int NIFEXIF_GetUnwritableEntryCount(NIFExifImageHandle* handle, uint32_t* count) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    if (count == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    *count = image.unwritableEntryCount();
  });
}

int NIFEXIF_GetFlashPixEntryCount(NIFExifImageHandle* handle, uint32_t* count) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    if (count == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    *count = static_cast<uint32_t>(image.flashPixEntries().size());
  });
}

int NIFEXIF_GetFlashPixEntry(NIFExifImageHandle* handle, uint32_t index, NIFFlashPixEntry* entry) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const std::vector<FPXContentsEntry>& entries = image.flashPixEntries();
    // The index is zero-based: with 3 entries, 0 to 2 are accepted and 3 is refused. An empty list
    // refuses every index, so NIFEXIF_GetFlashPixEntryCount gives the bound for a loop.
    if (entry == nullptr || index >= entries.size()) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    const FPXContentsEntry& e = entries[index];
    // Built in a local and assigned at the end, so the caller's record is left unchanged when the
    // call fails.
    NIFFlashPixEntry out;
    out.index = index;
    // kFPXStorageSize in the size field is a marker for a storage, not a length. It is turned into
    // a flag and the reported size becomes 0, so callers never mistake the marker for a byte
    // count.
    out.isStorage = e.size == kFPXStorageSize ? 1 : 0;
    out.size = out.isStorage != 0 ? 0 : e.size;
    out.defaultValue = e.defaultValue;
    // The open refuses longer names; the bound keeps the copy inside the record regardless.
    out.nameLength =
        static_cast<uint32_t>(std::min<std::size_t>(e.name.size(), NIFEXIF_FLASHPIX_NAME_MAX));
    std::copy_n(e.name.data(), out.nameLength, out.name);
    // The terminator goes right after the copied characters: a 5-character name fills positions 0
    // to 4 and ends at 5. At the longest, the index is NIFEXIF_FLASHPIX_NAME_MAX, so the array in
    // the record needs one element more than that.
    out.name[out.nameLength] = '\0';
    *entry = out;
  });
}

int NIFEXIF_GetAPP1ThumbnailInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info,
                                 unsigned char* exists, unsigned char* compressed,
                                 unsigned long* size) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.thumbnail().getAPP1ThumbnailInfo(info, exists, compressed, size);
  });
}

int NIFEXIF_SetThumbnailReadScaling(NIFExifImageHandle* handle, unsigned short factor,
                                    unsigned long* width, unsigned long* height,
                                    unsigned short targetSize) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    // The argument order changes here: targetSize comes last in this function but second in
    // setThumbnailScale. As the two sizes are both plain integers, swapping factor and targetSize
    // would still compile.
    error = image.thumbnail().setThumbnailScale(factor, targetSize, width, height);
  });
}

int NIFEXIF_ReadAPP1Thumbnail(NIFExifImageHandle* handle, NIFImageDesc* desc) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    // The thumbnail is read with the main image's DCT method, so there is no separate setting for
    // it in this interface.
    error = image.thumbnail().readThumbnail(desc, image.jpegDCTMethod());
  });
}

int NIFEXIF_ReadRawAPP1Thumbnail(NIFExifImageHandle* handle, unsigned char* buffer,
                                 unsigned long size) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.thumbnail().readRawThumbnail(buffer, size);
  });
}

int NIFEXIF_WriteAPP1Thumbnail(NIFExifImageHandle* handle, NIFImageDesc* desc,
                               unsigned char compress, unsigned short quality) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    image.writeThumbnail(error, desc, compress, quality, false);
  });
}

int NIFEXIF_CreateThumbnail(NIFExifImageHandle* handle, unsigned short width,
                            unsigned short height, unsigned short quality) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    image.createThumbnail(error, width, height, quality, 0, false, nullptr);
  });
}

int NIFEXIF_DoesAudioExist(NIFExifImageHandle* handle, unsigned char* exists) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const bool present = image.doesAudioExist(error);
    // exists is optional and is written even if error was set. A handle that is not an EXIF JPEG
    // leaves it untouched.
    if (exists != nullptr) *exists = present ? 1 : 0;
  });
}

int NIFEXIF_GetAudioStreamLength(NIFExifImageHandle* handle, unsigned long* length) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const unsigned long size = image.getAudioStreamSize(error);
    if (length != nullptr) *length = size;
  });
}

int NIFEXIF_ReadAudioStream(NIFExifImageHandle* handle, unsigned char* buffer, unsigned long n,
                            unsigned long* read) {
  // Zeroed before the handle is examined, so the count is 0 when there is no EXIF image or when
  // the read throws. A loop that stops on 0 therefore ends even if it overlooks the code.
  if (read != nullptr) *read = 0;
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const unsigned long got = image.readAudioStream(error, buffer, n);
    if (read != nullptr) *read = got;
  });
}

int NIFEXIF_SeekAudioStream(NIFExifImageHandle* handle, unsigned long position) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    image.seekAudioStream(error, position);
  });
}

int NIFEXIF_WriteAudioStream(NIFExifImageHandle* handle, unsigned char* data, unsigned long n,
                             unsigned long* written) {
  // As in the audio read, the count starts at 0 and is replaced once writeAudioStream has
  // returned, even if that call set an error.
  if (written != nullptr) *written = 0;
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const unsigned long put = image.writeAudioStream(error, data, n);
    if (written != nullptr) *written = put;
  });
}

int NIFEXIF_DeleteAudioStream(NIFExifImageHandle* handle) {
  return withExif(handle,
                  [&](NIFExifImage& image, int& error) { image.deleteAudioStream(error); });
}

int NIFEXIF_DoesScreenNailExist(NIFExifImageHandle* handle, unsigned char* exists) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    const bool present = image.doesScreenNailExist(error);
    if (exists != nullptr) *exists = present ? 1 : 0;
  });
}

int NIFEXIF_DeleteScreenNail(NIFExifImageHandle* handle) {
  return withExif(handle,
                  [&](NIFExifImage& image, int& error) { image.deleteScreenNail(error); });
}

int NIFEXIF_GetExtendedImageDataInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info,
                                     unsigned char* exists) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.getExtendedImageDataInfo(info, exists);
  });
}

int NIFEXIF_ReadExtendedImageData(NIFExifImageHandle* handle, NIFImageDesc* desc) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.readExtendedImageData(desc);
  });
}

int NIFEXIF_WriteExtendedImageData(NIFExifImageHandle* handle, NIFImageDesc* desc,
                                   unsigned short quality) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.writeExtendedImageData(desc, quality);
  });
}

int NIFEXIF_CreateExtendedImageData(NIFExifImageHandle* handle, unsigned short width,
                                    unsigned short height, unsigned short quality) {
  return withExif(handle, [&](NIFExifImage& image, int& error) {
    error = image.createExtendedImageData(width, height, quality);
  });
}

int NIFEXIF_UseExifAPP3Id(NIFExifImageHandle* handle) {
  return withExif(handle, [&](NIFExifImage& image, int& error) { error = image.useExifAPP3Id(); });
}

// Opens a TIFF file for its tags. The handle is marked as TIFF, which the JPEG functions refuse,
// so it can be used just with the NIFEXIFTIFF functions. isExif is cleared before the path is
// checked but after the handle is, so a null handle leaves it unchanged.
int NIFEXIFTIFF_OpenByFileName(const char* path, bool& isExif, NIFExifImageHandle* handle) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  fillNIFExifTIFFImageHandle(handle, nullptr, 0);
  isExif = false;
  if (path == nullptr) return NIFEXIF_ERR_GENERAL;
  return guarded([&] {
    int error = NIFEXIF_OK;
    // The constructor receives isExif by reference and may set it even when the open then fails,
    // which is why the failure branch puts it back to false.
    auto reader = std::make_unique<NIFTiffExif>(path, isExif, error);
    if (error != NIFEXIF_OK) {
      // As in openPlain, the close of a failed open reports into its own variable, so the original
      // error is the one returned.
      int ignored = NIFEXIF_OK;
      reader->closeImage(ignored);
      reader.reset();
      isExif = false;
    }
    fillNIFExifTIFFImageHandle(handle, reader.release(), isExif ? 1 : 0);
    return error;
  });
}

// The EXIF flag of a TIFF handle says whether the file has an Exif IFD; IFD0's tags are there
// either way, so the tag list is given for every opened TIFF file.
int NIFEXIFTIFF_GetTagList(NIFExifImageHandle* handle, ExifTagList* list) {
  NIFTiffExif* reader = tiffReader(handle);
  if (reader == nullptr || list == nullptr) return NIFEXIF_ERR_GENERAL;
  return guarded([&] {
    int error = NIFEXIF_OK;
    reader->getTagList(error, list);
    return error;
  });
}

// Follows the same steps as NIFEXIF_Close: an empty handle succeeds, a JPEG handle that still
// holds its image is refused and keeps it, and a reader is released even when its close fails.
int NIFEXIFTIFF_Close(NIFExifImageHandle* handle) {
  if (handle == nullptr) return NIFEXIF_ERR_GENERAL;
  if (handle->image == nullptr) return NIFEXIF_OK;
  NIFTiffExif* reader = tiffReader(handle);
  if (reader == nullptr) return NIFEXIF_ERR_GENERAL;
  // Owned outside guarded so that the reader is destroyed on return even if closeImage throws.
  const std::unique_ptr<NIFTiffExif> owned(reader);
  handle->image = nullptr;
  return guarded([&] {
    int e = NIFEXIF_OK;
    owned->closeImage(e);
    return e;
  });
}
