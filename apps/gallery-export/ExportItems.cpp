#include "ExportItems.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <iconv.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include "ExifTagEntry.h"
#include "ExifTagList.h"
#include "Platform/UI/Utf16.h"
#include "nifexif.h"

namespace gallery_export {
namespace fs = std::filesystem;

namespace {

// An item list larger than this is not a list somebody wrote; it is refused unread.
constexpr std::uintmax_t kMaxListBytes = 16u * 1024u * 1024u;
// The JPEG segments read for metadata before the image data: at most this many.
constexpr int kMaxSegments = 256;
// sizeof counts the terminating NUL of this array, so comparing sizeof bytes also matches the NUL
// that ends the signature in the segment.
constexpr const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL
constexpr const char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";
constexpr std::uint16_t kTagImageDescription = 270;
constexpr std::uint16_t kTagRating = 0x4746;

ItemsResult failure(std::string error) {
  ItemsResult r;
  r.errors.push_back(std::move(error));
  return r;
}

// JSON can put a NUL inside a string, but c_str() calls such as stat and open would stop at it and
// use a shorter name.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Reads one object of the list into `item`; the error text, or empty.
std::string readEntry(const nlohmann::json& entry, const fs::path& base, ExportItem* item) {
  // Error texts start with a verb because readItemList puts "item 2 of list.json" in front. On an
  // error the item may be half filled, so the caller must drop it.
  static const std::set<std::string> kKnown = {"path", "caption", "title", "rating", "rotation"};
  if (!entry.is_object()) return "is not an object";
  for (const auto& [key, value] : entry.items()) {
    if (!kKnown.count(key)) return fmt::format("has an unknown key \"{}\"", printableName(key));
  }
  const auto path = entry.find("path");
  if (path == entry.end() || !path->is_string() || path->get<std::string>().empty()) {
    return "needs a \"path\" string";
  }
  const std::string pathText = path->get<std::string>();
  if (holdsNul(pathText)) return "has a \"path\" holding a NUL character, which no file name can hold";
  fs::path p = pathText;
  // With the list /a/b/list.json, "../c.jpg" becomes /a/c.jpg. A list named without a folder has
  // an empty base, which leaves the path relative to the working directory. The normalising is
  // purely textual and does not resolve symbolic links.
  if (p.is_relative()) p = base / p;
  item->path = p.lexically_normal().string();
  for (const char* key : {"caption", "title"}) {
    const auto it = entry.find(key);
    // A JSON null counts as absent, but an empty string is a value: it is stored and later keeps
    // the embedded caption from being used.
    if (it == entry.end() || it->is_null()) continue;
    if (!it->is_string()) return fmt::format("has a \"{}\" that is not a string", key);
    const std::string text = it->get<std::string>();
    if (holdsNul(text)) return fmt::format("has a \"{}\" holding a NUL character", key);
    (std::string(key) == "caption" ? item->caption : item->title) = text;
  }
  if (const auto it = entry.find("rating"); it != entry.end() && !it->is_null()) {
    // The type test must come first, since get would throw on a string. 4 passes, while 4.0 is
    // refused because the parser stores it as a floating-point number. Checking the range in 64
    // bits keeps the later cast to int from truncating.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 5) {
      return "has a \"rating\" that is not a whole number from 0 to 5";
    }
    item->rating = static_cast<int>(it->get<std::int64_t>());
  }
  if (const auto it = entry.find("rotation"); it != entry.end() && !it->is_null()) {
    // NAN stands in for a value that is no number, so the isfinite test below refuses both cases.
    const double value = it->is_number() ? it->get<double>() : NAN;
    if (!std::isfinite(value) || std::fabs(value) > kMaxListRotation) {
      return fmt::format("has a \"rotation\" that is not a number of degrees from {} to {}", -kMaxListRotation,
                         kMaxListRotation);
    }
    item->rotation = value;
  }
  return {};
}

// The first bytes of a file (fewer when it is shorter); none when it cannot be read.
std::optional<std::string> headOf(const std::string& path, std::size_t count) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which can happen
  // because sniffMediaKind does not check the file type first.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // read may return fewer bytes than asked, so it is repeated until the head is full or the file
    // ends. A read error also ends the loop, leaving the bytes gathered so far.
    const ssize_t n = ::read(fd, head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

MediaKind kindOfHead(const std::string& h) {
  using namespace std::literals;
  // A head too short for a pattern simply does not match. The patterns are string views because
  // some contain NUL bytes, at which a plain C string would end.
  auto at = [&](std::size_t offset, std::string_view bytes) {
    return !bytes.empty() && h.size() >= offset + bytes.size() && h.compare(offset, bytes.size(), bytes) == 0;
  };
  if (at(0, "\xFF\xD8\xFF"sv) || at(0, "\x89PNG\r\n\x1a\n"sv) || at(0, "GIF87a"sv) || at(0, "GIF89a"sv) ||
      at(0, "II*\0"sv) || at(0, "MM\0*"sv) || (at(0, "RIFF"sv) && at(8, "WEBP"sv))) {
    return MediaKind::Picture;
  }
  if (at(0, "RIFF"sv) && at(8, "AVI "sv)) return MediaKind::Movie;
  // The first four bytes are the box size, the next four its type, and bytes 8 to 11 the major
  // brand. "ftypheic" is therefore a picture and "ftypmp42" a movie; a head under 12 bytes has no
  // brand and counts as a movie.
  if (at(4, "ftyp"sv)) {
    static constexpr std::string_view kStillBrands[] = {"heic", "heix", "hevc", "heim", "heis",
                                                        "mif1", "msf1", "avif", "avis"};
    const std::string brand = h.size() >= 12 ? h.substr(8, 4) : std::string();
    for (std::string_view still : kStillBrands) {
      if (brand == still) return MediaKind::Picture;
    }
    return MediaKind::Movie;  // QuickTime, MPEG-4, 3GP
  }
  for (std::string_view atom : {"moov"sv, "mdat"sv, "wide"sv, "free"sv, "skip"sv, "pnot"sv}) {
    if (at(4, atom)) return MediaKind::Movie;  // older QuickTime files
  }
  if (at(0, "\x00\x00\x01\xBA"sv) || at(0, "\x00\x00\x01\xB3"sv)) return MediaKind::Movie;  // MPEG
  return MediaKind::Other;
}

constexpr const char kPhotoshopSignature[] = "Photoshop 3.0";  // followed by a NUL
constexpr const char kDublinCoreNamespace[] = "http://purl.org/dc/elements/1.1/";
constexpr const char kRdfNamespace[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
// The end of a JPEG's data is looked for in its last bytes only, read backwards in blocks of this
// size and never more than kMaxTailBytes in all: a whole file is never read for it.
constexpr std::uint64_t kTailBlockBytes = 64u * 1024u;
constexpr std::uint64_t kMaxTailBytes = 1024u * 1024u;
constexpr std::size_t kMaxFillBytes = 65536;

// Bytes of a file at an offset; fewer at its end, none when it cannot be read.
std::string readAt(int fd, std::uint64_t offset, std::size_t count) {
  std::string data(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, data.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// What the segments of a JPEG before its image data say: the walk from the start marker to the
// first scan header (the same walk gives the metadata and the place where the image data starts).
struct JpegHeader {
  enum class Walk {
    NotJpeg,    // no JPEG start marker
    Complete,   // every segment up to the first scan header is there
    CutShort,   // the file ends (or its end marker comes) before the image data starts
    Unclear,    // bytes that are no marker, or more segments than are walked
  };
  Walk walk = Walk::NotJpeg;
  std::uint64_t size = 0;
  std::uint64_t dataStart = 0;  // just past the first scan header (Complete)
  std::string xmp;              // the first XMP packet (APP1), when metadata is asked for
  std::string photoshop;        // the resource blocks of the APP13 Photoshop segments, joined
};

JpegHeader readJpegHeader(int fd, bool wantMetadata) {
  JpegHeader h;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return h;
  h.size = static_cast<std::uint64_t>(st.st_size);
  if (readAt(fd, 0, 2) != "\xFF\xD8") return h;
  h.walk = JpegHeader::Walk::Unclear;
  std::uint64_t pos = 2;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    std::string head = readAt(fd, pos, 2);
    if (head.size() < 2) {
      h.walk = JpegHeader::Walk::CutShort;
      return h;
    }
    if (static_cast<unsigned char>(head[0]) != 0xFF) return h;
    auto marker = static_cast<unsigned char>(head[1]);
    pos += 2;
    // Fill bytes: 0xFF may be repeated before the marker code (a run longer than a segment is no
    // JPEG structure, and is not followed byte by byte).
    for (std::size_t fill = 0; marker == 0xFF; ++fill) {
      const std::string next = readAt(fd, pos, 1);
      if (next.empty()) {
        h.walk = JpegHeader::Walk::CutShort;
        return h;
      }
      if (fill == kMaxFillBytes) return h;
      marker = static_cast<unsigned char>(next[0]);
      ++pos;
    }
    if (marker == 0xD9) {
      h.walk = JpegHeader::Walk::CutShort;  // ends before any image data
      return h;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    const std::string len = readAt(fd, pos, 2);
    if (len.size() < 2) {
      h.walk = JpegHeader::Walk::CutShort;
      return h;
    }
    const std::size_t length =
        static_cast<std::size_t>(static_cast<unsigned char>(len[0])) << 8 | static_cast<unsigned char>(len[1]);
    if (length < 2) return h;
    const std::uint64_t end = pos + length;
    if (end > h.size) {
      h.walk = JpegHeader::Walk::CutShort;
      return h;
    }
    if (marker == 0xDA) {
      h.walk = JpegHeader::Walk::Complete;
      h.dataStart = end;
      return h;
    }
    const std::size_t payload = length - 2;
    if (wantMetadata && marker == 0xE1 && h.xmp.empty() && payload > sizeof kXmpSignature) {
      const std::string data = readAt(fd, pos + 2, payload);
      if (data.compare(0, sizeof kXmpSignature, std::string_view(kXmpSignature, sizeof kXmpSignature)) == 0) {
        h.xmp = data.substr(sizeof kXmpSignature);
      }
    } else if (wantMetadata && marker == 0xED && payload > sizeof kPhotoshopSignature) {
      const std::string data = readAt(fd, pos + 2, payload);
      if (data.compare(0, sizeof kPhotoshopSignature,
                       std::string_view(kPhotoshopSignature, sizeof kPhotoshopSignature)) == 0) {
        h.photoshop += data.substr(sizeof kPhotoshopSignature);
      }
    }
    pos = end;
  }
  return h;
}

JpegHeader readJpegHeader(const std::string& path, bool wantMetadata) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  JpegHeader h = readJpegHeader(fd, wantMetadata);
  ::close(fd);
  return h;
}

// Whether the end marker (FF D9) stands in the last bytes of the file after `from`. Inside the
// image data a 0xFF byte is always followed by 0x00 or a restart code, so FF D9 there ends the
// data; what follows it (another picture, a maker's trailer) does not matter.
bool endMarkerInTail(int fd, std::uint64_t from, std::uint64_t size) {
  const std::uint64_t lowest = size - std::min(size - std::min(from, size), kMaxTailBytes);
  std::uint64_t end = size;
  char after = '\0';  // the first byte of the block read before (the one after this block)
  bool haveAfter = false;
  while (end > lowest) {
    const std::uint64_t start = std::max(lowest, end > kTailBlockBytes ? end - kTailBlockBytes : 0);
    const std::string block = readAt(fd, start, static_cast<std::size_t>(end - start));
    if (block.size() != end - start) return true;  // unreadable now: nothing to say about it
    if (haveAfter && !block.empty() && block.back() == '\xFF' && after == '\xD9') return true;
    if (block.find("\xFF\xD9") != std::string::npos) return true;
    if (!block.empty()) {
      after = block.front();
      haveAfter = true;
    }
    end = start;
  }
  return false;
}

// The namespace a prefix stands for at `node` (declared on it or an ancestor).
std::string namespaceOf(pugi::xml_node node, std::string_view prefix) {
  // The nearest declaration wins, as XML scoping requires. An undeclared prefix yields an empty
  // string, which matches no namespace sought here.
  const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    if (const pugi::xml_attribute a = node.attribute(declaration.c_str())) return a.value();
  }
  return {};
}

// Splits "prefix:local" (no prefix: empty).
std::pair<std::string_view, std::string_view> qualified(std::string_view name) {
  // "xmp:Rating" gives "xmp" and "Rating". Both views point into the argument's text, so that text
  // must outlive them.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// A rating text ("4", "4.0", "-1"); none unless a whole number 0-5.
std::optional<int> ratingFromText(std::string_view text) {
  const std::string value(text);
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(value.c_str(), &end);
  // The whole text must be consumed, so "4 stars" fails here; "4.5" and "-1" fail the next test.
  // errno is cleared beforehand because strtod sets it only on a range error.
  if (value.empty() || errno != 0 || end == value.c_str() || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  if (number < 0 || number > 5 || number != std::floor(number)) return std::nullopt;
  return static_cast<int>(number);
}

// xmp:Rating as an attribute of an rdf:Description or as an element, in the XMP namespace
// whatever its prefix.
std::optional<int> xmpRating(const std::string& packet) {
  if (packet.empty()) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(packet.data(), packet.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  std::optional<int> found;
  // Visits nodes in document order, and returning false ends the walk. The first Rating met
  // therefore decides, even when its text is no valid rating and the result is none.
  struct Walker : pugi::xml_tree_walker {
    std::optional<int>* out = nullptr;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      for (const pugi::xml_attribute a : node.attributes()) {
        const auto [prefix, local] = qualified(a.name());
        // An attribute without a prefix belongs to no namespace, even under a default xmlns, so it
        // is ruled out. An element without one does take the default, so the element test below
        // has no such condition.
        if (local == "Rating" && !prefix.empty() && namespaceOf(node, prefix) == kXmpNamespace) {
          *out = ratingFromText(a.value());
          return false;
        }
      }
      const auto [prefix, local] = qualified(node.name());
      if (local == "Rating" && namespaceOf(node, prefix) == kXmpNamespace) {
        *out = ratingFromText(node.text().get());
        return false;
      }
      return true;
    }
  } walker;
  walker.out = &found;
  doc.traverse(walker);
  return found;
}

bool sameAsciiCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `node` is the element `local` of namespace `ns`, whatever its prefix.
bool isElement(pugi::xml_node node, std::string_view ns, std::string_view local) {
  if (node.type() != pugi::node_element) return false;
  const auto [prefix, name] = qualified(node.name());
  return name == local && namespaceOf(node, prefix) == ns;
}

// The value of a language-alternative property: the "x-default" item of its rdf:Alt; the
// element's own text when it holds no rdf:Alt (a simple property written by older software).
// None when the rdf:Alt has no x-default item.
std::optional<std::string> langAltDefault(pugi::xml_node property) {
  for (const pugi::xml_node child : property.children()) {
    if (!isElement(child, kRdfNamespace, "Alt")) continue;
    for (const pugi::xml_node li : child.children()) {
      if (!isElement(li, kRdfNamespace, "li")) continue;
      if (sameAsciiCaseless(li.attribute("xml:lang").value(), "x-default")) return std::string(li.child_value());
    }
    return std::nullopt;
  }
  return std::string(property.child_value());
}

// dc:description of the packet, as an element or as an attribute of an rdf:Description.
std::optional<std::string> xmpDescription(const std::string& packet) {
  if (packet.empty()) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(packet.data(), packet.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  struct Walker : pugi::xml_tree_walker {
    std::optional<std::string> found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      for (const pugi::xml_attribute a : node.attributes()) {
        const auto [prefix, local] = qualified(a.name());
        if (local == "description" && !prefix.empty() && namespaceOf(node, prefix) == kDublinCoreNamespace) {
          found = a.value();
          return false;
        }
      }
      if (isElement(node, kDublinCoreNamespace, "description")) {
        found = langAltDefault(node);
        return false;
      }
      return true;
    }
  } walker;
  doc.traverse(walker);
  return walker.found;
}

// The caption of the IPTC data (IIM) held in the Photoshop resources of a JPEG.
struct IptcCaption {
  std::optional<std::string> caption;  // dataset 2:120 Caption-Abstract, as UTF-8
  // Whether the XMP may stand for the IPTC data: true unless a digest of the IPTC data is stored
  // and no longer matches it (software that knows no XMP changed the IPTC data after it).
  bool xmpInStep = true;
};

// One dataset of IPTC (IIM) data.
struct IimDataset {
  unsigned record = 0;
  unsigned number = 0;
  std::string_view value;
};
// The datasets of IPTC data: 0x1C, record, dataset number, size (two bytes; with the high bit set,
// the count of the bytes that follow and hold the size), value. Read until the data stops making
// sense.
std::vector<IimDataset> iimDatasets(std::string_view data) {
  std::vector<IimDataset> out;
  std::size_t at = 0;
  while (at + 5 <= data.size() && static_cast<unsigned char>(data[at]) == 0x1C) {
    IimDataset d;
    d.record = static_cast<unsigned char>(data[at + 1]);
    d.number = static_cast<unsigned char>(data[at + 2]);
    std::uint64_t size = static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + 3])) << 8 |
                         static_cast<unsigned char>(data[at + 4]);
    at += 5;
    if (size & 0x8000) {
      const std::size_t lengthBytes = size & 0x7FFF;
      if (lengthBytes > 4 || at + lengthBytes > data.size()) break;
      size = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) size = size << 8 | static_cast<unsigned char>(data[at + i]);
      at += lengthBytes;
    }
    if (size > data.size() - at) break;
    d.value = data.substr(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    out.push_back(d);
  }
  return out;
}

// Text in Windows-1252 (what "Latin-1" means in practice for IPTC data that names no character
// set) as UTF-8; the five bytes that code page leaves undefined are read as ISO 8859-1.
std::string latinAsUtf8(std::string_view text) {
  std::string out;
  iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Platform::UI::toUtf8(Platform::UI::toUtf16(text));
  std::string in(text);
  char* inp = in.data();
  std::size_t inLeft = in.size();
  std::array<char, 1024> buffer{};
  while (inLeft > 0) {
    char* outp = buffer.data();
    std::size_t outLeft = buffer.size();
    const std::size_t done = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
    out.append(buffer.data(), buffer.size() - outLeft);
    if (done == static_cast<std::size_t>(-1) && errno == EILSEQ) {
      const auto byte = static_cast<unsigned char>(*inp);  // undefined in the code page
      out += static_cast<char>(0xC0 | byte >> 6);
      out += static_cast<char>(0x80 | (byte & 0x3F));
      ++inp;
      --inLeft;
    } else if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      break;
    }
  }
  ::iconv_close(cd);
  return out;
}

// The MD5 digest of `data`; empty when it cannot be computed.
std::string md5Of(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

IptcCaption iptcCaption(std::string_view resources) {
  constexpr std::uint16_t kIptcResource = 0x0404;
  constexpr std::uint16_t kIptcDigestResource = 0x0425;
  std::optional<std::string_view> iptc;
  std::optional<std::string_view> digest;
  // Resource blocks: "8BIM", id (2), name (Pascal string padded to even), size (4), data (padded
  // to even).
  std::size_t at = 0;
  while (at + 6 < resources.size() && resources.compare(at, 4, "8BIM") == 0) {
    const std::uint16_t id = static_cast<std::uint16_t>(static_cast<unsigned char>(resources[at + 4]) << 8 |
                                                        static_cast<unsigned char>(resources[at + 5]));
    at += 6;
    const std::size_t nameLength = static_cast<unsigned char>(resources[at]);
    at += (nameLength + 2) & ~std::size_t(1);
    if (at + 4 > resources.size()) break;
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(resources[at + i]);
    at += 4;
    if (size > resources.size() - at) break;
    const std::string_view data = resources.substr(at, static_cast<std::size_t>(size));
    if (id == kIptcResource && !iptc) iptc = data;
    if (id == kIptcDigestResource && !digest) digest = data;
    at += static_cast<std::size_t>(size + (size & 1));
  }
  IptcCaption result;
  if (!iptc) return result;
  bool utf8 = false;
  for (const IimDataset& d : iimDatasets(*iptc)) {
    if (d.record == 1 && d.number == 90) utf8 = d.value == "\x1B%G";
    // Caption-Abstract may be given once only; of several, the last stands.
    if (d.record == 2 && d.number == 120) result.caption = std::string(d.value);
  }
  if (result.caption) {
    *result.caption = utf8 ? Platform::UI::toUtf8(Platform::UI::toUtf16(*result.caption)) : latinAsUtf8(*result.caption);
  }
  if (digest) result.xmpInStep = md5Of(*iptc) == *digest;
  return result;
}

// The EXIF ImageDescription (its bytes as stored, up to a NUL) and Rating of a JPEG, through the
// image library (read only).
void exifCaptionAndRating(const std::string& path, std::optional<std::string>* caption, std::optional<int>* rating) {
  if (NIFEXIF_IsExifFile(path.c_str(), nullptr, 0) != 1) return;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  NIFExifImageHandle handle;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &handle) != 0) {
    NIFEXIF_Close(&handle, nullptr);
    return;
  }
  if (type == NIFExifFileTypeExif) {
    ExifTagEntry description;
    if (caption && NIFEXIF_GetGenericTag(&handle, ExifTagLocationIFD0, kTagImageDescription, &description) == 0 &&
        description.value && description.valueSize() > 0) {
      const auto* bytes = reinterpret_cast<const char*>(description.value.get());
      *caption = std::string(bytes, strnlen(bytes, description.valueSize()));
    }
    ExifTagEntry stars;
    if (rating && NIFEXIF_GetGenericTag(&handle, ExifTagLocationIFD0, kTagRating, &stars) == 0 && stars.count > 0) {
      const std::int64_t value = stars.integerAt(0);
      if (value >= 0 && value <= 5) *rating = static_cast<int>(value);
    }
  }
  NIFEXIF_Close(&handle, nullptr);
}

