// The software-update check against the update list of gallery-service (versions, system
// version, alerts) and against a loopback server for the schedule and bad lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "OVLumzaUpload.h"
#include "OVEnvironment.h"
#include "OVSoftwareUpdate.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Logger.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"
#include "support/Certificates.h"
#include "support/Skip.h"
#include "support/GalleryServiceProcess.h"
#include "support/HttpTestServer.h"
#include "support/TestEnv.h"

namespace {

using Platform::Plist;

// Runs the software-update check against served property lists and watches its status, alerts and
// opened pages through a scripted user interface. An entry is found by the bundle's name, so a
// test picks its case by naming a TestBundle after a key of the list. UpdateCheck shares one
// service process and one fixed list among its tests, while UpdateSchedule has an in-process
// server whose reply can change from row to row. Both fixtures put a manual clock on the run loop
// and write the list's address into the shared preferences before a check. Those preferences
// outlive a single test, so leftover values have to be set again or removed.
Plist entry(std::int64_t major, std::int64_t minor, std::int64_t sub, std::int64_t build,
            std::optional<std::string> url, std::optional<std::string> minOS = std::nullopt) {
  Plist e = Plist::dictionary();
  e.set("Major", Plist::integer(major));
  e.set("Minor", Plist::integer(minor));
  e.set("Sub", Plist::integer(sub));
  e.set("Build", Plist::integer(build));
  // A missing value leaves its key out of the entry altogether, which is the case that OfferNoURL
  // needs.
  if (url) e.set("URL", Plist::string(*url));
  if (minOS) e.set("MinOS", Plist::string(*minOS));
  return e;
}

// A plug-in bundle of its own: name and versions in Info.plist, and the alert texts.
class TestBundle {
 public:
  TestBundle(const std::string& name, const std::optional<std::string>& shortVersion,
             const std::optional<std::string>& build) {
    Plist info = Plist::dictionary();
    info.set("CFBundleName", Plist::string(name));
    // Leaving out either version key makes the check end with status -1 and the trouble alert, as
    // two rows below expect.
    if (shortVersion) info.set("CFBundleShortVersionString", Plist::string(*shortVersion));
    if (build) info.set("CFBundleVersion", Plist::string(*build));
    std::filesystem::create_directories(dir_.file("en.lproj"));
    ovtest::writeText(dir_.file("Info.plist"), info.toXml());
    // The %@ in the message is filled with the bundle's name: for OfferBuild46 the alert reads "A
    // newer OfferBuild46 is out."
    ovtest::writeText(dir_.file("en.lproj/Localizable.strings"),
                         "\"SoftwareUpdateTitle\" = \"Update\";\n"
                         "\"SoftwareUpdateMessage\" = \"A newer %@ is out.\";\n"
                         "\"SWUpdateTroubleTitle\" = \"Trouble\";\n"
                         "\"SWUpdateTroubleMessage\" = \"No check.\";\n"
                         "\"GetUpdate\" = \"Get it\";\n\"UpdateLater\" = \"Later\";\n");
    // Created only now, once Info.plist and the strings are on disk, which is why the member is a
    // pointer and not built in the initializer list. It is declared after dir_, so it goes away
    // before its folder does.
    bundle_ = std::make_unique<Platform::Bundle>(dir_.path());
  }
  const Platform::Bundle& bundle() const { return *bundle_; }

