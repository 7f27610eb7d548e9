/*
 * Carries one export through from saved choices to exit status: it obtains the shared service
 * client, signs in, builds a batch of upload records and sends it to a new or an existing album.
 * run() drives the steps, and each request follows one pattern: make this session the client's
 * callback, send, set waiting_, and turn the run loop until completeOperation() stores lastStatus_
 * and clears waiting_. A stop flag shared by the whole process ends waits and loops early.
 * Per-item results come in through progressPercent(), whose counters finish() and stopped() turn
 * into the report.
 */
#include "ExportSession.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "OVEnvironment.h"
#include "OVLog.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OrvaneGalleryServices.h"
#include "Platform/Ascii.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"

namespace gallery_export {

namespace {

// Process-wide and atomic, because a signal handler sets it without knowing the session. run()
// clears it first, so it speaks for the current run.
std::atomic<bool> gStopRequested{false};

// The limit the exporter falls back to when the client configuration says nothing.
constexpr std::uint64_t kDefaultMaxMovieBytes = 15000000;

Platform::Preferences& preferences() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

// Judges by the extension alone, and the answer only decides whether prepareBatch() prints a note;
// the file is sent either way.
bool isJPEGPath(const std::string& path) {
  const std::string ext = Platform::pathExtension(path);
  return Platform::equalsIgnoringAsciiCase(ext, "jpg") || Platform::equalsIgnoringAsciiCase(ext, "jpeg") ||
         Platform::equalsIgnoringAsciiCase(ext, "jpe");
}

// The photo manager's rotation as the exporter turns it: the negated value rounded half away
// from zero.
int exporterDegrees(double rotation) {
  // For example 89.6 becomes trunc(90.1) = 90 and returns -90, -2.5 becomes trunc(-3.0) = -3 and
  // returns 3, and 0.4 returns 0.
  return static_cast<int>(-(rotation >= 0 ? std::trunc(rotation + 0.5) : std::trunc(rotation - 0.5)));
}

}  // namespace

bool isOpenableWebAddress(std::string_view address) {
  // The scheme and at least one more character.
  auto startsWithNoCase = [&](std::string_view prefix) {
    return address.size() > prefix.size() && Platform::startsWithIgnoringAsciiCase(address, prefix);
  };
  if (!startsWithNoCase("http://") && !startsWithNoCase("https://")) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, bytes above 0x7f would be negative and count as control characters;
    // the cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The streams and the progress display are held by reference and must outlive the session. client_
// stays null until run() has found the service.
ExportSession::ExportSession(ExportOptions options, std::vector<ExportItem> items, std::ostream& out,
                             std::ostream& err, ProgressDisplay& progress)
    : options_(std::move(options)),
      items_(std::move(items)),
      out_(out),
      err_(err),
      progress_(progress),
      log_(std::make_unique<OVLog>()) {}

// The client is shared and may outlive this session, so it must not keep a pointer to it. A
// callback that someone else has installed since is left alone.
ExportSession::~ExportSession() {
  if (client_ && client_->callback() == this) (void)client_->setCallback(nullptr);
}

void ExportSession::requestStop() { gStopRequested.store(true); }

bool ExportSession::stopRequested() const { return gStopRequested.load(); }

std::string ExportSession::text(const std::string& key) const {
  return Platform::Bundle::main().localizedString(key);
}

// Usable before there is a client: the home address is then passed as an empty string.
std::string ExportSession::statusText(int32_t status) const {
  return errorStringForStatus(status, client_ ? client_->homeURLStringForCurrentLocale() : std::string());
}

// Ends the progress display before printing, as both write to the same stream. It only reports;
// the caller still has to clean up and return the exit status.
void ExportSession::fail(const std::string& titleKey, const std::string& message) {
  const std::string title = text(titleKey);
  progress_.end();
  err_ << "gallery-export: " << title << ": " << message << '\n' << std::flush;
  log_->logSpecialEvent(fmt::format("{}: {}", title, message));
}

// Callers set waiting_ after the request has been accepted, so the completion has to arrive from
// the run loop and not from inside the request call. If completion and stop fall in the same
// slice, the completion wins, because waiting_ is tested first.
bool ExportSession::waitInSyncMode() {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  while (waiting_) {
    if (stopRequested()) {
      // The post is cancelled without a callback, so the flags that completeOperation() would
      // clear are reset here by hand.
      if (client_) (void)client_->cancelPostWithoutCallback();
      waiting_ = false;
      batchRunning_ = false;
      return false;
    }
    // The predicate names both reasons to leave the slice early. A slice may also end by time
    // alone, so the loop tests both again.
    loop.runFor(1.0, [this] { return !waiting_ || stopRequested(); });
  }
  return true;
}

// ---- The export ------------------------------------------------------------------------------

int ExportSession::run() {
  gStopRequested.store(false);
  log_->logActivation();
  // The choices of this run become the saved defaults, as the exporter keeps them.
  Platform::Preferences& prefs = preferences();
  prefs.set("OVTagFavoritesKey", Platform::Plist::boolean(options_.favorites));
  prefs.set("OVMinFavoriteRatingKey", Platform::Plist::integer(options_.minRating));
  prefs.set("OVViewGalleryWhenDoneKey", Platform::Plist::boolean(options_.view));
  // A failed write is logged by synchronize(); the run goes on with the choices in memory.
  static_cast<void>(prefs.synchronize());
  // Set after the write above and never written: the address holds for this run only.
  if (options_.locator) prefs.set(kOVAlternateServiceLocatorKey, Platform::Plist::string(*options_.locator));

  // An existing album takes precedence: the new album's name is checked only when no existing one
  // was given.
  if (!options_.existingAlbum && (!options_.albumName || options_.albumName->empty())) {
    fail("NoAlbumTitle", text("NoAlbumMessage"));
    return kExitUsage;
  }
  if (!OVEnvironment::haveInternetConnection()) {
    fail("NoInternetConnectionTitle", text("NoInternetConnectionMessage"));
    return kExitFailed;
  }
  OrvaneGalleryServices& manager = OrvaneGalleryServices::appServicesPluginManager();
  // Comes after the locator preference is set, so that the refreshed lookup can see this run's
  // address.
  manager.serviceLocatorInfoNeedsUpdating();
  if (!manager.isServiceAvailable()) {
    fail("NoGalleryServiceTitle",
         fmt::format("{} (service locator: {})", text("NoGalleryServiceMessage"),
                     manager.lumzaServiceLocatorURLString().value_or("none configured")));
    return kExitFailed;
  }
  client_ = manager.lumzaUploadObject();
  if (!client_) {
    fail("NoGalleryServiceTitle", text("NoGalleryServiceMessage"));
    return kExitFailed;
  }

  // Messages go to err_ throughout; out_ receives nothing but the album's address, so a script can
  // capture it.
  err_ << "gallery-export: " << text("LoggingInToGallery") << '\n' << std::flush;
  if (!signIn()) {
    log_->logExportAction(OVLog::kExportCancelled, 0);
    // signIn() returns false both for a stop and for a failure it has already reported; the flag
    // tells the two apart.
    return stopRequested() ? stopped() : kExitFailed;
  }

  std::optional<std::string> collectionID;
  if (options_.existingAlbum) {
    if (!listAlbums()) {
      fail("NoAlbumTitle", fmt::format("the album list could not be read: {}", statusText(lastStatus_)));
      signOut();
      return stopRequested() ? stopped() : kExitFailed;
    }
    // Titles must match exactly, including case. Records without a usable ID are passed over, so
    // among albums of the same title the first one with an ID is taken.
    for (const OVAlbumRecord& album : *albums_) {
      const auto title = album.find("title");
      const auto id = album.find("collectionid");
      if (title != album.end() && title->second == *options_.existingAlbum && id != album.end() &&
          !id->second.empty()) {
        collectionID = id->second;
        break;
      }
    }
    if (!collectionID) {
      fail("NoAlbumTitle", fmt::format("the account has no album titled \"{}\"", *options_.existingAlbum));
      signOut();
      return kExitFailed;
    }
  }

  const std::optional<std::uint64_t> maxMovie = maxMovieSize();
  if (!maxMovie || !prepareBatch(*maxMovie)) {
    log_->logExportAction(OVLog::kExportCancelled, 0);
    // No logout request is sent on this path; the session ID is simply cleared.
    client_->setSessionID(std::nullopt);
    return stopRequested() ? stopped() : kExitFailed;
  }
  // Reached, for example, when the selection holds nothing but oversized movies and the user chose
  // to continue.
  if (batch_.empty()) {
    fail("UploadFailedTitle", "nothing to upload: every item was left out");
    log_->logExportAction(OVLog::kExportCancelled, 0);
    signOut();
    return kExitFailed;
  }
  return upload(collectionID);
}

bool ExportSession::signIn() {
  (void)client_->setCallback(this);
  // The shared client may still be signed in, in which case no request is sent and the account
  // options go unused.
  if (client_->loggedIn()) return true;
  const int32_t rc = client_->userLogin(options_.account, options_.password);
  // Failure comes in two stages, here and in the other requests: a nonzero return means nothing
  // was started and no callback is to be awaited, while lastStatus_ holds the result of a request
  // that ran.
  if (rc != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "Online account login request failed: {}: {}", rc,
                           statusText(rc));
    fail("CouldntLoginTitle", statusText(rc));
    return false;
  }
  waiting_ = true;
  if (!waitInSyncMode()) return false;
  if (lastStatus_ != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "Online account login failed: {}: {}", lastStatus_,
                           statusText(lastStatus_));
    fail("CouldntLoginTitle", statusText(lastStatus_));
    return false;
  }
  // A zero status alone is not taken as proof of sign-in; the client's own state has to agree.
  if (!client_->loggedIn()) {
    Platform::Logger::log("No error, but NOT logged in");
    fail("CouldntLoginTitle", statusText(0));
    return false;
  }
  return true;
}

