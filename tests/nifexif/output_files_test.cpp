// What nifexif's writing commands do to what the file system holds: a symbolic link, hard links,
// the mode, the owner, a read-only folder, a FIFO, a device, an output naming the input; a full
// disk; and what an interrupted command leaves behind.
//
// The commands run as a user runs them. The same commands' outputs on plain new files are the
// reference for the content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RunTool.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;
using ovtest::readFileBytes;
using ovtest::runNifexif;
using ovtest::runProgram;

namespace {

// Ends the test when the machine cannot run it: a skip, or a failure under CI.
#define REQUIRE_OR_SKIP(condition, why)                                    \
  do {                                                                     \
    if (!(condition)) {                                                    \
      if (::ovtest::runningInCI()) GTEST_FAIL() << (why) << " (under CI)"; \
      GTEST_SKIP() << (why);                                               \
    }                                                                      \
  } while (0)

class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() /
            ("output_files_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Byte strings compared without printing them.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes, not the " << want.size() << " bytes expected";
}

struct stat statOf(const std::string& path, bool follow = true) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) st = {};
  return st;
}

// A writing command: `in` is the file read (rewritten in place when inPlace), `out` the output.
struct Command {
  std::string name;
  bool inPlace;
  std::function<std::vector<std::string>(const std::string& in, const std::string& out)> args;
};

// The fixture every command works on, and the audio file `audio insert` puts in.
struct Fixture {
  std::string base;   // EXIF JPEG with a thumbnail, a screen nail, audio and extended image data
  std::string audio;  // 3000 bytes
};

const std::vector<Command>& commands(const std::string& audio) {
  static const std::vector<Command> all = {
      {"rotate", false,
       [](auto in, auto out) {
         return std::vector<std::string>{"rotate", "--rotation", "1", in, out};
       }},
      {"thumbnail", false,
       [](auto in, auto out) {
         return std::vector<std::string>{"thumbnail", in, out};
       }},
      {"convert", false,
       [](auto in, auto out) {
         return std::vector<std::string>{"convert", in, out};
       }},
      {"audio_extract", false,
       [](auto in, auto out) {
         return std::vector<std::string>{"audio", "extract", in, out};
       }},
      {"extended_extract", false,
       [](auto in, auto out) {
         return std::vector<std::string>{"extended", "extract", in, out};
       }},
      {"audio_insert", true,
       [audio](auto in, auto) {
         return std::vector<std::string>{"audio", "insert", in, audio};
       }},
      {"audio_delete", true,
       [](auto in, auto) {
         return std::vector<std::string>{"audio", "delete", in};
       }},
      {"screennail_delete", true,
       [](auto in, auto) {
         return std::vector<std::string>{"screennail", "delete", in};
       }},
      {"extended_create", true,
       [](auto in, auto) {
         return std::vector<std::string>{"extended", "create", in};
       }},
  };
  return all;
}

class OutputFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path camera = ovtest::corpusPath("cameras/Minolta_DiMAGE_EX.jpg");
    if (!fs::exists(camera)) return;
    shared_ = new Scratch;
    fixture_.base = *shared_ / "base.jpg";
    fixture_.audio = *shared_ / "audio.bin";
    fs::copy_file(camera, fixture_.base);
    fs::permissions(fixture_.base, fs::perms(0644));
    std::string audio;
    for (int i = 0; i < 3000; ++i) audio.push_back(static_cast<char>(i * 7 + 1));
    writeBytes(fixture_.audio, audio);
    runNifexif({"audio", "insert", fixture_.base, fixture_.audio});
    runNifexif({"extended", "create", fixture_.base});
    // Each command's output on a plain new file (or its in-place result on a plain copy).
    for (const Command& c : commands(fixture_.audio)) {
      const std::string in = *shared_ / (c.name + "-in.jpg");
      const std::string out = *shared_ / (c.name + "-out");
      fs::copy_file(fixture_.base, in);
      const auto r = runNifexif(c.args(in, out));
      reference_[c.name] = r.status == 0 ? readFileBytes(c.inPlace ? in : out) : "";
    }
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    OV_REQUIRE_CORPUS(ovtest::corpusPath("cameras/Minolta_DiMAGE_EX.jpg"));
    ASSERT_NE(shared_, nullptr);
    for (const Command& c : commands(fixture_.audio)) {
      ASSERT_FALSE(reference_[c.name].empty()) << c.name << " does not work on the fixture";
    }
    ASSERT_FALSE(sameBytes(readFileBytes(fixture_.base), reference_["audio_delete"]));
  }

  static inline Scratch* shared_ = nullptr;
  static inline Fixture fixture_;
  static inline std::map<std::string, std::string> reference_;
};

