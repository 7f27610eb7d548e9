// OrvaneGalleryServices: the one shared manager that finds which gallery addresses serve the
// user's language and country, remembers the answers across runs, and hands out protocol clients
// whose URL dictionary it fills from that memory.
//
// The service locator is asked for one (language, country) region at a time on a temporary
// client; its answer is kept for 24 hours in the cache file "OVLocatedService.plist" (an XML
// property list: an array of region entries) in the application-support folder "Orvane Gallery".
// The file is written whole and atomically (temporary file, then rename). A cache file that cannot
// be read, is not a property list, is too large or has the wrong shape counts as absent (logged);
// a cache that cannot be written leaves the new list in memory in use.
//
// Settings: the plug-in bundle's information dictionary ("OVGallerySourceID",
// "OVGalleryUploadSourceKey", "OVDefaultServicesArray", "OVServiceLocator") and the preference
// "OVAlternateServiceLocator" of "com.orvane.GalleryExport". Languages and country come from
// OVEnvironment.
//
// Threading: main thread only. A refresh blocks its caller for up to 60 seconds by running the
// current run loop, so replies, timers and user events are handled meanwhile; refreshes may nest
// (the inner one ends the outer one's wait, see serviceLocatorInfoNeedsUpdatingForLanguage).
// The manager and its shared client live until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OVLumzaUpload.h"
#include "Platform/Plist.h"
#include "Platform/RunLoop.h"

namespace Platform {
class Bundle;
}

// Keys of a cache entry.
inline constexpr const char* kOVLocatedLanguageKey = "language";
inline constexpr const char* kOVLocatedCountryKey = "country";
inline constexpr const char* kOVLocatedURLsKey = "URLs";
inline constexpr const char* kOVLocatedLastUpdatedKey = "LastUpdated";
inline constexpr const char* kOVLocatedLocatorLastUsedKey = "LocatorLastUsed";
inline constexpr const char* kOVLocatedServiceIsAvailableKey = "ServiceIsAvailable";

inline constexpr const char* kOVLocatedServiceFileName = "OVLocatedService.plist";
inline constexpr const char* kOVAppSupportFolderName = "Orvane Gallery";
inline constexpr const char* kOVAlternateServiceLocatorKey = "OVAlternateServiceLocator";

class OrvaneGalleryServices : public OVLumzaCallbackHandler {
 public:
  static constexpr double kLocatorTimeLimitSeconds = 60;
  static constexpr double kFreshnessSeconds = 86400;
  // A cache file beyond this size is not read.
  static constexpr std::size_t kMaxCacheBytes = 4u * 1024u * 1024u;
  static constexpr const char* kPlaceholderURL = "DUMMYVALUE";

  // The shared manager, made on first use together with its shared client. There is no other way
  // to make one.
  static OrvaneGalleryServices& appServicesPluginManager();

  // Replaces the shared manager by a new one reading its settings from `bundle` (not owned; null:
  // the process's bundle). For tests, which need a manager whose memory starts empty.
  static void resetSharedInstance(const Platform::Bundle* bundle = nullptr);
  // Ends the shared manager and its clients (tests; the next appServicesPluginManager() makes a
  // new one).
  static void releaseSharedInstance();

  ~OrvaneGalleryServices() override;
  OrvaneGalleryServices(const OrvaneGalleryServices&) = delete;
  OrvaneGalleryServices& operator=(const OrvaneGalleryServices&) = delete;

  // ---- Clients ------------------------------------------------------------------------------
  // The shared client (owned by the manager), made on first use with the cached URLs.
  OVLumzaUpload* lumzaUploadObject();
  void setLumzaUploadObject(std::unique_ptr<OVLumzaUpload> client);
  // A new client owned by the caller, configured with the partner id, the upload source and the
  // placeholder dictionary (`defaultsOnly`) or the cached URLs of (currentLanguage, country);
  // null when none can be made.
  std::unique_ptr<OVLumzaUpload> newLumzaUploaderUsingDefaultURLsOnly(bool defaultsOnly);
  std::unique_ptr<OVLumzaUpload> newLumzaUploader() { return newLumzaUploaderUsingDefaultURLsOnly(false); }
  // The client of the locator request, made on first use with the placeholder dictionary.
  OVLumzaUpload* createTempLumzaUploadObject();
  OVLumzaUpload* tempLumzaUploadObject() const { return tempLumzaUploadObject_.get(); }
  // Every request family's address is "DUMMYVALUE"; the locator key holds the locator address
  // (absent without one).
  OVURLDictionary dummyURLDictionary() const;

