#pragma once
// Runs the built nifexif program without a shell and collects what it prints.
//
// Header-only.

#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovtest {

struct ToolResult {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The user the permission cases run as when the tests run as root (root reads any file).
inline constexpr uid_t kUnprivilegedId = 65534;

// A copy of `program` that kUnprivilegedId can run: the build tree may lie in a folder only root
// enters (a clone in root's home), so the program is copied once per test process into a folder
// of its own under the temporary folder (mode 0755), removed when the process ends. Empty when
// the copy cannot be made.
inline std::string unprivilegedCopyOf(const std::string& program) {
  struct Copies {
    std::map<std::string, std::string> byProgram;
    std::filesystem::path dir;
    ~Copies() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static Copies copies;
  if (auto found = copies.byProgram.find(program); found != copies.byProgram.end()) {
    return found->second;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  if (copies.dir.empty()) {
    std::string pattern = (fs::temp_directory_path(ec) / "ov-tool-copy-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return {};
    copies.dir = pattern;
    if (::chmod(copies.dir.c_str(), 0755) != 0) return {};
  }
  // The helpers a program starts from its own folder (nifexif-convert beside nifexif) go along.
  const fs::path source(program);
  const std::string name = source.filename().string();
  std::vector<fs::path> files{source};
  for (const auto& entry : fs::directory_iterator(source.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(name + "-", 0) == 0) files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    const fs::path copy = copies.dir / file.filename();
    if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec) ||
        ::chmod(copy.c_str(), 0755) != 0) {
      return {};
    }
  }
  return copies.byProgram[program] = (copies.dir / name).string();
}

// Runs `program` with `args` (passed as they are). asUnprivileged: as kUnprivilegedId, from a
// copy that user can reach, when the test runs as root.
inline ToolResult runProgram(const std::string& program, const std::vector<std::string>& args,
                             bool asUnprivileged = false) {
  ToolResult r;
  const bool dropPrivileges = asUnprivileged && ::geteuid() == 0;
  const std::string runnable = dropPrivileges ? unprivilegedCopyOf(program) : program;
  if (runnable.empty()) {
    r.err = "cannot copy " + program + " where an unprivileged user can run it";
    return r;
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0) return r;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return r;
  }
  std::vector<std::string> all = {runnable};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (dropPrivileges) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
          ::setuid(kUnprivilegedId) != 0) {
        ::_exit(126);
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int w = 0;
  ::waitpid(pid, &w, 0);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

inline std::string nifexifPath() { return (std::filesystem::path(OV_BIN_DIR) / "nifexif").string(); }

inline ToolResult runNifexif(const std::vector<std::string>& args, bool asUnprivileged = false) {
  return runProgram(nifexifPath(), args, asUnprivileged);
}

inline std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder.
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

}  // namespace ovtest
