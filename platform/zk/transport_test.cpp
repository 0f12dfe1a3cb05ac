/*
 * Exercises Transport over real sockets and TLS, against the shared ZooKeeper server, a closed
 * port, a listener that never answers and a scripted TLS peer. Client ties a Transport to the
 * descriptor and flag that can interrupt its waits; its Open connects and then handshakes, which
 * has to come before frames are exchanged. Frames are then read in two ways, by the blocking
 * SyncReadFrame or by the steps WaitFd, RecvSome, ReadApp, TakeFrame and Consume. ScriptedPeer
 * runs on a thread of its own and decides how the stream is cut into records and where it ends.
 */
#include "platform/zk/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/zk/jute.h"
#include "platform/zk/session.h"
#include "testsupport/zookeeper_server.h"

namespace zk::detail {
namespace {

using namespace std::chrono_literals;
using Clock = Transport::Clock;
using testsupport::ZooKeeperServer;

ZooKeeperServer& Zk() { return ZooKeeperServer::Shared(); }

// port is in host byte order; 0 lets the kernel pick a free one, which ScriptedPeer reads back
// with getsockname.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client context of the test PKI that trusts ca_file.
tls::SslCtxPtr ClientContext(const std::string& ca_file) {
  std::string name = "127.0.0.1", err;
  // The address serves as host, as ip and as the name checked in the certificate. A failure is
  // reported here and comes back as null.
  tls::SslCtxPtr ctx =
      zk::TlsFromFiles(ca_file, Zk().client_cert(), Zk().client_key())(DialTarget{name, name, 0}, &name, &err);
  EXPECT_TRUE(ctx) << err;
  return ctx;
}

// A transport with its own wake-up descriptor and stop flag.
struct Client {
  Client() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), net(wake, [this] { return stopping.load(); }) {}
  ~Client() {
    // The transport was given wake, so it is closed while that number still names the eventfd;
    // after close the kernel may hand the number out again.
    net.Close();
    close(wake);
  }
  void Wake() const {
    // An eventfd takes exactly eight bytes per write and adds them to its counter, which keeps the
    // descriptor readable until someone reads it.
    uint64_t one = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof one), write(wake, &one, sizeof one));
  }
  // TCP and TLS to 127.0.0.1:port.
  bool Open(int port, const std::string& ca_file, Clock::time_point deadline, std::string* err) {
    sockaddr_in a = Loopback(port);
    tls::SslCtxPtr ctx = ClientContext(ca_file);
    // The chain stops at the first failure, so nothing is dialled without a context. The deadline
    // bounds the handshake alone; the TCP connect has its own 1000 ms.
    return ctx && net.ConnectTcp(reinterpret_cast<const sockaddr*>(&a), sizeof a, 1000ms, err) &&
           net.Handshake(ctx.get(), "127.0.0.1", deadline, err);
  }

  // Members are initialised in this order: net comes last because its constructor receives wake
  // and a callback that reads stopping.
  int wake;
  std::atomic<bool> stopping{false};
  Transport net;
};

std::string Frame(std::string_view body) {
  jute::Writer w;
  w.Raw(body);
  return w.Frame();
}

// A TLS server on 127.0.0.1 for one connection, with the test PKI's server
// certificate: after the handshake it writes each chunk as a TLS record of its
// own, then ends the stream (without a close_notify, as a server that goes
// away does) and waits for the client to close.
class ScriptedPeer {
 public:
  // The socket listens before the constructor returns, so port() is valid at once and a client may
  // connect before the thread reaches accept; the kernel queues it.
  explicit ScriptedPeer(std::vector<std::string> chunks) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("scripted peer: cannot listen");
    port_ = ntohs(a.sin_port);
    tls::ServerConfig sc;
    sc.cert_file = Zk().pki().server_cert;
    sc.key_file = Zk().pki().server_key;
    std::string err;
    ctx_ = tls::NewServerContext(sc, &err);
    if (!ctx_) throw std::runtime_error("scripted peer: " + err);
    // Started last, since Serve uses fd_ and ctx_. The closure owns the chunks, so the caller's
    // vector need not outlive the constructor.
    thread_ = std::thread([this, chunks = std::move(chunks)] { Serve(chunks); });
  }
  ~ScriptedPeer() {
    // Serve still uses fd_, so the thread has to end before the descriptor is closed. The join
    // waits until the client has closed or a 30 s limit has run out.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(const std::vector<std::string>& chunks) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;  // no client came
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval limit{30, 0};
    // Bounds each blocking socket call inside the TLS functions and the final read, so a stuck
    // client cannot hold up the join for ever.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      for (const std::string& chunk : chunks)
        if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
    }
    // Sends the TCP end of stream but leaves the receiving side open for the loop below.
    shutdown(c, SHUT_WR);
    char buf[4096];
    // Closing a socket with unread input makes the kernel send a reset, which could cost the
    // client records it has not read yet. So input is drained until the client closes or the
    // receive limit passes.
    while (read(c, buf, sizeof buf) > 0) {
    }
    SSL_free(ssl);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  tls::SslCtxPtr ctx_;
  std::thread thread_;
};

