// Hostile clients against the running program's HTTPS server: each gets its
// answer or its connection closed, and the service goes on serving others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using rest::testing::Exchange;
using rest::testing::RequestText;
using ::testing::HasSubstr;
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
       "POST /api/v1/config/ips HTTP/1.1\r\n" + head +
           "Transfer-Encoding: chunked\r\n\r\n4\r\n{}{}\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"trailers beyond the header limit",
       "POST /api/v1/config/ips HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 40; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
             return t;
           }() +
           "\r\n",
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
    std::string got =
        Raw("POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + std::string(coding) +
                "\r\n\r\n" + smuggled,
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
  auto issued =
      zjwt::NewToken(zjwt::CertificateKeyStore, {{"type", "uauth"}, {"sub", "cn=admin"}, {"roles", "executeadmin"}},
                     600 * gotime::Second);
  ASSERT_FALSE(issued->token.empty());
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + issued->token}};
  shell_prefix_ = group.Join();
  Run();
  // No task more than the service has once it listens: no handler thread can start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  group.Limit(std::to_string(group.Current()));
  auto waits = Exchange(port_, RequestText("POST", "/api/v1/config/zorconfigupdate", auth));
  EXPECT_EQ(waits.status, 503) << waits.raw;
  // A quick local route answers on the I/O thread too.
  auto local = Exchange(port_, RequestText("POST", "/api/v1/config/ips", auth));
  EXPECT_EQ(local.status, 200) << local.raw;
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
    const char* limits;  // for the service's shell
    const char* header_timeout;
    int idle;  // connections that never say a word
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
  signal(SIGPIPE, SIG_IGN);               // a connection the service closed fails its write, not the test
  Run();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(port_, RequestText("POST", "/api/v1/config/ips")).status, 401);
  const auto alone = std::chrono::steady_clock::now() - before;
  // On a node never configured the request names the directory.
  const std::string login =
      RequestText("POST", "/api/v1/config/validateldapcreds", {},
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
X509* Certificate(const std::string& subject, const std::string& issuer, EVP_PKEY* key, EVP_PKEY* signer, bool ca,
                  long valid_for = 86400) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), long(std::hash<std::string>{}(subject)&0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), valid_for);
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
void WriteChain(const std::string& cert_file, const std::string& key_file, EVP_PKEY* dear, int hops,
                bool own_key_dear) {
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
  WriteChain(chain, chain_key, dear, 60, false);      // 80 KB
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
    auto reg =
        Exchange(port_, RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})"), o);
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
  std::printf(
      "median latency of GET /: %lld ms alone, %lld ms beside 8 clients sending 60-hop chains (%d handshakes tried)\n",
      static_cast<long long>(quiet.count()), static_cast<long long>(attacked.count()), handshakes.load());
  // On a loaded machine (or a checking build) the quiet figure itself grows:
  // the bound grows with it.
  EXPECT_LT(attacked, std::max<std::chrono::milliseconds>(std::chrono::milliseconds(150), 4 * quiet));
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
  const std::string attack =
      RequestText("POST", "/api/v1/config/createservercerts", {{"Content-Type", "application/x-www-form-urlencoded"}},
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
  const std::string head =
      "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size_t(16) << 20) +
      "\r\n\r\n";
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

// Sends request on n connections of their own and reads nothing: clients
// that stall their downloads. Returns how many answers are on their way (or
// the service gone) after at most two minutes.
int AskAndStall(int port, const std::string& request, int n,
                std::vector<std::unique_ptr<rest::testing::TlsConn>>* clients) {
  constexpr int kThreads = 6;
  clients->resize(size_t(n));
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = t; i < n; i += kThreads) {
        auto& c = (*clients)[size_t(i)];
        c = std::make_unique<rest::testing::TlsConn>(port, rest::testing::ClientOptions{});
        if (c->connected()) c->Send(request);
      }
    });
  }
  for (auto& a : askers) a.join();
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int answered = 0;
  for (auto& c : *clients) {
    while (c->connected() && !c->HasInput() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answered += c->connected() && c->HasInput();
  }
  return answered;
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
  constexpr int kClients = 250;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> clients;
  EXPECT_EQ(AskAndStall(port_, get, kClients, &clients), kClients);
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

namespace {

// The latencies of a normal client's GET / (each on a connection of its own)
// while attack runs on threads of its own, over and over; p50 and p99 printed.
std::vector<std::chrono::milliseconds> LatenciesBeside(int port, const char* what, int threads,
                                                       const std::function<void(const std::atomic<bool>&)>& attack,
                                                       int n = 100) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < threads; ++i) {
    attackers.emplace_back([&] {
      while (!stop) attack(stop);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto took = Latencies(port, RequestText("GET", "/"), n);
  stop = true;
  for (auto& t : attackers) t.join();
  std::printf("GET / beside %s: p50 %lld ms, p99 %lld ms\n", what, static_cast<long long>(took[n / 2].count()),
              static_cast<long long>(took[n * 99 / 100].count()));
  return took;
}

TEST_F(ServerAttackTest, FramingThatAFrontProxyReadsOtherwiseIsRefused) {
  Run();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } const cases[] = {
      {"a Content-Length in a folded line",
       "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n Content-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + smuggled},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /api/v1/config/ips HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"Transfer-Encoding and Content-Length on HTTP/1.0",
       "POST /api/v1/config/ips HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string got = Raw(c.request, &closed);
    EXPECT_EQ(Statuses(got), std::vector<int>{400}) << got.substr(0, 300);
    EXPECT_TRUE(closed);
  }
  auto took = LatenciesBeside(port_, "4 clients sending folded framing", 4, [&](const std::atomic<bool>&) {
    bool closed = false;
    Raw(cases[0].request, &closed);
  });
  EXPECT_LT(took[98].count(), 1000);
  EXPECT_TRUE(Serving("framing refused"));
}

TEST_F(ServerAttackTest, DatesOfConditionalRequestsFollowTheirRules) {
  const std::string app = root_ + "/opt/kestro/zor/config/manageapp";
  testsupport::WriteFile(app + "/epoch.txt", "0123456789");
  testsupport::WriteFile(app + "/dated.txt", "0123456789");
  const time_t dated = 1700000000;
  const timespec at_epoch[2] = {{0, 0}, {0, 0}}, at_dated[2] = {{dated, 0}, {dated, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (app + "/epoch.txt").c_str(), at_epoch, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (app + "/dated.txt").c_str(), at_dated, 0), 0);
  Run();
  const std::string later = https::HttpDate(dated + 3600), exact = https::HttpDate(dated);
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } const cases[] = {
      // A file without a modification time has no date to be unmodified since.
      {"modification time 0, If-Modified-Since", "/epoch.txt", {{"If-Modified-Since", later}}, 200},
      {"modification time 0, If-Range", "/epoch.txt", {{"Range", "bytes=0-1"}, {"If-Range", https::HttpDate(0)}}, 200},
      // Only the exact Last-Modified date lets a range apply.
      {"If-Range with a later date", "/dated.txt", {{"Range", "bytes=0-1"}, {"If-Range", later}}, 200},
      {"If-Range with the date", "/dated.txt", {{"Range", "bytes=0-1"}, {"If-Range", exact}}, 206},
      {"If-Modified-Since a later date", "/dated.txt", {{"If-Modified-Since", later}}, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Exchange(port_, RequestText("GET", c.file, c.headers));
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "0123456789");
    }
  }
  auto took = LatenciesBeside(port_, "4 clients asking with dates", 4, [&](const std::atomic<bool>&) {
    Exchange(port_, RequestText("GET", "/epoch.txt", cases[0].headers));
  });
  EXPECT_LT(took[98].count(), 1000);
}

}  // namespace

