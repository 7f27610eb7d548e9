// Shared pieces of the client's tests: a recording handler, a scripted loopback server that
// answers with a successful reply unless told otherwise, a URL dictionary pointing at it, running
// the loop until a report arrives or nothing is left to happen, fixture files in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/TestEnv.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "Platform/Ascii.h"
#include "Platform/RunLoop.h"

namespace ovtest {

// A reply to a request, as the service sends it.
inline ScriptedAction replyWith(const std::string& body, int status = 200) {
  return ScriptedAction::reply(status, body, "text/xml");
}
// Holds the request without answering (until the server stops).
inline ScriptedAction stallForever() { return ScriptedAction::stall(120); }

// The scripted server with a successful reply as its default answer.
class ReplyServer : public ScriptedServer {
 public:
  ReplyServer() { setDefault(replyWith("<reply><status>success</status></reply>")); }
  void setDefaultReply(const std::string& body) { setDefault(replyWith(body)); }
  size_t requestCount() const { return requests().size(); }
};

// Parts of a received request.
inline std::string requestMethod(const ReceivedRequest& r) {
  return r.requestLine.substr(0, r.requestLine.find(' '));
}
inline std::string requestTarget(const ReceivedRequest& r) {
  const size_t from = r.requestLine.find(' ') + 1;
  return r.requestLine.substr(from, r.requestLine.find(' ', from) - from);
}
// A header's value (any case of the name); empty when absent.
inline std::string requestHeader(const ReceivedRequest& r, const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(Platform::asciiLower(c));
  const auto it = r.headers.find(lower);
  return it == r.headers.end() ? std::string() : it->second;
}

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
inline OVURLDictionary urlsFor(const ScriptedServer& server) {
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

// Runs the current loop until nothing more can happen on its own: the client has no request
// pending and the loop has no queued work and no timer due. Checks that a report did not come
// twice, or that nothing else was sent, look after this.
inline bool runUntilSettled(const OVLumzaUpload& client, double seconds = 10) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  loop.runFor(seconds, [&] { return !client.postIsPending() && loop.isIdle(); });
  return !client.postIsPending() && loop.isIdle();
}

// Runs the current loop until it has no queued work and no timer due (for a check that a client
// that is gone, or never posted, sends and reports nothing).
inline bool runUntilIdle(double seconds = 10) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  loop.runFor(seconds, [&] { return loop.isIdle(); });
  return loop.isIdle();
}

// Runs the current loop until the server has seen `n` requests.
inline bool runUntilRequests(const ScriptedServer& server, size_t n, double seconds = 15) {
  Platform::RunLoop::current().runFor(seconds, [&] { return server.requests().size() >= n; });
  return server.requests().size() >= n;
}

// A temporary folder removed at the end of the test; while it lives it is also the per-user
// temporary folder ($TMPDIR) and the configuration folder ($XDG_CONFIG_HOME), so that nothing is
// read from or written to the user's own places.
class ScratchDir {
 public:
  const std::string& path() const { return dir_.path(); }
  // Writes a file in the folder and returns its path.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = dir_.file(name);
    EXPECT_TRUE(writeText(p, content)) << p;
    return p;
  }

 private:
  TempDir dir_;
  ScopedEnv tmp_{"TMPDIR", dir_.path().c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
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
