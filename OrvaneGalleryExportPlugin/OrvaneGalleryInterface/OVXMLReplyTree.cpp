// Reply tree: pugixml parses the reply with reference expansion off, so that text keeps its
// entity and character references as written; they are split here into reference nodes.
#include "OVXMLReplyTree.h"

#include "OVXMLSearch.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace OVXMLSearch {

// Turns a reply into a tree of OVXMLNode values and lets callers search and dump it. Parsing drops
// a byte order mark, repairs bad UTF-8, hands the text to pugixml and then runs Builder without a
// target, so bad references and too deep nesting are reported at once with an offset. The copied
// tree is made by a second Builder run on the first call of document() and then kept. The search
// functions forward to the OVXMLSearch templates over that copy. The helpers for characters and
// references come first because Builder and the dump share them.
void appendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 shows the split: the upper bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 |
    // 0x29 = 0xA9.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For the euro sign, U+20AC, the three bytes come out as E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Nothing here rejects values past U+10FFFF, nor surrogates in the branch above; the caller
    // has to rule them out first, as resolveAttribute does.
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character a predefined entity stands for (name compared ignoring case); 0 for others.
char predefinedEntity(std::string_view name) {
  // The loose comparison also accepts "AMP". resolveAttribute narrows this with isLowerAscii,
  // while dumpXMLTree takes it as it is.
  if (Platform::equalsIgnoringAsciiCase(name, "amp")) return '&';
  if (Platform::equalsIgnoringAsciiCase(name, "apos")) return '\'';
  if (Platform::equalsIgnoringAsciiCase(name, "lt")) return '<';
  if (Platform::equalsIgnoringAsciiCase(name, "gt")) return '>';
  if (Platform::equalsIgnoringAsciiCase(name, "quot")) return '"';
  return 0;
}

// The code of a character reference "#123" / "#x7B" (digits as far as they go); none without
// digits. Saturates instead of overflowing.
std::optional<uint32_t> characterReferenceCode(std::string_view ref) {
  if (ref.empty() || ref[0] != '#') return std::nullopt;
  // Only a lower-case 'x' marks hexadecimal. "#X7B" is read as decimal, finds no digit and gives
  // no code.
  const bool hex = ref.size() > 1 && ref[1] == 'x';
  std::size_t i = hex ? 2 : 1;
  const std::size_t start = i;
  uint64_t code = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    // Stops at the first character that is not a digit of the base, so "#12z" gives 12. Builder
    // has already refused such a body through wellFormedReference before it asks for the code.
    if (digit < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Clamping in every round keeps the next multiplication by 16 well within 64 bits. The clamped
    // value lies above 0x10FFFF, so an endless run of digits cannot wrap round to a valid
    // character.
    if (code > 0xFFFFFFFFu) code = 0xFFFFFFFFu;
  }
  if (i == start) return std::nullopt;
  return static_cast<uint32_t>(code);
}

}  // namespace OVXMLSearch

using OVXMLSearch::appendUtf8;
using OVXMLSearch::characterReferenceCode;
using OVXMLSearch::predefinedEntity;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The length of the well-formed UTF-8 sequence at s[i], or 0 and in *skip the length of the
// maximal ill-formed subpart there (the bytes that one U+FFFD stands for).
std::size_t wellFormedLength(std::string_view s, std::size_t i, std::size_t* skip) {
  // Expects i to be within s and s[i] to be a non-ASCII byte. An ASCII byte would land in the last
  // branch and be counted as ill-formed, which is why repairedUtf8 steps over those first.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out overlong forms,
  unsigned char high = 0xBF; // surrogates and code points past U+10FFFF
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above only code points
  // past U+10FFFF. They and stray continuation bytes fall to the last branch and are skipped
  // singly.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which has a shorter
    // form; after 0xED one above 0x9F would encode a surrogate.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    *skip = 1;
    return 0;
  }
  std::size_t k = 1;
  // k counts the bytes that fit so far, the lead byte included. In E2 82 41 the loop stops at k =
  // 2, so the first two bytes become one U+FFFD and the 'A' is kept. A sequence cut off by the end
  // of the text stops the same way.
  for (; k < length && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  if (k == length) return length;
  *skip = k;
  return 0;
}

// Whether the eight bytes at p are all ASCII.
bool asciiWord(const char* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}
// Whether the 32 bytes at p are all ASCII.
bool asciiBlock(const char* p) {
  uint64_t words[4];
  std::memcpy(words, p, sizeof words);
  return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0;
}

