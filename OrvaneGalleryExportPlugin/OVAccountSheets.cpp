// The account sheets' controller: the new-account and existing-account sheets with their checks, the
// anonymous sign-in that account creation needs, account creation, the sign-in with the
// existing-account fields, the completeness tests behind the sign-in button, and the remembered
// account and password (preferences and the Secret Service).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "OVAccountSheets.h"
#include "OVEnvironment.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVStringExtensions.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Logger.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Utf16.h"
#include "OVFormatters.h"

using Platform::Logger;
using Platform::UI::Control;
using Platform::UI::TextField;

namespace {

// Two pairs of row numbers for two different controls: the account rows belong to
// myAccountSetupType, the album rows to myAlbumSource. Equal values in the two pairs have nothing
// to do with each other.
constexpr std::size_t kNewAccountRow = 0;
constexpr std::size_t kExistingAccountRow = 1;
constexpr std::size_t kNewAlbumRow = 0;
constexpr std::size_t kGalleryAlbumRow = 1;
constexpr long kMaxAddressLength = 100;
// Password minimums are compared with the length in UTF-16 units, not in bytes or visible
// characters.
constexpr std::size_t kMinNewPasswordLength = 6;
constexpr std::size_t kMinExistingPasswordLength = 3;

// A null field counts as empty. newAccountIncomplete relies on this: its tests stop at the first
// true one, so both password fields are known to exist when their texts are compared.
bool isEmpty(const TextField* field) { return !field || field->stringValue().empty(); }

// Gives the keyboard focus to `field`; an empty field is set to " " and back, as the panel does
// to make its placeholder show.
void focusEmptyField(TextField& field, bool blankFirst) {
  if (blankFirst) {
    field.setStringValue(" ");
    field.setStringValue("");
  }
  // A field that is in no window is left without focus.
  if (field.window()) field.window()->makeFirstResponder(&field);
}

}  // namespace

// ---- Loading ---------------------------------------------------------------------------------

OVAccountSheets::~OVAccountSheets() {
  // The raw widget pointers set in load() refer to widgets added to these two windows, so none of
  // them may be used once the windows are released.
  Platform::UI::Window::release(std::move(myNewAccountSheet));
  Platform::UI::Window::release(std::move(myExistingAccountSheet));
}

