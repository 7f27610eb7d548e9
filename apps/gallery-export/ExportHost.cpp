#include "ExportHost.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#include <fmt/format.h>

#include "FileExportMgr.h"
#include "HostUserInterface.h"
#include "OVEnvironment.h"
#include "OVLog.h"
#include "OVLumzaUpload.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Files.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Controls.h"
#include "ProgressDisplay.h"

namespace gallery_export {

namespace {

std::atomic<bool> gStopRequested{false};
constexpr double kLookInterval = 0.1;
constexpr const char* kPrefix = "gallery-export: ";

bool stopRequested() { return gStopRequested.load(); }

// The folders a run keeps its settings, activity log and service addresses in: the first that
// cannot be made (with why), or none.
std::optional<std::string> folderNotKept() {
  const std::string folders[] = {
      Platform::configHome(), Platform::appendingPathComponent(Platform::stateHome(), OVLog::kLogFolderName),
      OVEnvironment::getOrvaneAppSupportPath(kOVAppSupportFolderName)};
  for (const std::string& folder : folders) {
    if (const Platform::Status made = Platform::makeDirectories(folder, 0700); !made) {
      return fmt::format("{} cannot be created ({})", printableName(folder), made.message());
    }
  }
  return std::nullopt;
}

// Runs the loop until `done` holds, looking for a stop at every slice.
template <typename Done, typename OnStop>
void runUntil(Done done, OnStop onStop) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  bool stopHandled = false;
  while (!done()) {
    if (stopRequested() && !stopHandled) {
      stopHandled = true;
      onStop();
      continue;
    }
    loop.runFor(kLookInterval, [&] { return done() || (stopRequested() && !stopHandled); });
  }
}

class Host {
 public:
  Host(HostRun run, std::ostream& out, std::ostream& err)
      : run_(std::move(run)),
        out_(out),
        err_(err),
        progress_(err, run_.terminal),
        ui_(err, progress_, answers()),
        scopedUI_(ui_),
        mgr_(run_.items, [this](const std::string& m) { ui_.message(kPrefix + m); }) {}

