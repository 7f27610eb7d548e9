#pragma once
// The JPEG copies the exporter uploads in place of the host's files.

#include <cstdint>
#include <string>

// Converts the picture at sourcePath (PNG, TIFF, GIF, WebP, HEIF/HEIC/AVIF or JPEG) to a JPEG at
// destinationPath: quality 90, turned upright as its orientation tag says (the copy then carries
// orientation 1), 8-bit sRGB or grey, transparency flattened onto white, the first frame of an
// animation, EXIF and ICC profile kept where they still describe the pixels.
//
// The destination is replaced atomically (a temporary file in its folder, then a rename). Returns
// true when the JPEG was written. On any failure logs "[makeJPEGFile]: Exception raised: <reason>"
// and returns false; the destination is then untouched and no temporary is left. The source is
// only read. Pictures of more than kMakeJPEGMaxPixels pixels, or wider or taller than
// kMakeJPEGMaxSide, are refused before their pixels are decoded.
//
// Thread-safe.
bool makeJPEGFile(const std::string& sourcePath, const std::string& destinationPath);

// Writes a losslessly turned working copy of the JPEG at sourcePath to destinationPath (replaced
// atomically, but not synced to the disk: the copy is for an upload and lives in the export's
// working folder, which a crash makes stale; the source is only read). degrees (clockwise) is
// combined with the file's EXIF orientation (6 subtracts 90, 8 adds 90, 3 adds 180), reduced to
// 0..359 and turned into a rotation: 90 a quarter turn clockwise, 180 a half turn, 270 three
// quarter turns, anything else the orientation tag alone. Partial edge blocks are trimmed. The
// copy carries orientation 1. Returns true when the copy was written; false when the source
// cannot be opened, there is nothing to turn (then nothing is written) or the rotation fails.
bool rotateJPEGFile(const std::string& sourcePath, const std::string& destinationPath,
                    int degrees);

// The rotation code (0..3) rotateJPEGFile asks for, from the degrees and the file's orientation.
int rotationCodeFor(int degrees, short orientation);

inline constexpr std::uint64_t kMakeJPEGMaxPixels = 500'000'000;
inline constexpr std::uint32_t kMakeJPEGMaxSide = 65'500;  // the largest side a JPEG can hold

// ---- Turns named by EXIF orientation values ------------------------------------------------
// An orientation value o (1 to 8) names the transform a viewer applies to the stored pixels to
// show them as the tag asks: 1 none, 2 mirror left to right, 3 half turn, 4 mirror top to bottom,
// 5 transpose, 6 quarter turn clockwise, 7 transverse, 8 quarter turn anticlockwise. Values
// outside 1..8 are taken as 1 (a viewer shows such a file as stored).

// The value of the transform `first` followed by `second`.
int composeOrientations(int first, int second);
// The value of the transform that undoes `orientation`.
int inverseOrientation(int orientation);
// The turn from a picture shown with orientation `from` to the same stored pixels shown with
// orientation `to`: composeOrientations(from, turn) == to.
int orientationTurnBetween(int from, int to);

// Writes a losslessly turned working copy of the JPEG at sourcePath to destinationPath, showing
// the picture as its file shows it (its own orientation tag applied) followed by `turn` (an
// orientation value: mirrors and transposes too). The copy carries orientation 1. Partial edge
// blocks are trimmed. A turn that undoes the tag gives the stored pixels with orientation 1.
// Returns true when the copy was written; false when the source cannot be opened, there is
// nothing to do (an untagged picture and turn 1: nothing is written), or the transform fails.
// Written and replaced as rotateJPEGFile's copies.
bool orientJPEGFile(const std::string& sourcePath, const std::string& destinationPath, int turn);
