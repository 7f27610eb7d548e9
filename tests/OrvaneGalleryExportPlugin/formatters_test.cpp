// The text-field formatters' judgement of partial strings, and their conversions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "OVFormatters.h"
#include "Platform/UI/UserInterface.h"

namespace {

using Platform::UI::TextRange;

// Plays edits of a text field into the formatters and checks the verdict, the error text, the
// number of beeps and any rewritten text or selection, then checks the conversions between text
// and objects. The table tests fill rows of EditCase and pass them to the fixture's run(), which
// clears the scripted user interface first so that beeps count for one row only. The formatters
// are set up in the fixture's constructor and built afresh for each test. Selections are location
// and length in UTF-16 units, so a caret behind "ab" and one emoji stands at 4.
struct EditCase {
  const char* name;
  const Platform::UI::Formatter* formatter;
  std::string original;
  TextRange originalSelection;
  std::string partial;
  TextRange proposedSelection;
  bool accepted;
  std::optional<std::string> error;
  int beeps;
  std::optional<std::string> replacement = std::nullopt;  // the field's text after a refusal that replaces it
  std::optional<TextRange> replacedSelection = std::nullopt;
};

std::string repeat(const std::string& piece, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += piece;
  return s;
}

class FormatterEdits : public ::testing::Test {
 protected:
  // The scope installs ui_ as the interface the formatters beep through, so ui_ has to stay
  // declared before scope_: it is then built first and destroyed last.
  FormatterEdits() : scope_(ui_) {
    ascii_.setMaxCharacters(15);
    ascii_.setMinCharacters(3);
    limit_.setMaxCharacters(4);
    // The range includes 0 on purpose: the empty-field test below expects an empty field to be
    // accepted, which a minimum of 1 would refuse.
    integer_.setMinimum(-5);
    integer_.setMaximum(100);
  }

  void run(const EditCase& c) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    // The formatter takes text and selection by reference and may rewrite them, so it gets copies
    // and the row stays intact for the comparisons below.
    std::string partial = c.partial;
    TextRange proposed = c.proposedSelection;
    std::optional<std::string> error;
    const bool accepted =
        c.formatter->isPartialStringValid(partial, proposed, c.original, c.originalSelection, &error);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ui_.beeps(), c.beeps);
    // Without a replacement in the row, the text must come back untouched even after a refusal;
    // the same goes for the selection.
    EXPECT_EQ(partial, c.replacement.value_or(c.partial));
    EXPECT_EQ(proposed, c.replacedSelection.value_or(c.proposedSelection));
  }

  Platform::UI::ScriptedUserInterface ui_;
  Platform::UI::ScopedUserInterface scope_;
  OVAsciiCharacterLimitFormatter ascii_;
  OVCharacterLimitFormatter limit_;
  OVCharacterLimitFormatter unlimited_;
  OVIntegerFormatter integer_;
  OVNumericFormatter numeric_;
  OVAlbumNameFormatter album_;
};

TEST_F(FormatterEdits, CharacterLimits) {
  const std::string fifteen = "abcdefghijklmno";
  // The limit of 4 separates units from bytes and characters: "ab" plus an emoji is 2 + 2 = 4
  // units and fits, "abc" plus the emoji is 3 + 2 = 5 and is refused. An accented letter is two
  // bytes but moves the caret by one.
  const EditCase cases[] = {
      {"fifteenth character fits", &ascii_, "abcdefghijklmn", {14, 0}, fifteen, {15, 0}, true,
       std::nullopt, 0},
      {"sixteenth character refused", &ascii_, fifteen, {15, 0}, fifteen + "p", {16, 0}, false,
       "Maximum characters entered.", 1},
      {"accented letter refused", &ascii_, "abc", {3, 0}, "abc\xC3\xA9", {4, 0}, false,
       "Non-ASCII characters entered.", 1},
      {"too long and accented: the limit speaks first", &ascii_, fifteen, {15, 0},
       fifteen + "\xC3\xA9", {16, 0}, false, "Maximum characters entered.", 1},
      {"limit counts UTF-16 units", &limit_, "ab", {2, 0}, "ab\xF0\x9F\x98\x80", {4, 0}, true,
       std::nullopt, 0},
      {"astral character over the limit", &limit_, "abc", {3, 0}, "abc\xF0\x9F\x98\x80", {5, 0},
       false, "Maximum characters entered.", 1},
      {"no limit", &unlimited_, "", {0, 0}, repeat("x", 5000), {5000, 0}, true, std::nullopt, 0},
      {"minimum takes no part", &ascii_, "a", {1, 0}, "", {0, 0}, true, std::nullopt, 0},
  };
  for (const auto& c : cases) run(c);
  // The minimum of 3 is stored and readable even though the last row shows that it does not stop
  // an edit down to nothing.
  EXPECT_EQ(ascii_.minChars(), 3u);
  EXPECT_EQ(ascii_.maxChars(), 15u);
}

