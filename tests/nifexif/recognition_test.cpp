/*
 * Checks how a JPEG is recognised as EXIF, using small files assembled byte by byte from segments.
 * Each case goes through NIFEXIF_IsExifFile twice, once as a file on disk and once as a memory
 * block, and both must agree; NIF_IsExifFile has to give the matching status code. Further tests
 * cover the shortest input that is accepted, missing arguments and files, and the texts of the
 * error codes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nifexif.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The length field is big-endian and counts its own two bytes but not the marker: the 14-byte EXIF
// payload gives a length of 16 and a segment of 18 bytes.
Bytes segment(unsigned char marker, const std::string& payload) {
  const std::size_t len = payload.size() + 2;
  Bytes s(len + 2);
  s[0] = 0xFF;
  s[1] = marker;
  s[2] = static_cast<unsigned char>(len >> 8);
  s[3] = static_cast<unsigned char>(len);
  for (std::size_t i = 0; i < payload.size(); ++i) s[4 + i] = static_cast<unsigned char>(payload[i]);
  return s;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSoi = {0xFF, 0xD8};
// The explicit lengths here and below are needed because the payloads contain zero bytes, at which
// a plain C string would end.
const std::string kExifPayload = std::string("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
const std::string kXmp = std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41);
const std::string kIcc = std::string("ICC_PROFILE\0\x01\x01", 14);
const std::string kJfifPayload = std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nifexif-recog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& b) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller hands the path to the library.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::streamsize>(b.size()));
    return p.string();
  }
  std::filesystem::path dir_;
};

struct Case {
  const char* name;
  Bytes bytes;
  int expected;  // NIFEXIF_IsExifFile's answer
};

std::vector<Case> cases() {
  const Bytes exif = segment(0xE1, kExifPayload);
  const Bytes jfif = segment(0xE0, kJfifPayload);
  Bytes brokenTiff = segment(0xE1, std::string("Exif\0\0XX\0\0", 10));
  // The search steps over other segments and fill bytes but ends at a frame header, a start of
  // scan or a length of zero, so EXIF data behind those does not count. Only the identifier
  // decides: a broken TIFF header still gives 1. The oversized APP0 claims 0xFFF0 bytes with only
  // 8 following.
  return {
      {"EXIF APP1 first", join({kSoi, exif}), 1},
      {"JFIF APP0 then EXIF APP1", join({kSoi, jfif, exif}), 1},
      {"EXIF APP1 with a broken TIFF header still looks EXIF", join({kSoi, brokenTiff}), 1},
      {"EXIF APP1 after two other segments", join({kSoi, jfif, segment(0xDB, "qqqq"), exif}), 1},
      {"EXIF APP1 after an ICC APP2", join({kSoi, jfif, segment(0xE2, kIcc), exif}), 1},
      {"EXIF APP1 after a comment", join({kSoi, segment(0xFE, "made by hand"), exif}), 1},
      {"EXIF APP1 after an XMP APP1", join({kSoi, segment(0xE1, kXmp), exif}), 1},
      {"EXIF APP1 after fill bytes", join({kSoi, Bytes{0xFF, 0xFF}, exif}), 1},
      {"XMP APP1 only", join({kSoi, jfif, segment(0xE1, kXmp)}), 0},
      {"EXIF APP1 after the frame header", join({kSoi, segment(0xC0, "frame"), exif}), 0},
      {"EXIF APP1 after the start of scan", join({kSoi, segment(0xDA, "scan"), exif}), 0},
      {"zero segment length before EXIF", join({kSoi, Bytes{0xFF, 0xFE, 0, 0}, exif}), 0},
      {"APP1 that is not EXIF", join({kSoi, segment(0xE1, std::string("http\0\0abcd", 10))}), 0},
      {"APP0 followed by a short tail", join({kSoi, jfif, Bytes{0xFF, 0xE1, 0, 8}}), 0},
      {"APP0 length pointing past the end",
       join({kSoi, Bytes{0xFF, 0xE0, 0xFF, 0xF0}, Bytes(8, 0)}), 0},
      {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, 0},
      {"eleven bytes", Bytes(exif.begin(), exif.begin() + 9), 0},
      {"empty", Bytes{}, 0},
  };
}

}  // namespace

using Recognition = TempDir;

TEST_F(Recognition, FilesAndBlocksGiveTheSameAnswer) {
  int i = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = write("f" + std::to_string(i++), c.bytes);
    EXPECT_EQ(NIFEXIF_IsExifFile(path.c_str(), nullptr, 0), c.expected);
    EXPECT_EQ(NIF_IsExifFile(path.c_str()), c.expected == 1 ? NIFEXIF_OK : NIFEXIF_ERR_GENERAL);
    // an exactly sized heap copy: reading past it would be caught by the sanitizer build
    std::vector<char> block(c.bytes.begin(), c.bytes.end());
    // An empty vector may return a null pointer, and with no path either that would be the
    // missing-argument error, not the answer 0 expected here.
    const char* data = block.empty() ? "" : block.data();  // size 0, but not null
    EXPECT_EQ(NIFEXIF_IsExifFile(nullptr, data, block.size()), c.expected);
  }
}

TEST_F(Recognition, ElevenByteFileIsNotExif) {
  const Bytes exif = join({kSoi, segment(0xE1, kExifPayload)});
  const std::string path = write("short", Bytes(exif.begin(), exif.begin() + 11));
  EXPECT_EQ(NIFEXIF_IsExifFile(path.c_str(), nullptr, 0), 0);
  // Twelve bytes are the start marker (2), the APP1 marker and length (4) and the six-byte
  // identifier. That is enough, although the length field of 16 reaches past the end; at eleven
  // the identifier's last zero is missing.
  const std::string full = write("full", Bytes(exif.begin(), exif.begin() + 12));
  EXPECT_EQ(NIFEXIF_IsExifFile(full.c_str(), nullptr, 0), 1);
}

TEST_F(Recognition, MissingArgumentsAndFiles) {
  EXPECT_EQ(NIFEXIF_IsExifFile(nullptr, nullptr, 0), NIFEXIF_ERR_GENERAL);
  const std::string missing = (dir_ / "does-not-exist.jpg").string();
  // A file that cannot be found is simply "not EXIF" here, while NIF_IsExifFile reports it as an
  // error.
  EXPECT_EQ(NIFEXIF_IsExifFile(missing.c_str(), nullptr, 0), 0);
  EXPECT_EQ(NIF_IsExifFile(missing.c_str()), NIFEXIF_ERR_GENERAL);
  EXPECT_EQ(NIF_IsExifFile(nullptr), NIFEXIF_ERR_GENERAL);
}

TEST(ErrorMessages, EveryCodeHasItsOwnText) {
  const int codes[] = {0,  2,  3,  7,  19, 26, 70, 4000, 4001, 4002, 4004,
                       -2, -3, -4, -5, -6, -7, -9, -14};
  std::vector<std::string> seen;
  for (int code : codes) {
    const std::string text = NIFEXIF_ErrorMessage(code);
    // 12345 is not among the listed codes, so its text serves as the fallback: a listed code
    // without a message of its own would match it.
    EXPECT_NE(text, NIFEXIF_ErrorMessage(12345)) << code;
    for (const std::string& s : seen) EXPECT_NE(s, text) << code;
    seen.push_back(text);
  }
}
