#pragma once
// The plug-in bundle's resources: the information dictionary "Info.plist" and the string tables
// "<lang>.lproj/<table>.strings".
//
// The resources folder is $OV_RESOURCES_DIR when set, else the first of <exe dir>/../resources
// (the build tree copies the resources to <build>/resources beside <build>/bin),
// <exe dir>/resources (a copied program with its resources folder beside it) and the installed
// folder (<prefix>/share/orvane-gallery-export/resources seen from <prefix>/bin) that holds an
// Info.plist.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Plist.h"
#include "Platform/Status.h"

namespace Platform {

class Bundle {
 public:
  // A bundle over a resources folder. Missing files give an empty dictionary and tables.
  explicit Bundle(std::string resourcesDir);

  // The process's bundle, found as described above (main thread; made on first use).
  static Bundle& main();
  static std::string findResourcesDir();
  // The same search for a program in programDir, without the environment: the first folder
  // that holds an Info.plist, else the first folder searched.
  static std::string findResourcesDir(const std::string& programDir);
  // The folders searched for a program in programDir, in order, as normalised paths.
  static std::vector<std::string> resourcesDirCandidates(const std::string& programDir);

  // The files a program cannot run without.
  static constexpr const char* kRequiredResources[] = {"Info.plist", "en.lproj/Localizable.strings"};
  // Success when the resources folder found for the running program (or for a program in
  // programDir) holds every required file; else NotFound naming the missing files and the
  // folders searched (or the incomplete folder) and how to provide them.
  static Status checkResources();
  static Status checkResources(const std::string& programDir);

  const std::string& resourcesDir() const { return dir_; }

  // Info.plist as a dictionary (empty dictionary when missing or unreadable; logged).
  const Plist& infoDictionary() const;
  std::optional<std::string> infoString(const std::string& key) const;
  // An information-dictionary string in its localized form: the "InfoPlist" table's text for
  // the key when there is one, else the dictionary's value.
  std::optional<std::string> localizedInfoString(const std::string& key) const;

  // The text for key from the "Localizable" table (or `table`) of the first preferred language
  // that has it, then English; the key itself when no table has it.
  std::string localizedString(const std::string& key, const std::string& table = "Localizable") const;

  // Full path of a resource file, or empty when it does not exist.
  std::string pathForResource(const std::string& name) const;

  // Parses a strings table: lines of "key" = "value"; with \" \\ \n \t \r \uXXXX escapes,
  // /* */ and // comments, UTF-8 (optional BOM) or UTF-16 with a BOM. Fails with InvalidData
  // ("line N: why") on malformed input.
  static Result<std::map<std::string, std::string>> parseStrings(std::span<const std::uint8_t> bytes);

 private:
  const std::map<std::string, std::string>& table(const std::string& language,
                                                  const std::string& name) const;
  std::optional<std::string> findLocalized(const std::string& key, const std::string& table) const;
  std::string dir_;
  mutable std::optional<Plist> info_;
  mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

// Preferred languages, most wanted first, from LANGUAGE (colon list), then LC_ALL, LC_MESSAGES,
// LANG (the first set); "fr_CA.UTF-8@euro" -> "fr_CA". "C" and "POSIX" are skipped. Never
// empty: "en" when nothing is set.
std::vector<std::string> preferredLanguages();

// The current locale from LC_ALL / LC_MESSAGES / LANG, e.g. "fr_CA"; "en_US" when unset or C.
std::string currentLocaleIdentifier();

}  // namespace Platform
