#include "platform/https/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/strings/strings.h"

namespace https::detail {

using error_code = boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;  // one TLS record
// How long a closing connection waits for the client to take the answer and
// close its side.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Bytes OpenSSL made that the client has not taken (its replies to the
// client's own TLS messages, a key update's, say): beyond this nothing more
// is read from the client until it takes them.
constexpr size_t kMaxUnsentBytes = 64 * 1024;
// Key updates and renegotiation requests a client may send in a window; a
// client needs one in a great many records, so more ends the connection.
constexpr int kMaxKeyMessages = 8;
constexpr auto kKeyMessageWindow = std::chrono::seconds(60);
// How much a connection reads and parses at one turn of its loop before the
// others get theirs.
constexpr size_t kReadsPerTurn = 16;

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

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

// ---- Connection ----

Connection::Connection(ServerCore& core, Socket socket)
    : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : EndpointText(ep);
  socket_.non_blocking(true, ec);
  fresh_since_.store(std::max<int64_t>(Nanos(Clock::now()), 1), std::memory_order_relaxed);
  // A client that sent its hello before it was taken is under way already.
  heard_.store(socket_.available(ec) > 0 && !ec, std::memory_order_relaxed);
  ssl_ = SSL_new(core_.ssl_ctx);
  if (ssl_ == nullptr || !tls::AttachCipherIo(ssl_, &cipher_)) {
    std::string why = tls::OpenSslErrors();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::runtime_error("cannot create TLS connection: " + why);
  }
  // An idle connection keeps no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_msg_callback(ssl_, &Connection::OnTlsMessage);
  SSL_set_msg_callback_arg(ssl_, this);
  SSL_set_accept_state(ssl_);
}

void Connection::OnTlsMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  auto* c = static_cast<Connection*>(arg);
  if (c->stage_ == Stage::kHandshake) return;
  const int type = static_cast<const unsigned char*>(buf)[0];
  if (type != SSL3_MT_KEY_UPDATE && type != SSL3_MT_CLIENT_HELLO) return;
  const Clock::time_point now = Clock::now();
  if (now - c->key_window_start_ > kKeyMessageWindow) {
    c->key_window_start_ = now;
    c->key_messages_ = 0;
  }
  ++c->key_messages_;
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

template <class F>
void Connection::Guarded(F&& f) {
  try {
    f();
  } catch (const LoopLeft&) {
    throw;  // this thread lost the loop: nothing of the connection's is touched here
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
  // Nothing yet: the caller waits again.
  const tls::Received got = tls::RecvCipher(socket_.native_handle(), cipher_);
  if (got == tls::Received::kEnd) cipher_.eof = true;
  if (got == tls::Received::kBytes) {
    got_bytes_ = true;
    if (fresh_since() != 0) heard_.store(true, std::memory_order_relaxed);
  }
}

Connection::Sent Connection::SendNow() { return tls::SendCipher(socket_.native_handle(), cipher_); }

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
      const bool waiting = self->stage_ == Stage::kIdle || (self->stage_ == Stage::kWriting && self->stalled_);
      if (self->closed_ || !waiting || self->idle_since() != since) return;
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

void Connection::CloseIfFreshSince(int64_t since) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), since] {
    self->Guarded([&] {
      if (self->closed_ || self->fresh_since() != since) return;
      self->Finish();  // nothing was asked: nothing to answer
    });
  });
}

void Connection::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < timer_at_) ArmTimer(t);
}

void Connection::ClearDeadline() { deadline_ = Clock::time_point::max(); }

void Connection::ArmTimerBy(Clock::time_point t) {
  if (t < timer_at_) ArmTimer(t);
}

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
  if (closed_) return;
  if (stage_ == Stage::kWriting && file_ && !stalled_) {
    const Clock::time_point stall_at = progress_at_ + core_.IdleTimeout();
    if (Clock::now() >= stall_at) {
      Stall();
    } else if (stall_at < deadline_) {
      return ArmTimer(stall_at);
    }
  }
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return ArmTimer(deadline_);
  Finish();  // a stage that did not end in time; nothing is answered
}

