// The request builders: argument checks, field changes, fill order, substitution and escaping,
// and the multipart body that carries a filled document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "OVLumzaText.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"
#include "Platform/RunLoop.h"

namespace {

std::string flagText(bool flag) { return flag ? "true" : "false"; }

// Each request fills its own copy, since the substitutions rewrite the string in place and the
// template text has to stay intact for the next request.
std::string templateCopy(std::string_view name) { return std::string(xmiTemplate(name)); }

// A delimiter line is two dashes plus the boundary token <<boundary>>. The token is fixed text, so
// this line and the closing one must change together.
constexpr std::string_view kBoundaryLine = "--<<boundary>>\r\n";
// Each header line carries its own line break, but the blank line that ends the part's headers is
// not included; build() adds it as a separate kCRLF.
constexpr std::string_view kXMLPartHeader =
    "Content-Disposition: form-data; name=\"lumza_xml\"\r\n"
    "Content-Type: application/xml; charset=UTF-8\r\n";
constexpr std::string_view kCRLF = "\r\n";
// The leading line break belongs to the delimiter and not to the content before it, so a file's
// last byte stays its last byte. The two trailing dashes mark the end of the whole body.
constexpr std::string_view kClosing = "\r\n--<<boundary>>--\r\n";

}  // namespace

// ---- Substitution and escaping ------------------------------------------------------------------

namespace {
// Works in one left-to-right pass over the original text, copying the stretch before each match
// and then the replacement into a new string. Inserted text is never searched again, so replacing
// "&" with "&amp;" ends normally: "a&b" becomes "a&amp;b" with a count of 1. The match is plain
// text, not whole words, so a placeholder whose name is contained in another's would also be
// replaced inside the longer one.
uint32_t replaceAll(std::string* xml, std::string_view word, std::string_view replacement) {
  // An empty word would be found at every position without moving forward, and the loop would not
  // end.
  if (word.empty()) return 0;
  uint32_t count = 0;
  std::string out;
  size_t from = 0;
  for (size_t at = xml->find(word); at != std::string::npos; at = xml->find(word, from)) {
    // Space is reserved at the first match only, so a text without matches costs no allocation.
    // The size is just a hint; the string still grows if several long replacements need it.
    if (count == 0) out.reserve(xml->size() + replacement.size());
    out.append(*xml, from, at - from);
    out.append(replacement);
    from = at + word.size();
    ++count;
  }
  // With no match the caller's string is left untouched.
  if (count == 0) return 0;
  out.append(*xml, from, std::string::npos);
  *xml = std::move(out);
  return count;
}
}  // namespace

// Escapes the value, then puts it in place of every occurrence of the placeholder and returns how
// many were replaced. An unset value removes the placeholder, leaving nothing in its place, just
// as an empty string does. A result of 0 covers a null document, an empty name and a placeholder
// that does not occur.
uint32_t OVLumzaUpload::updateArgumentStringInXML(std::string* xml, std::string_view argumentName,
                                                  const std::optional<std::string>& value) {
  if (xml == nullptr || argumentName.empty()) return 0;
  return replaceAll(xml, argumentName, escapeXMLCharacters(value).value_or(std::string()));
}

// For values that are already markup, such as a filled template fragment. Anything that comes from
// the user must have been escaped before it gets here, because its angle brackets and ampersands
// go into the document as they are.
uint32_t OVLumzaUpload::updateArgumentStringInXMLWithoutEscapes(
    std::string* xml, std::string_view argumentName, const std::optional<std::string>& value) {
  if (xml == nullptr || argumentName.empty()) return 0;
  return replaceAll(xml, argumentName, value.value_or(std::string()));
}

// Unset input stays unset, which lets callers tell it from empty text. Text that already holds
// entities is escaped once more: "&lt;" comes out as "&amp;lt;", so a value must pass through here
// once only.
std::optional<std::string> OVLumzaUpload::escapeXMLCharacters(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Five whole-text passes in this order; the ampersand pass comes first so that the entities
  // written by the later passes are not escaped again.
  static constexpr std::pair<std::string_view, std::string_view> kPasses[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"'", "&apos;"}, {"\"", "&quot;"}};
  std::string result = *text;
  // For "<&" the first pass gives "<&amp;" and the second "&lt;&amp;". With the ampersand pass
  // last, the "&" of "&lt;" would be turned into "&amp;" as well.
  for (const auto& [from, to] : kPasses) replaceAll(&result, from, to);
  return result;
}

