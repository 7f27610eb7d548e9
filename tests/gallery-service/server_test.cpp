// The gallery-service program over real HTTP(S) on loopback: each family end to end, the body
// limits, uploads shown on the album page, the add-account command, test scripting (and its
// refusal when not enabled), HTTPS, restart on the same data, and clean exit on SIGTERM.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <pugixml.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RawClients.h"
#include "support/Skip.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. Both posix_spawn calls below pass it
// on, so the started programs run with the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// posix_spawn, unlike posix_spawnp, does not search PATH, so this has to be the program's path and
// not just its name.
const std::string kProgram = std::string(OV_BIN_DIR) + "/gallery-service";

// The random number in the name, as in gs-data-123456, keeps test programs that run at the same
// time out of each other's directories. Nothing here removes the directory again; that is up to
// the caller.
fs::path tempDir(const char* tag) {
  auto d = fs::temp_directory_path() / fmt::format("gs-{}-{}", tag, std::random_device{}());
  fs::create_directories(d);
  return d;
}

// Runs a command with `input` on its standard input; returns its exit status.
int runWithInput(const std::vector<std::string>& args, const std::string& input) {
  // A command that ends before reading its input must not take this test program with it.
  ::signal(SIGPIPE, SIG_IGN);
  // in[0] is the end the command reads, in[1] the end this process writes. Every way out of the
  // function has to leave both closed here.
  int in[2];
  if (pipe(in) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The command must not keep a copy of the write end: as long as one is open anywhere its
  // standard input never ends, and a command that reads to the end would wait for itself.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The pointers lead into the strings of `args`, which therefore have to outlive the spawn. The
  // const_cast is needed only because posix_spawn takes pointers to non-const characters; it does
  // not write through them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Once the parent's copy of the read end is closed, writing to a command that has already ended
  // fails with EPIPE, which the ignored SIGPIPE turns into a plain error result, instead of
  // filling a pipe nobody reads.
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  // The result of the write is dropped on purpose: a command may refuse its arguments and end
  // without reading, and then only its exit status matters. With empty input the command sees the
  // end of its input at once.
  if (!input.empty()) {
    [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
  }
  // This close is what ends the command's input, so it must come before waitpid. The other way
  // round, a command reading to the end and this function would wait for each other.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A command killed by a signal gives -1, the same as one that could not be started, so it cannot
  // be mistaken for one of the statuses 0, 1 and 2 that the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The password travels on standard input exactly as given, so callers add the newline themselves
// and can also pass nothing at all. The result is the exit status from runWithInput: 0 when the
// account was made.
int addAccount(const fs::path& data, const std::string& email, const std::string& password) {
  return runWithInput({kProgram, "add-account", email, "--password-stdin", "--data", data.string(),
                       "--first-name", "Ann"},
                      password);
}

// The rest of the line that starts with `prefix` in `text`; empty when there is none.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  // Only the first place where `prefix` occurs is looked at, and it counts only at the start of
  // the text or right after a newline.
  auto at = text.find(prefix);
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return std::string();
  auto start = at + prefix.size();
  auto end = text.find('\n', start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// One running gallery-service.
class Server {
 public:
  // Starts the service on port 0, so that the system picks a free port, and then reads the
  // service's standard output to learn the address. A constructor has no result and a fatal
  // assertion cannot be used in it, so failure shows only as an empty `base`; every test checks
  // ok() first.
  explicit Server(std::vector<std::string> extra, const fs::path& data) {
    std::vector<std::string> args = {kProgram, "--listen", "127.0.0.1:0", "--data", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // After a failed spawn the value of pid_ is not specified, so it is set back to -1, the mark
    // for "no process" that the read loop, stop() and the destructor go by.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, read() returns 0 as soon as the service
    // exits. A service that refuses to start is thus noticed at once and not after the 20 s
    // deadline.
    close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the newline after the locator address too, since a read can end in the middle of a
    // line. The "listening: " line has to be printed before the locator line, because reading
    // stops as soon as the latter is complete.
    auto complete = [&] {
      auto at = text.find("locator: ");
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    while (pid_ > 0 && !complete()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{out[0], POLLIN, 0};
      // Waiting at most 200 ms at a time lets the loop look at the deadline even when the service
      // prints nothing.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    base = lineAfter(text, "listening: ");
    locator = lineAfter(text, "locator: ");
  }
  // Takes care of a test that leaves early through a failed assertion: the service is killed
  // outright and then waited for, so that neither a running process nor a zombie stays behind.
  // After a successful stop() pid_ is -1 and nothing is done.
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM and the exit status (-1 when it did not exit normally within `wait` seconds);
  // `seconds` gets the time from the signal to the exit.
  int stop(double* seconds = nullptr, int wait = 10) {
    if (pid_ <= 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    // Looks for the exit every 5 ms, so 200 rounds make about a second: the default of 10 s is
    // 2000 rounds. WNOHANG keeps waitpid from blocking, which is what makes the time limit
    // possible.
    for (int i = 0; i < wait * 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been collected and the system may give its number to another one, so the
        // destructor must not send a signal to it any more.
        pid_ = -1;
        if (seconds) {
          *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5'000);
    }
    // On a timeout pid_ is kept, so that the destructor still kills the service, and the time
    // reported is the whole limit.
    if (seconds) *seconds = wait;
    return -1;
  }
  bool ok() const { return !base.empty(); }

  std::string base;
  std::string locator;

 private:
  pid_t pid_ = -1;
};

// Keeps apart what curl saw of the connection (`code`) and what the service answered (`status`). A
// reply cut short has both an error code and the HTTP status of its head; when no status line
// came, `status` is 0.
struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Makes one request on a connection of its own. Any method other than "POST" is sent as GET, and
// `body` is then ignored. curl's certificate check stays on, so an HTTPS address with a
// self-signed certificate works only when that certificate is given as `caFile`. No reply within
// `timeoutSeconds` shows as an error in `code`, never as a hang.
HttpReply http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::string& contentType = "", const std::string& caFile = "",
               long timeoutSeconds = 20) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  // A header name with nothing after the colon tells curl to leave that header out. Otherwise it
  // may announce a large body with "Expect: 100-continue" and hold it back while it waits for the
  // service's consent.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so `body` has to live until curl_easy_perform returns. The size
    // is given separately because bodies may hold zero bytes, at which curl would otherwise stop;
    // a body of size 0 is valid and is what the calls without a body send.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments and would not make that conversion itself. Returning fewer bytes than were passed in
  // would make curl break off the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// The boundary is the text <<boundary>>, angle brackets included, so the delimiter lines in the
// bodies read --<<boundary>>. The header and the text in xmiBody must stay in step.
const std::string kMultipart = "multipart/form-data; boundary=<<boundary>>";

// The client's multipart body, byte for byte.
std::string xmiBody(const std::string& xml, const std::string& fileName = "",
                    const std::string& fileBytes = "") {
  // The XML and the file's bytes go in as they are, without any escaping, which lets tests put
  // delimiter lines or broken XML into a body. The file part is written only when `fileName` is
  // not empty; bytes without a name are left out.
  std::string b = "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n"
                  "Content-Type: application/xml; charset=UTF-8\r\n\r\n" + xml;
  if (!fileName.empty()) {
    b += "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"" +
         fileName + "\"\r\n\r\n" + fileBytes;
  }
  // GeneratedUpload cuts exactly this ending off again to put its own file bytes in front of it,
  // so a change here must be made there too.
  return b + "\r\n--<<boundary>>--\r\n";
}

struct Xmi {
  HttpReply http;
  pugi::xml_document doc;
  std::string status() const { return doc.document_element().child("status").text().get(); }
  std::string get(const char* name) const {
    auto n = doc.select_node(fmt::format("//{}", name).c_str());
    return n ? n.node().text().get() : "<none>";
  }
};

// The outcome of parsing is not checked here: when the reply is no XML, or none came, status() is
// empty and the caller's comparison fails. The raw text stays in http.body for the failure
// message.
Xmi post(const std::string& url, const std::string& xml, const std::string& fileName = "",
         const std::string& fileBytes = "", const std::string& ca = "") {
  Xmi x;
  x.http = http("POST", url, xmiBody(xml, fileName, fileBytes), kMultipart, ca);
  x.doc.load_string(x.http.body.c_str());
  return x;
}

// The values are put in without escaping, here and in uploadXml, so a text with & or < has to be
// passed already written as XML.
std::string loginXml(const std::string& user, const std::string& password) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" ?><partner_login action="lumza_login" version="3.0"><sourceid>276819032681</sourceid> <userid>{}</userid><password>{}</password></partner_login>)",
      user, password);
}
std::string locatorXml(const char* lang = "en", const char* country = "US") {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" ?><service_locator action="list_services" version="3.0"><sourceid>276819032681</sourceid><families>all</families><locale><language>{}</language><country>{}</country></locale></service_locator>)",
      lang, country);
}
std::string albumsXml(const std::string& sid) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" ?><partner_query action="get_albums" version="3.0"><sessionid>{}</sessionid><include_empty>true</include_empty></partner_query>)",
      sid);
}
// Collection "0" asks for a new album, which gets the title Holiday; any other value is the id of
// an existing album to add to. The tests rely on this: each upload to "0" adds one album, whose
// page then shows just that one file.
std::string uploadXml(const std::string& sid, const std::string& collection,
                      const std::string& caption) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><partner_upload action=\"upload_photo\" "
      "version=\"3.0\"><sessionid>{}</sessionid><auto_submit>false</auto_submit><upload_source>"
      "IPHOTO_EXPORT_PLUGIN_1_0</upload_source><collectionid>{}</collectionid><caption>{}</caption>"
      "<filetype>image/jpeg</filetype><tag_favorite>false</tag_favorite>{}</partner_upload>\r\n",
      sid, collection, caption,
      collection == "0" ? "<collection_name>Holiday</collection_name><collection_description>"
                          "</collection_description> "
                        : "");
}

// Service addresses from a locator reply, by family/type.
std::map<std::string, std::string> services(const Xmi& x) {
  // Keys look like "xmi/login". Reading a key that the reply did not hold gives an empty address,
  // and the request made with it then fails.
  std::map<std::string, std::string> out;
  for (auto s : x.doc.select_nodes("//service")) {
    out[fmt::format("{}/{}", s.node().attribute("family").value(), s.node().attribute("type").value())] =
        s.node().child("uri").text().get();
  }
  return out;
}

// The addresses of the stored files an album page shows at full size (its <img> elements that
// are not thumbnails), in order.
std::vector<std::string> imageAddresses(const std::string& page) {
  std::vector<std::string> images;
  const std::string img = "<img src=\"";
  for (auto at = page.find(img); at != std::string::npos; at = page.find(img, at + 1)) {
    auto start = at + img.size();
    std::string address = page.substr(start, page.find('"', start) - start);
    // Thumbnails are <img> elements too, but with /thumb/ in their address; without this test each
    // picture would be counted twice.
    if (address.find("/photo/") != std::string::npos) images.push_back(std::move(address));
  }
  return images;
}

// A self-signed certificate for 127.0.0.1 made with the openssl command in `dir`; false when that
// command is not available.
bool makeCertificate(const fs::path& dir, std::string& cert, std::string& key) {
  cert = (dir / "cert.pem").string();
  key = (dir / "key.pem").string();
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1", key, cert);
  return std::system(cmd.c_str()) == 0;
}

using gallerytest::RawClients;

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = tempDir("data");
    // The newline ends the input line and is not part of the password: the tests sign in with
    // "secret99".
    ASSERT_EQ(addAccount(data_, "ann@example.com", "secret99\n"), 0);
  }
  // Runs after the test's body has ended, when a Server held in a local variable is already gone,
  // so no service is still writing to the directory that is removed.
  void TearDown() override { fs::remove_all(data_); }
  fs::path data_;
};

