// The posting engine against a loopback server: transport failures and their codes, retries,
// the watchdog on a test clock and its scaling, refusals while busy, cancellation, sync mode,
// statistics, guarded callbacks, debug dumps, and the URL dictionary set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "ClientTestSupport.h"
#include "support/Sockets.h"
#include "Platform/HttpStream.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"

using namespace ovtest;

namespace {

// Serves as the successful answer throughout these tests: a post that gets it ends with status 0.
const std::string kLoginOK = okReply("<sessionid>S-9</sessionid>");

// A client wired to a server with a recording handler; the clock can be replaced by a manual one.
class PostingTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may rely on a client that
  // has its handler, addresses and partner ID. Tests that build a second client have to repeat the
  // steps they need.
  void SetUp() override {
    ASSERT_EQ(client.setCallback(&handler), 0);
    urls = urlsFor(server);
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    ASSERT_EQ(client.setPartnerID("P"), 0);
  }
  // A test may stop early with a request still open. It is dropped without a report, so that the
  // handler is not called during clean-up. The clock and the debug switch are not part of the
  // fixture object and would carry over into the next test if they were not put back.
  void TearDown() override {
    (void)client.cancelPostWithoutCallback();
    Platform::RunLoop::current().setClock(Platform::SystemClock::shared());
    OVLumzaUpload::enableDebugLogging(false);
  }
  // Time on this clock moves only when a test calls advance, so durations and timer limits come
  // out exact. Install it before the post whose timer is to be measured.
  std::shared_ptr<Platform::ManualClock> useManualClock() {
    auto clock = std::make_shared<Platform::ManualClock>(1.5e9);
    Platform::RunLoop::current().setClock(clock);
    return clock;
  }
  int32_t login() { return client.userLogin(std::string("u"), std::string("p")); }

  // Members are destroyed in reverse order, so the client goes first, while the handler it points
  // to and the server it talks to still exist. Keep the client last.
  ScratchDir dir;
  ReplyServer server;
  OVURLDictionary urls;
  RecordingHandler handler;
  OVLumzaUpload client;
};

// The post itself returns 0, because the refusal is known only once the run loop has tried to
// connect. It then arrives as a report that pairs posting state 1 with status 26.
TEST_F(PostingTest, ConnectionRefusedIs26WithoutRetry) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/login";
  ASSERT_EQ(client.postSomeXMI("<x/>", url, 1, std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 26));
  EXPECT_EQ(client.attemptsForCurrentRequest(), 1);
  EXPECT_FALSE(client.postIsPending());
}

// The attempts on the wire are those of the retry rules, whether the first attempt opens a fresh
// connection or rides the one kept alive from the request before: a reset is posted again up to
// four attempts in all, a connection closed without a reply is not posted again.
TEST_F(PostingTest, AttemptsOnTheWireFollowTheRetryRulesOnFreshAndKeptAliveConnections) {
  // Four resets use up all four attempts and give 29. Three resets leave the fourth attempt to
  // meet the default reply and give 0. With five, the last scripted reset is not reached, as
  // posting has stopped after four. A close without a reply gives the same status 29, but after a
  // single post.
  struct Case {
    bool keptAlive;
    int failures;
    bool reset;  // else closed without a reply
    int32_t status;
    size_t posts;
  } cases[] = {
      {false, 4, true, 29, 4}, {false, 3, true, 0, 4}, {false, 1, true, 0, 2},
      {true, 4, true, 29, 4},  {true, 5, true, 29, 4}, {true, 3, true, 0, 4},
      {true, 1, true, 0, 2},   {false, 1, false, 29, 1}, {true, 1, false, 29, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.keptAlive ? "kept alive, " : "fresh, ") << c.failures
                                    << (c.reset ? " resets" : " closes"));
    // Each case gets its own server and client, so unused scripted actions, such as the fifth
    // reset, and pooled connections don't leak into the next case.
    ReplyServer s;
    s.setDefaultReply(kLoginOK);
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    size_t before = 0;
    if (c.keptAlive) {
      // The request before leaves its connection in the pool for the next one.
      ASSERT_EQ(cl.anonymousLogin(), 0);
      ASSERT_TRUE(runUntilCompletions(h, 1));
      // The wait counts the reports held in the handler. Left in place, the report of the first
      // login would satisfy the next wait at once.
      h.completions.clear();
      // The first login is also in the server's list of requests, so the checks below skip that
      // entry.
      before = 1;
    }
    // Scripted actions are used up before the default reply, so the first posts fail and a later
    // one succeeds if any attempt is left.
    for (int i = 0; i < c.failures; ++i) {
      s.push(c.reset ? ScriptedAction::reset() : ScriptedAction::closeWithoutReply());
    }
    ASSERT_EQ(cl.userLogin(std::string("u"), std::string("pw")), 0);
    ASSERT_TRUE(runUntilCompletions(h, 1));
    // The client is given time to settle before anything is counted, so that a second report or an
    // extra post would show up in the checks below.
    ASSERT_TRUE(runUntilSettled(cl));
    EXPECT_EQ(h.completions, (std::vector<std::pair<int32_t, int32_t>>{{1, c.status}}))
        << "reported once";
    const auto requests = s.requests();
    ASSERT_EQ(requests.size(), before + c.posts);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body, requests[before].body) << "the same body re-posted";
    }
    // The counter covers the current request alone: the login that opened the kept-alive
    // connection is not included, unlike in the server's list.
    EXPECT_EQ(cl.attemptsForCurrentRequest(), static_cast<int32_t>(c.posts));
  }
}

