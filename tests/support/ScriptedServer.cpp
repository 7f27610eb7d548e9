/*
 * A raw-socket HTTP server that misbehaves on command: it can reply, reset, close, stall or cut a
 * body short. One thread accepts connections and starts a worker for each; a worker reads a
 * request, takes the next queued action or the default one, records the request and then carries
 * the action out. The queue, the records, the open descriptors and the stop flag are shared under
 * mutex_. Actions are used up in the order requests arrive over all connections, so tests should
 * push them before sending.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace ovtest {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length is appended after the caller's headers, so callers should not pass one
  // themselves.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

ScriptedAction ScriptedAction::reply(int status, const std::string& body, const std::string& contentType) {
  ScriptedAction a;
  a.kind = Kind::Reply;
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 407 ? "Proxy Authentication Required" : status == 500 ? "Internal Server Error" : "Status";
  a.response = httpResponse(status, reason, body, {{"Content-Type", contentType}});
  return a;
}

ScriptedAction ScriptedAction::reset(bool readBody) {
  ScriptedAction a;
  a.kind = Kind::Reset;
  a.readBody = readBody;
  return a;
}

ScriptedAction ScriptedAction::closeWithoutReply() {
  ScriptedAction a;
  a.kind = Kind::CloseWithoutReply;
  return a;
}

ScriptedAction ScriptedAction::stall(double seconds, std::string partial) {
  ScriptedAction a;
  a.kind = Kind::Stall;
  a.stallSeconds = seconds;
  a.response = std::move(partial);
  return a;
}

// `claimed` is meant to exceed the body's size: with 10 bytes of body and 100 claimed, the client
// still expects 90 bytes when the connection closes.
ScriptedAction ScriptedAction::truncate(const std::string& body, std::size_t claimed) {
  ScriptedAction a;
  a.kind = Kind::Truncate;
  a.response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(claimed) +
               "\r\n\r\n" + body;
  return a;
}

ScriptedAction ScriptedAction::replyThenReset(std::string response) {
  ScriptedAction a;
  a.kind = Kind::ReplyThenReset;
  a.response = std::move(response);
  // The reply goes out without the request body having been read, so a client can receive an
  // answer while it is still uploading.
  a.readBody = false;
  return a;
}

ScriptedServer::ScriptedServer() {
  default_ = ScriptedAction::reply(200, "ok");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the port it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and the port is known. Clients can connect as soon
  // as the constructor returns.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::push(ScriptedAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(action));
}

void ScriptedServer::setDefault(ScriptedAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(action);
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedServer::setKeepBodies(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepBodies_ = keep;
}

int ScriptedServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

ScriptedAction ScriptedServer::nextAction() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The default is copied and stays in place, so it answers any number of requests once the queue
  // is empty.
  if (queue_.empty()) return default_;
  ScriptedAction a = std::move(queue_.front());
  queue_.pop_front();
  return a;
}

void ScriptedServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call, such as the destructor's after an explicit stop(), return at once.
    if (stopping_ && listenFd_ < 0) return;
    stopping_ = true;
    // Shutdown wakes workers blocked in recv or send but leaves the descriptors open, since each
    // worker closes its own.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes workers in a stall, which would otherwise sleep out their full time before they could be
  // joined.
  stopped_.notify_all();
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
  }
  // The accept thread must end first: it uses listenFd_ and adds to workers_, so closing the one
  // and walking the other are only sound after this join. mutex_ is not held here, because the
  // threads need it to finish.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ regularly even when no client connects.
    int r = ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker has been stored, so the new thread cannot remove its descriptor from
    // openFds_ before it has been added.
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  // Bytes received but not yet used. It lives across requests, because one recv can bring a head
  // together with its body or with the start of the next request.
  std::string pending;
  bool keep = true;
  while (keep) {
    // Read one request head.
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        keep = false;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!keep) break;
    ReceivedRequest req;
    std::string head = pending.substr(0, headEnd);
    // The extra 4 bytes are the blank line's "\r\n\r\n"; what remains is the body or a following
    // request.
    pending.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    req.requestLine = head.substr(0, lineEnd);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        // Strips leading spaces. For a value of spaces only the search gives npos, which erases
        // all of it.
        v.erase(0, v.find_first_not_of(' '));
        // Names are stored in lower case, so lookups must use lower case too. A repeated header
        // keeps its last value.
        req.headers[lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    // Chosen before the body is read, because the action decides whether to read it. Each parsed
    // request head uses up one action, even if its body never arrives in full.
    ScriptedAction action = nextAction();
    // Without a Content-Length header the body counts as empty; chunked bodies are not decoded.
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    if (action.readBody) {
      while (pending.size() < length) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      // If the client closes early, only what arrived is recorded: 4 bytes of a declared 10 give a
      // body of 4.
      req.body = pending.substr(0, std::min(length, pending.size()));
      pending.erase(0, req.body.size());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!keepBodies_) std::string().swap(req.body);
      // Recorded before the action runs, so a test that has seen the reply finds its request in
      // requests().
      requests_.push_back(std::move(req));
    }
    switch (action.kind) {
      case ScriptedAction::Kind::Reply:
        // The connection is kept for another request unless sending failed or the response head
        // says "Connection: close". Only the part before the blank line is searched, so the same
        // words in a body have no effect.
        keep = sendAll(fd, action.response) &&
               lower(action.response.substr(0, action.response.find("\r\n\r\n"))).find("connection: close") ==
                   std::string::npos;
        break;
      case ScriptedAction::Kind::Reset: {
        // Lingering switched on with a time of 0 makes the close at the end of this function send
        // a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        keep = false;
        break;
      }
      case ScriptedAction::Kind::CloseWithoutReply:
        keep = false;
        break;
      case ScriptedAction::Kind::Stall: {
        sendAll(fd, action.response);
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases mutex_, so other connections go on during the stall. It ends when the
        // time is up or stop() sets stopping_.
        stopped_.wait_for(lock, std::chrono::duration<double>(action.stallSeconds), [this] { return stopping_; });
        keep = false;
        break;
      }
      case ScriptedAction::Kind::Truncate:
        sendAll(fd, action.response);
        keep = false;
        break;
      case ScriptedAction::Kind::ReplyThenReset: {
        sendAll(fd, action.response);
        // Give the reply time to reach the client before the reset discards what it has not read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        keep = false;
        break;
      }
    }
  }
  // Removing and closing the descriptor under one lock keeps stop() from shutting down a number
  // that the system has already given to another socket.
  std::lock_guard<std::mutex> lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace ovtest
