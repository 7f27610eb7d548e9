// nifexif.h - public interface of the EXIF/JPEG image library.
//
// The library is used through free functions (NIFEXIF_...) working on a caller-owned
// NIFExifImageHandle. An open or create function fills the handle with a library-owned image
// object; every later call validates the handle (a magic number written by the fill functions)
// and returns 0 or one of the error codes below. Nothing is thrown across this interface.
//
// Threading: the library runs synchronously on the caller's thread; a handle must not be used
// from two threads at once.
#ifndef NIFEXIF_H
#define NIFEXIF_H

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Error codes. Every operation reports through an int: 0 is success. Negative values are the
// parser's status values, passed through unchanged.
// ---------------------------------------------------------------------------------------------
inline constexpr int NIFEXIF_OK = 0;
// A temporary file could not be made or written (FlashPix extension data); also an uncompressed
// thumbnail without 8 bits per sample.
inline constexpr int NIFEXIF_ERR_TEMP_FILE = 2;
// Reading or seeking the FlashPix extension data failed.
inline constexpr int NIFEXIF_ERR_APP2_IO = 3;
// Memory could not be obtained.
inline constexpr int NIFEXIF_ERR_NO_MEMORY = 7;
// General failure: invalid handle, operation not available for this image or mode, file not
// openable or parseable, any JPEG codec error or warning, an output write failure.
inline constexpr int NIFEXIF_ERR_GENERAL = 19;
// Pixel layout not supported.
inline constexpr int NIFEXIF_ERR_LAYOUT = 26;
// Changing the image is not allowed in its mode (opened read-only).
inline constexpr int NIFEXIF_ERR_READ_ONLY = 70;
// The tag asked for is not present.
inline constexpr int NIFEXIF_ERR_TAG_NOT_FOUND = 4000;
// Rotation asked for, but no transformation is needed.
inline constexpr int NIFEXIF_ERR_NO_TRANSFORM = 4001;
// The rotated output file could not be created.
inline constexpr int NIFEXIF_ERR_OUTPUT_CREATE = 4002;
// The transformation would drop partial edge blocks and trimming was not allowed.
inline constexpr int NIFEXIF_ERR_TRIM_REFUSED = 4004;
// The EXIF directories do not fit in one APP1 segment (65,535 bytes), even without a thumbnail
// and without the tags a rotation adds: nothing was written.
inline constexpr int NIFEXIF_ERR_EXIF_TOO_LARGE = 4010;
// The JPEG's frame names a coding process the codec cannot read (lossless, hierarchical).
inline constexpr int NIFEXIF_ERR_FRAME_UNSUPPORTED = 4011;

// Parser status values (small negative numbers) that the open and the tag reader pass on.
inline constexpr int NIFEXIF_PARSE_OPEN_FAILED = -2;
inline constexpr int NIFEXIF_PARSE_SEEK_FAILED = -3;
inline constexpr int NIFEXIF_PARSE_TELL_FAILED = -4;
inline constexpr int NIFEXIF_PARSE_READ_FAILED = -5;
inline constexpr int NIFEXIF_PARSE_WRITE_FAILED = -6;
inline constexpr int NIFEXIF_PARSE_BAD_FORMAT = -7;
// The thumbnail directory (IFD1) lacks a tag needed to locate the thumbnail.
inline constexpr int NIFEXIF_PARSE_NO_TAG = -8;
inline constexpr int NIFEXIF_PARSE_NO_MEMORY = -9;
inline constexpr int NIFEXIF_PARSE_NAME_TOO_LONG = -14;

// A short English description of an error code or parser status (never null; unknown codes give
// "unknown error"). The text is static.
const char* NIFEXIF_ErrorMessage(int code);

// ---------------------------------------------------------------------------------------------
// Enumerations (all 32-bit).
// ---------------------------------------------------------------------------------------------
enum NIFExifFileType : int32_t {
  NIFExifFileTypeJPEG = 0,  // JPEG without EXIF metadata, handled by the codec wrapper alone
  NIFExifFileTypeExif = 1,  // EXIF JPEG
};

