// The services manager against gallery-service on loopback: the locator cache, its freshness,
// the walk over the preferred languages, the 60-second limit and bad cache files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "OVEnvironment.h"
#include "OrvaneGalleryServices.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/HttpStream.h"
#include "support/Certificates.h"
#include "support/TrustedCa.h"
#include "support/EmptyNetwork.h"
#include "support/GalleryServiceProcess.h"
#include "support/HttpTestServer.h"
#include "support/TestEnv.h"
#include "support/Skip.h"

namespace {

using Platform::Plist;
using ovtest::ScopedEnv;

// Start time given to each test's manual clock. Cached dates are written relative to it, so kStart
// - 60 is an entry one minute old when the test begins.
constexpr double kStart = 1.8e9;  // whole seconds: dates are stored to the second
// A loopback locator that differs from the running service's. Entries stamped with it count as
// filled by another locator, whatever their age.
constexpr const char* kOldLocator = "http://127.0.0.1:9/xmi/locator";

// The store the manager consults for the alternate locator. Setting a key here takes effect on a
// manager that already exists.
Platform::Preferences& prefs() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

// A plug-in bundle whose information dictionary names the locator and the default services.
class TestBundle {
 public:
  // An argument of nullopt leaves its key out of Info.plist, so a test can tell an absent locator
  // from an empty one. The file is written before the bundle is opened on its folder.
  TestBundle(const std::optional<std::string>& locator, const Plist& defaults,
             const std::optional<std::string>& sourceID = std::nullopt) {
    Plist info = Plist::dictionary();
    info.set("CFBundleName", Plist::string("Orvane Gallery"));
    if (locator) info.set("OVServiceLocator", Plist::string(*locator));
    if (sourceID) info.set("OVGallerySourceID", Plist::string(*sourceID));
    info.set("OVDefaultServicesArray", defaults);
    ovtest::writeText(dir_.file("Info.plist"), info.toXml());
    bundle_ = std::make_unique<Platform::Bundle>(dir_.path());
  }
  const Platform::Bundle* get() const { return bundle_.get(); }

 private:
  // Declared before bundle_, so it is destroyed after it and the folder object outlives the bundle
  // opened on it.
  ovtest::TempDir dir_;
  std::unique_ptr<Platform::Bundle> bundle_;
};

Plist urlsOf(const std::string& base) {
  return Plist::fromStringMap({{kPartnerLoginXMI_URLString, base + "/login"},
                               {kPartnerQueryXMI_URLString, base + "/query"},
                               {kPartnerUploadXMI_URLString, base + "/upload"}});
}

// Builds one cache entry in the form the manager stores. An empty optional leaves its key out
// instead of storing a blank value, which is how the tests make entries without a date, a locator
// or addresses.
Plist regionEntry(const std::string& language, const std::string& country, std::optional<Plist> urls,
                  std::optional<double> lastUpdated, std::optional<std::string> locator, bool available) {
  Plist e = Plist::dictionary();
  e.set("language", Plist::string(language));
  e.set("country", Plist::string(country));
  if (urls) e.set("URLs", *urls);
  if (lastUpdated) e.set("LastUpdated", Plist::date(*lastUpdated));
  if (locator) e.set("LocatorLastUsed", Plist::string(*locator));
  e.set("ServiceIsAvailable", Plist::boolean(available));
  return e;
}

Plist arrayOf(std::initializer_list<Plist> items) {
  Plist a = Plist::array();
  for (const auto& i : items) a.append(i);
  return a;
}

// One service process serves the whole suite, while the data folder, the environment, the clock
// and the manager are set up anew for each test. Tests fill the cache file, build a manager over
// it, and then check three places: the manager's answers, the file, and the requests the service
// recorded.
class ServicesManager : public ::testing::Test {
 protected:
  // Just these two locales are served. Tests that ask for fr_US or de_US rely on being refused.
  static void SetUpTestSuite() { service_ = new ovtest::GalleryServiceProcess({"--locales", "en_US,en_GB"}); }
  static void TearDownTestSuite() {
    // Stopped before the report is read, because some sanitizer findings, such as leaks, are
    // printed at process exit.
    service_->stop();
    // A sanitizer build of the service reports its faults in its output.
    EXPECT_EQ(service_->sanitizerReport(), "");
    delete service_;
  }

  // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG, so they are unset and LANG alone
  // gives English and the United States. A test that wants other languages overrides LANG or
  // LANGUAGE in its own scope.
  ServicesManager()
      : data_("XDG_DATA_HOME", dir_.file("data")),
        lcAll_("LC_ALL", std::nullopt),
        lcMessages_("LC_MESSAGES", std::nullopt),
        lang_("LANG", std::string("en_US.UTF-8")),
        language_("LANGUAGE", std::nullopt),
        clock_(std::make_shared<Platform::ManualClock>(kStart)) {
    // Timers and freshness then follow a clock that moves when a test advances it, so a day or a
    // 60-second limit passes without waiting.
    Platform::RunLoop::current().setClock(clock_);
    // Preferences live in one folder for the whole run, so a locator set by an earlier test would
    // still override this test's bundle.
    prefs().remove(kOVAlternateServiceLocatorKey);
    prefs().remove(kOVReachabilityTestHostKey);
  }
  // This body runs before the members are destroyed, so the manager goes while its bundle, data
  // folder and environment are still in place. The system clock comes back last, after the loop
  // has run its clean-up on the manual one.
  ~ServicesManager() override {
    OrvaneGalleryServices::releaseSharedInstance();
    Platform::RunLoop::current().runFor(0);  // lets retired clients go
    Platform::RunLoop::current().setClock(Platform::SystemClock::shared());
  }

