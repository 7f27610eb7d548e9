#include "Connections.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gallery {

using Clock = std::chrono::steady_clock;

// Set once by stop(): from then on every wait of a request ends by `deadline`, and `fd` (an
// eventfd that is never drained) wakes the waits that began before.
struct StopState {
  // requestStop() stores the deadline before this flag, so a thread that sees the flag set can
  // rely on deadline(). Before that, deadlineTicks is 0 and means nothing.
  std::atomic<bool> requested{false};
  std::atomic<Clock::rep> deadlineTicks{0};
  int fd = -1;
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadlineTicks)); }
};

// One accepted connection. Owned by the reactor while it waits for a handshake, a request head
// or its end, by a worker while a request is served; handed between them through the queues.
class Connection {
 public:
  enum class Phase { kHandshake, kIdle, kHead, kBody, kLinger };

  // Counts itself in `open` for its whole life, so the limit on connections also covers those a
  // worker has.
  Connection(int socket, std::atomic<std::size_t>& open) : fd(socket), open_(open) { ++open_; }
  ~Connection() {
    if (ssl) SSL_free(ssl);  // the socket BIO does not close the descriptor
    if (fd >= 0) ::close(fd);
    --open_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::size_t buffered() const { return in.size() - inPos; }
  // Takes bytes off the front, at most buffered() of them, by moving inPos: of 100 bytes,
  // consume(60) leaves 40 and copies nothing. The string is emptied only when all of it is used.
  void consume(std::size_t n) {
    inPos += n;
    if (inPos == in.size()) {
      in.clear();
      inPos = 0;
      scanFrom = 0;
    }
  }
  void compact() {
    if (inPos == 0) return;
    in.erase(0, inPos);
    // scanFrom counts from the start of the string and moves with it: inPos 60 and scanFrom 100
    // become 0 and 40.
    scanFrom = scanFrom > inPos ? scanFrom - inPos : 0;
    inPos = 0;
  }
  // Whether the buffered bytes hold a whole request head: a line end followed by an empty line
  // (where the parser stops reading the head).
  bool headComplete() {
    const std::string_view rest = std::string_view(in).substr(inPos);
    // The search resumes two bytes before the old end, since the three-byte mark may arrive in
    // pieces: if 50 bytes ended in "\n\r", the next search starts at 48 and finds the mark once
    // "\n" follows. Success resets scanFrom because the bytes after this head belong to another
    // one.
    const std::size_t from = std::max(scanFrom, inPos) - inPos;
    if (rest.find("\n\r\n", from >= 2 ? from - 2 : 0) != std::string_view::npos) {
      scanFrom = 0;
      return true;
    }
    scanFrom = in.size();
    return false;
  }

  int fd = -1;                   // -1 once dropped
  SSL* ssl = nullptr;            // TLS connections only
  std::string in;                // bytes received and not yet consumed, from inPos on
  std::size_t inPos = 0;
  std::size_t scanFrom = 0;      // headComplete() has looked at `in` up to here
  Phase phase = Phase::kIdle;
  bool fresh = true;             // no request served yet
  Clock::time_point deadline;    // of the current phase
  Clock::time_point waitingSince;
  std::uint32_t interest = 0;    // epoll events registered; 0 when not registered
  std::size_t requests = 0;
  std::string peerIp, localIp;
  int peerPort = 0, localPort = 0;
  // The request being read or answered.
  std::unique_ptr<HttpRequest> request;
  std::unique_ptr<BodySink> sink;
  std::uint64_t bodyLeft = 0;
  bool closeAfter = false;

 private:
  std::atomic<std::size_t>& open_;
};

namespace {

// kWantRead and kWantWrite mean that nothing was moved: wait for that readiness and repeat the
// call. Under TLS a read may ask for writability and a write for readability.
enum class Io { kData, kEnd, kWantRead, kWantWrite, kError };

// Must follow the failed call at once, on the same thread. The callers empty OpenSSL's error queue
// before that call, as a stale entry would make SSL_get_error report a failure.
Io sslResult(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kEnd;
    default:
      return Io::kError;
  }
}

// Reads what is there without waiting, at most `max` bytes, onto c.in.
Io receiveSome(Connection& c, std::size_t max) {
  char buffer[16 * 1024];
  // `max` must be above 0: recv asked for 0 bytes returns 0, which is taken below for the peer's
  // end.
  const std::size_t want = std::min(max, sizeof buffer);
  if (c.ssl) {
    ERR_clear_error();
    int n = SSL_read(c.ssl, buffer, static_cast<int>(want));
    if (n > 0) {
      c.in.append(buffer, static_cast<std::size_t>(n));
      return Io::kData;
    }
    return sslResult(c.ssl, n);
  }
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, want, 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<std::size_t>(n));
      return Io::kData;
    }
    if (n == 0) return Io::kEnd;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kWantRead : Io::kError;
  }
}