// Creates both windows and keeps the addresses of the widgets that are read later. Everything else
// that touches a field, checkbox or button needs this to have run, since most of those pointers
// are used without a null test.
void OVAccountSheets::load() {
  OrvaneGallery_iPhotoExporter* exporter = &ex_;
  // A click travels from the control to the exporter's member function and, for the sheet's own
  // buttons, from there back to this controller. The stored action outlives this call, so it
  // captures the exporter pointer and the member pointer by value; capturing the locals by
  // reference would leave it dangling.
  auto bind = [exporter](Control& control, void (OrvaneGallery_iPhotoExporter::*action)(Control*)) {
    control.setAction([exporter, action](Control& sender) { (exporter->*action)(&sender); });
  };

  myNewAccountSheet = std::make_unique<Platform::UI::Window>("myNewAccountSheet", ex_.localized("NewAccountSheetTitle"));
  auto& fresh = *myNewAccountSheet;
  myNewAccountSheetAddress = &fresh.add<TextField>("myNewAccountSheetAddress");
  myNewAccountSheetAddress->setPlaceholder(ex_.localized("EmailAddressPlaceholder"));
  myNewAccountSheetPassword1 = &fresh.add<TextField>("myNewAccountSheetPassword1");
  myNewAccountSheetPassword1->setSecure(true);
  myNewAccountSheetPassword1->setPlaceholder(ex_.localized("PasswordPlaceholder"));
  myNewAccountSheetPassword2 = &fresh.add<TextField>("myNewAccountSheetPassword2");
  myNewAccountSheetPassword2->setSecure(true);
  myNewAccountSheetPassword2->setPlaceholder(ex_.localized("PasswordAgainPlaceholder"));
  myNewAccountSheetName = &fresh.add<TextField>("myNewAccountSheetName");
  myNewAccountSheetName->setPlaceholder(ex_.localized("FirstNamePlaceholder"));
  for (TextField* field : {myNewAccountSheetAddress, myNewAccountSheetPassword1, myNewAccountSheetPassword2,
                           myNewAccountSheetName}) {
    // The exporter is the delegate, not this controller; textDidChange below is the controller's
    // share of that work.
    field->setDelegate(&ex_);
  }
  myNewAccountSheetSendMeSavingsCheckbox = &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetSendMeSavingsCheckbox");
  myNewAccountSheetSendMeSavingsCheckbox->setTitle(ex_.localized("SendMeOffersChoice"));
  myNewAccountSheetRememberCheckbox = &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetRememberCheckbox");
  myNewAccountSheetRememberCheckbox->setTitle(ex_.localized("RememberPasswordChoice"));
  myNewAccountSheetTermsOfServiceCheckbox =
      &fresh.add<Platform::UI::Checkbox>("myNewAccountSheetTermsOfServiceCheckbox");
  myNewAccountSheetTermsOfServiceCheckbox->setTitle(ex_.localized("AgreeToTOSChoice"));
  bind(*myNewAccountSheetTermsOfServiceCheckbox, &OrvaneGallery_iPhotoExporter::myTermsOfServiceAction);
  auto& terms = fresh.add<Platform::UI::Button>("myViewTermsOfServiceLink");
  terms.setTitle(ex_.localized("ViewTermsOfServiceLink"));
  bind(terms, &OrvaneGallery_iPhotoExporter::myViewTermsOfServiceAction);
  myNewAccountSheetProgress = &fresh.add<Platform::UI::ProgressIndicator>("myNewAccountSheetProgress");
  auto& freshCancel = fresh.add<Platform::UI::Button>("myNewAccountSheetCancelButton");
  freshCancel.setTitle(ex_.localized("Cancel"));
  bind(freshCancel, &OrvaneGallery_iPhotoExporter::myNewAccountSheetClose);
  myNewAccountSigninButton = &fresh.add<Platform::UI::Button>("myNewAccountSigninButton");
  myNewAccountSigninButton->setTitle(ex_.localized("CreateAccountButton"));
  bind(*myNewAccountSigninButton, &OrvaneGallery_iPhotoExporter::myNewAccountSignin);

  myExistingAccountSheet =
      std::make_unique<Platform::UI::Window>("myExistingAccountSheet", ex_.localized("ExistingAccountSheetTitle"));
  auto& existing = *myExistingAccountSheet;
  myExistingAccountSheetAddress = &existing.add<TextField>("myExistingAccountSheetAddress");
  myExistingAccountSheetAddress->setPlaceholder(ex_.localized("EmailAddressPlaceholder"));
  myExistingAccountSheetPassword = &existing.add<TextField>("myExistingAccountSheetPassword");
  myExistingAccountSheetPassword->setSecure(true);
  myExistingAccountSheetPassword->setPlaceholder(ex_.localized("PasswordPlaceholder"));
  myExistingAccountSheetAddress->setDelegate(&ex_);
  myExistingAccountSheetPassword->setDelegate(&ex_);
  myExistingAccountSheetRememberCheckbox =
      &existing.add<Platform::UI::Checkbox>("myExistingAccountSheetRememberCheckbox");
  myExistingAccountSheetRememberCheckbox->setTitle(ex_.localized("RememberPasswordChoice"));
  auto& forgot = existing.add<Platform::UI::Button>("myGetPasswordLink");
  forgot.setTitle(ex_.localized("ForgotPasswordLink"));
  bind(forgot, &OrvaneGallery_iPhotoExporter::myGetPasswordAction);
  myExistingAccountSheetProgress = &existing.add<Platform::UI::ProgressIndicator>("myExistingAccountSheetProgress");
  auto& existingCancel = existing.add<Platform::UI::Button>("myExistingAccountSheetCancelButton");
  existingCancel.setTitle(ex_.localized("Cancel"));
  bind(existingCancel, &OrvaneGallery_iPhotoExporter::myExistingAccountSheetClose);
  myExistingAccountSigninButton = &existing.add<Platform::UI::Button>("myExistingAccountSigninButton");
  myExistingAccountSigninButton->setTitle(ex_.localized("SignInButton"));
  bind(*myExistingAccountSigninButton, &OrvaneGallery_iPhotoExporter::myExistingAccountSignin);
}

