// The export session end to end against gallery-service on loopback: a whole export into a new
// and into an existing album, item failures and their alerts, Stop, expired sessions during the
// batch and the album list, and the exports that never start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ExporterTestSupport.h"
#include "OVLumzaUpload.h"
#include "support/GalleryServiceProcess.h"

namespace {

namespace fs = std::filesystem;
using ovtest::ExporterWorld;
using ovtest::TestItem;

class ExporterSession : public ovtest::ExporterServiceTest {
 protected:
  ExporterSession() : ExporterServiceTest("session") {}

  std::size_t albumsNamed(const std::string& title) const {
    std::size_t n = 0;
    for (const auto& t : ovtest::storedAlbumTitles(*service_)) n += t == title;
    return n;
  }
  OVLumzaUpload& client() { return *OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject(); }
  Platform::UI::Checkbox& viewCheckbox(OrvaneGallery_iPhotoExporter& e) {
    return ExporterWorld::panel<Platform::UI::Checkbox>(e, "myViewCheckbox");
  }
  std::vector<std::string> alertTitles() const {
    std::vector<std::string> titles;
    for (const auto& a : world_->ui.alerts()) titles.push_back(a.alert.title);
    return titles;
  }

  // The actions of the requests the service recorded (at most the last 16), oldest first.
  std::vector<std::string> recordedActions() const {
    std::vector<std::string> out;
    // Parsing is told not to throw. Broken JSON then gives a value that is not an array, and the
    // result is an empty list.
    const auto list = nlohmann::json::parse(service_->recorded(16), nullptr, false);
    if (!list.is_array()) return out;
    // A request without an action is kept as an empty string, so positions in the list still match
    // the order of the requests.
    for (const auto& r : list) out.push_back(r.value("action", ""));
    return out;
  }
};

TEST_F(ExporterSession, WholeExportIntoANewAlbum) {
  // A turned JPEG, a JPEG turned by its own tag and by the host, an upright one, and a PNG.
  auto& host = world_->host;
  const std::string turned = pictures_ + "/turned.jpg";
  const std::string tagged = pictures_ + "/tagged.jpg";
  const std::string upright = pictures_ + "/upright.jpg";
  const std::string png = pictures_ + "/drawing.png";
  ASSERT_TRUE(ovtest::makePicture(turned, 64, 32, 1, "turned by the host"));
  ASSERT_TRUE(ovtest::makePicture(tagged, 64, 32, 6, "tagged six"));
  ASSERT_TRUE(ovtest::makePicture(upright, 64, 32, 1, "upright"));
  ASSERT_TRUE(ovtest::makePicture(png, 48, 16));
  const std::vector<std::string> sources = {turned, tagged, upright, png};
  std::vector<std::string> before;
  // The contents are read before the export, both to show that the originals are untouched and to
  // compare the upright upload with its source.
  for (const auto& s : sources) before.push_back(ovtest::fileBytes(s));

  // The second value is the host's rotation in degrees. The four items cover a host turn alone, a
  // tag together with a host turn, no turn, and a change of format.
  host.items = {ovtest::pictureItem(turned, 90, "sideways"), ovtest::pictureItem(tagged, -90, "tag and host"),
                ovtest::pictureItem(upright, 0, "as it is"), ovtest::pictureItem(png, 0, "converted", "png")};
  auto exporter = world_->makeExporter(email_, kPassword, "Holiday");
  viewCheckbox(*exporter).setState(true);
  ASSERT_TRUE(world_->runExport(*exporter));

  const auto photos = photosOf("Holiday");
  // A fatal check, because the lines below index the four photos.
  ASSERT_EQ(photos.size(), 4u);
  EXPECT_EQ(albumsNamed("Holiday"), 1u);
  EXPECT_EQ(photos[0].caption, "sideways");
  EXPECT_EQ(photos[3].caption, "converted");

  // Turned copies stand upright with orientation 1 and keep their other metadata.
  const auto sideways = ovtest::inspectJpeg(photos[0].file);
  ASSERT_TRUE(sideways.opened);
  EXPECT_EQ(sideways.orientation, 1);
  // The source is 64 by 32, so a quarter turn has to give 32 by 64. With orientation 1 the pixels
  // themselves must have been turned and not just the tag changed.
  EXPECT_EQ(sideways.width, 32u);
  EXPECT_EQ(sideways.height, 64u);
  EXPECT_NE(sideways.description.find("turned by the host"), std::string::npos) << sideways.description;
  EXPECT_NE(sideways.make.find("TestCam"), std::string::npos);
  // Orientation 6 (a quarter turn) and the host's -90 cancel out into a half turn... of nothing:
  // the library turns the tag's way combined with the host's, and the copy says 1.
  const auto both = ovtest::inspectJpeg(photos[1].file);
  EXPECT_EQ(both.orientation, 1);
  EXPECT_NE(both.description.find("tagged six"), std::string::npos);
  // The upright JPEG goes up byte for byte.
  EXPECT_EQ(ovtest::fileBytes(photos[2].file), before[2]);
  // The PNG arrives as a JPEG.
  EXPECT_EQ(photos[3].fileType, "image/jpeg");
  // The extension follows the new format, so that the stored name does not claim to be a PNG.
  EXPECT_EQ(photos[3].originalName, "drawing.jpg");
  const auto converted = ovtest::inspectJpeg(photos[3].file);
  EXPECT_TRUE(converted.opened);
  EXPECT_EQ(converted.width, 48u);

  // The user's files are never changed; the working folder is gone.
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(ovtest::fileBytes(sources[i]), before[i]) << sources[i];
  EXPECT_FALSE(fs::exists(world_->workingFolder()));

  // View when done: the album's page is opened and the session left to the browser.
  ASSERT_EQ(world_->ui.openedURLs().size(), 1u);
  const std::string page = world_->ui.openedURLs()[0];
  EXPECT_NE(page.find("/album/"), std::string::npos) << page;
  // The service's own address is cut off the front, because get() is given only the path.
  EXPECT_TRUE(service_->get(page.substr(service_->baseUrl().size())).ok());
  EXPECT_TRUE(world_->ui.alerts().empty());
  // This looks at the plug-in's client only: it no longer holds the session, although the browser
  // was sent to the page.
  EXPECT_FALSE(client().loggedIn());
  EXPECT_EQ(world_->host.exportEnded, 1);

  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("STARTING export, picture count: 4"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISHED export, picture count: 4"), std::string::npos) << log;
  EXPECT_NE(log.find("Total bytes transferred: "), std::string::npos);
  EXPECT_EQ(log.find("SKIPPED"), std::string::npos);
}

TEST_F(ExporterSession, ExistingAlbumChosenFromThePopup) {
  // A first export makes "Trips".
  world_->host.items = jpegs(1);
  {
    // The first exporter lives only in this block, so it is gone before the second one is made on
    // the same host.
    auto first = world_->makeExporter(email_, kPassword, "Trips");
    viewCheckbox(*first).setState(false);
    ASSERT_TRUE(world_->runExport(*first));
  }
  ASSERT_EQ(photosOf("Trips").size(), 1u);

  // A second one picks it from the popup (filled after signing in) and adds two items.
  world_->host.items = jpegs(3);
  // Leaves items 2 and 3, whose captions differ from that of the item already in the album, so the
  // checks below can tell old photos from added ones.
  world_->host.items.erase(world_->host.items.begin());
  // No name for a new album is given; the title has to come from the popup.
  auto exporter = world_->makeExporter(email_, kPassword, "");
  viewCheckbox(*exporter).setState(false);
  auto& source = ExporterWorld::panel<Platform::UI::Matrix>(*exporter, "myAlbumSource");
  // A disabled row cannot be picked, so the test enables it itself before clicking. The click then
  // signs in and fills the popup.
  source.cellAt(1, 0).enabled = true;
  ASSERT_TRUE(source.clickCell(1, 0));
  auto& popup = ExporterWorld::panel<Platform::UI::PopUpButton>(*exporter, "myAlbumGalleryPopup");
  // The index is negative when the title is missing, so it is checked before it is cast to an
  // unsigned type.
  const std::ptrdiff_t trips = popup.indexOfItemWithTitle("Trips");
  ASSERT_GE(trips, 0) << "the popup lists the account's albums";
  ASSERT_TRUE(popup.chooseItem(static_cast<std::size_t>(trips)));
  ASSERT_TRUE(world_->runExport(*exporter));

  // Still one album of that title: the second export added to it and did not create another.
  EXPECT_EQ(albumsNamed("Trips"), 1u);
  const auto photos = photosOf("Trips");
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[1].caption, "caption 2");
  EXPECT_EQ(photos[2].caption, "caption 3");
  EXPECT_TRUE(world_->ui.alerts().empty());
  // View off: signed out at the end, nothing opened.
  EXPECT_TRUE(world_->ui.openedURLs().empty());
  EXPECT_FALSE(client().loggedIn());
}

TEST_F(ExporterSession, ItemsTheServiceRefusesAreNamedInOneAlert) {
  struct Case {
    std::string name;
    std::string scripts;  // refusals of upload_photo
    std::string title;    // the alert's title
    std::vector<std::string> inMessage;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"one",
       R"({"family":"upload","action":"upload_photo","skip":1,"status":"upload_error"})",
       "Some items were not uploaded",
       {"\"photo 2.jpg\" was not uploaded", "could not store"},
       2},
      {"two with different reasons",
       R"([{"family":"upload","action":"upload_photo","skip":0,"status":"invalid_filetype"},
           {"family":"upload","action":"upload_photo","skip":1,"status":"upload_error"}])",
       "Some items were not uploaded",
       {"2 of 3 items", "\"photo 1.jpg\"", "does not accept this type"},
       1},
      {"every one", R"({"family":"upload","action":"upload_photo","count":3,"status":"upload_error"})",
       "Upload failed", {"could not store"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    script(c.scripts);
    const std::string album = "Refused " + c.name;
    world_->host.items = jpegs(3);
    auto exporter = world_->makeExporter(email_, kPassword, album);
    viewCheckbox(*exporter).setState(true);
    ASSERT_TRUE(world_->runExport(*exporter));

    EXPECT_EQ(photosOf(album).size(), c.stored);
    ASSERT_EQ(world_->ui.alerts().size(), 1u) << "one alert, shown once";
    const auto& alert = world_->ui.alerts()[0].alert;
    EXPECT_EQ(alert.title, c.title);
    for (const auto& part : c.inMessage) EXPECT_NE(alert.message.find(part), std::string::npos) << alert.message;
    const std::string log = world_->activityLog();
    const std::size_t skipped = 3 - c.stored;
    EXPECT_NE(log.find("SKIPPED picture count: " + std::to_string(skipped)), std::string::npos) << log;
    EXPECT_NE(log.find("FINISHED export, picture count: " + std::to_string(c.stored)), std::string::npos) << log;
    if (c.stored == 0) {
      // Nothing to show: no page is opened and the account is signed out.
      EXPECT_TRUE(world_->ui.openedURLs().empty());
    } else {
      EXPECT_EQ(world_->ui.openedURLs().size(), 1u);
    }
  }
}