// A lone byte E9, for example, comes back as the three bytes EF BF BD and so differs from the
// input.
bool isValidUtf8(std::string_view text) {
  // Valid exactly when the round trip through UTF-16 changes nothing (bad bytes become U+FFFD).
  return Platform::UI::toUtf8(Platform::UI::toUtf16(text)) == text;
}

// Of a picture's three descriptions, the one that stands, as the Metadata Working Group's
// guidance reads them: the EXIF ImageDescription unless it is empty or only spaces (a camera's
// blank); else the IPTC Caption-Abstract when there is no XMP description or when the IPTC data
// has changed since its stored digest (software that knows no XMP edited it); else the XMP
// dc:description. An EXIF text that is not UTF-8 is read as Windows-1252.
std::optional<std::string> describedCaption(const std::optional<std::string>& exif, const IptcCaption& iptc,
                                            const std::optional<std::string>& xmp) {
  if (exif && exif->find_first_not_of(' ') != std::string::npos) {
    return isValidUtf8(*exif) ? *exif : latinAsUtf8(*exif);
  }
  if (iptc.caption && (!xmp || !iptc.xmpInStep)) return iptc.caption;
  return xmp;
}

}  // namespace

std::string ItemsResult::errorText() const {
  std::string text;
  for (const std::string& e : errors) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  return text;
}

