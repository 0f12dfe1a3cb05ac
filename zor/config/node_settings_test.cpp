// What moves the node's settings, asked of the zorconfiguration program
// itself against private servers: ZooKeeper A (the store the node is
// configured with), ZooKeeper B (another store of the same PKI and digest
// user), MariaDB and slapd. Only a full configuration that passes every check
// moves the node, and it moves it whole; a request that names servers for its
// own work leaves the node where it was; the store's credentials go to no
// server the node is not configured with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/tls/tls.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/common/scale.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The servers and the product root, made once for the test process.
struct World {
  config::testing::Sandbox box{"nodesettings", config::testing::Stores::kUsed};
  const testsupport::TempDir& dir = box.dir();
  std::string root = box.root();
  std::string etc = root + "/etc/opt/kestro/zor/";
  std::string certs = etc + "certs/";
  testsupport::ZooKeeperServer& a = testsupport::ZooKeeperServer::Shared();
  testsupport::TempDir b_home{"nodesettings-b"};
  std::unique_ptr<testsupport::ZooKeeperServer> b;
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  S directory;
  std::string other_node = dir.file("other-node/");  // another node's key pair

  World() {
    testsupport::WriteFile(b_home.file("digest-password"), a.digest_password(), 0600);
    testsupport::ZooKeeperOptions o;
    o.home = {b_home.path(), a.pki(), 0};
    o.start_timeout = std::chrono::seconds(120);  // a loaded machine starts a JVM slowly
    b = std::make_unique<testsupport::ZooKeeperServer>(o);

    fs::create_directories(other_node);
    box.InstallServer(a.client_cert(), a.client_key(), {a.ca_file(), directory.pki().ca_cert});
    box.InstallStoreClient(certs + "rootCAs/SSCert.pem", certs + "servercert.pem", certs + "serverkey.pem");
    if (auto err = zcrypt::GenerateAndWriteKeyPair(certs)) throw std::runtime_error(err->Error());
    if (auto err = zcrypt::GenerateAndWriteKeyPair(other_node)) throw std::runtime_error(err->Error());
    // The node's data key in A, as an installed node has it.
    InStore(a.address(), [&] {
      zcrypt::KeyPackage keys;
      if (auto err = keys.InitKeys(certs)) throw std::runtime_error(err->Error());
      keys.SetZORKeysPath(etc + ".creds/");
      if (auto err = keys.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
    });
  }

  std::string Database() const { return db.host() + ":" + std::to_string(db.port()); }
  std::string ConfigFile() const { return etc + "config"; }

  // Runs fn with this process on servers as the service reaches them.
  template <class Fn>
  void InStore(const std::string& servers, Fn fn) {
    config::testing::InStoreAs(a, dir.file("work"), servers, fn);
  }
  std::string Param(const std::string& servers, const char* name) {
    return config::testing::StoredParam(a, dir.file("work"), servers, name);
  }

  // Every case starts from a node whose local file names A, which holds its
  // data key, from a B that was never configured and from an empty database
  // (the full configuration stores the first administrator role).
  void Reset() {
    b->Wipe();
    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    testsupport::WriteFile(ConfigFile(), LocalFile(a.address()), 0600);
  }
  static std::string LocalFile(const std::string& servers) {
    return "ZK_URI = " + servers + "\nSECURE_DB_CONNECTION = no\nDB_CLIENT_CERT_PATH = \n";
  }

  // B holds the configuration of another node: a data key wrapped with that
  // node's key pair, and a database password encrypted with it.
  void GiveBAnotherNodesConfiguration() {
    InStore(b->address(), [&] {
      zcrypt::KeyPackage other;
      if (auto err = other.InitKeys(other_node)) throw std::runtime_error(err->Error());
      other.SetZORKeysPath(other_node);
      if (auto err = other.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
      if (auto err = other.SetCredInConf(zzk::Store::Node(), "DB_CRED", "other-node-pass"))
        throw std::runtime_error(err->Error());
    });
  }

  // A full configuration of this node naming servers, with a database
  // account and its TLS flag.
  gojson::Value FullConfiguration(const std::string& servers, const testsupport::MariaDbServer::Account& account,
                                  const std::string& secure = "yes") const {
    gojson::Value v = config::testing::FullConfigurationBody(db, account, secure, servers, directory);
    v["es_uri"] = "";
    v["kafka_uri"] = "";
    v["domain_names"] = "node.example";
    return v;
  }
  // A credential update to the TLS account, into servers.
  gojson::Value CredentialUpdate(const std::string& servers) const {
    return {{"db_user", db.tls_account().user},
            {"db_pass", db.tls_account().password},
            {"db_uri", Database()},
            {"db_secure", "yes"},
            {"db_client_ca", db.pki().ca_cert},
            {"db_client_cert", db.pki().client_cert},
            {"db_client_key", db.pki().client_key},
            {"zkUri", servers}};
  }
  gojson::Value FullConfiguration(const std::string& servers) const {
    return FullConfiguration(servers, db.tls_account());
  }
};
World* w = nullptr;

// A missing file reads as "<none>", apart from an empty one.
std::string ReadIfThere(const std::string& path) { return config::testing::ReadIfThere(path, "<none>"); }

using config::testing::Answer;
using config::testing::As;
using config::testing::ProgramRunner;
using config::testing::WithFaults;

// One run of the program, with the store servers of its local configuration
// file; extra goes into its start environment. Its requests are the
// administrator's unless a case says otherwise, the node's client
// certificate is a registration's, and every request waits 150 s.
ProgramRunner StartService(const std::map<std::string, std::string>& extra = {}) {
  config::testing::Requests r;
  r.as = As::kAdministrator;
  r.wait = r.configure_wait = 150s;
  r.cert_file = w->a.client_cert();
  r.key_file = w->a.client_key();
  ProgramRunner run(w->root, w->dir.file("service.out"), w->dir.file("service.log"), r);
  config::testing::Launch l = config::testing::StoreLaunch(w->a, w->dir.file("service.log"));
  for (const auto& [k, v] : extra) l.env[k] = v;
  l.die_with_test = true;
  run.Start(l);
  return run;
}

// A registration of a scale node with this public key (PKCS #1 DER) and
// the client certificate of the node's PKI.
Answer Register(const ProgramRunner& s, const std::string& servers, const std::vector<std::uint8_t>& key) {
  return s.Post("registerscalewithzor", gojson::Marshal(common::CertInfoReq{servers, key, false, ""}).value(),
                As::kClient);
}

// A TCP listener that only counts the connections made to it: a server
// where nothing answers, and a witness of every dial.
class Witness {
 public:
  Witness() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(sa.sin_port);
  }
  ~Witness() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections made so far (each accepted and closed at once).
  int Dialled() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return dialled_;
      ::close(c);
      ++dialled_;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int dialled_ = 0;
};

// The DER bytes of a new RSA public key, as a scale node sends it.
std::vector<std::uint8_t> ScaleNodeKey(const std::string& dir) {
  fs::create_directories(dir);
  if (auto err = zcrypt::GenerateAndWriteKeyPair(dir)) throw std::runtime_error(err->Error());
  const std::optional<tls::PemBlock> block = tls::DecodePem(testsupport::ReadFile(dir + "/epublickey.pem"));
  if (!block) throw std::runtime_error("no public key");
  return std::vector<std::uint8_t>(block->bytes.begin(), block->bytes.end());
}

// What a request may not change: the parameters of the configured store, the
// local configuration file and the key and credentials files.
std::map<std::string, std::string> NodeState(const std::string& servers) {
  std::map<std::string, std::string> out;
  for (const char* name : {"dbuser", "dburi", "dbsecure", "dbclientca", "dbconnparam", "db_cred", "zorkey", "ldapadmin",
                           "ldaphost", "ldapserverctx", "domainnames", "hostaddress", "esuri"}) {
    out[std::string("store ") + name] = w->Param(servers, name);
  }
  for (const char* f : {"config", ".creds/.encZORKey", ".creds/.encZORCreds", ".encZORKey", ".encZORCreds"}) {
    out[std::string("file ") + f] = ReadIfThere(w->etc + f);
  }
  return out;
}

class NodeSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
  void SetUp() override { w->Reset(); }

