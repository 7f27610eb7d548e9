// The gallery links against gallery-service on loopback: the personal links (signing in first,
// the sheet when the password is missing, a missing address, a failed request), the fixed links
// from the URL dictionary and the offers page, and the activity log's lines for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExporterTestSupport.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"

namespace {

using Platform::UI::Button;
using Platform::UI::Matrix;
using Platform::UI::TextField;
using Platform::UI::Window;

std::string text(const std::string& key) { return Platform::Bundle::main().localizedString(key); }

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started()) << service_.error();
    ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&host_);
    exporter_->viewWillBeActivated();
    ui_.clear();
  }
  Window& panel() { return exporter_->settingsView(); }
  Window& existing() { return exporter_->existingAccountSheet(); }
  OVLumzaUpload& client() { return *OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject(); }
  void enterAccount(const std::string& password) {
    existing().find<TextField>("myExistingAccountSheetAddress")->setStringValue("ann@example.com");
    existing().find<TextField>("myExistingAccountSheetPassword")->setStringValue(password);
  }
  bool click(Window& window, const std::string& id) {
    Button* button = window.find<Button>(id);
    EXPECT_NE(button, nullptr) << id;
    return button && button->performClick();
  }

  ovtest::GalleryServiceProcess service_;
  ovtest::ExporterWorld world_{service_.locator()};
  ovtest::TestExportMgr& host_ = world_.host;
  Platform::UI::ScriptedUserInterface& ui_ = world_.ui;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

TEST_F(Links, APersonalLinkSignsInAndOpensTheUsersAddress) {
  struct Case {
    const char* button;
    const char* key;
  } cases[] = {
      {"myFriendsAlbumsLink", "friends_albums"},
      {"myGalleryHomeLink", "gallery_home"},
      {"mySavedProjectsLink", "my_projects"},
  };
  enterAccount("secret99");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ui_.clear();
    ASSERT_FALSE(client().loggedIn());
    ASSERT_TRUE(click(panel(), c.button));
    ASSERT_EQ(ui_.openedURLs().size(), 1u);
    const std::string& address = ui_.openedURLs()[0];
    EXPECT_EQ(address.rfind(service_.baseUrl() + "/u/", 0), 0u) << address;
    EXPECT_EQ(address.substr(address.size() - std::string(c.key).size()), c.key);
    EXPECT_TRUE(service_.get(address.substr(service_.baseUrl().size())).ok());
    EXPECT_EQ(count(world_.activityLog(), std::string("\tOPENED USER LINK ") + c.key), 1u);
    EXPECT_TRUE(ui_.alerts().empty());
    EXPECT_EQ(ui_.beeps(), 0);
    EXPECT_TRUE(client().loggedIn());
    exporter_->performLogout();
  }
  EXPECT_TRUE(ui_.sheetEvents().empty()) << "complete details need no sheet";
}

TEST_F(Links, WithoutAPasswordTheSheetOpensAndCancellingOpensNothing) {
  enterAccount("");
  panel().find<Matrix>("myAccountSetupType")->selectCellAt(1, 0);
  ui_.respondToSheet("myExistingAccountSheet",
                     [](Window& sheet) { sheet.find<Button>("myExistingAccountSheetCancelButton")->performClick(); });
  Platform::LogCapture log;
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  ASSERT_EQ(ui_.sheetEvents().size(), 1u);
  EXPECT_EQ(ui_.sheetEvents()[0].identifier, "myExistingAccountSheet");
  Platform::RunLoop::current().runFor(5, [&] { return log.contains("Login for Get User URLs failed"); });
  EXPECT_TRUE(log.contains("Login for Get User URLs failed"));
  EXPECT_EQ(ui_.sheetEvents().back().returnCode, kOVSheetCancelled);
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_EQ(world_.activityLog().find("OPENED USER LINK"), std::string::npos);
  EXPECT_FALSE(client().loggedIn());
}

TEST_F(Links, ASheetThatCannotBeAttachedEndsAsCancelled) {
  enterAccount("");
  panel().find<Matrix>("myAccountSetupType")->selectCellAt(1, 0);
  Window other("someOtherSheet");
  ASSERT_TRUE(Platform::UI::beginSheetChecked(other, host_.window(), {}));
  Platform::LogCapture log;
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  EXPECT_EQ(existing().sheetParent(), nullptr);
  // The waiting link hears that no sign-in happened, and nothing is opened.
  Platform::RunLoop::current().runFor(5, [&] { return log.contains("Login for Get User URLs failed"); });
  EXPECT_TRUE(log.contains("Login for Get User URLs failed"));
  EXPECT_TRUE(ui_.openedURLs().empty());
  Platform::UI::endSheet(other, 0);
}

TEST_F(Links, SigningInInTheSheetGoesOnToTheLink) {
  enterAccount("");
  panel().find<Matrix>("myAccountSetupType")->selectCellAt(1, 0);
  ui_.respondToSheet("myExistingAccountSheet", [](Window& sheet) {
    sheet.find<TextField>("myExistingAccountSheetPassword")->setStringValue("secret99");
    sheet.find<Button>("myExistingAccountSigninButton")->performClick();
  });
  ASSERT_TRUE(click(panel(), "myGalleryHomeLink"));
  Platform::RunLoop::current().runFor(10, [&] { return !ui_.openedURLs().empty(); });
  ASSERT_EQ(ui_.openedURLs().size(), 1u);
  EXPECT_TRUE(ui_.openedURLs()[0].ends_with("/gallery_home"));
  EXPECT_NE(world_.activityLog().find("\tOPENED USER LINK gallery_home"), std::string::npos);
}

