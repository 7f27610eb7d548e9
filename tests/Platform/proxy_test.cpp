/*
 * Covers the choice of an HTTP proxy from environment variables and the traffic that then goes
 * through it. The first tests stay in memory: reading the variables, splitting one value into host
 * and port, and matching an address against the exclusion list. The later ones start a scripted
 * server, name it as the proxy, and drive a stream on the current run loop until it ends or fails.
 * They check how a 407 challenge is answered with credentials, and that it survives a reset
 * connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "Platform/HttpStream.h"
#include "Platform/Proxy.h"
#include "Platform/RunLoop.h"
#include "support/ScriptedServer.h"
#include "support/TestEnv.h"

using namespace Platform;

namespace {

// Every proxy variable unset while a test runs, and put back as it was afterwards.
class ProxyEnv : public ::testing::Test {
 protected:
  // Lets a test return to an empty environment halfway through, since tests here call setenv
  // directly. The fixture members still put the outside values back at the end.
  static void clear() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
  ovtest::ScopedEnv httpLower_{"http_proxy", nullptr}, httpUpper_{"HTTP_PROXY", nullptr},
      httpsLower_{"https_proxy", nullptr}, httpsUpper_{"HTTPS_PROXY", nullptr}, noLower_{"no_proxy", nullptr},
      noUpper_{"NO_PROXY", nullptr};
};

TEST_F(ProxyEnv, SettingsComeFromEitherCaseWithLowerCaseWinning) {
  setenv("HTTP_PROXY", "http://upper.test:1111", 1);
  setenv("HTTPS_PROXY", "https-upper.test:2222", 1);
  ProxySettings s = ProxySettings::current();
  EXPECT_EQ(s.httpProxyHost, "upper.test");
  EXPECT_EQ(s.httpProxyPort, 1111);
  EXPECT_EQ(s.httpsProxyHost, "https-upper.test");
  // Both spellings are now set, and 3128 in place of 1111 shows which one is used. The user,
  // password and trailing slash must not end up in the host or port.
  setenv("http_proxy", "http://user:pw@lower.test:3128/", 1);
  s = ProxySettings::current();
  EXPECT_EQ(s.httpProxyHost, "lower.test");
  EXPECT_EQ(s.httpProxyPort, 3128);
  // The flat form carries everything as text, ports included. Its HTTPS entries still come from
  // the upper-case variable, so the precedence is settled per scheme.
  EXPECT_EQ(s.dictionary(), (std::map<std::string, std::string>{{"HTTPEnable", "1"},
                                                                 {"HTTPProxy", "lower.test"},
                                                                 {"HTTPPort", "3128"},
                                                                 {"HTTPSEnable", "1"},
                                                                 {"HTTPSProxy", "https-upper.test"},
                                                                 {"HTTPSPort", "2222"}}));
  clear();
  EXPECT_TRUE(ProxySettings::current().empty());
  EXPECT_TRUE(ProxySettings::current().dictionary().empty());
}

TEST(ProxyValue, HostAndPortParsing) {
  // A value without a port gets 1080. Brackets around an IPv6 address are removed, so [::1]:3128
  // becomes host ::1 and port 3128. Ports 0 and 70000 both fail, each with its own message.
  struct Case {
    const char* value;
    bool ok;
    const char* host;  // or, on failure, what the message says
    int port;
  } cases[] = {
      {"proxy.test:8080", true, "proxy.test", 8080},
      {"http://proxy.test", true, "proxy.test", 1080},
      {"http://u:p@proxy.test:3128/", true, "proxy.test", 3128},
      {"http://[::1]:3128", true, "::1", 3128},
      {"http://[::1", false, "bracket", 0},
      {"proxy.test:notaport", false, "not a number", 0},
      {"proxy.test:70000", false, "over 65535", 0},
      {"proxy.test:0", false, "port is 0", 0},
      {"", false, "no host", 0},
      {"http://:3128", false, "no host", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Result<ProxyEndpoint> parsed = parseProxyValue(c.value);
    // Has to stop the row on a mismatch, because the success branch below goes on to read the
    // parsed value.
    ASSERT_EQ(parsed.ok(), c.ok) << parsed.status().toString();
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    } else {
      EXPECT_EQ(parsed.status().code(), StatusCode::InvalidData);
      EXPECT_NE(parsed.status().message().find(c.host), std::string::npos) << parsed.status().message();
    }
  }
}

TEST_F(ProxyEnv, ProxyForAnAddressHonoursSchemeAndNoProxy) {
  setenv("http_proxy", "http://plain.test:1", 1);
  setenv("https_proxy", "http://secure.test:2", 1);
  // The spaces, the empty entry and the trailing comma are deliberate: an empty entry must not
  // match every host. The entry .internal.test covers the bare domain as well as names under it,
  // while exact.test does not cover notexact.test.
  setenv("no_proxy", "localhost, .internal.test,,exact.test,", 1);
  ProxySettings s = ProxySettings::current();
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://gallery.test/x", "http://plain.test:1"},
      {"HTTPS://gallery.test/x", "http://secure.test:2"},
      {"http://localhost:8080/", ""},
      {"http://a.internal.test/", ""},
      {"http://A.Internal.TEST/", ""},
      {"http://internal.test/", ""},
      {"http://exact.test/", ""},
      {"http://notexact.test/", "http://plain.test:1"},
      {"http://user@exact.test:81/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(s.proxyFor(c.url), c.proxy);
  }
}

// Its address is handed to the stream as context, so it must stay alive while events can arrive.
// Body bytes are read and dropped. An error counts as finished too, so a failed request ends the
// wait early and does not use up the whole time limit.
struct Done {
  bool finished = false;
  static void callback(HttpStream* stream, unsigned event, void* context) {
    auto* self = static_cast<Done*>(context);
    if (event == kStreamEventHasBytesAvailable) {
      std::uint8_t buf[2048];
      (void)stream->read(buf, sizeof buf);
    }
    if (event == kStreamEventEndEncountered || event == kStreamEventErrorOccurred) self->finished = true;
  }
};

TEST_F(ProxyEnv, RequestsGoThroughTheProxyAndCredentialsAnswerItsChallenge) {
  ovtest::ScriptedServer proxy;
  setenv("http_proxy", proxy.url("").c_str(), 1);
  ovtest::ScriptedAction challenge;
  challenge.response = ovtest::httpResponse(407, "Proxy Authentication Required", "denied",
                                            {{"Proxy-Authenticate", "Basic realm=\"test\""}});
  proxy.setDefault(challenge);

  // Client and run loop are attached before open(), so no event can come before there is a
  // receiver. The result of the wait is not checked here; a timeout would show up as an unexpected
  // status code.
  auto run = [](std::optional<ProxyCredentials> credentials) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://gallery.test/xmi";
    req.body = makeSharedBytes(Bytes(10, 'q'));
    req.proxyCredentials = std::move(credentials);
    auto stream = HttpStream::create(req);
    Done done;
    stream->setClient(kStreamEventAll, &Done::callback, &done);
    stream->schedule(RunLoop::current());
    stream->open();
    RunLoop::current().runFor(20, [&] { return done.finished; });
    return stream->responseStatusCode();
  };

  EXPECT_EQ(run(std::nullopt), 407) << "the proxy's answer is the reply";
  auto first = proxy.requests();
  ASSERT_EQ(first.size(), 1u);
  // The request line carries the full address, the form HTTP uses towards a proxy. The host name
  // therefore never has to be resolved on this side.
  EXPECT_EQ(first[0].requestLine, "POST http://gallery.test/xmi HTTP/1.1");
  EXPECT_EQ(first[0].headers.count("proxy-authorization"), 0u);

  // Scripts one challenge and then a success, so a final 200 requires the stream to repeat the
  // request by itself.
  proxy.push(challenge);
  proxy.push(ovtest::ScriptedAction::reply(200, "<ok/>"));
  EXPECT_EQ(run(ProxyCredentials{"alice", "s3cret"}), 200);
  auto all = proxy.requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().headers["proxy-authorization"], "Basic YWxpY2U6czNjcmV0");  // alice:s3cret
  // The repeated request must carry all ten bytes again, though the body was already offered with
  // the first attempt.
  EXPECT_EQ(all.back().body, "qqqqqqqqqq");
}

TEST_F(ProxyEnv, ProxyThatResetsAfterItsChallengeStillDeliversTheChallenge) {
  ovtest::ScriptedServer proxy;
  setenv("http_proxy", proxy.url("").c_str(), 1);
  // The connection is reset while most of the body is still unsent, so the client may see a write
  // error as well. The reply that has already arrived must win over that error.
  proxy.setDefault(ovtest::ScriptedAction::replyThenReset(ovtest::httpResponse(
      407, "Proxy Authentication Required", "denied", {{"Proxy-Authenticate", "Basic realm=\"test\""}})));
  HttpRequest req;
  req.method = "POST";
  req.url = "http://gallery.test/xmi";
  req.body = makeSharedBytes(Bytes(4 * 1024 * 1024, 'q'));  // more than the proxy will ever read
  auto stream = HttpStream::create(req);
  Done done;
  stream->setClient(kStreamEventAll, &Done::callback, &done);
  stream->schedule(RunLoop::current());
  stream->open();
  ASSERT_EQ(RunLoop::current().runFor(20, [&] { return done.finished; }), RunResult::Finished);
  EXPECT_EQ(stream->responseStatusCode(), 407);
  // The status code alone would not be enough: the stream must also end normally and not in an
  // error state.
  EXPECT_EQ(stream->status(), StreamStatus::AtEnd) << streamErrorCodeText(stream->error());
}

}  // namespace
