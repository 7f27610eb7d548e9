// `nifexif tags FILE...`: several files listed by one process. Each file's block is its heading
// line followed by exactly what `nifexif tags FILE` prints alone; files that cannot be read are
// reported on standard error and the others still listed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunTool.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

// A folder of this test's own, removed at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What `nifexif tags FILE` prints for one file on its own.
ovtest::ToolResult alone(const std::string& file) { return ovtest::runNifexif({"tags", file}); }

std::string heading(const std::string& file) { return "FILE\t" + file + "\n"; }

// Equal texts, or where the first difference lies: the texts run to hundreds of kilobytes.
testing::AssertionResult sameText(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 120 ? 0 : at - 120;
  return testing::AssertionFailure()
         << got.size() << " bytes against " << want.size() << " expected, first difference at byte "
         << at << "\n   got: ..." << got.substr(from, 240)
         << "\nwanted: ..." << want.substr(from, 240);
}

// Runs nifexif with its standard error on a pipe and its standard output on the same pipe (as on
// a terminal: what it printed, in the order it wrote it) or, given outFile, on that file opened
// for writing. Returns what came through the pipe.
std::string runCaptured(const std::vector<std::string>& args, int& status,
                        const char* outFile = nullptr) {
  status = -1;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> all = {ovtest::nifexifPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = outFile != nullptr ? ::open(outFile, O_WRONLY) : fds[1];
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int w = 0;
  if (pid > 0 && ::waitpid(pid, &w, 0) == pid && WIFEXITED(w)) status = WEXITSTATUS(w);
  return text;
}

std::vector<std::string> cameraFiles() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(ovtest::corpusPath("cameras"))) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Every camera picture several times over (far more output than one write), a TIFF file, a JPEG
// without EXIF data (a heading and no lines) and a link: each block in the order given, identical
// to the file's output alone.
TEST(NifexifTagsMany, EachFileBlockInOrderAsWhenListedAlone) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("tiff/mini9.tif"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("noexif/testorig.jpg"));
  TempDir dir("nifexif-tags-many");
  const std::vector<std::string> cameras = cameraFiles();
  ASSERT_GE(cameras.size(), 2u);
  const fs::path link = dir.path / "link.jpg";
  fs::create_symlink(cameras[1], link);

  std::vector<std::string> files;
  for (int round = 0; round < 4; ++round) files.insert(files.end(), cameras.begin(), cameras.end());
  files.insert(files.begin() + 3, ovtest::corpusPath("tiff/mini9.tif").string());
  files.insert(files.begin() + 5, ovtest::corpusPath("noexif/testorig.jpg").string());
  files.push_back(link.string());

  std::string expected;
  for (const std::string& f : files) {
    const ovtest::ToolResult one = alone(f);
    ASSERT_EQ(one.status, 0) << f << ": " << one.err;
    // one file alone keeps the headless output
    ASSERT_NE(one.out.rfind("FILE\t", 0), 0u) << f;
    expected += heading(f) + one.out;
  }
  ASSERT_GT(expected.size(), 256u * 1024);

  std::vector<std::string> args = {"tags"};
  args.insert(args.end(), files.begin(), files.end());
  const ovtest::ToolResult r = ovtest::runNifexif(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(sameText(r.out, expected));
}

// Files that cannot be read, first, among and after readable ones: each one's error line (the
// same as alone) on standard error in the order given, the readable files' blocks on standard
// output, status 1.
TEST(NifexifTagsMany, UnreadableFilesAreReportedAndTheOthersListed) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("tiff/mini9.tif"));
  TempDir dir("nifexif-tags-many-errors");
  const std::vector<std::string> cameras = cameraFiles();
  ASSERT_GE(cameras.size(), 2u);
  const std::string good1 = cameras[0];
  const std::string good2 = ovtest::corpusPath("tiff/mini9.tif").string();
  const std::string missing = (dir.path / "missing.jpg").string();
  const std::string folder = (dir.path / "folder.jpg").string();
  fs::create_directories(folder);
  const std::string text = (dir.path / "text.jpg").string();
  std::ofstream(text) << std::string(500, 'x');
  // cut inside the EXIF segment: the library's own error
  const std::string cut = (dir.path / "cut.jpg").string();
  std::ofstream(cut, std::ios::binary) << ovtest::readFileBytes(cameras[1]).substr(0, 300);

  const std::vector<std::vector<std::string>> cases = {
      {missing, good1, good2},
      {good1, text, good2},
      {good1, good2, cut},
      {folder, good1, missing, good2, cut},
      {missing, text},
  };
  for (const std::vector<std::string>& files : cases) {
    std::string expectedOut, expectedErr;
    for (const std::string& f : files) {
      const ovtest::ToolResult one = alone(f);
      if (one.status == 0) {
        expectedOut += heading(f) + one.out;
      } else {
        ASSERT_EQ(one.status, 1) << f;
        ASSERT_EQ(one.out, "") << f;
        ASSERT_EQ(one.err.rfind("nifexif: " + f + ": ", 0), 0u) << one.err;
        expectedErr += one.err;
      }
    }
    std::vector<std::string> args = {"tags"};
    args.insert(args.end(), files.begin(), files.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const ovtest::ToolResult r = ovtest::runNifexif(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expectedErr);
    EXPECT_TRUE(sameText(r.out, expectedOut));
  }
}

