#pragma once
// Test pictures whose pixels show which way up they are shown. Upright, the top half is red on
// the left and green on the right, the bottom half blue: any turn or mirror of the picture
// moves a colour to a place where another one belongs. The pictures are written by the image
// library, stored turned so that a viewer that honours their EXIF orientation shows them
// upright; PNGs (no orientation) through libvips.

#include <ExifTagEntry.h>
#include <ExifTagList.h>
#include <nifexif.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gallerytest {

enum class Hue { kRed, kGreen, kBlue, kOther };

inline const char* hueName(Hue h) {
  switch (h) {
    case Hue::kRed: return "red";
    case Hue::kGreen: return "green";
    case Hue::kBlue: return "blue";
    case Hue::kOther: break;
  }
  return "other";
}

// One colour clearly dominant, as it stays after JPEG compression and scaling away from edges.
inline Hue hueOf(const unsigned char* rgb) {
  const int r = rgb[0];
  const int g = rgb[1];
  const int b = rgb[2];
  if (r > 150 && g < 100 && b < 100) return Hue::kRed;
  if (g > 130 && r < 100 && b < 100) return Hue::kGreen;
  if (b > 150 && r < 100 && g < 100) return Hue::kBlue;
  return Hue::kOther;
}

// The colour the upright picture has at (u, v) of a width x height picture.
inline Hue patternAt(std::uint32_t u, std::uint32_t v, std::uint32_t width, std::uint32_t height) {
  if (v >= height / 2) return Hue::kBlue;
  return u < width / 2 ? Hue::kRed : Hue::kGreen;
}

inline void paint(Hue h, unsigned char* rgb) {
  rgb[0] = h == Hue::kRed ? 230 : 20;
  rgb[1] = h == Hue::kGreen ? 200 : 20;
  rgb[2] = h == Hue::kBlue ? 230 : 20;
}

// 8-bit RGB pixels, row by row.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

// The stored pixels of an upright width x height pattern for EXIF orientation `orientation`:
// stored pixel (x, y) is the one a viewer shows at (u, v). For orientations 5 to 8 the stored
// picture is height x width.
inline Pixels storedPattern(std::uint32_t width, std::uint32_t height, int orientation) {
  const bool swaps = orientation >= 5;
  Pixels p;
  p.width = swaps ? height : width;
  p.height = swaps ? width : height;
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  const std::uint32_t w = p.width;
  const std::uint32_t h = p.height;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t u = x;
      std::uint32_t v = y;
      switch (orientation) {
        case 2: u = w - 1 - x; break;                  // mirrored left to right
        case 3: u = w - 1 - x; v = h - 1 - y; break;   // upside down
        case 4: v = h - 1 - y; break;                  // mirrored top to bottom
        case 5: u = y; v = x; break;                   // mirrored along the main diagonal
        case 6: u = h - 1 - y; v = x; break;           // shown turned a quarter clockwise
        case 7: u = h - 1 - y; v = w - 1 - x; break;   // mirrored along the other diagonal
        case 8: u = y; v = w - 1 - x; break;           // shown turned a quarter anticlockwise
        default: break;
      }
      paint(patternAt(u, v, width, height), p.rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3);
    }
  }
  return p;
}

// Writes `pixels` as an EXIF JPEG (quality 95) with the orientation tag `orientation`.
inline bool writeExifJpeg(const std::string& path, Pixels& pixels, int orientation) {
  NIFExifImageInfo info;
  info.width = pixels.width;
  info.height = pixels.height;
  info.numComponents = 3;
  NIFExifImageHandle h;
  if (NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &h, 1, 0, nullptr, 0,
                               0) != NIFEXIF_OK) {
    return false;
  }
  bool ok = NIFEXIF_SetJPEGQuality(&h, 95) == NIFEXIF_OK;
  ExifTagEntry tag;
  tag.tag = 274;
  tag.type = kExifTypeShort;
  tag.count = 1;
  tag.location = ExifTagLocationIFD0;
  tag.action = kExifActionReplace;
  tag.value = std::make_unique<unsigned char[]>(2);
  const auto value = static_cast<std::uint16_t>(orientation);
  std::memcpy(tag.value.get(), &value, 2);
  ok = ok && NIFEXIF_SetGenericTag(&h, &tag) == NIFEXIF_OK;
  NIFImageDesc* desc = getNifImageDesc(pixels.width, pixels.height, pixels.rgb.data(), 3, 3,
                                       static_cast<long>(pixels.width) * 3, MyColorRGB, 0);
  unsigned short written = 0;
  ok = ok && desc != nullptr &&
       NIFEXIF_WriteScanLines(&h, desc, static_cast<unsigned short>(pixels.height), &written,
                              nullptr) == NIFEXIF_OK &&
       written == pixels.height;
  releaseNifImageDesc(desc);
  return NIFEXIF_Close(&h, nullptr) == NIFEXIF_OK && ok;
}