namespace {

// A connection to port on the loopback address whose reads give up after
// 20 s; -1 when none could be made.
int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What ssl reads until the server closes (or the reads give up).
std::string ReadToClose(SSL* ssl) {
  std::string text;
  char buf[16384];
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  return text;
}

// A TLS client of its own context, whose session a later connection resumes.
class SessionClient {
 public:
  SessionClient(const std::string& cert, const std::string& key, int version) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  }
  ~SessionClient() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    SSL_CTX_free(ctx_);
  }
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // One request on a new connection, resuming the session of the first one;
  // *resumed tells whether it was.
  rest::testing::Answer Exchange(int port, const std::string& request, bool* resumed) {
    const int fd = DialLoopback(port);
    if (fd < 0) return rest::testing::ParseAnswer("");
    std::string text;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (session_ != nullptr) SSL_set_session(ssl, session_);
    if (SSL_connect(ssl) == 1) {
      *resumed = SSL_session_reused(ssl) == 1;
      SSL_write(ssl, request.data(), int(request.size()));
      text = ReadToClose(ssl);
      // After the answer: a TLS 1.3 session comes with its ticket.
      if (session_ == nullptr) session_ = SSL_get1_session(ssl);
      SSL_shutdown(ssl);  // a session cut short could not be resumed
    }
    SSL_free(ssl);
    close(fd);
    return rest::testing::ParseAnswer(text);
  }

 private:
  SSL_CTX* ctx_;
  SSL_SESSION* session_ = nullptr;
};

EVP_PKEY* ReadKey(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  EVP_PKEY* k = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  return k;
}

void WritePair(X509* cert, EVP_PKEY* key, const std::string& cert_file, const std::string& key_file) {
  FILE* out = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  FILE* k = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
}

TEST_F(ServerAttackTest, ASessionResumedAfterTheClientCertificateExpiredCannotRegister) {
  Run();
  // A node certificate of the root CA that is valid for a few seconds more.
  constexpr long kValidFor = 5;
  EVP_PKEY* ca_key = ReadKey(pki_.ca_key);
  ASSERT_NE(ca_key, nullptr);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const time_t issued = time(nullptr);
  X509* cert = Certificate("scale node", "", key, ca_key, false, kValidFor);
  FILE* ca_file = std::fopen(pki_.ca_cert.c_str(), "r");
  X509* ca = PEM_read_X509(ca_file, nullptr, nullptr, nullptr);
  std::fclose(ca_file);
  ASSERT_NE(ca, nullptr);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  X509_sign(cert, ca_key, EVP_sha256());
  X509_free(ca);
  const std::string cert_file = dir_.file("expiring.pem"), key_file = dir_.file("expiring.key");
  WritePair(cert, key, cert_file, key_file);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);

  const std::string reg = RequestText("POST", "/api/v1/config/registerscalewithzor", {}, R"({"configured":true})");
  std::vector<std::unique_ptr<SessionClient>> clients;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2, while valid" : "TLS 1.3, while valid");
    clients.push_back(std::make_unique<SessionClient>(cert_file, key_file, version));
    bool resumed = false;
    auto a = clients.back()->Exchange(port_, reg, &resumed);
    ASSERT_EQ(a.status, 200) << a.raw;
  }
  while (time(nullptr) <= issued + kValidFor + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "TLS 1.2, resumed after it expired" : "TLS 1.3, resumed after it expired");
    bool resumed = false;
    auto a = clients[i]->Exchange(port_, reg, &resumed);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(a.status, 401) << a.raw;
    EXPECT_THAT(a.body, HasSubstr(R"("code":"ErrAccessDenied")")) << a.raw;
  }
  auto took =
      LatenciesBeside(port_, "4 clients resuming sessions of an expired certificate", 4, [&](const std::atomic<bool>&) {
        SessionClient c(cert_file, key_file, TLS1_3_VERSION);
        bool resumed = false;
        c.Exchange(port_, reg, &resumed);
        c.Exchange(port_, reg, &resumed);
      });
  EXPECT_LT(took[98].count(), 1000);
}

