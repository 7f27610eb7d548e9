// ExifParserIFD.cpp - reading a whole TIFF directory into a tag list.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "ExifParser.h"
#include "Ownership.h"

// Directories entered during one ReadIFD call (so a sub-directory cycle ends), the value bytes
// allocated so far, and what is left of the sub-directory budget: every sub-directory entered and
// every entry walked in one costs 1, so directories that overlap each other cannot make one read
// walk the same bytes over and over.
struct ExifParser::IFDReadState {
  std::set<int32_t> visited;
  std::size_t valueBytes = 0;
  int64_t subDirectoryBudget = kExifMaxSubDirectoryEntries;
};

int ExifParser::ReadIFD(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                        ExifTagLocation location, const ExifIFDReadRules& rules) {
  IFDReadState state;
  return readIFDInto(ifdOffset, tiffBase, list, location, rules, state, 0);
}

namespace {

bool isSubDirectoryTag(uint16_t tag) {
  return std::find(std::begin(kExifSubDirectoryTags), std::end(kExifSubDirectoryTags), tag) !=
         std::end(kExifSubDirectoryTags);
}

}  // namespace

int ExifParser::readIFDInto(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                            ExifTagLocation location, const ExifIFDReadRules& rules,
                            IFDReadState& state, int depth) {
  const int32_t saved = ParseTell();
  if (saved < 0) return NIFEXIF_PARSE_TELL_FAILED;
  if (ParseSeek(ifdOffset) != 0) return NIFEXIF_PARSE_SEEK_FAILED;
  state.visited.insert(ifdOffset);
  uint16_t n = 0;
  int status = FreadMarshaledIFDWord(n);
  if (status != 0) {
    ParseSeek(saved);
    return status;
  }
  // Only the entries that lie inside the source are read.
  const int64_t fit = (sourceLength - ifdOffset - 2) / 12;
  int64_t entries = std::min<int64_t>(n, fit);
  if (depth > 0) {
    entries = std::min(entries, state.subDirectoryBudget);
    state.subDirectoryBudget -= entries;
  }
  int result = 0;
  for (int64_t i = 0; i < entries; ++i) {
    unsigned char raw[12];
    if (ParseRead(raw, 12) != 1) {
      result = NIFEXIF_PARSE_READ_FAILED;
      break;
    }
    auto entry = std::make_unique<ExifTagEntry>();
    entry->tag = MemReadMarshaledWord(raw);
    entry->type = MemReadMarshaledWord(raw + 2);
    uint32_t count = MemReadMarshaledLong(raw + 4);
    if (count == 0 || count > kExifMaxEntryCount) count = 1;
    entry->count = count;
    entry->location = location;
    entry->action = kExifActionAdd;
    std::memcpy(entry->valueField, raw + 8, 4);

    // An entry whose values cannot be read (they lie outside the data) is left out; the rest of
    // the directory is still read and the failure reported at the end.
    status = readEntryValues(*entry, raw, tiffBase, rules, state, depth);
    if (status != 0) {
      result = status;
      continue;
    }

    if (rules.orientationNotOneWins && entry->tag == kExifTagOrientation) {
      ExifTagEntry* existing = list.findTagEntry(kExifTagOrientation, location);
      if (existing != nullptr) {
        // Of two orientations, the one that is not 1 (upright) wins; the earlier one otherwise.
        if (existing->integerAt(0) != 1 || entry->integerAt(0) == 1) continue;
        list.deleteTagEntry(kExifTagOrientation, location);
      }
    }
    list.insertTagEntryAfter(entry.release(), list.head);
  }
  if (ParseSeek(saved) != 0 && result == 0) result = NIFEXIF_PARSE_SEEK_FAILED;
  return result;
}

