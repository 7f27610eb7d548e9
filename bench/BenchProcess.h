// Child processes for the benchmarks: a program run to its end with some standard input, and
// gallery-service on loopback for the length of a scope. Failures end the benchmark with a message
// (bench::die), since a figure measured after one would mean nothing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" char** environ;

namespace bench {

// The program's name in messages; set it first thing in main().
inline std::string& programName() {
  static std::string name = "bench";
  return name;
}

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", programName().c_str(), why.c_str());
  std::exit(1);
}

// Runs argv (searched in PATH) with `stdinText` on its standard input and waits; its exit status
// (128 when it did not exit normally). `quiet`: its standard output goes to /dev/null.
inline int runAndWait(const std::vector<std::string>& argv, const std::string& stdinText = {},
                      bool quiet = false) {
  int in[2];
  if (pipe(in) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    if (quiet) {
      if (FILE* devNull = std::fopen("/dev/null", "w")) dup2(fileno(devNull), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!stdinText.empty() && write(in[1], stdinText.data(), stdinText.size()) < 0) {
    die("cannot write to the child");
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Starts argv (searched in PATH, no shell) with its output and errors discarded; its process id,
// or -1 when it could not be started. The caller waits for it.
inline pid_t spawnQuiet(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// gallery-service on 127.0.0.1 (a free port) with its data in `data`, stopped by the destructor.
class Service {
 public:
  // `extra`: further options for the service (e.g. size limits).
  Service(const std::string& binary, const std::string& data, int threads,
          const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      // A benchmark that ends early (die()) runs no destructor: the service goes with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {binary,      "--listen", "127.0.0.1:0",
                                       "--data",    data,       "--threads",
                                       std::to_string(threads)};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    while (out_ && fgets(line, sizeof line, out_)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.rfind("listening: ", 0) == 0) base_ = l.substr(11);
      if (l.rfind("locator: ", 0) == 0) {
        locator_ = l.substr(9);
        break;
      }
    }
    if (base_.empty() || locator_.empty()) die("gallery-service did not start");
  }
  ~Service() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    if (out_) fclose(out_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& base() const { return base_; }
  const std::string& locator() const { return locator_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string base_;
  std::string locator_;
};

}  // namespace bench