ItemsResult readItemList(const std::string& listPath) {
  const std::string name = printableName(listPath);
  struct stat st {};
  if (::stat(listPath.c_str(), &st) != 0) {
    return failure(fmt::format("cannot read the item list {}: {}", name, std::strerror(errno)));
  }
  // Checked before opening, since opening a FIFO could block, and st_size tells the content's
  // length only for a regular file.
  if (!S_ISREG(st.st_mode)) return failure(fmt::format("the item list {} is not a regular file", name));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxListBytes) {
    return failure(fmt::format("the item list {} is larger than {} bytes", name, kMaxListBytes));
  }
  std::ifstream in(listPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a failed open. An empty file gets past this point and is refused by the parser
  // instead.
  if (!in) return failure(fmt::format("cannot read the item list {}", name));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    return failure(fmt::format("the item list {} is not valid JSON (byte {}: {})", name, e.byte,
                               e.id == 101 ? "unexpected or ill-formed text" : "bad syntax"));
  }
  // Points into doc rather than copying the array, so doc must stay alive and unchanged through
  // the loop.
  const nlohmann::json* array = &doc;
  if (doc.is_object()) {
    const auto it = doc.find("items");
    if (it == doc.end()) return failure(fmt::format("the item list {} has no \"items\" array", name));
    array = &*it;
  }
  if (!array->is_array()) {
    return failure(fmt::format("the item list {} is neither an array nor an object with \"items\"", name));
  }
  const fs::path base = fs::path(listPath).parent_path();
  ItemsResult result;
  for (std::size_t i = 0; i < array->size(); ++i) {
    ExportItem item;
    const std::string error = readEntry((*array)[i], base, &item);
    // A bad entry does not end the loop, so one run reports the faults of all entries, numbered
    // from 1.
    if (!error.empty()) {
      result.errors.push_back(fmt::format("item {} of {} {}", i + 1, name, error));
      continue;
    }
    const std::string problem = checkItemFile(item.path, &item.kind);
    if (!problem.empty()) {
      result.errors.push_back(fmt::format("item {} of {}: {}: {}", i + 1, name, printableName(item.path), problem));
      continue;
    }
    result.items.push_back(std::move(item));
  }
  // All or nothing: one bad entry discards the good ones too, so a partial selection is never
  // exported.
  if (!result.ok()) result.items.clear();
  return result;
}