void ExportSession::signOut() {
  // Makes the call harmless without a client or a sign-in, so error paths can use it freely.
  // Failures below are only logged and leave the exit status as it was.
  if (!client_ || !client_->loggedIn()) return;
  (void)client_->setCallback(this);
  const int32_t rc = client_->userLogout();
  if (rc != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "Online account logout request failed: {}: {}", rc,
                           statusText(rc));
    return;
  }
  waiting_ = true;
  // The wait is tested first because after a stop lastStatus_ would still hold the result of an
  // earlier request.
  if (waitInSyncMode() && lastStatus_ != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "Online account logout failed: {}: {}", lastStatus_,
                           statusText(lastStatus_));
  }
}

bool ExportSession::listAlbums() {
  // A fresh list for each call, since both run() and finish() ask; records from the first listing
  // must not mix with the second.
  albums_ = std::make_shared<OVAlbumList>();
  (void)client_->setCallback(this);
  const int32_t rc = client_->getAlbums(albums_, true);
  if (rc != 0) {
    // Stored so that the caller can explain either kind of failure from lastStatus_.
    lastStatus_ = rc;
    return false;
  }
  waiting_ = true;
  return waitInSyncMode() && lastStatus_ == 0;
}

std::optional<std::uint64_t> ExportSession::maxMovieSize() {
  (void)client_->setCallback(this);
  const int32_t rc = client_->getClientConfigForLanguage(
      OrvaneGalleryServices::appServicesPluginManager().currentLanguage(), OVEnvironment::currentCountry());
  // Only a refused request or a stop returns nullopt and ends the export. A configuration that
  // fails or lacks a usable limit falls back to the default.
  if (rc != 0) {
    fail("UploadFailedTitle", statusText(rc));
    return std::nullopt;
  }
  waiting_ = true;
  if (!waitInSyncMode()) return std::nullopt;
  if (lastStatus_ != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "Get Client Config failed: {}: {}", lastStatus_,
                           statusText(lastStatus_));
    return kDefaultMaxMovieBytes;
  }
  const auto config = client_->getClientConfigResult();
  if (!config) return kDefaultMaxMovieBytes;
  const auto it = config->find("max_video_size");
  if (it == config->end()) return kDefaultMaxMovieBytes;
  std::uint64_t value = 0;
  const char* begin = it->second.data();
  const char* end = begin + it->second.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text must be a number in range: "20000000" is accepted, while "20MB" stops at the M
  // and gives the default, as do an empty text, a minus sign and an overflow.
  if (ec != std::errc() || ptr != end) return kDefaultMaxMovieBytes;
  return value;
}

