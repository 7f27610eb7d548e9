// Tests of the JPEG codec wrapper: encoding and decoding through caller descriptors, reductions,
// the bounded memory destination, corrupt input, custom tables, colour maps and marker copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

#include "NIFJPEGImage.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A smooth colour pattern (so that a quality-100 encoding stays close) with a gentle diagonal.
Bytes makePixels(uint32_t w, uint32_t h, int components) {
  // The cast comes first so that the whole product is computed as size_t and not in 32 bits.
  Bytes p(static_cast<std::size_t>(w) * h * components);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* px = &p[(static_cast<std::size_t>(y) * w + x) * components];
      // Since x stays below w, the added part stays below 160 and red lies in 40..199. The divisor
      // is at least 64, which keeps the slope gentle in tiny images: in a 6 pixel wide one, x = 5
      // gives 40 + 800 / 64 = 52. Green lies in 30..209 in the same way.
      const int r = static_cast<int>(40 + 160 * x / std::max<uint32_t>(w, 64));
      const int g = static_cast<int>(30 + 180 * y / std::max<uint32_t>(h, 64));
      // The subtracted part stays below 120, so the unsigned subtraction cannot wrap and blue
      // stays above 80. It falls along the diagonal because it depends on x + y.
      const int b = static_cast<int>(200 - 120 * (x + y) / std::max<uint32_t>(w + h, 128));
      if (components == 1) {
        px[0] = static_cast<unsigned char>((r + g + b) / 3);
        continue;
      }
      px[0] = static_cast<unsigned char>(r);
      px[1] = static_cast<unsigned char>(g);
      px[2] = static_cast<unsigned char>(b);
      // The fourth byte changes from pixel to pixel, so an encoding that let it leak into a colour
      // would show up in the comparisons.
      if (components == 4) px[3] = static_cast<unsigned char>((x * 7 + y) & 0xFF);
    }
  }
  return p;
}

// Descriptor of interleaved pixels: channel i at byte offset[i] of each pixel.
NIFImageDesc describe(unsigned char* pixels, uint32_t w, uint32_t h, int pixelStride,
                      std::vector<uint32_t> kinds, std::vector<int> offsets) {
  // The descriptor borrows the pixel memory and owns nothing, so the buffer must outlive it. Value
  // initialisation leaves the channels beyond kinds.size() zeroed. There must be at least as many
  // offsets as kinds.
  NIFImageDesc d{};
  d.numberOfChannels = static_cast<uint32_t>(kinds.size());
  d.width = w;
  d.height = h;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    d.channels[i].kind = kinds[i];
    d.channels[i].columnStride = pixelStride;
    // Lines are packed without padding, so one line is width times pixel stride: 21 pixels of 5
    // bytes give 105. A caller that moves a descriptor down n lines adds n times this value to
    // firstSample.
    d.channels[i].lineStride = static_cast<int32_t>(w) * pixelStride;
    d.channels[i].firstSample = pixels + offsets[i];
  }
  return d;
}

// Shorthand for packed three-byte pixels, the layout that makePixels(w, h, 3) produces and most
// comparisons use.
NIFImageDesc describeRgb(unsigned char* pixels, uint32_t w, uint32_t h) {
  return describe(pixels, w, h, 3, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue}, {0, 1, 2});
}

// Settings that encode() applies. The defaults aim at little loss, so that tests can compare
// decoded pixels with their input under small tolerances.
struct EncodeOptions {
  unsigned short quality = 100;
  NIFJPEGDCTMethod dct = NIFJPEGDCTMethodAccurateInt;
  unsigned char twoByOne = 0;
  // Kind of the single channel that encode() describes. With NIFChannelBlue the pixels are taken
  // as blue first, which the test of swapped encodings relies on.
  uint32_t firstKind = NIFChannelRed;
  // 4 MiB, far more than the small test images need, so an error from encode() does not come from
  // a full block unless a test lowers this.
  std::size_t capacity = 4 << 20;
};

// A failed encoding leaves bytes empty and error non-zero. Callers check error first.
struct EncodeResult {
  int error = 0;
  Bytes bytes;
};

// Encodes interleaved pixels (components bytes per pixel) into a memory block.
EncodeResult encode(Bytes pixels, uint32_t w, uint32_t h, uint16_t components,
                    const EncodeOptions& o = {},
                    void (*configure)(NIFJPEGImage&, int&) = nullptr) {
  // The pixels arrive by value because the descriptor needs a non-const pointer, so the caller's
  // buffer cannot change whatever the codec does.
  EncodeResult r;
  // Declared before the image, so it is destroyed after it: the image writes its output into this
  // block until it is closed.
  Bytes block(o.capacity);
  NIFExifImageInfo info{w, h, components, 1, 8};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                     NIFExifFileModeCreate, &info, r.error, 0, nullptr, o.twoByOne);
  // Nothing more is called on an image that failed to open.
  if (r.error != 0) return r;
  image.setJpegQuality(r.error, o.quality);
  image.setJpegDCTMethod(r.error, o.dct);
  // The callback runs after quality and DCT method are set and before the first line is written,
  // the point at which tables can still be chosen. If it reports an error, no line is encoded.
  if (configure != nullptr) {
    configure(image, r.error);
    if (r.error != 0) return r;
  }
  // One described channel is enough for interleaved input: its first sample marks the start of the
  // pixel and its column stride, equal to the component count, gives the pixel size.
  NIFImageDesc d = describe(pixels.data(), w, h, components, {o.firstKind}, {0});
  unsigned short next = 0;
  // Line counts are passed as unsigned short, so h must not exceed 65535.
  const unsigned short written = image.writeScanLines(r.error, &d, static_cast<unsigned short>(h),
                                                      &next, false);
  // EXPECT is used here because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns a result. The return value counts the lines of this call, while next
  // is the line number reached in the image.
  if (r.error == 0) {
    EXPECT_EQ(written, h);
    EXPECT_EQ(next, h);
  }
  unsigned long size = 0;
  int closeError = 0;
  // Closing completes the stream and reports its length, so the bytes can be copied out only
  // afterwards.
  image.closeImage(closeError, &size);
  // The first failure wins: a close error is kept only if writing went well.
  if (r.error == 0) r.error = closeError;
  // The block is much larger than the stream. Only its first size bytes are output.
  if (r.error == 0) r.bytes.assign(block.begin(), block.begin() + static_cast<long>(size));
  return r;
}

// Width and height are those of the output after reduction, not those stored in the stream. Pixels
// stay empty if opening or choosing the factor failed.
struct Decoded {
  int error = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;  // as laid out by the descriptor
};

// Decodes a whole image into a buffer of `pixelStride` bytes per pixel using the given kinds and
// byte offsets; `fill` is the initial value of every byte.
Decoded decode(Bytes jpeg, int pixelStride, std::vector<uint32_t> kinds, std::vector<int> offsets,
               unsigned short factor = 1, unsigned char fill = 0xEE) {
  // The stream is taken by value because the image wants a non-const pointer to it, and the copy
  // lives until the image is gone.
  Decoded out;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, out.error, 0, nullptr, 0);
  if (out.error == 0) {
    unsigned long w = 0, h = 0;
    // Set even for factor 1, because this call supplies the output size from which the buffer is
    // allocated. It has to come before the first read, since the factor is refused once decoding
    // has started.
    out.error = image.setJpegReadSampleFactor(factor, &w, &h);
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
  }
  if (out.error == 0) {
    // The known fill value lets a caller see which bytes the decoder left alone, as the layout
    // tests do with 0xEE.
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * pixelStride, fill);
    // Built from the reduced size, so the line stride matches the buffer and not the full image.
    NIFImageDesc d = describe(out.pixels.data(), out.width, out.height, pixelStride, kinds,
                              offsets);
    unsigned short next = 0;
    const unsigned short got =
        image.readScanLines(out.error, &d, static_cast<unsigned short>(out.height), &next);
    if (out.error == 0) {
      EXPECT_EQ(got, out.height);
      EXPECT_EQ(next, out.height);
    }
  }
  // Kept apart from out.error so that closing cannot hide or replace the result of the decoding.
  int closeError = 0;
  image.closeImage(closeError, nullptr);
  return out;
}

// Decodes to packed red, green, blue, the layout of makePixels with three components, so results
// can be compared byte for byte.
Decoded decodeRgb(const Bytes& jpeg, unsigned short factor = 1) {
  return decode(jpeg, 3, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue}, {0, 1, 2}, factor);
}

// Returns the largest difference of a single byte, not a sum or mean. Unequal sizes are recorded
// as a test failure, and the loop then covers just the common length, so a short or empty buffer
// is not read past its end.
int maxDifference(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // Widening to int first allows negative differences: 10 against 12 gives -2 and then 2.
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  }
  return worst;
}

// Works on a copy and returns it. With four components, bytes 0 and 2 of each pixel trade places
// while green and the fourth byte stay. Doing it twice restores the input.
Bytes swapRedBlue(Bytes p, int components) {
  for (std::size_t i = 0; i + 2 < p.size(); i += components) std::swap(p[i], p[i + 2]);
  return p;
}

