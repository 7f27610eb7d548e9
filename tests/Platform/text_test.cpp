// ASCII case folding (Ascii.h) and splitting at a separator (Text.h).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Ascii.h"
#include "Platform/Text.h"

using namespace Platform;

namespace {

TEST(Ascii, OnlyTheTwentySixLettersChangeCase) {
  // The counter is an int because an 8-bit char could never reach 256 and the loop would not end.
  // Bytes from 128 up turn negative where char is signed, and they too must come back unchanged.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    SCOPED_TRACE(i);
    // Upper and lower case letters lie 32 apart in ASCII: 'A' is 65 and 'a' is 97.
    EXPECT_EQ(asciiLower(c), upper ? static_cast<char>(i + 32) : c);
    EXPECT_EQ(asciiUpper(c), lower ? static_cast<char>(i - 32) : c);
  }
}

TEST(Ascii, LowercasingLeavesUtf8AndOtherBytesAlone) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"HTTPS://Gallery.EXAMPLE/Path", "https://gallery.example/path"},
      {"CAF\xC3\x89 \xC3\x80", "caf\xC3\x89 \xC3\x80"},           // É and À stay as they are
      {"\xC0\xC9\xDE@[`{", "\xC0\xC9\xDE@[`{"},                    // Latin-1 capitals, neighbours of A-Z
      {std::string("A\0B", 3), std::string("a\0b", 3)},           // embedded NUL kept
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(asciiLowercase(c.in), c.out);
  }
}

TEST(Ascii, ComparisonsIgnoreOnlyAsciiCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the bit that folds letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É is not é here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
    // The swapped call catches a comparison that folds one side only or takes its length from the
    // first argument.
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(startsWithIgnoringAsciiCase("HTTPS://x", "https://"));
  EXPECT_TRUE(startsWithIgnoringAsciiCase("http", ""));
  // A prefix longer than the text is no match, and must not be read past the end of the text.
  EXPECT_FALSE(startsWithIgnoringAsciiCase("http", "https"));
  EXPECT_FALSE(startsWithIgnoringAsciiCase("xhttps", "https"));
}

// Offsets count bytes from the start of the text, not from `from`: "boundary=" begins at byte 21
// of the first row. An empty part matches wherever the search starts, up to and including the end
// (3 in "abc"), but a start beyond the end (4) finds nothing.
TEST(Ascii, FindIgnoringCase) {
  constexpr auto npos = std::string_view::npos;
  struct Case {
    std::string_view text;
    std::string_view part;
    std::size_t from;
    std::size_t at;
  } cases[] = {
      {"multipart/Form-Data; Boundary=x", "boundary=", 0, 21},
      {"aXbxc", "X", 0, 1},
      {"aXbxc", "X", 2, 3},  // the search starts at `from`
      {"abc", "CD", 0, npos},  // a match may not run past the end
      {"abc", "", 1, 1},
      {"abc", "", 3, 3},
      {"abc", "a", 4, npos},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89", 0, npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.part));
    EXPECT_EQ(findIgnoringAsciiCase(c.text, c.part, c.from), c.at);
  }
}

// The number of parts is the number of separators plus one: "a..b" has two dots and gives three
// parts, and a text without a dot gives itself. The parts are views, compared here by content.
TEST(Text, SplitKeepsEmptyPartsAndAlwaysGivesOne) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"10.5.8", {"10", "5", "8"}},
      {"abc", {"abc"}},
      {"", {""}},
      {"a..b", {"a", "", "b"}},
      {".a.", {"", "a", ""}},
      {".", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitString(c.text, '.'), c.parts);
  }
  // The closing separator yields a last empty part, which callers have to expect.
  EXPECT_EQ(splitString("en:fr_CA:", ':'), (Parts{"en", "fr_CA", ""}));
}

}  // namespace
