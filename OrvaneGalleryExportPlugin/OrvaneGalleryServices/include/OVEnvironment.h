// Questions about the user's machine: country and language (from the locale environment), where
// the plug-in keeps its files, and whether the internet can be reached.
//
// Everything is a class operation; main thread only (preferences and bundle are read through
// their shared instances).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Preference (application "com.orvane.GalleryExport") naming the host whose reachability stands
// for the internet connection: a host name or an address. When absent, the service locator's host
// is used (the "OVAlternateServiceLocator" preference, else "OVServiceLocator" of the bundle).
inline constexpr const char* kOVReachabilityTestHostKey = "OVReachabilityTestHost";

class OVEnvironment {
 public:
  OVEnvironment() = delete;

  // Reachability flags as the route check reports them.
  static constexpr std::uint32_t kReachabilityFlagReachable = 2;
  static constexpr std::uint32_t kReachabilityFlagConnectionRequired = 4;

  // The two-letter country of the current locale ("fr_CA" -> "CA"); "US" when the locale has no
  // country part or an empty one. A locale without "_" gives its only part ("fr" -> "fr").
  static std::string currentCountry();
  static std::string countryFromLocaleIdentifier(std::string_view localeIdentifier);

  // The user's preferred languages as language codes, most preferred first, without repeats
  // (LANGUAGE "fr_CA:fr:en" -> "fr", "en"). Never empty.
  static std::vector<std::string> preferredLanguages();
  // The first preferred language.
  static std::string currentLanguage();

  // The folder `folderName` inside the user's application-support folder ($XDG_DATA_HOME, default
  // ~/.local/share). The folder is not created.
  static std::string getOrvaneAppSupportPath(const std::string& folderName);

  // The platform always has the newer reachability interface.
  static bool isPantherOrNewer() { return true; }

  // True when the test host resolves and a route to one of its addresses exists. No packet is
  // sent and no connection opened. False when no test host is configured.
  static bool haveInternetConnection();
  // The same, with the service locator's address already known (the test host when no
  // preference names one).
  static bool haveInternetConnection(const std::optional<std::string>& locatorAddress);

  // The host whose reachability is tested (see kOVReachabilityTestHostKey); none when no setting
  // names one.
  static std::optional<std::string> reachabilityTestHost();
  static std::optional<std::string> reachabilityTestHost(const std::optional<std::string>& locatorAddress);
  // The host part of an address ("http://h:81/x" -> "h"); the text itself when it has no scheme.
  static std::optional<std::string> hostOfAddress(std::string_view address);
  // The flags for `host`: reachable (2) when a route to one of its addresses exists, 0 when it
  // does not resolve or no address has a route; none when the check itself cannot run.
  static std::optional<std::uint32_t> reachabilityFlagsForHost(const std::string& host);
  // Connected exactly when the flags are known, say reachable, and need no connection first.
  static bool flagsMeanConnected(std::optional<std::uint32_t> flags);
};
