// ExifGUID - a class id / format id as stored in FlashPix and property-set data.
//
// Byte form: Data1 as a little-endian 32-bit value, Data2 and Data3 as little-endian 16-bit
// values, then the 8 bytes of Data4 as they stand (16 bytes in all).
#ifndef EXIF_GUID_H
#define EXIF_GUID_H

#include <cstdint>

struct ExifGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  // Writes the 16-byte form to out.
  void toBytes(unsigned char* out) const {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(Data1 >> (8 * i));
    out[4] = static_cast<unsigned char>(Data2);
    out[5] = static_cast<unsigned char>(Data2 >> 8);
    out[6] = static_cast<unsigned char>(Data3);
    out[7] = static_cast<unsigned char>(Data3 >> 8);
    for (int i = 0; i < 8; ++i) out[8 + i] = Data4[i];
  }
  // Reads the 16-byte form from in.
  static ExifGUID fromBytes(const unsigned char* in) {
    ExifGUID g;
    g.Data1 = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
              static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
    g.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    g.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    for (int i = 0; i < 8; ++i) g.Data4[i] = in[8 + i];
    return g;
  }
  friend bool operator==(const ExifGUID&, const ExifGUID&) = default;
};

#endif  // EXIF_GUID_H
