// AtomicOutput - the rotation's output file: the transform's bytes go to a NIFOutputFile, which
// puts them in place when complete (replaced atomically, written back into a file with other
// links or in a folder that cannot change, or streamed to a device or FIFO; NIFOutputFile.h).
// Nothing is left behind unless committed. The reason of a failure is kept for
// NIFEXIF_TakeSystemError.
#ifndef IMAGE_LIBRARY_ATOMIC_OUTPUT_H
#define IMAGE_LIBRARY_ATOMIC_OUTPUT_H

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "NIFOutputFile.h"
#include "nifexif.h"

class AtomicOutput {
 public:
  // 4002 when the output cannot be made where `path` names it, or when it would be the file
  // `source` (under any name): the rotation never changes its source.
  int open(const char* path, const std::string& source) {
    struct stat out {};
    struct stat in {};
    if (!source.empty() && ::stat(path, &out) == 0 && ::stat(source.c_str(), &in) == 0 &&
        out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
      NIFEXIF_NoteSystemError(EEXIST);
      return NIFEXIF_ERR_OUTPUT_CREATE;
    }
    return file_.open(path) == 0 ? NIFEXIF_OK : NIFEXIF_ERR_OUTPUT_CREATE;
  }
  // false: the file is put in place unsynced (NIFOutputFile::setDurable).
  void setDurable(bool durable) { file_.setDurable(durable); }
  bool append(const uint8_t* data, std::size_t size) { return file_.write(data, size); }
  static bool sink(void* self, const uint8_t* data, std::size_t size) {
    return static_cast<AtomicOutput*>(self)->append(data, size);
  }
  // Puts the file in place; 19 on any failure (the destination then as it was).
  int commit() { return file_.commit() == 0 ? NIFEXIF_OK : NIFEXIF_ERR_GENERAL; }

 private:
  NIFOutputFile file_;
};

#endif  // IMAGE_LIBRARY_ATOMIC_OUTPUT_H
