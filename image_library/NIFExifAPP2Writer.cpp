// NIFExifAPP2Writer.cpp - the writing side of the FlashPix extension manager: a fresh set of
// APP2 segments for an image that had none (CreateAPP2), the edits of an image opened for update
// (audio added, replaced or deleted, extended image data added or replaced, the screen nail
// deleted) and UpdateAPP2, which writes the edited lists, the streams and the kept segments.
//
// Marks in app2TempFile. The segments kept at attach time are stored whole, one after another.
// The first byte of a kept segment tells its state: FF kept, 00 deleted (skipped on write-back),
// 01 renumbered (bytes 4-5 then hold the new contents list index; on write-back the first byte
// becomes FF again, bytes 4-5 "FP" and the index goes to bytes 11-12). A deleted segment is
// never matched again, so a later renumbering cannot bring it back.
//
// Indexes. Every index the manager keeps (Extension List, audio, screen nail, extended image
// stream and ExtendedImage Info) follows the renumbering of the contents list, so after any
// sequence of edits it is the current index of that entry and of its kept segments. Replacing
// the extended image data therefore removes exactly the old ExtendedImage Info segments, under
// the index they have now.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "ExifBaseFile.h"
#include "ExifParser.h"
#include "FPXContents.h"
#include "NIFExifAPP2Manager.h"

