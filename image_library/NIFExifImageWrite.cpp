// NIFExifImageWrite.cpp - the writing side of the EXIF image: scan lines into a new or updated
// image, and closeImage's assembly of a new image and rewrite of an updated one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExifAPP1Writer.h"
#include "NIFExifImage.h"
#include "NIFOutputFile.h"

namespace {

constexpr std::size_t kCopyBlock = 32768;
constexpr uint8_t kMarkerAPP0 = 0xE0;
constexpr uint8_t kMarkerAPP2 = 0xE2;
constexpr uint8_t kMarkerCOM = 0xFE;

// Markers of a marker source copied into a new EXIF image: the image writes its own APP1 and
// APP3; APP2 and APP13 only come along when the FlashPix data is managed.
bool keepSourceMarkersWithApp2(int marker) {
  if (marker == JPEG_COM) return true;
  if (marker < JPEG_APP0 || marker > JPEG_APP0 + 15) return false;
  return marker != JPEG_APP0 + 1 && marker != JPEG_APP0 + 3;
}
bool keepSourceMarkersWithoutApp2(int marker) {
  return keepSourceMarkersWithApp2(marker) && marker != JPEG_APP0 + 2 &&
         marker != JPEG_APP0 + 13;
}

// The 18-byte JFIF APP0: version 1.2, no density unit, density 1 x 1, no JFIF thumbnail.
void appendApp0(std::vector<uint8_t>& out) {
  const uint8_t app0[18] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
                            0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  out.insert(out.end(), app0, app0 + sizeof app0);
}

bool writeAll(std::FILE* stream, const std::vector<uint8_t>& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

}  // namespace

int NIFExifImage::beginCompression(const NIFImageDesc& desc) {
  const bool direct = fileMode == NIFExifFileModeCreate && directCompression != 0;
  if (fileMode == NIFExifFileModeUpdate) {
    // New pixels replace the image data of the file; its other segments stay.
    if (!imageDataFile) {
      imageDataFile = tryMake<ExifBaseFile>();
      if (!imageDataFile || !imageDataFile->ExifOpenAsTempFile()) {
        imageDataFile.reset();
        return NIFEXIF_ERR_GENERAL;
      }
    }
    fileChanged = 1;
    newImageData = 1;
    if (width != segments.imageWidth || height != segments.imageHeight) app1Changed = 1;
  }
  if (!compressor) {
    int error = NIFEXIF_OK;
    initIJGCompressor(error);
    if (error != NIFEXIF_OK) return error;
    if (!compressor) return NIFEXIF_ERR_GENERAL;
  }
  if (direct && isFile == 0 && !memoryDestination) {
    memoryDestination = tryMake<JpegMemoryDestination>();
    if (!memoryDestination) return NIFEXIF_ERR_NO_MEMORY;
  }
  jpeg_compress_struct* c = compressor.get();
  std::FILE* encodedTo = direct ? outputFile.get() : imageDataFile->stream();
  const bool toMemory = direct && isFile == 0;
  auto attach = [this, c, encodedTo, toMemory] {
    if (toMemory) {
      attachDestination();
    } else {
      jpeg_stdio_dest(c, encodedTo);
    }
  };
  if (!underJumpPoint(attach)) {
    failCompressor();
    return NIFEXIF_ERR_GENERAL;
  }
  const int started = startIJGCompress(inputColorSpaceFor(desc), direct ? writeJfif : 0);
  if (started != NIFEXIF_OK) return started;

  if (direct && app1Changed != 0) {
    std::vector<uint8_t> segment;
    const int built = buildApp1Segment(segment);
    if (built != NIFEXIF_OK) {
      failCompressor();
      return built;
    }
    if (segment.size() > 4) {
      // The codec writes the marker and length itself.
      const JOCTET* payload = segment.data() + 4;
      const auto payloadSize = static_cast<unsigned int>(segment.size() - 4);
      auto write = [c, payload, payloadSize] {
        jpeg_write_marker(c, JPEG_APP0 + 1, payload, payloadSize);
      };
      if (!underJumpPoint(write)) {
        failCompressor();
        return NIFEXIF_ERR_GENERAL;
      }
    }
    app1Changed = 0;
    thumbnailState.releaseNewData();
  }
  if (direct && app3Changed != 0) {
    std::vector<uint8_t> segment;
    const int built = buildApp3Segment(segment);
    if (built != NIFEXIF_OK) {
      failCompressor();
      return built;
    }
    const JOCTET* payload = segment.data() + 4;
    const auto payloadSize = static_cast<unsigned int>(segment.size() - 4);
    auto write = [c, payload, payloadSize] {
      jpeg_write_marker(c, JPEG_APP0 + 3, payload, payloadSize);
    };
    if (!underJumpPoint(write)) {
      failCompressor();
      return NIFEXIF_ERR_GENERAL;
    }
    app3Changed = 0;
  }
  copyMarkerSource(app2Enabled != 0 ? keepSourceMarkersWithApp2 : keepSourceMarkersWithoutApp2);
  if (!compressor) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}

unsigned short NIFExifImage::writeScanLines(int& error, NIFImageDesc* desc, unsigned short lines,
                                            unsigned short* nextLine, bool /*fromExifLayer*/) {
  error = NIFEXIF_OK;
  if (fileMode == NIFExifFileModeRead) {
    error = NIFEXIF_ERR_READ_ONLY;
    return 0;
  }
  if (width == 0 || height == 0 || desc == nullptr || desc->channels[0].firstSample == nullptr) {
    error = NIFEXIF_ERR_GENERAL;
    return 0;
  }
  if (compressing == 0) {
    if (compressorState == NIFCodecStateFailed) {
      error = NIFEXIF_ERR_GENERAL;
      return 0;
    }
    const int begun = beginCompression(*desc);
    if (begun != NIFEXIF_OK) {
      error = begun;
      return 0;
    }
  }
  return NIFJPEGImage::writeScanLines(error, desc, lines, nextLine, true);
}

int NIFExifImage::readFileThumbnail(std::vector<uint8_t>& data, bool& compressed,
                                    uint32_t& thumbWidth, uint32_t& thumbHeight) {
  data.clear();
  const ExifSegmentRecord& r = segments;
  if (r.ifd1Offset <= 0 || r.app1Offset <= 0) return NIFEXIF_OK;
  uint32_t count = 0;
  int32_t compression = 0;
  const int found = FreadTag(r.ifd1Offset, kExifTagCompression, count, compression);
  if (found < 0) return NIFEXIF_OK;
  // A directory without Compression that locates a JPEG stream holds a JPEG thumbnail.
  if (found != 0) compression = 6;
  int64_t offset = 0;
  int64_t size = 0;
  if (compression == 6) {
    int32_t at = 0;
    int32_t length = 0;
    if (FreadTag(r.ifd1Offset, kExifTagJPEGInterchangeFormat, count, at) != 0 ||
        FreadTag(r.ifd1Offset, kExifTagJPEGInterchangeFormatLength, count, length) != 0) {
      return NIFEXIF_OK;  // nothing locates a thumbnail: there is none to keep
    }
    offset = static_cast<uint32_t>(at);
    size = static_cast<uint32_t>(length);
    compressed = true;
  } else if (compression == 1) {
    int32_t w = 0;
    int32_t h = 0;
    int32_t components = 0;
    int32_t at = 0;
    if (FreadTag(r.ifd1Offset, kExifTagImageWidth, count, w) != 0 ||
        FreadTag(r.ifd1Offset, kExifTagImageLength, count, h) != 0 ||
        FreadTag(r.ifd1Offset, kExifTagSamplesPerPixel, count, components) != 0 ||
        FreadTag(r.ifd1Offset, kExifTagStripOffsets, count, at) != 0) {
      return NIFEXIF_OK;
    }
    // Only 8-bit RGB rows in one run are written back as an uncompressed thumbnail.
    if (components != 3 || w <= 0 || h <= 0 || w > 65535 || h > 65535) return NIFEXIF_OK;
    offset = static_cast<uint32_t>(at);
    size = static_cast<int64_t>(w) * h * 3;
    compressed = false;
    thumbWidth = static_cast<uint32_t>(w);
    thumbHeight = static_cast<uint32_t>(h);
  } else {
    return NIFEXIF_OK;
  }
  if (size == 0) return NIFEXIF_OK;
  // The thumbnail must lie inside the APP1 segment that carries it.
  const int64_t start = static_cast<int64_t>(r.tiffHeaderOffset) + offset;
  const int64_t segmentEnd = static_cast<int64_t>(r.app1Offset) + r.app1Length;
  if (start < r.tiffHeaderOffset || start + size > segmentEnd || size > 65535) {
    return NIFEXIF_ERR_GENERAL;
  }
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  if (ParseSeek(static_cast<int32_t>(start)) != 0 ||
      ParseRead(data.data(), static_cast<uint32_t>(size)) != 1) {
    data.clear();
    return NIFEXIF_ERR_GENERAL;
  }
  return NIFEXIF_OK;
}

uint32_t NIFExifImage::unwritableEntryCount() {
  return countEntriesLeftOut(&loadList(ExifTagLocationIFD0), &loadList(ExifTagLocationExif),
                             &loadList(ExifTagLocationInterop), &loadList(ExifTagLocationGPS),
                             &loadList(ExifTagLocationIFD1));
}

bool NIFExifImage::recompressFileThumbnail(std::span<const uint8_t> jpeg, std::size_t limit,
                                           std::vector<uint8_t>& out) {
  NIFExifImageInfo info{};
  info.numComponents = 3;
  unsigned char exists = 0;
  if (thumbnailState.getAPP1ThumbnailInfo(&info, &exists, nullptr, nullptr) != NIFEXIF_OK ||
      exists == 0 || !thumbnailState.isCompressed()) {
    return false;
  }
  const uint32_t w = thumbnailState.width();
  const uint32_t h = thumbnailState.height();
  if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > kMaxThumbnailPixels) return false;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  NIFImageDesc desc = describeTransformedRgb(rgb.data(), w, h, ThumbnailTransform::None);
  unsigned short decodedWidth = 0;
  unsigned short decodedHeight = 0;
  if (decodeJpegInto(jpeg.data(), jpeg.size(), &desc, NIFJPEGDCTMethodAccurateInt, 1,
                     kMaxThumbnailPixels, &decodedWidth, &decodedHeight) != NIFEXIF_OK ||
      decodedWidth != w || decodedHeight != h) {
    return false;
  }
  out.resize(limit);
  for (unsigned short quality = 80; quality >= 20; quality -= 10) {
    unsigned long size = 0;
    if (thumbnailState.compressThumbnail(&desc, quality, out.data(), limit, &size, false) ==
            NIFEXIF_OK &&
        size <= limit) {
      out.resize(size);
      return true;
    }
  }
  out.clear();
  return false;
}

