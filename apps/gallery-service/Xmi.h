// XMI documents on the service side: reading a request document and writing a reply.
//
// Requests are parsed with pugixml (entity references resolved, no DTD processing); a request is
// one root element ("partner_login", "partner_query", ...) with an "action" and a "version"
// attribute and simple child elements. pugixml lets through some documents that are not
// well-formed XML 1.0 (a second root element, text outside the root, duplicate attributes,
// characters XML forbids, bytes that are not UTF-8); parse() checks for those and refuses them.
// Replies are one root element whose first child is "status" (the client judges a reply by the
// first node whose name contains "status", so nothing before it may), followed by "message" on
// failure and the action's own elements. Every text written into a reply goes through
// xmlSafeText(), so a reply is well-formed XML 1.0 whatever it carries.
#pragma once

#include <pugixml.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gallery {

// `text` as XML 1.0 can carry it: every character XML forbids (control characters other than
// tab, line feed and carriage return; U+FFFE, U+FFFF) and every byte that is not part of
// well-formed UTF-8 is replaced by U+FFFD.
std::string xmlSafeText(std::string_view text);
// Whether `name` is an XML 1.0 name (letters, digits and the name punctuation of the standard).
bool isXmlName(std::string_view name);

class XmiRequest {
 public:
  // None when the text is not well-formed XML 1.0 or has no root element; `error` then says why.
  static std::optional<XmiRequest> parse(std::string_view text, std::string& error);

  const std::string& rootName() const { return rootName_; }
  const std::string& action() const { return action_; }
  const std::optional<std::string>& version() const { return version_; }

  // The element reached from the root through the child names in `path` (first match at each
  // step); a null node when any step is missing.
  pugi::xml_node node(std::initializer_list<const char*> path) const;
  // Text of that element (its character data, references resolved); none when it is missing.
  std::optional<std::string> text(std::initializer_list<const char*> path) const;
  // As text(), with the empty text for a missing element.
  std::string value(std::initializer_list<const char*> path) const;
  pugi::xml_node root() const { return root_; }

 private:
  std::shared_ptr<pugi::xml_document> doc_;
  pugi::xml_node root_;
  std::string rootName_;
  std::string action_;
  std::optional<std::string> version_;
};

class XmiReply {
 public:
  // A root name that is not an XML name is replaced by "xmi_response".
  XmiReply(const std::string& rootName, const std::string& action, const std::string& status);
  // A failed reply: status text plus a human-readable message.
  static XmiReply failure(const std::string& rootName, const std::string& action,
                          const std::string& status, const std::string& message);

  pugi::xml_node root() { return root_; }
  // Appends <name>text</name> under `parent` and returns the new element. The text is written
  // through xmlSafeText().
  static pugi::xml_node add(pugi::xml_node parent, const char* name, const std::string& text);
  static pugi::xml_node add(pugi::xml_node parent, const char* name);
  // Sets attribute `name` of `node` to `value` (through xmlSafeText()).
  static void setAttribute(pugi::xml_node node, const char* name, std::string_view value);

  std::string serialize() const;

 private:
  std::shared_ptr<pugi::xml_document> doc_;
  pugi::xml_node root_;
};

}  // namespace gallery
