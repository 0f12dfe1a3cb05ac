/*
 * Carries frames over a non-blocking socket with TLS running on memory buffers. Outgoing bytes go
 * from app_out_ through EncryptApp into cipher_ and through SendSome to the socket; incoming ones
 * go through RecvSome into cipher_, through ReadApp into in_, and leave by TakeFrame and Consume.
 * ConnectTcp and then Handshake must succeed before frames can move. The blocking calls are built
 * from the same steps with WaitFd between them, which is also where a deadline or a stop ends
 * them.
 */
#include "platform/zk/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/zk/jute.h"

namespace zk::detail {

using std::chrono::milliseconds;

std::string OpenSslText() {
  std::string t = tls::OpenSslErrors();
  return t.empty() ? "unknown TLS error" : t;
}

void Transport::Close() {
  // The TLS object goes first because it reads and writes cipher_, which is replaced next.
  ssl_.reset();
  cipher_ = tls::CipherIo();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  app_out_.clear();
  in_.clear();
  peer_eof_ = false;
}

bool Transport::ConnectTcp(const sockaddr* addr, socklen_t len, milliseconds timeout, std::string* err) {
  // Drops any earlier connection. After a failure below, the descriptor stays in fd_ until the
  // next Close.
  Close();
  fd_ = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  // Sends small frames at once instead of holding them back to be merged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, addr, len) == 0) return true;
  if (errno != EINPROGRESS) {
    *err = std::string("connect: ") + strerror(errno);
    return false;
  }
  std::string werr;
  if (!WaitFd(POLLOUT, Clock::now() + timeout, &werr)) {
    *err = "connect: " + werr;
    return false;
  }
  int soerr = 0;
  socklen_t soerr_len = sizeof soerr;
  // Writability only says that the attempt is over; SO_ERROR says how it ended, for example with a
  // refused connection.
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len);
  if (soerr != 0) {
    *err = std::string("connect: ") + strerror(soerr);
    return false;
  }
  return true;
}

bool Transport::Handshake(SSL_CTX* ctx, const std::string& server_name, Clock::time_point deadline, std::string* err) {
  std::string terr;
  ssl_ = tls::NewClientSsl(ctx, server_name, &terr);
  if (!ssl_) {
    *err = "TLS set-up: " + terr;
    return false;
  }
  if (!tls::AttachCipherIo(ssl_.get(), &cipher_)) {
    ssl_.reset();
    *err = "TLS set-up: cannot allocate buffers";
    return false;
  }
  SSL_set_connect_state(ssl_.get());
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make it
    // misjudge this call.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    std::string serr;
    // Runs before the result is judged: a finished handshake may leave its last message here, and
    // a failed one an alert for the server.
    while (net_pending()) {
      if (!SendSome(&serr)) {
        *err = "TLS handshake: " + serr;
        return false;
      }
      if (net_pending() && !WaitFd(POLLOUT, deadline, &serr)) {
        *err = "TLS handshake: " + serr;
        return false;
      }
    }
    if (r == 1) return true;
    if (e != SSL_ERROR_WANT_READ) {
      *err = "TLS handshake: " + OpenSslText();
      long vr = SSL_get_verify_result(ssl_.get());
      if (vr != X509_V_OK) *err += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
      return false;
    }
    // Tested only after OpenSSL has consumed what was received, so bytes that came just before the
    // end still count.
    if (peer_eof_) {
      *err = "TLS handshake: connection closed by the server";
      return false;
    }
    if (!WaitFd(POLLIN, deadline, &serr) || !RecvSome(&serr)) {
      *err = "TLS handshake: " + serr;
      return false;
    }
  }
}

void Transport::DrainWake() const {
  uint64_t v;
  ssize_t r = read(wake_fd_, &v, sizeof v);
  (void)r;
}

bool Transport::WaitFd(int events, Clock::time_point deadline, std::string* err) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      *err = "timed out";
      return false;
    }
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would spin; adding 1 makes it
    // wait.
    int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1;
    pollfd p[2] = {{fd_, static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0 && errno != EINTR) {
      *err = std::string("poll: ") + strerror(errno);
      return false;
    }
    // A wake-up without a stop is drained and the wait goes on with the time that remains. A stop
    // wins over a ready socket.
    if (r > 0 && (p[1].revents & POLLIN)) {
      DrainWake();
      if (stopping_()) {
        *err = "closing";
        return false;
      }
    }
    // Errors and hang-ups count as ready too; the send or receive that follows reports them.
    if (r > 0 && p[0].revents) return true;
  }
}

