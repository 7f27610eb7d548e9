// Gathering the items of a run: files and folders from the command line, the JSON item list, the
// checks that refuse what cannot be exported (by name, all at once), the captions and ratings read
// from a file's own metadata (EXIF, IPTC and XMP, checked against exiftool's reading), JPEGs whose
// data stops short, and the texts printed about files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "JpegSegments.h"
#include "SampleMedia.h"
#include "support/Corpus.h"
#include "support/Process.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::ExportItem;
using gallery_export::ItemsResult;
using gallery_export::MediaKind;
using namespace jpeg_segments;

namespace {

// Ten bytes: start of image, then an APP0 header that declares 0x0010 = 16 bytes and breaks off
// after "JFIF". That is enough to be taken for a picture by its first bytes, but it is not a
// decodable image. The explicit length is needed because the literal holds a NUL, at which a plain
// C-string constructor would stop after five bytes.
const std::string kJpegHead("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);

class ItemsTest : public ::testing::Test {
 protected:
  // Creates missing parent folders, so a name such as "album/sub/deep.jpg" works, and returns the
  // full path for use in path lists. A second call with the same name replaces the content, which
  // the bad-list test relies on when it rewrites list.json for each case.
  std::string write(const std::string& name, const std::string& content = kJpegHead) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  ovtest::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it: members are constructed in
  // declaration order.
  const fs::path dir_{temp_.path()};
};

// Takes the file through its stream buffer, unformatted, so whitespace, NULs and bytes above 0x7F
// arrive unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where the image data of a JPEG starts: just past its first scan header.
std::size_t imageDataStart(const std::string& jpeg) {
  // Skips the two-byte start-of-image marker; from here on, `at` stands on the 0xFF of a segment's
  // marker.
  std::size_t at = 2;
  // Four bytes must remain: two of marker and two of length. A header cut shorter than that ends
  // the walk.
  while (at + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is big-endian. Going through unsigned char keeps a byte of 0x80 or more from
    // being sign-extended into a huge size_t.
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
                               static_cast<unsigned char>(jpeg[at + 3]);
    // The length counts its own two bytes but not the marker's two. An APP0 segment at 2 with
    // length 16 therefore puts the next marker at 2 + 2 + 16 = 20.
    at += 2 + length;
    // Tested after the advance, so for the scan header (0xDA) the result is the first byte behind
    // it, where entropy-coded data begins.
    if (marker == 0xDA) return at;
  }
  ADD_FAILURE() << "no scan header";
  return jpeg.size();
}

// Bytes this process has read so far (read, pread), from /proc/self/io.
std::uint64_t bytesReadByThisProcess() {
  // The counter is cumulative for the whole process, so a caller takes it before and after a step
  // and compares the difference. That difference includes the small read of this file itself.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Whether a peer program may be used: absent, the comparison is left out with a note, or fails
// under CI.
bool peer(const std::string& program) {
  // The result tells the caller whether to run the comparison. In CI the absence is recorded as a
  // non-fatal failure, so the rest of the calling test still runs.
  if (ovtest::onPath(program)) return true;
  if (ovtest::runningInCI()) {
    ADD_FAILURE() << program << " is not installed (scripts/install-deps --with-peers installs it)";
  } else {
    std::cerr << "note: " << program << " is not installed; the comparison with it is left out\n";
  }
  return false;
}

// File names without folders, in result order, so that a test can compare both the selection and
// the order in one assertion.
std::vector<std::string> namesOf(const ItemsResult& r) {
  std::vector<std::string> names;
  for (const ExportItem& item : r.items) names.push_back(fs::path(item.path).filename().string());
  return names;
}

TEST_F(ItemsTest, FoldersGiveTheirPicturesAndMoviesInNameOrderAndFilesThemselves) {
  // Written out of order on purpose: the expected order cannot come from the order of creation.
  write("album/b.jpg");
  write("album/A.jpg");
  write("album/a.jpg");
  write("album/.hidden.jpg");
  write("album/sub/deep.jpg");
  write("album/notes.txt", "shopping list");
  // The length 16 covers "RIFF", a four-byte size, "AVI " and "LIST"; the size contains three
  // NULs, so it has to be given explicitly.
  write("album/z.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16));
  const std::string single = write("single.jpg");
  const ItemsResult r = gallery_export::itemsFromPaths({single, (dir_ / "album").string()});
  ASSERT_TRUE(r.ok()) << r.errorText();
  // Arguments keep their order, so single.jpg comes first although it sorts after the album's
  // files. Within the folder the order is by byte value: 'A' (0x41) precedes 'a' (0x61). The
  // hidden file and the one in the subfolder are absent, and the single note expected below shows
  // that they are dropped silently.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"single.jpg", "A.jpg", "a.jpg", "b.jpg", "z.avi"}));
  EXPECT_EQ(r.items.back().kind, MediaKind::Movie);
  ASSERT_EQ(r.notes.size(), 1u) << "the text file is left out with a note";
  EXPECT_NE(r.notes[0].find("notes.txt"), std::string::npos) << r.notes[0];
}

TEST_F(ItemsTest, AFolderOfThousandsOfFilesIsReadInNameOrder) {
  // Created from 102999.jpg down to 100000.jpg. Starting at 100000 gives every name six digits, so
  // text order and number order agree.
  for (int i = 2999; i >= 0; --i) write("many/" + std::to_string(100000 + i) + ".jpg");
  const ItemsResult r = gallery_export::itemsFromPaths({(dir_ / "many").string()});
  ASSERT_TRUE(r.ok()) << r.errorText();
  ASSERT_EQ(r.items.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(r.items.begin(), r.items.end(),
                             [](const ExportItem& a, const ExportItem& b) { return a.path < b.path; }));
}

TEST_F(ItemsTest, NamedPathsThatCannotBeExportedAreAllRefusedByName) {
  // Opening a pipe for reading in the usual blocking way waits for a writer, and none exists here.
  // The type therefore has to be checked before such an open, or the test would hang.
  const std::string fifo = (dir_ / "a pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string newline = write("two\nlines.jpg", "plain text, not a picture");
  struct Case {
    std::string path;
    const char* reason;
  };
  // The order matters: the loop below matches the i-th error with the i-th case. /dev/zero never
  // reaches an end, so reading it through would not finish either.
  const std::vector<Case> cases = {
      {(dir_ / "nope.jpg").string(), "nope.jpg: no such file or folder"},
      {fifo, "a pipe: not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {write("text.jpg", "hello"), "text.jpg: not a picture or movie"},
      {write("empty.jpg", ""), "empty.jpg: an empty file"},
      {newline, "two\\nlines.jpg: not a picture or movie"},
  };
  // One good file goes first. It adds no error, so the error indexes still line up with the cases,
  // and it shows that a valid item is dropped along with the refused ones.
  std::vector<std::string> paths = {write("ok.jpg")};
  for (const Case& c : cases) paths.push_back(c.path);
  const ItemsResult r = gallery_export::itemsFromPaths(paths);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.items.empty()) << "nothing is exported when a named item is refused";
  ASSERT_EQ(r.errors.size(), cases.size()) << r.errorText();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(r.errors[i].find(cases[i].reason), std::string::npos) << r.errors[i];
  }
  EXPECT_EQ(r.errorText().find("two\nlines"), std::string::npos) << "a newline is never printed raw";
  if (::geteuid() != 0) {  // root reads every file
    // The content is a valid picture head, so the permission bits are the one ground left for
    // refusing it.
    const std::string locked = write("locked.jpg");
    ::chmod(locked.c_str(), 0);
    const ItemsResult denied = gallery_export::itemsFromPaths({locked});
    EXPECT_NE(denied.errorText().find("Permission denied"), std::string::npos) << denied.errorText();
  }
}

TEST_F(ItemsTest, ItemListReadsEveryFieldAndResolvesRelativePaths) {
  write("pics/one.jpg");
  const std::string absolute = write("two.jpg");
  // The raw string is interrupted to splice in the absolute path of two.jpg. The list lies in
  // pics/, so "one.jpg" must be resolved against the list's own folder, not the working directory.
  // The second entry's rotation of -360 is still accepted, and its null rating means no rating.
  const std::string list = write("pics/list.json", R"([
    {"path": "one.jpg", "caption": "Beach", "title": "T1", "rating": 5, "rotation": 90.0},
    {"path": ")" + absolute + R"(", "title": "Only a title", "rating": null, "rotation": -360}
  ])");
  const ItemsResult r = gallery_export::readItemList(list);
  ASSERT_TRUE(r.ok()) << r.errorText();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].path, (dir_ / "pics/one.jpg").string());
  EXPECT_EQ(r.items[0].caption, "Beach");
  EXPECT_EQ(r.items[0].rating, 5);
  EXPECT_EQ(r.items[0].rotation, 90.0);
  EXPECT_EQ(gallery_export::captionFor(r.items[0]), "Beach");
  EXPECT_EQ(r.items[1].path, absolute);
  EXPECT_FALSE(r.items[1].rating);
  EXPECT_EQ(r.items[1].rotation, -360.0);
  // Without a caption the title takes its place; the first item has both, and there the caption
  // wins.
  EXPECT_EQ(gallery_export::captionFor(r.items[1]), "Only a title");
  // With neither caption nor title there is no caption at all: the file name is not used as a
  // substitute.
  EXPECT_EQ(gallery_export::captionFor([] {
              ExportItem bare;
              bare.path = "x.jpg";
              return bare;
            }()), std::nullopt);

  // The object form with "items" reads the same list.
  const std::string wrapped = write("pics/wrapped.json", R"({"items": [{"path": "one.jpg"}]})");
  const ItemsResult w = gallery_export::readItemList(wrapped);
  ASSERT_TRUE(w.ok()) << w.errorText();
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(w.items[0].path, (dir_ / "pics/one.jpg").string());
}

TEST_F(ItemsTest, BadItemListsAreRefusedWithTheReason) {
  write("one.jpg");
  write("note.txt", "not a picture");
  struct Case {
    const char* name;
    std::string json;
    const char* expected;  // part of the error text
  };
  // Each entry is meant to fail for one reason, which is why the field cases name one.jpg, a file
  // that exists. The limits are probed just outside the range: ratings 6 and -1, and a rotation of
  // -360.5 where -360 is accepted elsewhere. In "missing file" the first entry is good, so "item
  // 2" also proves that counting starts at 1.
  const std::vector<Case> cases = {
      {"not json", "[{", "not valid JSON"},
      {"not a list", R"("one.jpg")", "neither an array"},
      {"object without items", R"({"files": []})", "no \"items\""},
      {"entry not an object", R"(["one.jpg"])", "item 1"},
      {"no path", R"([{"caption": "x"}])", "\"path\""},
      {"empty path", R"([{"path": ""}])", "\"path\""},
      {"NUL in the path", R"([{"path": "one.jpg\u0000.png"}])", "NUL character"},
      {"NUL in a caption", R"([{"path": "one.jpg", "caption": "a\u0000b"}])", "NUL character"},
      {"unknown key", R"([{"path": "one.jpg", "ratng": 3}])", "unknown key \"ratng\""},
      {"rating too high", R"([{"path": "one.jpg", "rating": 6}])", "rating"},
      {"rating negative", R"([{"path": "one.jpg", "rating": -1}])", "rating"},
      {"rating not whole", R"([{"path": "one.jpg", "rating": 2.5}])", "rating"},
      {"caption not text", R"([{"path": "one.jpg", "caption": 7}])", "caption"},
      {"rotation not a number", R"([{"path": "one.jpg", "rotation": "90"}])", "rotation"},
      {"rotation huge", R"([{"path": "one.jpg", "rotation": 1e308}])", "\"rotation\" that is not a number of degrees"},
      {"rotation past a turn", R"([{"path": "one.jpg", "rotation": -360.5}])", "rotation"},
      {"missing file", R"([{"path": "one.jpg"}, {"path": "gone.jpg"}])", "item 2"},
      {"not a picture", R"([{"path": "note.txt"}])", "not a picture or movie"},
      {"a device", R"([{"path": "/dev/zero"}])", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same list.json beside one.jpg and note.txt, so the relative paths
    // in the lists resolve to those files.
    const ItemsResult r = gallery_export::readItemList(write("list.json", c.json));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.items.empty());
    EXPECT_NE(r.errorText().find(c.expected), std::string::npos) << r.errorText();
  }
  EXPECT_FALSE(gallery_export::readItemList((dir_ / "absent.json").string()).ok());
  EXPECT_NE(gallery_export::readItemList("/dev/zero").errorText().find("not a regular file"), std::string::npos);
}

TEST_F(ItemsTest, CaptionsAndRatingsComeFromTheFilesOwnMetadataWhenTheListGivesNone) {
  // Takes the sample by value, so forcing the small size leaves the caller's object alone and
  // exifOnly can be written several times under different names.
  auto jpeg = [&](const std::string& name, gallery_export::SampleJPEG sample) {
    sample.width = 32;
    sample.height = 24;
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(gallery_export::writeSampleJPEG(path, sample, &error)) << error;
    return path;
  };
  gallery_export::SampleJPEG exifOnly;
  exifOnly.description = "Harbour at dawn";
  exifOnly.rating = 3;
  // The two ratings differ so that the result shows the source: 5 can only have come from XMP, 1
  // only from EXIF.
  gallery_export::SampleJPEG xmpWins;
  xmpWins.rating = 1;
  xmpWins.xmpRating = 5;
  gallery_export::SampleJPEG rejected;  // XMP -1: rejected, no rating
  rejected.xmpRating = -1;
  gallery_export::SampleJPEG blank;
  blank.description = "        ";  // a camera's empty description
  struct Case {
    std::string path;
    ExportItem given;  // what the list says
    std::optional<std::string> caption;
    std::optional<int> rating;
  };
  // "listed.jpg" gives a rating of 0, which counts as given and is not replaced by the file's 3.
  // "titled.jpg" gives a title alone: the title keeps the EXIF description from becoming the
  // caption, while the missing rating is still filled in from the file.
  const std::vector<Case> cases = {
      {jpeg("exif.jpg", exifOnly), {}, "Harbour at dawn", 3},
      {jpeg("xmp.jpg", xmpWins), {}, std::nullopt, 5},
      {jpeg("rejected.jpg", rejected), {}, std::nullopt, std::nullopt},
      {jpeg("blank.jpg", blank), {}, std::nullopt, std::nullopt},
      {jpeg("listed.jpg", exifOnly), {"", "From the list", {}, 0, {}, MediaKind::Picture, {}}, "From the list", 0},
      {jpeg("titled.jpg", exifOnly), {"", {}, "A title", {}, {}, MediaKind::Picture, {}}, "A title", 3},
      {write("plain.jpg"), {}, std::nullopt, std::nullopt},  // no EXIF, no XMP: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ExportItem item = c.given;
    item.path = c.path;
    // Works on a copy of the given item and fills its gaps in place; what the list supplied must
    // come through unchanged.
    gallery_export::readEmbeddedMetadata(item);
    EXPECT_EQ(gallery_export::captionFor(item), c.caption);
    EXPECT_EQ(item.rating, c.rating);
  }
}

// The description as photo software writes it in EXIF, IPTC and XMP, read as the Metadata Working
// Group's guidance says. Every expected caption is what `exiftool -use MWG -Description` reads from
// the same file (a blank one meaning none).
TEST_F(ItemsTest, CaptionsFromExifIptcAndXmpAreReadAsExiftoolReadsTheDescription) {
  // An unset optional means the field is not written into the file, while an empty string means it
  // is written with no text. The cases depend on that difference.
  struct Case {
    const char* name;
    std::optional<std::string> exif;  // ImageDescription
    std::optional<std::string> iptc;  // Caption-Abstract
    std::optional<std::string> charset;
    Digest digest;
    std::optional<std::string> xmp;  // the rdf:Description
    std::optional<std::string> caption;
    bool exifIsLatin = false;  // exiftool is told that the EXIF text is not UTF-8
  };
  // The escape sequence ESC % G, which announces UTF-8 in the IPTC coded character set.
  const std::string utf8 = "\x1B%G";
  // The order of precedence shown here: a non-blank EXIF text wins; next, IPTC wins over XMP if
  // its digest is stale, even when its caption is empty; otherwise XMP's x-default wins, and IPTC
  // steps in if there is none. Without a declared character set, IPTC is read byte by byte: 0x80
  // becomes the euro sign, 0x81 becomes U+0081 (C2 81), and the UTF-8 pair C3 A9 turns into two
  // characters.
  const std::vector<Case> cases = {
      {"EXIF alone", "Harbour at dawn", {}, {}, Digest::Absent, {}, "Harbour at dawn"},
      {"IPTC alone", {}, "Quay at noon", {}, Digest::Absent, {}, "Quay at noon"},
      {"IPTC alone, stale digest", {}, "Quay at noon", {}, Digest::Stale, {}, "Quay at noon"},
      {"XMP alone", {}, {}, {}, Digest::Absent, langAlt({{"x-default", "Dunes"}}), "Dunes"},
      {"EXIF before IPTC and XMP", "From EXIF", "From IPTC", {}, Digest::Stale, langAlt({{"x-default", "From XMP"}}),
       "From EXIF"},
      {"blank EXIF gives way to XMP", "        ", {}, {}, Digest::Absent, langAlt({{"x-default", "From XMP"}}), "From XMP"},
      {"empty EXIF gives way to IPTC", "", "From IPTC", {}, Digest::Absent, {}, "From IPTC"},
      {"IPTC in step with XMP", {}, "From IPTC", {}, Digest::Matching, langAlt({{"x-default", "From XMP"}}), "From XMP"},
      {"IPTC changed after XMP", {}, "From IPTC", {}, Digest::Stale, langAlt({{"x-default", "From XMP"}}), "From IPTC"},
      {"IPTC without digest", {}, "From IPTC", {}, Digest::Absent, langAlt({{"x-default", "From XMP"}}), "From XMP"},
      {"XMP without x-default", {}, "From IPTC", {}, Digest::Matching, langAlt({{"de", "Hallo"}, {"fr", "Salut"}}),
       "From IPTC"},
      {"XMP in step but without description", {}, "From IPTC", {}, Digest::Matching,
       R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/>)", "From IPTC"},
      {"an empty changed IPTC caption stands", {}, "", {}, Digest::Stale, langAlt({{"x-default", "From XMP"}}),
       std::nullopt},
      {"IPTC without character set is Latin", {}, "Caf\xE9 \x80 \x81", {}, Digest::Absent, {}, "Café € \xC2\x81"},
      {"IPTC in UTF-8", {}, "Café 日本", utf8, Digest::Absent, {}, "Café 日本"},
      {"UTF-8 bytes without the character set", {}, "Café", {}, Digest::Absent, {}, "CafÃ©"},
      {"IPTC in ISO 8859-1 by escape", {}, "Caf\xE9", std::string("\x1B-A"), Digest::Absent, {}, "Café"},
      {"XMP in several languages", {}, {}, {}, Digest::Absent,
       langAlt({{"de", "Hallo"}, {"x-default", "Hello &amp; welcome"}, {"fr", "Salut"}}), "Hello & welcome"},
      {"XMP x-default in capitals", {}, {}, {}, Digest::Absent, langAlt({{"en", "Colour"}, {"X-Default", "Color"}}),
       "Color"},
      {"XMP attribute", {}, {}, {}, Digest::Absent,
       R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" dc:description="A &lt;b&gt; C"/>)",
       "A <b> C"},
      {"XMP simple element", {}, {}, {}, Digest::Absent, dcDescription("<dc:description>Plain</dc:description>"), "Plain"},
      {"XMP with another prefix", {}, {}, {}, Digest::Absent,
       R"(<rdf:Description rdf:about="" xmlns:d="http://purl.org/dc/elements/1.1/"><d:description><rdf:Alt>)"
       R"(<rdf:li xml:lang="x-default">Prefixed</rdf:li></rdf:Alt></d:description></rdf:Description>)",
       "Prefixed"},
      {"EXIF that is not UTF-8", "Caf\xE9", {}, {}, Digest::Absent, langAlt({{"x-default", "From XMP"}}), "Café", true},
  };
  // Asked once, before the loop, so a missing program is reported once and not for each case.
  const bool exiftool = peer("exiftool");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gallery_export::SampleJPEG sample;
    sample.width = 32;
    sample.height = 24;
    // EXIF goes in through the sample writer; XMP and IPTC are spliced in afterwards as separate
    // segments.
    sample.description = c.exif;
    const std::string path = (dir_ / ("caption" + std::to_string(index++) + ".jpg")).string();
    std::string error;
    ASSERT_TRUE(gallery_export::writeSampleJPEG(path, sample, &error)) << error;
    std::string segments;
    if (c.xmp) segments += xmpSegment(*c.xmp);
    if (c.iptc) segments += iptcSegment(*c.iptc, c.charset, c.digest);
    // Reads the freshly written file back before overwriting it. The argument is evaluated
    // completely before writeBytes opens the file for truncation, so reading and writing the same
    // path works.
    writeBytes(path, withSegments(readBytes(path), segments));

    ExportItem item{path, {}, {}, {}, {}, MediaKind::Picture, {}};
    gallery_export::readEmbeddedMetadata(item);
    EXPECT_EQ(gallery_export::captionFor(item), c.caption);

    if (exiftool) {
      std::vector<std::string> args = {"exiftool", "-use", "MWG", "-b", "-Description"};
      // exiftool cannot tell from the file that the EXIF bytes are Latin, so the one case with a
      // bare 0xE9 has to say so for its output to be comparable.
      if (c.exifIsLatin) args.insert(args.end(), {"-charset", "exif=Latin"});
      args.push_back(path);
      // Starts at a value that is not success, so a run that leaves it unset fails the check
      // below.
      int code = -1;
      const std::string out = ovtest::runForOutput(args, code);
      EXPECT_EQ(code, 0);
      // Output that is empty or all whitespace counts as no description, as a blank caption does
      // on the exporter's side. Other output is compared exactly; -b prints the value raw, with no
      // newline added.
      const std::optional<std::string> read =
          out.find_first_not_of(" \t\r\n") == std::string::npos ? std::nullopt : std::optional<std::string>(out);
      EXPECT_EQ(read, c.caption) << "exiftool reads the description differently";
    }
  }

