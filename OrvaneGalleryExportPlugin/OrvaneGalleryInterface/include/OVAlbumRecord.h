// OVAlbumRecord: one gallery album of the album-list reply, as a flat record.
//
// The record holds the album's fields under their literal keys ("collectionid", "title", ...),
// each present only when the reply had it, with the element texts as sent. It reads like the
// string map it stands for: find / count / at / contains by key, iteration in key order, equality
// of the key-value pairs. Inside, the values of the known fields lie in a string that the records
// read from one reply share (the list's values back to back, written once while the reply is
// read and never changed after): a record read costs no allocation of its own, a copy shares the
// values, and a value is read in place (find()->second and value() are views into the shared
// values, valid while the record lives; at() gives a copy). A record set by hand gets a string of
// its own.
//
// Keys that name no album field (a caller's own) are kept too, in a map of their own that a record
// read from a reply never has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Literal keys of the album record.
inline constexpr const char* kOVAlbumClickURLKey = "click_url";
inline constexpr const char* kOVAlbumCollectionIDKey = "collectionid";
inline constexpr const char* kOVAlbumDayKey = "day";
inline constexpr const char* kOVAlbumDescriptionKey = "description";
inline constexpr const char* kOVAlbumGUIDKey = "guid";
inline constexpr const char* kOVAlbumMonthKey = "month";
inline constexpr const char* kOVAlbumSampleKey = "sample";
inline constexpr const char* kOVAlbumThumbHeightKey = "thumb_height";
inline constexpr const char* kOVAlbumThumbURLKey = "thumb_url";
inline constexpr const char* kOVAlbumThumbWidthKey = "thumb_width";
inline constexpr const char* kOVAlbumTitleKey = "title";
inline constexpr const char* kOVAlbumYearKey = "year";

class OVAlbumRecord {
 public:
  // The album fields, in the order of their keys.
  enum Field : uint8_t {
    kClickURL,
    kCollectionID,
    kDay,
    kDescription,
    kGUID,
    kMonth,
    kSample,
    kThumbHeight,
    kThumbURL,
    kThumbWidth,
    kTitle,
    kYear,
    kFieldCount
  };
  static constexpr std::array<std::string_view, kFieldCount> kKeys = {
      kOVAlbumClickURLKey, kOVAlbumCollectionIDKey, kOVAlbumDayKey,         kOVAlbumDescriptionKey,
      kOVAlbumGUIDKey,     kOVAlbumMonthKey,        kOVAlbumSampleKey,      kOVAlbumThumbHeightKey,
      kOVAlbumThumbURLKey, kOVAlbumThumbWidthKey,   kOVAlbumTitleKey,       kOVAlbumYearKey};
  // The field a key names (exactly, as the map's keys compare), or kFieldCount for none.
  static Field fieldForKey(std::string_view key);

  using value_type = std::pair<std::string_view, std::string_view>;
  using Others = std::map<std::string, std::string, std::less<>>;

  // Walks the key-value pairs in key order, fields and other keys alike, as the map did.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OVAlbumRecord::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return record_ == other.record_ && field_ == other.field_ && other_ == other.other_;
    }

   private:
    friend class OVAlbumRecord;
    const_iterator(const OVAlbumRecord* record, std::size_t field, Others::const_iterator other);
    void settle();  // finds the next present field at or after field_ and fills entry_

    const OVAlbumRecord* record_ = nullptr;
    std::size_t field_ = kFieldCount;
    Others::const_iterator other_{};
    bool fieldNext_ = false;  // entry_ is the field field_ (else the other key other_)
    value_type entry_{};
  };
  using iterator = const_iterator;

  OVAlbumRecord() = default;
  OVAlbumRecord(const OVAlbumRecord& other);
  OVAlbumRecord& operator=(const OVAlbumRecord& other);
  OVAlbumRecord(OVAlbumRecord&&) noexcept = default;
  OVAlbumRecord& operator=(OVAlbumRecord&&) noexcept = default;
  ~OVAlbumRecord() = default;
  // From key-value pairs, as a map is built: the first value of a key counts.
  OVAlbumRecord(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // ---- Fields by number (the reader's and fast callers' way) ----
  bool has(Field field) const { return (present_ & (1u << field)) != 0; }
  std::optional<std::string_view> value(Field field) const {
    if (!has(field)) return std::nullopt;
    return std::string_view(values_->data() + start_[field], length_[field]);
  }
  // Sets a field, replacing any value it had.
  void set(Field field, std::string_view value);
  void erase(Field field);

  // ---- By key, as the string map reads ----
  const_iterator find(std::string_view key) const;
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const { return value(key).has_value(); }
  std::optional<std::string_view> value(std::string_view key) const;
  // A copy of the value of `key`; throws std::out_of_range when the record has none.
  std::string at(std::string_view key) const;
  // Sets the value of `key` (a field, or a key of the caller's own).
  void set(std::string_view key, std::string_view value);

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const { return present_ == 0 && (!others_ || others_->empty()); }
  void clear();

  bool operator==(const OVAlbumRecord& other) const;

  // ---- Filling in place (the album-list reader) ----
  // The values of the albums of one reply are appended to `values`, shared by their records;
  // each field's bytes lie between its begin and end marks. adopt() then makes a record of the
  // marked fields, sharing the values; fields not marked stay absent. Bytes are only ever
  // appended, so the records made earlier keep reading what they were made with.
  struct Filling {
    std::shared_ptr<std::string> values = std::make_shared<std::string>();
    std::array<uint32_t, kFieldCount> start{};
    std::array<uint32_t, kFieldCount> length{};
    uint16_t present = 0;
    void reset() { present = 0; }
    void begin(Field field) { start[field] = static_cast<uint32_t>(values->size()); }
    void end(Field field) {
      length[field] = static_cast<uint32_t>(values->size() - start[field]);
      present = static_cast<uint16_t>(present | (1u << field));
    }
    std::string_view value(Field field) const {
      return std::string_view(*values).substr(start[field], length[field]);
    }
  };
  // A record of what `filling` has marked, sharing its values.
  static OVAlbumRecord adopt(const Filling& filling);

 private:
  const Others& others() const;

  // The values, shared with the other records read from the same reply (or the record's own);
  // a present field's value is the `length_` bytes at `start_`. None when no field is present.
  std::shared_ptr<const std::string> values_;
  std::array<uint32_t, kFieldCount> start_{};
  std::array<uint32_t, kFieldCount> length_{};
  uint16_t present_ = 0;            // one bit per field
  std::unique_ptr<Others> others_;  // keys that are no album field; none for a record read
};

// Prints {key = "value"; ...} (test failures, logs).
std::ostream& operator<<(std::ostream& out, const OVAlbumRecord& record);
