// The settings panel: its controls, the saved choices it shows, the version string, what happens
// when the host shows and hides it, the new album's name choices from the host's albums (or its
// album database "AlbumData.xml"), the gallery album popup filled from the service, and the
// favorites controls. Names from the host are made valid UTF-8 before they are offered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OVAccountSheets.h"
#include "OVEnvironment.h"
#include "OVExporterText.h"
#include "OVFormatters.h"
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

void OrvaneGallery_iPhotoExporter::loadSettingsBox() {
  mySettingsBox = std::make_unique<OrvaneGalleryExportPluginBox>("mySettingsBox", this);
  mySettingsBox->setTitle(localized("PluginDescription"));
  auto& box = *mySettingsBox;
  auto bind = [this](Control& control, void (OrvaneGallery_iPhotoExporter::*action)(Control*)) {
    control.setAction([this, action](Control& sender) { (this->*action)(&sender); });
  };

  myVersionString = &box.add<Platform::UI::Button>("myVersionString");

  myAccountTextField = &box.add<Platform::UI::TextField>("myAccountTextField");
  myAccountTextField->setEditable(false);
  myAccountTextField->setPlaceholder(localized("NoAccountPlaceholder"));
  myAccountSetupType = &box.add<Platform::UI::Matrix>("myAccountSetupType", 2, 1);
  myAccountSetupType->cellAt(0, 0).title = localized("NewAccountChoice");
  myAccountSetupType->cellAt(1, 0).title = localized("ExistingAccountChoice");
  myAccountSetupButton = &box.add<Platform::UI::Button>("myAccountSetupButton");
  myAccountSetupButton->setTitle(localized("SetupAccountButton"));
  bind(*myAccountSetupButton, &OrvaneGallery_iPhotoExporter::mySetupAccountAction);

  myAlbumSource = &box.add<Platform::UI::Matrix>("myAlbumSource", 2, 1);
  myAlbumSource->cellAt(kNewAlbumRow, 0).title = localized("NewAlbumChoice");
  myAlbumSource->cellAt(kGalleryAlbumRow, 0).title = localized("GalleryAlbumChoice");
  bind(*myAlbumSource, &OrvaneGallery_iPhotoExporter::myAlbumSourceAction);
  myAlbumGalleryPopup = &box.add<Platform::UI::PopUpButton>("myAlbumGalleryPopup");
  myAlbumGalleryPopup->addItem(localized("ChooseGalleryAlbum"), kOVGalleryPopupPlaceholderTag);
  bind(*myAlbumGalleryPopup, &OrvaneGallery_iPhotoExporter::myGalleryPopupAction);
  myAlbumNewName = &box.add<Platform::UI::ComboBox>("myAlbumNewName");
  myAlbumNewName->setFormatter(std::make_shared<OVAlbumNameFormatter>());
  myAlbumNewName->setDelegate(this);
  myAlbumNewName->setPlaceholder(localized("NewAlbumNamePlaceholder"));
  bind(*myAlbumNewName, &OrvaneGallery_iPhotoExporter::myNewAlbumAction);
  myAlbumNewDescription = &box.add<Platform::UI::TextField>("myAlbumNewDescription");
  myAlbumNewDescription->setDelegate(this);
  myAlbumNewDescription->setPlaceholder(localized("NewAlbumDescriptionPlaceholder"));

  myFavoriteCheckbox = &box.add<Platform::UI::Checkbox>("myFavoriteCheckbox");
  myFavoriteCheckbox->setTitle(localized("TagFavoritesChoice"));
  bind(*myFavoriteCheckbox, &OrvaneGallery_iPhotoExporter::myTagPicturesAction);
  myRankingMatrix = &box.add<Platform::UI::Matrix>("myRankingMatrix", 1, kRankingCells);
  myRankingMatrix->setRadio(false);
  bind(*myRankingMatrix, &OrvaneGallery_iPhotoExporter::myRankingMatrixAction);
  myFavoritesExplanation = &box.add<Platform::UI::TextField>("myFavoritesExplanation");
  myFavoritesExplanation->setEditable(false);
  myFavoritesExplanation->setStringValue(localized("FavoritesExplanation"));

  myViewCheckbox = &box.add<Platform::UI::Checkbox>("myViewCheckbox");
  myViewCheckbox->setTitle(localized("ViewGalleryWhenDoneChoice"));

  // The gallery links of the panel (their actions are in the links' part of the class).
  auto& home = box.add<Platform::UI::Button>("myGalleryHomeLink");
  home.setTitle(localized("GalleryHomeLink"));
  bind(home, &OrvaneGallery_iPhotoExporter::myGalleryHomeLinkAction);
  auto& friends = box.add<Platform::UI::Button>("myFriendsAlbumsLink");
  friends.setTitle(localized("FriendsAlbumsLink"));
  bind(friends, &OrvaneGallery_iPhotoExporter::myFriendsAlbumsLinkAction);
  auto& projects = box.add<Platform::UI::Button>("mySavedProjectsLink");
  projects.setTitle(localized("SavedProjectsLink"));
  bind(projects, &OrvaneGallery_iPhotoExporter::mySavedProjectsLinkAction);
  myPromoButton = &box.add<Platform::UI::Button>("myPromoButton");
  myPromoButton->setTitle(localized("LatestOffersLink"));
  bind(*myPromoButton, &OrvaneGallery_iPhotoExporter::myLatestOffersLinkAction);

  myFirstView = myAccountSetupType;
  myLastView = myViewCheckbox;
}

