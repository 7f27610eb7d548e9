// The export session: from the Export button to the end of the progress sheet. Preconditions,
// sign-in, the batch's progress and end, Stop, clean-up, the batch-finished steps and the
// re-sign-in after an expired session with the resumption of what it interrupted.
#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "OVAccountSheets.h"
#include "OVEnvironment.h"
#include "OVExporterText.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVSendableText.h"
#include "OVStringExtensions.h"
#include "OVTextFormat.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/UI/UserInterface.h"

namespace {

using Platform::LogLevel;
using Platform::Logger;

// New sign-ins in a row, without the interrupted operation getting anywhere in between (an item
// going up, an album list read), before an expired session counts as a failure.
constexpr std::uint32_t kMaxReSignInsWithoutProgress = 3;

// Rows of the album source.
constexpr std::size_t kNewAlbumRow = 0;
constexpr std::size_t kGalleryAlbumRow = 1;

bool isSessionExpiredGroup(int32_t status) {
  return status == eServer_upload_timeout || status == eServer_invalid_sessionid ||
         status == eServer_sessionid_timed_out;
}

std::string className() { return "OrvaneGallery_iPhotoExporter"; }

}  // namespace

// ---- Phases ------------------------------------------------------------------------------------

std::size_t OrvaneGallery_iPhotoExporter::addPhaseObserver(OVExportPhaseObserver observer) {
  const std::size_t id = myNextPhaseObserver++;
  myPhaseObservers.emplace_back(id, std::move(observer));
  return id;
}

void OrvaneGallery_iPhotoExporter::removePhaseObserver(std::size_t id) {
  std::erase_if(myPhaseObservers, [id](const auto& entry) { return entry.first == id; });
}

void OrvaneGallery_iPhotoExporter::enterPhase(OVExportPhase next, const char* why) {
  const OVExportPhase previous = myPhase;
  if (previous == next) return;
  myPhase = next;
  Logger::logf(LogLevel::Debug, "export phase {} -> {} ({})", exportPhaseName(previous), exportPhaseName(next), why);
  switch (next) {
    case OVExportPhase::Checking:
      // A new export: continuations of an earlier one still on the stack see it is not theirs,
      // and the export's state and counts start afresh.
      ++myExportSerial;
      myRun = ExportRun{};
      myCounts = OVExportCounts{};
      mySkippedCount = 0;
      myOpenedAddress.reset();
      break;
    case OVExportPhase::Idle:
      // The export has ended: nothing of its state is left for code still on the stack to use
      // (the counts stay for the host).
      myRun = ExportRun{};
      break;
    case OVExportPhase::Finishing:
      // The sheet says "finishing up" until the export ends.
      myProgressMessage->setStringValue(localized("FinishingUp"));
      myProgressBar->setIndeterminate(true);
      myProgressBar->startAnimation();
      break;
    case OVExportPhase::AccountSheet:
    case OVExportPhase::SigningIn:
    case OVExportPhase::Preparing:
    case OVExportPhase::Uploading:
    case OVExportPhase::ReSigningIn:
    case OVExportPhase::Ending:
      break;
  }
  // A copy: an observer may add or remove observers while it is told.
  const auto observers = myPhaseObservers;
  for (const auto& [id, observer] : observers) {
    (void)id;
    if (observer) observer(previous, next);
  }
}