  // A caption (or a title) given in the item list stands before any the file holds.
  const std::string listed = (dir_ / "caption1.jpg").string();
  // caption1.jpg was written by the second case and holds the IPTC caption "Quay at noon", so
  // there is something to override. Reordering the cases changes what this file contains.
  ExportItem given{listed, "From the list", {}, {}, {}, MediaKind::Picture, {}};
  gallery_export::readEmbeddedMetadata(given);
  EXPECT_EQ(gallery_export::captionFor(given), "From the list");
}

// Metadata that does not hold together gives no caption, never a crash or a read past its end; an
// entity an XMP packet declares is never expanded.
TEST_F(ItemsTest, BrokenIptcAndXmpGiveNoCaption) {
  // The signature is 13 characters and its terminating NUL, which the length 14 keeps.
  const std::string photoshop("Photoshop 3.0\0", 14);
  // A well-formed caption dataset: tag marker 0x1C, record 2, dataset 0x78 (120), a two-byte
  // length of 4, then the text. Where it is used, the fault lies in the resource around it, not in
  // the dataset.
  const std::string caption = "\x1C\x02\x78" + bigEndian(4, 2) + "Quay";
  struct Case {
    const char* name;
    std::string segments;
    std::optional<std::string> caption = std::nullopt;
  };
  // The sizes are chosen to upset bounds arithmetic. In 32 bits, 0xFFFFFFF0 plus an offset of 16
  // wraps to 0, so a check of the form offset + size <= end would pass; a length of nine bytes
  // does not fit 64 bits at all. The entity case expects the reference "&b;" as literal text;
  // expanded, it would be 6 x 10 = 60 letters.
  const std::vector<Case> cases = {
      {"resource larger than its segment", segment(0xED, photoshop + "8BIM\x04\x04" + std::string(2, '\0') +
                                                             bigEndian(0xFFFFFFFFu, 4) + caption)},
      {"resource name past the end", segment(0xED, photoshop + "8BIM\x04\x04\xFF" + "abc")},
      {"resource cut in its size", segment(0xED, photoshop + "8BIM\x04\x04" + std::string(2, '\0') + "\0\0")},
      {"dataset larger than its resource", segment(0xED, photoshop + resource(0x0404, "\x1C\x02\x78" + bigEndian(900, 2) + "Quay"))},
      {"extended dataset size past the end",
       segment(0xED, photoshop + resource(0x0404, "\x1C\x02\x78\x80\x04" + bigEndian(0xFFFFFFF0u, 4) + "Quay"))},
      {"extended dataset size of too many bytes",
       segment(0xED, photoshop + resource(0x0404, "\x1C\x02\x78\x80\x09" + std::string(9, '\xFF')))},
      {"XMP that is not well-formed", xmpSegment("<rdf:Description><dc:description>")},
      {"XMP with an entity declaration",
       segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                         R"(<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
                         R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)" +
                         dcDescription("<dc:description>&b;</dc:description>") + "</rdf:RDF></x:xmpmeta>"),
       "&b;"},
      {"XMP signature only", segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29))},
  };
  // No description is set, so a caption that turns up can only have come from the spliced
  // segments.
  gallery_export::SampleJPEG sample;
  sample.width = 32;
  sample.height = 24;
  const std::string path = (dir_ / "broken.jpg").string();
  std::string error;
  ASSERT_TRUE(gallery_export::writeSampleJPEG(path, sample, &error)) << error;
  // The clean bytes are kept in memory because each case overwrites the file; every case thus
  // starts from the undamaged picture.
  const std::string jpeg = readBytes(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path, withSegments(jpeg, c.segments));
    ExportItem item{path, {}, {}, {}, {}, MediaKind::Picture, {}};
    gallery_export::readEmbeddedMetadata(item);
    EXPECT_EQ(gallery_export::captionFor(item), c.caption);
    // Broken metadata must not be mistaken for a broken picture: the segments are still skipped by
    // their own lengths and the image data is complete.
    EXPECT_EQ(gallery_export::damagedPictureReason(path), "") << "the picture itself is whole";
  }
}