bool ExportSession::prepareBatch(std::uint64_t maxMovie) {
  bool movieAlertShown = false;
  for (const ExportItem& item : items_) {
    if (stopRequested()) return false;
    const std::string name = Platform::lastPathComponent(item.path);
    // With a minimum of 4, an item rated 4 is marked and one rated 3 is not; an item without a
    // rating is never marked.
    const bool favorite = options_.favorites && item.rating && *item.rating >= options_.minRating;
    const bool movie = isMoviePath(item.path);
    if (movie) {
      // The size of the entry itself: a final symbolic link is not followed.
      const std::uint64_t size = Platform::fileSize(item.path).valueOr(0);
      // A size equal to the limit passes: at 15000000, a movie of 15000001 bytes is the smallest
      // left out. A size that could not be read counts as 0 and passes too.
      if (size > maxMovie) {
        // The question is asked once per run; choosing to continue also covers later oversized
        // movies.
        if (!movieAlertShown) {
          movieAlertShown = true;
          Platform::UI::Alert alert;
          alert.title = text("MaxVideoTitle");
          alert.message = formatMessage(text("MaxVideoMessage"), {std::to_string(maxMovie)});
          alert.buttons = {text("Continue"), text("CancelExport")};
          alert.defaultButton = 0;
          // Button 1 is the second entry of alert.buttons, so the order of that list and this
          // number must change together.
          if (Platform::UI::userInterface().runModalAlert(alert) == 1) return false;
        }
        ++ignoredMovies_;
        progress_.message(fmt::format("gallery-export: {} left out: {} is over the movie size limit of {}",
                                      name, formatBytes(size), formatBytes(maxMovie)));
        continue;
      }
      ++movieCount_;
    } else {
      if (!isJPEGPath(item.path)) {
        progress_.message(fmt::format("gallery-export: note: {} is sent as it is (conversion to JPEG is not available yet)",
                                      name));
      }
      if (item.rotation && exporterDegrees(*item.rotation) != 0) {
        progress_.message(fmt::format("gallery-export: note: {} is sent unturned (lossless rotation by {} degrees is not available yet)",
                                      name, exporterDegrees(*item.rotation)));
      }
    }
    // Made only for items that are sent, so batch_ can be shorter than items_. The records are
    // shared because the client works on them and progressPercent() reads results from the ones it
    // is given.
    auto record = std::make_shared<OVUploadItem>();
    record->imagePath = item.path;
    record->caption = captionFor(item);
    record->isFavorite = favorite;
    record->isMovie = movie;
    batch_.push_back(std::move(record));
  }
  // Catches a stop that arrived while the last item was being handled.
  return !stopRequested();
}