// What the destination is before the command runs.
enum class Kind { Symlink, HardLink, Mode600, OtherOwner, ReadOnlyFolder, Attribute };

constexpr char kAttribute[] = "user.output_files_test";

struct Case {
  const char* name;
  Kind kind;
};

// Runs `args` with the folder `folder` read-only and the file `file` in it still writable. As
// root (who writes into any folder) through bind mounts in a private mount namespace; otherwise
// by taking the folder's write permission away.
std::optional<ovtest::ToolResult> runInReadOnlyFolder(const std::string& folder,
                                                      const std::string& file,
                                                      const std::vector<std::string>& args) {
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms(0555));
    auto r = runNifexif(args);
    fs::permissions(folder, fs::perms(0755));
    return r;
  }
  std::vector<std::string> all = {
      "-m",
      "sh",
      "-c",
      "mount --bind \"$1\" \"$1\" && mount --rbind \"$2\" \"$2\" && "
      "mount -o remount,bind,ro \"$2\" && ! touch \"$2/.probe\" 2>/dev/null || exit 125; "
      "shift 2; exec \"$@\"",
      "sh",
      file,
      folder,
      ovtest::nifexifPath()};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runProgram("/usr/bin/unshare", all);
  if (r.status == 125 || r.status == -1) return std::nullopt;
  return r;
}

TEST_F(OutputFiles, DestinationKeepsWhatTheFileSystemHolds) {
  const Case cases[] = {
      {"Symlink", Kind::Symlink},
      {"HardLink", Kind::HardLink},
      {"Mode600", Kind::Mode600},
      {"OtherOwner", Kind::OtherOwner},
      {"ReadOnlyFolder", Kind::ReadOnlyFolder},
      {"Attribute", Kind::Attribute},
  };
  for (const Case& k : cases) {
    if (k.kind == Kind::OtherOwner && ::geteuid() != 0) {
      if (ovtest::runningInCI()) ADD_FAILURE() << "the other-owner case needs root (under CI)";
      continue;
    }
    for (const Command& c : commands(fixture_.audio)) {
      SCOPED_TRACE(std::string(k.name) + " " + c.name);
      Scratch dir;
      const std::string in = dir / "in.jpg";
      fs::copy_file(fixture_.base, in);
      const std::string old = "an earlier output";
      // The file written (through `given`, the name the command gets).
      std::string written = c.inPlace ? in : dir / "out.jpg";
      std::string given = written;
      if (!c.inPlace) writeBytes(written, old);
      switch (k.kind) {
        case Kind::Symlink:
          given = dir / "link.jpg";
          fs::create_symlink(fs::path(written).filename(), given);
          break;
        case Kind::HardLink:
          fs::create_hard_link(written, dir / "other-name.jpg");
          break;
        case Kind::Mode600:
          fs::permissions(written, fs::perms(0600));
          break;
        case Kind::OtherOwner:
          ASSERT_EQ(::chown(written.c_str(), ovtest::kUnprivilegedId, ovtest::kUnprivilegedId), 0);
          break;
        case Kind::Attribute:
          if (::setxattr(written.c_str(), kAttribute, "kept", 4, 0) != 0) {
            REQUIRE_OR_SKIP(errno != ENOTSUP, "no user extended attributes here");
            FAIL() << std::strerror(errno);
          }
          break;
        case Kind::ReadOnlyFolder: {
          fs::create_directory(dir / "ro");
          const std::string moved = dir / "ro/file.jpg";
          fs::rename(written, moved);
          written = given = moved;
          break;
        }
      }
      const std::string input = c.inPlace ? given : in;
      const struct stat st = statOf(written);
      const std::set<std::string> names = ovtest::namesIn(dir.path());
      ovtest::ToolResult r;
      if (k.kind == Kind::ReadOnlyFolder) {
        const auto ran = runInReadOnlyFolder(dir / "ro", written, c.args(input, given));
        if (!ran) {
          REQUIRE_OR_SKIP(false, "no private mount namespace for a read-only folder");
        }
        r = *ran;
      } else {
        r = runNifexif(c.args(input, given));
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(sameBytes(readFileBytes(written), reference_[c.name])) << "the content";
      const struct stat now = statOf(written);
      EXPECT_EQ(now.st_mode, st.st_mode) << std::oct << now.st_mode << " was " << st.st_mode;
      EXPECT_EQ(now.st_uid, st.st_uid);
      EXPECT_EQ(now.st_gid, st.st_gid);
      EXPECT_EQ(now.st_nlink, st.st_nlink);
      EXPECT_EQ(ovtest::namesIn(dir.path()), names) << "nothing added or removed";
      if (k.kind == Kind::Symlink) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(given, ec), fs::path(written).filename()) << "the link stays";
      }
      if (k.kind == Kind::HardLink) {
        EXPECT_EQ(statOf(dir / "other-name.jpg").st_ino, now.st_ino) << "the links stay one file";
        EXPECT_TRUE(sameBytes(readFileBytes(dir / "other-name.jpg"), reference_[c.name]));
      }
      if (k.kind == Kind::ReadOnlyFolder) {
        EXPECT_EQ(ovtest::namesIn(dir / "ro"), std::set<std::string>{"file.jpg"});
      }
      if (k.kind == Kind::Attribute) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(written.c_str(), kAttribute, value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
      }
    }
  }
}

