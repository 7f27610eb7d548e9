// The settings panel's controller: the panel's controls, the saved choices it shows, the version
// string, what happens when the host shows and hides it, the new album's name choices from the
// host's albums (or its album database "AlbumData.xml"), the gallery album popup filled from the
// service, and the favorites controls. Names from the host are made valid UTF-8 before they are
// offered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OVAccountSheets.h"
#include "OVPanelController.h"
#include "OVEnvironment.h"
#include "OVExporterText.h"
#include "OVFormatters.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVSoftwareUpdate.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"

using Platform::Logger;
using Platform::UI::Control;

namespace {

// Rows of the album source and of the account setup type.
constexpr std::size_t kNewAlbumRow = 0;
constexpr std::size_t kGalleryAlbumRow = 1;
// Number of cells of the ranking matrix (ratings 0 to 5).
constexpr int kRankingCells = 6;
constexpr int kDefaultMinFavoriteRating = 4;
// The name box shows at most this many choices at a time; beyond it, a scroller.
constexpr std::size_t kMaxVisibleAlbumNames = 15;
// "AlbumData.xml" is read whole; a library's database beyond this size is refused.
constexpr std::size_t kMaxAlbumDataBytes = Platform::kMaxPlistBytes;

Platform::Preferences& preferences() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

}  // namespace

// ---- Loading ---------------------------------------------------------------------------------

void OVPanelController::load() {
  ex_.mySettingsBox = std::make_unique<OrvaneGalleryExportPluginBox>("mySettingsBox", &ex_);
  ex_.mySettingsBox->setTitle(ex_.localized("PluginDescription"));
  auto& box = *ex_.mySettingsBox;
  OrvaneGallery_iPhotoExporter* exporter = &ex_;
  auto bind = [exporter](Control& control, void (OrvaneGallery_iPhotoExporter::*action)(Control*)) {
    control.setAction([exporter, action](Control& sender) { (exporter->*action)(&sender); });
  };

  ex_.myVersionString = &box.add<Platform::UI::Button>("myVersionString");

  ex_.myAccountTextField = &box.add<Platform::UI::TextField>("myAccountTextField");
  ex_.myAccountTextField->setEditable(false);
  ex_.myAccountTextField->setPlaceholder(ex_.localized("NoAccountPlaceholder"));
  ex_.myAccountSetupType = &box.add<Platform::UI::Matrix>("myAccountSetupType", 2, 1);
  ex_.myAccountSetupType->cellAt(0, 0).title = ex_.localized("NewAccountChoice");
  ex_.myAccountSetupType->cellAt(1, 0).title = ex_.localized("ExistingAccountChoice");
  ex_.myAccountSetupButton = &box.add<Platform::UI::Button>("myAccountSetupButton");
  ex_.myAccountSetupButton->setTitle(ex_.localized("SetupAccountButton"));
  bind(*ex_.myAccountSetupButton, &OrvaneGallery_iPhotoExporter::mySetupAccountAction);

  ex_.myAlbumSource = &box.add<Platform::UI::Matrix>("myAlbumSource", 2, 1);
  ex_.myAlbumSource->cellAt(kNewAlbumRow, 0).title = ex_.localized("NewAlbumChoice");
  ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).title = ex_.localized("GalleryAlbumChoice");
  bind(*ex_.myAlbumSource, &OrvaneGallery_iPhotoExporter::myAlbumSourceAction);
  ex_.myAlbumGalleryPopup = &box.add<Platform::UI::PopUpButton>("myAlbumGalleryPopup");
  ex_.myAlbumGalleryPopup->addItem(ex_.localized("ChooseGalleryAlbum"), kOVGalleryPopupPlaceholderTag);
  bind(*ex_.myAlbumGalleryPopup, &OrvaneGallery_iPhotoExporter::myGalleryPopupAction);
  ex_.myAlbumNewName = &box.add<Platform::UI::ComboBox>("myAlbumNewName");
  ex_.myAlbumNewName->setFormatter(std::make_shared<OVAlbumNameFormatter>());
  ex_.myAlbumNewName->setDelegate(&ex_);
  ex_.myAlbumNewName->setPlaceholder(ex_.localized("NewAlbumNamePlaceholder"));
  bind(*ex_.myAlbumNewName, &OrvaneGallery_iPhotoExporter::myNewAlbumAction);
  ex_.myAlbumNewDescription = &box.add<Platform::UI::TextField>("myAlbumNewDescription");
  ex_.myAlbumNewDescription->setDelegate(&ex_);
  ex_.myAlbumNewDescription->setPlaceholder(ex_.localized("NewAlbumDescriptionPlaceholder"));

  ex_.myFavoriteCheckbox = &box.add<Platform::UI::Checkbox>("myFavoriteCheckbox");
  ex_.myFavoriteCheckbox->setTitle(ex_.localized("TagFavoritesChoice"));
  bind(*ex_.myFavoriteCheckbox, &OrvaneGallery_iPhotoExporter::myTagPicturesAction);
  ex_.myRankingMatrix = &box.add<Platform::UI::Matrix>("myRankingMatrix", 1, kRankingCells);
  ex_.myRankingMatrix->setRadio(false);
  bind(*ex_.myRankingMatrix, &OrvaneGallery_iPhotoExporter::myRankingMatrixAction);
  ex_.myFavoritesExplanation = &box.add<Platform::UI::TextField>("myFavoritesExplanation");
  ex_.myFavoritesExplanation->setEditable(false);
  ex_.myFavoritesExplanation->setStringValue(ex_.localized("FavoritesExplanation"));

  ex_.myViewCheckbox = &box.add<Platform::UI::Checkbox>("myViewCheckbox");
  ex_.myViewCheckbox->setTitle(ex_.localized("ViewGalleryWhenDoneChoice"));

  // The gallery links of the panel (their actions are in the links' part of the class).
  auto& home = box.add<Platform::UI::Button>("myGalleryHomeLink");
  home.setTitle(ex_.localized("GalleryHomeLink"));
  bind(home, &OrvaneGallery_iPhotoExporter::myGalleryHomeLinkAction);
  auto& friends = box.add<Platform::UI::Button>("myFriendsAlbumsLink");
  friends.setTitle(ex_.localized("FriendsAlbumsLink"));
  bind(friends, &OrvaneGallery_iPhotoExporter::myFriendsAlbumsLinkAction);
  auto& projects = box.add<Platform::UI::Button>("mySavedProjectsLink");
  projects.setTitle(ex_.localized("SavedProjectsLink"));
  bind(projects, &OrvaneGallery_iPhotoExporter::mySavedProjectsLinkAction);
  ex_.myPromoButton = &box.add<Platform::UI::Button>("myPromoButton");
  ex_.myPromoButton->setTitle(ex_.localized("LatestOffersLink"));
  bind(*ex_.myPromoButton, &OrvaneGallery_iPhotoExporter::myLatestOffersLinkAction);

  ex_.myFirstView = ex_.myAccountSetupType;
  ex_.myLastView = ex_.myViewCheckbox;
}

