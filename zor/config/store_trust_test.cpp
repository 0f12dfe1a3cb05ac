// Where the zorconfiguration program sends the coordination store's digest
// user and password, asked of the program itself with the administrator's
// token: two stand-in stores that record what they are sent (one with a
// certificate of the product CA, one of another CA) beside a private TLS
// ZooKeeper, MariaDB, slapd, a mock message bus and search-index nodes. No
// route sends the credentials to a server that does not chain to the node's
// installed root CAs, whatever CA file the request names; the product's own
// store still serves every route that names servers; the answers say what
// was checked.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/gojson/gojson.h"
#include "platform/tls/tls.h"
#include "testsupport/depservers/depservers.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// As in the service, a peer that goes away fails only that write.
const bool kNoSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- the stand-in store ----------------------------------------------------------

std::string Int32(int32_t v) {
  const uint32_t n = htonl(static_cast<uint32_t>(v));
  return std::string(reinterpret_cast<const char*>(&n), 4);
}
int32_t ReadInt32(const std::string& s, size_t at) {
  if (s.size() < at + 4) return 0;
  uint32_t n;
  std::memcpy(&n, s.data() + at, 4);
  return static_cast<int32_t>(ntohl(n));
}
std::string Frame(const std::string& body) { return Int32(static_cast<int32_t>(body.size())) + body; }

