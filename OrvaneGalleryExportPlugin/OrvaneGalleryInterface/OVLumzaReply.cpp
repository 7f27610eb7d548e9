// Reply interpretation: the end of a request (handleStreamComplete), the reading of every
// posting state's reply into the client's fields, and the report.
#include <string.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "OVLumzaStatus.h"
#include "OVLumzaTrace.h"
#include "OVLumzaUpload.h"
#include "OVXMLReplyTree.h"
#include "OVXMLSearch.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"

using OVTrace::debugf;
using OVTrace::logLine;

namespace {

// The reply is read through the parsed document in place (OVXMLSearch::XMLView); only the
// service locator, which needs attributes, and the debug dump use the copied tree. Both follow
// the same search rules (OVXMLSearch.h).
using OVXMLSearch::CopiedTree;
using OVXMLSearch::XMLView;
// Tree can't be deduced through this alias, so calls to the helpers below must name the tree type,
// as in findAnywhere<XMLView>(root, "status").
template <typename Tree>
using NodeOf = typename Tree::Node;

// The first node named `name` (ignoring case) anywhere below and including `node`.
template <typename Tree>
NodeOf<Tree> findAnywhere(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::search<Tree>(node, name, false, true, true);
}
// The node found goes to value() unchecked, a null one included; callers tell a missing field only
// by the empty optional.
template <typename Tree>
std::optional<std::string> valueAnywhere(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::value<Tree>(findAnywhere<Tree>(node, name));
}
// The value of a direct child named `name`.
template <typename Tree>
std::optional<std::string> childValue(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::value<Tree>(OVXMLSearch::search<Tree>(node, name, false, true, false));
}
template <typename Tree>
std::vector<NodeOf<Tree>> children(const NodeOf<Tree>& node, std::string_view name) {
  std::vector<NodeOf<Tree>> out;
  OVXMLSearch::collect<Tree>(node, name, false, true, 0, &out);
  return out;
}

// A node without attributes and a node lacking this one both give nullopt, which compares unequal
// to any string. Callers can therefore write attribute(service, "family") == "xmi" without a
// separate presence test.
std::optional<std::string> attribute(const OVXMLNode* node, const char* name) {
  const auto attributes = getXMLTreeAttributes(node);
  if (!attributes) return std::nullopt;
  auto it = attributes->find(name);
  if (it == attributes->end()) return std::nullopt;
  return it->second;
}

// The album list, read in the walk that checks the parse (pre-order, as the search rules go),
// seeing the nodes as the view does: character data as its text and reference pieces, the XML
// declaration not at all. The album set is the first node named "album_set"; each of its children
// named "album" is an album. A field other than the date parts is the first direct child of the
// album whose text names it, a date part ("month", "day", "year") the first node of its name in
// pre-order below the album: the nodes that a search per name finds. A field's value is what its
// direct children give (text and references), read as they pass; a field whose node has no
// children stays absent. Albums whose "sample" is "true" are left out
// of the list and kept aside (leftOutSampleAlbums()).
using AlbumField = OVAlbumRecord::Field;

// A name the reader looks for, as a pattern of 16 bytes compared with as many bytes of a node's
// text loaded at once: the key's letters in either case (a letter's case bit is set in the text
// before the comparison), its other bytes exactly, then the NUL that ends the text; the bytes
// after that are not looked at.
struct KeyPattern {
  static constexpr std::size_t kBytes = 16;
  std::array<unsigned char, kBytes> want{};
  std::array<unsigned char, kBytes> fold{};  // 0x20 where the key has a letter
  std::array<unsigned char, kBytes> mask{};  // 0xFF over the key and its NUL
  std::size_t length = 0;

  constexpr explicit KeyPattern(std::string_view key) : length(key.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      want[i] = c;
      fold[i] = c >= 'a' && c <= 'z' ? 0x20 : 0;
      mask[i] = 0xFF;
    }
    mask[key.size()] = 0xFF;  // the text's NUL; want and fold stay 0
  }
};

// The bytes at p as words (any byte order: pattern and text are loaded the same way).
struct Words {
  uint64_t w[2];
  static Words at(const void* p) {
    Words out;
    std::memcpy(out.w, p, sizeof out.w);
    return out;
  }
};

// A node's text as the walk meets it: an element's name or a node's value, ending in NUL, or a
// piece of character data of known length; in the reply's bytes either way, which end at `end`.
// Compared without measuring it first.
struct NodeText {
  static constexpr std::size_t kToNul = std::string_view::npos;
  const char* chars;
  std::size_t length = kToNul;
  const char* end = nullptr;  // of the reply's bytes

