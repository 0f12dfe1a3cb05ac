/*
 * Runs an HTTPS server with one thread per connection, and holds the helpers that turn request
 * paths and files into answers. Start opens the listening socket and the accept thread; DoAccept
 * hands each new connection to Launch, whose thread runs Serve: a TLS handshake, then a loop that
 * reads a request, calls the handler and passes its Response to Write. RunOp makes the
 * asynchronous calls block, so a launched connection's stream is used from its own thread, and
 * Stop reaches it by posting to that connection's io_context. A handler can answer with a file by
 * calling ResolveInRoot and then ServeFile.
 */
#include "platform/https/https.h"

#include "platform/safefile/safefile.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Changes only the ASCII letters A to Z, whatever the locale; every other byte passes through, so
// names compare the same on each host.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // A missing field and a field with an empty value both give ""; Has tells the two apart.
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// Keeps duplicates in arrival order, which is how Serve notices a request with more than one Host
// field.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (IEquals(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Del has to come first: it reads name, which the next line moves from. The new field lands at
  // the end of the list, not in the place of the old one.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  // Erasing shifts the remaining fields, so name must not be a view into fields_ itself. Set meets
  // this by taking its arguments by value.
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

// ---- small helpers ----

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in one pass and never looks at its own output, so "%2541" gives "%41" and not "A". A
// decoded byte may be anything, including NUL, which ResolveInRoot rejects later. A broken escape
// voids the whole string.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i is 0 and 2 >= 2 fails the decode, while in "%41" 2 >= 3
      // is false and the digits are read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on "&" and then on the first "=" of each part. "a=1&b&c=x=y" gives {a, 1}, {b, ""} and
// {c, "x=y"}; repeated keys stay separate and in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A part that holds ";" is dropped whole, as is one with a broken escape further down; the
    // other parts still count.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = PercentDecode(part.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Callers must allow for "": Write then makes up a reason of the form "status code 599".
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  // The names are spelled out here because strftime would take them from the locale, while HTTP
  // dates are fixed English.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// RFC 1123, RFC 850 and ANSI C dates, as HTTP allows.