// Walks the way a client goes: the locator gives the addresses, login gives a session, two uploads
// fill one album, and the query reply leads to the web page and from there to the stored files.
// Each step uses what the one before it returned, hence the assertions that end the test early.
TEST_F(ServerTest, EveryFamilyEndToEndWithUploadsOnTheAlbumPage) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.locator, server.base + "/xmi/locator");

  Xmi located = post(server.locator, locatorXml());
  ASSERT_EQ(located.status(), "success") << located.http.body;
  auto urls = services(located);
  EXPECT_EQ(urls["xmi/login"], server.base + "/xmi/login");

  Xmi login = post(urls["xmi/login"], loginXml("ann@example.com", "secret99"));
  ASSERT_EQ(login.status(), "success") << login.http.body;
  std::string sid = login.get("sessionid");

  // Near-delimiters inside a file must come through unchanged.
  const std::string photo1 = std::string("\xff\xd8\xff\xe0 photo \r\n--<<boundary> \r\n--<<b", 31);
  // 3,145,735 bytes, a size that is no multiple of a usual buffer size, so the end of the file has
  // to be handled as a shorter last piece.
  const std::string photo2(3 * 1024 * 1024 + 7, '\x5a');
  // The caption is escaped here for the XML request. The service has to decode it to "Sun & <sea>"
  // and escape it again for HTML, which is why the same text is looked for in the page further
  // down.
  Xmi up1 = post(urls["xmi/upload"], uploadXml(sid, "0", "Sun &amp; &lt;sea&gt;"), "one.jpg", photo1);
  ASSERT_EQ(up1.status(), "success") << up1.http.body;
  std::string collection = up1.get("collectionid");
  Xmi up2 = post(urls["xmi/upload"], uploadXml(sid, collection, "Second"), "two.jpg", photo2);
  ASSERT_EQ(up2.status(), "success") << up2.http.body;
  EXPECT_EQ(up2.get("collectionid"), collection);

  Xmi albums = post(urls["xmi/query"], albumsXml(sid));
  ASSERT_EQ(albums.status(), "success");
  auto album = albums.doc.select_node(fmt::format("//album[collectionid='{}']", collection).c_str()).node();
  ASSERT_TRUE(album);
  EXPECT_STREQ(album.child("title").text().get(), "Holiday");
  EXPECT_STREQ(album.child("photo_count").text().get(), "2");

  HttpReply page = http("GET", album.child("click_url").text().get());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Sun &amp; &lt;sea&gt;"), std::string::npos) << "captions are escaped";
  std::vector<std::string> images = imageAddresses(page.body);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(http("GET", images[0]).body, photo1);
  HttpReply second = http("GET", images[1]);
  EXPECT_EQ(second.body.size(), photo2.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two files of 3 MB; the size check
  // before it gives the useful hint.
  EXPECT_TRUE(second.body == photo2);

  Xmi userUrls = post(urls["xmi/config"], fmt::format(
      R"(<partner_config action="get_user_urls" version="3.0"><sessionid>{}</sessionid><sourceid></sourceid><url_types><url_type>gallery_home</url_type></url_types></partner_config>)", sid));
  ASSERT_EQ(userUrls.status(), "success");
  HttpReply home = http("GET", userUrls.get("value"));
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("Holiday"), std::string::npos);

  // Accounts are created within an anonymous session, whose id comes back as anon_sessionid and
  // not as sessionid. For the address that is taken already, the reply as a whole says sub_error
  // and the reason stands in the status of that one account.
  Xmi anon = post(urls["xmi/login"], R"(<partner_login action="anonymous_login" version="3.0"><sourceid>1</sourceid></partner_login>)");
  Xmi dup = post(urls["xmi/login"], fmt::format(
      R"(<partner_login action="create_accounts" version="3.0"><sessionid>{}</sessionid><account_set><account_info><email>ann@example.com</email><first_name>A</first_name><password>whatever1</password><get_notifications>false</get_notifications></account_info></account_set></partner_login>)",
      anon.get("anon_sessionid")));
  EXPECT_EQ(dup.status(), "sub_error");
  EXPECT_EQ(dup.get("account_status/status"), "duplicate_account");

  for (const char* path : {"/", "/home", "/tos", "/forgot_password", "/software-update.plist"}) {
    EXPECT_EQ(http("GET", server.base + path).status, 200) << path;
  }
  EXPECT_EQ(http("GET", server.base + "/pages/../../etc/passwd").status, 404);
  // Puts a digit behind the photo's id, making 20 out of 2 for example, to ask for a photo that
  // was never uploaded.
  EXPECT_EQ(http("GET", images[0] + "0").status, 404);

  Xmi logout = post(urls["xmi/login"], fmt::format(
      R"(<partner_login action="lumza_logout" version="3.0"><sessionid>{}</sessionid></partner_login>)", sid));
  EXPECT_EQ(logout.status(), "success");
  // A session that was signed out is unknown to the service from then on. That is a different
  // answer from sessionid_timed_out, which ExpiringSessionsTimesThemOut expects for sessions that
  // ran out.
  EXPECT_EQ(post(urls["xmi/query"], albumsXml(sid)).status(), "invalid_sessionid");
  EXPECT_EQ(server.stop(), 0);
  // Checked after the service has exited: no partly received upload may be left behind in tmp.
  EXPECT_TRUE(fs::is_empty(data_ / "tmp"));
}

