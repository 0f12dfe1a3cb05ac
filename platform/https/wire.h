#pragma once
// HTTP/1.1 as it goes over a connection: a request read from the bytes as
// they come, and an answer made into the bytes to send. No sockets, no TLS,
// no threads. Internal to the package.
//
//   RequestReader reader(opts, body_bytes);
//   switch (reader.Read(in)) {              // as often as bytes come
//     case RequestReader::Step::kMore: ...  // unless reader.RefuseIfOverfull(in)
//     case RequestReader::Step::kRefused: ... reader.Refusal() ...
//     case RequestReader::Step::kDone: ... CompleteRequest(reader.target(), reader.request(), &answer) ...
//   }
//   std::string bytes = WireAnswer(&req, resp, &keep_alive, &field);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
// (utility first: Asio 1.74 uses std::exchange without it)
#include <boost/beast/http/basic_parser.hpp>

#include "platform/https/headers.h"
#include "platform/https/server.h"
#include "platform/tls/pump.h"

namespace https::detail {

using tls::ByteBuffer;

// The longest header field name or value taken or sent: what the HTTP
// library's own header store can hold.
inline constexpr size_t kMaxFieldBytes = 65533;

// The first bytes of each request body, which the server's count of pending
// body bytes leaves out: a small body is never refused for the others' sake.
inline constexpr uint64_t kUnchargedBodyBytes = 64 * 1024;
// The same for each request header.
inline constexpr uint64_t kUnchargedHeaderBytes = 64 * 1024;
// What the parsed fields of a header may cost beyond twice its text: a
// field's record costs more than a short field's text, so a header of many
// tiny fields is refused before it is held as many times its size.
inline constexpr size_t kFieldCostAllowance = 64 * 1024;

// A plain-text error answer: "431 Request Header Fields Too Large[: detail]".
Response ErrorAnswer(int status, std::string_view detail = {});

// Drops the empty lines (CRLF or a bare LF) at the start of in, which may come
// before a request line. Returns how many bytes went.
size_t SkipEmptyLines(ByteBuffer& in);

// One request, read from the bytes of a connection as they come. The header
// is taken in whole lines only: a bare LF gets its CR, and a request line of
// HTTP/1.2 or a later minor version reads as HTTP/1.1; bytes after the header
// are taken as they came. Headers beyond their first kUnchargedHeaderBytes
// and bodies beyond their first kUnchargedBodyBytes count against body_bytes
// (at most opts.max_pending_body_bytes) until the reader, or whoever took the
// charge, is done. Parsed fields may cost at most twice their text plus
// kFieldCostAllowance (431 beyond). Beast's parser with the request kept in
// our own record: its own field store holds names and values of 16-bit
// lengths only and throws beyond.
class RequestReader final : private boost::beast::http::basic_parser<true> {
 public:
  enum class Step { kMore, kDone, kRefused };

  // opts and body_bytes must outlive the reader.
  RequestReader(const ServerOptions& opts, std::atomic<uint64_t>& body_bytes);
  ~RequestReader() override;

  // Takes what it can of in, which loses what was taken: kDone once the
  // request is complete, kRefused when the bytes cannot be read as one
  // (Refusal tells the answer), kMore while more bytes are wanted.
  Step Read(ByteBuffer& in);
  // After kMore: true when in holds more than any header, trailer or chunk
  // line may be while the reader cannot take it; the request is refused then.
  bool RefuseIfOverfull(const ByteBuffer& in);

  bool header_done() const { return is_header_done(); }
  bool done() const { return is_done(); }
  using basic_parser::keep_alive;
  // The request read so far (without its target's parts; see CompleteRequest).
  Request& request() { return req_; }
  const std::string& target() const { return target_; }
  // The answer to a refused request, or none when the bytes only ended early.
  std::optional<Response> Refusal() const;
  // The request was refused because the requests in progress take all room.
  bool no_room() const { return fault_ == Fault::kBodiesFull || fault_ == Fault::kHeadersFull; }
  // The header's and body's charge against body_bytes, handed to the
  // caller, who gives it back once the request is done.
  uint64_t TakeCharge() { return std::exchange(charged_, 0) + std::exchange(header_charged_, 0); }

 private:
  enum class Fault {
    kNone,
    kFieldTooLarge,
    kTrailerTooLarge,
    kUnsupportedCoding,
    kBodiesFull,
    kBadFraming,  // a folded field line, or a transfer coding in HTTP/1.0
    kTooManyFields,
    kHeadersFull,
  };
  using error_code = boost::system::error_code;

  // Makes the header's lines ready for the parser, up to the header's end
  // (header_fed_).
  void FixHeaderLines(ByteBuffer& in);
  // Counts n more body bytes against body_bytes; false (and ec set) when they
  // do not fit.
  bool Charge(size_t n, error_code& ec);
  // Counts the header's bytes seen so far against body_bytes; false when
  // they do not fit.
  bool ChargeHeader();

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  const ServerOptions& opts_;
  std::atomic<uint64_t>& body_bytes_;
  Request req_;
  std::string target_;
  Fault fault_ = Fault::kNone;
  error_code ec_;  // why Read refused
  uint64_t charged_ = 0;
  uint64_t header_charged_ = 0;
  uint64_t header_seen_ = 0;  // bytes of the header looked at so far
  size_t trailer_bytes_ = 0;
  size_t field_text_ = 0, field_cost_ = 0;  // of the fields parsed so far
  bool fields_done_ = false;                // fields from here on are trailer fields
  std::vector<std::string> codings_;        // the Transfer-Encoding values
  // The header being read: in's first header_fed_ bytes are whole lines the
  // parser may take, its first header_looked_ bytes were searched for a line
  // end; both count from in.data().
  bool header_open_ = true;   // its end not found yet
  bool request_line_ = true;  // no line of it complete yet
  size_t header_fed_ = 0;
  size_t header_looked_ = 0;
};

// Fills req's target, path and query from target and its host from the Host
// field. False, with the answer in *refusal, for a target that cannot be
// read, more than one Host field, or none in HTTP/1.1.
bool CompleteRequest(std::string_view target, Request& req, Response* refusal);

// The answer as sent, to req (null when there is no request to go by). A
// header field too long for any client to take cannot be sent: a redirect to
// an overlong target becomes 414, anything else 500, *keep_alive is cleared
// and *refused_field names the field. Date, Content-Type (sniffed from a
// body), Content-Length and Connection are set here.
std::string WireAnswer(const Request* req, Response& resp, bool* keep_alive, std::string* refused_field);

}  // namespace https::detail
