#include "Commands.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ExifTagEntry.h"
#include "ExifTagList.h"
#include "Files.h"
#include "NIFOutputFile.h"
#include "TagFormat.h"
#include "nifexif.h"

namespace {

constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagJPEGInterchangeFormat = 513;
constexpr uint16_t kJpegCompression = 6;

// The library's code and meaning, and the system's reason when a file write behind it failed
// ("error 19: general failure (...): No space left on device").
std::string libraryError(int code) {
  std::string text = fmt::format("error {}: {}", code, NIFEXIF_ErrorMessage(code));
  if (const int system = NIFEXIF_TakeSystemError(); system != 0) {
    text += fmt::format(": {}", std::strerror(system));
  }
  return text;
}

int fail(std::ostream& err, const std::string& path, int code) {
  err << fmt::format("nifexif: {}: {}\n", path, libraryError(code));
  return 1;
}

int failWith(std::ostream& err, const std::string& path, const std::string& reason) {
  err << fmt::format("nifexif: {}: {}\n", path, reason);
  return 1;
}

// Prints why `path` cannot be the input and returns true, or returns false when it can.
bool refusedInput(const std::string& path, InputKind kind, std::ostream& err) {
  const std::string reason = checkInput(path, kind);
  if (reason.empty()) return false;
  failWith(err, path, reason);
  return true;
}

// Prints "written: OUT WIDTHxHEIGHT" (the size as the library reads the written JPEG).
// A device or FIFO written is not read back.
void printWritten(const std::string& out, std::ostream& output) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    output << fmt::format("written: {}\n", out);
    return;
  }
  NIFExifImageHandle result;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  if (NIFEXIF_OpenByFileName(out.c_str(), &type, &info, NIFOpenModeReadOnly, &result) == 0) {
    output << fmt::format("written: {} {}x{}\n", out, info.width, info.height);
  } else {
    output << fmt::format("written: {}\n", out);
  }
  NIFEXIF_Close(&result, nullptr);
}

}  // namespace

void reportLeftOut(const std::string& path, uint32_t entries, std::ostream& err) {
  if (entries == 0) return;
  err << fmt::format(
      "nifexif: {}: {} unwritable {} left out (of an unknown type, or in a damaged directory)\n",
      path, entries, entries == 1 ? "entry" : "entries");
}