TEST_F(ExporterSession, StopCancelsTheRequestInFlightAndCleansUp) {
  // The second upload never gets an answer while the test waits.
  script(R"({"family":"upload","action":"upload_photo","skip":1,"fault":"stall","stall_ms":8000})");
  world_->host.items = jpegs(3);
  world_->host.items[0].rotation = 90;  // leaves a copy in the working folder
  auto exporter = world_->makeExporter(email_, kPassword, "Stopped");
  // Returns while the batch is still running, so the test drives the run loop itself instead of
  // using runExport().
  exporter->startExport("");
  auto& bar = *exporter->progressSheet().find<Platform::UI::ProgressIndicator>("myProgressBar");
  // Both conditions are needed: the bar at 2 shows that the second item was reached, and the
  // pending post that its upload is waiting for the stalled answer.
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return bar.doubleValue() >= 2 && client().postIsPending(); }));
  EXPECT_TRUE(fs::exists(world_->workingFolder()));

  auto* stop = exporter->progressSheet().find<Platform::UI::Button>(kOVProgressStopButton);
  ASSERT_NE(stop, nullptr);
  ASSERT_TRUE(stop->performClick());

  // Checked straight after the click without running the loop, so the cancellation, the end of the
  // export and the cleanup must all happen inside the button's action.
  EXPECT_FALSE(client().postIsPending());
  EXPECT_EQ(world_->host.exportEnded, 1);
  EXPECT_FALSE(fs::exists(world_->workingFolder()));
  EXPECT_TRUE(exporter->progress()->shouldCancel);
  EXPECT_EQ(exporter->lumzaStatus(), 1);
  // Nothing more happens: no alert (a cancellation is not reported), no third upload.
  Platform::RunLoop::current().runFor(0.5);
  EXPECT_TRUE(world_->ui.alerts().empty());
  // The photo that went up before Stop stays in the album; cancelling does not take it back.
  EXPECT_EQ(photosOf("Stopped").size(), 1u);
  EXPECT_EQ(world_->host.exportEnded, 1);
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("CANCELLED export after picture 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("FINISHED export"), std::string::npos);
}

