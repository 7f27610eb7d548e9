/*
 * Turns request text into a checked tree and builds reply documents, with pugixml underneath. A
 * request passes three stages in order: the parser builds the tree, a scan of the raw bytes finds
 * what the tree no longer shows, and a walk over the tree finds the root and refuses what is not
 * well formed. A reply starts with declaration, root and status, and grows through helpers that
 * clean the text they are given. Both directions share one UTF-8 decoder: the checks refuse what
 * it cannot decode, while reply text gets a replacement character there. Request and reply hold
 * their document by shared pointer, so copies share one tree, and node handles stay valid only
 * while some copy lives.
 */
#include "Xmi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace gallery {

namespace {

// Lies above U+10FFFF, the largest value the decoder can produce, so it cannot be mistaken for a
// decoded character.
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Decodes the UTF-8 sequence at text[i] and moves i past it. kNotUtf8 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included); i then
// moves past the longest prefix that could have begun a sequence, at least one byte.
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
  // The cast matters where plain char is signed: a lead byte such as 0xC3 would otherwise be
  // negative and pass for ASCII in the first test.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong two-byte forms. Like stray
  // continuation bytes and F5 to FF, they end in the last branch, which consumes one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a value below 0x800; ED followed by
    // more than 9F would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    // F0 followed by less than 90 would encode a value below 0x10000; F4 followed by more than 8F
    // would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++i;
    return kNotUtf8;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (i + k >= text.size() || byte(i + k) < lo || byte(i + k) > hi) {
      // Stops in front of the offending byte, so that it is decoded afresh on the next call. For
      // E2 82 41, i moves by two and the 'A' survives.
      i += k;
      return kNotUtf8;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStartChar(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Why `text` cannot be XML character data; empty when it can.
std::string textProblem(std::string_view text, const std::string& where) {
  // The loop needs no step of its own, because decodeUtf8 moves i by at least one byte even on bad
  // input.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decodeUtf8(text, i);
    if (c == kNotUtf8) return "bytes that are not UTF-8 in " + where;
    if (!isXmlChar(c)) return "a character XML does not allow in " + where;
  }
  return std::string();
}

// Looks at the raw text of an ASCII-compatible document for what the parser hides: a zero byte
// (the parser stops reading there) and character references to characters XML does not allow
// (the parser writes them, and "&#0;" silently cuts the text). Comments, CDATA sections and
// processing instructions hold no references and are skipped.
std::string rawProblem(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return fmt::format("a character XML does not allow (zero) at offset {}", i);
    if (c == '<') {
      std::string_view rest = text.substr(i);
      std::string_view end;
      if (rest.substr(0, 4) == "<!--") {
        end = "-->";
      } else if (rest.substr(0, 9) == "<![CDATA[") {
        end = "]]>";
      } else if (rest.substr(0, 2) == "<?") {
        end = "?>";
      } else {
        continue;
      }
      std::size_t close = text.find(end, i + 2);
      std::size_t stop = close == std::string_view::npos ? text.size() : close;
      // The jump below passes over the whole section, so a zero byte inside it has to be looked
      // for here.
      if (text.substr(i, stop - i).find('\0') != std::string_view::npos) {
        return "a character XML does not allow (zero) in a comment or CDATA section";
      }
      if (close == std::string_view::npos) return std::string();  // the parser reports it
      // Lands on the last byte of the closing mark; the loop's own step then moves past it.
      i = close + end.size() - 1;
      continue;
    }
    if (c != '&' || i + 1 >= text.size() || text[i + 1] != '#') continue;
    std::size_t k = i + 2;
    const bool hex = k < text.size() && text[k] == 'x';
    if (hex) ++k;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; k < text.size(); ++k, ++digits) {
      const char d = text[k];
      int v = d >= '0' && d <= '9' ? d - '0'
              : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                              : -1;
      if (v < 0) break;
      // The cap keeps a long run of digits from wrapping round to a permitted value. Once reached
      // it is kept, since it is multiplied and capped again, and it lies above 0x10FFFF, so such a
      // reference is refused. The product of the cap and 16 still fits in 64 bits.
      value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(v),
                                      0x7FFFFFFF);
    }
    if (digits == 0 || k >= text.size() || text[k] != ';') continue;  // not a reference
    // "&#31;" gives 31 and is refused, while "&#x9;" gives 9, a tab, and passes.
    if (value > 0x10FFFF || !isXmlChar(static_cast<char32_t>(value))) {
      return fmt::format("a reference to a character XML does not allow at offset {}", i);
    }
  }
  return std::string();
}

