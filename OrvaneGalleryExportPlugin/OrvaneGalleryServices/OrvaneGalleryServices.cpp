/*
 * Keeps a list of (language, country) regions with their service addresses, mirrored between
 * memory and a property-list file, and refreshes it by asking a service locator. A refresh sends
 * the request on a temporary client and runs the run loop until completeOperation, the time limit,
 * a nested refresh or an abandon clears cancelServiceLocatorTimer, which serves as both timer
 * handle and waiting flag. completeOperation stores the outcome under the region remembered in
 * locatorLanguage_ and locatorCountry_, then retires the temporary client. The shared client
 * receives addresses from the list when it is made, when a region is found available, or when a
 * region that had none gets its first answer. currentLanguage_ has to be set before the cached
 * addresses are of use to a new client.
 */
#include "OrvaneGalleryServices.h"

#include <unistd.h>

#include <new>
#include <span>
#include <utility>

#include "OVEnvironment.h"
#include "OVLumzaStatus.h"
#include "Platform/Ascii.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"

namespace {

constexpr const char* kGallerySourceIDKey = "OVGallerySourceID";
constexpr const char* kGalleryUploadSourceKey = "OVGalleryUploadSourceKey";
constexpr const char* kDefaultServicesArrayKey = "OVDefaultServicesArray";
constexpr const char* kServiceLocatorKey = "OVServiceLocator";
// Used when the bundle's information dictionary has no value for the matching key.
constexpr const char* kDefaultGallerySourceID = "276819032681";
constexpr const char* kDefaultGalleryUploadSource = "IPHOTO_EXPORT_PLUGIN_1_0";

// Typed like the status that completeOperation receives and compares; 0 stands for success in both
// callbacks and direct results.
constexpr std::int32_t kStatusLocaleNotSupported = eServer_locale_not_supported;
constexpr std::int32_t kStatusTimedOut = eUploadConnectionTimedOut;
constexpr std::int32_t kStatusBusy = eUploadBusy;

// The slot is a function-local static, so it is built at first use. It holds an owning pointer
// rather than the manager itself so that the manager can be replaced or ended early.
std::unique_ptr<OrvaneGalleryServices>& sharedSlot() {
  static std::unique_ptr<OrvaneGalleryServices> shared;
  return shared;
}

Platform::Preferences& preferences() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

double now() { return Platform::RunLoop::current().now(); }

// A missing or non-string value compares unequal, whatever the text is.
bool textEquals(const Platform::Plist& value, const std::string& text) {
  const auto s = value.asString();
  return s && *s == text;
}

// Keeps the dictionary entries of an array; anything else is dropped (and counted).
Platform::Plist dictionariesOf(const Platform::Plist& list, std::size_t* dropped) {
  // The order of the kept entries is preserved, which matters because findEntry takes the first
  // match. `dropped` may be null when the caller has no use for the count.
  Platform::Plist out = Platform::Plist::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    Platform::Plist item = list.at(i);
    if (item.isDictionary()) {
      out.append(std::move(item));
    } else if (dropped) {
      ++*dropped;
    }
  }
  return out;
}

// The comparison ignores case, so "HTTPS:" counts too. The placeholder "DUMMYVALUE" matches
// neither this test nor isPlainAddress, so it is neither secure nor weaker.
bool isSecureAddress(std::string_view url) { return Platform::startsWithIgnoringAsciiCase(url, "https:"); }
bool isPlainAddress(std::string_view url) { return Platform::startsWithIgnoringAsciiCase(url, "http:"); }

// Whether the user has chosen plain HTTP for the service: every address, the locator's too, is
// then made plain by the client (a fresh read, as the client makes it).
bool httpOnlyChosen() {
  return Platform::Preferences(kOVGalleryApplicationID).getBool(kOVUploadToLumzaUseHTTPOnlyKey).value_or(false);
}

