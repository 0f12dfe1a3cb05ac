#pragma once
// The byte stream under a session: one non-blocking TCP socket, TLS through
// memory buffers (tls/pump.h: the socket's readiness, not OpenSSL, decides
// when a thread waits) and the server's length-prefixed frames. It knows nothing of
// requests, watches or sessions. Internal to the package.
//
//   Transport t(wake_fd, stopping);
//   if (!t.ConnectTcp(addr, len, dial_timeout, &err)) ...
//   if (!t.Handshake(ctx, "zk1", deadline, &err)) ...
//   t.SyncWrite(frame, deadline, &err);     // while setting a session up
//   t.SyncReadFrame(&frame, deadline, &err);
//
// Not thread-safe: one thread (the session's I/O thread) owns it.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/tls/pump.h"
#include "platform/tls/tls.h"

namespace zk::detail {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // Far above the server's own limit on a node (1 MiB by default).
  static constexpr size_t kMaxFrame = 16u << 20;
  // Encrypted bytes waiting for the socket before no more frames are encrypted.
  static constexpr size_t kMaxNetOut = 1u << 20;

  // A wait also ends when wake_fd becomes readable (it is drained then) and
  // stopping() says so.
  Transport(int wake_fd, std::function<bool()> stopping) : wake_fd_(wake_fd), stopping_(std::move(stopping)) {}
  // The session makes its wake-up descriptor after the transport.
  void SetWakeFd(int wake_fd) { wake_fd_ = wake_fd; }
  ~Transport() { Close(); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A connected socket within timeout. Texts: "socket: ...", "connect: ...".
  bool ConnectTcp(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout, std::string* err);
  // The TLS handshake with server_name, until deadline. Texts: "TLS set-up:
  // ...", "TLS handshake: ...".
  bool Handshake(SSL_CTX* ctx, const std::string& server_name, Clock::time_point deadline, std::string* err);
  // Drops the connection and everything buffered.
  void Close();
  // A TLS session is up (from Handshake until Close).
  bool open() const { return ssl_ != nullptr; }

  // Blocking exchange used while a session is set up.
  bool SyncWrite(const std::string& data, Clock::time_point deadline, std::string* err);
  bool SyncReadFrame(std::string* frame, Clock::time_point deadline, std::string* err);

  // The serving loop's steps, each without blocking.
  void Queue(const std::string& frame) { app_out_ += frame; }
  // Encrypts queued frames while the socket keeps up.
  bool EncryptApp(std::string* err);
  // Sends what the socket takes now.
  bool SendSome(std::string* err);
  // Moves what the socket has into the TLS engine. False on a socket error.
  bool RecvSome(std::string* err);
  // Decrypts everything available. False on a TLS failure. What TLS wants
  // to send in turn (alerts, key updates) waits for SendSome.
  bool ReadApp(std::string* err);
  // Takes one complete frame at *pos of what was decrypted; bad is set for an
  // impossible length. Consume(pos) then drops what was taken.
  bool TakeFrame(size_t* pos, std::string* frame, bool* bad);
  void Consume(size_t pos) { in_.erase(0, pos); }
  // Waits for the socket to become ready for events, the deadline, or a stop.
  bool WaitFd(int events, Clock::time_point deadline, std::string* err);

  int fd() const { return fd_; }
  bool nothing_to_send() const { return app_out_.empty() && !net_pending(); }
  bool net_pending() const { return cipher_.out_sent < cipher_.out.size(); }
  bool peer_eof() const { return peer_eof_; }
  Clock::time_point last_recv() const { return last_recv_; }
  Clock::time_point last_send() const { return last_send_; }
  // A session starts its clocks when it is set up.
  void MarkActive() { last_recv_ = last_send_ = Clock::now(); }

 private:
  void DrainWake() const;

  int wake_fd_;
  const std::function<bool()> stopping_;
  int fd_ = -1;
  // Encrypted bytes: received and not yet decrypted, encrypted and not yet
  // sent. The end of the stream is kept in peer_eof_, not here: OpenSSL is
  // never told, so what came before it is still read.
  tls::CipherIo cipher_;
  tls::SslPtr ssl_;      // reads and writes cipher_
  std::string app_out_;  // frames not yet encrypted
  std::string in_;       // decrypted bytes not yet framed
  bool peer_eof_ = false;
  Clock::time_point last_recv_, last_send_;
};

// The OpenSSL error queue as text, or "unknown TLS error".
std::string OpenSslText();

}  // namespace zk::detail
