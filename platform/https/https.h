#pragma once
// An HTTPS server on Boost.Beast/Asio: HTTP/1.1 only (no HTTP/2 is offered in
// the handshake), TLS from platform/tls, one thread per connection so that
// handlers may block, and separate deadlines for the TLS handshake, the request
// header, the whole request, an idle kept-alive connection and the answer.
// Also the pieces of static file serving: safe resolution of a request path
// inside a root folder, content types, and serving one file.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls/tls.h"

namespace https {

// Header fields in arrival order; names are matched without regard to case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "POST"
  std::string target;    // the request target as received, e.g. "/a%20b?x=1"
  std::string raw_path;  // its path part as received, e.g. "/a%20b"
  std::string path;      // that path percent-decoded, e.g. "/a b"
  std::string query;     // the text after "?", raw; "" when none
  int version = 11;      // 10 or 11
  Headers headers;
  std::string host;         // the Host header
  std::string body;         // the whole body
  std::string remote_addr;  // "ip:port" ("[ip]:port" for IPv6)
  // The client certificate when one was sent and verified, else null.
  std::shared_ptr<X509> peer_certificate;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // left out of the answer to HEAD and to 1xx, 204, 304
};

using Handler = std::function<void(const Request&, Response&)>;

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
  size_t max_header_bytes = 1 << 20;
  uint64_t max_body_bytes = uint64_t(64) << 20;
  // Connection-level failures (handshake errors, handler exceptions), for a log.
  std::function<void(const std::string&)> error_log;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS pair, listens and serves on threads of its own. Returns "" or
  // the reason it could not start (bad port, address in use, TLS pair, ...).
  std::string Start();
  // Stops listening, closes every connection and waits for their threads;
  // a handler that is running is waited for.
  void Stop();
  // The port listened on (after Start).
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- helpers for handlers --------------------------------------------------

// Percent-decoding; plus_as_space for form and query values. nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// "a=1&b=x+y" as decoded name/value pairs in order; undecodable pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The standard reason phrase of a status ("" when none).
std::string_view StatusText(int status);

// ---- static files ----------------------------------------------------------

// The content type of a file name by its extension, "" when unknown.
std::string ContentTypeByExtension(std::string_view name);
// The content type of data by its first bytes (text/plain, text/html,
// image/png, ..., else application/octet-stream).
std::string DetectContentType(std::string_view data);

// The path name cleaned as an absolute path: repeated "/", "." and ".." are
// resolved lexically, ".." never above "/". Always starts with "/"; a trailing
// "/" is kept except on "/" itself.
std::string CleanPath(std::string_view name);

enum class FileStatus { Ok, NotFound, Forbidden, Error };

struct ResolvedFile {
  FileStatus status = FileStatus::Error;
  std::string path;   // the real path of the file, inside the real root
  struct stat info{};  // its status
  bool is_dir = false;
  std::string error;  // readable reason when status is not Ok
};

// Finds name (a request path, already percent-decoded) inside root: name is
// cleaned as an absolute path so ".." cannot leave root, then symbolic links
// are resolved; a file whose real path lies outside the real root is Forbidden.
// A missing file or a missing directory on its path is NotFound; no permission
// is Forbidden.
ResolvedFile ResolveInRoot(const std::string& root, std::string_view name);

// Answers req with the regular file f (from ResolveInRoot): content type by
// extension (else by its first bytes), Last-Modified, If-Modified-Since (304),
// one byte range (206 / 416). A file that cannot be read gives 403 or 500.
void ServeFile(const Request& req, Response& resp, const ResolvedFile& f);

}  // namespace https
