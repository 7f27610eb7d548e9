// NIFExifImage - an EXIF JPEG: the JPEG codec wrapper (NIFJPEGImage) and the EXIF parser
// (ExifParser) at once, with one tag list per directory, the thumbnail presence and the FlashPix
// extension manager.
//
// Reading side: construction in read mode (1) and update mode (2) opens the file or the caller's
// memory block, records the segments and directory offsets, takes the pixel dimensions from the
// frame header and notes whether an IFD1 (thumbnail directory) exists. Each directory's list is
// read from the file the first time it is needed (getTagList, getGenericTag, setGenericTag in
// update mode) and then kept. closeImage on an image opened read-only (or opened for update and
// left unchanged) writes nothing.
//
// Errors are returned through the int& argument (codes of nifexif.h); nothing is thrown.
// Ownership: the image owns its lists; entries and lists passed in are copied, entries and lists
// filled for callers are the callers'. Threading: none.
#ifndef IMAGE_LIBRARY_NIF_EXIF_IMAGE_H
#define IMAGE_LIBRARY_NIF_EXIF_IMAGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ExifParser.h"
#include "ExifThumbnail.h"
#include "ExifTagList.h"
#include "NIFExifAPP2Manager.h"
#include "NIFJPEGImage.h"
#include "nifexif.h"

class NIFExifImage : public NIFJPEGImage, public ExifParser {
 public:
  // path (a file) or memBlock/memSize (a memory source; not both, size not 0) in `mode`. Read
  // and update modes open the image as an EXIF JPEG and store the frame's width, height and
  // components in *info (may be null). error: 0; 19 when the source is not usable or not an EXIF
  // JPEG, or the pixel-dimension tags cannot be read; the FlashPix manager's code when its attach
  // fails. Create mode is not available here (19).
  NIFExifImage(const char* path, char* memBlock, unsigned long memSize, NIFExifFileMode mode,
               NIFExifImageInfo* info, int& error, unsigned char notUsed, unsigned char writeJfif,
               unsigned char directCompression, const char* markerSourcePath,
               unsigned char app2Enabled, unsigned char twoByOneSampling);
  ~NIFExifImage() override;

  // Releases the codec objects. Read mode, and update mode without changes: nothing is written
  // (error stays 0). Writing a changed or new image is not available here: error 19 and the file
  // is left as it is.
  void closeImage(int& error, unsigned long* bytesWritten) override;
  // The first value of the orientation tag (274) of IFD0, or 1 when it is absent. error 0.
  short getRotation(int& error) override;

  // Reads the directory at ifdOffset (values at tiffBase + offset) into list with `location`.
  // 0 or a negative parser status (the entries read stay in the list). Entries of every field
  // type are kept; of two orientation entries the one that is not 1 wins.
  int readTagInfo(int32_t ifdOffset, int32_t tiffBase, ExifTagList& list,
                  ExifTagLocation location);

  // Copies every tag of the image into *out (directories IFD0, Exif, Interoperability, GPS,
  // APP3, IFD1, each merged with action "replace"; out ends with the IFD1 entries first and the
  // IFD0 entries last, each directory in file order). error: -7 when the image has no IFD0 (an
  // image without an Exif IFD still gives its IFD0 and IFD1 tags), 19 when out is null, else 0. Marks the APP1 data (and in update mode the file) as changed
  // for a new or updated image.
  void getTagList(int& error, ExifTagList* out);
  // Fills *entry with a copy of one tag (values and rational pairs; not the sub-list), action 1.
  // error: 0; 4000 when the location is above 5, its directory is not present or the tag is not
  // in it; 19 when entry is null or the tag's type keeps no value.
  void getGenericTag(int& error, ExifTagLocation location, uint16_t tag, ExifTagEntry* entry);
  // Merges a copy of *entry into *list, or into the image's list of entry->location when list is
  // null (loaded from the file first in update mode). error 0, or 19 (null entry, location above
  // 5).
  void setGenericTag(int& error, const ExifTagEntry* entry, ExifTagList* list);
  // Merges every entry of *list into the image's lists (not loaded from the file). error: 0; 70
  // for an image opened read-only unless force; 19 for a null list or an entry located above 5;
  // else the first failing merge's code.
  void setTagList(int& error, ExifTagList* list, bool force);