// An upload posted again after a reset sends its file again, read from its start: the same bytes
// under the same length, the file's bytes among them.
TEST_F(PostingTest, AnUploadPostedAgainSendsItsFileAgainFromItsStart) {
  std::string bytes(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  const std::string photo = dir.file("movie.mov", bytes);
  server.push(ScriptedAction::reset());
  server.setDefaultReply(okReply("<collectionid>1</collectionid><photoid>2</photoid>"));
  ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1, 60));
  EXPECT_EQ(handler.completions[0], std::make_pair(8, 0));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(client.attemptsForCurrentRequest(), 2);
  for (const auto& r : requests) {
    EXPECT_EQ(requestHeader(r, "Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.body == requests[0].body);
    EXPECT_NE(r.body.find(bytes), std::string::npos);
  }
}

// A file that changes size or goes away once its request is under way cannot be sent under the
// length announced for it: the request ends with 6 (eUploadFileUnreadable), once, without being
// posted again, and an explicit re-post is refused with 6 as well.
TEST_F(PostingTest, AFileThatChangesWhileItIsSentEndsItsRequestWith6) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
      {"grown", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3 * 1024 * 1024), 0); }},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyServer s;
    s.setDefaultReply(okReply("<collectionid>1</collectionid><photoid>2</photoid>"));
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    const std::string photo = dir.file(std::string(c.name) + ".jpg", std::string(2 * 1024 * 1024, 'j'));
    ASSERT_EQ(cl.uploadPhoto(photo, std::string("1"), std::nullopt), 0);
    // The request is under way; its file's bytes are read only as they go out.
    c.change(photo);
    ASSERT_TRUE(runUntilCompletions(h, 1, 60));
    ASSERT_TRUE(runUntilSettled(cl));
    EXPECT_EQ(h.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 6}}));
    EXPECT_EQ(cl.attemptsForCurrentRequest(), 1);
    EXPECT_FALSE(cl.postIsPending());
    for (const auto& r : s.requests()) {
      EXPECT_NE(r.body.size(), std::stoul(requestHeader(r, "Content-Length")))
          << "no request went out whole";
    }
    EXPECT_EQ(cl.repostLastMessage(false), 6);
  }
}