void OVAccountSheets::awakeFromNib(const std::optional<std::string>& account, bool remember) {
  // Each call makes a new formatter, so no two fields share one and a limit can be changed for one
  // field alone.
  auto limit = [](std::uint32_t minChars, std::uint32_t maxChars) {
    auto formatter = std::make_shared<OVAsciiCharacterLimitFormatter>();
    formatter->setMinCharacters(minChars);
    formatter->setMaxCharacters(maxChars);
    return formatter;
  };
  // The 100 here equals kMaxAddressLength and the 6 for new passwords equals
  // kMinNewPasswordLength. The sign-in checks use the constants and these calls use literals, so
  // the two have to be changed together.
  myNewAccountSheetAddress->setFormatter(limit(0, 100));
  myExistingAccountSheetAddress->setFormatter(limit(0, 100));
  myNewAccountSheetName->setFormatter(limit(0, 100));
  // A new account's password has the service's rules for new passwords; an existing account's
  // is whatever the service holds (any length, any characters), so its field takes any text.
  myNewAccountSheetPassword1->setFormatter(limit(6, 15));
  myNewAccountSheetPassword2->setFormatter(limit(6, 15));

  if (account) myExistingAccountSheetAddress->setStringValue(*account);
  myNewAccountSheetRememberCheckbox->setState(remember);
  myExistingAccountSheetRememberCheckbox->setState(remember);
  // The Secret Service is asked only when remembering is on and there is an account name to ask
  // for. When no password comes back, the field keeps its present text and the sheet still opens
  // normally.
  if (remember && account && !account->empty()) {
    const std::optional<std::string> password =
        OrvaneGallery_iPhotoExporter::passwordFromKeychainDefaultsForService(kOVGalleryPasswordService, *account);
    if (password && !password->empty()) myExistingAccountSheetPassword->setStringValue(*password);
  }
}

// True means the field was one of the existing-account sheet's two and its button has been
// updated. The new-account fields give false and change nothing here; their contents are checked
// when the button is pressed.
bool OVAccountSheets::textDidChange(TextField& field) {
  if (&field != myExistingAccountSheetAddress && &field != myExistingAccountSheetPassword) return false;
  myExistingAccountSigninButton->setEnabled(!existingAccountIncomplete());
  return true;
}

// ---- Opening and closing the sheets ----------------------------------------------------------

void OVAccountSheets::beginAccountSheet(Platform::UI::Window& sheet) {
  // The end handler captures this controller, so the controller has to outlive a sheet that is up.
  // The handler passes the return code on, which is how a later endSheet reaches
  // setupAccountSheetDidEnd.
  const bool attached = Platform::UI::beginSheetChecked(
      sheet, ex_.myExportMgr->window(),
      [this](Platform::UI::Window& ended, int returnCode) { (void)ended;
        setupAccountSheetDidEnd(returnCode); });
  if (!attached) {
    Logger::logf(Platform::LogLevel::Error, "{} could not be attached: another sheet is up", sheet.identifier());
    // No sheet went up that could end later, so the end is reported by hand as a cancellation.
    // Otherwise an operation waiting in myTaskAfterLogin would never hear that the sign-in did not
    // happen.
    setupAccountSheetDidEnd(kOVSheetCancelled);
  }
}