// A JPEG cut short (a copy that stopped, a card pulled out) is named; a whole one is not, also with
// bytes after its end marker. Only the segments before the image data and the last bytes are read.
TEST_F(ItemsTest, AJpegWhoseDataStopsShortIsNamedAndAWholeOneIsNot) {
  gallery_export::SampleJPEG sample;
  sample.width = 96;
  sample.height = 64;
  sample.description = "Lighthouse";
  const std::string whole = (dir_ / "whole.jpg").string();
  std::string error;
  ASSERT_TRUE(gallery_export::writeSampleJPEG(whole, sample, &error)) << error;
  const std::string jpeg = readBytes(whole);
  // Several cases cut or add at the end and assume that the sample closes with the end-of-image
  // marker and has nothing behind it.
  ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  const std::size_t dataStart = imageDataStart(jpeg);
  // Leaves enough image data for the cut at its half and for the ten bytes taken for the large
  // file.
  ASSERT_LT(dataStart + 100, jpeg.size());
  // 200 kB with no end marker in them, as a maker's trailer may be.
  std::string trailer(200 * 1000, 'x');
  // Each 0xFF is followed by an 'x', so the trailer is full of possible marker starts but never
  // contains FF D9. A search for the end marker has to go back past all 200,000 bytes to find the
  // real one.
  for (std::size_t i = 0; i < trailer.size(); i += 7) trailer[i] = '\xFF';

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // part of the reason; null: not named
  };
  // The two reasons divide at dataStart: a cut at or after it "stops short", one before it ends
  // "before the picture". The case ended before the scan header has a valid end marker appended,
  // so finding FF D9 at the end is not enough to call a file whole. A PNG gets no reason, since
  // the check concerns JPEGs.
  const std::vector<Case> cases = {
      {"whole", jpeg, nullptr},
      {"whole with a trailer", jpeg + trailer, nullptr},
      {"whole with a second picture after it", jpeg + jpeg, nullptr},
      {"whole with zeros after it", jpeg + std::string(4096, '\0'), nullptr},
      {"no end marker", jpeg.substr(0, jpeg.size() - 2), "stops short"},
      {"cut in the image data", jpeg.substr(0, dataStart + (jpeg.size() - dataStart) / 2), "stops short"},
      {"cut right after the scan header", jpeg.substr(0, dataStart), "stops short"},
      {"cut in the EXIF segment", jpeg.substr(0, 40), "before the picture"},
      {"cut in a marker", jpeg.substr(0, dataStart - 3), "before the picture"},
      {"ended before the scan header", jpeg.substr(0, jpeg.rfind("\xFF\xDA", dataStart)) + "\xFF\xD9",
       "before the picture"},
      {"not a JPEG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "check.jpg").string();
    writeBytes(path, c.bytes);
    const std::string reason = gallery_export::damagedPictureReason(path);
    if (c.reason) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    } else {
      EXPECT_EQ(reason, "");
    }
  }

  // A file of several GiB (sparse: a hole after the picture's first bytes) is not read whole: cut
  // short, then whole once an end marker closes it.
  const std::string large = (dir_ / "large.jpg").string();
  // Keeps the headers and ten bytes of image data, so the walk to the scan header succeeds and the
  // verdict depends on the end of the file.
  writeBytes(large, jpeg.substr(0, dataStart + 10));
  // 3 GiB is 3,221,225,472 bytes, more than a signed 32-bit offset can hold. The shift is done in
  // off_t because in int it would overflow.
  constexpr off_t kLarge = off_t(3) << 30;
  // Extending a file with truncate fills it with a hole that reads as zeros, so the test takes
  // next to no disk space and the file has no end marker.
  ASSERT_EQ(::truncate(large.c_str(), kLarge), 0);
  std::uint64_t before = bytesReadByThisProcess();
  EXPECT_NE(gallery_export::damagedPictureReason(large).find("stops short"), std::string::npos);
  // The limit is 2 MiB against a 3 GiB file, which leaves room for buffered reads at both ends but
  // not for a scan through the hole.
  EXPECT_LT(bytesReadByThisProcess() - before, 2u << 20) << "bytes read to check it";
  {
    // Append mode places the marker after the hole, at the 3 GiB mark. The block closes the
    // stream, so both bytes are in the file before it is checked again.
    std::ofstream end(large, std::ios::binary | std::ios::app);
    end << "\xFF\xD9";
  }
  // A fresh starting count, so that the first check's reads are not charged to the second.
  before = bytesReadByThisProcess();
  EXPECT_EQ(gallery_export::damagedPictureReason(large), "");
  EXPECT_LT(bytesReadByThisProcess() - before, 2u << 20) << "bytes read to check it";
}

