// The zorconfiguration program against test servers that stop answering
// (frozen: the port stays open, nothing answers) or go away and come back:
// every route that needs the server answers a coded error within its bound,
// the service goes on serving other routes meanwhile, and the first request
// after the server is back succeeds. Also writers of the same settings side
// by side, writes cut short, and the log level that follows the store. One
// server each per case, so that the cases run side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "testsupport/depservers/depservers.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::MariaDbServer;
using testsupport::SlapdServer;
using testsupport::ZooKeeperServer;

// Long enough for the slowest bound below.
constexpr auto kClientWait = 120s;

using config::testing::Answer;
using config::testing::Eventually;
using config::testing::ProgramRunner;
using config::testing::Sandbox;
using config::testing::WithFaults;

// A case's product root and working folder, with the coordination store's
// files: Sandbox box{kPrefix, kStores}.
constexpr char kPrefix[] = "zorfaults";
constexpr config::testing::Stores kStores = config::testing::Stores::kUsed;

// The local configuration file of a node that was never configured.
constexpr char kUnconfiguredFile[] = "ZK_URI=\nSECURE_DB_CONNECTION=no\n";

// Into box: the HTTPS server certificate and key, the product root CAs (PEM
// texts joined), the store's CA, client certificate and key (zk's, when
// given), and the local configuration file of a node never configured.
void Install(const Sandbox& box, const std::string& cert, const std::string& key, const std::vector<std::string>& cas,
             const ZooKeeperServer* zk) {
  testsupport::WriteFile(box.root() + "/etc/opt/kestro/zor/config", kUnconfiguredFile, 0600);
  box.InstallServer(cert, key, cas);
  if (zk) box.InstallStoreClient(zk->ca_file(), zk->client_cert(), zk->client_key());
}

// A copy of file under the product root, where paths of requests are
// looked up; its full path.
std::string Place(const Sandbox& box, const std::string& file, const std::string& name) {
  fs::create_directories(box.root() + "/staged");
  const std::string to = box.root() + "/staged/" + name;
  fs::copy_file(file, to, fs::copy_options::overwrite_existing);
  return to;
}

// The service on box: its requests carry what a case gives and wait
// kClientWait.
ProgramRunner Runner(const Sandbox& box) {
  config::testing::Requests r;
  r.wait = kClientWait;
  return ProgramRunner(box, r);
}

// A start in box's working folder with settings in the start environment,
// ended with this test process, however that ends.
config::testing::Launch InWork(const Sandbox& box, const std::map<std::string, std::string>& settings,
                               const std::vector<std::string>& args = {}) {
  config::testing::Launch l;
  l.args = args;
  l.env = settings;
  l.chdir = box.work();
  l.die_with_test = true;
  return l;
}

std::string Json(std::initializer_list<std::pair<const char*, std::string>> fields) {
  gojson::Value v = gojson::Value::object();
  for (const auto& [k, val] : fields) v[k] = val;
  return v.dump();
}

// The directory's CA as the service finds it: under its product root (Install).
constexpr char kDirectoryCa[] = "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem";

std::string LoginBody(const SlapdServer& dir) {
  return ProgramRunner::LoginBody(SlapdServer::kAdminDn, SlapdServer::kAdminPassword, dir.hostport(), kDirectoryCa);
}

// The access token of a login that must succeed.
std::string Login(const ProgramRunner& svc, const SlapdServer& dir) {
  return svc.LoginTokens(SlapdServer::kAdminDn, SlapdServer::kAdminPassword, dir.hostport(), kDirectoryCa).auth;
}

// Runs the requests at once while a route that needs no server is asked
// again and again; every one must answer a coded error within its bound,
// and the other route at once each time.
struct Frozen {
  const char* route;
  std::function<Answer()> call;
  Clock::duration bound;
};
void ExpectCodedErrorsWithinBounds(const ProgramRunner& svc, const std::vector<Frozen>& requests) {
  std::vector<std::future<Answer>> pending;
  for (const auto& r : requests) pending.push_back(std::async(std::launch::async, r.call));
  int others = 0;
  for (auto& p : pending) {
    while (p.wait_for(500ms) != std::future_status::ready) {
      Answer status = svc.Post("zorconfigstatus", "");
      EXPECT_NE(0, status.status) << "the service does not answer meanwhile";
      EXPECT_LT(status.took, 3s) << "zorconfigstatus waited";
      ++others;
    }
  }
  EXPECT_GT(others, 0);
  for (size_t i = 0; i < requests.size(); ++i) {
    Answer a = pending[i].get();
    SCOPED_TRACE(requests[i].route);
    EXPECT_GE(a.status, 400) << a.body;
    EXPECT_FALSE(a.code.empty()) << a.body;
    EXPECT_LT(a.took, requests[i].bound) << a.body;
  }
}

