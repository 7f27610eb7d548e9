// Album creation and batch upload against a loopback server: chaining into the returned
// collection, progress after each item, item-limited failures, stop, fatal ends, the state left
// behind, refused starts, and each item's own favorite flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "Platform/Logger.h"

using namespace ovtest;

namespace {

// The same collection id in each reply lets a test see which album later items are sent to. When
// used as a server's default reply, the photo id repeats for each item, which these tests do not
// mind.
std::string uploadOK(const std::string& collection, int photo) {
  return okReply("<collectionid>" + collection + "</collectionid><photoid>P" +
                 std::to_string(photo) + "</photoid>");
}

// Fixture with one client wired to a loopback server. Members are destroyed in reverse order, so
// the client, declared last, goes first, while the handler it points to and the server it talks to
// still exist. Keep that order when adding members.
class BatchTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may rely on a client that has
  // its handler, URLs, session and source. Tests that build their own client inside a loop repeat
  // only the setup they need.
  void SetUp() override {
    ASSERT_EQ(client.setCallback(&handler), 0);
    urls = urlsFor(server);
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    client.setSessionID(std::string("S"));
    ASSERT_EQ(client.setUploadSource("SRC"), 0);
  }
  // Makes n records backed by real files of 100, 200, 300... bytes, so a size found in a record
  // also tells which file was measured. Numbering in names and captions starts at 1, while list
  // indexes start at 0.
  OVUploadItemList items(size_t n, std::vector<bool> favorites = {}) {
    OVUploadItemList list;
    for (size_t i = 0; i < n; ++i) {
      auto item = std::make_shared<OVUploadItem>();
      item->imagePath = dir.file("item" + std::to_string(i + 1) + ".jpg",
                                 std::string(100 * (i + 1), 'x'));
      item->caption = "caption " + std::to_string(i + 1);
      // A favorites list shorter than n leaves the remaining items unflagged, so callers that do
      // not care about flags can omit it.
      item->isFavorite = i < favorites.size() && favorites[i];
      list.push_back(item);
    }
    return list;
  }
  // Returns the raw text of the first element with this name, entities left as sent. The
  // "(absent)" marker keeps a missing element apart from an empty one.
  static std::string element(const std::string& body, const std::string& name) {
    const size_t a = body.find("<" + name + ">");
    if (a == std::string::npos) return "(absent)";
    // The 2 skips the angle brackets. For <month>7</month> found at 0, the text starts at 0 + 5 +
    // 2 = 7 and the end tag is found at 8, giving the one character "7".
    const size_t from = a + name.size() + 2;
    return body.substr(from, body.find("</" + name + ">", from) - from);
  }
  // The month has one digit on purpose of the check in NewAlbumThenTheReturnedCollection, which
  // expects "7" in the request without a leading zero.
  OVAlbumDetails album() const {
    return {std::string("Trip"), std::string("Desc"), OVCalendarDate{2008, 7, 14}};
  }

  ScratchDir dir;
  ReplyServer server;
  OVURLDictionary urls;
  RecordingHandler handler;
  OVLumzaUpload client;
};

TEST_F(BatchTest, OneItemGivesOneProgressCallThenTheEnd) {
  server.setDefaultReply(uploadOK("C1", 1));
  auto list = items(1);
  ASSERT_EQ(client.createAlbum(album(), list), 0);
  // During a batch the client puts itself in the caller's place, so that each item's completion
  // comes to it and it can send the next item. The caller's handler is kept aside for progress
  // calls and the final report.
  EXPECT_EQ(client.callback(), &client) << "its own handler while the batch runs";
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  // An ASSERT, because the lines below index into the vector.
  ASSERT_EQ(handler.progress.size(), 1u);
  EXPECT_EQ(handler.progress[0].percent, 100);
  EXPECT_TRUE(handler.progress[0].done);
  EXPECT_EQ(handler.progress[0].which, list[0]);
  EXPECT_EQ(handler.progress[0].next, nullptr);
  // The whole batch gives one completion, under operation 8 with status 0, however many items it
  // had.
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 0}}));
  EXPECT_EQ(list[0]->imageSize, 100u);
  EXPECT_EQ(list[0]->uploadOK, true);
  EXPECT_FALSE(list[0]->nonFatalError);
  // The caller's handler is back in place once the batch has reported its end.
  EXPECT_EQ(client.callback(), &handler);
  EXPECT_EQ(client.batchImages(), OVUploadItemList{list[0]}) << "the last item stays";
}