namespace {

// Closes a handle when it goes out of scope.
struct JpegHandle {
  // The destructor closes this unconditionally, so the handle has to be passed to an open call
  // before the scope can end.
  NIFExifImageHandle h;
  ~JpegHandle() { NIFEXIF_Close(&h, nullptr); }
};
struct TiffHandle {
  NIFExifImageHandle h;
  ~TiffHandle() { NIFEXIFTIFF_Close(&h); }
};

// The opened file's tags (empty for a JPEG without EXIF data) and, when asked for, its FlashPix
// contents-list entries (EXIF JPEGs only).
struct Opened {
  std::string type;  // "jpeg", "exif", "tiff"
  // For a TIFF only width, height and numComponents are filled in, from its tags; for a JPEG the
  // library fills the record.
  NIFExifImageInfo info;
  short orientation = 0;
  ExifTagList tags;
  std::vector<NIFFlashPixEntry> flashPix;
};

int readFlashPix(NIFExifImageHandle& handle, std::vector<NIFFlashPixEntry>& out) {
  uint32_t count = 0;
  int rc = NIFEXIF_GetFlashPixEntryCount(&handle, &count);
  if (rc != 0) return rc;
  // Sized before reading, so after a failure part of the entries are unread. The caller must drop
  // the list when the result is not 0.
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    rc = NIFEXIF_GetFlashPixEntry(&handle, i, &out[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int open(const std::string& path, bool withFlashPix, Opened& o) {
  // The content decides, not the file's extension, since the two formats are opened by different
  // library calls.
  if (hasTiffHeader(path)) {
    TiffHandle t;
    bool hasExif = false;
    int rc = NIFEXIFTIFF_OpenByFileName(path.c_str(), hasExif, &t.h);
    if (rc != 0) return rc;
    o.type = "tiff";
    rc = NIFEXIFTIFF_GetTagList(&t.h, &o.tags);
    if (rc != 0) return rc;
    const ExifTagEntry* w = o.tags.findTagEntry(kTagImageWidth, ExifTagLocationIFD0);
    const ExifTagEntry* hgt = o.tags.findTagEntry(kTagImageLength, ExifTagLocationIFD0);
    const ExifTagEntry* spp = o.tags.findTagEntry(kTagSamplesPerPixel, ExifTagLocationIFD0);
    const ExifTagEntry* ori = o.tags.findTagEntry(kTagOrientation, ExifTagLocationIFD0);
    // A missing size is shown as 0. The other two fall back to 1, the defaults of the TIFF
    // standard: one sample per pixel and an upright picture.
    o.info.width = w ? static_cast<uint32_t>(w->integerAt(0)) : 0;
    o.info.height = hgt ? static_cast<uint32_t>(hgt->integerAt(0)) : 0;
    o.info.numComponents = spp ? static_cast<uint16_t>(spp->integerAt(0)) : 1;
    o.orientation = ori ? static_cast<short>(ori->integerAt(0)) : 1;
    return 0;
  }
  JpegHandle j;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  int rc = NIFEXIF_OpenByFileName(path.c_str(), &type, &o.info, NIFOpenModeReadOnly, &j.h);
  if (rc != 0) return rc;
  // `type` goes in as plain JPEG and is read again after the call, which changes it when the file
  // holds EXIF data.
  o.type = type == NIFExifFileTypeExif ? "exif" : "jpeg";
  rc = NIFEXIF_GetRotation(&j.h, o.orientation);
  if (rc != 0) return rc;
  if (type == NIFExifFileTypeExif) {
    rc = NIFEXIF_GetTagList(&j.h, &o.tags);
    if (rc != 0) return rc;
    // Asked for by runInfo only, so a contents list that cannot be read does not keep runTags from
    // listing the tags.
    if (withFlashPix) {
      rc = readFlashPix(j.h, o.flashPix);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

std::string thumbnailKind(const ExifTagList& tags) {
  bool any = false;
  for (const ExifTagEntry* e = tags.getFirstTagEntry(); e != nullptr; e = tags.getNextTagEntry(e)) {
    // One tag in IFD1 is enough to count as a thumbnail. The answer comes from the tags alone; no
    // thumbnail data is read.
    if (e->location == ExifTagLocationIFD1) any = true;
  }
  if (!any) return "none";
  const ExifTagEntry* c = tags.findTagEntry(kTagCompression, ExifTagLocationIFD1);
  // Either sign is enough: the tag that points to JPEG data, or compression 6. An IFD1 with
  // neither, even one without a compression tag, is reported as uncompressed.
  if (tags.findTagEntry(kTagJPEGInterchangeFormat, ExifTagLocationIFD1) != nullptr ||
      (c != nullptr && c->integerAt(0) == kJpegCompression)) {
    return "jpeg";
  }
  return "uncompressed";
}

// Escapes a FlashPix entry name for printing (it may start with a control character).
std::string printable(const std::string& name) {
  std::string out;
  // Unsigned, so that bytes above 0x7F compare and print as 80 to ff. A name made of byte 05 and
  // "Sum" prints as \x05Sum; quote and backslash are escaped too, because the name is printed
  // between quotes.
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void printFlashPix(const std::vector<NIFFlashPixEntry>& entries, std::ostream& out) {
  out << fmt::format("flashpix_entries: {}\n", entries.size());
  for (const NIFFlashPixEntry& e : entries) {
    // The length is passed along, so a zero byte inside the name does not cut it short.
    const std::string name = printable(std::string(e.name, e.nameLength));
    if (e.isStorage != 0) {
      out << fmt::format("flashpix_entry: {} storage \"{}\"\n", e.index, name);
    } else {
      out << fmt::format("flashpix_entry: {} stream \"{}\" {} bytes\n", e.index, name, e.size);
    }
  }
}

}  // namespace

int runInfo(const std::string& path, std::ostream& out, std::ostream& err) {
  if (refusedInput(path, InputKind::JpegOrTiff, err)) return 1;
  Opened o;
  const int rc = open(path, true, o);
  if (rc != 0) return fail(err, path, rc);
  out << fmt::format("type: {}\n", o.type);
  out << fmt::format("width: {}\n", o.info.width);
  out << fmt::format("height: {}\n", o.info.height);
  out << fmt::format("components: {}\n", o.info.numComponents);
  out << fmt::format("orientation: {}\n", o.orientation);
  out << fmt::format("thumbnail: {}\n", thumbnailKind(o.tags));
  // An EXIF file without entries still gets the line "flashpix_entries: 0"; the other types get no
  // such line.
  if (o.type == "exif") printFlashPix(o.flashPix, out);
  return 0;
}

namespace {

// Appends the tag lines of `path` to `text`; 0, or 1 after printing the reason to err.
int appendTags(const std::string& path, std::string& text, std::ostream& err) {
  if (refusedInput(path, InputKind::JpegOrTiff, err)) return 1;
  Opened o;
  const int rc = open(path, false, o);
  if (rc != 0) return fail(err, path, rc);
  for (const ExifTagEntry* e : printingOrder(o.tags)) appendTagLine(*e, text);
  return 0;
}

// Output held back before it is written in one piece: many files' lines make few writes.
constexpr std::size_t kTagsWriteSize = 256 * 1024;

// Writes `text` out and empties it; false, after printing why to err, when it could not be
// written (a full disk): a listing cut short must not end as a success.
bool writeTags(std::string& text, std::ostream& out, std::ostream& err) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  text.clear();
  if (out) return true;
  const int reason = errno;
  err << fmt::format("nifexif: cannot write the tags{}{}\n", reason != 0 ? ": " : "",
                     reason != 0 ? std::strerror(reason) : "");
  return false;
}

}  // namespace

int runTags(const std::string& path, std::ostream& out, std::ostream& err) {
  std::string text;
  const int rc = appendTags(path, text, err);
  if (!writeTags(text, out, err)) return 1;
  return rc;
}

int runTagsOfFiles(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err) {
  if (paths.size() == 1) return runTags(paths[0], out, err);
  int status = 0;
  std::string text;
  text.reserve(kTagsWriteSize + 64 * 1024);
  std::ostringstream reason;
  for (const std::string& path : paths) {
    const std::size_t heading = text.size();
    text += tagsHeading(path);
    text.push_back('\n');
    // a file that cannot be read has no heading; what came before is written first, so that a
    // terminal shows the error where the file would have been listed
    if (appendTags(path, text, reason) != 0) {
      text.resize(heading);
      if (!writeTags(text, out, err)) return 1;
      err << reason.str();
      err.flush();
      reason.str("");
      status = 1;
    } else if (text.size() >= kTagsWriteSize && !writeTags(text, out, err)) {
      return 1;
    }
  }
  return writeTags(text, out, err) ? status : 1;
}

int runRotate(const std::string& in, const std::string& out, int rotation, bool trim,
              std::ostream& output, std::ostream& err) {
  if (refusedInput(in, InputKind::Jpeg, err)) return 1;
  if (sameFile(in, out)) return failWith(err, out, "is the input file; nothing written");
  (void)NIFEXIF_TakeSystemError();
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int code = NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
  uint32_t leftOut = 0;
  if (code == NIFEXIF_OK) {
    if (type == NIFExifFileTypeExif) NIFEXIF_GetUnwritableEntryCount(&handle, &leftOut);
    code = NIFEXIF_RotateToFile(&handle, rotation, out.c_str(), trim, nullptr);
  }
  unsigned long warnings = 0;
  if (code == NIFEXIF_OK && NIFEXIF_GetRotationWarnings(&handle, &warnings) != NIFEXIF_OK) {
    warnings = 0;
  }
  NIFEXIF_Close(&handle, nullptr);
  if (code == NIFEXIF_ERR_NO_TRANSFORM) {
    err << fmt::format("nifexif: {}: nothing to do (error {}: {})\n", in, code,
                       NIFEXIF_ErrorMessage(code));
    return kRotateNothingToDo;
  }
  if (code != NIFEXIF_OK) return fail(err, in, code);
  reportLeftOut(in, leftOut, err);
  printWritten(out, output);
  if (warnings != 0) {
    err << fmt::format("nifexif: {}: damaged source: {} corrupt-data warning{}, the copy has the "
                       "damaged blocks as the decoder read them\n",
                       in, warnings, warnings == 1 ? "" : "s");
    return kRotateDamagedSource;
  }
  return 0;
}

namespace {

struct DescOwner {
  NIFImageDesc* desc = nullptr;
  ~DescOwner() { releaseNifImageDesc(desc); }
};

}  // namespace

int compressRgbToJpeg(NIFImageDesc& desc, uint32_t width, uint32_t height, std::string& jpeg) {
  // Widened before multiplying, as the product of two 32-bit sizes could wrap.
  const std::size_t raw = static_cast<std::size_t>(width) * height * 3;
  // The encoder writes into this fixed block. For 160x120 the raw size is 57600 and the block
  // 180736 bytes; the constant part leaves room for the headers of tiny pictures, which can
  // outweigh their pixels.
  std::string buffer(raw * 2 + 65536, '\0');
  NIFExifImageInfo info;
  info.width = width;
  info.height = height;
  info.numComponents = 3;
  NIFExifImageHandle encoder;
  int rc = NIFEXIF_CreateInMemory(buffer.data(), buffer.size(), NIFExifFileTypeJPEG, &info,
                                  &encoder, 1, 0, 0, 0);
  if (rc == NIFEXIF_OK) rc = NIFEXIF_SetJPEGQuality(&encoder, 90);
  // The codec takes the lines from the descriptor's first line on each call.
  NIFImageDesc rest = desc;
  uint32_t done = 0;
  while (rc == NIFEXIF_OK && done < height) {
    unsigned short written = 0;
    unsigned short next = 0;
    rc = NIFEXIF_WriteScanLines(&encoder, &rest, static_cast<unsigned short>(height - done),
                                &written, &next);
    // A call that succeeds without taking a line would repeat for ever, so it is turned into an
    // error.
    if (rc == NIFEXIF_OK && written == 0) rc = NIFEXIF_ERR_GENERAL;
    done += written;
    for (uint32_t c = 0; c < rest.numberOfChannels; ++c) {
      // Moves each channel's start past the lines already taken: with a stride of 480, 16 written
      // lines advance it by 7680.
      rest.channels[c].firstSample += static_cast<std::ptrdiff_t>(written) * rest.channels[c].lineStride;
    }
  }
  unsigned long size = 0;
  // Closing reports the final size, and it is done after a failed write as well, to release the
  // encoder. The write error is returned first, being the earlier one.
  const int closed = NIFEXIF_Close(&encoder, &size);
  if (rc != NIFEXIF_OK) return rc;
  if (closed != NIFEXIF_OK) return closed;
  // A size beyond the block would make the resize below append zero bytes instead of trimming.
  // `jpeg` is assigned only after this test, so a failure leaves it as it was.
  if (size == 0 || size > buffer.size()) return NIFEXIF_ERR_GENERAL;
  buffer.resize(size);
  jpeg = std::move(buffer);
  return NIFEXIF_OK;
}

namespace {

// The thumbnail of the opened EXIF image as a JPEG: a JPEG thumbnail's bytes as stored, an
// uncompressed one decoded and compressed.
int thumbnailAsJpeg(NIFExifImageHandle& handle, bool compressed, unsigned long size,
                    std::string& jpeg) {
  if (compressed) {
    // `size` comes from the caller's thumbnail query; the stored bytes are passed on without
    // decoding, so no quality is lost.
    std::string bytes(size, '\0');
    const int rc = NIFEXIF_ReadRawAPP1Thumbnail(
        &handle, reinterpret_cast<unsigned char*>(bytes.data()), size);
    if (rc != NIFEXIF_OK) return rc;
    jpeg = std::move(bytes);
    return NIFEXIF_OK;
  }
  unsigned long width = 0;
  unsigned long height = 0;
  // This call comes first because it reports the dimensions from which the pixel buffer is sized.
  int rc = NIFEXIF_SetThumbnailReadScaling(&handle, 1, &width, &height, 0);
  if (rc != NIFEXIF_OK) return rc;
  if (width == 0 || height == 0) return NIFEXIF_ERR_GENERAL;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  // Declared after the pixels, so the descriptor is released while the memory it describes still
  // exists.
  DescOwner owner{getNifImageDesc(width, height, pixels.data(), 3, 3,
                                  static_cast<long>(width * 3), MyColorRGB, 0)};
  if (owner.desc == nullptr) return NIFEXIF_ERR_GENERAL;
  rc = NIFEXIF_ReadAPP1Thumbnail(&handle, owner.desc);
  if (rc != NIFEXIF_OK) return rc;
  return compressRgbToJpeg(*owner.desc, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     jpeg);
}

}  // namespace

int runThumbnail(const std::string& in, const std::string& out, std::ostream& output,
                 std::ostream& err) {
  if (refusedInput(in, InputKind::Jpeg, err)) return 1;
  if (sameFile(in, out)) return failWith(err, out, "is the input file; nothing written");
  JpegHandle j;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int rc = NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &j.h);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  if (type != NIFExifFileTypeExif) {
    err << fmt::format("nifexif: {}: no thumbnail (no EXIF data), nothing written\n", in);
    return kNoThumbnail;
  }
  NIFExifImageInfo thumb;
  unsigned char exists = 0;
  unsigned char compressed = 0;
  unsigned long size = 0;
  rc = NIFEXIF_GetAPP1ThumbnailInfo(&j.h, &thumb, &exists, &compressed, &size);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  if (exists == 0) {
    err << fmt::format("nifexif: {}: no thumbnail, nothing written\n", in);
    return kNoThumbnail;
  }
  std::string jpeg;
  rc = thumbnailAsJpeg(j.h, compressed != 0, size, jpeg);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  const std::string reason = writeOutputFile(out, jpeg);
  if (!reason.empty()) return failWith(err, out, "cannot write: " + reason);
  printWritten(out, output);
  return 0;
}

namespace {

struct Pipe {
  // -1 marks an end that is closed or was never opened. closeEnd resets it, so the destructor does
  // not close the same number again, which might by then belong to another file.
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// The converter now running (0 when none), for forwardSignalToConverter.
std::atomic<pid_t> runningConverter{0};

// Starts `converter` with `argv`, its standard error on `errFd`. In the child: the converter is
// ended (SIGTERM) when this process dies, however it dies, and not started at all when it died
// already. The pid, or -1 with the reason in `error`.
pid_t startConverter(const std::string& converter, std::vector<char*>& argv, int errFd,
                     int& error) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(status[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    ::dup2(errFd, STDERR_FILENO);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(converter.c_str(), argv.data());
    const int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(status[1]);
  if (pid < 0) {
    error = errno;
    ::close(status[0]);
    return -1;
  }
  runningConverter.store(pid);
  int e = 0;
  ssize_t n = 0;
  while ((n = ::read(status[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {  // the program could not be started
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    runningConverter.store(0);
    error = e;
    return -1;
  }
  return pid;
}

}  // namespace

int runConvert(const std::string& in, const std::string& out, const std::string& converter,
               std::ostream& output, std::ostream& err) {
  if (refusedInput(in, InputKind::Any, err)) return 1;
  // The converter's standard error comes back through a pipe, to be printed as our own.
  Pipe pipe;
  if (::pipe2(pipe.fds, O_CLOEXEC) != 0) {
    return failWith(err, in, fmt::format("cannot start the converter: {}", std::strerror(errno)));
  }
  std::vector<char*> argv = {const_cast<char*>(converter.c_str()), const_cast<char*>(in.c_str()),
                             const_cast<char*>(out.c_str()), nullptr};
  int spawnError = 0;
  const pid_t pid = startConverter(converter, argv, pipe.fds[1], spawnError);
  if (pid < 0) {
    return failWith(err, in,
                    fmt::format("cannot start the converter {}: {}", converter,
                                std::strerror(spawnError)));
  }
  pipe.closeEnd(1);
  // Keep the first lines; read on to the end so that the converter never blocks on a full pipe.
  constexpr std::size_t kKeep = 4096;
  std::string said;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < kKeep) said.append(buf, std::min<std::size_t>(n, kKeep - said.size()));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      runningConverter.store(0);
      return failWith(err, in, fmt::format("waiting for the converter: {}", std::strerror(errno)));
    }
  }
  runningConverter.store(0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    printWritten(out, output);
    return 0;
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (WIFSIGNALED(status)) {
    return failWith(err, in, fmt::format("the converter {} ended by signal {} ({})", converter,
                                         WTERMSIG(status), strsignal(WTERMSIG(status))));
  }
  if (said.empty()) said = fmt::format("the converter failed (status {})", WEXITSTATUS(status));
  std::string line;
  for (char c : said) line += c == '\n' ? ' ' : c;
  // The converter's reasons often name the source already.
  if (line.compare(0, in.size() + 2, in + ": ") == 0) {
    err << fmt::format("nifexif: {}\n", line);
    return 1;
  }
  return failWith(err, in, line);
}

std::string converterBesideProgram() {
  char self[4096];
  // readlink adds no terminating zero, so its result is used as the length of the text.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(self, static_cast<std::size_t>(n));
    const auto slash = dir.find_last_of('/');
    // "/usr/bin/nifexif" gives "/usr/bin". For a program directly in the root folder the slash is
    // at 0 and is kept, as the result would otherwise be empty. If the link cannot be read, the
    // current folder is used.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
  }
  return dir + "/" + std::string(kConverterName);
}

void forwardSignalToConverter(int signal) {
  const pid_t pid = runningConverter.load();
  if (pid > 0) ::kill(pid, signal);
}
