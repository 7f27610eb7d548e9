#include "Platform/HttpStream.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "Platform/Ascii.h"
#include "Platform/Logger.h"
#include "Platform/Proxy.h"
#include "Platform/RunLoop.h"

namespace Platform {
namespace {

// Unread reply bytes a stream holds before it pauses the transfer, and the level at which a
// read resumes it.
constexpr std::size_t kPauseAbove = 512u * 1024u;
constexpr std::size_t kResumeBelow = 128u * 1024u;
// The largest piece of a request body asked of a BodySource at a time.
constexpr std::size_t kUploadBufferBytes = 256u * 1024u;

struct GlobalSettings {
  std::mutex mutex;
  std::string caFile;
  // True once the CA path is settled, either by the environment lookup or by setCaFile(), so the
  // environment is consulted at most once.
  bool caFileFromEnv = false;
  long connectTimeoutMs = 60000;
};

GlobalSettings& settings() {
  static GlobalSettings s;
  return s;
}

std::string currentCaFile() {
  GlobalSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.caFileFromEnv) {
    s.caFileFromEnv = true;
    // The variable fills the path only if none was set. The lookup happens under the lock, so
    // concurrent first callers get the same answer.
    if (const char* env = std::getenv("OV_CA_FILE"); env != nullptr && s.caFile.empty()) s.caFile = env;
  }
  return s.caFile;
}

void ensureCurlGlobal() {
  // curl_global_init must finish before other libcurl work starts, and threads may arrive here
  // together; call_once makes the later ones wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line endings are stripped at the back only, which turns the bare "\r\n" that ends a header
  // block into an empty view. The result points into the caller's text and must not outlive it.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// OpenSSL's X509_V_ERR_* values as libcurl reports them in CURLINFO_SSL_VERIFYRESULT.
int tlsCodeForVerifyResult(long result) {
  switch (result) {
    case 10:  // certificate has expired
      return kTlsCertificateExpired;
    case 9:  // certificate is not yet valid
      return kTlsCertificateNotYetValid;
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed leaf
    case 19:  // self-signed certificate in chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
    case 24:  // invalid CA certificate
    case 27:  // certificate not trusted
    case 28:  // certificate rejected
      return kTlsUntrustedChain;
    default:
      return kTlsOtherFailure;
  }
}

bool isTlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool isResetErrno(long err) { return err == ECONNRESET || err == EPIPE; }

}  // namespace

// The transport's failure, mapped by meaning.
StreamError mapTransportError(int curlCode, long osErrno, long verifyResult) {
  // The two certificate-related cases below are decided before the general TLS test in the default
  // branch, because they can say more than "TLS failure".
  const auto rc = static_cast<CURLcode>(curlCode);
  const int err = static_cast<int>(osErrno);
  switch (rc) {
    case CURLE_OK:
      return {};
    case CURLE_COULDNT_CONNECT:
      // libcurl may have no errno to offer, for instance when no connect call failed itself; a
      // code of 0 would read as success, so a refusal is reported.
      return {StreamErrorDomain::Posix, err != 0 ? err : ECONNREFUSED};
    case CURLE_OPERATION_TIMEDOUT:
      return {StreamErrorDomain::Posix, ETIMEDOUT};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // A missing errno, ECONNRESET and EPIPE all mean the peer went away, so callers get one code
      // for them. ETIMEDOUT, for example, passes through unchanged.
      return {StreamErrorDomain::Posix, (err == 0 || isResetErrno(err)) ? ECONNRESET : err};
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return {StreamErrorDomain::Http, kHttpParseFailure};
    case CURLE_TOO_MANY_REDIRECTS:
      return {StreamErrorDomain::Http, kHttpTooManyRedirects};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {StreamErrorDomain::Tls, tlsCodeForVerifyResult(verifyResult)};
    case CURLE_SSL_CONNECT_ERROR:
      // A peer that drops the connection during the handshake is a reset, not a TLS verdict.
      if (isResetErrno(err)) return {StreamErrorDomain::Posix, ECONNRESET};
      return {StreamErrorDomain::Tls, kTlsOtherFailure};
    case CURLE_OUT_OF_MEMORY:
      return {StreamErrorDomain::Posix, ENOMEM};
    default:
      if (isTlsFailure(rc)) return {StreamErrorDomain::Tls, kTlsOtherFailure};
      // The raw libcurl code is kept, because streamErrorCodeText() hands codes of this domain to
      // curl_easy_strerror.
      return {StreamErrorDomain::Other, curlCode};
  }
}

const char* streamErrorDomainName(StreamErrorDomain domain) {
  switch (domain) {
    case StreamErrorDomain::None: return "None";
    case StreamErrorDomain::Posix: return "POSIX";
    case StreamErrorDomain::Http: return "HTTP";
    case StreamErrorDomain::Tls: return "TLS";
    case StreamErrorDomain::Other: return "Other";
  }
  return "Unknown";
}

std::string streamErrorCodeText(const StreamError& error) {
  switch (error.domain) {
    case StreamErrorDomain::None:
      return "no error";
    case StreamErrorDomain::Posix:
      return std::strerror(error.code);
    case StreamErrorDomain::Http:
      if (error.code == kHttpParseFailure) return "HTTP reply missing or incomplete";
      if (error.code == kHttpTooManyRedirects) return "too many HTTP redirections";
      if (error.code == kHttpBodyUnreadable) return "request body could not be read as announced";
      return fmt::format("HTTP error {}", error.code);
    case StreamErrorDomain::Tls:
      switch (error.code) {
        case kTlsCertificateExpired: return "certificate expired";
        case kTlsCertificateNotYetValid: return "certificate not yet valid";
        case kTlsUntrustedChain: return "untrusted certificate chain";
        case kTlsInsecureRedirect: return "redirection from a secure address to a plain one refused";
        default: return "TLS failure";
      }
    case StreamErrorDomain::Other:
      return curl_easy_strerror(static_cast<CURLcode>(error.code));
  }
  return "unknown error";
}

void HttpStream::setCaFile(std::string path) {
  GlobalSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Marks the path as settled even when it is empty, so a later currentCaFile() does not replace
  // the caller's choice with the environment's.
  s.caFileFromEnv = true;
  s.caFile = std::move(path);
}

std::string HttpStream::caFile() { return currentCaFile(); }

void HttpStream::setConnectTimeout(double seconds) {
  GlobalSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // 2.5 becomes 2500 ms; zero and negative values restore the default of 60000 ms. create() copies
  // the value into the handle, so existing streams keep theirs.
  s.connectTimeoutMs = seconds > 0 ? static_cast<long>(seconds * 1000.0) : 60000;
}

// ---------------------------------------------------------------------------------------------
// The per-thread libcurl multi handle, driven by the thread's run loop.

class CurlDriver {
 public:
  // The driver is built on a thread's first call and lives until that thread ends. It binds to the
  // run loop current at that moment, and its connection cache is shared by the streams of that
  // thread.
  static CurlDriver& forThisThread() {
    thread_local CurlDriver driver;
    return driver;
  }

