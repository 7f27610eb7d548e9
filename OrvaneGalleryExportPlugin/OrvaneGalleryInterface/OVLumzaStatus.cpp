// Status tables of the protocol client: the service's status texts, the client's own codes, the
// message keys and the stream-failure texts of the debug trace.
#include "OVLumzaStatus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "Platform/Bundle.h"
#include "Platform/HttpStream.h"

// Translates status values in two separate flows and keeps no mutable state. On the first, a
// status text from the service becomes a code through errorCodeTable, and any code, the client's
// or the service's, then picks a message key whose localized text may get the home URL filled in.
// On the second, a platform stream error is renumbered into the kOVStreamErrorDomain values, both
// numbers are given texts, and the result is joined into one trace line. Input that matches
// nothing ends in a fallback value, such as eUploadUnknownStatus, the key unknown_error_string, an
// empty name or "?".
const std::array<OVClientStatusName, 28> kOVClientStatusNames = {{
    {eUploadCancelled, "eUploadCancelled"},
    {eUploadBusy, "eUploadBusy"},
    {eUploadBadCallback, "eUploadBadCallback"},
    {eUploadFileUnreadable, "eUploadFileUnreadable"},
    {eUploadRequestFailed, "eUploadRequestFailed"},
    {eUploadNoPostedData, "eUploadNoPostedData"},
    {eUploadStreamCreateFailed, "eUploadStreamCreateFailed"},
    {eUploadStreamClientFailed, "eUploadStreamClientFailed"},
    {eUploadStreamOpenFailed, "eUploadStreamOpenFailed"},
    {eUploadNotLoggedIn, "eUploadNotLoggedIn"},
    {eUploadMissingUserID, "eUploadMissingUserID"},
    {eUploadMissingPassword, "eUploadMissingPassword"},
    {eUploadMissingFirstName, "eUploadMissingFirstName"},
    {eUploadMissingAlbumArray, "eUploadMissingAlbumArray"},
    {eUploadMissingImage, "eUploadMissingImage"},
    {eUploadBadDestinationURL, "eUploadBadDestinationURL"},
    {eUploadBadReply, "eUploadBadReply"},
    {eUploadMissingURLDictionary, "eUploadMissingURLDictionary"},
    {eUploadMissingURL, "eUploadMissingURL"},
    {eUploadURLNotString, "eUploadURLNotString"},
    {eUploadConnectionTimedOut, "eUploadConnectionTimedOut"},
    {eUploadConnectionRefused, "eUploadConnectionRefused"},
    {eUploadNetworkHTTPSTunnelingProblems, "eUploadNetworkHTTPSTunnelingProblems"},
    {eUploadNetworkCertificateProblems, "eUploadNetworkCertificateProblems"},
    {eUploadConnectionFailure, "eUploadConnectionFailure"},
    {eUploadUnknownStatus, "eUploadUnknownStatus"},
    {eUploadWatchdogTimeout, "eUploadWatchdogTimeout"},
    {eUploadDownloadWriteFailed, "eUploadDownloadWriteFailed"},
}};