// The size written into a record is that of the file sent, also when the path is a symbolic link
// to it (the link's own length would count the wrong bytes).
TEST_F(BatchTest, SizeIsThatOfTheFileSentThroughALink) {
  server.setDefaultReply(uploadOK("C1", 1));
  auto list = items(2);
  // The link's own length is that of the path text it holds, not 200, so measuring the link itself
  // instead of its target would show in the second record.
  const std::string link = dir.path() + "/link.jpg";
  ASSERT_EQ(::symlink(list[1]->imagePath->c_str(), link.c_str()), 0);
  list[1]->imagePath = link;
  ASSERT_EQ(client.uploadMultipleImages(list, std::string("C1")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0], std::make_pair(8, 0));
  EXPECT_EQ(list[0]->imageSize, 100u);
  EXPECT_EQ(list[1]->imageSize, 200u);
}

TEST_F(BatchTest, NewAlbumThenTheReturnedCollection) {
  // Replies are used up in the order pushed, one for each request, so item 1 is the one that first
  // reports album C77.
  for (int i = 1; i <= 3; ++i) server.push(replyWith(uploadOK("C77", i)));
  auto list = items(3);
  ASSERT_EQ(client.createAlbum(album(), list), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0], std::make_pair(8, 0));
  std::vector<int32_t> percents;
  for (const auto& p : handler.progress) percents.push_back(p.percent);
  // The percentage is done * 100 / total rounded down: 100/3 gives 33, 200/3 gives 66 and 300/3
  // gives exactly 100.
  EXPECT_EQ(percents, (std::vector<int32_t>{33, 66, 100}));
  EXPECT_EQ(handler.progress[0].next, list[1]);
  EXPECT_FALSE(handler.progress[1].done);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Collection id "0" together with a collection name asks for a new album. Only the first request
  // may do so; if later ones did too, the batch would be spread over several albums.
  EXPECT_EQ(element(requests[0].body, "collectionid"), "0");
  EXPECT_EQ(element(requests[0].body, "collection_name"), "Trip");
  EXPECT_EQ(element(requests[0].body, "month"), "7");
  // From the second request on, the id comes from the first reply and the album details are left
  // out altogether, not sent empty.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(element(requests[i].body, "collectionid"), "C77") << i;
    EXPECT_EQ(element(requests[i].body, "collection_name"), "(absent)") << i;
    EXPECT_EQ(element(requests[i].body, "caption"), "caption " + std::to_string(i + 1));
    EXPECT_NE(requests[i].body.find("filename=\"item" + std::to_string(i + 1) + ".jpg\""),
              std::string::npos);
  }
  EXPECT_EQ(client.getRecentAlbumID(), "C77");
}

TEST_F(BatchTest, ItemLimitedFailuresMarkTheItemAndTheBatchGoesOn) {
  struct Case {
    const char* status;
    // Code that ends up in the item's record for this reply status; the batch as a whole still
    // ends with status 0.
    uint32_t code;
  } cases[] = {{"upload_error", 50}, {"invalid_filetype", 48}, {"max_size_exceeded", 72}};
  // Each case has its own server, handler and client, so request and completion counts start from
  // zero.
  for (const auto& c : cases) {
    ReplyServer s;
    s.push(replyWith(uploadOK("C", 1)));
    s.push(replyWith(failReply(c.status)));
    s.push(replyWith(uploadOK("C", 3)));
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    auto list = items(3);
    ASSERT_EQ(cl.uploadMultipleImages(list, std::string("C")), 0);
    ASSERT_TRUE(runUntilCompletions(h, 1)) << c.status;
    // Status 0 does not mean that all items went up. A caller has to look at each record's
    // uploadOK and nonFatalError to find the ones refused.
    EXPECT_EQ(h.completions[0], std::make_pair(8, 0)) << c.status;
    EXPECT_EQ(s.requestCount(), 3u);
    EXPECT_EQ(list[1]->uploadOK, false);
    EXPECT_EQ(list[1]->nonFatalError, c.code);
    // The size is recorded for a refused item as well, since its file was sent and answered.
    EXPECT_EQ(list[1]->imageSize, 200u);
    EXPECT_EQ(list[2]->uploadOK, true);
  }
}