TEST_F(ExporterSession, StopWhileSigningInEndsTheExportOnce) {
  // The login never answers in time, so Stop arrives before there is a session, an album or an
  // upload.
  script(R"({"family":"login","action":"lumza_login","fault":"stall","stall_ms":8000})");
  world_->host.items = jpegs(2);
  auto exporter = world_->makeExporter(email_, kPassword, "Never");
  // The user presses Stop as soon as the progress sheet is up.
  world_->ui.respondToSheet("myProgressSheet", [&](Platform::UI::Window& sheet) {
    sheet.find<Platform::UI::Button>(kOVProgressStopButton)->performClick();
  });
  exporter->startExport("");
  Platform::RunLoop::current().runFor(0.3);
  EXPECT_EQ(world_->host.exportEnded, 1);
  // The streamed text is evaluated only when the expectation fails, so front() is reached only if
  // there is an alert to name.
  EXPECT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
  EXPECT_EQ(exporter->progress()->totalItems, 2u) << "the selected count is kept for the host";
  EXPECT_EQ(albumsNamed("Never"), 0u);
  const std::string log = world_->activityLog();
  EXPECT_NE(log.find("CANCELLED export after picture 0"), std::string::npos) << log;
  // Searches again from just after the first hit. A second hit would mean that the cancellation
  // was handled both by the button and by the aborted sign-in.
  EXPECT_EQ(log.find("CANCELLED", log.find("CANCELLED") + 1), std::string::npos) << "logged once: " << log;
}

