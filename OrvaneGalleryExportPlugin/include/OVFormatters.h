// Formatters that limit what the user can type into the panel's and the account sheets' fields.
// Each judges an edit as it happens: refusals beep (except the integer formatter's) and give a
// reason. Lengths and selections are UTF-16 code units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/UI/Formatter.h"
#include "Platform/UI/Utf16.h"

// Refuses text longer than `maxChars` (0: no limit). `minChars` is kept for the field's owner and
// takes no part in any check.
class OVCharacterLimitFormatter : public Platform::UI::Formatter {
 public:
  void setMinCharacters(std::uint32_t count) { minChars_ = count; }
  std::uint32_t minChars() const { return minChars_; }
  void setMaxCharacters(std::uint32_t count) { maxChars_ = count; }
  std::uint32_t maxChars() const { return maxChars_; }

  // The value itself when it is a text, else none.
  std::optional<std::string> stringForObjectValue(const Platform::UI::ObjectValue& value) const override;
  // Stores a copy of the text; always succeeds.
  bool getObjectValue(Platform::UI::ObjectValue& value, const std::string& text,
                      std::optional<std::string>* errorDescription) const override;

  using Platform::UI::Formatter::isPartialStringValid;
  bool isPartialStringValid(std::string& partialString, Platform::UI::TextRange& proposedSelectedRange,
                            const std::string& originalString,
                            Platform::UI::TextRange originalSelectedRange,
                            std::optional<std::string>* errorDescription) const override;

 private:
  std::uint32_t minChars_ = 0;
  std::uint32_t maxChars_ = 0;
};

// The character limit, then: only text that converts to ASCII without loss.
class OVAsciiCharacterLimitFormatter : public OVCharacterLimitFormatter {
 public:
  using OVCharacterLimitFormatter::isPartialStringValid;
  bool isPartialStringValid(std::string& partialString, Platform::UI::TextRange& proposedSelectedRange,
                            const std::string& originalString,
                            Platform::UI::TextRange originalSelectedRange,
                            std::optional<std::string>* errorDescription) const override;
};

// Whole numbers within the number formatter's minimum and maximum; only digits may be typed.
// Refusals are silent. Keeps the number formatter's conversions.
class OVIntegerFormatter : public Platform::UI::NumberFormatter {
 public:
  using Platform::UI::NumberFormatter::isPartialStringValid;
  bool isPartialStringValid(std::string& partialString, Platform::UI::TextRange& proposedSelectedRange,
                            const std::string& originalString,
                            Platform::UI::TextRange originalSelectedRange,
                            std::optional<std::string>* errorDescription) const override;
};

// Only decimal digits (0-9).
class OVNumericFormatter : public Platform::UI::Formatter {
 public:
  OVNumericFormatter();

  std::optional<std::string> stringForObjectValue(const Platform::UI::ObjectValue& value) const override;
  bool getObjectValue(Platform::UI::ObjectValue& value, const std::string& text,
                      std::optional<std::string>* errorDescription) const override;

  using Platform::UI::Formatter::isPartialStringValid;
  bool isPartialStringValid(const std::string& partialString,
                            std::optional<std::string>* newEditingString,
                            std::optional<std::string>* errorDescription) const override;

 private:
  // Every character that is not a decimal digit, searched for literally.
  Platform::UI::CharacterSet invertedDecimalDigitCharacterSet;
};

// Album names: fewer than 200 characters, and no '»' or '/' may be typed in.
class OVAlbumNameFormatter : public Platform::UI::Formatter {
 public:
  static constexpr std::size_t kMaxLength = 199;

  std::optional<std::string> stringForObjectValue(const Platform::UI::ObjectValue& value) const override;
  bool getObjectValue(Platform::UI::ObjectValue& value, const std::string& text,
                      std::optional<std::string>* errorDescription) const override;

  using Platform::UI::Formatter::isPartialStringValid;
  bool isPartialStringValid(std::string& partialString, Platform::UI::TextRange& proposedSelectedRange,
                            const std::string& originalString,
                            Platform::UI::TextRange originalSelectedRange,
                            std::optional<std::string>* errorDescription) const override;
};
