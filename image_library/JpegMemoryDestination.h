// JpegMemoryDestination.h - a codec destination that writes into a caller's fixed block.
//
// The codec fills a 4096-byte staging buffer; each full buffer (and the remainder at the end) is
// copied into the block only when it fits. When the bytes produced would pass the block's
// capacity the destination raises a codec error (JERR_BUFFER_SIZE), so the operation fails with
// the library's code 19 and nothing is written past the block.
#ifndef IMAGE_LIBRARY_JPEG_MEMORY_DESTINATION_H
#define IMAGE_LIBRARY_JPEG_MEMORY_DESTINATION_H

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

inline constexpr std::size_t kJpegStagingSize = 4096;

// Standard layout: the libjpeg part comes first so that cinfo->dest converts back.
struct JpegMemoryDestination {
  jpeg_destination_mgr pub;
  unsigned char* block;
  std::size_t capacity;
  std::size_t produced;  // bytes copied into the block so far
  unsigned char staging[kJpegStagingSize];
};

// Makes `destination` the destination of `cinfo`, writing into block[0, capacity). Resets the
// produced-bytes counter. `destination` must outlive the compression that uses it.
void attachJpegMemoryDestination(j_compress_ptr cinfo, JpegMemoryDestination& destination,
                                 unsigned char* block, std::size_t capacity);

#endif  // IMAGE_LIBRARY_JPEG_MEMORY_DESTINATION_H
