/*
 * Finds the folder holding the program's resources and answers lookups in it: values from
 * Info.plist, paths of files, and texts translated through .strings tables. A lookup by key walks
 * the user's languages, taken from the environment, and loads one table per language and name on
 * first use. The raw bytes go through parseStrings, which turns them into UTF-8 and hands them to
 * a small recursive-descent parser. The information dictionary and the tables are kept in the
 * bundle once loaded, failures included, so later changes on disk are not seen. The folder itself
 * is chosen by environment variable first, then by places relative to the program.
 */
#include "Platform/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "Platform/Ascii.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Text.h"

namespace Platform {
namespace {

constexpr std::size_t kMaxStringsBytes = 4u * 1024u * 1024u;

// True for a regular file, links followed. A directory, or a path that stat fails on for whatever
// reason, counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Picks the sequence length by the size of c: U+00E9 needs two bytes, 0xC0 | 3 and 0x80 | 0x29,
// giving C3 A9. Surrogates are not checked here, so callers must replace unpaired ones with U+FFFD
// first.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 (with its byte order) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  // The index is a byte offset, not a unit count, and reads bytes i and i + 1, so both must be in
  // range.
  auto unit = [&](std::size_t i) -> char16_t {
    return bigEndian ? static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1])
                     : static_cast<char16_t>((bytes[i + 1] << 8) | bytes[i]);
  };
  // The bound i + 1 leaves out an odd last byte, which cannot form a unit.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // i is not moved past the second unit here, so that unit is decoded by itself on the next
        // round instead of being lost.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

// Parser for the text form of a .strings table, working on UTF-8. It holds only a view, so the
// text must outlive it. Helpers that return false leave the reason in why_ and pos_ where the
// trouble was met, from which fail() builds the message.
class StringsParser {
 public:
  explicit StringsParser(std::string_view text) : text_(text) {}

  // Reads entries until the text ends between two of them; empty text gives an empty table. The
  // first error discards the entries read so far, so a caller gets a whole table or none.
  Result<std::map<std::string, std::string>> parse() {
    std::map<std::string, std::string> table;
    for (;;) {
      if (!skipSpaceAndComments()) return fail();
      if (pos_ >= text_.size()) return table;
      std::string key;
      if (!token(key)) return fail();
      if (!skipSpaceAndComments()) return fail();
      std::string value;
      if (peek() == ';') {
        value = key;  // "key"; stands for "key" = "key";
      } else {
        if (peek() != '=') return failWith("expected '='");
        ++pos_;
        if (!skipSpaceAndComments()) return fail();
        if (!token(value)) return fail();
        if (!skipSpaceAndComments()) return fail();
      }
      if (peek() != ';') return failWith("expected ';'");
      ++pos_;
      // A key that occurs again replaces the earlier value.
      table[std::move(key)] = std::move(value);
    }
  }

 private:
  // The end of the text reads as NUL, which matches none of the characters tested for, so
  // truncated input ends in an ordinary error.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  Status fail() const { return Status::error(StatusCode::InvalidData, fmt::format("line {}: {}", line(), why_)); }
  Status failWith(const char* why) {
    why_ = why;
    return fail();
  }
  // Counts line feeds before pos_, from 1. The scan from the start is paid only when an error is
  // reported.
  std::size_t line() const {
    std::size_t n = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) n += text_[i] == '\n';
    return n;
  }

  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          why_ = "unterminated comment";
          return false;
        }
        pos_ = end + 2;
      } else if (text_.substr(pos_, 2) == "//") {
        auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  // A slash is allowed, so "//" inside a bare word such as a/b//c belongs to the word; comments
  // are recognised only between tokens.
  static bool isBareChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '+' ||
           c == '/' || c == ':' || c == '.' || c == '-';
  }

  // Reads a quoted string or a bare word of at least one character. An empty string can therefore
  // be written only with quotes.
  bool token(std::string& out) {
    if (peek() == '"') return quoted(out);
    std::size_t start = pos_;
    while (pos_ < text_.size() && isBareChar(text_[pos_])) ++pos_;
    if (pos_ == start) {
      why_ = "expected a quoted string";
      return false;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Needs exactly count digits and leaves pos_ after them: 00e9 gives 14 * 16 + 9 = 0xE9. On
  // failure pos_ stays at the offending character, and a caller that wants to go on must restore
  // it.
  bool hex(std::size_t count, char32_t& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
        why_ = "bad \\u escape";
        return false;
      }
      char c = text_[pos_++];
      value = value * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : (asciiLower(c) - 'a' + 10));
    }
    return true;
  }

  bool quoted(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop for the unterminated string error;
      // without this test the next read would go past the text.
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'u':
        case 'U': {
          char32_t cp = 0;
          if (!hex(4, cp)) return false;
          // Characters above U+FFFF are written as two escapes, a high surrogate and a low one,
          // and are joined before encoding.
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (hex(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Up to two more octal digits join the first: \101 goes 1, 8, 65 and gives A. A
            // shorter escape ends at the first character that is not an octal digit.
            for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++i) {
              v = v * 8 + (text_[pos_++] - '0');
            }
            out += static_cast<char>(v);
          } else {
            out += e;  // \" \\ \' and any other character stand for themselves
          }
      }
    }
    why_ = "unterminated string";
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Only the pointer is kept, so the reasons must be string literals or live as long as the
  // parser.
  const char* why_ = "";
};

