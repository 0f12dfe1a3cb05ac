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

namespace https::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets and timers of one event loop, without the executor's type erasure.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

class Connection;

// Bytes taken in but not yet used up. Holds no memory while empty after
// Release.
class ByteBuffer {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const char* data() const { return buf_.get() + begin_; }
  char* data() { return buf_.get() + begin_; }
  void Append(const char* data, size_t n);
  void Consume(size_t n);
  // Keeps the first n bytes only.
  void Truncate(size_t n);
  void Release();

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// The ends of a connection's TLS object that face the network: OpenSSL takes
// the bytes that came from `in` and leaves what is to be sent in `out`; the
// connection moves them from and to its socket, so that a request costs one
// read and its answer one write.
struct CipherIo {
  ByteBuffer in;
  std::string out;
  size_t out_sent = 0;  // of out, already on its way
  bool eof = false;     // the client closed its side
  int error = 0;        // errno of a failed read or write
};

// What every connection of one server shares: written before the first
// connection is accepted, then only read (stopping aside).
struct ServerCore {
  ServerOptions opts;
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;   // owned by the server
  HandlerPool* pool = nullptr;  // owned by the server
  std::atomic<bool> stopping{false};
  // Bytes of request bodies beyond the first kUnchargedBodyBytes of each,
  // from their arrival until their request is done; at most
  // opts.max_pending_body_bytes.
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
// handler thread, or inline for what the server's run_inline picks), the
// answer, and a graceful close. All of it runs on the thread of the event
// loop the socket belongs to; a handler thread hands its answer back there.
// Every exception on the way closes this connection only and is logged once.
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

 private:
  class Parser;
  enum class TlsStatus { kOk, kEof, kFailed };
  enum class Sent { kAll, kPending, kFailed };

  void Handshake();
  void ReadRequest();
  void AwaitRequest();
  void BeginRequest();
  void Parse();
  // Drops the empty lines that may come before a request line.
  void SkipEmptyLines();
  // Makes the header's lines ready for the parser, up to the header's end
  // (header_fed_): a bare LF gets its CR, and a request line of HTTP/1.2 or
  // a later minor version reads as HTTP/1.1. Bytes after the header are
  // left as they came.
  void FixHeaderLines();
  void Refuse(const boost::system::error_code& ec);
  void Dispatch();
  // Runs the handler and makes the answer as sent; *keep_alive tells whether
  // the connection may stay open after it.
  // A file that comes after the answer goes to *file.
  std::string Handle(Request& req, bool* keep_alive, std::optional<FileBody>* file);
  void WriteResponse(std::string wire, bool keep_alive, std::optional<FileBody> file = std::nullopt);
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
  void OnTimer();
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

  // Everything below only on the loop's thread.
  enum class Stage { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
  Stage stage_ = Stage::kHandshake;
  Clock::time_point deadline_ = Clock::time_point::max();  // max = none
  Clock::time_point timer_at_ = Clock::time_point::max();  // max = not waiting
  uint64_t timer_gen_ = 0;  // counts the timer's waits; a cancelled one is stale
  bool first_request_ = true;
  std::atomic<int64_t> idle_since_{0};  // see idle_since()
  // The header being read: in_'s first header_fed_ bytes are whole lines the
  // parser may take, its first header_looked_ bytes were searched for a line
  // end; both count from in_.data().
  bool header_open_ = false;  // its end not found yet
  bool request_line_ = true;  // no line of it complete yet
  size_t header_fed_ = 0;
  size_t header_looked_ = 0;
  bool inline_answer_ = false;  // an inline handler's answer is being written
  bool closed_ = false;
  Clock::time_point request_start_;
  std::unique_ptr<Parser> parser_;
  CipherIo cipher_;
  ByteBuffer in_;    // what was read and not yet parsed; released while idle
  std::string out_;  // the answer being written
  size_t out_pos_ = 0;
  std::optional<FileBody> file_;  // what follows out_, not yet read
};

// The longest header field name or value taken or sent: what the HTTP
// library's own header store can hold.
inline constexpr size_t kMaxFieldBytes = 65533;

// The first bytes of each request body, which ServerCore::body_bytes does
// not count: a small body is never refused for the others' sake.
inline constexpr uint64_t kUnchargedBodyBytes = 64 * 1024;

// A plain-text error answer: "431 Request Header Fields Too Large[: detail]".
Response ErrorAnswer(int status, std::string_view detail = {});

}  // namespace https::detail
