// rotateJPEGFile: a losslessly turned working copy of a JPEG through the image library's handle
// API.
#include <string>

#include "RotateImage.h"
#include "nifexif.h"

// Mirrored orientations (2, 4, 5, 7) add nothing to the degrees. For example, 90 degrees with
// orientation 3 sums to 270 and gives code 3.
int rotationCodeFor(int degrees, short orientation) {
  long sum = degrees;
  if (orientation == 6) sum -= 90;
  else if (orientation == 8) sum += 90;
  else if (orientation == 3) sum += 180;
  sum %= 360;
  // The remainder of a negative number stays negative in C++, so it is lifted into 0..359: 0
  // degrees with orientation 6 gives -90, then 270, code 3.
  if (sum < 0) sum += 360;
  switch (sum) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
  }
}

bool rotateJPEGFile(const std::string& sourcePath, const std::string& destinationPath,
                    int degrees) {
  NIFExifImageInfo info{};
  info.numComponents = 3;
  info.reserved1 = 1;
  info.reserved2 = 8;
  // Starts at 1, which adds nothing to the degrees, because the result of the rotation lookup
  // below is ignored.
  short orientation = 1;
  NIFExifFileType fileType = NIFExifFileTypeJPEG;
  NIFExifImageHandle handle;
  if (NIFEXIF_OpenByFileName(sourcePath.c_str(), &fileType, &info, NIFOpenModeReadOnly,
                             &handle) != NIFEXIF_OK) {
    return false;
  }
  (void)NIFEXIF_GetRotation(&handle, orientation);
  const int code = rotationCodeFor(degrees, orientation);
  const int result = NIFEXIF_RotateToWorkingFile(&handle, code, destinationPath.c_str(), true);
  (void)NIFEXIF_Close(&handle, nullptr);
  return result == NIFEXIF_OK;
}
