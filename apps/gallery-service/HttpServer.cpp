/*
 * Answers the gallery's HTTP requests: XMI uploads, HTML pages, photos, thumbnails, the update
 * list and, when enabled, the scripting addresses under /_test/. A request passes through
 * HttpServer::Impl twice. First admit() judges the head on the reactor thread and picks a sink,
 * BodyCollector for XMI addresses or TextSink for other bodies; once the body is whole, serve()
 * runs route() on a worker, which finds the sink's type again by dynamic_cast. XMI posts go on to
 * xmi(), where a queued script may replace, delay or break the reply. bind() must succeed before
 * run(), because it creates the connection server and sets the fields that the workers then read.
 */
#include "HttpServer.h"

#include "Connections.h"
#include "Multipart.h"
#include "Pages.h"
#include "TestHooks.h"
#include "Thumbnails.h"

#include "Platform/Ascii.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <regex>
#include <algorithm>
#include <iostream>
#include <memory>

namespace gallery {

namespace {

// 1 MiB. It caps the XML part in BodyCollector and is also counted into payloadLimit(), so raising
// it raises the largest accepted XMI body too.
constexpr std::size_t kMaxXmlBytes = 1 << 20;
constexpr std::size_t kMaxRecordedBytes = 64 << 20;
constexpr const char* kXmlType = "text/xml; charset=UTF-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

// A Host header we are willing to hand back in addresses: a name or an address, optionally
// bracketed (IPv6), optionally with a port; nothing that could leave the authority part.
bool plausibleHostHeader(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  std::size_t i = 0;
  // Only the characters between the brackets are checked, not whether they form an address; "[]"
  // fails because close is 1.
  if (host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (std::size_t k = 1; k < close; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(host[k])) && host[k] != ':' && host[k] != '.') {
        return false;
      }
    }
    i = close + 1;
  } else {
    while (i < host.size() && (std::isalnum(static_cast<unsigned char>(host[i])) ||
                               host[i] == '.' || host[i] == '-')) {
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  // i is below the size here, so the unsigned subtraction cannot wrap. For "localhost:8080" i is 9
  // and the size 14, which leaves 4 characters, all of which must be digits; "localhost:" leaves 0
  // and fails.
  if (host[i] != ':' || host.size() - i - 1 < 1 || host.size() - i - 1 > 5) return false;
  for (std::size_t k = i + 1; k < host.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(host[k]))) return false;
  }
  return true;
}

