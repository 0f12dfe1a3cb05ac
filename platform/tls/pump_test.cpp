/*
 * Tests the byte buffer alone, then a client and a server TLS object joined by a Unix socket pair
 * in a single thread. The fixture makes the keys once for the suite and a fresh pair of contexts,
 * SSL objects and sockets for each test. Handshake steps both sides in turn and Pump carries the
 * bytes between them, so no step ever blocks. The later tests drive SendCipher and RecvCipher
 * directly to see partial sends, the end of the stream and errors.
 */
#include "platform/tls/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"

namespace {

TEST(ByteBufferTest, TakesConsumesAndLetsGo) {
  tls::ByteBuffer b;
  EXPECT_TRUE(b.empty());
  std::string big(10000, 'x');
  b.Append("abc", 3);
  // This append outgrows the first allocation, so the bytes already held must survive the move to
  // a larger one.
  b.Append(big.data(), big.size());
  EXPECT_EQ(b.size(), 10003u);
  EXPECT_EQ(std::string(b.data(), 3), "abc");
  b.Consume(2);
  EXPECT_EQ(std::string(b.data(), 2), "cx");
  b.Truncate(1);
  EXPECT_EQ(std::string(b.data(), b.size()), "c");
  b.Consume(5);  // more than it holds
  EXPECT_TRUE(b.empty());
  // Room freed at the front is used again.
  for (int i = 0; i < 100; ++i) {
    // Each round empties the buffer, which puts both offsets back to zero, so the next append
    // finds the full room again.
    b.Append(big.data(), 3000);
    b.Consume(3000);
  }
  EXPECT_TRUE(b.empty());
  b.Append("z", 1);
  b.Release();
  EXPECT_TRUE(b.empty());
  // Release also sets the capacity to zero, so this append has to allocate anew.
  b.Append("after", 5);
  EXPECT_EQ(std::string(b.data(), b.size()), "after");
}

// Both ends of a TLS connection over a socket pair, each pumped by hand.
class PumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("pumptest");
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->file("pki")));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    std::string err;
    tls::ServerConfig sc;
    sc.cert_file = pki_->server_cert;
    sc.key_file = pki_->server_key;
    server_ctx_ = tls::NewServerContext(sc, &err);
    ASSERT_TRUE(server_ctx_) << err;
    auto pool = tls::CertPool::FromFile(pki_->ca_cert, &err);
    ASSERT_TRUE(pool) << err;
    tls::ClientConfig cc;
    // The pool is a local of SetUp: the context's store takes its own references to the
    // certificates, so the pool may go when SetUp returns.
    cc.roots = &*pool;
    cc.server_name = "localhost";
    client_ctx_ = tls::NewClientContext(cc, &err);
    ASSERT_TRUE(client_ctx_) << err;
    server_.reset(SSL_new(server_ctx_.get()));
    client_ = tls::NewClientSsl(client_ctx_.get(), "", &err);
    ASSERT_TRUE(server_ && client_) << err;
    ASSERT_TRUE(tls::AttachCipherIo(server_.get(), &server_io_));
    ASSERT_TRUE(tls::AttachCipherIo(client_.get(), &client_io_));
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
  }
  void TearDown() override {
    server_.reset();
    client_.reset();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Moves what each side has sent to the other.
  void Pump() {
    // Both sides send before either reads, and the short handshake messages fit the socket's
    // buffer, so kAll is expected at once.
    EXPECT_EQ(tls::SendCipher(fds_[0], server_io_), tls::Sent::kAll);
    EXPECT_EQ(tls::SendCipher(fds_[1], client_io_), tls::Sent::kAll);
    while (tls::RecvCipher(fds_[0], server_io_) == tls::Received::kBytes) {
    }
    while (tls::RecvCipher(fds_[1], client_io_) == tls::Received::kBytes) {
    }
  }

  bool Handshake() {
    for (int round = 0; round < 20; ++round) {
      int s = SSL_do_handshake(server_.get());
      int c = SSL_do_handshake(client_.get());
      // A finished side returns 1 again when called once more, so the side that is done first
      // simply waits for the other. The limit of 20 rounds turns a stuck handshake into a failed
      // test.
      if (s == 1 && c == 1) return true;
      Pump();
    }
    return false;
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
  int fds_[2] = {-1, -1};  // server's end, client's end
  tls::SslCtxPtr server_ctx_, client_ctx_;
  tls::CipherIo server_io_, client_io_;  // outlive the SSL objects
  tls::SslPtr server_, client_;
};
testsupport::TempDir* PumpTest::dir_ = nullptr;
testsupport::TestPki* PumpTest::pki_ = nullptr;

TEST_F(PumpTest, HandshakeAndDataGoThroughTheSocket) {
  ASSERT_TRUE(Handshake());
  std::string big(100000, 'd');  // more than one record, more than one read
  size_t n = 0;
  ASSERT_EQ(SSL_write_ex(client_.get(), big.data(), big.size(), &n), 1);
  // Nothing of this write has been sent, so out_sent is 0 and the pending count covers the whole
  // of out.
  EXPECT_EQ(BIO_ctrl_wpending(SSL_get_wbio(client_.get())), client_io_.out.size());
  size_t sent = 0;
  tls::Sent st = tls::Sent::kPending;
  std::string got;
  char buf[16384];
  while (got.size() < big.size()) {
    // The socket may take only a part; the rest goes out in later rounds, after the server has
    // made room by reading.
    if (st != tls::Sent::kAll) st = tls::SendCipher(fds_[1], client_io_, &sent);
    tls::RecvCipher(fds_[0], server_io_);
    while (SSL_read_ex(server_.get(), buf, sizeof buf, &n) == 1) got.append(buf, n);
    // Once the decrypted data is drained, waiting for more is the only state allowed; a real TLS
    // error would otherwise loop here.
    ASSERT_EQ(SSL_get_error(server_.get(), 0), SSL_ERROR_WANT_READ);
  }
  EXPECT_EQ(got, big);
  EXPECT_GT(sent, big.size());  // the records' overhead included
  EXPECT_TRUE(client_io_.out.empty());
  EXPECT_EQ(client_io_.out_sent, 0u);
}

TEST_F(PumpTest, TheEndOfTheStreamReachesOpenSslOnlyWhenTold) {
  ASSERT_TRUE(Handshake());
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(tls::RecvCipher(fds_[0], server_io_), tls::Received::kEnd);
  char buf[64];
  size_t n = 0;
  EXPECT_NE(SSL_read_ex(server_.get(), buf, sizeof buf, &n), 1);
  // RecvCipher leaves eof unset, so OpenSSL still expects more bytes although the peer is gone.
  EXPECT_EQ(SSL_get_error(server_.get(), 0), SSL_ERROR_WANT_READ);
  server_io_.eof = true;
  EXPECT_NE(SSL_read_ex(server_.get(), buf, sizeof buf, &n), 1);
  EXPECT_NE(SSL_get_error(server_.get(), 0), SSL_ERROR_WANT_READ);
  // Sending to a closed peer fails with its errno.
  server_io_.out = "x";
  // The send flag MSG_NOSIGNAL gives EPIPE here instead of a SIGPIPE that would end the test
  // process.
  EXPECT_EQ(tls::SendCipher(fds_[0], server_io_), tls::Sent::kFailed);
  EXPECT_EQ(server_io_.error, EPIPE);
}

TEST_F(PumpTest, AFullSocketLeavesTheRestPending) {
  // Nobody reads the other end, so 1 MiB cannot fit behind so small a send buffer and SendCipher
  // must stop part way.
  int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  server_io_.out.assign(1 << 20, 'p');
  size_t sent = 0;
  EXPECT_EQ(tls::SendCipher(fds_[0], server_io_, &sent), tls::Sent::kPending);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(server_io_.out_sent, sent);
  EXPECT_EQ(tls::RecvCipher(fds_[0], server_io_), tls::Received::kNothing);
}

}  // namespace
