#pragma once
// A raw TCP server on 127.0.0.1 (port 0) that answers HTTP requests with scripted behaviour:
// a canned reply, a connection reset, a close without reply, a stall, a truncated reply. Each
// request takes the next queued action, or the default action when the queue is empty.
// Connections are served on their own threads; keep-alive is honoured for complete replies.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovtest {

struct ScriptedAction {
  enum class Kind {
    Reply,              // send `response`; keep the connection unless it says close
    Reset,              // abort the connection with a TCP reset
    CloseWithoutReply,  // close cleanly without sending anything
    Stall,              // send `response` (may be empty), then hold the connection silent
    Truncate,           // send `response`, then close (pair with a longer Content-Length)
    ReplyThenReset,     // send `response`, then abort with a reset (a proxy that will not read a body)
  };
  Kind kind = Kind::Reply;
  std::string response;
  double stallSeconds = 30;  // Stall: how long to hold before closing (the server's stop ends it early)
  bool readBody = true;      // read the request body (Content-Length) before acting

  static ScriptedAction reply(int status, const std::string& body,
                              const std::string& contentType = "text/xml; charset=utf-8");
  static ScriptedAction reset(bool readBody = true);
  static ScriptedAction closeWithoutReply();
  static ScriptedAction stall(double seconds, std::string partial = {});
  // A 200 reply whose Content-Length claims `claimed` bytes but only `body` is sent.
  static ScriptedAction truncate(const std::string& body, std::size_t claimed);
  // Sends `response` without reading the request body, then resets the connection.
  static ScriptedAction replyThenReset(std::string response);
};

struct ReceivedRequest {
  std::string requestLine;  // "POST /path HTTP/1.1"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A complete HTTP/1.1 response with Content-Length.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

  void push(ScriptedAction action);
  void setDefault(ScriptedAction action);

  std::vector<ReceivedRequest> requests() const;
  // Whether requests() keeps each body (default true); benchmarks turn it off to keep memory flat.
  void setKeepBodies(bool keep);
  int connectionCount() const;

  // Closes the listener and every connection, and joins the threads (also done by the destructor).
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  ScriptedAction nextAction();

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  bool keepBodies_ = true;
  std::deque<ScriptedAction> queue_;
  ScriptedAction default_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> openFds_;
  int connections_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

}  // namespace ovtest
