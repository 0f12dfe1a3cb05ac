#pragma once
// The request and answer records of the HTTPS server, their header fields,
// status texts and HTTP dates.
#include <openssl/x509.h>
#include <sys/types.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"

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
  std::string method;       // as sent, e.g. "POST"
  std::string target;       // the request target as received, e.g. "/a%20b?x=1"
  std::string raw_path;     // its path part as received, e.g. "/a%20b"
  std::string path;         // that path percent-decoded, e.g. "/a b"
  std::string query;        // the text after "?", raw; "" when none
  int version = 11;         // 10 or 11
  Headers headers;          // trailer fields of a chunked body follow the header's
  std::string host;         // the Host header
  std::string body;         // the whole body
  std::string remote_addr;  // "ip:port" ("[ip]:port" for IPv6)
  // The client certificate when one was sent and it chains to the server's
  // client CA pool for client use, else null. A certificate that does not
  // chain never fails the handshake; it is simply not given here.
  std::shared_ptr<X509> peer_certificate;
  // What the server's run_inline found out about the request (the route it
  // looked up, say), kept for the handler so that it is not worked out twice.
  // Empty unless run_inline filled it.
  std::any note;
};

// Bytes of an open file sent after the body: read a piece at a time as the
// client takes them, so that a client that stops reading holds one piece.
// A file that ends early ends the connection.
struct FileBody {
  std::shared_ptr<const safefile::FdCloser> file;  // open for reading
  uint64_t offset = 0, length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;              // left out of the answer to HEAD and to 1xx, 204, 304
  std::optional<FileBody> file;  // after body, and left out with it
  // The answer goes out this long after the handler returned, with no thread
  // held meanwhile: a refusal that asks its client to come back later keeps
  // one that asks again at once from being refused as fast as it can ask.
  std::chrono::milliseconds hold{0};
};

// The handler may take the request's fields for its own use, if it gives
// them back before it returns: the answer is framed from the request.
using Handler = std::function<void(Request&, Response&)>;

// The standard reason phrase of a status ("" when none).
std::string_view StatusText(int status);

// t as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(time_t t);
// An RFC 1123, RFC 850 or ANSI C date, as HTTP allows; nullopt otherwise.
std::optional<time_t> ParseHttpDate(const std::string& s);

}  // namespace https