// The first address of `urls` that would take the service from the secure locator that gave it
// to plain HTTP (the sign-in's password in clear text), or none. A plain locator may give either;
// so may any locator when `httpOnly` (the user's choice) is set.
std::optional<std::string> weakerAddress(const std::map<std::string, std::string>& urls,
                                         const std::optional<std::string>& locator, bool httpOnly) {
  // Without a locator, or with one that is not https, there is no secure level to fall below, so
  // nothing is reported.
  if (httpOnly || !locator || !isSecureAddress(*locator)) return std::nullopt;
  // The map is walked in key order, so "first" means the smallest key. With an https locator, two
  // https addresses and one http address, the http one is returned; the text serves the log line,
  // its presence the decision.
  for (const auto& [key, url] : urls) {
    if (isPlainAddress(url)) return url;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared instance

OrvaneGalleryServices& OrvaneGalleryServices::appServicesPluginManager() {
  auto& slot = sharedSlot();
  if (!slot) {
    // A new manager has no currentLanguage_, so the client made here gets the placeholder
    // dictionary and the cache file is not read yet.
    slot.reset(new OrvaneGalleryServices(nullptr));
    slot->setLumzaUploadObject(nullptr);
    slot->lumzaUploadObject();
  }
  return *slot;
}

void OrvaneGalleryServices::resetSharedInstance(const Platform::Bundle* bundle) {
  auto& slot = sharedSlot();
  // The old manager is destroyed before the new one is built, so its timer and temporary client
  // are gone by then. References obtained earlier from appServicesPluginManager() are no longer
  // valid.
  slot.reset();
  slot.reset(new OrvaneGalleryServices(bundle));
  slot->setLumzaUploadObject(nullptr);
  slot->lumzaUploadObject();
}

void OrvaneGalleryServices::releaseSharedInstance() { sharedSlot().reset(); }

OrvaneGalleryServices::OrvaneGalleryServices(const Platform::Bundle* bundle) : bundle_(bundle) {}

OrvaneGalleryServices::~OrvaneGalleryServices() {
  // The timer's callback captures `this` and the temporary client reports to this object, so both
  // ties are cut before the members go away.
  invalidateServiceLocatorTimer();
  if (tempLumzaUploadObject_) {
    (void)tempLumzaUploadObject_->cancelPostWithoutCallback();
    (void)tempLumzaUploadObject_->setCallback(nullptr);
  }
}

const Platform::Bundle& OrvaneGalleryServices::bundle() const {
  return bundle_ ? *bundle_ : Platform::Bundle::main();
}

// ---------------------------------------------------------------------------------------------
// Settings

std::string OrvaneGalleryServices::gallerySourceID() const {
  return bundle().infoString(kGallerySourceIDKey).value_or(kDefaultGallerySourceID);
}

std::string OrvaneGalleryServices::galleryUploadSourceKey() const {
  return bundle().infoString(kGalleryUploadSourceKey).value_or(kDefaultGalleryUploadSource);
}

Platform::Plist OrvaneGalleryServices::createServiceRegionArrayFromDefaults() const {
  const Platform::Plist defaults = bundle().infoDictionary().get(kDefaultServicesArrayKey);
  // An empty array, not None, is returned here, so a list built from it still counts as loaded in
  // ensureListLoaded.
  if (!defaults.isArray()) return Platform::Plist::array();
  return dictionariesOf(defaults, nullptr);
}

std::optional<std::string> OrvaneGalleryServices::lumzaServiceLocatorURLString() const {
  // An alternate that is set but empty is treated as not set and falls through to the bundle's
  // locator. The preference is looked up on each call, so a change shows up in the next freshness
  // test.
  if (auto alternate = preferences().getString(kOVAlternateServiceLocatorKey); alternate && !alternate->empty()) {
    return alternate;
  }
  return bundle().infoString(kServiceLocatorKey);
}

OVURLDictionary OrvaneGalleryServices::dummyURLDictionary() const {
  OVURLDictionary urls{{kPartnerConfigXMI_URLString, kPlaceholderURL},
                       {kPartnerLoginXMI_URLString, kPlaceholderURL},
                       {kPartnerPurchaseXMI_URLString, kPlaceholderURL},
                       {kPartnerQueryXMI_URLString, kPlaceholderURL},
                       {kPartnerUploadXMI_URLString, kPlaceholderURL}};
  // Without a locator the key is left out rather than given a placeholder.
  if (const auto locator = lumzaServiceLocatorURLString()) {
    urls[kPartnerServiceLocatorXMI_URLString_KEY] = *locator;
  }
  return urls;
}

// ---------------------------------------------------------------------------------------------
// Clients

OVLumzaUpload* OrvaneGalleryServices::lumzaUploadObject() {
  // If creation failed the member stays null, so the next call tries again and callers have to
  // check for null.
  if (!lumzaUploadObject_) lumzaUploadObject_ = newLumzaUploaderUsingDefaultURLsOnly(false);
  return lumzaUploadObject_.get();
}

// The previous client is destroyed, so pointers handed out earlier by lumzaUploadObject() become
// invalid. Passing null makes the next lumzaUploadObject() build a client from the current cache.
void OrvaneGalleryServices::setLumzaUploadObject(std::unique_ptr<OVLumzaUpload> client) {
  lumzaUploadObject_ = std::move(client);
}

std::unique_ptr<OVLumzaUpload> OrvaneGalleryServices::newLumzaUploaderUsingDefaultURLsOnly(bool defaultsOnly) {
  std::unique_ptr<OVLumzaUpload> client;
  try {
    client = std::make_unique<OVLumzaUpload>();
  } catch (const std::bad_alloc&) {
    Platform::Logger::log(Platform::LogLevel::Error, "OrvaneGalleryServices uploader creation failed");
    return nullptr;
  }
  (void)client->setPartnerID(gallerySourceID());
  (void)client->setUploadSource(galleryUploadSourceKey());
  std::int32_t result = 0;
  std::optional<Platform::Plist> cached;
  // With currentLanguage_ unset, an unknown region or an entry without addresses, this yields none
  // and the placeholders are used instead.
  if (!defaultsOnly) cached = xmiURLsDictionaryForLanguage(currentLanguage_, OVEnvironment::currentCountry());
  if (cached) {
    result = client->setURLStrings(*cached);
  } else {
    const OVURLDictionary placeholders = dummyURLDictionary();
    result = client->setURLStrings(&placeholders);
  }
  // A refused dictionary is only logged: the caller still gets the client, with its partner id and
  // upload source calls already made.
  if (result != 0) {
    Platform::Logger::log(Platform::LogLevel::Warning, "OrvaneGalleryServices lumzaObject setURLStrings failed");
  }
  return client;
}

OVLumzaUpload* OrvaneGalleryServices::createTempLumzaUploadObject() {
  // An existing client is returned as it is, so its dictionary dates from when it was made. That
  // is why finished or failed requests discard it.
  if (!tempLumzaUploadObject_) tempLumzaUploadObject_ = newLumzaUploaderUsingDefaultURLsOnly(true);
  return tempLumzaUploadObject_.get();
}

void OrvaneGalleryServices::releaseTempClient() {
  // Cancelling and detaching come first, so that the retired client no longer reports to this
  // manager while it waits to be destroyed.
  if (!tempLumzaUploadObject_) return;
  (void)tempLumzaUploadObject_->cancelPostWithoutCallback();
  (void)tempLumzaUploadObject_->setCallback(nullptr);
  // The client may be the one reporting to us right now: let it return before it goes.
  std::shared_ptr<OVLumzaUpload> retired(std::move(tempLumzaUploadObject_));
  // The move above has already emptied the member, so a new request can make its own client before
  // this task runs. The shared_ptr makes the lambda copyable, which a captured unique_ptr would
  // not.
  Platform::RunLoop::current().post([retired]() mutable { retired.reset(); });
}

// ---------------------------------------------------------------------------------------------
// The cache file

std::string OrvaneGalleryServices::locatedServicesFilePath() {
  return Platform::appendingPathComponent(OVEnvironment::getOrvaneAppSupportPath(kOVAppSupportFolderName),
                                          kOVLocatedServiceFileName);
}

Platform::Plist OrvaneGalleryServices::readCacheFile() const {
  const std::string path = locatedServicesFilePath();
  // All failures end in an empty array, which locatedServicesArrayFromDiskCopy treats as a cache
  // without entries.
  const Platform::Result<Platform::Bytes> bytes = Platform::readFile(path, kMaxCacheBytes);
  if (!bytes) {
    // A missing file is the first run; anything else is worth a line.
    if (::access(path.c_str(), F_OK) == 0) {
      Platform::Logger::logf(Platform::LogLevel::Warning, "OrvaneGalleryServices - cannot read the cache {}: {}",
                             path, bytes.status().message());
    }
    return Platform::Plist::array();
  }
  const Platform::Result<Platform::Plist> parsed = Platform::Plist::parse(std::span<const std::uint8_t>(*bytes));
  if (!parsed || !parsed->isArray()) {
    Platform::Logger::logf(Platform::LogLevel::Warning,
                           "OrvaneGalleryServices - the cache {} is not a list of entries ({}); ignored",
                           path, parsed ? std::string("not an array") : parsed.status().message());
    return Platform::Plist::array();
  }
  // One malformed entry does not cost the others: from a list of three entries with one plain
  // string, two are kept and 1 is logged.
  std::size_t dropped = 0;
  Platform::Plist entries = dictionariesOf(*parsed, &dropped);
  if (dropped > 0) {
    Platform::Logger::logf(Platform::LogLevel::Warning,
                           "OrvaneGalleryServices - {} cache entries that are not dictionaries ignored", dropped);
  }
  return entries;
}

Platform::Plist OrvaneGalleryServices::locatedServicesArrayFromDiskCopy() {
  Platform::Plist entries = readCacheFile();
  // A missing, unreadable, malformed or truly empty cache all look the same here: the bundle's
  // defaults take its place, in the file as well. The result of the write is ignored because the
  // defaults are usable from memory.
  if (entries.size() == 0) {
    Platform::Plist defaults = createServiceRegionArrayFromDefaults();
    writeLocatedServiceDictionaryArrayToDisk(&defaults);
    return defaults;
  }
  // Addresses that a secure locator gave as plain ones (a cache written before such answers were
  // refused) are never used: the entry keeps its place and gets asked again.
  if (!httpOnlyChosen()) {
    // The list is rebuilt with each entry in its old position, so findEntry's first match for a
    // region does not change.
    Platform::Plist checked = Platform::Plist::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Platform::Plist entry = entries.at(i);
      const Platform::Plist urls = entry.get(kOVLocatedURLsKey);
      if (urls.isDictionary()) {
        // The entry is judged against the locator that gave the answer, not the one configured
        // now. An entry without a recorded locator passes.
        if (const auto weaker = weakerAddress(urls.toStringMap(), entry.get(kOVLocatedLocatorLastUsedKey).asString(), false)) {
          Platform::Logger::logf(Platform::LogLevel::Warning,
                                 "OrvaneGalleryServices - the cached addresses of {}_{} are ignored: {} is not "
                                 "secure, its locator is",
                                 entry.get(kOVLocatedLanguageKey).asString().value_or("?"),
                                 entry.get(kOVLocatedCountryKey).asString().value_or("?"), *weaker);
          entry.remove(kOVLocatedURLsKey);
          // Without this date the freshness test fails, so the next refresh asks again even though
          // the locator is unchanged.
          entry.remove(kOVLocatedLastUpdatedKey);
        }
      }
      checked.append(std::move(entry));
    }
    entries = std::move(checked);
  }
  // Only the region of currentLanguage_ is checked against the configured locator, which is why
  // the language walk sets that member before it refreshes a region.
  if (currentLanguage_) {
    if (const auto at = findEntry(entries, *currentLanguage_, OVEnvironment::currentCountry())) {
      Platform::Plist entry = entries.at(*at);
      const auto locator = lumzaServiceLocatorURLString();
      const auto lastUsed = entry.get(kOVLocatedLocatorLastUsedKey).asString();
      // The update date can stay: the freshness test also requires equal locators, so the entry
      // counts as stale in each of these three cases.
      if (!lastUsed || !locator || *lastUsed != *locator) {
        // The answer came from another locator: keep the entry, forget its addresses.
        entry.remove(kOVLocatedURLsKey);
        Platform::Plist copy = Platform::Plist::array();
        for (std::size_t i = 0; i < entries.size(); ++i) copy.append(i == *at ? entry : entries.at(i));
        entries = std::move(copy);
      }
    }
  }
  return entries;
}

void OrvaneGalleryServices::initLocatedServicesArrayFromDiskCopy() {
  // Replaces the list in memory without merging, so entries that exist only there are lost.
  locatedServicesDictionaryArray_ = locatedServicesArrayFromDiskCopy();
}

bool OrvaneGalleryServices::writeLocatedServiceDictionaryArrayToDisk(const Platform::Plist* list) {
  // A null or non-array list is refused before the path is touched, so an existing cache file is
  // not overwritten with something readCacheFile would reject.
  if (!list || !list->isArray()) return false;
  const std::string path = locatedServicesFilePath();
  auto failed = [&](const std::string& why) {
    Platform::Logger::logf(Platform::LogLevel::Warning, "OrvaneGalleryServices - cannot write the cache {}: {}",
                           path, why);
    return false;
  };
  // The folder has to exist before the file is written; on the first run it may not.
  if (!Platform::makeDirectories(Platform::deletingLastPathComponent(path))) return failed("cannot create its folder");
  if (const Platform::Status written = Platform::writeFileAtomically(path, list->toXml(), 0644); !written) {
    return failed(written.message());
  }
  return true;
}

void OrvaneGalleryServices::ensureListLoaded() {
  // None means "not loaded yet". A loaded list without entries is an empty array and does not
  // trigger another read of the file.
  if (locatedServicesDictionaryArray_.isNone()) initLocatedServicesArrayFromDiskCopy();
}

std::optional<std::size_t> OrvaneGalleryServices::findEntry(const Platform::Plist& list,
                                                            const std::string& language,
                                                            const std::string& country) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Platform::Plist entry = list.at(i);
    // Both parts have to match exactly, including case: an entry for "fr" and "CA" does not answer
    // for "fr" and "FR". An entry lacking either key is passed over.
    if (textEquals(entry.get(kOVLocatedCountryKey), country) &&
        textEquals(entry.get(kOVLocatedLanguageKey), language)) {
      return i;
    }
  }
  return std::nullopt;
}

