// Account setup and sign-in: the new-account and existing-account sheets with their checks, the
// anonymous sign-in that account creation needs, account creation, the sign-in with the
// existing-account fields, the completeness tests behind the sign-in button, and the remembered
// account and password (preferences and the Secret Service).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "OVEnvironment.h"
#include "OVLumzaUpload.h"
#include "OVStringExtensions.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Utf16.h"

using Platform::Logger;
using Platform::UI::Control;
using Platform::UI::TextField;

namespace {

// Row numbers of myAccountSetupType. mySetupAccountAction picks the sheet by them, so they must
// match the order of the rows in the panel.
constexpr std::size_t kNewAccountRow = 0;
constexpr std::size_t kExistingAccountRow = 1;
// Row numbers of myAlbumSource, a different control from the one above although the values are the
// same.
constexpr std::size_t kNewAlbumRow = 0;
constexpr std::size_t kGalleryAlbumRow = 1;
constexpr long kMaxAddressLength = 100;
// Both password limits are compared with utf16Length, not with the byte count of the string, so an
// accented letter that takes two bytes in UTF-8 still counts as one unit.
constexpr std::size_t kMinNewPasswordLength = 6;
// Lower than the limit for new accounts: a password of 3 to 5 units is accepted for signing in,
// but cannot be chosen for a new account.
constexpr std::size_t kMinExistingPasswordLength = 3;

// A null pointer counts as empty, so the completeness tests give an answer even when a field has
// not been created.
bool isEmpty(const TextField* field) { return !field || field->stringValue().empty(); }

// Gives the keyboard focus to `field`; an empty field is set to " " and back, as the panel does
// to make its placeholder show.
void focusEmptyField(TextField& field, bool blankFirst) {
  if (blankFirst) {
    field.setStringValue(" ");
    field.setStringValue("");
  }
  // A field that is not in a window is left without focus, with no error.
  if (field.window()) field.window()->makeFirstResponder(&field);
}

}  // namespace