  // A machine without the service program skips the test, but a service that is there and fails to
  // start is a failure. resetScripts drops scripted faults and also sets the recorded requests
  // back to none, which the tests with several cases use to count from zero in each pass.
  void SetUp() override {
    if (!ovtest::GalleryServiceProcess::available()) OV_SKIP_OUTSIDE_CI(service_->error());
    ASSERT_TRUE(service_->started()) << service_->error();
    ASSERT_TRUE(service_->resetScripts().ok());
  }

  // A manager over a bundle naming `locator` (the service's by default) and `defaults`.
  OrvaneGalleryServices& manager(const Plist& defaults = Plist::array(),
                                 std::optional<std::string> locator = std::string("service")) {
    // The word "service" stands for the running service's address, which is not known until the
    // process has started. nullopt passes through and gives a bundle without a locator.
    if (locator && *locator == "service") locator = service_->locator();
    bundle_ = std::make_unique<TestBundle>(locator, defaults);
    // Replaces the shared manager, so what the previous one held in memory is gone and the cache
    // file is what carries over. A reference from an earlier call must not be used after this.
    OrvaneGalleryServices::resetSharedInstance(bundle_->get());
    return OrvaneGalleryServices::appServicesPluginManager();
  }

  // Asked of the manager's class at each call, because the path follows XDG_DATA_HOME and a test
  // may change that variable midway.
  std::string cachePath() const { return OrvaneGalleryServices::locatedServicesFilePath(); }
  // Called before manager(), so that the new manager finds the file when it loads its list. The
  // test's data folder starts empty, hence the folders are created first.
  void writeCache(const Plist& list) {
    std::filesystem::create_directories(std::filesystem::path(cachePath()).parent_path());
    ovtest::writeText(cachePath(), list.toXml());
  }
  // A missing or unreadable file gives an empty value, so a comparison with the expected list
  // fails instead of the test crashing.
  Plist readCache() const {
    auto parsed = Plist::parseFile(cachePath());
    return parsed.valueOr(Plist());
  }
  // Counts what reached the service, not what the manager tried to send: a request refused locally
  // does not show up here. Parsing runs without exceptions, and a record that is not valid JSON
  // counts as zero.
  int locatorRequests() {
    const auto recorded = nlohmann::json::parse(service_->recorded(), nullptr, false);
    int n = 0;
    if (recorded.is_array()) {
      for (const auto& r : recorded) n += r.value("family", "") == "locator" ? 1 : 0;
    }
    return n;
  }
  // Returns the first entry for the region, or an empty value if there is none. An empty value has
  // no URLs either, so a test that expects the addresses to be gone should first check that the
  // entry exists.
  static Plist entryFor(const Plist& list, const std::string& language, const std::string& country) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Plist e = list.at(i);
      if (e.get("language").asString() == language && e.get("country").asString() == country) return e;
    }
    return Plist();
  }
  std::string serviceBase() const { return service_->baseUrl(); }

  static ovtest::GalleryServiceProcess* service_;
  // Declared before data_, whose value is a path inside this folder; members are initialised in
  // the order of declaration.
  ovtest::TempDir dir_;
  ScopedEnv data_, lcAll_, lcMessages_, lang_, language_;
  std::shared_ptr<Platform::ManualClock> clock_;
  // The manager is handed a plain pointer to this bundle, so it has to stay alive until the
  // manager is released.
  std::unique_ptr<TestBundle> bundle_;
};

ovtest::GalleryServiceProcess* ServicesManager::service_ = nullptr;

// With no cache file, the first question makes the manager write the bundle's default list
// unchanged and answer from it. The shared client then holds the region's default addresses too.
TEST_F(ServicesManager, FirstRunWritesTheDefaultsAndUsesThem) {
  // The date and the locator are both needed for the entry to count as fresh. Without either one
  // the last checks would see a request.
  const Plist defaults =
      arrayOf({regionEntry("en", "US", urlsOf("http://defaults.example/xmi"), kStart, service_->locator(), true)});
  ASSERT_FALSE(std::filesystem::exists(cachePath()));
  OrvaneGalleryServices& m = manager(defaults);
  EXPECT_TRUE(m.isServiceAvailableForLanguage("en", "US"));
  EXPECT_EQ(readCache(), defaults);
  const auto urls = m.lumzaUploadObject()->getURLStrings();
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->at(kPartnerLoginXMI_URLString), "http://defaults.example/xmi/login");
  // Fresh defaults need no request.
  EXPECT_FALSE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  EXPECT_EQ(locatorRequests(), 0);
}