// Writes what the socket takes without waiting; `sent` gets how much.
Io sendSome(Connection& c, const char* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  if (c.ssl) {
    ERR_clear_error();
    int n = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) {
      sent = static_cast<std::size_t>(n);
      return Io::kData;
    }
    return sslResult(c.ssl, n);
  }
  for (;;) {
    // MSG_NOSIGNAL covers plain sockets. OpenSSL writes to the descriptor itself without that
    // flag, which is why the threads also block SIGPIPE.
    ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return Io::kData;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kWantWrite : Io::kError;
  }
}

// Asks for numeric forms only, so no name lookup can stall the caller. On failure ip and port stay
// as they were.
void describe(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                    service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error"
                                                                               : "Server Error";
  }
}

// A whole reply for the reactor to send when it refuses a head; the connection ends after it.
std::string plainReply(int status, std::string_view contentType, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(text);
}

// Writes to a peer that broke the connection fail with EPIPE instead of killing the process.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool isTokenChar(unsigned char ch) {
  if (std::isalnum(ch)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr && ch != 0;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// HTTP/1.1's grammar for a request head, strictly: a request line of a token method, a target
// without spaces or control characters and HTTP/1.0 or 1.1; header lines of a token name, the
// colon right after it, and a value without control characters (tab aside); every line ended by
// CR LF. Continuation lines (obsolete folding), a space before the colon, an empty
// Transfer-Encoding, and an HTTP/1.1 request without exactly one Host are refused: a proxy in
// front could read any of them differently and take another request out of the same bytes.
// Fills `out` and `length` (the head's bytes, up to and with its empty line) when it keeps to it.
std::optional<std::string> parseHead(std::string_view head, HttpRequest& out, std::size_t& length) {
  std::size_t at = 0;
  // A client may send an empty line before a request.
  while (head.substr(at, 2) == "\r\n") at += 2;
  auto nextLine = [&](std::string_view& line) {
    const std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos || end == at || head[end - 1] != '\r') return false;
    line = head.substr(at, end - 1 - at);
    at = end + 1;
    return line.find('\r') == std::string_view::npos;
  };
  std::string_view line;
  if (!nextLine(line)) return "a line of the head does not end in CR LF";
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
    return "the request line is not METHOD TARGET VERSION";
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(),
                   [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
    return "the method is not a token";
  }
  if (!std::all_of(target.begin(), target.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u > 0x20 && u != 0x7f;
      })) {
    return "the request target holds spaces or control characters";
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return "the version is not HTTP/1.0 or 1.1";
  out.method = method;
  out.target = target;
  out.version = version;
  const std::size_t question = target.find('?');
  out.path = target.substr(0, question);
  out.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  out.headers.clear();
  int hosts = 0;
  for (;;) {
    if (!nextLine(line)) return "a line of the head does not end in CR LF";
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return "a header line is folded";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "a header line has no name";
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
      return "a header name holds a character other than a token's (a space before the colon?)";
    }
    std::string_view value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), [](char ch) {
          const auto u = static_cast<unsigned char>(ch);
          return u == '\t' || (u >= 0x20 && u != 0x7f);
        })) {
      return "a header value holds a control character";
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equalsNoCase(name, "Host")) ++hosts;
    if (equalsNoCase(name, "Transfer-Encoding") && value.empty()) {
      return "the Transfer-Encoding is empty";
    }
    out.headers.emplace_back(name, value);
  }
  if (version == "HTTP/1.1" && hosts != 1) return "a version 1.1 request needs exactly one Host";
  if (hosts > 1) return "the request has more than one Host";
  length = at;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> headProblem(std::string_view head) {
  HttpRequest request;
  std::size_t length = 0;
  return parseHead(head, request, length);
}

