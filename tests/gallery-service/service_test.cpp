// The protocol logic in process: every action's main path and its refusals, sessions on a test
// clock, uploads stored under generated names, and the reply shape the client relies on.
#include "Service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>
#include <random>

namespace gallery {
namespace {

namespace fs = std::filesystem;

// The base address handed to the service with each request. Tests compare returned addresses as
// whole strings built from it, such as kBase + "/tos", so it carries no trailing slash.
const std::string kBase = "http://127.0.0.1:5555";

// The first node, in the client's pre-order search, whose name or text contains "status".
pugi::xml_node firstStatusLike(pugi::xml_node n) {
  // Each child is tested before its own descendants, which gives the pre-order. Elements are
  // matched by name and other nodes by value, so a text containing "status" that comes before the
  // real status element would be found instead. A null node means nothing matched.
  for (pugi::xml_node c : n.children()) {
    std::string text = c.type() == pugi::node_element ? c.name() : c.value();
    if (text.find("status") != std::string::npos) return c;
    if (auto found = firstStatusLike(c)) return found;
  }
  return {};
}

// A reply as raw text and as a parsed document. Nodes taken from doc are handles into it, so the
// Reply must stay in scope as long as they are used.
struct Reply {
  pugi::xml_document doc;
  std::string text;
  // Reads only a direct child of the root, so a status nested under an account does not count.
  // With no such element pugixml gives an empty string, which matches none of the expected
  // statuses.
  std::string status() const { return doc.document_element().child("status").text().get(); }
  // Text of the first element of this name at any depth; "<none>" when absent.
  std::string get(const char* name) const {
    auto n = doc.select_node(fmt::format("//{}", name).c_str());
    return n ? n.node().text().get() : "<none>";
  }
};

// GoogleTest builds a new fixture for each test, so accounts, sessions, files and the clock never
// carry over from one test to another. Requests go through call(), and the static helpers only
// build XML.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each fixture its own folder, so test processes running at the same
    // time do not share a database.
    dir_ = fs::temp_directory_path() /
           fmt::format("gallery-service-test-{}", std::random_device{}());
    fs::create_directories(dir_);
    store_ = std::make_unique<Store>(dir_);
    // Several tests depend on these numbers: 601 seconds is just past the session limit while 590
    // is within it, a movie of 101 bytes is one over the limit, and the client configuration must
    // report "100".
    ServiceConfig config;
    config.dataDir = dir_;
    config.sessionTtl = 600;
    config.locales = {"en_US", "fr_FR"};
    config.maxVideoSize = 100;
    config.passwordIterations = 1000;
    // The clock is a lambda that reads now_ whenever it is called, so a test moves time by adding
    // to now_ and never sleeps. It captures this, so the service must not outlive the fixture.
    service_ = std::make_unique<GalleryService>(config, *store_, [this] { return now_; });
    // Ann has to be added first: RefusedUploadsStoreNothing reads account 1 as hers. ASSERT is
    // used because a fatal failure in SetUp skips the test body, which could not run without these
    // accounts.
    ASSERT_EQ(service_->addAccount("ann@example.com", "Ann", "secret99", false),
              AccountResult::kCreated);
    ASSERT_EQ(service_->addAccount("bob@example.com", "Bob", "hunter22", false),
              AccountResult::kCreated);
  }
  void TearDown() override {
    // The service was given a reference to the store, so it goes first. The store follows before
    // the folder is deleted, because its database lives in that folder.
    service_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Sends one request and checks what must hold for every reply, whatever its status. The file
  // stays owned by the caller. No client address is passed, so tests of the per-address limit call
  // handle() themselves.
  Reply call(Family family, const std::string& xml, UploadedFile* file = nullptr) {
    Reply r;
    r.text = service_->handle(family, xml, file, kBase);
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value. The
    // reply text is attached to the failure, since a reply that does not parse leaves nothing
    // useful in doc.
    EXPECT_TRUE(r.doc.load_string(r.text.c_str())) << r.text;
    // The client judges success by the first node whose name contains "status".
    EXPECT_EQ(firstStatusLike(r.doc), r.doc.document_element().child("status")) << r.text;
    return r;
  }

  std::string login(const std::string& user = "ann@example.com",
                    const std::string& password = "secret99") {
    Reply r = call(Family::kLogin, fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" ?><partner_login action="lumza_login" version="3.0"><sourceid>276819032681</sourceid> <userid>{}</userid><password>{}</password></partner_login>)",
        user, password));
    EXPECT_EQ(r.status(), "success") << r.text;
    return r.get("sessionid");
  }
  std::string anonymous() {
    Reply r = call(Family::kLogin,
                   R"(<partner_login action="anonymous_login" version="3.0"><sourceid>1</sourceid></partner_login>)");
    EXPECT_EQ(r.status(), "success");
    // The reply names this id anon_sessionid, unlike a user sign-in, but later requests send both
    // kinds in the same sessionid element.
    return r.get("anon_sessionid");
  }
  // The request builders are static so that the lambdas in the test tables can call them without
  // capturing the fixture. Arguments are put into the XML unescaped.
  static std::string getAlbums(const std::string& sid, bool includeEmpty) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" ?><partner_query action="get_albums" version="3.0"><sessionid>{}</sessionid><include_empty>{}</include_empty></partner_query>)",
        sid, includeEmpty ? "true" : "false");
  }
  // The name goes in as it is, so a caller must escape it: "Beach &amp; dunes" is sent for the
  // title "Beach & dunes". The space inside the closing month tag is legal XML and must be
  // accepted. The fixed date is 4 July 2009, which the album list test reads back.
  static std::string createAlbum(const std::string& sid, const std::string& name) {
    return fmt::format(
        R"(<?xml version="1.0" ?> <partner_query action="create_album" version="3.0"><sessionid>{}</sessionid> <album_name>{}</album_name><album_description>About it</album_description><album_date><month>7</month ><day>4</day><year>2009</year></album_date></partner_query>)",
        sid, name);
  }
  // Collection "0" asks for a new album, and another number names an existing one. Further
  // elements, such as the name and date of the new album, go in through extra as ready XML. The
  // caption is escaped here and must be stored as "Sun & sea".
  static std::string upload(const std::string& sid, const std::string& collection,
                            const std::string& type = "image/jpeg",
                            const std::string& extra = "") {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><partner_upload action=\"upload_photo\" "
        "version=\"3.0\"><sessionid>{}</sessionid><auto_submit>false</auto_submit><upload_source>"
        "IPHOTO_EXPORT_PLUGIN_1_0</upload_source><collectionid>{}</collectionid><caption>Sun &amp; "
        "sea</caption><filetype>{}</filetype><tag_favorite>true</tag_favorite>{}</partner_upload>\r\n",
        sid, collection, type, extra);
  }
  // Puts a file where a received upload would lie, in the service's temporary folder. counter_
  // keeps the names apart (t0.part, t1.part), and the second argument is the name the client
  // claims for it, which plays no part in the path.
  std::unique_ptr<UploadedFile> file(const std::string& bytes, const std::string& name = "p.jpg") {
    auto path = service_->tempDir() / fmt::format("t{}.part", counter_++);
    // The stream is a temporary that closes at the end of this statement, so all bytes are on disk
    // before UploadedFile takes the path. Binary mode keeps them unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    auto f = std::make_unique<UploadedFile>(path, name);
    // The size is set by hand, since here no receiving code has counted the bytes. An upload with
    // no bytes therefore carries 0.
    f->size = static_cast<std::int64_t>(bytes.size());
    return f;
  }
  std::size_t filesIn(const fs::path& d) {
    // Counts the direct entries of the folder, subfolders included but not entered. A
    // default-constructed iterator marks the end.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  fs::path dir_;
  // A moment in November 2023 in Unix seconds. The upload test relies on the year when it checks
  // the date of an album sent without one.
  std::int64_t now_ = 1'700'000'000;
  int counter_ = 0;
  // Members are destroyed in reverse order of declaration, so with the store declared first the
  // service still goes before it.
  std::unique_ptr<Store> store_;
  std::unique_ptr<GalleryService> service_;
};