int ExportSession::upload(const std::optional<std::string>& collectionID) {
  // Logs the whole selection, while the progress display counts the batch: of 10 items with 2
  // oversized movies, the log says 10 and the display 8.
  log_->logExportAction(OVLog::kExportStarted, static_cast<std::uint32_t>(items_.size()));
  if (movieCount_) log_->logSpecialEvent(fmt::format("          includes movie count: {}", movieCount_));
  if (ignoredMovies_) log_->logSpecialEvent(fmt::format("           ignored movie count: {}", ignoredMovies_));

  (void)client_->setCallback(this);
  progress_.begin(static_cast<std::uint32_t>(batch_.size()));
  int32_t rc = 0;
  if (collectionID) {
    rc = client_->uploadMultipleImages(batch_, collectionID);
  } else {
    OVAlbumDetails details;
    details.title = options_.albumName;
    details.description = options_.description;
    // Album and pictures go in one call, so both branches lead to a single wait below.
    rc = client_->createAlbum(details, batch_);
  }
  if (rc != 0) {
    fail("UploadFailedTitle", statusText(rc));
    log_->logExportAction(OVLog::kExportCancelled, 0);
    signOut();
    return kExitFailed;
  }
  batchRunning_ = true;
  waiting_ = true;
  const bool completed = waitInSyncMode();
  progress_.end();
  // A stop noticed here and a cancellation reported by the client end in the same way.
  if (!completed || lastStatus_ == eUploadCancelled) return stopped();
  if (lastStatus_ != 0) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "ExportSession - Album upload failed {}", lastStatus_);
    fail("UploadFailedTitle", statusText(lastStatus_));
    log_->logExportAction(OVLog::kExportCancelled, processed_);
    if (skippedCount_) {
      log_->logSpecialEvent(fmt::format("         SKIPPED picture count: {}", skippedCount_));
      log_->logSpecialEvent(fmt::format("         SKIP reason: {}", firstSkipReason_));
    }
    log_->logSpecialEvent(fmt::format("Total bytes transferred: {}", bytesUploaded_));
    client_->setSessionID(std::nullopt);
    return kExitFailed;
  }
  return finish();
}