// Listening hosts that stand for every interface. A client cannot be sent to such an address, so
// base() then builds its links from the Host header.
bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Gathers one XMI body: the XML part in memory, the file part in a temporary file, and (when
// asked) every byte as received.
class BodyCollector : public PartHandler, public BodySink {
 public:
  // Without a boundary no reader is made: the bytes are at most recorded, and problem() later
  // reports that the request is not multipart. The reader calls back into this object, so the
  // collector must stay where it was built.
  BodyCollector(GalleryService& service, std::optional<std::string> boundary, bool record)
      : service_(service), record_(record) {
    // The file part is always the last one, and the boundary is fixed: the file may hold it.
    if (boundary) reader_.emplace(*boundary, *this, "image_file");
  }
  // A connection can end in the middle of the file part, before any partEnd(), and the stream
  // would then still be open.
  ~BodyCollector() override { closeFile(); }

  void data(std::string_view bytes) override {
    // The scripting interface's record of a body is bounded: an upload may be gigabytes long.
    if (record_ && raw_.size() < kMaxRecordedBytes) {
      // The test above keeps the subtraction from wrapping. With 10 bytes of room left, a
      // 4096-byte piece adds its first 10 and later pieces add nothing.
      raw_.append(bytes.substr(0, kMaxRecordedBytes - raw_.size()));
    }
    // After a parse error the rest of the body is still accepted but no longer parsed, so the
    // reader keeps the error that problem() will report.
    if (reader_ && reader_->error().empty()) reader_->feed(bytes);
  }
  // The body has been read to its end.
  void finish() {
    if (reader_ && reader_->error().empty()) reader_->finish();
  }

  void partBegin(const PartHeaders& headers) override {
    kind_ = Kind::kIgnore;
    // The first lumza_xml part counts and a repeated one is ignored, as is a second image_file
    // below. Neither can overwrite what was already gathered.
    if (headers.name == "lumza_xml" && !xmlSeen_) {
      xmlSeen_ = true;
      kind_ = Kind::kXml;
    } else if (headers.name == "image_file" && !file_) {
      auto path = service_.tempDir() / (randomHex(16) + ".part");
      // Created before the file is opened, so that a failed open has a place to be noted:
      // writeFailed travels with the UploadedFile to the service instead of ending the parse.
      file_ = std::make_unique<UploadedFile>(path, headers.filename.value_or(std::string()));
      // O_EXCL makes the open fail rather than reuse an existing file, and mode 0600 keeps the
      // upload readable by its owner alone.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      out_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
      if (!out_) {
        // When fdopen() fails it does not take over the descriptor, which must then be closed
        // here.
        if (fd >= 0) ::close(fd);
        file_->writeFailed = true;
      } else {
        std::setvbuf(out_, nullptr, _IOFBF, 256 * 1024);
        hash_.reset(EVP_MD_CTX_new());
        // A hash that cannot be started is dropped and the upload goes on; sha256 then stays
        // empty.
        if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1) hash_.reset();
      }
      // Set even when the open failed: partData() then sees writeFailed and skips the bytes.
      kind_ = Kind::kFile;
    }
  }

  void partData(std::string_view bytes) override {
    switch (kind_) {
      case Kind::kXml:
        // A piece that does not fit is dropped, but a later, smaller one may still be appended, so
        // xml_ can have a gap. It must not be used once xmlTooLarge_ is set; xmi() tests the flag
        // first.
        if (xml_.size() + bytes.size() > kMaxXmlBytes) {
          xmlTooLarge_ = true;
        } else {
          xml_.append(bytes);
        }
        break;
      case Kind::kFile: {
        UploadedFile& f = *file_;
        // This also guards out_, which is null after either flag is set; the fwrite() below needs
        // it open.
        if (f.tooLarge || f.writeFailed) break;
        // Tested before writing, so the file on disk never grows past the limit, while a file of
        // exactly that size passes. With a limit of 100 and 90 bytes written, 10 more are accepted
        // and 11 set tooLarge.
        if (static_cast<std::int64_t>(f.size + bytes.size()) > service_.config().maxUploadBytes) {
          // The flag has to be set before closeFile(), which gives no hash to a file marked
          // tooLarge or writeFailed.
          f.tooLarge = true;
          closeFile();
          break;
        }
        if (hash_ && EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size()) != 1) hash_.reset();
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
          f.writeFailed = true;
          closeFile();
          break;
        }
        f.size += static_cast<std::int64_t>(bytes.size());
        break;
      }
      case Kind::kIgnore:
        break;
    }
  }

  void partEnd() override {
    if (kind_ == Kind::kFile) closeFile();
    kind_ = Kind::kIgnore;
  }

  bool multipart() const { return reader_.has_value(); }
  // Gives the first reason why the body cannot be used, or an empty string. Call it after
  // finish(), since it asks the reader whether the closing delimiter was seen. The missing XML
  // part comes last because that answer means something only for a body that parsed whole.
  std::string problem() const {
    if (!reader_) return "the request is not multipart/form-data";
    if (!reader_->error().empty()) return "the multipart body is malformed: " + reader_->error();
    if (!reader_->complete()) return "the multipart body has no closing delimiter";
    if (reader_->dataAfterEnd()) {
      return "data follows the closing delimiter: a part holds the boundary text";
    }
    if (!xmlSeen_) return "the request has no lumza_xml part";
    return std::string();
  }
  bool xmlTooLarge() const { return xmlTooLarge_; }
  const std::string& xml() const { return xml_; }
  UploadedFile* file() {
    // Closing first flushes the buffered bytes and fills in sha256 before the caller sees the
    // file. The result is null when the request had no image_file part, and the collector keeps
    // ownership.
    closeFile();
    return file_.get();
  }
  // Moves the record out, so it can be taken once per request.
  std::string takeRaw() { return std::move(raw_); }

 private:
  enum class Kind { kIgnore, kXml, kFile };

  void closeFile() {
    // Makes repeated calls harmless: partEnd(), file(), the error paths and the destructor may all
    // come here for the same file.
    if (!out_) return;
    // Buffered bytes may reach the disk only now, so a full disk can first show up in fclose(). It
    // therefore runs before the hash is finished, and a failure leaves sha256 empty.
    if (std::fclose(out_) != 0 && file_) file_->writeFailed = true;
    out_ = nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (file_ && hash_ && !file_->tooLarge && !file_->writeFailed &&
        EVP_DigestFinal_ex(hash_.get(), digest, &length) == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7". SHA-256's 32 bytes give 64 digits.
        file_->sha256 += kHex[digest[i] >> 4];
        file_->sha256 += kHex[digest[i] & 15];
      }
    }
    hash_.reset();
  }

  GalleryService& service_;
  bool record_;
  std::optional<MultipartReader> reader_;
  Kind kind_ = Kind::kIgnore;
  bool xmlSeen_ = false;
  bool xmlTooLarge_ = false;
  std::string xml_;
  std::unique_ptr<UploadedFile> file_;
  // Open only while the file part is being written; file_ outlives it and carries the size, hash
  // and flags.
  std::FILE* out_ = nullptr;
  // The file part's hash, taken as it is written.
  struct FreeHash {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // Null when there is no file part in progress or when hashing failed, which the upload survives.
  std::unique_ptr<EVP_MD_CTX, FreeHash> hash_;
  std::string raw_;
};