int NIFExifImage::buildApp1Segment(std::vector<uint8_t>& segment) {
  const bool existing = fileMode != NIFExifFileModeCreate;
  ExifAPP1Input input;
  input.ifd0 = &loadList(ExifTagLocationIFD0);
  input.exif = &loadList(ExifTagLocationExif);
  input.interop = &loadList(ExifTagLocationInterop);
  input.gps = &loadList(ExifTagLocationGPS);
  input.ifd1 = &loadList(ExifTagLocationIFD1);
  // An existing image keeps its byte order and gets no tags it did not have.
  input.littleEndian = existing ? fileLittleEndian != 0 : true;
  input.addRequiredTags = !existing;
  input.pixelWidth = width;
  input.pixelHeight = height;

  ExifAPP1Thumbnail thumb;
  std::vector<uint8_t> fileThumbnail;
  const std::span<const unsigned char> fresh = thumbnailState.newData();
  if (!fresh.empty()) {
    thumb.data = fresh;
    thumb.compressed = thumbnailState.isCompressed();
    thumb.width = thumbnailState.width();
    thumb.height = thumbnailState.height();
    input.thumbnail = &thumb;
  } else if (existing) {
    bool compressed = true;
    uint32_t w = 0;
    uint32_t h = 0;
    const int read = readFileThumbnail(fileThumbnail, compressed, w, h);
    if (read != NIFEXIF_OK) return read;
    if (!fileThumbnail.empty()) {
      thumb.data = fileThumbnail;
      thumb.compressed = compressed;
      thumb.width = w;
      thumb.height = h;
      input.thumbnail = &thumb;
    }
  }
  // A thumbnail made from pixels the image kept can be made smaller to fit beside the tags.
  // The file's own JPEG thumbnail is decoded and compressed again, smaller, rather than lost.
  const bool fileJpeg = fresh.empty() && !fileThumbnail.empty() && thumb.compressed;
  input.recompress = [this, fileJpeg](std::span<const uint8_t> jpeg, std::size_t limit,
                                      std::vector<uint8_t>& out) {
    if (thumbnailState.recompressTN(static_cast<unsigned long>(limit)) == NIFEXIF_OK) {
      const std::span<const unsigned char> smaller = thumbnailState.newData();
      if (smaller.empty() || smaller.size() > limit) return false;
      out.assign(smaller.begin(), smaller.end());
      return true;
    }
    return fileJpeg && recompressFileThumbnail(jpeg, limit, out);
  };
  ExifAPP1Result result;
  const int status = writeExifAPP1Segment(input, segment, &result);
  return result.directoriesTooLarge ? NIFEXIF_ERR_EXIF_TOO_LARGE : status;
}