std::size_t HttpRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); }));
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return std::string();
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace {

// Waits until `fd` is ready for `events`, at most until `deadline` (after stop(): the stop
// deadline at the latest). False when the wait ran out or failed.
bool waitFor(int fd, short events, Clock::time_point deadline, const StopState& stop) {
  for (;;) {
    const bool stopping = stop.requested.load();
    const Clock::time_point limit = stopping ? std::min(deadline, stop.deadline()) : deadline;
    const Clock::time_point now = Clock::now();
    if (now >= limit) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
    pollfd fds[2] = {{fd, events, 0}, {stop.fd, POLLIN, 0}};
    int n = ::poll(fds, stopping ? 1 : 2, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[0].revents != 0) return true;
    // A timeout, a signal, or stop() was called: look at the limits again.
  }
}

}  // namespace

ReplyStream::ReplyStream(Connection& connection, const ConnectionLimits& limits,
                         const StopState& stop, bool headOnly)
    : c_(connection), limits_(limits), stop_(stop), headOnly_(headOnly) {}

bool ReplyStream::write(std::string_view bytes) {
  if (c_.fd < 0 || failed_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const Clock::time_point deadline = Clock::now() + limits_.io;
    std::size_t sent = 0;
    Io r = sendSome(c_, bytes.data() + done, bytes.size() - done, sent);
    if (r == Io::kData) {
      done += sent;
      continue;
    }
    if ((r == Io::kWantWrite && waitFor(c_.fd, POLLOUT, deadline, stop_)) ||
        (r == Io::kWantRead && waitFor(c_.fd, POLLIN, deadline, stop_))) {
      continue;
    }
    ERR_clear_error();
    failed_ = true;
    return false;
  }
  return true;
}

bool ReplyStream::writeHead(int status, std::string_view contentType, std::uint64_t length,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  if (closing_) head += "Connection: close\r\n";
  head += "\r\n";
  return write(head);
}

bool ReplyStream::reply(int status, std::string_view contentType, std::string_view body) {
  return writeHead(status, contentType, body.size()) && (headOnly_ || write(body));
}

