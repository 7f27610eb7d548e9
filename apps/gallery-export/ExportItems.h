// The items a gallery-export run sends: what the photo manager would hand the exporter for each
// selected picture or movie (path, caption, title, rating, rotation), gathered from the command
// line (files, or the files of folders) and from an item list in JSON, with the caption and the
// rating read from the file's own metadata when the list gives none.
//
// Everything here is plain data and file-system reads; no network, no run loop. Nothing here
// writes to the user's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gallery_export {

// What a file holds, judged by its first bytes (never by its name alone).
enum class MediaKind { Picture, Movie, Other };

// What the photo manager says of one of its items beyond the fields every item has.
struct ManagerItem {
  // The orientation (EXIF value 1-8) the manager shows the file's stored pixels with (none for a
  // movie); the turn handed over is worked out from it and the file's own tag at the item's turn
  // (resolveManagerTurn, PhotoLibrary.h).
  std::optional<int> shownOrientation;
  // Set by resolveManagerTurn: the turn from the file as it shows itself to the manager's view
  // (an EXIF orientation value, 1 when none), and that turn as an orientation value for the
  // exporter when the rotation's degrees cannot carry it.
  std::optional<int> turn;
  std::optional<int> orientation;
};

// One selected item.
struct ExportItem {
  std::string path;
  std::optional<std::string> caption;
  std::optional<std::string> title;
  std::optional<int> rating;       // 0-5; none when the item has no rating
  std::optional<double> rotation;  // degrees as the photo manager shows the item turned
  MediaKind kind = MediaKind::Picture;
  // Set for an item of the user's photo manager (PhotoLibrary.h), whose caption, title and rating
  // are the manager's, never read from the file.
  std::optional<ManagerItem> manager;
};

// A list of items, or the reasons there is none. `notes` are messages about files of folders that
// were left out (not pictures or movies); they do not make the result fail.
struct ItemsResult {
  std::vector<ExportItem> items;
  std::vector<std::string> errors;  // empty on success
  std::vector<std::string> notes;
  bool ok() const { return errors.empty(); }
  // The errors, one per line.
  std::string errorText() const;
};

// Rotations the item list accepts, in degrees (either sense).
inline constexpr double kMaxListRotation = 360.0;

// The item list file: a JSON array of objects, or an object whose "items" is such an array. Each
// object has "path" (string, required; relative paths are taken from the list file's folder),
// and optionally "caption", "title" (strings), "rating" (integer 0-5) and "rotation" (a finite
// number from -360 to 360). Unknown keys are refused so that a misspelt key is not silently
// ignored; so are texts holding a NUL character (no file name can hold one).
ItemsResult readItemList(const std::string& listPath);

// The command line's ITEM arguments: a file stands for itself, a folder for its regular files
// (names not starting with "."), in byte order of their names, not descending into subfolders.
// A named path must be a readable regular file holding a picture or a movie (else an error naming
// it: no such file or folder, not a regular file, permission denied, not a picture or movie).
// Files of a folder that are not pictures or movies are left out with a note; those that cannot be
// read are kept, so that their turn reports them.
ItemsResult itemsFromPaths(const std::vector<std::string>& paths);

// Checks one path given as an item: empty when it is a readable regular file holding a picture or
// a movie, else the reason ("no such file or folder", "not a regular file", "Permission denied",
// "not a picture or movie"). `kind` (may be null) gets the file's kind.
std::string checkItemFile(const std::string& path, MediaKind* kind = nullptr);

// The kind of the file by its first bytes; Other when it cannot be read.
MediaKind sniffMediaKind(const std::string& path);

// Fills the caption and the rating of items that have none from the file's own metadata.
// The caption is the description as the Metadata Working Group's guidance reads it from a JPEG:
// the EXIF ImageDescription (IFD0) unless empty or only spaces; else the IPTC Caption-Abstract
// (APP13 Photoshop resource 0x0404, dataset 2:120) when the XMP has no dc:description or the IPTC
// digest (resource 0x0425) no longer matches the IPTC data; else the XMP dc:description (its
// x-default item). IPTC text is UTF-8 when dataset 1:90 says so, else Windows-1252; so is an EXIF
// text that is not UTF-8. A caption that is only white space is none.
// The rating: the XMP packet's xmp:Rating, else the EXIF Rating tag (IFD0 0x4746). A rating
// outside 0-5 (-1 means "rejected" in XMP) is taken as none.
void readEmbeddedMetadata(ExportItem& item);

// Why a JPEG looks cut short, or empty when it looks whole (or is no JPEG, or cannot be read).
// Cheap: the walk over the segments before the image data (which reads none of it) and a look
// for the end marker in the file's last bytes (at most 1 MiB of them), never the whole file.
std::string damagedPictureReason(const std::string& path);

// The caption sent for an item: its caption, else its title; none when it has neither.
std::optional<std::string> captionFor(const ExportItem& item);

// Text from outside (the command line, a file's metadata) as UTF-8: valid UTF-8 as it is; other
// bytes converted from the locale's character set when that is not UTF-8, else each bad byte
// replaced by U+FFFD.
std::string textAsUtf8(std::string_view text);

// A file name or path as it may be printed on one line: control characters (newline, tab, escape,
// DEL...) become \n, \t or \xHH, and a backslash becomes "\\"; everything else is kept.
std::string printableName(std::string_view name);

}  // namespace gallery_export
