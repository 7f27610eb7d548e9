// Account setup and sign-in as the exporter's callers name them: each action is handed to the
// account sheets' controller (OVAccountSheets), and the remembered password in the Secret Service.
#include <algorithm>
#include <optional>
#include <string>

#include "OVAccountSheets.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Logger.h"
#include "Platform/Secrets.h"

using Platform::Logger;
using Platform::UI::Control;

// ---- The sheets ----------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::loadAccountSheets() {
  // Must run before the other members that forward to the controller: they dereference
  // myAccountSheets without testing it. The controller gets a reference to this exporter, and
  // load() then builds the widgets, whose actions come back through this class.
  myAccountSheets = std::make_unique<OVAccountSheets>(*this);
  myAccountSheets->load();
}

Platform::UI::Window& OrvaneGallery_iPhotoExporter::newAccountSheet() { return myAccountSheets->newAccountSheet(); }

Platform::UI::Window& OrvaneGallery_iPhotoExporter::existingAccountSheet() {
  return myAccountSheets->existingAccountSheet();
}

void OrvaneGallery_iPhotoExporter::mySetupAccountAction(Control* sender) { myAccountSheets->mySetupAccountAction(sender); }

void OrvaneGallery_iPhotoExporter::myNewAccountSheetClose(Control* sender) {
  (void)sender;
  myAccountSheets->myNewAccountSheetClose();
}

void OrvaneGallery_iPhotoExporter::myExistingAccountSheetClose(Control* sender) {
  (void)sender;
  myAccountSheets->myExistingAccountSheetClose();
}

void OrvaneGallery_iPhotoExporter::setupAccountSheetDidEnd(Platform::UI::Window& sheet, int returnCode) {
  (void)sheet;
  myAccountSheets->setupAccountSheetDidEnd(returnCode);
}

void OrvaneGallery_iPhotoExporter::myNewAccountSignin(Control* sender) {
  (void)sender;
  myAccountSheets->myNewAccountSignin();
}

void OrvaneGallery_iPhotoExporter::myExistingAccountSignin(Control* sender) {
  (void)sender;
  myAccountSheets->myExistingAccountSignin();
}

// ---- Sign-in operations and completeness -----------------------------------------------------

bool OrvaneGallery_iPhotoExporter::loginAnonymously() { return myAccountSheets->loginAnonymously(); }
bool OrvaneGallery_iPhotoExporter::createAccount() { return myAccountSheets->createAccount(); }
bool OrvaneGallery_iPhotoExporter::loginSynchronously() { return myAccountSheets->loginSynchronously(); }
bool OrvaneGallery_iPhotoExporter::existingAccountIncomplete() const { return myAccountSheets->existingAccountIncomplete(); }
bool OrvaneGallery_iPhotoExporter::newAccountIncomplete() const { return myAccountSheets->newAccountIncomplete(); }
void OrvaneGallery_iPhotoExporter::adjustButtonStates() { myAccountSheets->adjustButtonStates(); }

// ---- The remembered password -------------------------------------------------------------------

std::optional<std::string> OrvaneGallery_iPhotoExporter::passwordFromKeychainDefaultsForService(
    const std::string& service, const std::string& account) {
  // Without both halves of the key nothing is looked up, and the answer is the same as for a
  // password that is not stored.
  if (service.empty() || account.empty()) return std::nullopt;
  Platform::Result<Platform::SecretItem> item = Platform::GenericPasswords::find(service, account);
  // A missing item and a failed lookup look alike to the caller: both give nullopt and nothing is
  // logged.
  if (!item) return std::nullopt;
  // Copied before the fill below; in the other order the caller would receive only zero
  // characters.
  std::string password = item->password;
  // Leave no copy of the secret behind in the item that goes away.
  std::fill(item->password.begin(), item->password.end(), '\0');
  return password;
}

// Replaces the stored password in two steps, remove and then store. A missing or empty password
// stops after the first step, so nullopt is how a caller makes the Secret Service forget the
// account.
bool OrvaneGallery_iPhotoExporter::setPassword(const std::optional<std::string>& password,
                                               const std::string& toKeychainDefaultsForService,
                                               const std::string& forAccount) {
  if (forAccount.empty() || toKeychainDefaultsForService.empty()) return false;
  const Platform::Status removed = Platform::GenericPasswords::remove(toKeychainDefaultsForService, forAccount);
  // NotFound is not a failure here: there was simply nothing to remove. Any other error is logged
  // but does not stop the method, so a new password is still stored and that second step decides
  // the result.
  if (!removed.ok() && removed.code() != Platform::StatusCode::NotFound) {
    Logger::logf(Platform::LogLevel::Warning, "could not remove the stored password: {}", removed.toString());
  }
  // When only forgetting, the result is that of the removal, and an account that had no stored
  // password still gives true.
  if (!password || password->empty()) return removed.ok() || removed.code() == Platform::StatusCode::NotFound;
  const Platform::Status stored = Platform::GenericPasswords::store(toKeychainDefaultsForService, forAccount, *password);
  if (!stored.ok()) {
    Logger::logf(Platform::LogLevel::Warning, "could not store the password: {}", stored.toString());
    // The old password may already have been removed by now, so a false result can mean that
    // nothing is stored for the account.
    return false;
  }
  return true;
}