bool Transport::SendSome(std::string* err) {
  size_t sent = 0;
  tls::Sent r = tls::SendCipher(fd_, cipher_, &sent);
  if (sent > 0) last_send_ = Clock::now();
  // A full socket is no failure: the rest stays in cipher_ and net_pending() remains true.
  if (r != tls::Sent::kFailed) return true;
  *err = std::string("send: ") + strerror(cipher_.error);
  return false;
}

bool Transport::RecvSome(std::string* err) {
  // The bound keeps a fast sender from holding the thread here. What is left keeps the socket
  // readable for the next poll.
  for (int rounds = 0; rounds < 16; ++rounds) {
    switch (tls::RecvCipher(fd_, cipher_)) {
      case tls::Received::kBytes:
        last_recv_ = Clock::now();
        continue;
      case tls::Received::kEnd:
        peer_eof_ = true;
        return true;
      case tls::Received::kNothing:
        return true;
      case tls::Received::kFailed:
        *err = std::string("recv: ") + strerror(cipher_.error);
        return false;
    }
  }
  return true;
}

bool Transport::ReadApp(std::string* err) {
  char buf[65536];
  // Reads until OpenSSL wants more input, because data left inside it would not make the socket
  // readable again. Bytes appended before a failure stay in in_.
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ) return true;
    if (e == SSL_ERROR_ZERO_RETURN) {
      *err = "connection closed by the server";
    } else {
      *err = "TLS: " + OpenSslText();
    }
    return false;
  }
}

bool Transport::EncryptApp(std::string* err) {
  // The limit is tested before each chunk of at most 64 KiB, so the pending output can pass
  // kMaxNetOut by about one chunk.
  while (!app_out_.empty() && cipher_.out.size() - cipher_.out_sent < kMaxNetOut) {
    ERR_clear_error();
    size_t chunk = std::min<size_t>(app_out_.size(), 1u << 16);
    int n = SSL_write(ssl_.get(), app_out_.data(), static_cast<int>(chunk));
    if (n <= 0) {
      *err = "TLS: " + OpenSslText();
      return false;
    }
    app_out_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool Transport::TakeFrame(size_t* pos, std::string* frame, bool* bad) {
  // False with bad unset means that more bytes are needed, and *pos has not moved. A length of 5
  // needs 9 bytes and advances *pos by 9; a length of 0 is a valid empty frame.
  if (in_.size() - *pos < 4) return false;
  jute::Reader r(std::string_view(in_).substr(*pos, 4));
  int32_t len = r.Int();
  if (len < 0 || static_cast<size_t>(len) > kMaxFrame) {
    *bad = true;
    return false;
  }
  if (in_.size() - *pos - 4 < static_cast<size_t>(len)) return false;
  frame->assign(in_, *pos + 4, static_cast<size_t>(len));
  *pos += 4 + static_cast<size_t>(len);
  return true;
}

bool Transport::SyncWrite(const std::string& data, Clock::time_point deadline, std::string* err) {
  app_out_ += data;
  if (!EncryptApp(err)) return false;
  while (net_pending()) {
    if (!SendSome(err)) return false;
    if (net_pending() && !WaitFd(POLLOUT, deadline, err)) return false;
  }
  return true;
}

bool Transport::SyncReadFrame(std::string* frame, Clock::time_point deadline, std::string* err) {
  for (;;) {
    size_t pos = 0;
    bool bad = false;
    // An earlier read may have brought in several frames, so in_ is searched before waiting for
    // the socket.
    if (TakeFrame(&pos, frame, &bad)) {
      Consume(pos);
      return true;
    }
    if (bad) {
      *err = "bad frame length";
      return false;
    }
    if (peer_eof_) {
      *err = "connection closed by the server";
      return false;
    }
    if (!WaitFd(POLLIN, deadline, err)) return false;
    // Kept apart from *err because a complete frame takes precedence over either failure.
    std::string recv_err, read_err;
    bool recv_ok = RecvSome(&recv_err);
    bool read_ok = ReadApp(&read_err);
    if (TakeFrame(&pos, frame, &bad)) {  // it may have come just before the end
      Consume(pos);
      return true;
    }
    if (!recv_ok || !read_ok) {
      *err = !recv_ok ? recv_err : read_err;
      return false;
    }
    // Reading can make TLS produce output of its own, which would otherwise wait for the next
    // write.
    if (!SendSome(err)) return false;
  }
}

}  // namespace zk::detail