std::optional<time_t> ParseHttpDate(const std::string& s) {
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, since a strptime that fails midway can leave some fields filled in.
    struct tm tm {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole string must be used up, so text after the date is a mismatch. timegm reads the
    // fields as UTC; mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace

// ---- server ----

namespace {

// One client connection with an io_context of its own, so that RunOp can drive it from the
// connection's thread without touching any other. ioc is declared before stream because the stream
// is built on it and must be destroyed first.
struct Conn {
  explicit Conn(asio::ssl::context& ctx) : stream(ioc, ctx) {}
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream;
  std::thread thread;
  // Set by the connection's thread as its last act; Launch reads it to find threads it can join
  // without a long wait.
  std::atomic<bool> done{false};
};

// Runs one asynchronous operation of c to completion on the calling thread.
// The deadline of the stream's lowest layer bounds it.
template <class Start>
beast::error_code RunOp(Conn& c, Start&& start, size_t* bytes = nullptr) {
  // Stands as the result if run() returns without the completion handler having been called.
  beast::error_code result = asio::error::operation_aborted;
  // A finished run() leaves the context stopped, and a stopped context would make the next run()
  // return at once. Work posted in between, such as the close from Stop, is kept.
  c.ioc.restart();
  start([&](beast::error_code ec, auto&&... n) {
    result = ec;
    // Reads complete with a byte count and handshakes with the error alone; this takes the count
    // only where the operation supplies one.
    if constexpr (sizeof...(n) == 1) {
      if (bytes) *bytes = size_t(n...);
    }
  });
  // Blocks until the operation has completed, which is why callers can pass references to their
  // own locals, such as buffers and serializers.
  c.ioc.run();
  return result;
}

// Recognizes Beast's HTTP errors by their category, taken from one sample code. The two codes left
// out mean that the peer closed the connection, between messages or within one, so there is no bad
// request to answer.
bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// The state behind Server. The accept thread runs DoAccept and Launch, connection threads run
// Serve, and Start and Stop run on the owner's thread. opts and handler are shared by all
// connections without a lock, so the handler must stand being called from several threads at once.
struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {}

  ServerOptions opts;
  Handler handler;
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  // Declared before the acceptor and the timer, which refer to it and so have to be destroyed
  // before it.
  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::thread accept_thread;
  std::mutex mu;
  // Guarded by mu. Holds running connections and also finished ones, which stay until the next
  // Launch or Stop joins their threads.
  std::list<std::shared_ptr<Conn>> conns;
  // Goes from false to true once and is never reset, so a stopped server cannot be started again.
  std::atomic<bool> stopping{false};
  // started and port are plain fields written by Start, so Start must not run at the same time as
  // Stop or port().
  bool started = false;
  int port = 0;

  void Log(const std::string& msg) {
    if (opts.error_log) opts.error_log(msg);
  }

  std::chrono::milliseconds IdleTimeout() const {
    return opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
  }

  // The handshake must fit into the shortest of the configured deadlines.
  std::chrono::milliseconds HandshakeTimeout() const {
    // Zero means no limit found so far. With deadlines of 5 s, 30 s and 0, the 0 is skipped as
    // unset and the result is 5 s.
    std::chrono::milliseconds t{0};
    for (auto d : {opts.header_timeout, opts.read_timeout, opts.write_timeout}) {
      if (d.count() > 0 && (t.count() == 0 || d < t)) t = d;
    }
    // With no deadline configured, a year stands for no limit, as expires_after needs some
    // duration.
    return t.count() > 0 ? t : std::chrono::milliseconds(std::chrono::hours(24 * 365));
  }

  // Starts one accept; its completion starts the next, so a single accept is pending at a time.
  // The connection is made beforehand because the socket accepted into must already belong to that
  // connection's io_context.
  void DoAccept() {
    auto conn = std::make_shared<Conn>(*ssl_ctx);
    // The captured shared_ptr keeps the connection alive while the accept is pending. The handler
    // runs on accept_ioc, hence on the accept thread.
    acceptor->async_accept(conn->stream.next_layer().socket(), [this, conn](beast::error_code ec) {
      if (stopping) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        Log("https: accept error: " + ec.message() + "; retrying");
        // A lasting error, such as having no file descriptors left, would fail again immediately;
        // the pause keeps this from becoming a busy loop.
        retry_timer->expires_after(std::chrono::milliseconds(100));
        retry_timer->async_wait([this](beast::error_code e) {
          if (!e && !stopping) DoAccept();
        });
        return;
      }
      Launch(conn);
      DoAccept();
    });
  }

  // Before adding the new connection, joins and drops those that have finished, so the list does
  // not grow with every client ever served. The join under mu is short, since done is set at the
  // very end of the thread.
  void Launch(const std::shared_ptr<Conn>& conn) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    // Stop may have begun since the accept completed; the connection then gets no thread and is
    // closed when its last reference goes.
    if (stopping) return;
    conns.push_back(conn);
    Conn* c = conn.get();
    // The thread holds a plain pointer. That works because the entry in conns, or in the list Stop
    // swaps it into, outlives the thread: it is removed only after the join.
    c->thread = std::thread([this, c]() {
      Serve(*c);
      c->done = true;
    });
  }

  void Serve(Conn& c);
  bool Refused(Conn& c, const beast::error_code& ec);
  beast::error_code Write(Conn& c, const Request* req, Response& resp, bool keep_alive);
  void Close(Conn& c, bool graceful);
};

namespace {

// A plain-text error answer that ends the connection.
Response ErrorAnswer(int status, std::string_view detail = {}) {
  // Status 505 with the detail "x" gives the body "505 HTTP Version Not Supported: x"; without a
  // detail the colon is left out too.
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) r.body += ": " + std::string(detail);
  return r;
}