// ---- Loading ---------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::loadAccountSheets() {
  // Adapts a member action taking a Control pointer to the callback taking a reference. The sender
  // passed on is therefore never null here. The callback captures this, so the controls must not
  // call it after the exporter is gone.
  auto bind = [this](Control& control, void (OrvaneGallery_iPhotoExporter::*action)(Control*)) {
    control.setAction([this, action](Control& sender) { (this->*action)(&sender); });
  };

  // Each sheet is owned by a member, while its controls are kept as plain pointers that the other
  // methods use without owning them. Replacing a sheet means setting all of its control pointers
  // again, as is done here.
  myNewAccountSheet = std::make_unique<Platform::UI::Window>("myNewAccountSheet", localized("NewAccountSheetTitle"));
  auto& fresh = *myNewAccountSheet;
  myNewAccountSheetAddress = &fresh.add<TextField>("myNewAccountSheetAddress");
  myNewAccountSheetAddress->setPlaceholder(localized("EmailAddressPlaceholder"));
  myNewAccountSheetPassword1 = &fresh.add<TextField>("myNewAccountSheetPassword1");
  myNewAccountSheetPassword1->setSecure(true);
  myNewAccountSheetPassword1->setPlaceholder(localized("PasswordPlaceholder"));
  myNewAccountSheetPassword2 = &fresh.add<TextField>("myNewAccountSheetPassword2");
  myNewAccountSheetPassword2->setSecure(true);
  myNewAccountSheetPassword2->setPlaceholder(localized("PasswordAgainPlaceholder"));
  myNewAccountSheetName = &fresh.add<TextField>("myNewAccountSheetName");
  myNewAccountSheetName->setPlaceholder(localized("FirstNamePlaceholder"));
  for (TextField* field : {myNewAccountSheetAddress, myNewAccountSheetPassword1, myNewAccountSheetPassword2,
                           myNewAccountSheetName}) {
    // The exporter is the delegate of all four text fields. The terms checkbox, which also counts
    // in newAccountIncomplete, gets an action of its own further down.
    field->setDelegate(this);
  }
  myNewAccountSheetSendMeSavingsCheckbox = &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetSendMeSavingsCheckbox");
  myNewAccountSheetSendMeSavingsCheckbox->setTitle(localized("SendMeOffersChoice"));
  myNewAccountSheetRememberCheckbox = &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetRememberCheckbox");
  myNewAccountSheetRememberCheckbox->setTitle(localized("RememberPasswordChoice"));
  myNewAccountSheetTermsOfServiceCheckbox =
      &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetTermsOfServiceCheckbox");
  myNewAccountSheetTermsOfServiceCheckbox->setTitle(localized("AgreeToTOSChoice"));
  bind(*myNewAccountSheetTermsOfServiceCheckbox, &OrvaneGallery_iPhotoExporter::myTermsOfServiceAction);
  auto& terms = fresh.add<Platform::UI::Button>("myViewTermsOfServiceLink");
  terms.setTitle(localized("ViewTermsOfServiceLink"));
  bind(terms, &OrvaneGallery_iPhotoExporter::myViewTermsOfServiceAction);
  myNewAccountSheetProgress = &fresh.add<Platform::UI::ProgressIndicator>("myNewAccountSheetProgress");
  auto& freshCancel = fresh.add<Platform::UI::Button>("myNewAccountSheetCancelButton");
  freshCancel.setTitle(localized("Cancel"));
  bind(freshCancel, &OrvaneGallery_iPhotoExporter::myNewAccountSheetClose);
  myNewAccountSigninButton = &fresh.add<Platform::UI::Button>("myNewAccountSigninButton");
  myNewAccountSigninButton->setTitle(localized("CreateAccountButton"));
  bind(*myNewAccountSigninButton, &OrvaneGallery_iPhotoExporter::myNewAccountSignin);

  myExistingAccountSheet =
      std::make_unique<Platform::UI::Window>("myExistingAccountSheet", localized("ExistingAccountSheetTitle"));
  auto& existing = *myExistingAccountSheet;
  myExistingAccountSheetAddress = &existing.add<TextField>("myExistingAccountSheetAddress");
  myExistingAccountSheetAddress->setPlaceholder(localized("EmailAddressPlaceholder"));
  myExistingAccountSheetPassword = &existing.add<TextField>("myExistingAccountSheetPassword");
  myExistingAccountSheetPassword->setSecure(true);
  myExistingAccountSheetPassword->setPlaceholder(localized("PasswordPlaceholder"));
  myExistingAccountSheetAddress->setDelegate(this);
  myExistingAccountSheetPassword->setDelegate(this);
  myExistingAccountSheetRememberCheckbox =
      &existing.add<Platform::UI::Checkbox>("myExistingAccountSheetRememberCheckbox");
  myExistingAccountSheetRememberCheckbox->setTitle(localized("RememberPasswordChoice"));
  auto& forgot = existing.add<Platform::UI::Button>("myGetPasswordLink");
  forgot.setTitle(localized("ForgotPasswordLink"));
  bind(forgot, &OrvaneGallery_iPhotoExporter::myGetPasswordAction);
  myExistingAccountSheetProgress = &existing.add<Platform::UI::ProgressIndicator>("myExistingAccountSheetProgress");
  auto& existingCancel = existing.add<Platform::UI::Button>("myExistingAccountSheetCancelButton");
  existingCancel.setTitle(localized("Cancel"));
  bind(existingCancel, &OrvaneGallery_iPhotoExporter::myExistingAccountSheetClose);
  myExistingAccountSigninButton = &existing.add<Platform::UI::Button>("myExistingAccountSigninButton");
  myExistingAccountSigninButton->setTitle(localized("SignInButton"));
  bind(*myExistingAccountSigninButton, &OrvaneGallery_iPhotoExporter::myExistingAccountSignin);
}

