/*
 * Finds out whether a newer version of the plug-in is offered, tells the user, and opens the
 * download page on request. A check begins in softwareUpdateCheck, which returns early while the
 * stored next check date lies ahead. Otherwise doSWUpdateCheckForBundle gathers the bundle's name
 * and versions into infoDictionary_, clears the previous offer and calls fetchSWUpdateStatus,
 * which downloads a property list and compares its entry with those versions. That order matters,
 * because the fetch reads infoDictionary_ and the alert reads the downloadPage_ the fetch leaves
 * behind.
 */
#include "OVSoftwareUpdate.h"

#include <sys/utsname.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "OVEnvironment.h"
#include "OVLumzaUpload.h"
#include "OVStringExtensions.h"
#include "OVTextFormat.h"
#include "Platform/Ascii.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Text.h"
#include "Platform/UI/UserInterface.h"

namespace {

constexpr const char* kClassName = "OVSoftwareUpdate";

// Both the alternate list address and the next check date live in this one preferences domain.
Platform::Preferences& preferences() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

// A number, or a text read as an integer ("12abc" -> 12); 0 for anything else.
long long integerOf(const Platform::Plist& value) {
  if (const auto i = value.asInteger()) return *i;
  if (const auto r = value.asReal()) {
    // Toward zero, held to the integer range; converting a real beyond it would be undefined.
    if (std::isnan(*r)) return 0;
    // LLONG_MAX has no exact double and rounds up to 2^63, which no longer fits a long long; hence
    // >= and not >. NaN is handled earlier because it would fail both range tests and reach the
    // cast.
    if (*r >= static_cast<double>(LLONG_MAX)) return LLONG_MAX;
    if (*r <= static_cast<double>(LLONG_MIN)) return LLONG_MIN;
    return static_cast<long long>(*r);
  }
  if (const auto s = value.asString()) return integerValueOfString(*s);
  if (const auto b = value.asBool()) return *b ? 1 : 0;
  return 0;
}

// Negative, zero or positive as a is below, equal to or above b, the first difference deciding.
template <std::size_t N>
int compareVersions(const std::array<long long, N>& a, const std::array<long long, N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// What collect gathers during one transfer. tooLarge lets the log tell a stop at the size limit
// from other failures, since libcurl's own error text does not.
struct Download {
  std::string bytes;
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body that arrives. The size is tested before appending,
// so the buffer never grows past kMaxUpdateListBytes; a list of exactly that size is still taken.
// Returning fewer bytes than were handed over makes libcurl fail the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const std::size_t n = size * count;
  if (download->bytes.size() + n > OVSoftwareUpdate::kMaxUpdateListBytes) {
    download->tooLarge = true;
    return 0;  // stops the transfer
  }
  download->bytes.append(data, n);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OVSoftwareUpdate::OVSoftwareUpdate() : infoDictionary_(Platform::Plist::dictionary()), systemVersion_(&kernelVersion) {}

// Clears the page and the shown version but leaves updateStatus_ as it is.
void OVSoftwareUpdate::reset() {
  downloadPage_.reset();
  externalVersion_ForDisplay.reset();
}

// Takes up to three leading numbers and drops what follows: "6.8.0-45-generic" gives "6.8.0" and
// "5.4-rc1" gives "5.4". A release that does not begin with a digit gives none. Missing parts are
// not filled with zeros.
std::optional<std::string> OVSoftwareUpdate::versionFromKernelRelease(std::string_view release) {
  std::vector<std::string> numbers;
  std::size_t i = 0;
  while (numbers.size() < 3 && i < release.size() && release[i] >= '0' && release[i] <= '9') {
    std::size_t j = i;
    while (j < release.size() && release[j] >= '0' && release[j] <= '9') ++j;
    numbers.emplace_back(release.substr(i, j - i));
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
  if (numbers.empty()) return std::nullopt;
  std::string version = numbers[0];
  for (std::size_t k = 1; k < numbers.size(); ++k) version += "." + numbers[k];
  return version;
}

std::optional<std::string> OVSoftwareUpdate::kernelVersion() {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  return versionFromKernelRelease(name.release);
}

// A non-empty preference wins over the address in the bundle's localized texts. The bundle is the
// one set by doSWUpdateCheckForBundle, or the main bundle when none has been set.
std::optional<std::string> OVSoftwareUpdate::updateListAddress() const {
  if (auto alternate = preferences().getString(kOVAlternateSoftwareUpdateURLKey); alternate && !alternate->empty()) {
    return alternate;
  }
  const Platform::Bundle& bundle = myPluginBundle ? *myPluginBundle : Platform::Bundle::main();
  std::string address = bundle.localizedString("OVSoftwareUpdateURL");
  // A table without the key answers with the key itself.
  if (address.empty() || address == "OVSoftwareUpdateURL") return std::nullopt;
  return address;
}

// Gives the parsed list, or none after logging why. The unique_ptrs free the handle and the
// headers on each way out.
std::optional<Platform::Plist> OVSoftwareUpdate::downloadUpdateList(const std::string& address) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "{} - data was nil", kClassName);
    return std::nullopt;
  }
  Download download;
  curl_slist* headers = nullptr;
  // Asks caches along the way for a current list, since an old copy could hide a new version.
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  // libcurl keeps the pointer to this list and does not copy it, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // The address may come from a preference, so other schemes libcurl knows, such as file:, are
  // ruled out here.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A list asked for over https is never fetched from a plain address: whoever can move the
  // request could then hand out any download page.
  const bool secure = Platform::startsWithIgnoringAsciiCase(address, "https:");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  // Keeps libcurl from using signals for its timeouts, which would disturb a host program running
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  if (const char* ca = std::getenv("OV_CA_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts an HTTP error as a successful transfer unless told otherwise, so a 404 page
  // would go on to the parser without the status test. The status stays 0 when no response came.
  if (rc != CURLE_OK || status >= 400 || download.bytes.empty()) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "{} - data was nil ({}{}, HTTP {})", kClassName,
                           curl_easy_strerror(rc), download.tooLarge ? ", list too large" : "", status);
    return std::nullopt;
  }
  auto parsed = Platform::Plist::parse(std::string_view(download.bytes));
  if (!parsed) {
    Platform::Logger::logf(Platform::LogLevel::Notice, "{} - propertyList was nil ({})", kClassName,
                           parsed.status().message());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

std::int32_t OVSoftwareUpdate::fetchSWUpdateStatus() {
  // The update list, downloaded only when there is a connection.
  std::optional<Platform::Plist> document;
  const auto address = updateListAddress();
  if (OVEnvironment::haveInternetConnection()) {
    if (address) {
      document = downloadUpdateList(*address);
    } else {
      Platform::Logger::logf(Platform::LogLevel::Notice, "{} - data was nil (no update list address)",
                             kClassName);
    }
  }

  // This plug-in's entry in the list, under its bundle name; none means no update.
  const std::string bundleName = infoDictionary_.get("CFBundleName").asString().value_or("");
  // A missing document and a missing entry both end up as a value that is not a dictionary, so one
  // test covers them.
  const Platform::Plist entry = document ? document->get(bundleName) : Platform::Plist();
  if (!entry.isDictionary()) {
    updateStatus_ = kNoUpdate;
  } else {
    // The offered version and the page it is downloaded from.
    const std::array<long long, 4> offered{integerOf(entry.get("Major")), integerOf(entry.get("Minor")),
                                           integerOf(entry.get("Sub")), integerOf(entry.get("Build"))};
    downloadPage_ = entry.get("URL").asString();
    if (downloadPage_ && !isOpenableWebAddress(*downloadPage_)) {
      // Only web pages are handed to the browser; anything else could open a local program.
      Platform::Logger::logf(Platform::LogLevel::Warning, "{} - download page is not a web address: {}",
                             kClassName, *downloadPage_);
      downloadPage_.reset();
    }
    externalVersion_ForDisplay =
        fmt::format("{}.{}.{}.{}", offered[0], offered[1], offered[2], offered[3]);

    // The system must be recent enough for it.
    if (entry.contains("MinOS")) {
      const auto system = systemVersion_ ? systemVersion_() : std::nullopt;
      const auto minimum = entry.get("MinOS").asString();
      if (!system) {
        Platform::Logger::logf(Platform::LogLevel::Notice, "{} - Can't obtain Mac OS version", kClassName);
        updateStatus_ = kNoUpdate;
      } else if (!minimum || Platform::splitString(*system, '.').size() != 3 ||
                 Platform::splitString(*minimum, '.').size() != 3) {
        Platform::Logger::logf(Platform::LogLevel::Notice, "{} - Incorrect Mac OS version strings", kClassName);
        updateStatus_ = kNoUpdate;
      } else {
        const auto s = Platform::splitString(*system, '.');
        const auto m = Platform::splitString(*minimum, '.');
        const std::array<long long, 3> have{integerValueOfString(s[0]), integerValueOfString(s[1]),
                                            integerValueOfString(s[2])};
        const std::array<long long, 3> need{integerValueOfString(m[0]), integerValueOfString(m[1]),
                                            integerValueOfString(m[2])};
        // With 6.8.0 running and 6.10.0 required, 8 < 10 makes the system too old.
        if (compareVersions(have, need) < 0) {
          Platform::Logger::logf(Platform::LogLevel::Notice,
                                 "{} - Cannot update to latest Orvane Software because OS version is too old",
                                 kClassName);
          // Clearing the page here also skips the version comparison below, which would otherwise
          // set the status anew.
          reset();
          updateStatus_ = kNoUpdate;
        }
      }
    }

    // An update only when the offered version is newer than the installed one.
    if (downloadPage_) {
      const auto shortVersion = infoDictionary_.get("CFBundleShortVersionString").asString();
      const auto bundleVersion = infoDictionary_.get("CFBundleVersion");
      if (!shortVersion) {
        Platform::Logger::logf(Platform::LogLevel::Notice, "{} - Can't locate short version string", kClassName);
      } else if (bundleVersion.isNone()) {
        Platform::Logger::logf(Platform::LogLevel::Notice, "{} - Can't locate bundle version", kClassName);
      } else {
        const auto parts = Platform::splitString(*shortVersion, '.');
        std::array<long long, 4> installed{0, 0, 0, integerOf(bundleVersion)};
        for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) installed[i] = integerValueOfString(parts[i]);
        updateStatus_ = compareVersions(offered, installed) > 0 ? kUpdateAvailable : kNoUpdate;
      }
    }
  }

  // Without an update nothing of the offer is kept.
  if (updateStatus_ != kUpdateAvailable) reset();
  return updateStatus_;
}

std::int32_t OVSoftwareUpdate::doSWUpdateCheckForBundle(const Platform::Bundle& bundle,
                                                        Platform::UI::Window* parentWindow) {
  // Set before the fetch, because updateListAddress looks up the address in this bundle.
  myPluginBundle = &bundle;
  window = parentWindow;

  // The bundle's name (localized when the bundle has a localized one) and versions.
  infoDictionary_ = Platform::Plist::dictionary();
  std::optional<std::string> name = bundle.infoString("CFBundleName");
  const std::string localizedName = bundle.localizedString("CFBundleName", "InfoPlist");
  // The name kept here serves twice: fetchSWUpdateStatus finds the list entry by it, and the alert
  // shows it.
  if (localizedName != "CFBundleName" && !localizedName.empty()) name = localizedName;
  if (name) infoDictionary_.set("CFBundleName", Platform::Plist::string(*name));
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    // Copied with its type unchanged; integerOf later accepts a bundle version stored as a number
    // or as text.
    const Platform::Plist value = bundle.infoDictionary().get(key);
    if (!value.isNone()) infoDictionary_.set(key, value);
  }

  // A fresh check, then the alert for what it found.
  reset();
  const std::int32_t status = fetchSWUpdateStatus();

  Platform::UI::Alert alert;
  alert.style = Platform::UI::AlertStyle::Informational;
  // kNoUpdate has no branch, so a check that finds nothing new stays silent.
  if (status == kStatusUnknown) {
    alert.title = bundle.localizedString("SWUpdateTroubleTitle");
    alert.message = bundle.localizedString("SWUpdateTroubleMessage");
    Platform::UI::userInterface().runModalAlert(alert);
  } else if (status == kUpdateAvailable) {
    alert.title = bundle.localizedString("SoftwareUpdateTitle");
    alert.message = formatWithObjects(bundle.localizedString("SoftwareUpdateMessage"), {name.value_or("")});
    alert.buttons = {bundle.localizedString("GetUpdate"), bundle.localizedString("UpdateLater")};
    // Button indexes follow the order of alert.buttons: 0 is the one that opens the page, as
    // tested below. Reordering the buttons means changing both numbers.
    alert.defaultButton = 0;
    const std::size_t chosen = Platform::UI::userInterface().runModalAlert(alert);
    if (chosen == 0 && downloadPage_) Platform::UI::userInterface().openURL(*downloadPage_);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------

OVSoftwareUpdateMgr::OVSoftwareUpdateMgr(const Platform::Bundle* bundle) : bundle_(bundle) {}

OVSoftwareUpdateMgr::~OVSoftwareUpdateMgr() = default;

// Made on first use and then kept, so later checks run on the same object.
OVSoftwareUpdate& OVSoftwareUpdateMgr::swUpdateObject() {
  if (!swUpdateObj) swUpdateObj = std::make_unique<OVSoftwareUpdate>();
  return *swUpdateObj;
}

void OVSoftwareUpdateMgr::softwareUpdateCheck(Platform::UI::Window* parentWindow) {
  Platform::Preferences& prefs = preferences();
  const double now = Platform::RunLoop::current().now();
  // Without a stored date the check runs at once; a date equal to now still holds it back.
  if (const auto next = prefs.get(kOVSoftwareUpdateNextCheckDateKey).asDate(); next && *next >= now) return;

  const Platform::Bundle& bundle = bundle_ ? *bundle_ : Platform::Bundle::main();
  const std::int32_t result = swUpdateObject().doSWUpdateCheckForBundle(bundle, parentWindow);
  // An unknown status leaves the stored date alone, so the next call checks again without waiting
  // out the interval.
  if (result == OVSoftwareUpdate::kNoUpdate || result == OVSoftwareUpdate::kUpdateAvailable) {
    // The interval counts from the time read before the check, so time spent downloading or with
    // the alert open does not lengthen it.
    prefs.set(kOVSoftwareUpdateNextCheckDateKey, Platform::Plist::date(now + kCheckIntervalSeconds));
    if (!prefs.synchronize()) {
      Platform::Logger::logf(Platform::LogLevel::Notice, "{} - the next check date could not be stored", kClassName);
    }
  }
}
