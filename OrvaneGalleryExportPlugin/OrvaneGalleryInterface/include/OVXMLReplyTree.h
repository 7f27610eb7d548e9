// The reply tree of an XMI reply and the search toolkit that reads it.
//
// A reply is parsed (as UTF-8) into a tree of OVXMLNode: the document node holds the top-level
// nodes; elements hold their attributes and children in document order. Text, entity references
// and character references are separate nodes: "a &amp; b&#233;" is the text "a ", the entity
// reference "amp", the text " b" and the reference "#233". White space between elements is
// dropped; comments, processing instructions, CDATA sections and the document type are kept as
// nodes of their own type but give nothing to values.
//
// Readers never care about the root element or the nesting: they find nodes by name in a fixed
// depth-first, pre-order search and read their text. A missing node is a null pointer, safe to
// pass to every function here.
//
// Parsing never throws: a reply that does not parse gives a tree without a document and a status
// with the reason and the byte offset. Trees are values (copies share the parsed document);
// functions here are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

// Node types (the numbers appear in the tree dump).
enum OVXMLNodeType : int32_t {
  kOVXMLNodeTypeDocument = 1,
  kOVXMLNodeTypeElement = 2,
  kOVXMLNodeTypeProcessingInstruction = 4,
  kOVXMLNodeTypeComment = 5,
  kOVXMLNodeTypeText = 6,
  kOVXMLNodeTypeCDATASection = 7,
  kOVXMLNodeTypeEntityReference = 10,
  kOVXMLNodeTypeDocumentType = 11,
};

using OVXMLAttributes = std::map<std::string, std::string>;

struct OVXMLNode {
  OVXMLNodeType type = kOVXMLNodeTypeDocument;
  // Element: its name. Text and CDATA: the content. Entity reference: the entity's name, or "#"
  // and the digits as written for a character reference ("#233", "#xE9"). Comment: its content.
  // Processing instruction: its target. Document: empty.
  std::string text;
  OVXMLAttributes attributes;  // elements only; values with their references resolved
  std::vector<OVXMLNode> children;
};

// The walk of the parsed document that checks its depth (pugixml's own walk, no recursion), and
// that a reader of this library can ride along: see OVXMLReplyReader.
//
// The parsed document keeps an element's first character data in the element itself, as its
// value, when nothing comes before it (pugixml's embedded character data): one node fewer for
// every field of a reply. An element's value, when it is not empty, therefore stands for its first
// child, a character data node; the other character data are nodes of their own.
class OVXMLReplyWalker : public pugi::xml_tree_walker {
 public:
  // Deepest element nesting accepted; deeper replies fail to parse.
  static constexpr int kMaxDepth = 512;

  bool for_each(pugi::xml_node& node) override { return !tooDeepAt(node, depth()); }
  // The first element kMaxDepth deep or more, where the walk stopped; null when there is none.
  const pugi::xml_node& tooDeep() const { return tooDeep_; }
  // The names and values of the parsed document that are not empty lie in the reply's bytes, of
  // which this is the end (past the NUL after them): a reader may load several bytes at once from
  // a name or value while they stay before it. (An empty one may be a string of pugixml's own.)
  const char* textEnd() const { return textEnd_; }

 protected:
  bool tooDeepAt(const pugi::xml_node& node, int d) {
    if (d < kMaxDepth || node.type() != pugi::node_element) return false;
    tooDeep_ = node;
    return true;
  }

 private:
  friend class OVXMLReplyTree;
  pugi::xml_node tooDeep_;
  const char* textEnd_ = nullptr;
};

// A reader walked in the same pass as the depth check: Reader::visit(node, depth) is told each
// node in pre-order with its depth (the document's children are at depth 0) until it returns
// false; the walk itself goes on to check the rest.
template <typename Reader>
class OVXMLReplyReader : public OVXMLReplyWalker {
 public:
  bool for_each(pugi::xml_node& node) final {
    const int d = depth();
    if (tooDeepAt(node, d)) return false;
    if (reading_) reading_ = static_cast<Reader*>(this)->visit(node, d);
    return true;
  }

 private:
  bool reading_ = true;
};

struct OVXMLParseStatus {
  bool ok = false;
  std::string description;  // empty when ok
  std::size_t offset = 0;   // byte offset of the failure in the reply
};

class OVXMLReplyTree {
 public:
  // Deepest element nesting accepted; deeper replies fail to parse.
  static constexpr int kMaxDepth = OVXMLReplyWalker::kMaxDepth;