TEST_F(ServerTest, BadBodiesGetAFailedReplyAndTheServerGoesOn) {
  // Both limits are lowered together, because the service does not start with a movie limit above
  // the upload limit.
  Server server({"--max-upload-size", "1000000", "--max-video-size", "1000000"}, data_);
  ASSERT_TRUE(server.ok());
  const std::string url = server.base + "/xmi/login";
  struct Case {
    const char* label;
    std::string body;
    std::string contentType;
    long httpStatus;
    const char* status;
  };
  // Most failures are told in the reply document under HTTP status 200; only a body that is too
  // large as a whole gets 413. The case with the long XML part also sends more than the 1,000,000
  // bytes set above, yet is expected to be read and refused for its XML; the 413 case uses 3 MiB.
  const Case cases[] = {
      {"not multipart", loginXml("ann@example.com", "secret99"), "text/xml", 200, "invalid_post"},
      {"no XML part",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--<<boundary>>--\r\n",
       kMultipart, 200, "invalid_post"},
      {"no closing delimiter", xmiBody(loginXml("a", "b")).substr(0, 150), kMultipart, 200, "invalid_post"},
      {"data after the closing delimiter", xmiBody(loginXml("a", "b")) + "more", kMultipart, 200,
       "invalid_post"},
      {"file part not ended by the closing delimiter",
       xmiBody(loginXml("a", "b"), "f.jpg", "abc") + "rest of the file", kMultipart, 200,
       "invalid_post"},
      {"malformed XML", xmiBody("<partner_login action=\"lumza_login\" version=\"3.0\"><userid>"),
       kMultipart, 200, "invalid_xml"},
      {"XML part over 1 MiB", xmiBody("<x>" + std::string(1 << 20, 'a') + "</x>"), kMultipart, 200,
       "max_size_exceeded"},
      {"body over the limit", xmiBody(loginXml("a", "b"), "big.jpg", std::string(3 << 20, 'b')),
       kMultipart, 413, "max_size_exceeded"},
  };
  // The cases share one running service, so each also shows that the bad request before it did no
  // lasting harm. The status is checked in the parsed document, hence the assertion that the reply
  // is XML even for 413.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReply r = http("POST", url, c.body, c.contentType);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.httpStatus);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
    EXPECT_STREQ(doc.document_element().child("status").text().get(), c.status);
    EXPECT_TRUE(doc.document_element().child("message"));
  }
  EXPECT_EQ(http("POST", server.base + "/xmi/nonsense", xmiBody("<a/>"), kMultipart).status, 404);
  EXPECT_EQ(post(url, loginXml("ann@example.com", "secret99")).status(), "success");
  EXPECT_TRUE(fs::is_empty(data_ / "tmp"));
  // Some of the refused bodies carried a file; none of them may have been stored.
  EXPECT_TRUE(fs::is_empty(data_ / "photos"));
  EXPECT_EQ(server.stop(), 0);
}

// The file part is the last part and runs to the closing delimiter at the end of the body: lines
// inside the file that look like delimiters or part headers are file bytes.
TEST_F(ServerTest, FilesHoldingDelimiterLinesAreStoredWhole) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  std::string sid =
      post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
  const std::pair<const char*, std::string> files[] = {
      {"a delimiter line and part headers",
       "\xff\xd8 before\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
       "filename=\"x.jpg\"\r\n\r\nafter"},
      {"the closing delimiter", "head\r\n--<<boundary>>--\r\ntail"},
      {"the closing delimiter at its end", "data\r\n--<<boundary>>--"},
  };
  // Each file goes into a new album, so that its page holds exactly one picture and there is no
  // doubt which stored file is compared with the bytes sent.
  for (const auto& [label, bytes] : files) {
    SCOPED_TRACE(label);
    Xmi up = post(server.base + "/xmi/upload", uploadXml(sid, "0", label), "f.jpg", bytes);
    ASSERT_EQ(up.status(), "success") << up.http.body;
    HttpReply page = http("GET", up.get("click_url"));
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> images = imageAddresses(page.body);
    ASSERT_EQ(images.size(), 1u);
    HttpReply stored = http("GET", images[0]);
    EXPECT_EQ(stored.body.size(), bytes.size());
    EXPECT_TRUE(stored.body == bytes);
  }
  EXPECT_EQ(server.stop(), 0);
}