Platform::Plist OrvaneGalleryServices::withoutEntry(const Platform::Plist& list, const std::string& language,
                                                    const std::string& country) {
  // When no entry matches, the result holds the whole list, so callers can append a new entry in
  // either case.
  const auto at = findEntry(list, language, country);
  Platform::Plist out = Platform::Plist::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!at || i != *at) out.append(list.at(i));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Availability

bool OrvaneGalleryServices::isServiceAvailableForLanguage(const std::optional<std::string>& language,
                                                          const std::optional<std::string>& country) {
  if (!language || !country) return false;
  ensureListLoaded();
  const auto at = findEntry(locatedServicesDictionaryArray_, *language, *country);
  if (!at) return false;
  const Platform::Plist entry = locatedServicesDictionaryArray_.at(*at);
  // A flag that is missing or not a boolean counts as unavailable.
  if (!entry.get(kOVLocatedServiceIsAvailableKey).asBool().value_or(false)) return false;
  // An entry without usable addresses (stale since another locator was set, and not asked again)
  // says nothing about where the service is: requests would go to the addresses of the previous
  // locator, or nowhere. Such a region counts as not available until its locator answers.
  if (OVLumzaUpload* client = lumzaUploadObject()) {
    if (client->setURLStrings(entry.get(kOVLocatedURLsKey)) != 0) {
      Platform::Logger::logf(Platform::LogLevel::Notice,
                             "OrvaneGalleryServices - the addresses of {}_{} were not taken", *language, *country);
      return false;
    }
  }
  return true;
}