std::string checkItemFile(const std::string& path, MediaKind* kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR arises when a component in the middle of the path is a file, as in a.jpg/b.jpg.
    return errno == ENOENT || errno == ENOTDIR ? "no such file or folder" : std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const std::optional<std::string> head = headOf(path, 16);
  // errno still holds the reason from open, as headOf makes no further call once open has failed.
  // Keep other calls from coming between.
  if (!head) return std::strerror(errno);
  const MediaKind k = kindOfHead(*head);
  if (kind) *kind = k;
  if (k == MediaKind::Other) return st.st_size == 0 ? "an empty file, not a picture or movie" : "not a picture or movie";
  return {};
}

// A folder yields Other as well: it can be opened, but reading it fails and leaves an empty head.
MediaKind sniffMediaKind(const std::string& path) {
  const std::optional<std::string> head = headOf(path, 16);
  return head ? kindOfHead(*head) : MediaKind::Other;
}

ItemsResult itemsFromPaths(const std::vector<std::string>& paths) {
  ItemsResult result;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::vector<std::string> names;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code fileEc;
        if (it->is_regular_file(fileEc)) names.push_back(name);
      }
      if (ec) {
        result.errors.push_back(fmt::format("cannot read the folder {}: {}", printableName(path), ec.message()));
        continue;
      }
      std::sort(names.begin(), names.end());
      std::size_t others = 0;
      std::string firstOther;
      for (const std::string& name : names) {
        const std::string file = (fs::path(path) / name).string();
        ExportItem item;
        item.path = file;
        const std::optional<std::string> head = headOf(file, 16);
        if (head) {
          item.kind = kindOfHead(*head);
          if (item.kind == MediaKind::Other) {
            if (others++ == 0) firstOther = name;
            continue;
          }
        }
        // Unreadable now: kept, so that its turn names it and counts it as not uploaded.
        result.items.push_back(std::move(item));
      }
      if (others) {
        result.notes.push_back(fmt::format("{}: {} left out (\"{}\"{})", printableName(path),
                                           others == 1 ? std::string("1 file that is not a picture or movie")
                                                       : fmt::format("{} files that are not pictures or movies", others),
                                           printableName(firstOther), others == 1 ? "" : ", ..."));
      }
      continue;
    }
    ExportItem item;
    item.path = path;
    const std::string problem = checkItemFile(path, &item.kind);
    if (!problem.empty()) {
      result.errors.push_back(fmt::format("{}: {}", printableName(path), problem));
      continue;
    }
    result.items.push_back(std::move(item));
  }
  if (!result.ok()) result.items.clear();
  return result;
}

