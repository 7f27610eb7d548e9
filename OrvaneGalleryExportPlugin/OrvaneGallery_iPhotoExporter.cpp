// The exporter's creation and end, its progress sheet, the host-interface answers and the small
// helpers that the session, the batch preparation, the panel and the account sheets share.
#include "OrvaneGallery_iPhotoExporter.h"

#include "OVAccountSheets.h"
#include "OVPanelController.h"
#include "OVEnvironment.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVTextFormat.h"
#include "OVWorkingFolder.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Guard.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/UI/UserInterface.h"

namespace {

// "~" or "~/..." -> the home folder; anything else as it is.
std::string expandTilde(const std::string& path) {
  if (path == "~") return Platform::homeDirectory();
  if (path.rfind("~/", 0) == 0) return Platform::appendingPathComponent(Platform::homeDirectory(), path.substr(2));
  return path;
}

}  // namespace

OrvaneGallery_iPhotoExporter::OrvaneGallery_iPhotoExporter(ExportMgr* exportMgr,
                                                           const Platform::Bundle* bundle) {
  // Borrowed references and the exporter's own empty state.
  serviceLocatorSession.reset();
  myViewIsActivated = false;
  myPluginBundle = bundle ? bundle : &Platform::Bundle::main();
  myExportMgr = exportMgr;
  resetProgress();
  myErrorTitle.clear();
  myErrorMessage.clear();
  myRun.skippedFile.clear();
  myUserLinkKey.clear();
  myTaskAfterLogin = nullptr;
  mySessionTimedOut = false;
  mySyncModeRunLoopGoing = false;
  myRun.albumUploadedSuccessfully = false;
  myGalleryAlbumArray = std::make_shared<OVAlbumList>();
  myLog = std::make_unique<OVLog>();

  // The host's version, also written into the activity log's header lines.
  if (myExportMgr) {
    myVersionOfiPhoto = myExportMgr->hostShortVersionString();
    myLog->setHostVersion(myVersionOfiPhoto);
  }

  // The host's photo library folder.
  std::optional<std::string> root;
  if (myExportMgr) {
    try {
      Platform::Preferences hostPreferences(myExportMgr->hostBundleIdentifier());
      root = hostPreferences.getString("RootDirectory");
    } catch (const std::exception& e) {
      Platform::Logger::logf(Platform::LogLevel::Warning, "CFPreferencesCopyValue - {}, {}",
                             Platform::demangledTypeName(typeid(e)), e.what());
      root.reset();
    }
  }
  myIphotoLibraryPath = expandTilde(
      root && !root->empty() ? *root
                             : Platform::appendingPathComponent(Platform::homeDirectory(), "Pictures/iPhoto Library"));

  // The application-support folders (the activity log and the locator cache live there).
  for (const std::string& folder : {Platform::dataHome(), OVEnvironment::getOrvaneAppSupportPath("Orvane Gallery")}) {
    if (Platform::makeDirectories(folder, 0700).ok()) continue;
    showModalAlert(hostText("CantCreateFolder"),
                   formatWithObjects(hostText("FolderCheckPermissions"), {folder}));
    break;
  }

  loadPanel();
}

OrvaneGallery_iPhotoExporter::~OrvaneGallery_iPhotoExporter() {
  // Nothing scheduled on the run loop may reach an exporter that is gone.
  Platform::RunLoop& loop = Platform::RunLoop::current();
  for (Platform::TimerHandle handle : myScheduledPerforms) loop.cancelTimer(handle);
  myScheduledPerforms.clear();
  if (myShowServiceLocatorPerform) loop.cancelTimer(myShowServiceLocatorPerform);
  if (serviceLocatorSession) serviceLocatorSession->end();
  serviceLocatorSession.reset();
  // A client that still refers to this exporter is detached by the handler base, which stops a
  // request under way for it without a report.
  // Sheets still attached to the host's window come down without calling back.
  if (myProgressSheet) myProgressSheet->orderOut();
  if (myAccountSheets) {
    myAccountSheets->newAccountSheet().orderOut();
    myAccountSheets->existingAccountSheet().orderOut();
  }
  // An export still under way leaves no copies behind; other exports' folders are not touched.
  removeWorkingFolder();
  // The windows go now, or, when a nested run still uses one (a host that drops the exporter while
  // a window's close or a button's action is under way), once that run has returned.
  Platform::UI::Window::release(std::move(myProgressSheet));
  Platform::UI::Window::release(std::move(myServiceLocatorWindow));
  Platform::UI::Window::release(std::move(mySettingsBox));  // (the account sheets: their controller's)
}

// ---- Panel loading -----------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::loadPanel() {
  loadSettingsBox();
  loadAccountSheets();
  loadServiceLocatorWindow();
  loadProgressSheet();
  awakeFromNib();
}

void OrvaneGallery_iPhotoExporter::loadProgressSheet() {
  myProgressSheet = std::make_unique<Platform::UI::Window>("myProgressSheet", localized("Exporting"));
  myProgressTitle = &myProgressSheet->add<Platform::UI::TextField>("myProgressTitle");
  myProgressTitle->setEditable(false);
  myProgressMessage = &myProgressSheet->add<Platform::UI::TextField>("myProgressMessage");
  myProgressMessage->setEditable(false);
  myProgressBar = &myProgressSheet->add<Platform::UI::ProgressIndicator>("myProgressBar");
  auto& stop = myProgressSheet->add<Platform::UI::Button>(kOVProgressStopButton);
  stop.setTitle(localized("Stop"));
  stop.setAction([this](Platform::UI::Control& sender) { myProgressStopAction(&sender); });
}