// ---- Panel loaded ------------------------------------------------------------------------------

void OVPanelController::awakeFromNib() {
  ex_.setVersionString();

  Platform::Preferences& prefs = preferences();
  const std::optional<std::string> account = prefs.getString(kOVGalleryUserAccountKey);
  if (account) ex_.myAccountTextField->setStringValue(*account);
  // The sheets' formatters and the remembered account, choice and password.
  ex_.myAccountSheets->awakeFromNib(account, prefs.getBool(kOVRememberGalleryPasswordKey).value_or(true));

  const bool ratingsSupported = ex_.myExportMgr->respondsTo(ExportMgrOperation::imageRankingAtIndex) ||
                                ex_.myExportMgr->respondsTo(ExportMgrOperation::imageRatingAtIndex);
  ex_.myFavoriteCheckbox->setState(prefs.getBool(kOVTagFavoritesKey).value_or(true) && ratingsSupported);
  if (!ratingsSupported) {
    ex_.myFavoriteCheckbox->setToolTip(ex_.localized("NeedIphotoUpgrade"));
    ex_.myFavoriteCheckbox->setEnabled(false);
  }

  // A saved rating outside the matrix's cells is as good as none.
  std::int64_t rating = prefs.getInteger(kOVMinFavoriteRatingKey).value_or(kDefaultMinFavoriteRating);
  if (rating < 0 || rating >= kRankingCells) {
    Logger::logf(Platform::LogLevel::Warning, "ignoring saved minimum favorite rating {}", rating);
    rating = kDefaultMinFavoriteRating;
  }
  ex_.setRanking(static_cast<int>(rating));
  ex_.myTagPicturesAction(nullptr);

  ex_.myViewCheckbox->setState(prefs.getBool(kOVViewGalleryWhenDoneKey).value_or(true));

  ex_.adjustButtonStates();

  ex_.myLumzaUpload = OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject();
}

