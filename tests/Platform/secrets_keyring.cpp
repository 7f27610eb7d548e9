// Runs inside with-keyring: a private session bus with an unlocked throwaway keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Proxy.h"
#include "Platform/Secrets.h"

using namespace Platform;

namespace {

const char* const kService = "com.orvane.GalleryExport.GalleryPassword";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a session bus with a Secret Service: run through tests/Platform/with-keyring";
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
    ASSERT_EQ(GenericPasswords::store(kService, c.account, c.password), SecretStatus::Ok);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    SecretLookup found = GenericPasswords::find(kService, c.account);
    ASSERT_EQ(found.status, SecretStatus::Ok);
    EXPECT_EQ(found.password, c.password);
    EXPECT_EQ(found.account, c.account);
  }
  // Items are keyed by service as well as account.
  EXPECT_EQ(GenericPasswords::find("some.other.service", "ann@example.com").status, SecretStatus::NotFound);

  ASSERT_EQ(GenericPasswords::store(kService, "ann@example.com", "changed"), SecretStatus::Ok);
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").password, "changed");

  EXPECT_EQ(GenericPasswords::remove(kService, "ann@example.com"), SecretStatus::Ok);
  EXPECT_EQ(GenericPasswords::remove(kService, "ann@example.com"), SecretStatus::NotFound);
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").status, SecretStatus::NotFound);
  EXPECT_EQ(GenericPasswords::find(kService, "bob@example.com").status, SecretStatus::Ok);
}

TEST_F(KeyringTest, ProxyItemsAreFoundByHostAndSchemeWithTheirAccount) {
  ASSERT_EQ(ProxyPasswords::store("proxy.test", false, "alice", "plainpw"), SecretStatus::Ok);
  ASSERT_EQ(ProxyPasswords::store("proxy.test", true, "bert", "securepw"), SecretStatus::Ok);

  SecretLookup plain = ProxyPasswords::find("proxy.test", false);
  ASSERT_EQ(plain.status, SecretStatus::Ok);
  EXPECT_EQ(plain.account, "alice");
  EXPECT_EQ(plain.password, "plainpw");
  SecretLookup secure = ProxyPasswords::find("proxy.test", true);
  ASSERT_EQ(secure.status, SecretStatus::Ok);
  EXPECT_EQ(secure.account, "bert");
  EXPECT_EQ(secure.password, "securepw");
  EXPECT_EQ(ProxyPasswords::find("other.test", false).status, SecretStatus::NotFound);
}

TEST_F(KeyringTest, CredentialsForAnAddressFollowTheProxyEnvironment) {
  ASSERT_EQ(ProxyPasswords::store("127.0.0.1", false, "carol", "pw1"), SecretStatus::Ok);
  ASSERT_EQ(ProxyPasswords::store("secure-proxy.test", true, "dave", "pw2"), SecretStatus::Ok);
  setenv("http_proxy", "http://127.0.0.1:3128", 1);
  setenv("https_proxy", "http://secure-proxy.test:8443", 1);
  setenv("no_proxy", "direct.test", 1);

  auto plain = proxyCredentialsFor("http://gallery.test/xmi");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->user, "carol");
  EXPECT_EQ(plain->password, "pw1");
  auto secure = proxyCredentialsFor("HTTPS://gallery.test/xmi");
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(secure->user, "dave");
  EXPECT_FALSE(proxyCredentialsFor("http://direct.test/").has_value()) << "no proxy applies";

  unsetenv("https_proxy");
  EXPECT_FALSE(proxyCredentialsFor("https://gallery.test/").has_value());
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

}  // namespace