// A service that refuses an upload while its body is still going out, and closes without
// reading the rest, has answered: its reply decides, and the body is not posted again.
TEST_F(PostingTest, ARefusalBeforeTheBodyIsReadIsTheAnswerAndIsNotPostedAgain) {
  const std::string photo = dir.file("big.mov", std::string(8 * 1024 * 1024, 'm'));
  server.push(ScriptedAction::replyThenReset(
      httpResponse(413, "Payload Too Large", failReply("max_size_exceeded"),
                   {{"Content-Type", "text/xml; charset=utf-8"}, {"Connection", "close"}})));
  ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1, 60));
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 72}}));
  EXPECT_EQ(client.attemptsForCurrentRequest(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A connect timeout: the listener's backlog is full, so the connection is never completed.
TEST_F(PostingTest, ConnectTimeoutIs25WithoutRetry) {
  const ovtest::FullBacklogListener listener;
  ASSERT_NE(listener.port(), 0);
  // The setting belongs to the stream class and not to this client, so it affects later tests as
  // well. The short limit keeps the test quick.
  Platform::HttpStream::setConnectTimeout(1.0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  ASSERT_EQ(client.postSomeXMI("<x/>", url, 1, std::nullopt), 0);
  // The result is kept and asserted only after the timeout has been put back. An assertion placed
  // here would leave the test on failure and skip the line that restores it.
  const bool done = runUntilCompletions(handler, 1, 20);
  Platform::HttpStream::setConnectTimeout(60);
  ASSERT_TRUE(done);
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 25));
  EXPECT_EQ(client.attemptsForCurrentRequest(), 1);
}

// The HTTP status does not decide by itself: the body does.
TEST_F(PostingTest, HttpStatusOtherThan200IsLoggedAndTheBodyDecides) {
  // The same HTTP status 500 gives three outcomes: a known error code in the body maps to 31, an
  // unknown one to 68, and text that is not well-formed XML to 21. A 404 with a good login reply
  // still counts as success.
  struct Case {
    int http;
    std::string body;
    int32_t status;
  } cases[] = {
      {500, failReply("invalid_password", "<message>no</message>"), 31},
      {500, failReply("not_in_the_table"), 68},
      {404, kLoginOK, 0},
      {500, "<html>Internal error", 21},
  };
  for (const auto& c : cases) {
    server.push(replyWith(c.body, c.http));
    // A new capture for each case, so the line logged for an earlier 500 can't satisfy the check
    // of a later one.
    Platform::LogCapture log;
    handler.completions.clear();
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(runUntilCompletions(handler, 1));
    EXPECT_EQ(handler.completions[0], std::make_pair(1, c.status)) << c.body;
    EXPECT_TRUE(log.contains("-[OVLumzaUpload handleStreamComplete] statusCode = " +
                             std::to_string(c.http) + "."));
  }
}

// A reply whose header says 200 but whose body ends short of its length is read as complete.
TEST_F(PostingTest, ParseFailureAfterA200HeaderIsReadAsComplete) {
  const std::string body = kLoginOK;
  // The header announces 100 bytes more than are sent. The document inside is complete, so the
  // login still counts and the client holds its session.
  server.push(ScriptedAction::truncate(body, body.size() + 100));
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 0));
  EXPECT_EQ(client.loggedIn(), true);
}

// The stalled reply keeps the first request open while the others are tried. Each refusal must
// leave state, body, mode and handler as they were, because the open request still depends on
// them.
TEST_F(PostingTest, SecondPostWhilePendingIs3AndChangesNothing) {
  server.push(stallForever());
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilRequests(server, 1));
  // Held as a copy, so that the comparison further down would notice a refused post that had
  // already overwritten the stored body.
  const auto body = client.lastPostedBody();
  Platform::LogCapture log;
  RecordingHandler other;
  // The refused post carries state 6, so the later check for state 1 shows that the busy test
  // comes before the new state is stored.
  EXPECT_EQ(client.postSomeXMI("<y/>", server.url("/other"), 6, std::nullopt), 3);
  EXPECT_EQ(client.anonymousLogin(), 3);
  EXPECT_EQ(client.setCallback(&other), 3);
  EXPECT_EQ(client.setSyncMode(true), 3);
  EXPECT_EQ(client.repostLastMessage(false), 3);
  EXPECT_TRUE(log.contains("Can't post new message because we are still busy with the last one!"));
  EXPECT_TRUE(client.postIsPending());
  EXPECT_EQ(client.currentPostingState(), 1);
  EXPECT_EQ(client.lastPostedBody(), body);
  EXPECT_FALSE(client.getSyncMode());
  EXPECT_EQ(client.callback(), &handler);
  // The report is made inside cancelPost: the next line finds it without running the loop. It goes
  // to the original handler, with the posting state first and the cancel status 1 second.
  EXPECT_EQ(client.cancelPost(), 0);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 1));
  EXPECT_TRUE(other.completions.empty());
  EXPECT_EQ(server.requestCount(), 1u);
}