  CURLM* multi() const { return multi_; }
  bool add(HttpStream::Impl* impl, CURL* easy);
  void remove(CURL* easy);

  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

 private:
  CurlDriver();
  ~CurlDriver();

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  void act(curl_socket_t s, int bitmask);
  void collectDone();

  CURLM* multi_ = nullptr;
  RunLoop& loop_;
  // One watch per socket libcurl is interested in. Entries come and go only through onSocket(), as
  // libcurl asks.
  std::map<curl_socket_t, WatchHandle> watches_;
  TimerHandle timer_;
  // Cleaning up the multi handle can still invoke the socket and timer callbacks; this flag makes
  // them return before they touch the run loop.
  bool shuttingDown_ = false;
};

// ---------------------------------------------------------------------------------------------

struct HttpStream::Impl {
  HttpStream* owner = nullptr;
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string proxy;
  std::string noProxy;
  std::string caFile;
  bool secure = false;  // an https address

  RunLoop* loop = nullptr;
  StreamClientCallback callback = nullptr;
  void* context = nullptr;
  unsigned events = 0;

  StreamStatus status = StreamStatus::NotOpen;
  // True while the handle belongs to the driver's multi handle. It decides whether stopTransfer()
  // must detach the handle and whether a paused transfer can be resumed.
  bool inMulti = false;
  bool paused = false;
  bool transferDone = false;
  // Set by open() so that the open event comes from a dispatch, ahead of bytes or an end that may
  // already have arrived.
  bool openPending = false;
  // Limits the client to one bytes-available event per read(): set when the event is chosen,
  // cleared by the next read, even one that returns 0.
  bool bytesNotified = false;
  // Set when the end or error event is chosen, whether or not the client asked for it; nothing is
  // delivered afterwards.
  bool finalDelivered = false;
  // Merges many arrivals into one posted dispatch. Ten writes before the loop runs cause a single
  // call.
  bool dispatchPosted = false;
  // Blocks nested delivery when a client callback leads back into dispatch(), for instance by
  // running the loop.
  bool inCallback = false;
  StreamError error;

