// NIFOutputFile.cpp - writing a file the way NIFOutputFile.h describes: replaced atomically,
// written back into the original, or streamed to a device or FIFO.
#include "NIFOutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

thread_local int lastSystemError = 0;
std::atomic<bool> unnamedTemporaries{true};

// The named temporaries that a signal handler removes. A slot is 0 free, 1 being filled, 2 armed.
constexpr int kSlots = 16;
struct Slot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
Slot slots[kSlots];

int registerName(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slots[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(slots[i].path, name.c_str(), name.size() + 1);
      slots[i].state.store(2);
      return i;
    }
  }
  return -1;  // more pending outputs than slots: the destructor still removes this one
}

void unregisterName(int& slot) {
  if (slot >= 0) slots[slot].state.store(0);
  slot = -1;
}

// Held signals: the calling thread blocks them, and the handler of installSignalCleanup keeps
// one that another thread received for the release.
std::atomic<int> holding{0};
std::atomic<int> pendingSignal{0};
thread_local int holdDepth = 0;
thread_local sigset_t heldBefore;
void (*firstInHandler)(int) = nullptr;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void onEndingSignal(int sig) {
  if (holding.load() > 0) {
    pendingSignal.store(sig);
    return;
  }
  const int saved = errno;
  if (firstInHandler != nullptr) firstInHandler(sig);
  NIFOutputFile::removeTemporaries();
  std::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with its default action, when the handler returns
  errno = saved;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file `path` names once every symbolic link on the way (the last component's chain) is
// followed. ELOOP after 40 links.
int resolveLinks(const std::string& path, std::string& resolved) {
  resolved = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(resolved.c_str(), link, sizeof link - 1);
    if (n < 0) return errno;
    const std::string to(link, static_cast<std::size_t>(n));
    resolved = !to.empty() && to[0] == '/' ? to : folderOf(resolved) + "/" + to;
  }
  return ELOOP;
}

// Six random letters and digits for a temporary's name.
std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<unsigned long>(::getpid()) ^ reinterpret_cast<uintptr_t>(bytes);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string s;
  for (unsigned char b : bytes) s.push_back(kChars[b % (sizeof kChars - 1)]);
  return s;
}

// A hidden name beside the destination; long names are shortened to stay within NAME_MAX.
std::string hiddenName(const std::string& folder, const std::string& base) {
  return folder + "/." + base.substr(0, 200) + "." + randomSuffix();
}

// Gives `to` every extended attribute of `from`. 0, or the errno of the first one that cannot be
// read or given (the caller then writes into the original instead).
int copyAttributes(int from, int to) {
  std::vector<char> names(1024);
  ssize_t size = 0;
  while ((size = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t needed = ::flistxattr(from, nullptr, 0);
    if (needed < 0) return errno;
    names.resize(static_cast<std::size_t>(needed) + 1);
  }
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> value(4096);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    ssize_t n = 0;
    while ((n = ::fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      const ssize_t needed = ::fgetxattr(from, name, nullptr, 0);
      if (needed < 0) return errno;
      value.resize(static_cast<std::size_t>(needed) + 1);
    }
    if (n < 0) return errno;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0) != 0) return errno;
  }
  return 0;
}

bool noTmpFileSupport(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool writeAllAt(int fd, const char* data, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `size` bytes from the start of `from` to the start of `to`. 0 or errno.
int copyContent(int from, int to, off_t size) {
  off_t in = 0;
  off_t out = 0;
  while (in < size) {
    const ssize_t n =
        ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the temporary is shorter than it was
    if (errno == EINTR) continue;
    if (in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      break;  // no kernel copy between these files: by hand below
    }
    return errno;
  }
  char buffer[65536];
  while (in < size) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    if (!writeAllAt(to, buffer, static_cast<std::size_t>(n), in)) return errno;
    in += n;
  }
  return 0;
}

}  // namespace

int NIFEXIF_TakeSystemError() {
  const int e = lastSystemError;
  lastSystemError = 0;
  return e;
}

void NIFEXIF_NoteSystemError(int error) {
  if (error != 0) lastSystemError = error;
}

NIFOutputFile::~NIFOutputFile() { discard(); }

void NIFOutputFile::removeTemporaries() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
}

void NIFOutputFile::installSignalCleanup(void (*first)(int)) {
  firstInHandler = first;
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kEndingSignals) sigaddset(&action.sa_mask, s);
  for (int s : kEndingSignals) ::sigaction(s, &action, nullptr);
}

void NIFOutputFile::holdSignals() {
  if (holdDepth++ > 0) return;
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : kEndingSignals) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &heldBefore);
  holding.fetch_add(1);
}

void NIFOutputFile::releaseSignals() {
  if (holdDepth == 0 || --holdDepth > 0) return;
  holding.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &heldBefore, nullptr);
  if (const int sig = pendingSignal.exchange(0); sig != 0 && holding.load() == 0) ::raise(sig);
}

int NIFOutputFile::openUnnamedTemporary() {
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || !noTmpFileSupport(errno)) return fd;
  std::string name = folder + "/nifexif-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());  // open, nameless: gone when closed
  return fd;
}

int NIFOutputFile::fail(int error) {
  if (error_ == 0) error_ = error;
  NIFEXIF_NoteSystemError(error);
  return error;
}

void NIFOutputFile::useUnnamedTemporaries(bool unnamed) { unnamedTemporaries.store(unnamed); }

int NIFOutputFile::makeTemporaryIn(const std::string& folder, const std::string& base) {
  if (unnamedTemporaries.load()) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    if (!noTmpFileSupport(errno)) return errno;
  }
  // A file system without unnamed files: a hidden name, removed on every way out.
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = hiddenName(folder, base);
    slot_ = registerName(name);
    fd_ = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      named_ = name;
      return 0;
    }
    const int e = errno;
    unregisterName(slot_);
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

