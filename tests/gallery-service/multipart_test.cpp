// The streaming multipart reader: parts come out the same whatever the chunking, a final part runs
// to the closing delimiter at the end of the body, and malformed bodies are refused with a reason.
#include "Multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gallery {
namespace {

// Feeds hand-written multipart bodies to a MultipartReader in chunks of several sizes and compares
// the parts it reports with the expected ones. The reader calls back into a Collector, which turns
// the callbacks into a list of Part values that can be compared whole. Tables of labelled cases
// drive most tests, with a fresh Collector and reader for each run, so no state passes between
// cases. Given two arguments, the reader ends a part at the first delimiter; given a final part's
// name as the third, it needs finish() after the last feed() to settle where that part ends.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// Rebuilds parts from the reader's callbacks. partBegin must come first, because the other two act
// on parts.back(), which is undefined on an empty list. Data is appended rather than assigned,
// since a part fed in small chunks may arrive in several pieces. A part stays with ended false
// until partEnd, so a comparison also catches a missing end.
class Collector : public PartHandler {
 public:
  void partBegin(const PartHeaders& h) override { parts.push_back({h.name, h.filename, h.contentType, "", false}); }
  void partData(std::string_view bytes) override { parts.back().data.append(bytes); }
  void partEnd() override { parts.back().ended = true; }
  std::vector<Part> parts;
};

// The XML's own CR LF is followed by the one that belongs to the delimiter, so exactly one must
// remain in the data. The file bytes hold two false starts: "--<<bound" breaks off early, and
// "--<<boundary>" lacks just the last ">". A reader that has begun matching must give those bytes
// back as data.
const std::string kClientBody =
    "--<<boundary>>\r\n"
    "Content-Disposition: form-data; name=\"lumza_xml\"\r\n"
    "Content-Type: application/xml; charset=UTF-8\r\n"
    "\r\n"
    "<a>x</a>\r\n"
    "\r\n"
    "--<<boundary>>\r\n"
    "Content-Disposition: form-data; name=\"image_file\"; filename=\"p 1.jpg\"\r\n"
    "\r\n"
    "\xff\xd8\r\n--<<bound\r\n--<<boundary>\xff\xd9"
    "\r\n--<<boundary>>--\r\n";

struct GoodCase {
  const char* label;
  std::string body;
  std::vector<Part> expected;
  // True when something other than line ends follows the closing delimiter.
  bool dataAfterEnd = false;
};

// Cases for a reader without a final part. In the header size case, the text before the filler
// counts 43 bytes: 38 for the disposition line, 2 for its line end and 3 for "X: ". The filler of
// kMaxHeaderBytes - 43 thus brings the headers to exactly the limit, not counting the blank line
// that ends them.
std::vector<GoodCase> goodCases() {
  return {
      {"client body: XML part ends in CR LF, file holds near-delimiters",
       kClientBody,
       {{"lumza_xml", std::nullopt, "application/xml; charset=UTF-8", "<a>x</a>\r\n", true},
        {"image_file", "p 1.jpg", "", std::string("\xff\xd8\r\n--<<bound\r\n--<<boundary>\xff\xd9"),
         true}}},
      {"preamble, quoted name with semicolon, escaped quote in file name, epilogue",
       "ignored preamble\r\n--<<boundary>>\r\n"
       "content-disposition: form-data; name=\"a;b\"; filename=\"q\\\"x.jpg\"\r\n\r\n"
       "data\r\n--<<boundary>>--\r\nepilogue bytes",
       {{"a;b", "q\"x.jpg", "", "data", true}},
       true},
      {"closing delimiter inside a file part: the rest reads as data after the end",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"f\"\r\n\r\n"
       "head\r\n--<<boundary>>--\r\ntail of the file\r\n--<<boundary>>--\r\n",
       {{"image_file", "f", "", "head", true}},
       true},
      {"empty part and unquoted name",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=empty\r\n\r\n\r\n--<<boundary>>--",
       {{"empty", std::nullopt, "", "", true}}},
      {"part headers of exactly the largest size taken",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=a\r\nX: " +
           std::string(MultipartReader::kMaxHeaderBytes - 43, 'h') + "\r\n\r\nx\r\n--<<boundary>>--",
       {{"a", std::nullopt, "", "x", true}}},
      {"line ends after the closing delimiter are no data",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--<<boundary>>--\r\n\r\n",
       {{"a", std::nullopt, "", "x", true}}},
  };
}

TEST(MultipartReader, PartsAreTheSameForEveryChunkSize) {
  for (const auto& c : goodCases()) {
    // One-byte chunks split every delimiter and header at each possible place, while the last size
    // feeds the whole body at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{16}, c.body.size()}) {
      SCOPED_TRACE(testing::Message() << c.label << ", chunks of " << chunk);
      Collector out;
      MultipartReader reader("<<boundary>>", out);
      // The last chunk may be shorter: substr stops at the end of the body.
      for (std::size_t i = 0; i < c.body.size(); i += chunk) {
        ASSERT_TRUE(reader.feed(std::string_view(c.body).substr(i, chunk))) << reader.error();
      }
      // Complete without a call to finish(): here the closing delimiter alone ends the body.
      EXPECT_TRUE(reader.complete());
      EXPECT_EQ(out.parts, c.expected);
      EXPECT_EQ(reader.dataAfterEnd(), c.dataAfterEnd);
    }
  }
}