// Marker segments of a JPEG stream up to the first start of scan: (marker, payload).
struct Segment {
  // The byte after 0xFF, for example 0xC0 for a baseline frame header. The payload leaves out the
  // marker and the two length bytes.
  int marker;
  Bytes payload;
};
// Starts at offset 2, after the start-of-image marker, and hops from segment to segment by their
// length fields. It ends quietly at the first thing that is not a complete segment, so tests on
// the result must also check that what they look for was found.
std::vector<Segment> segmentsOf(const Bytes& jpeg) {
  std::vector<Segment> out;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const int marker = jpeg[pos + 1];
    // The length is stored high byte first and counts its own two bytes but not the marker. Bytes
    // 00 43 mean 67, which leaves a payload of 65: one 8-bit quantisation table with its number.
    const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // A length below 2 would make the payload range run backwards, and one beyond the stream would
    // read past the end.
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    out.push_back({marker, Bytes(jpeg.begin() + static_cast<long>(pos + 4),
                                 jpeg.begin() + static_cast<long>(pos + 2 + length))});
    // Compressed data follows the scan header without a length field, so walking by lengths must
    // stop here. The scan header itself is already in the result.
    if (marker == 0xDA) break;
    pos += 2 + length;
  }
  return out;
}

// Quantisation tables of a stream by table number, values in zigzag order.
std::vector<std::vector<int>> quantTablesOf(const Bytes& jpeg) {
  // A number that the stream does not define keeps an empty vector, which is why the tests check
  // for 64 entries before they index.
  std::vector<std::vector<int>> tables(4);
  for (const Segment& s : segmentsOf(jpeg)) {
    if (s.marker != 0xDB) continue;
    // One segment may hold several tables, so the loop goes on while a number byte and 64 values
    // (65 bytes) are left. The body advances p itself.
    for (std::size_t p = 0; p + 65 <= s.payload.size();) {
      // The high half of the byte tells the value size and the low half the table number: 0x01 is
      // table 1 with one-byte values, 0x11 the same table with two-byte values.
      const int precision = s.payload[p] >> 4, id = s.payload[p] & 15;
      ++p;
      std::vector<int> v(64);
      for (int i = 0; i < 64; ++i) {
        // Two-byte values are stored high byte first.
        v[i] = precision ? (s.payload[p] << 8 | s.payload[p + 1]) : s.payload[p];
        p += precision ? 2 : 1;
      }
      // If a number is defined more than once, the last definition is kept. Numbers above 3 are
      // ignored, as there is no slot for them.
      if (id < 4) tables[id] = v;
    }
  }
  return tables;
}

// Zigzag position -> natural index, written out independently of the library's table.
std::vector<int> naturalOfZigzag() {
  // Walks the 15 diagonals of an 8x8 block, where row + column = s, and lists row * 8 + column for
  // each step. The result has 64 entries, each index once.
  std::vector<int> order;
  for (int s = 0; s < 15; ++s) {
    // Rows that stay inside the block on this diagonal. For s = 9 they are 2..7, because row 1
    // would need column 8.
    const int low = std::max(0, s - 7), high = std::min(s, 7);
    for (int k = 0; k <= high - low; ++k) {
      // Diagonal 1 goes down through rows 0 and 1, giving indices 1 and 8. Diagonal 2 goes up
      // through rows 2, 1 and 0, giving 16, 9 and 2.
      const int row = s % 2 == 0 ? high - k : low + k;  // even diagonals run upwards
      order.push_back(row * 8 + (s - row));
    }
  }
  return order;
}

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// result, not an error.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Joins the path without checking that it exists.
std::string corpus(const std::string& relative) { return std::string(OV_CORPUS_DIR) + "/" + relative; }

// Owns a new directory for one test and deletes it with all its contents on destruction, also when
// an ASSERT leaves the test early. Declare it before the images that use files in it, so that it
// is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string. It returns a
    // pointer into that string, and path_ takes a copy before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "nifjpegXXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------

TEST(NaturalOrderHelper, MatchesKnownStart) {
  const std::vector<int> order = naturalOfZigzag();
  ASSERT_EQ(order.size(), 64u);
  const std::vector<int> start = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), order.begin()));
  EXPECT_EQ(order[63], 63);
  // The library's table is the inverse mapping, from natural index to zigzag position. The third
  // zigzag entry has natural index 8, so kNIFJPEGZigzagOfNatural[8] must be 2.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kNIFJPEGZigzagOfNatural[order[i]], i);
}

