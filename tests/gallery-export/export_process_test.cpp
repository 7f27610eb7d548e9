// The gallery-export program against a gallery-service process on loopback: exports into a new
// and an existing album, the favorites from ratings, a wrong password, an item the service
// refuses, a session that expires mid-batch, movies over the size limit, a stop by SIGINT, and the failures that end a run before
// anything is sent.
//
// Each fixture starts its own service on 127.0.0.1 port 0, creates an account through the
// protocol, and runs the program with its own configuration, data and state folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "OVLumzaUpload.h"
#include "Platform/Bundle.h"
#include "Platform/RunLoop.h"
#include "support/GalleryServiceProcess.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "ann@example.test";
constexpr const char* kPassword = "secret99";

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Waits for one client request in the run loop.
class Waiter : public OVLumzaCallbackHandler {
 public:
  std::optional<int32_t> status;
  void completeOperation(int32_t, int32_t s) override { status = s; }
  bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override { return true; }
  int32_t wait(int32_t started) {
    if (started != 0) return started;
    Platform::RunLoop::current().runFor(30, [this] { return status.has_value(); });
    const int32_t s = status.value_or(-1);
    status.reset();
    return s;
  }
};

// One photo of the album page: its caption and whether it is marked as a favorite.
struct PagePhoto {
  std::string caption;
  bool favorite = false;
};

// Each photo is a <figure id="photo-..."> (with class="favorite" when it is one) whose
// <figcaption> holds the caption.
std::vector<PagePhoto> photosOnPage(const std::string& html) {
  std::vector<PagePhoto> photos;
  const std::string open = "<figure id=\"photo-";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const size_t tagEnd = html.find('>', at);
    if (tagEnd == std::string::npos) break;
    const std::string tag = html.substr(at, tagEnd - at);
    const size_t captionAt = html.find("<figcaption>", tagEnd);
    const size_t captionEnd = html.find("</figcaption>", captionAt);
    if (captionAt == std::string::npos || captionEnd == std::string::npos) break;
    const size_t textAt = captionAt + std::string("<figcaption>").size();
    photos.push_back({html.substr(textAt, captionEnd - textAt),
                      tag.find(" class=\"favorite\"") != std::string::npos});
  }
  return photos;
}

class GalleryExportProcess : public ::testing::Test {
 protected:
  static fs::path program() { return fs::path(OV_BIN_DIR) / "gallery-export"; }

  void SetUp() override {
    if (!fs::exists(program())) GTEST_SKIP() << "gallery-export is not built (" << program() << ")";
    service_ = std::make_unique<ovtest::GalleryServiceProcess>();
    ASSERT_TRUE(service_->started()) << service_->error();
    ASSERT_FALSE(home_.path().empty());
    createAccount();
  }