// ---- Starting ----------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::startExport(const std::string& path) {
  (void)path;
  enterPhase(OVExportPhase::Checking, "export started");
  const std::uint64_t serial = myExportSerial;
  // The selected items and a fresh start.
  const std::uint32_t count = myExportMgr->imageCount();
  mySessionTimedOut = false;
  myCounts.selected = count;
  myCounts.inBatch = count;
  myLumzaStatus = 0;
  myReSignInsWithoutProgress = 0;
  // A failure recorded before this export was shown then; it is not this export's to show.
  myErrorTitle.clear();
  myErrorMessage.clear();
  myProgress.shouldCancel = false;
  myProgress.totalItems = count;
  myProgress.currentItem = 0;
  myProgressBar->setMinValue(0);
  myProgressBar->setMaxValue(static_cast<double>(count) + 1);
  myProgressBar->setDoubleValue(1);

  // Nothing to export: the host's export ends at once.
  if (count == 0) {
    myCancelExport(true);
    return;
  }

  // The choices the user made for this export are kept for the next.
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.set(kOVTagFavoritesKey, Platform::Plist::boolean(myFavoriteCheckbox->state()));
  prefs.set(kOVMinFavoriteRatingKey, Platform::Plist::integer(ranking()));
  prefs.set(kOVViewGalleryWhenDoneKey, Platform::Plist::boolean(myViewCheckbox->state()));
  if (Platform::Status saved = prefs.synchronize(); !saved.ok()) {
    Logger::logf(LogLevel::Warning, "could not save the preferences: {}", saved.toString());
  }

  // Without a network connection or a located service nothing can be sent.
  if (!OVEnvironment::haveInternetConnection()) {
    showAlertSheet("NoInternetConnectionTitle", "NoInternetConnectionMessage");
    enterPhase(OVExportPhase::Idle, "no internet connection");
    return;
  }
  if (!OrvaneGalleryServices::appServicesPluginManager().isServiceAvailable()) {
    showAlertSheet("NoGalleryServiceTitle", "NoGalleryServiceMessage");
    enterPhase(OVExportPhase::Idle, "no service");
    return;
  }

  // The destination album: a new one by its name, or a gallery album from the popup.
  std::optional<std::string> albumName;
  std::string albumDescription;
  const std::size_t source = myAlbumSource->selectedRow();
  if (source == kNewAlbumRow) {
    if (!myAlbumNewName->stringValue().empty()) {
      albumName = OVExporterText::validUtf8(myAlbumNewName->stringValue());
      albumDescription = OVExporterText::validUtf8(myAlbumNewDescription->stringValue());
    }
  } else if (source == kGalleryAlbumRow) {
    // The gallery-album row is disabled while the popup offers no album (its only item says
    // "not available"), and the placeholder stands for a list not read yet: neither is an album.
    const Platform::UI::PopUpButton::Item* item = myAlbumGalleryPopup->selectedItem();
    if (myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled && item && item->tag != kOVGalleryPopupPlaceholderTag) {
      albumName = OVExporterText::validUtf8(item->title);
    }
  } else {
    Logger::logf(LogLevel::Error, "invalid Album Source index: {}", source);
  }
  if (!albumName) {
    showAlertSheet("NoAlbumTitle", "NoAlbumMessage");
    enterPhase(OVExportPhase::Idle, "no album");
    return;
  }
  myAlbumDict = OVAlbumDetails{albumName, albumDescription, std::nullopt};
  // Texts the gallery cannot take are refused before anything is sent.
  if (OVSendableText::refuseUnsendableText(*myExportMgr, myAlbumDict, source == 0,
                                           [this](const std::string& key) { return localized(key); })) {
    enterPhase(OVExportPhase::Idle, "texts that cannot be sent");
    return;
  }

  // A working folder of this export's own, private to the user (the export goes on without it).
  prepareWorkingFolder();

  // The progress sheet, signing in.
  myProgressTitle->setStringValue(localized("Exporting"));
  myProgressMessage->setStringValue(localized("LoggingInToGallery"));
  myProgressBar->setIndeterminate(true);
  myProgressBar->setUsesThreadedAnimation(true);
  myProgressBar->startAnimation();

  // The export's upload records, filled by the batch preparation.
  myRun.uploads = OVUploadItemList{};

  // No account yet: the account sheet first; resumeExport goes on when it closes.
  if (existingAccountIncomplete()) {
    myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeExport;
    enterPhase(OVExportPhase::AccountSheet, "no account yet");
    mySetupAccountAction(nullptr);
    return;
  }

  // Sign in, then prepare and hand over the batch.
  showProgressSheet();
  myTaskAfterLogin = nullptr;
  enterPhase(OVExportPhase::SigningIn, "signing in");
  performLogin();
  if (!stillUnderWay(serial)) return;  // stopped while signing in
  if (myLumzaUpload && myLumzaUpload->loggedIn()) {
    performUpload();
  } else {
    myCancelExport(false);
  }
}

