/*
 * Wraps a libplist node in a value type that owns its whole tree: copying duplicates the tree,
 * moving hands it over and destruction frees it. Factories build nodes, the typed readers return
 * nothing on a type mismatch, and container reads give deep copies, so a changed child has to be
 * stored back with set(). Values passed to append() or set() are moved into the container. Parsing
 * accepts binary or XML input up to a size limit, and toXml() writes the tree out again.
 */
#include "Platform/Plist.h"

#include <plist/plist.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/Files.h"

namespace Platform {
namespace {

// Property-list dates count from the start of 2001 in UTC, so date() subtracts this offset and
// asDate() adds it back.
constexpr double kSeconds1970To2001 = 978307200.0;

plist_t node(void* p) { return static_cast<plist_t>(p); }

struct Malloced {
  char* p = nullptr;
  ~Malloced() { std::free(p); }
};

// libplist can accept an XML document whose elements are never closed (it then yields an empty
// dictionary); a complete document ends with its closing plist tag.
bool xmlLooksComplete(std::string_view text) {
  // Trailing null characters and white space may follow the closing tag, so they are skipped
  // before the comparison.
  while (!text.empty() && (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())))) {
    text.remove_suffix(1);
  }
  constexpr std::string_view kEnd = "</plist>";
  return text.size() >= kEnd.size() && text.substr(text.size() - kEnd.size()) == kEnd;
}

}  // namespace

Plist::Plist(const Plist& other) : node_(other.node_ ? plist_copy(node(other.node_)) : nullptr) {}

Plist::Plist(Plist&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }

Plist& Plist::operator=(const Plist& other) {
  if (this != &other) {
    // The copy is made before the old tree is given up; after the swap, the old tree is freed by
    // the destructor of the temporary.
    Plist copy(other);
    std::swap(node_, copy.node_);
  }
  return *this;
}

Plist& Plist::operator=(Plist&& other) noexcept {
  // Without this check a self-move would free the tree and then keep a pointer to it.
  if (this != &other) {
    if (node_) plist_free(node(node_));
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

Plist::~Plist() {
  if (node_) plist_free(node(node_));
}

Plist Plist::boolean(bool value) { return Plist(plist_new_bool(value ? 1 : 0)); }
// A negative value is stored as its unsigned 64-bit pattern, so -1 becomes 2^64 - 1; asInteger()
// casts it back to -1.
Plist Plist::integer(std::int64_t value) { return Plist(plist_new_uint(static_cast<std::uint64_t>(value))); }
Plist Plist::real(double value) { return Plist(plist_new_real(value)); }
Plist Plist::string(std::string_view utf8) {
  std::string copy(utf8);  // libplist wants a terminated string
  return Plist(plist_new_string(copy.c_str()));
}

// Splits the time into whole seconds and microseconds since 2001, clamped to the 32-bit range of
// seconds. Flooring keeps the microseconds non-negative before 2001 too: 978307199.75 gives -0.25,
// stored as second -1 plus 750000 microseconds.
Plist Plist::date(double secondsSince1970) {
  double since2001 = secondsSince1970 - kSeconds1970To2001;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // NaN fails both range comparisons below, so it has to be replaced before the conversion to an
  // integer.
  if (std::isnan(since2001)) since2001 = 0;
  if (since2001 < kMin) since2001 = kMin;
  if (since2001 > kMax) since2001 = kMax;
  double whole = std::floor(since2001);
  auto usec = static_cast<std::int32_t>(std::lround((since2001 - whole) * 1e6));
  auto sec = static_cast<std::int32_t>(whole);
  // Rounding can reach a full second: a fraction of 0.9999997 rounds to 1000000 microseconds,
  // which is carried into the seconds.
  if (usec >= 1000000) {
    usec = 0;
    if (sec < std::numeric_limits<std::int32_t>::max()) ++sec;
  }
  return Plist(plist_new_date(sec, usec));
}

Plist Plist::data(std::span<const std::uint8_t> bytes) {
  return Plist(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Plist Plist::array() { return Plist(plist_new_array()); }
Plist Plist::dictionary() { return Plist(plist_new_dict()); }

Plist Plist::fromStringMap(const std::map<std::string, std::string>& map) {
  Plist dict = dictionary();
  for (const auto& [k, v] : map) dict.set(k, string(v));
  return dict;
}

// A node of a kind not listed here, such as a UID, reports None although node_ is set.
Plist::Type Plist::type() const {
  if (!node_) return Type::None;
  switch (plist_get_node_type(node(node_))) {
    case PLIST_BOOLEAN: return Type::Boolean;
    case PLIST_UINT: return Type::Integer;
    case PLIST_REAL: return Type::Real;
    case PLIST_STRING: return Type::String;
    case PLIST_ARRAY: return Type::Array;
    case PLIST_DICT: return Type::Dictionary;
    case PLIST_DATE: return Type::Date;
    case PLIST_DATA: return Type::Data;
    default: return Type::None;
  }
}

std::optional<bool> Plist::asBool() const {
  if (type() != Type::Boolean) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node(node_), &v);
  return v != 0;
}

std::optional<std::int64_t> Plist::asInteger() const {
  if (type() != Type::Integer) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node(node_), &v);
  return static_cast<std::int64_t>(v);
}

std::optional<double> Plist::asReal() const {
  // An integer is accepted as a real, so 3 reads as 3.0; asInteger() does not accept a real in
  // return.
  if (type() == Type::Integer) return static_cast<double>(*asInteger());
  if (type() != Type::Real) return std::nullopt;
  double v = 0;
  plist_get_real_val(node(node_), &v);
  return v;
}

std::optional<std::string> Plist::asString() const {
  if (type() != Type::String) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node(node_), &length);
  // The type is already known to be right, so a null pointer counts as an empty string and not as
  // a mismatch.
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(length));
}

