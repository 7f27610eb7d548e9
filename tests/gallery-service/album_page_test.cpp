// The album page of a running gallery-service as a browser sees it: thumbnails served upright
// and kept on disk, a placeholder for what cannot be shown, movies as files; and, in headless
// Chromium, a screenshot in which every uploaded photo, stored with an orientation that needs
// turning, stands upright in its tile and opens upright at full size.
#include "PatternPhotos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/GalleryServiceProcess.h"
#include "support/Process.h"
#include "support/TestEnv.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using gallerytest::Pixels;

// The text of the first <name>...</name> in an XMI reply; empty when there is none.
std::string element(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const auto at = xml.find(open);
  if (at == std::string::npos) return {};
  const auto start = at + open.size();
  const auto end = xml.find("</" + name + ">", start);
  return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

// Every value of `attribute` on `tag` elements of a page, in order.
std::vector<std::string> attributes(const std::string& html, const std::string& tag,
                                    const std::string& attribute) {
  std::vector<std::string> out;
  const std::regex re("<" + tag + "\\b[^>]*\\b" + attribute + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

struct Upload {
  std::string collection;
  std::string photoId;
  std::string clickUrl;
};

class AlbumPageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!ovtest::GalleryServiceProcess::available()) GTEST_SKIP() << "gallery-service is not built";
    ASSERT_TRUE(gallerytest::startVips());
    service_ = std::make_unique<ovtest::GalleryServiceProcess>();
    ASSERT_TRUE(service_->started()) << service_->error();
    ASSERT_EQ(service_->addAccount("ann@example.com", "secret99").exitCode, 0);
    const std::string reply = postXmi(
        "/xmi/login",
        "<partner_login action=\"lumza_login\" version=\"3.0\"><sourceid>1</sourceid><userid>"
        "ann@example.com</userid><password>secret99</password></partner_login>");
    session_ = element(reply, "sessionid");
    ASSERT_FALSE(session_.empty()) << reply;
  }

  void TearDown() override {
    if (!service_) return;
    service_->stop();
    EXPECT_EQ(service_->sanitizerReport(), "");
  }

  std::string postXmi(const std::string& path, const std::string& xml,
                      const std::string& fileName = "", const std::string& bytes = "") {
    std::string body = "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n"
                       "Content-Type: application/xml; charset=UTF-8\r\n\r\n" + xml;
    if (!fileName.empty()) {
      body += "\r\n--<<boundary>>\r\nContent-Disposition: form-data; name=\"image_file\"; "
              "filename=\"" + fileName + "\"\r\n\r\n" + bytes;
    }
    body += "\r\n--<<boundary>>--\r\n";
    httplib::Client client("127.0.0.1", service_->port());
    client.set_read_timeout(20, 0);
    auto res = client.Post(path.c_str(), body, "multipart/form-data; boundary=<<boundary>>");
    return res ? res->body : std::string();
  }

  // Uploads `bytes` into album `collection` ("0": a new album).
  Upload upload(const std::string& collection, const std::string& caption,
                const std::string& bytes, const std::string& type = "image/jpeg",
                bool favorite = false) {
    const std::string reply = postXmi(
        "/xmi/upload",
        fmt::format("<partner_upload action=\"upload_photo\" version=\"3.0\"><sessionid>{}"
                    "</sessionid><upload_source>IPHOTO_EXPORT_PLUGIN_1_0</upload_source>"
                    "<collectionid>{}</collectionid><collection_name>Turned photos"
                    "</collection_name><caption>{}</caption><filetype>{}</filetype>"
                    "<tag_favorite>{}</tag_favorite></partner_upload>",
                    session_, collection, caption, type, favorite ? "true" : "false"),
        "photo", bytes);
    EXPECT_EQ(element(reply, "status"), "success") << reply;
    return {element(reply, "collectionid"), element(reply, "photoid"), element(reply, "click_url")};
  }

  // An upright 400 x 300 pattern stored for `orientation`, as file bytes.
  std::string patternJpeg(int orientation) {
    const std::string path = scratch_.file(fmt::format("o{}.jpg", orientation));
    EXPECT_TRUE(gallerytest::writePatternJpeg(path, 400, 300, orientation));
    return ovtest::readText(path).value_or("");
  }

  // The path part of an address on the service.
  std::string local(const std::string& url) const {
    const std::string& base = service_->baseUrl();
    return url.rfind(base, 0) == 0 ? url.substr(base.size()) : url;
  }

  std::size_t filesIn(const fs::path& dir, const std::string& extension) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == extension;
    return n;
  }

  std::unique_ptr<ovtest::GalleryServiceProcess> service_;
  std::string session_;
  ovtest::TempDir scratch_;
};

