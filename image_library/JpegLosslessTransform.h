// JpegLosslessTransform - the eight lossless transforms of a JPEG, on its DCT coefficients.
//
// The source's coefficients are read once into the codec's whole-image arrays. The output is
// never held as a second whole image: the encoder asks for its coefficients a band of block rows
// at a time, and each band is built from the source's arrays as it is asked for (a transposition
// and the sign changes of mirroring, block by block), then entropy-coded and handed to a sink in
// pieces. So the memory of a rotation is the source's coefficients and a few bands. Source arrays
// of at most 4 MiB in all live in a block the calling thread keeps for its next rotation.
//
// Edges: a mirror moves the partial iMCU at the right (or bottom) edge to the other side, where a
// JPEG cannot have one. With trimming that column (or row) of partial iMCUs is dropped when the
// image has at least one whole iMCU across; blocks that stay in a partial iMCU on a mirrored axis
// are not mirrored on it (an image narrower than one iMCU, or trimming not asked for). This is
// the convention of the usual lossless-transform tools, so the output decodes to the same pixels
// as theirs.
//
// The output: start of image, the caller's marker segments, then quantisation tables (transposed
// with the coefficients when the axes swap), frame, Huffman tables (the standard ones) and one
// sequential scan. No JFIF or Adobe marker of the encoder's own is written.
//
// Errors: 19 (NIFEXIF_ERR_GENERAL) for a source the codec cannot read, one the decoder's limits
// refuse (JpegDecoder.h: a frame its bytes cannot hold, too many scans, too much memory) or an
// encoding failure, 7 for memory. Warnings about damaged entropy-coded data do not stop the
// reading (the damaged blocks read as the codec fills them), as with the usual tools; they are
// counted (warnings()).
//
// Threading: none; one object per rotation.
#ifndef IMAGE_LIBRARY_JPEG_LOSSLESS_TRANSFORM_H
#define IMAGE_LIBRARY_JPEG_LOSSLESS_TRANSFORM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ExifThumbnail.h"
#include "JpegDecoder.h"

// One component of the transformed image.
struct TransformedComponent {
  uint8_t id = 0;           // component identifier of the frame header
  uint8_t h = 1, v = 1;     // sampling factors (swapped from the source's when the axes swap)
  uint16_t dcQuant = 0;     // quantiser of the DC term
  uint32_t blocksWide = 0;  // blocks across and down that carry image data
  uint32_t blocksHigh = 0;
};

struct TransformedLayout {
  uint32_t width = 0;  // pixels, after any trimming
  uint32_t height = 0;
  int components = 0;
  int precision = 8;
  std::array<TransformedComponent, 4> component{};
};

class JpegLosslessTransform {
 public:
  // Receives the encoded output in order; returns false when it cannot take the bytes (the
  // encoding then goes on discarding, and write() reports 19).
  using Sink = bool (*)(void* context, const uint8_t* data, std::size_t size);

  JpegLosslessTransform();
  ~JpegLosslessTransform();
  JpegLosslessTransform(const JpegLosslessTransform&) = delete;
  JpegLosslessTransform& operator=(const JpegLosslessTransform&) = delete;

  // Reads the coefficients of `source` (which must stay valid until the object is destroyed) and
  // prepares `transform`, within `limits`. trim: drop partial iMCUs a mirror would move (see
  // above).
  int read(std::span<const uint8_t> source, ThumbnailTransform transform, bool trim,
           const JpegDecoderLimits& limits = {});

  // Valid after a successful read().
  const TransformedLayout& layout() const;
  // The codec's warnings about damaged data while reading the source (0 for a sound one).
  unsigned long warnings() const;
  // The codec's message of a failed read(), or "".
  const char* message() const;

  // The DC term of every block of component c of the output, row-major over blocksWide x
  // blocksHigh (the image at 1/8 scale, before dequantisation). False for a component that does
  // not exist or when memory runs out.
  bool dcTerms(int component, std::vector<int16_t>& out) const;

  // Encodes the output into `sink`: start of image, then `markers` (whole segments, FF, code,
  // length and payload, each of at most 65535 bytes after the FF and code), then the image.
  // May be called more than once.
  int write(std::span<const uint8_t> markers, Sink sink, void* context) const;

  // The codec's source object and the block mapping (JpegLosslessTransform.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

#endif  // IMAGE_LIBRARY_JPEG_LOSSLESS_TRANSFORM_H
