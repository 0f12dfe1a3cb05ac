#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tlstest");
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->file("pki")));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static tls::CertPool Pool(const std::string& file) {
    auto p = tls::CertPool::FromFile(file);
    EXPECT_TRUE(p.has_value()) << file;
    return p ? *p : tls::CertPool();
  }
  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
};
testsupport::TempDir* TlsTest::dir_ = nullptr;
testsupport::TestPki* TlsTest::pki_ = nullptr;

// ---- PEM ----

TEST(PemTest, DecodeSkipsTextAndMalformedBlocksAndKeepsRest) {
  std::string text =
      "leading text\n"
      "-----BEGIN BROKEN-----\n!!!not base64!!!\n-----END BROKEN-----\n"
      "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGVsbG8=\n-----END THING-----\n"
      "tail\n-----BEGIN EMPTY-----\n-----END EMPTY-----\n"
      "-----BEGIN MISMATCH-----\naGk=\n-----END OTHER-----\n";
  std::string_view rest;
  auto b = tls::DecodePem(text, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "THING");
  EXPECT_EQ(b->bytes, "hello");
  ASSERT_EQ(b->headers.size(), 2u);
  EXPECT_EQ(b->headers[0], (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
  EXPECT_EQ(rest.substr(0, 5), "tail\n");

  auto all = tls::DecodeAllPem(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].type, "EMPTY");
  EXPECT_EQ(all[1].bytes, "");

  EXPECT_FALSE(tls::DecodePem("no pem here", &rest));
  EXPECT_EQ(rest, "no pem here");
}

TEST(PemTest, EncodeRoundTripsBinaryOfEveryLength) {
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(char((i * 37 + 11) & 0xff));
    tls::PemBlock in{"DATA", {{"K", "v"}}, bytes};
    auto out = tls::DecodePem(tls::EncodePem(in));
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(out->bytes, bytes) << n;
    EXPECT_EQ(out->headers, in.headers);
  }
}

// ---- pools and verification ----

TEST_F(TlsTest, PoolSkipsBadBlocksAndKeepsGoodOnes) {
  std::string ca = ReadFile(pki_->ca_cert);
  std::string other = ReadFile(pki_->other_ca_cert);
  std::string junk_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string key = ReadFile(pki_->ca_key);

  tls::CertPool pool;
  EXPECT_TRUE(pool.AppendCertsFromPem(junk_cert + key + ca + "garbage\n" + other));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_FALSE(pool.AppendCertsFromPem(junk_cert + key));
  EXPECT_EQ(pool.size(), 2u);

  std::string err;
  EXPECT_FALSE(tls::CertPool::FromFile(pki_->ca_key, &err));
  EXPECT_THAT(err, HasSubstr("no certificate"));
  EXPECT_FALSE(tls::CertPool::FromFile(dir_->file("missing.pem"), &err));
  EXPECT_THAT(err, HasSubstr("No such file"));
}

TEST_F(TlsTest, PoolFromDirectoryReportsUnreadableEntries) {
  testsupport::TempDir d("tlsdir");
  WriteFile(d.file("b.pem"), ReadFile(pki_->other_ca_cert));
  WriteFile(d.file("a.pem"), ReadFile(pki_->ca_cert));
  WriteFile(d.file("c.txt"), "no certificate");
  WriteFile(d.file(".d.pem.Ab12Cd.tmp"), ReadFile(pki_->server_cert));  // a write cut short: not taken
  std::filesystem::create_directory(d.file("sub"));
  std::vector<std::string> failed;
  auto pool = tls::CertPool::FromDirectory(
      d.path(), nullptr, [&](const std::string& name, const std::string& e) { failed.push_back(name + ": " + e); });
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_THAT(tls::SubjectText(pool->certs()[0].get()), HasSubstr("CN=zortest CA,"));  // name order
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("sub: read "));
  EXPECT_THAT(failed[0], HasSubstr("Is a directory"));

  std::string err;
  EXPECT_FALSE(tls::CertPool::FromDirectory(d.file("nope"), &err));
  EXPECT_THAT(err, HasSubstr("No such file"));
}

TEST_F(TlsTest, SystemPoolIsNotEmpty) {
  std::string err;
  auto pool = tls::CertPool::System(&err);
  ASSERT_TRUE(pool) << err;
  EXPECT_GT(pool->size(), 10u);
}

