// JpegLosslessTransform.cpp - reading the source's coefficients, the block mapping of each
// transform, and the encoder fed band by band from the source's arrays.
#include "JpegLosslessTransform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
// jerror.h after jpeglib.h: its ERREXIT macro uses the codec's types.
#include <jerror.h>

#include "JpegDecoder.h"
#include "JpegErrorManager.h"
#include "nifexif.h"

namespace {

constexpr int kMaxComponents = 4;  // one interleaved scan holds at most four
constexpr std::size_t kSinkPiece = std::size_t{256} << 10;

uint32_t roundUpDivide(uint64_t value, uint64_t divisor) {
  return static_cast<uint32_t>((value + divisor - 1) / divisor);
}

// Copies one 8 x 8 block into its place in the output: transposed when the axes swap, with the
// odd horizontal frequencies negated for a left-right mirror and the odd vertical ones for a
// top-bottom mirror (the output's frequencies, after the transposition).
template <bool Transpose, bool MirrorX, bool MirrorY>
void copyBlockAs(const JCOEF* in, JCOEF* out) {
  for (int k = 0; k < DCTSIZE; ++k) {
    for (int l = 0; l < DCTSIZE; ++l) {
      int value = Transpose ? in[l * DCTSIZE + k] : in[k * DCTSIZE + l];
      if constexpr (MirrorX) {
        if ((l & 1) != 0) value = -value;
      }
      if constexpr (MirrorY) {
        if ((k & 1) != 0) value = -value;
      }
      out[k * DCTSIZE + l] = static_cast<JCOEF>(value);
    }
  }
}

void copyBlock(bool transpose, bool mirrorX, bool mirrorY, const JCOEF* in, JCOEF* out) {
  switch ((transpose ? 4 : 0) | (mirrorX ? 2 : 0) | (mirrorY ? 1 : 0)) {
    case 0: copyBlockAs<false, false, false>(in, out); break;
    case 1: copyBlockAs<false, false, true>(in, out); break;
    case 2: copyBlockAs<false, true, false>(in, out); break;
    case 3: copyBlockAs<false, true, true>(in, out); break;
    case 4: copyBlockAs<true, false, false>(in, out); break;
    case 5: copyBlockAs<true, false, true>(in, out); break;
    case 6: copyBlockAs<true, true, false>(in, out); break;
    default: copyBlockAs<true, true, true>(in, out); break;
  }
}

// The codec destination that hands each full buffer to the caller's sink.
struct SinkDestination {
  jpeg_destination_mgr pub;  // first, so that cinfo->dest converts back
  JpegLosslessTransform::Sink sink;
  void* context;
  bool failed;
  std::unique_ptr<JOCTET[]> buffer;
};

SinkDestination& destinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<SinkDestination*>(cinfo->dest);
}

void hand(SinkDestination& d, std::size_t size) {
  if (!d.failed && size != 0 && !d.sink(d.context, d.buffer.get(), size)) d.failed = true;
  d.pub.next_output_byte = d.buffer.get();
  d.pub.free_in_buffer = kSinkPiece;
}

void initSink(j_compress_ptr cinfo) {
  SinkDestination& d = destinationOf(cinfo);
  d.pub.next_output_byte = d.buffer.get();
  d.pub.free_in_buffer = kSinkPiece;
}

boolean emptySink(j_compress_ptr cinfo) {
  hand(destinationOf(cinfo), kSinkPiece);
  return TRUE;
}

void termSink(j_compress_ptr cinfo) {
  SinkDestination& d = destinationOf(cinfo);
  hand(d, kSinkPiece - d.pub.free_in_buffer);
}

// Where each output block of a component comes from.
struct ComponentMap {
  uint32_t mirrorWide = 0;  // output blocks across (down) that lie in whole iMCUs: mirrored ones
  uint32_t mirrorHigh = 0;
  uint32_t sourceHigh = 0;  // the source's block rows
  std::vector<JBLOCKROW> sourceRows;  // row pointers into the source's coefficient array
};

// The source's whole-image coefficient arrays. The codec's own memory manager gets fresh memory
// from the system for them on every rotation, which the kernel then hands out and zeroes page by
// page: for a small photo that costs as much as a good part of its decoding. Arrays that together
// fit in kKeptBlocks blocks are therefore placed in one block of memory kept by the thread for its
// next rotation (zeroed here, as the codec asks); larger ones are left to the codec's manager.
constexpr std::size_t kKeptBlocks = (std::size_t{4} << 20) / sizeof(JBLOCK);