// One anonymous request of about 1 MiB once made thousands of accounts (one password hash each,
// minutes of work); it is now refused before any is made.
TEST_F(ServerTest, OversizedAccountCreationIsRefusedWithoutCreatingAny) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  const std::string login = server.base + "/xmi/login";
  Xmi anon = post(login, R"(<partner_login action="anonymous_login" version="3.0"><sourceid>1</sourceid></partner_login>)");
  std::string accounts;
  // The entries come to 808,890 bytes, less than the XML part that
  // BadBodiesGetAFailedReplyAndTheServerGoesOn expects to be refused for its size. The refusal
  // expected here therefore cannot rest on that size alone.
  for (int i = 0; i < 5000; ++i) {
    accounts += fmt::format("<account_info><email>a{}@example.com</email><first_name>A</first_name><password>longenough</password><get_notifications>false</get_notifications></account_info>", i);
  }
  Xmi created = post(login, fmt::format(
      R"(<partner_login action="create_accounts" version="3.0"><sessionid>{}</sessionid><account_set>{}</account_set></partner_login>)",
      anon.get("anon_sessionid"), accounts));
  EXPECT_EQ(created.http.code, CURLE_OK) << curl_easy_strerror(created.http.code);
  EXPECT_EQ(created.status(), "max_size_exceeded");
  // a0 is the first address in the list. That it is unknown shows the request was turned down
  // before its first entry was carried out, and not somewhere on the way.
  EXPECT_EQ(post(login, loginXml("a0@example.com", "longenough")).status(), "invalid_userid");
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerTest, AddAccountRefusesDuplicatesAndBadInput) {
  struct Case {
    const char* email;
    const char* input;
    int exit;
  };
  // The order counts: bob must exist before BOB is tried, which shows that upper and lower case
  // make no difference in an address. The others are refused for an address without @, a password
  // of five characters and no password at all.
  const Case cases[] = {
      {"bob@example.com", "hunter22\n", 0},
      {"BOB@example.com", "other-password\n", 1},
      {"not-an-address", "hunter22\n", 1},
      {"carl@example.com", "short\n", 1},
      {"dora@example.com", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addAccount(data_, c.email, c.input), c.exit) << c.email;
  }
  EXPECT_NE(runWithInput({kProgram, "add-account", "x@example.com", "--data", data_.string()}, "pw\n"), 0)
      << "--password-stdin is required";

  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  // The first password still works and the one from the refused BOB command does not, so the
  // duplicate changed nothing in the account. The same goes for carl, who must be unknown and not
  // merely have another password.
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("bob@example.com", "hunter22")).status(), "success");
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("bob@example.com", "other-password")).status(),
            "invalid_password");
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("carl@example.com", "short")).status(),
            "invalid_userid");
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerTest, StateSurvivesARestart) {
  // Declared outside the block because the album's id is all that is carried over from the first
  // service to the second.
  std::string collection;
  {
    Server server({}, data_);
    ASSERT_TRUE(server.ok());
    std::string sid = post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
    collection = post(server.base + "/xmi/upload", uploadXml(sid, "0", "kept"), "k.jpg", "bytes").get("collectionid");
    // The first service must have ended before the second one opens the same data directory.
    ASSERT_EQ(server.stop(), 0);
  }
  Server again({}, data_);
  ASSERT_TRUE(again.ok());
  std::string sid = post(again.base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
  Xmi albums = post(again.base + "/xmi/query", albumsXml(sid));
  EXPECT_TRUE(albums.doc.select_node(fmt::format("//album[collectionid='{}']", collection).c_str()));
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(ServerTest, ScriptingIsRefusedWhenNotEnabled) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  HttpReply r = http("POST", server.base + "/_test/script", R"({"status":"invalid_password"})",
                     "application/json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(http("GET", server.base + "/_test/requests").status, 403);
  EXPECT_EQ(http("POST", server.base + "/_test/expire-sessions", "").status, 403);
  // A refusal with 403 must also have had no effect: if the script had been taken, this login
  // would be answered with invalid_password.
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).status(), "success")
      << "nothing was scripted";
  EXPECT_EQ(server.stop(), 0);
}

// Starts the service with test scripting for each test, after the base class has made the account,
// and stops it before the base class removes the data directory. Tests of this class use server_
// and need not stop it; the exit status is checked in TearDown.
class ScriptedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_ = std::make_unique<Server>(std::vector<std::string>{"--enable-test-scripting"}, data_);
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
    ServerTest::TearDown();
  }
  // Puts one scripted answer in the service's list. The entry must be accepted with 200, so a
  // misspelt entry fails here and not later as an odd reply.
  void script(const nlohmann::json& j) {
    HttpReply r = http("POST", server_->base + "/_test/script", j.dump(), "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ScriptedServerTest, FaultsReachTheClientAsScripted) {
  const std::string url = server_->base + "/xmi/login";
  const std::string body = xmiBody(loginXml("ann@example.com", "secret99"));
  struct Case {
    const char* label;
    nlohmann::json entry;
    CURLcode code;
    long httpStatus;
    const char* status;  // "" when no reply document is expected
  };
  // The curl codes tell the faults apart. A reset gives a receive error; a connection closed
  // before any reply gives "got nothing"; a reply shorter than its announced length gives "partial
  // file", with status 200 because the head did arrive. The stalls last 300 ms, far below the
  // client's 20 s timeout, so they end as closed connections and not as timeouts.
  const Case cases[] = {
      {"status text", {{"family", "login"}, {"status", "invalid_password"}, {"message", "no"}}, CURLE_OK, 200, "invalid_password"},
      {"HTTP 500 with a failed reply", {{"status", "sessionid_timed_out"}, {"http_status", 500}}, CURLE_OK, 500, "sessionid_timed_out"},
      {"HTTP 503 with a body", {{"http_status", 503}, {"body", "down"}, {"content_type", "text/plain"}}, CURLE_OK, 503, ""},
      {"delay, then the real reply", {{"delay_ms", 200}}, CURLE_OK, 200, "success"},
      {"reset", {{"fault", "reset"}}, CURLE_RECV_ERROR, 0, ""},
      {"close without reply", {{"fault", "close"}}, CURLE_GOT_NOTHING, 0, ""},
      {"truncated reply", {{"fault", "truncate"}}, CURLE_PARTIAL_FILE, 200, ""},
      {"headers then a stall", {{"fault", "stall_headers"}, {"stall_ms", 300}}, CURLE_PARTIAL_FILE, 200, ""},
      {"silent stall", {{"fault", "stall"}, {"stall_ms", 300}}, CURLE_GOT_NOTHING, 0, ""},
      {"entry for another family", {{"family", "upload"}, {"status", "upload_error"}}, CURLE_OK, 200, "success"},
      {"entry for another action", {{"action", "anonymous_login"}, {"status", "exception"}}, CURLE_OK, 200, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Two of the cases script an entry that the login request does not match and so does not use
    // up. The reset before each case keeps such a leftover from reaching into the next one.
    ASSERT_EQ(http("POST", server_->base + "/_test/reset").status, 200);
    script(c.entry);
    HttpReply r = http("POST", url, body, kMultipart);
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.httpStatus);
    if (*c.status) {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
      EXPECT_STREQ(doc.document_element().child("status").text().get(), c.status);
    }
    EXPECT_EQ(post(url, loginXml("ann@example.com", "secret99")).status(), "success")
        << "a script entry answers one request only";
  }
  // A fault the service does not know is refused when it is scripted, and the reply names the word
  // it did not understand.
  HttpReply bad = http("POST", server_->base + "/_test/script", R"({"fault":"explode"})", "application/json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("explode"), std::string::npos);
}

// A reset, close or stall answers nothing; the request behind it is carried out only when the
// script says "process": true.
TEST_F(ScriptedServerTest, DroppedRequestsAreCarriedOutOnlyWhenAsked) {
  const std::string sid =
      post(server_->base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
  // Counts albums through the query family. The scripted entries are limited to "upload", so this
  // request is never the one that gets the fault.
  auto albumCount = [&] {
    return post(server_->base + "/xmi/query", albumsXml(sid)).doc.select_nodes("//album").size();
  };
  const std::size_t before = albumCount();
  std::size_t expected = before;
  for (const char* fault : {"reset", "close", "stall"}) {
    for (bool process : {false, true}) {
      SCOPED_TRACE(testing::Message() << fault << (process ? " with" : " without") << " process");
      script({{"family", "upload"}, {"fault", fault}, {"stall_ms", 100}, {"process", process}});
      HttpReply r = http("POST", server_->base + "/xmi/upload",
                         xmiBody(uploadXml(sid, "0", fault), "f.jpg", "bytes"), kMultipart);
      EXPECT_NE(r.code, CURLE_OK);
      // The client sees a failure either way, but a processed upload has made its album. The count
      // is taken right after the failure, so the service has to finish the work before it lets go
      // of the connection.
      if (process) ++expected;
      EXPECT_EQ(albumCount(), expected);
    }
  }
}

TEST_F(ScriptedServerTest, SkipAndCountPickWhichRequestsAreAnswered) {
  const std::string url = server_->base + "/xmi/login";
  // Of four logins the first is skipped, the second and third get the scripted answer, and the
  // fourth is past the count of 2 and gets the real one.
  script({{"family", "login"}, {"skip", 1}, {"count", 2}, {"status", "invalid_userid"}});
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(post(url, loginXml("ann@example.com", "secret99")).status());
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "invalid_userid", "invalid_userid", "success"}));
}

