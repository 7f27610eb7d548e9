// The connection handling of the service in process, with short limits: heads and handshakes
// under their deadlines, keep-alive and pipelining, bodies that make progress or stall, refused
// heads answered before the connection closes, a full connection table, and stop() closing
// everything at once.
//
// The tests wait for what a client sees (a reply, a closed connection, the accept queue emptied)
// with generous bounds that only a fault reaches, never for a fixed time.
#include "HttpServer.h"
#include "RawClients.h"

#include "support/Certificates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace gallery {
namespace {

namespace fs = std::filesystem;
using gallerytest::RawClients;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string kGet = "GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// How long a test waits at most for something it expects (a reply, a close): far beyond every
// limit the tests set, so that only a fault runs into it.
constexpr int kWaitMs = 10000;
const std::string kLocatorXml =
    R"(<service_locator action="list_services" version="3.0"><sourceid>1</sourceid>)"
    R"(<locale><language>en</language><country>US</country></locale></service_locator>)";

std::string xmiBody(const std::string& xml) {
  return "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n\r\n" + xml +
         "\r\n--<<boundary>>--\r\n";
}

// `extra`: more header lines, each ending in CR LF.
std::string postHead(std::size_t length, const std::string& path = "/xmi/locator",
                     const std::string& extra = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=<<boundary>>\r\nContent-Length: {}\r\n{}\r\n",
      path, length, extra);
}