TEST_F(AlbumPageTest, ThumbnailsAreServedUprightOnceAndMoviesAreFiles) {
  const Upload turned = upload("0", "Turned", patternJpeg(6), "image/jpeg", true);
  upload(turned.collection, "Not a picture", "\xff\xd8\xff garbage", "image/jpeg");
  const std::string movieBytes = "not really a movie";
  const Upload movie = upload(turned.collection, "Movie &amp; sound", movieBytes, "video/mp4");
  const Upload elsewhere = upload("0", "Other album", patternJpeg(1));

  auto page = service_->get(local(turned.clickUrl));
  ASSERT_TRUE(page.ok());
  const std::vector<std::string> images = attributes(page.body, "img", "src");
  std::vector<std::string> thumbs;
  std::copy_if(images.begin(), images.end(), std::back_inserter(thumbs),
               [](const std::string& s) { return s.find("/thumb/") != std::string::npos; });
  ASSERT_EQ(thumbs.size(), 2u) << "one thumbnail per picture, none for the movie";

  // The turned photo's thumbnail is an upright JPEG of its size (never enlarged).
  auto first = service_->get(local(thumbs[0]));
  ASSERT_TRUE(first.ok());
  const std::string thumbFile = scratch_.file("thumb.jpg");
  ASSERT_TRUE(ovtest::writeText(thumbFile, first.body));
  std::optional<Pixels> t = gallerytest::readPicture(thumbFile);
  ASSERT_TRUE(t) << "not a picture: " << first.body.substr(0, 40);
  EXPECT_EQ(t->width, 400u);
  EXPECT_EQ(t->height, 300u);
  EXPECT_EQ(gallerytest::patternProblem(*t, 0, 0, t->width, t->height), "");
  const fs::path thumbsDir = fs::path(service_->dataDir()) / "thumbs";
  EXPECT_EQ(filesIn(thumbsDir, ".jpg"), 1u);
  EXPECT_EQ(service_->get(local(thumbs[0])).body, first.body) << "served again from the cache";
  EXPECT_EQ(filesIn(thumbsDir, ".jpg"), 1u);

  // What cannot be decoded is shown as a drawn placeholder, and not tried again.
  httplib::Client client("127.0.0.1", service_->port());
  auto placeholder = client.Get(local(thumbs[1]).c_str());
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->status, 200);
  EXPECT_EQ(placeholder->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_NE(placeholder->body.find("<svg"), std::string::npos);
  EXPECT_EQ(filesIn(thumbsDir, ".none"), 1u);

  // The movie's tile is a link to its file; it has no thumbnail.
  const std::string movieFile = fmt::format("{}/photo/{}", local(turned.clickUrl), movie.photoId);
  const std::vector<std::string> links = attributes(page.body, "a", "href");
  EXPECT_NE(std::find(links.begin(), links.end(), service_->baseUrl() + movieFile), links.end());
  auto played = client.Get(movieFile.c_str());
  ASSERT_TRUE(played);
  EXPECT_EQ(played->body, movieBytes);
  EXPECT_EQ(played->get_header_value("Content-Type"), "video/mp4");
  const std::string movieThumb = fmt::format("{}/thumb/{}", local(turned.clickUrl), movie.photoId);
  EXPECT_EQ(service_->get(movieThumb).status, 404);
  // A photo is reached through its own album only.
  EXPECT_EQ(service_->get(fmt::format("{}/thumb/{}", local(turned.clickUrl), elsewhere.photoId))
                .status,
            404);
  EXPECT_TRUE(fs::is_empty(fs::path(service_->dataDir()) / "tmp"));
  EXPECT_TRUE(fs::is_empty(thumbsDir / ".work"));
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium.

// A run of the browser that took a screenshot.
struct BrowserRun {
  bool finished = false;  // ended within the time allowed
  int exitCode = -1;
  std::string log;  // what it printed
};

// Runs `chromium --headless` on `url` in a fresh profile under `dir`, writing a width x height
// screenshot to `png`. Killed (with every process it started) after `timeout`.
BrowserRun screenshot(const std::string& url, const std::string& png, int width, int height,
                      const ovtest::TempDir& dir, std::chrono::seconds timeout) {
  std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                   "--no-default-browser-check", "--no-proxy-server",
                                   "--hide-scrollbars", "--force-device-scale-factor=1",
                                   "--user-data-dir=" + dir.file("profile"),
                                   fmt::format("--window-size={},{}", width, height),
                                   "--screenshot=" + png};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its settings and caches go to the throwaway folder, not the user's home.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
        entry.rfind("XDG_CACHE_HOME=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_CONFIG_HOME=" + dir.file("config"));
  env.push_back("XDG_CACHE_HOME=" + dir.file("cache"));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string logPath = dir.file("chromium.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so that its helpers can be ended too
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  BrowserRun run;
  if (rc != 0) {
    run.log = std::string("cannot start chromium: ") + std::strerror(rc);
    return run;
  }
  // Waits without reaping it: while it is not reaped its group exists, so that the group's
  // other processes can be ended by its id and no other.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      run.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);  // on a time-out the browser, else helpers that outlived it
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (run.finished && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.log = ovtest::readText(logPath).value_or("");
  return run;
}

// A box of the screenshot where the pattern's colours are.
struct Box {
  std::uint32_t x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
};

// The pictures of the pattern on a screenshot: the regions of its colours, joined across the
// thin seams that compression leaves between them (a grid of 4-pixel cells, each marked when it
// holds a pattern pixel), smaller specks left out. Sorted left to right, top to bottom.
std::vector<Box> patternPictures(const Pixels& shot) {
  constexpr std::uint32_t kCell = 4;
  const std::uint32_t cw = (shot.width + kCell - 1) / kCell;
  const std::uint32_t ch = (shot.height + kCell - 1) / kCell;
  std::vector<char> marked(std::size_t{cw} * ch, 0);
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    for (std::uint32_t x = 0; x < shot.width; ++x) {
      if (gallerytest::hueOf(shot.at(x, y)) != gallerytest::Hue::kOther) {
        marked[std::size_t{y / kCell} * cw + x / kCell] = 1;
      }
    }
  }
  std::vector<Box> boxes;
  std::vector<char> seen(marked.size(), 0);
  for (std::size_t start = 0; start < marked.size(); ++start) {
    if (!marked[start] || seen[start]) continue;
    std::uint32_t cx0 = cw, cy0 = ch, cx1 = 0, cy1 = 0;
    std::vector<std::size_t> stack = {start};
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      const auto x = static_cast<std::uint32_t>(c % cw);
      const auto y = static_cast<std::uint32_t>(c / cw);
      cx0 = std::min(cx0, x);
      cy0 = std::min(cy0, y);
      cx1 = std::max(cx1, x + 1);
      cy1 = std::max(cy1, y + 1);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const auto nx = static_cast<std::int64_t>(x) + dx;
          const auto ny = static_cast<std::int64_t>(y) + dy;
          if (nx < 0 || ny < 0 || nx >= cw || ny >= ch) continue;
          const std::size_t n = static_cast<std::size_t>(ny) * cw + static_cast<std::size_t>(nx);
          if (marked[n] && !seen[n]) {
            seen[n] = 1;
            stack.push_back(n);
          }
        }
      }
    }
    Box b{cx0 * kCell, cy0 * kCell, std::min(cx1 * kCell, shot.width),
          std::min(cy1 * kCell, shot.height)};
    if (b.width() >= 40 && b.height() >= 40) boxes.push_back(b);
  }
  // Rows of tiles: pictures whose middles lie within 100 pixels share one.
  auto row = [](const Box& b) { return (b.y0 + b.y1) / 2 / 100; };
  std::sort(boxes.begin(), boxes.end(), [&](const Box& a, const Box& b) {
    return row(a) != row(b) ? row(a) < row(b) : a.x0 < b.x0;
  });
  return boxes;
}