// ---- Opening and closing the sheets ----------------------------------------------------------

void OrvaneGallery_iPhotoExporter::beginAccountSheet(Platform::UI::Window& sheet) {
  // The attempt can be refused, so the result is checked. When the sheet does attach, its end
  // arrives later through the callback, with the code given to endSheet.
  const bool attached = Platform::UI::beginSheetChecked(
      sheet, myExportMgr->window(),
      [this](Platform::UI::Window& ended, int returnCode) { setupAccountSheetDidEnd(ended, returnCode); });
  if (!attached) {
    Logger::logf(Platform::LogLevel::Error, "{} could not be attached: another sheet is up", sheet.identifier());
    // No sheet means no end callback, so the handler is run by hand with the cancelled code.
    // Without this, an operation waiting in myTaskAfterLogin would never hear that the sign-in did
    // not happen.
    setupAccountSheetDidEnd(sheet, kOVSheetCancelled);
  }
}

void OrvaneGallery_iPhotoExporter::mySetupAccountAction(Control* sender) {
  // A press of the setup button itself is a plain account change, so an operation left waiting
  // from earlier must not start after it. A call with another sender or with null keeps the
  // waiting task, which then runs when the sheet ends.
  if (sender != nullptr && sender == myAccountSetupButton) myTaskAfterLogin = nullptr;
  if (!OrvaneGalleryServices::appServicesPluginManager().isServiceAvailable()) {
    showAlertSheet("NoGalleryServiceTitle", "NoGalleryServiceMessage");
    return;
  }
  const std::size_t row = myAccountSetupType->selectedRow();
  if (row == kNewAccountRow) {
    // The texts are kept before the sheet opens so that myNewAccountSheetClose can put them back
    // on Cancel. A successful sign-in does not use them.
    myNewAccountSheetAddressUndo = myNewAccountSheetAddress->stringValue();
    myNewAccountSheetPassword1Undo = myNewAccountSheetPassword1->stringValue();
    myNewAccountSheetPassword2Undo = myNewAccountSheetPassword2->stringValue();
    myNewAccountSheetNameUndo = myNewAccountSheetName->stringValue();
    // Focus goes to the first empty field from the top: with an address and no passwords, the
    // first password field gets it. When all four are filled, the focus is left as it is.
    if (isEmpty(myNewAccountSheetAddress)) {
      focusEmptyField(*myNewAccountSheetAddress, true);
    } else if (isEmpty(myNewAccountSheetPassword1)) {
      focusEmptyField(*myNewAccountSheetPassword1, false);
    } else if (isEmpty(myNewAccountSheetPassword2)) {
      focusEmptyField(*myNewAccountSheetPassword2, false);
    } else if (isEmpty(myNewAccountSheetName)) {
      focusEmptyField(*myNewAccountSheetName, true);
    }
    beginAccountSheet(*myNewAccountSheet);
  } else if (row == kExistingAccountRow) {
    // The same snapshot for the other sheet, restored by myExistingAccountSheetClose.
    myExistingAccountSheetAddressUndo = myExistingAccountSheetAddress->stringValue();
    myExistingAccountSheetPasswordUndo = myExistingAccountSheetPassword->stringValue();
    if (isEmpty(myExistingAccountSheetAddress)) {
      focusEmptyField(*myExistingAccountSheetAddress, true);
    } else if (isEmpty(myExistingAccountSheetPassword)) {
      focusEmptyField(*myExistingAccountSheetPassword, true);
    }
    beginAccountSheet(*myExistingAccountSheet);
  } else {
    // Any other row opens no sheet, so setupAccountSheetDidEnd is not called from here either.
    Logger::logf(Platform::LogLevel::Error, "invalid Account Setup index: {}", row);
  }
}