enum NIFExifFileMode : int32_t {
  NIFExifFileModeCreate = 0,  // a new image is written to a file or a caller's memory block
  NIFExifFileModeRead = 1,
  NIFExifFileModeUpdate = 2,  // read, and rewritten in place when closed if changed
};

// The caller's choice when opening: NIFOpenModeReadWrite gives an image in update mode; every
// other value means read only.
enum NIFOpenMode : int32_t {
  NIFOpenModeReadOnly = 0,
  NIFOpenModeReadWrite = 1,
};

enum NIFJPEGDCTMethod : int32_t {
  NIFJPEGDCTMethodAccurateInt = 0,
  NIFJPEGDCTMethodFastInt = 1,  // default
  NIFJPEGDCTMethodFloat = 2,
};

// 0: the 64 quantisation values are in zigzag order (as in a DQT segment); any other value:
// natural row-by-row order.
enum NIFJPEGTableOrder : int32_t {
  NIFJPEGTableOrderZigzag = 0,
  NIFJPEGTableOrderNatural = 1,
};

// 1 the built-in high-quality set, 2 the built-in luminance/chrominance set, anything else no
// custom tables.
enum NIFJPEGTableSelection : int32_t {
  NIFJPEGTableSelectionNone = 0,
  NIFJPEGTableSelectionHighQuality = 1,
  NIFJPEGTableSelectionLumaChroma = 2,
};

// The directory a tag belongs to.
enum ExifTagLocation : int32_t {
  ExifTagLocationIFD0 = 0,
  ExifTagLocationExif = 1,
  ExifTagLocationInterop = 2,
  ExifTagLocationGPS = 3,
  ExifTagLocationIFD1 = 4,
  ExifTagLocationAPP3 = 5,  // the EXIF APP3 segment's IFD and its sub-directories
  ExifTagLocationNotSet = 999,
};

// Pixel layouts that getNifImageDesc can describe.
enum MyColor : int32_t {
  MyColorRGB = 0,          // red, green, blue at bytes 0, 1, 2 of each pixel
  MyColorARGB = 1,         // four-byte pixels: red, green, blue at bytes 1, 2, 3; alpha at 0
  MyColorBGRBottomUp = 2,  // blue, green, red at bytes 0, 1, 2; lines stored bottom-up
  MyColorThreeChannel = 3, // three generic channels at bytes 0, 1, 2
  MyColorGray = 4,         // one channel
};

// Channel kind codes of NIFImageChannel::kind.
inline constexpr uint32_t NIFChannelGeneric0 = 0;
inline constexpr uint32_t NIFChannelGeneric1 = 1;
inline constexpr uint32_t NIFChannelGeneric2 = 2;
inline constexpr uint32_t NIFChannelRed = 3;
inline constexpr uint32_t NIFChannelGreen = 4;
inline constexpr uint32_t NIFChannelBlue = 5;
inline constexpr uint32_t NIFChannelSingle = 6;
inline constexpr uint32_t NIFChannelLuminance = 23;
inline constexpr uint32_t NIFChannelChromaBlue = 24;
inline constexpr uint32_t NIFChannelChromaRed = 25;
inline constexpr uint32_t NIFChannelUnused = 26;
inline constexpr uint32_t NIFChannelAlpha = 27;

// ---------------------------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------------------------

// Geometry passed in (create) and out (open).
struct NIFExifImageInfo {
  uint32_t width = 0;          // pixels per line
  uint32_t height = 0;         // lines
  uint16_t numComponents = 0;  // 3, or 4 for CMYK
  uint32_t reserved1 = 0;      // not read or written by the library
  uint16_t reserved2 = 0;      // not read or written by the library
};

struct NIFImageChannel {
  uint32_t kind = NIFChannelUnused;
  uint32_t dataType = 0;  // 0: one unsigned byte per sample
  uint32_t horizontalSubsampling = 1;
  uint32_t verticalSubsampling = 1;
  int32_t columnStride = 0;  // bytes from one sample to the next of the same channel on a line
  int32_t lineStride = 0;    // bytes from one line to the next
  unsigned char* firstSample = nullptr;  // the sample of the first pixel of the first line
};

