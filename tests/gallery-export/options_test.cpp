// The command line: a choice the exporter saves is set only by an option given; absent, it is left
// to the saved choice (CLI11 alone would store false into an optional<bool> nobody set).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Options.h"
#include "support/TestEnv.h"

namespace {

// Runs the exporter's command-line parser and its folder expansion in process and checks the
// results. Most cases pass through one helper, which builds an argument array, hands it to the
// parser with string streams in place of the console, and returns the parsed options with the exit
// status. Tables of arguments pair each command line with the options or message it must give. The
// last test instead builds a small folder tree on disk and compares the expanded list of paths.
gallery_export::ParsedCommandLine parse(std::vector<std::string> args, std::string* err = nullptr) {
  // The program name goes in before the pointers below are taken, since inserting moves the
  // strings and would leave earlier c_str() pointers stale.
  args.insert(args.begin(), "gallery-export");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, errors;
  // The array has no closing null pointer, so the count alone bounds it. Text written to out is
  // dropped here; only the error text can reach the caller.
  auto parsed = gallery_export::parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, errors);
  if (err) *err = errors.str();
  return parsed;
}

TEST(CommandLine, SavedChoicesAreSetOnlyByOptionsGiven) {
  struct Case {
    std::vector<std::string> args;
    // Three states count here: empty means the option was not given, which differs from an
    // explicit false.
    std::optional<bool> favorites, view, remember;
    std::optional<int> minRating;
  };
  const std::vector<Case> cases = {
      {{"--album", "A", "x.jpg"}, {}, {}, {}, {}},
      {{"--favorites", "--view", "--remember-password", "x.jpg"}, true, true, true, {}},
      {{"--no-favorites", "--no-view", "--no-remember-password", "x.jpg"}, false, false, false, {}},
      {{"--min-rating", "0", "x.jpg"}, {}, {}, {}, 0},
      {{"--no-view", "--min-rating", "5", "x.jpg"}, {}, false, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse(c.args);
    // An ASSERT inside the loop leaves the whole test, so the cases after a failing one do not
    // run.
    ASSERT_FALSE(parsed.exitStatus);
    EXPECT_EQ(parsed.options.favorites, c.favorites);
    EXPECT_EQ(parsed.options.view, c.view);
    EXPECT_EQ(parsed.options.rememberPassword, c.remember);
    // Whole optionals are compared, so "--min-rating 0" must give a set 0, while a command line
    // without the option must give an empty value; the two are not equal.
    EXPECT_EQ(parsed.options.minRating, c.minRating);
  }
}

TEST(CommandLine, AccountAlbumAndRunOptions) {
  const auto parsed = parse({"--account", "ann@example.test", "--password-stdin", "--new-account", "--first-name",
                             "Ann", "--offers", "--agree-tos", "--album", "Summer", "--description", "By the sea",
                             "--locator", "http://127.0.0.1:9/xmi/locator", "--yes", "--items", "l.json", "a.jpg",
                             "b.jpg"});
  ASSERT_FALSE(parsed.exitStatus);
  const auto& o = parsed.options;
  EXPECT_EQ(o.account, "ann@example.test");
  EXPECT_TRUE(o.passwordStdin && o.newAccount && o.offers && o.agreeTos && o.yes);
  EXPECT_EQ(o.firstName, "Ann");
  EXPECT_EQ(o.albumName, "Summer");
  EXPECT_EQ(o.description, "By the sea");
  // Only --album was given, so the other way of choosing an album stays unset; giving both is
  // refused in the usage test.
  EXPECT_FALSE(o.existingAlbum);
  EXPECT_EQ(o.locator, "http://127.0.0.1:9/xmi/locator");
  EXPECT_EQ(o.itemList, "l.json");
  // The arguments left over after the options become the items, in the order given. The extra
  // parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(o.itemPaths, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  // An album name that is not UTF-8 is made readable before it is used.
  EXPECT_EQ(parse({"--album", "caf\xE9", "x.jpg"}).options.albumName, "caf\xEF\xBF\xBD");
}

TEST(CommandLine, BadCommandLinesEndWithUsageStatus) {
  struct Case {
    std::vector<std::string> args;
    // A fragment to be found anywhere in the error text, so the wording around it may change
    // freely.
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--album", "A", "--existing-album", "B", "x.jpg"}, "excludes"},
      {{"--min-rating", "9", "x.jpg"}, "min-rating"},
      {{"--locator", "ftp://127.0.0.1/x", "x.jpg"}, "--locator needs"},
      {{"--new-account", "x.jpg"}, "--new-account needs"},
      {{"--first-name", "Ann", "x.jpg"}, "new-account"},
      {{"--no-such-option"}, "no-such-option"},
      // The photo manager's library: a collection to export, or the list of them.
      {{"--library", "shotwell"}, "--library needs the collection to export: --collection NAME (gallery-export "
                                  "--library shotwell --list-collections lists them)"},
      {{"--library", "digikam", "--collection", "Trip"}, "shotwell[:DATADIR] or darktable[:LIBRARY.db]"},
      {{"--library", "darktable:", "--list-collections"}, "the path after the colon is empty"},
      {{"--collection", "Trip"}, "--collection needs the photo manager's library"},
      {{"--list-collections"}, "--list-collections needs the photo manager's library"},
      {{"--include-rejected", "x.jpg"}, "--include-rejected needs the photo manager's library"},
      {{"--library", "shotwell", "--list-collections", "--collection", "Trip"}, "leave out --collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string err;
    const auto parsed = parse(c.args, &err);
    EXPECT_EQ(parsed.exitStatus, gallery_export::kExitUsage);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // Help also ends the run early, but as a success.
  EXPECT_EQ(parse({"--help"}).exitStatus, gallery_export::kExitOK);
}

TEST(CommandLine, AMisspeltOptionIsNamedWithTheClosestOne) {
  struct Case {
    std::string given;
    std::string suggested;  // empty: nothing is close
  };
  const std::vector<Case> cases = {
      {"--no-veiw", "--no-view"},           {"--albun", "--album"},
      {"--exsting-album", "--existing-album"}, {"--recursiv", "--recursive"},
      {"--dryrun", "--dry-run"},             {"--no-remeber-password", "--no-remember-password"},
      {"--verbos=1", "--verbose"},           {"--zzzzzzzzzz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string err;
    // Everything around the misspelt option is valid, so it alone can cause the usage status.
    const auto parsed = parse({"--album", "A", c.given, "x.jpg"}, &err);
    EXPECT_EQ(parsed.exitStatus, gallery_export::kExitUsage);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // name is cut at the equals sign: "--verbos=1" is reported as "--verbos". Without one, find
    // gives npos and substr keeps the whole name.
    EXPECT_EQ(err.rfind("gallery-export: unknown option " + c.given.substr(0, c.given.find('=')), 0), 0u) << err;
    if (c.suggested.empty()) {
      EXPECT_EQ(err.find("did you mean"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("; did you mean " + c.suggested + "?\n"), std::string::npos) << err;
    }
    // Every line is the program's.
    for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
      // 16 is the length of the prefix "gallery-export: ", compared at the start of each line.
      EXPECT_EQ(err.compare(at, 16, "gallery-export: "), 0) << err;
    }
  }
}

TEST(CommandLine, VersionAndTheRunOptions) {
  // The parser is called directly because the version goes to out, which the helper discards.
  std::vector<const char*> argv = {"gallery-export", "--version"};
  std::ostringstream out, err;
  EXPECT_EQ(gallery_export::parseCommandLine(2, argv.data(), out, err).exitStatus, gallery_export::kExitOK);
  EXPECT_EQ(out.str(), "gallery-export 1.0\n");
  const auto parsed = parse({"--dry-run", "--recursive", "--quiet", "--existing-album", "7", "--again", "x"});
  ASSERT_FALSE(parsed.exitStatus);
  EXPECT_TRUE(parsed.options.dryRun && parsed.options.recursive && parsed.options.quiet && parsed.options.again);
  EXPECT_TRUE(parse({"--list-albums"}).options.listAlbums);
}

TEST(CommandLine, RecursiveFoldersComeInNameOrderWithoutHiddenOnes) {
  namespace fs = std::filesystem;
  ovtest::TempDir temp;
  const fs::path root = temp.path();
  // Folders are created out of order, b before a and a/z before a/c, so the expected order does
  // not simply repeat the order of creation.
  for (const char* folder : {"b", "a", "a/z", "a/c", ".hidden", "a/.cache"}) fs::create_directories(root / folder);
  // The link points to a real folder but is absent from the expected list: linked folders are not
  // followed.
  fs::create_directory_symlink(root / "b", root / "link");
  ovtest::writeText((root / "file.jpg").string(), "");
  const std::vector<std::string> got = gallery_export::withSubfolders({root.string(), (root / "file.jpg").string()});
  // Each folder comes before its own subfolders, and a branch is finished before the next begins:
  // a, a/c, a/z, then b. The file appears once, in its place as the second argument, although it
  // also lies inside root.
  const std::vector<std::string> want = {root.string(),       (root / "a").string(), (root / "a/c").string(),
                                         (root / "a/z").string(), (root / "b").string(),
                                         (root / "file.jpg").string()};
  EXPECT_EQ(got, want);
}

}  // namespace