// Scans the table in order and returns an empty view for a code it does not list, so a caller that
// prints the name has to handle the empty case. The view stays valid for the whole run because it
// refers to constant data with static storage.
std::string_view clientStatusName(int32_t code) {
  for (const auto& entry : kOVClientStatusNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

// The array size has to move together with the entries. Too small a number does not compile, but
// too large a number does, and it leaves value-initialized entries at the end which the scan in
// convertStatusStringToEnum would also visit.
const std::array<OVServerStatusEntry, 43> errorCodeTable = {{
    {"success", eServerSuccess},
    {"invalid_userid", eServer_invalid_userid},
    {"invalid_password", eServer_invalid_password},
    {"ssl_fail", eServer_ssl_fail},
    {"ssl_expired", eServer_ssl_expired},
    {"duplicate_account", eServer_duplicate_account},
    {"invalid_email", eServer_invalid_email},
    {"blocked_email", eServer_blocked_email},
    {"password_too_short", eServer_password_too_short},
    {"invalid_post", eServer_invalid_post},
    {"invalid_upload_source", eServer_invalid_upload_source},
    {"invalid_collectionid", eServer_invalid_collectionid},
    {"invalid_orderid", eServer_invalid_orderid},
    {"invalid_image_type", eServer_invalid_image_type},
    {"upload_timeout", eServer_upload_timeout},
    {"upload_error", eServer_upload_error},
    {"invalid_photoid", eServer_invalid_photoid},
    {"duplicate_upload", eServer_duplicate_upload},
    {"invalid_upload_to_sample", eServer_invalid_upload_to_sample},
    {"invalid_lang", eServer_invalid_lang},
    {"invalid_country", eServer_invalid_country},
    {"invalid_families", eServer_invalid_families},
    {"locale_not_supported", eServer_locale_not_supported},
    {"locator_not_available", eServer_locator_not_available},
    {"locator_moved", eServer_locator_moved},
    {"invalid_xml", eServer_invalid_xml},
    {"invalid_xmi_version", eServer_invalid_xmi_version},
    {"invalid_action", eServer_invalid_action},
    {"invalid_sourceid", eServer_invalid_sourceid},
    {"invalid_sessionid", eServer_invalid_sessionid},
    {"sessionid_timed_out", eServer_sessionid_timed_out},
    {"unknown_error", eServer_unknown_error},
    {"exception", eServer_exception},
    {"user_login_required", eServer_user_login_required},
    {"ssl_required", eServer_ssl_required},
    {"sub_error", eServer_sub_error},
    {"not_implemented", eServer_not_implemented},
    {"premium_account_required", eServer_premium_account_required},
    {"cant_publish_empty_album", eServer_cant_publish_empty_album},
    {"max_size_exceeded", eServer_max_size_exceeded},
    {"album_too_large", eServer_album_too_large},
    {"uploads_remain", eServer_uploads_remain},
    {"invalid_filetype", eServer_invalid_filetype},
}};

// The match is exact, including case: "success" gives eServerSuccess, while "Success" falls
// through to eUploadUnknownStatus. An absent status and an unlisted text give that same code, so
// callers cannot tell the two apart. The listed text "unknown_error" is different and has its own
// service code.
int32_t convertStatusStringToEnum(const std::optional<std::string_view>& status) {
  if (!status) return eUploadUnknownStatus;
  for (const auto& entry : errorCodeTable) {
    if (entry.text == *status) return entry.code;
  }
  return eUploadUnknownStatus;
}

// Pairs a code with the key of its localized text and with the number of home URL arguments that
// text takes. The keys are lookup names in the bundle, so changing one here means changing the
// string tables too. Several keys differ from the name of their code, as with
// eServer_album_too_large, so they cannot be derived from it.
OVStatusMessageKey errorKeyForStatus(int32_t status) {
  switch (status) {
    case eUploadCancelled: return {"eUploadCancelled", 0};
    case eUploadBadDestinationURL: return {"eUploadBadDestinationURL", 1};
    // These three causes share one text, which takes the home URL twice; the count of 2 makes
    // errorStringForStatus pass two copies.
    case eUploadConnectionTimedOut:
    case eUploadConnectionRefused:
    case eUploadConnectionFailure: return {"generalConnectionFailure", 2};
    case eUploadNetworkHTTPSTunnelingProblems: return {"eUploadNetworkHTTPSTunnelingProblems", 1};
    case eUploadNetworkCertificateProblems: return {"eUploadNetworkCertificateProblems", 0};
    case eServer_invalid_userid: return {"eUploadLoginFailedInvalidUsername", 0};
    case eServer_invalid_password: return {"eUploadLoginFailedInvalidPassword", 0};
    case eServer_duplicate_account: return {"eUpload_duplicate_account", 0};
    case eServer_invalid_email: return {"eUpload_invalid_email", 0};
    case eServer_blocked_email: return {"eUpload_blocked_email", 0};
    case eServer_password_too_short: return {"eUpload_password_too_short", 0};
    case eServer_locator_not_available: return {"eUpload_locator_not_available", 1};
    case eServer_invalid_image_type: return {"eUpload_invalid_image_type", 0};
    // An upload timeout and both session codes lead to the same session message, so the user sees
    // no difference between them.
    case eServer_upload_timeout:
    case eServer_invalid_sessionid:
    case eServer_sessionid_timed_out: return {"eUpload_sessionid_timed_out", 0};
    case eServer_upload_error: return {"eUpload_upload_error", 0};
    case eServer_invalid_sourceid: return {"eUpload_invalid_sourceid", 0};
    case eServer_max_size_exceeded: return {"eUpload_max_size_exceeded", 0};
    case eServer_album_too_large: return {"eUpload_max_album_size_exceeded", 0};
    // Codes without a case of their own, such as eUploadBusy or eServer_invalid_xml, end up here,
    // so a newly added code still yields a message before it gets a key.
    default: return {"unknown_error_string", 0};
  }
}

// Expands "%@", "%N$@" and "%%" in one pass from left to right. With the arguments {"a", "b"},
// "%2$@ and %@" becomes "b and a", because a positional placeholder does not advance the counter
// of the plain ones. Inserted arguments are not scanned again, so a '%' inside a URL stays as it
// is. A placeholder without a matching argument produces nothing.
std::string formatMessage(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;  // index of the argument the next plain "%@" takes
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // The length test comes before any look at format[i + 1], so a '%' that is the last character
    // is copied like ordinary text.
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    if (format[i + 1] == '@') {
      if (next < arguments.size()) out += arguments[next];
      ++next;
      i += 2;
      continue;
    }
    // "%N$@": positional argument N.
    std::size_t j = i + 1;
    std::size_t position = 0;
    // j starts one past the '%', so the bound on j - i admits at most three digits and keeps
    // position at 999 or less. In "%1234$@" the loop stops at the '4', the check for '$' fails,
    // and the whole sequence is kept as written.
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && j - i <= 3) {
      position = position * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    // Requires at least one digit and both closing characters. For "%12$@" starting at i = 0, j
    // stops at 3, where the '$' is, and i moves on to 5.
    if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
      // Positions count from 1. "%0$@" or a position past the last argument is still consumed, but
      // adds nothing to the output.
      if (position >= 1 && position <= arguments.size()) out += arguments[position - 1];
      i = j + 2;
      continue;
    }
    // Any other sequence, such as "%d", loses nothing: only the '%' is copied here, and the next
    // round handles the character after it.
    out.push_back(c);
    ++i;
  }
  return out;
}

