/*
 * Screens an input path by its type and first bytes, and writes whole output files. checkInput
 * goes from stat to open to a read of four bytes, then lets the kind of input choose which header
 * tests apply. hasTiffHeader shares the same reader and test but gives a plain yes or no. Reasons
 * travel as strings, and an empty one means success.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "NIFOutputFile.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes from the start of the file; the number read, or -1 (errno set).
ssize_t readHead(int fd, unsigned char* head, std::size_t size) {
  // A read may return fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, head + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool isTiffHead(const unsigned char* h, ssize_t n) {
  // The length is tested first, so a file of three bytes, or a failed read (-1), is no match and
  // its bytes are not looked at.
  return n >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                    (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42));
}

// The 64-bit variant of TIFF (version 43), which the TIFF reader does not read.
bool isBigTiffHead(const unsigned char* h, ssize_t n) {
  return n >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 43 && h[3] == 0) ||
                    (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 43));
}

bool isJpegHead(const unsigned char* h, ssize_t n) { return n >= 2 && h[0] == 0xFF && h[1] == 0xD8; }


}  // namespace

std::string checkInput(const std::string& path, InputKind kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  // A pipe or a device could block the read or never end.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Opened only after the type test, since opening a FIFO for reading waits for a writer.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::strerror(errno);
  unsigned char head[4] = {};
  const ssize_t n = readHead(in.fd, head, sizeof head);
  if (n < 0) return std::strerror(errno);
  switch (kind) {
    case InputKind::JpegOrTiff:
      // Tested before the general refusal only to give the more exact reason.
      if (isBigTiffHead(head, n)) return "a BigTIFF file, which is not read";
      if (!isJpegHead(head, n) && !isTiffHead(head, n)) return "not a JPEG or TIFF file";
      break;
    case InputKind::Jpeg:
      if (!isJpegHead(head, n)) return "not a JPEG file";
      break;
    case InputKind::Any:
      break;
  }
  return {};
}

bool hasTiffHeader(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  unsigned char head[4] = {};
  return isTiffHead(head, readHead(in.fd, head, sizeof head));
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // An inode number is unique only within its device, so both are compared. stat follows symbolic
  // links, and a path that does not exist yet gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string writeOutputFile(const std::string& path, std::string_view data) {
  NIFOutputFile out;
  if (const int e = out.open(path); e != 0) return std::strerror(e);
  if (!out.write(data.data(), data.size())) return std::strerror(out.error());
  if (const int e = out.commit(); e != 0) return std::strerror(e);
  return {};
}
