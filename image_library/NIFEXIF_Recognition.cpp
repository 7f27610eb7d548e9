// Recognition of EXIF JPEG files: FF D8, then, among the segments before the frame header, an
// APP1 segment holding "Exif\0\0".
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

// True for the frame-header markers (SOF0..SOF15 without DHT, JPG and DAC).
bool isFrameMarker(unsigned char code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Walks the segments after the start-of-image marker up to the frame header (or the start of
// scan, the end of image, the end of the data, or anything that is not a segment) and looks for
// an APP1 whose data begins with "Exif\0\0", wherever it stands among them.
bool looksLikeExif(ByteSource& src) {
  unsigned char head[2];
  if (!src.readAt(0, head, sizeof head)) return false;
  if (head[0] != 0xFF || head[1] != 0xD8) return false;
  unsigned long pos = 2;
  // Each pass moves at least 4 bytes forward, so the walk ends at the end of the data.
  for (;;) {
    unsigned char marker[4];
    if (!src.readAt(pos, marker, 2)) return false;
    if (marker[0] != 0xFF) return false;
    if (marker[1] == 0xFF) {  // a fill byte
      ++pos;
      continue;
    }
    const unsigned char code = marker[1];
    if (code == 0xD9 || code == 0xDA || isFrameMarker(code)) return false;
    if (!src.readAt(pos + 2, marker + 2, 2)) return false;
    const unsigned long length = static_cast<unsigned long>(marker[2]) << 8 | marker[3];
    if (length < 2) return false;
    if (code == 0xE1 && length >= 2 + sizeof kExifId) {
      unsigned char id[sizeof kExifId];
      if (src.readAt(pos + 4, id, sizeof id) && std::memcmp(id, kExifId, sizeof id) == 0) {
        return true;
      }
    }
    pos += 2 + length;
  }
}

// 1 EXIF, 0 not EXIF, -1 the file cannot be opened.
int testFile(const char* path) {
  const StdioFile f(openRegularFile(path, false));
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