std::string nameProblem(std::string_view name, const char* what) {
  if (isXmlName(name)) return std::string();
  // The refused name may hold arbitrary bytes, so it is cleaned before it is quoted, which keeps
  // the message itself valid text.
  return fmt::format("the {} name \"{}\" is not an XML name", what, xmlSafeText(name));
}

// Why the element `e` (its name, attributes and text children) is not well-formed; empty when
// it is.
std::string elementProblem(pugi::xml_node e) {
  // Names are checked before they are quoted: the element's name before its attributes, and an
  // attribute's name before its value. Text below the element is checked in documentProblem's
  // walk, which reaches it as separate nodes.
  std::string name = e.name();
  if (auto p = nameProblem(name, "element"); !p.empty()) return p;
  std::vector<std::string_view> names;
  for (pugi::xml_attribute a : e.attributes()) {
    if (auto p = nameProblem(a.name(), "attribute"); !p.empty()) return p;
    if (auto p = textProblem(a.value(), fmt::format("attribute \"{}\" of <{}>", a.name(), name));
        !p.empty()) {
      return p;
    }
    names.emplace_back(a.name());
  }
  // Sorting brings equal names together, so one pass over neighbours finds a duplicate. The views
  // point into the tree, which outlives this vector.
  std::sort(names.begin(), names.end());
  if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
    return fmt::format("duplicate attribute \"{}\" on <{}>", *dup, name);
  }
  return std::string();
}

// What pugixml accepts although XML 1.0 does not; empty for a well-formed document.
std::string documentProblem(const pugi::xml_document& doc, pugi::xml_node& root) {
  bool first = true;
  for (pugi::xml_node n : doc.children()) {
    switch (n.type()) {
      case pugi::node_element:
        if (root) return fmt::format("a second root element <{}>", xmlSafeText(n.name()));
        root = n;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return "text outside the root element";
      case pugi::node_declaration:
        if (!first) return "an XML declaration after the start of the document";
        break;
      case pugi::node_doctype:
        if (root) return "a document type declaration after the root element";
        break;
      default:
        break;
    }
    first = false;
  }
  if (!root) return "no root element";
  // Depth first through the root's subtree, without recursion (documents may nest deeply).
  pugi::xml_node n = root;
  for (;;) {
    if (n.type() == pugi::node_element) {
      if (auto p = elementProblem(n); !p.empty()) return p;
    } else if (n.type() == pugi::node_declaration || n.type() == pugi::node_doctype) {
      return fmt::format("a declaration inside <{}>", n.parent().name());
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      if (auto p = textProblem(n.value(), fmt::format("the text of <{}>", n.parent().name()));
          !p.empty()) {
        return p;
      }
    }
    // The walk goes to the first child, else to the next sibling, else up to the nearest ancestor
    // that has one. The climb stops at the root, so the root's own siblings, handled in the loop
    // above, are not visited again.
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
  return std::string();
}

}  // namespace

std::string xmlSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t c = decodeUtf8(text, i);
    if (c == kNotUtf8 || !isXmlChar(c)) {
      out.append(kReplacement);
    } else {
      // Valid characters are copied as their original bytes, not encoded again. A malformed run
      // becomes one replacement for each step of the decoder, so E2 82 41 turns into U+FFFD and
      // 'A'.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool isXmlName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    // Taken before decodeUtf8 moves i. The stricter test applies only at the start: "a-1" is a
    // name, "-a" and "1a" are not.
    const bool firstChar = i == 0;
    char32_t c = decodeUtf8(name, i);
    if (c == kNotUtf8 || !(firstChar ? isNameStartChar(c) : isNameChar(c))) return false;
  }
  return true;
}

