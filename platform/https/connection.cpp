#include "platform/https/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Before an OpenSSL call whose outcome SSL_get_error reads: the thread's
// error queue must be empty. Clearing an empty queue costs more than looking.
void ClearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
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
    out += "Content-Length: " + std::to_string(resp.body.size() + (resp.file ? resp.file->length : 0)) + "\r\n";
  }
  out += "\r\n";
  if (!no_body && !head) out += resp.body;
  if (no_body || head) resp.file.reset();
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

// ---- ByteBuffer ----

void ByteBuffer::Append(const char* data, size_t n) {
  if (n == 0) return;
  if (cap_ - end_ < n) {
    size_t held = size();
    if (cap_ - held >= n && held <= cap_ / 2) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      size_t cap = std::max({kMinBuffer, cap_ * 2, held + n});
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (held > 0) std::memcpy(bigger.get(), buf_.get() + begin_, held);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = held;
  }
  std::memcpy(buf_.get() + end_, data, n);
  end_ += n;
}

void ByteBuffer::Consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::Truncate(size_t n) {
  if (n < size()) end_ = begin_ + n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::Release() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// ---- the TLS object's network side ----

namespace {

int CipherRead(BIO* b, char* data, int len) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!io->in.empty()) {
    size_t n = std::min(io->in.size(), size_t(std::max(len, 0)));
    std::memcpy(data, io->in.data(), n);
    io->in.Consume(n);
    return int(n);
  }
  if (io->error != 0) {
    errno = io->error;
    return -1;
  }
  if (io->eof) return 0;
  BIO_set_retry_read(b);
  return -1;
}

int CipherWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len > 0) io->out.append(data, size_t(len));
  return len;
}

long CipherCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return io->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return long(io->in.size());
    case BIO_CTRL_WPENDING:
      return long(io->out.size() - io->out_sent);
    default:
      return 0;
  }
}

BIO_METHOD* CipherMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "https connection");
    if (bm != nullptr) {
      BIO_meth_set_read(bm, CipherRead);
      BIO_meth_set_write(bm, CipherWrite);
      BIO_meth_set_ctrl(bm, CipherCtrl);
    }
    return bm;
  }();
  return m;
}

}  // namespace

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
  enum class Fault { kNone, kFieldTooLarge, kTrailerTooLarge, kUnsupportedCoding, kBodiesFull };

  explicit Parser(ServerCore& core) : core_(core), header_limit_(core.opts.max_header_bytes) {
    this->header_limit(std::uint32_t(std::min<size_t>(header_limit_, UINT32_MAX)));
    this->body_limit(core.opts.max_body_bytes);
    eager(true);
  }
  ~Parser() override { core_.body_bytes.fetch_sub(charged_, std::memory_order_relaxed); }

  // The body's charge against the server's pending body bytes, handed to the
  // caller, who gives it back once the request is done.
  uint64_t TakeCharge() { return std::exchange(charged_, 0); }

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
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (!Charge(body.size(), ec)) return 0;
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    if (!Charge(body.size(), ec)) return 0;
    req.body.append(body.data(), body.size());
    return body.size();
  }
  // Counts n more body bytes against the server's pending body bytes; false
  // (and ec set) when they do not fit.
  bool Charge(size_t n, error_code& ec) {
    uint64_t held = req.body.size() + n;
    if (held <= kUnchargedBodyBytes) return true;
    uint64_t more = held - kUnchargedBodyBytes - charged_;
    uint64_t total = core_.body_bytes.fetch_add(more, std::memory_order_relaxed) + more;
    if (total > core_.opts.max_pending_body_bytes) {
      core_.body_bytes.fetch_sub(more, std::memory_order_relaxed);
      fault = Fault::kBodiesFull;
      ec = http::error::body_limit;
      return false;
    }
    charged_ += more;
    return true;
  }
  void on_finish_impl(error_code&) override {}

  ServerCore& core_;
  const size_t header_limit_;
  uint64_t charged_ = 0;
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
  BIO* bio = ssl_ != nullptr && CipherMethod() != nullptr ? BIO_new(CipherMethod()) : nullptr;
  if (bio == nullptr) {
    std::string why = tls::OpenSslErrors();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::runtime_error("cannot create TLS connection: " + why);
  }
  BIO_set_data(bio, &cipher_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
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

std::string Connection::FailureText(int ssl_error) const {
  std::string why = tls::OpenSslErrors();
  if (why.empty()) why = ssl_error == SSL_ERROR_SYSCALL && cipher_.error != 0 ? std::strerror(cipher_.error) : "EOF";
  return why;
}

template <class Call, class Done>
void Connection::Tls(Call call, Done done) {
  ClearTlsErrors();
  size_t n = 0;
  int r = call(&n);
  int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  std::string why;
  if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) why = FailureText(e);
  // What the call wrote (handshake messages, an alert) goes out first.
  SendThen([this, call, done, e, n, why = std::move(why)](const std::string& send_failed) mutable {
    if (e == SSL_ERROR_NONE && send_failed.empty()) return done(TlsStatus::kOk, n, std::string());
    if (e == SSL_ERROR_ZERO_RETURN) return done(TlsStatus::kEof, size_t{0}, std::string("EOF"));
    if (!why.empty()) return done(TlsStatus::kFailed, size_t{0}, why);
    if (!send_failed.empty()) return done(TlsStatus::kFailed, size_t{0}, send_failed);
    WaitIn([this, call, done]() mutable { Tls(call, done); });
  });
}