void ReplyStream::drop(bool reset) {
  if (c_.fd < 0) return;
  if (reset) {
    linger lg{1, 0};
    ::setsockopt(c_.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(c_.fd);
  c_.fd = -1;
  failed_ = true;
}

bool ReplyStream::reusable() const { return c_.fd >= 0 && !failed_ && !closing_; }

struct ConnectionServer::Impl {
  Impl(ConnectionLimits l, std::size_t w, HttpHandler& h)
      : limits(l), workerCount(std::max<std::size_t>(w, 1)), handler(h) {
    stop.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Impl() {
    held.clear();
    queue.clear();
    returned.clear();
    if (listenFd >= 0) ::close(listenFd);
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (stop.fd >= 0) ::close(stop.fd);
    if (tls) SSL_CTX_free(tls);
  }

  enum class Next { kWait, kDispatch, kClose };

  void requestStop();

  void reactor();
  void worker();
  void serve(std::unique_ptr<Connection> c);
  void handBack(std::unique_ptr<Connection> c);
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Reactor side.
  void acceptAll();
  void adopt(std::unique_ptr<Connection> c);
  Next advance(Connection& c);
  Next handshake(Connection& c);
  Next readHead(Connection& c);
  Next takeHead(Connection& c);
  Next readBody(Connection& c);
  // What a read or handshake step that gave no data asks for: waiting until the socket can be
  // read or written, or closing on an end or an error.
  Next waitFor(Connection& c, Io io);
  Next drain(Connection& c);
  void setInterest(Connection& c, std::uint32_t events);
  void release(int fd);  // the reactor's hold on a connection ends (it leaves epoll)
  void dispatch(int fd);
  bool evictOldest();
  void expire(Clock::time_point now);
  int timeoutMs(Clock::time_point now) const;
  void answerAndClose(int fd, std::string_view reply);

  ConnectionLimits limits;
  std::size_t workerCount;
  HttpHandler& handler;
  SSL_CTX* tls = nullptr;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;
  int port = 0;
  StopState stop;
  std::atomic<bool> stopCalled{false};
  std::atomic<std::size_t> open{0};
  bool reactorDone = false;  // under `mutex`: nothing more comes to the queue

  std::unordered_map<int, std::unique_ptr<Connection>> held;  // reactor thread only
  bool acceptPaused = false;
  Clock::time_point acceptResume;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<Connection>> queue;        // heads complete, for the workers
  std::vector<std::unique_ptr<Connection>> returned;    // from the workers, for the reactor
};

ConnectionServer::ConnectionServer(ConnectionLimits limits, std::size_t workers,
                                   HttpHandler& handler)
    : impl_(std::make_unique<Impl>(limits, workers, handler)) {}

ConnectionServer::~ConnectionServer() = default;

bool ConnectionServer::useTls(const std::string& certFile, const std::string& keyFile,
                              std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = "cannot make a TLS context";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write take less than it was given, which the loop in
  // RequestStream::write() expects; the second mode allows a retry from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    SSL_CTX_free(ctx);
    error = std::string("cannot load the TLS certificate or key") + (*text ? ": " : "") + text;
    return false;
  }
  // The old context gives way only after the new one has loaded in full, so a failed call leaves
  // the server as it was.
  if (impl_->tls) SSL_CTX_free(impl_->tls);
  impl_->tls = ctx;
  return true;
}

bool ConnectionServer::listen(const std::string& host, int port, std::string& error) {
  Impl& d = *impl_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int rc = ::getaddrinfo(node, service.c_str(), &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return false;
  }
  int fd = -1;
  // Takes the first address that both binds and listens. An empty host yields the wildcard
  // addresses, and with IPV6_V6ONLY off the IPv6 one takes IPv4 clients as well.
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::string ip;
  // Reads back the bound address, so that a request for port 0 ends with the number the system
  // chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe(address, length, ip, d.port);
  }
  if (d.listenFd >= 0) ::close(d.listenFd);
  d.listenFd = fd;
  return true;
}

int ConnectionServer::port() const { return impl_->port; }

void ConnectionServer::stop() { impl_->requestStop(); }

void ConnectionServer::Impl::requestStop() {
  // Only the first call acts, so the deadline is set once. It then wakes three kinds of waiters:
  // requests through stop.fd, the reactor through wakeFd and idle workers through `ready`.
  if (stopCalled.exchange(true)) return;
  stop.deadlineTicks = (Clock::now() + limits.stopGrace).time_since_epoch().count();
  stop.requested = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop.fd, &one, sizeof one);
  wake();
  // Taken so that a worker between its test and its sleep cannot miss the notice. The caller must
  // therefore not hold the mutex.
  std::lock_guard lock(mutex);
  ready.notify_all();
}

void ConnectionServer::run() {
  Impl& d = *impl_;
  std::vector<std::thread> threads;
  threads.reserve(d.workerCount + 1);
  for (std::size_t i = 0; i < d.workerCount; ++i) {
    threads.emplace_back([&d] {
      blockSigpipe();
      d.worker();
    });
  }
  threads.emplace_back([&d] {
    blockSigpipe();
    d.reactor();
  });
  for (auto& t : threads) t.join();
  std::lock_guard lock(d.mutex);
  d.queue.clear();
  d.returned.clear();
}

