#include "OVLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "OVTextFormat.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/UserInterface.h"
#include "Platform/UI/Utf16.h"

#ifndef OV_PROJECT_VERSION
// Used only when the build does not define the version itself.
#define OV_PROJECT_VERSION "1.0.0"
#endif

namespace {

// The log is never trimmed; a file beyond this cannot be read back and takes no more entries.
constexpr std::size_t kMaxLogBytes = 64u * 1024u * 1024u;

// Any stat failure, including a lack of permission, counts as not existing, and isFolder is then
// left untouched. Links are followed, so a link to a folder counts as a folder.
bool pathExists(const std::string& path, bool* isFolder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isFolder) *isFolder = S_ISDIR(st.st_mode);
  return true;
}

// Whether a failure to create `path` is met for the first time in this process. Every entry
// tries again, but the user hears of a folder or file that cannot be made once, not at each of
// the entries a run writes.
bool firstFailureFor(const std::string& path) {
  static std::set<std::string> told;
  return told.insert(path).second;
}

void showAlert(const char* titleKey, const std::string& path) {
  if (!firstFailureFor(path)) {
    Platform::Logger::logf(Platform::LogLevel::Warning, "OVLog - {} still cannot be created", path);
    return;
  }
  const Platform::Bundle& bundle = Platform::Bundle::main();
  Platform::UI::Alert alert;
  alert.title = bundle.localizedString(titleKey);
  alert.message = formatWithObjects(bundle.localizedString("FolderCheckPermissions"), {path});
  alert.style = Platform::UI::AlertStyle::Critical;
  Platform::UI::userInterface().runModalAlert(alert);
}

std::string localTimestamp(double secondsSince1970) {
  // Rounds down rather than towards zero, so a time before 1970 lands in the right second: -0.5
  // becomes -1, not 0.
  const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm local{};
  // The fallback has the same layout as a real timestamp, so entries stay aligned.
  if (!::localtime_r(&seconds, &local)) return "0000-00-00 00:00:00";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

// This value is what logActivation writes as the iPhoto version.
OVLog::OVLog() : hostVersion_(OV_PROJECT_VERSION) {}

std::string OVLog::operatingSystemVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return fmt::format("{} {}", name.sysname, name.release);
}

bool OVLog::ensureFolder(const std::string& folder) {
  bool isFolder = false;
  if (pathExists(folder, &isFolder) && isFolder) return true;
  // The state folder itself may be several levels deep and missing entirely.
  if (Platform::makeDirectories(folder)) return true;
  showAlert("CantCreateFolder", folder);
  return false;
}

std::optional<std::string> OVLog::logFileExists() {
  const std::string logs = Platform::stateHome();
  // The parent comes before the log folder, and the first failure stops the search after its own
  // alert.
  if (!ensureFolder(logs)) return std::nullopt;
  const std::string folder = Platform::appendingPathComponent(logs, kLogFolderName);
  if (!ensureFolder(folder)) return std::nullopt;
  const std::string file = Platform::appendingPathComponent(folder, kLogFileName);
  if (pathExists(file, nullptr)) return file;
  // There is no O_TRUNC, so if another process creates the file after the check above, its
  // contents survive. The descriptor is closed at once because later reads and writes go by path.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    showAlert("CantCreateFile", file);
    return std::nullopt;
  }
  ::close(fd);
  return file;
}

bool OVLog::writeLogEntry(const std::optional<std::string>& text) {
  const auto path = logFileExists();
  if (!path) return false;
  const Platform::Result<Platform::Bytes> bytes = Platform::readFile(*path, kMaxLogBytes);
  if (!bytes) {
    Platform::Logger::logf(Platform::LogLevel::Warning, "OVLog - cannot read {}: {}", *path,
                           bytes.status().message());
    return false;
  }
  std::string contents(bytes->begin(), bytes->end());
  if (!isValidUtf8(contents)) {
    Platform::Logger::logf(Platform::LogLevel::Warning, "OVLog - {} is not UTF-8 text; entry dropped", *path);
    return false;
  }
  // The line break comes before the entry, not after it: entries A and B in a new file leave an
  // empty first line, then A, then B with no break at the end. Null or empty text adds the break
  // alone.
  contents.push_back('\n');
  if (text && !text->empty()) {
    contents += localTimestamp(Platform::RunLoop::current().now());
    contents.push_back('\t');
    // The file must stay UTF-8 or it takes no further entries: bytes that are not UTF-8 become
    // U+FFFD.
    contents += isValidUtf8(*text) ? *text : Platform::UI::toUtf8(Platform::UI::toUtf16(*text));
  }
  // The whole log is rewritten for each entry, so the cost of an entry grows with the file.
  if (const Platform::Status written = Platform::writeFileAtomically(*path, contents, 0644); !written) {
    Platform::Logger::logf(Platform::LogLevel::Warning, "OVLog - cannot write {}: {}", *path, written.message());
    return false;
  }
  return true;
}

void OVLog::logActivation() {
  const Platform::Bundle& bundle = Platform::Bundle::main();
  const std::string name = bundle.infoString("CFBundleName").value_or("(null)");
  const std::string version = bundle.infoString("CFBundleShortVersionString").value_or("(null)");
  // Ends the last line of the previous entry; the next entry's own break then leaves one blank
  // line before this activation's block.
  writeLogEntry(std::nullopt);
  writeLogEntry(fmt::format("Plug-in: {}, Version: {}", name, version));
  writeLogEntry(fmt::format("iPhoto Version {}", hostVersion_));
  writeLogEntry(fmt::format("OS {}", operatingSystemVersion()));
}

void OVLog::logExportAction(std::int32_t action, std::uint32_t quantity) {
  switch (action) {
    case kExportStarted:
      writeLogEntry(fmt::format("STARTING export, picture count: {}", quantity));
      break;
    case kExportFinished:
      writeLogEntry(fmt::format("FINISHED export, picture count: {}", quantity));
      break;
    case kExportCancelled:
      writeLogEntry(fmt::format("CANCELLED export after picture {}", quantity));
      break;
    // An unknown code is logged by its number, and the quantity is left out.
    default:
      writeLogEntry(fmt::format("Unknown Export Action: {}", action));
      break;
  }
}

// Empty text gives a blank line without a timestamp. As in the other logging calls, a failed write
// is not reported to the caller.
void OVLog::logSpecialEvent(const std::string& text) { writeLogEntry(text); }
