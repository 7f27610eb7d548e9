// The posting engine: one multipart POST at a time over Platform::HttpStream, the inactivity
// watchdog, retries of the retryable transport failures, the proxy re-post, cancellation, sync
// mode, transfer statistics and the debug trace and dumps.
//
// The client is idle (no readStream) or pending (readStream present). Every end of a request
// (reply complete, transport failure, watchdog, cancel) goes through cancelPostInternal(), which
// stops the watchdog and drops the stream. Handlers may delete the client from inside a report:
// every path that does anything after calling a handler checks alive_ first.
#include <cxxabi.h>
#include <errno.h>

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "OVLumzaStatus.h"
#include "OVLumzaText.h"
#include "OVLumzaUpload.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/Proxy.h"
#include "Platform/Secrets.h"
#include "Platform/Bundle.h"

namespace {

bool gDebugLogging = false;

void logLine(std::string_view line) { Platform::Logger::log(Platform::LogLevel::Notice, line); }

template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (gDebugLogging) {
    Platform::Logger::log(Platform::LogLevel::Debug,
                          fmt::format(format, std::forward<Args>(args)...));
  }
}

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : type.name();
  std::free(name);
  return result;
}

// Runs fn; an exception escaping from it is logged with `prefix` in the form
// "<prefix> raised exception <type> with reason <what>". Returns false when one escaped.
template <typename Fn>
bool guarded(const std::string& prefix, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logLine(fmt::format("{} raised exception {} with reason {}", prefix,
                        demangledTypeName(typeid(e)), e.what()));
  } catch (...) {
    logLine(fmt::format("{} raised exception {} with reason {}", prefix, "unknown exception",
                        "(none)"));
  }
  return false;
}

enum class URLParse { Ok, BadSyntax, NoHost };

// Checks that `url` is a well-formed absolute or relative address and finds its host (the
// authority without user information). Characters that cannot appear in an address make it
// unparsable; an address without "//" authority (e.g. "DUMMYVALUE") parses but has no host.
URLParse parseURL(const std::string& url, std::string* host) {
  if (url.empty()) return URLParse::BadSyntax;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return URLParse::BadSyntax;
    }
  }
  const size_t colon = url.find(':');
  size_t rest = 0;
  if (colon != std::string::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
    for (size_t i = 1; i < colon && scheme; ++i) {
      const auto c = static_cast<unsigned char>(url[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) rest = colon + 1;
  }
  if (url.compare(rest, 2, "//") != 0) return URLParse::NoHost;
  const size_t start = rest + 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority[0] == ':') return URLParse::NoHost;
  *host = authority;
  return URLParse::Ok;
}

// The body with the text of every <password> element of the document part replaced by
// asterisks (a fixed count, so that the dump does not tell the password's length either).
std::string maskedBody(const Platform::Bytes& body) {
  std::string text(body.begin(), body.end());
  size_t documentEnd = text.find("\r\n--<<boundary>>", 16);
  if (documentEnd == std::string::npos) documentEnd = text.size();
  constexpr std::string_view kOpen = "<password>";
  constexpr std::string_view kClose = "</password>";
  for (size_t at = text.find(kOpen); at != std::string::npos && at < documentEnd;
       at = text.find(kOpen, at + 1)) {
    const size_t from = at + kOpen.size();
    const size_t to = text.find(kClose, from);
    if (to == std::string::npos || to > documentEnd) break;
    text.replace(from, to - from, "********");
    documentEnd = documentEnd - (to - from) + 8;
  }
  return text;
}

}  // namespace

// ---- Lifecycle and set-up -----------------------------------------------------------------------

OVLumzaUpload::OVLumzaUpload() = default;

OVLumzaUpload::~OVLumzaUpload() {
  *alive_ = false;
  cancelPostInternal();
}

void OVLumzaUpload::enableDebugLogging(bool on) { gDebugLogging = on; }
bool OVLumzaUpload::debugLoggingEnabled() { return gDebugLogging; }

bool OVLumzaUpload::postIsPending() const { return readStream != nullptr; }

void OVLumzaUpload::readHTTPOnlyPreference() {
  // A fresh read of the preferences file, so that a change made since the last request counts.
  Platform::Preferences prefs(kOVGalleryApplicationID);
  httpOnly_ = prefs.getBool(kOVUploadToLumzaUseHTTPOnlyKey).value_or(false);
}

int32_t OVLumzaUpload::setCallback(OVLumzaCallbackHandler* handler) {
  if (postIsPending()) return eUploadBusy;
  callbackHandler_ = handler;
  readHTTPOnlyPreference();
  if (httpOnly_) logLine("OVUploadToLumzaPlugin use HTTP only enabled.\n");
  return 0;
}

