/*
 * Feeds raw request text to RequestReader and compares what comes out with the expected request or
 * refusal, then does the same for the answers that WireAnswer and ErrorAnswer make. The table
 * cases go through ReadWhole or ReadBytewise, which drive a reader over one ByteBuffer, and Finish
 * turns the last step into an Outcome of plain values. The later tests hold the readers
 * themselves, because they check what is left in the buffer and how much the readers keep charged
 * to the shared body_bytes counter. That counter and the options must be declared before the
 * readers that refer to them, so that they are destroyed after them.
 */
#include "platform/https/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace https::detail {
namespace {

// Limits small enough for short texts to cross: a field of 1100 bytes passes the 1024 for a
// header, and a body of 17 bytes passes the 16 for a body. Raising either limit means lengthening
// the cases that count on it.
ServerOptions TableOptions() {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 16;
  return o;
}

// What a connection makes of raw: "done" with the request's parts, "more"
// while it waits for bytes, "ended" for a refusal without an answer, else the
// status and body of the answer it refuses the request with.
struct Outcome {
  // The members after this one keep their defaults unless the result is "done".
  std::string result;
  std::string method, target, path;
  int version = 0;
  std::string headers;  // "name: value\n" each
  std::string body;
  bool keep_alive = false;
};

// Maps the state a reader stopped in to an Outcome. There are two ways to be refused: by the
// reader, whose answer comes from Refusal, or by CompleteRequest after a complete read.
Outcome Finish(RequestReader& reader, RequestReader::Step step, ByteBuffer& in) {
  Outcome out;
  // RefuseIfOverfull is asked only after kMore, as its contract wants. When it refuses, step still
  // says kMore, so control falls to the next branch, which takes everything but kDone and fetches
  // the refusal.
  if (step == RequestReader::Step::kMore && !reader.RefuseIfOverfull(in)) {
    out.result = "more";
    return out;
  }
  if (step != RequestReader::Step::kDone) {
    std::optional<Response> r = reader.Refusal();
    // The body begins with the status too, so a refusal reads as "400 400 Bad Request" in the
    // table: once from the status, once from the body.
    out.result = r ? std::to_string(r->status) + " " + r->body : "ended";
    return out;
  }
  Request& req = reader.request();
  Response refusal;
  // A request that was read in full can still fail here. The case without a Host field in HTTP/1.1
  // is kDone for the reader and gets its 400 from this call.
  if (!CompleteRequest(reader.target(), req, &refusal)) {
    out.result = std::to_string(refusal.status) + " " + refusal.body;
    return out;
  }
  out.result = "done";
  out.method = req.method;
  out.target = req.target;
  out.path = req.path;
  out.version = req.version;
  // The fields are joined in the order they are held, so the table checks order as well as
  // content; the trailer field X-T is expected after the header's own fields.
  for (const auto& [k, v] : req.headers.all()) out.headers += k + ": " + v + "\n";
  out.body = req.body;
  out.keep_alive = reader.keep_alive();
  return out;
}

// All of raw at once.
Outcome ReadWhole(const ServerOptions& opts, std::string_view raw) {
  // Starts at zero for each text, so no case sees room taken by another.
  std::atomic<uint64_t> body_bytes{0};
  RequestReader reader(opts, body_bytes);
  ByteBuffer in;
  in.Append(raw.data(), raw.size());
  RequestReader::Step step = reader.Read(in);
  return Finish(reader, step, in);
}

// raw a byte at a time, as a slow client sends it.
Outcome ReadBytewise(const ServerOptions& opts, std::string_view raw) {
  std::atomic<uint64_t> body_bytes{0};
  RequestReader reader(opts, body_bytes);
  ByteBuffer in;
  // With an empty raw the loop never runs, and Finish then sees a reader that is still waiting.
  RequestReader::Step step = RequestReader::Step::kMore;
  for (char c : raw) {
    in.Append(&c, 1);
    step = reader.Read(in);
    // Read is not called again once it has answered kDone or kRefused. If RefuseIfOverfull ends
    // the loop, step is still kMore and Finish asks it again with the buffer unchanged.
    if (step != RequestReader::Step::kMore || reader.RefuseIfOverfull(in)) break;
  }
  return Finish(reader, step, in);
}

// Runs each text in one piece and, if it is short, byte by byte as well. Both runs are held to the
// same expectation, so a result that depends on where the bytes were split shows up as a failure.
TEST(RequestReaderTest, Table) {
  // A chunk size followed by an extension of 1024 + 65533 = 66557 bytes and no line end. It is
  // longer than the header limit and the longest field together, so the reader cannot go on
  // waiting for the line to end.
  const std::string kChunkLine = "1;" + std::string(1024 + kMaxFieldBytes, 'x');
  const std::string k505 = "505 505 HTTP Version Not Supported: unsupported protocol version";
  // Refused and unfinished cases give only the first three members; the loop below compares
  // nothing else for them.
  struct Case {
    const char* name;
    std::string raw;
    std::string result;
    const char* method = "";
    const char* target = "";
    int version = 0;
    const char* headers = "";
    const char* body = "";
    bool keep_alive = false;
  } cases[] = {
      // Read as sent.
      {"GET", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "done", "GET", "/a%20b?x=1", 11, "Host: h\n", "", true},
      {"field values trimmed", "GET / HTTP/1.1\r\nHost:  h \r\nX-A:\t1\r\n\r\n", "done", "GET", "/", 11,
       "Host: h\nX-A: 1\n", "", true},
      {"absolute form", "GET https://x/abs?q HTTP/1.1\r\nHost: x\r\n\r\n", "done", "GET", "https://x/abs?q", 11,
       "Host: x\n", "", true},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", "done", "GET", "/old", 10, "", "", false},
      {"close asked", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "done", "GET", "/", 11,
       "Host: h\nConnection: close\n", "", false},
      {"Content-Length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "done", "POST", "/p", 11,
       "Host: h\nContent-Length: 5\n", "hello", true},
      {"chunked body with a trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n"
       "X-T: 1\r\n\r\n",
       "done", "POST", "/", 11, "Host: h\nTransfer-Encoding: chunked\nX-T: 1\n", "abcde", true},
      {"chunked in another case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "done",
       "POST", "/", 11, "Host: h\nTransfer-Encoding: Chunked\n", "", true},
      // Mended before parsing.
      {"bare LF", "GET / HTTP/1.1\nHost: h\nX-A: 1\n\n", "done", "GET", "/", 11, "Host: h\nX-A: 1\n", "", true},
      {"bare LF and CRLF mixed", "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\n", "done", "GET", "/", 11, "Host: h\nX-A: 1\n",
       "", true},
      {"bare LF leaves the body alone", "POST / HTTP/1.1\nHost: h\nContent-Length: 3\n\na\nb", "done", "POST", "/", 11,
       "Host: h\nContent-Length: 3\n", "a\nb", true},
      {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "done", "GET", "/", 11,
       "Host: h\n", "", true},
      {"HTTP/1.2 reads as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "done", "GET", "/", 11, "Host: h\n", "", true},
      {"HTTP/1.9 reads as 1.1", "GET / HTTP/1.9\nHost: h\n\n", "done", "GET", "/", 11, "Host: h\n", "", true},
      // Not complete yet.
      {"header not ended", "GET / HTTP/1.1\r\nHost: h\r\n", "more"},
      {"body not complete", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhel", "more"},
      {"only empty lines", "\r\n\r\n\n", "more"},
      // Refused.
      {"garbage", "\x01\x02 hello there\r\n\r\n", "400 400 Bad Request"},
      {"a status line", "HTTP/1.1 200 OK\r\n\r\n", "400 400 Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", k505},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", k505},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400 400 Bad Request: missing required Host header"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "400 400 Bad Request"},
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100, 'a') + "\r\n\r\n",
       "431 431 Request Header Fields Too Large"},
      {"header line that never ends", "GET / HTTP/1.1\r\nX-Big: " + std::string(1024 + kMaxFieldBytes, 'a'),
       "431 431 Request Header Fields Too Large"},
      {"chunk line that never ends", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkLine,
       "431 431 Request Header Fields Too Large"},
      {"trailer too large",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(1100, 't') +
           "\r\n\r\n",
       "431 431 Request Header Fields Too Large"},
      {"body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n",
       "413 413 Request Entity Too Large"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b') + "\r\n",
       "413 413 Request Entity Too Large"},
      {"other coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501 501 Not Implemented: unsupported transfer encoding"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "501 501 Not Implemented: unsupported transfer encoding"},
      // Framing that a recipient in front of the service may read otherwise.
      {"a folded line holding a Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n Content-Length: 3\r\n\r\nabc", "400 400 Bad Request"},
      {"a folded line with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\t2\r\n\r\n", "400 400 Bad Request"},
      {"a folded line after bare LFs", "GET / HTTP/1.1\nHost: h\nX-A: 1\n 2\n\n", "400 400 Bad Request"},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 400 Bad Request"},
      {"Transfer-Encoding and Content-Length in HTTP/1.0",
       "POST / HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 400 Bad Request"},
      {"chunked after another coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "501 501 Not Implemented: unsupported transfer encoding"},
  };
  const ServerOptions opts = TableOptions();
  for (const auto& c : cases) {
    // Puts the case's name into each failure message; the line number alone would be the same for
    // all cases.
    SCOPED_TRACE(c.name);
    std::vector<Outcome> outcomes = {ReadWhole(opts, c.raw)};
    // Byte by byte costs a pass over the header per byte: short texts only.
    if (c.raw.size() < 2000) outcomes.push_back(ReadBytewise(opts, c.raw));
    for (const Outcome& got : outcomes) {
      EXPECT_EQ(got.result, c.result);
      if (c.result != "done") continue;
      EXPECT_EQ(got.method, c.method);
      EXPECT_EQ(got.target, c.target);
      // The version is held as major and minor digit together: 11 for HTTP/1.1 and 10 for
      // HTTP/1.0. A request line of HTTP/1.2 or HTTP/1.9 is expected as 11 as well.
      EXPECT_EQ(got.version, c.version);
      EXPECT_EQ(got.headers, c.headers);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.keep_alive, c.keep_alive);
    }
  }
}

