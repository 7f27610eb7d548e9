// Text positions between UTF-16 units (text fields) and characters (a GTK editable), checked on
// text with a character outside the BMP and a combining mark, and against GLib's own counting.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "Platform/UI/Utf16.h"

namespace {

using namespace Platform::UI;

// a, U+1F600 (two units), e, U+0301 combining acute (its own character), b.
const std::string kText = "a\xF0\x9F\x98\x80" "e\xCC\x81" "b";

TEST(Utf16Offsets, OffsetsBothWays) {
  struct Case {
    std::size_t units;
    std::size_t characters;
  };
  // UTF-16 offset -> character offset; 2 lies inside the surrogate pair.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{5, 4},
                       Case{6, 5}, Case{40, 5}}) {
    SCOPED_TRACE("units " + std::to_string(c.units));
    EXPECT_EQ(characterOffsetFromUtf16(kText, c.units), c.characters);
  }
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{4, 3}, Case{5, 4}, Case{6, 5},
                       Case{6, 9}}) {
    SCOPED_TRACE("characters " + std::to_string(c.characters));
    EXPECT_EQ(utf16OffsetFromCharacters(kText, c.characters), c.units);
  }
}

TEST(Utf16Offsets, RangesKeepWholeCharacters) {
  EXPECT_EQ(characterRangeFromUtf16(kText, {1, 2}), (TextRange{1, 1}));  // the emoji
  EXPECT_EQ(characterRangeFromUtf16(kText, {2, 1}), (TextRange{1, 1}));  // half of it: all of it
  EXPECT_EQ(characterRangeFromUtf16(kText, {3, 2}), (TextRange{2, 2}));  // e and its mark
  EXPECT_EQ(characterRangeFromUtf16(kText, {6, 0}), (TextRange{5, 0}));  // the caret at the end
  EXPECT_EQ(utf16RangeFromCharacters(kText, {1, 1}), (TextRange{1, 2}));
  EXPECT_EQ(utf16RangeFromCharacters(kText, {0, 5}), (TextRange{0, 6}));
  EXPECT_EQ(utf16RangeFromCharacters(kText, {4, 7}), (TextRange{5, 1}));  // clamped to the end
}

TEST(Utf16Offsets, AgreeWithGlibsCharacterCounting) {
  const std::string text = "Fj\xC3\xB6rd \xF0\x9F\x8C\x8A\xF0\x9F\x8F\x94 n\xCC\x83o \xE2\x82\xAC";
  const glong characters = g_utf8_strlen(text.c_str(), -1);
  for (glong c = 0; c <= characters; ++c) {
    const char* at = g_utf8_offset_to_pointer(text.c_str(), c);
    const std::size_t units = utf16Length(std::string_view(text.c_str(), static_cast<std::size_t>(at - text.c_str())));
    SCOPED_TRACE("character " + std::to_string(c));
    EXPECT_EQ(utf16OffsetFromCharacters(text, static_cast<std::size_t>(c)), units);
    EXPECT_EQ(characterOffsetFromUtf16(text, units), static_cast<std::size_t>(c));
  }
}

}  // namespace
