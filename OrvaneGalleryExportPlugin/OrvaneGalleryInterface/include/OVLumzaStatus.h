// Status codes of the gallery protocol client and their texts.
//
// Every client operation returns a status code and every request ends with one: 0 is success,
// the client's own failures are the named codes of OVLumzaClientStatus, and the service's status
// texts become codes 30-74 through errorCodeTable. Both kinds share one signed 32-bit space.
//
// Also here: the user message of a code (a key of the "Localizable" string table, some of them
// formats taking the gallery's home address) and the names of stream failures used in the
// client's debug trace. The tables are constant and may be read from any thread; the message and
// stream-failure texts belong to the client's thread (errorStringForStatus() without a bundle uses
// Platform::Bundle::main(), and POSIX texts come from strerror()).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
class Bundle;
struct StreamError;
}  // namespace Platform

// The client's own codes.
enum OVLumzaClientStatus : int32_t {
  eUploadCancelled = 1,
  eUploadBusy = 3,
  eUploadBadCallback = 4,
  eUploadFileUnreadable = 6,
  eUploadRequestFailed = 7,
  eUploadNoPostedData = 8,
  eUploadStreamCreateFailed = 9,
  eUploadStreamClientFailed = 10,
  eUploadStreamOpenFailed = 11,
  eUploadNotLoggedIn = 12,
  eUploadMissingUserID = 13,
  eUploadMissingPassword = 14,
  eUploadMissingFirstName = 15,
  eUploadMissingAlbumArray = 16,
  eUploadMissingImage = 17,
  eUploadBadDestinationURL = 20,
  eUploadBadReply = 21,
  eUploadMissingURLDictionary = 22,
  eUploadMissingURL = 23,
  eUploadURLNotString = 24,
  eUploadConnectionTimedOut = 25,
  eUploadConnectionRefused = 26,
  eUploadNetworkHTTPSTunnelingProblems = 27,
  eUploadNetworkCertificateProblems = 28,
  eUploadConnectionFailure = 29,
  eUploadUnknownStatus = 68,
  eUploadWatchdogTimeout = 75,
  eUploadDownloadWriteFailed = 76,
};

// The service's status codes, named after their status texts (errorCodeTable). Two texts share
// 48. A failed reply reports one of these; so does a batch item that failed on its own.
enum OVLumzaServerStatus : int32_t {
  eServerSuccess = 0,
  eServer_invalid_userid = 30,
  eServer_invalid_password = 31,
  eServer_ssl_fail = 32,
  eServer_ssl_expired = 33,
  eServer_duplicate_account = 34,
  eServer_invalid_email = 35,
  eServer_blocked_email = 36,
  eServer_password_too_short = 37,
  eServer_invalid_post = 44,
  eServer_invalid_upload_source = 45,
  eServer_invalid_collectionid = 46,
  eServer_invalid_orderid = 47,
  eServer_invalid_image_type = 48,
  eServer_upload_timeout = 49,
  eServer_upload_error = 50,
  eServer_invalid_photoid = 51,
  eServer_duplicate_upload = 52,
  eServer_invalid_upload_to_sample = 53,
  eServer_invalid_lang = 38,
  eServer_invalid_country = 39,
  eServer_invalid_families = 40,
  eServer_locale_not_supported = 41,
  eServer_locator_not_available = 42,
  eServer_locator_moved = 43,
  eServer_invalid_xml = 56,
  eServer_invalid_xmi_version = 57,
  eServer_invalid_action = 58,
  eServer_invalid_sourceid = 59,
  eServer_invalid_sessionid = 60,
  eServer_sessionid_timed_out = 61,
  eServer_unknown_error = 62,
  eServer_exception = 63,
  eServer_user_login_required = 64,
  eServer_ssl_required = 65,
  eServer_sub_error = 66,
  eServer_not_implemented = 67,
  eServer_premium_account_required = 70,
  eServer_cant_publish_empty_album = 71,
  eServer_max_size_exceeded = 72,
  eServer_album_too_large = 73,
  eServer_uploads_remain = 74,
  eServer_invalid_filetype = 48,
};