struct KeptBlocks {
  std::unique_ptr<JBLOCK[]> blocks;
  std::size_t capacity = 0;
};
thread_local KeptBlocks tKeptBlocks;

struct SourceArray {
  JDIMENSION blocksPerRow = 0;
  JDIMENSION rows = 0;
  JDIMENSION maxAccess = 0;
  boolean preZero = FALSE;
  jvirt_barray_ptr codecs = nullptr;  // the codec's own array, for arrays too large to keep
  std::vector<JBLOCKROW> rowPointers;  // into SourceArrays::blocks
};

struct SourceArrays {
  std::array<SourceArray, MAX_COMPONENTS> arrays;
  int count = 0;
  std::unique_ptr<JBLOCK[]> blocks;  // taken from tKeptBlocks; given back by the destructor
  std::size_t capacity = 0;
  jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION,
                              JDIMENSION) = nullptr;
  void (*realize)(j_common_ptr) = nullptr;
  JBLOCKARRAY (*access)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION,
                        boolean) = nullptr;

  SourceArrays() = default;
  SourceArrays(const SourceArrays&) = delete;
  SourceArrays& operator=(const SourceArrays&) = delete;
  ~SourceArrays() {
    if (blocks && capacity > tKeptBlocks.capacity) {
      tKeptBlocks.blocks = std::move(blocks);
      tKeptBlocks.capacity = capacity;
    }
  }

  SourceArray* find(jvirt_barray_ptr handle) {
    for (int i = 0; i < count; ++i) {
      if (handle == reinterpret_cast<jvirt_barray_ptr>(&arrays[static_cast<std::size_t>(i)])) {
        return &arrays[static_cast<std::size_t>(i)];
      }
    }
    return nullptr;
  }
};

SourceArrays& sourceArraysOf(j_common_ptr cinfo) {
  return *static_cast<SourceArrays*>(cinfo->client_data);
}

// Noted only: whether an array is kept or the codec's is decided once all are asked for.
jvirt_barray_ptr requestSourceArray(j_common_ptr cinfo, int pool, boolean preZero,
                                    JDIMENSION blocksPerRow, JDIMENSION rows,
                                    JDIMENSION maxAccess) {
  SourceArrays& a = sourceArraysOf(cinfo);
  if (pool != JPOOL_IMAGE || a.count >= MAX_COMPONENTS) ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool);
  SourceArray& array = a.arrays[static_cast<std::size_t>(a.count++)];
  array.blocksPerRow = blocksPerRow;
  array.rows = rows;
  array.maxAccess = maxAccess;
  array.preZero = preZero;  // kept arrays are always zeroed
  array.codecs = nullptr;
  return reinterpret_cast<jvirt_barray_ptr>(&array);
}

void realizeSourceArrays(j_common_ptr cinfo) {
  SourceArrays& a = sourceArraysOf(cinfo);
  std::size_t total = 0;
  bool keep = true;
  for (int i = 0; i < a.count; ++i) {
    const SourceArray& array = a.arrays[static_cast<std::size_t>(i)];
    const std::size_t blocks = std::size_t{array.blocksPerRow} * array.rows;
    if (array.rows == 0 || blocks > kKeptBlocks - total) {
      keep = false;
      break;
    }
    total += blocks;
  }
  const long ceiling = cinfo->mem->max_memory_to_use;
  if (keep && ceiling > 0 && total * sizeof(JBLOCK) > static_cast<std::size_t>(ceiling)) {
    keep = false;
  }
  if (keep) {
    if (tKeptBlocks.blocks && tKeptBlocks.capacity >= total) {
      a.blocks = std::move(tKeptBlocks.blocks);
      a.capacity = tKeptBlocks.capacity;
      tKeptBlocks.capacity = 0;
    } else {
      a.blocks.reset(new (std::nothrow) JBLOCK[total]);
      a.capacity = a.blocks ? total : 0;
    }
    try {
      for (int i = 0; keep && i < a.count; ++i) {
        a.arrays[static_cast<std::size_t>(i)].rowPointers.resize(
            a.arrays[static_cast<std::size_t>(i)].rows);
      }
    } catch (const std::bad_alloc&) {
      keep = false;
    }
    keep = keep && a.blocks != nullptr;
  }
  if (!keep) {
    if (a.blocks && a.capacity > tKeptBlocks.capacity) {
      tKeptBlocks.blocks = std::move(a.blocks);
      tKeptBlocks.capacity = a.capacity;
    }
    a.blocks.reset();
    a.capacity = 0;
    // The codec's own arrays, asked for now as the codec would have (before its realization).
    for (int i = 0; i < a.count; ++i) {
      SourceArray& array = a.arrays[static_cast<std::size_t>(i)];
      array.rowPointers.clear();
      array.codecs = a.request(cinfo, JPOOL_IMAGE, array.preZero, array.blocksPerRow, array.rows,
                               array.maxAccess);
    }
    a.realize(cinfo);
    return;
  }
  std::memset(static_cast<void*>(a.blocks.get()), 0, total * sizeof(JBLOCK));
  JBLOCK* next = a.blocks.get();
  for (int i = 0; i < a.count; ++i) {
    SourceArray& array = a.arrays[static_cast<std::size_t>(i)];
    for (JDIMENSION r = 0; r < array.rows; ++r, next += array.blocksPerRow) {
      array.rowPointers[r] = next;
    }
  }
  // The codec's other virtual arrays (none for a decoder reading coefficients) get realized.
  a.realize(cinfo);
}

