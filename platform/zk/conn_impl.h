#pragma once
// What a Conn holds: the queue its calling threads fill and the I/O thread
// that runs the session over a transport (transport.h) with its protocol state
// (session.h): dials, sets the session up, sends, pings, reads and hands each
// frame to Session::Dispatch. Internal to the package.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/zk/session.h"
#include "platform/zk/transport.h"
#include "platform/zk/zk.h"

namespace zk {

namespace detail {

// One resolved address of a server.
struct Addr {
  std::string host;  // as written
  std::string ip;    // numeric text
  int port = 0;
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text() const {
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }
};

// Appends every address of s (each once) to out.
Error Resolve(const Server& s, std::vector<Addr>* out);

}  // namespace detail

struct Conn::Impl {
  using Clock = std::chrono::steady_clock;
  using Req = detail::Req;
  using Reply = detail::Reply;

  // Set by Connect before the I/O thread starts; read-only afterwards.
  Options opts;
  std::vector<detail::Addr> addrs;
  int wake_fd = -1;  // written by Wake, drained by the I/O thread

  // Shared with the calling threads; cv is signalled at every change of
  // state.
  mutable base::Mutex mu;
  mutable std::condition_variable_any cv;
  State state ZOR_GUARDED_BY(mu) = State::Connecting;
  int64_t session_id ZOR_GUARDED_BY(mu) = 0;
  int negotiated_ms ZOR_GUARDED_BY(mu) = 0;
  std::string server ZOR_GUARDED_BY(mu);    // while connected
  bool closing ZOR_GUARDED_BY(mu) = false;  // no new requests
  bool stop ZOR_GUARDED_BY(mu) = false;     // the I/O thread ends
  std::deque<std::shared_ptr<Req>> queue ZOR_GUARDED_BY(mu);
  int32_t next_xid ZOR_GUARDED_BY(mu) = 1;

  // Held by Close from start to end, so that one Close runs at a time; io is
  // started by Connect and joined (or detached) only under it.
  base::Mutex close_mu;
  std::thread io;

  // The I/O thread's own: the protocol state of the session, and the
  // connection it runs over.
  detail::Session session{[this](const std::string& m) { Log(m); }};
  std::mt19937 rng{std::random_device{}()};
  detail::Transport net{-1, [this] { return Stopping(); }};
  std::chrono::milliseconds ping_every{333}, read_timeout{666};

  ~Impl();

  // ---- any thread ----
  void Log(const std::string& m) const {
    if (opts.log) opts.log(m);
  }
  bool Stopping() const;
  // Closing or stopped: no connection is made any more.
  bool Ending() const;
  void Wake() const;
  // Sends r and waits for its answer, at most the request time-out.
  Reply Call(const std::shared_ptr<Req>& r);
  // Queues a request; internal ones pass even while closing.
  bool Enqueue(const std::shared_ptr<Req>& r, bool internal);
  int32_t NextXidLocked() ZOR_REQUIRES(mu);
  void Close();

  // ---- the I/O thread ----
  void Run();

 private:
  enum class DialResult { Ok, Failed, Expired };

  void DrainWake() const;
  void SetState(State s);
  void CloseConnection();
  // Tries every address once, in random order.
  bool ConnectPass(std::string* last_err);
  // A session on one server: TCP, TLS, then the session's own set-up.
  DialResult Dial(const detail::Addr& a, std::string* err);
  bool StartTls(const detail::Addr& a, Clock::time_point deadline, std::string* err);
  // Asks for the session this client last had (or a new one) and takes what
  // the server grants. Expired when the server no longer knows the session.
  DialResult StartSession(const detail::Addr& a, Clock::time_point deadline, std::string* err);
  void OnConnected(bool resumed);
  void OnExpired();
  void FailQueued(const Error& e);
  // Runs a connection until it fails or the session is closed. Returns why.
  std::string Serve();
};

}  // namespace zk
