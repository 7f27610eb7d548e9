/*
 * Answers questions about the user's locale and about whether the network can be used. Locale
 * identifiers are cut down to a bare country and an ordered list of language codes, which serve as
 * lookup keys for service regions. For the network, a test host is taken from a preference or a
 * service locator address, the host is resolved and a route to it is looked up, and the resulting
 * flags become a yes or no. Nothing is stored here between calls, so a changed preference takes
 * effect at the next call.
 */
#include "OVEnvironment.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "OVLumzaUpload.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"

namespace {

constexpr const char* kAlternateServiceLocatorKey = "OVAlternateServiceLocator";
constexpr const char* kServiceLocatorKey = "OVServiceLocator";

}  // namespace

// The part after the last underscore is the country: "zh_Hant_TW" gives "TW", and an identifier
// that ends in an underscore gives "US".
std::string OVEnvironment::countryFromLocaleIdentifier(std::string_view localeIdentifier) {
  const auto underscore = localeIdentifier.rfind('_');
  const std::string_view last =
      underscore == std::string_view::npos ? localeIdentifier : localeIdentifier.substr(underscore + 1);
  return last.empty() ? std::string("US") : std::string(last);
}

std::string OVEnvironment::currentCountry() {
  return countryFromLocaleIdentifier(Platform::currentLocaleIdentifier());
}

// Regions are cut off and repeats dropped with the user's order kept: "en-US", "en_GB", "fr" gives
// "en", "fr". The result has at least one element, which callers of front() rely on.
std::vector<std::string> OVEnvironment::preferredLanguages() {
  std::vector<std::string> languages;
  for (const std::string& entry : Platform::preferredLanguages()) {
    std::string code = entry.substr(0, entry.find_first_of("_-"));
    if (code.empty()) continue;
    if (std::find(languages.begin(), languages.end(), code) == languages.end()) {
      languages.push_back(std::move(code));
    }
  }
  if (languages.empty()) languages.emplace_back("en");
  return languages;
}

std::string OVEnvironment::currentLanguage() { return preferredLanguages().front(); }

std::string OVEnvironment::getOrvaneAppSupportPath(const std::string& folderName) {
  return Platform::appendingPathComponent(Platform::dataHome(), folderName);
}

std::optional<std::string> OVEnvironment::hostOfAddress(std::string_view address) {
  if (address.empty()) return std::nullopt;
  // Text without a scheme is taken as the host itself and returned unparsed.
  if (address.find("://") == std::string_view::npos) return std::string(address);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string text(address);
  // The flag lets libcurl accept schemes it cannot transfer itself, since only the host part is
  // needed.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string result(host);
  curl_free(host);
  // An IPv6 literal comes back in brackets; the resolver wants it bare.
  if (result.size() > 2 && result.front() == '[' && result.back() == ']') {
    result = result.substr(1, result.size() - 2);
  }
  return result;
}

std::optional<std::string> OVEnvironment::reachabilityTestHost(const std::optional<std::string>& locatorAddress) {
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  // A configured test host wins over the locator, and if no host can be read from it the result is
  // none, without falling back to the locator.
  if (const auto configured = prefs.getString(kOVReachabilityTestHostKey); configured && !configured->empty()) {
    return hostOfAddress(*configured);
  }
  if (!locatorAddress || locatorAddress->empty()) return std::nullopt;
  return hostOfAddress(*locatorAddress);
}

std::optional<std::string> OVEnvironment::reachabilityTestHost() {
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  std::optional<std::string> locator = prefs.getString(kAlternateServiceLocatorKey);
  if (!locator || locator->empty()) locator = Platform::Bundle::main().infoString(kServiceLocatorKey);
  return reachabilityTestHost(locator);
}

// None means that the check could not be made, 0 that it was made and found no way to the host.
std::optional<std::uint32_t> OVEnvironment::reachabilityFlagsForHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "80", &hints, &found);
  if (rc == EAI_SYSTEM || rc == EAI_MEMORY) return std::nullopt;
  if (rc != 0) return 0u;  // the name does not resolve
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  bool checked = false;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // An address family this machine cannot open a socket for does not count as a check; the next
    // address may still work.
    if (fd < 0) continue;
    checked = true;
    // Connecting a datagram socket only looks the route up; nothing goes on the wire.
    const bool routed = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    ::close(fd);
    if (routed) return kReachabilityFlagReachable;
  }
  return checked ? std::optional<std::uint32_t>(0u) : std::nullopt;
}

bool OVEnvironment::flagsMeanConnected(std::optional<std::uint32_t> flags) {
  // An unknown state counts as not connected.
  if (!flags) return false;
  return (*flags & kReachabilityFlagReachable) != 0 &&
         (*flags & kReachabilityFlagConnectionRequired) == 0;
}

bool OVEnvironment::haveInternetConnection() { return haveInternetConnection(std::nullopt); }

bool OVEnvironment::haveInternetConnection(const std::optional<std::string>& locatorAddress) {
  const auto host = locatorAddress ? reachabilityTestHost(locatorAddress) : reachabilityTestHost();
  if (!host) {
    Platform::Logger::log(Platform::LogLevel::Warning,
                          "OVEnvironment - no reachability test host is configured");
    return false;
  }
  return flagsMeanConnected(reachabilityFlagsForHost(*host));
}
