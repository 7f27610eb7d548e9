// makeJPEGFile: pictures of each format are made here with libvips, converted, and the JPEG is
// decoded and compared with pixels computed in the test; failures must leave the folder exactly
// as it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "Platform/Logger.h"
#include "RotateImage.h"
#include "support/TestEnv.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

// LeakSanitizer (sanitized builds): the HEVC encoder that makes the HEIC picture for one case
// keeps an allocation of its own until the process ends. The conversion itself only decodes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

// What makeJPEGFile logs in front of the reason for a failure. The success tests require that no
// such line appears, the failure tests that a line starts with it.
constexpr const char* kLogPrefix = "[makeJPEGFile]: Exception raised: ";

// ---- libvips helpers --------------------------------------------------------------------------

void startVips() {
  // The static runs VIPS_INIT on the first call alone; later calls only check its stored result,
  // so each test can call this without regard to order.
  static const bool started = VIPS_INIT("makejpeg_test") == 0;
  ASSERT_TRUE(started) << vips_error_buffer();
}

// Takes the error text and empties the buffer. libvips appends to one buffer, so without the
// clearing a later failure would also show the messages of earlier ones.
std::string vipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  return text;
}

// Owns one reference to a VipsImage and drops it at the end of its life. It can be moved but not
// copied, so two owners never drop the same reference.
class Image {
 public:
  Image() = default;
  // Takes over the caller's reference. Null is accepted and gives an empty Image, which is how a
  // failed libvips constructor shows up in a bool test.
  explicit Image(VipsImage* image) : image_(image) {}
  ~Image() {
    if (image_) g_object_unref(image_);
  }
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  // Swapping hands the old image to the other object, which releases it when it is destroyed;
  // moving an Image onto itself changes nothing.
  Image& operator=(Image&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }
  VipsImage* get() const { return image_; }
  // For the output argument of a libvips operation. Call it on an empty Image only: the operation
  // overwrites the pointer, and a reference already held there would leak.
  VipsImage** out() { return &image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  VipsImage* image_ = nullptr;
};

// 8-bit pixels, bands interleaved.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  // Row after row from the top, width * height * bands samples, zero at first.
  std::vector<std::uint8_t> v;

  Pixels() = default;
  Pixels(int w, int h, int b) : width(w), height(h), bands(b), v(std::size_t(w) * h * b) {}
  // No bounds check. In a picture 64 wide with 3 bands, x 2, y 1, band 1 is sample (64 + 2) * 3 +
  // 1 = 199.
  std::uint8_t& at(int x, int y, int b) { return v[(std::size_t(y) * width + x) * bands + b]; }
  std::uint8_t at(int x, int y, int b) const {
    return v[(std::size_t(y) * width + x) * bands + b];
  }
};

// A smooth picture (what JPEG is good at) whose every turn and mirror looks different: red grows
// to the right, green downwards.
Pixels gradient(int w, int h) {
  // Both sides must be at least 2, because the ramps divide by w - 1 and h - 1. At 64 x 48 red
  // runs from 30 to 220, green from 20 to 220 and blue from 200 down to 50, so no value overflows
  // a byte.
  Pixels p(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.at(x, y, 0) = static_cast<std::uint8_t>(30 + x * 190 / (w - 1));
      p.at(x, y, 1) = static_cast<std::uint8_t>(20 + y * 200 / (h - 1));
      p.at(x, y, 2) = static_cast<std::uint8_t>(200 - (x + y) * 150 / (w + h - 2));
    }
  }
  return p;
}

// Large flat blocks of four colours (fits a GIF palette exactly); `shift` changes the layout.
Pixels blocks(int w, int h, int shift) {
  static const std::uint8_t colours[4][3] = {
      {200, 40, 40}, {40, 160, 60}, {50, 60, 200}, {230, 220, 90}};
  Pixels p(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Blocks are 16 pixels square. With shift 0 the top row of a 64-wide picture has colours 0 1
      // 2 3 and the next row 2 3 0 1. Shifts that differ modulo 4 give another colour at every
      // pixel, so a wrong animation frame cannot pass for the right one.
      const int c = (x / 16 + y / 16 * 2 + shift) % 4;
      for (int b = 0; b < 3; ++b) p.at(x, y, b) = colours[c][b];
    }
  }
  return p;
}

Pixels grey(const Pixels& rgb) {
  Pixels g(rgb.width, rgb.height, 1);
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      // Integer weights 2, 5 and 1 out of 8: the top left pixel of the gradient, 30 20 200,
      // becomes (60 + 100 + 200) / 8 = 45. They need not match libvips' own grey, since the same
      // result serves as both the fixture and the expected picture.
      g.at(x, y, 0) = static_cast<std::uint8_t>(
          (rgb.at(x, y, 0) * 2 + rgb.at(x, y, 1) * 5 + rgb.at(x, y, 2)) / 8);
    }
  }
  return g;
}

// Transparent at the top row, opaque at the bottom.
std::uint8_t alphaAt(int y, int h) { return static_cast<std::uint8_t>(y * 255 / (h - 1)); }

Pixels withAlpha(const Pixels& p) {
  Pixels out(p.width, p.height, p.bands + 1);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      for (int b = 0; b < p.bands; ++b) out.at(x, y, b) = p.at(x, y, b);
      // Alpha goes in as the last band and the colours are left as they are, not multiplied by it;
      // onWhite does the blending with the same alphaAt.
      out.at(x, y, p.bands) = alphaAt(y, p.height);
    }
  }
  return out;
}