// ---- Reactor ----

void ConnectionServer::Impl::reactor() {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0 || listenFd < 0) {
    requestStop();
    std::lock_guard lock(mutex);
    reactorDone = true;
    ready.notify_all();
    return;
  }
  for (int fd : {listenFd, wakeFd}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
  }
  epoll_event events[128];
  bool stopping = false;
  for (;;) {
    if (stop.requested && !stopping) {
      // No new connections, and none of those waiting for a request is kept; bodies being read
      // go on until the grace ends.
      stopping = true;
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
      ::close(listenFd);
      listenFd = -1;
      std::vector<int> waiting;
      for (const auto& [fd, c] : held) {
        if (c->phase != Connection::Phase::kBody) waiting.push_back(fd);
      }
      for (int fd : waiting) release(fd);
    }
    if (stopping) {
      const bool reading = std::any_of(held.begin(), held.end(), [](const auto& entry) {
        return entry.second->phase == Connection::Phase::kBody;
      });
      if (!reading || Clock::now() >= stop.deadline()) break;
    }
    int timeout = timeoutMs(Clock::now());
    if (stopping) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop.deadline() - Clock::now());
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left.count(), 0))
                            : std::min(timeout, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
    int n = ::epoll_wait(epollFd, events, 128, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd && !stopping) {
        acceptAll();
      } else if (fd == wakeFd) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
      } else if (auto it = held.find(fd); it != held.end()) {
        switch (advance(*it->second)) {
          case Next::kWait:
            break;
          case Next::kDispatch:
            dispatch(fd);
            break;
          case Next::kClose:
            release(fd);
            break;
        }
      }
    }
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
    }
    if (!stopping) {
      for (auto& c : back) adopt(std::move(c));
    }
    back.clear();
    const Clock::time_point now = Clock::now();
    expire(now);
    if (acceptPaused && now >= acceptResume && !stopping) {
      acceptPaused = false;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = listenFd;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &e);
    }
  }
  // Stopping (also after a failure of epoll itself).
  requestStop();
  if (listenFd >= 0) ::close(listenFd);
  listenFd = -1;
  held.clear();
  std::lock_guard lock(mutex);
  returned.clear();
  reactorDone = true;
  ready.notify_all();
}

int ConnectionServer::Impl::timeoutMs(Clock::time_point now) const {
  // With no deadline at all the wait is unlimited (-1). Rounding up keeps a wait from ending just
  // short of the deadline and spinning.
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [fd, c] : held) next = std::min(next, c->deadline);
  if (acceptPaused) next = std::min(next, acceptResume);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  return static_cast<int>(std::min<long long>(
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), INT_MAX));
}

void ConnectionServer::Impl::acceptAll() {
  // A bounded number per wake-up (the rest wait in the backlog), so that a flood of connections
  // cannot keep the reactor from reading the heads of those it has.
  for (int accepted = 0; accepted < 64; ++accepted) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (evictOldest()) continue;
        // Nothing to give up: take no connection for a moment rather than spin on the error.
        acceptPaused = true;
        acceptResume = Clock::now() + std::chrono::milliseconds(100);
        // Events of 0 mute the listening socket, which would otherwise stay ready and end
        // epoll_wait at once. The reactor restores EPOLLIN when acceptResume has passed.
        epoll_event e{};
        e.data.fd = listenFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &e);
      }
      return;
    }
    if (open >= limits.maxConnections && !evictOldest()) {
      ::close(fd);  // every connection is in the middle of a request
      continue;
    }
    auto c = std::make_unique<Connection>(fd, open);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    describe(peer, peerLength, c->peerIp, c->peerPort);
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      describe(local, localLength, c->localIp, c->localPort);
    }
    const Clock::time_point now = Clock::now();
    c->waitingSince = now;
    if (tls) {
      c->ssl = SSL_new(tls);
      if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) continue;  // dropped with `c`
      SSL_set_accept_state(c->ssl);
      c->phase = Connection::Phase::kHandshake;
      c->deadline = now + limits.handshake;
    } else {
      c->phase = Connection::Phase::kIdle;
      // A new connection is on the limit for a head from the start, not on the keep-alive time,
      // and readHead() does not extend it while `fresh` is set.
      c->deadline = now + limits.head;
    }
    Connection& ref = *c;
    held.emplace(fd, std::move(c));
    setInterest(ref, EPOLLIN);
  }
}