TEST_F(ScriptedServerTest, LocatorMovedCarriesTheNewAddress) {
  // The new address is carried in the reply's message element. The entry is used up by the first
  // request, so the later requests reach the real locator, first at the new address and then at
  // the old one.
  script({{"family", "locator"}, {"status", "locator_moved"}, {"message", server_->base + "/xmi"}});
  Xmi moved = post(server_->locator, locatorXml());
  EXPECT_EQ(moved.status(), "locator_moved");
  EXPECT_EQ(moved.get("message"), server_->base + "/xmi");
  Xmi there = post(moved.get("message"), locatorXml());
  EXPECT_EQ(there.status(), "success");
  EXPECT_EQ(post(server_->locator, locatorXml("de", "JP")).status(), "locale_not_supported");
}

TEST_F(ScriptedServerTest, RecordedRequestsAreTheBytesSent) {
  // The length has to be given, since the first byte is zero and a plain literal would end there.
  // It counts three bytes, a line break, the 14 characters that miss the real delimiter by one
  // bracket, and another line break: 21.
  const std::string fileBytes = std::string("\x00\x01\xff\r\n--<<boundary>-\r\n", 21);
  std::string sid = post(server_->base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
  const std::string body = xmiBody(uploadXml(sid, "0", "caption"), "na\xc3\xafve.jpg", fileBytes);
  HttpReply sent = http("POST", server_->base + "/xmi/upload", body, kMultipart);
  ASSERT_NE(sent.body.find("<status>success</status>"), std::string::npos) << sent.body;

  // Asks for the latest request only. It has to be the upload, so reading the records is not
  // itself recorded ahead of it.
  HttpReply r = http("GET", server_->base + "/_test/requests?last=1");
  ASSERT_EQ(r.status, 200);
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], "/xmi/upload");
  EXPECT_EQ(list[0]["family"], "upload");
  EXPECT_EQ(list[0]["action"], "upload_photo");
  EXPECT_EQ(list[0]["content_type"], kMultipart);
  EXPECT_EQ(list[0]["size"], body.size());
  // Decode and compare byte for byte.
  std::string b64 = list[0]["body_base64"];
  std::string decoded;
  // Decodes base64 by hand. Each character adds 6 bits to `val`, and `bits` counts how many lie
  // beyond the next full byte, from -8 for none. For "TWFu", T and W make 19 * 64 + 22 = 1238 and
  // `bits` 4, and 1238 >> 4 is 77, the letter M; F and u then give a and n. The padding sign = is
  // not in the alphabet and ends the loop.
  int val = 0, bits = -8;
  for (char ch : b64) {
    auto pos = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(ch);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      decoded.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  EXPECT_TRUE(decoded == body) << "recorded " << decoded.size() << " bytes, sent " << body.size();
  EXPECT_EQ(http("GET", server_->base + "/_test/requests?last=x").status, 400);
}

TEST_F(ScriptedServerTest, ExpiringSessionsTimesThemOut) {
  const std::string login = server_->base + "/xmi/login";
  // Two sessions of the same account, so that expiring one by its id can be seen to leave the
  // other alone. A request without a body expires whatever sessions are left.
  std::string a = post(login, loginXml("ann@example.com", "secret99")).get("sessionid");
  std::string b = post(login, loginXml("ann@example.com", "secret99")).get("sessionid");
  HttpReply r = http("POST", server_->base + "/_test/expire-sessions",
                     nlohmann::json{{"sessionid", a}}.dump(), "application/json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["expired"], 1);
  EXPECT_EQ(post(server_->base + "/xmi/query", albumsXml(a)).status(), "sessionid_timed_out");
  EXPECT_EQ(post(server_->base + "/xmi/query", albumsXml(b)).status(), "success");
  ASSERT_EQ(http("POST", server_->base + "/_test/expire-sessions").status, 200);
  EXPECT_EQ(post(server_->base + "/xmi/query", albumsXml(b)).status(), "sessionid_timed_out");
}

// Reads an integer or string entry of a dictionary inside the update list.
std::string updateEntry(const std::string& xml, const char* bundle, const char* key) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root) return "<unparsed>";
  std::string out = "<none>";
  plist_t entry = plist_dict_get_item(root, bundle);
  plist_t item = entry ? plist_dict_get_item(entry, key) : nullptr;
  if (item && plist_get_node_type(item) == PLIST_UINT) {
    uint64_t v = 0;
    plist_get_uint_val(item, &v);
    out = std::to_string(v);
  } else if (item && plist_get_node_type(item) == PLIST_STRING) {
    char* v = nullptr;
    plist_get_string_val(item, &v);
    out = v ? v : "";
    free(v);
  }
  plist_free(root);
  return out;
}