  ~Host() {
    // The password lives no longer than the run.
    if (run_.password) std::fill(run_.password->begin(), run_.password->end(), '\0');
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int execute();

 private:
  SheetAnswers answers() const {
    SheetAnswers a;
    a.account = run_.options.account;
    a.password = run_.password;
    a.firstName = run_.options.firstName;
    a.offers = run_.options.offers;
    a.agreeTos = run_.options.agreeTos;
    a.rememberPassword = run_.options.rememberPassword;
    a.prompts = run_.prompts;
    return a;
  }
  bool setControls();
  bool chooseExistingAlbum();
  void stop();
  bool exportOver() const;
  int finish();

  HostRun run_;
  std::ostream& out_;
  std::ostream& err_;
  ProgressDisplay progress_;
  HostUserInterface ui_;
  Platform::UI::ScopedUserInterface scopedUI_;
  FileExportMgr mgr_;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
  OVLumzaUpload* client_ = nullptr;
  bool stopped_ = false;
  bool exportStarted_ = false;
};

bool Host::exportOver() const {
  if (mgr_.exportEnded()) return true;
  if (!exportStarted_) return false;
  // Ended without ending the host's export: nothing up, nothing queued, nothing under way.
  Platform::UI::Window& window = const_cast<FileExportMgr&>(mgr_).window();
  return !window.attachedSheet() && !Platform::RunLoop::current().hasQueuedWork() &&
         !(client_ && client_->postIsPending());
}

void Host::stop() {
  stopped_ = true;
  if (!exporter_) return;
  Platform::UI::Window& progressSheet = exporter_->progressSheet();
  if (progressSheet.sheetParent()) {
    if (auto* button = progressSheet.find<Platform::UI::Button>(kOVProgressStopButton); button && button->performClick()) {
      return;
    }
    exporter_->myProgressStopAction(nullptr);
    return;
  }
  // Before the batch: an account sheet comes down first, then the export ends.
  if (exporter_->newAccountSheet().sheetParent()) exporter_->myNewAccountSheetClose(nullptr);
  if (exporter_->existingAccountSheet().sheetParent()) exporter_->myExistingAccountSheetClose(nullptr);
  if (exportStarted_) exporter_->myCancelExport(true);
}

bool Host::setControls() {
  Platform::UI::Window& panel = exporter_->settingsView();
  const HostOptions& o = run_.options;
  auto* favorites = panel.find<Platform::UI::Checkbox>("myFavoriteCheckbox");
  if (favorites && o.favorites && favorites->state() != *o.favorites) {
    favorites->setState(*o.favorites);
    exporter_->myTagPicturesAction(favorites);
  }
  if (o.minRating) exporter_->setRanking(*o.minRating);
  if (auto* view = panel.find<Platform::UI::Checkbox>("myViewCheckbox"); view && o.view) view->setState(*o.view);

  auto typeInto = [&](const char* identifier, const std::string& text, const char* what) {
    auto* field = panel.find<Platform::UI::TextField>(identifier);
    if (!field) return false;
    std::optional<std::string> why;
    if (field->typeText(text, &why) || field->stringValue() == text) return true;
    ui_.message(fmt::format("{}the {} \"{}\" was not accepted{}{}", kPrefix, what, printableName(text),
                            why ? ": " : "", why.value_or("")));
    return false;
  };
  auto* source = panel.find<Platform::UI::Matrix>("myAlbumSource");
  if (o.albumName) {
    if (source) source->selectCellAt(0, 0);
    if (!typeInto("myAlbumNewName", *o.albumName, "album name")) return false;
    if (!typeInto("myAlbumNewDescription", o.description.value_or(""), "album description")) return false;
    if (source) source->selectCellAt(0, 0);
  }

  // Which account sheet the export opens when the account is not complete.
  if (auto* type = panel.find<Platform::UI::Matrix>("myAccountSetupType")) type->selectCellAt(o.newAccount ? 0 : 1, 0);
  auto* address = exporter_->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetAddress");
  auto* password = exporter_->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetPassword");
  // A password given now, another account, or a new one: the sign-in goes through the sheet
  // (its checks, the saved account and the remembered password), which the options answer.
  const bool otherAccount = o.account && address && address->stringValue() != *o.account;
  if ((run_.password || otherAccount || o.newAccount) && password) password->setStringValue(std::string());
  if (o.newAccount && address) address->setStringValue(std::string());
  return true;
}

bool Host::chooseExistingAlbum() {
  Platform::UI::Window& panel = exporter_->settingsView();
  auto* source = panel.find<Platform::UI::Matrix>("myAlbumSource");
  auto* popup = panel.find<Platform::UI::PopUpButton>("myAlbumGalleryPopup");
  if (!source || !popup) return false;
  // As a user picks the existing-album source: the exporter signs in (through the sheet when the
  // account is not complete) and reads the album list into the popup.
  exportStarted_ = true;  // the sheet may come and go
  if (!source->clickCell(1, 0)) exporter_->resumeGalleryAlbumList(true);
  runUntil([&] { return exportOver() || stopped_; }, [&] { stop(); });
  exportStarted_ = false;
  if (stopped_) return false;
  const std::string& title = *run_.options.existingAlbum;
  const std::ptrdiff_t index = popup->indexOfItemWithTitle(title);
  if (index < 0 || popup->items()[static_cast<std::size_t>(index)].tag == kOVGalleryPopupPlaceholderTag ||
      !client_ || !client_->loggedIn()) {
    if (client_ && client_->loggedIn()) {
      ui_.message(fmt::format("{}the account has no album titled \"{}\"", kPrefix, printableName(title)));
    }
    return false;
  }
  popup->selectItemAtIndex(index);
  source->selectCellAt(1, 0);
  return true;
}

int Host::execute() {
  exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&mgr_);
  ui_.attach(exporter_.get());
  mgr_.setItemHook([this] {
    if (stopRequested() && exporter_) {
      stopped_ = true;
      exporter_->progress()->shouldCancel = true;
    }
  });
  exporter_->viewWillBeActivated();
  client_ = OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject();
  if (stopRequested()) stopped_ = true;
  if (!stopped_ && !setControls()) {
    exporter_->viewWillBeDeactivated();
    return kExitUsage;
  }
  if (!stopped_ && run_.options.existingAlbum && !chooseExistingAlbum()) {
    exporter_->viewWillBeDeactivated();
    if (stopped_) return finish();
    return ui_.missingAnswer() ? kExitUsage : kExitFailed;
  }
  if (!stopped_) {
    exportStarted_ = true;
    exporter_->startExport(exporter_->getDestinationPath());
    runUntil([&] { return exportOver(); }, [&] { stop(); });
  }
  return finish();
}

int Host::finish() {
  const auto selected = static_cast<std::uint32_t>(run_.items.size());
  const std::uint32_t processed = exportStarted_ ? ui_.itemsProcessed() : 0;
  const std::uint32_t failed = exportStarted_ ? ui_.itemsFailed() : 0;
  const std::uint32_t uploaded = processed > failed ? processed - failed : 0;
  const std::optional<std::string> address = exporter_ ? exporter_->recentAlbumPage() : std::nullopt;
  // Items went up, but into a collection that the account's album list does not hold (the
  // service's reply named another one): where they are cannot be told.
  std::optional<std::string> unknownCollection;
  if (uploaded > 0 && !address && client_) {
    const std::string recent = client_->getRecentAlbumID();
    const OVAlbumListRef albums = client_->getAlbumArray();
    const bool listed = albums && std::any_of(albums->begin(), albums->end(), [&](const OVAlbumRecord& album) {
                          const auto id = album.find("collectionid");
                          return id != album.end() && id->second == recent;
                        });
    if (albums && !listed) unknownCollection = recent;
  }
  if (exporter_) exporter_->viewWillBeDeactivated();
  progress_.end();

  const std::string album = run_.options.albumName.value_or(run_.options.existingAlbum.value_or(""));
  std::string where;
  if (uploaded > 0) {
    where = fmt::format(" into the album \"{}\"", printableName(album));
    if (address) where += fmt::format(" ({})", *address);
  }
  if (uploaded > 0 && address) out_ << *address << '\n' << std::flush;
  if (unknownCollection) {
    err_ << fmt::format("{}the service said it stored the items in the collection \"{}\", one that the account does "
                        "not have: look for them among the account's albums\n",
                        kPrefix, printableName(*unknownCollection))
         << std::flush;
    if (!stopped_) return kExitFailed;
  }
  if (stopped_) {
    err_ << fmt::format("{}stopped after {} of {} item{}{}\n", kPrefix, uploaded, selected, selected == 1 ? "" : "s", where)
         << std::flush;
    return kExitInterrupted;
  }
  // Items that went up are not the whole run: what it should have kept in the user's folders
  // (the settings chosen, the activity log, the service addresses) is lost with such a folder.
  const std::optional<std::string> notKept = folderNotKept();
  const std::string lost =
      notKept ? fmt::format("the settings and the activity log of the run were not kept: {}", *notKept) : "";
  if (uploaded == selected && selected > 0) {
    if (!notKept) return kExitOK;
    err_ << fmt::format("{}every item was uploaded{}, but {}\n", kPrefix, where, lost) << std::flush;
    return kExitFailed;
  }
  if (notKept) err_ << kPrefix << lost << '\n';
  if (uploaded > 0) {
    err_ << fmt::format("{}{} of {} items were uploaded{}; the others were not\n", kPrefix, uploaded, selected, where);
  } else {
    err_ << fmt::format("{}nothing was uploaded ({} item{} selected)\n", kPrefix, selected, selected == 1 ? "" : "s");
  }
  err_ << std::flush;
  return ui_.missingAnswer() ? kExitUsage : kExitFailed;
}

}  // namespace

void requestStop() { gStopRequested.store(true); }

int runExport(HostRun run, std::ostream& out, std::ostream& err) {
  gStopRequested.store(false);
  // The locator of this run is held in memory in front of the saved one: no save can write it.
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  if (run.options.locator) prefs.setOverride(kOVAlternateServiceLocatorKey, Platform::Plist::string(*run.options.locator));
  int status = kExitFailed;
  {
    // A run may hold the password (given, typed or read from the Secret Service) in several
    // places, sheet fields and posted bodies among them: no core dump or other process of the
    // user may read it meanwhile.
    const Platform::PasswordHeld passwordHeld;
    Host host(std::move(run), out, err);
    status = host.execute();
  }
  prefs.setOverride(kOVAlternateServiceLocatorKey, Platform::Plist());
  return status;
}

}  // namespace gallery_export
