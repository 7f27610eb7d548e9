// ExifThumbnail - the thumbnail of an EXIF JPEG: finding and describing the one the file carries
// (behind IFD1: a small JPEG, or uncompressed RGB strips), reading it decoded or as raw JPEG
// bytes, making a new one from the main image (reduced decode, one of the eight orientation
// transforms, bilinear resize, JPEG compression), storing a caller's one, and shrinking a kept
// thumbnail until it fits a byte budget.
//
// Everything taken from the file is distrusted: the thumbnail's position and length must lie
// inside the source, its dimensions must be those of a thumbnail (at most kMaxThumbnailPixels),
// and every read goes through the parser's bounded primitives. Decoding works on a private copy
// of the thumbnail's bytes with a private codec object, so it never reads past them.
//
// Errors are codes of nifexif.h: 19 no thumbnail (or a state that does not allow the request),
// -8 a tag locating the thumbnail is missing, 2 an uncompressed thumbnail this reader does not
// handle (not 8-bit RGB), -3 the thumbnail lies outside the source, -7 the thumbnail's JPEG is
// unreadable or a thumbnail cannot be encoded (its buffer too small included), 26 a pixel layout
// that is not supported, 70 (from the image) changing a read-only image.
//
// Ownership: the object owns the new thumbnail's bytes and the kept pixels; descriptors passed in
// are read (or written, for the reads) and never kept. Threading: none.
#ifndef IMAGE_LIBRARY_EXIF_THUMBNAIL_H
#define IMAGE_LIBRARY_EXIF_THUMBNAIL_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "NIFJPEGImage.h"
#include "nifexif.h"

class ExifParser;

// Tags of IFD1 that locate and describe the thumbnail.
inline constexpr uint16_t kExifTagImageWidth = 256;
inline constexpr uint16_t kExifTagImageLength = 257;
inline constexpr uint16_t kExifTagBitsPerSample = 258;
inline constexpr uint16_t kExifTagCompression = 259;
inline constexpr uint16_t kExifTagPhotometric = 262;
inline constexpr uint16_t kExifTagStripOffsets = 273;
inline constexpr uint16_t kExifTagSamplesPerPixel = 277;
inline constexpr uint16_t kExifTagJPEGInterchangeFormat = 513;
inline constexpr uint16_t kExifTagJPEGInterchangeFormatLength = 514;

// Largest thumbnail (pixels) read from a file or made; beyond it the request is refused.
inline constexpr uint64_t kMaxThumbnailPixels = 4096u * 4096u;
// Largest decoded main image (pixels) held while a thumbnail is made from it.
inline constexpr uint64_t kMaxThumbnailDecodePixels = 8192u * 8192u;
// Capacity of the buffer a new thumbnail is compressed into.
inline constexpr std::size_t kThumbnailBufferSize = 60000;
// Scans of a progressive thumbnail the decoder accepts.
inline constexpr int kMaxThumbnailScans = 256;

// The transform that puts the stored pixels the right way up, numbered as the EXIF orientation
// that asks for it. Rotations are clockwise; 5 to 8 exchange width and height.
enum class ThumbnailTransform : int {
  None = 1,
  FlipHorizontal = 2,
  Rotate180 = 3,
  FlipVertical = 4,
  Transpose = 5,   // mirror about the top-left to bottom-right diagonal
  Rotate90 = 6,
  Transverse = 7,  // mirror about the top-right to bottom-left diagonal
  Rotate270 = 8,
};

// The transform of an EXIF orientation value (1 to 8), or none for other values.
std::optional<ThumbnailTransform> transformForOrientation(int orientation);
// The transform of r clockwise quarter turns (0 to 3), or none for other values.
std::optional<ThumbnailTransform> transformForQuarterTurns(int quarterTurns);
// Whether the transform exchanges width and height.
bool transformSwapsAxes(ThumbnailTransform transform);

// A descriptor (3 channels red, green, blue; 3-byte pixels) through which rows of a
// sourceWidth x sourceHeight image land in `buffer` transformed. The buffer holds the result:
// sourceWidth x sourceHeight, or sourceHeight x sourceWidth when the transform exchanges axes,
// rows packed.
NIFImageDesc describeTransformedRgb(unsigned char* buffer, uint32_t sourceWidth,
                                    uint32_t sourceHeight, ThumbnailTransform transform);

