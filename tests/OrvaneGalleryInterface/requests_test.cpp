// The bytes of every request the client builds, as a loopback server receives them: the
// document of each template family with its fill order and escaping, the multipart framing, the
// headers and the address key used.
#include <gtest/gtest.h>

#include <functional>

#include "ClientTestSupport.h"

using namespace ovtest;

namespace {

// The document of a case is compared byte for byte, so the space before the closing question mark
// is part of the expectation. Which of the two declarations a case uses depends on its template:
// album creation and client configuration start with the shorter one, followed by a space before
// the root element.
const std::string kDeclUTF8 = R"(<?xml version="1.0" encoding="UTF-8" ?>)";
const std::string kDecl = R"(<?xml version="1.0" ?>)";
// Shared by both user_urls cases, which differ only in the id they send. The personalized one
// fills sessionid with S-1 and leaves sourceid empty; the other leaves sessionid empty and fills
// sourceid with the escaped partner id. The order of the types matters because the whole body is
// compared.
const std::string kTypeList =
    "<url_type>creative_landing</url_type><url_type>my_projects</url_type><url_type>gallery_home"
    "</url_type><url_type>my_account</url_type><url_type>favorite_landing</url_type><url_type>"
    "sych_val_prop</url_type><url_type>create_val_prop</url_type><url_type>friends_albums</url_type>"
    "<url_type>creative_embed</url_type>";

// One row of the table: how to start a request on a prepared client, and what the server and the
// callback must then see.
struct RequestCase {
  const char* name;
  // Gets the path of a photo already on disk; cases that send no file ignore it. It must return 0,
  // the value for a request that was accepted.
  std::function<int32_t(OVLumzaUpload&, const std::string& photo)> issue;
  const char* path;  // where the request must go
  // Compared with the first half of the completion pair, which tells which kind of request has
  // ended.
  int32_t state;
  std::string document;
  // Left out by cases without a file part, so only the upload cases name it, as their last
  // initializer.
  bool withFile = false;
};

std::vector<RequestCase> requestCases() {
  // The fields are year, month and day, as the expected month 3, day 9 and year 2007 show; month
  // and day go out without a leading zero. The lambdas capture the date by value because they are
  // called after this function has returned.
  const OVCalendarDate date{2007, 3, 9};
  return {
      {"login_escapes_password",
       [](OVLumzaUpload& c, const std::string&) {
         // Holds the five characters that XML predefines entities for, to show that each is
         // replaced once. The partner id PID&7 is escaped in the same way.
         return c.userLogin(std::string("me@example.com"), std::string("a&b<c>d'e\"f"));
       },
       "/login", 1,
       kDeclUTF8 +
           R"(<partner_login action="lumza_login" version="3.0"><sourceid>PID&amp;7</sourceid> <userid>me@example.com</userid><password>a&amp;b&lt;c&gt;d&apos;e&quot;f</password></partner_login>)"},
      {"login_escapes_existing_entity_again",
       [](OVLumzaUpload& c, const std::string&) {
         // Input counts as plain text, so an entity already in it is escaped again and a parser
         // gives back exactly what was passed. An empty password is accepted and sent as an empty
         // element, whereas a missing one is refused with 13.
         return c.userLogin(std::string("x&amp;y"), std::string(""));
       },
       "/login", 1,
       kDeclUTF8 +
           R"(<partner_login action="lumza_login" version="3.0"><sourceid>PID&amp;7</sourceid> <userid>x&amp;amp;y</userid><password></password></partner_login>)"},
      {"logout",
       [](OVLumzaUpload& c, const std::string&) { return c.userLogout(); }, "/login", 2,
       kDeclUTF8 +
           R"(<partner_login action="lumza_logout" version="3.0"><sessionid>S-1</sessionid></partner_login>)"},
      {"anonymous_login",
       [](OVLumzaUpload& c, const std::string&) { return c.anonymousLogin(); }, "/login", 3,
       kDeclUTF8 +
           R"(<partner_login action="anonymous_login" version="3.0"><sourceid>PID&amp;7</sourceid></partner_login>)"},
      {"create_account",
       [](OVLumzaUpload& c, const std::string&) {
         // The ë stays as UTF-8 text, since only markup characters are escaped. This document
         // carries the session id and no partner id.
         return c.createAccount(std::string("new@example.com"), std::string("Zoë"),
                                std::string("pw"), false);
       },
       "/login", 4,
       kDeclUTF8 +
           R"(<partner_login action="create_accounts" version="3.0"><sessionid>S-1</sessionid><account_set><account_info><email>new@example.com</email><first_name>Zoë</first_name><password>pw</password><get_notifications>false</get_notifications></account_info></account_set></partner_login>)"},
      {"create_account_without_flag_asks_for_notifications",
       [](OVLumzaUpload& c, const std::string&) {
         // Without the fourth argument the document says true, so a caller who wants no
         // notifications has to pass false.
         return c.createAccount(std::string("n@e.com"), std::string("N"), std::string("p"));
       },
       "/login", 4,
       kDeclUTF8 +
           R"(<partner_login action="create_accounts" version="3.0"><sessionid>S-1</sessionid><account_set><account_info><email>n@e.com</email><first_name>N</first_name><password>p</password><get_notifications>true</get_notifications></account_info></account_set></partner_login>)"},
      {"get_albums",
       [](OVLumzaUpload& c, const std::string&) {
         // The list must not be null, but nothing of it is sent; only the flag shows up, as
         // include_empty.
         return c.getAlbums(std::make_shared<OVAlbumList>(), true);
       },
       "/query", 6,
       kDeclUTF8 +
           R"(<partner_query action="get_albums" version="3.0"><sessionid>S-1</sessionid><include_empty>true</include_empty></partner_query>)"},
      {"upload_into_known_album_caption_holds_placeholder",
       [](OVLumzaUpload& c, const std::string& photo) {
         // Pins the fill order: the caption is in the document before the upload source is filled
         // in, so the placeholder text inside the caption turns into SRC as well. Changing the
         // order of the replacements would change these bytes. Upload documents also end in CR LF,
         // unlike the others.
         return c.uploadPhoto(photo, std::string("C9"),
                              std::string("see UPLOAD_SOURCE_ARGUMENT & more"), true);
       },
       "/upload", 8,
       kDeclUTF8 +
           R"(<partner_upload action="upload_photo" version="3.0"><sessionid>S-1</sessionid><auto_submit>false</auto_submit><upload_source>SRC</upload_source><collectionid>C9</collectionid><caption>see SRC &amp; more</caption><filetype>image/jpeg</filetype><tag_favorite>true</tag_favorite></partner_upload>)"
           "\r\n",
       true},
      {"upload_without_collection_or_caption",
       [](OVLumzaUpload& c, const std::string& photo) {
         // A missing collection or caption still gives its element, left empty, and a missing
         // favorite flag is sent as false.
         return c.uploadPhoto(photo, std::nullopt, std::nullopt);
       },
       "/upload", 8,
       kDeclUTF8 +
           R"(<partner_upload action="upload_photo" version="3.0"><sessionid>S-1</sessionid><auto_submit>false</auto_submit><upload_source>SRC</upload_source><collectionid></collectionid><caption></caption><filetype>image/jpeg</filetype><tag_favorite>false</tag_favorite></partner_upload>)"
           "\r\n",
       true},
      {"upload_into_new_album_with_date",
       [date](OVLumzaUpload& c, const std::string& photo) {
         // This overload names a new album instead of an existing one, which the document shows as
         // collection id 0 followed by the name, description and date elements.
         return c.uploadPhoto(photo, std::string("cap"), true, std::string("Trip <1>"),
                              std::string("Rock'n'roll"), date);
       },
       "/upload", 8,
       kDeclUTF8 +
           R"(<partner_upload action="upload_photo" version="3.0"><sessionid>S-1</sessionid><auto_submit>false</auto_submit><upload_source>SRC</upload_source><collectionid>0</collectionid><caption>cap</caption><filetype>image/jpeg</filetype><tag_favorite>true</tag_favorite><collection_name>Trip &lt;1&gt;</collection_name><collection_description>Rock&apos;n&apos;roll</collection_description> <collection_date><month>3</month><day>9</day><year>2007</year></collection_date></partner_upload>)"
           "\r\n",
       true},
      {"upload_into_new_album_without_date_or_flag",
       [](OVLumzaUpload& c, const std::string& photo) {
         // Five arguments choose the new-album overload even though most are empty. Without a date
         // the whole collection_date element is gone, but the space that stood before it stays.
         return c.uploadPhoto(photo, std::nullopt, std::string("A"), std::nullopt, std::nullopt);
       },
       "/upload", 8,
       kDeclUTF8 +
           R"(<partner_upload action="upload_photo" version="3.0"><sessionid>S-1</sessionid><auto_submit>false</auto_submit><upload_source>SRC</upload_source><collectionid>0</collectionid><caption></caption><filetype>image/jpeg</filetype><tag_favorite>false</tag_favorite><collection_name>A</collection_name><collection_description></collection_description> </partner_upload>)"
           "\r\n",
       true},
      {"create_album",
       [date](OVLumzaUpload& c, const std::string&) {
         // The space inside the closing month tag is legal XML and part of the expected bytes; the
         // upload template has none there. The missing description is sent as an empty element.
         return c.createAlbumNamed(std::string("Album \"Q\""), std::nullopt, date);
       },
       "/query", 28,
       kDecl +
           R"( <partner_query action="create_album" version="3.0"><sessionid>S-1</sessionid> <album_name>Album &quot;Q&quot;</album_name><album_description></album_description><album_date><month>3</month ><day>9</day><year>2007</year></album_date></partner_query>)"},
      {"user_urls_personalized",
       [](OVLumzaUpload& c, const std::string&) { return c.getUserURLsPersonalized(true); },
       "/config", 17,
       kDeclUTF8 +
           R"(<partner_config action="get_user_urls" version="3.0"><sessionid>S-1</sessionid><sourceid></sourceid><url_types>)" +
           kTypeList + "</url_types></partner_config>"},
      {"user_urls_not_personalized",
       [](OVLumzaUpload& c, const std::string&) { return c.getUserURLsPersonalized(false); },
       "/config", 17,
       kDeclUTF8 +
           R"(<partner_config action="get_user_urls" version="3.0"><sessionid></sessionid><sourceid>PID&amp;7</sourceid><url_types>)" +
           kTypeList + "</url_types></partner_config>"},
      {"client_config",
       [](OVLumzaUpload& c, const std::string&) {
         // Language comes first and country second; the variant element is always sent empty in
         // this expectation, and the spaces around locale belong to the template.
         return c.getClientConfigForLanguage(std::string("fr"), std::string("CA"));
       },
       "/query", 30,
       kDecl +
           R"( <partner_query action="get_client_config" version="3.0"><sourceid>PID&amp;7</sourceid> <locale><language>fr</language><country>CA</country><variant></variant> </locale></partner_query>)"},
      {"service_locator",
       [](OVLumzaUpload& c, const std::string&) {
         // Unlike the client configuration request, this locale block has no variant element and
         // no spaces between its parts.
         return c.locateServiceForLanguage(std::string("de"), std::string("AT"));
       },
       "/locator", 12,
       kDeclUTF8 +
           R"(<service_locator action="list_services" version="3.0"><sourceid>PID&amp;7</sourceid><families>all</families><locale><language>de</language><country>AT</country></locale></service_locator>)"},
  };
}

// Holds no state of its own: the test body makes a new server, client and handler for each case,
// so no case sees what another one left behind.
class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

// Prepares a client with known ids, issues the case's request, waits for its completion and then
// compares what the server recorded with the table row.
TEST_P(RequestBytes, BodyHeadersAndAddressAreExact) {
  const RequestCase& c = GetParam();
  ScratchDir dir;
  // Mixes JPEG lead bytes, a line that looks like the multipart framing and a NUL, so that text
  // handling anywhere on the way would damage it. It is an array rather than a pointer so that
  // sizeof counts the bytes after the NUL.
  static constexpr char kPhoto[] = "\xFF\xD8\xFF\xE0 JPEG \r\n--<<boundary>>\x00 end";
  // The length is given explicitly, less the terminator, because a string built from the pointer
  // alone would end at the embedded NUL.
  const std::string photoBytes(kPhoto, sizeof kPhoto - 1);
  // The extension is not one for JPEG, yet the expected documents still say image/jpeg.
  const std::string photo = dir.file("holiday.dat", photoBytes);
  ReplyServer server;
  // One reply carries the values for sign-in and upload alike. Only the state of the completion is
  // checked below, not its status, so the reply need not suit every request.
  server.setDefaultReply(okReply("<sessionid>S-2</sessionid><collectionid>1</collectionid>"
                                 "<photoid>2</photoid>"));
  OVLumzaUpload client;
  RecordingHandler handler;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = urlsFor(server);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  // The bare ampersand makes each document with a sourceid prove that the partner id is escaped
  // too.
  ASSERT_EQ(client.setPartnerID("PID&7"), 0);
  ASSERT_EQ(client.setUploadSource("SRC"), 0);
  // Set by hand so that requests needing a session, such as logout, can be issued without signing
  // in first. It differs from the S-2 in the reply, so a document shows which one it was built
  // with.
  client.setSessionID(std::string("S-1"));

  // A return of 0 only means the request was started; its outcome arrives through the handler.
  // Stopping here on a refusal avoids waiting for a completion that would not come.
  ASSERT_EQ(c.issue(client, photo), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  EXPECT_EQ(handler.completions[0].first, c.state);

  const auto requests = server.requests();
  // Asserted because the first element is read next, and it also shows that nothing was sent
  // twice.
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(requestMethod(r), "POST");
  // The target shows which address key the builder picked, as the table names a separate path for
  // each kind of request.
  EXPECT_EQ(requestTarget(r), c.path);
  EXPECT_EQ(requestHeader(r, "Content-Type"), "multipart/form-data; boundary=<<boundary>>");
  // The port is part of the header because the server does not listen on the default one.
  EXPECT_EQ(requestHeader(r, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requestHeader(r, "Accept"), "");
  EXPECT_EQ(requestHeader(r, "Expect"), "");
  // The length must be that of the whole multipart body, not of the document or the photo alone;
  // the client's own count is held to the same size below.
  EXPECT_EQ(requestHeader(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, expectedBody(c.document, "holiday.dat", photoBytes, c.withFile));
  EXPECT_EQ(client.getLastPostSize(), r.body.size());
}

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryTemplateFamily, RequestBytes, ::testing::ValuesIn(requestCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The file part on the wire is the file's bytes exactly, read while they go out: lines that look
// like the framing, an empty file, and a file many times larger than a piece of the transfer.
TEST(RequestFilePart, FileBytesOnTheWireAreExact) {
  // The 7 extra bytes keep the size from being a multiple of a power of two, so a transfer in such
  // pieces ends with a short one.
  std::string large(5 * 1024 * 1024 + 7, '\0');
  // The first term alone repeats every 256 bytes; the second shifts the pattern every 4093. Byte 0
  // is 0, while byte 4096 is 53248 + 1, which is 1 in its low eight bits, so pieces that were
  // swapped or repeated can be told apart.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 4093);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"framing-like lines",
       "--<<boundary>>\r\nContent-Disposition: form-data; name=\"lumza_xml\"\r\n\r\n"
       "\r\n--<<boundary>>--\r\n--<<boundary>>"},
      {"empty", ""},
      {"large", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string photo = dir.file("item.jpg", c.bytes);
    ReplyServer server;
    server.setDefaultReply(okReply("<collectionid>1</collectionid><photoid>2</photoid>"));
    OVLumzaUpload client;
    RecordingHandler handler;
    ASSERT_EQ(client.setCallback(&handler), 0);
    const OVURLDictionary urls = urlsFor(server);
    ASSERT_EQ(client.setURLStrings(&urls), 0);
    ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::string("c")), 0);
    ASSERT_TRUE(runUntilCompletions(handler, 1, 60));
    // The pair is state and status: 8 for an upload, 0 for success.
    EXPECT_EQ(handler.completions[0], std::make_pair(8, 0));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_EQ(requestHeader(requests[0], "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(client.getLastPostSize(), body.size());
    EXPECT_EQ(body.substr(0, kMultipartHead.size()), kMultipartHead);
    // Runs from the file name to the end of the body, so no byte can slip in between the blank
    // line, the file and the closing framing. For the empty file the tail follows the blank line
    // directly.
    const std::string fileEnd = "filename=\"item.jpg\"\r\n\r\n" + c.bytes + kMultipartTail;
    // Guards the subtraction below, which is unsigned and would wrap on a shorter body.
    ASSERT_GE(body.size(), fileEnd.size());
    // Compared as a truth value, so a failure does not print megabytes of file content.
    EXPECT_TRUE(body.compare(body.size() - fileEnd.size(), fileEnd.size(), fileEnd) == 0);
  }
}

// The file name in the image part comes from the user's file: quotes, CR, LF and backslashes
// are written as '_' so that it can neither end the quoted value nor add header lines or parts.
TEST(RequestFileName, HostileFileNameCannotAddHeadersOrParts) {
  ScratchDir dir;
  // Each of the four characters becomes one underscore: the quote gives one, the first CR LF two,
  // the double CR LF four and the backslash one. The boundary text itself stays, harmless only
  // because it no longer starts a line.
  const std::string name = "a\"b\r\nContent-Type: evil\r\n\r\n--<<boundary>>\\c.jpg";
  const std::string photo = dir.file(name, "DATA");
  ReplyServer server;
  server.setDefaultReply(okReply("<collectionid>1</collectionid><photoid>2</photoid>"));
  OVLumzaUpload client;
  RecordingHandler handler;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = urlsFor(server);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::nullopt), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  const std::string body = server.requests().at(0).body;
  // Ends with the file's bytes, so the match also shows that no header stands between this line
  // and the content.
  const std::string line =
      "Content-Disposition: form-data; name=\"image_file\"; "
      "filename=\"a_b__Content-Type: evil____--<<boundary>>_c.jpg\"\r\n\r\nDATA";
  EXPECT_NE(body.find(line), std::string::npos) << body;
  // Only the two part headers and the framing lines start lines of their own.
  EXPECT_EQ(body.find("\r\nContent-Type: evil"), std::string::npos);
}

// Calls the function directly. Each replaced character gives exactly one underscore, UTF-8 text
// passes unchanged, and semicolons and equals signs may stay because the name is sent inside
// quotes.
TEST(RequestFileName, SafeFileNameReplacesOnlyTheFourCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"q\"uote.jpg", "q_uote.jpg"},
      {"cr\rlf\n.jpg", "cr_lf_.jpg"},
      {"back\\slash.jpg", "back_slash.jpg"},
      {"été ünï 写真.jpg", "été ünï 写真.jpg"},
      {"semi;colon=eq.jpg", "semi;colon=eq.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(OVMultipart::safeFileName(c.in), c.out) << c.in;
}

// With non-ASCII text not allowed, the document passes through ISO 8859-1 (characters it cannot
// hold are lost) and the file name line is sent in ISO 8859-1.
TEST(RequestNonASCII, ClearedFlagSendsLatin1FileNameAndLossyDocument) {
  ScratchDir dir;
  const std::string photo = dir.file("été.jpg", "D");
  ReplyServer server;
  server.setDefaultReply(okReply("<collectionid>1</collectionid><photoid>2</photoid>"));
  OVLumzaUpload client;
  RecordingHandler handler;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = urlsFor(server);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  // Cleared before the upload is issued and in force for it; the second half sets it again on the
  // same client.
  client.allowNonASCIIinXMI(false);
  ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::string("é写")), 0);
  ASSERT_TRUE(runUntilCompletions(handler, 1));
  const std::string body = server.requests().at(0).body;
  // The é exists in ISO 8859-1 and survives, the other character becomes a question mark. The é
  // expected here is the two-byte UTF-8 form, so the document is still sent as UTF-8 after the
  // lossy pass.
  EXPECT_NE(body.find("<caption>é?</caption>"), std::string::npos);
  // In the file name line, by contrast, each é is the single byte E9.
  EXPECT_NE(body.find("filename=\"\xE9t\xE9.jpg\""), std::string::npos);

  client.allowNonASCIIinXMI(true);
  ASSERT_EQ(client.uploadPhoto(photo, std::string("1"), std::string("é写")), 0);
  // The handler keeps the first completion, so the second upload is done when there are two.
  ASSERT_TRUE(runUntilCompletions(handler, 2));
  const std::string utf8 = server.requests().at(1).body;
  EXPECT_NE(utf8.find("<caption>é写</caption>"), std::string::npos);
  EXPECT_NE(utf8.find("filename=\"été.jpg\""), std::string::npos);
}

// Argument checks come first and send nothing; the fields they guard change only when passed.
TEST(RequestArguments, RefusalsSendNothing) {
  ReplyServer server;
  OVLumzaUpload client;
  RecordingHandler handler;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = urlsFor(server);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  // The calls share one client and run in table order before a session is set, which the two cases
  // without a session depend on.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"logout without session", [&] { return client.userLogout(); }, 12},
      {"login without user", [&] { return client.userLogin(std::nullopt, std::string("p")); }, 13},
      {"login without password",
       [&] { return client.userLogin(std::string("u"), std::nullopt); }, 13},
      {"account without session",
       [&] {
         // All three texts are given, so 12 can only come from the missing session.
         return client.createAccount(std::string("e"), std::string("f"), std::string("p"));
       },
       12},
      {"albums without list", [&] { return client.getAlbums(nullptr, false); }, 16},
      {"upload without path",
       [&] { return client.uploadPhoto(std::nullopt, std::string("1"), std::nullopt); }, 17},
      {"new-album upload without path",
       [&] {
         // Five arguments choose the new-album overload; the missing path is reported although the
         // album name is missing too.
         return client.uploadPhoto(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
       },
       17},
      {"unreadable file",
       [&] { return client.uploadPhoto(std::string("/nonexistent/x.jpg"), std::nullopt, std::nullopt); },
       6},
      {"folder as file",
       [&] { return client.uploadPhoto(std::string("/tmp"), std::nullopt, std::nullopt); }, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(client.currentPostingState(), 0) << "a refused request leaves the posting state";

  // With a session in place, createAccount gets past that check and reaches its arguments.
  client.setSessionID(std::string("S"));
  // Shows the order of the checks: e-mail, then password, then first name. The second row lacks
  // both password and first name and gives 14; the third lacks only the first name and gives 15.
  struct AccountCase {
    std::optional<std::string> email, first, password;
    int32_t expected;
  } accountCases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 13},
      {std::string("e"), std::nullopt, std::nullopt, 14},
      {std::string("e"), std::nullopt, std::string("p"), 15},
  };
  for (const auto& c : accountCases) {
    EXPECT_EQ(client.createAccount(c.email, c.first, c.password, true), c.expected);
  }
  // Gives a request started by mistake the chance to reach the server before the count is taken.
  ASSERT_TRUE(runUntilSettled(client));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(handler.completions.empty());
}

// A dictionary without the configuration and locator keys is accepted when set; the gap is
// reported only by the request that needs the key, and nothing is left pending.
TEST(RequestArguments, MissingAddressKeyIsRefusedWith20) {
  OVLumzaUpload client;
  const OVURLDictionary urls = {{kPartnerLoginXMI_URLString, "http://127.0.0.1:1/l"},
                                {kPartnerQueryXMI_URLString, "http://127.0.0.1:1/q"},
                                {kPartnerUploadXMI_URLString, "http://127.0.0.1:1/u"}};
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  EXPECT_EQ(client.getUserURLsPersonalized(true), 20);  // no PartnerConfigXMI_URLString
  EXPECT_EQ(client.locateServiceForLanguage(std::string("en"), std::string("US")), 20);
  EXPECT_FALSE(client.postIsPending());
}

// A request refused with 3 keeps the fields its builder set before posting.
TEST(RequestArguments, FieldsSetBeforePostingSurviveABusyRefusal) {
  ReplyServer server;
  // The first request gets no answer, which keeps the client busy for the rest of the test.
  server.push(stallForever());
  OVLumzaUpload client;
  RecordingHandler handler;
  ASSERT_EQ(client.setCallback(&handler), 0);
  const OVURLDictionary urls = urlsFor(server);
  ASSERT_EQ(client.setURLStrings(&urls), 0);
  client.setSessionID(std::string("S"));
  ASSERT_EQ(client.anonymousLogin(), 0);
  // Waits until the request has reached the server, so the calls below meet a post that is really
  // under way.
  ASSERT_TRUE(runUntilRequests(server, 1));
  auto albums = std::make_shared<OVAlbumList>();
  EXPECT_EQ(client.getAlbums(albums, false), 3);
  // The refused call has already replaced the album list, so the client holds the caller's list
  // although nothing was fetched into it.
  EXPECT_EQ(client.getAlbumArray(), albums);
  EXPECT_EQ(client.userLogin(std::string("who"), std::string("pw")), 3);
  EXPECT_EQ(client.getClientConfigForLanguage(std::string("en"), std::string("US")), 3);
  // The result reads as an empty dictionary after the refused call.
  EXPECT_EQ(client.getClientConfigResult(), OVStringDictionary{});
  // This 3 is the state of the anonymous login still under way, not the refusal status; the
  // refused calls did not put their own states in its place.
  EXPECT_EQ(client.currentPostingState(), 3);
  (void)client.cancelPostWithoutCallback();
}

}  // namespace
