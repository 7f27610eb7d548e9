#include "Thumbnails.h"

#include "Crypto.h"

#include <RotateImage.h>
#include <nifexif.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

namespace gallery {

namespace fs = std::filesystem;

namespace {

constexpr unsigned short kBandLines = 16;  // lines decoded per call
constexpr unsigned short kQuality = 85;
// A conversion that failed with less free space than this in the work folder (or less than
// twice the source's size) is taken for a full disk, not for an unreadable picture.
constexpr std::uint64_t kMinFreeSpace = std::uint64_t{64} << 20;

// 8-bit RGB pixels, row by row.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> pixels;
};

// Closes an image handle however the function that opened it ends.
struct HandleCloser {
  NIFExifImageHandle& handle;
  ~HandleCloser() { NIFEXIF_Close(&handle, nullptr); }
};

struct DescOwner {
  NIFImageDesc* desc = nullptr;
  ~DescOwner() { releaseNifImageDesc(desc); }
};

// A file that is removed when this goes out of scope, unless it was renamed away.
class TempFile {
 public:
  explicit TempFile(const fs::path& dir) : path_(dir / (randomHex(16) + ".part")) {}
  ~TempFile() {
    std::error_code ec;
    if (!moved_) fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  bool moveTo(const fs::path& destination) {
    std::error_code ec;
    fs::rename(path_, destination, ec);
    moved_ = !ec;
    return moved_;
  }

 private:
  fs::path path_;
  bool moved_ = false;
};

bool startsAsJpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<char, 3> head{};
  in.read(head.data(), head.size());
  return in.gcount() == 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
         static_cast<unsigned char>(head[1]) == 0xD8 && static_cast<unsigned char>(head[2]) == 0xFF;
}

// Memory held from a budget for as long as this lives.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (budget_ != nullptr) budget_->release(bytes_);
  }
  bool take(DecodeBudget& budget, std::uint64_t bytes) {
    if (!budget.acquire(bytes)) return false;
    budget_ = &budget;
    bytes_ = bytes;
    return true;
  }

 private:
  DecodeBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Decodes the JPEG at `source` into `out`, reduced to at most `maxSide` on its longer side, in