class AlbumPageInBrowserTest : public AlbumPageTest {
 protected:
  void SetUp() override {
    if (!ovtest::onPath("chromium")) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "chromium is not installed (scripts/install-deps --with-peers installs it)";
      }
      GTEST_SKIP() << "chromium is not installed: the album page is not checked in a browser "
                      "(scripts/install-deps --with-peers installs it)";
    }
    AlbumPageTest::SetUp();
  }

  // The screenshot of the page at `url`, decoded; none (with a failure) when there is none.
  std::optional<Pixels> shoot(const std::string& url, int width, int height) {
    ovtest::TempDir browser;
    const std::string png = browser.file("shot.png");
    const BrowserRun run = screenshot(url, png, width, height, browser, std::chrono::seconds(90));
    EXPECT_TRUE(run.finished) << "chromium did not finish within 90 s\n" << run.log;
    EXPECT_EQ(run.exitCode, 0) << run.log;
    std::optional<Pixels> shot = gallerytest::readPicture(png);
    EXPECT_TRUE(shot) << "no screenshot\n" << run.log;
    if (shot) {
      EXPECT_EQ(shot->width, static_cast<std::uint32_t>(width));
      EXPECT_EQ(shot->height, static_cast<std::uint32_t>(height));
    }
    return shot;
  }
};

