// The activity log: first use, entry formats, and folders or files that cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "OVLog.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"
#include "support/TestEnv.h"

namespace {

using ovtest::ScopedEnv;

// 2026-03-04 05:06:07 UTC.
constexpr double kFixedTime = 1772600767.0;
// The text of kFixedTime in UTC plus the tab between stamp and entry. Comparisons against it hold
// only while the fixture keeps TZ at UTC and the run loop on the manual clock.
constexpr const char* kStamp = "2026-03-04 05:06:07\t";

// Gives every test its own state folder, time zone, scripted interface and stopped clock, so the
// whole log text can be compared exactly. The state folder sits two levels below the temporary one
// and neither level exists at the start, so a test must make it or let the log do so.
class ActivityLog : public ::testing::Test {
 protected:
  ActivityLog()
      : state_("XDG_STATE_HOME", dir_.file("state/deeper")),
        tz_("TZ", std::string("UTC")),
        ui_scope_(ui_),
        clock_(std::make_shared<Platform::ManualClock>(kFixedTime)) {
    ::tzset();
    // The run loop is reached through a static call and outlives the fixture, so the destructor
    // has to put the system clock back or later tests would run on stopped time.
    Platform::RunLoop::current().setClock(clock_);
  }
  ~ActivityLog() override {
    Platform::RunLoop::current().setClock(Platform::SystemClock::shared());
    ::tzset();
  }

  std::string logPath() const { return dir_.file("state/deeper/Orvane/iPhotoPlugins.log"); }
  // The marker keeps a missing file apart from an empty one, which reads as "".
  std::string contents() const { return ovtest::readText(logPath()).value_or("<missing>"); }

  // Must stay the first member: the initialiser of state_ already asks it for a path, and being
  // destroyed last it outlives the log and the variables that point into it.
  ovtest::TempDir dir_;
  ScopedEnv state_;
  ScopedEnv tz_;
  Platform::UI::ScriptedUserInterface ui_;
  Platform::UI::ScopedUserInterface ui_scope_;
  // Kept here as well as in the run loop so that a test can move the time forward.
  std::shared_ptr<Platform::ManualClock> clock_;
  OVLog log_;
};

TEST_F(ActivityLog, FirstUseCreatesFoldersAndFileThenActivationLines) {
  ASSERT_FALSE(std::filesystem::exists(dir_.file("state")));
  // Despite its name the call also creates what is missing: the folders were absent a line
  // earlier, and an empty file is there afterwards.
  const auto path = log_.logFileExists();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, logPath());
  EXPECT_EQ(contents(), "");

  log_.setHostVersion("9.1.2");
  log_.logActivation();
  const Platform::Bundle& bundle = Platform::Bundle::main();
  // An entry begins with a newline rather than ending with one, so the text stops right after the
  // system version. The second newline at the top sets the activation block apart.
  const std::string expected =
      std::string("\n\n") + kStamp + "Plug-in: " + bundle.infoString("CFBundleName").value_or("?") +
      ", Version: " + bundle.infoString("CFBundleShortVersionString").value_or("?") + "\n" + kStamp +
      "iPhoto Version 9.1.2\n" + kStamp + "OS " + OVLog::operatingSystemVersion();
  EXPECT_EQ(contents(), expected);
  EXPECT_TRUE(ui_.alerts().empty());
}

TEST_F(ActivityLog, EntryFormats) {
  struct Case {
    const char* name;
    std::int32_t action;
    std::uint32_t quantity;
    const char* text;
  };
  const Case cases[] = {
      {"start", OVLog::kExportStarted, 5, "STARTING export, picture count: 5"},
      {"finish", OVLog::kExportFinished, 4294967295u, "FINISHED export, picture count: 4294967295"},
      {"cancel", OVLog::kExportCancelled, 2, "CANCELLED export after picture 2"},
      {"unknown names the action", 7, 12, "Unknown Export Action: 7"},
      {"negative action", -1, 3, "Unknown Export Action: -1"},
  };
  // Grows with each case, because the log appends and the whole file is compared every time.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.logExportAction(c.action, c.quantity);
    expected += std::string("\n") + kStamp + c.text;
    EXPECT_EQ(contents(), expected);
  }
  // Special events are written unchanged; an empty or missing entry leaves an empty line.
  log_.logSpecialEvent("a\tb\nc");
  EXPECT_TRUE(log_.writeLogEntry(std::nullopt));
  EXPECT_TRUE(log_.writeLogEntry(std::string()));
  // 61 seconds move both fields: 05:06:07 becomes 05:07:08.
  clock_->advance(61);
  log_.logSpecialEvent("Gallery login OK");
  // Of the three newlines, one each comes from the missing and the empty entry, which carry no
  // stamp, and the third opens the next stamped entry.
  expected += std::string("\n") + kStamp + "a\tb\nc\n\n\n2026-03-04 05:07:08\tGallery login OK";
  EXPECT_EQ(contents(), expected);
  EXPECT_TRUE(log_.sendLog());
}