TEST_F(ServerTest, UpdateListIsAPropertyListFromTheBuiltInOrAFile) {
  {
    // The name given in the option is the key under which the built-in list files its one entry,
    // and the download address in it is made from the service's own.
    Server server({"--update-bundle-name", "Exporter"}, data_);
    ASSERT_TRUE(server.ok());
    HttpReply r = http("GET", server.base + "/software-update.plist");
    ASSERT_EQ(r.status, 200);
    const std::pair<const char*, std::string> expected[] = {
        {"Major", "1"}, {"Minor", "0"}, {"Sub", "0"}, {"Build", "1"}, {"URL", server.base + "/download"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(updateEntry(r.body, "Exporter", key), value) << key;
    EXPECT_EQ(http("GET", server.base + "/download").status, 200);
    EXPECT_EQ(server.stop(), 0);
  }
  const fs::path file = data_ / "list.plist";
  const std::string list =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Exporter</key>"
      "<dict><key>Major</key><integer>2</integer><key>Minor</key><string>5</string><key>Sub</key>"
      "<integer>0</integer><key>Build</key><integer>77</integer><key>URL</key><string>http://x/</string>"
      "<key>MinOS</key><string>10.4.9</string></dict></dict></plist>\n";
  // The unnamed stream closes the file at the end of the statement, so its content is on disk
  // before the service starts and reads it.
  std::ofstream(file) << list;
  {
    Server server({"--update-list", file.string()}, data_);
    ASSERT_TRUE(server.ok());
    HttpReply r = http("GET", server.base + "/software-update.plist");
    EXPECT_EQ(r.body, list) << "a configured list is served as written";
    EXPECT_EQ(updateEntry(r.body, "Exporter", "Build"), "77");
    EXPECT_EQ(server.stop(), 0);
  }
  // The first text is no property list; the second is one, but with an array where the dictionary
  // belongs. The service has to exit with 2 in both cases. runWithInput has no time limit, so a
  // service that did start with such a list would leave the test waiting.
  for (const char* bad : {"not a property list", "<plist version=\"1.0\"><array></array></plist>"}) {
    std::ofstream(file) << bad;
    EXPECT_EQ(runWithInput({kProgram, "--listen", "127.0.0.1:0", "--data", data_.string(),
                            "--update-list", file.string()}, ""),
              2)
        << bad;
  }
}

// The service counts anonymous sessions by the address the connection comes from: a client that
// keeps asking is refused once it has its share.
TEST_F(ServerTest, AnonymousSessionsAreCountedByTheClientsAddress) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  const std::string anonymous =
      R"(<partner_login action="anonymous_login" version="3.0"><sourceid>1</sourceid></partner_login>)";
  int granted = 0;
  std::string last;
  // 25 requests against a share of 20: the last five are refused, and `last` holds the answer to
  // the final one.
  for (int i = 0; i < 25; ++i) {
    Xmi r = post(server.base + "/xmi/login", anonymous);
    last = r.status();
    if (last == "success") ++granted;
  }
  EXPECT_EQ(granted, 20);
  EXPECT_EQ(last, "max_size_exceeded");
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).status(),
            "success")
      << "signing in to an account is not held back";
  EXPECT_EQ(server.stop(), 0);
}

// The hex SHA-256 of bytes fed piece by piece.
class Sha256 {
 public:
  // The object owns the OpenSSL context and frees it in its destructor. Copying is ruled out
  // because two objects would then free the same one.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void feed(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Ends the calculation, so hex() may be called only once and after the last feed(). For
    // SHA-256 the result is 32 bytes, written as 64 characters.
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// An upload body made while curl sends it: the XML part, then a file of `fileSize` pseudo-random
// bytes (hashed as they are made), then the closing delimiter. Nothing is held whole.
class GeneratedUpload {
 public:
  // Builds a body with an empty file and cuts off its closing delimiter, 20 bytes long. What is
  // left is everything before the file's first byte, and the ending is kept for after its last.
  GeneratedUpload(const std::string& xml, std::uint64_t fileSize) : fileSize_(fileSize) {
    std::string body = xmiBody(xml, "big.jpg", "");
    const std::string closing = "\r\n--<<boundary>>--\r\n";
    head_ = body.substr(0, body.size() - closing.size());
    tail_ = closing;
  }
  // Has to match what fill() hands out to the byte, since it is sent as the Content-Length before
  // the first byte is made.
  std::uint64_t size() const { return head_.size() + fileSize_ + tail_.size(); }
  std::string fileHash() { return hash_.hex(); }

  // curl calls a plain C function, so this static one takes the object back from the pointer set
  // with CURLOPT_READDATA. The object must stay where it is until the transfer ends.
  static size_t read(char* out, size_t size, size_t count, void* self) {
    return static_cast<GeneratedUpload*>(self)->fill(out, size * count);
  }

 private:
  // `at_` is the position in the whole body and decides which of the three parts comes next; one
  // call may cross from one into another. With a head of 500 bytes and room for 65,536, the first
  // call gives the 500 and then 65,036 bytes of the file. Fewer bytes than there is room for are
  // returned only at the end, and 0, which tells curl that the body is complete, after that.
  std::size_t fill(char* out, std::size_t room) {
    std::size_t done = 0;
    while (done < room) {
      if (at_ < head_.size()) {
        const std::size_t n = std::min(room - done, head_.size() - at_);
        std::memcpy(out + done, head_.data() + at_, n);
        done += n;
        at_ += n;
      } else if (at_ < head_.size() + fileSize_) {
        std::size_t n = std::min<std::uint64_t>(room - done, head_.size() + fileSize_ - at_);
        for (std::size_t i = 0; i < n; ++i) {
          // One xorshift step makes one byte, so the file is the same however curl divides its
          // calls.
          state_ ^= state_ << 13;
          state_ ^= state_ >> 7;
          state_ ^= state_ << 17;
          out[done + i] = static_cast<char>(state_ >> 24);
        }
        // The bytes exist only in curl's buffer and are overwritten by the next call, so they have
        // to be hashed now.
        hash_.feed(out + done, n);
        done += n;
        at_ += n;
      } else {
        const std::size_t from = at_ - head_.size() - fileSize_;
        if (from >= tail_.size()) break;
        const std::size_t n = std::min(room - done, tail_.size() - from);
        std::memcpy(out + done, tail_.data() + from, n);
        done += n;
        at_ += n;
      }
    }
    return done;
  }

  std::string head_, tail_;
  std::uint64_t fileSize_;
  std::uint64_t at_ = 0;
  // Any start value but zero will do: shifting and combining zero gives zero again, and the file
  // would be zero bytes throughout. A fixed value makes the same file in every run.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  Sha256 hash_;
};

// A file larger than the 64 MiB the service once held in memory is streamed to disk on upload and
// back from disk on request: what comes back is every byte that was sent, under an entity tag that
// is the hash the service took of the file while it arrived.
TEST_F(ServerTest, FilesLargerThan64MiBAreStoredWholeAndServedBack) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  std::string sid =
      post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).get("sessionid");
  // The file has 83,898,425 bytes: 80 MiB and a remainder that is not a whole number of blocks.
  GeneratedUpload upload(uploadXml(sid, "0", "large"), (80ull << 20) + 12345);
  std::string replyText;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + kMultipart).c_str());
  curl_easy_setopt(c, CURLOPT_URL, (server.base + "/xmi/upload").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Without a size curl would send the body in chunks, which the service answers with 411, as
  // PostWithoutALengthIsAnswered411AtOnce shows. No CURLOPT_POSTFIELDS is set, so curl takes the
  // body from the read function.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &GeneratedUpload::read);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &replyText);
  CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  pugi::xml_document reply;
  ASSERT_TRUE(reply.load_string(replyText.c_str())) << replyText;
  ASSERT_STREQ(reply.document_element().child("status").text().get(), "success") << replyText;
  // Taken only after the transfer has succeeded, because the hash covers the whole file only once
  // curl has asked for its last byte.
  const std::string sentHash = upload.fileHash();

  HttpReply page = http("GET", reply.document_element().child("click_url").text().get());
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> images = imageAddresses(page.body);
  ASSERT_EQ(images.size(), 1u);
  // Holds the hash and size of what comes back in place of the bytes, so the download is not kept
  // in memory either. The header lines are gathered as text for the entity tag.
  struct Received {
    Sha256 hash;
    std::uint64_t size = 0;
    std::string headers;
  } received;
  c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<Received*>(u)->headers.append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(c, CURLOPT_URL, images[0].c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    auto& r = *static_cast<Received*>(u);
    r.hash.feed(p, s * n);
    r.size += s * n;
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received.size, (80ull << 20) + 12345);
  EXPECT_EQ(received.hash.hex(), sentHash);
  // The service hashed the file as it arrived, and names the stored content by that hash.
  EXPECT_NE(received.headers.find("ETag: \"" + sentHash + "\"\r\n"), std::string::npos)
      << received.headers;
  EXPECT_TRUE(fs::is_empty(data_ / "tmp"));
  EXPECT_EQ(server.stop(), 0);
}

