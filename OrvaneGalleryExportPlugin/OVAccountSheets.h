// The account sheets' controller: the new-account and existing-account sheets with their
// controls, their checks and messages, the sign-ins and the account creation they make, the
// remembered account and password, and the hand-back to the operation waiting for a sheet.
//
// The exporter owns one and keeps the action names its callers use (mySetupAccountAction,
// myNewAccountSignin, createAccount, existingAccountIncomplete, ...), each handed to the method
// of the same name here. What the sheets need of the exporter (the client, sync-mode waits, the
// pending failure, the panel's album controls, texts and alerts) they use through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/UI/Controls.h"

class OrvaneGallery_iPhotoExporter;

class OVAccountSheets {
 public:
  explicit OVAccountSheets(OrvaneGallery_iPhotoExporter& exporter) : ex_(exporter) {}
  // The sheets go through Window::release: a sheet that a nested run still uses (its close under
  // way, an action of one of its buttons) goes once that run has returned.
  ~OVAccountSheets();
  OVAccountSheets(const OVAccountSheets&) = delete;
  OVAccountSheets& operator=(const OVAccountSheets&) = delete;

  // Makes the two sheets with their controls and actions (the exporter's actions).
  void load();
  // The panel is loaded: the fields' formatters, and the remembered account, remember choice and
  // (when remembered) password in the fields.
  void awakeFromNib(const std::optional<std::string>& account, bool remember);

  Platform::UI::Window& newAccountSheet() { return *myNewAccountSheet; }
  Platform::UI::Window& existingAccountSheet() { return *myExistingAccountSheet; }
  // The existing account's fields, which every sign-in uses.
  const Platform::UI::TextField& existingAddress() const { return *myExistingAccountSheetAddress; }
  const Platform::UI::TextField& existingPassword() const { return *myExistingAccountSheetPassword; }
  // A field of the existing-account sheet changed: the sign-in button follows. False when the
  // field is not one of the sheets'.
  bool textDidChange(Platform::UI::TextField& field);

  void mySetupAccountAction(Platform::UI::Control* sender);
  void myNewAccountSignin();
  void myExistingAccountSignin();
  void myNewAccountSheetClose();
  void myExistingAccountSheetClose();
  void setupAccountSheetDidEnd(int returnCode);
  bool createAccount();
  bool loginAnonymously();
  bool loginSynchronously();
  bool newAccountIncomplete() const;
  bool existingAccountIncomplete() const;
  void adjustButtonStates();

 private:
  // Attaches an account sheet to the export window; a sheet that cannot be attached ends at once
  // as cancelled, so that an operation waiting for it is told.
  void beginAccountSheet(Platform::UI::Window& sheet);
  // After a successful account sheet: shows the address, saves it and the remember choice, and
  // stores the password in the Secret Service (remember on) or deletes the stored one (off).
  void rememberAccount(const std::string& address, const std::string& password, bool remember);
  // Shows an alert with the localized texts of two keys and one "OK" button.
  void showOKAlert(const std::string& titleKey, const std::string& messageKey);
  // Shows the pending failure with one "OK" button, then empties it.
  void showPendingFailureAndClear();

  OrvaneGallery_iPhotoExporter& ex_;

  std::unique_ptr<Platform::UI::Window> myNewAccountSheet;
  std::unique_ptr<Platform::UI::Window> myExistingAccountSheet;
  Platform::UI::TextField* myNewAccountSheetAddress = nullptr;
  Platform::UI::TextField* myNewAccountSheetPassword1 = nullptr;
  Platform::UI::TextField* myNewAccountSheetPassword2 = nullptr;
  Platform::UI::TextField* myNewAccountSheetName = nullptr;
  Platform::UI::Checkbox* myNewAccountSheetSendMeSavingsCheckbox = nullptr;
  Platform::UI::Checkbox* myNewAccountSheetRememberCheckbox = nullptr;
  Platform::UI::Checkbox* myNewAccountSheetTermsOfServiceCheckbox = nullptr;
  Platform::UI::ProgressIndicator* myNewAccountSheetProgress = nullptr;
  Platform::UI::Button* myNewAccountSigninButton = nullptr;
  Platform::UI::TextField* myExistingAccountSheetAddress = nullptr;
  Platform::UI::TextField* myExistingAccountSheetPassword = nullptr;
  Platform::UI::Checkbox* myExistingAccountSheetRememberCheckbox = nullptr;
  Platform::UI::ProgressIndicator* myExistingAccountSheetProgress = nullptr;
  Platform::UI::Button* myExistingAccountSigninButton = nullptr;

  // The fields as they were when a sheet opened, put back when it is cancelled.
  std::optional<std::string> myNewAccountSheetAddressUndo;
  std::optional<std::string> myNewAccountSheetPassword1Undo;
  std::optional<std::string> myNewAccountSheetPassword2Undo;
  std::optional<std::string> myNewAccountSheetNameUndo;
  std::optional<std::string> myExistingAccountSheetAddressUndo;
  std::optional<std::string> myExistingAccountSheetPasswordUndo;
};