  std::string_view view() const {
    return length == kToNul ? std::string_view(chars) : std::string_view(chars, length);
  }
  // Whether the text is the pattern's key in any ASCII letter case.
  bool names(const KeyPattern& key) const {
    if (length != kToNul && length != key.length) return false;
    // An empty text may be a string of pugixml's own, outside the reply's bytes: not loaded.
    if (chars[0] == '\0') return false;
    if (end - chars < static_cast<std::ptrdiff_t>(KeyPattern::kBytes)) {
      // Near the end of the reply: byte by byte (a NUL in the text differs from every letter).
      for (std::size_t i = 0; i < key.length; ++i) {
        if (length != kToNul && i >= length) return false;
        if (static_cast<unsigned char>(Platform::asciiLower(chars[i])) != key.want[i]) return false;
      }
      return length != kToNul || chars[key.length] == '\0';
    }
    const Words text = Words::at(chars);
    const Words want = Words::at(key.want.data());
    const Words fold = Words::at(key.fold.data());
    Words mask = Words::at(key.mask.data());
    if (length != kToNul) {
      // A piece: its length is known, and the byte after it is the reply's next, not a NUL.
      std::array<unsigned char, KeyPattern::kBytes> bytes = key.mask;
      bytes[key.length] = 0;
      mask = Words::at(bytes.data());
    }
    return (((text.w[0] | fold.w[0]) & mask.w[0]) == want.w[0]) &
           (((text.w[1] | fold.w[1]) & mask.w[1]) == want.w[1]);
  }
};

constexpr auto kFieldPatterns = [] {
  std::array<KeyPattern, OVAlbumRecord::kFieldCount> patterns{
      KeyPattern(OVAlbumRecord::kKeys[0]),  KeyPattern(OVAlbumRecord::kKeys[1]),
      KeyPattern(OVAlbumRecord::kKeys[2]),  KeyPattern(OVAlbumRecord::kKeys[3]),
      KeyPattern(OVAlbumRecord::kKeys[4]),  KeyPattern(OVAlbumRecord::kKeys[5]),
      KeyPattern(OVAlbumRecord::kKeys[6]),  KeyPattern(OVAlbumRecord::kKeys[7]),
      KeyPattern(OVAlbumRecord::kKeys[8]),  KeyPattern(OVAlbumRecord::kKeys[9]),
      KeyPattern(OVAlbumRecord::kKeys[10]), KeyPattern(OVAlbumRecord::kKeys[11])};
  return patterns;
}();
static_assert(OVAlbumRecord::kFieldCount == 12, "one pattern per album field");
constexpr KeyPattern kAlbumSetPattern("album_set");
constexpr KeyPattern kAlbumPattern("album");

// The one field a text can name, told by its first, second and seventh bytes (any letter case):
// the field is the first letter's, or its other one when the second letter is the one given;
// "thumb_..." by the seventh. Tables, not a switch: the letters of a reply's names come in no
// order a branch can foresee.
struct FieldGuess {
  std::array<uint8_t, 256> first{};   // by the first byte
  std::array<uint8_t, 256> other{};   // by the first byte: the field when the second matches
  std::array<char, 256> second{};     // by the first byte: the second letter for `other`
  std::array<uint8_t, 256> thumb{};   // by the seventh byte of "thumb_..."
};
constexpr FieldGuess kFieldGuess = [] {
  FieldGuess g{};
  for (auto& f : g.first) f = OVAlbumRecord::kFieldCount;
  for (auto& f : g.other) f = OVAlbumRecord::kFieldCount;
  for (auto& f : g.thumb) f = OVAlbumRecord::kFieldCount;
  auto both = [](std::array<uint8_t, 256>& table, char c, AlbumField f) {
    table[static_cast<unsigned char>(c)] = f;
    table[static_cast<unsigned char>(c - 'a' + 'A')] = f;
  };
  both(g.first, 'c', OVAlbumRecord::kClickURL);
  both(g.other, 'c', OVAlbumRecord::kCollectionID);
  both(g.first, 'd', OVAlbumRecord::kDescription);
  both(g.other, 'd', OVAlbumRecord::kDay);
  both(g.first, 'g', OVAlbumRecord::kGUID);
  both(g.first, 'm', OVAlbumRecord::kMonth);
  both(g.first, 's', OVAlbumRecord::kSample);
  both(g.first, 'y', OVAlbumRecord::kYear);
  both(g.first, 't', OVAlbumRecord::kFieldCount);  // by the seventh byte
  both(g.other, 't', OVAlbumRecord::kTitle);
  for (char c : {'c', 'd', 't'}) {
    const char second = c == 'c' ? 'o' : c == 'd' ? 'a' : 'i';
    g.second[static_cast<unsigned char>(c)] = second;
    g.second[static_cast<unsigned char>(c - 'a' + 'A')] = second;
  }
  both(g.thumb, 'u', OVAlbumRecord::kThumbURL);
  both(g.thumb, 'w', OVAlbumRecord::kThumbWidth);
  both(g.thumb, 'h', OVAlbumRecord::kThumbHeight);
  return g;
}();