  // Parses reply bytes as UTF-8 (a leading byte-order mark is skipped). Each ill-formed UTF-8
  // sequence (a stray or missing continuation byte, an overlong form, a surrogate, a code point
  // past U+10FFFF) is read as U+FFFD, one per maximal ill-formed subpart, so one bad text costs
  // that text and not the reply. Malformed XML, a malformed reference, nesting deeper than
  // kMaxDepth or a reply without an element give a failed status and no document; offsets count
  // in the text as read (a replacement character counts its three bytes).
  static OVXMLReplyTree parse(std::string_view utf8);
  // The same over bytes the tree takes over (the parse works in them, without a copy), with
  // `alongside` as the walk that checks the depth (a reader rides it whatever the other checks
  // find: what it gathers counts only when the result is ok). Not walked when the bytes do not
  // parse at all.
  static OVXMLReplyTree parse(std::string utf8, OVXMLReplyWalker* alongside);

  bool ok() const { return status_.ok; }
  const OVXMLParseStatus& status() const { return status_; }
  // The document node, copied from the parse on first use; null when parsing failed.
  const OVXMLNode* document() const;
  // The parsed document itself, for readers of this library that search it in place
  // (OVXMLSearch.h; see OVXMLReplyWalker for the character data that elements hold); null when
  // parsing failed.
  const pugi::xml_document* parsedDocument() const { return ok() ? parsed_.get() : nullptr; }

 private:
  OVXMLParseStatus status_;
  std::shared_ptr<const pugi::xml_document> parsed_;
  mutable std::shared_ptr<const OVXMLNode> document_;
};

// Comparison options of stringContains().
enum OVStringCompareOptions : unsigned {
  kOVCaseSensitiveCompare = 0,
  kOVCaseInsensitiveCompare = 1,  // ASCII letters compare without case
};
// Whether `part` occurs in `text` (an empty part occurs in every text).
bool stringContains(std::string_view text, std::string_view part, unsigned options);

// The first node matching `name` in depth-first pre-order: the node itself, then each child in
// order, the child first and then (with `withRecursion`) its subtree. A node matches when its text
// equals `name` (or contains it, with `asSubString`), ignoring ASCII case when
// `withCaseDependence` is set. Text nodes are compared too. Null when nothing matches.
const OVXMLNode* searchXMLTree(const OVXMLNode* node, std::string_view name, bool asSubString,
                               bool withCaseDependence, bool withRecursion);

// The value of a node: the concatenation of what its direct children give. Text nodes give their
// content; the references "amp", "apos", "lt", "gt", "quot" (any case) give their character; a
// character reference ("#" then decimal digits, or "#x" then hexadecimal digits) with a code of
// at most 255 gives that ISO 8859-1 character (UTF-8 encoded); everything else gives nothing.
// None for a null node or a node without children.
std::optional<std::string> valueOfXMLNode(const OVXMLNode* node);

// valueOfXMLNode(searchXMLTree(...)).
std::optional<std::string> searchXMLTreeForValue(const OVXMLNode* node, std::string_view name,
                                                 bool asSubString, bool withCaseDependence,
                                                 bool withRecursion);

// Appends every direct child of `node` that matches `name` (rule of searchXMLTree) to `intoArray`,
// in document order. `withRecursion` is the depth; only 0 (direct children) is used, larger
// depths also collect matches below the direct children, in pre-order.
void searchXMLTreeMultiple(const OVXMLNode* node, std::string_view name, bool asSubString,
                           bool withCaseDependence, int withRecursion,
                           std::vector<const OVXMLNode*>* intoArray);

// A copy of an element's attributes; none for a null node or a node that is not an element.
std::optional<OVXMLAttributes> getXMLTreeAttributes(const OVXMLNode* node);

// Whether the reply succeeded: the value of the first node whose text contains "status" (any
// case, any depth) is exactly "success".
bool succeededLumzaXMITree(const OVXMLNode* tree);
// Where reply reading starts: the tree itself.
const OVXMLNode* searchLumzaXMITreeForResult(const OVXMLNode* tree);
const OVXMLNode* searchLumzaXMITreeForReturn(const OVXMLNode* tree);

// None for a reply that succeeded; else "Status = <status value>  Message = <value of the first
// node whose text contains "message">", "null message string" standing for a missing message
// and the empty text for a missing status.
std::optional<std::string> getFaultStringLumzaXMITree(const OVXMLNode* tree);

// Appends one line per child of `node`, in order, then that child's children with `padding` plus
// one space: padding, the child's text (a predefined entity reference as its character),
// " - Type:<type number>", for an element " - Attributes:" and its attributes as
// {name = "value"; other = "value"} (sorted by name, "{}" for none), then "\n". Nothing for a
// null node or result.
void dumpXMLTree(const OVXMLNode* node, std::string* resultString, std::string_view padding);
