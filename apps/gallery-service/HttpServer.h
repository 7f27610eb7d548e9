// The HTTP(S) side of the gallery service: the handler of the XMI addresses, the web pages, the
// photo files, the update list and (in test builds) the scripting addresses, on the service's own
// HTTP/1.1 layer (ConnectionServer, Connections.h).
//
// XMI bodies are read as a stream while they arrive, without a worker: the multipart reader
// sends the XML part to memory (at most 1 MiB) and the file part straight to a temporary file
// under DIR/tmp (at most the upload limit), so an upload is written to disk once and never held
// whole. Photos and thumbnails are sent from disk a piece at a time.
//
// Thread rules: run() blocks the calling thread and serves on a pool of worker threads; stop()
// may be called from any thread (a signal-handling thread in the program) and makes run() return
// within the stop grace (1.5 s by default).
#pragma once

#include "Connections.h"
#include "Service.h"

#include <memory>
#include <optional>
#include <string>

namespace gallery {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 0;                        // 0: any free port
  std::optional<std::string> tlsCert;  // both set: serve HTTPS
  std::optional<std::string> tlsKey;
  bool testScripting = false;          // honoured only in builds with OV_TEST_HOOKS
  bool verbose = false;
  std::size_t threads = 64;            // workers: each answers one request at a time
  ConnectionLimits limits;             // timeouts and sizes of the connection handling
  std::optional<std::string> updateList;  // property list text; default built per request
  std::string updateBundleName = "OrvaneGalleryExport";
};

class HttpServer {
 public:
  HttpServer(GalleryService& service, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket. Returns false (with `error` set) when the address cannot be
  // bound or the TLS files cannot be loaded.
  bool bind(std::string& error);
  // The bound port and the service's address ("http://127.0.0.1:PORT").
  int port() const { return port_; }
  std::string baseUrl() const;
  // Serves until stop(). REQUIRES: bind() succeeded.
  bool run();
  void stop();

  static bool testHooksCompiledIn();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace gallery