void OrvaneGallery_iPhotoExporter::resumeExport(bool signedIn) {
  // Only the export whose account sheet has closed goes on.
  if (myPhase != OVExportPhase::AccountSheet) return;
  const std::uint64_t serial = myExportSerial;
  if (!signedIn) {
    myCancelExport(false);
    return;
  }
  showProgressSheet();
  // A new account's sheet ends signed out: sign in with it before anything is sent.
  if (myLumzaUpload && !myLumzaUpload->loggedIn()) {
    enterPhase(OVExportPhase::SigningIn, "signing in with the new account");
    performLogin();
    if (!stillUnderWay(serial)) return;
    if (!myLumzaUpload->loggedIn()) {
      myCancelExport(false);
      return;
    }
  }
  performUpload();
}

void OrvaneGallery_iPhotoExporter::showProgressSheet() {
  if (myProgressSheet->sheetParent()) return;
  const bool shown = Platform::UI::beginSheetChecked(
      *myProgressSheet, myExportMgr->window(),
      [this](Platform::UI::Window& sheet, int returnCode) { progressSheetDidEnd(sheet, returnCode); });
  if (!shown) Logger::log(LogLevel::Warning, "the progress sheet could not be shown: another sheet is up");
}

void OrvaneGallery_iPhotoExporter::progressSheetDidEnd(Platform::UI::Window& sheet, int returnCode) {
  (void)returnCode;
  myProgressBar->stopAnimation();
  sheet.orderOut();
}

// ---- Signing in and out ------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::performLogin() {
  if (existingAccountIncomplete()) {
    Logger::log(LogLevel::Error, "Invalid login info");
    recordFailure("NoGalleryAccountTitle", localized("NoGalleryAccountMessage"));
    return;
  }
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(LogLevel::Error, "No internet connection");
    recordFailure("NoInternetConnectionTitle", localized("NoInternetConnectionMessage"));
    return;
  }
  if (!myLumzaUpload || myLumzaUpload->loggedIn()) return;

  (void)myLumzaUpload->setCallback(this);
  const int32_t result = myLumzaUpload->userLogin(myAccountSheets->existingAddress().stringValue(),
                                                  myAccountSheets->existingPassword().stringValue());
  if (result != 0) {
    Logger::logf(LogLevel::Error, "Online account login request failed: {}: {}", result, statusText(result));
    recordFailure("CouldntLoginTitle", statusText(result));
    return;
  }
  const bool inExport = exportUnderWay();
  const std::uint64_t serial = myExportSerial;
  waitInSyncMode();
  // Stopped while waiting: the export has ended already and a cancellation is never reported.
  if ((inExport && !stillUnderWay(serial)) || myLumzaStatus == eUploadCancelled) return;
  if (myLumzaStatus != 0) {
    Logger::logf(LogLevel::Error, "Online account login failed: {}: {}", myLumzaStatus, statusText(myLumzaStatus));
    recordFailure("CouldntLoginTitle", statusText(myLumzaStatus));
    return;
  }
  if (!myLumzaUpload->loggedIn()) {
    Logger::log(LogLevel::Error, "No error, but NOT logged in");
    recordFailure("CouldntLoginTitle", statusText(0));
  }
}

void OrvaneGallery_iPhotoExporter::performLogout() {
  if (!myLumzaUpload || !myLumzaUpload->loggedIn()) return;
  (void)myLumzaUpload->setCallback(this);
  const int32_t result = myLumzaUpload->userLogout();
  if (result != 0) {
    Logger::logf(LogLevel::Error, "Online account logout request failed: {}: {}", result, statusText(result));
    return;
  }
  waitInSyncMode();
  if (myLumzaStatus != 0) {
    Logger::logf(LogLevel::Error, "Online account logout failed: {}: {}", myLumzaStatus, statusText(myLumzaStatus));
  }
}

