/*
 * Tests the text that the `info` and `tags` commands print, and what five commands report when an
 * input cannot be used. The output tests call runInfo or runTags in the test process with string
 * streams, then split the captured text with keyValues or lines before comparing. The table of bad
 * inputs instead starts the built program through RunTool.h, because it needs real exit statuses
 * and, for one case, a child without root rights. Inputs are corpus pictures or small files
 * written to the temporary folder, where the process id in the name keeps parallel runs apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "Commands.h"
#include "RunTool.h"
#include "nifexif.h"
#include "support/Corpus.h"

namespace fs = std::filesystem;

namespace {

fs::path corpus(const std::string& rel) { return fs::path(OV_CORPUS_DIR) / rel; }

// Splits `info` output at the first ": " of each line, so a value may itself contain that
// separator. A repeated key collects its values in printed order, which is how the flashpix_entry
// lines end up in one vector. A line without the separator fails the test but does not stop the
// parsing.
std::map<std::string, std::vector<std::string>> keyValues(const std::string& text) {
  std::map<std::string, std::vector<std::string>> kv;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a key: value line: " << line;
      continue;
    }
    kv[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return kv;
}

// Empty lines are kept as empty strings; a final newline adds no extra element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(NifexifInfo, DescribesEachKindOfFile) {
  OV_REQUIRE_CORPUS(corpus(""));
  // `expected` lists only the values worth pinning for a file; the loop below separately asks that
  // the six basic keys are present for every file.
  struct Case {
    std::string file;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"cameras/exiv2-canon-eos-20d.jpg",
       {{"type", "exif"}, {"width", "150"}, {"height", "91"}, {"components", "3"},
        {"orientation", "1"}, {"thumbnail", "jpeg"}, {"flashpix_entries", "0"}}},
      {"orientation/Portrait_6.jpg",
       {{"type", "exif"}, {"width", "1800"}, {"height", "1200"}, {"orientation", "6"},
        {"thumbnail", "none"}}},
      {"cameras/exiv2-nikon-d70.jpg", {{"type", "exif"}, {"orientation", "6"}}},
      {"noexif/testorig.jpg",
       {{"type", "jpeg"}, {"width", "227"}, {"height", "149"}, {"components", "3"},
        {"orientation", "0"}, {"thumbnail", "none"}}},
      {"tiff/mini9.tif", {{"type", "tiff"}, {"width", "9"}, {"height", "9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ostringstream out, err;
    // A failed ASSERT returns from the whole test, so later cases are not run after a file that
    // cannot be read.
    ASSERT_EQ(runInfo(corpus(c.file).string(), out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    const auto kv = keyValues(out.str());
    for (const char* key : {"type", "width", "height", "components", "orientation", "thumbnail"}) {
      EXPECT_EQ(kv.count(key), 1u) << key;
    }
    for (const auto& [key, value] : c.expected) {
      // Presence is asserted first because at() throws on a missing key.
      ASSERT_EQ(kv.count(key), 1u) << key;
      EXPECT_EQ(kv.at(key).front(), value) << key;
    }
  }
}

TEST(NifexifInfo, ListsFlashPixEntries) {
  const fs::path file = corpus("cameras/Minolta_DiMAGE_EX.jpg");
  OV_REQUIRE_CORPUS(file);
  std::ostringstream out, err;
  ASSERT_EQ(runInfo(file.string(), out, err), 0) << err.str();
  const auto kv = keyValues(out.str());
  ASSERT_EQ(kv.count("flashpix_entries"), 1u);
  const int n = std::stoi(kv.at("flashpix_entries").front());
  EXPECT_GT(n, 0);
  ASSERT_EQ(kv.count("flashpix_entry"), 1u);
  // The announced count must match the number of entry lines that follow it.
  EXPECT_EQ(static_cast<int>(kv.at("flashpix_entry").size()), n);
  bool extensionList = false;
  for (const std::string& e : kv.at("flashpix_entry")) {
    // The doubled backslash makes this the four printed characters \x05, not the control byte: the
    // command escapes such bytes in names.
    extensionList = extensionList || e.find("\\x05Extension List") != std::string::npos;
  }
  EXPECT_TRUE(extensionList) << out.str();
}

// The FlashPix lines of `info` in full, on a file made here: storages without a size, names with
// quotes, backslashes, control bytes and a character whose low byte is 0 escaped byte for byte.
TEST(NifexifInfo, PrintsEachFlashPixEntryExactly) {
  using Bytes = std::string;
  // Appends the low 16 bits of v, high byte first: 0x0011 becomes 00 11. Higher bits are cut off
  // by the casts.
  auto be16 = [](Bytes& b, uint32_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  };
  // Builds one JPEG segment. The length field counts its own two bytes but not the marker, so the
  // 15-byte `sof` payload below gets the length 17.
  auto segment = [&](unsigned char marker, const Bytes& payload) {
    Bytes s = {'\xff', static_cast<char>(marker)};
    be16(s, static_cast<uint32_t>(payload.size() + 2));
    return s + payload;
  };
  struct Entry {
    std::u16string name;
    uint32_t size;  // 0xFFFFFFFF: a storage
  };
  // The names start with a slash that the expected output does not show. The third one mixes a
  // quote, a backslash, U+0100 (low byte 0) and U+00E9, so each escaping rule is met once.
  const Entry entries[] = {{u"/\u0005Extension List", 8},
                           {u"/Audio_bd0100609719a180", 0xFFFFFFFF},
                           {u"/Say \"hi\" \\ a\u0100b\u00e9", 40}};
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end. The other binary literals here pass theirs for the same reason.
  Bytes list = Bytes("FPXR\0\0\1", 7);
  be16(list, static_cast<uint32_t>(std::size(entries)));
  for (const Entry& e : entries) {
    // The 32-bit size goes out as two halves, high half first; 40 becomes 00 00 00 28.
    be16(list, e.size >> 16);
    be16(list, e.size & 0xFFFF);
    list.push_back('\0');
    // Names are stored as 16-bit units with the low byte first, unlike the sizes. U+0100 is thus
    // written as 00 01, and a reader that took a single zero byte for the end would cut the name
    // after "a".
    for (char16_t c : e.name) {
      list.push_back(static_cast<char>(c & 0xFF));
      list.push_back(static_cast<char>(c >> 8));
    }
    // The terminator is a whole 16-bit zero unit.
    list.append(2, '\0');
    // Only a storage carries 16 more bytes after its name. A reader that did not skip them would
    // misread the third entry, which follows the storage.
    if (e.size == 0xFFFFFFFF) list.append(16, '\x40');
  }
  // IFD0 holds one entry: Orientation 1.
  const Bytes tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 26);
  const Bytes sof("\x08\0\x10\0\x10\x03\x01\x11\0\x02\x11\x01\x03\x11\x01", 15);
  const Bytes file = Bytes("\xff\xd8", 2) + segment(0xE1, Bytes("Exif\0\0", 6) + tiff) +
                     segment(0xE2, list) + segment(0xC0, sof) + Bytes("\xff\xd9", 2);

  const fs::path path =
      fs::temp_directory_path() / ("nifexif-flashpix-" + std::to_string(::getpid()) + ".jpg");
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before runInfo opens it.
  std::ofstream(path, std::ios::binary) << file;
  std::ostringstream out, err;
  const int rc = runInfo(path.string(), out, err);
  // Removed before the first assertion, so a failure leaves no file behind.
  fs::remove(path);
  ASSERT_EQ(rc, 0) << err.str();
  EXPECT_EQ(out.str(),
            "type: exif\nwidth: 16\nheight: 16\ncomponents: 3\norientation: 1\nthumbnail: none\n"
            "flashpix_entries: 3\n"
            "flashpix_entry: 0 stream \"\\x05Extension List\" 8 bytes\n"
            "flashpix_entry: 1 storage \"Audio_bd0100609719a180\"\n"
            "flashpix_entry: 2 stream \"Say \\x22hi\\x22 \\x5c a\\x00b\\xe9\" 40 bytes\n");
}

TEST(NifexifTags, PrintsTabSeparatedLinesForJpegAndTiff) {
  OV_REQUIRE_CORPUS(corpus(""));
  struct Case {
    std::string file;
    std::vector<std::string> mustContain;
  };
  const Case cases[] = {
      {"cameras/exiv2-canon-eos-20d.jpg",
       {"IFD0\t0x010f\tASCII\t6\t\"Canon\"", "EXIF\t0x829d\tRATIONAL\t1\t56/10",
        "EXIF\t0x9204\tSRATIONAL\t1\t0/2", "EXIF\t0x9000\tUNDEFINED\t4\t30323231",
        "INTEROP\t0x0001\tASCII\t4\t\"R98\"", "IFD1\t0x0201\tLONG\t1\t9716"}},
      {"tiff/mini9.tif", {"IFD0\t0x0100\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ostringstream out, err;
    ASSERT_EQ(runTags(corpus(c.file).string(), out, err), 0) << err.str();
    const std::vector<std::string> got = lines(out.str());
    ASSERT_FALSE(got.empty());
    for (const std::string& l : got) {
      // Four tabs separate five fields: location, tag, type, count and value.
      EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 4) << l;
    }
    for (const std::string& want : c.mustContain) {
      bool found = false;
      // rfind with position 0 matches only at the start of the line, so an expected string may
      // stop early, as the mini9.tif one does before the type.
      for (const std::string& l : got) found = found || l.rfind(want, 0) == 0;
      EXPECT_TRUE(found) << want;
    }
  }
  // a JPEG without EXIF has no tags to print
  std::ostringstream out, err;
  OV_REQUIRE_CORPUS(corpus("noexif/testorig.jpg"));
  EXPECT_EQ(runTags(corpus("noexif/testorig.jpg").string(), out, err), 0);
  EXPECT_EQ(out.str(), "");
}

// What every command says about an input it cannot use: one line on standard error naming the
// file, status 1, nothing on standard output and nothing left in the folder. The system's reason
// for paths that cannot be read, the header check for files of another kind, the library's code
// and meaning when it fails on the contents.
TEST(NifexifErrors, EachCommandNamesTheFileAndTheReason) {
  const fs::path camera = ovtest::corpusPath("cameras/exiv2-canon-eos-20d.jpg");
  OV_REQUIRE_CORPUS(camera);
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-commands-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A directory with a picture's name: it exists, but its contents cannot be read as a file.
  fs::create_directories(dir / "folder.jpg");
  std::ofstream(dir / "text.jpg") << std::string(500, 'x');
  // a TIFF header whose first directory lies far outside the file
  std::ofstream(dir / "bad.tif", std::ios::binary) << std::string("II*\0\xff\xff\xff\x00", 8);
  // the 64-bit TIFF variant
  std::ofstream(dir / "big.tif", std::ios::binary) << std::string("MM\0+\0\x08\0\0", 8);
  // cut inside the EXIF segment
  std::ofstream(dir / "cut.jpg", std::ios::binary) << ovtest::readFileBytes(camera).substr(0, 300);
  // A complete, readable picture, so that the missing permissions are the only reason left to
  // refuse it.
  std::ofstream(dir / "locked.jpg", std::ios::binary) << ovtest::readFileBytes(camera);
  fs::permissions(dir / "locked.jpg", fs::perms::none);
  // Taken once all inputs exist; every run must leave exactly these names.
  const std::set<std::string> before = ovtest::namesIn(dir);

  // The meaning comes from the library itself, so the expected text follows its wording; only the
  // number is fixed here.
  const std::string library19 =
      fmt::format("error 19: {}", NIFEXIF_ErrorMessage(NIFEXIF_ERR_GENERAL));
  // The order matters: position i here selects reasons[i] in each case.
  const std::vector<std::string> commands = {"info", "tags", "rotate", "thumbnail", "convert"};
  struct Case {
    std::string file;
    bool unprivileged;
    // the reason after "nifexif: PATH: ", per command in the order above; a leading '~' asks
    // only that the reason contain the rest (the converter's own wording)
    std::vector<std::string> reasons;
  };
  const std::string missing = "No such file or directory";
  const std::string folder = "Is a directory";
  const std::string denied = "Permission denied";
  // `info` and `tags` also take TIFF, hence their wider message, while `rotate` and `thumbnail`
  // turn a TIFF away before its contents matter. That is why bad.tif gives the library's error for
  // the first two only.
  const Case cases[] = {
      {"missing.jpg", false, {missing, missing, missing, missing, missing}},
      {"folder.jpg", false, {folder, folder, folder, folder, folder}},
      {"locked.jpg", true, {denied, denied, denied, denied, denied}},
      {"text.jpg", false,
       {"not a JPEG or TIFF file", "not a JPEG or TIFF file", "not a JPEG file", "not a JPEG file",
        "~is not a known file format"}},
      {"bad.tif", false,
       {library19, library19, "not a JPEG file", "not a JPEG file", "~is not a known file format"}},
      {"big.tif", false,
       {"a BigTIFF file, which is not read", "a BigTIFF file, which is not read", "not a JPEG file",
        "not a JPEG file", "~is not a known file format"}},
      {"cut.jpg", false,
       {library19, library19, library19, library19, "~Premature end of input file"}},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.file).string();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(commands[i] + " " + c.file);
      std::vector<std::string> args = {commands[i], path};
      // These three also need an output path. It must not exist after a failed run, which the
      // folder comparison below would show.
      if (commands[i] == "rotate" || commands[i] == "thumbnail" || commands[i] == "convert") {
        args.push_back((dir / "out.jpg").string());
      }
      // For locked.jpg the child gives up root if the test has it, since root would read the file
      // despite its permissions.
      const ovtest::ToolResult r = ovtest::runNifexif(args, c.unprivileged);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      const std::string prefix = "nifexif: " + path + ": ";
      const std::string& reason = c.reasons[i];
      if (reason[0] == '~') {
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(reason.substr(1)), std::string::npos) << r.err;
        // A single newline, which is also the last character, means exactly one line. The exact
        // comparison in the other branch covers this by itself.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
      } else {
        EXPECT_EQ(r.err, prefix + reason + "\n");
      }
      EXPECT_EQ(ovtest::namesIn(dir), before);
    }
  }
  fs::remove_all(dir);
}

// The command functions give the same lines as the program.
TEST(NifexifErrors, CommandFunctionsCheckTheirInputToo) {
  const fs::path dir =
      fs::temp_directory_path() / ("nifexif-commands-fn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "text.jpg") << "not a picture";
  const std::string text = (dir / "text.jpg").string();
  const std::string missing = (dir / "missing.jpg").string();
  // Both functions have the same signature, which lets one list hold them.
  for (auto run : {runInfo, runTags}) {
    std::ostringstream out, err;
    EXPECT_EQ(run(text, out, err), 1);
    EXPECT_EQ(err.str(), "nifexif: " + text + ": not a JPEG or TIFF file\n");
    // Fresh streams, so the second message is compared without the first in front of it.
    std::ostringstream out2, err2;
    EXPECT_EQ(run(missing, out2, err2), 1);
    EXPECT_EQ(err2.str(), "nifexif: " + missing + ": No such file or directory\n");
    EXPECT_EQ(out.str() + out2.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(runRotate(text, (dir / "o.jpg").string(), 0, true, out, err), 1);
  EXPECT_EQ(err.str(), "nifexif: " + text + ": not a JPEG file\n");
  // The input is refused before an output file is created.
  EXPECT_FALSE(fs::exists(dir / "o.jpg"));
  fs::remove_all(dir);
}
