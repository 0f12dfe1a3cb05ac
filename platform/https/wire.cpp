/*
 * Turns a connection's bytes into a request and a response into bytes to send. RequestReader::Read
 * repairs the header's line ends in the buffer, then feeds the Beast parser, whose callbacks fill
 * req_ and record a fault when a limit or framing rule is broken. Refusal turns that fault or the
 * parser's error into an answer. CompleteRequest then checks the target and Host, and WireAnswer
 * writes out the response. Readers charge large headers and bodies to one shared counter,
 * body_bytes_, and give their charges back on destruction.
 */
#include "platform/https/wire.h"

#include <boost/beast/http/error.hpp>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/https/static_files.h"
#include "platform/https/url.h"
#include "platform/strings/strings.h"

namespace https::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// What the body may reserve ahead of its bytes.
constexpr size_t kMaxBodyReserve = 64 * 1024;

// Error categories are compared by address, so any Beast HTTP error identifies the category. A
// stream that ended, cleanly or midway, is not counted as a parse error.
bool IsParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// True when the Transfer-Encoding values name exactly one coding, "chunked":
// a body in any other coding cannot be framed, and reading it as the next
// request would let a client smuggle one in.
bool OnlyChunked(const std::vector<std::string>& values) {
  int chunked = 0;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // An empty item fails here too, so "chunked," is refused, as is "gzip, chunked".
      if (!strings::EqualFold(item, "chunked")) return false;
      ++chunked;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A repeated coding, in one value or over several fields, counts up to 2 and is refused.
  return chunked == 1;
}

}  // namespace

Response ErrorAnswer(int status, std::string_view detail) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) r.body += ": " + std::string(detail);
  return r;
}