int32_t OVLumzaUpload::setURLStrings(const OVURLDictionary* urls) {
  if (urls == nullptr) return eUploadMissingURLDictionary;
  for (const char* key :
       {kPartnerLoginXMI_URLString, kPartnerQueryXMI_URLString, kPartnerUploadXMI_URLString}) {
    if (urls->find(key) == urls->end()) return eUploadMissingURL;
  }
  OVURLDictionary copy = *urls;
  readHTTPOnlyPreference();
  if (httpOnly_) {
    logLine("OVUploadToLumzaPlugin use HTTP only enabled.");
    for (auto& [key, value] : copy) {
      const std::string_view head = std::string_view(value).substr(0, 10);
      const size_t at = OVText::findNoCase(head, "https:");
      if (at != std::string_view::npos) value.replace(at, 6, "http:");
    }
  }
  lumzaXMIServerURLs = std::move(copy);
  return 0;
}

int32_t OVLumzaUpload::setURLStrings(const Platform::Plist& urls) {
  if (!urls.isDictionary()) return eUploadMissingURLDictionary;
  for (const char* key :
       {kPartnerLoginXMI_URLString, kPartnerQueryXMI_URLString, kPartnerUploadXMI_URLString}) {
    if (!urls.contains(key)) return eUploadMissingURL;
  }
  for (const char* key :
       {kPartnerLoginXMI_URLString, kPartnerQueryXMI_URLString, kPartnerUploadXMI_URLString}) {
    if (!urls.get(key).asString()) return eUploadURLNotString;
  }
  const OVURLDictionary strings = urls.toStringMap();
  return setURLStrings(&strings);
}

std::optional<OVURLDictionary> OVLumzaUpload::getURLStrings() const { return lumzaXMIServerURLs; }

std::string OVLumzaUpload::homeURLStringForCurrentLocale() const {
  std::optional<std::string> home;
  if (lumzaXMIServerURLs) {
    auto it = lumzaXMIServerURLs->find(kHome_URLStringKey);
    if (it != lumzaXMIServerURLs->end()) home = it->second;
  }
  if (!home) {
    return Platform::Bundle::main().infoString(kOVGalleryHomeDomainKey).value_or(
        kOVDefaultHomeDomain);
  }
  std::string s = OVText::removeAllNoCase(*home, "http://www.");
  s = OVText::removeAllNoCase(s, "http://");
  // Deleting the last path component: trailing slashes go first, then the last component and
  // the slashes before it; a lone "/" stays.
  auto trimSlashes = [](std::string& t) {
    while (t.size() > 1 && t.back() == '/') t.pop_back();
  };
  trimSlashes(s);
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos) {
    s.clear();
  } else if (slash == 0) {
    s = "/";
  } else {
    s.erase(slash);
    trimSlashes(s);
  }
  return s;
}

void OVLumzaUpload::setSessionID(std::optional<std::string> sessionID) {
  lumzaSessionID = std::move(sessionID);
}

int32_t OVLumzaUpload::setSyncMode(bool on) {
  if (postIsPending()) return eUploadBusy;
  inSyncMode = on;
  return 0;
}

double OVLumzaUpload::now() const {
  return (runLoop_ ? *runLoop_ : Platform::RunLoop::current()).now();
}

// ---- Posting ------------------------------------------------------------------------------------

void OVLumzaUpload::writeDump(const char* suffix, std::string_view content) const {
  if (!gDebugLogging) return;
  const auto folder = Platform::temporaryFolder();
  if (!folder) return;  // temporaryFolder() has logged why
  const std::string path =
      Platform::appendingPathComponent(*folder, std::string(postingStateName(postingState)) + suffix);
  if (const Platform::Status written = Platform::writeFileAtomically(path, content, 0600); !written) {
    debugf("Could not write {}: {}", path, written.message());
  }
}

Platform::HttpRequest OVLumzaUpload::makePostRequest(const std::string& host) {
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = postedToURL;
  request.headers = {{"Host", host}, {"Content-Type", OVMultipart::kContentType}};
  request.body = postedData;
  request.followRedirects = true;
  return request;
}