bool OrvaneGalleryServices::isServiceAvailable() {
  const std::string country = OVEnvironment::currentCountry();
  // Stopping at the first hit leaves the shared client with the addresses of the most preferred
  // available language. Unlike the refreshing walk, this sends no locator request and leaves
  // currentLanguage_ alone.
  for (const std::string& language : OVEnvironment::preferredLanguages()) {
    if (isServiceAvailableForLanguage(language, country)) return true;
  }
  return false;
}

std::optional<Platform::Plist> OrvaneGalleryServices::xmiURLsDictionaryForLanguage(
    const std::optional<std::string>& language, const std::optional<std::string>& country) {
  if (!language || !country) return std::nullopt;
  ensureListLoaded();
  const auto at = findEntry(locatedServicesDictionaryArray_, *language, *country);
  if (!at) return std::nullopt;
  Platform::Plist urls = locatedServicesDictionaryArray_.at(*at).get(kOVLocatedURLsKey);
  // An entry can exist without addresses, after an unavailable answer or a change of locator; it
  // is reported like a region that has no entry.
  if (urls.isNone()) return std::nullopt;
  return urls;
}

bool OrvaneGalleryServices::serviceLocatorInfoIsMissingForLanguage(const std::optional<std::string>& language,
                                                                   const std::optional<std::string>& country) {
  if (!language || !country) return false;
  ensureListLoaded();
  const auto at = findEntry(locatedServicesDictionaryArray_, *language, *country);
  // An entry that marks the region unavailable has no addresses and so counts as missing too. A
  // later positive answer is then passed straight to the shared client.
  return !at || !locatedServicesDictionaryArray_.at(*at).contains(kOVLocatedURLsKey);
}