std::string exeDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminator and returns the length, so the buffer is cut to it before use.
  buf.resize(static_cast<std::size_t>(n));
  return deletingLastPathComponent(buf);
}

// "fr_CA.UTF-8@euro" -> "fr_CA"; "C", "POSIX" and empty -> "".
std::string languageFromLocale(std::string value) {
  auto cut = value.find_first_of(".@");
  if (cut != std::string::npos) value.resize(cut);
  if (value == "C" || value == "POSIX") return {};
  return value;
}

// An empty variable counts as unset, but "C" does not: LC_ALL=C hides LANG=fr_FR, and
// languageFromLocale then turns it into no language at all.
std::string firstLocaleVariable() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return {};
}

}  // namespace

// Most wanted first, without duplicates and never empty. LANGUAGE=fr_CA:fr:fr_CA with
// LANG=de_DE.UTF-8 gives fr_CA, fr, de_DE.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string lang) {
    if (lang.empty()) return;
    for (const auto& have : out) {
      if (have == lang) return;
    }
    out.push_back(std::move(lang));
  };
  std::string locale = languageFromLocale(firstLocaleVariable());
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    for (std::string_view part : splitString(list, ':')) add(languageFromLocale(std::string(part)));
  }
  add(locale);
  if (out.empty()) out.emplace_back("en");
  return out;
}

// Looks at the locale variables alone, not at LANGUAGE, so it may differ from the first preferred
// language.
std::string currentLocaleIdentifier() {
  std::string locale = languageFromLocale(firstLocaleVariable());
  return locale.empty() ? "en_US" : locale;
}

Bundle::Bundle(std::string resourcesDir) : dir_(std::move(resourcesDir)) {}

// Where the installed resources lie, seen from the installed programs' folder: set by the build
// from its install folders (bin and share/orvane-gallery-export/resources by default).
#ifndef OV_RESOURCES_FROM_BINDIR
#define OV_RESOURCES_FROM_BINDIR "../share/orvane-gallery-export/resources"
#endif

std::vector<std::string> Bundle::resourcesDirCandidates(const std::string& programDir) {
  std::vector<std::string> out;
  // The build tree (<build>/bin beside <build>/resources), a copy with its resources folder
  // beside it, an installed program.
  for (const char* rel : {"../resources", "resources", OV_RESOURCES_FROM_BINDIR}) {
    // An absolute folder set by the build is taken as it is. A relative one is joined and
    // normalised as text, without touching the disk: /opt/x/bin with ../resources gives
    // /opt/x/resources.
    std::string dir = std::filesystem::path(rel).is_absolute()
                          ? std::string(rel)
                          : std::filesystem::path(appendingPathComponent(programDir, rel)).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    out.push_back(std::move(dir));
  }
  return out;
}

// Info.plist marks a resources folder, and the first candidate that has it wins even if other
// files are missing there. With no match the first candidate is returned, so the result may not
// exist; checkResources() reports that.
std::string Bundle::findResourcesDir(const std::string& programDir) {
  const std::vector<std::string> candidates = resourcesDirCandidates(programDir);
  for (const std::string& dir : candidates) {
    if (fileExists(appendingPathComponent(dir, "Info.plist"))) return dir;
  }
  return candidates.front();
}

std::string Bundle::findResourcesDir() {
  // A folder named by the environment is final: it is not probed, and nothing else is tried if it
  // turns out wrong.
  if (const char* env = std::getenv("OV_RESOURCES_DIR"); env != nullptr && env[0] != '\0') {
    return env;
  }
  return findResourcesDir(exeDir());
}

// Repeats the choice of findResourcesDir() but remembers where the folder came from, since the
// error message depends on it. When the environment names the folder, programDir is not used.
Status Bundle::checkResources(const std::string& programDir) {
  const char* env = std::getenv("OV_RESOURCES_DIR");
  const bool fromEnvironment = env != nullptr && env[0] != '\0';
  const std::vector<std::string> searched =
      fromEnvironment ? std::vector<std::string>{env} : resourcesDirCandidates(programDir);
  const std::string dir = fromEnvironment ? std::string(env) : findResourcesDir(programDir);
  std::vector<std::string> missing;
  for (const char* name : kRequiredResources) {
    if (!fileExists(appendingPathComponent(dir, name))) missing.emplace_back(name);
  }
  if (missing.empty()) return Status::success();
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : " and ") + name;
  std::string where;
  // With Info.plist present the search did settle on dir, so only that is named; otherwise each
  // place searched is listed.
  if (fileExists(appendingPathComponent(dir, "Info.plist"))) {
    where = dir;  // a resources folder, but an incomplete one
  } else {
    for (const std::string& d : searched) where += (where.empty() ? "" : ", ") + d;
  }
  return Status::error(
      StatusCode::NotFound,
      fmt::format("the program's resources are missing: no {} in {} ({})", names, where,
                  fromEnvironment ? "the folder OV_RESOURCES_DIR names"
                                  : "install with cmake --install, copy the resources folder beside "
                                    "the program, or name it in OV_RESOURCES_DIR"));
}

