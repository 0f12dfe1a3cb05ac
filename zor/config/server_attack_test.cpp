// Hostile clients against the running program's HTTPS server: each gets its
// answer or its connection closed, and the service goes on serving others.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using ::testing::HasSubstr;
using rest::testing::Exchange;
using rest::testing::RequestText;
namespace fs = std::filesystem;

class ServerAttackTest : public config::testing::ProgramTest {
 protected:
  void TearDown() override {
    for (int fd : idle_) close(fd);
    Stop();
  }

  void Run(std::vector<std::string> args = {}) {
    port_ = testsupport::FreePort();
    args.insert(args.begin(), {"-port", std::to_string(port_), "-loglvl", "info"});
    pid_ = Start(args);
    ASSERT_TRUE(testsupport::WaitForPort(port_, std::chrono::seconds(20))) << Output();
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(pid_), 0) << "the service did not end by its signal: " << Output();
    pid_ = -1;
  }

  std::string Output() { return testsupport::ReadFile(dir_.file("out.log")); }

  // Whether the process is still there and answers a plain request.
  bool Serving(const std::string& after) {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "the service ended after " << after << " (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0)
                    << "): " << Output();
      return false;
    }
    auto a = Exchange(port_, RequestText("POST", "/api/v1/config/ips"));
    EXPECT_EQ(a.status, 401) << "after " << after << ": " << a.raw;
    return a.status == 401;
  }

  // Opens n TCP connections that never say a word; false when one failed.
  bool OpenIdle(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
      }
      idle_.push_back(fd);
    }
    return true;
  }

  // Sends text on one connection; everything that comes back until the close.
  std::string Raw(const std::string& text, bool* closed) {
    rest::testing::TlsConn c(port_, {});
    if (!c.connected()) return c.error();
    c.Send(text);
    return c.ReadAll(closed);
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<int> idle_;
};

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(ServerAttackTest, OversizedFieldsAndRedirectsAreRefusedWithTheirStatus) {
  Run();
  const std::string head = "Host: localhost\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } const cases[] = {
      {"one field of 65,535 bytes", "GET / HTTP/1.1\r\n" + head + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a cookie of 200 KB", "GET / HTTP/1.1\r\n" + head + "Cookie: c=" + std::string(200000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a trailer of 70 KB",
       "POST /api/v1/config/ips HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{}{}\r\n0\r\nX-T: " +
           std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"trailers beyond the header limit",
       "POST /api/v1/config/ips HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 40; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
         return t;
       }() + "\r\n",
       "HTTP/1.1 431 "},
      {"a redirect to a 70,000-character path", "POST //" + std::string(70000, 'a') + " HTTP/1.1\r\n" + head + "\r\n",
       "HTTP/1.1 414 "},
      {"one field of 65,533 bytes", "GET / HTTP/1.1\r\n" + head + "X-Big: " + std::string(65533, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string got = Raw(c.request, &closed);
    EXPECT_EQ(got.substr(0, 13), c.want) << got.substr(0, 300);
    EXPECT_TRUE(closed);
    if (!Serving(c.name)) return;
  }
}

TEST_F(ServerAttackTest, TransferCodingsThatCannotFrameABodyAreRefused) {
  Run();
  // A second request hides in the body: read as the next request, it would
  // be served behind whatever checks the first one passed.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const char* coding : {"xchunked", "chunked, identity", "identity", "gzip, chunked", "chunked, chunked"}) {
    SCOPED_TRACE(coding);
    bool closed = false;
    std::string got = Raw("POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " +
                              std::string(coding) + "\r\n\r\n" + smuggled,
                          &closed);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 501 Not Implemented\r\n"));
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1) << got;
    EXPECT_TRUE(closed);
  }
  // A chunked body is read as one.
  bool closed = false;
  std::string got = Raw(
      "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
          smuggled.substr(0, smuggled.size() - 2) + "Connection: close\r\n\r\n",
      &closed);
  EXPECT_EQ(Count(got, "HTTP/1.1 401 "), 1) << got;
  EXPECT_EQ(Count(got, "HTTP/1.1 200 "), 1) << got;
  EXPECT_TRUE(Serving("the transfer codings"));
}