// The extension is lowercased before the lookup, so "A.JPG" and "a.jpg" give the same type; keys
// added to the table must therefore be lowercase. The file's content is not examined. An extension
// outside the table yields no value, and the upload builders then fall back to "image/jpeg".
std::optional<std::string> OVLumzaUpload::getMimeTypeFor(const std::string& path) {
  // Linux keeps no four-character type codes, so the extension alone decides.
  const std::string ext = Platform::asciiLowercase(Platform::pathExtension(path));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpeg", "image/jpeg"},     {"jpg", "image/jpeg"},       {"jpe", "image/jpeg"},
      {"jfif", "image/jpeg"},     {"mov", "video/quicktime"},  {"avi", "video/x-msvideo"},
      {"mp4", "video/mp4"},       {"mpg", "video/mp4"},        {"mpeg", "video/mp4"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return std::nullopt;
}

// ---- The multipart body -------------------------------------------------------------------------

std::string OVMultipart::safeFileName(std::string_view name) {
  // The name ends up inside a quoted header value, where a quote would end the value early and a
  // line break would end the header line. Each such byte becomes one underscore, so the length is
  // kept: a"b.jpg turns into a_b.jpg. Bytes of multi-byte UTF-8 characters are all above the ASCII
  // range and pass unchanged.
  std::string out(name);
  for (auto& c : out) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
  }
  return out;
}

std::optional<OVMultipart::UploadFile> OVMultipart::UploadFile::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO or a device returns at once instead of waiting for the other end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UploadFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A regular file's reads never wait; the flag goes so that they behave as plain reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.modified_ = st.st_mtim;
  return file;
}

OVMultipart::UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_(other.modified_) {}

OVMultipart::UploadFile& OVMultipart::UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

OVMultipart::UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

long OVMultipart::UploadFile::readAt(std::uint64_t offset, std::uint8_t* into,
                                     std::size_t max) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, into, max, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<long>(got);
  }
}

bool OVMultipart::UploadFile::unchangedSinceOpened() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0 && static_cast<std::uint64_t>(st.st_size) == size_ &&
         st.st_mtim.tv_sec == modified_.tv_sec && st.st_mtim.tv_nsec == modified_.tv_nsec;
}

namespace {
OVMultipart::FileReadObserver& fileReadObserver() {
  static OVMultipart::FileReadObserver observer;
  return observer;
}
}  // namespace

void OVMultipart::setFileReadObserver(FileReadObserver observer) { fileReadObserver() = std::move(observer); }

OVMultipart::Body::Body(std::string head, std::optional<UploadFile> file, std::string tail)
    : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

std::uint64_t OVMultipart::Body::size() const { return head_.size() + fileSize() + tail_.size(); }

long OVMultipart::Body::read(std::uint64_t offset, std::uint8_t* into, std::size_t max) {
  if (max == 0 || offset >= size()) return -1;
  if (offset < head_.size()) {
    const std::size_t n = std::min<std::size_t>(max, head_.size() - offset);
    std::memcpy(into, head_.data() + offset, n);
    return static_cast<long>(n);
  }
  offset -= head_.size();
  const std::uint64_t fileBytes = fileSize();
  if (offset < fileBytes) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, fileBytes - offset));
    if (const FileReadObserver& observer = fileReadObserver()) observer(offset, fileBytes);
    const long got = file_->readAt(offset, into, n);
    // Fewer bytes than announced, or the last of them given by a file that has changed since it
    // was opened: what goes out would not be the file, nor match the Content-Length.
    const bool last = got > 0 && offset + static_cast<std::uint64_t>(got) == fileBytes;
    if (got <= 0 || (last && !file_->unchangedSinceOpened())) {
      fileFailed_ = true;
      return -1;
    }
    return got;
  }
  offset -= fileBytes;
  // An empty file has no last byte: its check comes with the first byte after it.
  if (offset == 0 && file_ && fileBytes == 0 && !file_->unchangedSinceOpened()) {
    fileFailed_ = true;
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(max, tail_.size() - offset);
  std::memcpy(into, tail_.data() + offset, n);
  return static_cast<long>(n);
}