// ---- The client's reports ----------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::completeOperation(int32_t operation, int32_t status) {
  switch (operation) {
    case ePostingStateXMI_Lumza_login:
      if (status == 0) {
        if (mySessionTimedOut) {
          mySessionTimedOut = false;
          switch (myStateToResume) {
            case ResumeAfterSignIn::AlbumUpload:
              schedule(&OrvaneGallery_iPhotoExporter::performAlbumUpload);
              break;
            case ResumeAfterSignIn::AlbumList:
              schedule(&OrvaneGallery_iPhotoExporter::readAlbumListAgain);
              break;
            case ResumeAfterSignIn::AccountCreation:  // not repeated: its failure is shown
            case ResumeAfterSignIn::Nothing:
              break;
          }
        }
      } else if (status != eUploadCancelled) {
        Logger::logf(LogLevel::Error, "Online account login failed: {}: {}", status, statusText(status));
        recordFailure("CouldntLoginTitle", statusText(status));
      }
      break;
    case ePostingStateXMI_Lumza_logout:
      if (status != 0) Logger::logf(LogLevel::Error, "{} - Online account logout failed {}", className(), status);
      break;
    case ePostingStateXMI_anonymous_login:
      if (status != 0) Logger::log(LogLevel::Error, "Online anonymous login FAILED!");
      break;
    case ePostingStateXMI_Create_accounts:
      // An expired session here resumes nothing: the creation is not sent again, so no new
      // sign-in is started for it; the failure is shown like any other.
      if (status != 0 && status != eUploadCancelled) {
        Logger::log(LogLevel::Error, "Online account creation FAILED!");
        recordFailure("CouldntCreateAccountTitle", statusText(status));
      }
      break;
    case ePostingStateXMI_Get_albums:
      if (status == 0) {
        // The list was read (again): the next expiry gets new sign-ins of its own.
        myReSignInsWithoutProgress = 0;
      } else if (isSessionExpiredGroup(status)) {
        beginReSignIn(ResumeAfterSignIn::AlbumList);
      }
      break;
    case ePostingStateXMI_Upload_photo:
      if (status == 0) {
        // The batch's end, once its last item is done.
        if (myPhase == OVExportPhase::Finishing) batchFinished();
      } else if (isSessionExpiredGroup(status)) {
        beginReSignIn(ResumeAfterSignIn::AlbumUpload);
      } else if (status == eUploadFileUnreadable && myRun.uploads && exportUnderWay()) {
        // The item being sent could no longer be read: it alone is left out.
        schedule(&OrvaneGallery_iPhotoExporter::skipUnreadableItemAndGoOn);
      } else if (status != eUploadCancelled) {
        Logger::logf(LogLevel::Error, "{} - Album upload failed {}", className(), status);
        recordFailure("UploadFailedTitle", statusText(status));
        if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
        myCancelExport(true);
      }
      break;
    case ePostingStateXMI_getUserURLs:
      if (status != 0) {
        Logger::logf(LogLevel::Error, "{} - Get user URLs failed {}: {}", className(), status, statusText(status));
        recordFailure("CouldntGetUserURLs", statusText(status));
      }
      break;
    case ePostingStateXMI_Get_Client_Config:
      if (status != 0) Logger::logf(LogLevel::Error, "{} - Get client config failed {}", className(), status);
      break;
    default:
      Logger::logf(LogLevel::Error, "invalid Operation Complete index: {}", operation);
      break;
  }
  myLumzaStatus = status;
  mySyncModeRunLoopGoing = false;
}

