// The reply-tree search rules, written once over any tree that can name a node's type, give its
// text and walk its children in order: the copied tree of OVXMLNode values (the public toolkit of
// OVXMLReplyTree.h) and a view over the parsed pugixml document that the client reads replies
// through without copying them (XMLView below). Both see the same nodes: text and references as
// separate nodes, in document order, so every search gives the same answer on either.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVXMLReplyTree.h"
#include "Platform/Ascii.h"

namespace OVXMLSearch {

// ---- Shared text rules --------------------------------------------------------------------------

// The character a predefined entity stands for (name compared ignoring case); 0 for others.
char predefinedEntity(std::string_view name);
// The code of a character reference "#123" / "#x7B" (digits as far as they go); none without
// digits. Saturates instead of overflowing.
std::optional<uint32_t> characterReferenceCode(std::string_view ref);
void appendUtf8(std::string* out, char32_t cp);

inline bool matchesText(std::string_view text, std::string_view name, bool asSubString,
                        bool ignoreCase) {
  if (asSubString) {
    return ignoreCase ? Platform::findIgnoringAsciiCase(text, name) != std::string_view::npos
                      : text.find(name) != std::string_view::npos;
  }
  return ignoreCase ? Platform::equalsIgnoringAsciiCase(text, name) : text == name;
}

// What a value gets from one child: text gives its content, a predefined entity its character,
// a character reference up to 255 its ISO 8859-1 character; everything else nothing.
inline void appendValueOf(OVXMLNodeType type, std::string_view text, std::string* value) {
  if (type == kOVXMLNodeTypeText) {
    value->append(text);
  } else if (type == kOVXMLNodeTypeEntityReference) {
    if (const char c = predefinedEntity(text); c != 0) {
      value->push_back(c);
    } else if (const auto code = characterReferenceCode(text); code && *code <= 0xFF) {
      appendUtf8(value, *code);
    }
  }
}

// ---- The rules over a tree ----------------------------------------------------------------------
// A Tree gives: Node (a cheap value, value-initialized as "none"), bool isNull(Node),
// OVXMLNodeType type(Node), std::string_view text(Node), and bool forEachChild(Node, fn) calling
// fn(child) in order until fn returns true (then it returns true).

// The first node matching `name` in pre-order: the node, then each child followed (with
// recursion) by its subtree.
template <typename Tree>
typename Tree::Node search(const typename Tree::Node& node, std::string_view name,
                           bool asSubString, bool ignoreCase, bool withRecursion) {
  using Node = typename Tree::Node;
  if (Tree::isNull(node)) return Node{};
  if (matchesText(Tree::text(node), name, asSubString, ignoreCase)) return node;
  Node found{};
  Tree::forEachChild(node, [&](const Node& child) {
    if (withRecursion) {
      found = search<Tree>(child, name, asSubString, ignoreCase, true);
      return !Tree::isNull(found);
    }
    if (matchesText(Tree::text(child), name, asSubString, ignoreCase)) {
      found = child;
      return true;
    }
    return false;
  });
  return found;
}

// What the direct children give; none for a missing node or one without children.
template <typename Tree>
std::optional<std::string> value(const typename Tree::Node& node) {
  using Node = typename Tree::Node;
  if (Tree::isNull(node)) return std::nullopt;
  std::optional<std::string> result;
  Tree::forEachChild(node, [&](const Node& child) {
    if (!result) result.emplace();
    appendValueOf(Tree::type(child), Tree::text(child), &*result);
    return false;
  });
  return result;
}

// The direct children matching `name`, in order; with depth > 0 also matches below them.
template <typename Tree>
void collect(const typename Tree::Node& node, std::string_view name, bool asSubString,
             bool ignoreCase, int depth, std::vector<typename Tree::Node>* out) {
  using Node = typename Tree::Node;
  if (Tree::isNull(node) || out == nullptr) return;
  Tree::forEachChild(node, [&](const Node& child) {
    if (matchesText(Tree::text(child), name, asSubString, ignoreCase)) out->push_back(child);
    if (depth > 0) collect<Tree>(child, name, asSubString, ignoreCase, depth - 1, out);
    return false;
  });
}

// The value of the first node whose text contains "status" (any case) is exactly "success".
template <typename Tree>
bool succeeded(const typename Tree::Node& tree) {
  const auto status = value<Tree>(search<Tree>(tree, "status", true, true, true));
  return status && *status == "success";
}

// ---- The copied tree ----------------------------------------------------------------------------

struct CopiedTree {
  using Node = const OVXMLNode*;
  static bool isNull(Node n) { return n == nullptr; }
  static OVXMLNodeType type(Node n) { return n->type; }
  static std::string_view text(Node n) { return n->text; }
  template <typename Fn>
  static bool forEachChild(Node n, Fn&& fn) {
    for (const OVXMLNode& child : n->children) {
      if (fn(&child)) return true;
    }
    return false;
  }
};

// ---- The view over the parsed document ----------------------------------------------------------

// A node of the parsed document, or one piece of its character data: the text between
// references, or a reference (its name, or "#" and digits), split exactly as the copied tree is.
struct XMLViewNode {
  pugi::xml_node node;          // the node, or the character data holding the piece
  const char* piece = nullptr;  // set for a piece of character data
  uint32_t length = 0;
  OVXMLNodeType pieceType = kOVXMLNodeTypeText;
  // The node's type as the walk that gave it saw it (node_null: not known, asked when needed).
  pugi::xml_node_type kind = pugi::node_null;
  pugi::xml_node_type nodeType() const { return kind != pugi::node_null ? kind : node.type(); }
};

struct XMLView {
  using Node = XMLViewNode;
  static bool isNull(const Node& n) { return !n.node; }
  static OVXMLNodeType type(const Node& n) {
    if (n.piece) return n.pieceType;
    switch (n.nodeType()) {
      case pugi::node_document: return kOVXMLNodeTypeDocument;
      case pugi::node_element: return kOVXMLNodeTypeElement;
      case pugi::node_cdata: return kOVXMLNodeTypeCDATASection;
      case pugi::node_comment: return kOVXMLNodeTypeComment;
      case pugi::node_pi: return kOVXMLNodeTypeProcessingInstruction;
      case pugi::node_doctype: return kOVXMLNodeTypeDocumentType;
      default: return kOVXMLNodeTypeText;
    }
  }
  static std::string_view text(const Node& n) {
    if (n.piece) return {n.piece, n.length};
    switch (n.nodeType()) {
      case pugi::node_element:
      case pugi::node_pi: return n.node.name();
      case pugi::node_cdata:
      case pugi::node_comment:
      case pugi::node_doctype: return n.node.value();
      default: return {};
    }
  }
  template <typename Fn>
  static bool forEachChild(const Node& n, Fn&& fn) {
    if (n.piece) return false;
    // An element's first character data, held in the element (OVXMLReplyWalker).
    if (n.nodeType() == pugi::node_element && *n.node.value() != 0 && forEachPiece(n.node, fn)) {
      return true;
    }
    for (pugi::xml_node child = n.node.first_child(); child; child = child.next_sibling()) {
      const pugi::xml_node_type kind = child.type();
      switch (kind) {
        case pugi::node_element:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
        case pugi::node_doctype:
          if (fn(Node{child, nullptr, 0, kOVXMLNodeTypeText, kind})) return true;
          break;
        case pugi::node_pcdata:
          if (forEachPiece(child, fn)) return true;
          break;
        default:  // the XML declaration is not a node of the reply
          break;
      }
    }
    return false;
  }

 private:
  // Text and references of character data that the parse has checked (every '&' starts a
  // well-formed reference ending in ';'): the value of a character data node, or of an element
  // that holds its first character data.
  template <typename Fn>
  static bool forEachPiece(const pugi::xml_node& data, Fn&& fn) {
    const std::string_view raw = data.value();
    auto piece = [&](std::string_view p, OVXMLNodeType type) {
      return fn(Node{data, p.data(), static_cast<uint32_t>(p.size()), type});
    };
    if (raw.find('&') == std::string_view::npos) return piece(raw, kOVXMLNodeTypeText);
    size_t i = 0;
    while (i < raw.size()) {
      const size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) return piece(raw.substr(i), kOVXMLNodeTypeText);
      if (amp > i && piece(raw.substr(i, amp - i), kOVXMLNodeTypeText)) return true;
      const size_t semi = raw.find(';', amp + 1);
      if (semi == std::string_view::npos) return piece(raw.substr(amp), kOVXMLNodeTypeText);
      if (piece(raw.substr(amp + 1, semi - amp - 1), kOVXMLNodeTypeEntityReference)) return true;
      i = semi + 1;
    }
    return false;
  }
};

}  // namespace OVXMLSearch