// Descriptor of a caller's pixel buffer. Records beyond numberOfChannels keep their initial
// values.
struct NIFImageDesc {
  uint32_t numberOfChannels = 0;  // 1 to 4
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved = 0;
  NIFImageChannel channels[4];
};

// Quantisation table: a 16-bit field the codec does not read, then 64 values (130 bytes).
struct NIFJPEGQuantTable {
  uint16_t unused;
  uint16_t values[64];
};
static_assert(sizeof(NIFJPEGQuantTable) == 130);

// Huffman table as in a DHT segment: code counts (byte 0 unused, byte n = codes of length n),
// then the symbol values (273 bytes).
struct NIFJPEGHUFFTable {
  uint8_t bits[17];
  uint8_t values[256];
};
static_assert(sizeof(NIFJPEGHUFFTable) == 273);

struct NIFJPEGColorMap {
  uint16_t count;
  uint16_t* red;
  uint16_t* green;
  uint16_t* blue;
};

// Value of NIFExifImageHandle::magic for a JPEG handle and for a TIFF handle; any other value
// marks a handle that holds nothing the library made.
inline constexpr uint32_t NIFEXIF_HANDLE_MAGIC_JPEG = 0x4E494A48u;  // "NIJH"
inline constexpr uint32_t NIFEXIF_HANDLE_MAGIC_TIFF = 0x4E495448u;  // "NITH"

// Caller-owned handle. The open and create functions fill it; image is owned through the handle
// until NIFEXIF_Close (NIFEXIFTIFF_Close for TIFF handles), after which it is null and the
// handle may be reused. JPEG handles hold an image of the codec wrapper (isExif 0) or an EXIF
// image (isExif 1); TIFF handles hold a TIFF reader and the EXIF flag it reported.
struct NIFExifImageHandle {
  void* image = nullptr;
  uint8_t isExif = 0;
  NIFExifFileMode fileMode = NIFExifFileModeRead;
  uint32_t magic = 0;
};

// Longest FlashPix contents-list entry name the library accepts, in characters (a leading "/"
// counts; an open meets a longer one with NIFEXIF_PARSE_NAME_TOO_LONG).
inline constexpr uint32_t NIFEXIF_FLASHPIX_NAME_MAX = 128;

// One entry of the FlashPix contents list (the first APP2 "FPXR" segment) of an EXIF image: a
// stream (data carried in later APP2 segments) or a storage (a folder of streams).
struct NIFFlashPixEntry {
  uint32_t index = 0;        // position in the contents list, from 0
  uint8_t isStorage = 0;     // 1 storage, 0 stream
  uint32_t size = 0;         // the stream's size in bytes as declared; 0 for a storage
  uint8_t defaultValue = 0;  // the entry's default byte
  // The name: the low byte of each 16-bit character, a leading "/" removed. It may hold bytes of
  // any value, zero included, so nameLength counts them; name[nameLength] is always 0.
  uint32_t nameLength = 0;
  char name[NIFEXIF_FLASHPIX_NAME_MAX + 1] = {};
};

class ExifTagEntry;
class ExifTagList;

// ---------------------------------------------------------------------------------------------
// Handle functions. Each returns 0 or an error code; a null or unfilled handle gives 19, as does
// a function marked EXIF on a handle whose image is not an EXIF image.
// ---------------------------------------------------------------------------------------------

// Opens a JPEG file. EXIF files (NIFEXIF_IsExifFile) open as EXIF images (*fileType 1); when that
// fails, or for other files, the file opens through the codec wrapper (*fileType 0). openMode
// NIFOpenModeReadWrite opens for update. On success *info holds width, height and components; on
// failure handle->image is null (NIFEXIF_Close on it returns 0).
int NIFEXIF_OpenByFileName(const char* path, NIFExifFileType* fileType, NIFExifImageInfo* info,
                           NIFOpenMode openMode, NIFExifImageHandle* handle);
// Opens a JPEG held in the caller's block (read only). The block must outlive the handle. No
// fallback: an EXIF block that fails to open as an EXIF image is an error.
int NIFEXIF_OpenInMemory(char* data, unsigned long size, NIFExifFileType* fileType,
                         NIFExifImageInfo* info, NIFExifImageHandle* handle);
