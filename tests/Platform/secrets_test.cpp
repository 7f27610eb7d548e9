#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Secrets.h"
#include "support/TestEnv.h"

using namespace Platform;
using ovtest::ScopedEnv;

namespace {

TEST(SecretsWithoutService, EveryCallFailsCleanlyAndStoresNothing) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw"), SecretStatus::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status, SecretStatus::Unavailable);
  EXPECT_TRUE(GenericPasswords::find("svc", "acct").password.empty());
  EXPECT_EQ(GenericPasswords::remove("svc", "acct"), SecretStatus::Unavailable);
  EXPECT_EQ(ProxyPasswords::store("proxy", false, "a", "b"), SecretStatus::Unavailable);
  EXPECT_EQ(ProxyPasswords::find("proxy", true).status, SecretStatus::Unavailable);
}

TEST(SecretsWithoutService, BusAddressWithNothingListeningIsUnavailable) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ov-test-bus");
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw"), SecretStatus::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status, SecretStatus::Unavailable);
}

}  // namespace
