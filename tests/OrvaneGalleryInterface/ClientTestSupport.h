// Shared pieces of the client's tests: a recording handler, a URL dictionary pointing at a
// loopback server, running the loop until a report arrives, fixture files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "OVLumzaUpload.h"
#include "Platform/RunLoop.h"

namespace ovtest {

struct ProgressCall {
  int32_t percent;
  bool done;
  OVUploadItemRef which;
  OVUploadItemRef next;
};

class RecordingHandler : public OVLumzaCallbackHandler {
 public:
  std::vector<std::pair<int32_t, int32_t>> completions;
  std::vector<ProgressCall> progress;
  // Answer to the n-th progress call (1-based); go on when unset.
  std::function<bool(size_t)> answer;
  // Run inside completeOperation, after recording.
  std::function<void(int32_t, int32_t)> onComplete;

  void completeOperation(int32_t operation, int32_t status) override {
    completions.emplace_back(operation, status);
    if (onComplete) onComplete(operation, status);
  }
  bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& which,
                       const OVUploadItemRef& next) override {
    progress.push_back({percent, done, which, next});
    return answer ? answer(progress.size()) : true;
  }
};

// Every request family at its own path of the server, so that tests see which key was used.
inline OVURLDictionary urlsFor(const LoopbackServer& server) {
  return {
      {kPartnerLoginXMI_URLString, server.url("/login")},
      {kPartnerQueryXMI_URLString, server.url("/query")},
      {kPartnerUploadXMI_URLString, server.url("/upload")},
      {kPartnerConfigXMI_URLString, server.url("/config")},
      {kPartnerServiceLocatorXMI_URLString_KEY, server.url("/locator")},
  };
}

// Runs the current loop until the handler has `n` completions (at most `seconds` real time).
inline bool runUntilCompletions(const RecordingHandler& handler, size_t n, double seconds = 15) {
  Platform::RunLoop::current().runFor(seconds, [&] { return handler.completions.size() >= n; });
  return handler.completions.size() >= n;
}

// Runs the current loop until the server has seen `n` requests.
inline bool runUntilRequests(const LoopbackServer& server, size_t n, double seconds = 15) {
  Platform::RunLoop::current().runFor(seconds, [&] { return server.requestCount() >= n; });
  return server.requestCount() >= n;
}

// A temporary folder removed at the end of the test; while it lives it is also the per-user
// temporary folder ($TMPDIR) and the configuration folder ($XDG_CONFIG_HOME), so that nothing is
// read from or written to the user's own places.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/ov-client-test-XXXXXX";
    path_ = ::mkdtemp(templ);
    const char* old = ::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", path_.c_str(), 1);
    const char* oldConfig = ::getenv("XDG_CONFIG_HOME");
    hadConfig_ = oldConfig != nullptr;
    if (oldConfig) oldConfig_ = oldConfig;
    ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~ScratchDir() {
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (hadConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
  std::string oldTmp_;
  bool hadTmp_ = false;
  std::string oldConfig_;
  bool hadConfig_ = false;
};

inline const std::string kMultipartHead =
    "--<<boundary>>\r\n"
    "Content-Disposition: form-data; name=\"lumza_xml\"\r\n"
    "Content-Type: application/xml; charset=UTF-8\r\n"
    "\r\n";
inline const std::string kMultipartTail = "\r\n--<<boundary>>--\r\n";

// The body the client must send for a document and optionally one file.
inline std::string expectedBody(const std::string& document, const std::string& fileName = "",
                                const std::string& fileBytes = "", bool withFile = false) {
  std::string body = kMultipartHead + document;
  if (withFile) {
    body += "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"" +
            fileName + "\"\r\n\r\n" + fileBytes;
  }
  return body + kMultipartTail;
}

// A successful reply carrying the given elements.
inline std::string okReply(const std::string& inner = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>success</status>" + inner +
         "</reply>";
}
inline std::string failReply(const std::string& status, const std::string& inner = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>" + status + "</status>" +
         inner + "</reply>";
}

}  // namespace ovtest
