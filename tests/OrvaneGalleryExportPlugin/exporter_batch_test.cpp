// Batch preparation end to end against gallery-service on loopback: favorites from ratings,
// captions, the movie size limit, two exports at once and a killed one, items that cannot be read
// (before the batch and while it runs), copies that cannot be made, refused rotations and text
// that is not UTF-8; the per-export working folders on their own.
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../../OrvaneGalleryExportPlugin/OVExporterText.h"
#include "../../OrvaneGalleryExportPlugin/OVWorkingFolder.h"
#include "ExporterTestSupport.h"
#include "OVLumzaUpload.h"
#include "Platform/Logger.h"
#include "support/GalleryServiceProcess.h"

namespace {

namespace fs = std::filesystem;
using ovtest::ExporterWorld;
using ovtest::TestItem;

class ExporterBatch : public ovtest::ExporterServiceTest {
 protected:
  ExporterBatch() : ExporterServiceTest("batch") {}

  std::string movie(const std::string& name, std::size_t bytes) {
    const std::string path = pictures_ + "/" + name;
    EXPECT_TRUE(ovtest::writeText(path, std::string(bytes, 'm')));
    return path;
  }
  std::vector<std::string> storedNames(const std::string& album) const {
    std::vector<std::string> names;
    for (const auto& p : photosOf(album)) names.push_back(p.originalName);
    return names;
  }
  // An exporter with the view checkbox off (the end signs out and opens nothing).
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter(const std::string& album) {
    auto e = world_->makeExporter(email_, kPassword, album);
    ExporterWorld::panel<Platform::UI::Checkbox>(*e, "myViewCheckbox").setState(false);
    return e;
  }

