/*
 * Provides path arithmetic, the user's base folders, and file access that reports failures as
 * Status values. The path functions work on text alone and never touch the disk, while the rest
 * call POSIX directly and turn errno into a message naming the path. Writing goes through a
 * temporary file and a rename, so readers of the target see either the old content or the new.
 */
#include "Platform/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "Platform/Logger.h"

namespace Platform {
namespace {

// Stops at one character so that "/" survives; the path functions rely on this to recognise the
// root.
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string errnoText(int err) { return std::strerror(err); }

// "<path>: <errno text>", NotFound for a missing entry and IoError for any other refusal.
Status ioError(const std::string& path, int err) {
  return Status::error(err == ENOENT ? StatusCode::NotFound : StatusCode::IoError,
                       fmt::format("{}: {}", path, errnoText(err)));
}

// Relative values count as unset, as the XDG base directory rules require, and the callers then
// use their default below the home folder.
std::string envAbsolute(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return value;
  return {};
}

// Sole owner of a descriptor, closed on scope exit. Copying is disabled because two owners would
// close the same number twice. A negative value, as from a failed open, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and disarms the destructor; the caller must close it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string lastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  std::string name = lastPathComponent(path);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" has none.
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
  path = trimTrailingSlashes(path);
  std::string ext = pathExtension(path);
  if (ext.empty()) {
    // "name." has an empty extension but still loses its dot.
    std::string name = lastPathComponent(path);
    if (name.size() > 1 && name.back() == '.') return std::string(path.substr(0, path.size() - 1));
    return std::string(path);
  }
  // The extra 1 is the dot: "a/b.tar.gz" has the extension "gz", loses three characters and
  // becomes "a/b.tar".
  return std::string(path.substr(0, path.size() - ext.size() - 1));
}

// "/usr/lib/" gives "/usr" and "/usr" gives "/". A bare name gives an empty string, which callers
// must handle as the current folder.
std::string deletingLastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string appendingPathComponent(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  // Falls back to the password database when HOME is unset or empty, and to the root if that has
  // no entry.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::string configHome() {
  std::string v = envAbsolute("XDG_CONFIG_HOME");
  return v.empty() ? appendingPathComponent(homeDirectory(), ".config") : v;
}

std::string stateHome() {
  std::string v = envAbsolute("XDG_STATE_HOME");
  return v.empty() ? appendingPathComponent(homeDirectory(), ".local/state") : v;
}

std::string dataHome() {
  std::string v = envAbsolute("XDG_DATA_HOME");
  return v.empty() ? appendingPathComponent(homeDirectory(), ".local/share") : v;
}

// Creates missing parents first by calling itself on the shortened path. For "a/b/c" the recursion
// ends at an existing folder or at "a", whose parent is empty. The process umask still applies to
// mode.
Status makeDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Status::error(StatusCode::InvalidData, "empty folder path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::success();
    return Status::error(StatusCode::InvalidData, fmt::format("{}: not a folder", dir));
  }
  std::string parent = deletingLastPathComponent(dir);
  if (!parent.empty() && parent != dir) {
    if (Status made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return Status::success();
  const int err = errno;
  // Another process may create the folder between the stat and the mkdir. That counts as success
  // as long as the entry is a folder.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::success();
    return Status::error(StatusCode::InvalidData, fmt::format("{}: not a folder", dir));
  }
  return ioError(dir, err);
}

Result<Bytes> readFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ioError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::error(StatusCode::InvalidData, fmt::format("{}: not a regular file", path));
  }
  auto tooLarge = [&] {
    return Status::error(StatusCode::TooLarge, fmt::format("{}: larger than {} bytes", path, maxBytes));
  };
  // Rejects an oversized file before memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError(path, errno);
    }
    if (n == 0) break;
    // The size is checked again while reading, since the file can grow after fstat and some files
    // report a size of 0.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// The order matters: write, sync, close, then rename. Any failure before the rename leaves the
// target untouched and removes the temporary file.
Status writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  std::string dir = deletingLastPathComponent(path);
  if (dir.empty()) dir.assign(1, '.');
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // mkstemp replaces the X characters in place, so temp then holds the real name.
  std::string temp = fmt::format("{}/.{}.tmp-XXXXXX", dir, lastPathComponent(path));
  int raw = ::mkstemp(temp.data());
  if (raw < 0) return ioError(temp, errno);
  Fd fd(raw);
  bool keep = false;
  // Unlinks the temporary file on every early return. The error Status is built before this
  // destructor runs, so unlink cannot disturb the errno it reports.
  struct Remover {
    const std::string& name;
    bool& keep;
    ~Remover() {
      if (!keep) ::unlink(name.c_str());
    }
  } remover{temp, keep};

  // mkstemp creates the file with access for its owner only. fchmod sets the requested mode
  // exactly, without the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return ioError(temp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError(temp, errno);
    }
    // write may accept fewer bytes than offered, so the loop resumes from done.
    done += static_cast<std::size_t>(n);
  }
  // Forces the data out before the rename; otherwise a crash could leave the final name pointing
  // at incomplete content.
  if (::fsync(fd.get()) != 0) return ioError(temp, errno);
  // The descriptor is released first so that fd does not close it again, and closing by hand lets
  // a late write error be seen.
  if (::close(fd.release()) != 0) return ioError(temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return ioError(path, errno);
  keep = true;
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable. The result is ignored because the new file
  // is already in place.
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return Status::success();
}

Status writeFileAtomically(const std::string& path, std::string_view text, unsigned mode) {
  return writeFileAtomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      mode);
}

Result<std::uint64_t> fileSize(const std::string& path, FinalLink link) {
  struct stat st {};
  const int rc = link == FinalLink::Followed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return ioError(path, errno);
  // When the final link is not followed, the size is that of the link itself, so the regular-file
  // test applies only to the followed case.
  if (link == FinalLink::Followed && !S_ISREG(st.st_mode)) {
    return Status::error(StatusCode::InvalidData, fmt::format("{}: not a regular file", path));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> temporaryFolder() {
  auto fail = [](StatusCode code, std::string why) -> Result<std::string> {
    Logger::log(LogLevel::Error, fmt::format("temporary folder: {}", why));
    return Status::error(code, std::move(why));
  };
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') {
    struct stat st {};
    const bool exists = ::stat(tmpdir, &st) == 0;
    // A TMPDIR that is set but unusable is an error; it does not fall back to /tmp.
    if (!exists || !S_ISDIR(st.st_mode)) {
      return fail(exists ? StatusCode::InvalidData : StatusCode::NotFound,
                  fmt::format("TMPDIR {} is not a folder", tmpdir));
    }
    std::string dir(tmpdir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  const uid_t uid = ::getuid();
  std::string dir = fmt::format("/tmp/ov-{}", uid);
  // For uid 1000 this is /tmp/ov-1000. An existing entry is acceptable here because the checks
  // below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(StatusCode::IoError, fmt::format("{}: {}", dir, errnoText(errno)));
  }
  struct stat st {};
  // lstat rather than stat, so a link is seen as a link and refused even if it leads to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail(StatusCode::IoError, fmt::format("{}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) {
    return fail(StatusCode::InvalidData, fmt::format("{} is not a folder (or is a link)", dir));
  }
  if (st.st_uid != uid) return fail(StatusCode::Failed, fmt::format("{} belongs to another user", dir));
  // 077 covers the group and other permission bits: a folder with mode 0755 leaves 055 and is
  // refused, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail(StatusCode::Failed, fmt::format("{} is open to other users", dir));
  return dir;
}

}  // namespace Platform