void OVPanelController::setVersionString() {
  const std::string version = ex_.myPluginBundle->infoString("CFBundleShortVersionString").value_or("");
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = version.find('.', from);
    parts.push_back(version.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  std::string title = parts[0];
  if (parts.size() >= 2) title += "." + parts[1];
  if (parts.size() >= 3 && parts[2] != "0") title += "." + parts[2];
  ex_.myVersionString->setTitle(title);
}

// ---- Shown and hidden --------------------------------------------------------------------------

void OVPanelController::viewWillBeActivated() {
  if (ex_.myViewIsActivated) return;
  ex_.myViewIsActivated = true;

  // The locator window comes up only when bringing the service information up to date takes
  // longer than two seconds.
  Platform::RunLoop& loop = Platform::RunLoop::current();
  std::weak_ptr<bool> alive = ex_.myPanelAlive;
  ex_.myShowServiceLocatorPerform = loop.performAfter(
      2.0,
      [this, alive] {
        if (alive.expired()) return;
        ex_.myShowServiceLocatorPerform = {};
        ex_.showServiceLocator();
      },
      {Platform::RunLoopMode::Default, Platform::RunLoopMode::ModalPanel});
  OrvaneGalleryServices::appServicesPluginManager().serviceLocatorInfoNeedsUpdating();
  if (ex_.myShowServiceLocatorPerform) loop.cancelTimer(ex_.myShowServiceLocatorPerform);
  ex_.myShowServiceLocatorPerform = {};
  if (ex_.serviceLocatorSession) {
    ex_.myServiceLocatorSpinner->stopAnimation();
    ex_.serviceLocatorSession->end();
    ex_.myServiceLocatorWindow->orderOut();
    ex_.serviceLocatorSession.reset();
  }

  ex_.myLog->logActivation();

  ex_.resetProgress();
  ex_.mySessionTimedOut = false;
  ex_.mySyncModeRunLoopGoing = false;
  ex_.myRun.albumUploadedSuccessfully = false;
  ex_.myTaskAfterLogin = nullptr;

  ex_.myPromoButton->setHidden(!(OVEnvironment::currentCountry() == "US" && OVEnvironment::currentLanguage() == "en"));

  ex_.myAlbumNewName->removeAllItems();
  if (ex_.myExportMgr->respondsTo(ExportMgrOperation::selectedAlbums)) {
    ex_.getSelectedIphotoAlbums();
  } else if (ex_.myExportMgr->respondsTo(ExportMgrOperation::albumNameAtIndex)) {
    ex_.getSelectedIphotoAlbumsByIndex();
  } else {
    ex_.getAllIphotoAlbums();
  }
  const std::size_t names = ex_.myAlbumNewName->numberOfItems();
  if (names > kMaxVisibleAlbumNames) {
    ex_.myAlbumNewName->setNumberOfVisibleItems(kMaxVisibleAlbumNames);
    ex_.myAlbumNewName->setHasVerticalScroller(true);
  } else {
    ex_.myAlbumNewName->setNumberOfVisibleItems(names);
    ex_.myAlbumNewName->setHasVerticalScroller(false);
  }
  if (ex_.myAlbumNewName->stringValue().empty()) {
    ex_.myAlbumNewName->setStringValue(" ");
    ex_.myAlbumNewName->setStringValue("");
  }

  OVSoftwareUpdateMgr updates(ex_.myPluginBundle);
  updates.softwareUpdateCheck(&ex_.myExportMgr->window());
}

void OVPanelController::viewWillBeDeactivated() {
  ex_.myViewIsActivated = false;
  ex_.performLogout();
}



// ---- Host album names ------------------------------------------------------------------------

void OVPanelController::getSelectedIphotoAlbums() {
  const std::string library = ex_.localized("Library");
  const std::string photoLibrary = ex_.localized("Photo Library");
  for (const std::string& album : ex_.myExportMgr->selectedAlbums()) {
    if (album == library || album == photoLibrary) {
      ex_.getAllIphotoAlbums();
      return;
    }
    ex_.myAlbumNewName->addItem(OVExporterText::validUtf8(album));
  }
}

void OVPanelController::getSelectedIphotoAlbumsByIndex() {
  const std::vector<std::string> wholeLibrary = {ex_.localized("Library"),           ex_.localized("Events"),
                                                 ex_.localized("Photos"),            ex_.localized("Last Viewed Event"),
                                                 ex_.localized("Last Import"),       ex_.localized("Flagged")};
  const std::uint32_t count = ex_.myExportMgr->albumCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string> album = ex_.myExportMgr->albumNameAtIndex(i);
    if (!album) continue;
    for (const std::string& name : wholeLibrary) {
      if (*album == name) {
        ex_.getAllIphotoAlbums();
        return;
      }
    }
    ex_.myAlbumNewName->addItem(OVExporterText::validUtf8(*album));
  }
}

