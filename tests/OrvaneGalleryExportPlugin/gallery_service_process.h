// Runs the stand-in gallery service (gallery-service from the build's bin folder) on loopback for
// one test fixture, with a throwaway data folder, and talks to its test-scripting interface.
//
// Kept only for tests/gallery-export, which includes this folder and does not link
// ov_test_support yet; every other test uses ovtest::GalleryServiceProcess
// (support/GalleryServiceProcess.h). Remove this file once gallery-export has moved over.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "ov_test_env.h"

extern char** environ;

namespace ovsupport {

class GalleryServiceProcess {
 public:
  // Starts the service; check started() (and error()) before use.
  explicit GalleryServiceProcess(std::vector<std::string> extraArguments = {}) {
    const std::string binary = std::string(OV_BIN_DIR) + "/gallery-service";
    if (!std::filesystem::exists(binary)) {
      error_ = "gallery-service is not built (" + binary + ")";
      return;
    }
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--data", data_.path(),
                                     "--enable-test-scripting"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      error_ = "cannot start gallery-service";
      return;
    }
    // Wait (at most 20 s) for the "locator: URL" line.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      const auto at = text.find("locator: ");
      if (at != std::string::npos) {
        const auto end = text.find('\n', at);
        if (end != std::string::npos) {
          locator_ = text.substr(at + 9, end - at - 9);
          break;
        }
      }
    }
    ::close(out[0]);
    if (locator_.empty()) error_ = "gallery-service printed no locator line: " + text;
  }

  ~GalleryServiceProcess() {
    if (pid_ > 0) {
      // A clean stop first; idle keep-alive connections can hold the service for a while, and its
      // data folder is thrown away anyway, so it is killed after a short grace period.
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 20; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(50 * 1000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  GalleryServiceProcess(const GalleryServiceProcess&) = delete;
  GalleryServiceProcess& operator=(const GalleryServiceProcess&) = delete;

  bool started() const { return !locator_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& locator() const { return locator_; }
  // "http://127.0.0.1:PORT"
  std::string baseUrl() const {
    const auto at = locator_.find("/xmi");
    return at == std::string::npos ? locator_ : locator_.substr(0, at);
  }
  int port() const {
    const auto colon = baseUrl().rfind(':');
    return std::stoi(baseUrl().substr(colon + 1));
  }

  // Queues a scripted reply (JSON object text); true when the service took it.
  bool script(const std::string& json) {
    httplib::Client client("127.0.0.1", port());
    const auto res = client.Post("/_test/script", json, "application/json");
    return res && res->status == 200;
  }
  bool resetScripts() {
    httplib::Client client("127.0.0.1", port());
    const auto res = client.Post("/_test/reset", "", "application/json");
    return res && res->status == 200;
  }
  // The last `count` XMI requests the service received (JSON text).
  std::string recorded(int count = 16) {
    httplib::Client client("127.0.0.1", port());
    const auto res = client.Get(("/_test/requests?last=" + std::to_string(count)).c_str());
    return res ? res->body : std::string();
  }

 private:
  TempDir data_;
  pid_t pid_ = -1;
  std::string locator_;
  std::string error_;
};

}  // namespace ovsupport