// Into a known album, items after an item-limited first failure still go to that album, not to
// the album an earlier upload of the same client reported.
TEST_F(BatchTest, KnownAlbumHoldsAfterAnItemLimitedFirstItem) {
  // This plain upload sets the client's recent album to OLD, the value that must not leak into the
  // batch below.
  server.push(replyWith(uploadOK("OLD", 1)));
  ASSERT_EQ(client.uploadPhoto(items(1)[0]->imagePath, std::string("OLD"), std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_EQ(client.getRecentAlbumID(), "OLD");

  // The first item's refusal carries no collection id, so the client has only the id given by the
  // caller to go on with.
  server.push(replyWith(failReply("max_size_exceeded")));
  server.push(replyWith(uploadOK("C", 2)));
  ASSERT_EQ(client.uploadMultipleImages(items(2), std::string("C")), 0);
  // The handler already holds the plain upload's completion, so the batch's own is the second, at
  // index 1. In the same way sent[0] below is the plain upload.
  ASSERT_TRUE(runUntilCompletions(handler, 2));
  EXPECT_EQ(handler.completions[1], std::make_pair(8, 0));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(element(sent[1].body, "collectionid"), "C");
  EXPECT_EQ(element(sent[2].body, "collectionid"), "C");
  EXPECT_EQ(sent[2].body.find("<collection_name>"), std::string::npos);
}

TEST_F(BatchTest, StopAfterAnItem) {
  struct Case {
    size_t stopAfter;
    int32_t status;
    // Stopping after item 1 of 3 sends 1 request and leaves 3 records, because a finished item
    // leaves the list only when the batch moves on to the next. Stopping after item 3 ends with
    // status 0, not 1, as nothing was left to stop.
    size_t sent;
    size_t left;  // records left in the batch list
  } cases[] = {{1, 1, 1, 3}, {2, 1, 2, 2}, {3, 0, 3, 1}};
  for (const auto& c : cases) {
    ReplyServer s;
    s.setDefaultReply(uploadOK("C", 1));
    RecordingHandler h;
    // The argument counts progress calls from 1; answering false asks the batch to stop.
    h.answer = [&](size_t n) { return n != c.stopAfter; };
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    auto list = items(3);
    ASSERT_EQ(cl.uploadMultipleImages(list, std::string("C")), 0);
    ASSERT_TRUE(runUntilCompletions(h, 1));
    // Lets the client run on after the completion, so that an item sent too late would still show
    // in the request count.
    ASSERT_TRUE(runUntilSettled(cl));
    EXPECT_EQ(h.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, c.status}}))
        << c.stopAfter;
    EXPECT_EQ(s.requestCount(), c.sent) << c.stopAfter;
    EXPECT_EQ(cl.batchImages().size(), c.left) << c.stopAfter;
    // With stopAfter 2 the list holds items 2 and 3, so its front is list[1].
    EXPECT_EQ(cl.batchImages().front(), list[c.stopAfter - 1]) << "the finished item first";
    EXPECT_EQ(cl.batchDoneCount(), static_cast<int32_t>(c.stopAfter));
    EXPECT_EQ(cl.callback(), &h);
  }
}

TEST_F(BatchTest, ExpiredSessionEndsTheBatchWith61) {
  server.push(replyWith(uploadOK("C", 1)));
  server.push(replyWith(failReply("sessionid_timed_out")));
  auto list = items(3);
  ASSERT_EQ(client.createAlbum(album(), list), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_TRUE(runUntilSettled(client));
  // An expired session concerns the whole batch and not one item, so it ends at once with one
  // completion and item 3 is not tried.
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 61}}));
  EXPECT_EQ(handler.progress.size(), 1u);
  EXPECT_EQ(server.requestCount(), 2u);
  // Unlike an item-limited failure, a fatal one leaves the item's result fields unset, so unset
  // means "no outcome" and false means "refused".
  EXPECT_FALSE(list[1]->imageSize);
  EXPECT_FALSE(list[1]->uploadOK);
  EXPECT_FALSE(client.loggedIn());
  // Item 1 has been dropped and the failed item stands first, so the list is exactly what still
  // has to be uploaded.
  EXPECT_EQ(client.batchImages(), (OVUploadItemList{list[1], list[2]}));
  EXPECT_EQ(client.callback(), &handler);
}

