// The gallery service's protocol logic, independent of HTTP.
//
// GalleryService answers one XMI request document at a time: it checks the document, the action
// against the family of the address it was posted to, and the session where the action needs
// one, then reads or changes the Store and returns the reply document. Uploaded files arrive as
// an UploadedFile that the HTTP layer has already streamed to a temporary file under the data
// folder; on success the service moves it to a generated name under photos/.
//
// Thread rules: handle() may run on many threads at once (the Store serialises its own access).
#pragma once

#include "Store.h"
#include "Xmi.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gallery {

// The request families, one address each; kAny is the generic address that takes every action.
enum class Family { kLogin, kQuery, kUpload, kConfig, kLocator, kPurchase, kSmartTransfer, kAny };

// Name used in addresses ("login", "query", ...) and its inverse.
const char* familyName(Family family);
std::optional<Family> familyFromName(std::string_view name);

struct ServiceConfig {
  std::filesystem::path dataDir;
  std::int64_t sessionTtl = 3600;                // seconds of inactivity before a session expires
  std::vector<std::string> locales;              // "en_US" style; the locator's supported set
  std::int64_t maxVideoSize = 50'000'000;        // handed out by get_client_config
  std::int64_t maxUploadBytes = 4LL << 30;       // largest accepted file part
  std::size_t minPasswordLength = 6;
  int passwordIterations = kDefaultIterations;
  // Each account costs a password hash: create_accounts takes at most this many accounts in one
  // request (more: the request is refused) and creates at most this many through one session.
  std::size_t maxAccountsPerRequest = 10;
  std::size_t maxAccountsPerSession = 20;
  // Anonymous sessions (each able to create accounts) one client address may open within
  // `anonymousWindow` seconds; more are refused until the oldest falls out of the window.
  std::size_t maxAnonymousPerAddress = 20;
  std::int64_t anonymousWindow = 600;
};

std::vector<std::string> defaultLocales();

// A file part written to a temporary file by the HTTP layer. Removes the file when destroyed
// unless the service has taken it.
class UploadedFile {
 public:
  UploadedFile(std::filesystem::path tempPath, std::string originalName)
      : tempPath_(std::move(tempPath)), originalName_(std::move(originalName)) {}
  ~UploadedFile();
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  const std::filesystem::path& path() const { return tempPath_; }
  const std::string& originalName() const { return originalName_; }
  std::int64_t size = 0;
  bool tooLarge = false;    // the part went over the upload limit; the rest was discarded
  bool writeFailed = false; // the disk refused part of it
  std::string sha256;       // hex SHA-256 of the bytes written, when the HTTP layer took it
  // Moves the file to `dest`; afterwards the destructor leaves it alone.
  bool moveTo(const std::filesystem::path& dest);

 private:
  std::filesystem::path tempPath_;
  std::string originalName_;
  bool taken_ = false;
};

// Where an account was created from.
enum class AccountResult { kCreated, kDuplicate, kInvalidEmail, kPasswordTooShort };

class GalleryService {
 public:
  // `now` gives the time in seconds since 1970 (tests may pass their own clock).
  GalleryService(ServiceConfig config, Store& store,
                 std::function<std::int64_t()> now = {});

  // Answers one request document posted to `family`'s address. `baseUrl` is the service's own
  // address as the client reached it ("http://127.0.0.1:8080"), used for every address handed out.
  // `clientAddress` is the peer's IP address (what per-client bounds are counted by).
  std::string handle(Family family, std::string_view xml, UploadedFile* file,
                     const std::string& baseUrl, const std::string& clientAddress = "");

  // A failed reply for a request that could not even be read (no XML part, oversized body).
  static std::string failureReply(const std::string& status, const std::string& message);

  AccountResult addAccount(const std::string& email, const std::string& firstName,
                           const std::string& password, bool notifications);

  // Address of the locator on a service reached at `baseUrl`.
  static std::string locatorUrl(const std::string& baseUrl);
  static std::string familyUrl(const std::string& baseUrl, Family family);

  std::filesystem::path photoPath(const Photo& photo) const;
  std::filesystem::path tempDir() const { return config_.dataDir / "tmp"; }
  const ServiceConfig& config() const { return config_; }
  Store& store() { return store_; }
  std::int64_t now() const { return now_(); }

 private:
  struct Context;
  void dispatch(Context& ctx);
  bool requireSession(Context& ctx, bool needAccount);

  void loginUser(Context& ctx);
  void logout(Context& ctx);
  void anonymousLogin(Context& ctx);
  void createAccounts(Context& ctx);
  void getAlbums(Context& ctx);
  void createAlbum(Context& ctx);
  void uploadPhoto(Context& ctx);
  void getUserUrls(Context& ctx);
  void getClientConfig(Context& ctx);
  void listServices(Context& ctx);

  bool localeSupported(const std::string& language, const std::string& country) const;
  // The cheap checks of a new account (address, password length, duplicate): the refusal, or
  // none when the account can be made.
  std::optional<AccountResult> refuseNewAccount(const std::string& email,
                                                const std::string& password);

  // Whether `address` may open another anonymous session now; counts it when it may.
  bool admitAnonymous(const std::string& address);

  ServiceConfig config_;
  Store& store_;
  std::function<std::int64_t()> now_;
  std::mutex anonymousMutex_;
  // Start times of the anonymous sessions opened per address within the window, oldest first.
  std::unordered_map<std::string, std::deque<std::int64_t>> anonymousByAddress_;
};

// Shared address layout of the service's pages.
std::string albumPageUrl(const std::string& baseUrl, const Album& album);
std::string photoUrl(const std::string& baseUrl, const Album& album, std::int64_t photoId);
std::string thumbnailUrl(const std::string& baseUrl, const Album& album, std::int64_t photoId);

}  // namespace gallery
