// NIFExifImageFlashPix.cpp - the EXIF image's audio, screen-nail and extended-image-data
// operations (forwarded to its FlashPix manager), and the APP3 segment.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ExifAPP1Writer.h"
#include "NIFExifImage.h"
#include "Ownership.h"

namespace {

// The 16-bit length field counts itself but not the two marker bytes, so the largest segment is 2
// + 65535 bytes.
constexpr std::size_t kMaxApp3SegmentSize = 65537;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Audio and screen nail
// ---------------------------------------------------------------------------------------------

int NIFExifImage::canWriteFlashPix() const {
  // The mode is tested first, so a read-only image answers 70 whatever the state of its FlashPix
  // data.
  if (fileMode == NIFExifFileModeRead) return NIFEXIF_ERR_READ_ONLY;
  // A new image written straight by the codec, or one without managed APP2 data, never gets
  // APP2 segments of its own: what was written would be lost.
  if (fileMode == NIFExifFileModeCreate && (directCompression != 0 || app2Enabled == 0)) {
    return NIFEXIF_ERR_GENERAL;
  }
  // An image opened for update gets here too and is refused when its manager is not attached.
  if (!app2Manager.attached()) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}

bool NIFExifImage::doesAudioExist(int& error) {
  error = NIFEXIF_OK;
  return app2Manager.audioPresent();
}

unsigned long NIFExifImage::getAudioStreamSize(int& error) {
  uint32_t size = 0;
  error = app2Manager.GetAudioStreamSize(size);
  return size;
}

unsigned long NIFExifImage::readAudioStream(int& error, unsigned char* buffer, unsigned long n) {
  // The manager counts in 32 bits while unsigned long may be wider. Without this test the cast
  // below would drop the high bits: a request for 4294967297 bytes would become a request for 1.
  if (!app2Manager.attached() || n > UINT32_MAX) {
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }
  uint32_t read = 0;
  error = app2Manager.ReadAudioStream(buffer, static_cast<uint32_t>(n), &read);
  // A count that arrives together with an error is dropped, so a nonzero result means the read
  // succeeded.
  return error == NIFEXIF_OK ? read : 0;
}

bool NIFExifImage::seekAudioStream(int& error, unsigned long position) {
  if (!app2Manager.attached() || position > UINT32_MAX) {
    error = NIFEXIF_ERR_GENERAL;
    return true;
  }
  error = app2Manager.SeekAudioStream(static_cast<uint32_t>(position));
  return error != NIFEXIF_OK;
}

unsigned long NIFExifImage::writeAudioStream(int& error, const unsigned char* data,
                                             unsigned long n) {
  error = canWriteFlashPix();
  // The size is tested only while error is still 0, so a refusal from canWriteFlashPix keeps its
  // own code.
  if (error == NIFEXIF_OK && n > UINT32_MAX) error = NIFEXIF_ERR_GENERAL;
  if (error != NIFEXIF_OK) return 0;
  error = app2Manager.WriteAudioStream(data, static_cast<uint32_t>(n));
  if (error != NIFEXIF_OK) return 0;
  // The flags are set only once the manager has accepted the data. app2Changed makes closeImage
  // build the APP2 set; fileChanged is what makes it rewrite an image opened for update, while a
  // new image is written in any case.
  app2Changed = 1;
  if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
  return n;
}

int NIFExifImage::deleteAudioStream(int& error) {
  error = app2Manager.attached() ? app2Manager.DeleteAudio() : NIFEXIF_ERR_GENERAL;
  // A deletion can succeed with nothing to delete. Asking isChanged as well keeps the flags clear
  // then, so closing an otherwise untouched image still writes nothing.
  if (error == NIFEXIF_OK && app2Manager.isChanged()) {
    app2Changed = 1;
    if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
  }
  return error;
}

bool NIFExifImage::doesScreenNailExist(int& error) {
  error = NIFEXIF_OK;
  return app2Manager.fileHasScreenNail();
}

int NIFExifImage::deleteScreenNail(int& error) {
  error = app2Manager.attached() ? app2Manager.DeleteScreenNail() : NIFEXIF_ERR_GENERAL;
  // As for the audio, success alone does not mark the file: the manager must also report a change.
  if (error == NIFEXIF_OK && app2Manager.isChanged()) {
    app2Changed = 1;
    if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
  }
  return error;
}

// Appends to out, which may already hold the start of the file: assembleNewImage passes its head
// with SOI and APP1 in it. The manager's byte count is not used, since the vector's size tells
// callers the same.
int NIFExifImage::buildApp2Segments(std::vector<uint8_t>& out) {
  uint32_t written = 0;
  if (fileMode == NIFExifFileModeCreate) return app2Manager.CreateAPP2(written, out);
  return app2Manager.UpdateAPP2(written, out);
}

// ---------------------------------------------------------------------------------------------
// APP3
// ---------------------------------------------------------------------------------------------

int NIFExifImage::useExifAPP3Id() {
  // Chooses the identifier for a segment that gets built and leaves app3Changed alone. Without
  // another APP3 change, a rewrite copies the file's segment with the identifier it has.
  useExifId = 1;
  return NIFEXIF_OK;
}

int NIFExifImage::buildApp3Segment(std::vector<uint8_t>& segment) {
  try {
    // The two zeros hold the place of the length, which is known only at the end.
    segment = {0xFF, 0xE3, 0, 0};
    const char* id = useExifId != 0 ? "Exif" : "META";
    segment.insert(segment.end(), id, id + 4);
    segment.push_back(0);
    segment.push_back(0);
    const ExifTagList* list = app3List.get();
    // In the other modes the list may not have been read yet; loading it here keeps the file's own
    // entries in the rebuilt segment. A new image has no directory to read, so its missing list
    // stays null.
    if (fileMode != NIFExifFileModeCreate && list == nullptr) list = &loadList(ExifTagLocationAPP3);
    if (list != nullptr && list->count > 0) {
      // TIFF offsets count from the byte-order mark, so the structure grows in a vector of its
      // own, where an index equals an offset. The header names offset 8 for the directory, which
      // ends up at byte 18 of the segment, after the 10 bytes of marker, length and identifier.
      std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
      const int status = writeExifDirectory(*list, true, 8, 0, tiff);
      if (status != NIFEXIF_OK) return status;
      segment.insert(segment.end(), tiff.begin(), tiff.end());
    }
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  // This must come before the length is stored, as a larger value would lose its high bits in the
  // two bytes.
  if (segment.size() > kMaxApp3SegmentSize) return NIFEXIF_ERR_GENERAL;
  // Without entries the segment has 10 bytes and the length is 8, stored as 00 08. JPEG lengths
  // are big-endian, although the TIFF data inside is little-endian.
  const std::size_t length = segment.size() - 2;
  segment[2] = static_cast<uint8_t>(length >> 8);
  segment[3] = static_cast<uint8_t>(length);
  return NIFEXIF_OK;
}

// ---------------------------------------------------------------------------------------------
// Extended image data
// ---------------------------------------------------------------------------------------------

int NIFExifImage::getExtendedImageDataInfo(NIFExifImageInfo* info, unsigned char* exists) {
  const bool present = app2Manager.attached() && app2Manager.GetCrntExtendedImageDataSize() > 0;
  if (exists != nullptr) *exists = present ? 1 : 0;
  // Without data, info keeps whatever the caller had in it; only *exists tells the two cases
  // apart.
  if (present && info != nullptr) {
    uint32_t w = 0;
    uint32_t h = 0;
    app2Manager.GetExtendedImageDataInfo(&w, &h);
    info->width = w;
    info->height = h;
  }
  return NIFEXIF_OK;
}

int NIFExifImage::readExtendedImageData(NIFImageDesc* desc) {
  if (!app2Manager.attached()) return NIFEXIF_ERR_GENERAL;
  const uint32_t size = app2Manager.GetCrntExtendedImageDataSize();
  if (size == 0) return NIFEXIF_ERR_GENERAL;
  std::vector<unsigned char> data;
  try {
    data.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_GENERAL;
  }
  const int read = app2Manager.ReadExtendedImageData(data.data(), size);
  if (read != NIFEXIF_OK) return read;
  return decodeJpegInto(data.data(), data.size(), desc, dctMethod, 1, kMaxThumbnailDecodePixels,
                        nullptr, nullptr);
}

int NIFExifImage::writeExtendedImageData(const NIFImageDesc* desc, unsigned short quality) {
  // Permission is settled before any buffer is allocated or pixel encoded.
  const int allowed = canWriteFlashPix();
  if (allowed != NIFEXIF_OK) return allowed;
  if (desc == nullptr || desc->width == 0 || desc->height == 0) return NIFEXIF_ERR_GENERAL;
  // The room is a quarter of the raw RGB size: 640 x 480 gives 230400 bytes out of 921600. The
  // product is formed in 64 bits because 65536 x 65536 would wrap to 0 in 32. A 1 x 1 image rounds
  // down to 0 and is refused below.
  const uint64_t capacity = static_cast<uint64_t>(desc->width) * desc->height * 3 / 4;
  if (capacity == 0 || capacity > UINT32_MAX) return NIFEXIF_PARSE_BAD_FORMAT;
  std::vector<unsigned char> stream;
  try {
    stream.resize(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  unsigned long produced = 0;
  // The thumbnail encoder, without keeping these pixels as the thumbnail's.
  const int encoded = thumbnailState.compressThumbnail(desc, quality, stream.data(),
                                                       stream.size(), &produced, false);
  // Only 19 passes through unchanged; other encoder failures, such as a stream that does not fit
  // the room, are reported as -7.
  if (encoded != NIFEXIF_OK) return encoded == NIFEXIF_ERR_GENERAL ? encoded
                                                                   : NIFEXIF_PARSE_BAD_FORMAT;
  // The manager is given the bytes produced, not the whole buffer, whose tail is unused.
  const int stored = app2Manager.WriteExtendedImageData(
      stream.data(), static_cast<uint32_t>(produced), desc->width, desc->height);
  if (stored != NIFEXIF_OK) return stored;
  app2Changed = 1;
  if (fileMode == NIFExifFileModeUpdate) fileChanged = 1;
  return NIFEXIF_OK;
}

// Builds the complete default set in scratch lists, then merges just the tags the image lacks.
// Both callers use it for an updated image without EXIF data, so that the rewrite gives it an
// APP1.
void NIFExifImage::addMissingApp1Defaults() {
  ExifTagList ifd0;
  ExifTagList exif;
  ExifTagList interop;
  setExifDefaultTags(ifd0, exif, interop, width, height);
  const std::pair<ExifTagList*, ExifTagLocation> lists[] = {
      {&ifd0, ExifTagLocationIFD0},
      {&exif, ExifTagLocationExif},
      {&interop, ExifTagLocationInterop}};
  for (const auto& [defaults, location] : lists) {
    // loadList reads the directory, if there is one, before the comparison; otherwise tags present
    // in the file would look absent.
    ExifTagList& target = loadList(location);
    for (ExifTagEntry* e = defaults->getFirstTagEntry(); e != nullptr;
         e = defaults->getNextTagEntry(e)) {
      // The merge replaces an entry with the same tag, so this lookup is what protects the image's
      // own values.
      if (target.findTagEntry(e->tag, location) == nullptr) {
        target.mergeTagEntry(*e, kExifActionReplace);
      }
    }
  }
  markApp1Changed();
}

int NIFExifImage::createExtendedImageData(unsigned short w, unsigned short h,
                                          unsigned short quality) {
  if (numComponents != 1 && numComponents != 3) return NIFEXIF_ERR_GENERAL;
  // This comes before the FlashPix check because the conversion needs no APP2 data and tests the
  // mode itself: 70 for a read-only image, 19 for a new one. The requested size and the quality
  // play no part on this path.
  if (numComponents == 1 && hasExifData == 0) return convertMonoToRGB(w, h);
  const int allowed = canWriteFlashPix();
  if (allowed != NIFEXIF_OK) return allowed;
  // The thumbnail maker decodes (a grey image as RGB), reduces and resamples.
  int error = NIFEXIF_OK;
  std::unique_ptr<ThumbnailImage> made;
  createThumbnailFromImage(*this, error, w, h, ThumbnailTransform::None, &made);
  if (error != NIFEXIF_OK) return error;
  if (!made) return NIFEXIF_ERR_GENERAL;
  // The descriptor belongs to made, which has to stay alive until the call returns.
  error = writeExtendedImageData(&made->desc, quality);
  if (error != NIFEXIF_OK) return error;
  if (fileMode == NIFExifFileModeUpdate) {
    // A grey image without EXIF data has already left through the conversion, so this one has
    // three components.
    if (hasExifData == 0) addMissingApp1Defaults();
    fileChanged = 1;
  }
  app2Changed = 1;
  return NIFEXIF_OK;
}

int NIFExifImage::convertMonoToRGB(unsigned short /*w*/, unsigned short /*h*/) {
  if (fileMode == NIFExifFileModeRead) return NIFEXIF_ERR_READ_ONLY;
  // numComponents becomes 3 with the first band, so a second conversion of the same image ends
  // here with 19.
  if (fileMode != NIFExifFileModeUpdate || numComponents != 1 || width == 0 || height == 0 ||
      width > 65535 || height > 65535) {
    return NIFEXIF_ERR_GENERAL;
  }
  // The band is the smaller of the width and 64 lines: 64 for a 640-pixel-wide image, 40 for one
  // 40 wide.
  const uint32_t band = width < 64 ? width : 64;
  std::vector<unsigned char> pixels;
  try {
    // One band of interleaved RGB: 64 lines of 640 pixels take 122880 bytes.
    pixels.resize(static_cast<std::size_t>(band) * width * 3);
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  NIFImageDesc desc;
  desc.numberOfChannels = 3;
  desc.width = width;
  desc.height = band;
  const uint32_t kinds[3] = {NIFChannelRed, NIFChannelGreen, NIFChannelBlue};
  for (int c = 0; c < 3; ++c) {
    desc.channels[c].kind = kinds[c];
    // The three channels share the buffer, starting at bytes 0, 1 and 2, with 3 bytes from one
    // pixel to the next.
    desc.channels[c].columnStride = 3;
    desc.channels[c].lineStride = static_cast<int32_t>(width * 3);
    desc.channels[c].firstSample = pixels.data() + c;
  }
  uint32_t done = 0;
  int error = NIFEXIF_OK;
  // Reading and writing can alternate because the encoder writes to a temporary file, leaving the
  // source intact for the decoder. With 150 lines and a band of 64 the rounds take 64, 64 and 22.
  while (done < height) {
    const auto lines = static_cast<unsigned short>(std::min(band, height - done));
    const unsigned short got = readScanLines(error, &desc, lines, nullptr);
    if (error != NIFEXIF_OK) return error;
    // The buffer is reused, so after a short read its remaining lines would be stale and must not
    // be encoded.
    if (got != lines) return NIFEXIF_ERR_GENERAL;
    // The decoder has read the header (a grey frame); the new image is encoded as RGB.
    numComponents = 3;
    const unsigned short put = writeScanLines(error, &desc, lines, nullptr, false);
    if (error != NIFEXIF_OK) return error;
    if (put != lines) return NIFEXIF_ERR_GENERAL;
    done += lines;
  }
  // Done after the last band, so a conversion that fails midway adds no default tags.
  if (hasExifData == 0) addMissingApp1Defaults();
  fileChanged = 1;
  return NIFEXIF_OK;
}