// On one output (a terminal), a file's error stands where its block would have been: the blocks
// before it are written out first, short ones (a small TIFF, a JPEG without EXIF data) too.
TEST(NifexifTagsMany, ErrorStandsWhereTheFileWouldBeListed) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("tiff/mini9.tif"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("noexif/testorig.jpg"));
  TempDir dir("nifexif-tags-many-order");
  const std::vector<std::string> cameras = cameraFiles();
  ASSERT_GE(cameras.size(), 2u);
  const std::string missing = (dir.path / "missing.jpg").string();
  const std::vector<std::string> files = {ovtest::corpusPath("tiff/mini9.tif").string(), missing,
                                          cameras[0], cameras[1],
                                          ovtest::corpusPath("noexif/testorig.jpg").string(),
                                          missing};
  std::string expected;
  for (const std::string& f : files) {
    const ovtest::ToolResult one = alone(f);
    expected += one.status == 0 ? heading(f) + one.out : one.err;
  }
  std::vector<std::string> args = {"tags"};
  args.insert(args.end(), files.begin(), files.end());
  int status = -1;
  const std::string merged = runCaptured(args, status);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(sameText(merged, expected));
}

// An output that cannot be written (a full disk) is an error, for one file as for several: the
// listing does not end as a success with its lines lost. A file without tags writes nothing and
// still succeeds.
TEST(NifexifTagsMany, OutputThatCannotBeWrittenIsAnError) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras"));
  OV_REQUIRE_CORPUS(ovtest::corpusPath("noexif/testorig.jpg"));
  ASSERT_TRUE(fs::exists("/dev/full"));
  const std::vector<std::string> cameras = cameraFiles();
  const std::string noExif = ovtest::corpusPath("noexif/testorig.jpg").string();
  std::vector<std::string> all = {"tags"};
  all.insert(all.end(), cameras.begin(), cameras.end());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string full = "nifexif: cannot write the tags: No space left on device\n";
  const Case cases[] = {
      {{"tags", cameras[0]}, 1, full},
      {all, 1, full},
      {{"tags", noExif}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    int status = -1;
    const std::string err = runCaptured(c.args, status, "/dev/full");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.err);
  }
}

// A name with a tab, a newline or a backslash stays on its heading line and reads back; other
// bytes (UTF-8 names) are printed as they are.
TEST(NifexifTagsMany, HeadingKeepsAnyNameOnOneLine) {
  OV_REQUIRE_CORPUS(ovtest::corpusPath("tiff/mini9.tif"));
  TempDir dir("nifexif-tags-many-names");
  const std::string source = ovtest::corpusPath("tiff/mini9.tif").string();
  const std::string block = alone(source).out;
  ASSERT_FALSE(block.empty());
  struct Case {
    std::string name;
    std::string printed;
  };
  const Case cases[] = {
      {"tab\there.tif", "tab\\x09here.tif"},
      {"new\nline.tif", "new\\x0aline.tif"},
      {"back\\slash.tif", "back\\\\slash.tif"},
      {"del\x7f.tif", "del\\x7f.tif"},
      {"caf\xc3\xa9 \"x\".tif", "caf\xc3\xa9 \"x\".tif"},
  };
  std::vector<std::string> args = {"tags"};
  std::string expected;
  for (const Case& c : cases) {
    const fs::path file = dir.path / c.name;
    fs::copy_file(source, file);
    args.push_back(file.string());
    expected += "FILE\t" + dir.path.string() + "/" + c.printed + "\n" + block;
  }
  const ovtest::ToolResult r = ovtest::runNifexif(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}