TEST_F(ServerAttackTest, ClientCertificatesAreCheckedOnlyWhereTheyAreUsed) {
  const std::string stranger = dir_.file("stranger.pem"), stranger_key = dir_.file("stranger.key");
  testsupport::IssueCert(pki_.other_ca_cert, pki_.other_ca_key, "stranger", {}, true, stranger, stranger_key);
  Run();
  struct Case {
    const char* name;
    std::string cert, key;
    std::string request;
    int status;
    const char* code;  // "" = not an error answer
  } const cases[] = {
      {"web application, foreign certificate", stranger, stranger_key, RequestText("GET", "/"), 200, ""},
      {"token route, foreign certificate", stranger, stranger_key, RequestText("POST", "/api/v1/config/ips"), 401,
       "ErrTokenInvalidOrExpired"},
      {"registration, foreign certificate", stranger, stranger_key,
       RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})"), 401,
       "ErrAccessDenied"},
      {"registration, no certificate", "", "",
       RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})"), 401,
       "ErrAccessDenied"},
      {"registration, certificate of the root CAs", pki_.client_cert, pki_.client_key,
       RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::testing::ClientOptions o;
    o.cert_file = c.cert;
    o.key_file = c.key;
    auto a = Exchange(port_, c.request, o);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (*c.code) {
      EXPECT_THAT(a.body, HasSubstr(std::string("\"code\":\"") + c.code + "\"")) << a.raw;
    }
  }
}

TEST_F(ServerAttackTest, DefaultSuitesAreForwardSecretAeadAndACipherFileStillDecides) {
  struct Case {
    const char* suite;  // offered alone over TLS 1.2
    bool without_file;  // taken when no cipher file is there
    bool with_file;     // taken with a file that names only ECDHE-RSA-AES128-SHA
  } const cases[] = {
      {"AES128-SHA", false, false},
      {"AES256-GCM-SHA384", false, false},
      {"ECDHE-RSA-AES128-SHA", false, true},
      {"ECDHE-RSA-AES128-GCM-SHA256", true, false},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, false},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, false},
  };
  for (bool with_file : {false, true}) {
    if (with_file) {
      Stop();
      testsupport::WriteFile(root_ + "/etc/opt/kestro/zor/cipher.config", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n");
    }
    Run();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.suite) + (with_file ? " with a cipher file" : " without a cipher file"));
      rest::testing::ClientOptions o;
      o.max_version = TLS1_2_VERSION;
      o.cipher_list = c.suite;
      rest::testing::TlsConn conn(port_, o);
      EXPECT_EQ(conn.connected(), with_file ? c.with_file : c.without_file) << conn.error();
    }
    // TLS 1.3 keeps its standard suites.
    rest::testing::ClientOptions o;
    o.min_version = TLS1_3_VERSION;
    EXPECT_TRUE(rest::testing::TlsConn(port_, o).connected());
  }
}

// A pids control group of this test's own, for a task limit as a service
// manager or container sets it; removed again at the end.
struct TaskGroup {
  std::string dir = "/sys/fs/cgroup/pids/zortest-" + std::to_string(getpid());
  std::error_code failed;  // why the group could not be made
  TaskGroup() { fs::create_directory(dir, failed); }
  ~TaskGroup() {
    if (!failed) rmdir(dir.c_str());
  }
  void Limit(const std::string& max) const { std::ofstream(dir + "/pids.max") << max << "\n"; }
  int Current() const { return std::stoi(testsupport::ReadFile(dir + "/pids.current")); }
  std::string Join() const { return "echo $$ > " + dir + "/cgroup.procs"; }
};