// How many replies (status lines) `text` holds.
int replies(const std::string& text) {
  int n = 0;
  for (auto at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the test's own clients write to connections the service ends
    dir_ = fs::temp_directory_path() / fmt::format("gallery-transport-{}", std::random_device{}());
    fs::create_directories(dir_);
    store_ = std::make_unique<Store>(dir_);
    ServiceConfig config;
    config.dataDir = dir_;
    config.locales = {"en_US"};
    config.passwordIterations = 1000;
    service_ = std::make_unique<GalleryService>(config, *store_);
    options_.threads = 4;
    options_.limits.handshake = 300ms;
    options_.limits.head = 300ms;
    options_.limits.keepAlive = 300ms;
    options_.limits.io = 500ms;
    options_.limits.stopGrace = 300ms;
    options_.limits.linger = 300ms;
    options_.limits.maxConnections = 16;
  }
  void TearDown() override {
    stop();
    server_.reset();
    service_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void start() {
    server_ = std::make_unique<HttpServer>(*service_, options_);
    std::string error;
    ASSERT_TRUE(server_->bind(error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  // Asks the server to stop (run() goes on until it has ended what is under way).
  void requestStop() {
    stopAsked_ = Clock::now();
    server_->stop();
  }
  // Waits for run() to return; how long since the stop was asked for.
  double joined() {
    thread_.join();
    return secondsSince(stopAsked_);
  }
  // Stops the server; how long until run() returned.
  double stop() {
    if (!thread_.joinable()) return 0;
    requestStop();
    return joined();
  }
  int port() const { return server_->port(); }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<GalleryService> service_;
  HttpOptions options_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Clock::time_point stopAsked_;
};

TEST_F(TransportTest, ConnectionsWaitingForARequestAreClosedAtTheirDeadline) {
  start();
  RawClients clients(port());
  struct Case {
    const char* label;
    std::function<int()> open;
    const char* replyStart;  // "" when nothing is answered
  };
  const Case cases[] = {
      {"new connection that sends nothing", [&] { return clients.open(); }, ""},
      {"head that is never finished",
       [&] { return clients.open("GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\n"); }, "HTTP/1.1 408 "},
      {"kept-alive connection idle after its request",
       [&] {
         int c = clients.open(kGet);
         bool closed = false;
         EXPECT_EQ(clients.receive(c, kWaitMs, closed, "</html>").rfind("HTTP/1.1 200 ", 0), 0u);
         return closed ? -1 : c;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = Clock::now();
    int client = c.open();
    ASSERT_GE(client, 0);
    bool closed = false;
    std::string reply = clients.receive(client, kWaitMs, closed);
    EXPECT_TRUE(closed) << "still open after " << secondsSince(start) << " s";
    EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply;
    if (!*c.replyStart) {
      EXPECT_EQ(reply, "");
    }
  }
}

// The head deadline counts from the connection's start: sending a byte every 50 ms, well within
// any per-read timeout, does not extend it. The client goes on until the service closes the
// connection, for far longer than the deadline at most.
TEST_F(TransportTest, TricklingAHeadDoesNotExtendItsDeadline) {
  start();
  RawClients clients(port());
  int c = clients.open("G");
  ASSERT_GE(c, 0);
  const std::string rest = "ET /home HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto start = Clock::now();
  bool closed = false;
  std::string reply;
  for (std::size_t i = 0; !closed && secondsSince(start) < kWaitMs / 1000.0; ++i) {
    if (!clients.send(c, std::string(1, i < rest.size() ? rest[i] : 'a'))) break;
    reply += clients.receive(c, 50, closed);
  }
  EXPECT_TRUE(closed) << "still open after " << secondsSince(start) << " s";
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
}

TEST_F(TransportTest, BodiesThatMakeProgressAreReadAndStalledOnesEnd) {
  options_.limits.io = 1500ms;
  start();
  RawClients clients(port());
  const std::string body = xmiBody(kLocatorXml);
  // Sent in ten pieces 200 ms apart: over two seconds in all, longer than the head deadline and
  // than the I/O timeout, while each piece comes long before the I/O timeout. Only a machine
  // that held the test back for more than a second can make a gap reach the timeout; such an
  // attempt shows nothing and is made again.
  constexpr auto kGap = 200ms;
  const std::size_t piece = body.size() / 10 + 1;
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    int slow = clients.open(postHead(body.size()));
    ASSERT_GE(slow, 0);
    auto last = Clock::now();
    const auto first = last;
    Clock::duration longestGap{};
    bool sent = true;
    for (std::size_t at = 0; at < body.size() && sent; at += piece) {
      std::this_thread::sleep_for(kGap);
      longestGap = std::max(longestGap, Clock::now() - last);
      sent = clients.send(slow, body.substr(at, piece));
      last = Clock::now();
    }
    ASSERT_GT(last - first, options_.limits.io) << "the body must take longer than the timeout";
    if (longestGap >= options_.limits.io) {
      std::printf("a gap of %.3f s between two pieces: tried again\n",
                  std::chrono::duration<double>(longestGap).count());
      continue;
    }
    judged = true;
    EXPECT_TRUE(sent) << "the connection ended while the body was making progress";
    bool closed = false;
    std::string reply = clients.receive(slow, kWaitMs, closed, "_response>");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("<status>success</status>"), std::string::npos) << reply;
  }
  EXPECT_TRUE(judged) << "every attempt was held back past the timeout";

  // A body that stops half-way: the request fails and its connection ends.
  int stalled = clients.open(postHead(body.size()) + body.substr(0, body.size() / 2));
  ASSERT_GE(stalled, 0);
  const auto start = Clock::now();
  bool closed = false;
  std::string reply = clients.receive(stalled, kWaitMs, closed);
  EXPECT_TRUE(closed) << "still open after " << secondsSince(start) << " s";
  EXPECT_EQ(reply.find("<status>success</status>"), std::string::npos) << reply;
}

// A body whose last bytes the service has already read into its buffer when its share of one
// wake-up runs out is still taken whole: no later wake-up comes for bytes that are no longer in
// the socket, so the request would wait for its I/O deadline and end without a reply. Uploads
// into an account (their file part written to disk while it arrives, so that the client gets
// ahead of the reading) of whole multiples of the read size, sent at once after the "100
// Continue", land that way often; a fault shows within a few dozen of them.
TEST_F(TransportTest, ABodyWhoseLastBytesAreBufferedIsTakenWhole) {
  options_.limits.io = 5s;
  const auto account = store_->createAccount("body@example.com", "B", PasswordHash{}, false, service_->now());
  ASSERT_TRUE(account.has_value());
  store_->createSession("S-body", *account, service_->now());
  start();
  RawClients clients(port());
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><partner_upload action=\"upload_photo\" "
      "version=\"3.0\"><sessionid>S-body</sessionid><collectionid>0</collectionid>"
      "<collection_name>Bodies</collection_name><filetype>image/jpeg</filetype></partner_upload>";
  const std::string before = "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n\r\n" + xml +
                             "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
                             "filename=\"b.jpg\"\r\n\r\n";
  const std::string after = "\r\n--<<boundary>>--\r\n";
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    for (const std::size_t chunks : {16u, 17u, 32u}) {
      SCOPED_TRACE(fmt::format("round {}, {} x 64 KiB", round, chunks));
      std::string body = before;
      body.resize(chunks * 64 * 1024 - after.size(), 'x');
      body += after;
      const int c = clients.open(postHead(body.size(), "/xmi/upload", "Expect: 100-continue\r\n"));
      ASSERT_GE(c, 0);
      bool closed = false;
      const std::string interim = clients.receive(c, kWaitMs, closed, "\r\n\r\n");
      ASSERT_EQ(interim.rfind("HTTP/1.1 100 ", 0), 0u) << interim;
      ASSERT_TRUE(clients.send(c, body));
      const auto sent = Clock::now();
      const std::string reply = clients.receive(c, kWaitMs, closed, "</lumza_response>");
      ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u)
          << "no reply, the connection " << (closed ? "closed" : "still open") << " after "
          << secondsSince(sent) << " s";
      ++answered;
    }
  }
  EXPECT_EQ(answered, 30);
}

TEST_F(TransportTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  options_.limits.keepAlive = 10s;  // far beyond the pause below
  start();
  RawClients clients(port());
  const std::string body = xmiBody(kLocatorXml);
  int c = clients.open(kGet + postHead(body.size()) + body + kGet);
  ASSERT_GE(c, 0);
  bool closed = false;
  std::string reply;
  const auto start = Clock::now();
  while (replies(reply) < 3 && !closed && secondsSince(start) < kWaitMs / 1000.0) {
    reply += clients.receive(c, 100, closed);
  }
  ASSERT_EQ(replies(reply), 3) << reply;
  EXPECT_FALSE(closed);
  const auto xmi = reply.find("<status>success</status>");
  EXPECT_NE(xmi, std::string::npos);
  EXPECT_LT(reply.find("HTTP/1.1 200 "), xmi);
  EXPECT_LT(xmi, reply.rfind("HTTP/1.1 200 "));
  // The same connection, idle for a moment (the client's pause, a hundredth of the keep-alive
  // limit), takes another request.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(clients.send(c, kGet));
  EXPECT_EQ(clients.receive(c, kWaitMs, closed, "</html>").rfind("HTTP/1.1 200 ", 0), 0u);
}

// Heads that are refused get their answer before the connection closes, also when the client
// goes on sending a body that is never read.
TEST_F(TransportTest, RefusedHeadsAreAnsweredThenTheConnectionCloses) {
  start();
  struct Case {
    const char* label;
    std::string request;
    const char* status;
  };
  const std::string post = "POST /xmi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"no Content-Length", post + "\r\n" + std::string(100000, 'x'), "411"},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n", "411"},
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", "411"},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400"},
      {"length that is no number", post + "Content-Length: 5x\r\n\r\nhello", "400"},
      {"length over the limit",
       post + "Content-Length: 1000000000000\r\n\r\n" + std::string(100000, 'x'), "413"},
      {"head over the limit",
       "GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') +
           "\r\n\r\n",
       "431"},
      {"request line that does not parse", "NONSENSE\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClients clients(port());
    int client = clients.open(c.request);
    ASSERT_GE(client, 0);
    bool closed = false;
    std::string reply = clients.receive(client, kWaitMs, closed);
    EXPECT_EQ(reply.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply.substr(0, 300);
    EXPECT_TRUE(closed);
  }
  // A GET that carries a body is answered, and its connection ends (its body is never read).
  RawClients clients(port());
  int c = clients.open("GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
  bool closed = false;
  std::string reply = clients.receive(c, kWaitMs, closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(closed);
}

// Heads that break HTTP/1.1's grammar in ways a proxy in front could read differently (and so
// find another request in the body) are refused with 400 before anything is read or routed, and
// the connection ends; the same requests written correctly are served.
TEST_F(TransportTest, HeadsAreReadStrictly) {
  start();
  const std::string body = xmiBody(kLocatorXml);
  const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
  const std::string post = "POST /xmi/locator HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "multipart/form-data; boundary=<<boundary>>\r\n";
  struct Case {
    const char* label;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"space before the colon", post + length + "Transfer-Encoding : chunked\r\n\r\n", "400"},
      {"folded Transfer-Encoding", post + length + "Transfer-Encoding: identity\r\n chunked\r\n\r\n",
       "400"},
      {"folded other header", post + length + "X-Note: one\r\n\ttwo\r\n\r\n", "400"},
      {"empty Transfer-Encoding", post + length + "Transfer-Encoding:\r\n\r\n", "400"},
      {"NUL in a value", post + length + std::string("X-Note: a\0b\r\n\r\n", 15), "400"},
      {"control character in a value", post + length + "X-Note: a\x01b\r\n\r\n", "400"},
      {"control character in a name", post + length + "X-No\x01te: a\r\n\r\n", "400"},
      {"HTTP/1.1 without Host",
       "POST /xmi/locator HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=<<boundary>>\r\n" +
           length + "\r\n",
       "400"},
      {"two Hosts", post + "Host: 127.0.0.2\r\n" + length + "\r\n", "400"},
      {"bare LF ending a line", post + length + "X-Note: a\n\r\n", "400"},
      {"space in the target", "GET /home page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400"},
      {"unknown version", "GET /home HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", "400"},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", "411"},
      {"head of 70 KiB", post + length + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431"},
      // Written as HTTP/1.1 asks: served.
      {"well-formed", post + length + "X-Note: a\tb \r\n\r\n", "200"},
      {"one header line of 20 KiB", post + length + "X-Long: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       "200"},
      {"HTTP/1.0 without Host",
       "POST /xmi/locator HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=<<boundary>>\r\n" +
           length + "\r\n",
       "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClients clients(port());
    int client = clients.open(c.head + body);
    ASSERT_GE(client, 0);
    bool closed = false;
    std::string reply = clients.receive(client, kWaitMs, closed, c.status[0] == '2' ? "_response>" : "");
    EXPECT_EQ(reply.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << reply.substr(0, 300);
    if (c.status[0] == '2') {
      EXPECT_NE(reply.find("<status>success</status>"), std::string::npos) << reply.substr(0, 300);
    } else {
      EXPECT_TRUE(closed);
      EXPECT_EQ(replies(reply), 1) << "nothing in the body was taken for a request";
    }
  }
}

// A HEAD request gets the head of the GET reply (its length, no body) and the connection goes
// on; an HTTP/1.0 request is answered and its connection closed, as that version has no
// keep-alive unless asked for.
TEST_F(TransportTest, HeadRequestsAndVersion10AreAnsweredAsTheirVersionSays) {
  options_.limits.keepAlive = 10s;
  start();
  RawClients clients(port());
  int c = clients.open("HEAD /home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(c, 0);
  bool closed = false;
  std::string head = clients.receive(c, kWaitMs, closed, "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  ASSERT_TRUE(clients.send(c, kGet));
  std::string next = clients.receive(c, kWaitMs, closed, "</html>");
  EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << "no body came between the two: " << next.substr(0, 200);
  EXPECT_FALSE(closed);

  int old = clients.open("GET /home HTTP/1.0\r\n\r\n");
  ASSERT_GE(old, 0);
  std::string reply = clients.receive(old, kWaitMs, closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("</html>"), std::string::npos);
  EXPECT_TRUE(closed);
}

// With the connection table full of clients that send nothing, a new client still gets in: the
// one that has waited longest gives way.
TEST_F(TransportTest, FullConnectionTableGivesWayToNewClients) {
  options_.limits.head = 60s;  // the idle clients must not time out during the test
  start();
  RawClients clients(port());
  int first = clients.open();
  ASSERT_GE(first, 0);
  for (std::size_t i = 1; i < options_.limits.maxConnections; ++i) ASSERT_GE(clients.open(), 0);
  ASSERT_TRUE(clients.allAccepted()) << "the table is full before the late client comes";
  int late = clients.open(kGet);
  ASSERT_GE(late, 0);
  bool closed = false;
  EXPECT_EQ(clients.receive(late, kWaitMs, closed, "</html>").rfind("HTTP/1.1 200 ", 0), 0u);
  clients.receive(first, kWaitMs, closed);
  EXPECT_TRUE(closed) << "the oldest idle connection made room";
}

// stop(): connections waiting for a request (idle kept-alive ones, half-sent heads) are closed at
// once, without waiting for the grace or for their own deadlines; a request under way may still
// finish within the grace, and one that does not is ended when the grace is over.
TEST_F(TransportTest, StopClosesWaitingConnectionsAtOnceAndEndsRequestsAfterTheGrace) {
  // Limits far beyond the time anything takes: a stop that waited for any of them would show.
  options_.limits.keepAlive = 60s;
  options_.limits.head = 60s;
  options_.limits.io = 60s;
  options_.limits.stopGrace = 30s;
  start();
  RawClients clients(port());
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    int c = clients.open(kGet);
    bool closed = false;
    ASSERT_EQ(clients.receive(c, kWaitMs, closed, "</html>").rfind("HTTP/1.1 200 ", 0), 0u);
    waiting.push_back(c);
  }
  for (int i = 0; i < 3; ++i) {
    const int c = clients.open("GET /home HTTP/1.1\r\n");
    ASSERT_GE(c, 0);
    waiting.push_back(c);
  }
  ASSERT_TRUE(clients.allAccepted());
  const double idleStop = stop();
  std::printf("stop with idle and half-sent connections: %.3f s\n", idleStop);
  EXPECT_LT(idleStop, 10.0) << "nothing was under way: stop must not wait for the 30 s grace";
  for (int c : waiting) {
    bool closed = false;
    clients.receive(c, kWaitMs, closed);
    EXPECT_TRUE(closed);
  }

  // A request under way (seen to have been taken up by its "100 Continue") may still finish
  // after the stop: it gets its reply, and then the stop is over, before the grace is.
  const std::string body = xmiBody(kLocatorXml);
  const std::string expectHead =
      postHead(body.size(), "/xmi/locator", "Expect: 100-continue\r\n");
  start();
  {
    RawClients more(port());
    const int finishing = more.open(expectHead);
    ASSERT_GE(finishing, 0);
    bool closed = false;
    ASSERT_EQ(more.receive(finishing, kWaitMs, closed, "\r\n\r\n").rfind("HTTP/1.1 100 ", 0), 0u);
    requestStop();
    ASSERT_TRUE(more.send(finishing, body));
    const std::string reply = more.receive(finishing, kWaitMs, closed, "_response>");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("<status>success</status>"), std::string::npos) << reply;
    const double finishedStop = joined();
    std::printf("stop with a request finished after it: %.3f s\n", finishedStop);
    EXPECT_LT(finishedStop, 10.0) << "the request had ended: stop must not wait for the grace";
  }

  // A request under way whose body stalls gets the grace, then ends.
  options_.limits.stopGrace = 1s;
  start();
  RawClients more(port());
  const int stalled = more.open(expectHead);
  ASSERT_GE(stalled, 0);
  bool closed = false;
  ASSERT_EQ(more.receive(stalled, kWaitMs, closed, "\r\n\r\n").rfind("HTTP/1.1 100 ", 0), 0u);
  ASSERT_TRUE(more.send(stalled, body.substr(0, body.size() / 2)));
  const double busyStop = stop();
  std::printf("stop with a stalled body: %.3f s\n", busyStop);
  EXPECT_GE(busyStop, 1.0) << "the stalled request was not given the grace";
  EXPECT_LT(busyStop, 30.0) << "the stalled request held the stop until its own timeout";
  more.receive(stalled, kWaitMs, closed);
  EXPECT_TRUE(closed);
}

TEST_F(TransportTest, TlsHandshakesHaveADeadlineAndKeptAliveTlsConnectionsWork) {
  ovtest::TempDir certs;
  ovtest::TestCertificateAuthority ca(certs.path());
  const ovtest::CertificateFiles leaf = ca.issue("service");
  options_.tlsCert = leaf.certPem;
  options_.tlsKey = leaf.keyPem;
  start();
  RawClients clients(port());
  int idle = clients.open();
  ASSERT_GE(idle, 0);
  int garbage = clients.open("GET / HTTP/1.1\r\n\r\n");  // plain HTTP to the TLS port
  ASSERT_GE(garbage, 0);
  const auto start = Clock::now();
  for (int c : {idle, garbage}) {
    bool closed = false;
    clients.receive(c, kWaitMs, closed);
    EXPECT_TRUE(closed) << "still open after " << secondsSince(start) << " s";
  }

  httplib::SSLClient client("127.0.0.1", port());
  client.set_ca_cert_path(ca.caPem().c_str());
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/xmi/locator", xmiBody(kLocatorXml),
                           "multipart/form-data; boundary=<<boundary>>");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<status>success</status>"), std::string::npos);
  }
}

}  // namespace
}  // namespace gallery
