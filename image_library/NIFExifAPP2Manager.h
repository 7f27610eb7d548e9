// NIFExifAPP2Manager - the FlashPix extension data of an EXIF image (APP2 "FPXR" segments):
// what streams the file carries (audio, screen nail, extended image data), reading the audio and
// the extended image data, and the working state that rewriting the APP2 segments needs.
//
// The EXIF image owns one manager and attaches it to its parser right after the open. The
// parser's open has already read the contents list and assembled the Extension List
// (ExifParser::ReadinEXIFContentsAndFPXExtensionList); Attach copies what it found and walks the
// APP2 segments once more.
//
// APP2 "FPXR" segment: FF E2, length L (big-endian, counting itself), "FPXR" 0, version 0, kind
// (1 contents list, 2 stream data). A contents list holds N entries (stream size, default byte,
// a zero-terminated 16-bit little-endian name, and a 16-byte class id for storages); a stream-data
// segment holds the entry index, the piece's offset in the stream and the piece.
//
// Writing (NIFExifAPP2Writer.cpp): new audio (kept in a temporary file) and new extended image
// data (kept in memory) until the image is written; CreateAPP2 writes a fresh set of segments,
// UpdateAPP2 the edited contents list and Extension List, the streams and the segments set aside
// at attach time (marked deleted or renumbered in app2TempFile by the edits). See
// docs/image_library_flashpix_writing.md.
//
// Every length, index, offset and count taken from the file is checked against the data before
// use. Results are codes of nifexif.h. Errors in Attach and in the first audio read release the
// temporary files and buffers and leave the manager without a parser (ErrorHandle_Attach).
// Threading: none.
#ifndef IMAGE_LIBRARY_NIF_EXIF_APP2_MANAGER_H
#define IMAGE_LIBRARY_NIF_EXIF_APP2_MANAGER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "ExifSSPropertySetHandler.h"

class ExifParser;
class ExifBaseFile;

enum NIFAPP2ManipulationMode : int32_t {
  NIFAPP2ModeNone = 0,
  NIFAPP2ModeNew = 1,     // a new image
  NIFAPP2ModeRead = 2,    // an image opened read-only
  NIFAPP2ModeUpdate = 3,  // an image opened for update
};

// Bytes of the stream header in front of the audio and extended image data.
inline constexpr uint32_t kFPXStreamHeaderSize = 28;
// Bytes of a stream-data segment before its piece: marker, length, "FPXR" 0, version, kind,
// index, offset.
inline constexpr uint32_t kFPXStreamDataHeaderSize = 17;
// Largest piece one stream-data segment carries.
inline constexpr uint32_t kFPXMaxPieceSize = 65535 - 15;
// Longest entry name the contents-list lookups accept.
inline constexpr std::size_t kFPXMaxLookupNameLength = 64;

// The stream and storage names the library knows (without a leading "/").
extern const char* const kFPXNameExtensionList;
extern const char* const kFPXNameAudioStream;
extern const char* const kFPXNameScreenNail;
extern const char* const kFPXNameExtendedImageStream;
extern const char* const kFPXNameExtendedImageInfo;

class NIFExifAPP2Manager {
 public:
  NIFExifAPP2Manager();
  NIFExifAPP2Manager(const NIFExifAPP2Manager&) = delete;
  NIFExifAPP2Manager& operator=(const NIFExifAPP2Manager&) = delete;
  // Releases both temporary files (deleting them from disk) and all buffers.
  virtual ~NIFExifAPP2Manager();

  // Attaches to the image's parser (not owned) in mode 1 (new), 2 (read) or 3 (update). 0, or
  // 19 for another mode or no parser; 2, 3 or 7 through ErrorHandle_Attach.
  int Attach(ExifParser* parser, int32_t mode);
  // Releases the temporary files, the segment buffer, the contents list copy and the Extension
  // List segment, forgets the parser, and returns code.
  int ErrorHandle_Attach(int code);

  // Size of the current audio data (without the stream header).
  uint32_t GetCrntAudioSize();
  // 19 with size 0 when there is no audio (audioPresent); otherwise 0 and GetCrntAudioSize.
  int GetAudioStreamSize(uint32_t& size);
  // Reads up to n bytes of audio from the current position (the first use copies the audio out
  // of the file). 0 also when the end cuts the read short (*bytesRead, when given, tells how
  // many were read), 3 on a stream error, or the copy's error.
  int ReadAudioStream(unsigned char* buffer, uint32_t n, uint32_t* bytesRead = nullptr);
  // Absolute seek in the audio data (same first-use copy). 0, or 19 when the seek fails.
  int SeekAudioStream(uint32_t offset);