void Connection::Handshake() {
  stage_ = Stage::kHandshake;
  SetDeadline(Clock::now() + core_.HandshakeTimeout());
  Tls([this](size_t*) { return SSL_do_handshake(ssl_); },
      [this](TlsStatus st, size_t, const std::string& why) {
        if (st != TlsStatus::kOk) {
          // A client that goes away before sending a byte (a port probe,
          // a load balancer's check) made no handshake at all.
          if (!core_.stopping && got_bytes_) core_.Log("https: TLS handshake error from " + remote_ + ": " + why);
          return Finish();
        }
        if (tls::X509Ptr p = tls::VerifiedPeerCertificate(ssl_)) {
          peer_ = std::shared_ptr<X509>(p.release(), X509_free);
        }
        tls::DropPeerChain(ssl_);
        // What comes next is the first request; until its first bytes, the
        // client is silent, for as long as since now.
        heard_.store(!cipher_.in.empty(), std::memory_order_relaxed);
        fresh_since_.store(std::max<int64_t>(Nanos(Clock::now()), 1), std::memory_order_relaxed);
        ReadRequest();
      });
}

void Connection::Stall() {
  // The client has taken nothing of its download for the idle time: the
  // file goes (its descriptor may be wanted), what was read of it may still
  // go out, and the connection counts as idle when room is wanted. Taking
  // up the download again ends the connection: the rest cannot be sent.
  stalled_ = true;
  file_.reset();
  idle_since_.store(std::max<int64_t>(Nanos(progress_at_), 1), std::memory_order_relaxed);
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
  if (key_messages_ > kMaxKeyMessages) {
    core_.Log("https: connection from " + remote_ + " closed: too many key updates or renegotiation requests");
    Finish();
    return false;
  }
  if (e == SSL_ERROR_NONE) in_.Append(scratch, n);
  // Reading may have made something to send (a key update); it goes out
  // now as far as it can, else ahead of the answer.
  if (!cipher_.out.empty()) {
    Sent st = SendNow();
    if (st == Sent::kFailed) {
      Finish();
      return false;
    }
    if (st == Sent::kPending && cipher_.out.size() - cipher_.out_sent > kMaxUnsentBytes && e != SSL_ERROR_SSL &&
        e != SSL_ERROR_SYSCALL) {
      // A client that does not take what its own messages called for is
      // not read from until it does (or its stage's deadline passes).
      SendThen([this, next = std::move(next), got = e == SSL_ERROR_NONE](const std::string& failed) {
        if (!failed.empty()) return Finish();
        if (got || ReadNow(next)) next();
      });
      return false;
    }
  }
  if (e == SSL_ERROR_NONE) return true;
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
  SkipEmptyLines(in_);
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
    SkipEmptyLines(in_);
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
  reader_ = std::make_unique<RequestReader>(core_.opts, core_.body_bytes);
  stage_ = Stage::kHeader;
  SetDeadline(request_start_ + core_.HeaderTimeout());
  Parse();
}

void Connection::Parse() {
  for (size_t reads = 0;; ++reads) {
    if (reads == kReadsPerTurn) {
      // A large header or body is taken in turns with the other connections.
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->Guarded([&] {
          if (!self->closed_) self->Parse();
        });
      });
      return;
    }
    if (reader_->Read(in_) == RequestReader::Step::kRefused) return Refuse();
    if (stage_ == Stage::kHeader && reader_->header_done()) {
      stage_ = Stage::kBody;
      in_.Shrink();  // a body that trickles in keeps no room its header took
      SetDeadline(request_start_ + core_.opts.read_timeout);
      const Request& r = reader_->request();
      if (r.version == 11 && !reader_->done() && strings::EqualFold(r.headers.Get("Expect"), "100-continue")) {
        SetDeadline(Clock::now() + core_.opts.write_timeout);
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        out_pos_ = 0;
        return WriteRest([this] {
          SetDeadline(request_start_ + core_.opts.read_timeout);
          Parse();
        });
      }
    }
    if (reader_->done()) return Dispatch();
    // Bytes the reader cannot take yet: a header, a trailer or a chunk line
    // that goes on and on.
    if (reader_->RefuseIfOverfull(in_)) return Refuse();
    if (!ReadNow([this] { Parse(); })) return;
  }
}