 private:
  ovtest::TempDir dir_;
  std::unique_ptr<Platform::Bundle> bundle_;
};

Platform::Preferences& prefs() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

class UpdateCheck : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. The complete list has to be written before the service
  // starts, because the service is given the file's path as an argument.
  static void SetUpTestSuite() {
    Plist list = Plist::dictionary();
    list.set("OfferBuild46", entry(1, 2, 0, 46, "https://example.com/dl/46"));
    list.set("OfferBuild45", entry(1, 2, 0, 45, "https://example.com/dl/45"));
    list.set("OfferMinor1Build99", entry(1, 1, 0, 99, "https://example.com/dl/99"));
    list.set("OfferTwo", entry(2, 0, 0, 1, "https://example.com/dl/2"));
    list.set("OfferNeeds1049", entry(1, 3, 0, 0, "https://example.com/dl/13", "10.4.9"));
    list.set("OfferBadMinOS", entry(1, 3, 0, 0, "https://example.com/dl/13", "10.4"));
    list.set("OfferNoURL", entry(1, 3, 0, 0, std::nullopt));
    list.set("OfferFileURL", entry(1, 3, 0, 0, "file:///etc/passwd"));
    Plist strings = Plist::dictionary();
    strings.set("Major", Plist::string("1"));
    strings.set("Minor", Plist::string("3"));
    strings.set("Sub", Plist::string("0"));
    strings.set("Build", Plist::string("7"));
    strings.set("URL", Plist::string("https://example.com/dl/s"));
    list.set("OfferStrings", strings);
    list.set("OfferNotADictionary", Plist::string("1.2.3"));
    // No field here holds a usable number and Build is absent. With the URL of a wrong type as
    // well, the check ends in trouble.
    Plist odd = Plist::dictionary();
    odd.set("Major", Plist::array());
    odd.set("Minor", Plist::dictionary());
    odd.set("Sub", Plist::string("x"));
    odd.set("URL", Plist::integer(5));
    list.set("OfferWrongTypes", odd);
    odd.set("URL", Plist::string("https://example.com/dl/odd"));
    list.set("OfferWrongTypesWithURL", odd);
    // Reals beyond the integer range, and not-a-number, in the version fields.
    Plist huge = entry(1, 0, 0, 0, "https://example.com/dl/huge");
    // A real too large for the integer is held at the largest 64-bit value, so the version shown
    // is 9223372036854775807.0.0.0.
    huge.set("Major", Plist::real(1e300));
    list.set("OfferHugeMajor", huge);
    // Starts from major 9, which would be offered over 1.2.0; the row that expects no offer
    // therefore proves that the negative value is the one used.
    Plist tiny = entry(9, 0, 0, 0, "https://example.com/dl/tiny");
    tiny.set("Major", Plist::real(-1e300));
    list.set("OfferHugeNegativeMajor", tiny);
    Plist notANumber = entry(1, 2, 0, 0, "https://example.com/dl/nan");
    // The build reads as 0, making the entry 1.2.0.0. The matching row installs build 0, so the
    // two are equal and nothing is offered.
    notANumber.set("Build", Plist::real(std::nan("")));
    list.set("OfferNotANumberBuild", notANumber);
    listDir_ = new ovtest::TempDir();
    ovtest::writeText(listDir_->file("update.plist"), list.toXml());
    service_ = new ovtest::GalleryServiceProcess({"--update-list", listDir_->file("update.plist")});
  }
  static void TearDownTestSuite() {
    // The service is stopped before its report is read, and deleted before the folder that holds
    // its list.
    service_->stop();
    // A sanitizer build of the service reports its faults in its output.
    EXPECT_EQ(service_->sanitizerReport(), "");
    delete service_;
    delete listDir_;
  }

  // With a manual clock the time stands still during a check, so a stored date can be compared
  // with now() plus a fixed number of seconds.
  UpdateCheck() : scope_(ui_), clock_(std::make_shared<Platform::ManualClock>(1.8e9)) {
    Platform::RunLoop::current().setClock(clock_);
    prefs().set(kOVReachabilityTestHostKey, Plist::string("127.0.0.1"));
    // A date left by an earlier test would otherwise still be in the shared preferences.
    prefs().remove(kOVSoftwareUpdateNextCheckDateKey);
    // A service that did not start has no address to store. The constructor just passes over this;
    // SetUp then skips or fails the test.
    if (service_->started()) {
      prefs().set(kOVAlternateSoftwareUpdateURLKey,
                  Plist::string(service_->baseUrl() + "/software-update.plist"));
    }
  }
  // The run loop outlives the fixture, so the system clock is put back for whatever runs next.
  ~UpdateCheck() override { Platform::RunLoop::current().setClock(Platform::SystemClock::shared()); }

  void SetUp() override {
    if (!ovtest::GalleryServiceProcess::available()) OV_SKIP_OUTSIDE_CI(service_->error());
    ASSERT_TRUE(service_->started()) << service_->error();
  }