void ConnectionServer::Impl::setInterest(Connection& c, std::uint32_t events) {
  // An interest of 0 stands for not registered, so code that takes a living connection out of
  // epoll must set it back to 0.
  if (c.interest == events) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = c.fd;
  ::epoll_ctl(epollFd, c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &e);
  c.interest = events;
}

void ConnectionServer::Impl::release(int fd) {
  auto it = held.find(fd);
  if (it == held.end()) return;
  if (it->second->interest != 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  held.erase(it);
}

void ConnectionServer::Impl::dispatch(int fd) {
  auto it = held.find(fd);
  if (it == held.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  held.erase(it);
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  c->interest = 0;
  std::lock_guard lock(mutex);
  if (stop.requested && Clock::now() >= stop.deadline()) return;  // `c` closes
  queue.push_back(std::move(c));
  ready.notify_one();
}

void ConnectionServer::Impl::adopt(std::unique_ptr<Connection> c) {
  // Taken before the move. After dispatch() or release() below, `ref` may be dead and only the
  // number is used.
  const int fd = c->fd;
  Connection& ref = *c;
  held.emplace(fd, std::move(c));
  setInterest(ref, EPOLLIN);
  // Bytes may wait already (buffered here, or decrypted inside TLS) without the socket showing it.
  switch (advance(ref)) {
    case Next::kWait:
      break;
    case Next::kDispatch:
      dispatch(fd);
      break;
    case Next::kClose:
      release(fd);
      break;
  }
}

ConnectionServer::Impl::Next ConnectionServer::Impl::advance(Connection& c) {
  switch (c.phase) {
    case Connection::Phase::kHandshake:
      return handshake(c);
    case Connection::Phase::kIdle:
    case Connection::Phase::kHead:
      return readHead(c);
    case Connection::Phase::kBody:
      return readBody(c);
    case Connection::Phase::kLinger:
      return drain(c);
  }
  return Next::kClose;
}

ConnectionServer::Impl::Next ConnectionServer::Impl::handshake(Connection& c) {
  ERR_clear_error();
  int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.phase = Connection::Phase::kIdle;
    c.deadline = Clock::now() + limits.head;
    setInterest(c, EPOLLIN);
    return readHead(c);
  }
  return waitFor(c, sslResult(c.ssl, r));
}

ConnectionServer::Impl::Next ConnectionServer::Impl::readHead(Connection& c) {
  for (;;) {
    if (c.headComplete()) return takeHead(c);
    if (c.buffered() >= limits.maxHeadBytes) {
      answerAndClose(c.fd, plainReply(431, "text/plain",
                                      "the request head is too long\n"));
      return Next::kWait;  // lingering now
    }
    c.compact();
    const Io io = receiveSome(c, limits.maxHeadBytes - c.buffered());
    if (io != Io::kData) return waitFor(c, io);
    if (c.phase == Connection::Phase::kIdle) {
      c.phase = Connection::Phase::kHead;
      if (!c.fresh) c.deadline = Clock::now() + limits.head;
    }
  }
}

// A whole head is buffered: it is parsed and checked, shown to the handler, and its body (if
// any) is read next.
ConnectionServer::Impl::Next ConnectionServer::Impl::takeHead(Connection& c) {
  auto request = std::make_unique<HttpRequest>();
  std::size_t length = 0;
  if (auto problem = parseHead(std::string_view(c.in).substr(c.inPos), *request, length)) {
    answerAndClose(c.fd, plainReply(400, "text/plain", *problem + "\n"));
    return Next::kWait;  // lingering now
  }
  request->remoteIp = c.peerIp;
  request->remotePort = c.peerPort;
  Admission admission = handler.admit(*request);
  if (admission.status != 0) {
    answerAndClose(c.fd, plainReply(admission.status, admission.contentType, admission.body));
    return Next::kWait;
  }
  c.consume(length);
  c.compact();
  c.closeAfter = admission.closeAfter;
  c.bodyLeft = admission.bodyLength;
  c.sink = std::move(admission.sink);
  if (c.bodyLeft > 0 && request->version == "HTTP/1.1" &&
      equalsNoCase(request->header("Expect"), "100-continue") && c.buffered() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::size_t sent = 0;
    if (sendSome(c, kContinue.data(), kContinue.size(), sent) != Io::kData ||
        sent != kContinue.size()) {
      ERR_clear_error();
      return Next::kClose;
    }
  }
  c.request = std::move(request);
  c.phase = Connection::Phase::kBody;
  c.deadline = Clock::now() + limits.io;
  return readBody(c);
}

// Reads the body onto its sink until it has arrived whole; each wait is bounded by the I/O
// timeout (progress moves the deadline on).
ConnectionServer::Impl::Next ConnectionServer::Impl::readBody(Connection& c) {
  // A bounded share per wake-up, so that a fast sender cannot keep the reactor from the others.
  // Bytes TLS has decrypted already are taken in any case: the socket would not show them.
  // What is buffered is always taken before the share ends: the socket may hold nothing more
  // (the client has sent its last bytes), so no later wake-up would come for it.
  for (int i = 0;; ++i) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(c.buffered(), c.bodyLeft));
    if (n > 0) {
      if (c.sink) c.sink->data(std::string_view(c.in).substr(c.inPos, n));
      c.consume(n);
      c.bodyLeft -= n;
    }
    if (c.bodyLeft == 0) return Next::kDispatch;
    if (i >= 16 && !(c.ssl && SSL_pending(c.ssl) > 0)) return Next::kWait;
    c.compact();
    const Io io = receiveSome(c, static_cast<std::size_t>(std::min<std::uint64_t>(c.bodyLeft, 64 * 1024)));
    if (io != Io::kData) return waitFor(c, io);
    c.deadline = Clock::now() + limits.io;
  }
}

