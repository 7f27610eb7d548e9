// The gallery-export program, a host over the exporter, against a gallery-service process on
// loopback, run as a script runs it (--account, --password-stdin, --yes; standard input and output
// are not terminals): exports into a new and an existing album, the favorites and view choices
// from options and from the saved preferences, a new account (with the sheet's checks), a wrong
// password, an item the service refuses, a session that expires mid-batch, movies over the size
// limit, a stop by SIGINT, awkward file names, a file that goes away before its turn, captions
// from XMP and IPTC, a JPEG cut short (named, still sent), and the failures that end a run before
// anything is sent. The user's files are hashed before and after.
// One test drives the program in a real terminal (tmux) for the progress bar and the prompts.
//
// Each fixture starts its own service on 127.0.0.1 port 0, creates an account through the
// protocol, and runs the program with its own configuration, data and state folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <vips/vips.h>

#include "OVLumzaUpload.h"
#include "Platform/Bundle.h"
#include "Platform/RunLoop.h"
#include "JpegSegments.h"
#include "Platform/UI/UserInterface.h"
#include "support/GalleryServiceProcess.h"
#include "LibraryFixtures.h"
#include "SampleMedia.h"
#include "support/Skip.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "ann@example.test";
constexpr const char* kPassword = "secret99";
}  // namespace
namespace ovtest {
// How many requests the service's record keeps.
constexpr std::size_t kRecordedRing = 16;
}  // namespace ovtest
namespace {

struct RunResult {
  // Stays -1 for a run that could not be started and is also given for one ended by a signal, so
  // neither can be mistaken for a code the tests expect.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Waits for one client request in the run loop.
class Waiter : public OVLumzaCallbackHandler {
 public:
  // Empty until the callback delivers a status; wait empties it again, so one Waiter serves
  // several requests in turn.
  std::optional<int32_t> status;
  void completeOperation(int32_t, int32_t s) override { status = s; }
  bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override { return true; }
  // `started` is what the client call returned. Anything but 0 means that no request is under way
  // and no callback will come, so it is handed back at once. Otherwise the run loop is turned
  // until completeOperation has set the status; if that doesn't happen in the time allowed, the
  // answer is -1, which fails a comparison with 0.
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
  // The text as it stands in the HTML, with entities left undecoded: a caption typed as "&" is
  // compared as "&amp;".
  std::string caption;
  bool favorite = false;
};

// Each photo is a <figure id="photo-..."> (with class="favorite" when it is one) whose
// <figcaption> holds the caption.
std::vector<PagePhoto> photosOnPage(const std::string& html) {
  std::vector<PagePhoto> photos;
  const std::string open = "<figure id=\"photo-";
  // A figure `<figure id="photo-1" class="favorite">` with the caption Dunes gives {"Dunes",
  // true}. The class is looked for only up to the first ">", so a favorite further down the page
  // can't mark this photo. A figure that is cut short ends the scan with the photos found so far,
  // and the tests then see a wrong count.
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const size_t tagEnd = html.find('>', at);
    if (tagEnd == std::string::npos) break;
    const std::string tag = html.substr(at, tagEnd - at);
    const size_t captionAt = html.find("<figcaption>", tagEnd);
    // A search that starts at npos finds nothing, so the one check below covers a missing opening
    // tag as well as a missing closing one.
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
    // A skip in SetUp also keeps the test body from running, so the tests can rely on service_
    // being set.
    if (!fs::exists(program())) GTEST_SKIP() << "gallery-export is not built (" << program() << ")";
    service_ = std::make_unique<ovtest::GalleryServiceProcess>();
    ASSERT_TRUE(service_->started()) << service_->error();
    ASSERT_FALSE(home_.path().empty());
    // These two become TMPDIR and XDG_RUNTIME_DIR and exist before the first run. The config, data
    // and state folders are only named to the program, not created here.
    fs::create_directories(home_.file("tmp"));
    fs::create_directories(home_.file("runtime"));
    createAccount();
  }