void OVAccountSheets::mySetupAccountAction(Control* sender) {
  // Pressing the setup button itself is a plain visit to the sheet, so an operation left from an
  // earlier request is dropped. With any other sender, null included, the task stays and runs when
  // the sheet ends.
  if (sender != nullptr && sender == ex_.myAccountSetupButton) ex_.myTaskAfterLogin = nullptr;
  if (!OrvaneGalleryServices::appServicesPluginManager().isServiceAvailable()) {
    ex_.showAlertSheet("NoGalleryServiceTitle", "NoGalleryServiceMessage");
    return;
  }
  const std::size_t row = ex_.myAccountSetupType->selectedRow();
  if (row == kNewAccountRow) {
    // The snapshot is what Cancel puts back. It is taken before focusEmptyField, which briefly
    // writes a blank into the field, and it replaces whatever an earlier opening left behind.
    myNewAccountSheetAddressUndo = myNewAccountSheetAddress->stringValue();
    myNewAccountSheetPassword1Undo = myNewAccountSheetPassword1->stringValue();
    myNewAccountSheetPassword2Undo = myNewAccountSheetPassword2->stringValue();
    myNewAccountSheetNameUndo = myNewAccountSheetName->stringValue();
    // The first empty field in this order gets the focus; when all four are filled the focus is
    // not moved. An address already typed with no password, for instance, puts the cursor in the
    // first password field.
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
    myExistingAccountSheetAddressUndo = myExistingAccountSheetAddress->stringValue();
    myExistingAccountSheetPasswordUndo = myExistingAccountSheetPassword->stringValue();
    if (isEmpty(myExistingAccountSheetAddress)) {
      focusEmptyField(*myExistingAccountSheetAddress, true);
    } else if (isEmpty(myExistingAccountSheetPassword)) {
      focusEmptyField(*myExistingAccountSheetPassword, true);
    }
    beginAccountSheet(*myExistingAccountSheet);
  } else {
    // No sheet is opened for an unknown row, and a waiting task is neither run nor cleared.
    Logger::logf(Platform::LogLevel::Error, "invalid Account Setup index: {}", row);
  }
}

void OVAccountSheets::myNewAccountSheetClose() {
  // Cancelled while its request is under way: the wait for the reply is given up at once.
  if (ex_.isWaiting()) (void)ex_.abandonWait();
  // Without a snapshot the field is emptied. With one, the edits made since opening are lost: an
  // address that was "a" on opening and is now "b" becomes "a" again.
  myNewAccountSheetAddress->setStringValue(myNewAccountSheetAddressUndo.value_or(""));
  myNewAccountSheetPassword1->setStringValue(myNewAccountSheetPassword1Undo.value_or(""));
  myNewAccountSheetPassword2->setStringValue(myNewAccountSheetPassword2Undo.value_or(""));
  myNewAccountSheetName->setStringValue(myNewAccountSheetNameUndo.value_or(""));
  // Dropped once used, so that a second close cannot bring back the same old texts.
  myNewAccountSheetAddressUndo.reset();
  myNewAccountSheetPassword1Undo.reset();
  myNewAccountSheetPassword2Undo.reset();
  myNewAccountSheetNameUndo.reset();
  // Ending the sheet with this code makes the end handler run a waiting task with false. The
  // window is taken off the screen separately, by orderOut.
  Platform::UI::endSheet(*myNewAccountSheet, kOVSheetCancelled);
  myNewAccountSheet->orderOut();
}

void OVAccountSheets::myExistingAccountSheetClose() {
  // Cancelled while its request is under way: the wait for the reply is given up at once.
  if (ex_.isWaiting()) (void)ex_.abandonWait();
  // Only the two text fields are restored. The remember checkbox keeps the state it was given
  // while the sheet was open, as it does in the new-account sheet.
  myExistingAccountSheetAddress->setStringValue(myExistingAccountSheetAddressUndo.value_or(""));
  myExistingAccountSheetPassword->setStringValue(myExistingAccountSheetPasswordUndo.value_or(""));
  myExistingAccountSheetAddressUndo.reset();
  myExistingAccountSheetPasswordUndo.reset();
  Platform::UI::endSheet(*myExistingAccountSheet, kOVSheetCancelled);
  myExistingAccountSheet->orderOut();
}

