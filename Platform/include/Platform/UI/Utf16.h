// Text as text fields count it: UTF-16 code units. Strings are UTF-8 everywhere else; these helpers
// convert between the two and find composed character sequences (a character with its combining
// marks, or a surrogate pair), so that cuts never split a visible character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/UI/UserInterface.h"

namespace Platform::UI {

// UTF-8 to UTF-16. A byte sequence that is not valid UTF-8 becomes U+FFFD, one per bad byte.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view utf16);
// The length of a UTF-8 string in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// Offsets between UTF-16 code units (text fields, TextRange) and characters (Unicode code points,
// as a GTK editable counts its positions) in the same UTF-8 text. A combining mark is a character
// of its own; a surrogate pair is one character of two units. A UTF-16 offset inside a surrogate
// pair is taken as that character's start; offsets past the end are the end.
std::size_t characterOffsetFromUtf16(std::string_view utf8, std::size_t utf16Offset);
std::size_t utf16OffsetFromCharacters(std::string_view utf8, std::size_t characterOffset);
// Ranges convert their two ends; an end inside a surrogate pair takes in the whole character.
TextRange characterRangeFromUtf16(std::string_view utf8, TextRange utf16Range);
TextRange utf16RangeFromCharacters(std::string_view utf8, TextRange characterRange);

// The range of the composed character sequence that holds the code unit at `index`
// (REQUIRES: index < text.size()).
TextRange composedCharacterSequenceRange(std::u16string_view text, std::size_t index);

// A set of UTF-16 code units: the listed members, or everything but them when inverted.
class CharacterSet {
 public:
  static CharacterSet decimalDigits() { return CharacterSet(u"0123456789", false); }
  CharacterSet invertedSet() const { return CharacterSet(members_, !inverted_); }

  bool contains(char16_t unit) const {
    return (members_.find(unit) != std::u16string::npos) != inverted_;
  }
  // True when any code unit of `text` is in the set.
  bool intersects(std::u16string_view text) const {
    for (const char16_t unit : text) {
      if (contains(unit)) return true;
    }
    return false;
  }

 private:
  CharacterSet(std::u16string members, bool inverted) : members_(std::move(members)), inverted_(inverted) {}
  std::u16string members_;
  bool inverted_;
};

}  // namespace Platform::UI