int NIFExifImage::readEncodedData(std::vector<uint8_t>& data) {
  data.clear();
  if (!imageDataFile || !imageDataFile->isOpen()) return NIFEXIF_ERR_GENERAL;
  std::FILE* s = imageDataFile->stream();
  if (std::fflush(s) != 0 || std::fseek(s, 0, SEEK_END) != 0) return NIFEXIF_ERR_GENERAL;
  const long length = std::ftell(s);
  // Nothing beyond the codec's SOI means no image was encoded.
  if (length <= 2 || std::fseek(s, 0, SEEK_SET) != 0) return NIFEXIF_ERR_GENERAL;
  uint8_t soi[2] = {};
  if (std::fread(soi, 1, 2, s) != 2 || soi[0] != 0xFF || soi[1] != 0xD8) {
    return NIFEXIF_ERR_GENERAL;
  }
  try {
    data.resize(static_cast<std::size_t>(length - 2));
  } catch (const std::bad_alloc&) {
    return NIFEXIF_ERR_NO_MEMORY;
  }
  if (std::fread(data.data(), 1, data.size(), s) != data.size()) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}

int NIFExifImage::appendSource(int64_t offset, int64_t length, std::vector<uint8_t>& out) {
  if (offset < 0 || length < 0 || offset + length > sourceSize()) return NIFEXIF_ERR_GENERAL;
  if (ParseSeek(static_cast<int32_t>(offset)) != 0) return NIFEXIF_ERR_GENERAL;
  const std::size_t at = out.size();
  try {
    out.resize(at + static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    out.resize(at);
    return NIFEXIF_ERR_NO_MEMORY;
  }
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(length)) {
    const std::size_t n = std::min(kCopyBlock, static_cast<std::size_t>(length) - done);
    if (ParseRead(out.data() + at + done, static_cast<uint32_t>(n)) != 1) {
      out.resize(at);
      return NIFEXIF_ERR_GENERAL;
    }
    done += n;
  }
  return NIFEXIF_OK;
}