// Another user's file that this user may write, in a folder this user may change: a new file
// could not get the owner, so the content is written back into the file, which keeps it. Run as
// an unprivileged user from copies of the programs in a folder of /tmp that user can reach.
TEST_F(OutputFiles, AnotherUsersWritableFileIsWrittenBack) {
  REQUIRE_OR_SKIP(::geteuid() == 0, "needs root to make a file of another user");
  const fs::path place = fs::path("/tmp") / ("output_files_user_" + std::to_string(::getpid()));
  fs::create_directories(place);
  fs::permissions(place, fs::perms(0755));
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } removeLater{place};
  const fs::path bin = ovtest::nifexifPath();
  fs::copy_file(bin, place / "nifexif");
  fs::copy_file(bin.parent_path() / "nifexif-convert", place / "nifexif-convert");
  fs::copy_file(fixture_.audio, place / "audio.bin");
  fs::permissions(place / "audio.bin", fs::perms(0644));
  for (const Command& c : commands(fixture_.audio)) {
    SCOPED_TRACE(c.name);
    const fs::path dir = place / c.name;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0777));
    const std::string in = (dir / "in.jpg").string();
    fs::copy_file(fixture_.base, in);
    const std::string written = c.inPlace ? in : (dir / "out.jpg").string();
    if (!c.inPlace) writeBytes(written, "an earlier output");
    fs::permissions(written, fs::perms(0666));  // root's, writable by anyone
    std::vector<std::string> args = c.args(in, written);
    if (c.name == "audio_insert") args.back() = (place / "audio.bin").string();
    const struct stat st = statOf(written);
    const auto r = runProgram((place / "nifexif").string(), args, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(readFileBytes(written), reference_[c.name]));
    const struct stat now = statOf(written);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_gid, 0u);
    EXPECT_EQ(now.st_mode, st.st_mode);
    EXPECT_EQ(now.st_ino, st.st_ino);
    const std::set<std::string> names =
        c.inPlace ? std::set<std::string>{"in.jpg"} : std::set<std::string>{"in.jpg", "out.jpg"};
    EXPECT_EQ(ovtest::namesIn(dir), names);
  }
}