// A key of the kind OpenSSL names, with one setting.
EVP_PKEY* KeyOf(const char* kind, const char* setting = nullptr, int bits = 0) {
  if (std::string(kind) == "DSA") {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    if (EVP_PKEY_paramgen_init(pc) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, bits) != 1 ||
        EVP_PKEY_paramgen(pc, &params) != 1) {
      EVP_PKEY_CTX_free(pc);
      return nullptr;
    }
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(kc) != 1 || EVP_PKEY_keygen(kc, &key) != 1) key = nullptr;
    EVP_PKEY_CTX_free(kc);
    EVP_PKEY_free(params);
    return key;
  }
  if (setting != nullptr) return EVP_PKEY_Q_keygen(nullptr, nullptr, kind, setting);
  if (bits > 0) return EVP_PKEY_Q_keygen(nullptr, nullptr, kind, size_t(bits));
  return EVP_PKEY_Q_keygen(nullptr, nullptr, kind);
}

TEST_F(ServerAttackTest, ClientKeysNoRegisteringNodeHasEndTheHandshake) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    bool connects;
  } const cases[] = {
      {"EC P-256", KeyOf("EC", "P-256"), true},         {"EC P-384", KeyOf("EC", "P-384"), true},
      {"RSA 2048", KeyOf("RSA", nullptr, 2048), true},  {"EC P-521", KeyOf("EC", "P-521"), false},
      {"DSA 2048", KeyOf("DSA", nullptr, 2048), false}, {"Ed25519", KeyOf("ED25519"), false},
  };
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(cases[i].key, nullptr) << cases[i].name;
    X509* c = Certificate("node", "nowhere", cases[i].key, signer, false);
    WritePair(c, cases[i].key, dir_.file("key" + std::to_string(i) + ".pem"),
              dir_.file("key" + std::to_string(i) + ".key"));
    X509_free(c);
  }
  EVP_PKEY_free(signer);
  signal(SIGPIPE, SIG_IGN);
  Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    rest::testing::ClientOptions o;
    o.max_version = TLS1_2_VERSION;
    o.cert_file = dir_.file("key" + std::to_string(i) + ".pem");
    o.key_file = dir_.file("key" + std::to_string(i) + ".key");
    auto page = Exchange(port_, RequestText("GET", "/"), o);
    EXPECT_EQ(page.status, cases[i].connects ? 200 : 0) << page.raw;
  }
  for (const Case& c : cases) EVP_PKEY_free(c.key);
  // Refused before any signature is checked with the key: cheap beside others.
  const std::string dsa = dir_.file("key4.pem"), dsa_key = dir_.file("key4.key");
  auto took = LatenciesBeside(port_, "8 clients handshaking with DSA keys", 8, [&](const std::atomic<bool>&) {
    rest::testing::ClientOptions o;
    o.max_version = TLS1_2_VERSION;
    o.cert_file = dsa;
    o.key_file = dsa_key;
    rest::testing::TlsConn conn(port_, o);
  });
  EXPECT_LT(took[98].count(), 1000);
  EXPECT_TRUE(Serving("clients with keys no registering node has"));
}

TEST_F(ServerAttackTest, ProgramsThatRequestsStartAreCappedAndRefusedAtOnceBeyond) {
  // Stand-ins that take a while, as a host program may.
  const std::string bin = dir_.file("bin");
  fs::create_directories(bin);
  testsupport::WriteFile(bin + "/docker", "#!/bin/sh\nsleep 3\necho 'node1,Ready'\n");
  testsupport::WriteFile(bin + "/systemctl", "#!/bin/sh\nsleep 3\necho active\n");
  fs::permissions(bin + "/docker", fs::perms::owner_all);
  fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  shell_prefix_ = "export PATH=" + bin + ":$PATH";
  Run();
  constexpr int kRequests = 48;
  std::vector<rest::testing::Answer> answers(kRequests);
  std::vector<std::chrono::steady_clock::duration> took(kRequests);
  std::vector<std::thread> askers;
  for (int i = 0; i < kRequests; ++i) {
    askers.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      answers[i] = i % 2 == 0 ? Exchange(port_, RequestText("POST", "/api/v1/config/checkinfranodes"))
                              : Exchange(port_, RequestText("POST", "/api/v1/config/checkservicestatus", {},
                                                            R"({"service":"zor.service"})"));
      took[i] = std::chrono::steady_clock::now() - t0;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto normal = Latencies(port_, RequestText("GET", "/"), 50);
  std::printf("GET / beside %d requests starting slow programs: p50 %lld ms, p99 %lld ms\n", kRequests,
              static_cast<long long>(normal[25].count()), static_cast<long long>(normal[49].count()));
  for (auto& t : askers) t.join();
  int ran = 0, refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (answers[i].status == 200) {
      ++ran;
    } else {
      EXPECT_EQ(answers[i].status, 500) << answers[i].raw;
      EXPECT_THAT(answers[i].body, HasSubstr(R"("code":"ErrInternalError")")) << answers[i].raw;
      EXPECT_THAT(answers[i].body, HasSubstr("Too many programs running")) << answers[i].raw;
      EXPECT_LT(took[i], std::chrono::seconds(2)) << "a refusal waited for the programs";
      ++refused;
    }
  }
  EXPECT_LE(ran, 16);
  EXPECT_EQ(ran + refused, kRequests);
  EXPECT_LT(normal[49].count(), 1000);
}

}  // namespace