// A wait given up (abandonWait, as a window's Stop or close, or a stop signal, calls it from a
// delivery inside the wait): the stalled request is cancelled, the wait returns long before the
// service would answer, an export under way goes back to Idle through Ending, and nothing is
// shown or counted as sent. Outside an export the album list stays unread and the session is
// forgotten.
TEST_F(ExporterSession, AbandonWaitEndsEachSyncWaitAtOnce) {
  struct Case {
    std::string wait;
    std::string action;
    bool inExport;  // else: the album list of the panel's gallery-album row
  };
  const std::vector<Case> cases = {
      {"sign-in", "lumza_login", true},
      {"client configuration", "get_client_config", true},
      {"album list", "get_albums", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    freshWorld();
    script(R"({"family":"","action":")" + c.action + R"(","fault":"stall","stall_ms":60000})");
    world_->host.items = jpegs(2);
    auto exporter = world_->makeExporter(email_, kPassword, c.inExport ? "Never" : "");
    std::vector<OVExportPhase> phases;
    (void)exporter->addPhaseObserver([&](OVExportPhase, OVExportPhase next) { phases.push_back(next); });
    // Given up once the exporter waits with the request under way.
    bool abandoned = false;
    std::function<void()> watch = [&] {
      const std::vector<std::string> seen = exporter->isWaiting() && client().postIsPending()
                                                ? recordedActions()
                                                : std::vector<std::string>();
      if (std::find(seen.begin(), seen.end(), c.action) != seen.end()) {
        abandoned = exporter->abandonWait();
        return;
      }
      (void)Platform::RunLoop::current().addTimer("test.abandon", 0.01, watch);
    };
    (void)Platform::RunLoop::current().addTimer("test.abandon", 0.01, watch);
    auto& source = ExporterWorld::panel<Platform::UI::Matrix>(*exporter, "myAlbumSource");
    if (c.inExport) {
      exporter->startExport("");
    } else {
      source.cellAt(1, 0).enabled = true;
      ASSERT_TRUE(source.clickCell(1, 0));
    }
    ASSERT_TRUE(abandoned) << "the wait returned without being given up";
    EXPECT_FALSE(exporter->isWaiting());
    EXPECT_FALSE(client().postIsPending());
    EXPECT_FALSE(client().loggedIn());
    EXPECT_EQ(exporter->lumzaStatus(), 1);
    EXPECT_EQ(exporter->exportPhase(), OVExportPhase::Idle);
    // Nothing more comes of it: no alert, no upload, no request sent after the given-up one.
    Platform::RunLoop::current().runFor(0.3);
    EXPECT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
    const auto actions = recordedActions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), c.action) << ::testing::PrintToString(actions);
    EXPECT_EQ(photosOf("Never").size(), 0u);
    if (c.inExport) {
      EXPECT_EQ(world_->host.exportEnded, 1);
      ASSERT_GE(phases.size(), 2u);
      EXPECT_EQ(phases[phases.size() - 2], OVExportPhase::Ending);
      EXPECT_EQ(phases.back(), OVExportPhase::Idle);
      const std::string log = world_->activityLog();
      EXPECT_NE(log.find("CANCELLED export after picture 0"), std::string::npos) << log;
      EXPECT_EQ(log.find("CANCELLED", log.find("CANCELLED") + 1), std::string::npos) << "logged once: " << log;
    } else {
      EXPECT_TRUE(phases.empty()) << "no export was started";
      auto& popup = ExporterWorld::panel<Platform::UI::PopUpButton>(*exporter, "myAlbumGalleryPopup");
      EXPECT_EQ(source.selectedRow(), 0u) << "a list not read cannot be picked from";
      EXPECT_EQ(popup.numberOfItems(), 1u);
    }
    // Nothing is waited for any more: a second call changes nothing.
    EXPECT_FALSE(exporter->abandonWait());
  }
}