TEST_F(ServiceTest, SignInChecksAddressPasswordAndSource) {
  struct Case {
    const char* user;
    const char* password;
    const char* source;
    const char* status;
  };
  // The cases also fix which fault wins. With address and password both empty the address is
  // reported, an empty password counts as a wrong one, and a missing source id is refused even
  // when the credentials are right. Addresses match regardless of case.
  const Case cases[] = {
      {"ann@example.com", "secret99", "276819032681", "success"},
      {"ANN@Example.com", "secret99", "276819032681", "success"},
      {"nobody@example.com", "secret99", "276819032681", "invalid_userid"},
      {"ann@example.com", "hunter22", "276819032681", "invalid_password"},
      {"ann@example.com", "", "276819032681", "invalid_password"},
      {"", "", "276819032681", "invalid_userid"},
      {"ann@example.com", "secret99", "", "invalid_sourceid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.user, c.password, c.source));
    Reply r = call(Family::kLogin, fmt::format(
        R"(<partner_login action="lumza_login" version="3.0"><sourceid>{}</sourceid><userid>{}</userid><password>{}</password></partner_login>)",
        c.source, c.user, c.password));
    EXPECT_EQ(r.status(), c.status);
    if (std::string(c.status) == "success") {
      EXPECT_EQ(r.get("sessionid").size(), 32u);
      EXPECT_EQ(r.get("first_name"), "Ann");
    } else {
      EXPECT_EQ(r.get("sessionid"), "<none>");
      EXPECT_NE(r.get("message"), "<none>");
    }
  }
}

TEST_F(ServiceTest, EveryActionThatNeedsASessionChecksIt) {
  struct Case {
    const char* label;
    Family family;
    // Builds the request body for a given session id, so one table entry can be sent with an
    // unknown, empty, anonymous, expired and live session in turn.
    std::function<std::string(const std::string&)> request;
    // False for actions that an anonymous session may perform. Those must succeed with one, while
    // the others must answer user_login_required.
    bool needsAccount;
  };
  const Case cases[] = {
      {"get_albums", Family::kQuery, [](auto& s) { return getAlbums(s, true); }, true},
      {"create_album", Family::kQuery, [](auto& s) { return createAlbum(s, "A"); }, true},
      {"upload_photo", Family::kUpload, [](auto& s) { return upload(s, "0"); }, true},
      {"get_user_urls", Family::kConfig,
       [](auto& s) {
         return fmt::format(R"(<partner_config action="get_user_urls" version="3.0"><sessionid>{}</sessionid><sourceid></sourceid><url_types><url_type>gallery_home</url_type></url_types></partner_config>)", s);
       },
       true},
      {"create_accounts", Family::kLogin,
       [](auto& s) {
         return fmt::format(R"(<partner_login action="create_accounts" version="3.0"><sessionid>{}</sessionid><account_set><account_info><email>new@example.com</email><first_name>N</first_name><password>longenough</password><get_notifications>false</get_notifications></account_info></account_set></partner_login>)", s);
       },
       false},
      {"lumza_logout", Family::kLogin,
       [](auto& s) { return fmt::format(R"(<partner_login action="lumza_logout" version="3.0"><sessionid>{}</sessionid></partner_login>)", s); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One file serves all the requests of a pass. The session is checked before the upload is
    // stored, so the refused requests leave it in place for the last one, which has a live
    // session.
    auto f = file("bytes");
    EXPECT_EQ(call(c.family, c.request("0123456789abcdef0123456789abcdef"), f.get()).status(),
              "invalid_sessionid");
    // An empty session id is no session; the user-address request then wants a source id.
    EXPECT_EQ(call(c.family, c.request(""), f.get()).status(),
              std::string(c.label) == "get_user_urls" ? "invalid_sourceid" : "invalid_sessionid");

    std::string anon = anonymous();
    Reply anonReply = call(c.family, c.request(anon), f.get());
    EXPECT_EQ(anonReply.status(), c.needsAccount ? "user_login_required" : "success");

    std::string sid = login();
    now_ += 601;  // just past the time-to-live
    EXPECT_EQ(call(c.family, c.request(sid), f.get()).status(), "sessionid_timed_out");
    // The repeated request shows two things: the first refusal did not count as use and revive the
    // session, and it did not remove it either, since a removed session would answer
    // invalid_sessionid.
    EXPECT_EQ(call(c.family, c.request(sid), f.get()).status(), "sessionid_timed_out")
        << "an expired session stays expired";

    std::string fresh = login();
    now_ += 590;  // use within the time-to-live keeps a session alive
    EXPECT_EQ(call(Family::kQuery, getAlbums(fresh, false)).status(), "success");
    // This is 1180 seconds after sign-in but only 590 after the album request, so the session is
    // still valid if time counts from last use and expired if it counts from sign-in.
    now_ += 590;
    EXPECT_NE(call(c.family, c.request(fresh), f.get()).status(), "sessionid_timed_out");
  }
}

// Text stored or given by others (here a first name added on the command line) reaches replies
// only as characters XML 1.0 allows.
TEST_F(ServiceTest, RepliesCarryOnlyCharactersXmlAllows) {
  // Two control characters that XML 1.0 forbids and one byte that is not valid UTF-8. Each is
  // expected to come back as one replacement character, U+FFFD, which is three bytes in UTF-8.
  ASSERT_EQ(service_->addAccount("zoe@example.com", "Zo\x01\x1f\xff", "secret99", false),
            AccountResult::kCreated);
  Reply r = call(Family::kLogin,
                 R"(<partner_login action="lumza_login" version="3.0"><sourceid>1</sourceid><userid>zoe@example.com</userid><password>secret99</password></partner_login>)");
  ASSERT_EQ(r.status(), "success") << r.text;
  // A control character written as a numeric reference is forbidden in XML 1.0 too, so escaping it
  // that way would not be enough.
  EXPECT_EQ(r.text.find("&#"), std::string::npos) << r.text;
  EXPECT_EQ(r.get("first_name"), "Zo\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ServiceTest, SignOutEndsTheSession) {
  std::string sid = login();
  std::string logout = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" ?><partner_login action="lumza_logout" version="3.0"><sessionid>{}</sessionid></partner_login>)", sid);
  EXPECT_EQ(call(Family::kLogin, logout).status(), "success");
  // A session that was signed out is unknown from then on, which is a different answer from the
  // timeout of an expired one. A second sign-out gets the same refusal.
  EXPECT_EQ(call(Family::kQuery, getAlbums(sid, true)).status(), "invalid_sessionid");
  EXPECT_EQ(call(Family::kLogin, logout).status(), "invalid_sessionid");
}

TEST_F(ServiceTest, AccountCreationReportsEachAccount) {
  std::string anon = anonymous();
  auto create = [&](const std::string& accounts) {
    return call(Family::kLogin, fmt::format(
        R"(<partner_login action="create_accounts" version="3.0"><sessionid>{}</sessionid><account_set>{}</account_set></partner_login>)",
        anon, accounts));
  };
  auto info = [](const char* email, const char* password) {
    return fmt::format("<account_info><email>{}</email><first_name>Cy</first_name><password>{}</password><get_notifications>true</get_notifications></account_info>", email, password);
  };
  struct Case {
    const char* email;
    const char* password;
    const char* overall;
    const char* account;
  };
  // The order matters, because the first case creates the account that the next two collide with.
  // The third differs only in letter case and must still count as a duplicate. A single refused
  // account is enough to turn the overall status into sub_error.
  const Case cases[] = {
      {"cy@example.com", "longenough", "success", "success"},
      {"cy@example.com", "longenough", "sub_error", "duplicate_account"},
      {"CY@EXAMPLE.COM", "otherpass", "sub_error", "duplicate_account"},
      {"ann@example.com", "longenough", "sub_error", "duplicate_account"},
      {"not-an-address", "longenough", "sub_error", "invalid_email"},
      {"dee@example.com", "short", "sub_error", "password_too_short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    Reply r = create(info(c.email, c.password));
    EXPECT_EQ(r.status(), c.overall);
    // The path keeps the account's own status apart from the overall one, which sits directly
    // under the root.
    auto st = r.doc.select_node("//account_status/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(std::string(st.node().text().get()), c.account);
  }
  // The new account can sign in with its first password, so the later duplicate requests, one of
  // them with "otherpass", did not change it.
  login("cy@example.com", "longenough");
  EXPECT_EQ(create("").status(), "invalid_post");
}

// Each created account costs a password hash: a request creates at most 10 accounts (more are
// refused before any is made) and a session at most 20 (later ones are reported one by one).
TEST_F(ServiceTest, AccountCreationIsBoundedPerRequestAndPerSession) {
  constexpr int kPerRequest = 10, kPerSession = 20;
  auto info = [](const std::string& email, const char* password = "longenough") {
    return fmt::format("<account_info><email>{}</email><first_name>N</first_name><password>{}</password><get_notifications>false</get_notifications></account_info>", email, password);
  };
  auto create = [&](const std::string& session, const std::string& accounts) {
    return call(Family::kLogin, fmt::format(
        R"(<partner_login action="create_accounts" version="3.0"><sessionid>{}</sessionid><account_set>{}</account_set></partner_login>)",
        session, accounts));
  };
  const std::string anon = anonymous();
  std::string tooMany;
  // The loop runs up to and including the limit, which makes 11 accounts, one too many.
  for (int i = 0; i <= kPerRequest; ++i) tooMany += info(fmt::format("many{}@example.com", i));
  Reply refused = create(anon, tooMany);
  EXPECT_EQ(refused.status(), "max_size_exceeded");
  EXPECT_NE(refused.get("message").find(std::to_string(kPerRequest)), std::string::npos);
  // many0 would be acceptable on its own, so its absence shows that the request is counted before
  // any account is made.
  EXPECT_FALSE(store_->findAccount("many0@example.com")) << "nothing is created";

  // Refusals for a bad address, a short password or a duplicate use up nothing.
  EXPECT_EQ(create(anon, info("ann@example.com") + info("bad address") + info("x@example.com", "s")).status(),
            "sub_error");
  int made = 0;
  while (made < kPerSession) {
    std::string batch;
    // Fills the session's allowance in full requests: s0 to s9, then s10 to s19. The second bound
    // stops a batch from going past 20. All must succeed, which fails if one of the three refusals
    // above had used up a place.
    for (int i = 0; i < kPerRequest && made + i < kPerSession; ++i) {
      batch += info(fmt::format("s{}@example.com", made + i));
    }
    Reply r = create(anon, batch);
    ASSERT_EQ(r.status(), "success") << r.text;
    made += static_cast<int>(r.doc.select_nodes("//account_status").size());
  }
  // With the allowance gone, a new address is refused for the limit, but a known one is still
  // reported as a duplicate. The duplicate check therefore comes before a place is taken.
  Reply over = create(anon, info("last@example.com") + info("ann@example.com"));
  EXPECT_EQ(over.status(), "sub_error");
  auto statuses = over.doc.select_nodes("//account_status/status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_STREQ(statuses[0].node().text().get(), "max_size_exceeded");
  EXPECT_STREQ(statuses[1].node().text().get(), "duplicate_account");
  EXPECT_FALSE(store_->findAccount("last@example.com"));
  EXPECT_EQ(create(anonymous(), info("last@example.com")).status(), "success")
      << "the limit is per session";
}

// Each anonymous session may create accounts (each a password hash): one client address opens
// at most 20 within 10 minutes, however fast it asks, while other addresses are not held back.
TEST_F(ServiceTest, AnonymousSessionsAreBoundedPerClientAddress) {
  const std::string request =
      R"(<partner_login action="anonymous_login" version="3.0"><sourceid>1</sourceid></partner_login>)";
  // Calls handle() directly because the client address is its last argument, which call() leaves
  // out.
  auto signIn = [&](const std::string& address) {
    Reply r;
    r.text = service_->handle(Family::kLogin, request, nullptr, kBase, address);
    EXPECT_TRUE(r.doc.load_string(r.text.c_str())) << r.text;
    return r;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(signIn("192.0.2.1").status(), "success") << i;
  for (int i = 0; i < 3; ++i) {
    Reply refused = signIn("192.0.2.1");
    EXPECT_EQ(refused.status(), "max_size_exceeded");
    EXPECT_EQ(refused.get("anon_sessionid"), "<none>");
  }
  EXPECT_EQ(signIn("192.0.2.2").status(), "success");
  EXPECT_EQ(signIn("2001:db8::1").status(), "success");
  // All 20 sign-ins happened at the same clock value. At 599 seconds they still fill the window,
  // and after two more, at 601, they have all left it together.
  now_ += 599;
  EXPECT_EQ(signIn("192.0.2.1").status(), "max_size_exceeded") << "still within the window";
  now_ += 2;
  EXPECT_EQ(signIn("192.0.2.1").status(), "success") << "the oldest have left the window";
}

TEST_F(ServiceTest, RequestsThatCannotBeDispatchedAreRefused) {
  std::string sid = login();
  struct Case {
    const char* label;
    Family family;
    std::string xml;
    const char* status;
  };
  // Apart from the fault under test, the cases that use sid would succeed. A duplicate attribute
  // and a second root must be refused explicitly, since a lenient parser such as pugixml accepts
  // both. A known action that is not offered gives not_implemented, while an unknown name gives
  // invalid_action. The case without a version has a bogus session id, so the version is checked
  // first.
  const Case cases[] = {
      {"malformed XML", Family::kLogin, "<partner_login action=\"lumza_login\" version=\"3.0\"><userid>", "invalid_xml"},
      {"not XML at all", Family::kQuery, "\x01\x02 binary", "invalid_xml"},
      {"empty document", Family::kQuery, "", "invalid_xml"},
      {"duplicate attribute", Family::kQuery,
       fmt::format(R"(<partner_query action="get_albums" version="2.0" version="3.0"><sessionid>{}</sessionid></partner_query>)", sid),
       "invalid_xml"},
      {"second root element", Family::kQuery,
       getAlbums(sid, true) + R"(<partner_query action="create_album" version="3.0"/>)", "invalid_xml"},
      {"unknown action", Family::kQuery, R"(<partner_query action="drop_tables" version="3.0"/>)", "invalid_action"},
      {"action of another family", Family::kUpload, getAlbums(sid, true), "invalid_action"},
      {"known action under the wrong root", Family::kQuery, R"(<partner_login action="get_albums" version="3.0"/>)", "invalid_action"},
      {"no version", Family::kQuery, R"(<partner_query action="get_albums"><sessionid>x</sessionid></partner_query>)", "invalid_xmi_version"},
      {"old version", Family::kQuery, R"(<partner_query action="get_albums" version="2.0"/>)", "invalid_xmi_version"},
      {"catalogued action not offered", Family::kQuery, R"(<partner_query action="delete_album" version="3.0"/>)", "not_implemented"},
      {"purchase family", Family::kPurchase, R"(<partner_purchase action="get_inventory" version="3.0"/>)", "not_implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = call(c.family, c.xml);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_NE(r.get("message"), "<none>");
  }
  // The same request was refused above when sent to the upload family, so the family limits the
  // actions and kAny lifts that limit.
  EXPECT_EQ(call(Family::kAny, getAlbums(sid, true)).status(), "success")
      << "the generic address takes every action";
}

TEST_F(ServiceTest, AlbumListShowsSampleAndHidesEmptyAlbumsUnlessAsked) {
  std::string sid = login();
  Reply created = call(Family::kQuery, createAlbum(sid, "Beach &amp; dunes"));
  ASSERT_EQ(created.status(), "success");
  std::string id = created.get("collectionid");

  // Reduces the list to "title|sample" strings in reply order, so one comparison covers content,
  // order and count.
  auto titles = [&](bool includeEmpty) {
    Reply r = call(Family::kQuery, getAlbums(sid, includeEmpty));
    EXPECT_EQ(r.status(), "success");
    std::vector<std::string> out;
    for (auto a : r.doc.select_nodes("//album_set/album")) {
      out.push_back(fmt::format("{}|{}", a.node().child("title").text().get(),
                                a.node().child("sample").text().get()));
    }
    return out;
  };
  // The new album has no photos and stays hidden, while the sample album is listed whether or not
  // empty albums are asked for.
  EXPECT_EQ(titles(false), std::vector<std::string>{"Sample Album|true"});
  EXPECT_EQ(titles(true), (std::vector<std::string>{"Sample Album|true", "Beach & dunes|false"}));

  Reply r = call(Family::kQuery, getAlbums(sid, true));
  // Finds the album by the id that create_album returned, so the check does not depend on its
  // position in the list.
  auto album = r.doc.select_node(fmt::format("//album[collectionid='{}']", id).c_str()).node();
  ASSERT_TRUE(album);
  EXPECT_STREQ(album.child("description").text().get(), "About it");
  EXPECT_STREQ(album.select_node("date/month").node().text().get(), "7");
  EXPECT_STREQ(album.select_node("date/day").node().text().get(), "4");
  EXPECT_STREQ(album.select_node("date/year").node().text().get(), "2009");
  std::string click = album.child("click_url").text().get();
  // The address ends in the album's guid, not in the numeric collection id that requests use.
  EXPECT_EQ(click, kBase + "/album/" + album.child("guid").text().get());

  std::string bobs = login("bob@example.com", "hunter22");
  Reply other = call(Family::kQuery, getAlbums(bobs, true));
  EXPECT_EQ(other.doc.select_nodes("//album").size(), 1u) << "albums are per account";
}

TEST_F(ServiceTest, UploadStoresTheFileUnderAGeneratedName) {
  std::string sid = login();
  // The length is given because the data contains zero bytes, at the first of which a plain C
  // string would end. The width and height checked below are not in the request, so they must come
  // from these bytes.
  const std::string bytes = std::string("\xff\xd8\xff\xc0\x00\x11\x08\x00\x30\x00\x40\x03", 12) + "rest";
  auto f = file(bytes, "../../etc/passwd");
  Reply first = call(Family::kUpload,
                     upload(sid, "0", "image/jpeg",
                            "<collection_name>Trip</collection_name><collection_description>Two weeks</collection_description> <collection_date><month>3</month><day>9</day><year>2010</year></collection_date>"),
                     f.get());
  ASSERT_EQ(first.status(), "success") << first.text;
  std::string collection = first.get("collectionid");
  auto album = store_->findAlbum(std::stoll(collection));
  ASSERT_TRUE(album);
  EXPECT_EQ(album->title, "Trip");
  EXPECT_EQ(album->description, "Two weeks");
  EXPECT_EQ(album->year, 2010);
  EXPECT_EQ(album->month, 3);

  auto photos = store_->listPhotos(album->id);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(std::to_string(photos[0].id), first.get("photoid"));
  EXPECT_EQ(photos[0].caption, "Sun & sea");
  EXPECT_TRUE(photos[0].favorite);
  // The client's name is kept word for word as data. The next path check shows that it does not
  // decide where the file is stored.
  EXPECT_EQ(photos[0].originalName, "../../etc/passwd");
  EXPECT_EQ(photos[0].width, 64);
  EXPECT_EQ(photos[0].height, 48);
  auto stored = service_->photoPath(photos[0]);
  EXPECT_EQ(stored.parent_path(), dir_ / "photos");
  std::ifstream in(stored, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), bytes);
  // f is still in scope here, so the empty folder shows that the service itself took the file out,
  // not the cleanup of UploadedFile.
  EXPECT_EQ(filesIn(service_->tempDir()), 0u);

  auto g = file("second");
  // Sending back the returned collection id adds to the same album and makes no new one. The two
  // photos must still get different ids.
  Reply second = call(Family::kUpload, upload(sid, collection), g.get());
  ASSERT_EQ(second.status(), "success");
  EXPECT_EQ(second.get("collectionid"), collection);
  EXPECT_NE(second.get("photoid"), first.get("photoid"));
  EXPECT_EQ(store_->listPhotos(album->id).size(), 2u);

  auto h = file("no date");
  Reply undated = call(Family::kUpload,
                       upload(sid, "0", "image/jpeg", "<collection_name></collection_name><collection_description></collection_description> "),
                       h.get());
  ASSERT_EQ(undated.status(), "success");
  auto today = store_->findAlbum(std::stoll(undated.get("collectionid")));
  // An empty collection name is accepted for a new album and replaced by a default title.
  EXPECT_EQ(today->title, "Untitled");
  EXPECT_EQ(today->year, 2023) << "a new album without a date is dated today (test clock)";
}

TEST_F(ServiceTest, RefusedUploadsStoreNothing) {
  std::string sid = login();
  std::string bobs = login("bob@example.com", "hunter22");
  std::string bobAlbum = call(Family::kQuery, createAlbum(bobs, "Bob's")).get("collectionid");
  // Account 1 is Ann, the first one added in SetUp. She has no album yet but the sample, so the
  // front entry is that one.
  std::string sample = std::to_string(store_->listAlbums(1).front().id);
  ASSERT_TRUE(store_->listAlbums(1).front().sample);

  struct Case {
    const char* label;
    std::string xml;
    std::string bytes;  // "<none>": no file part
    // Copied to the flag on UploadedFile. The case that sets it sends only two bytes, so the flag
    // alone must cause the refusal, whatever the size.
    bool tooLarge;
    const char* status;
  };
  // A missing file part and an empty file are told apart. Another account's album gets the same
  // answer as one that does not exist, so the reply does not give its existence away. "1 OR 1=1"
  // begins with a valid number and must be refused as a whole, not read as 1.
  const Case cases[] = {
      {"no file part", upload(sid, "0"), "<none>", false, "invalid_post"},
      {"empty file", upload(sid, "0"), "", false, "upload_error"},
      {"oversized file", upload(sid, "0"), "xx", true, "max_size_exceeded"},
      {"movie over the limit", upload(sid, "0", "video/quicktime"), std::string(101, 'm'), false, "max_size_exceeded"},
      {"unknown file type", upload(sid, "0", "application/x-sh"), "#!/bin/sh", false, "invalid_filetype"},
      {"sample album", upload(sid, sample), "x", false, "invalid_upload_to_sample"},
      {"someone else's album", upload(sid, bobAlbum), "x", false, "invalid_collectionid"},
      {"missing album", upload(sid, "999999"), "x", false, "invalid_collectionid"},
      {"empty collection id", upload(sid, ""), "x", false, "invalid_collectionid"},
      {"non-numeric collection id", upload(sid, "1 OR 1=1"), "x", false, "invalid_collectionid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<UploadedFile> f;
    if (c.bytes != "<none>") {
      f = file(c.bytes);
      f->tooLarge = c.tooLarge;
    }
    EXPECT_EQ(call(Family::kUpload, c.xml, f.get()).status(), c.status);
    // The file is released before the folders are counted, because a refused upload may stay on
    // disk for as long as its UploadedFile exists.
    f.reset();
    EXPECT_EQ(filesIn(dir_ / "photos"), 0u);
    EXPECT_EQ(filesIn(service_->tempDir()), 0u);
  }
  EXPECT_EQ(store_->listAlbums(1).size(), 1u) << "no album was created by a refused upload";
}

TEST_F(ServiceTest, LocatorAndClientConfigServeSupportedLocalesOnly) {
  auto locate = [&](const char* lang, const char* country) {
    return call(Family::kLocator, fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" ?><service_locator action="list_services" version="3.0"><sourceid>276819032681</sourceid><families>all</families><locale><language>{}</language><country>{}</country></locale></service_locator>)",
        lang, country));
  };
  auto config = [&](const char* lang, const char* country) {
    return call(Family::kQuery, fmt::format(
        R"(<?xml version="1.0" ?> <partner_query action="get_client_config" version="3.0"><sourceid>276819032681</sourceid> <locale><language>{}</language><country>{}</country><variant></variant> </locale></partner_query>)",
        lang, country));
  };
  struct Case {
    const char* lang;
    const char* country;
    const char* locator;
    const char* config;
  };
  // Language and country are matched as a pair: "fr" with "US" is refused although each occurs in
  // a configured locale. The locator names the missing half, while the client configuration
  // answers locale_not_supported in both cases.
  const Case cases[] = {
      {"en", "US", "success", "success"},
      {"fr", "FR", "success", "success"},
      {"fr", "US", "locale_not_supported", "locale_not_supported"},
      {"", "US", "invalid_lang", "locale_not_supported"},
      {"en", "", "invalid_country", "locale_not_supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}_{}", c.lang, c.country));
    EXPECT_EQ(locate(c.lang, c.country).status(), c.locator);
    EXPECT_EQ(config(c.lang, c.country).status(), c.config);
  }

  Reply r = locate("en", "US");
  std::map<std::string, std::string> uris;
  for (auto s : r.doc.select_nodes("//sites/site/services/service")) {
    auto n = s.node();
    EXPECT_STREQ(n.attribute("status").value(), "live");
    // The key joins family and type, since neither identifies a service alone. "xmi/login" and
    // "web/home" are examples.
    uris[fmt::format("{}/{}", n.attribute("family").value(), n.attribute("type").value())] =
        n.child("uri").text().get();
  }
  const std::pair<const char*, std::string> expected[] = {
      {"xmi/login", kBase + "/xmi/login"},       {"xmi/query", kBase + "/xmi/query"},
      {"xmi/upload", kBase + "/xmi/upload"},     {"xmi/config", kBase + "/xmi/config"},
      {"xmi/purchase", kBase + "/xmi/purchase"}, {"xmi/smart_transfer", kBase + "/xmi/smart_transfer"},
      {"xmi/not_specified", kBase + "/xmi"},     {"web/home", kBase + "/home"},
      {"web/tos", kBase + "/tos"},               {"web/forgot_pass", kBase + "/forgot_password"},
      {"web/premium_intro", kBase + "/premium_intro"}, {"web/nmi", kBase + "/pages/nmi"},
      {"web/gen_val_prop", kBase + "/pages/gen_val_prop"},
      {"web/email_val_prop", kBase + "/pages/email_val_prop"},
      {"web/pub_val_prop", kBase + "/pages/pub_val_prop"},
      {"web/returning_member", kBase + "/pages/returning_member"},
  };
  // Looking up a missing key inserts an empty string, so an absent service fails the comparison
  // and is named in the message. Services beyond the expected ones are not checked.
  for (const auto& [key, uri] : expected) EXPECT_EQ(uris[key], uri) << key;

  Reply cfg = config("en", "US");
  // The value is maxVideoSize from SetUp, so the client learns the same limit that uploads are
  // held to.
  auto size = cfg.doc.select_node("//property_set/property[name='max_video_size']/value");
  ASSERT_TRUE(size);
  EXPECT_STREQ(size.node().text().get(), "100");
  EXPECT_TRUE(cfg.doc.select_node("//feature_set/feature[name='movie_upload']/support_level"));
}

TEST_F(ServiceTest, UserAddressesArePersonalWithASessionAndGenericWithASource) {
  std::string sid = login();
  const std::string types =
      "<url_type>creative_landing</url_type><url_type>my_projects</url_type><url_type>gallery_home</url_type>"
      "<url_type>my_account</url_type><url_type>favorite_landing</url_type><url_type>sych_val_prop</url_type>"
      "<url_type>create_val_prop</url_type><url_type>friends_albums</url_type><url_type>creative_embed</url_type>";
  auto ask = [&](const std::string& session, const std::string& source) {
    return call(Family::kConfig, fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" ?><partner_config action="get_user_urls" version="3.0"><sessionid>{}</sessionid><sourceid>{}</sourceid><url_types>{}</url_types></partner_config>)",
        session, source, types));
  };
  auto urls = [](const Reply& r) {
    std::map<std::string, std::string> out;
    for (auto u : r.doc.select_nodes("//urls/url")) {
      out[u.node().child("type").text().get()] = u.node().child("value").text().get();
    }
    return out;
  };
  Reply personal = ask(sid, "");
  ASSERT_EQ(personal.status(), "success");
  auto p = urls(personal);
  // Nine types are asked for and the map is keyed by type, so nine entries mean that each came
  // back, with no duplicate hiding a missing one.
  EXPECT_EQ(p.size(), 9u);
  // Personal addresses contain the account's gallery key, not its email address or number.
  std::string key = store_->findAccount("ann@example.com")->galleryKey;
  EXPECT_EQ(p["gallery_home"], kBase + "/u/" + key + "/gallery_home");

  Reply generic = ask("", "276819032681");
  ASSERT_EQ(generic.status(), "success");
  auto g = urls(generic);
  EXPECT_EQ(g.size(), 9u);
  EXPECT_EQ(g["friends_albums"], kBase + "/pages/friends_albums");

  // With neither a session nor a source the source id is reported, because an empty session id
  // only means that the generic form is wanted.
  EXPECT_EQ(ask("", "").status(), "invalid_sourceid");
}

// A data folder whose sessions table predates the count of accounts created per session gets
// the column when opened, and its sessions keep working.
TEST(StoreUpgrade, OldSessionsTableGetsTheAccountCount) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gallery-store-{}", std::random_device{}());
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "gallery.sqlite").c_str(), &db), SQLITE_OK);
  // The older table is written with plain SQLite, since Store would create the current one. The
  // row is a session without an account, last used at time 1.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE sessions (id TEXT PRIMARY KEY, account_id INTEGER, "
                         "created INTEGER NOT NULL, last_used INTEGER NOT NULL);"
                         "INSERT INTO sessions VALUES ('old', NULL, 1, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    // The block closes this store before the file is opened again, so the later check reads what
    // was saved and not what was held in memory.
    Store store(dir);
    EXPECT_EQ(store.useSession("old", 2, 600).check, SessionCheck::kValid);
    // With a limit of 1 the first slot is granted and the second refused, so the added column must
    // start at zero for old rows. An unknown session gets no slot.
    EXPECT_TRUE(store.takeAccountSlot("old", 1));
    EXPECT_FALSE(store.takeAccountSlot("old", 1));
    EXPECT_FALSE(store.takeAccountSlot("unknown", 1));
  }
  Store again(dir);
  EXPECT_FALSE(again.takeAccountSlot("old", 1)) << "the count is kept";
  fs::remove_all(dir);
}


