// The request catalogue as data and the text operations that fill it: escaping, substitution,
// MIME types, posting-state names, and the multipart body builder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "ClientTestSupport.h"
#include "OVXMLReplyTree.h"

using namespace ovtest;

namespace {

// Every placeholder word (a run of upper-case letters and underscores that starts with a letter
// and holds an underscore) replaced by "x".
std::string fillPlaceholders(std::string_view text) {
  // Works through the text one run at a time. <a>SESSION_ID</a> becomes <a>x</a>, while lower-case
  // names, digits and punctuation are copied.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // If the character is no capital, j stays equal to i and the word is empty, which sends the
    // loop to the single-character copy at the end.
    size_t j = i;
    if (text[i] >= 'A' && text[i] <= 'Z') {
      while (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || text[j] == '_')) ++j;
    }
    const std::string_view word = text.substr(i, j - i);
    // The underscore tells placeholders from ordinary capitals: the UTF in encoding="UTF-8" has
    // none and has to survive, or the XML declaration would be spoiled.
    if (j > i && word.find('_') != std::string_view::npos) {
      out += "x";
      i = j;
    } else if (j > i) {
      out += word;
      i = j;
    } else {
      // Moves on by one character, so each turn of the loop makes progress.
      out += text[i++];
    }
  }
  return out;
}

// The ampersand has to be replaced first. Done after the others, it would hit the entities just
// written and turn "<" into "&amp;lt;". Text that is already escaped is escaped again, as "&amp;"
// shows, so callers must pass raw text.
TEST(Escaping, FivePassesInOrder) {
  struct Case {
    // No value stays no value and is kept apart from the empty string.
    std::optional<std::string> in, out;
  } cases[] = {
      {std::string("a&b"), std::string("a&amp;b")},
      {std::string("<x>"), std::string("&lt;x&gt;")},
      {std::string("it's \"q\""), std::string("it&apos;s &quot;q&quot;")},
      {std::string("&amp;"), std::string("&amp;amp;")},
      {std::string("&lt;<"), std::string("&amp;lt;&lt;")},
      {std::string("é写\t\n"), std::string("é写\t\n")},
      {std::string(""), std::string("")},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OVLumzaUpload::escapeXMLCharacters(c.in), c.out) << c.in.value_or("(none)");
  }
}

// Both variants are run from one table: the escaping one for plain values, the other for values
// that are XML themselves, such as fragments already filled in.
TEST(Substitution, ReplacesEveryOccurrenceWithoutRescanning) {
  struct Case {
    std::string doc;
    std::string word;
    // A missing value is put in as empty text and still counts as a replacement, so the
    // placeholder word does not stay in the document.
    std::optional<std::string> value;
    bool escaped;
    std::string result;
    // Occurrences replaced. In the "WW&" case it is 1 although the new text contains the word
    // twice, since the search goes on after the inserted value. An empty word matches nothing and
    // gives 0.
    uint32_t count;
  } cases[] = {
      {"<a>W</a><b>W</b>", "W", std::string("v"), true, "<a>v</a><b>v</b>", 2},
      {"<a>W</a>", "W", std::string("WW&"), true, "<a>WW&amp;</a>", 1},  // no re-scan
      {"<a>W</a>", "W", std::string("<i>"), false, "<a><i></a>", 1},
      {"<a>W</a>", "W", std::nullopt, true, "<a></a>", 1},
      {"<a>W</a>", "W", std::nullopt, false, "<a></a>", 1},
      {"<a>w</a>", "W", std::string("v"), true, "<a>w</a>", 0},  // case counts
      {"<a>X</a>", "", std::string("v"), true, "<a>X</a>", 0},
  };
  for (const auto& c : cases) {
    std::string doc = c.doc;
    const uint32_t n = c.escaped
                           ? OVLumzaUpload::updateArgumentStringInXML(&doc, c.word, c.value)
                           : OVLumzaUpload::updateArgumentStringInXMLWithoutEscapes(&doc, c.word,
                                                                                    c.value);
    EXPECT_EQ(doc, c.result) << c.doc;
    EXPECT_EQ(n, c.count) << c.doc;
  }
  // A null document is accepted and reports that nothing was replaced.
  EXPECT_EQ(OVLumzaUpload::updateArgumentStringInXML(nullptr, "W", std::string("v")), 0u);
}

