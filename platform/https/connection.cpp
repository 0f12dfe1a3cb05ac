#include "platform/https/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <utility>
// (utility first: Asio 1.74 uses std::exchange without it)
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/https/static_files.h"
#include "platform/https/url.h"

namespace https::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;  // one TLS record
constexpr size_t kMinBuffer = 4096;
// How long a closing connection waits for the client to take the answer and
// close its side.
constexpr auto kLingerTime = std::chrono::seconds(1);

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool IsParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// True when the Transfer-Encoding values name exactly one coding, "chunked":
// a body in any other coding cannot be framed, and reading it as the next
// request would let a client smuggle one in.
bool OnlyChunked(const std::vector<std::string>& values) {
  int chunked = 0;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!EqualFold(item, "chunked")) return false;
      ++chunked;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return chunked == 1;
}

// The answer as sent. A header field too long for any client to take cannot
// be sent: a redirect to an overlong target becomes 414, anything else 500,
// and the connection closes.
std::string WireAnswer(const Request* req, Response& resp, bool* keep_alive, std::string* refused_field) {
  for (const auto& [k, v] : resp.headers.all()) {
    if (k.size() > kMaxFieldBytes || v.size() > kMaxFieldBytes) {
      *refused_field = k.substr(0, 64);
      resp = ErrorAnswer(EqualFold(k, "Location") ? 414 : 500);
      *keep_alive = false;
      break;
    }
  }
  int status = resp.status;
  if (status < 100 || status > 999) status = 500;
  bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool head = req != nullptr && req->method == "HEAD";

  resp.headers.Del("Content-Length");
  resp.headers.Del("Transfer-Encoding");
  resp.headers.Del("Connection");
  if (!resp.headers.Has("Date")) resp.headers.Set("Date", HttpDate(time(nullptr)));
  if (!no_body && !resp.body.empty() && !resp.headers.Has("Content-Type")) {
    resp.headers.Set("Content-Type", DetectContentType(resp.body));
  }
  std::string_view reason = StatusText(status);
  std::string out;
  size_t size = 64 + (head || no_body ? 0 : resp.body.size());
  for (const auto& [k, v] : resp.headers.all()) size += k.size() + v.size() + 4;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  if (reason.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += reason;
  }
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.all()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!*keep_alive) {
    out += "Connection: close\r\n";
  } else if (req != nullptr && req->version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  if (!no_body) {
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  }
  out += "\r\n";
  if (!no_body && !head) out += resp.body;
  return out;
}

}  // namespace

Response ErrorAnswer(int status, std::string_view detail) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) r.body += ": " + std::string(detail);
  return r;
}

// ---- ServerCore ----

void ServerCore::Log(const std::string& msg) const {
  if (opts.error_log) opts.error_log(msg);
}

void ServerCore::Fault(const std::string& msg) const {
  if (opts.fault_log) return opts.fault_log(msg);
  Log(msg);
}

std::chrono::milliseconds ServerCore::HandshakeTimeout() const {
  std::chrono::milliseconds t{0};
  for (auto d : {opts.header_timeout, opts.read_timeout, opts.write_timeout}) {
    if (d.count() > 0 && (t.count() == 0 || d < t)) t = d;
  }
  return t.count() > 0 ? t : std::chrono::milliseconds(std::chrono::hours(24 * 365));
}

std::chrono::milliseconds ServerCore::HeaderTimeout() const {
  return opts.header_timeout.count() > 0 ? opts.header_timeout : opts.read_timeout;
}

std::chrono::milliseconds ServerCore::IdleTimeout() const {
  return opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
}

// ---- the request parser ----

// Beast's parser with the request kept in our own record: its own field
// store holds names and values of 16-bit lengths only and throws beyond.
class Connection::Parser final : public http::basic_parser<true> {
 public:
  enum class Fault { kNone, kFieldTooLarge, kTrailerTooLarge, kUnsupportedCoding };

  Parser(size_t header_limit, uint64_t body_limit) : header_limit_(header_limit) {
    this->header_limit(std::uint32_t(std::min<size_t>(header_limit, UINT32_MAX)));
    this->body_limit(body_limit);
    eager(true);
  }

