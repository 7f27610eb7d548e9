// Status table lookups, message keys and texts, stream-failure texts.
#include "OVLumzaStatus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "Platform/Bundle.h"
#include "Platform/HttpStream.h"

namespace {

// These tests follow a status from the service's text to the message a user reads. Tables of cases
// first exercise the steps singly: text to code, code to client name, code to message key, and
// filling a format. errorStringForStatus is then run against the string resources, where the key
// selects a text and the home address fills its places. The last tests cover stream failures,
// which describeStreamError turns into domain and code numbers with their texts. No state passes
// between tests, so they can run in any order.
struct StatusCase {
  std::optional<std::string_view> text;
  int32_t code;
};

TEST(ConvertStatusString, MapsTextsInTableOrder) {
  // Two texts, invalid_image_type and invalid_filetype, give 48, so a code cannot always be turned
  // back into its text.
  const StatusCase cases[] = {
      {"success", 0},
      {"invalid_userid", 30},
      {"invalid_password", 31},
      {"duplicate_account", 34},
      {"password_too_short", 37},
      {"invalid_post", 44},
      {"invalid_image_type", 48},
      {"invalid_filetype", 48},
      {"invalid_upload_to_sample", 53},
      {"invalid_lang", 38},
      {"locator_moved", 43},
      {"invalid_xml", 56},
      {"invalid_sessionid", 60},
      {"sessionid_timed_out", 61},
      {"sub_error", 66},
      {"not_implemented", 67},
      {"premium_account_required", 70},
      {"uploads_remain", 74},
      // Not in the table: exact comparison, case counts.
      {"Success", eUploadUnknownStatus},
      {"SUCCESS", eUploadUnknownStatus},
      {"", eUploadUnknownStatus},
      {" success", eUploadUnknownStatus},
      {"invalid_sessionid ", eUploadUnknownStatus},
      {"no_such_status", eUploadUnknownStatus},
      {std::nullopt, eUploadUnknownStatus},
  };
  for (const auto& c : cases) {
    // The missing text needs its own label, because dereferencing an empty optional is undefined.
    // An absent text and an empty one are separate cases with the same result.
    EXPECT_EQ(convertStatusStringToEnum(c.text), c.code) << (c.text ? *c.text : "(none)");
  }
}

TEST(ConvertStatusString, EveryTableEntryFindsItsOwnCode) {
  // The size is pinned, so adding or removing a table entry fails here until this number is
  // changed too.
  ASSERT_EQ(errorCodeTable.size(), 43u);
  std::set<std::string_view> texts;
  int count48 = 0;
  for (const auto& entry : errorCodeTable) {
    // insert() reports false in `second` for a text already seen. Uniqueness matters because a
    // lookup by text can return only one code, which would hide the other entry.
    EXPECT_TRUE(texts.insert(entry.text).second) << "duplicate text " << entry.text;
    EXPECT_EQ(convertStatusStringToEnum(entry.text), entry.code) << entry.text;
    if (entry.code == 48) ++count48;
    // Service codes never collide with the client's own codes.
    EXPECT_TRUE(clientStatusName(entry.code).empty()) << entry.text;
  }
  // 48 is the code known to be shared; a third text mapped to it, or the loss of one, shows up
  // here.
  EXPECT_EQ(count48, 2);
  EXPECT_EQ(errorCodeTable.front().text, "success");
  EXPECT_EQ(errorCodeTable.back().text, "invalid_filetype");
}

TEST(ClientStatus, NamesAreUniqueAscendingAndFindable) {
  // Starting from 0 with a strict comparison checks three things at once: codes are positive,
  // ascending and unique. A sequence 3, 3 fails on its second entry.
  int32_t previous = 0;
  for (const auto& entry : kOVClientStatusNames) {
    EXPECT_GT(entry.code, previous);
    previous = entry.code;
    EXPECT_EQ(clientStatusName(entry.code), entry.name);
  }
  EXPECT_EQ(clientStatusName(3), "eUploadBusy");
  // An empty name means "not a client code". The table test above relies on this to show that
  // service codes and client codes stay apart.
  EXPECT_EQ(clientStatusName(0), "");
  EXPECT_EQ(clientStatusName(30), "");
}

TEST(ErrorKey, SharedAndDefaultKeys) {
  struct KeyCase {
    int32_t code;
    std::string_view key;
    int arguments;
  };
  // `arguments` is the number of places in the message that take the home address, as the text
  // test below confirms: 2 for code 25, 1 for code 20. Having a name or a table entry does not
  // imply a message of its own: 3 is eUploadBusy and 74 is uploads_remain, yet both get the
  // default key.
  const KeyCase cases[] = {
      {0, "unknown_error_string", 0},
      {1, "eUploadCancelled", 0},
      {3, "unknown_error_string", 0},
      {20, "eUploadBadDestinationURL", 1},
      {21, "unknown_error_string", 0},
      {25, "generalConnectionFailure", 2},
      {26, "generalConnectionFailure", 2},
      {29, "generalConnectionFailure", 2},
      {27, "eUploadNetworkHTTPSTunnelingProblems", 1},
      {28, "eUploadNetworkCertificateProblems", 0},
      {30, "eUploadLoginFailedInvalidUsername", 0},
      {31, "eUploadLoginFailedInvalidPassword", 0},
      {34, "eUpload_duplicate_account", 0},
      {42, "eUpload_locator_not_available", 1},
      {48, "eUpload_invalid_image_type", 0},
      {49, "eUpload_sessionid_timed_out", 0},
      {60, "eUpload_sessionid_timed_out", 0},
      {61, "eUpload_sessionid_timed_out", 0},
      {72, "eUpload_max_size_exceeded", 0},
      {73, "eUpload_max_album_size_exceeded", 0},
      {74, "unknown_error_string", 0},
      {75, "unknown_error_string", 0},
      {-5, "unknown_error_string", 0},
  };
  for (const auto& c : cases) {
    const OVStatusMessageKey key = errorKeyForStatus(c.code);
    EXPECT_EQ(key.key, c.key) << c.code;
    EXPECT_EQ(key.arguments, c.arguments) << c.code;
  }
  // Both texts for 48 share one message.
  EXPECT_EQ(errorKeyForStatus(convertStatusStringToEnum("invalid_filetype")).key,
            errorKeyForStatus(convertStatusStringToEnum("invalid_image_type")).key);
}

TEST(FormatMessage, FillsPlaces) {
  struct FormatCase {
    std::string_view format;
    std::vector<std::string> args;
    std::string expected;
  };
  // Plain places take arguments in turn and numbered ones pick by position, so "%2$@ then %1$@"
  // with one, two gives "two then one". A place with no argument becomes empty, "%%" becomes one
  // percent sign, and other percent sequences, including a lone one at the end, stay unchanged.
  const FormatCase cases[] = {
      {"Visit %@ or %@.", {"a.com", "b.com"}, "Visit a.com or b.com."},
      {"%2$@ then %1$@", {"one", "two"}, "two then one"},
      {"100%% at %@", {"x"}, "100% at x"},
      {"only %@ and %@", {"x"}, "only x and "},
      {"%d stays, %s too, trailing %", {"x"}, "%d stays, %s too, trailing %"},
      {"%9$@ out of range", {"x"}, " out of range"},
      {"no places", {"x"}, "no places"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.format, c.args), c.expected) << c.format;
}

class MessageTextTest : public ::testing::Test {
 protected:
  // OV_SOURCE_DIR must be defined by the build. The fixture is constructed anew for each test, so
  // each opens its own bundle.
  Platform::Bundle bundle_{std::string(OV_SOURCE_DIR) + "/resources"};
};

TEST_F(MessageTextTest, EveryCodeHasAnEnglishText) {
  // Every client code, every service code, and a few outside both.
  std::vector<int32_t> codes = {0, 2, 5, 18, 19, 54, 55, 69, 77, 1000, -1};
  for (const auto& entry : kOVClientStatusNames) codes.push_back(entry.code);
  for (const auto& entry : errorCodeTable) codes.push_back(entry.code);
  for (int32_t code : codes) {
    const std::string key(errorKeyForStatus(code).key);
    const std::string text = bundle_.localizedString(key);
    EXPECT_FALSE(text.empty()) << code;
    // A bundle without an entry returns the key itself, which is not empty, so only this
    // comparison reveals a missing text.
    EXPECT_NE(text, key) << "no English text for key " << key << " (code " << code << ")";
  }
}

TEST_F(MessageTextTest, FormatsReceiveTheHomeAddress) {
  const std::string home = "gallery.example.test";
  struct TextCase {
    int32_t code;
    std::size_t places;
  };
  const TextCase cases[] = {{20, 1}, {25, 2}, {26, 2}, {29, 2}, {27, 1}, {42, 1}, {31, 0}, {0, 0}};
  for (const auto& c : cases) {
    const std::string text = errorStringForStatus(c.code, home, bundle_);
    std::size_t found = 0;
    // Counts how often the address occurs. Code 25 has two places, so its text must contain it
    // twice, while 31 and 0 must not contain it at all.
    for (auto at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) ++found;
    EXPECT_EQ(found, c.places) << c.code << ": " << text;
    EXPECT_EQ(text.find("%@"), std::string::npos) << c.code;
  }
  // Whole texts are compared here: 49 and 61 must read like 60, and 0 and 75 like the default seen
  // for 21. The last check, 31 against 30, would fail if all codes fell back to one text.
  EXPECT_EQ(errorStringForStatus(49, home, bundle_), errorStringForStatus(60, home, bundle_));
  EXPECT_EQ(errorStringForStatus(61, home, bundle_), errorStringForStatus(60, home, bundle_));
  EXPECT_EQ(errorStringForStatus(0, home, bundle_), errorStringForStatus(21, home, bundle_));
  EXPECT_EQ(errorStringForStatus(75, home, bundle_), errorStringForStatus(21, home, bundle_));
  EXPECT_NE(errorStringForStatus(31, home, bundle_), errorStringForStatus(30, home, bundle_));
}

TEST(MessageTextMissingTable, YieldsTheKey) {
  // A missing folder is not an error when the bundle is built; lookups then fall back to the key,
  // so the caller still gets a string that identifies the failure.
  Platform::Bundle empty("/nonexistent/resources");
  EXPECT_EQ(errorStringForStatus(31, "h", empty), "eUploadLoginFailedInvalidPassword");
  EXPECT_EQ(errorStringForStatus(21, "h", empty), "unknown_error_string");
}

TEST(StreamErrorText, DomainsAndCodes) {
  struct DomainCase {
    int32_t domain;
    std::string_view text;
  };
  // "?" stands for a domain without a text. The transport domain has a constant yet gets "?" too,
  // just like the unknown 0 and 99.
  const DomainCase domains[] = {
      {-1, "kCFStreamErrorDomainCustom"},      {1, "kCFStreamErrorDomainPOSIX"},
      {2, "kCFStreamErrorDomainMacOSStatus"},  {3, "Secure Transport"},
      {kOVStreamErrorDomainHTTP, "kCFStreamErrorDomainHTTP"},
      {kOVStreamErrorDomainSOCKS, "kCFStreamErrorDomainSOCKS"},
      {kOVStreamErrorDomainFTP, "kCFStreamErrorDomainFTP"},
      {kOVStreamErrorDomainNetServices, "kCFStreamErrorDomainNetServices"},
      {kOVStreamErrorDomainMach, "kCFStreamErrorDomainMach"},
      {kOVStreamErrorDomainTransport, "?"},    {0, "?"}, {99, "?"},
  };
  for (const auto& d : domains) EXPECT_EQ(streamErrorDomainText(d.domain), d.text) << d.domain;

  struct CodeCase {
    int32_t domain;
    int32_t code;
    std::string expected;
  };
  // The POSIX text is taken from strerror() at run time because its wording depends on the system.
  // The rest probe edges: -4 is one past the last HTTP code with a text, -9849 and -9799 lie just
  // outside the Secure Transport range, and -9844 and -9841 are gaps inside it. -9847 and -9822
  // share one text, so a text alone does not identify the code.
  const CodeCase codes[] = {
      {1, ECONNREFUSED, std::strerror(ECONNREFUSED)},
      {kOVStreamErrorDomainHTTP, -1, "kCFStreamErrorHTTPParseFailure"},
      {kOVStreamErrorDomainHTTP, -2, "kCFStreamErrorHTTPRedirectionLoop"},
      {kOVStreamErrorDomainHTTP, -3, "kCFStreamErrorHTTPBadURL"},
      {kOVStreamErrorDomainHTTP, -4, "?"},
      {3, -9848, "A configuration error occurred."},
      {3, -9847, "A record overflow occurred."},
      {3, -9822, "A record overflow occurred."},
      {3, -9820, "A bad record MAC was encountered."},
      {3, -9821, "Decryption failed."},
      {3, -9844, "?"},
      {3, -9841, "?"},
      {3, -9840, "No renegotiation is allowed."},
      {3, -9814, "The certificate chain had an expired certificate."},
      {3, -9800, "An SSL protocol error."},
      {3, -9799, "?"},
      {3, -9849, "?"},
      {-1, 5, "?"},
      {2, -50, "?"},
      {kOVStreamErrorDomainMach, 1, "?"},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(streamErrorCodeText(c.domain, c.code), c.expected) << c.domain << "/" << c.code;
  }
  // Every code in the published range has a text except the four unassigned ones.
  int unnamed = 0;
  // Both ends are included, which makes 49 codes; with four unnamed, 45 must have a text.
  for (int32_t code = -9848; code <= -9800; ++code) {
    if (secureTransportErrorText(code) == "?") ++unnamed;
  }
  EXPECT_EQ(unnamed, 4);
}

TEST(StreamErrorText, PlatformFailuresByMeaning) {
  using Platform::StreamError;
  using Platform::StreamErrorDomain;
  struct DescribeCase {
    StreamError error;
    int32_t domain;
    int32_t code;
    std::string codeText;
  };
  // POSIX and Other codes pass through unchanged, as ECONNRESET and 6 show. TLS failures are
  // translated from the platform's reasons to Secure Transport numbers, for example an expired
  // certificate to -9814, and a failure without a more specific reason becomes the general
  // handshake code -9824.
  const DescribeCase cases[] = {
      {{StreamErrorDomain::Posix, ECONNRESET}, 1, ECONNRESET, std::strerror(ECONNRESET)},
      {{StreamErrorDomain::Http, Platform::kHttpParseFailure}, kOVStreamErrorDomainHTTP, -1,
       "kCFStreamErrorHTTPParseFailure"},
      {{StreamErrorDomain::Tls, Platform::kTlsCertificateExpired}, 3, -9814,
       "The certificate chain had an expired certificate."},
      {{StreamErrorDomain::Tls, Platform::kTlsCertificateNotYetValid}, 3, -9815,
       "The certificate chain had a certificate that is not yet valid."},
      {{StreamErrorDomain::Tls, Platform::kTlsUntrustedChain}, 3, -9812,
       "A valid certificate chain, but an untrusted root."},
      {{StreamErrorDomain::Tls, Platform::kTlsOtherFailure}, 3, -9824, "The handshake failed."},
      {{StreamErrorDomain::Other, 6}, kOVStreamErrorDomainTransport, 6, "?"},
  };
  for (const auto& c : cases) {
    const OVStreamErrorDescription d = describeStreamError(c.error);
    EXPECT_EQ(d.domain, c.domain);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.codeText, c.codeText);
    // Ties the description to the lookup tested above, so the two cannot drift into different
    // names for one domain.
    EXPECT_EQ(d.domainText, streamErrorDomainText(c.domain));
  }
  // The line already ends in a newline, so whoever writes it need not add one. On Linux,
  // ECONNREFUSED is 111, which puts "/111(Connection refused)." after the domain.
  EXPECT_EQ(streamErrorTraceLine({StreamErrorDomain::Posix, ECONNREFUSED}),
            std::string("handleStreamError. domain/error = 1(kCFStreamErrorDomainPOSIX)/") +
                std::to_string(ECONNREFUSED) + "(" + std::strerror(ECONNREFUSED) + ").\n");
}

}  // namespace
