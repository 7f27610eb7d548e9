// The flat album record: lookups by key over the fields' values kept back to back.
#include "OVAlbumRecord.h"

#include <ostream>
#include <stdexcept>

// Iteration and find() rely on the fields' keys being in order.
static_assert([] {
  for (std::size_t i = 1; i < OVAlbumRecord::kFieldCount; ++i) {
    if (!(OVAlbumRecord::kKeys[i - 1] < OVAlbumRecord::kKeys[i])) return false;
  }
  return true;
}());

OVAlbumRecord::Field OVAlbumRecord::fieldForKey(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return kFieldCount;
}

OVAlbumRecord::OVAlbumRecord(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [key, value] : pairs) {
    if (!contains(key)) set(key, value);
  }
}

OVAlbumRecord::OVAlbumRecord(const OVAlbumRecord& other)
    : values_(other.values_),
      start_(other.start_),
      length_(other.length_),
      present_(other.present_),
      others_(other.others_ ? std::make_unique<Others>(*other.others_) : nullptr) {}

OVAlbumRecord& OVAlbumRecord::operator=(const OVAlbumRecord& other) {
  if (this != &other) *this = OVAlbumRecord(other);
  return *this;
}

const OVAlbumRecord::Others& OVAlbumRecord::others() const {
  static const Others kNone;
  return others_ ? *others_ : kNone;
}

void OVAlbumRecord::set(Field field, std::string_view value) {
  // The values are copied into a string of the record's own with the new value in its place: the
  // shared values are never changed. Records are set field by field only when a caller builds one
  // by hand; the reader fills them through adopt().
  auto own = std::make_shared<std::string>();
  std::array<uint32_t, kFieldCount> start{};
  std::array<uint32_t, kFieldCount> length{};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const auto f = static_cast<Field>(i);
    const std::optional<std::string_view> v = i == field ? std::optional(value) : this->value(f);
    if (!v) continue;
    start[i] = static_cast<uint32_t>(own->size());
    length[i] = static_cast<uint32_t>(v->size());
    own->append(*v);
  }
  values_ = std::move(own);
  start_ = start;
  length_ = length;
  present_ = static_cast<uint16_t>(present_ | (1u << field));
}

void OVAlbumRecord::erase(Field field) {
  // Its bytes stay where they are, unread.
  present_ = static_cast<uint16_t>(present_ & ~(1u << field));
}

void OVAlbumRecord::set(std::string_view key, std::string_view value) {
  const Field field = fieldForKey(key);
  if (field != kFieldCount) {
    set(field, value);
    return;
  }
  if (!others_) others_ = std::make_unique<Others>();
  auto it = others_->find(key);
  if (it == others_->end()) {
    others_->emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
}

std::optional<std::string_view> OVAlbumRecord::value(std::string_view key) const {
  const Field field = fieldForKey(key);
  if (field != kFieldCount) return value(field);
  auto it = others().find(key);
  if (it == others().end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string OVAlbumRecord::at(std::string_view key) const {
  const auto found = value(key);
  if (!found) throw std::out_of_range("album record has no \"" + std::string(key) + "\"");
  return std::string(*found);
}

OVAlbumRecord::const_iterator OVAlbumRecord::find(std::string_view key) const {
  const Field field = fieldForKey(key);
  if (field != kFieldCount) {
    return has(field) ? const_iterator(this, field, others().upper_bound(kKeys[field])) : end();
  }
  auto it = others().find(key);
  if (it == others().end()) return end();
  // The fields after the key come after it.
  std::size_t next = 0;
  while (next < kFieldCount && kKeys[next] < key) ++next;
  return const_iterator(this, next, it);
}

OVAlbumRecord::const_iterator OVAlbumRecord::begin() const {
  return const_iterator(this, 0, others().begin());
}

OVAlbumRecord::const_iterator OVAlbumRecord::end() const {
  return const_iterator(this, kFieldCount, others().end());
}

std::size_t OVAlbumRecord::size() const {
  std::size_t n = others().size();
  for (uint16_t bits = present_; bits != 0; bits = static_cast<uint16_t>(bits & (bits - 1))) ++n;
  return n;
}

void OVAlbumRecord::clear() {
  values_.reset();
  present_ = 0;
  others_.reset();
}

bool OVAlbumRecord::operator==(const OVAlbumRecord& other) const {
  if (present_ != other.present_ || others() != other.others()) return false;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const auto field = static_cast<Field>(i);
    if (has(field) && value(field) != other.value(field)) return false;
  }
  return true;
}

OVAlbumRecord OVAlbumRecord::adopt(const Filling& filling) {
  OVAlbumRecord record;
  record.present_ = filling.present;
  if (filling.present == 0) return record;
  record.values_ = filling.values;
  record.start_ = filling.start;
  record.length_ = filling.length;
  return record;
}

OVAlbumRecord::const_iterator::const_iterator(const OVAlbumRecord* record, std::size_t field,
                                              Others::const_iterator other)
    : record_(record), field_(field), other_(other) {
  settle();
}

void OVAlbumRecord::const_iterator::settle() {
  while (field_ < kFieldCount && !record_->has(static_cast<Field>(field_))) ++field_;
  const bool haveOther = other_ != record_->others().end();
  // The smaller key of the next field and the next other key comes first, as in a map.
  fieldNext_ = field_ < kFieldCount && (!haveOther || kKeys[field_] < std::string_view(other_->first));
  if (fieldNext_) {
    entry_ = {kKeys[field_], *record_->value(static_cast<Field>(field_))};
  } else if (haveOther) {
    entry_ = {other_->first, other_->second};
  } else {
    entry_ = {};
  }
}

OVAlbumRecord::const_iterator& OVAlbumRecord::const_iterator::operator++() {
  if (fieldNext_) {
    ++field_;
  } else if (other_ != record_->others().end()) {
    ++other_;
  }
  settle();
  return *this;
}

std::ostream& operator<<(std::ostream& out, const OVAlbumRecord& record) {
  out << '{';
  bool first = true;
  for (const auto& [key, value] : record) {
    if (!first) out << "; ";
    first = false;
    out << key << " = \"" << value << '"';
  }
  return out << '}';
}
