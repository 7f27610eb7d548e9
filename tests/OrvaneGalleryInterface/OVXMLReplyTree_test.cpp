// Reply tree: parsing into nodes, the search order, values with references, success and fault
// text, the dump, and failures with their offsets.
#include "OVXMLReplyTree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Node type and text of every node in pre-order, one "type:text" per entry, for comparing trees.
void flatten(const OVXMLNode& node, int depth, std::vector<std::string>* out) {
  // The given node itself is never listed, so the document node stays out of the result and the
  // top-level nodes stand at depth 0.
  for (const OVXMLNode& child : node.children) {
    // The leading dots give the depth: for "<r><a>x</a></r>" the entries are "2:r", ".2:a" and
    // "..6:x". A node attached to the wrong parent therefore fails the comparison even when its
    // type and text are right.
    out->push_back(std::string(static_cast<std::size_t>(depth), '.') +
                   std::to_string(static_cast<int>(child.type)) + ":" + child.text);
    flatten(child, depth + 1, out);
  }
}

// A failed parse has a null document and gives an empty list here, so callers check ok() first to
// see the parser's message instead of a bare list mismatch.
std::vector<std::string> flatten(const OVXMLReplyTree& tree) {
  std::vector<std::string> out;
  if (tree.document()) flatten(*tree.document(), 0, &out);
  return out;
}

