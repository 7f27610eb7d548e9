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
// Writing side: a new image (create mode) gets the default tags at construction and is written
// as SOI, a JFIF APP0 when asked, the EXIF APP1 (the image's tags and thumbnail), then what the
// codec produced after its own SOI. With direct compression the codec writes straight into the
// destination and the APP1 is placed when the first scan lines arrive; otherwise the codec writes
// into a temporary file and closeImage assembles the output, so tags set after the pixels still
// count. A changed image opened for update is rewritten as SOI, APP0, APP1, then every other
// segment that stood before the frame, where it stood (the FlashPix APP2 segments byte for byte,
// or the rebuilt set in the place of the first of them; the APP3 as it was, or rebuilt), then the
// image data (the file's own, byte for byte, or the newly encoded pixels). The rewrite goes into a
// temporary file beside the destination which is synced and renamed over it: a failure at any
// point leaves the destination as it was and no temporary behind.
//
// Errors are returned through the int& argument (codes of nifexif.h); nothing is thrown.
// Ownership: the image owns its lists; entries and lists passed in are copied, entries and lists
// filled for callers are the callers'. Threading: none.
#ifndef IMAGE_LIBRARY_NIF_EXIF_IMAGE_H
#define IMAGE_LIBRARY_NIF_EXIF_IMAGE_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ExifParser.h"
#include "ExifThumbnail.h"
#include "ExifTagList.h"
#include "NIFExifAPP2Manager.h"
#include "NIFJPEGImage.h"
#include "NIFOutputFile.h"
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

  // Releases the codec objects and writes the image as its mode requires (see above). Read mode,
  // and update mode without changes: nothing is written. A new image in memory: *bytesWritten
  // (may be null) receives the bytes placed in the block. error: 0; 19 when no scan lines (or not
  // all) were written to a new image, its output does not fit the block, a write fails, or a
  // saved segment or the old thumbnail cannot be read (a new file is then removed, an updated
  // one left as it was); 70 for a changed image opened from memory without a rewrite target.
  void closeImage(int& error, unsigned long* bytesWritten) override;
  // Encodes rows into a new image, or into an image opened for update (its pixels are then
  // replaced). The first call starts the compression, writes the APP1 in direct mode and copies
  // the marker source's comment and APPn markers (not APP1 or APP3; not APP2 or APP13 either
  // unless the FlashPix data is managed). error: 70 read-only; 19 for a zero size, a missing
  // descriptor or a codec error; else the codec's answer.
  unsigned short writeScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                unsigned short* nextLine, bool fromExifLayer) override;
  // Update mode: closeImage writes the rewritten image to path (replaced through a temporary file
  // in its folder) instead of over the source. The only destination of an image opened from
  // memory, whose block is never written.
  void setRewriteTarget(const char* path) { rewriteTarget = path != nullptr ? path : ""; }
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
  // ---- audio and screen nail (NIFExifImageFlashPix.cpp) ----
  // Whether there is audio now (the file's, or new audio written since; none after a deletion).
  bool doesAudioExist(int& error);
  // The audio's size without its stream header; error 19 (size 0) without audio.
  unsigned long getAudioStreamSize(int& error);
  // Reads up to n bytes of audio from the current position; returns the bytes read (fewer at
  // the end of the audio). error: 0, 3, or the first copy's code.
  unsigned long readAudioStream(int& error, unsigned char* buffer, unsigned long n);
  // Absolute positioning in the audio; true when it failed (error 19).
  bool seekAudioStream(int& error, unsigned long position);
  // Appends n bytes to the new audio (the first write replaces the file's audio). Returns n, or
  // 0 with error: 70 read-only; 19 when the image cannot carry FlashPix data (a new image with
  // direct compression or without the APP2 data enabled); 2 for the temporary file.
  unsigned long writeAudioStream(int& error, const unsigned char* data, unsigned long n);
  // Removes the audio (70 read-only). The APP2 segments are rebuilt when the image is written.
  int deleteAudioStream(int& error);
  bool doesScreenNailExist(int& error);
  // Removes the screen nail (70 read-only; the file is then left as it was).
  int deleteScreenNail(int& error);

  // ---- APP3 and extended image data (NIFExifImageFlashPix.cpp) ----
  // The APP3 segment is written with the identifier "Exif" instead of "META".
  int useExifAPP3Id();
  // Builds the whole APP3 segment: FF E3, length, the identifier, 0, 0, then a little-endian TIFF
  // structure with one IFD made of the APP3 list (nothing after the identifier without one).
  // 0; 19 when the directory does not fit in a segment; 7.
  int buildApp3Segment(std::vector<uint8_t>& segment);
  // *exists 1 and info's width and height when there is extended image data (the file's, or
  // new data written since). Both pointers may be null. Returns 0.
  int getExtendedImageDataInfo(NIFExifImageInfo* info, unsigned char* exists);
  // Decodes the extended image data into desc (at its full size). 19 without data or when desc
  // does not hold it; 3 when it cannot be read; -7 when it does not decode.
  int readExtendedImageData(NIFImageDesc* desc);
  // Compresses desc's pixels at quality into new extended image data (width x height x 3 / 4
  // bytes at most). 0; -7 encoder failure or no room; 70 read-only; 19 when the image cannot
  // carry FlashPix data; the manager's codes.
  int writeExtendedImageData(const NIFImageDesc* desc, unsigned short quality);
  // Makes width x height extended image data from the main image (decoded at the reduction a
  // thumbnail of that size would use, resampled when needed). A grey image without EXIF data is
  // turned into an RGB image instead (convertMonoToRGB). 19 for an image of neither 1 nor 3
  // components, a new image, or a size the decoder cannot give; the decoder's and writer's codes.
  int createExtendedImageData(unsigned short width, unsigned short height,
                              unsigned short quality);
  // Re-encodes a grey image opened for update as RGB, in bands of 64 lines; the file is
  // rewritten when the image is closed. 7 for the band buffer; 70 read-only; the codec's codes.
  int convertMonoToRGB(unsigned short width, unsigned short height);

  // Entries of the EXIF segment's directories that a rewrite or a rotation leaves out: those
  // whose type has no known size, and those of a damaged Interoperability or GPS directory
  // (ExifAPP1Writer).
  uint32_t unwritableEntryCount();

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
  // Builds the whole APP1 segment from the lists and the thumbnail (new, or the file's carried
  // over). 0 or the writer's / reader's code.
  int buildApp1Segment(std::vector<uint8_t>& segment);
  // The file's JPEG thumbnail decoded and compressed again at falling qualities into at most
  // limit bytes; false when even quality 20 does not fit (or it cannot be decoded).
  bool recompressFileThumbnail(std::span<const uint8_t> jpeg, std::size_t limit,
                               std::vector<uint8_t>& out);
  // The file's thumbnail bytes, for a rewrite that keeps it. 0 (data empty when there is none to
  // keep) or 19 when it lies outside its segment or cannot be read.
  int readFileThumbnail(std::vector<uint8_t>& data, bool& compressed, uint32_t& thumbWidth,
                        uint32_t& thumbHeight);
  // The first scan lines: compressor, destination, APP1 (direct mode), marker source copy.
  int beginCompression(const NIFImageDesc& desc);
  // The codec output in the temporary image-data file after its SOI. 0 or 19.
  int readEncodedData(std::vector<uint8_t>& data);
  // closeImage of a new image assembled from the temporary image-data file; of a changed image
  // opened for update.
  int assembleNewImage(unsigned long* bytesWritten);
  // Closes a new image's stream and, when everything was written, puts its file in place; false
  // (the destination as it was) otherwise.
  bool completeOutput(bool written);
  int rewriteUpdatedImage();
  // Whether the tables of the file's directories (IFD0, Exif, Interoperability, GPS, IFD1) lie
  // inside its EXIF APP1 segment.
  bool directoriesInsideApp1();
  // Whether audio or extended image data written now would ever reach a file: 0, or 19 (a new
  // image with direct compression or without the APP2 data enabled), 70 (read-only).
  int canWriteFlashPix() const;
  // The APP2 segments for the output (a fresh set for a new image, the updated ones for an image
  // opened for update), appended to out. 0 or the manager's code.
  int buildApp2Segments(std::vector<uint8_t>& out);
  // Adds the default tags of a new image that an image without EXIF data lacks (its own tags
  // stay) and marks the APP1 data changed.
  void addMissingApp1Defaults();
  // Appends `length` bytes of the source at `offset`. 0 or 19.
  int appendSource(int64_t offset, int64_t length, std::vector<uint8_t>& out);
  // appendSource for a marker segment, refused (19) when its length field disagrees with the span.
  int appendSegment(int64_t offset, int64_t length, std::vector<uint8_t>& out);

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
  // Receives the codec's output until closeImage (new image without direct compression, or new
  // pixels of an updated one); a temporary file that disappears when released.
  std::unique_ptr<ExifBaseFile> imageDataFile;
  // A new image's file: prepared at construction (NIFOutputFile.h), written through outputFile
  // (a stream over its descriptor) and put in place only when closeImage completes it; the
  // destination is otherwise left as it was.
  std::unique_ptr<NIFOutputFile> output;
  StdioFile outputFile;
  std::string rewriteTarget;
  uint8_t newImageData = 0;  // update mode: scan lines replace the pixels
  uint8_t useExifId = 0;     // the APP3 identifier is "Exif" (else "META")
};

#endif  // IMAGE_LIBRARY_NIF_EXIF_IMAGE_H
