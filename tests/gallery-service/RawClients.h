#pragma once
// Raw loopback connections to a service under test, for clients that misbehave: heads that never
// end, bodies that stall, connections that sit idle. Header-only; closes everything on destruction.
//
// What the tests wait for is seen from outside the service: replies, closed connections, and
// (allAccepted) the kernel's count of connections that the service has not yet taken in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gallerytest {

class RawClients {
 public:
  // `base` is the service's address ("http://127.0.0.1:PORT"); only its port is used.
  explicit RawClients(const std::string& base)
      : port_(std::stoi(base.substr(base.rfind(':') + 1))) {}
  explicit RawClients(int port) : port_(port) {}
  ~RawClients() {
    for (int fd : fds_) close(fd);
  }
  RawClients(const RawClients&) = delete;
  RawClients& operator=(const RawClients&) = delete;

  // Connects and sends `text` (may be empty); the connection's index, or -1.
  int open(const std::string& text = "") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    fds_.push_back(fd);
    int index = static_cast<int>(fds_.size()) - 1;
    return send(index, text) ? index : -1;
  }
  bool send(int index, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = ::send(fds_[index], text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits until the service has accepted every connection made to its port (the listening
  // socket's accept queue is empty), at most `ms`; false when that did not happen or nothing
  // listens on the port.
  bool allAccepted(int ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const long waiting = acceptQueue();
      if (waiting == 0) return true;
      if (waiting < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // How many connections wait in the accept queue of the listening socket on the port: the
  // rx_queue of its LISTEN line in /proc/net/tcp; -1 when there is no such line.
  long acceptQueue() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      in >> slot >> local >> remote >> state >> queues;
      const auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port_) continue;
      const auto split = queues.find(':');
      if (split == std::string::npos) continue;
      return std::stol(queues.substr(split + 1), nullptr, 16);
    }
    return -1;
  }
  // What arrives within `ms`, or until what arrived holds `until` (when not empty); `closed` tells
  // whether the service closed the connection.
  std::string receive(int index, int ms, bool& closed, const std::string& until = "") {
    std::string out;
    closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fds_[index], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fds_[index], buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) return out;
    }
  }

 private:
  int port_;
  std::vector<int> fds_;
};

}  // namespace gallerytest