// Bilinear resampling of 3-byte pixels. For target row y the source row coordinate is
// y * (sourceHeight / targetHeight) (columns alike), accumulated step by step; the four
// neighbours of that point are weighted by its fractional parts, a neighbour outside the source
// counting as 0; each value is rounded to nearest and clamped to 0..255. error is always 0.
void resizeThumbnail(const unsigned char* source, long sourceWidth, long sourceHeight,
                     long sourceLineStride, unsigned char* target, long targetWidth,
                     long targetHeight, long targetLineStride, int& error);

// Index (0..3 for reductions 1, 2, 4, 8) of the largest reduction whose output is still at least
// width wide or at least height high (0 when the full size is smaller in both directions).
int chooseThumbnailReduction(const std::array<NIFJPEGScaledSize, 4>& sizes, uint32_t width,
                             uint32_t height);

// A made thumbnail: packed RGB pixels and a descriptor over them (layout red, green, blue).
struct ThumbnailImage {
  std::vector<unsigned char> pixels;
  NIFImageDesc desc{};
};

// Makes thumbnail pixels of width x height from the main image of `image`: decoded at the
// largest reduction that keeps it at least that size, transformed, resized when the decoded size
// is not already the target. The result is height x width when the transform exchanges axes.
// The image's read reduction is restored afterwards. A four-component (CMYK or YCCK) image is
// read as RGB. error: 0; 19 when the image does not have 1, 3 or 4 components, is new, is being decoded already, a size is 0 or absurd, or memory runs out;
// the decoder's code when decoding fails. *result (result may be null) receives the pixels.
void createThumbnailFromImage(NIFJPEGImage& image, int& error, uint16_t width, uint16_t height,
                              ThumbnailTransform transform,
                              std::unique_ptr<ThumbnailImage>* result);

// Decodes a whole JPEG stream (size bytes, at most maxPixels) at 1/denominator (1, 2, 4, 8) into
// desc (the layouts readThumbnail takes: 3 or 4 channels, blue first, one channel, YCbCr kinds)
// and reports the decoded size. 0; -7 when the stream cannot be decoded; 19 when desc is missing
// or does not hold the decoded size; 26 for an unsupported layout.
int decodeJpegInto(const unsigned char* data, std::size_t size, NIFImageDesc* desc,
                   NIFJPEGDCTMethod method, unsigned denominator, uint64_t maxPixels,
                   unsigned short* width, unsigned short* height);

// The output size of a JPEG's main frame as the codec reads it, at reductions 1, 2, 4, 8, from
// the parser's source. 0, or -7 when the codec cannot read the header.
int readFrameSizes(ExifParser& parser, std::array<NIFJPEGScaledSize, 4>& sizes);

class ExifThumbnail {
 public:
  explicit ExifThumbnail(ExifParser& parser) : parser(parser) {}
  ExifThumbnail(const ExifThumbnail&) = delete;
  ExifThumbnail& operator=(const ExifThumbnail&) = delete;

  // Describes the thumbnail. *exists 0 and result 0 when the file has no IFD1 or carries a
  // Photoshop APP13 segment; a thumbnail made or stored since is described as it is now. Any of
  // the pointers may be null. On success with a thumbnail: *exists 1, *compressed, *size (the
  // JPEG's length, or width x height x 3) and the size in info.
  int getAPP1ThumbnailInfo(NIFExifImageInfo* info, unsigned char* exists,
                           unsigned char* compressed, unsigned long* size);
  // Reads the header of the JPEG thumbnail at `position` (thumbnailSize bytes) and records its
  // output sizes at reductions 1, 2, 4, 8. 0, -3 (outside the source) or -7.
  int readCompThumbnailHeader(long position, long* width, long* height, long* components);
  // Sets the reduction the JPEG thumbnail is decoded at: `factor` when targetSize is 0, else the
  // largest reduction that keeps the thumbnail's longer side at least targetSize. Reports the
  // size that will be decoded (an uncompressed thumbnail: its own size). 19 without thumbnail.
  int setThumbnailScale(unsigned short factor, unsigned short targetSize, unsigned long* width,
                        unsigned long* height);
  // Reads the thumbnail into desc (any layout of getNifImageDesc: 3 or 4 channels, blue first,
  // one channel; YCbCr kinds for the JPEG thumbnail). The described buffer must hold the output
  // size, in either orientation: else 19. The file's thumbnail only.
  int readThumbnail(NIFImageDesc* desc, NIFJPEGDCTMethod method);
  int decompressThumbnail(NIFImageDesc* desc, unsigned short* width, unsigned short* height,
                          NIFJPEGDCTMethod method);
  // Copies the file's JPEG thumbnail (thumbnailSize bytes) into buffer. 19 unless there is one
  // that fits in capacity; -4 when the position cannot be queried.
  int readRawThumbnail(unsigned char* buffer, unsigned long capacity);

