/*
 * Parses a multipart/form-data body that arrives in chunks of any size and reports its parts to a
 * handler as they come. feed() appends to one buffer and run() moves a state machine over it,
 * through delimiter, headers and body, taking out what it has dealt with and holding back bytes
 * that might belong to an unfinished delimiter. A part whose name matches the final part's is
 * treated differently: delimiters inside it count as data, and finish() has to be called after the
 * last chunk to cut off the closing one. A failure is permanent and drops whatever is buffered.
 */
#include "Multipart.h"

#include "Platform/Ascii.h"

#include <utility>
#include <vector>

namespace gallery {
namespace {

using Platform::equalsIgnoringAsciiCase;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a header value such as `form-data; name="a;b"; filename=x` into its first token and
// its parameters. Quoted strings may hold ';' and backslash escapes. Returns false on an
// unterminated quote.
bool splitParams(std::string_view value, std::string& first,
                 std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  skipSpace();
  std::size_t start = i;
  while (i < value.size() && value[i] != ';') ++i;
  first = std::string(trim(value.substr(start, i - start)));
  while (i < value.size()) {
    // Both value branches stop at a ';' or at the end, so i is on a separator whenever the loop is
    // entered.
    ++i;  // the ';'
    skipSpace();
    std::size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name(trim(value.substr(nameStart, i - nameStart)));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      skipSpace();
      if (i < value.size() && value[i] == '"') {
        ++i;
        bool closed = false;
        while (i < value.size()) {
          char c = value[i++];
          // An escaped character is taken literally, so a\"b inside quotes yields a"b and does not
          // close the string.
          if (c == '\\' && i < value.size()) {
            val.push_back(value[i++]);
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            val.push_back(c);
          }
        }
        if (!closed) return false;
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t valStart = i;
        while (i < value.size() && value[i] != ';') ++i;
        val = std::string(trim(value.substr(valStart, i - valStart)));
      }
    }
    // Names are lowercased here, which lets callers compare with plain lowercase literals. A
    // parameter without '=' keeps an empty value, and a stray ';' adds nothing.
    if (!name.empty()) params.emplace_back(Platform::asciiLowercase(name), std::move(val));
  }
  return true;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  std::string first;
  std::vector<std::pair<std::string, std::string>> params;
  if (!splitParams(contentType, first, params) ||
      !equalsIgnoringAsciiCase(first, "multipart/form-data")) {
    return std::nullopt;
  }
  for (auto& [name, value] : params) {
    if (name == "boundary") {
      // The length limit also bounds how many bytes run() must hold back between chunks.
      if (value.empty() || value.size() > 200) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// The delimiter includes the line end before it, yet a body may open directly with the boundary
// line. Seeding the buffer with a line end makes that first delimiter match too.
MultipartReader::MultipartReader(std::string boundary, PartHandler& handler, std::string finalPart)
    : delimiter_("\r\n--" + boundary),
      handler_(handler),
      finalPart_(std::move(finalPart)),
      buffer_("\r\n") {}

// Returns false so that callers can report and leave in one statement. Views into buffer_ must not
// be used afterwards, since it is cleared.
bool MultipartReader::fail(std::string message) {
  state_ = State::kFailed;
  error_ = std::move(message);
  buffer_.clear();
  return false;
}

bool MultipartReader::parseHeaders(std::string_view block, bool& final) {
  PartHeaders headers;
  bool sawDisposition = false;
  while (!block.empty()) {
    // The block comes without its closing blank line, so the last header has no line end: find()
    // gives npos and substr() takes the rest.
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("part header line without a colon");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringAsciiCase(name, "Content-Disposition")) {
      std::string type;
      std::vector<std::pair<std::string, std::string>> params;
      if (!splitParams(value, type, params)) {
        return fail("unterminated quote in Content-Disposition");
      }
      if (!equalsIgnoringAsciiCase(type, "form-data")) {
        return fail("part disposition is not form-data");
      }
      sawDisposition = true;
      bool named = false;
      // If a parameter is repeated, the last one wins.
      for (auto& [pname, pvalue] : params) {
        if (pname == "name") {
          headers.name = pvalue;
          named = true;
        } else if (pname == "filename") {
          headers.filename = pvalue;
        }
      }
      if (!named) return fail("part without a name");
    } else if (equalsIgnoringAsciiCase(name, "Content-Type")) {
      headers.contentType = std::string(value);
    }
  }
  if (!sawDisposition) return fail("part without Content-Disposition");
  // An empty finalPart_ turns the special handling off; without that test a part with an empty
  // name would match it.
  final = !finalPart_.empty() && headers.name == finalPart_;
  // The handler hears of a part only after all its headers have passed.
  handler_.partBegin(headers);
  return true;
}

bool MultipartReader::feed(std::string_view chunk) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) {
    noteEpilogue(chunk);
    return true;
  }
  buffer_.append(chunk);
  run();
  // The chunk that completed the closing delimiter may carry more bytes; they are checked like
  // later chunks.
  if (state_ == State::kDone) {
    noteEpilogue(buffer_);
    buffer_.clear();
  }
  return state_ != State::kFailed;
}

bool MultipartReader::finish() {
  if (state_ != State::kFinalBody) return state_ != State::kFailed;
  const std::string closing = delimiter_ + "--";
  std::string_view rest(buffer_);
  // The line end after the closing delimiter is optional.
  if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "\r\n") rest.remove_suffix(2);
  if (rest.size() < closing.size() || rest.substr(rest.size() - closing.size()) != closing) {
    return fail("the body does not end with the closing delimiter");
  }
  rest.remove_suffix(closing.size());
  // With boundary abc the closing delimiter takes 9 bytes and run() holds back up to 11, so
  // without a trailing line end the last two can still be data. This must precede the clear, as
  // rest points into buffer_.
  if (!rest.empty()) handler_.partData(rest);
  handler_.partEnd();
  buffer_.clear();
  state_ = State::kDone;
  return true;
}

