// The gallery links: the user's personal pages (gallery home, friends' albums, saved projects),
// which the service hands out to a signed-in user; the terms of service and the forgotten-password
// page from the service's URL dictionary; the latest offers. And the small window shown while the
// regional service is being located.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "OVLumzaUpload.h"
#include "OVStringExtensions.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Ascii.h"
#include "Platform/Logger.h"
#include "Platform/UI/UserInterface.h"

using Platform::Logger;
using Platform::UI::Control;

namespace {
constexpr const char* kGalleryHomeLinkKey = "gallery_home";

// Opens a web address from the service in the browser; true when handed on. Anything else is
// refused with a beep and a log line.
bool openServiceAddress(const std::string& address, std::string_view what) {
  if (!isOpenableWebAddress(address)) {
    Platform::UI::userInterface().beep();
    Logger::logf(Platform::LogLevel::Error, "Not opening the address for {}: not a web address", what);
    return false;
  }
  return Platform::UI::userInterface().openURL(address);
}
constexpr const char* kFriendsAlbumsLinkKey = "friends_albums";
constexpr const char* kSavedProjectsLinkKey = "my_projects";
}  // namespace

void OrvaneGallery_iPhotoExporter::loadServiceLocatorWindow() {
  myServiceLocatorWindow =
      std::make_unique<Platform::UI::Window>("myServiceLocatorWindow", localized("ServiceLocatorTitle"));
  auto& message = myServiceLocatorWindow->add<Platform::UI::TextField>("myServiceLocatorMessage");
  message.setEditable(false);
  message.setStringValue(localized("ServiceLocatorMessage"));
  myServiceLocatorSpinner = &myServiceLocatorWindow->add<Platform::UI::ProgressIndicator>("myServiceLocatorSpinner");
  myServiceLocatorSpinner->setIndeterminate(true);
}

// ---- Personal links ----------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::myGalleryHomeLinkAction(Control* sender) {
  (void)sender;
  myUserLinkKey = kGalleryHomeLinkKey;
  launchAtLink();
}

void OrvaneGallery_iPhotoExporter::myFriendsAlbumsLinkAction(Control* sender) {
  (void)sender;
  myUserLinkKey = kFriendsAlbumsLinkKey;
  launchAtLink();
}

void OrvaneGallery_iPhotoExporter::mySavedProjectsLinkAction(Control* sender) {
  (void)sender;
  myUserLinkKey = kSavedProjectsLinkKey;
  launchAtLink();
}

void OrvaneGallery_iPhotoExporter::launchAtLink() {
  if (!existingAccountIncomplete()) {
    resumeGetUserURLs(true);
    return;
  }
  myTaskAfterLogin = &OrvaneGallery_iPhotoExporter::resumeGetUserURLs;
  mySetupAccountAction(nullptr);
}

void OrvaneGallery_iPhotoExporter::resumeGetUserURLs(bool signIn) {
  myTaskAfterLogin = nullptr;
  if (signIn) performLogin();
  if (!myLumzaUpload || !myLumzaUpload->loggedIn()) {
    Logger::log(Platform::LogLevel::Error, "Login for Get User URLs failed");
    // Why the sign-in failed is shown now (a cancelled sheet recorded nothing).
    showRecordedFailureNow();
    return;
  }
  (void)myLumzaUpload->setCallback(this);
  const int32_t status = myLumzaUpload->getUserURLsPersonalized(true);
  if (status != 0) {
    Logger::logf(Platform::LogLevel::Error, "Get user URLs request failed: {}: {}", status, statusText(status));
  } else {
    mySyncModeRunLoopGoing = true;
    waitInSyncMode();
    if (myLumzaStatus != 0) {
      Logger::logf(Platform::LogLevel::Error, "Get user URLs failed: {}: {}", myLumzaStatus, statusText(myLumzaStatus));
    } else {
      const std::optional<OVStringDictionary> urls = myLumzaUpload->getUserURLStrings();
      const auto found = urls ? urls->find(myUserLinkKey) : OVStringDictionary::const_iterator();
      if (urls && found != urls->end() && !found->second.empty()) {
        if (openServiceAddress(found->second, myUserLinkKey)) myLog->logSpecialEvent("OPENED USER LINK " + myUserLinkKey);
      } else {
        Platform::UI::userInterface().beep();
        Logger::logf(Platform::LogLevel::Error, "Can't find URL for user link {}", myUserLinkKey);
      }
    }
  }
  showRecordedFailureNow();
}

// ---- Fixed links -------------------------------------------------------------------------------

std::optional<std::string> OrvaneGallery_iPhotoExporter::serviceAddress(const char* key) const {
  if (!myLumzaUpload) return std::nullopt;
  const std::optional<OVURLDictionary> urls = myLumzaUpload->getURLStrings();
  if (!urls) return std::nullopt;
  const auto found = urls->find(key);
  if (found == urls->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

void OrvaneGallery_iPhotoExporter::myViewTermsOfServiceAction(Control* sender) {
  (void)sender;
  if (const std::optional<std::string> address = serviceAddress(kTOS_URLStringKey)) {
    (void)openServiceAddress(*address, "Terms of Service");
    return;
  }
  Platform::UI::userInterface().beep();
  Logger::log(Platform::LogLevel::Error, "Can't find URL for Terms of Service");
}

void OrvaneGallery_iPhotoExporter::myGetPasswordAction(Control* sender) {
  (void)sender;
  if (const std::optional<std::string> address = serviceAddress(kForgotPasswordURL)) {
    (void)openServiceAddress(*address, "Forgot Password");
    return;
  }
  Platform::UI::userInterface().beep();
  Logger::log(Platform::LogLevel::Error, "Can't find URL for Forgot Password");
}

void OrvaneGallery_iPhotoExporter::myLatestOffersLinkAction(Control* sender) {
  (void)sender;
  const std::string address = localized("LatestOffersURL");
  if (address.empty()) {
    Platform::UI::userInterface().beep();
    Logger::log(Platform::LogLevel::Error, "Can't find URL for Latest Offers");
    return;
  }
  Platform::UI::userInterface().openURL(address);
  myLog->logSpecialEvent("OPENED LATEST OFFERS");
}

// ---- Service-locator window ------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::showServiceLocator() {
  if (serviceLocatorSession) return;
  serviceLocatorSession = std::make_unique<Platform::UI::ModalSession>(*myServiceLocatorWindow);
  myServiceLocatorSpinner->startAnimation();
  serviceLocatorSession->run();
}
