#include "Xmi.h"

#include <fmt/format.h>

namespace gallery {

std::optional<XmiRequest> XmiRequest::parse(std::string_view text, std::string& error) {
  XmiRequest req;
  req.doc_ = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result result =
      req.doc_->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    error = fmt::format("{} at offset {}", result.description(), result.offset);
    return std::nullopt;
  }
  req.root_ = req.doc_->document_element();
  if (!req.root_) {
    error = "no root element";
    return std::nullopt;
  }
  req.rootName_ = req.root_.name();
  req.action_ = req.root_.attribute("action").value();
  if (auto v = req.root_.attribute("version")) req.version_ = v.value();
  return req;
}

pugi::xml_node XmiRequest::node(std::initializer_list<const char*> path) const {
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
  root_ = doc_->append_child(rootName.c_str());
  if (!action.empty()) root_.append_attribute("action") = action.c_str();
  root_.append_attribute("version") = "3.0";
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
  n.append_child(pugi::node_pcdata).set_value(text.c_str());
  return n;
}

pugi::xml_node XmiReply::add(pugi::xml_node parent, const char* name) {
  return parent.append_child(name);
}

std::string XmiReply::serialize() const {
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
  } writer;
  doc_->save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return writer.out;
}

}  // namespace gallery