std::optional<double> Plist::asDate() const {
  if (type() != Type::Date) return std::nullopt;
  int32_t sec = 0;
  int32_t usec = 0;
  plist_get_date_val(node(node_), &sec, &usec);
  return static_cast<double>(sec) + static_cast<double>(usec) / 1e6 + kSeconds1970To2001;
}

std::optional<Bytes> Plist::asData() const {
  if (type() != Type::Data) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_data_ptr(node(node_), &length);
  if (p == nullptr) return Bytes();
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  return Bytes(b, b + length);
}

std::size_t Plist::size() const {
  switch (type()) {
    case Type::Array: return plist_array_get_size(node(node_));
    case Type::Dictionary: return plist_dict_get_size(node(node_));
    default: return 0;
  }
}

Plist Plist::at(std::size_t index) const {
  // A wrong type or an index past the end yields an empty Plist. The result is a deep copy,
  // because the array keeps ownership of its item.
  if (type() != Type::Array || index >= size()) return Plist();
  plist_t item = plist_array_get_item(node(node_), static_cast<uint32_t>(index));
  return item ? Plist(plist_copy(item)) : Plist();
}

// Does nothing on a non-array or for an empty value; the value is then freed by its own
// destructor.
void Plist::append(Plist value) {
  if (type() != Type::Array || value.isNone()) return;
  plist_array_append_item(node(node_), node(value.node_));
  // Clearing the pointer keeps that destructor from freeing a node the array will free later.
  value.node_ = nullptr;  // now owned by the array
}

// A missing key and a non-dictionary both give an empty Plist; contains() tells whether the key is
// there.
Plist Plist::get(std::string_view key) const {
  if (type() != Type::Dictionary) return Plist();
  std::string k(key);
  plist_t item = plist_dict_get_item(node(node_), k.c_str());
  return item ? Plist(plist_copy(item)) : Plist();
}

bool Plist::contains(std::string_view key) const {
  if (type() != Type::Dictionary) return false;
  std::string k(key);
  return plist_dict_get_item(node(node_), k.c_str()) != nullptr;
}

// Setting an empty value removes the key, and a call on anything but a dictionary has no effect.
void Plist::set(std::string_view key, Plist value) {
  if (type() != Type::Dictionary) return;
  if (value.isNone()) {
    remove(key);
    return;
  }
  // libplist takes a null-terminated key, which a string_view does not promise, hence the copy.
  std::string k(key);
  plist_dict_set_item(node(node_), k.c_str(), node(value.node_));
  value.node_ = nullptr;  // now owned by the dictionary
}