// ---------------------------------------------------------------------------------------------
// Refreshing

bool OrvaneGalleryServices::serviceLocatorInfoNeedsUpdatingForLanguage(const std::optional<std::string>& language,
                                                                       const std::optional<std::string>& country) {
  // 1. A refresh started while another one waits ends that wait here.
  cancelServiceLocatorTimer.reset();
  // Only the handle was dropped above, not the timer itself. If the outer request's timer still
  // fires, doStopServiceLocator sees that it is not the current one and ignores it.
  if (!language || !country) return false;

  // 2. Fresh: same locator, answered less than a day ago (or, oddly, in the future).
  ensureListLoaded();
  if (const auto at = findEntry(locatedServicesDictionaryArray_, *language, *country)) {
    const Platform::Plist entry = locatedServicesDictionaryArray_.at(*at);
    const auto lastUsed = entry.get(kOVLocatedLocatorLastUsedKey).asString();
    const auto lastUpdated = entry.get(kOVLocatedLastUpdatedKey).asDate();
    const auto locator = lumzaServiceLocatorURLString();
    // An answer 3600 seconds old is fresh, one exactly 86400 seconds old is not. Entries marked
    // unavailable carry the same date and locator, so a negative answer also holds for a day.
    if (lastUsed && lastUpdated && locator && *lastUsed == *locator &&
        now() - *lastUpdated < kFreshnessSeconds) {
      return false;
    }
  }

  // 3.
  if (!OVEnvironment::haveInternetConnection(lumzaServiceLocatorURLString())) return true;

  // 4. The request goes to the locator address of the placeholder dictionary.
  OVLumzaUpload* temp = createTempLumzaUploadObject();
  // True from here on means that the stored information was not fresh, not that an answer arrived.
  // Callers learn the outcome from isServiceAvailableForLanguage.
  if (!temp) return true;
  (void)temp->setCallback(this);
  const std::int32_t result = temp->locateServiceForLanguage(language, country);
  if (result == 0) {
    // The region is recorded only for an accepted request. After a busy result the members still
    // describe the earlier request, whose answer must be stored under its own region.
    locatorLanguage_ = language;
    locatorCountry_ = country;
  }

  if (result == 0) {
    // 5. Wait for the answer, at most 60 seconds.
    Platform::RunLoop& loop = Platform::RunLoop::current();
    // The callback needs the handle that addTimer has yet to return, so both share a box that is
    // filled once the timer exists.
    auto timer = std::make_shared<Platform::TimerHandle>();
    *timer = loop.addTimer("OrvaneGalleryServices.locatorTimeLimit", kLocatorTimeLimitSeconds,
                           [this, timer] { doStopServiceLocator(*timer); });
    // Without a timer nothing would bound the wait, so the method returns at once. The callback
    // stays set, and an answer can still arrive through completeOperation.
    if (!*timer) return true;
    cancelServiceLocatorTimer = *timer;
    while (cancelServiceLocatorTimer) {
      // The condition lets the loop stop as soon as the flag is cleared; otherwise it runs in
      // slices of one second and the outer test is repeated. Handlers run inside this call, so
      // members may have changed when it returns.
      loop.runFor(1.0, [this] { return !cancelServiceLocatorTimer.has_value(); });
    }
    return true;
  }
  if (result == kStatusBusy) return true;  // 6. an earlier request still runs on it
  // 7. Nothing was sent.
  Platform::Logger::logf(Platform::LogLevel::Notice,
                         "OrvaneGalleryServices - the locator request could not be sent ({})", result);
  (void)temp->setCallback(nullptr);
  // The next request then builds a new client, whose placeholder dictionary picks up the locator
  // configured at that time.
  tempLumzaUploadObject_.reset();
  return true;
}

