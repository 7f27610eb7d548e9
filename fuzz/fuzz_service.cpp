// Fuzz target: arbitrary bytes through the gallery service's request reading.
//
// The bytes (after the first) are read as a multipart body with the client's fixed boundary, once
// whole and once in chunks whose size the first byte picks: both readings must give the same
// parts and the same verdict, and the part handler must see begin, data, end in order. The XML
// parts, and the bytes themselves, are read as request documents; a reply made from what a
// document holds (its root name, action, texts, or the reason it was refused) must itself read
// back as a well-formed document. The bytes are also read as a request head: a head taken as
// keeping to the grammar ends in an empty line and holds no NUL before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connections.h"
#include "Multipart.h"
#include "Xmi.h"

namespace {

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// Records the parts and checks the order of the calls.
class Collector : public gallery::PartHandler {
 public:
  void partBegin(const gallery::PartHeaders& h) override {
    if (open_) std::abort();  // a part begins before the last one ended
    parts.push_back({h.name, h.filename, h.contentType, "", false});
    open_ = true;
  }
  void partData(std::string_view bytes) override {
    if (!open_) std::abort();  // data outside of a part
    parts.back().data.append(bytes);
  }
  void partEnd() override {
    if (!open_) std::abort();
    parts.back().ended = true;
    open_ = false;
  }
  std::vector<Part> parts;

 private:
  bool open_ = false;
};

struct Reading {
  std::vector<Part> parts;
  bool fed = false, finished = false, complete = false, dataAfterEnd = false;
  std::string error;
  bool operator==(const Reading&) const = default;
};

Reading readMultipart(std::string_view body, std::size_t chunk) {
  Collector out;
  gallery::MultipartReader reader("<<boundary>>", out, "image_file");
  Reading r;
  r.fed = true;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    r.fed = reader.feed(body.substr(at, chunk)) && r.fed;
  }
  r.finished = reader.finish();
  r.complete = reader.complete();
  r.dataAfterEnd = reader.dataAfterEnd();
  r.error = reader.error();
  r.parts = std::move(out.parts);
  if (r.complete && !r.error.empty()) std::abort();
  return r;
}

// A reply must read back as a document.
void checkReply(const gallery::XmiReply& reply) {
  std::string error;
  if (!gallery::XmiRequest::parse(reply.serialize(), error)) std::abort();
}

void readDocument(std::string_view text) {
  std::string error;
  auto req = gallery::XmiRequest::parse(text, error);
  if (!req) {
    if (error.empty()) std::abort();  // a refusal always says why
    checkReply(gallery::XmiReply::failure("xmi_response", "", "invalid_xml", error));
    return;
  }
  gallery::XmiReply reply(req->rootName() + "_response", req->action(), "success");
  int copied = 0;
  for (pugi::xml_node child : req->root().children()) {
    if (child.type() != pugi::node_element || ++copied > 8) break;
    gallery::XmiReply::add(reply.root(), child.name(), req->value({child.name()}));
    gallery::XmiReply::setAttribute(reply.root().last_child(), "from", child.name());
  }
  checkReply(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (4u << 20)) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Reading whole = readMultipart(body, body.size() + 1);
  const Reading chunked = readMultipart(body, chunk);
  if (!(whole == chunked)) std::abort();  // the chunking changed what was read
  for (const Part& part : whole.parts) {
    if (part.name == "lumza_xml") readDocument(part.data);
  }
  readDocument(body);
  if (!gallery::headProblem(body)) {
    const std::size_t end = body.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();  // taken without its empty line
    if (body.substr(0, end).find('\0') != std::string_view::npos) std::abort();
  }
  // Any text goes into a reply as characters XML allows.
  gallery::XmiReply reply("r", "", "success");
  gallery::XmiReply::add(reply.root(), "message", std::string(body));
  checkReply(reply);
  return 0;
}