  // The node configured with A by a first full configuration.
  static std::unique_ptr<ProgramRunner> ConfiguredNode() {
    auto s = std::make_unique<ProgramRunner>(StartService());
    const auto t0 = Clock::now();
    s->Configure(w->FullConfiguration(w->a.address()), "the first configuration, in A");
    std::cout << "[ timing   ] first full configuration: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
    EXPECT_EQ("200 ", s->AdminLogin()) << s->log();
    return s;
  }

  // A full configuration of the configured node with field set to value
  // (and a new domain name) is refused with a coded error below status
  // `below`; the node's store, its logins and a restarted service's are as
  // before.
  static void ExpectRefusedLeavingTheNodeAsItWas(const char* field, const std::string& value, int below) {
    auto s = ConfiguredNode();
    const auto before = NodeState(w->a.address());
    gojson::Value body = w->FullConfiguration(w->a.address());
    body[field] = value;
    body["domain_names"] = "refused.example";
    const Answer a = s->Post("configurezor", body);
    EXPECT_GE(a.status, 400) << a.body;
    EXPECT_LT(a.status, below) << a.body;
    EXPECT_FALSE(a.code.empty()) << a.body;
    EXPECT_EQ(before, NodeState(w->a.address()));
    EXPECT_EQ("200 ", s->AdminLogin()) << s->log();
    s.reset();
    const auto restarted = StartService();
    EXPECT_EQ("200 ", restarted.AdminLogin()) << restarted.log();
  }
};

