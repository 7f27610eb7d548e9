// Album creation and batch upload: the client makes itself the handler of its own upload
// requests, writes each finished item's outcome into its record, reports progress after every
// item and the end of the batch once.
#include "OVLumzaStatus.h"
#include "OVLumzaTrace.h"
#include "OVLumzaUpload.h"
#include "Platform/Files.h"
#include "Platform/Guard.h"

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
    OVTrace::logLine("Can't post new message because we are still busy with the last one!");
    return eUploadBusy;
  }
  batch_.batchImageArray = images;
  setHandler(batch_.savedCallbackHandler, request_.callbackHandler);
  setHandler(request_.callbackHandler, this);
  batch_.running = true;
  batch_.batchTotalToDo = static_cast<int32_t>(images.size());
  batch_.batchDone = 0;

  const OVUploadItemRef& first = batch_.batchImageArray.front();
  const std::optional<std::string> path = first ? first->imagePath : std::nullopt;
  const std::optional<std::string> caption = first ? first->caption : std::nullopt;
  const bool favorite = first && first->isFavorite;
  batch_.currentImageBeingUploaded = path ? Platform::lastPathComponent(*path) : std::string();
  // Later items go to recentAlbumID. Into a known album it is that album from the start: when the
  // first item fails item-limited, no reply sets it, and an ID left by an earlier upload would send
  // the rest of the batch to another album.
  if (!details) reply_.recentAlbumID = collectionID;

  const int32_t result =
      details ? uploadPhoto(path, caption, favorite, details->title, details->description,
                            details->date)
              : uploadPhoto(path, collectionID, caption, favorite);
  // Not started: cancelling without a callback puts the caller's handler back.
  if (result != 0) (void)cancelPostWithoutCallback();
  return result;
}

void OVLumzaUpload::endBatch() {
  batch_.running = false;
  setHandler(request_.callbackHandler, batch_.savedCallbackHandler);
  setHandler(batch_.savedCallbackHandler, nullptr);
}

bool OVLumzaUpload::callProgress(int32_t percent, bool done, const OVUploadItemRef& which,
                                 const OVUploadItemRef& next) {
  OVLumzaCallbackHandler* handler = batch_.savedCallbackHandler;
  if (handler == nullptr) return true;
  bool goOn = false;
  Platform::guarded(
      "-[OVLumzaUpload completeOperation:withStatus:] [savedCallbackHandler progressPercent...",
      [&] { goOn = handler->progressPercent(percent, done, which, next); });
  return goOn;
}

void OVLumzaUpload::completeOperation(int32_t operation, int32_t status) {
  constexpr const char* kMethod = "completeOperation:withStatus:";
  // The batch's end: the caller's handler is back before it hears of it.
  auto finish = [&](int32_t result) {
    (void)cancelPostWithoutCallback();
    deliverCompletion(operation, result, kMethod);
  };
  if (!batch_.running) return;  // a report that no batch waits for

  // A fatal failure ends the batch; the failed item's record is left as it was.
  if (status != 0 && !isItemLimitedStatus(status)) {
    finish(status);
    return;
  }

  // Item-limited failure or success: the finished item's size and outcome go into its record.
  batch_.batchDone += 1;
  const OVUploadItemList& items = batch_.batchImageArray;
  const OVUploadItemRef finished = items.empty() ? nullptr : items.front();
  if (finished) {
    // The size of the file that was sent: the one opened for the request, not whatever the
    // path names by now.
    finished->imageSize = engine_.postedData ? engine_.postedData->fileSize() : 0;
    finished->uploadOK = status == 0;
    if (status != 0) finished->nonFatalError = static_cast<uint32_t>(status);
  }

  // The caller hears of the finished item and answers whether to go on.
  const OVUploadItemRef next = items.size() > 1 ? items[1] : nullptr;
  const float fraction =
      static_cast<float>(batch_.batchDone) / static_cast<float>(batch_.batchTotalToDo);
  const auto percent = static_cast<int32_t>(fraction * 100.0f);
  const bool done = batch_.batchDone == batch_.batchTotalToDo;
  auto alive = alive_;
  const bool goOn = callProgress(percent, done, finished, next);
  // The caller may have gone (or cancelled the batch) from inside its progress call.
  if (!*alive || !batch_.running) return;

  // All items done: the batch ends with success, whatever the progress call answered.
  if (batch_.batchDone >= batch_.batchTotalToDo) {
    finish(0);
    return;
  }
  // Stopped by the caller: the batch ends as cancelled.
  if (!goOn) {
    finish(eUploadCancelled);
    return;
  }

  // The next item, into the album the replies named, or into the new album while none did.
  batch_.batchImageArray.erase(batch_.batchImageArray.begin());
  const OVUploadItemRef item = batch_.batchImageArray.front();
  const std::optional<std::string> path = item ? item->imagePath : std::nullopt;
  const std::optional<std::string> caption = item ? item->caption : std::nullopt;
  const bool favorite = item && item->isFavorite;
  batch_.currentImageBeingUploaded = path ? Platform::lastPathComponent(*path) : std::string();

  // Each item is tagged as a favorite by its own flag only: nothing of an earlier item's flag
  // is carried to it.
  const int32_t result =
      !reply_.recentAlbumID || reply_.recentAlbumID->empty()
          ? uploadPhoto(path, caption, favorite, request_.recentAlbumName, request_.recentAlbumDesc,
                        request_.recentAlbumDate)
          : uploadPhoto(path, reply_.recentAlbumID, caption, favorite);
  // A next upload that cannot be posted ends the batch with its code.
  if (result != 0) finish(result);
}

bool OVLumzaUpload::progressPercent(int32_t, bool, const OVUploadItemRef&,
                                    const OVUploadItemRef&) {
  return true;
}
