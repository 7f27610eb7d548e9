// The software-update check: at most once every 14 days, download the update list (a property
// list keyed by bundle name), compare the version offered for this plug-in with its own, check that
// the system is recent enough, and offer to open the download page.
//
// OVSoftwareUpdateMgr decides whether a check is due and records the next date in the
// preferences; OVSoftwareUpdate performs one check. The download is synchronous (it blocks the
// main thread until the list has arrived or failed, at most kDownloadTimeoutSeconds) and bypasses
// every cache. Network and format problems are logged and end the check with status 0; missing
// version information gives -1 and the trouble alert, and the check runs again next time.
//
// Threading: main thread only; the alerts are modal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Plist.h"

namespace Platform {
class Bundle;
namespace UI {
class Window;
}
}  // namespace Platform

// Preferences of "com.orvane.GalleryExport" used by the check.
inline constexpr const char* kOVAlternateSoftwareUpdateURLKey = "OVAlternateSoftwareUpdateURL";
inline constexpr const char* kOVSoftwareUpdateNextCheckDateKey = "OVSoftwareUpdateNextCheckDateKey";

class OVSoftwareUpdate {
 public:
  enum : std::int32_t { kStatusUnknown = -1, kNoUpdate = 0, kUpdateAvailable = 1 };

  // The update list is refused beyond this size (treated as no data).
  static constexpr std::size_t kMaxUpdateListBytes = 1u * 1024u * 1024u;
  static constexpr long kDownloadTimeoutSeconds = 60;

  // The system's version as "a.b.c", or none when it cannot be obtained.
  using SystemVersionSource = std::function<std::optional<std::string>()>;

  OVSoftwareUpdate();

  // Forgets the download page and the display version.
  void reset();
  // One check for `bundle` (not owned; must outlive the check), showing its alerts; returns the
  // status (-1, 0 or 1).
  std::int32_t doSWUpdateCheckForBundle(const Platform::Bundle& bundle, Platform::UI::Window* window);
  // Downloads and compares without any alert; returns the status.
  std::int32_t fetchSWUpdateStatus();

  std::int32_t updateStatus() const { return updateStatus_; }
  const std::optional<std::string>& downloadPage() const { return downloadPage_; }
  const std::optional<std::string>& externalVersionForDisplay() const { return externalVersion_ForDisplay; }
  const Platform::Plist& infoDictionary() const { return infoDictionary_; }

  // Replaces where the system version comes from (the kernel release by default).
  void setSystemVersionSource(SystemVersionSource source) { systemVersion_ = std::move(source); }

  // The first three numbers of the kernel release ("6.1.0-18-amd64" -> "6.1.0"); fewer when the
  // release has fewer; none when there are none.
  static std::optional<std::string> versionFromKernelRelease(std::string_view release);
  static std::optional<std::string> kernelVersion();

  // The address of the update list: the "OVAlternateSoftwareUpdateURL" preference, else the
  // bundle's localized "OVSoftwareUpdateURL" text.
  std::optional<std::string> updateListAddress() const;

 private:
  std::optional<Platform::Plist> downloadUpdateList(const std::string& address) const;

  const Platform::Bundle* myPluginBundle = nullptr;
  std::optional<std::string> downloadPage_;
  std::optional<std::string> externalVersion_ForDisplay;
  Platform::UI::Window* window = nullptr;
  Platform::Plist infoDictionary_;
  std::int32_t updateStatus_ = kStatusUnknown;
  SystemVersionSource systemVersion_;
};

class OVSoftwareUpdateMgr {
 public:
  static constexpr double kCheckIntervalSeconds = 1209600;  // 14 days

  // `bundle` is the plug-in's bundle (not owned); null means Platform::Bundle::main().
  explicit OVSoftwareUpdateMgr(const Platform::Bundle* bundle = nullptr);
  ~OVSoftwareUpdateMgr();

  // Runs a check unless the stored next-check date is now or later; after a check that ended
  // with 0 or 1, stores now + 14 days and writes the preferences.
  void softwareUpdateCheck(Platform::UI::Window* parentWindow);

  // The checker, made on first use.
  OVSoftwareUpdate& swUpdateObject();

 private:
  const Platform::Bundle* bundle_;
  std::unique_ptr<OVSoftwareUpdate> swUpdateObj;
};