  void createAccount() {
    OVLumzaUpload client;
    const std::string base = service_->baseUrl();
    const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, base + "/xmi/login"},
                                  {kPartnerQueryXMI_URLString, base + "/xmi/query"},
                                  {kPartnerUploadXMI_URLString, base + "/xmi/upload"}};
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    (void)client.setPartnerID("276819032681");
    Waiter waiter;
    (void)client.setCallback(&waiter);
    ASSERT_EQ(waiter.wait(client.anonymousLogin()), 0);
    ASSERT_EQ(waiter.wait(client.createAccount(std::string(kEmail), std::string("Ann"), std::string(kPassword))), 0);
  }

  // A small file that the service stores as a JPEG; `bytes` 0 makes an empty one.
  std::string photo(const std::string& name, std::size_t bytes = 64) {
    const fs::path p = fs::path(home_.path()) / "photos" / name;
    fs::create_directories(p.parent_path());
    std::string content;
    if (bytes) {
      content = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(bytes, static_cast<char>(name.size())) +
                std::string("\xFF\xD9", 2);
    }
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::string itemList(const std::string& json) {
    const std::string path = home_.file("items.json");
    ovtest::writeText(path, json);
    return path;
  }

  // Runs the program with `args` after the account options (unless `withAccount` is clear) and
  // the service's locator (unless `args` names one); `password` on standard input.
  // `whileRunning` is called with the process id once the password has been written.
  RunResult run(std::vector<std::string> args, const std::string& password = kPassword,
                bool withAccount = true, const std::function<void(pid_t)>& whileRunning = {}) {
    std::vector<std::string> argv = {program().string()};
    if (withAccount) argv.insert(argv.end(), {"--account", kEmail, "--password-stdin"});
    if (std::find(args.begin(), args.end(), "--locator") == args.end()) {
      argv.insert(argv.end(), {"--locator", service_->locator()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = home_.file("out.txt");
    const std::string errPath = home_.file("err.txt");
    int in[2];
    if (::pipe(in) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", home_.file("state").c_str(), 1);
      ::setenv("HOME", home_.path().c_str(), 1);
      if (!pathPrefix_.empty()) {
        ::setenv("PATH", (pathPrefix_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")).c_str(), 1);
      }
      ::setenv("LANG", "en_US.UTF-8", 1);
      ::unsetenv("LANGUAGE");
      ::unsetenv("LC_ALL");
      ::unsetenv("LC_MESSAGES");
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string input = password + "\n";
    const ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;
    ::close(in[1]);
    if (whileRunning) whileRunning(pid);
    RunResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "gallery-export did not finish within 120 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ovtest::readText(outPath).value_or("");
    result.err = ovtest::readText(errPath).value_or("");
    return result;
  }

  // The album page at `address` (printed by the program) through the service's web pages.
  std::vector<PagePhoto> albumPage(const std::string& address) {
    const std::string base = service_->baseUrl();
    EXPECT_EQ(address.rfind(base + "/album/", 0), 0u) << address;
    httplib::Client client("127.0.0.1", service_->port());
    const auto res = client.Get(address.substr(base.size()).c_str());
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no album page at " << address;
      return {};
    }
    return photosOnPage(res->body);
  }

  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  std::string text(const std::string& key) const {
    return Platform::Bundle(std::string(OV_BIN_DIR) + "/../resources").localizedString(key);
  }

  std::string activityLog() const {
    return ovtest::readText(home_.file("state") + "/Orvane/iPhotoPlugins.log").value_or("");
  }

  // The XMI actions the service received, oldest first (at most the last 16).
  std::vector<std::string> recordedActions() {
    std::vector<std::string> actions;
    const auto list = nlohmann::json::parse(service_->recorded(), nullptr, false);
    if (!list.is_array()) return actions;
    for (const auto& request : list) actions.push_back(request.value("action", ""));
    return actions;
  }

  ovtest::TempDir home_;
  std::string pathPrefix_;  // put before PATH for the program
  std::unique_ptr<ovtest::GalleryServiceProcess> service_;
};

TEST_F(GalleryExportProcess, ThreeItemsIntoANewAlbum) {
  const std::string list = itemList(R"([{"path": ")" + photo("a.jpg") + R"(", "caption": "Harbour", "rotation": 0.4},
                                        {"path": ")" + photo("b.jpg") + R"(", "title": "Dunes"},
                                        {"path": ")" + photo("c.jpg") + R"(", "rotation": 90}])");
  const RunResult r = run({"--items", list, "--album", "Summer", "--description", "By the sea", "--no-view"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string address = firstLine(r.out);
  EXPECT_EQ(r.out, address + "\n") << "the album's address is the only output";
  const std::vector<PagePhoto> photos = albumPage(address);
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0].caption, "Harbour");
  EXPECT_EQ(photos[1].caption, "Dunes") << "the title stands in for a missing caption";
  EXPECT_EQ(photos[2].caption, "");
  // A turned item is sent as stored, with a note; a rotation that rounds to 0 is no turn.
  EXPECT_NE(r.err.find("c.jpg is sent unturned"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("a.jpg is sent unturned"), std::string::npos) << r.err;
  // The run's choices are saved; the locator given for the run is not.
  const std::string prefs =
      ovtest::readText(home_.file("config") + "/com.orvane.GalleryExport.plist").value_or("");
  EXPECT_NE(prefs.find("OVViewGalleryWhenDoneKey"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("OVAlternateServiceLocator"), std::string::npos) << prefs;
  // Plain progress lines (standard error is not a terminal) and the activity log's entries.
  EXPECT_NE(r.err.find("uploaded 3/3: c.jpg"), std::string::npos) << r.err;
  const std::string log = activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISHED export, picture count: 3"), std::string::npos) << log;
  std::uintmax_t bytes = 0;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) bytes += fs::file_size(fs::path(home_.path()) / "photos" / name);
  const std::string label = "Total bytes transferred: ";
  const size_t at = log.find(label);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t digits = at + label.size();
  EXPECT_EQ(log.substr(digits, log.find_first_not_of("0123456789", digits) - digits),
            std::to_string(bytes));
}

TEST_F(GalleryExportProcess, ExistingAlbumByTitleGetsTheNewItems) {
  const RunResult first = run({"--album", "Trip", "--no-view", photo("one.jpg")});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // A folder stands for its files in name order.
  photo("more/y.jpg");
  photo("more/x.jpg");
  const RunResult second =
      run({"--existing-album", "Trip", "--no-view", (fs::path(home_.path()) / "photos/more").string()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, first.out) << "the same album's address";
  const std::vector<PagePhoto> photos = albumPage(firstLine(second.out));
  EXPECT_EQ(photos.size(), 3u);

  const RunResult missing = run({"--existing-album", "No such album", "--no-view", photo("z.jpg")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no album titled \"No such album\""), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST_F(GalleryExportProcess, FavoritesFromRatings) {
  const std::string list = itemList(R"([{"path": ")" + photo("r5.jpg") + R"(", "caption": "r5", "rating": 5},
                                        {"path": ")" + photo("r2.jpg") + R"(", "caption": "r2", "rating": 2},
                                        {"path": ")" + photo("r4.jpg") + R"(", "caption": "r4", "rating": 4},
                                        {"path": ")" + photo("rn.jpg") + R"(", "caption": "none"}])");
  struct Case {
    std::vector<std::string> options;
    std::vector<bool> favorite;  // r5, r2, r4, unrated
  };
  const std::vector<Case> cases = {
      {{"--favorites"}, {true, false, true, false}},  // the default minimum rating is 4
      {{"--favorites", "--min-rating", "2"}, {true, true, true, false}},
      {{"--favorites", "--min-rating", "5"}, {true, false, false, false}},
      {{"--no-favorites", "--min-rating", "0"}, {false, false, false, false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = {"--items", list, "--album", "Fav " + std::to_string(++n), "--no-view"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
    ASSERT_EQ(photos.size(), 4u);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      EXPECT_EQ(photos[i].favorite, c.favorite[i]) << photos[i].caption;
    }
  }
}

TEST_F(GalleryExportProcess, ViewOpensTheAlbumAndKeepsTheSessionElseSignsOut) {
  // A stand-in browser opener that notes the address it is given.
  const std::string bin = home_.file("bin");
  fs::create_directories(bin);
  const std::string opened = home_.file("opened.txt");
  ovtest::writeText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  pathPrefix_ = bin;
  struct Case {
    const char* option;
    bool opens;
  };
  for (const Case c : {Case{"--view", true}, Case{"--no-view", false}}) {
    SCOPED_TRACE(c.option);
    fs::remove(opened);
    ASSERT_TRUE(service_->resetScripts().ok());
    const RunResult r = run({"--album", std::string("View ") + c.option, c.option, photo("v.jpg")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> actions = recordedActions();
    const bool signedOut = std::find(actions.begin(), actions.end(), "lumza_logout") != actions.end();
    EXPECT_EQ(signedOut, !c.opens);
    EXPECT_EQ(ovtest::readText(opened).value_or(""), c.opens ? r.out : std::string());
  }
}

TEST_F(GalleryExportProcess, WrongPasswordFailsWithTheServiceMessage) {
  const RunResult r = run({"--album", "Never", "--no-view", photo("a.jpg")}, "not the password");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(text("CouldntLoginTitle") + ": " + text("eUploadLoginFailedInvalidPassword")),
            std::string::npos)
      << r.err;
  EXPECT_NE(activityLog().find("Could not sign in: "), std::string::npos);
}

TEST_F(GalleryExportProcess, AnItemTheServiceRefusesFailsTheRunButNotTheOthers) {
  // An empty file is refused by the service for itself alone ("upload_error").
  const RunResult r =
      run({"--album", "Partial", "--no-view", photo("good1.jpg"), photo("empty.jpg", 0), photo("good2.jpg")});
  EXPECT_EQ(r.exitCode, 1) << "not every item was uploaded";
  EXPECT_NE(r.err.find(text("SkippedTitle")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"empty.jpg\" was not uploaded: " + text("eUpload_upload_error")), std::string::npos)
      << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  EXPECT_EQ(photos.size(), 2u);
  const std::string log = activityLog();
  EXPECT_NE(log.find("FINISHED export, picture count: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("SKIPPED picture count: 1"), std::string::npos) << log;
}

TEST_F(GalleryExportProcess, AnExpiredSessionMidBatchEndsTheRunWithItsMessage) {
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 1, "status": "sessionid_timed_out"})").ok());
  const RunResult r = run({"--album", "Expired", "--no-view", photo("e1.jpg"), photo("e2.jpg"), photo("e3.jpg")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(text("UploadFailedTitle") + ": " + text("eUpload_sessionid_timed_out")), std::string::npos)
      << r.err;
  const std::vector<std::string> actions = recordedActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "upload_photo"), 2) << "the third item is not sent";
  const std::string log = activityLog();
  EXPECT_NE(log.find("CANCELLED export after picture 1"), std::string::npos) << log;
}

TEST_F(GalleryExportProcess, MoviesOverTheServiceLimitAreLeftOut) {
  // A service whose client configuration allows movies of up to 100 bytes.
  service_ = std::make_unique<ovtest::GalleryServiceProcess>(std::vector<std::string>{"--max-video-size", "100"});
  ASSERT_TRUE(service_->started()) << service_->error();
  createAccount();
  const std::string big = photo("big.mov", 95);      // 101 bytes: one over the limit
  const std::string limit = photo("limit.mov", 94);  // 100 bytes: exactly the limit
  const RunResult r = run({"--album", "Movies", "--no-view", "--yes", photo("still.jpg"), big, limit});
  EXPECT_EQ(r.exitCode, 1) << "a movie was left out";
  EXPECT_NE(r.err.find(text("MaxVideoTitle")), std::string::npos) << "the question was shown:\n" << r.err;
  EXPECT_NE(r.err.find("big.mov left out"), std::string::npos) << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  EXPECT_EQ(photos.size(), 2u);
  const std::string log = activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("          includes movie count: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("           ignored movie count: 1"), std::string::npos) << log;
}

TEST_F(GalleryExportProcess, InterruptStopsTheBatchAfterTheItemInFlight) {
  // The second upload is held back by the service long enough to stop the run meanwhile.
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 1, "delay_ms": 8000})").ok());
  const std::string errPath = home_.file("err.txt");
  const RunResult r = run({"--album", "Stopped", "--no-view", photo("s1.jpg"), photo("s2.jpg"), photo("s3.jpg")},
                          kPassword, true, [&](pid_t pid) {
                            for (int i = 0; i < 400; ++i) {
                              const auto err = ovtest::readText(errPath).value_or("");
                              if (err.find("uploaded 1/3") != std::string::npos) break;
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            }
                            ::kill(pid, SIGINT);
                          });
  EXPECT_EQ(r.exitCode, 130) << r.err;
  // Had the held request been waited for, its item would count as the second one finished.
  EXPECT_NE(r.err.find("stopped after 1 of 3 items"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = activityLog();
  EXPECT_NE(log.find("CANCELLED export after picture 1"), std::string::npos) << log;
}

TEST_F(GalleryExportProcess, RunsThatEndBeforeAnythingIsSent) {
  const std::string good = photo("a.jpg");
  const std::string badList = itemList(R"([{"path": "a.jpg", "stars": 3}])");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withAccount;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", {"--album", "X", (fs::path(home_.path()) / "gone.jpg").string()}, true, 2,
       "no such file or folder"},
      {"bad item list", {"--album", "X", "--items", badList}, true, 2, "unknown key \"stars\""},
      {"no items", {"--album", "X"}, true, 2, "no items to export"},
      {"no album", {good}, true, 2, "no destination album"},
      {"no account", {"--password-stdin", "--album", "X", good}, false, 2, "no account"},
      {"password not on stdin", {"--account", kEmail, "--album", "X", good}, false, 2, "--password-stdin"},
      {"locator not http", {"--album", "X", "--locator", "ftp://127.0.0.1/x", good}, true, 2, "--locator"},
      {"rating out of range", {"--album", "X", "--min-rating", "9", good}, true, 2, "min-rating"},
      {"no service at the locator",
       {"--album", "X", "--locator", "http://127.0.0.1:9/xmi/locator", good}, true, 1,
       text("NoGalleryServiceTitle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args, kPassword, c.withAccount);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of them reached the service's upload address.
  EXPECT_EQ(service_->recorded().find("upload_photo"), std::string::npos);
}

}  // namespace