  // gallery-export as a second exporter process of the same user: the same temporary folder
  // (TMPDIR), configuration, data and state folders of its own; `pictures` turned by `rotation`
  // (so that it makes copies) into a new album `album`, never asking, the view off. Started, not
  // waited for: see finished().
  pid_t startSecondExporter(const std::string& album, const std::vector<std::string>& pictures, int rotation) {
    const std::string program = std::string(OV_BIN_DIR) + "/gallery-export";
    EXPECT_TRUE(fs::exists(program)) << program << " is not built";
    std::string list = "[";
    for (const std::string& picture : pictures) {
      list += std::string(list.size() > 1 ? "," : "") + R"({"path": ")" + picture + R"(", "rotation": )" +
              std::to_string(rotation) + "}";
    }
    const std::string listPath = world_->folder("second-items.json");
    EXPECT_TRUE(ovtest::writeText(listPath, list + "]"));
    std::vector<std::string> args = {program, "--account", email_, "--password-stdin", "--locator", service_->locator(),
                                      "--items", listPath, "--album", album, "--no-view", "--yes"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("XDG_", 0) == 0 || name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY" ||
          name == "WAYLAND_DISPLAY") {
        continue;
      }
      env.push_back(entry);
    }
    for (const char* folder : {"CONFIG", "DATA", "STATE", "CACHE", "RUNTIME"}) {
      const std::string path = world_->folder(std::string("second-") + folder);
      fs::create_directories(path);
      fs::permissions(path, fs::perms::owner_all);
      env.push_back(std::string("XDG_") + folder + (std::string(folder) == "RUNTIME" ? "_DIR=" : "_HOME=") + path);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errPath = world_->folder("second-stderr.txt");
    int in[2];
    if (::pipe(in) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string password = std::string(kPassword) + "\n";
    EXPECT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
    ::close(in[1]);
    return pid;
  }
  // Waits (at most 120 s, then kills it) for the second exporter; its exit status, -1 when it
  // did not exit by itself.
  int finished(pid_t pid) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the second exporter did not finish within 120 s";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string secondExporterErrors() const { return ovtest::fileBytes(world_->folder("second-stderr.txt")); }
  // The files named `name` anywhere under the shared working folder.
  std::vector<std::string> copiesNamed(const std::string& name) const {
    std::vector<std::string> found;
    std::error_code error;
    const std::string shared = world_->workingFolder();
    if (!fs::exists(shared)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(shared, error)) {
      if (entry.path().filename() == name) found.push_back(entry.path().string());
    }
    return found;
  }

};

TEST_F(ExporterBatch, FavoritesFollowRatingsAndTheSavedChoices) {
  struct Case {
    std::string name;
    std::optional<bool> savedTag;  // preferences before the panel is made; none: absent
    std::optional<int> savedMin;
    bool hostHasRatings;
    std::vector<bool> favorites;  // for ratings 5, 4, 3, 2, 0
    bool storedTag;               // the choices written at the export's start
    int storedMin;
  };
  const std::vector<Case> cases = {
      {"defaults: on, four stars", std::nullopt, std::nullopt, true, {true, true, false, false, false}, true, 4},
      {"saved: on, two stars", true, 2, true, {true, true, true, true, false}, true, 2},
      {"saved: off", false, 3, true, {false, false, false, false, false}, false, 3},
      {"host without ratings", std::nullopt, std::nullopt, false, {false, false, false, false, false}, false, 4},
  };
  const int ratings[] = {5, 4, 3, 2, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    auto& prefs = ExporterWorld::prefs();
    if (c.savedTag) prefs.set(kOVTagFavoritesKey, Platform::Plist::boolean(*c.savedTag));
    if (c.savedMin) prefs.set(kOVMinFavoriteRatingKey, Platform::Plist::integer(*c.savedMin));
    world_->host.items = jpegs(5);
    for (int i = 0; i < 5; ++i) world_->host.items[static_cast<std::size_t>(i)].rating = ratings[i];
    if (!c.hostHasRatings) {
      world_->host.offer(ExportMgrOperation::imageRankingAtIndex, false);
      world_->host.offer(ExportMgrOperation::imageRatingAtIndex, false);
    }
    const std::string album = "Favorites " + c.name;
    auto e = exporter(album);
    ASSERT_TRUE(world_->runExport(*e));

    const auto photos = photosOf(album);
    ASSERT_EQ(photos.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(photos[i].favorite, c.favorites[i]) << "rating " << ratings[i];
    prefs.reload();
    EXPECT_EQ(prefs.getBool(kOVTagFavoritesKey), c.storedTag);
    EXPECT_EQ(prefs.get(kOVMinFavoriteRatingKey).asInteger(), c.storedMin);
    EXPECT_EQ(prefs.getBool(kOVViewGalleryWhenDoneKey), false);
  }
}

// Into an album the account already has, as into a new one, each photo is a favorite by its own
// rating only: a first photo that qualifies does not make the ones after it favorites.
TEST_F(ExporterBatch, EachPhotoIsAFavoriteByItsOwnRating) {
  struct Case {
    std::vector<int> ratings;
    std::vector<bool> favorites;  // with the minimum rating 3
  };
  const std::vector<Case> cases = {
      {{3, 1, 0, 2}, {true, false, false, false}},
      {{0, 5, 0, 3}, {false, true, false, true}},
      {{4, 4, 0, 0}, {true, true, false, false}},
  };
  for (const bool existing : {true, false}) {
    for (const Case& c : cases) {
      const std::string album = std::string(existing ? "Known" : "New") + " " + ::testing::PrintToString(c.ratings);
      SCOPED_TRACE(album);
      freshWorld();
      auto& prefs = ExporterWorld::prefs();
      prefs.set(kOVTagFavoritesKey, Platform::Plist::boolean(true));
      prefs.set(kOVMinFavoriteRatingKey, Platform::Plist::integer(3));
      if (existing) {
        ASSERT_TRUE(ovtest::createAlbums(email_, kPassword, {album}));
      }
      world_->host.items = jpegs(static_cast<int>(c.ratings.size()));
      for (std::size_t i = 0; i < c.ratings.size(); ++i) world_->host.items[i].rating = c.ratings[i];
      auto e = exporter(existing ? std::string() : album);
      if (existing) {
        auto& source = ExporterWorld::panel<Platform::UI::Matrix>(*e, "myAlbumSource");
        source.cellAt(1, 0).enabled = true;
        ASSERT_TRUE(source.clickCell(1, 0));
        auto& popup = ExporterWorld::panel<Platform::UI::PopUpButton>(*e, "myAlbumGalleryPopup");
        const std::ptrdiff_t at = popup.indexOfItemWithTitle(album);
        ASSERT_GE(at, 0) << "the popup lists the account's albums";
        ASSERT_TRUE(popup.chooseItem(static_cast<std::size_t>(at)));
      }
      ASSERT_TRUE(world_->runExport(*e));
      EXPECT_TRUE(world_->ui.alerts().empty());
      const auto photos = photosOf(album);
      ASSERT_EQ(photos.size(), c.ratings.size());
      std::vector<bool> favorites;
      for (const auto& photo : photos) favorites.push_back(photo.favorite);
      EXPECT_EQ(favorites, c.favorites);
    }
  }
}

TEST_F(ExporterBatch, CaptionsComeFromTheFirstSourceTheHostOffers) {
  auto& host = world_->host;
  host.items = jpegs(3);
  for (auto& item : host.items) {
    item.title = "title of " + fs::path(item.path).filename().string();
    item.dictionary = ExportImageDictionary{"dictionary caption", std::nullopt};
  }
  host.items[1].caption.reset();  // the host answers nothing for this one
  struct Case {
    std::string name;
    bool caption, title;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"caption", true, true, {"caption 1", "", "caption 3"}},
      {"title", false, true, {"title of photo 1.jpg", "title of photo 2.jpg", "title of photo 3.jpg"}},
      {"dictionary", false, false, {"dictionary caption", "dictionary caption", "dictionary caption"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.offer(ExportMgrOperation::imageCaptionAtIndex, c.caption);
    host.offer(ExportMgrOperation::imageTitleAtIndex, c.title);
    const std::string album = "Captions " + c.name;
    auto e = exporter(album);
    ASSERT_TRUE(world_->runExport(*e));
    const auto photos = photosOf(album);
    ASSERT_EQ(photos.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(photos[i].caption, c.expected[i]);
  }
}

TEST_F(ExporterBatch, OversizedMoviesAreLeftOutAfterOneAlert) {
  auto& host = world_->host;
  host.items = jpegs(1);
  for (auto [name, size] : {std::pair{"big.mov", 6000}, {"small.mov", 1000}, {"huge.mov", 9000}}) {
    TestItem m;
    m.movie = true;
    m.path = pictures_ + "/poster of " + name + ".jpg";  // the displayed image is not what goes up
    m.sourcePath = movie(name, static_cast<std::size_t>(size));
    m.caption = name;
    host.items.push_back(m);
  }
  auto e = exporter("Movies");
  ASSERT_TRUE(world_->runExport(*e));

  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  const auto& alert = world_->ui.alerts()[0].alert;
  EXPECT_EQ(alert.title, "Some movies are too large");
  EXPECT_NE(alert.message.find(std::to_string(kMaxVideo)), std::string::npos) << alert.message;
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Continue", "Cancel Export"}));
  EXPECT_EQ(storedNames("Movies"), (std::vector<std::string>{"photo 1.jpg", "small.mov"}));
  EXPECT_EQ(photosOf("Movies")[1].fileType, "video/quicktime");
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 4"), std::string::npos) << log;
  EXPECT_NE(log.find("          includes movie count: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("           ignored movie count: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISHED export, picture count: 2"), std::string::npos) << log;

  // Choosing "Cancel Export" ends the export before anything is sent.
  e.reset();
  freshWorld();
  world_->host.items = {TestItem{}};
  world_->host.items[0].movie = true;
  world_->host.items[0].path = pictures_ + "/poster.jpg";
  world_->host.items[0].sourcePath = movie("too big.mov", 5000);
  world_->ui.answerNext("Cancel Export");
  auto cancelled = exporter("Cancelled movies");
  ASSERT_TRUE(world_->runExport(*cancelled));
  EXPECT_EQ(world_->ui.alerts().size(), 1u);
  EXPECT_TRUE(photosOf("Cancelled movies").empty());
  EXPECT_NE(world_->activityLog().find("CANCELLED export"), std::string::npos);
}

// A movie the host names through a symbolic link is measured as the file it leads to, which is
// what would be sent: over the limit it gets the size question, within it it goes up in full.
TEST_F(ExporterBatch, AMovieGivenAsALinkIsMeasuredAsItsFile) {
  auto& host = world_->host;
  for (auto [name, size] : {std::pair{"big.mov", 6000}, {"small.mov", 1000}}) {
    const std::string target = movie(std::string("target of ") + name, static_cast<std::size_t>(size));
    const std::string link = pictures_ + "/" + name;
    fs::create_symlink(target, link);
    TestItem m;
    m.movie = true;
    m.path = pictures_ + "/poster of " + name + ".jpg";
    m.sourcePath = link;
    host.items.push_back(m);
  }
  auto e = exporter("Linked movies");
  ASSERT_TRUE(world_->runExport(*e));

  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  EXPECT_EQ(world_->ui.alerts()[0].alert.title, "Some movies are too large") << world_->ui.alerts()[0].alert.message;
  const auto photos = photosOf("Linked movies");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].originalName, "small.mov");
  EXPECT_EQ(fs::file_size(photos[0].file), 1000u);
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("           ignored movie count: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Total bytes transferred: 1000"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_symlink(pictures_ + "/big.mov")) << "the user's link is left as it was";
}

TEST_F(ExporterBatch, StopWhilePreparingEndsTheExportBeforeAnythingIsSent) {
  auto& host = world_->host;
  host.items = jpegs(4);
  for (auto& item : host.items) item.rotation = 90;  // every item gets a copy in the working folder
  auto e = exporter("Stopped while preparing");
  bool copiesMade = false;
  host.onPathAsked = [&](std::uint32_t index) {
    if (index != 2) return;
    copiesMade = fs::exists(OrvaneGallery_iPhotoExporter::workingFolderPath()) &&
                 !fs::is_empty(OrvaneGallery_iPhotoExporter::workingFolderPath());
    e->progress()->shouldCancel = true;  // the host's Stop, seen between two items
  };
  ASSERT_TRUE(world_->runExport(*e));

  EXPECT_TRUE(copiesMade) << "the first items were prepared before the stop";
  EXPECT_EQ(host.exportEnded, 1);
  EXPECT_TRUE(world_->ui.alerts().empty()) << "a stop is never reported as a failure";
  const auto titles = ovtest::storedAlbumTitles(*service_);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Stopped while preparing"), 0) << "no album was made";
  EXPECT_FALSE(fs::exists(OrvaneGallery_iPhotoExporter::workingFolderPath()));
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("CANCELLED export after picture 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("STARTING export"), std::string::npos) << log;
}

// A second export of the same user, in another process, starts and ends while the first one's
// batch is under way: the first one's copies are still there when their turn comes.
TEST_F(ExporterBatch, TwoExportsAtOnceKeepTheirOwnCopies) {
  // The first export's second upload is slow; meanwhile (its run loop held) the second export runs
  // from start to end.
  script(R"({"family":"upload","action":"upload_photo","skip":1,"delay_ms":500})");
  auto& host = world_->host;
  host.items = jpegs(4);
  for (auto& item : host.items) item.rotation = 90;  // every item goes up from a copy
  auto first = exporter("First of two");
  first->startExport("");
  auto& bar = *first->progressSheet().find<Platform::UI::ProgressIndicator>("myProgressBar");
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return bar.doubleValue() >= 2; })) << "the first item is sent";
  ASSERT_EQ(copiesNamed("photo 4.jpg").size(), 1u) << "the first export's copies are made";

  const std::vector<std::string> theirs = {picture("theirs 1.jpg"), picture("theirs 2.jpg")};
  const pid_t second = startSecondExporter("Second of two", theirs, 90);
  ASSERT_GT(second, 0);
  ASSERT_EQ(finished(second), 0) << secondExporterErrors();
  EXPECT_EQ(copiesNamed("photo 4.jpg").size(), 1u) << "the second export leaves the first one's copies alone";
  EXPECT_TRUE(copiesNamed("theirs 1.jpg").empty()) << "the second export removed its own";

  ASSERT_TRUE(ovtest::runLoopUntil([&] { return host.exportEnded > 0; }));
  EXPECT_TRUE(world_->ui.alerts().empty()) << world_->ui.alerts()[0].alert.message;
  EXPECT_EQ(storedNames("First of two"),
            (std::vector<std::string>{"photo 1.jpg", "photo 2.jpg", "photo 3.jpg", "photo 4.jpg"}));
  for (const auto& photo : photosOf("First of two")) {
    EXPECT_EQ(ovtest::inspectJpeg(photo.file).width, 32u) << photo.originalName << " went up turned";
  }
  EXPECT_EQ(storedNames("Second of two"), (std::vector<std::string>{"theirs 1.jpg", "theirs 2.jpg"}));
  EXPECT_FALSE(fs::exists(world_->workingFolder())) << "the last export to end leaves nothing";
}

// An export killed with its copies made leaves them; the next export's start removes them, and the
// end of that export leaves nothing.
TEST_F(ExporterBatch, AKilledExportsCopiesGoAtTheNextStart) {
  script(R"({"family":"upload","action":"upload_photo","delay_ms":20000})");
  const pid_t killed = startSecondExporter("Killed", {picture("left behind.jpg")}, 90);
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return copiesNamed("left behind.jpg").size() == 1; }, 60))
      << secondExporterErrors();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_EQ(finished(killed), -1);
  ASSERT_EQ(copiesNamed("left behind.jpg").size(), 1u) << "a killed export cannot tidy up";
  ASSERT_TRUE(service_->resetScripts().ok());

