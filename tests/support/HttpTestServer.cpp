#include "support/HttpTestServer.h"

#include <chrono>
#include <stdexcept>

namespace ovtest {

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Idle keep-alive connections hold a worker; a short idle limit lets stop() return quickly.
  server_->set_keep_alive_timeout(1);
}

HttpTestServer::HttpTestServer(const std::string& certPem, const std::string& keyPem)
    : server_(std::make_unique<httplib::SSLServer>(certPem.c_str(), keyPem.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate " + certPem);
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Idle keep-alive connections hold a worker; a short idle limit lets stop() return quickly.
  server_->set_keep_alive_timeout(1);
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpTestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace ovtest