TEST_F(ItemsTest, KindsComeFromTheFirstBytesNotTheName) {
  // Receives the writer's error text, not image data; it is printed if the assertion fails.
  std::string png;
  ASSERT_TRUE(gallery_export::writeSamplePNG((dir_ / "p.dat").string(), 8, 8, 0, &png)) << png;
  std::string avi;
  ASSERT_TRUE(gallery_export::writeSampleAVI((dir_ / "m.dat").string(), 16, 16, 2, 2, &avi)) << avi;
  struct Case {
    std::string path;
    MediaKind kind;
  };
  // Names and contents disagree throughout. For the ftyp files the brand decides: "qt  " is a
  // movie, "heic" a picture even when named .mov. Their literals are split after \x14 and \x18
  // because the 'f' of "ftyp" is a hex digit and would be drawn into the escape. A missing file
  // gives Other, the same as unknown content.
  const std::vector<Case> cases = {
      {write("j.png"), MediaKind::Picture},
      {(dir_ / "p.dat").string(), MediaKind::Picture},
      {(dir_ / "m.dat").string(), MediaKind::Movie},
      {write("q.jpg", std::string("\0\0\0\x14" "ftypqt  ", 12)), MediaKind::Movie},
      {write("h.mov", std::string("\0\0\0\x18" "ftypheic", 12)), MediaKind::Picture},
      {write("g.txt", "GIF89a...."), MediaKind::Picture},
      {write("t.jpg", "just text"), MediaKind::Other},
      {(dir_ / "absent").string(), MediaKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gallery_export::sniffMediaKind(c.path), c.kind);
  }
}

TEST(ItemTexts, PrintableNamesAndUtf8) {
  EXPECT_EQ(gallery_export::printableName("a b\"c'd.jpg"), "a b\"c'd.jpg");
  // The backslash itself is doubled, so a name that really contains a backslash and an 'n' cannot
  // be confused with an escaped newline. The escape byte 0x1B is spelled out, which keeps a file
  // name from sending control sequences to the terminal.
  EXPECT_EQ(gallery_export::printableName("line\nbreak\ttab\x1b[2J\\.jpg"), "line\\nbreak\\ttab\\x1b[2J\\\\.jpg");
  EXPECT_EQ(gallery_export::printableName("Überfahrt 日本.jpg"), "Überfahrt 日本.jpg");
  EXPECT_EQ(gallery_export::textAsUtf8("Été"), "Été");
  // Under a UTF-8 (or C) locale a stray byte becomes U+FFFD; nothing raw gets through.
  EXPECT_EQ(gallery_export::textAsUtf8("caf\xE9"), "caf\xEF\xBF\xBD");
}

}  // namespace