int ExifParser::readEntryValues(ExifTagEntry& entry, const unsigned char raw[12],
                                int32_t tiffBase, const ExifIFDReadRules& rules,
                                IFDReadState& state, int depth) {
  const uint32_t fileSize = ExifTypeFileSize(entry.type);
  if (fileSize == 0) return 0;  // an unknown type: the entry is kept with its raw value field
  const uint32_t count = entry.count;
  const std::size_t fileBytes = static_cast<std::size_t>(count) * fileSize;
  if (state.valueBytes + fileBytes > kExifMaxDirectoryValueBytes) return NIFEXIF_PARSE_READ_FAILED;

  // The values: in the value field when they fit in 4 bytes, else at tiffBase + offset.
  std::vector<unsigned char> data;
  const unsigned char* bytes = raw + 8;
  if (fileBytes > 4) {
    data.resize(fileBytes);
    const int64_t at = static_cast<int64_t>(MemReadMarshaledLong(raw + 8)) + tiffBase;
    if (readAt(at, data.data(), static_cast<uint32_t>(fileBytes)) != 1) {
      return NIFEXIF_PARSE_READ_FAILED;
    }
    bytes = data.data();
  }
  state.valueBytes += fileBytes;

  const std::size_t valueBytes = static_cast<std::size_t>(count) * ExifTypeValueSize(entry.type);
  entry.value = tryMakeArray<unsigned char>(valueBytes);
  if (!entry.value) {
    entry.count = 0;
    return 0;
  }
  unsigned char* out = entry.value.get();
  switch (entry.type) {
    case kExifTypeByte:
    case kExifTypeAscii:
    case kExifTypeSByte:
    case kExifTypeUndefined:
      std::memcpy(out, bytes, count);
      break;
    case kExifTypeShort:
    case kExifTypeSShort:
      for (uint32_t i = 0; i < count; ++i) {
        const uint16_t v = MemReadMarshaledWord(bytes + 2 * static_cast<std::size_t>(i));
        std::memcpy(out + 2 * static_cast<std::size_t>(i), &v, 2);
      }
      break;
    case kExifTypeLong:
    case kExifTypeSLong:
    case kExifTypeFloat:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = MemReadMarshaledLong(bytes + 4 * static_cast<std::size_t>(i));
        std::memcpy(out + 4 * static_cast<std::size_t>(i), &v, 4);
      }
      if (count == 1 && entry.type != kExifTypeFloat && isSubDirectoryTag(entry.tag)) {
        uint32_t relative = 0;
        std::memcpy(&relative, out, 4);
        entry.subList = std::make_unique<ExifTagList>();
        const int64_t at = static_cast<int64_t>(relative) + segments.app3TiffOffset;
        const bool seen = at <= 0 || at >= sourceLength ||
                          state.visited.count(static_cast<int32_t>(at)) != 0;
        // A sub-directory's result does not stop the directory that points to it.
        if (!seen && depth < kExifMaxSubDirectoryDepth && state.subDirectoryBudget > 0) {
          --state.subDirectoryBudget;
          readIFDInto(static_cast<int32_t>(at), segments.app3TiffOffset, *entry.subList,
                      ExifTagLocationAPP3, rules, state, depth + 1);
        }
      }
      break;
    case kExifTypeRational:
    case kExifTypeSRational: {
      entry.rationals = tryMakeArray<uint32_t>(2 * static_cast<std::size_t>(count));
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t numerator = MemReadMarshaledLong(bytes + 8 * static_cast<std::size_t>(i));
        const uint32_t denominator =
            MemReadMarshaledLong(bytes + 8 * static_cast<std::size_t>(i) + 4);
        if (entry.rationals) {
          entry.rationals[2 * static_cast<std::size_t>(i)] = numerator;
          entry.rationals[2 * static_cast<std::size_t>(i) + 1] = denominator;
        }
        double quotient = 0;
        if (entry.type == kExifTypeRational) {
          quotient = static_cast<double>(numerator) / (denominator == 0 ? 1.0 : denominator);
        } else {
          const auto n = static_cast<int32_t>(numerator);
          const auto d = static_cast<int32_t>(denominator);
          quotient = static_cast<double>(n) / (d == 0 ? 1.0 : static_cast<double>(d));
        }
        const auto f = static_cast<float>(quotient);
        std::memcpy(out + 4 * static_cast<std::size_t>(i), &f, 4);
      }
      break;
    }
    case kExifTypeDouble:
      for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* p = bytes + 8 * static_cast<std::size_t>(i);
        const uint64_t first = MemReadMarshaledLong(p);
        const uint64_t second = MemReadMarshaledLong(p + 4);
        // Little-endian files store the low half first.
        const uint64_t bits = fileLittleEndian != 0 ? (second << 32 | first) : (first << 32 | second);
        std::memcpy(out + 8 * static_cast<std::size_t>(i), &bits, 8);
      }
      break;
    default:
      break;
  }
  return 0;
}