// The coordination store's digest user, for the service and for this process.
std::map<std::string, std::string> StoreSettings(const ZooKeeperServer& zk) {
  return {{"ZK_URI", zk.address()}, {"ZK_USER", zk.digest_user()}, {"ZK_PASS", zk.digest_password()}};
}

// This process writes into the store as the service would, through the same
// package, with the store's files under box.work(); the case's
// KeepProcessState puts this process back afterwards.
// The full configuration of a node with every store of the test, the
// product root CAs of Install, and the store's client pair as the node's pair.
std::string FullConfiguration(const Sandbox& box, const depservers::MockCluster& bus, const depservers::EsNode& search,
                              const MariaDbServer& db, const ZooKeeperServer& zk, const SlapdServer& dir) {
  return Json({{"kafka_uri", bus.bootstraps()},
               {"kafka_secure_mode", "no"},
               {"es_uri", search.address()},
               {"es_secure_mode", "yes"},
               {"db_user", db.user()},
               {"db_pass", db.password()},
               {"db_uri", db.host() + ":" + std::to_string(db.port())},
               {"db_secure", "yes"},
               {"db_client_ca", db.pki().ca_cert},
               {"db_client_cert", db.pki().client_cert},
               {"db_client_key", db.pki().client_key},
               {"zk_uri", zk.address()},
               {"ldap_admin_dn", SlapdServer::kAdminDn},
               {"ldap_host", dir.hostport()},
               {"ldap_pass", SlapdServer::kAdminPassword},
               {"ldap_server_ctx", SlapdServer::kServerContextDn},
               {"cluster_enabled", "no"},
               {"zorcacert", Place(box, box.certs() + "/rootCAs/SSCert.pem", "ca.pem")},
               {"zorservercert", Place(box, zk.client_cert(), "cert.pem")},
               {"zorserverkey", Place(box, zk.client_key(), "key.pem")},
               {"gatewayserver", "192.0.2.7"},
               {"host_address", "192.0.2.7"}});
}

void UseStoreHere(const Sandbox& box, const ZooKeeperServer& zk) {
  ASSERT_EQ(0, chdir(box.work().c_str()));
  for (const auto& [k, v] : StoreSettings(zk)) env::Set(k, v);
  zzk::Reset();
  zzk::testing::ForgetCredentials();
}

// The store's settings and the database's address and account.
std::map<std::string, std::string> DatabaseSettings(const ZooKeeperServer& zk, const MariaDbServer& db) {
  auto settings = StoreSettings(zk);
  settings["DB_URI"] = db.host() + ":" + std::to_string(db.port());
  settings["DB_USER"] = db.user();
  settings["DB_PASS"] = db.password();
  return settings;
}

// The database's TLS settings in the store (UseStoreHere first).
void StoreDatabaseOverTls(const MariaDbServer& db) {
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, std::string>>{{"dbsecure", "yes"},
                                                        {"dbclientca", db.pki().ca_cert},
                                                        {"dbclientcert", db.pki().client_cert},
                                                        {"dbclientkey", db.pki().client_key}})
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value));
}

// The node's first administrator role, as a full configuration stores it: a
// configured node's login lets nobody in without one.
void SeedAdministratorRole(const MariaDbServer& db) {
  db.RootSql(
      "CREATE DATABASE IF NOT EXISTS ZORCore; CREATE TABLE IF NOT EXISTS ZORCore.authroles (adminName VARCHAR(128) "
      "NOT NULL, adminDN VARCHAR(256) NOT NULL, role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY "
      "KEY (adminName)); INSERT IGNORE INTO ZORCore.authroles (adminName, adminDN, role, objectType) VALUES ('admin', "
      "'" +
      std::string(SlapdServer::kAdminDn) + "', 'rootadmin', 'user');");
}

