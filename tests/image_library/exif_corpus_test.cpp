// The EXIF image and the TIFF reader over the shared corpus: every camera file opens with the
// geometry, byte order, orientation, thumbnail and GPS presence recorded in facts.tsv; the
// orientation examples read as their names say; files without EXIF are refused; every malformed
// file either fails to open or reads consistently, from a file and from memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NIFExifImage.h"
#include "NIFTiffExif.h"
#include "support/Corpus.h"

namespace {

namespace fs = std::filesystem;

// The folders the tests read and facts.tsv sit under this root, and the keys in facts.tsv are
// paths relative to it, written with a forward slash as in "cameras/name.jpg".
const fs::path kCorpus = OV_CORPUS_DIR;

// Lists the regular files directly inside one corpus folder, without descending into nested ones.
// A missing folder gives an empty list instead of the exception directory_iterator would throw, so
// a test still gets to its OV_REQUIRE_CORPUS check and its own assertion that the list is not
// empty.
std::vector<fs::path> filesIn(const char* folder) {
  std::vector<fs::path> out;
  const fs::path dir = kCorpus / folder;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // Directory iteration has no fixed order. Sorting makes runs repeatable and settles which file
  // files.front() picks in the read-only test.
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes untranslated, which the before-and-after comparison and the
// in-memory opens rely on. A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// facts.tsv: one row per corpus file (relative path), columns by header name.
std::map<std::string, std::map<std::string, std::string>> loadFacts() {
  // The outer key is the first column and the inner key the header name. If facts.tsv cannot be
  // read the map stays empty, and the lookups in the tests then fail instead of passing unnoticed.
  std::map<std::string, std::map<std::string, std::string>> facts;
  std::ifstream in(kCorpus / "facts.tsv");
  std::string line;
  std::vector<std::string> header;
  // An empty field between two tabs is kept, but one after a last tab is dropped: "a\t\tb" gives
  // three fields, "a\t" gives one.
  auto split = [](const std::string& s) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(s);
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    return fields;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line)) {
    const auto fields = split(line);
    if (fields.empty()) continue;
    auto& row = facts[fields[0]];
    // Stops at the shorter of header and row. A column that a short row lacks gets no key at all,
    // so row.at() on it throws.
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
  }
  return facts;
}

// Every entry carries what its type keeps and a count inside the limit, recursively.
void expectConsistent(const ExifTagList& list, int depth = 0) {
  // Bounds the recursion should sub-lists nest too deeply. A fatal assertion in a helper returns
  // from this call alone, so the caller goes on with its next entry.
  ASSERT_LT(depth, 16);
  int32_t seen = 0;
  for (const ExifTagEntry* e = list.getFirstTagEntry(); e != nullptr; e = list.getNextTagEntry(e)) {
    ++seen;
    EXPECT_GE(e->count, 1u);
    EXPECT_LE(e->count, kExifMaxEntryCount);
    // An entry of a known type read from the data carries its values; others carry none.
    EXPECT_EQ(static_cast<bool>(e->value), ExifTypeValueSize(e->type) != 0) << e->tag;
    EXPECT_EQ(static_cast<bool>(e->rationals), ExifTypeIsRational(e->type)) << e->tag;
    if (e->subList) expectConsistent(*e->subList, depth + 1);
  }
  // The stored count must agree with the entries met while walking the list. Entries of a sub-list
  // are not added here; the recursive call compares them with the sub-list's own count.
  EXPECT_EQ(seen, list.count);
}

// Opens for reading from the buffer when one is given, otherwise from the path; the constructor
// gets one source and null for the other. The outcome comes back through error, and an object is
// returned even when the open failed, so callers look at error before they use the image.
std::unique_ptr<NIFExifImage> openImage(const fs::path& path, std::vector<unsigned char>* memory,
                                        NIFExifImageInfo& info, int& error) {
  if (memory != nullptr) {
    return std::make_unique<NIFExifImage>(nullptr, reinterpret_cast<char*>(memory->data()),
                                          memory->size(), NIFExifFileModeRead, &info, error, 0, 0,
                                          0, nullptr, 1, 0);
  }
  return std::make_unique<NIFExifImage>(path.c_str(), nullptr, 0, NIFExifFileModeRead, &info,
                                        error, 0, 0, 0, nullptr, 1, 0);
}

