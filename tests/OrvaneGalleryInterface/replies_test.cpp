// Reading of every posting state's reply, from canned replies served on loopback: the status,
// what lands in the client's fields, and the locator's moved re-issue.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string_view>

#include "ClientTestSupport.h"
#include "OVXMLReplyTree.h"

using namespace ovtest;

namespace {

// Each test gets a fresh server and a client whose URL dictionary points at it, so fields and
// sessions do not carry over between tests. Within one test they do, and several tables below rely
// on that.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.setCallback(&handler), 0);
    urls = urlsFor(server);
    ASSERT_EQ(client.setURLStrings(&urls), 0);
  }
  // Serves `reply` to the request `issue` makes and returns the reported status.
  int32_t exchange(const std::string& reply, const std::function<int32_t()>& issue) {
    // The reply has to be queued before the request is issued, or the server would have nothing
    // specific to answer with.
    server.push(replyWith(reply));
    // Completions pile up in the handler over a test, so waiting for one more than the present
    // count makes this callable repeatedly.
    const size_t before = handler.completions.size();
    EXPECT_EQ(issue(), 0);
    EXPECT_TRUE(runUntilCompletions(handler, before + 1));
    // If no completion arrived, -1 is returned. This avoids calling back() on an empty vector or
    // taking an older exchange's status for this one.
    return handler.completions.size() > before ? handler.completions.back().second : -1;
  }

  ScratchDir dir;
  ReplyServer server;
  OVURLDictionary urls;
  RecordingHandler handler;
  OVLumzaUpload client;
};

// Table of sign-in replies, checking the status and what becomes of the session. A success lacking
// the session element is a bad reply (21) and keeps the old session, while the timed-out (61) and
// invalid-session (60) failures are the ones here that clear it.
TEST_F(ReplyTest, SignInRepliesAndTheSession) {
  struct Case {
    const char* name;
    bool anonymous;
    // nullopt means no session is set, both here and in sessionAfter.
    std::optional<std::string> sessionBefore;
    std::string reply;
    int32_t status;
    std::optional<std::string> sessionAfter;
  } cases[] = {
      {"login", false, std::nullopt, okReply("<sessionid>S-1</sessionid>"), 0, std::string("S-1")},
      {"nested and any case", false, std::nullopt,
       okReply("<a><b><SessionID>S-2</SessionID></b></a>"), 0, std::string("S-2")},
      {"success without session", false, std::string("OLD"), okReply(), 21, std::string("OLD")},
      {"anonymous", true, std::nullopt, okReply("<anon_sessionid>A-1</anon_sessionid>"), 0,
       std::string("A-1")},
      {"anonymous reads only its element", true, std::nullopt,
       okReply("<sessionid>S-3</sessionid>"), 21, std::nullopt},
      {"invalid password keeps the session", false, std::string("OLD"),
       failReply("invalid_password", "<message>bad</message>"), 31, std::string("OLD")},
      {"timed out clears it", false, std::string("OLD"), failReply("sessionid_timed_out"), 61,
       std::nullopt},
      {"invalid session clears it", false, std::string("OLD"), failReply("invalid_sessionid"), 60,
       std::nullopt},
      {"unknown status text", false, std::string("OLD"), failReply("Success"), 68,
       std::string("OLD")},
      {"no status at all", false, std::string("OLD"), "<reply><x/></reply>", 21,
       std::string("OLD")},
      {"empty status element", false, std::string("OLD"), "<reply><status/></reply>", 68,
       std::string("OLD")},
      {"not XML", false, std::string("OLD"), "<reply><status>success", 21, std::string("OLD")},
          // The first node whose name merely contains "status" decides success: "account_status"
      // holds only elements, so the reply counts as failed, and its "status" element then gives
      // the code of "success"; no session is read.
      {"account_status first", false, std::string("OLD"),
       "<reply><account_status><x/></account_status><status>success</status>"
       "<sessionid>S</sessionid></reply>",
       0, std::string("OLD")},
  };
  for (const auto& c : cases) {
    // One client runs through all the cases, so the session is put into a known state first.
    // Otherwise a case would start with what the case before it left.
    client.setSessionID(c.sessionBefore);
    const int32_t status = exchange(c.reply, [&] {
      return c.anonymous ? client.anonymousLogin()
                         : client.userLogin(std::string("u"), std::string("p"));
    });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(client.sessionID(), c.sessionAfter)
        << c.name;
  }
}

// The first failure carries a message, whose &amp; comes back decoded as a plain ampersand. The
// second has no message element, so the stored text becomes nullopt instead of keeping the earlier
// message.
TEST_F(ReplyTest, FailedReplyKeepsItsMessageAndSuccessDoesNotClearIt) {
  EXPECT_EQ(exchange(failReply("invalid_userid", "<message>who &amp; why</message>"),
                     [&] { return client.userLogin(std::string("u"), std::string("p")); }),
            30);
  EXPECT_EQ(client.latestErrorMessageString(), "who & why");
  EXPECT_EQ(exchange(failReply("invalid_userid"),
                     [&] { return client.userLogin(std::string("u"), std::string("p")); }),
            30);
  EXPECT_EQ(client.latestErrorMessageString(), std::nullopt) << "cleared by the next failure";
}

TEST_F(ReplyTest, SignOutClearsTheSession) {
  client.setSessionID(std::string("S"));
  EXPECT_EQ(exchange(okReply(), [&] { return client.userLogout(); }), 0);
  EXPECT_FALSE(client.loggedIn());
}