// ---- Panel loaded ------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::awakeFromNib() {
  setVersionString();

  Platform::Preferences& prefs = preferences();
  const std::optional<std::string> account = prefs.getString(kOVGalleryUserAccountKey);
  if (account) myAccountTextField->setStringValue(*account);
  // The sheets' formatters and the remembered account, choice and password.
  myAccountSheets->awakeFromNib(account, prefs.getBool(kOVRememberGalleryPasswordKey).value_or(true));

  const bool ratingsSupported = myExportMgr->respondsTo(ExportMgrOperation::imageRankingAtIndex) ||
                                myExportMgr->respondsTo(ExportMgrOperation::imageRatingAtIndex);
  myFavoriteCheckbox->setState(prefs.getBool(kOVTagFavoritesKey).value_or(true) && ratingsSupported);
  if (!ratingsSupported) {
    myFavoriteCheckbox->setToolTip(localized("NeedIphotoUpgrade"));
    myFavoriteCheckbox->setEnabled(false);
  }

  // A saved rating outside the matrix's cells is as good as none.
  std::int64_t rating = prefs.getInteger(kOVMinFavoriteRatingKey).value_or(kDefaultMinFavoriteRating);
  if (rating < 0 || rating >= kRankingCells) {
    Logger::logf(Platform::LogLevel::Warning, "ignoring saved minimum favorite rating {}", rating);
    rating = kDefaultMinFavoriteRating;
  }
  setRanking(static_cast<int>(rating));
  myTagPicturesAction(nullptr);

  myViewCheckbox->setState(prefs.getBool(kOVViewGalleryWhenDoneKey).value_or(true));

  adjustButtonStates();

  myLumzaUpload = OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject();
}

void OrvaneGallery_iPhotoExporter::setVersionString() {
  const std::string version = myPluginBundle->infoString("CFBundleShortVersionString").value_or("");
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
  myVersionString->setTitle(title);
}

// ---- Shown and hidden --------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::viewWillBeActivated() {
  if (myViewIsActivated) return;
  myViewIsActivated = true;

  // The locator window comes up only when bringing the service information up to date takes
  // longer than two seconds.
  Platform::RunLoop& loop = Platform::RunLoop::current();
  std::weak_ptr<bool> alive = myPanelAlive;
  myShowServiceLocatorPerform = loop.performAfter(
      2.0,
      [this, alive] {
        if (alive.expired()) return;
        myShowServiceLocatorPerform = {};
        showServiceLocator();
      },
      {Platform::RunLoopMode::Default, Platform::RunLoopMode::ModalPanel});
  OrvaneGalleryServices::appServicesPluginManager().serviceLocatorInfoNeedsUpdating();
  if (myShowServiceLocatorPerform) loop.cancelTimer(myShowServiceLocatorPerform);
  myShowServiceLocatorPerform = {};
  if (serviceLocatorSession) {
    myServiceLocatorSpinner->stopAnimation();
    serviceLocatorSession->end();
    myServiceLocatorWindow->orderOut();
    serviceLocatorSession.reset();
  }

  myLog->logActivation();

  resetProgress();
  mySessionTimedOut = false;
  mySyncModeRunLoopGoing = false;
  myRun.albumUploadedSuccessfully = false;
  myTaskAfterLogin = nullptr;

  myPromoButton->setHidden(!(OVEnvironment::currentCountry() == "US" && OVEnvironment::currentLanguage() == "en"));

  myAlbumNewName->removeAllItems();
  if (myExportMgr->respondsTo(ExportMgrOperation::selectedAlbums)) {
    getSelectedIphotoAlbums();
  } else if (myExportMgr->respondsTo(ExportMgrOperation::albumNameAtIndex)) {
    getSelectedIphotoAlbumsByIndex();
  } else {
    getAllIphotoAlbums();
  }
  const std::size_t names = myAlbumNewName->numberOfItems();
  if (names > kMaxVisibleAlbumNames) {
    myAlbumNewName->setNumberOfVisibleItems(kMaxVisibleAlbumNames);
    myAlbumNewName->setHasVerticalScroller(true);
  } else {
    myAlbumNewName->setNumberOfVisibleItems(names);
    myAlbumNewName->setHasVerticalScroller(false);
  }
  if (myAlbumNewName->stringValue().empty()) {
    myAlbumNewName->setStringValue(" ");
    myAlbumNewName->setStringValue("");
  }

  OVSoftwareUpdateMgr updates(myPluginBundle);
  updates.softwareUpdateCheck(&myExportMgr->window());
}