// What withAlpha(p) looks like laid onto white.
Pixels onWhite(const Pixels& p) {
  Pixels out(p.width, p.height, p.bands);
  for (int y = 0; y < p.height; ++y) {
    const double a = alphaAt(y, p.height) / 255.0;
    for (int x = 0; x < p.width; ++x) {
      for (int b = 0; b < p.bands; ++b) {
        // Sample times alpha plus white times the rest, rounded. In row 24 of 48 alpha is 24 * 255
        // / 47 = 130, so a sample of 100 becomes 51 + 125 = 176; row 0 is plain white and the last
        // row is unchanged. The result has no alpha band, as a JPEG cannot hold one.
        out.at(x, y, b) = static_cast<std::uint8_t>(std::lround(p.at(x, y, b) * a + 255 * (1 - a)));
      }
    }
  }
  return out;
}

// How a picture with the given orientation tag looks when shown upright.
Pixels shownUpright(const Pixels& p, int orientation) {
  // Tags from 5 up lie on their side, so width and height change places: 64 x 48 becomes 48 x 64.
  // Pass only the tags mapped below or 1; 5 and 7 have no mapping.
  const bool swap = orientation >= 5;
  Pixels out(swap ? p.height : p.width, swap ? p.width : p.height, p.bands);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The stored pixel that belongs at (x, y) of the upright picture. With tag 6 on a 64 x 48
      // picture, the upright top left comes from stored (0, 47), the bottom left, and the upright
      // top right (47, 0) from stored (0, 0).
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = p.width - 1 - x; break;                     // mirrored
        case 3: sx = p.width - 1 - x; sy = p.height - 1 - y; break;  // upside down
        case 6: sx = y; sy = p.height - 1 - x; break;            // turned a quarter anticlockwise
        case 8: sx = p.width - 1 - y; sy = x; break;             // turned a quarter clockwise
        default: break;
      }
      for (int b = 0; b < p.bands; ++b) out.at(x, y, b) = p.at(sx, sy, b);
    }
  }
  return out;
}

// One or two bands are grey without or with alpha, three or four are RGB without or with alpha.
// Four bands are therefore never taken for CMYK here; the CMYK fixtures are made by
// vips_colourspace instead.
VipsInterpretation interpretationFor(int bands, bool sixteen) {
  if (bands <= 2) return sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
  return sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
}

Image toVips(const Pixels& p, bool sixteen = false) {
  Image raw;
  if (sixteen) {
    std::vector<std::uint16_t> wide(p.v.size());
    // Times 257 spreads a byte over the full 16-bit range: 255 becomes 65535 and 200 becomes
    // 51400, whose high byte is 200 again. Reduced to 8 bits, the picture should match the one it
    // was made from.
    for (std::size_t i = 0; i < p.v.size(); ++i) wide[i] = static_cast<std::uint16_t>(p.v[i] * 257);
    // The pixels are copied, so `wide` may go at the end of this block. The size is in bytes, two
    // for each sample.
    raw = Image(vips_image_new_from_memory_copy(wide.data(), wide.size() * 2, p.width, p.height,
                                                p.bands, VIPS_FORMAT_USHORT));
  } else {
    raw = Image(vips_image_new_from_memory_copy(p.v.data(), p.v.size(), p.width, p.height,
                                                p.bands, VIPS_FORMAT_UCHAR));
  }
  Image out;
  // Memory handed to libvips carries no colour meaning, so a copy is labelled as grey or RGB
  // before a saver or a colour conversion sees it. The copy keeps its own reference to `raw`. On
  // failure the test is marked failed and the result is empty.
  if (!raw || vips_copy(raw.get(), out.out(), "interpretation",
                        interpretationFor(p.bands, sixteen), nullptr) != 0) {
    ADD_FAILURE() << vipsError();
  }
  return out;
}

// Frames stacked top to bottom, as libvips holds an animation.
Image animation(const std::vector<Pixels>& frames) {
  // Needs at least one frame, and frames that share one size and have three bands, since they are
  // laid end to end without a check.
  Pixels all(frames[0].width, frames[0].height * static_cast<int>(frames.size()), 3);
  std::size_t at = 0;
  for (const auto& f : frames) {
    std::copy(f.v.begin(), f.v.end(), all.v.begin() + static_cast<std::ptrdiff_t>(at));
    at += f.v.size();
  }
  Image image = toVips(all);
  // Tells the saver where to cut: three frames of 48 rows make a strip of 144. Without it the file
  // would hold one tall still picture.
  vips_image_set_int(image.get(), "page-height", frames[0].height);
  // One delay for each frame, in milliseconds; the loop count of 0 below means repeat for ever.
  std::vector<int> delays(frames.size(), 100);
  vips_image_set_array_int(image.get(), "delay", delays.data(), static_cast<int>(delays.size()));
  vips_image_set_int(image.get(), "loop", 0);
  return image;
}

Image withMeta(Image image, const char* name, int value) {
  // Metadata may only be changed on an image nobody else shares, so it is set on a copy. The copy
  // keeps the source alive after the parameter is gone.
  Image copy;
  EXPECT_EQ(vips_copy(image.get(), copy.out(), nullptr), 0) << vipsError();
  vips_image_set_int(copy.get(), name, value);
  return copy;
}

// Opening reads the header; the pixels are decoded when something asks for them, so damage further
// on need not show here. A file that cannot be opened marks the test failed and gives an empty
// Image.
Image load(const std::string& path) {
  Image image(vips_image_new_from_file(path.c_str(), nullptr));
  if (!image) ADD_FAILURE() << path << ": " << vipsError();
  return image;
}

// libvips picks the loader from the file's contents, so a wrong extension does not mislead it.
// Without a loader the result is empty, and the error is cleared so that it cannot turn up in a
// later message.
std::string loaderOf(const std::string& path) {
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) vips_error_clear();
  return loader ? loader : "";
}