// A small body kept in memory (the scripting addresses' JSON), at most `limit` bytes.
class TextSink : public BodySink {
 public:
  // Does no counting of its own: admit() has already refused a Content-Length above kMaxTextBody.
  void data(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Sends a file from disk a piece at a time, so that a reply holds at most one piece in memory
// whatever the file's size. False (nothing sent) when the file cannot be opened.
bool sendFile(ReplyStream& out, const std::filesystem::path& path, const std::string& type,
              const std::string& sha256 = "") {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // A directory or device can be opened too; it is turned away here, while the caller can still
  // send another reply.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The size is fixed at this moment. The head promises it and the loop sends no more than it,
  // even if the file grows meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The stored hash names the content: a strong entity tag.
  std::vector<std::pair<std::string, std::string>> extra;
  if (!sha256.empty()) extra.emplace_back("ETag", "\"" + sha256 + "\"");
  bool ok = out.writeHead(200, type, size, extra);
  std::vector<char> buffer(256 * 1024);
  for (std::uint64_t at = 0; ok && !out.headOnly() && at < size;) {
    // A 600,000-byte file goes out as pieces of 262,144, 262,144 and 75,712 bytes. A short read is
    // fine, because `at` moves on by what was actually read.
    const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at),
                              static_cast<off_t>(at));
    if (n <= 0) {
      // A file cut short under the reply ends the connection rather than sending a wrong one.
      out.drop(false);
      break;
    }
    ok = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // True even when a write failed or the connection was dropped: the head has been attempted, so
  // the caller must not start a second reply.
  return true;
}

bool takesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

constexpr std::size_t kMaxTextBody = 1 << 20;

}  // namespace