std::shared_ptr<OVMultipart::Body> OVMultipart::build(std::string_view document,
                                                      const std::optional<std::string>& filePath,
                                                      bool latin1FileName) {
  std::optional<UploadFile> file;
  std::string head;
  head.append(kBoundaryLine).append(kXMLPartHeader).append(kCRLF).append(document);
  if (filePath) {
    file = UploadFile::open(*filePath);
    if (!file) return nullptr;
    std::string name = safeFileName(Platform::lastPathComponent(*filePath));
    if (latin1FileName) name = OVText::utf8ToLatin1Lossy(name);
    head.append(kCRLF).append(kBoundaryLine);
    head.append("Content-Disposition: form-data; name=\"image_file\"; filename=\"")
        .append(name)
        .append("\"\r\n");
    head.append(kCRLF);
  }
  return std::make_shared<Body>(std::move(head), std::move(file), std::string(kClosing));
}

// ---- Builders -----------------------------------------------------------------------------------

int32_t OVLumzaUpload::buildAndPost(std::string xml, const char* urlKey, int32_t state,
                                    const std::optional<std::string>& file) {
  // Common last step of the builders: finds the server address under the given key and hands the
  // filled document to postSomeXMI. A missing address table and a missing key both end in
  // eUploadBadDestinationURL with nothing posted. Fields that a builder set before calling here
  // keep their new values in that case.
  std::optional<std::string> url;
  if (request_.lumzaXMIServerURLs) {
    auto it = request_.lumzaXMIServerURLs->find(urlKey);
    if (it != request_.lumzaXMIServerURLs->end()) url = it->second;
  }
  if (!url) return eUploadBadDestinationURL;
  return postSomeXMI(xml, *url, state, file);
}

// The ID is copied into a document when that document is filled, so a change affects only requests
// built afterwards.
int32_t OVLumzaUpload::setPartnerID(const std::string& id) {
  request_.partnerID = id;
  return 0;
}

int32_t OVLumzaUpload::setUploadSource(const std::string& source) {
  request_.uploadSource = source;
  return 0;
}

// Unset until a configuration request has been started; getClientConfigForLanguage puts an empty
// dictionary here before it posts.
std::optional<OVStringDictionary> OVLumzaUpload::getClientConfigResult() const {
  return reply_.clientConfigResultDict;
}

int32_t OVLumzaUpload::userLogin(const std::optional<std::string>& userID,
                                 const std::optional<std::string>& password) {
  if (!userID) return eUploadMissingUserID;
  // Stored before the password is looked at, so a call that stops at the next check has already
  // replaced the remembered user.
  request_.lumzaUserID = *userID;
  if (!password) return eUploadMissingUserID;
  std::string xml = templateCopy("lumza_login_XMLTemplate");
  updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", request_.partnerID);
  updateArgumentStringInXML(&xml, "USER_ID_ARGUMENT", userID);
  updateArgumentStringInXML(&xml, "USER_PASSWORD_ARGUMENT", password);
  return buildAndPost(std::move(xml), kPartnerLoginXMI_URLString, ePostingStateXMI_Lumza_login,
                      std::nullopt);
}

// Needs the session ID from an earlier login reply. It is posted to the same address key as the
// logins, and the state value is what tells the requests apart. The session ID is not cleared
// here.
int32_t OVLumzaUpload::userLogout() {
  if (!reply_.lumzaSessionID) return eUploadNotLoggedIn;
  std::string xml = templateCopy("lumza_logout_XMLTemplate");
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  return buildAndPost(std::move(xml), kPartnerLoginXMI_URLString, ePostingStateXMI_Lumza_logout,
                      std::nullopt);
}

// Needs no user data and no existing session; the partner ID is the only value filled in.
int32_t OVLumzaUpload::anonymousLogin() {
  std::string xml = templateCopy("anonymous_login_XMLTemplate");
  updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", request_.partnerID);
  return buildAndPost(std::move(xml), kPartnerLoginXMI_URLString,
                      ePostingStateXMI_anonymous_login, std::nullopt);
}