// Splits the request target into its parts; false when it is malformed.
bool ParseTarget(std::string_view target, Request& req) {
  // Stored before any check, so that the target is there even when parsing fails. On false the
  // other fields may be only partly filled.
  req.target = std::string(target);
  std::string_view t = target;
  if (t == "*") {
    req.raw_path = req.path = "*";
    return true;
  }
  // Absolute form: drop scheme and authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && IEquals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (!t.empty() && t[0] == '?') return false;
      break;
    }
  }
  if (t.empty() || t[0] != '/') return false;
  size_t q = t.find('?');
  // The query is cut off before decoding, so an escaped "?" (%3F) in the path stays part of the
  // path.
  req.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  auto decoded = PercentDecode(req.raw_path);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace

// A graceful close sends the TLS closing alert and waits at most a second for the peer's; without
// the limit a silent client could hold the thread. Once the server is stopping this is skipped.
// Errors are ignored, as the socket is closed in either case.
void Server::Impl::Close(Conn& c, bool graceful) {
  auto& tcp_layer = c.stream.next_layer();
  if (graceful && !stopping) {
    tcp_layer.expires_after(std::chrono::seconds(1));
    RunOp(c, [&](auto h) { c.stream.async_shutdown(h); });
  }
  beast::error_code ec;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_layer.close();
}

// Frames and sends resp, changing its headers on the way. req may be null when no request could be
// read; the answer is then framed as for a request other than HEAD.
beast::error_code Server::Impl::Write(Conn& c, const Request* req, Response& resp, bool keep_alive) {
  int status = resp.status;
  // A status must have three digits to fit the status line; anything else goes out as 500.
  if (status < 100 || status > 999) status = 500;
  bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool head = req != nullptr && req->method == "HEAD";

  // These three fields describe the framing, which is decided below, so a handler's values are
  // dropped. Serve has to read the handler's Connection field before calling here.
  resp.headers.Del("Content-Length");
  resp.headers.Del("Transfer-Encoding");
  resp.headers.Del("Connection");
  if (!resp.headers.Has("Date")) resp.headers.Set("Date", HttpDate(time(nullptr)));
  if (!no_body && !resp.body.empty() && !resp.headers.Has("Content-Type")) {
    resp.headers.Set("Content-Type", DetectContentType(resp.body));
  }

  http::response<http::string_body> res;
  res.version(11);
  res.result(unsigned(status));
  std::string_view reason = StatusText(status);
  std::string reason_text = reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
  res.reason(reason_text);
  // insert adds without replacing, so repeated fields such as Set-Cookie each reach the client.
  for (const auto& [k, v] : resp.headers.all()) res.insert(k, v);
  if (!keep_alive) {
    // HTTP/1.1 keeps connections open by default and needs a word only to close; an HTTP/1.0
    // client must be told explicitly that the connection stays open.
    res.set(http::field::connection, "close");
  } else if (req != nullptr && req->version == 10) {
    res.set(http::field::connection, "keep-alive");
  }
  if (!no_body) {
    // HEAD gets the length that GET would have, with the body itself left out. Statuses without a
    // body get no length at all.
    res.set(http::field::content_length, std::to_string(resp.body.size()));
    if (!head) res.body() = resp.body;
  }
  c.stream.next_layer().expires_after(opts.write_timeout);
  if (head || no_body) {
    // Sends the header alone, so the Content-Length given to HEAD is not followed by any body
    // bytes.
    http::response_serializer<http::string_body> sr(res);
    return RunOp(c, [&](auto h) { http::async_write_header(c.stream, sr, h); });
  }
  return RunOp(c, [&](auto h) { http::async_write(c.stream, res, h); });
}

