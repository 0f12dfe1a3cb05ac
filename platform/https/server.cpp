#include "platform/https/server.h"

#include <dirent.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/https/connection.h"
#include "platform/https/threads.h"

namespace https {

using detail::Clock;
using detail::Connection;
using tcp = detail::tcp;
namespace asio = detail::asio;
using error_code = boost::system::error_code;

namespace {

// How long accepting pauses after the process ran out of descriptors or
// memory; a closing connection resumes it earlier.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long Stop waits for closed connections to let go.
constexpr auto kStopWait = std::chrono::seconds(10);
// At most this many idle connections are closed at a time to make room.
constexpr size_t kMaxClosedForRoom = 32;
// Clients taken from the listen queue at one turn of the first loop.
constexpr size_t kAcceptBatch = 64;
// Descriptors that connections leave to the rest of the process (its files,
// stores, programs' pipes, log): an eighth of the limit, within these bounds.
constexpr size_t kMinSpareDescriptors = 32;
constexpr size_t kMaxSpareDescriptors = 1024;

// Descriptors open in this process now; 0 when that cannot be told.
size_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n > 0 ? n - 1 : 0;  // the listing's own
}

// How many connections may be open at once: the configured cap, and no more
// than the descriptors left beside those open now and the spare ones.
size_t ConnectionBudget(size_t max_connections) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return max_connections;
  const size_t limit = size_t(rl.rlim_cur);
  const size_t spare = std::clamp(limit / 8, kMinSpareDescriptors, kMaxSpareDescriptors);
  const size_t taken = OpenDescriptors() + spare;
  return std::min(max_connections, limit > taken ? std::max<size_t>(limit - taken, 1) : 1);
}

