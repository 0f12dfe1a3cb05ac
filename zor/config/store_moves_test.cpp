// Where the zorconfiguration program's writes land when requests name other
// coordination-store servers, asked of the program itself against two private
// ZooKeeper ensembles of one PKI and digest user (A and B), MariaDB and slapd:
// what a request names is what it reaches, a login reads the store the node
// was configured with, and a changed database password is in use before its
// route answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kMoveUser[] = "storemoves";

// The servers and the product root, made once for the test process. A holds
// the node's configuration at the start of every case; B is a second
// ensemble that the node's certificates and digest user reach too.
struct World {
  config::testing::Sandbox box{"storemoves", config::testing::Stores::kUsed};
  const testsupport::TempDir& dir = box.dir();
  std::string root = box.root();
  std::string certs = box.certs() + "/";
  testsupport::ZooKeeperServer& a = testsupport::ZooKeeperServer::Shared();
  testsupport::TempDir b_home{"storemoves-b"};
  std::unique_ptr<testsupport::ZooKeeperServer> b;
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  S directory, rogue;
  std::string rogue_ca = dir.file("rogue-ca.pem");

  World() {
    testsupport::WriteFile(b_home.file("digest-password"), a.digest_password(), 0600);
    testsupport::ZooKeeperOptions o;
    o.home = {b_home.path(), a.pki(), 0};
    b = std::make_unique<testsupport::ZooKeeperServer>(o);

    box.InstallServer(a.client_cert(), a.client_key(), {a.ca_file(), directory.pki().ca_cert});
    testsupport::WriteFile(rogue_ca, testsupport::ReadFile(rogue.pki().ca_cert));
    box.InstallStoreClient(certs + "rootCAs/SSCert.pem", certs + "servercert.pem", certs + "serverkey.pem");
    InStore(a.address(), [&] {
      zcrypt::KeyPackage keys;
      if (auto err = zcrypt::GenerateAndWriteKeyPair(certs)) throw std::runtime_error(err->Error());
      if (auto err = keys.InitKeys(certs)) throw std::runtime_error(err->Error());
      keys.SetZORKeysPath(root + "/etc/opt/kestro/zor/.creds/");
      if (auto err = keys.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
    });

    // A database account of this suite, whose password a case changes.
    db.RootSql(std::string("DROP USER IF EXISTS '") + kMoveUser + "'@'%'");
    db.RootSql(std::string("CREATE USER '") + kMoveUser + "'@'%' IDENTIFIED BY 'first-pass'");
    db.RootSql(std::string("GRANT ALL PRIVILEGES ON *.* TO '") + kMoveUser + "'@'%'");
  }

  std::string Database() const { return db.host() + ":" + std::to_string(db.port()); }

  // Runs fn with this process on servers as the service reaches them.
  template <class Fn>
  void InStore(const std::string& servers, Fn fn) {
    config::testing::InStoreAs(a, dir.file("work"), servers, fn);
  }
  std::string Param(const std::string& servers, const char* name) {
    return config::testing::StoredParam(a, dir.file("work"), servers, name);
  }
  void SetParam(const std::string& servers, const char* name, const std::string& value) {
    InStore(servers, [&] { EXPECT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value)) << name; });
  }

  // Every case starts from a node whose local file names A, which holds
  // its data key, from a B that was never configured and from an empty
  // database (the full configuration stores the first administrator role).
  void Reset() {
    b->Wipe();
    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    db.RootSql(std::string("ALTER USER '") + kMoveUser + "'@'%' IDENTIFIED BY 'first-pass'");
    testsupport::WriteFile(ConfigFile(), "ZK_URI = " + a.address() + "\n", 0600);
  }
  std::string ConfigFile() const { return root + "/etc/opt/kestro/zor/config"; }

  // A full configuration of this node naming servers, with the suite's
  // database account.
  gojson::Value FullConfiguration(const std::string& servers, const std::string& db_pass = "first-pass") const {
    gojson::Value v = config::testing::FullConfigurationBody(db, {kMoveUser, db_pass}, "yes", servers, directory);
    v["es_uri"] = "";
    v["kafka_uri"] = "";
    v["domain_names"] = "moves.example";
    return v;
  }
};
World* w = nullptr;

using config::testing::As;
using config::testing::ProgramRunner;

// A request of the stores' routes waits longer than the suite's 60 s.
constexpr auto kStoreWait = 120s;

