#pragma once
// Small file and path helpers, and the user's folders.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Bytes.h"
#include "Platform/Status.h"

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

// Creates dir and its missing parents with the given mode. Ok when it exists as a folder; else
// InvalidData (an empty path, or something other than a folder in the way) or, when the system
// refuses, NotFound / IoError with "<path>: <errno text>".
Status makeDirectories(const std::string& dir, unsigned mode = 0755);

// Reads a whole file of at most maxBytes. Fails with "<path>: <reason>": NotFound (no such file),
// InvalidData (not a regular file), TooLarge (over maxBytes), IoError (errno text).
Result<Bytes> readFile(const std::string& path, std::size_t maxBytes);

// Replaces path with bytes atomically: a temporary file in the same folder, fsync, rename, fsync
// of the folder. On failure ("<file>: <errno text>"; NotFound when the folder is missing, else
// IoError) the old file is untouched and no temporary is left.
Status writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           unsigned mode = 0644);
Status writeFileAtomically(const std::string& path, std::string_view text, unsigned mode = 0644);

// Whether a final symbolic link of a path is followed.
enum class FinalLink { NotFollowed, Followed };

// Size in bytes of what is at path. By default a final symbolic link is not followed: the size
// is that of the entry itself (for a link, the length of its target's name), whatever its type.
// With FinalLink::Followed it is the size of the regular file the path leads to (InvalidData for
// a folder or another kind of file). NotFound or IoError with "<path>: <errno text>".
Result<std::uint64_t> fileSize(const std::string& path, FinalLink link = FinalLink::NotFollowed);

// The user's temporary folder: $TMPDIR when set (and a folder), else /tmp/ov-<uid>, created with
// mode 0700 and checked to be a real folder (not a symbolic link) owned by the user and not
// open to others. Fails (the reason logged and in the status) when that cannot be ensured.
Result<std::string> temporaryFolder();

}  // namespace Platform