TEST_F(ServerAttackTest, IdleConnectionsDoNotNeedATaskEach) {
  TaskGroup group;
  if (group.failed) GTEST_SKIP() << "no pids cgroup to limit tasks in: " << group.failed.message();
  group.Limit("64");
  shell_prefix_ = group.Join();
  Run({"-readheadertimeout", "30"});
  ASSERT_TRUE(OpenIdle(80));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Serving("80 idle connections under a limit of 64 tasks"));
  for (int fd : idle_) close(fd);
  idle_.clear();
  Stop();  // before the group goes
}

TEST_F(ServerAttackTest, ARouteWithNothingToDoAnswersWithoutAHandlerThread) {
  TaskGroup group;
  if (group.failed) GTEST_SKIP() << "no pids cgroup to limit tasks in: " << group.failed.message();
  ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_.server_cert, pki_.server_key), nullptr);
  auto issued = zjwt::NewToken(zjwt::CertificateKeyStore,
                               {{"type", "uauth"}, {"sub", "cn=admin"}, {"roles", "executeadmin"}},
                               600 * gotime::Second);
  ASSERT_FALSE(issued->token.empty());
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + issued->token}};
  shell_prefix_ = group.Join();
  Run();
  // No task more than the service has once it listens: no handler thread can start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  group.Limit(std::to_string(group.Current()));
  auto waits = Exchange(port_, RequestText("POST", "/api/v1/config/ips", auth));
  EXPECT_EQ(waits.status, 503) << waits.raw;
  auto noop = Exchange(port_, RequestText("POST", "/api/v1/config/createservercerts", auth));
  EXPECT_EQ(noop.status, 200) << noop.raw;
  EXPECT_EQ(noop.body, "");
  auto refused = Exchange(port_, RequestText("POST", "/api/v1/config/createservercerts"));
  EXPECT_EQ(refused.status, 401) << refused.raw;
  group.Limit("max");
  Stop();  // before the group goes
}

TEST_F(ServerAttackTest, DescriptorLimitsStopAcceptingOnlyForAWhile) {
  struct Case {
    const char* name;
    const char* limits;      // for the service's shell
    const char* header_timeout;
    int idle;                // connections that never say a word
  } const cases[] = {
      // The usual soft limit: raised to the hard one at start, and one
      // descriptor per connection.
      {"soft limit 1024", "ulimit -S -n 1024", "30", 300},
      // A hard limit too low for the idle ones: accepting pauses until
      // they are dropped.
      {"hard limit 128", "ulimit -n 128", "1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_prefix_ = c.limits;
    Run({"-readheadertimeout", c.header_timeout});
    ASSERT_TRUE(OpenIdle(c.idle));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Serving(std::to_string(c.idle) + " idle connections"));
    for (int fd : idle_) close(fd);
    idle_.clear();
    Stop();
  }
}

TEST_F(ServerAttackTest, DeepBodyUnderASmallStackLimit) {
  shell_prefix_ = "ulimit -s 2048";
  Run();
  const int depth = 9999;
  const std::string body = R"({"ldaphost":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  auto a = Exchange(port_, RequestText("POST", "/api/v1/config/validateldapcreds", {}, body));
  EXPECT_GT(a.status, 0) << a.raw;
  EXPECT_TRUE(Serving("a body nested 9,999 deep"));
}

