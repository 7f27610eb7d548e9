/*
 * Checks how a bundle folder is located and read: parsing of strings tables, lookup of localized
 * text through the preferred languages, the information dictionary, and the search for the
 * resources folder. Parser tests hand bytes straight to Bundle::parseStrings, while the fixture
 * tests write a small bundle into a temporary folder and open it by path. Language choice and the
 * folder search both read process-wide environment variables, so the tests set these through
 * ScopedEnv before the call they affect. A null value there stands for a variable that is not set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/Bundle.h"
#include "Platform/Logger.h"
#include "support/TestEnv.h"

using namespace Platform;
using ovtest::ScopedEnv;

namespace {

// The span borrows the string's storage, so the string has to live until the parser has returned.
// The size goes with it, so zero bytes inside UTF-16 text do not end the input early.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the byte order mark and then every UTF-16 code unit as two bytes. For example, U+00E9
// becomes 00 E9 in big-endian order and E9 00 in little-endian order. A character above U+FFFF is
// already two units in the input, so its surrogates are written one after the other in either
// order.
std::string utf16(const std::u16string& text, bool bigEndian) {
  std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  for (char16_t c : text) {
    char hi = static_cast<char>(c >> 8);
    char lo = static_cast<char>(c & 0xFF);
    // The braces build the string from a list of two characters, so a zero byte is kept: 'k' is 00
    // 6B in big-endian order.
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(StringsTable, ParsesEntriesEscapesAndComments) {
  const std::string text =
      "/* A comment with \"quotes\" = \"and an equals\"; */\n"
      "\"plain\" = \"Plain text\";\n"
      "// a line comment\n"
      "\"escapes\" = \"say \\\"hi\\\"\\\\ now\\nnext\\tTab\";\n"
      "\"unicode\" = \"caf\\U00e9 \\u2014 \xE2\x82\xAC\";\n"
      "  \"spaced\"   =\t\"x\"   ;  \"same line\" = \"y\";\n"
      "bare_key = bare.value;\n"
      "\"keyOnly\";\n"
      "\"surrogates\" = \"\\ud83d\\ude00\";\n"
      "\"format\" = \"%@ of %@ (%d%%)\";\n";
  auto table = Bundle::parseStrings(bytesOf(text));
  ASSERT_TRUE(table) << table.status().toString();
  // A key with no value stands for itself, as keyOnly shows. The two surrogate escapes have to be
  // joined into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in
  // UTF-8. Comparing the whole map also catches extra entries, such as one wrongly read out of the
  // quoted text inside the comment.
  const std::map<std::string, std::string> expected = {
      {"plain", "Plain text"},
      {"escapes", "say \"hi\"\\ now\nnext\tTab"},
      {"unicode", "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC"},
      {"spaced", "x"},
      {"same line", "y"},
      {"bare_key", "bare.value"},
      {"keyOnly", "keyOnly"},
      {"surrogates", "\xF0\x9F\x98\x80"},
      {"format", "%@ of %@ (%d%%)"},
  };
  EXPECT_EQ(*table, expected);
}

// The same one-entry table in three encodings must give the same UTF-8 result. The byte order mark
// has to be consumed, not read as the start of the first key, and U+1F600 checks that a surrogate
// pair is joined in both byte orders.
TEST(StringsTable, ReadsUtf16WithEitherByteOrderAndUtf8WithBom) {
  const std::u16string text = u"\"k\" = \"v\u00e9\U0001F600\";";
  const std::map<std::string, std::string> expected = {{"k", "v\xC3\xA9\xF0\x9F\x98\x80"}};
  for (const auto& encoded : {utf16(text, false), utf16(text, true),
                              std::string("\xEF\xBB\xBF\"k\" = \"v\xC3\xA9\xF0\x9F\x98\x80\";")}) {
    auto table = Bundle::parseStrings(bytesOf(encoded));
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, expected);
  }
}