// The cores this process may run on (its affinity, as taskset or a
// service's CPU set leaves it), not those of the machine: a loop more than
// the cores only takes turns with the others.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h) {
    core.opts = std::move(o);
    core.handler = std::move(h);
  }

  detail::ServerCore core;
  tls::SslCtxPtr ssl_ctx;
  std::unique_ptr<detail::HandlerPool> pool;
  bool started = false;
  int port = 0;
  // Open connections at most (see ConnectionBudget); set by Start.
  size_t max_open = 0;

  base::Mutex mu;
  std::condition_variable_any closed_cv;  // a connection closed
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns ZOR_GUARDED_BY(mu);
  bool accept_paused ZOR_GUARDED_BY(mu) = false;  // at the connection cap, waiting for a close

  // Declared last, so that they go first: pending handlers hold
  // connections, which refer to core.
  std::unique_ptr<detail::EventLoops> loops;
  // On the first loop, with retry_timer.
  std::optional<asio::basic_socket_acceptor<tcp, detail::Executor>> acceptor;
  std::optional<detail::Timer> retry_timer;
  // The first loop's own: only its thread touches them, one event at a
  // time, so no lock guards them (nor can the analysis check it: the loop's
  // thread is no capability).
  bool accept_failing = false;
  bool accept_waiting = false;  // a wait for the listen queue is under way
  size_t next_loop = 0;

  void RetryAccept() {
    retry_timer->expires_after(kAcceptRetry);
    retry_timer->async_wait([this](const error_code& ec) {
      if (!ec && !core.stopping) DoAccept();
    });
  }

  // Closes connections to make room for a new one: first those without a
  // first request whose client has sent nothing in its present stage
  // (before the handshake or after it), which cost a client nothing to
  // make; then those that have waited longest for a next request (or let
  // their download stall); then the others without a complete first request
  // (in their handshake, or slow with their first header). Oldest first
  // within each; an eighth of them, at least one and at most
  // kMaxClosedForRoom. A connection that moved on meanwhile stays.
  void MakeRoom() {
    struct Candidate {
      int rank;  // 0 silent, 1 idle, 2 under way without a first request
      int64_t since;
      std::shared_ptr<Connection> conn;
    };
    std::vector<Candidate> found;
    {
      base::MutexLock lock(mu);
      found.reserve(conns.size());
      for (auto& [p, weak] : conns) {
        auto c = weak.lock();
        if (!c) continue;
        if (int64_t since = c->fresh_since(); since != 0) {
          found.push_back({c->heard() ? 2 : 0, since, std::move(c)});
        } else if (int64_t idle = c->idle_since(); idle != 0) {
          found.push_back({1, idle, std::move(c)});
        }
      }
    }
    if (found.empty()) return;
    size_t n = std::clamp<size_t>(found.size() / 8, 1, kMaxClosedForRoom);
    std::nth_element(found.begin(), found.begin() + long(n - 1), found.end(), [](const auto& a, const auto& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
    });
    for (size_t i = 0; i < n; ++i) {
      if (found[i].rank == 1) {
        found[i].conn->CloseIfIdleSince(found[i].since);
      } else {
        found[i].conn->CloseIfFreshSince(found[i].since);
      }
    }
  }

  // At the cap: makes room, and looks again after a while in case no
  // connection closed meanwhile (those picked were busy again).
  void WaitForRoom() {
    MakeRoom();
    retry_timer->expires_after(kAcceptRetry);
    retry_timer->async_wait([this](const error_code& ec) {
      if (ec || core.stopping) return;
      {
        base::MutexLock lock(mu);
        if (!accept_paused) return;  // a close resumed accepting
        accept_paused = false;
      }
      DoAccept();
    });
  }

  // On the first loop: waits until the listen queue holds a client, then
  // takes what it holds, up to a batch at a time, so that clients that dial
  // again and again are taken as fast as they come, one readiness each batch.
  void DoAccept() {
    if (core.stopping || accept_waiting) return;
    accept_waiting = true;
    try {
      acceptor->async_wait(asio::socket_base::wait_read, [this](const error_code& ec) {
        accept_waiting = false;
        if (core.stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
          core.Log("https: accept error: " + ec.message() + "; retrying");
          return RetryAccept();
        }
        AcceptBatch();
      });
    } catch (const std::exception& e) {
      accept_waiting = false;
      core.Log(std::string("https: accept error: ") + e.what() + "; retrying");
      RetryAccept();
    }
  }

  void AcceptBatch() {
    for (size_t i = 0; i < kAcceptBatch; ++i) {
      bool full = false;
      {
        base::MutexLock lock(mu);
        full = conns.size() >= max_open;
        if (full) accept_paused = true;
      }
      // Room is made only for a client that waits: the first of a batch
      // does (the queue was ready); after others, the next look tells.
      if (full && i == 0) return WaitForRoom();
      if (full) break;
      error_code ec;
      detail::Socket socket = acceptor->accept(loops->ioc(next_loop), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      // Out of descriptors after others of the batch: the queue may be
      // empty (the descriptor is wanted before a client is taken), so the
      // next look tells whether room is wanted.
      if (ec && i > 0 && (ec == asio::error::no_descriptors || ec.value() == ENFILE)) break;
      if (ec) {
        // Out of descriptors or memory: the client waits in the listen
        // queue; idle connections make room for it, and accepting goes on
        // once one closes, or after a while.
        if (!accept_failing) core.Log("https: accept error: " + ec.message() + "; retrying");
        accept_failing = true;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          {
            base::MutexLock lock(mu);
            accept_paused = true;
          }
          MakeRoom();
        }
        return RetryAccept();
      }
      accept_failing = false;
      next_loop = (next_loop + 1) % loops->size();
      Launch(std::move(socket));
    }
    DoAccept();
  }

  void Launch(detail::Socket socket) {
    try {
      error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(core, std::move(socket));
      {
        base::MutexLock lock(mu);
        conns.emplace(conn.get(), conn);
      }
      conn->Start();
    } catch (const std::exception& e) {
      core.Fault(std::string("https: cannot take a connection: ") + e.what());
    }
  }

  void OnClose(Connection* c) {
    bool resume = false;
    {
      base::MutexLock lock(mu);
      conns.erase(c);
      if (accept_paused && conns.size() < max_open) {
        accept_paused = false;
        resume = true;
      }
    }
    closed_cv.notify_all();
    if (resume) asio::post(acceptor->get_executor(), [this] { DoAccept(); });
  }

  gofmt::error Listen(const std::string& addr, int port_number);
};

bool OnEventLoop() { return detail::OnLoopThread(); }

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