TEST(ReplyTreeParse, SplitsTextAndReferencesIntoNodes) {
  struct ParseCase {
    std::string_view name;
    std::string_view xml;
    std::vector<std::string> nodes;
  };
  // A reference ends the text node before it and becomes a node of its own, holding what stands
  // between "&" and ";" unchanged: "&#xE9;" gives "#xE9". Text made up of white space alone is
  // dropped, which leaves <b> without children in the second case, while " x " keeps its blanks. A
  // CDATA section stays raw, so the "&amp;" inside it does not become a reference node.
  const ParseCase cases[] = {
      {"elements and text", "<r><a>x</a><b/></r>", {"2:r", ".2:a", "..6:x", ".2:b"}},
      {"white space between elements dropped",
       "<?xml version=\"1.0\"?>\n<r>\n  <a> x </a>\n  <b>\t</b>\n</r>\n",
       {"2:r", ".2:a", "..6: x ", ".2:b"}},
      {"entity and character references",
       "<r>a &amp; b&#233;&#xE9;&nbsp;c</r>",
       {"2:r", ".6:a ", ".10:amp", ".6: b", ".10:#233", ".10:#xE9", ".10:nbsp", ".6:c"}},
      {"cdata, comment, processing instruction",
       "<r><![CDATA[<raw>&amp;]]><!-- note --><?app go?>t</r>",
       {"2:r", ".7:<raw>&amp;", ".5: note ", ".4:app", ".6:t"}},
      {"document type and a comment outside the root",
       "<!DOCTYPE r><!--c--><r/>", {"11:r", "5:c", "2:r"}},
      {"line endings normalised", "<r>a\r\nb</r>", {"2:r", ".6:a\nb"}},
      {"byte-order mark skipped", "\xEF\xBB\xBF<r>\xC3\xA9t\xC3\xA9</r>",
       {"2:r", ".6:\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(c.xml);
    // This has to be an ASSERT, because the next line dereferences document(), which is null after
    // a failed parse.
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.status().description;
    EXPECT_EQ(tree.document()->type, kOVXMLNodeTypeDocument);
    EXPECT_EQ(flatten(tree), c.nodes) << c.name;
  }
}

TEST(ReplyTreeParse, AttributesResolveReferences) {
  // Attribute values follow other rules than element values. A character reference above 255
  // resolves (&#x20AC; becomes three UTF-8 bytes), whereas an element value drops it. An unknown
  // name such as &foo; stays as written, and so does &AMP;, because names are case-sensitive here.
  // The tab in "ws" comes back as a blank.
  const OVXMLReplyTree tree = OVXMLReplyTree::parse(
      "<r><site status=\"live\" t=\"a&amp;b &lt;&#233;&#x20AC;\" odd=\"&foo; &AMP;\" "
      "ws=\"a\tb\"/></r>");
  ASSERT_TRUE(tree.ok()) << tree.status().description;
  const OVXMLNode* site = searchXMLTree(tree.document(), "site", false, true, true);
  const auto attributes = getXMLTreeAttributes(site);
  ASSERT_TRUE(attributes.has_value());
  const OVXMLAttributes expected = {{"status", "live"},
                                    {"t", "a&b <\xC3\xA9\xE2\x82\xAC"},
                                    {"odd", "&foo; &AMP;"},
                                    {"ws", "a b"}};
  EXPECT_EQ(*attributes, expected);
  // Only elements have attributes.
  EXPECT_FALSE(getXMLTreeAttributes(tree.document()).has_value());
  EXPECT_FALSE(getXMLTreeAttributes(nullptr).has_value());
  const OVXMLNode* text = searchXMLTree(tree.document(), "r", false, true, true);
  ASSERT_NE(text, nullptr);
  // Despite the variable's name this is the element r. An element without attributes gives an
  // empty set, which callers can tell apart from the missing result for a node that is no element.
  EXPECT_EQ(getXMLTreeAttributes(text), OVXMLAttributes{});
}

TEST(ReplyTreeParse, MalformedInputReportsFailureAndOffset) {
  struct BadCase {
    std::string_view name;
    std::string_view xml;
    std::size_t offset;
  };
  // Offsets are zero-based bytes. In "<r><a></b></r>" the offset 8 is the "b" of the wrong end
  // tag. Bad references in text point at their "&": "<r>fish & chips</r>" has it at 3 + 5 = 8. A
  // bad reference inside an attribute is reported at the start of its tag instead, hence 3 for the
  // element s. When the input just stops, the offset is the last byte or the length of the reply.
  const BadCase cases[] = {
      {"mismatched end tag", "<r><a></b></r>", 8},
      {"unclosed root", "<r><a>x</a>", 10},
      {"empty reply", "", 0},
      {"text only", "hello", 5},
      {"bad reference in an attribute", "<r><s a=\"x&y\"/></r>", 3},
      {"bare ampersand", "<r>fish & chips</r>", 8},
      {"reference without semicolon", "<r>&amp x</r>", 3},
      {"character reference without digits", "<r>ok&#;</r>", 5},
      {"hex reference with bad digit", "<r>&#xZZ;</r>", 3},
      // The parser places this error one past the end; the offset stays inside the reply.
      {"attribute name cut off at the end", "<r><a kkk", 9},
  };
  for (const auto& c : cases) {
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(c.xml);
    EXPECT_FALSE(tree.ok()) << c.name;
    // After a failure there is no partial tree to read, even if many nodes had been parsed before
    // the error.
    EXPECT_EQ(tree.document(), nullptr) << c.name;
    EXPECT_FALSE(tree.status().description.empty()) << c.name;
    EXPECT_EQ(tree.status().offset, c.offset) << c.name << ": " << tree.status().description;
  }
}

// Bytes that are not UTF-8 are read as U+FFFD, one for each maximal ill-formed subpart; the rest
// of the reply reads as sent.
TEST(ReplyTreeParse, IllFormedUtf8IsReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of replacements follows from how far a sequence could still have been valid. E2 82
  // is a good start of a three-byte form, so both bytes give one U+FFFD. After ED the next byte
  // may go up to 9F only, so ED A0 80 breaks at once and gives three; F4 90 80 80 gives four for
  // the same reason. The literal "\xBF" "b" is split because a hex escape would otherwise swallow
  // the "b" as another digit.
  struct Case {
    std::string_view name;
    std::string_view xml;
    std::string text;
  } cases[] = {
      {"lead byte without its continuation", "<r>\xC3(</r>", r + "("},
      {"overlong form", "<r>\xC0\xAF</r>", r + r},
      {"stray continuation bytes", "<r>a\x80\xBF" "b</r>", "a" + r + r + "b"},
      {"byte that never starts a sequence", "\xEF\xBB\xBF<r>\xFF</r>", r},
      {"truncated three-byte sequence", "<r>\xE2\x82x</r>", r + "x"},
      {"surrogate", "<r>\xED\xA0\x80</r>", r + r + r},
      {"past U+10FFFF", "<r>\xF4\x90\x80\x80</r>", r + r + r + r},
      {"well-formed text is kept", "<r>caf\xC3\xA9 \xF0\x9F\x93\xB7</r>", "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
  };
  for (const auto& c : cases) {
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(c.xml);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.status().description;
    EXPECT_EQ(searchXMLTreeForValue(tree.document(), "r", false, true, true), c.text) << c.name;
  }
  // A truncated sequence at the very end, after the root element, is text outside it like any
  // other and the reply still reads.
  EXPECT_TRUE(OVXMLReplyTree::parse("<r/>\xE2\x82").ok());
}

TEST(ReplyTreeParse, DeepNestingIsRefused) {
  std::string ok, deep;
  // Exactly kMaxDepth open elements are still accepted, which pins the limit from below; the deep
  // reply then pins it from above.
  for (int i = 0; i < OVXMLReplyTree::kMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < OVXMLReplyTree::kMaxDepth; ++i) ok += "</a>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_TRUE(OVXMLReplyTree::parse(ok).ok());
  const OVXMLReplyTree tree = OVXMLReplyTree::parse(deep);
  EXPECT_FALSE(tree.ok());
  // Each "<a>" takes three bytes, so this is where the first start tag beyond the limit begins.
  // The parser stops there and does not read the remaining levels first.
  EXPECT_EQ(tree.status().offset, 3u * OVXMLReplyTree::kMaxDepth);
}

// The tree is a member, so the node pointers that a test takes from doc() stay usable until the
// test ends.
class ReplyTreeSearch : public ::testing::Test {
 protected:
  // Pre-order: r, head, Status(account), status, text "status-ok", album, title, STATUS.
  const OVXMLReplyTree tree_ = OVXMLReplyTree::parse(
      "<r><head><account_status><status>dup</status></account_status></head>"
      "<status>status-ok</status>"
      "<album><title>T</title><STATUS>inner</STATUS></album></r>");
  const OVXMLNode* doc() const { return tree_.document(); }
};

TEST_F(ReplyTreeSearch, FindsInPreOrderWithTheFlags) {
  // Without this check a broken fixture would go unnoticed in the cases that expect no node, since
  // a search from a null document also finds nothing.
  ASSERT_TRUE(tree_.ok());
  struct SearchCase {
    std::string_view name;
    bool sub, ignoreCase, recursive;
    std::optional<std::string> value;  // none: no node
    int type;
  };
  // The first match in pre-order wins, even if a shallower one follows. "status" compared exactly
  // passes over account_status and lands on "dup", while the substring search already stops at
  // account_status. With case respected, "STATUS" passes both lower-case elements and reaches the
  // one inside album. Type 0 marks a search that must find nothing; type 6 without a value is a
  // text node that was found but has no children to read.
  const SearchCase cases[] = {
      // The nested account_status comes before the top-level status element.
      {"status", false, true, true, "dup", 2},
      {"status", true, true, true, "", 2},  // "account_status" holds only an element
      {"STATUS", false, false, true, "inner", 2},
      {"Status", false, false, true, std::nullopt, 0},
      // Text nodes are compared too.
      {"status-ok", false, true, true, std::nullopt, 6},
      {"title", false, true, true, "T", 2},
      // Without recursion only the node and its direct children count.
      {"title", false, true, false, std::nullopt, 0},
      {"r", false, true, false, "", 2},
      {"nothing", true, true, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const OVXMLNode* found = searchXMLTree(doc(), c.name, c.sub, c.ignoreCase, c.recursive);
    if (c.type == 0) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->type, c.type) << c.name;
    EXPECT_EQ(valueOfXMLNode(found), c.value) << c.name;
    // The combined call must agree with searching first and reading the value afterwards,
    // including where the found node has no value.
    EXPECT_EQ(searchXMLTreeForValue(doc(), c.name, c.sub, c.ignoreCase, c.recursive), c.value);
  }
  // The search starts with the given node itself.
  const OVXMLNode* album = searchXMLTree(doc(), "album", false, true, true);
  // Recursion is off here, so the match can come from the start node alone; the next line reaches
  // one level down to the STATUS child, ignoring case.
  EXPECT_EQ(searchXMLTree(album, "album", false, true, false), album);
  EXPECT_EQ(searchXMLTreeForValue(album, "status", false, true, false), "inner");
  EXPECT_EQ(searchXMLTree(nullptr, "r", false, true, true), nullptr);
}

TEST_F(ReplyTreeSearch, CollectsDirectChildrenOnly) {
  const OVXMLReplyTree tree = OVXMLReplyTree::parse(
      "<set><album>1</album><x><album>nested</album></x><ALBUM>2</ALBUM><album>3</album></set>");
  ASSERT_TRUE(tree.ok());
  const OVXMLNode* set = searchXMLTree(tree.document(), "set", false, true, true);
  std::vector<const OVXMLNode*> found;
  // The number before the output list says how many further levels are entered below the direct
  // children. With 0 the album inside x is left out, and the results keep document order.
  searchXMLTreeMultiple(set, "album", false, true, 0, &found);
  std::vector<std::string> values;
  for (const OVXMLNode* n : found) values.push_back(valueOfXMLNode(n).value_or("?"));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  found.clear();
  // With case respected ALBUM no longer matches, which leaves the albums 1 and 3.
  searchXMLTreeMultiple(set, "album", false, false, 0, &found);
  EXPECT_EQ(found.size(), 2u);
  found.clear();
  // One extra level also takes in the album inside x: three direct children plus one nested make
  // 4.
  searchXMLTreeMultiple(set, "album", false, true, 1, &found);
  EXPECT_EQ(found.size(), 4u);
  found.clear();
  searchXMLTreeMultiple(nullptr, "album", false, true, 0, &found);
  EXPECT_TRUE(found.empty());
}

TEST(ReplyTreeValue, ReferencesResolveAsTheValueRulesSay) {
  struct ValueCase {
    std::string_view name;
    std::string_view xml;
    std::optional<std::string> value;
  };
  // An empty string and no value are different results. An element with children that yield no
  // text, such as a lone CDATA section, reads as "", while <v/> and <v></v> have no children and
  // give no value. Character references count up to 255 and vanish from 256 on, so "a&#256;b"
  // reads "ab". Text inside child elements is not gathered: "deep" is lost and "top" stays.
  const ValueCase cases[] = {
      {"predefined entities", "<v>&amp;&apos;&lt;&gt;&quot;</v>", "&'<>\""},
      {"predefined names ignore case", "<v>&AMP;&Lt;</v>", "&<"},
      {"decimal 233", "<v>caf&#233;</v>", "caf\xC3\xA9"},
      {"hex 233", "<v>caf&#xe9;</v>", "caf\xC3\xA9"},
      {"hex upper digits", "<v>&#xE9;</v>", "\xC3\xA9"},
      {"code 255 kept", "<v>&#255;</v>", "\xC3\xBF"},
      {"code 256 dropped", "<v>a&#256;b</v>", "ab"},
      {"euro dropped", "<v>5&#x20AC;</v>", "5"},
      {"other entity dropped", "<v>a&nbsp;b</v>", "ab"},
      {"cdata reads empty", "<v><![CDATA[hidden]]></v>", ""},
      {"comment ignored", "<v>a<!--x-->b</v>", "ab"},
      {"element children give nothing", "<v><w>deep</w>top</v>", "top"},
      {"utf-8 text kept", "<v>\xE6\x97\xA5\xE6\x9C\xAC</v>", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"empty element has no value", "<v/>", std::nullopt},
      {"start-end pair has no value", "<v></v>", std::nullopt},
  };
  for (const auto& c : cases) {
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(c.xml);
    ASSERT_TRUE(tree.ok()) << c.name;
    EXPECT_EQ(searchXMLTreeForValue(tree.document(), "v", false, true, true), c.value) << c.name;
  }
  EXPECT_EQ(valueOfXMLNode(nullptr), std::nullopt);
  // A reference node without digits (only a hand-built tree can hold one) gives nothing.
  OVXMLNode v{kOVXMLNodeTypeElement, "v", {}, {}};
  v.children.push_back({kOVXMLNodeTypeText, "a", {}, {}});
  v.children.push_back({kOVXMLNodeTypeEntityReference, "#", {}, {}});
  v.children.push_back({kOVXMLNodeTypeEntityReference, "#x", {}, {}});
  // Twenty nines do not fit into 64 bits. Such a reference must give nothing, neither a
  // wrapped-around character nor an exception.
  v.children.push_back({kOVXMLNodeTypeEntityReference, "#99999999999999999999", {}, {}});
  // Code 65 is "A". It stands last to show that the unusable references before it are skipped and
  // do not end the reading.
  v.children.push_back({kOVXMLNodeTypeEntityReference, "#65", {}, {}});
  EXPECT_EQ(valueOfXMLNode(&v), "aA");
}

TEST(StringContains, Options) {
  EXPECT_TRUE(stringContains("account_status", "status", kOVCaseSensitiveCompare));
  EXPECT_FALSE(stringContains("account_STATUS", "status", kOVCaseSensitiveCompare));
  EXPECT_TRUE(stringContains("account_STATUS", "status", kOVCaseInsensitiveCompare));
  // The sought text is longer than the searched one, so a comparison that ran on past the end
  // would show up here.
  EXPECT_FALSE(stringContains("stat", "status", kOVCaseInsensitiveCompare));
  EXPECT_TRUE(stringContains("anything", "", kOVCaseSensitiveCompare));
  // The match ends exactly at the last character, which catches a search loop that stops one
  // position too early.
  EXPECT_TRUE(stringContains("xxSTATUS", "status", kOVCaseInsensitiveCompare));
  EXPECT_FALSE(stringContains("", "a", kOVCaseInsensitiveCompare));
}

TEST(ReplySuccess, DecidedByTheFirstStatusLikeNode) {
  struct SuccessCase {
    std::string_view name;
    std::string_view xml;
    bool succeeded;
    std::optional<std::string> fault;
  };
  // The status element is found by substring and without regard to case, but its value must be
  // exactly "success". When account_status comes first it decides, and since it holds only an
  // element its value is empty; the later "success" is not looked at. That empty value explains
  // the run of blanks in "Status =   Message". A missing message is replaced by "null message
  // string".
  const SuccessCase cases[] = {
      {"plain success", "<r><status>success</status><sessionid>s</sessionid></r>", true,
       std::nullopt},
      {"failure with message",
       "<r><status>invalid_password</status><message>Wrong &amp; bad</message></r>", false,
       "Status = invalid_password  Message = Wrong & bad"},
      {"failure without message", "<r><status>exception</status></r>", false,
       "Status = exception  Message = null message string"},
      {"case counts in the value", "<r><status>Success</status></r>", false,
       "Status = Success  Message = null message string"},
      {"element name case ignored", "<r><STATUS>success</STATUS></r>", true, std::nullopt},
      {"account_status first decides",
       "<r><account_status><status>ok</status></account_status><status>success</status></r>",
       false, "Status =   Message = null message string"},
      {"no status at all", "<r><x>success</x></r>", false,
       "Status =   Message = null message string"},
      {"message found by substring",
       "<r><status>sub_error</status><error_message>m</error_message></r>", false,
       "Status = sub_error  Message = m"},
  };
  for (const auto& c : cases) {
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(c.xml);
    ASSERT_TRUE(tree.ok()) << c.name;
    const OVXMLNode* result = searchLumzaXMITreeForResult(tree.document());
    // Both searches hand back the document node itself, so the success and fault functions look
    // through the whole reply from there.
    EXPECT_EQ(result, tree.document());
    EXPECT_EQ(searchLumzaXMITreeForReturn(tree.document()), tree.document());
    EXPECT_EQ(succeededLumzaXMITree(result), c.succeeded) << c.name;
    // A successful reply has no fault string at all, not an empty one.
    EXPECT_EQ(getFaultStringLumzaXMITree(result), c.fault) << c.name;
  }
  EXPECT_FALSE(succeededLumzaXMITree(nullptr));
}

TEST(ReplyDump, IndentsChildrenAndShowsTypes) {
  const OVXMLReplyTree tree = OVXMLReplyTree::parse(
      "<r v=\"1\"><a id=\"x&amp;y\" b=\"2\">t&amp;&#233;&lt;</a><!--c--><![CDATA[d]]><e/></r>");
  ASSERT_TRUE(tree.ok());
  std::string dump;
  dumpXMLTree(tree.document(), &dump, "");
  // The start node is not printed; its children come first, one more blank per level. Attributes
  // are sorted by name, so b precedes id although the reply has them the other way round, and an
  // element without attributes still shows empty braces. Predefined references print as their
  // character, while #233 prints as stored.
  EXPECT_EQ(dump,
            "r - Type:2 - Attributes:{v = \"1\"}\n"
            " a - Type:2 - Attributes:{b = \"2\"; id = \"x&y\"}\n"
            "  t - Type:6\n"
            "  & - Type:10\n"
            "  #233 - Type:10\n"
            "  < - Type:10\n"
            " c - Type:5\n"
            " d - Type:7\n"
            " e - Type:2 - Attributes:{}\n");
  std::string padded = "keep\n";
  const OVXMLNode* e = searchXMLTree(tree.document(), "a", false, true, true);
  // The variable e holds the element a, so its four children are listed. The dump is appended
  // behind the existing "keep" line, and the given padding stands in front of each line.
  dumpXMLTree(e, &padded, ">>");
  EXPECT_EQ(padded, "keep\n>>t - Type:6\n>>& - Type:10\n>>#233 - Type:10\n>>< - Type:10\n");
  // A null node and a null output are both accepted and do nothing; the size compared below shows
  // that the text did not grow.
  dumpXMLTree(nullptr, &padded, "");
  dumpXMLTree(tree.document(), nullptr, "");
  EXPECT_EQ(padded.size(), std::string("keep\n>>t - Type:6\n>>& - Type:10\n>>#233 - Type:10\n"
                                       ">>< - Type:10\n").size());
}

}  // namespace
