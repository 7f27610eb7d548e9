#include "ExportHost.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "FileExportMgr.h"
#include "HostUserInterface.h"
#include "OVEnvironment.h"
#include "OVLog.h"
#include "OVLumzaUpload.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "PhotoLibrary.h"
#include "Platform/Files.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Controls.h"
#include "Platform/Ascii.h"
#include "Platform/Bundle.h"
#include "ProgressDisplay.h"
#include "UploadRecord.h"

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

// Why a connection to `address` cannot be made (connection refused, no such host, timed out),
// or none when one can: a connection is opened and closed again, nothing is sent.
std::optional<std::string> whyNoConnection(const std::string& address) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(errors[0] ? errors : curl_easy_strerror(code));
    default:
      return std::nullopt;
  }
}

// Runs the loop until `done` holds, looking for a stop at every slice.
template <typename Done, typename OnStop>
void runUntil(Done done, OnStop onStop) {
  // The stop is handled once per call. After onStop the loop goes back to done(), since the stop
  // may already have ended the work. The predicate ignores a handled request; otherwise the flag,
  // which stays set, would end each slice at once and the wait would spin.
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
        progress_(err, run_.terminal && !run_.options.quiet),
        ui_(err, progress_, answers()),
        scopedUI_(ui_),
        mgr_(run_.items, [this](const std::string& m) { ui_.message(kPrefix + m); }) {
    mgr_.setAlbumNames(run_.albumNames);
  }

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
  bool readAlbumList();
  bool chooseExistingAlbum();
  int listAlbums();
  int dryRun();
  void note(const std::string& text) {
    if (!run_.options.quiet) ui_.message(kPrefix + text);
  }
  void openRecord();
  void leaveOutRecorded();
  UploadPlace placeFor(const std::string& collection) const;
  const std::optional<std::string>& sourceHash(std::uint32_t index);
  void acknowledged(std::uint32_t index, const std::optional<std::string>& sentPath, const std::string& collection,
                    const std::string& photoID);
  void recordNotKept(const std::string& why);
  std::string howToGoOn() const;
  void tellWhatCannotBeDone();
  void stop();
  void pressStop();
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
  // A stop came while an item was on its way: the stop is pressed once its reply is in.
  bool stopAfterReply_ = false;
  bool ambiguousAlbum_ = false;  // --existing-album names several albums: a bad option
  std::string chosenTitle_;      // the title of the album --existing-album names
  std::unique_ptr<UploadRecord> record_;
  bool recordWarned_ = false;
  std::vector<std::optional<std::optional<std::string>>> sourceHashes_;  // per item, once computed
  std::uint32_t acknowledged_ = 0;  // items the service said it stored
  std::uint32_t leftOutAsSent_ = 0;  // items already in the album, not sent again
  std::optional<std::string> collection_;  // where the acknowledged items went
};

