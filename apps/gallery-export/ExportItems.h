// The items a gallery-export run sends: what the photo manager would hand the exporter for each
// selected picture or movie (path, caption, title, rating, rotation), gathered from the command
// line (files, or the files of folders) and from an item list in JSON.
//
// Everything here is plain data and file-system reads; no network, no run loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gallery_export {

// One selected item.
struct ExportItem {
  std::string path;
  std::optional<std::string> caption;
  std::optional<std::string> title;
  std::optional<int> rating;      // 0-5; none when the item has no rating
  std::optional<double> rotation;  // degrees as the photo manager shows the item turned
};

// A list of items, or the reason there is none.
struct ItemsResult {
  std::vector<ExportItem> items;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// The item list file: a JSON array of objects, or an object whose "items" is such an array. Each
// object has "path" (string, required; relative paths are taken from the list file's folder),
// and optionally "caption", "title" (strings), "rating" (integer 0-5) and "rotation" (number).
// Unknown keys are refused so that a misspelt key is not silently ignored.
ItemsResult readItemList(const std::string& listPath);

// The command line's ITEM arguments: a file stands for itself, a folder for its regular files
// (names not starting with "."), in byte order of their names, not descending into subfolders.
// Paths that do not exist or name neither a file nor a folder are refused.
ItemsResult itemsFromPaths(const std::vector<std::string>& paths);

// True for the file name extensions of movies (by the protocol client's MIME type table).
bool isMoviePath(const std::string& path);

// The caption sent for an item: its caption, else its title, else empty.
std::string captionFor(const ExportItem& item);

}  // namespace gallery_export