// Creates a new JPEG file (type 1: an EXIF image with the five flags; other types: the codec
// wrapper with markerSourcePath and twoByOneSampling).
int NIFEXIF_CreateByFileName(const char* path, NIFExifFileType type, NIFExifImageInfo* info,
                             NIFExifImageHandle* handle, unsigned char writeJfif,
                             unsigned char directCompression, const char* markerSourcePath,
                             unsigned char app2Enabled, unsigned char twoByOneSampling);
// Creates a new JPEG in the caller's block of `capacity` bytes; NIFEXIF_Close reports the bytes
// written. The library never writes past the block.
int NIFEXIF_CreateInMemory(char* buffer, unsigned long capacity, NIFExifFileType type,
                           NIFExifImageInfo* info, NIFExifImageHandle* handle,
                           unsigned char writeJfif, unsigned char directCompression,
                           unsigned char app2Enabled, unsigned char twoByOneSampling);
// Writes out what the mode requires, releases the image and empties the handle. bytesWritten
// (may be null) receives the size of a memory output. A handle whose open failed gives 0.
int NIFEXIF_Close(NIFExifImageHandle* handle, unsigned long* bytesWritten);

// The orientation tag (274) of IFD0 for an EXIF image (1 when absent); 0 for a plain JPEG.
int NIFEXIF_GetRotation(NIFExifImageHandle* handle, short& orientation);
// Whether the image has to be turned to stand upright: true for an EXIF image whose orientation
// tag is present and not 1; false for a plain JPEG.
int NIFEXIF_RequiresRotation(NIFExifImageHandle* handle, bool& required);
// Writes the image, turned losslessly, to outPath (replaced atomically; the source is only read).
// rotation: 0 as the EXIF orientation tag says (mirrors included), 1, 2, 3 clockwise quarter
// turns. The copy of an EXIF image carries orientation 1, its pixel dimensions and a thumbnail
// turned the same way; the other segments travel in their order (an XMP packet's orientation is
// set to 1 too). allowTrim false refuses a turn that would drop partial edge blocks (4004).
// 4001 when there is nothing to turn (nothing written), 4002 when the output cannot be made in
// its folder, 19 for a codec or write failure. thumbnailDesc (may be null) receives null.
int NIFEXIF_RotateToFile(NIFExifImageHandle* handle, int rotation, const char* outPath,
                         bool allowTrim, NIFImageDesc** thumbnailDesc);
// NIFEXIF_RotateToFile for a working copy the caller discards after use: the same copy, put in
// place atomically for other processes, but neither it nor its folder is synced to the disk, so
// after a system crash the name may hold an empty or partial file. Not for a user's own files.
int NIFEXIF_RotateToWorkingFile(NIFExifImageHandle* handle, int rotation, const char* outPath,
                                bool allowTrim);
// NIFEXIF_RotateToWorkingFile with the transform named by an EXIF orientation value (1 to 8,
// mirrors and transposes included) applied to the stored pixels, whatever the image's own
// orientation tag says: the copy shows the stored image as a viewer shows it with that tag, and
// carries orientation 1 (1: the stored pixels as they are). 4001 for a value outside 1..8
// (nothing written).
int NIFEXIF_TransformToWorkingFile(NIFExifImageHandle* handle, int orientation, const char* outPath,
                                   bool allowTrim);
// Warnings about damaged data (a truncated scan, a corrupt block) the codec gave while reading the
// source of the handle's last rotation: 0 for a sound source. A rotation of a damaged source still
// writes its copy (the damaged blocks as the codec fills them) and returns 0; this tells the
// caller the copy is not whole.
int NIFEXIF_GetRotationWarnings(NIFExifImageHandle* handle, unsigned long* count);