// A child process whose end can be waited for with poll (a pidfd).
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  ~Started() {
    if (pidfd >= 0) ::close(pidfd);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // The wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

void start(Started& s, const std::vector<std::string>& args) {
  std::vector<std::string> all = {ovtest::nifexifPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  s.pid = ::fork();
  if (s.pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
}

// Reads everything written into the FIFO `path` while the started command runs.
std::string readFifoWhile(const std::string& path, Started& s) {
  const int fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // never waits for a writer
  std::string got;
  char buf[65536];
  bool running = true;
  while (running) {
    pollfd fds[2] = {{fifo, POLLIN, 0}, {s.pidfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    if (fds[1].revents != 0) running = false;
    ssize_t n = 0;
    while ((n = ::read(fifo, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fifo);
  return got;
}

TEST_F(OutputFiles, FifoIsWrittenAsSuch) {
  for (const Command& c : commands(fixture_.audio)) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string in = dir / "in.jpg";
    fs::copy_file(fixture_.base, in);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
    if (c.inPlace) {
      // Not a JPEG file to rewrite: refused, the FIFO stays.
      const auto r = runNifexif(c.args(fifo, in));
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    } else {
      Started s;
      start(s, c.args(in, fifo));
      ASSERT_GE(s.pidfd, 0);
      const std::string got = readFifoWhile(fifo, s);
      const int status = s.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(sameBytes(got, reference_[c.name]));
    }
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
    EXPECT_EQ(statOf(fifo).st_mode & 07777, 0640u);
    EXPECT_TRUE(sameBytes(readFileBytes(in), readFileBytes(fixture_.base)));
    EXPECT_EQ(ovtest::namesIn(dir.path()), (std::set<std::string>{"fifo", "in.jpg"}));
  }
}

// A device is written as such, never replaced; /dev/full also shows how a full disk is told.
TEST_F(OutputFiles, DeviceIsWrittenAsSuch) {
  Scratch dir;
  // As root a twin of /dev/full in the scratch folder, so that nothing of the machine's is at
  // stake; otherwise /dev/full itself (which only root could replace).
  std::string full = "/dev/full";
  if (::geteuid() == 0) {
    full = dir / "full";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  }
  const struct stat st = statOf(full);
  ASSERT_TRUE(S_ISCHR(st.st_mode));
  for (const Command& c : commands(fixture_.audio)) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in.jpg";
    fs::copy_file(fixture_.base, in, fs::copy_options::overwrite_existing);
    const auto r = runNifexif(c.args(c.inPlace ? full : in, full));
    EXPECT_EQ(r.status, 1);
    if (c.inPlace) {
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
    const struct stat now = statOf(full, false);
    EXPECT_TRUE(S_ISCHR(now.st_mode));
    EXPECT_EQ(now.st_rdev, st.st_rdev);
    EXPECT_EQ(now.st_ino, st.st_ino);
    EXPECT_TRUE(sameBytes(readFileBytes(in), readFileBytes(fixture_.base)));
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(ovtest::namesIn(dir.path()), (std::set<std::string>{"full", "in.jpg"}));
  }
}

// An output that is the input under any name (itself, a link to it, another hard link of it)
// is refused before anything is written.
TEST_F(OutputFiles, OutputNamingTheInputIsRefused) {
  for (const Command& c : commands(fixture_.audio)) {
    if (c.inPlace) continue;
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string in = dir / "in.jpg";
    fs::copy_file(fixture_.base, in);
    fs::create_symlink("in.jpg", dir / "link.jpg");
    fs::create_hard_link(in, dir / "hard.jpg");
    const auto names = ovtest::namesIn(dir.path());
    for (const std::string& out : {in, dir / "link.jpg", dir / "hard.jpg", dir / "./in.jpg"}) {
      SCOPED_TRACE(out);
      const auto r = runNifexif(c.args(in, out));
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(r.err.find("is the input file") != std::string::npos ||
                  r.err.find("would replace the picture itself") != std::string::npos)
          << r.err;
      EXPECT_TRUE(sameBytes(readFileBytes(in), readFileBytes(fixture_.base)));
      EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
      EXPECT_EQ(statOf(in).st_nlink, 2u);
      EXPECT_EQ(ovtest::namesIn(dir.path()), names);
    }
  }
}

// A full disk under the file: the system's reason beside the library's code, the file as it was,
// nothing left. The disk is a small tmpfs filled up, in a private mount namespace.
TEST_F(OutputFiles, FullDiskIsReported) {
  Scratch dir;
  fs::create_directory(dir / "disk");
  for (const Command& c : commands(fixture_.audio)) {
    if (c.name != "rotate" && c.name != "audio_insert" && c.name != "extended_create" &&
        c.name != "screennail_delete") {
      continue;
    }
    SCOPED_TRACE(c.name);
    const std::string disk = dir / "disk";
    const std::string file = disk + "/f.jpg";
    const std::string out = c.inPlace ? file : disk + "/out.jpg";
    const std::string in = c.inPlace ? file : fixture_.base;
    std::vector<std::string> all = {
        "-m",
        "sh",
        "-c",
        "mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 125; cp \"$2\" \"$1/f.jpg\" || exit 125; "
        "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; d=$1; s=$2; shift 2; \"$@\"; "
        "r=$?; cmp -s \"$s\" \"$d/f.jpg\" && echo unchanged; ls -A \"$d\"; exit $r",
        "sh",
        disk,
        fixture_.base,
        ovtest::nifexifPath()};
    for (const std::string& a : c.args(in, out)) all.push_back(a);
    if (::geteuid() != 0) all.insert(all.begin(), "-r");
    const auto r = runProgram("/usr/bin/unshare", all);
    REQUIRE_OR_SKIP(r.status != 125 && r.status != -1, "no private mount namespace for a tmpfs");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "unchanged\nf.jpg\nfiller\n") << "the file as it was, nothing else";
  }
}

// A large JPEG (EXIF, 6000 x 4000) whose rotation takes a while.
void makeLargeJpeg(const std::string& path) {
  constexpr uint32_t w = 6000, h = 4000;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  uint32_t x = 1;
  for (auto& p : pixels) {
    x = x * 1103515245u + 12345u;
    p = static_cast<unsigned char>(x >> 24);
  }
  NIFExifImageInfo info{w, h, 3, 1, 8};
  NIFExifImageHandle handle;
  ASSERT_EQ(NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &handle, 0, 0,
                                     nullptr, 1, 0),
            0);
  NIFImageDesc* d =
      getNifImageDesc(w, h, pixels.data(), 3, 3, static_cast<long>(w) * 3, MyColorRGB, 0);
  uint32_t done = 0;
  while (done < h) {
    unsigned short lines = 0;
    ASSERT_EQ(
        NIFEXIF_WriteScanLines(&handle, d, static_cast<unsigned short>(h - done), &lines, nullptr),
        0);
    ASSERT_GT(lines, 0);
    done += lines;
    for (uint32_t ch = 0; ch < d->numberOfChannels; ++ch) {
      d->channels[ch].firstSample +=
          static_cast<std::ptrdiff_t>(lines) * d->channels[ch].lineStride;
    }
  }
  releaseNifImageDesc(d);
  ASSERT_EQ(NIFEXIF_Close(&handle, nullptr), 0);
}

// True once process `pid` holds a descriptor of a file in `folder` (its output's temporary).
bool holdsFileIn(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

// Waits until `pid` holds a file in `folder`; false when the process ended first.
bool waitUntilWriting(Started& s, const std::string& folder) {
  for (;;) {
    if (holdsFileIn(s.pid, folder)) return true;
    pollfd fd = {s.pidfd, POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0) return false;
    ::sched_yield();
  }
}

class Interrupted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Scratch;
    large_ = *dir_ / "large.jpg";
    makeLargeJpeg(large_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline Scratch* dir_ = nullptr;
  static inline std::string large_;
};

// Each signal while the rotation writes its output. A run that finished before the signal came
// (a fast machine, a slow test) proves nothing and is made again.
TEST_F(Interrupted, RotationLeavesNothingBehind) {
  ASSERT_TRUE(fs::exists(large_));
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      Scratch out;
      Started s;
      start(s, {"rotate", "--rotation", "1", large_, out / "turned.jpg"});
      ASSERT_GE(s.pidfd, 0);
      ASSERT_TRUE(waitUntilWriting(s, out.path().string()))
          << "the rotation ended before its output";
      ::kill(s.pid, sig);
      const int status = s.wait();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      interrupted = true;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_TRUE(ovtest::namesIn(out.path()).empty()) << *ovtest::namesIn(out.path()).begin();
    }
    EXPECT_TRUE(interrupted) << "every rotation ended before the signal";
  }
}

// The pid of the first child of `pid` (0 while there is none): from the kernel's list of its
// children, else by the parent pid of every process.
pid_t childOf(pid_t pid) {
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  if (fs::exists(children)) {
    std::ifstream in(children);
    pid_t child = 0;
    in >> child;
    return child;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

TEST_F(Interrupted, ConverterEndsWithTheProgram) {
  ASSERT_TRUE(fs::exists(large_));
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      Scratch out;
      Started s;
      start(s, {"convert", large_, out / "upright.jpg"});
      ASSERT_GE(s.pidfd, 0);
      pid_t converter = 0;
      int converterFd = -1;
      // The converter started, and writing its output.
      for (;;) {
        if (converter == 0) {
          converter = childOf(s.pid);
          if (converter != 0)
            converterFd = static_cast<int>(::syscall(SYS_pidfd_open, converter, 0));
        }
        if (converter != 0 && holdsFileIn(converter, out.path().string())) break;
        pollfd fd = {s.pidfd, POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 0), 0) << "nifexif ended before the converter wrote";
        ::sched_yield();
      }
      ASSERT_GE(converterFd, 0);
      ::kill(s.pid, sig);
      const int status = s.wait();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ::close(converterFd);
        continue;
      }
      interrupted = true;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      // The converter goes too, without finishing its output.
      pollfd fd = {converterFd, POLLIN, 0};
      EXPECT_EQ(::poll(&fd, 1, 60000), 1) << "the converter still runs";
      ::close(converterFd);
      EXPECT_TRUE(ovtest::namesIn(out.path()).empty()) << *ovtest::namesIn(out.path()).begin();
    }
    EXPECT_TRUE(interrupted) << "every conversion ended before the signal";
  }
}

}  // namespace

namespace {

// Creates a small EXIF JPEG at `path` with the library; with rows false the image is closed
// without its rows, which fails. The close's result.
int createWithLibrary(const std::string& path, bool rows) {
  constexpr uint32_t w = 64, h = 48;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3, 0x80);
  NIFExifImageInfo info{w, h, 3, 1, 8};
  NIFExifImageHandle handle;
  if (const int rc = NIFEXIF_CreateByFileName(path.c_str(), NIFExifFileTypeExif, &info, &handle, 0,
                                              0, nullptr, 1, 0);
      rc != 0) {
    return rc;
  }
  if (rows) {
    NIFImageDesc* d =
        getNifImageDesc(w, h, pixels.data(), 3, 3, static_cast<long>(w) * 3, MyColorRGB, 0);
    unsigned short lines = 0;
    NIFEXIF_WriteScanLines(&handle, d, static_cast<unsigned short>(h), &lines, nullptr);
    releaseNifImageDesc(d);
  }
  return NIFEXIF_Close(&handle, nullptr);
}

// A new image made by the library over an existing destination: the link's target is written,
// links, owner and mode stay; a failed one leaves the destination as it was, a device included.
TEST(LibraryCreate, DestinationKeepsWhatTheFileSystemHolds) {
  Scratch dir;
  const std::string reference = dir / "reference.jpg";
  ASSERT_EQ(createWithLibrary(reference, true), 0);
  const std::string made = readFileBytes(reference);
  const std::string old = "an earlier file";
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "complete" : "failed");
    const std::string target = dir / "target.jpg";
    const std::string link = dir / "link.jpg";
    const std::string other = dir / "other.jpg";
    writeBytes(target, old);
    fs::permissions(target, fs::perms(0600));
    fs::create_symlink("target.jpg", link);
    fs::create_hard_link(target, other);
    const struct stat before = statOf(target);
    const int rc = createWithLibrary(link, rows);
    EXPECT_EQ(rc, rows ? 0 : NIFEXIF_ERR_GENERAL);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), fs::path("target.jpg")) << "the link stays";
    EXPECT_TRUE(sameBytes(readFileBytes(target), rows ? made : old));
    EXPECT_TRUE(sameBytes(readFileBytes(other), rows ? made : old));
    const struct stat now = statOf(target);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(ovtest::namesIn(dir.path()),
              (std::set<std::string>{"link.jpg", "other.jpg", "reference.jpg", "target.jpg"}));
    fs::remove(target);
    fs::remove(link);
    fs::remove(other);
  }
  if (::geteuid() == 0) {
    // A twin of /dev/null: a failed image does not remove it.
    const std::string null = dir / "null";
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_EQ(createWithLibrary(null, false), NIFEXIF_ERR_GENERAL);
    EXPECT_TRUE(S_ISCHR(statOf(null, false).st_mode));
    EXPECT_EQ(createWithLibrary(null, true), 0);
    EXPECT_TRUE(S_ISCHR(statOf(null, false).st_mode));
  }
}

}  // namespace