TEST_F(FormatterEdits, IntegerAndNumeric) {
  // The two formatters refuse differently: the integer one gives an error text and no beep, the
  // numeric one beeps and gives no text. The range is checked on the whole resulting text, so
  // "101" fails against 100 and "-6" against -5.
  const EditCase cases[] = {
      {"digit typed", &integer_, "4", {1, 0}, "42", {2, 0}, true, std::nullopt, 0},
      {"letter typed", &integer_, "4", {1, 0}, "4a", {2, 0}, false, "Input is not a valid integer", 0},
      {"above the maximum", &integer_, "10", {2, 0}, "101", {3, 0}, false,
       "Input is not a valid integer", 0},
      {"maximum itself", &integer_, "10", {2, 0}, "100", {3, 0}, true, std::nullopt, 0},
      {"negative within range after deleting", &integer_, "-50", {2, 1}, "-5", {2, 0}, true,
       std::nullopt, 0},
      {"below the minimum", &integer_, "-", {1, 0}, "-6", {2, 0}, false,
       "Input is not a valid integer", 0},
      {"minus sign typed is not a digit", &integer_, "", {0, 0}, "-", {1, 0}, false,
       "Input is not a valid integer", 0},
      {"digits replacing a selection", &integer_, "999", {0, 3}, "12", {2, 0}, true, std::nullopt, 0},
      {"numeric digits", &numeric_, "12", {2, 0}, "123", {3, 0}, true, std::nullopt, 0},
      {"numeric letter", &numeric_, "12", {2, 0}, "12a", {3, 0}, false, std::nullopt, 1},
      {"numeric full-width digit", &numeric_, "", {0, 0}, "\xEF\xBC\x91", {1, 0}, false,
       std::nullopt, 1},
      {"numeric empty", &numeric_, "1", {0, 1}, "", {0, 0}, true, std::nullopt, 0},
  };
  for (const auto& c : cases) run(c);
}

// An empty field is accepted when 0 lies in the range, and the formatter then sets the field
// editor's selection itself, to {0, 0}.
TEST_F(FormatterEdits, IntegerEmptyFieldMovesTheFieldEditorSelection) {
  std::string partial;
  TextRange proposed{0, 0};
  std::optional<std::string> error;
  EXPECT_TRUE(integer_.isPartialStringValid(partial, proposed, "7", TextRange{0, 1}, &error));
  ASSERT_EQ(ui_.fieldEditorSelections().size(), 1u);
  EXPECT_EQ(ui_.fieldEditorSelections()[0], (TextRange{0, 0}));

  // With a range that excludes 0 the empty field is refused and nothing is selected.
  OVIntegerFormatter positive;
  positive.setMinimum(1);
  // Drops the selection recorded by the first call; otherwise the emptiness check below would see
  // it.
  ui_.clear();
  EXPECT_FALSE(positive.isPartialStringValid(partial, proposed, "7", TextRange{0, 1}, &error));
  EXPECT_TRUE(ui_.fieldEditorSelections().empty());
}