  Request req;
  std::string target;
  Fault fault = Fault::kNone;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target_text, int version,
                       error_code&) override {
    req.method.assign(method.data(), method.size());
    target.assign(target_text.data(), target_text.size());
    req.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      fault = Fault::kFieldTooLarge;
      ec = http::error::header_limit;
      return;
    }
    if (header_done_) {
      // A trailer counts against the header limit.
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > header_limit_) {
        fault = Fault::kTrailerTooLarge;
        ec = http::error::header_limit;
        return;
      }
    } else if (f == http::field::transfer_encoding) {
      codings_.emplace_back(value.data(), value.size());
    }
    req.headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    if (!codings_.empty() && !OnlyChunked(codings_)) {
      fault = Fault::kUnsupportedCoding;
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Only what has come is held: a client that announces much and sends
    // little costs little.
    if (length) req.body.reserve(size_t(std::min<std::uint64_t>(*length, kReadChunk * 4)));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  const size_t header_limit_;
  size_t trailer_bytes_ = 0;
  bool header_done_ = false;
  std::vector<std::string> codings_;
};

// ---- Connection ----

Connection::Connection(ServerCore& core, Socket socket)
    : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : EndpointText(ep);
  socket_.non_blocking(true, ec);
  ssl_ = SSL_new(core_.ssl_ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    throw std::runtime_error("cannot create TLS connection: " + tls::OpenSslErrors());
  }
  // An idle connection keeps no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

template <class F>
void Connection::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    core_.Fault("https: connection from " + remote_ + " closed: " + e.what());
    Finish();
  } catch (...) {
    core_.Fault("https: connection from " + remote_ + " closed: unknown exception");
    Finish();
  }
}

template <class Call, class Done>
void Connection::Tls(Call call, Done done) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  int r = call(&n);
  if (r == 1) return done(TlsStatus::kOk, n, std::string());
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [self = shared_from_this(), call, done](const error_code& ec) mutable {
                         self->Guarded([&] {
                           if (self->closed_) return;
                           if (ec) return done(TlsStatus::kFailed, size_t{0}, ec.message());
                           self->Tls(call, done);
                         });
                       });
    return;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return done(TlsStatus::kEof, size_t{0}, std::string("EOF"));
  int saved = errno;
  std::string why = tls::OpenSslErrors();
  if (why.empty()) why = e == SSL_ERROR_SYSCALL && saved != 0 ? std::strerror(saved) : "EOF";
  done(TlsStatus::kFailed, size_t{0}, why);
}

void Connection::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&] {
      if (self->core_.stopping) return self->Finish();
      self->Handshake();
    });
  });
}

void Connection::Abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Guarded([&] { self->Finish(); }); });
}

void Connection::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < timer_at_) ArmTimer(t);
}

void Connection::ClearDeadline() { deadline_ = Clock::time_point::max(); }

void Connection::ArmTimer(Clock::time_point t) {
  uint64_t gen = ++timer_gen_;
  timer_at_ = t;
  timer_.expires_at(t);  // cancels a wait for a later time
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->timer_gen_) return;
    self->Guarded([&] { self->OnTimer(); });
  });
}

void Connection::OnTimer() {
  timer_at_ = Clock::time_point::max();
  if (closed_ || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return ArmTimer(deadline_);
  Finish();  // a stage that did not end in time; nothing is answered
}

void Connection::Handshake() {
  stage_ = Stage::kHandshake;
  SetDeadline(Clock::now() + core_.HandshakeTimeout());
  Tls([this](size_t*) { return SSL_do_handshake(ssl_); },
      [this](TlsStatus st, size_t, const std::string& why) {
        if (st != TlsStatus::kOk) {
          if (!core_.stopping) core_.Log("https: TLS handshake error from " + remote_ + ": " + why);
          return Finish();
        }
        if (tls::X509Ptr p = tls::VerifiedPeerCertificate(ssl_)) {
          peer_ = std::shared_ptr<X509>(p.release(), X509_free);
        }
        ReadRequest();
      });
}

void Connection::ReleaseBuffer() {
  in_.reset();
  in_cap_ = in_begin_ = in_end_ = 0;
}

void Connection::Append(const char* data, size_t n) {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_cap_ - in_end_ < n) {
    size_t held = Buffered();
    if (in_cap_ - held >= n && held <= in_cap_ / 2) {
      std::memmove(in_.get(), in_.get() + in_begin_, held);
    } else {
      size_t cap = std::max({kMinBuffer, in_cap_ * 2, held + n});
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (held > 0) std::memcpy(bigger.get(), in_.get() + in_begin_, held);
      in_ = std::move(bigger);
      in_cap_ = cap;
    }
    in_begin_ = 0;
    in_end_ = held;
  }
  std::memcpy(in_.get() + in_end_, data, n);
  in_end_ += n;
}

