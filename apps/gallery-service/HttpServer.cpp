#include "HttpServer.h"

#include "Connections.h"
#include "Multipart.h"
#include "Pages.h"
#include "TestHooks.h"
#include "Thumbnails.h"

#include "Platform/Ascii.h"

#include <httplib.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <algorithm>
#include <iostream>
#include <memory>

namespace gallery {

namespace {

constexpr std::size_t kMaxXmlBytes = 1 << 20;
constexpr const char* kXmlType = "text/xml; charset=UTF-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

// A Host header we are willing to hand back in addresses: a name or an address, optionally
// bracketed (IPv6), optionally with a port; nothing that could leave the authority part.
bool plausibleHostHeader(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  std::size_t i = 0;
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
  if (host[i] != ':' || host.size() - i - 1 < 1 || host.size() - i - 1 > 5) return false;
  for (std::size_t k = i + 1; k < host.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(host[k]))) return false;
  }
  return true;
}

bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Gathers one XMI body: the XML part in memory, the file part in a temporary file, and (when
// asked) every byte as received.
class BodyCollector : public PartHandler {
 public:
  BodyCollector(GalleryService& service, std::optional<std::string> boundary, bool record)
      : service_(service), record_(record) {
    // The file part is always the last one, and the boundary is fixed: the file may hold it.
    if (boundary) reader_.emplace(*boundary, *this, "image_file");
  }
  ~BodyCollector() override { closeFile(); }

  void feed(const char* data, std::size_t n) {
    if (record_) raw_.append(data, n);
    if (reader_ && reader_->error().empty()) reader_->feed(std::string_view(data, n));
  }
  // The body has been read to its end.
  void finish() {
    if (reader_ && reader_->error().empty()) reader_->finish();
  }

  void partBegin(const PartHeaders& headers) override {
    kind_ = Kind::kIgnore;
    if (headers.name == "lumza_xml" && !xmlSeen_) {
      xmlSeen_ = true;
      kind_ = Kind::kXml;
    } else if (headers.name == "image_file" && !file_) {
      auto path = service_.tempDir() / (randomHex(16) + ".part");
      file_ = std::make_unique<UploadedFile>(path, headers.filename.value_or(std::string()));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      out_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
      if (!out_) {
        if (fd >= 0) ::close(fd);
        file_->writeFailed = true;
      } else {
        std::setvbuf(out_, nullptr, _IOFBF, 256 * 1024);
      }
      kind_ = Kind::kFile;
    }
  }

  void partData(std::string_view bytes) override {
    switch (kind_) {
      case Kind::kXml:
        if (xml_.size() + bytes.size() > kMaxXmlBytes) {
          xmlTooLarge_ = true;
        } else {
          xml_.append(bytes);
        }
        break;
      case Kind::kFile: {
        UploadedFile& f = *file_;
        if (f.tooLarge || f.writeFailed) break;
        if (static_cast<std::int64_t>(f.size + bytes.size()) > service_.config().maxUploadBytes) {
          f.tooLarge = true;
          closeFile();
          break;
        }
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
    closeFile();
    return file_.get();
  }
  std::string takeRaw() { return std::move(raw_); }

 private:
  enum class Kind { kIgnore, kXml, kFile };

  void closeFile() {
    if (!out_) return;
    if (std::fclose(out_) != 0 && file_) file_->writeFailed = true;
    out_ = nullptr;
  }

  GalleryService& service_;
  bool record_;
  std::optional<MultipartReader> reader_;
  Kind kind_ = Kind::kIgnore;
  bool xmlSeen_ = false;
  bool xmlTooLarge_ = false;
  std::string xml_;
  std::unique_ptr<UploadedFile> file_;
  std::FILE* out_ = nullptr;
  std::string raw_;
};

// Ends the connection that serves the calling thread's request, without a reply: with `reset`
// the peer gets a TCP reset, else an orderly close.
void dropConnection(bool reset) {
  if (RequestStream* stream = RequestStream::current()) stream->drop(reset);
}

// cpp-httplib's request parsing and routing without its connection handling: ConnectionServer
// accepts, reads heads and keeps connections, and hands each request over on its stream.
class RoutingServer : public httplib::Server {
 public:
  RoutingServer() { markListening(true); }
  ~RoutingServer() override { markListening(false); }
  RoutingServer(const RoutingServer&) = delete;
  RoutingServer& operator=(const RoutingServer&) = delete;

  bool serve(httplib::Stream& stream, bool lastRequest, bool& connectionClosed) {
    return process_request(stream, lastRequest, connectionClosed, nullptr);
  }

 private:
  // cpp-httplib takes a server without a listening socket for one shutting down and ends reply
  // content providers early; the listening socket here is ConnectionServer's.
  void markListening(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

// Reads the body as sent. cpp-httplib would hand a multipart body to its own parser (and call
// an unset part receiver when given a plain one), which gives out the parts but not the bytes;
// hiding the type makes it pass the raw stream instead. The request object is the server's own
// mutable local, only seen through a const reference here.
bool readRawBody(const httplib::Request& req, const httplib::ContentReader& reader,
                 httplib::ContentReceiver receiver) {
  const_cast<httplib::Request&>(req).headers.erase("Content-Type");
  return reader(std::move(receiver));
}

// Sends a file from disk a piece at a time, so that a reply holds at most one piece in memory
// whatever the file's size. False when the file cannot be opened.
bool serveFile(httplib::Response& res, const std::filesystem::path& path, const char* type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  res.set_content_provider(
      static_cast<std::size_t>(st.st_size), type,
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[64 * 1024];
        const ssize_t n = ::pread(*file, buffer, std::min(length, sizeof buffer),
                                  static_cast<off_t>(offset));
        // A file cut short under the reply ends the connection rather than sending a wrong one.
        if (n <= 0) return false;
        return sink.write(buffer, static_cast<std::size_t>(n));
      });
  return true;
}

}  // namespace

struct HttpServer::Impl {
  GalleryService& service;
  HttpOptions options;
  std::unique_ptr<RoutingServer> server;
  std::unique_ptr<ConnectionServer> connections;
  bool tls = false;
  bool hooksOn = false;
  TestHooks hooks;
  ThumbnailCache thumbnails;
  int port = 0;

  Impl(GalleryService& s, HttpOptions o)
      : service(s), options(std::move(o)), thumbnails(s.config().dataDir) {}

  // The photo that /album/GUID/.../ID names (matches 1 and 2), when it is in that album.
  std::optional<Photo> albumPhoto(const httplib::Request& req) {
    auto album = service.store().findAlbumByGuid(req.matches[1].str());
    auto photo = service.store().findPhoto(std::stoll(req.matches[2].str()));
    if (!album || !photo || photo->albumId != album->id) return std::nullopt;
    return photo;
  }

  std::string base(const httplib::Request& req) const {
    std::string scheme = tls ? "https" : "http";
    if (isWildcard(options.host)) {
      std::string host = req.get_header_value("Host");
      if (plausibleHostHeader(host)) return scheme + "://" + host;
      return fmt::format("{}://127.0.0.1:{}", scheme, port);
    }
    return selfBase();
  }
  std::uint64_t payloadLimit() const {
    return static_cast<std::uint64_t>(service.config().maxUploadBytes) + kMaxXmlBytes + 64 * 1024;
  }
  std::string selfBase() const {
    std::string scheme = tls ? "https" : "http";
    std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                    : options.host;
    return fmt::format("{}://{}:{}", scheme, host, port);
  }

  void xmi(const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader, Family family);
  bool admit(const httplib::Request& req, httplib::Response& res, RequestStream& stream) const;
  void routes();
  void testRoutes();
};

void HttpServer::Impl::xmi(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader, Family family) {
  const std::string contentType = req.get_header_value("Content-Type");
  BodyCollector body(service, multipartBoundary(contentType), hooksOn);
  bool read = readRawBody(req, reader, [&](const char* data, std::size_t n) {
    body.feed(data, n);
    return true;
  });
  if (read) body.finish();
  const std::string baseUrl = base(req);
  if (!read) {
    bool tooLarge = res.status == 413;
    res.status = tooLarge ? 413 : 400;
    res.set_header("Connection", "close");
    res.set_content(GalleryService::failureReply(
                        tooLarge ? "max_size_exceeded" : "invalid_post",
                        tooLarge ? "the request body is too large" : "the request body is incomplete"),
                    kXmlType);
    return;
  }

  std::string reply;
  std::string problem = body.problem();
  std::string action;
  std::string rootName = "xmi";
  if (hooksOn && problem.empty() && !body.xmlTooLarge()) {
    std::string error;
    if (auto doc = XmiRequest::parse(body.xml(), error)) {
      rootName = doc->rootName();
      action = doc->action();
    }
  }
  auto process = [&]() -> std::string {
    if (!problem.empty()) return GalleryService::failureReply("invalid_post", problem);
    if (body.xmlTooLarge()) {
      return GalleryService::failureReply(
          "max_size_exceeded", fmt::format("the XML part is limited to {} bytes", kMaxXmlBytes));
    }
    return service.handle(family, body.xml(), body.file(), baseUrl, req.remote_addr);
  };

  std::optional<ScriptedReply> script;
  if (hooksOn) {
    std::string familyText = family == Family::kAny ? "any" : familyName(family);
    hooks.record({0, req.path, familyText, action, contentType, body.takeRaw()});
    script = hooks.take(familyText, action);
  }
  if (!script) {
    res.set_content(process(), kXmlType);
    return;
  }

  const ScriptedReply& s = *script;
  if (s.delayMs > 0 && !hooks.sleepFor(s.delayMs)) return;
  // A reset, close or silent stall sends no reply: the request is carried out only when the
  // script asks for it. The other answers are (or start as) the real reply unless replaced.
  const bool sendsNoReply =
      s.fault == Fault::kReset || s.fault == Fault::kClose || s.fault == Fault::kStallSilent;
  const bool usesRealReply =
      s.process || (!sendsNoReply && (s.fault == Fault::kTruncate ||
                                      s.fault == Fault::kStallHeaders || (!s.status && !s.body)));
  if (usesRealReply) reply = process();
  if (s.status) {
    reply = XmiReply::failure(rootName + "_response", action, *s.status, s.message).serialize();
  }
  if (s.body) reply = *s.body;
  if (s.httpStatus) res.status = *s.httpStatus;

  switch (s.fault) {
    case Fault::kNone:
      res.set_content(reply, s.contentType);
      return;
    case Fault::kReset:
    case Fault::kClose:
      dropConnection(s.fault == Fault::kReset);
      res.status = 500;
      return;
    case Fault::kStallSilent:
      hooks.sleepFor(s.stallMs);
      dropConnection(false);
      res.status = 500;
      return;
    case Fault::kStallHeaders: {
      int stall = s.stallMs;
      res.set_content_provider(
          reply.size(), s.contentType,
          [this, stall](std::size_t, std::size_t, httplib::DataSink&) {
            hooks.sleepFor(stall);
            return false;
          });
      return;
    }
    case Fault::kTruncate: {
      auto shared = std::make_shared<std::string>(std::move(reply));
      res.set_content_provider(
          shared->size(), s.contentType,
          [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::size_t half = shared->size() / 2;
            if (offset < half) sink.write(shared->data() + offset, half - offset);
            return false;
          });
      return;
    }
  }
}

// Looks at a request head before its body is read. A request that takes a body (POST, PUT,
// PATCH) must give its length: without Content-Length, or with a Transfer-Encoding, it is
// answered 411 at once; a length over the limit is answered 413 at once (the body is not read).
// A refused request ends its connection. Returns whether the request goes on to its handler.
bool HttpServer::Impl::admit(const httplib::Request& req, httplib::Response& res,
                             RequestStream& stream) const {
  if (stream.bodyBegun()) return true;  // asked twice with "Expect: 100-continue"
  const bool transferEncoded = req.has_header("Transfer-Encoding");
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::string lengthText = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const char* textEnd = lengthText.data() + lengthText.size();
  auto [end, ec] = std::from_chars(lengthText.data(), textEnd, length);
  const bool lengthValid = lengths == 1 && ec == std::errc() && end == textEnd;
  const bool takesBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  auto refuse = [&](int status, const char* fault, std::string message) {
    res.status = status;
    res.set_content(GalleryService::failureReply(fault, message), kXmlType);
    stream.closeAfterReply();
    return false;
  };
  if (takesBody) {
    if (transferEncoded || lengths == 0) {
      return refuse(411, "invalid_post", "a request body must come with a Content-Length");
    }
    if (!lengthValid) return refuse(400, "invalid_post", "the Content-Length is not one number");
    if (length > payloadLimit()) {
      return refuse(413, "max_size_exceeded", "the request body is too large");
    }
    stream.beginBody(length);
    return true;
  }
  // Nothing else reads a body here: a request that has one leaves the connection out of step.
  if (transferEncoded || (lengths > 0 && !(lengthValid && length == 0))) stream.closeAfterReply();
  stream.beginBody(0);
  return true;
}

void HttpServer::Impl::routes() {
  httplib::Server& svr = *server;
  svr.Post("/xmi", [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    xmi(req, res, reader, Family::kAny);
  });
  svr.Post(R"(/xmi/([a-z_]+))", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    auto family = familyFromName(req.matches[1].str());
    if (!family) {
      readRawBody(req, reader, [](const char*, std::size_t) { return true; });
      res.status = 404;
      res.set_content(GalleryService::failureReply("invalid_post", "no such XMI address"), kXmlType);
      return;
    }
    xmi(req, res, reader, *family);
  });

  auto pageHandler = [this](const std::string& name) {
    return [this, name](const httplib::Request& req, httplib::Response& res) {
      res.set_content(*staticPage(name, base(req)), kHtmlType);
    };
  };
  svr.Get("/", pageHandler("home"));
  svr.Get("/home", pageHandler("home"));
  svr.Get("/tos", pageHandler("tos"));
  svr.Get("/forgot_password", pageHandler("forgot_password"));
  svr.Get("/premium_intro", pageHandler("premium_intro"));
  svr.Get("/download", pageHandler("download"));
  svr.Get(R"(/pages/([a-z_]{1,40}))", [this](const httplib::Request& req, httplib::Response& res) {
    auto page = staticPage(req.matches[1].str(), base(req));
    if (!page || req.matches[1].str() == "home") {
      res.status = 404;
      return;
    }
    res.set_content(*page, kHtmlType);
  });
  svr.Get(R"(/album/([0-9a-f]{32}))", [this](const httplib::Request& req, httplib::Response& res) {
    auto album = service.store().findAlbumByGuid(req.matches[1].str());
    if (!album) {
      res.status = 404;
      return;
    }
    res.set_content(albumPage(*album, service.store().listPhotos(album->id), base(req)), kHtmlType);
  });
  svr.Get(R"(/album/([0-9a-f]{32})/photo/([0-9]{1,18}))",
          [this](const httplib::Request& req, httplib::Response& res) {
            auto photo = albumPhoto(req);
            if (!photo) {
              res.status = 404;
              return;
            }
            if (!serveFile(res, service.photoPath(*photo), photo->fileType.c_str())) {
              res.status = 404;
            }
          });
  // A photo's thumbnail, made on the first request (on this worker thread) and kept on disk; a
  // picture that cannot be read gets a drawn placeholder. Movies have none.
  svr.Get(R"(/album/([0-9a-f]{32})/thumb/([0-9]{1,18}))",
          [this](const httplib::Request& req, httplib::Response& res) {
            auto photo = albumPhoto(req);
            if (!photo || photo->fileType.rfind("image/", 0) != 0) {
              res.status = 404;
              return;
            }
            auto path = thumbnails.thumbnail(*photo, service.photoPath(*photo));
            if (!path || !serveFile(res, *path, "image/jpeg")) {
              res.set_content(noPreviewImage(), "image/svg+xml");
            }
          });
  svr.Get(R"(/u/([0-9a-f]{24})/([a-z_]{1,40}))",
          [this](const httplib::Request& req, httplib::Response& res) {
            auto account = service.store().findAccountByKey(req.matches[1].str());
            if (!account) {
              res.status = 404;
              return;
            }
            auto albums = service.store().listAlbums(account->id);
            res.set_content(userPage(*account, req.matches[2].str(), albums, base(req)), kHtmlType);
          });
  svr.Get("/software-update.plist", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(options.updateList ? *options.updateList
                                       : defaultUpdateList(options.updateBundleName, base(req)),
                    "application/xml");
  });
}

void HttpServer::Impl::testRoutes() {
  httplib::Server& svr = *server;
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("test scripting is not enabled\n", "text/plain");
  };
#ifndef OV_TEST_HOOKS
  // A build for use has no scripting interface at all: only the refusal.
  svr.Get(R"(/_test/.*)", refuse);
  svr.Post(R"(/_test/.*)", refuse);
}
#else
  if (!hooksOn) {
    svr.Get(R"(/_test/.*)", refuse);
    svr.Post(R"(/_test/.*)", refuse);
    return;
  }
  auto jsonReply = [](httplib::Response& res, int status, const nlohmann::json& j) {
    res.status = status;
    res.set_content(j.dump() + "\n", "application/json");
  };
  svr.Post("/_test/script", [this, jsonReply](const httplib::Request& req, httplib::Response& res) {
    try {
      auto j = nlohmann::json::parse(req.body);
      std::vector<ScriptedReply> entries;
      if (j.is_array()) {
        for (const auto& e : j) entries.push_back(ScriptedReply::fromJson(e));
      } else {
        entries.push_back(ScriptedReply::fromJson(j));
      }
      for (auto& e : entries) hooks.add(std::move(e));
      jsonReply(res, 200, {{"queued", entries.size()}});
    } catch (const std::exception& e) {
      jsonReply(res, 400, {{"error", e.what()}});
    }
  });
  svr.Post("/_test/reset", [this, jsonReply](const httplib::Request&, httplib::Response& res) {
    hooks.clear();
    jsonReply(res, 200, {{"reset", true}});
  });
  svr.Get("/_test/requests", [this, jsonReply](const httplib::Request& req, httplib::Response& res) {
    std::size_t last = TestHooks::kRingSize;
    if (req.has_param("last")) {
      const std::string v = req.get_param_value("last");
      auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), last);
      if (e != std::errc() || p != v.data() + v.size()) {
        jsonReply(res, 400, {{"error", "last must be a number"}});
        return;
      }
    }
    jsonReply(res, 200, hooks.recorded(last));
  });
  svr.Post("/_test/expire-sessions",
           [this, jsonReply](const httplib::Request& req, httplib::Response& res) {
             std::string id;
             try {
               if (!req.body.empty()) {
                 auto j = nlohmann::json::parse(req.body);
                 if (j.contains("sessionid")) id = j.at("sessionid").get<std::string>();
               }
             } catch (const std::exception& e) {
               jsonReply(res, 400, {{"error", e.what()}});
               return;
             }
             jsonReply(res, 200, {{"expired", service.store().expireSessions(id)}});
           });
}
#endif  // OV_TEST_HOOKS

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