TEST_F(ExporterSession, ExpiredSessionDuringTheBatchSignsInAgainAndGoesOn) {
  struct Case {
    std::string status;
    int skip;  // uploads let through first
  };
  const std::vector<Case> cases = {
      {"sessionid_timed_out", 1}, {"invalid_sessionid", 2}, {"upload_timeout", 1}, {"sessionid_timed_out", 0}};
  for (const Case& c : cases) {
    const std::string album = "Expired " + c.status + " " + std::to_string(c.skip);
    SCOPED_TRACE(album);
    freshWorld();
    script(R"({"family":"upload","action":"upload_photo","skip":)" + std::to_string(c.skip) + R"(,"status":")" +
           c.status + R"("})");
    world_->host.items = jpegs(3);
    auto exporter = world_->makeExporter(email_, kPassword, album);
    viewCheckbox(*exporter).setState(true);
    ASSERT_TRUE(world_->runExport(*exporter));

    // One album, every item once, in order; no alert.
    EXPECT_EQ(albumsNamed(album), 1u);
    const auto photos = photosOf(album);
    ASSERT_EQ(photos.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(photos[i].caption, "caption " + std::to_string(i + 1));
    EXPECT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
    EXPECT_EQ(world_->ui.openedURLs().size(), 1u);
    const std::string log = world_->activityLog();
    EXPECT_NE(log.find("FINISHED export, picture count: 3"), std::string::npos) << log;
  }
}