  world_->host.items = jpegs(2);
  world_->host.items[0].rotation = 90;
  std::size_t leftWhilePreparing = 99;
  world_->host.onPathAsked = [&](std::uint32_t) { leftWhilePreparing = copiesNamed("left behind.jpg").size(); };
  auto e = exporter("After a kill");
  ASSERT_TRUE(world_->runExport(*e));
  EXPECT_EQ(leftWhilePreparing, 0u) << "the start removed what the killed export left";
  EXPECT_TRUE(world_->ui.alerts().empty());
  EXPECT_EQ(storedNames("After a kill"), (std::vector<std::string>{"photo 1.jpg", "photo 2.jpg"}));
  EXPECT_FALSE(fs::exists(world_->workingFolder()));
}

TEST_F(ExporterBatch, AnItemThatCannotBeReadIsLeftOutAlone) {
  // A missing file, a FIFO and a folder among readable pictures.
  auto& host = world_->host;
  host.items = jpegs(4);
  host.items[0].path = pictures_ + "/gone.jpg";
  const std::string fifo = pictures_ + "/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  host.items[2].path = fifo;
  fs::create_directories(pictures_ + "/folder.jpg");
  host.items.push_back(ovtest::pictureItem(pictures_ + "/folder.jpg"));
  auto e = exporter("Unreadable");
  ASSERT_TRUE(world_->runExport(*e, 20));

  EXPECT_EQ(storedNames("Unreadable"), (std::vector<std::string>{"photo 2.jpg", "photo 4.jpg"}));
  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  const auto& alert = world_->ui.alerts()[0].alert;
  EXPECT_EQ(alert.title, "Some items were not uploaded");
  EXPECT_NE(alert.message.find("3 of 5 items"), std::string::npos) << alert.message;
  EXPECT_NE(alert.message.find("\"gone.jpg\""), std::string::npos) << alert.message;
  EXPECT_NE(alert.message.find("could not be read"), std::string::npos) << alert.message;
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("SKIPPED picture count: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISHED export, picture count: 2"), std::string::npos) << log;

  // Nothing readable at all: the first reason, as a failure; no album is made.
  e.reset();
  freshWorld();
  world_->host.items = {ovtest::pictureItem(pictures_ + "/missing 1.jpg"), ovtest::pictureItem(pictures_ + "/missing 2.jpg")};
  auto none = exporter("Nothing readable");
  ASSERT_TRUE(world_->runExport(*none));
  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  EXPECT_EQ(world_->ui.alerts()[0].alert.title, "Upload failed");
  EXPECT_NE(world_->ui.alerts()[0].alert.message.find("could not be read"), std::string::npos);
  for (const auto& t : ovtest::storedAlbumTitles(*service_)) EXPECT_NE(t, "Nothing readable");
}

