/*
 * Draws one scene pixel by pixel and writes it as an EXIF JPEG, a PNG or a Motion-JPEG AVI.
 * storedPixels lays the upright scene out in the row order an orientation calls for; its buffer
 * goes to the image library for a JPEG or through zlib for a PNG. The movie first renders its
 * frames as JPEGs in memory and then wraps them in RIFF chunks built up as strings. Output goes to
 * a temporary file beside the destination, which a rename then replaces in one step. The functions
 * share no state of their own.
 */
#include "SampleMedia.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "ExifTagEntry.h"
#include "ExifTagList.h"
#include "nifexif.h"

namespace gallery_export {

namespace {

using Pixels = std::vector<unsigned char>;  // RGB, line by line

// Converts a hue to RGB by sectors of 60 degrees at full saturation, then maps the channels into
// 40 to 220. Hue 90 gives h = 1.5 and x = 0.5, so r = 0.5, g = 1, b = 0 and the colour is {130,
// 220, 40}. The sign of the hue is dropped, and values from 360 wrap round.
std::array<unsigned char, 3> hueColour(int hue) {
  const double h = std::fmod(std::abs(hue), 360) / 60.0;
  const double x = 1 - std::fabs(std::fmod(h, 2) - 1);
  double r = 0, g = 0, b = 0;
  if (h < 1) { r = 1; g = x; } else if (h < 2) { r = x; g = 1; } else if (h < 3) { g = 1; b = x; }
  else if (h < 4) { g = x; b = 1; } else if (h < 5) { r = x; b = 1; } else { r = 1; b = x; }
  auto c = [](double v) { return static_cast<unsigned char>(40 + v * 180); };
  return {c(r), c(g), c(b)};
}

// The upright scene at (x, y) of a w x h picture; `shift` moves the arrow (movie frames).
std::array<unsigned char, 3> scene(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, int hue,
                                   double shift) {
  const double u = (x + 0.5) / w, v = (y + 0.5) / h;
  std::array<unsigned char, 3> p = v < 0.6 ? std::array<unsigned char, 3>{120, 170, 235}   // sky
                                           : std::array<unsigned char, 3>{70, 150, 70};    // grass
  // Horizontal distances are scaled by the aspect ratio so that they are measured in picture
  // heights, as v is; without it the sun would be an ellipse in a picture that is not square. Its
  // radius is sqrt(0.012), about 0.11 of the height, or 53 pixels of 480.
  const double aspect = static_cast<double>(w) / h;
  const double sx = (u - 0.16) * aspect, sy = v - 0.18;
  if (sx * sx + sy * sy < 0.012) p = {250, 215, 40};  // the sun, top left
  // An arrow pointing up: a triangle on a shaft, centred at cx.
  const double cx = 0.5 + shift;
  const double dx = std::fabs(u - cx) * aspect;
  // The head is a triangle with its tip at v = 0.15; its half-width grows to 0.3 * 0.8 = 0.24
  // picture heights at v = 0.45, where the shaft takes over. The arrow comes after the sun and
  // covers it where they overlap.
  const bool head = v > 0.15 && v < 0.45 && dx < (v - 0.15) * 0.8;
  const bool shaft = v >= 0.45 && v < 0.85 && dx < 0.07;
  if (head || shaft) p = hueColour(hue);
  return p;
}

// The stored pixels of a picture shown upright as w x h under `orientation`.
Pixels storedPixels(std::uint32_t w, std::uint32_t h, short orientation, int hue, double shift,
                    std::uint32_t* storedW, std::uint32_t* storedH) {
  const bool sideways = orientation == 6 || orientation == 8;
  const std::uint32_t sw = sideways ? h : w, sh = sideways ? w : h;
  Pixels pixels(static_cast<std::size_t>(sw) * sh * 3);
  for (std::uint32_t sy = 0; sy < sh; ++sy) {
    for (std::uint32_t sx = 0; sx < sw; ++sx) {
      // Walks the stored pixels and works out which upright pixel belongs there, so each one is
      // filled exactly once. For 640 x 480 and orientation 6 the stored pixel (0, 0) takes upright
      // (639, 0), the top right corner; for orientation 8 it takes (0, 479), the bottom left.
      // Values other than 3, 6 and 8 keep the upright order.
      std::uint32_t ux = sx, uy = sy;
      if (orientation == 3) {
        ux = w - 1 - sx;
        uy = h - 1 - sy;
      } else if (orientation == 6) {  // shown turned a quarter clockwise
        ux = w - 1 - sy;
        uy = sx;
      } else if (orientation == 8) {  // shown turned a quarter counter-clockwise
        ux = sy;
        uy = h - 1 - sx;
      }
      const auto c = scene(ux, uy, w, h, hue, shift);
      std::memcpy(&pixels[(static_cast<std::size_t>(sy) * sw + sx) * 3], c.data(), 3);
    }
  }
  *storedW = sw;
  *storedH = sh;
  return pixels;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// `count` is in units of the tag's type, while `bytes` is the size of the value in memory: one
// short is count 1 and 2 bytes. The value is copied into the entry, so the caller's variable is
// needed only during the call.
bool setTag(NIFExifImageHandle* h, std::uint16_t tag, std::uint16_t type, const void* value, std::uint32_t count,
            std::size_t bytes) {
  ExifTagEntry entry;
  entry.tag = tag;
  entry.type = type;
  entry.count = count;
  entry.location = ExifTagLocationIFD0;
  entry.action = kExifActionReplace;
  entry.value = std::make_unique<unsigned char[]>(bytes);
  std::memcpy(entry.value.get(), value, bytes);
  return NIFEXIF_SetGenericTag(h, &entry) == 0;
}

// Writes the pixels through an open handle in bands.
bool writeLines(NIFExifImageHandle* h, Pixels& pixels, std::uint32_t w, std::uint32_t height) {
  constexpr std::uint32_t kBand = 16;
  for (std::uint32_t y0 = 0; y0 < height; y0 += kBand) {
    // The last band may be shorter: 360 rows make 22 bands of 16 and one of 8. A band taken only
    // in part counts as a failure, since the next one starts at a fixed offset.
    const std::uint32_t rows = std::min(kBand, height - y0);
    NIFImageDesc* desc = getNifImageDesc(w, rows, pixels.data() + static_cast<std::size_t>(y0) * w * 3, 3, 3,
                                         static_cast<long>(w) * 3, MyColorRGB, 0);
    unsigned short written = 0;
    const bool ok = desc && NIFEXIF_WriteScanLines(h, desc, static_cast<unsigned short>(rows), &written, nullptr) == 0 &&
                    written == rows;
    releaseNifImageDesc(desc);
    if (!ok) return false;
  }
  return true;
}

// Inserts an APP1 XMP packet after the first segment following SOI (the EXIF APP1).
bool addXmpRating(const std::string& path, int rating) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  std::string data = whole.str();
  if (data.size() < 6 || data.compare(0, 2, "\xFF\xD8") != 0) return false;
  // After the JFIF APP0 and the EXIF APP1, which readers expect first.
  std::size_t at = 2;
  // Steps over the run of APP0 and APP1 segments. The two length bytes are big-endian and count
  // themselves but not the marker, hence the extra 2: an APP0 of length 16 at offset 2 moves `at`
  // to 20. Without the casts, bytes from 0x80 would turn negative where char is signed.
  while (at + 4 <= data.size() && static_cast<unsigned char>(data[at]) == 0xFF &&
         (static_cast<unsigned char>(data[at + 1]) == 0xE0 || static_cast<unsigned char>(data[at + 1]) == 0xE1)) {
    at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
               static_cast<unsigned char>(data[at + 3]));
  }
  // A segment length that points past the end of the data is refused here, as insert() would throw
  // for such a position.
  if (at > data.size()) return false;
  const std::string packet = fmt::format(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"{}\"/>"
      "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
      rating);
  const std::string body = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + packet;
  // The segment length counts its own two bytes and is written high byte first.
  const std::size_t length = body.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += body;
  data.insert(at, segment);
  const std::string temp = path + ".xmp-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Builds a RIFF chunk. The size leaves out the padding byte that keeps the next chunk on an even
// offset, so a body of 5 bytes says 5 but takes 14 with its id, size and padding.
std::string chunk(const char* id, const std::string& body) {
  std::string c(id, 4);
  put32(c, static_cast<std::uint32_t>(body.size()));
  c += body;
  if (body.size() % 2) c += '\0';
  return c;
}
std::string list(const char* type, const std::string& body) {
  return chunk("LIST", std::string(type, 4) + body);
}

void putBE32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xFF);
}
// The length covers the body alone, while the CRC covers type and body together; an empty IEND has
// length 0 and takes 12 bytes.
std::string pngChunk(const char* type, const std::string& body) {
  std::string c;
  putBE32(c, static_cast<std::uint32_t>(body.size()));
  std::string typed = std::string(type, 4) + body;
  c += typed;
  putBE32(c, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                              static_cast<uInt>(typed.size()))));
  return c;
}