TEST_F(AlbumPageInBrowserTest, ScreenshotShowsEveryPhotoUpright) {
  // Upright, each photo is 400 x 300; all but the first are stored turned or mirrored.
  const int orientations[] = {1, 3, 6, 8, 5, 7};
  std::string collection = "0";
  std::string address;
  std::vector<std::string> ids;
  for (int o : orientations) {
    const Upload u = upload(collection, fmt::format("Orientation {}", o), patternJpeg(o),
                            "image/jpeg", o == 6);
    collection = u.collection;
    address = u.clickUrl;
    ids.push_back(u.photoId);
  }
  upload(collection, "A movie", "movie bytes", "video/quicktime");
  ASSERT_FALSE(address.empty());

  std::optional<Pixels> shot = shoot(address, 1400, 900);
  ASSERT_TRUE(shot);
  const std::vector<Box> pictures = patternPictures(*shot);
  ASSERT_EQ(pictures.size(), std::size(orientations))
      << "each photo's thumbnail shows the pattern once";
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Box& b = pictures[i];
    SCOPED_TRACE(fmt::format("tile {} at {},{} {}x{}", i + 1, b.x0, b.y0, b.width(), b.height()));
    EXPECT_GT(b.width(), b.height()) << "a landscape photo is shown on its side";
    EXPECT_EQ(gallerytest::patternProblem(*shot, b.x0, b.y0, b.x1, b.y1), "");
  }

  // Opened at full size (the lightbox), a turned photo stands upright at its own size.
  std::optional<Pixels> opened = shoot(address + "#view-" + ids[2], 1000, 700);
  ASSERT_TRUE(opened);
  const std::vector<Box> full = patternPictures(*opened);
  ASSERT_EQ(full.size(), 1u) << "only the opened photo shows";
  EXPECT_NEAR(full[0].width(), 400, 8);
  EXPECT_NEAR(full[0].height(), 300, 8);
  EXPECT_EQ(gallerytest::patternProblem(*opened, full[0].x0, full[0].y0, full[0].x1, full[0].y1),
            "");
}

}  // namespace
