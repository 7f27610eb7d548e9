/*
 * Turns keyed texts into what the window shows: looks them up, fills their placeholders, puts them
 * into an XML layout, and adds or strips the "_" marks of access keys. localizeLayout gets its
 * texts through a callback and reports a key as missing when the callback returns it unchanged,
 * which is what windowText is declared to do for an unknown key. Nothing is kept between calls;
 * access keys stay distinct only if the caller passes the same `taken` set for all titles that
 * share a window.
 */
#include "WindowTexts.h"

#include <cctype>

#include "Platform/Bundle.h"

namespace gallery_export_gtk {

namespace {

bool isKeyChar(char c) { return c > 0 && std::isalnum(static_cast<unsigned char>(c)); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Each source character is looked at once, so the "&" of an entity just written is not escaped
// again.
void appendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// The position of the access key's "_" in a title that has one, else npos.
std::size_t existingKey(const std::string& title) {
  for (std::size_t i = 0; i + 1 < title.size(); ++i) {
    if (title[i] != '_') continue;
    if (title[i + 1] == '_') {
      // Skips both halves of a "__" pair: in "___a" the first two are a literal underscore and the
      // mark is at index 2.
      ++i;
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

std::string windowText(const std::string& key) { return Platform::Bundle::main().localizedString(key); }

std::string formatText(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only `format` is scanned, so a "%@" inside a value, such as a file name, comes out as it is.
    // Surplus values are ignored.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next < values.size()) out += values[next];
      ++next;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::vector<std::string> layoutKeys(std::string_view layout) {
  std::vector<std::string> keys;
  for (std::size_t at = layout.find("{{"); at != std::string_view::npos; at = layout.find("{{", at)) {
    const std::size_t end = layout.find("}}", at + 2);
    if (end == std::string_view::npos) break;
    keys.emplace_back(layout.substr(at + 2, end - at - 2));
    at = end + 2;
  }
  return keys;
}

std::string localizeLayout(std::string_view layout, const std::function<std::string(const std::string&)>& text,
                           std::vector<std::string>* missing) {
  std::string out;
  out.reserve(layout.size());
  std::size_t from = 0;
  for (std::size_t at = layout.find("{{"); at != std::string_view::npos; at = layout.find("{{", from)) {
    const std::size_t end = layout.find("}}", at + 2);
    if (end == std::string_view::npos) break;
    out.append(layout.substr(from, at - from));
    const std::string key(layout.substr(at + 2, end - at - 2));
    const std::string value = text(key);
    if (value == key && missing) missing->push_back(key);
    appendEscaped(out, value);
    // For "{{Add}}" at 0, `end` is 5, the key is the 3 characters from 2, and the search resumes
    // at 7, in the layout and not in the inserted text.
    from = end + 2;
  }
  out.append(layout.substr(from));
  return out;
}

char accessKeyOf(const std::string& marked) {
  const std::size_t at = existingKey(marked);
  // existingKey returns only a position with a character after it, so reading at + 1 stays in
  // range.
  return at != std::string::npos && isKeyChar(marked[at + 1]) ? lower(marked[at + 1]) : 0;
}

std::string withAccessKey(const std::string& title, std::set<char>& taken) {
  // A word's first letter, else any letter or digit, not taken yet.
  std::size_t chosen = std::string::npos;
  // With 's' taken, "Save As" gives "Save _As"; with 'a' taken too, the second pass gives "Sa_ve
  // As".
  for (int pass = 0; pass < 2 && chosen == std::string::npos; ++pass) {
    for (std::size_t i = 0; i < title.size(); ++i) {
      const bool wordStart = i == 0 || title[i - 1] == ' ' || title[i - 1] == '-';
      if (isKeyChar(title[i]) && (pass == 1 || wordStart) && !taken.count(lower(title[i]))) {
        chosen = i;
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (i == chosen) out += '_';
    out += title[i];
    if (title[i] == '_') out += '_';
  }
  if (chosen != std::string::npos) taken.insert(lower(title[chosen]));
  return out;
}

std::string withoutAccessKey(const std::string& title) {
  std::string name;
  for (std::size_t i = 0; i < title.size(); ++i) {
    // A lone "_" at the very end marks nothing and is kept.
    if (title[i] == '_' && i + 1 < title.size()) {
      ++i;  // "_x" shows x, "__" shows "_"
    }
    name += title[i];
  }
  return name;
}

}  // namespace gallery_export_gtk