TEST(Faults, DatabasePausedOrRestarted) {
  const config::testing::KeepProcessState keep;
  ZooKeeperServer zk;
  MariaDbServer db;
  SlapdServer dir;
  depservers::MockCluster bus;
  depservers::EsNode search({200}, zk.ca_file(), zk.pki().server_cert, zk.pki().server_key);
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, zk.pki().server_cert, zk.pki().server_key, {zk.ca_file(), dir.pki().ca_cert}, &zk);

  // The node's key pair and a data key in the store, as a configured node has.
  UseStoreHere(box, zk);
  zcrypt::KeyPackage keys;
  ASSERT_EQ(nullptr, zcrypt::GenerateAndWriteKeyPair(box.certs() + "/"));
  ASSERT_EQ(nullptr, keys.InitKeys(box.certs() + "/"));
  keys.SetZORKeysPath(box.work());
  ASSERT_EQ(nullptr, keys.GenerateZORKey(zzk::Store::Node()));
  // The database over TLS with the test CA.
  ASSERT_NO_FATAL_FAILURE(StoreDatabaseOverTls(db));
  zzk::Reset();
  SeedAdministratorRole(db);

  svc.Start(InWork(box, DatabaseSettings(zk, db)));

  const std::string check = Json({{"zk_uri", zk.address()},
                                  {"zorcacert", zk.ca_file()},
                                  {"zorservercert", zk.client_cert()},
                                  {"zorserverkey", zk.client_key()},
                                  {"kafka_uri", bus.bootstraps()},
                                  {"kafka_secure_mode", "no"},
                                  {"db_uri", db.host() + ":" + std::to_string(db.port())},
                                  {"db_user", db.user()},
                                  {"db_pass", db.password()},
                                  {"db_secure", "yes"},
                                  {"db_client_ca", db.pki().ca_cert},
                                  {"db_client_cert", db.pki().client_cert},
                                  {"db_client_key", db.pki().client_key},
                                  {"es_uri", search.address()},
                                  {"es_secure_mode", "yes"}});
  const std::string init = Json({{"zk_uri", zk.address()}});
  const std::string configure = FullConfiguration(box, bus, search, db, zk, dir);
  // The login opens the auth store (the database is configured) and reads
  // its administrator roles.
  const std::string token = Login(svc, dir);
  ASSERT_FALSE(token.empty());
  auto all_succeed = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(Login(svc, dir).empty());
    Answer a = svc.Post("validatedependency", check, token);
    EXPECT_EQ(200, a.status) << a.body;
    a = svc.Post("initializekeysanddb", init, token);
    EXPECT_EQ(200, a.status) << a.body;
    a = svc.Post("configurezor", configure, token);
    EXPECT_EQ(200, a.status) << a.body << svc.log();
  };
  all_succeed("before");

  // The pooled connections of the auth store were closed by the restart.
  db.Restart();
  all_succeed("after a restart");

  db.Pause();
  ExpectCodedErrorsWithinBounds(
      svc, {{"validateldapcreds", [&] { return svc.Post("validateldapcreds", LoginBody(dir)); }, 50s},
            {"validatedependency", [&] { return svc.Post("validatedependency", check, token); }, 20s},
            {"initializekeysanddb", [&] { return svc.Post("initializekeysanddb", init, token); }, 20s},
            {"configurezor", [&] { return svc.Post("configurezor", configure, token); }, 30s}});
  db.Resume();
  all_succeed("after resuming");
}

TEST(Faults, StorePausedOrRestarted) {
  const config::testing::KeepProcessState keep;
  ZooKeeperServer zk;
  MariaDbServer db;
  SlapdServer dir;
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, zk.pki().server_cert, zk.pki().server_key, {zk.ca_file(), dir.pki().ca_cert}, &zk);
  // A configured node's login reads its role table: the database over TLS.
  UseStoreHere(box, zk);
  ASSERT_NO_FATAL_FAILURE(StoreDatabaseOverTls(db));
  zzk::Reset();
  SeedAdministratorRole(db);
  svc.Start(InWork(box, DatabaseSettings(zk, db)));
  const std::string token = Login(svc, dir);
  ASSERT_FALSE(token.empty());
  const std::string readback = Json({{"zk_uri", zk.address()}});
  auto all_succeed = [&](const char* when) {
    SCOPED_TRACE(when);
    Answer a = svc.Post("getzorconfiguration", readback, token);
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_FALSE(Login(svc, dir).empty());
  };
  all_succeed("before");

  // Seventeen reads: one wait for the store, not one each.
  zk.Pause();
  ExpectCodedErrorsWithinBounds(
      svc, {{"getzorconfiguration", [&] { return svc.Post("getzorconfiguration", readback, token); }, 15s},
            {"validateldapcreds", [&] { return svc.Post("validateldapcreds", LoginBody(dir)); }, 15s}});
  zk.Resume();
  all_succeed("after resuming");

  zk.Restart();
  all_succeed("after a restart");
}

