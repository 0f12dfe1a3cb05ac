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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/https/server.h"
#include "platform/https/threads.h"

namespace https::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

// What every connection of one server shares: written before the first
// connection is accepted, then only read (stopping aside).
struct ServerCore {
  ServerOptions opts;
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;   // owned by the server
  HandlerPool* pool = nullptr;  // owned by the server
  std::atomic<bool> stopping{false};
  // Called once for each connection when it has closed, on its strand.
  std::function<void(Connection*)> on_close;

  void Log(const std::string& msg) const;
  void Fault(const std::string& msg) const;
  // The handshake must fit into the shortest of the configured deadlines.
  std::chrono::milliseconds HandshakeTimeout() const;
  std::chrono::milliseconds HeaderTimeout() const;
  std::chrono::milliseconds IdleTimeout() const;
};

// A connection goes through its stages one at a time, each on the
// connection's strand and each with its own deadline, whose expiry closes the
// connection: the handshake, waiting for a request (idle), its header, its
// body, the handler (no deadline: it runs on a handler thread), the answer,
// and a graceful close. Every exception on the way closes this connection
// only and is logged once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // socket's executor must be a strand of its own.
  Connection(ServerCore& core, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();  // from any thread
  void Abort();  // from any thread: closes at once

 private:
  class Parser;
  enum class TlsStatus { kOk, kEof, kFailed };

  void Handshake();
  void ReadRequest();
  void BeginRequest();
  void Parse();
  void Refuse(const boost::system::error_code& ec);
  void Dispatch();
  void RunHandler(const Request& req, bool keep_alive);  // on a handler thread
  void WriteResponse(std::string wire, bool keep_alive);
  void WriteRest(std::function<void()> done);
  void AnswerAndClose(Response resp);
  void Close(bool graceful);
  void Drain();
  void Finish();

  void SetDeadline(Clock::time_point t);
  void ClearDeadline();
  // Runs f holding mu_; an exception closes the connection and is logged.
  template <class F>
  void Guarded(F&& f);
  // Runs an OpenSSL call until it completes, waiting on the socket whenever
  // it wants to read or write.
  template <class Call, class Done>
  void Tls(Call call, Done done);
  // Reads what has come. True when bytes were added to the buffer; else
  // false, and next runs once bytes come (unless the connection closes).
  bool ReadNow(std::function<void()> next);

  size_t Buffered() const { return in_end_ - in_begin_; }
  void Append(const char* data, size_t n);
  void ReleaseBuffer();

  ServerCore& core_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  SSL* ssl_ = nullptr;
  std::string remote_;
  std::shared_ptr<X509> peer_;

  // Held by whoever runs the connection's code: a handler of its strand, or
  // the handler thread that sends the answer and starts the next read. Every
  // field below is guarded by it.
  std::recursive_mutex mu_;
  enum class Stage { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
  Stage stage_ = Stage::kHandshake;
  uint64_t deadline_gen_ = 0;
  bool first_request_ = true;
  bool closed_ = false;
  Clock::time_point request_start_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<char[]> in_;  // read buffer; released while idle
  size_t in_cap_ = 0, in_begin_ = 0, in_end_ = 0;
  std::string out_;  // the answer being written
  size_t out_pos_ = 0;
};

// The longest header field name or value taken or sent: what the HTTP
// library's own header store can hold.
inline constexpr size_t kMaxFieldBytes = 65533;

// A plain-text error answer: "431 Request Header Fields Too Large[: detail]".
Response ErrorAnswer(int status, std::string_view detail = {});

}  // namespace https::detail
