/*
 * Decides whether a text has the form of an email, IP or web address, and holds the integer
 * parsing and shortening those checks use. The email check runs its rules in order, stops at the
 * first broken one and can hand back a message that quotes the address. Percent signs in the
 * quoted address are doubled so that a later percent-style format can restore them. An over-long
 * address is shortened before it is quoted. Nothing is kept between calls.
 */
#include "OVStringExtensions.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "Platform/Ascii.h"
#include "Platform/Text.h"
#include "Platform/UI/Utf16.h"

namespace {

// The address as it appears inside a message: every "%" doubled.
std::string escapedForMessage(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    out.push_back(c);
    // Left single, the percent sign of a%@b would form a new placeholder in the message; a%%@b
    // does not.
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string withAddress(std::string_view message, std::string_view address) {
  std::string out(message);
  const auto at = out.find("%@");
  // Only the first placeholder is filled and the inserted text is not scanned again; a message
  // without one comes back unchanged.
  if (at != std::string::npos) out.replace(at, 2, escapedForMessage(address));
  return out;
}

// The first cut's leading part: at most `length` code units, ending on a character boundary.
std::string leadingPart(const std::u16string& text, long length) {
  if (length <= 0) return {};
  const auto limit = static_cast<std::size_t>(length);
  if (limit >= text.size()) return Platform::UI::toUtf8(text);
  // When limit falls inside a composed sequence, such as a surrogate pair, the cut moves back to
  // the start of that sequence.
  const std::size_t cut = Platform::UI::composedCharacterSequenceRange(text, limit).location;
  return Platform::UI::toUtf8(std::u16string_view(text).substr(0, cut));
}

}  // namespace

long long integerValueOfString(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a digit
    // 7 still fits and gives LLONG_MAX exactly, while 8 returns early.
    if (!negative && value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
    // Negative values are built downwards because LLONG_MIN has no positive counterpart.
    if (negative && value < (LLONG_MIN + digit) / 10) return LLONG_MIN;
    value = negative ? value * 10 - digit : value * 10 + digit;
  }
  return value;
}

std::string truncateToLength(const std::string& text, long length) {
  const std::u16string units = Platform::UI::toUtf16(text);
  const auto n = static_cast<long>(units.size());
  if (n <= length) return text;
  if (length < 3) return leadingPart(units, length);
  // The head gets h units and the dots three, leaving length - h - 3 for the tail. With 10 units
  // and length 7, h is 2, units 2 to 7 are cut and 2 + 3 + 2 makes 7.
  const long h = (length - 1) / 2 - 1;
  const std::size_t cutStart =
      Platform::UI::composedCharacterSequenceRange(units, static_cast<std::size_t>(h)).location;
  // Both ends of the cut widen to whole composed characters, so the result may be shorter than
  // length but not longer.
  const auto endRange =
      Platform::UI::composedCharacterSequenceRange(units, static_cast<std::size_t>(n - length + h + 2));
  const std::size_t cutEnd = endRange.location + endRange.length;
  std::u16string result = units.substr(0, cutStart);
  result += u"...";
  result += units.substr(cutEnd);
  return Platform::UI::toUtf8(result);
}

bool isValidIPAddressFormat(const std::string& text) {
  const auto parts = Platform::splitString(text, '.');
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    // An overlong run of digits saturates, so it fails the range test instead of wrapping into it.
    const long long value = integerValueOfString(part);
    if (value < 0 || value > 255) return false;
  }
  return true;
}

bool isValidURLFormat(const std::string& text) {
  const auto parts = Platform::splitString(text, '.');
  if (parts.size() != 3) return false;
  for (const auto part : parts) {
    if (part.empty()) return false;
  }
  return true;
}

// A null returnErrorString only drops the message; on success the string is left untouched.
bool validateEmailAddressFormatWithMaxLength(const std::string& address, long maxLength,
                                             std::string* returnErrorString) {
  const auto fail = [&](std::string message) {
    if (returnErrorString) *returnErrorString = std::move(message);
    return false;
  };
  const auto rule = [&](std::string_view message) { return fail(withAddress(message, address)); };

  // This test has to come first: front() and back() below are undefined on an empty string.
  if (address.empty()) {
    return fail("The email address cannot be blank. Please re-enter a valid email address");
  }
  const auto at = address.find('@');
  if (at == std::string::npos) {
    return rule("The email address '%@' must contain the '@' character. Please re-enter a valid email address.");
  }
  // The search starts after the first '@', so a.b@c fails here.
  if (address.find('.', at + 1) == std::string::npos) {
    return rule("The email address '%@' must contain a period after the '@' character. Please re-enter a valid email address.");
  }
  const char first = address.front();
  const char last = address.back();
  if (first == '.' || first == '@' || last == '.' || last == '@') {
    return rule("The email address '%@' must not begin or end with the '@' symbol or a period. Please re-enter a valid email address.");
  }
  if (address.find("@.") != std::string::npos) {
    return rule("The email address '%@' must not contain the two characters '@.' together. Please re-enter a valid email address.");
  }
  if (address.find(".@") != std::string::npos) {
    return rule("The email address '%@' must not contain the two characters '.@' together. Please re-enter a valid email address.");
  }
  if (address.find('@', at + 1) != std::string::npos) {
    return rule("The email address '%@' must not contain more than one '@' character. Please re-enter a valid email address.");
  }
  for (const char invalid : {'(', ')', '<', '>', ',', ';', ':', '\\', '"', '[', ']'}) {
    if (address.find(invalid) != std::string::npos) {
      return rule("The email address '%@' contains one of the following invalid characters ( ) < > , ; : \\ \" [ ]. Please re-enter a valid email address.");
    }
  }
  if (address.find(' ') != std::string::npos) {
    return rule("The email address '%@' must not contain spaces. Please re-enter a valid email address.");
  }
  const auto length = static_cast<unsigned long>(Platform::UI::utf16Length(address));
  // The length counts UTF-16 units, not bytes. Compared as unsigned, a negative maxLength becomes
  // a huge bound.
  if (length > static_cast<unsigned long>(maxLength)) {
    // The number is formatted before the address goes in, so braces in an address are never parsed
    // by fmt.
    return fail(withAddress(fmt::format("The address '%@' cannot contain more than {} characters.", maxLength),
                            truncateToLength(address, 90)));
  }
  return true;
}

std::string invalidEmailAddressMessage(const std::string& address) {
  return withAddress("The email address '%@' is invalid. Please re-enter a valid email address.", address);
}

bool isOpenableWebAddress(std::string_view address) {
  const bool plain = std::none_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (address.size() > scheme.size() && Platform::startsWithIgnoringAsciiCase(address, scheme)) return plain;
  }
  return false;
}
