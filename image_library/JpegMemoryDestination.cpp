// JpegMemoryDestination.cpp - capacity-checked destination over a caller's block.
#include "JpegMemoryDestination.h"

#include <cstring>

#include <jerror.h>

namespace {

JpegMemoryDestination& destinationOf(j_compress_ptr cinfo) {
  // pub is the first member of a standard-layout struct, so the pointers convert.
  return *reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
}

// Copies n staged bytes into the block, or raises a codec error when they do not fit.
void flushStaged(j_compress_ptr cinfo, std::size_t n) {
  JpegMemoryDestination& d = destinationOf(cinfo);
  if (n > d.capacity - d.produced) {
    ERREXIT(cinfo, JERR_BUFFER_SIZE);
  }
  std::memcpy(d.block + d.produced, d.staging, n);
  d.produced += n;
}

void initDestination(j_compress_ptr cinfo) {
  JpegMemoryDestination& d = destinationOf(cinfo);
  d.pub.next_output_byte = d.staging;
  d.pub.free_in_buffer = kJpegStagingSize;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  // The codec calls this with the whole staging buffer full, whatever free_in_buffer says.
  flushStaged(cinfo, kJpegStagingSize);
  initDestination(cinfo);
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  JpegMemoryDestination& d = destinationOf(cinfo);
  flushStaged(cinfo, kJpegStagingSize - d.pub.free_in_buffer);
  initDestination(cinfo);
}

}  // namespace

void attachJpegMemoryDestination(j_compress_ptr cinfo, JpegMemoryDestination& destination,
                                 unsigned char* block, std::size_t capacity) {
  destination.block = block;
  destination.capacity = block != nullptr ? capacity : 0;
  destination.produced = 0;
  destination.pub.init_destination = initDestination;
  destination.pub.empty_output_buffer = emptyOutputBuffer;
  destination.pub.term_destination = termDestination;
  destination.pub.next_output_byte = destination.staging;
  destination.pub.free_in_buffer = kJpegStagingSize;
  cinfo->dest = &destination.pub;
}