// One encoding set-up and the largest difference per byte it may show after decoding. The name
// becomes part of the test name, so it must be unique and made of letters, digits and underscores.
struct RoundTripCase {
  const char* name;
  uint32_t width, height;
  uint16_t components;
  NIFJPEGDCTMethod dct;
  unsigned char twoByOne;
  int tolerance;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Sends a generated picture through encode() and decode() and compares it with the input. Size is
// checked before the pixels, since a wrong size would make the byte comparison meaningless.
TEST_P(RoundTrip, Quality100DecodesCloseToThePixels) {
  const RoundTripCase& c = GetParam();
  const Bytes pixels = makePixels(c.width, c.height, c.components);
  EncodeOptions o;
  o.dct = c.dct;
  o.twoByOne = c.twoByOne;
  const EncodeResult e = encode(pixels, c.width, c.height, c.components, o);
  ASSERT_EQ(e.error, 0);
  ASSERT_GT(e.bytes.size(), 100u);
  // One-component images are read through a single channel. Four-component input comes back as
  // three colours, because the stream holds no fourth component.
  Decoded d = c.components == 1 ? decode(e.bytes, 1, {NIFChannelSingle}, {0}) : decodeRgb(e.bytes);
  ASSERT_EQ(d.error, 0);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  Bytes expected = pixels;
  if (c.components == 4) {  // the fourth byte is not stored
    expected.clear();
    // The end pointer of the range is exclusive, so bytes i, i + 1 and i + 2 are copied and the
    // fourth is left out.
    for (std::size_t i = 0; i < pixels.size(); i += 4) expected.insert(expected.end(), &pixels[i], &pixels[i + 3]);
  }
  EXPECT_LE(maxDifference(d.pixels, expected), c.tolerance) << c.name;
}

// Sizes such as 33x17, 6x5 and 1x1 are not multiples of 8, so they exercise the padding of partly
// filled blocks. The gray case gets by with a tolerance of 2, as it goes through neither colour
// conversion nor chroma subsampling.
INSTANTIATE_TEST_SUITE_P(
    Codec, RoundTrip,
    testing::Values(RoundTripCase{"rgb_islow", 64, 48, 3, NIFJPEGDCTMethodAccurateInt, 0, 6},
                    RoundTripCase{"rgb_ifast", 40, 30, 3, NIFJPEGDCTMethodFastInt, 0, 8},
                    RoundTripCase{"rgb_float", 33, 17, 3, NIFJPEGDCTMethodFloat, 0, 6},
                    RoundTripCase{"two_by_one", 50, 20, 3, NIFJPEGDCTMethodAccurateInt, 1, 6},
                    RoundTripCase{"six_wide", 6, 5, 3, NIFJPEGDCTMethodAccurateInt, 0, 6},
                    RoundTripCase{"one_pixel", 1, 1, 3, NIFJPEGDCTMethodAccurateInt, 0, 6},
                    RoundTripCase{"gray", 37, 21, 1, NIFJPEGDCTMethodAccurateInt, 0, 2},
                    RoundTripCase{"four_byte_pixels", 24, 16, 4, NIFJPEGDCTMethodAccurateInt, 0, 6}),
    [](const testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

// Reads the sampling factors straight from the frame header, since a decoded picture would look
// nearly the same with either setting.
TEST(Sampling, TwoByOneWritesLuminanceFactors2x1) {
  const Bytes pixels = makePixels(32, 16, 3);
  for (unsigned char twoByOne : {0, 1}) {
    EncodeOptions o;
    o.twoByOne = twoByOne;
    const EncodeResult e = encode(pixels, 32, 16, 3, o);
    ASSERT_EQ(e.error, 0);
    bool sawFrame = false;
    for (const Segment& s : segmentsOf(e.bytes)) {
      // The payload of a frame header holds precision (1 byte), height (2), width (2), component
      // count (1), and then three bytes per component: id, sampling, table number. The count is
      // therefore at 5 and the sampling bytes are at 7, 10 and 13.
      if (s.marker != 0xC0) continue;
      sawFrame = true;
      ASSERT_EQ(s.payload[5], 3);
      // 0x21 halves the chroma resolution horizontally, 0x22 in both directions. Chroma itself
      // stays at 1x1 in both cases.
      EXPECT_EQ(s.payload[7], twoByOne ? 0x21 : 0x22);  // component 0: H << 4 | V
      EXPECT_EQ(s.payload[10], 0x11);
      EXPECT_EQ(s.payload[13], 0x11);
    }
    // Without this flag, a stream with no baseline frame header would pass, because the checks in
    // the loop would not run.
    EXPECT_TRUE(sawFrame);
  }
}

// ---------------------------------------------------------------------------------------------

struct ReductionCase {
  uint32_t width, height;
};

class Reduction : public testing::TestWithParam<ReductionCase> {};

// Checks that every way of asking for the output size agrees for the four factors, and that
// exactly that many lines can be read.
TEST_P(Reduction, SizesAndLinesFollowTheFactor) {
  const ReductionCase& c = GetParam();
  const EncodeResult e = encode(makePixels(c.width, c.height, 3), c.width, c.height, 3);
  ASSERT_EQ(e.error, 0);
  Bytes jpeg = e.bytes;
  const unsigned short factors[] = {1, 2, 4, 8};
  // A new image is opened for each factor, so no decoding state carries over from the previous
  // one.
  for (int i = 0; i < 4; ++i) {
    const uint32_t f = factors[i];
    // Sizes round up, so no pixel column or line is lost and the result cannot reach zero: 641 / 8
    // becomes 648 / 8 = 81, and a width of 1 stays 1.
    const uint32_t w = (c.width + f - 1) / f, h = (c.height + f - 1) / f;
    int error = 0;
    NIFExifImageInfo info{};
    NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                       NIFExifFileModeRead, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    // The info filled on opening holds the stored size. The factor does not enter into it, as none
    // has been chosen yet.
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.numComponents, 3);
    // The argument is a position in the list 1, 2, 4, 8 and not the factor itself: index 3 stands
    // for factor 8.
    EXPECT_EQ(image.scaledSize(i).width, w);
    EXPECT_EQ(image.scaledSize(i).height, h);
    unsigned long sw = 0, sh = 0;
    ASSERT_EQ(image.setJpegReadSampleFactor(factors[i], &sw, &sh), 0);
    EXPECT_EQ(sw, w);
    EXPECT_EQ(sh, h);
    NIFExifImageInfo current{};
    // After the factor is set, this call reports the reduced size, in contrast to the info from
    // the constructor.
    ASSERT_EQ(image.getCurrentJpegInfo(&current), 0);
    EXPECT_EQ(current.width, w);
    EXPECT_EQ(current.height, h);
    Bytes out(static_cast<std::size_t>(w) * h * 3);
    NIFImageDesc d = describeRgb(out.data(), w, h);
    // Asking for more lines than the output has fails without reading.
    unsigned short next = 99;
    // One line too many is refused as a whole and not cut down to what is available.
    EXPECT_EQ(image.readScanLines(error, &d, static_cast<unsigned short>(h + 1), &next), 0);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
    error = 0;
    // The full image must still be readable after the refusal, which shows that the failed call
    // did not use up lines.
    EXPECT_EQ(image.readScanLines(error, &d, static_cast<unsigned short>(h), &next), h);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(next, h);
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
}

// 640x480 divides evenly by all factors, while the others need rounding. At factor 8, 7x9 becomes
// 1x2 and 100x3 becomes 13x1.
INSTANTIATE_TEST_SUITE_P(Codec, Reduction,
                         testing::Values(ReductionCase{640, 480}, ReductionCase{641, 481},
                                         ReductionCase{1, 1}, ReductionCase{7, 9},
                                         ReductionCase{17, 33}, ReductionCase{100, 3}));

TEST(Reduction, FactorCannotChangeOnceDecodingStartedOrWhenCreating) {
  const EncodeResult e = encode(makePixels(32, 32, 3), 32, 32, 3);
  ASSERT_EQ(e.error, 0);
  Bytes jpeg = e.bytes;
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  Bytes out(32 * 32 * 3);
  NIFImageDesc d = describeRgb(out.data(), 32, 32);
  // Four of 32 lines leave the decoder in the middle of the image, the state in which a new factor
  // must be refused. The null last argument shows that the line number is optional.
  ASSERT_EQ(image.readScanLines(error, &d, 4, nullptr), 4);
  unsigned long w = 0, h = 0;
  EXPECT_EQ(image.setJpegReadSampleFactor(2, &w, &h), NIFEXIF_ERR_GENERAL);
  image.closeImage(error, nullptr);

  Bytes block(4096);
  NIFExifImageInfo newInfo{8, 8, 3, 1, 8};
  NIFJPEGImage created(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                       NIFExifFileModeCreate, &newInfo, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  // An image being created has no decoder, so the factor is refused there as well, even before the
  // first line.
  EXPECT_EQ(created.setJpegReadSampleFactor(2, &w, &h), NIFEXIF_ERR_GENERAL);
  created.closeImage(error, nullptr);
}

TEST(Reduction, ReadingRestartsFromTheHeaderAfterTheLastLine) {
  const EncodeResult e = encode(makePixels(20, 12, 3), 20, 12, 3);
  ASSERT_EQ(e.error, 0);
  Bytes jpeg = e.bytes;
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  // The second buffer starts as zeros, so it can equal the first one only if the second pass
  // really fills it.
  Bytes first(20 * 12 * 3), second(20 * 12 * 3, 0);
  NIFImageDesc d1 = describeRgb(first.data(), 20, 12);
  NIFImageDesc d2 = describeRgb(second.data(), 20, 12);
  // Two calls of 5 and 7 lines; the caller advances the descriptor between calls.
  unsigned short next = 0;
  ASSERT_EQ(image.readScanLines(error, &d1, 5, &next), 5);
  EXPECT_EQ(next, 5);
  // Reading continues at the image's own position but writes to wherever the descriptor points.
  // Without this step of 5 * 60 = 300 bytes the seven remaining lines would overwrite the first
  // ones.
  d1.channels[0].firstSample += 5 * d1.channels[0].lineStride;
  ASSERT_EQ(image.readScanLines(error, &d1, 7, &next), 7);
  EXPECT_EQ(next, 12);
  // All 12 lines have been delivered, so this call starts again at the top. The number it reports
  // is 12 again and not 24.
  ASSERT_EQ(image.readScanLines(error, &d2, 12, &next), 12);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(first, second);
  image.closeImage(error, nullptr);
}

TEST(Reduction, CorpusFilesReportTheirScaledSizes) {
  const std::string path = corpus("noexif/testorig.jpg");
  OV_REQUIRE_CORPUS(path);
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  ASSERT_GT(info.width, 0u);
  // The factor doubles with the index, so the pairs checked are 0 with 1, 1 with 2, 2 with 4 and 3
  // with 8.
  for (int i = 0, f = 1; i < 4; ++i, f *= 2) {
    EXPECT_EQ(image.scaledSize(i).width, (info.width + f - 1) / f);
    EXPECT_EQ(image.scaledSize(i).height, (info.height + f - 1) / f);
  }
  unsigned long w = 0, h = 0;
  // The factor applies to the read below, and w and h receive the reduced size that the buffer is
  // made from.
  ASSERT_EQ(image.setJpegReadSampleFactor(4, &w, &h), 0);
  Bytes out(w * h * 3);
  NIFImageDesc d = describeRgb(out.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  EXPECT_EQ(image.readScanLines(error, &d, static_cast<unsigned short>(h), nullptr), h);
  EXPECT_EQ(error, 0);
  image.closeImage(error, nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(MemoryDestination, TooSmallBlockFailsWithoutWritingPastIt) {
  Bytes pixels = makePixels(96, 64, 3);
  unsigned noise = 12345;  // texture, so that the stream spans several staging buffers
  for (unsigned char& v : pixels) {
    // A fixed start value makes the noise the same on every run, so the stream length is
    // reproducible. Masking with 0x3F changes only the low six bits of a byte, which leaves the
    // coarse pattern in place.
    noise = noise * 1103515245u + 12345u;
    v = static_cast<unsigned char>(v ^ ((noise >> 16) & 0x3F));
  }
  const EncodeResult full = encode(pixels, 96, 64, 3);
  ASSERT_EQ(full.error, 0);
  const std::size_t size = full.bytes.size();
  // The capacities 4095 to 4097 below are listed as too small, which holds only if the stream is
  // longer than that.
  ASSERT_GT(size, 4097u);
  // The capacities sit on both sides of two limits: 4096 bytes, and the exact stream length, where
  // one byte less must fail and the exact length must succeed.
  struct Case {
    std::size_t capacity;
    bool fits;
  } cases[] = {{0, false},    {10, false},       {4095, false},    {4096, false},
               {4097, false}, {size - 1, false}, {size, true},     {size + 100, true}};
  constexpr std::size_t kGuard = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // The buffer is 64 bytes longer than the capacity given to the image. The surplus holds a
    // known pattern, so a write past the stated end is seen without touching foreign memory. It
    // also gives the zero-capacity case a valid address.
    Bytes block(c.capacity + kGuard, 0xA5);
    int error = 0;
    NIFExifImageInfo info{96, 64, 3, 1, 8};
    NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), c.capacity,
                       NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    // Same quality and DCT method as the defaults of encode(), since the result is compared byte
    // for byte with its output.
    image.setJpegQuality(error, 100);
    image.setJpegDCTMethod(error, NIFJPEGDCTMethodAccurateInt);
    Bytes input = pixels;
    NIFImageDesc d = describeRgb(input.data(), 96, 64);
    int writeError = 0;
    image.writeScanLines(writeError, &d, 64, nullptr, false);
    // A marker value that the stream length is not expected to equal. If closing leaves it alone,
    // the size was not reported.
    unsigned long written = 12345;
    int closeError = 0;
    image.closeImage(closeError, &written);
    // A full block may be noticed while lines are written or only at closing, when the rest of the
    // stream goes out. Either counts, and the earlier error is the one checked.
    const int error19 = writeError != 0 ? writeError : closeError;
    if (c.fits) {
      EXPECT_EQ(error19, 0);
      EXPECT_EQ(written, size);
      EXPECT_TRUE(std::equal(full.bytes.begin(), full.bytes.end(), block.begin()));
    } else {
      EXPECT_EQ(error19, NIFEXIF_ERR_GENERAL);
      EXPECT_EQ(written, 12345u);  // no size reported for a failed output
    }
    // Runs for the fitting capacities too, so a successful encoding must also stay within its
    // block.
    for (std::size_t i = c.capacity; i < block.size(); ++i) {
      ASSERT_EQ(block[i], 0xA5) << "byte " << i << " past the block was written";
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct CorruptCase {
  // The damage function gets its own copy of a good stream and returns the broken one. It is a
  // plain function pointer, so the lambdas in the list cannot capture anything.
  const char* name;
  Bytes (*damage)(Bytes);
};

class CorruptStream : public testing::TestWithParam<CorruptCase> {};

// Some damage is noticed when the header is read, some only while decoding. Both paths must end in
// the same error code, with a codec message kept and with an image that still closes normally.
TEST_P(CorruptStream, GivesGeneralErrorNotACrash) {
  const EncodeResult e = encode(makePixels(48, 40, 3), 48, 40, 3);
  ASSERT_EQ(e.error, 0);
  Bytes jpeg = GetParam().damage(e.bytes);
  int error = 0;
  NIFExifImageInfo info{};
  Bytes keep = jpeg;  // a zero-length block still needs an address
  keep.push_back(0);
  // The length passed is that of the damaged stream, so the extra byte only provides an address
  // and is not part of the input.
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(keep.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  if (error == 0) {
    Bytes out(48 * 40 * 3);
    NIFImageDesc d = describeRgb(out.data(), 48, 40);
    // A failed read reports zero lines, even if some were decoded before the damage was met.
    EXPECT_EQ(image.readScanLines(error, &d, 40, nullptr), 0);
  }
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  EXPECT_NE(std::string(image.codecMessage()), std::string()) << "no codec message kept";
  int closeError = 0;
  image.closeImage(closeError, nullptr);
  // The decoding error does not come back at closing, which has its own result.
  EXPECT_EQ(closeError, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, CorruptStream,
    testing::Values(
        CorruptCase{"empty", [](Bytes) { return Bytes{}; }},
        CorruptCase{"not_a_jpeg", [](Bytes b) { std::fill(b.begin(), b.end(), 'x'); return b; }},
        CorruptCase{"header_only", [](Bytes b) { b.resize(200); return b; }},
        CorruptCase{"truncated_scan", [](Bytes b) { b.resize(b.size() * 2 / 3); return b; }},
        CorruptCase{"end_marker_inside_scan",
                    [](Bytes b) {
                      // Relies on the headers filling less than half of the stream, so the middle
                      // lies in the compressed data. FF D9 there reads as the end of the image.
                      b[b.size() / 2] = 0xFF;
                      b[b.size() / 2 + 1] = 0xD9;
                      return b;
                    }},
        CorruptCase{"unexpected_marker_inside_scan",
                    [](Bytes b) {
                      // FF C4 announces a Huffman table, which has no place in the middle of
                      // compressed data.
                      b[b.size() / 2] = 0xFF;
                      b[b.size() / 2 + 1] = 0xC4;
                      return b;
                    }},
        CorruptCase{"bad_frame_size",
                    [](Bytes b) {
                      // After the marker come two length bytes and the precision, so the height is
                      // at i + 5 and i + 6. Both are set to zero. The bound i + 8 keeps the whole
                      // size field inside the stream.
                      for (std::size_t i = 2; i + 8 < b.size(); ++i)
                        if (b[i] == 0xFF && b[i + 1] == 0xC0) { b[i + 5] = 0; b[i + 6] = 0; break; }
                      return b;
                    }}),
    [](const testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

// The files may be damaged in any way, so the test does not say which of them decode. It requires
// either success with all lines or the general error, and a normal return in both cases.
TEST(CorruptStream, MalformedCorpusFilesFailCleanly) {
  const std::string dir = corpus("malformed");
  OV_REQUIRE_CORPUS(dir);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    int error = 0;
    NIFExifImageInfo info{};
    NIFJPEGImage image(entry.path().c_str(), nullptr, 0, NIFExifFileModeRead, &info, error, 0,
                       nullptr, 0);
    // At most 16 million pixels are decoded, which limits the buffer to 48 MB. Files that claim
    // more are just opened and closed.
    if (error == 0 && static_cast<uint64_t>(info.width) * info.height <= 4000u * 4000u) {
      unsigned long w = 0, h = 0;
      ASSERT_EQ(image.setJpegReadSampleFactor(1, &w, &h), 0);
      Bytes out(w * h * 3);
      NIFImageDesc d = describeRgb(out.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h));
      const unsigned short got =
          image.readScanLines(error, &d, static_cast<unsigned short>(std::min(h, 65535ul)), nullptr);
      // Success must mean a complete image: fewer lines without an error would hide damage from
      // the caller.
      if (error == 0) { EXPECT_EQ(got, h); }
    }
    EXPECT_TRUE(error == 0 || error == NIFEXIF_ERR_GENERAL) << error;
    int closeError = 0;
    image.closeImage(closeError, nullptr);
    ++checked;
  }
  // Without a minimum count, a directory that holds no matching files would let the test pass with
  // nothing checked.
  EXPECT_GT(checked, 5);
}

// ---------------------------------------------------------------------------------------------

struct TableCase {
  const char* name;
  NIFJPEGTableOrder order;
  unsigned short quality;
  int scale;    // expected percentage
  int maxDiff;  // decoded pixels stay this close to the input; 0: too coarse to compare
};

class CustomTables : public testing::TestWithParam<TableCase> {};

// A quantisation table whose natural-order values are all different: 1 + natural index.
NIFJPEGQuantTable distinctTable(NIFJPEGTableOrder order, int offset) {
  // The offset shifts all values, so three tables made with 0, 3 and 7 can be told apart. As the
  // values within a table differ too, a wrong order shows at once: for position 2, zigzag order
  // stores 1 + 8 = 9 and natural order 1 + 2 = 3.
  NIFJPEGQuantTable t{};
  const std::vector<int> natural = naturalOfZigzag();
  for (int i = 0; i < 64; ++i) {
    // Zigzag storage: position z holds the value of natural index natural[z].
    const int naturalIndex = order == NIFJPEGTableOrderZigzag ? natural[i] : i;
    t.values[i] = static_cast<uint16_t>(1 + naturalIndex + offset);
  }
  return t;
}

// Hands in three tables in the given order and reads them back from the stream. This checks order,
// scaling by quality and the assignment to components without going through the decoder.
TEST_P(CustomTables, QuantTablesAreWrittenScaled) {
  const TableCase& c = GetParam();
  // encode() takes a plain function pointer, so the lambda cannot capture the case. The static
  // variable carries it in and must be set before the call.
  static TableCase current;
  current = c;
  EncodeOptions o;
  o.quality = c.quality;
  const Bytes pixels = makePixels(24, 24, 3);
  const EncodeResult e = encode(pixels, 24, 24, 3, o, [](NIFJPEGImage& image, int& error) {
    // These tables are locals of the callback and are gone before the first line is encoded, so
    // the test also depends on the image keeping its own copy.
    NIFJPEGQuantTable q0 = distinctTable(current.order, 0), q1 = distinctTable(current.order, 3),
                      q2 = distinctTable(current.order, 7);
    image.setJPEGTables(error, &q0, &q1, &q2, nullptr, nullptr, nullptr, nullptr, nullptr,
                        current.order);
  });
  ASSERT_EQ(e.error, 0);
  const auto tables = quantTablesOf(e.bytes);
  const std::vector<int> natural = naturalOfZigzag();
  const int offsets[3] = {0, 3, 7};
  for (int t = 0; t < 3; ++t) {
    ASSERT_EQ(tables[t].size(), 64u) << "table " << t << " missing";
    for (int z = 0; z < 64; ++z) {
      // The stream stores tables in zigzag order whichever order the caller used, so the expected
      // value is the same for both.
      const int base = 1 + natural[z] + offsets[t];
      // Rounded percentage, limited to 1..255 so that it fits one byte and is not zero. At 125
      // percent, 64 gives (8000 + 50) / 100 = 80. At 5100 percent, 1 gives 51, and from 5 upwards
      // the result is 255.
      const int expected = std::clamp((base * c.scale + 50) / 100, 1, 255);
      ASSERT_EQ(tables[t][z], expected) << "table " << t << " position " << z;
    }
  }
  // Component 2 uses table 2.
  for (const Segment& s : segmentsOf(e.bytes)) {
    // Components take three bytes each from offset 6, so byte 14 is the table number of the third
    // one.
    if (s.marker == 0xC0) { EXPECT_EQ(s.payload[14], 2); }
  }
  const Decoded d = decodeRgb(e.bytes);
  ASSERT_EQ(d.error, 0);
  // The coarsest case must still decode without an error, even though its pixels are not compared.
  if (c.maxDiff > 0) {
    EXPECT_LE(maxDifference(d.pixels, pixels), c.maxDiff);
  }
}

// The expected percentages fit 200 - quality from 50 upwards, so 75 gives 125, and 5000 / quality
// + 100 below that, so 49 gives 102 + 100 = 202. Quality 0 counts as 1 (5100) and 120 as 100.
INSTANTIATE_TEST_SUITE_P(
    Codec, CustomTables,
    testing::Values(TableCase{"zigzag_q100", NIFJPEGTableOrderZigzag, 100, 100, 40},
                    TableCase{"natural_q100", NIFJPEGTableOrderNatural, 100, 100, 40},
                    TableCase{"natural_q75", NIFJPEGTableOrderNatural, 75, 125, 40},
                    TableCase{"zigzag_q50", NIFJPEGTableOrderZigzag, 50, 150, 40},
                    TableCase{"natural_q49", NIFJPEGTableOrderNatural, 49, 202, 60},
                    TableCase{"zigzag_q0_is_1", NIFJPEGTableOrderZigzag, 0, 5100, 0},
                    TableCase{"natural_q120_is_100", NIFJPEGTableOrderNatural, 120, 100, 40}),
    [](const testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

TEST(CustomTablesRules, QualityIsClampedAndStoredBack) {
  const struct {
    unsigned short given, stored;
  } cases[] = {{0, 1}, {120, 100}, {75, 75}};
  for (const auto& c : cases) {
    Bytes block(1 << 16);
    int error = 0;
    NIFExifImageInfo info{8, 8, 3, 1, 8};
    NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                       NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    image.selectJPEGTable(error, NIFJPEGTableSelectionLumaChroma);
    image.setJpegQuality(error, c.given);
    Bytes pixels = makePixels(8, 8, 3);
    NIFImageDesc d = describeRgb(pixels.data(), 8, 8);
    EXPECT_EQ(image.writeScanLines(error, &d, 8, nullptr, false), 8);
    // Read after the lines are written, with built-in tables selected. The value reported is the
    // one after limiting to 1..100, not the one given.
    EXPECT_EQ(image.jpegQuality(), c.stored);
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
}

TEST(CustomTablesRules, OrderCannotChangeWhileTablesAreInForce) {
  Bytes block(4096);
  int error = 0;
  NIFExifImageInfo info{8, 8, 3, 1, 8};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                     NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
  NIFJPEGQuantTable q = distinctTable(NIFJPEGTableOrderZigzag, 0);
  image.setJPEGTables(error, &q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      NIFJPEGTableOrderZigzag);
  EXPECT_EQ(error, 0);
  // Tables given in zigzag order are already in force, so a call that announces natural order must
  // fail.
  image.setJPEGTables(error, &q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      NIFJPEGTableOrderNatural);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  image.setJPEGTables(error, &q, &q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      NIFJPEGTableOrderZigzag);
  // The variable still holds the failure from the call before, so a 0 here shows that a successful
  // call clears it.
  EXPECT_EQ(error, 0);
  // Selecting no tables drops them, so another order is accepted again.
  image.selectJPEGTable(error, NIFJPEGTableSelectionNone);
  image.setJPEGTables(error, &q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      NIFJPEGTableOrderNatural);
  EXPECT_EQ(error, 0);
  image.closeImage(error, nullptr);
}

// Huffman tables of a stream: (class << 4 | id) -> 16 counts then symbols.
std::vector<std::pair<int, Bytes>> huffmanTablesOf(const Bytes& jpeg) {
  // Tables are listed in stream order, and one segment may contribute several.
  std::vector<std::pair<int, Bytes>> out;
  for (const Segment& s : segmentsOf(jpeg)) {
    if (s.marker != 0xC4) continue;
    // A table needs at least 17 bytes: one for class and number, 16 for the counts of codes of
    // length 1 to 16. The body moves p to the next table.
    for (std::size_t p = 0; p + 17 <= s.payload.size();) {
      const int id = s.payload[p];
      int total = 0;
      // The counts add up to the number of symbols that follow. Twelve symbols make a table of 17
      // + 12 = 29 bytes, of which the returned part leaves out the first.
      for (int i = 1; i <= 16; ++i) total += s.payload[p + i];
      out.emplace_back(id, Bytes(s.payload.begin() + static_cast<long>(p + 1),
                                 s.payload.begin() + static_cast<long>(p + 17 + total)));
      p += 17 + total;
    }
  }
  return out;
}

TEST(BuiltInTables, SelectionsWriteTheirTables) {
  const Bytes pixels = makePixels(40, 24, 3);
  struct Case {
    NIFJPEGTableSelection selection;
    std::vector<const NIFJPEGQuantTable*> quant;  // tables 0, 1 as written
    const NIFJPEGHUFFTable* dc;                    // expected DC table 0, or null: the standard one
  } cases[] = {{NIFJPEGTableSelectionHighQuality, {&kNIFJPEGTableQ1, &kNIFJPEGTableQ1}, &kNIFJPEGTableDC1},
               {NIFJPEGTableSelectionLumaChroma, {&kNIFJPEGTableQ2Y, &kNIFJPEGTableQ2C}, nullptr}};
  // Static for the same reason as in the custom table test: the callback is a plain function
  // pointer and cannot capture the loop variable.
  static NIFJPEGTableSelection selection;
  for (const Case& c : cases) {
    selection = c.selection;
    const EncodeResult e = encode(pixels, 40, 24, 3, {}, [](NIFJPEGImage& image, int& error) {
      image.selectJPEGTable(error, selection);
    });
    ASSERT_EQ(e.error, 0);
    const auto tables = quantTablesOf(e.bytes);
    const std::vector<int> natural = naturalOfZigzag();
    for (std::size_t t = 0; t < c.quant.size(); ++t) {
      ASSERT_EQ(tables[t].size(), 64u);
      // At the default quality of 100 the values appear unscaled. The built-in tables are kept in
      // natural order and the stream in zigzag order, hence the lookup through natural[z].
      for (int z = 0; z < 64; ++z) EXPECT_EQ(tables[t][z], c.quant[t]->values[natural[z]]);
    }
    bool sawDc = false;
    for (const auto& [id, body] : huffmanTablesOf(e.bytes)) {
      // Class 0 with number 0 is the DC table for luminance. Other tables in the stream are passed
      // over.
      if (id != 0x00) continue;
      sawDc = true;
      if (c.dc != nullptr) {
        // The counts begin at bits[1], because the index is the code length and there are no codes
        // of length 0. The stream holds just the 16 counts.
        EXPECT_TRUE(std::equal(body.begin(), body.begin() + 16, c.dc->bits + 1));
        EXPECT_TRUE(std::equal(body.begin() + 16, body.end(), c.dc->values));
      } else {
        // The standard luminance DC table has 12 symbols 0..11 in order.
        EXPECT_EQ(body.size(), 16u + 12u);
        EXPECT_EQ(body[16], 0);
        EXPECT_EQ(body[17], 1);
      }
    }
    EXPECT_TRUE(sawDc);
    const Decoded d = decodeRgb(e.bytes);
    ASSERT_EQ(d.error, 0);
    EXPECT_LE(maxDifference(d.pixels, pixels), 12);
  }
}

TEST(BuiltInTables, AC1IsACompleteCodeOf162Symbols) {
  int total = 0;
  long long kraft = 0;  // sum of 2^(16 - length) must not exceed 2^16
  for (int n = 1; n <= 16; ++n) {
    total += kNIFJPEGTableAC1.bits[n];
    // A code of length n takes up 2^(16 - n) of the 65536 possible 16-bit patterns, so one code of
    // length 2 uses 16384 of them.
    kraft += static_cast<long long>(kNIFJPEGTableAC1.bits[n]) << (16 - n);
  }
  EXPECT_EQ(total, 162);
  // Strictly less, since JPEG reserves the code made of all ones and some patterns must therefore
  // stay unused.
  EXPECT_LT(kraft, 1 << 16);
  // The last symbol in use is at index 161. The entry after it must be zero, which shows that the
  // list ends there.
  EXPECT_EQ(kNIFJPEGTableAC1.values[161], 250);
  EXPECT_EQ(kNIFJPEGTableAC1.values[162], 0);
}

TEST(CustomHuffman, InvalidTableFailsWithGeneralError) {
  const EncodeResult e = encode(makePixels(16, 16, 3), 16, 16, 3, {}, [](NIFJPEGImage& image, int& error) {
    NIFJPEGHUFFTable bad{};
    bad.bits[1] = 3;  // three codes of length 1 cannot exist
    image.setJPEGTables(error, nullptr, nullptr, nullptr, nullptr, &bad, nullptr, nullptr,
                        nullptr, NIFJPEGTableOrderNatural);
  });
  // encode() passes on an error from the callback as well as one from writing, so the test does
  // not depend on which of the two steps rejects the table.
  EXPECT_EQ(e.error, NIFEXIF_ERR_GENERAL);
}

// ---------------------------------------------------------------------------------------------

struct LayoutCase {
  // Describes one output layout twice: as the channels given to the decoder, and as the byte
  // positions where each colour is expected.
  const char* name;
  int pixelStride;
  std::vector<uint32_t> kinds;
  std::vector<int> offsets;
  // Where red, green, blue of a decoded pixel land (byte offsets), -1 when not delivered.
  int red, green, blue;
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

// Decodes the same stream once as packed RGB and once in the layout under test. Both come from the
// same compressed data, so the colours must match exactly, with no tolerance.
TEST_P(Layouts, DecodeToTheRightChannels) {
  const LayoutCase& c = GetParam();
  const uint32_t w = 21, h = 13;
  const EncodeResult e = encode(makePixels(w, h, 3), w, h, 3);
  ASSERT_EQ(e.error, 0);
  const Decoded ref = decodeRgb(e.bytes);
  ASSERT_EQ(ref.error, 0);
  const Decoded d = decode(e.bytes, c.pixelStride, c.kinds, c.offsets);
  ASSERT_EQ(d.error, 0);
  std::vector<bool> touched(static_cast<std::size_t>(c.pixelStride), false);
  for (int o : {c.red, c.green, c.blue}) touched[static_cast<std::size_t>(o)] = true;
  // A four-channel read also fills its alpha byte, so that byte is not expected to keep the fill
  // value.
  if (c.kinds.size() == 4) touched[static_cast<std::size_t>(c.offsets[3])] = true;
  for (uint32_t i = 0; i < w * h; ++i) {
    const unsigned char* px = &d.pixels[static_cast<std::size_t>(i) * c.pixelStride];
    const unsigned char* want = &ref.pixels[static_cast<std::size_t>(i) * 3];
    ASSERT_EQ(px[c.red], want[0]) << "pixel " << i;
    ASSERT_EQ(px[c.green], want[1]) << "pixel " << i;
    ASSERT_EQ(px[c.blue], want[2]) << "pixel " << i;
    for (int b = 0; b < c.pixelStride; ++b) {
      // Bytes that belong to no channel must keep the 0xEE that decode() put there. With 5 byte
      // pixels these are bytes 3 and 4, so a caller can keep its own data between the colours.
      if (!touched[static_cast<std::size_t>(b)]) { ASSERT_EQ(px[b], 0xEE) << "pixel " << i << " byte " << b; }
    }
  }
}

// The kinds are listed in channel order and the offsets say where each one lies. In the argb case
// red is channel 0 but starts at byte 1, and alpha is the last channel but sits at byte 0.
INSTANTIATE_TEST_SUITE_P(
    Codec, Layouts,
    testing::Values(
        LayoutCase{"rgb", 3, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue}, {0, 1, 2}, 0, 1, 2},
        LayoutCase{"bgr", 3, {NIFChannelBlue, NIFChannelGreen, NIFChannelRed}, {0, 1, 2}, 2, 1, 0},
        LayoutCase{"rgb_in_wide_pixels", 5, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue}, {0, 1, 2}, 0, 1, 2},
        LayoutCase{"bgr_in_wide_pixels", 6, {NIFChannelBlue, NIFChannelGreen, NIFChannelRed}, {0, 1, 2}, 2, 1, 0},
        LayoutCase{"rgba", 4, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha}, {0, 1, 2, 3}, 0, 1, 2},
        LayoutCase{"argb", 4, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha}, {1, 2, 3, 0}, 1, 2, 3},
        LayoutCase{"bgra", 4, {NIFChannelBlue, NIFChannelGreen, NIFChannelRed, NIFChannelAlpha}, {0, 1, 2, 3}, 2, 1, 0}),
    [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(Layouts, FourChannelReadsFillTheFourthByteOpaque) {
  const EncodeResult e = encode(makePixels(9, 7, 3), 9, 7, 3);
  ASSERT_EQ(e.error, 0);
  const Decoded d = decode(e.bytes, 4, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha},
                           {1, 2, 3, 0});
  ASSERT_EQ(d.error, 0);
  // Alpha was described at offset 0, so the first byte of each pixel must be 0xFF and no longer
  // the 0xEE of the buffer.
  for (std::size_t i = 0; i < d.pixels.size(); i += 4) ASSERT_EQ(d.pixels[i], 0xFF) << i;
}

TEST(Layouts, OneChannelAndYCbCrReads) {
  const uint32_t w = 16, h = 8;
  const Bytes pixels = makePixels(w, h, 3);
  const EncodeResult e = encode(pixels, w, h, 3);
  ASSERT_EQ(e.error, 0);
  const Decoded ref = decodeRgb(e.bytes);
  // One channel: a luma value per pixel close to the usual weighting of the colours.
  const Decoded gray = decode(e.bytes, 1, {NIFChannelSingle}, {0});
  ASSERT_EQ(gray.error, 0);
  // YCbCr kinds: the same luma in byte 0.
  const Decoded ycc = decode(e.bytes, 3, {NIFChannelLuminance, NIFChannelChromaBlue, NIFChannelChromaRed}, {0, 1, 2});
  ASSERT_EQ(ycc.error, 0);
  for (uint32_t i = 0; i < w * h; ++i) {
    const unsigned char* rgb = &ref.pixels[i * 3];
    // The reference colours were themselves computed from the stored luma and chroma, then rounded
    // and limited to 0..255. The comparison back to luma therefore needs a small tolerance.
    const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    EXPECT_NEAR(gray.pixels[i], luma, 2.5) << i;
    EXPECT_NEAR(ycc.pixels[i * 3], luma, 2.5) << i;
    // The three weights add up to zero, so a neutral gray gives 128. Byte 1 holds the blue
    // difference because that was the second kind in the list.
    const double cb = 128 - 0.168736 * rgb[0] - 0.331264 * rgb[1] + 0.5 * rgb[2];
    EXPECT_NEAR(ycc.pixels[i * 3 + 1], cb, 3.0) << i;
  }
}

TEST(Layouts, BlueFirstEncodingEqualsSwappedRgbEncoding) {
  const uint32_t w = 30, h = 18;
  for (uint16_t components : {3, 4}) {
    const Bytes rgb = makePixels(w, h, components);
    const EncodeResult plain = encode(rgb, w, h, components);
    EncodeOptions blueFirst;
    blueFirst.firstKind = NIFChannelBlue;
    // Swapping the bytes and declaring them blue first must cancel out completely, so the two
    // streams are compared for equality and not for similarity.
    const EncodeResult swapped = encode(swapRedBlue(rgb, components), w, h, components, blueFirst);
    ASSERT_EQ(plain.error, 0);
    ASSERT_EQ(swapped.error, 0);
    EXPECT_EQ(plain.bytes, swapped.bytes) << components;
    // The input buffer is not changed by the swap.
  }
}

TEST(Layouts, FourByteInputWithLeadingFourthByteIsGathered) {
  // Fourth byte first (as in the layout with red, green, blue at bytes 1..3): the result must
  // equal an encoding of the same colours laid out red, green, blue, fourth.
  const uint32_t w = 12, h = 6;
  const Bytes rgbx = makePixels(w, h, 4);
  Bytes xrgb(rgbx.size());
  for (std::size_t i = 0; i < rgbx.size(); i += 4) {
    xrgb[i] = rgbx[i + 3];
    xrgb[i + 1] = rgbx[i];
    xrgb[i + 2] = rgbx[i + 1];
    xrgb[i + 3] = rgbx[i + 2];
  }
  const EncodeResult straight = encode(rgbx, w, h, 4);
  ASSERT_EQ(straight.error, 0);
  Bytes block(1 << 16);
  int error = 0;
  NIFExifImageInfo info{w, h, 4, 1, 8};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                     NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
  // These settings repeat the defaults of encode(), which produced the stream this one has to
  // match.
  image.setJpegQuality(error, 100);
  image.setJpegDCTMethod(error, NIFJPEGDCTMethodAccurateInt);
  // Unlike encode(), this describes all four channels, with red at byte 1. The position of the
  // fourth byte can be told only from such a full description.
  NIFImageDesc d = describe(xrgb.data(), w, h, 4,
                            {NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha},
                            {1, 2, 3, 0});
  ASSERT_EQ(image.writeScanLines(error, &d, h, nullptr, false), h);
  unsigned long size = 0;
  image.closeImage(error, &size);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<long>(size)), straight.bytes);
}

// ---------------------------------------------------------------------------------------------

TEST(ColorMap, DecodesToIndicesOfThePaddedMap) {
  // Left half pure red, right half pure blue; a two-entry map (padded with black).
  const uint32_t w = 32, h = 16;
  // Starts all black, and the loop then sets one byte per pixel: red for x below 16, blue from
  // there on.
  Bytes pixels(w * h * 3, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels[(y * w + x) * 3 + (x < w / 2 ? 0 : 2)] = 255;
  const EncodeResult e = encode(pixels, w, h, 3);
  ASSERT_EQ(e.error, 0);
  Bytes jpeg = e.bytes;
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  // 0x1FF has the low byte 0xFF, so entry 0 is pure red. Entry 1 is pure blue.
  uint16_t red[2] = {0x1FF, 0}, green[2] = {0, 0}, blue[2] = {0, 0xFF};  // low bytes are used
  NIFJPEGColorMap map{2, red, green, blue};
  image.setColorMap(error, &map, 1);
  ASSERT_EQ(error, 0);
  red[0] = 0;  // the map was copied
  Bytes out(w * h, 0xEE);
  // With a map set, the output is one byte per pixel holding the index of the chosen entry, not a
  // colour.
  NIFImageDesc d = describe(out.data(), w, h, 1, {NIFChannelSingle}, {0});
  ASSERT_EQ(image.readScanLines(error, &d, h, nullptr), h);
  ASSERT_EQ(error, 0);
  // Columns 14 to 18 are skipped, because subsampled chroma and the block transform blend the two
  // colours around the edge at 16. Two columns at each outer side are left out too.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 2; x + 2 < w; ++x)
      if (x < w / 2 - 2 || x > w / 2 + 2) { ASSERT_EQ(out[y * w + x], x < w / 2 ? 0 : 1) << x << "," << y; }
  image.closeImage(error, nullptr);
}

TEST(ColorMap, MissingMapOrArrayIsRejected) {
  const EncodeResult e = encode(makePixels(8, 8, 3), 8, 8, 3);
  Bytes jpeg = e.bytes;
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage image(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                     NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  uint16_t entries[1] = {0};
  NIFJPEGColorMap noGreen{1, entries, nullptr, entries};
  image.setColorMap(error, nullptr, 0);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  image.setColorMap(error, &noGreen, 0);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  NIFJPEGColorMap ok{1, entries, entries, entries};
  // The variable still holds the earlier failure, so the 0 expected here shows that accepting a
  // map clears it. One array may serve all three colours.
  image.setColorMap(error, &ok, 0);
  EXPECT_EQ(error, 0);
  image.closeImage(error, nullptr);
}

// ---------------------------------------------------------------------------------------------

// Writes a small JPEG with a comment and an APP5 marker through the codec directly.
void writeMarkerSource(const fs::path& path) {
  // ASSERT can be used here because the function returns nothing. It ends this helper but not the
  // calling test.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // libjpeg accepts extra markers only after compression has started and before the first scan
  // line, so the order of these calls is fixed.
  jpeg_start_compress(&c, TRUE);
  const char comment[] = "marker source comment";
  // The final zero of the string is left out, so the stored comment equals the text the test
  // compares with.
  jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), sizeof comment - 1);
  // Contains a zero byte in the middle, so a copy that treated the data as a string would lose the
  // end. The test checks the size and the last byte, 3.
  const JOCTET app5[] = {'A', 'P', 'P', '5', 0, 1, 2, 3};
  jpeg_write_marker(&c, JPEG_APP0 + 5, app5, sizeof app5);
  Bytes row(8 * 3, 128);
  JSAMPROW r = row.data();
  for (int y = 0; y < 8; ++y) jpeg_write_scanlines(&c, &r, 1);
  // Finishing writes the remaining data to the file, so it must come before fclose.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

TEST(Files, WriteAndReadBackWithMarkerCopy) {
  TempDir dir;
  writeMarkerSource(dir / "source.jpg");
  // A marker source that does not exist, or an empty path, is not an error: the image is written
  // without the extra markers.
  struct Case {
    std::string markerSource;
    bool copied;
  } cases[] = {{(dir / "source.jpg").string(), true}, {(dir / "missing.jpg").string(), false}, {"", false}};
  const uint32_t w = 40, h = 24;
  const Bytes pixels = makePixels(w, h, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markerSource);
    // The same path is used in each round, so creating has to replace the file of the round
    // before. Otherwise copied markers would turn up in the later cases.
    const fs::path out = dir / "out.jpg";
    int error = 0;
    NIFExifImageInfo info{w, h, 3, 1, 8};
    {
      NIFJPEGImage image(out.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0,
                         c.markerSource.c_str(), 0);
      ASSERT_EQ(error, 0);
      image.setJpegQuality(error, 100);
      Bytes input = pixels;
      NIFImageDesc d = describeRgb(input.data(), w, h);
      unsigned short next = 0;
      ASSERT_EQ(image.writeScanLines(error, &d, 10, &next, false), 10);
      EXPECT_EQ(next, 10);
      d.channels[0].firstSample += 10 * d.channels[0].lineStride;
      ASSERT_EQ(image.writeScanLines(error, &d, h - 10, &next, false), h - 10);
      EXPECT_EQ(next, h);
      image.closeImage(error, nullptr);
      ASSERT_EQ(error, 0);
    }
    const Bytes written = readFile(out);
    int comments = 0, app5 = 0;
    for (const Segment& s : segmentsOf(written)) {
      // 0xFE is a comment and 0xE5 the APP5 marker. Matching the content as well keeps comments
      // written by the codec itself out of the count.
      if (s.marker == 0xFE && std::string(s.payload.begin(), s.payload.end()) == "marker source comment") ++comments;
      if (s.marker == 0xE5 && s.payload.size() == 8 && s.payload[7] == 3) ++app5;
    }
    EXPECT_EQ(comments, c.copied ? 1 : 0);
    EXPECT_EQ(app5, c.copied ? 1 : 0);

    NIFExifImageInfo readInfo{};
    // The writer has gone out of scope by now, so this opens the finished file.
    NIFJPEGImage reader(out.c_str(), nullptr, 0, NIFExifFileModeRead, &readInfo, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(readInfo.width, w);
    EXPECT_EQ(readInfo.height, h);
    Bytes back(w * h * 3);
    NIFImageDesc d = describeRgb(back.data(), w, h);
    ASSERT_EQ(reader.readScanLines(error, &d, h, nullptr), h);
    EXPECT_LE(maxDifference(back, pixels), 8);
    reader.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
}

TEST(Files, CorpusMarkersAreCopiedIntoANewImage) {
  const std::string source = corpus("cameras/Multiple_ICC_segments.jpg");
  OV_REQUIRE_CORPUS(source);
  TempDir dir;
  const fs::path out = dir / "copy.jpg";
  int error = 0;
  NIFExifImageInfo info{16, 16, 3, 1, 8};
  {
    // The source lends only its markers. Size and pixels of the new image come from info and the
    // descriptor.
    NIFJPEGImage image(out.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0, source.c_str(), 0);
    ASSERT_EQ(error, 0);
    Bytes pixels = makePixels(16, 16, 3);
    NIFImageDesc d = describeRgb(pixels.data(), 16, 16);
    ASSERT_EQ(image.writeScanLines(error, &d, 16, nullptr, false), 16);
    image.closeImage(error, nullptr);
    ASSERT_EQ(error, 0);
  }
  int app2 = 0, app13 = 0, app1 = 0;
  for (const Segment& s : segmentsOf(readFile(out))) {
    // Each comparison adds 0 or 1, so the totals count the segments of each kind.
    app2 += s.marker == 0xE2;
    app13 += s.marker == 0xED;
    app1 += s.marker == 0xE1;
  }
  EXPECT_EQ(app2, 9);  // the nine parts of the colour profile
  EXPECT_EQ(app13, 1);
  EXPECT_EQ(app1, 2);  // EXIF and XMP
}

TEST(Files, FailedEncodingLeavesNoFileAndOpenErrorsAre19) {
  TempDir dir;
  const fs::path out = dir / "unfinished.jpg";
  int error = 0;
  NIFExifImageInfo info{16, 16, 3, 1, 8};
  {
    NIFJPEGImage image(out.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    Bytes pixels = makePixels(16, 16, 3);
    NIFImageDesc d = describeRgb(pixels.data(), 16, 16);
    ASSERT_EQ(image.writeScanLines(error, &d, 8, nullptr, false), 8);  // half the lines
    // Only 8 of 16 lines were given, so the image cannot be completed and closing reports the
    // failure. The partly written file is removed, as checked below.
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  }
  EXPECT_FALSE(fs::exists(out));

  // None of these can be opened: the first has neither a path nor a memory block, the others name
  // a directory that does not exist.
  struct Case {
    const char* path;
    char* block;
    NIFExifFileMode mode;
  } cases[] = {{nullptr, nullptr, NIFExifFileModeRead},
               {"/nonexistent/dir/x.jpg", nullptr, NIFExifFileModeRead},
               {"/nonexistent/dir/x.jpg", nullptr, NIFExifFileModeCreate},
               {"/nonexistent/dir/x.jpg", nullptr, NIFExifFileModeUpdate}};
  for (const Case& c : cases) {
    error = 0;
    NIFExifImageInfo any{8, 8, 3, 1, 8};
    NIFJPEGImage image(c.path, c.block, 0, c.mode, &any, error, 0, nullptr, 0);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL) << (c.path ? c.path : "(none)") << " mode " << c.mode;
    int closeError = 0;
    // An image whose constructor failed must still accept closeImage, and it reports no second
    // error there.
    image.closeImage(closeError, nullptr);
    EXPECT_EQ(closeError, 0);
  }
}

TEST(Modes, PlainImageOpenedForUpdateCannotEncodeAndStaysUnchanged) {
  TempDir dir;
  const fs::path path = dir / "update.jpg";
  const EncodeResult e = encode(makePixels(16, 16, 3), 16, 16, 3);
  ASSERT_EQ(e.error, 0);
  // The stream object is a temporary, so the file is flushed and closed at the end of this
  // statement, before the image opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(e.bytes.data()),
                                              static_cast<std::streamsize>(e.bytes.size()));
  int error = 0;
  NIFExifImageInfo info{};
  {
    NIFJPEGImage image(path.c_str(), nullptr, 0, NIFExifFileModeUpdate, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    Bytes pixels = makePixels(16, 16, 3);
    NIFImageDesc d = describeRgb(pixels.data(), 16, 16);
    EXPECT_EQ(image.writeScanLines(error, &d, 16, nullptr, false), 0);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
    // Cleared so that the check after closing sees the result of the close and not the refused
    // write.
    error = 0;
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
  // Compares every byte, so a rewrite with the same picture but different data would fail as well.
  EXPECT_EQ(readFile(path), e.bytes);
}

TEST(Modes, LinesBeyondTheImageAreRefusedAndTheImageKept) {
  TempDir dir;
  const fs::path out = dir / "complete.jpg";
  int error = 0;
  NIFExifImageInfo info{16, 8, 3, 1, 8};
  {
    NIFJPEGImage image(out.c_str(), nullptr, 0, NIFExifFileModeCreate, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    Bytes pixels = makePixels(16, 8, 3);
    NIFImageDesc d = describeRgb(pixels.data(), 16, 8);
    ASSERT_EQ(image.writeScanLines(error, &d, 8, nullptr, false), 8);
    // All 8 lines are in, so a ninth is refused. The refusal must not spoil the complete image,
    // which is then closed and decoded again.
    EXPECT_EQ(image.writeScanLines(error, &d, 1, nullptr, false), 0);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
    error = 0;
    image.closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
  const Decoded back = decodeRgb(readFile(out));
  EXPECT_EQ(back.error, 0);
  EXPECT_EQ(back.height, 8u);
}

// Writes a CMYK JPEG of one flat colour through the codec directly.
Bytes cmykJpeg(const unsigned char cmyk[4], bool adobeMarker) {
  // Starting from a null pointer and size zero makes jpeg_mem_dest allocate the buffer, which the
  // caller then has to free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  // Must follow jpeg_set_defaults, which switches the marker on for CMYK and would undo the
  // choice, and must come before compression starts.
  c.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  Bytes row(16 * 4);
  for (int x = 0; x < 16; ++x) std::copy(cmyk, cmyk + 4, &row[x * 4]);
  JSAMPROW r = row.data();
  for (int y = 0; y < 16; ++y) jpeg_write_scanlines(&c, &r, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Destroying the compressor does not release the output buffer. It is copied first and then
  // freed.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

TEST(Layouts, CmykImagesDecodeToRgb) {
  // With the Adobe marker the samples are stored inverted (0 is full ink).
  struct Case {
    // Inverted samples act as brightness: red is C * K / 255, so 255 and 128 give 128. Plain
    // samples are ink: red is (255 - C) * (255 - K) / 255, so C = 0 and K = 0 give 255.
    const char* name;
    unsigned char cmyk[4];
    bool adobe;
    unsigned char rgb[3];
  } cases[] = {{"inverted_red", {255, 0, 0, 255}, true, {255, 0, 0}},
               {"inverted_half_black", {255, 255, 255, 128}, true, {128, 128, 128}},
               {"plain_red", {0, 255, 255, 0}, false, {255, 0, 0}},
               {"plain_blue", {255, 255, 0, 0}, false, {0, 0, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = cmykJpeg(c.cmyk, c.adobe);
    // Reads with three and with four channels must give the same colours. The fourth byte is not
    // compared here.
    for (int channels : {3, 4}) {
      const Decoded d = channels == 3 ? decodeRgb(jpeg)
                                      : decode(jpeg, 4, {NIFChannelRed, NIFChannelGreen, NIFChannelBlue, NIFChannelAlpha}, {0, 1, 2, 3});
      ASSERT_EQ(d.error, 0);
      for (std::size_t i = 0; i < d.pixels.size(); i += static_cast<std::size_t>(channels)) {
        for (int b = 0; b < 3; ++b) ASSERT_NEAR(d.pixels[i + b], c.rgb[b], 3) << "channels " << channels;
      }
    }
    const Decoded bgr = decode(jpeg, 3, {NIFChannelBlue, NIFChannelGreen, NIFChannelRed}, {0, 1, 2});
    ASSERT_EQ(bgr.error, 0);
    // The colour is flat, so the first pixel is enough. Byte 0 now holds blue and byte 2 red.
    EXPECT_NEAR(bgr.pixels[0], c.rgb[2], 3);
    EXPECT_NEAR(bgr.pixels[2], c.rgb[0], 3);
  }
}

TEST(Modes, ReadImagesRefuseEncodingAndCreatedImagesRefuseDecoding) {
  const EncodeResult e = encode(makePixels(8, 8, 3), 8, 8, 3);
  Bytes jpeg = e.bytes;
  int error = 0;
  NIFExifImageInfo info{};
  NIFJPEGImage reader(nullptr, reinterpret_cast<char*>(jpeg.data()), jpeg.size(),
                      NIFExifFileModeRead, &info, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  reader.initIJGCompressor(error);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  Bytes pixels = makePixels(8, 8, 3);
  NIFImageDesc d = describeRgb(pixels.data(), 8, 8);
  EXPECT_EQ(reader.writeScanLines(error, &d, 8, nullptr, false), 0);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  // The error from the refused write is still set, so the 0 expected next shows that this query
  // clears it. The generated stream asks for no rotation.
  EXPECT_FALSE(reader.requiresRotation(error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(reader.getRotation(error), 0);
  reader.closeImage(error, nullptr);

  Bytes block(4096);
  NIFExifImageInfo newInfo{8, 8, 3, 1, 8};
  NIFJPEGImage writer(nullptr, reinterpret_cast<char*>(block.data()), block.size(),
                      NIFExifFileModeCreate, &newInfo, error, 0, nullptr, 0);
  ASSERT_EQ(error, 0);
  // A created image has nothing to decode, so zero lines come back along with the general error.
  EXPECT_EQ(writer.readScanLines(error, &d, 8, nullptr), 0);
  EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
  error = 0;
  writer.closeImage(error, nullptr);
}

TEST(Corpus, CameraAndNoExifFilesDecodeFully) {
  const std::vector<std::string> files = {"noexif/testorig.jpg", "noexif/testimgint.jpg",
                                          "cameras/exiv2-bug1026.jpg",  // progressive
                                          "cameras/exiv2-bug1231b.jpg",  // grayscale 1x1
                                          "cameras/Multiple_ICC_segments.jpg",  // CMYK
                                          "cameras/exiv2-canon-eos-20d.jpg"};
  OV_REQUIRE_CORPUS(corpus(files[0]));
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = corpus(name);
    int error = 0;
    NIFExifImageInfo info{};
    NIFJPEGImage image(path.c_str(), nullptr, 0, NIFExifFileModeRead, &info, error, 0, nullptr, 0);
    ASSERT_EQ(error, 0);
    // Width and height are multiplied as size_t, and the buffer gets a known fill value for the
    // check after reading.
    Bytes out(static_cast<std::size_t>(info.width) * info.height * 3, 0x11);
    NIFImageDesc d = describeRgb(out.data(), info.width, info.height);
    EXPECT_EQ(image.readScanLines(error, &d, static_cast<unsigned short>(info.height), nullptr),
              info.height);
    EXPECT_EQ(error, 0) << image.codecMessage();
    // Not every byte can keep the fill value of a real picture.
    EXPECT_NE(std::count(out.begin(), out.end(), 0x11), static_cast<long>(out.size()));
    image.closeImage(error, nullptr);
  }
}

}  // namespace