// The target is in absolute form, so CompleteRequest has to cut off the scheme and authority
// before it splits path and query. raw_path keeps the escape as sent, path has %20 turned into a
// space, and query comes without its question mark.
TEST(RequestReaderTest, ThePathIsDecodedAndTheHostTaken) {
  const ServerOptions opts = TableOptions();
  std::atomic<uint64_t> body_bytes{0};
  RequestReader reader(opts, body_bytes);
  ByteBuffer in;
  std::string raw = "GET https://x/a%20b?q=1 HTTP/1.1\r\nHost: example\r\n\r\n";
  in.Append(raw.data(), raw.size());
  ASSERT_EQ(reader.Read(in), RequestReader::Step::kDone);
  Request& req = reader.request();
  Response refusal;
  // The fields compared below are filled in by this call, so there is no point in going on when it
  // fails.
  ASSERT_TRUE(CompleteRequest(reader.target(), req, &refusal));
  EXPECT_EQ(req.raw_path, "/a%20b");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.query, "q=1");
  // The host is that of the Host field and not the "x" in the target.
  EXPECT_EQ(req.host, "example");
}

// Two requests lie in one buffer. The first ends its lines with bare LFs, so CRs are put in while
// the second request waits behind it; a reader that took or changed a byte too many would spoil
// the second one.
TEST(RequestReaderTest, PipelinedBytesStayForTheNextRequest) {
  const ServerOptions opts = TableOptions();
  std::atomic<uint64_t> body_bytes{0};
  ByteBuffer in;
  std::string raw = "GET /1 HTTP/1.1\nHost: h\n\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  in.Append(raw.data(), raw.size());
  for (const char* want : {"/1", "/2"}) {
    // A reader serves one request, so the next request gets a fresh one over the same buffer.
    RequestReader reader(opts, body_bytes);
    ASSERT_EQ(reader.Read(in), RequestReader::Step::kDone) << want;
    EXPECT_EQ(reader.target(), want);
  }
  EXPECT_TRUE(in.empty());
}

