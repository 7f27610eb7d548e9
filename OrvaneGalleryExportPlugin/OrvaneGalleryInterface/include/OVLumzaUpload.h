// OVLumzaUpload: the gallery protocol client.
//
// One client sends one XMI request at a time: a small XML document filled from a fixed template
// (the request catalogue), posted as multipart/form-data (optionally with one image or movie
// file) over HTTP or HTTPS, the reply parsed and read according to the request's posting state,
// and the outcome reported exactly once through OVLumzaCallbackHandler::completeOperation.
//
// Results: every request-building operation returns a status code at once. Non-zero means nothing
// was sent and no callback follows; 0 means the request is under way and its outcome arrives later
// through the handler (in sync mode the call blocks and returns the outcome instead).
//
// Threading and re-entry: a client lives on one thread and uses that thread's Platform::RunLoop for
// its stream events and its watchdog timer; it takes no locks. A second post while one is pending
// is refused with 3 (eUploadBusy) and changes nothing. Handlers may call the client from inside a
// report, and the request being reported has ended by then, so a new post from inside it is
// accepted, with one exception: a transport failure of a plain request (25-29) is reported while
// its stream is still registered, so during that report the request is still pending
// (postIsPending() is true) and a post is refused with 3. A handler that wants to try again posts
// after the report has returned (e.g. from work queued with Platform::RunLoop::post); calling
// cancelPostWithoutCallback() first from inside the report also ends the failed request. The
// report of a batch comes after its stream has stopped, whatever ended it. Destroying a client
// cancels the pending request without a callback.
//
// Ownership: strings, lists and dictionaries are copied in, except the album list given to
// getAlbums() and the upload item records of a batch, which are shared with the caller. Handlers
// are referenced, not owned; a handler that goes away detaches itself (OVLumzaCallbackHandler).
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVLumzaCallbackHandler.h"
#include "Platform/Bytes.h"
#include "Platform/HttpStream.h"
#include "Platform/RunLoop.h"

namespace Platform {
class Plist;
}  // namespace Platform

// The URL dictionary: request-family and web-page keys mapped to addresses.
using OVURLDictionary = std::map<std::string, std::string>;
// Reply dictionaries (user URLs, client configuration).
using OVStringDictionary = std::map<std::string, std::string>;
namespace OVMultipart {
class Body;
}  // namespace OVMultipart
// A request body, shared with the HTTP stream that sends it.
using OVBody = std::shared_ptr<OVMultipart::Body>;

// URL dictionary keys.
inline constexpr const char* kPartnerLoginXMI_URLString = "PartnerLoginXMI_URLString";
inline constexpr const char* kPartnerQueryXMI_URLString = "PartnerQueryXMI_URLString";
inline constexpr const char* kPartnerUploadXMI_URLString = "PartnerUploadXMI_URLString";
inline constexpr const char* kPartnerConfigXMI_URLString = "PartnerConfigXMI_URLString";
inline constexpr const char* kPartnerPurchaseXMI_URLString = "PartnerPurchaseXMI_URLString";
inline constexpr const char* kSmartCopyXMI_URLString = "SmartCopyXMI_URLString";
inline constexpr const char* kPartnerServiceLocatorXMI_URLString_KEY =
    "PartnerServiceLocatorXMI_URLString_KEY";
inline constexpr const char* kHome_URLStringKey = "Home_URLStringKey";
inline constexpr const char* kTOS_URLStringKey = "TOS_URLStringKey";
inline constexpr const char* kPremium_Intro_URLStringKey = "Premium_Intro_URLStringKey";
inline constexpr const char* kForgotPasswordURL = "forgotPasswordURL";
inline constexpr const char* kNMI_URLStringKey = "NMI_URLStringKey";
inline constexpr const char* kGeneric_Value_Prop_URLStringKey = "Generic_Value_Prop_URLStringKey";
inline constexpr const char* kEmail_Value_Prop_URLStringKey = "Email_Value_Prop_URLStringKey";
inline constexpr const char* kPublish_Value_Prop_URLStringKey = "Publish_Value_Prop_URLStringKey";
inline constexpr const char* kReturning_Member_URLStringKey = "Returning_Member_URLStringKey";