int32_t OVLumzaUpload::postSomeXMI(const std::string& xmi, const std::string& toURL,
                                   int32_t withState,
                                   const std::optional<std::string>& withUploadFile, bool isGet) {
  if (postIsPending()) {
    logLine("Can't post new message because we are still busy with the last one!");
    return eUploadBusy;
  }
  responseString.clear();
  responseBinaryData.clear();

  std::string host;
  switch (parseURL(toURL, &host)) {
    case URLParse::BadSyntax:
      logLine("Bad URL");
      return eUploadBadDestinationURL;
    case URLParse::NoHost:
      return eUploadBadDestinationURL;
    case URLParse::Ok:
      break;
  }

  Platform::HttpRequest request;
  if (!isGet) {
    binaryReply = false;
    // The previous body is released before the next is built, so that a batch holds one
    // item's body at a time.
    postedData.reset();
    postedToURL = toURL;
    postedToHost = host;
    std::string document = allowNonASCIIinXMI_
                               ? xmi
                               : OVText::latin1ToUtf8(OVText::utf8ToLatin1Lossy(xmi));
    auto body = OVMultipart::build(document, withUploadFile, !allowNonASCIIinXMI_);
    if (!body) {
      if (withUploadFile) return eUploadFileUnreadable;
      logLine("Bad Posted Data");
      return eUploadNoPostedData;
    }
    if (body->size() > UINT32_MAX) {
      logLine("Bad Posted Data");
      return eUploadNoPostedData;
    }
    postedData = Platform::makeSharedBytes(std::move(*body));
    lastPostSize = static_cast<uint32_t>(postedData->size());
    if (gDebugLogging) {
      const int32_t saved = postingState;
      postingState = withState;  // the dump is named after the request being made
      writeDump("MessageDump.txt", maskedBody(*postedData));
      postingState = saved;
      debugf("Posting {} bytes to {}.\n", postedData->size(), toURL);
    }
    request = makePostRequest(host);
  } else {
    binaryReply = true;
    request.method = "GET";
    request.url = toURL;
    request.followRedirects = true;
    lastPostSize = 100000;
  }
  const int32_t opened = openStream(std::move(request), withState);
  if (opened != 0) return opened;
  lastPostStartTime = now();
  timesTriedToPost = 1;
  setWatchDog();

  if (!inSyncMode) return 0;
  keepSyncModeRunLoopGoing = true;
  syncModeError = 0;
  auto alive = alive_;
  while (*alive && keepSyncModeRunLoopGoing) {
    Platform::RunLoop::current().runFor(1.0, [&] { return !*alive || !keepSyncModeRunLoopGoing; });
  }
  return *alive ? syncModeError : eUploadCancelled;
}

int32_t OVLumzaUpload::openStream(Platform::HttpRequest request, int32_t state) {
  auto stream = Platform::HttpStream::create(std::move(request));
  if (!stream) {
    debugf("Failed to create readStream.\n");
    return eUploadStreamCreateFailed;
  }
  if (!stream->setClient(Platform::kStreamEventAll, &OVLumzaUpload::ReadStreamClientCallBack,
                         this)) {
    debugf("CFReadStreamSetClient failed.\n");
    return eUploadStreamClientFailed;
  }
  Platform::RunLoop& loop = Platform::RunLoop::current();
  if (!stream->schedule(loop)) {
    stream->setClient(0, nullptr, nullptr);
    debugf("CFReadStreamSetClient failed.\n");
    return eUploadStreamClientFailed;
  }
  postingState = state;
  if (!stream->open()) {
    debugf("CFReadStreamOpen failed.\n");
    stream->setClient(0, nullptr, nullptr);
    stream->unschedule();
    return eUploadStreamOpenFailed;
  }
  runLoop_ = &loop;
  readStream = std::move(stream);
  ++streamsOpened_;
  return 0;
}

int32_t OVLumzaUpload::repostLastMessage(bool withProxyAuthenticationResponse) {
  if (postIsPending()) return eUploadBusy;
  responseString.clear();
  if (!postedData) {
    logLine("Bad Posted Data");
    return eUploadNoPostedData;
  }
  if (gDebugLogging) {
    writeDump("MessageDump.txt", maskedBody(*postedData));
    debugf("Posting {} bytes to {}.\n", postedData->size(), postedToURL);
  }
  Platform::HttpRequest request = makePostRequest(postedToHost);
  if (withProxyAuthenticationResponse) {
    std::string lower = postedToURL;
    for (auto& c : lower) c = OVText::lower(c);
    const bool secure = lower.rfind("https", 0) == 0;
    const Platform::ProxySettings proxies = Platform::ProxySettings::current();
    const std::string proxyHost = secure ? proxies.httpsProxyHost : proxies.httpProxyHost;
    const auto item = Platform::ProxyPasswords::find(proxyHost, secure);
    if (item) request.proxyCredentials = Platform::ProxyCredentials{item->account, item->password};
  }
  const int32_t opened = openStream(std::move(request), postingState);
  if (opened != 0) return opened;
  lastPostStartTime = now();
  timesTriedToPost += 1;
  setWatchDog();
  return 0;
}

