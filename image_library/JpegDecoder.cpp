// JpegDecoder.cpp - the decoder set-up: progress hook, frame check, memory limit.
#include "JpegDecoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "JpegErrorManager.h"

namespace {

// Arithmetic-coded data: the least a block can cost, as a fraction 1 / kArithmeticBlocksPerBit
// of a bit (see the header).
constexpr uint64_t kArithmeticBlocksPerBit = 65536;

// Works only on an object that went through createJpegDecoder: before that, progress doesn't point
// into a guard.
JpegDecoderGuard& guardOf(j_decompress_ptr d) {
  // progress is the guard's first member, and the guard is standard layout.
  return *reinterpret_cast<JpegDecoderGuard*>(d->progress);
}

// The codec calls this hook again and again while it works, so a cancel or an excess scan takes
// effect at the next call, not at once. It gets out through failJpegCall, which jumps and never
// returns.
void watchProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  const JpegDecoderGuard& guard = guardOf(d);
  // Relaxed order is enough because only the flag's own value matters; no other data is read on
  // the strength of it.
  if (guard.limits.cancel != nullptr && guard.limits.cancel->load(std::memory_order_relaxed)) {
    failJpegCall(cinfo, "the decode was cancelled");
  }
  // Scan numbers start at 1, so with a limit of 256 the 257th scan is the first one refused.
  if (d->input_scan_number > guard.limits.maxScans) {
    char message[kJpegErrorMessageSize] = {};
    std::snprintf(message, sizeof(message), "more than %d scans in one image",
                  guard.limits.maxScans);
    failJpegCall(cinfo, message);
  }
}

// Needs a step above zero; a value of 5 with step 2 gives (5 + 1) / 2 * 2 = 6.
uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

}  // namespace

// The hook goes on after the create call because that call zeroes most of the struct, progress
// included.
void createJpegDecoder(jpeg_decompress_struct* d, JpegDecoderGuard& guard) {
  jpeg_create_decompress(d);
  guard.progress.progress_monitor = watchProgress;
  d->progress = &guard.progress;
}

uint64_t jpegMinimumDataBits(const jpeg_decompress_struct& d) {
  uint64_t blocks = 0;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& comp = d.comp_info[c];
    blocks += uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
  }
  // Rounded up, so 65537 blocks count as 2 bits.
  if (d.arith_code) return (blocks + kArithmeticBlocksPerBit - 1) / kArithmeticBlocksPerBit;
  return d.progressive_mode ? blocks : 2 * blocks;
}

uint64_t jpegCoefficientBytes(const jpeg_decompress_struct& d) {
  uint64_t bytes = 0;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& comp = d.comp_info[c];
    // For example, 17 x 9 blocks with factors 2 x 2 are stored as 18 x 10 blocks of 128 bytes,
    // 23040 in all.
    bytes += roundUp(comp.width_in_blocks, static_cast<uint64_t>(comp.h_samp_factor)) *
             roundUp(comp.height_in_blocks, static_cast<uint64_t>(comp.v_samp_factor)) *
             sizeof(JBLOCK);
  }
  return bytes;
}

uint64_t jpegBytesAfterHeader(const jpeg_decompress_struct& d, const JpegDecoderSource& source) {
  const uint64_t buffered = d.src != nullptr ? d.src->bytes_in_buffer : 0;
  if (source.file == nullptr) return buffered;
  const long position = std::ftell(source.file);
  // An unknown position counts as no bytes left, which makes checkJpegFrame refuse a frame that
  // needs a whole byte or more.
  if (position < 0 || static_cast<uint64_t>(position) < buffered) return 0;
  // The file position is ahead of the codec by what is still buffered: at 4096 with 3500 buffered,
  // 596 are consumed, and an end of 10000 leaves 9404.
  const uint64_t consumed = static_cast<uint64_t>(position) - buffered;
  return source.end > consumed ? source.end - consumed : 0;
}

// Each refusal jumps out, so a later test runs only when the earlier ones passed, and the memory
// limit is set only for an accepted frame.
void checkJpegFrame(jpeg_decompress_struct* d, bool coefficients) {
  const JpegDecoderGuard& guard = guardOf(d);
  const JpegDecoderLimits& limits = guard.limits;
  // Messages are formatted on the stack: the codec's long jump skips every destructor.
  char message[kJpegErrorMessageSize] = {};
  const j_common_ptr common = reinterpret_cast<j_common_ptr>(d);
  const uint64_t pixels = uint64_t{d->image_width} * d->image_height;
  if (pixels > limits.maxPixels) {
    std::snprintf(message, sizeof(message), "the image has %" PRIu64 " pixels, more than the %"
                  PRIu64 " allowed", pixels, limits.maxPixels);
    failJpegCall(common, message);
  }
  const uint64_t bits = jpegMinimumDataBits(*d);
  const uint64_t bytes = jpegBytesAfterHeader(*d, guard.source);
  // The division rounds down in the stream's favour: 15625 blocks of sequential Huffman data take
  // 31250 bits, so fewer than 3906 bytes are refused.
  if (bits / 8 > bytes) {
    std::snprintf(message, sizeof(message),
                  "a %ux%u frame cannot be held in the %" PRIu64 " bytes after its header",
                  static_cast<unsigned>(d->image_width), static_cast<unsigned>(d->image_height),
                  bytes);
    failJpegCall(common, message);
  }
  const bool whole = coefficients || jpeg_has_multiple_scans(d);
  const uint64_t buffers = whole ? jpegCoefficientBytes(*d) : 0;
  if (buffers > limits.maxMemory) {
    std::snprintf(message, sizeof(message),
                  "decoding the image needs %" PRIu64 " MB, more than the %" PRIu64
                  " MB allowed", buffers >> 20, limits.maxMemory >> 20);
    failJpegCall(common, message);
  }
  // A single-scan decode has no whole-image buffers and gets just the working margin, or the
  // ceiling if that is smaller.
  const uint64_t limit = std::min(limits.maxMemory, buffers + kJpegWorkingMemory);
  d->mem->max_memory_to_use = static_cast<long>(limit);
}