TEST(StringsTable, MalformedTablesAreRejectedWithALine) {
  struct Case {
    const char* name;
    const char* text;
    const char* where;
  } cases[] = {
      {"missing semicolon", "\"a\" = \"b\"\n\"c\" = \"d\";", "line 2"},
      {"unterminated string", "\"a\" = \"b;\n", "unterminated string"},
      {"unterminated comment", "/* never closed\n\"a\" = \"b\";", "unterminated comment"},
      {"missing equals", "\"a\" \"b\";", "expected '='"},
      {"bad unicode escape", "\"a\" = \"\\u12\";", "bad \\u escape"},
      {"stray character", "\"a\" = \"b\";\n;", "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bytesOf receives a temporary string made from the C string. It lives until the end of this
    // full statement, which covers the parse call.
    const auto table = Bundle::parseStrings(bytesOf(c.text));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.status().code(), Platform::StatusCode::InvalidData);
    EXPECT_NE(table.status().message().find(c.where), std::string::npos) << table.status().message();
  }
}

// Gives each test a small bundle whose tables differ on purpose: the fr_CA table has only "hello",
// fr and en each have one key of their own, and de cannot be parsed. The language tests depend on
// these gaps, so adding a key to one table can make a fallback case pass without any fallback.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>Gallery</string>"
          "<key>OVGallerySourceID</key><string>276819032681</string></dict></plist>");
    write("en.lproj/Localizable.strings", "\"hello\" = \"Hello\";\n\"onlyEnglish\" = \"English only\";\n");
    write("fr.lproj/Localizable.strings", "\"hello\" = \"Bonjour\";\n\"onlyFrench\" = \"Seulement\";\n");
    write("fr_CA.lproj/Localizable.strings", "\"hello\" = \"All\xC3\xB4\";\n");
    // The text after the value stands where the semicolon should be, so this table is malformed.
    // The "de:fr" case relies on that.
    write("de.lproj/Localizable.strings", "\"hello\" = \"Hallo\"  broken");
    write("fr.lproj/InfoPlist.strings", "\"CFBundleName\" = \"Galerie\";\n");
  }
  // Creates the parent folders first, because an output stream does not create them; folders that
  // exist already are accepted. The stream is a temporary, so the file is flushed and closed
  // before the function returns.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  ovtest::TempDir dir_;
};

TEST_F(BundleTest, LocalizedStringFollowsPreferredLanguagesThenEnglishThenTheKey) {
  // Both variables outrank LANG, so a value from the machine running the test would hide the one
  // each case sets.
  ScopedEnv lcAll("LC_ALL", nullptr);
  ScopedEnv lcMessages("LC_MESSAGES", nullptr);
  struct Case {
    const char* language;  // LANGUAGE
    const char* lang;      // LANG
    // For fr_CA the search goes from the region's table to fr and then to English: "onlyFrench" is
    // found at the second step, "onlyEnglish" at the third. A key that no table has comes back
    // unchanged.
    const char* key;
    const char* expected;
  } cases[] = {
      {nullptr, "fr_CA.UTF-8", "hello", "All\xC3\xB4"},
      {nullptr, "fr_FR.UTF-8", "hello", "Bonjour"},         // region falls back to the language
      {nullptr, "fr_CA.UTF-8", "onlyFrench", "Seulement"},  // region table lacks it: the language's
      {nullptr, "fr_CA.UTF-8", "onlyEnglish", "English only"},
      {nullptr, "ja_JP.UTF-8", "hello", "Hello"},
      {nullptr, "C", "hello", "Hello"},
      {"de:fr", "en_US.UTF-8", "hello", "Bonjour"},  // a broken German table is skipped
      {nullptr, "fr_FR.UTF-8", "no.such.key", "no.such.key"},
  };
  for (const auto& c : cases) {
    // LANGUAGE is left out of the trace because it may be null, and a std::string cannot be built
    // from a null pointer.
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv lang("LANG", c.lang);
    LogCapture quiet;
    Bundle bundle(dir_.path());
    EXPECT_EQ(bundle.localizedString(c.key), c.expected);
  }
}

