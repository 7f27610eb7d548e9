/*
 * Converts text between UTF-8 and UTF-16 and maps offsets between UTF-16 units and characters,
 * where a character is one code point. The offset functions first decode the UTF-8 into UTF-16,
 * then walk it counting a surrogate pair as one character of two units. Bad input does not fail:
 * broken bytes and lone surrogates become U+FFFD in the conversions, and offsets count the
 * replaced text. Only composedCharacterSequenceRange() groups several code points, joining marks
 * to their base.
 */
#include "Platform/UI/Utf16.h"

namespace Platform::UI {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Marks that attach to the character before them.
bool isCombining(char16_t u) {
  return (u >= 0x0300 && u <= 0x036F) || (u >= 0x1AB0 && u <= 0x1AFF) ||
         (u >= 0x1DC0 && u <= 0x1DFF) || (u >= 0x20D0 && u <= 0x20FF) ||
         (u >= 0xFE00 && u <= 0xFE0F) || (u >= 0xFE20 && u <= 0xFE2F) || u == 0x200D;
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The subtraction leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, which splits into
    // 0x3D and 0x200 and gives D83D DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC shows the three-byte form: its bits split into 2, 2 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at `i`, advancing `i`; invalid input yields U+FFFD and one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte settles how many bytes follow, its own payload bits, and the smallest value that
  // needs this length. Stray continuation bytes and leads from 0xF8 up match no form.
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end is replaced byte by byte: E2 82 alone yields two U+FFFD.
  if (s.size() - i <= extra) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a good character after it survives: C3 41 yields U+FFFD
      // and then "A".
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for zero, as well as values past the Unicode range and
  // surrogates, which UTF-8 may not encode.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: no byte yields more than one unit, and four-byte sequences yield two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) appendUtf16(out, decodeUtf8(utf8, i));
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  // Only a starting size, as one unit can need three bytes.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(utf16[i + 1]) - 0xDC00));
      // The pair used two units; the loop's own step covers just one.
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

// Equals toUtf16(utf8).size() without building the string.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += decodeUtf8(utf8, i) >= 0x10000 ? 2 : 1;
  return units;
}

// `index` must lie inside the text, which therefore cannot be empty. For "e" followed by U+0301,
// index 0 and index 1 both give {0, 2}.
TextRange composedCharacterSequenceRange(std::u16string_view text, std::size_t index) {
  std::size_t start = index;
  // Walk back over combining marks and the low half of a pair to the base character.
  while (start > 0) {
    const char16_t u = text[start];
    if (isLowSurrogate(u) && isHighSurrogate(text[start - 1])) {
      --start;
      continue;
    }
    if (isCombining(u)) {
      --start;
      continue;
    }
    break;
  }
  std::size_t end = start + 1;
  if (isHighSurrogate(text[start]) && end < text.size() && isLowSurrogate(text[end])) ++end;
  while (end < text.size() && isCombining(text[end])) ++end;
  return TextRange{start, end - start};
}

namespace {

// Characters before UTF-16 offset `units`; `roundUp` counts a character the offset cuts.
std::size_t charactersBefore(std::u16string_view text, std::size_t units, bool roundUp) {
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < text.size() && i < units) {
    const bool pair = isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]);
    const std::size_t width = pair ? 2 : 1;
    // In "a", U+1F600, "b", offset 2 falls inside the pair: rounding down counts 1 character,
    // rounding up counts 2.
    if (i + width > units && !roundUp) break;
    i += width;
    ++characters;
  }
  return characters;
}

// A count beyond the end gives the text's length in units.
std::size_t unitsBefore(std::u16string_view text, std::size_t characters) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < characters && i < text.size(); ++c) {
    const bool pair = isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]);
    i += pair ? 2 : 1;
  }
  return i;
}

}  // namespace

// An offset inside a pair gives the position of the character it cuts.
std::size_t characterOffsetFromUtf16(std::string_view utf8, std::size_t utf16Offset) {
  return charactersBefore(toUtf16(utf8), utf16Offset, false);
}

std::size_t utf16OffsetFromCharacters(std::string_view utf8, std::size_t characterOffset) {
  return unitsBefore(toUtf16(utf8), characterOffset);
}

TextRange characterRangeFromUtf16(std::string_view utf8, TextRange utf16Range) {
  const std::u16string text = toUtf16(utf8);
  // The start rounds down and the end up, so a character touched in part is covered whole: with
  // "a", U+1F600, "b", the units {2, 1} become the characters {1, 1}.
  const std::size_t start = charactersBefore(text, utf16Range.location, false);
  const std::size_t end = charactersBefore(text, utf16Range.location + utf16Range.length, true);
  return TextRange{start, end - start};
}

TextRange utf16RangeFromCharacters(std::string_view utf8, TextRange characterRange) {
  const std::u16string text = toUtf16(utf8);
  // Both ends are clipped to the text, so a range wholly past it comes out empty at the end.
  const std::size_t start = unitsBefore(text, characterRange.location);
  const std::size_t end = unitsBefore(text, characterRange.location + characterRange.length);
  return TextRange{start, end - start};
}

}  // namespace Platform::UI