bool writeFile(const std::string& path, const std::string& data, std::string* error) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return fail(error, "cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail(error, "cannot rename to " + path);
  return true;
}

// A plain JPEG in memory (one movie frame).
std::optional<std::string> jpegFrame(std::uint32_t w, std::uint32_t h, double shift) {
  std::uint32_t sw = 0, sh = 0;
  Pixels pixels = storedPixels(w, h, 1, 20, shift, &sw, &sh);
  // The library encodes into this buffer, so it must not be resized or moved before NIFEXIF_Close
  // has reported the final size.
  std::string buffer(static_cast<std::size_t>(w) * h * 3 + 65536, '\0');
  NIFExifImageInfo info;
  info.width = w;
  info.height = h;
  info.numComponents = 3;
  NIFExifImageHandle handle;
  if (NIFEXIF_CreateInMemory(buffer.data(), buffer.size(), NIFExifFileTypeJPEG, &info, &handle, 1, 0, 0, 0) != 0) {
    return std::nullopt;
  }
  bool ok = NIFEXIF_SetJPEGQuality(&handle, 80) == 0 && writeLines(&handle, pixels, w, h);
  unsigned long size = 0;
  // Close stands first in the condition so that the handle is closed also when writing the lines
  // failed.
  ok = NIFEXIF_Close(&handle, &size) == 0 && ok && size > 0 && size <= buffer.size();
  if (!ok) return std::nullopt;
  buffer.resize(size);
  return buffer;
}

}  // namespace