void OrvaneGalleryServices::serviceLocatorInfoNeedsUpdating() {
  const std::vector<std::string> languages = OVEnvironment::preferredLanguages();
  const std::string country = OVEnvironment::currentCountry();
  // Cleared at the start so that an abandon during an earlier walk does not cut this one short.
  locatorWalkAbandoned_ = false;
  for (const std::string& language : languages) {
    // Set before the refresh because loading the cache uses it to decide which region's outdated
    // addresses to drop. With "fr" and "en" preferred and only "en" available, the walk returns
    // with "en" here.
    currentLanguage_ = language;
    serviceLocatorInfoNeedsUpdatingForLanguage(language, country);
    // Tested even after a failed or abandoned request, because an older entry with usable
    // addresses can still serve the region.
    if (isServiceAvailableForLanguage(language, country)) return;
    // Given up by the user: the other languages are not asked either.
    if (locatorWalkAbandoned_) break;
  }
  // Reached when no language has the service or the walk was given up. front() relies on
  // preferredLanguages() returning at least one language.
  currentLanguage_ = languages.front();
}

bool OrvaneGalleryServices::abandonServiceLocatorWait() {
  if (!cancelServiceLocatorTimer) return false;
  Platform::Logger::log(Platform::LogLevel::Notice, "OrvaneGalleryServices - the locator request was given up");
  // Clearing the flag is what ends the wait loop, once control returns to it.
  invalidateServiceLocatorTimer();
  locatorWalkAbandoned_ = true;
  // completeOperation is not called on this path, so the region has to be cleared here; otherwise
  // a later answer could be stored under it.
  locatorLanguage_.reset();
  locatorCountry_.reset();
  releaseTempClient();
  return true;
}