// The handler behind HttpServer. Many workers use it at once; tls, hooksOn and port are set in
// bind() and only read afterwards, which is why they need no lock.
struct HttpServer::Impl : HttpHandler {
  GalleryService& service;
  HttpOptions options;
  std::unique_ptr<ConnectionServer> connections;
  bool tls = false;
  bool hooksOn = false;
  TestHooks hooks;
  ThumbnailCache thumbnails;
  int port = 0;

  Impl(GalleryService& s, HttpOptions o)
      : service(s), options(std::move(o)), thumbnails(s.config().dataDir) {}

  // The photo that /album/GUID/.../ID names, when it is in that album.
  std::optional<Photo> albumPhoto(const std::string& guid, const std::string& id) {
    auto album = service.store().findAlbumByGuid(guid);
    // std::stoll throws on text that is not a number or is too big. The patterns in route() let
    // through 1 to 18 digits, which fit in 64 bits.
    auto photo = service.store().findPhoto(std::stoll(id));
    // The album check keeps a photo's ID from working under the GUID of another album.
    if (!album || !photo || photo->albumId != album->id) return std::nullopt;
    return photo;
  }

  // The start of every address put into pages and replies. With a wildcard host the client's own
  // Host header is used, as it names a way in that worked for that client; an implausible one
  // falls back to 127.0.0.1.
  std::string base(const HttpRequest& req) const {
    std::string scheme = tls ? "https" : "http";
    if (isWildcard(options.host)) {
      std::string host = req.header("Host");
      if (plausibleHostHeader(host)) return scheme + "://" + host;
      return fmt::format("{}://127.0.0.1:{}", scheme, port);
    }
    return selfBase();
  }
  std::uint64_t payloadLimit() const {
    // The largest file, the largest XML part and 64 KiB for the rest of the multipart body: an
    // upload limit of 10,000,000 allows 11,114,112 bytes. A file slightly over its own limit can
    // thus pass admit() and is caught in BodyCollector::partData().
    return static_cast<std::uint64_t>(service.config().maxUploadBytes) + kMaxXmlBytes + 64 * 1024;
  }
  std::string selfBase() const {
    std::string scheme = tls ? "https" : "http";
    std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                    : options.host;
    return fmt::format("{}://{}:{}", scheme, host, port);
  }

  Admission admit(const HttpRequest& req) override;
  void serve(const HttpRequest& req, BodySink* body, ReplyStream& out) override;
  int route(const HttpRequest& req, BodySink* body, ReplyStream& out);
  int xmi(const HttpRequest& req, BodyCollector& body, Family family, ReplyStream& out);
  int testRoute(const HttpRequest& req, const std::string& body, ReplyStream& out);
};

// Looks at a request head before its body is read. A request that takes a body (POST, PUT,
// PATCH) must give its length: without Content-Length, or with a Transfer-Encoding, it is
// answered 411 at once; a length over the limit is answered 413 at once (the body is not read).
// A refused request ends its connection.
Admission HttpServer::Impl::admit(const HttpRequest& req) {
  Admission a;
  const bool transferEncoded = req.hasHeader("Transfer-Encoding");
  const std::size_t lengths = req.headerCount("Content-Length");
  const std::string lengthText = req.header("Content-Length");
  std::uint64_t length = 0;
  const char* textEnd = lengthText.data() + lengthText.size();
  auto [end, ec] = std::from_chars(lengthText.data(), textEnd, length);
  // The whole text must be one unsigned number: "12x" stops early, "-1" does not parse, and a
  // value beyond 64 bits sets ec. Two Content-Length headers fail even when they agree.
  const bool lengthValid = lengths == 1 && !lengthText.empty() && ec == std::errc() && end == textEnd;
  // Moves the admission out, so each use must be returned at once and `a` not touched again.
  auto refuse = [&](int status, const char* fault, const std::string& message) {
    a.status = status;
    a.contentType = kXmlType;
    a.body = GalleryService::failureReply(fault, message);
    return std::move(a);
  };
  // "Content-Length: 0" announces no body, so such a request keeps its connection.
  if (!takesBody(req.method)) {
    // Nothing else reads a body here: a request that has one leaves the connection out of step.
    if (transferEncoded || (lengths > 0 && !(lengthValid && length == 0))) a.closeAfter = true;
    return a;
  }
  if (transferEncoded || lengths == 0) {
    return refuse(411, "invalid_post", "a request body must come with a Content-Length");
  }
  if (!lengthValid) return refuse(400, "invalid_post", "the Content-Length is not one number");
  // rfind() from position 0 is a prefix test. The slash in "/xmi/" keeps a path like "/xmifoo" on
  // the small text limit.
  const bool xmiAddress = req.path == "/xmi" || req.path.rfind("/xmi/", 0) == 0;
  if (length > (xmiAddress ? payloadLimit() : kMaxTextBody)) {
    return refuse(413, "max_size_exceeded", "the request body is too large");
  }
  a.bodyLength = length;
  // The sink chosen here must agree with route(): xmi() can only be reached with a BodyCollector.
  if (xmiAddress) {
    a.sink = std::make_unique<BodyCollector>(service, multipartBoundary(req.header("Content-Type")),
                                             hooksOn);
  } else {
    a.sink = std::make_unique<TextSink>();
  }
  return a;
}

