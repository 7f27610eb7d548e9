// The HTTP/1.1 side of the service below its routes: accepting, TLS, reading and checking request
// heads, reading bodies, keep-alive, replies, and stopping.
//
// One thread (the reactor) owns every connection that is not being answered: it accepts, does
// TLS handshakes, reads request heads and then request bodies for all of them at once with
// non-blocking sockets, each under its deadline. A head that has arrived is parsed strictly
// (headProblem) and shown to the handler (HttpHandler::admit), which refuses it at once or gives
// a BodySink that takes the body as it arrives, still on the reactor. Only a request whose body
// has arrived in full goes to a worker, which has the handler answer it on a ReplyStream (each
// write waits at most the I/O timeout). So a client that sends its head or its body slowly holds
// no worker, however many there are. Afterwards the connection goes back to the reactor to wait
// for its next request, or is closed.
//
// stop(): the reactor stops accepting and closes every connection that waits for a request
// (idle, half-sent heads, handshakes) at once; requests under way (bodies being read, replies
// being made) get `stopGrace` to finish, after which every wait of theirs fails, so run() returns
// within that grace whatever the clients do.
//
// Thread rules: run() blocks until stop() and every thread it started has ended; stop() may be
// called from any thread, also before run(). HttpHandler::admit and BodySink run on the reactor
// thread, HttpHandler::serve on the workers (many at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gallery {

struct ConnectionLimits {
  std::chrono::milliseconds handshake{5000};  // TLS handshake, from the accept
  // A request head: from the accept for a connection's first request, from the head's first byte
  // for later ones.
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds keepAlive{5000};  // idle between two requests of a connection
  std::chrono::milliseconds io{10000};        // a body read or reply write that makes no progress
  std::chrono::milliseconds stopGrace{1500};  // requests under way when stop() is called
  // After the last reply of a connection the service stops writing and drains what the client
  // still sends for this long, so that a client still sending a refused body reads the reply
  // instead of a reset.
  std::chrono::milliseconds linger{2000};
  std::size_t maxHeadBytes = 64 * 1024;  // longer heads are answered 431
  // Open connections at most (each costs a descriptor); when full, the connection that has waited
  // longest for its request is closed to make room.
  std::size_t maxConnections = 512;
  std::size_t maxRequestsPerConnection = 100000;
};

class Connection;
struct StopState;

// Why a request head (from its first byte to the empty line that ends it) breaks HTTP/1.1's
// grammar, or none when it keeps to it.
std::optional<std::string> headProblem(std::string_view head);

// A request head, as received and checked.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to '?'
  std::string query;   // after '?', or empty
  std::string version; // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // values without surrounding spaces
  std::string remoteIp;
  int remotePort = 0;

  // The first value of the header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
  std::size_t headerCount(std::string_view name) const;
  // The query parameter `name` (not percent-decoded), when present.
  std::optional<std::string> param(std::string_view name) const;
};

// Takes a request's body as it arrives, on the reactor thread: it must not wait on anything
// but the local disk.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void data(std::string_view bytes) = 0;
};

// The handler's answer to a head: refused with a reply (sent at once; the connection then
// ends), or taken with a body of `bodyLength` bytes for `sink` (null: the body is discarded).
struct Admission {
  int status = 0;  // 0: taken
  std::string contentType;
  std::string body;
  std::uint64_t bodyLength = 0;
  bool closeAfter = false;  // the connection ends after the reply (a body that is not read)
  std::unique_ptr<BodySink> sink;
};

// Where a worker writes one request's reply. Each write waits at most the I/O timeout for
// progress; after stop() every wait ends by the stop grace.
class ReplyStream {
 public:
  ReplyStream(Connection& connection, const ConnectionLimits& limits, const StopState& stop,
              bool headOnly);

  // Writes all of `bytes`; false when the connection failed or the wait ran out.
  bool write(std::string_view bytes);
  // Writes the status line and headers of a reply of `length` bytes (with Connection: close
  // when the connection ends after it).
  bool writeHead(int status, std::string_view contentType, std::uint64_t length,
                 const std::vector<std::pair<std::string, std::string>>& extra = {});
  // A whole reply from memory.
  bool reply(int status, std::string_view contentType, std::string_view body);
  // Whether the reply's body is to be left out (a HEAD request).
  bool headOnly() const { return headOnly_; }
  // The connection ends after this reply.
  void closeAfterReply() { closing_ = true; }
  bool closing() const { return closing_; }
  // Ends the connection at once: with `reset` the peer gets a TCP reset, else an orderly close.
  void drop(bool reset);
  bool reusable() const;

 private:
  Connection& c_;
  const ConnectionLimits& limits_;
  const StopState& stop_;
  bool headOnly_;
  bool failed_ = false;
  bool closing_ = false;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // On the reactor, once a head that keeps to the grammar has arrived: refuse it or take it.
  virtual Admission admit(const HttpRequest& request) = 0;
  // On a worker, once the body has arrived whole (`body` is the admission's sink): answers on
  // `out`.
  virtual void serve(const HttpRequest& request, BodySink* body, ReplyStream& out) = 0;
};

class ConnectionServer {
 public:
  // REQUIRES: workers >= 1.
  ConnectionServer(ConnectionLimits limits, std::size_t workers, HttpHandler& handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Serves TLS with this PEM certificate chain and key. False (with `error`) when they cannot be
  // loaded or do not match. REQUIRES: before run().
  bool useTls(const std::string& certFile, const std::string& keyFile, std::string& error);
  // Binds and listens on host:port (port 0: any free port). False (with `error`) on failure.
  bool listen(const std::string& host, int port, std::string& error);
  int port() const;

  // Serves until stop(). REQUIRES: listen() succeeded.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gallery