// Application id and preference key of the HTTP-only switch.
inline constexpr const char* kOVGalleryApplicationID = "com.orvane.GalleryExport";
inline constexpr const char* kOVUploadToLumzaUseHTTPOnlyKey = "OVUploadToLumzaUseHTTPOnly";
// Information-dictionary key of the default home domain shown in messages (see
// homeURLStringForCurrentLocale); kOVDefaultHomeDomain when the key is absent.
inline constexpr const char* kOVGalleryHomeDomainKey = "OVGalleryHomeDomain";
inline constexpr const char* kOVDefaultHomeDomain = "orvanegallery.com";

// Posting states: the kind of request under way.
enum ePostingState : int32_t {
  ePostingStateUnknown = 0,
  ePostingStateXMI_Lumza_login = 1,
  ePostingStateXMI_Lumza_logout = 2,
  ePostingStateXMI_anonymous_login = 3,
  ePostingStateXMI_Create_accounts = 4,
  ePostingStateXMI_Recover_password = 5,
  ePostingStateXMI_Get_albums = 6,
  ePostingStateXMI_Get_photo_status = 7,
  ePostingStateXMI_Upload_photo = 8,
  ePostingStateXMI_Share_albums = 9,
  ePostingStateXMI_SmartCopy_Inquire = 10,
  ePostingStateXMI_SmartCopy_Confirm = 11,
  ePostingStateXMI_Locate_Service = 12,
  ePostingStateXMI_Get_photos = 13,
  ePostingStateXMI_Change_password = 14,
  ePostingStateXMI_config_init = 15,
  ePostingStateXMI_get_inventory = 16,
  ePostingStateXMI_getUserURLs = 17,
  ePostingStateXMI_Copy_photos = 18,
  ePostingStateXMI_Get_PhotoInfo = 19,
  ePostingStateXMI_Get_Friends_albums = 20,
  ePostingStateXMI_Set_PhotoInfo = 21,
  ePostingStateXMI_Delete_Photo = 22,
  ePostingStateXMI_Download_Photo = 23,
  ePostingStateXMI_Get_PhotoStatus = 24,
  ePostingStateXMI_Rearrange_Photos = 25,
  ePostingStateXMI_Get_friends_photos = 26,
  ePostingStateXMI_delete_album = 27,
  ePostingStateXMI_create_album = 28,
  ePostingStateXMI_setAlbumInfo = 29,
  ePostingStateXMI_Get_Client_Config = 30,
  ePostingStateXMI_List_Retailers = 31,
  ePostingStateXMI_Single_SKU = 32,
  ePostingStateXMI_EndingSentinel = 33,
};

// The name of a posting state ("ePostingStateXMI_Lumza_login"...); "ePostingStateUnknown" for a
// number outside 0-33. Used to name the debug dump files.
const char* postingStateName(int32_t state);

// One template of the request catalogue.
struct OVXMITemplate {
  std::string_view name;  // e.g. "lumza_login_XMLTemplate"
  std::string_view text;
};
// Every template the client carries, those without a builder included, in catalogue order.
const std::vector<OVXMITemplate>& xmiTemplateCatalogue();
// The text of the named template; empty view when there is no such template.
std::string_view xmiTemplate(std::string_view name);

// The multipart/form-data body that carries a filled document and optionally one file. The
// boundary is always the literal "<<boundary>>".
namespace OVMultipart {
inline constexpr const char* kContentType = "multipart/form-data; boundary=<<boundary>>";
// The file name as written into the image part's Content-Disposition line: the last path
// component with '"', CR, LF and backslash each replaced by '_', so that a file name can neither
// end the quoted value nor start a header line or a part of its own.
std::string safeFileName(std::string_view lastPathComponent);
// An item's file opened for sending. open() never waits, whatever now stands at the path (a
// FIFO without a writer, a device), and gives a file only when what it opened is a regular file;
// the size is that of the opened file. Move-only; the descriptor closes with it.
class UploadFile {
 public:
  static std::optional<UploadFile> open(const std::string& path);
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Copies up to `max` bytes from `offset` on; the count, 0 at the end of the file, -1 on an
  // error. The file position is not used, so every attempt reads from where it needs to.
  long readAt(std::uint64_t offset, std::uint8_t* into, std::size_t max) const;
  // Whether the opened file still has the size and the modification time it had when opened and
  // is still linked (not removed or replaced by a rename over it): the body's Content-Length
  // still holds, and what was sent is what the file held.
  bool unchangedSinceOpened() const;

