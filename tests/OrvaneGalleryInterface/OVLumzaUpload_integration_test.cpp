// The protocol client against a real gallery-service process on loopback: locator, sign-in and
// sign-out, anonymous sign-in and account creation, album list, batch uploads (new album,
// item-limited failure, stop, expired session), user URLs and client configuration.
//
// Each fixture starts its own server on 127.0.0.1 port 0 with a fresh data folder, reads the
// locator address it prints, and scripts faults through the server's test interface.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "Platform/RunLoop.h"
#include "support/GalleryServiceProcess.h"

namespace fs = std::filesystem;
using ovtest::GalleryServiceProcess;

namespace {

// Runs the loop until the client has nothing pending and the loop nothing queued or due, so that a
// check for a second report looks after everything that could have come.
bool runUntilSettled(const OVLumzaUpload& client, double seconds = 10) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  loop.runFor(seconds, [&] { return !client.postIsPending() && loop.isIdle(); });
  return !client.postIsPending() && loop.isIdle();
}

std::string base64Decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A plain HTTP exchange (not through the client under test).
struct HttpResult {
  long status = 0;
  std::string body;
};
HttpResult httpRequest(const std::string& url, const std::optional<std::string>& postJson) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* user) -> size_t {
                     static_cast<std::string*>(user)->append(data, size * n);
                     return size * n;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_slist* headers = nullptr;
  if (postJson) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postJson->c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

class RecordingHandler : public OVLumzaCallbackHandler {
 public:
  struct Progress {
    int32_t percent;
    bool done;
    OVUploadItemRef which;
    OVUploadItemRef next;
  };
  std::vector<std::pair<int32_t, int32_t>> completions;
  std::vector<Progress> progress;
  int stopAfterItem = 0;  // answer "stop" to this progress call (1-based); 0: always go on
  std::function<void(size_t)> onProgress;  // run inside the n-th progress call (1-based)

  void completeOperation(int32_t operation, int32_t status) override {
    completions.emplace_back(operation, status);
  }
  bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& which,
                       const OVUploadItemRef& next) override {
    progress.push_back({percent, done, which, next});
    if (onProgress) onProgress(progress.size());
    return stopAfterItem == 0 || static_cast<int>(progress.size()) != stopAfterItem;
  }
};

constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "correct horse";

class GalleryClientIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GalleryServiceProcess::available()) {
      GTEST_SKIP() << "gallery-service is not built (" << GalleryServiceProcess::binary() << ")";
    }
    char templ[] = "/tmp/ov-gallery-it-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    // The client's preferences and dump folder live in the fixture's folder; loopback never
    // goes through a proxy.
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    server_ = std::make_unique<GalleryServiceProcess>();
    ASSERT_TRUE(server_->started()) << server_->error();
    client_ = std::make_unique<OVLumzaUpload>();
    ASSERT_EQ(client_->setCallback(&handler_), 0);
    ASSERT_EQ(client_->setPartnerID("ov-integration"), 0);
    ASSERT_EQ(client_->setUploadSource("OVIntegrationTest"), 0);
  }

  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->stop();
      // A sanitizer build of the server reports its faults in its output.
      EXPECT_EQ(server_->sanitizerReport(), "");
    }
    server_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Runs the loop until the handler has `n` completions or 30 s have passed.
  bool waitForCompletions(size_t n) {
    Platform::RunLoop::current().runFor(30, [&] { return handler_.completions.size() >= n; });
    return handler_.completions.size() >= n;
  }

  // Issues one request and waits for its single report; the status reported.
  int32_t complete(int32_t started, int32_t expectedState) {
    EXPECT_EQ(started, 0) << "request refused";
    if (started != 0) return started;
    const size_t before = handler_.completions.size();
    EXPECT_TRUE(waitForCompletions(before + 1)) << "no report";
    if (handler_.completions.size() <= before) return -1;
    EXPECT_EQ(handler_.completions[before].first, expectedState);
    return handler_.completions[before].second;
  }

  // The URL dictionary as the locator hands it out; leaves the client set up with it.
  void locate() {
    OVURLDictionary seed = {
        {kPartnerServiceLocatorXMI_URLString_KEY, server_->baseUrl() + "/xmi/locator"},
        {kPartnerLoginXMI_URLString, "http://127.0.0.1:9/unset"},
        {kPartnerQueryXMI_URLString, "http://127.0.0.1:9/unset"},
        {kPartnerUploadXMI_URLString, "http://127.0.0.1:9/unset"},
    };
    ASSERT_EQ(client_->setURLStrings(&seed), 0);
    ASSERT_EQ(complete(client_->locateServiceForLanguage("en", "US"), 12), 0);
  }

  void signIn() {
    const auto added = server_->addAccount(kEmail, kPassword);
    ASSERT_EQ(added.exitCode, 0) << added.output;
    locate();
    ASSERT_EQ(complete(client_->userLogin(kEmail, kPassword), 1), 0);
    ASSERT_TRUE(client_->loggedIn());
  }

  // Whether the server serves its test interface (builds without OV_TEST_HOOKS answer 403).
  bool scriptingEnabled() { return server_->scriptingEnabled(); }
  // Queues scripted replies on the server.
  void script(const nlohmann::json& entries) {
    const auto r = server_->script(entries.dump());
    ASSERT_TRUE(r.ok()) << r.status << " " << r.body;
  }
  // Makes every session on the server time out, as if unused for too long.
  void expireSessions() {
    const auto r = server_->expireSessions();
    ASSERT_TRUE(r.ok()) << r.status << " " << r.body;
  }
  // The last `n` requests the server received.
  nlohmann::json recorded(int n) {
    const std::string text = server_->recorded(n);
    EXPECT_FALSE(text.empty()) << "no request list from the server";
    return nlohmann::json::parse(text, nullptr, false);
  }

  // `count` upload items with small picture files; an empty file where `emptyAt` says.
  OVUploadItemList makeItems(int count, std::set<int> emptyAt = {}) {
    OVUploadItemList items;
    for (int i = 1; i <= count; ++i) {
      const fs::path path = root_ / ("item" + std::to_string(i) + ".jpg");
      std::ofstream out(path, std::ios::binary);
      if (!emptyAt.count(i)) {
        std::string bytes = "\xFF\xD8\xFF\xE0";
        bytes += std::string(1000 + static_cast<size_t>(i) * 37, static_cast<char>('a' + i));
        bytes += "\xFF\xD9";
        out << bytes;
      }
      auto item = std::make_shared<OVUploadItem>();
      item->imagePath = path.string();
      item->caption = "caption " + std::to_string(i);
      items.push_back(item);
    }
    return items;
  }

  OVAlbumList albums() {
    auto list = std::make_shared<OVAlbumList>();
    EXPECT_EQ(complete(client_->getAlbums(list, true), 6), 0);
    return *list;
  }

  // Photo files the server has stored.
  size_t storedPhotoCount() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(server_->dataDir()) / "photos", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  fs::path root_;
  std::unique_ptr<GalleryServiceProcess> server_;
  std::unique_ptr<OVLumzaUpload> client_;
  RecordingHandler handler_;
};

TEST_F(GalleryClientIntegration, LocatorFillsTheAddressesOfEveryFamily) {
  locate();
  const auto urls = client_->getURLStrings();
  ASSERT_TRUE(urls.has_value());
  const std::string base = server_->baseUrl();
  const std::pair<const char*, std::string> expected[] = {
      {kPartnerLoginXMI_URLString, base + "/xmi/login"},
      {kPartnerQueryXMI_URLString, base + "/xmi/query"},
      {kPartnerUploadXMI_URLString, base + "/xmi/upload"},
      {kPartnerConfigXMI_URLString, base + "/xmi/config"},
      {kHome_URLStringKey, base + "/home"},
      {kTOS_URLStringKey, base + "/tos"},
      {kForgotPasswordURL, base + "/forgot_password"},
  };
  for (const auto& [key, url] : expected) {
    ASSERT_TRUE(urls->count(key)) << key;
    EXPECT_EQ(urls->at(key), url) << key;
  }
  EXPECT_EQ(handler_.completions.size(), 1u);
}

TEST_F(GalleryClientIntegration, MovedLocatorIsAskedAgainAtItsNewAddress) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  const std::string moved = server_->baseUrl() + "/xmi/locator";
  // The first locator request is sent to the generic address and told to go elsewhere.
  OVURLDictionary seed = {
      {kPartnerServiceLocatorXMI_URLString_KEY, server_->baseUrl() + "/xmi"},
      {kPartnerLoginXMI_URLString, "http://127.0.0.1:9/unset"},
      {kPartnerQueryXMI_URLString, "http://127.0.0.1:9/unset"},
      {kPartnerUploadXMI_URLString, "http://127.0.0.1:9/unset"},
  };
  ASSERT_EQ(client_->setURLStrings(&seed), 0);
  script(nlohmann::json::array(
      {{{"action", "list_services"}, {"status", "locator_moved"}, {"message", moved}}}));
  ASSERT_EQ(complete(client_->locateServiceForLanguage("en", "US"), 12), 0);
  // One report for both exchanges, and the new locator address kept.
  ASSERT_TRUE(runUntilSettled(*client_));
  EXPECT_EQ(handler_.completions.size(), 1u);
  const auto urls = client_->getURLStrings();
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->at(kPartnerServiceLocatorXMI_URLString_KEY), moved);
  EXPECT_EQ(urls->at(kPartnerLoginXMI_URLString), server_->baseUrl() + "/xmi/login");
  const nlohmann::json requests = recorded(2);
  ASSERT_TRUE(requests.is_array());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/xmi");
  EXPECT_EQ(requests[1]["path"], "/xmi/locator");
}

