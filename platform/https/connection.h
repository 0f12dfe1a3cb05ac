#pragma once
// One connection of the HTTPS server, and what all connections of a server
// share. Internal to the package.
#include <openssl/ssl.h>

#include <atomic>
#include <utility>
// (utility first: Asio 1.74 uses std::exchange without it)
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/https/server.h"
#include "platform/https/threads.h"
#include "platform/https/wire.h"
#include "platform/tls/pump.h"

namespace https::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets and timers of one event loop, without the executor's type erasure.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

using tls::CipherIo;

class Connection;

// What every connection of one server shares: written before the first
// connection is accepted, then only read (stopping aside).
struct ServerCore {
  ServerOptions opts;
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;   // owned by the server
  HandlerPool* pool = nullptr;  // owned by the server
  std::atomic<bool> stopping{false};
  // Bytes of request headers and bodies beyond the first
  // kUnchargedHeaderBytes and kUnchargedBodyBytes of each, from their arrival
  // until their request is done; at most opts.max_pending_body_bytes.
  std::atomic<uint64_t> body_bytes{0};
  // Called once for each connection when it has closed, on its loop's thread.
  std::function<void(Connection*)> on_close;

  void Log(const std::string& msg) const;
  void Fault(const std::string& msg) const;
  // The handshake must fit into the shortest of the configured deadlines.
  std::chrono::milliseconds HandshakeTimeout() const;
  std::chrono::milliseconds HeaderTimeout() const;
  std::chrono::milliseconds IdleTimeout() const;
};

