// Streaming reader of multipart/form-data bodies.
//
// The gallery protocol posts one multipart body per request: an XML part and, for uploads, a file
// part that can be tens of megabytes. MultipartReader takes the body in chunks of any size as they
// come off the socket and hands each part's bytes to a PartHandler as soon as they are known not to
// belong to a delimiter, so the file part can go to disk without the body ever being held whole.
//
// Thread rules: one reader per body; not shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gallery {

// Headers of one part, as read from its Content-Disposition and Content-Type lines.
struct PartHeaders {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present when the part is a file
  std::string contentType;              // empty when the part has no Content-Type line
};

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual void partBegin(const PartHeaders& headers) = 0;
  virtual void partData(std::string_view bytes) = 0;
  virtual void partEnd() = 0;
};

// The boundary parameter of a Content-Type value, unquoted; none when the value is not
// multipart/form-data or carries no usable boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  // A part named `finalPart` (none when empty) is taken as the last part of the body: its data
  // runs to the closing delimiter at the very end of the body (after it only an optional CR LF),
  // and delimiter lines inside it are data. Senders that use a fixed boundary and never scan the
  // file they send for it need this: the file may hold the boundary text.
  // REQUIRES: boundary is non-empty and at most 200 bytes (RFC 2046 allows 70; we are lenient).
  MultipartReader(std::string boundary, PartHandler& handler, std::string finalPart = {});

  // Feeds the next chunk. Returns false once the body is found malformed (see error()); later
  // chunks are then ignored. Bytes after the closing delimiter are ignored (see dataAfterEnd()).
  bool feed(std::string_view chunk);
  // Tells the reader that the body has ended; the final part (if one began) ends here when the
  // body ends with the closing delimiter, else the body is malformed. Returns false when the body
  // is malformed.
  bool finish();

  // True when the closing delimiter has been read (for a final part: after finish()).
  bool complete() const { return state_ == State::kDone; }
  // True when bytes other than line ends and blanks followed the closing delimiter. Legal, but a
  // sender that never writes an epilogue has then put the delimiter inside a part, and what was
  // read as the end of the body is not.
  bool dataAfterEnd() const { return dataAfterEnd_; }
  // Empty while the body is well formed so far.
  const std::string& error() const { return error_; }

  static constexpr std::size_t kMaxHeaderBytes = 8192;

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kFinalBody, kDone, kFailed };

  bool fail(std::string message);
  bool parseHeaders(std::string_view block, bool& final);
  void noteEpilogue(std::string_view bytes);
  void run();

  std::string delimiter_;  // CR LF "--" boundary
  PartHandler& handler_;
  std::string finalPart_;
  std::string buffer_;     // bytes not yet consumed
  State state_ = State::kPreamble;
  std::string error_;
  bool dataAfterEnd_ = false;
};

}  // namespace gallery