Status Bundle::checkResources() { return checkResources(exeDir()); }

// Created on the first call, which fixes the folder; changing OV_RESOURCES_DIR afterwards has no
// effect on this bundle.
Bundle& Bundle::main() {
  static Bundle bundle(findResourcesDir());
  return bundle;
}

const Plist& Bundle::infoDictionary() const {
  if (!info_) {
    const std::string path = appendingPathComponent(dir_, "Info.plist");
    Result<Plist> parsed = Plist::parseFile(path);
    if (parsed && parsed->isDictionary()) {
      info_ = std::move(parsed).value();
    } else {
      Logger::log(LogLevel::Warning,
                  fmt::format("Bundle: no information dictionary in {}: {}", path,
                              parsed ? std::string("not a dictionary") : parsed.status().message()));
      // An empty dictionary is stored after a failure, so info_ is set on return either way, and
      // the file is not parsed or warned about again.
      info_ = Plist::dictionary();
    }
  }
  return *info_;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  return infoDictionary().get(key).asString();
}

// The search ends with the English table, so an entry there wins over the plain value in
// Info.plist.
std::optional<std::string> Bundle::localizedInfoString(const std::string& key) const {
  if (auto text = findLocalized(key, "InfoPlist")) return text;
  return infoString(key);
}

std::string Bundle::pathForResource(const std::string& name) const {
  std::string path = appendingPathComponent(dir_, name);
  return fileExists(path) ? path : std::string();
}

const std::map<std::string, std::string>& Bundle::table(const std::string& language,
                                                        const std::string& name) const {
  const std::string cacheKey = language + "/" + name;
  auto found = tables_.find(cacheKey);
  if (found != tables_.end()) return found->second;
  // The empty slot is entered before loading, so a missing or malformed file is remembered as an
  // empty table and is not tried again. References into a std::map survive later insertions, which
  // lets callers hold the returned table while others are loaded.
  auto& slot = tables_[cacheKey];
  const std::string path = appendingPathComponent(dir_, language + ".lproj/" + name + ".strings");
  // No warning here: findLocalized probes regional and base languages alike, and a language
  // without a table is an ordinary case.
  if (!fileExists(path)) return slot;
  Result<Bytes> bytes = readFile(path, kMaxStringsBytes);
  if (!bytes) {
    Logger::log(LogLevel::Warning, fmt::format("Bundle: {}", bytes.status().message()));
    return slot;
  }
  auto parsed = parseStrings(*bytes);
  if (!parsed) {
    Logger::log(LogLevel::Warning, fmt::format("Bundle: {}: {}", path, parsed.status().message()));
    return slot;
  }
  slot = std::move(parsed).value();
  return slot;
}

// Each language is followed by its base form: fr_CA, de_DE gives fr_CA, fr, de_DE, de, en. The
// search goes on key by key, so a regional table may hold just the texts that differ. An entry
// with an empty value counts as found.
std::optional<std::string> Bundle::findLocalized(const std::string& key, const std::string& tableName) const {
  std::vector<std::string> languages;
  for (const auto& lang : preferredLanguages()) {
    languages.push_back(lang);
    auto underscore = lang.find('_');
    if (underscore != std::string::npos) languages.push_back(lang.substr(0, underscore));
  }
  languages.emplace_back("en");
  for (const auto& lang : languages) {
    const auto& t = table(lang, tableName);
    auto it = t.find(key);
    if (it != t.end()) return it->second;
  }
  return std::nullopt;
}

// A key without a translation comes back as the text itself.
std::string Bundle::localizedString(const std::string& key, const std::string& tableName) const {
  return findLocalized(key, tableName).value_or(key);
}

// The byte order mark chooses the decoding and is dropped, as the parser would reject it as a
// token. Bytes without a mark are taken as UTF-8 and not validated.
Result<std::map<std::string, std::string>> Bundle::parseStrings(std::span<const std::uint8_t> bytes) {
  std::string text;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    text = utf16ToUtf8(bytes.subspan(2), false);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    text = utf16ToUtf8(bytes.subspan(2), true);
  } else if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    text.assign(reinterpret_cast<const char*>(bytes.data()) + 3, bytes.size() - 3);
  } else {
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return StringsParser(text).parse();
}

}  // namespace Platform