// The field a node's text names (ASCII letters in any case), kFieldCount for none: guessed from
// its letters, then compared once.
AlbumField albumField(const NodeText& text) {
  if (text.length == 0 || text.chars[0] == '\0') return OVAlbumRecord::kFieldCount;
  // The bytes of the guess, as far as the reply goes (past the text they only guess).
  auto at = [&](std::ptrdiff_t i) { return i < text.end - text.chars ? text.chars[i] : '\0'; };
  const auto first = static_cast<unsigned char>(text.chars[0]);
  auto guess = static_cast<AlbumField>(kFieldGuess.first[first]);
  if (Platform::asciiLower(at(1)) == kFieldGuess.second[first]) {
    guess = static_cast<AlbumField>(kFieldGuess.other[first]);
  } else if (Platform::asciiLower(text.chars[0]) == 't') {
    guess = static_cast<AlbumField>(kFieldGuess.thumb[static_cast<unsigned char>(at(6))]);
  }
  return guess != OVAlbumRecord::kFieldCount && text.names(kFieldPatterns[guess]) ? guess
                                                                                 : OVAlbumRecord::kFieldCount;
}

// Walked along with the parse's checks; the list it reads goes to the caller's list only when the
// reply is read (parsed, checked and successful) and has an album set.
class AlbumListReader : public OVXMLReplyReader<AlbumListReader> {
 public:
  // The values read from a reply are never longer than the reply: room for them is made once.
  explicit AlbumListReader(std::size_t replySize) { filling_.values->reserve(replySize); }

  bool visit(const pugi::xml_node& node, int d) {
    if (setDepth_ >= 0 && d <= setDepth_) return false;  // past the album set: done
    switch (node.type()) {
      case pugi::node_element: {
        // The element, then the character data it holds as its first child.
        if (!see(d, kOVXMLNodeTypeElement, whole(node.name()), false)) return false;
        const char* embedded = node.value();
        if (*embedded == '\0') return true;
        // The common case, an album field's value held in its element, read in one go.
        if (open_ > 0 && fields_[open_ - 1].depth == d) {
          fieldValue(embedded);
          return true;
        }
        return pieces(d + 1, embedded);
      }
      case pugi::node_pcdata: return pieces(d, node.value());
      case pugi::node_pi: return see(d, kOVXMLNodeTypeProcessingInstruction, whole(node.name()), false);
      case pugi::node_cdata: return see(d, kOVXMLNodeTypeCDATASection, whole(node.value()), false);
      case pugi::node_comment: return see(d, kOVXMLNodeTypeComment, whole(node.value()), false);
      case pugi::node_doctype: return see(d, kOVXMLNodeTypeDocumentType, whole(node.value()), false);
      default: return true;  // the XML declaration is not a node of the reply
    }
  }

  // Ends the album under way and, when the reply had an album set, gives the list read to
  // `albums` and the sample albums left out of it to `samples`, in place of what they held.
  void finish(OVAlbumList* albums, OVAlbumList* samples) {
    endAlbum();
    if (setDepth_ < 0) return;
    if (albums != nullptr) albums->swap(albums_);
    samples->swap(samples_);
  }

 private:
  // Character data at depth d: its pieces, split as the view splits them (the parse has checked
  // that every '&' starts a well-formed reference ending in ';').
  bool pieces(int d, const char* p) {
    while (*p != '\0') {
      const char* amp = strchrnul(p, '&');
      if (amp > p && !piece(d, kOVXMLNodeTypeText, p, amp)) return false;
      if (*amp == '\0') return true;
      const char* semi = strchrnul(amp + 1, ';');
      if (*semi == '\0') return piece(d, kOVXMLNodeTypeText, amp, semi);
      if (!piece(d, kOVXMLNodeTypeEntityReference, amp + 1, semi)) return false;
      p = semi + 1;
    }
    return true;
  }
  bool piece(int d, OVXMLNodeType type, const char* begin, const char* end) {
    return see(d, type, {begin, static_cast<std::size_t>(end - begin), textEnd()}, true);
  }
  NodeText whole(const char* text) const { return {text, NodeText::kToNul, textEnd()}; }