namespace {

// A written segment holds at most this many bytes, marker included.
constexpr uint32_t kWrittenSegmentSize = 65280;
// The length field has 16 bits and does not count the two marker bytes, so a segment that fills it
// takes 65537 bytes in all.
constexpr uint32_t kLargestLengthField = 65535;
constexpr unsigned char kFPXRId[5] = {'F', 'P', 'X', 'R', 0};
// Name limit that the contents list edits hand to readFPXContentsEntry. An entry that cannot be
// read under it makes the whole edit return 19 before the contents list is replaced.
constexpr std::size_t kEditNameLength = 128;

// The class ids used here share every byte but the first 32-bit number, so a call needs only that
// number. The Extension List's id is outside this pattern and is spelled out below.
constexpr ExifGUID fpxGuid(uint32_t data1) {
  return ExifGUID{data1, 0x6FC0, 0x11D0, {0xBD, 0x01, 0x00, 0x60, 0x97, 0x19, 0xA1, 0x80}};
}
constexpr ExifGUID kGUIDExtensionList{
    0x56616010, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};
constexpr ExifGUID kGUIDAudioInfo = fpxGuid(0x100001FE);
constexpr ExifGUID kGUIDExtendedInfo = fpxGuid(0x10000333);
constexpr ExifGUID kGUIDAudioStorage = fpxGuid(0x100001FF);
constexpr ExifGUID kGUIDExtendedStorage = fpxGuid(0x10000330);
constexpr ExifGUID kGUIDAudioExtension = fpxGuid(0x10000100);
constexpr ExifGUID kGUIDExtendedExtension = fpxGuid(0x10000332);
constexpr ExifGUID kGUIDAudioStream = fpxGuid(0x10000101);
constexpr ExifGUID kGUIDExtendedStream = fpxGuid(0x10000331);

const char* const kAudioStorage = "Audio_bd0100609719a180";
// The literal is split after \x05 because a hex escape takes every hex digit that follows it, and
// the A of "Audio" is one. Joined, it would be a different character.
const char* const kAudioInfo = "Audio_bd0100609719a180/" "\x05" "Audio Info";
const char* const kExtendedStorage = "ExtendedImage_bd0100609719a180";

// What an extension added by this writer looks like.
struct ExtensionKind {
  const char* name;
  const char* description;
  ExifGUID classProperty;
  const char* storagePath;
};
constexpr ExtensionKind kAudioExtension{"Audio", "Audio storage", kGUIDAudioExtension,
                                        "/Audio_bd0100609719a180"};
// CreateAPP2 uses this name for the extension and UpdateAPP2 on an existing set uses the next one.
// Class and storage path are the same in both, so code that looks the extension up by name has to
// expect either spelling.
constexpr ExtensionKind kFreshExtendedExtension{"ExtendedImageData", "Extended Image",
                                                kGUIDExtendedExtension,
                                                "/ExtendedImage_bd0100609719a180"};
constexpr ExtensionKind kAddedExtendedExtension{"Extended Image", "Extended Image",
                                                kGUIDExtendedExtension,
                                                "/ExtendedImage_bd0100609719a180"};

// Only the low 16 bits of v are stored and higher bits are dropped silently, so callers check
// sizes and counts beforehand. An index of -1 comes out as FF FF.
void putBE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void putBE32(unsigned char* p, uint32_t v) {
  putBE16(p, v >> 16);
  putBE16(p + 2, v & 0xFFFF);
}
// Property sets are little-endian while the segment headers and contents list sizes around them
// are big-endian, so the two families of helpers must not be mixed.
uint32_t getLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The 17-byte header of a stream-data segment whose piece is pieceSize bytes.
void streamDataHeader(unsigned char* s, uint32_t pieceSize, int32_t index, uint32_t offset) {
  // Fills in the header only; the caller puts the piece at s + 17, before or after this call. An
  // index of -1 is accepted and stored as FF FF until the real one is known.
  s[0] = 0xFF;
  s[1] = 0xE2;
  // The 15 covers the length field itself (2), the identifier with its zero (5), version and kind
  // (2), index (2) and offset (4). A piece of 100 bytes gives length 115 and a segment of 117
  // bytes. The piece may be at most kFPXMaxPieceSize bytes, or the field would wrap.
  putBE16(s + 2, pieceSize + 15);
  std::memcpy(s + 4, kFPXRId, sizeof kFPXRId);
  s[9] = 0;
  s[10] = 2;
  putBE16(s + 11, static_cast<uint32_t>(index));
  putBE32(s + 13, offset);
}

// The 28-byte header in front of the audio and the extended image data.
void streamHeader(unsigned char* p, const ExifGUID& classId) {
  // 8 fixed bytes, the 16-byte class id and 4 fixed bytes make up kFPXStreamHeaderSize. This
  // header belongs to the stream, so it is counted in the size a contents list entry declares.
  const unsigned char head[8] = {0xFE, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x02, 0x00};
  std::memcpy(p, head, sizeof head);
  classId.toBytes(p + 8);
  const unsigned char tail[4] = {0x01, 0x00, 0x00, 0x00};
  std::memcpy(p + 24, tail, sizeof tail);
}

// Appends a contents list entry: size, default byte, the name as 16-bit characters with a zero
// character, and a storage's class id.
void appendEntry(std::vector<unsigned char>& list, uint32_t size, const std::string& name,
                 const ExifGUID* storageClass) {
  // The entry takes 5 + 2 * (name length + 1) bytes, plus 16 for a storage.
  // "/Audio_bd0100609719a180" has 23 characters, so its storage entry is 5 + 48 + 16 = 69 bytes.
  unsigned char head[5];
  putBE32(head, size);
  head[4] = 0;
  list.insert(list.end(), head, head + sizeof head);
  // Each character is widened by adding a zero high byte, low byte first. That is right for the
  // plain ASCII names used here, but not for multi-byte text.
  for (char c : name) {
    list.push_back(static_cast<unsigned char>(c));
    list.push_back(0);
  }
  list.push_back(0);
  list.push_back(0);
  // Readers can tell that a class id follows only from the size field, so storageClass must be
  // given exactly when size is kFPXStorageSize. Otherwise every later entry would be read from the
  // wrong place.
  if (storageClass != nullptr) {
    unsigned char id[16];
    storageClass->toBytes(id);
    list.insert(list.end(), id, id + sizeof id);
  }
}

// A contents list segment header (the length and count are filled in by finishContentsList).
std::vector<unsigned char> startContentsList() {
  // 13 bytes, with zeros at 2-3 and 11-12 as placeholders. Entries are appended straight after
  // them.
  return {0xFF, 0xE2, 0, 0, 'F', 'P', 'X', 'R', 0, 0, 1, 0, 0};
}
// False when the list does not fit in one segment.
bool finishContentsList(std::vector<unsigned char>& list, uint32_t count) {
  // The marker is outside the length, hence the 2. The subtraction cannot wrap because each list
  // begins with the 13 bytes of startContentsList.
  if (list.size() - 2 > kLargestLengthField || count > 0xFFFF) return false;
  putBE16(list.data() + 2, static_cast<uint32_t>(list.size() - 2));
  putBE16(list.data() + 11, count);
  return true;
}

// The 8 properties of extension k.
void writeExtensionProperties(ExifSSPropertySetHandler& w, uint32_t k, const ExtensionKind& e) {
  // The extension's number fills the high 16 bits of its property ids: extension 2 gets 0x20001 to
  // 0x20007 and 0x21000. This is how propertiesOf later finds the properties that belong to one
  // extension. The number of properties written here must stay equal to the 8 that
  // buildExtensionList reserves pairs for.
  const uint32_t base = k << 16;
  w.WPropertyID(base + 1);
  w.WType(kVT_LPWSTR);
  w.WParamWSTR(e.name);
  w.WPropertyID(base + 2);
  w.WType(kVT_CLSID);
  w.WParamCLSID(e.classProperty);
  w.WPropertyID(base + 3);
  w.WType(kVT_UI2);
  w.WParam2(0);
  // Two time properties, each a 64-bit value written as two zero halves.
  for (uint32_t n : {4u, 5u}) {
    w.WPropertyID(base + n);
    w.WType(kVT_FILETIME);
    w.WParam4(0);
    w.WParam4(0);
  }
  w.WPropertyID(base + 6);
  w.WType(kVT_LPWSTR);
  w.WParamWSTR("TRAM_Toolkit");
  w.WPropertyID(base + 7);
  w.WType(kVT_LPWSTR);
  w.WParamWSTR(e.description);
  w.WPropertyID(base + 0x1000);
  // The storage path is a vector of strings, so the element count of 1 has to come before the
  // string.
  w.WType(kVT_VECTOR | kVT_LPWSTR);
  w.WParam4(1);
  w.WParamWSTR(e.storagePath);
}

// One property of a property set read straight from its pair table.
struct RawProperty {
  uint32_t id = 0;
  // Points into the set it was found in and owns nothing, so that set must stay alive and
  // unchanged until the value has been copied.
  const unsigned char* value = nullptr;  // its type code
  uint32_t available = 0;                // bytes from value to the end of the set
};

// The properties of an Extension List property set whose id has k in its high 16 bits (the
// vector of numbers excepted). False when a pair points outside the set.
bool propertiesOf(const unsigned char* set, uint32_t size, uint32_t k,
                  std::vector<RawProperty>& out) {
  out.clear();
  if (size < kPropertySetHeaderSize) return false;
  const uint32_t count = getLE32(set + 52);
  // Dividing the space left, rather than multiplying count by 8, keeps a huge count from wrapping
  // around and passing the check.
  if (count > (size - kPropertySetHeaderSize) / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* pair = set + kPropertySetHeaderSize + 8u * i;
    const uint32_t id = getLE32(pair);
    // The vector of numbers is left out even if its id falls under k, because buildExtensionList
    // writes a new one and a copy would make it appear twice.
    if (id >> 16 != k || id == kPIDExtensionNumbers) continue;
    // The stored offset counts from the section, not from the start of the set. The sum is made in
    // 64 bits so that an offset near 4 GB cannot wrap to a small position. At least the 4-byte
    // type code must lie inside the set; the rest of the value is bounded by available when it is
    // copied.
    const uint64_t at = static_cast<uint64_t>(kPropertySectionOffset) + getLE32(pair + 4);
    if (at + 4 > size) return false;
    out.push_back({id, set + at, static_cast<uint32_t>(size - at)});
  }
  return true;
}

// Builds an Extension List: property 1, the vector of numbers (kept ones, then the new one),
// the copied properties of each kept extension, then the new extension's 8 properties. old may
// be empty (a fresh list). 0, 19 for an old property that cannot be copied, 7 when the set
// would not fit in one segment.
int buildExtensionList(std::span<const unsigned char> old, const std::vector<uint16_t>& kept,
                       const ExtensionKind* added, uint16_t addedNumber,
                       std::vector<unsigned char>& out) {
  std::vector<std::vector<RawProperty>> copied(kept.size());
  // WOpenEntryMap needs the number of pairs before the first property is written, so everything to
  // be copied is collected first. The 2 stands for property 1 and the vector of numbers. Keeping
  // one extension of 8 properties and adding another gives 2 + 8 + 8 = 18.
  std::size_t pairs = 2;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!propertiesOf(old.data(), static_cast<uint32_t>(old.size()), kept[i], copied[i])) {
      return NIFEXIF_ERR_GENERAL;
    }
    pairs += copied[i].size();
  }
  if (added != nullptr) pairs += 8;
  std::vector<uint16_t> numbers = kept;
  if (added != nullptr) numbers.push_back(addedNumber);

  // Built at the largest piece size, so a set that fits the buffer also fits one segment behind
  // its 17-byte header: 65520 + 17 = 65537 bytes.
  std::vector<unsigned char> buffer(kFPXMaxPieceSize);
  ExifSSPropertySetHandler w;
  if (w.WOpenEntryMap(buffer.data(), static_cast<uint32_t>(buffer.size()),
                      static_cast<int32_t>(pairs), kGUIDExtensionList,
                      kGUIDExtensionList) == nullptr) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  w.WPropertyID(kPIDExtensionNumbers);
  w.WType(kVT_VECTOR | kVT_UI2);
  w.WVectParam2(static_cast<uint32_t>(numbers.size()), numbers.data());
  for (const std::vector<RawProperty>& properties : copied) {
    for (const RawProperty& p : properties) {
      // Old values are copied as raw bytes instead of being decoded and written again, so
      // properties this writer has no text or meaning for are carried over as they are. The
      // handler supplies the place and is told afterwards how many bytes were used.
      unsigned char* at = w.WBeginPropertyBytes(p.id);
      if (at == nullptr) return NIFEXIF_ERR_NO_MEMORY;
      const auto room = static_cast<uint32_t>(buffer.data() + buffer.size() - at);
      const uint32_t n = CopyPropertyValue(at, room, p.value, p.available);
      if (n == 0) return NIFEXIF_ERR_GENERAL;
      w.WEndPropertyBytes(n);
    }
  }
  if (added != nullptr) writeExtensionProperties(w, addedNumber, *added);
  const uint32_t size = w.WCloseEntryMap();
  if (size == 0) return NIFEXIF_ERR_NO_MEMORY;
  buffer.resize(size);
  // out changes only here, so after an error the caller still has what it held before.
  out = std::move(buffer);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::emit(const unsigned char* data, std::size_t n, uint32_t& written) {
  // output is set only while CreateAPP2 or UpdateAPP2 runs; a call at any other time ends with 19.
  if (output == nullptr) return NIFEXIF_ERR_GENERAL;
  try {
    output->insert(output->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  written += static_cast<uint32_t>(n);
  return 0;
}

// Cuts one stream into segments of at most kWrittenSegmentSize bytes and appends them. Audio comes
// from audioTempFile and extended image data from extendedData, so both must have been loaded
// before, also when they are unchanged data of the file. Each segment is put together in
// segmentBuffer, which loses its earlier content.
int NIFExifAPP2Manager::writeStreamPieces(uint32_t& written, int32_t streamIndex, bool audio) {
  const uint32_t total = audio ? GetCrntAudioSize() : GetCrntExtendedImageDataSize();
  if (total == 0) return 0;
  if (audio) {
    // Reads and appends leave the temporary file at some other position, so the copy starts with a
    // rewind.
    if (!audioTempFile || audioTempFile->ExifSeek(0, SEEK_SET) != 0) return NIFEXIF_ERR_APP2_IO;
  } else if (extendedData.size() < total) {
    return NIFEXIF_ERR_GENERAL;
  }
  unsigned char* s = segmentBuffer.data();
  uint32_t done = 0;      // data bytes written
  uint32_t offset = 0;    // the offset field of the next piece
  bool first = true;
  while (first || done < total) {
    // Example with 100000 data bytes: the first segment has 17 + 28 header bytes and 65235 data
    // bytes, so its piece is 65263 bytes at offset 0. The second has 17 header bytes and the
    // remaining 34765. Its offset is 65263 for audio and 65235 for extended image data.
    const uint32_t headerBytes = kFPXStreamDataHeaderSize + (first ? kFPXStreamHeaderSize : 0);
    const uint32_t room = kWrittenSegmentSize - headerBytes;
    const uint32_t n = std::min(room, total - done);
    unsigned char* data = s + headerBytes;
    if (first) streamHeader(s + kFPXStreamDataHeaderSize, audio ? kGUIDAudioStream
                                                                : kGUIDExtendedStream);
    if (audio) {
      std::FILE* f = audioTempFile->stream();
      // A short read is an error, not the end of the data: the contents list already written has
      // declared the full size.
      if (std::fread(data, 1, n, f) != n) return NIFEXIF_ERR_APP2_IO;
    } else {
      std::memcpy(data, extendedData.data() + done, n);
    }
    // For the first segment the piece includes the 28-byte stream header; the 17 bytes of segment
    // header are never part of it.
    const uint32_t piece = headerBytes - kFPXStreamDataHeaderSize + n;
    streamDataHeader(s, piece, streamIndex, offset);
    const int status = emit(s, kFPXStreamDataHeaderSize + piece, written);
    if (status != 0) return status;
    // An audio piece's offset is its position in the stream (the stream header counted); an
    // extended image piece's counts data bytes only.
    offset += audio ? piece : n;
    done += n;
    first = false;
  }
  return 0;
}

int NIFExifAPP2Manager::WriteOutAudioWithinTempFile(uint32_t& written, int32_t streamIndex) {
  return writeStreamPieces(written, streamIndex, true);
}

int NIFExifAPP2Manager::WriteOutExtendedImageDataBuffer(uint32_t& written, int32_t streamIndex) {
  return writeStreamPieces(written, streamIndex, false);
}

// The set is built in segmentBuffer just behind the place of the segment header, and the header is
// filled in once the size is known. The caller must emit the result before anything else uses the
// buffer. The index has no influence on the size, so callers that only need the size pass 0.
int NIFExifAPP2Manager::MakeAudioInfoPropertySetInAPP2Buf(uint32_t& size, int32_t index) {
  size = 0;
  ExifSSPropertySetHandler& w = propertyWriter;
  unsigned char* set = segmentBuffer.data() + kFPXStreamDataHeaderSize;
  const auto capacity = static_cast<uint32_t>(segmentBuffer.size() - kFPXStreamDataHeaderSize);
  // The count of 2 must match the properties written below.
  if (w.WOpenEntryMap(set, capacity, 2, kGUIDAudioInfo, kGUIDAudioInfo) == nullptr) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  w.WPropertyID(2);
  w.WType(kVT_UI4);
  w.WParam4(0);
  const uint32_t setSize = w.WCloseEntryMap();
  if (setSize == 0) return NIFEXIF_ERR_NO_MEMORY;
  streamDataHeader(segmentBuffer.data(), setSize, index, 0);
  size = setSize + kFPXStreamDataHeaderSize;
  return 0;
}

// Works like the audio version, but takes its width and height from the last
// WriteExtendedImageData. It is therefore used only when extendedReplaced is set; for data that
// came with the file those two members do not hold the file's values.
int NIFExifAPP2Manager::MakeExtendedDataInfoPropertySetInAPP2Buf(uint32_t& size, int32_t index) {
  size = 0;
  ExifSSPropertySetHandler& w = propertyWriter;
  unsigned char* set = segmentBuffer.data() + kFPXStreamDataHeaderSize;
  const auto capacity = static_cast<uint32_t>(segmentBuffer.size() - kFPXStreamDataHeaderSize);
  // The count of 6 must match the properties written below.
  if (w.WOpenEntryMap(set, capacity, 6, kGUIDExtendedInfo, kGUIDExtendedInfo) == nullptr) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  w.WPropertyID(1);
  w.WType(kVT_I2);
  w.WParam2(1200);
  w.WPropertyID(2);
  w.WType(kVT_UI4);
  w.WParam4(extendedWidth);
  w.WPropertyID(3);
  w.WType(kVT_UI4);
  w.WParam4(extendedHeight);
  w.WPropertyID(4);
  w.WType(kVT_R4);
  w.WParamR4(1.0F);
  w.WPropertyID(5);
  w.WType(kVT_UI2);
  w.WParam2(3);
  w.WPropertyID(6);
  w.WType(kVT_UI4);
  w.WParam4(0);
  const uint32_t setSize = w.WCloseEntryMap();
  if (setSize == 0) return NIFEXIF_ERR_NO_MEMORY;
  // The length comes from the closed set, so this has to follow WCloseEntryMap.
  streamDataHeader(segmentBuffer.data(), setSize, index, 0);
  size = setSize + kFPXStreamDataHeaderSize;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// New data
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::WriteAudioStream(const unsigned char* data, uint32_t n) {
  if (parser == nullptr) return NIFEXIF_ERR_GENERAL;
  if (mode == NIFAPP2ModeRead) return NIFEXIF_ERR_READ_ONLY;
  if (n > 0 && data == nullptr) return NIFEXIF_ERR_GENERAL;
  // Both tests are needed. Before the first write audioReplaced is 0, and a temporary file may
  // already hold a copy of the file's audio; after DeleteAudio audioReplaced is 1 but the file is
  // gone. In either case new audio must start in an empty file.
  if (!audioReplaced || !audioTempFile) {
    // New audio replaces whatever the file or an earlier copy held.
    audioTempFile = std::make_unique<ExifBaseFile>();
    if (!audioTempFile->ExifOpenAsTempFile()) {
      audioTempFile.reset();
      return NIFEXIF_ERR_TEMP_FILE;
    }
    newAudioSize = 0;
    // Marks the temporary file as filled, so that the file's own audio is not copied over the new
    // data.
    audioCopied = true;
  }
  // Keeps newAudioSize + 28 within 32 bits, since that sum becomes the size in the contents list
  // entry. Comparing n with what is left avoids an addition that could wrap.
  if (n > UINT32_MAX - kFPXStreamHeaderSize - newAudioSize) return NIFEXIF_ERR_TEMP_FILE;
  // ReadAudioStream and SeekAudioStream share this file and may have moved its position, so every
  // append seeks to the end first.
  if (audioTempFile->ExifSeek(0, SEEK_END) != 0 || !audioTempFile->ExifWrite(data, n)) {
    return NIFEXIF_ERR_TEMP_FILE;
  }
  // The flags and the size move only after the bytes are in the file, so a failed write is never
  // counted as audio.
  changed = 1;
  audioReplaced = 1;
  newAudioSize += n;
  return 0;
}

int NIFExifAPP2Manager::WriteExtendedImageData(const unsigned char* data, uint32_t size,
                                               uint32_t width, uint32_t height) {
  if (parser == nullptr || data == nullptr || size == 0) return NIFEXIF_ERR_GENERAL;
  if (mode == NIFAPP2ModeRead) return NIFEXIF_ERR_READ_ONLY;
  // The contents list entry declares size + 28, which must fit in 32 bits.
  if (size > UINT32_MAX - kFPXStreamHeaderSize) return NIFEXIF_ERR_TEMP_FILE;
  try {
    extendedData.assign(data, data + size);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_TEMP_FILE;
  }
  // Reached only when the copy succeeded. Width and height are just remembered here; they go into
  // the ExtendedImage Info set when the image is written.
  extendedDataSize = size;
  extendedWidth = width;
  extendedHeight = height;
  changed = 1;
  extendedReplaced = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A fresh set
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::createAPP2ContentsList(bool withAudio, bool withExtended,
                                               uint32_t& written, int32_t& audioStreamIndex,
                                               int32_t& extendedStreamIndex) {
  // Indexes stay -1 for data that is not written. The entries are laid out as storage, information
  // set, stream for each kind, and the segments written later must use exactly these positions.
  audioStreamIndex = -1;
  extendedStreamIndex = -1;
  uint32_t audioInfoSize = 0;
  uint32_t extendedInfoSize = 0;
  int status = 0;
  // Both sets are built here only to learn their sizes, which the entries must declare before the
  // sets are written. The second overwrites the first in segmentBuffer; both are built again later
  // with their real indexes.
  if (withAudio) status = MakeAudioInfoPropertySetInAPP2Buf(audioInfoSize, 0);
  if (status == 0 && withExtended) {
    status = MakeExtendedDataInfoPropertySetInAPP2Buf(extendedInfoSize, 0);
  }
  if (status != 0) return status;

  // The Extension List: audio number 1, extended image data after it.
  std::vector<unsigned char> list;
  std::vector<unsigned char> set;
  std::vector<uint16_t> none;
  {
    // Built in two steps so each extension gets its properties in order.
    status = buildExtensionList({}, none, withAudio ? &kAudioExtension : nullptr, 1, set);
    if (status != 0) return status;
    if (withExtended) {
      std::vector<uint16_t> kept;
      if (withAudio) kept.push_back(1);
      std::vector<unsigned char> more;
      status = buildExtensionList(set, kept, &kFreshExtendedExtension,
                                  static_cast<uint16_t>(withAudio ? 2 : 1), more);
      if (status != 0) return status;
      // The new list goes to a separate vector first because the properties being copied still lie
      // in set.
      set = std::move(more);
    }
  }

  list = startContentsList();
  uint32_t count = 0;
  // The Extension List is entry 0, which is why its segment below is written with index 0.
  appendEntry(list, static_cast<uint32_t>(set.size()), std::string("/") + kFPXNameExtensionList,
              nullptr);
  ++count;
  if (withAudio) {
    appendEntry(list, kFPXStorageSize, std::string("/") + kAudioStorage, &kGUIDAudioStorage);
    // audioInfoSize counts the whole segment; an entry declares only the bytes of the stream, so
    // the 17 header bytes come off.
    appendEntry(list, audioInfoSize - kFPXStreamDataHeaderSize, std::string("/") + kAudioInfo,
                nullptr);
    appendEntry(list, GetCrntAudioSize() + kFPXStreamHeaderSize,
                std::string("/") + kFPXNameAudioStream, nullptr);
    // With count 1, the audio storage is entry 1, its information set 2 and its stream 3.
    audioStreamIndex = static_cast<int32_t>(count) + 2;
    count += 3;
  }
  if (withExtended) {
    appendEntry(list, kFPXStorageSize, std::string("/") + kExtendedStorage,
                &kGUIDExtendedStorage);
    appendEntry(list, extendedInfoSize - kFPXStreamDataHeaderSize,
                std::string("/") + kFPXNameExtendedImageInfo, nullptr);
    appendEntry(list, GetCrntExtendedImageDataSize() + kFPXStreamHeaderSize,
                std::string("/") + kFPXNameExtendedImageStream, nullptr);
    // After audio, count is 4 and the stream gets index 6; without audio it gets 3.
    extendedStreamIndex = static_cast<int32_t>(count) + 2;
    count += 3;
  }
  // Length and count can be filled in only when all entries are present, and nothing has been
  // appended to the output until this succeeds.
  if (!finishContentsList(list, count)) return NIFEXIF_ERR_NO_MEMORY;
  status = emit(list.data(), list.size(), written);
  if (status != 0) return status;

  streamDataHeader(segmentBuffer.data(), static_cast<uint32_t>(set.size()), 0, 0);
  // The set fits in one piece because buildExtensionList never makes one larger than
  // kFPXMaxPieceSize.
  std::memcpy(segmentBuffer.data() + kFPXStreamDataHeaderSize, set.data(), set.size());
  return emit(segmentBuffer.data(), kFPXStreamDataHeaderSize + set.size(), written);
}

int NIFExifAPP2Manager::createAPP2Audio(uint32_t& written, int32_t audioStreamIndex) {
  uint32_t size = 0;
  // The information set's entry is the one just before the stream's, hence the - 1. It has to be
  // emitted before the audio pieces, since they are built in the same buffer.
  int status = MakeAudioInfoPropertySetInAPP2Buf(size, audioStreamIndex - 1);
  if (status == 0) status = emit(segmentBuffer.data(), size, written);
  if (status == 0) status = WriteOutAudioWithinTempFile(written, audioStreamIndex);
  return status;
}

int NIFExifAPP2Manager::createAPP2ExtendedImageData(uint32_t& written,
                                                    int32_t extendedStreamIndex) {
  uint32_t size = 0;
  int status = MakeExtendedDataInfoPropertySetInAPP2Buf(size, extendedStreamIndex - 1);
  if (status == 0) status = emit(segmentBuffer.data(), size, written);
  if (status == 0) status = WriteOutExtendedImageDataBuffer(written, extendedStreamIndex);
  return status;
}

int NIFExifAPP2Manager::CreateAPP2(uint32_t& written, std::vector<unsigned char>& out) {
  written = 0;
  // An empty segmentBuffer means the working state was released or never set up, and every writer
  // below needs that buffer.
  if (parser == nullptr || segmentBuffer.empty()) return NIFEXIF_ERR_GENERAL;
  output = &out;
  const bool withAudio = GetCrntAudioSize() > 0;
  // Extended image data counts only when it was supplied through WriteExtendedImageData, because
  // only then are the width and height for its information set known.
  const bool withExtended = extendedReplaced != 0 && GetCrntExtendedImageDataSize() > 0;
  int32_t audioStream = -1;
  int32_t extendedStream = -1;
  int status = createAPP2ContentsList(withAudio, withExtended, written, audioStream,
                                      extendedStream);
  if (status == 0 && withAudio) {
    // The pieces are read from audioTempFile alone, so audio that is still only in the image file
    // has to be copied there first.
    if (!audioReplaced && !audioCopied) status = WriteAudioToTempFile();
    if (status == 0) status = createAPP2Audio(written, audioStream);
  }
  if (status == 0 && withExtended) status = createAPP2ExtendedImageData(written, extendedStream);
  // Cleared on success and failure alike, so no pointer to the caller's vector remains. After a
  // failure the vector keeps the segments already appended, and written tells their size.
  output = nullptr;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Edits of the Extension List
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::removeExtension(const char* name) {
  // A missing or unreadable Extension List is treated like one that does not contain the name:
  // there is nothing to remove and the result is 0.
  if (extensionListSegmentSize <= kFPXStreamDataHeaderSize) return 0;
  const std::span<const unsigned char> set(extensionListSegment.data() + kFPXStreamDataHeaderSize,
                                           extensionListSegmentSize - kFPXStreamDataHeaderSize);
  ExifSSPropertySetHandler& r = propertyReader;
  int32_t pairs = 0;
  if (!r.ROpenEntryMap(set.data(), static_cast<uint32_t>(set.size()), pairs)) return 0;
  std::vector<uint16_t> kept;
  bool found = false;
  const int32_t n = r.RGetNumberOfExtension();
  for (int32_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint16_t>(r.RGetExtensionNumber(i));
    // The name must match exactly. Extensions that do not match keep their numbers, so gaps may
    // remain, as when removing 2 from 1, 2, 3 leaves 1 and 3.
    if (r.RGetExtensionName(k) == name) {
      found = true;
    } else {
      kept.push_back(k);
    }
  }
  if (!found) return 0;
  // With no extension left the list still stands, empty, for the entries the contents list
  // keeps (the contents list edit drops it with them when nothing else is left).
  std::vector<unsigned char> rebuilt;
  // The rebuild reads from extensionListSegment through set, so it must finish before the assign
  // below replaces those bytes. After that neither set nor the reader may be used.
  const int status = buildExtensionList(set, kept, nullptr, 0, rebuilt);
  if (status != 0) return status;
  try {
    extensionListSegment.assign(kFPXStreamDataHeaderSize + rebuilt.size(), 0);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  // Written under the index known now. If the contents list edit moves the entry afterwards,
  // removeContentsEntries corrects bytes 11-12.
  streamDataHeader(extensionListSegment.data(), static_cast<uint32_t>(rebuilt.size()),
                   extensionListIndex, 0);
  std::memcpy(extensionListSegment.data() + kFPXStreamDataHeaderSize, rebuilt.data(),
              rebuilt.size());
  extensionListSegmentSize = static_cast<uint32_t>(extensionListSegment.size());
  return 0;
}

int NIFExifAPP2Manager::DelAudioEntryFromFPXExtensionListPropertySet() {
  return removeExtension("Audio");
}

int NIFExifAPP2Manager::DelScreenNailEntryFromFPXExtensionListPropertySet() {
  return removeExtension("Screen nail");
}

// Adds one extension and keeps all existing ones. It must run before addContentsEntries, which
// declares the size of the list built here. index is used only when there is no contents list yet.
int NIFExifAPP2Manager::addExtension(bool audio, int32_t index) {
  const ExtensionKind& kind = audio ? kAudioExtension : kAddedExtendedExtension;
  std::vector<unsigned char> rebuilt;
  std::vector<uint16_t> numbers;
  std::span<const unsigned char> set;
  if (extensionListSegmentSize > kFPXStreamDataHeaderSize) {
    set = std::span<const unsigned char>(extensionListSegment.data() + kFPXStreamDataHeaderSize,
                                         extensionListSegmentSize - kFPXStreamDataHeaderSize);
    ExifSSPropertySetHandler& r = propertyReader;
    int32_t pairs = 0;
    if (r.ROpenEntryMap(set.data(), static_cast<uint32_t>(set.size()), pairs)) {
      const int32_t n = r.RGetNumberOfExtension();
      for (int32_t i = 0; i < n; ++i) {
        numbers.push_back(static_cast<uint16_t>(r.RGetExtensionNumber(i)));
      }
    }
  } else if (contentsListSize < kFPXContentsFirstEntry) {
    extensionListIndex = index;  // a new contents list starts with the Extension List
  }  // else the contents list gets an Extension List entry when the entries are added
  // Takes the lowest free number from 1 upwards: with 1, 2 and 4 in use the new extension becomes
  // 3. The number must fit in 16 bits because it forms the high half of the property ids.
  uint32_t number = 1;
  while (number <= 0xFFFF &&
         std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
    ++number;
  }
  if (number > 0xFFFF) return NIFEXIF_ERR_NO_MEMORY;
  const int status =
      buildExtensionList(set, numbers, &kind, static_cast<uint16_t>(number), rebuilt);
  if (status != 0) return status;
  try {
    extensionListSegment.assign(kFPXStreamDataHeaderSize + rebuilt.size(), 0);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  // When the contents list has no Extension List entry yet, the index is still -1 and the header
  // gets FF FF. addContentsEntries puts the real index there when it adds the entry.
  streamDataHeader(extensionListSegment.data(), static_cast<uint32_t>(rebuilt.size()),
                   extensionListIndex, 0);
  std::memcpy(extensionListSegment.data() + kFPXStreamDataHeaderSize, rebuilt.data(),
              rebuilt.size());
  extensionListSegmentSize = static_cast<uint32_t>(extensionListSegment.size());
  return 0;
}

int NIFExifAPP2Manager::AddAudioEntryToFPXExtensionListPropertySet(int32_t index) {
  return addExtension(true, index);
}

int NIFExifAPP2Manager::AddExtendedDataEntryToFPXExtensionListPropertySet(int32_t index) {
  return addExtension(false, index);
}

// ---------------------------------------------------------------------------------------------
// Edits of the contents list
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::markTempSegments(int32_t currentIndex, int32_t newIndex) {
  // A negative index means the entry does not exist, so no segment can belong to it.
  if (!app2TempFile || app2TempCount == 0 || currentIndex < 0) return 0;
  ExifBaseFile& f = *app2TempFile;
  if (f.ExifSeek(0, SEEK_SET) != 0) return NIFEXIF_ERR_GENERAL;
  // The start of each segment is tracked separately because reading and rewriting the header move
  // the file position.
  long at = 0;
  for (int32_t n = 0; n < app2TempCount; ++n) {
    unsigned char head[kFPXStreamDataHeaderSize] = {};
    if (f.ExifSeek(at, SEEK_SET) != 0 || std::fread(head, 1, 4, f.stream()) != 4) {
      return NIFEXIF_ERR_GENERAL;
    }
    // The length field leaves out the marker, so 2 is added to get the distance to the next
    // segment. Marks never touch these bytes, which keeps the walk intact after any number of
    // edits.
    const uint32_t size = static_cast<uint32_t>(fpxBE16(head + 2)) + 2;
    const bool longEnough = size >= kFPXStreamDataHeaderSize;
    if (longEnough && std::fread(head + 4, 1, kFPXStreamDataHeaderSize - 4, f.stream()) !=
                          kFPXStreamDataHeaderSize - 4) {
      return NIFEXIF_ERR_GENERAL;
    }
    const bool renumbered = head[0] == 0x01;
    // A renumbered segment has its new index where "FP" used to be, so it is recognised by its
    // first byte and the "XR" and zero that remain. A deleted one starts with 00 and fails this
    // test.
    const bool streamData = longEnough && (head[0] == 0xFF || renumbered) &&
                            (renumbered || (head[4] == 'F' && head[5] == 'P')) &&
                            std::memcmp(head + 6, "XR", 3) == 0 && head[10] == 2;
    // The index in force is in bytes 4-5 once a segment was renumbered; bytes 11-12 then still
    // hold the old one. Moved from 5 to 4 and later to 1, a segment has 4 and then 1 in bytes 4-5,
    // and 5 in bytes 11-12 throughout.
    const int32_t current = renumbered ? fpxBE16(head + 4) : fpxBE16(head + 11);
    if (streamData && current == currentIndex) {
      if (newIndex < 0) {
        head[0] = 0x00;
      } else {
        head[0] = 0x01;
        putBE16(head + 4, static_cast<uint32_t>(newIndex));
      }
      // Only the 17 header bytes are rewritten, in place. The flush puts the mark into the file
      // before the stream is used for reading again.
      if (f.ExifSeek(at, SEEK_SET) != 0 || !f.ExifWrite(head, kFPXStreamDataHeaderSize) ||
          std::fflush(f.stream()) != 0) {
        return NIFEXIF_ERR_TEMP_FILE;
      }
    }
    at += static_cast<long>(size);
  }
  return 0;
}

int NIFExifAPP2Manager::DeleteSpecifiedIndexAPP2WithinTempFile(int32_t index) {
  // A negative new index is what tells markTempSegments to delete.
  return markTempSegments(index, -1);
}

int NIFExifAPP2Manager::RenumberIndexAPP2WithinTempFile(int32_t newIndex, int32_t oldIndex) {
  return markTempSegments(oldIndex, newIndex);
}

// Drops the named entries and closes the gaps. The new list and the steps are worked out first;
// only then are the kept segments marked, the stored indexes moved and the list replaced. All
// entries must be readable, also those that stay.
int NIFExifAPP2Manager::removeContentsEntries(const char* const* names, std::size_t count) {
  if (contentsListSize < kFPXContentsFirstEntry || contentsListCount <= 0) return 0;
  const std::span<const unsigned char> old(contentsList.data(), contentsListSize);
  struct Step {
    int32_t from;
    int32_t to;  // -1: deleted
  };
  std::vector<Step> steps;
  std::vector<unsigned char> list = startContentsList();
  bool removedAny = false;
  int32_t kept = 0;
  uint32_t pos = kFPXContentsFirstEntry;
  for (int32_t i = 0; i < contentsListCount; ++i) {
    const uint32_t start = pos;
    FPXContentsEntry entry;
    if (readFPXContentsEntry(old, pos, kEditNameLength, entry) != FPXEntryResult::Ok) {
      return NIFEXIF_ERR_GENERAL;
    }
    const bool removed =
        std::any_of(names, names + count, [&](const char* n) { return entry.name == n; });
    if (removed) {
      removedAny = true;
      // A storage has no stream-data segments of its own, so removing its entry needs no mark.
      if (entry.size != kFPXStorageSize) steps.push_back({i, -1});
      continue;
    }
    // The entry is copied byte for byte, so its default byte, spelling and class id stay as they
    // were.
    list.insert(list.end(), old.begin() + start, old.begin() + pos);
    // Example: the list holds Extension List, 3 audio entries and 3 extended image entries.
    // Removing audio gives the steps 2 deleted, 3 deleted, 4 to 1, 5 to 2, 6 to 3.
    if (kept != i) steps.push_back({i, kept});
    ++kept;
  }
  if (!removedAny) return 0;
  // Checked before the first mark, so a list that cannot be finished leaves app2TempFile
  // untouched.
  if (!finishContentsList(list, static_cast<uint32_t>(kept))) return NIFEXIF_ERR_GENERAL;

  // The order matters. Entries only move to lower indexes, and going upwards each target has been
  // deleted or moved away before it is reused. Moving 5 to 2 before deleting 2 would delete the
  // moved segments as well.
  for (const Step& s : steps) {
    const int status = markTempSegments(s.from, s.to);
    if (status != 0) return status;
  }
  // The indexes the manager keeps follow their entries.
  auto follow = [&steps](int32_t& index) {
    for (const Step& s : steps) {
      // The search stops at the first match, so an index is moved once. With the steps above, 5
      // becomes 2 and must not then be caught by the step that deletes 2.
      if (s.from == index) {
        index = s.to;
        return;
      }
    }
  };
  follow(extensionListIndex);
  follow(audioIndex);
  follow(screenNailIndex);
  follow(extendedImageIndex);
  follow(extendedImageInfoIndex);
  if (extensionListSegmentSize >= kFPXStreamDataHeaderSize && extensionListIndex >= 0) {
    // The Extension List is held outside app2TempFile, so no mark reaches it and its index is
    // corrected here directly.
    putBE16(extensionListSegment.data() + 11, static_cast<uint32_t>(extensionListIndex));
  }

  if (kept <= 1) {
    // Only the Extension List is left: the file keeps no FlashPix data.
    contentsList.clear();
    contentsListSize = 0;
    contentsListCount = 0;
    // A size of 0 also makes a later removeExtension return at once and keeps UpdateAPP2 from
    // writing the list.
    extensionListSegmentSize = 0;
    extensionListIndex = -1;
    return 0;
  }
  contentsList = std::move(list);
  contentsListSize = static_cast<uint32_t>(contentsList.size());
  contentsListCount = kept;
  return 0;
}

int NIFExifAPP2Manager::DelAudioEntryFromEXIFContentsList() {
  // The storage, its information set and the stream have to go together, or an entry would remain
  // that refers to removed audio.
  const char* const names[] = {kAudioStorage, kAudioInfo, kFPXNameAudioStream};
  return removeContentsEntries(names, std::size(names));
}

int NIFExifAPP2Manager::DelScreenNailEntryFromEXIFContentsList() {
  const char* const names[] = {kFPXNameScreenNail};
  return removeContentsEntries(names, std::size(names));
}

// Appends the three entries of one kind at the end of the list. Existing entries keep their
// indexes, so neither the kept segments nor the stored indexes need renumbering.
int NIFExifAPP2Manager::addContentsEntries(bool audio, int32_t& streamIndex, int32_t& infoIndex) {
  uint32_t infoSize = 0;
  const int status = audio ? MakeAudioInfoPropertySetInAPP2Buf(infoSize, 0)
                           : MakeExtendedDataInfoPropertySetInAPP2Buf(infoSize, 0);
  if (status != 0) return status;
  std::vector<unsigned char> list;
  int32_t n = 0;
  if (contentsListSize >= kFPXContentsFirstEntry) {
    // The entries as they are, without whatever the segment holds after the last of them.
    const std::span<const unsigned char> old(contentsList.data(), contentsListSize);
    // The walk moves end to the byte after the last entry. contentsListSize cannot serve for this,
    // as new entries placed after extra bytes would not be found.
    uint32_t end = kFPXContentsFirstEntry;
    for (int32_t i = 0; i < contentsListCount; ++i) {
      FPXContentsEntry entry;
      if (readFPXContentsEntry(old, end, kEditNameLength, entry) != FPXEntryResult::Ok) {
        return NIFEXIF_ERR_GENERAL;
      }
    }
    list.assign(contentsList.begin(), contentsList.begin() + end);
    n = contentsListCount;
    if (extensionListIndex < 0 && extensionListSegmentSize > kFPXStreamDataHeaderSize) {
      // A contents list without an Extension List: its entry comes first among the new ones.
      appendEntry(list, extensionListSegmentSize - kFPXStreamDataHeaderSize,
                  std::string("/") + kFPXNameExtensionList, nullptr);
      extensionListIndex = n;
      // Replaces the placeholder index that addExtension wrote while the list had no entry.
      putBE16(extensionListSegment.data() + 11, static_cast<uint32_t>(n));
      ++n;
    }
  } else {
    list = startContentsList();
    // Relies on addExtension having run, so that the size of the Extension List is known. This is
    // entry 0, and the new ones follow from 1.
    appendEntry(list, extensionListSegmentSize - kFPXStreamDataHeaderSize,
                std::string("/") + kFPXNameExtensionList, nullptr);
    n = 1;
  }
  if (audio) {
    appendEntry(list, kFPXStorageSize, std::string("/") + kAudioStorage, &kGUIDAudioStorage);
    appendEntry(list, infoSize - kFPXStreamDataHeaderSize, std::string("/") + kAudioInfo, nullptr);
    appendEntry(list, GetCrntAudioSize() + kFPXStreamHeaderSize,
                std::string("/") + kFPXNameAudioStream, nullptr);
  } else {
    appendEntry(list, kFPXStorageSize, std::string("/") + kExtendedStorage,
                &kGUIDExtendedStorage);
    appendEntry(list, infoSize - kFPXStreamDataHeaderSize,
                std::string("/") + kFPXNameExtendedImageInfo, nullptr);
    appendEntry(list, GetCrntExtendedImageDataSize() + kFPXStreamHeaderSize,
                std::string("/") + kFPXNameExtendedImageStream, nullptr);
  }
  if (!finishContentsList(list, static_cast<uint32_t>(n + 3))) return NIFEXIF_ERR_NO_MEMORY;
  // n is the number of entries before the three new ones. With n = 4 the storage is entry 4, the
  // information set 5 and the stream 6.
  infoIndex = n + 1;
  streamIndex = n + 2;
  contentsList = std::move(list);
  contentsListSize = static_cast<uint32_t>(contentsList.size());
  contentsListCount = n + 3;
  return 0;
}

int NIFExifAPP2Manager::AddAudioEntryToEXIFContentsList(int32_t& streamIndex,
                                                        int32_t& infoIndex) {
  return addContentsEntries(true, streamIndex, infoIndex);
}

int NIFExifAPP2Manager::AddExtendedDataEntryToEXIFContentsList(int32_t& streamIndex,
                                                               int32_t& infoIndex) {
  return addContentsEntries(false, streamIndex, infoIndex);
}

bool NIFExifAPP2Manager::setContentsEntrySize(const char* name, uint32_t size) {
  if (contentsListSize < kFPXContentsFirstEntry) return false;
  int32_t index = -1;
  // The lookup reports a missing name as 19 but a walk cut short as 0, both with index -1, so the
  // index is tested and the code ignored.
  GetIndexToContentsList(index, contentsList.data(), contentsListSize, name);
  if (index < 0) return false;
  const unsigned char* at =
      GetContentsListPtrOfSpecifiedIndex(contentsList.data(), contentsListSize, index);
  if (at == nullptr) return false;
  // An entry begins with its size, so its position is also that of the size field. The offset is
  // taken to get a writable pointer from the const one. Four bytes are overwritten and the list's
  // length stays the same.
  putBE32(contentsList.data() + (at - contentsList.data()), size);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Deletions
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::DeleteAudio() {
  if (parser == nullptr) return NIFEXIF_ERR_GENERAL;
  if (mode == NIFAPP2ModeRead) return NIFEXIF_ERR_READ_ONLY;
  // New audio written since the attach can be dropped too, even when the file had none.
  if (!hasAudio && !audioReplaced) return 0;
  // The edits work on copies, committed only when both succeed.
  const std::vector<unsigned char> savedExtension = extensionListSegment;
  const uint32_t savedExtensionSize = extensionListSegmentSize;
  // The Extension List goes first here. If the contents list edit then moves its entry, it also
  // corrects the index in the rebuilt segment.
  int status = DelAudioEntryFromFPXExtensionListPropertySet();
  if (status == 0) status = DelAudioEntryFromEXIFContentsList();
  if (status != 0) {
    extensionListSegment = savedExtension;
    extensionListSegmentSize = savedExtensionSize;
    return status;
  }
  changed = 1;
  // Set although nothing replaces the audio: with newAudioSize 0 it says there is none now, and it
  // stops UpdateAPP2 from fetching the old audio from the file. A later WriteAudioStream starts a
  // new temporary file because the old one is released here.
  audioReplaced = 1;
  audioTempFile.reset();
  audioCopied = false;
  newAudioSize = 0;
  // UpdateAPP2 takes hasAudio = 0 as a sign that the lists have no audio entries, so audio written
  // after a deletion gets new ones.
  hasAudio = 0;
  audioIndex = -1;
  return 0;
}

int NIFExifAPP2Manager::DeleteScreenNail() {
  if (parser == nullptr) return NIFEXIF_ERR_GENERAL;
  if (mode == NIFAPP2ModeRead) return NIFEXIF_ERR_READ_ONLY;
  if (!hasScreenNail) return 0;
  const std::vector<unsigned char> savedExtension = extensionListSegment;
  const uint32_t savedExtensionSize = extensionListSegmentSize;
  // The contents list goes first here. If only the Extension List would be left, that edit drops
  // both lists and the next step finds nothing to do. Otherwise the Extension List is rebuilt with
  // its index already moved.
  int status = DelScreenNailEntryFromEXIFContentsList();
  if (status == 0) status = DelScreenNailEntryFromFPXExtensionListPropertySet();
  if (status != 0) {
    extensionListSegment = savedExtension;
    extensionListSegmentSize = savedExtensionSize;
    return status;
  }
  changed = 1;
  hasScreenNail = 0;
  screenNailIndex = -1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The update
// ---------------------------------------------------------------------------------------------

int NIFExifAPP2Manager::WriteOutBufferedAPP2WithinTempFile(uint32_t& written) {
  return writeBackKeptSegments(written, true);
}

// Copies the segments set aside to the output in file order and turns the marks back into proper
// headers. withFlashPix false leaves out the FlashPix ones, for a file whose contents list is
// gone.
int NIFExifAPP2Manager::writeBackKeptSegments(uint32_t& written, bool withFlashPix) {
  if (!app2TempFile || app2TempCount == 0) return 0;
  ExifBaseFile& f = *app2TempFile;
  if (f.ExifSeek(0, SEEK_SET) != 0) return NIFEXIF_ERR_APP2_IO;
  unsigned char* s = segmentBuffer.data();
  for (int32_t n = 0; n < app2TempCount; ++n) {
    // Segments are read one after another without seeking, so a deleted one must also be read in
    // full before it is skipped.
    if (std::fread(s, 1, 4, f.stream()) != 4) return NIFEXIF_ERR_APP2_IO;
    const uint32_t size = static_cast<uint32_t>(fpxBE16(s + 2)) + 2;
    if (size < 4 || size > segmentBuffer.size() ||
        std::fread(s + 4, 1, size - 4, f.stream()) != size - 4) {
      return NIFEXIF_ERR_APP2_IO;
    }
    if (s[0] == 0x00) continue;
    // The size test makes sure bytes 6-10 belong to this segment and not to an earlier one left in
    // the buffer.
    const bool flashPix = size >= 11 && std::memcmp(s + 6, "XR", 3) == 0 &&
                          (s[0] == 0x01 || (s[4] == 'F' && s[5] == 'P'));
    if (flashPix && !withFlashPix) continue;
    // Beside an Extension List every APP2 segment after the contents list must be a stream-data
    // segment, or the file would no longer open: such a file is not rewritten.
    if (withFlashPix && extensionListSegmentSize > 0 && !(flashPix && size >= 17 && s[10] == 2)) {
      return NIFEXIF_ERR_GENERAL;
    }
    if (s[0] == 0x01) {
      if (size < kFPXStreamDataHeaderSize) return NIFEXIF_ERR_GENERAL;
      s[0] = 0xFF;
      // The index has to be copied to bytes 11-12 before "FP" overwrites bytes 4-5. A segment with
      // 01 in front and 00 04 in bytes 4-5 is written with FF in front and index 4.
      s[11] = s[4];
      s[12] = s[5];
      s[4] = 'F';
      s[5] = 'P';
    } else if (s[0] != 0xFF) {
      // A first byte other than the three states means the walk is no longer at the start of a
      // segment.
      return NIFEXIF_ERR_GENERAL;
    }
    const int status = emit(s, size, written);
    if (status != 0) return status;
  }
  return 0;
}

// Runs in three stages: bring both lists up to date, load the streams that were not replaced, then
// write. The lists lead the output and declare sizes and indexes of everything after them, so no
// edit may follow the first emit.
int NIFExifAPP2Manager::UpdateAPP2(uint32_t& written, std::vector<unsigned char>& out) {
  written = 0;
  if (parser == nullptr || mode != NIFAPP2ModeUpdate) return NIFEXIF_ERR_GENERAL;
  if (!changed) return 0;
  if (parser->segments.app2Count == 0) {
    // No FlashPix data before: a fresh set, only when there is something to put in it.
    if (GetCrntAudioSize() == 0 && (!extendedReplaced || GetCrntExtendedImageDataSize() == 0)) {
      return 0;
    }
    // CreateAPP2 sets and clears output itself, so this return comes before the guard below is set
    // up.
    return CreateAPP2(written, out);
  }
  output = &out;
  // Clears output on every one of the many returns below.
  struct Reset {
    std::vector<unsigned char>*& o;
    ~Reset() { o = nullptr; }
  } reset{output};

  int status = 0;
  int32_t audioInfoIndex = -1;
  bool newAudioInfo = false;
  if (audioReplaced) {
    // No audio entries exist, either because the file had none or because DeleteAudio removed
    // them. The extension is added before the entries, since an Extension List entry made there
    // needs the final size.
    if (!hasAudio && GetCrntAudioSize() > 0) {
      int32_t streamIndex = -1;
      status = AddAudioEntryToFPXExtensionListPropertySet(0);
      if (status == 0) status = AddAudioEntryToEXIFContentsList(streamIndex, audioInfoIndex);
      if (status != 0) return status;
      audioIndex = streamIndex;
      hasAudio = 1;
      newAudioInfo = true;
    } else if (hasAudio) {
      // Audio that replaces the file's keeps its entries and indexes, and only the declared size
      // of the stream changes. Its information set is not built anew.
      setContentsEntrySize(kFPXNameAudioStream, GetCrntAudioSize() + kFPXStreamHeaderSize);
    }
  }
  int32_t extendedInfoIndex = -1;
  if (extendedReplaced && GetCrntExtendedImageDataSize() > 0) {
    if (!hasExtendedImage) {
      int32_t streamIndex = -1;
      status = AddExtendedDataEntryToFPXExtensionListPropertySet(0);
      if (status == 0) {
        status = AddExtendedDataEntryToEXIFContentsList(streamIndex, extendedInfoIndex);
      }
      if (status != 0) return status;
      extendedImageIndex = streamIndex;
      hasExtendedImage = 1;
    } else {
      setContentsEntrySize(kFPXNameExtendedImageStream,
                           GetCrntExtendedImageDataSize() + kFPXStreamHeaderSize);
      int32_t index = -1;
      GetIndexToContentsList(index, contentsList.data(), contentsListSize,
                             kFPXNameExtendedImageInfo);
      extendedInfoIndex = index;
      // The old information set goes; a new one is written under the entry's current index,
      // and the entry declares its size.
      status = DeleteSpecifiedIndexAPP2WithinTempFile(extendedImageInfoIndex);
      uint32_t infoSize = 0;
      // Built only for its size; the set is built again with its real index when it is written.
      if (status == 0) status = MakeExtendedDataInfoPropertySetInAPP2Buf(infoSize, 0);
      if (status != 0) return status;
      setContentsEntrySize(kFPXNameExtendedImageInfo, infoSize - kFPXStreamDataHeaderSize);
    }
    // Remembered so that the index is right for later edits of the same working copies.
    extendedImageInfoIndex = extendedInfoIndex;
  }

  // The audio and extended image data that stay as they were are read out of the file.
  if (hasAudio && !audioReplaced && !audioCopied) {
    status = WriteAudioToTempFile();
    if (status != 0) return status;
  }
  if (hasExtendedImage && !extendedReplaced) {
    const uint32_t size = GetCrntExtendedImageDataSize();
    try {
      extendedData.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return NIFEXIF_ERR_NO_MEMORY;
    }
    // The buffer was given the full size first, so no piece is cut off by the capacity. The stream
    // is then written from memory, just like new data.
    status = ReadExtendedImageData(extendedData.data(), size);
    if (status != 0) {
      extendedData.clear();
      return status;
    }
    extendedDataSize = size;
  }

  // Without a contents list the file keeps no FlashPix data: only kept segments of other kinds
  // are written back.
  if (contentsListSize == 0) return writeBackKeptSegments(written, false);
  // The Extension List's entry declares the size of the list as it is written now.
  if (extensionListSegmentSize > kFPXStreamDataHeaderSize) {
    setContentsEntrySize(kFPXNameExtensionList,
                         extensionListSegmentSize - kFPXStreamDataHeaderSize);
  }
  // The first byte of output comes only after every edit and every read from the file, so an error
  // up to here leaves out untouched.
  status = emit(contentsList.data(), contentsListSize, written);
  if (status == 0 && extensionListSegmentSize > 0) {
    status = emit(extensionListSegment.data(), extensionListSegmentSize, written);
  }
  if (status != 0) return status;

  // Written only for entries added in this call, where no information set exists yet.
  if (newAudioInfo && audioInfoIndex >= 0) {
    uint32_t size = 0;
    status = MakeAudioInfoPropertySetInAPP2Buf(size, audioInfoIndex);
    if (status == 0) status = emit(segmentBuffer.data(), size, written);
    if (status != 0) return status;
  }
  // Written whether new or unchanged, since its data is in the temporary file in either case.
  if (hasAudio && audioIndex >= 0) {
    status = WriteOutAudioWithinTempFile(written, audioIndex);
    if (status != 0) return status;
  }
  // Needed for added and for replaced data, because replacing it removed the old set from the kept
  // segments.
  if (extendedReplaced && extendedInfoIndex >= 0) {
    uint32_t size = 0;
    status = MakeExtendedDataInfoPropertySetInAPP2Buf(size, extendedInfoIndex);
    if (status == 0) status = emit(segmentBuffer.data(), size, written);
    if (status != 0) return status;
  }
  if (hasExtendedImage && extendedImageIndex >= 0) {
    status = WriteOutExtendedImageDataBuffer(written, extendedImageIndex);
    if (status != 0) return status;
  }
  // Kept segments come last and carry their final indexes, as all renumbering was finished by the
  // edits before.
  return WriteOutBufferedAPP2WithinTempFile(written);
}
