// The FlashPix update paths on inputs the fuzzer found faults with (fuzz/image-regressions) and
// on every camera file of the corpus: opened for update, the audio deleted (with the screen nail,
// or new audio written), closed into another file. A success must leave a file that opens again
// with the audio as asked; a failure must leave no file; no file at all only when there was nothing
// to change. Every input must open for update: one that no longer does would test nothing, so it
// fails the test (the folder then needs another input that reaches the update paths).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "NIFExifImage.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

std::vector<char> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

enum class Edit { DeleteAudio, DeleteAudioAndScreenNail, WriteAudio };

void checkUpdate(const fs::path& source, Edit edit) {
  std::vector<char> block = readFile(source);
  const std::vector<char> original = block;
  ASSERT_EQ(NIFEXIF_IsExifFile(nullptr, block.data(), block.size()), 1)
      << "no longer taken for an EXIF file, so the update paths are not reached";
  const fs::path target = fs::temp_directory_path() /
                          ("flashpix_regression_" + std::to_string(::getpid()) + ".jpg");
  fs::remove(target);
  static const unsigned char audio[] = "audio written by the regression test";
  int error = 0;
  int closed = -1;
  bool wrote = false;
  bool hadAudio = false;
  bool hadScreenNail = false;
  {
    NIFExifImage image(nullptr, block.data(), block.size(), NIFExifFileModeUpdate, nullptr, error,
                       0, 0, 0, nullptr, 1, 0);
    ASSERT_EQ(error, 0) << "no longer opens for update, so the update paths are not reached";
    int probe = 0;
    hadAudio = image.doesAudioExist(probe) && probe == 0;
    hadScreenNail = image.doesScreenNailExist(probe) && probe == 0;
    image.deleteAudioStream(error);
    if (edit == Edit::DeleteAudioAndScreenNail) image.deleteScreenNail(error);
    if (edit == Edit::WriteAudio) {
      image.writeAudioStream(error, audio, sizeof audio);
      wrote = error == 0;
    }
    image.setRewriteTarget(target.c_str());
    image.closeImage(closed, nullptr);
  }
  EXPECT_EQ(block, original);  // the caller's block is never written
  if (closed != 0) {
    EXPECT_FALSE(fs::exists(target));
    return;
  }
  if (!fs::exists(target)) {  // nothing written: there must have been nothing to change
    EXPECT_FALSE(hadAudio) << "the audio was to be deleted, yet no file was written";
    if (edit == Edit::DeleteAudioAndScreenNail) {
      EXPECT_FALSE(hadScreenNail) << "the screen nail was to be deleted, yet no file was written";
    }
    EXPECT_FALSE(wrote) << "audio was written, yet no file was written";
    return;
  }
  NIFExifImage again(target.c_str(), nullptr, 0, NIFExifFileModeRead, nullptr, error, 0, 0, 0,
                     nullptr, 1, 0);
  ASSERT_EQ(error, 0);
  const bool present = again.doesAudioExist(error);
  if (edit == Edit::WriteAudio && wrote) {
    EXPECT_TRUE(present);
    unsigned char back[sizeof audio + 1] = {};
    EXPECT_EQ(again.readAudioStream(error, back, sizeof back), sizeof audio);
    EXPECT_EQ(std::memcmp(back, audio, sizeof audio), 0);
  } else if (edit != Edit::WriteAudio) {
    EXPECT_FALSE(present);
  }
  if (edit == Edit::DeleteAudioAndScreenNail) {
    EXPECT_FALSE(again.doesScreenNailExist(error));
  }
  again.closeImage(error, nullptr);
  fs::remove(target);
}

// Findings of the decoder rather than of the FlashPix data: plain JPEGs whose frame header claims
// far more than their bytes hold. They must still open, and a turn of them must be refused with
// nothing written; they are not EXIF files, so the update paths do not apply.
const std::set<std::string> kDecoderFindings = {"header-only-frame-far-larger-than-its-bytes.jpg"};

void checkDecoderFinding(const fs::path& source) {
  NIFExifImageHandle handle;
  NIFExifFileType type = NIFExifFileTypeJPEG;
  NIFExifImageInfo info;
  ASSERT_EQ(NIFEXIF_OpenByFileName(source.c_str(), &type, &info, NIFOpenModeReadOnly, &handle), 0);
  const fs::path target = fs::temp_directory_path() /
                          ("decoder_regression_" + std::to_string(::getpid()) + ".jpg");
  EXPECT_EQ(NIFEXIF_RotateToFile(&handle, 1, target.c_str(), 1, nullptr), 19);
  NIFEXIF_Close(&handle, nullptr);
  EXPECT_FALSE(fs::exists(target)) << "a copy was written of a frame the file cannot hold";
}

void checkFolder(const fs::path& folder, const std::set<std::string>& decoderFindings = {}) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (decoderFindings.count(entry.path().filename().string()) != 0) {
      SCOPED_TRACE(entry.path().string());
      checkDecoderFinding(entry.path());
      continue;
    }
    for (Edit edit : {Edit::DeleteAudio, Edit::DeleteAudioAndScreenNail, Edit::WriteAudio}) {
      SCOPED_TRACE(entry.path().string() + " edit " + std::to_string(static_cast<int>(edit)));
      checkUpdate(entry.path(), edit);
    }
  }
}

}  // namespace

TEST(FlashPixRegression, FuzzerFindings) {
  checkFolder(fs::path(OV_SOURCE_DIR) / "fuzz" / "image-regressions", kDecoderFindings);
}

TEST(FlashPixRegression, CameraFiles) {
  const fs::path cameras = ovtest::corpusPath("cameras");
  OV_REQUIRE_CORPUS(cameras);
  checkFolder(cameras);
}
