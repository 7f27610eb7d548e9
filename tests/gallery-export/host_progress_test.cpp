// The host's progress display follows the exporter's progress sheet through the controls'
// observers: a change is drawn from the run loop's next pass, with no time passing, and while
// nothing changes the host waits for nothing (no timer, no queued work).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "FileExportMgr.h"
#include "HostUserInterface.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Clock.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "ProgressDisplay.h"
#include "SampleMedia.h"
#include "support/TestEnv.h"

namespace {

using ovtest::ScopedEnv;

// The current loop on a clock that stands still for the life of the scope: a timer on the loop's
// clock never fires, only real-time timers and queued work are delivered.
struct StillClock {
  std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
  StillClock() { Platform::RunLoop::current().setClock(clock); }
  ~StillClock() { Platform::RunLoop::current().setClock(Platform::SystemClock::shared()); }
  StillClock(const StillClock&) = delete;
  StillClock& operator=(const StillClock&) = delete;
};

class HostProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(gallery_export::writeSampleJPEG(home_.file("p.jpg"), {}, &error)) << error;
    mgr_ = std::make_unique<gallery_export::FileExportMgr>(gallery_export::itemsFromPaths({home_.file("p.jpg")}).items,
                                                           [](const std::string&) {});
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(mgr_.get());
    ui_.attach(exporter_.get());
  }
  void TearDown() override {
    ui_.attach(nullptr);
    exporter_.reset();
  }

  // Runs the loop until the error stream holds `text` (at most `seconds` of real time).
  bool drawn(const std::string& text, double seconds = 10) {
    Platform::RunLoop::current().runFor(seconds, [&] { return err_.str().find(text) != std::string::npos; });
    return err_.str().find(text) != std::string::npos;
  }
  static bool waitingForNothing() {
    const Platform::RunLoop& loop = Platform::RunLoop::current();
    return loop.isIdle() && loop.secondsUntilNextTimer() < 0;
  }

  ovtest::TempDir home_;
  ScopedEnv config_{"XDG_CONFIG_HOME", home_.file("config").c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", home_.file("data").c_str()};
  ScopedEnv state_{"XDG_STATE_HOME", home_.file("state").c_str()};
  ScopedEnv tmp_{"TMPDIR", home_.path().c_str()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  std::ostringstream err_;
  gallery_export::ProgressDisplay progress_{err_, false};
  gallery_export::HostUserInterface ui_{err_, progress_, gallery_export::SheetAnswers{}};
  Platform::UI::ScopedUserInterface scoped_{ui_};
  std::unique_ptr<gallery_export::FileExportMgr> mgr_;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

TEST_F(HostProgress, TheSheetsMessageIsDrawnWhenItChangesAndNothingIsWaitedForMeanwhile) {
  const StillClock still;
  Platform::UI::Window& sheet = exporter_->progressSheet();
  auto* message = sheet.find<Platform::UI::TextField>("myProgressMessage");
  ASSERT_NE(message, nullptr);
  Platform::UI::beginSheet(sheet, mgr_->window(), {});
  // Changes in quick succession: each drawn, the later ones no sooner than a tenth of a second
  // after the one before (real time: the loop's clock stands still).
  for (const std::string text : {"Signing in to the gallery", "Reading the album list", "Checking the account"}) {
    SCOPED_TRACE(text);
    message->setStringValue(text);
    EXPECT_TRUE(drawn("gallery-export: " + text + "\n")) << err_.str();
    EXPECT_TRUE(waitingForNothing()) << "drawn, the host waits for nothing until the next change";
  }
  // A change of something the display does not show asks for no drawing.
  const std::string before = err_.str();
  sheet.find<Platform::UI::ProgressIndicator>("myProgressBar")->startAnimation();
  EXPECT_TRUE(waitingForNothing());
  Platform::RunLoop::current().runFor(0);
  EXPECT_EQ(err_.str(), before);
  Platform::UI::endSheet(sheet, Platform::UI::kReturnCodeOK);
  EXPECT_TRUE(waitingForNothing());
  // Down, the sheet is not followed.
  message->setStringValue("After the end");
  EXPECT_TRUE(waitingForNothing());
}

// Changes made while a redraw is waiting its turn are drawn together, once, with the last state;
// the end of the sheet draws what is pending at once.
TEST_F(HostProgress, ChangesThatComeTogetherAreDrawnOnceAndTheSheetsEndDrawsWhatIsPending) {
  const StillClock still;
  Platform::UI::Window& sheet = exporter_->progressSheet();
  auto* message = sheet.find<Platform::UI::TextField>("myProgressMessage");
  ASSERT_NE(message, nullptr);
  Platform::UI::beginSheet(sheet, mgr_->window(), {});
  message->setStringValue("first");
  ASSERT_TRUE(drawn("gallery-export: first\n")) << err_.str();
  message->setStringValue("second");
  message->setStringValue("third");
  ASSERT_TRUE(drawn("gallery-export: third\n")) << err_.str();
  EXPECT_EQ(err_.str().find("second"), std::string::npos) << "replaced before it was drawn:\n" << err_.str();
  message->setStringValue("last");
  Platform::UI::endSheet(sheet, Platform::UI::kReturnCodeOK);
  EXPECT_NE(err_.str().find("gallery-export: last\n"), std::string::npos) << err_.str();
  EXPECT_TRUE(waitingForNothing());
}

}  // namespace
