// E-mail address check, middle truncation and the IP / host-name shape checks.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "OVStringExtensions.h"
#include "Platform/UI/Utf16.h"

namespace {

// Table-driven checks of string helpers: each test walks an array of inputs with expected results
// and wraps every row in SCOPED_TRACE, so a failure names the row. The email rows compare whole
// messages, not just the verdict, and so also pin down which rule is reported when an address
// breaks several. The other tables cover shortening text, classifying dotted names, parsing
// integers and deciding which addresses may be opened. The tests share no state; only the email
// test uses the two small builders below.
struct EmailCase {
  const char* name;
  std::string address;
  long maxLength;
  bool valid;
  std::string message;  // expected message; empty with valid
};

// Builds the frame shared by the character and position rules. The address is inserted exactly as
// given, so a row whose address holds a percent sign must pass the doubled form itself. The blank
// and over-length messages are worded differently and are written out in their rows.
std::string rule(const std::string& address, const std::string& middle) {
  return "The email address '" + address + "' " + middle + " Please re-enter a valid email address.";
}

// Cycles through the lower-case alphabet, so index 26 gives 'a' again. With letters alone before
// the "@", a long address can only trip the length rule.
std::string letters(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(EmailAddress, EveryRuleInOrder) {
  // 101 characters: 89 letters, "@", "example.com" (11).
  const std::string longAddress = letters(89) + "@example.com";
  // The length row is meaningful only if the fixture is exactly one over 100, so a wrong size
  // stops the test here instead of producing confusing row failures.
  ASSERT_EQ(longAddress.size(), 101u);
  // The 90-character middle-truncated form keeps the first 43 and the last 44 characters.
  const std::string shortened = longAddress.substr(0, 43) + "..." + longAddress.substr(101 - 44);
  ASSERT_EQ(shortened.size(), 90u);

  const EmailCase cases[] = {
      {"plain", "jane@example.com", 100, true, ""},
      {"blank", "", 100, false,
       "The email address cannot be blank. Please re-enter a valid email address"},
      {"no at", "jane.example.com", 100, false,
       rule("jane.example.com", "must contain the '@' character.")},
      {"period only before at", "ja.ne@example", 100, false,
       rule("ja.ne@example", "must contain a period after the '@' character.")},
      {"no period", "jane@example", 100, false,
       rule("jane@example", "must contain a period after the '@' character.")},
      {"starts with period", ".jane@example.com", 100, false,
       rule(".jane@example.com", "must not begin or end with the '@' symbol or a period.")},
      {"ends with period", "jane@example.com.", 100, false,
       rule("jane@example.com.", "must not begin or end with the '@' symbol or a period.")},
      {"starts with at", "@jane.example.com", 100, false,
       rule("@jane.example.com", "must not begin or end with the '@' symbol or a period.")},
      {"period after at", "jane@.example.com", 100, false,
       rule("jane@.example.com", "must not contain the two characters '@.' together.")},
      {"period before at", "jane.@example.com", 100, false,
       rule("jane.@example.com", "must not contain the two characters '.@' together.")},
      {"period on both sides of the at", "jane.@.example.com", 100, false,
       rule("jane.@.example.com", "must not contain the two characters '@.' together.")},
      {"two ats and an invalid character", "jane@exa@mple.com(", 100, false,
       rule("jane@exa@mple.com(", "must not contain more than one '@' character.")},
      {"two ats", "jane@exa@mple.com", 100, false,
       rule("jane@exa@mple.com", "must not contain more than one '@' character.")},
      {"parenthesis", "ja(ne@example.com", 100, false,
       rule("ja(ne@example.com",
            "contains one of the following invalid characters ( ) < > , ; : \\ \" [ ].")},
      {"backslash", "ja\\ne@example.com", 100, false,
       rule("ja\\ne@example.com",
            "contains one of the following invalid characters ( ) < > , ; : \\ \" [ ].")},
      {"closing bracket", "jane@example.com]x", 100, false,
       rule("jane@example.com]x",
            "contains one of the following invalid characters ( ) < > , ; : \\ \" [ ].")},
      {"space", "ja ne@example.com", 100, false,
       rule("ja ne@example.com", "must not contain spaces.")},
      {"invalid character before space", "ja ne;@example.com", 100, false,
       rule("ja ne;@example.com",
            "contains one of the following invalid characters ( ) < > , ; : \\ \" [ ].")},
      {"percent doubled", "50%off@example.com.", 100, false,
       rule("50%%off@example.com.", "must not begin or end with the '@' symbol or a period.")},
      {"exactly the maximum", letters(88) + "@example.com", 100, true, ""},
      {"one over the maximum", longAddress, 100, false,
       "The address '" + shortened + "' cannot contain more than 100 characters."},
      {"negative maximum is no limit", longAddress, -1, true, ""},
      {"length in UTF-16 units", "j\xC3\xA9@example.com", 14, true, ""},
      {"astral character counts twice", "j\xF0\x9F\x98\x80@example.com", 14, false,
       "The address 'j\xF0\x9F\x98\x80@example.com' cannot contain more than 14 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows that a valid address leaves the caller's string alone; an empty start value
    // could not tell "not written" from "cleared".
    std::string error = "untouched";
    EXPECT_EQ(validateEmailAddressFormatWithMaxLength(c.address, c.maxLength, &error), c.valid);
    EXPECT_EQ(error, c.valid ? std::string("untouched") : c.message);
    // Without an error string the answer is the same.
    EXPECT_EQ(validateEmailAddressFormatWithMaxLength(c.address, c.maxLength, nullptr), c.valid);
  }
}

// A percent sign comes back doubled here as well, matching the "percent doubled" row of the
// validator, so the text can go through a printf-style formatter.
TEST(EmailAddress, OtherFailureMessage) {
  EXPECT_EQ(invalidEmailAddressMessage("a%b@c.d"),
            "The email address 'a%%b@c.d' is invalid. Please re-enter a valid email address.");
}

TEST(TruncateToLength, KeepsHeadAndTail) {
  struct Case {
    std::string text;
    long length;
    std::string expected;
  };
  // Three of the allowed units go to the dots, and the rest is split with the odd one going to the
  // tail: 10 leaves 7, so 3 + 4, and 11 leaves 8, so 4 + 4. A limit of 4 leaves one unit, which
  // goes to the tail. Below 3 the dots no longer fit and the result is a bare prefix; zero and
  // negative limits give an empty string.
  const Case cases[] = {
      {"abcdefghijklmnopqrst", 10, "abc...qrst"},
      {"abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrst", 25, "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrst", 11, "abcd...qrst"},
      {"abcdefghijklmnopqrst", 3, "..."},
      {"abcdefghijklmnopqrst", 4, "...t"},
      {"abcdefghijklmnopqrst", 2, "ab"},
      {"abcdefghijklmnopqrst", 0, ""},
      {"abcdefghijklmnopqrst", -5, ""},
      {"", 0, ""},
      // A surrogate pair at the cut's start is removed whole, never halved.
      {"ab\xF0\x9F\x98\x80" "cdefghijklmnop", 8, "ab...nop"},
      // The cut's end takes the accent with its letter, so the result is one shorter.
      {"abcdefghijklmnoe\xCC\x81xyz", 10, "abc...xyz"},
      // Landing on the accent itself walks back to its letter.
      {"abcdefghijklmnoe\xCC\x81xyz", 9, "abc...xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.length));
    const std::string result = truncateToLength(c.text, c.length);
    EXPECT_EQ(result, c.expected);
    // A negative limit cast to size_t would become huge and the comparison would pass whatever the
    // result, so those rows rely on the exact match alone.
    if (c.length >= 0) {
      // An upper bound, not equality: text that already fits stays shorter than the limit, and
      // keeping an accent with its letter can drop one more unit.
      EXPECT_LE(Platform::UI::utf16Length(result), static_cast<std::size_t>(c.length));
    }
  }
}

TEST(AddressShape, IPAddressAndHostName) {
  struct Case {
    std::string text;
    bool ip;
    bool url;
  };
  const Case cases[] = {
      {"192.168.1.20", true, false},
      {"256.1.1.1", false, false},
      {"255.255.255.255", true, false},
      {"1.2.3", false, true},
      {"a.b.c.d", true, false},  // every part counts as 0
      {"-1.0.0.0", false, false},
      {"1.2.3.4.5", false, false},
      {"www..com", false, false},
      {"www.example.com", false, true},
      {".example.com", false, false},
      {"www.example.com.", true, false},  // four parts, each counts as 0
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidIPAddressFormat(c.text), c.ip);
    EXPECT_EQ(isValidURLFormat(c.text), c.url);
  }
}

TEST(IntegerValue, LeadingDigitsWithSignAndLimits) {
  struct Case {
    const char* text;
    long long value;
  };
  // Leading blanks are skipped, one sign is accepted and reading stops at the first non-digit, so
  // "  -17x" gives -17. Text without leading digits gives 0. Twenty nines exceed the 19-digit
  // LLONG_MAX, and the result is clamped to the limit on that side, not wrapped around.
  const Case cases[] = {{"42", 42},     {"  -17x", -17}, {"abc", 0},
                        {"", 0},        {"+9", 9},       {"99999999999999999999", LLONG_MAX},
                        {"-99999999999999999999", LLONG_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(integerValueOfString(c.text), c.value);
  }
}

// Which addresses from the service may be handed to the browser opener.
TEST(OpenableWebAddress, OnlyHttpAndHttpsWithoutSpacesOrControls) {
  struct Case {
    std::string address;
    bool openable;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/album/abc", true},
      {"https://gallery.example/album/abc?x=1#y", true},
      {"HTTP://GALLERY.EXAMPLE/A", true},
      {"http://", false},                       // nothing after the scheme
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},                        // would read as an option of the opener
      {"ftp://gallery.example/a", false},
      {"/album/abc", false},
      {"http://gallery.example/a b", false},
      {"http://gallery.example/a\nhttp://x", false},
      {std::string("http://gallery.example/\x1b[2J"), false},
      {std::string("http://gallery.example/\x7f"), false},
      {"httpx://gallery.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isOpenableWebAddress(c.address), c.openable);
  }
}

}  // namespace