// Every decoder of the library refuses (19) a frame its file's bytes cannot hold, more than 256
// scans, or a decode whose whole-image buffers exceed its memory ceiling (2 GiB by default).
// Before the first NIFEXIF_ReadScanLines: maxMemory lowers that ceiling for this handle's decodes
// and rotations (0 keeps the default), and a decode or rotation under way ends with 19 soon after
// *cancel becomes true (cancel may be null; it must outlive the handle's use). 19 once decoding
// has started.
int NIFEXIF_SetDecodeLimits(NIFExifImageHandle* handle, uint64_t maxMemory,
                            const std::atomic<bool>* cancel);
// The codec memory, in bytes, that decoding the image's scan lines needs (the whole image's
// coefficients for a progressive or multi-scan stream, plus a working margin); 19 for an image
// the decode would refuse (a frame its bytes cannot hold, more than the memory ceiling).
int NIFEXIF_GetDecodeMemory(NIFExifImageHandle* handle, uint64_t* bytes);
int NIFEXIF_ReadScanLines(NIFExifImageHandle* handle, NIFImageDesc* desc, unsigned short lines,
                          unsigned short* linesRead, unsigned short* nextLine);
int NIFEXIF_WriteScanLines(NIFExifImageHandle* handle, NIFImageDesc* desc, unsigned short lines,
                           unsigned short* linesWritten, unsigned short* nextLine);
int NIFEXIF_SetJPEGQuality(NIFExifImageHandle* handle, unsigned short quality);
int NIFEXIF_SetDCTMethod(NIFExifImageHandle* handle, NIFJPEGDCTMethod method);
int NIFEXIF_SetJPEGReadSampleFactor(NIFExifImageHandle* handle, unsigned short factor,
                                    unsigned long* width, unsigned long* height);
int NIFEXIF_SetFileInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info);
int NIFEXIF_SetJPEGTables(NIFExifImageHandle* handle, NIFJPEGQuantTable* q0,
                          NIFJPEGQuantTable* q1, NIFJPEGQuantTable* q2, NIFJPEGQuantTable* q3,
                          NIFJPEGHUFFTable* h0, NIFJPEGHUFFTable* h1, NIFJPEGHUFFTable* h2,
                          NIFJPEGHUFFTable* h3, NIFJPEGTableOrder order);
int NIFEXIF_SelectJPEGTable(NIFExifImageHandle* handle, NIFJPEGTableSelection selection);
int NIFEXIF_SetColorMap(NIFExifImageHandle* handle, NIFJPEGColorMap* map, unsigned char flag);

// Tag operations (EXIF). The caller owns the entries and lists it passes; the library copies
// what it keeps and fills what it returns.
int NIFEXIF_SetGenericTag(NIFExifImageHandle* handle, ExifTagEntry* entry);
int NIFEXIF_GetGenericTag(NIFExifImageHandle* handle, ExifTagLocation location,
                          unsigned short tag, ExifTagEntry* entry);
int NIFEXIF_SetTagList(NIFExifImageHandle* handle, ExifTagList* list);
int NIFEXIF_GetTagList(NIFExifImageHandle* handle, ExifTagList* list);
// *count receives how many entries of the EXIF directories a rotated copy and a rewrite leave
// out: those with a field type of unknown size (none of BYTE to DOUBLE), since nothing can say
// where their values lie, and every entry of an Interoperability or GPS directory with more than
// 10 of them (junk read as a directory). 19 for a null count or a handle without EXIF data.
int NIFEXIF_GetUnwritableEntryCount(NIFExifImageHandle* handle, uint32_t* count);

// FlashPix contents list (EXIF). The entries are those the open read; they do not change while
// the handle is open. *count receives their number (0 when the image carries no FlashPix data);
// a null count gives 19.
int NIFEXIF_GetFlashPixEntryCount(NIFExifImageHandle* handle, uint32_t* count);
// Fills the caller's *entry with entry `index` (0 to count - 1). 19, *entry unchanged, for a null
// entry or an index past the last entry.
int NIFEXIF_GetFlashPixEntry(NIFExifImageHandle* handle, uint32_t index, NIFFlashPixEntry* entry);