// The failures that the service marks as limited to one upload: a batch records them in the
// item and goes on with the next.
constexpr bool isItemLimitedStatus(int32_t status) {
  return status == eServer_invalid_image_type || status == eServer_upload_error ||
         status == eServer_max_size_exceeded;
}
// The failures that mean the session is gone: they clear it.
constexpr bool isSessionEndedStatus(int32_t status) {
  return status == eServer_invalid_sessionid || status == eServer_sessionid_timed_out;
}

// A client code with its enumerator's name, e.g. {3, "eUploadBusy"}.
struct OVClientStatusName {
  int32_t code;
  std::string_view name;
};
// Every OVLumzaClientStatus value in ascending order.
extern const std::array<OVClientStatusName, 28> kOVClientStatusNames;
// The enumerator's name of a client code; empty for any other number.
std::string_view clientStatusName(int32_t code);

// One entry of the service's status table.
struct OVServerStatusEntry {
  std::string_view text;
  int32_t code;
};
// The service's status texts and their codes, in search order (two texts give 48).
extern const std::array<OVServerStatusEntry, 43> errorCodeTable;

// The code of a service status text: the first entry of errorCodeTable whose text is equal
// (case counts); 68 (eUploadUnknownStatus) for a text outside the table and for none.
int32_t convertStatusStringToEnum(const std::optional<std::string_view>& status);

// The "Localizable" key of the user message for a code ("unknown_error_string" for every code
// without a message of its own, 0 included), and how many "%@" places its text takes: 0, 1 or 2,
// each filled with the home address.
struct OVStatusMessageKey {
  std::string_view key;
  int arguments;
};
OVStatusMessageKey errorKeyForStatus(int32_t status);

// The user message for a code: the localized text of errorKeyForStatus(status).key (the key
// itself when no table has it), with every "%@" (and "%1$@", "%2$@") replaced by
// `homeURLString` and "%%" by "%". The home address is the client's
// homeURLStringForCurrentLocale().
std::string errorStringForStatus(int32_t status, const std::string& homeURLString,
                                 const Platform::Bundle& bundle);
std::string errorStringForStatus(int32_t status, const std::string& homeURLString);

// Fills the "%@" places of a message format: each "%@" takes the next argument, "%N$@" takes
// argument N (1-based), "%%" gives "%"; a place without an argument gives the empty text and any
// other "%" sequence is copied unchanged.
std::string formatMessage(std::string_view format, const std::vector<std::string>& arguments);

// ---- Stream failures in the debug trace ---------------------------------------------------------
// Numbers of the stream-error domains as the trace prints them.
enum OVStreamErrorDomain : int32_t {
  kOVStreamErrorDomainCustom = -1,
  kOVStreamErrorDomainPOSIX = 1,
  kOVStreamErrorDomainMacOSStatus = 2,
  kOVStreamErrorDomainSecureTransport = 3,
  kOVStreamErrorDomainHTTP = 4,
  kOVStreamErrorDomainFTP = 5,
  kOVStreamErrorDomainSOCKS = 6,
  kOVStreamErrorDomainNetServices = 10,
  kOVStreamErrorDomainMach = 11,
  kOVStreamErrorDomainTransport = 20,  // the HTTP library's own codes; named "?"
};

// "kCFStreamErrorDomainPOSIX", "Secure Transport", ...; "?" for a number outside the enumeration.
std::string_view streamErrorDomainText(int32_t domain);
// The text of a code in a domain: strerror() for POSIX, the three HTTP failures, the Secure
// Transport texts (-9848 to -9800); "?" for anything else.
std::string streamErrorCodeText(int32_t domain, int32_t code);
// The Secure Transport text of a code; "?" outside -9848..-9800 and for -9844..-9841.
std::string_view secureTransportErrorText(int32_t code);

// A platform stream failure as the trace shows it: domain number and text, code number and text.
// POSIX errors keep their errno; HTTP parse failures and redirect loops are -1 and -2 of the HTTP
// domain; TLS results become the Secure Transport code of the same meaning (expired -9814, not yet
// valid -9815, untrusted chain -9812, other -9824); transport codes fall in
// kOVStreamErrorDomainTransport.
struct OVStreamErrorDescription {
  int32_t domain;
  std::string domainText;
  int32_t code;
  std::string codeText;
};
OVStreamErrorDescription describeStreamError(const Platform::StreamError& error);
// "handleStreamError. domain/error = %d(%@)/%d(%@).\n" filled from describeStreamError().
std::string streamErrorTraceLine(const Platform::StreamError& error);
