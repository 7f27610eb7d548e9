// ExifBaseFile.cpp - the stdio file layer of the image library.
#include "ExifBaseFile.h"

#include <unistd.h>

#include <string>

#include "NIFOutputFile.h"

// Wraps one owned stdio stream: a successful or failed open attempt first closes the stream held,
// seeks and transfers report failure when there is none, and the destructor closes through
// ExifClose too.
ExifBaseFile::~ExifBaseFile() {
  if (fileStream != nullptr) ExifClose();
}

bool ExifBaseFile::ExifOpenByFileName(const char* name, int mode) {
  if (name == nullptr) return false;
  if (fileStream != nullptr) ExifClose();
  fileName = name;
  fileStream.reset(openRegularFile(name, mode == 1));
  return fileStream != nullptr;
}

bool ExifBaseFile::ExifCreateByFileName(const char* name) {
  if (name == nullptr) return false;
  if (fileStream != nullptr) ExifClose();
  fileStream.reset(std::fopen(name, "wb"));
  return fileStream != nullptr;
}

bool ExifBaseFile::ExifOpenAsTempFile() {
  if (fileStream != nullptr) ExifClose();
  // Unnamed: nothing of it is left on disk once it is closed, however the process ends.
  const int fd = NIFOutputFile::openUnnamedTemporary();
  if (fd < 0) return false;
  std::FILE* opened = ::fdopen(fd, "w+b");
  // A failed fdopen leaves the descriptor with the caller, so it must be closed here or it leaks.
  if (opened == nullptr) {
    ::close(fd);
    return false;
  }
  fileStream.reset(opened);
  fileName.clear();
  isTempFile = true;
  return true;
}

bool ExifBaseFile::ExifClose() {
  if (fileStream == nullptr) return false;
  // release() gives up ownership before fclose, so the stream is not closed twice; a false result
  // can mean that buffered writes failed to reach the file.
  const bool closed = std::fclose(fileStream.release()) == 0;
  isTempFile = false;
  return closed;
}

int ExifBaseFile::ExifSeek(long offset, int whence) {
  if (fileStream == nullptr) return 1;
  return std::fseek(stream(), offset, whence) == 0 ? 0 : 1;
}

long ExifBaseFile::ExifFpos() {
  if (fileStream == nullptr) return -1;
  return std::ftell(stream());
}

bool ExifBaseFile::ExifRead(void* buffer, std::size_t n) {
  if (fileStream == nullptr) return false;
  if (n == 0) return true;
  // The count is ignored: asking for 10 bytes with 4 left returns true and leaves the last 6 bytes
  // of buffer unchanged.
  std::fread(buffer, 1, n, stream());
  return std::ferror(stream()) == 0;
}

bool ExifBaseFile::ExifWrite(const void* buffer, std::size_t n) {
  if (fileStream == nullptr) return false;
  if (n == 0) return true;
  return std::fwrite(buffer, 1, n, stream()) == n;
}

int ExifBaseFile::ExifEOF() {
  if (fileStream == nullptr) return 1;
  // Set only once a read has tried to pass the end, not on merely reaching it; a successful seek
  // clears it.
  return std::feof(stream());
}
