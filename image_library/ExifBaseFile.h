// ExifBaseFile - one stdio file stream with the few operations the image library's parsers and
// writers need: open an existing file, create a new one, make a temporary file that disappears
// when closed, seek, tell, read, write and test for end of file.
//
// Ownership: the object owns its stream and its kept file name. A temporary file has no name on
// disk: it disappears when it is closed, including by the destructor, or when the process ends.
// Not copyable. Threading: none; one object is used from one thread at a time.
#ifndef IMAGE_LIBRARY_EXIF_BASE_FILE_H
#define IMAGE_LIBRARY_EXIF_BASE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Ownership.h"

class ExifBaseFile {
 public:
  ExifBaseFile() = default;
  ExifBaseFile(const ExifBaseFile&) = delete;
  ExifBaseFile& operator=(const ExifBaseFile&) = delete;
  // Closes the stream (deleting a temporary file).
  virtual ~ExifBaseFile();

  // Keeps a copy of name and opens it "rb+" when mode is 1 (read and write), otherwise "rb".
  // Any stream already open is closed first. True on success.
  bool ExifOpenByFileName(const char* name, int mode);
  // Opens name "wb" (created or truncated); the name is not kept. True on success.
  bool ExifCreateByFileName(const char* name);
  // Makes a new unnamed file under $TMPDIR (else /tmp), opens it "w+b" and marks it temporary
  // (it has no name to keep). False (and no file) when it could not be made.
  bool ExifOpenAsTempFile();
  // Closes the stream (a temporary file goes with it). False when nothing is open or the close
  // fails.
  bool ExifClose();
  // stdio seek: 0 on success, 1 on failure (also when nothing is open).
  int ExifSeek(long offset, int whence);
  // stdio tell: the position, or -1.
  long ExifFpos();
  // Reads n bytes as one block. True unless the stream reports an error; meeting the end of the
  // file is not a failure (the bytes not delivered are left as they were).
  bool ExifRead(void* buffer, std::size_t n);
  // Writes n bytes as one block. True when all were written.
  bool ExifWrite(const void* buffer, std::size_t n);
  // Non-zero at end of file (also when nothing is open).
  int ExifEOF();

  // The open stream (owned by this object; others may use it while it is open), or null.
  std::FILE* stream() const { return fileStream.get(); }
  const std::string& name() const { return fileName; }
  bool isOpen() const { return fileStream != nullptr; }

 private:
  StdioFile fileStream;
  bool isTempFile = false;
  std::string fileName;
};

#endif  // IMAGE_LIBRARY_EXIF_BASE_FILE_H
