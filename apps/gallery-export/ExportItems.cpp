#include "ExportItems.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "OVLumzaUpload.h"

namespace gallery_export {
namespace fs = std::filesystem;

namespace {

// An item list larger than this is not a list somebody wrote; it is refused unread.
constexpr std::uintmax_t kMaxListBytes = 16u * 1024u * 1024u;

ItemsResult failure(std::string error) {
  ItemsResult r;
  r.error = std::move(error);
  return r;
}

// Reads one object of the list into `item`; the error text, or empty.
std::string readEntry(const nlohmann::json& entry, const fs::path& base, ExportItem* item) {
  static const std::set<std::string> kKnown = {"path", "caption", "title", "rating", "rotation"};
  if (!entry.is_object()) return "is not an object";
  for (const auto& [key, value] : entry.items()) {
    if (!kKnown.count(key)) return fmt::format("has an unknown key \"{}\"", key);
  }
  const auto path = entry.find("path");
  if (path == entry.end() || !path->is_string() || path->get<std::string>().empty()) {
    return "needs a \"path\" string";
  }
  fs::path p = path->get<std::string>();
  if (p.is_relative()) p = base / p;
  item->path = p.lexically_normal().string();
  for (const char* key : {"caption", "title"}) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    if (!it->is_string()) return fmt::format("has a \"{}\" that is not a string", key);
    (std::string(key) == "caption" ? item->caption : item->title) = it->get<std::string>();
  }
  if (const auto it = entry.find("rating"); it != entry.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 5) {
      return "has a \"rating\" that is not a whole number from 0 to 5";
    }
    item->rating = static_cast<int>(it->get<std::int64_t>());
  }
  if (const auto it = entry.find("rotation"); it != entry.end() && !it->is_null()) {
    if (!it->is_number()) return "has a \"rotation\" that is not a number";
    item->rotation = it->get<double>();
  }
  return {};
}

}  // namespace

ItemsResult readItemList(const std::string& listPath) {
  std::error_code ec;
  const auto size = fs::file_size(listPath, ec);
  if (ec) return failure(fmt::format("cannot read the item list {}: {}", listPath, ec.message()));
  if (size > kMaxListBytes) {
    return failure(fmt::format("the item list {} is larger than {} bytes", listPath, kMaxListBytes));
  }
  std::ifstream in(listPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return failure(fmt::format("cannot read the item list {}", listPath));

  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return failure(fmt::format("the item list {} is not valid JSON", listPath));
  const nlohmann::json* array = &doc;
  if (doc.is_object()) {
    const auto it = doc.find("items");
    if (it == doc.end()) return failure(fmt::format("the item list {} has no \"items\" array", listPath));
    array = &*it;
  }
  if (!array->is_array()) {
    return failure(fmt::format("the item list {} is neither an array nor an object with \"items\"", listPath));
  }
  const fs::path base = fs::path(listPath).parent_path();
  ItemsResult result;
  for (std::size_t i = 0; i < array->size(); ++i) {
    ExportItem item;
    const std::string error = readEntry((*array)[i], base, &item);
    if (!error.empty()) {
      return failure(fmt::format("item {} of {} {}", i + 1, listPath, error));
    }
    if (!fs::is_regular_file(item.path, ec)) {
      return failure(fmt::format("item {} of {}: no such file: {}", i + 1, listPath, item.path));
    }
    result.items.push_back(std::move(item));
  }
  return result;
}

ItemsResult itemsFromPaths(const std::vector<std::string>& paths) {
  ItemsResult result;
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
      result.items.push_back(ExportItem{path, {}, {}, {}, {}});
      continue;
    }
    if (!fs::is_directory(status)) return failure(fmt::format("no such file or folder: {}", path));
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code fileEc;
      if (it->is_regular_file(fileEc)) names.push_back(name);
    }
    if (ec) return failure(fmt::format("cannot read the folder {}: {}", path, ec.message()));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      result.items.push_back(ExportItem{(fs::path(path) / name).string(), {}, {}, {}, {}});
    }
  }
  return result;
}

bool isMoviePath(const std::string& path) {
  const auto type = OVLumzaUpload::getMimeTypeFor(path);
  return type && type->rfind("video/", 0) == 0;
}

std::string captionFor(const ExportItem& item) {
  if (item.caption) return *item.caption;
  if (item.title) return *item.title;
  return {};
}

}  // namespace gallery_export