  // Read-only views for the handle layer and tests.
  bool hasExif() const { return hasExifData != 0; }
  bool hasThumbnail() const { return thumbnailExists != 0; }
  bool isApp1Changed() const { return app1Changed != 0; }
  bool isApp3Changed() const { return app3Changed != 0; }
  bool isFileChanged() const { return fileChanged != 0; }
  NIFExifAPP2Manager& flashPix() { return app2Manager; }
  // The thumbnail: the file's one described and read, a new one made or stored (ExifThumbnail.h).
  ExifThumbnail& thumbnail() { return thumbnailState; }
  // The DCT method decodes use (the thumbnail's too).
  NIFJPEGDCTMethod jpegDCTMethod() const { return dctMethod; }

  // Stores desc as the new thumbnail (compress 0: uncompressed RGB; else JPEG at quality, then
  // lower). error: 0; 70 for an image opened read-only unless force; the thumbnail's code. Marks
  // the APP1 data (and in update mode the file) as changed. The new thumbnail is kept in the
  // image for the APP1 writer.
  void writeThumbnail(int& error, const NIFImageDesc* desc, unsigned char compress,
                      unsigned short quality, bool force);
  // Makes a thumbnail of width x height (height x width when the transform exchanges axes) from
  // the main image and stores it compressed at quality. *result (may be null) receives the
  // pixels. error: 0; 70 read-only without force; 19 when the main image is being decoded, does
  // not decode at the size the open recorded, or the thumbnail cannot be made; the decoder's or
  // the thumbnail's code.
  void createThumbnail(int& error, uint16_t width, uint16_t height, uint16_t quality,
                       ThumbnailTransform transform, bool force,
                       std::unique_ptr<ThumbnailImage>* result);
  // The same with rotation 0..3 clockwise quarter turns (19 for other values).
  void createThumbnail(int& error, uint16_t width, uint16_t height, uint16_t quality,
                       int rotation, bool force, std::unique_ptr<ThumbnailImage>* result);
  // The FlashPix contents-list entries the open read (empty without FlashPix data).
  const std::vector<FPXContentsEntry>& flashPixEntries() const { return contentsEntries; }

 private:
  // The image's list for a location 0..5 (none for other values).
  std::unique_ptr<ExifTagList>* listSlot(ExifTagLocation location);
  // Where a location's directory lies and its TIFF base; false when it is not present.
  bool directoryOf(ExifTagLocation location, int32_t& offset, int32_t& base) const;
  // The list for a location, created and (when its directory is present) read on first use.
  ExifTagList& loadList(ExifTagLocation location);
  // The APP1 data (and for an image opened for update, the file) will have to be rewritten.
  void markApp1Changed();

  uint8_t hasExifData = 1;
  uint8_t directCompression = 0;
  uint8_t writeJfif = 0;
  uint8_t app1Changed = 0;
  uint8_t app2Changed = 0;
  uint8_t app3Changed = 0;
  uint8_t fileChanged = 0;
  std::unique_ptr<ExifTagList> app3List;
  std::unique_ptr<ExifTagList> ifd0List;
  std::unique_ptr<ExifTagList> exifList;
  std::unique_ptr<ExifTagList> interopList;
  std::unique_ptr<ExifTagList> gpsList;
  std::unique_ptr<ExifTagList> ifd1List;
  uint8_t thumbnailExists = 0;
  uint8_t app2Enabled = 0;
  NIFExifAPP2Manager app2Manager;
  ExifTagList noList;  // what loadList answers for a location outside 0..5: always empty
  ExifThumbnail thumbnailState{*this};
};

#endif  // IMAGE_LIBRARY_NIF_EXIF_IMAGE_H
