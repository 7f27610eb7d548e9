// OVLog: the activity log, a plain-text history of what the plug-in did for the user, in
// $XDG_STATE_HOME/Orvane/iPhotoPlugins.log (default ~/.local/state).
//
// Every entry is a line feed followed, for a non-empty text, by the local time as
// "%Y-%m-%d %H:%M:%S", a tab and the text; an empty or missing entry leaves an empty line. Each
// entry reads the whole file and writes it back atomically (temporary file, then rename). The time
// comes from the current run loop's clock.
//
// Failures: a folder or the file that cannot be created is shown to the user as a modal alert
// (each entry tries again) and the entry is dropped; a file that cannot be read as UTF-8 text is
// left alone and the entry is lost without a message.
//
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Plist.h"

class OVLog {
 public:
  // Export actions of logExportAction().
  enum : std::int32_t { kExportStarted = 1, kExportFinished = 2, kExportCancelled = 3 };

  static constexpr const char* kLogFolderName = "Orvane";
  static constexpr const char* kLogFileName = "iPhotoPlugins.log";

  OVLog();

  // The host program's version, written by logActivation (default: this build's version).
  void setHostVersion(std::string version) { hostVersion_ = std::move(version); }

  // An empty line, then the plug-in's name and version, the host's version and the system's.
  void logActivation();
  // "STARTING export, picture count: %d" (1), "FINISHED export, picture count: %d" (2),
  // "CANCELLED export after picture %d" (3), else "Unknown Export Action: %d" with the action.
  void logExportAction(std::int32_t action, std::uint32_t quantity);
  // The text as one entry, unchanged (tabs and line feeds included).
  void logSpecialEvent(const std::string& text);
  // Appends one entry; false when the file is not available or cannot be rewritten.
  bool writeLogEntry(const std::optional<std::string>& text);
  // The log file's path, creating its folders and the empty file as needed; none (after an
  // alert) when that fails.
  std::optional<std::string> logFileExists();
  // Sending the log anywhere is not offered; answers true.
  bool sendLog() { return true; }

  // The system's version as written in the activation entries ("Linux 6.1.0-18-amd64").
  static std::string operatingSystemVersion();

 private:
  bool ensureFolder(const std::string& folder);

  Platform::Plist myAlbumDict;  // kept for the owner; no operation uses it
  std::string hostVersion_;
};