void OrvaneGallery_iPhotoExporter::myNewAccountSheetClose(Control* sender) {
  (void)sender;
  // Cancel undoes the typing by writing the snapshot back; a missing snapshot gives an empty
  // field. Only the four texts are restored, the checkboxes keep what the user set.
  myNewAccountSheetAddress->setStringValue(myNewAccountSheetAddressUndo.value_or(""));
  myNewAccountSheetPassword1->setStringValue(myNewAccountSheetPassword1Undo.value_or(""));
  myNewAccountSheetPassword2->setStringValue(myNewAccountSheetPassword2Undo.value_or(""));
  myNewAccountSheetName->setStringValue(myNewAccountSheetNameUndo.value_or(""));
  // The snapshots include passwords and serve one opening of the sheet only. The next opening
  // takes new ones.
  myNewAccountSheetAddressUndo.reset();
  myNewAccountSheetPassword1Undo.reset();
  myNewAccountSheetPassword2Undo.reset();
  myNewAccountSheetNameUndo.reset();
  // The cancelled code reaches setupAccountSheetDidEnd through the callback given in
  // beginAccountSheet, so a waiting operation is called with false.
  Platform::UI::endSheet(*myNewAccountSheet, kOVSheetCancelled);
  myNewAccountSheet->orderOut();
}

void OrvaneGallery_iPhotoExporter::myExistingAccountSheetClose(Control* sender) {
  (void)sender;
  // Restores the address and the password as they were when the sheet opened, by the same steps as
  // the new-account sheet.
  myExistingAccountSheetAddress->setStringValue(myExistingAccountSheetAddressUndo.value_or(""));
  myExistingAccountSheetPassword->setStringValue(myExistingAccountSheetPasswordUndo.value_or(""));
  myExistingAccountSheetAddressUndo.reset();
  myExistingAccountSheetPasswordUndo.reset();
  Platform::UI::endSheet(*myExistingAccountSheet, kOVSheetCancelled);
  myExistingAccountSheet->orderOut();
}

void OrvaneGallery_iPhotoExporter::setupAccountSheetDidEnd(Platform::UI::Window& sheet, int returnCode) {
  (void)sheet;
  // Without a waiting operation, the end of a sheet needs no further work, whatever the code.
  if (!myTaskAfterLogin) return;
  // A copy goes into the queued call, so a change of myTaskAfterLogin before that call runs does
  // not alter which operation is started.
  const Task task = myTaskAfterLogin;
  const bool signedIn = returnCode == kOVSheetSignedIn;
  // The queued call can outlive the panel. The weak pointer does not keep myPanelAlive's object
  // alive, it only lets the call find out whether it still exists.
  std::weak_ptr<bool> alive = myPanelAlive;
  // Queued, so that the operation runs once the sheet has been taken down.
  Platform::RunLoop::performOnMainThread([this, alive, task, signedIn] {
    // This test must come before any use of this, which may be dangling once the pointer has
    // expired.
    if (alive.expired()) return;
    (this->*task)(signedIn);
  });
}

// ---- Alerts ------------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::showOKAlert(const std::string& titleKey, const std::string& messageKey) {
  (void)showModalAlert(localized(titleKey), localized(messageKey), {localized("OK")});
}

// Shows the texts as they are stored, without looking them up as keys the way showOKAlert does.
// The sign-in buttons call it after a failed operation.
void OrvaneGallery_iPhotoExporter::showPendingFailureAndClear() {
  (void)showModalAlert(myErrorTitle, myErrorMessage, {localized("OK")});
  // Cleared after the alert, so a later failure that records nothing cannot show this one's reason
  // again.
  myErrorTitle.clear();
  myErrorMessage.clear();
}

