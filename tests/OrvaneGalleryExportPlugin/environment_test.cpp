// Environment queries: country and languages from the locale, folders, reachability.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "OVEnvironment.h"
#include "OVLumzaUpload.h"
#include "Platform/Preferences.h"
#include "support/EmptyNetwork.h"
#include "support/TestEnv.h"

namespace {

using ovtest::ScopedEnv;

TEST(Environment, CountryFromLocaleIdentifier) {
  struct Case {
    const char* locale;
    const char* country;
  };
  // The part after the last underscore counts, so "zh_Hant_TW" gives "TW". Without an underscore
  // the whole text is returned ("fr"), and where nothing is left ("fr_" or "") the answer is "US".
  const Case cases[] = {{"fr_CA", "CA"}, {"fr", "fr"}, {"fr_", "US"},
                        {"", "US"},      {"en_GB", "GB"}, {"zh_Hant_TW", "TW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(OVEnvironment::countryFromLocaleIdentifier(c.locale), c.country);
  }
}

TEST(Environment, CountryAndLanguagesFromTheLocaleVariables) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* language;
    const char* country;
    std::vector<std::string> languages;
  };
  // LC_ALL wins over LANG. The LANGUAGE list comes first with regions dropped and repeats merged,
  // then the locale's own language: "fr_CA:fr:en" with de_AT gives fr, en, de, while the country
  // still comes from de_AT. With nothing set the result is US and en.
  const Case cases[] = {
      {"fr_CA.UTF-8", "en_US.UTF-8", nullptr, "CA", {"fr"}},
      {nullptr, "de_AT.UTF-8", "fr_CA:fr:en", "AT", {"fr", "en", "de"}},
      {nullptr, "fr.UTF-8", nullptr, "fr", {"fr"}},
      {nullptr, nullptr, nullptr, "US", {"en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lang ? c.lang : "-"));
    ScopedEnv all("LC_ALL", c.lcAll);
    // Cleared so that a value from the shell running the tests cannot decide the outcome.
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv lang("LANG", c.lang);
    ScopedEnv language("LANGUAGE", c.language);
    EXPECT_EQ(OVEnvironment::currentCountry(), c.country);
    EXPECT_EQ(OVEnvironment::preferredLanguages(), c.languages);
    EXPECT_EQ(OVEnvironment::currentLanguage(), c.languages.front());
  }
}

TEST(Environment, ApplicationSupportFolder) {
  {
    // The inner block ends this override before the same variable is unset below.
    ScopedEnv data("XDG_DATA_HOME", std::string("/srv/data"));
    EXPECT_EQ(OVEnvironment::getOrvaneAppSupportPath("Orvane Gallery"), "/srv/data/Orvane Gallery");
  }
  // Without XDG_DATA_HOME the path falls back to .local/share under HOME.
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::string("/home/jane"));
  EXPECT_EQ(OVEnvironment::getOrvaneAppSupportPath("Orvane Gallery"),
            "/home/jane/.local/share/Orvane Gallery");
  EXPECT_TRUE(OVEnvironment::isPantherOrNewer());
}

TEST(Reachability, FlagsDecide) {
  struct Case {
    std::optional<std::uint32_t> flags;
    bool connected;
  };
  // Connected needs the bit of value 2 set and the bit of value 4 clear, so 6 fails although it
  // contains 2. Missing flags count as not connected.
  const Case cases[] = {{2u, true}, {2u + 4u, false}, {0u, false}, {4u, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags ? std::to_string(*c.flags) : "none");
    EXPECT_EQ(OVEnvironment::flagsMeanConnected(c.flags), c.connected);
  }
}

TEST(Reachability, HostOfAddress) {
  struct Case {
    const char* address;
    std::optional<std::string> host;
  };
  // Scheme, port, path and query are dropped, and an IPv6 address loses its brackets. A bare name
  // passes as its own host; an empty address has none.
  const Case cases[] = {{"http://127.0.0.1:8080/xmi/locator", "127.0.0.1"},
                        {"https://www.example.com/x?y=1", "www.example.com"},
                        {"https://[::1]:9/x", "::1"},
                        {"gallery.example.net", "gallery.example.net"},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(OVEnvironment::hostOfAddress(c.address), c.host);
  }
}

TEST(Reachability, TestHostSettingThenLocator) {
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.set("OVAlternateServiceLocator", Platform::Plist::string("http://127.0.0.2:4000/xmi/locator"));
  // This setting takes precedence over the locator, so a leftover value would hide the fallback
  // checked next.
  prefs.remove(kOVReachabilityTestHostKey);
  EXPECT_EQ(OVEnvironment::reachabilityTestHost(), std::optional<std::string>("127.0.0.2"));
  prefs.set(kOVReachabilityTestHostKey, Platform::Plist::string("localhost"));
  EXPECT_EQ(OVEnvironment::reachabilityTestHost(), std::optional<std::string>("localhost"));
  EXPECT_TRUE(OVEnvironment::haveInternetConnection());
  // The preferences object is shared by the tests of this process, so both keys are taken out
  // again.
  prefs.remove(kOVReachabilityTestHostKey);
  prefs.remove("OVAlternateServiceLocator");
}

TEST(Reachability, LoopbackHasARoute) {
  // Compares the whole value, so any additional flag would fail the test too.
  EXPECT_EQ(OVEnvironment::reachabilityFlagsForHost("127.0.0.1"),
            std::optional<std::uint32_t>(OVEnvironment::kReachabilityFlagReachable));
  // An empty host gives no flags at all, which differs from the 0 reported for a host without a
  // route.
  EXPECT_EQ(OVEnvironment::reachabilityFlagsForHost(""), std::nullopt);
}

// Runs inside a network namespace without routes: nothing has a route.
TEST(Reachability, NoRouteInsideAnEmptyNetworkNamespace) {
  OV_RUN_IN_EMPTY_NETWORK_NAMESPACE();
  EXPECT_EQ(OVEnvironment::reachabilityFlagsForHost("127.0.0.1"), std::optional<std::uint32_t>(0u));
  // Names the host explicitly, so the connection check below asks about the same address that was
  // just found to have no route.
  Platform::Preferences::shared(kOVGalleryApplicationID)
      .set(kOVReachabilityTestHostKey, Platform::Plist::string("127.0.0.1"));
  EXPECT_FALSE(OVEnvironment::haveInternetConnection());
}

}  // namespace

// A main of its own is needed because XDG_CONFIG_HOME has to be set before a test first opens the
// shared preferences. The folder is static so that it lasts until the process exits.
int main(int argc, char** argv) {
  // Preferences of this run live in a folder of their own.
  static ovtest::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
