/*
 * Turns tag entries into tab-separated text and a tag list into the flat order in which it is
 * printed. The append functions add to a string the caller owns, so one buffer can collect many
 * lines; the functions that return a string wrap them or build their own. printingOrder returns
 * bare pointers to the entries of the list and its sub-lists, so the list must outlive the result.
 * Nothing is remembered between calls.
 */
#include "TagFormat.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace {

// The position in this array is the sort rank. orderOf repeats its length as a literal 6, so a
// location added here needs that number raised as well.
constexpr ExifTagLocation kReadOrder[] = {ExifTagLocationIFD0,    ExifTagLocationExif,
                                          ExifTagLocationInterop, ExifTagLocationGPS,
                                          ExifTagLocationIFD1,    ExifTagLocationAPP3};

// Sub-directories nest at most this deep when printed (the reader stops earlier).
constexpr int kMaxPrintDepth = 16;

// A location that is not in kReadOrder gets 6, one past the last rank, and so sorts after all the
// known ones.
int orderOf(ExifTagLocation location) {
  for (int i = 0; i < 6; ++i) {
    if (kReadOrder[i] == location) return i;
  }
  return 6;
}

// Sorts one level of the list, then walks it depth first: an entry goes out before its sub-list,
// which is sorted on its own. At depth 16 the entries are still listed but their sub-lists are not
// entered, which bounds the recursion.
void appendSorted(const ExifTagList& list, std::vector<const ExifTagEntry*>& out, int depth) {
  std::vector<const ExifTagEntry*> entries;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    entries.push_back(e);
  }
  // Rank decides first, so a GPS tag 0x0001 comes after an EXIF tag 0x9003. Entries equal in both
  // keep their list order.
  std::stable_sort(entries.begin(), entries.end(), [](const ExifTagEntry* a, const ExifTagEntry* b) {
    const int oa = orderOf(a->location), ob = orderOf(b->location);
    return oa != ob ? oa < ob : a->tag < b->tag;
  });
  for (const ExifTagEntry* e : entries) {
    out.push_back(e);
    if (e->subList && depth < kMaxPrintDepth) {
      appendSorted(*e->subList, out, depth + 1);
    }
  }
}

}  // namespace

// appendLocation spells the same names again for tag lines; the two must be changed together.
std::string locationName(ExifTagLocation location) {
  switch (location) {
    case ExifTagLocationIFD0: return "IFD0";
    case ExifTagLocationExif: return "EXIF";
    case ExifTagLocationInterop: return "INTEROP";
    case ExifTagLocationGPS: return "GPS";
    case ExifTagLocationIFD1: return "IFD1";
    case ExifTagLocationAPP3: return "APP3";
    default: return fmt::format("LOC{}", static_cast<int>(location));
  }
}

std::string typeName(uint16_t type) {
  const char* name = ExifTypeName(type);
  return name != nullptr ? std::string(name) : fmt::format("{}", type);
}