void OVPanelController::getAllIphotoAlbums() {
  ex_.myAlbumNewName->removeAllItems();
  const std::string path = Platform::appendingPathComponent(ex_.myIphotoLibraryPath, "AlbumData.xml");
  const Platform::Result<std::uint64_t> size = Platform::fileSize(path, Platform::FinalLink::Followed);
  if (!size && size.status().code() == Platform::StatusCode::NotFound) {
    Logger::logf(Platform::LogLevel::Notice, "file does not exist: {}", path);
    return;
  }
  Platform::Result<Platform::Bytes> bytes = Platform::readFile(path, kMaxAlbumDataBytes);
  Platform::Result<Platform::Plist> parsed =
      bytes ? Platform::Plist::parse(std::span<const std::uint8_t>(bytes->data(), bytes->size()))
            : Platform::Result<Platform::Plist>(bytes.status());
  if (!parsed || !parsed->isDictionary()) {
    Logger::log(Platform::LogLevel::Notice, "albumDataDict does not exist");
    if (!parsed) Logger::logf(Platform::LogLevel::Notice, "{}: {}", path, parsed.status().message());
    return;
  }
  const Platform::Plist albums = parsed->get("List of Albums");
  if (!albums.isArray()) {
    Logger::log(Platform::LogLevel::Notice, "albumListArray does not exist");
    return;
  }
  for (std::size_t i = 0; i < albums.size(); ++i) {
    const Platform::Plist album = albums.at(i);
    if (album.contains("Master")) continue;
    if (album.contains("Album Type") && album.get("Album Type").asString() != std::optional<std::string>("Regular")) {
      continue;
    }
    const std::optional<std::string> name = album.get("AlbumName").asString();
    if (!name) continue;
    ex_.myAlbumNewName->addItem(OVExporterText::validUtf8(*name));
  }
}

// ---- Gallery album list --------------------------------------------------------------------

void OVPanelController::performGetAlbums() {
  if (!ex_.myGalleryAlbumArray) ex_.myGalleryAlbumArray = std::make_shared<OVAlbumList>();
  ex_.myGalleryAlbumArray->clear();
  if (!ex_.myLumzaUpload) return;
  (void)ex_.myLumzaUpload->setCallback(&ex_);
  const int32_t status = ex_.myLumzaUpload->getAlbums(ex_.myGalleryAlbumArray, true);
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account getAlbums request failed: {}: {}", status,
                 ex_.statusText(status));
    return;
  }
  ex_.mySyncModeRunLoopGoing = true;
  ex_.waitInSyncMode();
  // Given up by the user (abandonWait): the list stays empty, and that is no failure.
  if (ex_.myLumzaStatus != 0 && ex_.myLumzaStatus != eUploadCancelled) {
    Logger::logf(Platform::LogLevel::Error, "Online account getAlbums failed: {}: {}", ex_.myLumzaStatus,
                 ex_.statusText(ex_.myLumzaStatus));
  }
}