TEST_F(ExporterSession, ABatchThatCannotGetASessionEndsWithTheReason) {
  struct Case {
    std::string name;
    std::string scripts;
    std::string title;
    std::string inMessage;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"the new sign-in is refused",
       R"([{"family":"upload","action":"upload_photo","skip":1,"status":"sessionid_timed_out"},
           {"family":"login","action":"lumza_login","skip":1,"status":"invalid_password"}])",
       "Could not sign in", "password is not correct", 1},
      {"every new session expires at once",
       R"({"family":"upload","action":"upload_photo","skip":1,"count":50,"status":"sessionid_timed_out"})",
       "Upload failed", "session has expired", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    script(c.scripts);
    const std::string album = "No session " + c.name;
    world_->host.items = jpegs(3);
    auto exporter = world_->makeExporter(email_, kPassword, album);
    ASSERT_TRUE(world_->runExport(*exporter, 30)) << "the export ends on its own";
    EXPECT_EQ(photosOf(album).size(), c.stored);
    ASSERT_EQ(world_->ui.alerts().size(), 1u);
    EXPECT_EQ(world_->ui.alerts()[0].alert.title, c.title);
    EXPECT_NE(world_->ui.alerts()[0].alert.message.find(c.inMessage), std::string::npos)
        << world_->ui.alerts()[0].alert.message;
    EXPECT_NE(world_->activityLog().find("CANCELLED export after picture 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(world_->workingFolder()));
  }
}

TEST_F(ExporterSession, ExpiredSessionDuringTheAlbumListReadsItAgain) {
  // The album list read after the batch meets an expired session once.
  script(R"({"family":"query","action":"get_albums","status":"sessionid_timed_out"})");
  world_->host.items = jpegs(2);
  auto exporter = world_->makeExporter(email_, kPassword, "Listed");
  // Viewing is on, so the exporter needs the album's page, and for that the list read after the
  // batch.
  viewCheckbox(*exporter).setState(true);
  ASSERT_TRUE(world_->runExport(*exporter));

  EXPECT_EQ(photosOf("Listed").size(), 2u);
  EXPECT_TRUE(world_->ui.alerts().empty());
  // The list read again names the new album, whose page is opened (not the home page).
  ASSERT_EQ(world_->ui.openedURLs().size(), 1u);
  EXPECT_NE(world_->ui.openedURLs()[0].find("/album/"), std::string::npos) << world_->ui.openedURLs()[0];
  auto& popup = ExporterWorld::panel<Platform::UI::PopUpButton>(*exporter, "myAlbumGalleryPopup");
  EXPECT_GE(popup.indexOfItemWithTitle("Listed"), 0);
  const auto actions = recordedActions();
  // One login starts the export and one follows the expired session, and the list is likewise
  // asked for twice. The export is small enough for its requests to fit into the 16 that are
  // looked at.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "lumza_login"), 2) << ::testing::PrintToString(actions);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "get_albums"), 2) << ::testing::PrintToString(actions);
}

TEST_F(ExporterSession, ExportsThatNeverStart) {
  struct Case {
    std::string name;
    std::function<void(ExporterWorld&)> arrange;
    std::optional<std::string> alertTitle;  // none: no alert
    int exportEnded;                        // the host's export ended (1) or its window stays (0)
    std::string logLine;                    // expected in the activity log ("" for none)
  };
  const std::vector<Case> cases = {
      {"no selected items", [](ExporterWorld& w) { w.host.items.clear(); }, std::nullopt, 1,
       "CANCELLED export after picture 0"},
      {"no internet connection",
       [](ExporterWorld&) {
         ExporterWorld::prefs().set(kOVReachabilityTestHostKey, Platform::Plist::string("http://no-such-host.invalid/"));
       },
       std::string("No Internet connection"), 0, ""},
      {"no album name", [](ExporterWorld&) {}, std::string("No album chosen"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    world_->host.items = jpegs(2);
    auto exporter = world_->makeExporter(email_, kPassword, c.name == "no album name" ? "" : "Unused");
    c.arrange(*world_);
    exporter->startExport("");
    Platform::RunLoop::current().runFor(0.2);

    EXPECT_EQ(world_->host.exportEnded, c.exportEnded);
    if (c.alertTitle) {
      ASSERT_EQ(world_->ui.alerts().size(), 1u);
      EXPECT_EQ(world_->ui.alerts()[0].alert.title, *c.alertTitle);
    } else {
      EXPECT_TRUE(world_->ui.alerts().empty());
    }
    EXPECT_FALSE(exporter->progressSheet().isVisible());
    EXPECT_FALSE(client().loggedIn()) << "nothing was sent";
    EXPECT_EQ(albumsNamed("Unused"), 0u);
    const std::string log = world_->activityLog();
    if (!c.logLine.empty()) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("STARTING export"), std::string::npos) << log;
    ExporterWorld::prefs().remove(kOVReachabilityTestHostKey);
  }
}

TEST_F(ExporterSession, ANewAccountMadeAtExportSignsInBeforeTheBatch) {
  // No account yet: Export opens the new-account sheet; once it closes signed out with the new
  // account, the export signs in with it and goes on.
  world_->host.items = jpegs(2);
  // Empty address and password leave the export without an account to use, which is what makes it
  // open a sheet.
  auto exporter = world_->makeExporter("", "", "First album");
  // Row 0 is the new account, so the export opens that sheet and not the one for an existing
  // account.
  ExporterWorld::panel<Platform::UI::Matrix>(*exporter, "myAccountSetupType").selectCellAt(0, 0);
  // Built from this test's own address, which makes it unique in the shared service as well.
  const std::string address = "new-" + email_;
  world_->ui.respondToSheet("myNewAccountSheet", [&](Platform::UI::Window& sheet) {
    sheet.find<Platform::UI::TextField>("myNewAccountSheetAddress")->setStringValue(address);
    sheet.find<Platform::UI::TextField>("myNewAccountSheetPassword1")->setStringValue("newpass1");
    sheet.find<Platform::UI::TextField>("myNewAccountSheetPassword2")->setStringValue("newpass1");
    sheet.find<Platform::UI::TextField>("myNewAccountSheetName")->setStringValue("Nia");
    // The form is filled in completely, with both passwords alike and the terms accepted, before
    // the button is pressed.
    sheet.find<Platform::UI::Checkbox>("myNewAccountSheetTermsOfServiceCheckbox")->setState(true);
    sheet.find<Platform::UI::Button>("myNewAccountSigninButton")->performClick();
  });
  ASSERT_TRUE(world_->runExport(*exporter));
  EXPECT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
  EXPECT_EQ(photosOf("First album").size(), 2u);
  // Signed in before the batch: each item went up once, none was refused for a missing session.
  const auto actions = recordedActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "upload_photo"), 2) << ::testing::PrintToString(actions);
  const auto created = std::find(actions.begin(), actions.end(), "create_accounts");
  // The search starts at the account's creation, so a login recorded before it would not count.
  const auto login = std::find(created, actions.end(), "lumza_login");
  const auto config = std::find(actions.begin(), actions.end(), "get_client_config");
  EXPECT_TRUE(created < login && login < config) << ::testing::PrintToString(actions);
}