// ---- The sheets' sign-in buttons -------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::myNewAccountSignin(Control* sender) {
  (void)sender;
  // The values are copied before the waits further down, so rememberAccount stores the address and
  // password that passed these checks even if the fields change meanwhile. createAccount reads the
  // fields itself.
  const std::string address = myNewAccountSheetAddress->stringValue();
  const std::string password = myNewAccountSheetPassword1->stringValue();
  const std::string password2 = myNewAccountSheetPassword2->stringValue();
  const std::string name = myNewAccountSheetName->stringValue();

  if (address.empty()) return showOKAlert("NoEmailAddressTitle", "NoEmailAddressMessage");
  if (!validateEmailAddressFormatWithMaxLength(address, kMaxAddressLength, nullptr)) {
    return showOKAlert("InvalidEmailAddressTitle", "InvalidEmailAddressMessage");
  }
  // Tested before the comparison, so "abcdef" with an empty second field is reported as a missing
  // password and not as a mismatch.
  if (password.empty() || password2.empty()) return showOKAlert("NoPasswordTitle", "NoPasswordMessage");
  if (password != password2) return showOKAlert("PasswordMismatchTitle", "PasswordMismatchMessage");
  // "abcde" has 5 units and is refused, "abcdef" has 6 and passes. Only the first password is
  // measured because both are equal by now.
  if (Platform::UI::utf16Length(password) < kMinNewPasswordLength) {
    return showOKAlert("PasswordTooShortTitle", "PasswordTooShortMessage");
  }
  if (name.empty()) return showOKAlert("NoNameTitle", "NoNameMessage");
  if (!myNewAccountSheetTermsOfServiceCheckbox->state()) {
    return showOKAlert("MustAgreeToTOSTitle", "MustAgreeToTOSMessage");
  }

  if (myLumzaUpload) (void)myLumzaUpload->setCallback(this);
  myNewAccountSheetProgress->startAnimation();
  // Creating an account takes two requests in this order: an anonymous session first, then
  // createAccount within it. Each one blocks here until its outcome is known. On failure the sheet
  // stays open with its texts, so the user can correct them and try again.
  if (!loginAnonymously()) {
    myNewAccountSheetProgress->stopAnimation();
    showPendingFailureAndClear();
    return;
  }
  if (!createAccount()) {
    Logger::log(Platform::LogLevel::Error, "could not create account !!");
    myNewAccountSheetProgress->stopAnimation();
    showPendingFailureAndClear();
    // The anonymous sign-in has succeeded by this point, so the session it opened has to be ended
    // when the creation fails.
    performLogout();
    return;
  }

  const bool remember = myNewAccountSheetRememberCheckbox->state();
  // Later sign-ins through loginSynchronously read the fields of the existing-account sheet, so
  // the new account is copied there. createAccount has already switched the setup choice to that
  // row.
  myExistingAccountSheetAddress->setStringValue(address);
  myExistingAccountSheetPassword->setStringValue(password);
  myExistingAccountSheetRememberCheckbox->setState(remember);
  rememberAccount(address, password, remember);

  // The session used for the creation is not carried on. The next loginSynchronously finds nobody
  // signed in and uses the fields filled above.
  performLogout();
  // A new account has no albums yet.
  myAlbumGalleryPopup->removeAllItems();
  // Keeps the popup from being empty: its single entry is a text saying that there is nothing to
  // choose.
  myAlbumGalleryPopup->addItem(localized("NotAvailable"));
  myAlbumGalleryPopup->selectItemAtIndex(0);
  // The choice moves to a new album before the gallery row is disabled, so the selection does not
  // rest on a row the user cannot use.
  myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = false;

  myNewAccountSheetProgress->stopAnimation();
  // This code makes setupAccountSheetDidEnd call a waiting operation with true. It comes last,
  // when the account fields and the album controls are already up to date.
  Platform::UI::endSheet(*myNewAccountSheet, kOVSheetSignedIn);
  myNewAccountSheet->orderOut();
}