  // The pieces of the character data that the field just opened holds as its first child: what
  // they give goes to its value, and while date parts are missing each piece is also looked at
  // as one (pieces are no album's direct children, and have no children themselves).
  void fieldValue(const char* p) {
    OpenField& field = fields_[open_ - 1];
    field.any = true;
    std::string* value = field.date < 0 ? filling_.values.get() : &dates_[field.date].value;
    while (*p != '\0') {
      const char* run = p;
      p = nulOrAmpersand(p);
      if (p > run) {
        value->append(run, static_cast<std::size_t>(p - run));
        if (missingDates_ > 0) seeDatePart({run, static_cast<std::size_t>(p - run), textEnd()});
      }
      if (*p == '\0') return;
      const char* name = ++p;  // the parse has checked that a ';' ends the reference
      while (*p != '\0' && *p != ';') ++p;
      const NodeText reference{name, static_cast<std::size_t>(p - name), textEnd()};
      OVXMLSearch::appendValueOf(kOVXMLNodeTypeEntityReference, reference.view(), value);
      if (missingDates_ > 0) seeDatePart(reference);
      if (*p == ';') ++p;
    }
  }
  // The first NUL or '&' at or after p, looked for eight bytes at a time while the reply's bytes
  // go on.
  const char* nulOrAmpersand(const char* p) const {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    constexpr uint64_t kAmpersands = kOnes * static_cast<unsigned char>('&');
    while (textEnd() - p >= static_cast<std::ptrdiff_t>(sizeof(uint64_t))) {
      uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      // The lowest flagged byte of each is the first zero byte of the word (or of its XOR with
      // '&'s); bytes above it may be flagged too, which does not matter.
      const uint64_t other = word ^ kAmpersands;
      const uint64_t found = ((word - kOnes) & ~word & kHighs) | ((other - kOnes) & ~other & kHighs);
      if constexpr (std::endian::native == std::endian::little) {
        if (found != 0) return p + (std::countr_zero(found) >> 3);
      } else {
        if (found != 0) {
          while (*p != '\0' && *p != '&') ++p;
          return p;
        }
      }
      p += sizeof word;
    }
    // The last bytes of the reply, one by one (its last is a NUL).
    while (*p != '\0' && *p != '&') ++p;
    return p;
  }

  // A piece of character data below the album's direct children, as a date part.
  void seeDatePart(const NodeText& text) {
    if (text.length < 3 || text.length > 5) return;
    const int date = dateIndex(albumField(text));
    if (date < 0 || dates_[date].found) return;
    dates_[date].found = true;
    --missingDates_;
  }

  // One node of the view at depth d; a piece of character data has no children. False ends the
  // walk.
  bool see(int d, OVXMLNodeType type, const NodeText& text, bool isPiece) {
    if (albumDepth_ >= 0 && d > albumDepth_) {
      inAlbum(d, type, text, isPiece);
      return true;
    }
    if (setDepth_ < 0) {
      if (!text.names(kAlbumSetPattern)) return true;
      setDepth_ = d;
      return !isPiece;  // a piece has no children: an empty set
    }
    if (d == setDepth_ + 1) {
      endAlbum();
      if (text.names(kAlbumPattern)) albumDepth_ = d;
    }
    // Otherwise below a child of the set that is no album.
    return true;
  }

  // A node below the album under way.
  void inAlbum(int d, OVXMLNodeType type, const NodeText& text, bool isPiece) {
    // The fields whose subtrees have ended; then what the node gives to the value of the field
    // it is a direct child of (only the innermost open field can have it as a direct child).
    while (open_ > 0 && fields_[open_ - 1].depth >= d) close(fields_[--open_]);
    if (open_ > 0 && fields_[open_ - 1].depth == d - 1) {
      OpenField& parent = fields_[open_ - 1];
      parent.any = true;
      if (type == kOVXMLNodeTypeText || type == kOVXMLNodeTypeEntityReference) {
        OVXMLSearch::appendValueOf(type, text.view(),
                                   parent.date < 0 ? filling_.values.get() : &dates_[parent.date].value);
      }
    }
    // The node as a field.
    const bool direct = d == albumDepth_ + 1;
    if (!direct && missingDates_ == 0) return;
    const AlbumField field = albumField(text);
    if (field == OVAlbumRecord::kFieldCount) return;
    const int date = dateIndex(field);
    if (date >= 0) {
      DatePart& part = dates_[date];
      if (part.found) return;
      part.found = true;
      --missingDates_;
      if (!isPiece) fields_[open_++] = {d, static_cast<int8_t>(date), false};
    } else if (direct && (direct_ & (1u << field)) == 0) {
      direct_ = static_cast<uint16_t>(direct_ | (1u << field));
      if (!isPiece) {
        directField_ = field;
        filling_.begin(field);
        fields_[open_++] = {d, -1, false};
      }
    }
  }