TEST_F(TlsTest, VerifyCertificate) {
  std::string client_other = dir_->file("client-other.pem");
  testsupport::IssueCert(pki_->other_ca_cert, pki_->other_ca_key, "x", {}, true, client_other,
                         dir_->file("client-other.key"));
  auto server = tls::ParseCertificatePem(ReadFile(pki_->server_cert));
  auto client = tls::ParseCertificatePem(ReadFile(pki_->client_cert));
  ASSERT_TRUE(server && client);
  tls::CertPool ca = Pool(pki_->ca_cert), other = Pool(pki_->other_ca_cert);
  tls::CertPool leaf_only = Pool(pki_->server_cert);
  using P = tls::Purpose;
  struct Case {
    const char* name;
    X509* cert;
    const tls::CertPool* roots;
    std::string host;
    P purpose;
    bool ok;
  } cases[] = {
      {"test CA", server.get(), &ca, "", P::ServerAuth, true},
      {"dns name", server.get(), &ca, "localhost", P::ServerAuth, true},
      {"ip address", server.get(), &ca, "127.0.0.1", P::Any, true},
      {"other CA", server.get(), &other, "", P::Any, false},
      {"host mismatch", server.get(), &ca, "example.org", P::Any, false},
      {"ip mismatch", server.get(), &ca, "127.0.0.2", P::Any, false},
      {"client cert as server", client.get(), &ca, "", P::ServerAuth, false},
      {"client cert as client", client.get(), &ca, "", P::ClientAuth, true},
      {"leaf itself as anchor", server.get(), &leaf_only, "", P::ServerAuth, true},
  };
  for (const auto& c : cases) {
    std::string err;
    tls::VerifyOptions o;
    o.host = c.host;
    o.purpose = c.purpose;
    EXPECT_EQ(tls::VerifyCertificate(c.cert, *c.roots, o, &err), c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_THAT(err, HasSubstr("x509: certificate verification failed: ")) << c.name;
    }
  }
}

TEST_F(TlsTest, IsIpAddress) {
  EXPECT_TRUE(tls::IsIpAddress("127.0.0.1"));
  EXPECT_TRUE(tls::IsIpAddress("::1"));
  EXPECT_FALSE(tls::IsIpAddress("localhost"));
  EXPECT_FALSE(tls::IsIpAddress("[::1]"));
  EXPECT_FALSE(tls::IsIpAddress("127.0.0.1:80"));
}

// ---- keys ----

