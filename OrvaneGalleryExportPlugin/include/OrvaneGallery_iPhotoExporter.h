// OrvaneGallery_iPhotoExporter: the export destination the photo manager drives.
//
// One exporter per export window. The host creates it with its ExportMgr, shows and hides its
// settings panel (settingsView), and calls startExport() when the user presses Export. The exporter
// signs the user in (directly, or through the account sheets), prepares the selected items (turned
// copies, conversions to JPEG, movies within the size limit), uploads them as one batch through the
// shared protocol client, follows the batch through the client's callbacks, reports skipped items
// and failures, writes the activity log, cleans up and optionally opens the album's page.
//
// The panel, the account sheets, the progress sheet and the service-locator window are models
// (Platform/UI/Controls.h) that the exporter creates in loadPanel(); every control carries the name
// of its field as identifier ("myAccountTextField", "myExistingAccountSheetPassword", ...), so a
// host can find, show and operate them. Sheets are attached to the host's export window.
//
// Waiting: where the exporter needs a request's outcome before going on, it runs the run loop in
// one-second slices until completeOperation() has cleared mySyncModeRunLoopGoing (sync mode).
// Waits nest; completions, timers, sheet actions and Stop are delivered inside them, and so is a
// host's abandonWait(), which ends them at once.
//
// Ownership: the ExportMgr, the plug-in bundle and the protocol client are referenced, not owned.
// The exporter owns its windows, its activity log, its album and upload lists and its texts.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExportMgr.h"
#include "OVExportPhase.h"
#include "OVLog.h"
#include "OVLumzaCallbackHandler.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"

namespace Platform {
class Bundle;
}  // namespace Platform
class OVAccountSheets;
class OVPanelController;
class OVLumzaUpload;
class OVWorkingFolder;
class OrvaneGallery_iPhotoExporter;

// Preference keys of the panel and the export (application kOVGalleryApplicationID).
inline constexpr const char* kOVGalleryUserAccountKey = "OVGalleryUserAccountKey";
inline constexpr const char* kOVRememberGalleryPasswordKey = "OVRememberGalleryPasswordKey";
inline constexpr const char* kOVTagFavoritesKey = "OVTagFavoritesKey";
inline constexpr const char* kOVMinFavoriteRatingKey = "OVMinFavoriteRatingKey";
inline constexpr const char* kOVViewGalleryWhenDoneKey = "OVViewGalleryWhenDoneKey";
// Secret Service item of the remembered password (service name; account = the e-mail address).
inline constexpr const char* kOVGalleryPasswordService = "com.orvane.GalleryExport.GalleryPassword";
// The working folder inside the user's temporary folder.
inline constexpr const char* kOVWorkingFolderName = "OVGallery";
// Tag of the gallery popup's placeholder item, present until the album list was first read.
inline constexpr std::int64_t kOVGalleryPopupPlaceholderTag = 999;
// Return codes of the account sheets.
inline constexpr int kOVSheetSignedIn = 101;
inline constexpr int kOVSheetCancelled = 100;
// Movie size limit when the client configuration gives none.
inline constexpr std::uint64_t kOVDefaultMaxMovieSize = 15000000;
// Identifier of the progress sheet's Stop button (its action is myProgressStopAction).
inline constexpr const char* kOVProgressStopButton = "myProgressStopButton";

// The record the exporter hands to the host (only shouldCancel is acted on).
struct ExportPluginProgress {
  std::uint32_t currentItem = 0;
  std::uint32_t totalItems = 0;
  std::optional<std::string> message;
  bool indeterminateProgress = true;
  bool shouldCancel = false;
  bool shouldStop = false;
};

