// The export's phases as an observer sees them, against gallery-service on loopback: one table of
// exports (done, refused, stopped, expired sessions, nothing to send), each with the sequence of
// phases it must go through, and the observers' own bookkeeping.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ExporterTestSupport.h"
#include "OVLumzaUpload.h"

namespace {

using ovtest::ExporterWorld;
using Phase = OVExportPhase;

std::string names(const std::vector<Phase>& phases) {
  std::string out;
  for (Phase p : phases) out += std::string(out.empty() ? "" : ", ") + exportPhaseName(p);
  return out;
}

class ExporterPhases : public ovtest::ExporterServiceTest {
 protected:
  ExporterPhases() : ExporterServiceTest("phases") {}
  OVLumzaUpload& client() { return *OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject(); }
};

// Presses Stop once the export is in `phase` with a request of the client under way; it looks
// every 10 ms, also inside the exporter's own waits.
class StopIn {
 public:
  StopIn(OrvaneGallery_iPhotoExporter& exporter, Phase phase, std::function<bool()> requestUnderWay)
      : exporter_(exporter), phase_(phase), requestUnderWay_(std::move(requestUnderWay)) {
    arm();
  }
  ~StopIn() {
    if (timer_) Platform::RunLoop::current().cancelTimer(timer_);
  }
  StopIn(const StopIn&) = delete;
  StopIn& operator=(const StopIn&) = delete;
  bool pressed() const { return pressed_; }

