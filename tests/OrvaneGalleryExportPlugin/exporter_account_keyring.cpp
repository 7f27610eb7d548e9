// The remembered password in the Secret Service: written by a successful account sheet with
// "remember" on, deleted with it off, read back into the existing-account sheet when the panel
// loads. Runs inside tests/Platform/with-keyring (a private session bus with a throwaway keyring),
// against gallery-service on loopback.
#include <gtest/gtest.h>

#include <string>

#include "ExporterTestSupport.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"
#include "Platform/Secrets.h"
#include "support/Skip.h"

namespace {

using Platform::GenericPasswords;
using Platform::UI::Button;
using Platform::UI::Checkbox;
using Platform::UI::Matrix;
using Platform::UI::TextField;
using Platform::UI::Window;

// Folds every failed lookup into nullopt, so a missing item and an unreachable keyring look alike
// here. Tests that must prove absence check the NotFound code instead. An item with an empty
// password still comes back as "", not as nullopt.
std::optional<std::string> stored(const std::string& account) {
  Platform::Result<Platform::SecretItem> item = GenericPasswords::find(kOVGalleryPasswordService, account);
  if (!item) return std::nullopt;
  return item->password;
}

// googletest builds a new fixture object for each test, so the service and the exporter start
// fresh. The keyring lives outside the fixture and outlasts a test, which is why SetUp deletes the
// addresses that tests may have stored.
class RememberedPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      OV_SKIP_OUTSIDE_CI("needs a session bus with a Secret Service: run through tests/Platform/with-keyring");
    }
    // A fatal failure in SetUp keeps the test body from running, so no test signs in against a
    // service that did not start or lacks the account.
    ASSERT_TRUE(service_.started()) << service_.error();
    ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
    (void)GenericPasswords::remove(kOVGalleryPasswordService, "ann@example.com");
    (void)GenericPasswords::remove(kOVGalleryPasswordService, "new@example.com");
  }
  // Stands for the panel being loaded again. The old exporter is destroyed before the next is
  // constructed; a plain assignment would build the new one while the old still existed. Window
  // pointers and references taken earlier die with it, so callers fetch them again after this
  // call.
  OrvaneGallery_iPhotoExporter& make() {
    exporter_.reset();
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&host_);
    exporter_->viewWillBeActivated();
    return *exporter_;
  }
  Window& panel() { return exporter_->settingsView(); }
  Window& existing() { return exporter_->existingAccountSheet(); }
  // Signs in with the existing-account sheet; true when the sheet ended signed in.
  bool signIn(const std::string& password, bool remember) {
    // Row 1 is the existing account, row 0 the new one; the setup button opens the sheet of the
    // selected row.
    panel().find<Matrix>("myAccountSetupType")->selectCellAt(1, 0);
    panel().find<Button>("myAccountSetupButton")->performClick();
    existing().find<TextField>("myExistingAccountSheetAddress")->setStringValue("ann@example.com");
    existing().find<TextField>("myExistingAccountSheetPassword")->setStringValue(password);
    existing().find<Checkbox>("myExistingAccountSheetRememberCheckbox")->setState(remember);
    existing().find<Button>("myExistingAccountSigninButton")->performClick();
    // A detached sheet is not enough, since cancelling detaches it too; the return code of the
    // last event decides. The emptiness test must come before back(). After a refused password the
    // sheet is still attached, so the first operand already gives false.
    return existing().sheetParent() == nullptr && !ui_.sheetEvents().empty() &&
           ui_.sheetEvents().back().returnCode == kOVSheetSignedIn;
  }

  // The order of these members matters: world_ is built from service_.locator(), host_ and ui_
  // refer into world_, and exporter_, which was given a pointer to the host, comes last so that it
  // is destroyed first.
  ovtest::GalleryServiceProcess service_;
  ovtest::ExporterWorld world_{service_.locator()};
  ovtest::TestExportMgr& host_ = world_.host;
  Platform::UI::ScriptedUserInterface& ui_ = world_.ui;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

