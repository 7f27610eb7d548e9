#pragma once
// Runs the stand-in gallery service (gallery-service, from the build's bin folder or
// $OV_GALLERY_SERVICE) on 127.0.0.1 port 0 with a throwaway data folder, and talks to its
// test-scripting interface.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace ovtest {

class GalleryServiceProcess {
 public:
  // The program to run: $OV_GALLERY_SERVICE when set, else gallery-service beside the tests.
  static std::string binary();
  // Whether that program exists (tests skip when it is not built).
  static bool available();

  // Starts the service with --enable-test-scripting and `extraArguments`, and waits (at most
  // 20 s) for its "listening:" and "locator:" lines. Check started() (and error()) before use.
  explicit GalleryServiceProcess(std::vector<std::string> extraArguments = {});
  // Stops the service if it still runs.
  ~GalleryServiceProcess();
  GalleryServiceProcess(const GalleryServiceProcess&) = delete;
  GalleryServiceProcess& operator=(const GalleryServiceProcess&) = delete;

  bool started() const { return !locator_.empty(); }
  // Why it did not start, with what the service printed.
  const std::string& error() const { return error_; }

  // SIGTERM, then SIGKILL when it has not ended after a 3 s grace. Safe to call twice.
  void stop();

  // The "locator:" address, e.g. "http://127.0.0.1:PORT/xmi/locator".
  const std::string& locator() const { return locator_; }
  // "http://127.0.0.1:PORT"
  const std::string& baseUrl() const { return baseUrl_; }
  int port() const { return port_; }
  // The service's data folder and the file its standard output and error go to.
  std::string dataDir() const { return root_.file("data"); }
  std::string logFile() const { return root_.file("service.log"); }
  std::string output() const { return readText(logFile()).value_or(""); }
  // The service's output when it holds a sanitizer report (a fault found by an ASan/UBSan
  // build), else empty. Reports of leaks are printed at exit, so ask after stop().
  std::string sanitizerReport() const;

  struct CommandResult {
    int exitCode = -1;   // -1: did not start, did not end within 20 s, or ended on a signal
    std::string output;  // standard output and error
  };
  // `gallery-service add-account EMAIL --password-stdin --data <dataDir>`, the password and a
  // line break on its standard input.
  CommandResult addAccount(const std::string& email, const std::string& password) const;

  // One exchange with the service over a fresh connection; status 0 when there was no answer.
  struct Reply {
    int status = 0;
    std::string body;
    bool ok() const { return status == 200; }
  };
  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const std::string& jsonBody) const;

  // Whether the service serves its test interface (builds without test hooks answer 403).
  bool scriptingEnabled() const;
  // Queues scripted replies (one JSON object or an array of them); ok() when the service took
  // them, else the body says why.
  Reply script(const std::string& json) const;
  // Drops every queued scripted reply.
  Reply resetScripts() const;
  // Makes every session on the service time out, as if unused for too long.
  Reply expireSessions() const;
  // The last `count` requests the service received (a JSON array as text; empty on failure).
  std::string recorded(int count = 16) const;

 private:
  TempDir root_;
  pid_t pid_ = -1;
  std::string locator_;
  std::string baseUrl_;
  int port_ = 0;
  std::string error_;
};

}  // namespace ovtest