  // Compresses desc's pixels (any RGB layout, blue first or one channel; YCbCr kinds) at
  // `quality` into buffer/capacity (*size: the bytes produced), or, without a buffer, into a new
  // thumbnail of at most kThumbnailBufferSize bytes that replaces the stored one. keepPixels keeps
  // the RGB rows and the quality for recompressTN. 0; -7 when the codec fails or the output does
  // not fit; 19 for a missing or absurd descriptor or when memory runs out.
  int compressThumbnail(const NIFImageDesc* desc, unsigned short quality, unsigned char* buffer,
                        unsigned long capacity, unsigned long* size, bool keepPixels);
  // Stores desc as the new thumbnail: compressed (quality, then quality - 20, then - 40) or, with
  // compress 0, as uncompressed RGB rows (at most 65535 bytes). The stored thumbnail stays as it
  // was when this fails. The image's mode rules (70) are checked by the image.
  int storeThumbnail(const NIFImageDesc* desc, unsigned char compress, unsigned short quality);
  // Recompresses the kept pixels at falling qualities (kept quality - 10, - 20, ... down to 11)
  // until the result fits in `limit` bytes. 0 (the new bytes replace the stored ones), or 19 (no
  // kept pixels, nothing fits: the stored thumbnail is unchanged).
  int recompressTN(unsigned long limit);

  // Views for the image, the APP1 writer and tests.
  bool hasThumbnail() const { return thumbnailPresent != 0; }
  bool isCompressed() const { return thumbnailCompressed != 0; }
  bool infoRead() const { return thumbnailInfoRead != 0; }
  int32_t position() const { return thumbnailPosition; }
  uint16_t width() const { return thumbnailWidth; }
  uint16_t height() const { return thumbnailHeight; }
  uint32_t size() const { return thumbnailSize; }
  uint16_t readScale() const { return thumbnailReadScale; }
  uint16_t keptQuality() const { return thumbnailQuality; }
  const NIFJPEGScaledSize& scaledSize(int index) const { return thumbnailScaledSizes.at(index); }
  // The new thumbnail's bytes (a JPEG stream or RGB rows), empty when none was made or stored.
  std::span<const unsigned char> newData() const { return thumbnailData; }
  // Drops the new thumbnail's bytes once they are written.
  void releaseNewData() { thumbnailData.clear(); }

 private:
  // Reads the file thumbnail's bytes [thumbnailPosition, + thumbnailSize) into bytes.
  int readThumbnailBytes(std::vector<unsigned char>& bytes);
  int describeCompressed(int32_t tiffBase, int32_t ifd1, NIFExifImageInfo* info,
                         unsigned long* size);
  int describeUncompressed(int32_t tiffBase, int32_t ifd1, NIFExifImageInfo* info,
                           unsigned long* size);
  int readUncompressed(NIFImageDesc* desc);

  ExifParser& parser;

  int32_t thumbnailPosition = 0;
  uint16_t thumbnailWidth = 0;
  uint16_t thumbnailHeight = 0;
  uint16_t thumbnailComponents = 3;
  uint8_t thumbnailCompressed = 0;
  uint8_t thumbnailPresent = 0;
  std::vector<unsigned char> thumbnailData;
  uint32_t thumbnailSize = 0;
  uint16_t thumbnailReadScale = 1;
  std::array<NIFJPEGScaledSize, 4> thumbnailScaledSizes{};
  uint8_t thumbnailInfoRead = 0;
  uint16_t requestedThumbnailWidth = 0;
  uint16_t requestedThumbnailHeight = 0;
  std::vector<unsigned char> thumbnailPixels;  // packed RGB rows of the last kept compression
  uint16_t thumbnailPixelsWidth = 0;
  uint16_t thumbnailPixelsHeight = 0;
  uint16_t thumbnailQuality = 0;
  bool keptYCbCr = false;  // the kept rows are YCbCr samples, not RGB
  // The file's thumbnail as found (kept so a new one can be told apart from it).
  uint8_t fileThumbnailFound = 0;
};

#endif  // IMAGE_LIBRARY_EXIF_THUMBNAIL_H