namespace {

// The resident memory of pid now, in bytes.
size_t Resident(pid_t pid) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("VmRSS:");
  return p == std::string::npos ? 0 : size_t(std::stoul(status.substr(p + 6))) * 1024;
}

// A request header of about 1 MiB: fields of a few bytes each, or a few
// fields of 60 KB.
std::string LargeHeader(const std::string& request_line, bool tiny_fields) {
  std::string h = request_line + "\r\nHost: localhost\r\n";
  if (tiny_fields) {
    while (h.size() < (size_t(1) << 20) - 64) h += "a:b\r\n";
  } else {
    for (int i = 0; h.size() < (size_t(1) << 20) - 70000; ++i)
      h += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  }
  return h;
}

TEST_F(ServerAttackTest, HeadersOfManyTinyFieldsAreRefusedAndLargeOnesLeaveTheLoopToOthers) {
  signal(SIGPIPE, SIG_IGN);
  MemoryGroup group;
  if (!group.failed) {
    group.Limit(size_t(2) << 30);
    shell_prefix_ = group.Join();
  }
  Run();
  // Complete headers whose body trickles: each is refused, none is held.
  const std::string tiny = LargeHeader("POST /api/v1/config/ips HTTP/1.1", true) + "Content-Length: 100\r\n\r\n";
  constexpr int kClients = 100, kThreads = 6;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> clients(kClients);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kThreads) {
        clients[i] = std::make_unique<rest::testing::TlsConn>(port_, rest::testing::ClientOptions{});
        if (clients[i]->connected()) clients[i]->Send(tiny + "{");
      }
    });
  }
  for (auto& s : senders) s.join();
  int refused = 0;
  for (auto& c : clients) {
    bool closed = false;
    auto a = rest::testing::ParseAnswer(c->ReadAll(&closed));
    refused += a.status == 431 && closed;
  }
  EXPECT_EQ(refused, kClients);
  EXPECT_TRUE(Serving("100 headers of 260,000 fields"));
  clients.clear();

  // Beside clients that send such headers and headers of large fields over
  // and over, a normal client is served on time.
  const std::string large = LargeHeader("GET / HTTP/1.1", false) + "Connection: close\r\n\r\n";
  std::atomic<int> turn{0};
  auto took = LatenciesBeside(port_, "8 clients sending 1 MiB headers", 8, [&](const std::atomic<bool>&) {
    bool closed = false;
    Raw(turn++ % 2 == 0 ? tiny : large, &closed);
  });
  // The bound of the other attacks: a sanitizer build under load took 648 ms.
  EXPECT_LT(took[98].count(), 1000);
  if (pid_ > 0) {
    std::printf("peak resident memory: %zu MiB\n", PeakResident(pid_) >> 20);
    EXPECT_LT(PeakResident(pid_), size_t(512) << 20) << "peak resident memory";
  }
  Stop();  // before the group goes
}

// The address checker of a sanitizer build holds freed memory back for a
// while, which would count as the service's own where its memory is measured:
// while this lives, a service started keeps that quarantine small.
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* v = std::getenv("ASAN_OPTIONS");
    had_ = v != nullptr;
    if (v) old_ = v;
    const std::string small = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    setenv("ASAN_OPTIONS", (old_.empty() ? small : old_ + ":" + small).c_str(), 1);
  }
  ~SmallQuarantine() {
    if (had_) {
      setenv("ASAN_OPTIONS", old_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  SmallQuarantine(const SmallQuarantine&) = delete;
  SmallQuarantine& operator=(const SmallQuarantine&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(ServerAttackTest, StalledDownloadsAfterLargeHeadersKeepNoReadBuffer) {
  signal(SIGPIPE, SIG_IGN);
  std::string big(size_t(4) << 20, 'x');
  testsupport::WriteFile(root_ + "/opt/kestro/zor/config/manageapp/big.js", big);
  {
    const SmallQuarantine quarantine;
    Run();
  }
  const std::string get = LargeHeader("GET /big.js HTTP/1.1", false) + "\r\n";
  const size_t before = Resident(pid_);
  constexpr int kClients = 150;
  std::vector<std::unique_ptr<rest::testing::TlsConn>> clients;
  EXPECT_EQ(AskAndStall(port_, get, kClients, &clients), kClients);
  const size_t after = Resident(pid_);
  std::printf("resident memory: %zu MiB before, %zu MiB beside %d stalled downloads asked with 1 MiB headers\n",
              before >> 20, after >> 20, kClients);
  // A read buffer kept at its header's size would hold 1 MiB or more each.
  EXPECT_LT(after, before + (size_t(kClients) << 19));
  EXPECT_TRUE(Serving("stalled downloads asked with 1 MiB headers"));
  clients.clear();
}

TEST_F(ServerAttackTest, ClientsThatAskForKeyUpdatesWithoutReadingAreClosed) {
  signal(SIGPIPE, SIG_IGN);
  {
    const SmallQuarantine quarantine;
    Run({"-readheadertimeout", "0"});  // the header may take the 30 s of the whole request
  }
  const size_t before = Resident(pid_);
  // Key updates that each ask for one back, sent as fast as the socket
  // takes them; nothing is ever read. Each client tells how its
  // connection ended: true when the service closed it.
  auto attack = [&](std::chrono::seconds for_at_most) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int small = 4096;  // what the service sends piles up on its side soon
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        for (auto until = std::chrono::steady_clock::now() + for_at_most; std::chrono::steady_clock::now() < until;) {
          if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) {
            closed = true;
            break;
          }
          // The service's side may be gone while the socket still takes bytes.
          pollfd p{fd, POLLRDHUP, 0};
          if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            closed = true;
            break;
          }
        }
      }
      SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    return closed;
  };
  std::vector<std::thread> clients;
  std::atomic<int> closed{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] { closed += attack(std::chrono::seconds(8)); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(closed.load(), 4);
  auto took = LatenciesBeside(port_, "4 clients asking for key updates", 4,
                              [&](const std::atomic<bool>&) { attack(std::chrono::seconds(2)); });
  EXPECT_LT(took[98].count(), 2000);
  const size_t peak = PeakResident(pid_);
  std::printf("resident memory: %zu MiB before, peak %zu MiB\n", before >> 20, peak >> 20);
  EXPECT_LT(peak, before + (size_t(64) << 20));
  EXPECT_TRUE(Serving("clients asking for key updates"));
}

}  // namespace