void HttpServer::Impl::serve(const HttpRequest& req, BodySink* body, ReplyStream& out) {
  // What the log shows when route() throws, since the assignment below then never happens.
  int status = 500;
  try {
    status = route(req, body, out);
  } catch (const std::exception& e) {
    // Has to precede the reply, so that its head already says Connection: close.
    out.closeAfterReply();
    out.reply(500, kXmlType,
              GalleryService::failureReply("exception", std::string("the service failed: ") + e.what()));
  }
  if (options.verbose) std::cerr << fmt::format("{} {} -> {}\n", req.method, req.path, status);
}

// Picks the answer by path and method and returns the status for the log, with 0 for a connection
// dropped without a reply. regex_match() needs the whole path to fit, so a trailing slash gives
// 404.
int HttpServer::Impl::route(const HttpRequest& req, BodySink* body, ReplyStream& out) {
  static const std::regex kFamily(R"(/xmi/([a-z_]+))");
  static const std::regex kPage(R"(/pages/([a-z_]{1,40}))");
  static const std::regex kAlbum(R"(/album/([0-9a-f]{32}))");
  static const std::regex kPhoto(R"(/album/([0-9a-f]{32})/photo/([0-9]{1,18}))");
  static const std::regex kThumb(R"(/album/([0-9a-f]{32})/thumb/([0-9]{1,18}))");
  static const std::regex kUser(R"(/u/([0-9a-f]{24})/([a-z_]{1,40}))");
  auto notFound = [&] {
    out.reply(404, "text/plain", "HTTP status 404\n");
    return 404;
  };
  auto html = [&](const std::string& page) {
    out.reply(200, kHtmlType, page);
    return 200;
  };
  const std::string& path = req.path;
  std::smatch m;
  if (path.rfind("/_test/", 0) == 0) {
    // A GET has no sink; the cast of a null pointer gives null, and the text is then empty.
    auto* text = dynamic_cast<TextSink*>(body);
    return testRoute(req, text ? text->text : std::string(), out);
  }
  if (req.method == "POST") {
    auto* collected = dynamic_cast<BodyCollector*>(body);
    // A POST outside the XMI addresses was given a TextSink, so the cast fails and the answer is
    // 404.
    if (!collected) return notFound();
    if (path == "/xmi") return xmi(req, *collected, Family::kAny, out);
    if (std::regex_match(path, m, kFamily)) {
      if (auto family = familyFromName(m[1].str())) return xmi(req, *collected, *family, out);
      out.reply(404, kXmlType, GalleryService::failureReply("invalid_post", "no such XMI address"));
      return 404;
    }
    return notFound();
  }
  if (req.method != "GET" && req.method != "HEAD") return notFound();
  // Each name here must be one that staticPage() knows, because the result is dereferenced
  // unchecked. The /pages/ route below takes names from the client and therefore tests it.
  static const char* const kPages[][2] = {{"/", "home"},
                                          {"/home", "home"},
                                          {"/tos", "tos"},
                                          {"/forgot_password", "forgot_password"},
                                          {"/premium_intro", "premium_intro"},
                                          {"/download", "download"}};
  for (const auto& [address, name] : kPages) {
    if (path == address) return html(*staticPage(name, base(req)));
  }
  if (std::regex_match(path, m, kPage)) {
    auto page = staticPage(m[1].str(), base(req));
    // The home page is served at "/" and "/home" only.
    if (!page || m[1].str() == "home") return notFound();
    return html(*page);
  }
  if (std::regex_match(path, m, kAlbum)) {
    auto album = service.store().findAlbumByGuid(m[1].str());
    if (!album) return notFound();
    return html(albumPage(*album, service.store().listPhotos(album->id), base(req)));
  }
  if (std::regex_match(path, m, kPhoto)) {
    auto photo = albumPhoto(m[1].str(), m[2].str());
    // A false from sendFile() means that nothing was sent, which is what makes the 404 possible
    // here and the placeholder possible in the thumbnail route.
    if (!photo || !sendFile(out, service.photoPath(*photo), photo->fileType, photo->sha256)) {
      return notFound();
    }
    return 200;
  }
  // A photo's thumbnail, made on the first request (on this worker thread) and kept on disk; a
  // picture that cannot be read gets a drawn placeholder. Movies have none.
  if (std::regex_match(path, m, kThumb)) {
    auto photo = albumPhoto(m[1].str(), m[2].str());
    if (!photo || photo->fileType.rfind("image/", 0) != 0) return notFound();
    auto file = thumbnails.thumbnail(*photo, service.photoPath(*photo));
    if (!file || !sendFile(out, *file, "image/jpeg")) {
      out.reply(200, "image/svg+xml", noPreviewImage());
    }
    return 200;
  }
  if (std::regex_match(path, m, kUser)) {
    auto account = service.store().findAccountByKey(m[1].str());
    if (!account) return notFound();
    auto albums = service.store().listAlbums(account->id);
    return html(userPage(*account, m[2].str(), albums, base(req)));
  }
  if (path == "/software-update.plist") {
    out.reply(200, "application/xml",
              options.updateList ? *options.updateList
                                 : defaultUpdateList(options.updateBundleName, base(req)));
    return 200;
  }
  return notFound();
}