JBLOCKARRAY accessSourceArray(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION startRow,
                              JDIMENSION numRows, boolean writable) {
  SourceArrays& a = sourceArraysOf(cinfo);
  SourceArray* array = a.find(handle);
  if (array == nullptr) return a.access(cinfo, handle, startRow, numRows, writable);
  if (array->codecs != nullptr) return a.access(cinfo, array->codecs, startRow, numRows, writable);
  if (startRow > array->rows || numRows > array->rows - startRow || array->rowPointers.empty()) {
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  }
  return array->rowPointers.data() + startRow;
}

}  // namespace

struct JpegLosslessTransform::State {
  JpegErrorManager error{};
  JpegDecoderGuard guard;
  SourceArrays sourceArrays;  // outlives the codec's object, which points into it
  jpeg_decompress_struct source{};
  jvirt_barray_ptr* arrays = nullptr;
  bool transpose = false;
  bool mirrorX = false;
  bool mirrorY = false;
  TransformedLayout layout;
  std::array<ComponentMap, kMaxComponents> maps;

  // The source block of output block (bx, by) of component c, and whether it is mirrored on
  // each axis.
  const JCOEF* sourceBlock(int c, uint32_t bx, uint32_t by, bool& nx, bool& ny) const {
    const ComponentMap& m = maps[static_cast<std::size_t>(c)];
    nx = mirrorX && bx < m.mirrorWide;
    ny = mirrorY && by < m.mirrorHigh;
    const uint32_t x = nx ? m.mirrorWide - 1 - bx : bx;
    const uint32_t y = ny ? m.mirrorHigh - 1 - by : by;
    return transpose ? m.sourceRows[x][y] : m.sourceRows[y][x];
  }

  ~State() { jpeg_destroy_decompress(&source); }  // safe on an object never created
};

JpegLosslessTransform::JpegLosslessTransform() : state_(std::make_unique<State>()) {}
JpegLosslessTransform::~JpegLosslessTransform() = default;

const TransformedLayout& JpegLosslessTransform::layout() const { return state_->layout; }

unsigned long JpegLosslessTransform::warnings() const {
  return static_cast<unsigned long>(std::max(0L, state_->error.pub.num_warnings));
}

const char* JpegLosslessTransform::message() const { return state_->error.message; }

