// HTTPS on loopback with certificates made at test time: certificate problems are 28, other
// secure-connection failures 27, a good certificate from the trusted test CA succeeds.
// Verification is never switched off: the test CA is trusted through the stream's CA file.
#include <gtest/gtest.h>

#include <atomic>

#include "ClientTestSupport.h"
#include "Platform/HttpStream.h"
#include "support/Certificates.h"
#include "support/TrustedCa.h"
#include "support/HttpTestServer.h"

namespace {

// In seconds, 86400, the unit of the certificate offsets below.
constexpr long kDay = 24 * 3600;

// One kind of server certificate and the status the sign-in must end with.
struct TlsCase {
  const char* name;
  ovtest::CertificateOptions options;
  int32_t status;
};

// Each case changes one aspect of an otherwise default certificate, so its status can be put down
// to that aspect.
std::vector<TlsCase> tlsCases() {
  ovtest::CertificateOptions expired;
  // Both ends lie in the past, so the certificate was valid for two days and ran out a day ago.
  expired.notBeforeOffset = -3 * kDay;
  expired.notAfterOffset = -1 * kDay;
  ovtest::CertificateOptions notYetValid;
  notYetValid.notBeforeOffset = 1 * kDay;
  notYetValid.notAfterOffset = 3 * kDay;
  ovtest::CertificateOptions untrusted;
  // Signed by its own key instead of the test CA, so trusting that CA does not help it.
  untrusted.selfSigned = true;
  ovtest::CertificateOptions wrongName;
  // Both the alternative name and the common name are changed, so neither matches the server's
  // address. The chain and dates stay good, and the mismatch is reported as 27, not 28.
  wrongName.subjectAltNames = {"DNS:elsewhere.example"};
  wrongName.commonName = "elsewhere.example";
  return {
      {"good", {}, 0},
      {"expired", expired, 28},
      {"not_yet_valid", notYetValid, 28},
      {"untrusted_chain", untrusted, 28},
      {"name_mismatch", wrongName, 27},
  };
}

class Tls : public ::testing::TestWithParam<TlsCase> {};

// Signs in to an HTTPS server that presents the case's certificate and checks the reported status,
// that there was a single attempt and that only the good certificate leads to a signed-in client.
TEST_P(Tls, CertificateOutcomeMapsToItsStatus) {
  const TlsCase& c = GetParam();
  ovtest::TempDir certs;
  ovtest::TestCertificateAuthority ca(certs.path());
  const ovtest::CertificateFiles leaf = ca.issue("leaf", c.options);
  ovtest::HttpTestServer server(leaf.certPem, leaf.keyPem);
  server.server().Post("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ovtest::okReply("<sessionid>TLS-1</sessionid>"), "text/xml");
  });
  server.start();
  // The CA file is a static setting of the stream class and would carry over into later tests, so
  // the old value is kept to be put back.
  const std::string previousCa = Platform::HttpStream::caFile();
  Platform::HttpStream::setCaFile(ca.caPem());

  ovtest::RecordingHandler handler;
  OVLumzaUpload client;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, server.url("/login")},
                                {kPartnerQueryXMI_URLString, server.url("/q")},
                                {kPartnerUploadXMI_URLString, server.url("/u")}};
  // Searching backwards from position 0 can only match at the start, so this checks the scheme;
  // over plain HTTP the test would say nothing about certificates.
  ASSERT_EQ(urls.at(kPartnerLoginXMI_URLString).rfind("https://", 0), 0u);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  ASSERT_EQ(client.userLogin(std::string("u"), std::string("p")), 0);
  // Kept in a variable so that the CA file is restored before a timeout can end the test at the
  // assertion below.
  const bool done = ovtest::runUntilCompletions(handler, 1);
  Platform::HttpStream::setCaFile(previousCa);
  ASSERT_TRUE(done);
  // State 1 is the sign-in; the second half is the status from the table.
  EXPECT_EQ(handler.completions[0], std::make_pair(1, c.status));
  EXPECT_EQ(client.attemptsForCurrentRequest(), 1) << "not re-posted";
  EXPECT_EQ(client.loggedIn(), c.status == 0);
  // The status text's "check that ... is available" names the service that was used, not the
  // default domain: this dictionary has no home page.
  const std::string login = urls.at(kPartnerLoginXMI_URLString);
  // Skips the 8 characters of the scheme and stops before the next slash. With a host and port of
  // 14 characters the slash is at 22, and 22 - 8 gives the length 14.
  const std::string hostAndPort = login.substr(8, login.find('/', 8) - 8);
  EXPECT_EQ(client.homeURLStringForCurrentLocale(), hostAndPort);
}

