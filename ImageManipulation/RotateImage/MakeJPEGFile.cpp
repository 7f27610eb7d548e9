// makeJPEGFile: any picture the exporter cannot upload as it is becomes an upright 8-bit JPEG.
//
// libvips through its C API: errors are taken from the error buffer and cleared in one step
// (vips_error_buffer_copy), so the reason logged is this call's, and every image reference is
// held by an owner that releases it on every path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <vips/vips.h>

#include "NIFOutputFile.h"
#include "Platform/Logger.h"
#include "RotateImage.h"

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The libvips error buffer as one line, then cleared.
std::string takeVipsError() {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      line += "; ";
    } else {
      line += c;
    }
  }
  return line.empty() ? std::string("libvips gave no reason") : line;
}

[[noreturn]] void failVips(std::string_view step) {
  throw Failure(fmt::format("{}: {}", step, takeVipsError()));
}

[[noreturn]] void failErrno(std::string_view what, int error) {
  throw Failure(fmt::format("{}: {}", what, std::strerror(error)));
}

// Owns one reference to a libvips object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return object_; }
  // For an operation's output argument: the old reference is released first.
  T** out() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_) g_object_unref(object_);
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

using Image = Ref<VipsImage>;

// libvips warnings (a damaged chunk the decoder stepped over, ...) go to the platform log, not
// to standard error.
void logVipsMessage(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  Platform::Logger::logf(Platform::LogLevel::Warning, "[makeJPEGFile]: {}: {}",
                         domain ? domain : "libvips", message ? message : "");
}

// Starts libvips once per process; the reason when it could not be started.
const std::string& vipsStartError() {
  static const std::string error = [] {
    if (VIPS_INIT("gallery-export") != 0) return "cannot start libvips: " + takeVipsError();
    // Every picture is converted once: nothing is worth caching between calls.
    vips_cache_set_max(0);
    // One worker thread. A read pipeline is serial anyway (measured: a 24-megapixel PNG
    // converts in the same time with 1, 4 or 15 workers), and with more workers than the
    // picture has strips, libvips 8.14 can lose a decoder error and write a damaged PNG as a
    // good JPEG.
    vips_concurrency_set(1);
    // Loaders and operations that libvips itself does not consider safe for untrusted files
    // (ImageMagick, the raw and scientific formats, ...) are off.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      logVipsMessage, nullptr);
    return std::string();
  }();
  return error;
}

// The loaders of the formats a photo collection holds, by class name. Anything else libvips
// could read (a matrix text file, a FITS file, ...) is not a picture to upload.
constexpr std::array<std::string_view, 6> kPhotoLoaders = {
    "VipsForeignLoadJpegFile", "VipsForeignLoadPngFile",  "VipsForeignLoadNsgifFile",
    "VipsForeignLoadTiffFile", "VipsForeignLoadWebpFile", "VipsForeignLoadHeifFile"};