int HttpServer::Impl::xmi(const HttpRequest& req, BodyCollector& body, Family family,
                          ReplyStream& out) {
  // Must come before problem(): the reader can tell a complete body from a cut one only once it
  // knows that no more bytes follow.
  body.finish();
  const std::string contentType = req.header("Content-Type");
  const std::string baseUrl = base(req);
  std::string problem = body.problem();
  std::string action;
  std::string rootName = "xmi";
  // This parse serves the scripting only, to learn the action and root name for matching and for
  // scripted failures. If it fails, the defaults stay and the service still judges the XML text
  // itself.
  if (hooksOn && problem.empty() && !body.xmlTooLarge()) {
    std::string error;
    if (auto doc = XmiRequest::parse(body.xml(), error)) {
      rootName = doc->rootName();
      action = doc->action();
    }
  }
  // The real work, kept in a lambda because a script may skip it. It runs at most once per
  // request, since handling an upload twice could store it twice.
  auto process = [&]() -> std::string {
    if (!problem.empty()) return GalleryService::failureReply("invalid_post", problem);
    if (body.xmlTooLarge()) {
      return GalleryService::failureReply(
          "max_size_exceeded", fmt::format("the XML part is limited to {} bytes", kMaxXmlBytes));
    }
    return service.handle(family, body.xml(), body.file(), baseUrl, req.remoteIp);
  };

  std::optional<ScriptedReply> script;
  if (hooksOn) {
    std::string familyText = family == Family::kAny ? "any" : familyName(family);
    // Recorded before a script is taken or the request processed, so requests that are then reset
    // or stalled are listed too.
    hooks.record({0, req.path, familyText, action, contentType, body.takeRaw()});
    script = hooks.take(familyText, action);
  }
  if (!script) {
    // XMI failures travel inside the XML; the HTTP status is 200 for them as well.
    out.reply(200, kXmlType, process());
    return 200;
  }

  const ScriptedReply& s = *script;
  if (s.delayMs > 0 && !hooks.sleepFor(s.delayMs)) {
    out.drop(false);
    return 0;
  }
  // A reset, close or silent stall sends no reply: the request is carried out only when the
  // script asks for it. The other answers are (or start as) the real reply unless replaced.
  const bool sendsNoReply =
      s.fault == Fault::kReset || s.fault == Fault::kClose || s.fault == Fault::kStallSilent;
  // With no fault, a script that sets only httpStatus sends the real reply under that status,
  // while one that sets status or body skips the processing unless `process` is set. Truncate and
  // header stall always process, even if the reply is replaced below.
  const bool usesRealReply =
      s.process || (!sendsNoReply && (s.fault == Fault::kTruncate ||
                                      s.fault == Fault::kStallHeaders || (!s.status && !s.body)));
  std::string reply;
  if (usesRealReply) reply = process();
  // The order sets the precedence: a scripted body wins over a scripted status, which wins over
  // the real reply.
  if (s.status) {
    reply = XmiReply::failure(rootName + "_response", action, *s.status, s.message).serialize();
  }
  if (s.body) reply = *s.body;
  const int status = s.httpStatus ? *s.httpStatus : 200;

  switch (s.fault) {
    case Fault::kNone:
      out.reply(status, s.contentType, reply);
      return status;
    case Fault::kReset:
    case Fault::kClose:
      out.drop(s.fault == Fault::kReset);
      return 0;
    case Fault::kStallSilent:
      // The stall holds this worker for its whole length, so many at once can use up the worker
      // threads.
      hooks.sleepFor(s.stallMs);
      out.drop(false);
      return 0;
    case Fault::kStallHeaders:
      // The head promises the whole reply; nothing of it follows.
      if (out.writeHead(status, s.contentType, reply.size())) hooks.sleepFor(s.stallMs);
      out.drop(false);
      return status;
    case Fault::kTruncate:
      if (out.writeHead(status, s.contentType, reply.size())) {
        // The head has promised the full length, so the client can tell that the reply was cut: of
        // 1001 bytes, 500 are sent.
        out.write(std::string_view(reply).substr(0, reply.size() / 2));
      }
      out.drop(false);
      return status;
  }
  return status;
}