std::optional<Pixels> pixelsOf(const Image& image) {
  // Other sample formats give nullopt without marking a failure; the caller has to check the
  // result.
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) return std::nullopt;
  Pixels p(vips_image_get_width(image.get()), vips_image_get_height(image.get()),
           vips_image_get_bands(image.get()));
  std::size_t size = 0;
  // The pending decoding and conversion run here, so a broken file can fail at this point. The
  // buffer is ours to free with g_free, which accepts the null of a failed call.
  void* data = vips_image_write_to_memory(image.get(), &size);
  if (!data || size != p.v.size()) {
    g_free(data);
    ADD_FAILURE() << vipsError();
    return std::nullopt;
  }
  std::memcpy(p.v.data(), data, size);
  g_free(data);
  return p;
}

// Both pictures must have the same size and bands, because the loop follows `a` and reads `b` at
// the same index. Differences of 0, 3 and 3 give 2.0.
double meanAbsoluteDifference(const Pixels& a, const Pixels& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.v.size(); ++i) sum += std::abs(int(a.v[i]) - int(b.v[i]));
  return sum / static_cast<double>(a.v.size());
}

// A saver that this libvips was built without is not registered as an operation, and the lookup
// returns 0.
bool saverExists(const char* name) { return vips_type_find("VipsOperation", name) != 0; }

// ---- folder snapshots --------------------------------------------------------------------------

std::string describe(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603u;  // FNV-1a
  // Bytes are read unsigned, so those above 0x7F are not sign-extended into the hash; the product
  // wraps modulo 2^64, as the algorithm wants.
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211u;
  return fmt::format("{} bytes, hash {:016x}", bytes.size(), hash);
}

// Every entry under a folder with (a digest of) its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Sorted by relative path, so two snapshots can be compared with == whatever order the file
  // system lists its entries in. A stray temporary, a lost file or changed contents each make them
  // differ.
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      entries[rel] = "<folder>";
    } else if (e.is_regular_file()) {
      const auto bytes = ovtest::readText(e.path().string());
      entries[rel] = bytes ? describe(*bytes) : "<unreadable>";
    } else {
      // Only noted, not opened: reading the pipe of the SourceIsAPipe case would wait for a writer
      // that never comes.
      entries[rel] = "<special>";
    }
  }
  return entries;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so it is sorted for comparison with fixed
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

bool startsAsJpeg(const std::string& path) {
  const auto bytes = ovtest::readText(path);
  // The start-of-image marker followed by the first byte of the next marker. An unreadable file
  // counts as no JPEG.
  return bytes && bytes->size() > 3 && bytes->compare(0, 3, "\xFF\xD8\xFF") == 0;
}

// ---- conversions that succeed ------------------------------------------------------------------

struct FormatCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // The extension selects nothing in the tests, but the name must not be out.jpg, which is the
  // destination.
  std::string file;
  // Writes the picture; returns the reason to skip the case when this libvips cannot.
  std::function<std::optional<std::string>(const std::string& path)> make;
  // Gets the path of the written file, because the CMYK cases work out their reference from the
  // file itself; the others ignore it.
  std::function<Pixels(const std::string& source)> expected;
  double bound;  // on the mean absolute difference per sample
};

// Returns nullopt even after a failure: a basic format that cannot be written is a failed test,
// not a reason to skip. The return type is there to suit FormatCase::make.
std::optional<std::string> saved(int result, const std::string& path) {
  if (result != 0) {
    ADD_FAILURE() << "cannot write the picture " << path << ": " << vipsError();
  }
  return std::nullopt;
}

// The component count of a JPEG's frame header; 0 when the file has none.
int jpegComponents(const std::string& path) {
  const auto bytes = ovtest::readText(path);
  if (!bytes) return 0;
  const std::string& b = *bytes;
  // Starts after the two-byte start-of-image marker. Each segment is then FF, a marker byte and a
  // big-endian length.
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && static_cast<unsigned char>(b[pos]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(b[pos + 1]);
    const std::size_t length = std::size_t(static_cast<unsigned char>(b[pos + 2])) << 8 |
                               static_cast<unsigned char>(b[pos + 3]);
    // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC)
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The count comes after the marker (2 bytes), length (2), precision (1), height (2) and
      // width (2), hence offset 9.
      return pos + 9 < b.size() ? static_cast<unsigned char>(b[pos + 9]) : 0;
    }
    // After the start of scan come compressed data, not a chain of segments, so the search ends. A
    // length below 2 is malformed, as the length counts its own two bytes.
    if (marker == 0xDA || length < 2) return 0;
    // The length leaves out the two marker bytes. A segment at 2 with length 16 is followed by one
    // at 20.
    pos += 2 + length;
  }
  return 0;
}

FormatCase orientedTiff(int orientation) {
  return {"TiffOrientation" + std::to_string(orientation), "turned.tif",
          [orientation](const std::string& path) {
            // The pixels are stored unturned with only the tag added, so the expected picture is
            // reached only if the conversion applies the tag.
            Image image = withMeta(toVips(gradient(64, 48)), VIPS_META_ORIENTATION, orientation);
            return saved(vips_tiffsave(image.get(), path.c_str(), nullptr), path);
          },
          [orientation](const std::string&) { return shownUpright(gradient(64, 48), orientation); }, 2.5};
}

std::optional<std::string> heifSave(const std::string& path, VipsForeignHeifCompression c) {
  // Unlike saved(), this returns a reason to skip: HEVC and AV1 encoders are optional parts of a
  // libheif installation, and lacking one says nothing about the conversion.
  if (!saverExists("heifsave")) return "this libvips has no HEIF saver";
  Image image = toVips(gradient(64, 48));
  if (vips_heifsave(image.get(), path.c_str(), "Q", 95, "compression", c, nullptr) != 0) {
    return "the installed libheif cannot encode this: " + vipsError();
  }
  return std::nullopt;
}