// Every full template is a well-formed document with version "3.0" and the root element and
// action of its family once its placeholders are filled.
TEST(Catalogue, FullTemplatesHaveTheirRootAndAction) {
  // Keyed by template name, because the action alone is ambiguous: the chunky begin, commit and
  // complete templates all send upload_xact.
  struct Family {
    const char* name;
    const char* root;
    const char* action;
  } families[] = {
      {"lumza_login_XMLTemplate", "partner_login", "lumza_login"},
      {"lumza_logout_XMLTemplate", "partner_login", "lumza_logout"},
      {"anonymous_login_XMLTemplate", "partner_login", "anonymous_login"},
      {"create_one_account_XMLTemplate", "partner_login", "create_accounts"},
      {"get_albums_XMLTemplate", "partner_query", "get_albums"},
      {"upload_photo_XMLTemplate", "partner_upload", "upload_photo"},
      {"upload_photo_with_album_info_XMLTemplate", "partner_upload", "upload_photo"},
      {"create_album_XMLTemplate", "partner_query", "create_album"},
      {"get_user_urls_XMLTemplate", "partner_config", "get_user_urls"},
      {"get_client_config_XMLTemplate", "partner_query", "get_client_config"},
      {"smartTransfer_service_locator_XMLTemplate", "service_locator", "list_services"},
      {"single_sku_XMLTemplate", "partner_query", "single_sku"},
      {"list_retailers_XMLTemplate", "partner_query", "list_retailers"},
      {"set_album_info_XMLTemplate", "partner_query", "set_album_info"},
      {"delete_album_XMLTemplate", "partner_query", "delete_album"},
      {"rearrange_photos_XMLTemplate", "partner_query", "rearrange_photos"},
      {"delete_photo_XMLTemplate", "partner_query", "delete_photos"},
      {"set_photo_info_XMLTemplate", "partner_query", "set_photo_info"},
      {"getFriendPhotos_XMLTemplate", "partner_query", "get_friend_photos"},
      {"getFriendAlbums_XMLTemplate", "partner_query", "get_friend_albums"},
      {"copy_photos_XMLTemplate", "partner_query", "copy_photos"},
      {"get_photo_XMLTemplate", "partner_query", "get_photo"},
      {"get_photo_FATBOY_XMLTemplate", "partner_query", "get_photo"},
      {"get_photos_XMLTemplate", "partner_query", "get_photos"},
      {"get_photo_status_XMLTemplate", "partner_query", "get_photo_status"},
      {"get_photo_status_single_XMLTemplate", "partner_query", "get_photo_status"},
      {"get_favorites_album_XMLTemplate", "partner_query", "get_albums"},
      {"share_albums_XMLTemplate", "partner_query", "share_albums"},
      {"create_accounts_XMLTemplate", "partner_login", "create_accounts"},
      {"changePassword_XMLTemplate", "partner_login", "change_password"},
      {"partner_config_init_XMLTemplate", "partner_config", "init"},
      {"partner_purchase_get_inventory_XMLTemplate", "partner_purchase", "get_inventory"},
      {"chunky_begin_XMLTemplate", "partner_upload", "upload_xact"},
      {"upload_chunk_XMLTemplate", "partner_upload", "upload_chunk"},
      {"chunky_commit_XMLTemplate", "partner_upload", "upload_xact"},
      {"chunky_complete_XMLTemplate", "partner_upload", "upload_xact"},
      {"smartTransfer_inquire_XMLTemplate", "smart_transfer", "inquire"},
      {"smartTransfer_confirm_XMLTemplate", "smart_transfer", "confirm"},
  };
  // A full template is recognised by its XML declaration; the other entries are fragments to be
  // inserted into one.
  size_t full = 0;
  for (const auto& t : xmiTemplateCatalogue()) {
    if (t.text.rfind("<?xml", 0) == 0) ++full;
  }
  // A full template added to the catalogue without a row above makes this count fail, so none goes
  // unchecked.
  EXPECT_EQ(full, std::size(families)) << "every full template is in the table";
  for (const auto& f : families) {
    const std::string_view text = xmiTemplate(f.name);
    // A name that is not found gives empty text rather than an error, so this has to be caught
    // before the text is parsed.
    ASSERT_FALSE(text.empty()) << f.name;
    EXPECT_TRUE(text.rfind(R"(<?xml version="1.0" ?>)", 0) == 0 ||
                text.rfind(R"(<?xml version="1.0" encoding="UTF-8" ?>)", 0) == 0)
        << f.name;
    // Filled first, so that what is parsed has the shape of a real request and not of a template.
    const std::string filled = fillPlaceholders(text);
    const OVXMLReplyTree tree = OVXMLReplyTree::parse(filled);
    ASSERT_TRUE(tree.ok()) << f.name << ": " << tree.status().description << "\n" << filled;
    const OVXMLNode* root = searchXMLTree(tree.document(), f.root, false, false, false);
    // Stops here on failure, since the node is needed to read the attributes.
    ASSERT_NE(root, nullptr) << f.name;
    const auto attributes = getXMLTreeAttributes(root);
    ASSERT_TRUE(attributes) << f.name;
    EXPECT_EQ(attributes->at("action"), f.action) << f.name;
    EXPECT_EQ(attributes->at("version"), "3.0") << f.name;
  }
  // The empty result is the only sign of a misspelt name, which is why the tests here check for
  // it.
  EXPECT_EQ(xmiTemplate("no_such_XMLTemplate"), "");
}

