// ExifAPP1Writer - builds the EXIF APP1 segment of an image from its tag lists and an optional
// thumbnail, and the default tags of a new EXIF image.
//
// Segment layout: FF E1, the big-endian length (segment size - 2, thumbnail included),
// "Exif\0\0", then a TIFF structure in the byte order asked for: header ("II" or "MM", 42, IFD0
// at 8), IFD0, the Exif IFD, the Interoperability IFD, the GPS IFD, IFD1 and the thumbnail bytes,
// each directory followed by its data area. Entries are written in ascending tag order (equal
// tags keep their list order); a value of 4 bytes or less stands in its entry, left-justified,
// a longer one in the data area at an even offset. The pointer entries (34665 and 34853 in IFD0,
// 40965 in the Exif IFD) and the thumbnail's offset and size are set from the layout, whatever
// the lists held; a directory with nothing in it is not written and gets no pointer.
//
// Nothing read from a file is lost: every field type is written with its bytes, and a rational
// that still holds the pair it was read with is written with that pair; only a rational whose
// value was changed (or made from a float) is encoded from its float. The exceptions: an entry
// whose type is none of the twelve has no known size, so nothing can locate its value, and
// readers reject a directory that holds one; and an Interoperability or GPS directory with more
// than 10 such entries is junk read as a directory. Both are left out and counted.
//
// Size: the length field limits a segment to 65537 bytes. A JPEG thumbnail that does not fit
// beside the directories is recompressed to the room left (when a recompressor is given); one
// that still does not fit, or an uncompressed one that does not fit, is left out with its IFD1.
// Directories that do not fit by themselves give 19 and no segment.
//
// Threading: none; the function only reads its input.
#ifndef IMAGE_LIBRARY_EXIF_APP1_WRITER_H
#define IMAGE_LIBRARY_EXIF_APP1_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ExifTagList.h"

// Largest whole APP1 segment: marker (2) + the largest length field (65535).
inline constexpr std::size_t kExifAPP1MaxSegmentSize = 65537;

// The thumbnail to write after IFD1 (the bytes are only read).
struct ExifAPP1Thumbnail {
  std::span<const uint8_t> data;
  bool compressed = true;  // a JPEG stream; else 8-bit RGB, width x height x 3 bytes
  uint32_t width = 0;      // uncompressed only
  uint32_t height = 0;
};

// Recompresses a JPEG thumbnail into at most `limit` bytes in `out`; false when it cannot.
using ExifThumbnailRecompressor =
    std::function<bool(std::span<const uint8_t> jpeg, std::size_t limit, std::vector<uint8_t>& out)>;

struct ExifAPP1Input {
  // The directories' entries (null or empty: none).
  const ExifTagList* ifd0 = nullptr;
  const ExifTagList* exif = nullptr;
  const ExifTagList* interop = nullptr;
  const ExifTagList* gps = nullptr;
  const ExifTagList* ifd1 = nullptr;  // written only with a thumbnail
  bool littleEndian = true;
  // When not 0, the PixelXDimension / PixelYDimension entries present take these values.
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  // Make and Model (empty) in IFD0, DateTimeOriginal and DateTimeDigitized (blank) in the Exif
  // IFD when they are absent.
  bool addRequiredTags = true;
  const ExifAPP1Thumbnail* thumbnail = nullptr;
  ExifThumbnailRecompressor recompress;  // may be empty: a thumbnail too large is left out
};

// What the writer did with the thumbnail.
struct ExifAPP1Result {
  bool thumbnailWritten = false;
  bool thumbnailRecompressed = false;
  bool thumbnailLeftOut = false;  // a thumbnail was given but did not fit
  uint32_t thumbnailOffset = 0;   // of its first byte in the segment
  uint32_t thumbnailSize = 0;
  uint32_t entriesLeftOut = 0;  // countEntriesLeftOut of the lists written
  bool directoriesTooLarge = false;  // the status 19 was given because nothing else would fit
};

// How many entries of `list` (and of its entries' sub-lists) have a type of unknown size, which
// no segment writer writes.
uint32_t countUnwritableEntries(const ExifTagList& list);

// Whether a directory is damaged beyond use: more than 10 of its entries have no known type. Such
// a directory is bytes read as entries (a pointer into other data), not metadata; readers give
// up on it. An Interoperability or GPS directory in that state is left out whole.
bool isDamagedExifDirectory(const ExifTagList& list);

// The entries a segment built from these lists leaves out: those of an unknown type, and every
// entry of a damaged Interoperability or GPS directory.
uint32_t countEntriesLeftOut(const ExifTagList* ifd0, const ExifTagList* exif,
                             const ExifTagList* interop, const ExifTagList* gps,
                             const ExifTagList* ifd1);

// Builds the whole segment into `segment` (replaced). 0; 19 when the directories do not fit in
// one segment (segment left empty, result->directoriesTooLarge set); 7 when memory runs out.
int writeExifAPP1Segment(const ExifAPP1Input& input, std::vector<uint8_t>& segment,
                         ExifAPP1Result* result = nullptr);

// Writes one directory made of `list`'s entries as it stands at TIFF offset `at` (next-directory
// link `next`) into `tiff`, which grows as needed and whose offset 0 is the TIFF header; entries
// with a sub-list (LONG/SLONG count 1) get it written as a sub-directory in the data area. 0, 19
// when the directory would not fit in a segment, 7 when memory runs out.
int writeExifDirectory(const ExifTagList& list, bool littleEndian, uint32_t at, uint32_t next,
                       std::vector<uint8_t>& tiff);

// Replaces the three lists' tags with those of a new EXIF image (resolution 72 dpi, centred
// YCbCr positioning, EXIF version 0220, components Y Cb Cr, FlashPix version 0100, sRGB, the
// pixel dimensions, and the Interoperability index R98 / version 0100).
void setExifDefaultTags(ExifTagList& ifd0, ExifTagList& exif, ExifTagList& interop,
                        uint32_t width, uint32_t height);

// A rational stored as a float, as numerator / denominator: the denominator is a power of 8
// that brings the magnitude to 2^28 or more (at most 8^10), the numerator the rounded product.
// RATIONAL: negative values and NaN give 0/1, values beyond the range 4294967295/1. SRATIONAL:
// the sign is kept (two's complement), magnitudes beyond the range give +-2147483647/1.
struct ExifRationalPair {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
};
ExifRationalPair encodeExifRational(float value, bool isSigned);

#endif  // IMAGE_LIBRARY_EXIF_APP1_WRITER_H
