// Runs inside with-keyring: a private session bus with an unlocked throwaway keyring.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Proxy.h"
#include "Platform/RunLoop.h"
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

// Both tests with generic items and proxy items leave entries behind, such as bob's and carl's
// passwords here, so they rely on a keyring that is thrown away after the run.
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
  // Every item is stored before the first lookup, so a store that overwrote another account's item
  // would show up in the second loop.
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
  // A failed find falls back to an item with an empty password, which differs from "changed", so
  // the check fails without reading a missing value.
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").valueOr(SecretItem{}).password, "changed");

  EXPECT_TRUE(isOk(GenericPasswords::remove(kService, "ann@example.com")));
  // Removing twice must report NotFound, not success. Bob's item is looked up last to show that
  // the removal matched the account and not just the service.
  EXPECT_EQ(GenericPasswords::remove(kService, "ann@example.com").code(), StatusCode::NotFound);
  EXPECT_EQ(GenericPasswords::find(kService, "ann@example.com").status().code(), StatusCode::NotFound);
  EXPECT_TRUE(isOk(GenericPasswords::find(kService, "bob@example.com").status()));
}

TEST_F(KeyringTest, ProxyItemsAreFoundByHostAndSchemeWithTheirAccount) {
  // Two items share the host and differ in the flag; separate accounts and passwords make a mix-up
  // between them visible.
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
  // Held in an optional so that this one setting can end before the others do.
  std::optional<ovtest::ScopedEnv> https(std::in_place, "https_proxy", "http://secure-proxy.test:8443");
  ovtest::ScopedEnv upperHttps("HTTPS_PROXY", nullptr);
  ovtest::ScopedEnv noProxy("no_proxy", "direct.test");

  auto plain = proxyCredentialsFor("http://gallery.test/xmi");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->user, "carol");
  EXPECT_EQ(plain->password, "pw1");
  // The capitals check that the scheme is recognised in either case when the proxy variable is
  // chosen.
  auto secure = proxyCredentialsFor("HTTPS://gallery.test/xmi");
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(secure->user, "dave");
  EXPECT_FALSE(proxyCredentialsFor("http://direct.test/").has_value()) << "no proxy applies";

  https.reset();
  // Dave's item is still in the keyring and http_proxy is still set, yet neither may be used for
  // an https address once https_proxy is gone.
  EXPECT_FALSE(proxyCredentialsFor("https://gallery.test/").has_value());
}

// A program whose run loop delivers GLib's main context (a window) keeps being served while the
// Secret Service answers: each call waits in a nested run, where the context's sources and the
// loop's own timers are delivered, and still returns what the synchronous call would.
class KeyringWithGlibTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    ASSERT_TRUE(RunLoop::current().integrateGlibMainContext(g_main_context_default()));
  }
  void TearDown() override { RunLoop::current().integrateGlibMainContext(nullptr); }

  // Runs `call` with an idle source of the default context and a run-loop timer pending; true
  // when both were delivered while the call was under way.
  static bool servedDuring(const std::function<void()>& call) {
    struct Seen {
      bool inCall = false;
      bool idleInCall = false;
      bool timerInCall = false;
    } seen;
    // At the priority of a window's input events: a reply that is ready at once is dispatched in
    // the same iteration, so it cannot end the call before the source is served.
    const guint idle = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* s = static_cast<Seen*>(data);
          s->idleInCall = s->inCall;
          return G_SOURCE_REMOVE;
        },
        &seen, nullptr);
    RunLoop& loop = RunLoop::current();
    const TimerHandle timer = loop.addTimer("keyring-test", 0, [&seen] { seen.timerInCall = seen.inCall; });
    seen.inCall = true;
    call();
    seen.inCall = false;
    // What the call did not deliver must not reach `seen` once it is gone.
    if (GSource* left = g_main_context_find_source_by_id(nullptr, idle)) g_source_destroy(left);
    loop.cancelTimer(timer);
    return seen.idleInCall && seen.timerInCall;
  }
};

TEST_F(KeyringWithGlibTest, EveryCallLetsTheLoopRunAndGivesTheSameAnswers) {
  Status stored = Status::success();
  EXPECT_TRUE(servedDuring([&] { stored = GenericPasswords::store(kService, "erin@example.com", "async-pw"); }))
      << "store";
  ASSERT_TRUE(isOk(stored));
  std::optional<Result<SecretItem>> found;
  EXPECT_TRUE(servedDuring([&] { found = GenericPasswords::find(kService, "erin@example.com"); })) << "find";
  ASSERT_TRUE(found && isOk(found->status()));
  EXPECT_EQ((*found)->password, "async-pw");
  EXPECT_EQ((*found)->account, "erin@example.com");
  std::optional<Result<SecretItem>> missing;
  EXPECT_TRUE(servedDuring([&] { missing = GenericPasswords::find(kService, "nobody@example.com"); })) << "find none";
  EXPECT_EQ(missing->status().code(), StatusCode::NotFound);

  Status proxyStored = Status::success();
  EXPECT_TRUE(servedDuring([&] { proxyStored = ProxyPasswords::store("async-proxy.test", true, "fay", "ppw"); }))
      << "proxy store";
  ASSERT_TRUE(isOk(proxyStored));
  std::optional<Result<SecretItem>> proxy;
  EXPECT_TRUE(servedDuring([&] { proxy = ProxyPasswords::find("async-proxy.test", true); })) << "proxy find";
  ASSERT_TRUE(proxy && isOk(proxy->status()));
  EXPECT_EQ((*proxy)->account, "fay");
  EXPECT_EQ((*proxy)->password, "ppw");

  Status removed = Status::success();
  EXPECT_TRUE(servedDuring([&] { removed = GenericPasswords::remove(kService, "erin@example.com"); })) << "remove";
  EXPECT_TRUE(isOk(removed));
  Status removedAgain = Status::success();
  EXPECT_TRUE(servedDuring([&] { removedAgain = GenericPasswords::remove(kService, "erin@example.com"); }))
      << "remove none";
  EXPECT_EQ(removedAgain.code(), StatusCode::NotFound);
  EXPECT_TRUE(isOk(ProxyPasswords::remove("async-proxy.test", true)));
}

// A call made from inside a callback of the loop (a nested run already under way) is served too.
TEST_F(KeyringWithGlibTest, ACallFromANestedRunIsServed) {
  RunLoop& loop = RunLoop::current();
  bool done = false;
  bool served = false;
  Status stored = Status::success();
  loop.addTimer("keyring-test", 0, [&] {
    served = servedDuring([&] { stored = GenericPasswords::store(kService, "gus@example.com", "nested"); });
    done = true;
  });
  loop.runFor(60, [&] { return done; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(served);
  EXPECT_TRUE(isOk(stored));
  EXPECT_EQ(GenericPasswords::find(kService, "gus@example.com").valueOr(SecretItem{}).password, "nested");
}

}  // namespace
