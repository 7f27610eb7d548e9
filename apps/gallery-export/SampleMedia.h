// Sample pictures and a movie made with the project's own image library: what scripts/demo and the
// tests export. Every picture shows the same scene upright (sky on top, an arrow pointing up, a sun
// at the top left) whatever its stored orientation, so a page that shows them turned is easy to
// spot.
//
// Thread-safe; each function writes only its destination file (replaced).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gallery_export {

struct SampleJPEG {
  std::uint32_t width = 640;   // as shown upright
  std::uint32_t height = 480;
  short orientation = 1;       // EXIF orientation: 1, 3, 6 or 8 (the pixels are stored turned to match)
  std::optional<std::string> description;  // EXIF ImageDescription
  std::optional<int> rating;               // EXIF Rating (0x4746)
  std::optional<int> xmpRating;            // xmp:Rating in an APP1 XMP packet
  int hue = 0;                             // 0-359: the colour of the arrow
};

// An EXIF JPEG; false when it could not be written (the reason is the image library's code in
// `error`, may be null).
bool writeSampleJPEG(const std::string& path, const SampleJPEG& sample, std::string* error = nullptr);

// A PNG of the same scene (8-bit RGB, zlib-compressed).
bool writeSamplePNG(const std::string& path, std::uint32_t width, std::uint32_t height, int hue,
                    std::string* error = nullptr);

// A short movie: an AVI with `frames` Motion-JPEG frames at `fps` frames per second, the arrow
// moving across the scene.
bool writeSampleAVI(const std::string& path, std::uint32_t width, std::uint32_t height, int frames, int fps,
                    std::string* error = nullptr);

}  // namespace gallery_export
