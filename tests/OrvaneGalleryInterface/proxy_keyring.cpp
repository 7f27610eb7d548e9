// A request through a proxy that wants basic authentication (tinyproxy on loopback, started here):
// the proxy's 407 makes the client post again with the credentials kept in the Secret Service.
// Runs inside tests/Platform/with-keyring, so the real Secret Service path is used.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ClientTestSupport.h"
#include "support/Skip.h"
#include "support/Sockets.h"
#include "Platform/Secrets.h"

using namespace ovtest;

namespace {

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground with "BasicAuth user secret", stopped with the fixture.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
      OV_SKIP_OUTSIDE_CI("tinyproxy is not installed (scripts/install-deps --with-peers installs it)");
    }
    port_ = unusedLoopbackPort();
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the fork, so the child reads a complete configuration.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "MaxClients 10\nAllow 127.0.0.1\nBasicAuth user secret\n"
                        << "LogLevel Critical\nDisableViaHeader Yes\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls up to 100 times with 50 ms between tries, so a slow start gets about five seconds
    // before the assertion below fails.
    for (int i = 0; i < 100 && !canConnect(port_); ++i) ::usleep(50000);
    ASSERT_TRUE(canConnect(port_)) << "tinyproxy did not start";
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ASSERT_EQ(client.setCallback(&handler), 0);
  }
  void TearDown() override {
    ::unsetenv("http_proxy");
    static_cast<void>(Platform::ProxyPasswords::remove("127.0.0.1", false));  // none left is fine
    // pid_ is -1 until the fork, and also after a failed one. kill with -1 would signal every
    // process this user may signal, so the check must stay.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void useOrigin(const ReplyServer& origin) {
    urls = urlsFor(origin);
    ASSERT_EQ(client.setURLStrings(&urls), 0);
  }

  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  OVURLDictionary urls;
  RecordingHandler handler;
  OVLumzaUpload client;
};

TEST_F(ProxyTest, ProxyAuthenticationIsAnsweredWithTheStoredCredentials) {
  // The host is the one http_proxy names, and the user and password repeat the BasicAuth line of
  // the configuration. If either differed, the lookup or the second post would fail.
  const Platform::Status stored = Platform::ProxyPasswords::store("127.0.0.1", false, "user", "secret");
  ASSERT_TRUE(stored.ok()) << stored.toString();
  ReplyServer origin;
  origin.setDefaultReply(okReply("<sessionid>VIA-PROXY</sessionid>"));
  useOrigin(origin);
  ASSERT_EQ(client.userLogin(std::string("me"), std::string("pw")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1, 30));
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 0));
  EXPECT_EQ(client.sessionID(), "VIA-PROXY");
  EXPECT_EQ(client.attemptsForCurrentRequest(), 2) << "one 407, then the post with credentials";
  const auto requests = origin.requests();
  // The client made two attempts but the origin saw one request, because the proxy answered the
  // first with its 407 and did not forward it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("<userid>me</userid>"), std::string::npos);
  EXPECT_EQ(requestHeader(requests[0], "Proxy-Authorization"), "") << "not passed on to the origin";
}

// With nothing to answer the 407 with, the client stops at its fourth attempt and reads the
// proxy's page as if it were the reply, which gives status 21. The origin needs no canned reply,
// since no request gets as far as it.
TEST_F(ProxyTest, WithoutStoredCredentialsTheFourthAnswerIsInterpreted) {
  static_cast<void>(Platform::ProxyPasswords::remove("127.0.0.1", false));  // none left is fine
  ReplyServer origin;
  useOrigin(origin);
  ASSERT_EQ(client.userLogin(std::string("me"), std::string("pw")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1, 30));
  EXPECT_EQ(client.attemptsForCurrentRequest(), 4);
  EXPECT_EQ(handler.completions[0].first, 1);
  EXPECT_EQ(handler.completions[0].second, 21) << "the proxy's page is not a reply";
  EXPECT_EQ(origin.requestCount(), 0u);
}

}  // namespace
