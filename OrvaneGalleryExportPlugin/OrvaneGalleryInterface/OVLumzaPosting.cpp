// The posting engine: one multipart POST at a time over Platform::HttpStream, the inactivity
// watchdog, retries of the retryable transport failures, the proxy re-post, cancellation, sync
// mode, transfer statistics and the debug trace and dumps.
//
// The engine's phase (Idle, Sending, Receiving, Interpreting, Reposting, ReportingFailure,
// Reporting) changes only in enterPhase(), which traces the change and runs the entry actions:
// entering Idle, Reposting or Reporting stops the watchdog and drops the stream, so that a
// request is no longer pending once its report goes out and completes exactly once; entering
// Sending arms the watchdog. The client is pending exactly while it holds a stream. Handlers may
// delete the client from inside a report: every path that does anything after calling a handler
// checks alive_ first.
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

#include "OVLumzaStatus.h"
#include "OVLumzaText.h"
#include "OVLumzaTrace.h"
#include "OVLumzaUpload.h"
#include "Platform/Ascii.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Guard.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/Proxy.h"
#include "Platform/Secrets.h"

using OVTrace::debugf;
using OVTrace::logLine;

namespace {

bool gDebugLogging = false;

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

// The body as the debug dump shows it: the document part with the text of every <password>
// element replaced by asterisks (a fixed count, so that the dump does not tell the password's
// length either), and in place of a file's bytes a line that gives their count.
std::string maskedBody(const OVMultipart::Body& body) {
  std::string text = body.head();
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
  if (body.hasFile()) text += fmt::format("[{} bytes of the file]", body.fileSize());
  return text + body.tail();
}

}  // namespace

// ---- Lifecycle and set-up -----------------------------------------------------------------------

OVLumzaUpload::OVLumzaUpload() = default;

OVLumzaUpload::~OVLumzaUpload() {
  *alive_ = false;
  (void)cancelPostInternal();
  setHandler(request_.callbackHandler, nullptr);
  setHandler(batch_.savedCallbackHandler, nullptr);
}

void OVLumzaUpload::enableDebugLogging(bool on) { gDebugLogging = on; }
bool OVLumzaUpload::debugLoggingEnabled() { return gDebugLogging; }

bool OVLumzaUpload::postIsPending() const { return engine_.readStream != nullptr; }

Platform::RunLoop& OVLumzaUpload::loop() const {
  return engine_.runLoop ? *engine_.runLoop : Platform::RunLoop::current();
}

double OVLumzaUpload::now() const { return loop().now(); }

// ---- Handler references -------------------------------------------------------------------------

OVLumzaCallbackHandler::~OVLumzaCallbackHandler() {
  // Each client drops its reference (and its entry here) in handlerGone().
  while (!referringClients_.empty()) referringClients_.back()->handlerGone(this);
}

void OVLumzaUpload::setHandler(OVLumzaCallbackHandler*& slot, OVLumzaCallbackHandler* handler) {
  if (slot != nullptr && slot != this) {
    auto& clients = slot->referringClients_;
    const auto it = std::find(clients.begin(), clients.end(), this);
    if (it != clients.end()) clients.erase(it);
  }
  slot = handler;
  if (handler != nullptr && handler != this) handler->referringClients_.push_back(this);
}

void OVLumzaUpload::handlerGone(OVLumzaCallbackHandler* handler) {
  bool reportedTo = false;
  for (OVLumzaCallbackHandler** slot : {&request_.callbackHandler, &batch_.savedCallbackHandler}) {
    if (*slot == handler) {
      reportedTo = reportedTo || slot == &batch_.savedCallbackHandler || !batch_.running;
      *slot = nullptr;
    }
  }
  std::erase(handler->referringClients_, this);
  // Nobody is left to hear the outcome of what is under way: stop it.
  if (reportedTo) {
    debugf("The handler went away: the request under way is stopped.\n");
    (void)cancelPostWithoutCallback();
  }
}

// ---- Set-up -------------------------------------------------------------------------------------

void OVLumzaUpload::readHTTPOnlyPreference() {
  // A fresh read of the preferences file, so that a change made since the last request counts.
  Platform::Preferences prefs(kOVGalleryApplicationID);
  request_.httpOnly = prefs.getBool(kOVUploadToLumzaUseHTTPOnlyKey).value_or(false);
}

