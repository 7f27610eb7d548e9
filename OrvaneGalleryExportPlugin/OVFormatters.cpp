/*
 * Checks what the user types into text fields, edit by edit, and passes field values through as
 * plain strings. Each isPartialStringValid receives the text as it would stand after the edit and
 * returns false to refuse it, in most cases with a beep or an error description. The integer and
 * album name formatters work out the newly inserted piece from the selections before and after the
 * edit, so they convert the text to UTF-16 first, the unit in which the selections are applied.
 * The others judge the whole text.
 */
#include "OVFormatters.h"

#include "OVStringExtensions.h"
#include "Platform/UI/UserInterface.h"

using Platform::UI::ObjectValue;
using Platform::UI::TextRange;
using Platform::UI::toUtf16;
using Platform::UI::toUtf8;

namespace {

// A value holding anything other than a string gives no text instead of being converted.
std::optional<std::string> textOf(const ObjectValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Callers may pass null when they do not want the message.
void setError(std::optional<std::string>* errorDescription, const char* text) {
  if (errorDescription) *errorDescription = text;
}

// The text typed in by an edit: from the original selection's start to the proposed selection's
// start (empty when the edit deleted text).
std::u16string insertedText(const std::u16string& partial, TextRange proposed, TextRange original) {
  // Both positions are clamped to the text, so a selection past its end cannot make substr throw.
  // Typing "5" after "12" gives partial "125", original start 2 and proposed start 3, hence the
  // one unit "5".
  const std::size_t from = std::min(original.location, partial.size());
  const std::size_t to = std::min(proposed.location, partial.size());
  // Deleting leaves the caret at or before the old start. Returning here also keeps the unsigned
  // subtraction below from wrapping round to a huge length.
  if (to <= from) return {};
  return partial.substr(from, to - from);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> OVCharacterLimitFormatter::stringForObjectValue(const ObjectValue& value) const {
  return textOf(value);
}

bool OVCharacterLimitFormatter::getObjectValue(ObjectValue& value, const std::string& text,
                                               std::optional<std::string>*) const {
  value = std::string(text);
  return true;
}

bool OVCharacterLimitFormatter::isPartialStringValid(std::string& partialString, TextRange&,
                                                     const std::string&, TextRange,
                                                     std::optional<std::string>* errorDescription) const {
  // A limit of zero means no limit at all.
  if (maxChars_ == 0) return true;
  // The limit counts UTF-16 code units, so a character outside the Basic Multilingual Plane, such
  // as most emoji, uses up two.
  if (Platform::UI::utf16Length(partialString) <= maxChars_) return true;
  Platform::UI::userInterface().beep();
  setError(errorDescription, "Maximum characters entered.");
  return false;
}

bool OVAsciiCharacterLimitFormatter::isPartialStringValid(
    std::string& partialString, TextRange& proposedSelectedRange, const std::string& originalString,
    TextRange originalSelectedRange, std::optional<std::string>* errorDescription) const {
  // The length check runs first and does its own beep and message, so text that is both too long
  // and non-ASCII is reported once, as too long.
  if (!OVCharacterLimitFormatter::isPartialStringValid(partialString, proposedSelectedRange,
                                                       originalString, originalSelectedRange,
                                                       errorDescription)) {
    return false;
  }
  // Any byte at or above 0x80 belongs to a character ASCII cannot hold.
  for (const char c : partialString) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      Platform::UI::userInterface().beep();
      setError(errorDescription, "Non-ASCII characters entered.");
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

bool OVIntegerFormatter::isPartialStringValid(std::string& partialString,
                                              TextRange& proposedSelectedRange, const std::string&,
                                              TextRange originalSelectedRange,
                                              std::optional<std::string>* errorDescription) const {
  const std::u16string partial = toUtf16(partialString);
  const std::u16string inserted = insertedText(partial, proposedSelectedRange, originalSelectedRange);
  // Only the inserted piece must consist of digits. A deletion inserts nothing, so it goes
  // straight on to the range check.
  const bool digitsOnly = !Platform::UI::CharacterSet::decimalDigits().invertedSet().intersects(inserted);
  if (digitsOnly) {
    // The range applies to the whole text, not the inserted piece: with a maximum of 100, typing
    // another "0" after "100" makes 1000 and is refused. An absent minimum or maximum leaves that
    // side open.
    const long long value = integerValueOfString(partialString);
    const bool aboveMinimum = !minimum() || value >= *minimum();
    const bool belowMaximum = !maximum() || value <= *maximum();
    if (aboveMinimum && belowMaximum) {
      if (partial.empty()) Platform::UI::userInterface().setFieldEditorSelection(proposedSelectedRange);
      return true;
    }
  }
  // Reached both for a non-digit and for a number out of range, with the same message. Unlike the
  // other formatters here, this one does not beep.
  setError(errorDescription, "Input is not a valid integer");
  return false;
}

// ---------------------------------------------------------------------------------------------

OVNumericFormatter::OVNumericFormatter()
    : invertedDecimalDigitCharacterSet(Platform::UI::CharacterSet::decimalDigits().invertedSet()) {}

std::optional<std::string> OVNumericFormatter::stringForObjectValue(const ObjectValue& value) const {
  return textOf(value);
}

bool OVNumericFormatter::getObjectValue(ObjectValue& value, const std::string& text,
                                        std::optional<std::string>*) const {
  value = text;
  return true;
}

bool OVNumericFormatter::isPartialStringValid(const std::string& partialString,
                                              std::optional<std::string>* newEditingString,
                                              std::optional<std::string>* errorDescription) const {
  // Both outputs are cleared before the check, so a refused edit offers neither a replacement text
  // nor a message; the beep is the only sign.
  if (newEditingString) newEditingString->reset();
  if (errorDescription) errorDescription->reset();
  // The whole text is tested, unlike in OVIntegerFormatter, so a non-digit that was already in the
  // field also causes refusal until it is removed. Empty text passes.
  if (!invertedDecimalDigitCharacterSet.intersects(toUtf16(partialString))) return true;
  Platform::UI::userInterface().beep();
  return false;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> OVAlbumNameFormatter::stringForObjectValue(const ObjectValue& value) const {
  return textOf(value);
}

bool OVAlbumNameFormatter::getObjectValue(ObjectValue& value, const std::string& text,
                                          std::optional<std::string>*) const {
  value = text;
  return true;
}

bool OVAlbumNameFormatter::isPartialStringValid(std::string& partialString,
                                                TextRange& proposedSelectedRange, const std::string&,
                                                TextRange originalSelectedRange,
                                                std::optional<std::string>* errorDescription) const {
  const std::u16string partial = toUtf16(partialString);
  // Being longer than kMaxLength also guarantees that index kMaxLength exists in the text for the
  // lookup below.
  if (partial.size() > kMaxLength) {
    Platform::UI::userInterface().beep();
    // Keep the first 199 code units, backing off so that no character is cut in half.
    const std::size_t cut = Platform::UI::composedCharacterSequenceRange(partial, kMaxLength).location;
    // Although the edit is refused, the shortened text and a caret at its end go back through the
    // reference parameters. The cut is the start of the character covering index kMaxLength, so a
    // surrogate pair straddling that point is dropped whole. No message is set.
    partialString = toUtf8(std::u16string_view(partial).substr(0, cut));
    proposedSelectedRange = TextRange{cut, 0};
    return false;
  }
  const std::u16string inserted = insertedText(partial, proposedSelectedRange, originalSelectedRange);
  // Only the inserted piece is searched, so a name that already holds this character can still be
  // edited around it.
  if (inserted.find(u'\u00BB') != std::u16string::npos) {
    Platform::UI::userInterface().beep();
    setError(errorDescription, "Input cannot contain '\u00BB' character");
    return false;
  }
  // A slash is refused in the same way, but with a beep only and no error description.
  if (inserted.find(u'/') != std::u16string::npos) {
    Platform::UI::userInterface().beep();
    return false;
  }
  return true;
}
