#pragma once
// An HTTP/1.1 exchange read as a stream of reply-body bytes, driven by the thread's run loop.
//
// Usage: create() with a request, setClient() with the events wanted, schedule() on the current
// thread's loop, open(). Events then arrive from inside that loop's runs: open-completed once,
// bytes-available while unread reply bytes wait (again after each read() that leaves some),
// then either end or error, exactly once. Nothing is ever called back from inside a method of
// the stream itself, so the client may call any method (close() included) from a callback.
//
// Transfers of one thread share one libcurl multi handle, so a connection to the same host is
// kept alive and reused by the next stream. TLS peer and host verification are always on, and
// redirections are followed only to http and https addresses, never from https to http.
//
// Threading: one thread, the one whose loop the stream is scheduled on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Bytes.h"

namespace Platform {

class RunLoop;
class HttpStream;

// Event bits delivered to the client callback.
enum StreamEvent : unsigned {
  kStreamEventNone = 0,
  kStreamEventOpenCompleted = 1,
  kStreamEventHasBytesAvailable = 2,
  kStreamEventCanAcceptBytes = 4,  // never sent by a read stream; kept for completeness
  kStreamEventErrorOccurred = 8,
  kStreamEventEndEncountered = 16,
  kStreamEventAll = 31,
};

// Where an error code comes from.
enum class StreamErrorDomain : int {
  None = 0,
  Posix = 1,  // code is a Linux errno value (ECONNRESET, ECONNREFUSED, ETIMEDOUT, ...)
  Http = 2,   // code kHttpParseFailure: no reply, or the reply ended short
  Tls = 3,    // code one of TlsErrorCode
  Other = 4,  // code is the transport's own code (a libcurl CURLcode); e.g. name not resolved
};

constexpr int kHttpParseFailure = -1;
constexpr int kHttpTooManyRedirects = -2;
// The request body could not be read as its source announced it (see BodySource::read).
constexpr int kHttpBodyUnreadable = -3;

enum TlsErrorCode : int {
  kTlsCertificateExpired = 1,
  kTlsCertificateNotYetValid = 2,
  kTlsUntrustedChain = 3,  // unknown or untrusted issuer, self-signed, incomplete chain
  kTlsOtherFailure = 4,    // name mismatch, handshake failure, bad CA file, ...
  kTlsInsecureRedirect = 5,  // an https exchange redirected to an http address (not followed)
};

struct StreamError {
  StreamErrorDomain domain = StreamErrorDomain::None;
  int code = 0;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// Maps a libcurl result (CURLcode), CURLINFO_OS_ERRNO and CURLINFO_SSL_VERIFYRESULT (read only
// for certificate failures) to a stream error by meaning; CURLE_OK gives {None, 0}.
StreamError mapTransportError(int curlCode, long osErrno, long verifyResult);

// "POSIX", "HTTP", "TLS", "Other" or "None".
const char* streamErrorDomainName(StreamErrorDomain domain);
// Text for logs, e.g. "Connection refused" for POSIX ECONNREFUSED, "certificate expired".
std::string streamErrorCodeText(const StreamError& error);

enum class StreamStatus { NotOpen, Opening, Open, AtEnd, Error, Closed };

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// A request body read in pieces while it goes out, rather than held in memory whole. The length
// is fixed when the stream is created and sent as Content-Length; the transport asks for the
// bytes in order, in pieces of at most its upload buffer, and from offset 0 again when it must
// send the request once more (a redirection, a proxy's authentication round).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body's length in bytes.
  virtual std::uint64_t size() const = 0;
  // Copies up to `max` bytes of the body, starting at `offset` (< size()), into `into`. Returns
  // the count (at least 1), or -1 when the bytes cannot be given as announced (a file that
  // shrank, changed or could not be read): the exchange then ends with the error
  // {Http, kHttpBodyUnreadable}.
  virtual long read(std::uint64_t offset, std::uint8_t* into, std::size_t max) = 0;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;             // absolute http: or https: address
  // Header fields sent as given; a "Host" field replaces the one the transport would send.
  // The transport adds only what HTTP/1.1 needs (Content-Length); it sends no Accept and no
  // Expect header.
  std::vector<std::pair<std::string, std::string>> headers;
  SharedBytes body;  // may be null (no body); shared, never copied
  // When set, the body is read from here instead (and `body` is ignored).
  std::shared_ptr<BodySource> bodySource;
  bool followRedirects = true;
  // Credentials for the proxy; the strongest scheme the proxy offers is used.
  std::optional<ProxyCredentials> proxyCredentials;
};

// The client callback: stream, event bit, the context given to setClient().
using StreamClientCallback = void (*)(HttpStream* stream, unsigned event, void* context);

class HttpStream {
 public:
  // A stream for the request, not yet opened. Returns null when the URL is not an absolute http
  // or https address with a host, or the transport cannot be set up.
  static std::unique_ptr<HttpStream> create(HttpRequest request);

  // A CA bundle (PEM file) trusted instead of the system's for streams created afterwards;
  // empty restores the default. The environment variable OV_CA_FILE, when set, is the initial
  // value. Process-wide.
  static void setCaFile(std::string path);
  static std::string caFile();

  // Connect timeout in seconds for streams created afterwards (default 60); an expiry is
  // reported as POSIX ETIMEDOUT. There is no overall transfer timeout. Process-wide.
  static void setConnectTimeout(double seconds);

  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  // Closes the stream; no callback runs after destruction starts.
  ~HttpStream();

  // Registers (or, with a null callback, unregisters) the client for the given event bits.
  // Returns false when events asks for bits other than the five.
  bool setClient(unsigned events, StreamClientCallback callback, void* context);

  // Schedules on a loop, which must be the current thread's. Returns false when it is not, or
  // when already scheduled on another loop. unschedule() stops event delivery; events wait until
  // scheduled again, and the transfer pauses once the unread reply fills the stream's buffer.
  bool schedule(RunLoop& loop);
  void unschedule();

  // Starts the exchange. REQUIRES: scheduled, not opened before. Returns false (status stays
  // NotOpen) when not scheduled or the transfer cannot start.
  bool open();

  // Copies up to max reply-body bytes into buffer. Returns the count, 0 when nothing is waiting
  // (or at the end), -1 after an error (see error()). Never blocks.
  long read(std::uint8_t* buffer, std::size_t max);
  bool hasBytesAvailable() const;

  StreamStatus status() const;
  // The failure after an error event; {None, 0} otherwise.
  StreamError error() const;

  // The reply header of the final response (after redirects), once it has arrived.
  bool responseHeaderReceived() const;
  int responseStatusCode() const;          // 0 before a header arrived
  std::string responseStatusLine() const;  // e.g. "HTTP/1.1 404 Not Found", without CR LF
  std::optional<std::string> responseHeaderField(std::string_view name) const;  // case-insensitive

  const HttpRequest& request() const;

  // Stops the exchange and releases its connection; no further events. Safe to call twice.
  void close();

  struct Impl;

 private:
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Platform