void OrvaneGalleryServices::doStopServiceLocator(Platform::TimerHandle timer) {
  // A timer left over from a request whose wait has ended differs from the current handle, or
  // finds none, and must not end a newer wait.
  if (!cancelServiceLocatorTimer || !(*cancelServiceLocatorTimer == timer)) return;
  cancelServiceLocatorTimer.reset();
  Platform::Logger::log(Platform::LogLevel::Notice, "OrvaneGalleryServices - the locator did not answer in time");
  // A timeout takes the same path as an answer, so the region is cleared and the client retired in
  // one place. Nothing is stored, and an older entry stays as it was.
  completeOperation(ePostingStateXMI_Locate_Service, kStatusTimedOut);
}

void OrvaneGalleryServices::invalidateServiceLocatorTimer() {
  // Cancelling needs the handle, so it precedes the reset. Repeated calls are harmless because the
  // second one finds no handle.
  if (cancelServiceLocatorTimer) Platform::RunLoop::current().cancelTimer(*cancelServiceLocatorTimer);
  cancelServiceLocatorTimer.reset();
}

void OrvaneGalleryServices::completeOperation(int32_t operation, int32_t status) {
  if (operation != ePostingStateXMI_Locate_Service) return;
  // The waiting loop notices the cleared flag only after this method returns, so the answer is
  // already stored when the waiter goes on.
  invalidateServiceLocatorTimer();
  // The answer belongs to the region that was asked about (the current one when the request came
  // from the walk over the preferred languages).
  const std::optional<std::string> language = locatorLanguage_ ? locatorLanguage_ : currentLanguage_;
  const std::optional<std::string> country =
      locatorCountry_ ? locatorCountry_ : std::optional<std::string>(OVEnvironment::currentCountry());
  locatorLanguage_.reset();
  locatorCountry_.reset();
  if (status == 0) {
    if (tempLumzaUploadObject_) updateServiceLocatorInfoFromObject(*tempLumzaUploadObject_, language, country);
  } else if (status == kStatusLocaleNotSupported) {
    // This status is a definite answer and is remembered as unavailable. Other failures are only
    // logged, so the old entry survives and the next refresh may ask again.
    removeServiceLocatorInfoForLanguage(language, country);
  } else {
    Platform::Logger::logf(Platform::LogLevel::Notice, "OrvaneGalleryServices - the locator answered {}", status);
  }
  // Done for every outcome, and last, because the success branch reads the addresses from this
  // client.
  releaseTempClient();
}