namespace {

// The library's rotation never changes its source: an output naming it (itself, a link to it,
// another hard link of it) cannot be created, and the source stays as it was.
TEST(LibraryRotate, OutputNamingTheSourceIsRefused) {
  Scratch dir;
  const std::string source = dir / "source.jpg";
  ASSERT_EQ(createWithLibrary(source, true), 0);
  const std::string before = readFileBytes(source);
  fs::create_symlink("source.jpg", dir / "link.jpg");
  fs::create_hard_link(source, dir / "hard.jpg");
  for (const std::string& out : {source, dir / "link.jpg", dir / "hard.jpg"}) {
    SCOPED_TRACE(out);
    NIFExifImageHandle handle;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo info;
    ASSERT_EQ(NIFEXIF_OpenByFileName(source.c_str(), &type, &info, NIFOpenModeReadOnly, &handle),
              0);
    EXPECT_EQ(NIFEXIF_RotateToFile(&handle, 1, out.c_str(), true, nullptr),
              NIFEXIF_ERR_OUTPUT_CREATE);
    NIFEXIF_Close(&handle, nullptr);
    EXPECT_TRUE(sameBytes(readFileBytes(source), before));
    EXPECT_EQ(statOf(source).st_nlink, 2u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / "link.jpg", ec), fs::path("source.jpg"));
  }
}

}  // namespace