TEST(Faults, DirectoryPausedOrRestarted) {
  SlapdServer dir;
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, dir.pki().server_cert, dir.pki().server_key, {dir.pki().ca_cert}, nullptr);
  svc.Start(InWork(box, {{"ZK_URI", ""}}));
  const std::string token = Login(svc, dir);
  ASSERT_FALSE(token.empty());
  const std::string search =
      Json({{"ldap_host", dir.hostport()}, {"context", SlapdServer::kTaggedContextDn}, {"zorcacert", kDirectoryCa}});
  auto all_succeed = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(Login(svc, dir).empty());
    Answer a = svc.Post("ldapattribute", search, token);
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_EQ(SlapdServer::kTaggedValue1, a.body);
  };
  all_succeed("before");

  // A directory connection may take 60 s to come up, TLS included; then the
  // answer goes out.
  dir.Pause();
  ExpectCodedErrorsWithinBounds(
      svc, {{"validateldapcreds", [&] { return svc.Post("validateldapcreds", LoginBody(dir)); }, 65s},
            {"ldapattribute", [&] { return svc.Post("ldapattribute", search, token); }, 65s}});
  dir.Resume();
  all_succeed("after resuming");

  dir.Restart();
  all_succeed("after a restart");
}

// The DB_CRED value of a credentials file; "<none>" when the file is missing.
std::string CredIn(const std::string& file) {
  if (!fs::exists(file)) return "<none>";
  const std::string text = testsupport::ReadFile(file);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == text.npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    if (line.rfind("DB_CRED=", 0) == 0) return line.substr(8);
    pos = nl + 1;
  }
  return "";
}

// The node's two credentials files, as the two routes name them.
std::vector<std::string> CredFiles(const Sandbox& box) {
  return {box.root() + "/etc/opt/kestro/zor/.creds//.encZORCreds", box.root() + "/etc/opt/kestro/zor//.encZORCreds"};
}