// Runs through three panels: the first stores the password, the second shows it and then signs in
// with remember off, and the third must come up with an empty password and a cleared checkbox.
TEST_F(RememberedPassword, OnIsWrittenAndReadBackOffIsDeleted) {
  make();
  ASSERT_TRUE(signIn("secret99", true));
  EXPECT_EQ(stored("ann@example.com"), "secret99");

  // The next panel finds the account and its password.
  Window* sheet = &make().existingAccountSheet();
  EXPECT_EQ(sheet->find<TextField>("myExistingAccountSheetAddress")->stringValue(), "ann@example.com");
  EXPECT_EQ(sheet->find<TextField>("myExistingAccountSheetPassword")->stringValue(), "secret99");
  EXPECT_TRUE(sheet->find<Checkbox>("myExistingAccountSheetRememberCheckbox")->state());

  // Remember off: the item is deleted and nothing is added.
  exporter_->viewWillBeDeactivated();
  ASSERT_TRUE(signIn("secret99", false));
  // Compares the status code rather than calling stored(), because a keyring error would also give
  // nullopt there and pass for a deletion.
  EXPECT_EQ(GenericPasswords::find(kOVGalleryPasswordService, "ann@example.com").status().code(),
            Platform::StatusCode::NotFound);
  // The pointer is taken anew because make() has destroyed the sheet it pointed to.
  sheet = &make().existingAccountSheet();
  EXPECT_EQ(sheet->find<TextField>("myExistingAccountSheetPassword")->stringValue(), "");
  EXPECT_FALSE(sheet->find<Checkbox>("myExistingAccountSheetRememberCheckbox")->state());
}

// Remember is on, so the refused password is the reason nothing is written. SetUp removed any
// earlier item, so NotFound speaks for this sign-in alone.
TEST_F(RememberedPassword, AFailedSignInStoresNothing) {
  make();
  EXPECT_FALSE(signIn("wrong-one", true));
  EXPECT_EQ(GenericPasswords::find(kOVGalleryPasswordService, "ann@example.com").status().code(),
            Platform::StatusCode::NotFound);
}

TEST_F(RememberedPassword, ANewAccountIsRememberedWhenAsked) {
  for (const bool remember : {true, false}) {
    SCOPED_TRACE(remember);
    // The second round needs another address: the service already holds the first one and refuses
    // duplicates.
    const std::string address = remember ? "new@example.com" : "other@example.com";
    make();
    Window& fresh = exporter_->newAccountSheet();
    panel().find<Matrix>("myAccountSetupType")->selectCellAt(0, 0);
    panel().find<Button>("myAccountSetupButton")->performClick();
    fresh.find<TextField>("myNewAccountSheetAddress")->setStringValue(address);
    fresh.find<TextField>("myNewAccountSheetPassword1")->setStringValue("secret66");
    fresh.find<TextField>("myNewAccountSheetPassword2")->setStringValue("secret66");
    fresh.find<TextField>("myNewAccountSheetName")->setStringValue("Nia");
    fresh.find<Checkbox>("myNewAccountSheetTermsOfServiceCheckbox")->setState(true);
    fresh.find<Checkbox>("myNewAccountSheetRememberCheckbox")->setState(remember);
    fresh.find<Button>("myNewAccountSigninButton")->performClick();
    ASSERT_EQ(fresh.sheetParent(), nullptr);
    EXPECT_EQ(stored(address), remember ? std::optional<std::string>("secret66") : std::nullopt);
    // The remember choice made on the new-account sheet carries over to the existing-account
    // sheet, in both directions.
    EXPECT_EQ(existing().find<Checkbox>("myExistingAccountSheetRememberCheckbox")->state(), remember);
  }
}

// Covers the static helpers without any sheet: an empty service or account name is refused for
// writing and gives nullopt for reading.
TEST_F(RememberedPassword, TheStoredPasswordOperations) {
  using E = OrvaneGallery_iPhotoExporter;
  EXPECT_FALSE(E::setPassword(std::string("pw"), "", "ann@example.com"));
  EXPECT_FALSE(E::setPassword(std::string("pw"), kOVGalleryPasswordService, ""));
  EXPECT_EQ(E::passwordFromKeychainDefaultsForService("", "ann@example.com"), std::nullopt);
  EXPECT_EQ(E::passwordFromKeychainDefaultsForService(kOVGalleryPasswordService, ""), std::nullopt);

  EXPECT_TRUE(E::setPassword(std::string("first"), kOVGalleryPasswordService, "ann@example.com"));
  EXPECT_TRUE(E::setPassword(std::string("second"), kOVGalleryPasswordService, "ann@example.com"));
  // Storing twice under one service and account replaces the value, "first" giving way to
  // "second". Passing nullopt as the password then deletes the item.
  EXPECT_EQ(E::passwordFromKeychainDefaultsForService(kOVGalleryPasswordService, "ann@example.com"), "second");
  EXPECT_TRUE(E::setPassword(std::nullopt, kOVGalleryPasswordService, "ann@example.com"));
  EXPECT_EQ(E::passwordFromKeychainDefaultsForService(kOVGalleryPasswordService, "ann@example.com"), std::nullopt);

  // An item whose secret is empty reads back as the empty string.
  ASSERT_TRUE(GenericPasswords::store(kOVGalleryPasswordService, "ann@example.com", "").ok());
  // An optional holding "" equals "", while nullopt does not, so this tells an empty secret from a
  // missing item.
  EXPECT_EQ(E::passwordFromKeychainDefaultsForService(kOVGalleryPasswordService, "ann@example.com"), "");
}

}  // namespace