// What the host calls on an export destination.
class ExportPluginProtocol {
 public:
  virtual ~ExportPluginProtocol() = default;
  virtual Platform::UI::Window& settingsView() = 0;
  virtual Platform::UI::Control* firstView() = 0;
  virtual Platform::UI::Control* lastView() = 0;
  virtual void viewWillBeActivated() = 0;
  virtual void viewWillBeDeactivated() = 0;
  virtual void startExport(const std::string& path) = 0;
  virtual void clickExport() = 0;
  virtual void performExport(const std::string& path) = 0;
  virtual void cancelExport() = 0;
  virtual void lockProgress() = 0;
  virtual void unlockProgress() = 0;
  virtual ExportPluginProgress* progress() = 0;
  virtual bool handlesMovieFiles() const = 0;
  virtual std::string requiredFileType() const = 0;
  virtual bool wantsDestinationPrompt() const = 0;
  virtual bool treatSingleSelectionDifferently() const = 0;
  virtual bool validateUserCreatedPath(const std::string& path) const = 0;
  virtual std::string defaultDirectory() const = 0;
  virtual std::string defaultFileName() const = 0;
  virtual std::string getDestinationPath() const = 0;
  virtual std::string name() = 0;
  virtual std::string description() const = 0;
};

// The settings panel: a box view that knows its exporter and handles no key equivalents.
class OrvaneGalleryExportPluginBox : public Platform::UI::Window {
 public:
  OrvaneGalleryExportPluginBox(std::string identifier, OrvaneGallery_iPhotoExporter* plugin)
      : Window(std::move(identifier)), mPlugin(plugin) {}
  bool performKeyEquivalent(const std::string& key) const { (void)key; return false; }
  OrvaneGallery_iPhotoExporter* plugin() const { return mPlugin; }

 private:
  OrvaneGallery_iPhotoExporter* mPlugin;
};