  // A field whose node's children are passing: the album's direct field (date -1) or a date part.
  // Open fields nest, the innermost last; there are at most four (one direct, three dates).
  struct OpenField {
    int depth;
    int8_t date;
    bool any;  // it has had a child
  };
  struct DatePart {
    bool found = false;
    bool complete = false;  // its children have passed, and there was one
    std::string value;
  };
  static int dateIndex(AlbumField field) {
    switch (field) {
      case OVAlbumRecord::kMonth: return 0;
      case OVAlbumRecord::kDay: return 1;
      case OVAlbumRecord::kYear: return 2;
      default: return -1;
    }
  }
  static constexpr AlbumField kDateFields[3] = {OVAlbumRecord::kMonth, OVAlbumRecord::kDay,
                                                OVAlbumRecord::kYear};

  void close(const OpenField& field) {
    if (field.date >= 0) {
      dates_[field.date].complete = field.any;
    } else if (field.any) {
      filling_.end(directField_);
    }
  }

  void endAlbum() {
    if (albumDepth_ < 0) return;
    while (open_ > 0) close(fields_[--open_]);
    for (std::size_t i = 0; i < 3; ++i) {
      DatePart& part = dates_[i];
      if (part.complete) {
        filling_.begin(kDateFields[i]);
        filling_.values->append(part.value);
        filling_.end(kDateFields[i]);
      }
      part.found = part.complete = false;
      part.value.clear();
    }
    const uint32_t sample = 1u << OVAlbumRecord::kSample;
    const bool isSample =
        (filling_.present & sample) != 0 && filling_.value(OVAlbumRecord::kSample) == "true";
    (isSample ? samples_ : albums_).push_back(OVAlbumRecord::adopt(filling_));
    filling_.reset();
    direct_ = 0;
    missingDates_ = 3;
    albumDepth_ = -1;
  }

  OVAlbumList albums_;
  OVAlbumList samples_;  // left out of the list
  int setDepth_ = -1;    // the album set's depth once found
  int albumDepth_ = -1;  // the album under way's depth, -1 for none
  OVAlbumRecord::Filling filling_;
  uint16_t direct_ = 0;  // the direct fields found so far, one bit each
  AlbumField directField_ = OVAlbumRecord::kFieldCount;  // the one open, if any
  OpenField fields_[4] = {};
  int open_ = 0;
  DatePart dates_[3];
  int missingDates_ = 3;
};