TEST_F(ServerAttackTest, LoginsWaitingOnASilentDirectoryLeaveTheOtherRoutesTheirThreads) {
  testsupport::SilentListener directory;  // a directory host that never says a word
  signal(SIGPIPE, SIG_IGN);  // a connection the service closed fails its write, not the test
  Run();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(port_, RequestText("POST", "/api/v1/config/ips")).status, 401);
  const auto alone = std::chrono::steady_clock::now() - before;
  // On a node never configured the request names the directory.
  const std::string login = RequestText(
      "POST", "/api/v1/config/validateldapcreds", {},
      R"({"ldap_admin_dn":"cn=admin","ldap_pass":"secret","ldap_host":"127.0.0.1:)" +
          std::to_string(directory.port()) + R"(","zorcacert":")" + pki_.ca_cert + R"("})");
  constexpr size_t kLogins = 300;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> logins(kLogins);
  std::vector<std::thread> senders;
  for (size_t t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = t; i < kLogins; i += 6) {
        logins[i] = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
        if (logins[i]->connected()) logins[i]->Send(login);
        logins[i]->SetTimeout(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < kLogins; ++i) ASSERT_TRUE(logins[i]->connected()) << i << ": " << logins[i]->error();
  // Until each login waits on the directory or has been answered.
  std::vector<std::string> answers(kLogins);
  std::vector<bool> answered(kLogins);
  size_t refused = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       refused + directory.Taken() < kLogins && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < kLogins; ++i) {
      if (answered[i]) continue;
      bool closed = false;
      answers[i] += logins[i]->ReadAll(&closed);
      if (closed) {
        answered[i] = true;
        ++refused;
      }
    }
  }
  ASSERT_GE(refused + directory.Taken(), kLogins) << refused << " logins answered";
  for (size_t i = 0; i < kLogins; ++i) {
    if (!answered[i]) continue;
    auto a = rest::testing::ParseAnswer(answers[i]);
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_THAT(a.body, HasSubstr(R"("code":"ErrContactingAuthService")")) << a.raw;
  }

  // A pool held by the logins would keep every try waiting for their 60 s
  // dial; the fastest of three still answering within the second (plus what
  // one exchange took before the logins came) shows that none is held back
  // by them, while a loaded machine may slow any single one.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto a = Exchange(port_, RequestText("POST", "/api/v1/config/ips"));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(a.status, 401) << a.raw;
  }
  EXPECT_LT(fastest, std::chrono::seconds(1) + alone) << "one exchange alone took " << alone.count() << " ns";
}

// A 3072-bit RSA key whose public exponent is about as long as its modulus:
// as cheap as any to sign with, as dear to check a signature with as signing
// is with an ordinary key.
EVP_PKEY* DearToCheckKey() {
  EVP_PKEY* base = EVP_RSA_gen(3072);
  BIGNUM *n = nullptr, *p = nullptr, *q = nullptr;
  EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  BN_CTX* bc = BN_CTX_new();
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *phi = BN_new(), *e = BN_new(), *g = BN_new();
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, bc);
  do {
    BN_rand_range(e, n);
    BN_set_bit(e, 0);
    BN_gcd(g, e, phi, bc);
  } while (BN_num_bits(e) < 3070 || !BN_is_one(g));
  BIGNUM* d = BN_mod_inverse(nullptr, e, phi, bc);
  BIGNUM *dp = BN_new(), *dq = BN_new();
  BN_mod(dp, d, p1, bc);
  BN_mod(dq, d, q1, bc);
  BIGNUM* qinv = BN_mod_inverse(nullptr, q, p, bc);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(kc) != 1 || EVP_PKEY_fromdata(kc, &key, EVP_PKEY_KEYPAIR, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(kc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  for (BIGNUM* x : {n, p, q, p1, q1, phi, e, g, d, dp, dq, qinv}) BN_free(x);
  BN_CTX_free(bc);
  EVP_PKEY_free(base);
  return key;
}

// A certificate of subject for key, issued by issuer and signed with signer.
X509* Certificate(const std::string& subject, const std::string& issuer, EVP_PKEY* key, EVP_PKEY* signer, bool ca) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), long(std::hash<std::string>{}(subject) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  X509_set_subject_name(c, s);
  X509_set_issuer_name(c, i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_set_pubkey(c, key);
  if (ca) {
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c, bc, -1);
    X509_EXTENSION_free(bc);
  }
  X509_sign(c, signer, EVP_sha256());
  return c;
}