TEST_F(ExporterBatch, AFileThatVanishesDuringTheBatchCostsOnlyItself) {
  // The second upload is slow; while it runs the third item's file goes away.
  ASSERT_TRUE(service_->script(R"({"family":"upload","action":"upload_photo","skip":1,"delay_ms":700})").ok());
  world_->host.items = jpegs(4);
  const std::string third = world_->host.items[2].path;
  auto e = exporter("Vanishing");
  e->startExport("");
  auto& bar = *e->progressSheet().find<Platform::UI::ProgressIndicator>("myProgressBar");
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return bar.doubleValue() >= 2; }));
  fs::remove(third);
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return world_->host.exportEnded > 0; }));

  EXPECT_EQ(storedNames("Vanishing"), (std::vector<std::string>{"photo 1.jpg", "photo 2.jpg", "photo 4.jpg"}));
  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  EXPECT_NE(world_->ui.alerts()[0].alert.message.find("\"photo 3.jpg\" was not uploaded"), std::string::npos)
      << world_->ui.alerts()[0].alert.message;
  EXPECT_NE(world_->activityLog().find("SKIPPED picture count: 1"), std::string::npos);
}

// A file that changes while its upload is being sent (grows, shrinks, or is rewritten with the
// same size) costs that item only: it is named and counted as not uploaded, nothing of it is
// stored, and the batch goes on with the next item.
TEST_F(ExporterBatch, AFileThatChangesWhileItIsSentCostsOnlyItself) {
  auto append = [](const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grows", [&](const std::string& path) { ASSERT_TRUE(append(path, std::string(4096, 'g'))); }},
      {"shrinks", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); }},
      {"rewritten with the same size",
       [](const std::string& path) {
         std::string bytes = ovtest::fileBytes(path);
         bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
         ASSERT_TRUE(ovtest::writeText(path, bytes));
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    world_->host.items = jpegs(4);
    const std::string changing = world_->host.items[1].path;
    // The second item is made larger than the others, so that its reads are told apart by size.
    ASSERT_TRUE(append(changing, std::string(1000, '\0')));
    const std::uint64_t size = fs::file_size(changing);
    bool changed = false;
    OVMultipart::setFileReadObserver([&](std::uint64_t offset, std::uint64_t fileSize) {
      if (changed || offset != 0 || fileSize != size) return;
      changed = true;
      c.change(changing);
    });
    const std::string album = "Changing " + std::to_string(++round);
    auto e = exporter(album);
    const bool ran = world_->runExport(*e, 20);
    OVMultipart::setFileReadObserver(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(changed) << "the file was changed while it was sent";

    EXPECT_EQ(storedNames(album), (std::vector<std::string>{"photo 1.jpg", "photo 3.jpg", "photo 4.jpg"}));
    ASSERT_EQ(world_->ui.alerts().size(), 1u);
    const auto& alert = world_->ui.alerts()[0].alert;
    EXPECT_EQ(alert.title, "Some items were not uploaded");
    EXPECT_NE(alert.message.find("\"photo 2.jpg\" was not uploaded: " + ovtest::text("ItemUnreadable")),
              std::string::npos)
        << alert.message;
    EXPECT_NE(world_->activityLog().find("SKIPPED picture count: 1"), std::string::npos);
  }
}

TEST_F(ExporterBatch, ACopyThatCannotBeMadeSendsTheOriginalAndTheUserIsTold) {
  // The host calls a PNG a JPEG and wants it turned: the lossless turn cannot read it.
  const std::string png = pictures_ + "/really a png.jpg";
  ASSERT_TRUE(ovtest::makePicture(pictures_ + "/drawing.png", 40, 20));
  fs::rename(pictures_ + "/drawing.png", png);
  world_->host.items = {ovtest::pictureItem(png, 90, "misnamed"), ovtest::pictureItem(picture("fine.jpg"), 90)};
  auto e = exporter("Originals");
  ASSERT_TRUE(world_->runExport(*e));

  const auto photos = photosOf("Originals");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(ovtest::fileBytes(photos[0].file), ovtest::fileBytes(png));
  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  const auto& alert = world_->ui.alerts()[0].alert;
  EXPECT_EQ(alert.title, ovtest::text("OriginalsSentTitle"));
  EXPECT_NE(alert.message.find("\"really a png.jpg\""), std::string::npos) << alert.message;
  EXPECT_EQ(alert.message.find("fine.jpg"), std::string::npos) << alert.message;
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("sent from the original file: 1"), std::string::npos) << log;

  // Two such pictures: the count and the first one's name.
  e.reset();
  freshWorld();
  std::vector<TestItem> items;
  for (const char* name : {"first png.jpg", "second png.jpg"}) {
    ASSERT_TRUE(ovtest::makePicture(pictures_ + "/made.png", 40, 20));
    fs::rename(pictures_ + "/made.png", pictures_ + "/" + name);
    items.push_back(ovtest::pictureItem(pictures_ + "/" + name, 90));
  }
  world_->host.items = items;
  auto two = exporter("Two originals");
  ASSERT_TRUE(world_->runExport(*two));
  EXPECT_EQ(photosOf("Two originals").size(), 2u);
  ASSERT_EQ(world_->ui.alerts().size(), 1u);
  const std::string message = world_->ui.alerts()[0].alert.message;
  EXPECT_NE(message.find("2 pictures"), std::string::npos) << message;
  EXPECT_NE(message.find("\"first png.jpg\""), std::string::npos) << message;
}