TEST_F(GalleryClientIntegration, MovedLocatorWithoutAnAddressReports43) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  locate();
  script(nlohmann::json::array({{{"action", "list_services"}, {"status", "locator_moved"}}}));
  EXPECT_EQ(complete(client_->locateServiceForLanguage("en", "US"), 12), 43);
  ASSERT_TRUE(runUntilSettled(*client_));
  EXPECT_EQ(handler_.completions.size(), 2u);
}

TEST_F(GalleryClientIntegration, SignInAndSignOut) {
  const auto added = server_->addAccount(kEmail, kPassword);
  ASSERT_EQ(added.exitCode, 0) << added.output;
  locate();
  struct LoginCase {
    std::string user;
    std::string password;
    int32_t status;
  };
  const LoginCase cases[] = {
      {kEmail, "wrong password", 31},
      {"nobody@example.test", kPassword, 30},
      {kEmail, kPassword, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(client_->userLogin(c.user, c.password), 1), c.status) << c.user;
    EXPECT_EQ(client_->loggedIn(), c.status == 0) << c.user;
  }
  // A session works for a request that needs one, and is gone after sign-out.
  EXPECT_EQ(albums().size(), 0u);
  EXPECT_EQ(complete(client_->userLogout(), 2), 0);
  EXPECT_FALSE(client_->loggedIn());
  // Signing out again sends nothing; the service refuses a request without the session.
  EXPECT_EQ(client_->userLogout(), eUploadNotLoggedIn);
  auto list = std::make_shared<OVAlbumList>();
  EXPECT_EQ(complete(client_->getAlbums(list, true), 6), 60);
}

TEST_F(GalleryClientIntegration, AnonymousSignInThenAccountCreationAndDuplicate) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  locate();
  ASSERT_EQ(complete(client_->anonymousLogin(), 3), 0);
  EXPECT_TRUE(client_->loggedIn());
  EXPECT_EQ(complete(client_->createAccount(std::string("new@example.test"), std::string("Ada"),
                                            std::string("long enough"), false),
                     4),
            0);
  // The same address again: the service answers "sub_error" whose account status says
  // "duplicate_account".
  EXPECT_EQ(complete(client_->createAccount(std::string("new@example.test"), std::string("Ada"),
                                            std::string("long enough"), false),
                     4),
            34);
  const nlohmann::json requests = recorded(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["action"], "create_accounts");
  // The new account can sign in.
  EXPECT_EQ(complete(client_->userLogin(std::string("new@example.test"),
                                        std::string("long enough")),
                     1),
            0);
}

TEST_F(GalleryClientIntegration, BatchIntoNewAlbumSendsLaterItemsToTheReturnedCollection) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  signIn();
  const OVUploadItemList items = makeItems(3);
  OVAlbumDetails details;
  details.title = "Summer \xC3\xA9t\xC3\xA9 & friends";
  details.description = "three items";
  details.date = OVCalendarDate{2026, 7, 14};
  ASSERT_EQ(complete(client_->createAlbum(details, items), 8), 0);

  ASSERT_EQ(handler_.progress.size(), 3u);
  const int32_t percents[] = {33, 66, 100};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handler_.progress[i].percent, percents[i]);
    EXPECT_EQ(handler_.progress[i].done, i == 2);
    EXPECT_EQ(handler_.progress[i].which, items[i]);
    EXPECT_EQ(handler_.progress[i].next, i < 2 ? items[i + 1] : nullptr);
    EXPECT_EQ(items[i]->uploadOK, true);
    EXPECT_EQ(items[i]->imageSize, fs::file_size(*items[i]->imagePath));
    EXPECT_FALSE(items[i]->nonFatalError.has_value());
  }
  // The first request asks for a new album; the later ones name the collection it returned.
  const std::string collection = client_->getRecentAlbumID();
  ASSERT_FALSE(collection.empty());
  const nlohmann::json requests = recorded(3);
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i]["action"], "upload_photo");
    const std::string body = base64Decode(requests[i]["body_base64"].get<std::string>());
    const bool first = i == 0;
    EXPECT_EQ(body.find("<collectionid>0</collectionid>") != std::string::npos, first) << body;
    EXPECT_EQ(body.find("<collection_name>") != std::string::npos, first) << body;
    EXPECT_EQ(body.find("<collectionid>" + collection + "</collectionid>") != std::string::npos,
              !first)
        << body;
    EXPECT_NE(body.find("caption " + std::to_string(i + 1)), std::string::npos) << body;
  }
  // One album, holding all three items, with the title read back as UTF-8.
  const OVAlbumList list = albums();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("collectionid"), collection);
  EXPECT_EQ(list[0].at("title"), *details.title);
  EXPECT_EQ(list[0].at("description"), *details.description);
  EXPECT_EQ(storedPhotoCount(), 3u);
}