TEST_F(BatchTest, TransportFailureIsFatal) {
  server.push(replyWith(uploadOK("C", 1)));
  // Item 2's connection is closed with no reply at all, so there is no status text to judge and
  // the failure counts as one of transport.
  server.push(ScriptedAction::closeWithoutReply());
  auto list = items(3);
  ASSERT_EQ(client.uploadMultipleImages(list, std::string("C")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 29}}));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u) << "item 2 once (a close is not posted again), item 3 never";
  EXPECT_NE(sent[1].body.find("item2.jpg"), std::string::npos);
  EXPECT_FALSE(client.postIsPending());
}

// The batch stops its stream before telling the caller of a transport failure, so the caller may
// post again from inside that report; the new request runs and reports.
TEST_F(BatchTest, RequestPostedFromTheTransportFailureReportRuns) {
  server.push(ScriptedAction::closeWithoutReply());
  server.push(replyWith(okReply("<anon_sessionid>A</anon_sessionid>")));
  // Starts at -1 so that a hook that was not run cannot pass for a login accepted with 0.
  int32_t posted = -1;
  handler.onComplete = [&](int32_t operation, int32_t) {
    // The login's own completion comes through this same hook as operation 3; without the test on
    // 8 it would post another login.
    if (operation == 8) posted = client.anonymousLogin();
  };
  ASSERT_EQ(client.uploadMultipleImages(items(2), std::string("C")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 2, 5));
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(handler.completions,
            (std::vector<std::pair<int32_t, int32_t>>{{8, 29}, {3, 0}}));
  // The fixture's session "S" has been replaced by the one in the login reply, which shows that
  // the reply was processed and not merely received.
  EXPECT_EQ(client.sessionID(), std::optional<std::string>("A"));
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_FALSE(client.postIsPending());
}

TEST_F(BatchTest, RefusedStartsChangeNothing) {
  // An empty list is refused with 17 before the client takes the handler's place, so there is
  // nothing to restore.
  EXPECT_EQ(client.createAlbum(album(), {}), 17);
  EXPECT_EQ(client.uploadMultipleImages({}, std::string("C")), 17);
  EXPECT_EQ(client.callback(), &handler);
  EXPECT_TRUE(client.batchImages().empty());

  // Only the first item is made unreadable: its file is checked at the start and gives 6, whereas
  // a record without a path gives 17.
  auto unreadable = items(2);
  unreadable[0]->imagePath = dir.path() + "/missing.jpg";
  EXPECT_EQ(client.createAlbum(album(), unreadable), 6);
  auto pathless = items(1);
  pathless[0]->imagePath.reset();
  EXPECT_EQ(client.uploadMultipleImages(pathless, std::string("C")), 17);
  EXPECT_EQ(client.callback(), &handler);
  // A request wrongly started by one of the refused calls would get time to reach the server
  // before the count is checked.
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(handler.completions.empty());
  EXPECT_TRUE(handler.progress.empty());
}

// A batch asked for while another request is pending is refused and leaves that request alone.
TEST_F(BatchTest, BatchWhileARequestIsPendingIs3) {
  server.push(stallForever());
  ASSERT_EQ(client.anonymousLogin(), 0);
  // Waits until the server has the login, so that it is truly in flight when the batch is asked
  // for.
  ASSERT_TRUE(runUntilRequests(server, 1));
  EXPECT_EQ(client.uploadMultipleImages(items(2), std::string("C")), 3);
  EXPECT_TRUE(client.postIsPending());
  EXPECT_EQ(client.callback(), &handler);
  // Still the login's posting state, not the upload's 8. The refusal code 3 above is a separate
  // number that happens to be equal.
  EXPECT_EQ(client.currentPostingState(), 3);
  (void)client.cancelPostWithoutCallback();
}