// A database made before uploads were hashed opens with its photos kept (their hash unknown), and
// takes the hashes of new ones.
TEST(StoreUpgrade, OldPhotosTableGetsTheHashColumn) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gallery-store-{}", std::random_device{}());
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "gallery.sqlite").c_str(), &db), SQLITE_OK);
  // The photos table has no column for the hash. The inserted photo belongs to album 1, where the
  // new one is added too, so both appear in the final listing.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE albums (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, "
                         "title TEXT NOT NULL, description TEXT NOT NULL, month INTEGER NOT NULL, "
                         "day INTEGER NOT NULL, year INTEGER NOT NULL, sample INTEGER NOT NULL, "
                         "guid TEXT NOT NULL UNIQUE, created INTEGER NOT NULL);"
                         "CREATE TABLE photos (id INTEGER PRIMARY KEY, album_id INTEGER NOT NULL, "
                         "caption TEXT NOT NULL, file_type TEXT NOT NULL, original_name TEXT NOT NULL, "
                         "stored_name TEXT NOT NULL UNIQUE, upload_source TEXT NOT NULL, "
                         "favorite INTEGER NOT NULL, size INTEGER NOT NULL, width INTEGER NOT NULL, "
                         "height INTEGER NOT NULL, created INTEGER NOT NULL);"
                         "INSERT INTO albums VALUES (1, 1, 'A', '', 1, 1, 2009, 0, 'g', 1);"
                         "INSERT INTO photos VALUES (1, 1, 'old', 'image/jpeg', 'o.jpg', 's1', 'x', "
                         "0, 3, 0, 0, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    Store store(dir);
    auto old = store.findPhoto(1);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->caption, "old");
    // An empty string stands for an unknown hash, so code that compares hashes must not treat two
    // empty ones as equal files.
    EXPECT_EQ(old->sha256, "");
    Photo added;
    added.albumId = 1;
    added.fileType = "image/jpeg";
    added.storedName = "s2";
    // 64 characters is the length of a SHA-256 hash in hexadecimal.
    added.sha256 = std::string(64, 'a');
    const std::int64_t id = store.addPhoto(added, 2);
    ASSERT_EQ(store.findPhoto(id)->sha256, std::string(64, 'a'));
  }
  // The second opening finds the column already there and must leave the table alone. Both the old
  // photo and the new one are still listed.
  Store again(dir);
  EXPECT_EQ(again.listPhotos(1).size(), 2u);
  fs::remove_all(dir);
}
}  // namespace
}  // namespace gallery