 private:
  UploadFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  struct timespec modified_ {};
};

// Told before each piece of an upload's file is read for sending, with the piece's offset in the
// file and the file's size when opened: tests change a file while it is being sent. None by
// default; set and cleared on the client's thread.
using FileReadObserver = std::function<void(std::uint64_t offset, std::uint64_t size)>;
void setFileReadObserver(FileReadObserver observer);

// The whole body: the document part built in memory, the file part read from the opened file in
// pieces as the body goes out (again from the start for every attempt), and the closing line.
// Nothing of the size of the file is ever held. The bytes and the length are those of the body
// built whole.
class Body final : public Platform::BodySource {
 public:
  // `head` is everything before the file's bytes, `tail` everything after them.
  Body(std::string head, std::optional<UploadFile> file, std::string tail);

  std::uint64_t size() const override;
  // Fails (-1) when the file gives fewer bytes than it had when opened, cannot be read, or when
  // its last byte is given and the file has since changed size or been removed.
  long read(std::uint64_t offset, std::uint8_t* into, std::size_t max) override;

  bool hasFile() const { return file_.has_value(); }
  std::uint64_t fileSize() const { return file_ ? file_->size() : 0; }
  // False once the file has changed size or been removed since it was opened.
  bool fileUnchanged() const { return !file_ || file_->unchangedSinceOpened(); }
  // Whether a read failed because the file no longer matched (cleared by nothing: a body whose
  // file changed stays failed).
  bool fileFailed() const { return fileFailed_; }
  // The text before the file's bytes and after them, for the debug dump.
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }

 private:
  std::string head_;
  std::optional<UploadFile> file_;
  std::string tail_;
  bool fileFailed_ = false;
};

// Builds the body once. `document` is sent as it stands (UTF-8). The file name line holds
// safeFileName() of the path's last component, in UTF-8, or in ISO 8859-1 (lossy) when
// `latin1FileName` is set. The file is opened here (UploadFile::open) and read only while the
// body is sent. Returns null when the file cannot be opened or is not a regular file.
std::shared_ptr<Body> build(std::string_view document, const std::optional<std::string>& filePath,
                            bool latin1FileName);
}  // namespace OVMultipart

class OVLumzaUpload : public OVLumzaCallbackHandler {
 public:
  OVLumzaUpload();
  ~OVLumzaUpload() override;
  OVLumzaUpload(const OVLumzaUpload&) = delete;
  OVLumzaUpload& operator=(const OVLumzaUpload&) = delete;

  // ---- Set-up and queries -------------------------------------------------------------------
  // Stores the handler (not owned; null allowed). 3 while a request is pending (the old handler is
  // kept); else re-reads the HTTP-only preference and returns 0. While a batch runs, callback()
  // is the client itself and the caller's handler is kept aside until the batch ends (also when
  // it is cancelled with cancelPostWithoutCallback()).
  [[nodiscard]] int32_t setCallback(OVLumzaCallbackHandler* handler);
  OVLumzaCallbackHandler* callback() const { return request_.callbackHandler; }

  // Replaces the URL dictionary with a copy: 22 for none, 23 when the login, query or upload
  // address is missing; else 0. With the HTTP-only preference on, "https:" within the first ten
  // characters of each value (any letter case) becomes "http:".
  [[nodiscard]] int32_t setURLStrings(const OVURLDictionary* urls);
  // Same, for a property-list dictionary (the locator cache's "URLs"): 22 for None or a value
  // that is not a dictionary, 24 when the login, query or upload value is not a string; other
  // values that are not strings are dropped.
  [[nodiscard]] int32_t setURLStrings(const Platform::Plist& urls);
  // A copy of the URL dictionary; none before the first successful setURLStrings().
  std::optional<OVURLDictionary> getURLStrings() const;
  // The home address as shown in messages: Home_URLStringKey without "http://www." and "http://"
  // (any case) and without its last path component. Without a home address: the host (and port)
  // of the last request sent, else the default home domain.
  std::string homeURLStringForCurrentLocale() const;

  void setSessionID(std::optional<std::string> sessionID);
  bool loggedIn() const { return reply_.lumzaSessionID.has_value(); }
  const std::optional<std::string>& sessionID() const { return reply_.lumzaSessionID; }
  bool postIsPending() const;
  // 3 while a request is pending; else stores the flag, 0.
  [[nodiscard]] int32_t setSyncMode(bool on);
  bool getSyncMode() const { return engine_.inSyncMode; }
  // The process-wide debug flag: trace lines and dump files (in the per-user temporary folder).
  static void enableDebugLogging(bool on);
  static bool debugLoggingEnabled();

  uint32_t getLastPostSize() const { return engine_.lastPostSize; }
  double getLastPostDurationInSeconds() const { return engine_.lastPostSeconds; }
  double getLastPostSpeedBytesPerSecond() const { return engine_.lastPostBytesPerSecond; }