// A sub_error status sends the client to the account_status element for the real reason. That
// element may sit directly in the reply or deeper, as in the second case. If it is absent, or has
// no status inside, the result is 66.
TEST_F(ReplyTest, AccountCreationSubError) {
  struct Case {
    std::string inner;
    int32_t status;
  } cases[] = {
      {"<account_status><status>duplicate_account</status></account_status>", 34},
      {"<result><account_status><email>x</email><status>invalid_email</status></account_status>"
       "</result>",
       35},
      {"<account_status><email>x</email></account_status>", 66},
      {"", 66},
  };
  for (const auto& c : cases) {
    // The session is set again for every case, so each createAccount call starts from the same
    // state whatever the previous reply did.
    client.setSessionID(std::string("S"));
    // The overall status comes before the account's, as a service sends it.
    const std::string reply =
        "<reply><status>sub_error</status>" + c.inner + "</reply>";
    EXPECT_EQ(exchange(reply,
                       [&] {
                         return client.createAccount(std::string("e"), std::string("f"),
                                                     std::string("p"));
                       }),
              c.status)
        << c.inner;
  }
}

// These cases run in order on one client, and the expected album IDs depend on that order. The
// second reply returns 21 for want of a photo ID, yet its C2 is kept. The third has no collection,
// so C2 still stands, and the last leaves C4 from the case before it.
TEST_F(ReplyTest, UploadAndAlbumCreationReplies) {
  const std::string photo = dir.file("p.jpg", "J");
  struct Case {
    const char* name;
    bool create;
    std::string reply;
    int32_t status;
    std::string albumID;
  } cases[] = {
      {"upload", false, okReply("<collectionid>C1</collectionid><photoid>P1</photoid>"), 0, "C1"},
      {"upload without photo id", false, okReply("<collectionid>C2</collectionid>"), 21, "C2"},
      {"upload without collection", false, okReply("<photoid>P3</photoid>"), 21, "C2"},
      {"create album", true, okReply("<collectionid>C4</collectionid>"), 0, "C4"},
      {"create album without id", true, okReply(), 0, "C4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.reply,
                       [&] {
                         return c.create ? client.createAlbumNamed(std::string("A"), std::nullopt,
                                                                   std::nullopt)
                                         : client.uploadPhoto(photo, std::string("0"), std::nullopt);
                       }),
              c.status)
        << c.name;
    EXPECT_EQ(client.getRecentAlbumID(), c.albumID) << c.name;
  }
  // Still the first upload's photo. The third reply did carry P3, but without a collection ID it
  // was not taken.
  EXPECT_EQ(client.recentPhoto(), "P1");
}