// One run of the program; the store servers come from the local
// configuration file unless zk_uri is given. Its requests are the
// administrator's.
ProgramRunner StartService(const std::string& zk_uri = "", std::vector<std::string> flags = {}) {
  config::testing::Requests r;
  r.as = As::kAdministrator;
  r.wait = 60s;
  r.configure_wait = kStoreWait;
  ProgramRunner run(w->root, w->dir.file("service.out"), w->dir.file("service.log"), r);
  config::testing::Launch l = config::testing::StoreLaunch(w->a, w->dir.file("service.log"), zk_uri);
  l.args.insert(l.args.end(), flags.begin(), flags.end());
  run.Start(l);
  return run;
}

class StoreMovesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
  void SetUp() override { w->Reset(); }

  // The configured directory's administrator logs in; a directory user
  // outside the role table and the rogue directory's user of the
  // administrator's DN do not.
  static void ExpectTheRulesHold(const ProgramRunner& s, const std::string& after) {
    EXPECT_EQ("200 ", s.AdminLogin()) << after << s.log();
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kReaderDn, S::kReaderPassword)) << after;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca))
        << after;
  }

  // The parameters a full configuration writes, as stored in servers.
  static std::map<std::string, std::string> Stored(const std::string& servers) {
    std::map<std::string, std::string> out;
    for (const char* name : {"dbuser", "dburi", "dbsecure", "dbclientca", "ldapadmin", "ldaphost", "ldapserverctx",
                             "domainnames", "hostaddress", "esuri"}) {
      out[name] = w->Param(servers, name);
    }
    return out;
  }
};

TEST_F(StoreMovesTest, FullConfigurationNamingAnotherStoreWritesEverythingThere) {
  {
    const auto s = StartService();
    s.Configure(w->FullConfiguration(w->a.address()), "in A");
    const auto in_a = Stored(w->a.address());
    EXPECT_EQ(w->directory.hostport(), in_a.at("ldaphost"));

    gojson::Value to_b = w->FullConfiguration(w->b->address());
    to_b["domain_names"] = "b.example";
    to_b["host_address"] = "192.0.2.8";
    s.Configure(to_b, "naming B");
    const auto in_b = Stored(w->b->address());
    EXPECT_EQ(w->directory.hostport(), in_b.at("ldaphost"));
    EXPECT_EQ(w->Database(), in_b.at("dburi"));
    EXPECT_EQ(kMoveUser, in_b.at("dbuser"));
    EXPECT_EQ(S::kAdminDn, in_b.at("ldapadmin"));
    EXPECT_EQ("b.example", in_b.at("domainnames"));
    EXPECT_EQ("192.0.2.8", in_b.at("hostaddress"));
    EXPECT_NE("", w->Param(w->b->address(), "db_cred"));
    EXPECT_EQ(in_a, Stored(w->a.address())) << "A changed";
    EXPECT_THAT(testsupport::ReadFile(w->ConfigFile()), HasSubstr("ZK_URI = " + w->b->address()));
    // The login trusts what B holds: another directory host stored there
    // would be the only one.
    ExpectTheRulesHold(s, "after the move");
  }
  const auto restarted = StartService();
  ExpectTheRulesHold(restarted, "after a restart");
  w->SetParam(w->b->address(), "ldaphost", w->rogue.hostport());
  EXPECT_NE("200 ", restarted.AdminLogin()) << "the restart reads B";
}

TEST_F(StoreMovesTest, ReadBackAndKeyInitialisationNamingAnotherStoreSplitNothing) {
  const auto s = StartService();
  s.Configure(w->FullConfiguration(w->a.address()), "in A");
  w->SetParam(w->b->address(), "esuri", "es-of-b");

  // The read-back names B: the values come from B.
  auto read = s.Post("getzorconfiguration", gojson::Value{{"zk_uri", w->b->address()}}, As::kAdministrator, kStoreWait);
  ASSERT_EQ(200, read.status) << read.raw;
  gojson::Value values;
  ASSERT_FALSE(gojson::Parse(read.body, &values));
  EXPECT_EQ("es-of-b", values["es_uri"].get<std::string>());
  EXPECT_EQ("", values["ldap_host"].get<std::string>());

  // A key and database initialisation names B (which holds no data key).
  auto init = s.Post("initializekeysanddb", gojson::Value{{"zk_uri", w->b->address()}}, As::kAdministrator, kStoreWait);
  EXPECT_NE(0, init.status) << init.raw;

  // A full configuration names A again: all of it lands in A.
  gojson::Value again = w->FullConfiguration(w->a.address());
  again["domain_names"] = "again.example";
  s.Configure(again, "in A again");
  EXPECT_EQ("again.example", w->Param(w->a.address(), "domainnames"));
  EXPECT_EQ("", w->Param(w->b->address(), "domainnames"));
  EXPECT_EQ("", w->Param(w->b->address(), "ldaphost"));
  EXPECT_EQ("es-of-b", w->Param(w->b->address(), "esuri"));
  ExpectTheRulesHold(s, "after the read-back and the initialisation");
}