// the orientation it is stored in. `orientation` receives its EXIF orientation (1 when it has
// none). With a budget, the decode's memory is held from it while it runs.
ThumbnailResult decodeReduced(const fs::path& source, int maxSide, DecodeBudget* budget,
                              Rgb& out, short& orientation) {
  NIFExifImageHandle handle;
  HandleCloser closer{handle};
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  const int opened =
      NIFEXIF_OpenByFileName(source.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
  if (opened == NIFEXIF_ERR_NO_MEMORY || opened == NIFEXIF_PARSE_NO_MEMORY) {
    return ThumbnailResult::kNoResources;
  }
  if (opened != NIFEXIF_OK) return ThumbnailResult::kUnreadable;
  if (info.width == 0 || info.height == 0 ||
      std::uint64_t{info.width} * info.height > kThumbnailMaxSourcePixels) {
    return ThumbnailResult::kUnreadable;
  }
  orientation = 1;
  if (NIFEXIF_GetRotation(&handle, orientation) != NIFEXIF_OK || orientation < 1 ||
      orientation > 8) {
    orientation = 1;
  }

  // The largest reduction whose longer side is still at least the thumbnail's.
  const std::uint32_t longer = std::max(info.width, info.height);
  constexpr unsigned short kFactors[] = {8, 4, 2};
  unsigned short factor = 1;
  for (unsigned short f : kFactors) {
    if ((longer + f - 1) / f >= static_cast<std::uint32_t>(maxSide)) {
      factor = f;
      break;
    }
  }
  unsigned long sw = 0;
  unsigned long sh = 0;
  if (NIFEXIF_SetJPEGReadSampleFactor(&handle, factor, &sw, &sh) != NIFEXIF_OK || sw == 0 ||
      sh == 0) {
    return ThumbnailResult::kUnreadable;
  }

  // The output size, in the stored orientation.
  const unsigned long scaledLonger = std::max(sw, sh);
  if (scaledLonger <= static_cast<unsigned long>(maxSide)) {
    out.width = static_cast<std::uint32_t>(sw);
    out.height = static_cast<std::uint32_t>(sh);
  } else {
    auto fit = [&](unsigned long side) {
      return static_cast<std::uint32_t>(
          std::max<unsigned long>(1, (side * static_cast<unsigned long>(maxSide) + scaledLonger / 2) /
                                         scaledLonger));
    };
    out.width = fit(sw);
    out.height = fit(sh);
  }

  // What the decode holds: the codec's memory, the band and the box filter's sums, the output
  // and its turned copy.
  std::uint64_t codecBytes = 0;
  const int asked = NIFEXIF_GetDecodeMemory(&handle, &codecBytes);
  if (asked == NIFEXIF_ERR_NO_MEMORY) return ThumbnailResult::kNoResources;
  if (asked != NIFEXIF_OK) return ThumbnailResult::kUnreadable;
  const std::uint64_t outPixels = std::uint64_t{out.width} * out.height;
  const std::uint64_t ownBytes = std::uint64_t{sw} * (3 * kBandLines + 4) + outPixels * 18 +
                                 4 * (std::uint64_t{out.width} + out.height);
  Reservation reservation;
  if (budget != nullptr) {
    if (!reservation.take(*budget, codecBytes + ownBytes)) return ThumbnailResult::kNoResources;
    if (NIFEXIF_SetDecodeLimits(&handle, codecBytes, budget->cancelFlag()) != NIFEXIF_OK) {
      return ThumbnailResult::kUnreadable;
    }
  }

  // Box filter: every decoded pixel adds to the output pixel it falls in.
  std::vector<std::uint32_t> column(sw);
  std::vector<std::uint32_t> columnCount(out.width, 0);
  for (unsigned long x = 0; x < sw; ++x) {
    column[x] = static_cast<std::uint32_t>(x * out.width / sw);
    ++columnCount[column[x]];
  }
  std::vector<std::uint32_t> rowCount(out.height, 0);
  std::vector<std::uint32_t> sums(std::size_t{out.width} * out.height * 3, 0);

  std::vector<unsigned char> band(static_cast<std::size_t>(sw) * 3 * kBandLines);
  DescOwner owner{getNifImageDesc(sw, kBandLines, band.data(), 3, 3, static_cast<long>(sw * 3),
                                  MyColorRGB, 0)};
  if (owner.desc == nullptr) return ThumbnailResult::kNoResources;
  unsigned long y = 0;
  while (y < sh) {
    const auto want = static_cast<unsigned short>(std::min<unsigned long>(kBandLines, sh - y));
    unsigned short got = 0;
    const int read = NIFEXIF_ReadScanLines(&handle, owner.desc, want, &got, nullptr);
    if (read == NIFEXIF_ERR_NO_MEMORY ||
        (budget != nullptr && budget->cancelFlag()->load())) {
      return ThumbnailResult::kNoResources;
    }
    if (read != NIFEXIF_OK || got == 0 || got > want) return ThumbnailResult::kUnreadable;
    for (unsigned short line = 0; line < got; ++line, ++y) {
      const auto oy = static_cast<std::uint32_t>(y * out.height / sh);
      ++rowCount[oy];
      const unsigned char* p = band.data() + static_cast<std::size_t>(line) * sw * 3;
      std::uint32_t* row = sums.data() + std::size_t{oy} * out.width * 3;
      for (unsigned long x = 0; x < sw; ++x, p += 3) {
        std::uint32_t* s = row + std::size_t{column[x]} * 3;
        s[0] += p[0];
        s[1] += p[1];
        s[2] += p[2];
      }
    }
  }

  out.pixels.resize(sums.size());
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      const std::uint32_t n = rowCount[oy] * columnCount[ox];
      const std::size_t i = (std::size_t{oy} * out.width + ox) * 3;
      for (int c = 0; c < 3; ++c) {
        out.pixels[i + c] = n == 0 ? 0 : static_cast<unsigned char>((sums[i + c] + n / 2) / n);
      }
    }
  }
  return ThumbnailResult::kMade;
}

// Whether the folder has so little space left that a conversion into it may have failed for
// that reason.
bool lowOnSpace(const fs::path& dir, const fs::path& source) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  const std::uint64_t available = std::uint64_t{st.f_bavail} * st.f_frsize;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  return available < kMinFreeSpace || (!ec && available / 2 < size);
}

