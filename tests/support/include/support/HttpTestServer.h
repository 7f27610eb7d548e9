#pragma once
// A cpp-httplib server (plain or TLS) on 127.0.0.1, port 0, run on its own thread. Register
// handlers on server() before start().

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace ovtest {

class HttpTestServer {
 public:
  HttpTestServer();                                                // plain HTTP
  HttpTestServer(const std::string& certPem, const std::string& keyPem);  // HTTPS
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; throws std::runtime_error when it cannot bind.
  void start();
  void stop();
  int port() const { return port_; }
  bool tls() const { return tls_; }
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ovtest