int32_t OVLumzaUpload::createAccount(const std::optional<std::string>& email,
                                     const std::optional<std::string>& firstName,
                                     const std::optional<std::string>& password,
                                     bool getNotifications) {
  // The checks run in a fixed order and the first missing item decides the code: with both email
  // and password unset, the caller gets eUploadMissingUserID. Only unset values are refused; an
  // empty string passes. A session must already exist, although the account is new.
  if (!reply_.lumzaSessionID) return eUploadNotLoggedIn;
  if (!email) return eUploadMissingUserID;
  if (!password) return eUploadMissingPassword;
  if (!firstName) return eUploadMissingFirstName;
  std::string xml = templateCopy("create_one_account_XMLTemplate");
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  updateArgumentStringInXML(&xml, "USER_ID_ARGUMENT", email);
  updateArgumentStringInXML(&xml, "USER_PASSWORD_ARGUMENT", password);
  updateArgumentStringInXML(&xml, "USER_FIRSTNAME_ARGUMENT", firstName);
  updateArgumentStringInXML(&xml, "USER_GET_NOTIFICATIONS", flagText(getNotifications));
  return buildAndPost(std::move(xml), kPartnerLoginXMI_URLString,
                      ePostingStateXMI_Create_accounts, std::nullopt);
}

// Turns notifications on by default.
int32_t OVLumzaUpload::createAccount(const std::optional<std::string>& email,
                                     const std::optional<std::string>& firstName,
                                     const std::optional<std::string>& password) {
  return createAccount(email, firstName, password, true);
}

int32_t OVLumzaUpload::getAlbums(const OVAlbumListRef& albums, bool includingEmptyAlbums) {
  if (!albums) return eUploadMissingAlbumArray;
  // Stored before posting, so it replaces the previous list even if the request then fails to
  // start.
  reply_.albumArray = albums;
  std::string xml = templateCopy("get_albums_XMLTemplate");
  // The session is not checked here; without one the placeholder is simply filled with nothing.
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  updateArgumentStringInXML(&xml, "INCLUDE_EMPTY_ALBUMS_ARGUMENT", flagText(includingEmptyAlbums));
  return buildAndPost(std::move(xml), kPartnerQueryXMI_URLString, ePostingStateXMI_Get_albums,
                      std::nullopt);
}

// Uploads into an existing album. The second argument is the album and the third the caption,
// whereas the overloads that create an album take the caption second. Both are optional strings,
// so the compiler will not notice a swap.
int32_t OVLumzaUpload::uploadPhoto(const std::optional<std::string>& path,
                                   const std::optional<std::string>& toAlbum,
                                   const std::optional<std::string>& withCaption,
                                   bool favorite) {
  if (!path) return eUploadMissingImage;
  request_.tagAsFavorite = favorite;
  std::string xml = templateCopy("upload_photo_XMLTemplate");
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  updateArgumentStringInXML(&xml, "AUTO_SUBMIT_ARGUMENT", std::string("false"));
  updateArgumentStringInXML(&xml, "COLLECTION_ID_ARGUMENT", toAlbum);
  updateArgumentStringInXML(&xml, "CAPTION_ARGUMENT", withCaption);
  updateArgumentStringInXML(&xml, "UPLOAD_SOURCE_ARGUMENT", request_.uploadSource);
  updateArgumentStringInXML(&xml, "MIME_TYPE_ARGUMENT",
                            getMimeTypeFor(*path).value_or("image/jpeg"));
  updateArgumentStringInXML(&xml, "TAG_AS_FAVORITE_ARGUMENT", flagText(favorite));
  // Passing the path along is what sets the uploads apart from the other builders, which pass no
  // file.
  return buildAndPost(std::move(xml), kPartnerUploadXMI_URLString, ePostingStateXMI_Upload_photo,
                      path);
}

int32_t OVLumzaUpload::uploadPhoto(const std::optional<std::string>& path,
                                   const std::optional<std::string>& toAlbum,
                                   const std::optional<std::string>& withCaption) {
  return uploadPhoto(path, toAlbum, withCaption, false);
}