// Writes a client certificate and its key: the certificate is followed by
// hops CA certificates up to an issuer that nobody knows, each signed with
// dear (and with dear's key in it, unless the client's own key is dear).
void WriteChain(const std::string& cert_file, const std::string& key_file, EVP_PKEY* dear, int hops, bool own_key_dear) {
  EVP_PKEY* own = own_key_dear ? dear : EVP_EC_gen("P-256");
  FILE* out = std::fopen(cert_file.c_str(), "w");
  for (int h = 0; h <= hops; ++h) {
    std::string subject = h == 0 ? "attacker" : "hop " + std::to_string(h);
    std::string issuer = h == hops ? "nowhere" : "hop " + std::to_string(h + 1);
    X509* c = Certificate(subject, issuer, h == 0 ? own : dear, dear, h > 0);
    PEM_write_X509(out, c);
    X509_free(c);
  }
  std::fclose(out);
  FILE* k = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(k, own, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  if (own != dear) EVP_PKEY_free(own);
}

TEST_F(ServerAttackTest, ClientChainsThatLeadNowhereCostTheHandshakeLittle) {
  EVP_PKEY* dear = DearToCheckKey();
  ASSERT_NE(dear, nullptr);
  const std::string chain = dir_.file("chain.pem"), chain_key = dir_.file("chain.key");
  const std::string short_chain = dir_.file("short.pem"), short_key = dir_.file("short.key");
  const std::string dear_own = dir_.file("dear.pem"), dear_own_key = dir_.file("dear.key");
  const std::string long_chain = dir_.file("long.pem"), long_key = dir_.file("long.key");
  WriteChain(chain, chain_key, dear, 60, false);  // 80 KB
  WriteChain(long_chain, long_key, dear, 12, false);  // 16 KB
  WriteChain(short_chain, short_key, dear, 3, false);
  WriteChain(dear_own, dear_own_key, dear, 1, true);
  EVP_PKEY_free(dear);
  signal(SIGPIPE, SIG_IGN);
  Run();

  // Such a client is served as any other; only the route that needs a
  // verified client refuses it. A client whose own key is dear to check is
  // refused in the handshake, which would have to check a signature with it,
  // and so is a chain of more than 20 KB.
  struct Case {
    const char* name;
    std::string cert, key;
    bool connects;
  } const cases[] = {
      {"60 hops", chain, chain_key, false},
      {"12 hops", long_chain, long_key, true},
      {"3 hops with keys dear to check", short_chain, short_key, true},
      {"a client key dear to check", dear_own, dear_own_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::testing::ClientOptions o;
    o.cert_file = c.cert;
    o.key_file = c.key;
    auto page = Exchange(port_, RequestText("GET", "/"), o);
    EXPECT_EQ(page.status, c.connects ? 200 : 0) << page.raw;
    if (!c.connects) continue;
    auto reg = Exchange(port_, RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})"), o);
    EXPECT_EQ(reg.status, 401) << reg.raw;
    EXPECT_THAT(reg.body, HasSubstr(R"("code":"ErrAccessDenied")")) << reg.raw;
  }

  // A normal client's answer while 8 such clients handshake in a loop.
  auto median_latency = [&] {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 21; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto a = Exchange(port_, RequestText("GET", "/"));
      took.push_back(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(a.status, 200) << a.raw;
    }
    std::sort(took.begin(), took.end());
    return std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 2]);
  };
  auto quiet = median_latency();
  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&] {
      // One context for all its handshakes: the client's own work stays small.
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_use_certificate_chain_file(ctx, chain.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, chain_key.c_str(), SSL_FILETYPE_PEM);
      while (!stop) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          SSL_connect(ssl);
        ++handshakes;
          SSL_free(ssl);
        }
        close(fd);
      }
      SSL_CTX_free(ctx);
    });
  }
  while (handshakes < 8) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto attacked = median_latency();
  stop = true;
  for (auto& t : attackers) t.join();
  std::printf("median latency of GET /: %lld ms alone, %lld ms beside 8 clients sending 60-hop chains (%d handshakes tried)\n",
              static_cast<long long>(quiet.count()), static_cast<long long>(attacked.count()), handshakes.load());
  EXPECT_LT(attacked, std::chrono::milliseconds(150));
  EXPECT_TRUE(Serving("clients sending chains that lead nowhere"));
}

}  // namespace

