// Turns named by EXIF orientation values, and orientJPEGFile: a working copy showing the picture
// as its file shows it followed by such a turn, made with the image library's lossless transform.
#include <array>
#include <string>

#include "RotateImage.h"
#include "nifexif.h"

namespace {

// Each value's transform as the matrix it applies to a pixel's position (x to the right, y
// downwards, about the picture's centre): (x, y) -> (m[0] x + m[1] y, m[2] x + m[3] y).
using Matrix = std::array<int, 4>;
constexpr std::array<Matrix, 8> kMatrices = {{
    {1, 0, 0, 1},    // 1 as stored
    {-1, 0, 0, 1},   // 2 mirrored left to right
    {-1, 0, 0, -1},  // 3 half turn
    {1, 0, 0, -1},   // 4 mirrored top to bottom
    {0, 1, 1, 0},    // 5 transposed
    {0, -1, 1, 0},   // 6 quarter turn clockwise
    {0, -1, -1, 0},  // 7 transversed
    {0, 1, -1, 0},   // 8 quarter turn anticlockwise
}};

int valid(int orientation) { return orientation >= 1 && orientation <= 8 ? orientation : 1; }

int orientationOf(const Matrix& m) {
  for (std::size_t i = 0; i < kMatrices.size(); ++i) {
    if (kMatrices[i] == m) return static_cast<int>(i) + 1;
  }
  return 1;  // not reached: the eight matrices are closed under products
}

}  // namespace

int composeOrientations(int first, int second) {
  const Matrix& a = kMatrices[static_cast<std::size_t>(valid(first) - 1)];
  const Matrix& b = kMatrices[static_cast<std::size_t>(valid(second) - 1)];
  // b after a: b * a.
  return orientationOf({b[0] * a[0] + b[1] * a[2], b[0] * a[1] + b[1] * a[3], b[2] * a[0] + b[3] * a[2],
                        b[2] * a[1] + b[3] * a[3]});
}

int inverseOrientation(int orientation) {
  for (int candidate = 1; candidate <= 8; ++candidate) {
    if (composeOrientations(orientation, candidate) == 1) return candidate;
  }
  return 1;
}

int orientationTurnBetween(int from, int to) { return composeOrientations(inverseOrientation(from), to); }

bool orientJPEGFile(const std::string& sourcePath, const std::string& destinationPath, int turn) {
  NIFExifImageInfo info{};
  info.numComponents = 3;
  info.reserved1 = 1;
  info.reserved2 = 8;
  NIFExifFileType fileType = NIFExifFileTypeJPEG;
  NIFExifImageHandle handle;
  if (NIFEXIF_OpenByFileName(sourcePath.c_str(), &fileType, &info, NIFOpenModeReadOnly, &handle) != NIFEXIF_OK) {
    return false;
  }
  // A plain JPEG (0) and a tag outside 1..8 show the stored pixels as they are.
  short tag = 1;
  (void)NIFEXIF_GetRotation(&handle, tag);
  // The stored pixels go through the file's own orientation, then the turn.
  const int transform = composeOrientations(valid(tag), turn);
  int result = NIFEXIF_ERR_NO_TRANSFORM;
  // A copy is needed unless the stored pixels already show as asked with nothing to rewrite.
  if (transform != 1 || valid(tag) != 1) {
    result = NIFEXIF_TransformToWorkingFile(&handle, transform, destinationPath.c_str(), true);
  }
  (void)NIFEXIF_Close(&handle, nullptr);
  return result == NIFEXIF_OK;
}
