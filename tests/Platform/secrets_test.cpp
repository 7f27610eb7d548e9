/*
 * Checks that storing, finding and removing secrets report Unavailable when no session bus can be
 * reached, either because its address is unset or because nothing listens there.
 */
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
  // The runtime folder is hidden as well, because a D-Bus client can find the user's bus socket
  // there when no address is set.
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw").code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status().code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::remove("svc", "acct").code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::store("proxy", false, "a", "b").code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::find("proxy", true).status().code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::remove("proxy", true).code(), StatusCode::Unavailable);
}

TEST(SecretsWithoutService, BusAddressWithNothingListeningIsUnavailable) {
  // Here an address exists, so the failure comes from connecting rather than from the lookup of
  // the address.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ov-test-bus");
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw").code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status().code(), StatusCode::Unavailable);
}

}  // namespace