void OVPanelController::refreshAlbumList() {
  ex_.myAlbumGalleryPopup->removeAllItems();
  if (ex_.myLumzaUpload && ex_.myLumzaUpload->loggedIn()) {
    ex_.performGetAlbums();
    // An expired session: the completion has scheduled a new sign-in and a second reading of the
    // list. Let them run, so that the popup below shows the list as read again (the second
    // reading may have filled the popup already; it is filled afresh from the same list).
    if (ex_.mySessionTimedOut && ex_.myStateToResume == OrvaneGallery_iPhotoExporter::ResumeAfterSignIn::AlbumList) {
      Platform::RunLoop& loop = Platform::RunLoop::current();
      while (!ex_.myScheduledPerforms.empty()) {
        loop.runFor(1.0, [this] { return ex_.myScheduledPerforms.empty(); }, loop.currentMode());
      }
      ex_.myAlbumGalleryPopup->removeAllItems();
    }
    // Outside an export a list that could not be read says why now (every new session expired).
    if (!ex_.myRun.uploads) ex_.showRecordedFailureNow();
    std::size_t inserted = 0;
    // A copy: the list is shared with the client, which may refill it.
    const OVAlbumList albums = ex_.myGalleryAlbumArray ? *ex_.myGalleryAlbumArray : OVAlbumList();
    for (const OVAlbumRecord& album : albums) {
      const std::optional<std::string_view> title = album.value(OVAlbumRecord::kTitle);
      if (!title) continue;
      if (ex_.myAlbumGalleryPopup->indexOfItemWithTitle(*title) >= 0) continue;
      ex_.myAlbumGalleryPopup->insertItem(std::string(*title), inserted);
      ++inserted;
    }
    if (inserted > 0) {
      ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = true;
      return;
    }
  }
  ex_.myAlbumGalleryPopup->removeAllItems();
  ex_.myAlbumGalleryPopup->addItem(ex_.localized("NotAvailable"));
  ex_.myAlbumGalleryPopup->selectItemAtIndex(0);
  ex_.myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = false;
}

void OVPanelController::resumeGalleryAlbumList(bool signIn) {
  ex_.myTaskAfterLogin = nullptr;
  if (signIn) {
    ex_.performLogin();
    // A sign-in that failed is shown now, not at the end of a later export.
    ex_.showRecordedFailureNow();
  }
  ex_.refreshAlbumList();
  // Only a list that was read may be picked from: without albums the row stays disabled and the
  // new-album row selected, so that an export never takes the "not available" item for an album.
  if (ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled) ex_.myAlbumSource->selectCellAt(kGalleryAlbumRow, 0);
}

// ---- Album source controls ---------------------------------------------------------------

namespace {
bool holdsPlaceholder(const Platform::UI::PopUpButton& popup) {
  return popup.indexOfItemWithTag(kOVGalleryPopupPlaceholderTag) >= 0;
}
}  // namespace

void OVPanelController::myAlbumSourceAction(Control* sender) {
  (void)sender;
  if (ex_.myAlbumSource->selectedRow() != kGalleryAlbumRow || !holdsPlaceholder(*ex_.myAlbumGalleryPopup)) return;
  if (!ex_.existingAccountIncomplete()) {
    ex_.resumeGalleryAlbumList(true);
  } else {
    ex_.myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList;
    ex_.mySetupAccountAction(nullptr);
  }
}

void OVPanelController::myGalleryPopupAction(Control* sender) {
  (void)sender;
  if (ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled && holdsPlaceholder(*ex_.myAlbumGalleryPopup)) {
    if (!ex_.existingAccountIncomplete()) {
      ex_.resumeGalleryAlbumList(true);
    } else {
      ex_.myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList;
      ex_.mySetupAccountAction(nullptr);
    }
    return;
  }
  // A disabled row stands for a list without albums: its "not available" item is no album.
  if (ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled) ex_.myAlbumSource->selectCellAt(kGalleryAlbumRow, 0);
}

void OVPanelController::myNewAlbumAction(Control* sender) {
  (void)sender;
  if (ex_.myAlbumSource->cellAt(kNewAlbumRow, 0).enabled) ex_.myAlbumSource->selectCellAt(kNewAlbumRow, 0);
}

// ---- Favorites controls --------------------------------------------------------------------

void OVPanelController::myTagPicturesAction(Control* sender) {
  (void)sender;
  const bool on = ex_.myFavoriteCheckbox->state();
  ex_.myRankingMatrix->setEnabled(on);
  ex_.myFavoritesExplanation->setTextColor(on ? Platform::UI::TextColor::Black : Platform::UI::TextColor::Gray);
}

void OVPanelController::myRankingMatrixAction(Control* sender) {
  (void)sender;
  ex_.setRanking(static_cast<int>(ex_.myRankingMatrix->selectedColumn()));
}



// ---- Text-field delegate ---------------------------------------------------------------------

void OVPanelController::textDidChange(Platform::UI::TextField& field) {
  if (&field == ex_.myAlbumNewName || &field == ex_.myAlbumNewDescription) {
    ex_.myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  } else {
    (void)ex_.myAccountSheets->textDidChange(field);
  }
}