// A JPEG whose upright picture is the width x height pattern, stored for `orientation`.
inline bool writePatternJpeg(const std::string& path, std::uint32_t width, std::uint32_t height,
                             int orientation) {
  Pixels stored = storedPattern(width, height, orientation);
  return writeExifJpeg(path, stored, orientation);
}

// libvips, started once for the test program, with its operation cache off: the tests write
// new pictures under names read before.
inline bool startVips() {
  static const bool started = [] {
    if (VIPS_INIT("gallery-service-tests") != 0) return false;
    vips_cache_set_max(0);
    return true;
  }();
  return started;
}

// An upright PNG of the pattern.
inline bool writePatternPng(const std::string& path, std::uint32_t width, std::uint32_t height) {
  if (!startVips()) return false;
  Pixels p = storedPattern(width, height, 1);
  VipsImage* image = vips_image_new_from_memory_copy(p.rgb.data(), p.rgb.size(),
                                                     static_cast<int>(width),
                                                     static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr) return false;
  const bool ok = vips_pngsave(image, path.c_str(), nullptr) == 0;
  g_object_unref(image);
  return ok;
}

// The pixels of any picture libvips reads (PNG screenshots, JPEGs), as 8-bit RGB, without
// applying an orientation tag.
inline std::optional<Pixels> readPicture(const std::string& path) {
  if (!startVips()) return std::nullopt;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* rgb = nullptr;
  int rc = vips_image_get_bands(image) >= 3 && vips_image_get_format(image) == VIPS_FORMAT_UCHAR
               ? vips_extract_band(image, &rgb, 0, "n", 3, nullptr)
               : -1;
  g_object_unref(image);
  if (rc != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::size_t size = 0;
  void* data = vips_image_write_to_memory(rgb, &size);
  Pixels p;
  p.width = static_cast<std::uint32_t>(vips_image_get_width(rgb));
  p.height = static_cast<std::uint32_t>(vips_image_get_height(rgb));
  g_object_unref(rgb);
  if (data == nullptr || size != static_cast<std::size_t>(p.width) * p.height * 3) {
    g_free(data);
    return std::nullopt;
  }
  p.rgb.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  g_free(data);
  return p;
}

// Where a picture of the pattern shown in the box [x0, x1) x [y0, y1) of `image` departs from
// the upright pattern: each colour region is sampled away from its edges. Empty when it is
// upright.
inline std::string patternProblem(const Pixels& image, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t x1, std::uint32_t y1) {
  struct Probe {
    double fx, fy;
    Hue want;
  };
  const Probe probes[] = {{0.25, 0.25, Hue::kRed}, {0.75, 0.25, Hue::kGreen},
                          {0.25, 0.75, Hue::kBlue}, {0.75, 0.75, Hue::kBlue}};
  std::string problem;
  for (const Probe& p : probes) {
    const auto x = static_cast<std::uint32_t>(x0 + p.fx * (x1 - x0));
    const auto y = static_cast<std::uint32_t>(y0 + p.fy * (y1 - y0));
    const Hue got = hueOf(image.at(x, y));
    if (got != p.want) {
      problem += std::string(problem.empty() ? "" : "; ") + hueName(got) + " where " +
                 hueName(p.want) + " belongs (at " + std::to_string(p.fx) + ", " +
                 std::to_string(p.fy) + ")";
    }
  }
  return problem;
}

}  // namespace gallerytest