int NIFOutputFile::keepOwnerAndMode(const struct stat& original) {
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0) return errno;
  if ((mine.st_uid != original.st_uid || mine.st_gid != original.st_gid) &&
      ::fchown(fd_, original.st_uid, original.st_gid) != 0) {
    return errno;
  }
  // Extended attributes (access control lists among them) after the owner, the mode last: a new
  // owner clears the set-id bits, and the mode sets the list's mask as the original has it.
  if (const int e = copyAttributes(original_, fd_); e != 0) return e;
  if (::fchmod(fd_, original.st_mode & 07777) != 0) return errno;
  return 0;
}

int NIFOutputFile::open(const std::string& path) {
  discard();
  error_ = 0;
  written_ = flushing_ = 0;
  if (path.empty()) return fail(ENOENT);
  if (const int e = resolveLinks(path, target_); e != 0) return fail(e);
  folder_ = folderOf(target_);
  const std::string base = baseOf(target_);
  struct stat st {};
  if (::stat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
    if (const int e = makeTemporaryIn(folder_, base); e != 0) return fail(e);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) {
      const int e = errno;
      discard();
      return fail(e);
    }
    way_ = Way::Replace;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return fail(errno);
    way_ = Way::Stream;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return fail(ENXIO);
  // A file this process may not write is not replaced either.
  original_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (original_ < 0) return fail(errno);
  if (st.st_nlink == 1) {
    const int made = makeTemporaryIn(folder_, base);
    if (made == 0 && keepOwnerAndMode(st) == 0) {
      ::close(original_);
      original_ = -1;
      way_ = Way::Replace;
      return 0;
    }
    if (made != 0 && made != EACCES && made != EPERM && made != EROFS) {
      discard();
      return fail(made);
    }
    // A folder this process may not change, or an owner it cannot give: written back instead.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!named_.empty()) ::unlink(named_.c_str());
    named_.clear();
    unregisterName(slot_);
  }
  fd_ = openUnnamedTemporary();
  if (fd_ < 0) {
    const int e = errno;
    discard();
    return fail(e);
  }
  way_ = Way::WriteBack;
  return 0;
}

bool NIFOutputFile::write(const void* data, std::size_t size) {
  if (fd_ < 0 || error_ != 0) {
    if (error_ == 0) fail(EBADF);
    return false;
  }
  // The write-back of every few megabytes is started as soon as they are in the page cache, so
  // that the final sync waits only for the last ones. A hint: the sync alone makes them durable.
  constexpr off_t kWriteBackPiece = off_t{2} << 20;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n == 0 ? EIO : errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
    written_ += n;
    if (way_ == Way::Replace && durable_ && written_ - flushing_ >= kWriteBackPiece) {
      (void)::sync_file_range(fd_, flushing_, written_ - flushing_, SYNC_FILE_RANGE_WRITE);
      flushing_ = written_;
    }
  }
  return true;
}

int NIFOutputFile::linkInto() {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  bool viaProc = true;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = hiddenName(folder_, baseOf(target_));
    // Registered first: a signal between the link and the rename still removes it.
    slot_ = registerName(name);
    const int linked = viaProc ? ::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW)
                               : ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0) {
      named_ = name;
      return 0;
    }
    const int e = errno;
    unregisterName(slot_);
    if (e == EEXIST) continue;
    if (e == ENOENT && viaProc) {  // no /proc: linking the descriptor itself needs privilege
      viaProc = false;
      continue;
    }
    return e;
  }
  return EEXIST;
}

int NIFOutputFile::writeBack() {
  if (::fsync(fd_) != 0) return errno;
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size < 0) return errno;
  holdSignals();
  int e = 0;
  // The space first: a full disk is found before the original is touched.
  if (::fallocate(original_, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    e = errno;
  }
  if (e == 0) e = copyContent(fd_, original_, size);
  if (e == 0 && ::ftruncate(original_, size) != 0) e = errno;
  if (e == 0 && ::fsync(original_) != 0) e = errno;
  releaseSignals();
  return e;
}

int NIFOutputFile::commit() {
  if (way_ == Way::None) return fail(error_ != 0 ? error_ : EBADF);
  if (error_ != 0) {
    const int e = error_;
    discard();
    return e;
  }
  int e = 0;
  switch (way_) {
    case Way::Stream:
      // Devices and pipes may not sync; what they took is what they got.
      if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) e = errno;
      break;
    case Way::WriteBack:
      e = writeBack();
      break;
    case Way::Replace:
      if (durable_ && ::fsync(fd_) != 0) e = errno;
      if (e == 0 && named_.empty()) e = linkInto();
      if (e == 0 && ::rename(named_.c_str(), target_.c_str()) != 0) {
        e = errno;
        if (e == EBUSY) {
          // The destination is a mount point of its own (a file bound over another): it cannot
          // be replaced, so the finished content is written back into it.
          ::unlink(named_.c_str());
          unregisterName(slot_);
          named_.clear();
          original_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
          e = original_ >= 0 ? writeBack() : errno;
          break;
        }
      }
      if (e == 0) {
        unregisterName(slot_);
        named_.clear();
        const int dir = durable_ ? ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (dir >= 0) {
          ::fsync(dir);
          ::close(dir);
        }
      }
      break;
    case Way::None:
      break;
  }
  if (e == 0) {
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 && way_ == Way::Stream) e = errno;
  }
  if (e != 0) {
    discard();
    return fail(e);
  }
  if (original_ >= 0) ::close(original_);
  original_ = -1;
  way_ = Way::None;
  return 0;
}

void NIFOutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
  unregisterName(slot_);
  if (original_ >= 0) ::close(original_);
  original_ = -1;
  way_ = Way::None;
}