// With room for 10 bytes, a body of 65536 + 10 bytes fills it exactly, because the first 65536 are
// not counted. The next large body is one byte over the uncounted part, needs 1 more and would
// bring the count to 11, so it is refused. The body of 100 bytes is not charged and still goes
// through.
TEST(RequestReaderTest, LargeBodiesCountAgainstTheSharedRoomUntilDone) {
  ServerOptions opts;
  opts.max_pending_body_bytes = 10;
  std::atomic<uint64_t> body_bytes{0};
  // Content-Length and body agree, so a complete read leaves nothing in the buffer.
  auto post = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  {
    RequestReader first(opts, body_bytes);
    ByteBuffer in;
    std::string raw = post(kUnchargedBodyBytes + 10);
    in.Append(raw.data(), raw.size());
    ASSERT_EQ(first.Read(in), RequestReader::Step::kDone);
    // The request is complete but its reader is alive, so the charge stands: the room covers
    // bodies being held, not only those still being read.
    EXPECT_EQ(body_bytes.load(), 10u);

    // The room is taken: the next large body is refused, a small one is not.
    RequestReader second(opts, body_bytes);
    ByteBuffer in2;
    raw = post(kUnchargedBodyBytes + 1);
    in2.Append(raw.data(), raw.size());
    ASSERT_EQ(second.Read(in2), RequestReader::Step::kRefused);
    EXPECT_TRUE(second.no_room());
    // Refusal is empty when the bytes merely ended early; it is dereferenced here only because the
    // reader has just answered kRefused.
    EXPECT_EQ(second.Refusal()->status, 503);
    EXPECT_EQ(second.Refusal()->body, "503 Service Unavailable: too many request bodies in progress");

    RequestReader small(opts, body_bytes);
    ByteBuffer in3;
    raw = post(100);
    in3.Append(raw.data(), raw.size());
    EXPECT_EQ(small.Read(in3), RequestReader::Step::kDone);
    // The refused reader is still alive at this point, so the unchanged count shows that it kept
    // no part of a charge that did not fit.
    EXPECT_EQ(body_bytes.load(), 10u);
  }
  EXPECT_EQ(body_bytes.load(), 0u);  // given back by the readers

  RequestReader taken(opts, body_bytes);
  ByteBuffer in;
  std::string raw = post(kUnchargedBodyBytes + 4);
  in.Append(raw.data(), raw.size());
  ASSERT_EQ(taken.Read(in), RequestReader::Step::kDone);
  // TakeCharge sets the reader's own counts to zero as it returns them, so from here on the
  // reader's end changes nothing.
  EXPECT_EQ(taken.TakeCharge(), 4u);  // now the taker's to give back
  EXPECT_EQ(body_bytes.load(), 4u);
  // Has to happen exactly once per charge taken: the counter is unsigned, and a second subtraction
  // would wrap it to a huge value that leaves no room for anyone.
  body_bytes -= 4;
}