// Tells the operation that asked for a sign-in how the sheet ended: true for kOVSheetSignedIn,
// false for any other code. Without such an operation there is nothing to do.
void OVAccountSheets::setupAccountSheetDidEnd(int returnCode) {
  if (!ex_.myTaskAfterLogin) return;
  // Copied now, because the queued call runs later and myTaskAfterLogin may have been changed or
  // cleared by then.
  const OrvaneGallery_iPhotoExporter::Task task = ex_.myTaskAfterLogin;
  const bool signedIn = returnCode == kOVSheetSignedIn;
  // The queued call can come after the exporter is gone. It holds only this weak pointer, which
  // does not keep the panel alive but shows whether it still exists, and it must be tested before
  // the exporter pointer is used.
  std::weak_ptr<bool> alive = ex_.myPanelAlive;
  // Queued, so that the operation runs once the sheet has been taken down.
  OrvaneGallery_iPhotoExporter* exporter = &ex_;
  Platform::RunLoop::performOnMainThread([exporter, alive, task, signedIn] {
    if (alive.expired()) return;
    (exporter->*task)(signedIn);
  });
}

// ---- Alerts ------------------------------------------------------------------------------------

void OVAccountSheets::showOKAlert(const std::string& titleKey, const std::string& messageKey) {
  (void)ex_.showModalAlert(ex_.localized(titleKey), ex_.localized(messageKey), {ex_.localized("OK")});
}

// Shows the title and message kept on the exporter as they stand, without looking them up as keys
// the way showOKAlert does. Both are emptied afterwards so that the same failure is not shown
// again for a later attempt.
void OVAccountSheets::showPendingFailureAndClear() {
  (void)ex_.showModalAlert(ex_.myErrorTitle, ex_.myErrorMessage, {ex_.localized("OK")});
  ex_.myErrorTitle.clear();
  ex_.myErrorMessage.clear();
}

// ---- The sheets' sign-in buttons -------------------------------------------------------------

void OVAccountSheets::myNewAccountSignin() {
  // These copies are what rememberAccount and the existing-account sheet receive after success;
  // the fields are not read again for that.
  const std::string address = myNewAccountSheetAddress->stringValue();
  const std::string password = myNewAccountSheetPassword1->stringValue();
  const std::string password2 = myNewAccountSheetPassword2->stringValue();
  const std::string name = myNewAccountSheetName->stringValue();

  // The checks run from cheap to final and stop at the first failure: one alert is shown and the
  // sheet stays up with its texts, so the user can correct them. Nothing has been sent at this
  // point.
  if (address.empty()) return showOKAlert("NoEmailAddressTitle", "NoEmailAddressMessage");
  if (!validateEmailAddressFormatWithMaxLength(address, kMaxAddressLength, nullptr)) {
    return showOKAlert("InvalidEmailAddressTitle", "InvalidEmailAddressMessage");
  }
  if (password.empty() || password2.empty()) return showOKAlert("NoPasswordTitle", "NoPasswordMessage");
  if (password != password2) return showOKAlert("PasswordMismatchTitle", "PasswordMismatchMessage");
  // The length is in UTF-16 units, so four letters and one emoji outside the basic plane count as
  // 4 + 2 = 6 and pass, although only five characters are visible.
  if (Platform::UI::utf16Length(password) < kMinNewPasswordLength) {
    return showOKAlert("PasswordTooShortTitle", "PasswordTooShortMessage");
  }
  if (name.empty()) return showOKAlert("NoNameTitle", "NoNameMessage");
  if (!myNewAccountSheetTermsOfServiceCheckbox->state()) {
    return showOKAlert("MustAgreeToTOSTitle", "MustAgreeToTOSMessage");
  }

  if (ex_.myLumzaUpload) (void)ex_.myLumzaUpload->setCallback(&ex_);
  myNewAccountSheetProgress->startAnimation();
  // Account creation runs inside an anonymous session, so this has to succeed first. A cancelled
  // wait is the user's own doing and gets no alert; other failures show what was recorded.
  if (!loginAnonymously()) {
    myNewAccountSheetProgress->stopAnimation();
    if (ex_.myLumzaStatus != eUploadCancelled) showPendingFailureAndClear();
    return;
  }
  if (!createAccount()) {
    myNewAccountSheetProgress->stopAnimation();
    if (ex_.myLumzaStatus == eUploadCancelled) return;  // given up: no alert, nothing to sign out of
    Logger::log(Platform::LogLevel::Error, "could not create account !!");
    showPendingFailureAndClear();
    // The anonymous session opened above would otherwise stay open after the failed creation. The
    // alert comes first, while the recorded reason is still at hand.
    ex_.performLogout();
    return;
  }

  const bool remember = myNewAccountSheetRememberCheckbox->state();
  // loginSynchronously reads the existing-account sheet's fields, so filling them here lets the
  // next sign-in use the new account without asking for it again.
  myExistingAccountSheetAddress->setStringValue(address);
  myExistingAccountSheetPassword->setStringValue(password);
  myExistingAccountSheetRememberCheckbox->setState(remember);
  rememberAccount(address, password, remember);

  // Ends the session used to create the account. The next loginSynchronously then finds none open
  // and signs in with the address and password just copied.
  ex_.performLogout();
  // A new account has no albums yet.
  ex_.myAlbumGalleryPopup->removeAllItems();
  ex_.myAlbumGalleryPopup->addItem(ex_.localized("NotAvailable"));
  ex_.myAlbumGalleryPopup->selectItemAtIndex(0);
  // The popup now holds only a placeholder, so the choice moves to a new album and the row for an
  // existing gallery album is disabled.
  ex_.myAlbumSource->selectCellAt(kNewAlbumRow, 0);
  ex_.myAlbumSource->cellAt(kGalleryAlbumRow, 0).enabled = false;

  myNewAccountSheetProgress->stopAnimation();
  // Ends with the signed-in code, so a waiting task is run with true, although the session was
  // closed above; such a task signs in through the filled fields if it needs a session.
  Platform::UI::endSheet(*myNewAccountSheet, kOVSheetSignedIn);
  myNewAccountSheet->orderOut();
}