namespace {

// The processor time of pid so far (user and system), its waited-for
// children apart, in clock ticks.
struct ProcessorTime {
  long long own = 0, children = 0;
};
ProcessorTime ProcessorOf(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  ProcessorTime t;
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return t;
  std::vector<long long> fields;
  for (size_t at = p + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(std::atoll(stat.substr(at, end - at).c_str()));
    at = end + 1;
  }
  // From the state on: utime is the 12th of them, then stime, cutime, cstime.
  if (fields.size() < 15) return t;
  t.own = fields[11] + fields[12];
  t.children = fields[13] + fields[14];
  return t;
}

// A TLS 1.2 client that offers no session ticket and presents the chain of
// cert_file: a session it makes can only be kept by the server.
class TicketlessClient {
 public:
  TicketlessClient(const std::string& cert_file, const std::string& key_file) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
  }
  ~TicketlessClient() {
    for (auto& [fd, ssl] : open_) {
      SSL_free(ssl);
      close(fd);
    }
    SSL_CTX_free(ctx_);
  }
  TicketlessClient(const TicketlessClient&) = delete;
  TicketlessClient& operator=(const TicketlessClient&) = delete;

  // A handshake, then request when not empty (its status back) and the
  // close; without a request the connection stays open (status 0).
  int Connect(int port, const std::string& request) {
    const int fd = DialLoopback(port);
    if (fd < 0) return -1;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return -1;
    }
    if (request.empty()) {
      open_.emplace_back(fd, ssl);
      return 0;
    }
    SSL_write(ssl, request.data(), int(request.size()));
    const std::string text = ReadToClose(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return rest::testing::ParseAnswer(text).status;
  }

 private:
  SSL_CTX* ctx_;
  std::vector<std::pair<int, SSL*>> open_;
};

// The heap that a parsed copy of the certificates in file takes, here: what
// a server keeps when it keeps a client's chain.
long long ParsedChainBytes(const std::string& file) {
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
  };
  std::vector<X509*> certs;
  const long long before = heap();
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(x);
    std::fclose(f);
  }
  const long long parsed = heap() - before;
  for (X509* x : certs) X509_free(x);
  return parsed;
}

TEST_F(ServerAttackTest, LongClientChainsAreNotKeptAfterTheHandshake) {
  // 50 certificates, under the size limit of a chain: more than may be
  // checked, so it is refused, yet the handshake goes on.
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  ASSERT_NE(signer, nullptr);
  const std::string chain = dir_.file("fifty.pem"), chain_key = dir_.file("fifty.key");
  WriteChain(chain, chain_key, signer, 49, false);
  EVP_PKEY_free(signer);
  const long long parsed = ParsedChainBytes(chain);
  ASSERT_GT(parsed, 0);
  Run({"-readheadertimeout", "30"});
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  TicketlessClient plain(pki_.client_cert, pki_.client_key), long_chain(chain, chain_key);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(plain.Connect(port_, get), 200) << i;
  // As many handshakes with the chain again: every loop's thread has then
  // held a parsed chain once, and its heap grew to what one handshake takes
  // (more threads, more such heaps). What is kept grows with the count.
  constexpr int kClosed = 300;
  for (int i = 0; i < kClosed; ++i) ASSERT_EQ(long_chain.Connect(port_, get), 200) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t before = Resident(pid_);
  // Sessions of clients gone: kept by a session cache, each would hold its
  // chain, parsed, for hours.
  for (int i = 0; i < kClosed; ++i) ASSERT_EQ(long_chain.Connect(port_, get), 200) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after_closed = Resident(pid_);
  // Connections still open after their handshake.
  constexpr int kOpen = 150;
  for (int i = 0; i < kOpen; ++i) ASSERT_EQ(long_chain.Connect(port_, ""), 0) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after_open = Resident(pid_);
  const long long closed_each = (static_cast<long long>(after_closed) - static_cast<long long>(before)) / kClosed;
  const long long open_each = (static_cast<long long>(after_open) - static_cast<long long>(after_closed)) / kOpen;
  std::printf(
      "resident memory %zu KiB; a %lld-byte chain, %lld bytes parsed; per handshake: %lld bytes once closed, %lld "
      "open\n",
      before >> 10, static_cast<long long>(fs::file_size(chain)), parsed, closed_each, open_each);
  // A connection without a kept chain holds a few KiB while open, and
  // nothing once closed.
  EXPECT_LT(closed_each, parsed / 8);
  EXPECT_LT(open_each, parsed / 4);
  EXPECT_TRUE(Serving("handshakes with chains of 50 certificates"));
}