// Choices asked for that this session cannot carry out: said once, at the start.
void Host::tellWhatCannotBeDone() {
  if (run_.options.rememberPassword.value_or(false) && !run_.options.dryRun && !run_.options.listAlbums) {
    const auto found = Platform::GenericPasswords::find(kOVGalleryPasswordService, run_.options.account.value_or(""));
    if (!found && found.status().code() == Platform::StatusCode::Unavailable) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      ui_.message(fmt::format("{}--remember-password: the password cannot be kept, as {}; it is used for this run only",
                              kPrefix,
                              bus && *bus ? "no Secret Service answers on the session bus"
                                          : "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (run_.options.view.value_or(false) && !(display && *display) && !(wayland && *wayland) && !run_.options.dryRun &&
      !run_.options.listAlbums) {
    ui_.message(fmt::format("{}--view: the album cannot be opened in a browser without a display (DISPLAY and "
                            "WAYLAND_DISPLAY are not set); its address is printed on standard output",
                            kPrefix));
  }
}

void Host::openRecord() {
  std::string why;
  const std::string path = UploadRecord::defaultPath();
  record_ = UploadRecord::open(path, &why);
  if (!record_) recordNotKept(fmt::format("{} cannot be opened ({})", printableName(path), why));
}

void Host::recordNotKept(const std::string& why) {
  if (recordWarned_) return;
  recordWarned_ = true;
  ui_.message(fmt::format("{}the record of what went up is not kept: {}; a later export into the album will send "
                          "these items again",
                          kPrefix, why));
}

UploadPlace Host::placeFor(const std::string& collection) const {
  UploadPlace place;
  if (client_) {
    if (const auto urls = client_->getURLStrings()) {
      if (const auto upload = urls->find(kPartnerUploadXMI_URLString); upload != urls->end()) place.service = upload->second;
    }
  }
  auto* address = exporter_->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetAddress");
  place.account = Platform::asciiLowercase(address && !address->stringValue().empty() ? address->stringValue()
                                                                                      : run_.options.account.value_or(""));
  place.collection = collection;
  return place;
}

const std::optional<std::string>& Host::sourceHash(std::uint32_t index) {
  sourceHashes_.resize(mgr_.items().size());
  auto& slot = sourceHashes_[index];
  if (!slot) slot = fileSha256(mgr_.items()[index].path, nullptr);
  return *slot;
}

void Host::acknowledged(std::uint32_t index, const std::optional<std::string>& sentPath, const std::string& collection,
                        const std::string& photoID) {
  ++acknowledged_;
  collection_ = collection;
  if (run_.options.verbose && index < mgr_.items().size()) {
    ui_.message(fmt::format("{}sent {} (photo {})", kPrefix, printableName(mgr_.items()[index].path),
                            printableName(photoID)));
  }
  if (!record_ || index >= mgr_.items().size()) return;
  const ExportItem& item = mgr_.items()[index];
  UploadEntry entry;
  std::string why;
  const std::optional<std::string> source = sourceHash(index);
  // What went on the wire: the prepared copy, or the user's file itself.
  const std::optional<std::string> sent = sentPath && *sentPath != item.path ? fileSha256(*sentPath, &why) : source;
  if (!source || !sent) {
    recordNotKept(fmt::format("{} could not be read again ({})", printableName(item.path), why));
    return;
  }
  entry.sourceHash = *source;
  entry.sentHash = *sent;
  entry.turn = recordTurn(mgr_.resolved(index));
  entry.photoID = photoID;
  entry.file = Platform::lastPathComponent(item.path);
  if (!record_->add(placeFor(collection), entry, &why)) recordNotKept(why);
}

void Host::leaveOutRecorded() {
  const std::optional<std::string> collection = mgr_.chosenCollection();
  if (run_.options.again || !record_ || !collection) return;
  const UploadPlace place = placeFor(*collection);
  std::vector<ExportItem> rest;
  std::vector<std::optional<std::optional<std::string>>> restHashes;
  for (std::uint32_t index = 0; index < mgr_.items().size(); ++index) {
    const std::optional<std::string> hash = sourceHash(index);
    std::string why;
    if (hash && record_->holds(place, *hash, recordTurn(mgr_.resolved(index)), &why)) {
      ++leftOutAsSent_;
      continue;
    }
    if (!why.empty()) recordNotKept(why);
    rest.push_back(mgr_.items()[index]);
    restHashes.emplace_back(hash);
  }
  if (leftOutAsSent_ == 0) return;
  mgr_.keepItems(std::move(rest));
  sourceHashes_ = std::move(restHashes);
  note(fmt::format("{} item{} already in this album {} left out (--again sends {} anyway)", leftOutAsSent_,
                   leftOutAsSent_ == 1 ? "" : "s", leftOutAsSent_ == 1 ? "was" : "were", leftOutAsSent_ == 1 ? "it" : "them"));
}

// The command that sends what is left, into the same album.
std::string Host::howToGoOn() const {
  const std::optional<std::string> collection = collection_ ? collection_ : mgr_.chosenCollection();
  if (!collection || collection->empty()) return fmt::format("{}to try again, run the same command again\n", kPrefix);
  const std::string instead = run_.options.albumName ? " in place of --album" : "";
  return fmt::format("{}to send the rest, run the same command again with --existing-album {}{}: the items already "
                     "in the album are left out\n",
                     kPrefix, printableName(*collection), instead);
}

// Tells whether waiting can end, during the album list as well as during the export. Without
// exportStarted_ an idle loop doesn't count as over, because nothing has been set going yet.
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
  if (progressSheet.sheetParent() && client_ && client_->postIsPending()) {
    // The service may already have stored the item being sent: its reply is waited for, so
    // that the item is counted and recorded, and no further item is sent.
    stopAfterReply_ = true;
    exporter_->progress()->shouldCancel = true;
    ui_.message(fmt::format("{}stopping once the service has answered for the item being sent (stop again to end at "
                            "once)",
                            kPrefix));
    return;
  }
  pressStop();
}

void Host::pressStop() {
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

// Returns false when an album text can't be entered, which execute() turns into the usage exit
// status. Options that weren't given leave their controls as they are.
bool Host::setControls() {
  Platform::UI::Window& panel = exporter_->settingsView();
  const HostOptions& o = run_.options;
  auto* favorites = panel.find<Platform::UI::Checkbox>("myFavoriteCheckbox");
  // setState() runs no action, so the exporter's handler is called by hand, and only on a real
  // change.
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
    // typeText() reports whether the text changed, so it also returns false when the field already
    // holds the wanted text. The comparison accepts that case: typing "Trip" over "Trip" is no
    // refusal.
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
  // With "first" in the address field and "second" as the account option, otherAccount is true and
  // the password field is emptied. With no account option, no new account and no password given,
  // the field keeps its content.
  if ((run_.password || otherAccount || o.newAccount) && password) password->setStringValue(std::string());
  if (o.newAccount && address) address->setStringValue(std::string());
  return true;
}

bool Host::readAlbumList() {
  Platform::UI::Window& panel = exporter_->settingsView();
  auto* source = panel.find<Platform::UI::Matrix>("myAlbumSource");
  if (!source) return false;
  // As a user picks the existing-album source: the exporter signs in (through the sheet when the
  // account is not complete) and reads the album list into the popup.
  exportStarted_ = true;  // the sheet may come and go
  if (!source->clickCell(1, 0)) exporter_->resumeGalleryAlbumList(true);
  runUntil([&] { return exportOver() || stopped_; }, [&] { stop(); });
  exportStarted_ = false;
  return !stopped_ && client_ && client_->loggedIn();
}

int Host::listAlbums() {
  if (!readAlbumList()) {
    exporter_->viewWillBeDeactivated();
    if (stopped_) return kExitInterrupted;
    return ui_.missingAnswer() ? kExitUsage : kExitFailed;
  }
  const OVAlbumListRef list = client_->getAlbumArray();
  for (const OVAlbumRecord& album : list ? *list : OVAlbumList()) {
    auto value = [&](const char* key) {
      const auto it = album.find(key);
      return it != album.end() ? printableName(it->second) : std::string();
    };
    out_ << value("title") << '\t' << value("photo_count") << '\t' << value("click_url") << '\n';
  }
  out_ << std::flush;
  exporter_->viewWillBeDeactivated();
  return kExitOK;
}

int Host::dryRun() {
  std::optional<UploadPlace> place;
  if (const auto collection = mgr_.chosenCollection(); collection && record_ && !run_.options.again) {
    place = placeFor(*collection);
  }
  std::uint32_t sending = 0;
  std::uint32_t leftOut = 0;
  for (std::uint32_t index = 0; index < mgr_.items().size(); ++index) {
    const ExportItem& item = mgr_.items()[index];
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(item.path, ec);
    const int turn = recordTurn(mgr_.resolved(index));
    const std::string turned = turnDescription(mgr_.resolved(index));
    const std::optional<std::string>& hash = sourceHash(index);
    std::string why;
    const bool there = place && hash && record_->holds(*place, *hash, turn, &why);
    there ? ++leftOut : ++sending;
    // What the preparation does with it: a picture in another format becomes a JPEG copy, and a
    // picture shown turned is turned (losslessly) into a copy; a movie goes as it is.
    std::string done = "as is";
    if (item.kind != MediaKind::Movie) {
      const bool converted = mgr_.getExtensionForImageFormat(mgr_.imageFormatAtIndex(index)) != "jpg";
      if (converted && turn != 0) done = "converted to JPEG, " + turned;
      else if (converted) done = "converted to JPEG";
      else if (turn != 0) done = turned;
    }
    out_ << (item.kind == MediaKind::Movie ? "movie" : "picture") << '\t' << done << '\t'
         << (ec ? std::string("?") : std::to_string(size)) << '\t'
         << (there ? "left out: already in the album" : !hash ? "unreadable" : "would be sent") << '\t'
         << printableName(item.path) << '\n';
  }
  out_ << std::flush;
  for (const std::string& text : run_.summaryNotes) note(text);
  note(fmt::format("dry run: {} item{} would be sent, {} left out as already in the album; nothing was sent", sending,
                   sending == 1 ? "" : "s", leftOut));
  exporter_->viewWillBeDeactivated();
  return kExitOK;
}

bool Host::chooseExistingAlbum() {
  Platform::UI::Window& panel = exporter_->settingsView();
  auto* source = panel.find<Platform::UI::Matrix>("myAlbumSource");
  auto* popup = panel.find<Platform::UI::PopUpButton>("myAlbumGalleryPopup");
  if (!source || !popup) return false;
  if (!readAlbumList()) return false;
  // The album named by its collection id, its address, else its title (which several albums may share).
  const std::string& wanted = *run_.options.existingAlbum;
  const OVAlbumListRef list = client_->getAlbumArray();
  const OVAlbumList albums = list ? *list : OVAlbumList();
  auto value = [](const OVAlbumRecord& album, const char* key) {
    const auto it = album.find(key);
    return it != album.end() ? std::string(it->second) : std::string();
  };
  std::vector<const OVAlbumRecord*> matches;
  for (const char* key : {"collectionid", "click_url", "title"}) {
    for (const OVAlbumRecord& album : albums) {
      if (!value(album, key).empty() && value(album, key) == wanted) matches.push_back(&album);
    }
    if (!matches.empty()) break;
  }
  if (matches.empty()) {
    std::string titles;
    for (const OVAlbumRecord& album : albums) {
      titles += fmt::format("{}\"{}\"", titles.empty() ? "" : ", ", printableName(value(album, "title")));
    }
    ui_.message(fmt::format("{}the account has no album titled \"{}\" (nor one of that address or collection id); {}",
                            kPrefix, printableName(wanted),
                            titles.empty() ? "it has no albums" : "its albums: " + titles));
    return false;
  }
  if (matches.size() > 1) {
    std::string addresses;
    for (const OVAlbumRecord* album : matches) {
      addresses += fmt::format("\n{}  {} (collection id {})", kPrefix, printableName(value(*album, "click_url")),
                               printableName(value(*album, "collectionid")));
    }
    ui_.message(fmt::format("{}{} albums are titled \"{}\": name the one to add to by its address or collection id "
                            "with --existing-album{}",
                            kPrefix, matches.size(), printableName(wanted), addresses));
    ambiguousAlbum_ = true;
    return false;
  }
  const OVAlbumRecord& album = *matches.front();
  const std::string sample = Platform::asciiLowercase(value(album, "sample"));
  if (sample == "1" || sample == "true" || sample == "yes") {
    ui_.message(fmt::format("{}the album \"{}\" is the account's sample album, which takes no uploads", kPrefix,
                            printableName(value(album, "title"))));
    return false;
  }
  const std::ptrdiff_t index = popup->indexOfItemWithTitle(value(album, "title"));
  if (index < 0 || popup->items()[static_cast<std::size_t>(index)].tag == kOVGalleryPopupPlaceholderTag) {
    ui_.message(fmt::format("{}the album \"{}\" cannot be chosen", kPrefix, printableName(value(album, "title"))));
    return false;
  }
  popup->selectItemAtIndex(index);
  source->selectCellAt(1, 0);
  mgr_.setChosenCollection(value(album, "collectionid"));
  chosenTitle_ = value(album, "title");
  return true;
}

int Host::execute() {
  progress_.setQuiet(run_.options.quiet);
  // "No service" when the service's address cannot even be reached: say that, and where.
  ui_.setAlertExplainer([this](const Platform::UI::Alert& alert) -> std::optional<std::string> {
    const Platform::Bundle& texts = Platform::Bundle::main();
    // The movie question comes at the first movie over the limit: it is named.
    if (alert.title == texts.localizedString("MaxVideoTitle") && mgr_.lastAsked() &&
        *mgr_.lastAsked() < mgr_.items().size()) {
      const std::string& path = mgr_.items()[*mgr_.lastAsked()].path;
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(path, ec);
      return fmt::format("{}: \"{}\"{} is the first: {}", alert.title, printableName(path),
                         ec ? std::string() : fmt::format(" ({} bytes)", size), alert.message);
    }
    if (alert.title != texts.localizedString("NoGalleryServiceTitle")) return std::nullopt;
    const std::optional<std::string> locator =
        OrvaneGalleryServices::appServicesPluginManager().lumzaServiceLocatorURLString();
    if (!locator) return std::nullopt;
    const std::optional<std::string> why = whyNoConnection(*locator);
    if (!why) return std::nullopt;
    return fmt::format("cannot connect to the gallery service at {} ({})", *locator, *why);
  });
  exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&mgr_);
  ui_.attach(exporter_.get());
  mgr_.setAckHook([this](std::uint32_t index, const std::optional<std::string>& sent, const std::string& collection,
                          const std::string& photo) { acknowledged(index, sent, collection, photo); });
  openRecord();
  mgr_.setItemHook([this] {
    if (stopRequested() && exporter_) {
      stopped_ = true;
      exporter_->progress()->shouldCancel = true;
    }
  });
  exporter_->viewWillBeActivated();
  client_ = OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject();
  tellWhatCannotBeDone();
  if (stopRequested()) stopped_ = true;
  if (!stopped_ && !setControls()) {
    exporter_->viewWillBeDeactivated();
    return kExitUsage;
  }
  if (!stopped_ && run_.options.listAlbums) return listAlbums();
  if (!stopped_ && run_.options.existingAlbum && !chooseExistingAlbum()) {
    exporter_->viewWillBeDeactivated();
    if (stopped_) return finish();
    return ui_.missingAnswer() || ambiguousAlbum_ ? kExitUsage : kExitFailed;
  }
  if (!stopped_ && run_.options.dryRun) return dryRun();
  if (!stopped_ && run_.options.existingAlbum) leaveOutRecorded();
  if (!stopped_ && mgr_.imageCount() == 0) {
    // Everything selected is in the album already.
    note("nothing is left to send");
    exporter_->viewWillBeDeactivated();
    progress_.end();
    return kExitOK;
  }
  if (!stopped_) {
    exportStarted_ = true;
    exporter_->startExport(exporter_->getDestinationPath());
    runUntil(
        [&] {
          if (stopAfterReply_ && !(client_ && client_->postIsPending())) {
            stopAfterReply_ = false;
            pressStop();
          }
          return exportOver();
        },
        [&] { stop(); });
  }
  return finish();
}

int Host::finish() {
  const std::uint32_t selected = mgr_.imageCount();
  // What the service said it stored, the item whose reply came with a stop among them.
  const std::uint32_t uploaded = exportStarted_ ? acknowledged_ : 0;
  const std::optional<std::string> address = exporter_ ? exporter_->recentAlbumPage() : std::nullopt;
  // Items went up, but into a collection that the account's album list does not hold (the
  // service's reply named another one): where they are cannot be told.
  std::optional<std::string> unknownCollection;
  // (After a stop into a new album the list was not read again: nothing can be told then.)
  if (uploaded > 0 && !address && client_ && !stopped_) {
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
  for (const std::string& text : run_.summaryNotes) note(text);

  const std::string album = run_.options.albumName.value_or(chosenTitle_.empty() ? run_.options.existingAlbum.value_or("")
                                                                                 : chosenTitle_);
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
         << howToGoOn() << std::flush;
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
  if (uploaded < selected && exportStarted_ && (uploaded > 0 || ui_.itemsProcessed() > 0)) {
    // Of a batch that went: every item that did not go up, by name (the first ten, then how many more).
    constexpr std::size_t kNamed = 10;
    std::vector<std::string> names;
    std::size_t more = 0;
    for (std::uint32_t index = 0; index < selected; ++index) {
      if (mgr_.acknowledged(index)) continue;
      if (names.size() < kNamed) {
        names.push_back(fmt::format("\"{}\"", printableName(mgr_.items()[index].path)));
      } else {
        ++more;
      }
    }
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    if (more > 0) list += fmt::format(" and {} more", more);
    if (!names.empty()) err_ << fmt::format("{}not uploaded: {}\n", kPrefix, list);
  }
  if (uploaded > 0) {
    err_ << fmt::format("{}{} of {} items were uploaded{}; the others were not\n", kPrefix, uploaded, selected, where)
         << howToGoOn();
  } else {
    err_ << fmt::format("{}nothing was uploaded ({} item{} selected)\n", kPrefix, selected, selected == 1 ? "" : "s");
  }
  err_ << std::flush;
  return ui_.missingAnswer() ? kExitUsage : kExitFailed;
}

}  // namespace

// Only stores the flag, so the caller neither waits nor touches the exporter; the cancelling
// happens on the thread that runs the loop.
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