int32_t OVLumzaUpload::setCallback(OVLumzaCallbackHandler* handler) {
  if (postIsPending()) return eUploadBusy;
  setHandler(request_.callbackHandler, handler);
  readHTTPOnlyPreference();
  if (request_.httpOnly) logLine("OVUploadToLumzaPlugin use HTTP only enabled.\n");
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
  if (request_.httpOnly) {
    logLine("OVUploadToLumzaPlugin use HTTP only enabled.");
    for (auto& [key, value] : copy) {
      const std::string_view head = std::string_view(value).substr(0, 10);
      const size_t at = Platform::findIgnoringAsciiCase(head, "https:");
      if (at != std::string_view::npos) value.replace(at, 6, "http:");
    }
  }
  request_.lumzaXMIServerURLs = std::move(copy);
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

std::optional<OVURLDictionary> OVLumzaUpload::getURLStrings() const {
  return request_.lumzaXMIServerURLs;
}

std::string OVLumzaUpload::homeURLStringForCurrentLocale() const {
  std::optional<std::string> home;
  if (request_.lumzaXMIServerURLs) {
    auto it = request_.lumzaXMIServerURLs->find(kHome_URLStringKey);
    if (it != request_.lumzaXMIServerURLs->end()) home = it->second;
  }
  if (!home) {
    // No home page known (no located service yet): name the service this client talks to, so a
    // message never sends the user to check a host they never used.
    if (!engine_.postedToHost.empty()) return engine_.postedToHost;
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
  reply_.lumzaSessionID = std::move(sessionID);
}

int32_t OVLumzaUpload::setSyncMode(bool on) {
  if (postIsPending()) return eUploadBusy;
  engine_.inSyncMode = on;
  return 0;
}

// ---- Phases -------------------------------------------------------------------------------------

const char* OVLumzaUpload::phaseName(Phase phase) {
  static constexpr const char* kNames[] = {"Idle",         "Sending",          "Receiving",
                                           "Interpreting", "Reposting",        "ReportingFailure",
                                           "Reporting"};
  const auto index = static_cast<size_t>(phase);
  return index < std::size(kNames) ? kNames[index] : "?";
}

void OVLumzaUpload::enterPhase(Phase next, const char* why) {
  const Phase previous = engine_.phase;
  engine_.phase = next;
  if (previous != next) {
    debugf("OVLumzaUpload phase {} -> {} ({}), state {}.\n", phaseName(previous), phaseName(next),
           why, postingStateName(engine_.postingState));
  }
  switch (next) {
    case Phase::Idle:
    case Phase::Reposting:
    case Phase::Reporting:
      // The request (or this attempt) is over before anybody hears of it.
      if (engine_.watchDog) debugf("Watchdog Muzzled (0x{:x}).\n", engine_.watchDog.id);
      stopWatchDog();
      stopStream();
      break;
    case Phase::Sending:
      setWatchDog();
      break;
    case Phase::Receiving:
    case Phase::Interpreting:
    case Phase::ReportingFailure:
      break;
  }
}

// ---- Posting ------------------------------------------------------------------------------------

void OVLumzaUpload::writeDump(const char* suffix, std::string_view content) const {
  if (!gDebugLogging) return;
  const auto folder = Platform::temporaryFolder();
  if (!folder) return;  // temporaryFolder() has logged why
  const std::string path = Platform::appendingPathComponent(
      *folder, std::string(postingStateName(engine_.postingState)) + suffix);
  if (const Platform::Status written = Platform::writeFileAtomically(path, content, 0600); !written) {
    debugf("Could not write {}: {}", path, written.message());
  }
}

Platform::HttpRequest OVLumzaUpload::makePostRequest(const std::string& host) {
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = engine_.postedToURL;
  request.headers = {{"Host", host}, {"Content-Type", OVMultipart::kContentType}};
  request.bodySource = engine_.postedData;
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
  reply_.responseString.clear();
  reply_.responseBinaryData.clear();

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
    engine_.binaryReply = false;
    // The previous body is released before the next is built, so that a batch holds one
    // item's body at a time.
    engine_.postedData.reset();
    engine_.postedToURL = toURL;
    engine_.postedToHost = host;
    const bool latin1 = !request_.allowNonASCIIinXMI;
    const std::string document =
        latin1 ? OVText::latin1ToUtf8(OVText::utf8ToLatin1Lossy(xmi)) : xmi;
    // The file is opened here, once for the request; its bytes are read while they go out.
    auto body = OVMultipart::build(document, withUploadFile, latin1);
    if (!body) {
      if (withUploadFile) return eUploadFileUnreadable;
      logLine("Bad Posted Data");
      return eUploadNoPostedData;
    }
    if (body->size() > UINT32_MAX) {
      logLine("Bad Posted Data");
      return eUploadNoPostedData;
    }
    engine_.postedData = std::move(body);
    engine_.lastPostSize = static_cast<uint32_t>(engine_.postedData->size());
    if (gDebugLogging) {
      const int32_t saved = engine_.postingState;
      engine_.postingState = withState;  // the dump is named after the request being made
      writeDump("MessageDump.txt", maskedBody(*engine_.postedData));
      engine_.postingState = saved;
      debugf("Posting {} bytes to {}.\n", engine_.postedData->size(), toURL);
    }
    request = makePostRequest(host);
  } else {
    engine_.binaryReply = true;
    request.method = "GET";
    request.url = toURL;
    request.followRedirects = true;
    engine_.lastPostSize = 100000;
  }
  const int32_t opened = openStream(std::move(request), withState);
  if (opened != 0) return opened;
  engine_.lastPostStartTime = now();
  engine_.timesTriedToPost = 1;
  enterPhase(Phase::Sending, "posted");

  if (!engine_.inSyncMode) return 0;
  engine_.keepSyncModeRunLoopGoing = true;
  engine_.syncModeError = 0;
  auto alive = alive_;
  while (*alive && engine_.keepSyncModeRunLoopGoing) {
    Platform::RunLoop::current().runFor(
        1.0, [&] { return !*alive || !engine_.keepSyncModeRunLoopGoing; });
  }
  return *alive ? engine_.syncModeError : eUploadCancelled;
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
  Platform::RunLoop& current = Platform::RunLoop::current();
  if (!stream->schedule(current)) {
    stream->setClient(0, nullptr, nullptr);
    debugf("CFReadStreamSetClient failed.\n");
    return eUploadStreamClientFailed;
  }
  engine_.postingState = state;
  if (!stream->open()) {
    debugf("CFReadStreamOpen failed.\n");
    stream->setClient(0, nullptr, nullptr);
    stream->unschedule();
    return eUploadStreamOpenFailed;
  }
  engine_.runLoop = &current;
  engine_.readStream = std::move(stream);
  return 0;
}

int32_t OVLumzaUpload::repostLastMessage(bool withProxyAuthenticationResponse) {
  if (postIsPending()) return eUploadBusy;
  reply_.responseString.clear();
  if (!engine_.postedData) {
    logLine("Bad Posted Data");
    return eUploadNoPostedData;
  }
  // Every attempt reads the file again from its start, through the descriptor opened for the
  // request; one whose file has changed since would not send what its Content-Length says.
  if (engine_.postedData->fileFailed() || !engine_.postedData->fileUnchanged()) {
    logLine("The file being sent has changed since it was opened; it is not sent again.");
    return eUploadFileUnreadable;
  }
  if (gDebugLogging) {
    writeDump("MessageDump.txt", maskedBody(*engine_.postedData));
    debugf("Posting {} bytes to {}.\n", engine_.postedData->size(), engine_.postedToURL);
  }
  Platform::HttpRequest request = makePostRequest(engine_.postedToHost);
  if (withProxyAuthenticationResponse) {
    const bool secure = Platform::startsWithIgnoringAsciiCase(engine_.postedToURL, "https");
    const Platform::ProxySettings proxies = Platform::ProxySettings::current();
    const std::string proxyHost = secure ? proxies.httpsProxyHost : proxies.httpProxyHost;
    const auto item = Platform::ProxyPasswords::find(proxyHost, secure);
    if (item) request.proxyCredentials = Platform::ProxyCredentials{item->account, item->password};
  }
  const int32_t opened = openStream(std::move(request), engine_.postingState);
  if (opened != 0) return opened;
  engine_.lastPostStartTime = now();
  engine_.timesTriedToPost += 1;
  enterPhase(Phase::Sending, "re-posted");
  return 0;
}

// ---- Watchdog -----------------------------------------------------------------------------------

int32_t OVLumzaUpload::watchdogSeconds() const {
  const int32_t base = engine_.postingState == ePostingStateXMI_Get_photos ? 480 : 240;
  if (engine_.lastPostBytesPerSecond > 0) {
    const double length = engine_.postedData ? static_cast<double>(engine_.postedData->size()) : 0.0;
    const double estimate = std::trunc(2.0 * length / engine_.lastPostBytesPerSecond);
    if (estimate >= base) return estimate >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(estimate);
  }
  return base;
}

void OVLumzaUpload::setWatchDog() {
  if (engine_.watchDog) {
    loop().cancelTimer(engine_.watchDog);
    debugf("Old Watchdog (0x{:x}) invalidated and released.\n", engine_.watchDog.id);
  }
  const int32_t seconds = watchdogSeconds();
  engine_.watchDog = loop().addTimer(kWatchdogTimerName, seconds, [this] { expiredTimer(); });
  debugf("Watchdog (0x{:x}) set for {} seconds for {} bytes.\n", engine_.watchDog.id, seconds,
         engine_.postedData ? engine_.postedData->size() : 0);
}

void OVLumzaUpload::stopWatchDog() {
  if (!engine_.watchDog) return;
  loop().cancelTimer(engine_.watchDog);
  engine_.watchDog = {};
}

void OVLumzaUpload::expiredTimer() {
  debugf("Watchdog Barked. watchDog = 0x{:x}, _theTimer = 0x{:x}\n", engine_.watchDog.id,
         engine_.watchDog.id);
  engine_.watchDog = {};
  endWithReport(eUploadWatchdogTimeout, "expiredTimer:");
}

// ---- Stopping and reporting ---------------------------------------------------------------------

void OVLumzaUpload::stopStream() {
  if (!engine_.readStream) return;
  Platform::guarded("-[OVLumzaUpload cancelPostInternal] cancelling the CFReadStream stuff", [&] {
    engine_.readStream->setClient(0, nullptr, nullptr);
    engine_.readStream->unschedule();
    engine_.readStream->close();
  });
  engine_.readStream.reset();
}

int32_t OVLumzaUpload::cancelPostInternal() {
  enterPhase(Phase::Idle, "stopped");
  return 0;
}

int32_t OVLumzaUpload::cancelPost() {
  debugf("Cancelling the Post.\n");
  endWithReport(eUploadCancelled, "cancelPost");
  return 0;
}

int32_t OVLumzaUpload::cancelPostWithoutCallback() {
  debugf("Cancelling the Post without callback.\n");
  enterPhase(Phase::Idle, "cancelled without callback");
  // A batch ends with its request: the caller's handler is back, so that the next request
  // reports to it rather than through the batch.
  if (batch_.running) endBatch();
  return 0;
}

void OVLumzaUpload::endWithReport(int32_t status, const char* method) {
  enterPhase(Phase::Reporting, method);
  auto alive = alive_;
  deliverCompletion(engine_.postingState, status, method);
  if (*alive && engine_.phase == Phase::Reporting) enterPhase(Phase::Idle, "reported");
}

void OVLumzaUpload::deliverCompletion(int32_t operation, int32_t status, const char* method) {
  if (engine_.inSyncMode && request_.callbackHandler != this) {
    engine_.syncModeError = status;
    engine_.keepSyncModeRunLoopGoing = false;
    return;
  }
  OVLumzaCallbackHandler* handler = request_.callbackHandler;
  if (handler == nullptr) return;
  Platform::guarded(
      fmt::format("-[OVLumzaUpload {}] [callbackHandler completeOperation...", method),
      [&] { handler->completeOperation(operation, status); });
}

// ---- Stream events ------------------------------------------------------------------------------

void OVLumzaUpload::ReadStreamClientCallBack(Platform::HttpStream* stream, unsigned type,
                                             void* client) {
  auto* self = static_cast<OVLumzaUpload*>(client);
  Platform::guarded(fmt::format("OVLumzaUpload:ReadStreamClientCallBack({:x}, {:x}, {:x}) called "
                                "[((OVLumzaUpload *)clientCallBackInfo) handleCallback:type] ...",
                                reinterpret_cast<uintptr_t>(stream), type,
                                reinterpret_cast<uintptr_t>(client)),
                    [&] { self->handleCallback(type); });
}

void OVLumzaUpload::handleCallback(unsigned eventType) {
  if (eventType != Platform::kStreamEventOpenCompleted &&
      eventType != Platform::kStreamEventHasBytesAvailable) {
    if (engine_.watchDog) debugf("Watchdog (0x{:x}) Muzzled .\n", engine_.watchDog.id);
    stopWatchDog();
  }
  switch (eventType) {
    case Platform::kStreamEventOpenCompleted:
      handleOpenCompleted();
      break;
    case Platform::kStreamEventHasBytesAvailable:
      if (engine_.phase == Phase::Sending) enterPhase(Phase::Receiving, "reply bytes");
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
  if (engine_.readStream && engine_.readStream->error().code != 0) {
    stopWatchDog();
    debugf("handleOpenCompleted with error.\n");
    handleStreamError();
    return;
  }
  debugf("handleOpenCompleted.\n");
}

void OVLumzaUpload::handleBytesAvailable() {
  if (!engine_.readStream) return;
  uint8_t buffer[2048];
  const long count = engine_.readStream->read(buffer, sizeof buffer);
  debugf("in handleBytesAvailable. bytesRead = {}.\n", count);
  if (count < 0) {
    handleStreamError();
    return;
  }
  if (count == 0) return;
  std::string& target = engine_.binaryReply ? reply_.responseBinaryData : reply_.responseString;
  if (target.size() + static_cast<size_t>(count) > kMaxReplyBytes) {
    logLine(fmt::format("-[OVLumzaUpload handleBytesAvailable] reply longer than {} bytes",
                        kMaxReplyBytes));
    endWithReport(eUploadBadReply, "handleBytesAvailable");
    return;
  }
  // Reply bytes are kept as they come; the reply tree reads them as UTF-8.
  target.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
}

void OVLumzaUpload::handleCanAcceptBytes() { debugf("handleCanAcceptBytes.\n"); }

void OVLumzaUpload::handleStreamError() {
  Platform::HttpStream* stream = engine_.readStream.get();
  writeDump("ResponseXMLDump.txt", reply_.responseString);
  const Platform::StreamError error = stream ? stream->error() : Platform::StreamError{};
  const bool parseFailure = error.domain == Platform::StreamErrorDomain::Http &&
                            error.code == Platform::kHttpParseFailure;
  if (gDebugLogging) {
    const OVStreamErrorDescription d = describeStreamError(error);
    debugf("{}", streamErrorTraceLine(error));
    debugf("-[OVLumzaUpload handleStreamError] domain/error = {}({})/{}({}).", d.domain,
           d.domainText, d.code, d.codeText);
    if (parseFailure && stream) {
      debugf("handleStreamError. statusCode = {}.\n", stream->responseStatusCode());
      debugf("in handleStreamError. statusLine = {}.\n",
             stream->responseStatusLine().substr(0, 2047));
      debugf("handleStreamError. Message = {}\n", reply_.responseString);
    }
  }
  if (stream && stream->responseHeaderReceived()) {
    const int code = stream->responseStatusCode();
    // A reply whose header arrived whole but whose body could not be parsed to its end counts as
    // complete when it says 200. A proxy's 407 often comes with the connection reset after it
    // (the proxy does not read the request body): it is the proxy's answer all the same.
    if ((parseFailure && code == 200) || code == 407) {
      handleStreamComplete();
      return;
    }
  }

  int32_t status = eUploadConnectionFailure;
  bool retryable = false;
  const bool bodyUnreadable = error.domain == Platform::StreamErrorDomain::Http &&
                              error.code == Platform::kHttpBodyUnreadable;
  if (bodyUnreadable) {
    // The file changed size, went away or could not be read while it was being sent: this
    // item's request ends, and sending it again would not help.
    logLine("The file being sent changed or could not be read while it was sent.");
    status = eUploadFileUnreadable;
  }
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
  if (retryable && engine_.timesTriedToPost < engine_.repostLimit) {
    debugf("Retrying the post.\n");
    enterPhase(Phase::Reposting, "retryable failure");
    const int32_t again = repostLastMessage(false);
    if (again == 0) return;
    debugf("Failed to retry the post ({}).\n", again);
    if (again == eUploadFileUnreadable) status = again;
  }
  // A transport failure is reported before its stream is stopped (when a re-post could not be
  // opened, the stream is gone already).
  if (engine_.phase != Phase::Reposting) enterPhase(Phase::ReportingFailure, "transport failure");
  auto alive = alive_;
  deliverCompletion(engine_.postingState, status, "handleStreamError");
  // A handler may have ended this request inside the report (a batch stops its stream before it
  // tells the caller) and then started a new one: that one is left to run.
  if (!*alive) return;
  if (engine_.phase == Phase::ReportingFailure || engine_.phase == Phase::Reposting) {
    enterPhase(Phase::Idle, "failure reported");
  }
}