ConnectionServer::Impl::Next ConnectionServer::Impl::waitFor(Connection& c, Io io) {
  switch (io) {
    case Io::kWantRead:
      setInterest(c, EPOLLIN);
      return Next::kWait;
    case Io::kWantWrite:
      setInterest(c, EPOLLOUT);
      return Next::kWait;
    case Io::kData:
    case Io::kEnd:
    case Io::kError:
      break;
  }
  ERR_clear_error();
  return Next::kClose;
}

ConnectionServer::Impl::Next ConnectionServer::Impl::drain(Connection& c) {
  char buffer[16 * 1024];
  // A bounded share per wake-up, so that a fast sender cannot keep the reactor from the others.
  for (int i = 0; i < 16; ++i) {
    // Reads the socket directly under TLS as well, since the bytes are thrown away undecrypted. At
    // most 16 * 16 KiB = 256 KiB go per call, and epoll reports again what is left.
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kWait;
    return Next::kClose;  // the peer has closed too
  }
  return Next::kWait;
}

// Sends a short reply without waiting (what the socket takes) and lingers on the connection.
void ConnectionServer::Impl::answerAndClose(int fd, std::string_view reply) {
  auto it = held.find(fd);
  if (it == held.end()) return;
  Connection& c = *it->second;
  std::size_t sent = 0;
  // Tried once: what the socket does not take is not sent. The connection stays in `held`, so a
  // caller's reference to it remains valid.
  sendSome(c, reply.data(), reply.size(), sent);
  if (c.ssl) {
    ERR_clear_error();
    SSL_shutdown(c.ssl);
    ERR_clear_error();
  }
  ::shutdown(c.fd, SHUT_WR);
  c.in.clear();
  c.inPos = 0;
  c.scanFrom = 0;
  c.phase = Connection::Phase::kLinger;
  c.deadline = Clock::now() + limits.linger;
  setInterest(c, EPOLLIN);
}