// Bodies read with "image_file" as the final part: it runs to the closing delimiter at the very
// end of the body, so whatever the file holds (delimiter lines, part headers) stays in the file.
std::vector<GoodCase> finalPartCases() {
  const std::string fileHead =
      "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n\r\n<a/>\r\n"
      "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
      "filename=\"f.jpg\"\r\n\r\n";
  // The XML part is the same in each case built on fileHead, so only the file's expected bytes
  // vary.
  auto parts = [](std::string file) {
    return std::vector<Part>{{"lumza_xml", std::nullopt, "", "<a/>\r\n", true},
                             {"image_file", "f.jpg", "", std::move(file), true}};
  };
  // Without a final part this text would end the file after "AB" and begin a second "lumza_xml"
  // part. Here it must come back unchanged as file data.
  const std::string injected =
      "AB\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n\r\n"
      "<evil/>";
  return {
      {"client body", kClientBody,
       {{"lumza_xml", std::nullopt, "application/xml; charset=UTF-8", "<a>x</a>\r\n", true},
        {"image_file", "p 1.jpg", "", std::string("\xff\xd8\r\n--<<bound\r\n--<<boundary>\xff\xd9"),
         true}}},
      {"file holding a delimiter line and part headers",
       fileHead + injected + "\r\n--<<boundary>>--\r\n", parts(injected)},
      {"file holding the closing delimiter",
       fileHead + "head\r\n--<<boundary>>--\r\ntail\r\n--<<boundary>>--\r\n",
       parts("head\r\n--<<boundary>>--\r\ntail")},
      {"file ending in the closing delimiter's text",
       fileHead + "x\r\n--<<boundary>>--\r\n--<<boundary>>--", parts("x\r\n--<<boundary>>--")},
      {"closing delimiter without a line end", fileHead + "data\r\n--<<boundary>>--",
       parts("data")},
      {"empty file", fileHead + "\r\n--<<boundary>>--\r\n", parts("")},
  };
}

TEST(MultipartReader, FinalPartRunsToTheClosingDelimiterAtTheEnd) {
  for (const auto& c : finalPartCases()) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.body.size()}) {
      SCOPED_TRACE(testing::Message() << c.label << ", chunks of " << chunk);
      Collector out;
      MultipartReader reader("<<boundary>>", out, "image_file");
      for (std::size_t i = 0; i < c.body.size(); i += chunk) {
        ASSERT_TRUE(reader.feed(std::string_view(c.body).substr(i, chunk))) << reader.error();
      }
      // Only the end of the body tells whether a delimiter was the last one. In "x", delimiter,
      // delimiter, the first belongs to the file and just the second is removed.
      EXPECT_TRUE(reader.finish()) << reader.error();
      EXPECT_TRUE(reader.complete());
      EXPECT_FALSE(reader.dataAfterEnd());
      EXPECT_EQ(out.parts, c.expected);
    }
  }
}