  // Requests put on the wire by this transfer (a redirection or a proxy's authentication round
  // sends another), and whether any reply byte has come since the last one. libcurl sends a
  // request again on a fresh connection, on its own, when a kept-alive connection it reused dies
  // before any reply byte; that second send is refused here (see refuseResend()) so that every
  // attempt on the wire is one the caller decided on.
  int requestsSent = 0;
  bool replySinceRequest = false;
  bool resendRefused = false;
  long resendRefusedErrno = 0;  // why the reused connection died (0: closed without a reply)

  // The request body read from a source: the offset of the next byte libcurl asks for, and
  // whether the source failed to give what it announced.
  std::uint64_t sourceOffset = 0;
  bool sourceFailed = false;

  std::string buffer;  // unread reply bytes from readPos on
  std::size_t readPos = 0;

  // Reply header of the latest response being received.
  bool headerComplete = false;
  int statusCode = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;

  // Only the lifetime matters, not the value. Posted work and dispatch() hold weak references,
  // which expire when this object is destroyed.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  std::size_t unread() const { return buffer.size() - readPos; }

  // Whether libcurl is about to send the same request again because the connection it reused
  // died before any reply byte. Records why it died, for the error the stream reports instead.
  bool refuseResend() {
    // The refusal is final for the transfer. libcurl may ask again for another address, and
    // returning early keeps the first recorded errno from being overwritten.
    if (resendRefused) return true;
    // After a redirection one request has been sent and reply bytes have come, so the next is
    // allowed. One request sent with no reply byte means a repeat, which is refused.
    if (requestsSent == 0 || replySinceRequest) return false;
    resendRefused = true;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &resendRefusedErrno);
    return true;
  }

  // Called before each request goes on the wire (the connection made or reused).
  static int onPrereq(void* clientp, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(clientp);
    if (self->refuseResend()) return CURL_PREREQFUNC_ABORT;
    // The count rises and the reply flag is cleared together, so refuseResend() judges the next
    // attempt against this request alone.
    ++self->requestsSent;
    self->replySinceRequest = false;
    return CURL_PREREQFUNC_OK;
  }

