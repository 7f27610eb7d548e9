#pragma once
// Small file and path helpers, and the user's folders.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Bytes.h"

namespace Platform {

// Last path component: "/a/b.jpg" -> "b.jpg", "/a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);
// Extension without the dot, of the last component: "b.tar.gz" -> "gz", ".profile" -> "".
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);  // "/a/b" -> "/a", "b" -> ""
std::string appendingPathComponent(std::string_view dir, std::string_view name);

// $HOME, else the password database's home; "/" as a last resort.
std::string homeDirectory();
// $XDG_CONFIG_HOME, $XDG_STATE_HOME, $XDG_DATA_HOME when set to an absolute path, else
// ~/.config, ~/.local/state, ~/.local/share.
std::string configHome();
std::string stateHome();
std::string dataHome();

// Creates dir and its missing parents with the given mode. True when it exists as a folder.
bool makeDirectories(const std::string& dir, unsigned mode = 0755);

// Reads a whole file of at most maxBytes. nullopt (with errno-based text in *error) when it
// cannot be read or is larger.
std::optional<Bytes> readFile(const std::string& path, std::size_t maxBytes,
                              std::string* error = nullptr);

// Replaces path with bytes atomically: a temporary file in the same folder, fsync, rename, fsync
// of the folder. On failure the old file is untouched, no temporary is left, and false is
// returned with the reason in *error.
bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0644, std::string* error = nullptr);
bool writeFileAtomically(const std::string& path, std::string_view text, unsigned mode = 0644,
                         std::string* error = nullptr);

// The user's temporary folder: $TMPDIR when set (and a folder), else /tmp/ov-<uid>, created with
// mode 0700 and checked to be a real folder (not a symbolic link) owned by the user and not
// open to others. nullopt (reason in *error, logged) when that cannot be ensured.
std::optional<std::string> temporaryFolder(std::string* error = nullptr);

}  // namespace Platform