// A whole turn (either way) leaves the picture as it is: it goes up from its own file, and that is
// neither a failure nor "sent from the original file".
TEST_F(ExporterBatch, AWholeTurnSendsThePictureAsItIs) {
  world_->host.items = {ovtest::pictureItem(picture("full turn.jpg"), 360),
                        ovtest::pictureItem(picture("back turn.jpg"), -720)};
  auto e = exporter("Whole turns");
  ASSERT_TRUE(world_->runExport(*e));
  const auto photos = photosOf("Whole turns");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(ovtest::fileBytes(photos[0].file), ovtest::fileBytes(pictures_ + "/full turn.jpg"));
  EXPECT_EQ(ovtest::fileBytes(photos[1].file), ovtest::fileBytes(pictures_ + "/back turn.jpg"));
  EXPECT_TRUE(world_->ui.alerts().empty()) << world_->ui.alerts()[0].alert.message;
  const std::string log = world_->activityLog();
  EXPECT_EQ(log.find("sent from the original file"), std::string::npos) << log;
}

// An item the service refuses is named by the user's own file in the alert, not by the copy that
// went up in its place (a numbered name, or ".jpg" for a converted picture).
TEST_F(ExporterBatch, SkippedItemsAreNamedByTheUsersFile) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, float>> pictures;  // made in the pictures folder, with the host's turn
    std::string refusal;                                  // scripted refusal of one upload
    std::string named;                                    // in the alert
    std::string notNamed;
  };
  const std::vector<Case> cases = {
      {"a numbered copy",
       {{"a/same.jpg", 90}, {"b/same.jpg", 90}},
       R"({"family":"upload","action":"upload_photo","skip":1,"status":"upload_error"})",
       "\"same.jpg\"",
       "same1.jpg"},
      {"a converted picture",
       {{"drawing.png", 0}, {"fine.jpg", 0}},
       R"({"family":"upload","action":"upload_photo","status":"upload_error"})",
       "\"drawing.png\"",
       "drawing.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    script(c.refusal);
    for (const auto& [name, rotation] : c.pictures) {
      const fs::path path = fs::path(pictures_) / name;
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(ovtest::makePicture(path.string(), 64, 32));
      world_->host.items.push_back(
          ovtest::pictureItem(path.string(), rotation, std::nullopt, path.extension().string().substr(1)));
    }
    auto e = exporter("Named " + c.name);
    ASSERT_TRUE(world_->runExport(*e));
    ASSERT_EQ(world_->ui.alerts().size(), 1u);
    const std::string message = world_->ui.alerts()[0].alert.message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_EQ(message.find(c.notNamed), std::string::npos) << message;
  }
}

