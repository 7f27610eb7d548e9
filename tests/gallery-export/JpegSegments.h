// Metadata segments for test JPEGs, written byte by byte as photo software writes them: an XMP
// packet (APP1), IPTC data with its digest in Photoshop resources (APP13), put into a JPEG made by
// the image library. Header-only, for the gallery-export tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jpeg_segments {

// `value` in its last `bytes` bytes, most significant first.
inline std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

// A JPEG marker segment.
inline std::string segment(unsigned char marker, const std::string& payload) {
  return std::string("\xFF", 1) + static_cast<char>(marker) + bigEndian(payload.size() + 2, 2) + payload;
}

// An APP1 XMP packet whose rdf:RDF holds `description` (one or more rdf:Description elements).
inline std::string xmpSegment(const std::string& description) {
  return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                           R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">)"
                           R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)" +
                           description + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
}
// An rdf:Description with the Dublin Core namespace holding `property`.
inline std::string dcDescription(const std::string& property) {
  return R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">)" + property +
         "</rdf:Description>";
}
// dc:description as a language alternative: (xml:lang, text) items in this order.
inline std::string langAlt(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string alt = "<dc:description><rdf:Alt>";
  for (const auto& [lang, text] : items) alt += "<rdf:li xml:lang=\"" + lang + "\">" + text + "</rdf:li>";
  return dcDescription(alt + "</rdf:Alt></dc:description>");
}

// The MD5 digest of `data` (16 bytes).
inline std::string md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// A Photoshop image resource block (no name).
inline std::string resource(std::uint16_t id, const std::string& data) {
  std::string block = "8BIM" + bigEndian(id, 2) + std::string(2, '\0') + bigEndian(data.size(), 4) + data;
  if (data.size() % 2) block += '\0';
  return block;
}

// The IPTC digest resource (0x0425): none, the digest of the IPTC data, or one of other data
// (the IPTC data changed since the digest was stored).
enum class Digest { Absent, Matching, Stale };

// An APP13 segment with IPTC data: the caption (2:120), the character set (1:90) when given, and
// the IPTC digest.
inline std::string iptcSegment(const std::string& caption, const std::optional<std::string>& charset, Digest digest) {
  auto dataset = [](int record, int number, const std::string& value) {
    return std::string("\x1C", 1) + static_cast<char>(record) + static_cast<char>(number) + bigEndian(value.size(), 2) + value;
  };
  std::string iptc;
  if (charset) iptc += dataset(1, 90, *charset);
  iptc += dataset(2, 0, std::string("\0\x04", 2)) + dataset(2, 120, caption);
  std::string resources = resource(0x0404, iptc);
  if (digest == Digest::Matching) resources += resource(0x0425, md5(iptc));
  if (digest == Digest::Stale) resources += resource(0x0425, md5(iptc + "before an edit"));
  return segment(0xED, std::string("Photoshop 3.0\0", 14) + resources);
}

// `jpeg` with `segments` put right after its EXIF APP1 (after the start marker when it has none).
inline std::string withSegments(const std::string& jpeg, const std::string& segments) {
  std::size_t at = 2;
  if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[3]) == 0xE1) {
    at = 4 + (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[4])) << 8 | static_cast<unsigned char>(jpeg[5]));
  }
  return jpeg.substr(0, at) + segments + jpeg.substr(at);
}

}  // namespace jpeg_segments