 private:
  void arm() {
    timer_ = Platform::RunLoop::current().performAfter(
        0.01,
        [this] {
          timer_ = {};
          if (exporter_.exportPhase() == phase_ && requestUnderWay_()) {
            pressed_ = true;
            exporter_.progressSheet().find<Platform::UI::Button>(kOVProgressStopButton)->performClick();
            return;
          }
          arm();
        },
        {Platform::RunLoopMode::Default, Platform::RunLoopMode::ModalPanel});
  }
  OrvaneGallery_iPhotoExporter& exporter_;
  Phase phase_;
  std::function<bool()> requestUnderWay_;
  Platform::TimerHandle timer_;
  bool pressed_ = false;
};

TEST_F(ExporterPhases, EachExportGoesThroughItsPhasesInOrder) {
  struct Case {
    std::string name;
    std::string scripts;  // the service's scripted answers ("" for none)
    int items;
    std::string password;
    std::string album;
    std::optional<Phase> stopIn;
    std::vector<Phase> expected;  // the phases entered, in order
    std::uint32_t finished;       // items the export counted as done
  };
  const std::string good = kPassword;
  const std::vector<Case> cases = {
      {"a whole export", "", 2, good, "Done", std::nullopt,
       {Phase::Checking, Phase::SigningIn, Phase::Preparing, Phase::Uploading, Phase::Finishing, Phase::Ending,
        Phase::Idle},
       2},
      {"the sign-in is refused", "", 1, "wrong-password", "Refused", std::nullopt,
       {Phase::Checking, Phase::SigningIn, Phase::Ending, Phase::Idle}, 0},
      {"Stop during the sign-in", R"({"family":"login","action":"lumza_login","fault":"stall","stall_ms":8000})", 2,
       good, "Stopped early", Phase::SigningIn, {Phase::Checking, Phase::SigningIn, Phase::Ending, Phase::Idle}, 0},
      {"Stop while the batch is prepared",
       R"({"family":"query","action":"get_client_config","fault":"stall","stall_ms":8000})", 2, good,
       "Stopped preparing", Phase::Preparing,
       {Phase::Checking, Phase::SigningIn, Phase::Preparing, Phase::Ending, Phase::Idle}, 0},
      {"Stop during the upload",
       R"({"family":"upload","action":"upload_photo","skip":1,"fault":"stall","stall_ms":8000})", 3, good,
       "Stopped late", Phase::Uploading,
       {Phase::Checking, Phase::SigningIn, Phase::Preparing, Phase::Uploading, Phase::Ending, Phase::Idle}, 1},
      {"the session expires during the batch",
       R"({"family":"upload","action":"upload_photo","skip":1,"status":"sessionid_timed_out"})", 3, good, "Expired",
       std::nullopt,
       {Phase::Checking, Phase::SigningIn, Phase::Preparing, Phase::Uploading, Phase::ReSigningIn, Phase::Uploading,
        Phase::Finishing, Phase::Ending, Phase::Idle},
       3},
      {"the session expires during the album list at the end",
       R"({"family":"query","action":"get_albums","status":"sessionid_timed_out"})", 2, good, "Listed",
       std::nullopt,
       {Phase::Checking, Phase::SigningIn, Phase::Preparing, Phase::Uploading, Phase::Finishing, Phase::ReSigningIn,
        Phase::Finishing, Phase::Ending, Phase::Idle},
       2},
      {"no items", "", 0, good, "Empty", std::nullopt, {Phase::Checking, Phase::Ending, Phase::Idle}, 0},
      {"no album", "", 1, good, "", std::nullopt, {Phase::Checking, Phase::Idle}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorld();
    if (!c.scripts.empty()) script(c.scripts);
    world_->host.items = jpegs(c.items);
    auto exporter = world_->makeExporter(email_, c.password, c.album);
    ExporterWorld::panel<Platform::UI::Checkbox>(*exporter, "myViewCheckbox").setState(true);
    ASSERT_EQ(exporter->exportPhase(), Phase::Idle);

    std::vector<Phase> seen;
    Phase last = Phase::Idle;
    bool chained = true;  // every change starts where the one before it ended
    exporter->addPhaseObserver([&](Phase previous, Phase next) {
      chained = chained && previous == last && previous != next;
      last = next;
      seen.push_back(next);
      // Told after the change: the exporter answers the new phase.
      EXPECT_EQ(exporter->exportPhase(), next);
    });
    std::optional<StopIn> stop;
    // Stop once the items the case counts are done and the next request is under way.
    if (c.stopIn) {
      stop.emplace(*exporter, *c.stopIn, [this, &exporter, &c] {
        return client().postIsPending() && exporter->exportCounts().finished >= c.finished;
      });
    }

    exporter->startExport("");
    EXPECT_TRUE(ovtest::runLoopUntil([&] { return !seen.empty() && seen.back() == Phase::Idle; }, 30))
        << "phases so far: " << names(seen);
    EXPECT_EQ(names(seen), names(c.expected));
    EXPECT_TRUE(chained);
    EXPECT_EQ(exporter->exportPhase(), Phase::Idle);
    // The counts stay readable once the export has ended.
    EXPECT_EQ(exporter->exportCounts().finished, c.finished);
    EXPECT_EQ(exporter->exportCounts().selected, static_cast<std::uint32_t>(c.items));
    EXPECT_EQ(exporter->exportCounts().failed, 0u);
    EXPECT_EQ(stop.has_value() && stop->pressed(), c.stopIn.has_value()) << "Stop pressed as the case asks";
  }
}

TEST_F(ExporterPhases, ObserversAreToldInTurnAndARemovedOneNoLonger) {
  world_->host.items = jpegs(0);
  auto exporter = world_->makeExporter(email_, kPassword, "Nothing");
  std::vector<std::string> told;
  std::size_t second = 0;
  exporter->addPhaseObserver([&](Phase, Phase next) { told.push_back(std::string("first ") + exportPhaseName(next)); });
  second = exporter->addPhaseObserver([&](Phase, Phase next) {
    told.push_back(std::string("second ") + exportPhaseName(next));
    // Removing itself while being told: it hears of this change, not of the next.
    if (next == Phase::Ending) exporter->removePhaseObserver(second);
  });
  exporter->startExport("");
  ASSERT_TRUE(ovtest::runLoopUntil([&] { return exporter->exportPhase() == Phase::Idle && !told.empty(); }, 10));
  EXPECT_EQ(::testing::PrintToString(told),
            ::testing::PrintToString(std::vector<std::string>{"first Checking", "second Checking", "first Ending",
                                                              "second Ending", "first Idle"}));
}

}  // namespace