// ---- Watchdog -----------------------------------------------------------------------------------

int32_t OVLumzaUpload::watchdogSeconds() const {
  const int32_t base = postingState == ePostingStateXMI_Get_photos ? 480 : 240;
  if (lastPostBytesPerSecond > 0) {
    const double length = postedData ? static_cast<double>(postedData->size()) : 0.0;
    const double estimate = std::trunc(2.0 * length / lastPostBytesPerSecond);
    if (estimate >= base) return estimate >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(estimate);
  }
  return base;
}

void OVLumzaUpload::setWatchDog() {
  Platform::RunLoop& loop = runLoop_ ? *runLoop_ : Platform::RunLoop::current();
  if (watchDog) {
    loop.cancelTimer(watchDog);
    debugf("Old Watchdog (0x{:x}) invalidated and released.\n", watchDog.id);
  }
  const int32_t seconds = watchdogSeconds();
  watchDog = loop.addTimer(kWatchdogTimerName, seconds, [this] { expiredTimer(); });
  debugf("Watchdog (0x{:x}) set for {} seconds for {} bytes.\n", watchDog.id, seconds,
         postedData ? postedData->size() : 0);
}

void OVLumzaUpload::stopWatchDog() {
  if (!watchDog) return;
  (runLoop_ ? *runLoop_ : Platform::RunLoop::current()).cancelTimer(watchDog);
  watchDog = {};
}

void OVLumzaUpload::expiredTimer() {
  debugf("Watchdog Barked. watchDog = 0x{:x}, _theTimer = 0x{:x}\n", watchDog.id, watchDog.id);
  watchDog = {};
  cancelPostInternal();
  report(eUploadWatchdogTimeout, "expiredTimer:");
}

// ---- Stopping and reporting ---------------------------------------------------------------------

int32_t OVLumzaUpload::cancelPostInternal() {
  if (watchDog) debugf("Watchdog Muzzled (0x{:x}).\n", watchDog.id);
  stopWatchDog();
  if (readStream) {
    guarded("-[OVLumzaUpload cancelPostInternal] cancelling the CFReadStream stuff", [&] {
      readStream->setClient(0, nullptr, nullptr);
      readStream->unschedule();
      readStream->close();
    });
    readStream.reset();
  }
  return 0;
}

int32_t OVLumzaUpload::cancelPost() {
  debugf("Cancelling the Post.\n");
  cancelPostInternal();
  report(eUploadCancelled, "cancelPost");
  return 0;
}

int32_t OVLumzaUpload::cancelPostWithoutCallback() {
  debugf("Cancelling the Post without callback.\n");
  cancelPostInternal();
  return 0;
}

void OVLumzaUpload::report(int32_t status, const char* method) {
  if (inSyncMode && callbackHandler_ != this) {
    syncModeError = status;
    keepSyncModeRunLoopGoing = false;
    return;
  }
  callComplete(callbackHandler_, postingState, status, method);
}

void OVLumzaUpload::callComplete(OVLumzaCallbackHandler* handler, int32_t operation,
                                 int32_t status, const char* method) {
  if (handler == nullptr) return;
  guarded(fmt::format("-[OVLumzaUpload {}] [callbackHandler completeOperation...", method),
          [&] { handler->completeOperation(operation, status); });
}

// ---- Stream events ------------------------------------------------------------------------------

void OVLumzaUpload::ReadStreamClientCallBack(Platform::HttpStream* stream, unsigned type,
                                             void* client) {
  auto* self = static_cast<OVLumzaUpload*>(client);
  guarded(fmt::format("OVLumzaUpload:ReadStreamClientCallBack({:x}, {:x}, {:x}) called "
                      "[((OVLumzaUpload *)clientCallBackInfo) handleCallback:type] ...",
                      reinterpret_cast<uintptr_t>(stream), type,
                      reinterpret_cast<uintptr_t>(client)),
          [&] { self->handleCallback(type); });
}

void OVLumzaUpload::handleCallback(unsigned eventType) {
  if (eventType != Platform::kStreamEventOpenCompleted &&
      eventType != Platform::kStreamEventHasBytesAvailable) {
    if (watchDog) debugf("Watchdog (0x{:x}) Muzzled .\n", watchDog.id);
    stopWatchDog();
  }
  switch (eventType) {
    case Platform::kStreamEventOpenCompleted:
      handleOpenCompleted();
      break;
    case Platform::kStreamEventHasBytesAvailable:
      setWatchDog();
      handleBytesAvailable();
      break;
    case Platform::kStreamEventCanAcceptBytes:
      handleCanAcceptBytes();
      break;
    case Platform::kStreamEventErrorOccurred:
      handleStreamError();
      break;
    case Platform::kStreamEventEndEncountered:
      handleStreamComplete();
      break;
    default:
      debugf("Odd callback type ({}) in handleCallback.\n", eventType);
      break;
  }
}