  [[nodiscard]] int32_t setPartnerID(const std::string& partnerID);
  [[nodiscard]] int32_t setUploadSource(const std::string& uploadSource);
  void allowNonASCIIinXMI(bool allow) { request_.allowNonASCIIinXMI = allow; }

  // ---- Request catalogue ------------------------------------------------------------------------
  // Argument "missing" is none (std::nullopt); an empty text counts as present.
  [[nodiscard]] int32_t userLogin(const std::optional<std::string>& userID,
                    const std::optional<std::string>& password);
  [[nodiscard]] int32_t userLogout();
  [[nodiscard]] int32_t anonymousLogin();
  [[nodiscard]] int32_t createAccount(const std::optional<std::string>& email,
                        const std::optional<std::string>& firstName,
                        const std::optional<std::string>& password, bool getNotifications);
  [[nodiscard]] int32_t createAccount(const std::optional<std::string>& email,
                        const std::optional<std::string>& firstName,
                        const std::optional<std::string>& password);
  // `albums` becomes the shared list that the reply fills (16 when null).
  [[nodiscard]] int32_t getAlbums(const OVAlbumListRef& albums, bool includingEmptyAlbums);
  [[nodiscard]] int32_t uploadPhoto(const std::optional<std::string>& path,
                      const std::optional<std::string>& toAlbum,
                      const std::optional<std::string>& withCaption, bool tagAsFavorite);
  [[nodiscard]] int32_t uploadPhoto(const std::optional<std::string>& path,
                      const std::optional<std::string>& toAlbum,
                      const std::optional<std::string>& withCaption);
  [[nodiscard]] int32_t uploadPhoto(const std::optional<std::string>& path,
                                const std::optional<std::string>& withCaption, bool tagAsFavorite,
                                const std::optional<std::string>& toNewAlbumNamed,
                                const std::optional<std::string>& withDescription,
                                const std::optional<OVCalendarDate>& withDate);
  [[nodiscard]] int32_t uploadPhoto(const std::optional<std::string>& path,
                                const std::optional<std::string>& withCaption,
                                const std::optional<std::string>& toNewAlbumNamed,
                                const std::optional<std::string>& withDescription,
                                const std::optional<OVCalendarDate>& withDate);
  // A missing date becomes today's date (local time of the run loop's clock).
  [[nodiscard]] int32_t createAlbumNamed(const std::optional<std::string>& name,
                           const std::optional<std::string>& withDescription,
                           const std::optional<OVCalendarDate>& withDate);
  [[nodiscard]] int32_t getUserURLsPersonalized(bool personalized);
  [[nodiscard]] int32_t getClientConfigForLanguage(const std::optional<std::string>& language,
                                     const std::optional<std::string>& andCountry);
  [[nodiscard]] int32_t locateServiceForLanguage(const std::optional<std::string>& language,
                                   const std::optional<std::string>& andCountry);

  // A copy of the client-configuration reply; none before the first request of that kind.
  std::optional<OVStringDictionary> getClientConfigResult() const;
  // By file name extension (lower-cased); none for an unknown one.
  static std::optional<std::string> getMimeTypeFor(const std::string& path);

  // Replaces every occurrence of `argumentName` in `xml` (left to right, literal, no re-scan of
  // inserted text) with the escaped value (empty for none). Returns the count; 0 for a null xml.
  static uint32_t updateArgumentStringInXML(std::string* xml, std::string_view argumentName,
                                            const std::optional<std::string>& value);
  static uint32_t updateArgumentStringInXMLWithoutEscapes(std::string* xml,
                                                          std::string_view argumentName,
                                                          const std::optional<std::string>& value);
  // & < > ' " in that order, as five whole-text passes.
  static std::optional<std::string> escapeXMLCharacters(const std::optional<std::string>& text);

  // ---- Album creation and batch upload ------------------------------------------------------
  // 17 for an empty list; else the first item's posting status (0: the batch is under way).
  [[nodiscard]] int32_t createAlbum(const OVAlbumDetails& details, const OVUploadItemList& andUploadImages);
  [[nodiscard]] int32_t uploadMultipleImages(const OVUploadItemList& images,
                               const std::optional<std::string>& toAlbum);