// Answers a request that could not be read as one (too large, malformed, an
// unknown version) and ends the connection. False when ec is no such failure.
bool Server::Impl::Refused(Conn& c, const beast::error_code& ec) {
  Response r;
  if (ec == http::error::header_limit) {
    r = ErrorAnswer(431);
  } else if (ec == http::error::body_limit) {
    r = ErrorAnswer(413);
  } else if (ec == http::error::bad_version) {
    r = ErrorAnswer(505, "unsupported protocol version");  // Beast knows only HTTP/1.0 and 1.1
  } else if (IsParseError(ec)) {
    r = ErrorAnswer(400);
  } else {
    return false;
  }
  // After a failed parse the place where the next request starts is unknown, so the connection
  // cannot be reused.
  Write(c, nullptr, r, false);
  Close(c, true);
  return true;
}

// Runs on the connection's thread from handshake to close. Each way out closes the socket first:
// gracefully after a complete last answer or a refusal, abruptly when reading or writing failed or
// the server is stopping.
void Server::Impl::Serve(Conn& c) {
  auto& tcp_layer = c.stream.next_layer();
  beast::error_code ec;
  std::string remote;
  {
    auto ep = tcp_layer.socket().remote_endpoint(ec);
    remote = ec ? std::string("unknown") : EndpointText(ep);
  }
  tcp_layer.expires_after(HandshakeTimeout());
  ec = RunOp(c, [&](auto h) { c.stream.async_handshake(asio::ssl::stream_base::server, h); });
  if (ec) {
    // Stop closes sockets in mid-handshake; those failures are expected and stay out of the log.
    if (!stopping) Log("https: TLS handshake error from " + remote + ": " + ec.message());
    Close(c, false);
    return;
  }
  std::shared_ptr<X509> peer;
  // Looked up once after the handshake and shared by all requests on the connection. release()
  // hands the certificate to the shared_ptr, which frees it when the last request holding it is
  // gone.
  if (tls::X509Ptr p = tls::VerifiedPeerCertificate(c.stream.native_handle())) {
    peer = std::shared_ptr<X509>(p.release(), X509_free);
  }

  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (stopping) break;
    // Bytes already in buf belong to a request the client sent early, so there is nothing to wait
    // for. The first request gets no idle wait either: its header deadline starts right after the
    // handshake.
    if (!first && buf.size() == 0) {
      // Wait for the next request; its own deadlines start with its first bytes.
      tcp_layer.expires_after(IdleTimeout());
      size_t n = 0;
      ec = RunOp(c, [&](auto h) { c.stream.async_read_some(buf.prepare(4096), h); }, &n);
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    auto t0 = Clock::now();
    // A parser reads one message only, hence a new one each time round; buf outlives it and
    // carries over bytes read beyond the message.
    http::request_parser<http::string_body> parser;
    // Beast takes a 32-bit limit; a larger option is capped, since a plain cast would wrap 2^32
    // round to 0.
    parser.header_limit(std::uint32_t(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opts.max_body_bytes);
    auto header_to = opts.header_timeout.count() > 0 ? opts.header_timeout : opts.read_timeout;
    // Both deadlines count from t0. With 5 s for the header and 30 s for reading, a header that
    // took 4 s leaves 26 s for the body.
    tcp_layer.expires_at(t0 + header_to);
    ec = RunOp(c, [&](auto h) { http::async_read_header(c.stream, buf, parser, h); });
    if (Refused(c, ec)) return;
    if (ec) break;  // closed, timed out or aborted: nothing to answer

    auto& msg = parser.get();
    // The client is holding its body back until told to go on. When the parser is already done
    // there is no body to ask for, so no interim answer is sent.
    if (msg.version() == 11 && IEquals(std::string(msg[http::field::expect]), "100-continue") && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      tcp_layer.expires_after(opts.write_timeout);
      ec = RunOp(c, [&](auto h) { http::async_write(c.stream, cont, h); });
      if (ec) break;
    }
    // Replaces the write deadline that the interim answer may have set, and goes back to counting
    // from t0.
    tcp_layer.expires_at(t0 + opts.read_timeout);
    if (!parser.is_done()) {
      ec = RunOp(c, [&](auto h) { http::async_read(c.stream, buf, parser, h); });
      if (Refused(c, ec)) return;
      if (ec) break;
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.version = int(msg.version());
    // Copied after the body has been read, because trailer fields join the message only then.
    // Duplicates are kept for the Host check below.
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = remote;
    req.peer_certificate = peer;
    auto hosts = req.headers.Values("Host");
    // HTTP/1.1 demands exactly one Host field; HTTP/1.0 may leave it out, in which case req.host
    // stays empty.
    if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), req) || hosts.size() > 1 || (req.version == 11 && hosts.empty())) {
      Response r = ErrorAnswer(400, hosts.empty() && req.version == 11 ? "missing required Host header" : "");
      Write(c, &req, r, false);
      Close(c, true);
      return;
    }
    if (!hosts.empty()) req.host = hosts[0];

    Response resp;
    bool failed = false;
    // An exception that left the thread function would end the whole process, so every type is
    // caught here and costs only this connection.
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      Log("https: handler failed for " + req.method + " " + req.target + " from " + remote + ": " + e.what());
      failed = true;
    } catch (...) {
      Log("https: handler failed for " + req.method + " " + req.target + " from " + remote);
      failed = true;
    }
    // Replaces the whole response, so headers or a body the handler had half built are not sent.
    if (failed) resp = ErrorAnswer(500);
    // Worked out before Write, which deletes the Connection field it looks at. The client, the
    // handler, a failure or a stopping server can each end the connection.
    bool keep = !failed && msg.keep_alive() && !stopping && !IEquals(resp.headers.Get("Connection"), "close");
    ec = Write(c, &req, resp, keep);
    if (ec) break;
    if (!keep) {
      Close(c, true);
      return;
    }
  }
  Close(c, false);
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