TEST_F(BatchTest, UnreadableLaterItemEndsTheBatchAfterTheProgressCall) {
  server.setDefaultReply(uploadOK("C", 1));
  auto list = items(3);
  // A bad path after the first item does not refuse the start. It is met only when item 2's turn
  // comes, after item 1 was uploaded and reported.
  list[1]->imagePath = dir.path() + "/gone.jpg";
  ASSERT_EQ(client.uploadMultipleImages(list, std::string("C")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(handler.progress.size(), 1u);
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{8, 6}}));
  EXPECT_EQ(server.requestCount(), 1u);
  // The item that could not be read stays at the front, as with other fatal ends.
  EXPECT_EQ(client.batchImages().front(), list[1]);
}

TEST_F(BatchTest, ThrowingProgressHandlerCountsAsStop) {
  server.setDefaultReply(uploadOK("C", 1));
  // The client catches the exception, so it does not reach the run loop, and goes on as if the
  // handler had answered false: status 1 and no second request.
  handler.answer = [](size_t) -> bool { throw std::logic_error("progress broke"); };
  // Has to exist before the batch runs, because the message is logged while the completion is
  // handled.
  Platform::LogCapture log;
  ASSERT_EQ(client.uploadMultipleImages(items(2), std::string("C")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0], std::make_pair(8, 1));
  EXPECT_TRUE(log.contains("-[OVLumzaUpload completeOperation:withStatus:] [savedCallbackHandler "
                           "progressPercent... raised exception std::logic_error with reason "
                           "progress broke"));
  EXPECT_EQ(server.requestCount(), 1u);
}

// Every item carries its own favorite flag: into a known album, into a new album, and in the next
// batch of the same client, whatever the items before it asked for.
TEST_F(BatchTest, EachItemCarriesItsOwnFavoriteFlag) {
  struct Case {
    std::vector<bool> favorites;
    std::vector<std::string> sent;
  } cases[] = {
      {{true, false, false}, {"true", "false", "false"}},
      {{false, true, false}, {"false", "true", "false"}},
      {{true, false, true}, {"true", "false", "true"}},
      {{false, false, false}, {"false", "false", "false"}},
  };
  // Reads the flags in request order, starting at "from" so that an earlier batch on the same
  // server can be skipped.
  auto flagsSent = [](const auto& requests, size_t from) {
    std::vector<std::string> flags;
    for (size_t i = from; i < requests.size(); ++i) flags.push_back(element(requests[i].body, "tag_favorite"));
    return flags;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.favorites));
    ReplyServer s;
    s.setDefaultReply(uploadOK("C", 1));
    RecordingHandler h;
    OVLumzaUpload cl;
    ASSERT_EQ(cl.setCallback(&h), 0);
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    ASSERT_EQ(cl.uploadMultipleImages(items(3, c.favorites), std::string("C")), 0);
    ASSERT_TRUE(runUntilCompletions(h, 1));
    EXPECT_EQ(flagsSent(s.requests(), 0), c.sent) << "into a known album";

    // The next batch, into a new album: its items' own flags again.
    ASSERT_EQ(cl.createAlbum(album(), items(3, c.favorites)), 0);
    ASSERT_TRUE(runUntilCompletions(h, 2));
    // Three requests for each batch. An ASSERT, since the slice from index 3 below is the second
    // batch only if the total is exactly 6.
    ASSERT_EQ(s.requestCount(), 6u);
    EXPECT_EQ(flagsSent(s.requests(), 3), c.sent) << "into a new album";
  }
  // Into a new album whose first item is refused item-limited (no collection yet): the next item
  // makes the album and still carries its own flag.
  server.push(replyWith(failReply("max_size_exceeded")));
  // Answers the second item, the one that has to create the album after the first was refused.
  server.push(replyWith(uploadOK("N", 2)));
  ASSERT_EQ(client.createAlbum(album(), items(2, {false, true})), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Id "0" again: no album was reported for item 1, so the request for item 2 still asks for a new
  // one.
  EXPECT_EQ(element(sent[1].body, "collectionid"), "0");
  EXPECT_EQ(element(sent[1].body, "tag_favorite"), "true");
}

}  // namespace