TEST(Catalogue, TypeListsAreEqualAndFragmentsPresent) {
  // The two names must keep the same text, so a change to one list has to be made to the other.
  EXPECT_EQ(xmiTemplate("get_user_urls_type_list_personal_XMLTemplate"),
            xmiTemplate("get_user_urls_type_list_generic_XMLTemplate"));
  // Fragments are not documents on their own and are not parsed here; the check is only that each
  // name is present with some text. The test above does not count them.
  for (const char* fragment :
       {"upload_photo_new_collection_info_XMLTemplate",
        "upload_photo_new_collection_date_info_XMLTemplate", "rearrange_photos_singleEntry_XMLTemplate",
        "photoid_XMLTemplate", "onePhoto_XMLTemplate", "email_address_XMLTemplate",
        "album_entry_XMLTemplate", "oneAccount_XMLTemplate", "smartTransfer_assetsSection_XMLTemplate",
        "smartTransfer_asset_XMLTemplate", "smartTransfer_albumSection_XMLTemplate",
        "smartTransfer_albumItem_XMLTemplate", "smartTransfer_album_name_entry_XMLTemplate",
        "smartTransfer_album_description_entry_XMLTemplate", "smartTransfer_albumDate_XMLTemplate",
        "smartTransfer_removeAssetList_XMLTemplate", "smartTransfer_removeAsset_XMLTemplate",
        "smartTransfer_modifyAssetList_XMLTemplate", "smartTransfer_modifyAsset_XMLTemplate",
        "smartTransfer_captionAsset_XMLTemplate", "smartTransfer_oldcaptionAsset_XMLTemplate",
        "smartTransfer_tnURLAsset_XMLTemplate", "get_user_urls_type_entry_XMLTemplate"}) {
    EXPECT_FALSE(xmiTemplate(fragment).empty()) << fragment;
  }
}