  // A new connection: refused when it would only carry a silent re-send.
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    if (self->refuseResend()) return CURL_SOCKET_BAD;
    // Supplying this callback makes socket creation our job. SOCK_CLOEXEC keeps the descriptor out
    // of programs the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    const size_t n = size * count;
    self->replySinceRequest = true;
    // The test comes before the append, so the buffer can pass the limit by one chunk: with 520000
    // unread, 16384 more are taken, giving 536384, and the next chunk is refused. libcurl keeps
    // the refused bytes and offers them again after the resume, so none are lost.
    if (self->unread() > kPauseAbove) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read bytes are dropped only once they make up at least half the buffer, so a move never
    // copies more than was already consumed. With 1000 bytes and readPos at 500, 500 bytes move;
    // at 400 nothing does.
    if (self->readPos > 0 && self->readPos * 2 >= self->buffer.size()) {
      self->buffer.erase(0, self->readPos);
      self->readPos = 0;
    }
    self->buffer.append(data, n);
    // The client is called from a posted dispatch, not from here, because it may close or destroy
    // the stream, which must not happen inside a libcurl callback.
    self->scheduleDispatch();
    return n;
  }

  static size_t onBodyRead(char* into, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    BodySource& source = *self->request.bodySource;
    const std::uint64_t total = source.size();
    if (self->sourceOffset >= total) return 0;
    const auto max = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * count, total - self->sourceOffset));
    const long got = source.read(self->sourceOffset, reinterpret_cast<std::uint8_t*>(into), max);
    if (got <= 0 || static_cast<std::size_t>(got) > max) {
      // The Content-Length already sent would be a lie: the exchange is abandoned.
      self->sourceFailed = true;
      return CURL_READFUNC_ABORT;
    }
    self->sourceOffset += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }

  static int onBodySeek(void* userp, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(userp);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > self->request.bodySource->size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->sourceOffset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    const size_t n = size * count;
    self->replySinceRequest = true;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response begins (after an interim response, a redirection or a proxy's answer).
      self->headerComplete = false;
      // Fields of an earlier response must not mix with the new one; after a redirection only the
      // last response's fields remain.
      self->headers.clear();
      self->statusLine = std::string(trim(line));
      self->statusCode = 0;
      auto space = self->statusLine.find(' ');
      // For "HTTP/1.1 404 Not Found" the space is at index 8 and atoi stops after the digits,
      // giving 404. A line without a space leaves 0.
      if (space != std::string::npos) self->statusCode = std::atoi(self->statusLine.c_str() + space + 1);
    } else if (trim(line).empty()) {
      // The blank line after a 1xx response does not complete the header, since the real response
      // is still to follow.
      if (self->statusCode >= 200) self->headerComplete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  void scheduleDispatch() {
    // Without a loop nothing is posted or lost; the state stays as it is, and schedule() asks for
    // a dispatch again.
    if (dispatchPosted || loop == nullptr) return;
    dispatchPosted = true;
    std::weak_ptr<bool> token = alive;
    loop->post([this, token] {
      // This check must precede any member access, because the stream may have been destroyed
      // between the post and this call.
      if (token.expired()) return;
      // Cleared before dispatching, so that bytes arriving or reads made during the callbacks can
      // post another round.
      dispatchPosted = false;
      dispatch();
    });
  }

  // Called by the driver when libcurl has finished the transfer.
  void finish(CURLcode rc) {
    transferDone = true;
    inMulti = false;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
    if (statusCode == 0 && code != 0) statusCode = static_cast<int>(code);
    if (rc != CURLE_OK) {
      long osErrno = 0;
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (rc == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // A proxy that asks for credentials may close the connection without reading the body;
      // its answer is what counts.
      const bool proxyAuthAnswered = statusCode == 407 && headerComplete &&
                                     (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR);
      // A refused redirection leaves the address it was refused for as the effective one.
      char* target = nullptr;
      if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure &&
          curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target != nullptr &&
          !startsWithIgnoringAsciiCase(target, "https:")) {
        // The secure service sent us to a plain address: not followed.
        error = {StreamErrorDomain::Tls, kTlsInsecureRedirect};
        Logger::log(LogLevel::Warning, fmt::format("HttpStream {}: the redirection to {} was not followed: it "
                                                   "leaves the secure connection",
                                                   request.url, target));
      } else if (sourceFailed) {
        error = {StreamErrorDomain::Http, kHttpBodyUnreadable};
      } else if (resendRefused) {
        // The failure of the reused connection, as a fresh connection would have reported it.
        error = resendRefusedErrno != 0
                    ? mapTransportError(CURLE_RECV_ERROR, resendRefusedErrno, 0)
                    : mapTransportError(CURLE_GOT_NOTHING, 0, 0);
      } else if (!proxyAuthAnswered) {
        error = mapTransportError(rc, osErrno, verify);
      }
      Logger::log(LogLevel::Debug,
                  fmt::format("HttpStream {}: {} (curl {}, errno {}, verify {}, status {}{})",
                              request.url, curl_easy_strerror(rc), static_cast<int>(rc), osErrno, verify,
                              statusCode, resendRefused ? ", re-send on a fresh connection refused" : ""));
    }
    scheduleDispatch();
  }

  // Next event to deliver, or none.
  unsigned nextEvent() {
    // Choosing an event also updates the state, so each result must be handled or deliberately
    // dropped. The order is fixed: open, then bytes, then end or error.
    if (status == StreamStatus::Closed || finalDelivered) return kStreamEventNone;
    if (openPending) {
      openPending = false;
      status = StreamStatus::Open;
      return kStreamEventOpenCompleted;
    }
    if (unread() > 0) {
      // Unread bytes already announced also hold back the end, so a client that never reads never
      // sees it.
      if (bytesNotified) return kStreamEventNone;
      bytesNotified = true;
      return kStreamEventHasBytesAvailable;
    }
    if (transferDone) {
      finalDelivered = true;
      if (error.domain != StreamErrorDomain::None) {
        status = StreamStatus::Error;
        return kStreamEventErrorOccurred;
      }
      status = StreamStatus::AtEnd;
      return kStreamEventEndEncountered;
    }
    return kStreamEventNone;
  }

  void dispatch() {
    if (inCallback || loop == nullptr) return;  // resumes when the running callback returns
    std::weak_ptr<bool> token = alive;
    for (;;) {
      // Tested on every round, since a callback may call unschedule() or close(), both of which
      // clear the loop.
      if (loop == nullptr) return;  // unscheduled by the last callback
      unsigned event = nextEvent();
      if (event == kStreamEventNone) return;
      // An event outside the client's mask is used up here, not saved for a later client; its
      // status change still stands.
      if (callback == nullptr || (events & event) == 0) continue;
      inCallback = true;
      callback(owner, event, context);
      // After the callback this object may be gone. Only the local token may be looked at until it
      // proves otherwise, so even resetting inCallback has to wait.
      if (token.expired()) return;  // the client destroyed the stream
      inCallback = false;
    }
  }

  void resumeIfDrained() {
    if (paused && unread() < kResumeBelow && easy != nullptr && inMulti) {
      // Cleared before the call, because curl_easy_pause may deliver held bytes through onWrite()
      // at once, and that can pause the transfer again.
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  void stopTransfer() {
    if (easy != nullptr) {
      // A handle must leave its multi handle before cleanup. The driver is looked up by thread, so
      // a running transfer has to be stopped on the thread that opened it.
      if (inMulti) CurlDriver::forThisThread().remove(easy);
      inMulti = false;
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    // libcurl uses the header list without copying it, so it is freed only after the handle.
    // Clearing both pointers makes a second call do nothing.
    if (headerList != nullptr) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
  }
};

// ---------------------------------------------------------------------------------------------

CurlDriver::CurlDriver() : loop_(RunLoop::current()) {
  // Global setup must precede the multi handle. The two callbacks below then let libcurl say which
  // sockets and timeouts it wants, so nothing polls.
  ensureCurlGlobal();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlDriver::~CurlDriver() {
  shuttingDown_ = true;
  curl_multi_cleanup(multi_);
}

bool CurlDriver::add(HttpStream::Impl* impl, CURL* easy) {
  // Stores the way back from the libcurl handle to the stream's state, which collectDone() needs
  // when the transfer ends. Adding the handle makes libcurl request a timeout, and that timer
  // starts the work.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, impl);
  return curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void CurlDriver::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

int CurlDriver::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlDriver*>(userp);
  if (self->shuttingDown_) return 0;
  auto found = self->watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watches_.end()) {
      self->loop_.removeWatch(found->second);
      self->watches_.erase(found);
    }
    return 0;
  }
  unsigned events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= kWatchReadable;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= kWatchWritable;
  // A socket that changes direction, say from sending to receiving, keeps its watch and only gets
  // a new event mask.
  if (found != self->watches_.end()) {
    self->loop_.updateWatch(found->second, events);
  } else {
    self->watches_[s] = self->loop_.watchFd(s, events, [self](int fd, unsigned ready) {
      int mask = 0;
      if (ready & kWatchReadable) mask |= CURL_CSELECT_IN;
      if (ready & kWatchWritable) mask |= CURL_CSELECT_OUT;
      if (ready & kWatchError) mask |= CURL_CSELECT_ERR;
      // This can lead libcurl back into onSocket(), so the watch may be changed or removed while
      // its own callback is running.
      self->act(fd, mask);
    });
  }
  return 0;
}

int CurlDriver::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<CurlDriver*>(userp);
  if (self->shuttingDown_) return 0;
  // libcurl has one timeout per multi handle, so each request replaces the previous one. A
  // negative value only cancels, and 250 arms a timer of 0.25 seconds.
  if (self->timer_) self->loop_.cancelTimer(self->timer_);
  self->timer_ = {};
  if (timeoutMs >= 0) {
    self->timer_ = self->loop_.addRealTimeTimer("curl", static_cast<double>(timeoutMs) / 1000.0, [self] {
      // Forgotten before acting, because act() may make libcurl arm a new timer through onTimer().
      // Clearing afterwards would lose that handle, and keeping the old one would cancel a timer
      // that has already fired.
      self->timer_ = {};
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  return 0;
}

void CurlDriver::act(curl_socket_t s, int bitmask) {
  int running = 0;
  curl_multi_socket_action(multi_, s, bitmask, &running);
  // Transfers finish only as a result of such actions, so completions are collected after each
  // one.
  collectDone();
}

void CurlDriver::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    // The handle and result are copied out first, because removing the handle invalidates the
    // message.
    const CURLcode rc = msg->data.result;
    HttpStream::Impl* impl = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &impl);
    curl_multi_remove_handle(multi_, easy);  // its connection goes back to the cache
    // finish() only posts a dispatch, so no client code runs and no stream is destroyed while this
    // loop is going through messages.
    if (impl != nullptr) impl->finish(rc);
  }
}

// ---------------------------------------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

HttpStream::~HttpStream() { close(); }

std::unique_ptr<HttpStream> HttpStream::create(HttpRequest request) {
  ensureCurlGlobal();
  CURLU* url = curl_url();
  if (url == nullptr) return nullptr;
  const bool parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool ok = parsed && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
                  (equalsIgnoringAsciiCase(scheme, "http") || equalsIgnoringAsciiCase(scheme, "https"));
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (!ok) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->request = std::move(request);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  impl->easy = easy;
  const HttpRequest& r = impl->request;

  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
  // A redirection never takes a secure exchange to a plain address (the body, a password
  // perhaps, would follow it in clear text); a plain one may move to either.
  impl->secure = equalsIgnoringAsciiCase(r.url.substr(0, r.url.find(':')), "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, impl->secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard<std::mutex> lock(settings().mutex);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings().connectTimeoutMs);
  }
  impl->caFile = currentCaFile();
  if (!impl->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, impl->caFile.c_str());

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, impl.get());

  if (equalsIgnoringAsciiCase(r.method, "POST")) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (equalsIgnoringAsciiCase(r.method, "HEAD")) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!equalsIgnoringAsciiCase(r.method, "GET")) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.bodySource) {
    // libcurl asks for the body in pieces of its upload buffer; nothing of the size of the
    // body is held here.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodySource->size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onBodyRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, impl.get());
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::onBodySeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, impl.get());
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBufferBytes));
  } else if (r.body) {
    // libcurl sends straight from the shared buffer, which the request keeps alive.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.body->data()));
  } else if (equalsIgnoringAsciiCase(r.method, "POST")) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  // Only the client's fields: no default Accept, no Expect: 100-continue for large bodies.
  impl->headerList = curl_slist_append(impl->headerList, "Accept:");
  impl->headerList = curl_slist_append(impl->headerList, "Expect:");
  // Nor libcurl's default form Content-Type for a body whose type the client left unset.
  const bool hasContentType = std::any_of(r.headers.begin(), r.headers.end(),
                                          [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "Content-Type"); });
  if (!hasContentType) impl->headerList = curl_slist_append(impl->headerList, "Content-Type:");
  for (const auto& [name, value] : r.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (line.find_first_of("\r\n") != std::string::npos) continue;  // never split a header
    impl->headerList = curl_slist_append(impl->headerList, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->headerList);

  const ProxySettings proxies = ProxySettings::current();
  impl->proxy = proxies.proxyFor(r.url);
  impl->noProxy = proxies.noProxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, impl->proxy.c_str());  // "" means no proxy
  if (!impl->noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, impl->noProxy.c_str());
  if (r.proxyCredentials && !impl->proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, r.proxyCredentials->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, r.proxyCredentials->password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl)));
}