// A connection goes through its stages one at a time, each with its own
// deadline, whose expiry closes the connection: the handshake, waiting for a
// request (idle), its header, its body, the handler (no deadline: it runs on a
// handler thread, or inline for what the server's run_inline picks, until it
// has waited long enough for the loop to go to another thread), the
// answer, and a graceful close. Everything but the handler runs on the thread
// of the event loop the socket belongs to. Handle runs the handler on a
// handler thread (or on the loop's thread for an inline request) and reads
// only core_, remote_ and the request it is given; its answer is handed back
// to the loop's thread. Every exception on the way closes this connection
// only and is logged once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Only the thread that runs socket's event loop may run the connection.
  Connection(ServerCore& core, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();  // from any thread
  void Abort();  // from any thread: closes at once

  // Since when (steady clock, nanoseconds) the connection has waited for its
  // next request after answering one; 0 while it does anything else. From
  // any thread.
  int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // From any thread: closes the connection if it is still waiting as it was
  // since `since`, to make room for a new one.
  void CloseIfIdleSince(int64_t since);
  // Since when (steady clock, nanoseconds) the connection has been open
  // without a complete first request (in its handshake, silent after it, or
  // sending its first header); 0 once it has one. From any thread.
  int64_t fresh_since() const { return fresh_since_.load(std::memory_order_relaxed); }
  // While fresh: whether the client has sent bytes in its present stage (the
  // handshake; after it, its first request). A client that has sent none
  // costs nothing to keep silent. From any thread.
  bool heard() const { return heard_.load(std::memory_order_relaxed); }
  // From any thread: closes the connection if it still has no complete first
  // request, to make room for a new one.
  void CloseIfFreshSince(int64_t since);

 private:
  enum class TlsStatus { kOk, kEof, kFailed };
  using Sent = tls::Sent;

  void Handshake();
  void ReadRequest();
  void AwaitRequest();
  void BeginRequest();
  void Parse();
  // Answers a request that could not be read as one (too large, malformed, an
  // unknown version or transfer coding) and ends the connection.
  void Refuse();
  void Dispatch();
  // Runs the handler and makes the answer as sent; *keep_alive tells whether
  // the connection may stay open after it; a file that comes after the
  // answer goes to *file. On a handler thread, or on the loop's thread for an
  // inline request.
  std::string Handle(Request& req, bool* keep_alive, std::optional<FileBody>* file, std::chrono::milliseconds* hold);
  // From a thread that is not the loop's: hands the answer to the loop's
  // thread, which writes it and frees the request.
  void AnswerFromHandler(std::shared_ptr<Request> req, std::string wire, bool keep_alive, std::optional<FileBody> file,
                         std::chrono::milliseconds hold);
  // On a handler thread: runs the handler for the request in handoff_ and
  // sends its answer back to the loop's thread.
  void RunHandOff();
  // On the loop's thread: writes the answer that came back in handoff_.
  void AnswerHandOff();
  struct AnswerBack;  // the event that brings it there
  // Holds the answer on the loop for hold first (Response::hold).
  void WriteResponse(std::string wire, bool keep_alive, std::optional<FileBody> file = std::nullopt,
                     std::chrono::milliseconds hold = {});
  void WriteRest(std::function<void()> done);
  // Replaces out_ by the next piece of file_, at most piece bytes; false
  // when the file cannot give it.
  bool ReadFilePiece(size_t piece);
  void AnswerAndClose(Response resp);
  void Close(bool graceful);
  void Drain();
  void Finish();

  // The deadline of the stage. The timer is moved only when the deadline
  // comes earlier than it is set for; else it goes off, finds a later
  // deadline and waits again: no timer work per request.
  void SetDeadline(Clock::time_point t);
  void ClearDeadline();
  void ArmTimer(Clock::time_point t);
  // Has the timer go off at t at the latest.
  void ArmTimerBy(Clock::time_point t);
  void OnTimer();
  // A download whose client took nothing for the idle time.
  void Stall();
  // Counts the key updates and renegotiation requests the client sends.
  static void OnTlsMessage(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                           void* arg);
  // Runs f; an exception closes the connection and is logged.
  template <class F>
  void Guarded(F&& f);
  // Runs an OpenSSL call until it completes, sending what it wrote and
  // waiting for bytes whenever it wants more.
  template <class Call, class Done>
  void Tls(Call call, Done done);
  // Reads what has come. True when bytes were added to the buffer; else
  // false, and next runs once bytes come (unless the connection closes).
  bool ReadNow(std::function<void()> next);
  // Runs next once the socket has bytes, after taking them into cipher_.in.
  template <class Next>
  void WaitIn(Next next);
  void ReadSocket();
  // Sends what cipher_.out holds, as far as the socket takes it now.
  Sent SendNow();
  // Sends all of cipher_.out, then runs next with "" or why it failed.
  template <class Next>
  void SendThen(Next next);
  std::string FailureText(int ssl_error) const;

  size_t Buffered() const { return in_.size(); }
  void ReleaseBuffer();

  ServerCore& core_;
  Socket socket_;
  Timer timer_;
  SSL* ssl_ = nullptr;
  std::string remote_;
  std::shared_ptr<X509> peer_;

  // Everything below only on the loop's thread: one thread, one event at a
  // time, so no lock guards it (the atomics aside, which others read), and
  // the lock analysis has no capability for a thread to check it by.
  enum class Stage { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
  Stage stage_ = Stage::kHandshake;
  Clock::time_point deadline_ = Clock::time_point::max();  // max = none
  Clock::time_point timer_at_ = Clock::time_point::max();  // max = not waiting
  uint64_t timer_gen_ = 0;                                 // counts the timer's waits; a cancelled one is stale
  bool first_request_ = true;
  std::atomic<int64_t> idle_since_{0};   // see idle_since()
  std::atomic<int64_t> fresh_since_{0};  // see fresh_since()
  std::atomic<bool> heard_{false};       // see heard()
  bool inline_answer_ = false;           // an inline handler's answer is being written
  bool closed_ = false;
  // A byte ever came from the client.
  bool got_bytes_ = false;
  Clock::time_point request_start_;
  std::unique_ptr<RequestReader> reader_;  // the request being read
  CipherIo cipher_;
  ByteBuffer in_;    // what was read and not yet parsed; released while idle
  std::string out_;  // the answer being written
  size_t out_pos_ = 0;
  std::optional<FileBody> file_;   // what follows out_, not yet read
  Clock::time_point progress_at_;  // when the client last took bytes of the answer
  bool stalled_ = false;           // see Stall()
  Clock::time_point key_window_start_;
  int key_messages_ = 0;  // key updates and renegotiation requests in the window

  // A request on a handler thread and its answer. The loop's thread fills
  // in the request before the hand-off, the handler thread the answer after
  // it, and the loop's thread takes both once the answer is back; the pool's
  // queue and the loop's order each side's writes before the other's reads.
  // Kept here, so that the hand-off and the way back allocate nothing.
  struct HandOff {
    std::shared_ptr<Connection> self;  // holds the connection until the answer is back
    std::shared_ptr<Request> req;
    bool keep_alive = false;
    bool failed = false;  // the answer could not be made: the connection closes
    std::string wire;
    std::optional<FileBody> file;
    std::chrono::milliseconds hold{0};
  };
  HandOff handoff_;
};

}  // namespace https::detail