TEST_F(GalleryClientIntegration, AlbumListCarriesEveryAlbumWithItsFields) {
  signIn();
  struct AlbumCase {
    std::string title;
    std::string description;
    OVCalendarDate date;
    int items;  // 0: made with createAlbumNamed, else by a batch of this many items
  };
  const AlbumCase cases[] = {
      {"Empty <one> & \"quoted\"", "no items yet", {2024, 2, 29}, 0},
      {"\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9", "", {1999, 12, 31}, 0},
      {"With items", "two of them", {2026, 1, 5}, 2},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    if (c.items == 0) {
      ASSERT_EQ(complete(client_->createAlbumNamed(c.title, c.description, c.date), 28), 0);
    } else {
      OVAlbumDetails details{c.title, c.description, c.date};
      ASSERT_EQ(complete(client_->createAlbum(details, makeItems(c.items)), 8), 0);
    }
    ids.push_back(client_->getRecentAlbumID());
    ASSERT_FALSE(ids.back().empty()) << c.title;
  }
  const OVAlbumList list = albums();
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    const size_t i = static_cast<size_t>(&c - cases);
    const auto found = std::find_if(list.begin(), list.end(), [&](const OVAlbumRecord& r) {
      return r.count("collectionid") && r.at("collectionid") == ids[i];
    });
    ASSERT_NE(found, list.end()) << c.title;
    const OVAlbumRecord& album = *found;
    EXPECT_EQ(album.at("title"), c.title);
    EXPECT_EQ(album.count("description") ? album.at("description") : "", c.description);
    // The date is wrapped in its own element in the reply; the record has it flat.
    EXPECT_EQ(album.at("month"), std::to_string(c.date.month)) << c.title;
    EXPECT_EQ(album.at("day"), std::to_string(c.date.day)) << c.title;
    EXPECT_EQ(album.at("year"), std::to_string(c.date.year)) << c.title;
    ASSERT_TRUE(album.count("guid")) << c.title;
    EXPECT_EQ(album.at("click_url"), server_->baseUrl() + "/album/" + album.at("guid"));
    EXPECT_EQ(album.count("thumb_url"), c.items > 0 ? 1u : 0u) << c.title;
    // The album's page is served.
    EXPECT_EQ(httpRequest(album.at("click_url"), std::nullopt).status, 200) << c.title;
  }
  // Without the empty albums only the one holding items is listed.
  auto nonEmpty = std::make_shared<OVAlbumList>();
  ASSERT_EQ(complete(client_->getAlbums(nonEmpty, false), 6), 0);
  ASSERT_EQ(nonEmpty->size(), 1u);
  EXPECT_EQ(nonEmpty->front().at("collectionid"), ids.back());
}

TEST_F(GalleryClientIntegration, ItemLimitedFailureInTheMiddleDoesNotEndTheBatch) {
  signIn();
  const OVUploadItemList items = makeItems(3, {2});  // item 2 is an empty file: "upload_error"
  OVAlbumDetails details;
  details.title = "with a bad item";
  ASSERT_EQ(complete(client_->createAlbum(details, items), 8), 0);
  ASSERT_EQ(handler_.progress.size(), 3u);
  EXPECT_EQ(items[0]->uploadOK, true);
  EXPECT_EQ(items[1]->uploadOK, false);
  EXPECT_EQ(items[1]->nonFatalError, 50u);
  EXPECT_EQ(items[1]->imageSize, 0u);
  EXPECT_EQ(items[2]->uploadOK, true);
  EXPECT_EQ(storedPhotoCount(), 2u);
}