// 1. The route that takes a client certificate and no token dials nothing
// it names: the node's store digest user and password stay with the node.
TEST_F(NodeSettingsTest, RegistrationNamingOtherServersIsRefusedBeforeAnythingIsDialled) {
  const std::vector<std::uint8_t> key = ScaleNodeKey(w->dir.file("scale1"));
  {
    testsupport::WriteFile(w->ConfigFile(), World::LocalFile(""), 0600);
    const auto never = StartService();  // a node never configured has no data key to hand out
    Witness stand_in;
    for (const std::string& servers : {stand_in.address(), w->a.address()}) {
      const Answer a = Register(never, servers, key);
      EXPECT_GE(a.status, 400) << a.body;
      EXPECT_LT(a.status, 500) << a.body;
      EXPECT_FALSE(a.code.empty()) << a.body;
    }
    EXPECT_EQ(0, stand_in.Dialled());
    testsupport::WriteFile(w->ConfigFile(), World::LocalFile(w->a.address()), 0600);
  }
  const auto s = ConfiguredNode();
  const auto before = NodeState(w->a.address());
  Witness stand_in;
  for (const std::string& servers :
       {stand_in.address(), w->b->address(), w->a.address() + "," + stand_in.address(), stand_in.address() + ","}) {
    SCOPED_TRACE(servers);
    const Answer a = Register(*s, servers, key);
    EXPECT_GE(a.status, 400) << a.body;
    EXPECT_LT(a.status, 500) << a.body;
    EXPECT_FALSE(a.code.empty()) << a.body;
  }
  EXPECT_EQ(0, stand_in.Dialled()) << "the store credentials went to a server the node is not configured with";
  EXPECT_EQ("", w->Param(w->b->address(), "zorkey"));
  EXPECT_EQ(before, NodeState(w->a.address()));
  EXPECT_EQ("200 ", s->AdminLogin());
}

