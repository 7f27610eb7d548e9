// Recognition of EXIF JPEG files from their first bytes: FF D8, then an APP1 segment holding
// "Exif\0\0", either first or right after an APP0 segment.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Ownership.h"
#include "nifexif.h"

namespace {

constexpr unsigned char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};

// A source of bytes at absolute offsets: a file or a bounded block.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly n bytes at offset; false when they are not all there.
  virtual bool readAt(unsigned long offset, unsigned char* out, std::size_t n) = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* f) : file_(f) {}
  bool readAt(unsigned long offset, unsigned char* out, std::size_t n) override {
    if (offset > static_cast<unsigned long>(LONG_MAX)) return false;
    if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, file_) == n;
  }

 private:
  std::FILE* file_;
};

class BlockSource final : public ByteSource {
 public:
  BlockSource(const char* data, unsigned long size) : data_(data), size_(size) {}
  bool readAt(unsigned long offset, unsigned char* out, std::size_t n) override {
    if (size_ < n || offset > size_ - n) return false;
    std::memcpy(out, data_ + offset, n);
    return true;
  }

 private:
  const char* data_;
  unsigned long size_;
};

bool looksLikeExif(ByteSource& src) {
  unsigned char head[12];
  if (!src.readAt(0, head, sizeof head)) return false;
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return false;
  if (head[3] == 0xE1) return std::memcmp(head + 6, kExifId, sizeof kExifId) == 0;
  if (head[3] != 0xE0) return false;
  const unsigned long app0Length = static_cast<unsigned long>(head[4]) * 256 + head[5];
  unsigned char next[10];
  if (!src.readAt(app0Length + 4, next, sizeof next)) return false;
  return next[0] == 0xFF && next[1] == 0xE1 && std::memcmp(next + 4, kExifId, 6) == 0;
}

// 1 EXIF, 0 not EXIF, -1 the file cannot be opened.
int testFile(const char* path) {
  const StdioFile f(std::fopen(path, "rb"));
  if (!f) return -1;
  FileSource src(f.get());
  return looksLikeExif(src) ? 1 : 0;
}

}  // namespace

int NIFEXIF_IsExifFile(const char* path, const char* data, unsigned long size) {
  if (path == nullptr && data == nullptr) return NIFEXIF_ERR_GENERAL;
  if (path != nullptr) return testFile(path) == 1 ? 1 : 0;
  BlockSource src(data, size);
  return looksLikeExif(src) ? 1 : 0;
}

int NIF_IsExifFile(const char* path) {
  if (path == nullptr) return NIFEXIF_ERR_GENERAL;
  return testFile(path) == 1 ? NIFEXIF_OK : NIFEXIF_ERR_GENERAL;
}
