#include "Options.h"

#include <ostream>

#include <CLI/CLI.hpp>

#include "ExportItems.h"

namespace gallery_export {

namespace {

// A "--name,!--no-name" pair read into an optional: CLI11 stores false into an optional<bool>
// that no flag of the pair set, so the value is taken only when one of them was given.
class FlagPair {
 public:
  FlagPair(CLI::App& app, const std::string& names, const std::string& help)
      : option_(app.add_flag(names, value_, help)) {}
  std::optional<bool> value() const { return option_->count() > 0 ? std::optional<bool>(value_) : std::nullopt; }

 private:
  bool value_ = false;
  CLI::Option* option_;
};

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  HostOptions& o = parsed.options;
  CLI::App app{"Exports photos and movies into a gallery album.", "gallery-export"};
  std::string itemList, account, firstName, albumName, description, existingAlbum, locator;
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
  albumOpt->excludes(existingOpt);
  descriptionOpt->excludes(existingOpt);
  FlagPair favorites(app, "--favorites,!--no-favorites",
                     "tag items rated at least --min-rating as favorites (default: the saved choice)");
  auto* ratingOpt = app.add_option("--min-rating", minRating, "lowest rating tagged as favorite (0-5)")
                        ->check(CLI::Range(0, 5));
  FlagPair view(app, "--view,!--no-view", "open the album in the web browser when done (default: the saved choice)");
  app.add_flag("--yes", o.yes, "never ask: every question takes its default answer");
  app.add_flag("--verbose", o.verbose, "diagnostic lines on standard error");
  auto* locatorOpt = app.add_option("--locator", locator, "service-locator address for this run only (http or https)");
  nameOpt->needs(app.get_option("--new-account"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    parsed.exitStatus = code == 0 ? kExitOK : kExitUsage;
    return parsed;
  }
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
  if (ratingOpt->count()) o.minRating = minRating;
  o.rememberPassword = remember.value();
  o.favorites = favorites.value();
  o.view = view.value();

  auto refuse = [&](const std::string& message) {
    err << "gallery-export: " << message << '\n';
    parsed.exitStatus = kExitUsage;
    return parsed;
  };
  if (o.locator && o.locator->rfind("http://", 0) != 0 && o.locator->rfind("https://", 0) != 0) {
    return refuse("--locator needs an http:// or https:// address");
  }
  if (o.newAccount && !o.account) return refuse("--new-account needs the address to create: --account EMAIL");
  return parsed;
}

}  // namespace gallery_export