TEST_F(BundleTest, InformationDictionaryAndResourcePaths) {
  Bundle bundle(dir_.path());
  EXPECT_EQ(bundle.infoString("CFBundleName"), "Gallery");
  EXPECT_EQ(bundle.infoString("OVGallerySourceID"), "276819032681");
  // A missing key gives an empty result, which differs from a key whose value is an empty string.
  EXPECT_FALSE(bundle.infoString("OVServiceLocator"));
  {
    ScopedEnv language("LANGUAGE", nullptr);
    ScopedEnv lcAll("LC_ALL", nullptr);
    ScopedEnv lang("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(bundle.localizedInfoString("CFBundleName"), "Galerie");
    EXPECT_EQ(bundle.localizedInfoString("OVGallerySourceID"), "276819032681") << "untranslated: the dictionary's";
    EXPECT_FALSE(bundle.localizedInfoString("OVServiceLocator"));
  }
  {
    // The same bundle object now answers for another language, so the choice has to follow the
    // environment at the time of the call and not the one at construction.
    ScopedEnv language("LANGUAGE", nullptr);
    ScopedEnv lcAll("LC_ALL", nullptr);
    ScopedEnv lang("LANG", "en_US.UTF-8");
    // The fixture has no en.lproj/InfoPlist.strings, so the name comes from Info.plist itself.
    EXPECT_EQ(bundle.localizedInfoString("CFBundleName"), "Gallery");
  }
  EXPECT_EQ(bundle.pathForResource("en.lproj/Localizable.strings"), dir_.path() + "/en.lproj/Localizable.strings");
  EXPECT_EQ(bundle.pathForResource("missing.txt"), "");

  // Capturing starts before the bundle is made, so a message is caught whether it is logged on
  // opening or on first reading the dictionary. A folder that does not exist still gives a usable
  // bundle, with an empty dictionary and keys returned as their own text.
  LogCapture log;
  Bundle empty(dir_.path() + "/nowhere");
  EXPECT_TRUE(empty.infoDictionary().isDictionary());
  EXPECT_EQ(empty.infoDictionary().size(), 0u);
  EXPECT_TRUE(log.contains("no information dictionary"));
  EXPECT_EQ(empty.localizedString("hello"), "hello");
}

TEST_F(BundleTest, ResourcesFolderComesFromTheEnvironmentOrBesideTheProgram) {
  {
    // The inner block ends this setting before the next one begins, so the second half really runs
    // without the variable.
    ScopedEnv env("OV_RESOURCES_DIR", dir_.path().c_str());
    EXPECT_EQ(Bundle::findResourcesDir(), dir_.path());
  }
  ScopedEnv env("OV_RESOURCES_DIR", nullptr);
  // The build copies the resources to <build>/resources beside <build>/bin, where this test runs.
  const std::string found = Bundle::findResourcesDir();
  EXPECT_TRUE(std::filesystem::exists(found + "/Info.plist")) << found;
  EXPECT_EQ(Bundle(found).infoString("CFBundleIdentifier"), "com.orvane.GalleryExport");
}

// Where a program finds its resources: the build tree, a copy with its resources folder beside it,
// an installed tree; what it reports when they are missing or incomplete.
TEST(BundleResources, AreFoundWhereTheProgramLivesAndNamedWhenMissing) {
  ovtest::TempDir root;
  // Normalizing works on the text of the path alone. It matters because the expected paths below
  // are compared as strings, where a doubled slash or a "." would make equal folders differ.
  const std::string r = std::filesystem::path(root.path()).lexically_normal().string();
  // Passing false for strings leaves an Info.plist without the English table, which makes a folder
  // that can be found but is incomplete.
  auto make = [&](const std::string& rel, bool strings) {
    const std::filesystem::path dir = std::filesystem::path(r) / rel;
    std::filesystem::create_directories(dir / "en.lproj");
    std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
    if (strings) std::ofstream(dir / "en.lproj/Localizable.strings") << "\"k\" = \"v\";\n";
  };
  make("build/resources", true);
  make("copy/resources", true);
  make("prefix/share/orvane-gallery-export/resources", true);
  make("half/resources", false);
  for (const char* dir : {"build/bin", "copy", "prefix/bin", "half/bin", "alone/bin"}) {
    std::filesystem::create_directories(std::filesystem::path(r) / dir);
  }
  struct Case {
    const char* program;  // the program's folder
    const char* found;    // the resources folder found, "" when none
    // An empty list means the check must succeed; otherwise every fragment must appear in the
    // message.
    std::vector<std::string> inMessage;
  } cases[] = {
      {"build/bin", "build/resources", {}},
      {"copy", "copy/resources", {}},
      {"prefix/bin", "prefix/share/orvane-gallery-export/resources", {}},
      {"half/bin", "half/resources", {"no en.lproj/Localizable.strings in " + r + "/half/resources"}},
      {"alone/bin", "",
       {"no Info.plist and en.lproj/Localizable.strings in " + r + "/alone/resources, " + r +
            "/alone/bin/resources, " + r + "/alone/share/orvane-gallery-export/resources",
        "cmake --install", "OV_RESOURCES_DIR"}},
  };
  ScopedEnv env("OV_RESOURCES_DIR", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = r + "/" + c.program;
    const Status status = Bundle::checkResources(program);
    if (c.inMessage.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.code(), StatusCode::NotFound);
      for (const std::string& part : c.inMessage) {
        EXPECT_NE(status.message().find(part), std::string::npos) << status.message();
      }
    }
    // The incomplete "half" folder is still returned by findResourcesDir even though
    // checkResources fails for it, so finding and checking are separate answers.
    if (c.found[0] != '\0') {
      EXPECT_EQ(Bundle::findResourcesDir(program), r + "/" + c.found);
    }
  }
  // A folder named in the environment is the only one looked at.
  ScopedEnv named("OV_RESOURCES_DIR", (r + "/alone").c_str());
  // The build/bin program passed the check above, so a failure here shows that the named folder is
  // not backed up by the usual search.
  const Status status = Bundle::checkResources(r + "/build/bin");
  EXPECT_NE(status.message().find("no Info.plist and en.lproj/Localizable.strings in " + r + "/alone (the folder OV_RESOURCES_DIR names)"),
            std::string::npos)
      << status.message();
}