void OVLumzaUpload::handleOpenCompleted() {
  if (readStream && readStream->error().code != 0) {
    stopWatchDog();
    debugf("handleOpenCompleted with error.\n");
    handleStreamError();
    return;
  }
  debugf("handleOpenCompleted.\n");
}

void OVLumzaUpload::handleBytesAvailable() {
  if (!readStream) return;
  uint8_t buffer[2048];
  const long count = readStream->read(buffer, sizeof buffer);
  debugf("in handleBytesAvailable. bytesRead = {}.\n", count);
  if (count < 0) {
    handleStreamError();
    return;
  }
  if (count == 0) return;
  std::string& target = binaryReply ? responseBinaryData : responseString;
  if (target.size() + static_cast<size_t>(count) > kMaxReplyBytes) {
    logLine(fmt::format("-[OVLumzaUpload handleBytesAvailable] reply longer than {} bytes",
                        kMaxReplyBytes));
    cancelPostInternal();
    report(eUploadBadReply, "handleBytesAvailable");
    return;
  }
  // Reply bytes are kept as they come: the text is UTF-8 and is parsed as such.
  target.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
}

void OVLumzaUpload::handleCanAcceptBytes() { debugf("handleCanAcceptBytes.\n"); }

void OVLumzaUpload::handleStreamError() {
  writeDump("ResponseXMLDump.txt", responseString);
  const Platform::StreamError error = readStream ? readStream->error() : Platform::StreamError{};
  if (gDebugLogging) {
    const OVStreamErrorDescription d = describeStreamError(error);
    debugf("{}", streamErrorTraceLine(error));
    debugf("-[OVLumzaUpload handleStreamError] domain/error = {}({})/{}({}).", d.domain,
           d.domainText, d.code, d.codeText);
    if (error.domain == Platform::StreamErrorDomain::Http && error.code == Platform::kHttpParseFailure &&
        readStream) {
      debugf("handleStreamError. statusCode = {}.\n", readStream->responseStatusCode());
      debugf("in handleStreamError. statusLine = {}.\n",
             readStream->responseStatusLine().substr(0, 2047));
      debugf("handleStreamError. Message = {}\n", responseString);
    }
  }
  if (readStream && readStream->responseHeaderReceived()) {
    const int code = readStream->responseStatusCode();
    // A reply whose header arrived whole but whose body could not be parsed to its end counts as
    // complete when it says 200. A proxy's 407 often comes with the connection reset after it
    // (the proxy does not read the request body): it is the proxy's answer all the same.
    if ((error.domain == Platform::StreamErrorDomain::Http &&
         error.code == Platform::kHttpParseFailure && code == 200) ||
        code == 407) {
      handleStreamComplete();
      return;
    }
  }

  int32_t status = eUploadConnectionFailure;
  bool retryable = false;
  switch (error.domain) {
    case Platform::StreamErrorDomain::Posix:
      if (error.code == ETIMEDOUT) {
        status = eUploadConnectionTimedOut;
      } else if (error.code == ECONNREFUSED) {
        status = eUploadConnectionRefused;
      }
      retryable = error.code == ENETRESET || error.code == ECONNABORTED ||
                  error.code == ECONNRESET || error.code == ENOTCONN;
      break;
    case Platform::StreamErrorDomain::Tls:
      status = (error.code == Platform::kTlsCertificateExpired ||
                error.code == Platform::kTlsCertificateNotYetValid ||
                error.code == Platform::kTlsUntrustedChain)
                   ? eUploadNetworkCertificateProblems
                   : eUploadNetworkHTTPSTunnelingProblems;
      break;
    default:
      break;
  }
  if (retryable && timesTriedToPost < repostLimit) {
    debugf("Retrying the post.\n");
    cancelPostInternal();
    const int32_t again = repostLastMessage(false);
    if (again == 0) return;
    debugf("Failed to retry the post ({}).\n", again);
  }
  auto alive = alive_;
  const uint64_t failedStream = streamsOpened_;
  report(status, "handleStreamError");
  // A handler that stopped this exchange may have posted a new request inside the report (a batch
  // stops its stream before telling the caller): that request is left to run.
  if (*alive && streamsOpened_ == failedStream) cancelPostInternal();
}