bool HttpServer::bind(std::string& error) {
  Impl& d = *impl_;
  d.server = std::make_unique<RoutingServer>();
  const ConnectionLimits& limits = d.options.limits;
  d.connections = std::make_unique<ConnectionServer>(
      limits, d.options.threads, [&d](RequestStream& stream, bool lastRequest) {
        bool closed = false;
        return d.server->serve(stream, lastRequest, closed) && !closed;
      });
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
  d.hooksOn = d.options.testScripting && testHooksCompiledIn();
  httplib::Server& svr = *d.server;
  svr.set_keep_alive_max_count(limits.maxRequestsPerConnection);
  svr.set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.keepAlive).count());
  svr.set_payload_max_length(d.payloadLimit());
  // The head has been read: refuse what must not go on before any of the body is read.
  svr.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) {
    RequestStream* stream = RequestStream::current();
    return !stream || d.admit(req, res, *stream) ? httplib::Server::HandlerResponse::Unhandled
                                                 : httplib::Server::HandlerResponse::Handled;
  });
  svr.set_expect_100_continue_handler([&d](const httplib::Request& req, httplib::Response& res) {
    RequestStream* stream = RequestStream::current();
    return !stream || d.admit(req, res, *stream) ? 100 : res.status;
  });
  // The reply says whether the connection ends, once. A request refused before admit() (a head
  // that does not parse) always ends it.
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    RequestStream* stream = RequestStream::current();
    if (!stream) return;
    if (!stream->bodyBegun() ||
        Platform::equalsIgnoringAsciiCase(res.get_header_value("Connection"), "close")) {
      stream->closeAfterReply();
    }
    if (stream->closing()) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(fmt::format("HTTP status {}\n", res.status), "text/plain");
    }
  });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(GalleryService::failureReply("exception", "the service failed: " + what),
                        kXmlType);
      });
  if (d.options.verbose) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << fmt::format("{} {} -> {}\n", req.method, req.path, res.status);
    });
  }
  d.routes();
  d.testRoutes();

  std::string why;
  if (!d.connections->listen(d.options.host, d.options.port, why)) {
    error = d.options.port == 0
                ? fmt::format("cannot listen on {}: {}", d.options.host, why)
                : fmt::format("cannot listen on {}:{}: {}", d.options.host, d.options.port, why);
    return false;
  }
  d.port = d.connections->port();
  port_ = d.port;
  return true;
}

std::string HttpServer::baseUrl() const { return impl_->selfBase(); }

bool HttpServer::run() {
  impl_->connections->run();
  return true;
}

void HttpServer::stop() {
  impl_->hooks.shutdown();
  if (impl_->connections) impl_->connections->stop();
}

}  // namespace gallery