bool ConnectionServer::Impl::evictOldest() {
  auto oldest = held.end();
  for (auto it = held.begin(); it != held.end(); ++it) {
    // Lingering connections go first: their reply is out already.
    // A connection whose body is being read is not waiting for a request: it is never evicted.
    if (it->second->phase == Connection::Phase::kBody) continue;
    auto rank = [](const Connection& c) { return c.phase == Connection::Phase::kLinger ? 0 : 1; };
    if (oldest == held.end() || rank(*it->second) < rank(*oldest->second) ||
        (rank(*it->second) == rank(*oldest->second) &&
         it->second->waitingSince < oldest->second->waitingSince)) {
      oldest = it;
    }
  }
  if (oldest == held.end()) return false;
  release(oldest->first);
  return true;
}

void ConnectionServer::Impl::expire(Clock::time_point now) {
  std::vector<int> late;
  for (const auto& [fd, c] : held) {
    if (c->deadline <= now) late.push_back(fd);
  }
  for (int fd : late) {
    Connection& c = *held[fd];
    if (c.phase == Connection::Phase::kHead) {
      answerAndClose(fd, plainReply(408, "text/plain", "the request head came too slowly\n"));
      // Short: this client is slow already.
      c.deadline = now + std::min(limits.linger, std::chrono::milliseconds(500));
    } else {
      release(fd);
    }
  }
}

// ---- Workers ----

void ConnectionServer::Impl::worker() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [this] { return !queue.empty() || reactorDone; });
      if (queue.empty()) return;
      c = std::move(queue.front());
      queue.pop_front();
    }
    serve(std::move(c));
  }
}

void ConnectionServer::Impl::serve(std::unique_ptr<Connection> c) {
  if (stop.requested && Clock::now() >= stop.deadline()) return;  // too late to begin
  const HttpRequest& request = *c->request;
  ReplyStream out(*c, limits, stop, request.method == "HEAD");
  if (stop.requested || c->closeAfter || request.version != "HTTP/1.1" ||
      c->requests + 1 >= limits.maxRequestsPerConnection) {
    out.closeAfterReply();
  }
  try {
    handler.serve(request, c->sink.get(), out);
  } catch (...) {
    out.closeAfterReply();
  }
  c->sink.reset();
  c->request.reset();
  ++c->requests;
  c->fresh = false;
  if (c->fd < 0 || stop.requested) return;  // dropped, or stopping: close at once
  if (!out.reusable()) {
    // Stop writing, and drain what the client still sends so that it reads the reply.
    if (c->ssl) {
      ERR_clear_error();
      SSL_shutdown(c->ssl);
      ERR_clear_error();
    }
    ::shutdown(c->fd, SHUT_WR);
    c->in.clear();
    c->inPos = 0;
    c->scanFrom = 0;
    c->phase = Connection::Phase::kLinger;
    c->deadline = Clock::now() + limits.linger;
    handBack(std::move(c));
    return;
  }
  // The next request may have come along already: the reactor takes it up from the buffer.
  c->compact();
  c->scanFrom = 0;
  c->phase = c->buffered() > 0 ? Connection::Phase::kHead : Connection::Phase::kIdle;
  c->deadline = Clock::now() + (c->buffered() > 0 ? limits.head : limits.keepAlive);
  c->waitingSince = Clock::now();
  handBack(std::move(c));
}

void ConnectionServer::Impl::handBack(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex);
    if (stop.requested) return;  // `c` closes
    returned.push_back(std::move(c));
  }
  // Comes after the push, so that the reactor finds the connection when it wakes, and outside the
  // lock, so that it need not wait for the mutex.
  wake();
}

}  // namespace gallery