// --max-upload-size sets how large a body the service takes: one declared larger is answered 413
// from its head alone, one within the limit is let through ("100 Continue"), and the limit is
// what get_client_config announces. A movie limit above it cannot be announced: the service
// refuses to start.
TEST_F(ServerTest, TheUploadLimitIsASettingAndBoundsTheMovieLimit) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
    std::uint64_t declared;
    const char* answer;
  };
  // Only the head is sent, so a declared length of 5 GiB costs nothing. The two movie and upload
  // limits in the last case are lowered together for the same reason as elsewhere: the first must
  // not exceed the second.
  const Case cases[] = {
      {"default: 100 MiB is taken", {}, 100ull << 20, "HTTP/1.1 100 "},
      {"default: 5 GiB is refused", {}, 5ull << 30, "HTTP/1.1 413 "},
      {"2 MB limit: 4 MB is refused", {"--max-upload-size", "2000000", "--max-video-size", "2000000"},
       4000000, "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Server server(c.options, data_);
    ASSERT_TRUE(server.ok());
    RawClients clients(server.base);
    const int raw = clients.open(fmt::format(
        "POST /xmi/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: "
        "{}\r\nExpect: 100-continue\r\n\r\n",
        kMultipart, c.declared));
    ASSERT_GE(raw, 0);
    bool closed = false;
    // Reading stops at the blank line that ends the reply's head. After a "100 Continue" the
    // service waits for the body, so waiting for more would only run into the time limit.
    const std::string answer = clients.receive(raw, 10000, closed, "\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    EXPECT_EQ(server.stop(), 0);
  }
  {
    Server server({"--max-upload-size", "3000000", "--max-video-size", "3000000"}, data_);
    ASSERT_TRUE(server.ok());
    Xmi config = post(
        server.base + "/xmi/query",
        R"(<?xml version="1.0" ?><partner_query action="get_client_config" version="3.0"><sourceid>276819032681</sourceid><locale><language>en</language><country>US</country></locale></partner_query>)");
    ASSERT_EQ(config.status(), "success") << config.http.body;
    EXPECT_NE(config.http.body.find("3000000"), std::string::npos) << config.http.body;
    EXPECT_EQ(server.stop(), 0);
  }
  // One byte more than the upload limit is already too much, while equal limits, as in the block
  // above, are accepted. Like the bad update lists, this has to end the service before it listens.
  EXPECT_EQ(runWithInput({kProgram, "--listen", "127.0.0.1:0", "--data", data_.string(),
                          "--max-upload-size", "1000000", "--max-video-size", "1000001"},
                         ""),
            2);
}

TEST_F(ServerTest, ServesHttpsWithItsOwnAddresses) {
  fs::path tls = tempDir("tls");
  std::string cert, key;
  if (!makeCertificate(tls, cert, key)) {
    fs::remove_all(tls);
    OV_SKIP_OUTSIDE_CI("the openssl command is not available to make a test certificate");
  }
  {
    Server server({"--tls-cert", cert, "--tls-key", key}, data_);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.base.rfind("https://127.0.0.1:", 0), 0u) << server.base;
    // The certificate is self-signed, so it serves as its own authority and is handed to curl as
    // the CA file.
    Xmi located = post(server.locator, locatorXml(), "", "", cert);
    ASSERT_EQ(located.status(), "success") << curl_easy_strerror(located.http.code);
    for (const auto& [key2, uri] : services(located)) EXPECT_EQ(uri.rfind("https://", 0), 0u) << key2;
    EXPECT_EQ(post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99"), "", "", cert).status(),
              "success");
    // The same service without the CA file must fail the client's check. This shows that the
    // requests before it succeeded because the certificate was verified.
    EXPECT_EQ(http("GET", server.base + "/home").code, CURLE_PEER_FAILED_VERIFICATION)
        << "the test certificate is not trusted by default";
    EXPECT_EQ(server.stop(), 0);
  }
  // With a key file that does not exist the service is expected to end without printing its
  // address, which leaves ok() false.
  Server broken({"--tls-cert", cert, "--tls-key", cert + ".missing"}, data_);
  EXPECT_FALSE(broken.ok());
  fs::remove_all(tls);
}

// Connections that never finish a request head, or never begin TLS, hold no worker: with many
// times more of them than there are workers, a normal request is still answered. (Were each of
// them to hold a worker until its head deadline of 5 s, the request would wait over a minute.)
TEST_F(ServerTest, SlowAndIdleClientsDoNotKeepOthersWaiting) {
  fs::path tls = tempDir("tls");
  std::string cert, key;
  // Without the certificate the HTTP round still runs and counts; the HTTPS round is then reported
  // as failed and passed over.
  const bool haveCertificate = makeCertificate(tls, cert, key);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    if (https && !haveCertificate) {
      ADD_FAILURE() << "the openssl command is not available to make a test certificate";
      continue;
    }
    std::vector<std::string> extra = {"--threads", "4"};
    if (https) extra.insert(extra.end(), {"--tls-cert", cert, "--tls-key", key});
    Server server(extra, data_);
    ASSERT_TRUE(server.ok());
    RawClients clients(server.base);
    for (int i = 0; i < 70; ++i) {
      // Plain: they stop in the middle of the head (a few send nothing). TLS: none of them
      // starts the handshake.
      std::string text = !https && i % 10 != 0 ? "POST /xmi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" : "";
      ASSERT_GE(clients.open(text), 0);
    }
    // The service has taken them all in before the normal client comes.
    ASSERT_TRUE(clients.allAccepted());
    const auto start = std::chrono::steady_clock::now();
    Xmi located;
    // Has the usual time limit of 20 s, so a service whose 4 workers were all held up shows as a
    // curl timeout. 70 connections on 4 workers at 5 s each would take some 87 s.
    located.http = http("POST", server.locator, xmiBody(locatorXml()), kMultipart, https ? cert : "");
    located.doc.load_string(located.http.body.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(located.http.code, CURLE_OK) << curl_easy_strerror(located.http.code);
    EXPECT_EQ(located.status(), "success");
    std::printf("%s: answered in %.3f s with 70 slow or idle clients connected\n",
                https ? "HTTPS" : "HTTP", seconds);
    EXPECT_EQ(server.stop(), 0);
  }
  fs::remove_all(tls);
}

// Raw TLS connections for clients that misbehave over HTTPS (the certificate is not checked:
// only the service's behaviour is).
class TlsClients {
 public:
  explicit TlsClients(const std::string& base)
      : port_(std::stoi(base.substr(base.rfind(':') + 1))), ctx_(SSL_CTX_new(TLS_client_method())) {}
  ~TlsClients() {
    for (auto& [fd, ssl] : connections_) {
      // SSL_set_fd leaves the socket in the caller's hands, so SSL_free does not close it and the
      // close has to follow.
      SSL_free(ssl);
      close(fd);
    }
    SSL_CTX_free(ctx_);
  }
  TlsClients(const TlsClients&) = delete;
  TlsClients& operator=(const TlsClients&) = delete;

