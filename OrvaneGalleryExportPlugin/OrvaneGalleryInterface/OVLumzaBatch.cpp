// Album creation and batch upload: the client makes itself the handler of its own upload
// requests, writes each finished item's outcome into its record, reports progress after every
// item and the end of the batch once.
#include <sys/stat.h>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"

namespace {

bool isItemLimited(int32_t status) { return status == 48 || status == 50 || status == 72; }

uint64_t fileSizeNotFollowingLink(const std::optional<std::string>& path) {
  struct stat st {};
  if (!path || lstat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : type.name();
  std::free(name);
  return result;
}

}  // namespace

int32_t OVLumzaUpload::createAlbum(const OVAlbumDetails& details,
                                   const OVUploadItemList& andUploadImages) {
  return startBatch(andUploadImages, &details, std::nullopt);
}

int32_t OVLumzaUpload::uploadMultipleImages(const OVUploadItemList& images,
                                            const std::optional<std::string>& toAlbum) {
  return startBatch(images, nullptr, toAlbum);
}

int32_t OVLumzaUpload::startBatch(const OVUploadItemList& images, const OVAlbumDetails* details,
                                  const std::optional<std::string>& collectionID) {
  if (images.empty()) return eUploadMissingImage;
  // A batch cannot start while another request is pending: refusing here keeps the pending
  // request and the caller's handler untouched.
  if (postIsPending()) {
    Platform::Logger::log("Can't post new message because we are still busy with the last one!");
    return eUploadBusy;
  }
  batchImageArray = images;
  savedCallbackHandler = callbackHandler_;
  callbackHandler_ = this;
  batchTotalToDo = static_cast<int32_t>(images.size());
  batchDone = 0;

  const OVUploadItemRef& first = batchImageArray.front();
  const std::optional<std::string> path = first ? first->imagePath : std::nullopt;
  const std::optional<std::string> caption = first ? first->caption : std::nullopt;
  const bool favorite = first && first->isFavorite;
  currentImageBeingUploaded = path ? Platform::lastPathComponent(*path) : std::string();
  // Later items go to recentAlbumID. Into a known album it is that album from the start: when the
  // first item fails item-limited, no reply sets it, and an ID left by an earlier upload would send
  // the rest of the batch to another album.
  if (!details) recentAlbumID = collectionID;

  const int32_t result =
      details ? uploadPhoto(path, caption, favorite, details->title, details->description,
                            details->date)
              : uploadPhoto(path, collectionID, caption, favorite);
  if (result != 0) {
    cancelPostWithoutCallback();
    callbackHandler_ = savedCallbackHandler;
  }
  return result;
}

bool OVLumzaUpload::callProgress(int32_t percent, bool done, const OVUploadItemRef& which,
                                 const OVUploadItemRef& next) {
  if (savedCallbackHandler == nullptr) return true;
  try {
    return savedCallbackHandler->progressPercent(percent, done, which, next);
  } catch (const std::exception& e) {
    Platform::Logger::log(fmt::format(
        "-[OVLumzaUpload completeOperation:withStatus:] [savedCallbackHandler progressPercent... "
        "raised exception {} with reason {}",
        typeName(typeid(e)), e.what()));
  } catch (...) {
    Platform::Logger::log(
        "-[OVLumzaUpload completeOperation:withStatus:] [savedCallbackHandler progressPercent... "
        "raised exception unknown exception with reason (none)");
  }
  return false;
}

void OVLumzaUpload::completeOperation(int32_t operation, int32_t status) {
  constexpr const char* kMethod = "completeOperation:withStatus:";
  auto endBatch = [&](int32_t result, bool stop) {
    callbackHandler_ = savedCallbackHandler;
    if (stop) cancelPostWithoutCallback();
    if (inSyncMode && callbackHandler_ != this) {
      syncModeError = result;
      keepSyncModeRunLoopGoing = false;
      return;
    }
    callComplete(callbackHandler_, operation, result, kMethod);
  };

  // 1. A fatal failure ends the batch; the failed item's record is left as it was.
  if (status != 0 && !isItemLimited(status)) {
    endBatch(status, true);
    return;
  }

  // 2. The finished item's outcome.
  batchDone += 1;
  const OVUploadItemRef finished = batchImageArray.empty() ? nullptr : batchImageArray.front();
  if (finished) {
    finished->imageSize = fileSizeNotFollowingLink(finished->imagePath);
    finished->uploadOK = status == 0;
    if (status != 0) finished->nonFatalError = static_cast<uint32_t>(status);
  }

  // 3-4. Progress.
  const OVUploadItemRef next = batchImageArray.size() > 1 ? batchImageArray[1] : nullptr;
  const float fraction = static_cast<float>(batchDone) / static_cast<float>(batchTotalToDo);
  const auto percent = static_cast<int32_t>(fraction * 100.0f);
  const bool done = batchDone == batchTotalToDo;
  auto alive = alive_;
  const bool goOn = callProgress(percent, done, finished, next);
  if (!*alive) return;

  // 5. All items done, whatever the progress call answered.
  if (batchDone >= batchTotalToDo) {
    endBatch(0, false);
    return;
  }
  // 6. Stopped by the caller.
  if (!goOn) {
    endBatch(eUploadCancelled, true);
    return;
  }

  // 7-8. The next item.
  batchImageArray.erase(batchImageArray.begin());
  const OVUploadItemRef& item = batchImageArray.front();
  const std::optional<std::string> path = item ? item->imagePath : std::nullopt;
  const std::optional<std::string> caption = item ? item->caption : std::nullopt;
  const bool favorite = item && item->isFavorite;
  currentImageBeingUploaded = path ? Platform::lastPathComponent(*path) : std::string();

  int32_t result = 0;
  if (!recentAlbumID || recentAlbumID->empty()) {
    result = uploadPhoto(path, caption, recentAlbumName, recentAlbumDesc, recentAlbumDate);
  } else {
    // The favorite flag carried from the batch's first upload into a known album: the item's
    // own flag or'ed with tagAsFavorite, which is put back after the upload has set it.
    const bool carried = tagAsFavorite;
    result = uploadPhoto(path, recentAlbumID, caption, favorite || carried);
    tagAsFavorite = carried;
  }
  // 9. A next upload that cannot be posted ends the batch with its code.
  if (result != 0) endBatch(result, true);
}

bool OVLumzaUpload::progressPercent(int32_t, bool, const OVUploadItemRef&,
                                    const OVUploadItemRef&) {
  return true;
}
