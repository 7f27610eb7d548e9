// gallery-export-samples FOLDER: writes the sample photos and the short movie that scripts/demo
// exports, made with the project's own image library: four EXIF JPEGs stored in orientations 1,
// 3, 6 and 8 (each shown upright by a viewer that follows the tag), with captions and ratings in
// their metadata, a PNG, and a Motion-JPEG AVI. Prints the path of each file it wrote.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "SampleMedia.h"

int main(int argc, char** argv) {
  using namespace gallery_export;
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: gallery-export-samples FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "gallery-export-samples: " << folder << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  struct Photo {
    const char* name;
    short orientation;
    const char* caption;
    std::optional<int> rating;
    std::optional<int> xmpRating;
    int hue;
  };
  const Photo photos[] = {
      {"1-upright.jpg", 1, "Stored upright (orientation 1)", 5, std::nullopt, 0},
      {"2-upside-down.jpg", 3, "Stored upside down (orientation 3)", std::nullopt, 4, 90},
      {"3-turned-left.jpg", 6, "Stored turned left (orientation 6)", 2, std::nullopt, 180},
      {"4-turned-right.jpg", 8, "Stored turned right (orientation 8)", std::nullopt, std::nullopt, 270},
  };
  int failures = 0;
  auto report = [&](bool ok, const std::string& path, const std::string& error) {
    if (ok) {
      std::cout << path << '\n';
    } else {
      std::cerr << "gallery-export-samples: " << path << ": " << error << '\n';
      ++failures;
    }
  };
  for (const Photo& p : photos) {
    SampleJPEG sample;
    sample.orientation = p.orientation;
    sample.description = p.caption;
    sample.rating = p.rating;
    sample.xmpRating = p.xmpRating;
    sample.hue = p.hue;
    std::string error;
    const std::string path = folder + "/" + p.name;
    report(writeSampleJPEG(path, sample, &error), path, error);
  }
  std::string error;
  const std::string png = folder + "/5-picture.png";
  report(writeSamplePNG(png, 480, 360, 320, &error), png, error);
  const std::string avi = folder + "/6-movie.avi";
  report(writeSampleAVI(avi, 320, 240, 24, 12, &error), avi, error);
  return failures ? 1 : 0;
}
