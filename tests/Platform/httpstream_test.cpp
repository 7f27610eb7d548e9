/*
 * Drives HttpStream through whole HTTP exchanges against servers run on the loopback address, then
 * checks the error mapping on its own with tables. Exchange tests build an HttpRequest, hand it to
 * startStream with a Recorder, and run the current thread's RunLoop until the Recorder's callback
 * sets its finished flag. Events, body bytes and the error reach the test through that Recorder,
 * while the server's own record shows what went on the wire. The run loop, connect timeout, CA
 * file and environment are shared by the tests, so a test that changes one affects those after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/HttpStream.h"
#include "Platform/RunLoop.h"
#include "support/Certificates.h"
#include "support/HttpTestServer.h"
#include "support/ScriptedServer.h"
#include "support/Sockets.h"

using namespace Platform;
using ovtest::ScriptedAction;
using ovtest::ScriptedServer;

namespace {

// A client that records its events and reads the body 2048 bytes at a time, as the engine does.
struct Recorder {
  std::vector<unsigned> events;
  std::string body;
  // The greatest count one read returned, not the size asked for; it shows whether the stream kept
  // to the buffer it was given.
  std::size_t largestRead = 0;
  // Set on the end event, on an error, and when the client itself closes or destroys the stream,
  // since no further event would set it in those last two cases.
  bool finished = false;
  StreamError error;
  bool closeOnFirstBytes = false;
  // Points at the test's owning pointer rather than at the stream, so the reset in the callback
  // destroys the stream and leaves the test's pointer null.
  std::unique_ptr<HttpStream>* destroyOnOpen = nullptr;

  // Static so that it can be passed as a plain function pointer; the Recorder comes back through
  // context. The Recorder must therefore outlive the stream's events, which is why tests declare
  // it before the stream.
  static void callback(HttpStream* stream, unsigned event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    self->events.push_back(event);
    switch (event) {
      case kStreamEventOpenCompleted:
        if (self->destroyOnOpen) {
          // From here the stream argument dangles. Only self may be touched before the callback
          // returns.
          self->destroyOnOpen->reset();
          self->finished = true;
        }
        break;
      case kStreamEventHasBytesAvailable: {
        // Closes with the announced bytes still unread, so the body stays empty and an event
        // already on its way would show up in events.
        if (self->closeOnFirstBytes) {
          stream->close();
          self->finished = true;
          return;
        }
        // One read per event, even when more is waiting: a long body completes only if the stream
        // announces the remaining bytes again.
        std::uint8_t buf[2048];
        long n = stream->read(buf, sizeof buf);
        // A failed assertion returns from this callback only, not from the test. It also keeps a
        // negative count from being cast to a huge size_t below.
        ASSERT_GE(n, 0);
        self->largestRead = std::max(self->largestRead, static_cast<std::size_t>(n));
        self->body.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        break;
      }
      case kStreamEventErrorOccurred:
        // Copied during the event, so the test can check the error without asking the stream
        // later.
        self->error = stream->error();
        self->finished = true;
        break;
      case kStreamEventEndEncountered:
        self->finished = true;
        break;
      default:
        break;
    }
  }
};

// Returns null when create refuses the request. The order matters: the client is set first so that
// it misses no event, and open() fails on a stream that is not scheduled yet. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<HttpStream> startStream(HttpRequest request, Recorder& recorder) {
  auto stream = HttpStream::create(std::move(request));
  if (!stream) return nullptr;
  EXPECT_TRUE(stream->setClient(kStreamEventAll, &Recorder::callback, &recorder));
  EXPECT_TRUE(stream->schedule(RunLoop::current()));
  EXPECT_TRUE(stream->open());
  return stream;
}

// True means only that the exchange is over, which includes one that ended in an error; callers
// check error and body themselves.
bool runUntilFinished(Recorder& r, double seconds = 20) {
  return RunLoop::current().runFor(seconds, [&] { return r.finished; }) == RunResult::Finished;
}

// Runs the loop until nothing is ready to run (no queued work, no timer due): every event that
// was on its way to a client has been delivered by then.
bool runUntilIdle(double seconds = 10) {
  return RunLoop::current().runFor(seconds, [] { return RunLoop::current().isIdle(); }) ==
         RunResult::Finished;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  // HTTP clients, libcurl among them, take a proxy from these variables. One set on the machine
  // running the tests would draw requests for the loopback servers to that proxy. They are removed
  // for the whole process and not put back.
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
};

// A 404 is an ordinary reply at this level: it ends with the end event and no error, its body is
// delivered, and only the status tells it from a 200.
TEST_F(HttpStreamTest, ReplyArrivesAsOpenThenChunkedBytesThenEnd) {
  ovtest::HttpTestServer server;
  // With reads of at most 2048 bytes, 100000 bytes take at least 49 of them (48 × 2048 = 98304),
  // so the body cannot arrive in one event.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  // Larger than the stream's unread limit: the transfer pauses and resumes as the client reads.
  std::string huge(3 * 1024 * 1024 + 5, '\0');
  // 251 does not divide 2048, so a lost or repeated full read shifts the pattern and the
  // comparison of bodies fails.
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i % 251);
  server.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/octet-stream");
  });
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<fault>nothing here</fault>", "text/xml");
  });
  server.start();

  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* statusLine;
  } cases[] = {
      {"/big", 200, big, "HTTP/1.1 200 OK"},
      {"/huge", 200, huge, "HTTP/1.1 200 OK"},
      {"/missing", 404, "<fault>nothing here</fault>", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder r;
    auto stream = startStream(get(server.url(c.path)), r);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(runUntilFinished(r));
    // Three is the least for a reply with a body: open, one round of bytes, end. It must hold
    // before front(), back() and the loop over the events between them mean anything.
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events.front(), kStreamEventOpenCompleted);
    EXPECT_EQ(r.events.back(), kStreamEventEndEncountered);
    for (std::size_t i = 1; i + 1 < r.events.size(); ++i) EXPECT_EQ(r.events[i], kStreamEventHasBytesAvailable);
    EXPECT_EQ(r.body, c.body);
    EXPECT_LE(r.largestRead, 2048u);
    EXPECT_TRUE(stream->responseHeaderReceived());
    EXPECT_EQ(stream->responseStatusCode(), c.status);
    EXPECT_EQ(stream->responseStatusLine(), c.statusLine);
    EXPECT_EQ(stream->status(), StreamStatus::AtEnd);
    EXPECT_EQ(stream->error(), StreamError{});
    std::uint8_t buf[16];
    EXPECT_EQ(stream->read(buf, sizeof buf), 0) << "at the end a read returns 0";
  }
}

TEST_F(HttpStreamTest, PostSendsOnlyTheClientsHeadersAndTheSharedBody) {
  // No action is pushed and no default set, so the server answers with its built-in reply, whose
  // body is "ok".
  ScriptedServer server;
  Bytes bytes(2 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  // The request holds the same shared bytes as this variable, so the test can still compare them
  // with what arrived after the request has been handed over.
  SharedBytes body = makeSharedBytes(std::move(bytes));

  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/xmi/upload");
  req.headers = {{"Host", "gallery.test"}, {"Content-Type", "multipart/form-data; boundary=<<boundary>>"}};
  req.body = body;
  Recorder r;
  auto stream = startStream(req, r);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntilFinished(r, 60));
  EXPECT_EQ(r.body, "ok");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestLine, "POST /xmi/upload HTTP/1.1");
  EXPECT_EQ(got[0].headers["host"], "gallery.test");
  EXPECT_EQ(got[0].headers["content-type"], "multipart/form-data; boundary=<<boundary>>");
  EXPECT_EQ(got[0].headers["content-length"], std::to_string(body->size()));
  // libcurl adds Accept by default and may add Expect to a large POST, so their absence has to be
  // brought about. The names are looked up in lower case, as the test server records them.
  EXPECT_EQ(got[0].headers.count("accept"), 0u);
  EXPECT_EQ(got[0].headers.count("expect"), 0u) << "a large body must not wait for 100-continue";
  // std::equal below takes its length from the first range only, so equal sizes must be
  // established first or it could read past the received body.
  ASSERT_EQ(got[0].body.size(), body->size());
  // The received bytes are char, which may be signed: a byte of 200 would compare as -56 without
  // the cast.
  EXPECT_TRUE(std::equal(body->begin(), body->end(), got[0].body.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// A body made from its offsets, that records what the transport asks of it.
class GeneratedBody : public BodySource {
 public:
  // With the default failAt no offset inside a body reaches the limit, so the source does not fail
  // on its own account.
  explicit GeneratedBody(std::uint64_t size, std::uint64_t failAt = UINT64_MAX)
      : size_(size), failAt_(failAt) {}
  // i * 7 alone repeats every 256 bytes, which would hide swapped or repeated pieces of 1 MiB. The
  // i / 251 term breaks that: offset 0 gives 0, while offset 1048576 gives 0 + 4177, which is 81
  // in one byte.
  static char byteAt(std::uint64_t i) { return static_cast<char>(i * 7 + i / 251); }
  // Builds the whole body in memory for comparison with what the server received; the transport
  // itself goes through read().
  std::string bytes() const {
    std::string out(size_, '\0');
    for (std::uint64_t i = 0; i < size_; ++i) out[i] = byteAt(i);
    return out;
  }
  std::uint64_t size() const override { return size_; }
  // Returns the number of bytes written, or -1 on failure. A read at or past the end counts as a
  // failure, not as 0, so a caller has to stop at size() by itself. The counters change before
  // these checks, so refused reads are counted too.
  long read(std::uint64_t offset, std::uint8_t* into, std::size_t max) override {
    ++reads;
    largestAsk = std::max(largestAsk, max);
    // A read at offset 0 marks the beginning of a sending, so starts tells how many times the body
    // was begun.
    if (offset == 0) ++starts;
    if (offset >= size_ || max == 0) return -1;
    // Only the offset where a read begins is compared: a read that starts below failAt_ may run
    // beyond it and still succeed.
    if (offset >= failAt_) return -1;
    // The minimum is taken in 64 bits and cast afterwards. For a body of 24 MiB + 3, a read at
    // offset 24 MiB gives 3 bytes whatever larger max is asked for.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - offset));
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::uint8_t>(byteAt(offset + i));
    return static_cast<long>(n);
  }
  int reads = 0;
  int starts = 0;
  std::size_t largestAsk = 0;

 private:
  std::uint64_t size_;
  std::uint64_t failAt_;
};

// Sets no length header: the length on the wire has to come from the source's size(). The source
// is shared, so the test can read its counters after the exchange.
HttpRequest postFrom(const std::string& url, std::shared_ptr<BodySource> source) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=<<boundary>>"}};
  req.bodySource = std::move(source);
  return req;
}

// A body read from a source goes out whole with its length, asked for in bounded pieces: nothing
// the size of the body is needed to send it.
TEST_F(HttpStreamTest, BodyFromASourceGoesOutInBoundedPiecesWithItsLength) {
  // Size 0 checks that an empty body is still announced with a length of 0, size 1 is the smallest
  // real body, and 24 MiB + 3 ends in a piece of odd length.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{24 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    ScriptedServer server;
    auto source = std::make_shared<GeneratedBody>(size);
    Recorder r;
    auto stream = startStream(postFrom(server.url("/xmi/upload"), source), r);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(runUntilFinished(r, 120));
    EXPECT_EQ(r.error, StreamError{});
    EXPECT_EQ(r.body, "ok");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).headers.at("content-length"), std::to_string(size));
    EXPECT_EQ(got.at(0).headers.count("expect"), 0u);
    ASSERT_EQ(got.at(0).body.size(), size);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of up to 24 MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(got.at(0).body == source->bytes());
    EXPECT_LE(source->largestAsk, 1024u * 1024u) << "pieces are bounded, whatever the body's size";
    if (size > 1024 * 1024) {
      // Pieces of at most 1 MiB need at least 25 reads for 24 MiB + 3 bytes, so a correct transfer
      // passes this bound.
      EXPECT_GE(source->reads, 24) << "the body was asked for in pieces";
    }
  }
}

// A source that cannot give what it announced ends the exchange with its own error, after which
// nothing is sent again.
TEST_F(HttpStreamTest, ASourceThatFailsEndsTheExchangeAsBodyUnreadable) {
  ScriptedServer server;
  // Announces 4 MiB but fails for reads that begin at 1 MiB or later. The first read succeeds, so
  // the failure comes after the body has been started.
  auto source = std::make_shared<GeneratedBody>(4 * 1024 * 1024, 1024 * 1024);
  Recorder r;
  auto stream = startStream(postFrom(server.url("/xmi/upload"), source), r);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntilFinished(r, 60));
  EXPECT_EQ(r.error, (StreamError{StreamErrorDomain::Http, kHttpBodyUnreadable}))
      << streamErrorDomainName(r.error.domain) << " " << r.error.code;
  EXPECT_EQ(source->starts, 1) << "not sent again";
  EXPECT_EQ(streamErrorCodeText(r.error), "request body could not be read as announced");
}

// A redirection that keeps the method sends the body again, read from its start.
TEST_F(HttpStreamTest, ARedirectionSendsTheSourcedBodyAgainFromItsStart) {
  ScriptedServer server;
  ScriptedAction moved;
  // 307 obliges the client to repeat the method and body, unlike the 302 used with a GET further
  // down. Pushed actions are used up in order: the first request gets the redirection, the second
  // gets "landed".
  moved.response = ovtest::httpResponse(307, "Temporary Redirect", "", {{"Location", server.url("/final")}});
  server.push(moved);
  server.push(ScriptedAction::reply(200, "landed"));
  auto source = std::make_shared<GeneratedBody>(3 * 1024 * 1024 + 5);
  Recorder r;
  auto stream = startStream(postFrom(server.url("/start"), source), r);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntilFinished(r, 60));
  EXPECT_EQ(r.body, "landed");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].requestLine, "POST /final HTTP/1.1");
  for (const auto& request : got) EXPECT_TRUE(request.body == source->bytes()) << request.requestLine;
  // One pass for each of the two requests. The second must begin at offset 0 again rather than go
  // on from where the first pass ended.
  EXPECT_EQ(source->starts, 2);
}

// Content-Length and Host are what this HTTP/1.1 request needs. The exact list also rules out the
// form Content-Type that libcurl gives a POST by default.
TEST_F(HttpStreamTest, NoHeaderIsAddedThatTheClientDidNotAskFor) {
  ScriptedServer server;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/plain");
  req.body = makeSharedBytes(Bytes{'a', '=', '1'});
  Recorder r;
  auto stream = startStream(req, r);
  ASSERT_TRUE(runUntilFinished(r));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host"}));
  // Without a Host header from the client, the value comes from the URL and includes the port,
  // since it is not the default one.
  EXPECT_EQ(got[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].body, "a=1");
}

// Stream and Recorder are destroyed at the end of each round, so a count of one connection shows
// that the connection outlives the stream that opened it.
TEST_F(HttpStreamTest, SequentialRequestsReuseOneConnection) {
  ScriptedServer server;
  server.setDefault(ScriptedAction::reply(200, "<ok/>"));
  for (int i = 0; i < 5; ++i) {
    Recorder r;
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/n" + std::to_string(i));
    req.body = makeSharedBytes(Bytes(1000, 'x'));
    auto stream = startStream(req, r);
    ASSERT_TRUE(runUntilFinished(r));
    EXPECT_EQ(r.body, "<ok/>");
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connectionCount(), 1);
}

// A kept-alive connection that dies before any reply byte: the stream reports the failure of
// the one request it sent, as a fresh connection would, and never sends it again on its own.
TEST_F(HttpStreamTest, FailureOnAKeptAliveConnectionIsReportedWithoutASecondSend) {
  struct Case {
    const char* name;
    ScriptedAction action;
    StreamError expected;
  } cases[] = {
      {"reset", ScriptedAction::reset(), {StreamErrorDomain::Posix, ECONNRESET}},
      {"closed without reply", ScriptedAction::closeWithoutReply(),
       {StreamErrorDomain::Http, kHttpParseFailure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // The warm-up request takes the first action and leaves the connection open; the POST after it
    // meets the failing action on that same connection.
    server.push(ScriptedAction::reply(200, "first"));
    server.push(c.action);
    Recorder first;
    auto warm = startStream(get(server.url("/warm")), first);
    ASSERT_TRUE(runUntilFinished(first));
    ASSERT_EQ(first.body, "first");

    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/x");
    req.body = makeSharedBytes(Bytes(64, 'b'));
    Recorder r;
    auto stream = startStream(req, r);
    ASSERT_TRUE(runUntilFinished(r));
    EXPECT_EQ(r.error, c.expected) << streamErrorDomainName(r.error.domain) << " " << r.error.code;
    // The warm-up and the failed POST make 2; a silent re-send would make 3. Both counts have to
    // be checked before the last request of this case, which adds to them.
    EXPECT_EQ(server.requests().size(), 2u) << "the failed request went on the wire once";
    EXPECT_EQ(server.connectionCount(), 1) << "no connection opened for a re-send";

    // The next stream connects afresh and works.
    Recorder after;
    auto next = startStream(get(server.url("/after")), after);
    ASSERT_TRUE(runUntilFinished(after));
    EXPECT_EQ(after.body, "ok");
  }
}

// The client sees one exchange: one body and the status of the last reply. The 302 shows only in
// the server's list of requests.
TEST_F(HttpStreamTest, RedirectionsAreFollowedAndTheFinalReplyIsReported) {
  ScriptedServer server;
  ScriptedAction moved;
  moved.response = ovtest::httpResponse(302, "Found", "", {{"Location", server.url("/final")}});
  server.push(moved);
  server.push(ScriptedAction::reply(200, "landed"));
  Recorder r;
  auto stream = startStream(get(server.url("/start")), r);
  ASSERT_TRUE(runUntilFinished(r));
  EXPECT_EQ(r.body, "landed");
  EXPECT_EQ(stream->responseStatusCode(), 200);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].requestLine, "GET /final HTTP/1.1");
}

TEST_F(HttpStreamTest, TransportFailuresMapToPosixAndHttpErrors) {
  struct Case {
    const char* name;
    std::optional<ScriptedAction> action;  // none: nothing listens
    StreamError expected;
    bool headerReceived;
    std::string partialBody;
  } cases[] = {
      {"refused", std::nullopt, {StreamErrorDomain::Posix, ECONNREFUSED}, false, ""},
      {"reset", ScriptedAction::reset(), {StreamErrorDomain::Posix, ECONNRESET}, false, ""},
      {"closed without reply", ScriptedAction::closeWithoutReply(), {StreamErrorDomain::Http, kHttpParseFailure},
       false, ""},
      {"short body", ScriptedAction::truncate("<partial", 500), {StreamErrorDomain::Http, kHttpParseFailure}, true,
       "<partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedServer> server;
    // Used as it is only by the "refused" case, where the port has no listener; the other cases
    // replace it with their server's address.
    std::string url = "http://127.0.0.1:" + std::to_string(ovtest::unusedLoopbackPort()) + "/x";
    if (c.action) {
      server = std::make_unique<ScriptedServer>();
      server->setDefault(*c.action);
      url = server->url("/x");
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = makeSharedBytes(Bytes(64, 'b'));
    Recorder r;
    auto stream = startStream(req, r);
    ASSERT_TRUE(runUntilFinished(r));
    EXPECT_EQ(r.events.front(), kStreamEventOpenCompleted);
    EXPECT_EQ(r.events.back(), kStreamEventErrorOccurred);
    EXPECT_EQ(r.error, c.expected) << streamErrorDomainName(r.error.domain) << " " << r.error.code;
    EXPECT_EQ(stream->status(), StreamStatus::Error);
    EXPECT_EQ(stream->responseHeaderReceived(), c.headerReceived);
    // Only "short body" gets this far: its header and 8 bytes arrive before the connection ends,
    // and the status stays readable although the stream is in the Error state.
    if (c.headerReceived) {
      EXPECT_EQ(stream->responseStatusCode(), 200);
    }
    EXPECT_EQ(r.body, c.partialBody) << "bytes that arrived are delivered before the error";
    std::uint8_t buf[8];
    // After an error a read gives -1, where a stream that ended normally gives 0; a client that
    // only reads can tell the two apart.
    EXPECT_EQ(stream->read(buf, sizeof buf), -1);
  }
}

TEST_F(HttpStreamTest, ConnectTimeoutIsPosixTimedOut) {
  const ovtest::FullBacklogListener listener;
  ASSERT_NE(listener.port(), 0);
  // The limit is static, shared by all streams, and must be set before the stream is opened.
  HttpStream::setConnectTimeout(0.5);
  Recorder r;
  auto stream = startStream(get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"), r);
  // Put back before the first assertion that could leave the test early. The stream has to keep
  // the 0.5 seconds it was opened with: were 60 applied to it, the 10 second wait below would run
  // out first.
  HttpStream::setConnectTimeout(60);
  ASSERT_TRUE(runUntilFinished(r, 10));
  EXPECT_EQ(r.error, (StreamError{StreamErrorDomain::Posix, ETIMEDOUT}));
}

TEST_F(HttpStreamTest, CertificateProblemsMapToTheirTlsCases) {
  ovtest::TempDir dir;
  ovtest::TestCertificateAuthority ca(dir.path());
  // The first two options are offsets in seconds from now. "expired" runs from 30 days ago to one
  // day ago, -2592000 to -86400, and "not yet valid" begins 86400 seconds ahead.
  const long day = 24 * 3600;
  struct Case {
    const char* name;
    ovtest::CertificateOptions options;
    StreamError expected;  // {None, 0}: the exchange succeeds
  } cases[] = {
      {"valid", {}, {}},
      {"expired", {-30 * day, -day, {"IP:127.0.0.1"}, "localhost", false},
       {StreamErrorDomain::Tls, kTlsCertificateExpired}},
      {"not yet valid", {day, 30 * day, {"IP:127.0.0.1"}, "localhost", false},
       {StreamErrorDomain::Tls, kTlsCertificateNotYetValid}},
      {"untrusted", {-day, 30 * day, {"IP:127.0.0.1"}, "localhost", true},
       {StreamErrorDomain::Tls, kTlsUntrustedChain}},
      {"name mismatch", {-day, 30 * day, {"DNS:elsewhere.test"}, "elsewhere.test", false},
       {StreamErrorDomain::Tls, kTlsOtherFailure}},
  };
  // Also a static setting. It makes the test's own authority trusted, so that "valid" succeeds and
  // the other cases fail for the one property they vary.
  HttpStream::setCaFile(ca.caPem());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = ca.issue("leaf" + std::to_string(n++), c.options);
    ovtest::HttpTestServer server(files.certPem, files.keyPem);
    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    server.start();
    Recorder r;
    auto stream = startStream(get(server.url("/")), r);
    ASSERT_TRUE(runUntilFinished(r));
    EXPECT_EQ(r.error, c.expected) << streamErrorCodeText(r.error);
    if (c.expected.domain == StreamErrorDomain::None) {
      EXPECT_EQ(r.body, "secure");
    }
  }
  HttpStream::setCaFile("");
}

TEST_F(HttpStreamTest, ClientMayCloseOrDestroyTheStreamFromItsCallback) {
  ScriptedServer server;
  // More than twenty reads' worth, so the reply is far from consumed when the client closes at its
  // first bytes.
  server.setDefault(ScriptedAction::reply(200, std::string(50000, 'z')));
  {
    Recorder r;
    r.closeOnFirstBytes = true;
    auto stream = startStream(get(server.url("/a")), r);
    ASSERT_TRUE(runUntilFinished(r));
    // The flag is set inside the callback, so the first wait may end with events still queued.
    // Running on until idle gives a late event the chance to be recorded and fail the check.
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(r.events.back(), kStreamEventHasBytesAvailable) << "no event after close()";
    EXPECT_EQ(stream->status(), StreamStatus::Closed);
  }
  {
    Recorder r;
    std::unique_ptr<HttpStream> stream;
    // The address is handed over while the pointer is still empty. This works because open() only
    // queues its event: the callback runs from the loop, after startStream's result has been
    // assigned.
    r.destroyOnOpen = &stream;
    stream = startStream(get(server.url("/b")), r);
    ASSERT_TRUE(runUntilFinished(r));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(r.events, (std::vector<unsigned>{kStreamEventOpenCompleted}));
    EXPECT_EQ(stream, nullptr);
  }
}

TEST_F(HttpStreamTest, UnscheduledStreamHoldsItsEventsUntilScheduledAgain) {
  // The reply is larger than the unread limit, so the transfer also has to pause and resume.
  std::string big(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  ScriptedServer server;
  server.setDefault(ScriptedAction::reply(200, big));
  Recorder r;
  auto stream = startStream(get(server.url("/")), r);
  // The loop has not run since open(), so even the open event is still held back, which is why the
  // list of events must be empty below.
  stream->unschedule();
  // The transfer goes on and fills the stream's buffer; no event reaches the client meanwhile.
  RunLoop::current().runFor(10, [&] { return stream->hasBytesAvailable() && RunLoop::current().isIdle(); });
  EXPECT_TRUE(stream->hasBytesAvailable());
  EXPECT_TRUE(r.events.empty());
  ASSERT_TRUE(stream->schedule(RunLoop::current()));
  ASSERT_TRUE(runUntilFinished(r));
  EXPECT_EQ(r.events.back(), kStreamEventEndEncountered);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
}

TEST_F(HttpStreamTest, ExchangesCompleteUnderAManualClockAndTheWatchdogStillWaitsForIt) {
  // Engine tests drive their watchdog with a manual clock; transfers must keep real time.
  auto clock = std::make_shared<ManualClock>(5000.0);
  // Timers added with addTimer now follow this clock: the watchdog is due at 5000 + 240 = 5240 and
  // cannot fire until the test advances the clock.
  RunLoop::current().setClock(clock);
  ScriptedServer server;
  server.push(ScriptedAction::reply(200, "first"));
  // Announces 100 bytes, sends 4 and holds the reply for 30 seconds. That is longer than the 10
  // and 5 second waits below together, so the reply cannot end during them.
  server.push(ScriptedAction::stall(30, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
  bool barked = false;
  TimerHandle watchdog = RunLoop::current().addTimer("watchdog", 240, [&] { barked = true; });

  Recorder ok;
  auto first = startStream(get(server.url("/a")), ok);
  EXPECT_TRUE(runUntilFinished(ok, 10));
  EXPECT_EQ(ok.body, "first");
  EXPECT_FALSE(barked);

  Recorder stalled;
  auto second = startStream(get(server.url("/b")), stalled);
  RunLoop::current().runFor(10, [&] { return stalled.body == "part"; });
  EXPECT_EQ(stalled.body, "part");
  EXPECT_FALSE(stalled.finished);
  clock->advance(240);
  EXPECT_EQ(RunLoop::current().runFor(5, [&] { return barked; }), RunResult::Finished);
  EXPECT_FALSE(stalled.finished) << "the stalled reply is still open when the watchdog fires";
  // The loop is shared with later tests, so the stream, the timer and the clock are all taken off
  // it. The timer's callback also refers to a local variable of this test.
  second->close();
  RunLoop::current().cancelTimer(watchdog);
  RunLoop::current().setClock(nullptr);
}

// The streams are neither scheduled nor opened, so nothing is sent: the refusal comes from the
// address alone. The last check shows that the scheme is matched without regard to case.
TEST_F(HttpStreamTest, CreateRefusesAddressesThatAreNotHttpWithAHost) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "http://", "file:///etc/passwd", "/relative"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(HttpStream::create(get(url)), nullptr);
  }
  EXPECT_NE(HttpStream::create(get("HTTPS://gallery.test:8443/a?b=c")), nullptr);
}

TEST_F(HttpStreamTest, OpenNeedsAScheduledStreamAndHappensOnce) {
  // Nothing has to listen at this address, because the loop is not run; only the immediate results
  // of the calls are checked.
  auto stream = HttpStream::create(get("http://127.0.0.1:1/"));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->open()) << "not scheduled";
  EXPECT_FALSE(stream->setClient(64, &Recorder::callback, nullptr)) << "unknown event bit";
  ASSERT_TRUE(stream->schedule(RunLoop::current()));
  EXPECT_TRUE(stream->open());
  EXPECT_FALSE(stream->open());
}

// The curl result alone does not decide. Code 35 is a connection reset with errno 104 but a TLS
// failure with errno 0, and code 60 is told apart by the verify result. Errno 32, a broken pipe,
// counts as a reset too. A result without a case of its own, such as 6, keeps its number in the
// Other domain. The errno inputs are Linux values, while the expected ones use the platform's
// constants.
TEST(TransportErrorMapping, CurlResultsMapByMeaning) {
  struct Case {
    int curl;
    long osErrno;
    long verify;
    StreamError expected;
  } cases[] = {
      {0, 0, 0, {}},
      {56, 104, 0, {StreamErrorDomain::Posix, ECONNRESET}},
      {56, 32, 0, {StreamErrorDomain::Posix, ECONNRESET}},
      {55, 32, 0, {StreamErrorDomain::Posix, ECONNRESET}},
      {35, 104, 0, {StreamErrorDomain::Posix, ECONNRESET}},
      {35, 0, 0, {StreamErrorDomain::Tls, kTlsOtherFailure}},
      {7, 111, 0, {StreamErrorDomain::Posix, ECONNREFUSED}},
      {7, 101, 0, {StreamErrorDomain::Posix, ENETUNREACH}},
      {7, 113, 0, {StreamErrorDomain::Posix, EHOSTUNREACH}},
      {28, 110, 0, {StreamErrorDomain::Posix, ETIMEDOUT}},
      {28, 0, 0, {StreamErrorDomain::Posix, ETIMEDOUT}},
      {52, 0, 0, {StreamErrorDomain::Http, kHttpParseFailure}},
      {18, 0, 0, {StreamErrorDomain::Http, kHttpParseFailure}},
      {60, 0, 10, {StreamErrorDomain::Tls, kTlsCertificateExpired}},
      {60, 0, 9, {StreamErrorDomain::Tls, kTlsCertificateNotYetValid}},
      {60, 0, 18, {StreamErrorDomain::Tls, kTlsUntrustedChain}},
      {60, 0, 19, {StreamErrorDomain::Tls, kTlsUntrustedChain}},
      {60, 0, 20, {StreamErrorDomain::Tls, kTlsUntrustedChain}},
      {60, 0, 1, {StreamErrorDomain::Tls, kTlsOtherFailure}},
      {77, 0, 0, {StreamErrorDomain::Tls, kTlsOtherFailure}},
      {6, 0, 0, {StreamErrorDomain::Other, 6}},
      {47, 0, 0, {StreamErrorDomain::Http, kHttpTooManyRedirects}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "curl " << c.curl << " errno " << c.osErrno << " verify " << c.verify);
    EXPECT_EQ(mapTransportError(c.curl, c.osErrno, c.verify), c.expected);
  }
}

// The texts expected for ECONNREFUSED and for code 6 match the wording of the C library and of
// libcurl, so these two rows depend on those libraries' messages.
TEST(TransportErrorMapping, DomainsAndCodesHaveNamesForLogs) {
  struct Case {
    StreamError error;
    const char* domain;
    const char* text;
  } cases[] = {
      {{StreamErrorDomain::Posix, ECONNREFUSED}, "POSIX", "Connection refused"},
      {{StreamErrorDomain::Http, kHttpParseFailure}, "HTTP", "HTTP reply missing or incomplete"},
      {{StreamErrorDomain::Tls, kTlsCertificateExpired}, "TLS", "certificate expired"},
      {{StreamErrorDomain::Tls, kTlsUntrustedChain}, "TLS", "untrusted certificate chain"},
      {{StreamErrorDomain::Other, 6}, "Other", "Couldn't resolve host name"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(streamErrorDomainName(c.error.domain), c.domain);
    EXPECT_EQ(streamErrorCodeText(c.error), c.text);
  }
}

}  // namespace