// Covers two separate limits on headers: the cost of the parsed fields, which gives 431, and the
// room shared with other requests, which gives 503.
TEST(RequestReaderTest, ManyTinyFieldsAreRefusedAndLargeHeadersTakeTheSharedRoom) {
  ServerOptions opts;
  std::atomic<uint64_t> body_bytes{0};
  // The buffer ends with the call, so whatever is checked afterwards must be held by the reader
  // itself.
  auto read = [&](const std::string& raw, RequestReader& reader) {
    ByteBuffer in;
    in.Append(raw.data(), raw.size());
    return reader.Read(in);
  };
  // Fields of a few bytes each: held parsed, they would cost many times the
  // header's size.
  std::string tiny = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (tiny.size() < opts.max_header_bytes - 16) tiny += "a:b\r\n";
  {
    RequestReader reader(opts, body_bytes);
    ASSERT_EQ(read(tiny + "\r\n", reader), RequestReader::Step::kRefused);
    EXPECT_EQ(reader.Refusal()->status, 431);
    // Shows that the reader stops while it is still storing fields, rather than storing them all
    // and counting afterwards.
    EXPECT_LT(reader.request().headers.all().size(), 2000u);
  }
  // A few hundred short fields are no trouble.
  std::string fields = "GET / HTTP/1.1\r\nHost: h\r\n";
  // For 500 fields the fixed allowance of 65536 alone comes to about 131 bytes each, on top of
  // twice their text.
  for (int i = 0; i < 500; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  {
    RequestReader reader(opts, body_bytes);
    EXPECT_EQ(read(fields + "\r\n", reader), RequestReader::Step::kDone);
  }
  EXPECT_EQ(body_bytes.load(), 0u);

  // A large header counts against the room of the requests in progress.
  opts.max_pending_body_bytes = 100 * 1024;
  // About 120,000 bytes, of which the first 65536 are not counted, so one such header takes
  // roughly 54,500. The room of 102,400 holds one of them but not two. The text is split over two
  // fields because a single value may have at most 65533 bytes.
  const std::string large = "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(60000, 'a') +
                            "\r\nX-B: " + std::string(60000, 'b') + "\r\n\r\n";
  {
    RequestReader first(opts, body_bytes);
    ASSERT_EQ(read(large, first), RequestReader::Step::kDone);
    EXPECT_GT(body_bytes.load(), 0u);
    // The first reader must still be alive here, or its charge would be gone and this header would
    // fit.
    RequestReader second(opts, body_bytes);
    ASSERT_EQ(read(large, second), RequestReader::Step::kRefused);
    EXPECT_TRUE(second.no_room());
    EXPECT_EQ(second.Refusal()->body, "503 Service Unavailable: too many request headers in progress");
  }
  EXPECT_EQ(body_bytes.load(), 0u);
}

// Compares whole answers byte for byte, so the order of the fields is fixed too: the handler's own
// fields come first, then Date, Connection and Content-Length. In the overlong cases the handler's
// answer is replaced altogether, and Content-Length is that of the new text, 24 for "414 Request
// URI Too Long".
TEST(WireAnswerTest, Table) {
  const std::string kDate = "Wed, 16 Dec 2026 10:00:00 GMT";
  // get and head keep the default version, for which an open connection needs no Connection field;
  // old is HTTP/1.0, where keeping it open has to be said.
  Request get, head, old;
  get.method = "GET";
  head.method = "HEAD";
  old.method = "GET";
  old.version = 10;
  struct Case {
    const char* name;
    const Request* req;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive;
    std::string want;
    // What keep_alive holds after the call: an overlong field clears it even when true was passed
    // in.
    bool keep_after;
    std::string refused_field = "";
  } cases[] = {
      // clang-format off
      {"body, type sniffed", &get, 200, {}, "hi", true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi", true},
      {"own type kept", &get, 200, {{"Content-Type", "application/json"}}, "{}", true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: 2\r\n\r\n{}", true},
      {"empty body: no type", &get, 200, {}, "", true, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"HEAD: the length, not the body", &head, 200, {{"Content-Type", "text/html"}}, "<p>", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: D\r\nContent-Length: 3\r\n\r\n", true},
      {"204: no body, no length", &get, 204, {}, "dropped", true, "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", true},
      {"304", &get, 304, {}, "", true, "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n", true},
      {"1xx", &get, 103, {}, "", true, "HTTP/1.1 103 Early Hints\r\nDate: D\r\n\r\n", true},
      {"closing", &get, 200, {}, "", false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 kept alive", &old, 200, {}, "", true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
      {"framing fields are the server's", &get, 200,
       {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"Connection", "upgrade"}, {"X-A", "1"}}, "", true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"status without a text", &get, 599, {}, "", true,
       "HTTP/1.1 599 status code 599\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"impossible status", &get, 42, {}, "", true,
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"refusal without a request", nullptr, 400, {{"Content-Type", "text/plain"}}, "no", false,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nDate: D\r\nConnection: close\r\nContent-Length: "
       "2\r\n\r\nno", false},
      {"overlong redirect", &get, 301, {{"Location", std::string(kMaxFieldBytes + 1, 'l')}}, "", true,
       "HTTP/1.1 414 Request URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
       "Connection: close\r\nContent-Length: 24\r\n\r\n414 Request URI Too Long", false, "Location"},
      {"overlong field", &get, 200, {{"X-Long", std::string(kMaxFieldBytes + 1, 'v')}}, "", true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
       "Connection: close\r\nContent-Length: 25\r\n\r\n500 Internal Server Error", false, "X-Long"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since WireAnswer takes the response by non-const reference and may
    // change it.
    Response resp;
    resp.status = c.status;
    for (const auto& [k, v] : c.headers) resp.headers.Add(k, v);
    resp.body = c.body;
    bool keep = c.keep_alive;
    std::string field;
    std::string got = WireAnswer(c.req, resp, &keep, &field);
    // The date is the clock's: only its place and form are checked.
    size_t at = got.find("Date: ");
    // Stops the test here, because the replacement below would throw on a position of npos.
    ASSERT_NE(at, std::string::npos);
    size_t end = got.find("\r\n", at);
    // 6 is the length of "Date: ", so the difference is the length of the value alone.
    EXPECT_EQ(end - at - 6, kDate.size()) << got.substr(at, end - at);
    EXPECT_EQ(got.substr(end - 4, 4), " GMT");
    // The clock's value gives way to a plain D, which lets the table hold fixed strings.
    got.replace(at + 6, end - at - 6, "D");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(keep, c.keep_after);
    EXPECT_EQ(field, c.refused_field);
  }
  // A Date of the handler's own is kept.
  Response resp;
  resp.headers.Set("Date", kDate);
  bool keep = true;
  std::string field;
  // The status was never set, so this also pins the default of 200.
  EXPECT_EQ(WireAnswer(&get, resp, &keep, &field),
            "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n\r\n");
}

// The body repeats the status before its text. A detail follows after a colon and a space; without
// one there is no colon either.
TEST(ErrorAnswerTest, StatusTextAndDetail) {
  Response r = ErrorAnswer(431);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_EQ(ErrorAnswer(400, "missing required Host header").body, "400 Bad Request: missing required Host header");
}

}  // namespace
}  // namespace https::detail