// Uploads a photo and describes a new album in the same document. The document is built from the
// inside out: the date fragment goes into the collection fragment, and that goes into the main
// template. Unset texts are treated as empty, while an unset date leaves out the date fragment
// altogether.
int32_t OVLumzaUpload::uploadPhoto(const std::optional<std::string>& path,
                                   const std::optional<std::string>& withCaption, bool favorite,
                                   const std::optional<std::string>& toNewAlbumNamed,
                                   const std::optional<std::string>& withDescription,
                                   const std::optional<OVCalendarDate>& withDate) {
  if (!path) return eUploadMissingImage;
  const std::string caption = withCaption.value_or(std::string());
  const std::string name = toNewAlbumNamed.value_or(std::string());
  const std::string description = withDescription.value_or(std::string());
  // Results of the previous upload are dropped and the new album's details remembered before
  // anything is posted.
  reply_.photoIDArray.reset();
  request_.recentAlbumName = name;
  request_.recentAlbumDesc = description;
  request_.recentAlbumDate = withDate;

  std::string xml = templateCopy("upload_photo_with_album_info_XMLTemplate");
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  updateArgumentStringInXML(&xml, "AUTO_SUBMIT_ARGUMENT", std::string("false"));
  // No existing album is named here; the collection fragment inserted further down carries the new
  // album's details instead.
  updateArgumentStringInXML(&xml, "COLLECTION_ID_ARGUMENT", std::string("0"));
  updateArgumentStringInXML(&xml, "CAPTION_ARGUMENT", caption);
  updateArgumentStringInXML(&xml, "UPLOAD_SOURCE_ARGUMENT", request_.uploadSource);
  updateArgumentStringInXML(&xml, "MIME_TYPE_ARGUMENT",
                            getMimeTypeFor(*path).value_or("image/jpeg"));
  updateArgumentStringInXML(&xml, "TAG_AS_FAVORITE_ARGUMENT", flagText(favorite));

  std::string collection = templateCopy("upload_photo_new_collection_info_XMLTemplate");
  updateArgumentStringInXML(&collection, "COLLECTION_NAME_ARGUMENT", name);
  updateArgumentStringInXML(&collection, "COLLECTION_DESCRIPTION_ARGUMENT", description);
  std::string date;
  if (withDate) {
    date = templateCopy("upload_photo_new_collection_date_info_XMLTemplate");
    updateArgumentStringInXML(&date, "COLLECTION_MONTH_ARGUMENT", std::to_string(withDate->month));
    updateArgumentStringInXML(&date, "COLLECTION_DAY_ARGUMENT", std::to_string(withDate->day));
    updateArgumentStringInXML(&date, "COLLECTION_YEAR_ARGUMENT", std::to_string(withDate->year));
  }
  // Both fragments contain tags, and their values were escaped as they were filled in. Escaping
  // again would turn the tags into visible text and double the entities.
  updateArgumentStringInXMLWithoutEscapes(&collection, "COLLECTION_DATE_ARGUMENT", date);
  // Inserted last, so none of the substitutions made above on the main document runs over the
  // album's name or description.
  updateArgumentStringInXMLWithoutEscapes(&xml, "COLLECTION_NEW_COLLECTION_INFO_ARGUMENT",
                                          collection);
  // Cleared just before posting, so an ID left from an earlier album cannot be taken for the new
  // one.
  reply_.recentAlbumID.reset();
  return buildAndPost(std::move(xml), kPartnerUploadXMI_URLString, ePostingStateXMI_Upload_photo,
                      path);
}

int32_t OVLumzaUpload::uploadPhoto(const std::optional<std::string>& path,
                                   const std::optional<std::string>& withCaption,
                                   const std::optional<std::string>& toNewAlbumNamed,
                                   const std::optional<std::string>& withDescription,
                                   const std::optional<OVCalendarDate>& withDate) {
  return uploadPhoto(path, withCaption, false, toNewAlbumNamed, withDescription, withDate);
}