namespace {

// The latency of n requests of a normal client, each on a connection of its
// own, sorted.
std::vector<std::chrono::milliseconds> Latencies(int port, const std::string& request, int n) {
  std::vector<std::chrono::milliseconds> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = Exchange(port, request);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 200);
    out.push_back(took);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ServerAttackTest, HugeTokensDoNotHoldTheThreadsThatServeOthers) {
  Run();
  const std::string attack = RequestText(
      "POST", "/api/v1/config/createservercerts", {{"Content-Type", "application/x-www-form-urlencoded"}},
      "access_token=" + std::string(9600000, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 2; ++i) {
    attackers.emplace_back([&] {
      while (!stop) {
        auto a = Exchange(port_, attack);
        if (a.status == 401 && a.body.find(R"("code":"ErrTokenInvalidOrExpired")") != std::string::npos) ++refused;
      }
    });
  }
  // A held thread slows every sample; a loaded machine may stall the tail of
  // any one, so the page is sampled up to three times while the attack goes on.
  std::vector<std::chrono::milliseconds> took;
  for (int round = 0; round < 3; ++round) {
    took = Latencies(port_, RequestText("GET", "/"), 100);
    if (took[98].count() < 300) break;
  }
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_LT(took[98].count(), 300) << "p99 of a static page beside two clients with 9.6 MB tokens; median "
                                   << took[50].count() << " ms";
  EXPECT_TRUE(Serving("tokens of 9.6 MB"));
}

}  // namespace