TEST_F(ServerAttackTest, AHandshakeCarriesTheServersCertificateWithoutTheRootItsClientsHold) {
  // The server certificate's file holds no chain and its issuer, the
  // self-signed root, is in the store of client CAs. Sending the root costs
  // every client a certificate more to take, which in a burst of new
  // clients delays the requests of the others.
  Run();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, pki_.ca_cert.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  for (int max_version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_CTX_set_max_proto_version(ctx, max_version);
    const int fd = DialLoopback(port_);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    EXPECT_EQ(SSL_connect(ssl), 1) << max_version;
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK) << max_version;
    std::vector<std::string> sent;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; i < sk_X509_num(chain); ++i) sent.push_back(tls::SubjectText(sk_X509_value(chain, i)));
    EXPECT_EQ(sent, std::vector<std::string>{"CN=localhost,O=zortest"}) << max_version;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  EXPECT_TRUE(Serving("handshakes"));
}

// A token header and claims, base64url, signed by nobody.
std::string UnsignedToken(const std::string& claims) {
  auto b64 = [](const std::string& s) {
    std::string out;
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
      unsigned v = (unsigned(uint8_t(s[i])) << 16) | (unsigned(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out.push_back(abc[(v >> k) & 63]);
    }
    if (s.size() - i == 1) {
      unsigned v = unsigned(uint8_t(s[i])) << 16;
      out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63]};
    } else if (s.size() - i == 2) {
      unsigned v = (unsigned(uint8_t(s[i])) << 16) | (unsigned(uint8_t(s[i + 1])) << 8);
      out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], abc[(v >> 6) & 63]};
    }
    return out;
  };
  return b64(R"({"alg":"RS256","typ":"JWT"})") + "." + b64(claims) + "." + b64(std::string(256, '\x5a'));
}

TEST_F(ServerAttackTest, ATokenThatCannotBeVerifiedCostsOneSignatureCheck) {
  Run();
  // Claims that nest 5,900 arrays, in a token just under the size looked at.
  const std::string deep = UnsignedToken(R"({"a":)" + std::string(5900, '[') + std::string(5900, ']') + "}");
  const std::string plain = UnsignedToken(R"({"sub":"cn=admin","roles":"executeadmin","type":"uauth"})");
  ASSERT_LT(deep.size(), size_t(16384));
  auto request = [](const std::string& token) {
    return "POST /api/v1/config/createservercerts HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  // Processor time of the service per refused request, on a kept-alive
  // connection of its own (no handshake in the figure).
  auto per_request = [&](const std::string& token, int n) {
    rest::testing::TlsConn c(port_, {});
    EXPECT_TRUE(c.connected()) << c.error();
    const std::string text = request(token);
    const ProcessorTime t0 = ProcessorOf(pid_);
    for (int i = 0; i < n; ++i) {
      if (!c.Send(text)) break;
      auto a = ReadAnswer(c);
      EXPECT_EQ(a.status, 401) << a.raw;
      if (a.status != 401) break;
      EXPECT_THAT(a.body, HasSubstr(R"("code":"ErrTokenInvalidOrExpired")"));
    }
    return double(ProcessorOf(pid_).own - t0.own) / n;
  };
  per_request(plain, 50);  // the first of everything
  const int n = 600;
  const double plain_cost = per_request(plain, n), deep_cost = per_request(deep, n);
  const double tick_us = 1e6 / double(sysconf(_SC_CLK_TCK));
  std::printf("processor per refused request: %.0f us with a bad signature, %.0f us with deep claims as well\n",
              plain_cost * tick_us, deep_cost * tick_us);
  // Reading the larger request costs a little more; decoding its claims
  // would cost some hundred signature checks.
  EXPECT_LT(deep_cost * tick_us, 4 * plain_cost * tick_us + 500);

  // Beside clients sending such tokens, a normal client is served on time.
  auto took =
      LatenciesBeside(port_, "8 clients sending tokens with deep claims", 8, [&](const std::atomic<bool>& stop) {
        rest::testing::TlsConn c(port_, {});
        const std::string text = request(deep);
        for (int i = 0; i < 50 && !stop && c.connected() && c.Send(text); ++i) ReadAnswer(c);
      });
  EXPECT_LT(took[98].count(), 1000);
  EXPECT_TRUE(Serving("tokens with deep claims"));
}

// Keeps n plain TCP connections to port that never say a word open, dialling
// again whenever the server closes one, until stop.
void KeepSilent(int port, int n, const std::atomic<bool>& stop, std::atomic<int>* redials) {
  auto dial = [port] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress
    return fd;
  };
  std::vector<pollfd> fds(static_cast<size_t>(n));
  for (auto& p : fds) p = {dial(), POLLIN | POLLRDHUP, 0};
  while (!stop) {
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      close(p.fd);
      p = {dial(), POLLIN | POLLRDHUP, 0};
      ++*redials;
    }
  }
  for (auto& p : fds) close(p.fd);
}