std::vector<FormatCase> formatCases() {
  // The list is built before any SetUp has started libvips, so only plain arithmetic may run here.
  // The libvips calls stay inside the lambdas, which hold copies of the picture because they
  // outlive this function.
  const Pixels picture = gradient(64, 48);
  std::vector<FormatCase> cases = {
      {"PngRgb8", "picture.png",
       [picture](const std::string& path) {
         // The temporary Image lives to the end of the whole expression, so its reference is still
         // held while the saver runs.
         return saved(vips_pngsave(toVips(picture).get(), path.c_str(), nullptr), path);
       },
       [picture](const std::string&) { return picture; }, 2.5},
      {"Png16WithAlpha", "picture.png",
       [picture](const std::string& path) {
         // Three things at once: 16-bit samples to bring down to 8, an alpha band to remove, and
         // white to put behind it.
         Image image = toVips(withAlpha(picture), true);
         EXPECT_EQ(vips_image_get_format(image.get()), VIPS_FORMAT_USHORT);
         return saved(vips_pngsave(image.get(), path.c_str(), "bitdepth", 16, nullptr), path);
       },
       [picture](const std::string&) { return onWhite(picture); }, 2.5},
      {"PngGreyWithAlpha", "grey.png",
       [picture](const std::string& path) {
         // Two bands in, one expected out: a grey picture has to stay a one-band JPEG, which the
         // band check of the test enforces.
         return saved(vips_pngsave(toVips(withAlpha(grey(picture))).get(), path.c_str(), nullptr),
                      path);
       },
       [picture](const std::string&) { return onWhite(grey(picture)); }, 2.0},
      {"PngGrey16", "grey.png",
       [picture](const std::string& path) {
         return saved(vips_pngsave(toVips(grey(picture), true).get(), path.c_str(), "bitdepth",
                                   16, nullptr),
                      path);
       },
       [picture](const std::string&) { return grey(picture); }, 2.0},
      {"GifPalette", "blocks.gif",
       [](const std::string& path) {
         // Dithering off keeps the blocks flat, so the four colours go through the palette without
         // added noise.
         return saved(vips_gifsave(toVips(blocks(64, 48, 0)).get(), path.c_str(), "dither", 0.0,
                                   nullptr),
                      path);
       },
       [](const std::string&) { return blocks(64, 48, 0); }, 4.0},
      {"GifAnimatedFirstFrame", "moving.gif",
       [](const std::string& path) {
         // Frames of different layouts, so a later frame fails the pixel comparison and the whole
         // 144-row strip fails the height check.
         Image frames = animation({blocks(64, 48, 0), blocks(64, 48, 1), blocks(64, 48, 2)});
         return saved(vips_gifsave(frames.get(), path.c_str(), "dither", 0.0, nullptr), path);
       },
       [](const std::string&) { return blocks(64, 48, 0); }, 4.0},
      {"WebpLosslessWithAlpha", "picture.webp",
       [picture](const std::string& path) {
         return saved(vips_webpsave(toVips(withAlpha(picture)).get(), path.c_str(), "lossless",
                                    TRUE, nullptr),
                      path);
       },
       [picture](const std::string&) { return onWhite(picture); }, 2.5},
      {"WebpAnimatedFirstFrame", "moving.webp",
       [](const std::string& path) {
         // The first frame uses shift 3, so a result equal to the second frame, shift 1, is told
         // apart.
         Image frames = animation({blocks(64, 48, 3), blocks(64, 48, 1)});
         return saved(vips_webpsave(frames.get(), path.c_str(), "lossless", TRUE, nullptr), path);
       },
       [](const std::string&) { return blocks(64, 48, 3); }, 4.0},
      orientedTiff(2),
      orientedTiff(3),
      orientedTiff(6),
      orientedTiff(8),
      {"TiffCmyk", "print.tif",
       [picture](const std::string& path) {
         Image cmyk;
         EXPECT_EQ(vips_colourspace(toVips(picture).get(), cmyk.out(), VIPS_INTERPRETATION_CMYK,
                                    nullptr),
                   0)
             << vipsError();
         // Makes sure the file really holds inks; with three bands this would be just another RGB
         // case.
         EXPECT_EQ(vips_image_get_bands(cmyk.get()), 4);
         return saved(vips_tiffsave(cmyk.get(), path.c_str(), nullptr), path);
       },
       // A CMYK profile cannot hold every sRGB colour, so the reference is the file's own ink
       // values taken back to sRGB through its profile, not the gradient it was made from.
       [](const std::string& path) {
         Image rgb;
         EXPECT_EQ(vips_colourspace(load(path).get(), rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr),
                   0)
             << vipsError();
         // If the pixels cannot be had, the empty picture has width 0, so the size check in the
         // test fails instead of nothing being compared.
         return pixelsOf(rgb).value_or(Pixels());
       },
       2.5},
      {"TiffRgb16", "deep.tif",
       [picture](const std::string& path) {
         Image image = toVips(picture, true);
         EXPECT_EQ(vips_image_get_format(image.get()), VIPS_FORMAT_USHORT);
         EXPECT_EQ(vips_image_get_bands(image.get()), 3);
         if (auto skip = saved(vips_tiffsave(image.get(), path.c_str(), nullptr), path)) {
           return skip;
         }
         // The file itself holds 16-bit samples, not a copy reduced to 8 bits on the way.
         Image reread = load(path);
         EXPECT_EQ(vips_image_get_format(reread.get()), VIPS_FORMAT_USHORT);
         EXPECT_EQ(vips_image_get_bands(reread.get()), 3);
         // The type is spelled out because every return of a lambda must have the same type as
         // `skip` above; a bare std::nullopt would not compile.
         return std::optional<std::string>();
       },
       [picture](const std::string&) { return picture; }, 2.5},
      {"JpegCmyk", "print.jpg",
       [picture](const std::string& path) {
         Image cmyk;
         EXPECT_EQ(vips_colourspace(toVips(picture).get(), cmyk.out(), VIPS_INTERPRETATION_CMYK,
                                    nullptr),
                   0)
             << vipsError();
         if (auto skip = saved(vips_jpegsave(cmyk.get(), path.c_str(), "Q", 95, nullptr), path)) {
           return skip;
         }
         // Read from the file's own frame header, so the check does not depend on how a decoder
         // presents the picture.
         EXPECT_EQ(jpegComponents(path), 4) << "not a four-component JPEG";
         return std::optional<std::string>();
       },
       // As for the CMYK TIFF: the file's inks taken back to sRGB by libvips itself.
       [](const std::string& path) {
         Image rgb;
         EXPECT_EQ(vips_colourspace(load(path).get(), rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr),
                   0)
             << vipsError();
         return pixelsOf(rgb).value_or(Pixels());
       },
       3.5},
      {"JpegOrientation6", "camera.jpg",
       [picture](const std::string& path) {
         // A source that is itself a JPEG is compressed twice by the time it is compared, so its
         // bound is wider than that of the lossless sources.
         Image image = withMeta(toVips(picture), VIPS_META_ORIENTATION, 6);
         return saved(vips_jpegsave(image.get(), path.c_str(), "Q", 95, nullptr), path);
       },
       [picture](const std::string&) { return shownUpright(picture, 6); }, 3.5},
      {"Heic", "phone.heic",
       [](const std::string& path) { return heifSave(path, VIPS_FOREIGN_HEIF_COMPRESSION_HEVC); },
       [picture](const std::string&) { return picture; }, 6.0},
      {"Avif", "phone.avif",
       [](const std::string& path) { return heifSave(path, VIPS_FOREIGN_HEIF_COMPRESSION_AV1); },
       [picture](const std::string&) { return picture; }, 6.0},
  };
  return cases;
}

