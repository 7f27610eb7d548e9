// Checks and shortening of user-entered text: middle truncation, IP address and host-name shape,
// and the e-mail address check with its user messages. Lengths and indexes are UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

// The integer at the start of `text`: leading blanks, an optional sign, then digits; 0 when there
// are no digits. Values beyond the range of long long stop at its limits.
long long integerValueOfString(std::string_view text);

// Shortens `text` to at most `length` characters by replacing its middle with "...": the first h
// and the last length - h - 3 characters stay, h = (length - 1) / 2 - 1, and no composed character
// is split. Text that already fits is returned unchanged. A length below 3 leaves no room for the
// "...", so the text is cut to its first `length` characters (none for zero or less).
std::string truncateToLength(const std::string& text, long length);

// Four "."-separated parts whose integer values all lie in 0...255 (a part without digits is 0).
bool isValidIPAddressFormat(const std::string& text);

// Exactly three "."-separated parts, none empty.
bool isValidURLFormat(const std::string& text);

// Checks an e-mail address against the rules in order; the first that fails decides. On failure
// returns false and, when `returnErrorString` is given, replaces it by the rule's message (in which
// the address has every "%" doubled, as the message may later be used as a format). On success
// returns true and leaves `returnErrorString` alone. The length limit compares the address's length
// with `maxLength` taken as unsigned, so a negative maximum is no limit.
bool validateEmailAddressFormatWithMaxLength(const std::string& address, long maxLength,
                                             std::string* returnErrorString);

// The message for an address that is invalid for a reason none of the rules names.
std::string invalidEmailAddressMessage(const std::string& address);

// An address that may be handed to the web browser: "http://" or "https://" (any letter case)
// followed by at least one character, with no spaces or control characters. Addresses from the
// service's replies are checked with it, so another scheme (file:, a custom handler), an
// option-like text or terminal escapes never reach the browser opener.
bool isOpenableWebAddress(std::string_view address);