TEST(ExifCorpusTest, CameraFilesMatchTheirFacts) {
  const auto files = filesIn("cameras");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  const auto facts = loadFacts();
  for (const fs::path& path : files) {
    const std::string key = "cameras/" + path.filename().string();
    SCOPED_TRACE(key);
    // Checked before facts.at(), which would throw on an unknown key without saying that the row
    // is what is missing.
    ASSERT_TRUE(facts.count(key)) << "no facts row";
    const auto& row = facts.at(key);
    std::vector<unsigned char> bytes = slurp(path);
    for (bool fromMemory : {false, true}) {
      NIFExifImageInfo info;
      // The start value -1 makes the assertion fail if the open leaves the status unwritten.
      int error = -1;
      auto image = openImage(path, fromMemory ? &bytes : nullptr, info, error);
      ASSERT_EQ(error, 0) << "memory " << fromMemory;
      EXPECT_EQ(std::to_string(info.width), row.at("width"));
      EXPECT_EQ(std::to_string(info.height), row.at("height"));
      EXPECT_EQ(std::to_string(info.numComponents), row.at("color_components"));
      // "II" is the TIFF mark for little-endian data, "MM" for big-endian.
      EXPECT_EQ(image->fileLittleEndian != 0, row.at("byte_order") == "II");
      EXPECT_EQ(image->hasThumbnail(), row.at("ifd1") == "1");
      EXPECT_EQ(image->segments.gpsIFDOffset != 0, row.at("gps_ifd") == "1");
      // A "-" in the facts means the file has no orientation tag. The expected rotation is then 1,
      // the upright default, so the test also covers that fallback.
      const std::string orientation = row.at("orientation") == "-" ? "1" : row.at("orientation");
      int rotationError = -1;
      EXPECT_EQ(std::to_string(image->getRotation(rotationError)), orientation);
      ExifTagList tags;
      image->getTagList(error, &tags);
      EXPECT_EQ(error, 0);
      EXPECT_GT(tags.count, 0);
      expectConsistent(tags);
      // Make and model, where the facts name them, are IFD0's ASCII tags 271 and 272.
      for (auto [tag, column] : {std::pair<uint16_t, const char*>{271, "make"}, {272, "model"}}) {
        if (row.at(column).empty()) continue;
        const ExifTagEntry* e = tags.findTagEntry(tag, ExifTagLocationIFD0);
        ASSERT_NE(e, nullptr) << column;
        // The count of an ASCII tag takes in its terminating NUL and any padding. The text is cut
        // at the first NUL (with none, find() gives npos and the whole text stays), then trailing
        // spaces are dropped, so "ABC  \0\0" compares as "ABC".
        std::string text(reinterpret_cast<const char*>(e->value.get()), e->count);
        text = text.substr(0, text.find('\0'));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        EXPECT_EQ(text, row.at(column));
      }
      int closeError = -1;
      image->closeImage(closeError, nullptr);
      EXPECT_EQ(closeError, 0);
    }
  }
}

TEST(ExifCorpusTest, OrientationExamplesReadAsTheirNames) {
  const auto files = filesIn("orientation");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  for (const fs::path& path : files) {
    const std::string stem = path.stem().string();  // e.g. Landscape_6
    // For Landscape_6 rfind finds the underscore at index 9, and the text from index 10, "6",
    // becomes the expected value. A file added to this folder must end its stem in an underscore
    // and a number, or stoi may throw.
    const int expected = std::stoi(stem.substr(stem.rfind('_') + 1));
    std::vector<unsigned char> bytes = slurp(path);
    for (bool fromMemory : {false, true}) {
      NIFExifImageInfo info;
      int error = -1;
      auto image = openImage(path, fromMemory ? &bytes : nullptr, info, error);
      ASSERT_EQ(error, 0) << stem;
      int rotationError = -1;
      EXPECT_EQ(image->getRotation(rotationError), expected) << stem << " memory " << fromMemory;
    }
  }
}

TEST(ExifCorpusTest, FilesWithoutExifAreRefused) {
  const auto files = filesIn("noexif");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  for (const fs::path& path : files) {
    NIFExifImageInfo info;
    int error = -1;
    auto image = openImage(path, nullptr, info, error);
    EXPECT_EQ(error, NIFEXIF_ERR_GENERAL) << path;
  }
}

