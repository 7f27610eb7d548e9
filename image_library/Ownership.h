// Ownership - the owning types the library's internals share: a stdio stream closed when its
// owner goes, and allocations that report running out of memory as a null result instead of an
// exception (the parser and the tag model turn that into a status code, they do not throw).
#ifndef IMAGE_LIBRARY_OWNERSHIP_H
#define IMAGE_LIBRARY_OWNERSHIP_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

struct StdioCloser {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
// An owned stdio stream; release() it to close it yourself and see fclose's result.
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

// Opens an existing file for reading ("rb") or reading and writing ("rb+") as a stdio stream, but
// only when it is a regular file. The open itself never waits: a FIFO put where a picture stood
// (without a writer, open(2) would block for ever), a device or a folder gives null with errno
// EINVAL; a missing or unreadable file gives null with the system's errno.
inline std::FILE* openRegularFile(const char* path, bool forWriting) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path, (forWriting ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, forWriting ? "rb+" : "rb");
  if (stream == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return stream;
}

// n default-initialised elements (the caller fills them), or null when memory runs out.
template <class T>
std::unique_ptr<T[]> tryMakeArray(std::size_t n) noexcept {
  try {
    return std::make_unique_for_overwrite<T[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A value-initialised T, or null when memory runs out.
template <class T>
std::unique_ptr<T> tryMake() noexcept {
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

#endif  // IMAGE_LIBRARY_OWNERSHIP_H