void OrvaneGallery_iPhotoExporter::beginReSignIn(ResumeAfterSignIn stateToResume) {
  // A service that refuses every new session as well would have the exporter sign in for ever:
  // after a few new sessions without the operation getting anywhere, the expiry is a failure like
  // any other.
  if (++myReSignInsWithoutProgress > kMaxReSignInsWithoutProgress) {
    Logger::logf(LogLevel::Error, "{} - the session expired again after {} new sign-ins", className(),
                 kMaxReSignInsWithoutProgress);
    myReSignInsWithoutProgress = 0;  // the operation is given up; the next one starts afresh
    if (stateToResume == ResumeAfterSignIn::AlbumUpload && myRun.uploads && exportUnderWay()) {
      recordFailure("UploadFailedTitle", statusText(eServer_sessionid_timed_out));
      if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
      myCancelExport(true);
    } else if (stateToResume == ResumeAfterSignIn::AlbumList && !myRun.uploads) {
      // The panel's album list: the panel shows why once the reading has returned.
      recordFailure("CouldntLoginTitle", statusText(eServer_sessionid_timed_out));
    }
    return;
  }
  mySessionTimedOut = true;
  myStateToResume = stateToResume;
  if (myRun.uploads && exportUnderWay()) enterPhase(OVExportPhase::ReSigningIn, "session expired");
  // The service no longer knows this session (upload_timeout leaves it in the client): forget it,
  // so that the sign-in is really sent.
  if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
  schedule(&OrvaneGallery_iPhotoExporter::reSignIn);
}

void OrvaneGallery_iPhotoExporter::reSignIn() {
  performLogin();
  // A successful sign-in has cleared the flag and scheduled the resumption.
  if (!mySessionTimedOut) return;
  mySessionTimedOut = false;
  if (!myRun.uploads) {
    // Outside an export (the panel's album list) the failure is shown now. Whether an earlier
    // export ended does not matter here: only an export's own records make this part of it.
    showRecordedFailureNow();
  } else if (exportUnderWay() && myStateToResume == ResumeAfterSignIn::AlbumUpload) {
    // The batch cannot go on without a session: the export ends and shows why.
    myCancelExport(true);
  } else if (myPhase == OVExportPhase::ReSigningIn) {
    // The album list at the end of an export: the export ends without it.
    enterPhase(OVExportPhase::Finishing, "new sign-in failed");
  }
}

bool OrvaneGallery_iPhotoExporter::progressPercent(int32_t percent, bool done, const OVUploadItemRef& whichItem,
                                                   const OVUploadItemRef& nextItem) {
  (void)percent;
  (void)nextItem;
  itemFinished(whichItem, done);
  // A stop asked for while this item's reply was on its way: no further item is sent.
  return !myProgress.shouldCancel;
}

void OrvaneGallery_iPhotoExporter::itemFinished(const OVUploadItemRef& item, bool done) {
  myReSignInsWithoutProgress = 0;
  // Count the item; the first failure names the file and the reason.
  myProgressBar->incrementBy(1);
  myProgress.currentItem += 1;
  myCounts.finished += 1;
  if (item) {
    myCounts.bytes += item->imageSize.value_or(0);
    if (item->uploadOK.value_or(false) && myLumzaUpload) {
      myExportMgr->itemAcknowledged(item->assetKey, item->imagePath, myLumzaUpload->getRecentAlbumID(),
                                    myLumzaUpload->recentPhoto().value_or(std::string()));
    }
    if (!item->uploadOK.value_or(false)) {
      myCounts.failed += 1;
      mySkippedCount += 1;
      if (mySkippedCount == 1) {
        const std::string reason = item->nonFatalError == eUploadFileUnreadable
                                       ? localized("ItemUnreadable")
                                       : statusText(static_cast<int32_t>(item->nonFatalError.value_or(0)));
        recordFailure("UploadFailedTitle", reason);
        // Named by the user's own file, not by the copy that went up in its place.
        const std::optional<std::string>& file = item->assetKey ? item->assetKey : item->imagePath;
        myRun.skippedFile = file ? Platform::lastPathComponent(*file) : std::string();
      }
    }
  }
  // The sheet: "finishing up" after the last item, else the count so far.
  if (done) {
    myRun.albumUploadedSuccessfully = true;
    enterPhase(OVExportPhase::Finishing, "last item done");
  } else {
    myProgressMessage->setStringValue(formatWithObjects(
        localized("ExportingCount"), {std::to_string(myCounts.finished + 1), std::to_string(myCounts.inBatch)}));
  }
}

