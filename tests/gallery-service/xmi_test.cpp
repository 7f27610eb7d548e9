// Request and reply documents: a request that is not well-formed XML 1.0 is refused with a
// reason (including what the XML parser itself lets through), and a reply never carries a
// character XML 1.0 forbids, whatever text it was given.
#include "Xmi.h"

#include <gtest/gtest.h>

#include <string>

namespace gallery {
namespace {

// Runs tables of small documents through XmiRequest::parse and XmiReply::failure. For a request,
// parse returns either a parsed document or an empty result with the reason in its second
// argument, so the first table checks the empty result and a part of that reason, and the second
// reads back the root name and the text of one child. For replies, the third table compares
// serialized text with the exact bytes expected. The cases share no state and can be added to or
// reordered freely.
TEST(XmiRequest, DocumentsThatAreNotWellFormedAreRefused) {
  struct Case {
    const char* label;
    // A std::string rather than a char pointer, because the zero byte case needs its full length:
    // 4 + 1 + 4 = 9 bytes, where a pointer would end after the first element.
    std::string text;
    const char* reasonContains;
  };
  // Some inputs need decoding: C0 AF is '/' (2F) spread over two bytes, which UTF-8 does not
  // allow, and C3 97 is U+00D7, a valid character that XML does not permit in names.
  const Case cases[] = {
      {"duplicate attribute on the root",
       R"(<partner_query action="get_albums" version="3.0" version="2.0"/>)",
       "duplicate attribute"},
      {"duplicate attribute on a child", R"(<a version="3.0"><b x="1" y="2" x="3"/></a>)",
       "duplicate attribute"},
      {"second root element", R"(<a version="3.0"/><b/>)", "root element"},
      {"text after the root", "<a/>trailing", "outside the root"},
      {"text before the root", "leading<a/>", "outside the root"},
      {"CDATA after the root", "<a/><![CDATA[x]]>", "outside the root"},
      {"XML declaration after the root", R"(<a/><?xml version="1.0"?>)", "declaration"},
      {"document type after the root", "<a/><!DOCTYPE a>", "document type"},
      {"XML declaration inside the root", R"(<a><?xml version="1.0"?></a>)", "declaration"},
      {"control character in text", "<a>x\x01y</a>", "character"},
      {"control character in an attribute", "<a v=\"\x1f\"/>", "character"},
      {"reference to a control character", "<a>&#1;</a>", "character"},
      {"hexadecimal reference to a control character", "<a x=\"&#x1B;\"/>", "character"},
      {"reference to character zero", "<a>ab&#0;cd</a>", "character"},
      {"reference to a surrogate", "<a>&#xD800;</a>", "character"},
      {"reference to U+FFFE", "<a>&#xFFFE;</a>", "character"},
      {"byte that is not UTF-8", "<a>\xff</a>", "UTF-8"},
      {"overlong UTF-8", "<a>\xc0\xaf</a>", "UTF-8"},
      {"zero byte", std::string("<a/>\0<b/>", 9), "character"},
      {"element name with a character names cannot hold", "<a\xc3\x97z/>", "name"},
      {"no root element", R"(<?xml version="1.0"?>)", "root element"},
      {"empty", "", "root element"},
      {"unclosed element", "<a><b></a>", "at offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each case, so a reason left by the case before cannot satisfy the search below.
    std::string error;
    EXPECT_FALSE(XmiRequest::parse(c.text, error).has_value());
    EXPECT_NE(error.find(c.reasonContains), std::string::npos) << error;
  }
}

TEST(XmiRequest, WellFormedDocumentsAreRead) {
  struct Case {
    const char* label;
    std::string text;
    const char* root;
    const char* value;  // text of <v>
  };
  // In CDATA the text &#1; is five plain characters, not a reference, so it is accepted here
  // although the same text outside CDATA is refused above. The reference &#9; is a tab, which XML
  // 1.0 allows.
  const Case cases[] = {
      {"declaration, comments and blanks around the root",
       "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<!-- c -->\n<r><v>x</v></r>\n"
       "<!-- d -->\n",
       "r", "x"},
      {"references resolved", "<r><v>&amp;&lt;&#233;&#x4E2D;&#9;</v></r>", "r",
       "&<\xc3\xa9\xe4\xb8\xad\t"},
      {"CDATA section", "<r><v><![CDATA[<&#1;>]]></v></r>", "r", "<&#1;>"},
      {"names beyond ASCII", "<r\xc3\xa9sum\xc3\xa9><v>\xf0\x9f\x98\x80</v></r\xc3\xa9sum\xc3\xa9>",
       "r\xc3\xa9sum\xc3\xa9", "\xf0\x9f\x98\x80"},
      {"document type before the root", "<!DOCTYPE r><r><v>y</v></r>", "r", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    auto req = XmiRequest::parse(c.text, error);
    ASSERT_TRUE(req.has_value()) << error;
    EXPECT_EQ(req->rootName(), c.root);
    EXPECT_EQ(req->value({"v"}), c.value);
  }
}

TEST(XmiReply, CharactersXmlForbidsAreReplacedNotReferenced) {
  struct Case {
    const char* label;
    std::string text;
    std::string written;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // Ill-formed UTF-8 costs one U+FFFD per byte, so the three bytes of the surrogate ED A0 80 give
  // three. U+FFFE is well-formed UTF-8 but forbidden in XML, so its three bytes count as one
  // character and give one.
  const Case cases[] = {
      {"control characters", "a\x01z\x0b\x1f", "a" + r + "z" + r + r},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"bytes that are not UTF-8", "x\xffy\xc3", "x" + r + "y" + r},
      {"encoded surrogate", "\xed\xa0\x80!", r + r + r + "!"},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", r + r},
      {"characters XML allows", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 &<>",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 &amp;&lt;&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = XmiReply::failure("partner_login_response", "lumza_login\x02", "exception",
                                        c.text)
                          .serialize();
    EXPECT_NE(out.find("<message>" + c.written + "</message>"), std::string::npos) << out;
    // A numeric reference to a forbidden character is as ill-formed as the character itself, so
    // escaping it that way would not help.
    EXPECT_EQ(out.find("&#"), std::string::npos) << out;
    EXPECT_NE(out.find("action=\"lumza_login" + r + "\""), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace gallery