// googletest finds this by argument lookup and prints the name; otherwise it would dump the bytes
// of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class MakeJpegFormats : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override { startVips(); }
};

TEST_P(MakeJpegFormats, ConvertsToAnUprightJpegCloseToTheSource) {
  const FormatCase& c = GetParam();
  ovtest::TempDir dir;
  const std::string source = dir.file(c.file);
  const std::string destination = dir.file("out.jpg");
  if (auto skip = c.make(source)) OV_SKIP_OUTSIDE_CI(*skip);
  ASSERT_TRUE(fs::exists(source));
  // Worked out before the conversion, while the source is certainly as `make` left it; the CMYK
  // cases decode that file here.
  const Pixels expected = c.expected(source);
  const auto sourceBytes = ovtest::readText(source);

  // Has to exist before the call, so that it catches what the call logs.
  Platform::LogCapture log;
  ASSERT_TRUE(makeJPEGFile(source, destination)) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains(kLogPrefix));

  // The folder holds the source, unchanged, and the JPEG: no temporary.
  std::vector<std::string> expectedNames{c.file, "out.jpg"};
  // names() is sorted, and the source may fall on either side of out.jpg: camera.jpg comes before
  // it, phone.heic after.
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(names(dir.path()), expectedNames);
  EXPECT_EQ(ovtest::readText(source), sourceBytes);
  ASSERT_TRUE(startsAsJpeg(destination));
  ASSERT_EQ(loaderOf(destination), "VipsForeignLoadJpegFile");

  Image out = load(destination);
  ASSERT_TRUE(out);
  // libvips also reports 1 when there is no tag, so a copy without one passes as well as a copy
  // tagged upright.
  EXPECT_EQ(vips_image_get_orientation(out.get()), 1) << "the copy must not be turned again";
  // Size and bands are fatal checks, since meanAbsoluteDifference needs two pictures of the same
  // shape.
  ASSERT_EQ(vips_image_get_width(out.get()), expected.width);
  ASSERT_EQ(vips_image_get_height(out.get()), expected.height);
  ASSERT_EQ(vips_image_get_bands(out.get()), expected.bands);
  const auto got = pixelsOf(out);
  ASSERT_TRUE(got);
  // JPEG is lossy, so closeness is asked for, not equality. The gradient and the blocks differ so
  // much when turned, mirrored or swapped that such mistakes go well past the bounds.
  EXPECT_LT(meanAbsoluteDifference(*got, expected), c.bound);
}

INSTANTIATE_TEST_SUITE_P(RotateImage, MakeJpegFormats, ::testing::ValuesIn(formatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                           return param.param.name;
                         });

// ---- metadata ----------------------------------------------------------------------------------

std::string blobOf(const Image& image, const char* name) {
  const void* data = nullptr;
  std::size_t size = 0;
  // Asks for the type first, as a missing field is an ordinary answer here. Missing and unreadable
  // both give an empty string, and the error is cleared so that it does not leak into later
  // messages.
  if (vips_image_get_typeof(image.get(), name) == 0 ||
      vips_image_get_blob(image.get(), name, &data, &size) != 0) {
    vips_error_clear();
    return "";
  }
  // The data belong to the image, so they are copied out before a temporary Image passed by the
  // caller is gone.
  return std::string(static_cast<const char*>(data), size);
}