// The picture as it is meant to be seen: stored pixels turned and mirrored as the EXIF
// orientation says. Orientation o tells where the stored first row and column belong; for
// each upright pixel (u, v) the stored pixel (x, y) it shows is looked up.
Rgb upright(const Rgb& stored, short orientation) {
  const std::uint32_t w = stored.width;
  const std::uint32_t h = stored.height;
  const bool swaps = orientation >= 5;
  Rgb out;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.pixels.resize(stored.pixels.size());
  for (std::uint32_t v = 0; v < out.height; ++v) {
    for (std::uint32_t u = 0; u < out.width; ++u) {
      std::uint32_t x = u;
      std::uint32_t y = v;
      switch (orientation) {
        case 2: x = w - 1 - u; y = v; break;
        case 3: x = w - 1 - u; y = h - 1 - v; break;
        case 4: x = u; y = h - 1 - v; break;
        case 5: x = v; y = u; break;
        case 6: x = v; y = h - 1 - u; break;
        case 7: x = w - 1 - v; y = h - 1 - u; break;
        case 8: x = w - 1 - v; y = u; break;
        default: break;
      }
      const std::size_t from = (std::size_t{y} * w + x) * 3;
      const std::size_t to = (std::size_t{v} * out.width + u) * 3;
      std::copy_n(stored.pixels.begin() + static_cast<std::ptrdiff_t>(from), 3,
                  out.pixels.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

// Compresses the pixels into a new JPEG file at `path`.
bool writeJpeg(Rgb& image, const fs::path& path) {
  NIFExifImageInfo info;
  info.width = image.width;
  info.height = image.height;
  info.numComponents = 3;
  NIFExifImageHandle handle;
  int rc = NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeJPEG, &info, &handle, 1, 0,
                                    nullptr, 0, 0);
  if (rc == NIFEXIF_OK) rc = NIFEXIF_SetJPEGQuality(&handle, kQuality);
  DescOwner owner{getNifImageDesc(image.width, image.height, image.pixels.data(), 3, 3,
                                  static_cast<long>(image.width) * 3, MyColorRGB, 0)};
  if (owner.desc == nullptr) rc = NIFEXIF_ERR_GENERAL;
  // Each call takes the lines from the descriptor's first line.
  std::uint32_t done = 0;
  while (rc == NIFEXIF_OK && done < image.height) {
    NIFImageDesc rest = *owner.desc;
    for (std::uint32_t c = 0; c < rest.numberOfChannels; ++c) {
      rest.channels[c].firstSample +=
          static_cast<std::ptrdiff_t>(done) * rest.channels[c].lineStride;
    }
    const auto lines =
        static_cast<unsigned short>(std::min<std::uint32_t>(kBandLines, image.height - done));
    unsigned short written = 0;
    rc = NIFEXIF_WriteScanLines(&handle, &rest, lines, &written, nullptr);
    if (rc == NIFEXIF_OK && written == 0) rc = NIFEXIF_ERR_GENERAL;
    done += written;
  }
  const int closed = NIFEXIF_Close(&handle, nullptr);
  return rc == NIFEXIF_OK && closed == NIFEXIF_OK;
}

}  // namespace

ThumbnailResult makeThumbnail(const fs::path& source, const fs::path& destination,
                              const fs::path& workDir, int maxSide, DecodeBudget* budget) try {
  if (maxSide < 1) return ThumbnailResult::kUnreadable;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return ThumbnailResult::kUnreadable;
  if (budget != nullptr && budget->cancelFlag()->load()) return ThumbnailResult::kNoResources;

  // Another format is first made into an upright JPEG of its full size.
  std::optional<TempFile> converted;
  fs::path jpeg = source;
  if (!startsAsJpeg(source)) {
    converted.emplace(workDir);
    if (!makeJPEGFile(source.string(), converted->path().string())) {
      return lowOnSpace(workDir, source) ? ThumbnailResult::kNoResources
                                         : ThumbnailResult::kUnreadable;
    }
    jpeg = converted->path();
  }

  short orientation = 1;
  Rgb stored;
  const ThumbnailResult decoded = decodeReduced(jpeg, maxSide, budget, stored, orientation);
  if (decoded != ThumbnailResult::kMade) return decoded;
  Rgb thumb = orientation == 1 ? std::move(stored) : upright(stored, orientation);

  TempFile temp(workDir);
  if (!writeJpeg(thumb, temp.path()) || !temp.moveTo(destination)) {
    return ThumbnailResult::kWriteFailed;
  }
  return ThumbnailResult::kMade;
} catch (const std::bad_alloc&) {
  return ThumbnailResult::kNoResources;
}

bool DecodeBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  if (bytes > total_ || cancelled_) return false;
  ++waiting_;
  changed_.wait(lock, [&] { return cancelled_ || inUse_ + bytes <= total_; });
  --waiting_;
  if (cancelled_) return false;
  inUse_ += bytes;
  peak_ = std::max(peak_, inUse_);
  return true;
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= std::min(bytes, inUse_);
  }
  changed_.notify_all();
}

void DecodeBudget::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

std::uint64_t DecodeBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

std::uint64_t DecodeBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

int DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

ThumbnailCache::ThumbnailCache(const fs::path& dataDir, std::uint64_t decodeBudget)
    : dir_(dataDir / "thumbs"), workDir_(dataDir / "thumbs" / ".work"), budget_(decodeBudget) {
  fs::create_directories(workDir_);
  // What a stopped run was making is made again when asked for.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(workDir_, ec)) fs::remove_all(entry.path(), ec);
}

fs::path ThumbnailCache::pathFor(const Photo& photo) const {
  return dir_ / (photo.storedName + ".jpg");
}

std::optional<fs::path> ThumbnailCache::thumbnail(const Photo& photo, const fs::path& source) {
  if (photo.fileType.rfind("image/", 0) != 0) return std::nullopt;
  const fs::path path = pathFor(photo);
  const fs::path none = dir_ / (photo.storedName + ".none");
  std::error_code ec;
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return making_.count(photo.storedName) == 0; });
    if (fs::exists(path, ec)) return path;
    if (fs::exists(none, ec)) return std::nullopt;
    making_.insert(photo.storedName);
  }
  // However the making ends (an exception included), the requests waiting for it go on.
  struct Finished {
    ThumbnailCache& cache;
    const std::string& name;
    ~Finished() {
      {
        std::lock_guard lock(cache.mutex_);
        cache.making_.erase(name);
      }
      cache.finished_.notify_all();
    }
  } finished{*this, photo.storedName};
  const ThumbnailResult result = makeThumbnail(source, path, workDir_, kThumbnailSide, &budget_);
  if (result == ThumbnailResult::kUnreadable) std::ofstream(none, std::ios::binary).flush();
  if (result == ThumbnailResult::kMade) return path;
  return std::nullopt;
}

}  // namespace gallery