TEST_F(ServerAttackTest, ConnectionsThatNeverAskGiveWayToANewClient) {
  // No descriptor is left once the silent ones hold them all: the same wall
  // as the connection cap, with fewer connections. Each would hold its slot
  // until its handshake deadline.
  constexpr int kDeadlineSeconds = 8;
  signal(SIGPIPE, SIG_IGN);  // a connection the service closed fails its write, not the test
  shell_prefix_ = "ulimit -n 200";
  Run({"-readheadertimeout", std::to_string(kDeadlineSeconds)});
  std::atomic<bool> stop{false};
  std::atomic<int> redials{0};
  std::vector<std::thread> silent;
  for (int i = 0; i < 4; ++i) silent.emplace_back([&] { KeepSilent(port_, 100, stop, &redials); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::chrono::milliseconds> took;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = Exchange(port_, RequestText("POST", "/api/v1/config/ips"));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    answered += a.status == 401;
  }
  stop = true;
  for (auto& t : silent) t.join();
  std::sort(took.begin(), took.end());
  std::printf("a new client beside 400 silent connections (%d closed and dialled again): p50 %lld ms, p90 %lld ms\n",
              redials.load(), static_cast<long long>(took[10].count()), static_cast<long long>(took[18].count()));
  EXPECT_EQ(answered, 20);
  // Waiting for a silent connection's deadline takes up to the whole of it.
  EXPECT_LT(took[18], std::chrono::seconds(kDeadlineSeconds) / 4);
  EXPECT_TRUE(Serving("silent connections on every descriptor"));
}

// A stand-in for the container tool on the service's path, which counts the
// programs running at once in count (a file each).
std::string StandInNodeList(const testsupport::TempDir& dir, const std::string& count, const char* pause = "0.3") {
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  fs::create_directories(count);
  testsupport::WriteFile(bin + "/docker", "#!/bin/sh\ntouch " + count + "/$$\nsleep " + pause + "\nrm -f " + count +
                                              "/$$\necho 'node1,Ready'\n");
  fs::permissions(bin + "/docker", fs::perms::owner_all);
  return "export PATH=" + bin + ":$PATH";
}

// One client without a token asking for the node list again and again on a
// kept-alive connection (20 times), counting the lists and the refusals.
void AskForTheNodeList(int port, const std::atomic<bool>& halt, std::atomic<int>* ran, std::atomic<int>* refused) {
  rest::testing::TlsConn c(port, {});
  const std::string ask =
      "POST /api/v1/config/checkinfranodes HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 20 && !halt && c.connected() && c.Send(ask); ++i) {
    auto a = ReadAnswer(c);
    if (a.status == 200) {
      ++*ran;
    } else if (a.status == 500 && a.body.find("Too many programs running") != std::string::npos) {
      ++*refused;
    } else {
      break;
    }
  }
}