// The tags are set before the lines are written, then the handle is closed, and only then is the
// XMP packet inserted, because addXmpRating edits the finished bytes on disk. All of this happens
// on the temporary file.
bool writeSampleJPEG(const std::string& path, const SampleJPEG& sample, std::string* error) {
  if (sample.width == 0 || sample.height == 0 || sample.width > 8000 || sample.height > 8000) {
    return fail(error, "the picture's size is out of range");
  }
  std::uint32_t sw = 0, sh = 0;
  Pixels pixels = storedPixels(sample.width, sample.height, sample.orientation, sample.hue, 0, &sw, &sh);
  NIFExifImageInfo info;
  info.width = sw;
  info.height = sh;
  info.numComponents = 3;
  NIFExifImageHandle handle;
  const std::string temp = path + ".tmp";
  if (const int rc = NIFEXIF_CreateByFileName(temp.c_str(), NIFExifFileTypeExif, &info, &handle, 1, 0, nullptr, 0, 0)) {
    return fail(error, fmt::format("error {}: {}", rc, NIFEXIF_ErrorMessage(rc)));
  }
  bool ok = NIFEXIF_SetJPEGQuality(&handle, 88) == 0;
  const std::uint16_t orientation = static_cast<std::uint16_t>(sample.orientation);
  ok = ok && setTag(&handle, 274, kExifTypeShort, &orientation, 1, 2);
  if (ok && sample.description) {
    const std::string& d = *sample.description;
    // An EXIF ASCII value counts its terminating NUL: "Hi" has count 3.
    ok = setTag(&handle, 270, kExifTypeAscii, d.c_str(), static_cast<std::uint32_t>(d.size() + 1), d.size() + 1);
  }
  if (ok && sample.rating) {
    const auto stars = static_cast<std::uint16_t>(*sample.rating);
    ok = setTag(&handle, 0x4746, kExifTypeShort, &stars, 1, 2);
  }
  ok = ok && writeLines(&handle, pixels, sw, sh);
  const int closed = NIFEXIF_Close(&handle, nullptr);
  if (!ok || closed != 0) {
    std::remove(temp.c_str());
    return fail(error, fmt::format("the image library could not write {}", path));
  }
  if (sample.xmpRating && !addXmpRating(temp, *sample.xmpRating)) {
    std::remove(temp.c_str());
    return fail(error, "could not add the XMP packet");
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail(error, "cannot rename to " + path);
  return true;
}

bool writeSamplePNG(const std::string& path, std::uint32_t width, std::uint32_t height, int hue, std::string* error) {
  if (width == 0 || height == 0 || width > 8000 || height > 8000) return fail(error, "the picture's size is out of range");
  std::uint32_t sw = 0, sh = 0;
  const Pixels pixels = storedPixels(width, height, 1, hue, 0, &sw, &sh);
  // The rows are compressed as one stream, each led by its filter byte: a 480 x 360 picture gives
  // 360 rows of 1441 bytes, 518760 in all.
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * width * 3]), width * 3);
  }
  // packedSize goes in as the room available, the worst case by compressBound, and comes out as
  // the bytes used.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return fail(error, "zlib could not compress the pixels");
  }
  packed.resize(packedSize);
  std::string header;
  putBE32(header, width);
  putBE32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", packed) +
                          pngChunk("IEND", "");
  return writeFile(path, png, error);
}