int HttpServer::Impl::testRoute(const HttpRequest& req, const std::string& body,
                                ReplyStream& out) {
  auto jsonReply = [&](int status, const nlohmann::json& j) {
    out.reply(status, "application/json", j.dump() + "\n");
    return status;
  };
  if (!hooksOn) {
    // A build for use has no scripting interface at all: only the refusal.
    out.reply(403, "text/plain", "test scripting is not enabled\n");
    return 403;
  }
#ifdef OV_TEST_HOOKS
  const std::string& path = req.path;
  if (req.method == "POST" && path == "/_test/script") {
    try {
      auto j = nlohmann::json::parse(body);
      // The whole array is converted before anything is queued, so one bad entry gives 400 and
      // queues none of them.
      std::vector<ScriptedReply> entries;
      if (j.is_array()) {
        for (const auto& e : j) entries.push_back(ScriptedReply::fromJson(e));
      } else {
        entries.push_back(ScriptedReply::fromJson(j));
      }
      for (auto& e : entries) hooks.add(std::move(e));
      return jsonReply(200, {{"queued", entries.size()}});
    } catch (const std::exception& e) {
      return jsonReply(400, {{"error", e.what()}});
    }
  }
  if (req.method == "POST" && path == "/_test/reset") {
    hooks.clear();
    return jsonReply(200, {{"reset", true}});
  }
  if ((req.method == "GET" || req.method == "HEAD") && path == "/_test/requests") {
    // Without "last" the whole ring is asked for.
    std::size_t last = TestHooks::kRingSize;
    if (auto v = req.param("last")) {
      auto [p, e] = std::from_chars(v->data(), v->data() + v->size(), last);
      // Trailing text is refused too: "5x" parses as 5 but stops before the end.
      if (v->empty() || e != std::errc() || p != v->data() + v->size()) {
        return jsonReply(400, {{"error", "last must be a number"}});
      }
    }
    return jsonReply(200, hooks.recorded(last));
  }
  if (req.method == "POST" && path == "/_test/expire-sessions") {
    // Stays empty when the body is empty or names no sessionid, and is passed to the store like
    // that.
    std::string id;
    try {
      if (!body.empty()) {
        auto j = nlohmann::json::parse(body);
        if (j.contains("sessionid")) id = j.at("sessionid").get<std::string>();
      }
    } catch (const std::exception& e) {
      return jsonReply(400, {{"error", e.what()}});
    }
    return jsonReply(200, {{"expired", service.store().expireSessions(id)}});
  }
#else
  (void)body;
#endif
  out.reply(404, "text/plain", "HTTP status 404\n");
  return 404;
}

