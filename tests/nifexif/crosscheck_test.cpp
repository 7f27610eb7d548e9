// Cross-check against exiv2: for every camera file, the tags `nifexif tags` prints for IFD0, EXIF,
// INTEROP, GPS and IFD1 agree with `exiv2 -pv` on the same file (same tags, types, counts and
// values), apart from the differences listed in kKnownDifferences with their reasons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nifexif.h"
#include "support/Corpus.h"
#include "support/Process.h"
#include "support/Skip.h"


namespace fs = std::filesystem;

namespace {

using ovtest::onPath;
using ovtest::runForOutput;

struct Tag {
  std::string type;  // upper-case type name
  unsigned long count = 0;
  std::string value;  // normalised: numbers space-separated, rationals n/d, text as it stands
};
using Key = std::pair<std::string, unsigned>;  // location, tag
using Tags = std::map<Key, std::vector<Tag>>;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Hex digits (BYTE, UNDEFINED) as space-separated decimals, as exiv2 prints bytes.
std::string hexToDecimals(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The quoted ASCII form back to its text (escapes resolved).
std::string unquote(const std::string& q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && i + 2 < q.size()) {
      if (q[i + 1] == 'x' && i + 3 < q.size()) {
        out.push_back(static_cast<char>(std::stoul(q.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        out.push_back(q[++i]);
      }
    } else {
      out.push_back(q[i]);
    }
  }
  return out;
}

Tags parseOurs(const std::string& text) {
  Tags tags;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) f.push_back(part);
    if (f.size() == 4) f.emplace_back();  // no values
    if (f.size() != 5) {
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    Tag t{f[2], std::stoul(f[3]), f[4]};
    if (t.type == "BYTE" || t.type == "UNDEFINED") t.value = hexToDecimals(t.value);
    if (t.type == "ASCII") t.value = trim(unquote(t.value));
    tags[{f[0], static_cast<unsigned>(std::stoul(f[1], nullptr, 16))}].push_back(t);
  }
  return tags;
}

Tags parseExiv2(const std::string& text) {
  static const std::map<std::string, std::string> kGroups = {
      {"Image", "IFD0"}, {"Photo", "EXIF"}, {"Iop", "INTEROP"}, {"GPSInfo", "GPS"},
      {"Thumbnail", "IFD1"}};
  Tags tags;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // 0xTTTT Group Name Type Count  value...   (std::regex would recurse too deeply on the long
    // value lines of maker notes, so the fields are cut by hand)
    std::stringstream fields(line);
    std::string tag, group, name, type, count;
    if (!(fields >> tag >> group >> name >> type >> count)) continue;
    if (tag.size() != 6 || tag.rfind("0x", 0) != 0 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto g = kGroups.find(group);
    if (g == kGroups.end()) continue;  // maker notes and other groups are not compared
    std::string value;
    std::getline(fields, value);
    Tag t{upper(type), std::stoul(count), trim(value)};
    tags[{g->second, static_cast<unsigned>(std::stoul(tag.substr(2), nullptr, 16))}].push_back(t);
  }
  return tags;
}

// Differences between the two readers that are by design, each with its reason.
enum class Difference {
  ValueDecoded,     // exiv2 prints an interpretation: only type and count are compared
  OmittedByExiv2,   // exiv2 does not list the tag at all; we read it from the file
};
struct KnownDifference {
  const char* location;
  unsigned firstTag;
  unsigned lastTag;
  Difference kind;
  const char* reason;
};
const KnownDifference kKnownDifferences[] = {
    {"EXIF", 0x9286, 0x9286, Difference::ValueDecoded,
     "exiv2 prints UserComment decoded from its character-code prefix; we print the raw bytes"},
    {"GPS", 0x001b, 0x001c, Difference::ValueDecoded,
     "exiv2 prints GPSProcessingMethod and GPSAreaInformation decoded from their character-code "
     "prefix; we print the raw bytes"},
    {"EXIF", 0x927c, 0x927c, Difference::ValueDecoded,
     "exiv2 may print a MakerNote it has re-encoded while parsing it; we print the bytes as stored"},
    {"IFD0", 0xa000, 0xa4ff, Difference::OmittedByExiv2,
     "exiv2 drops Exif-IFD tags that a camera wrote into IFD0; we keep every entry of IFD0"},
    {"EXIF", 0xea1d, 0xea1d, Difference::OmittedByExiv2,
     "exiv2 does not list OffsetSchema; we keep it"},
};

const KnownDifference* knownDifference(const Key& key, Difference kind) {
  for (const KnownDifference& d : kKnownDifferences) {
    if (d.kind == kind && key.first == d.location && key.second >= d.firstTag &&
        key.second <= d.lastTag) {
      return &d;
    }
  }
  return nullptr;
}

// Largest count our reader takes from a directory entry.
constexpr unsigned long kMaxEntryCount = 65536;

// exiv2 prints one line per tag, so a text value with a line break shows only its first line.
std::string firstLine(const std::string& s) { return trim(s.substr(0, s.find('\n'))); }

}  // namespace

TEST(CrossCheck, TagsAgreeWithExiv2OnEveryCameraFile) {
  const fs::path dir = fs::path(OV_CORPUS_DIR) / "cameras";
  OV_REQUIRE_CORPUS(dir);
  if (!onPath("exiv2")) OV_SKIP_OUTSIDE_CI("exiv2 is not installed (scripts/install-deps --with-peers)");
  const std::string nifexif = (fs::path(OV_BIN_DIR) / "nifexif").string();
  ASSERT_EQ(access(nifexif.c_str(), X_OK), 0) << nifexif;

  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(dir)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    int ourStatus = 0, theirStatus = 0;
    const Tags ours = parseOurs(runForOutput({nifexif, "tags", file.string()}, ourStatus));
    const Tags theirs = parseExiv2(runForOutput({"exiv2", "-pv", file.string()}, theirStatus));
    ASSERT_EQ(ourStatus, 0);
    // Every camera file carries EXIF, wherever its APP1 stands (after an ICC profile APP2, for
    // instance): each is recognised and compared.
    EXPECT_EQ(NIFEXIF_IsExifFile(file.c_str(), nullptr, 0), 1);
    EXPECT_FALSE(ours.empty());
    for (const auto& [key, list] : theirs) {
      const std::string where = key.first + " " + std::to_string(key.second);
      const auto it = ours.find(key);
      if (it == ours.end()) {
        ADD_FAILURE() << "exiv2 has " << where << ", nifexif does not";
        continue;
      }
      ASSERT_EQ(it->second.size(), list.size()) << where;
      const bool decoded = knownDifference(key, Difference::ValueDecoded) != nullptr;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Tag& a = it->second[i];
        const Tag& b = list[i];
        EXPECT_EQ(a.type, b.type) << where;
        if (b.count > kMaxEntryCount) {
          // Our reader takes a count above 65536 as 1 (such counts come only from damaged
          // entries); exiv2 keeps the stored count. The value is then not comparable either.
          EXPECT_EQ(a.count, 1u) << where;
          continue;
        }
        EXPECT_EQ(a.count, b.count) << where;
        if (a.type == "ASCII") {
          EXPECT_EQ(firstLine(a.value), b.value) << where;
        } else if (!decoded) {
          EXPECT_EQ(a.value, b.value) << where;
        }
        ++compared;
      }
    }
    for (const auto& [key, list] : ours) {
      if (knownDifference(key, Difference::OmittedByExiv2) != nullptr) continue;
      EXPECT_TRUE(theirs.count(key)) << "nifexif has " << key.first << " " << key.second
                                     << ", exiv2 does not";
    }
  }
  EXPECT_GT(compared, 500u);
}