// Name and description may be unset and are then sent empty. Unlike the upload that creates an
// album, this request always carries a date: today's, if none is given.
int32_t OVLumzaUpload::createAlbumNamed(const std::optional<std::string>& name,
                                        const std::optional<std::string>& withDescription,
                                        const std::optional<OVCalendarDate>& withDate) {
  OVCalendarDate date;
  if (withDate) {
    date = *withDate;
  } else {
    const auto seconds = static_cast<std::time_t>(Platform::RunLoop::current().now());
    std::tm local{};
    localtime_r(&seconds, &local);
    // The C library counts years from 1900 and months from 0, so 5 March 2024 arrives as 124, 2, 5
    // and is stored as 2024, 3, 5. The list relies on OVCalendarDate declaring year, month and day
    // in that order.
    date = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  }
  std::string xml = templateCopy("create_album_XMLTemplate");
  updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
  updateArgumentStringInXML(&xml, "ALBUM_NAME_ENTRY_ARGUMENT", name.value_or(std::string()));
  updateArgumentStringInXML(&xml, "ALBUM_DESCRIPTION_ENTRY_ARGUMENT",
                            withDescription.value_or(std::string()));
  updateArgumentStringInXML(&xml, "COLLECTION_MONTH_ARGUMENT", std::to_string(date.month));
  updateArgumentStringInXML(&xml, "COLLECTION_DAY_ARGUMENT", std::to_string(date.day));
  updateArgumentStringInXML(&xml, "COLLECTION_YEAR_ARGUMENT", std::to_string(date.year));
  return buildAndPost(std::move(xml), kPartnerQueryXMI_URLString, ePostingStateXMI_create_album,
                      std::nullopt);
}

// Identifies the caller either by session or by partner ID, never both; the other placeholder is
// still filled with an empty string so that its name does not remain in the document. The choice
// also selects the list of URL types to ask for.
int32_t OVLumzaUpload::getUserURLsPersonalized(bool personalized) {
  // Starts from an empty dictionary, so entries from an earlier request do not linger.
  reply_.userURLsDict.emplace();
  std::string xml = templateCopy("get_user_urls_XMLTemplate");
  if (personalized) {
    updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", reply_.lumzaSessionID);
    updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", std::string());
  } else {
    updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", request_.partnerID);
    updateArgumentStringInXML(&xml, "SESSION_ID_ARGUMENT", std::string());
  }
  const std::string types(xmiTemplate(personalized ? "get_user_urls_type_list_personal_XMLTemplate"
                                                   : "get_user_urls_type_list_generic_XMLTemplate"));
  // The list is markup from a template and must keep its tags, hence no escaping.
  updateArgumentStringInXMLWithoutEscapes(&xml, "URL_TYPE_LIST_ARGUMENT", types);
  return buildAndPost(std::move(xml), kPartnerConfigXMI_URLString, ePostingStateXMI_getUserURLs,
                      std::nullopt);
}

int32_t OVLumzaUpload::getClientConfigForLanguage(const std::optional<std::string>& language,
                                                  const std::optional<std::string>& country) {
  // Replaces any earlier result at once, so until new entries are stored getClientConfigResult
  // returns an empty dictionary, not old settings.
  reply_.clientConfigResultDict.emplace();
  std::string xml = templateCopy("get_client_config_XMLTemplate");
  updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", request_.partnerID);
  updateArgumentStringInXML(&xml, "LOCATOR_LANGUAGE_ARGUMENT", language);
  updateArgumentStringInXML(&xml, "LOCATOR_COUNTRY_ARGUMENT", country);
  return buildAndPost(std::move(xml), kPartnerQueryXMI_URLString,
                      ePostingStateXMI_Get_Client_Config, std::nullopt);
}

int32_t OVLumzaUpload::locateServiceForLanguage(const std::optional<std::string>& language,
                                                const std::optional<std::string>& country) {
  // Language and country are remembered as well as sent, with unset values stored as empty
  // strings. getClientConfigForLanguage fills the same two placeholders but leaves these fields
  // alone.
  request_.locatorLanguage = language.value_or(std::string());
  request_.locatorCountry = country.value_or(std::string());
  std::string xml = templateCopy("smartTransfer_service_locator_XMLTemplate");
  updateArgumentStringInXML(&xml, "PARTNER_SOURCEID_ARGUMENT", request_.partnerID);
  updateArgumentStringInXML(&xml, "LOCATOR_LANGUAGE_ARGUMENT", language);
  updateArgumentStringInXML(&xml, "LOCATOR_COUNTRY_ARGUMENT", country);
  return buildAndPost(std::move(xml), kPartnerServiceLocatorXMI_URLString_KEY,
                      ePostingStateXMI_Locate_Service, std::nullopt);
}