// Returns "" on success and the error text otherwise. started is set only once the socket is
// listening, so a failed Start may be tried again.
std::string Server::Start() {
  Impl& s = *impl_;
  if (s.started) return "https: server already started";
  const std::string addr = "listen tcp " + s.opts.host + ":" + s.opts.port + ": ";

  // The port: a number or a service name.
  int port = -1;
  if (!s.opts.port.empty() && s.opts.port.find_first_not_of("0123456789") == std::string::npos) {
    // More than five digits leave port at -1 and are refused, which also keeps atoi within int.
    // "70000" passes this line and fails the range check.
    if (s.opts.port.size() <= 5) port = std::atoi(s.opts.port.c_str());
    if (port < 0 || port > 65535) return addr + "invalid port";
  } else if (!s.opts.port.empty()) {
    struct servent se, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(s.opts.port.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
      // The services database gives the port in network byte order.
      port = ntohs(uint16_t(res->s_port));
    } else {
      return addr + "unknown port";
    }
  } else {
    // Port 0 lets the system pick a free one; the number it chose is read back below.
    port = 0;
  }

  std::string err;
  tls::SslCtxPtr ctx = tls::NewServerContext(s.opts.tls, &err);
  if (!ctx) return "tls: " + err;
  // The asio context takes over the SSL_CTX and frees it, so ctx must let go of it.
  s.ssl_ctx = std::make_unique<asio::ssl::context>(ctx.release());

  beast::error_code ec;
  tcp::endpoint ep;
  if (s.opts.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), uint16_t(port));
  } else {
    auto a = asio::ip::make_address(s.opts.host, ec);
    if (ec) {
      tcp::resolver r(s.accept_ioc);
      auto results = r.resolve(s.opts.host, "", ec);
      if (ec || results.empty()) return addr + "lookup " + s.opts.host + ": " + (ec ? ec.message() : "no address");
      // A name with several addresses is served on the first one only.
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, uint16_t(port));
  }
  tcp::acceptor acc(s.accept_ioc);
  auto open = [&](const tcp::endpoint& e) -> std::string {
    beast::error_code oec;
    if (acc.is_open()) acc.close(oec);
    acc.open(e.protocol(), oec);
    if (oec) return "socket: " + oec.message();
    // With no host given, one IPv6 socket takes IPv4 clients too; this must be set before bind.
    if (e.protocol() == tcp::v6() && s.opts.host.empty()) acc.set_option(asio::ip::v6_only(false), oec);
    acc.set_option(asio::socket_base::reuse_address(true), oec);
    acc.bind(e, oec);
    if (oec) return "bind: " + oec.message();
    acc.listen(asio::socket_base::max_listen_connections, oec);
    if (oec) return "listen: " + oec.message();
    return "";
  };
  std::string why = open(ep);
  // Only a failure to create the socket leads to the IPv4 attempt. A bind error, such as a port in
  // use, is reported as it is.
  if (!why.empty() && s.opts.host.empty() && why.rfind("socket:", 0) == 0) {
    why = open(tcp::endpoint(tcp::v4(), uint16_t(port)));  // a host without IPv6
  }
  if (!why.empty()) return addr + why;
  s.port = acc.local_endpoint(ec).port();
  s.acceptor.emplace(std::move(acc));
  s.retry_timer.emplace(s.accept_ioc);
  s.started = true;
  // The first accept must be pending before the thread starts, because run() returns at once when
  // there is no work.
  s.DoAccept();
  s.accept_thread = std::thread([&s]() { s.accept_ioc.run(); });
  return "";
}