  // ---- Settings -----------------------------------------------------------------------------
  std::string gallerySourceID() const;
  std::string galleryUploadSourceKey() const;
  // "OVDefaultServicesArray" (an array of cache entries; empty when absent or not an array).
  Platform::Plist createServiceRegionArrayFromDefaults() const;
  // "OVAlternateServiceLocator" when set, else "OVServiceLocator"; none without either.
  std::optional<std::string> lumzaServiceLocatorURLString() const;
  const std::optional<std::string>& currentLanguage() const { return currentLanguage_; }

  // ---- Availability and cache ------------------------------------------------------------------
  // Arguments of none answer NO (or none). The first entry whose country and language equal the
  // arguments decides.
  bool isServiceAvailable();
  // YES when the region's entry says the service is available; then the shared client gets the
  // region's URLs.
  bool isServiceAvailableForLanguage(const std::optional<std::string>& language,
                                     const std::optional<std::string>& country);
  std::optional<Platform::Plist> xmiURLsDictionaryForLanguage(const std::optional<std::string>& language,
                                                             const std::optional<std::string>& country);
  bool serviceLocatorInfoIsMissingForLanguage(const std::optional<std::string>& language,
                                              const std::optional<std::string>& country);
  // For each preferred language in turn: refresh its region and stop at the first that has the
  // service, leaving currentLanguage at it (else at the first preferred language).
  void serviceLocatorInfoNeedsUpdating();
  // NO when the region's entry is fresh (same locator, answered less than 24 hours ago); else
  // asks the locator (waiting up to 60 seconds) unless there is no internet connection, and
  // answers YES. The answer is stored for the region asked about.
  bool serviceLocatorInfoNeedsUpdatingForLanguage(const std::optional<std::string>& language,
                                                  const std::optional<std::string>& country);
  // Stores the client's URL dictionary as the region's answer; true when the cache was written.
  bool updateServiceLocatorInfoFromObject(const OVLumzaUpload& client,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& country);
  // Marks the region unavailable; true when the cache was written.
  bool removeServiceLocatorInfoForLanguage(const std::optional<std::string>& language,
                                           const std::optional<std::string>& country);
  // The entries of the cache file (the defaults, written to the file, when it has none), with the
  // current region's URLs dropped when its answer came from another locator.
  Platform::Plist locatedServicesArrayFromDiskCopy();
  void initLocatedServicesArrayFromDiskCopy();
  bool writeLocatedServiceDictionaryArrayToDisk(const Platform::Plist* list);
  // The list in memory (None before first use).
  const Platform::Plist& locatedServicesDictionaryArray() const { return locatedServicesDictionaryArray_; }

  // The cache file's path under the current environment.
  static std::string locatedServicesFilePath();

  // ---- Callback protocol and the locator's time limit --------------------------------------
  void completeOperation(int32_t operation, int32_t status) override;
  bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override { return true; }
  void doStopServiceLocator(Platform::TimerHandle timer);
  void invalidateServiceLocatorTimer();
  bool locatorRequestIsWaiting() const { return cancelServiceLocatorTimer.has_value(); }
  // The user gives up the locator request being waited for (a stop, a window closed): the
  // request is cancelled without a report, nothing is stored for its region, the wait ends at
  // once, and the walk over the preferred languages under way asks no further one. False when
  // no locator request was being waited for.
  bool abandonServiceLocatorWait();

 private:
  explicit OrvaneGalleryServices(const Platform::Bundle* bundle);

  const Platform::Bundle& bundle() const;
  void ensureListLoaded();
  // Index of the first entry of `list` for the region.
  static std::optional<std::size_t> findEntry(const Platform::Plist& list, const std::string& language,
                                              const std::string& country);
  // `list` without its first entry for the region.
  static Platform::Plist withoutEntry(const Platform::Plist& list, const std::string& language,
                                      const std::string& country);
  void releaseTempClient();
  Platform::Plist readCacheFile() const;

  const Platform::Bundle* bundle_;
  std::string currentOperation;  // kept for the owner; nothing reads it
  std::optional<std::string> currentLanguage_;
  std::unique_ptr<OVLumzaUpload> lumzaUploadObject_;
  Platform::Plist locatedServicesDictionaryArray_;
  std::unique_ptr<OVLumzaUpload> tempLumzaUploadObject_;
  std::optional<Platform::TimerHandle> cancelServiceLocatorTimer;
  // The locator wait of the walk under way was given up (abandonServiceLocatorWait).
  bool locatorWalkAbandoned_ = false;
  // The region of the locator request under way, under which its answer is stored.
  std::optional<std::string> locatorLanguage_;
  std::optional<std::string> locatorCountry_;
  std::int32_t anonymousURLsStatus = 0;  // kept for the owner; nothing reads it
};
