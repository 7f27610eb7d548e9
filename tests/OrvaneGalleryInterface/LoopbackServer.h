// A scripted HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the client's tests.
// It records every request it receives byte for byte and answers each from a queue of actions:
// a reply, a connection reset, a stall, or a close without reply. Connections are kept alive
// between requests; each connection has its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovtest {

// Test code scripts LoopbackServer with ServerActions and reads back what arrived as
// RecordedRequests. The constructor binds a socket, learns its port and starts an accept loop that
// gives each connection to a worker. A worker gathers bytes until the headers and the
// Content-Length body are complete, then stores the request and takes one action under the shared
// mutex, wakes waiters and carries the action out. An action must therefore be queued before the
// request it is meant for is complete. Both loops poll in 50 ms steps so that the destructor's
// stop flag is noticed and the threads can be joined.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string headerBlock;  // request line and header lines, as received
  std::string body;

  // Value of a header field (case-insensitive name); empty when absent.
  std::string header(const std::string& name) const {
    // Starting at the first CRLF skips the request line. The block keeps its final CRLF, so the
    // loop ends once pos + 2 reaches the size.
    size_t pos = headerBlock.find("\r\n");
    while (pos != std::string::npos && pos + 2 < headerBlock.size()) {
      const size_t end = headerBlock.find("\r\n", pos + 2);
      const std::string line = headerBlock.substr(pos + 2, end - pos - 2);
      const size_t colon = line.find(':');
      // Requiring equal lengths makes the whole name match: "Content-Length" (14) is not found in
      // "Content-Length-X: 5", whose colon is at 16.
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return {};
  }
};

struct ServerAction {
  enum Kind { Reply, Reset, Stall, CloseWithoutReply, RawBytes };
  Kind kind = Reply;
  int status = 200;
  std::string body;
  std::string raw;  // RawBytes: sent as they stand, then the connection is closed

  static ServerAction reply(std::string body, int status = 200) {
    ServerAction a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  // These braces fill kind, status, body and raw by position, so reordering the fields would break
  // them. Status is read for Reply only, hence the 0.
  static ServerAction reset() { return {Reset, 0, {}, {}}; }
  static ServerAction stall() { return {Stall, 0, {}, {}}; }
  static ServerAction closeWithoutReply() { return {CloseWithoutReply, 0, {}, {}}; }
  static ServerAction rawBytes(std::string bytes) { return {RawBytes, 0, {}, std::move(bytes)}; }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    // Binding to port 0 leaves the number unknown until it is read back here. It is set before the
    // thread starts and not written again, so port() and url() take no lock.
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    // The accepting thread goes first, because it may still add to workers_ until it has ended.
    // The listening socket is closed last, since that thread polls it.
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/xmi") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Actions for the next requests, in order; when the queue is empty every request gets a reply
  // with the default body.
  void enqueue(ServerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
  }
  void setDefaultReply(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultBody_ = std::move(body);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  // Together with requestCount() this shows connection reuse: three requests over one kept-alive
  // connection give 3 and 1.
  size_t connectionCount() const { return connections_.load(); }
  // Waits (real time) until `n` requests have arrived; false after `seconds`.
  bool waitForRequests(size_t n, double seconds = 10) const {
    // The count runs from construction, not from this call: after two requests, waiting for one
    // more needs n = 3. If enough have already arrived, it returns at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return requests_.size() >= n; });
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // The worker owns fd from here and closes it on each of its exits. Finished threads stay in
      // the vector until the destructor joins them.
      workers_.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  // Reads from fd until `buffer` holds `n` bytes; false on end, error or stop.
  bool fill(int fd, std::string* buffer, size_t n) {
    char chunk[65536];
    // `n` is a total size, not an increment, so callers pass size() + 1 to wait for any new data.
    // A read may overshoot `n`; the surplus stays in the buffer.
    while (buffer->size() < n) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (stopping_) return false;
      if (r <= 0) continue;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer->append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  void serveConnection(int fd) {
    // Kept across requests, because one read can bring the end of one request and the start of the
    // next.
    std::string buffer;
    for (;;) {
      size_t headerEnd;
      while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd, &buffer, buffer.size() + 1)) {
          ::close(fd);
          return;
        }
      }
      RecordedRequest request;
      // For "GET / HTTP/1.1", CRLF, "A: b" and a blank line, headerEnd is 20: the block is 22
      // bytes with its last CRLF, and the body starts at 24.
      request.headerBlock = buffer.substr(0, headerEnd + 2);
      const size_t sp1 = request.headerBlock.find(' ');
      const size_t sp2 = request.headerBlock.find(' ', sp1 + 1);
      request.method = request.headerBlock.substr(0, sp1);
      // With "GET /xmi HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
      // 4, "/xmi".
      request.target = request.headerBlock.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string lengthText = request.header("Content-Length");
      const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
      if (!fill(fd, &buffer, headerEnd + 4 + length)) {
        ::close(fd);
        return;
      }
      request.body = buffer.substr(headerEnd + 4, length);
      buffer.erase(0, headerEnd + 4 + length);

      ServerAction action;
      {
        // Recording and taking the action under one lock keeps both in the same order when several
        // connections are active.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (!actions_.empty()) {
          action = std::move(actions_.front());
          actions_.pop_front();
        } else {
          action = ServerAction::reply(defaultBody_);
        }
      }
      // Sent before the action runs, so waitForRequests() returns even for a request that is then
      // stalled.
      arrived_.notify_all();
      switch (action.kind) {
        case ServerAction::Reply: {
          const std::string head = "HTTP/1.1 " + std::to_string(action.status) + " " +
                                   (action.status == 200 ? "OK" : "Status") +
                                   "\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(action.body.size()) + "\r\n\r\n";
          const std::string all = head + action.body;
          // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
          // could end the test process.
          if (::send(fd, all.data(), all.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            return;
          }
          break;
        }
        case ServerAction::Reset: {
          // Lingering on with a zero timeout makes close() send a reset instead of an orderly end
          // of stream.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(fd);
          return;
        }
        case ServerAction::Stall: {
          std::string ignored;
          // Whatever the client still sends is read and dropped, so this ends only when the client
          // goes away or the server stops.
          while (!stopping_ && fill(fd, &ignored, ignored.size() + 1)) {
          }
          ::close(fd);
          return;
        }
        case ServerAction::CloseWithoutReply:
          ::close(fd);
          return;
        case ServerAction::RawBytes:
          ::send(fd, action.raw.data(), action.raw.size(), MSG_NOSIGNAL);
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
          return;
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accepting thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<ServerAction> actions_;
  std::string defaultBody_ = "<reply><status>success</status></reply>";
  std::vector<RecordedRequest> requests_;
};

}  // namespace ovtest