  // Static because SetUpTestSuite and TearDownTestSuite run outside any fixture object; they
  // create and delete both.
  static ovtest::TempDir* listDir_;
  static ovtest::GalleryServiceProcess* service_;
  Platform::UI::ScriptedUserInterface ui_;
  Platform::UI::ScopedUserInterface scope_;
  std::shared_ptr<Platform::ManualClock> clock_;
};

ovtest::TempDir* UpdateCheck::listDir_ = nullptr;
ovtest::GalleryServiceProcess* UpdateCheck::service_ = nullptr;

enum class Shown { None, Offer, Trouble };

TEST_F(UpdateCheck, VersionsAndSystemVersion) {
  struct Case {
    const char* name;
    const char* bundleName;
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
    // None stands for a system whose version cannot be found out; such a system does not block an
    // offer that has a minimum.
    std::optional<std::string> system;
    // 1 means an update is offered, 0 that there is none, and -1 that the check could not be
    // completed and the user is told so.
    std::int32_t status;
    Shown shown;
    std::optional<std::string> display;  // kept only with an offer
  };
  const Case cases[] = {
      {"newer build", "OfferBuild46", "1.2.0", "45", "6.1.0", 1, Shown::Offer, "1.2.0.46"},
      {"same build", "OfferBuild45", "1.2.0", "45", "6.1.0", 0, Shown::None, std::nullopt},
      {"older minor, higher build", "OfferMinor1Build99", "1.2.0", "45", "6.1.0", 0, Shown::None, std::nullopt},
      {"one-part version equal", "OfferTwo", "2", "1", "6.1.0", 0, Shown::None, std::nullopt},
      {"one-part version older build", "OfferTwo", "2", "0", "6.1.0", 1, Shown::Offer, "2.0.0.1"},
      {"system recent enough", "OfferNeeds1049", "1.2.0", "45", "10.5.0", 1, Shown::Offer, "1.3.0.0"},
      {"system exactly the minimum", "OfferNeeds1049", "1.2.0", "45", "10.4.9", 1, Shown::Offer, "1.3.0.0"},
      {"system too old", "OfferNeeds1049", "1.2.0", "45", "10.4.3", 0, Shown::None, std::nullopt},
      {"system version unknown", "OfferNeeds1049", "1.2.0", "45", std::nullopt, 1, Shown::Offer, "1.3.0.0"},
      {"minimum of two parts", "OfferBadMinOS", "1.2.0", "45", "10.5.0", 1, Shown::Offer, "1.3.0.0"},
      {"numeric strings", "OfferStrings", "1.2.9", "45", "6.1.0", 1, Shown::Offer, "1.3.0.7"},
      {"no URL and no MinOS", "OfferNoURL", "1.2.0", "45", "6.1.0", -1, Shown::Trouble, std::nullopt},
      {"page that is not a web address", "OfferFileURL", "1.2.0", "45", "6.1.0", -1, Shown::Trouble, std::nullopt},
      {"no short version", "OfferBuild46", std::nullopt, "45", "6.1.0", -1, Shown::Trouble, std::nullopt},
      {"no bundle version", "OfferBuild46", "1.2.0", std::nullopt, "6.1.0", -1, Shown::Trouble, std::nullopt},
      {"version fields and URL of wrong types", "OfferWrongTypes", "1.2.0", "45", "6.1.0", -1, Shown::Trouble, std::nullopt},
      {"version fields of wrong types read as 0", "OfferWrongTypesWithURL", "1.2.0", "45", "6.1.0", 0, Shown::None, std::nullopt},
      {"version fields of wrong types, installed 0", "OfferWrongTypesWithURL", "0", "0", "6.1.0", 0, Shown::None, std::nullopt},
      {"real major beyond the integer range", "OfferHugeMajor", "1.2.0", "45", "6.1.0", 1, Shown::Offer,
       "9223372036854775807.0.0.0"},
      {"real major below the integer range", "OfferHugeNegativeMajor", "1.2.0", "45", "6.1.0", 0, Shown::None,
       std::nullopt},
      {"not-a-number build reads as 0", "OfferNotANumberBuild", "1.2.0", "0", "6.1.0", 0, Shown::None, std::nullopt},
      {"entry not a dictionary", "OfferNotADictionary", "1.2.0", "45", "6.1.0", 0, Shown::None, std::nullopt},
      {"not in the list", "SomeOtherPlugin", "1.2.0", "45", "6.1.0", 0, Shown::None, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    TestBundle bundle(c.bundleName, c.shortVersion, c.build);
    OVSoftwareUpdate update;
    const auto system = c.system;
    // The source replaces the real system version, so the rows give the same result on whatever
    // machine runs them. The lambda holds its own copy of the value.
    update.setSystemVersionSource([system] { return system; });
    EXPECT_EQ(update.doSWUpdateCheckForBundle(bundle.bundle(), nullptr), c.status);
    EXPECT_EQ(update.updateStatus(), c.status);
    EXPECT_EQ(update.externalVersionForDisplay(), c.display);
    // A download page is kept exactly when there is an offer; after trouble or no update there
    // must be none.
    EXPECT_EQ(update.downloadPage().has_value(), c.status == 1);
    switch (c.shown) {
      case Shown::None:
        EXPECT_TRUE(ui_.alerts().empty());
        break;
      case Shown::Offer:
        // The count is asserted, not just expected, because the lines below index the first alert.
        // A failure here leaves the whole test, so later rows do not run.
        ASSERT_EQ(ui_.alerts().size(), 1u);
        EXPECT_EQ(ui_.alerts()[0].alert.title, "Update");
        EXPECT_EQ(ui_.alerts()[0].alert.message, std::string("A newer ") + c.bundleName + " is out.");
        EXPECT_EQ(ui_.alerts()[0].alert.buttons, (std::vector<std::string>{"Get it", "Later"}));
        EXPECT_EQ(ui_.alerts()[0].alert.defaultButton, 0u);
        // The default button opens the download page.
        ASSERT_EQ(ui_.openedURLs().size(), 1u);
        EXPECT_EQ(ui_.openedURLs()[0], update.downloadPage().value_or(""));
        break;
      case Shown::Trouble:
        ASSERT_EQ(ui_.alerts().size(), 1u);
        EXPECT_EQ(ui_.alerts()[0].alert.title, "Trouble");
        EXPECT_EQ(ui_.alerts()[0].alert.message, "No check.");
        EXPECT_TRUE(ui_.openedURLs().empty());
        break;
    }
  }
}

// The status tells what the check found, not what the user chose: it stays 1 after "Later", and
// only the opening of the page is left out.
TEST_F(UpdateCheck, LaterOpensNothing) {
  TestBundle bundle("OfferBuild46", "1.2.0", "45");
  OVSoftwareUpdate update;
  ui_.answerNext(std::string("Later"));
  EXPECT_EQ(update.doSWUpdateCheckForBundle(bundle.bundle(), nullptr), 1);
  EXPECT_EQ(ui_.alerts().size(), 1u);
  EXPECT_TRUE(ui_.openedURLs().empty());
}

TEST_F(UpdateCheck, ManagerStoresTheNextDateOnlyAfterAnAnswer) {
  struct Case {
    const char* bundleName;
    bool dateStored;
  };
  // Both "no update" and "update offered" count as an answer. The entry without a URL ends in
  // trouble, so no date is stored and the next check is not put off.
  const Case cases[] = {{"OfferBuild45", true}, {"OfferBuild46", true}, {"OfferNoURL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleName);
    prefs().remove(kOVSoftwareUpdateNextCheckDateKey);
    // Writes the removal to the file too; otherwise the reload below could bring back the date
    // stored by the previous row.
    ASSERT_TRUE(prefs().synchronize());
    TestBundle bundle(c.bundleName, "1.2.0", "45");
    OVSoftwareUpdateMgr manager(&bundle.bundle());
    manager.softwareUpdateCheck(nullptr);
    prefs().reload();  // what the file holds
    const auto next = prefs().get(kOVSoftwareUpdateNextCheckDateKey).asDate();
    if (c.dateStored) {
      ASSERT_TRUE(next.has_value());
      // The date is in seconds: 1209600 is 14 times 86400, so the next check is due two weeks
      // after the clock's present time.
      EXPECT_DOUBLE_EQ(*next, clock_->now() + 1209600);
    } else {
      EXPECT_FALSE(next.has_value());
    }
  }
}

// A loopback server whose update list the test chooses, counting the downloads.
class UpdateListServer {
 public:
  UpdateListServer() {
    // The handler reads the members through this, so a changed reply applies from the next request
    // on and the object has to stay where it is.
    server_.server().Get("/list", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = status_;
      res.set_content(body_, "application/xml");
    });
    server_.start();
  }
  // Call this between checks, while no request is being answered: the body and status are plain
  // members, and only the hit counter is atomic.
  void serve(std::string body, int status = 200) {
    body_ = std::move(body);
    status_ = status;
  }
  std::string url() const { return server_.url("/list"); }
  int hits() const { return hits_; }

 private:
  ovtest::HttpTestServer server_;
  std::string body_;
  int status_ = 200;
  std::atomic<int> hits_{0};
};

class UpdateSchedule : public ::testing::Test {
 protected:
  UpdateSchedule() : scope_(ui_), clock_(std::make_shared<Platform::ManualClock>(1.8e9)) {
    Platform::RunLoop::current().setClock(clock_);
    prefs().set(kOVReachabilityTestHostKey, Plist::string("127.0.0.1"));
    // The address can be read here because server_, as the first member, has already been built
    // and started when the constructor's body runs.
    prefs().set(kOVAlternateSoftwareUpdateURLKey, Plist::string(server_.url()));
    Plist list = Plist::dictionary();
    list.set("Plug", entry(9, 0, 0, 0, "https://example.com/9"));
    server_.serve(list.toXml());
  }
  ~UpdateSchedule() override { Platform::RunLoop::current().setClock(Platform::SystemClock::shared()); }

  UpdateListServer server_;
  Platform::UI::ScriptedUserInterface ui_;
  Platform::UI::ScopedUserInterface scope_;
  std::shared_ptr<Platform::ManualClock> clock_;
  TestBundle bundle_{"Plug", "1.0.0", "1"};
};

TEST_F(UpdateSchedule, NextCheckDateDecidesWhetherToDownload) {
  struct Case {
    const char* name;
    std::optional<double> nextOffset;  // from now; none: no date stored
    bool downloads;
  };
  // The stored date has to lie strictly in the past: at exactly that moment nothing is downloaded
  // yet, one second later it is.
  const Case cases[] = {{"no date", std::nullopt, true},
                        {"one second ahead", 1.0, false},
                        {"exactly now", 0.0, false},
                        {"one second past", -1.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    if (c.nextOffset) {
      prefs().set(kOVSoftwareUpdateNextCheckDateKey, Plist::date(clock_->now() + *c.nextOffset));
    } else {
      prefs().remove(kOVSoftwareUpdateNextCheckDateKey);
    }
    // The server counts over all rows, so only the difference belongs to this one.
    const int before = server_.hits();
    OVSoftwareUpdateMgr manager(&bundle_.bundle());
    manager.softwareUpdateCheck(nullptr);
    EXPECT_EQ(server_.hits() - before, c.downloads ? 1 : 0);
    // The alert count confirms the download count from the user's side: a check that is not due
    // shows nothing at all.
    EXPECT_EQ(ui_.alerts().size(), c.downloads ? 1u : 0u);
  }
}

TEST_F(UpdateSchedule, BadListsEndQuietlyWithNoUpdate) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    // Empty where the row asks for no particular log line; the check near the end of the loop is
    // then skipped.
    const char* logged;
  };
  Plist wrongTop = Plist::array();
  // The entry itself would be a valid, newer version; only the array around it is wrong, where a
  // dictionary keyed by bundle name is needed.
  wrongTop.append(entry(9, 0, 0, 0, "https://example.com/9"));
  Plist wrongEntry = Plist::dictionary();
  wrongEntry.set("Plug", Plist::integer(9));
  // An empty body, an error status and a list one byte over the limit are all treated as no data
  // at all, even though the 404 reply carries a body. Unlike an entry without a URL, none of these
  // rows may bring up the trouble alert.
  const Case cases[] = {
      {"not a property list", "this is not a list", 200, "OVSoftwareUpdate - propertyList was nil"},
      {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Plug</key><dict>", 200, ""},
      {"array at the top", wrongTop.toXml(), 200, ""},
      {"entry of the wrong type", wrongEntry.toXml(), 200, ""},
      {"empty body", "", 200, "OVSoftwareUpdate - data was nil"},
      {"not found", "missing", 404, "OVSoftwareUpdate - data was nil"},
      {"huge", std::string(OVSoftwareUpdate::kMaxUpdateListBytes + 1, ' '), 200,
       "OVSoftwareUpdate - data was nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    server_.serve(c.body, c.status);
    // Made anew for each row and before the check starts, so a message logged by an earlier row
    // cannot satisfy this one.
    Platform::LogCapture log;
    OVSoftwareUpdate update;
    EXPECT_EQ(update.doSWUpdateCheckForBundle(bundle_.bundle(), nullptr), 0);
    EXPECT_TRUE(ui_.alerts().empty());
    EXPECT_FALSE(update.downloadPage().has_value());
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// A list asked for over https never comes from a plain address: a redirection there is not
// followed (whoever moved the request could offer any download page), while one to another
// secure address, and any redirection of a plain request, still is.
TEST_F(UpdateSchedule, ASecureListIsNeverTakenFromAPlainAddress) {
  ovtest::TempDir dir;
  ovtest::TestCertificateAuthority ca(dir.file("certs"));
  const ovtest::CertificateFiles leaf = ca.issue("leaf");
  ovtest::ScopedEnv trusted("OV_CA_FILE", ca.caPem());
  Plist list = Plist::dictionary();
  list.set("Plug", entry(9, 0, 0, 0, "https://example.com/9"));
  std::atomic<int> listed{0};
  auto serveList = [&](const httplib::Request&, httplib::Response& res) {
    ++listed;
    res.set_content(list.toXml(), "application/xml");
  };
  ovtest::HttpTestServer secure(leaf.certPem, leaf.keyPem);
  ovtest::HttpTestServer plain;
  std::string secureTarget, plainTarget;
  for (ovtest::HttpTestServer* server : {&secure, &plain}) {
    server->server().Get("/list", serveList);
    server->server().Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(secureTarget, 302);
    });
    server->server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plainTarget, 302);
    });
    server->start();
  }
  secureTarget = secure.url("/list");
  plainTarget = plain.url("/list");
  struct Case {
    const char* name;
    std::string address;
    bool taken;
  };
  const Case cases[] = {
      {"secure to secure", secure.url("/to-secure"), true},
      {"secure to plain", secure.url("/to-plain"), false},
      {"plain to plain", plain.url("/to-plain"), true},
      {"plain to secure", plain.url("/to-secure"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.clear();
    listed = 0;
    prefs().set(kOVAlternateSoftwareUpdateURLKey, Plist::string(c.address));
    OVSoftwareUpdate update;
    update.doSWUpdateCheckForBundle(bundle_.bundle(), nullptr);
    EXPECT_EQ(listed.load(), c.taken ? 1 : 0);
    EXPECT_EQ(update.downloadPage().has_value(), c.taken);
  }
}

TEST(UpdateCheckSystemVersion, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    std::optional<std::string> version;
  };
  const Case cases[] = {{"6.1.0-18-amd64", "6.1.0"}, {"6.18.44-fc-v2836", "6.18.44"},
                        {"5.10", "5.10"},            {"4.19.0.1", "4.19.0"},
                        {"abc", std::nullopt},       {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(OVSoftwareUpdate::versionFromKernelRelease(c.release), c.version);
  }
  // Asks the running system itself, so only the presence of a version can be checked, not its
  // value.
  EXPECT_TRUE(OVSoftwareUpdate::kernelVersion().has_value());
}

}  // namespace

int main(int argc, char** argv) {
  // XDG_CONFIG_HOME must point to this folder before any test runs, so that settings kept under it
  // do not touch the user's own. Being static, the folder lasts until the program exits.
  static ovtest::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