namespace {

// The statuses of the answers in text, in order.
std::vector<int> Statuses(const std::string& text) {
  std::vector<int> out;
  for (size_t p = text.find("HTTP/1."); p != std::string::npos; p = text.find("HTTP/1.", p + 1)) {
    if (p + 12 <= text.size() && (p == 0 || text[p - 1] == '\n')) out.push_back(std::atoi(text.c_str() + p + 9));
  }
  return out;
}

TEST_F(ServerAttackTest, EmptyLinesBareLineFeedsAndLaterMinorVersionsAreTaken) {
  Run();
  const std::string get_close = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> want;
  } const cases[] = {
      {"an empty line before the request line", "\r\n" + get_close, {200}},
      {"several empty lines, one a bare LF", "\r\n\n\r\n" + get_close, {200}},
      {"an empty line after a POST body",
       "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}\r\n" + get_close,
       {401, 200}},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: localhost\nConnection: close\n\n", {200}},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: localhost\nConnection: close\r\n\n", {200}},
      // The body keeps its bytes: a changed one would frame the next request wrongly.
      {"bare LFs before a body with a bare LF",
       "POST /api/v1/config/ips HTTP/1.1\nHost: localhost\nContent-Length: 3\n\n{\n}"
       "GET / HTTP/1.1\nHost: localhost\nConnection: close\n\n",
       {401, 200}},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: localhost\r\nConnection: close\r\n\r\n", {200}},
      {"HTTP/1.9 without Host", "GET / HTTP/1.9\r\nConnection: close\r\n\r\n", {400}},
      // Still refused.
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", {505}},
      {"a bare CR in a field", "GET / HTTP/1.1\r\nHost: local\rhost\r\n\r\n", {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string got = Raw(c.request, &closed);
    EXPECT_EQ(Statuses(got), c.want) << got.substr(0, 300);
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(Serving("lenient framing"));
}

// Reads one answer of a kept-alive connection (its body by Content-Length).
rest::testing::Answer ReadAnswer(rest::testing::TlsConn& c) {
  std::string text;
  char buf[16384];
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto a = rest::testing::ParseAnswer(text);
      if (text.size() >= end + 4 + std::stoul("0" + a.headers.Get("Content-Length"))) return a;
    }
    int n = c.ReadSome(buf, sizeof buf);
    if (n <= 0) return rest::testing::ParseAnswer(text);
    text.append(buf, size_t(n));
  }
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

TEST_F(ServerAttackTest, TheLongestIdleConnectionsMakeRoomForANewClient) {
  // No descriptor is left for a new client once the kept-alive ones hold them
  // all: the same wall as the connection cap, with fewer connections.
  const int limit = 200;
  shell_prefix_ = "ulimit -n " + std::to_string(limit);
  Run();
  const std::string again = "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<rest::testing::TlsConn>> kept;
  for (int i = OpenDescriptors(pid_); i < limit; ++i) {
    auto c = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
    ASSERT_TRUE(c->connected()) << i << ": " << c->error();
    ASSERT_TRUE(c->Send(again));
    ASSERT_EQ(ReadAnswer(*c).status, 401) << i;
    kept.push_back(std::move(c));
  }
  // A route that needs no file of its own: a static page would also need a
  // descriptor for the file, and the room made is handed back by the loops
  // that own the closed connections, each in its own time.
  auto t0 = std::chrono::steady_clock::now();
  auto a = Exchange(port_, RequestText("POST", "/api/v1/config/ips"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(a.status, 401) << a.raw;
  EXPECT_LT(took, std::chrono::seconds(1));
  // The latest one stays; the one idle longest is gone.
  ASSERT_TRUE(kept.back()->Send(again));
  EXPECT_EQ(ReadAnswer(*kept.back()).status, 401);
  bool closed = false;
  kept.front()->SetTimeout(std::chrono::seconds(5));
  EXPECT_EQ(kept.front()->ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  kept.clear();
  EXPECT_TRUE(Serving("kept-alive connections on every descriptor"));
}

// The peak resident memory of pid in bytes.
size_t PeakResident(pid_t pid) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("VmHWM:");
  return p == std::string::npos ? 0 : size_t(std::stoul(status.substr(p + 6))) * 1024;
}

// A memory control group of this test's own, for a memory limit as a service
// manager or container sets it (it counts resident memory, not the address
// space AddressSanitizer reserves); removed again at the end.
struct MemoryGroup {
  std::string dir = "/sys/fs/cgroup/memory/zortest-" + std::to_string(getpid());
  std::error_code failed;
  MemoryGroup() { fs::create_directory(dir, failed); }
  ~MemoryGroup() {
    if (!failed) rmdir(dir.c_str());
  }
  void Limit(size_t bytes) const { std::ofstream(dir + "/memory.limit_in_bytes") << bytes << "\n"; }
  std::string Join() const { return "echo $$ > " + dir + "/cgroup.procs"; }
};

TEST_F(ServerAttackTest, StalledBodiesHoldBoundedMemory) {
  MemoryGroup group;
  if (!group.failed) {
    group.Limit(size_t(2) << 30);
    shell_prefix_ = group.Join();
  }
  Run();
  const size_t body = (size_t(16) << 20) - 2;
  const std::string head = "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(size_t(16) << 20) + "\r\n\r\n";
  const std::string data = head + std::string(body, 'a');
  constexpr int kClients = 150, kThreads = 6;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> clients(kClients);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kThreads) {
        clients[i] = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
        // In pieces, until the server answers: a refused body is not sent on.
        constexpr size_t kPiece = 1 << 20;
        for (size_t at = 0; clients[i]->connected() && at < data.size() && !clients[i]->HasInput(); at += kPiece) {
          if (!clients[i]->Send(data.substr(at, kPiece))) break;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_TRUE(Serving("150 stalled bodies of 16 MiB"));
  if (pid_ > 0) {
    EXPECT_LT(PeakResident(pid_), size_t(3) << 29) << "peak resident memory; 1.5 GiB at most";
  }
  clients.clear();
  Stop();  // before the group goes
}

TEST_F(ServerAttackTest, StalledFileDownloadsHoldBoundedMemory) {
  signal(SIGPIPE, SIG_IGN);  // a connection the service closed fails its write, not the test
  MemoryGroup group;
  if (!group.failed) {
    group.Limit(size_t(2) << 30);
    shell_prefix_ = group.Join();
  }
  std::string big(size_t(10) << 20, ' ');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  testsupport::WriteFile(root_ + "/opt/kestro/zor/config/manageapp/big.js", big);
  Run();
  const std::string get = "GET /big.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  constexpr int kClients = 250, kThreads = 6;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> clients(kClients);
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kThreads) {
        clients[i] = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
        if (clients[i]->connected()) clients[i]->Send(get);
      }
    });
  }
  for (auto& a : askers) a.join();
  // Each answer on its way (or the service gone) before memory is looked at.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int answered = 0;
  for (auto& c : clients) {
    while (c->connected() && !c->HasInput() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answered += c->connected() && c->HasInput();
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_TRUE(Serving("250 stalled downloads of 10 MiB"));
  if (pid_ > 0) {
    auto a = Exchange(port_, RequestText("GET", "/big.js"));
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 500);
    EXPECT_TRUE(a.body == big) << "a normal download beside the stalled ones: " << a.body.size() << " bytes";
    a = Exchange(port_, RequestText("HEAD", "/big.js"));
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(big.size())) << a.raw;
    EXPECT_EQ(a.body, "");
    EXPECT_LT(PeakResident(pid_), size_t(3) << 29) << "peak resident memory; 1.5 GiB at most";
  }
  clients.clear();
  Stop();  // before the group goes
}

