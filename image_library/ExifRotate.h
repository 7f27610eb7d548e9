// ExifRotate - lossless rotation of a JPEG into a new file.
//
// The DCT coefficients are rearranged (JpegLosslessTransform) and never decoded to pixels: an
// EXIF image's new thumbnail is made from the output's DC terms (a reduced decode of the output
// only where those cannot serve: other colour spaces, or an image whose 1/8 scale is smaller than
// the thumbnail). The output's markers are assembled here: start of image; the source's JFIF
// APP0 when it has one; for an EXIF image a new EXIF APP1 (orientation 1, PixelXDimension /
// PixelYDimension of the turned size, a thumbnail turned the same way); then every other comment
// and APPn segment of the source in its order, byte for byte (an XMP APP1 is kept, with an
// orientation it states set to 1 and its pixel dimensions those of the copy); then the
// transformed tables, frame and scan data as the encoder writes them.
//
// What is turned: for an EXIF image the orientation tag decides when rotation is 0 (values 2 to
// 8, mirrors included); a rotation of 1, 2 or 3 clockwise quarter turns, or an image without an
// orientation tag, is turned by the rotation. A plain JPEG is turned by the rotation only.
//
// Errors (codes of nifexif.h): 4001 nothing to turn (nothing is written); 4004 partial edge
// blocks would have to be dropped and trimming was not allowed; 4002 the output cannot be created
// in its folder; 4010 the EXIF directories do not fit in one segment even without the tags the
// copy would gain and without a thumbnail (never a copy without its EXIF data); 19 an unreadable
// source, a transform failure or a write failure; 7 memory; a thumbnail error of the thumbnail
// module. The output is written to a temporary file in the
// destination's folder and renamed over the destination, so a failure leaves no partial file and
// never changes an existing destination. The source is only read.
//
// Threading: none; the image must not be used by another thread meanwhile.
#ifndef IMAGE_LIBRARY_EXIF_ROTATE_H
#define IMAGE_LIBRARY_EXIF_ROTATE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ExifThumbnail.h"
#include "nifexif.h"

class NIFJPEGImage;
class NIFExifImage;

// The transform that a request turns into, numbered as the EXIF orientation that asks for it
// (ThumbnailTransform): none when nothing is to be done.
//   exif: the image is an EXIF image; orientation: its tag's value, or none without a tag.
std::optional<ThumbnailTransform> chooseRotationTransform(bool exif,
                                                          std::optional<int> orientation,
                                                          int rotation);

// Whether the transform needs partial edge blocks dropped for a width x height image whose
// interleaved block (MCU) is mcuWidth x mcuHeight pixels.
bool transformNeedsTrim(ThumbnailTransform transform, uint32_t width, uint32_t height,
                        uint32_t mcuWidth, uint32_t mcuHeight);

// In an XMP packet (the payload of an XMP APP1 after its identifier), sets every orientation the
// packet states (tiff:Orientation="N" or 'N', or <tiff:Orientation>N</tiff:Orientation>) to 1,
// keeping the text's length (a value of several digits becomes zeros then 1). Returns how many
// values were changed.
int resetXmpOrientation(std::span<uint8_t> packet);

// In an XMP packet, sets the pixel dimensions it states (exif:PixelXDimension and
// exif:PixelYDimension, as attributes in either quotes or as elements) to width and height; the
// text grows or shrinks with the number of digits. Returns how many values were changed.
int setXmpPixelDimensions(std::string& packet, uint32_t width, uint32_t height);

// Writes the rotated image of `image` (exif: the same object as an EXIF image, or null for a
// plain JPEG) to outPath. allowTrim false refuses (4004) a transform that would drop partial edge
// blocks. thumbnailDesc (may be null) receives null: no pixel descriptor is handed out.
// durable false: the copy replaces outPath atomically but is not synced (a working copy; see
// NIFOutputFile::setDurable).
int rotateImageToFile(NIFJPEGImage& image, NIFExifImage* exif, int rotation, const char* outPath,
                      bool allowTrim, NIFImageDesc** thumbnailDesc, bool durable = true);

// Writes the image of `image` with `transform` applied to its stored pixels, whatever its
// orientation tag says (the copy carries orientation 1, as every rotation's does): None writes
// the stored pixels as they are with orientation 1. Errors as rotateImageToFile's.
int transformImageToFile(NIFJPEGImage& image, NIFExifImage* exif, ThumbnailTransform transform,
                         const char* outPath, bool allowTrim, bool durable = true);

#endif  // IMAGE_LIBRARY_EXIF_ROTATE_H