class OrvaneGallery_iPhotoExporter : public ExportPluginProtocol,
                                     public OVLumzaCallbackHandler,
                                     public Platform::UI::TextFieldDelegate {
 public:
  // initWithExportImageObj: `exportMgr` is the host's (not owned, must outlive the exporter);
  // `bundle` the plug-in bundle (null: Platform::Bundle::main()). Creates the panel and the sheets
  // (loadPanel) and runs awakeFromNib.
  explicit OrvaneGallery_iPhotoExporter(ExportMgr* exportMgr, const Platform::Bundle* bundle = nullptr);
  ~OrvaneGallery_iPhotoExporter() override;
  OrvaneGallery_iPhotoExporter(const OrvaneGallery_iPhotoExporter&) = delete;
  OrvaneGallery_iPhotoExporter& operator=(const OrvaneGallery_iPhotoExporter&) = delete;

  // ---- Host interface ------------------------------------------------------------------------
  Platform::UI::Window& settingsView() override;
  Platform::UI::Control* firstView() override { return myFirstView; }
  Platform::UI::Control* lastView() override { return myLastView; }
  void viewWillBeActivated() override;
  void viewWillBeDeactivated() override;
  void startExport(const std::string& path) override;
  void clickExport() override {}
  void performExport(const std::string& path) override { (void)path; }
  void cancelExport() override {}
  void lockProgress() override {}
  void unlockProgress() override {}
  ExportPluginProgress* progress() override;
  bool handlesMovieFiles() const override { return true; }
  std::string requiredFileType() const override { return ""; }
  bool wantsDestinationPrompt() const override { return false; }
  bool treatSingleSelectionDifferently() const override { return false; }
  bool validateUserCreatedPath(const std::string& path) const override { (void)path; return false; }
  std::string defaultDirectory() const override;
  std::string defaultFileName() const override { return "iPhotoExportToOrvaneGallery"; }
  std::string getDestinationPath() const override { return "/tmp/iPhotoExportToOrvaneGallery"; }
  std::string name() override;
  std::string description() const override;

  // ---- Callback protocol -----------------------------------------------------------------------
  void completeOperation(int32_t operation, int32_t status) override;
  bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& whichItem,
                       const OVUploadItemRef& nextItem) override;

  // ---- Text-field delegate -----------------------------------------------------------------
  void controlTextDidBeginEditing(Platform::UI::TextField& field) override { (void)field; }
  void controlTextDidChange(Platform::UI::TextField& field) override;

  // ---- Export session --------------------------------------------------------------------------
  void performLogin();
  void performLogout();
  void performUpload();
  void performAlbumUpload();
  void performGetAlbums();
  void resumeExport(bool signedIn);
  void myCancelExport(bool alsoEndHostExport);
  void myProgressStopAction(Platform::UI::Control* sender);
  void progressSheetDidEnd(Platform::UI::Window& sheet, int returnCode);
  void cleanupAfterAlbumUpload();
  void doneWithAlbum();

  // ---- Account setup -------------------------------------------------------------------------
  void mySetupAccountAction(Platform::UI::Control* sender);
  void myNewAccountSignin(Platform::UI::Control* sender);
  void myExistingAccountSignin(Platform::UI::Control* sender);
  void myNewAccountSheetClose(Platform::UI::Control* sender);
  void myExistingAccountSheetClose(Platform::UI::Control* sender);
  void setupAccountSheetDidEnd(Platform::UI::Window& sheet, int returnCode);
  bool createAccount();
  bool loginAnonymously();
  bool loginSynchronously();
  bool newAccountIncomplete() const;
  bool existingAccountIncomplete() const;
  void adjustButtonStates();
  static std::optional<std::string> passwordFromKeychainDefaultsForService(const std::string& service,
                                                                           const std::string& account);
  static bool setPassword(const std::optional<std::string>& password,
                          const std::string& toKeychainDefaultsForService, const std::string& forAccount);

  // ---- Settings panel --------------------------------------------------------------------------
  void awakeFromNib();
  void setVersionString();
  void myAlbumSourceAction(Platform::UI::Control* sender);
  void myNewAlbumAction(Platform::UI::Control* sender);
  void myGalleryPopupAction(Platform::UI::Control* sender);
  void myTagPicturesAction(Platform::UI::Control* sender);
  void myRankingMatrixAction(Platform::UI::Control* sender);
  void myTermsOfServiceAction(Platform::UI::Control* sender) { (void)sender; }
  int ranking() const;
  void setRanking(int r);
  void getSelectedIphotoAlbums();
  void getSelectedIphotoAlbumsByIndex();
  void getAllIphotoAlbums();
  void refreshAlbumList();
  void resumeGalleryAlbumList(bool signIn);

  // ---- Gallery links and the service-locator window ------------------------------------------
  void myGalleryHomeLinkAction(Platform::UI::Control* sender);
  void myFriendsAlbumsLinkAction(Platform::UI::Control* sender);
  void mySavedProjectsLinkAction(Platform::UI::Control* sender);
  void launchAtLink();
  void resumeGetUserURLs(bool signIn);
  void myViewTermsOfServiceAction(Platform::UI::Control* sender);
  void myGetPasswordAction(Platform::UI::Control* sender);
  void myLatestOffersLinkAction(Platform::UI::Control* sender);
  void showServiceLocator();

  // ---- For the host program and tests ------------------------------------------------------
  // The windows (the panel is settingsView()).
  Platform::UI::Window& newAccountSheet();
  Platform::UI::Window& existingAccountSheet();
  Platform::UI::Window& progressSheet() { return *myProgressSheet; }
  Platform::UI::Window& serviceLocatorWindow() { return *myServiceLocatorWindow; }
  // The working folder shared by the user's exports: kOVWorkingFolderName in the user's temporary
  // folder (empty when that is not known). Each export has a folder of its own inside it.
  static std::string workingFolderPath();
  // The folder of this exporter's export under way, where its copies are written; empty when
  // there is none (no export, or it could not be made).
  std::string exportFolderPath() const;
  std::uint64_t bytesUploaded() const { return myCounts.bytes; }
  std::uint32_t skippedCount() const { return mySkippedCount; }
  // The address opened at the end of the last export (none when nothing was opened).
  const std::optional<std::string>& openedAlbumAddress() const { return myOpenedAddress; }
  // The page of the album the last batch went into: the "click_url" of the record in the album
  // list (read again after the batch) whose "collectionid" is the client's most recent album id.
  // None when it is not listed, has no address, or the address is not a web page.
  std::optional<std::string> recentAlbumPage() const;
  // The last completed operation's status.
  int32_t lumzaStatus() const { return myLumzaStatus; }

  // ---- The export's phase ----------------------------------------------------------------------
  // Where the export stands (Idle between exports). Hosts follow it through an observer rather
  // than from the progress sheet's controls.
  OVExportPhase exportPhase() const { return myPhase; }
  // Adds an observer, told of every change of phase after the new phase's entry actions have run;
  // the answer removes it again. Observers may add or remove observers while being told.
  std::size_t addPhaseObserver(OVExportPhaseObserver observer);
  void removePhaseObserver(std::size_t id);
  // What the export under way (or the last one) has counted.
  const OVExportCounts& exportCounts() const { return myCounts; }

  // ---- Giving up a wait ------------------------------------------------------------------------
  // The user stops while the exporter waits on the service in one of its own sync-mode waits
  // (signing in, the client configuration, the album list, signing out) or while the service
  // locator is asked: the request under way is cancelled through the client (no report comes),
  // every wait of the exporter on the stack ends at its next pass, and the locator's walk asks no
  // further language. An export under way ends as its Stop button ends it (Ending, then Idle; a
  // cancellation, never a failure, and nothing counted as sent); outside an export the session is
  // forgotten without a sign-out, as after a Stop. A host calls it from whatever is delivered
  // inside the wait: a signal's wake-up watched on the run loop, a window's Stop or close.
  // Answers whether anything was being waited for (nothing changes otherwise).
  bool abandonWait();
  // The exporter is inside one of its sync-mode waits.
  bool isWaiting() const { return myWaitDepth > 0; }

 private:
  // The account sheets' controller works with the exporter's client, waits, texts and panel.
  friend class OVAccountSheets;
  // So does the settings panel's controller.
  friend class OVPanelController;
  using Task = void (OrvaneGallery_iPhotoExporter::*)(bool);

  // What the new sign-in after an expired session goes on with.
  enum class ResumeAfterSignIn {
    Nothing,          // no expired session is pending
    AccountCreation,  // account creation: not sent again (its failure is shown), nothing resumes
    AlbumUpload,      // the batch: the items not yet sent go on into the same album
    AlbumList,        // the album list: read again
  };

  // Creates the panel, the sheets and the windows with their controls and actions: the four
  // loaders below, then awakeFromNib().
  void loadPanel();
  void loadSettingsBox();
  void loadAccountSheets();
  void loadServiceLocatorWindow();
  void loadProgressSheet();
  // The one place where the phase changes: logs the change with `why`, runs the entry actions of
  // `next`, then tells the observers (nothing is logged or told when the phase stays).
  void enterPhase(OVExportPhase next, const char* why);
  // An export is under way: its phase is neither Idle nor Ending.
  bool exportUnderWay() const { return myPhase != OVExportPhase::Idle && myPhase != OVExportPhase::Ending; }
  // The export numbered `serial` is still the one under way. Code of an export that waits (in
  // sync mode, behind an alert) asks this when the wait is over: an export that was stopped
  // meanwhile, or followed by another, goes no further and reads nothing of the export's state.
  bool stillUnderWay(std::uint64_t serial) const { return serial == myExportSerial && exportUnderWay(); }
  OVExportPhase myPhase = OVExportPhase::Idle;
  // The state of the export under way: one value, reset as a whole when an export starts
  // (entering Checking) and once it has ended (entering Idle). Plain values only, replaced rather
  // than freed piecemeal: code of an ended export still on the stack (behind a wait or an alert)
  // finds an empty export, and stops on stillUnderWay before it does anything with it.
  struct ExportRun {
    // The export's upload records, filled by the batch preparation; none outside an export (what
    // runs outside one, such as the panel's album list, tells by this).
    std::optional<OVUploadItemList> uploads;
    // The collection id of an existing gallery album chosen for this export.
    std::optional<std::string> destinationCollection;
    // The client has reported the last item of the batch.
    bool albumUploadedSuccessfully = false;
    // The file of the first item that failed.
    std::string skippedFile;
    std::uint32_t movieCount = 0;
    // Pictures whose rotated or converted copy could not be written, sent from the original, and
    // the first one's file name.
    std::uint32_t originalsSentCount = 0;
    std::string originalsSentFile;
  };
  ExportRun myRun;
  // What the export under way or the last one did: reset when an export starts, kept after it.
  OVExportCounts myCounts;
  // Failed items not yet reported (the alert at the end of a batch empties it).
  std::uint32_t mySkippedCount = 0;
  std::optional<std::string> myOpenedAddress;
  // Counts the exports started (entering Checking); see stillUnderWay.
  std::uint64_t myExportSerial = 0;
  std::vector<std::pair<std::size_t, OVExportPhaseObserver>> myPhaseObservers;
  std::size_t myNextPhaseObserver = 1;
  // Runs the run loop in one-second slices while mySyncModeRunLoopGoing is set; myWaitDepth
  // counts the waits on the stack. A wait given up (abandonWait) leaves myLumzaStatus at
  // eUploadCancelled.
  void waitInSyncMode();
  int myWaitDepth = 0;
  // Performs `operation` on this object after 0.01 s, in the default and modal-panel modes.
  void schedule(void (OrvaneGallery_iPhotoExporter::*operation)());
  // Replaces the pending failure.
  void recordFailure(const std::string& titleKey, const std::string& message);
  std::string localized(const std::string& key) const;
  std::string statusText(int32_t status) const;
  void showAlertSheet(const std::string& titleKey, const std::string& messageKey);
  std::size_t showModalAlert(const std::string& title, const std::string& message,
                             std::vector<std::string> buttons = {}, std::size_t defaultButton = 0);
  void resetProgress();

  // ---- Fields --------------------------------------------------------------------------------
  // Windows, owned (the nib's objects).
  std::unique_ptr<OrvaneGalleryExportPluginBox> mySettingsBox;
  std::unique_ptr<OVAccountSheets> myAccountSheets;
  std::unique_ptr<OVPanelController> myPanel;
  std::unique_ptr<Platform::UI::Window> myServiceLocatorWindow;
  std::unique_ptr<Platform::UI::Window> myProgressSheet;

  // Controls, owned by their windows.
  Platform::UI::Control* myFirstView = nullptr;
  Platform::UI::Control* myLastView = nullptr;
  Platform::UI::Button* myVersionString = nullptr;
  Platform::UI::TextField* myAccountTextField = nullptr;
  Platform::UI::Matrix* myAccountSetupType = nullptr;
  Platform::UI::Button* myAccountSetupButton = nullptr;
  Platform::UI::Matrix* myAlbumSource = nullptr;
  Platform::UI::PopUpButton* myAlbumGalleryPopup = nullptr;
  Platform::UI::ComboBox* myAlbumNewName = nullptr;
  Platform::UI::TextField* myAlbumNewDescription = nullptr;
  Platform::UI::Checkbox* myFavoriteCheckbox = nullptr;
  Platform::UI::Matrix* myRankingMatrix = nullptr;
  Platform::UI::TextField* myFavoritesExplanation = nullptr;
  Platform::UI::Button* myPromoButton = nullptr;
  Platform::UI::Checkbox* myViewCheckbox = nullptr;

  Platform::UI::ProgressIndicator* myServiceLocatorSpinner = nullptr;
  Platform::UI::TextField* myProgressTitle = nullptr;
  Platform::UI::TextField* myProgressMessage = nullptr;
  Platform::UI::ProgressIndicator* myProgressBar = nullptr;

  const Platform::Bundle* myPluginBundle = nullptr;
  std::unique_ptr<Platform::UI::ModalSession> serviceLocatorSession;
  Platform::TimerHandle myShowServiceLocatorPerform;
  bool myViewIsActivated = false;
  bool mySyncModeRunLoopGoing = false;

  int32_t myLumzaStatus = 0;
  ExportPluginProgress myProgress;
  ExportMgr* myExportMgr = nullptr;
  std::string myIphotoLibraryPath;
  std::string myVersionOfiPhoto;
  std::string myErrorTitle;
  std::string myErrorMessage;
  OVLumzaUpload* myLumzaUpload = nullptr;
  Task myTaskAfterLogin = nullptr;
  OVAlbumListRef myGalleryAlbumArray;
  OVAlbumDetails myAlbumDict;
  bool mySessionTimedOut = false;
  ResumeAfterSignIn myStateToResume = ResumeAfterSignIn::Nothing;
  std::unique_ptr<OVLog> myLog;
  std::string myUserLinkKey;

  // ---- fe-core: session and batch helpers ----------------------------------------------------
  // A text of the host application's own table.
  std::string hostText(const std::string& key) const;
  // A new folder of this export inside the working folder, after the folders of exports that have
  // ended are removed; when it cannot be made, the host's "CantCreateFolder" alert, and the
  // export goes on from the original files.
  void prepareWorkingFolder();
  // Removes this export's folder with its contents (logged when that fails); the folders of other
  // exports are left alone.
  void removeWorkingFolder();
  std::unique_ptr<OVWorkingFolder> myWorkingFolder;
  // Delayed performs from schedule() that have not run yet (cancelled by the destructor).
  std::vector<Platform::TimerHandle> myScheduledPerforms;
  // Shows the progress sheet on the host's window (nothing when it is up already).
  void showProgressSheet();
  // A session-expired status: forget the session, sign in again later (reSignIn), then resume.
  // Each operation has three new sign-ins; an item sent or an album list read gives them again.
  void beginReSignIn(ResumeAfterSignIn stateToResume);
  // The new sign-in after an expired session; when it fails, an interrupted batch ends with the
  // failure shown, and outside an export (the panel's album list) the failure is shown at once.
  void reSignIn();
  std::uint32_t myReSignInsWithoutProgress = 0;
  // Counts one finished item (the batch's or one left out here) and advances the sheet.
  void itemFinished(const OVUploadItemRef& item, bool done);
  void logSkippedAndBytes();
  // The batch-finished steps, then doneWithAlbum.
  void batchFinished();
  // The records of this export that the client has not finished, in order.
  OVUploadItemList itemsNotYetSent() const;
  // Sends the records not yet finished into the album of this batch.
  void continueBatch();
  // Starts the batch with `items` (into `collection`, or a new album from myAlbumDict); a first
  // file that cannot be read is left out and the next one tried.
  void handOverBatch(OVUploadItemList items, const std::optional<std::string>& collection);
  void markUnreadable(const OVUploadItemRef& item);
  void skipUnreadableItemAndGoOn();
  void finishWithoutUpload();
  // After the re-sign-in that followed an expired album list: the list read again (refreshAlbumList).
  void readAlbumListAgain();
  // Batch preparation: one upload record for item `index`, none when it is left out.
  enum class ItemOutcome { Added, LeftOut, StopExport };
  ItemOutcome prepareItem(std::uint32_t index, std::uint64_t maxMovieSize, bool& movieAlertShown,
                          std::uint32_t& ignoredMovies);
  // At the end of a batch that sent something: an alert naming the pictures that went up from
  // their original files because their copies could not be made (nothing when there were none).
  void tellOfOriginalsSent();

  // ---- Settings panel, account sheets and links: helpers and fields ----------------------
  // Outside an export: the failure just recorded (if any) is written to the activity log and shown
  // now, then emptied, so that no later export shows it as its own.
  void showRecordedFailureNow();
  // The address under `key` in the client's URL dictionary; none when absent or empty.
  std::optional<std::string> serviceAddress(const char* key) const;
  // Expires when the exporter goes away: work queued on the run loop (the continuation after an
  // account sheet, the delayed service-locator window) then does nothing.
  std::shared_ptr<bool> myPanelAlive = std::make_shared<bool>(true);
};