// The session's first exchange, then a ping by the serving loop's steps,
// with the real server.
TEST(ZkTransport, CarriesASessionSetUpAndAPingWithTheServer) {
  Client c;
  std::string err;
  ASSERT_TRUE(c.Open(Zk().port(), Zk().ca_file(), Clock::now() + 20s, &err)) << err;
  EXPECT_TRUE(c.net.open());

  Session session(nullptr);
  std::string answer;
  ASSERT_TRUE(c.net.SyncWrite(session.ConnectFrame(0, 1000ms), Clock::now() + 20s, &err)) << err;
  ASSERT_TRUE(c.net.SyncReadFrame(&answer, Clock::now() + 20s, &err)) << err;
  Grant grant;
  ASSERT_EQ(Session::Setup::kNew, session.TakeGrant(answer, 0, &grant));
  EXPECT_GT(grant.timeout_ms, 0);
  EXPECT_NE(0, grant.session_id);

  // The time read after this call is the baseline that last_send and last_recv are compared with
  // below.
  c.net.MarkActive();
  const Clock::time_point active = c.net.last_send();
  c.net.Queue(PingFrame());
  EXPECT_FALSE(c.net.nothing_to_send());
  const auto deadline = Clock::now() + 20s;
  // A queued frame is first encrypted, then sent as far as the socket accepts it. POLLOUT is
  // awaited just when encrypted bytes are left over, as a small ping normally goes out in one
  // pass.
  while (!c.net.nothing_to_send()) {
    ASSERT_TRUE(c.net.EncryptApp(&err)) << err;
    ASSERT_TRUE(c.net.SendSome(&err)) << err;
    if (c.net.net_pending()) {
      ASSERT_TRUE(c.net.WaitFd(POLLOUT, deadline, &err)) << err;
    }
  }
  EXPECT_GE(c.net.last_send(), active);

  std::string frame;
  bool got = false;
  // One receive may bring less than a whole record or frame, so the steps repeat until TakeFrame
  // succeeds. pos moves past the frames taken, and Consume then drops that much of the buffer.
  while (!got) {
    ASSERT_TRUE(c.net.WaitFd(POLLIN, deadline, &err)) << err;
    ASSERT_TRUE(c.net.RecvSome(&err)) << err;
    ASSERT_TRUE(c.net.ReadApp(&err)) << err;
    size_t pos = 0;
    bool bad = false;
    got = c.net.TakeFrame(&pos, &frame, &bad);
    ASSERT_FALSE(bad);
    c.net.Consume(pos);
    ASSERT_FALSE(c.net.peer_eof());
  }
  jute::Reader r(frame);
  // A reply starts with the xid of its request, which for a ping is a reserved value.
  EXPECT_EQ(kXidPing, r.Int());
  EXPECT_GE(c.net.last_recv(), active);

  c.net.Close();
  EXPECT_FALSE(c.net.open());
  EXPECT_EQ(-1, c.net.fd());
}