// 2 and 4. Servers a request names serve that request alone, and none or an
// empty list are the configured ones: a later request that names none
// stores into A, and the logins keep working.
TEST_F(NodeSettingsTest, ServersARequestNamesServeThatRequestAlone) {
  const auto s = ConfiguredNode();
  Witness dead;
  const std::vector<std::uint8_t> key = ScaleNodeKey(w->dir.file("scale2"));
  struct Case {
    const char* route;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"registerscalewithzor", gojson::Marshal(common::CertInfoReq{w->b->address(), key, false, ""}).value()},
      {"registerscalewithzor", gojson::Marshal(common::CertInfoReq{dead.address(), key, false, ""}).value()},
      {"getzorconfiguration", R"({"zk_uri":")" + w->b->address() + R"("})"},
      {"getzorconfiguration", R"({"zk_uri":")" + dead.address() + R"("})"},
      {"getzorconfiguration", R"({"zk_uri":""})"},
      {"initializekeysanddb", "{}"},
      {"initializekeysanddb", R"({"zk_uri":")" + w->b->address() + R"("})"},
      {"setdatascaleconfig", R"({"zkUri":")" + dead.address() + R"(","server_uri":"ds1"})"},
      {"setdatascaleconfig", R"({"zkUri":"","server_uri":"ds2"})"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    const bool registration = std::string(c.route) == "registerscalewithzor";
    const Answer a = s->Post(c.route, c.body, registration ? As::kClient : As::kAdministrator);
    EXPECT_NE(0, a.status) << a.body;
    const std::string param = ";round=" + std::to_string(++round);
    const Answer p = s->Post("updatedbconnparam", gojson::Value{{"db_conn_param", param}});
    EXPECT_EQ(200, p.status) << p.body << s->log();
    EXPECT_EQ(param, w->Param(w->a.address(), "dbconnparam"));
    EXPECT_NE(param, w->Param(w->b->address(), "dbconnparam"));
    EXPECT_EQ("200 ", s->AdminLogin()) << s->log();
  }
  // The empty read-back read A.
  const Answer read = s->Post("getzorconfiguration", std::string(R"({"zk_uri":""})"));
  ASSERT_EQ(200, read.status) << read.body;
  gojson::Value v;
  ASSERT_FALSE(gojson::Parse(read.body, &v));
  EXPECT_EQ(w->directory.hostport(), v["ldap_host"].get<std::string>());
}

// 3. A registration after a restart, before anything loaded the data key,
// leaves no mark: every later login works.
TEST_F(NodeSettingsTest, ARegistrationAfterARestartLeavesEveryLoginWorking) {
  auto s = ConfiguredNode();
  const std::vector<std::uint8_t> key = ScaleNodeKey(w->dir.file("scale3"));
  Witness dead;
  s.reset();
  {
    const auto restarted = StartService();
    const Answer a = Register(restarted, dead.address(), key);
    EXPECT_GE(a.status, 400) << a.body;
    EXPECT_FALSE(a.code.empty()) << a.body;
    for (int i = 0; i < 3; ++i) EXPECT_EQ("200 ", restarted.AdminLogin()) << restarted.log();
  }
  // The configured store does not answer while the registration loads the
  // data key: the next use loads it again.
  const auto restarted = StartService();
  w->a.Pause();
  const Answer a = Register(restarted, w->a.address(), key);
  w->a.Resume();
  EXPECT_GE(a.status, 400) << a.body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ("200 ", restarted.AdminLogin()) << restarted.log();
}

// 5. A full configuration whose database does not answer is refused, and
// leaves the store, the files and the process as they were.
TEST_F(NodeSettingsTest, ARefusedFullConfigurationChangesNothing) {
  Witness dead;
  ExpectRefusedLeavingTheNodeAsItWas("db_uri", dead.address(), 500);
}

// A full configuration refused after its parameters were stored (the
// directory step finds no server context to mark) leaves them as they were.
TEST_F(NodeSettingsTest, AFullConfigurationRefusedByItsDirectoryStepLeavesTheStoreAsItWas) {
  ExpectRefusedLeavingTheNodeAsItWas("ldap_server_ctx", S::kMissingDn, 600);
}