void OrvaneGallery_iPhotoExporter::myExistingAccountSignin(Control* sender) {
  (void)sender;
  const std::string address = myExistingAccountSheetAddress->stringValue();
  const std::string password = myExistingAccountSheetPassword->stringValue();

  if (address.empty()) return showOKAlert("NoEmailAddressTitle", "NoEmailAddressMessage");
  if (!validateEmailAddressFormatWithMaxLength(address, kMaxAddressLength, nullptr)) {
    return showOKAlert("InvalidEmailAddressTitle", "InvalidEmailAddressMessage");
  }
  if (password.empty()) return showOKAlert("NoPasswordTitle", "NoPasswordMessage");
  // "ab" is refused without asking the service, "abc" is sent.
  if (Platform::UI::utf16Length(password) < kMinExistingPasswordLength) {
    return showOKAlert("PasswordTooShortTitle", "PasswordTooShortMessage");
  }
  // Asked here because loginSynchronously only logs a missing connection and records no text for
  // showPendingFailureAndClear.
  if (!OVEnvironment::haveInternetConnection()) {
    return showOKAlert("NoInternetConnectionTitle", "NoInternetConnectionMessage");
  }

  myExistingAccountSheetProgress->startAnimation();
  // Must come before loginSynchronously, which returns true at once when somebody is signed in.
  // Without the logout, the address and password just typed would not be tried, yet would be
  // remembered as good.
  performLogout();
  // A failure leaves the sheet open and the remembered account unchanged, since rememberAccount is
  // reached only after a successful sign-in.
  if (!loginSynchronously()) {
    myExistingAccountSheetProgress->stopAnimation();
    showPendingFailureAndClear();
    return;
  }
  rememberAccount(address, password, myExistingAccountSheetRememberCheckbox->state());
  // Done while the sheet is still up, so an operation started by its end comes after the album
  // list was refreshed for the new account.
  refreshAlbumList();
  myExistingAccountSheetProgress->stopAnimation();
  Platform::UI::endSheet(*myExistingAccountSheet, kOVSheetSignedIn);
  myExistingAccountSheet->orderOut();
}

void OrvaneGallery_iPhotoExporter::rememberAccount(const std::string& address, const std::string& password,
                                                   bool remember) {
  // The address is shown and saved whatever the remember choice is; that choice decides only about
  // the password. Failures to save are logged and do not undo the sign-in.
  myAccountTextField->setStringValue(address);
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.set(kOVGalleryUserAccountKey, Platform::Plist::string(address));
  prefs.set(kOVRememberGalleryPasswordKey, Platform::Plist::boolean(remember));
  if (!prefs.synchronize().ok()) Logger::log(Platform::LogLevel::Error, "could not save the account preferences");
  // With the choice off, nullopt makes setPassword delete what was stored for this address
  // earlier, so unticking the box also forgets an old password.
  if (!setPassword(remember ? std::optional<std::string>(password) : std::nullopt, kOVGalleryPasswordService,
                   address)) {
    Logger::log(Platform::LogLevel::Warning, "the password could not be kept in the Secret Service");
  }
}

// ---- Sign-in operations ------------------------------------------------------------------------

bool OrvaneGallery_iPhotoExporter::loginAnonymously() {
  // Checked before the request, with the reason recorded so that the caller can show it in an
  // alert.
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    recordFailure("NoInternetConnectionTitle", localized("NoInternetConnectionMessage"));
    return false;
  }
  if (!myLumzaUpload) return false;
  // A session that is still open is ended first, so the anonymous one does not start on top of
  // another account.
  if (myLumzaUpload->loggedIn()) performLogout();
  (void)myLumzaUpload->setCallback(this);
  const int32_t status = myLumzaUpload->anonymousLogin();
  // A nonzero value means that the request itself was refused, so there is nothing to wait for.
  // Zero means only that it was accepted; how it ended is known after the wait.
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Anonymous login request failed: {}: {}", status, statusText(status));
    recordFailure("CouldntLoginTitle", statusText(status));
    return false;
  }
  // Set once the request is accepted and before the wait begins. Afterwards the outcome is read
  // from myLumzaStatus, not from the local status, which describes only the start of the request.
  mySyncModeRunLoopGoing = true;
  waitInSyncMode();
  // A zero status alone is not taken as success: the upload object must also report that it is
  // signed in.
  if (myLumzaStatus == 0) return myLumzaUpload->loggedIn();
  Logger::logf(Platform::LogLevel::Error, "Anonymous login failed: {}: {}", myLumzaStatus, statusText(myLumzaStatus));
  recordFailure("CouldntLoginTitle", statusText(myLumzaStatus));
  return false;
}