TEST_F(ExporterBatch, AWorkingFolderThatCannotBeMadeIsShownAndTheExportGoesOn) {
  // The temporary folder is a file, so no working folder can be made (also when run as root).
  const std::string notAFolder = world_->folder("tmp-is-a-file");
  ASSERT_TRUE(ovtest::writeText(notAFolder, "x"));
  ovtest::ScopedEnv tmp("TMPDIR", notAFolder.c_str());
  world_->host.items = {ovtest::pictureItem(picture("turned.jpg", 1, "turned"), 90, "turned"),
                        ovtest::pictureItem(picture("upright.jpg", 1, "upright"), 0, "upright")};
  auto e = exporter("No working folder");
  ASSERT_TRUE(world_->runExport(*e));

  ASSERT_GE(world_->ui.alerts().size(), 1u);
  const auto& alert = world_->ui.alerts()[0].alert;
  EXPECT_EQ(alert.title, "Cannot create folder");  // the host's own texts
  EXPECT_EQ(alert.message.rfind("Check the permissions of ", 0), 0u) << alert.message;
  EXPECT_NE(alert.message.find("OVGallery"), std::string::npos) << alert.message;
  // Both items went up: the one that could not be turned into a copy from its original file.
  EXPECT_EQ(storedNames("No working folder"), (std::vector<std::string>{"turned.jpg", "upright.jpg"}));
  EXPECT_EQ(ovtest::fileBytes(notAFolder), "x");
}

