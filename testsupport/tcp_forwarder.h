#pragma once
// A fixed loopback address in front of a server that picks its own port
// (librdkafka's mock cluster): each connection accepted on 127.0.0.1:port is
// relayed, both ways, to 127.0.0.1:target. For test binaries and the local
// sandbox only.
//
//   testsupport::TcpForwarder fwd(kept_port, cluster.port());
//   ... clients use "127.0.0.1:" + std::to_string(fwd.port()) ...
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpForwarder {
 public:
  // port 0, or a port that cannot be bound (in use): a free one. Throws
  // std::runtime_error when no port can be listened on.
  TcpForwarder(int port, int target);
  // Closes the listener and every relayed connection.
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Relay(int client);
  void Forget(int fd);

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;             // guarded by mu_: the open descriptors of the relays
  std::vector<std::thread> relays_;  // guarded by mu_
};

}  // namespace testsupport