bool Connection::ReadNow(std::function<void()> next) {
  // Read into the I/O thread's stack first, so that a connection that waits
  // holds no buffer of its own.
  char scratch[kReadChunk];
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_read_ex(ssl_, scratch, sizeof scratch, &n);
  if (r == 1) {
    Append(scratch, n);
    return true;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [self = shared_from_this(), next = std::move(next)](const error_code& ec) {
                         self->Guarded([&] {
                           if (self->closed_) return;
                           if (ec) return self->Finish();
                           if (self->ReadNow(next)) next();
                         });
                       });
    return false;
  }
  ERR_clear_error();
  Finish();  // gone, or broken: nothing to answer
  return false;
}

void Connection::ReadRequest() {
  if (core_.stopping) return Finish();
  if (Buffered() == 0 && !first_request_) {
    // Wait for the next request; its own deadlines start with its first bytes.
    stage_ = Stage::kIdle;
    ReleaseBuffer();
    SetDeadline(Clock::now() + core_.IdleTimeout());
    if (!ReadNow([this] { BeginRequest(); })) return;
  }
  first_request_ = false;
  BeginRequest();
}

void Connection::BeginRequest() {
  request_start_ = Clock::now();
  parser_ = std::make_unique<Parser>(core_.opts.max_header_bytes, core_.opts.max_body_bytes);
  stage_ = Stage::kHeader;
  SetDeadline(request_start_ + core_.HeaderTimeout());
  Parse();
}

void Connection::Parse() {
  for (;;) {
    error_code ec;
    while (Buffered() > 0 && !parser_->is_done()) {
      size_t n = parser_->put(asio::buffer(in_.get() + in_begin_, Buffered()), ec);
      in_begin_ += n;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return Refuse(ec);
      if (n == 0) break;
    }
    if (stage_ == Stage::kHeader && parser_->is_header_done()) {
      stage_ = Stage::kBody;
      SetDeadline(request_start_ + core_.opts.read_timeout);
      const Request& r = parser_->req;
      if (r.version == 11 && !parser_->is_done() && EqualFold(r.headers.Get("Expect"), "100-continue")) {
        SetDeadline(Clock::now() + core_.opts.write_timeout);
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        out_pos_ = 0;
        return WriteRest([this] {
          SetDeadline(request_start_ + core_.opts.read_timeout);
          Parse();
        });
      }
    }
    if (parser_->is_done()) return Dispatch();
    // Bytes the parser cannot take yet: a header, a trailer or a chunk line
    // that goes on and on.
    if (Buffered() > core_.opts.max_header_bytes + kMaxFieldBytes) return Refuse(http::error::header_limit);
    if (!ReadNow([this] { Parse(); })) return;
  }
}

// Answers a request that could not be read as one (too large, malformed, an
// unknown version or transfer coding) and ends the connection.
void Connection::Refuse(const error_code& ec) {
  if (parser_ && parser_->fault == Parser::Fault::kUnsupportedCoding) {
    return AnswerAndClose(ErrorAnswer(501, "unsupported transfer encoding"));
  }
  if (ec == http::error::header_limit) return AnswerAndClose(ErrorAnswer(431));
  if (ec == http::error::body_limit) return AnswerAndClose(ErrorAnswer(413));
  if (ec == http::error::bad_version) {
    return AnswerAndClose(ErrorAnswer(505, "unsupported protocol version"));  // Beast knows only HTTP/1.0 and 1.1
  }
  if (IsParseError(ec)) return AnswerAndClose(ErrorAnswer(400));
  Finish();
}

void Connection::AnswerAndClose(Response resp) {
  bool keep = false;
  std::string field;
  std::string wire = WireAnswer(nullptr, resp, &keep, &field);
  WriteResponse(std::move(wire), false);
}

