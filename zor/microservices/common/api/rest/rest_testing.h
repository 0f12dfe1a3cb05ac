#pragma once
// Test helpers: a raw HTTPS client on OpenSSL that sends exactly the bytes it
// is given, so tests can speak bad HTTP, offer old TLS versions or HTTP/2,
// and stall on purpose. For test binaries only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/gojson/gojson.h"
#include "platform/https/https.h"
#include "platform/tls/tls.h"

namespace rest::testing {

struct ClientOptions {
  std::string ca_file;  // "" = no verification
  int min_version = TLS1_2_VERSION;
  int max_version = 0;              // 0 = highest
  std::vector<std::string> alpn;    // protocols to offer
  bool legacy = false;              // security level 0, so that TLS 1.0/1.1 can be offered at all
  std::string cipher_list;          // TLS 1.2 suites offered, OpenSSL syntax; "" = defaults
  std::string cert_file, key_file;  // a client certificate to present
};

// One TLS connection to 127.0.0.1:port.
class TlsConn {
 public:
  TlsConn(int port, const ClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (o.legacy) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    if (!o.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx_, o.cipher_list.c_str());
    if (!o.cert_file.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, o.cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM);
    }
    if (!o.ca_file.empty()) {
      SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.alpn.empty()) {
      std::string wire;
      for (const auto& p : o.alpn) wire += char(p.size()) + p;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "connect failed";
      return;
    }
    SetTimeout(std::chrono::seconds(20));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (Retried([&] { return SSL_connect(ssl_); }) != 1) {
      error_ = "handshake failed: " + tls::OpenSslErrors();
      return;
    }
    connected_ = true;
  }
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }
  std::string version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), n);
  }
  void SetTimeout(std::chrono::milliseconds t) {
    timeout_ = t;
    timeval tv{long(t.count() / 1000), long(t.count() % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // False when the bytes could not all be sent (the server closed, say).
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int n = Retried(
          [&] { return SSL_write(ssl_, data.data() + off, int(std::min<size_t>(data.size() - off, 1 << 20))); });
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Whether the server has sent data or closed, without waiting; TLS
  // messages of its own (session tickets) do not count. Leaves the receive
  // time-out at 20 s.
  bool HasInput() {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    SetTimeout(std::chrono::milliseconds(10));
    char c;
    int n = Retried([&] { return SSL_peek(ssl_, &c, 1); });
    int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    SetTimeout(std::chrono::seconds(20));
    return !(e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
  }
  // What has come, up to n bytes; 0 or less once closed or timed out.
  int ReadSome(char* buf, int n) {
    return Retried([&] { return SSL_read(ssl_, buf, n); });
  }
  // Everything the server sends until it closes the connection (or the
  // receive time-out passes; then *closed is false).
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = ReadSome(buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      bool timed_out =
          e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      if (closed) *closed = !timed_out;
      return out;
    }
  }

 private:
  // Calls op (an OpenSSL call on the connection) again while a signal cut
  // its socket wait short, within the time-out: a socket with a time-out is
  // never restarted after a signal, and OpenSSL reads the EINTR as a
  // time-out. A child of this process that ends quickly is enough: its
  // SIGCHLD, though ignored, can wake this thread.
  template <class Op>
  int Retried(Op op) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      errno = 0;
      const int n = op();
      if (n > 0 || errno != EINTR || std::chrono::steady_clock::now() >= deadline) return n;
      const int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_SYSCALL) return n;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::chrono::milliseconds timeout_{0};
  bool connected_ = false;
  std::string error_;
};

struct Answer {
  std::string raw;
  int status = 0;
  https::Headers headers;
  std::string body;
};

// Splits one HTTP/1.1 answer (body by Content-Length, else the rest).
inline Answer ParseAnswer(std::string raw) {
  Answer a;
  a.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    a.headers.Add(line.substr(0, colon), value);
    pos = eol + 2;
  }
  a.body = raw.substr(end + 4);
  std::string len = a.headers.Get("Content-Length");
  if (!len.empty()) a.body = a.body.substr(0, size_t(std::stoul(len)));
  return a;
}

// A request text with Host, Connection: close and Content-Length filled in.
inline std::string RequestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "") {
  std::string t = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) t += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return t + "\r\n" + body;
}

// Sends one request on a new connection and reads the answer.
inline Answer Exchange(int port, const std::string& request, const ClientOptions& o = {}) {
  TlsConn c(port, o);
  if (!c.connected()) {
    Answer a;
    a.raw = c.error();
    return a;
  }
  c.Send(request);
  return ParseAnswer(c.ReadAll());
}

// A field ("code", "message", "detail") of an answer's error body, or a note
// that it has none. Answer: this file's Answer or an https::Response.
template <typename Answer>
std::string ErrorField(const Answer& a, const char* field) {
  gojson::Value v;
  if (gojson::Parse(a.body, &v) || !v.is_object() || !v.contains("error")) return "<no error in " + a.body + ">";
  return v["error"][field].template get<std::string>();
}

}  // namespace rest::testing