TEST(ExifCorpusTest, ReadOnlyOpenAndCloseLeaveTheFileUnchanged) {
  const auto files = filesIn("cameras");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  // Works on a copy so that a failure cannot alter the corpus. The process id keeps test processes
  // running side by side from sharing one file.
  const fs::path copy = fs::temp_directory_path() / ("exif_corpus_copy_" + std::to_string(::getpid()) + ".jpg");
  fs::copy_file(files.front(), copy, fs::copy_options::overwrite_existing);
  const auto before = slurp(copy);
  {
    // The inner scope destroys the image before the bytes are compared, so a write made by the
    // destructor would show up as well as one made by closeImage.
    NIFExifImageInfo info;
    int error = -1;
    auto image = openImage(copy, nullptr, info, error);
    ASSERT_EQ(error, 0);
    ExifTagList tags;
    image->getTagList(error, &tags);
    image->closeImage(error, nullptr);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(slurp(copy), before);
  fs::remove(copy);
}

TEST(ExifCorpusTest, MalformedFilesFailOrReadConsistently) {
  const auto files = filesIn("malformed");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  // Counts opens from both sources, so one readable file can add two. The check at the end keeps
  // the test from passing merely because everything was refused.
  int opened = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::vector<unsigned char> bytes = slurp(path);
    for (bool fromMemory : {false, true}) {
      NIFExifImageInfo info;
      int error = -1;
      auto image = openImage(path, fromMemory ? &bytes : nullptr, info, error);
      if (error != 0) {
        EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
        continue;
      }
      ++opened;
      ExifTagList tags;
      image->getTagList(error, &tags);
      expectConsistent(tags);
      int rotationError = -1;
      image->getRotation(rotationError);
      EXPECT_EQ(rotationError, 0);
      // Asks for the orientation tag, 274, in locations 0 to 6. On damaged data a value, a missing
      // tag or a general error are all acceptable; other codes are not.
      for (int location = 0; location <= 6; ++location) {
        ExifTagEntry entry;
        image->getGenericTag(error, static_cast<ExifTagLocation>(location), 274, &entry);
        EXPECT_TRUE(error == 0 || error == NIFEXIF_ERR_TAG_NOT_FOUND || error == NIFEXIF_ERR_GENERAL);
      }
    }
    // Every file also goes through the TIFF reader.
    bool hasExif = false;
    int error = -1;
    NIFTiffExif tiff(path.c_str(), hasExif, error);
    if (error == 0) {
      ExifTagList tags;
      tiff.getTagList(error, &tags);
      EXPECT_EQ(error, 0);
      expectConsistent(tags);
    } else {
      EXPECT_EQ(error, NIFEXIF_ERR_GENERAL);
    }
  }
  // Some of the damaged files still carry readable EXIF.
  EXPECT_GT(opened, 0);
}

TEST(ExifCorpusTest, TiffFilesReadTheirDirectories) {
  const auto files = filesIn("tiff");
  OV_REQUIRE_CORPUS(kCorpus);
  ASSERT_FALSE(files.empty()) << "no files in the corpus folder";
  const auto facts = loadFacts();
  for (const fs::path& path : files) {
    const std::string key = "tiff/" + path.filename().string();
    SCOPED_TRACE(key);
    const auto& row = facts.at(key);
    bool hasExif = false;
    int error = -1;
    NIFTiffExif tiff(path.c_str(), hasExif, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(tiff.fileLittleEndian != 0, row.at("byte_order") == "II");
    ExifTagList first;
    tiff.getTagList(error, &first);
    ASSERT_EQ(error, 0);
    expectConsistent(first);
    // A TIFF without the tag counts as orientation 1, matching the "-" in the facts.
    const ExifTagEntry* orientation = first.findTagEntry(274, ExifTagLocationIFD0);
    const std::string expected = row.at("orientation") == "-" ? "1" : row.at("orientation");
    EXPECT_EQ(std::to_string(orientation ? orientation->integerAt(0) : 1), expected);
    const ExifTagEntry* width = first.findTagEntry(256, ExifTagLocationIFD0);
    ASSERT_NE(width, nullptr);
    // Tag 34665 is the pointer from IFD0 to the Exif IFD, so hasExif must be true exactly when
    // that pointer is present.
    EXPECT_EQ(hasExif, first.findTagEntry(34665, ExifTagLocationIFD0) != nullptr);
    if (hasExif) {
      bool anyExif = false;
      // Entries of all directories share one list and differ by location, so a followed pointer
      // shows as at least one entry located in the Exif IFD.
      for (const ExifTagEntry* e = first.getFirstTagEntry(); e != nullptr; e = first.getNextTagEntry(e)) {
        anyExif = anyExif || e->location == ExifTagLocationExif;
      }
      EXPECT_TRUE(anyExif);
    }
    // A second gathering gives the same tags from the lists already read, after the file is
    // closed.
    tiff.closeImage(error);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(tiff.isOpen());
    ExifTagList second;
    tiff.getTagList(error, &second);
    EXPECT_EQ(second.count, first.count);
  }
}

}  // namespace