TEST_F(GalleryClientIntegration, StopAfterSecondOfThreeItems) {
  signIn();
  const OVUploadItemList items = makeItems(3);
  handler_.stopAfterItem = 2;
  OVAlbumDetails details;
  details.title = "stopped";
  const size_t before = handler_.completions.size();
  ASSERT_EQ(complete(client_->createAlbum(details, items), 8), eUploadCancelled);
  ASSERT_TRUE(runUntilSettled(*client_));
  EXPECT_EQ(handler_.completions.size(), before + 1);  // one report for the batch
  EXPECT_EQ(handler_.progress.size(), 2u);
  EXPECT_EQ(items[1]->uploadOK, true);
  EXPECT_FALSE(items[2]->uploadOK.has_value());
  EXPECT_EQ(storedPhotoCount(), 2u);
  EXPECT_TRUE(client_->loggedIn());
}

TEST_F(GalleryClientIntegration, ExpiredSessionEndsTheBatchWith61AndClearsTheSession) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  signIn();
  const OVUploadItemList items = makeItems(3);
  // The session runs out on the server while item 1's progress is being shown.
  handler_.onProgress = [&](size_t n) {
    if (n == 1) expireSessions();
  };
  OVAlbumDetails details;
  details.title = "expiring";
  ASSERT_EQ(complete(client_->createAlbum(details, items), 8), 61);
  EXPECT_EQ(handler_.progress.size(), 1u);
  EXPECT_EQ(items[0]->uploadOK, true);
  EXPECT_FALSE(items[1]->uploadOK.has_value());
  EXPECT_FALSE(items[1]->imageSize.has_value());
  EXPECT_FALSE(items[2]->uploadOK.has_value());
  EXPECT_FALSE(client_->loggedIn());
  EXPECT_EQ(storedPhotoCount(), 1u);
}

// A dropped connection after the service has carried the upload out ("process": true: the photo
// is stored, then the connection goes). The upload rides the connection kept alive from the
// sign-in. A reset is posted again once, and the second post is stored too; a close without a
// reply is reported as 29 and not posted again.
TEST_F(GalleryClientIntegration, DroppedConnectionAfterTheUploadWasCarriedOut) {
  if (!scriptingEnabled()) GTEST_SKIP() << "gallery-service was built without its test interface";
  struct Case {
    const char* fault;
    int32_t status;
    size_t posts;
  } cases[] = {{"close", eUploadConnectionFailure, 1}, {"reset", 0, 2}};
  signIn();
  size_t stored = storedPhotoCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    script(nlohmann::json::array(
        {{{"action", "upload_photo"}, {"fault", c.fault}, {"process", true}}}));
    const OVUploadItemList items = makeItems(1);
    EXPECT_EQ(complete(client_->uploadPhoto(items[0]->imagePath, std::string("caption"), false,
                                            std::string(c.fault), std::string("d"), std::nullopt),
                       8),
              c.status);
    ASSERT_TRUE(runUntilSettled(*client_));
    const nlohmann::json requests = recorded(4);
    size_t posts = 0;
    for (const auto& r : requests) posts += r.value("action", "") == "upload_photo" ? 1 : 0;
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(storedPhotoCount(), stored + c.posts) << "each post that arrived was carried out";
    stored = storedPhotoCount();
    ASSERT_EQ(server_->resetScripts().status, 200);
  }
}

TEST_F(GalleryClientIntegration, UserURLs) {
  signIn();
  for (bool personalized : {true, false}) {
    ASSERT_EQ(complete(client_->getUserURLsPersonalized(personalized), 17), 0);
    const auto urls = client_->getUserURLStrings();
    ASSERT_TRUE(urls.has_value());
    EXPECT_FALSE(urls->empty());
    for (const auto& [type, address] : *urls) {
      EXPECT_EQ(address.rfind(server_->baseUrl(), 0), 0u) << type << " = " << address;
    }
  }
}

TEST_F(GalleryClientIntegration, ClientConfiguration) {
  locate();
  ASSERT_EQ(complete(client_->getClientConfigForLanguage("en", "US"), 30), 0);
  const auto config = client_->getClientConfigResult();
  ASSERT_TRUE(config.has_value());
  // The service hands out its movie size limit as a property.
  ASSERT_TRUE(config->count("max_video_size"));
  EXPECT_GT(std::stoll(config->at("max_video_size")), 0);
}

}  // namespace