INSTANTIATE_TEST_SUITE_P(Certificates, Tls, ::testing::ValuesIn(tlsCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A secure service that redirects the sign-in: to another secure address the request follows
// (the password stays encrypted); to a plain address it is never sent, and the sign-in fails as
// a secure connection that could not be made.
TEST(TlsRedirect, ASecureServiceNeverMovesTheSignInToPlainHttp) {
  ovtest::TempDir certs;
  ovtest::TestCertificateAuthority ca(certs.path());
  const ovtest::CertificateFiles leaf = ca.issue("leaf", {});
  ovtest::HttpTestServer secure(leaf.certPem, leaf.keyPem);
  ovtest::HttpTestServer plain;
  // The counters are atomic because the handlers run on server threads while the test thread reads
  // and resets them.
  std::atomic<int> plainRequests{0};
  std::atomic<int> secureLanded{0};
  // Builds a handler that answers with the given session id. The pointer is captured by value and
  // stays valid because the callers pass literals.
  auto answer = [](const char* session) {
    return [session](const httplib::Request&, httplib::Response& res) {
      res.set_content(ovtest::okReply(std::string("<sessionid>") + session + "</sessionid>"), "text/xml");
    };
  };
  plain.server().Post("/landed", [&](const httplib::Request& req, httplib::Response& res) {
    ++plainRequests;
    answer("PLAIN")(req, res);
  });
  secure.server().Post("/landed", [&](const httplib::Request& req, httplib::Response& res) {
    ++secureLanded;
    answer("SECURE")(req, res);
  });
  // The login handler reads this by reference, so each case can redirect elsewhere without new
  // handlers. It is changed only between requests.
  std::string target;
  secure.server().Post("/login", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so a client that followed it would send the password
    // again to the new address.
    res.status = 307;
    res.set_header("Location", target);
  });
  plain.start();
  secure.start();
  const ovtest::TrustedCa trusted(ca.caPem());

  struct Case {
    const char* name;
    std::string location;
    int32_t status;
    int secureLanded;
  };
  // Built after both servers have started, when their addresses are in use. The last number is how
  // often the secure landing page must be asked.
  const Case cases[] = {
      {"to a secure address", secure.url("/landed"), 0, 1},
      {"to a plain address", plain.url("/landed"), 27, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target = c.location;
    // Reset for each case, while the plain server's count runs through the whole test and must
    // still be 0 at the end.
    secureLanded = 0;
    ovtest::RecordingHandler handler;
    OVLumzaUpload client;
    ASSERT_EQ(client.setCallback(&handler), 0);
    const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, secure.url("/login")},
                                  {kPartnerQueryXMI_URLString, secure.url("/q")},
                                  {kPartnerUploadXMI_URLString, secure.url("/u")}};
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    ASSERT_EQ(client.userLogin(std::string("u"), std::string("p")), 0);
    ASSERT_TRUE(ovtest::runUntilCompletions(handler, 1));
    // The refused redirect ends as 27, the status for a secure connection that could not be made,
    // and leaves the client signed out.
    EXPECT_EQ(handler.completions[0], std::make_pair(1, c.status));
    EXPECT_EQ(client.loggedIn(), c.status == 0);
    EXPECT_EQ(secureLanded.load(), c.secureLanded);
  }
  EXPECT_EQ(plainRequests.load(), 0) << "the password went out in clear text";
}

