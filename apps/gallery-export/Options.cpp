/*
 * Turns the command line into a HostOptions value, or into an exit status when the program has to
 * end at once. CLI11 writes the raw values into local variables while it parses; afterwards the
 * ones really given are copied into the optionals, so an absent option stays distinct from an
 * empty or zero one. Checks across several options come last, and the first that fails ends the
 * parse with kExitUsage and one message. A mistyped option gets a suggestion by edit distance. The
 * folder walk is separate: it works on a list of paths and takes no part in parsing.
 */
#include "Options.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "ExportItems.h"
#include "FileExportMgr.h"
#include "PhotoLibrary.h"

namespace gallery_export {

namespace {

// A "--name,!--no-name" pair read into an optional: CLI11 stores false into an optional<bool>
// that no flag of the pair set, so the value is taken only when one of them was given.
class FlagPair {
 public:
  // CLI11 keeps a reference to value_ and writes to it during the parse, so the object must stay
  // where it was built until parsing is over; a copy would never see the result.
  FlagPair(CLI::App& app, const std::string& names, const std::string& help)
      : option_(app.add_flag(names, value_, help)) {}
  std::optional<bool> value() const { return option_->count() > 0 ? std::optional<bool>(value_) : std::nullopt; }

 private:
  bool value_ = false;
  CLI::Option* option_;
};

// The edit distance between two option names (insertions, deletions, substitutions, and swaps of
// neighbours, each counting one).
std::size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
  // row and column stand for the empty prefix.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap case: for "veiw" and "view" at i = j = 3 the crossed letters match, so the cost
      // is d[1][1] + 1 = 1 where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The option of `app` closest to `given` ("--no-veiw" -> "--no-view"), when one is close enough.
std::optional<std::string> closestOption(const CLI::App& app, const std::string& given) {
  // Only the name is compared: "--albun=Trip" counts as "--albun", so a long value does not add to
  // the distance.
  const std::string word = given.substr(0, given.find('='));
  std::optional<std::string> best;
  // One more than the largest distance accepted, because the comparisons below are strict.
  // "--no-veiw" has 9 characters, so max(2, 3) + 1 = 4 and up to 3 edits pass; words under 9
  // characters allow 2.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      const std::string candidate = "--" + name;
      const std::size_t distance = editDistance(word, candidate);
      // On a tie the candidate found first stays, so the order in which options are registered
      // decides.
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate;
      }
    }
    for (const std::string& name : option->get_fnames()) {
      // The "--no-NAME" half of a flag pair.
      const std::string candidate = "--" + name;
      if (candidate == word) continue;
      const std::size_t distance = editDistance(word, candidate);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate;
      }
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> withSubfolders(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // A folder, then each of its subfolders (not hidden ones, not through links) in name order, depth first.
  auto walk = [&](const auto& self, const fs::path& folder) -> void {
    // Listed before it is read, so a folder that cannot be opened still appears in the result.
    out.push_back(folder.string());
    std::vector<fs::path> subfolders;
    std::error_code ec;
    // The error_code overloads keep an unreadable folder from throwing: the loop just ends, and
    // the subfolders found so far are still walked.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code typeError;
      // is_directory follows links, hence the second test: a link to a parent folder would
      // otherwise lead the walk round in circles.
      if (it->is_directory(typeError) && !it->is_symlink(typeError)) subfolders.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(subfolders.begin(), subfolders.end());
    for (const fs::path& sub : subfolders) self(self, sub);
  };
  for (const std::string& path : paths) {
    std::error_code ec;
    // A path named by the caller is walked even when it is hidden or a link; those rules apply
    // only below it. Repeats are kept: "a" and "a/b" together list "a/b" twice.
    if (fs::is_directory(path, ec)) {
      walk(walk, fs::path(path));
    } else {
      // Anything that is not a folder, a missing path included, passes through unchanged in its
      // place.
      out.push_back(path);
    }
  }
  return out;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  HostOptions& o = parsed.options;
  CLI::App app{"Exports photos and movies into a gallery album.", "gallery-export"};
  // Bound by reference to the options below, so they must outlive app.parse().
  std::string itemList, account, firstName, albumName, description, existingAlbum, locator, library, collection;
  int minRating = 0;

  app.add_option("ITEM", o.itemPaths, "files to export, or folders whose files are exported in name order");
  auto* itemsOpt = app.add_option("--items", itemList, "JSON list of items (path, caption, title, rating, rotation)");
  auto* accountOpt = app.add_option("--account", account, "the gallery account's e-mail address");
  app.add_flag("--password-stdin", o.passwordStdin, "read the password from the first line of standard input");
  app.add_flag("--new-account", o.newAccount, "create the --account address as a new account");
  auto* nameOpt = app.add_option("--first-name", firstName, "first name of the new account");
  app.add_flag("--offers", o.offers, "the new account receives offers by e-mail");
  app.add_flag("--agree-tos", o.agreeTos, "agree to the gallery's terms of service for the new account");
  FlagPair remember(app, "--remember-password,!--no-remember-password",
                    "keep the password in the Secret Service (default: the saved choice)");
  auto* albumOpt = app.add_option("--album", albumName, "name of the new album");
  auto* descriptionOpt = app.add_option("--description", description, "description of the new album");
  auto* existingOpt = app.add_option("--existing-album", existingAlbum,
                                     "album of the account to add to: its title, its address or its collection id");
  app.add_flag("--again", o.again, "send items already recorded as sent into the --existing-album too");
  // Exclusion works both ways in CLI11, whichever option comes first on the command line.
  albumOpt->excludes(existingOpt);
  descriptionOpt->excludes(existingOpt);
  FlagPair favorites(app, "--favorites,!--no-favorites",
                     "tag items rated at least --min-rating as favorites (default: the saved choice)");
  auto* ratingOpt = app.add_option("--min-rating", minRating, "lowest rating tagged as favorite (0-5)")
                        ->check(CLI::Range(0, 5));
  FlagPair view(app, "--view,!--no-view", "open the album in the web browser when done (default: the saved choice)");
  app.add_flag("--yes", o.yes, "never ask: every question takes its default answer");
  app.add_flag("--verbose", o.verbose, "one line per item sent, and diagnostic lines, on standard error");
  auto* quietOpt = app.add_flag("--quiet", o.quiet, "no progress bar and no notes: only failures and questions");
  // get_option throws for a name not yet registered, so --verbose has to be added before this
  // line.
  quietOpt->excludes(app.get_option("--verbose"));
  app.add_flag("--dry-run", o.dryRun,
               "list the items with what would be done with each, and send nothing (signs in only to find "
               "--existing-album)");
  app.add_flag("--list-albums", o.listAlbums, "list the account's albums (title, item count, address) and end");
  app.add_flag("--recursive", o.recursive, "folders stand for the files of their subfolders too (not hidden ones)");
  app.set_version_flag("--version", std::string("gallery-export ") + kHostShortVersion, "print the version and end");
  auto* locatorOpt = app.add_option("--locator", locator, "service-locator address for this run only (http or https)");
  auto* libraryOpt = app.add_option("--library", library,
                                    "the photo manager's library as the item source: shotwell[:DATADIR] or "
                                    "darktable[:LIBRARY.db]");
  auto* collectionOpt = app.add_option("--collection", collection,
                                       "the --library's event, tag or film roll to export, by the name the manager "
                                       "shows");
  app.add_flag("--list-collections", o.listCollections,
               "list the --library's collections (name, kind, item count; tab-separated) and end");
  app.add_flag("--include-rejected", o.includeRejected, "send the photos the --library marks rejected too");
  nameOpt->needs(app.get_option("--new-account"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version by throwing too, with exit code 0; app.exit prints their
    // text.
    if (e.get_exit_code() == 0) {  // --help, --version
      (void)app.exit(e, out, err);
      parsed.exitStatus = kExitOK;
      return parsed;
    }
    std::string message = e.what();
    // The arguments are searched again to name a single culprit. When no "--" word is found
    // unknown, as with "-x", CLI11's own message stays.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      // The first word that is no option of the program.
      for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg == "--") continue;
        if (app.get_option_no_throw(arg.substr(0, arg.find('='))) != nullptr) continue;
        bool known = false;
        for (const CLI::Option* option : app.get_options()) known = known || option->check_name(arg.substr(0, arg.find('=')));
        if (known) continue;
        message = "unknown option " + printableName(arg);
        if (const auto close = closestOption(app, arg)) message += "; did you mean " + *close + "?";
        break;
      }
    }
    err << "gallery-export: " << printableName(message) << "\ngallery-export: see gallery-export --help\n";
    parsed.exitStatus = kExitUsage;
    return parsed;
  }
  // Tests the count, not the text: --album "" gives an empty string, which is refused below, while
  // --description "" is kept as an empty description.
  auto given = [](CLI::Option* opt, std::string& value) {
    return opt->count() > 0 ? std::optional<std::string>(textAsUtf8(value)) : std::nullopt;
  };
  o.itemList = itemsOpt->count() ? std::optional<std::string>(itemList) : std::nullopt;  // a path: bytes kept
  o.account = given(accountOpt, account);
  o.firstName = given(nameOpt, firstName);
  o.albumName = given(albumOpt, albumName);
  o.description = given(descriptionOpt, description);
  o.existingAlbum = given(existingOpt, existingAlbum);
  o.locator = locatorOpt->count() ? std::optional<std::string>(locator) : std::nullopt;
  // Left unset when absent, so an explicit 0 differs from the saved choice.
  if (ratingOpt->count()) o.minRating = minRating;
  if (libraryOpt->count()) o.library = library;  // a path: bytes kept
  o.collection = given(collectionOpt, collection);
  o.rememberPassword = remember.value();
  o.favorites = favorites.value();
  o.view = view.value();

  // Returns a copy of parsed with the status set, so each check can return it directly.
  auto refuse = [&](const std::string& message) {
    err << "gallery-export: " << message << '\n';
    parsed.exitStatus = kExitUsage;
    return parsed;
  };
  if (o.locator && o.locator->rfind("http://", 0) != 0 && o.locator->rfind("https://", 0) != 0) {
    return refuse("--locator needs an http:// or https:// address");
  }
  if (o.newAccount && !o.account) return refuse("--new-account needs the address to create: --account EMAIL");
  if (o.albumName && o.albumName->empty()) return refuse("--album needs the new album's name");
  if (o.existingAlbum && o.existingAlbum->empty()) {
    return refuse("--existing-album needs an album's title, address or collection id");
  }
  if (o.again && !o.existingAlbum) return refuse("--again needs --existing-album (a new album holds nothing yet)");
  // With several of the three given, the message names the first in this order: --collection,
  // --list-collections, --include-rejected.
  if (!o.library && (o.collection || o.listCollections || o.includeRejected)) {
    return refuse(std::string(o.collection ? "--collection" : o.listCollections ? "--list-collections" : "--include-rejected") +
                  " needs the photo manager's library: --library shotwell[:DATADIR] or darktable[:LIBRARY.db]");
  }
  if (o.library) {
    std::string why;
    // Called only to check the form; the parsed source is dropped and the text stays in o.library.
    if (!parseLibrarySource(*o.library, &why)) return refuse(why);
  }
  if (o.listCollections && o.collection) return refuse("--list-collections lists the collections: leave out --collection");
  // A library without a collection passes only when there is other work: "--library shotwell"
  // alone is refused, but adding a file, --items or --list-albums is accepted.
  if (o.library && !o.listCollections && !o.collection && o.itemPaths.empty() && !o.itemList && !o.listAlbums) {
    return refuse("--library needs the collection to export: --collection NAME (gallery-export --library " +
                  printableName(*o.library) + " --list-collections lists them)");
  }
  // exitStatus is still unset here, which tells the caller to go on.
  return parsed;
}

}  // namespace gallery_export
