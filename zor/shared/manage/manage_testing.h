#pragma once
// For tests only: a stand-in for a host service's command file.
//
// The path becomes a symbolic link to the slave side of a pseudo-terminal
// whose master side a thread serves: each request written into the file
// (read up to the end tag of its envelope) is handed to the responder, and the
// responder's answer is what the file then reads back, followed by end of
// file. The terminal runs in canonical mode without echo, so every read of
// the file returns at most one line of the answer; lines must stay below
// 4000 bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace manage::testing {

class FakeCmdFile {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  FakeCmdFile(std::string path, Responder responder) : path_(std::move(path)), responder_(std::move(responder)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) Fail("pseudo-terminal");
    const char* name = ::ptsname(master_);
    if (name == nullptr) Fail("ptsname");
    // Held open so that the terminal lives on between the exchanges.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) Fail("open slave");
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) Fail("tcgetattr");
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cflag |= CS8 | CREAD;
    for (int cc : {VERASE, VKILL, VWERASE, VREPRINT, VLNEXT, VEOL, VEOL2}) t.c_cc[cc] = _POSIX_VDISABLE;
    t.c_cc[VEOF] = kEof;
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) Fail("tcsetattr");
    ::unlink(path_.c_str());
    if (::symlink(name, path_.c_str()) != 0) Fail("symlink " + path_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) Fail("pipe");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeCmdFile() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(slave_);
    ::close(master_);
    ::unlink(path_.c_str());
  }

  FakeCmdFile(const FakeCmdFile&) = delete;
  FakeCmdFile& operator=(const FakeCmdFile&) = delete;

  // The requests received so far, header included, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static constexpr char kEof = 4;

  [[noreturn]] static void Fail(const std::string& what) {
    std::perror(("FakeCmdFile: " + what).c_str());
    std::abort();
  }

  // Waits until the master side is ready for events; false once stopped.
  bool Wait(short events) {
    pollfd fds[2] = {{master_, events, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void Serve() {
    std::string in;
    for (;;) {
      if (!Wait(POLLIN)) return;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      in.append(buf, static_cast<std::size_t>(n));
      for (const char* end : {"</qvrRequest>", "</jmtRequest>"}) {
        const auto at = in.find(end);
        if (at == std::string::npos) continue;
        const std::string request = in.substr(0, at + std::string(end).size());
        in.erase(0, request.size());
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(request);
        }
        if (!Answer(responder_(request))) return;
        break;
      }
    }
  }

  bool Answer(std::string reply) {
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= reply.size(); ++i) {
      if (i == reply.size() || reply[i] == '\n') {
        EXPECT_LT(i - line_start, 4000u) << "reply line too long for the fake command file";
        line_start = i + 1;
      }
    }
    // End of file: one EOF character at the start of a line; a last line
    // without its line feed is first ended by one more.
    if (!reply.empty() && reply.back() != '\n') reply.push_back(kEof);
    reply.push_back(kEof);
    std::size_t off = 0;
    while (off < reply.size()) {
      if (!Wait(POLLOUT)) return false;
      const ssize_t n = ::write(master_, reply.data() + off, reply.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::string path_;
  const Responder responder_;
  int master_ = -1;
  int slave_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace manage::testing