// The refusal is the return value of the call itself. An address without a usable host gives 20,
// while the ftp address has a host but an unsupported scheme and gives 9. Were one of these calls
// to leave the client pending, the next case would get the busy status 3.
TEST_F(PostingTest, BadAddressesAreRefused) {
  struct Case {
    std::string url;
    int32_t status;
    bool loggedBadURL;
  } cases[] = {{"http://bad host/x", 20, true}, {"", 20, true},
               {"DUMMYVALUE", 20, false},       {"http:///nohost", 20, false},
               {"mailto:someone", 20, false},   {"ftp://127.0.0.1/file", 9, false}};
  for (const auto& c : cases) {
    Platform::LogCapture log;
    EXPECT_EQ(client.postSomeXMI("<x/>", c.url, 1, std::nullopt), c.status) << c.url;
    EXPECT_EQ(log.contains("Bad URL"), c.loggedBadURL) << c.url;
  }
  EXPECT_FALSE(client.postIsPending());
}

// The clock is replaced before the login so that the watchdog is set by it. The limit is 240 s: at
// 239 nothing may happen, and two more seconds make 241, which is past it and gives status 75.
TEST_F(PostingTest, WatchdogFiresOnAStalledReplyWithTheTestClock) {
  auto clock = useManualClock();
  server.push(stallForever());
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilRequests(server, 1));
  EXPECT_EQ(client.watchdogSeconds(), 240);
  clock->advance(239);
  // Running the loop gives a timer that is due the chance to fire, so the empty list below shows
  // that it was not due yet.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(handler.completions.empty());
  EXPECT_EQ(Platform::RunLoop::current().timerCount(OVLumzaUpload::kWatchdogTimerName), 1u);
  clock->advance(2);
  ASSERT_TRUE(runUntilCompletions(handler, 1, 5));
  EXPECT_EQ(handler.completions[0], std::make_pair(1, 75));
  EXPECT_FALSE(client.postIsPending());
}

// The watchdog is twice the expected transfer time at the last measured rate, never below 240 s.
TEST_F(PostingTest, WatchdogScalesWithTheMeasuredRate) {
  // 10,000 bytes in 10 s is 1,000 bytes per second, so a million bytes should take 1,000 s and the
  // limit is 2,000. At 100,000 bytes per second the same body needs 10 s, and twice that is 20,
  // which is raised to the minimum of 240.
  struct Case {
    size_t firstExchangeBytes;  // body plus reply, over 10 s of the test clock
    int32_t expected;           // for a body of 1,000,000 bytes
  } cases[] = {{10000, 2000}, {1000000, 240}};
  for (const auto& c : cases) {
    auto clock = useManualClock();
    ReplyServer s;
    const std::string reply = kLoginOK;
    s.push(replyWith(reply));
    s.push(stallForever());
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    EXPECT_EQ(cl.watchdogSeconds(), 240) << "no rate measured yet";
    const size_t framing = kMultipartHead.size() + kMultipartTail.size();
    // The document is padded so that framing, document and reply add up to exactly the size the
    // case asks for.
    const std::string doc(c.firstExchangeBytes - reply.size() - framing, 'd');
    ASSERT_EQ(cl.postSomeXMI(doc, s.url("/a"), 1, std::nullopt), 0);
    // The clock stands still except for this step, so the measured duration is exactly 10 s. The
    // advance has to come after the post has started and before the loop delivers the reply.
    clock->advance(10);
    ASSERT_TRUE(runUntilCompletions(h, 1));
    EXPECT_DOUBLE_EQ(cl.getLastPostDurationInSeconds(), 10.0);
    EXPECT_DOUBLE_EQ(cl.getLastPostSpeedBytesPerSecond(), c.firstExchangeBytes / 10.0);

    // Must match the part header that the body builder puts before the file bytes, since its
    // length goes into the size of the file below.
    const std::string fileLine =
        "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
        "filename=\"big.jpg\"\r\n\r\n";
    // The 4 is the length of the document "<x/>". With framing, document and part header taken
    // off, the file brings the body to exactly 1,000,000 bytes, as the size check confirms.
    const std::string big =
        dir.file("big.jpg", std::string(1000000 - framing - 4 - fileLine.size(), 'b'));
    ASSERT_EQ(cl.postSomeXMI("<x/>", s.url("/b"), 8, big), 0);
    ASSERT_EQ(cl.getLastPostSize(), 1000000u);
    EXPECT_EQ(cl.watchdogSeconds(), c.expected);
    ASSERT_TRUE(runUntilRequests(s, 2));
    // The same two steps for both cases: one second short of the limit, then one second past it.
    // For the slow rate these are 1,999 and 2,001.
    clock->advance(c.expected - 1);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(h.completions.size(), 1u) << "not yet at " << c.expected - 1;
    EXPECT_TRUE(cl.postIsPending());
    clock->advance(2);
    ASSERT_TRUE(runUntilCompletions(h, 2, 5));
    EXPECT_EQ(h.completions[1], std::make_pair(8, 75));
    // Puts real time back before the next case builds its own clock and measures a first exchange
    // afresh.
    Platform::RunLoop::current().setClock(Platform::SystemClock::shared());
  }
}