int JpegLosslessTransform::read(std::span<const uint8_t> source, ThumbnailTransform transform,
                                bool trim, const JpegDecoderLimits& limits) {
  State& s = *state_;
  if (source.empty() || s.arrays != nullptr) return NIFEXIF_ERR_GENERAL;
  s.guard.limits = limits;
  s.source.err = setUpJpegErrorManager(s.error);
  // Warnings about damaged data are counted, and the damaged blocks read as the codec fills them.
  s.error.warningsFatal = false;
  bool read = false;
  auto readCoefficients = [&] {
    createJpegDecoder(&s.source, s.guard);
    s.source.client_data = &s.sourceArrays;
    jpeg_memory_mgr& mem = *s.source.mem;
    s.sourceArrays.request = mem.request_virt_barray;
    s.sourceArrays.realize = mem.realize_virt_arrays;
    s.sourceArrays.access = mem.access_virt_barray;
    mem.request_virt_barray = requestSourceArray;
    mem.realize_virt_arrays = realizeSourceArrays;
    mem.access_virt_barray = accessSourceArray;
    jpeg_mem_src(&s.source, source.data(), static_cast<unsigned long>(source.size()));
    if (jpeg_read_header(&s.source, TRUE) != JPEG_HEADER_OK) return;
    checkJpegFrame(&s.source, true);
    s.arrays = jpeg_read_coefficients(&s.source);
    read = s.arrays != nullptr;
  };
  if (!withJpegJumpPoint(s.error, readCoefficients) || !read) return NIFEXIF_ERR_GENERAL;

  const jpeg_decompress_struct& src = s.source;
  const int components = src.num_components;
  if (components < 1 || components > kMaxComponents || src.data_precision != 8) {
    return NIFEXIF_ERR_GENERAL;
  }
  switch (transform) {
    case ThumbnailTransform::None: break;
    case ThumbnailTransform::FlipHorizontal: s.mirrorX = true; break;
    case ThumbnailTransform::FlipVertical: s.mirrorY = true; break;
    case ThumbnailTransform::Rotate180: s.mirrorX = s.mirrorY = true; break;
    case ThumbnailTransform::Transpose: s.transpose = true; break;
    case ThumbnailTransform::Rotate90: s.transpose = s.mirrorX = true; break;
    case ThumbnailTransform::Rotate270: s.transpose = s.mirrorY = true; break;
    case ThumbnailTransform::Transverse: s.transpose = s.mirrorX = s.mirrorY = true; break;
  }

  // The output's size before and after trimming, in pixels, and its iMCU (a single component is
  // coded block by block, whatever its sampling factors say).
  const bool t = s.transpose;
  const uint32_t maxH = static_cast<uint32_t>(t ? src.max_v_samp_factor : src.max_h_samp_factor);
  const uint32_t maxV = static_cast<uint32_t>(t ? src.max_h_samp_factor : src.max_v_samp_factor);
  const uint32_t fullWidth = t ? src.image_height : src.image_width;
  const uint32_t fullHeight = t ? src.image_width : src.image_height;
  const uint32_t mcuWidth = components == 1 ? DCTSIZE : maxH * DCTSIZE;
  const uint32_t mcuHeight = components == 1 ? DCTSIZE : maxV * DCTSIZE;
  TransformedLayout& out = s.layout;
  out.width = fullWidth;
  out.height = fullHeight;
  if (trim && s.mirrorX && fullWidth / mcuWidth > 0) out.width = fullWidth / mcuWidth * mcuWidth;
  if (trim && s.mirrorY && fullHeight / mcuHeight > 0) {
    out.height = fullHeight / mcuHeight * mcuHeight;
  }
  out.components = components;
  out.precision = src.data_precision;
  const uint32_t wholeColumns = fullWidth / (maxH * DCTSIZE);
  const uint32_t wholeRows = fullHeight / (maxV * DCTSIZE);

  for (int c = 0; c < components; ++c) {
    const jpeg_component_info& comp = src.comp_info[c];
    TransformedComponent& o = out.component[static_cast<std::size_t>(c)];
    ComponentMap& m = s.maps[static_cast<std::size_t>(c)];
    o.id = static_cast<uint8_t>(comp.component_id);
    o.h = static_cast<uint8_t>(t ? comp.v_samp_factor : comp.h_samp_factor);
    o.v = static_cast<uint8_t>(t ? comp.h_samp_factor : comp.v_samp_factor);
    const JQUANT_TBL* table =
        comp.quant_tbl_no >= 0 && comp.quant_tbl_no < NUM_QUANT_TBLS
            ? src.quant_tbl_ptrs[comp.quant_tbl_no]
            : nullptr;
    if (table == nullptr) return NIFEXIF_ERR_GENERAL;
    o.dcQuant = table->quantval[0];
    o.blocksWide = roundUpDivide(uint64_t{out.width} * o.h, uint64_t{maxH} * DCTSIZE);
    o.blocksHigh = roundUpDivide(uint64_t{out.height} * o.v, uint64_t{maxV} * DCTSIZE);
    m.mirrorWide = wholeColumns * o.h;
    m.mirrorHigh = wholeRows * o.v;
    m.sourceHigh = comp.height_in_blocks;
    // Every block the mapping can name lies in the source's array.
    const uint32_t reachX = std::max(o.blocksWide, s.mirrorX ? m.mirrorWide : 0);
    const uint32_t reachY = std::max(o.blocksHigh, s.mirrorY ? m.mirrorHigh : 0);
    if (o.blocksWide == 0 || o.blocksHigh == 0 || (t ? reachX : reachY) > m.sourceHigh ||
        (t ? reachY : reachX) > comp.width_in_blocks) {
      return NIFEXIF_ERR_GENERAL;
    }
    try {
      m.sourceRows.assign(m.sourceHigh, nullptr);
    } catch (const std::bad_alloc&) {
      return NIFEXIF_ERR_NO_MEMORY;
    }
  }

  // The arrays are whole in memory (the codec here has no backing store), so their row pointers
  // stay valid while the source object lives.
  auto collectRows = [&] {
    for (int c = 0; c < components; ++c) {
      ComponentMap& m = s.maps[static_cast<std::size_t>(c)];
      const auto step = static_cast<JDIMENSION>(src.comp_info[c].v_samp_factor);
      for (JDIMENSION row = 0; row < m.sourceHigh; row += step) {
        const JDIMENSION count = std::min<JDIMENSION>(step, m.sourceHigh - row);
        JBLOCKARRAY rows = (*s.source.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&s.source), s.arrays[c], row, count, FALSE);
        for (JDIMENSION r = 0; r < count; ++r) m.sourceRows[row + r] = rows[r];
      }
    }
  };
  if (!withJpegJumpPoint(s.error, collectRows)) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}