gofmt::error Server::Impl::Listen(const std::string& addr, int port_number) {
  const std::string& host = core.opts.host;
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), uint16_t(port_number));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(loops->ioc(0));
      auto results = r.resolve(host, "", ec);
      if (ec || results.empty()) {
        return gofmt::NewError(addr + "lookup " + host + ": " + (ec ? ec.message() : "no address"));
      }
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, uint16_t(port_number));
  }
  asio::basic_socket_acceptor<tcp, detail::Executor> acc(loops->ioc(0));
  auto open = [&](const tcp::endpoint& e) -> std::string {
    error_code oec;
    if (acc.is_open()) acc.close(oec);
    acc.open(e.protocol(), oec);
    if (oec) return "socket: " + oec.message();
    if (e.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), oec);
    acc.set_option(asio::socket_base::reuse_address(true), oec);
    acc.bind(e, oec);
    if (oec) return "bind: " + oec.message();
    acc.listen(asio::socket_base::max_listen_connections, oec);
    if (oec) return "listen: " + oec.message();
    return "";
  };
  std::string why = open(ep);
  if (!why.empty() && host.empty() && why.rfind("socket:", 0) == 0) {
    why = open(tcp::endpoint(tcp::v4(), uint16_t(port_number)));  // a host without IPv6
  }
  if (!why.empty()) return gofmt::NewError(addr + why);
  acc.non_blocking(true, ec);
  if (ec) return gofmt::NewError(addr + "listen: " + ec.message());
  port = acc.local_endpoint(ec).port();
  retry_timer.emplace(acc.get_executor());
  acceptor.emplace(std::move(acc));
  return nullptr;
}

gofmt::error Server::Start() {
  Impl& s = *impl_;
  if (s.started) return gofmt::NewError("https: server already started");
  const ServerOptions& o = s.core.opts;
  const std::string addr = "listen tcp " + o.host + ":" + o.port + ": ";

  // The port: a number or a service name.
  int port = -1;
  if (!o.port.empty() && o.port.find_first_not_of("0123456789") == std::string::npos) {
    if (o.port.size() <= 5) port = std::atoi(o.port.c_str());
    if (port < 0 || port > 65535) return gofmt::NewError(addr + "invalid port");
  } else if (!o.port.empty()) {
    struct servent se, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(o.port.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
      port = ntohs(uint16_t(res->s_port));
    } else {
      return gofmt::NewError(addr + "unknown port");
    }
  } else {
    port = 0;
  }

  std::string err;
  s.ssl_ctx = tls::NewServerContext(o.tls, &err);
  if (!s.ssl_ctx) return gofmt::NewError("tls: " + err);
  size_t n = o.io_threads > 0 ? o.io_threads : UsableCores();
  s.acceptor.reset();  // of an earlier attempt, on its loops
  s.retry_timer.reset();
  s.loops.reset();
  detail::EventLoops::Options lo;
  lo.loops = n;
  lo.stack_bytes = kThreadStackBytes;
  lo.takeover_after = o.inline_takeover_after;
  lo.max_waiting = o.max_handler_threads;
  lo.fault_log = [&s](const std::string& msg) { s.core.Fault(msg); };
  try {
    s.loops = std::make_unique<detail::EventLoops>(std::move(lo));
  } catch (const std::exception& e) {  // out of descriptors for the loops' reactors
    return gofmt::NewError(std::string("https: ") + e.what());
  }
  if (gofmt::error listen_err = s.Listen(addr, port)) return listen_err;
  s.max_open = ConnectionBudget(o.max_connections);

  s.pool = std::make_unique<detail::HandlerPool>(o.max_handler_threads, kThreadStackBytes);
  s.core.ssl_ctx = s.ssl_ctx.get();
  s.core.pool = s.pool.get();
  s.core.on_close = [&s](Connection* c) { s.OnClose(c); };

  if (std::string why = s.loops->Start(); !why.empty()) {
    error_code ec;
    s.acceptor->close(ec);
    return gofmt::NewError("https: " + why);
  }
  s.started = true;
  asio::post(s.acceptor->get_executor(), [&s] { s.DoAccept(); });
  return nullptr;
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.core.stopping.exchange(true)) return;
  asio::post(s.acceptor->get_executor(), [&s] {
    error_code ec;
    s.acceptor->close(ec);
    s.retry_timer->cancel();
  });
  {
    base::MutexLock lock(s.mu);
    for (auto& [p, weak] : s.conns) {
      if (auto c = weak.lock()) c->Abort();
    }
  }
  s.pool->Stop();  // running handlers finish; their answers are dropped
  {
    base::MutexLock lock(s.mu);
    const auto until = Clock::now() + kStopWait;
    while (!s.conns.empty() && s.closed_cv.wait_until(s.mu, until) == std::cv_status::no_timeout) {
    }
  }
  s.loops->Stop();
}

}  // namespace https
