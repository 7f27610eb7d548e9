// The folder one export writes its converted and turned copies to. Every export of the user gets a
// folder of its own inside the shared working folder (kOVWorkingFolderName in the temporary
// folder), so that two exports, in one process or in two, never remove each other's copies.
//
// An export holds an exclusive lock (flock) on the file ".lock" inside its folder for as long as it
// has the folder; the lock goes with the process, so the folder of an export that was killed is
// one whose lock can be taken. Making a folder removes such folders first. Every change to the
// shared folder's top level (making, removing stale folders, removing a folder and the shared
// folder itself once it is empty) happens under a lock on the shared folder's own ".lock", so no
// export ever sees another's folder before its lock is taken.
//
// Threading: one object is used by one thread; objects of several threads or processes may work
// on the same shared folder at once.
#pragma once

#include <memory>
#include <string>

#include "Platform/Status.h"

class OVWorkingFolder {
 public:
  // Makes a new folder (mode 0700, named like mkdtemp) for one export in `shared`, which is made
  // with mode 0700 when missing and must be a folder of this user, not a link. The folders there
  // whose export has gone are removed first; those of running exports are left alone. Fails with
  // the reason (nothing is left behind then).
  static Platform::Result<std::unique_ptr<OVWorkingFolder>> create(const std::string& shared);

  // Removes the folder (remove()).
  ~OVWorkingFolder();
  OVWorkingFolder(const OVWorkingFolder&) = delete;
  OVWorkingFolder& operator=(const OVWorkingFolder&) = delete;

  // Removes the folder with its contents and gives up its lock; the shared folder goes too when
  // nothing of another export is left in it. Failures are logged. Later calls do nothing.
  void remove();

  // The folder's path; empty after remove().
  const std::string& path() const { return path_; }

 private:
  OVWorkingFolder(std::string shared, std::string path, int lock);

  std::string shared_;
  std::string path_;
  int lock_ = -1;  // the open ".lock" inside path_, locked
};