TEST_F(TlsTest, Pkcs1AndPkcs8KeysMatchTheOpensslTool) {
  std::string err;
  // testsupport writes PKCS #8 keys.
  std::string p8 = ReadFile(pki_->server_key);
  auto k8 = tls::ReadPkcs8PrivateKeyPem(p8, &err);
  ASSERT_TRUE(k8) << err;
  EXPECT_TRUE(tls::IsRsaKey(k8.get()));
  EXPECT_FALSE(tls::ReadPkcs1PrivateKeyPem(p8, &err));
  EXPECT_THAT(err, HasSubstr("PKCS #1"));
  ASSERT_TRUE(tls::ReadPrivateKeyPem(p8, &err)) << err;

  auto pem1 = tls::WritePkcs1PrivateKeyPem(k8.get(), &err);
  ASSERT_TRUE(pem1) << err;
  EXPECT_EQ(pem1->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  std::string tool;
  ASSERT_EQ(testsupport::RunCommand({"openssl", "rsa", "-in", pki_->server_key, "-traditional"}, &tool), 0);
  EXPECT_THAT(tool, HasSubstr(*pem1));
  ASSERT_EQ(testsupport::RunCommand({"openssl", "rsa", "-in", pki_->server_key, "-RSAPublicKey_out"}, &tool), 0);
  auto pub = tls::WritePkcs1PublicKeyPem(k8.get(), &err);
  ASSERT_TRUE(pub) << err;
  EXPECT_THAT(tool, HasSubstr(*pub));

  auto k1 = tls::ReadPkcs1PrivateKeyPem(*pem1, &err);
  ASSERT_TRUE(k1) << err;
  EXPECT_FALSE(tls::ReadPkcs8PrivateKeyPem(*pem1));
  EXPECT_EQ(EVP_PKEY_eq(k1.get(), k8.get()), 1);
  auto kp = tls::ReadPkcs1PublicKeyPem(*pub, &err);
  ASSERT_TRUE(kp) << err;
  EXPECT_EQ(EVP_PKEY_eq(kp.get(), k8.get()), 1);
  // The public key of the certificate is the same key.
  auto cert = tls::ParseCertificatePem(ReadFile(pki_->server_cert));
  EXPECT_EQ(EVP_PKEY_eq(tls::CertificatePublicKey(cert.get()).get(), kp.get()), 1);
  // A public key is not a private key, and junk is neither.
  EXPECT_FALSE(tls::ReadPkcs1PrivateKeyPem(*pub));
  ASSERT_EQ(testsupport::RunCommand({"openssl", "rsa", "-in", pki_->server_key, "-pubout"}, &tool), 0);
  EXPECT_FALSE(tls::ReadPkcs1PublicKeyPem(tool.substr(tool.find("-----BEGIN")), &err));
  EXPECT_THAT(err, HasSubstr("SubjectPublicKeyInfo"));
  EXPECT_FALSE(tls::ReadPkcs1PublicKeyPem("nothing", &err));
  EXPECT_EQ(err, "no PEM block found");
}

TEST_F(TlsTest, GenerateRsaKey) {
  std::string err;
  auto k = tls::GenerateRsaKey(2048, &err);
  ASSERT_TRUE(k) << err;
  EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
  auto der = tls::MarshalPkcs1PrivateKeyDer(k.get(), &err);
  ASSERT_TRUE(der) << err;
  auto back = tls::ParsePkcs1PrivateKeyDer(*der, &err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(EVP_PKEY_eq(back.get(), k.get()), 1);
  EXPECT_FALSE(tls::ParsePkcs1PrivateKeyDer(*der + "x", &err));
  EXPECT_THAT(err, HasSubstr("trailing"));
}

TEST(CipherTest, CipherListFromIds) {
  EXPECT_EQ(tls::CipherListFromIds({0xC030, 0x0005, 0xC02F, 0x1301}),
            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(tls::CipherListFromIds({}), "");
}

// ---- contexts over a real connection ----

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

struct ServerSide {
  bool ok = false;
  std::string error;
  std::string peer;    // subject of the verified client certificate
  std::string cipher;  // negotiated suite
};

struct ClientSide {
  bool ok = false;
  std::string error;
  std::vector<std::string> sent;  // subjects of the certificates the server sent, its own first
};

// One TLS connection between a server context and a client context. The
// server answers "ok" after its handshake, so a client certificate that the
// server refuses after a TLS 1.3 client handshake still shows as a failure.
std::pair<ServerSide, ClientSide> Exchange(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const std::string& server_name) {
  int port = 0;
  int lfd = Listen(&port);
  auto server = std::async(std::launch::async, [&]() {
    ServerSide s;
    int fd = accept(lfd, nullptr, nullptr);
    tls::SslPtr ssl(SSL_new(server_ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      s.ok = true;
      s.cipher = SSL_get_cipher_name(ssl.get());
      if (auto c = tls::VerifiedPeerCertificate(ssl.get())) s.peer = tls::SubjectText(c.get());
      SSL_write(ssl.get(), "ok", 2);
      SSL_shutdown(ssl.get());
    } else {
      s.error = tls::OpenSslErrors();
    }
    close(fd);
    return s;
  });
  ClientSide c;
  int fd = Dial(port);
  std::string err;
  tls::SslPtr ssl = tls::NewClientSsl(client_ctx, server_name, &err);
  if (!ssl) {
    c.error = err;
  } else {
    SSL_set_fd(ssl.get(), fd);
    char buf[2];
    if (SSL_connect(ssl.get()) == 1 && SSL_read(ssl.get(), buf, 2) == 2) {
      c.ok = true;
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
      for (int i = 0; i < sk_X509_num(chain); ++i) c.sent.push_back(tls::SubjectText(sk_X509_value(chain, i)));
    } else {
      c.error = tls::OpenSslErrors() + " verify=" + X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  ServerSide s = server.get();
  close(lfd);
  ERR_clear_error();
  return {s, c};
}

TEST_F(TlsTest, ClientVerifiesServerChainAndName) {
  std::string err;
  tls::ServerConfig sc;
  sc.cert_file = pki_->server_cert;
  sc.key_file = pki_->server_key;
  auto server = tls::NewServerContext(sc, &err);
  ASSERT_TRUE(server) << err;
  tls::CertPool ca = Pool(pki_->ca_cert), other = Pool(pki_->other_ca_cert);
  struct Case {
    const char* name;
    const tls::CertPool* roots;
    std::string ctx_name;   // in the context
    std::string conn_name;  // per connection
    bool ok;
    const char* why;
  } cases[] = {
      {"test CA, dns name", &ca, "localhost", "", true, ""},
      {"test CA, ip address", &ca, "127.0.0.1", "", true, ""},
      {"name per connection", &ca, "", "localhost", true, ""},
      {"other CA", &other, "localhost", "", false, "unable to get local issuer certificate"},
      {"system store", nullptr, "localhost", "", false, "unable to get local issuer certificate"},
      {"host mismatch", &ca, "zor.example", "", false, "hostname mismatch"},
      {"ip mismatch", &ca, "127.0.0.9", "", false, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    tls::ClientConfig cc;
    cc.roots = c.roots;
    cc.server_name = c.ctx_name;
    auto client = tls::NewClientContext(cc, &err);
    ASSERT_TRUE(client) << err;
    auto [s, cl] = Exchange(server.get(), client.get(), c.conn_name);
    EXPECT_EQ(cl.ok, c.ok) << c.name << ": " << cl.error;
    EXPECT_EQ(s.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(cl.error, HasSubstr(c.why)) << c.name;
    }
  }
}

TEST_F(TlsTest, TheServerSendsTheChainItsStoreLeadsToWithoutTheRoot) {
  // An intermediate under the test CA, and a server certificate it issued,
  // once alone in its file and once with the intermediate.
  const std::string inter = dir_->file("inter.pem"), inter_key = dir_->file("inter.key");
  testsupport::IssueCaCert(pki_->ca_cert, pki_->ca_key, "zortest intermediate", inter, inter_key);
  const std::string leaf = dir_->file("leaf.pem"), leaf_key = dir_->file("leaf.key");
  testsupport::IssueCert(inter, inter_key, "localhost", {"DNS:localhost"}, false, leaf, leaf_key);
  const std::string leaf_chain = dir_->file("leaf-chain.pem");
  WriteFile(leaf_chain, ReadFile(leaf) + ReadFile(inter));
  const std::string both = dir_->file("both.pem");
  WriteFile(both, ReadFile(pki_->ca_cert) + ReadFile(inter));
  tls::CertPool root = Pool(pki_->ca_cert), root_and_inter = Pool(both);
  const std::string server = "CN=localhost,O=zortest", middle = "CN=zortest intermediate,O=zortest";
  using A = tls::ClientAuth;
  struct Case {
    const char* name;
    std::string cert, key;
    const tls::CertPool* client_cas;
    A mode;
    std::vector<std::string> sent;
  } cases[] = {
      {"issued by the root in the store", pki_->server_cert, pki_->server_key, &root, A::Request, {server}},
      {"issued by an intermediate in the store", leaf, leaf_key, &root_and_inter, A::Request, {server, middle}},
      {"its chain in its file", leaf_chain, leaf_key, &root, A::VerifyIfGiven, {server, middle}},
      {"its chain in its file, no store", leaf_chain, leaf_key, nullptr, A::None, {server, middle}},
      {"no store", pki_->server_cert, pki_->server_key, nullptr, A::None, {server}},
  };
  for (const auto& c : cases) {
    std::string err;
    auto ctx = tls::NewServerContext({c.cert, c.key, "", c.client_cas, c.mode}, &err);
    ASSERT_TRUE(ctx) << c.name << ": " << err;
    tls::ClientConfig cc;
    cc.roots = &root;
    cc.server_name = "localhost";
    auto client = tls::NewClientContext(cc, &err);
    ASSERT_TRUE(client) << err;
    auto [s, cl] = Exchange(ctx.get(), client.get(), "");
    EXPECT_TRUE(cl.ok) << c.name << ": " << cl.error;
    EXPECT_EQ(cl.sent, c.sent) << c.name;
  }
}

TEST_F(TlsTest, ServerRefusesTls11) {
  std::string err;
  auto server = tls::NewServerContext({pki_->server_cert, pki_->server_key, "", nullptr, tls::ClientAuth::None}, &err);
  ASSERT_TRUE(server) << err;
  tls::SslCtxPtr old(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(old.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.get(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(old.get(), "DEFAULT:@SECLEVEL=0");
  auto [s, c] = Exchange(server.get(), old.get(), "");
  EXPECT_FALSE(c.ok);
  EXPECT_FALSE(s.ok);
  EXPECT_THAT(s.error, HasSubstr("unsupported protocol"));
}

TEST_F(TlsTest, ServerCipherListAndClientAuthModes) {
  std::string err;
  std::string other_client = dir_->file("oc.pem"), other_client_key = dir_->file("oc.key");
  testsupport::IssueCert(pki_->other_ca_cert, pki_->other_ca_key, "stranger", {}, true, other_client, other_client_key);
  tls::CertPool ca = Pool(pki_->ca_cert);
  using A = tls::ClientAuth;
  struct Case {
    const char* name;
    A mode;
    std::string cert, key;
    bool ok;
    std::string peer;
  } cases[] = {
      {"none, no cert", A::None, "", "", true, ""},
      {"none, cert offered but not asked for", A::None, pki_->client_cert, pki_->client_key, true, ""},
      {"if given, no cert", A::VerifyIfGiven, "", "", true, ""},
      {"if given, good cert", A::VerifyIfGiven, pki_->client_cert, pki_->client_key, true,
       "CN=zortest-client,O=zortest"},
      {"if given, cert of other CA", A::VerifyIfGiven, other_client, other_client_key, false, ""},
      {"require, no cert", A::Require, "", "", false, ""},
      {"require, good cert", A::Require, pki_->client_cert, pki_->client_key, true, "CN=zortest-client,O=zortest"},
      {"request, no cert", A::Request, "", "", true, ""},
      {"request, good cert", A::Request, pki_->client_cert, pki_->client_key, true, "CN=zortest-client,O=zortest"},
      {"request, cert of other CA: let in, not verified", A::Request, other_client, other_client_key, true, ""},
  };
  for (const auto& c : cases) {
    tls::ServerConfig sc{pki_->server_cert, pki_->server_key, "ECDHE-RSA-AES256-GCM-SHA384", &ca, c.mode};
    auto server = tls::NewServerContext(sc, &err);
    ASSERT_TRUE(server) << err;
    tls::ClientConfig cc;
    cc.roots = &ca;
    cc.server_name = "localhost";
    cc.cert_file = c.cert;
    cc.key_file = c.key;
    auto client = tls::NewClientContext(cc, &err);
    ASSERT_TRUE(client) << err;
    auto [s, cl] = Exchange(server.get(), client.get(), "");
    EXPECT_EQ(cl.ok, c.ok) << c.name << ": " << cl.error;
    EXPECT_EQ(s.ok, c.ok) << c.name << ": " << s.error;
    EXPECT_EQ(s.peer, c.peer) << c.name;
  }
  // TLS 1.2 gets the configured suite.
  tls::ServerConfig sc{pki_->server_cert, pki_->server_key, "ECDHE-RSA-AES256-GCM-SHA384", nullptr, A::None};
  auto server = tls::NewServerContext(sc, &err);
  ASSERT_TRUE(server) << err;
  tls::ClientConfig cc;
  cc.roots = &ca;
  auto client = tls::NewClientContext(cc, &err);
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  auto [s, cl] = Exchange(server.get(), client.get(), "localhost");
  EXPECT_TRUE(cl.ok) << cl.error;
  EXPECT_EQ(s.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
}

TEST_F(TlsTest, ContextErrorsAreReadable) {
  std::string err;
  EXPECT_FALSE(
      tls::NewServerContext({pki_->server_cert, pki_->other_server_key, "", nullptr, tls::ClientAuth::None}, &err));
  EXPECT_THAT(err, HasSubstr("does not match"));
  EXPECT_FALSE(
      tls::NewServerContext({dir_->file("none.pem"), pki_->server_key, "", nullptr, tls::ClientAuth::None}, &err));
  EXPECT_THAT(err, HasSubstr("cannot load certificate"));
  EXPECT_THAT(err, HasSubstr("No such file"));
  EXPECT_FALSE(tls::NewServerContext(
      {pki_->server_cert, pki_->server_key, "NO-SUCH-SUITE", nullptr, tls::ClientAuth::None}, &err));
  EXPECT_THAT(err, HasSubstr("no usable cipher suite"));
  tls::ClientConfig cc;
  cc.cert_file = pki_->client_cert;
  EXPECT_FALSE(tls::NewClientContext(cc, &err));
  EXPECT_THAT(err, HasSubstr("both"));
}

}  // namespace