// Ends the accept thread first, so no connection can be added while the list is taken down. Only
// the first call does the work; later ones return without waiting. A handler must not call it, as
// it would wait for its own thread.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopping.exchange(true)) return;
  s.accept_ioc.stop();
  if (s.accept_thread.joinable()) s.accept_thread.join();
  beast::error_code ec;
  s.acceptor->close(ec);
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The threads are joined from a local list, so mu is not held while handlers finish.
    conns.swap(s.conns);
  }
  for (auto& c : conns) {
    Conn* p = c.get();
    // The stream belongs to its connection's thread, so the close is posted there. A thread
    // blocked in RunOp runs it at once and its operation fails; one inside a handler meets it at
    // its next RunOp.
    asio::post(p->ioc, [p]() {
      beast::error_code e;
      p->stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, e);
      p->stream.next_layer().close();
    });
  }
  // All closes are posted before the first join, so the connections wind down side by side and not
  // one after another.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

// ---- static files ----

std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // The folder part is cut off first, so the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the last extension counts, in lower case: "A.MIN.JS" is looked up as ".js".
  std::string ext = ToLower(base.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

// Guesses from the first 512 bytes, and the order of the tests matters. Byte-order marks come
// first because UTF-16 text is full of zero bytes, which the last test would call binary. Empty
// data ends up as plain text.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  // Byte-order marks.
  if (starts(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\r' ||
                              data[ws] == '\f')) {
    ++ws;
  }
  std::string_view text = data.substr(ws);
  // HTML: a known tag followed by a blank or ">".
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHtml) {
    std::string_view t(tag);
    // The longer size guarantees a byte after the tag to look at. That byte keeps "<B" from
    // matching "<BLINK>" and "<A" from matching "<ARTICLE>".
    if (text.size() > t.size() && IEquals(text.substr(0, t.size()), t) &&
        (text[t.size()] == ' ' || text[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (starts(text, "<?xml")) return "text/xml; charset=utf-8";
  if (starts(data, "%PDF-")) return "application/pdf";
  if (starts(data, "%!PS-Adobe-")) return "application/postscript";
  if (starts(data, "GIF87a") || starts(data, "GIF89a")) return "image/gif";
  if (starts(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && starts(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // The length is given because a signature with zero bytes would otherwise end at the first of
  // them.
  if (starts(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(data, "PK\x03\x04")) return "application/zip";
  if (starts(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char ch : data) {
    // Tab, line feed, form feed, carriage return and escape are the control bytes that still count
    // as text.
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Works on the text alone, without asking the file system. "/a/./b//../c/" becomes "/a/c/", and
// "..", when nothing is left to remove, is ignored, so "/../x" becomes "/x". The result always
// starts with "/".
std::string CleanPath(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= gives a name ending in "/" one more turn with an empty segment, and lets an empty name
  // through as well.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (name.back() == '/') out += '/';
  return out;
}

namespace {

FileStatus StatusOfErrno(int e) {
  if (e == ENOENT || e == ENOTDIR) return FileStatus::NotFound;
  if (e == EACCES || e == EPERM) return FileStatus::Forbidden;
  return FileStatus::Error;
}

// Returns "" on failure and sets *err only then. With a null buffer realpath allocates the result,
// which has to be freed here.
std::string RealPath(const std::string& p, int* err) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) {
    *err = errno;
    return {};
  }
  std::string out(r);
  free(r);
  return out;
}

}  // namespace

// Finds the real file behind name and refuses it when it lies outside root. CleanPath removes ".."
// from the text, but a symbolic link can still lead elsewhere, so both paths are resolved and
// compared. path and is_dir are filled in only on success.
ResolvedFile ResolveInRoot(const std::string& root, std::string_view name) {
  ResolvedFile f;
  // The C calls below would stop at a NUL and open a different, shorter name than the one asked
  // for.
  if (name.find('\0') != std::string_view::npos) {
    f.status = FileStatus::Error;
    f.error = "invalid character in file path";
    return f;
  }
  int e = 0;
  std::string real_root = RealPath(root.empty() ? "." : root, &e);
  if (real_root.empty()) {
    f.status = StatusOfErrno(e);
    f.error = "open " + root + ": " + std::strerror(e);
    return f;
  }
  std::string clean = CleanPath(name);
  // For the root "/" nothing is put in front, since clean already begins with a slash.
  std::string full = real_root == "/" ? clean : real_root + clean;
  std::string real = RealPath(full, &e);
  if (real.empty()) {
    f.status = StatusOfErrno(e);
    f.error = "open " + full + ": " + std::strerror(e);
    return f;
  }
  // The slash after the root matters: with "/srv/www" as root, "/srv/www2/x" shares the letters
  // but not the folder.
  if (real != real_root && real.rfind(real_root == "/" ? "/" : real_root + "/", 0) != 0) {
    f.status = FileStatus::Forbidden;
    f.error = "open " + full + ": outside the served folder";
    return f;
  }
  if (stat(real.c_str(), &f.info) != 0) {
    e = errno;
    f.status = StatusOfErrno(e);
    f.error = "stat " + real + ": " + std::strerror(e);
    return f;
  }
  f.path = real;
  f.is_dir = S_ISDIR(f.info.st_mode);
  f.status = FileStatus::Ok;
  return f;
}

namespace {

struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header for a file of size bytes. nullopt = malformed or not
// satisfiable; an empty list = nothing to apply.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (s.substr(0, 6) != "bytes=") return std::nullopt;
  s.remove_prefix(6);
  bool overlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view spec = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto num = [](std::string_view t, uint64_t* v) {
      // Nineteen digits stay below 2^64, so strtoull cannot overflow.
      if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
      *v = std::strtoull(std::string(t).c_str(), nullptr, 10);
      return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {
      // Suffix: the last y bytes.
      if (!num(b, &y)) return std::nullopt;
      if (y == 0) continue;
      // A suffix longer than the file means the whole file: "-500" of 200 bytes gives start 0 and
      // length 200.
      if (y > size) y = size;
      if (size > 0) out.push_back({size - y, y});
      overlap = overlap || size > 0;
      continue;
    }
    if (!num(a, &x)) return std::nullopt;
    // Dropped without failing the header, as another range in the list may still fit.
    if (x >= size) continue;  // does not overlap
    overlap = true;
    if (b.empty()) {
      // x < size has been checked, so size is at least 1 and this cannot wrap.
      y = size - 1;
    } else {
      if (!num(b, &y) || y < x) return std::nullopt;
      // The end is inclusive and is cut to the last byte: for 1000 bytes, "990-2000" gives y = 999
      // and a length of 10.
      if (y >= size) y = size - 1;
    }
    out.push_back({x, y - x + 1});
  }
  // Nothing in the list touched the file, as with "bytes=1000-" for 1000 bytes or any range of an
  // empty file.
  if (!overlap) return std::nullopt;
  return out;
}

}  // namespace

// Expects f from ResolveInRoot. The file is read whole before the conditions are tested, so a read
// error comes before 304 or 412, and sizes and ranges follow the bytes actually read, not the
// earlier stat.
void ServeFile(const Request& req, Response& resp, const ResolvedFile& f) {
  auto fail = [&](int status) {
    resp.status = status;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
  };
  if (f.status != FileStatus::Ok) {
    fail(f.status == FileStatus::NotFound ? 404 : f.status == FileStatus::Forbidden ? 403 : 500);
    return;
  }
  if (!S_ISREG(f.info.st_mode)) {
    fail(f.is_dir ? 403 : 500);  // directories are the caller's to answer
    return;
  }
  std::string data;
  int e = 0;
  if (!safefile::ReadFile(f.path, &data, &e)) {
    fail(e == EACCES || e == EPERM ? 403 : e == ENOENT ? 404 : 500);
    return;
  }
  // HTTP dates carry whole seconds; counting the fraction would make a file look newer than its
  // own Last-Modified.
  time_t mtime = f.info.st_mtim.tv_sec;
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // Set before the conditions, so that the 304 and 412 answers carry it too.
  if (mtime > 0) resp.headers.Set("Last-Modified", HttpDate(mtime));

  // Preconditions by date (no entity tags are made).
  std::string ius = req.headers.Get("If-Unmodified-Since");
  // The date gives way to If-Match when both are sent. A date that does not parse is ignored.
  if (!ius.empty() && req.headers.Get("If-Match").empty()) {
    if (auto t = ParseHttpDate(ius); t && mtime > *t) {
      resp.status = 412;
      return;
    }
  }
  std::string ims = req.headers.Get("If-Modified-Since");
  if (get_or_head && !ims.empty() && req.headers.Get("If-None-Match").empty()) {
    if (auto t = ParseHttpDate(ims); t && mtime <= *t) {
      resp.status = 304;
      resp.headers.Del("Content-Type");
      return;
    }
  }

  // A type set by the caller wins. Otherwise the extension of the resolved file decides, so a link
  // "a.txt" to "b.html" is HTML. This runs on the full data, since a slice from the middle would
  // be a poor sample to guess from.
  if (!resp.headers.Has("Content-Type")) {
    std::string ct = ContentTypeByExtension(f.path);
    resp.headers.Set("Content-Type", ct.empty() ? DetectContentType(data) : ct);
  }
  resp.headers.Set("Accept-Ranges", "bytes");
  resp.status = 200;

  std::string range = get_or_head ? req.headers.Get("Range") : "";
  if (!range.empty()) {
    // If-Range with a date: the range applies only to an unchanged file.
    std::string if_range = req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto t = ParseHttpDate(if_range);
      // An entity tag does not parse as a date, so it also drops the range, and the client gets
      // the whole file with 200.
      if (!t || mtime > *t) range.clear();
    }
  }
  if (!range.empty()) {
    auto ranges = ParseRange(range, data.size());
    if (!ranges) {
      resp.status = 416;
      resp.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "invalid range\n";
      return;
    }
    // One range is answered as such; several are answered with the whole file.
    if (ranges->size() == 1) {
      // For start 500 and length 500 of 1000 bytes the field reads "bytes 500-999/1000"; the end
      // is inclusive, hence the minus one.
      const ByteRange& r = (*ranges)[0];
      resp.status = 206;
      resp.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                            std::to_string(r.start + r.length - 1) + "/" +
                                            std::to_string(data.size()));
      resp.body = data.substr(r.start, r.length);
      return;
    }
  }
  resp.body = std::move(data);
}

}  // namespace https
