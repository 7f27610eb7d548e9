// One export run of the gallery-export host: locate the service, sign in, prepare the items,
// upload them as one batch into a new or an existing album, report and log the outcome, and
// print the album's address.
//
// The session plays the photo manager's part (it knows the selected items) and drives the
// protocol client the services manager hands out, waiting for each request in slices of the
// run loop as the exporter does. Failures are printed to the error stream as
// "gallery-export: TITLE: MESSAGE"; questions (an oversized movie) go through the user-interface
// service, so --yes (the terminal service's assumeDefault) answers them with the default button.
//
// Threading: main thread only; the client, the services manager and the run loop are the main
// thread's.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExportItems.h"
#include "OVLumzaCallbackHandler.h"
#include "ProgressDisplay.h"

class OVLumzaUpload;
class OVLog;

namespace gallery_export {

// Exit statuses of the program.
enum ExitStatus : int {
  kExitOK = 0,           // every item was uploaded
  kExitFailed = 1,       // the export failed or some items were not uploaded
  kExitUsage = 2,        // bad options or items; nothing was sent
  kExitInterrupted = 130,
};

// True for an address that may be handed to the browser opener: "http://" or "https://" (any
// letter case) followed by at least one character, with no spaces or control characters. The
// album's address comes from the service's reply, so anything else (another scheme, a file
// path, an option-like text) is never opened.
bool isOpenableWebAddress(std::string_view address);

struct ExportOptions {
  std::string account;
  std::string password;
  std::optional<std::string> albumName;      // a new album
  std::string description;
  std::optional<std::string> existingAlbum;  // title of an album of the account
  bool favorites = true;
  int minRating = 4;
  bool view = true;
  // Replaces the service-locator address for this run only (not written to the preferences).
  std::optional<std::string> locator;
};

class ExportSession : public OVLumzaCallbackHandler {
 public:
  // `out` gets the album's address; `err` the messages; `progress` draws on `err`.
  ExportSession(ExportOptions options, std::vector<ExportItem> items, std::ostream& out,
                std::ostream& err, ProgressDisplay& progress);
  ~ExportSession() override;
  ExportSession(const ExportSession&) = delete;
  ExportSession& operator=(const ExportSession&) = delete;

  // Runs the whole export; the exit status.
  int run();

  // Set from a signal handler: the waits end and the export stops.
  static void requestStop();

  // ---- Callback protocol ------------------------------------------------------------------
  void completeOperation(int32_t operation, int32_t status) override;
  bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& whichItem,
                       const OVUploadItemRef& nextItem) override;

 private:
  // Runs the loop in one-second slices until the pending request has completed; false when the
  // export was stopped meanwhile.
  bool waitInSyncMode();
  bool stopRequested() const;
  // Prints "gallery-export: TITLE: MESSAGE" and records it in the activity log.
  void fail(const std::string& titleKey, const std::string& message);
  std::string text(const std::string& key) const;
  std::string statusText(int32_t status) const;
  bool signIn();
  void signOut();
  bool listAlbums();
  // The movie size limit of the client configuration; none when the request cannot be sent.
  std::optional<std::uint64_t> maxMovieSize();
  // Builds the batch; false when the user cancelled at the movie question.
  bool prepareBatch(std::uint64_t maxMovie);
  int upload(const std::optional<std::string>& collectionID);
  int finish();
  int stopped();

  ExportOptions options_;
  std::vector<ExportItem> items_;
  std::ostream& out_;
  std::ostream& err_;
  ProgressDisplay& progress_;
  OVLumzaUpload* client_ = nullptr;  // the services manager's shared client, not owned
  std::unique_ptr<OVLog> log_;

  bool waiting_ = false;
  int32_t lastStatus_ = 0;
  bool batchRunning_ = false;
  OVAlbumListRef albums_;
  OVUploadItemList batch_;
  std::uint32_t ignoredMovies_ = 0;
  std::uint32_t movieCount_ = 0;
  std::uint32_t skippedCount_ = 0;
  std::uint32_t processed_ = 0;
  std::uint64_t bytesUploaded_ = 0;
  std::string skippedFile_;
  std::string firstSkipReason_;
};

}  // namespace gallery_export