TEST_F(ActivityLog, FolderThatCannotBeMadeAlertsOnceAndEveryEntryTriesAgain) {
  // A regular file where the state folder's parent should be: no folder can be made below it.
  ovtest::writeText(dir_.file("blocker"), "x");
  // Set after log_ was built, yet the writes below fail, so the log looks up its folder when it is
  // used and not when it is constructed.
  ScopedEnv state("XDG_STATE_HOME", dir_.file("blocker/state"));
  EXPECT_FALSE(log_.writeLogEntry(std::string("one")));
  EXPECT_FALSE(log_.writeLogEntry(std::string("two")));
  // An assertion that stops the test, since alerts()[0] is read further down.
  ASSERT_EQ(ui_.alerts().size(), 1u) << "the same alert again at every entry";
  // Once the folder can be made, the next entry is written.
  std::filesystem::remove(dir_.file("blocker"));
  // Only the alert is remembered, not the failure, so the same log object recovers without a
  // restart.
  EXPECT_TRUE(log_.writeLogEntry(std::string("three")));
  const Platform::Bundle& bundle = Platform::Bundle::main();
  EXPECT_EQ(ui_.alerts()[0].alert.title, bundle.localizedString("CantCreateFolder"));
  EXPECT_NE(ui_.alerts()[0].alert.message.find(dir_.file("blocker/state")), std::string::npos);
  // The placeholder in the localized message must have been replaced by the path.
  EXPECT_EQ(ui_.alerts()[0].alert.message.find("%@"), std::string::npos);
}

TEST_F(ActivityLog, OrvaneFolderBlockedByAFile) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_.file("state/deeper")));
  ovtest::writeText(dir_.file("state/deeper/Orvane"), "not a folder");
  // Something of the right name is not enough: a regular file in the folder's place gives no path
  // and one alert.
  EXPECT_EQ(log_.logFileExists(), std::nullopt);
  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_NE(ui_.alerts()[0].alert.message.find(dir_.file("state/deeper/Orvane")), std::string::npos);
}

TEST_F(ActivityLog, FileThatCannotBeCreatedAlerts) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_.file("state/deeper/Orvane")));
  // The file's name is a link into a folder that does not exist.
  std::filesystem::create_symlink(dir_.file("nowhere/log"), logPath());
  // The folder is fine here, so the failure comes from creating the file through the dangling
  // link. The alert therefore has the file title and names the link, not its target.
  EXPECT_FALSE(log_.writeLogEntry(std::string("entry")));
  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_EQ(ui_.alerts()[0].alert.title, Platform::Bundle::main().localizedString("CantCreateFile"));
  EXPECT_NE(ui_.alerts()[0].alert.message.find(logPath()), std::string::npos);
}

TEST_F(ActivityLog, EntryWithBytesThatAreNotUtf8KeepsTheFileWritable) {
  // A file name or reply text with stray bytes must not end the log for every later entry.
  EXPECT_TRUE(log_.writeLogEntry(std::string("SKIP reason: photo\xff\xfe.jpg")));
  EXPECT_TRUE(log_.writeLogEntry(std::string("after")));
  // Each stray byte becomes its own U+FFFD (EF BF BD in UTF-8), so two bad bytes give two
  // replacement characters.
  EXPECT_EQ(contents(), std::string("\n") + kStamp + "SKIP reason: photo\xEF\xBF\xBD\xEF\xBF\xBD.jpg\n" + kStamp +
                            "after");
}

TEST_F(ActivityLog, FileThatIsNotTextIsLeftAlone) {
  ASSERT_TRUE(log_.logFileExists().has_value());
  // The length is passed because the text holds a zero byte, at which a plain C string would end.
  const std::string binary("\n2026\xff\xfe\x00rest", 11);
  ovtest::writeText(logPath(), binary);
  // Bad bytes in an entry are replaced, but bad bytes already in the file make the write fail,
  // with no alert and the content untouched.
  EXPECT_FALSE(log_.writeLogEntry(std::string("lost")));
  EXPECT_EQ(contents(), binary);
  EXPECT_TRUE(ui_.alerts().empty());
}

}  // namespace
