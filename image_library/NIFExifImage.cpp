// NIFExifImage.cpp - the EXIF image: opening in read and update modes, creation, and the tag
// operations. The writing side is in NIFExifImageWrite.cpp.
#include "NIFExifImage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ExifAPP1Writer.h"
#include "Ownership.h"

// The constructor reports through error alone: each failure stores a code and returns early, so
// the object exists but callers must check error before using it. Create mode prepares outputs and
// default tag lists, while the other modes parse an existing stream, take the dimensions from its
// frame header and finish by attaching the APP2 manager.
NIFExifImage::NIFExifImage(const char* path, char* memBlock, unsigned long memBlockSize,
                           NIFExifFileMode mode, NIFExifImageInfo* info, int& error,
                           unsigned char /*notUsed*/, unsigned char jfif,
                           unsigned char direct, const char* markerSource,
                           unsigned char app2, unsigned char twoByOne)
    : NIFJPEGImage(mode, markerSource, twoByOne),
      directCompression(direct),
      writeJfif(jfif),
      app2Enabled(app2) {
  error = NIFEXIF_OK;
  isFile = 1;
  if (memBlock != nullptr) {
    // A path and a memory block exclude each other, and the size must fit the 32-bit memSize, so a
    // larger block is refused rather than cut short by the cast below.
    if (path != nullptr || memBlockSize == 0 || memBlockSize > UINT32_MAX) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    isFile = 0;
    // Only the pointer is stored here, with no copy made, so the caller's block must stay valid
    // for as long as memBuffer is used.
    memBuffer = reinterpret_cast<unsigned char*>(memBlock);
    memSize = static_cast<uint32_t>(memBlockSize);
  } else if (path == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }

  if (mode == NIFExifFileModeCreate) {
    if (info == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    if (isFile != 0) {
      output = tryMake<NIFOutputFile>();
      if (!output || output->open(path) != 0) {
        output.reset();
        error = NIFEXIF_ERR_GENERAL;
        return;
      }
      // The stdio stream gets its own duplicate descriptor, so closing the stream does not close
      // the one that output holds. Both still share one file position, as duplicated descriptors
      // do.
      const int fd = ::dup(output->fd());
      outputFile.reset(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
      if (!outputFile) {
        // When fdopen fails it does not take over the descriptor, so the duplicate has to be
        // closed by hand. A negative fd means dup itself failed and there is nothing to close.
        if (fd >= 0) ::close(fd);
        output.reset();
        error = NIFEXIF_ERR_GENERAL;
        return;
      }
    }
    width = info->width;
    height = info->height;
    numComponents = info->numComponents;
    // Without direct compression the image data needs a temporary file; with it, imageDataFile
    // stays null.
    if (directCompression == 0) {
      imageDataFile = tryMake<ExifBaseFile>();
      if (!imageDataFile || !imageDataFile->ExifOpenAsTempFile()) {
        imageDataFile.reset();
        error = NIFEXIF_ERR_GENERAL;
        return;
      }
    }
    ifd0List = std::make_unique<ExifTagList>();
    exifList = std::make_unique<ExifTagList>();
    interopList = std::make_unique<ExifTagList>();
    // Needs width and height, so it must come after they are copied from info.
    setExifDefaultTags(*ifd0List, *exifList, *interopList, width, height);
    app1Changed = 1;
    error = app2Manager.Attach(this, NIFAPP2ModeNew);
    return;
  }

  // Only update mode passes 1 to the file open; a memory block is opened the same way for reading
  // and for updating.
  const int opened =
      isFile != 0
          ? OpenEXIFByFileName(path, mode == NIFExifFileModeUpdate ? 1 : 0, false)
          : OpenEXIFByBuffer(memBuffer, memSize, false);
  if (opened != 0) {
    ExifClose();
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  // The codec reads the same stream; the parser owns and closes it.
  file = stream();

  // A reference, not a copy: the pixel sizes assigned further down change the parser's own segment
  // record.
  ExifSegmentRecord& r = segments;
  if (!isDecodableFrameCode(r.frameCode)) {
    // A lossless or hierarchical frame: the codec can neither read nor turn it, and opening the
    // file as a plain JPEG would hide its orientation.
    ExifClose();
    error = NIFEXIF_ERR_FRAME_UNSUPPORTED;
    return;
  }
  if (r.exifIFDOffset != 0) {
    uint32_t count = 0;
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    // The values read are not used afterwards. The two calls matter for their status: a negative
    // one ends the open, any other lets it go on.
    const int widthStatus = FreadTag(r.exifIFDOffset, kExifTagPixelXDimension, count, pixelWidth);
    const int heightStatus =
        FreadTag(r.exifIFDOffset, kExifTagPixelYDimension, count, pixelHeight);
    if (widthStatus < 0 || heightStatus < 0) {
      ExifClose();
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    // The frame header is what the codec decodes: its size stands when the tags disagree.
    r.exifPixelWidth = r.imageWidth;
    r.exifPixelHeight = r.imageHeight;
  } else {
    hasExifData = 0;
  }
  width = r.imageWidth;
  height = r.imageHeight;
  numComponents = static_cast<uint16_t>(r.componentCount);
  if (info != nullptr) {
    info->width = width;
    info->height = height;
    info->numComponents = numComponents;
  }
  // Judged only by the presence of IFD1; the thumbnail data itself is not examined here.
  if (r.ifd1Offset != 0) thumbnailExists = 1;
  headerRead = 0;
  scaledSizes[0] = {width, height};
  // Each step halves the size before it and rounds up, so an odd edge keeps its last pixel: 4001 x
  // 3000 gives 2001 x 1500, then 1001 x 750.
  for (std::size_t i = 1; i < scaledSizes.size(); ++i) {
    scaledSizes[i] = {(scaledSizes[i - 1].width + 1) / 2, (scaledSizes[i - 1].height + 1) / 2};
  }

  error = app2Manager.Attach(this, mode == NIFExifFileModeUpdate ? NIFAPP2ModeUpdate
                                                                 : NIFAPP2ModeRead);
}

// A new file that closeImage did not complete is dropped with `output`: the destination stays as
// it was.
NIFExifImage::~NIFExifImage() = default;

// Falls back to 1, the normal orientation of the EXIF standard, when the tag is absent or has
// fewer than two bytes of value. The default is not reported as an error.
short NIFExifImage::getRotation(int& error) {
  error = NIFEXIF_OK;
  // Gathering every list only to look up one IFD0 tag gives the same answer as this lookup.
  const ExifTagEntry* orientation =
      loadList(ExifTagLocationIFD0).findTagEntry(kExifTagOrientation, ExifTagLocationIFD0);
  if (orientation == nullptr || !orientation->value || orientation->valueSize() < 2) return 1;
  int16_t value = 0;
  std::memcpy(&value, orientation->value.get(), 2);
  return value;
}

// loadList reads directories through this wrapper, so the orientation rule set here applies to
// each list it loads from the file.
int NIFExifImage::readTagInfo(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                              ExifTagLocation location) {
  ExifIFDReadRules rules;
  rules.orientationNotOneWins = true;
  return ReadIFD(ifdOffset, tiffBase, list, location, rules);
}

// Returns the address of the owning pointer rather than the list, so a caller can tell a list not
// yet made from an empty one and create it in place. Null means the location has no list, and
// callers must check for it.
std::unique_ptr<ExifTagList>* NIFExifImage::listSlot(ExifTagLocation location) {
  switch (location) {
    case ExifTagLocationIFD0:
      return &ifd0List;
    case ExifTagLocationExif:
      return &exifList;
    case ExifTagLocationInterop:
      return &interopList;
    case ExifTagLocationGPS:
      return &gpsList;
    case ExifTagLocationIFD1:
      return &ifd1List;
    case ExifTagLocationAPP3:
      return &app3List;
    default:
      return nullptr;
  }
}

// Finds where a directory starts and which TIFF header its offsets count from. The result is false
// for an offset of zero or less, and then only base has a meaning.
bool NIFExifImage::directoryOf(ExifTagLocation location, int32_t& offset, int32_t& base) const {
  const ExifSegmentRecord& r = segments;
  base = r.tiffHeaderOffset;
  switch (location) {
    case ExifTagLocationIFD0:
      offset = r.ifd0Offset;
      break;
    case ExifTagLocationExif:
      offset = r.exifIFDOffset;
      break;
    case ExifTagLocationInterop:
      offset = r.interopIFDOffset;
      break;
    case ExifTagLocationGPS:
      offset = r.gpsIFDOffset;
      break;
    case ExifTagLocationIFD1:
      offset = r.ifd1Offset;
      break;
    case ExifTagLocationAPP3:
      // Marker, length, 6-byte identifier and 8-byte TIFF header precede the directory.
      offset = r.app3Offset > 0 ? r.app3Offset + 18 : 0;
      // APP3 has a TIFF header of its own, so its offsets must not be resolved against the APP1
      // base set above. With app3Offset 1000, the directory starts at 1018.
      base = r.app3TiffOffset;
      break;
    default:
      offset = 0;
      break;
  }
  return offset > 0;
}

// Loads on first use: a slot that holds a list, even an empty one, counts as loaded and is not
// read from the file again. In create mode the new list simply starts empty.
ExifTagList& NIFExifImage::loadList(ExifTagLocation location) {
  std::unique_ptr<ExifTagList>* slot = listSlot(location);
  if (slot == nullptr) {
    // Reset on each call, so entries a previous caller put into this shared fallback do not show
    // up for the next one.
    noList = ExifTagList();
    return noList;
  }
  if (!*slot) {
    *slot = std::make_unique<ExifTagList>();
    int32_t offset = 0;
    int32_t base = 0;
    // A failed read keeps what was read before the failure.
    if (fileMode != NIFExifFileModeCreate && directoryOf(location, offset, base)) {
      readTagInfo(offset, base, **slot, location);
    }
  }
  return **slot;
}

// Read mode sets neither flag. Create mode sets only app1Changed, since fileChanged concerns an
// existing file being updated.
void NIFExifImage::markApp1Changed() {
  if (fileMode == NIFExifFileModeCreate || fileMode == NIFExifFileModeUpdate) app1Changed = 1;
  if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
}

void NIFExifImage::getTagList(int& error, ExifTagList* out) {
  error = NIFEXIF_OK;
  // IFD0 carries tags (the orientation among them) also when there is no Exif IFD; only an image
  // without any TIFF directory has nothing to give.
  const bool existing = fileMode != NIFExifFileModeCreate;
  if (existing && segments.ifd0Offset <= 0) {
    error = NIFEXIF_PARSE_BAD_FORMAT;
    return;
  }
  if (out == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  const ExifTagLocation order[] = {ExifTagLocationIFD0, ExifTagLocationExif,
                                   ExifTagLocationInterop, ExifTagLocationGPS,
                                   ExifTagLocationAPP3, ExifTagLocationIFD1};
  // These pointers refer to entries still owned by the image's lists, so those lists must not be
  // altered before replaceTagEntries has run.
  std::vector<const ExifTagEntry*> gathered;
  for (ExifTagLocation location : order) {
    if (existing && location == ExifTagLocationInterop && segments.interopIFDOffset <= 0) continue;
    if (existing && location == ExifTagLocationGPS && segments.gpsIFDOffset <= 0) continue;
    // A new image has no APP3 or IFD1 directory to gather from, so both are passed over in create
    // mode.
    if ((location == ExifTagLocationAPP3 || location == ExifTagLocationIFD1) && !existing) {
      continue;
    }
    ExifTagList& list = loadList(location);
    for (ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
      gathered.push_back(e);
    }
  }
  if (!gathered.empty()) markApp1Changed();
  out->replaceTagEntries(gathered);
}

void NIFExifImage::getGenericTag(int& error, ExifTagLocation location, uint16_t tag,
                                 ExifTagEntry* entry) {
  error = NIFEXIF_OK;
  // The range test relies on the enum order, with IFD0 as the lowest valid location and APP3 as
  // the highest.
  if (location < ExifTagLocationIFD0 || location > ExifTagLocationAPP3) {
    error = NIFEXIF_ERR_TAG_NOT_FOUND;
    return;
  }
  if (entry == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  int32_t offset = 0;
  int32_t base = 0;
  if (location >= ExifTagLocationInterop && !directoryOf(location, offset, base)) {
    error = NIFEXIF_ERR_TAG_NOT_FOUND;
    return;
  }
  const ExifTagList& list = loadList(location);
  // Cleared before the lookup, so a tag that is not found leaves the caller with a cleaned entry,
  // while the earlier error returns leave it as it was passed in.
  entry->cleanup();
  const ExifTagEntry* found = list.findTagEntry(tag, location);
  if (found == nullptr) {
    error = NIFEXIF_ERR_TAG_NOT_FOUND;
    return;
  }
  entry->tag = found->tag;
  entry->type = found->type;
  entry->count = found->count;
  entry->location = found->location;
  entry->action = kExifActionReplace;
  std::memcpy(entry->valueField, found->valueField, sizeof entry->valueField);
  const std::size_t bytes = found->valueSize();
  // A type without a known value size has no usable length, so the call fails here with the
  // descriptive fields already filled in but no value attached.
  if (ExifTypeValueSize(found->type) == 0) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  if (bytes > 0) {
    entry->value = tryMakeArray<unsigned char>(bytes);
    if (!entry->value) {
      // The count goes back to zero so that the entry does not announce values it has no buffer
      // for.
      entry->count = 0;
      error = NIFEXIF_ERR_NO_MEMORY;
      return;
    }
    std::memcpy(entry->value.get(), found->value.get(), bytes);
  }
  if (found->rationals) {
    // Each rational is a numerator and a denominator, so a count of 3 means 6 numbers or 24 bytes.
    // The cast widens the count before later arithmetic uses it.
    const std::size_t pairs = 2 * static_cast<std::size_t>(found->count);
    entry->rationals = tryMakeArray<uint32_t>(pairs);
    if (entry->rationals) {
      std::memcpy(entry->rationals.get(), found->rationals.get(), pairs * sizeof(uint32_t));
    }
  }
}

void NIFExifImage::setGenericTag(int& error, const ExifTagEntry* entry, ExifTagList* list) {
  error = NIFEXIF_OK;
  if (entry == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  markApp1Changed();
  // With an explicit list the entry is merged there directly, and the slot choice and APP3
  // handling below are bypassed.
  if (list != nullptr) {
    list->mergeTagEntry(*entry);
    return;
  }
  std::unique_ptr<ExifTagList>* slot = listSlot(entry->location);
  if (slot == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  ExifTagList* target = nullptr;
  if (fileMode == NIFExifFileModeUpdate) {
    // In update mode the file's directory is loaded first, so the entry merges with the tags
    // already there instead of starting from an empty list.
    target = &loadList(entry->location);
  } else {
    if (!*slot) *slot = std::make_unique<ExifTagList>();
    target = slot->get();
  }
  // The entry is const, so the action is overridden in a local copy: for APP3 it becomes replace,
  // whatever the entry asks for.
  int32_t action = entry->action;
  if (entry->location == ExifTagLocationAPP3) {
    action = kExifActionReplace;
    app3Changed = 1;
  }
  target->mergeTagEntry(*entry, action);
}

// Entries are merged one at a time without rollback, so after an error those already handled stay
// merged. In read mode, force allows the merge into the lists in memory, but APP1 is not marked as
// changed.
void NIFExifImage::setTagList(int& error, ExifTagList* list, bool force) {
  error = NIFEXIF_OK;
  if (list == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  if (fileMode == NIFExifFileModeRead) {
    if (!force) {
      error = NIFEXIF_ERR_READ_ONLY;
      return;
    }
  } else {
    markApp1Changed();
  }
  int32_t merged = 0;
  // Two limits end the walk, the end of the chain and the list's own count, whichever comes first.
  for (ExifTagEntry* e = list->getFirstTagEntry(); e != nullptr && merged < list->count;
       e = list->getNextTagEntry(e), ++merged) {
    std::unique_ptr<ExifTagList>* slot = listSlot(e->location);
    if (slot == nullptr) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    if (!*slot) *slot = std::make_unique<ExifTagList>();
    // Set here because setGenericTag returns before its own APP3 branch when it is given a list.
    if (e->location == ExifTagLocationAPP3) app3Changed = 1;
    setGenericTag(error, e, slot->get());
    if (error != NIFEXIF_OK) return;
  }
}