int NIFExifImage::appendSegment(int64_t offset, int64_t length, std::vector<uint8_t>& out) {
  const std::size_t at = out.size();
  const int status = appendSource(offset, length, out);
  if (status != NIFEXIF_OK) return status;
  // A kept segment is copied only when it is what its record says: a marker and a length field
  // that covers exactly the recorded bytes. A damaged one (a length below 2, or one that does not
  // reach the next segment the scan found) would make the rewritten file unreadable, so the
  // rewrite is refused and the original stays as it is.
  const bool sound = length >= 4 && out[at] == 0xFF &&
                     ((out[at + 2] << 8) | out[at + 3]) + 2 == length;
  if (!sound) {
    out.resize(at);
    return NIFEXIF_ERR_GENERAL;
  }
  return NIFEXIF_OK;
}

bool NIFExifImage::completeOutput(bool written) {
  if (!outputFile || !output) return false;
  // The stream's buffer reaches the file before the file is put in place.
  const bool flushed = std::fflush(outputFile.get()) == 0 && std::ferror(outputFile.get()) == 0;
  const bool closed = std::fclose(outputFile.release()) == 0;
  if (!written || !flushed || !closed) {
    if (!flushed || !closed) NIFEXIF_NoteSystemError(errno);
    output.reset();
    return false;
  }
  const bool committed = output->commit() == 0;
  output.reset();
  return committed;
}

