// LOCAL scaffolding until the shared exporter fixture is merged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExportMgr.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "OVLumzaUpload.h"
#include "OVSoftwareUpdate.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"
#include "support/GalleryServiceProcess.h"
#include "support/TestEnv.h"

namespace ovtest {

// Gives panel tests a scripted export host, a private user environment and a way to fill a gallery
// account with albums. The host answers from public members that a test sets beforehand, and it
// counts cancel requests. The environment points the home, XDG and temporary folders into one
// temporary directory, writes the service locator to the preferences and then resets the shared
// services. The album helper takes its client from those same services, so the locator has to be
// in place before it is called.
class TestExportMgr : public ExportMgr {
 public:
  std::set<ExportMgrOperation> offered;
  std::vector<std::string> selected;
  std::vector<std::string> byIndex;
  int cancels = 0;
  Platform::UI::Window exportWindow{"exportWindow"};

  // An empty set means the host offers no operation at all, so a test has to insert the ones it
  // needs.
  bool respondsTo(ExportMgrOperation operation) const override { return offered.count(operation) > 0; }
  std::uint32_t imageCount() const override { return 0; }
  std::optional<std::string> sourcePathAtIndex(std::uint32_t) const override { return std::nullopt; }
  ExportImageFormat imageFormatAtIndex(std::uint32_t) const override { return 0; }
  std::string getExtensionForImageFormat(ExportImageFormat) const override { return "jpg"; }
  std::vector<std::string> selectedAlbums() const override { return selected; }
  std::uint32_t albumCount() const override { return static_cast<std::uint32_t>(byIndex.size()); }
  std::optional<std::string> albumNameAtIndex(std::uint32_t i) const override {
    return i < byIndex.size() ? std::optional<std::string>(byIndex[i]) : std::nullopt;
  }
  Platform::UI::Window& window() override { return exportWindow; }
  void cancelExportBeforeBeginning() override { ++cancels; }
  std::string hostBundleIdentifier() const override { return "com.example.PhotoHost"; }
  std::string hostShortVersionString() const override { return "9.1"; }
};

class PanelEnv {
 public:
  // The members are initialized before this body runs, so the preferences are already read from
  // the temporary config folder. The reset comes last because the services must start with the
  // locator that was just saved.
  explicit PanelEnv(const std::string& locator = "http://127.0.0.1:9/xmi/locator") {
    Platform::Preferences& p = Platform::Preferences::shared(kOVGalleryApplicationID);
    p.reload();
    p.set(kOVAlternateServiceLocatorKey, Platform::Plist::string(locator));
    p.set(kOVSoftwareUpdateNextCheckDateKey, Platform::Plist::date(3.0e9));
    (void)p.synchronize();
    p.reload();
    OrvaneGalleryServices::resetSharedInstance();
  }
  // The body runs before the members are destroyed, so the services are released while the folders
  // and variables they use are still in place.
  ~PanelEnv() { OrvaneGalleryServices::releaseSharedInstance(); }
  const TempDir& root() const { return root_; }
  std::string libraryDir() const { return root_.file("home/Pictures/iPhoto Library"); }
  std::string activityLog() const { return readText(root_.file("state/Orvane/iPhotoPlugins.log")).value_or(""); }

 private:
  TempDir root_;
  // Runs between root_ and the variables below, which all derive their paths from root_; keep this
  // declaration order.
  bool made_ = std::filesystem::create_directories(root_.file("home/Pictures/iPhoto Library")) &&
               std::filesystem::create_directories(root_.file("tmp"));
  ScopedEnv home_{"HOME", root_.file("home").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", root_.file("config").c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", root_.file("data").c_str()};
  ScopedEnv state_{"XDG_STATE_HOME", root_.file("state").c_str()};
  ScopedEnv tmp_{"TMPDIR", root_.file("tmp").c_str()};
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  // This variable, LC_ALL and LC_MESSAGES would take precedence over LANG, so they are cleared to
  // keep the texts English on every machine.
  ScopedEnv language_{"LANGUAGE", nullptr};
  ScopedEnv all_{"LC_ALL", nullptr};
  ScopedEnv messages_{"LC_MESSAGES", nullptr};
};

// Signs in on a client of its own and creates empty albums with these titles.
inline bool createAlbums(const std::string& email, const std::string& password,
                         const std::vector<std::string>& titles) {
  struct Handler : OVLumzaCallbackHandler {
    std::vector<int32_t> statuses;
    void completeOperation(int32_t, int32_t status) override { statuses.push_back(status); }
    bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override { return true; }
  } handler;
  OrvaneGalleryServices& services = OrvaneGalleryServices::appServicesPluginManager();
  services.serviceLocatorInfoNeedsUpdating();
  std::unique_ptr<OVLumzaUpload> client = services.newLumzaUploader();
  if (!client || client->setCallback(&handler) != 0) return false;
  // A nonzero start status means the operation never began. Otherwise the run loop turns until one
  // more status arrives or the limit of 15 runs out. The count is taken after the start, so the
  // completion has to arrive from the run loop.
  auto wait = [&](int32_t started) {
    if (started != 0) return false;
    const std::size_t before = handler.statuses.size();
    Platform::RunLoop::current().runFor(15, [&] { return handler.statuses.size() > before; });
    return handler.statuses.size() > before && handler.statuses.back() == 0;
  };
  if (!wait(client->userLogin(email, password))) return false;
  // Each album is finished before the next is started; a failure ends the loop, and the albums
  // already created remain.
  for (const std::string& title : titles) {
    if (!wait(client->createAlbumNamed(title, std::string(), std::nullopt))) return false;
  }
  return true;
}

}  // namespace ovtest
