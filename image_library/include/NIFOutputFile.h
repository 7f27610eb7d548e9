// NIFOutputFile.h - how the library (and the programs over it) write a file so that the
// destination keeps what the file system holds, and what they tell about a failed write.
//
// open(path) looks at what the path names and picks one of three ways:
// - Replace: a new file, or an existing regular file with one link in a folder this process may
//   change. The content goes to a temporary in the destination's folder - unnamed (O_TMPFILE)
//   where the file system allows it, else a hidden named one - which gets the original's owner,
//   group, extended attributes (access control lists too) and permission bits, is synced and
//   renamed over the destination (atomic).
// - WriteBack: an existing regular file with more than one link, in a folder this process may not
//   change, or whose owner, group or extended attributes this process cannot give to a new file;
//   also one found at commit() to be a mount point of its own (a bind-mounted file).
//   The content goes to an unnamed temporary under $TMPDIR (else /tmp); commit() reserves the
//   space in the original, copies the finished, synced content over it, cuts it to the new
//   length and syncs it. That copy is the one step that is not atomic: a failure or a kill -9
//   during it leaves the original damaged (SIGINT, SIGTERM, SIGHUP and SIGQUIT are held back
//   while it runs).
// - Stream: a character or block device or a FIFO is opened and written as such (a FIFO waits
//   for its reader); it is never replaced by a file.
// A symbolic link is followed to the file it names (through any chain of links), which is the one
// written; the link stays. A folder, a socket, an existing file this process may not write, and
// a dangling link whose target folder is missing are refused with the system's reason.
//
// Temporaries never outlive the process: unnamed ones disappear with it whatever ends it; the
// named ones (file systems without O_TMPFILE) are removed by the destructor, by discard(), and by
// removeTemporaries(), which signal handlers call.
//
// Threading: an object is used from one thread at a time; removeTemporaries may run in a signal
// handler at any point.
#ifndef NIF_OUTPUT_FILE_H
#define NIF_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

class NIFOutputFile {
 public:
  enum class Way { None, Replace, WriteBack, Stream };

  NIFOutputFile() = default;
  NIFOutputFile(const NIFOutputFile&) = delete;
  NIFOutputFile& operator=(const NIFOutputFile&) = delete;
  // Discards an output that was not committed: the destination stays as it was.
  ~NIFOutputFile();

  // Prepares the output for `path`. 0, or the errno value that stops it (also kept in error()).
  int open(const std::string& path);
  // Appends `size` bytes. False after any failure (error() tells why; later writes do nothing).
  bool write(const void* data, std::size_t size);
  // Puts the content in place as open() chose. 0, or the errno value; on failure the destination
  // is as it was, except after a failure inside the write-back copy (see above).
  int commit();
  // Drops the content; the destination is as it was.
  void discard();
  // With false (before commit()), a Replace commit renames the temporary into place without
  // syncing it or its folder first: still atomic for other processes, but after a system crash the
  // destination may be empty or partial. Only for working copies that a crash makes worthless
  // anyway; the other ways always sync (they write into an existing file or device). Default true.
  void setDurable(bool durable) { durable_ = durable; }

  // The descriptor the content goes to (for writers that need one), -1 when not open. Bytes
  // written to it directly count like write()'s.
  int fd() const { return fd_; }
  Way way() const { return way_; }
  int error() const { return error_; }
  // The file the content goes to (the target of a link), once open.
  const std::string& destination() const { return target_; }

  // Removes the named temporaries of every output not yet committed. Async-signal-safe.
  static void removeTemporaries() noexcept;
  // Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporaries and then end the process as
  // the signal does by default; one arriving during a write-back copy (in any thread) waits for
  // its end. `first`, when given, runs first in the handler (it must be async-signal-safe).
  static void installSignalCleanup(void (*first)(int signal) = nullptr);
  // Holds back or lets through those signals (calls nest); a held one is delivered on release.
  static void holdSignals();
  static void releaseSignals();
  // With false, temporaries beside the destination are hidden named files even where the file
  // system offers unnamed ones (as on file systems without O_TMPFILE). Process-wide; default true.
  static void useUnnamedTemporaries(bool unnamed);
  // Opens an unnamed temporary file for reading and writing under $TMPDIR (else /tmp): nothing
  // of it stays on disk once it is closed, however the process ends. -1 with errno set on failure.
  static int openUnnamedTemporary();

 private:
  int fail(int error);
  int makeTemporaryIn(const std::string& folder, const std::string& base);
  int keepOwnerAndMode(const struct stat& original);
  int linkInto();
  int writeBack();

  Way way_ = Way::None;
  std::string target_;
  std::string folder_;
  std::string named_;  // the temporary's name when it has one
  int slot_ = -1;      // its entry in the table removeTemporaries() walks
  int fd_ = -1;
  int original_ = -1;  // the destination opened for writing (WriteBack)
  int error_ = 0;
  bool durable_ = true;
  off_t written_ = 0;
  off_t flushing_ = 0;
};

// The errno value behind the latest failed file write or creation of the library's handle
// functions on this thread (a full disk behind error 19, for instance), 0 when there is none; the
// value is cleared as it is taken.
int NIFEXIF_TakeSystemError();
// Records `error` (an errno value) for NIFEXIF_TakeSystemError; 0 leaves the record as it is.
void NIFEXIF_NoteSystemError(int error);

#endif  // NIF_OUTPUT_FILE_H