void OVAccountSheets::myExistingAccountSignin() {
  const std::string address = myExistingAccountSheetAddress->stringValue();
  const std::string password = myExistingAccountSheetPassword->stringValue();

  if (address.empty()) return showOKAlert("NoEmailAddressTitle", "NoEmailAddressMessage");
  if (!validateEmailAddressFormatWithMaxLength(address, kMaxAddressLength, nullptr)) {
    return showOKAlert("InvalidEmailAddressTitle", "InvalidEmailAddressMessage");
  }
  if (password.empty()) return showOKAlert("NoPasswordTitle", "NoPasswordMessage");
  // The minimum is lower than for a new account, since the password was chosen elsewhere and is
  // only being checked for an obvious slip.
  if (Platform::UI::utf16Length(password) < kMinExistingPasswordLength) {
    return showOKAlert("PasswordTooShortTitle", "PasswordTooShortMessage");
  }
  // Tested before performLogout, so an attempt made offline leaves the present session as it is.
  if (!OVEnvironment::haveInternetConnection()) {
    return showOKAlert("NoInternetConnectionTitle", "NoInternetConnectionMessage");
  }

  myExistingAccountSheetProgress->startAnimation();
  // loginSynchronously returns true at once when a session is open. Without this logout, an
  // address or password typed for another account would never be tried and the old session would
  // pass for the new one.
  ex_.performLogout();
  if (!loginSynchronously()) {
    myExistingAccountSheetProgress->stopAnimation();
    if (ex_.myLumzaStatus != eUploadCancelled) showPendingFailureAndClear();
    return;
  }
  // Reached only after a successful sign-in, so a rejected password never replaces the remembered
  // one.
  rememberAccount(address, password, myExistingAccountSheetRememberCheckbox->state());
  ex_.refreshAlbumList();
  myExistingAccountSheetProgress->stopAnimation();
  Platform::UI::endSheet(*myExistingAccountSheet, kOVSheetSignedIn);
  myExistingAccountSheet->orderOut();
}

