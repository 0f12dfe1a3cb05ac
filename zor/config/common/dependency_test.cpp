// The dependency checks against the TLS ZooKeeper server, librdkafka's mock
// cluster (plain, and behind a TLS relay) and a small HTTPS search-index
// fixture.
#include "zor/config/common/dependency.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/https/https.h"
#include "testsupport/depservers/depservers.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using depservers::MockCluster;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ZooKeeperServer;

// As in the service, a peer that goes away fails only that write.
const bool kNoSigpipe = [] {
  // Runs while the program's globals are set up, before any test. A write to a closed socket then
  // returns an error instead of ending the process, and the relay's Pump counts on testing that
  // result.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A null error gives "<nil>", which is why that text stands for success in a case table further
// down.
std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
// An address for the refused cases; they depend on nobody taking the port between this call and
// the check.
std::string Dead() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// The test PKI of the bus and search-index fixtures, with a server
// certificate for another name and a CA file holding no certificate.
struct Pki {
  // Declared first because the initialisers of the members below build their paths from it.
  testsupport::TempDir dir{"dependency-pki"};
  testsupport::TestPki pki = testsupport::MakeTestPki(dir.file("pki"));
  std::string elsewhere_cert = dir.file("elsewhere.pem"), elsewhere_key = dir.file("elsewhere.key");
  std::string no_ca = dir.file("noca.pem");
  Pki() {
    // Signed by the same CA as the regular server certificate, so that only the name is wrong and
    // a refusal can come from nothing else.
    testsupport::IssueCert(pki.ca_cert, pki.ca_key, "elsewhere", {"DNS:elsewhere.example"}, false, elsewhere_cert,
                           elsewhere_key);
    // The file can be read but yields an empty pool, which separates "trusts nothing" from "cannot
    // be read".
    testsupport::WriteFile(no_ca, "no certificate here\n");
  }
};
const Pki& P() {
  // Built on the first call and shared by the cases after it, so the keys and certificates are
  // issued once per process.
  static const base::NoDestructor<Pki> p;
  return *p;
}

// A search-index node of the test PKI.
struct EsNode : depservers::EsNode {
  // The default arguments are evaluated at each call, so the PKI is not built before a node is
  // first created.
  explicit EsNode(std::vector<int> statuses, const std::string& cert = P().pki.server_cert,
                  const std::string& key = P().pki.server_key)
      : depservers::EsNode(std::move(statuses), P().pki.ca_cert, cert, key) {}
};

// ---- coordination store ----------------------------------------------------

// The node's root CAs, in a working folder of the case, are the store's CA.
class ZkCheckTest : public ::testing::Test {
 protected:
  // The order matters: the credentials are set before the remembered ones are dropped, and the
  // working folder is changed before NodeRoots, which writes to a relative path.
  void SetUp() override {
    auto& zk = ZooKeeperServer::Shared();
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    zzk::testing::ForgetCredentials();
    std::filesystem::create_directories(work_.file("certs/rootCAs"));
    std::filesystem::current_path(work_.path());
    NodeRoots(testsupport::ReadFile(zk.ca_file()));
  }
  // Overwrites the root CA file of the current working folder, so a case can change the node's
  // trust between two checks.
  static void NodeRoots(const std::string& pem) { testsupport::WriteFile("certs/rootCAs/SSCert.pem", pem); }

  // These members are constructed before SetUp changes the environment and the folder, so what
  // they keep is the state from before the case.
  const zzk::testing::KeepStoreSettings keep_;
  const testsupport::KeepWorkingFolder folder_;
  testsupport::TempDir work_{"zkcheck-work"};
};

// Each row changes one thing against the first, working row, so a failure points at that thing.
// The node's roots are the store's CA throughout, which keeps the node's trust from being the
// reason.
TEST_F(ZkCheckTest, ReachesTheStoreOnlyWithItsCertificates) {
  auto& zk = ZooKeeperServer::Shared();
  const auto& pki = zk.pki();
  // Needed to reach the same server by name: the second row shows that its certificate also passes
  // for "localhost".
  const std::string port = std::to_string(zk.port());
  struct Case {
    std::string servers, ca, cert, key;
    bool ok;
  } cases[] = {
      {zk.address(), pki.ca_cert, pki.client_cert, pki.client_key, true},
      {"localhost:" + port, pki.ca_cert, pki.client_cert, pki.client_key, true},
      {Dead() + "," + zk.address(), pki.ca_cert, pki.client_cert, pki.client_key, true},  // tried in turn
      {zk.address(), pki.other_ca_cert, pki.client_cert, pki.client_key, false},          // wrong CA
      {zk.address(), pki.ca_cert + ".missing", pki.client_cert, pki.client_key, false},
      {zk.address(), pki.client_cert, pki.client_cert, pki.client_key, false},  // no CA in the file
      {zk.address(), pki.ca_cert, pki.ca_cert, pki.client_key, false},          // pair does not match
      {Dead(), pki.ca_cert, pki.client_cert, pki.client_key, false},            // refused
      {"no-such-host.invalid:2181", pki.ca_cert, pki.client_cert, pki.client_key, false},
      {zk.address() + ",", pki.ca_cert, pki.client_cert, pki.client_key, false},  // empty entry cannot resolve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers + " " + c.ca + " " + c.cert);
    gofmt::error err = common::ValidateZKURI(c.servers, c.ca, c.cert, c.key);
    if (c.ok) {
      EXPECT_EQ(nullptr, err) << Text(err);
    } else {
      ASSERT_NE(nullptr, err);
      // Holds for the missing file and the mismatched pair as well: the files are read during the
      // dial, so their errors reach the caller through the store client.
      auto driver = pyxerr::AsDriverError(err);  // the client's failure, unchanged
      ASSERT_TRUE(driver) << Text(err);
      EXPECT_EQ("zk", driver->Source());
    }
  }
}

// The credentials go only to a store whose certificate chains to the node's
// root CAs too; under the request's CA alone the check makes the steps it can
// without them, and one that needs them is refused.
TEST_F(ZkCheckTest, AuthenticatesOnlyWithServersOfTheNodesRootCAs) {
  // The request's own files are right in every row; only the node's roots change, so the session
  // without credentials succeeds each time.
  auto& zk = ZooKeeperServer::Shared();
  const auto& pki = zk.pki();
  const std::vector<std::string> without = {"connection", "TLS handshake under the CA file", "session"};
  // The full list is built from the short one, which also pins the order in which the steps are
  // reported.
  std::vector<std::string> all = without;
  all.insert(all.end(), {"digest authentication as the store user", "/quillstone asked as the store user"});
  struct Case {
    const char* name;
    std::string roots;  // the node's root CA file; "" for a folder in its place
    bool complete;
    const char* why;
  } cases[] = {
      {"the store's CA", testsupport::ReadFile(pki.ca_cert), true, ""},
      {"another CA first", testsupport::ReadFile(pki.other_ca_cert) + testsupport::ReadFile(pki.ca_cert), true, ""},
      {"another CA only", testsupport::ReadFile(pki.other_ca_cert), false, "unable to get local issuer certificate"},
      {"unreadable", "", false, "(certs/rootCAs/SSCert.pem): the file cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.roots.empty()) {
      // A folder in the file's place makes reading fail. This row has to stay last, as NodeRoots
      // could not write its file over the folder.
      std::filesystem::remove("certs/rootCAs/SSCert.pem");
      std::filesystem::create_directory("certs/rootCAs/SSCert.pem");
    } else {
      NodeRoots(c.roots);
    }
    // Looks at the partial result itself; the call to ValidateZKURI below repeats the check to see
    // how the same situation is refused.
    auto [check, err] = common::CheckZKURI(zk.address(), pki.ca_cert, pki.client_cert, pki.client_key);
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ(c.complete ? all : without, check.made);
    EXPECT_EQ(c.complete, check.complete());
    gofmt::error refused = common::ValidateZKURI(zk.address(), pki.ca_cert, pki.client_cert, pki.client_key);
    if (c.complete) {
      EXPECT_EQ(nullptr, refused) << Text(refused);
      // The expectations after this line concern servers that do not prove the node's roots.
      continue;
    }
    EXPECT_EQ(
        std::vector<std::string>({"digest authentication as the store user", "/quillstone asked as the store user"}),
        check.notMade);
    EXPECT_THAT(check.why, HasSubstr("does not chain to the node's installed root CAs"));
    EXPECT_THAT(check.why, HasSubstr(c.why));
    // Here the refusal is the product's own error, unlike the client failures in the test before,
    // and it still contains the reason from the check.
    EXPECT_TRUE(pyxerr::HasCode(refused, pyxerr::ErrInvalidInput)) << Text(refused);
    EXPECT_THAT(Text(refused), HasSubstr("do not prove the product's certificate"));
    EXPECT_THAT(Text(refused), HasSubstr(c.why));
  }
}

TEST_F(ZkCheckTest, RefusesNulAndNeedsTheStoreCredentials) {
  auto& zk = ZooKeeperServer::Shared();
  const auto& pki = zk.pki();
  gofmt::error err =
      common::ValidateZKURI(zk.address() + std::string("\0x", 2), pki.ca_cert, pki.client_cert, pki.client_key);
  EXPECT_EQ("ErrInvalidInput: Invalid dependency parameters", Text(err));

  // The server proves itself in this case, so the check gets as far as fetching the credentials
  // and fails there. Forgetting them is needed because SetUp's values may already have been read.
  env::Unset("ZK_PASS");
  zzk::testing::ForgetCredentials();
  err = common::ValidateZKURI(zk.address(), pki.ca_cert, pki.client_cert, pki.client_key);
  EXPECT_THAT(Text(err), StartsWith("ErrConfigReadFailed: Invalid ZK credentials"));
}

// ---- message bus -------------------------------------------------------------

// Terminates TLS on a loopback port (client certificate required) and relays
// the plain bytes to a target port.
class TlsRelay {
 public:
  // The mock cluster speaks plain text only, so the TLS rows go through this relay. The
  // constructor throws when it cannot listen, which fails the test at once.
  TlsRelay(int target, const testsupport::TestPki& pki) : target_(target) {
    tls::CertPool cas;
    cas.AppendFromFile(pki.ca_cert);
    tls::ServerConfig cfg{pki.server_cert, pki.server_key, "", &cas, tls::ClientAuth::Require};
    std::string err;
    ctx_ = tls::NewServerContext(cfg, &err);
    if (!ctx_) throw std::runtime_error(err);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left 0, so the system picks a free one, and getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay listen");
    port_ = ntohs(a.sin_port);
    // Started last, when the socket, port and context that the loop uses are in place.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TlsRelay() {
    // The order matters. The flag and the shutdown end the accept loop, and joining it means no
    // connection is added afterwards. Then the open sockets are shut down to wake their threads,
    // and the descriptors are closed only after those threads have ended, so no thread can meet a
    // reused number.
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    accept_.join();
    {
      // Held for the shutdowns only: each Serve thread takes the same mutex at its end, so joining
      // while holding it would deadlock.
      std::lock_guard lk(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      // With stop_ set, a connection that slipped in during the shutdown is closed here, as it was
      // never added to the list.
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      // Descriptor and thread are added under one lock. The new thread may run at once, since it
      // needs the mutex only when it finishes.
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    int plain = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    // The cluster is contacted only after the handshake, so a client refused by TLS never reaches
    // it.
    if (SSL_accept(ssl) == 1 && connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(ssl, fd, plain);
    SSL_free(ssl);
    close(plain);
    std::lock_guard lk(mu_);
    // Shut down but not closed: the descriptor stays in fds_, and the destructor closes it.
    shutdown(fd, SHUT_RDWR);
  }
  // Moves bytes both ways on one thread until either side ends or the relay stops.
  void Pump(SSL* ssl, int fd, int plain) {
    char buf[16384];
    while (!stop_) {
      // Bytes that OpenSSL has already decrypted do not show in poll, which watches the socket.
      // Waiting there while some are pending could stall a request that has in fact arrived.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
        // The wait ends after 200 ms at the latest so that stop_ is looked at again.
        if (poll(p, 2, 200) <= 0) continue;
        if (p[1].revents) {
          ssize_t n = read(plain, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        if (!p[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // No application data yet, which is not the end of the connection.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      // A write may take only a part: of 16384 bytes, a first write of 10000 leaves off at 10000
      // and the next one sends the remaining 6384.
      for (int off = 0; off < n;) {
        ssize_t w = write(plain, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += static_cast<int>(w);
      }
    }
  }

  int target_;
  tls::SslCtxPtr ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

TEST(KafkaCheck, FetchesMetadataPlainOrOverTls) {
  MockCluster cluster;
  // Declared after the cluster, so it is destroyed first and its connections end while their
  // target still exists.
  TlsRelay relay(cluster.port(), P().pki);
  const auto& pki = P().pki;
  struct Case {
    std::string brokers, mode, ca, cert, key;
    bool ok;
    std::string text;  // a part of the failure
  } cases[] = {
      {cluster.bootstraps(), "", "", "", "", true, ""},
      {cluster.bootstraps(), "true", "", "", "", true, ""},  // any word but "yes": plain
      {Dead() + "," + cluster.bootstraps(), "no", "", "", "", true, ""},
      {Dead(), "no", "", "", "", false, "Connection refused"},
      {relay.address(), "YES", pki.ca_cert, pki.client_cert, pki.client_key, true, ""},
      {relay.address(), "yes", pki.other_ca_cert, pki.client_cert, pki.client_key, false, "certificate verify failed"},
      {relay.address(), "yes", P().no_ca, pki.client_cert, pki.client_key, false, "certificate verify failed"},
      {cluster.bootstraps(), "yes", pki.ca_cert, pki.client_cert, pki.client_key, false, "SSL"},  // plain broker
      {relay.address(), "yes", pki.ca_cert + ".missing", pki.client_cert, pki.client_key, false,
       "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brokers + " " + c.mode + " " + c.ca);
    // The plain rows pass empty file names, which shows that the certificate files are not touched
    // unless the mode is "yes".
    gofmt::error err = common::ValidateKafkaURI(c.brokers, c.mode, c.ca, c.cert, c.key);
    if (c.ok) {
      EXPECT_EQ(nullptr, err) << Text(err);
    } else {
      EXPECT_THAT(Text(err), HasSubstr(c.text));
      // Bus failures carry no product error code: they are the library's or the file's own errors,
      // passed on unchanged.
      EXPECT_FALSE(pyxerr::AsError(err));
    }
  }
}

// ---- search index ------------------------------------------------------------

class EsCheckTest : public ::testing::Test {
 protected:
  static gofmt::error Check(const std::string& address, const std::string& mode = "yes",
                            const std::string& ca = P().pki.ca_cert) {
    // A wait of 10 ms in place of the production 10 s: the row with five requests sleeps four
    // times, about 40 ms.
    return common::ValidateESURI(address, mode, ca, P().pki.client_cert, P().pki.client_key,
                                 std::chrono::milliseconds(10));
  }
};

TEST_F(EsCheckTest, OneNodeIsAskedAgainWhileItAnswers503) {
  struct Case {
    std::vector<int> statuses;
    size_t requests;
    const char* text;
  } cases[] = {
      {{200}, 1, "<nil>"},
      {{503, 503, 200}, 3, "<nil>"},
      {{503}, 5, "Elastic search validation failed"},
      {{404}, 1, "Elastic search validation failed"},
  };
  // The row with a lone 503 reaches the limit of five requests, while 404 fails after one, so only
  // 503 is repeated.
  for (const Case& c : cases) {
    EsNode node(c.statuses);
    EXPECT_EQ(c.text, Text(Check(node.address(), "YES")));
    // Compares the whole request log, so the count and the path are checked together.
    EXPECT_EQ(std::vector<std::string>(c.requests, "GET /"), node.requests());
  }
}

TEST_F(EsCheckTest, AListIsTriedInOrderUntilOneAnswers200) {
  EsNode first({200}), second({200}), busy({503}), busy2({503});
  // The space after the comma must be trimmed, or the second entry could not be parsed. Here the
  // first node answers, and the count of 0 shows that the list stops there.
  EXPECT_EQ(nullptr, Check(first.address() + ", " + second.address()));
  EXPECT_EQ(1u, first.requests().size());
  EXPECT_EQ(0u, second.requests().size());

  // A dead first entry is passed over, and the tab and the trailing space around the second are
  // removed.
  EXPECT_EQ(nullptr, Check(Dead() + ",\t" + second.address() + " "));
  EXPECT_EQ(1u, second.requests().size());
  EXPECT_EQ(nullptr, Check(first.address() + ","));  // the empty entry is never reached

  // Both nodes answer, but neither with 200, so the general error of the list comes back instead
  // of the message for a single node.
  gofmt::error err = Check(busy.address() + "," + busy2.address());
  EXPECT_EQ("ErrESInitFailed: Elasticsearch validate request failed.", Text(err));
  EXPECT_EQ(500, pyxerr::AsError(err)->Code().GetHTTPError());
  EXPECT_EQ(1u, busy.requests().size());  // no second try in a list
  EXPECT_EQ(1u, busy2.requests().size());
}

TEST_F(EsCheckTest, FailuresOfTheRequestItself) {
  EsNode node({200});
  // Its certificate comes from the trusted CA, so in its row only the name check can fail.
  EsNode elsewhere({200}, P().elsewhere_cert, P().elsewhere_key);
  struct Case {
    std::string address, mode, ca;
    std::string text;  // a part of the failure
  } cases[] = {
      {" " + node.address(), "yes", P().pki.ca_cert, "parse \"https:// 127.0.0.1"},  // one node: not trimmed
      {node.address(), "yes", P().pki.other_ca_cert, "Get \"https://"},
      {node.address(), "yes", P().no_ca, "Get \"https://"},
      {elsewhere.address(), "yes", P().pki.ca_cert, "Get \"https://"},  // name not in the certificate
      {node.address(), "true", P().pki.ca_cert, "Get \"http://"},       // plain HTTP to a TLS node
      {node.address(), "yes", P().pki.ca_cert + ".missing", "open "},
      {node.address() + std::string("\0", 1), "yes", P().pki.ca_cert, "ErrInvalidInput: Invalid dependency parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.mode + " " + c.ca);
    EXPECT_THAT(Text(Check(c.address, c.mode, c.ca)), HasSubstr(c.text));
  }
  // No HTTP request arrived at either node: each row failed earlier, at the arguments, the files,
  // the URL or the handshake.
  EXPECT_EQ(0u, node.requests().size());
  EXPECT_EQ(0u, elsewhere.requests().size());
}

}  // namespace