// The full configuration (user A) and the credential update (user B) side by
// side: whichever comes last, the store's user and password and the files come
// from one request, and a restart, which takes them from the store, logs in.
// Then the files left behind the store by a write cut short are brought to it
// by the next start.
TEST(Faults, CredentialWritersSideBySide) {
  const config::testing::KeepProcessState keep;
  ZooKeeperServer zk;
  MariaDbServer db;
  SlapdServer dir;
  depservers::MockCluster bus;
  depservers::EsNode search({200}, zk.ca_file(), zk.pki().server_cert, zk.pki().server_key);
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, zk.pki().server_cert, zk.pki().server_key, {zk.ca_file(), dir.pki().ca_cert}, &zk);
  const std::string dbUri = db.host() + ":" + std::to_string(db.port());
  const std::string userB = "zoruserb", passB = "Second-pass-42";
  db.RootSql("CREATE USER '" + userB + "'@'%' IDENTIFIED BY '" + passB +
             "' REQUIRE SSL; GRANT ALL PRIVILEGES ON *.* TO '" + userB + "'@'%';");

  // A configured node: key pair, data key, the database over TLS with user A.
  UseStoreHere(box, zk);
  zcrypt::KeyPackage keys;
  ASSERT_EQ(nullptr, zcrypt::GenerateAndWriteKeyPair(box.certs() + "/"));
  ASSERT_EQ(nullptr, keys.InitKeys(box.certs() + "/"));
  keys.SetZORKeysPath(box.work());
  ASSERT_EQ(nullptr, keys.GenerateZORKey(zzk::Store::Node()));
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, std::string>>{{"dburi", dbUri},
                                                        {"dbuser", db.user()},
                                                        {"dbsecure", "yes"},
                                                        {"dbclientca", db.pki().ca_cert},
                                                        {"dbclientcert", db.pki().client_cert},
                                                        {"dbclientkey", db.pki().client_key}})
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value));
  ASSERT_EQ(nullptr, keys.SetCredInConf(zzk::Store::Node(), "DB_CRED", db.password()));
  zzk::Reset();
  SeedAdministratorRole(db);
  svc.Start(InWork(box, StoreSettings(zk)));
  std::string token = Login(svc, dir);
  ASSERT_FALSE(token.empty());

  const std::string configure = FullConfiguration(box, bus, search, db, zk, dir);
  const std::string update = Json({{"db_user", userB},
                                   {"db_pass", passB},
                                   {"db_uri", dbUri},
                                   {"db_secure", "yes"},
                                   {"db_client_ca", db.pki().ca_cert},
                                   {"db_client_cert", db.pki().client_cert},
                                   {"db_client_key", db.pki().client_key},
                                   {"zkUri", zk.address()}});
  auto expectOneRequest = [&](const char* when) {
    SCOPED_TRACE(when);
    auto user = zzk::Store::Node().GetConfigParam("dbuser");
    auto stored = zzk::Store::Node().GetConfigParam("db_cred");
    auto pass = keys.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED");
    ASSERT_EQ(nullptr, user.err());
    ASSERT_EQ(nullptr, pass.err());
    EXPECT_TRUE((user.value() == db.user() && pass.value() == db.password()) ||
                (user.value() == userB && pass.value() == passB))
        << "dbuser " << user.value() << " with the password of the other request";
    for (const std::string& file : CredFiles(box)) {
      const std::string cred = CredIn(file);
      if (cred != "<none>") {
        EXPECT_EQ(stored.value(), cred) << file;
      }
    }
  };

  UseStoreHere(box, zk);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The update lands at another moment of the full configuration each time.
    auto configured = std::async(std::launch::async, [&] { return svc.Post("configurezor", configure, token); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60 * (round % 10)));
    Answer updated = svc.Post("updatedbcreds", update, token);
    Answer full = configured.get();
    EXPECT_EQ(200, full.status) << full.body << svc.log();
    EXPECT_EQ(200, updated.status) << updated.body;
    expectOneRequest("after the pair");
    if (HasFailure()) break;
  }

  // The restart takes the user and password from the store.
  svc.Stop();
  svc.Start(InWork(box, StoreSettings(zk)));
  token = Login(svc, dir);
  ASSERT_FALSE(token.empty()) << svc.log();

  // A write of the password cut short after the store: both files behind it,
  // or one of them.
  ASSERT_EQ(200, svc.Post("updatedbcreds", update, token).status);
  UseStoreHere(box, zk);
  const std::string current = zzk::Store::Node().GetConfigParam("db_cred").value();
  const std::vector<std::string> files = CredFiles(box);
  for (const std::string& file : files) ASSERT_EQ(current, CredIn(file)) << file;
  keys.SetZORKeysPath(box.work());
  for (size_t behind = 0; behind <= files.size(); ++behind) {
    SCOPED_TRACE(behind == files.size() ? std::string("both files behind the store")
                                        : files[behind] + " behind the store");
    const std::map<std::string, std::string> before = {{files[0], testsupport::ReadFile(files[0])},
                                                       {files[1], testsupport::ReadFile(files[1])}};
    svc.Stop();
    ASSERT_EQ(nullptr,
              keys.SetCredInConf(zzk::Store::Node(), "DB_CRED", passB));  // the store moves on; the files do not
    const std::string stored = zzk::Store::Node().GetConfigParam("db_cred").value();
    for (size_t i = 0; i < files.size(); ++i) {
      const bool keep_old = behind == files.size() || i == behind;
      testsupport::WriteFile(files[i], keep_old ? before.at(files[i]) : "DB_CRED=" + stored + "\n", 0600);
    }
    svc.Start(InWork(box, StoreSettings(zk)));
    EXPECT_FALSE(Login(svc, dir).empty());
    for (const std::string& file : files) {
      EXPECT_TRUE(Eventually([&] { return CredIn(file) == stored; }, 30s)) << file << "\n" << svc.log();
    }
  }
}

// Every server of a full configuration and a service on a node that was
// never configured, with the full configuration of it.
struct Installation {
  ZooKeeperServer zk{[] {
    testsupport::ZooKeeperOptions o;
    o.log_requests = true;
    return o;
  }()};
  MariaDbServer db;
  SlapdServer dir;
  depservers::MockCluster bus;
  depservers::EsNode search{{200}, zk.ca_file(), zk.pki().server_cert, zk.pki().server_key};
  Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  std::string configure;
  Installation() {
    Install(box, zk.pki().server_cert, zk.pki().server_key, {zk.ca_file(), dir.pki().ca_cert}, &zk);
    configure = FullConfiguration(box, bus, search, db, zk, dir);
  }
};

// A node that was never configured knows the store's user, not its servers.
std::map<std::string, std::string> StoreUserOnly(const ZooKeeperServer& zk) {
  return {{"ZK_USER", zk.digest_user()}, {"ZK_PASS", zk.digest_password()}};
}