void Connection::Refuse() {
  if (reader_->no_room() && !core_.stopping) core_.Log("https: no room for the request from " + remote_);
  std::optional<Response> answer = reader_->Refusal();
  if (!answer) return Finish();
  AnswerAndClose(std::move(*answer));
}

void Connection::AnswerAndClose(Response resp) {
  bool keep = false;
  std::string field;
  std::string wire = WireAnswer(nullptr, resp, &keep, &field);
  WriteResponse(std::move(wire), false);
}

void Connection::Dispatch() {
  fresh_since_.store(0, std::memory_order_relaxed);
  stage_ = Stage::kHandling;
  ClearDeadline();
  // The room a large request took is not kept while it is answered.
  in_.Shrink();
  std::unique_ptr<RequestReader> reader = std::move(reader_);
  bool keep_alive = reader->keep_alive();
  std::shared_ptr<Request> req;
  if (uint64_t charge = reader->TakeCharge(); charge > 0) {
    // The body counts until the request is done, wherever that is.
    std::atomic<uint64_t>* bytes = &core_.body_bytes;
    req = std::shared_ptr<Request>(new Request(std::move(reader->request())), [bytes, charge](Request* r) {
      delete r;
      bytes->fetch_sub(charge, std::memory_order_relaxed);
    });
  } else {
    req = std::make_shared<Request>(std::move(reader->request()));
  }
  req->remote_addr = remote_;
  req->peer_certificate = peer_;
  if (Response r; !CompleteRequest(reader->target(), *req, &r)) {
    bool keep = false;
    std::string field;
    return WriteResponse(WireAnswer(req.get(), r, &keep, &field), false);
  }
  reader.reset();
  if (core_.opts.run_inline && core_.opts.run_inline(*req)) {
    bool keep = keep_alive;
    std::optional<FileBody> file;
    std::chrono::milliseconds hold{0};
    InlineRun run;
    std::string wire = Handle(*req, &keep, &file, &hold);
    if (!run.Finish()) {
      // The handler waited, and the loop went on on another thread: the
      // answer goes back as a handler thread's does.
      InlineRun::Leave(
          [self = shared_from_this(), req = std::move(req), wire = std::move(wire), keep, file = std::move(file),
           hold]() mutable { self->AnswerFromHandler(std::move(req), std::move(wire), keep, std::move(file), hold); });
    }
    // A next request already read is taken up by the loop, not from here: a
    // client that keeps pipelining must not deepen the stack.
    inline_answer_ = true;
    WriteResponse(std::move(wire), keep, std::move(file), hold);
    inline_answer_ = false;
    return;
  }
  handoff_.self = shared_from_this();
  handoff_.req = std::move(req);
  handoff_.keep_alive = keep_alive;
  // Only the connection's address goes with the task: the closure fits into
  // the task itself, and the request and the answer stay where they are.
  // The pool runs every task it took, so the hold on the connection is let
  // go on the way back.
  if (!core_.pool->Submit([this] { RunHandOff(); })) {
    std::shared_ptr<Connection> self = std::move(handoff_.self);
    std::shared_ptr<Request> refused = std::move(handoff_.req);
    if (!core_.stopping) core_.Log("https: no handler thread for " + refused->method + " from " + remote_);
    AnswerAndClose(ErrorAnswer(503));
  }
}

// Carries the answer of a handler thread back to its connection's loop,
// in memory that stays with the hand-offs (HandBackAllocator).
struct Connection::AnswerBack {
  std::shared_ptr<Connection> self;
  using allocator_type = HandBackAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()() const { self->AnswerHandOff(); }
};