// ---- The end of a batch ------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::logSkippedAndBytes() {
  if (mySkippedCount != 0) {
    myLog->logSpecialEvent(fmt::format("         SKIPPED picture count: {}", mySkippedCount));
    myLog->logSpecialEvent(fmt::format("         SKIP reason: {}", myErrorMessage));
  }
  if (myRun.originalsSentCount != 0) {
    myLog->logSpecialEvent(fmt::format("          sent from the original file: {}", myRun.originalsSentCount));
  }
  myLog->logSpecialEvent(fmt::format("Total bytes transferred: {}", myCounts.bytes));
}

void OrvaneGallery_iPhotoExporter::batchFinished() {
  const std::uint32_t processed = myCounts.finished;
  // The activity log: the items sent, the skipped ones and the bytes.
  myLog->logExportAction(OVLog::kExportFinished, processed >= mySkippedCount ? processed - mySkippedCount : 0);
  logSkippedAndBytes();
  // Skipped items: one alert (every item, several, or one), then nothing is left to show.
  if (mySkippedCount != 0) {
    if (mySkippedCount == myCounts.inBatch) {
      showModalAlert(myErrorTitle, myErrorMessage);
      myRun.albumUploadedSuccessfully = false;
    } else if (mySkippedCount > 1) {
      showModalAlert(localized("SkippedTitle"),
                     formatWithObjects(localized("SkippedMultiple"),
                                       {std::to_string(mySkippedCount), std::to_string(processed), myRun.skippedFile,
                                        myErrorMessage}));
    } else {
      showModalAlert(localized("SkippedTitle"),
                     formatWithObjects(localized("SkippedOne"), {myRun.skippedFile, myErrorMessage}));
    }
    myErrorTitle.clear();
    myErrorMessage.clear();
    myRun.skippedFile.clear();
    mySkippedCount = 0;
  }
  tellOfOriginalsSent();
  // The end of the export: the album's page, signing out, clean-up.
  doneWithAlbum();
}

std::optional<std::string> OrvaneGallery_iPhotoExporter::recentAlbumPage() const {
  if (!myLumzaUpload || !myGalleryAlbumArray) return std::nullopt;
  const std::string recent = myLumzaUpload->getRecentAlbumID();
  for (const OVAlbumRecord& album : *myGalleryAlbumArray) {
    const auto id = album.find("collectionid");
    if (id == album.end() || id->second != recent) continue;
    const auto url = album.find("click_url");
    if (url == album.end() || url->second.empty()) return std::nullopt;
    if (!isOpenableWebAddress(url->second)) {
      Logger::log(LogLevel::Error, "The album's address is not a web address");
      return std::nullopt;
    }
    return std::string(url->second);
  }
  return std::nullopt;
}

void OrvaneGallery_iPhotoExporter::doneWithAlbum() {
  // The album list as it is now (it holds the new album and its address).
  refreshAlbumList();
  // An expired session while reading it: the re-sign-in and the second reading run first.
  Platform::RunLoop& loop = Platform::RunLoop::current();
  while (myPhase == OVExportPhase::ReSigningIn) {
    loop.runFor(1.0, [this] { return myPhase != OVExportPhase::ReSigningIn; }, loop.currentMode());
  }
  if (!exportUnderWay()) return;  // stopped meanwhile
  enterPhase(OVExportPhase::Ending, "batch finished");
  myAlbumNewName->setStringValue("");
  myAlbumNewDescription->setStringValue("");

  auto endHostExport = [this] {
    myViewIsActivated = false;
    myExportMgr->cancelExportBeforeBeginning();
    enterPhase(OVExportPhase::Idle, "export ended");
  };
  // Nothing to show: sign out.
  if (!myRun.albumUploadedSuccessfully || !myViewCheckbox->state()) {
    performLogout();
    cleanupAfterAlbumUpload();
    endHostExport();
    return;
  }
  // The list could not be read: the session is forgotten, nothing is opened.
  if (myLumzaStatus != 0) {
    if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
    cleanupAfterAlbumUpload();
    endHostExport();
    return;
  }
  // The album's page, else the service's home page.
  std::string address = recentAlbumPage().value_or("");
  if (address.empty() && myLumzaUpload) {
    if (auto urls = myLumzaUpload->getURLStrings()) {
      if (auto home = urls->find(kHome_URLStringKey); home != urls->end()) address = home->second;
    }
  }
  if (!address.empty() && !isOpenableWebAddress(address)) {
    Logger::log(LogLevel::Error, "Not opening the service's home page: not a web address");
    address.clear();
  }
  if (!address.empty()) {
    myOpenedAddress = address;
    if (!Platform::UI::userInterface().openURL(address)) {
      Logger::logf(LogLevel::Warning, "could not open {}", address);
    }
  }
  // The session is left to the browser.
  if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
  cleanupAfterAlbumUpload();
  endHostExport();
}