TEST_F(Links, AMissingUserAddressBeepsAndOpensNothing) {
  ASSERT_TRUE(service_.scriptingEnabled());
  ASSERT_TRUE(service_
                  .script(R"({"family":"config","action":"get_user_urls","body":)"
                          R"("<?xml version=\"1.0\"?><partner_config_response><status>success</status><urls>)"
                          R"(<url><type>gallery_home</type><value>http://127.0.0.1:1/home</value></url>)"
                          R"(</urls></partner_config_response>"})")
                  .ok());
  enterAccount("secret99");
  Platform::LogCapture log;
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  EXPECT_EQ(ui_.beeps(), 1);
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_TRUE(log.contains("Can't find URL for user link friends_albums"));
  EXPECT_EQ(world_.activityLog().find("OPENED USER LINK"), std::string::npos);
}

TEST_F(Links, AddressesThatAreNotWebPagesAreNotOpened) {
  ASSERT_TRUE(service_.scriptingEnabled());
  ASSERT_TRUE(service_
                  .script(R"({"family":"config","action":"get_user_urls","body":)"
                          R"("<?xml version=\"1.0\"?><partner_config_response><status>success</status><urls>)"
                          R"(<url><type>friends_albums</type><value>file:///etc/passwd</value></url>)"
                          R"(</urls></partner_config_response>"})")
                  .ok());
  enterAccount("secret99");
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_EQ(ui_.beeps(), 1);
  EXPECT_EQ(world_.activityLog().find("OPENED USER LINK"), std::string::npos);

  OVURLDictionary urls = *client().getURLStrings();
  urls[kTOS_URLStringKey] = "javascript:alert(1)";
  urls[kForgotPasswordURL] = "http://127.0.0.1/reset\nSet-Cookie: x";
  ASSERT_EQ(client().setURLStrings(&urls), 0);
  ASSERT_TRUE(click(exporter_->newAccountSheet(), "myViewTermsOfServiceLink"));
  ASSERT_TRUE(click(existing(), "myGetPasswordLink"));
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_EQ(ui_.beeps(), 3);
}

TEST_F(Links, AFailedAddressRequestIsShownOnceAndLogged) {
  ASSERT_TRUE(service_.scriptingEnabled());
  ASSERT_TRUE(service_.script(R"({"family":"config","action":"get_user_urls","status":"upload_error"})").ok());
  enterAccount("secret99");
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_EQ(ui_.alerts()[0].alert.title, text("CouldntGetUserURLs"));
  EXPECT_EQ(ui_.alerts()[0].alert.message, text("eUpload_upload_error"));
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_NE(world_.activityLog().find("\t" + text("CouldntGetUserURLs") + ": " + text("eUpload_upload_error")),
            std::string::npos);
  // Shown and emptied: the next link that works shows nothing more.
  ui_.clear();
  ASSERT_TRUE(click(panel(), "myFriendsAlbumsLink"));
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_EQ(ui_.openedURLs().size(), 1u);
}

TEST_F(Links, FixedLinksOpenTheServicesPagesWithoutSigningIn) {
  const std::string before = service_.recorded();
  ASSERT_TRUE(click(exporter_->newAccountSheet(), "myViewTermsOfServiceLink"));
  ASSERT_TRUE(click(existing(), "myGetPasswordLink"));
  ASSERT_TRUE(click(panel(), "myPromoButton"));
  const std::vector<std::string> expected = {service_.baseUrl() + "/tos", service_.baseUrl() + "/forgot_password",
                                             text("LatestOffersURL")};
  EXPECT_EQ(ui_.openedURLs(), expected);
  EXPECT_EQ(ui_.beeps(), 0);
  EXPECT_EQ(count(world_.activityLog(), "\tOPENED LATEST OFFERS"), 1u);
  EXPECT_EQ(service_.recorded(), before) << "no request is sent";
  EXPECT_FALSE(client().loggedIn());
}

TEST_F(Links, FixedLinksMissingFromTheDictionaryBeep) {
  // A service that names neither page.
  const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, service_.baseUrl() + "/xmi/login"},
                                {kPartnerQueryXMI_URLString, service_.baseUrl() + "/xmi/query"},
                                {kPartnerUploadXMI_URLString, service_.baseUrl() + "/xmi/upload"}};
  ASSERT_EQ(client().setURLStrings(&urls), 0);
  Platform::LogCapture log;
  ASSERT_TRUE(click(exporter_->newAccountSheet(), "myViewTermsOfServiceLink"));
  ASSERT_TRUE(click(existing(), "myGetPasswordLink"));
  EXPECT_EQ(ui_.beeps(), 2);
  EXPECT_TRUE(ui_.openedURLs().empty());
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_TRUE(log.contains("Can't find URL for Terms of Service"));
  EXPECT_TRUE(log.contains("Can't find URL for Forgot Password"));
}

}  // namespace