int NIFExifImage::assembleNewImage(unsigned long* bytesWritten) {
  std::vector<uint8_t> head = {0xFF, 0xD8};
  if (writeJfif != 0) appendApp0(head);
  std::vector<uint8_t> app1;
  int built = buildApp1Segment(app1);
  if (built != NIFEXIF_OK) return built;
  head.insert(head.end(), app1.begin(), app1.end());
  if (app2Changed != 0 && app2Enabled != 0) {
    built = buildApp2Segments(head);
    if (built != NIFEXIF_OK) return built;
  }
  if (app3Changed != 0) {
    std::vector<uint8_t> app3;
    built = buildApp3Segment(app3);
    if (built != NIFEXIF_OK) return built;
    head.insert(head.end(), app3.begin(), app3.end());
  }
  std::vector<uint8_t> encoded;
  const int read = readEncodedData(encoded);
  if (read != NIFEXIF_OK) return read;
  imageDataFile.reset();

  if (isFile == 0) {
    const std::size_t total = head.size() + encoded.size();
    if (total > memSize) return NIFEXIF_ERR_GENERAL;  // never past the caller's block
    std::memcpy(memBuffer, head.data(), head.size());
    std::memcpy(memBuffer + head.size(), encoded.data(), encoded.size());
    memBytesWritten = static_cast<uint32_t>(total);
    if (bytesWritten != nullptr) *bytesWritten = memBytesWritten;
    return NIFEXIF_OK;
  }
  if (!outputFile) return NIFEXIF_ERR_GENERAL;
  bool ok = writeAll(outputFile.get(), head) && writeAll(outputFile.get(), encoded);
  ok = std::fflush(outputFile.get()) == 0 && ok;
  return completeOutput(ok) ? NIFEXIF_OK : NIFEXIF_ERR_GENERAL;
}

bool NIFExifImage::directoriesInsideApp1() {
  const ExifSegmentRecord& r = segments;
  const int64_t end = static_cast<int64_t>(r.app1Offset) + r.app1Length;
  const int32_t offsets[] = {r.ifd0Offset, r.exifIFDOffset, r.interopIFDOffset, r.gpsIFDOffset,
                             r.ifd1Offset};
  for (int32_t at : offsets) {
    if (at <= 0) continue;
    uint16_t n = 0;
    if (at < r.app1Offset || ParseSeek(at) != 0 || FreadMarshaledIFDWord(n) != 0) return false;
    // the entries and the link to the next directory
    if (static_cast<int64_t>(at) + 2 + 12 * static_cast<int64_t>(n) + 4 > end) return false;
  }
  return true;
}