// Same rules as blobOf. For EXIF fields libvips adds a description of type and length to the
// value, so callers search the text instead of comparing it whole.
std::string stringOf(const Image& image, const char* name) {
  const char* value = nullptr;
  if (vips_image_get_typeof(image.get(), name) == 0 ||
      vips_image_get_string(image.get(), name, &value) != 0) {
    vips_error_clear();
    return "";
  }
  return value;
}

// An RGB picture carrying libvips' own sRGB profile.
Image withSrgbProfile(const Pixels& p) {
  // From sRGB to sRGB the colours stay practically the same; the transform is used because its
  // output has the profile attached.
  Image tagged;
  EXPECT_EQ(vips_icc_transform(toVips(p).get(), tagged.out(), "srgb", "input_profile", "srgb",
                               nullptr),
            0)
      << vipsError();
  return tagged;
}

TEST(RotateImageMakeJpeg, KeepsTheExifAndTheColourProfileOfATurnedPicture) {
  startVips();
  ovtest::TempDir dir;
  const std::string source = dir.file("camera.webp");
  Image image = withMeta(withSrgbProfile(gradient(64, 48)), VIPS_META_ORIENTATION, 8);
  // On saving, libvips writes fields with the exif-ifd0- prefix into the file's EXIF block.
  vips_image_set_string(image.get(), "exif-ifd0-Artist", "Ada Example");
  ASSERT_EQ(vips_webpsave(image.get(), source.c_str(), "Q", 95, nullptr), 0) << vipsError();
  // The fixture is read back from disk, so the checks below prove that profile, artist and
  // orientation reached the file and that their loss could only come from the conversion.
  Image reread = load(source);
  const std::string profile = blobOf(reread, VIPS_META_ICC_NAME);
  ASSERT_FALSE(profile.empty()) << "the fixture has no profile";
  ASSERT_NE(stringOf(reread, "exif-ifd0-Artist").find("Ada Example"), std::string::npos);
  ASSERT_EQ(vips_image_get_orientation(reread.get()), 8);

  ASSERT_TRUE(makeJPEGFile(source, dir.file("out.jpg")));
  Image out = load(dir.file("out.jpg"));
  EXPECT_EQ(blobOf(out, VIPS_META_ICC_NAME), profile);
  EXPECT_NE(stringOf(out, "exif-ifd0-Artist").find("Ada Example"), std::string::npos);
  EXPECT_EQ(vips_image_get_orientation(out.get()), 1);
  // The stored picture is 64 x 48; a width of 48 shows that the quarter turn was applied to the
  // pixels while the metadata was kept.
  EXPECT_EQ(vips_image_get_width(out.get()), 48);
}

TEST(RotateImageMakeJpeg, DropsACmykProfileOnceThePixelsAreRgb) {
  startVips();
  ovtest::TempDir dir;
  const std::string source = dir.file("print.tif");
  Image cmyk;
  ASSERT_EQ(vips_colourspace(toVips(gradient(64, 48)).get(), cmyk.out(), VIPS_INTERPRETATION_CMYK,
                             nullptr),
            0)
      << vipsError();
  ASSERT_EQ(vips_tiffsave(cmyk.get(), source.c_str(), nullptr), 0) << vipsError();
  // May be empty, depending on what the conversion to CMYK attached, so the comparison at the end
  // is made only when there is a profile.
  const std::string sourceProfile = blobOf(load(source), VIPS_META_ICC_NAME);

  ASSERT_TRUE(makeJPEGFile(source, dir.file("out.jpg")));
  Image out = load(dir.file("out.jpg"));
  EXPECT_EQ(vips_image_get_bands(out.get()), 3);
  const std::string profile = blobOf(out, VIPS_META_ICC_NAME);
  // An ICC header names its colour space at bytes 16..19.
  if (!profile.empty()) {
    ASSERT_GE(profile.size(), 20u);
    EXPECT_EQ(profile.substr(16, 4), "RGB ") << "a CMYK profile on RGB pixels";
  }
  if (!sourceProfile.empty()) {
    EXPECT_NE(profile, sourceProfile);
  }
}

// ---- failures ----------------------------------------------------------------------------------

