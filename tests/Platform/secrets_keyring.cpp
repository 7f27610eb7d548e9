// Runs inside with-keyring: a private session bus with an unlocked throwaway keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Proxy.h"
#include "Platform/Secrets.h"
#include "support/Skip.h"
#include "support/TestEnv.h"

using namespace Platform;

namespace {

// Success, or a failure that shows the status.
::testing::AssertionResult isOk(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.toString();
}

const char* const kService = "com.orvane.GalleryExport.GalleryPassword";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      OV_SKIP_OUTSIDE_CI("needs a session bus with a Secret Service: run through tests/Platform/with-keyring");
    }
  }
};

TEST_F(KeyringTest, GenericPasswordsStoreFindReplaceAndRemove) {
  struct Case {
    std::string account;
    std::string password;
  } cases[] = {
      {"ann@example.com", "s3cret"},
      {"bob@example.com", "p\xC3\xA4ss w\"ord\\"},  // non-ASCII, quotes and backslashes survive
      {"carl@example.com", ""},                       // an empty password is still an item
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(isOk(GenericPasswords::store(kService, c.account, c.password)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const Result<SecretItem> found = GenericPasswords::find(kService, c.account);
    ASSERT_TRUE(isOk(found.status()));
    EXPECT_EQ(found->password, c.password);
    EXPECT_EQ(found->account, c.account);
  }
  // Items are keyed by service as well as account.
  EXPECT_EQ(GenericPasswords::find("some.other.service", "ann@example.com").status().code(), StatusCode::NotFound);

  ASSERT_TRUE(isOk(GenericPasswords::store(kService, "ann@example.com", "changed")));
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").valueOr(SecretItem{}).password, "changed");

  EXPECT_TRUE(isOk(GenericPasswords::remove(kService, "ann@example.com")));
  EXPECT_EQ(GenericPasswords::remove(kService, "ann@example.com").code(), StatusCode::NotFound);
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").status().code(), StatusCode::NotFound);
  EXPECT_TRUE(isOk(GenericPasswords::find(kService, "bob@example.com").status()));
}

TEST_F(KeyringTest, ProxyItemsAreFoundByHostAndSchemeWithTheirAccount) {
  ASSERT_TRUE(isOk(ProxyPasswords::store("proxy.test", false, "alice", "plainpw")));
  ASSERT_TRUE(isOk(ProxyPasswords::store("proxy.test", true, "bert", "securepw")));

  const Result<SecretItem> plain = ProxyPasswords::find("proxy.test", false);
  ASSERT_TRUE(isOk(plain.status()));
  EXPECT_EQ(plain->account, "alice");
  EXPECT_EQ(plain->password, "plainpw");
  const Result<SecretItem> secure = ProxyPasswords::find("proxy.test", true);
  ASSERT_TRUE(isOk(secure.status()));
  EXPECT_EQ(secure->account, "bert");
  EXPECT_EQ(secure->password, "securepw");
  EXPECT_EQ(ProxyPasswords::find("other.test", false).status().code(), StatusCode::NotFound);
  EXPECT_TRUE(isOk(ProxyPasswords::remove("proxy.test", true)));
  EXPECT_EQ(ProxyPasswords::remove("proxy.test", true).code(), StatusCode::NotFound);
  EXPECT_TRUE(isOk(ProxyPasswords::find("proxy.test", false).status())) << "the plain item stays";
}

TEST_F(KeyringTest, CredentialsForAnAddressFollowTheProxyEnvironment) {
  ASSERT_TRUE(isOk(ProxyPasswords::store("127.0.0.1", false, "carol", "pw1")));
  ASSERT_TRUE(isOk(ProxyPasswords::store("secure-proxy.test", true, "dave", "pw2")));
  ovtest::ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
  ovtest::ScopedEnv upperHttp("HTTP_PROXY", nullptr);
  std::optional<ovtest::ScopedEnv> https(std::in_place, "https_proxy", "http://secure-proxy.test:8443");
  ovtest::ScopedEnv upperHttps("HTTPS_PROXY", nullptr);
  ovtest::ScopedEnv noProxy("no_proxy", "direct.test");

  auto plain = proxyCredentialsFor("http://gallery.test/xmi");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->user, "carol");
  EXPECT_EQ(plain->password, "pw1");
  auto secure = proxyCredentialsFor("HTTPS://gallery.test/xmi");
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(secure->user, "dave");
  EXPECT_FALSE(proxyCredentialsFor("http://direct.test/").has_value()) << "no proxy applies";

  https.reset();
  EXPECT_FALSE(proxyCredentialsFor("https://gallery.test/").has_value());
}

}  // namespace