template <class Next>
void Connection::WaitIn(Next next) {
  // A waiting connection holds no buffers: there may be many of them.
  if (cipher_.in.empty()) cipher_.in.Release();
  if (cipher_.out.empty()) std::string().swap(cipher_.out);
  SSL_free_buffers(ssl_);  // refused while it holds bytes
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), next](const error_code& ec) mutable {
    self->Guarded([&] {
      if (self->closed_) return;
      if (ec) return self->Finish();
      self->ReadSocket();
      next();
    });
  });
}

void Connection::ReadSocket() {
  // The I/O thread's buffer; only what OpenSSL has not taken yet is kept.
  thread_local char scratch[4 * kReadChunk];
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, 0);
    if (n > 0) {
      cipher_.in.Append(scratch, size_t(n));
      return;
    }
    if (n == 0) {
      cipher_.eof = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) cipher_.error = errno;
    return;  // nothing yet: the caller waits again
  }
}

Connection::Sent Connection::SendNow() {
  std::string& out = cipher_.out;
  while (cipher_.out_sent < out.size()) {
    ssize_t n = ::send(socket_.native_handle(), out.data() + cipher_.out_sent, out.size() - cipher_.out_sent,
                       MSG_NOSIGNAL);
    if (n > 0) {
      cipher_.out_sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kPending;
    cipher_.error = n < 0 ? errno : EPIPE;
    return Sent::kFailed;
  }
  cipher_.out_sent = 0;
  if (out.capacity() > 4 * kReadChunk) {
    std::string().swap(out);  // after a large answer
  } else {
    out.clear();
  }
  return Sent::kAll;
}

template <class Next>
void Connection::SendThen(Next next) {
  switch (SendNow()) {
    case Sent::kAll:
      return next(std::string());
    case Sent::kFailed:
      return next(std::string(std::strerror(cipher_.error)));
    case Sent::kPending:
      break;
  }
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), next](const error_code& ec) mutable {
    self->Guarded([&] {
      if (self->closed_) return;
      if (ec) return next(ec.message());
      self->SendThen(std::move(next));
    });
  });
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

void Connection::CloseIfIdleSince(int64_t since) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), since] {
    self->Guarded([&] {
      if (self->closed_ || self->stage_ != Stage::kIdle || self->idle_since() != since) return;
      // A close_notify, if the socket takes it now; no lingering: the room
      // is wanted at once.
      ClearTlsErrors();
      SSL_shutdown(self->ssl_);
      ClearTlsErrors();
      self->SendNow();
      self->Finish();
    });
  });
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
  in_.Release();
  if (cipher_.in.empty()) cipher_.in.Release();
  if (cipher_.out.empty()) std::string().swap(cipher_.out);
}

bool Connection::ReadNow(std::function<void()> next) {
  // Read into the I/O thread's stack first, so that a connection that waits
  // holds no buffer of its own.
  char scratch[kReadChunk];
  ClearTlsErrors();
  size_t n = 0;
  int r = SSL_read_ex(ssl_, scratch, sizeof scratch, &n);
  int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  // Reading may have made something to send (a key update); it goes out
  // now as far as it can, else ahead of the answer.
  if (!cipher_.out.empty() && SendNow() == Sent::kFailed) {
    Finish();
    return false;
  }
  if (e == SSL_ERROR_NONE) {
    in_.Append(scratch, n);
    return true;
  }
  if (e == SSL_ERROR_WANT_READ) {
    WaitIn([this, next = std::move(next)] {
      if (ReadNow(next)) next();
    });
    return false;
  }
  ClearTlsErrors();
  Finish();  // gone, or broken: nothing to answer
  return false;
}