// Thumbnail (EXIF). GetAPP1ThumbnailInfo describes the thumbnail behind IFD1 (*exists 0 without
// one, and for files with a Photoshop APP13 segment); the pointers after the handle may be null.
// 19 without thumbnail for the scale and the reads; -8 when IFD1 lacks a tag locating it; 2 for
// an uncompressed thumbnail that is not 8-bit RGB; -3 when it lies outside the file; -7 when its
// JPEG cannot be read.
int NIFEXIF_GetAPP1ThumbnailInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info,
                                 unsigned char* exists, unsigned char* compressed,
                                 unsigned long* size);
// The reduction the JPEG thumbnail is read at: factor (1, 2, 4, 8) when targetSize is 0, else the
// largest that keeps its longer side at least targetSize; reports the size that will be read.
int NIFEXIF_SetThumbnailReadScaling(NIFExifImageHandle* handle, unsigned short factor,
                                    unsigned long* width, unsigned long* height,
                                    unsigned short targetSize);
// Decodes the thumbnail into the caller's descriptor, which must hold the size reported above.
int NIFEXIF_ReadAPP1Thumbnail(NIFExifImageHandle* handle, NIFImageDesc* desc);
// Copies the JPEG thumbnail's bytes (its reported size) into buffer; 19 when it does not fit.
int NIFEXIF_ReadRawAPP1Thumbnail(NIFExifImageHandle* handle, unsigned char* buffer,
                                 unsigned long size);
// Stores the caller's pixels as the new thumbnail (compress 0: uncompressed RGB); 70 for an image
// opened read-only. The thumbnail is written when the image is.
int NIFEXIF_WriteAPP1Thumbnail(NIFExifImageHandle* handle, NIFImageDesc* desc,
                               unsigned char compress, unsigned short quality);
// Makes a width x height thumbnail from the main image and stores it; 70 for a read-only image.
int NIFEXIF_CreateThumbnail(NIFExifImageHandle* handle, unsigned short width,
                            unsigned short height, unsigned short quality);

// FlashPix audio and screen nail (EXIF). Changes (write, delete) take effect when the image is
// written: a new image gets fresh APP2 segments, an image opened for update is rewritten with
// updated ones; an image opened read-only refuses them with 70 and is never written.
// *exists: 1 when the image has audio now (the file's, or audio written since; 0 after a delete).
int NIFEXIF_DoesAudioExist(NIFExifImageHandle* handle, unsigned char* exists);
// The audio's length in bytes (without its 28-byte stream header); 19 and 0 without audio.
int NIFEXIF_GetAudioStreamLength(NIFExifImageHandle* handle, unsigned long* length);
// Reads up to n bytes from the current audio position into buffer; *read (may be null) receives
// the bytes read, fewer than n at the end of the audio. 3 when the audio cannot be read.
int NIFEXIF_ReadAudioStream(NIFExifImageHandle* handle, unsigned char* buffer, unsigned long n,
                            unsigned long* read);
// Moves the audio position to `position` (from the start); 19 when it cannot.
int NIFEXIF_SeekAudioStream(NIFExifImageHandle* handle, unsigned long position);
// Appends n bytes of new audio: the first write replaces the file's audio, later writes
// append. *written (may be null) receives n, or 0 on failure. 70 read-only; 19 for a new image
// created with direct compression or without app2Enabled (it would never carry the audio); 2
// when the temporary file cannot be written.
int NIFEXIF_WriteAudioStream(NIFExifImageHandle* handle, unsigned char* data, unsigned long n,
                             unsigned long* written);
// Removes the audio (0 also when there is none); 70 read-only.
int NIFEXIF_DeleteAudioStream(NIFExifImageHandle* handle);
// *exists: 1 when the file has a screen nail.
int NIFEXIF_DoesScreenNailExist(NIFExifImageHandle* handle, unsigned char* exists);
// Removes the screen nail (0 also when there is none); 70 read-only, the file left unchanged.
int NIFEXIF_DeleteScreenNail(NIFExifImageHandle* handle);

// Extended image data (EXIF): a second, larger preview kept as a JPEG stream in the FlashPix
// APP2 segments. *exists 1 and the preview's width and height in *info (both may be null) when
// the image has such data (the file's, or data written since).
int NIFEXIF_GetExtendedImageDataInfo(NIFExifImageHandle* handle, NIFExifImageInfo* info,
                                     unsigned char* exists);