bool HttpStream::setClient(unsigned events, StreamClientCallback callback, void* context) {
  // Unknown bits reject the call and leave the present client in place. A null callback removes
  // the client, with its context and mask.
  if ((events & ~static_cast<unsigned>(kStreamEventAll)) != 0) return false;
  impl_->callback = callback;
  impl_->context = callback != nullptr ? context : nullptr;
  impl_->events = callback != nullptr ? events : 0;
  return true;
}

bool HttpStream::schedule(RunLoop& loop) {
  // The driver belongs to the calling thread, so only that thread's own loop is accepted. Moving
  // to another loop requires unschedule() first.
  if (&loop != &RunLoop::current()) return false;
  if (impl_->loop != nullptr && impl_->loop != &loop) return false;
  impl_->loop = &loop;
  // Delivers whatever built up while no loop was set.
  impl_->scheduleDispatch();
  return true;
}

// Stops events but not the transfer: the driver keeps receiving until the buffer reaches the pause
// level.
void HttpStream::unschedule() { impl_->loop = nullptr; }

bool HttpStream::open() {
  Impl& im = *impl_;
  // Opening works once; a closed or finished stream cannot be reused. If the driver refuses the
  // handle, the status stays NotOpen.
  if (im.loop == nullptr || im.status != StreamStatus::NotOpen || im.easy == nullptr) return false;
  if (!CurlDriver::forThisThread().add(&im, im.easy)) return false;
  im.inMulti = true;
  im.status = StreamStatus::Opening;
  // The open event therefore says that the transfer has started, not that a connection exists.
  im.openPending = true;
  im.scheduleDispatch();
  return true;
}

