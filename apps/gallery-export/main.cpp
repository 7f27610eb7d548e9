// gallery-export: exports photos and movies to the gallery service, playing the photo manager's
// part for the exporter (see README.md for the options that work at this stage).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ExportItems.h"
#include "ExportSession.h"
#include "OVLumzaUpload.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/UI/UserInterface.h"
#include "ProgressDisplay.h"

namespace {

void onSignal(int) { gallery_export::ExportSession::requestStop(); }

void installStopHandler() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in poll() wakes up at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The first line of standard input. On a terminal the typed password is not echoed.
bool readPassword(std::string* password) {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, *password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
  }
  if (!ok) password->clear();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return !password->empty();
}

int usage(const std::string& message) {
  std::cerr << "gallery-export: " << message << "\n";
  return gallery_export::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gallery_export;
  CLI::App app{"Exports photos and movies into a gallery album.", "gallery-export"};
  std::vector<std::string> itemPaths;
  std::string itemList;
  std::string account;
  bool passwordStdin = false;
  std::string albumName;
  std::string description;
  std::string existingAlbum;
  std::optional<bool> favorites;
  std::optional<int> minRating;
  std::optional<bool> view;
  bool yes = false;
  bool verbose = false;
  std::string locator;

  app.add_option("ITEM", itemPaths, "files to export, or folders whose files are exported in name order");
  app.add_option("--items", itemList, "JSON list of items (path, caption, title, rating, rotation)");
  app.add_option("--account", account, "the gallery account's e-mail address");
  app.add_flag("--password-stdin", passwordStdin, "read the password from the first line of standard input");
  auto* albumOpt = app.add_option("--album", albumName, "name of the new album");
  app.add_option("--description", description, "description of the new album");
  auto* existingOpt = app.add_option("--existing-album", existingAlbum, "title of an album of the account to add to");
  albumOpt->excludes(existingOpt);
  app.add_flag("--favorites,!--no-favorites", favorites, "tag items rated at least --min-rating as favorites");
  app.add_option("--min-rating", minRating, "lowest rating tagged as favorite (0-5)")->check(CLI::Range(0, 5));
  app.add_flag("--view,!--no-view", view, "open the album in the web browser when done");
  app.add_flag("--yes", yes, "never ask: every question takes its default answer");
  app.add_flag("--verbose", verbose, "diagnostic lines on standard error");
  app.add_option("--locator", locator, "service-locator address to use for this run (http or https)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOK : kExitUsage;
  }
  Platform::Logger::setVerbose(verbose);

  ItemsResult items;
  if (!itemList.empty()) {
    items = readItemList(itemList);
    if (!items.ok()) return usage(items.error);
  }
  ItemsResult more = itemsFromPaths(itemPaths);
  if (!more.ok()) return usage(more.error);
  items.items.insert(items.items.end(), more.items.begin(), more.items.end());
  if (items.items.empty()) return usage("no items to export (pass files, folders or --items LIST.json)");

  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  ExportOptions options;
  options.account = !account.empty() ? account : prefs.getString("OVGalleryUserAccountKey").value_or("");
  if (options.account.empty()) return usage("no account: pass --account EMAIL");
  if (!passwordStdin) return usage("no password: pass it on standard input with --password-stdin");
  if (!readPassword(&options.password)) return usage("no password on standard input");
  if (!albumName.empty()) options.albumName = albumName;
  options.description = description;
  if (!existingAlbum.empty()) options.existingAlbum = existingAlbum;
  if (!options.albumName && !options.existingAlbum) {
    return usage("no destination album: pass --album NAME or --existing-album TITLE");
  }
  options.favorites = favorites.value_or(prefs.getBool("OVTagFavoritesKey").value_or(true));
  options.minRating = minRating.value_or(static_cast<int>(prefs.getInteger("OVMinFavoriteRatingKey").value_or(4)));
  options.view = view.value_or(prefs.getBool("OVViewGalleryWhenDoneKey").value_or(true));
  if (!locator.empty()) {
    if (locator.rfind("http://", 0) != 0 && locator.rfind("https://", 0) != 0) {
      return usage("--locator needs an http:// or https:// address");
    }
    options.locator = locator;
  }

  Platform::UI::TerminalUserInterface::Options uiOptions;
  uiOptions.assumeDefault = yes;
  Platform::UI::TerminalUserInterface ui(uiOptions);
  Platform::UI::ScopedUserInterface scopedUI(ui);

  installStopHandler();
  ProgressDisplay progress(std::cerr, ::isatty(STDERR_FILENO) == 1, [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  ExportSession session(std::move(options), std::move(items.items), std::cout, std::cerr, progress);
  return session.run();
}
