// Batch preparation: one upload record per selected item (rating, caption, conversion to JPEG,
// a losslessly turned copy, movies within the size limit), then the batch handed to the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "OVEnvironment.h"
#include "OVExporterText.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVTextFormat.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "RotateImage.h"

namespace {

using Platform::LogLevel;
using Platform::Logger;

// Rotations beyond this many degrees either way are refused (the host shows quarter turns; a
// larger value is a fault, and converting it to an integer would not be defined).
constexpr double kMaxRotationDegrees = 1'000'000.0;

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The size of the regular file `path` leads to (through symbolic links, as it will be read for
// the upload), or none when it is not a regular file this process may read. Opened without
// blocking, so that a FIFO is refused rather than waited on.
std::optional<std::uint64_t> readableRegularFileSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// `folder`/`name`, or when that exists `folder`/<stem>1<ext>, <stem>2<ext>, ... until free.
std::string uniquePathIn(const std::string& folder, const std::string& name) {
  std::string candidate = Platform::appendingPathComponent(folder, name);
  if (!entryExists(candidate)) return candidate;
  const std::string stem = Platform::deletingPathExtension(name);
  const std::string extension = Platform::pathExtension(name);
  for (unsigned long n = 1;; ++n) {
    std::string numbered = stem + std::to_string(n);
    if (!extension.empty()) numbered += "." + extension;
    candidate = Platform::appendingPathComponent(folder, numbered);
    if (!entryExists(candidate)) return candidate;
  }
}

// The negated rotation rounded half away from zero; 0 (logged) for a value that is not finite or
// out of range.
int rotationFromHost(double r, const std::string& file) {
  if (!std::isfinite(r) || std::fabs(r) > kMaxRotationDegrees) {
    Logger::logf(LogLevel::Warning, "rotation {} of {} refused; sent unturned", r, file);
    return 0;
  }
  const double rounded = r >= 0 ? std::trunc(r + 0.5) : std::trunc(r - 0.5);
  return -static_cast<int>(rounded);
}

std::uint64_t maxMovieSizeFrom(const std::optional<OVStringDictionary>& config) {
  if (!config) return kOVDefaultMaxMovieSize;
  auto found = config->find("max_video_size");
  if (found == config->end()) return kOVDefaultMaxMovieSize;
  const std::string& text = found->second;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    Logger::logf(LogLevel::Warning, "max_video_size \"{}\" is not a number; using {}", text, kOVDefaultMaxMovieSize);
    return kOVDefaultMaxMovieSize;
  }
  return value;
}

}  // namespace

void OrvaneGallery_iPhotoExporter::performUpload() {
  if (!exportUnderWay()) return;
  enterPhase(OVExportPhase::Preparing, "signed in");
  const std::uint64_t serial = myExportSerial;
  // The items the host has selected, and a list to collect their records in.
  const std::uint32_t count = myExportMgr->imageCount();
  if (!myRun.uploads) myRun.uploads = OVUploadItemList{};

  // The destination: the collection of an existing gallery album chosen in the popup, or none
  // (a new album is made from myAlbumDict).
  myRun.destinationCollection.reset();
  if (myAlbumSource->selectedRow() == 1) {
    const std::string title = myAlbumGalleryPopup->titleOfSelectedItem();
    for (const OVAlbumRecord& album : *myGalleryAlbumArray) {
      auto t = album.find("title");
      auto id = album.find("collectionid");
      if (t != album.end() && t->second == title && id != album.end() && !id->second.empty()) {
        myRun.destinationCollection = id->second;
        break;
      }
    }
    if (std::optional<std::string> chosen = myExportMgr->chosenCollection()) myRun.destinationCollection = *chosen;
  }

  if (!myLumzaUpload) {
    myCancelExport(true);
    return;
  }
  // The client configuration, for the movie size limit (the default when it cannot be read).
  (void)myLumzaUpload->setCallback(this);
  const int32_t asked = myLumzaUpload->getClientConfigForLanguage(
      OrvaneGalleryServices::appServicesPluginManager().currentLanguage(), OVEnvironment::currentCountry());
  if (asked != 0) {
    myCancelExport(true);
    myLumzaUpload->setSessionID(std::nullopt);
    return;
  }
  waitInSyncMode();
  if (!stillUnderWay(serial)) return;  // stopped while waiting
  std::uint64_t maxMovieSize = kOVDefaultMaxMovieSize;
  if (myLumzaStatus != 0) {
    Logger::logf(LogLevel::Error, "Get Client Config failed: {}: {}", myLumzaStatus, statusText(myLumzaStatus));
  } else {
    maxMovieSize = maxMovieSizeFrom(myLumzaUpload->getClientConfigResult());
  }

  // One record per item; a Stop seen before or after any item ends the export.
  bool movieAlertShown = false;
  std::uint32_t ignoredMovies = 0;
  myRun.originalsSentCount = 0;
  myRun.originalsSentFile.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (myProgress.shouldCancel) {
      myCancelExport(true);
      return;
    }
    if (prepareItem(i, maxMovieSize, movieAlertShown, ignoredMovies) == ItemOutcome::StopExport) {
      myCancelExport(true);
      return;
    }
    if (!stillUnderWay(serial)) return;  // stopped behind the movie alert
  }
  // A Stop seen after the last item.
  if (myProgress.shouldCancel) {
    myCancelExport(true);
    return;
  }

  // The progress sheet counts the records to send.
  const std::size_t records = myRun.uploads->size();
  myProgressMessage->setStringValue(
      formatWithObjects(localized("ExportingCount"), {"1", std::to_string(records)}));
  myProgressBar->setMinValue(0);
  myProgressBar->setMaxValue(static_cast<double>(records) + 1);
  myProgressBar->setDoubleValue(1);
  myProgressBar->setIndeterminate(false);
  myCounts.inBatch = static_cast<std::uint32_t>(records);
  myCounts.finished = 0;

  // The activity log: the export starts with the selected count, the movies in it and those left
  // out for their size.
  myLog->logExportAction(OVLog::kExportStarted, count);
  if (myRun.movieCount != 0) myLog->logSpecialEvent(fmt::format("          includes movie count: {}", myRun.movieCount));
  if (movieAlertShown) myLog->logSpecialEvent(fmt::format("           ignored movie count: {}", ignoredMovies));

  // The batch goes to the client. Nothing to send at all ends the export as the client's refusal
  // would.
  if (records == 0) {
    myCancelExport(true);
    return;
  }
  // Items that could not be read are counted first, like items the service refused.
  for (const OVUploadItemRef& item : *myRun.uploads) {
    if (item->uploadOK.has_value()) itemFinished(item, false);
  }
  handOverBatch(itemsNotYetSent(), myRun.destinationCollection);
}