void Connection::ReadRequest() {
  if (core_.stopping) return Finish();
  SkipEmptyLines();
  if (Buffered() == 0 && !first_request_) {
    // Wait for the next request; its own deadlines start with its first bytes.
    stage_ = Stage::kIdle;
    ReleaseBuffer();
    SetDeadline(Clock::now() + core_.IdleTimeout());
    idle_since_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
                      std::memory_order_relaxed);
    return AwaitRequest();
  }
  first_request_ = false;
  BeginRequest();
}

void Connection::AwaitRequest() {
  // Empty lines are no request: the wait goes on, under the same deadline.
  auto next = [this] {
    SkipEmptyLines();
    if (Buffered() == 0) return AwaitRequest();
    BeginRequest();
  };
  if (cipher_.in.empty() && SSL_has_pending(ssl_) == 0) {
    // Nothing read ahead: wait for bytes before asking OpenSSL.
    return WaitIn([this, next] {
      if (ReadNow(next)) next();
    });
  }
  if (ReadNow(next)) next();
}

void Connection::BeginRequest() {
  idle_since_.store(0, std::memory_order_relaxed);
  request_start_ = Clock::now();
  parser_ = std::make_unique<Parser>(core_);
  header_open_ = true;
  request_line_ = true;
  header_fed_ = header_looked_ = 0;
  stage_ = Stage::kHeader;
  SetDeadline(request_start_ + core_.HeaderTimeout());
  Parse();
}