bool JpegLosslessTransform::dcTerms(int component, std::vector<int16_t>& out) const {
  const State& s = *state_;
  if (s.arrays == nullptr || component < 0 || component >= s.layout.components) return false;
  const TransformedComponent& m = s.layout.component[static_cast<std::size_t>(component)];
  try {
    out.resize(static_cast<std::size_t>(m.blocksWide) * m.blocksHigh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t by = 0; by < m.blocksHigh; ++by) {
    int16_t* row = out.data() + static_cast<std::size_t>(by) * m.blocksWide;
    for (uint32_t bx = 0; bx < m.blocksWide; ++bx) {
      bool nx = false, ny = false;
      row[bx] = s.sourceBlock(component, bx, by, nx, ny)[0];  // the DC term never changes sign
    }
  }
  return true;
}

namespace {

// What the encoder's access method needs: the bands it hands out and the method it replaces.
struct Bands {
  const JpegLosslessTransform::State* state = nullptr;
  int components = 0;
  std::array<std::unique_ptr<JBLOCK[]>, kMaxComponents> blocks;
  std::array<std::unique_ptr<JBLOCKROW[]>, kMaxComponents> rows;
  std::array<JDIMENSION, kMaxComponents> rowCapacity{};
  std::array<char, kMaxComponents> handles{};  // their addresses name the output's arrays
  JBLOCKARRAY (*original)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION,
                          boolean) = nullptr;

  jvirt_barray_ptr handle(int c) {
    return reinterpret_cast<jvirt_barray_ptr>(&handles[static_cast<std::size_t>(c)]);
  }
};

// The encoder's whole-image arrays, replaced: each request for block rows of one of the output's
// components is answered with a band built from the source's arrays.
JBLOCKARRAY accessBand(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION startRow,
                       JDIMENSION numRows, boolean writable) {
  auto* bands = static_cast<Bands*>(cinfo->client_data);
  for (int c = 0; c < bands->components; ++c) {
    if (array != bands->handle(c)) continue;
    const auto slot = static_cast<std::size_t>(c);
    if (numRows > bands->rowCapacity[slot] || writable) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    const JpegLosslessTransform::State& s = *bands->state;
    const TransformedComponent& m = s.layout.component[slot];
    for (JDIMENSION r = 0; r < numRows && startRow + r < m.blocksHigh; ++r) {
      const uint32_t by = startRow + r;
      JBLOCKROW out = bands->rows[slot][r];
      for (uint32_t bx = 0; bx < m.blocksWide; ++bx) {
        bool nx = false, ny = false;
        const JCOEF* in = s.sourceBlock(c, bx, by, nx, ny);
        copyBlock(s.transpose, nx, ny, in, out[bx]);
      }
    }
    return bands->rows[slot].get();
  }
  return bands->original(cinfo, array, startRow, numRows, writable);
}

}  // namespace

