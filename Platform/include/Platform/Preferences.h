#pragma once
// Preferences of one application id, kept as an XML property list
// $XDG_CONFIG_HOME/<id>.plist (default ~/.config/<id>.plist).
//
// Values are read from the file when the object is made (or reloaded) and changed in memory;
// synchronize() writes the file whole and atomically (temporary file in the same folder, fsync,
// rename), merging the keys changed here onto what the file holds then. A file that is not a
// dictionary property list counts as empty (logged) and is replaced at the next write.
//
// Threading: main thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Platform/Plist.h"
#include "Platform/Status.h"

namespace Platform {

class Preferences {
 public:
  explicit Preferences(std::string applicationId);

  // One shared instance per application id for the whole process.
  static Preferences& shared(const std::string& applicationId);

  // The file for an application id under the current environment.
  static std::string pathFor(const std::string& applicationId);

  const std::string& applicationId() const { return id_; }
  std::string path() const { return pathFor(id_); }

  // None when absent.
  Plist get(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;  // a boolean only
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<std::int64_t> getInteger(const std::string& key) const;
  std::optional<double> getReal(const std::string& key) const;  // real or integer

  // Setting None is the same as remove().
  void set(const std::string& key, Plist value);
  void remove(const std::string& key);

  // A value held for this process only, in front of the stored one: get() and the typed getters
  // answer it, synchronize() never writes it, and reload() keeps it (a program's "for this run"
  // setting, such as a command-line option). set() and remove() change the stored value beneath
  // it. None takes the override away.
  void setOverride(const std::string& key, Plist value);
  bool hasOverride(const std::string& key) const { return overrides_.isDictionary() && !overrides_.get(key).isNone(); }

  // Writes pending changes. Fails (logged; the file is left as it was and the changes stay
  // pending) when the folder cannot be made or the file cannot be written. Ok when nothing was
  // pending.
  Status synchronize();

  // Drops pending changes and re-reads the file.
  void reload();

  // The stored values (overrides not included).
  const Plist& all() const { return values_; }

 private:
  static Plist readFile(const std::string& path);

  std::string id_;
  Plist values_;
  std::set<std::string> changed_;
  Plist overrides_ = Plist::dictionary();
};

}  // namespace Platform
