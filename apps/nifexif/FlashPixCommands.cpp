// The FlashPix commands of nifexif: audio extract|insert|delete, screennail delete, extended
// extract|create. The in-place commands open the file for update; the library rewrites it keeping
// its owner, mode, links and place (NIFOutputFile.h), and a failure leaves it as it was.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Commands.h"
#include "Files.h"
#include "NIFOutputFile.h"
#include "nifexif.h"

namespace {

// The largest picture `extended create` makes.
constexpr uint32_t kExtendedMaxWidth = 640;
constexpr uint32_t kExtendedMaxHeight = 480;
// Applies to the image stored inside the file; the JPEG that runExtendedExtract writes gets its
// quality from compressRgbToJpeg.
constexpr unsigned short kExtendedQuality = 90;
// Audio files larger than this are refused (the audio travels in the JPEG's APP2 segments).
constexpr std::size_t kMaxAudioSize = 64u << 20;

// The library's code and meaning, and the system's reason when a file write behind it failed.
int fail(std::ostream& err, const std::string& path, int code) {
  std::string text = fmt::format("error {}: {}", code, NIFEXIF_ErrorMessage(code));
  // openExif discards any earlier system error before it opens the file, so a reason found here
  // belongs to the current command.
  if (const int system = NIFEXIF_TakeSystemError(); system != 0) {
    text += fmt::format(": {}", std::strerror(system));
  }
  err << fmt::format("nifexif: {}: {}\n", path, text);
  return 1;
}

// For reasons the commands find themselves, where there is no library code to print.
int failWith(std::ostream& err, const std::string& path, const std::string& reason) {
  err << fmt::format("nifexif: {}: {}\n", path, reason);
  return 1;
}

// Prints in the same form as failWith; only the status differs, 3 instead of 1, so a caller can
// tell "nothing there" from a failure.
int nothingToDo(std::ostream& err, const std::string& path, const std::string& reason) {
  err << fmt::format("nifexif: {}: {}\n", path, reason);
  return kFlashPixNothingToDo;
}

// Closes the handle on the early returns. The destructor drops the result of the close, so a
// command that changes the file has to go through closeWritten to learn whether the rewrite
// worked.
struct JpegHandle {
  NIFExifImageHandle h;
  ~JpegHandle() { NIFEXIF_Close(&h, nullptr); }
};

// Opens `path` as an EXIF JPEG (for update when `update`). Returns 0, or prints the reason and
// returns the exit status: a file that is not a JPEG, cannot be written (update), or has no EXIF
// data (`withoutExif` says what that means for the command).
int openExif(const std::string& path, bool update, JpegHandle& j, std::ostream& err,
             const std::string& withoutExif, bool withoutExifIsNothingToDo,
             NIFExifImageInfo* infoOut = nullptr) {
  const std::string reason = checkInput(path, InputKind::Jpeg);
  if (!reason.empty()) return failWith(err, path, reason);
  // Asked before the library opens the file, so that a write-protected image is reported with the
  // system's own text.
  if (update && ::access(path.c_str(), W_OK) != 0) {
    return failWith(err, path, std::strerror(errno));
  }
  (void)NIFEXIF_TakeSystemError();
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  const int rc = NIFEXIF_OpenByFileName(
      path.c_str(), &type, &info, update ? NIFOpenModeReadWrite : NIFOpenModeReadOnly, &j.h);
  if (rc != NIFEXIF_OK) return fail(err, path, rc);
  // Copied before the EXIF test, so the caller has the picture's size and component count even
  // when that test ends the command.
  if (infoOut != nullptr) *infoOut = info;
  // The open call replaces the initial type with what it found. A JPEG without EXIF data opens
  // without error and is turned away here, with the status the command chose: 3 for extract and
  // delete, 1 for insert and create.
  if (type != NIFExifFileTypeExif) {
    return withoutExifIsNothingToDo ? nothingToDo(err, path, withoutExif)
                                    : failWith(err, path, withoutExif);
  }
  return 0;
}

// Closes the handle, which rewrites a changed file. 0, or 1 after printing the library's code.
int closeWritten(JpegHandle& j, const std::string& path, std::ostream& err) {
  // Read while the handle is still open, because the close below ends it. The count is printed
  // only if the close succeeds.
  uint32_t leftOut = 0;
  NIFEXIF_GetUnwritableEntryCount(&j.h, &leftOut);
  // The rewrite happens in this call, so the commands print their success line only after it has
  // returned without error.
  const int rc = NIFEXIF_Close(&j.h, nullptr);
  if (rc != NIFEXIF_OK) return fail(err, path, rc);
  reportLeftOut(path, leftOut, err);
  return 0;
}

bool readWholeFile(const std::string& path, std::string& data, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 when the stream cannot report a position, which the next test catches before
  // the value is cast to an unsigned type.
  const std::streamoff size = in.tellg();
  if (size < 0) {
    reason = "cannot be read";
    return false;
  }
  // Tested before the buffer is allocated. The limit is 64 x 1,048,576 = 67,108,864 bytes, and a
  // file of exactly that size is still accepted.
  if (static_cast<std::size_t>(size) > kMaxAudioSize) {
    reason = fmt::format("larger than {} bytes, not inserted", kMaxAudioSize);
    return false;
  }
  in.seekg(0, std::ios::beg);
  data.assign(static_cast<std::size_t>(size), '\0');
  // Fails when fewer than `size` bytes arrive, for example when the file was shortened after its
  // size was taken.
  if (!in.read(data.data(), size)) {
    reason = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace

int runAudioExtract(const std::string& in, const std::string& out, std::ostream& output,
                    std::ostream& err) {
  // Refused before anything is opened, since the audio would otherwise replace the image it came
  // from. An output that does not exist yet passes.
  if (sameFile(in, out)) return failWith(err, out, "is the input file; nothing written");
  JpegHandle j;
  const int opened = openExif(in, false, j, err, "no audio (no EXIF data), nothing written", true);
  if (opened != 0) return opened;
  unsigned char exists = 0;
  int rc = NIFEXIF_DoesAudioExist(&j.h, &exists);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  if (exists == 0) return nothingToDo(err, in, "no audio, nothing written");
  unsigned long length = 0;
  // The length is needed first to size the buffer that the read below fills.
  rc = NIFEXIF_GetAudioStreamLength(&j.h, &length);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  std::string audio(length, '\0');
  unsigned long read = 0;
  rc = NIFEXIF_ReadAudioStream(&j.h, reinterpret_cast<unsigned char*>(audio.data()), length,
                               &read);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  // The stated length can exceed what is stored. If 1000 bytes are announced and 600 read, the
  // command stops here instead of writing 400 zero bytes at the end of the output.
  if (read != length) {
    return failWith(err, in,
                    fmt::format("the audio holds {} of its {} bytes, nothing written", read,
                                length));
  }
  const std::string reason = writeOutputFile(out, audio);
  if (!reason.empty()) return failWith(err, out, "cannot write: " + reason);
  output << fmt::format("written: {} {} bytes\n", out, length);
  return 0;
}

int runAudioInsert(const std::string& file, const std::string& audioPath, std::ostream& output,
                   std::ostream& err) {
  // The contents of the audio file are not examined; this only makes sure that it is a readable
  // regular file, whose size can be found by seeking.
  const std::string audioReason = checkInput(audioPath, InputKind::Any);
  if (!audioReason.empty()) return failWith(err, audioPath, audioReason);
  if (sameFile(file, audioPath)) {
    return failWith(err, audioPath, "is the image file; nothing inserted");
  }
  // The audio is read and checked in full before the image is opened for update, so a bad audio
  // file ends the command with the image untouched.
  std::string audio;
  std::string reason;
  if (!readWholeFile(audioPath, audio, reason)) return failWith(err, audioPath, reason);
  if (audio.empty()) return failWith(err, audioPath, "is empty; nothing inserted");
  JpegHandle j;
  const int opened =
      openExif(file, true, j, err, "not an EXIF JPEG, which cannot carry audio", false);
  if (opened != 0) return opened;
  unsigned long written = 0;
  const int rc = NIFEXIF_WriteAudioStream(&j.h, reinterpret_cast<unsigned char*>(audio.data()),
                                          audio.size(), &written);
  if (rc != NIFEXIF_OK) return fail(err, file, rc);
  const int closed = closeWritten(j, file, err);
  if (closed != 0) return closed;
  output << fmt::format("written: {} audio {} bytes\n", file, audio.size());
  return 0;
}

namespace {

// Deletes the audio or the screen nail of `file` in place.
int runDelete(const std::string& file, bool audio, std::ostream& output, std::ostream& err) {
  // This word goes into all the messages, so both deletions share one body and differ only in the
  // library calls chosen by `audio`.
  const char* what = audio ? "audio" : "screen nail";
  JpegHandle j;
  const int opened =
      openExif(file, true, j, err, fmt::format("no {} (no EXIF data), nothing to do", what), true);
  if (opened != 0) return opened;
  unsigned char exists = 0;
  int rc = audio ? NIFEXIF_DoesAudioExist(&j.h, &exists)
                 : NIFEXIF_DoesScreenNailExist(&j.h, &exists);
  if (rc != NIFEXIF_OK) return fail(err, file, rc);
  // Having nothing to delete ends with status 3, so status 0 means that something was removed.
  if (exists == 0) return nothingToDo(err, file, fmt::format("no {}, nothing to do", what));
  rc = audio ? NIFEXIF_DeleteAudioStream(&j.h) : NIFEXIF_DeleteScreenNail(&j.h);
  if (rc != NIFEXIF_OK) return fail(err, file, rc);
  const int closed = closeWritten(j, file, err);
  if (closed != 0) return closed;
  output << fmt::format("deleted: {} of {}\n", what, file);
  return 0;
}

}  // namespace

int runAudioDelete(const std::string& file, std::ostream& output, std::ostream& err) {
  return runDelete(file, true, output, err);
}

int runScreenNailDelete(const std::string& file, std::ostream& output, std::ostream& err) {
  return runDelete(file, false, output, err);
}

int runExtendedExtract(const std::string& in, const std::string& out, std::ostream& output,
                       std::ostream& err) {
  if (sameFile(in, out)) return failWith(err, out, "is the input file; nothing written");
  JpegHandle j;
  const int opened =
      openExif(in, false, j, err, "no extended image data (no EXIF data), nothing written", true);
  if (opened != 0) return opened;
  NIFExifImageInfo info;
  unsigned char exists = 0;
  int rc = NIFEXIF_GetExtendedImageDataInfo(&j.h, &info, &exists);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  if (exists == 0) return nothingToDo(err, in, "no extended image data, nothing written");
  // A JPEG stores its width and height in 16 bits each, so 65535 is the largest side that can be
  // written. The test also bounds the buffer allocated below.
  if (info.width == 0 || info.height == 0 || info.width > 65535 || info.height > 65535) {
    return failWith(err, in,
                    fmt::format("the extended image data gives the size {}x{}, nothing written",
                                info.width, info.height));
  }
  // The cast comes first so that the whole product is computed as size_t: 40000 x 40000 x 3 is
  // 4,800,000,000, more than 32 bits hold. A 640 x 480 picture takes 921,600 bytes.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(info.width) * info.height * 3);
  // The descriptor is given the vector's memory, so `pixels` has to outlive it. Rows follow each
  // other without padding: 640 pixels make a row of 1920 bytes.
  NIFImageDesc* desc = getNifImageDesc(info.width, info.height, pixels.data(), 3, 3,
                                       static_cast<long>(info.width) * 3, MyColorRGB, 0);
  if (desc == nullptr) return fail(err, in, NIFEXIF_ERR_GENERAL);
  rc = NIFEXIF_ReadExtendedImageData(&j.h, desc);
  std::string jpeg;
  // Skipped when the read failed. The code is tested only after the release below, so the
  // descriptor is released on both outcomes.
  if (rc == NIFEXIF_OK) rc = compressRgbToJpeg(*desc, info.width, info.height, jpeg);
  releaseNifImageDesc(desc);
  if (rc != NIFEXIF_OK) return fail(err, in, rc);
  // The JPEG is complete in memory by now, so a failed read or compression never reaches the
  // output file.
  const std::string reason = writeOutputFile(out, jpeg);
  if (!reason.empty()) return failWith(err, out, "cannot write: " + reason);
  output << fmt::format("written: {} {}x{}\n", out, info.width, info.height);
  return 0;
}

int runExtendedCreate(const std::string& file, std::ostream& output, std::ostream& err) {
  JpegHandle j;
  NIFExifImageInfo info;
  const int opened =
      openExif(file, true, j, err, "not an EXIF JPEG, which cannot carry extended image data",
               false, &info);
  if (opened != 0) return opened;
  // A zero side would divide to infinity in the scale below, leaving 1.0 as the minimum and asking
  // for a picture one pixel wide or high.
  if (info.width == 0 || info.height == 0) return fail(err, file, NIFEXIF_ERR_GENERAL);
  // The picture fitted into 640 x 480, its proportions kept, never larger than the image.
  const double scale = std::min({1.0, static_cast<double>(kExtendedMaxWidth) / info.width,
                                 static_cast<double>(kExtendedMaxHeight) / info.height});
  // Adding 0.5 before the cast rounds to the nearest pixel. For 4000 x 3000 the scale is 0.16 and
  // the result 640 x 480; for 3000 x 4000 the height decides, with 0.12, giving 360 x 480.
  const auto width = static_cast<unsigned short>(std::max(1.0, info.width * scale + 0.5));
  // The lower bound matters for very flat pictures: 10000 x 5 scales by 0.064 to a height of 0.32,
  // which would round to 0 and is raised to 1.
  const auto height = static_cast<unsigned short>(std::max(1.0, info.height * scale + 0.5));
  const int rc = NIFEXIF_CreateExtendedImageData(&j.h, width, height, kExtendedQuality);
  // The library's general error says little, so an image with, say, 4 components gets a reason
  // that names the cause. Other codes, and general errors for 1 or 3 components, are printed as
  // they are below.
  if (rc == NIFEXIF_ERR_GENERAL && info.numComponents != 1 && info.numComponents != 3) {
    return failWith(err, file,
                    fmt::format("has {} colour components; extended image data is made from "
                                "grey or RGB images only",
                                info.numComponents));
  }
  if (rc != NIFEXIF_OK) return fail(err, file, rc);
  // The close has to come before the check below, which opens the file again by name and must see
  // the rewritten contents.
  const int closed = closeWritten(j, file, err);
  if (closed != 0) return closed;
  // Creation gives no sign of which result a grey image got, so the rewritten file is read back.
  // If it cannot be opened or queried, the ordinary line at the end is printed; the status is 0 in
  // both cases.
  if (info.numComponents == 1) {
    NIFExifImageInfo ext;
    unsigned char exists = 0;
    JpegHandle again;
    NIFExifFileType type = NIFExifFileTypeJPEG;
    NIFExifImageInfo now;
    if (NIFEXIF_OpenByFileName(file.c_str(), &type, &now, NIFOpenModeReadOnly, &again.h) == 0 &&
        NIFEXIF_GetExtendedImageDataInfo(&again.h, &ext, &exists) == 0 && exists == 0) {
      // A grey image without EXIF data is turned into an RGB image instead.
      output << fmt::format("converted: {} to RGB\n", file);
      return 0;
    }
  }
  output << fmt::format("written: {} extended image data {}x{}\n", file, width, height);
  return 0;
}