bool Plist::remove(std::string_view key) {
  if (!contains(key)) return false;
  std::string k(key);
  plist_dict_remove_item(node(node_), k.c_str());
  return true;
}

std::vector<std::string> Plist::keys() const {
  std::vector<std::string> out;
  if (type() != Type::Dictionary) return out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node(node_), &it);
  // The iterator signals its end with a null key. Each key is allocated for the caller, so it is
  // copied and freed here, as is the iterator after the loop.
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node(node_), it, &key, &value);
    if (key == nullptr) break;
    out.emplace_back(key);
    std::free(key);
    if (value == nullptr) break;
  }
  std::free(it);
  return out;
}

std::map<std::string, std::string> Plist::toStringMap() const {
  std::map<std::string, std::string> out;
  for (const auto& key : keys()) {
    // Entries whose value is not a string are left out; numbers are not converted.
    if (auto s = get(key).asString()) out.emplace(key, *s);
  }
  return out;
}

std::string Plist::toXml() const {
  if (!node_) return {};
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node(node_), &xml, &length);
  if (xml == nullptr) return {};
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

// Checks emptiness and the size limit before the length is narrowed to 32 bits, then picks the
// parser by the binary signature. Whatever lacks that signature is treated as XML and must pass
// the closing-tag test before libplist sees it.
Result<Plist> Plist::parse(std::span<const std::uint8_t> bytes) {
  auto invalid = [](const char* why) { return Status::error(StatusCode::InvalidData, why); };
  if (bytes.empty()) return invalid("empty input");
  if (bytes.size() > kMaxPlistBytes) {
    return Status::error(StatusCode::TooLarge, "input larger than the property-list limit");
  }
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(data, length)) {
    plist_from_bin(data, length, &root);
    if (root == nullptr) return invalid("malformed binary property list");
  } else {
    std::string_view text(data, bytes.size());
    if (!xmlLooksComplete(text)) return invalid("not a complete XML property list");
    plist_from_xml(data, length, &root);
    if (root == nullptr) return invalid("malformed XML property list");
  }
  return Plist(root);
}

Result<Plist> Plist::parse(std::string_view text) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<Plist> Plist::parseFile(const std::string& path) {
  Result<Bytes> bytes = readFile(path, kMaxPlistBytes);
  if (!bytes) return bytes.status();
  Result<Plist> parsed = parse(std::span<const std::uint8_t>(*bytes));
  // Keeps the status code and puts the path in front of the message, so the caller can still tell
  // TooLarge from InvalidData.
  if (!parsed) return Status::error(parsed.status().code(), path + ": " + parsed.status().message());
  return parsed;
}

// Compares deeply and strictly by type: integer 1 differs from real 1.0, although asReal() reads
// both. Array order counts, dictionary order does not. Children are fetched as deep copies at
// every level, so comparing deeply nested trees is costly.
bool operator==(const Plist& a, const Plist& b) {
  if (a.isNone() || b.isNone()) return a.isNone() && b.isNone();
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Plist::Type::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a.at(i) == b.at(i))) return false;
      }
      return true;
    }
    case Plist::Type::Dictionary: {
      // With equal sizes, finding every key of one dictionary in the other proves that the key
      // sets are the same.
      if (a.size() != b.size()) return false;
      for (const auto& key : a.keys()) {
        if (!b.contains(key) || !(a.get(key) == b.get(key))) return false;
      }
      return true;
    }
    case Plist::Type::Boolean: return a.asBool() == b.asBool();
    case Plist::Type::Integer: return a.asInteger() == b.asInteger();
    case Plist::Type::Real: return a.asReal() == b.asReal();
    case Plist::Type::String: return a.asString() == b.asString();
    case Plist::Type::Date: return a.asDate() == b.asDate();
    case Plist::Type::Data: return a.asData() == b.asData();
    case Plist::Type::None: return true;
  }
  return false;
}

}  // namespace Platform
