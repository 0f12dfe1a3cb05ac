/*
 * Runs a real https::Server on loopback and checks what its clients get: answers and their order,
 * deadlines, limits and the use of descriptors. A test takes options built on a certificate set
 * shared by its suite, changes what it is about, starts a server on a port the system picks and
 * talks to it through libcurl, or through a small blocking TLS client where malformed, partial or
 * pipelined bytes are needed. Handlers run on the server's threads and capture the test's locals
 * by reference, so those locals are declared before the server and outlive it. For the descriptor
 * tests a forked child holds silent connections while this process lowers its own limit.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/https/https.h"
#include "testsupport/testsupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Fixture whose directory and certificates are static, so they are made once per suite and not for
// each test. DescriptorCapTest derives from it and uses the same two pointers: its suite runs the
// set-up again and fills them anew after the first suite has deleted what they pointed to.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // a connection the server closed fails its write, not the test
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new testsupport::TempDir("httpstest");
    // The certificates are made below dir_, so the directory comes first here and goes last in the
    // tear-down.
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->file("pki")));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static https::ServerOptions Options() {
    https::ServerOptions o;
    o.host = "";  // all interfaces, as the service listens
    // Port 0 lets the system pick a free one, so tests never fight over a fixed number;
    // server->port() tells which it became.
    o.port = "0";
    o.tls.cert_file = pki_->server_cert;
    o.tls.key_file = pki_->server_key;
    return o;
  }

  // Returns the server even when Start failed: a function that returns a value cannot use ASSERT,
  // so the failure is recorded here and the test goes on. The server lives as long as the caller
  // keeps the pointer.
  std::unique_ptr<https::Server> StartServer(https::ServerOptions o, https::Handler h) {
    auto s = std::make_unique<https::Server>(std::move(o), std::move(h));
    gofmt::error err = s->Start();
    EXPECT_EQ(err, nullptr) << gofmt::ErrorText(err);
    return s;
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
};
testsupport::TempDir* HttpsTest::dir_ = nullptr;
testsupport::TestPki* HttpsTest::pki_ = nullptr;

// ---- a libcurl client ----

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::string headers;
  std::string body;
  long http_version = 0;
  // 0 means the transfer went over a connection the handle already had open.
  long new_connections = 0;
};

// Callback for both the body and the header lines, told apart only by the string in out. It must
// return the full byte count; anything less makes libcurl abort the transfer with a write error.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One easy handle kept over several calls of Do, and with it libcurl's open connections: a second
// Do on the same object can reuse the first one's connection, while a temporary Curl() always
// starts with a new handshake.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  struct Call {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    std::string ca;
    std::string cert, key;
    bool http2 = false;
    // Without this, curl itself resolves "/../" in the URL and the server never sees it.
    bool path_as_is = false;
  };
  // The handle remembers options from call to call, so each one that can differ is set every time,
  // also to its neutral value. A certificate or method left out here would leak from an earlier
  // call into this one.
  CurlAnswer Do(const std::string& url, const Call& c) {
    CurlAnswer a;
    char err[CURL_ERROR_SIZE] = "";
    curl_slist* hl = nullptr;
    for (const auto& h : c.headers) hl = curl_slist_append(hl, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, c.ca.c_str());
    curl_easy_setopt(h_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, c.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, c.path_as_is ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_SSLCERT, c.cert.empty() ? nullptr : c.cert.c_str());
    curl_easy_setopt(h_, CURLOPT_SSLKEY, c.key.empty() ? nullptr : c.key.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, c.method == "HEAD" ? 1L : 0L);
    if (c.method == "HEAD") {
      // Takes away the method name an earlier call left in the handle, which would otherwise be
      // sent in place of HEAD.
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    if (c.method == "POST") {
      // libcurl keeps only the pointer, so c.body has to stay alive until the transfer is over.
      // The size set next lets a body hold NUL bytes.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(c.body.size()));
    } else if (c.method != "HEAD") {
      // Brings the handle back to a request without a body after an earlier POST; the method name
      // set next is what is sent.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &a.headers);
    a.code = curl_easy_perform(h_);
    // libcurl writes to err only when something goes wrong; the buffer starts out empty, so a
    // transfer that succeeds gives an empty text.
    a.error = err;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &a.http_version);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &a.new_connections);
    // The list is not copied by libcurl, so it can be freed only after the transfer.
    curl_slist_free_all(hl);
    return a;
  }

 private:
  CURL* h_;
};

// ---- a raw TLS client for what curl will not send ----

sockaddr_in Loopback(int port) {
  // Address and port go in network byte order. Nothing here touches the heap, which SilentDialler
  // relies on when it calls this in a forked child.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// Connects and shakes hands in its constructor, then sends exactly the bytes it is given.
// Everything blocks. Without a TLS session, Send does nothing and the readers return an empty
// string, so tests check handshake_ok() where a later failure would be hard to read.
class RawClient {
 public:
  RawClient(int port, const std::string& ca) {
    // A set-up that fails (no descriptor left for the CA file, say) fails
    // the test and leaves a client whose handshake did not succeed.
    std::string err;
    auto pool = tls::CertPool::FromFile(ca, &err);
    if (!pool) {
      ADD_FAILURE() << "the client cannot read its CA file: " << err;
      return;
    }
    tls::ClientConfig cc;
    cc.roots = &*pool;
    cc.server_name = "localhost";
    ctx_ = tls::NewClientContext(cc, &err);
    if (!ctx_) {
      ADD_FAILURE() << "the client has no TLS context: " << err;
      return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "the client has no socket: " << std::strerror(errno);
      return;
    }
    timeval tv{20, 0};  // a hung server fails the test instead of hanging it
    // Set before the connection is made, so it bounds the reads of the handshake as well as the
    // later ones.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in a = Loopback(port);
    // The result need not be looked at: on a socket that did not connect, SSL_connect fails and
    // handshake_ok_ stays false.
    connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ssl_ = tls::NewClientSsl(ctx_.get());
    SSL_set_fd(ssl_.get(), fd_);
    handshake_ok_ = SSL_connect(ssl_.get()) == 1;
  }
  ~RawClient() {
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here. No TLS close alert
    // goes out first: the server just sees the socket end.
    if (fd_ >= 0) close(fd_);
  }
  bool handshake_ok() const { return handshake_ok_; }
  void Send(std::string_view data) {
    // The result is left aside, since the server may rightly have closed already; tests judge by
    // what they read afterwards.
    if (ssl_) SSL_write(ssl_.get(), data.data(), int(data.size()));
  }
  // Everything until the server closes; *closed tells whether it did (rather
  // than the receive time-out ending the wait).
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    if (closed) *closed = true;
    while (ssl_) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      int e = SSL_get_error(ssl_.get(), n);
      if (closed) *closed = !(e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
    return out;
  }
  // Reads until text appears (or the connection ends).
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    // Looks through all that has come so far each time, so text split over two TLS records is
    // still found. Bytes that came behind it in the same read are returned too, and the next call
    // does not see them again.
    while (ssl_ && out.find(text) == std::string::npos) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  tls::SslCtxPtr ctx_;
  tls::SslPtr ssl_;
  int fd_ = -1;
  bool handshake_ok_ = false;
};

std::string Url(int port, const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

// ---- tests ----

TEST_F(HttpsTest, RequestAndAnswerOverTls) {
  https::Request seen;
  auto server = StartServer(Options(), [&](const https::Request& r, https::Response& w) {
    // Runs on a server thread. The test looks at seen only after the answer has come back, when
    // this assignment is long done.
    seen = r;
    w.status = 201;
    w.headers.Set("X-Reply", "yes");
    w.body = "answer to " + r.body;
  });
  Curl curl;
  Curl::Call c;
  c.ca = pki_->ca_cert;
  c.method = "POST";
  c.body = "hello";
  // The same name in two spellings: lookup must ignore case, Get must give the first value and
  // Values both in the order sent.
  c.headers = {"x-test: One", "X-Test: Two", "Content-Type: application/json"};
  // One target for all the derived fields. raw_path is the part before '?' as sent,
  // "/a%20b/c%2Fd"; path is the same decoded, "/a b/c/d", where the escaped slash can no longer be
  // told from a real one; query is the part after '?', still encoded, so its '+' stays.
  auto a = curl.Do(Url(server->port(), "/a%20b/c%2Fd?x=1&y=two+words"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_EQ(a.status, 201);
  EXPECT_THAT(a.headers, HasSubstr("X-Reply: yes"));
  EXPECT_THAT(a.headers, HasSubstr("Content-Type: text/plain; charset=utf-8"));  // sniffed
  EXPECT_EQ(a.body, "answer to hello");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c%2Fd?x=1&y=two+words");
  EXPECT_EQ(seen.raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.query, "x=1&y=two+words");
  // The version is major times ten plus minor, so 11 for HTTP/1.1 and 10 for HTTP/1.0.
  EXPECT_EQ(seen.version, 11);
  EXPECT_EQ(seen.headers.Get("X-TEST"), "One");
  EXPECT_EQ(seen.headers.Values("x-test"), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(seen.host, "localhost:" + std::to_string(server->port()));
  EXPECT_THAT(seen.remote_addr, StartsWith("127.0.0.1:"));
  EXPECT_EQ(seen.peer_certificate, nullptr);

  // The next request reuses the connection; HTTP/2 is not given when offered.
  c = Curl::Call{};
  c.ca = pki_->ca_cert;
  c.http2 = true;
  a = curl.Do(Url(server->port(), "/second"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_EQ(a.new_connections, 0);
  EXPECT_EQ(a.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(seen.path, "/second");
  EXPECT_EQ(seen.body, "");

  // HEAD: the length of the body, but no body.
  c.http2 = false;
  c.method = "HEAD";
  a = curl.Do(Url(server->port(), "/h"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  // The handler answers "answer to " plus an empty request body, which is 10 bytes.
  EXPECT_THAT(a.headers, HasSubstr("Content-Length: 10"));
  EXPECT_EQ(a.body, "");

  // A client that does not trust the test CA refuses the server.
  c.method = "GET";
  c.ca = pki_->other_ca_cert;
  // A different CA file keeps libcurl from reusing the open connection, so a new handshake takes
  // place and fails.
  a = curl.Do(Url(server->port(), "/"), c);
  EXPECT_EQ(a.code, CURLE_PEER_FAILED_VERIFICATION) << a.error;
}

TEST_F(HttpsTest, VerifiedClientCertificateReachesTheHandler) {
  auto pool = tls::CertPool::FromFile(pki_->ca_cert);
  auto o = Options();
  // Only a pointer is handed over, so pool is declared before the server and outlives it.
  o.tls.client_cas = &*pool;
  o.tls.client_auth = tls::ClientAuth::VerifyIfGiven;
  // Shows up in the comparison if the handler never ran.
  std::string subject = "unset";
  auto server = StartServer(o, [&](const https::Request& r, https::Response&) {
    subject = r.peer_certificate ? tls::SubjectText(r.peer_certificate.get()) : "none";
  });
  Curl::Call c;
  c.ca = pki_->ca_cert;
  // A new Curl for each request, since the client certificate is given in the handshake and a
  // reused connection would have none.
  auto a = Curl().Do(Url(server->port(), "/"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_EQ(subject, "none");
  c.cert = pki_->client_cert;
  c.key = pki_->client_key;
  a = Curl().Do(Url(server->port(), "/"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_THAT(subject, HasSubstr("CN=zortest-client"));
}

TEST_F(HttpsTest, DeadlinesCloseSlowClients) {
  int calls = 0;
  struct Case {
    const char* name;
    // Zero means the time-out is not set. Each row has one of 300 ms that should end the
    // connection; those of 30 seconds lie beyond the 20 seconds the client waits for bytes.
    std::chrono::milliseconds header, read, idle;
    std::string send;
    std::string want_answer;  // prefix of what comes back before the close
  } cases[] = {
      {"header never completes",
       std::chrono::milliseconds(300),
       std::chrono::seconds(30),
       {},
       "GET / HTTP/1.1\r\nHost: x\r\n",
       ""},
      {"no header time-out: the read time-out applies",
       {},
       std::chrono::milliseconds(300),
       {},
       "GET / HTTP/1.1\r\nHost: x\r\n",
       ""},
      {"body never completes",
       std::chrono::seconds(30),
       std::chrono::milliseconds(300),
       {},
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
       ""},
      {"idle kept-alive connection", std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::milliseconds(300),
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    o.header_timeout = c.header;
    o.read_timeout = c.read;
    o.idle_timeout = c.idle;
    auto server = StartServer(o, [&](const https::Request&, https::Response&) { ++calls; });
    RawClient client(server->port(), pki_->ca_cert);
    ASSERT_TRUE(client.handshake_ok()) << c.name;
    client.Send(c.send);
    bool closed = false;
    std::string got = client.ReadAll(&closed);
    EXPECT_TRUE(closed) << c.name;
    if (c.want_answer.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_THAT(got, StartsWith(c.want_answer)) << c.name;
    }
  }
  // Of the four rows only the last sends a complete request; a header or body cut short must never
  // reach the handler.
  EXPECT_EQ(calls, 1);
}

// Requests that run_inline picks are answered on the I/O thread: in order
// with the others of their connection, and while every handler thread is
// taken.
TEST_F(HttpsTest, InlineRequestsKeepTheirOrderAndNeedNoHandlerThread) {
  auto o = Options();
  // A single handler thread, so that one request for /block takes up all there is.
  o.max_handler_threads = 1;
  o.run_inline = [](const https::Request& r) { return r.path == "/static"; };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = StartServer(o, [&](const https::Request& r, https::Response& w) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    } else if (r.path == "/slow") {
      // Long enough that an inline request pipelined behind it would overtake it if the order were
      // not kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The semicolon marks the end of the body, which lets the client cut answers apart without
    // reading Content-Length.
    w.body = r.path + "?" + r.query + ";";
  });

  // Pipelined, mixing both kinds: the answers come in request order.
  {
    RawClient client(server->port(), pki_->ca_cert);
    ASSERT_TRUE(client.handshake_ok());
    std::string pipeline;
    const char* targets[] = {"/slow?1", "/static?2", "/static?3", "/slow?4", "/static?5"};
    for (const char* t : targets) pipeline += std::string("GET ") + t + " HTTP/1.1\r\nHost: x\r\n\r\n";
    client.Send(pipeline);
    std::string got = client.ReadUntil("/static?5;");
    std::string bodies;
    // Takes each body from the blank line to its semicolon. With the blank line at 100, "/slow?1;"
    // starts at 104 and its ';' is at 111, so the length is 111 + 1 - 100 - 4 = 8. Stepping on by
    // 4 passes the blank line just used.
    for (size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
      size_t end = got.find(';', at);
      if (end != std::string::npos) bodies += got.substr(at + 4, end + 1 - at - 4);
    }
    EXPECT_EQ(bodies, "/slow?1;/static?2;/static?3;/slow?4;/static?5;");
  }

  // The only handler thread waits; the inline request is answered meanwhile.
  RawClient blocked(server->port(), pki_->ca_cert);
  ASSERT_TRUE(blocked.handshake_ok());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient other(server->port(), pki_->ca_cert);
  ASSERT_TRUE(other.handshake_ok());
  other.Send("GET /static?x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(other.ReadUntil("/static?x;"), HasSubstr("/static?x;"));
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot fall between the handler's check of release and
    // its going to sleep, where the notification would be lost.
    release = true;
  }
  cv.notify_all();
  EXPECT_THAT(blocked.ReadUntil("/block?;"), HasSubstr("/block?;"));
}

TEST_F(HttpsTest, AHeldAnswerHoldsNoThreadAndKeepsItsConnection) {
  // One loop, one handler thread, and the answer on either held.
  auto o = Options();
  o.io_threads = 1;
  o.max_handler_threads = 1;
  // Puts /inline and /quick on the loop's thread and leaves /pool to the handler thread, so the
  // two rounds below hold an answer made on either.
  o.run_inline = [](const https::Request& r) { return r.path != "/pool"; };
  constexpr auto kHold = std::chrono::milliseconds(400);
  auto server = StartServer(o, [&](const https::Request& r, https::Response& w) {
    // Only asks for the delay and returns. If the hold blocked the one loop, /quick could not be
    // answered before the 400 ms are over.
    if (r.path != "/quick") w.hold = kHold;
    w.body = r.path + ";";
  });
  for (const char* held : {"/inline", "/pool"}) {
    SCOPED_TRACE(held);
    RawClient waiting(server->port(), pki_->ca_cert), other(server->port(), pki_->ca_cert);
    ASSERT_TRUE(waiting.handshake_ok());
    ASSERT_TRUE(other.handshake_ok());
    // Taken before the request is sent, so the held answer cannot seem to come too early.
    const auto t0 = std::chrono::steady_clock::now();
    waiting.Send(std::string("GET ") + held + " HTTP/1.1\r\nHost: x\r\n\r\n");
    other.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    // The loop serves others meanwhile.
    EXPECT_THAT(other.ReadUntil("/quick;"), HasSubstr("/quick;"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kHold);
    EXPECT_THAT(waiting.ReadUntil(std::string(held) + ";"), HasSubstr(std::string(held) + ";"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kHold);
    // The connection goes on after its held answer.
    waiting.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(waiting.ReadUntil("/quick;"), HasSubstr("/quick;"));
  }
}

// An inline handler that waits (a hung stat, say) holds the other
// connections of its loop only briefly: a new thread takes the loop over, and
// the waiting handler's answer still comes, on a connection that goes on.
TEST_F(HttpsTest, AnInlineHandlerThatWaitsHoldsItsLoopOnlyBriefly) {
  auto o = Options();
  o.io_threads = 1;  // every connection on the same loop
  o.run_inline = [](const https::Request&) { return true; };
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, release = false;
  auto server = StartServer(o, [&](const https::Request& r, https::Response& w) {
    if (r.path == "/hang") {
      std::unique_lock lock(mu);
      waiting = true;
      cv.notify_all();
      // An ASSERT that ends the test early leaves release unset; the five seconds let the handler
      // return all the same, so the server can be torn down.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    }
    w.body = r.path + ";";
  });
  RawClient other(server->port(), pki_->ca_cert);
  RawClient hung(server->port(), pki_->ca_cert);
  // Both handshakes are finished before the hang, so only requests, and no handshake, meet the
  // held loop.
  ASSERT_TRUE(other.handshake_ok() && hung.handshake_ok());
  hung.Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(mu);
    // Waits until the handler is really inside its wait; otherwise some of the requests measured
    // below could be answered before the loop is held at all.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }

  // Requests one after the other for a second and a half, while the handler waits.
  std::vector<double> ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    other.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(other.ReadUntil("/quick;"), HasSubstr("/quick;"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::sort(ms.begin(), ms.end());
  // ms is sorted and never empty, as the loop above runs at least once. Of 1000 samples this is
  // index 990, so the nine slowest are let off, among them a request that came while the loop was
  // still held. Up to 100 samples it is the slowest one itself.
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  EXPECT_LT(p99, 50.0) << ms.size() << " requests while the handler waited, the slowest " << ms.back() << " ms";
  // Guards against judging by a few samples: a loop held for the whole time would let hardly one
  // request through.
  EXPECT_GE(ms.size(), 20u);

  EXPECT_THAT(hung.ReadUntil("/hang;"), HasSubstr("/hang;"));
  hung.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(hung.ReadUntil("/after;"), HasSubstr("/after;"));
}

TEST_F(HttpsTest, LongHandlerStillGetsItsAnswerOut) {
  auto o = Options();
  o.header_timeout = std::chrono::milliseconds(100);
  o.read_timeout = std::chrono::milliseconds(200);
  o.write_timeout = std::chrono::milliseconds(200);
  auto server = StartServer(o, [](const https::Request&, https::Response& w) {
    // Six times the longest deadline set above, so the answer gets out only if the handler's time
    // counts against none of them and the write deadline starts after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    w.body = std::string(100000, 'x');
  });
  Curl::Call c;
  c.ca = pki_->ca_cert;
  auto a = Curl().Do(Url(server->port(), "/slow"), c);
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 100000u);
}

TEST_F(HttpsTest, MalformedAndOldRequestsAreAnsweredWithoutHarm) {
  auto o = Options();
  // Small limits that the rows below clearly pass: a header of 4000 bytes against 2048, a body of
  // 1000 against 100.
  o.max_header_bytes = 2048;
  o.max_body_bytes = 100;
  std::vector<std::string> errors;
  std::mutex mu;
  // Called from server threads, hence the mutex around errors, which the test also takes when it
  // reads them.
  o.error_log = [&](const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    errors.push_back(e);
  };
  auto server = StartServer(o, [](const https::Request& r, https::Response& w) {
    // The exception must become a 500 for this client and a line in the log that holds "boom".
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.body = "v" + std::to_string(r.version) + " " + r.path;
  });
  struct Case {
    const char* name;
    std::string send;
    std::string want;  // the answer starts with this
    std::string body;  // and holds this
  } cases[] = {
      {"HTTP/1.0 gets a 1.1 answer and a close", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "v10 /old"},
      {"garbage", "\x01\x02 hello there\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n", ""},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "missing required Host header"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"absolute target", "GET https://x/abs?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "v11 /abs"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n", ""},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n", ""},
  };
  // A new connection per row, because each of these requests ends its connection: the refused ones
  // and the throwing handler by the server's choice, HTTP/1.0 by its default, and the absolute
  // target because it asks for it. ReadAll therefore returns without waiting for a time-out.
  for (const auto& c : cases) {
    RawClient client(server->port(), pki_->ca_cert);
    ASSERT_TRUE(client.handshake_ok()) << c.name;
    client.Send(c.send);
    bool closed = false;
    std::string got = client.ReadAll(&closed);
    EXPECT_THAT(got, StartsWith(c.want)) << c.name;
    EXPECT_THAT(got, HasSubstr(c.body)) << c.name;
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
  // Plain HTTP on the TLS port fails the handshake only.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(server->port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(write(fd, plain.data(), plain.size()), 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // Waits for the server to end the connection; what it sends before that does not matter.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  // The server still serves, also a pipelined pair on one connection.
  RawClient client(server->port(), pki_->ca_cert);
  // Both requests go out in one write, so the second is already there while the first is answered.
  // It asks for the close that ends ReadAll.
  client.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = client.ReadAll();
  EXPECT_THAT(got, HasSubstr("v11 /p1"));
  EXPECT_THAT(got, HasSubstr("v11 /p2"));
  // The server is still running and may log at any time.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(testing::PrintToString(errors), HasSubstr("TLS handshake error"));
  EXPECT_THAT(testing::PrintToString(errors), HasSubstr("boom"));
}

TEST_F(HttpsTest, ExpectContinueIsHonoured) {
  auto server = StartServer(Options(), [](const https::Request& r, https::Response& w) { w.body = r.body; });
  RawClient client(server->port(), pki_->ca_cert);
  // The body is held back until the interim answer has come. A server that kept silent and waited
  // for the body would leave the client stuck until its receive time-out.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_THAT(client.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n"));
  client.Send("data");
  EXPECT_THAT(client.ReadUntil("data"), HasSubstr("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpsTest, StartReportsWhyItCannotListen) {
  auto o = Options();
  o.port = "notaport";
  // Start fails before any request could come, so no handler is needed.
  EXPECT_THAT(gofmt::ErrorText(https::Server(o, nullptr).Start()), HasSubstr("unknown port"));
  // A number, but above 65535, the highest port there is.
  o.port = "70000";
  EXPECT_THAT(gofmt::ErrorText(https::Server(o, nullptr).Start()), HasSubstr("invalid port"));
  // Stays alive over the next check, so its port is really taken when the second server asks for
  // it.
  auto first = StartServer(Options(), [](const https::Request&, https::Response&) {});
  o.port = std::to_string(first->port());
  EXPECT_THAT(gofmt::ErrorText(https::Server(o, nullptr).Start()), HasSubstr("in use"));
  // Fresh options bring back port 0; with the taken port still set, the test could fail for that
  // instead of for the key that does not belong to the certificate.
  o = Options();
  o.tls.key_file = pki_->other_server_key;
  EXPECT_THAT(gofmt::ErrorText(https::Server(o, nullptr).Start()), HasSubstr("tls: private key"));
}

TEST_F(HttpsTest, StopClosesOpenConnections) {
  auto server = StartServer(Options(), [](const https::Request&, https::Response&) {});
  RawClient idle(server->port(), pki_->ca_cert);
  ASSERT_TRUE(idle.handshake_ok());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler leaves the body empty, so the blank line ends the whole answer and the connection
  // is waiting for its next request when Stop is called.
  EXPECT_THAT(idle.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  server->Stop();
  bool closed = false;
  idle.ReadAll(&closed);
  EXPECT_TRUE(closed);
}

// ---- static files over the connection ----

TEST_F(HttpsTest, StaticFilesOverHttpsCannotLeaveTheRoot) {
  testsupport::TempDir d("staticweb");
  fs::create_directories(d.file("root"));
  testsupport::WriteFile(d.file("root/index.html"), "<html>app</html>");
  // Lies beside the root, one level up, where a single ".." would reach it.
  testsupport::WriteFile(d.file("secret.txt"), "secret");
  std::string root = d.file("root");
  auto server = StartServer(Options(), [&](const https::Request& r, https::Response& w) {
    https::ServeFile(r, w, https::ResolveInRoot(root, r.path));
  });
  Curl curl;
  Curl::Call c;
  c.ca = pki_->ca_cert;
  c.path_as_is = true;
  // The plain form, escaped dots and an escaped slash. The last two turn into "../" only when the
  // path is decoded, so the check has to work on the decoded r.path.
  for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    auto a = curl.Do(Url(server->port(), p), c);
    ASSERT_EQ(a.code, CURLE_OK) << a.error;
    EXPECT_EQ(a.status, 404) << p;
    // Also fails if the 404 page repeats the path it was asked for.
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("secret"))) << p;
  }
  // The control: a file inside the root is served, so the 404s above do not come from a root that
  // serves nothing.
  auto a = curl.Do(Url(server->port(), "/index.html"), c);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<html>app</html>");
  EXPECT_THAT(a.headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
}

}  // namespace

namespace {

// How many descriptors of this process are open on path.
int OpenOn(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Compares link targets, so path must be absolute and free of links itself. A descriptor
    // closed during the walk gives an error and an empty target, which does not count.
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(HttpsTest, AStalledDownloadGivesUpItsFileAndMakesRoomAtTheCap) {
  const std::string path = dir_->file("stall.bin");
  testsupport::WriteFile(path, std::string(size_t(32) << 20, 'z'));  // more than the sockets hold
  auto o = Options();
  // As many as the stalled clients below, so the fourth client gets in only if one of them gives
  // way.
  o.max_connections = 3;
  o.idle_timeout = std::chrono::milliseconds(500);
  // Far longer than the test waits, so files released within 10 seconds are released by the idle
  // time and not by this deadline.
  o.write_timeout = std::chrono::seconds(60);
  auto server = StartServer(o, [&](const https::Request& req, https::Response& resp) {
    if (req.path != "/file") return;
    // Opened anew for each request, so every running download shows as one descriptor in OpenOn.
    // The shared FdCloser holds it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    resp.file = https::FileBody{std::make_shared<safefile::FdCloser>(fd), 0, uint64_t(32) << 20};
  });
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server->port(), pki_->ca_cert));
    ASSERT_TRUE(stalled.back()->handshake_ok());
    stalled.back()->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads about as far as the end of the header and then nothing more. The clients stay open in
    // the vector, so the socket buffers fill up and the server is stuck in the middle of the file.
    ASSERT_THAT(stalled.back()->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(OpenOn(path), 3);
  // After the idle time without a byte taken, the files go.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (OpenOn(path) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(OpenOn(path), 0);
  // At the cap, a stalled download makes room for a new client.
  auto t0 = std::chrono::steady_clock::now();
  RawClient next(server->port(), pki_->ca_cert);
  ASSERT_TRUE(next.handshake_ok());
  next.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(next.ReadAll(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Well below the 60 seconds of the write time-out, which therefore cannot be what made the room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Holds n connections to port that never send a byte, dialling again
// whenever the server closes one, from a process of its own: its
// descriptors are not this process's. Ends with the object.
class SilentDialler {
 public:
  // Fixed at compile time so that the child's poll set can lie on its stack.
  static constexpr int kMax = 1000;
  // The child goes into Run and never comes back to the test's code.
  SilentDialler(int port, int n) : pid_(fork()) {
    if (pid_ == 0) Run(port, std::min(n, kMax));
  }
  ~SilentDialler() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  SilentDialler(const SilentDialler&) = delete;
  SilentDialler& operator=(const SilentDialler&) = delete;

 private:
  // Only system calls after the fork: the parent's other threads may hold
  // the heap's locks.
  static int Dial(int port) {
    // Non-blocking, so connect returns at once even while the connection is not yet made, and one
    // slow dial does not hold up the others. A dial that fails shows up later as an event in poll.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // poll passes over negative descriptors, so a slot without a socket just stays empty.
    if (fd < 0) return -1;
    const sockaddr_in a = Loopback(port);
    connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  }
  [[noreturn]] static void Run(int port, int n) {
    // The child ends with the test even if that crashes and the destructor never runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The child inherits the lowered soft limit of DescriptorLimit, and the parent's open
    // descriptors too; only the soft limit was changed, so it can raise its own back to the hard
    // one.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    pollfd fds[kMax];
    for (int i = 0; i < n; ++i) fds[i] = {Dial(port), POLLIN, 0};
    for (;;) {
      if (poll(fds, nfds_t(n), 1000) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        // A silent open connection reports nothing; an event here means the server closed it or
        // sent something, or the dial failed. The slot is then closed and dialled again, so the
        // pressure on the server does not let up.
        if (fds[i].revents == 0) continue;
        close(fds[i].fd);
        fds[i] = {Dial(port), POLLIN, 0};
      }
    }
  }
  pid_t pid_;
};

// Sets the soft descriptor limit of this process, and puts it back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before_);
    rlimit rl = before_;
    // setrlimit refuses a soft limit above the hard one.
    rl.rlim_cur = std::min(soft, before_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit before_{};
};

size_t OpenDescriptors() {
  size_t n = 0;
  // Counts the descriptor of this walk as well. Both measurements include it, so it drops out of
  // their difference.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The server's loop count, which decides how many descriptors it holds
// beside its connections (each loop's reactor); tried beyond this machine's
// cores too.
class DescriptorCapTest : public HttpsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DescriptorCapTest, ClientsOnEveryDescriptorLeaveSomeToTheProcess) {
  // Silent clients, far more than the descriptors: the connections may take
  // only so many that the handlers (and anything else in the process) still
  // get a descriptor when they want one, however many loops the server runs.
  const std::string page = dir_->file("fd-page.txt");
  testsupport::WriteFile(page, "the page");
  https::ServerOptions o = Options();
  o.io_threads = GetParam();
  // What the server itself holds once started, as a control: the limit
  // leaves it that and 100 more.
  const size_t open_now = OpenDescriptors();
  size_t own = 0;
  {
    // Started and stopped again only to be measured. It has the same options as the real server,
    // since the loop count changes what a server holds.
    auto control = StartServer(o, [](const https::Request&, https::Response&) {});
    own = OpenDescriptors() - open_now;
  }
  // With 10 descriptors open and 20 for the server itself, the limit is 130. It is set before the
  // real server is made, so that one starts under it, and it is lifted only after that server is
  // gone.
  DescriptorLimit limit(rlim_t(open_now + own + 100));
  auto server = StartServer(o, [&](const https::Request&, https::Response& resp) {
    int fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      resp.status = 500;
      // Puts the reason into the answer, so a failing test shows that the descriptors ran out.
      resp.body = std::string("cannot open the page: ") + std::strerror(errno);
      return;
    }
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read gives -1, which becomes an empty body.
    resp.body.assign(buf, size_t(std::max<ssize_t>(n, 0)));
  });
  // 400 against the 100 spare descriptors. Declared after the server, so the child is killed
  // before the server goes away.
  SilentDialler silent(server->port(), 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int refused = 0;
  // 20 tries spread over half a second, during which closed clients keep dialling again, so a
  // moment without a free descriptor is likely to be seen. Each one is closed at once, so one
  // spare is enough.
  for (int i = 0; i < 20; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++refused;
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(refused, 0) << "of 20 opens while the clients hold every connection";
  // A new client is let in at the cap, and its handler gets its file. Until
  // its request has come it is as silent as the others, and may be closed
  // to make room: a few tries.
  std::string answer;
  for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
    RawClient next(server->port(), pki_->ca_cert);
    if (!next.handshake_ok()) continue;
    next.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answer = next.ReadAll();
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("the page"));
}

// The name generator gives names such as 2Loops, as GoogleTest allows only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Loops, DescriptorCapTest, ::testing::Values(2, 8, 16, 64),
                         [](const auto& info) { return std::to_string(info.param) + "Loops"; });

}  // namespace