void Connection::RunHandOff() {
  try {
    bool keep = handoff_.keep_alive;
    handoff_.wire = Handle(*handoff_.req, &keep, &handoff_.file, &handoff_.hold);
    handoff_.keep_alive = keep;
  } catch (const std::exception& e) {
    core_.Fault("https: connection from " + remote_ + " closed: " + e.what());
    handoff_.failed = true;
  } catch (...) {
    core_.Fault("https: connection from " + remote_ + " closed: unknown exception");
    handoff_.failed = true;
  }
  std::shared_ptr<Connection> self = std::move(handoff_.self);
  try {
    asio::post(socket_.get_executor(), AnswerBack{self});
  } catch (const std::exception& e) {  // no memory for the way back
    core_.Fault("https: connection from " + remote_ + " closed: " + e.what());
    Abort();
  }
}

void Connection::AnswerHandOff() {
  // What the loop's thread made, its thread frees (frees across threads
  // contend on the heap).
  std::shared_ptr<Request> req = std::move(handoff_.req);
  std::string wire = std::move(handoff_.wire);
  std::optional<FileBody> file = std::move(handoff_.file);
  const bool failed = handoff_.failed;
  handoff_.failed = false;
  Guarded([&] {
    if (closed_) return;
    if (failed) return Finish();
    WriteResponse(std::move(wire), handoff_.keep_alive, std::move(file), std::exchange(handoff_.hold, {}));
  });
}

void Connection::AnswerFromHandler(std::shared_ptr<Request> req, std::string wire, bool keep_alive,
                                   std::optional<FileBody> file, std::chrono::milliseconds hold) {
  // The request goes back with the answer: what the loop's thread made, its
  // thread frees (frees across threads contend on the heap).
  asio::post(socket_.get_executor(), [self = shared_from_this(), req = std::move(req), wire = std::move(wire),
                                      keep_alive, file = std::move(file), hold]() mutable {
    self->Guarded([&] {
      if (self->closed_) return;
      self->WriteResponse(std::move(wire), keep_alive, std::move(file), hold);
    });
  });
}

std::string Connection::Handle(Request& req, bool* keep_alive, std::optional<FileBody>* file,
                               std::chrono::milliseconds* hold) {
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
  *keep_alive =
      !failed && *keep_alive && !core_.stopping && !strings::EqualFold(resp.headers.Get("Connection"), "close");
  std::string field;
  std::string wire = WireAnswer(&req, resp, keep_alive, &field);
  *file = std::move(resp.file);
  *hold = failed ? std::chrono::milliseconds(0) : resp.hold;
  if (!field.empty()) {
    core_.Log("https: answer to " + req.method + " from " + remote_ + " refused: header field " + field + " too large");
  }
  return wire;
}

void Connection::WriteResponse(std::string wire, bool keep_alive, std::optional<FileBody> file,
                               std::chrono::milliseconds hold) {
  if (hold.count() > 0 && !core_.stopping) {
    // A timer of its own: the connection's keeps the deadlines.
    auto timer = std::make_shared<Timer>(socket_.get_executor());
    timer->expires_after(hold);
    timer->async_wait([self = shared_from_this(), timer, wire = std::move(wire), keep_alive,
                       file = std::move(file)](const error_code&) mutable {
      self->Guarded([&] {
        if (!self->closed_) self->WriteResponse(std::move(wire), keep_alive, std::move(file));
      });
    });
    return;
  }
  stage_ = Stage::kWriting;
  SetDeadline(Clock::now() + core_.opts.write_timeout);
  out_ = std::move(wire);
  out_pos_ = 0;
  file_ = std::move(file);
  progress_at_ = Clock::now();
  // A download that stalls gives up its file after the idle time.
  if (file_) ArmTimerBy(progress_at_ + core_.IdleTimeout());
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
    size_t sent = 0;
    Sent st = tls::SendCipher(socket_.native_handle(), cipher_, &sent);
    if (sent > 0) progress_at_ = Clock::now();
    switch (st) {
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
      if (stalled_) return Finish();  // its file is gone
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
  fresh_since_.store(0, std::memory_order_relaxed);
  deadline_ = Clock::time_point::max();
  ++timer_gen_;
  error_code ec;
  timer_.cancel();
  socket_.close(ec);
  ReleaseBuffer();
  reader_.reset();
  out_ = std::string();
  file_.reset();
  if (core_.on_close) core_.on_close(this);
}

}  // namespace https::detail