  // ---- Posting engine -----------------------------------------------------------------------
  [[nodiscard]] int32_t postSomeXMI(const std::string& xmi, const std::string& toURL, int32_t withState,
                      const std::optional<std::string>& withUploadFile, bool isGet = false);
  // Sends the last POST body again; with the proxy's 407 reply given, adds the stored proxy
  // credentials for the proxy of the address's scheme.
  [[nodiscard]] int32_t repostLastMessage(bool withProxyAuthenticationResponse);
  // Stops the request under way and reports 1 (eUploadCancelled) with its posting state. 0.
  [[nodiscard]] int32_t cancelPost();
  // Stops the request under way without a report; a running batch ends with it (the caller's
  // handler is back in place). 0.
  [[nodiscard]] int32_t cancelPostWithoutCallback();
  // The common stop: watchdog and stream; changes nothing else. 0.
  [[nodiscard]] int32_t cancelPostInternal();

  // Reads a complete reply text as if it had arrived for a request in `state` (the fields are
  // written as for a real reply, the posting state becomes `state`), without transport and
  // without a report; a moved locator's new address is stored but not re-issued (43). For fuzzing and benchmarks.
  // 3 while a request is pending.
  [[nodiscard]] int32_t interpretReplyText(int32_t state, std::string reply);

  // ---- Reply getters --------------------------------------------------------------------------
  std::string getRecentAlbumID() const { return reply_.recentAlbumID.value_or(std::string()); }
  OVAlbumListRef getAlbumArray() const { return reply_.albumArray; }
  // The sample albums that the last album list read left out of the list (an account's sample
  // album takes no uploads), in reply order: a host can tell a user who names one why it cannot
  // be chosen. Empty until a list is read.
  const OVAlbumList& leftOutSampleAlbums() const { return reply_.sampleAlbums; }
  std::optional<OVStringDictionary> getUserURLStrings() const { return reply_.userURLsDict; }
  std::optional<std::string> latestErrorMessageString() const { return reply_.latestMessageString; }
  std::optional<std::string> recentPhoto() const { return reply_.recentPhotoID; }
  int32_t currentPostingState() const { return engine_.postingState; }
  int32_t attemptsForCurrentRequest() const { return engine_.timesTriedToPost; }
  // The watchdog's timeout in whole seconds for the current body and measured rate.
  int32_t watchdogSeconds() const;
  // Batch state left behind (see createAlbum).
  const OVUploadItemList& batchImages() const { return batch_.batchImageArray; }
  int32_t batchDoneCount() const { return batch_.batchDone; }
  bool tagAsFavoriteFlag() const { return request_.tagAsFavorite; }
  const std::optional<std::vector<OVPhotoIDRecord>>& photoIDs() const { return reply_.photoIDArray; }
  // Starts collecting one photo-ID record per upload reply (nothing in the front end does).
  void collectPhotoIDs() { reply_.photoIDArray.emplace(); }
  // The body of the last POST (kept for re-posting); null before the first.
  OVBody lastPostedBody() const { return engine_.postedData; }
  // Where a binary reply (state 23) is written.
  void setDownloadFile(std::string path) { reply_.getFilename = std::move(path); }

  // ---- Callback protocol (the client is its own handler during a batch) ---------------------
  void completeOperation(int32_t operation, int32_t status) override;
  bool progressPercent(int32_t percent, bool done, const OVUploadItemRef& whichItem,
                       const OVUploadItemRef& nextItem) override;

  // ---- Stream events (called from the stream callback only) ---------------------------------
  void handleCallback(unsigned eventType);
  static void ReadStreamClientCallBack(Platform::HttpStream* stream, unsigned type, void* client);

  // Largest reply gathered; a longer reply ends the request with 21 (eUploadBadReply).
  static constexpr size_t kMaxReplyBytes = 64u * 1024u * 1024u;
  // Name of the watchdog timer on the run loop.
  static constexpr const char* kWatchdogTimerName = "OVLumzaUpload.watchDog";

 private:
  // The posting engine's phases. Only enterPhase() changes the phase; it logs the change (debug
  // trace) and runs the phase's entry actions.
  enum class Phase {
    Idle,            // no request: no stream, no watchdog
    Sending,         // a stream is open and the body goes out; no reply byte yet
    Receiving,       // reply bytes are arriving
    Interpreting,    // the reply is complete and being read (the stream is still held)
    Reposting,       // an attempt has been stopped and the next one is being opened
    ReportingFailure,// a transport failure is being reported; its stream is still registered
    Reporting,       // the request has ended (stream stopped) and the handler is being told
  };
  static const char* phaseName(Phase phase);
  void enterPhase(Phase next, const char* why);