// State 33 is the last with a name of its own. Values on either side of the range, here 34 and -1,
// fall back to the name of state 0 instead of reading past a table.
TEST(Catalogue, PostingStateNames) {
  struct Case {
    int32_t state;
    const char* name;
  } cases[] = {{0, "ePostingStateUnknown"},
               {1, "ePostingStateXMI_Lumza_login"},
               {8, "ePostingStateXMI_Upload_photo"},
               {13, "ePostingStateXMI_Get_photos"},
               {28, "ePostingStateXMI_create_album"},
               {33, "ePostingStateXMI_EndingSentinel"},
               {34, "ePostingStateUnknown"},
               {-1, "ePostingStateUnknown"}};
  // Compares the characters, as comparing the pointers would say nothing about the text.
  for (const auto& c : cases) EXPECT_STREQ(postingStateName(c.state), c.name) << c.state;
}

// Only the last path component counts: "dir.jpg/file" has its dot in the folder name and so has no
// type. An unlisted extension such as png gives no value, the same as a name with no extension.
TEST(MimeTypes, ByLowerCasedExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  } cases[] = {
      {"/a/b.JPG", std::string("image/jpeg")},     {"x.jpeg", std::string("image/jpeg")},
      {"x.jpe", std::string("image/jpeg")},        {"x.JFIF", std::string("image/jpeg")},
      {"m.MoV", std::string("video/quicktime")},   {"m.avi", std::string("video/x-msvideo")},
      {"m.mp4", std::string("video/mp4")},         {"m.mpg", std::string("video/mp4")},
      {"m.mpeg", std::string("video/mp4")},        {"d.pdf", std::string("application/pdf")},
      {"i.png", std::nullopt},                     {"noext", std::nullopt},
      {"dir.jpg/file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OVLumzaUpload::getMimeTypeFor(c.path), c.type) << c.path;
}

// The whole body as the stream would send it, asked for in pieces of `piece` bytes.
std::optional<std::string> readWhole(OVMultipart::Body& body, std::size_t piece) {
  // The length already collected serves as the read offset, so each call starts at byte 0 and one
  // body can be read through several times.
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  while (out.size() < body.size()) {
    const long got = body.read(out.size(), buffer.data(), piece);
    // A read may give fewer bytes than asked for, but zero or a negative count before the
    // announced size is a failure, and without this check zero would loop for ever. More than a
    // piece would mean that the buffer was overrun.
    if (got <= 0 || static_cast<std::size_t>(got) > piece) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
  }
  return out;
}

// The body read in pieces of any size is exactly the body built whole, for a file holding lines
// that look like the framing, an empty file and one larger than the transport's pieces; and it
// reads the same again from its start, as a re-post does.
TEST(Multipart, BodyReadInPiecesIsExactWithAndWithoutFile) {
  ScratchDir dir;
  // That is 1048579 bytes: sixteen pieces of 64 KiB and 3 bytes more, so the file cannot be had in
  // a single such piece.
  std::string large(1024 * 1024 + 3, '\0');
  // i * 31 alone repeats every 256 bytes, and a piece taken from the wrong 64 KiB offset would
  // look right. The second term breaks that: byte 0 is 0, while byte 65536 is 65536 / 977 = 67.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 977);
  struct Case {
    const char* name;
    // No value means no file part at all; an empty string means a part for a file of zero bytes.
    // The framing-like case holds a NUL, so it is built with an explicit length, as a plain C
    // string would end there.
    std::optional<std::string> fileBytes;
  } cases[] = {
      {"no file", std::nullopt},
      {"framing-like lines",
       std::string("--<<boundary>>\r\nContent-Disposition: form-data\r\n\r\n\r\n--<<boundary>>--\r\n"
                   "a\0b\r\n", 76)},
      {"empty file", std::string()},
      {"larger than a piece", large},
  };
  const std::string doc = "<d>é</d>\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.fileBytes ? dir.file("sub.jpg", *c.fileBytes) : std::string();
    const auto body = OVMultipart::build(doc, c.fileBytes ? std::optional(path) : std::nullopt, false);
    ASSERT_TRUE(body);
    // The body carries only the file's own name, sub.jpg, and not the folder it lies in.
    const std::string expected =
        c.fileBytes ? expectedBody(doc, "sub.jpg", *c.fileBytes, true) : expectedBody(doc);
    EXPECT_EQ(body->size(), expected.size());
    // Pieces of 1 and 7 bytes make reads begin and end inside the framing and the document; the
    // last size takes the body in one read. All four passes use the same body, so three of them
    // are re-reads.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}, expected.size()}) {
      const auto got = readWhole(*body, piece);
      ASSERT_TRUE(got) << "piece " << piece;
      // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte of bytes.
      EXPECT_TRUE(*got == expected) << "piece " << piece;
    }
    EXPECT_FALSE(body->fileFailed());
  }
  // Sizes count bytes, not characters: in UTF-8 the document is 11 bytes long, the é taking two,
  // which makes 145 in all.
  EXPECT_EQ(OVMultipart::build(doc, std::nullopt, false)->size(), 16u + 96u + 2u + doc.size() + 20u);
  // With a file that cannot be used, no body is returned at all, rather than one without its file
  // part.
  EXPECT_FALSE(OVMultipart::build(doc, dir.path() + "/missing.jpg", false));
  EXPECT_FALSE(OVMultipart::build(doc, dir.path(), false));
}