int ExportSession::finish() {
  // Cannot wrap below zero, since progressPercent() raises skippedCount_ only together with
  // processed_: 10 processed with 2 skipped logs 8.
  log_->logExportAction(OVLog::kExportFinished, processed_ - skippedCount_);
  if (skippedCount_) {
    log_->logSpecialEvent(fmt::format("         SKIPPED picture count: {}", skippedCount_));
    log_->logSpecialEvent(fmt::format("         SKIP reason: {}", firstSkipReason_));
  }
  log_->logSpecialEvent(fmt::format("Total bytes transferred: {}", bytesUploaded_));

  const bool allFailed = skippedCount_ != 0 && skippedCount_ == batch_.size();
  if (allFailed) {
    fail("UploadFailedTitle", firstSkipReason_);
  } else if (skippedCount_ > 1) {
    // Gives the totals but names only the first skipped file and its reason, the one pair that is
    // kept.
    fail("SkippedTitle", formatMessage(text("SkippedMultiple"),
                                       {std::to_string(skippedCount_), std::to_string(processed_),
                                        skippedFile_, firstSkipReason_}));
  } else if (skippedCount_ == 1) {
    fail("SkippedTitle", formatMessage(text("SkippedOne"), {skippedFile_, firstSkipReason_}));
  }
  if (ignoredMovies_) {
    err_ << fmt::format("gallery-export: {} movie(s) left out for their size\n", ignoredMovies_);
  }

  // The album's address from the refreshed list; the home page when the album is not listed.
  std::string address;
  // Overwrites albums_ and lastStatus_, so the upload's own status has to be dealt with before
  // this point. A failed listing leaves the address empty and leads to the home page.
  if (listAlbums()) {
    const std::string recent = client_->getRecentAlbumID();
    for (const OVAlbumRecord& album : *albums_) {
      const auto id = album.find("collectionid");
      if (id == album.end() || id->second != recent) continue;
      if (const auto click = album.find("click_url"); click != album.end()) address = click->second;
      break;
    }
  }
  if (address.empty()) {
    if (const auto urls = client_->getURLStrings()) {
      if (const auto home = urls->find(kHome_URLStringKey); home != urls->end()) address = home->second;
    }
  }
  // Checked before the address is printed or opened; clearing it makes both steps below fall away.
  if (!address.empty() && !isOpenableWebAddress(address)) {
    err_ << "gallery-export: the service gave no usable web address for the album\n";
    Platform::Logger::log("album address is not an http(s) address; not shown or opened");
    address.clear();
  }
  if (!allFailed && !address.empty()) out_ << address << '\n' << std::flush;

  if (allFailed || !options_.view || address.empty()) {
    signOut();
  } else {
    // A browser that does not open is reported but does not change the exit status.
    if (!Platform::UI::userInterface().openURL(address)) {
      err_ << "gallery-export: could not open " << address << '\n';
    }
    client_->setSessionID(std::nullopt);  // the browser goes on with the account; no sign-out
  }
  // The last test catches items for which the client never reported a result. One oversized movie
  // among five items is enough for kExitFailed.
  const bool everyItem = skippedCount_ == 0 && ignoredMovies_ == 0 && processed_ == items_.size();
  return everyItem ? kExitOK : kExitFailed;
}

int ExportSession::stopped() {
  // upload() may have ended the display already, so end() has to bear being called twice.
  progress_.end();
  if (client_ && client_->postIsPending()) (void)client_->cancelPostWithoutCallback();
  log_->logExportAction(OVLog::kExportCancelled, processed_);
  log_->logSpecialEvent(fmt::format("Total bytes transferred: {}", bytesUploaded_));
  if (client_) client_->setSessionID(std::nullopt);
  // Counts against the batch, so a stop during sign-in reads "0 of 0 items".
  err_ << "gallery-export: stopped after " << processed_ << " of " << batch_.size() << " items\n";
  return kExitInterrupted;
}

// ---- Callback protocol -------------------------------------------------------------------------

void ExportSession::completeOperation(int32_t operation, int32_t status) {
  // The operation is not matched against the request: one request is outstanding at a time, so any
  // completion ends the current wait.
  if (operation == ePostingStateXMI_Upload_photo) batchRunning_ = false;
  lastStatus_ = status;
  waiting_ = false;
}

bool ExportSession::progressPercent(int32_t, bool, const OVUploadItemRef& whichItem, const OVUploadItemRef&) {
  // Without an item the call is plain progress and counts nothing. With one it counts as a
  // finished item, so the client must report each item once.
  if (!whichItem) return !stopRequested();
  ++processed_;
  const std::uint64_t size = whichItem->imageSize.value_or(0);
  bytesUploaded_ += size;
  // A missing result counts as a failure, so an item is a success only when the client says so.
  const bool ok = whichItem->uploadOK.value_or(false);
  std::string name = Platform::lastPathComponent(whichItem->imagePath.value_or(std::string()));
  std::string reason;
  if (!ok) {
    ++skippedCount_;
    reason = statusText(static_cast<int32_t>(whichItem->nonFatalError.value_or(0)));
    if (skippedCount_ == 1) {
      firstSkipReason_ = reason;
      skippedFile_ = name;
    }
  }
  progress_.itemFinished(name, size, ok, reason);
  return !stopRequested();
}

}  // namespace gallery_export
