/*
 * Turns path arguments or a JSON list into checked export items, then fills gaps in their captions
 * and ratings from the files themselves. Both gatherers collect every error they meet and hand
 * back no items if there was one, so a caller gets a complete selection or the reasons. They judge
 * a file by its first 16 bytes. Embedded metadata is read by a separate call on an item already
 * gathered, because it depends on the kind found and on what the list supplied. Names placed in
 * messages pass through printableName, captions through textAsUtf8.
 */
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

// The XMP packet of a JPEG's APP1 segment; empty when there is none or the file is not a JPEG.
std::string xmpPacketOf(const std::string& path) {
  // Walks the segments from the start of the file, skipping by their lengths, until the XMP
  // signature is met or the image data begins.
  std::ifstream in(path, std::ios::binary);
  unsigned char soi[2] = {};
  if (!in.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8) return {};
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    int marker = in.get();
    if (marker != 0xFF) return {};
    while (marker == 0xFF) marker = in.get();  // fill bytes
    // This must precede the length read: after the scan marker comes compressed data, which cannot
    // be walked as segments. EOF inside the fill bytes also ends here.
    if (marker == EOF || marker == 0xDA || marker == 0xD9) return {};  // image data or the end
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    unsigned char len[2] = {};
    if (!in.read(reinterpret_cast<char*>(len), 2)) return {};
    // The length is big-endian and includes its own two bytes: 00 10 means 16, so 14 bytes of
    // payload follow. A value below 2 would make the unsigned subtraction wrap around.
    const std::size_t length = static_cast<std::size_t>(len[0]) << 8 | len[1];
    if (length < 2) return {};
    const std::size_t payload = length - 2;
    if (marker == 0xE1 && payload > sizeof kXmpSignature) {
      std::string data(payload, '\0');
      if (!in.read(data.data(), static_cast<std::streamsize>(payload))) return {};
      // EXIF data also travels in APP1, so a segment with another signature is passed over. The
      // stream already stands at the next marker, hence no seek before continuing.
      if (data.compare(0, sizeof kXmpSignature, std::string_view(kXmpSignature, sizeof kXmpSignature)) == 0) {
        return data.substr(sizeof kXmpSignature);
      }
      continue;
    }
    in.seekg(static_cast<std::streamoff>(payload), std::ios::cur);
    if (!in) return {};
  }
  return {};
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

// The EXIF ImageDescription and Rating of a JPEG, through the image library (read only).
void exifCaptionAndRating(const std::string& path, std::optional<std::string>* caption, std::optional<int>* rating) {
  // A null caption or rating pointer means the caller does not want that value. The targets are
  // written only when a usable value is found.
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
      // strnlen keeps the read within the tag's bytes when no NUL ends them, and cuts the text at
      // the first NUL when one does.
      std::string text(bytes, strnlen(bytes, description.valueSize()));
      // Cameras fill the tag with spaces when there is no description.
      if (text.find_first_not_of(' ') != std::string::npos) *caption = textAsUtf8(text);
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
    // A path that stat cannot reach falls through to checkItemFile, which words the reason.
    // Duplicate arguments are kept as separate items, and a folder without pictures or movies adds
    // no error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::vector<std::string> names;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code fileEc;
        if (it->is_regular_file(fileEc)) names.push_back(name);
      }
      // Covers both a failed open and a failure midway, so a partly listed folder is an error
      // instead of a silently shorter selection.
      if (ec) {
        result.errors.push_back(fmt::format("cannot read the folder {}: {}", printableName(path), ec.message()));
        continue;
      }
      // Directory order is unspecified; sorting makes the order repeatable. By bytes, "B.jpg"
      // comes before "a.jpg".
      std::sort(names.begin(), names.end());
      std::size_t others = 0;
      std::string firstOther;
      for (const std::string& name : names) {
        const std::string file = (fs::path(path) / name).string();
        // The initialisers follow the field order of ExportItem, so a new field there must be
        // matched here. Picture remains the kind when the head cannot be read.
        ExportItem item{file, {}, {}, {}, {}, MediaKind::Picture};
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
        // Three such files, the first a.txt, give: 3 files that are not pictures or movies left
        // out ("a.txt", ...).
        result.notes.push_back(fmt::format("{}: {} left out (\"{}\"{})", printableName(path),
                                           others == 1 ? std::string("1 file that is not a picture or movie")
                                                       : fmt::format("{} files that are not pictures or movies", others),
                                           printableName(firstOther), others == 1 ? "" : ", ..."));
      }
      continue;
    }
    ExportItem item{path, {}, {}, {}, {}, MediaKind::Picture};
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
  // A title also suppresses the embedded caption. captionFor prefers caption to title, so filling
  // it in would override the title given in the list.
  const bool wantCaption = !item.caption && !item.title;
  // A rating of 0 from the list is a value like the others and is not replaced.
  const bool wantRating = !item.rating;
  if (!wantCaption && !wantRating) return;
  std::optional<std::string> caption;
  std::optional<int> rating;
  exifCaptionAndRating(item.path, wantCaption ? &caption : nullptr, wantRating ? &rating : nullptr);
  if (wantRating) {
    // XMP first: a photo manager writes it there and may leave an older EXIF value behind.
    if (const std::optional<int> xmp = xmpRating(xmpPacketOf(item.path))) rating = xmp;
    // When xmpRating finds nothing valid, the EXIF value, if there is one, stands.
    item.rating = rating;
  }
  if (wantCaption && caption) item.caption = caption;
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