// A file that changes after it was opened cannot be sent under the length announced for it: the
// read that meets the change fails, the body says so, and it will not be sent again.
TEST(Multipart, AFileThatChangesAfterOpeningFailsTheBody) {
  const std::string bytes(300 * 1024, 'p');
  struct Case {
    const char* name;
    std::string original;
    // Returns void because gtest's ASSERT macros can be used only in functions that do.
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"truncated", bytes, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
      {"grown", bytes,
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 400 * 1024), 0); }},
      {"removed", bytes, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"empty file grown", std::string(),
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
  };
  // Removal counts as a change too, although on POSIX an open descriptor could still read all the
  // bytes of an unlinked file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("movie.mov", c.original);
    const auto body = OVMultipart::build("<d/>", path, false);
    ASSERT_TRUE(body);
    const std::uint64_t announced = body->size();
    // Shows that the check is true beforehand, so the false below is caused by the change.
    ASSERT_TRUE(body->fileUnchanged());
    c.change(path);
    EXPECT_FALSE(body->fileUnchanged());
    // The failure has to show as a failed read, since the sender learns of it there; a shorter or
    // longer body would not match the length announced.
    EXPECT_FALSE(readWhole(*body, 64 * 1024)) << "the whole announced body was given";
    // Read after the attempt above, because it reports that a read has failed, whereas
    // fileUnchanged looks at the file itself.
    EXPECT_TRUE(body->fileFailed());
    EXPECT_EQ(body->size(), announced) << "the length announced does not move";
  }
}

// What stands at an item's path when its body is built may no longer be the file that was
// checked: a FIFO without a writer (or a link to one), a folder, nothing. Each is refused at
// once; none may hold the build in open() or read().
TEST(Multipart, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ScratchDir dir;
  // On POSIX, opening a FIFO for reading waits until someone opens it for writing, and no one does
  // here. A plain blocking open would hang.
  const std::string fifo = dir.path() + "/swapped.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.path() + "/link.jpg";
  // A check that looks only at the link would miss what is behind it, so the target has to be
  // judged.
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"FIFO", fifo}, {"link to a FIFO", link}, {"folder", dir.path()}, {"missing", dir.path() + "/gone.jpg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on another thread, so that a build that hangs can be seen and reported instead of
    // hanging the test.
    auto built = std::async(std::launch::async, [&] { return OVMultipart::build("<d/>", c.path, false); });
    // The limit matters only on failure; a build that refuses at once is ready long before.
    if (built.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the build waits for a writer";
      // Lets the blocked open() return so that the test can end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Without a reader the non-blocking open fails and gives -1, so there may be nothing to
      // close. Once opened, closing it again lets a pending read see the end of the data.
      if (writer >= 0) ::close(writer);
    }
    // get() waits for the thread, which is why a blocked build has to be released first.
    EXPECT_FALSE(built.get());
  }
}

}  // namespace