void MultipartReader::noteEpilogue(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") != std::string_view::npos) dataAfterEnd_ = true;
}

void MultipartReader::run() {
  // The longest piece of a delimiter that can end a chunk is one byte short of the whole: for
  // boundary abc the delimiter has 7 bytes, so 6 are kept.
  const std::size_t keep = delimiter_.size() - 1;
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        std::size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          if (buffer_.size() > keep) buffer_.erase(0, buffer_.size() - keep);
          return;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        while (!buffer_.empty() && (buffer_[0] == ' ' || buffer_[0] == '\t')) buffer_.erase(0, 1);
        // One byte cannot tell a closing "--" from a line end, so wait for two.
        if (buffer_.size() < 2) return;
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          buffer_.erase(0, 2);
          return;
        }
        // Body text that merely begins like the delimiter, such as a line --abcd with boundary
        // abc, also ends up here, after partEnd() has already been called for that part.
        if (buffer_.compare(0, 2, "\r\n") != 0) {
          fail("delimiter not followed by a line end");
          return;
        }
        buffer_.erase(0, 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        std::size_t headerEnd;
        std::size_t skip;
        // A blank line straight after the delimiter means no headers at all. It is only 2 bytes
        // long, as the preceding line end is already consumed.
        if (buffer_.compare(0, 2, "\r\n") == 0) {
          headerEnd = 0;
          skip = 2;
        } else {
          headerEnd = buffer_.find("\r\n\r\n");
          skip = 4;
        }
        if (headerEnd == std::string::npos) {
          // The blank line may have begun to arrive: only once the headers can no longer end
          // within the limit (however the body is cut into chunks) are they too long.
          if (buffer_.size() >= kMaxHeaderBytes + 4) fail("part headers too long");
          return;
        }
        // A large chunk can bring overlong headers together with their blank line, which the size
        // test above does not see.
        if (headerEnd > kMaxHeaderBytes) {
          fail("part headers too long");
          return;
        }
        bool final = false;
        // On failure the state is already set. The erase has to wait until after the call because
        // the headers are parsed in place.
        if (!parseHeaders(std::string_view(buffer_).substr(0, headerEnd), final)) return;
        buffer_.erase(0, headerEnd + skip);
        state_ = final ? State::kFinalBody : State::kBody;
        break;
      }
      case State::kFinalBody: {
        // Everything is data except the closing delimiter at the very end, which finish() looks
        // for: hold back as many bytes as it and its optional line end take.
        const std::size_t tail = delimiter_.size() + 4;
        // With boundary abc the tail is 11 bytes, so a buffer of 100 passes on 89.
        if (buffer_.size() > tail) {
          std::size_t safe = buffer_.size() - tail;
          handler_.partData(std::string_view(buffer_).substr(0, safe));
          buffer_.erase(0, safe);
        }
        return;
      }
      case State::kBody: {
        std::size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          if (buffer_.size() > keep) {
            std::size_t safe = buffer_.size() - keep;
            // The view points into buffer_ and dies with the erase below, so a handler must copy
            // what it wants to keep. One part may arrive in many such pieces.
            handler_.partData(std::string_view(buffer_).substr(0, safe));
            buffer_.erase(0, safe);
          }
          return;
        }
        // An empty part gives partBegin() and partEnd() with no data call between them.
        if (at > 0) handler_.partData(std::string_view(buffer_).substr(0, at));
        handler_.partEnd();
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kFailed:
        return;
    }
  }
}

}  // namespace gallery