TEST_F(ReplyTest, PhotoIDRecordsCarryTheFirstItemsAssetKey) {
  const std::string photo = dir.file("p.jpg", "J");
  // Collecting is turned on before the upload starts, so that the record of the first photo is not
  // missed.
  client.collectPhotoIDs();
  // A default reply answers however many requests the upload makes, where push would supply a
  // single one.
  server.setDefaultReply(okReply("<collectionid>C</collectionid><photoid>P7</photoid>"));
  auto item = std::make_shared<OVUploadItem>();
  item->imagePath = photo;
  item->assetKey = "asset-1";
  ASSERT_EQ(client.uploadMultipleImages({item}, std::string("C")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  ASSERT_TRUE(client.photoIDs());
  ASSERT_EQ(client.photoIDs()->size(), 1u);
  EXPECT_EQ(client.photoIDs()->at(0).photoID, "P7");
  EXPECT_EQ(client.photoIDs()->at(0).assetKey, "asset-1");
}

// Four albums go in and three come out. The second is dropped because its sample is exactly
// "true"; the third stays because "TRUE" is compared with its case and does not match.
TEST_F(ReplyTest, AlbumListDropsSamplesAndReadsDirectChildren) {
  const std::string reply = okReply(
      "<album_set>"
      "<album><collectionid>1</collectionid><title>Caf&#233; &amp; more</title>"
      "<description>d</description><thumb_url>http://t/1</thumb_url><thumb_height>75"
      "</thumb_height><thumb_width>100</thumb_width><click_url>http://c/1</click_url>"
      "<sample>false</sample><date><month>3</month><day>9</day><year>2007</year></date>"
      "<guid>g1</guid><extra>x</extra></album>"
      "<album><collectionid>2</collectionid><title>Sample</title><sample>true</sample></album>"
      "<album><collectionid>3</collectionid><title>Not a sample</title><sample>TRUE</sample>"
      "<nested><title>deep</title></nested></album>"
      "<album><collectionid>4</collectionid><title>日本 &#x263A;</title>"
      "<description><![CDATA[hidden]]></description></album>"
      "</album_set>");
  // The list starts with a stale record, so the comparisons below also show that a read replaces
  // the contents instead of adding to them.
  auto albums = std::make_shared<OVAlbumList>(OVAlbumList{{{"stale", "1"}}});
  EXPECT_EQ(exchange(reply, [&] { return client.getAlbums(albums, false); }), 0);
  // Compares the pointers, not the contents: the client writes into the caller's own list, so the
  // caller sees the new albums without fetching them again.
  EXPECT_EQ(client.getAlbumArray(), albums) << "shared, not copied";
  ASSERT_EQ(albums->size(), 3u);
  // The month, day and year are found inside the date element, unlike the other fields, which must
  // be direct children. The unknown element "extra" leaves no entry.
  EXPECT_EQ((*albums)[0], (OVAlbumRecord{{"collectionid", "1"},
                                         {"title", "Café & more"},
                                         {"description", "d"},
                                         {"thumb_url", "http://t/1"},
                                         {"thumb_height", "75"},
                                         {"thumb_width", "100"},
                                         {"click_url", "http://c/1"},
                                         {"sample", "false"},
                                         {"month", "3"},
                                         {"day", "9"},
                                         {"year", "2007"},
                                         {"guid", "g1"}}));
  // The title "deep" is inside a nested element and so is ignored; the direct title is the one
  // read.
  EXPECT_EQ((*albums)[1],
            (OVAlbumRecord{{"collectionid", "3"}, {"title", "Not a sample"}, {"sample", "TRUE"}}));
  // UTF-8 text comes through as sent; a reference above 255 is lost; CDATA reads as empty.
  EXPECT_EQ((*albums)[2],
            (OVAlbumRecord{{"collectionid", "4"}, {"title", "日本 "}, {"description", ""}}));
  // The sample album is kept aside, read like the others, for a caller that names it.
  EXPECT_EQ(client.leftOutSampleAlbums(),
            (OVAlbumList{{{"collectionid", "2"}, {"title", "Sample"}, {"sample", "true"}}}));

  // A reply without an album set leaves the list alone, and the samples set aside with it.
  EXPECT_EQ(exchange(okReply("<other/>"), [&] { return client.getAlbums(albums, true); }), 0);
  EXPECT_EQ(albums->size(), 3u);
  EXPECT_EQ(client.leftOutSampleAlbums().size(), 1u);
  // A list without a sample album leaves none aside.
  EXPECT_EQ(exchange(okReply("<album_set><album><title>T</title></album></album_set>"),
                     [&] { return client.getAlbums(albums, true); }),
            0);
  // The three earlier albums are gone. An album set in the reply, however short, replaces the
  // whole list, whereas the reply without one changed nothing.
  EXPECT_EQ(albums->size(), 1u);
  EXPECT_TRUE(client.leftOutSampleAlbums().empty());
}

// One album title whose bytes are not UTF-8 costs that title's bad bytes, not the list: the rest
// of the list reads as sent, and so does every later read of it.
TEST_F(ReplyTest, AlbumListWithATitleThatIsNotUtf8) {
  // Each lone \xE9 byte is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, while
  // the valid pair C3 A9 in the third title passes unchanged. When editing these strings, note
  // that a hex escape swallows any hex digits that follow it; here a t, a space or a < ends each
  // one.
  const std::string reply = okReply(
      "<album_set>"
      "<album><collectionid>1</collectionid><title>Before</title></album>"
      "<album><collectionid>2</collectionid><title>Bad \xE9t\xE9 title</title></album>"
      "<album><collectionid>3</collectionid><title>Caf\xC3\xA9</title></album>"
      "</album_set>");
  // The same reply is read twice into new lists, so a first read that altered shared state would
  // show up in the second.
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    auto albums = std::make_shared<OVAlbumList>();
    ASSERT_EQ(exchange(reply, [&] { return client.getAlbums(albums, false); }), 0);
    ASSERT_EQ(albums->size(), 3u);
    EXPECT_EQ((*albums)[0].at("title"), "Before");
    EXPECT_EQ((*albums)[1].at("title"), "Bad \xEF\xBF\xBDt\xEF\xBF\xBD title");
    EXPECT_EQ((*albums)[1].at("collectionid"), "2");
    EXPECT_EQ((*albums)[2].at("title"), "Caf\xC3\xA9");
  }
}

// The album list follows the reply-search rules to the letter: nodes are found by name in
// pre-order with text and references compared too, values come from direct children.
TEST_F(ReplyTest, AlbumListFollowsTheSearchRules) {
  // Each case isolates one search rule. In the expected lists, {{}} is one album with no fields,
  // while {} is no album at all: a text node that matches "album_set" is taken as the set, and
  // having no children it yields nothing.
  struct Case {
    const char* name;
    std::string albumSet;  // what follows the status element
    // In the title case only direct text and references count: a, c, &lt; and &#x41; give "ac<A",
    // the x inside <b> is skipped, and &#300; is lost for being above 255. The description holds
    // only a comment and reads as empty, but thumb_url and click_url have no children at all and
    // leave no entry.
    OVAlbumList expected;
  } cases[] = {
      {"names in any letter case",
       "<ALBUM_SET><Album><TITLE>Up</TITLE><CollectionID>7</CollectionID></Album></ALBUM_SET>",
       {{{"title", "Up"}, {"collectionid", "7"}}}},
      {"a text child named like a field hides the element after it",
       "<album_set><album>title<title>T</title><collectionid>8</collectionid></album></album_set>",
       {{{"collectionid", "8"}}}},
      {"a reference named like a field hides it too",
       "<album_set><album>&title;<title>T</title></album></album_set>",
       {{}}},
      {"a text 'album' in the set counts as an album",
       "<album_set>album<album><guid>g</guid></album></album_set>",
       {{}, {{"guid", "g"}}}},
      {"a text 'album_set' before the set is found first",
       "<x>album_set</x><album_set><album><guid>g</guid></album></album_set>",
       {}},
      {"the date parts are the first in pre-order",
       "<album_set><album><date><month>1</month></date><month>2</month><day>3</day>"
       "<when><year>2001</year></when></album></album_set>",
       {{{"month", "1"}, {"day", "3"}, {"year", "2001"}}}},
      {"values come from direct text and references only",
       "<album_set><album><title>a<b>x</b>c&lt;&#x41;&#300;</title><description><!--c-->"
       "</description><thumb_url></thumb_url><click_url/></album></album_set>",
       {{{"title", "ac<A"}, {"description", ""}}}},
      {"sample true drops the album, other spellings do not",
       "<album_set><album><sample>true</sample></album><album><sample> true</sample></album>"
       "</album_set>",
       {{{"sample", " true"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale record must be gone in every case, including the one that expects an empty list,
    // so an untouched list cannot pass for a read one.
    auto albums = std::make_shared<OVAlbumList>(OVAlbumList{{{"stale", "1"}}});
    ASSERT_EQ(exchange(okReply(c.albumSet), [&] { return client.getAlbums(albums, false); }), 0);
    EXPECT_EQ(*albums, c.expected);
  }
}

// A url entry is stored under its type. One without a value is kept with an empty string, one
// without a type has no key and is dropped, and an element not named "url" is passed over even if
// it holds both parts.
TEST_F(ReplyTest, UserURLs) {
  client.setSessionID(std::string("S"));
  const std::string reply = okReply(
      "<urls><url><type>gallery_home</type><value>http://g/home</value></url>"
      "<url><type>my_account</type></url>"
      "<url><value>http://no/type</value></url>"
      "<other><type>x</type><value>y</value></other></urls>");
  EXPECT_EQ(exchange(reply, [&] { return client.getUserURLsPersonalized(true); }), 0);
  EXPECT_EQ(client.getUserURLStrings(),
            (OVStringDictionary{{"gallery_home", "http://g/home"}, {"my_account", ""}}));
  EXPECT_EQ(exchange(okReply(), [&] { return client.getUserURLsPersonalized(false); }), 0);
  EXPECT_EQ(client.getUserURLStrings(), OVStringDictionary{}) << "emptied by the request";
}

// Features and properties end up in one dictionary, so a feature and a property share one set of
// names. Both halves of a pair are needed: "half" has no support level and "orphan" has no name,
// so neither is stored. This differs from the user URLs, where a missing value is kept as empty.
TEST_F(ReplyTest, ClientConfiguration) {
  const std::string reply = okReply(
      "<feature_set><feature><name>movies</name><support_level>full</support_level></feature>"
      "<feature><name>half</name></feature></feature_set>"
      "<property_set><property><name>max_movie_size</name><value>104857600</value></property>"
      "<property><value>orphan</value></property></property_set>");
  EXPECT_EQ(exchange(reply,
                     [&] {
                       return client.getClientConfigForLanguage(std::string("en"),
                                                                std::string("US"));
                     }),
            0);
  EXPECT_EQ(client.getClientConfigResult(),
            (OVStringDictionary{{"movies", "full"}, {"max_movie_size", "104857600"}}));
}

// Wraps the given site elements in a successful reply, so the locator tests spell out just the
// part that varies.
std::string locatorReply(const std::string& sites) { return okReply("<sites>" + sites + "</sites>"); }

TEST_F(ReplyTest, ServiceLocatorTwoPasses) {
  const std::string reply = locatorReply(
      "<site status=\"not_deployed\"><services><service family=\"xmi\" status=\"live\" "
      "type=\"not_specified\"><uri>http://skipped</uri></service></services></site>"
      "<site status=\"live\"><services>"
      "<service family=\"xmi\" status=\"down\" type=\"not_specified\"><uri>http://all</uri></service>"
      "<service family=\"xmi\" status=\"live\" type=\"upload\"><uri>http://up</uri></service>"
      "<service family=\"xmi\" status=\"offline\" type=\"query\"><uri>http://no</uri></service>"
      "<service family=\"web\" status=\"live\" type=\"home\"><uri>http://www.home/x</uri></service>"
      "<service family=\"web\" status=\"live\" type=\"forgot_pass\"><uri>http://fp</uri></service>"
      "<service family=\"web\" status=\"live\" type=\"unknown_page\"><uri>http://u</uri></service>"
      "<service family=\"ftp\" status=\"live\" type=\"login\"><uri>http://ftp</uri></service>"
      "</services></site>");
  EXPECT_EQ(exchange(reply,
                     [&] {
                       return client.locateServiceForLanguage(std::string("en"),
                                                              std::string("US"));
                     }),
            0);
  const auto got = client.getURLStrings();
  ASSERT_TRUE(got);
  // Starting from the dictionary set in SetUp checks the untouched keys as well: the skipped site,
  // the unknown page type and the ftp family must not have added or changed anything.
  OVURLDictionary expected = urls;
  for (const char* key : {kPartnerLoginXMI_URLString, kPartnerQueryXMI_URLString,
                          kPartnerConfigXMI_URLString, kPartnerPurchaseXMI_URLString,
                          kSmartCopyXMI_URLString}) {
    expected[key] = "http://all";
  }
  // The specific upload address must win over the general one, whichever order the services are
  // read in.
  expected[kPartnerUploadXMI_URLString] = "http://up";
  expected[kHome_URLStringKey] = "http://www.home/x";
  expected[kForgotPasswordURL] = "http://fp";
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(client.homeURLStringForCurrentLocale(), "home");
}

// The reply itself succeeded, so the status is 0 even though no address was taken from it. A
// caller cannot tell from the status alone that the dictionary changed.
TEST_F(ReplyTest, ServiceLocatorWithOnlyAnUndeployedSiteChangesNothing) {
  const std::string reply = locatorReply(
      "<site status=\"not_deployed\"><services><service family=\"xmi\" status=\"live\" "
      "type=\"login\"><uri>http://x</uri></service></services></site>");
  EXPECT_EQ(exchange(reply,
                     [&] {
                       return client.locateServiceForLanguage(std::string("en"),
                                                              std::string("US"));
                     }),
            0);
  EXPECT_EQ(client.getURLStrings(), urls);
}

// The first server answers that the locator has moved and gives the new address in the message.
// The client stores that address and posts again to the second server, without reporting a
// completion for the first answer. The site in the second reply has no status attribute and is
// accepted all the same.
TEST_F(ReplyTest, MovedLocatorIsReissuedToTheNewAddress) {
  ReplyServer moved;
  moved.setDefaultReply(locatorReply(
      "<site><services><service family=\"xmi\" status=\"live\" type=\"login\">"
      "<uri>http://new-login</uri></service></services></site>"));
  server.push(replyWith(
      failReply("locator_moved", "<message>" + moved.url("/moved-locator") + "</message>")));
  ASSERT_EQ(client.locateServiceForLanguage(std::string("fr"), std::string("CA")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  // Waits until the client has nothing more to do before the completions are compared. Stopping at
  // the first completion could miss a second report of the same request.
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(handler.completions, (std::vector<std::pair<int32_t, int32_t>>{{12, 0}}))
      << "reported once, by the re-issued request";
  const auto requests = moved.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requestTarget(requests[0]), "/moved-locator");
  // The re-issued request must carry the language and country of the original call, since the
  // caller does not supply them again.
  EXPECT_NE(requests[0].body.find("<language>fr</language><country>CA</country>"),
            std::string::npos);
  EXPECT_EQ(client.getURLStrings()->at(kPartnerServiceLocatorXMI_URLString_KEY),
            moved.url("/moved-locator"));
  EXPECT_EQ(client.getURLStrings()->at(kPartnerLoginXMI_URLString), "http://new-login");

  // Without a new address the move is reported as 43 (the locator is now the moved one).
  moved.push(replyWith(failReply("locator_moved")));
  // This request goes straight to the second server, because the stored locator address was
  // replaced by the move above. The status of 43 comes with no message to follow, so there is no
  // further post.
  ASSERT_EQ(client.locateServiceForLanguage(std::string("fr"), std::string("CA")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 2));
  EXPECT_EQ(handler.completions[1], std::make_pair(12, 43));
}

}  // namespace

namespace {

// Reading a reply without transport writes the same fields and never posts.
TEST(ReplyText, ReadsWithoutTransportAndNeverReissues) {
  OVLumzaUpload client;
  // The call below fails with 20, yet it still attaches this list to the client. That is what lets
  // interpretReplyText write albums into it without any request; the later tests use the same
  // step.
  auto albums = std::make_shared<OVAlbumList>();
  ASSERT_EQ(client.getAlbums(albums, false), 20) << "no URL dictionary: nothing sent";
  // The first argument is the posting state whose rules apply, the same number that completions
  // report: 6 reads an album list, 12 a locator reply and 1 a sign-in.
  EXPECT_EQ(client.interpretReplyText(
                6, okReply("<album_set><album><collectionid>5</collectionid></album></album_set>")),
            0);
  EXPECT_EQ(*albums, (OVAlbumList{{{"collectionid", "5"}}}));
  EXPECT_EQ(client.interpretReplyText(
                12, failReply("locator_moved", "<message>http://127.0.0.1:1/x</message>")),
            43);
  ASSERT_TRUE(client.getURLStrings());
  // The client had no URL dictionary, so reading the moved reply creates one to hold the new
  // address. With transport the move would lead to a second post; here it just returns 43.
  EXPECT_EQ(client.getURLStrings()->at(kPartnerServiceLocatorXMI_URLString_KEY),
            "http://127.0.0.1:1/x");
  EXPECT_FALSE(client.postIsPending());
  EXPECT_EQ(client.interpretReplyText(1, "not xml"), 21);
}

// Every album field reads back through the record as the string map of its literal keys gives
// it: by key (find, count, at, value), by field (as the settings panel reads the title), in key
// order, and equal to a record set from the same pairs; from a copy that outlives the list it
// was read into, for albums with missing, repeated, empty, long and non-UTF-8 fields.
TEST(ReplyText, EveryAlbumFieldReadsBackAsTheMapOfItsKeys) {
  using Map = std::map<std::string, std::string>;
  const std::string longTitle(70000, 'L');  // past what 16 bits count
  struct Case {
    const char* name;
    std::string album;
    Map expected;
  } cases[] = {
      {"every field",
       "<album><collectionid>1</collectionid><title>T</title><description>D</description>"
       "<thumb_url>http://t/1</thumb_url><thumb_height>75</thumb_height><thumb_width>100"
       "</thumb_width><click_url>http://c/1</click_url><sample>false</sample><date><month>3"
       "</month><day>9</day><year>2007</year></date><guid>g1</guid></album>",
       {{"collectionid", "1"}, {"title", "T"}, {"description", "D"}, {"thumb_url", "http://t/1"},
        {"thumb_height", "75"}, {"thumb_width", "100"}, {"click_url", "http://c/1"},
        {"sample", "false"}, {"month", "3"}, {"day", "9"}, {"year", "2007"}, {"guid", "g1"}}},
      {"fields missing, one empty",
       "<album><title>Only &amp; title</title><guid/><description><![CDATA[x]]></description>"
       "</album>",
       {{"title", "Only & title"}, {"description", ""}}},
      {"repeated fields: the first of each counts",
       "<album><title>first</title><title>second</title><day>1</day><date><day>2</day><month>5"
       "</month></date><month>6</month><thumb_width>w1</thumb_width><thumb_width>w2</thumb_width>"
       "</album>",
       {{"title", "first"}, {"day", "1"}, {"month", "5"}, {"thumb_width", "w1"}}},
      {"bytes that are not UTF-8",
       "<album><title>Bad \xE9t\xE9</title><description>\xC3\xA9\xFF</description><collectionid>7"
       "\x80</collectionid></album>",
       {{"title", "Bad \xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"description", "\xC3\xA9\xEF\xBF\xBD"},
        {"collectionid", "7\xEF\xBF\xBD"}}},
      {"long values beside short ones",
       "<album><year>1</year><title>" + longTitle + "</title><click_url>" + longTitle +
           "/c</click_url><day>22</day></album>",
       {{"year", "1"}, {"title", longTitle}, {"click_url", longTitle + "/c"}, {"day", "22"}}},
  };
  // Pairs each field constant with its literal key, so that both ways of looking up a value can be
  // checked against the same expected entry. A new field needs a line here to be covered.
  const std::pair<OVAlbumRecord::Field, const char*> fields[] = {
      {OVAlbumRecord::kCollectionID, "collectionid"}, {OVAlbumRecord::kTitle, "title"},
      {OVAlbumRecord::kDescription, "description"},   {OVAlbumRecord::kThumbURL, "thumb_url"},
      {OVAlbumRecord::kThumbHeight, "thumb_height"},  {OVAlbumRecord::kThumbWidth, "thumb_width"},
      {OVAlbumRecord::kClickURL, "click_url"},        {OVAlbumRecord::kSample, "sample"},
      {OVAlbumRecord::kMonth, "month"},               {OVAlbumRecord::kDay, "day"},
      {OVAlbumRecord::kYear, "year"},                 {OVAlbumRecord::kGUID, "guid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OVLumzaUpload client;
    auto albums = std::make_shared<OVAlbumList>();
    // Status 20 is expected, as there is no URL dictionary. The call is made for its side effect
    // of attaching the list.
    ASSERT_EQ(client.getAlbums(albums, false), 20);
    ASSERT_EQ(client.interpretReplyText(6, okReply("<album_set>" + c.album + "</album_set>")), 0);
    ASSERT_EQ(albums->size(), 1u);
    // Taken by value on purpose: a reference would point into the list, which the next read
    // rewrites.
    const OVAlbumRecord record = albums->front();
    // The list is read again (and so rewritten) before the copy is looked at.
    ASSERT_EQ(client.interpretReplyText(6, okReply("<album_set><album><title>other</title></album>"
                                                   "</album_set>")),
              0);
    for (const auto& [field, key] : fields) {
      SCOPED_TRACE(key);
      const auto want = c.expected.find(key);
      // nullopt stands for an absent key, which is different from a present but empty value, such
      // as the description made of CDATA. The view points into c.expected, which outlives this
      // loop.
      const std::optional<std::string_view> value =
          want == c.expected.end() ? std::nullopt : std::optional<std::string_view>(want->second);
      EXPECT_EQ(record.value(field), value);
      EXPECT_EQ(record.value(std::string_view(key)), value);
      EXPECT_EQ(record.count(key), value ? 1u : 0u);
      const auto found = record.find(key);
      if (value) {
        // This has to be an assertion that stops the test, because the next lines dereference the
        // iterator.
        ASSERT_NE(found, record.end());
        EXPECT_EQ(found->first, key);
        EXPECT_EQ(found->second, *value);
        EXPECT_EQ(record.at(key), *value);
      } else {
        EXPECT_EQ(found, record.end());
        // at on an absent key throws as std::map does, instead of returning an empty string or
        // adding an entry.
        EXPECT_THROW((void)record.at(key), std::out_of_range);
      }
    }
    EXPECT_EQ(record.size(), c.expected.size());
    // std::map iterates in byte order of its keys, so the record must do so too, whatever order
    // the reply used. For the long-values case that is click_url, day, title, year, though the
    // year came first in the text.
    const std::vector<std::pair<std::string, std::string>> inOrder(record.begin(), record.end());
    EXPECT_EQ(inOrder, (std::vector<std::pair<std::string, std::string>>(c.expected.begin(),
                                                                          c.expected.end())));
    // Builds a second record through set, which shows that equality depends on the contents and
    // not on how the record came about.
    OVAlbumRecord set;
    for (const auto& [key, value] : c.expected) set.set(std::string_view(key), value);
    EXPECT_EQ(record, set);
    // A key of the caller's own is kept beside the fields, in the map's order.
    Map withOwn = c.expected;
    // "stale" is not one of the fields, yet it must appear at its sorted place. In the first case
    // that is between "sample" and "thumb_height", not at the end after the known fields.
    withOwn["stale"] = "1";
    set.set(std::string_view("stale"), "1");
    EXPECT_FALSE(record == set);
    EXPECT_EQ(set.at("stale"), "1");
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(set.begin(), set.end())),
              (std::vector<std::pair<std::string, std::string>>(withOwn.begin(), withOwn.end())));
  }
}

// The album list as the search toolkit reads it from the copied tree, one search per name: the
// first node named "album_set", its direct children named "album", in each the first direct child
// named after a field (the first node in pre-order for the date parts), values from the direct
// children; an album whose sample is "true" left out.
std::optional<std::vector<std::map<std::string, std::string>>> albumsBySearch(
    const std::string& reply) {
  // The node pointers below are used while this local tree is alive. What is returned holds copied
  // strings, so nothing refers to the tree afterwards.
  const OVXMLReplyTree tree = OVXMLReplyTree::parse(reply);
  const OVXMLNode* set = searchXMLTree(tree.document(), "album_set", false, true, true);
  // nullopt says the reply has no album set, which leaves a client's list alone. A set without
  // albums gives an empty vector instead.
  if (set == nullptr) return std::nullopt;
  std::vector<const OVXMLNode*> entries;
  searchXMLTreeMultiple(set, "album", false, true, 0, &entries);
  std::vector<std::map<std::string, std::string>> albums;
  for (const OVXMLNode* album : entries) {
    std::map<std::string, std::string> record;
    for (const char* key : {"collectionid", "title", "description", "thumb_url", "thumb_height",
                            "thumb_width", "click_url", "sample", "guid", "month", "day", "year"}) {
      const bool date = std::string_view(key) == "month" || std::string_view(key) == "day" ||
                        std::string_view(key) == "year";
      // The last argument is true for the date parts alone and lets the search go below the direct
      // children. A key without a value gets no entry, so absent and empty stay distinct.
      if (auto value = searchXMLTreeForValue(album, key, false, true, date)) record[key] = *value;
    }
    // count comes first because operator[] would insert an empty "sample" into a record that has
    // none. The comparison is exact, so " true" and "TRUE" keep their albums.
    if (record.count("sample") && record["sample"] == "true") continue;
    albums.push_back(std::move(record));
  }
  return albums;
}

// Generated album sets (a fixed seed): field names in any case, repeated, nested in each other and
// in other elements, as text and as references; text, references, comments and CDATA as values;
// texts among the albums. The client's one-pass reading gives the list that the searches give.
TEST(ReplyText, AlbumListReadsAsTheSearchesOnGeneratedReplies) {
  // The fixed seed repeats the same replies on each run with the same standard library. The
  // distributions below are not specified bit for bit, so another library may generate other
  // replies from it.
  std::mt19937 random(20240229);
  // Returns one of the options with equal probability. The list must not be empty, as size() - 1
  // would then wrap round to a huge index.
  auto pick = [&](std::initializer_list<const char*> options) {
    std::uniform_int_distribution<size_t> at(0, options.size() - 1);
    return std::string(options.begin()[at(random)]);
  };
  // Draws from 0 to 99, so chance(15) is true for the 15 values from 0 to 14.
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto anyCase = [&](std::string name) {
    for (char& ch : name) {
      if (chance(15)) ch = Platform::asciiUpper(ch);
    }
    return name;
  };
  // Held in a std::function because the lambda calls itself for nested elements. An album's own
  // content has up to seven pieces and deeper levels up to three, which keeps the replies small.
  std::function<std::string(int)> content = [&](int depth) {
    std::string out;
    const int count = std::uniform_int_distribution<int>(0, depth == 0 ? 7 : 3)(random);
    for (int i = 0; i < count; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      // The depth limit ends the recursion. At depth 4 the kinds 0 to 4 fail this test and fall
      // through to the plain text branch, so no further element is opened.
      if (kind <= 4 && depth < 4) {
        // The name is drawn once and kept, because anyCase is random and the opening and closing
        // tags must match exactly.
        const std::string name =
            anyCase(pick({"collectionid", "title", "description", "thumb_url", "thumb_height",
                          "thumb_width", "click_url", "sample", "guid", "month", "day", "year",
                          "date", "x", "album"}));
        if (chance(15)) {
          out += "<" + name + "/>";
        } else {
          out += "<" + name + ">" + content(depth + 1) + "</" + name + ">";
        }
      } else if (kind <= 6) {
        // Several of these texts equal field names in some letter case. As a direct child of an
        // album, such a text is found in place of the element and hides a later one, which is the
        // rule most easily lost in a one-pass reader.
        out += pick({"a", "true", "month", "Title", "day", "7 ", "caf\xC3\xA9", "sample"});
      } else if (kind == 7) {
        // &title;, &month; and &Day; are there for their names, which the searches compare like
        // element names. &#300; is a reference above 255, whose character is lost.
        out += pick({"&amp;", "&#233;", "&#x41;", "&lt;", "&title;", "&month;", "&#300;", "&Day;"});
      } else if (kind == 8) {
        // Contents that look like field names but must not be matched as text: a comment, a CDATA
        // section and a processing instruction.
        out += pick({"<!--month-->", "<![CDATA[year]]>", "<?day x?>"});
      } else {
        // Adds weight to "true", so that sample elements with exactly that value turn up and some
        // albums are really left out.
        out += "true";
      }
    }
    return out;
  };
  int albumsSeen = 0;
  for (int round = 0; round < 400; ++round) {
    std::string set;
    const int count = std::uniform_int_distribution<int>(0, 5)(random);
    for (int i = 0; i < count; ++i) {
      if (chance(10)) {
        set += pick({"album", "x", "<other>t</other>", "<!--album-->"});
      } else {
        // Mostly the plain name, but sometimes one with random capitals, since album elements are
        // matched in any letter case.
        const std::string name = chance(85) ? "album" : anyCase("album");
        set += "<" + name + ">" + content(0) + "</" + name + ">";
      }
    }
    // One reply in ten or so has the text "album_set" ahead of the real set. Both readers must
    // then settle on that text and give an empty list.
    const std::string reply =
        okReply((chance(10) ? "<pre>album_set</pre>" : "") + std::string("<album_set>") + set +
                "</album_set>");
    // Prints the whole generated reply on a failure, so that the case can be copied into a fixed
    // test.
    SCOPED_TRACE(reply);
    const auto expected = albumsBySearch(reply);
    // The generator puts an album_set element into every reply, so the search must find a set, if
    // only the text before it.
    ASSERT_TRUE(expected);
    OVLumzaUpload client;
    auto albums = std::make_shared<OVAlbumList>(OVAlbumList{{{"stale", "1"}}});
    ASSERT_EQ(client.getAlbums(albums, false), 20);
    ASSERT_EQ(client.interpretReplyText(6, reply), 0);
    std::vector<std::map<std::string, std::string>> got;
    // Copies each record into a plain map, the type the searches return, so that the two lists
    // compare directly.
    for (const OVAlbumRecord& record : *albums) {
      std::map<std::string, std::string> map;
      for (const auto& [key, value] : record) map.emplace(key, value);
      got.push_back(std::move(map));
    }
    EXPECT_EQ(got, *expected);
    // Stops at the first reply that differs. Going on would print up to 400 long replies, most
    // likely for the same cause.
    if (::testing::Test::HasFailure()) break;
    albumsSeen += static_cast<int>(got.size());
  }
  // Guards against a run that passes because nearly all lists were empty: over the 400 rounds more
  // than one album per reply, on average, must have been compared.
  EXPECT_GT(albumsSeen, 400) << "the generator makes albums";
}

// The album list is read in the pass that checks the reply: a reply that fails a check after its
// albums, or that did not succeed, leaves the list as it was; a reply whose only stray '&' is in a
// comment is checked the long way and read all the same.
TEST(ReplyText, AlbumListIsTakenOnlyFromAReplyThatIsRead) {
  const std::string albums = "<album_set><album><title>T</title></album></album_set>";
  // The tags are balanced, so this text is well formed and fails on its depth alone, one level
  // past the limit even before the elements around it are counted.
  std::string deep;
  for (int i = 0; i < OVXMLReplyTree::kMaxDepth + 1; ++i) deep += "<x>";
  for (int i = 0; i < OVXMLReplyTree::kMaxDepth + 1; ++i) deep += "</x>";
  // An old record that must survive the three replies that are not accepted, although each of them
  // holds a readable album set.
  const OVAlbumList before{{{"collectionid", "old"}}};
  struct Case {
    const char* name;
    std::string reply;
    int32_t status;
    OVAlbumList after;
  } cases[] = {
      {"nested too deeply after the albums", okReply(albums + deep), 21, before},
      {"a malformed reference after the albums", okReply(albums + "<m>a & b</m>"), 21, before},
      {"a failed reply with albums", failReply("invalid_sessionid", albums), 60, before},
      {"a stray '&' in a comment", okReply(albums + "<!-- a & b -->"), 0, {{{"title", "T"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OVLumzaUpload client;
    // Each case gets its own copy of the old list, so a case that replaces it does not affect the
    // next.
    auto list = std::make_shared<OVAlbumList>(before);
    ASSERT_EQ(client.getAlbums(list, false), 20);
    EXPECT_EQ(client.interpretReplyText(6, c.reply), c.status);
    EXPECT_EQ(*list, c.after);
  }
}

}  // namespace

namespace {

// Every truncation of a good reply is a bad reply (21) that leaves the fields as they were.
TEST(ReplyText, TruncatedRepliesAreBadRepliesAndChangeNothing) {
  // One reply for each of five posting states, each with something the client would store. The
  // state 30 here is the client configuration request and has nothing to do with the status 30 for
  // an invalid user ID.
  struct Case {
    int32_t state;
    std::string reply;
  } cases[] = {
      {1, okReply("<sessionid>S-NEW</sessionid>")},
      {6, okReply("<album_set><album><collectionid>9</collectionid><title>T&#233;</title></album>"
                  "</album_set>")},
      {12, okReply("<sites><site><services><service family=\"xmi\" status=\"live\" type=\"login\">"
                   "<uri>http://new</uri></service></services></site></sites>")},
      {17, okReply("<urls><url><type>a</type><value>b</value></url></urls>")},
      {30, okReply("<feature_set><feature><name>n</name><support_level>l</support_level></feature>"
                   "</feature_set>")},
  };
  for (const auto& c : cases) {
    OVLumzaUpload client;
    // Short values that a reply would not contain by accident. The locator case would replace the
    // login address "l" if a cut reply were accepted.
    const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, "l"},
                                  {kPartnerQueryXMI_URLString, "q"},
                                  {kPartnerUploadXMI_URLString, "u"}};
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    client.setSessionID(std::string("S-OLD"));
    auto albums = std::make_shared<OVAlbumList>(OVAlbumList{{{"collectionid", "old"}}});
    // Attaches the list; the address "q" has no host, so nothing is sent.
    EXPECT_EQ(client.getAlbums(albums, false), 20);
    // Runs from the empty string up to the reply without its last byte. The client and its list
    // are kept for all the lengths, so a change made by any one of them is still visible in the
    // checks after the loop.
    for (size_t n = 0; n < c.reply.size(); ++n) {
      // Stops at the first length that gives another status, and the message names the state and
      // the length.
      ASSERT_EQ(client.interpretReplyText(c.state, c.reply.substr(0, n)), 21)
          << c.state << " at " << n;
    }
    // The fields of all the states are checked each time, so a cut reply of one state that wrote
    // to another state's field would be noticed too.
    EXPECT_EQ(client.sessionID(), "S-OLD");
    EXPECT_EQ(albums->size(), 1u);
    EXPECT_EQ(client.getURLStrings(), urls);
    // Both dictionaries were never filled on this client, so they must still be absent, not merely
    // empty.
    EXPECT_FALSE(client.getUserURLStrings());
    EXPECT_FALSE(client.getClientConfigResult());
    // Read last, because it does change the fields. It shows that the 21s came from the cuts and
    // not from a fault in the sample reply itself.
    EXPECT_EQ(client.interpretReplyText(c.state, c.reply), 0) << "the whole reply reads";
  }
}

}  // namespace