// A coordination store as far as a client's first packets: a TLS server on
// 127.0.0.1 with the given pair that grants every session and records the
// packets each connection sends after the handshake, the authentication
// packet among them. It answers authentication, ping and close with success
// and every other request with "no node".
class StandInStore {
 public:
  StandInStore(const std::string& cert, const std::string& key) {
    std::string err;
    ctx_ = tls::NewServerContext({cert, key, "", nullptr, tls::ClientAuth::None}, &err);
    if (!ctx_) throw std::runtime_error("stand-in store: " + err);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("stand-in store: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~StandInStore() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    ::close(fd_);
  }
  StandInStore(const StandInStore&) = delete;
  StandInStore& operator=(const StandInStore&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // TCP connections accepted, sessions granted after a handshake, and the
  // authentication packets received ("scheme credential").
  int connections() const { return connections_; }
  int sessions() const { return sessions_; }
  std::vector<std::string> auths() const {
    std::lock_guard lk(mu_);
    return auths_;
  }
  // Whether anything a client sent after a handshake holds text.
  bool Received(const std::string& text) const {
    std::lock_guard lk(mu_);
    for (const std::string& p : packets_) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    auths_.clear();
    packets_.clear();
    connections_ = 0;
    sessions_ = 0;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Reads exactly n bytes, waiting in slices so that the stand-in can stop.
  bool ReadFull(SSL* ssl, size_t n, std::string* out) {
    out->clear();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (out->size() < n) {
      if (stop_ || std::chrono::steady_clock::now() > end) return false;
      char buf[4096];
      const int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out->size())));
      if (r > 0) {
        out->append(buf, static_cast<size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
    }
    return true;
  }
  bool ReadFrame(SSL* ssl, std::string* body) {
    std::string head;
    if (!ReadFull(ssl, 4, &head)) return false;
    const int32_t len = ReadInt32(head, 0);
    return len >= 0 && len < (1 << 20) && ReadFull(ssl, static_cast<size_t>(len), body);
  }

  void Serve(int c) {
    timeval slice{0, 200 * 1000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, c);
    bool up = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      const int r = SSL_accept(ssl);
      if (r == 1) {
        up = true;
        break;
      }
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    }
    std::string body;
    if (up && ReadFrame(ssl, &body)) {
      // protocol version, time-out as asked, a session id, a 16-byte password
      const std::string grant = Int32(0) + Int32(ReadInt32(body, 12)) + std::string(7, '\0') + "\x01" + Int32(16) +
                                std::string(16, 'p') + std::string(1, '\0');
      if (SSL_write(ssl, Frame(grant).data(), static_cast<int>(Frame(grant).size())) > 0) ++sessions_;
      while (ReadFrame(ssl, &body)) {
        const int32_t xid = ReadInt32(body, 0), op = ReadInt32(body, 4);
        {
          std::lock_guard lk(mu_);
          packets_.push_back(body);
          if (op == 100) {  // auth: type, scheme, credential
            const int32_t scheme_len = ReadInt32(body, 12);
            const std::string scheme = body.substr(16, static_cast<size_t>(std::max(scheme_len, 0)));
            const size_t at = 16 + scheme.size();
            const int32_t auth_len = ReadInt32(body, at);
            auths_.push_back(scheme + " " + body.substr(at + 4, static_cast<size_t>(std::max(auth_len, 0))));
          }
        }
        const bool ok = op == 100 || op == 11 || op == -11;
        const std::string reply = Frame(Int32(xid) + std::string(8, '\0') + Int32(ok ? 0 : -101));
        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0 || op == -11) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  tls::SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // the acceptor's alone
  mutable std::mutex mu_;
  std::vector<std::string> auths_, packets_;
  std::atomic<int> connections_{0}, sessions_{0};
};

// ---- the world -------------------------------------------------------------------

using S = testsupport::SlapdServer;
using config::testing::As;
using config::testing::ProgramRunner;

// The servers and the product root, made once for the test process. The
// node's root CAs are the product CA (the ZooKeeper's) and the directory's;
// the node has its key pair and a data key in the ZooKeeper. "Other" is a CA
// the node does not trust, and the stand-in of that name has its certificate.
struct World {
  config::testing::Sandbox box{"storetrust", config::testing::Stores::kUsed};
  const testsupport::TempDir& dir = box.dir();
  std::string root = box.root();
  std::string certs = box.certs() + "/";
  testsupport::ZooKeeperServer& zk = testsupport::ZooKeeperServer::Shared();
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  S directory;
  const testsupport::TestPki& pki = zk.pki();
  std::string other_ca = dir.file("other-ca.pem");  // a CA file on the node, outside the product folders
  StandInStore product{pki.server_cert, pki.server_key};
  StandInStore other{pki.other_server_cert, pki.other_server_key};
  depservers::MockCluster bus;
  // Search-index nodes that take the node's client certificate, with a
  // certificate of each CA.
  depservers::EsNode es_product{{200}, pki.ca_cert, pki.server_cert, pki.server_key};
  depservers::EsNode es_other{{200}, pki.ca_cert, pki.other_server_cert, pki.other_server_key};

  World() {
    box.InstallServer(zk.client_cert(), zk.client_key(), {zk.ca_file(), directory.pki().ca_cert});
    testsupport::WriteFile(other_ca, testsupport::ReadFile(pki.other_ca_cert));
    testsupport::WriteFile(root + "/etc/opt/kestro/zor/config", "ZK_URI = " + zk.address() + "\n", 0600);
    box.InstallStoreClient(certs + "rootCAs/SSCert.pem", certs + "servercert.pem", certs + "serverkey.pem");
    config::testing::InStoreAs(zk, dir.file("work"), zk.address(), [&] {
      zcrypt::KeyPackage keys;
      if (auto err = zcrypt::GenerateAndWriteKeyPair(certs)) throw std::runtime_error(err->Error());
      if (auto err = keys.InitKeys(certs)) throw std::runtime_error(err->Error());
      keys.SetZORKeysPath(root + "/etc/opt/kestro/zor/.creds/");
      if (auto err = keys.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
    });
  }

  std::string Database() const { return db.host() + ":" + std::to_string(db.port()); }
  const testsupport::MariaDbServer::Account& Account() const { return db.x509_account(); }
  // The product path of the installed file name under the certificate folder.
  static std::string Installed(const std::string& name) { return "/etc/opt/kestro/zor/certs/" + name; }

  // The database account and its TLS files, as requests name them.
  gojson::Value DatabaseValues() const {
    return {{"db_user", Account().user},
            {"db_pass", Account().password},
            {"db_uri", Database()},
            {"db_secure", "yes"},
            {"db_client_ca", db.pki().ca_cert},
            {"db_client_cert", db.pki().client_cert},
            {"db_client_key", db.pki().client_key}};
  }
  // A dependency check of store servers under ca, with the bus, the database
  // and the search index that answers with a certificate of that CA.
  gojson::Value Dependencies(const std::string& servers, const std::string& ca) const {
    const depservers::EsNode& es = ca == other_ca ? es_other : es_product;
    gojson::Value v = DatabaseValues();
    v.update({{"zk_uri", servers},
              {"kafka_uri", bus.bootstraps()},
              {"kafka_secure_mode", "no"},
              {"es_uri", es.address()},
              {"es_secure_mode", "yes"},
              {"zorservercert", Installed("servercert.pem")},
              {"zorserverkey", Installed("serverkey.pem")},
              {"zorcacert", ca}});
    return v;
  }
  // A full configuration naming servers, under ca.
  gojson::Value FullConfiguration(const std::string& servers, const std::string& ca) const {
    gojson::Value v = config::testing::FullConfigurationBody(db, Account(), "yes", servers, directory);
    v["es_uri"] = "";
    v["kafka_uri"] = "";
    v["zorcacert"] = ca;
    return v;
  }
  gojson::Value Credentials(const std::string& servers) const {
    gojson::Value v = DatabaseValues();
    v["zkUri"] = servers;
    return v;
  }
  static gojson::Value DataServer(const std::string& servers) {
    return {{"server_uri", "192.0.2.20"}, {"health", "ok"}, {"agents", {"a1"}}, {"zkUri", servers}};
  }
};
World* w = nullptr;

// A request of the stores' routes may take a few store time-outs.
constexpr auto kStoreWait = 120s;

ProgramRunner StartService() {
  config::testing::Requests r;
  r.as = As::kAdministrator;
  r.wait = kStoreWait;
  r.configure_wait = kStoreWait;
  ProgramRunner run(w->root, w->dir.file("service.out"), w->dir.file("service.log"), r);
  run.Start(config::testing::StoreLaunch(w->zk, w->dir.file("service.log"), w->zk.address()));
  return run;
}

// The values of key in a list of objects, as a list.
gojson::Value Field(const gojson::Value& list, const char* key) {
  gojson::Value out = gojson::Value::array();
  if (!list.is_array()) return out;
  for (const gojson::Value& item : list) out.push_back(item.is_object() ? item.value(key, "") : "");
  return out;
}

// One request of a route, naming servers, its body made for them.
struct RouteCase {
  const char* name;
  const char* route;
  std::function<gojson::Value(const std::string& servers)> body;
};

class StoreTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
  void SetUp() override {
    w->product.Clear();
    w->other.Clear();
  }

  // Every route that names store servers, with the node's own certificate
  // files or, where the route takes one, the CA file given.
  static std::vector<RouteCase> Routes(const std::string& ca) {
    auto dependencies = [ca](const std::string& s) { return w->Dependencies(s, ca); };
    auto configuration = [ca](const std::string& s) { return w->FullConfiguration(s, ca); };
    auto named = [](const std::string& s) { return gojson::Value{{"zk_uri", s}}; };
    auto credentials = [](const std::string& s) { return w->Credentials(s); };
    // clang-format off
    return {
        {"dependency check",     "validatedependency",  dependencies},
        {"full configuration",   "configurezor",        configuration},
        {"read-back",            "getzorconfiguration", named},
        {"keys and database",    "initializekeysanddb", named},
        {"database credentials", "updatedbcreds",       credentials},
        {"data scale",           "setdatascaleconfig",  World::DataServer},
    };
    // clang-format on
  }
};

// The server of another CA gets no credentials from any route, also when the
// request names that CA's file; the route still reached it. A dependency
// check says which steps it could not make and why, and a full
// configuration, which needs the credentials there, is refused with a code.
TEST_F(StoreTrustTest, NoRouteSendsTheCredentialsToAServerOfAnotherCA) {
  const auto s = StartService();
  const std::string digest = w->zk.digest_password();
  for (const std::string& ca : {w->other_ca, World::Installed("rootCAs/SSCert.pem")}) {
    for (const RouteCase& c : Routes(ca)) {
      SCOPED_TRACE(std::string(c.name) + " under " + ca);
      w->other.Clear();
      const auto a = s.Post(c.route, c.body(w->other.address()));
      EXPECT_NE(0, a.status) << a.raw;
      EXPECT_GT(w->other.connections(), 0) << "the route did not reach the server";
      EXPECT_THAT(w->other.auths(), ::testing::IsEmpty());
      EXPECT_FALSE(w->other.Received(digest)) << "the store password reached the server";

      const bool trusted_by_request = ca == w->other_ca;
      if (std::string(c.route) == "validatedependency" && trusted_by_request) {
        EXPECT_EQ(200, a.status) << a.raw << s.log();
        gojson::Value answer;
        if (gojson::Parse(a.body, &answer) || !answer.is_object()) {
          ADD_FAILURE() << "no account of the checks: " << a.raw;
          continue;
        }
        EXPECT_EQ(gojson::Value({"zk_uri: connection", "zk_uri: TLS handshake under the CA file", "zk_uri: session",
                                 "kafka_uri", "db_uri", "es_uri"}),
                  answer["checked"]);
        EXPECT_EQ(gojson::Value({"zk_uri: digest authentication as the store user",
                                 "zk_uri: /quillstone asked as the store user"}),
                  Field(answer["not_checked"], "check"));
        for (const gojson::Value& reason : Field(answer["not_checked"], "reason")) {
          EXPECT_THAT(reason.get<std::string>(), HasSubstr("does not chain to the node's installed root CAs"));
        }
        EXPECT_EQ(1, w->other.sessions()) << "only the session without credentials";
      } else if (std::string(c.route) == "configurezor" && trusted_by_request) {
        EXPECT_EQ(400, a.status) << a.raw;
        EXPECT_EQ("ErrInvalidInput", a.code) << a.body;
        EXPECT_THAT(a.message, HasSubstr("The coordination-store servers do not prove the product's certificate"));
        EXPECT_THAT(a.message, HasSubstr("does not chain to the node's installed root CAs"));
      } else {
        // The handshake under the node's own trust, or the one the request
        // names, refuses the server.
        EXPECT_NE(200, a.status) << a.raw;
        EXPECT_EQ(0, w->other.sessions());
      }
    }
  }
}

// The stand-in of the product CA proves the node's trust: the credentials go
// there (so the recorder above sees them when they are sent), and the
// dependency check makes every step.
TEST_F(StoreTrustTest, AServerOfTheProductCAGetsTheCredentials) {
  const auto s = StartService();
  for (const RouteCase& c : Routes(World::Installed("rootCAs/SSCert.pem"))) {
    SCOPED_TRACE(c.name);
    w->product.Clear();
    const auto a = s.Post(c.route, c.body(w->product.address()));
    EXPECT_NE(0, a.status) << a.raw;
    const auto auths = w->product.auths();
    EXPECT_THAT(auths, ::testing::Not(::testing::IsEmpty())) << a.raw;
    EXPECT_THAT(auths, ::testing::Each("digest " + w->zk.digest_user() + ":" + w->zk.digest_password()));
    if (std::string(c.route) == "validatedependency") {
      EXPECT_EQ(200, a.status) << a.raw << s.log();
      EXPECT_EQ("", a.body) << "every check made";
    }
  }
}

// Every route that names servers works on the product's store (after a full
// configuration of the node, which the later routes read).
TEST_F(StoreTrustTest, TheProductStoreServesEveryRouteThatNamesServers) {
  const auto s = StartService();
  for (const RouteCase& c : Routes(World::Installed("rootCAs/SSCert.pem"))) {
    SCOPED_TRACE(c.name);
    const auto a = s.Post(c.route, c.body(w->zk.address()));
    EXPECT_EQ(200, a.status) << a.raw << s.log();
    if (std::string(c.route) == "validatedependency") {
      EXPECT_EQ("", a.body) << "every check made";
    }
  }
  EXPECT_EQ(w->Account().user, config::testing::StoredParam(w->zk, w->dir.file("work"), w->zk.address(), "dbuser"));
}

}  // namespace
