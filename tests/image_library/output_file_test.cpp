// NIFOutputFile's named temporaries (file systems without unnamed files) on every way out, and
// the signals that wait for a write-back copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "NIFOutputFile.h"

namespace fs = std::filesystem;

namespace {

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() /
            ("output_file_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::set<std::string> names() const {
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(path_)) all.insert(e.path().filename().string());
    return all;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Named temporaries for the length of a test.
struct NamedTemporaries {
  NamedTemporaries() { NIFOutputFile::useUnnamedTemporaries(false); }
  ~NamedTemporaries() { NIFOutputFile::useUnnamedTemporaries(true); }
};

TEST(OutputFile, NamedTemporaryGoesOnEveryWayOut) {
  NamedTemporaries named;
  Folder dir;
  const std::string out = dir.file("out.jpg");
  std::ofstream(out) << "old";
  const std::set<std::string> before = dir.names();
  auto pending = [&] {
    // The temporary is there while the output is pending: the named path is the one tested.
    std::set<std::string> now = dir.names();
    EXPECT_EQ(now.size(), before.size() + 1);
    for (const std::string& n : now) {
      if (!before.count(n)) {
        EXPECT_EQ(n.rfind(".out.jpg.", 0), 0u) << n;
      }
    }
  };
  {
    NIFOutputFile f;
    ASSERT_EQ(f.open(out), 0);
    ASSERT_TRUE(f.write("new", 3));
    pending();
    f.discard();
    EXPECT_EQ(dir.names(), before) << "discarded";
  }
  {
    NIFOutputFile f;
    ASSERT_EQ(f.open(out), 0);
    ASSERT_TRUE(f.write("new", 3));
    pending();
  }
  EXPECT_EQ(dir.names(), before) << "destroyed";
  EXPECT_EQ(contents(out), "old");
  {
    NIFOutputFile f;
    ASSERT_EQ(f.open(out), 0);
    ASSERT_TRUE(f.write("new", 3));
    EXPECT_EQ(f.commit(), 0);
  }
  EXPECT_EQ(dir.names(), before) << "committed";
  EXPECT_EQ(contents(out), "new");
  // Ended by a signal while pending: the handler removes it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = ::fork();
    if (pid == 0) {
      NIFOutputFile::installSignalCleanup();
      NIFOutputFile f;
      if (f.open(out) != 0 || !f.write("partial", 7)) ::_exit(1);
      ::raise(sig);
      ::_exit(2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(contents(out), "new");
  }
}

// A signal that arrives while the signals are held - in the holding thread or in another one -
// ends the process only once they are released.
TEST(OutputFile, SignalsWaitWhileHeld) {
  for (bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "another thread" : "the holding thread");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      NIFOutputFile::installSignalCleanup();
      std::atomic<bool> stop{false};
      std::atomic<bool> handled{false};
      std::atomic<pid_t> idleId{0};
      // A thread that does not hold the signals, so the process-directed one goes to it; its
      // pause() returns once the handler has run there.
      std::thread idle([&stop, &handled, &idleId] {
        idleId.store(::gettid());
        while (!stop.load()) {
          ::pause();
          handled.store(true);
        }
      });
      NIFOutputFile::holdSignals();
      if (otherThread) {
        // Sent once the thread sleeps in pause().
        while (idleId.load() == 0) std::this_thread::yield();
        const std::string stat = "/proc/self/task/" + std::to_string(idleId.load()) + "/stat";
        for (;;) {
          std::ifstream in(stat);
          std::string line;
          std::getline(in, line);
          const std::size_t close = line.rfind(')');
          if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S') {
            break;
          }
          std::this_thread::yield();
        }
        ::kill(::getpid(), SIGTERM);
        while (!handled.load()) std::this_thread::yield();
      } else {
        ::raise(SIGTERM);
      }
      // Still running: the copy would go on here.
      (void)!::write(fds[1], "held", 4);
      NIFOutputFile::releaseSignals();
      (void)!::write(fds[1], "-not-ended", 10);
      stop.store(true);
      ::_exit(3);
    }
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    std::string said;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, "held");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

}  // namespace