  // Connects, does the handshake and sends `text`; the connection's index, or -1.
  int open(const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    timeval tv{10, 0};  // a handshake the service never answers fails the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Entered before the handshake, so that the destructor also frees a connection whose handshake
    // fails. Entries are never removed, which keeps the returned indexes valid.
    connections_.emplace_back(fd, ssl);
    if (SSL_connect(ssl) != 1) return -1;
    const int index = static_cast<int>(connections_.size()) - 1;
    return send(index, text) ? index : -1;
  }
  bool send(int index, const std::string& text) {
    // Empty text counts as sent without calling SSL_write, which must not be given a length of 0.
    return text.empty() ||
           SSL_write(connections_[index].second, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
  }
  // What arrives until it holds `until` or 10 s have passed (the socket's receive timeout).
  std::string receive(int index, const std::string& until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      int n = SSL_read(connections_[index].second, buf, sizeof buf);
      // A timeout, a closed connection and an error all end the reading, and the caller gets what
      // had come by then. Whether it was enough shows only in the text.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int port_;
  SSL_CTX* ctx_;
  std::vector<std::pair<int, SSL*>> connections_;
};

// Uploads whose bodies come slowly hold no worker while they are read: with 200 of them under
// way (each seen to be taken up by its "100 Continue", each with a 60 MB body of which a few bytes
// have come) on a service of 4 workers, a normal client is answered, over HTTP and HTTPS. (Were
// each held by a worker, the 5th would never see its "100 Continue" and the normal client would
// wait for the uploads' 10 s timeouts, 50 rounds of them.)
TEST_F(ServerTest, SlowUploadsDoNotKeepOthersWaiting) {
  fs::path tls = tempDir("tls");
  std::string cert, key;
  const bool haveCertificate = makeCertificate(tls, cert, key);
  const std::string head =
      "POST /xmi/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kMultipart +
      "\r\nContent-Length: 60000000\r\nExpect: 100-continue\r\n\r\n";
  constexpr int kUploads = 200;
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    if (https && !haveCertificate) {
      ADD_FAILURE() << "the openssl command is not available to make a test certificate";
      continue;
    }
    std::vector<std::string> extra = {"--threads", "4"};
    if (https) extra.insert(extra.end(), {"--tls-cert", cert, "--tls-key", key});
    Server server(extra, data_);
    ASSERT_TRUE(server.ok());
    RawClients plain(server.base);
    TlsClients secure(server.base);
    for (int i = 0; i < kUploads; ++i) {
      SCOPED_TRACE(i);
      if (https) {
        const int c = secure.open(head);
        ASSERT_GE(c, 0);
        ASSERT_EQ(secure.receive(c, "\r\n\r\n").rfind("HTTP/1.1 100 ", 0), 0u);
        // These 16 bytes begin the body of 60,000,000 and nothing follows them, so each upload
        // stays open until the service is stopped.
        ASSERT_TRUE(secure.send(c, "--<<boundary>>\r\n"));
      } else {
        const int c = plain.open(head);
        ASSERT_GE(c, 0);
        bool closed = false;
        ASSERT_EQ(plain.receive(c, 10000, closed, "\r\n\r\n").rfind("HTTP/1.1 100 ", 0), 0u);
        ASSERT_TRUE(plain.send(c, "--<<boundary>>\r\n"));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    Xmi located;
    located.http = http("POST", server.locator, xmiBody(locatorXml()), kMultipart, https ? cert : "");
    located.doc.load_string(located.http.body.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(located.http.code, CURLE_OK) << curl_easy_strerror(located.http.code);
    EXPECT_EQ(located.status(), "success");
    std::printf("%s: answered in %.3f s with %d slow uploads under way\n", https ? "HTTPS" : "HTTP",
                seconds, kUploads);
    EXPECT_EQ(server.stop(), 0);
  }
  fs::remove_all(tls);
}

// A POST must say how long its body is; without Content-Length (or with a chunked body) it is
// answered 411 at once and the connection is closed, instead of the body being read until the
// client closes.
TEST_F(ServerTest, PostWithoutALengthIsAnswered411AtOnce) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  const std::string head =
      "POST /xmi/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kMultipart + "\r\n";
  // The chunked body is complete and well formed, so its 411 is owed to the missing length and not
  // to a broken request.
  const std::pair<const char*, std::string> cases[] = {
      {"no Content-Length", head + "\r\n" + xmiBody(loginXml("ann@example.com", "secret99"))},
      {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& [label, request] : cases) {
    SCOPED_TRACE(label);
    RawClients clients(server.base);
    int c = clients.open(request);
    ASSERT_GE(c, 0);
    bool closed = false;
    // With no text to wait for, this reads until the service closes the connection, which `closed`
    // then confirms.
    std::string reply = clients.receive(c, 10000, closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 411 ", 0), 0u) << reply;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(post(server.base + "/xmi/login", loginXml("ann@example.com", "secret99")).status(),
            "success");
  EXPECT_EQ(server.stop(), 0);
}

// SIGTERM ends the service within 2 s whatever its clients do: heads that never end, bodies
// that stall, idle kept-alive connections (which are closed at once). The bound allows 5 s for a
// loaded machine; a stop that waited for the stalled bodies' own 10 s timeout would exceed it.
TEST_F(ServerTest, StopsWithinTwoSecondsWhateverTheClientsDo) {
  Server server({}, data_);
  ASSERT_TRUE(server.ok());
  RawClients clients(server.base);
  // These five connections are looked at again after the stop. With the 60 unfinished heads and
  // the 5 stalled uploads they make up the 70 clients.
  std::vector<int> kept;
  for (int i = 0; i < 5; ++i) {
    int c = clients.open("GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(c, 0);
    bool closed = false;
    // Waits for the end of the page, so that the connection is idle and its reply fully read when
    // the stop comes.
    std::string reply = clients.receive(c, 10000, closed, "</html>");
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    ASSERT_FALSE(closed) << "the connection is kept alive";
    kept.push_back(c);
  }
  for (int i = 0; i < 60; ++i) {
    ASSERT_GE(clients.open("POST /xmi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 0);
  }
  // Uploads whose bodies stall, each seen to be under way by its "100 Continue".
  for (int i = 0; i < 5; ++i) {
    const int c = clients.open("POST /xmi/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                               kMultipart +
                               "\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_GE(c, 0);
    bool closed = false;
    ASSERT_EQ(clients.receive(c, 10000, closed, "\r\n\r\n").rfind("HTTP/1.1 100 ", 0), 0u);
    ASSERT_TRUE(clients.send(c, "--<<boundary>>\r\n"));
  }
  ASSERT_TRUE(clients.allAccepted());
  double seconds = 0;
  // The limit of 70 s is far above the bound checked below, so a stop that takes too long is
  // measured and reported with its real time, not cut off at the default of 10 s.
  EXPECT_EQ(server.stop(&seconds, 70), 0);
  std::printf("stopped in %.3f s with 70 clients connected\n", seconds);
  RecordProperty("stop_seconds", fmt::format("{:.3f}", seconds));
  EXPECT_LT(seconds, 5.0) << "the service must stop within 2 s (5 s allowed for a loaded machine)";
  // Nothing was sent on these connections since their first reply, so the only thing left to read
  // is the close.
  for (int c : kept) {
    bool closed = false;
    clients.receive(c, 10000, closed);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