// ---------------------------------------------------------------------------------------------
// Storing answers

bool OrvaneGalleryServices::updateServiceLocatorInfoFromObject(const OVLumzaUpload& client,
                                                               const std::optional<std::string>& language,
                                                               const std::optional<std::string>& country) {
  if (!language || !country) return false;
  ensureListLoaded();
  // Has to be determined before the list in memory is replaced below, since afterwards the region
  // would have its new addresses.
  const bool wasMissing = serviceLocatorInfoIsMissingForLanguage(language, country);
  // The new list starts from the file rather than from memory, so it takes over what the file
  // holds for other regions. The region's new entry goes to the end.
  Platform::Plist list = withoutEntry(locatedServicesArrayFromDiskCopy(), *language, *country);

  const OVURLDictionary urls = client.getURLStrings().value_or(OVURLDictionary{});
  if (const auto weaker = weakerAddress(urls, lumzaServiceLocatorURLString(), httpOnlyChosen())) {
    // Stored, these would send the sign-in in clear text in this run and the later ones.
    Platform::Logger::logf(Platform::LogLevel::Warning,
                           "OrvaneGalleryServices - the locator's answer for {}_{} is refused: {} is not secure, "
                           "the locator {} is",
                           *language, *country, *weaker, lumzaServiceLocatorURLString().value_or(""));
    // Returning here leaves the list in memory as it was, including any earlier entry for the
    // region.
    return false;
  }
  // An answer without addresses adds no entry, yet the list without the old one is still saved, so
  // the region becomes unknown and is asked again.
  if (!urls.empty()) {
    Platform::Plist entry = Platform::Plist::dictionary();
    entry.set(kOVLocatedLanguageKey, Platform::Plist::string(*language));
    entry.set(kOVLocatedCountryKey, Platform::Plist::string(*country));
    entry.set(kOVLocatedURLsKey, Platform::Plist::fromStringMap(urls));
    entry.set(kOVLocatedLastUpdatedKey, Platform::Plist::date(now()));
    if (const auto locator = lumzaServiceLocatorURLString()) {
      entry.set(kOVLocatedLocatorLastUsedKey, Platform::Plist::string(*locator));
    }
    entry.set(kOVLocatedServiceIsAvailableKey, Platform::Plist::boolean(true));
    list.append(std::move(entry));
    // A region that already had addresses does not change the shared client here; it switches when
    // isServiceAvailableForLanguage next accepts the region.
    if (wasMissing) {
      if (OVLumzaUpload* shared = lumzaUploadObject()) (void)shared->setURLStrings(&urls);
    }
  }
  locatedServicesDictionaryArray_ = list;
  return writeLocatedServiceDictionaryArrayToDisk(&list);
}

// Records a negative answer as an entry without addresses instead of just deleting the old one.
// The date and locator make the freshness test succeed, so the region is not asked again for a day
// unless the locator changes.
bool OrvaneGalleryServices::removeServiceLocatorInfoForLanguage(const std::optional<std::string>& language,
                                                                const std::optional<std::string>& country) {
  if (!language || !country) return false;
  ensureListLoaded();
  Platform::Plist list = withoutEntry(locatedServicesArrayFromDiskCopy(), *language, *country);
  Platform::Plist entry = Platform::Plist::dictionary();
  entry.set(kOVLocatedLanguageKey, Platform::Plist::string(*language));
  entry.set(kOVLocatedCountryKey, Platform::Plist::string(*country));
  entry.set(kOVLocatedLastUpdatedKey, Platform::Plist::date(now()));
  if (const auto locator = lumzaServiceLocatorURLString()) {
    entry.set(kOVLocatedLocatorLastUsedKey, Platform::Plist::string(*locator));
  }
  entry.set(kOVLocatedServiceIsAvailableKey, Platform::Plist::boolean(false));
  list.append(std::move(entry));
  // Memory is updated before the file, so the region counts as unavailable in this run even when
  // the write fails and false is returned.
  locatedServicesDictionaryArray_ = list;
  return writeLocatedServiceDictionaryArrayToDisk(&list);
}