// ---- Resuming and going on ---------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::readAlbumListAgain() {
  // The list is read again and the popup shows what it holds now.
  refreshAlbumList();
  if (myPhase == OVExportPhase::ReSigningIn) enterPhase(OVExportPhase::Finishing, "album list read again");
}

void OrvaneGallery_iPhotoExporter::performAlbumUpload() {
  if (!myLumzaUpload) return;
  (void)myLumzaUpload->setCallback(this);
  // The batch that the expired session interrupted goes on with the item that failed and those
  // after it, into the same album; nothing already sent is sent again.
  if (myRun.uploads && exportUnderWay() && !myLumzaUpload->postIsPending()) continueBatch();
}

OVUploadItemList OrvaneGallery_iPhotoExporter::itemsNotYetSent() const {
  OVUploadItemList rest;
  if (!myRun.uploads) return rest;
  for (const OVUploadItemRef& item : *myRun.uploads) {
    if (item && !item->uploadOK.has_value()) rest.push_back(item);
  }
  return rest;
}

void OrvaneGallery_iPhotoExporter::continueBatch() {
  OVUploadItemList rest = itemsNotYetSent();
  const std::string album = myLumzaUpload->getRecentAlbumID();
  std::optional<std::string> collection;
  if (!album.empty()) collection = album;
  else if (myRun.destinationCollection) collection = myRun.destinationCollection;
  handOverBatch(std::move(rest), collection);
}

void OrvaneGallery_iPhotoExporter::handOverBatch(OVUploadItemList items, const std::optional<std::string>& collection) {
  // A file that cannot be read when its turn comes costs that item only: it is counted as
  // skipped and the batch starts again with the next.
  while (!items.empty()) {
    (void)myLumzaUpload->setCallback(this);
    const int32_t result = collection ? myLumzaUpload->uploadMultipleImages(items, collection)
                                      : myLumzaUpload->createAlbum(myAlbumDict, items);
    if (result == 0) {
      enterPhase(OVExportPhase::Uploading, "batch handed over");
      return;
    }
    if (result != eUploadFileUnreadable) {
      Logger::logf(LogLevel::Error, "{} - Album upload failed {}", className(), result);
      recordFailure("UploadFailedTitle", statusText(result));
      myCancelExport(true);
      return;
    }
    markUnreadable(items.front());
    items.erase(items.begin());
  }
  // Nothing left to send: the batch ends here.
  finishWithoutUpload();
}

void OrvaneGallery_iPhotoExporter::markUnreadable(const OVUploadItemRef& item) {
  Logger::logf(LogLevel::Warning, "{} - cannot read {}; left out",
               className(), item->imagePath ? *item->imagePath : std::string("(no path)"));
  item->uploadOK = false;
  item->nonFatalError = eUploadFileUnreadable;
  item->imageSize = 0;
  const bool last = itemsNotYetSent().empty();
  itemFinished(item, last);
}

void OrvaneGallery_iPhotoExporter::skipUnreadableItemAndGoOn() {
  if (!exportUnderWay() || !myRun.uploads || !myLumzaUpload) return;
  OVUploadItemList rest = itemsNotYetSent();
  if (rest.empty()) return;
  markUnreadable(rest.front());
  continueBatch();
}

void OrvaneGallery_iPhotoExporter::finishWithoutUpload() {
  // Every item that was not sent has been counted; when none went up the batch-finished steps
  // show the first reason as a failure.
  myRun.albumUploadedSuccessfully = true;
  enterPhase(OVExportPhase::Finishing, "nothing left to send");
  batchFinished();
}

