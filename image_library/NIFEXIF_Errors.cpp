// Descriptions of the library's error codes and parser status values.
#include "nifexif.h"

// Returns a string literal for each code, so the caller gets a pointer that stays valid for the
// whole run and must not be freed. Error codes and parser status values share one switch, which
// compiles only while all of the constants named here have different values.
const char* NIFEXIF_ErrorMessage(int code) {
  switch (code) {
    case NIFEXIF_OK: return "success";
    case NIFEXIF_ERR_TEMP_FILE: return "a temporary file could not be made or written";
    case NIFEXIF_ERR_APP2_IO: return "reading or seeking the FlashPix extension data failed";
    case NIFEXIF_ERR_NO_MEMORY: return "out of memory";
    // One code stands for several causes, hence the list in brackets. NIF_IsExifFile, for one,
    // returns it for a null path, for a file it cannot open and for a file that is not EXIF.
    case NIFEXIF_ERR_GENERAL:
      return "general failure (invalid handle, unsupported operation, unreadable file or codec "
             "error)";
    case NIFEXIF_ERR_LAYOUT: return "pixel layout not supported";
    case NIFEXIF_ERR_READ_ONLY: return "the image is read only";
    case NIFEXIF_ERR_TAG_NOT_FOUND: return "tag not present";
    case NIFEXIF_ERR_NO_TRANSFORM: return "no transformation needed";
    case NIFEXIF_ERR_OUTPUT_CREATE: return "the output file could not be created";
    case NIFEXIF_ERR_TRIM_REFUSED: return "the transformation needs trimming, which was not allowed";
    case NIFEXIF_ERR_EXIF_TOO_LARGE:
      return "the EXIF data does not fit in one APP1 segment of 64 KiB; nothing was written";
    case NIFEXIF_ERR_FRAME_UNSUPPORTED:
      return "the JPEG's coding process (lossless or hierarchical) is not supported";
    case NIFEXIF_PARSE_OPEN_FAILED: return "the file could not be opened";
    case NIFEXIF_PARSE_SEEK_FAILED: return "a seek failed";
    case NIFEXIF_PARSE_TELL_FAILED: return "the file position could not be obtained";
    case NIFEXIF_PARSE_READ_FAILED: return "a read failed";
    case NIFEXIF_PARSE_WRITE_FAILED: return "a write failed";
    case NIFEXIF_PARSE_BAD_FORMAT: return "the data is not in the expected format";
    case NIFEXIF_PARSE_NO_MEMORY: return "out of memory while parsing";
    case NIFEXIF_PARSE_NAME_TOO_LONG: return "a FlashPix name is too long";
    // Also catches a code added without a case of its own; the result is never null.
    default: return "unknown error";
  }
}