// Each argument is the same home URL, so the order of placeholders in a translation does not
// matter. eUploadConnectionTimedOut, for example, has a count of 2 and passes {url, url}.
std::string errorStringForStatus(int32_t status, const std::string& homeURLString,
                                 const Platform::Bundle& bundle) {
  const OVStatusMessageKey key = errorKeyForStatus(status);
  const std::string text = bundle.localizedString(std::string(key.key));
  // Texts without arguments skip formatMessage, so a "%%" in such a text would reach the user as
  // two percent signs. Only texts with a count above zero follow the escaping rule.
  if (key.arguments == 0) return text;
  return formatMessage(text, std::vector<std::string>(static_cast<std::size_t>(key.arguments),
                                                      homeURLString));
}

std::string errorStringForStatus(int32_t status, const std::string& homeURLString) {
  return errorStringForStatus(status, homeURLString, Platform::Bundle::main());
}

// ---- Stream failures ----------------------------------------------------------------------------

std::string_view streamErrorDomainText(int32_t domain) {
  // The returned names are literals, so the view does not expire. kOVStreamErrorDomainTransport,
  // which describeStreamError uses for the platform's Other domain, has no case of its own here.
  switch (domain) {
    case kOVStreamErrorDomainCustom: return "kCFStreamErrorDomainCustom";
    case kOVStreamErrorDomainPOSIX: return "kCFStreamErrorDomainPOSIX";
    case kOVStreamErrorDomainMacOSStatus: return "kCFStreamErrorDomainMacOSStatus";
    case kOVStreamErrorDomainSecureTransport: return "Secure Transport";
    case kOVStreamErrorDomainHTTP: return "kCFStreamErrorDomainHTTP";
    case kOVStreamErrorDomainFTP: return "kCFStreamErrorDomainFTP";
    case kOVStreamErrorDomainSOCKS: return "kCFStreamErrorDomainSOCKS";
    case kOVStreamErrorDomainNetServices: return "kCFStreamErrorDomainNetServices";
    case kOVStreamErrorDomainMach: return "kCFStreamErrorDomainMach";
    default: return "?";
  }
}