  // Size of the current extended image data (without the stream header).
  uint32_t GetCrntExtendedImageDataSize();
  // Properties 2 and 3 of the ExtendedImage Info property set (0 when absent). Returns 0.
  int GetExtendedImageDataInfo(uint32_t* width, uint32_t* height);
  // Copies the extended image data into destination, which holds capacity bytes (at least
  // GetCrntExtendedImageDataSize for the whole data; pieces beyond capacity are not copied).
  // 0 or 3.
  int ReadExtendedImageData(unsigned char* destination, uint32_t capacity);

  // The index of the entry called name in a contents list segment (segmentSize bytes, marker
  // included). 0 with the index; 19 with index -1 when no entry has the name; 0 with index -1
  // when an entry name longer than 64 characters (or the end of the segment) ends the walk.
  static int GetIndexToContentsList(int32_t& index, const unsigned char* segment,
                                    uint32_t segmentSize, const char* name);
  // The position of entry index in the segment, or null.
  static const unsigned char* GetContentsListPtrOfSpecifiedIndex(const unsigned char* segment,
                                                                 uint32_t segmentSize,
                                                                 int32_t index);
  // True when the 16-bit little-endian zero-terminated name (at most available bytes) equals the
  // 8-bit name, both taken without a leading "/".
  static bool CmpLittleEndianWSTRandSingleByteStr(const unsigned char* name16, uint32_t available,
                                                  const char* name8);

  // ---- writing (NIFExifAPP2Writer.cpp) ----

  // Appends n bytes to the new audio, which replaces the file's audio: the first call after the
  // attach (or after DeleteAudio) starts it afresh, later calls append. The data is kept in a
  // temporary file until the image is written. 0; 2 when the temporary file cannot be made or
  // written; 70 for an image opened read-only.
  int WriteAudioStream(const unsigned char* data, uint32_t n);
  // Replaces the extended image data with a copy of size bytes (a JPEG stream) showing
  // width x height pixels. 0; 2 when the copy cannot be allocated; 70 read-only; 19 for no data.
  int WriteExtendedImageData(const unsigned char* data, uint32_t size, uint32_t width,
                             uint32_t height);
  // Removes the audio: its Extension List entry, its contents list entries and its segments.
  // 0 (also when there is no audio); 70 read-only; 7, 2, 3 or 19 from the edits, which then
  // leave the working copies as they were.
  int DeleteAudio();
  // Removes the screen nail the same way. 0 (also without one); 70 read-only; the edits' codes.
  int DeleteScreenNail();
  // A fresh set of APP2 segments (contents list, Extension List, audio, extended image data)
  // appended to output; written = its bytes. 0; 3 when the audio cannot be read back; 7.
  int CreateAPP2(uint32_t& written, std::vector<unsigned char>& output);
  // The APP2 segments of an image opened for update as they must be after the edits, appended to
  // output: contents list, Extension List, new Audio Info and audio pieces, new ExtendedImage
  // Info and extended image pieces, then the kept segments in their order in the file. Nothing
  // when nothing was changed. 0; 19 unless attached for update; the steps' codes.
  int UpdateAPP2(uint32_t& written, std::vector<unsigned char>& output);
  // Something was written or deleted through the manager.
  bool isChanged() const { return changed != 0; }
  // Whether the APP2 segments written by UpdateAPP2 would hold any FlashPix data.
  bool hasContentsList() const { return contentsListSize > 0; }

  // State, for the EXIF image and the APP2 writer.
  bool attached() const { return parser != nullptr; }
  int32_t manipulationMode() const { return mode; }
  bool fileHasAudio() const { return hasAudio != 0; }
  // Audio as it stands now: the file's, or the new audio written since (none after a deletion).
  bool audioPresent() const { return audioReplaced ? newAudioSize > 0 : hasAudio != 0; }
  bool fileHasScreenNail() const { return hasScreenNail != 0; }
  bool fileHasExtendedImage() const { return hasExtendedImage != 0; }
  int32_t audioStreamIndex() const { return audioIndex; }
  int32_t extendedImageStreamIndex() const { return extendedImageIndex; }
  int32_t extendedImageInfoStreamIndex() const { return extendedImageInfoIndex; }
  int32_t extensionListStreamIndex() const { return extensionListIndex; }
  int32_t screenNailStreamIndex() const { return screenNailIndex; }
  int32_t survivingSegmentCount() const { return app2TempCount; }
  const std::vector<unsigned char>& extensionListStreamSegment() const {
    return extensionListSegment;
  }