// An entry is fresh if it exists, names the current locator and was updated less than 86400
// seconds ago. The limit itself is stale: 86399 seconds asks nothing, 24 * 3600 = 86400 asks once.
TEST_F(ServicesManager, FreshnessDecidesWhetherTheLocatorIsAsked) {
  struct Case {
    const char* name;
    bool dated;                           // has a LastUpdated
    double age;                           // seconds before now
    std::optional<std::string> locator;   // "service": the current locator
    bool entryPresent;
    bool needsUpdate;
  };
  const Case cases[] = {
      {"23 hours", true, 23 * 3600.0, "service", true, false},
      {"just under a day", true, 86399.0, "service", true, false},
      {"24 hours", true, 24 * 3600.0, "service", true, true},
      {"two days", true, 48 * 3600.0, "service", true, true},
      {"in the future", true, -3600.0, "service", true, false},
      {"no LastUpdated", false, 0.0, "service", true, true},
      {"no LocatorLastUsed", true, 60.0, std::nullopt, true, true},
      {"another locator", true, 60.0, kOldLocator, true, true},
      {"no entry", true, 60.0, "service", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->resetScripts().ok());
    std::optional<std::string> locator = c.locator;
    if (locator && *locator == "service") locator = service_->locator();
    std::optional<double> updated;
    // A negative age lies ahead of the clock: -3600 gives kStart + 3600, and such an entry counts
    // as fresh. An undated case leaves the value empty, so no LastUpdated is written.
    if (c.dated) updated = kStart - c.age;
    // The case without an entry still stores a fresh en/GB, so the list is neither missing nor
    // empty and the country has to be compared as well as the language.
    const Plist before = c.entryPresent
                             ? arrayOf({regionEntry("en", "US", urlsOf("http://old.example/xmi"), updated, locator, true)})
                             : arrayOf({regionEntry("en", "GB", urlsOf("http://old.example/xmi"), kStart, locator, true)});
    writeCache(before);
    OrvaneGalleryServices& m = manager();
    // This call does the refresh too: it asks the locator and waits for the outcome before it
    // returns. Its result says that an update was needed, not that one succeeded.
    EXPECT_EQ(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"), c.needsUpdate);
    EXPECT_EQ(locatorRequests(), c.needsUpdate ? 1 : 0);
    const Plist after = readCache();
    if (!c.needsUpdate) {
      // A fresh region must leave the file as it was, so the whole list is compared and not just
      // the region.
      EXPECT_EQ(after, before);
      continue;
    }
    // The answer was stored for the region (without currentLanguage only by updateService...).
    EXPECT_EQ(m.tempLumzaUploadObject(), nullptr);
  }
}

// The en/US entry is 90000 seconds old, 25 hours and so one hour past the limit, while en/GB is
// fresh. This shows that refreshing one region leaves the other alone.
TEST_F(ServicesManager, AnswerIsStoredWithTheServiceAddresses) {
  writeCache(arrayOf({regionEntry("en", "US", urlsOf("http://old.example/xmi"), kStart - 90000, service_->locator(), true),
                      regionEntry("en", "GB", urlsOf("http://gb.example/xmi"), kStart, service_->locator(), true)}));
  OrvaneGalleryServices& m = manager();
  m.serviceLocatorInfoNeedsUpdating();  // English, United States
  EXPECT_EQ(m.currentLanguage(), std::optional<std::string>("en"));
  EXPECT_EQ(locatorRequests(), 1);
  const Plist cache = readCache();
  ASSERT_EQ(cache.size(), 2u);
  // The refreshed region moves to the end; the other stays as it was.
  EXPECT_EQ(cache.at(0).get("country").asString(), std::optional<std::string>("GB"));
  const Plist us = cache.at(1);
  EXPECT_EQ(us.get("LastUpdated").asDate(), std::optional<double>(kStart));
  EXPECT_EQ(us.get("LocatorLastUsed").asString(), std::optional<std::string>(service_->locator()));
  EXPECT_EQ(us.get("ServiceIsAvailable").asBool(), std::optional<bool>(true));
  const auto login = us.get("URLs").get(kPartnerLoginXMI_URLString).asString();
  ASSERT_TRUE(login.has_value());
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the
  // address begins with the service's base. The other address checks use the same form.
  EXPECT_EQ(login->rfind(serviceBase(), 0), 0u) << *login;
  // The shared client received the new address during the same refresh, with no further call.
  EXPECT_EQ(m.lumzaUploadObject()->getURLStrings()->at(kPartnerLoginXMI_URLString), *login);
  // New clients take the cached addresses of the current region.
  const auto fresh = m.newLumzaUploader();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->getURLStrings()->at(kPartnerLoginXMI_URLString), *login);
  // The file was replaced whole: nothing but the cache is left in its folder.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(cachePath()).parent_path())) {
    names.push_back(f.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"OVLocatedService.plist"});
  // Now fresh: a second showing asks nothing.
  clock_->advance(23 * 3600);
  m.serviceLocatorInfoNeedsUpdating();
  EXPECT_EQ(locatorRequests(), 1);
}

// Both entries are one minute old, so age plays no part: the change of locator alone makes them
// stale.
TEST_F(ServicesManager, NewAlternateLocatorMakesEveryEntryStale) {
  writeCache(arrayOf({regionEntry("en", "US", urlsOf("http://us.example/xmi"), kStart - 60, kOldLocator, true),
                      regionEntry("en", "GB", urlsOf("http://gb.example/xmi"), kStart - 60, kOldLocator, true)}));
  OrvaneGalleryServices& m = manager(Plist::array(), std::string(kOldLocator));
  m.serviceLocatorInfoNeedsUpdating();  // fresh under the old locator: sets the language only
  EXPECT_EQ(m.currentLanguage(), std::optional<std::string>("en"));
  EXPECT_EQ(locatorRequests(), 0);

  // The preference wins over the bundle's locator and is picked up by the running manager, without
  // a new one being built.
  prefs().set(kOVAlternateServiceLocatorKey, Plist::string(service_->locator()));
  EXPECT_EQ(m.lumzaServiceLocatorURLString(), std::optional<std::string>(service_->locator()));
  // Reading the cache drops the current region's addresses, and only those.
  const Plist copy = m.locatedServicesArrayFromDiskCopy();
  EXPECT_FALSE(entryFor(copy, "en", "US").contains("URLs"));
  EXPECT_TRUE(entryFor(copy, "en", "GB").contains("URLs"));
  EXPECT_TRUE(entryFor(readCache(), "en", "US").contains("URLs"));  // the file is not rewritten
  // Both regions are stale now, and each answer is stored for its own region.
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "GB"));
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  // One request for each region: the answer for GB did not also refresh US.
  EXPECT_EQ(locatorRequests(), 2);
  const Plist after = readCache();
  for (const char* country : {"US", "GB"}) {
    SCOPED_TRACE(country);
    const Plist e = entryFor(after, "en", country);
    EXPECT_EQ(e.get("LocatorLastUsed").asString(), std::optional<std::string>(service_->locator()));
    EXPECT_EQ(e.get("URLs").get(kPartnerLoginXMI_URLString).asString().value_or("").rfind(serviceBase(), 0), 0u);
  }
  // GB now carries the new locator and the current date, so it is fresh again and the count stays
  // at two.
  EXPECT_FALSE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "GB"));
  EXPECT_EQ(locatorRequests(), 2);
}