// Some texts serve two codes, so the text alone does not identify the code; the trace line prints
// the number beside it. Of the codes listed, describeStreamError produces only -9812, -9814, -9815
// and -9824 for TLS errors.
std::string_view secureTransportErrorText(int32_t code) {
  switch (code) {
    case -9848: return "A configuration error occurred.";
    case -9847:
    case -9822: return "A record overflow occurred.";
    case -9846:
    case -9820: return "A bad record MAC was encountered.";
    case -9845:
    case -9821: return "Decryption failed.";
    case -9840: return "No renegotiation is allowed.";
    case -9839: return "The user canceled the operation.";
    case -9838: return "An internal error occurred.";
    case -9837: return "There is insufficient security for this operation.";
    case -9836: return "A bad protocol version was encountered.";
    case -9835: return "An export restriction occurred.";
    case -9834: return "A decryption error occurred.";
    case -9833: return "A decoding error occurred.";
    case -9832: return "Access denied.";
    case -9831: return "An unknown certificate authority was encountered.";
    case -9830: return "An illegal parameter was encountered.";
    case -9829: return "The certificate is unknown.";
    case -9828: return "The certificate expired.";
    case -9827: return "The certificate was revoked.";
    case -9826: return "A bad unsupported certificate format was encountered.";
    case -9825: return "A bad certificate was encountered.";
    case -9824: return "The handshake failed.";
    case -9823: return "Decompression failed.";
    case -9819: return "An unexpected message was received.";
    case -9818: return "A bad SSL cipher suite was encountered.";
    case -9817: return "An insufficient buffer was provided.";
    case -9816: return "The server closed the session with no notification.";
    case -9815: return "The certificate chain had a certificate that is not yet valid.";
    case -9814: return "The certificate chain had an expired certificate.";
    case -9813: return "Certificate chain is not verified by a root.";
    case -9812: return "A valid certificate chain, but an untrusted root.";
    case -9811: return "A module attach failure.";
    case -9810: return "An internal error.";
    case -9809: return "An underlying cryptographic error was encountered.";
    case -9808: return "Bad certificate format.";
    case -9807: return "An invalid certificate chain.";
    case -9806: return "The connection closed due to an error.";
    case -9805: return "The connection closed gracefully.";
    case -9804: return "An attempt to restore an unknown session failed.";
    case -9803: return "I/O would block. This is not fatal.";
    case -9802: return "A fatal alert was encountered.";
    case -9801: return "The cipher suite negotiation failed.";
    case -9800: return "An SSL protocol error.";
    default: return "?";
  }
}

// The meaning of a code depends on its domain, so the domain is chosen first: -1 is a parse
// failure under HTTP but goes to strerror under POSIX. Domains without a code table give "?".
std::string streamErrorCodeText(int32_t domain, int32_t code) {
  switch (domain) {
    case kOVStreamErrorDomainPOSIX: {
      // strerror may reuse its buffer on a later call; returning a std::string copies the text
      // before that can happen.
      const char* text = std::strerror(code);
      return text ? text : "?";
    }
    case kOVStreamErrorDomainHTTP:
      switch (code) {
        case -1: return "kCFStreamErrorHTTPParseFailure";
        case -2: return "kCFStreamErrorHTTPRedirectionLoop";
        case -3: return "kCFStreamErrorHTTPBadURL";
        default: return "?";
      }
    // The explicit std::string is needed because a string_view does not convert to one implicitly.
    case kOVStreamErrorDomainSecureTransport: return std::string(secureTransportErrorText(code));
    default: return "?";
  }
}

// Renumbers the platform's domain, and for TLS also the code, before asking for texts, so number
// and text in the result belong together. A TLS error with kTlsCertificateExpired becomes the
// Secure Transport domain with code -9814 and the text "The certificate chain had an expired
// certificate."
OVStreamErrorDescription describeStreamError(const Platform::StreamError& error) {
  int32_t domain = 0;
  int32_t code = error.code;
  switch (error.domain) {
    case Platform::StreamErrorDomain::Posix:
      domain = kOVStreamErrorDomainPOSIX;
      break;
    case Platform::StreamErrorDomain::Http:
      domain = kOVStreamErrorDomainHTTP;
      break;
    case Platform::StreamErrorDomain::Tls:
      domain = kOVStreamErrorDomainSecureTransport;
      // TLS codes are replaced, not passed on. Anything but the three certificate cases is
      // reported as -9824, "The handshake failed.", and the platform's own number does not appear
      // in the result.
      switch (error.code) {
        case Platform::kTlsCertificateExpired: code = -9814; break;
        case Platform::kTlsCertificateNotYetValid: code = -9815; break;
        case Platform::kTlsUntrustedChain: code = -9812; break;
        default: code = -9824; break;
      }
      break;
    case Platform::StreamErrorDomain::Other:
      domain = kOVStreamErrorDomainTransport;
      break;
    case Platform::StreamErrorDomain::None:
      domain = 0;
      break;
  }
  // Both texts are looked up from the translated numbers; using error.code here would pair a
  // platform TLS number with the wrong table.
  return {domain, std::string(streamErrorDomainText(domain)), code,
          streamErrorCodeText(domain, code)};
}

// The line brings its own newline. For an expired certificate it ends in "(Secure
// Transport)/-9814(The certificate chain had an expired certificate.)." after the domain number.
std::string streamErrorTraceLine(const Platform::StreamError& error) {
  const OVStreamErrorDescription d = describeStreamError(error);
  return fmt::format("handleStreamError. domain/error = {}({})/{}({}).\n", d.domain, d.domainText,
                     d.code, d.codeText);
}