 protected:
  // Copies the audio stream's data (without its header) into audioTempFile and rewinds it.
  int WriteAudioToTempFile();

  // The writers. All append to *output.
  int createAPP2ContentsList(bool withAudio, bool withExtended, uint32_t& written,
                             int32_t& audioStreamIndex, int32_t& extendedStreamIndex);
  int createAPP2Audio(uint32_t& written, int32_t audioStreamIndex);
  int createAPP2ExtendedImageData(uint32_t& written, int32_t extendedStreamIndex);
  int WriteOutAudioWithinTempFile(uint32_t& written, int32_t streamIndex);
  int WriteOutExtendedImageDataBuffer(uint32_t& written, int32_t streamIndex);
  int MakeAudioInfoPropertySetInAPP2Buf(uint32_t& size, int32_t index);
  int MakeExtendedDataInfoPropertySetInAPP2Buf(uint32_t& size, int32_t index);
  // The edits of the working copies.
  int DelAudioEntryFromFPXExtensionListPropertySet();
  int DelScreenNailEntryFromFPXExtensionListPropertySet();
  int DelAudioEntryFromEXIFContentsList();
  int DelScreenNailEntryFromEXIFContentsList();
  int AddAudioEntryToFPXExtensionListPropertySet(int32_t index);
  int AddExtendedDataEntryToFPXExtensionListPropertySet(int32_t index);
  int AddAudioEntryToEXIFContentsList(int32_t& streamIndex, int32_t& infoIndex);
  int AddExtendedDataEntryToEXIFContentsList(int32_t& streamIndex, int32_t& infoIndex);
  // Marks in app2TempFile.
  int DeleteSpecifiedIndexAPP2WithinTempFile(int32_t index);
  int RenumberIndexAPP2WithinTempFile(int32_t newIndex, int32_t oldIndex);
  int WriteOutBufferedAPP2WithinTempFile(uint32_t& written);

  // Shared parts of the edits (NIFExifAPP2Writer.cpp).
  int removeExtension(const char* name);
  int removeContentsEntries(const char* const* names, std::size_t count);
  int addExtension(bool audio, int32_t index);
  int addContentsEntries(bool audio, int32_t& streamIndex, int32_t& infoIndex);
  int markTempSegments(int32_t currentIndex, int32_t newIndex);
  int writeBackKeptSegments(uint32_t& written, bool withFlashPix);
  int emit(const unsigned char* data, std::size_t n, uint32_t& written);
  int writeStreamPieces(uint32_t& written, int32_t streamIndex, bool audio);
  // The size field of the entry called name in the working contents list; false without one.
  bool setContentsEntrySize(const char* name, uint32_t size);

  uint8_t changed = 0;
  uint8_t audioReplaced = 0;
  uint8_t extendedReplaced = 0;
  ExifParser* parser = nullptr;
  int32_t mode = NIFAPP2ModeNone;
  std::unique_ptr<ExifBaseFile> audioTempFile;
  std::unique_ptr<ExifBaseFile> app2TempFile;
  int32_t app2TempCount = 0;
  std::vector<unsigned char> segmentBuffer;
  std::vector<unsigned char> extendedData;
  uint32_t extendedDataSize = 0;
  uint32_t extendedWidth = 0;
  uint32_t extendedHeight = 0;
  std::vector<unsigned char> contentsList;  // segment size + 512 spare bytes
  uint32_t contentsListSize = 0;
  int32_t contentsListCount = 0;
  std::vector<unsigned char> extensionListSegment;  // Extension List size + 1280 spare bytes
  uint32_t extensionListSegmentSize = 0;
  ExifSSPropertySetHandler propertyReader;
  ExifSSPropertySetHandler propertyWriter;
  int32_t extensionListIndex = -1;
  uint8_t hasAudio = 0;
  int32_t audioIndex = -1;
  uint32_t audioStreamSize = 0;
  uint8_t hasScreenNail = 0;
  int32_t screenNailIndex = -1;
  uint8_t hasExtendedImage = 0;
  int32_t extendedImageIndex = -1;
  uint32_t extendedImageSize = 0;
  int32_t extendedImageInfoIndex = -1;
  // Where the writers append (set by CreateAPP2 and UpdateAPP2 for their run).
  std::vector<unsigned char>* output = nullptr;
  // The first audio read or seek has copied the audio into audioTempFile.
  bool audioCopied = false;
  // Bytes of new audio in audioTempFile (audioReplaced).
  uint32_t newAudioSize = 0;
};

#endif  // IMAGE_LIBRARY_NIF_EXIF_APP2_MANAGER_H