// ---- Host interface ----------------------------------------------------------------------------

Platform::UI::Window& OrvaneGallery_iPhotoExporter::settingsView() { return *mySettingsBox; }

std::string OrvaneGallery_iPhotoExporter::defaultDirectory() const { return Platform::homeDirectory(); }

ExportPluginProgress* OrvaneGallery_iPhotoExporter::progress() {
  if (myProgress.shouldCancel && myLumzaStatus == 0) myLumzaStatus = eUploadCancelled;
  return &myProgress;
}

std::string OrvaneGallery_iPhotoExporter::workingFolderPath() {
  Platform::Result<std::string> tmp = Platform::temporaryFolder();
  if (!tmp) return std::string();
  return Platform::appendingPathComponent(*tmp, kOVWorkingFolderName);
}

// ---- Shared helpers ----------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::waitInSyncMode() {
  mySyncModeRunLoopGoing = true;
  // Counted while on the stack, however the run below is left.
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth(myWaitDepth);
  Platform::RunLoop& loop = Platform::RunLoop::current();
  while (mySyncModeRunLoopGoing) {
    loop.runFor(1.0, [this] { return !mySyncModeRunLoopGoing; }, loop.currentMode());
  }
}

void OrvaneGallery_iPhotoExporter::schedule(void (OrvaneGallery_iPhotoExporter::*operation)()) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  // The handle is dropped from the list when the perform runs; the destructor cancels the rest.
  auto handle = std::make_shared<Platform::TimerHandle>();
  *handle = loop.performAfter(
      0.01,
      [this, operation, handle] {
        std::erase(myScheduledPerforms, *handle);
        (this->*operation)();
      },
      {Platform::RunLoopMode::Default, Platform::RunLoopMode::ModalPanel});
  myScheduledPerforms.push_back(*handle);
}

void OrvaneGallery_iPhotoExporter::recordFailure(const std::string& titleKey, const std::string& message) {
  myErrorTitle = localized(titleKey);
  myErrorMessage = message;
}

std::string OrvaneGallery_iPhotoExporter::localized(const std::string& key) const {
  return myPluginBundle->localizedString(key);
}

std::string OrvaneGallery_iPhotoExporter::hostText(const std::string& key) const {
  return myExportMgr ? myExportMgr->hostLocalizedString(key) : key;
}

std::string OrvaneGallery_iPhotoExporter::statusText(int32_t status) const {
  const std::string home = myLumzaUpload ? myLumzaUpload->homeURLStringForCurrentLocale()
                                         : std::string(kOVDefaultHomeDomain);
  return errorStringForStatus(status, home, *myPluginBundle);
}

void OrvaneGallery_iPhotoExporter::showAlertSheet(const std::string& titleKey, const std::string& messageKey) {
  Platform::UI::Alert alert;
  alert.title = localized(titleKey);
  alert.message = localized(messageKey);
  (void)Platform::UI::userInterface().runModalAlert(alert);
}

std::size_t OrvaneGallery_iPhotoExporter::showModalAlert(const std::string& title, const std::string& message,
                                                         std::vector<std::string> buttons,
                                                         std::size_t defaultButton) {
  Platform::UI::Alert alert;
  alert.title = title;
  alert.message = message;
  alert.buttons = std::move(buttons);
  alert.defaultButton = defaultButton;
  return Platform::UI::userInterface().runModalAlert(alert);
}

void OrvaneGallery_iPhotoExporter::showRecordedFailureNow() {
  if (myErrorTitle.empty()) return;
  myLog->logSpecialEvent(fmt::format("{}: {}", myErrorTitle, myErrorMessage));
  (void)showModalAlert(myErrorTitle, myErrorMessage);
  myErrorTitle.clear();
  myErrorMessage.clear();
}

void OrvaneGallery_iPhotoExporter::resetProgress() { myProgress = ExportPluginProgress{}; }

std::string OrvaneGallery_iPhotoExporter::exportFolderPath() const {
  return myWorkingFolder ? myWorkingFolder->path() : std::string();
}

void OrvaneGallery_iPhotoExporter::prepareWorkingFolder() {
  // A folder left by an earlier export of this exporter goes first.
  removeWorkingFolder();
  const std::string shared = workingFolderPath();
  std::string reason = "the temporary folder is not known";
  if (!shared.empty()) {
    Platform::Result<std::unique_ptr<OVWorkingFolder>> made = OVWorkingFolder::create(shared);
    if (made) {
      myWorkingFolder = std::move(made).value();
      return;
    }
    reason = made.status().message();
  }
  Platform::Logger::logf(Platform::LogLevel::Warning, "no working folder: {}", reason);
  const std::string shown = shared.empty() ? Platform::appendingPathComponent("$TMPDIR", kOVWorkingFolderName) : shared;
  showModalAlert(hostText("CantCreateFolder"), formatWithObjects(hostText("FolderCheckPermissions"), {shown}));
}

void OrvaneGallery_iPhotoExporter::removeWorkingFolder() { myWorkingFolder.reset(); }
