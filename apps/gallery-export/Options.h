// The command line of gallery-export.
//
// Choices the exporter keeps in its preferences (favorites, minimum rating, view when done,
// remember password) are optional here: an option given sets the panel's control, an option
// absent leaves the control as the panel loaded it (the saved choice, else the default).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace gallery_export {

// Exit statuses of the program.
enum ExitStatus : int {
  kExitOK = 0,           // every item was uploaded
  kExitFailed = 1,       // the export failed or some items were not uploaded
  kExitUsage = 2,        // bad options or items; nothing was sent
  kExitInterrupted = 130,
};

struct HostOptions {
  std::vector<std::string> itemPaths;
  std::optional<std::string> itemList;
  std::optional<std::string> account;
  bool passwordStdin = false;
  bool newAccount = false;
  std::optional<std::string> firstName;
  bool offers = false;
  bool agreeTos = false;
  std::optional<bool> rememberPassword;
  std::optional<std::string> albumName;
  std::optional<std::string> description;
  std::optional<std::string> existingAlbum;  // its title, its address or its collection id
  bool again = false;                        // send items the record says are in the album already
  std::optional<bool> favorites;
  std::optional<int> minRating;
  std::optional<bool> view;
  bool yes = false;
  bool verbose = false;     // one line per item
  bool quiet = false;       // no bar, no notes
  bool dryRun = false;      // list what would be done, send nothing
  bool listAlbums = false;  // list the account's albums and end
  bool recursive = false;   // folders' subfolders too
  std::optional<std::string> locator;
  // The user's photo manager as the item source: "shotwell[:DATADIR]" or "darktable[:LIBRARY.db]".
  std::optional<std::string> library;
  std::optional<std::string> collection;  // the event, tag or film roll to export
  bool listCollections = false;           // list the library's collections and end
  bool includeRejected = false;           // send the photos the manager marks rejected too
};

struct ParsedCommandLine {
  HostOptions options;
  // Set when the program ends here: after --help (kExitOK) or a bad command line (kExitUsage).
  std::optional<int> exitStatus;
};

// The paths with each folder followed by its subfolders (hidden ones and links to folders left
// out), depth first in name order: the folders --recursive exports from.
std::vector<std::string> withSubfolders(const std::vector<std::string>& paths);

// Parses argv; help goes to `out`, errors to `err` (as "gallery-export: MESSAGE").
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace gallery_export