// Where a dial stops, and the text that says so.
TEST(ZkTransport, DialFailuresSayWhereTheyStopped) {
  testsupport::SilentListener silent;
  std::string err;

  {
    SCOPED_TRACE("nobody listens");
    Client c;
    sockaddr_in a = Loopback(testsupport::FreePort());
    EXPECT_FALSE(c.net.ConnectTcp(reinterpret_cast<const sockaddr*>(&a), sizeof a, 1000ms, &err));
    EXPECT_EQ("connect: Connection refused", err);
  }
  {
    SCOPED_TRACE("a server of another CA");
    Client c;
    EXPECT_FALSE(c.Open(Zk().port(), Zk().pki().other_ca_cert, Clock::now() + 20s, &err));
    // Position 0 means the text starts with this prefix: the TCP connect worked and the handshake
    // failed. The reason is OpenSSL's wording, so it is looked for anywhere in the text.
    EXPECT_EQ(0u, err.find("TLS handshake: ")) << err;
    EXPECT_NE(std::string::npos, err.find("certificate verify failed")) << err;
  }
  // The wake-up comes once the TCP connection is up, while the handshake waits.
  auto handshake = [&](Client& c, Clock::time_point deadline) {
    sockaddr_in a = Loopback(silent.port());
    tls::SslCtxPtr ctx = ClientContext(Zk().ca_file());
    // This must succeed in the last case too, where stopping is already set.
    EXPECT_TRUE(c.net.ConnectTcp(reinterpret_cast<const sockaddr*>(&a), sizeof a, 1000ms, &err)) << err;
    c.Wake();
    return c.net.Handshake(ctx.get(), "127.0.0.1", deadline, &err);
  };
  {
    SCOPED_TRACE("a server that never answers; a wake-up alone does not end the wait");
    Client c;
    const auto start = Clock::now();
    EXPECT_FALSE(handshake(c, start + 300ms));
    EXPECT_EQ("TLS handshake: timed out", err);
    // Had the wake-up ended the wait, the call would have returned well before 300 ms.
    EXPECT_GE(Clock::now() - start, 300ms);
  }
  {
    SCOPED_TRACE("a wake-up while stopping ends the wait at once");
    Client c;
    c.stopping = true;
    const auto start = Clock::now();
    EXPECT_FALSE(handshake(c, start + 60s));
    EXPECT_EQ("TLS handshake: closing", err);
    // Half of the 60 s deadline: low enough to prove that the stop flag ended the wait, high
    // enough for a slow machine.
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

// Frames as the server's records bring them: read whole by the set-up's
// blocking read and by the serving loop's steps.
TEST(ZkTransport, FramesAreTakenWholeFromTheDecryptedStream) {
  std::string big(70000, '\0');
  // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. The pattern repeats every 256
  // bytes, which 1000 is no multiple of, so lost or swapped pieces change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::vector<std::string> big_pieces;
  const std::string big_frame = Frame(big);
  big_pieces.push_back(big_frame.substr(0, 2));  // the length prefix in two records
  // The frame has 70004 bytes with its prefix. The 70002 after the first piece make 70 pieces of
  // 1000 and one of 2.
  for (size_t at = 2; at < big_frame.size(); at += 1000) big_pieces.push_back(big_frame.substr(at, 1000));
  jute::Writer too_long;
  // One above the limit and sent without a body: the prefix alone must cause the refusal, before
  // the stream's end is reported.
  too_long.Int(static_cast<int32_t>(Transport::kMaxFrame + 1));

  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> frames;  // taken before the end
    bool bad_length;                  // else the stream ends
  } cases[] = {
      {"two frames in one record", {Frame("a") + Frame("bc")}, {"a", "bc"}, false},
      {"an empty frame", {Frame("") + Frame("x")}, {"", "x"}, false},
      {"a frame over many records", big_pieces, {big}, false},
      {"the end inside a frame", {Frame("a"), Frame("abcdef").substr(0, 6)}, {"a"}, false},
      {"the end inside a length", {Frame("a") + std::string(2, '\0')}, {"a"}, false},
      {"a negative length", {Frame("a") + "\xff\xff\xff\xff"}, {"a"}, true},
      {"a length above the limit", {Frame("a") + too_long.bytes()}, {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("blocking read");
      // Declared before client, so client is destroyed first; its closing ends the peer's drain
      // loop and lets the join return.
      ScriptedPeer peer(c.records);
      Client client;
      std::string err;
      ASSERT_TRUE(client.Open(peer.port(), Zk().ca_file(), Clock::now() + 20s, &err)) << err;
      std::vector<std::string> frames;
      std::string frame;
      while (client.net.SyncReadFrame(&frame, Clock::now() + 20s, &err)) frames.push_back(frame);
      EXPECT_EQ(c.frames, frames);
      EXPECT_EQ(c.bad_length ? "bad frame length" : "connection closed by the server", err);
    }
    {
      SCOPED_TRACE("serving loop's steps");
      ScriptedPeer peer(c.records);
      Client client;
      std::string err;
      ASSERT_TRUE(client.Open(peer.port(), Zk().ca_file(), Clock::now() + 20s, &err)) << err;
      std::vector<std::string> frames;
      bool bad = false;
      const auto deadline = Clock::now() + 20s;
      // The end is tested after the inner loop has run, so frames that arrive together with it are
      // still taken. The deadline in WaitFd keeps the loop from hanging.
      while (!bad && !client.net.peer_eof()) {
        ASSERT_TRUE(client.net.WaitFd(POLLIN, deadline, &err)) << err;
        ASSERT_TRUE(client.net.RecvSome(&err)) << err;
        ASSERT_TRUE(client.net.ReadApp(&err)) << err;
        size_t pos = 0;
        std::string frame;
        while (client.net.TakeFrame(&pos, &frame, &bad)) frames.push_back(frame);
        client.net.Consume(pos);
      }
      EXPECT_EQ(c.frames, frames);
      EXPECT_EQ(c.bad_length, bad);
    }
  }
}

}  // namespace
}  // namespace zk::detail
