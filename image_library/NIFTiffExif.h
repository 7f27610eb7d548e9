// NIFTiffExif - a read-only reader of the EXIF tags of a TIFF file: an ExifParser opened with the
// TIFF open that gathers the tags of IFD0, the Exif IFD and the GPS IFD into a caller's list.
//
// Each directory is read on first use and kept. Entries of every field type are kept, duplicate
// orientation entries too. The reader never writes. Errors are returned through int& (codes of
// nifexif.h). Threading: none.
#ifndef IMAGE_LIBRARY_NIF_TIFF_EXIF_H
#define IMAGE_LIBRARY_NIF_TIFF_EXIF_H

#include <memory>

#include "ExifParser.h"
#include "ExifTagList.h"
#include "nifexif.h"

class NIFTiffExif : public ExifParser {
 public:
  // Opens path read-only as a TIFF file. error 0 with hasExif telling whether an Exif IFD was
  // found; 19 (file closed) when it cannot be opened or is not a TIFF file.
  NIFTiffExif(const char* path, bool& hasExif, int& error);
  // Releases the lists, then closes the file if it is still open.
  ~NIFTiffExif() override;

  // Closes the file (once; destruction afterwards does not close it again). error 0.
  virtual void closeImage(int& error);

  // Reads the directory at ifdOffset (values at tiffBase + offset) into list. 0 or a negative
  // parser status (the entries read stay in the list).
  int readTagInfo(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                  ExifTagLocation location);
  // Merges IFD0, then the Exif IFD, then the GPS IFD, then the IFD1 entries given through
  // setGenericTag into *out with action "replace". error 19 when out is null, else 0.
  void getTagList(int& error, ExifTagList* out);
  // Merges a copy of *entry into *list, or when list is null into the list of entry->location
  // (0, 1, 3 or 4; created empty when absent). error 0; 19 for a null entry or another location.
  void setGenericTag(int& error, const ExifTagEntry* entry, ExifTagList* list);

 private:
  std::unique_ptr<ExifTagList> ifd0List;
  std::unique_ptr<ExifTagList> exifList;
  std::unique_ptr<ExifTagList> gpsList;
  std::unique_ptr<ExifTagList> ifd1List;
};

#endif  // IMAGE_LIBRARY_NIF_TIFF_EXIF_H
