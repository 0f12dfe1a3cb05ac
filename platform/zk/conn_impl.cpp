/*
 * Runs one ZooKeeper session on a thread of its own while other threads hand it requests. Connect
 * resolves the servers and starts Run, which alternates between ConnectPass, to get a connection
 * with a session, and Serve, to move bytes until that connection fails. Callers put requests in
 * queue under mu and write to wake_fd; Serve takes the queue, sends it and lets Session::Dispatch
 * fulfil the promises callers wait on. The session id outlives a lost connection, so the next dial
 * can ask for the same session. Close sets closing, asks the server to end the session, then sets
 * stop and joins the thread.
 */
#include "platform/zk/conn_impl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace zk {

using std::chrono::milliseconds;

namespace {

// Pause between two failed passes over the servers while nothing waits.
constexpr milliseconds kRetryPause{1000};

std::string Hex(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

namespace detail {

Error Resolve(const Server& s, std::vector<Addr>* out) {
  if (s.host.empty()) return Error(Code::ResolveFailed, "empty host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(s.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(Code::ResolveFailed, s.host + ": " + gai_strerror(rc));
  size_t before = out->size();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Addr a;
    a.host = s.host;
    a.port = s.port;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    char ip[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
      in->sin_port = htons(static_cast<uint16_t>(s.port));
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
      in6->sin6_port = htons(static_cast<uint16_t>(s.port));
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    }
    a.ip = ip;
    bool dup = false;
    // The search starts at before, so an address is dropped as a duplicate within one server
    // entry; the same address from another entry, perhaps with another port, stays.
    for (size_t i = before; i < out->size(); ++i) dup = dup || (*out)[i].ip == a.ip;
    if (!dup) out->push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (out->size() == before) return Error(Code::ResolveFailed, s.host + ": no address");
  return Error();
}

}  // namespace detail

// ---- any thread ------------------------------------------------------------

Conn::Impl::~Impl() {
  net.Close();
  if (wake_fd >= 0) close(wake_fd);
}

bool Conn::Impl::Stopping() const {
  base::MutexLock l(mu);
  return stop;
}

bool Conn::Impl::Ending() const {
  base::MutexLock l(mu);
  return stop || closing;
}

// The eventfd adds up writes until they are read, so a wake-up sent before the I/O thread reaches
// poll is not lost: that poll returns at once.
void Conn::Impl::Wake() const {
  uint64_t one = 1;
  ssize_t r = write(wake_fd, &one, sizeof one);
  (void)r;
}

// Wraps from INT32_MAX to 1, which keeps request numbers above zero.
int32_t Conn::Impl::NextXidLocked() {
  int32_t x = next_xid;
  next_xid = next_xid == INT32_MAX ? 1 : next_xid + 1;
  return x;
}

// Numbers and queues the request under one lock, so requests are queued in the order they are
// numbered. op and body have to be complete by now, since Seal builds the frame from them. After
// false, nothing will fulfil the promise.
bool Conn::Impl::Enqueue(const std::shared_ptr<Req>& r, bool internal) {
  {
    base::MutexLock l(mu);
    if (stop || (closing && !internal)) return false;
    detail::Seal(*r, NextXidLocked());
    queue.push_back(r);
  }
  Wake();
  return true;
}

Conn::Impl::Reply Conn::Impl::Call(const std::shared_ptr<Req>& r) {
  std::future<Reply> fut = r->promise.get_future();
  if (!Enqueue(r, false)) return Reply{Error(Code::Closing), {}};
  if (fut.wait_for(opts.request_timeout) != std::future_status::ready) {
    // A request still in the queue is now skipped by Serve. One already sent stays with the
    // session and its answer is processed as usual, so a time-out does not tell whether the server
    // carried the request out.
    r->abandoned = true;
    return Reply{Error(Code::RequestTimeout), {}};
  }
  return fut.get();
}

void Conn::Impl::Close() {
  base::MutexLock cl(close_mu);
  bool connected;
  {
    base::MutexLock l(mu);
    if (stop) return;
    closing = true;
    connected = state == State::Connected;
  }
  if (connected) {
    auto r = std::make_shared<Req>();
    r->op = detail::kOpCloseSession;
    std::future<Reply> fut = r->promise.get_future();
    // The shorter limit wins: a request time-out of 10000 ms waits at most 3000 ms here, one of
    // 500 ms waits 500. The outcome is ignored, since the thread is stopped either way.
    if (Enqueue(r, true)) fut.wait_for(std::min(opts.request_timeout, milliseconds(3000)));
  }
  {
    base::MutexLock l(mu);
    stop = true;
  }
  Wake();
  if (io.joinable()) {
    if (io.get_id() == std::this_thread::get_id())
      io.detach();  // the last holder let go on the I/O thread; the thread keeps Impl alive
    else
      io.join();
  }
}

// ---- the I/O thread --------------------------------------------------------

void Conn::Impl::DrainWake() const {
  uint64_t v;
  ssize_t r = read(wake_fd, &v, sizeof v);
  (void)r;
}

// Waiters and the on_state callback are told after mu is released, so a callback can use the
// getters, which take mu. Setting the current state again tells nobody.
void Conn::Impl::SetState(State s) {
  {
    base::MutexLock l(mu);
    if (state == s) return;
    state = s;
    if (s != State::Connected) server.clear();
  }
  cv.notify_all();
  if (opts.on_state) opts.on_state(s);
}

void Conn::Impl::CloseConnection() { net.Close(); }

Conn::Impl::DialResult Conn::Impl::Dial(const detail::Addr& a, std::string* err) {
  CloseConnection();
  if (!net.ConnectTcp(reinterpret_cast<const sockaddr*>(&a.sa), a.len, opts.dial_timeout, err))
    return DialResult::Failed;
  // The clock starts after the TCP connection, which has its own limit; TLS and session set-up
  // share this one deadline.
  auto deadline = Clock::now() + opts.handshake_timeout;
  if (!StartTls(a, deadline, err)) return DialResult::Failed;
  return StartSession(a, deadline, err);
}

bool Conn::Impl::StartTls(const detail::Addr& a, Clock::time_point deadline, std::string* err) {
  if (!opts.tls) {
    *err = "no TLS set-up";
    return false;
  }
  DialTarget target{a.host, a.ip, a.port};
  std::string server_name = a.host;
  std::string terr;
  tls::SslCtxPtr ctx = opts.tls(target, &server_name, &terr);
  if (!ctx) {
    *err = "TLS set-up: " + terr;
    return false;
  }
  return net.Handshake(ctx.get(), server_name, deadline, err);
}

Conn::Impl::DialResult Conn::Impl::StartSession(const detail::Addr& a, Clock::time_point deadline, std::string* err) {
  int64_t sid;
  {
    base::MutexLock l(mu);
    sid = session_id;
  }
  std::string frame;
  std::string serr;
  if (!net.SyncWrite(session.ConnectFrame(sid, opts.session_timeout), deadline, &serr) ||
      !net.SyncReadFrame(&frame, deadline, &serr)) {
    *err = "session set-up: " + serr;
    return DialResult::Failed;
  }
  detail::Grant grant;
  const detail::Session::Setup setup = session.TakeGrant(frame, sid, &grant);
  if (setup == detail::Session::Setup::kMalformed) {
    *err = "session set-up: malformed answer";
    return DialResult::Failed;
  }
  if (setup == detail::Session::Setup::kExpired) {
    CloseConnection();
    return DialResult::Expired;
  }
  const bool resumed = setup == detail::Session::Setup::kResumed;
  const int timeout = grant.timeout_ms;
  {
    base::MutexLock l(mu);
    session_id = grant.session_id;
    negotiated_ms = timeout;
    server = a.host + ":" + std::to_string(a.port);
  }
  // With a granted time-out of 10000 ms, a ping is due after 3333 ms without a send, and 6666 ms
  // without a receive ends the connection. That leaves about a third of the session's time to
  // reach another server. max keeps a tiny grant from giving 0.
  ping_every = milliseconds(std::max(timeout / 3, 1));
  read_timeout = milliseconds(std::max(timeout * 2 / 3, 1));
  net.MarkActive();
  Log("connected to " + a.text() + (resumed ? ", session " : ", new session ") + Hex(grant.session_id) + ", time-out " +
      std::to_string(timeout) + " ms");
  OnConnected(resumed);
  return DialResult::Ok;
}

// Queues credentials and watches before Serve first takes the callers' queue, which puts them
// ahead of waiting requests. Reestablish gets a callback for its numbers because the counter is
// guarded by mu.
void Conn::Impl::OnConnected(bool resumed) {
  SetState(State::Connected);
  net.Queue(session.Reestablish(resumed, [this] {
    base::MutexLock l(mu);
    return NextXidLocked();
  }));
}

bool Conn::Impl::ConnectPass(std::string* last_err) {
  std::vector<size_t> order(addrs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) {
    if (Ending()) return false;
    std::string err;
    DialResult r = Dial(addrs[i], &err);
    if (r == DialResult::Expired) {
      // OnExpired sets the session id to 0, so the second Dial asks for a new session. If that
      // expires too, it counts as a plain failure and the pass moves on to the next address.
      OnExpired();
      r = Dial(addrs[i], &err);  // a new session on the same server
      if (r == DialResult::Expired) err = "the server expired a new session";
    }
    if (r == DialResult::Ok) return true;
    CloseConnection();
    *last_err = addrs[i].text() + ": " + err;
    Log("dial " + *last_err);
  }
  return false;
}

// Requests still queued fail as well, since they were made for a session that is gone. Remembered
// credentials are kept and sent again in the new session.
void Conn::Impl::OnExpired() {
  int64_t old;
  {
    base::MutexLock l(mu);
    old = session_id;
    session_id = 0;
    negotiated_ms = 0;
  }
  session.ForgetPassword();
  Log("session " + Hex(old) + " expired");
  SetState(State::Expired);
  session.FailSent(Error(Code::SessionExpired));
  FailQueued(Error(Code::SessionExpired));
  session.EndWatches(Error(Code::SessionExpired));
}

void Conn::Impl::FailQueued(const Error& e) {
  std::deque<std::shared_ptr<Req>> q;
  {
    base::MutexLock l(mu);
    q.swap(queue);
  }
  for (auto& r : q) r->promise.set_value(Reply{e, {}});
}

std::string Conn::Impl::Serve() {
  std::string err;
  // The server refused credentials and is about to end the connection.
  bool refused = false;
  for (;;) {
    std::deque<std::shared_ptr<Req>> q;
    {
      base::MutexLock l(mu);
      // Tests stop and not closing: the close-session request is queued while closing is set, and
      // it has to be sent from this loop.
      if (stop) return "closed";
      q.swap(queue);
    }
    for (auto& r : q) {
      if (r->abandoned) continue;
      net.Queue(r->frame);
      session.Await(std::move(r));
    }
    auto now = Clock::now();
    if (now - net.last_send() >= ping_every && net.nothing_to_send()) net.Queue(detail::PingFrame());
    if (!net.EncryptApp(&err) || !net.SendSome(&err)) return err;
    // What arrived before a failure is still handled: a refusal is often
    // followed at once by the end of the connection.
    std::string recv_err, read_err;
    bool recv_ok = net.RecvSome(&recv_err);
    bool read_ok = net.ReadApp(&read_err);

    size_t pos = 0;
    bool bad = false;
    std::string frame;
    while (net.TakeFrame(&pos, &frame, &bad)) {
      switch (session.Dispatch(frame)) {
        case detail::Session::Verdict::kMalformed:
          return "malformed answer";
        case detail::Session::Verdict::kCredentialsRefused:
          refused = true;
          break;
        case detail::Session::Verdict::kHandled:
          break;
      }
    }
    net.Consume(pos);
    if (!recv_ok) return recv_err;
    if (!read_ok) return read_err;
    if (!net.SendSome(&err)) return err;
    if (bad) return "bad frame length";
    if (refused) return "the server refused the credentials";
    if (net.peer_eof()) return "connection closed by the server";

    now = Clock::now();
    if (now - net.last_recv() > read_timeout) {
      // Named, since a server that hangs is otherwise one of many.
      std::string from;
      {
        base::MutexLock l(mu);
        from = server;
      }
      return "no answer from " + from + " for " + std::to_string(read_timeout.count()) + " ms";
    }
    auto next = net.last_recv() + read_timeout;
    if (net.nothing_to_send()) next = std::min(next, net.last_send() + ping_every);
    // duration_cast rounds down, so 1 is added: with 3332.6 ms left, poll waits 3333 ms. Without
    // it, a remainder under 1 ms would give 0 and the loop would spin until the time came.
    int ms = next <= now ? 0 : static_cast<int>(std::chrono::duration_cast<milliseconds>(next - now).count()) + 1;
    short events = POLLIN;
    if (net.net_pending()) events |= POLLOUT;
    pollfd p[2] = {{net.fd(), events, 0}, {wake_fd, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0 && errno != EINTR) return std::string("poll: ") + strerror(errno);
    if (r > 0 && (p[1].revents & POLLIN)) DrainWake();
  }
}

void Conn::Impl::Run() {
  std::string last_err = "no address";
  while (!Ending()) {
    if (!net.open()) {
      if (!ConnectPass(&last_err)) {
        if (Ending()) break;
        FailQueued(Error(Code::NoServer, last_err));
        // Wait a little before the next pass; a new request starts one at once.
        pollfd p{wake_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kRetryPause.count())) > 0) DrainWake();
        continue;
      }
    }
    std::string why = Serve();
    CloseConnection();
    // The server ends the connection after closing the session.
    if (Ending()) break;
    Log("connection lost: " + why);
    // What was sent may or may not have been carried out, so it fails here. Requests still in the
    // queue were not sent and wait for the next connection; they fail if a whole pass finds no
    // server.
    session.FailSent(Error(Code::ConnectionLoss, why));
    SetState(State::Disconnected);
  }
  CloseConnection();
  session.FailSent(Error(Code::Closing));
  FailQueued(Error(Code::Closing));
  session.EndWatches(Error(Code::Closing));
  SetState(State::Closed);
}

// ---- Conn ------------------------------------------------------------------

std::shared_ptr<Conn> Conn::Connect(const std::vector<std::string>& servers, Options opts, Error* err) {
  Error dummy;
  if (!err) err = &dummy;
  *err = Error();
  auto impl = std::make_shared<Impl>();
  for (const auto& entry : servers) {
    Server s;
    if ((*err = ParseServer(entry, &s))) return nullptr;
    if ((*err = detail::Resolve(s, &impl->addrs))) return nullptr;
  }
  if (impl->addrs.empty()) {
    *err = Error(Code::BadServerAddress, "no servers");
    return nullptr;
  }
  if (!opts.tls) {
    *err = Error(Code::BadArguments, "no TLS set-up");
    return nullptr;
  }
  impl->opts = std::move(opts);
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->net.SetWakeFd(impl->wake_fd);
  if (impl->wake_fd < 0) {
    *err = Error(Code::SystemError, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  // What Run reads has to be set by now. The thread holds its own shared_ptr, so Impl lives until
  // Run returns, even when the Conn is destroyed by a callback on that thread.
  impl->io = std::thread([keep = impl] { keep->Run(); });
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::~Conn() { impl_->Close(); }

void Conn::Close() { impl_->Close(); }

State Conn::state() const {
  base::MutexLock l(impl_->mu);
  return impl_->state;
}

// The id stays over a lost connection, ready to be asked for again. It is 0 before the first
// session and after an expiry.
int64_t Conn::session_id() const {
  base::MutexLock l(impl_->mu);
  return impl_->session_id;
}

std::string Conn::server() const {
  base::MutexLock l(impl_->mu);
  return impl_->state == State::Connected ? impl_->server : std::string();
}

std::chrono::milliseconds Conn::negotiated_timeout() const {
  base::MutexLock l(impl_->mu);
  return milliseconds(impl_->negotiated_ms);
}

bool Conn::WaitConnected(std::chrono::milliseconds timeout) const {
  Impl& m = *impl_;
  base::MutexLock l(m.mu);
  // stop ends the wait early, as no connection is made after it, so the state is read again for
  // the result.
  m.cv.wait_for(m.mu, timeout, [&]() ZOR_REQUIRES(m.mu) { return m.state == State::Connected || m.stop; });
  return m.state == State::Connected;
}

}  // namespace zk