// Freshness and availability are separate questions. The entry still says that the service is
// available, but its addresses belong to another locator, so the manager must answer no until the
// current locator has replied.
TEST_F(ServicesManager, ARegionWhoseAddressesCameFromAnotherLocatorIsNotAvailableUntilAsked) {
  // The cache was filled through the old locator; the alternate locator now set does not answer.
  writeCache(arrayOf({regionEntry("en", "US", urlsOf("http://us.example/xmi"), kStart - 60, kOldLocator, true)}));
  // A loopback port where no locator is expected to listen, so the request fails and nothing
  // replaces the old entry.
  const std::string deadLocator = "http://127.0.0.1:1/xmi/locator";
  OrvaneGalleryServices& m = manager(Plist::array(), std::string(kOldLocator));
  prefs().set(kOVAlternateServiceLocatorKey, Plist::string(deadLocator));
  m.serviceLocatorInfoNeedsUpdating();  // the dead locator is asked in vain
  // Available, but with no addresses of this locator: requests would go to the old service.
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", "US"));
  EXPECT_FALSE(m.isServiceAvailable());
  const auto urls = m.lumzaUploadObject()->getURLStrings();
  // The client may hold no addresses, placeholders or others; what counts is that the old
  // service's login address is not among them.
  if (urls) {
    const auto login = urls->find(kPartnerLoginXMI_URLString);
    EXPECT_TRUE(login == urls->end() || login->second.find("us.example") == std::string::npos);
  }
}

// A refusal is an answer like any other and is stored: the region keeps an entry with a new date,
// marked unavailable and without addresses. The old entry is two days old, so the locator is sure
// to be asked.
TEST_F(ServicesManager, LocaleNotSupportedMarksTheRegionUnavailable) {
  // Overrides the fixture's LANG for this test and gives French as the language and US as the
  // country.
  ScopedEnv lang("LANG", std::string("fr_US.UTF-8"));
  writeCache(arrayOf({regionEntry("fr", "US", urlsOf("http://fr.example/xmi"), kStart - 2 * 86400, service_->locator(), true)}));
  OrvaneGalleryServices& m = manager();
  m.serviceLocatorInfoNeedsUpdating();
  EXPECT_EQ(locatorRequests(), 1);
  EXPECT_EQ(m.currentLanguage(), std::optional<std::string>("fr"));
  const Plist fr = entryFor(readCache(), "fr", "US");
  // Without this check the next one would also pass for a region that has no entry at all.
  ASSERT_TRUE(fr.isDictionary());
  EXPECT_FALSE(fr.contains("URLs"));
  EXPECT_EQ(fr.get("ServiceIsAvailable").asBool(), std::optional<bool>(false));
  EXPECT_EQ(fr.get("LastUpdated").asDate(), std::optional<double>(kStart));
  EXPECT_FALSE(m.isServiceAvailableForLanguage("fr", "US"));
  EXPECT_FALSE(m.isServiceAvailable());
  // Missing is about the addresses: the region has an entry, and its information still counts as
  // missing.
  EXPECT_TRUE(m.serviceLocatorInfoIsMissingForLanguage("fr", "US"));
}

// LANGUAGE gives the order of the languages and LANG the country. The walk asks for one language
// after another and stops at the first that has the service; if none has it, the current language
// falls back to the first in the list.
TEST_F(ServicesManager, PreferredLanguagesAreTriedInOrder) {
  struct Case {
    const char* language;
    const char* lang;
    const char* chosen;
    bool available;
    int requests;
  };
  const Case cases[] = {
      {"fr:en", "en_US.UTF-8", "en", true, 2},  // French is refused, English has the service
      {"en:fr", "en_US.UTF-8", "en", true, 1},  // the first already has it
      {"fr:de", "de_US.UTF-8", "fr", false, 2},  // nobody has it: the first preferred stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(service_->resetScripts().ok());
    // Answers stored in one pass would be fresh in the next and spoil its request count, so each
    // pass starts without a cache.
    std::filesystem::remove(cachePath());
    ScopedEnv language("LANGUAGE", std::string(c.language));
    ScopedEnv lang("LANG", std::string(c.lang));
    OrvaneGalleryServices& m = manager();
    m.serviceLocatorInfoNeedsUpdating();
    EXPECT_EQ(m.currentLanguage(), std::optional<std::string>(c.chosen));
    EXPECT_EQ(m.isServiceAvailable(), c.available);
    EXPECT_EQ(locatorRequests(), c.requests);
    const auto urls = m.lumzaUploadObject()->getURLStrings();
    ASSERT_TRUE(urls.has_value());
    const std::string login = urls->at(kPartnerLoginXMI_URLString);
    if (c.available) {
      EXPECT_EQ(entryFor(readCache(), "en", "US").get("URLs").get(kPartnerLoginXMI_URLString).asString(),
                std::optional<std::string>(login));
      EXPECT_EQ(login.rfind(serviceBase(), 0), 0u) << login;
    } else {
      // With no service for the chosen language, the shared client holds the placeholder and not
      // the address of some other region.
      EXPECT_EQ(login, "DUMMYVALUE");
    }
  }
}