void Connection::Dispatch() {
  stage_ = Stage::kHandling;
  ClearDeadline();
  std::unique_ptr<Parser> parser = std::move(parser_);
  bool keep_alive = parser->keep_alive();
  auto req = std::make_shared<Request>(std::move(parser->req));
  req->remote_addr = remote_;
  req->peer_certificate = peer_;
  auto hosts = req->headers.Values("Host");
  if (!ParseTarget(parser->target, *req) || hosts.size() > 1 || (req->version == 11 && hosts.empty())) {
    Response r = ErrorAnswer(400, hosts.empty() && req->version == 11 ? "missing required Host header" : "");
    bool keep = false;
    std::string field;
    return WriteResponse(WireAnswer(req.get(), r, &keep, &field), false);
  }
  if (!hosts.empty()) req->host = hosts[0];
  parser.reset();
  if (core_.opts.run_inline && core_.opts.run_inline(*req)) {
    bool keep = keep_alive;
    std::string wire = Handle(*req, &keep);
    // The next request is taken up by the loop, not from here: a client that
    // keeps pipelining must not deepen the stack.
    inline_answer_ = true;
    WriteResponse(std::move(wire), keep);
    inline_answer_ = false;
    return;
  }
  bool taken = core_.pool->Submit([self = shared_from_this(), req, keep_alive] {
    try {
      bool keep = keep_alive;
      std::string wire = self->Handle(*req, &keep);
      asio::post(self->socket_.get_executor(), [self, wire = std::move(wire), keep]() mutable {
        self->Guarded([&] {
          if (self->closed_) return;
          self->WriteResponse(std::move(wire), keep);
        });
      });
    } catch (const std::exception& e) {
      self->core_.Fault("https: connection from " + self->remote_ + " closed: " + e.what());
      self->Abort();
    } catch (...) {
      self->core_.Fault("https: connection from " + self->remote_ + " closed: unknown exception");
      self->Abort();
    }
  });
  if (!taken) {
    if (!core_.stopping) core_.Log("https: no handler thread for " + req->method + " from " + remote_);
    AnswerAndClose(ErrorAnswer(503));
  }
}

std::string Connection::Handle(const Request& req, bool* keep_alive) {
  Response resp;
  bool failed = false;
  try {
    core_.handler(req, resp);
  } catch (const std::exception& e) {
    core_.Fault("https: handler failed for " + req.method + " " + req.target + " from " + remote_ + ": " + e.what());
    failed = true;
  } catch (...) {
    core_.Fault("https: handler failed for " + req.method + " " + req.target + " from " + remote_);
    failed = true;
  }
  if (failed) resp = ErrorAnswer(500);
  *keep_alive = !failed && *keep_alive && !core_.stopping && !EqualFold(resp.headers.Get("Connection"), "close");
  std::string field;
  std::string wire = WireAnswer(&req, resp, keep_alive, &field);
  if (!field.empty()) {
    core_.Log("https: answer to " + req.method + " from " + remote_ + " refused: header field " + field +
              " too large");
  }
  return wire;
}

void Connection::WriteResponse(std::string wire, bool keep_alive) {
  stage_ = Stage::kWriting;
  SetDeadline(Clock::now() + core_.opts.write_timeout);
  out_ = std::move(wire);
  out_pos_ = 0;
  WriteRest([this, keep_alive] {
    out_ = std::string();
    if (!keep_alive) return Close(true);
    if (!inline_answer_) return ReadRequest();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->Guarded([&] {
        if (!self->closed_) self->ReadRequest();
      });
    });
  });
}

void Connection::WriteRest(std::function<void()> done) {
  if (out_pos_ >= out_.size()) return done();
  Tls([this](size_t* n) { return SSL_write_ex(ssl_, out_.data() + out_pos_, out_.size() - out_pos_, n); },
      [this, done = std::move(done)](TlsStatus st, size_t n, const std::string&) mutable {
        if (st != TlsStatus::kOk) return Finish();
        out_pos_ += n;
        WriteRest(std::move(done));
      });
}

void Connection::Close(bool graceful) {
  if (closed_) return;
  if (!graceful || core_.stopping) return Finish();
  // Tell the client, then give it a moment to read the answer before the
  // socket goes: closing with unread input would reset the connection and
  // could destroy the answer on its way.
  stage_ = Stage::kClosing;
  ReleaseBuffer();
  SetDeadline(Clock::now() + kLingerTime);
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  ::shutdown(socket_.native_handle(), SHUT_WR);
  Drain();
}

void Connection::Drain() {
  char junk[4096];
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), junk, sizeof junk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    return Finish();  // the client closed too
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->Guarded([&] {
      if (self->closed_) return;
      if (ec) return self->Finish();
      self->Drain();
    });
  });
}

void Connection::Finish() {
  if (closed_) return;
  closed_ = true;
  stage_ = Stage::kClosed;
  deadline_ = Clock::time_point::max();
  ++timer_gen_;
  error_code ec;
  timer_.cancel();
  socket_.close(ec);
  ReleaseBuffer();
  parser_.reset();
  out_ = std::string();
  if (core_.on_close) core_.on_close(this);
}

}  // namespace https::detail
