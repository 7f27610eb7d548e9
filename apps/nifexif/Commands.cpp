#include "Commands.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ExifTagEntry.h"
#include "ExifTagList.h"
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

int fail(std::ostream& err, const std::string& path, int code) {
  err << fmt::format("nifexif: {}: error {}: {}\n", path, code, NIFEXIF_ErrorMessage(code));
  return 1;
}

bool isTiff(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  if (!in.read(head, 4)) return false;
  return (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42);
}

// Closes a handle when it goes out of scope.
struct JpegHandle {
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
  NIFExifImageInfo info;
  short orientation = 0;
  ExifTagList tags;
  std::vector<NIFFlashPixEntry> flashPix;
};

int readFlashPix(NIFExifImageHandle& handle, std::vector<NIFFlashPixEntry>& out) {
  uint32_t count = 0;
  int rc = NIFEXIF_GetFlashPixEntryCount(&handle, &count);
  if (rc != 0) return rc;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    rc = NIFEXIF_GetFlashPixEntry(&handle, i, &out[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int open(const std::string& path, bool withFlashPix, Opened& o) {
  if (isTiff(path)) {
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
  o.type = type == NIFExifFileTypeExif ? "exif" : "jpeg";
  rc = NIFEXIF_GetRotation(&j.h, o.orientation);
  if (rc != 0) return rc;
  if (type == NIFExifFileTypeExif) {
    rc = NIFEXIF_GetTagList(&j.h, &o.tags);
    if (rc != 0) return rc;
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
    if (e->location == ExifTagLocationIFD1) any = true;
  }
  if (!any) return "none";
  const ExifTagEntry* c = tags.findTagEntry(kTagCompression, ExifTagLocationIFD1);
  if (tags.findTagEntry(kTagJPEGInterchangeFormat, ExifTagLocationIFD1) != nullptr ||
      (c != nullptr && c->integerAt(0) == kJpegCompression)) {
    return "jpeg";
  }
  return "uncompressed";
}

// Escapes a FlashPix entry name for printing (it may start with a control character).
std::string printable(const std::string& name) {
  std::string out;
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
  Opened o;
  const int rc = open(path, true, o);
  if (rc != 0) return fail(err, path, rc);
  out << fmt::format("type: {}\n", o.type);
  out << fmt::format("width: {}\n", o.info.width);
  out << fmt::format("height: {}\n", o.info.height);
  out << fmt::format("components: {}\n", o.info.numComponents);
  out << fmt::format("orientation: {}\n", o.orientation);
  out << fmt::format("thumbnail: {}\n", thumbnailKind(o.tags));
  if (o.type == "exif") printFlashPix(o.flashPix, out);
  return 0;
}

int runTags(const std::string& path, std::ostream& out, std::ostream& err) {
  Opened o;
  const int rc = open(path, false, o);
  if (rc != 0) return fail(err, path, rc);
  std::string text;
  for (const ExifTagEntry* e : printingOrder(o.tags)) {
    text += formatTagLine(*e);
    text.push_back('\n');
  }
  out << text;
  return 0;
}

int runRotate(const std::string& in, const std::string& out, int rotation, bool trim,
              std::ostream& output, std::ostream& err) {
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  int code = NIFEXIF_OpenByFileName(in.c_str(), &type, &info, NIFOpenModeReadOnly, &handle);
  if (code == NIFEXIF_OK) {
    code = NIFEXIF_RotateToFile(&handle, rotation, out.c_str(), trim, nullptr);
  }
  NIFEXIF_Close(&handle, nullptr);
  if (code == NIFEXIF_ERR_NO_TRANSFORM) {
    err << fmt::format("nifexif: {}: nothing to do (error {}: {})\n", in, code,
                       NIFEXIF_ErrorMessage(code));
    return kRotateNothingToDo;
  }
  if (code != NIFEXIF_OK) {
    err << fmt::format("nifexif: {}: error {}: {}\n", in, code, NIFEXIF_ErrorMessage(code));
    return 1;
  }
  NIFExifImageHandle result;
  NIFExifImageInfo turned;
  if (NIFEXIF_OpenByFileName(out.c_str(), &type, &turned, NIFOpenModeReadOnly, &result) == 0) {
    output << fmt::format("written: {} {}x{}\n", out, turned.width, turned.height);
  } else {
    output << fmt::format("written: {}\n", out);
  }
  NIFEXIF_Close(&result, nullptr);
  return 0;
}