// The address and the remember flag are saved in either case; the flag decides only what happens
// to the password. A failure to save is logged and goes no further, since the account itself is
// already valid.
void OVAccountSheets::rememberAccount(const std::string& address, const std::string& password,
                                                   bool remember) {
  ex_.myAccountTextField->setStringValue(address);
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  prefs.set(kOVGalleryUserAccountKey, Platform::Plist::string(address));
  prefs.set(kOVRememberGalleryPasswordKey, Platform::Plist::boolean(remember));
  if (!prefs.synchronize().ok()) Logger::log(Platform::LogLevel::Error, "could not save the account preferences");
  // With remember off, nullopt makes setPassword delete a password stored earlier for this
  // address, so clearing the checkbox also forgets the old secret.
  if (!OrvaneGallery_iPhotoExporter::setPassword(remember ? std::optional<std::string>(password) : std::nullopt, kOVGalleryPasswordService,
                   address)) {
    Logger::log(Platform::LogLevel::Warning, "the password could not be kept in the Secret Service");
  }
}

// ---- Sign-in operations ------------------------------------------------------------------------

bool OVAccountSheets::loginAnonymously() {
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    ex_.recordFailure("NoInternetConnectionTitle", ex_.localized("NoInternetConnectionMessage"));
    return false;
  }
  if (!ex_.myLumzaUpload) return false;
  // An open session, perhaps a user's, is closed first so that the anonymous one takes its place.
  if (ex_.myLumzaUpload->loggedIn()) ex_.performLogout();
  (void)ex_.myLumzaUpload->setCallback(&ex_);
  // This status tells only whether the request could be started. A non-zero value means there is
  // no reply to wait for, so the method returns without entering the wait.
  const int32_t status = ex_.myLumzaUpload->anonymousLogin();
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Anonymous login request failed: {}: {}", status, ex_.statusText(status));
    ex_.recordFailure("CouldntLoginTitle", ex_.statusText(status));
    return false;
  }
  // Set before the wait begins. The outcome of the request is then read from myLumzaStatus, not
  // from the status returned above.
  ex_.mySyncModeRunLoopGoing = true;
  ex_.waitInSyncMode();
  // Given up by the user (abandonWait): nothing to show.
  if (ex_.myLumzaStatus == eUploadCancelled) return false;
  // A zero status alone is not taken as success: the uploader must also report an open session.
  if (ex_.myLumzaStatus == 0) return ex_.myLumzaUpload->loggedIn();
  Logger::logf(Platform::LogLevel::Error, "Anonymous login failed: {}: {}", ex_.myLumzaStatus, ex_.statusText(ex_.myLumzaStatus));
  ex_.recordFailure("CouldntLoginTitle", ex_.statusText(ex_.myLumzaStatus));
  return false;
}

bool OVAccountSheets::createAccount() {
  // Checked here as well as in myNewAccountSignin, because the exporter also offers createAccount
  // directly. It guarantees that the two passwords match, which is why only the first is sent
  // below.
  if (newAccountIncomplete()) {
    Logger::log(Platform::LogLevel::Error, "Invalid login info");
    ex_.recordFailure("NoGalleryAccountTitle", ex_.localized("NoGalleryAccountMessage"));
    return false;
  }
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    ex_.recordFailure("NoInternetConnectionTitle", ex_.localized("NoInternetConnectionMessage"));
    return false;
  }
  if (!ex_.myLumzaUpload) return false;
  (void)ex_.myLumzaUpload->setCallback(&ex_);
  const int32_t status = ex_.myLumzaUpload->createAccount(
      myNewAccountSheetAddress->stringValue(), myNewAccountSheetName->stringValue(),
      myNewAccountSheetPassword1->stringValue(), myNewAccountSheetSendMeSavingsCheckbox->state());
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account creation request failed: {}: {}", status,
                 ex_.statusText(status));
    ex_.recordFailure("CouldntLoginTitle", ex_.statusText(status));
    return false;
  }
  ex_.mySyncModeRunLoopGoing = true;
  ex_.waitInSyncMode();
  // Given up by the user (abandonWait): nothing to show.
  if (ex_.myLumzaStatus == eUploadCancelled) return false;
  if (ex_.myLumzaStatus == 0) {
    ex_.myLog->logSpecialEvent("CREATED NEW ACCOUNT");
    // The next press of the setup button then opens the existing-account sheet, which
    // myNewAccountSignin fills with the new address and password.
    ex_.myAccountSetupType->selectCellAt(kExistingAccountRow, 0);
    return ex_.myLumzaUpload->loggedIn();
  }
  const std::string text = ex_.statusText(ex_.myLumzaStatus);
  Logger::logf(Platform::LogLevel::Error, "Online account creation failed: {}: {}", ex_.myLumzaStatus, text);
  ex_.myLog->logSpecialEvent("New Account creation FAILED: " + text);
  ex_.recordFailure("CouldntLoginTitle", text);
  return false;
}