namespace {

// A file that is a mount point of its own (a file bind-mounted over another, as containers do)
// cannot be renamed over: its content is written back into it instead.
TEST(MountedFile, IsWrittenBackInPlace) {
  Scratch dir;
  const std::string source = dir / "source.jpg";
  ASSERT_EQ(createWithLibrary(source, true), 0);
  const std::string mounted = dir / "mounted.jpg";
  const std::string behind = dir / "behind.jpg";
  fs::copy_file(source, behind);
  writeBytes(mounted, "covered");
  const std::string reference = dir / "reference.jpg";
  ASSERT_EQ(runNifexif({"rotate", "--rotation", "1", source, reference}).status, 0);
  std::vector<std::string> all = {
      "-m", "sh", "-c", "mount --bind \"$1\" \"$2\" || exit 125; shift 2; exec \"$@\"", "sh",
      behind, mounted, ovtest::nifexifPath(), "rotate", "--rotation", "1", source, mounted};
  if (::geteuid() != 0) all.insert(all.begin(), "-r");
  const auto r = runProgram("/usr/bin/unshare", all);
  REQUIRE_OR_SKIP(r.status != 125 && r.status != -1, "no private mount namespace for a bind mount");
  EXPECT_EQ(r.status, 0) << r.err;
  // The file that was mounted got the content; the one it covered is as it was.
  EXPECT_TRUE(sameBytes(readFileBytes(behind), readFileBytes(reference)));
  EXPECT_EQ(readFileBytes(mounted), "covered");
}

}  // namespace