namespace {

// A batch cancelled without a callback gives the caller its handler back: the next plain request
// reports to that handler, once, with its own posting state, and touches no batch record.
TEST_F(BatchTest, CancelledBatchGivesTheCallerItsHandlerBack) {
  server.push(stallForever());
  auto list = items(2);
  ASSERT_EQ(client.uploadMultipleImages(list, std::string("C")), 0);
  // The first item must have reached the server, so that the cancel hits a batch in mid-upload and
  // uses up the stalled reply.
  ASSERT_TRUE(runUntilRequests(server, 1));
  ASSERT_EQ(client.callback(), &client);
  ASSERT_EQ(client.cancelPostWithoutCallback(), 0);
  EXPECT_EQ(client.callback(), &handler);

  server.setDefaultReply(okReply("<anon_sessionid>A</anon_sessionid>"));
  ASSERT_EQ(client.anonymousLogin(), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_TRUE(runUntilSettled(client));
  // Operation 3 alone: neither the cancelled batch's 8 nor a second report of the login.
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{3, 0}}));
  EXPECT_TRUE(handler.progress.empty());
  EXPECT_FALSE(list[0]->uploadOK);
  EXPECT_FALSE(list[0]->imageSize);
  // The two requests are the stalled upload and the login.
  EXPECT_EQ(server.requestCount(), 2u) << "item 2 was never sent";
}

// A host that detaches in its destructor only when callback() is itself, as the front end does:
// in the middle of a batch callback() is the client, so the host does not detach, and its going
// away must still leave the client pointing at nothing that is gone.
class DetachingHost : public RecordingHandler {
 public:
  explicit DetachingHost(OVLumzaUpload* client) : client_(client) {}
  ~DetachingHost() override {
    // In mid-batch this comparison is false, so setCallback is not called and the client has to
    // notice the loss by itself.
    if (client_->callback() == this) (void)client_->setCallback(nullptr);
  }

 private:
  OVLumzaUpload* client_;
};

TEST_F(BatchTest, HandlerThatGoesAwayIsNeverCalledAgain) {
  struct Case {
    const char* name;
    bool batch;
    bool duringProgress;  // gone from inside its progress call, else while a request is pending
  } cases[] = {{"plain request", false, false},
               {"batch, while an item is sent", true, false},
               {"batch, inside its progress call", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyServer s;
    s.setDefaultReply(uploadOK("C", 1));
    // The stalled reply is served first and holds the upload pending; after it the default reply
    // answers, which the second part of the test needs.
    if (!c.duringProgress) s.push(stallForever());
    OVLumzaUpload cl;
    const OVURLDictionary u = urlsFor(s);
    ASSERT_EQ(cl.setURLStrings(&u), 0);
    cl.setSessionID(std::string("S"));
    // Declared after the client, so that it is destroyed first even when an ASSERT leaves the loop
    // early.
    auto host = std::make_unique<DetachingHost>(&cl);
    ASSERT_EQ(cl.setCallback(host.get()), 0);
    // Answers true, to go on, so the batch ends because its handler is gone and not because it was
    // asked to stop.
    if (c.duringProgress) host->answer = [&](size_t) { host.reset(); return true; };
    auto list = items(3);
    ASSERT_EQ(c.batch ? cl.uploadMultipleImages(list, std::string("C"))
                      : cl.uploadPhoto(list[0]->imagePath, std::string("C"), std::nullopt),
              0);
    if (c.duringProgress) {
      // No completion can be awaited here, as the object that would record it is the one being
      // destroyed; the emptied pointer is the signal instead.
      Platform::RunLoop::current().runFor(15, [&] { return host == nullptr; });
      ASSERT_EQ(host, nullptr);
    } else {
      ASSERT_TRUE(runUntilRequests(s, 1));
      host.reset();
    }
    // Holds in the batch cases too, where callback() was the client itself a moment earlier: it
    // may not fall back to the handler that is gone.
    EXPECT_EQ(cl.callback(), nullptr);
    ASSERT_TRUE(runUntilSettled(cl));
    EXPECT_FALSE(cl.postIsPending()) << "nobody is left to hear the outcome";
    EXPECT_EQ(s.requestCount(), 1u) << "no later item is sent";

    // The client works with the next handler.
    RecordingHandler next;
    // A new batch is accepted with 0, so nothing of the abandoned one is still pending.
    ASSERT_EQ(cl.setCallback(&next), 0);
    ASSERT_EQ(cl.uploadMultipleImages(items(1), std::string("C")), 0);
    ASSERT_TRUE(runUntilCompletions(next, 1));
    EXPECT_EQ(next.completions[0], std::make_pair(8, 0));
  }
}

}  // namespace