  // Runs the client library inside the test process, so the account exists before the program is
  // first started. A test that replaces service_ must call this again, because the account was
  // made on the earlier process. A failed ASSERT leaves only this function; the caller goes on,
  // with the test already marked as failed.
  void createAccount() {
    OVLumzaUpload client;
    const std::string base = service_->baseUrl();
    const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, base + "/xmi/login"},
                                  {kPartnerQueryXMI_URLString, base + "/xmi/query"},
                                  {kPartnerUploadXMI_URLString, base + "/xmi/upload"}};
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    (void)client.setPartnerID("276819032681");
    // The client calls only start a request; the waiter gets the result. The anonymous login has
    // to be complete before the account is asked for, so the two are waited for one after the
    // other.
    Waiter waiter;
    (void)client.setCallback(&waiter);
    ASSERT_EQ(waiter.wait(client.anonymousLogin()), 0);
    ASSERT_EQ(waiter.wait(client.createAccount(std::string(kEmail), std::string("Ann"), std::string(kPassword))), 0);
  }

  // A small EXIF JPEG made with the image library (`sample` says how); `bytes` 0 makes an empty file.
  std::string photo(const std::string& name, gallery_export::SampleJPEG sample = {}, bool empty = false) {
    // The name may contain a folder, such as "more/y.jpg", which is why the parent path is
    // created. The returned path is absolute and can go straight into the program's arguments or
    // into an item list.
    const fs::path p = fs::path(home_.path()) / "photos" / name;
    fs::create_directories(p.parent_path());
    // With `empty` set the file has no bytes at all and the sample is ignored.
    if (empty) {
      std::ofstream(p, std::ios::binary).flush();
      return p.string();
    }
    sample.width = 64;
    sample.height = 48;
    std::string error;
    EXPECT_TRUE(gallery_export::writeSampleJPEG(p.string(), sample, &error)) << error;
    return p.string();
  }

  // A movie file of exactly `bytes` bytes (a QuickTime header, then zeros).
  std::string movie(const std::string& name, std::size_t bytes) {
    const fs::path p = fs::path(home_.path()) / "photos" / name;
    fs::create_directories(p.parent_path());
    // The length 20 is given because the header contains NUL bytes, at which a plain C string
    // would end. The literal is split after \x14 because the "f" of "ftyp" is a hex digit and
    // would be read as part of the escape. 0x14 is 20, the header's own length.
    std::string content("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);
    // Grows the header to the wanted size; the second resize then cuts it when fewer than 20 bytes
    // were asked for. 101 gives 20 header bytes and 81 zeros, while 10 stays at 20 here and
    // becomes 10 below.
    content.resize(std::max(bytes, content.size()), '\0');
    content.resize(bytes);
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Every file under the photos folder with a hash of its bytes.
  std::map<std::string, std::size_t> hashes() const {
    std::map<std::string, std::size_t> result;
    std::error_code ec;
    // With the error code, a photos folder that doesn't exist yet gives an empty map instead of an
    // exception. The paths are the keys, so a file that was added, removed or renamed shows up in
    // a comparison just as changed contents do.
    for (const auto& e : fs::recursive_directory_iterator(fs::path(home_.path()) / "photos", ec)) {
      if (e.is_regular_file()) result[e.path().string()] = std::hash<std::string>{}(ovtest::readText(e.path()).value_or(""));
    }
    return result;
  }

  std::string itemList(const std::string& json, const std::string& name = "items.json") {
    // Written beside the photos folder, not in it, so hashes doesn't count it. A test that needs
    // several lists at once must name them, or the later one overwrites the earlier.
    const std::string path = home_.file(name);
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
    // Lets a test point the program at another locator without passing the option twice.
    if (std::find(args.begin(), args.end(), "--locator") == args.end()) {
      argv.insert(argv.end(), {"--locator", service_->locator()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = home_.file("out.txt");
    const std::string errPath = home_.file("err.txt");
    // Carries the password to the program's standard input. It is also the reason why the program
    // can't prompt in these runs: its input is a pipe, not a terminal.
    int in[2];
    if (::pipe(in) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      // Files rather than pipes take the output: the program can't block on a full pipe while
      // nobody reads, and a `whileRunning` callback can follow err.txt as it grows. Each run
      // truncates both files.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", home_.file("state").c_str(), 1);
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("TMPDIR", home_.file("tmp").c_str(), 1);
      // Never the user's own Secret Service: no session bus at all.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("XDG_RUNTIME_DIR", home_.file("runtime").c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      // Comes after DISPLAY has been removed, so that a test can put it back. The language
      // settings come later and therefore can't be changed this way.
      for (const auto& [name, value] : extraEnv_) ::setenv(name.c_str(), value.c_str(), 1);
      if (!pathPrefix_.empty()) {
        ::setenv("PATH", (pathPrefix_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")).c_str(), 1);
      }
      ::setenv("LANG", "en_US.UTF-8", 1);
      ::unsetenv("LANGUAGE");
      ::unsetenv("LC_ALL");
      ::unsetenv("LC_MESSAGES");
      // The pointers refer to the strings in `argv`, which has to stay unchanged until execv; the
      // null at the end marks the end of the list. If execv returns, the child leaves with 127 and
      // never goes on into the test code.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    // The password is sent as one line, also in runs whose arguments don't ask for it. Such a
    // short text fits into the pipe's buffer, so the write doesn't wait for a reader, and closing
    // the pipe afterwards gives the program the end of its input.
    const std::string input = password + "\n";
    const ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;
    ::close(in[1]);
    // Runs on the test's own thread before anyone waits for the program. The callback must come
    // back by itself, since the 120 seconds below only start when it has returned.
    if (whileRunning) whileRunning(pid);
    RunResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // With WNOHANG the answer is 0 as long as the program runs, so the loop looks every 20 ms.
    // Past the deadline the program is killed and waited for once more, which leaves no zombie
    // behind, and the output collected so far is still returned for the failure message.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "gallery-export did not finish within 120 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An end by signal becomes -1. A test that expects 130 after SIGINT therefore also shows that
    // the program caught the signal and exited by itself.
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
    // The result is false when no response came at all, and it must be tested before the status is
    // read. Either failure is recorded here, and the empty list then also fails the caller's
    // count.
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no album page at " << address;
      return {};
    }
    return photosOnPage(res->body);
  }

  // Without a newline the search gives npos and the whole text is returned, so empty output stays
  // empty.
  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  // Looks the wording up by its key in the resources folder next to the program's, so the
  // expectations follow the string tables instead of repeating them.
  std::string text(const std::string& key) const {
    return Platform::Bundle(std::string(OV_BIN_DIR) + "/../resources").localizedString(key);
  }

  // Gives an empty text when no file was written. A check that something is absent would then pass
  // for no reason, so the tests pair it with a check for a key that must be there.
  std::string prefsText() const {
    return ovtest::readText(home_.file("config") + "/com.orvane.GalleryExport.plist").value_or("");
  }

  std::string activityLog() const {
    return ovtest::readText(home_.file("state") + "/Orvane/iPhotoPlugins.log").value_or("");
  }

  // The XMI actions the service received, oldest first (at most the last 16).
  std::vector<std::string> recordedActions() {
    std::vector<std::string> actions;
    // Parsing without exceptions gives a value that isn't an array when the text isn't valid JSON,
    // and the list then stays empty.
    const auto list = nlohmann::json::parse(service_->recorded(), nullptr, false);
    if (!list.is_array()) return actions;
    for (const auto& request : list) actions.push_back(request.value("action", ""));
    return actions;
  }

  // The original file names of the photos the service stored in the account's albums titled `album`.
  std::vector<std::string> storedNames(const std::string& album) const {
    std::vector<std::string> names;
    const std::string db = service_->dataDir() + "/gallery.sqlite";
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(handle, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(handle,
                             "SELECT p.original_name FROM photos p JOIN albums a ON a.id = p.album_id WHERE a.title = ?1",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, album.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return names;
  }

  // Declared before service_ and so destroyed after it: the service process object goes first,
  // then the folder.
  ovtest::TempDir home_;
  std::string pathPrefix_;  // put before PATH for the program
  std::vector<std::pair<std::string, std::string>> extraEnv_;  // set for the program
  // Held by pointer so that a test can replace it with a service started with other options. Such
  // a test has to check started() and create the account again, as SetUp did for the first one.
  std::unique_ptr<ovtest::GalleryServiceProcess> service_;
};

// The preferences file with these saved choices.
void writePrefs(const std::string& configDir, bool favorites, int minRating, bool view) {
  fs::create_directories(configDir);
  // Written on one line, without the line breaks and tabs that the program puts between a key and
  // its value. The tests use this difference to tell a file the program has rewritten from the one
  // made here.
  ovtest::writeText(configDir + "/com.orvane.GalleryExport.plist",
                    std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)") +
                        "<key>OVTagFavoritesKey</key>" + (favorites ? "<true/>" : "<false/>") +
                        "<key>OVMinFavoriteRatingKey</key><integer>" + std::to_string(minRating) + "</integer>" +
                        "<key>OVViewGalleryWhenDoneKey</key>" + (view ? "<true/>" : "<false/>") + "</dict></plist>");
}

// Each character adds six bits, and a byte is taken as soon as eight are there. "TWE=": T (19) and
// W (22) make 12 bits, 1238; shifted right by 4 that is 77, "M". With E (4) there are 10 bits, and
// the next byte is 97, "a". The "=" is skipped and the two bits left over are dropped.
std::string fromBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The shift binds tighter than the mask. Bits already used stay in the upper part of `bits`
      // and are cut off by the mask, so the variable never needs clearing.
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

// A sample picture of its own colour: pictures of different hues hold different bytes.
gallery_export::SampleJPEG hued(int hue) {
  gallery_export::SampleJPEG sample;
  sample.hue = hue % 360;
  return sample;
}

bool has(const std::vector<std::string>& actions, const std::string& action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

TEST_F(GalleryExportProcess, ThreeItemsIntoANewAlbum) {
  gallery_export::SampleJPEG described;
  described.description = "Lighthouse (from the file)";
  // Each item takes its caption from a different place: the list's caption, the list's title, the
  // file itself. The rotations differ too: 90 turns c.jpg, while 0.4 isn't near a quarter turn and
  // a.jpg goes up as it is.
  const std::string list = itemList(R"([{"path": ")" + photo("a.jpg") + R"(", "caption": "Harbour & <Quay>", "rotation": 0.4},
                                        {"path": ")" + photo("b.jpg") + R"(", "title": "Dunes"},
                                        {"path": ")" + photo("c.jpg", described) + R"(", "rotation": 90}])");
  const auto before = hashes();
  const RunResult r = run({"--items", list, "--album", "Summer", "--description", "By the sea", "--no-view", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string address = firstLine(r.out);
  // Comparing the whole output with its first line proves that nothing else was printed, so a
  // script can take standard output as the address.
  EXPECT_EQ(r.out, address + "\n") << "the album's address is the only output";
  const std::vector<PagePhoto> photos = albumPage(address);
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0].caption, "Harbour &amp; &lt;Quay&gt;") << "as the page shows it, escaped";
  EXPECT_EQ(photos[1].caption, "Dunes") << "the title stands in for a missing caption";
  EXPECT_EQ(photos[2].caption, "Lighthouse (from the file)") << "the file's EXIF description";
  EXPECT_EQ(hashes(), before) << "the user's files are never changed (c.jpg was turned in a copy)";
  // The run's choices are saved; the locator given for the run is not.
  const std::string prefs = prefsText();
  EXPECT_NE(prefs.find("OVViewGalleryWhenDoneKey"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("OVAlternateServiceLocator"), std::string::npos) << prefs;
  // Plain progress lines (standard error is not a terminal) and the activity log's entries.
  EXPECT_NE(r.err.find("uploaded 3/3 items"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no bar drawing in piped output";
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << "no terminal codes in piped output";
  const std::string log = activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISHED export, picture count: 3"), std::string::npos) << log;
  const std::string label = "Total bytes transferred: ";
  const size_t at = log.find(label);
  ASSERT_NE(at, std::string::npos) << log;
  // The size of the turned copy of c.jpg isn't known here. A total above the sizes of a.jpg and
  // b.jpg together still shows that the third upload was counted.
  const std::uintmax_t unturned = fs::file_size(fs::path(home_.path()) / "photos/a.jpg") +
                                  fs::file_size(fs::path(home_.path()) / "photos/b.jpg");
  // stoull reads the digits after the label and stops at the first character that isn't one, so
  // the rest of the log does no harm.
  EXPECT_GT(std::stoull(log.substr(at + label.size())), unturned) << log;
  // The working folder went with the export.
  EXPECT_FALSE(fs::exists(home_.file("tmp") + "/OVGallery"));
  // The requests of the whole export, as the service received them: each a multipart form whose
  // XML document has the caption's markup characters escaped.
  const auto requests = nlohmann::json::parse(service_->recorded(), nullptr, false);
  ASSERT_TRUE(requests.is_array());
  int uploads = 0;
  for (const auto& request : requests) {
    SCOPED_TRACE(request.value("action", ""));
    // rfind with position 0 tries only the start of the text, which makes it a "starts with" test.
    EXPECT_EQ(request.value("content_type", "").rfind("multipart/form-data; boundary=", 0), 0u) << request.dump();
    const std::string body = fromBase64(request.value("body_base64", ""));
    EXPECT_EQ(body.size(), request.value("size", 0u));
    EXPECT_EQ(body.rfind("--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n"
                         "Content-Type: application/xml; charset=UTF-8\r\n\r\n"
                         "<?xml version=\"1.0\"",
                         0),
              0u)
        << body.substr(0, 400);
    // The closing delimiter is 20 characters long with its line ends. The minimum keeps the
    // subtraction from wrapping around for a shorter body, which then just fails the comparison.
    EXPECT_EQ(body.substr(body.size() - std::min<std::size_t>(body.size(), 20)), "\r\n--<<boundary>>--\r\n");
    // Sign-in, album and other requests only have to pass the checks above; the session, file and
    // caption checks below apply to uploads.
    if (request.value("action", "") != "upload_photo") continue;
    ++uploads;
    EXPECT_NE(body.find("<sessionid>"), std::string::npos) << body.substr(0, 800);
    EXPECT_NE(body.find("name=\"image_file\""), std::string::npos) << body.substr(0, 800);
    if (body.find("Harbour") != std::string::npos) {
      EXPECT_NE(body.find("<caption>Harbour &amp; &lt;Quay&gt;</caption>"), std::string::npos) << body.substr(0, 800);
    }
  }
  EXPECT_EQ(uploads, 3);
}

// --locator wins over a saved alternate locator for the run, and neither replaces nor joins the
// saved preferences, which the exporter writes during the run.
TEST_F(GalleryExportProcess, TheLocatorOfARunIsNeverSaved) {
  fs::create_directories(home_.file("config"));
  // Nothing is expected to listen on this port. If the saved locator were used, the run would
  // fail, so exit code 0 already shows that --locator won.
  const std::string saved = "http://127.0.0.1:9/saved/locator";
  ovtest::writeText(home_.file("config") + "/com.orvane.GalleryExport.plist",
                    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                    "<key>OVAlternateServiceLocator</key><string>" + saved + "</string></dict></plist>");
  const RunResult r = run({"--album", "Located", "--no-view", photo("l.jpg")});
  ASSERT_EQ(r.exitCode, 0) << "the run's locator was used, not the saved one:\n" << r.err;
  const std::string prefs = prefsText();
  // Three checks belong together: the saved locator is still there, the run's own isn't, and
  // another key proves that the file was really rewritten during the run.
  EXPECT_NE(prefs.find("<string>" + saved + "</string>"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find(service_->locator()), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("OVTagFavoritesKey"), std::string::npos) << "the run did write its choices:\n" << prefs;
}

TEST_F(GalleryExportProcess, ExistingAlbumByTitleGetsTheNewItems) {
  // Three different pictures (the same picture would be left out as already in the album).
  const RunResult first = run({"--album", "Trip", "--no-view", photo("one.jpg", hued(100))});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // A folder stands for its pictures in name order.
  photo("more/y.jpg", hued(200));
  photo("more/x.jpg", hued(300));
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

TEST_F(GalleryExportProcess, FavoritesFromRatingsInTheListAndInTheFiles) {
  gallery_export::SampleJPEG starred;
  starred.xmpRating = 5;  // no rating in the list: the file's XMP rating counts
  const std::string list = itemList(R"([{"path": ")" + photo("r5.jpg") + R"(", "caption": "r5", "rating": 5},
                                        {"path": ")" + photo("r2.jpg") + R"(", "caption": "r2", "rating": 2},
                                        {"path": ")" + photo("r4.jpg") + R"(", "caption": "r4", "rating": 4},
                                        {"path": ")" + photo("x5.jpg", starred) + R"(", "caption": "x5"},
                                        {"path": ")" + photo("rn.jpg") + R"(", "caption": "none"}])");
  struct Case {
    std::vector<std::string> options;
    std::vector<bool> favorite;  // r5, r2, r4, x5, unrated
  };
  // A photo is a favorite when its rating is at least the minimum: with 4, the ratings 5, 2, 4, 5
  // and none give yes, no, yes, yes, no. In the last case the minimum 0 would let even the unrated
  // photo in, so five times "no" shows that --no-favorites wins over the rating.
  const std::vector<Case> cases = {
      {{"--favorites"}, {true, false, true, true, false}},  // the default minimum rating is 4
      {{"--favorites", "--min-rating", "2"}, {true, true, true, true, false}},
      {{"--favorites", "--min-rating", "5"}, {true, false, false, true, false}},
      {{"--no-favorites", "--min-rating", "0"}, {false, false, false, false, false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // Each case exports into an album of its own, otherwise the photos of earlier cases would be
    // on the page as well and the count of five would fail.
    std::vector<std::string> args = {"--items", list, "--album", "Fav " + std::to_string(++n), "--no-view"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
    ASSERT_EQ(photos.size(), 5u);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      EXPECT_EQ(photos[i].favorite, c.favorite[i]) << photos[i].caption;
    }
  }
}

TEST_F(GalleryExportProcess, AbsentOptionsLeaveTheSavedChoicesOrTheDefaults) {
  const std::string list = itemList(R"([{"path": ")" + photo("r5.jpg") + R"(", "caption": "r5", "rating": 5},
                                        {"path": ")" + photo("r3.jpg") + R"(", "caption": "r3", "rating": 3}])");
  struct Case {
    const char* name;
    std::optional<std::tuple<bool, int, bool>> saved;  // favorites, minimum rating, view
    std::vector<bool> favorite;                        // r5, r3
    bool signsOut;                                     // view off: the session ends with a sign-out
    const char* savedAfter;                            // the choices written by the run
  };
  // The ratings are 5 and 3. The default minimum 4 marks only the first, the saved minimum 3 marks
  // both, and with favorites switched off neither is marked although both are above the saved 1.
  const std::vector<Case> cases = {
      {"no saved choices: favorites from 4, view on", std::nullopt, {true, false}, false,
       "<key>OVMinFavoriteRatingKey</key>\n\t<integer>4</integer>"},
      {"saved: favorites from 3, view off", std::make_tuple(true, 3, false), {true, true}, true,
       "<key>OVMinFavoriteRatingKey</key>\n\t<integer>3</integer>"},
      {"saved: no favorites", std::make_tuple(false, 1, false), {false, false}, true,
       "<key>OVTagFavoritesKey</key>\n\t<false/>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run saves its choices. Without this the second case would mix with what the first one
    // wrote, and "no saved choices" would hold only for as long as that case comes first.
    fs::remove_all(home_.file("config"));
    if (c.saved) writePrefs(home_.file("config"), std::get<0>(*c.saved), std::get<1>(*c.saved), std::get<2>(*c.saved));
    ASSERT_TRUE(service_->resetScripts().ok());
    const RunResult r = run({"--items", list, "--album", "Saved " + std::to_string(++n), "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
    ASSERT_EQ(photos.size(), 2u);
    for (std::size_t i = 0; i < photos.size(); ++i) EXPECT_EQ(photos[i].favorite, c.favorite[i]) << photos[i].caption;
    EXPECT_EQ(has(recordedActions(), "lumza_logout"), c.signsOut);
    const std::string prefs = prefsText();
    // Between key and value these texts have a line break and a tab, which writePrefs doesn't
    // write. A match therefore shows that the program wrote the file itself and kept the saved
    // value.
    EXPECT_NE(prefs.find(c.savedAfter), std::string::npos) << prefs;
    if (c.saved) {
      EXPECT_NE(prefs.find(std::string("<key>OVViewGalleryWhenDoneKey</key>\n\t") +
                           (std::get<2>(*c.saved) ? "<true/>" : "<false/>")),
                std::string::npos)
          << prefs;
    }
  }
}

TEST_F(GalleryExportProcess, ViewOpensTheAlbumWhenADisplayIsPresentAndKeepsTheSession) {
  // A stand-in browser opener that notes the address it is given.
  const std::string bin = home_.file("bin");
  fs::create_directories(bin);
  const std::string opened = home_.file("opened.txt");
  ovtest::writeText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  pathPrefix_ = bin;
  struct Case {
    const char* option;
    const char* display;
    bool opens;
    bool signsOut;
  };
  // The third case asks for the view without a display: nothing is opened, yet the session is
  // kept. Signing out thus depends on the choice and not on whether a browser was really started.
  for (const Case c : {Case{"--view", ":99", true, false}, Case{"--no-view", ":99", false, true},
                       Case{"--view", "", false, false}}) {
    SCOPED_TRACE(std::string(c.option) + " DISPLAY=" + c.display);
    // After this a missing file reads as empty text, which is what a case without an opening
    // expects.
    fs::remove(opened);
    extraEnv_ = {{"DISPLAY", c.display}};
    // The third case expects no sign-out although the second one had it, so the check below relies
    // on the reset clearing the recorded requests as well.
    ASSERT_TRUE(service_->resetScripts().ok());
    const RunResult r = run({"--album", std::string("View ") + c.option + c.display, c.option, photo("v.jpg")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(has(recordedActions(), "lumza_logout"), c.signsOut);
    EXPECT_EQ(ovtest::readText(opened).value_or(""), c.opens ? r.out : std::string());
    EXPECT_EQ(albumPage(firstLine(r.out)).size(), 1u);
  }
}

TEST_F(GalleryExportProcess, ANewAccountIsCreatedAfterTheSheetsChecksAndUsedForTheExport) {
  struct Refused {
    const char* name;
    std::vector<std::string> options;
    std::string password;
    std::string title;
    int exitCode = 1;
  };
  const std::vector<Refused> refusals = {
      // Without a terminal to ask on, the missing flag is a bad command line, named.
      {"terms not agreed", {"--first-name", "Bea"}, "longenough", "--new-account needs --agree-tos", 2},
      {"password too short", {"--first-name", "Bea", "--agree-tos"}, "12345", text("PasswordTooShortTitle")},
      {"no first name", {"--agree-tos"}, "longenough", text("NoNameTitle")},
  };
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->resetScripts().ok());
    std::vector<std::string> args = {"--account", "bea@example.test", "--new-account", "--password-stdin",
                                     "--album", "Never", "--yes", photo("n.jpg")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(args, c.password, false);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("gallery-export: " + c.title), std::string::npos) << r.err;
    const std::vector<std::string> actions = recordedActions();
    EXPECT_FALSE(has(actions, "create_accounts") || has(actions, "anonymous_login"))
        << "nothing is sent for an account the sheet refused";
  }
  const RunResult made = run({"--account", "bea@example.test", "--new-account", "--first-name", "Bea", "--agree-tos",
                              "--offers", "--password-stdin", "--album", "First album", "--yes", "--no-view",
                              photo("n.jpg")},
                             "longenough", false);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(albumPage(firstLine(made.out)).size(), 1u);
  EXPECT_TRUE(has(recordedActions(), "create_accounts"));
  EXPECT_NE(prefsText().find("bea@example.test"), std::string::npos) << "the new account is the saved one";
  EXPECT_NE(activityLog().find("CREATED NEW ACCOUNT"), std::string::npos) << activityLog();
  // The account exists: it signs in like any other.
  const RunResult again = run({"--account", "bea@example.test", "--password-stdin", "--album", "Second", "--no-view",
                               photo("m.jpg")},
                              "longenough", false);
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(GalleryExportProcess, AnExistingAccountSignsInWithAPasswordOfAnyLengthAndCharacters) {
  const std::string password = "P\u00e4ssw\u00f6rd longer than fifteen";
  ASSERT_EQ(service_->addAccount("cy@example.test", password).exitCode, 0);
  const RunResult r = run({"--account", "cy@example.test", "--password-stdin", "--album", "Long password", "--no-view",
                           photo("p.jpg")},
                          password, false);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(albumPage(firstLine(r.out)).size(), 1u);
}

TEST_F(GalleryExportProcess, WrongPasswordFailsWithTheServiceMessage) {
  const RunResult r = run({"--album", "Never", "--no-view", photo("a.jpg")}, "wrongpass99");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The message is put together from the title for a failed sign-in and the text for this
  // particular cause, so a general failure text would not be enough.
  EXPECT_NE(r.err.find(text("CouldntLoginTitle") + ": " + text("eUploadLoginFailedInvalidPassword")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was uploaded"), std::string::npos) << r.err;
  EXPECT_NE(activityLog().find("Gallery login FAILED: "), std::string::npos) << activityLog();
}

TEST_F(GalleryExportProcess, AnItemTheServiceRefusesFailsTheRunButNotTheOthers) {
  // `skip` lets the first upload pass and the refusal meets the second. The third goes through
  // again, which leaves two photos in the album and one skipped item in the log.
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 1, "status": "upload_error"})").ok());
  // Its name holds a terminal escape sequence, which the alert shows rather than sends.
  const RunResult r =
      run({"--album", "Partial", "--no-view", photo("good1.jpg"), photo("refused\x1b[2J.jpg"), photo("good2.jpg")});
  EXPECT_EQ(r.exitCode, 1) << "not every item was uploaded";
  EXPECT_NE(r.err.find(text("SkippedTitle")), std::string::npos) << r.err;
  // The escape character must appear as the four printable characters \x1b. The check that follows
  // makes sure that the raw one is nowhere in the output, not even in another message.
  EXPECT_NE(r.err.find("\"refused\\x1b[2J.jpg\" was not uploaded: " + text("eUpload_upload_error")), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  EXPECT_EQ(photos.size(), 2u);
  EXPECT_NE(r.err.find("2 of 3 items were uploaded into the album \"Partial\" (" + firstLine(r.out) + ")"),
            std::string::npos)
      << r.err;
  const std::string log = activityLog();
  EXPECT_NE(log.find("FINISHED export, picture count: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("SKIPPED picture count: 1"), std::string::npos) << log;
}

// A control character in the album's name or description or in a caption would go raw into the
// request, which the service cannot read: the export is refused before anything is sent, and the
// field is named. Line breaks and tabs are text in a description or a caption.
TEST_F(GalleryExportProcess, ControlCharactersInTheTextsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string album;
    std::string description;
    std::string caption;
    std::string field;  // "" : accepted
  };
  const std::vector<Case> cases = {
      {"album name", "Bell\x07", "", "ok", "album name"},
      {"album description", "Trip", "line\x1b[2J", "ok", "album description"},
      {"caption", "Trip", "", "nul\\u0001 here", "caption of \"c1.jpg\""},
      {"DEL in a caption", "Trip", "", "del\x7f", "caption of \"c1.jpg\""},
      {"C1 control in the name", "Trip\xc2\x85", "", "ok", "album name"},
      {"line breaks and tabs", "Trip", "two\nlines\tand a tab", "a\\nb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->resetScripts().ok());
    const std::string list = itemList(R"([{"path": ")" + photo("c1.jpg") + R"(", "caption": ")" + c.caption + R"("}])");
    const RunResult r = run({"--album", c.album, "--description", c.description, "--no-view", "--items", list});
    const std::vector<std::string> actions = recordedActions();
    if (c.field.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(has(actions, "upload_photo"));
      continue;
    }
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("The " + c.field + " holds a control character"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(text("unknown_error_string")), std::string::npos) << r.err;
    EXPECT_FALSE(has(actions, "lumza_login")) << "signed in";
    EXPECT_FALSE(has(actions, "upload_photo")) << "sent";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "the character is shown, not sent to the terminal";
  }
}

// The service stores the item (in the new album) but its reply names a collection the account
// does not have: the run cannot tell the user where the items are, and says so.
TEST_F(GalleryExportProcess, AnUploadReplyNamingAnotherCollectionIsReported) {
  const std::string reply =
      R"(<?xml version=\"1.0\" encoding=\"UTF-8\"?><partner_upload_response><status>success</status>)"
      R"(<collectionid>987654321</collectionid><photoid>1</photoid>)"
      R"(<click_url>http://127.0.0.1:9/album/elsewhere</click_url></partner_upload_response>)";
  ASSERT_TRUE(service_->script(R"({"family": "upload", "process": true, "body": ")" + reply + R"("})").ok());
  const RunResult r = run({"--album", "Lost", "--no-view", photo("l1.jpg")});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "") << "no address of the account's is known for the items";
  EXPECT_NE(r.err.find("987654321"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("that the account does not have"), std::string::npos) << r.err;
}

TEST_F(GalleryExportProcess, AnExpiredSessionMidBatchSignsInAgainAndGoesOn) {
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 1, "status": "sessionid_timed_out"})").ok());
  const RunResult r = run({"--album", "Expired", "--no-view", photo("e1.jpg"), photo("e2.jpg"), photo("e3.jpg")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  EXPECT_EQ(photos.size(), 3u) << "the item that met the expiry and those after it went into the same album";
  const std::vector<std::string> actions = recordedActions();
  // e1, e2 refused for the expired session, e2 again and e3 make four uploads, and the sign-in at
  // the start and the one after the expiry make two. More uploads would mean that finished items
  // were sent again.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "upload_photo"), 4) << "the expired item is sent again, once";
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "lumza_login"), 2);
}

TEST_F(GalleryExportProcess, MoviesOverTheServiceLimitAreLeftOut) {
  // A service whose client configuration allows movies of up to 100 bytes.
  service_ = std::make_unique<ovtest::GalleryServiceProcess>(std::vector<std::string>{"--max-video-size", "100"});
  ASSERT_TRUE(service_->started()) << service_->error();
  createAccount();
  const std::string big = movie("big.mov", 101);      // one over the limit
  const std::string limit = movie("limit.mov", 100);  // exactly the limit
  const RunResult r = run({"--album", "Movies", "--no-view", "--yes", photo("still.jpg"), big, limit});
  EXPECT_EQ(r.exitCode, 1) << "a movie was left out";
  EXPECT_NE(r.err.find(text("MaxVideoTitle")), std::string::npos) << "the question was shown:\n" << r.err;
  EXPECT_NE(r.err.find(text("MaxVideoTitle") + ": \"" + big + "\" (101 bytes) is the first: "), std::string::npos)
      << "the question names the movie:\n" << r.err;
  EXPECT_NE(r.err.find("gallery-export: not uploaded: \"" + big + "\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-> " + text("Continue")), std::string::npos) << "--yes takes the default:\n" << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  EXPECT_EQ(photos.size(), 2u);
  EXPECT_NE(r.err.find("2 of 3 items were uploaded"), std::string::npos) << r.err;
  const std::string log = activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("          includes movie count: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("           ignored movie count: 1"), std::string::npos) << log;

  // Many left out: the first ten are named, then how many more.
  std::vector<std::string> args = {"--album", "Many movies", "--no-view", "--yes", photo("still.jpg")};
  for (int i = 1; i <= 12; ++i) args.push_back(movie(fmt::format("big{:02}.mov", i), 200));
  const RunResult many = run(args);
  EXPECT_EQ(many.exitCode, 1) << many.err;
  std::string named;
  for (int i = 1; i <= 10; ++i) {
    named += fmt::format("{}\"{}\"", i == 1 ? "" : ", ", (fs::path(home_.path()) / fmt::format("photos/big{:02}.mov", i)).string());
  }
  EXPECT_NE(many.err.find("gallery-export: not uploaded: " + named + " and 2 more\n"), std::string::npos) << many.err;
}

// A stop while an item's reply is on its way: the item the service stored is counted, the last
// line says how to go on, and the run it names sends only what is not yet in the album, so that
// every photo is there exactly once.
TEST_F(GalleryExportProcess, AStoppedExportRunAgainLeavesEachPhotoInTheAlbumOnce) {
  constexpr int kPhotos = 24;
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) {
    names.push_back(fmt::format("p{:02}.jpg", i));
    photo("many/" + names.back(), hued(i * 15));
  }
  const std::string folder = (fs::path(home_.path()) / "photos/many").string();
  // The eighth upload is held back by the service, so that the stop comes while it is under way.
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 7, "delay_ms": 3000})").ok());
  const RunResult stopped = run({"--album", "Resumed", "--no-view", folder}, kPassword, true, [&](pid_t pid) {
    for (int i = 0; i < 3000 && storedNames("Resumed").size() < 7; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGINT);
  });
  ASSERT_EQ(stopped.exitCode, 130) << stopped.err;
  // Every upload the service received is carried out (the held one too) before it is counted.
  const auto actions = recordedActions();
  ASSERT_LT(actions.size(), ovtest::kRecordedRing) << "the service's record of requests is not the whole run";
  const auto uploads = static_cast<std::size_t>(std::count(actions.begin(), actions.end(), "upload_photo"));
  for (int i = 0; i < 1000 && storedNames("Resumed").size() < uploads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t stored = storedNames("Resumed").size();
  ASSERT_EQ(stored, uploads);
  ASSERT_GE(stored, 7u);
  ASSERT_LT(stored, static_cast<std::size_t>(kPhotos));
  EXPECT_NE(stopped.err.find(fmt::format("stopped after {} of {} items into the album \"Resumed\"", stored, kPhotos)),
            std::string::npos)
      << "the service holds " << stored << "\n" << stopped.err;
  const std::string hint = "run the same command again with --existing-album ";
  const std::size_t at = stopped.err.find(hint);
  ASSERT_NE(at, std::string::npos) << stopped.err;
  const std::string collection = stopped.err.substr(at + hint.size(), stopped.err.find_first_of(" :\n", at + hint.size()) - at - hint.size());
  ASSERT_FALSE(collection.empty());
  // Every line of the run is a message of the program's, or the progress bar's.
  for (std::size_t line = 0; line < stopped.err.size(); line = stopped.err.find('\n', line) + 1) {
    const std::string text = stopped.err.substr(line, stopped.err.find('\n', line) - line);
    if (text.empty()) break;
    EXPECT_TRUE(text.rfind("gallery-export: ", 0) == 0 || text.rfind("uploaded ", 0) == 0) << text;
  }

  const RunResult rest = run({"--existing-album", collection, "--no-view", folder});
  ASSERT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_NE(rest.err.find(fmt::format("{} items already in this album were left out", stored)), std::string::npos)
      << rest.err;
  std::vector<std::string> inAlbum = storedNames("Resumed");
  std::sort(inAlbum.begin(), inAlbum.end());
  EXPECT_EQ(inAlbum, names) << "each photo exactly once";
}

// The record is written as each item is acknowledged: a run killed outright keeps what the
// service had acknowledged by then, and the next run into the album leaves those items out.
TEST_F(GalleryExportProcess, AKilledRunKeepsTheRecordOfWhatWasAcknowledged) {
  for (int i = 0; i < 8; ++i) photo(fmt::format("killed/k{}.jpg", i), hued(i * 40));
  const std::string folder = (fs::path(home_.path()) / "photos/killed").string();
  // The fourth upload is held, so that the kill comes while it is under way.
  ASSERT_TRUE(service_->script(R"({"family": "upload", "skip": 3, "delay_ms": 3000})").ok());
  const RunResult killed = run({"--album", "Killed", "--no-view", folder}, kPassword, true, [&](pid_t pid) {
    // Three stored and acknowledged, the fourth received and held.
    auto held = [&] {
      const std::vector<std::string> actions = recordedActions();
      return storedNames("Killed").size() == 3 && std::count(actions.begin(), actions.end(), "upload_photo") == 4;
    };
    for (int i = 0; i < 3000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
  });
  EXPECT_EQ(killed.exitCode, -1) << killed.err;
  const RunResult rest = run({"--existing-album", "Killed", "--no-view", folder});
  ASSERT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_NE(rest.err.find("3 items already in this album were left out"), std::string::npos) << rest.err;
}

// What is in the album is left out by its content and turn: the same bytes under another name
// are there already, a photo turned since goes up again, and --again sends everything.
TEST_F(GalleryExportProcess, ItemsAlreadyInTheAlbumAreLeftOutUnlessTurnedOrSentAgain) {
  const std::string a = photo("a.jpg", hued(10));
  const std::string b = photo("b.jpg", hued(120));
  const RunResult first = run({"--album", "Kept", "--no-view", a, b});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(storedNames("Kept").size(), 2u);
  fs::copy_file(a, fs::path(home_.path()) / "photos/a copy.jpg");

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::size_t sent;
    std::string said;
  };
  const std::string turned = itemList(R"([{"path": ")" + a + R"(", "rotation": 90}, {"path": ")" + b + R"("}])");
  const std::vector<Case> cases = {
      {"the same items", {a, b}, 0, "2 items already in this album were left out"},
      {"a copy under another name", {(fs::path(home_.path()) / "photos/a copy.jpg").string()}, 0,
       "1 item already in this album was left out"},
      {"one of them turned", {"--items", turned}, 1, "1 item already in this album was left out"},
      {"--again", {"--again", a, b}, 2, ""},
  };
  std::size_t expected = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--existing-album", "Kept", "--no-view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expected += c.sent;
    EXPECT_EQ(storedNames("Kept").size(), expected) << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
  }
  // The record is a private file.
  struct stat st {};
  ASSERT_EQ(::stat(home_.file("state/gallery-export/uploads.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A Shotwell event as the item source, into gallery-service: the album is named after the event,
// its items go up in the event's order with the manager's captions and favorites, turned (a
// quarter turn, a mirror) losslessly as Shotwell shows them with orientation 1. Exported again,
// only the photo added to the event since goes up; then only the one turned again in Shotwell.
TEST_F(GalleryExportProcess, AShotwellEventGoesUpAsTheManagerShowsItAndAgainOnlyWhatIsNewOrTurnedSince) {
  if (std::system("command -v jpegtran > /dev/null 2>&1") != 0) {
    OV_SKIP_OUTSIDE_CI("jpegtran (libjpeg-turbo-progs) is not installed");
  }
  ASSERT_EQ(VIPS_INIT("export_process_test"), 0);
  const std::string one = photo("one.jpg", hued(10));
  const std::string two = photo("two.jpg", hued(200));
  const std::string three = photo("three.jpg", hued(300));
  const fs::path data = fs::path(home_.path()) / "shotwell";
  const fs::path db = data / "data" / "photo.db";
  fs::create_directories(db.parent_path());
  ovtest::execSql(db, std::string(ovtest::kShotwellSchema) + fmt::format(
                          "INSERT INTO VersionTable VALUES (1, 20, '0.30.17', NULL);"
                          "INSERT INTO EventTable (id, name) VALUES (1, 'Trip');"
                          "INSERT INTO PhotoTable (id, filename, exposure_time, event_id, orientation, "
                          "original_orientation, rating, title, comment, transformations) VALUES "
                          "(1, '{}', 200, 1, 6, 1, 5, 'Pier', 'At dusk', NULL), "
                          "(2, '{}', 100, 1, 2, 1, 1, NULL, NULL, '[crop]\nleft=0.1');",
                          one, two));
  const auto before = hashes();
  const std::vector<std::string> library = {"--library", "shotwell:" + data.string(), "--collection", "Trip",
                                            "--no-view", "--favorites", "--min-rating", "4"};
  // What a run would do, in the event's order, each turn said.
  const RunResult dry = run({"--library", "shotwell:" + data.string(), "--collection", "Trip", "--dry-run"}, "", false);
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("picture\tturned as the photo manager shows it (mirrored)\t"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("picture\tturned as the photo manager shows it (a quarter turn clockwise)\t"),
            std::string::npos)
      << dry.out;
  EXPECT_LT(dry.out.find("two.jpg"), dry.out.find("one.jpg")) << dry.out;
  const RunResult first = run(library);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The crop is not applied, and said once.
  const std::string edits = "1 item of \"Trip\" has edits in the photo manager other than turns";
  ASSERT_NE(first.err.find(edits), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find(edits), first.err.rfind(edits)) << first.err;

  struct Stored {
    std::string name, caption, file;
    bool favorite;
  };
  auto stored = [&] {
    std::vector<Stored> out;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2((service_->dataDir() + "/gallery.sqlite").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(handle, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(handle,
                             "SELECT p.original_name, p.caption, p.stored_name, p.favorite FROM photos p JOIN albums a "
                             "ON a.id = p.album_id WHERE a.title = 'Trip' ORDER BY p.id",
                             -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
          out.push_back({text(0), text(1), service_->dataDir() + "/photos/" + text(2), sqlite3_column_int(st, 3) != 0});
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return out;
  };
  // The stored pixels of a file (no tag applied), and those of jpegtran's transform of a source.
  auto pixels = [](const std::string& path) {
    std::vector<unsigned char> out;
    VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) return out;
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(image, &size);
    out.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
    g_free(mem);
    g_object_unref(image);
    return out;
  };
  auto transformed = [&](const std::string& source, const std::string& how) {
    const std::string reference = home_.file("reference.jpg");
    EXPECT_EQ(std::system(("jpegtran -copy none " + how + " '" + source + "' > '" + reference + "'").c_str()), 0);
    return pixels(reference);
  };
  std::vector<Stored> trip = stored();
  ASSERT_EQ(trip.size(), 2u) << first.err;
  EXPECT_EQ(trip[0].name, "two.jpg") << "the event's order: oldest first";
  EXPECT_EQ(trip[0].caption, "");
  EXPECT_FALSE(trip[0].favorite);
  EXPECT_TRUE(pixels(trip[0].file) == transformed(two, "-flip horizontal")) << "mirrored as Shotwell shows it";
  EXPECT_EQ(trip[1].name, "one.jpg");
  EXPECT_EQ(trip[1].caption, "At dusk") << "Shotwell's comment before its title";
  EXPECT_TRUE(trip[1].favorite) << "rated 5 in Shotwell";
  EXPECT_TRUE(pixels(trip[1].file) == transformed(one, "-rotate 90")) << "turned as Shotwell shows it";
  for (const Stored& s : trip) EXPECT_EQ(ovtest::jpegOrientation(s.file), 1) << s.name;
  EXPECT_EQ(hashes(), before) << "the user's files are never changed";

  struct Again {
    std::string what;
    std::string change;  // SQL the manager runs between the exports
    std::string sent;    // the file that goes up
  };
  const std::vector<Again> again = {
      {"a photo added to the event", fmt::format("INSERT INTO PhotoTable (id, filename, exposure_time, event_id, "
                                                 "orientation) VALUES (3, '{}', 300, 1, 1);",
                                                 three),
       "three.jpg"},
      // From one mirror to another: no rotation's degrees tell the two apart.
      {"a photo turned again in Shotwell", "UPDATE PhotoTable SET orientation = 4 WHERE id = 2;", "two.jpg"},
  };
  for (const Again& a : again) {
    SCOPED_TRACE(a.what);
    ovtest::execSql(db, a.change);
    std::vector<std::string> args = library;
    args.insert(args.end(), {"--existing-album", "Trip"});
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("2 items already in this album were left out"), std::string::npos) << r.err;
    const std::vector<Stored> now = stored();
    ASSERT_EQ(now.size(), trip.size() + 1) << r.err;
    EXPECT_EQ(now.back().name, a.sent);
    trip = now;
  }
  EXPECT_TRUE(pixels(trip.back().file) == transformed(two, "-flip vertical"));
}

// A darktable film roll as the item source: --list-collections prints the film roll and the tag
// as NAME, KIND and COUNT; the export sends the description as the caption, five stars as a
// favorite, the photo flipped in darktable's history (a transverse, beyond what degrees say)
// turned so, the rejected one left out and named.
TEST_F(GalleryExportProcess, ADarktableFilmRollGoesUpAsTheFlipHistorySaysAndListsItsCollections) {
  if (std::system("command -v jpegtran > /dev/null 2>&1") != 0) {
    OV_SKIP_OUTSIDE_CI("jpegtran (libjpeg-turbo-progs) is not installed");
  }
  ASSERT_EQ(VIPS_INIT("export_process_test"), 0);
  const std::string kept = photo("roll/kept.jpg", hued(40));
  const std::string flipped = photo("roll/flipped.jpg", hued(160));
  const std::string rejected = photo("roll/rejected.jpg", hued(280));
  const fs::path config = fs::path(home_.path()) / "darktable";
  fs::create_directories(config);
  ovtest::execSql(config / "library.db",
                  std::string(ovtest::kDarktableSchema) +
                      fmt::format("INSERT INTO db_info VALUES ('version', '37');"
                                  "INSERT INTO film_rolls VALUES (1, 0, '{}');"
                                  "INSERT INTO images (id, group_id, film_id, filename, flags, orientation, history_end, "
                                  "version) VALUES (1, 1, 1, 'kept.jpg', 37, 0, 0, 0), (2, 2, 1, 'flipped.jpg', 33, 0, 1, 0), "
                                  "(3, 3, 1, 'rejected.jpg', 41, 0, 0, 0);"
                                  "INSERT INTO history (imgid, num, operation, op_params, enabled) VALUES "
                                  "(2, 0, 'flip', X'07000000', 1);"
                                  "INSERT INTO meta_data VALUES (1, 3, 'Red roofs');"
                                  "INSERT INTO tagged_images VALUES (1, 1, 0);",
                                  fs::path(kept).parent_path().string()));
  ovtest::execSql(config / "data.db",
                  std::string(ovtest::kDarktableDataSchema) + "INSERT INTO tags VALUES (1, 'town', NULL, 0);");
  const std::string source = "darktable:" + (config / "library.db").string();
  const RunResult listed = run({"--library", source, "--list-collections"}, "", false);
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "roll\tfilm roll\t3\ntown\ttag\t1\n");

  const RunResult r = run({"--library", source, "--collection", "roll", "--album", "Roofs", "--no-view", "--favorites",
                           "--min-rating", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("rejected.jpg: rejected in darktable; left out"), std::string::npos) << r.err;
  EXPECT_EQ(storedNames("Roofs"), (std::vector<std::string>{"flipped.jpg", "kept.jpg"}));
  const std::vector<PagePhoto> page = albumPage(firstLine(r.out));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].caption, "Red roofs");
  EXPECT_TRUE(page[1].favorite);
  EXPECT_FALSE(page[0].favorite);
  // The flipped one as darktable shows it: the stored pixels transversed, orientation 1.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2((service_->dataDir() + "/gallery.sqlite").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT stored_name FROM photos WHERE original_name = 'flipped.jpg'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::string stored = service_->dataDir() + "/photos/" + reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(handle);
  EXPECT_EQ(ovtest::jpegOrientation(stored), 1);
  const std::string reference = home_.file("transversed.jpg");
  ASSERT_EQ(std::system(("jpegtran -copy none -transverse '" + flipped + "' > '" + reference + "'").c_str()), 0);
  auto pixels = [](const std::string& path) {
    std::vector<unsigned char> out;
    VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) return out;
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(image, &size);
    out.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
    g_free(mem);
    g_object_unref(image);
    return out;
  };
  const std::vector<unsigned char> want = pixels(reference);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(pixels(stored) == want);
}

// --existing-album by title, address or collection id: a title two albums share is refused with
// their addresses, a title the account lacks lists the account's titles, and an address picks
// its own album among those that share the title.
TEST_F(GalleryExportProcess, AnAlbumIsNamedByTitleAddressOrCollectionIdAndASharedTitleIsRefused) {
  const RunResult one = run({"--album", "Twin", "--no-view", photo("t1.jpg", hued(1))});
  const RunResult two = run({"--album", "Twin", "--no-view", photo("t2.jpg", hued(2))});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  ASSERT_EQ(two.exitCode, 0) << two.err;
  const std::string first = firstLine(one.out);
  const std::string second = firstLine(two.out);
  ASSERT_NE(first, second);

  const RunResult shared = run({"--existing-album", "Twin", "--no-view", photo("t3.jpg", hued(3))});
  EXPECT_EQ(shared.exitCode, 2) << shared.err;
  EXPECT_NE(shared.err.find("2 albums are titled \"Twin\""), std::string::npos) << shared.err;
  EXPECT_NE(shared.err.find(first), std::string::npos) << shared.err;
  EXPECT_NE(shared.err.find(second), std::string::npos) << shared.err;

  const RunResult missing = run({"--existing-album", "Twins", "--no-view", photo("t3.jpg", hued(3))});
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_NE(missing.err.find("its albums: \"Twin\", \"Twin\""), std::string::npos) << missing.err;
  EXPECT_EQ(storedNames("Twin").size(), 2u) << "nothing was sent by the refused runs";

  const RunResult byAddress = run({"--existing-album", second, "--no-view", photo("t3.jpg", hued(3))});
  ASSERT_EQ(byAddress.exitCode, 0) << byAddress.err;
  EXPECT_EQ(firstLine(byAddress.out), second) << byAddress.err;
  EXPECT_EQ(albumPage(first).size(), 1u);
  EXPECT_EQ(albumPage(second).size(), 2u);
}

// --dry-run tells what each item would be and sends nothing; --list-albums lists the account's
// albums, one per line; --verbose has a line per item sent, --quiet only what went wrong.
TEST_F(GalleryExportProcess, DryRunSendsNothingAndListAlbumsListsTheAccountsAlbums) {
  const std::string a = photo("d1.jpg", hued(40));
  const std::string b = photo("d2.jpg", hued(80));
  const RunResult first = run({"--album", "Dry", "--no-view", "--verbose", a});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.err.find("gallery-export: sent " + a + " (photo "), std::string::npos) << first.err;
  // Diagnostic lines too are marked as the program's.
  for (std::size_t line = 0; line < first.err.size(); line = first.err.find('\n', line) + 1) {
    const std::string text = first.err.substr(line, first.err.find('\n', line) - line);
    EXPECT_TRUE(text.rfind("gallery-export: ", 0) == 0 || text.rfind("uploaded ", 0) == 0) << text;
  }
  const std::string address = firstLine(first.out);

  const std::string png = home_.file("photos/d3.png");
  ASSERT_TRUE(gallery_export::writeSamplePNG(png, 32, 24, 200));
  const std::string list = itemList(R"([{"path": ")" + a + R"("}, {"path": ")" + b + R"(", "rotation": -90},
                                        {"path": ")" + png + R"(", "rotation": 180}])");
  for (const std::vector<std::string>& target : {std::vector<std::string>{"--existing-album", "Dry"},
                                                 std::vector<std::string>{"--album", "Never made"}}) {
    SCOPED_TRACE(target[1]);
    std::vector<std::string> args = {"--dry-run", "--no-view", "--items", list};
    args.insert(args.end(), target.begin(), target.end());
    const RunResult dry = run(args);
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    const bool existing = target[0] == "--existing-album";
    const std::string sizeA = std::to_string(fs::file_size(a));
    const std::string sizeB = std::to_string(fs::file_size(b));
    EXPECT_EQ(dry.out, "picture\tas is\t" + sizeA + "\t" +
                           (existing ? "left out: already in the album" : "would be sent") + "\t" + a +
                           "\npicture\tturned 270\t" + sizeB + "\twould be sent\t" + b +
                           "\npicture\tconverted to JPEG, turned 180\t" + std::to_string(fs::file_size(png)) +
                           "\twould be sent\t" + png + "\n")
        << dry.err;
    EXPECT_NE(dry.err.find("nothing was sent"), std::string::npos) << dry.err;
  }
  // --recursive: the folder's files, then each subfolder's in name order; hidden ones skipped.
  const std::string tree = (fs::path(home_.path()) / "photos/tree").string();
  const std::vector<std::string> inTree = {photo("tree/r.jpg"), photo("tree/a/s.jpg"), photo("tree/a/b/t.jpg"),
                                           photo("tree/c/u.jpg")};
  photo("tree/.hidden/v.jpg");
  const RunResult walked = run({"--dry-run", "--recursive", "--album", "Never made", tree});
  ASSERT_EQ(walked.exitCode, 0) << walked.err;
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < walked.out.size(); at = walked.out.find('\n', at) + 1) {
    const std::string line = walked.out.substr(at, walked.out.find('\n', at) - at);
    paths.push_back(line.substr(line.rfind('\t') + 1));
  }
  EXPECT_EQ(paths, inTree) << walked.out;
  EXPECT_EQ(run({"--dry-run", "--album", "Never made", tree}).out.find("/a/"), std::string::npos) << "not descending";

  EXPECT_EQ(storedNames("Dry").size(), 1u);
  EXPECT_EQ(storedNames("Never made").size(), 0u);
  EXPECT_EQ(service_->recorded().find("create_album"), std::string::npos) << "a dry run made an album";

  const RunResult second = run({"--album", "Wet", "--no-view", "--quiet", b});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "") << "--quiet";
  const RunResult albums = run({"--list-albums"});
  ASSERT_EQ(albums.exitCode, 0) << albums.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < albums.out.size(); at = albums.out.find('\n', at) + 1) {
    lines.push_back(albums.out.substr(at, albums.out.find('\n', at) - at));
  }
  // The item count is shown when the album list tells it, else its field is empty.
  auto listed = [&](const std::string& title, const std::string& at) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return (l.rfind(title + "\t1\t", 0) == 0 || l.rfind(title + "\t\t", 0) == 0) &&
             l.substr(l.rfind('\t') + 1).rfind(at, 0) == 0;
    });
  };
  EXPECT_EQ(lines.size(), 2u) << albums.out;
  EXPECT_TRUE(listed("Dry", address)) << albums.out;
  EXPECT_TRUE(listed("Wet", service_->baseUrl() + "/album/")) << albums.out;
}

// A choice the session cannot carry out is said, and the export goes on without it.
TEST_F(GalleryExportProcess, ViewWithoutADisplayAndRememberPasswordWithoutABusSayWhatTheyCouldNotDo) {
  struct Case {
    std::string option;
    std::string said;
  };
  const Case cases[] = {
      {"--view", "gallery-export: --view: the album cannot be opened in a browser without a display"},
      {"--remember-password",
       "gallery-export: --remember-password: the password cannot be kept, as there is no session bus"},
  };
  int hue = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const RunResult r = run({"--album", "Said", c.option, photo("said" + std::to_string(hue) + ".jpg", hued(hue))});
    hue += 50;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind(service_->baseUrl() + "/album/", 0), 0u) << r.out;
  }
}

// A home whose folders cannot be created (here every folder of the user's lies under a file):
// nothing can be saved, and the user hears so once, clearly, and the run fails; the items go up
// all the same, since nothing of the export needs those folders.
TEST_F(GalleryExportProcess, AHomeWhoseFoldersCannotBeCreatedIsToldOnceAndFailsTheRun) {
  ovtest::writeText(home_.file("blocker"), "a file where the folders should be");
  const std::string blocked = home_.file("blocker");
  extraEnv_ = {{"XDG_CONFIG_HOME", blocked + "/config"},
               {"XDG_DATA_HOME", blocked + "/data"},
               {"XDG_STATE_HOME", blocked + "/state"},
               {"HOME", blocked}};
  const RunResult r = run({"--album", "Homeless", "--no-view", photo("r1.jpg"), photo("r2.jpg")});
  EXPECT_NE(r.exitCode, 0) << r.err;
  const std::string title = text("CantCreateFolder");
  std::size_t shown = 0;
  for (std::size_t at = r.err.find(title); at != std::string::npos; at = r.err.find(title, at + 1)) ++shown;
  EXPECT_EQ(shown, 1u) << r.err;
  EXPECT_NE(r.err.find(blocked), std::string::npos) << "the folder is named:\n" << r.err;
  EXPECT_NE(r.err.find("every item was uploaded into the album \"Homeless\" (" + firstLine(r.out) +
                       "), but the settings and the activity log of the run were not kept: " + blocked),
            std::string::npos)
      << r.err;
  EXPECT_EQ(albumPage(firstLine(r.out)).size(), 2u) << r.err;
}

// A hang-up (the terminal closed) and a broken pipe (the reader of the output gone) end the run
// as a stop does: the batch stops and the working copies go with it.
TEST_F(GalleryExportProcess, HangUpAndBrokenPipeStopTheRunAndLeaveNoWorkingCopies) {
  for (const int signal : {SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_TRUE(service_->resetScripts().ok());
    // The first upload is held long enough for the signal to arrive while it is under way; its
    // reply is waited for, and the second item is not sent.
    ASSERT_TRUE(service_->script(R"({"family": "upload", "delay_ms": 3000})").ok());
    // A turned item is sent from a copy in the working folder.
    const std::string list = itemList(R"([{"path": ")" + photo("h1.jpg") + R"(", "rotation": 90},
                                          {"path": ")" + photo("h2.jpg") + R"(", "rotation": 90}])");
    const fs::path work = fs::path(home_.file("tmp")) / "OVGallery";
    auto copies = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(work, ec)) n += e.is_regular_file() ? 1 : 0;
      return n;
    };
    std::size_t copiesWhileRunning = 0;
    const RunResult r = run({"--album", "Hung", "--no-view", "--items", list}, kPassword, true, [&](pid_t pid) {
      for (int i = 0; i < 3000 && !has(recordedActions(), "upload_photo"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      copiesWhileRunning = copies();
      ::kill(pid, signal);
    });
    EXPECT_GT(copiesWhileRunning, 0u) << "no working copy to leave behind";
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("stopped after 1 of 2 items"), std::string::npos) << r.err;
    EXPECT_EQ(copies(), 0u) << "working copies left behind";
  }
}

TEST_F(GalleryExportProcess, AStopDuringSignInCountsTheSelectedItems) {
  // Holding the sign-in gives the test a wide window in which no item has been sent yet.
  ASSERT_TRUE(service_->script(R"({"family": "login", "delay_ms": 8000})").ok());
  std::vector<std::string> args = {"--album", "Never", "--no-view"};
  for (int i = 0; i < 10; ++i) args.push_back(photo("p" + std::to_string(i) + ".jpg"));
  const std::string errPath = home_.file("err.txt");
  const RunResult r = run(args, kPassword, true, [&](pid_t pid) {
    for (int i = 0; i < 400; ++i) {
      if (ovtest::readText(errPath).value_or("").find("signing in") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The message may be printed a moment before the request goes out; the pause lets the sign-in
    // really begin before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
  });
  // This run is stopped by SIGTERM, yet the code is 130 as for SIGINT: it stands for "stopped" and
  // doesn't tell the two signals apart.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("stopped after 0 of 10 items"), std::string::npos) << r.err;
  EXPECT_FALSE(has(recordedActions(), "upload_photo"));
}

TEST_F(GalleryExportProcess, AwkwardNamesGoUpAndAFileThatGoesAwayIsNamedAndCounted) {
  const std::vector<std::string> names = {"it's \"quoted\".jpg", "with  spaces .jpg", "new\nline.jpg",
                                          "Überfahrt 日本.jpg", "-starts-with-dash.jpg"};
  for (const std::string& name : names) photo("odd/" + name);
  const std::string folder = (fs::path(home_.path()) / "photos/odd").string();
  const auto before = hashes();
  // The folder is passed instead of the single names, so "-starts-with-dash.jpg" reaches the
  // program as part of a path and not as something that looks like an option.
  const RunResult r = run({"--album", "Odd \"names\"", "--no-view", folder});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(albumPage(firstLine(r.out)).size(), names.size());
  EXPECT_EQ(r.err.find("new\nline"), std::string::npos) << "a newline in a name is never printed raw";
  EXPECT_EQ(hashes(), before);

  // The third item goes away while the run signs in: it is named, and the others still go up.
  ASSERT_TRUE(service_->script(R"({"family": "login", "delay_ms": 1500})").ok());
  const std::string gone = photo("g3.jpg");
  const std::string errPath = home_.file("err.txt");
  fs::remove(errPath);  // the first run's messages are not this one's
  const RunResult g = run({"--album", "Gone", "--no-view", photo("g1.jpg"), photo("g2.jpg"), gone, photo("g4.jpg")},
                          kPassword, true, [&](pid_t) {
                            for (int i = 0; i < 400; ++i) {
                              if (ovtest::readText(errPath).value_or("").find("signing in") != std::string::npos) break;
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            // The time of the removal matters. The paths are checked at the start,
                            // and a file missing then ends the run with 2 before anything is sent;
                            // one that goes away during the held sign-in is left out at its turn,
                            // and the run ends with 1.
                            fs::remove(gone);
                          });
  EXPECT_EQ(g.exitCode, 1) << g.err;
  EXPECT_NE(g.err.find("g3.jpg: no such file or folder; left out"), std::string::npos) << g.err;
  EXPECT_NE(g.err.find("3 of 4 items were uploaded"), std::string::npos) << g.err;
  EXPECT_EQ(albumPage(firstLine(g.out)).size(), 3u);
}

// The last item is checked with the others before the first upload, then replaced by a FIFO
// while the first upload is held by the service: it is reported and the others go up.
TEST_F(GalleryExportProcess, AnItemSwappedForAFifoMidRunIsReportedAndTheOthersGoUp) {
  ASSERT_TRUE(service_->script(R"({"family": "upload", "delay_ms": 1500})").ok());
  const std::string swapped = photo("f4.jpg");
  const RunResult r = run({"--album", "Fifo", "--no-view", photo("f1.jpg"), photo("f2.jpg"), photo("f3.jpg"), swapped},
                          kPassword, true, [&](pid_t) {
                            for (int i = 0; i < 3000; ++i) {
                              if (has(recordedActions(), "upload_photo")) break;
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            fs::remove(swapped);
                            EXPECT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
                          });
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("\"f4.jpg\" was not uploaded: " + text("ItemUnreadable")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 of 4 items were uploaded"), std::string::npos) << r.err;
  EXPECT_EQ(albumPage(firstLine(r.out)).size(), 3u);
  EXPECT_FALSE(fs::exists(home_.file("tmp") + "/OVGallery"));
}

TEST_F(GalleryExportProcess, CaptionsFromXmpAndIptcGoUpAndAJpegCutShortIsNamedButSent) {
  using namespace jpeg_segments;
  auto withMetadata = [&](const std::string& name, const std::string& segments, std::size_t cut, const std::string& tail) {
    const std::string path = photo(name);
    std::string bytes = withSegments(ovtest::readText(path).value_or(""), segments);
    bytes = bytes.substr(0, bytes.size() - cut) + tail;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  };
  const std::string fromXmp = withMetadata("a.jpg", xmpSegment(langAlt({{"de", "Dünen"}, {"x-default", "Dunes"}})), 0, "");
  const std::string cutShort = withMetadata("b.jpg", iptcSegment("Quay", std::nullopt, Digest::Absent), 300, "");
  const std::string trailer = withMetadata("c.jpg", "", 0, std::string(5000, 'x'));
  const auto before = hashes();
  const RunResult r = run({"--album", "Metadata", "--no-view", "--yes", fromXmp, cutShort, trailer});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<PagePhoto> photos = albumPage(firstLine(r.out));
  ASSERT_EQ(photos.size(), 3u) << "the picture cut short is sent too";
  EXPECT_EQ(photos[0].caption, "Dunes");
  EXPECT_EQ(photos[1].caption, "Quay");
  EXPECT_EQ(photos[2].caption, "");
  // One warning line, naming the file cut short only.
  const std::string warning = "gallery-export: " + cutShort + ": the JPEG data stops short";
  EXPECT_NE(("\n" + r.err).find("\n" + warning), std::string::npos) << r.err;
  std::size_t named = 0;
  for (std::size_t at = r.err.find("the JPEG data stops"); at != std::string::npos; at = r.err.find("the JPEG data stops", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1u) << r.err;
  EXPECT_EQ(hashes(), before);
}

TEST_F(GalleryExportProcess, AFolderOfThousandsOfPhotosGoesUpAsOneBatch) {
  const std::string first = photo("many/p10000.jpg");
  // From 10000 to 11499 makes 1500 files with the first. They are copies because encoding each
  // picture would take longer, and with five digits throughout the order of the names is also the
  // order of the numbers.
  for (int i = 10001; i < 11500; ++i) fs::copy_file(first, fs::path(home_.path()) / "photos/many" / ("p" + std::to_string(i) + ".jpg"));
  ovtest::writeText(home_.path() + "/photos/many/index.html", "<html></html>");
  const RunResult r = run({"--album", "Many", "--no-view", "--yes", (fs::path(home_.path()) / "photos/many").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
  // Inside a folder a file of another kind is only mentioned, and the run still ends with 0. The
  // same kind of file named directly as an argument ends the run with 2.
  EXPECT_NE(r.err.find("1 file that is not a picture or movie left out (\"index.html\")"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("uploaded 1500/1500 items"), std::string::npos) << r.err.substr(r.err.size() - 500);
  EXPECT_EQ(albumPage(firstLine(r.out)).size(), 1500u);
  EXPECT_NE(activityLog().find("FINISHED export, picture count: 1500"), std::string::npos);
}

TEST_F(GalleryExportProcess, RunsThatEndBeforeAnythingIsSent) {
  const std::string good = photo("a.jpg");
  const std::string badList = itemList(R"([{"path": "a.jpg", "stars": 3}])");
  const std::string nulList = itemList(R"([{"path": "a.jpg\u0000b"}])", "nul.json");
  const std::string hugeList = itemList(R"([{"path": ")" + good + R"(", "rotation": 1e308}])", "huge.json");
  ovtest::writeText(home_.file("notes.txt"), "not a picture");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withAccount;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      // First, while no service-locator answer is cached from an earlier run.
      {"no service at the locator",
       {"--album", "X", "--locator", "http://127.0.0.1:9/xmi/locator", good}, true, 1,
       "gallery-export: cannot connect to the gallery service at http://127.0.0.1:9/xmi/locator ("},
      {"missing file", {"--album", "X", (fs::path(home_.path()) / "gone.jpg").string()}, true, 2,
       "gone.jpg: no such file or folder"},
      {"not a picture", {"--album", "X", home_.file("notes.txt")}, true, 2, "notes.txt: not a picture or movie"},
      {"a device", {"--album", "X", "/dev/zero"}, true, 2, "/dev/zero: not a regular file"},
      {"bad item list", {"--album", "X", "--items", badList}, true, 2, "unknown key \"stars\""},
      {"NUL in a listed path", {"--album", "X", "--items", nulList}, true, 2, "NUL character"},
      {"rotation 1e308", {"--album", "X", "--items", hugeList}, true, 2, "\"rotation\" that is not a number of degrees"},
      {"no items", {"--album", "X"}, true, 2, "no items to export"},
      {"no album", {good}, true, 2, "no destination album"},
      {"no account", {"--password-stdin", "--album", "X", good}, false, 2, "no account: pass --account"},
      {"password not on stdin", {"--account", kEmail, "--album", "X", good}, false, 2, "--password-stdin"},
      {"locator not http", {"--album", "X", "--locator", "ftp://127.0.0.1/x", good}, true, 2, "--locator"},
      {"rating out of range", {"--album", "X", "--min-rating", "9", good}, true, 2, "min-rating"},
      {"an option misspelt", {"--album", "X", "--no-veiw", good}, true, 2,
       "gallery-export: unknown option --no-veiw; did you mean --no-view?"},
      {"an empty album name", {"--album", "", good}, true, 2, "gallery-export: --album needs the new album's name"},
      {"an empty existing album", {"--existing-album", "", good}, true, 2, "--existing-album needs"},
      {"--again into a new album", {"--album", "X", "--again", good}, true, 2, "--again needs --existing-album"},
      {"a new account without the terms",
       {"--account", "new@example.test", "--password-stdin", "--new-account", "--first-name", "Nea", "--album", "X",
        good},
       false, 2, "--new-account needs --agree-tos"},
      {"--quiet and --verbose", {"--album", "X", "--quiet", "--verbose", good}, true, 2, "excludes"},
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

// --remember-password keeps the password in the Secret Service (a throwaway keyring on a private
// session bus): the next run signs in with it, no password given; --no-remember-password deletes it.
TEST_F(GalleryExportProcess, RememberPasswordKeepsItInTheSecretServiceAndForgetsItWhenTurnedOff) {
  const std::string wrapper = std::string(OV_SOURCE_DIR) + "/tests/Platform/with-keyring";
  const std::string file = photo("k.jpg");
  const std::string dir = home_.path();
  // Builds one shell command with the program at the end of the pipeline, so that $? is the
  // program's exit code and not that of echo. Output, messages and exit code go into files
  // numbered by `n`, which the test reads when the whole script is done.
  auto exportRun = [&](const std::string& n, const std::string& input, const std::string& options) {
    return input + "'" + program().string() + "' --account " + kEmail + " --locator '" + service_->locator() +
           "' --album K" + n + " --no-view --yes " + options + " '" + file + "' > '" + dir + "/out" + n +
           "' 2> '" + dir + "/err" + n + "'; echo $? > '" + dir + "/status" + n + "'\n";
  };
  const std::string script = home_.file("keyring.sh");
  // The four runs share one script because the keyring lasts only as long as the wrapper's
  // session. The first stores the password, the second signs in with it, the third deletes it, and
  // the fourth has none and must end with 2. Input from /dev/null makes sure that the second and
  // fourth can't get a password any other way.
  ovtest::writeText(script, "#!/bin/sh\n"
                            "export LSAN_OPTIONS=suppressions=" + std::string(OV_SOURCE_DIR) + "/tests/Platform/lsan.supp\n" +
                                exportRun("1", "echo " + std::string(kPassword) + " | ", "--password-stdin --remember-password") +
                                exportRun("2", "", "< /dev/null") +
                                exportRun("3", "echo " + std::string(kPassword) + " | ", "--password-stdin --no-remember-password") +
                                exportRun("4", "", "< /dev/null"));
  const int rc = std::system(("'" + wrapper + "' sh '" + script + "'").c_str());
  // The wrapper returns 77 when the tools for a private keyring are missing. That skips the test
  // on a developer's machine but fails it where CI is "true", so that the test can't drop out
  // there unnoticed.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no Secret Service to test with";
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing (scripts/install-deps --with-peers)";
  }
  // A missing status file reads as "?", which equals neither expected code, so a script that broke
  // off early doesn't pass.
  auto status = [&](const std::string& n) { return ovtest::readText(home_.file("status" + n)).value_or("?"); };
  auto err = [&](const std::string& n) { return ovtest::readText(home_.file("err" + n)).value_or(""); };
  EXPECT_EQ(status("1"), "0\n") << err("1");
  EXPECT_EQ(status("2"), "0\n") << "signed in with the remembered password:\n" << err("2");
  EXPECT_EQ(status("3"), "0\n") << err("3");
  EXPECT_EQ(status("4"), "2\n") << "the password was forgotten:\n" << err("4");
  EXPECT_NE(err("4").find("no password for"), std::string::npos) << err("4");
}

// In a real terminal (tmux): the password is asked for without echo, the movie question offers its
// buttons as choices and takes the typed answer, and the progress bar is drawn in place.
TEST_F(GalleryExportProcess, InATerminalThePasswordIsPromptedWithoutEchoAndTheBarIsDrawn) {
  const auto tmux = Platform::UI::TerminalUserInterface::findProgram("tmux");
  if (!tmux) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "tmux is not installed";
    GTEST_SKIP() << "tmux is not installed (scripts/install-deps --with-peers installs it)";
  }
  service_ = std::make_unique<ovtest::GalleryServiceProcess>(std::vector<std::string>{"--max-video-size", "100"});
  ASSERT_TRUE(service_->started()) << service_->error();
  createAccount();
  // Each upload is held a little, so that the bar is seen while the batch runs.
  ASSERT_TRUE(service_->script(R"({"family": "upload", "count": 6, "delay_ms": 700})").ok());
  // With 500 bytes the movie is over the limit of 100 and brings up the question. Once it is left
  // out, the total is 5 and no longer 6, which is why the bar is expected to show "/5 items".
  std::vector<std::string> files = {movie("big.mov", 500)};
  for (int i = 0; i < 5; ++i) files.push_back(photo("t" + std::to_string(i) + ".jpg"));
  const std::string script = home_.file("run.sh");
  // The folder variables are relative, so the cd has to come first. DISPLAY and the bus address
  // are set to nothing, which keeps the run away from the desktop of whoever runs the test.
  std::string command = "cd '" + home_.path() + "' && XDG_CONFIG_HOME=config XDG_DATA_HOME=data XDG_STATE_HOME=state "
                        "TMPDIR=tmp DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR=runtime DISPLAY= '" +
                        program().string() + "' --account " + kEmail + " --locator '" + service_->locator() +
                        "' --album Terminal --no-view --no-remember-password";
  for (const std::string& f : files) command += " '" + f + "'";
  // Only standard output is redirected; prompts and bar stay on the terminal, where capture can
  // see them. The status file appears after the program's end and so also serves as the signal for
  // it. The sleep keeps the pane open, since it would otherwise close before the last screen is
  // read.
  command += " > out.txt; echo \"exit=$?\" > status.txt; sleep 30\n";
  ovtest::writeText(script, "#!/bin/sh\n" + command);
  // Serves as the session's name and, through -L, as the name of a separate tmux server. The
  // kill-server at the end therefore can't touch a session of the user's.
  const std::string session = "ovtest" + std::to_string(::getpid());
  auto tmuxRun = [&](const std::vector<std::string>& args) {
    std::string line = "'" + *tmux + "' -L " + session;
    for (const std::string& a : args) line += " '" + a + "'";
    return std::system((line + " >/dev/null 2>&1").c_str());
  };
  // Returns what is visible in the pane at that moment, as plain text. Something that was drawn
  // and then overwritten is gone, so short-lived text must be caught by polling.
  auto capture = [&] {
    const std::string file = home_.file("pane.txt");
    std::system(("'" + *tmux + "' -L " + session + " capture-pane -p -t " + session + " > '" + file + "'").c_str());
    return ovtest::readText(file).value_or("");
  };
  auto waitFor = [&](const std::string& text, int seconds) {
    // Twenty looks a second, each followed by 50 ms of sleep. The time that tmux itself needs
    // comes on top, so the wait can be somewhat longer than `seconds`.
    for (int i = 0; i < seconds * 20; ++i) {
      if (capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_EQ(tmuxRun({"new-session", "-d", "-s", session, "-x", "120", "-y", "40", "sh " + script}), 0);
  // Ends the tmux server when the test is left, also through an ASSERT that returns early. It is
  // declared after the values its function uses, so these still exist when the destructor runs.
  struct Kill {
    std::function<void()> fn;
    ~Kill() { fn(); }
  } kill{[&] { tmuxRun({"kill-server"}); }};

  ASSERT_TRUE(waitFor("Password for " + std::string(kEmail), 20)) << capture();
  // Sent only when the prompt is on the screen; keys typed earlier could be echoed by the terminal
  // before the program has switched the echo off.
  tmuxRun({"send-keys", "-t", session, kPassword, "Enter"});
  ASSERT_TRUE(waitFor("Choose 1-2", 20)) << capture();
  std::string pane = capture();
  EXPECT_EQ(pane.find(kPassword), std::string::npos) << "the password is not echoed:\n" << pane;
  EXPECT_NE(pane.find("1) " + text("Continue") + " (default)"), std::string::npos) << pane;
  tmuxRun({"send-keys", "-t", session, "1", "Enter"});
  ASSERT_TRUE(waitFor("items  ", 20)) << "the bar while the batch runs:\n" << capture();
  pane = capture();
  EXPECT_NE(pane.find("] "), std::string::npos) << pane;
  EXPECT_TRUE(pane.find("/5 items") != std::string::npos) << pane;
  ASSERT_TRUE(waitFor("5/5 items", 30)) << capture();
  // The full bar can show up before the program has ended, as the closing steps still follow. This
  // waits up to 200 times 50 ms, 10 seconds, for the status file.
  for (int i = 0; i < 200 && !fs::exists(home_.file("status.txt")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ovtest::readText(home_.file("status.txt")).value_or(""), "exit=1\n") << "the movie was left out";
  pane = capture();
  // One bar line, redrawn in place: the finished bar appears once.
  std::size_t bars = 0;
  // Counts the bars on the screen. A bar printed on a new line at each step would leave several
  // behind, while one redrawn in place is there once.
  for (std::size_t at = pane.find("/5 items"); at != std::string::npos; at = pane.find("/5 items", at + 1)) ++bars;
  EXPECT_EQ(bars, 1u) << pane;
  EXPECT_EQ(albumPage(firstLine(ovtest::readText(home_.file("out.txt")).value_or(""))).size(), 5u);
}

}  // namespace