void OrvaneGallery_iPhotoExporter::viewWillBeDeactivated() {
  myViewIsActivated = false;
  performLogout();
}

std::string OrvaneGallery_iPhotoExporter::name() {
  myViewIsActivated = false;
  return myPluginBundle->infoString("CFBundleExecutable").value_or("");
}

std::string OrvaneGallery_iPhotoExporter::description() const { return localized("PluginDescription"); }

// ---- Host album names ------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::getSelectedIphotoAlbums() {
  const std::string library = localized("Library");
  const std::string photoLibrary = localized("Photo Library");
  for (const std::string& album : myExportMgr->selectedAlbums()) {
    if (album == library || album == photoLibrary) {
      getAllIphotoAlbums();
      return;
    }
    myAlbumNewName->addItem(OVExporterText::validUtf8(album));
  }
}

void OrvaneGallery_iPhotoExporter::getSelectedIphotoAlbumsByIndex() {
  const std::vector<std::string> wholeLibrary = {localized("Library"),           localized("Events"),
                                                 localized("Photos"),            localized("Last Viewed Event"),
                                                 localized("Last Import"),       localized("Flagged")};
  const std::uint32_t count = myExportMgr->albumCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string> album = myExportMgr->albumNameAtIndex(i);
    if (!album) continue;
    for (const std::string& name : wholeLibrary) {
      if (*album == name) {
        getAllIphotoAlbums();
        return;
      }
    }
    myAlbumNewName->addItem(OVExporterText::validUtf8(*album));
  }
}

void OrvaneGallery_iPhotoExporter::getAllIphotoAlbums() {
  myAlbumNewName->removeAllItems();
  const std::string path = Platform::appendingPathComponent(myIphotoLibraryPath, "AlbumData.xml");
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
    myAlbumNewName->addItem(OVExporterText::validUtf8(*name));
  }
}

// ---- Gallery album list --------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::performGetAlbums() {
  if (!myGalleryAlbumArray) myGalleryAlbumArray = std::make_shared<OVAlbumList>();
  myGalleryAlbumArray->clear();
  if (!myLumzaUpload) return;
  (void)myLumzaUpload->setCallback(this);
  const int32_t status = myLumzaUpload->getAlbums(myGalleryAlbumArray, true);
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account getAlbums request failed: {}: {}", status,
                 statusText(status));
    return;
  }
  mySyncModeRunLoopGoing = true;
  waitInSyncMode();
  if (myLumzaStatus != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account getAlbums failed: {}: {}", myLumzaStatus,
                 statusText(myLumzaStatus));
  }
}