// Merges the addresses of the usable services into `urls`: keys the reply doesn't mention keep
// their earlier value. Sites are read in document order into the same map, so where two of them
// supply a key, the later one wins, even if it does so with a general address over a specific one.
void readServiceLocator(const OVXMLNode* root, OVURLDictionary* urls) {
  const OVXMLNode* sites = findAnywhere<CopiedTree>(root, "sites");
  if (sites == nullptr) return;
  static constexpr std::pair<const char*, const char*> kXMI[] = {
      {"login", kPartnerLoginXMI_URLString},       {"query", kPartnerQueryXMI_URLString},
      {"upload", kPartnerUploadXMI_URLString},     {"config", kPartnerConfigXMI_URLString},
      {"purchase", kPartnerPurchaseXMI_URLString}, {"smart_transfer", kSmartCopyXMI_URLString}};
  static constexpr std::pair<const char*, const char*> kWeb[] = {
      {"home", kHome_URLStringKey},
      {"tos", kTOS_URLStringKey},
      {"premium_intro", kPremium_Intro_URLStringKey},
      {"forgot_pass", kForgotPasswordURL},
      {"nmi", kNMI_URLStringKey},
      {"gen_val_prop", kGeneric_Value_Prop_URLStringKey},
      {"email_val_prop", kEmail_Value_Prop_URLStringKey},
      {"pub_val_prop", kPublish_Value_Prop_URLStringKey},
      {"returning_member", kReturning_Member_URLStringKey}};
  for (const OVXMLNode* site : children<CopiedTree>(sites, "site")) {
    const auto siteAttributes = getXMLTreeAttributes(site);
    // Only these two status values rule a site out; a site with no status is read. Services are
    // treated more strictly below: without a status they are passed over.
    if (siteAttributes && !siteAttributes->empty()) {
      auto st = siteAttributes->find("status");
      if (st != siteAttributes->end() && (st->second == "not_deployed" || st->second == "unknown")) {
        continue;
      }
    }
    const OVXMLNode* services = findAnywhere<CopiedTree>(site, "services");
    if (services == nullptr) continue;
    const auto list = children<CopiedTree>(services, "service");
    // A service that is "down" still has its address recorded; being down doesn't remove it from
    // the map.
    auto usable = [](const std::optional<std::string>& status) {
      return status && (*status == "live" || *status == "down");
    };
    // The general XMI service goes first, as the default for the six XMI keys, and the second pass
    // then overwrites single keys. With a "not_specified" address A and an "upload" address B, the
    // keys all become A and then upload becomes B. In the opposite order A would wipe out B.
    for (const OVXMLNode* service : list) {
      const auto uri = childValue<CopiedTree>(service, "uri");
      if (attribute(service, "family") == "xmi" && usable(attribute(service, "status")) &&
          attribute(service, "type") == "not_specified" && uri) {
        for (const auto& [type, key] : kXMI) (*urls)[key] = *uri;
      }
    }
    // A type found in neither table changes nothing, and of two services with the same family and
    // type the later one counts.
    for (const OVXMLNode* service : list) {
      if (!usable(attribute(service, "status"))) continue;
      const auto type = attribute(service, "type");
      const auto uri = childValue<CopiedTree>(service, "uri");
      if (!type || !uri) continue;
      const auto family = attribute(service, "family");
      if (family == "xmi") {
        for (const auto& [t, key] : kXMI) {
          if (*type == t) (*urls)[key] = *uri;
        }
      } else if (family == "web") {
        for (const auto& [t, key] : kWeb) {
          if (*type == t) (*urls)[key] = *uri;
        }
      }
    }
  }
}

}  // namespace

// Reached at the end of the stream, and also from handleStreamError() for a 407 or for a 200 whose
// body broke off. It leaves by one of three ways: a re-post is under way, interpretReply() has
// started another request, or the outcome is reported.
void OVLumzaUpload::handleStreamComplete() {
  enterPhase(Phase::Interpreting, "reply complete");
  // 1. The HTTP status.
  Platform::HttpStream* stream = engine_.readStream.get();
  const bool haveHeader = stream && stream->responseHeaderReceived();
  // Copied out of the stream here because entering Reposting drops the stream, after which
  // `stream` must not be used. Without a header the code is 0, which takes the path of any other
  // status that isn't 200.
  const int statusCode = haveHeader ? stream->responseStatusCode() : 0;
  if (haveHeader) {
    debugf("in handleStreamComplete. statusCode = {}.\n", statusCode);
    debugf("in handleStreamComplete. statusLine = {}.\n", stream->responseStatusLine());
  } else {
    debugf("Nil responseHeader.");
  }
  // The first post counts as one try and transport retries share the counter. With a limit of 2, a
  // first 407 is answered by a re-post, which raises the count to 2, and a second 407 falls
  // through to the ordinary handling.
  if (statusCode == 407 && engine_.timesTriedToPost < engine_.repostLimit) {
    // This has to come before the re-post: it releases the stream, and repostLastMessage() answers
    // eUploadBusy while one is held.
    enterPhase(Phase::Reposting, "proxy authentication");
    const int32_t again = repostLastMessage(true);
    if (again == 0) return;
    debugf("Failed to retry the post with proxy info ({}).\n", again);
    endWithReport(again, "handleStreamComplete");
    return;
  }
  // This is only logged. The outcome still comes from interpretReply(), so an error document sent
  // with another HTTP status is read for its own status and message.
  if (statusCode != 200) {
    logLine(fmt::format("-[OVLumzaUpload handleStreamComplete] statusCode = {}.", statusCode));
  }

  // 2. Transfer statistics. A duration that is not positive (a clock that stood still, or could
  // not be read) gives no rate rather than an infinite one.
  const double end = now();
  // The rate feeds watchdogSeconds() for later posts. For example, 300,000 bytes sent and 20,000
  // received in 4 seconds give 80,000 bytes/sec; a body of 40,000,000 bytes is then allowed 2 *
  // 40,000,000 / 80,000 = 1000 seconds instead of the base time.
  if (engine_.lastPostStartTime > 0 && end > engine_.lastPostStartTime) {
    engine_.lastPostSeconds = end - engine_.lastPostStartTime;
    engine_.lastPostBytesPerSecond = (static_cast<double>(engine_.lastPostSize) +
                                      static_cast<double>(reply_.responseString.size())) /
                                     engine_.lastPostSeconds;
  } else {
    // A zero rate makes watchdogSeconds() fall back to its base time and avoids a division by zero
    // there.
    engine_.lastPostSeconds = 0;
    engine_.lastPostBytesPerSecond = 0;
  }
  debugf("Last transaction took {:f} seconds for {} bytes for {:f} bytes/sec.\n",
         engine_.lastPostSeconds, engine_.lastPostSize, engine_.lastPostBytesPerSecond);

  bool handedOn = false;
  const int32_t status = interpretReply(&handedOn);
  // A new request now owns the stream and the phase. Going on to endWithReport() would stop it and
  // report an outcome too early.
  if (handedOn) return;
  // 9. Stop, then report.
  endWithReport(status, "handleStreamComplete");
}