bool OVAccountSheets::loginSynchronously() {
  // These first two refusals are logged but record no text for an alert. myExistingAccountSignin
  // makes the same checks beforehand and shows its own alerts.
  if (existingAccountIncomplete()) {
    Logger::log(Platform::LogLevel::Error, "Invalid login info");
    return false;
  }
  if (!OVEnvironment::haveInternetConnection()) {
    Logger::log(Platform::LogLevel::Error, "No internet connection");
    return false;
  }
  if (!ex_.myLumzaUpload) return false;
  // An open session is success whatever the fields now say, so a caller that wants to change
  // accounts has to log out first.
  if (ex_.myLumzaUpload->loggedIn()) return true;
  // Cleared before the request so that a message left by an earlier attempt cannot be shown as
  // this one's reason.
  ex_.myErrorTitle.clear();
  ex_.myErrorMessage.clear();
  (void)ex_.myLumzaUpload->setCallback(&ex_);
  const int32_t status =
      ex_.myLumzaUpload->userLogin(myExistingAccountSheetAddress->stringValue(), myExistingAccountSheetPassword->stringValue());
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Online account login request failed: {}: {}", status, ex_.statusText(status));
    ex_.recordFailure("CouldntLoginTitle", ex_.statusText(status));
    return false;
  }
  ex_.mySyncModeRunLoopGoing = true;
  ex_.waitInSyncMode();
  // Given up by the user (abandonWait): nothing to show.
  if (ex_.myLumzaStatus == eUploadCancelled) return false;
  if (ex_.myLumzaStatus == 0) {
    ex_.myLog->logSpecialEvent("Gallery login OK");
    return ex_.myLumzaUpload->loggedIn();
  }
  // Built once from the status the wait left, so the log, the special event and the recorded
  // failure all carry the same text.
  const std::string text = ex_.statusText(ex_.myLumzaStatus);
  Logger::logf(Platform::LogLevel::Error, "Online account login failed: {}: {}", ex_.myLumzaStatus, text);
  ex_.myLog->logSpecialEvent("Gallery login FAILED: " + text);
  ex_.recordFailure("CouldntLoginTitle", text);
  return false;
}

// ---- Completeness and the sign-in button -----------------------------------------------------

bool OVAccountSheets::existingAccountIncomplete() const {
  // Only emptiness counts here. A one-letter password enables the button and is turned down later
  // by the length check in myExistingAccountSignin.
  return isEmpty(myExistingAccountSheetAddress) || isEmpty(myExistingAccountSheetPassword);
}

bool OVAccountSheets::newAccountIncomplete() const {
  // True as soon as one condition fails: an empty field, two passwords that differ in any
  // character, or terms not accepted. Address format and password length are left to
  // myNewAccountSignin.
  return isEmpty(myNewAccountSheetAddress) || isEmpty(myNewAccountSheetPassword1) ||
         isEmpty(myNewAccountSheetPassword2) || isEmpty(myNewAccountSheetName) ||
         myNewAccountSheetPassword1->stringValue() != myNewAccountSheetPassword2->stringValue() ||
         !myNewAccountSheetTermsOfServiceCheckbox->state();
}

void OVAccountSheets::adjustButtonStates() {
  const std::size_t row = ex_.myAccountSetupType->selectedRow();
  // Only the existing-account button follows its fields. The new-account row is valid but changes
  // nothing, and any other row is logged as an error.
  if (row == kExistingAccountRow) {
    myExistingAccountSigninButton->setEnabled(!existingAccountIncomplete());
  } else if (row != kNewAccountRow) {
    Logger::logf(Platform::LogLevel::Error, "invalid Account Setup index: {}", row);
  }
}