long HttpStream::read(std::uint8_t* buffer, std::size_t max) {
  Impl& im = *impl_;
  if (im.status == StreamStatus::Error || (im.finalDelivered && im.error.domain != StreamErrorDomain::None)) {
    return -1;
  }
  if (im.status == StreamStatus::Closed || buffer == nullptr) return -1;
  // Returns 0 when nothing is buffered, whether more is coming or the reply has ended; status()
  // tells the two apart. An error not yet delivered does not stop buffered bytes from being read.
  const std::size_t n = std::min(max, im.unread());
  if (n > 0) {
    std::memcpy(buffer, im.buffer.data() + im.readPos, n);
    im.readPos += n;
    if (im.readPos == im.buffer.size()) {
      im.buffer.clear();
      im.readPos = 0;
    }
  }
  im.bytesNotified = false;
  // With 1000 bytes unread and max 400, the 600 left get a new event. Once the transfer is done,
  // an emptied buffer leads to the end or error event.
  if (im.unread() > 0 || im.transferDone) im.scheduleDispatch();
  // Comes last because resuming may append to the buffer at once, after this read's bytes are
  // copied and its position updated.
  im.resumeIfDrained();
  return static_cast<long>(n);
}

bool HttpStream::hasBytesAvailable() const { return impl_->unread() > 0; }