// A TIFF header (no pixel data) claiming the given size.
std::string tiffHeader(std::uint32_t width, std::uint32_t height) {
  std::string t = "II*";
  // Added on its own, because a zero byte inside the literal would end the string there. The first
  // two letters announce little-endian numbers.
  t += '\0';
  // Low byte first: 273 is 0x0111 and is written as 11 01.
  auto u16 = [&t](unsigned v) {
    t += char(v & 0xFF);
    t += char((v >> 8) & 0xFF);
  };
  auto u32 = [&t, &u16](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // The offset of the directory, which follows directly after this 8-byte header.
  u32(8);
  // Header, entry count, ten entries of 12 bytes and the offset of the next directory: 8 + 2 + 120
  // + 4 = 134. The 10 must be changed together with the list below.
  const std::uint32_t dataOffset = 8 + 2 + 10 * 12 + 4;
  // Tag, type and value, in rising order of tag as TIFF demands. Type 3 is a 16-bit number and
  // type 4 a 32-bit one. The byte count is multiplied in 64 bits and then narrowed; 30000 * 20000
  // = 600,000,000 still fits.
  const std::vector<std::tuple<unsigned, unsigned, std::uint32_t>> entries = {
      {256, 4, width},  {257, 4, height}, {258, 3, 8},
      {259, 3, 1},      {262, 3, 1},      {273, 4, dataOffset},
      {277, 3, 1},      {278, 4, height}, {279, 4, static_cast<std::uint32_t>(std::uint64_t(width) * height)},
      {284, 3, 1}};
  u16(static_cast<unsigned>(entries.size()));
  for (const auto& [tag, type, value] : entries) {
    u16(tag);
    u16(type);
    u32(1);
    // Each entry has a four-byte value field; a 16-bit number takes the first two bytes and the
    // rest is filled with zeros.
    if (type == 3) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  }
  // No further directory.
  u32(0);
  // A few bytes at dataOffset, so the strip begins inside the file although it is far shorter than
  // claimed. The limits have to be applied from the header alone.
  t += std::string(64, '\0');
  return t;
}

std::string pngBytes() {
  void* buffer = nullptr;
  std::size_t size = 0;
  Image image = toVips(gradient(64, 48));
  // Compression 0 stores the rows at nearly their full 9216 bytes, so cutting the file in half
  // takes away picture rows and leaves the header whole.
  EXPECT_EQ(vips_pngsave_buffer(image.get(), &buffer, &size, "compression", 0, nullptr), 0)
      << vipsError();
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

struct FailureCase {
  std::string name;
  // Prepares the folder; returns (source, destination).
  std::function<std::pair<std::string, std::string>(const ovtest::TempDir& dir)> prepare;
  // Only a part, because the full line also holds paths of the temporary folder or wording from
  // libvips and the system.
  std::string reason;  // a part of the logged reason
};

std::vector<FailureCase> failureCases() {
  return {
      {"NotAnImage",
       [](const ovtest::TempDir& d) {
         // The name says PNG and the contents are text, so the refusal has to come from what is in
         // the file.
         ovtest::writeText(d.file("notes.png"), "These are notes, not a picture.\n");
         return std::pair{d.file("notes.png"), d.file("out.jpg")};
       },
       "notes.png"},
      {"MissingSource",
       [](const ovtest::TempDir& d) { return std::pair{d.file("gone.png"), d.file("out.jpg")}; },
       "No such file or directory"},
      {"SourceIsAFolder",
       [](const ovtest::TempDir& d) {
         fs::create_directory(d.file("album.png"));
         return std::pair{d.file("album.png"), d.file("out.jpg")};
       },
       "not a regular file"},
      {"SourceIsAPipe",  // would block a reader for ever
       [](const ovtest::TempDir& d) {
         EXPECT_EQ(::mkfifo(d.file("pipe.png").c_str(), 0600), 0);
         return std::pair{d.file("pipe.png"), d.file("out.jpg")};
       },
       "not a regular file"},
      {"TruncatedPng",  // with a destination already there: it must survive
       [](const ovtest::TempDir& d) {
         const std::string png = pngBytes();
         // The intact header lets the file open as a PNG; the error appears only while rows are
         // decoded, when writing of the JPEG may already have begun.
         ovtest::writeText(d.file("cut.png"), png.substr(0, png.size() / 2));
         ovtest::writeText(d.file("out.jpg"), "the previous copy");
         return std::pair{d.file("cut.png"), d.file("out.jpg")};
       },
       "cut.png"},
      {"TooManyPixels",
       [](const ovtest::TempDir& d) {
         // 600 million pixels, with both sides under 65500, so it is the pixel limit that must
         // stop it and not the side limit.
         ovtest::writeText(d.file("huge.tif"), tiffHeader(30000, 20000));
         ovtest::writeText(d.file("out.jpg"), "the previous copy");
         return std::pair{d.file("huge.tif"), d.file("out.jpg")};
       },
       "30000 x 20000 pixels, more than the 500 megapixels allowed"},
      {"SideTooLongForJpeg",
       [](const ovtest::TempDir& d) {
         // The opposite case: 280,000 pixels is a small picture, and only the 70000 side is too
         // long.
         ovtest::writeText(d.file("strip.tif"), tiffHeader(70000, 4));
         return std::pair{d.file("strip.tif"), d.file("out.jpg")};
       },
       "a JPEG side holds at most 65500"},
      {"MatrixTextIsNotAPhoto",
       [](const ovtest::TempDir& d) {
         // libvips can load this as an image, so the conversion itself must refuse it; the logged
         // reason names the loader.
         ovtest::writeText(d.file("numbers.mat"), "2 2\n1 2\n3 4\n");
         return std::pair{d.file("numbers.mat"), d.file("out.jpg")};
       },
       "not a picture format that is converted (matrixload)"},
      {"PortablePixmapIsNotAPhoto",  // a loader libvips itself does not trust
       [](const ovtest::TempDir& d) {
         ovtest::writeText(d.file("tiny.ppm"), "P3\n2 1\n255\n255 0 0 0 0 255\n");
         return std::pair{d.file("tiny.ppm"), d.file("out.jpg")};
       },
       "tiny.ppm"},
      {"DestinationFolderMissing",
       [](const ovtest::TempDir& d) {
         ovtest::writeText(d.file("picture.png"), pngBytes());
         return std::pair{d.file("picture.png"), d.file("nowhere/out.jpg")};
       },
       "No such file or directory"},
      {"DestinationParentIsAFile",
       [](const ovtest::TempDir& d) {
         ovtest::writeText(d.file("picture.png"), pngBytes());
         ovtest::writeText(d.file("file.txt"), "a plain file");
         return std::pair{d.file("picture.png"), d.file("file.txt/out.jpg")};
       },
       "Not a directory"},
      {"DestinationIsAFolder",  // refused before anything is converted
       [](const ovtest::TempDir& d) {
         ovtest::writeText(d.file("picture.png"), pngBytes());
         fs::create_directory(d.file("out.jpg"));
         // A file inside shows whether the folder was emptied or replaced, since the snapshot goes
         // into subfolders.
         ovtest::writeText(d.file("out.jpg/keep.txt"), "inside");
         return std::pair{d.file("picture.png"), d.file("out.jpg")};
       },
       "Is a directory"},
      {"DestinationIsTheSource",
       [](const ovtest::TempDir& d) {
         ovtest::writeText(d.file("picture.png"), pngBytes());
         // The same file under another spelling, so comparing the two paths as text would not
         // reveal it.
         return std::pair{d.file("picture.png"), d.file("./picture.png")};
       },
       "would replace the picture itself"},
  };
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MakeJpegFailures : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { startVips(); }
};

TEST_P(MakeJpegFailures, ReturnFalseLogTheReasonAndLeaveTheFolderAsItWas) {
  const FailureCase& c = GetParam();
  ovtest::TempDir dir;
  const auto [source, destination] = c.prepare(dir);
  // Taken after the preparation and before the call, so it includes any previous out.jpg that has
  // to survive.
  const auto before = snapshot(dir.path());

  Platform::LogCapture log;
  EXPECT_FALSE(makeJPEGFile(source, destination));
  EXPECT_EQ(snapshot(dir.path()), before);

  const auto lines = log.lines();
  // Other lines may be logged too, so the first one that begins with the prefix is looked for;
  // rfind with position 0 tests the start of the line only.
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(kLogPrefix, 0) == 0;
  });
  ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
  // libvips ends its messages with a newline and may stack several, so the text has to be
  // flattened before it is logged.
  EXPECT_EQ(line->find('\n'), std::string::npos) << "one line: " << *line;
  // At least a few characters must follow the prefix: a bare prefix would tell the user nothing.
  EXPECT_GT(line->size(), std::string(kLogPrefix).size() + 5);
}