// ---- Stopping and cleaning up ------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::myProgressStopAction(Platform::UI::Control* sender) {
  (void)sender;
  myProgress.shouldCancel = true;
  myCancelExport(true);
}

bool OrvaneGallery_iPhotoExporter::abandonWait() {
  // The locator is asked by the panel's activation, outside the exporter's own waits.
  const bool locator = OrvaneGalleryServices::appServicesPluginManager().abandonServiceLocatorWait();
  if (!isWaiting()) return locator;
  Logger::log(LogLevel::Notice, "the wait for the service was given up");
  if (exportUnderWay()) {
    // As Stop: the request is cancelled without a report and the waits end (myCancelExport).
    myProgressStopAction(nullptr);
  } else if (myLumzaUpload && myLumzaUpload->postIsPending()) {
    (void)myLumzaUpload->cancelPostWithoutCallback();
  }
  myLumzaStatus = eUploadCancelled;
  mySyncModeRunLoopGoing = false;
  // Signed in for what was given up, or half-way: the session is forgotten, no sign-out is sent.
  if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
  return true;
}

void OrvaneGallery_iPhotoExporter::myCancelExport(bool alsoEndHostExport) {
  if (!exportUnderWay()) return;  // no export, or it has already ended
  enterPhase(OVExportPhase::Ending, "export stopped");
  // An enclosing wait ends at its next slice; a stop is a cancellation, never a failure.
  mySyncModeRunLoopGoing = false;
  myRun.albumUploadedSuccessfully = false;
  if (myLumzaStatus == 0) myLumzaStatus = eUploadCancelled;
  // The activity log: the items processed so far, the skipped ones and the bytes.
  myLog->logExportAction(OVLog::kExportCancelled, myCounts.finished);
  logSkippedAndBytes();
  // Clean up and forget the session (no sign-out request is sent).
  cleanupAfterAlbumUpload();
  if (myLumzaUpload) myLumzaUpload->setSessionID(std::nullopt);
  // Ending the host's export closes its window; without it the user may try again.
  if (alsoEndHostExport) {
    myViewIsActivated = false;
    myExportMgr->cancelExportBeforeBeginning();
  }
  enterPhase(OVExportPhase::Idle, "export ended");
}

void OrvaneGallery_iPhotoExporter::cleanupAfterAlbumUpload() {
  // The request in flight ends without a report.
  if (myLumzaUpload && myLumzaUpload->postIsPending()) (void)myLumzaUpload->cancelPostWithoutCallback();
  // Resumptions that have not run yet belong to this export.
  Platform::RunLoop& loop = Platform::RunLoop::current();
  for (Platform::TimerHandle handle : myScheduledPerforms) loop.cancelTimer(handle);
  myScheduledPerforms.clear();
  mySessionTimedOut = false;
  myStateToResume = ResumeAfterSignIn::Nothing;
  myReSignInsWithoutProgress = 0;
  // A batch that went up may have changed what the service locator answers.
  if (myRun.albumUploadedSuccessfully) OrvaneGalleryServices::appServicesPluginManager().serviceLocatorInfoNeedsUpdating();
  // The client no longer reports to this export, and its records go.
  if (myLumzaUpload && myLumzaUpload->callback() == this) (void)myLumzaUpload->setCallback(nullptr);
  myTaskAfterLogin = nullptr;
  myRun.uploads.reset();
  myRun.destinationCollection.reset();
  // The copies go, and so does the progress sheet.
  removeWorkingFolder();
  if (myProgressSheet->sheetParent()) Platform::UI::endSheet(*myProgressSheet, Platform::UI::kReturnCodeOK);
  myProgressSheet->orderOut();
  myProgressBar->stopAnimation();
  // The pending failure, shown once and as it stands.
  if (!myErrorTitle.empty()) {
    myLog->logSpecialEvent(fmt::format("{}: {}", myErrorTitle, myErrorMessage));
    showModalAlert(myErrorTitle, myErrorMessage);
    myErrorTitle.clear();
    myErrorMessage.clear();
  }
}