  void handleOpenCompleted();
  void handleBytesAvailable();
  void handleCanAcceptBytes();
  void handleStreamError();
  void handleStreamComplete();
  int32_t interpretReply(bool* handedOn);
  int32_t openStream(Platform::HttpRequest request, int32_t state);
  Platform::HttpRequest makePostRequest(const std::string& host);
  void setWatchDog();
  void stopWatchDog();
  void stopStream();
  void expiredTimer();
  // Ends the request with a report: stops it, reports `status` with the posting state, and goes
  // idle unless the handler started another request from inside the report.
  void endWithReport(int32_t status, const char* method);
  // The one way an outcome reaches a handler: recorded in sync mode (unless the handler is the
  // client itself), else the handler's completeOperation, guarded.
  void deliverCompletion(int32_t operation, int32_t status, const char* method);
  bool callProgress(int32_t percent, bool done, const OVUploadItemRef& which,
                    const OVUploadItemRef& next);
  void readHTTPOnlyPreference();
  int32_t buildAndPost(std::string xml, const char* urlKey, int32_t state,
                       const std::optional<std::string>& file);
  void writeDump(const char* suffix, std::string_view content) const;
  double now() const;
  Platform::RunLoop& loop() const;
  int32_t startBatch(const OVUploadItemList& images, const OVAlbumDetails* details,
                     const std::optional<std::string>& collectionID);
  // Ends a running batch: the caller's handler is back in place.
  void endBatch();

  // Handler references, registered with the handler so that its destruction detaches it.
  void setHandler(OVLumzaCallbackHandler*& slot, OVLumzaCallbackHandler* handler);
  void handlerGone(OVLumzaCallbackHandler* handler);
  friend class OVLumzaCallbackHandler;

  // The request under way and its transport.
  struct Engine {
    Phase phase = Phase::Idle;
    std::unique_ptr<Platform::HttpStream> readStream;  // present exactly while pending
    Platform::RunLoop* runLoop = nullptr;  // the loop the pending request is scheduled on
    Platform::TimerHandle watchDog;
    int32_t postingState = ePostingStateUnknown;
    OVBody postedData;  // the last POST body, kept for re-posting
    std::string postedToURL;
    std::string postedToHost;
    int32_t timesTriedToPost = 0;
    int32_t repostLimit = 4;
    bool binaryReply = false;
    double lastPostStartTime = 0;
    uint32_t lastPostSize = 0;
    double lastPostSeconds = 0;
    double lastPostBytesPerSecond = 0;
    bool inSyncMode = false;
    int32_t syncModeError = 0;
    bool keepSyncModeRunLoopGoing = false;
    bool readingOnly = false;  // interpretReplyText(): no re-issue
  };
  // What the requests are built from: the account, the addresses, the caller's settings.
  struct Request {
    OVLumzaCallbackHandler* callbackHandler = nullptr;
    std::string lumzaUserID;
    std::string partnerID;
    std::string uploadSource;
    bool allowNonASCIIinXMI = true;
    std::optional<OVURLDictionary> lumzaXMIServerURLs;
    bool httpOnly = false;
    std::string locatorLanguage;
    std::string locatorCountry;
    bool tagAsFavorite = false;
    std::optional<std::string> recentAlbumName;
    std::optional<std::string> recentAlbumDesc;
    std::optional<OVCalendarDate> recentAlbumDate;
  };
  // What the replies gather and leave behind.
  struct Reply {
    std::string responseString;
    std::string responseBinaryData;
    std::string getFilename;
    std::optional<std::string> lumzaSessionID;
    std::optional<std::string> recentAlbumID;
    std::optional<std::string> recentPhotoID;
    std::optional<std::string> latestMessageString;
    OVAlbumListRef albumArray;
    OVAlbumList sampleAlbums;  // left out of albumArray by the last list read
    std::optional<OVStringDictionary> userURLsDict;
    std::optional<OVStringDictionary> clientConfigResultDict;
    std::optional<std::vector<OVPhotoIDRecord>> photoIDArray;
  };
  // The batch upload.
  struct Batch {
    bool running = false;
    OVLumzaCallbackHandler* savedCallbackHandler = nullptr;  // the caller's handler
    OVUploadItemList batchImageArray;
    int32_t batchTotalToDo = 0;
    int32_t batchDone = 0;
    std::string currentImageBeingUploaded;
  };

  Engine engine_;
  Request request_;
  Reply reply_;
  Batch batch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
};