TEST_F(ExporterBatch, TurnedCopiesWithTheSameNameDoNotMeet) {
  fs::create_directories(pictures_ + "/a");
  fs::create_directories(pictures_ + "/b");
  ASSERT_TRUE(ovtest::makePicture(pictures_ + "/a/same.jpg", 64, 32, 1, "from a"));
  ASSERT_TRUE(ovtest::makePicture(pictures_ + "/b/same.jpg", 48, 16, 1, "from b"));
  world_->host.items = {ovtest::pictureItem(pictures_ + "/a/same.jpg", 90),
                        ovtest::pictureItem(pictures_ + "/b/same.jpg", 90)};
  auto e = exporter("Same names");
  ASSERT_TRUE(world_->runExport(*e));
  const auto photos = photosOf("Same names");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].originalName, "same.jpg");
  EXPECT_EQ(photos[1].originalName, "same1.jpg");
  EXPECT_NE(ovtest::inspectJpeg(photos[0].file).description.find("from a"), std::string::npos);
  EXPECT_NE(ovtest::inspectJpeg(photos[1].file).description.find("from b"), std::string::npos);
  EXPECT_EQ(ovtest::inspectJpeg(photos[1].file).width, 16u);
}

TEST_F(ExporterBatch, RotationsThatAreNotFiniteOrOutOfRangeAreRefused) {
  Platform::LogCapture logs;
  auto& host = world_->host;
  host.items = {ovtest::pictureItem(picture("infinite.jpg"), std::numeric_limits<float>::infinity()),
                ovtest::pictureItem(picture("nan.jpg"), std::nanf("")),
                ovtest::pictureItem(picture("huge.jpg"), 3.0e9f),
                ovtest::pictureItem(picture("quarter.jpg"), 90.4f)};
  auto e = exporter("Rotations");
  ASSERT_TRUE(world_->runExport(*e));
  auto photos = photosOf("Rotations");
  ASSERT_EQ(photos.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ovtest::inspectJpeg(photos[i].file).width, 64u) << photos[i].originalName << " went up unturned";
  }
  EXPECT_EQ(ovtest::inspectJpeg(photos[3].file).width, 32u) << "90.4 rounds to a quarter turn";
  EXPECT_TRUE(logs.contains("rotation inf of")) ;
  EXPECT_TRUE(logs.contains("rotation 3000000000 of"));

  // The dictionary's rotation, when the host has no rotation call: 1e308 is refused as well.
  e.reset();
  freshWorld();
  world_->host.offer(ExportMgrOperation::imageRotationAtIndex, false);
  world_->host.items = {ovtest::pictureItem(picture("dict huge.jpg")), ovtest::pictureItem(picture("dict turn.jpg"))};
  world_->host.items[0].dictionary = ExportImageDictionary{std::nullopt, 1e308};
  world_->host.items[1].dictionary = ExportImageDictionary{std::nullopt, -90.0};
  auto d = exporter("Dictionary rotations");
  ASSERT_TRUE(world_->runExport(*d));
  photos = photosOf("Dictionary rotations");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(ovtest::inspectJpeg(photos[0].file).width, 64u);
  EXPECT_EQ(ovtest::inspectJpeg(photos[1].file).width, 32u);
}

