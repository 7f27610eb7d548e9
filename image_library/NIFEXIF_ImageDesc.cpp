// Pixel-buffer descriptors: the builder for the supported layouts and the rotation stride rule.
#include <climits>
#include <cstdint>
#include <memory>

#include "Ownership.h"
#include "nifexif.h"

namespace {

// The rotation rule: strides and start turned so that lines passed through the descriptor land
// in memory turned clockwise by rotation x 90 degrees. Offsets are in elements of T.
template <class T>
bool turn(unsigned long width, unsigned long height, long rotation, long& columnStride,
          long& lineStride, T*& start) {
  if (rotation < 0 || rotation > 3) return false;
  const long pixel = columnStride;
  const long line = lineStride;
  const long lastColumn = static_cast<long>(width == 0 ? 0 : width - 1) * pixel;
  const long lastLine = static_cast<long>(height == 0 ? 0 : height - 1) * line;
  switch (rotation) {
    case 0:
      break;
    case 1:
      columnStride = line;
      lineStride = -pixel;
      start += lastColumn;
      break;
    case 2:
      columnStride = -pixel;
      lineStride = -line;
      start += lastColumn + lastLine;
      break;
    default:
      columnStride = -line;
      lineStride = pixel;
      start += lastLine;
      break;
  }
  return true;
}

struct LayoutKinds {
  uint32_t kinds[4];
};

constexpr LayoutKinds kLayoutKinds[] = {
    {{NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha}},
    {{NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha}},
    {{NIFChannelBlue, NIFChannelGreen, NIFChannelRed, NIFChannelAlpha}},
    {{NIFChannelGeneric0, NIFChannelGeneric1, NIFChannelGeneric2, NIFChannelAlpha}},
    {{NIFChannelSingle, NIFChannelUnused, NIFChannelUnused, NIFChannelUnused}},
};

bool fitsInt32(long v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

NIFImageDesc* getNifImageDesc(unsigned long width, unsigned long height, unsigned char* pixels,
                              unsigned short numberOfChannels, long pixelStride, long lineStride,
                              MyColor layout, long rotation) {
  if (layout < MyColorRGB || layout > MyColorGray) return nullptr;
  if (rotation < 0 || rotation > 3) return nullptr;
  if (layout == MyColorARGB && pixelStride != 4) return nullptr;
  // The strides are 32-bit in the record, and the start offsets below walk to the last pixel:
  // refuse what cannot be described instead of forming pointers outside the buffer.
  if (pixels == nullptr || width == 0 || height == 0 || numberOfChannels == 0 ||
      numberOfChannels > 4 || width > INT32_MAX || height > INT32_MAX ||
      !fitsInt32(pixelStride) || !fitsInt32(lineStride)) {
    return nullptr;
  }

  std::unique_ptr<NIFImageDesc> desc = tryMake<NIFImageDesc>();
  if (!desc) return nullptr;
  desc->numberOfChannels = numberOfChannels;
  desc->width = static_cast<uint32_t>(width);
  desc->height = static_cast<uint32_t>(height);
  desc->reserved = 0;

  unsigned char* start = pixels;
  long lines = lineStride;
  if (layout == MyColorARGB) start += 1;
  if (layout == MyColorBGRBottomUp) {
    start += static_cast<long>(height - 1) * lineStride;
    lines = -lineStride;
  }
  long columns = pixelStride;
  turn(width, height, rotation, columns, lines, start);

  const LayoutKinds& kinds = kLayoutKinds[layout];
  for (unsigned i = 0; i < numberOfChannels; ++i) {
    NIFImageChannel& ch = desc->channels[i];
    ch.kind = kinds.kinds[i];
    ch.columnStride = static_cast<int32_t>(columns);
    ch.lineStride = static_cast<int32_t>(lines);
    ch.firstSample = start + i;
  }
  if (layout == MyColorARGB) {
    // the alpha byte leads each pixel: one byte before the first record's sample
    NIFImageChannel& alpha = desc->channels[3];
    alpha.kind = NIFChannelAlpha;
    alpha.columnStride = static_cast<int32_t>(columns);
    alpha.lineStride = static_cast<int32_t>(lines);
    alpha.firstSample = desc->channels[0].firstSample - 1;
  }
  return desc.release();  // the caller's, until releaseNifImageDesc
}

void releaseNifImageDesc(NIFImageDesc* desc) {
  std::unique_ptr<NIFImageDesc> released(desc);  // made by getNifImageDesc
}

int adjustImageDescForRotation(unsigned long width, unsigned long height, long rotation,
                               long& columnStride, long& lineStride, unsigned char*& start) {
  return turn(width, height, rotation, columnStride, lineStride, start) ? 1 : 0;
}

int adjustImageDescForRotation(unsigned long width, unsigned long height, long rotation,
                               long& columnStride, long& lineStride, uint32_t*& start) {
  return turn(width, height, rotation, columnStride, lineStride, start) ? 1 : 0;
}