bool writeSampleAVI(const std::string& path, std::uint32_t width, std::uint32_t height, int frames, int fps,
                    std::string* error) {
  if (width == 0 || height == 0 || width > 4000 || height > 4000 || frames < 1 || frames > 1000 || fps < 1 ||
      fps > 120) {
    return fail(error, "the movie's size, length or rate is out of range");
  }
  // The frames are collected first because the headers, which precede them in the file, need the
  // size of the largest one.
  std::vector<std::string> images;
  std::uint32_t largest = 0;
  for (int i = 0; i < frames; ++i) {
    // One whole sine period over the movie, so that the end leads back to the start: of 24 frames,
    // frame 0 is centred, frame 6 is at +0.3 and frame 18 at -0.3.
    const double shift = 0.3 * std::sin(2 * M_PI * i / frames);
    std::optional<std::string> jpeg = jpegFrame(width, height, shift);
    if (!jpeg) return fail(error, "the image library could not write a frame");
    largest = std::max(largest, static_cast<std::uint32_t>(jpeg->size()));
    images.push_back(std::move(*jpeg));
  }
  std::string movi, index;
  std::uint32_t offset = 4;  // from the "movi" type
  for (const std::string& image : images) {
    const std::string c = chunk("00dc", image);
    // A frame's offset includes the headers and padding of the chunks before it, while its size is
    // the bare image: after a first image of 1001 bytes, whose chunk takes 1010, the second entry
    // has offset 1014.
    index += "00dc";
    put32(index, 0x10);  // a key frame
    put32(index, offset);
    put32(index, static_cast<std::uint32_t>(image.size()));
    offset += static_cast<std::uint32_t>(c.size());
    movi += c;
  }
  std::string avih;
  put32(avih, static_cast<std::uint32_t>(1000000 / fps));  // microseconds per frame
  put32(avih, largest * static_cast<std::uint32_t>(fps));  // bytes per second, at most
  put32(avih, 0);
  put32(avih, 0x10);  // has an index
  put32(avih, static_cast<std::uint32_t>(frames));
  put32(avih, 0);
  put32(avih, 1);  // streams
  put32(avih, largest);
  put32(avih, width);
  put32(avih, height);
  for (int i = 0; i < 4; ++i) put32(avih, 0);
  std::string strh = "vidsMJPG";
  put32(strh, 0);
  put16(strh, 0);
  put16(strh, 0);
  put32(strh, 0);
  put32(strh, 1);                                     // scale
  put32(strh, static_cast<std::uint32_t>(fps));       // rate
  put32(strh, 0);                                     // start
  put32(strh, static_cast<std::uint32_t>(frames));    // length
  put32(strh, largest);
  put32(strh, 0xFFFFFFFFu);                           // quality: default
  put32(strh, 0);
  put16(strh, 0);
  put16(strh, 0);
  put16(strh, static_cast<std::uint16_t>(width));
  put16(strh, static_cast<std::uint16_t>(height));
  std::string strf;
  put32(strf, 40);
  put32(strf, width);
  put32(strf, height);
  put16(strf, 1);
  put16(strf, 24);
  strf += "MJPG";
  put32(strf, width * height * 3);
  for (int i = 0; i < 4; ++i) put32(strf, 0);
  // The order matters to players: strh comes before strf inside strl, and the index follows the
  // movi list whose offsets it holds.
  const std::string hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
  const std::string body = std::string("AVI ") + hdrl + list("movi", movi) + chunk("idx1", index);
  std::string riff = "RIFF";
  put32(riff, static_cast<std::uint32_t>(body.size()));
  riff += body;
  return writeFile(path, riff, error);
}

}  // namespace gallery_export