// The limit runs on the manual clock, while the stall of 20 seconds is real time. The test
// therefore ends soon after the clock is advanced, well before the service would answer.
TEST_F(ServicesManager, SixtySecondLimitStopsALocatorThatNeverAnswers) {
  ASSERT_TRUE(service_->script(R"({"family":"locator","fault":"stall","stall_ms":20000})").ok());
  OrvaneGalleryServices& m = manager();
  // Loads the list before the file is read, so that the later comparison is with the cache as it
  // stood just before the request.
  m.initLocatedServicesArrayFromDiskCopy();
  const auto before = ovtest::readText(cachePath());
  // Once the request is under way, move the test clock past the limit.
  Platform::RunLoop::current().addRealTimeTimer("test.advance", 0.3, [this] { clock_->advance(61); });
  Platform::LogCapture log;
  // Blocks in the run loop until the limit strikes. The timer above has to run on real time,
  // because the manual clock stands still while this call waits, and its 61 seconds take it past
  // the limit of 60.
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  EXPECT_TRUE(log.contains("the locator did not answer in time"));
  EXPECT_FALSE(m.locatorRequestIsWaiting());
  EXPECT_EQ(m.tempLumzaUploadObject(), nullptr);
  EXPECT_EQ(ovtest::readText(cachePath()), before);
  EXPECT_TRUE(m.serviceLocatorInfoIsMissingForLanguage("en", "US"));
}

// A user's stop while the locator is asked: the wait ends at once, nothing is stored, and the
// walk over the preferred languages asks no other one.
TEST_F(ServicesManager, AnAbandonedLocatorWaitEndsTheWalkAndStoresNothing) {
  // Two stalls are scripted, so if the walk wrongly went on to English, that request would be
  // recorded and would hang as well.
  ASSERT_TRUE(service_->script(R"({"family":"locator","fault":"stall","stall_ms":60000,"count":2})").ok());
  ScopedEnv language("LANGUAGE", std::string("fr:en"));
  OrvaneGalleryServices& m = manager();
  m.initLocatedServicesArrayFromDiskCopy();
  const auto before = ovtest::readText(cachePath());
  EXPECT_FALSE(m.abandonServiceLocatorWait()) << "nothing is waited for yet";
  Platform::RunLoop& loop = Platform::RunLoop::current();
  bool abandoned = false;
  // Checks every 10 milliseconds and sets itself up again until the manager is waiting and the
  // service has recorded the request. Stopping before the request arrived would leave the count at
  // 0 and prove nothing about the second language. The locals captured by reference are still
  // alive, because this runs inside the refresh call below.
  std::function<void()> watch = [&] {
    if (m.locatorRequestIsWaiting() && locatorRequests() == 1) {
      abandoned = m.abandonServiceLocatorWait();
      return;
    }
    loop.addRealTimeTimer("test.abandon", 0.01, watch);
  };
  loop.addRealTimeTimer("test.abandon", 0.01, watch);
  Platform::LogCapture log;
  m.serviceLocatorInfoNeedsUpdating();
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(m.locatorRequestIsWaiting());
  EXPECT_EQ(m.tempLumzaUploadObject(), nullptr);
  EXPECT_EQ(locatorRequests(), 1) << "the second preferred language was asked too";
  EXPECT_FALSE(log.contains("the locator did not answer in time"));
  EXPECT_EQ(ovtest::readText(cachePath()), before);
  EXPECT_TRUE(m.serviceLocatorInfoIsMissingForLanguage("fr", "US"));
  EXPECT_EQ(loop.cancelTimers("OrvaneGalleryServices.locatorTimeLimit"), 0u) << "the time limit is gone with the wait";
  // Once the wait is over there is nothing to abandon, so a repeated stop answers no and does no
  // harm.
  EXPECT_FALSE(m.abandonServiceLocatorWait());
}

TEST_F(ServicesManager, LocatorRequestRefusedWithBusyLeavesThingsAsTheyWere) {
  ASSERT_TRUE(service_->script(R"({"family":"locator","fault":"stall","stall_ms":20000})").ok());
  OrvaneGalleryServices& m = manager();
  m.initLocatedServicesArrayFromDiskCopy();
  const auto before = ovtest::readText(cachePath());
  // An earlier request still runs on the temporary client.
  OVLumzaUpload* temp = m.createTempLumzaUploadObject();
  ASSERT_NE(temp, nullptr);
  ASSERT_EQ(temp->setCallback(&m), 0);
  ASSERT_EQ(temp->locateServiceForLanguage(std::string("en"), std::string("US")), 0);
  // The answer is still yes, since the region does need an update, but the refused request starts
  // no wait. The checks below show that the earlier request keeps its client and goes on.
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  EXPECT_EQ(m.tempLumzaUploadObject(), temp);
  EXPECT_TRUE(temp->postIsPending());
  EXPECT_FALSE(m.locatorRequestIsWaiting());
  EXPECT_EQ(ovtest::readText(cachePath()), before);
  (void)temp->cancelPostWithoutCallback();
}