TEST_F(PostingTest, CancelPathsAndDestructionWhilePending) {
  // cancelPost reports 1 with the posting state; the other two report nothing.
  server.setDefaultReply(kLoginOK);
  // One stall for each of the three requests that are abandoned below. The login at the end comes
  // fourth and so gets the default reply.
  for (int i = 0; i < 3; ++i) server.push(stallForever());
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilRequests(server, 1));
  ASSERT_EQ(client.cancelPost(), 0);
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}}));
  ASSERT_EQ(client.anonymousLogin(), 0);
  ASSERT_TRUE(runUntilRequests(server, 2));
  ASSERT_EQ(client.cancelPostWithoutCallback(), 0);
  EXPECT_FALSE(client.postIsPending());
  {
    RecordingHandler h;
    // Declared after its handler, so the client is destroyed first when the scope ends, with its
    // request still waiting at the server.
    OVLumzaUpload doomed;
    ASSERT_EQ(doomed.setCallback(&h), 0);
    ASSERT_EQ(doomed.setURLStrings(&urls), 0);
    ASSERT_EQ(doomed.anonymousLogin(), 0);
    ASSERT_TRUE(runUntilRequests(server, 3));
  }
  // Anything still scheduled for the destroyed client would run here. The count below stays at 1,
  // since neither the silent cancel nor the destruction reports to the fixture's handler.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(handler.completions.size(), 1u);
  // The client is usable again after each of them.
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 2));
  EXPECT_EQ(handler.completions[1], std::make_pair(1, 0));
}

// A handler that throws is logged in the guarded form and the client carries on.
TEST_F(PostingTest, ExceptionsFromTheHandlerAreLoggedAndGoNoFurther) {
  // The exception must be caught around the callback, or it would travel through the run loop into
  // the test. For a standard exception the log gives its type and reason.
  handler.onComplete = [](int32_t, int32_t) { throw std::runtime_error("boom"); };
  server.setDefaultReply(kLoginOK);
  Platform::LogCapture log;
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_TRUE(log.contains("-[OVLumzaUpload handleStreamComplete] [callbackHandler "
                           "completeOperation... raised exception std::runtime_error with reason boom"))
      << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_FALSE(client.postIsPending());

  // A thrown number has no type name or reason to print, so the log line is shorter. This round
  // fails on the transport and so covers the other place from which the handler is called, told
  // apart by the method name in the log.
  handler.onComplete = [](int32_t, int32_t) { throw 42; };
  const std::string url = "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/";
  ASSERT_EQ(client.postSomeXMI("<x/>", url, 1, std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 2));
  EXPECT_TRUE(log.contains("-[OVLumzaUpload handleStreamError] [callbackHandler "
                           "completeOperation... raised exception"));
  EXPECT_FALSE(client.postIsPending()) << "the stream is stopped after the report all the same";
}