// Opens the source with the given loader: only the header is read here, the pixels are decoded
// while the JPEG is written. Damaged or truncated data is an error, not a grey patch.
Image openSource(const std::string& loader, const std::string& path, VipsAccess access) {
  Image image;
  if (vips_call(loader.c_str(), path.c_str(), image.out(), "access", access, "fail_on",
                VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    failVips(path);
  }
  return image;
}

void checkSize(const Image& image) {
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
  if (width > kMakeJPEGMaxSide || height > kMakeJPEGMaxSide) {
    throw Failure(fmt::format("the picture is {} x {} pixels; a JPEG side holds at most {}",
                              width, height, kMakeJPEGMaxSide));
  }
  if (width * height > kMakeJPEGMaxPixels) {
    throw Failure(fmt::format("the picture is {} x {} pixels, more than the {} megapixels allowed",
                              width, height, kMakeJPEGMaxPixels / 1'000'000));
  }
}

// Turns the pixels as the orientation tag says and records orientation 1.
Image upright(Image image) {
  Image turned;
  if (vips_autorot(image.get(), turned.out(), nullptr) != 0) failVips("turning upright");
  Image copy;
  if (vips_copy(turned.get(), copy.out(), nullptr) != 0) failVips("turning upright");
  vips_image_set_int(copy.get(), VIPS_META_ORIENTATION, 1);
  return copy;
}

bool isRgbFamily(VipsInterpretation i) {
  return i == VIPS_INTERPRETATION_sRGB || i == VIPS_INTERPRETATION_RGB16;
}
bool isGreyFamily(VipsInterpretation i) {
  return i == VIPS_INTERPRETATION_B_W || i == VIPS_INTERPRETATION_GREY16;
}

// 8-bit sRGB (or 8-bit grey for grey pictures), transparency flattened onto white, one or
// three bands.
Image toJpegPixels(Image image) {
  const VipsInterpretation from = vips_image_guess_interpretation(image.get());
  const VipsInterpretation to = isGreyFamily(from) ? VIPS_INTERPRETATION_B_W
                                                   : VIPS_INTERPRETATION_sRGB;
  const bool sameFamily = to == VIPS_INTERPRETATION_B_W ? isGreyFamily(from) : isRgbFamily(from);
  if (from != to || vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    Image converted;
    if (vips_colourspace(image.get(), converted.out(), to, nullptr) != 0) {
      failVips("converting the colours");
    }
    image = std::move(converted);
  }
  if (!sameFamily) {
    // The embedded profile described the old colour space (CMYK, Lab, ...), not these pixels.
    Image copy;
    if (vips_copy(image.get(), copy.out(), nullptr) != 0) failVips("converting the colours");
    vips_image_remove(copy.get(), VIPS_META_ICC_NAME);
    image = std::move(copy);
  }
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    Image flat;
    const int failed = vips_flatten(image.get(), flat.out(), "background", white, "max_alpha",
                                    255.0, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0) failVips("flattening the transparency");
    image = std::move(flat);
  }
  const int bands = vips_image_get_bands(image.get());
  const int keep = bands >= 3 ? 3 : 1;
  if (bands != keep) {
    Image extracted;
    if (vips_extract_band(image.get(), extracted.out(), 0, "n", keep, nullptr) != 0) {
      failVips("converting the colours");
    }
    image = std::move(extracted);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    Image cast;
    if (vips_cast(image.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) {
      failVips("converting the colours");
    }
    image = std::move(cast);
  }
  return image;
}

// The pixels are decoded while they are encoded: a damaged source shows up here too. The
// destination keeps what the file system holds (NIFOutputFile.h): replaced atomically when it can
// be, its owner, group, mode and links kept, a link's target written, a device or FIFO written as
// such; on any failure it is as it was.
void writeJpeg(const Image& image, const std::string& source, const std::string& destination) {
  NIFOutputFile out;
  if (const int e = out.open(destination); e != 0) {
    failErrno(fmt::format("cannot write {}", destination), e);
  }
  Ref<VipsTarget> target(vips_target_new_to_descriptor(out.fd()));
  if (!target.get()) failVips(destination);
  if (vips_jpegsave_target(image.get(), target.get(), "Q", 90, nullptr) != 0) {
    failVips(fmt::format("converting {} to {}", source, destination));
  }
  target.reset();
  if (const int e = out.commit(); e != 0) failErrno(fmt::format("writing {}", destination), e);
}

void convert(const std::string& source, const std::string& destination) {
  if (const std::string& error = vipsStartError(); !error.empty()) throw Failure(error);
  if (source.empty() || destination.empty()) throw Failure("empty path");

  // Only a regular file: a pipe or a device could block the read for ever.
  struct stat sourceStat {};
  if (::stat(source.c_str(), &sourceStat) != 0) failErrno(source, errno);
  if (!S_ISREG(sourceStat.st_mode)) throw Failure(fmt::format("{} is not a regular file", source));
  struct stat destinationStat {};
  if (::stat(destination.c_str(), &destinationStat) == 0 &&
      destinationStat.st_dev == sourceStat.st_dev && destinationStat.st_ino == sourceStat.st_ino) {
    throw Failure(fmt::format("{} would replace the picture itself", destination));
  }

  const char* found = vips_foreign_find_load(source.c_str());
  if (!found) failVips(source);
  const std::string loader = found;
  if (std::find(kPhotoLoaders.begin(), kPhotoLoaders.end(), loader) == kPhotoLoaders.end()) {
    const GType type = g_type_from_name(loader.c_str());
    throw Failure(fmt::format("{}: not a picture format that is converted ({})", source,
                              type ? vips_nickname_find(type) : loader.c_str()));
  }

  // The header decides how the pixels are read: top to bottom in one pass (little memory) for
  // an upright picture; a picture to be turned needs them in another order.
  Image image = openSource(loader, source, VIPS_ACCESS_RANDOM);
  checkSize(image);
  if (vips_image_get_orientation(image.get()) == 1) {
    image = openSource(loader, source, VIPS_ACCESS_SEQUENTIAL);
    checkSize(image);  // the file may have been replaced in between
  } else {
    image = upright(std::move(image));
  }
  writeJpeg(toJpegPixels(std::move(image)), source, destination);
}

}  // namespace

bool makeJPEGFile(const std::string& sourcePath, const std::string& destinationPath) {
  try {
    convert(sourcePath, destinationPath);
    return true;
  } catch (const std::exception& e) {
    Platform::Logger::log(Platform::LogLevel::Error,
                          fmt::format("[makeJPEGFile]: Exception raised: {}", e.what()));
  } catch (...) {
    Platform::Logger::log(Platform::LogLevel::Error,
                          "[makeJPEGFile]: Exception raised: unknown exception");
  }
  return false;
}