void Connection::SkipEmptyLines() {
  const char* d = in_.data();
  const size_t n = Buffered();
  size_t i = 0;
  for (;;) {
    if (i < n && d[i] == '\n') {
      i += 1;
    } else if (i + 1 < n && d[i] == '\r' && d[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  if (i == 0) return;
  in_.Consume(i);
  header_looked_ -= std::min(i, header_looked_);
}

void Connection::FixHeaderLines() {
  char* d = in_.data();
  const size_t n = Buffered();
  std::string fixed;                         // in_ from `from` on, with the missing CRs
  size_t from = std::string::npos, copied = 0;  // of in_, what `fixed` holds
  size_t line = header_fed_, i = header_looked_;
  while (header_open_ && i < n) {
    const char* lf = static_cast<const char*>(std::memchr(d + i, '\n', n - i));
    if (lf == nullptr) {
      i = n;
      break;
    }
    size_t at = size_t(lf - d);
    bool cr = at > line && d[at - 1] == '\r';
    size_t end = cr ? at - 1 : at;  // where the line's text ends
    if (request_line_) {
      request_line_ = false;
      // "HTTP/1.2" and later minor versions are served as HTTP/1.1.
      constexpr std::string_view kMajor = " HTTP/1.";
      if (end - line > kMajor.size() && std::string_view(d + end - kMajor.size() - 1, kMajor.size()) == kMajor &&
          d[end - 1] >= '2' && d[end - 1] <= '9') {
        d[end - 1] = '1';
      }
    }
    if (end == line) header_open_ = false;  // the empty line that ends the header
    if (!cr) {
      if (from == std::string::npos) from = copied = at;
      fixed.append(d + copied, at - copied);
      fixed += "\r\n";
      copied = at + 1;
    }
    line = i = at + 1;
  }
  if (from == std::string::npos) {
    header_fed_ = line;
    header_looked_ = i;
    return;
  }
  // The lines from the first bare LF on are replaced by their fixed form;
  // what follows them comes as it was.
  size_t added = fixed.size() - (copied - from);
  fixed.append(d + copied, n - copied);
  in_.Truncate(from);
  in_.Append(fixed.data(), fixed.size());
  header_fed_ = line + added;
  header_looked_ = i + added;
}

void Connection::Parse() {
  for (;;) {
    error_code ec;
    while (!parser_->is_done()) {
      if (header_open_) {
        if (request_line_) SkipEmptyLines();
        FixHeaderLines();
      }
      // The header only in whole lines, each with its CRLF.
      size_t ready = header_open_ ? header_fed_ : Buffered();
      if (ready == 0) break;
      size_t n = parser_->put(asio::buffer(in_.data(), ready), ec);
      in_.Consume(n);
      header_fed_ -= std::min(n, header_fed_);
      header_looked_ -= std::min(n, header_looked_);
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
  if (parser_ && parser_->fault == Parser::Fault::kBodiesFull) {
    if (!core_.stopping) core_.Log("https: no room for the request body from " + remote_);
    return AnswerAndClose(ErrorAnswer(503, "too many request bodies in progress"));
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
  std::shared_ptr<Request> req;
  if (uint64_t charge = parser->TakeCharge(); charge > 0) {
    // The body counts until the request is done, wherever that is.
    std::atomic<uint64_t>* bytes = &core_.body_bytes;
    req = std::shared_ptr<Request>(new Request(std::move(parser->req)), [bytes, charge](Request* r) {
      delete r;
      bytes->fetch_sub(charge, std::memory_order_relaxed);
    });
  } else {
    req = std::make_shared<Request>(std::move(parser->req));
  }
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
    std::optional<FileBody> file;
    std::string wire = Handle(*req, &keep, &file);
    // A next request already read is taken up by the loop, not from here: a
    // client that keeps pipelining must not deepen the stack.
    inline_answer_ = true;
    WriteResponse(std::move(wire), keep, std::move(file));
    inline_answer_ = false;
    return;
  }
  bool taken = core_.pool->Submit([self = shared_from_this(), req, keep_alive]() mutable {
    try {
      bool keep = keep_alive;
      std::optional<FileBody> file;
      std::string wire = self->Handle(*req, &keep, &file);
      // The request goes back with the answer: what the loop's thread made,
      // its thread frees (frees across threads contend on the heap).
      asio::post(self->socket_.get_executor(),
                 [self, req = std::move(req), wire = std::move(wire), keep, file = std::move(file)]() mutable {
                   self->Guarded([&] {
                     if (self->closed_) return;
                     self->WriteResponse(std::move(wire), keep, std::move(file));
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

std::string Connection::Handle(Request& req, bool* keep_alive, std::optional<FileBody>* file) {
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
  *file = std::move(resp.file);
  if (!field.empty()) {
    core_.Log("https: answer to " + req.method + " from " + remote_ + " refused: header field " + field +
              " too large");
  }
  return wire;
}

void Connection::WriteResponse(std::string wire, bool keep_alive, std::optional<FileBody> file) {
  stage_ = Stage::kWriting;
  SetDeadline(Clock::now() + core_.opts.write_timeout);
  out_ = std::move(wire);
  out_pos_ = 0;
  file_ = std::move(file);
  WriteRest([this, keep_alive] {
    out_ = std::string();
    file_.reset();
    if (!keep_alive) return Close(true);
    // With nothing read ahead, the read below only starts a wait.
    if (!inline_answer_ || (Buffered() == 0 && cipher_.in.empty() && SSL_has_pending(ssl_) == 0)) return ReadRequest();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->Guarded([&] {
        if (!self->closed_) self->ReadRequest();
      });
    });
  });
}

void Connection::WriteRest(std::function<void()> done) {
  // A bounded piece at a time: a large answer is not held encrypted whole.
  constexpr size_t kPiece = 4 * kReadChunk;
  for (;;) {
    switch (SendNow()) {
      case Sent::kFailed:
        return Finish();
      case Sent::kPending:
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), done](const error_code& ec) {
          self->Guarded([&] {
            if (self->closed_) return;
            if (ec) return self->Finish();
            self->WriteRest(done);
          });
        });
        return;
      case Sent::kAll:
        break;
    }
    if (out_pos_ >= out_.size()) {
      if (!file_ || file_->length == 0) return done();
      if (!ReadFilePiece(kPiece)) return Finish();
    }
    ClearTlsErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, out_.data() + out_pos_, std::min(out_.size() - out_pos_, kPiece), &n);
    if (r != 1) {
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return Finish();
      // The peer's messages must be read first (a renegotiation).
      return WaitIn([this, done] { WriteRest(done); });
    }
    out_pos_ += n;
  }
}

bool Connection::ReadFilePiece(size_t piece) {
  size_t n = size_t(std::min<uint64_t>(file_->length, piece));
  out_.resize(n);
  out_pos_ = 0;
  ssize_t got;
  do {
    got = ::pread(file_->file->fd(), out_.data(), n, off_t(file_->offset));
  } while (got < 0 && errno == EINTR);
  // A file shorter than when it was answered: the length sent cannot be kept.
  if (got <= 0) return false;
  out_.resize(size_t(got));
  file_->offset += uint64_t(got);
  file_->length -= uint64_t(got);
  return true;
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
  ClearTlsErrors();
  SSL_shutdown(ssl_);
  ClearTlsErrors();
  SendNow();  // the close_notify, if the socket takes it now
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
  idle_since_.store(0, std::memory_order_relaxed);
  deadline_ = Clock::time_point::max();
  ++timer_gen_;
  error_code ec;
  timer_.cancel();
  socket_.close(ec);
  ReleaseBuffer();
  parser_.reset();
  out_ = std::string();
  file_.reset();
  if (core_.on_close) core_.on_close(this);
}

}  // namespace https::detail