void readEmbeddedMetadata(ExportItem& item) {
  if (item.kind != MediaKind::Picture) return;
  const bool wantCaption = !item.caption && !item.title;
  const bool wantRating = !item.rating;
  if (!wantCaption && !wantRating) return;
  std::optional<std::string> exif;
  std::optional<int> rating;
  exifCaptionAndRating(item.path, wantCaption ? &exif : nullptr, wantRating ? &rating : nullptr);
  const JpegHeader header = readJpegHeader(item.path, true);
  if (wantRating) {
    // XMP first: a photo manager writes it there and may leave an older EXIF value behind.
    if (const std::optional<int> xmp = xmpRating(header.xmp)) rating = xmp;
    item.rating = rating;
  }
  if (wantCaption) {
    std::optional<std::string> caption = describedCaption(exif, iptcCaption(header.photoshop), xmpDescription(header.xmp));
    // A NUL ends the text, as it does in EXIF; no caption is sent that is only white space.
    if (caption) caption->resize(std::min(caption->size(), caption->find('\0')));
    if (caption && caption->find_first_not_of(" \t\r\n") != std::string::npos) item.caption = std::move(caption);
  }
}

std::string damagedPictureReason(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  const JpegHeader header = readJpegHeader(fd, false);
  std::string reason;
  if (header.walk == JpegHeader::Walk::CutShort) {
    reason = "the JPEG data stops before the picture itself";
  } else if (header.walk == JpegHeader::Walk::Complete && !endMarkerInTail(fd, header.dataStart, header.size)) {
    reason = "the JPEG data stops short (it has no end marker)";
  }
  ::close(fd);
  return reason;
}