TEST_F(StoreMovesTest, AFailedConnectDoesNotFailARequestNamingGoodServers) {
  const auto s = StartService(w->a.address());
  auto bad = std::async(std::launch::async, [&] {
    return s.Post("getzorconfiguration", gojson::Value{{"zk_uri", "127.0.0.1:notaport"}}, As::kAdministrator,
                  kStoreWait);
  });
  std::this_thread::sleep_for(2s);  // into its connect, which takes 9 s
  const auto start = std::chrono::steady_clock::now();
  auto good = s.Post("getzorconfiguration", gojson::Value{{"zk_uri", w->a.address()}}, As::kAdministrator, kStoreWait);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(200, good.status) << good.raw;
  EXPECT_LT(took, 6s);
  auto failed = bad.get();
  EXPECT_EQ(500, failed.status) << failed.raw;
  EXPECT_THAT(failed.body, HasSubstr("invalid server address"));
}

TEST_F(StoreMovesTest, DatabasePasswordChangeKeepsLoginsWorkingWithoutARestart) {
  const auto s = StartService();
  s.Configure(w->FullConfiguration(w->a.address()), "in A");
  ASSERT_EQ("200 ", s.AdminLogin()) << s.log();

  w->db.RootSql(std::string("ALTER USER '") + kMoveUser + "'@'%' IDENTIFIED BY 'second-pass'");
  const gojson::Value creds = {{"db_user", kMoveUser},
                               {"db_pass", "second-pass"},
                               {"db_uri", w->Database()},
                               {"db_secure", "yes"},
                               {"db_client_ca", w->db.pki().ca_cert},
                               {"db_client_cert", w->db.pki().client_cert},
                               {"db_client_key", w->db.pki().client_key},
                               {"zkUri", w->a.address()}};
  auto a = s.Post("updatedbcreds", creds, As::kAdministrator, kStoreWait);
  ASSERT_EQ(200, a.status) << a.raw << s.log();

  // The pool's connections renew (ended here instead of after 300 s).
  auto end_sessions = [] {
    std::istringstream ids(
        w->db.RootSql(std::string("SELECT id FROM information_schema.processlist WHERE user='") + kMoveUser + "'"));
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) w->db.RootSql("KILL " + id);
    }
  };
  for (int round = 0; round < 2; round++) {
    end_sessions();
    EXPECT_EQ("200 ", s.AdminLogin()) << "round " << round << s.log();
  }
}

// A service that follows the stored log level reads the node of the store
// it moved to.
TEST_F(StoreMovesTest, LogLevelFollowsItsNodeAcrossTheMoves) {
  w->SetParam(w->a.address(), "loglevel", "error");
  w->SetParam(w->b->address(), "loglevel", "error");
  testsupport::WriteFile(w->dir.file("service.log"), "");
  const auto s = StartService(w->a.address(), {"-loglvl", ""});
  s.Configure(w->FullConfiguration(w->b->address()), "naming B");
  auto read = s.Post("getzorconfiguration", gojson::Value{{"zk_uri", w->b->address()}}, As::kAdministrator, kStoreWait);
  ASSERT_EQ(200, read.status) << read.raw;

  // The log file is emptied in place (as a copy-and-truncate rotation does)
  // before each look.
  auto debug_seen = [&] {
    testsupport::WriteFile(w->dir.file("service.log"), "");
    s.Post("zorconfigstatus", std::string());
    return testsupport::ReadFile(w->dir.file("service.log")).find("level=debug") != std::string::npos;
  };
  EXPECT_FALSE(debug_seen()) << s.log();
  w->SetParam(w->b->address(), "loglevel", "debug");
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    std::this_thread::sleep_for(200ms);
    seen = debug_seen();
  }
  EXPECT_TRUE(seen) << s.log();
}

}  // namespace