// 6. A store that holds another node's configuration: a full configuration
// or a credential update naming it is refused, also after a login loaded
// the node's data key, and nothing of the node changes.
TEST_F(NodeSettingsTest, AStoreHoldingAnotherNodesConfigurationIsRefused) {
  auto s = ConfiguredNode();
  w->GiveBAnotherNodesConfiguration();
  const auto before = NodeState(w->a.address());
  const std::string b_key = w->Param(w->b->address(), "zorkey");
  const std::string b_cred = w->Param(w->b->address(), "db_cred");
  ASSERT_EQ("200 ", s->AdminLogin());  // the data key is in memory

  const Answer full = s->Post("configurezor", w->FullConfiguration(w->b->address()));
  EXPECT_GE(full.status, 400) << full.body;
  EXPECT_LT(full.status, 500) << full.body;
  EXPECT_THAT(full.message, HasSubstr("another node's configuration")) << full.body;
  const Answer creds = s->Post("updatedbcreds", w->CredentialUpdate(w->b->address()));
  EXPECT_GE(creds.status, 400) << creds.body;
  EXPECT_FALSE(creds.code.empty()) << creds.body;
  EXPECT_EQ(before, NodeState(w->a.address()));
  EXPECT_EQ(b_key, w->Param(w->b->address(), "zorkey"));
  EXPECT_EQ(b_cred, w->Param(w->b->address(), "db_cred"));
  EXPECT_EQ("200 ", s->AdminLogin());
  s.reset();
  const auto restarted = StartService();
  EXPECT_EQ("200 ", restarted.AdminLogin()) << restarted.log();
}

// 7. A full configuration that moves the node from a plain database account
// to one that needs TLS, killed before each file step: a restart finds the
// old configuration or the new one, and the login works.
TEST_F(NodeSettingsTest, AKillAtAnyStepOfTheFullConfigurationLeavesOneWholeConfiguration) {
  const auto& plain = w->db.plain_account();
  const auto& tls = w->db.tls_account();
  const gojson::Value to_plain = w->FullConfiguration(w->a.address(), plain, "no");
  const gojson::Value to_tls = w->FullConfiguration(w->a.address(), tls, "yes");
  auto with_faults = [&](const std::string& log, int kill_at) { return WithFaults({}, w->etc, log, kill_at); };
  auto stored = [&] { return w->Param(w->a.address(), "dbuser") + "/" + w->Param(w->a.address(), "dbsecure"); };
  const std::string old_pair = plain.user + "/no", new_pair = tls.user + "/yes";
  {
    const auto s = StartService();
    s.Configure(to_plain, "with the plain account");
  }
  ASSERT_EQ(old_pair, stored());
  // The file steps of one move.
  testsupport::TempDir logs("nodesettings-kills");
  const std::string counted = logs.file("steps.log");
  {
    const auto s = StartService(with_faults(counted, 0));
    s.Configure(to_tls, "counting its steps");
  }
  const std::string steps = ReadIfThere(counted);
  const int n = static_cast<int>(std::count(steps.begin(), steps.end(), '\n'));
  ASSERT_GT(n, 0) << steps;

  for (int at = 1; at <= n; ++at) {
    SCOPED_TRACE("killed before step " + std::to_string(at) + " of\n" + steps);
    {
      const auto s = StartService();
      s.Configure(to_plain, "back to the plain account");
    }
    {
      const auto s = StartService(with_faults(logs.file("kill" + std::to_string(at)), at));
      const Answer a = s.Post("configurezor", to_tls);
      EXPECT_EQ(0, a.status) << "not killed: " << a.body;
    }
    const std::string pair = stored();
    EXPECT_TRUE(pair == old_pair || pair == new_pair) << pair;
    const auto restarted = StartService();
    EXPECT_EQ("200 ", restarted.AdminLogin()) << pair << restarted.log();
    if (HasFailure()) break;
  }
}

