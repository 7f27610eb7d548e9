#pragma once
// A property-list value (string, boolean, integer, real, date, data, array, dictionary) with
// value semantics, over libplist. Parsing reports failure through its Result, never by throwing.
//
// Copies are deep. Accessors of the wrong type return std::nullopt (or an empty value), so
// chained lookups on missing keys are safe: p.get("a").get("b").asString() is nullopt when any
// step is missing.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bytes.h"
#include "Platform/Status.h"

namespace Platform {

// Property-list input larger than this is refused as a parse failure.
constexpr std::size_t kMaxPlistBytes = 16u * 1024u * 1024u;

class Plist {
 public:
  enum class Type { None, Boolean, Integer, Real, String, Date, Data, Array, Dictionary };

  Plist() = default;  // None
  Plist(const Plist& other);
  Plist(Plist&& other) noexcept;
  Plist& operator=(const Plist& other);
  Plist& operator=(Plist&& other) noexcept;
  ~Plist();

  static Plist boolean(bool value);
  static Plist integer(std::int64_t value);
  static Plist real(double value);
  static Plist string(std::string_view utf8);
  // Seconds since 1970. Stored as seconds since 2001 in 32 bits: dates outside about 1933-2069
  // are clamped to that range. XML text keeps whole seconds only.
  static Plist date(double secondsSince1970);
  static Plist data(std::span<const std::uint8_t> bytes);
  static Plist array();
  static Plist dictionary();
  static Plist fromStringMap(const std::map<std::string, std::string>& map);

  Type type() const;
  bool isNone() const { return node_ == nullptr; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isArray() const { return type() == Type::Array; }

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asReal() const;  // a real, or an integer converted
  std::optional<std::string> asString() const;
  std::optional<double> asDate() const;  // seconds since 1970
  std::optional<Bytes> asData() const;

  // Arrays and dictionaries: number of entries (0 for other types).
  std::size_t size() const;

  // Arrays. at() of an index out of range is None. append() on a non-array does nothing.
  Plist at(std::size_t index) const;
  void append(Plist value);

  // Dictionaries. get() of a missing key is None. set() on a non-dictionary does nothing.
  Plist get(std::string_view key) const;
  bool contains(std::string_view key) const;
  void set(std::string_view key, Plist value);
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;  // in stored order
  // The string-valued entries of a dictionary (others are skipped).
  std::map<std::string, std::string> toStringMap() const;

  // XML property-list text (UTF-8). None gives an empty string.
  std::string toXml() const;

  // Parses XML or binary property-list bytes. Fails with InvalidData for empty input, malformed
  // text and XML that holds no property-list element, TooLarge over kMaxPlistBytes.
  static Result<Plist> parse(std::span<const std::uint8_t> bytes);
  static Result<Plist> parse(std::string_view text);
  // Reads and parses a file: readFile()'s failures as they are, parse failures as
  // "<path>: <reason>".
  static Result<Plist> parseFile(const std::string& path);

  friend bool operator==(const Plist& a, const Plist& b);

 private:
  explicit Plist(void* node) : node_(node) {}
  void* node_ = nullptr;  // plist_t, owned
};

}  // namespace Platform
