/*
 * Checks the path, folder, file and log helpers by calling them on literal paths and on real
 * entries in temporary folders. Most tests run a table of cases through one loop, with
 * SCOPED_TRACE naming the row that failed. Results are judged twice where it matters: by the
 * returned status or value, and by asking the file system directly with stat, lstat or a directory
 * listing. The environment variables and the log sink are shared by the whole process, so tests
 * that change them do so through scoped objects or put the earlier sink back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "support/TestEnv.h"

using namespace Platform;
using ovtest::ScopedEnv;

namespace {

// The path helpers work on text alone, so none of these paths has to exist. A trailing slash is
// ignored: "/a/b/" has the last component "b" and the parent "/a". A dot counts as the start of an
// extension only inside the last component and not at its beginning, so ".profile" and
// "/x/dir.d/file" have none. Only the last extension is removed, which turns "archive.tar.gz" into
// "archive.tar".
TEST(PathHelpers, ComponentsAndExtensions) {
  struct Case {
    const char* path;
    const char* last;
    const char* ext;
    const char* noExt;
    const char* parent;
  } cases[] = {
      {"/a/b/photo.JPG", "photo.JPG", "JPG", "/a/b/photo", "/a/b"},
      {"/a/b/archive.tar.gz", "archive.tar.gz", "gz", "/a/b/archive.tar", "/a/b"},
      {"/a/b/", "b", "", "/a/b", "/a"},
      {"relative.png", "relative.png", "png", "relative", ""},
      {"/home/u/.profile", ".profile", "", "/home/u/.profile", "/home/u"},
      {"/top", "top", "", "/top", "/"},
      {"/", "/", "", "/", "/"},
      {"", "", "", "", ""},
      {"/x/dir.d/file", "file", "", "/x/dir.d/file", "/x/dir.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
    EXPECT_EQ(pathExtension(c.path), c.ext);
    EXPECT_EQ(deletingPathExtension(c.path), c.noExt);
    EXPECT_EQ(deletingLastPathComponent(c.path), c.parent);
  }
  // Joining leaves exactly one slash between the parts, whether both sides bring one or neither
  // does. An empty base adds no slash, because "/b" would turn a relative path into an absolute
  // one.
  EXPECT_EQ(appendingPathComponent("/a/", "/b"), "/a/b");
  EXPECT_EQ(appendingPathComponent("/a", "b.txt"), "/a/b.txt");
  EXPECT_EQ(appendingPathComponent("", "b"), "b");
}

TEST(UserFolders, XdgVariablesWinWhenAbsolute) {
  // HOME is pinned so that the fallback paths in the table do not depend on the account that runs
  // the tests.
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* var;
    // A plain function pointer lets one loop drive all three folder functions.
    std::string (*fn)();
    const char* fallback;
  } cases[] = {
      {"XDG_CONFIG_HOME", &configHome, "/home/tester/.config"},
      {"XDG_STATE_HOME", &stateHome, "/home/tester/.local/state"},
      {"XDG_DATA_HOME", &dataHome, "/home/tester/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    {
      // The override lives in its own block, so it is gone before the next value for the same
      // variable is set.
      ScopedEnv v(c.var, "/custom/place");
      EXPECT_EQ(c.fn(), "/custom/place");
    }
    {
      // A relative value is treated as if the variable were not set, so the folder never depends
      // on the current directory.
      ScopedEnv v(c.var, "relative/ignored");
      EXPECT_EQ(c.fn(), c.fallback);
    }
    ScopedEnv v(c.var, nullptr);
    EXPECT_EQ(c.fn(), c.fallback);
  }
}

TEST(AtomicWrite, ReplacesWholeOrLeavesTheOldFile) {
  ovtest::TempDir dir;
  const std::string path = dir.file("state.plist");
  Status written = writeFileAtomically(path, std::string_view("first"), 0600);
  ASSERT_TRUE(written) << written.toString();
  // The second write meets an existing file and must replace all of it; the text that is read back
  // may hold nothing of "first".
  written = writeFileAtomically(path, std::string_view("second version"), 0600);
  ASSERT_TRUE(written) << written.toString();
  auto back = readFile(path, 1000);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "second version");
  // The mask 0777 drops the file type bits, which st_mode also carries. Mode 0600 grants nothing
  // to group or others, so a usual umask such as 022 does not change the expected value.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target that is a non-empty folder cannot be replaced: failure, nothing left behind.
  std::filesystem::create_directories(dir.file("taken/inner"));
  written = writeFileAtomically(dir.file("taken"), std::string_view("x"), 0644);
  EXPECT_EQ(written.code(), StatusCode::IoError);
  // The message has to name the target the caller asked for, so that a log line can be matched to
  // the call.
  EXPECT_NE(written.message().find(dir.file("taken")), std::string::npos) << written.message();
  // Into a folder that does not exist: failure too.
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/f"), std::string_view("x"), 0644));
  // The listing would reveal any helper file left by the failed writes, and also a "missing"
  // folder created by mistake. It is sorted because directory_iterator gives entries in no defined
  // order.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.plist", "taken"}));
}

TEST(ReadFile, LimitsAndErrors) {
  ovtest::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(dir.file("ten")) << "0123456789";
  // The limit is inclusive: ten bytes pass with a limit of 10, and the first row below shows them
  // refused with 9.
  EXPECT_EQ(readFile(dir.file("ten"), 10)->size(), 10u);
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    StatusCode code;
    const char* text;
  } cases[] = {
      {"over the limit", dir.file("ten"), 9, StatusCode::TooLarge, "larger than 9 bytes"},
      {"missing", dir.file("absent"), 10, StatusCode::NotFound, "No such file"},
      {"a folder", dir.path(), 10, StatusCode::InvalidData, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> read = readFile(c.path, c.limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.status().code(), c.code);
    // The message names the file and says why.
    EXPECT_EQ(read.status().message().rfind(c.path + ": ", 0), 0u) << read.status().message();
    EXPECT_NE(read.status().message().find(c.text), std::string::npos) << read.status().message();
  }
}

TEST(MakeDirectories, CreatesParentsAndRefusesWhatIsInTheWay) {
  ovtest::TempDir dir;
  ASSERT_TRUE(makeDirectories(dir.file("a/b/c"), 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  // An existing folder counts as success, so callers need not check for it first.
  EXPECT_TRUE(makeDirectories(dir.file("a/b"))) << "an existing folder is fine";
  std::ofstream(dir.file("plain")) << "x";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a file at the end", dir.file("plain")},
      {"a file on the way", dir.file("plain/sub/deeper")},
      {"an empty path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status made = makeDirectories(c.path);
    // Whatever blocks the path, the caller sees the same code, whether the obstacle is the last
    // component or one on the way.
    EXPECT_EQ(made.code(), StatusCode::InvalidData) << made.toString();
  }
  // Below a regular file, exists() reports false and does not throw, so this line shows that
  // nothing was created there.
  EXPECT_FALSE(std::filesystem::exists(dir.file("plain/sub")));
}

TEST(FileSize, OfTheEntryItselfUnlessTheLinkIsFollowed) {
  ovtest::TempDir dir;
  std::ofstream(dir.file("ten")) << "0123456789";
  std::filesystem::create_symlink(dir.file("ten"), dir.file("link"));
  // A symbolic link can be created without its target, which gives the rows where following it
  // must fail.
  std::filesystem::create_symlink(dir.file("absent"), dir.file("dangling"));
  const std::uint64_t linkSize = dir.file("ten").size();  // a link's size is its target's name
  struct Case {
    const char* name;
    std::string path;
    FinalLink link;
    std::optional<std::uint64_t> size;  // nullopt: fails with `code`
    StatusCode code;
  } cases[] = {
      {"file", dir.file("ten"), FinalLink::NotFollowed, 10, StatusCode::Ok},
      {"link itself", dir.file("link"), FinalLink::NotFollowed, linkSize, StatusCode::Ok},
      {"link followed", dir.file("link"), FinalLink::Followed, 10, StatusCode::Ok},
      {"dangling link itself", dir.file("dangling"), FinalLink::NotFollowed, dir.file("absent").size(),
       StatusCode::Ok},
      {"dangling link followed", dir.file("dangling"), FinalLink::Followed, std::nullopt, StatusCode::NotFound},
      {"missing", dir.file("absent"), FinalLink::NotFollowed, std::nullopt, StatusCode::NotFound},
      {"folder followed", dir.path(), FinalLink::Followed, std::nullopt, StatusCode::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::uint64_t> size = fileSize(c.path, c.link);
    // The optional size selects the branch; the code column is compared only in rows that expect a
    // failure.
    if (c.size) {
      ASSERT_TRUE(size) << size.status().toString();
      EXPECT_EQ(*size, *c.size);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.status().code(), c.code);
      EXPECT_EQ(size.status().message().rfind(c.path + ": ", 0), 0u) << size.status().message();
    }
  }
}

TEST(TemporaryFolder, UsesTmpdirElseAPrivatePerUserFolder) {
  ovtest::TempDir dir;
  {
    // The added slash checks that the returned folder has its trailing slash removed.
    ScopedEnv tmp("TMPDIR", (dir.path() + "/").c_str());
    EXPECT_EQ(temporaryFolder().valueOr(""), dir.path());
  }
  {
    // A TMPDIR that names no folder is an error; the function must not quietly fall back to the
    // folder under /tmp.
    ScopedEnv tmp("TMPDIR", dir.file("nope").c_str());
    // The capture has to exist before the call, since the line is logged during it.
    LogCapture log;
    const Result<std::string> folder = temporaryFolder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.status().code(), StatusCode::NotFound);
    EXPECT_NE(folder.status().message().find("not a folder"), std::string::npos);
    EXPECT_TRUE(log.contains("temporary folder: " + folder.status().message())) << "the reason is logged";
  }
  ScopedEnv tmp("TMPDIR", nullptr);
  auto folder = temporaryFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/tmp/ov-" + std::to_string(getuid()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this name would fail the folder check below
  // and not be judged by its target.
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 keeps the group and other bits: 0700 gives 0 and passes, while 0755 gives 055 and
  // fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(Logger, SinkReceivesLinesWithoutTrailingNewlines) {
  std::vector<std::pair<LogLevel, std::string>> got;
  // The sink receives a string_view, and emplace_back builds a std::string from it, so the
  // recorded text outlives the callback. setSink returns the sink it replaces, which is kept to be
  // put back.
  auto previous = Logger::setSink([&](LogLevel level, std::string_view line) { got.emplace_back(level, line); });
  Logger::log("Cancelling the Post.\n");
  Logger::log(LogLevel::Error, "Bad URL");
  Logger::logf(LogLevel::Debug, "Watchdog (0x{:x}) set for {} seconds for {} bytes.\n", 0x2a, 240, 1000);
  // The sink refers to the local vector, so it has to be replaced before the test returns.
  Logger::setSink(std::move(previous));
  Logger::log("after the sink is gone");  // to syslog, not to the sink
  ASSERT_EQ(got.size(), 3u);
  // Without a level argument a line is logged as Notice.
  EXPECT_EQ(got[0], std::make_pair(LogLevel::Notice, std::string("Cancelling the Post.")));
  EXPECT_EQ(got[1], std::make_pair(LogLevel::Error, std::string("Bad URL")));
  EXPECT_EQ(got[2].second, "Watchdog (0x2a) set for 240 seconds for 1000 bytes.");
}

}  // namespace