TEST_F(ExporterBatch, TextThatIsNotUtf8IsMadeValidBeforeItIsSent) {
  world_->host.items = jpegs(1);
  world_->host.items[0].caption = std::string("Caf\xe9 \xff");
  auto e = exporter(std::string("Album \xe9t\xe9"));
  ASSERT_TRUE(world_->runExport(*e));
  const auto photos = ovtest::storedPhotos(*service_);
  ASSERT_FALSE(photos.empty());
  EXPECT_EQ(photos.back().album, "Album \xEF\xBF\xBDt\xEF\xBF\xBD");
  EXPECT_EQ(photos.back().caption, "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

// Two working folders in one process (two exporters) exclude each other as two processes do; what
// no running export holds (a folder whose lock is free, one without a lock file, a stray file) goes
// when a folder is made, and the shared folder goes with the last one.
TEST(WorkingFolder, FoldersOfRunningExportsStayAndTheRestGoes) {
  ovtest::TempDir root;
  const std::string shared = root.file("OVGallery");
  auto first = OVWorkingFolder::create(shared);
  ASSERT_TRUE(first) << first.status().message();
  const std::string firstPath = (*first)->path();
  ASSERT_TRUE(ovtest::writeText(firstPath + "/copy.jpg", "first"));
  EXPECT_EQ(fs::status(firstPath).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(shared + "/export-free");
  ASSERT_TRUE(ovtest::writeText(shared + "/export-free/.lock", ""));
  ASSERT_TRUE(ovtest::writeText(shared + "/export-free/copy.jpg", "old"));
  fs::create_directories(shared + "/export-unlocked");
  ASSERT_TRUE(ovtest::writeText(shared + "/stray.jpg", "old"));

  auto second = OVWorkingFolder::create(shared);
  ASSERT_TRUE(second) << second.status().message();
  EXPECT_NE((*second)->path(), firstPath);
  EXPECT_EQ(ovtest::fileBytes(firstPath + "/copy.jpg"), "first") << "a running export's folder stays";
  for (const char* gone : {"export-free", "export-unlocked", "stray.jpg"}) {
    EXPECT_FALSE(fs::exists(shared + "/" + gone)) << gone;
  }

  (*first)->remove();
  EXPECT_FALSE(fs::exists(firstPath));
  EXPECT_TRUE(fs::exists((*second)->path()));
  second->reset();
  EXPECT_FALSE(fs::exists(shared)) << "the last folder takes the shared folder with it";

  // A link where the shared folder should be is refused, and nothing is made through it.
  fs::create_directories(root.file("elsewhere"));
  fs::create_directory_symlink(root.file("elsewhere"), shared);
  EXPECT_FALSE(OVWorkingFolder::create(shared));
  EXPECT_TRUE(fs::is_empty(root.file("elsewhere")));
}

TEST(ExporterText, ValidUtf8ReadsTheLocaleOrReplaces) {
  struct Case {
    const char* lang;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", "plain", "plain"},
      {"en_US.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"en_US.UTF-8", "caf\xe9", "caf\xEF\xBF\xBD"},
      {"de_DE.ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"de_DE.ISO-8859-1@euro", "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},
      {"C", "\x80", "\xEF\xBF\xBD"},
      {"xx_XX.NO-SUCH-CODESET", "a\xff", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    ovtest::ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", c.lang);
    EXPECT_EQ(OVExporterText::validUtf8(c.in), c.out) << c.lang;
  }
}

}  // namespace
