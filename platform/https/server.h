#pragma once
// The HTTPS server on Boost.Beast/Asio: HTTP/1.1 only (no HTTP/2 is offered in
// the handshake), TLS from platform/tls, and separate deadlines for the TLS
// handshake, the request header, the whole request, an idle kept-alive
// connection and the answer.
//
// Threads: a small fixed set of I/O threads (one per core), each running an
// event loop of its own; accepted connections are dealt out to the loops in
// turn, and a connection stays on its loop. The loops do the handshakes,
// reads and writes asynchronously, so a waiting connection holds no thread,
// and a connection's steps never cross threads (no locks, no wake-ups of
// another thread) except for the handler. A complete request goes to a
// handler thread, from a pool that grows on demand up to a cap and queues
// beyond it, so handlers may block; the answer goes back to the connection's
// loop. Requests that run_inline picks (quick ones that wait on nothing
// outside the machine) are handled on the loop itself, at no hand-off; one of
// them that waits all the same (a hung mount) holds its loop only until a
// watchdog gives the loop to a new thread (inline_takeover_after). Requests of
// one connection are handled one after the other, in order. Nothing a client
// sends can end the process: a failure on a connection's path closes that
// connection only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gofmt/error.h"
#include "platform/https/headers.h"
#include "platform/tls/tls.h"

namespace https {

// The stack of every thread of the server. Handlers parse outside data, and
// the JSON layer's depth limit (10,000) must hold whatever the process's stack
// limit is, also in a build with AddressSanitizer, whose frames are larger.
// Only the pages a thread touches become resident.
inline constexpr size_t kThreadStackBytes = size_t(64) << 20;

struct ServerOptions {
  std::string host;           // listen address; "" = all interfaces
  std::string port = "8105";  // text as given; "0" = any free port (see Server::port)
  tls::ServerConfig tls;      // loaded by Start (a client_cas pool must live until then)
  // The request header must be complete this long after the request began;
  // zero = read_timeout applies to the header too.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(2)};
  // The whole request (header and body) must be read this long after it began.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // The answer must be sent this long after sending starts, however long the
  // handler ran.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // How long a kept-alive connection may wait for its next request; zero =
  // read_timeout.
  std::chrono::milliseconds idle_timeout{0};
  size_t max_header_bytes = 1 << 20;  // the header, and the trailer of a chunked body
  uint64_t max_body_bytes = uint64_t(64) << 20;
  // The request headers and bodies of all connections together, from their
  // arrival until their request is done, beyond the first 64 KiB of each: a
  // header or body that would go beyond is answered 503 and its connection
  // closed.
  uint64_t max_pending_body_bytes = uint64_t(256) << 20;
  // Open connections at most, and no more than the process's descriptor
  // limit leaves beside those open at Start and a spare eighth of it (32 to
  // 1,024), which the process's own files, stores and programs keep: clients
  // cannot take the last descriptor. At the cap, and when the process runs
  // out of descriptors all the same, connections are closed to make room
  // (first those that sent nothing, then those waiting longest for a next
  // request or for their client to take more of a download, which gives up
  // its file after the idle time-out); others wait in the listen queue until
  // one closes.
  size_t max_connections = 10000;
  // Handler threads at most; further complete requests wait for one.
  size_t max_handler_threads = 256;
  size_t io_threads = 0;  // 0 = one per core the process may run on (its affinity)
  // Requests whose handler is quick and waits on nothing outside the
  // machine (no outside server, no program; local files, which a hung mount
  // can still make wait), handled on the I/O thread that read them rather
  // than handed to a handler thread. Called on that thread; null = none.
  // It may leave what it found out in the request's note for the handler.
  std::function<bool(Request&)> run_inline;
  // An inline handler that has run this long gives its I/O thread's other
  // connections to a new thread and finishes on its own; those connections
  // wait at most this long, a quarter more (the watchdog's look) and the
  // start of a thread, while fewer than max_handler_threads such handlers
  // wait at once.
  std::chrono::milliseconds inline_takeover_after{20};
  // Connection-level events (handshake errors, accept errors), one line
  // each, for a log.
  std::function<void(const std::string&)> error_log;
  // Exceptions on a connection's path, a handler's among them, each of which
  // closed its connection: one line each with its cause. Null = error_log.
  std::function<void(const std::string&)> fault_log;
};

// Whether the calling thread runs one of a server's event loops: a handler
// called there runs a request that run_inline picked, and must not wait.
bool OnEventLoop();

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS pair, listens and serves on threads of its own, then
  // returns. The error says why it could not start (bad port, address in
  // use, TLS pair, ...).
  gofmt::error Start();
  // Stops listening, closes every connection and waits for the server's
  // threads; a handler that is running is waited for.
  void Stop();
  // The port listened on (after Start).
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace https