std::vector<std::string> LinesOf(const std::string& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  const std::string text = testsupport::ReadFile(file);
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// The public key file holds the public half of the private key file.
bool MatchingPair(const std::string& certs) {
  auto priv = zcrypt::ReadPrivateFromKeyFiles(certs + "/");
  auto pub = zcrypt::ReadPublicFromKeyFiles(certs + "/");
  return priv.ok() && pub.ok() && EVP_PKEY_eq(priv->get(), pub->get()) == 1;
}

// A kill of the program before each rename and fsync of the node key pair's
// write: a private key file is never left without its public half, and after
// a restart the installer's steps all succeed with one matching pair.
TEST(Faults, AKillAtAnyStepOfTheNodeKeyPairWriteLeavesAPairTheInstallerCompletes) {
  const config::testing::KeepProcessState keep;
  Installation node;
  ProgramRunner& svc = node.svc;
  const Sandbox& box = node.box;
  const ZooKeeperServer& zk = node.zk;
  const SlapdServer& dir = node.dir;
  const std::string init = Json({{"zk_uri", zk.address()}});
  const std::string priv = box.certs() + "/eprivatekey.pem", pub = box.certs() + "/epublickey.pem";
  const std::string dataKeyFile = box.root() + "/etc/opt/kestro/zor/.creds/.encZORKey";
  testsupport::TempDir logs("keypairsteps");
  // A node without a key pair and without a data key, as before the installer.
  auto unconfigure = [&] {
    UseStoreHere(box, zk);
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));
    zzk::Reset();
    for (const std::string& f : {priv, pub, dataKeyFile}) fs::remove(f);
    testsupport::WriteFile(box.root() + "/etc/opt/kestro/zor/config", kUnconfiguredFile, 0600);
  };

  // The steps of one write of the pair.
  ASSERT_NO_FATAL_FAILURE(unconfigure());
  const std::string counted = logs.file("steps.log");
  svc.Start(InWork(box, WithFaults(StoreUserOnly(zk), box.certs(), counted, 0)));
  std::string token = Login(svc, dir);
  ASSERT_FALSE(token.empty()) << svc.log();
  ASSERT_EQ(200, svc.Post("createchaincerts", "", token).status) << svc.log();
  svc.Stop();
  const std::vector<std::string> steps = LinesOf(counted);
  std::string listed;
  for (const std::string& l : steps) listed += l + "\n";
  // Two files flushed, two renames, the folder flushed after each.
  ASSERT_EQ(6u, steps.size()) << listed;

  for (size_t at = 1; at <= steps.size(); ++at) {
    SCOPED_TRACE("killed before " + steps[at - 1]);
    ASSERT_NO_FATAL_FAILURE(unconfigure());
    const std::string log = logs.file("kill" + std::to_string(at) + ".log");
    svc.Start(InWork(box, WithFaults(StoreUserOnly(zk), box.certs(), log, static_cast<int>(at))));
    token = Login(svc, dir);
    ASSERT_FALSE(token.empty()) << svc.log();
    EXPECT_EQ(0, svc.Post("createchaincerts", "", token).status) << "not killed";
    svc.Stop();
    EXPECT_EQ(at, LinesOf(log).size());
    EXPECT_TRUE(!fs::exists(priv) || MatchingPair(box.certs())) << "a private key without its public half";

    svc.Start(InWork(box, StoreUserOnly(zk)));
    token = Login(svc, dir);
    ASSERT_FALSE(token.empty()) << svc.log();
    for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
             {"createchaincerts", ""}, {"configurezor", node.configure}, {"initializekeysanddb", init}}) {
      Answer a = svc.Post(route, body, token);
      EXPECT_EQ(200, a.status) << route << ": " << a.body;
    }
    svc.Stop();
    EXPECT_TRUE(MatchingPair(box.certs()));
    if (HasFailure()) break;
  }
}