TEST_F(ExporterSession, SignInRefusedShowsWhyAndKeepsTheWindow) {
  world_->host.items = jpegs(1);
  // The account exists with another password, so the service itself refuses the sign-in and no
  // scripted answer is needed.
  auto exporter = world_->makeExporter(email_, "wrong-password", "Refused");
  exporter->startExport("");
  Platform::RunLoop::current().runFor(0.2);
  // The refusal comes back from the service through the run loop, so the test waits for the alert
  // and gives up after the limit.
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return !world_->ui.alerts().empty(); }, 10));
  EXPECT_EQ(world_->ui.alerts()[0].alert.title, "Could not sign in");
  EXPECT_NE(world_->ui.alerts()[0].alert.message.find("password is not correct"), std::string::npos)
      << world_->ui.alerts()[0].alert.message;
  EXPECT_EQ(world_->host.exportEnded, 0) << "the export window stays for another try";
  EXPECT_FALSE(exporter->progressSheet().isVisible());
  // A sign-in that fails must leave no working folder behind, since the user may start the export
  // again from the same window.
  EXPECT_FALSE(fs::exists(world_->workingFolder()));
  EXPECT_NE(world_->activityLog().find("Could not sign in: "), std::string::npos);
}

}  // namespace

// The popup's "Not available" item stands for an album list without albums; it is never the
// album an export goes into, however the user gets to it.
TEST_F(ExporterSession, TheNotAvailableItemIsNeverAnAlbum) {
  using Platform::UI::Matrix;
  using Platform::UI::PopUpButton;
  struct Case {
    std::string name;
    bool newAccount;      // the account is made in the new-account sheet (else the list is read empty)
    bool pickedByPopup;   // the user chooses the popup's item (else a program selects the row)
  };
  const std::vector<Case> cases = {
      {"after a new account, the popup's item", true, true},
      {"an empty album list, the popup's item", false, true},
      {"an empty album list, the row selected by a program", false, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    world_->host.items = jpegs(1);
    auto exporter = c.newAccount ? world_->makeExporter("", "", "") : world_->makeExporter(email_, kPassword, "");
    auto& source = ExporterWorld::panel<Matrix>(*exporter, "myAlbumSource");
    auto& popup = ExporterWorld::panel<PopUpButton>(*exporter, "myAlbumGalleryPopup");
    if (c.newAccount) {
      const std::string address = "made" + std::to_string(++made) + "-" + email_;
      ExporterWorld::panel<Matrix>(*exporter, "myAccountSetupType").selectCellAt(0, 0);
      world_->ui.respondToSheet("myNewAccountSheet", [&](Platform::UI::Window& sheet) {
        sheet.find<Platform::UI::TextField>("myNewAccountSheetAddress")->setStringValue(address);
        sheet.find<Platform::UI::TextField>("myNewAccountSheetPassword1")->setStringValue("newpass1");
        sheet.find<Platform::UI::TextField>("myNewAccountSheetPassword2")->setStringValue("newpass1");
        sheet.find<Platform::UI::TextField>("myNewAccountSheetName")->setStringValue("Nia");
        sheet.find<Platform::UI::Checkbox>("myNewAccountSheetTermsOfServiceCheckbox")->setState(true);
        sheet.find<Platform::UI::Button>("myNewAccountSigninButton")->performClick();
      });
      ASSERT_TRUE(ExporterWorld::panel<Platform::UI::Button>(*exporter, "myAccountSetupButton").performClick());
      // The sheet is answered from the run loop; it ends once the account is made.
      ASSERT_TRUE(ovtest::runLoopUntil([&] {
        const auto& events = world_->ui.sheetEvents();
        return !events.empty() && !events.back().began;
      }, 20));
      ASSERT_EQ(world_->ui.sheetEvents().back().returnCode, kOVSheetSignedIn);
    } else {
      ASSERT_TRUE(source.clickCell(1, 0));  // signs in and reads the (empty) list
    }
    ASSERT_EQ(popup.numberOfItems(), 1u);
    ASSERT_EQ(popup.titleOfSelectedItem(), ovtest::text("NotAvailable"));
    ASSERT_FALSE(source.cellAt(1, 0).enabled);
    ASSERT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();

    if (c.pickedByPopup) {
      ASSERT_TRUE(popup.chooseItem(0));
      EXPECT_EQ(source.selectedRow(), 0u) << "a disabled row is not picked";
    } else {
      source.selectCellAt(1, 0);
    }
    exporter->startExport("");
    // Refused at once; an export that went ahead would end the host's export.
    ASSERT_TRUE(ovtest::runLoopUntil(
        [&] { return !world_->ui.alerts().empty() || world_->host.exportEnded > 0; }, 30));
    EXPECT_EQ(alertTitles(), std::vector<std::string>{ovtest::text("NoAlbumTitle")});
    EXPECT_EQ(albumsNamed(ovtest::text("NotAvailable")), 0u);
    EXPECT_EQ(world_->host.exportEnded, 0);
    EXPECT_EQ(world_->activityLog().find("STARTING export"), std::string::npos);
  }
}

// A sign-in that fails outside an export (a gallery link, the gallery-album row, the new sign-in
// after an expired album list in the panel) is shown when it happens; the next export, which
// signs in, ends without it.
TEST_F(ExporterSession, AFailureOutsideAnExportIsShownAtOnceNotAtTheNextExport) {
  using Platform::UI::Matrix;
  struct Case {
    std::string name;
    bool wrongPassword;  // the panel's password is wrong until the export
    std::function<void(OrvaneGallery_iPhotoExporter&)> act;
  };
  auto signInInTheSheet = [this](OrvaneGallery_iPhotoExporter& exporter) {
    ExporterWorld::panel<Matrix>(exporter, "myAccountSetupType").selectCellAt(1, 0);
    world_->ui.respondToSheet("myExistingAccountSheet", [](Platform::UI::Window& sheet) {
      sheet.find<Platform::UI::Button>("myExistingAccountSigninButton")->performClick();
    });
    ASSERT_TRUE(ExporterWorld::panel<Platform::UI::Button>(exporter, "myAccountSetupButton").performClick());
    ASSERT_TRUE(ovtest::runLoopUntil([&] {
      const auto& events = world_->ui.sheetEvents();
      return !events.empty() && !events.back().began;
    }, 20));
  };
  const std::vector<Case> cases = {
      {"a gallery link", true,
       [](OrvaneGallery_iPhotoExporter& e) {
         ASSERT_TRUE(ExporterWorld::panel<Platform::UI::Button>(e, "myFriendsAlbumsLink").performClick());
       }},
      {"the gallery-album row", true,
       [](OrvaneGallery_iPhotoExporter& e) {
         ASSERT_TRUE(ExporterWorld::panel<Matrix>(e, "myAlbumSource").clickCell(1, 0));
       }},
      {"an expired album list after an export", false,
       [&](OrvaneGallery_iPhotoExporter& e) {
         viewCheckbox(e).setState(false);
         ASSERT_TRUE(world_->runExport(e));
         ASSERT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
         // The sheet's own sign-in goes through; the one after the expired list is refused.
         script(R"([{"family":"query","action":"get_albums","status":"sessionid_timed_out"},
                    {"family":"login","action":"lumza_login","skip":1,"status":"invalid_password"}])");
         signInInTheSheet(e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    world_->host.items = jpegs(1);
    auto exporter = world_->makeExporter(email_, c.wrongPassword ? "wrong-password" : kPassword, "First");
    c.act(*exporter);
    EXPECT_TRUE(ovtest::runLoopUntil([&] { return !world_->ui.alerts().empty(); }, 5)) << "shown when it happens";
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Could not sign in"});
    for (const auto& shown : world_->ui.alerts()) {
      EXPECT_NE(shown.alert.message.find("password is not correct"), std::string::npos) << shown.alert.message;
    }

    // The next export signs in with the right password and shows nothing of it.
    world_->ui.clear();
    auto& password = *exporter->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetPassword");
    password.setStringValue(kPassword);
    ExporterWorld::panel<Matrix>(*exporter, "myAlbumSource").selectCellAt(0, 0);
    ExporterWorld::panel<Platform::UI::ComboBox>(*exporter, "myAlbumNewName").setStringValue("After " + c.name);
    viewCheckbox(*exporter).setState(false);
    const int ended = world_->host.exportEnded;
    exporter->startExport("");
    ASSERT_TRUE(ovtest::runLoopUntil([&] { return world_->host.exportEnded > ended; }, 30));
    EXPECT_TRUE(world_->ui.alerts().empty()) << alertTitles().front();
    EXPECT_EQ(photosOf("After " + c.name).size(), 1u);
  }
}