// Each body is accepted by feed() and fails only in finish(), since more bytes could still have
// put a closing delimiter at the end. A single line end may follow that delimiter; a second one is
// already refused, unlike in a reader without a final part.
TEST(MultipartReader, FinalPartWithoutTheClosingDelimiterAtTheEndIsRefused) {
  const std::string head =
      "--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
      "filename=\"f\"\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"body cut short in the file", head + "partial file"},
      {"bytes after the closing delimiter", head + "x\r\n--<<boundary>>--\r\nepilogue"},
      {"two line ends after the closing delimiter", head + "x\r\n--<<boundary>>--\r\n\r\n"},
      {"last delimiter is not the closing one", head + "x\r\n--<<boundary>>\r\n"},
      {"shorter than a delimiter", head + "--"},
  };
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    Collector out;
    MultipartReader reader("<<boundary>>", out, "image_file");
    ASSERT_TRUE(reader.feed(body)) << reader.error();
    EXPECT_FALSE(reader.finish());
    EXPECT_FALSE(reader.complete());
    EXPECT_NE(reader.error().find("closing delimiter"), std::string::npos) << reader.error();
    // Stops the test here if no part was begun, as the next line indexes the first one.
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_FALSE(out.parts[0].ended) << "a file that did not end properly is not ended";
  }
}

// These faults show while the body is being read, so feed() itself returns false and finish() is
// not needed. The reason is matched by a fragment, which leaves the rest of its wording free.
TEST(MultipartReader, MalformedBodiesAreRefusedWithAReason) {
  struct BadCase {
    const char* label;
    std::string body;
    std::string reasonContains;
  };
  const BadCase cases[] = {
      {"no disposition", "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", "Content-Disposition"},
      {"not form-data", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--",
       "form-data"},
      {"no name", "--B\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--B--", "name"},
      {"unterminated quote", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--",
       "quote"},
      {"header line without colon", "--B\r\nContent-Disposition: form-data; name=a\r\nbogus\r\n\r\nx",
       "colon"},
      {"garbage after delimiter", "--Bxx\r\n", "line end"},
      {"endless headers", "--B\r\nX: " + std::string(MultipartReader::kMaxHeaderBytes + 10, 'a'),
       "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Collector out;
    MultipartReader reader("B", out);
    EXPECT_FALSE(reader.feed(c.body));
    EXPECT_NE(reader.error().find(c.reasonContains), std::string::npos) << reader.error();
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.feed("--B--")) << "a failed reader stays failed";
  }
}

// A body that merely stops is no error to feed(): it returns true and error() stays empty. Callers
// must therefore check complete() to notice a cut-off body.
TEST(MultipartReader, BodyWithoutClosingDelimiterIsNotComplete) {
  Collector out;
  MultipartReader reader("B", out);
  ASSERT_TRUE(reader.feed("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\npartial"));
  EXPECT_FALSE(reader.complete());
  EXPECT_TRUE(reader.error().empty());
}

// The type and the parameter's name match in any letter case, and quotes are removed, so
// BOUNDARY="a b" yields a b with its space. An empty value counts as no boundary, the same as a
// missing parameter.
TEST(MultipartBoundary, ReadsTheParameterOfMultipartTypesOnly) {
  struct Case {
    const char* contentType;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=<<boundary>>", "<<boundary>>"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\"", "a b"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"application/x-www-form-urlencoded; boundary=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipartBoundary(c.contentType), c.expected) << c.contentType;
  }
}

}  // namespace
}  // namespace gallery