bool OrvaneGallery_iPhotoExporter::createAccount() {
  // The fields are read directly here and not passed in, so they are tested again. The test covers
  // empty fields, unequal passwords and the terms, but not the address format or the password
  // length, which myNewAccountSignin checks.
  if (newAccountIncomplete()) {
    Logger::log(Platform::LogLevel::Error, "Invalid login info");
    recordFailure("NoGalleryAccountTitle", localized("NoGalleryAccountMessage"));
    return false;
  }
  // Asked again although loginAnonymously did so, because the connection may have gone during that
  // wait.
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    recordFailure("NoInternetConnectionTitle", localized("NoInternetConnectionMessage"));
    return false;
  }
  if (!myLumzaUpload) return false;
  (void)myLumzaUpload->setCallback(this);
  const int32_t status = myLumzaUpload->createAccount(
      myNewAccountSheetAddress->stringValue(), myNewAccountSheetName->stringValue(),
      myNewAccountSheetPassword1->stringValue(), myNewAccountSheetSendMeSavingsCheckbox->state());
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account creation request failed: {}: {}", status,
                 statusText(status));
    recordFailure("CouldntLoginTitle", statusText(status));
    return false;
  }
  // The same two stages as in loginAnonymously: the request was accepted, now its outcome is
  // awaited.
  mySyncModeRunLoopGoing = true;
  waitInSyncMode();
  if (myLumzaStatus == 0) {
    myLog->logSpecialEvent("CREATED NEW ACCOUNT");
    // From now on the setup button opens the existing-account sheet, whose fields
    // myNewAccountSignin fills with the new account.
    myAccountSetupType->selectCellAt(kExistingAccountRow, 0);
    return myLumzaUpload->loggedIn();
  }
  const std::string text = statusText(myLumzaStatus);
  Logger::logf(Platform::LogLevel::Error, "Online account creation failed: {}: {}", myLumzaStatus, text);
  myLog->logSpecialEvent("New Account creation FAILED: " + text);
  recordFailure("CouldntLoginTitle", text);
  return false;
}

bool OrvaneGallery_iPhotoExporter::loginSynchronously() {
  // Incomplete fields end the attempt with a log line only; no text is recorded for an alert,
  // unlike in createAccount.
  if (existingAccountIncomplete()) {
    Logger::log(Platform::LogLevel::Error, "Invalid login info");
    return false;
  }
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    return false;
  }
  if (!myLumzaUpload) return false;
  // An open session is accepted as it is, without comparing its account with the fields. A caller
  // that wants the fields to be used must log out first, as myExistingAccountSignin does.
  if (myLumzaUpload->loggedIn()) return true;
  // Texts left by an earlier operation are dropped, so an alert after this attempt cannot give an
  // old reason.
  myErrorTitle.clear();
  myErrorMessage.clear();
  (void)myLumzaUpload->setCallback(this);
  const int32_t status =
      myLumzaUpload->userLogin(myExistingAccountSheetAddress->stringValue(), myExistingAccountSheetPassword->stringValue());
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account login request failed: {}: {}", status, statusText(status));
    recordFailure("CouldntLoginTitle", statusText(status));
    return false;
  }
  // Reached only with an accepted request; the wait then ends with the result of this sign-in in
  // myLumzaStatus.
  mySyncModeRunLoopGoing = true;
  waitInSyncMode();
  if (myLumzaStatus == 0) {
    myLog->logSpecialEvent("Gallery login OK");
    return myLumzaUpload->loggedIn();
  }
  const std::string text = statusText(myLumzaStatus);
  Logger::logf(Platform::LogLevel::Error, "Online account login failed: {}: {}", myLumzaStatus, text);
  myLog->logSpecialEvent("Gallery login FAILED: " + text);
  recordFailure("CouldntLoginTitle", text);
  return false;
}