int JpegLosslessTransform::write(std::span<const uint8_t> markers, Sink sink,
                                 void* context) const {
  const State& s = *state_;
  if (s.arrays == nullptr || sink == nullptr) return NIFEXIF_ERR_GENERAL;
  // The marker segments, checked before the encoder sees them.
  for (std::size_t pos = 0; pos < markers.size();) {
    if (pos + 4 > markers.size() || markers[pos] != 0xFF) return NIFEXIF_ERR_GENERAL;
    const std::size_t length = static_cast<std::size_t>(markers[pos + 2]) << 8 | markers[pos + 3];
    if (length < 2 || pos + 2 + length > markers.size()) return NIFEXIF_ERR_GENERAL;
    pos += 2 + length;
  }

  Bands bands;
  bands.state = &s;
  bands.components = s.layout.components;
  SinkDestination destination{};
  destination.sink = sink;
  destination.context = context;
  destination.buffer.reset(new (std::nothrow) JOCTET[kSinkPiece]);
  if (!destination.buffer) return NIFEXIF_ERR_NO_MEMORY;
  for (int c = 0; c < bands.components; ++c) {
    const auto slot = static_cast<std::size_t>(c);
    const TransformedComponent& o = s.layout.component[slot];
    const std::size_t perRow = o.blocksWide;
    bands.rowCapacity[slot] = o.v;
    bands.blocks[slot].reset(new (std::nothrow) JBLOCK[perRow * o.v]);
    bands.rows[slot].reset(new (std::nothrow) JBLOCKROW[o.v]);
    if (!bands.blocks[slot] || !bands.rows[slot]) return NIFEXIF_ERR_NO_MEMORY;
    for (std::size_t r = 0; r < o.v; ++r) {
      bands.rows[slot][r] = bands.blocks[slot].get() + r * perRow;
    }
  }

  JpegErrorManager error{};
  jpeg_compress_struct dst{};
  dst.err = setUpJpegErrorManager(error);
  jvirt_barray_ptr handles[MAX_COMPONENTS] = {};
  for (int c = 0; c < bands.components; ++c) handles[c] = bands.handle(c);
  bool laidOut = true;
  auto encode = [&] {
    jpeg_create_compress(&dst);
    dst.client_data = &bands;
    bands.original = dst.mem->access_virt_barray;
    dst.mem->access_virt_barray = accessBand;
    dst.dest = &destination.pub;
    destination.pub.init_destination = initSink;
    destination.pub.empty_output_buffer = emptySink;
    destination.pub.term_destination = termSink;

    jpeg_copy_critical_parameters(const_cast<jpeg_decompress_struct*>(&s.source), &dst);
    dst.image_width = s.layout.width;
    dst.image_height = s.layout.height;
    if (s.transpose) {
      for (int c = 0; c < dst.num_components; ++c) {
        std::swap(dst.comp_info[c].h_samp_factor, dst.comp_info[c].v_samp_factor);
      }
      for (JQUANT_TBL* table : dst.quant_tbl_ptrs) {
        if (table == nullptr) continue;
        for (int i = 0; i < DCTSIZE; ++i) {
          for (int j = 0; j < i; ++j) {
            std::swap(table->quantval[i * DCTSIZE + j], table->quantval[j * DCTSIZE + i]);
          }
        }
      }
    }
    dst.write_JFIF_header = FALSE;
    dst.write_Adobe_marker = FALSE;
    dst.optimize_coding = FALSE;
    jpeg_write_coefficients(&dst, handles);
    // The encoder's own idea of the output's blocks must be the mapping's.
    for (int c = 0; c < dst.num_components; ++c) {
      const TransformedComponent& o = s.layout.component[static_cast<std::size_t>(c)];
      if (dst.comp_info[c].width_in_blocks != o.blocksWide ||
          dst.comp_info[c].height_in_blocks != o.blocksHigh ||
          dst.comp_info[c].v_samp_factor != o.v) {
        laidOut = false;
        return;
      }
    }
    for (std::size_t pos = 0; pos < markers.size();) {
      const unsigned length = static_cast<unsigned>(markers[pos + 2]) << 8 | markers[pos + 3];
      jpeg_write_marker(&dst, markers[pos + 1], markers.data() + pos + 4, length - 2);
      pos += 2 + length;
    }
    jpeg_finish_compress(&dst);
  };
  const bool encoded = withJpegJumpPoint(error, encode);
  jpeg_destroy_compress(&dst);
  if (!encoded || !laidOut || destination.failed) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}