namespace {

// The location name without building a string for the known ones.
void appendLocation(ExifTagLocation location, std::string& out) {
  switch (location) {
    case ExifTagLocationIFD0: out += "IFD0"; return;
    case ExifTagLocationExif: out += "EXIF"; return;
    case ExifTagLocationInterop: out += "INTEROP"; return;
    case ExifTagLocationGPS: out += "GPS"; return;
    case ExifTagLocationIFD1: out += "IFD1"; return;
    case ExifTagLocationAPP3: out += "APP3"; return;
    default: fmt::format_to(std::back_inserter(out), "LOC{}", static_cast<int>(location));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// High digit first: 0xAB gives "ab". The unsigned parameter keeps the shift from yielding a
// negative index.
void appendHexByte(unsigned char c, std::string& out) {
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0x0F]);
}

void appendValues(const ExifTagEntry& entry, std::string& out) {
  // Whole values that the stored bytes hold. A type of size 0 counts as none, which also avoids
  // dividing by zero.
  const uint32_t stored = ExifTypeValueSize(entry.type) == 0
                              ? 0
                              : static_cast<uint32_t>(entry.valueSize() /
                                                      ExifTypeValueSize(entry.type));
  // The declared count may exceed what is stored: 10 two-byte values declared over 12 bytes gives
  // 6, so no loop below reads past the buffer.
  const uint32_t n = std::min(entry.count, stored);
  const unsigned char* v = entry.value.get();
  auto to = std::back_inserter(out);
  switch (entry.type) {
    case kExifTypeAscii: {
      out.push_back('"');
      for (uint32_t i = 0; i < n && v[i] != 0; ++i) {
        const unsigned char c = v[i];
        if (c == '"' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7E) {
          out += "\\x";
          appendHexByte(c, out);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out.push_back('"');
      return;
    }
    case kExifTypeByte:
    case kExifTypeUndefined:
    {
      // maker notes run to tens of kilobytes: the digits go straight into the grown string
      const std::size_t at = out.size();
      out.resize(at + 2 * static_cast<std::size_t>(n));
      // Taken after the resize, which may move the string's storage.
      char* digits = out.data() + at;
      for (uint32_t i = 0; i < n; ++i) {
        *digits++ = kHexDigits[v[i] >> 4];
        *digits++ = kHexDigits[v[i] & 0x0F];
      }
      return;
    }
    case kExifTypeRational:
    case kExifTypeSRational:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        uint32_t num = 0, den = 0;
        if (entry.rationalAt(i, num, den)) {
          // Both halves arrive unsigned; for the signed type 0xFFFFFFFF over 3 prints as -1/3.
          if (entry.type == kExifTypeSRational) {
            fmt::format_to(to, "{}/{}", static_cast<int32_t>(num), static_cast<int32_t>(den));
          } else {
            fmt::format_to(to, "{}/{}", num, den);
          }
        } else {
          fmt::format_to(to, "{}", entry.numberAt(i));
        }
      }
      return;
    case kExifTypeFloat:
    case kExifTypeDouble:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        // a FLOAT prints in its own shortest form, not that of the double it widens to
        if (entry.type == kExifTypeFloat) {
          fmt::format_to(to, "{}", static_cast<float>(entry.numberAt(i)));
        } else {
          fmt::format_to(to, "{}", entry.numberAt(i));
        }
      }
      return;
    // Types of size 0 also end here, with n at 0, and print nothing.
    default:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        fmt::format_to(to, "{}", entry.integerAt(i));
      }
      return;
  }
}

}  // namespace

std::string formatValues(const ExifTagEntry& entry) {
  std::string out;
  appendValues(entry, out);
  return out;
}

void appendTagLine(const ExifTagEntry& entry, std::string& out) {
  appendLocation(entry.location, out);
  out += "\t0x";
  // Byte by byte, so leading zeros stay: 0x010F gives "010f".
  appendHexByte(static_cast<unsigned char>(entry.tag >> 8), out);
  appendHexByte(static_cast<unsigned char>(entry.tag & 0xFF), out);
  out.push_back('\t');
  if (const char* name = ExifTypeName(entry.type)) {
    out += name;
  } else {
    fmt::format_to(std::back_inserter(out), "{}", entry.type);
  }
  // This is the declared count, even when fewer values follow.
  fmt::format_to(std::back_inserter(out), "\t{}\t", entry.count);
  appendValues(entry, out);
  out.push_back('\n');
}

std::string formatTagLine(const ExifTagEntry& entry) {
  std::string out;
  appendTagLine(entry, out);
  // appendTagLine ends each line with a newline, so there is one to drop.
  out.pop_back();
  return out;
}

std::string tagsHeading(std::string_view path) {
  std::string out = "FILE\t";
  for (const char ch : path) {
    // As a signed char, a UTF-8 byte above 0x7F would be negative and pass for a control
    // character; unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHexByte(c, out);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::vector<const ExifTagEntry*> printingOrder(const ExifTagList& list) {
  std::vector<const ExifTagEntry*> out;
  appendSorted(list, out, 0);
  return out;
}