OrvaneGallery_iPhotoExporter::ItemOutcome OrvaneGallery_iPhotoExporter::prepareItem(
    std::uint32_t index, std::uint64_t maxMovieSize, bool& movieAlertShown, std::uint32_t& ignoredMovies) {
  ExportMgr& host = *myExportMgr;
  // A favorite when the checkbox is on and the host's rating reaches the chosen minimum.
  std::optional<int> rating;
  if (host.respondsTo(ExportMgrOperation::imageRankingAtIndex)) rating = host.imageRankingAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::imageRatingAtIndex)) rating = host.imageRatingAtIndex(index);
  const bool favorite = myFavoriteCheckbox->state() && rating && *rating >= ranking();

  // Whether the item is a movie (the host may not say: a picture).
  const bool movie = host.respondsTo(ExportMgrOperation::originalIsMovieAtIndex) && host.originalIsMovieAtIndex(index);

  // The displayed image's path; an item the host gives no path for is left out, uncounted.
  std::optional<std::string> imagePath;
  if (host.respondsTo(ExportMgrOperation::imagePathAtIndex)) imagePath = host.imagePathAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::getImagePathAtIndex)) imagePath = host.getImagePathAtIndex(index);
  else return ItemOutcome::LeftOut;
  if (!imagePath || imagePath->empty()) return ItemOutcome::LeftOut;

  // The image dictionary (a caption and a rotation when the host has no calls for them).
  std::optional<ExportImageDictionary> dictionary;
  if (host.respondsTo(ExportMgrOperation::imageDictionaryAtIndex)) dictionary = host.imageDictionaryAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::getImageDictionaryAtIndex)) dictionary = host.getImageDictionaryAtIndex(index);

  // The caption: the host's caption, else its title, else the dictionary's caption, else empty.
  std::optional<std::string> caption;
  if (host.respondsTo(ExportMgrOperation::imageCaptionAtIndex)) caption = host.imageCaptionAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::imageTitleAtIndex)) caption = host.imageTitleAtIndex(index);
  else if (dictionary) caption = dictionary->caption;

  auto record = std::make_shared<OVUploadItem>();
  // The user's own file names the item to the user (alerts), whatever copy goes up in its place.
  record->assetKey = movie ? host.sourcePathAtIndex(index) : imagePath;
  record->caption = OVExporterText::validUtf8(caption.value_or(std::string()));
  record->isFavorite = favorite;
  record->isMovie = movie;

  // An item that cannot be read is left out for itself: recorded as failed, never sent.
  auto unreadable = [&](const std::string& file) {
    Logger::logf(LogLevel::Warning, "cannot read {} (missing, not a regular file or not permitted); left out", file);
    record->imagePath = file;
    record->uploadOK = false;
    record->nonFatalError = eUploadFileUnreadable;
    record->imageSize = 0;
    myRun.uploads->push_back(std::move(record));
    return ItemOutcome::LeftOut;
  };

  const std::string folder = exportFolderPath();
  if (!movie) {
    // A picture: converted to a JPEG copy when it is in another format, then turned losslessly
    // into a copy when the host shows it turned.
    std::string file = *imagePath;
    if (!readableRegularFileSize(file)) return unreadable(file);
    bool copyFailed = false;
    const std::string extension = host.getExtensionForImageFormat(host.imageFormatAtIndex(index));
    if (extension != "jpg") {
      if (!folder.empty()) {
        const std::string target =
            uniquePathIn(folder, Platform::deletingPathExtension(Platform::lastPathComponent(file)) + ".jpg");
        if (makeJPEGFile(file, target)) file = target;
        else copyFailed = true;
      } else {
        copyFailed = true;
      }
    }
    // A turn the degrees cannot carry (a mirror, say) comes as an orientation value instead.
    std::optional<int> orientation;
    if (host.respondsTo(ExportMgrOperation::imageOrientationAtIndex)) {
      orientation = host.imageOrientationAtIndex(index);
      if (orientation && (*orientation < 1 || *orientation > 8)) {
        Logger::logf(LogLevel::Warning, "orientation {} of {} refused; sent unturned", *orientation, *imagePath);
        orientation.reset();
      }
    }
    int rotation = 0;
    if (orientation) {
      std::string destination;
      if (!folder.empty()) destination = uniquePathIn(folder, Platform::lastPathComponent(file));
      if (!destination.empty() && orientJPEGFile(file, destination, *orientation) && entryExists(destination)) {
        file = destination;
      } else if (*orientation != 1) {
        copyFailed = true;
      }
    } else if (host.respondsTo(ExportMgrOperation::imageRotationAtIndex)) {
      rotation = rotationFromHost(static_cast<double>(host.imageRotationAtIndex(index)), *imagePath);
    } else if (dictionary && dictionary->rotation) {
      // The dictionary's value is an integer number of degrees.
      rotation = rotationFromHost(std::trunc(*dictionary->rotation), *imagePath);
    }
    // A whole turn, either way, leaves the picture as it is.
    rotation %= 360;
    if (rotation != 0) {
      std::string destination;
      if (!folder.empty()) destination = uniquePathIn(folder, Platform::lastPathComponent(file));
      if (!destination.empty() && rotateJPEGFile(file, destination, rotation) && entryExists(destination)) {
        file = destination;
      } else {
        copyFailed = true;
      }
    }
    if (copyFailed) {
      // The copy could not be written: the original goes up instead of a file that does not exist,
      // and the user is told at the end.
      Logger::logf(LogLevel::Warning, "the upload copy of {} could not be written; sending the original", *imagePath);
      if (myRun.originalsSentCount == 0) myRun.originalsSentFile = Platform::lastPathComponent(*imagePath);
      myRun.originalsSentCount += 1;
    }
    record->imagePath = file;
  } else {
    // A movie goes up from its own file when it is within the size limit; over it, one question
    // per export, then it is left out and counted.
    const std::optional<std::string> source = host.sourcePathAtIndex(index);
    if (!source || source->empty()) return ItemOutcome::LeftOut;
    // Measured as the file that is read, not as a link that leads to it.
    const std::optional<std::uint64_t> measured = readableRegularFileSize(*source);
    if (!measured) return unreadable(*source);
    const std::uint64_t size = *measured;
    if (size > maxMovieSize) {
      if (!movieAlertShown) {
        movieAlertShown = true;
        const std::size_t chosen = showModalAlert(
            localized("MaxVideoTitle"), formatWithObjects(localized("MaxVideoMessage"), {std::to_string(maxMovieSize)}),
            {localized("Continue"), localized("CancelExport")}, 0);
        if (chosen == 1) return ItemOutcome::StopExport;
      }
      Logger::logf(LogLevel::Notice, "movie {} ({} bytes) is over the limit of {}; left out", *source, size, maxMovieSize);
      ignoredMovies += 1;
      return ItemOutcome::LeftOut;
    }
    record->imagePath = *source;
    myRun.movieCount += 1;
  }
  // The item's record joins the batch.
  myRun.uploads->push_back(std::move(record));
  return ItemOutcome::Added;
}

void OrvaneGallery_iPhotoExporter::tellOfOriginalsSent() {
  if (myRun.originalsSentCount == 0 || !myRun.albumUploadedSuccessfully) return;
  const std::string message =
      myRun.originalsSentCount == 1
          ? formatWithObjects(localized("OriginalsSentOne"), {myRun.originalsSentFile})
          : formatWithObjects(localized("OriginalsSentMultiple"),
                              {std::to_string(myRun.originalsSentCount), myRun.originalsSentFile});
  showModalAlert(localized("OriginalsSentTitle"), message);
}
