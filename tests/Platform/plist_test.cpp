/*
 * Checks how property list values are built, written as XML, parsed, looked up and edited. One
 * shared builder supplies a tree of mixed types, which the XML and binary cases carry through a
 * full trip and compare with the original. Further cases feed damaged, oversized or absent input
 * and expect a status code with a message instead of an exception. The rest pin down what callers
 * lean on: lookups that miss quietly, copies that do not affect each other, and dates held to a
 * fixed range.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "Platform/Plist.h"
#include "support/TestEnv.h"

using namespace Platform;

namespace {

// Gives each caller a fresh tree. The name mixes a two-byte UTF-8 character with characters XML
// must escape, and the blob holds a zero and bytes above 0x7F, which handling it as plain text
// could damage.
Plist sample() {
  Plist d = Plist::dictionary();
  d.set("name", Plist::string("Caf\xC3\xA9 <&> \"quoted\""));
  d.set("flag", Plist::boolean(true));
  d.set("off", Plist::boolean(false));
  d.set("count", Plist::integer(42));
  d.set("negative", Plist::integer(-7));
  // Needs 41 bits, so a cut to 32 bits on the way out or back would show.
  d.set("big", Plist::integer(1LL << 40));
  d.set("ratio", Plist::real(0.1));
  d.set("when", Plist::date(1700000000.0));
  const std::uint8_t raw[] = {0, 1, 2, 0xFF, 0x80};
  d.set("blob", Plist::data(raw));
  Plist list = Plist::array();
  list.append(Plist::string("one"));
  Plist inner = Plist::dictionary();
  inner.set("k", Plist::string("v"));
  list.append(inner);
  d.set("list", list);
  d.set("empty", Plist::string(""));
  return d;
}

// Comparing the trees alone would miss a value already lost while building, since both sides would
// lack it. The literal checks that follow catch that.
TEST(Plist, XmlRoundTripKeepsEveryTypeAndValue) {
  Plist original = sample();
  Result<Plist> back = Plist::parse(original.toXml());
  ASSERT_TRUE(back) << back.status().toString();
  EXPECT_TRUE(*back == original);
  const Plist& p = *back;
  EXPECT_EQ(p.get("name").asString(), "Caf\xC3\xA9 <&> \"quoted\"");
  EXPECT_EQ(p.get("flag").asBool(), true);
  EXPECT_EQ(p.get("off").asBool(), false);
  EXPECT_EQ(p.get("count").asInteger(), 42);
  EXPECT_EQ(p.get("negative").asInteger(), -7);
  EXPECT_EQ(p.get("big").asInteger(), 1LL << 40);
  EXPECT_DOUBLE_EQ(*p.get("ratio").asReal(), 0.1);
  // Dates are stored as an offset from 2001, so the value is converted in both directions and
  // compared with a tolerance.
  EXPECT_NEAR(*p.get("when").asDate(), 1700000000.0, 1e-6);
  EXPECT_EQ(p.get("blob").asData(), (Bytes{0, 1, 2, 0xFF, 0x80}));
  EXPECT_EQ(p.get("list").size(), 2u);
  EXPECT_EQ(p.get("list").at(1).get("k").asString(), "v");
  EXPECT_EQ(p.get("empty").asString(), "");
}

TEST(Plist, BinaryInputIsReadToo) {
  Plist original = sample();
  // Written by libplist's binary writer, which this layer does not wrap.
  ASSERT_TRUE(Plist::parse(original.toXml()));
  plist_t node = nullptr;
  std::string text = original.toXml();
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &node);
  ASSERT_NE(node, nullptr);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bin, &length);
  plist_free(node);
  ASSERT_NE(bin, nullptr);
  // Binary data contains zero bytes, so the length travels with the pointer. The buffer is
  // released right after this call while the result is still used below, so the parsed tree must
  // not point into it.
  Result<Plist> back = Plist::parse(std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(bin), length));
  plist_to_bin_free(bin);
  ASSERT_TRUE(back) << back.status().toString();
  EXPECT_TRUE(*back == original);
}

TEST(Plist, MalformedInputIsAFailureNotAnException) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // The rows fail at different depths: no content, no markup, a tree cut short, mismatched tags, a
  // binary signature with nothing valid behind it, and well-formed XML with an element that
  // property lists do not have.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"garbage", "this is not a property list"},
      {"unclosed document", head + "<dict><key>a</key><string>b</string>"},
      {"unclosed string", head + "<dict><key>a</key><string>b</dict></plist>"},
      {"binary magic then junk", std::string("bplist00") + std::string(40, '\x01')},
      {"unknown element", head + "<frob/></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Plist> r = Plist::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.status().code(), StatusCode::InvalidData);
    EXPECT_FALSE(r.status().message().empty());
  }
}

TEST(Plist, OversizedFilesAreRefused) {
  ovtest::TempDir dir;
  std::string path = dir.file("big.plist");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string prefix = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>";
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  std::string chunk(1 << 20, 'x');
  // The bound is inclusive, so one chunk more is written than fits whole: a limit of 4 MiB would
  // give 5 chunks. The text alone is then over the limit, however the division rounds.
  for (std::size_t i = 0; i <= kMaxPlistBytes / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
  // Closing the tags keeps the file well formed, so its size is the one reason left to refuse it.
  std::fputs("</string></plist>", f);
  std::fclose(f);
  Result<Plist> r = Plist::parseFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.status().code(), StatusCode::TooLarge);
  EXPECT_NE(r.status().message().find("larger"), std::string::npos) << r.status().message();
  EXPECT_EQ(Plist::parseFile(dir.file("absent.plist")).status().code(), StatusCode::NotFound);
  // A parse failure names the file.
  ASSERT_TRUE(ovtest::writeText(dir.file("bad.plist"), "not a plist"));
  r = Plist::parseFile(dir.file("bad.plist"));
  EXPECT_EQ(r.status().code(), StatusCode::InvalidData);
  // A search that may start at position 0 and no later is a prefix test: the message must begin
  // with the path, a colon and a space.
  EXPECT_EQ(r.status().message().rfind(dir.file("bad.plist") + ": ", 0), 0u) << r.status().message();
}

TEST(Plist, WrongTypeAndMissingLookupsAreEmptyNotErrors) {
  Plist p = sample();
  EXPECT_FALSE(p.get("count").asString());
  EXPECT_FALSE(p.get("name").asInteger());
  EXPECT_FALSE(p.get("flag").asInteger()) << "a boolean is not an integer";
  EXPECT_EQ(p.get("count").asReal(), 42.0) << "an integer reads as a real";
  EXPECT_TRUE(p.get("missing").isNone());
  // A miss yields a none value that accepts further lookups, so a chain needs no check at each
  // step.
  EXPECT_TRUE(p.get("missing").get("deeper").at(3).isNone());
  EXPECT_TRUE(p.get("list").at(99).isNone());
  // Size counts the children of a container; a string has none, whatever its length.
  EXPECT_EQ(p.get("name").size(), 0u);
  Plist s = Plist::string("x");
  s.set("k", Plist::integer(1));  // ignored on a non-dictionary
  s.append(Plist::integer(1));    // ignored on a non-array
  EXPECT_EQ(s.asString(), "x");
}

TEST(Plist, DictionaryEditingAndCopiesAreIndependent) {
  Plist d = Plist::dictionary();
  d.set("b", Plist::integer(2));
  d.set("a", Plist::integer(1));
  d.set("b", Plist::integer(3));  // replaces
  // Keys keep the order of first insertion, and replacing a value does not move its key, so b
  // stays ahead of a.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
  Plist copy = d;
  copy.set("c", Plist::string("new"));
  EXPECT_FALSE(d.contains("c"));
  EXPECT_TRUE(d.remove("a"));
  EXPECT_FALSE(d.remove("a"));
  EXPECT_EQ(d.size(), 1u);
  // The copy holds b, a and c: taking a out of the source did not reach it.
  EXPECT_EQ(copy.size(), 3u);
  d.set("b", Plist());  // setting none removes
  EXPECT_EQ(d.size(), 0u);

  std::map<std::string, std::string> m{{"x", "1"}, {"y", "2"}};
  Plist fromMap = Plist::fromStringMap(m);
  fromMap.set("z", Plist::integer(3));
  EXPECT_EQ(fromMap.toStringMap(), m) << "non-string values are left out";
}

TEST(Plist, DatesOutsideTheStoredRangeAreClamped) {
  // Storage is a signed 32-bit count of seconds from 2001. For 2100 the offset is 4102444800 -
  // 978307200 = 3124137600, above 2147483647, so the date is held at that limit and reads back as
  // 3125790847.
  struct Case {
    double in;
    double out;
  } cases[] = {
      {978307200.0, 978307200.0},                    // 2001-01-01, the epoch of storage
      {0.0, 0.0},                                    // 1970
      {4102444800.0, 978307200.0 + 2147483647.0},    // 2100: past the 32-bit range
      {-2208988800.0, 978307200.0 - 2147483648.0},   // 1900: before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(*Plist::date(c.in).asDate(), c.out, 1e-6);
  }
}

}  // namespace