INSTANTIATE_TEST_SUITE_P(RotateImage, MakeJpegFailures, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           return param.param.name;
                         });

// libvips can lose a decoder error when several threads read a small picture; the damaged file
// must fail every time, not most of the time.
TEST(RotateImageMakeJpeg, ATruncatedPngFailsEveryTime) {
  startVips();
  ovtest::TempDir dir;
  const std::string png = pngBytes();
  ASSERT_TRUE(ovtest::writeText(dir.file("cut.png"), png.substr(0, png.size() / 2)));
  int written = 0;
  // One pass could succeed by luck, so the conversion is repeated and a single written JPEG fails
  // the test.
  for (int i = 0; i < 25; ++i) {
    Platform::LogCapture log;
    if (makeJPEGFile(dir.file("cut.png"), dir.file("out.jpg"))) ++written;
  }
  EXPECT_EQ(written, 0);
  // After 25 failures the folder holds the source alone, so no attempt left a temporary behind.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"cut.png"});
}

// Sets a limit on the size of the files this process writes, for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an error that the conversion can handle.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Starts from the old limits and lowers only the soft one; lowering the hard limit could not
    // be undone by an ordinary process.
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly in the middle of
  // another scope.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_{};
  bool ok_ = false;
};

// Noise compresses badly: the JPEG is far larger than the limit below.
Pixels noise(int w, int h) {
  Pixels p(w, h, 3);
  // A fixed start value gives the same picture, and so about the same file size, on every run.
  std::uint32_t state = 12345;
  for (auto& v : p.v) {
    // The product wraps modulo 2^32 by design. The top byte is used because the low bits of such a
    // generator repeat after a short cycle; the first sample comes out as 5.
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return p;
}

TEST(RotateImageMakeJpeg, AWriteThatFailsHalfwayReturnsFalseAndKeepsTheOldCopy) {
  startVips();
  ovtest::TempDir dir;
  const std::string source = dir.file("noise.png");
  ASSERT_EQ(vips_pngsave(toVips(noise(512, 512)).get(), source.c_str(), nullptr), 0)
      << vipsError();
  ovtest::writeText(dir.file("out.jpg"), "the previous copy");
  const auto before = snapshot(dir.path());

  Platform::LogCapture log;
  // Starts as true, so the check below passes only if the call really returned false.
  bool written = true;
  {
    // The limit holds for the whole process, so the scope covers just the conversion: the source
    // is written before it, and the snapshot and test output come after it.
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.ok());
    written = makeJPEGFile(source, dir.file("out.jpg"));
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(log.contains(kLogPrefix)) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(snapshot(dir.path()), before);

  // Without the limit the same call succeeds: the failure was the write.
  ASSERT_TRUE(makeJPEGFile(source, dir.file("out.jpg")));
  // Shows that the finished JPEG is larger than the limit, so the limited run did have to fail on
  // the way.
  EXPECT_GT(fs::file_size(dir.file("out.jpg")), 16u * 1024);
}

TEST(RotateImageMakeJpeg, ReplacesAnExistingCopyAndNeverTouchesTheSource) {
  startVips();
  ovtest::TempDir dir;
  const std::string source = dir.file("picture.png");
  ASSERT_TRUE(ovtest::writeText(source, pngBytes()));
  ovtest::writeText(dir.file("out.jpg"), "the previous copy");
  ::utimensat(AT_FDCWD, source.c_str(), nullptr, 0);
  // Inode and modification time are recorded besides the bytes, since a source rewritten with
  // equal contents would pass a comparison of bytes alone.
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  const auto bytes = ovtest::readText(source);

  ASSERT_TRUE(makeJPEGFile(source, dir.file("out.jpg")));
  ASSERT_TRUE(makeJPEGFile(source, dir.file("out.jpg")));  // a second time over its own output

  struct stat after {};
  ASSERT_EQ(::stat(source.c_str(), &after), 0);
  EXPECT_EQ(ovtest::readText(source), bytes);
  // The same inode means that the source was not swapped for a copy by a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The nanoseconds catch a rewrite within the same second.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(startsAsJpeg(dir.file("out.jpg")));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"out.jpg", "picture.png"}));
}

}  // namespace