// The text with every maximal ill-formed UTF-8 subpart replaced by U+FFFD; none when the text is
// well-formed already (the common case, checked 32 or eight ASCII bytes at a time).
std::optional<std::string> repairedUtf8(std::string_view s) {
  std::optional<std::string> out;
  std::size_t done = 0;  // bytes of s already in out
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 32 <= s.size() && asciiBlock(s.data() + i)) {
      i += 32;
      continue;
    }
    if (i + 8 <= s.size() && asciiWord(s.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t length = wellFormedLength(s, i, &skip);
    if (length != 0) {
      i += length;
      continue;
    }
    if (!out) {
      out.emplace();
      out->reserve(s.size() + 16);
    }
    out->append(s.substr(done, i - done));
    out->append("\xEF\xBF\xBD");
    i += skip;
    done = i;
  }
  if (out) out->append(s.substr(done));
  return out;
}

// Serves resolveAttribute, which needs "&amp;" resolved but "&AMP;" left alone although
// predefinedEntity accepts both.
bool isLowerAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// Every byte from 0x80 up counts as a name character, so names with non-ASCII letters pass without
// being decoded.
bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `body` (what stands between '&' and ';') is an entity name or a character reference.
bool wellFormedReference(std::string_view body) {
  if (body.empty()) return false;
  if (body[0] == '#') {
    // Uses the same lower-case 'x' rule as characterReferenceCode. "#X41" goes on to the decimal
    // check and is refused at the 'X'.
    if (body.size() >= 2 && body[1] == 'x') {
      if (body.size() == 2) return false;
      for (std::size_t i = 2; i < body.size(); ++i) {
        if (!isHexDigit(body[i])) return false;
      }
      return true;
    }
    if (body.size() == 1) return false;
    for (std::size_t i = 1; i < body.size(); ++i) {
      if (body[i] < '0' || body[i] > '9') return false;
    }
    return true;
  }
  if (!isNameStart(static_cast<unsigned char>(body[0]))) return false;
  for (char c : body) {
    if (!isNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Builder {
  OVXMLParseStatus* status;

  // Returns false so that a caller can report and leave in one statement. offset_debug() gives -1
  // when it knows no position, and callers may subtract from that, so negative offsets become 0.
  bool fail(std::string description, std::ptrdiff_t offset) {
    status->ok = false;
    status->description = std::move(description);
    status->offset = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    return false;
  }

  // Splits raw character data into text and reference nodes: the value of `source`, a character
  // data node or an element holding its first character data. `source` gives the offset for an
  // error only: asking for it walks the parse tree. With a null parent only the references are
  // checked.
  bool splitText(std::string_view raw, const pugi::xml_node& source, OVXMLNode* parent) {
    if (raw.find('&') == std::string_view::npos) {
      if (parent) parent->children.push_back(OVXMLNode{kOVXMLNodeTypeText, std::string(raw), {}, {}});
      return true;
    }
    std::size_t i = 0;
    std::string text;
    auto flushText = [&] {
      if (text.empty()) return;
      if (parent) parent->children.push_back(OVXMLNode{kOVXMLNodeTypeText, std::move(text), {}, {}});
      text.clear();
    };
    while (i < raw.size()) {
      const std::size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) {
        if (parent) text.append(raw.substr(i));
        break;
      }
      if (parent) text.append(raw.substr(i, amp - i));
      const std::size_t semi = raw.find(';', amp + 1);
      const std::string_view body =
          semi == std::string_view::npos ? std::string_view() : raw.substr(amp + 1, semi - amp - 1);
      if (semi == std::string_view::npos || !wellFormedReference(body)) {
        // An element's offset is that of its name, which lies before its value in the text.
        const std::ptrdiff_t start =
            source.type() == pugi::node_element ? raw.data() - source.name() : 0;
        return fail("malformed entity or character reference",
                    source.offset_debug() + start + static_cast<std::ptrdiff_t>(amp));
      }
      flushText();
      if (parent) {
        parent->children.push_back(
            OVXMLNode{kOVXMLNodeTypeEntityReference, std::string(body), {}, {}});
      }
      i = semi + 1;
    }
    flushText();
    return true;
  }

  // Resolves the references of an attribute value: predefined entities and character references
  // of valid code points become characters; other entities stay as written. With a null `out`
  // only the references are checked.
  bool resolveAttribute(std::string_view raw, const pugi::xml_node& element, std::string* out) {
    std::string ignored;
    // Check mode returns early when there is no reference at all; otherwise the same loop runs
    // into a scratch string, so both modes refuse the same values.
    if (out == nullptr) {
      if (raw.find('&') == std::string_view::npos) return true;
      out = &ignored;
    }
    std::size_t i = 0;
    while (i < raw.size()) {
      const std::size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) {
        out->append(raw.substr(i));
        break;
      }
      out->append(raw.substr(i, amp - i));
      const std::size_t semi = raw.find(';', amp + 1);
      const std::string_view body =
          semi == std::string_view::npos ? std::string_view() : raw.substr(amp + 1, semi - amp - 1);
      if (semi == std::string_view::npos || !wellFormedReference(body)) {
        // pugixml gives no position for attributes, so the error points at the element: its offset
        // is that of the name, and one less is the '<'.
        return fail("malformed entity or character reference in an attribute",
                    element.offset_debug() - 1);
      }
      if (body[0] == '#') {
        const auto code = characterReferenceCode(body);
        // "&#65;" becomes "A". Zero, surrogates and values above 0x10FFFF are no characters to
        // encode, so "&#0;" or "&#xD800;" stays in the value as written.
        if (code && *code != 0 && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF)) {
          appendUtf8(out, *code);
        } else {
          out->append(raw.substr(amp, semi - amp + 1));
        }
      } else if (const char c = predefinedEntity(body); c != 0 && isLowerAscii(body)) {
        // Attribute values follow XML: the predefined names are written in lower case.
        out->push_back(c);
      } else {
        out->append(raw.substr(amp, semi - amp + 1));
      }
      // Continues behind the ';' in the raw value, so a character just produced is not read again:
      // "&amp;lt;" gives "&lt;" and not "<".
      i = semi + 1;
    }
    return true;
  }

  // Copies the children of `from` into `to`, checking them on the way; with a null `to` only
  // checks (in the same order, so that the first failure is the same either way).
  bool convertChildren(const pugi::xml_node& from, OVXMLNode* to, int depth) {
    if (to) {
      std::size_t count = 0;
      for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) ++count;
      to->children.reserve(count);
    }
    for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) {
      switch (child.type()) {
        case pugi::node_element: {
          if (depth >= OVXMLReplyTree::kMaxDepth) {
            return fail("elements nested too deeply", child.offset_debug() - 1);
          }
          // The element's own character data, when it holds its first, comes before its children.
          const std::string_view embedded = child.value();
          if (!to) {
            for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
              if (!resolveAttribute(a.value(), child, nullptr)) return false;
            }
            if (!embedded.empty() && !splitText(embedded, child, nullptr)) return false;
            if (!convertChildren(child, nullptr, depth + 1)) return false;
            break;
          }
          OVXMLNode element{kOVXMLNodeTypeElement, child.name(), {}, {}};
          for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
            std::string value;
            if (!resolveAttribute(a.value(), child, &value)) return false;
            element.attributes.insert_or_assign(a.name(), std::move(value));
          }
          if (!embedded.empty() && !splitText(embedded, child, &element)) return false;
          if (!convertChildren(child, &element, depth + 1)) return false;
          to->children.push_back(std::move(element));
          break;
        }
        case pugi::node_pcdata:
          if (!splitText(child.value(), child, to)) return false;
          break;
        case pugi::node_cdata:
          if (to) to->children.push_back(OVXMLNode{kOVXMLNodeTypeCDATASection, child.value(), {}, {}});
          break;
        case pugi::node_comment:
          if (to) to->children.push_back(OVXMLNode{kOVXMLNodeTypeComment, child.value(), {}, {}});
          break;
        case pugi::node_pi:
          if (to) {
            to->children.push_back(
                OVXMLNode{kOVXMLNodeTypeProcessingInstruction, child.name(), {}, {}});
          }
          break;
        case pugi::node_doctype:
          if (to) to->children.push_back(OVXMLNode{kOVXMLNodeTypeDocumentType, child.value(), {}, {}});
          break;
        default:  // the XML declaration is not a node of the reply
          break;
      }
    }
    return true;
  }
};

