/*
 * Runs the gallery-service binary as a child process and talks to it over HTTP on the loopback
 * address. The constructor spawns it with its output sent to a log file, then polls output() until
 * both the listening and the locator line have appeared; a failure leaves a message in error_
 * instead of throwing. After that, get() and post() carry the requests, and the scripting and
 * session calls are thin wrappers that use /_test/ paths. stop(), which the destructor also calls,
 * ends the child and reaps it.
 */
#include "support/GalleryServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <httplib.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace ovtest {
namespace {

using Clock = std::chrono::steady_clock;

// The rest of the first complete line of `text` that starts with `prefix`.
std::optional<std::string> lineValue(const std::string& text, const std::string& prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    if (text.compare(at, prefix.size(), prefix) == 0) {
      return text.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Starts `args` with standard input from `stdinFd` (or /dev/null when negative) and standard
// output and error written to `logPath` (emptied first). The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, const std::string& logPath) {
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return -1;
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the spawn call. The first entry is also the
  // program's path, and posix_spawn does not search PATH for it.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The duplicates made by dup2 do not carry O_CLOEXEC, so the child keeps descriptors 1 and 2
  // while the original log descriptor closes on exec.
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  // posix_spawn returns its error number directly, so the result is tested here and errno is not
  // consulted.
  return rc == 0 ? pid : -1;
}

// Waits for `pid` to end until `deadline`; its wait status, or nothing when it still runs.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;  // not our child any more
    // The deadline is checked after waitpid, so even a deadline that has already passed gets one
    // non-blocking look at the child.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Waits without a limit, which is fine after SIGKILL, and starts again only when a signal
  // interrupts the wait.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

std::string GalleryServiceProcess::binary() {
  // A variable that is set but empty counts as unset, and the built binary is used.
  if (const char* other = std::getenv("OV_GALLERY_SERVICE"); other && *other) return other;
  return std::string(OV_BIN_DIR) + "/gallery-service";
}

bool GalleryServiceProcess::available() {
  // The error_code overload turns a file system error into false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(binary(), ec);
}

GalleryServiceProcess::GalleryServiceProcess(std::vector<std::string> extraArguments) {
  const std::string program = binary();
  if (!available()) {
    error_ = "gallery-service is not built (" + program + ")";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dataDir(), ec);
  // Port 0 makes the system choose a free port, so services of parallel tests do not collide; the
  // real port is read from the output below.
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--data", dataDir(),
                                   "--enable-test-scripting"};
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  pid_ = spawn(args, -1, logFile());
  if (pid_ <= 0) {
    pid_ = -1;
    error_ = "cannot start " + program;
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = output();
    const auto listening = lineValue(text, "listening: ");
    const auto locator = lineValue(text, "locator: ");
    // Both lines are needed. Since lineValue ignores a line without its newline, a half-written
    // address is never parsed.
    if (listening && locator) {
      // Takes the last colon, so one in a scheme prefix does no harm. An address ending in
      // ":40123" gives port 40123; one ending in ":40123/" is refused, because from_chars stops
      // before the slash and `end` differs from `last`.
      const auto colon = listening->rfind(':');
      int port = 0;
      const char* first = listening->data() + (colon == std::string::npos ? 0 : colon + 1);
      const char* last = listening->data() + listening->size();
      const auto [end, err] = std::from_chars(first, last, port);
      if (colon == std::string::npos || err != std::errc() || end != last || port <= 0) {
        error_ = "gallery-service printed an odd address \"" + *listening + "\":\n" + text;
        stop();
        return;
      }
      baseUrl_ = *listening;
      port_ = port;
      locator_ = *locator;
      return;
    }
    // A deadline of now makes this a single poll. The child has been reaped at this point, so pid_
    // is cleared to keep stop() from signalling a pid the system may have reused.
    if (const auto status = waitUntil(pid_, Clock::now())) {
      pid_ = -1;
      error_ = "gallery-service ended early (" + describeStatus(*status) + "):\n" + text;
      return;
    }
    if (Clock::now() >= deadline) {
      error_ = "gallery-service printed no address within 20 s:\n" + text;
      stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

GalleryServiceProcess::~GalleryServiceProcess() { stop(); }

void GalleryServiceProcess::stop() {
  if (pid_ <= 0) return;
  // The service ends promptly on SIGTERM (within 2 s; idle connections are closed at once); a
  // service still running after the grace is killed, its data folder is thrown away anyway.
  ::kill(pid_, SIGTERM);
  if (!waitUntil(pid_, Clock::now() + std::chrono::seconds(3))) killAndReap(pid_);
  pid_ = -1;
}

std::string GalleryServiceProcess::sanitizerReport() const {
  const std::string text = output();
  // One match is enough to return the whole output, so the stack trace around it is kept; no match
  // gives an empty string.
  for (const char* fault : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    if (text.find(fault) != std::string::npos) return text;
  }
  return {};
}

GalleryServiceProcess::CommandResult GalleryServiceProcess::addAccount(const std::string& email,
                                                                      const std::string& password) const {
  CommandResult result;
  int in[2];
  // O_CLOEXEC keeps both pipe ends from leaking into children; only the copy made for standard
  // input survives the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  // The line fits in the pipe's buffer: written before the child starts, it cannot block, and the
  // child sees its end once this side is closed.
  const std::string line = password + "\n";
  // A short write counts as a failure, and the command is then not started at all.
  const bool written = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(in[1]);
  const std::string log = root_.file("add-account.log");
  const pid_t pid = written ? spawn({binary(), "add-account", email, "--password-stdin", "--data", dataDir()},
                                    in[0], log)
                            : -1;
  ::close(in[0]);
  if (pid <= 0) return result;
  const auto status = waitUntil(pid, Clock::now() + std::chrono::seconds(20));
  if (!status) killAndReap(pid);
  result.output = readText(log).value_or("");
  // After a timeout or a death by signal, exitCode keeps its initial value; the output is filled
  // in either way.
  if (status && WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
  return result;
}

GalleryServiceProcess::Reply GalleryServiceProcess::get(const std::string& path) const {
  Reply reply;
  if (port_ <= 0) return reply;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  // An HTTP error status still counts as a result and is passed on. Only a transport failure, such
  // as a refused connection or a timeout, leaves the reply at its defaults.
  if (const auto res = client.Get(path.c_str())) reply = {res->status, res->body};
  return reply;
}

GalleryServiceProcess::Reply GalleryServiceProcess::post(const std::string& path,
                                                         const std::string& jsonBody) const {
  Reply reply;
  if (port_ <= 0) return reply;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  if (const auto res = client.Post(path.c_str(), jsonBody, "application/json")) {
    reply = {res->status, res->body};
  }
  return reply;
}

bool GalleryServiceProcess::scriptingEnabled() const { return get("/_test/requests?last=1").ok(); }

GalleryServiceProcess::Reply GalleryServiceProcess::script(const std::string& json) const {
  return post("/_test/script", json);
}

GalleryServiceProcess::Reply GalleryServiceProcess::resetScripts() const { return post("/_test/reset", ""); }

GalleryServiceProcess::Reply GalleryServiceProcess::expireSessions() const {
  return post("/_test/expire-sessions", "{}");
}

std::string GalleryServiceProcess::recorded(int count) const {
  const Reply reply = get("/_test/requests?last=" + std::to_string(count));
  // A status other than 200 yields an empty string, so a caller cannot tell it from an empty body.
  return reply.status == 200 ? reply.body : std::string();
}

}  // namespace ovtest