void OrvaneGallery_iPhotoExporter::refreshAlbumList() {
  myAlbumGalleryPopup->removeAllItems();
  if (myLumzaUpload && myLumzaUpload->loggedIn()) {
    performGetAlbums();
    // An expired session: the completion has scheduled a new sign-in and a second reading of the
    // list. Let them run, so that the popup below shows the list as read again (the second
    // reading may have filled the popup already; it is filled afresh from the same list).
    if (mySessionTimedOut && myStateToResume == ResumeAfterSignIn::AlbumList) {
      Platform::RunLoop& loop = Platform::RunLoop::current();
      while (!myScheduledPerforms.empty()) {
        loop.runFor(1.0, [this] { return myScheduledPerforms.empty(); }, loop.currentMode());
      }
      myAlbumGalleryPopup->removeAllItems();
    }
    // Outside an export a list that could not be read says why now (every new session expired).
    if (!myRun.uploads) showRecordedFailureNow();
    std::size_t inserted = 0;
    // A copy: the list is shared with the client, which may refill it.
    const OVAlbumList albums = myGalleryAlbumArray ? *myGalleryAlbumArray : OVAlbumList();
    for (const OVAlbumRecord& album : albums) {
      const std::optional<std::string_view> title = album.value(OVAlbumRecord::kTitle);
      if (!title) continue;
      if (myAlbumGalleryPopup->indexOfItemWithTitle(*title) >= 0) continue;
      myAlbumGalleryPopup->insertItem(std::string(*title), inserted);
      ++inserted;
    }
    if (inserted > 0) {
      myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = true;
      return;
    }
  }
  myAlbumGalleryPopup->removeAllItems();
  myAlbumGalleryPopup->addItem(localized("NotAvailable"));
  myAlbumGalleryPopup->selectItemAtIndex(0);
  myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = false;
}

void OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList(bool signIn) {
  myTaskAfterLogin = nullptr;
  if (signIn) {
    performLogin();
    // A sign-in that failed is shown now, not at the end of a later export.
    showRecordedFailureNow();
  }
  refreshAlbumList();
  // Only a list that was read may be picked from: without albums the row stays disabled and the
  // new-album row selected, so that an export never takes the "not available" item for an album.
  if (myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled) myAlbumSource->selectCellAt(kGalleryAlbumRow, 0);
}

// ---- Album source controls ---------------------------------------------------------------

namespace {
bool holdsPlaceholder(const Platform::UI::PopUpButton& popup) {
  return popup.indexOfItemWithTag(kOVGalleryPopupPlaceholderTag) >= 0;
}
}  // namespace

void OrvaneGallery_iPhotoExporter::myAlbumSourceAction(Control* sender) {
  (void)sender;
  if (myAlbumSource->selectedRow() != kGalleryAlbumRow || !holdsPlaceholder(*myAlbumGalleryPopup)) return;
  if (!existingAccountIncomplete()) {
    resumeGalleryAlbumList(true);
  } else {
    myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList;
    mySetupAccountAction(nullptr);
  }
}

void OrvaneGallery_iPhotoExporter::myGalleryPopupAction(Control* sender) {
  (void)sender;
  if (myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled && holdsPlaceholder(*myAlbumGalleryPopup)) {
    if (!existingAccountIncomplete()) {
      resumeGalleryAlbumList(true);
    } else {
      myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList;
      mySetupAccountAction(nullptr);
    }
    return;
  }
  // A disabled row stands for a list without albums: its "not available" item is no album.
  if (myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled) myAlbumSource->selectCellAt(kGalleryAlbumRow, 0);
}

void OrvaneGallery_iPhotoExporter::myNewAlbumAction(Control* sender) {
  (void)sender;
  if (myAlbumSource->cellAt(kNewAlbumRow, 0).enabled) myAlbumSource->selectCellAt(kNewAlbumRow, 0);
}

// ---- Favorites controls --------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::myTagPicturesAction(Control* sender) {
  (void)sender;
  const bool on = myFavoriteCheckbox->state();
  myRankingMatrix->setEnabled(on);
  myFavoritesExplanation->setTextColor(on ? Platform::UI::TextColor::Black : Platform::UI::TextColor::Gray);
}

void OrvaneGallery_iPhotoExporter::myRankingMatrixAction(Control* sender) {
  (void)sender;
  setRanking(static_cast<int>(myRankingMatrix->selectedColumn()));
}

int OrvaneGallery_iPhotoExporter::ranking() const { return static_cast<int>(myRankingMatrix->selectedColumn()); }

void OrvaneGallery_iPhotoExporter::setRanking(int r) {
  for (int c = kRankingCells - 1; c >= 0; --c) {
    myRankingMatrix->cellAt(0, static_cast<std::size_t>(c)).state = r > c;
  }
  if (r >= 0) myRankingMatrix->selectCellAt(0, static_cast<std::size_t>(r));
}

// ---- Text-field delegate ---------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::controlTextDidChange(Platform::UI::TextField& field) {
  if (&field == myAlbumNewName || &field == myAlbumNewDescription) {
    myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  } else {
    (void)myAccountSheets->textDidChange(field);
  }
}