// 8. No writer waits behind a directory that does not answer: with the
// directory frozen and two full configurations waiting for their
// administrator bind, a credential update answers before either of them.
TEST_F(NodeSettingsTest, WritersDoNotWaitBehindAFrozenDirectory) {
  const auto s = ConfiguredNode();
  const gojson::Value update = w->CredentialUpdate(w->a.address());
  w->directory.Pause();
  const gojson::Value body = w->FullConfiguration(w->a.address());
  auto first = std::async(std::launch::async, [&] { return s->Post("configurezor", body); });
  auto second = std::async(std::launch::async, [&] { return s->Post("configurezor", body); });
  std::this_thread::sleep_for(2s);  // both wait for their bind
  auto login = std::async(std::launch::async, [&] { return s->AdminLogin(); });
  const Answer updated = s->Post("updatedbcreds", update);
  const Answer param = s->Post("updatedbconnparam", gojson::Value{{"db_conn_param", ";frozen=1"}});
  const Answer read = s->Post("getzorconfiguration", std::string(R"({"zk_uri":""})"));
  const Answer init = s->Post("initializekeysanddb", std::string("{}"));
  const bool first_pending = first.wait_for(0s) != std::future_status::ready;
  const bool second_pending = second.wait_for(0s) != std::future_status::ready;
  EXPECT_EQ(200, updated.status) << updated.body;
  EXPECT_EQ(200, param.status) << param.body;
  EXPECT_EQ(200, read.status) << read.body;
  EXPECT_EQ(200, init.status) << init.body;
  EXPECT_TRUE(first_pending && second_pending) << "a writer waited behind a full configuration";
  const Answer a1 = first.get(), a2 = second.get();
  w->directory.Resume();
  EXPECT_NE(0, a1.status);
  EXPECT_NE(0, a2.status);
  login.get();
  using ms = std::chrono::milliseconds;
  auto took = [](const Answer& a) { return std::to_string(std::chrono::duration_cast<ms>(a.took).count()) + " ms"; };
  std::cout << "[ timing   ] behind a frozen directory: updatedbcreds " << took(updated) << ", updatedbconnparam "
            << took(param) << ", getzorconfiguration " << took(read) << ", initializekeysanddb " << took(init)
            << ", configurezor " << took(a1) << " and " << took(a2) << "\n";
  EXPECT_EQ("200 ", s->AdminLogin()) << s->log();
}

// A registration that names the configured servers, in another order and
// spelling, stores the data key wrapped for the scale node in A.
TEST_F(NodeSettingsTest, ARegistrationNamingTheConfiguredServersWorks) {
  const std::string port = std::to_string(w->a.port());
  const auto s = std::make_unique<ProgramRunner>(StartService());
  s->Configure(w->FullConfiguration("127.0.0.1:" + port + ",localhost:" + port), "naming A twice");
  const std::string scale = w->dir.file("scale9");
  const std::vector<std::uint8_t> key = ScaleNodeKey(scale);
  const Answer a = Register(*s, "LocalHost:" + port + ",127.0.0.1:" + port, key);
  ASSERT_EQ(200, a.status) << a.body << s->log();
  common::CertInfoResp resp;
  ASSERT_EQ(nullptr, gojson::Decode(a.body, &resp)) << a.body;
  ASSERT_TRUE(common::IsCanonicalUUID(resp.Uuid)) << a.body;

  // The scale node unwraps the same data key as the configuration server.
  std::string scale_key, node_key;
  w->InStore(w->a.address(), [&] {
    auto entry = zzk::Store::Node().GetServerKeyConfig(resp.Uuid);
    ASSERT_EQ(nullptr, entry.err());
    ASSERT_TRUE(entry->found);
    zcrypt::KeyPackage scale_keys;
    ASSERT_EQ(nullptr, scale_keys.InitKeys(scale));
    auto plain = scale_keys.UnwrapZORKey(entry->key);
    ASSERT_EQ(nullptr, plain.err());
    scale_key = std::string(plain->view());
    zcrypt::KeyPackage node_keys;
    ASSERT_EQ(nullptr, node_keys.InitKeys(w->certs));
    auto wrapped = zzk::Store::Node().GetConfigParam("zorkey");
    ASSERT_EQ(nullptr, wrapped.err());
    auto mine = node_keys.UnwrapZORKey(*wrapped);
    ASSERT_EQ(nullptr, mine.err());
    node_key = std::string(mine->view());
  });
  EXPECT_FALSE(scale_key.empty());
  EXPECT_EQ(node_key, scale_key);
  EXPECT_EQ("200 ", s->AdminLogin());
}

}  // namespace