TEST_F(FormatterEdits, AlbumNames) {
  const std::string pasted = repeat("n", 250);
  const std::string withMark = "Trip \xC2\xBB";
  // The longest name kept is 199 units, so 200 is already cut. Slash and guillemet are judged by
  // what the edit inserts, not by the whole text: removing "b" from "a/b" leaves "a/" and is
  // accepted, while pasting "x/y" between "a" and "b" is refused.
  const EditCase cases[] = {
      {"paste of 250 keeps 199", &album_, "", {0, 0}, pasted, {250, 0}, false, std::nullopt, 1,
       repeat("n", 199), TextRange{199, 0}},
      {"exactly 200 is cut too", &album_, repeat("n", 199), {199, 0}, repeat("n", 200), {200, 0},
       false, std::nullopt, 1, repeat("n", 199), TextRange{199, 0}},
      {"199 is fine", &album_, repeat("n", 198), {198, 0}, repeat("n", 199), {199, 0}, true,
       std::nullopt, 0},
      {"typing the guillemet", &album_, "Trip ", {5, 0}, withMark, {6, 0}, false,
       "Input cannot contain '\xC2\xBB' character", 1},
      {"guillemet already there, other text typed", &album_, withMark, {6, 0}, withMark + "s",
       {7, 0}, true, std::nullopt, 0},
      {"typing a slash", &album_, "a", {1, 0}, "a/", {2, 0}, false, std::nullopt, 1},
      {"pasting text with a slash in the middle", &album_, "ab", {1, 0}, "ax/yb", {4, 0}, false,
       std::nullopt, 1},
      {"deleting around a slash", &album_, "a/b", {2, 1}, "a/", {2, 0}, true, std::nullopt, 0},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(FormatterEdits, AlbumNameCutKeepsWholeCharacters) {
  // 198 letters then emoji pairs: unit 199 is the second half of a pair, so the cut backs off.
  std::string partial = repeat("n", 198) + repeat("\xF0\x9F\x98\x80", 10);
  // The caret stands at the end of the text: 198 letters plus 10 emoji of two units each make 218.
  // After the cut it must move to the new end, 198.
  TextRange proposed{218, 0};
  std::optional<std::string> error;
  EXPECT_FALSE(album_.isPartialStringValid(partial, proposed, "", TextRange{0, 0}, &error));
  EXPECT_EQ(partial, repeat("n", 198));
  EXPECT_EQ(proposed, (TextRange{198, 0}));
}

TEST(FormatterConversions, TextFormattersKeepText) {
  OVCharacterLimitFormatter limit;
  OVNumericFormatter numeric;
  OVAlbumNameFormatter album;
  const Platform::UI::Formatter* formatters[] = {&limit, &numeric, &album};
  for (const auto* f : formatters) {
    EXPECT_EQ(f->stringForObjectValue(std::string("abc")), std::optional<std::string>("abc"));
    // Only a string object has a text form here; a number or an empty value gives no string rather
    // than a converted one.
    EXPECT_EQ(f->stringForObjectValue(std::int64_t{5}), std::nullopt);
    EXPECT_EQ(f->stringForObjectValue(std::monostate{}), std::nullopt);
    Platform::UI::ObjectValue value;
    // Conversion does not repeat the typing rules: the numeric formatter also takes "x y" here.
    // The null error pointer shows that a caller may leave it out.
    EXPECT_TRUE(f->getObjectValue(value, "x y", nullptr));
    EXPECT_EQ(value, Platform::UI::ObjectValue(std::string("x y")));
  }
}

TEST(FormatterConversions, IntegerFormatterConvertsNumbers) {
  OVIntegerFormatter f;
  f.setMinimum(0);
  f.setMaximum(10);
  EXPECT_EQ(f.stringForObjectValue(std::int64_t{7}), std::optional<std::string>("7"));
  EXPECT_EQ(f.stringForObjectValue(std::string("7")), std::nullopt);
  struct Case {
    const char* text;
    bool ok;
    // Compared only when the text is accepted; refused rows leave it empty.
    Platform::UI::ObjectValue value;
  };
  // Spaces around a number are ignored, and "2.5" becomes a real rather than being rounded. Empty
  // text is refused here although 0 is in the range, unlike in the partial-string check.
  const Case cases[] = {{" 8 ", true, std::int64_t{8}}, {"2.5", true, 2.5}, {"11", false, {}},
                        {"x", false, {}},               {"", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Platform::UI::ObjectValue value;
    std::optional<std::string> error;
    EXPECT_EQ(f.getObjectValue(value, c.text, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_TRUE(error.has_value());
    }
  }
}

}  // namespace