int NIFExifImage::rewriteUpdatedImage() {
  const std::string target = !rewriteTarget.empty() ? rewriteTarget : fromFile ? name() : "";
  if (target.empty()) return NIFEXIF_ERR_READ_ONLY;  // a caller's block is never written
  const ExifSegmentRecord& r = segments;
  if (r.frameOffset <= 0) return NIFEXIF_ERR_GENERAL;

  // A file APP1 is copied as it stands only when its directories lie inside it: once the
  // segments after it change, anything it reached beyond its end would be other bytes.
  if (app1Changed == 0 && r.app1Offset > 0 && !directoriesInsideApp1()) app1Changed = 1;

  // The segments that are rebuilt.
  std::vector<uint8_t> app1;
  std::vector<uint8_t> app2;
  std::vector<uint8_t> app3;
  int status = NIFEXIF_OK;
  if (app1Changed != 0) status = buildApp1Segment(app1);
  const bool newApp2 = app2Changed != 0 && app2Enabled != 0 && app2Manager.isChanged();
  if (status == NIFEXIF_OK && newApp2) status = buildApp2Segments(app2);
  if (status == NIFEXIF_OK && app3Changed != 0) status = buildApp3Segment(app3);
  if (status != NIFEXIF_OK) return status;

  // The FlashPix APP2 segments the manager read (and rewrites, when they changed): each one is
  // looked up where it stands, whatever other segments lie between them.
  std::vector<int32_t> flashPixOffsets;
  if (r.app2Count > 0) {
    for (const ExifSegmentSpan& s : r.app2Segments) flashPixOffsets.push_back(s.offset);
  }
  auto isFlashPix = [&flashPixOffsets](int32_t offset) {
    return std::find(flashPixOffsets.begin(), flashPixOffsets.end(), offset) !=
           flashPixOffsets.end();
  };

  std::vector<uint8_t> out = {0xFF, 0xD8};
  if (writeJfif != 0) {
    appendApp0(out);
  } else if (r.app0Offset > 0) {
    status = appendSegment(r.app0Offset, r.app0Length, out);
  }
  if (status == NIFEXIF_OK) {
    if (app1Changed != 0) {
      out.insert(out.end(), app1.begin(), app1.end());
    } else if (r.app1Offset > 0) {
      status = appendSegment(r.app1Offset, r.app1Length, out);
    }
  }
  // New FlashPix data in a file that had none follows the APP1, and a new APP3 that had no place
  // in the file follows the FlashPix data.
  bool app2Placed = !newApp2;
  bool app3Placed = app3Changed == 0 || r.app3Offset > 0;
  if (newApp2 && flashPixOffsets.empty()) {
    out.insert(out.end(), app2.begin(), app2.end());
    app2Placed = true;
  }
  if (!app3Placed && flashPixOffsets.empty()) {
    out.insert(out.end(), app3.begin(), app3.end());
    app3Placed = true;
  }
  // Everything else that stood before the frame, in file order: the FlashPix segments (as they
  // were, or the new set where the first of them stood), the APP3, comments, other APPn. New
  // pixels bring their own tables, so then only comments and APPn segments stay.
  for (const ExifSegmentSpan& s : r.markers) {
    if (status != NIFEXIF_OK) break;
    if ((s.marker == kMarkerAPP0 && s.offset == r.app0Offset) || s.offset == r.app1Offset) {
      continue;
    }
    if (s.marker == kMarkerAPP2 && isFlashPix(s.offset)) {
      if (!newApp2) {
        status = appendSegment(s.offset, s.length, out);
      } else if (!app2Placed) {
        out.insert(out.end(), app2.begin(), app2.end());
        app2Placed = true;
      }
      if (!app3Placed && s.offset == flashPixOffsets.back()) {
        out.insert(out.end(), app3.begin(), app3.end());
        app3Placed = true;
      }
      continue;
    }
    if (r.app3Offset > 0 && s.offset == r.app3Offset) {
      if (app3Changed != 0) {
        out.insert(out.end(), app3.begin(), app3.end());
      } else {
        status = appendSegment(s.offset, s.length, out);
      }
      continue;
    }
    const bool metadata = s.marker == kMarkerCOM || (s.marker >= kMarkerAPP0 && s.marker <= 0xEF);
    if (newImageData != 0 && !metadata) continue;
    status = appendSegment(s.offset, s.length, out);
  }
  if (status != NIFEXIF_OK) return status;

  std::vector<uint8_t> imageData;
  if (newImageData != 0) {
    status = readEncodedData(imageData);
    imageDataFile.reset();
  } else {
    status = appendSource(r.frameOffset, sourceSize() - r.frameOffset, imageData);
  }
  if (status != NIFEXIF_OK) return status;

  // The file keeps its owner, mode, links and place (NIFOutputFile.h); the reason of a failure
  // is kept for NIFEXIF_TakeSystemError.
  NIFOutputFile rewritten;
  if (rewritten.open(target) != 0) return NIFEXIF_ERR_GENERAL;
  if (!rewritten.write(out.data(), out.size()) ||
      !rewritten.write(imageData.data(), imageData.size())) {
    return NIFEXIF_ERR_GENERAL;
  }
  if (rewritten.commit() != 0) return NIFEXIF_ERR_GENERAL;
  return NIFEXIF_OK;
}

void NIFExifImage::closeImage(int& error, unsigned long* bytesWritten) {
  error = NIFEXIF_OK;
  const bool wasCompressing = compressing != 0;
  NIFJPEGImage::closeImage(error, nullptr);
  const bool encoded = wasCompressing && error == NIFEXIF_OK &&
                       compressorState != NIFCodecStateFailed;
  if (fileMode == NIFExifFileModeRead) return;
  if (fileMode == NIFExifFileModeUpdate) {
    if (fileChanged == 0) return;
    if (newImageData != 0 && !encoded) {
      error = NIFEXIF_ERR_GENERAL;
      return;
    }
    const int rewritten = rewriteUpdatedImage();
    if (rewritten != NIFEXIF_OK) error = rewritten;
    return;
  }

  // A new image.
  int status = encoded ? NIFEXIF_OK : NIFEXIF_ERR_GENERAL;
  if (status == NIFEXIF_OK) {
    if (directCompression == 0) {
      status = assembleNewImage(bytesWritten);
    } else if (isFile == 0) {
      if (bytesWritten != nullptr) *bytesWritten = memBytesWritten;
    } else if (outputFile) {
      if (!completeOutput(true)) status = NIFEXIF_ERR_GENERAL;
    }
  }
  imageDataFile.reset();
  if (status != NIFEXIF_OK) {
    error = status;
    outputFile.reset();
    output.reset();  // the destination as it was
  }
}
