/*
 * Checks how the secret store behaves when no session bus can be reached, and how nested
 * PasswordHeld guards change the process's dumpable flag. The store tests change the bus
 * environment for one test through ScopedEnv, so no keyring is needed here.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Secrets.h"
#include "support/TestEnv.h"

using namespace Platform;
using ovtest::ScopedEnv;

namespace {

TEST(SecretsWithoutService, EveryCallFailsCleanlyAndStoresNothing) {
  // A D-Bus client with no address may fall back to the bus socket under XDG_RUNTIME_DIR, so both
  // variables are cleared: with one left, a real session bus could still answer.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw").code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status().code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::remove("svc", "acct").code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::store("proxy", false, "a", "b").code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::find("proxy", true).status().code(), StatusCode::Unavailable);
  EXPECT_EQ(ProxyPasswords::remove("proxy", true).code(), StatusCode::Unavailable);
}

TEST(SecretsWithoutService, BusAddressWithNothingListeningIsUnavailable) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ov-test-bus");
  EXPECT_EQ(GenericPasswords::store("svc", "acct", "pw").code(), StatusCode::Unavailable);
  EXPECT_EQ(GenericPasswords::find("svc", "acct").status().code(), StatusCode::Unavailable);
}

// The program holds one guard from before the password is read and the run nests another: the
// inner one going leaves the process non-dumpable, the outer one gives dumpability back.
TEST(PasswordHeld, NestedGuardsKeepTheProcessNonDumpableUntilTheLastGoes) {
  // The guards are judged by the change from 1 to 0 and back, so the process has to start
  // dumpable.
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  {
    const PasswordHeld outer;
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    { const PasswordHeld inner; }
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "the inner guard gave it back too early";
  }
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

}  // namespace
