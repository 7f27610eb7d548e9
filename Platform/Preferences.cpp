/*
 * Keeps one application's settings in memory, backed by a property-list file in the configuration
 * folder. Reads look at the overrides first and then at the stored values. Writes change memory
 * and record the key as changed; synchronize() later merges just those keys into the current file
 * contents and replaces the file.
 */
#include "Platform/Preferences.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "Platform/Files.h"
#include "Platform/Logger.h"

namespace Platform {

Preferences::Preferences(std::string applicationId) : id_(std::move(applicationId)) { reload(); }

// Creates the instance on first use and returns the same object for the same identifier
// afterwards, so its callers share unsaved changes.
Preferences& Preferences::shared(const std::string& applicationId) {
  static std::map<std::string, std::unique_ptr<Preferences>> instances;
  auto& slot = instances[applicationId];
  if (!slot) slot = std::make_unique<Preferences>(applicationId);
  return *slot;
}

std::string Preferences::pathFor(const std::string& applicationId) {
  return appendingPathComponent(configHome(), applicationId + ".plist");
}

Plist Preferences::readFile(const std::string& path) {
  struct stat st {};
  // A file that does not exist is a normal first start and is not logged; other stat errors go on
  // to the parser, which reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Plist::dictionary();
  Result<Plist> parsed = Plist::parseFile(path);
  if (!parsed) {
    Logger::log(LogLevel::Warning, fmt::format("Preferences {} ignored: {}", path, parsed.status().message()));
    return Plist::dictionary();
  }
  if (!parsed->isDictionary()) {
    Logger::log(LogLevel::Warning, fmt::format("Preferences {} ignored: not a dictionary", path));
    return Plist::dictionary();
  }
  return std::move(parsed).value();
}

// Discards changes that were not yet synchronized; overrides stay in force.
void Preferences::reload() {
  values_ = readFile(path());
  changed_.clear();
}

// Overrides live apart from values_, so they hide a stored value without being written to the
// file.
Plist Preferences::get(const std::string& key) const {
  Plist overridden = overrides_.get(key);
  if (!overridden.isNone()) return overridden;
  return values_.get(key);
}

void Preferences::setOverride(const std::string& key, Plist value) {
  if (value.isNone()) {
    overrides_.remove(key);
  } else {
    overrides_.set(key, std::move(value));
  }
}
std::optional<bool> Preferences::getBool(const std::string& key) const { return get(key).asBool(); }
std::optional<std::string> Preferences::getString(const std::string& key) const {
  return get(key).asString();
}
std::optional<std::int64_t> Preferences::getInteger(const std::string& key) const {
  return get(key).asInteger();
}
std::optional<double> Preferences::getReal(const std::string& key) const { return get(key).asReal(); }

void Preferences::set(const std::string& key, Plist value) {
  if (value.isNone()) {
    remove(key);
    return;
  }
  values_.set(key, std::move(value));
  changed_.insert(key);
}

void Preferences::remove(const std::string& key) {
  // The key is recorded even when it is absent here, because the file may hold it and
  // synchronize() must delete it there.
  values_.remove(key);
  changed_.insert(key);
}

Status Preferences::synchronize() {
  if (changed_.empty()) return Status::success();
  const std::string file = path();
  // Merge our changes onto what another writer may have stored meanwhile.
  Plist merged = readFile(file);
  // If the file now holds a=1 and b=2 and just a was changed here, to 3, the result is a=3 and
  // b=2. A changed key without a value was removed, so it is removed from the file too.
  for (const auto& key : changed_) {
    Plist value = values_.get(key);
    if (value.isNone()) {
      merged.remove(key);
    } else {
      merged.set(key, std::move(value));
    }
  }
  const std::string dir = deletingLastPathComponent(file);
  // On this or the next failure changed_ is left as it is, so a later call tries again. Both modes
  // give access to the owner alone.
  if (Status made = makeDirectories(dir, 0700); !made) {
    Logger::log(LogLevel::Error, fmt::format("Preferences: cannot create folder {}", dir));
    return made;
  }
  if (Status written = writeFileAtomically(file, merged.toXml(), 0600); !written) {
    Logger::log(LogLevel::Error, fmt::format("Preferences: cannot write {}: {}", file, written.message()));
    return written;
  }
  // Adopting the merged values also brings in what other writers stored.
  values_ = std::move(merged);
  changed_.clear();
  return Status::success();
}

}  // namespace Platform
