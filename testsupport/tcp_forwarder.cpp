/*
 * Relays TCP connections from one loopback port to another, with one thread that accepts and a
 * further thread per connection that copies bytes both ways. Both ends of a connection are listed
 * in fds_ while its relay runs, and the relay itself takes them out and closes them. The
 * destructor depends on that list: it sets stop_, shuts the sockets down to wake the threads, then
 * joins them.
 */
#include "testsupport/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listening socket on 127.0.0.1:port, or -1.
int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port of an earlier run may still have connections in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so this goes on from where it stopped. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(int port, int target) : target_(target) {
  if (port > 0) listen_ = ListenOn(port);
  if (listen_ < 0) listen_ = ListenOn(0);
  if (listen_ < 0) throw std::runtime_error("forwarder: no port to listen on");
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { AcceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  stop_ = true;
  // The shutdown wakes a blocked accept4. The descriptor is closed only after the join, so its
  // number can't be reused while the thread still accepts on it.
  shutdown(listen_, SHUT_RDWR);
  accept_.join();
  close(listen_);
  std::vector<std::thread> relays;
  {
    // Sockets are only shut down here, as each relay closes its own. The threads are joined
    // outside the lock because Forget needs mu_ to finish.
    std::lock_guard lk(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
}

void TcpForwarder::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 || stop_) {
      if (fd >= 0) close(fd);
      return;
    }
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    relays_.emplace_back([this, fd] { Relay(fd); });
  }
}

void TcpForwarder::Forget(int fd) {
  // Removal and close share one lock, so the destructor can't shut down a number that already
  // belongs to another socket.
  std::lock_guard lk(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  close(fd);
}

void TcpForwarder::Relay(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard lk(mu_);
    fds_.push_back(server);
  }
  sockaddr_in a = Loopback(target_);
  if (!stop_ && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Each direction ends at its end of file; the relay ends when both have.
    int fds[2] = {client, server};
    bool open[2] = {true, true};
    char buf[16384];
    while (!stop_ && (open[0] || open[1])) {
      pollfd p[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
      // The 200 ms limit lets the loop notice stop_ even when no bytes arrive.
      int r = poll(p, 2, 200);
      if (r < 0 && errno != EINTR) break;
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        ssize_t n = recv(fds[i], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          failed = !SendAll(fds[1 - i], buf, static_cast<size_t>(n));
        } else if (n == 0) {
          open[i] = false;
          // Passes the end of file on while the other direction stays open: a client that has
          // finished sending (i = 0) still receives the server's answer.
          shutdown(fds[1 - i], SHUT_WR);
        } else {
          failed = true;
        }
      }
      if (failed) break;
    }
  }
  Forget(server);
  Forget(client);
}

}  // namespace testsupport
