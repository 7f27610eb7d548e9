// Per-export working folders inside the shared working folder, each held by a lock on a file in
// it; stale folders (whose lock can be taken) are removed when a new one is made.
#include "OVWorkingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Platform/Files.h"
#include "Platform/Logger.h"

namespace {

using Platform::LogLevel;
using Platform::Logger;
using Platform::Status;
using Platform::StatusCode;

constexpr const char* kLockName = ".lock";
constexpr const char* kFolderPrefix = "export-";
// How long an export waits for the shared folder's lock, which others hold only while they make,
// tidy or remove a folder: a holder that does not let go within this time is taken as stuck.
constexpr std::chrono::milliseconds kSharedLockWait{5000};
constexpr std::chrono::milliseconds kSharedLockRetry{10};
// The shared folder may be removed (by the last export leaving it) between making it and
// locking it; this many tries of both are made.
constexpr int kSharedLockTries = 20;

Status systemError(const std::string& what, int error) {
  return Status::error(StatusCode::IoError, fmt::format("{}: {}", what, std::strerror(error)));
}

// An open file descriptor, closed at the end of its scope unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Takes the exclusive lock of `fd`, waiting up to kSharedLockWait while another holds it.
bool lockWithin(int fd) {
  const auto end = std::chrono::steady_clock::now() + kSharedLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(kSharedLockRetry);
  }
}

// `shared` made when missing and checked to be a folder of this user (a link there is refused, so
// nothing outside it is ever removed through it).
Status ensureSharedFolder(const std::string& shared) {
  if (Status made = Platform::makeDirectories(shared, 0700); !made) return made;
  struct stat st {};
  if (::lstat(shared.c_str(), &st) != 0) return systemError(shared, errno);
  if (!S_ISDIR(st.st_mode)) return Status::error(StatusCode::InvalidData, fmt::format("{}: not a folder", shared));
  if (st.st_uid != ::geteuid()) {
    return Status::error(StatusCode::Failed, fmt::format("{} belongs to another user", shared));
  }
  return Status::success();
}

// The lock of the shared folder's top level, taken on the ".lock" that is still linked there (an
// export that removed the shared folder meanwhile leaves its lock file unlinked, and locking that
// one would exclude nobody). With `create` the shared folder and its lock file are made when
// missing; without, a missing one is NotFound.
Platform::Result<int> lockShared(const std::string& shared, bool create) {
  const std::string lockPath = Platform::appendingPathComponent(shared, kLockName);
  for (int attempt = 0; attempt < kSharedLockTries; ++attempt) {
    if (create) {
      if (Status ready = ensureSharedFolder(shared); !ready) return ready;
    }
    Descriptor fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    if (fd.get() < 0) {
      if (errno != ENOENT) return systemError(lockPath, errno);
      if (!create) return Status::error(StatusCode::NotFound, fmt::format("{}: no such file", lockPath));
      continue;  // the shared folder went after it was made
    }
    if (!lockWithin(fd.get())) return systemError(lockPath, errno);
    struct stat locked {};
    struct stat linked {};
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(lockPath.c_str(), &linked) == 0 &&
        locked.st_dev == linked.st_dev && locked.st_ino == linked.st_ino) {
      return fd.release();
    }
  }
  return Status::error(StatusCode::Failed, fmt::format("{}: could not be locked", lockPath));
}

void removeLogged(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) Logger::logf(LogLevel::Warning, "could not remove {}: {}", path, error.message());
}

// Whether the folder `folder` belongs to an export that is still running: its lock is held. A
// folder without a lock file is no export's (folders are made and locked under the shared lock,
// so only a process that died in between leaves one).
bool heldByARunningExport(const std::string& folder) {
  const std::string lockPath = Platform::appendingPathComponent(folder, kLockName);
  Descriptor fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno != ENOENT;  // anything but "no lock file" is left alone
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
  return true;
}

// Removes what in `shared` belongs to no running export: folders whose lock can be taken, and
// anything that is not a folder (but the shared lock). Called with the shared lock held.
void removeStale(const std::string& shared) {
  DIR* dir = ::opendir(shared.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kLockName) continue;
    const std::string path = Platform::appendingPathComponent(shared, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && heldByARunningExport(path)) continue;
    stale.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : stale) {
    Logger::logf(LogLevel::Notice, "removing {}, left by an export that has ended", path);
    removeLogged(path);
  }
}

// Whether `shared` holds nothing but its lock file.
bool onlyTheLockIsLeft(const std::string& shared) {
  DIR* dir = ::opendir(shared.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != kLockName) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

Platform::Result<std::unique_ptr<OVWorkingFolder>> OVWorkingFolder::create(const std::string& shared) {
  Platform::Result<int> sharedLock = lockShared(shared, true);
  if (!sharedLock) return sharedLock.status();
  const Descriptor sharedHeld(*sharedLock);
  removeStale(shared);

  std::string path = Platform::appendingPathComponent(shared, std::string(kFolderPrefix) + "XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) return systemError(path, errno);
  const std::string lockPath = Platform::appendingPathComponent(path, kLockName);
  Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const Status failed = systemError(lockPath, errno);
    removeLogged(path);
    return failed;
  }
  return std::unique_ptr<OVWorkingFolder>(new OVWorkingFolder(shared, std::move(path), lock.release()));
}

OVWorkingFolder::OVWorkingFolder(std::string shared, std::string path, int lock)
    : shared_(std::move(shared)), path_(std::move(path)), lock_(lock) {}

OVWorkingFolder::~OVWorkingFolder() { remove(); }

void OVWorkingFolder::remove() {
  if (path_.empty()) return;
  // The shared folder is never made again here: when it is gone there is nothing to lock.
  Platform::Result<int> sharedLock = lockShared(shared_, false);
  // Without the shared lock the folder still goes (it is this export's own); only the shared
  // folder is then left for a later export to remove.
  if (!sharedLock && sharedLock.status().code() != StatusCode::NotFound) {
    Logger::logf(LogLevel::Warning, "working folder: {}", sharedLock.status().message());
  }
  const Descriptor sharedHeld(sharedLock ? *sharedLock : -1);
  removeLogged(path_);
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  path_.clear();
  if (sharedLock && onlyTheLockIsLeft(shared_)) {
    // Unlinked before the folder goes: an export waiting for this lock then sees that its file is
    // no longer the shared folder's and starts again.
    (void)::unlink(Platform::appendingPathComponent(shared_, kLockName).c_str());
    if (::rmdir(shared_.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
      Logger::logf(LogLevel::Warning, "could not remove {}: {}", shared_, std::strerror(errno));
    }
  }
}
