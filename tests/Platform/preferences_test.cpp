/*
 * Exercises a per-application settings store that keeps its values in one property list file under
 * the user's configuration folder. The fixture points that folder at a temporary directory, so
 * tests can plant files, save through one object and read back through a new one. Changes stay in
 * memory until synchronize() merges them into the file, and a failed save must leave them pending.
 * The last test covers values that live for the run alone and take precedence over stored ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "support/TestEnv.h"

using namespace Platform;

namespace {

const char* const kId = "com.orvane.GalleryExport";

class PreferencesTest : public ::testing::Test {
 protected:
  // The error_code overload gives an empty range when the folder cannot be opened, so the result
  // is an empty list and not an exception. Directory order is unspecified, hence the sort before
  // lists are compared.
  std::vector<std::string> filesIn(const std::string& d) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Plants contents directly, bypassing the class under test. The folder comes first because an
  // ofstream does not create one. The unnamed stream closes at the end of its statement, so the
  // text is in the file on return, and any earlier contents are replaced.
  void writeRaw(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/config");
    std::ofstream(Preferences::pathFor(kId)) << text;
  }

  // Must be declared before config_, whose initialiser uses its path. Destruction runs in reverse,
  // so the variable is dealt with before the folder object goes.
  ovtest::TempDir dir_;
  ovtest::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
};

TEST_F(PreferencesTest, FileLivesInTheConfigFolderNamedAfterTheId) {
  EXPECT_EQ(Preferences::pathFor(kId), dir_.path() + "/config/com.orvane.GalleryExport.plist");
  // With the variable gone, the path falls back to .config beneath HOME. Both of these locals end
  // with the test, before the fixture's own setting does.
  ovtest::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ovtest::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(Preferences::pathFor(kId), "/home/someone/.config/com.orvane.GalleryExport.plist");
}

TEST_F(PreferencesTest, ValuesSurviveSynchronizeAndReload) {
  Preferences prefs(kId);
  EXPECT_TRUE(prefs.get("OVGalleryUserAccountKey").isNone());
  prefs.set("OVGalleryUserAccountKey", Plist::string("ann@example.com"));
  prefs.set("OVUploadToLumzaUseHTTPOnly", Plist::boolean(true));
  prefs.set("minRating", Plist::integer(3));
  prefs.set("OVSoftwareUpdateNextCheckDateKey", Plist::date(1800000000));
  ASSERT_TRUE(prefs.synchronize());

  // A new object has to get its values from the file, so these checks show what was stored, not
  // what the writer still holds in memory.
  Preferences again(kId);
  EXPECT_EQ(again.getString("OVGalleryUserAccountKey"), "ann@example.com");
  EXPECT_EQ(again.getBool("OVUploadToLumzaUseHTTPOnly"), true);
  EXPECT_EQ(again.getInteger("minRating"), 3);
  EXPECT_FALSE(again.getBool("minRating")) << "an integer is not a boolean";
  EXPECT_NEAR(*again.get("OVSoftwareUpdateNextCheckDateKey").asDate(), 1800000000, 1e-6);

  again.remove("minRating");
  ASSERT_TRUE(again.synchronize());
  // Shows that the removal itself was saved and that it left the neighbouring key alone.
  Preferences third(kId);
  EXPECT_FALSE(third.getInteger("minRating"));
  EXPECT_EQ(third.getString("OVGalleryUserAccountKey"), "ann@example.com");
  EXPECT_EQ(filesIn(dir_.path() + "/config"), (std::vector<std::string>{"com.orvane.GalleryExport.plist"}))
      << "no temporary file is left behind";
}

TEST_F(PreferencesTest, SynchronizeMergesOnlyTheKeysChangedHere) {
  Preferences a(kId);
  // Built before anything is saved, so b starts without fromA. Writing out just what b holds would
  // lose that key; the save has to combine its own change with what the file contains by then.
  Preferences b(kId);
  a.set("fromA", Plist::string("1"));
  ASSERT_TRUE(a.synchronize());
  b.set("fromB", Plist::string("2"));
  ASSERT_TRUE(b.synchronize());
  Preferences c(kId);
  EXPECT_EQ(c.getString("fromA"), "1");
  EXPECT_EQ(c.getString("fromB"), "2");
}

TEST_F(PreferencesTest, FilesThatAreNotDictionaryPlistsReadAsEmpty) {
  // The array row is a valid property list, so it is turned down for its top-level type and not
  // for its syntax.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"garbage", "not a plist at all"},
      {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.text);
    // Capturing starts before the object is built, so the message is caught whether the file is
    // read on construction or on first use.
    LogCapture log;
    Preferences prefs(kId);
    EXPECT_EQ(prefs.all().size(), 0u);
    EXPECT_TRUE(log.contains("ignored")) << "the bad file is logged";
    prefs.set("k", Plist::string("v"));
    ASSERT_TRUE(prefs.synchronize());
    EXPECT_EQ(Preferences(kId).getString("k"), "v") << "the next write replaces it";
  }
}

TEST_F(PreferencesTest, FailedWriteKeepsTheOldFileAndThePendingChange) {
  Preferences prefs(kId);
  prefs.set("k", Plist::string("old"));
  ASSERT_TRUE(prefs.synchronize());
  const std::string dir = dir_.path() + "/config";
  // The file's name taken by a non-empty folder: the final rename cannot replace it.
  std::filesystem::remove(Preferences::pathFor(kId));
  // The regular file had to go first, since a folder cannot be created over it. The child folder
  // keeps the name from being replaced as an empty folder could be.
  std::filesystem::create_directories(Preferences::pathFor(kId) + "/blocker");
  prefs.set("k", Plist::string("new"));
  LogCapture log;
  const Status written = prefs.synchronize();
  EXPECT_EQ(written.code(), StatusCode::IoError);
  EXPECT_TRUE(log.contains("cannot write " + Preferences::pathFor(kId) + ": " + written.message()))
      << "the reason is logged";
  // The single entry listed here is the blocking folder itself; a leftover temporary would appear
  // as a second name.
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"com.orvane.GalleryExport.plist"})) << "no temporary left";
  std::filesystem::remove_all(Preferences::pathFor(kId));
  // No set() comes between the two saves, so the new value can reach the file only if the failed
  // attempt kept it on record.
  EXPECT_TRUE(prefs.synchronize()) << "the change stayed pending";
  EXPECT_EQ(Preferences(kId).getString("k"), "new");
}

}  // namespace

// A value held for the run only (a command-line option) shadows the stored one and never reaches
// the file, whatever is saved afterwards and however often.
TEST_F(PreferencesTest, OverridesAnswerFirstAndAreNeverWritten) {
  writeRaw(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>OVAlternateServiceLocator</key><string>http://saved.example/locator</string>)"
           R"(</dict></plist>)");
  Preferences prefs(kId);
  // The first override covers a key that the file has, the second a key that it lacks; the two
  // could leak into the file in different ways.
  prefs.setOverride("OVAlternateServiceLocator", Plist::string("http://127.0.0.1:1/run"));
  prefs.setOverride("OVNotStored", Plist::string("run only"));
  EXPECT_TRUE(prefs.hasOverride("OVNotStored"));
  EXPECT_EQ(prefs.getString("OVAlternateServiceLocator").value_or(""), "http://127.0.0.1:1/run");
  EXPECT_EQ(prefs.getString("OVNotStored").value_or(""), "run only");

  // Saves twice with a different ordinary key each time, so an override that slipped out with a
  // later merge would be noticed as well.
  prefs.set("OVTagFavoritesKey", Plist::boolean(false));
  ASSERT_TRUE(prefs.synchronize());
  prefs.set("OVMinFavoriteRatingKey", Plist::integer(2));
  ASSERT_TRUE(prefs.synchronize());
  prefs.reload();
  EXPECT_EQ(prefs.getString("OVNotStored").value_or(""), "run only") << "kept across a reload";

  Preferences fromFile(kId);
  EXPECT_EQ(fromFile.getString("OVAlternateServiceLocator").value_or(""), "http://saved.example/locator");
  EXPECT_TRUE(fromFile.get("OVNotStored").isNone());
  EXPECT_EQ(fromFile.getBool("OVTagFavoritesKey"), false);
  EXPECT_EQ(fromFile.getInteger("OVMinFavoriteRatingKey"), 2);

  // Taken away, the stored value shows again; a set() beneath an override is stored as usual.
  prefs.set("OVNotStored", Plist::string("stored"));
  EXPECT_EQ(prefs.getString("OVNotStored").value_or(""), "run only");
  // Passing a none value clears the override, in the same way that setting none on a dictionary
  // key removes it.
  prefs.setOverride("OVNotStored", Plist());
  EXPECT_FALSE(prefs.hasOverride("OVNotStored"));
  EXPECT_EQ(prefs.getString("OVNotStored").value_or(""), "stored");
  prefs.setOverride("OVAlternateServiceLocator", Plist());
  EXPECT_EQ(prefs.getString("OVAlternateServiceLocator").value_or(""), "http://saved.example/locator");
}