// A lone CR at the end of the buffer is left in place, since its LF may still come.
size_t SkipEmptyLines(ByteBuffer& in) {
  const char* d = in.data();
  const size_t n = in.size();
  size_t i = 0;
  for (;;) {
    if (i < n && d[i] == '\n') {
      i += 1;
    } else if (i + 1 < n && d[i] == '\r' && d[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  if (i > 0) in.Consume(i);
  return i;
}

// ---- RequestReader ----

RequestReader::RequestReader(const ServerOptions& opts, std::atomic<uint64_t>& body_bytes)
    : opts_(opts), body_bytes_(body_bytes) {
  // The parser takes a 32-bit limit; a larger option is clamped, as a plain cast would wrap it to
  // a smaller one.
  header_limit(std::uint32_t(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  body_limit(opts.max_body_bytes);
  // Eager parsing lets one put go on from the header into the body bytes that follow it.
  eager(true);
}

RequestReader::~RequestReader() { body_bytes_.fetch_sub(charged_ + header_charged_, std::memory_order_relaxed); }

// Each turn skips empty lines before the request line, fixes and charges newly arrived header
// bytes, then lets the parser consume what is ready. Unconsumed bytes stay in the buffer for the
// next call. kMore asks for more input, and kRefused leaves the cause in fault_ or ec_.
RequestReader::Step RequestReader::Read(ByteBuffer& in) {
  while (!is_done()) {
    if (header_open_) {
      // The skipped bytes may have been scanned on an earlier call, a lone CR for instance, so the
      // scan position moves back with them, but not below zero.
      if (request_line_) header_looked_ -= std::min(SkipEmptyLines(in), header_looked_);
      const size_t looked = header_looked_;
      FixHeaderLines(in);
      if (fault_ != Fault::kNone) return Step::kRefused;
      header_seen_ += header_looked_ - looked;
      if (!ChargeHeader()) return Step::kRefused;
    }
    // The header only in whole lines, each with its CRLF.
    size_t ready = header_open_ ? header_fed_ : in.size();
    if (ready == 0) break;
    error_code ec;
    size_t n = put(boost::asio::buffer(in.data(), ready), ec);
    in.Consume(n);
    // Both positions count from the front of the buffer, so they shrink by what was consumed. Once
    // body bytes are fed, n can exceed them, hence the min.
    header_fed_ -= std::min(n, header_fed_);
    header_looked_ -= std::min(n, header_looked_);
    if (ec == http::error::need_more) break;
    if (ec) {
      ec_ = ec;
      return Step::kRefused;
    }
    if (n == 0) break;
  }
  return is_done() ? Step::kDone : Step::kMore;
}

bool RequestReader::RefuseIfOverfull(const ByteBuffer& in) {
  // The margin above the header limit is one field's maximum; a buffer of exactly the sum still
  // passes.
  if (in.size() <= opts_.max_header_bytes + kMaxFieldBytes) return false;
  ec_ = http::error::header_limit;
  return true;
}

// Gives each complete header line a CRLF ending, so the parser gets one form only. header_fed_
// marks the end of the complete lines and header_looked_ where the search for LF resumes, so a
// partial line is not scanned again on each call. The scan stops at the empty line, which leaves
// body bytes untouched.
void RequestReader::FixHeaderLines(ByteBuffer& in) {
  char* d = in.data();
  const size_t n = in.size();
  std::string fixed;                            // in from `from` on, with the missing CRs
  size_t from = std::string::npos, copied = 0;  // of in, what `fixed` holds
  size_t line = header_fed_, i = header_looked_;
  while (header_open_ && i < n) {
    const char* lf = static_cast<const char*>(std::memchr(d + i, '\n', n - i));
    if (lf == nullptr) {
      i = n;
      break;
    }
    size_t at = size_t(lf - d);
    // The CR must belong to this line: with at == line the byte before is the previous line's LF,
    // or lies before the buffer.
    bool cr = at > line && d[at - 1] == '\r';
    size_t end = cr ? at - 1 : at;  // where the line's text ends
    if (!request_line_ && end > line && (d[line] == ' ' || d[line] == '\t')) {
      // A folded line: whatever it holds (a Content-Length, say) would be
      // read as part of the field before it here, and as a field of its own
      // by whoever unfolds it.
      fault_ = Fault::kBadFraming;
      return;
    }
    if (request_line_) {
      request_line_ = false;
      // "HTTP/1.2" and later minor versions are served as HTTP/1.1.
      constexpr std::string_view kMajor = " HTTP/1.";
      if (end - line > kMajor.size() && std::string_view(d + end - kMajor.size() - 1, kMajor.size()) == kMajor &&
          d[end - 1] >= '2' && d[end - 1] <= '9') {
        d[end - 1] = '1';
      }
    }
    if (end == line) header_open_ = false;  // the empty line that ends the header
    if (!cr) {
      // Text before the first bare LF is never copied. Later lines go into fixed, those with a
      // proper CRLF being picked up by the next append.
      if (from == std::string::npos) from = copied = at;
      fixed.append(d + copied, at - copied);
      fixed += "\r\n";
      copied = at + 1;
    }
    line = i = at + 1;
  }
  if (from == std::string::npos) {
    header_fed_ = line;
    header_looked_ = i;
    return;
  }
  // The lines from the first bare LF on are replaced by their fixed form;
  // what follows them comes as it was.
  size_t added = fixed.size() - (copied - from);
  fixed.append(d + copied, n - copied);
  in.Truncate(from);
  in.Append(fixed.data(), fixed.size());
  header_fed_ = line + added;
  header_looked_ = i + added;
}

std::optional<Response> RequestReader::Refusal() const {
  // The faults come before ec_ because several callbacks set a general error beside them:
  // kBodiesFull also sets body_limit, which alone would give 413 instead of 503.
  if (fault_ == Fault::kUnsupportedCoding) return ErrorAnswer(501, "unsupported transfer encoding");
  if (fault_ == Fault::kBodiesFull) return ErrorAnswer(503, "too many request bodies in progress");
  if (fault_ == Fault::kBadFraming) return ErrorAnswer(400);
  if (fault_ == Fault::kTooManyFields) return ErrorAnswer(431, "too many header fields");
  if (fault_ == Fault::kHeadersFull) return ErrorAnswer(503, "too many request headers in progress");
  // Oversized fields and trailers have no line of their own above; they end here through the
  // header_limit they set.
  if (ec_ == http::error::header_limit) return ErrorAnswer(431);
  if (ec_ == http::error::body_limit) return ErrorAnswer(413);
  if (ec_ == http::error::bad_version) {
    return ErrorAnswer(505, "unsupported protocol version");  // Beast knows only HTTP/1.0 and 1.1
  }
  if (IsParseError(ec_)) return ErrorAnswer(400);
  return std::nullopt;
}

void RequestReader::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code&) {
  // The parser's views point into the input buffer, which Read consumes, so the text is copied.
  req_.method.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  req_.version = version;
}

void RequestReader::on_response_impl(int, beast::string_view, int, error_code& ec) { ec = http::error::bad_method; }

void RequestReader::on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) {
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    fault_ = Fault::kFieldTooLarge;
    ec = http::error::header_limit;
    return;
  }
  // A parsed field costs its record beside its text.
  field_text_ += name.size() + value.size() + 4;
  field_cost_ += name.size() + value.size() + sizeof(std::pair<std::string, std::string>);
  // Many tiny fields cost far more memory than they send. With a 64-byte pair, a one-letter name
  // without a value costs 65 but adds only 2 * 5 to the bound, so 55 come out of the allowance;
  // long fields pay for themselves.
  if (field_cost_ > 2 * field_text_ + kFieldCostAllowance) {
    fault_ = Fault::kTooManyFields;
    ec = http::error::header_limit;
    return;
  }
  if (fields_done_) {
    // A trailer counts against the header limit.
    trailer_bytes_ += name.size() + value.size() + 4;
    if (trailer_bytes_ > opts_.max_header_bytes) {
      fault_ = Fault::kTrailerTooLarge;
      ec = http::error::header_limit;
      return;
    }
  } else if (f == http::field::transfer_encoding) {
    // Values are collected over repeated fields, as only on_header_impl can judge them together.
    codings_.emplace_back(value.data(), value.size());
  }
  req_.headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestReader::on_header_impl(error_code& ec) {
  fields_done_ = true;
  // An HTTP/1.0 recipient may know no transfer coding: the body's end is
  // not where both sides would see it.
  if (!codings_.empty() && req_.version < 11) {
    fault_ = Fault::kBadFraming;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (!codings_.empty() && !OnlyChunked(codings_)) {
    fault_ = Fault::kUnsupportedCoding;
    ec = http::error::bad_transfer_encoding;
  }
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Only what has come is held: a client that announces much and sends
  // little costs little.
  if (length) req_.body.reserve(size_t(std::min<std::uint64_t>(*length, kMaxBodyReserve)));
}

size_t RequestReader::on_body_impl(beast::string_view body, error_code& ec) {
  // Charged before the append, so a refused piece is never stored.
  if (!Charge(body.size(), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) {
  if (!Charge(body.size(), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

// charged_ holds what this body already added to the shared counter, so only the growth is added.
// With 100 bytes charged and a piece of 50, held is 150 above the free part and more is 50.
bool RequestReader::Charge(size_t n, error_code& ec) {
  uint64_t held = req_.body.size() + n;
  if (held <= kUnchargedBodyBytes) return true;
  uint64_t more = held - kUnchargedBodyBytes - charged_;
  // Adding first and testing the sum keeps two readers from both taking the last free space; the
  // loser takes its share back.
  uint64_t total = body_bytes_.fetch_add(more, std::memory_order_relaxed) + more;
  if (total > opts_.max_pending_body_bytes) {
    body_bytes_.fetch_sub(more, std::memory_order_relaxed);
    fault_ = Fault::kBodiesFull;
    ec = http::error::body_limit;
    return false;
  }
  charged_ += more;
  return true;
}

bool RequestReader::ChargeHeader() {
  if (header_seen_ <= kUnchargedHeaderBytes) return true;
  uint64_t more = header_seen_ - kUnchargedHeaderBytes - header_charged_;
  // Without growth the shared counter is left alone, so a reader already within bounds is not
  // refused because others have filled it since.
  if (more == 0) return true;
  uint64_t total = body_bytes_.fetch_add(more, std::memory_order_relaxed) + more;
  if (total > opts_.max_pending_body_bytes) {
    body_bytes_.fetch_sub(more, std::memory_order_relaxed);
    fault_ = Fault::kHeadersFull;
    return false;
  }
  header_charged_ += more;
  return true;
}

// ---- after the request ----

bool CompleteRequest(std::string_view target, Request& req, Response* refusal) {
  // Only HTTP/1.1 must name a host; a second Host field is refused in any version.
  auto hosts = req.headers.Values("Host");
  if (!ParseTarget(target, req) || hosts.size() > 1 || (req.version == 11 && hosts.empty())) {
    *refusal = ErrorAnswer(400, hosts.empty() && req.version == 11 ? "missing required Host header" : "");
    return false;
  }
  if (!hosts.empty()) req.host = hosts[0];
  return true;
}

std::string WireAnswer(const Request* req, Response& resp, bool* keep_alive, std::string* refused_field) {
  for (const auto& [k, v] : resp.headers.all()) {
    if (k.size() > kMaxFieldBytes || v.size() > kMaxFieldBytes) {
      *refused_field = k.substr(0, 64);
      // k refers into the headers being replaced, so it is used before the assignment, and the
      // loop must end right after it.
      resp = ErrorAnswer(strings::EqualFold(k, "Location") ? 414 : 500);
      *keep_alive = false;
      break;
    }
  }
  int status = resp.status;
  // The status line needs three digits, so a status such as 0 or 1000 goes out as 500.
  if (status < 100 || status > 999) status = 500;
  bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool head = req != nullptr && req->method == "HEAD";

  // These fields follow from the body and keep_alive below; values left in by the handler could
  // contradict them or appear twice.
  resp.headers.Del("Content-Length");
  resp.headers.Del("Transfer-Encoding");
  resp.headers.Del("Connection");
  if (!resp.headers.Has("Date")) resp.headers.Set("Date", HttpDate(time(nullptr)));
  if (!no_body && !resp.body.empty() && !resp.headers.Has("Content-Type")) {
    resp.headers.Set("Content-Type", DetectContentType(resp.body));
  }
  std::string_view reason = StatusText(status);
  std::string out;
  // This is only a reserve: 64 covers the status line and the fields added below, and a longer
  // result still grows.
  size_t size = 64 + (head || no_body ? 0 : resp.body.size());
  for (const auto& [k, v] : resp.headers.all()) size += k.size() + v.size() + 4;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  if (reason.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += reason;
  }
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.all()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so keeping one open is stated only to an HTTP/1.0
  // client.
  if (!*keep_alive) {
    out += "Connection: close\r\n";
  } else if (req != nullptr && req->version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  if (!no_body) {
    // The file's bytes are counted though they are not in out: an empty body with a 500-byte file
    // announces 500. A HEAD answer announces the same length without the body.
    out += "Content-Length: " + std::to_string(resp.body.size() + (resp.file ? resp.file->length : 0)) + "\r\n";
  }
  out += "\r\n";
  if (!no_body && !head) out += resp.body;
  // Dropping the file tells the caller that no bytes follow the returned text.
  if (no_body || head) resp.file.reset();
  return out;
}

}  // namespace https::detail
