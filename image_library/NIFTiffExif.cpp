// NIFTiffExif.cpp - the read-only TIFF tag reader.
#include "NIFTiffExif.h"

NIFTiffExif::NIFTiffExif(const char* path, bool& hasExif, int& error) {
  error = NIFEXIF_OK;
  hasExif = false;
  // The null test comes first, so a null path never reaches the parser's open; both failures end
  // in the same close and error 19.
  if (path == nullptr || OpenEXIFByFileName(path, 0, true) != 0) {
    ExifClose();
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  // Offset 0 stands for no Exif IFD, so a TIFF without one still opens with error 0.
  hasExif = segments.exifIFDOffset != 0;
}

NIFTiffExif::~NIFTiffExif() = default;

void NIFTiffExif::closeImage(int& error) {
  error = NIFEXIF_OK;
  if (isOpen()) ExifClose();
}

int NIFTiffExif::readTagInfo(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                             ExifTagLocation location) {
  ExifIFDReadRules rules;
  rules.orientationNotOneWins = false;
  return ReadIFD(ifdOffset, tiffBase, list, location, rules);
}

void NIFTiffExif::getTagList(int& error, ExifTagList* out) {
  error = NIFEXIF_OK;
  if (out == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  struct Directory {
    // Points at the member itself, so the loop below can create the list in place and later calls
    // find it.
    std::unique_ptr<ExifTagList>* list;
    int32_t offset;
    ExifTagLocation location;
  };
  const Directory directories[] = {
      {&ifd0List, segments.ifd0Offset, ExifTagLocationIFD0},
      {&exifList, segments.exifIFDOffset, ExifTagLocationExif},
      {&gpsList, segments.gpsIFDOffset, ExifTagLocationGPS},
  };
  std::vector<const ExifTagEntry*> gathered;
  for (const Directory& d : directories) {
    // A null list means not visited yet. It is created before the read, so an absent directory or
    // a failed read also leaves a list, and later calls do not try again.
    if (!*d.list) {
      *d.list = std::make_unique<ExifTagList>();
      // A failed read keeps the entries read before it.
      if (d.offset != 0 && isOpen()) {
        readTagInfo(d.offset, segments.tiffHeaderOffset, **d.list, d.location);
      }
    }
    for (ExifTagEntry* e = (*d.list)->getFirstTagEntry(); e != nullptr;
         e = (*d.list)->getNextTagEntry(e)) {
      gathered.push_back(e);
    }
  }
  if (ifd1List) {
    for (ExifTagEntry* e = ifd1List->getFirstTagEntry(); e != nullptr;
         e = ifd1List->getNextTagEntry(e)) {
      gathered.push_back(e);
    }
  }
  // The gathered pointers are borrowed from the member lists, which must stay unchanged until this
  // call has copied the entries. Order matters: of two IFD0 entries with tag 274, the later one
  // remains.
  out->replaceTagEntries(gathered);
}

void NIFTiffExif::setGenericTag(int& error, const ExifTagEntry* entry, ExifTagList* list) {
  error = NIFEXIF_OK;
  if (entry == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return;
  }
  if (list == nullptr) {
    std::unique_ptr<ExifTagList>* slot = nullptr;
    switch (entry->location) {
      case ExifTagLocationIFD0:
        slot = &ifd0List;
        break;
      case ExifTagLocationExif:
        slot = &exifList;
        break;
      case ExifTagLocationGPS:
        slot = &gpsList;
        break;
      case ExifTagLocationIFD1:
        slot = &ifd1List;
        break;
      // Interop (2), APP3 (5) and not set (999) end here, but only without a caller's list; with
      // one, the location is not checked.
      default:
        error = NIFEXIF_ERR_GENERAL;
        return;
    }
    if (!*slot) *slot = std::make_unique<ExifTagList>();
    list = slot->get();
  }
  // The entry's own action decides: 0 leaves an existing match alone, 2 only removes, and error
  // stays 0 either way.
  list->mergeTagEntry(*entry);
}