std::optional<XmiRequest> XmiRequest::parse(std::string_view text, std::string& error) {
  XmiRequest req;
  // The document lives on the heap, so that the node handles taken from it stay valid when the
  // request is moved into the returned optional.
  req.doc_ = std::make_shared<pugi::xml_document>();
  // As a fragment, so that text outside the root is kept (and can be refused) rather than
  // dropped; declarations and document types are kept to check where they stand.
  constexpr unsigned kFlags =
      pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_parse_result result =
      req.doc_->load_buffer(text.data(), text.size(), kFlags, pugi::encoding_auto);
  if (!result) {
    error = fmt::format("{} at offset {}", result.description(), result.offset);
    return std::nullopt;
  }
  // The scan reads single bytes as ASCII. In UTF-16 or UTF-32 the zero bytes that belong to
  // ordinary letters would get the document refused, so other encodings skip it.
  if (result.encoding == pugi::encoding_utf8 || result.encoding == pugi::encoding_latin1) {
    error = rawProblem(text);
    if (!error.empty()) return std::nullopt;
  }
  error = documentProblem(*req.doc_, req.root_);
  if (!error.empty()) return std::nullopt;
  req.rootName_ = req.root_.name();
  // A missing action becomes the empty string, while a missing version stays unset and can be told
  // from an empty one.
  req.action_ = req.root_.attribute("action").value();
  if (auto v = req.root_.attribute("version")) req.version_ = v.value();
  return req;
}

pugi::xml_node XmiRequest::node(std::initializer_list<const char*> path) const {
  // An empty path yields the root element itself.
  pugi::xml_node n = root_;
  for (const char* name : path) {
    n = n.child(name);
    if (!n) break;
  }
  return n;
}

std::optional<std::string> XmiRequest::text(std::initializer_list<const char*> path) const {
  pugi::xml_node n = node(path);
  if (!n) return std::nullopt;
  // Only direct children count: for <a>x<b>y</b>z</a> the text of a is "xz". An element without
  // text gives an empty string, not none.
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string XmiRequest::value(std::initializer_list<const char*> path) const {
  return text(path).value_or(std::string());
}

XmiReply::XmiReply(const std::string& rootName, const std::string& action,
                   const std::string& status)
    : doc_(std::make_shared<pugi::xml_document>()) {
  auto decl = doc_->append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  // The name becomes markup and cannot be repaired by replacing characters, hence the fixed
  // fallback.
  root_ = doc_->append_child(isXmlName(rootName) ? rootName.c_str() : "xmi_response");
  if (!action.empty()) setAttribute(root_, "action", action);
  root_.append_attribute("version") = "3.0";
  // Added in the constructor, before a caller can reach the root, so status comes first among its
  // children.
  add(root_, "status", status);
}

XmiReply XmiReply::failure(const std::string& rootName, const std::string& action,
                           const std::string& status, const std::string& message) {
  XmiReply reply(rootName, action, status);
  add(reply.root_, "message", message);
  return reply;
}

pugi::xml_node XmiReply::add(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node n = parent.append_child(name);
  n.append_child(pugi::node_pcdata).set_value(xmlSafeText(text).c_str());
  return n;
}

void XmiReply::setAttribute(pugi::xml_node node, const char* name, std::string_view value) {
  // This appends and does not look for an existing attribute, so a name may be set only once per
  // node; a second one would be a duplicate. pugixml copies the value, so the temporary string may
  // end with the statement.
  node.append_attribute(name) = xmlSafeText(value).c_str();
}

pugi::xml_node XmiReply::add(pugi::xml_node parent, const char* name) {
  return parent.append_child(name);
}

std::string XmiReply::serialize() const {
  struct Writer : pugi::xml_writer {
    std::string out;
    // pugixml may hand over the document in several pieces, so they are appended.
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
  } writer;
  // Raw format adds no indentation or line breaks between elements. The encoding has to agree with
  // the declaration written by the constructor.
  doc_->save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return writer.out;
}

}  // namespace gallery