StreamStatus HttpStream::status() const { return impl_->status; }

StreamError HttpStream::error() const {
  // A failure still waiting behind unread bytes is not shown; it appears together with the Error
  // status.
  return impl_->status == StreamStatus::Error ? impl_->error : StreamError{};
}

bool HttpStream::responseHeaderReceived() const { return impl_->headerComplete; }
int HttpStream::responseStatusCode() const { return impl_->statusCode; }
std::string HttpStream::responseStatusLine() const { return impl_->statusLine; }

std::optional<std::string> HttpStream::responseHeaderField(std::string_view name) const {
  // With repeated fields the first one received wins. A field with an empty value gives an empty
  // string, while nullopt means it was absent.
  for (const auto& [k, v] : impl_->headers) {
    if (equalsIgnoringAsciiCase(k, name)) return v;
  }
  return std::nullopt;
}

const HttpRequest& HttpStream::request() const { return impl_->request; }

void HttpStream::close() {
  if (!impl_) return;
  Impl& im = *impl_;
  // The transfer stops before the client and loop are cleared, so libcurl no longer refers to this
  // state. No event announces the close, and a dispatch already posted finds no loop and returns.
  im.stopTransfer();
  im.callback = nullptr;
  im.context = nullptr;
  im.status = StreamStatus::Closed;
  im.loop = nullptr;
}

}  // namespace Platform