// A handler may delete the client from inside the report of a transport failure.
TEST_F(PostingTest, HandlerMayDestroyTheClientInsideItsReport) {
  auto doomed = std::make_unique<OVLumzaUpload>();
  RecordingHandler h;
  // The pointer is captured by reference, so the reset runs the destructor while the client's own
  // reporting code is still on the stack. After the callback returns, that code must not touch any
  // member.
  h.onComplete = [&](int32_t, int32_t) { doomed.reset(); };
  ASSERT_EQ(doomed->setCallback(&h), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/";
  ASSERT_EQ(doomed->postSomeXMI("<x/>", url, 1, std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(h, 1));
  EXPECT_EQ(doomed, nullptr);
  EXPECT_EQ(h.completions[0], std::make_pair(1, 26));
}

// In this mode the return value is the final outcome, 0 and then 30, and not just word that the
// post was started. The fixture's handler is still registered, so the empty list shows that it is
// left out on purpose.
TEST_F(PostingTest, SyncModeReturnsTheOutcomeAndCallsNoHandler) {
  server.push(replyWith(kLoginOK));
  server.push(replyWith(failReply("invalid_userid")));
  ASSERT_EQ(client.setSyncMode(true), 0);
  EXPECT_TRUE(client.getSyncMode());
  EXPECT_EQ(login(), 0);
  EXPECT_TRUE(client.loggedIn());
  EXPECT_EQ(login(), 30);
  EXPECT_TRUE(handler.completions.empty());
  ASSERT_EQ(client.setSyncMode(false), 0);
}

// Debug dumps go to the per-user temporary folder, private to the user, passwords masked.
TEST_F(PostingTest, DebugDumpsGoToTheUserTemporaryFolderWithPasswordsMasked) {
  OVLumzaUpload::enableDebugLogging(true);
  server.setDefaultReply(kLoginOK);
  // The password holds characters that are escaped in the document. The mask has to cover the
  // whole element, and the search for its plain first letters finds a leak whether the rest was
  // escaped or not.
  ASSERT_EQ(client.userLogin(std::string("me"), std::string("sekrit&<")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The file name is the name of the posting state followed by the kind of dump, so a later
  // request in the same state uses the same name.
  const std::string message = dir.path() + "/ePostingStateXMI_Lumza_loginMessageDump.txt";
  const std::string text = read(message);
  EXPECT_NE(text.find("<password>********</password>"), std::string::npos) << text;
  EXPECT_EQ(text.find("sekrit"), std::string::npos);
  EXPECT_NE(text.find("<userid>me</userid>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(message.c_str(), &st), 0);
  // The mask 077 selects the group and other permission bits, all of which must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u) << "not readable by others";
  EXPECT_EQ(read(dir.path() + "/ePostingStateXMI_Lumza_loginResponseXMLDump.txt"), kLoginOK);
  const std::string tree = read(dir.path() + "/ePostingStateXMI_Lumza_loginResponseTreeDump.txt");
  EXPECT_NE(tree.find("sessionid - Type:2"), std::string::npos) << tree;
}

// A GET gathers the reply as bytes; for the download state they go to the chosen file.
TEST_F(PostingTest, DownloadWritesTheReplyBytesToItsFile) {
  static constexpr char kPhoto[] = "\xFF\xD8 binary \x00\x01 photo";
  // The size drops the terminator that the compiler adds but keeps the zero byte in the middle.
  // The result is 18 bytes; built from the pointer alone it would end after 10.
  const std::string bytes(kPhoto, sizeof kPhoto - 1);
  struct Case {
    std::string file;
    int32_t status;
  } cases[] = {{dir.path() + "/photo.jpg", 0}, {dir.path() + "/no/such/folder/photo.jpg", 76}};
  // The second target lies in a folder that doesn't exist. The reply arrives all the same, but it
  // can't be stored, so the request ends with 76 and not with success.
  for (const auto& c : cases) {
    server.push(replyWith(bytes));
    handler.completions.clear();
    client.setDownloadFile(c.file);
    ASSERT_EQ(client.postSomeXMI("", server.url("/photo/1"), ePostingStateXMI_Download_Photo,
                                 std::nullopt, true),
              0);
    // For this GET the recorded size is 100,000, although the body sent is empty, as the last
    // check shows. It must not be read as a count of bytes sent.
    EXPECT_EQ(client.getLastPostSize(), 100000u);
    ASSERT_TRUE(runUntilCompletions(handler, 1));
    EXPECT_EQ(handler.completions[0], std::make_pair(23, c.status)) << c.file;
    if (c.status == 0) {
      std::ifstream in(c.file, std::ios::binary);
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), bytes);
    }
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requestMethod(requests[0]), "GET");
  EXPECT_EQ(requests[0].body, "");
}

// Three faults have three codes: no usable dictionary gives 22, a missing required key 23, and a
// required key whose value is not a string 24.
TEST(URLStrings, RequiredKeysAndTypes) {
  ScratchDir dir;
  OVLumzaUpload client;
  // The cast selects the overload that takes a pointer to a dictionary.
  EXPECT_EQ(client.setURLStrings(static_cast<const OVURLDictionary*>(nullptr)), 22);
  EXPECT_EQ(client.setURLStrings(Platform::Plist()), 22);
  const OVURLDictionary full = {{kPartnerLoginXMI_URLString, "l"},
                                {kPartnerQueryXMI_URLString, "q"},
                                {kPartnerUploadXMI_URLString, "u"}};
  for (const char* key :
       {kPartnerLoginXMI_URLString, kPartnerQueryXMI_URLString, kPartnerUploadXMI_URLString}) {
    // Each round starts from the full set and spoils a single key, so the status can be traced to
    // that key.
    OVURLDictionary missing = full;
    missing.erase(key);
    EXPECT_EQ(client.setURLStrings(&missing), 23) << key;
    Platform::Plist plist = Platform::Plist::fromStringMap(full);
    plist.set(key, Platform::Plist::integer(7));
    EXPECT_EQ(client.setURLStrings(plist), 24) << key;
  }
  // None of the refused dictionaries may leave anything behind, not even the keys that were in
  // order.
  EXPECT_FALSE(client.getURLStrings());
  Platform::Plist plist = Platform::Plist::fromStringMap(full);
  // A value of the wrong type under a key that is not required is no error. The entry is dropped,
  // so what is read back equals the three strings.
  plist.set("Extra", Platform::Plist::integer(1));
  EXPECT_EQ(client.setURLStrings(plist), 0);
  EXPECT_EQ(client.getURLStrings(), full);
}

TEST(URLStrings, HttpOnlyPreferenceRewritesHttpsWithinTheFirstTenCharacters) {
  // The match covers "https:" with its colon and ignores case. After "abcd" it ends at character 4
  // + 6 = 10 and is rewritten; after "abcde" it would end at 11 and is left alone. A second match
  // further on, as in the path of the second case, also stays.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://a.example/x", "http://a.example/x"},
      {"HtTpS://a.example/https:", "http://a.example/https:"},
      {"https:", "http:"},
      {"abcdhttps://x", "abcdhttp://x"},    // wholly within the first ten characters
      {"abcdehttps://x", "abcdehttps://x"},  // would end past the tenth character
      {"http://plain", "http://plain"},
  };
  for (bool on : {true, false}) {
    ScratchDir dir;
    Platform::Preferences prefs(kOVGalleryApplicationID);
    // Written and synchronized before the client exists, so the setting is in place when the
    // addresses are handed over. The value false is stored too, so the second round tests a
    // preference that is present but off.
    prefs.set(kOVUploadToLumzaUseHTTPOnlyKey, Platform::Plist::boolean(on));
    ASSERT_TRUE(prefs.synchronize());
    OVURLDictionary urls = {{kPartnerLoginXMI_URLString, "l"},
                            {kPartnerQueryXMI_URLString, "q"},
                            {kPartnerUploadXMI_URLString, "u"}};
    // The addresses go in under extra keys k0, k1 and so on, which shows that the rewriting is not
    // limited to the required keys.
    for (size_t i = 0; i < std::size(cases); ++i) urls["k" + std::to_string(i)] = cases[i].in;
    OVLumzaUpload client;
    Platform::LogCapture log;
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    EXPECT_EQ(log.contains("OVUploadToLumzaPlugin use HTTP only enabled."), on);
    const auto got = client.getURLStrings();
    ASSERT_TRUE(got);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(got->at("k" + std::to_string(i)), on ? cases[i].out : cases[i].in) << cases[i].in;
    }
  }
}

TEST(URLStrings, HomeAddressAsShownInMessages) {
  struct Case {
    std::optional<std::string> home;
    std::string shown;
  } cases[] = {
      {std::string("http://www.gallery.example/home"), "gallery.example"},
      {std::string("HTTP://WWW.gallery.example/a/b.html"), "gallery.example/a"},
      {std::string("http://gallery.example/"), ""},
      {std::string("http://gallery.example"), ""},
      {std::string("https://secure.example/x"), "https://secure.example"},
      {std::nullopt, kOVDefaultHomeDomain},
  };
  for (const auto& c : cases) {
    OVLumzaUpload client;
    OVURLDictionary urls = {{kPartnerLoginXMI_URLString, "l"},
                            {kPartnerQueryXMI_URLString, "q"},
                            {kPartnerUploadXMI_URLString, "u"}};
    if (c.home) urls[kHome_URLStringKey] = *c.home;
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    EXPECT_EQ(client.homeURLStringForCurrentLocale(), c.shown) << c.home.value_or("(none)");
  }
}

}  // namespace

namespace {

// Calling the client from inside a report: the request reported has ended, so a post is taken;
// a transport failure of a plain request is the exception, reported while its stream is still
// registered, so a post from inside that report is refused with 3 and one queued to run after
// the report goes out.
TEST_F(PostingTest, PostingFromInsideAReport) {
  struct Case {
    const char* name;
    bool refused;  // the request fails on the transport
    int32_t insideStatus;
  } cases[] = {{"reply complete", false, 0}, {"transport failure", true, eUploadBusy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    ASSERT_EQ(cl.setURLStrings(&urls), 0);
    // Both session elements are in the one reply, so it can answer the plain and the anonymous
    // login alike. The final session "A" then shows that the anonymous login was the last to be
    // handled.
    server.setDefaultReply(okReply("<sessionid>S</sessionid><anon_sessionid>A</anon_sessionid>"));
    // The server is shared by both cases, so requests are counted from here.
    const size_t before = server.requestCount();
    int32_t inside = -1;
    bool pendingInside = false;
    // Stays at -1 when no post had to be queued, which tells that case apart from a queued post
    // that returned 0.
    int32_t queued = -1;
    h.onComplete = [&](int32_t operation, int32_t) {
      // The anonymous login reports to this handler as well. Without this filter its report would
      // start another login, and so on without end.
      if (operation != ePostingStateXMI_Lumza_login) return;
      pendingInside = cl.postIsPending();
      inside = cl.anonymousLogin();
      if (inside != 0) {
        // The queued call runs from the loop once the report has returned and the failed stream is
        // gone. It refers to local variables, so the loop has to run it before this round ends,
        // which the wait for two completions sees to.
        Platform::RunLoop::current().post([&] { queued = cl.anonymousLogin(); });
      }
    };
    const std::string loginURL =
        c.refused ? "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/login"
                  : server.url("/login");
    ASSERT_EQ(cl.postSomeXMI("<x/>", loginURL, ePostingStateXMI_Lumza_login, std::nullopt), 0);
    ASSERT_TRUE(runUntilCompletions(h, 2));
    ASSERT_TRUE(runUntilSettled(cl));
    EXPECT_EQ(pendingInside, c.refused);
    EXPECT_EQ(inside, c.insideStatus);
    EXPECT_EQ(queued, c.refused ? 0 : -1);
    EXPECT_EQ(h.completions[0].second, c.refused ? eUploadConnectionRefused : 0);
    EXPECT_EQ(h.completions[1], std::make_pair(3, 0)) << "the next request ran and reported";
    EXPECT_EQ(h.completions.size(), 2u);
    EXPECT_EQ(cl.sessionID(), std::optional<std::string>("A"));
    // The refused login does not reach the server, so one request arrives in that case and two in
    // the other.
    EXPECT_EQ(server.requestCount(), before + (c.refused ? 1u : 2u));
  }
}

}  // namespace