// LANGUAGE entries come first and the locale follows: "pt_BR:fr" with en_GB gives three languages,
// while the locale identifier stays en_GB. LC_ALL outranks LANG, as does LC_MESSAGES. The codeset
// and modifier are dropped, so de_DE.UTF-8@euro becomes de_DE, and "C" or nothing at all means
// English.
TEST(PreferredLanguages, ComeFromLanguageThenTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
    std::string locale;
  } cases[] = {
      {nullptr, nullptr, nullptr, "fr_CA.UTF-8", {"fr_CA"}, "fr_CA"},
      {nullptr, "de_DE.UTF-8@euro", nullptr, "fr_CA.UTF-8", {"de_DE"}, "de_DE"},
      {nullptr, nullptr, "it_IT", "fr_CA.UTF-8", {"it_IT"}, "it_IT"},
      {"pt_BR:fr", nullptr, nullptr, "en_GB.UTF-8", {"pt_BR", "fr", "en_GB"}, "en_GB"},
      {nullptr, nullptr, nullptr, "C.UTF-8", {"en"}, "en_US"},
      {nullptr, nullptr, nullptr, nullptr, {"en"}, "en_US"},
  };
  for (const auto& c : cases) {
    // All four variables are set in each pass, even to null, so nothing from the machine or the
    // previous case leaks in.
    ScopedEnv a("LANGUAGE", c.language);
    ScopedEnv b("LC_ALL", c.lcAll);
    ScopedEnv d("LC_MESSAGES", c.lcMessages);
    ScopedEnv e("LANG", c.lang);
    EXPECT_EQ(preferredLanguages(), c.expected);
    EXPECT_EQ(currentLocaleIdentifier(), c.locale);
  }
}

}  // namespace
