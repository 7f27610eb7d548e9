// JpegDecoder.h - the one set-up of every decompression object of the library, and the limits
// that keep a small or damaged file from making the codec allocate or work beyond what its bytes
// can carry.
//
// Every decoder is made by createJpegDecoder (under a jump point of the manager its err field
// belongs to) and checked by checkJpegFrame after its header is read and before anything is
// decoded. The check refuses:
// - a frame with more pixels than the caller allows;
// - a frame the bytes after the first scan header cannot possibly hold. Each block of each
//   component costs a minimum number of bits in the entropy-coded data: two in a sequential
//   Huffman scan (the DC difference code and the end-of-block code are at least one bit each),
//   one in progressive Huffman data (the DC scan codes every block), and 1/65536 bit in
//   arithmetic-coded data (at least one binary decision per block, and the more probable symbol
//   costs at least -log2(1 - 1/65535), about 1/45000 bit). Blocks are counted without the padding of interleaved MCUs,
//   so a complete stream is never refused; one that stops far too early is;
// - a decode whose whole-image coefficient buffers (progressive or multi-scan streams, and every
//   coefficient read) need more than the caller's memory ceiling.
// It then sets the codec's memory limit to what the frame needs (those buffers plus a working
// margin), at most the ceiling. The codec here has no backing store, so a limit below the need
// would refuse the image.
//
// While decoding, the progress hook ends a stream with more scans than kJpegMaxScans and a
// decode whose cancel flag is set (both as codec errors, code 19).
#ifndef IMAGE_LIBRARY_JPEG_DECODER_H
#define IMAGE_LIBRARY_JPEG_DECODER_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Scans of one stream the decoder reads: real progressive streams have about ten.
inline constexpr int kJpegMaxScans = 256;
// Ceiling on the codec memory of one decode unless the caller sets a smaller one: enough for the
// coefficients of a 250-megapixel 4:4:4 image (a 150-megapixel four-component one needs 1.2 GB).
inline constexpr uint64_t kJpegMaxDecoderMemory = uint64_t{2} << 30;
// What the codec needs beside its whole-image buffers: row buffers of a 65500-pixel-wide
// image, tables and the saved markers.
inline constexpr uint64_t kJpegWorkingMemory = uint64_t{48} << 20;

struct JpegDecoderLimits {
  uint64_t maxPixels = UINT64_MAX;
  uint64_t maxMemory = kJpegMaxDecoderMemory;
  int maxScans = kJpegMaxScans;
  // Set (by another thread) to end the decode; may be null.
  const std::atomic<bool>* cancel = nullptr;
};

// Where the decoder reads from, so that the check can tell how many bytes follow the header.
struct JpegDecoderSource {
  std::FILE* file = nullptr;  // null: a memory source (all its bytes are in the codec's buffer)
  uint64_t end = 0;           // a file: the offset just past the stream's last byte
};

// Lives as long as the decompression object it is attached to.
struct JpegDecoderGuard {
  jpeg_progress_mgr progress{};  // first: the codec's progress pointer converts back
  JpegDecoderLimits limits;
  JpegDecoderSource source;
};

// jpeg_create_decompress with the guard's progress hook attached. Call under a jump point.
void createJpegDecoder(jpeg_decompress_struct* d, JpegDecoderGuard& guard);

// After jpeg_read_header (JPEG_HEADER_OK), before jpeg_start_decompress or
// jpeg_read_coefficients (coefficients true): refuses as described above, with the reason as the
// codec message, and sets the memory limit. Call under a jump point.
void checkJpegFrame(jpeg_decompress_struct* d, bool coefficients);

// The parts of the check, for a header that has been read.
// Fewest bits the entropy-coded data of the frame can take.
uint64_t jpegMinimumDataBits(const jpeg_decompress_struct& d);
// Bytes of the whole-image coefficient buffers (every component padded to its MCUs).
uint64_t jpegCoefficientBytes(const jpeg_decompress_struct& d);
// Bytes of the stream that follow what the codec has read so far.
uint64_t jpegBytesAfterHeader(const jpeg_decompress_struct& d, const JpegDecoderSource& source);

#endif  // IMAGE_LIBRARY_JPEG_DECODER_H