// Decodes the extended image data at its full size into desc (layouts of getNifImageDesc: RGB,
// blue first, one channel). 19 without data or when desc does not hold it; 3 when it cannot be
// read; -7 when it does not decode.
int NIFEXIF_ReadExtendedImageData(NIFExifImageHandle* handle, NIFImageDesc* desc);
// Compresses desc's pixels at quality into new extended image data (in at most
// width x height x 3 / 4 bytes: -7 when that is not enough). 70 read-only.
int NIFEXIF_WriteExtendedImageData(NIFExifImageHandle* handle, NIFImageDesc* desc,
                                   unsigned short quality);
// Makes width x height extended image data from the main image. A grey image without EXIF data
// (no Exif IFD) opened for update is re-encoded as an RGB image instead, and given the default
// EXIF tags it lacked. 19 for images of neither 1 nor 3 components; 70 read-only.
int NIFEXIF_CreateExtendedImageData(NIFExifImageHandle* handle, unsigned short width,
                                    unsigned short height, unsigned short quality);
// The APP3 segment is written with the identifier "Exif" (else "META").
int NIFEXIF_UseExifAPP3Id(NIFExifImageHandle* handle);

// TIFF files: open (read only), read every tag, close.
int NIFEXIFTIFF_OpenByFileName(const char* path, bool& isExif, NIFExifImageHandle* handle);
int NIFEXIFTIFF_GetTagList(NIFExifImageHandle* handle, ExifTagList* list);
int NIFEXIFTIFF_Close(NIFExifImageHandle* handle);

// ---------------------------------------------------------------------------------------------
// Handle utilities.
// ---------------------------------------------------------------------------------------------
void fillNIFExifImageHandle(NIFExifImageHandle* handle, void* image, uint8_t isExif,
                            NIFExifFileMode fileMode);
void fillNIFExifTIFFImageHandle(NIFExifImageHandle* handle, void* object, uint8_t isExif);
// 1 (and image null) for a null handle; otherwise copies image and isExif out and returns 0.
int invalidNIFExifHandle(NIFExifImageHandle* handle, void*& image, uint8_t* isExif);

// ---------------------------------------------------------------------------------------------
// Recognition.
// ---------------------------------------------------------------------------------------------

// 1 when the file (path) or the block (data, when path is null) starts as an EXIF JPEG: FF D8
// followed by an EXIF APP1, directly or right after an APP0; 0 otherwise or for an unreadable
// file; 19 when both are null. `size` bounds the block (the test needs up to its first 12 bytes
// and the 10 bytes after the APP0).
int NIFEXIF_IsExifFile(const char* path, const char* data, unsigned long size);
// The same test on a file: 0 when it is EXIF, 19 when not or when it cannot be opened.
int NIF_IsExifFile(const char* path);

// ---------------------------------------------------------------------------------------------
// Pixel descriptors.
// ---------------------------------------------------------------------------------------------

// A new descriptor of a caller's buffer in the given layout, with strides turned so that lines
// passed through it land in memory turned clockwise by rotation x 90 degrees. Null for an unknown
// layout or rotation, or layout MyColorARGB with a pixel stride other than 4. Release it with
// releaseNifImageDesc.
NIFImageDesc* getNifImageDesc(unsigned long width, unsigned long height, unsigned char* pixels,
                              unsigned short numberOfChannels, long pixelStride, long lineStride,
                              MyColor layout, long rotation);
// Releases a descriptor made by the library (null is allowed).
void releaseNifImageDesc(NIFImageDesc* desc);

// The stride rule of getNifImageDesc for one channel, in place; start counts bytes, or 32-bit
// elements in the second form. Returns 1, or 0 (nothing changed) for a rotation outside 0..3.
int adjustImageDescForRotation(unsigned long width, unsigned long height, long rotation,
                               long& columnStride, long& lineStride, unsigned char*& start);
int adjustImageDescForRotation(unsigned long width, unsigned long height, long rotation,
                               long& columnStride, long& lineStride, uint32_t*& start);

#endif  // NIFEXIF_H