int32_t OVLumzaUpload::interpretReply(bool* handedOn) {
  // 3. A reply gathered as bytes goes to its file.
  if (engine_.postingState == ePostingStateXMI_Download_Photo) {
    const bool written =
        !reply_.getFilename.empty() &&
        Platform::writeFileAtomically(reply_.getFilename, reply_.responseBinaryData, 0644).ok();
    reply_.responseBinaryData.clear();
    reply_.responseBinaryData.shrink_to_fit();
    return written ? 0 : eUploadDownloadWriteFailed;
  }

  // 4. Parse (the reply bytes are UTF-8 as received).
  writeDump("ResponseXMLDump.txt", reply_.responseString);
  // The album list, the one large reply, is read in the pass that checks the parse.
  const bool readingAlbums = engine_.postingState == ePostingStateXMI_Get_albums && reply_.albumArray;
  AlbumListReader albumReader(readingAlbums ? reply_.responseString.size() : 0);
  const OVXMLReplyTree tree =
      OVXMLReplyTree::parse(std::move(reply_.responseString), readingAlbums ? &albumReader : nullptr);
  if (!tree.ok()) {
    debugf("Reply does not parse: {} at offset {}", tree.status().description,
           tree.status().offset);
    return eUploadBadReply;
  }
  const XMLView::Node root{*tree.parsedDocument()};

  // 6. A failed reply.
  if (!OVXMLSearch::succeeded<XMLView>(root)) {
    const XMLView::Node statusNode = findAnywhere<XMLView>(root, "status");
    int32_t status = eUploadBadReply;
    if (!XMLView::isNull(statusNode)) {
      const auto text = OVXMLSearch::value<XMLView>(statusNode);
      status = text ? convertStatusStringToEnum(std::string_view(*text)) : eUploadUnknownStatus;
    }
    reply_.latestMessageString.reset();
    reply_.latestMessageString = valueAnywhere<XMLView>(root, "message");
    if (isSessionEndedStatus(status)) reply_.lumzaSessionID.reset();
    if (engine_.postingState == ePostingStateXMI_Create_accounts && status == eServer_sub_error) {
      const XMLView::Node account = findAnywhere<XMLView>(root, "account_status");
      if (const XMLView::Node sub = findAnywhere<XMLView>(account, "status"); !XMLView::isNull(sub)) {
        const auto text = OVXMLSearch::value<XMLView>(sub);
        status = text ? convertStatusStringToEnum(std::string_view(*text)) : eUploadUnknownStatus;
      }
    }
    if (engine_.postingState == ePostingStateXMI_Locate_Service && status == eServer_locator_moved && reply_.latestMessageString) {
      // A secure locator never moves to a plain address: the request that followed would go out
      // in clear text and its answer could name any service. The move is reported, not followed.
      const std::string& moved = *reply_.latestMessageString;
      if (request_.lumzaXMIServerURLs) {
        const auto current = request_.lumzaXMIServerURLs->find(kPartnerServiceLocatorXMI_URLString_KEY);
        if (current != request_.lumzaXMIServerURLs->end() &&
            Platform::startsWithIgnoringAsciiCase(current->second, "https:") &&
            !Platform::startsWithIgnoringAsciiCase(moved, "https:")) {
          Platform::Logger::logf(Platform::LogLevel::Warning,
                                 "the secure service locator {} moved to {}, which is not secure: not followed",
                                 current->second, moved);
          return status;
        }
      }
      if (!request_.lumzaXMIServerURLs) request_.lumzaXMIServerURLs.emplace();
      (*request_.lumzaXMIServerURLs)[kPartnerServiceLocatorXMI_URLString_KEY] = *reply_.latestMessageString;
      if (engine_.readingOnly) return status;
      enterPhase(Phase::Idle, "locator moved");
      const std::string language = request_.locatorLanguage;
      const std::string country = request_.locatorCountry;
      if (locateServiceForLanguage(language, country) == 0) {
        *handedOn = true;
        return 0;
      }
    }
    return status;
  }

  // 7. Success: the tree dump for the debug file.
  if (debugLoggingEnabled()) {
    std::string dump;
    dumpXMLTree(tree.document(), &dump, "");
    writeDump("ResponseTreeDump.txt", dump);
  }

  // 8. Read by posting state.
  switch (engine_.postingState) {
    case ePostingStateXMI_Lumza_login:
    case ePostingStateXMI_anonymous_login: {
      const auto session = valueAnywhere<XMLView>(
          root, engine_.postingState == ePostingStateXMI_Lumza_login ? "sessionid" : "anon_sessionid");
      if (!session) return eUploadBadReply;
      reply_.lumzaSessionID = *session;
      return 0;
    }
    case ePostingStateXMI_Lumza_logout:
      reply_.lumzaSessionID.reset();
      return 0;
    case ePostingStateXMI_Upload_photo: {
      const auto collection = valueAnywhere<XMLView>(root, "collectionid");
      if (!collection) return eUploadBadReply;
      reply_.recentAlbumID = *collection;
      const auto photo = valueAnywhere<XMLView>(root, "photoid");
      if (!photo) return eUploadBadReply;
      reply_.recentPhotoID = *photo;
      if (reply_.photoIDArray) {
        OVPhotoIDRecord record{*photo, std::nullopt};
        if (!batch_.batchImageArray.empty() && batch_.batchImageArray.front() &&
            batch_.batchImageArray.front()->assetKey) {
          record.assetKey = batch_.batchImageArray.front()->assetKey;
        }
        reply_.photoIDArray->push_back(std::move(record));
      }
      return 0;
    }
    case ePostingStateXMI_create_album:
      if (auto collection = valueAnywhere<XMLView>(root, "collectionid")) reply_.recentAlbumID = *collection;
      return 0;
    case ePostingStateXMI_Get_albums:
      if (readingAlbums) albumReader.finish(reply_.albumArray.get(), &reply_.sampleAlbums);
      return 0;
    case ePostingStateXMI_Locate_Service:
      if (!request_.lumzaXMIServerURLs) request_.lumzaXMIServerURLs.emplace();
      readServiceLocator(tree.document(), &*request_.lumzaXMIServerURLs);
      return 0;
    case ePostingStateXMI_getUserURLs: {
      if (!reply_.userURLsDict) reply_.userURLsDict.emplace();
      const XMLView::Node urls = findAnywhere<XMLView>(root, "urls");
      for (const XMLView::Node& url : children<XMLView>(urls, "url")) {
        const auto type = childValue<XMLView>(url, "type");
        if (type) (*reply_.userURLsDict)[*type] = childValue<XMLView>(url, "value").value_or(std::string());
      }
      return 0;
    }
    case ePostingStateXMI_Get_Client_Config: {
      if (!reply_.clientConfigResultDict) reply_.clientConfigResultDict.emplace();
      for (const XMLView::Node& feature :
           children<XMLView>(findAnywhere<XMLView>(root, "feature_set"), "feature")) {
        const auto name = childValue<XMLView>(feature, "name");
        const auto level = childValue<XMLView>(feature, "support_level");
        if (name && level) (*reply_.clientConfigResultDict)[*name] = *level;
      }
      for (const XMLView::Node& property :
           children<XMLView>(findAnywhere<XMLView>(root, "property_set"), "property")) {
        const auto name = childValue<XMLView>(property, "name");
        const auto value = childValue<XMLView>(property, "value");
        if (name && value) (*reply_.clientConfigResultDict)[*name] = *value;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Runs a reply text through the same reading as a network reply, but returns the status instead of
// calling a handler. It is refused during a request because it overwrites the posting state and
// reply text that request depends on. The posting state stays at `state` afterwards.
int32_t OVLumzaUpload::interpretReplyText(int32_t state, std::string reply) {
  if (postIsPending()) return eUploadBusy;
  engine_.postingState = state;
  reply_.responseString = std::move(reply);
  // Keeps a "locator moved" reply from starting a request: interpretReply() stores the new address
  // and returns first, so `handedOn` stays false and needs no check.
  engine_.readingOnly = true;
  bool handedOn = false;
  const int32_t status = interpretReply(&handedOn);
  engine_.readingOnly = false;
  reply_.responseString.clear();
  return status;
}
