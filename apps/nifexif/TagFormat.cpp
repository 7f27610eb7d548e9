/*
 * Turns tag entries into text fields and puts them in a printable order. printingOrder flattens a
 * tag list and its nested sub-lists into one vector of pointers; it copies no entry, so the list
 * must outlive the result. formatTagLine then builds one line from one entry, using locationName,
 * typeName and formatValues. The functions share no changing state, so they can be called in any
 * order.
 */
#include "TagFormat.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace {

// The position in this table is the sort key. orderOf's loop bound and its fallback value 6 both
// depend on the table having six entries, so change them together.
constexpr ExifTagLocation kReadOrder[] = {ExifTagLocationIFD0,    ExifTagLocationExif,
                                          ExifTagLocationInterop, ExifTagLocationGPS,
                                          ExifTagLocationIFD1,    ExifTagLocationAPP3};

// Sub-directories nest at most this deep when printed (the reader stops earlier).
constexpr int kMaxPrintDepth = 16;

// A location missing from the table gets 6, which sorts it after the known ones.
int orderOf(ExifTagLocation location) {
  for (int i = 0; i < 6; ++i) {
    if (kReadOrder[i] == location) return i;
  }
  return 6;
}

// Sorts each list on its own and then descends, so sub-entries follow their parent and never mix
// with its siblings. Depth starts at 0 and entries at depth 16 are still added, but their
// sub-lists are not followed.
void appendSorted(const ExifTagList& list, std::vector<const ExifTagEntry*>& out, int depth) {
  std::vector<const ExifTagEntry*> entries;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    entries.push_back(e);
  }
  // Stability keeps entries with the same location and tag in list order.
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

std::string formatValues(const ExifTagEntry& entry) {
  std::string out;
  // Counts the whole values the stored bytes really hold. A type of size 0 gives 0 here, which
  // also avoids dividing by zero.
  const uint32_t stored = ExifTypeValueSize(entry.type) == 0
                              ? 0
                              : static_cast<uint32_t>(entry.valueSize() /
                                                      ExifTypeValueSize(entry.type));
  // The declared count may exceed the data: a count of 10 two-byte values with 8 bytes stored
  // gives min(10, 4) = 4, so reading stays inside the buffer.
  const uint32_t n = std::min(entry.count, stored);
  const unsigned char* v = entry.value.get();
  switch (entry.type) {
    case kExifTypeAscii: {
      out.push_back('"');
      // The bound is tested before the byte is read, so n = 0 never touches v.
      for (uint32_t i = 0; i < n && v[i] != 0; ++i) {
        const unsigned char c = v[i];
        if (c == '"' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7E) {
          // A tab becomes \x09 and a newline \x0a, so text cannot break the tab-separated line.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out.push_back('"');
      return out;
    }
    case kExifTypeByte:
    case kExifTypeUndefined:
      for (uint32_t i = 0; i < n; ++i) out += fmt::format("{:02x}", v[i]);
      return out;
    case kExifTypeRational:
    case kExifTypeSRational:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        uint32_t num = 0, den = 0;
        if (entry.rationalAt(i, num, den)) {
          if (entry.type == kExifTypeSRational) {
            // The same 32 bits are read as signed here: 0xFFFFFFFF over 3 prints as -1/3.
            out += fmt::format("{}/{}", static_cast<int32_t>(num), static_cast<int32_t>(den));
          } else {
            out += fmt::format("{}/{}", num, den);
          }
        } else {
          out += fmt::format("{}", entry.numberAt(i));
        }
      }
      return out;
    case kExifTypeFloat:
    case kExifTypeDouble:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        // a FLOAT prints in its own shortest form, not that of the double it widens to
        if (entry.type == kExifTypeFloat) {
          out += fmt::format("{}", static_cast<float>(entry.numberAt(i)));
        } else {
          out += fmt::format("{}", entry.numberAt(i));
        }
      }
      return out;
    default:
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        out += fmt::format("{}", entry.integerAt(i));
      }
      return out;
  }
}

std::string formatTagLine(const ExifTagEntry& entry) {
  // The count printed is the declared one, even where formatValues shows fewer values.
  return fmt::format("{}\t0x{:04x}\t{}\t{}\t{}", locationName(entry.location), entry.tag,
                     typeName(entry.type), entry.count, formatValues(entry));
}

std::vector<const ExifTagEntry*> printingOrder(const ExifTagList& list) {
  std::vector<const ExifTagEntry*> out;
  appendSorted(list, out, 0);
  return out;
}