HttpServer::HttpServer(GalleryService& service, HttpOptions options)
    : impl_(std::make_unique<Impl>(service, std::move(options))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::testHooksCompiledIn() {
#ifdef OV_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

// Sets up TLS, scripting and the listening socket, in that order, since the certificate must be
// loaded before run() and the port is known only after listen(). On false, `error` says why and
// run() must not be called.
bool HttpServer::bind(std::string& error) {
  Impl& d = *impl_;
  d.connections = std::make_unique<ConnectionServer>(d.options.limits, d.options.threads, d);
  if (d.options.tlsCert || d.options.tlsKey) {
    if (!d.options.tlsCert || !d.options.tlsKey) {
      error = "--tls-cert and --tls-key go together";
      return false;
    }
    std::string why;
    if (!d.connections->useTls(*d.options.tlsCert, *d.options.tlsKey, why)) {
      error = why;
      return false;
    }
    d.tls = true;
  }
  // Both are needed: the option at run time and a build with OV_TEST_HOOKS. Without the latter the
  // option has no effect.
  d.hooksOn = d.options.testScripting && testHooksCompiledIn();
  std::string why;
  if (!d.connections->listen(d.options.host, d.options.port, why)) {
    error = d.options.port == 0
                ? fmt::format("cannot listen on {}: {}", d.options.host, why)
                : fmt::format("cannot listen on {}:{}: {}", d.options.host, d.options.port, why);
    return false;
  }
  // Read back because a configured port of 0 lets the system choose one; the addresses built later
  // need the real number.
  d.port = d.connections->port();
  port_ = d.port;
  return true;
}

// Useful after bind() only, as the port is 0 until then.
std::string HttpServer::baseUrl() const { return impl_->selfBase(); }

// Blocks until stop(). bind() must have succeeded, because it creates the connection server used
// here.
bool HttpServer::run() {
  impl_->connections->run();
  return true;
}

void HttpServer::stop() {
  // Comes before the connections are stopped, so that scripted delays and stalls are dealt with
  // before the stop grace starts to run.
  impl_->hooks.shutdown();
  // Thumbnail decodes under way end at once, so that their requests finish within the grace.
  impl_->thumbnails.stop();
  // Null when bind() was never called.
  if (impl_->connections) impl_->connections->stop();
}

}  // namespace gallery