TEST_F(ServerAttackTest, OneClientRunsOnlyItsShareOfThePrograms) {
  const std::string count = dir_.file("count");
  shell_prefix_ = StandInNodeList(dir_, count);
  Run();
  auto alone = Latencies(port_, RequestText("GET", "/"), 50);
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0}, refused{0};
  int most = 0;
  std::thread counter([&] {
    while (!stop) {
      int n = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(count)) ++n;
      most = std::max(most, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const ProcessorTime t0 = ProcessorOf(pid_);
  const auto w0 = std::chrono::steady_clock::now();
  auto beside = LatenciesBeside(
      port_, "64 clients asking for the node list", 64,
      [&](const std::atomic<bool>& halt) { AskForTheNodeList(port_, halt, &ran, &refused); }, 50);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const ProcessorTime t1 = ProcessorOf(pid_);
  stop = true;
  counter.join();
  const double hz = double(sysconf(_SC_CLK_TCK));
  std::printf(
      "GET / alone: p50 %lld ms, p99 %lld ms; %d programs ran, %d refused, at most %d at once; processor "
      "%.2f s for the service and %.2f s for its programs in %.1f s\n",
      static_cast<long long>(alone[25].count()), static_cast<long long>(alone[49].count()), ran.load(), refused.load(),
      most, double(t1.own - t0.own) / hz, double(t1.children - t0.children) / hz, wall);
  EXPECT_GT(ran.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // All 64 come from one address: one client's share.
  EXPECT_LE(most, 2);
  EXPECT_LT(beside[49].count(), 1000);
  EXPECT_TRUE(Serving("64 clients asking for the node list"));
}

TEST_F(ServerAttackTest, RefusedProgramsCostANormalClientLittle) {
  // Refusals come back at once, and the clients ask again at once: what each
  // costs the service is what the others feel.
  shell_prefix_ = StandInNodeList(dir_, dir_.file("count"));
  Run();
  constexpr int kN = 300;
  using ms = std::chrono::milliseconds;
  const auto at = [](const std::vector<ms>& took, int percent) { return took[took.size() * percent / 100]; };
  auto alone = Latencies(port_, RequestText("GET", "/"), kN);
  std::atomic<int> ran{0}, refused{0};
  const ProcessorTime t0 = ProcessorOf(pid_);
  const auto w0 = std::chrono::steady_clock::now();
  auto beside = LatenciesBeside(
      port_, "64 clients refused programs", 64,
      [&](const std::atomic<bool>& halt) { AskForTheNodeList(port_, halt, &ran, &refused); }, kN);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const ProcessorTime t1 = ProcessorOf(pid_);
  const double hz = double(sysconf(_SC_CLK_TCK));
  std::printf(
      "GET / alone: p50 %lld ms, p90 %lld ms, p99 %lld ms; beside: p90 %lld ms; %d programs ran, %d refused; "
      "processor %.2f s for the service and %.2f s for its programs in %.1f s\n",
      static_cast<long long>(at(alone, 50).count()), static_cast<long long>(at(alone, 90).count()),
      static_cast<long long>(at(alone, 99).count()), static_cast<long long>(at(beside, 90).count()), ran.load(),
      refused.load(), double(t1.own - t0.own) / hz, double(t1.children - t0.children) / hz, wall);
  EXPECT_GT(refused.load(), 0);
  // Within twice the figures alone. Quiet figures of a few milliseconds get
  // a floor: a loaded machine, or the attack cases beside, widen a tail of
  // 300 samples by tens of milliseconds either way. In the checking
  // build the clients' handshakes, several times dearer, weigh more beside
  // the refusals: three times there.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kTimes = 3;
#else
  constexpr int kTimes = 2;
#endif
  EXPECT_LT(at(beside, 90), kTimes * std::max(at(alone, 90), ms(20)));
  EXPECT_LT(at(beside, 99), kTimes * std::max(at(alone, 99), ms(50)));
  EXPECT_TRUE(Serving("64 clients refused programs"));
}

TEST_F(ServerAttackTest, AClientsQuickProgramsTakeOnlyItsShareOfTheProcessor) {
  // A program that answers at once, asked for again and again: two at a
  // time would start hundreds a second, and starting programs costs the
  // whole machine.
  shell_prefix_ = StandInNodeList(dir_, dir_.file("count"), "0");
  Run();
  auto alone = Latencies(port_, RequestText("GET", "/"), 100);
  const double hz = double(sysconf(_SC_CLK_TCK));
  const auto programs = [&] { return double(ProcessorOf(pid_).children) / hz; };
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      while (!stop) AskForTheNodeList(port_, stop, &ran, &refused);
    });
  }
  // First the programs' start, most of the second of processor they may
  // take at once (what one owes may reach ten seconds of waiting), beside
  // their share of the time since.
  using Seconds = std::chrono::duration<double>;
  const auto w0 = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return Seconds(std::chrono::steady_clock::now() - t).count();
  };
  while (programs() < 0.9 + since(w0) / 10 && since(w0) < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double p0 = programs();
  const auto t0 = std::chrono::steady_clock::now();
  auto beside = Latencies(port_, RequestText("GET", "/"), 100);
  while (since(t0) < 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double used = programs() - p0, wall = since(t0);
  stop = true;
  for (auto& t : clients) t.join();
  std::printf(
      "GET / alone: p50 %lld ms, p99 %lld ms; beside: p50 %lld ms, p99 %lld ms; %d programs ran, %d refused; "
      "programs' processor %.2f s in %.1f s after %.2f s at first\n",
      static_cast<long long>(alone[50].count()), static_cast<long long>(alone[99].count()),
      static_cast<long long>(beside[50].count()), static_cast<long long>(beside[99].count()), ran.load(),
      refused.load(), used, wall, p0);
  EXPECT_GT(ran.load(), 0);
  // A tenth of a core, and the programs under way at either end.
  EXPECT_LT(used, wall / 10 + 0.3);
  EXPECT_LT(beside[99].count(), 1000);
  EXPECT_TRUE(Serving("64 clients asking for a quick node list"));
}

TEST_F(ServerAttackTest, AMultipartBodyCostsWhatItsSizeDoesWhateverItsBoundary) {
  Run();
  // 4 MiB of lines of 60,001 dashes, and a boundary of 60,000 dashes: a
  // search that compares the delimiter wherever its first byte occurs reads
  // the body some 30,000 times. The control is as large, with a boundary of
  // as many letters, which differs from the body at its third byte.
  std::string body;
  while (body.size() < (size_t(4) << 20)) body += std::string(60001, '-') + "x";
  auto request = [&](char fill) {
    return "POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(60000, fill) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string attack = request('-'), control = request('z');
  rest::testing::TlsConn c(port_, {});
  ASSERT_TRUE(c.connected()) << c.error();
  auto refused = [&](const std::string& text) {
    if (!c.Send(text)) return false;
    auto a = ReadAnswer(c);
    EXPECT_EQ(a.status, 401) << a.raw.substr(0, 300);
    return a.status == 401;
  };
  ASSERT_TRUE(refused(control));  // the first of everything
  // The control over enough requests that a clock tick is a small part of
  // its figure, then as many with the dashes, stopped once they cost more
  // than three times as much.
  long long control_ticks = 0, attack_ticks = 0;
  int n = 0;
  ProcessorTime t0 = ProcessorOf(pid_);
  while (control_ticks < 20 && n < 200) {
    ASSERT_TRUE(refused(control));
    ++n;
    control_ticks = ProcessorOf(pid_).own - t0.own;
  }
  t0 = ProcessorOf(pid_);
  int sent = 0;
  while (sent < n && attack_ticks <= 3 * control_ticks) {
    ASSERT_TRUE(refused(attack));
    ++sent;
    attack_ticks = ProcessorOf(pid_).own - t0.own;
  }
  const double tick_ms = 1e3 / double(sysconf(_SC_CLK_TCK));
  std::printf("processor per 4 MiB multipart request: %.1f ms with the letters (%d), %.1f ms with the dashes (%d)\n",
              double(control_ticks) * tick_ms / n, n, double(attack_ticks) * tick_ms / sent, sent);
  EXPECT_EQ(sent, n);
  EXPECT_LE(attack_ticks, 3 * control_ticks);
  EXPECT_TRUE(Serving("multipart bodies with long boundaries"));
}

}  // namespace