// The second refresh comes at 0.2 seconds, while the answer takes 0.8, so it arrives in the middle
// of the first wait. It is refused because the client is busy, and it ends the outer wait too, yet
// the request already sent goes on and its answer is taken when it comes.
TEST_F(ServicesManager, NestedRefreshEndsTheFirstWaitAndTheFirstAnswerStillCounts) {
  ASSERT_TRUE(service_->script(R"({"family":"locator","delay_ms":800})").ok());
  OrvaneGalleryServices& m = manager();
  Platform::RunLoop& loop = Platform::RunLoop::current();
  std::optional<bool> nested;
  // While the first refresh waits, a user event starts another one for the same region.
  loop.addRealTimeTimer("test.nested", 0.2, [&] { nested = m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"); });
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  ASSERT_EQ(nested, std::optional<bool>(true));  // the client was busy: refused with 3
  EXPECT_FALSE(m.locatorRequestIsWaiting());
  // The first request is still under way; its answer arrives later and is stored.
  ASSERT_NE(m.tempLumzaUploadObject(), nullptr);
  // The temporary client is dropped once the answer has been handled, so its absence marks the end
  // of the request.
  loop.runFor(10, [&] { return m.tempLumzaUploadObject() == nullptr; });
  EXPECT_EQ(m.tempLumzaUploadObject(), nullptr);
  EXPECT_FALSE(m.serviceLocatorInfoIsMissingForLanguage("en", "US"));
  // Taken after the late answer was stored, so that any write by the stale time limit would show
  // up as a difference.
  const auto stored = ovtest::readText(cachePath());
  // Its 60-second timer is no longer the stored one: when it fires, nothing happens.
  Platform::LogCapture log;
  clock_->advance(61);
  // Due timers run earliest first, so once a timer due now has run, the stale limit has too.
  bool afterLimit = false;
  loop.addTimer("test.afterTimeLimit", 0, [&] { afterLimit = true; });
  ASSERT_EQ(loop.runFor(10, [&] { return afterLimit; }), Platform::RunResult::Finished);
  EXPECT_EQ(loop.cancelTimers("OrvaneGalleryServices.locatorTimeLimit"), 0u) << "the stale limit has fired";
  EXPECT_EQ(m.tempLumzaUploadObject(), nullptr) << "no request was started";
  EXPECT_FALSE(m.lumzaUploadObject()->postIsPending());
  EXPECT_FALSE(m.locatorRequestIsWaiting());
  EXPECT_FALSE(log.contains("the locator did not answer in time"));
  EXPECT_EQ(ovtest::readText(cachePath()), stored);
  // The refused refresh sent nothing: over the whole test the service saw just the first request.
  EXPECT_EQ(locatorRequests(), 1);
}

TEST_F(ServicesManager, BadCacheFilesCountAsAbsent) {
  // A list of the right outer type whose entry is a string, to show that the entries are checked
  // as well as the container.
  Plist strings = Plist::array();
  strings.append(Plist::string("en"));
  struct Case {
    const char* name;
    std::string contents;
  };
  // Each case fails at a different point. The binary one is an 8-character header followed by 3
  // bytes, 11 in all, and the huge one is a single byte over the size limit.
  const Case cases[] = {
      {"not a property list", "this is not a list"},
      {"a dictionary", Plist::dictionary().toXml()},
      {"entries that are not dictionaries", strings.toXml()},
      {"binary noise", std::string("bplist00\xff\x01\x02", 11)},
      {"huge", std::string(OrvaneGalleryServices::kMaxCacheBytes + 1, ' ')},
  };
  const Plist defaults = arrayOf({regionEntry("en", "US", urlsOf("http://defaults.example/xmi"), kStart,
                                              service_->locator(), true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(cachePath()).parent_path());
    ovtest::writeText(cachePath(), c.contents);
    Platform::LogCapture log;
    OrvaneGalleryServices& m = manager(defaults);
    EXPECT_TRUE(m.isServiceAvailableForLanguage("en", "US"));
    // A rejected file is reported in the log, not just replaced without a word.
    EXPECT_TRUE(log.contains("OrvaneGalleryServices - "));
    EXPECT_EQ(readCache(), defaults);  // replaced whole by the defaults
  }
}

// Entries of the right outer form with values of the wrong type must neither crash the manager nor
// count as a yes. The entry with a number for its language comes first, so the lookup has to pass
// over it to find en/US.
TEST_F(ServicesManager, EntriesWithWrongTypesAreHarmless) {
  Plist odd = Plist::dictionary();
  odd.set("language", Plist::string("en"));
  odd.set("country", Plist::string("US"));
  odd.set("URLs", Plist::string("http://not-a-dictionary"));
  odd.set("LastUpdated", Plist::string("yesterday"));
  odd.set("ServiceIsAvailable", Plist::string("yes"));
  Plist numbered = Plist::dictionary();
  numbered.set("language", Plist::integer(1));
  numbered.set("country", Plist::boolean(true));
  writeCache(arrayOf({numbered, odd}));
  OrvaneGalleryServices& m = manager();
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", "US"));  // "yes" is not a boolean
  // The stored value is handed back as it is, without a check of its type, so a caller has to be
  // ready for something other than a dictionary.
  EXPECT_EQ(m.xmiURLsDictionaryForLanguage("en", "US"), std::optional<Plist>(Plist::string("http://not-a-dictionary")));
  // A LastUpdated that is no date is stale: the locator is asked and its answer replaces the entry.
  m.serviceLocatorInfoNeedsUpdating();
  EXPECT_EQ(locatorRequests(), 1);
  EXPECT_TRUE(m.isServiceAvailableForLanguage("en", "US"));
  EXPECT_TRUE(entryFor(readCache(), "en", "US").get("URLs").isDictionary());
}

TEST_F(ServicesManager, UnwritableCacheKeepsTheNewListInMemory) {
  // A plain file stands where a folder is needed, so creating the folders fails for any user,
  // including root, whom permissions would not stop.
  ovtest::writeText(dir_.file("blocker"), "a file where a folder should be");
  ScopedEnv data("XDG_DATA_HOME", dir_.file("blocker/data"));
  OrvaneGalleryServices& m = manager();
  Platform::LogCapture log;
  m.serviceLocatorInfoNeedsUpdating();
  EXPECT_TRUE(log.contains("cannot write the cache"));
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
  // The answer could not be saved, but this manager goes on using it from memory, for
  // availability, the addresses and the shared client alike.
  EXPECT_TRUE(m.isServiceAvailableForLanguage("en", "US"));
  EXPECT_TRUE(m.xmiURLsDictionaryForLanguage("en", "US").has_value());
  EXPECT_EQ(m.lumzaUploadObject()->getURLStrings()->at(kPartnerLoginXMI_URLString).rfind(serviceBase(), 0), 0u);
  // Storing answers says the cache was not written.
  EXPECT_FALSE(m.removeServiceLocatorInfoForLanguage("en", "GB"));
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", "GB"));
}

// A secure locator that answers with plain-HTTP addresses would send every sign-in in clear
// text: its answer is refused and never cached, for this run or a later one, while an answer of
// secure addresses is stored as usual.
TEST_F(ServicesManager, ASecureLocatorsPlainAddressesAreRefusedAndNeverCached) {
  ovtest::TestCertificateAuthority ca(dir_.file("certs"));
  const ovtest::CertificateFiles leaf = ca.issue("leaf");
  // Given a certificate and key, the test server speaks HTTPS, which makes this a secure locator.
  ovtest::HttpTestServer locator(leaf.certPem, leaf.keyPem);
  std::string answer;
  int asked = 0;
  // The handler reads answer and counts in asked by reference, so each case can change the reply
  // and reset the count without restarting the server.
  locator.server().Post("/xmi/locator", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(answer, "text/xml");
  });
  locator.start();
  // Has to be in place before the manager connects, or the certificate issued by the test's own
  // authority would be rejected and no answer would be read.
  const ovtest::TrustedCa trusted(ca.caPem());
  const std::string secureBase = locator.url("/xmi");
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(locator.port()) + "/xmi";
  // Builds a locator reply with two addresses, one of no specified type and one for uploads, so
  // that a case can make either of them plain.
  auto site = [](const std::string& all, const std::string& upload) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>success</status><sites><site "
           "status=\"live\"><services><service family=\"xmi\" status=\"live\" type=\"not_specified\"><uri>" +
           all + "</uri></service><service family=\"xmi\" status=\"live\" type=\"upload\"><uri>" + upload +
           "</uri></service></services></site></sites></reply>";
  };
  struct Case {
    const char* name;
    std::string answer;
    bool stored;
  };
  // The last case shows that a single plain address is enough to refuse the whole answer, although
  // the other one is secure.
  const Case cases[] = {
      {"every address secure", site(secureBase, secureBase + "/upload"), true},
      {"every address plain", site(plainBase, plainBase + "/upload"), false},
      {"only the upload address plain", site(secureBase, plainBase + "/upload"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cachePath());
    answer = c.answer;
    asked = 0;
    OrvaneGalleryServices& m = manager(Plist::array(), locator.url("/xmi/locator"));
    m.serviceLocatorInfoNeedsUpdating();
    EXPECT_EQ(asked, 1);
    const Plist entry = entryFor(readCache(), "en", "US");
    EXPECT_EQ(entry.contains("URLs"), c.stored) << readCache().toXml();
    EXPECT_EQ(m.isServiceAvailableForLanguage("en", "US"), c.stored);
    for (const auto& [key, url] : m.lumzaUploadObject()->getURLStrings().value_or(OVURLDictionary{})) {
      // An address beginning with https: does not match, because its fifth character is s and not
      // a colon. The placeholder passes too, since it has no scheme.
      EXPECT_NE(url.rfind("http:", 0), 0u) << key << " " << url;
    }
  }

  // A cache that already holds plain addresses from the secure locator (written before such
  // answers were refused) is not used: the region is asked again.
  writeCache(arrayOf({regionEntry("en", "US", urlsOf(plainBase), kStart - 60, locator.url("/xmi/locator"), true)}));
  answer = site(plainBase, plainBase + "/upload");
  asked = 0;
  OrvaneGalleryServices& m = manager(Plist::array(), locator.url("/xmi/locator"));
  // The entry is one minute old and names the current locator, so by age and locator it would be
  // fresh. The plain addresses alone turn the answer to no.
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", "US"));
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  EXPECT_EQ(asked, 1);
  // The locator sent plain addresses again, so asking it does not make the region available.
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", "US"));
}

// Runs inside a network namespace without routes: the locator host has no route, so a stale
// region answers YES at once and nothing is sent.
TEST(ServicesWithoutConnection, StaleRegionNeedsUpdateWithoutARequest) {
  OV_RUN_IN_EMPTY_NETWORK_NAMESPACE();
  ovtest::TempDir dir;
  // This test does not use the fixture, so it sets up its own environment, cache and manager, and
  // releases the manager itself at the end.
  ScopedEnv data("XDG_DATA_HOME", dir.file("data"));
  ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
  ScopedEnv language("LANGUAGE", std::nullopt);
  const std::string locator = "http://127.0.0.1:9/xmi/locator";
  // A date of 1000 seconds is far more than a day old, so the entry is stale although its locator
  // matches.
  const Plist cache = arrayOf({regionEntry("en", "US", urlsOf("http://us.example/xmi"), 1000.0, locator, true)});
  std::filesystem::create_directories(dir.file("data/Orvane Gallery"));
  ovtest::writeText(dir.file("data/Orvane Gallery/OVLocatedService.plist"), cache.toXml());
  TestBundle bundle(locator, Plist::array());
  OrvaneGalleryServices::resetSharedInstance(bundle.get());
  OrvaneGalleryServices& m = OrvaneGalleryServices::appServicesPluginManager();
  // Checks the premise first: with a connection, the refresh would take another path and try to
  // send a request.
  EXPECT_FALSE(OVEnvironment::haveInternetConnection(locator));
  Platform::LogCapture log;
  EXPECT_TRUE(m.serviceLocatorInfoNeedsUpdatingForLanguage("en", "US"));
  EXPECT_EQ(m.tempLumzaUploadObject(), nullptr);
  EXPECT_FALSE(log.contains("the locator")) << "a locator request was attempted";
  // Availability is decided from the cache unchanged.
  EXPECT_TRUE(m.isServiceAvailable());
  // Age alone does not withdraw the addresses: a stale entry from the current locator stays in use
  // until an answer replaces it.
  EXPECT_EQ(m.lumzaUploadObject()->getURLStrings()->at(kPartnerLoginXMI_URLString), "http://us.example/xmi/login");
  // Released here, while the local bundle it was given still exists.
  OrvaneGalleryServices::releaseSharedInstance();
}

// With a language or country missing, each question answers no or nothing before any request is
// made. A no from serviceLocatorInfoIsMissingForLanguage therefore does not prove that the
// information is there.
TEST_F(ServicesManager, MissingArgumentsAnswerNo) {
  OrvaneGalleryServices& m = manager();
  const std::optional<std::string> none;
  EXPECT_FALSE(m.isServiceAvailableForLanguage(none, "US"));
  EXPECT_FALSE(m.isServiceAvailableForLanguage("en", none));
  EXPECT_EQ(m.xmiURLsDictionaryForLanguage(none, "US"), std::nullopt);
  EXPECT_FALSE(m.serviceLocatorInfoIsMissingForLanguage("en", none));
  EXPECT_FALSE(m.serviceLocatorInfoNeedsUpdatingForLanguage(none, "US"));
  EXPECT_FALSE(m.removeServiceLocatorInfoForLanguage("en", none));
  EXPECT_FALSE(m.writeLocatedServiceDictionaryArrayToDisk(nullptr));
  EXPECT_EQ(locatorRequests(), 0);
}

TEST_F(ServicesManager, ClientsAndPlaceholders) {
  OrvaneGalleryServices& m = manager();
  const OVURLDictionary dummy = m.dummyURLDictionary();
  // The shared client starts with the placeholders: no language is chosen yet.
  EXPECT_EQ(m.currentLanguage(), std::nullopt);
  EXPECT_EQ(m.lumzaUploadObject()->getURLStrings(), std::optional<OVURLDictionary>(dummy));
  for (const char* key : {kPartnerConfigXMI_URLString, kPartnerLoginXMI_URLString, kPartnerPurchaseXMI_URLString,
                          kPartnerQueryXMI_URLString, kPartnerUploadXMI_URLString}) {
    EXPECT_EQ(dummy.at(key), "DUMMYVALUE") << key;
  }
  // The locator is the one real address among the placeholders, since it is where the others are
  // obtained from.
  EXPECT_EQ(dummy.at(kPartnerServiceLocatorXMI_URLString_KEY), service_->locator());
  const auto client = m.newLumzaUploaderUsingDefaultURLsOnly(true);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->getURLStrings(), std::optional<OVURLDictionary>(dummy));
  // This bundle names no source ID, so the value checked here is the manager's own default.
  EXPECT_EQ(m.gallerySourceID(), "276819032681");
  EXPECT_EQ(m.galleryUploadSourceKey(), "IPHOTO_EXPORT_PLUGIN_1_0");
  // A request to a placeholder address fails at once.
  EXPECT_NE(client->anonymousLogin(), 0);

  // Without any locator the key is absent.
  OrvaneGalleryServices& bare = manager(Plist::array(), std::nullopt);
  // The bundle has no locator and the fixture removed the alternate one, so there is no source
  // left and the key is left out instead of being set to a placeholder.
  EXPECT_EQ(bare.dummyURLDictionary().count(kPartnerServiceLocatorXMI_URLString_KEY), 0u);
  EXPECT_EQ(bare.lumzaServiceLocatorURLString(), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  // The preferences of the whole run go to this temporary folder and not to the user's own. It is
  // static so that it lasts until the process exits, and the variable is set before any test can
  // open the preferences.
  static ovtest::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