TEST_F(ServerAttackTest, AFileFlippedToALinkOutsideIsNeverServedFromOutside) {
  signal(SIGPIPE, SIG_IGN);  // a connection the service closed fails its write, not the test
  const std::string app = root_ + "/opt/kestro/zor/config/manageapp";
  const std::string outside = dir_.file("outside.txt");
  testsupport::WriteFile(outside, "from outside");
  testsupport::WriteFile(app + "/flip.txt", "from inside");
  Run();
  // flip.txt turns, one rename at a time, from a regular file into a link
  // to the outside file and back.
  auto make = [&](bool link) {
    std::error_code ec;
    if (link) {
      fs::create_symlink(outside, app + "/flip.new", ec);
    } else {
      testsupport::WriteFile(app + "/flip.new", "from inside");
    }
    fs::rename(app + "/flip.new", app + "/flip.txt", ec);
  };
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) make(i % 2 == 0);
  });
  const std::string get = "GET /flip.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::atomic<int> inside{0}, refused{0}, leaked{0}, other{0};
  std::vector<std::thread> clients;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      std::unique_ptr<rest::testing::TlsConn> c;
      while (std::chrono::steady_clock::now() < until && leaked == 0) {
        if (!c) c = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
        auto a = c->connected() && c->Send(get) ? ReadAnswer(*c) : rest::testing::Answer{};
        if (a.body.find("outside") != std::string::npos) {
          ++leaked;
        } else if (a.status == 200 && a.body == "from inside") {
          ++inside;
        } else if (a.status == 403) {
          ++refused;
        } else {
          ++other;
          c.reset();
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0) << "the outside file was served; inside " << inside << ", refused " << refused;
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
  // Nor after: as a link it is refused, as a file again it is served.
  for (bool link : {true, false}) {
    make(link);
    for (int i = 0; i < 3; ++i) {
      auto a = Exchange(port_, RequestText("GET", "/flip.txt"));
      EXPECT_EQ(a.status, link ? 403 : 200) << a.raw;
      EXPECT_EQ(a.body.find("outside"), std::string::npos) << a.raw;
    }
  }
  EXPECT_TRUE(Serving("a file flipped between file and link"));
}

}  // namespace
