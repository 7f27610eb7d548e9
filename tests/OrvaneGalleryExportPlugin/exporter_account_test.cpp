// The account sheets against gallery-service on loopback: the new-account checks in their order,
// account creation end to end, the existing-account checks and sign-in, cancelling, and the
// sign-in button that follows the fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExporterTestSupport.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"

namespace {

using Platform::UI::Button;
using Platform::UI::Checkbox;
using Platform::UI::Matrix;
using Platform::UI::PopUpButton;
using Platform::UI::TextField;
using Platform::UI::Window;

using ovtest::text;
// An exporter in a host window, with the service located.
class AccountSheets : public ::testing::Test {
 protected:
  // The UI record is cleared after activation, so tests count only the alerts and sheet events
  // that they cause themselves.
  void SetUp() override {
    ASSERT_TRUE(service_.started()) << service_.error();
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&host_);
    exporter_->viewWillBeActivated();
    ui_.clear();
  }

  // Finds a control by type and identifier. T defaults to TextField, so calls name a type only for
  // buttons, checkboxes, matrices and popups. The identifier is added to the failure message,
  // since many lookups share this one check.
  template <typename T = TextField>
  T& control(Window& window, const std::string& id) {
    T* found = window.find<T>(id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
  }
  // These three ask the exporter at each call instead of keeping a reference, so they need
  // exporter_ to be set, which SetUp does.
  Window& panel() { return exporter_->settingsView(); }
  Window& fresh() { return exporter_->newAccountSheet(); }
  Window& existing() { return exporter_->existingAccountSheet(); }

  // Opens the sheet of `row` with the panel's setup button.
  void openSheet(std::size_t row) {
    // Row 0 leads to the new-account sheet and row 1 to the existing-account sheet. The row must
    // be selected before the click, because the button acts on the selection. A failed assertion
    // here returns from this helper, not from the calling test.
    control<Matrix>(panel(), "myAccountSetupType").selectCellAt(row, 0);
    ASSERT_TRUE(control<Button>(panel(), "myAccountSetupButton").performClick());
  }

  // Writes all six inputs of the sheet, so nothing typed for one case leaks into the next. The
  // values are set directly; tests about what a field accepts from the keyboard use typeText
  // instead.
  void fillNewAccount(const std::string& address, const std::string& password1, const std::string& password2,
                      const std::string& name, bool agree, bool remember = false) {
    control(fresh(), "myNewAccountSheetAddress").setStringValue(address);
    control(fresh(), "myNewAccountSheetPassword1").setStringValue(password1);
    control(fresh(), "myNewAccountSheetPassword2").setStringValue(password2);
    control(fresh(), "myNewAccountSheetName").setStringValue(name);
    control<Checkbox>(fresh(), "myNewAccountSheetTermsOfServiceCheckbox").setState(agree);
    control<Checkbox>(fresh(), "myNewAccountSheetRememberCheckbox").setState(remember);
  }
  // The counterpart for the existing-account sheet, again overwriting its address, password and
  // checkbox together. Remember stays off unless asked for, so tests that leave it out expect the
  // saved preference to be false.
  void fillExisting(const std::string& address, const std::string& password, bool remember = false) {
    control(existing(), "myExistingAccountSheetAddress").setStringValue(address);
    control(existing(), "myExistingAccountSheetPassword").setStringValue(password);
    control<Checkbox>(existing(), "myExistingAccountSheetRememberCheckbox").setState(remember);
  }
  std::vector<std::string> alertTitles() const {
    std::vector<std::string> titles;
    for (const auto& shown : ui_.alerts()) titles.push_back(shown.alert.title);
    return titles;
  }

  // Declaration order is construction order: the service must exist before world_ asks for its
  // locator, and the references need world_. Destruction runs backwards, so the exporter goes
  // before the host it points to.
  ovtest::GalleryServiceProcess service_;
  ovtest::ExporterWorld world_{service_.locator()};
  ovtest::TestExportMgr& host_ = world_.host;
  Platform::UI::ScriptedUserInterface& ui_ = world_.ui;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

// One refused entry: what is typed, and the text key of the alert title expected for it. The
// `what` string only labels failures.
struct NewAccountCase {
  const char* what;
  const char* address;
  const char* password1;
  const char* password2;
  const char* name;
  bool agree;
  const char* titleKey;
};

// Several rows hold more than one mistake, which is how the order is proved. "passwords differ"
// also has no name and no agreement, yet must report the mismatch; "both passwords empty" must
// report the missing password before the missing name.
TEST_F(AccountSheets, NewAccountChecksRunInOrderAndKeepTheSheetOpen) {
  // The two length rows fix the minimum at six: "abcde" is refused as too short, while "abcdef"
  // gets past that check and stops at the missing name.
  const NewAccountCase cases[] = {
      {"no address", "", "", "", "", false, "NoEmailAddressTitle"},
      {"bad address", "ann.example.com", "secret6", "secret6", "Ann", true, "InvalidEmailAddressTitle"},
      {"both passwords empty", "ann@example.com", "", "", "", false, "NoPasswordTitle"},
      {"second password empty", "ann@example.com", "secret6", "", "Ann", true, "NoPasswordTitle"},
      {"passwords differ", "ann@example.com", "secret6", "secret7", "", false, "PasswordMismatchTitle"},
      {"five characters", "ann@example.com", "abcde", "abcde", "Ann", true, "PasswordTooShortTitle"},
      {"six characters pass, no name", "ann@example.com", "abcdef", "abcdef", "", true, "NoNameTitle"},
      {"terms not agreed", "ann@example.com", "abcdef", "abcdef", "Ann", false, "MustAgreeToTOSTitle"},
  };
  // Opened once for the whole loop, because a refused entry leaves the sheet attached to the host
  // window.
  openSheet(0);
  ASSERT_EQ(fresh().sheetParent(), &host_.window());
  for (const NewAccountCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, alerts from earlier cases would add up, and both the count of one and index 0
    // would refer to the wrong case.
    ui_.clear();
    fillNewAccount(c.address, c.password1, c.password2, c.name, c.agree);
    control<Button>(fresh(), "myNewAccountSigninButton").performClick();
    // Fatal on purpose: the next lines index the first alert, which must exist.
    ASSERT_EQ(ui_.alerts().size(), 1u);
    EXPECT_EQ(ui_.alerts()[0].alert.title, text(c.titleKey));
    EXPECT_EQ(ui_.alerts()[0].alert.shownButtons(), std::vector<std::string>{text("OK")});
    EXPECT_EQ(fresh().sheetParent(), &host_.window()) << "a refused entry keeps the sheet up";
  }
  // Nothing was sent for any of them: the service saw only the locator request.
  EXPECT_EQ(service_.recorded().find("create_accounts"), std::string::npos);
  EXPECT_EQ(service_.recorded().find("anonymous_login"), std::string::npos);
}

// Follows one account through creation, the state it leaves in the panel and the preferences, and
// a later sign-in. Creating an account and being signed in are separate steps here: the sheet ends
// with the signed-in code, yet the client is not logged in until the second half.
TEST_F(AccountSheets, CreatesAnAccountEndToEnd) {
  openSheet(0);
  fillNewAccount("new.user@example.com", "secret66", "secret66", "Nia", true);
  control<Button>(fresh(), "myNewAccountSigninButton").performClick();

  EXPECT_TRUE(ui_.alerts().empty()) << (ui_.alerts().empty() ? "" : ui_.alerts()[0].alert.message);
  ASSERT_FALSE(ui_.sheetEvents().empty());
  // The last event must be the end of this sheet, so `began` is false; only then does its return
  // code tell how the sheet finished.
  EXPECT_EQ(ui_.sheetEvents().back().identifier, "myNewAccountSheet");
  EXPECT_FALSE(ui_.sheetEvents().back().began);
  EXPECT_EQ(ui_.sheetEvents().back().returnCode, kOVSheetSignedIn);
  EXPECT_EQ(fresh().sheetParent(), nullptr);

  // The panel and the existing-account sheet now name the new account; the client is signed out.
  EXPECT_EQ(control(panel(), "myAccountTextField").stringValue(), "new.user@example.com");
  EXPECT_EQ(control(existing(), "myExistingAccountSheetAddress").stringValue(), "new.user@example.com");
  // The typed password is handed to the existing-account sheet as well, and the sign-in at the end
  // of this test depends on that.
  EXPECT_EQ(control(existing(), "myExistingAccountSheetPassword").stringValue(), "secret66");
  // The panel has moved from row 0 to row 1, so the setup button would now open the
  // existing-account sheet.
  EXPECT_EQ(control<Matrix>(panel(), "myAccountSetupType").selectedRow(), 1u);
  EXPECT_FALSE(OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject()->loggedIn());
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  // With nobody logged in there is no album list. The popup holds a single "NotAvailable" entry,
  // and the existing-album row of the source matrix is disabled, leaving row 0, the new album,
  // selected.
  ASSERT_EQ(popup.numberOfItems(), 1u);
  EXPECT_EQ(popup.titleOfSelectedItem(), text("NotAvailable"));
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  EXPECT_EQ(source.selectedRow(), 0u);
  EXPECT_FALSE(source.cellAt(1, 0).enabled);

  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.reload();
  EXPECT_EQ(prefs.getString(kOVGalleryUserAccountKey), "new.user@example.com");
  // fillNewAccount was called without its last argument, so remember was off and the saved
  // preference must be false.
  EXPECT_EQ(prefs.getBool(kOVRememberGalleryPasswordKey), false);
  EXPECT_NE(world_.activityLog().find("\tCREATED NEW ACCOUNT"), std::string::npos);

  // The service keeps the account: the existing-account sheet signs in with it.
  ui_.clear();
  // No fields are filled in before the click: the address and password that account creation left
  // in the sheet are what signs in.
  openSheet(1);
  control<Button>(existing(), "myExistingAccountSigninButton").performClick();
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_EQ(existing().sheetParent(), nullptr);
  EXPECT_TRUE(OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject()->loggedIn());
}

// The entry passes the sheet's own checks, so the refusal comes from the service, where the
// address was registered beforehand. Exactly one alert may result, although the same failure text
// also goes to the activity log.
TEST_F(AccountSheets, ADuplicateAddressIsShownOnceAndKeepsTheSheetOpen) {
  ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
  openSheet(0);
  fillNewAccount("ann@example.com", "secret66", "secret66", "Ann", true);
  control<Button>(fresh(), "myNewAccountSigninButton").performClick();

  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_EQ(ui_.alerts()[0].alert.title, text("CouldntLoginTitle"));
  EXPECT_EQ(ui_.alerts()[0].alert.message, text("eUpload_duplicate_account"));
  EXPECT_EQ(fresh().sheetParent(), &host_.window());
  // A failed creation must not name the refused address in the panel; the field keeps its empty
  // starting value.
  EXPECT_EQ(control(panel(), "myAccountTextField").stringValue(), "");
  EXPECT_NE(world_.activityLog().find("\tNew Account creation FAILED: " + text("eUpload_duplicate_account")),
            std::string::npos);
  EXPECT_FALSE(OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject()->loggedIn());
}

// Like NewAccountCase, but with the two fields that the existing-account checks look at.
struct ExistingCase {
  const char* what;
  const char* address;
  const char* password;
  const char* titleKey;
};

// The order is address present, address well formed, password present, password long enough, then
// the service's answer. As every refusal leaves the sheet up, one openSheet serves the whole loop.
TEST_F(AccountSheets, ExistingAccountChecksRunInOrder) {
  ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
  // The minimum here is three characters, not the six of a new account: "ab" is stopped by the
  // sheet, and "abc" reaches the service, which holds "secret99" and refuses it with a different
  // title.
  const ExistingCase cases[] = {
      {"no address", "", "secret99", "NoEmailAddressTitle"},
      {"bad address", "ann@", "secret99", "InvalidEmailAddressTitle"},
      {"no password", "ann@example.com", "", "NoPasswordTitle"},
      {"two characters", "ann@example.com", "ab", "PasswordTooShortTitle"},
      // Three characters pass the check; the service then refuses the password.
      {"three characters", "ann@example.com", "abc", "CouldntLoginTitle"},
  };
  openSheet(1);
  for (const ExistingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.clear();
    fillExisting(c.address, c.password);
    control<Button>(existing(), "myExistingAccountSigninButton").performClick();
    ASSERT_EQ(ui_.alerts().size(), 1u);
    EXPECT_EQ(ui_.alerts()[0].alert.title, text(c.titleKey));
    EXPECT_EQ(existing().sheetParent(), &host_.window());
  }
}

// Two attempts on one open sheet. The first must leave the sheet, the typed password and a log
// entry behind; the second must succeed without showing the earlier failure again.
TEST_F(AccountSheets, AWrongPasswordKeepsTheSheetOpenThenTheRightOneSignsIn) {
  ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
  // The album is created before the sign-in, so that the popup has a real title to offer once the
  // account's list is read.
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Summer"}));
  openSheet(1);
  fillExisting("ann@example.com", "wrong-one");
  control<Button>(existing(), "myExistingAccountSigninButton").performClick();
  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_EQ(ui_.alerts()[0].alert.title, text("CouldntLoginTitle"));
  EXPECT_EQ(ui_.alerts()[0].alert.message, text("eUploadLoginFailedInvalidPassword"));
  EXPECT_EQ(existing().sheetParent(), &host_.window());
  // The refused password stays in the field for the user to correct; it is neither cleared nor put
  // back to an older value.
  EXPECT_EQ(control(existing(), "myExistingAccountSheetPassword").stringValue(), "wrong-one");
  EXPECT_NE(world_.activityLog().find("\tGallery login FAILED: "), std::string::npos);

  // The failure was shown and emptied: the next, successful sign-in shows nothing more.
  ui_.clear();
  // Fills the sheet that is still open from the first attempt; calling openSheet again is not
  // needed.
  fillExisting("ann@example.com", "secret99");
  control<Button>(existing(), "myExistingAccountSigninButton").performClick();
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_EQ(existing().sheetParent(), nullptr);
  ASSERT_FALSE(ui_.sheetEvents().empty());
  EXPECT_EQ(ui_.sheetEvents().back().returnCode, kOVSheetSignedIn);
  EXPECT_NE(world_.activityLog().find("\tGallery login OK"), std::string::npos);

  EXPECT_EQ(control(panel(), "myAccountTextField").stringValue(), "ann@example.com");
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.reload();
  EXPECT_EQ(prefs.getString(kOVGalleryUserAccountKey), "ann@example.com");
  EXPECT_EQ(prefs.getBool(kOVRememberGalleryPasswordKey), false);
  // The album list was read: the account's album is offered.
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  EXPECT_EQ(popup.titleOfSelectedItem(), "Summer");
  // A negative index means that no item carries the tag: the placeholder has to disappear once
  // real albums are listed.
  EXPECT_LT(popup.indexOfItemWithTag(kOVGalleryPopupPlaceholderTag), 0);
  // Being logged in with an album makes the existing-album row available, the opposite of the
  // state right after an account is created.
  EXPECT_TRUE(control<Matrix>(panel(), "myAlbumSource").cellAt(1, 0).enabled);
}

// The fields are filled before the sheet opens, since the values held at opening are the ones a
// cancel restores. The second password shows that empty counts as a value: it starts as "",
// becomes "typed-pw" and must return to "".
TEST_F(AccountSheets, CancelPutsBackWhatTheFieldsHeld) {
  fillNewAccount("kept@example.com", "kept-pw", "", "Kay", false);
  openSheet(0);
  control(fresh(), "myNewAccountSheetPassword2").setStringValue("typed-pw");
  control(fresh(), "myNewAccountSheetAddress").setStringValue("typed@example.com");
  control(fresh(), "myNewAccountSheetName").setStringValue("Typed");
  control<Button>(fresh(), "myNewAccountSheetCancelButton").performClick();
  EXPECT_EQ(control(fresh(), "myNewAccountSheetAddress").stringValue(), "kept@example.com");
  EXPECT_EQ(control(fresh(), "myNewAccountSheetPassword1").stringValue(), "kept-pw");
  EXPECT_EQ(control(fresh(), "myNewAccountSheetPassword2").stringValue(), "");
  EXPECT_EQ(control(fresh(), "myNewAccountSheetName").stringValue(), "Kay");
  EXPECT_EQ(fresh().sheetParent(), nullptr);
  // Checked besides the missing parent: a cancelled sheet has to be hidden as well as detached.
  EXPECT_FALSE(fresh().isVisible());
  ASSERT_FALSE(ui_.sheetEvents().empty());
  EXPECT_EQ(ui_.sheetEvents().back().returnCode, kOVSheetCancelled);

  // The address is known and the password empty, so opening the sheet should put the keyboard
  // focus in the password field, where input is still needed.
  fillExisting("kept@example.com", "");
  openSheet(1);
  EXPECT_EQ(existing().firstResponder(), existing().find("myExistingAccountSheetPassword"));
  fillExisting("typed@example.com", "typed-pw");
  control<Button>(existing(), "myExistingAccountSheetCancelButton").performClick();
  EXPECT_EQ(control(existing(), "myExistingAccountSheetAddress").stringValue(), "kept@example.com");
  // The password was empty at opening, so "typed-pw" must not survive the cancel.
  EXPECT_EQ(control(existing(), "myExistingAccountSheetPassword").stringValue(), "");
  EXPECT_EQ(existing().sheetParent(), nullptr);
  EXPECT_EQ(ui_.sheetEvents().back().returnCode, kOVSheetCancelled);
}

// The sheet is never opened here; its controls can be reached through the exporter and follow
// typing all the same.
TEST_F(AccountSheets, TheSignInButtonFollowsTheExistingAccountFields) {
  auto& button = control<Button>(existing(), "myExistingAccountSigninButton");
  auto& address = control(existing(), "myExistingAccountSheetAddress");
  auto& password = control(existing(), "myExistingAccountSheetPassword");
  address.setStringValue("");
  password.setStringValue("");
  control<Matrix>(panel(), "myAccountSetupType").selectCellAt(1, 0);
  // The starting state is computed by an explicit call after the fields are emptied. From then on
  // typeText alone has to bring the button up to date.
  exporter_->adjustButtonStates();
  EXPECT_FALSE(button.isEnabled());

  // An address alone leaves the button disabled, address and password together enable it, and
  // emptying the password disables it again.
  EXPECT_TRUE(address.typeText("ann@example.com"));
  EXPECT_FALSE(button.isEnabled());
  EXPECT_TRUE(password.typeText("secret99"));
  EXPECT_TRUE(button.isEnabled());
  EXPECT_TRUE(password.typeText(""));
  EXPECT_FALSE(button.isEnabled());

  // Typing a new album's name or description picks the new-album source.
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  // Row 1 is selected first, so that the jump back to row 0 can only come from the typing.
  source.selectCellAt(1, 0);
  EXPECT_TRUE(control(panel(), "myAlbumNewDescription").typeText("Summer"));
  EXPECT_EQ(source.selectedRow(), 0u);
}

// Calls the completeness test directly, with no click and no alert. The first row is complete, and
// each later row spoils one thing against the fixed first password "secret66", so a wrong result
// points to a single condition.
TEST_F(AccountSheets, NewAccountCompletenessNeedsEveryFieldMatchingPasswordsAndTheTerms) {
  struct Case {
    const char* what;
    const char* password2;
    const char* name;
    bool agree;
    bool incomplete;
  } cases[] = {
      {"complete", "secret66", "Ann", true, false},
      {"passwords differ", "secret67", "Ann", true, true},
      {"no name", "secret66", "", true, true},
      {"terms off", "secret66", "Ann", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillNewAccount("ann@example.com", "secret66", c.password2, c.name, c.agree);
    EXPECT_EQ(exporter_->newAccountIncomplete(), c.incomplete);
  }
}

// The existing-account password is whatever the service holds; only a new account's password
// has the sheet's rules (ASCII, at most 15 characters).
TEST_F(AccountSheets, AnExistingAccountsPasswordIsTakenAsTheServiceHoldsIt) {
  // Neither length nor alphabet may stop these: the first password has sixteen characters, one
  // over the new-account limit, the second has non-ASCII letters, and the third has both.
  struct Case {
    const char* what;
    const char* address;
    const char* password;
  } cases[] = {
      {"sixteen characters", "long@example.com", "abcdefghij012345"},
      {"not ASCII", "accents@example.com", "p\u00e4ssw\u00f6rd"},
      {"long and not ASCII", "both@example.com", "\u00dcn\u00efc\u00f8d\u00e9 and longer than fifteen"},
  };
  openSheet(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.clear();
    // Logs out what the previous round logged in, so that the loggedIn check at the end of the
    // loop speaks for this account.
    exporter_->performLogout();
    ASSERT_EQ(service_.addAccount(c.address, c.password).exitCode, 0);
    // In the first round the sheet is still up from the call before the loop. A successful sign-in
    // takes it down, so later rounds open it again.
    if (existing().sheetParent() == nullptr) openSheet(1);
    control(existing(), "myExistingAccountSheetAddress").setStringValue(c.address);
    // Emptied directly and then typed, because typeText is the path that can refuse input and
    // report the reason in `why`.
    control(existing(), "myExistingAccountSheetPassword").setStringValue("");
    std::optional<std::string> why;
    EXPECT_TRUE(control(existing(), "myExistingAccountSheetPassword").typeText(c.password, &why)) << why.value_or("");
    EXPECT_EQ(control(existing(), "myExistingAccountSheetPassword").stringValue(), c.password);
    control<Button>(existing(), "myExistingAccountSigninButton").performClick();
    // googletest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(alertTitles().empty()) << alertTitles().front();
    EXPECT_EQ(ui_.beeps(), 0);
    EXPECT_EQ(existing().sheetParent(), nullptr) << "signed in: the sheet is down";
    EXPECT_TRUE(OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject()->loggedIn());
  }

  // The new-account sheet keeps its rules for both of its password fields.
  const std::pair<const char*, const char*> refused[] = {{"abcdefghij012345", "Maximum characters entered."},
                                                         {"p\u00e4ssw\u00f6rd", "Non-ASCII characters entered."}};
  // Both password fields must apply both rules. "abcdefghij012345" is plain ASCII but sixteen
  // characters long, while the accented word has only eight, so each string breaks exactly one
  // rule and its message shows which.
  for (const char* field : {"myNewAccountSheetPassword1", "myNewAccountSheetPassword2"}) {
    for (const auto& [password, error] : refused) {
      SCOPED_TRACE(std::string(field) + " " + password);
      control(fresh(), field).setStringValue("");
      std::optional<std::string> why;
      EXPECT_FALSE(control(fresh(), field).typeText(password, &why));
      EXPECT_EQ(why, std::optional<std::string>(error));
      // Refused text is dropped whole: the field stays empty instead of keeping the first fifteen
      // characters or the ASCII part.
      EXPECT_EQ(control(fresh(), field).stringValue(), "");
    }
  }
}

}  // namespace