// A secure locator that answers "moved" names the new locator: a secure one is asked, a plain one
// never (the request would go out in clear text and its answer could name any service); the move
// is then reported as it stands, and the locator address stays the secure one.
TEST(TlsRedirect, ASecureLocatorNeverMovesToAPlainOne) {
  ovtest::TempDir certs;
  ovtest::TestCertificateAuthority ca(certs.path());
  const ovtest::CertificateFiles leaf = ca.issue("leaf", {});
  ovtest::HttpTestServer secure(leaf.certPem, leaf.keyPem);
  ovtest::HttpTestServer plain;
  std::atomic<int> plainRequests{0};
  std::atomic<int> secureMovedAsked{0};
  // Both servers would give this same valid answer, so the cases differ only by whether the client
  // asks the new address at all.
  const std::string located =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>success</status><sites><site "
      "status=\"live\"><services><service family=\"xmi\" status=\"live\" type=\"login\"><uri>"
      "https://login.example/xmi</uri></service></services></site></sites></reply>";
  plain.server().Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content(located, "text/xml");
  });
  secure.server().Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    ++secureMovedAsked;
    res.set_content(located, "text/xml");
  });
  std::string target;
  secure.server().Post("/locator", [&](const httplib::Request&, httplib::Response& res) {
    // The move is a failure reply whose message holds the new address, not an HTTP redirect, so
    // the client itself has to decide whether to follow it.
    res.set_content(ovtest::failReply("locator_moved", "<message>" + target + "</message>"), "text/xml");
  });
  plain.start();
  secure.start();
  const ovtest::TrustedCa trusted(ca.caPem());

  // Besides the status, a case gives how often the secure new locator is asked and which locator
  // address the client holds afterwards.
  struct Case {
    const char* name;
    std::string moved;
    int32_t status;
    int secureMovedAsked;
    std::string locatorAfter;
  };
  // A followed move succeeds and replaces the stored locator address; a refused one ends with 43
  // and leaves the old address in place.
  const Case cases[] = {
      {"to a secure locator", secure.url("/moved"), 0, 1, secure.url("/moved")},
      {"to a plain locator", plain.url("/moved"), 43, 0, secure.url("/locator")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target = c.moved;
    secureMovedAsked = 0;
    ovtest::RecordingHandler handler;
    OVLumzaUpload client;
    ASSERT_EQ(client.setCallback(&handler), 0);
    const OVURLDictionary urls = {{kPartnerServiceLocatorXMI_URLString_KEY, secure.url("/locator")},
                                  {kPartnerLoginXMI_URLString, secure.url("/login")},
                                  {kPartnerQueryXMI_URLString, secure.url("/q")},
                                  {kPartnerUploadXMI_URLString, secure.url("/u")}};
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    ASSERT_EQ(client.locateServiceForLanguage(std::string("en"), std::string("US")), 0);
    ASSERT_TRUE(ovtest::runUntilCompletions(handler, 1));
    // A followed move takes a second request, so the client is run until it has settled before the
    // last completion and the counters are read.
    ASSERT_TRUE(ovtest::runUntilSettled(client));
    EXPECT_EQ(handler.completions.back(), std::make_pair(12, c.status));
    EXPECT_EQ(secureMovedAsked.load(), c.secureMovedAsked);
    // Checks the client's own dictionary, since a plain address stored there would be used by the
    // next locator request.
    EXPECT_EQ(client.getURLStrings()->at(kPartnerServiceLocatorXMI_URLString_KEY), c.locatorAfter);
  }
  EXPECT_EQ(plainRequests.load(), 0) << "the locator request went out in clear text";
}

}  // namespace