// Whether every '&' of the text starts a well-formed reference. Then so does every '&' of the
// character data and attribute values, which are runs of the text (a reference's name and ';'
// cannot hold the '<' or quote that ends a run, nor white space that a run's line ends or
// attribute normalization could change), and the walk needs not look at them.
bool everyAmpersandStartsAReference(std::string_view text) {
  std::size_t amp = text.find('&');
  while (amp != std::string_view::npos) {
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos || !wellFormedReference(text.substr(amp + 1, semi - amp - 1))) {
      return false;
    }
    amp = text.find('&', semi + 1);
  }
  return true;
}

}  // namespace

namespace {

// Writes attributes in the form {a = "1"; b = "2"}, or {} when there are none. Quotes inside a
// value are not escaped, so the text is for reading, not for parsing back.
std::string describeAttributes(const OVXMLAttributes& attributes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : attributes) {
    if (!first) out += "; ";
    first = false;
    out += name;
    out += " = \"";
    out += value;
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

OVXMLReplyTree OVXMLReplyTree::parse(std::string_view utf8) {
  return parse(std::string(utf8), nullptr);
}

OVXMLReplyTree OVXMLReplyTree::parse(std::string utf8, OVXMLReplyWalker* alongside) {
  OVXMLReplyTree tree;
  // The document and the bytes it was parsed in, which its names and values point into.
  struct Parsed {
    std::string text;
    pugi::xml_document doc;
  };
  auto parsed = std::make_shared<Parsed>();
  std::size_t base = 0;
  if (std::string_view(utf8).substr(0, kUtf8Bom.size()) == kUtf8Bom) base = kUtf8Bom.size();
  if (std::optional<std::string> repaired = repairedUtf8(std::string_view(utf8).substr(base))) {
    parsed->text = std::move(*repaired);
  } else {
    parsed->text = std::move(utf8);
    parsed->text.erase(0, base);
  }
  std::string& text = parsed->text;
  // The common reply has well-formed references only (checked before the parse writes into the
  // text) and is not nested deeply: then the walk that looks for the depth is the only check, and
  // elements keep their first character data. Otherwise every character data stays a node of its
  // own, so that the checking walk gives the offset of the first failure as it always has.
  const bool references = everyAmpersandStartsAReference(text);
  unsigned flags = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                   pugi::parse_doctype | pugi::parse_wconv_attribute | pugi::parse_eol;
  if (references) flags |= pugi::parse_embed_pcdata;
  // The parse is given the text with the NUL after it (the string's own, which pugixml only ever
  // sets to NUL again), as pugixml gives itself a copy: the end of the text is read, and an error
  // at the end placed, as with a copy.
  const std::size_t size = text.size();
  const pugi::xml_parse_result result =
      parsed->doc.load_buffer_inplace(text.data(), size + 1, flags, pugi::encoding_utf8);
  if (!result) {
    // pugixml can place an error at the end just past the last byte; keep offsets in the reply.
    const auto offset =
        std::min(static_cast<std::size_t>(result.offset < 0 ? 0 : result.offset), size);
    tree.status_ = {false, result.description(), base + offset};
    return tree;
  }
  tree.status_.ok = true;
  // The depth walk (with the reader riding it, if any); the checking walk checks depth itself.
  OVXMLReplyWalker depthOnly;
  OVXMLReplyWalker* walker = alongside != nullptr ? alongside : &depthOnly;
  walker->textEnd_ = text.data() + size + 1;
  if (references || alongside != nullptr) parsed->doc.traverse(*walker);
  const pugi::xml_node tooDeep = walker->tooDeep();
  if (references && tooDeep) {
    tree.status_ = {false, "elements nested too deeply",
                    base + static_cast<std::size_t>(std::max<std::ptrdiff_t>(
                               tooDeep.offset_debug() - 1, 0))};
    return tree;
  }
  if (!references) {
    Builder checker{&tree.status_};
    if (!checker.convertChildren(parsed->doc, nullptr, 0)) {
      tree.status_.offset = base + std::min(tree.status_.offset, size);
      return tree;
    }
  }
  tree.parsed_ = std::shared_ptr<const pugi::xml_document>(parsed, &parsed->doc);
  return tree;
}

// Gives null for a failed parse. The first call makes the copy and stores it in a member although
// the method is const, so threads sharing one tree should not make that first call at the same
// time. Later calls return the same node.
const OVXMLNode* OVXMLReplyTree::document() const {
  if (!ok()) return nullptr;
  if (!document_) {
    OVXMLParseStatus ignored{true, {}, 0};  // checked by parse()
    Builder builder{&ignored};
    auto copy = std::make_shared<OVXMLNode>(OVXMLNode{kOVXMLNodeTypeDocument, {}, {}, {}});
    // The result can be ignored because parse() ran the same walk over the same document and found
    // no failure.
    builder.convertChildren(*parsed_, copy.get(), 0);
    document_ = std::move(copy);
  }
  return document_.get();
}

// Only the kOVCaseInsensitiveCompare bit of the options is read; other bits have no effect.
bool stringContains(std::string_view text, std::string_view part, unsigned options) {
  return OVXMLSearch::matchesText(text, part, true, (options & kOVCaseInsensitiveCompare) != 0);
}

const OVXMLNode* searchXMLTree(const OVXMLNode* node, std::string_view name, bool asSubString,
                               bool withCaseDependence, bool withRecursion) {
  return OVXMLSearch::search<OVXMLSearch::CopiedTree>(node, name, asSubString, withCaseDependence,
                                                      withRecursion);
}

std::optional<std::string> valueOfXMLNode(const OVXMLNode* node) {
  return OVXMLSearch::value<OVXMLSearch::CopiedTree>(node);
}

std::optional<std::string> searchXMLTreeForValue(const OVXMLNode* node, std::string_view name,
                                                 bool asSubString, bool withCaseDependence,
                                                 bool withRecursion) {
  return valueOfXMLNode(searchXMLTree(node, name, asSubString, withCaseDependence, withRecursion));
}

void searchXMLTreeMultiple(const OVXMLNode* node, std::string_view name, bool asSubString,
                           bool withCaseDependence, int withRecursion,
                           std::vector<const OVXMLNode*>* intoArray) {
  OVXMLSearch::collect<OVXMLSearch::CopiedTree>(node, name, asSubString, withCaseDependence,
                                                withRecursion, intoArray);
}

// No value means null or a node that is not an element; an element without attributes gives an
// empty map instead. The caller receives a copy.
std::optional<OVXMLAttributes> getXMLTreeAttributes(const OVXMLNode* node) {
  if (node == nullptr || node->type != kOVXMLNodeTypeElement) return std::nullopt;
  return node->attributes;
}

bool succeededLumzaXMITree(const OVXMLNode* tree) {
  return OVXMLSearch::succeeded<OVXMLSearch::CopiedTree>(tree);
}

// Both return the tree they are given, so a search that starts from the result or the return part
// covers the same nodes as one from the tree itself.
const OVXMLNode* searchLumzaXMITreeForResult(const OVXMLNode* tree) { return tree; }
const OVXMLNode* searchLumzaXMITreeForReturn(const OVXMLNode* tree) { return tree; }

// No value stands for success. Otherwise both parts are always present: with no status and no
// message found, the text is "Status = " followed by "  Message = null message string".
std::optional<std::string> getFaultStringLumzaXMITree(const OVXMLNode* tree) {
  if (succeededLumzaXMITree(tree)) return std::nullopt;
  const auto status = searchXMLTreeForValue(tree, "status", true, true, true);
  const auto message = searchXMLTreeForValue(tree, "message", true, true, true);
  return "Status = " + status.value_or(std::string()) +
         "  Message = " + message.value_or("null message string");
}

// Appends one line per descendant to whatever the string already holds and leaves out the starting
// node itself. Each level is indented by one more space, and children follow directly below their
// parent.
void dumpXMLTree(const OVXMLNode* node, std::string* resultString, std::string_view padding) {
  if (node == nullptr || resultString == nullptr) return;
  const std::string childPadding = std::string(padding) + " ";
  for (const OVXMLNode& child : node->children) {
    resultString->append(padding);
    // A reference to a predefined entity is shown as its character, so "lt" prints as '<'; others,
    // such as "nbsp" or "#65", print their bare body.
    const char predefined =
        child.type == kOVXMLNodeTypeEntityReference ? predefinedEntity(child.text) : 0;
    if (predefined != 0) {
      resultString->push_back(predefined);
    } else {
      resultString->append(child.text);
    }
    resultString->append(" - Type:");
    resultString->append(std::to_string(static_cast<int>(child.type)));
    if (child.type == kOVXMLNodeTypeElement) {
      resultString->append(" - Attributes:");
      resultString->append(describeAttributes(child.attributes));
    }
    resultString->push_back('\n');
    dumpXMLTree(&child, resultString, childPadding);
  }
}
