#pragma once
// Loopback ports in particular states, for transport failure tests.

#include <vector>

namespace ovtest {

// A loopback TCP port that was free a moment ago and has nothing listening on it now.
int unusedLoopbackPort();

// A loopback listener that never accepts and whose backlog is already full, so a further
// connection attempt to port() is never completed. Closes everything on destruction.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace ovtest