// A disk that is full when the local configuration file is written (its
// temporary file): the full configuration's answer names the cause in its
// detail.
TEST(Faults, AFullDiskIsNamedInTheFullConfigurationsAnswer) {
  const config::testing::KeepProcessState keep;
  Installation node;
  ProgramRunner& svc = node.svc;
  const Sandbox& box = node.box;
  const std::string& configure = node.configure;
  svc.Start(InWork(box, StoreUserOnly(node.zk)));
  std::string token = Login(svc, node.dir);
  ASSERT_FALSE(token.empty()) << svc.log();
  ASSERT_EQ(200, svc.Post("createchaincerts", "", token).status);
  Answer a = svc.Post("configurezor", configure, token);
  ASSERT_EQ(200, a.status) << a.body << svc.log();
  svc.Stop();

  // The local configuration file is to be written again, on a full disk.
  const std::string local = box.root() + "/etc/opt/kestro/zor/config";
  std::string lines = testsupport::ReadFile(local);
  const size_t secure = lines.find("SECURE_DB_CONNECTION = yes");
  ASSERT_NE(std::string::npos, secure) << lines;
  lines.replace(secure, 26, "SECURE_DB_CONNECTION = no");
  testsupport::WriteFile(local, lines, 0600);
  testsupport::TempDir logs("fulldisk");
  svc.Start(InWork(box, WithFaults(StoreSettings(node.zk), box.root() + "/etc/opt/kestro/zor/.config.",
                                   logs.file("steps.log"), 0, true)));
  token = Login(svc, node.dir);
  ASSERT_FALSE(token.empty()) << svc.log();
  a = svc.Post("configurezor", configure, token);
  EXPECT_EQ(500, a.status) << a.body;
  EXPECT_EQ("ErrInternalError", a.code) << a.body;
  gojson::Value v;
  ASSERT_EQ(nullptr, gojson::Parse(a.body, &v)) << a.body;
  EXPECT_THAT(v["error"]["detail"].get<std::string>(),
              ::testing::AllOf(::testing::HasSubstr("Failed updating the config parameters"),
                               ::testing::HasSubstr(local + ": no space left on device")))
      << a.body;
  EXPECT_EQ(lines, testsupport::ReadFile(local));
}

// The store requests of a route: how many of each kind, and of those the
// creations of configuration parameters (nodes right below the configuration
// node) outside a multi. The server names no node for a creation: the client
// asks about a node before it creates it, so a creation is of the node named
// just before.
struct RequestCount {
  std::map<std::string, int> kinds;
  int parameterCreations = 0;
  int total = 0;
};
RequestCount CountRequests(const std::vector<ZooKeeperServer::Request>& all, size_t from, size_t to) {
  const std::string prefix = std::string(zzk::kConfigNode) + "/";
  auto parameter = [&](const std::string& path) {
    // The log-level node is a base node, made sure of on every connect.
    return path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos &&
           zzk::IsValidParamName(path.substr(prefix.size())).found && path != zzk::kLogLevelNode;
  };
  RequestCount c;
  std::string last;
  for (size_t i = from; i < to && i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.type == "ping") continue;
    ++c.kinds[r.type];
    ++c.total;
    if (r.type == "create" && parameter(r.path.empty() ? last : r.path)) ++c.parameterCreations;
    last = r.path;
  }
  return c;
}
std::string Describe(const RequestCount& c) {
  std::string out = std::to_string(c.total) + " requests:";
  for (const auto& [kind, n] : c.kinds) out += " " + kind + " " + std::to_string(n);
  return out + ", parameter nodes created outside a multi " + std::to_string(c.parameterCreations);
}

// A full configuration onto an empty store creates no parameter node before
// its one multi, which creates the missing ones; a second one writes on the
// versions it read, creating nothing.
TEST(Faults, AFullConfigurationCreatesItsParametersInItsOneMulti) {
  const config::testing::KeepProcessState keep;
  Installation node;
  ProgramRunner& svc = node.svc;
  const Sandbox& box = node.box;
  svc.Start(InWork(box, StoreUserOnly(node.zk)));
  const std::string token = Login(svc, node.dir);
  ASSERT_FALSE(token.empty()) << svc.log();
  ASSERT_EQ(200, svc.Post("createchaincerts", "", token).status);
  std::vector<RequestCount> counts;
  std::vector<long long> took;
  for (const char* when : {"first", "second"}) {
    const size_t before = node.zk.Requests().size();
    const auto processor = node.zk.ProcessorTime();
    const Answer a = svc.Post("configurezor", node.configure, token);
    ASSERT_EQ(200, a.status) << when << ": " << a.body << svc.log();
    const auto used = node.zk.ProcessorTime() - processor;
    // The server logs a request once it has answered it.
    std::this_thread::sleep_for(500ms);
    counts.push_back(CountRequests(node.zk.Requests(), before, node.zk.Requests().size()));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count());
    std::cout << "[ requests ] " << when << " configurezor: " << Describe(counts.back()) << ", " << took.back()
              << " ms, the store's processor " << used.count() << " ms\n";
  }
  EXPECT_EQ(0, counts[0].parameterCreations) << Describe(counts[0]);
  EXPECT_EQ(0, counts[1].parameterCreations) << Describe(counts[1]);
  EXPECT_EQ(0, counts[1].kinds["create"]) << Describe(counts[1]);
}

