// Connection handling of the HTTP side: accepting, TLS, reading request heads under a deadline,
// keep-alive, and stopping, in front of cpp-httplib's request parsing and routing.
//
// cpp-httplib 0.11 runs one worker per connection from accept to close, and its timeouts are per
// receive: a client that sends a head line every few seconds, an idle TLS connection, or an idle
// kept-alive connection each holds a worker, and stop() waits for all of them. Here one thread
// (the reactor) owns every connection that is not in the middle of a request: it accepts, does
// TLS handshakes and reads request heads for all of them at once with non-blocking sockets, each
// under its deadline. Only a connection whose head has arrived in full goes to a worker, which
// has cpp-httplib parse the head and route the request (RequestHandler) on a RequestStream that
// serves the bytes already read, then reads the body and writes the reply, each wait bounded by
// the I/O timeout (a request that keeps making progress keeps its worker). Afterwards the
// connection goes back to the reactor to wait for its next request, or is closed.
//
// stop(): the reactor stops accepting and closes every connection it holds at once (idle,
// half-sent heads, handshakes); requests under way get `stopGrace` to finish, after which every
// wait of theirs fails, so run() returns within that grace whatever the clients do.
//
// Thread rules: run() blocks until stop() and every thread it started has ended; stop() may be
// called from any thread, also before run(). RequestStream is used only by the worker that serves
// its request (RequestStream::current() finds it from that thread).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The stream one request is read from and its reply written to: the connection's bytes already
// read by the reactor first, then the socket (or TLS). Until beginBody() reads wait at most for
// the head deadline; from then on each wait is bounded by the I/O timeout. After stop() every
// wait ends by the stop grace.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(Connection& connection, const ConnectionLimits& limits, const StopState& stop);

  // The stream of the request the calling thread is serving; null outside of one.
  static RequestStream* current();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

  // The head has been read and accepted; a body of `length` bytes follows.
  void beginBody(std::uint64_t length);
  bool bodyBegun() const { return body_; }
  // The connection ends after this request's reply.
  void closeAfterReply() { closing_ = true; }
  bool closing() const { return closing_; }
  // Ends the connection at once, without a reply: with `reset` the peer gets a TCP reset, else an
  // orderly close. Later reads and writes fail (the descriptor is never touched again).
  void drop(bool reset);
  // Whether the connection can carry another request: the body was read exactly, nothing failed
  // and nobody asked for the connection to end.
  bool reusable() const;

 private:
  bool fill();
  bool waitFor(short events, std::chrono::steady_clock::time_point deadline) const;

  Connection& c_;
  const ConnectionLimits& limits_;
  const StopState& stop_;
  std::chrono::steady_clock::time_point headDeadline_;
  bool body_ = false;
  std::uint64_t expected_ = 0;
  std::uint64_t bodyRead_ = 0;
  bool failed_ = false;
  bool ended_ = false;  // the peer closed
  bool closing_ = false;
};

// Serves one request whose head is in `stream`: parses and routes it, reads the body, writes the
// reply (with "Connection: close" when `lastRequest`). Returns whether the connection may carry
// another request.
using RequestHandler = std::function<bool(RequestStream& stream, bool lastRequest)>;

class ConnectionServer {
 public:
  // REQUIRES: workers >= 1.
  ConnectionServer(ConnectionLimits limits, std::size_t workers, RequestHandler handler);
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
