// Text-field formatters: the protocol a text field uses to turn its value into display text and
// back, and to judge each edit while the user types. Ranges and lengths are UTF-16 code units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/UI/UserInterface.h"

namespace Platform::UI {

// The value a field holds: nothing, a text, an integer or a real number.
using ObjectValue = std::variant<std::monostate, std::string, std::int64_t, double>;

class Formatter {
 public:
  virtual ~Formatter() = default;

  // The display text of `value`, or none when this formatter cannot show it.
  virtual std::optional<std::string> stringForObjectValue(const ObjectValue& value) const = 0;

  // Converts display text to a value. On failure returns false and may set `errorDescription`.
  virtual bool getObjectValue(ObjectValue& value, const std::string& text,
                              std::optional<std::string>* errorDescription) const = 0;

  // Judges an edit: `partialString` is the text after the edit and `proposedSelectedRange` the
  // selection after it; the formatter may replace both. Returns true to accept the edit; on false
  // the field keeps its original text, unless the formatter replaced `partialString`, in which
  // case the field takes the replacement. `errorDescription` (may be null) receives a reason.
  // The default hands the text to the older form below.
  virtual bool isPartialStringValid(std::string& partialString, TextRange& proposedSelectedRange,
                                    const std::string& originalString, TextRange originalSelectedRange,
                                    std::optional<std::string>* errorDescription) const;

  // Older form: judges `partialString` alone; on refusal `newEditingString` (may be null) may
  // receive the text the field takes instead. The default accepts everything.
  virtual bool isPartialStringValid(const std::string& partialString,
                                    std::optional<std::string>* newEditingString,
                                    std::optional<std::string>* errorDescription) const;
};

// A formatter of whole numbers with an optional inclusive minimum and maximum.
class NumberFormatter : public Formatter {
 public:
  void setMinimum(std::optional<std::int64_t> minimum) { minimum_ = minimum; }
  void setMaximum(std::optional<std::int64_t> maximum) { maximum_ = maximum; }
  std::optional<std::int64_t> minimum() const { return minimum_; }
  std::optional<std::int64_t> maximum() const { return maximum_; }

  // Integers and reals as decimal text; anything else none.
  std::optional<std::string> stringForObjectValue(const ObjectValue& value) const override;
  // Decimal text (surrounding spaces allowed) to an integer, or a real when it has a fraction;
  // refuses other text and numbers outside the limits with a reason.
  bool getObjectValue(ObjectValue& value, const std::string& text,
                      std::optional<std::string>* errorDescription) const override;

  using Formatter::isPartialStringValid;

 private:
  std::optional<std::int64_t> minimum_;
  std::optional<std::int64_t> maximum_;
};

}  // namespace Platform::UI