// The level follows the store's log-level node (the service started with an
// empty level) after a read-back dropped the store connection, and after the
// member the service was connected to went away.
// The store takes a wrong password at connect and refuses only its reads:
// the start of a configured node reads one node and names the user and the
// credentials file, never the password.
TEST(Faults, AWrongStorePasswordIsNamedAtStart) {
  const config::testing::KeepProcessState keep;
  ZooKeeperServer zk;
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, zk.pki().server_cert, zk.pki().server_key, {zk.ca_file()}, &zk);
  // The base nodes, made with the right password, as the first start made them.
  UseStoreHere(box, zk);
  ASSERT_EQ(nullptr, zzk::Store::Node().GetConfigParam("loglevel").err());
  zzk::Reset();
  const std::string creds = box.root() + "/etc/opt/kestro/zor/zkcreds";
  const std::string wrong = "wrong-" + zk.digest_password();
  testsupport::WriteFile(creds, "ZK_USER=" + zk.digest_user() + "\nZK_PASS=" + wrong + "\n", 0600);
  svc.Start(InWork(box, {{"ZK_URI", zk.address()}}));
  const std::string rest = " of " + creds + ": zk: not authenticated; correct its ZK_PASS and restart the service";
  const std::string said = "The coordination store refuses the digest user \"" + zk.digest_user() + "\"" + rest;
  const std::string entry =
      "level=error msg=\"The coordination store refuses the digest user \\\"" + zk.digest_user() + "\\\"" + rest;
  ASSERT_TRUE(svc.WaitForLog(entry, 60s)) << svc.log();
  const std::string log = svc.log();
  EXPECT_THAT(log, ::testing::HasSubstr(" " + said));  // on standard error, after the time
  EXPECT_EQ(std::string::npos, log.find(wrong));
}

TEST(Faults, LogLevelFollowsTheStoreAfterAReadBackAndAFailover) {
  const config::testing::KeepProcessState keep;
  testsupport::ZooKeeperOptions o;
  o.tick_ms = 250;  // quick elections; the default session outlasts one on a loaded machine
  testsupport::ZooKeeperEnsemble ens(o);
  SlapdServer dir;
  const Sandbox box{kPrefix, kStores};
  ProgramRunner svc = Runner(box);
  Install(box, ens.pki().server_cert, ens.pki().server_key, {ens.pki().ca_cert, dir.pki().ca_cert}, &ens.server(0));
  const std::map<std::string, std::string> settings = {
      {"ZK_URI", ens.connect_string()}, {"ZK_USER", ens.digest_user()}, {"ZK_PASS", ens.digest_password()}};
  svc.Start(InWork(box, settings, {"-loglvl="}));
  // A node configured without a database refuses every login, so the token
  // comes from the service's own key.
  const std::string token = svc.AdminToken();
  ASSERT_FALSE(token.empty());

  ASSERT_EQ(0, chdir(box.work().c_str()));
  for (const auto& [k, v] : settings) env::Set(k, v);
  zzk::Reset();
  zzk::testing::ForgetCredentials();
  // Whether a request now logs at debug level; each answer comes after its
  // request's first debug entry.
  auto logsDebug = [&] {
    const size_t mark = svc.log().size();
    EXPECT_NE(0, svc.Post("zorconfigstatus", "").status);  // 500: no status file, logged all the same
    return svc.log().find("ServeHTTP: Start", mark) != std::string::npos;
  };
  auto setLevel = [&](const char* level, bool debug) {
    SCOPED_TRACE(level);
    gofmt::error err;
    ASSERT_TRUE(Eventually([&] { return !(err = zzk::Store::Node().SetConfigParam("loglevel", level)); }, 30s))
        << gofmt::ErrorText(err);
    EXPECT_TRUE(Eventually([&] { return logsDebug() == debug; }, 30s)) << svc.log();
  };
  setLevel("error", false);
  setLevel("debug", true);

  // The read-back drops the service's store connection.
  Answer a = svc.Post("getzorconfiguration", Json({{"zk_uri", ens.connect_string()}}), token);
  EXPECT_EQ(200, a.status) << a.body;
  setLevel("error", false);
  setLevel("debug", true);

  // Each member in turn goes away, the one the service is connected to among
  // them.
  for (int i = 0; i < ens.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i) + " killed");
    ens.server(i).Kill();
    setLevel(i % 2 ? "debug" : "error", i % 2);
    ens.Heal();
  }
}

}  // namespace