// ---- Completeness and the sign-in button -----------------------------------------------------

bool OrvaneGallery_iPhotoExporter::existingAccountIncomplete() const {
  // Tests presence only. A malformed address or a password of one letter counts as complete here
  // and is refused by myExistingAccountSignin.
  return isEmpty(myExistingAccountSheetAddress) || isEmpty(myExistingAccountSheetPassword);
}

bool OrvaneGallery_iPhotoExporter::newAccountIncomplete() const {
  // The order matters: the passwords are compared and the checkbox is read only after the four
  // fields were found present and filled, because those later terms use the pointers without a
  // null test.
  return isEmpty(myNewAccountSheetAddress) || isEmpty(myNewAccountSheetPassword1) ||
         isEmpty(myNewAccountSheetPassword2) || isEmpty(myNewAccountSheetName) ||
         myNewAccountSheetPassword1->stringValue() != myNewAccountSheetPassword2->stringValue() ||
         !myNewAccountSheetTermsOfServiceCheckbox->state();
}

void OrvaneGallery_iPhotoExporter::adjustButtonStates() {
  const std::size_t row = myAccountSetupType->selectedRow();
  if (row == kExistingAccountRow) {
    // Only this button follows the fields. For the new-account row nothing is changed here, and
    // myNewAccountSignin names the first missing entry when it is pressed.
    myExistingAccountSigninButton->setEnabled(!existingAccountIncomplete());
  } else if (row != kNewAccountRow) {
    Logger::logf(Platform::LogLevel::Error, "invalid Account Setup index: {}", row);
  }
}

// ---- The remembered password -------------------------------------------------------------------

std::optional<std::string> OrvaneGallery_iPhotoExporter::passwordFromKeychainDefaultsForService(
    const std::string& service, const std::string& account) {
  // An empty service or account identifies no entry, so the store is not asked.
  if (service.empty() || account.empty()) return std::nullopt;
  Platform::Result<Platform::SecretItem> item = Platform::GenericPasswords::find(service, account);
  // A missing entry and a failed lookup both give nullopt; the caller cannot tell them apart.
  if (!item) return std::nullopt;
  // Copied before the item is overwritten, otherwise the caller would receive only zero
  // characters.
  std::string password = item->password;
  // Leave no copy of the secret behind in the item that goes away.
  std::fill(item->password.begin(), item->password.end(), '\0');
  return password;
}

bool OrvaneGallery_iPhotoExporter::setPassword(const std::optional<std::string>& password,
                                               const std::string& toKeychainDefaultsForService,
                                               const std::string& forAccount) {
  if (forAccount.empty() || toKeychainDefaultsForService.empty()) return false;
  // The old entry is removed in every case, also when a new password follows. NotFound is the
  // normal answer for an account that was never remembered and counts as success.
  const Platform::Status removed = Platform::GenericPasswords::remove(toKeychainDefaultsForService, forAccount);
  // A failed removal is only logged at this point. If there is a password to store, the attempt
  // goes on and the result of store decides.
  if (!removed.ok() && removed.code() != Platform::StatusCode::NotFound) {
    Logger::logf(Platform::LogLevel::Warning, "could not remove the stored password: {}", removed.toString());
  }
  // No password, or an empty one, means deletion only. The result then says whether the entry is
  // gone: true when it was removed or did not exist, false when the removal failed.
  if (!password || password->empty()) return removed.ok() || removed.code() == Platform::StatusCode::NotFound;
  const Platform::Status stored = Platform::GenericPasswords::store(toKeychainDefaultsForService, forAccount, *password);
  if (!stored.ok()) {
    Logger::logf(Platform::LogLevel::Warning, "could not store the password: {}", stored.toString());
    return false;
  }
  return true;
}