std::optional<std::string> captionFor(const ExportItem& item) {
  // An empty caption still counts as present, so the title is not used in its place.
  if (item.caption) return textAsUtf8(*item.caption);
  if (item.title) return textAsUtf8(*item.title);
  return std::nullopt;
}

std::string textAsUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  const char* codeset = ::nl_langinfo(CODESET);
  // UTF-8 is skipped because the text has just failed as UTF-8, and the ASCII codeset because it
  // cannot convert bytes above 7F.
  if (codeset && *codeset && std::strcmp(codeset, "UTF-8") != 0 && std::strcmp(codeset, "ANSI_X3.4-1968") != 0) {
    iconv_t cd = ::iconv_open("UTF-8", codeset);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string in(text);
      // Four bytes is the longest UTF-8 form of a character, hence four per input byte. For one
      // Latin-1 byte E9 the buffer holds 8; iconv writes C3 A9, leaves 6 unused, and the resize
      // below keeps 2.
      std::string out(in.size() * 4 + 4, '\0');
      char* inp = in.data();
      std::size_t inLeft = in.size();
      char* outp = out.data();
      std::size_t outLeft = out.size();
      const std::size_t done = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
      ::iconv_close(cd);
      // Text converted only in part is not used; it goes to the replacement at the end, which
      // starts again from the original bytes.
      if (done != static_cast<std::size_t>(-1) && inLeft == 0) {
        out.resize(out.size() - outLeft);
        if (isValidUtf8(out)) return out;
      }
    }
  }
  return Platform::UI::toUtf8(Platform::UI::toUtf16(text));
}

std::string printableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // char may be signed, and a byte above 7F would then compare as less than 0x20 and be escaped.
    // Unsigned, such bytes are kept, so UTF-8 names stay readable.
    const auto u = static_cast<unsigned char>(c);
    // Doubling the backslash keeps the output unambiguous: a real newline prints as \n, a
    // backslash followed by n as \\n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace gallery_export
