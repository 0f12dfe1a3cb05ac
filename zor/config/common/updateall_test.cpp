// The full configuration and reading it back, end to end against the
// directory sandbox (ZooKeeper, MariaDB over TLS, slapd), a mock message bus
// and a search-index node over HTTPS.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "testsupport/depservers/depservers.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/config.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/fullconfig.h"
#include "zor/config/common/keysdb.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/auth/api/arest/directory_testenv.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
using arest::testenv::Env;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
using pyxerr::testing::Code;
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
std::string Param(const zzk::Store& store, const char* name) { return store.GetConfigParam(name).value(); }
std::string Param(const char* name) { return Param(zzk::Store::Node(), name); }

class FullConfigTest : public ::testing::Test {
 protected:
  FullConfigTest() { auth_.SetSettingsSource(dbconn::DBSettingsOf(keys_)); }
  static void SetUpTestSuite() {
    Env();
    auto& zk = Env().zk();
    kafka_ = new depservers::MockCluster();
    es_ = new depservers::EsNode({200}, zk.ca_file(), zk.pki().server_cert, zk.pki().server_key);
  }
  static void TearDownTestSuite() {
    delete es_;
    delete kafka_;
  }
  void SetUp() override {
    if (!Env().slapd().running()) Env().slapd().Start();
    Env().ClearAuthStore();
    saved_settings_ = nodesettings::Current();
    for (const char* p : {paths::kRootCAFile, paths::kServerCertFile, paths::kServerKeyFile}) {
      saved_files_.push_back({paths::P(p), testsupport::ReadFile(paths::P(p)), ModeOf(paths::P(p))});
    }
    // Nothing configured yet: no wrapped data key, nothing in memory.
    ForgetDataKey();
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("db_cred", ""));
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", ""));
    ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
    fs::create_directories(paths::P(paths::kCredsDir));
    testsupport::WriteFile(paths::P(paths::kConfigFile),
                           "PORT=8443\nZK_URI=old\nSECURE_DB_CONNECTION=no\nDB_CLIENT_CERT_PATH=/old/\n", 0640);
  }
  void TearDown() override {
    zzk::testing::SetBeforeWriteHook(nullptr);
    nodesettings::Update([&](nodesettings::Settings& s) { s = saved_settings_; });
    for (const auto& s : saved_files_) testsupport::WriteFile(s.path, s.content, s.mode);
    zzk::Reset();
    ForgetDataKey();
    fs::remove(paths::P(paths::kConfigFile));
    fs::remove(OtherCredsFile());
    Env().ClearAuthStore();
    EXPECT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", ""));
    // The directory's tree as seeded (the server context was marked).
    Env().slapd().Reset();
  }
  void ForgetDataKey() {
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));
    keys_.SetZORKeysPath(paths::kCredsDir);
    fs::remove(zcrypt::testing::KeyFilePath(keys_));
    zcrypt::testing::Reset(keys_);
  }

  // A complete new configuration of the sandbox's servers.
  static common::UpdateAllRequest NewRequest() {
    auto& zk = Env().zk();
    auto& db = Env().db();
    common::UpdateAllRequest r;
    r.KafkaUri = kafka_->bootstraps();
    r.KafkaSecureMode = "no";
    r.EsUri = es_->address();
    r.EsSecureMode = "yes";
    r.DbUser = db.x509_account().user;
    r.DbPass = db.x509_account().password;
    r.DbUri = db.host() + ":" + std::to_string(db.port());
    r.DbSecure = "yes";
    r.DbClientCA = db.pki().ca_cert;
    r.DbClientCert = db.pki().client_cert;
    r.DbClientKey = db.pki().client_key;
    r.ZkUri = zk.address();
    r.LdapAdminDn = S::kAdminDn;
    r.LdapHost = Env().slapd().hostport();
    r.LdapPass = S::kAdminPassword;
    r.LdapServerCtx = S::kServerContextDn;
    r.ClusterEnabled = "no";
    // The installed files' content, from files of the sandbox.
    r.ZorCaCert = Source("ca.pem", paths::kRootCAFile);
    r.ZorServerCert = Source("cert.pem", paths::kServerCertFile);
    r.ZorServerKey = Source("key.pem", paths::kServerKeyFile);
    r.DbConnString = "";
    r.GatewayServer = "192.0.2.7";
    r.DomainNames = "acme.test&co";
    r.HostAddress = "192.0.2.7";
    return r;
  }
  // The credentials file of the full configuration, and the one of the
  // credential update.
  static std::string CredsFile() { return paths::P(paths::kCredsDir) + "/.encZORCreds"; }
  static std::string OtherCredsFile() { return paths::P(paths::kConfigDir) + "/.encZORCreds"; }
  static std::string Source(const std::string& name, const char* installed) {
    const std::string p = Env().scratch(name);
    testsupport::WriteFile(p, testsupport::ReadFile(paths::P(installed)));
    return p;
  }

  static inline depservers::MockCluster* kafka_ = nullptr;
  static inline depservers::EsNode* es_ = nullptr;
  nodesettings::Settings saved_settings_;
  struct Saved {
    std::string path, content;
    int mode;
  };
  std::vector<Saved> saved_files_;
  // What a full configuration is handed: stores of the case's own, which
  // read their database settings through its own key package, and a
  // directory package over them.
  zcrypt::KeyPackage keys_;
  adb::sqlDb auth_;
  pyxsql::SqlDB catalog_;
  mdb::sqlDb mgmt_;
  arest::Directory directory_{auth_, keys_};
  const common::Stores stores_{auth_, catalog_, mgmt_, keys_, directory_};
};

TEST_F(FullConfigTest, NewConfigurationThenAnUpdate) {
  const auto req = NewRequest();
  ASSERT_EQ(0, ::chmod(paths::P(paths::kServerKeyFile).c_str(), 0640));
  ASSERT_EQ(0, ::chmod(paths::P(paths::kRootCAFile).c_str(), 0640));
  gofmt::error err = common::UpdateALL(stores_, req);
  ASSERT_EQ(nullptr, err) << Text(err);

  // Parameters, and the password only encrypted.
  EXPECT_EQ(req.DbUser, Param("dbuser"));
  EXPECT_EQ(req.DbUri, Param("dburi"));
  EXPECT_EQ("yes", Param("dbsecure"));
  EXPECT_EQ(req.DbClientKey, Param("dbclientkey"));
  EXPECT_EQ(req.EsUri, Param("esuri"));
  EXPECT_EQ(req.KafkaUri, Param("kafkauri"));
  EXPECT_EQ("no", Param("kafkasecuremode"));
  EXPECT_EQ(S::kAdminDn, Param("ldapadmin"));
  EXPECT_EQ(req.LdapHost, Param("ldaphost"));
  EXPECT_EQ(S::kServerContextDn, Param("ldapserverctx"));
  EXPECT_EQ("acme.test&co", Param("domainnames"));
  EXPECT_EQ("192.0.2.7", Param("hostaddress"));
  const std::string cred = Param("db_cred");
  EXPECT_EQ(req.DbPass.size() + 28, cred.size());
  EXPECT_EQ(std::string::npos, cred.find(req.DbPass));
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
  EXPECT_THAT(testsupport::ReadFile(zcrypt::testing::CredsFilePath(keys_)), HasSubstr("DB_CRED="));
  EXPECT_THAT(testsupport::ReadFile(zcrypt::testing::CredsFilePath(keys_)), ::testing::Not(HasSubstr(req.DbPass)));
  const std::string wrapped = Param("zorkey");
  EXPECT_EQ(256u, wrapped.size());
  EXPECT_EQ(req.DbPass, env::Get("DB_PASS"));
  EXPECT_EQ(req.ZkUri, env::Get("ZK_URI"));

  // The first administrator role.
  auto [roles, rolesErr] = auth_.ListRoles();
  ASSERT_EQ(nullptr, rolesErr) << Text(rolesErr);
  ASSERT_EQ(1u, roles.size());
  EXPECT_EQ("admin", roles[0].AdminName);
  EXPECT_EQ(gofmt::Sprintf("%s", S::kAdminDn), roles[0].AdminDN);
  EXPECT_EQ("rootadmin", roles[0].Role);
  EXPECT_EQ("user", roles[0].ObjectType);

  // The local configuration file and the installed files.
  const std::string caDir = req.DbClientCA.substr(0, req.DbClientCA.rfind('/') + 1);
  EXPECT_EQ("PORT=8443\nZK_URI = " + req.ZkUri + "\nSECURE_DB_CONNECTION = yes\nDB_CLIENT_CERT_PATH = " + caDir + "\n",
            testsupport::ReadFile(paths::P(paths::kConfigFile)));
  EXPECT_EQ(0640, ModeOf(paths::P(paths::kConfigFile)));
  EXPECT_EQ(testsupport::ReadFile(req.ZorCaCert), testsupport::ReadFile(paths::P(paths::kRootCAFile)));
  EXPECT_EQ(0640, ModeOf(paths::P(paths::kRootCAFile)));
  EXPECT_EQ(0600, ModeOf(paths::P(paths::kServerKeyFile)));

  // Read back: every value but the passwords.
  auto [params, readErr] = common::ObtainALL(req.ZkUri);
  ASSERT_EQ(nullptr, readErr) << Text(readErr);
  EXPECT_EQ(req.DbUser, params.DbUser);
  EXPECT_EQ(req.DbClientCA, params.DbClientCA);
  EXPECT_EQ(req.EsUri, params.EsUri);
  EXPECT_EQ("yes", params.EsSecureMode);
  EXPECT_EQ("no", params.ClusterEnabled);
  EXPECT_EQ("192.0.2.7:8343", params.GatewayServer);
  EXPECT_EQ(S::kServerContextDn, params.LdapServerContext);
  EXPECT_EQ("acme.test&co", params.DomainNames);
  EXPECT_EQ(nullptr, zzk::testing::Connection());

  // Again, now configured, without a password: the stored one is used and
  // kept, and so are the data key and the role.
  auto again = req;
  again.DbPass = "";
  again.HostAddress = "192.0.2.8";
  env::Set("DB_PASS", "");
  err = common::UpdateALL(stores_, again);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(req.DbPass, env::Get("DB_PASS"));
  EXPECT_EQ(cred, Param("db_cred"));
  EXPECT_EQ(wrapped, Param("zorkey"));
  EXPECT_EQ("192.0.2.8", Param("hostaddress"));
  EXPECT_EQ(1u, auth_.ListRoles().value().size());
  EXPECT_EQ("PORT=8443\nZK_URI = " + req.ZkUri + "\nSECURE_DB_CONNECTION = yes\nDB_CLIENT_CERT_PATH = " + caDir + "\n",
            testsupport::ReadFile(paths::P(paths::kConfigFile)));
}

// The leader of a three-server store dies among the parameter writes: the
// run completes, or fails with a coded error and a second run completes; every
// parameter ends with the request's value.
TEST_F(FullConfigTest, StoreLeaderKilledDuringTheRun) {
  static testsupport::ZooKeeperEnsemble ensemble(
      [] {
        testsupport::ZooKeeperOptions o;
        o.tick_ms = 250;  // quick elections; the default session outlasts one
        return o;
      }(),
      3, &Env().zk());
  ensemble.Heal();
  auto req = NewRequest();
  req.ZkUri = ensemble.server(1).address() + "," + ensemble.server(2).address() + "," + ensemble.server(0).address();
  {
    // The ensemble outlives one run of the test: a new configuration each time.
    const zzk::Store store(req.ZkUri);
    for (const char* p : {"zorkey", "db_cred"}) ASSERT_EQ(nullptr, store.SetConfigParam(p, ""));
  }
  int writes = 0;
  zzk::testing::SetBeforeWriteHook([&](const std::string&) {
    if (++writes != 3) return;
    const int leader = ensemble.Leader();
    if (leader >= 0) ensemble.server(leader).Kill();
  });
  gofmt::error err = common::UpdateALL(stores_, req);
  zzk::testing::SetBeforeWriteHook(nullptr);
  EXPECT_GE(writes, 3);
  if (err) {
    // A write cut off by the kill fails with the client's own error.
    EXPECT_TRUE(Code(err) != "<not coded>" || zzk::StoreErrorCode(err) != zk::Code::Ok) << Text(err);
    // Two of three still form a quorum once they have elected a leader.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ensemble.Leader() < 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    err = common::UpdateALL(stores_, req);
  }
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(req.ZkUri, env::Get("ZK_URI"));
  const std::pair<const char*, std::string> want[] = {
      {"dbuser", req.DbUser},
      {"dburi", req.DbUri},
      {"esuri", req.EsUri},
      {"kafkauri", req.KafkaUri},
      {"ldaphost", req.LdapHost},
      {"ldapadmin", S::kAdminDn},
      {"domainnames", req.DomainNames},
      {"hostaddress", req.HostAddress},
      {"dbsecure", "yes"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(value, Param(name)) << name;
  EXPECT_EQ(256u, Param("zorkey").size());
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
  zzk::Reset();
  ensemble.Heal();
}

// A new user with a new password: at every store write of the run the store
// holds the old user with the old password, or the new pair.
TEST_F(FullConfigTest, TheStoredUserAndPasswordChangeTogether) {
  auto req = NewRequest();
  gofmt::error err = common::UpdateALL(stores_, req);
  ASSERT_EQ(nullptr, err) << Text(err);
  const std::string oldUser = Param("dbuser"), oldCred = Param("db_cred");
  ASSERT_EQ(req.DbUser, oldUser);
  req.DbUser = Env().db().user();
  req.DbPass = Env().db().password();
  ASSERT_NE(oldUser, req.DbUser);

  std::vector<std::pair<std::string, std::string>> seen;  // at each write
  zzk::testing::SetBeforeWriteHook([&](const std::string&) { seen.emplace_back(Param("dbuser"), Param("db_cred")); });
  err = common::UpdateALL(stores_, req);
  zzk::testing::SetBeforeWriteHook(nullptr);
  ASSERT_EQ(nullptr, err) << Text(err);
  const std::string newCred = Param("db_cred");
  EXPECT_EQ(req.DbUser, Param("dbuser"));
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
  ASSERT_FALSE(seen.empty());
  for (const auto& [user, cred] : seen) {
    EXPECT_TRUE((user == oldUser && cred == oldCred) || (user == req.DbUser && cred == newCred))
        << "dbuser " << user << " beside the other password";
  }
}

TEST_F(FullConfigTest, ALaterRunWritesTheCredentialsFileAnEarlierOneCouldNot) {
  // The first configuration finds no credentials folder: the files cannot be
  // written, and the run changes nothing.
  fs::remove_all(paths::P(paths::kCredsDir));
  const auto req = NewRequest();
  gofmt::error err = common::UpdateALL(stores_, req);
  EXPECT_THAT(Text(err), HasSubstr("no such file or directory"));
  EXPECT_EQ("", Param("db_cred"));
  EXPECT_EQ("", Param("zorkey"));
  fs::create_directories(paths::P(paths::kCredsDir));
  ASSERT_EQ(nullptr, err = common::UpdateALL(stores_, req)) << Text(err);
  const std::string sealed = Param("db_cred");

  // Later runs take the password as unchanged, and still bring the file back.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string before_line;  // a line of the damaged file that stays
  } cases[] = {
      {"file lost", [] { fs::remove(CredsFile()); }, ""},
      {"file without the password", [] { testsupport::WriteFile(CredsFile(), "KAFKA_CERT_CRED=k\n", 0640); },
       "KAFKA_CERT_CRED=k\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    err = common::UpdateALL(stores_, req);
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ(sealed, Param("db_cred"));  // not stored again
    EXPECT_EQ(c.before_line + "DB_CRED=" + sealed + "\n", testsupport::ReadFile(CredsFile()));
  }
  EXPECT_EQ(0640, ModeOf(CredsFile()));

  // The credential update's file, once there, is kept alike; a new password
  // reaches both files.
  testsupport::WriteFile(OtherCredsFile(), "DB_CRED=stale\n", 0600);
  auto changed = req;
  changed.HostAddress = "192.0.2.9";
  ASSERT_EQ(nullptr, err = common::UpdateALL(stores_, changed)) << Text(err);
  EXPECT_EQ("DB_CRED=" + sealed + "\n", testsupport::ReadFile(OtherCredsFile()));
}

TEST_F(FullConfigTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::function<void(common::UpdateAllRequest&)> change;
    std::string code, text;
  };
  const Case cases[] = {
      {"NUL in a value", [](auto& r) { r.DbUser += std::string("\0", 1); }, pyxerr::ErrInvalidInput,
       "Invalid input parameters"},
      {"line break in the secure flag", [](auto& r) { r.DbSecure = "yes\nPORT=1"; }, pyxerr::ErrInvalidInput,
       "Invalid input parameters"},
      {"certificate files unusable", [](auto& r) { r.ZorServerKey = r.ZorCaCert; }, "", ""},
      {"new, a required value missing", [](auto& r) { r.DbClientCA = ""; }, pyxerr::ErrInputError,
       "One or more input parameters are missing, check the environment variables"},
      {"wrong directory password", [](auto& r) { r.LdapPass = "wrong"; }, "", "Invalid credentials"},
      {"directory value missing, none stored", [](auto& r) { r.GatewayServer = ""; }, pyxerr::ErrInputError,
       "Insufficient input parameters"},
  };
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("dbuser", "before"));
  for (const auto& c : cases) {
    nodesettings::SetServers("before");
    auto req = NewRequest();
    req.ZkUri = Env().zk().address();
    c.change(req);
    gofmt::error err = common::UpdateALL(stores_, req);
    ASSERT_NE(nullptr, err) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(c.code, Code(err)) << c.name << ": " << Text(err);
    }
    EXPECT_THAT(Text(err), HasSubstr(c.text)) << c.name;
    // Nothing configured by a refused request: process settings, data key,
    // parameters, installed files, local configuration file.
    EXPECT_EQ("before", env::Get("ZK_URI")) << c.name;
    const zzk::Store store(Env().zk().address());  // the servers in force name none
    EXPECT_EQ("", Param(store, "zorkey")) << c.name;
    EXPECT_EQ("before", Param(store, "dbuser")) << c.name;
    EXPECT_EQ("ZK_URI=old", testsupport::ReadFile(paths::P(paths::kConfigFile)).substr(10, 10)) << c.name;
  }

  // Configured, but no password given nor stored.
  nodesettings::SetServers(Env().zk().address());
  ASSERT_EQ(nullptr, keys_.GenerateZORKey(zzk::Store::Node()));
  zcrypt::testing::Reset(keys_);
  auto req = NewRequest();
  req.DbPass = "";
  gofmt::error err = common::UpdateALL(stores_, req);
  EXPECT_EQ(pyxerr::ErrInputError, Code(err)) << Text(err);
  EXPECT_THAT(Text(err), HasSubstr("No DB password"));
}

// A refusal of the directory step puts back every parameter the run stored
// in its one operation before it: a new configuration stays a new one.
TEST_F(FullConfigTest, ARefusalOfTheDirectoryStepPutsTheParametersBack) {
  for (const char* name : {"dbuser", "hostaddress"})
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, "before"));
  auto req = NewRequest();
  req.LdapServerCtx = S::kLockedDn;
  gofmt::error err = common::UpdateALL(stores_, req);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(err)) << Text(err);
  EXPECT_THAT(Text(err), HasSubstr("Failed to configure, user doesn't have sufficient rights"));
  EXPECT_EQ("", Param("zorkey"));
  EXPECT_EQ("", Param("db_cred"));
  EXPECT_EQ("before", Param("dbuser"));
  EXPECT_EQ("before", Param("hostaddress"));
  EXPECT_TRUE(zcrypt::testing::DataKey(keys_).empty());
  EXPECT_EQ(0u, auth_.ListRoles().value().size());
  EXPECT_EQ("ZK_URI=old", testsupport::ReadFile(paths::P(paths::kConfigFile)).substr(10, 10));
  // The next run finds a new configuration and completes it.
  req.LdapServerCtx = NewRequest().LdapServerCtx;
  err = common::UpdateALL(stores_, req);
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(256u, Param("zorkey").size());
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
}

// A configured node whose stored data key is gone takes the key file's copy
// back in the run's one store operation: a run refused after it leaves the
// store as it was, one that succeeds stores the file's copy.
TEST_F(FullConfigTest, AnEmptyStoredKeyTakesTheKeyFilesCopyWithTheParameters) {
  ASSERT_EQ(nullptr, common::UpdateALL(stores_, NewRequest()));
  const std::string wrapped = Param("zorkey");
  ASSERT_EQ(256u, wrapped.size());
  ASSERT_EQ(wrapped, testsupport::ReadFile(zcrypt::testing::KeyFilePath(keys_)));
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));

  auto req = NewRequest();
  req.LdapServerCtx = S::kLockedDn;
  gofmt::error err = common::UpdateALL(stores_, req);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(err)) << Text(err);
  EXPECT_TRUE(Param("zorkey").empty()) << "a refused run stored the key file's copy";

  req.LdapServerCtx = NewRequest().LdapServerCtx;
  err = common::UpdateALL(stores_, req);
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(wrapped, Param("zorkey"));
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
}

// A write that fails after the checks, before or after the store operation:
// the answer is 500 and nothing of the run stays (a new configuration stays
// a new one), the key file that cannot be written included.
TEST_F(FullConfigTest, AFailedWriteChangesNothing) {
  const std::string config = paths::P(paths::kConfigFile);
  const std::string configText = testsupport::ReadFile(config);
  const std::string keyFile = paths::P(paths::kCredsDir) + "/.encZORKey";
  struct Case {
    const char* name;
    std::function<void()> damage, mend;
    std::string text;
  };
  const Case cases[] = {
      {"local configuration file missing", [&] { fs::remove(config); }, [] {},
       "open " + config + ": no such file or directory"},
      {"local configuration file replaced by a folder",
       [&] {
         fs::remove(config);
         fs::create_directory(config);
       },
       [&] { fs::remove(config); }, "not a regular file"},
      {"credentials file replaced by a folder",
       [] {
         fs::remove(CredsFile());
         fs::create_directories(CredsFile());
       },
       [] { fs::remove(CredsFile()); }, CredsFile()},
      {"key file replaced by a folder", [&] { fs::create_directories(keyFile); }, [&] { fs::remove(keyFile); },
       keyFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"dbuser", "hostaddress"})
      ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, "before"));
    const auto settings = nodesettings::Current();
    const auto agent = zzk::Store::Node().GetDefaultAgtInfo();
    fs::remove(CredsFile());  // as on a node never configured
    c.damage();
    gofmt::error err = common::UpdateALL(stores_, NewRequest());
    EXPECT_EQ(pyxerr::ErrInternalError, Code(err)) << Text(err);
    EXPECT_THAT(Text(err), HasSubstr("Failed updating the config parameters"));
    EXPECT_THAT(Text(err), HasSubstr(c.text));
    EXPECT_THAT(Text(err), ::testing::Not(HasSubstr("not put back")));
    c.mend();
    EXPECT_EQ("", Param("zorkey"));
    EXPECT_EQ("", Param("db_cred"));
    EXPECT_EQ("before", Param("dbuser"));
    EXPECT_EQ("before", Param("hostaddress"));
    EXPECT_EQ("", Param("ldaphost"));
    EXPECT_EQ(agent->found, zzk::Store::Node().GetDefaultAgtInfo()->found);
    EXPECT_EQ(agent->info.GatewayServers, zzk::Store::Node().GetDefaultAgtInfo()->info.GatewayServers);
    EXPECT_TRUE(zcrypt::testing::DataKey(keys_).empty());
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(fs::exists(CredsFile()));
    EXPECT_EQ(0u, auth_.ListRoles().value().size());
    EXPECT_FALSE(auth_.GetLdapConfigDB().value().has_value());
    EXPECT_EQ(settings.dbUri, nodesettings::Current().dbUri);
    EXPECT_EQ(settings.configuredServers, nodesettings::Current().configuredServers);
    testsupport::WriteFile(config, configText, 0640);
  }
  // Nothing was left that keeps the next run from completing.
  gofmt::error err = common::UpdateALL(stores_, NewRequest());
  EXPECT_EQ(nullptr, err) << Text(err);
}

// The run's last write fails (the local file cannot be replaced): the auth
// store's rows written just before it go again, with everything else.
TEST_F(FullConfigTest, AFailedLastWritePutsBackTheAuthStoresRows) {
  const std::string config = paths::P(paths::kConfigFile);
  const std::string text = testsupport::ReadFile(config);
  int syncs = 0;
  safefile::testing::SetStepHook([&](std::string_view step, const std::string& target) {
    if (step != "sync" || target != config) return;
    if (syncs++ == 0) {
      // A folder in its place, which the rename cannot replace.
      fs::remove(config);
      fs::create_directories(config + "/in-the-way");
    } else {
      fs::remove_all(config);  // the undo's own write goes through
    }
  });
  gofmt::error err = common::UpdateALL(stores_, NewRequest());
  safefile::testing::SetStepHook(nullptr);
  EXPECT_EQ(pyxerr::ErrInternalError, Code(err)) << Text(err);
  EXPECT_THAT(Text(err), HasSubstr("rename " + config));
  EXPECT_THAT(Text(err), ::testing::Not(HasSubstr("not put back")));
  EXPECT_EQ(2, syncs);
  EXPECT_EQ(0u, auth_.ListRoles().value().size());
  EXPECT_FALSE(auth_.GetLdapConfigDB().value().has_value());
  EXPECT_EQ("", Param("zorkey"));
  EXPECT_EQ(text, testsupport::ReadFile(config));
  EXPECT_FALSE(fs::exists(common::fullconfig::JournalPath()));
}

// The store stops answering right after the store operation: what the run
// writes after it does not ask the store again, so the run completes.
TEST_F(FullConfigTest, AStoreThatStopsAfterTheStoreOperationDoesNotFailTheRun) {
  bool paused = false;
  safefile::testing::SetStepHook([&](std::string_view, const std::string& target) {
    if (paused || target != CredsFile()) return;
    paused = true;
    Env().zk().Pause();
  });
  const auto req = NewRequest();
  gofmt::error err = common::UpdateALL(stores_, req);
  safefile::testing::SetStepHook(nullptr);
  if (paused) Env().zk().Resume();
  ASSERT_TRUE(paused);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(req.DbUser, Param("dbuser"));
  EXPECT_EQ(256u, Param("zorkey").size());
  EXPECT_FALSE(zcrypt::testing::DataKey(keys_).empty());
  EXPECT_EQ(1u, auth_.ListRoles().value().size());
}

// A run refused by the directory step's checks, on a configured node:
// nothing of what the node holds changes.
class RefusedRunTest : public FullConfigTest {
 protected:
  void SetUp() override {
    FullConfigTest::SetUp();
    gofmt::error err = common::UpdateALL(stores_, NewRequest());
    ASSERT_EQ(nullptr, err) << Text(err);
  }
  // NewRequest changed by change, with a server context that does not exist.
  gofmt::error Refused(const std::function<void(common::UpdateAllRequest&)>& change = nullptr) {
    auto req = NewRequest();
    if (change) change(req);
    req.LdapServerCtx = S::kMissingDn;
    gofmt::error err = common::UpdateALL(stores_, req);
    EXPECT_EQ(pyxerr::ErrInvalidDN, Code(err)) << Text(err);
    EXPECT_EQ(std::string("Failed to update ") + S::kMissingDn + " ", pyxerr::testing::Message(err));
    return err;
  }
};

// The data key in memory stays the node's when the named store holds a
// configuration under another data key (one restored from a backup).
TEST_F(RefusedRunTest, TheDataKeyInMemoryStays) {
  const std::string key = zcrypt::testing::DataKey(keys_);
  ASSERT_EQ(32u, key.size());
  const zcrypt::Secret other("abcdefghijklmnopqrstuvwxyz012345");
  auto wrapped = keys_.WrapZORKey(other.view());
  ASSERT_EQ(nullptr, wrapped.err());
  auto cred = zcrypt::EncryptCredential(NewRequest().DbPass, other);
  ASSERT_EQ(nullptr, cred.err());
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", *wrapped));
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("db_cred", *cred));

  Refused();
  EXPECT_EQ(key, zcrypt::testing::DataKey(keys_));
}

// A changed root CA is not installed, and the data key is not wrapped anew.
TEST_F(RefusedRunTest, TheCertificatesAndTheWrappedKeyStay) {
  const std::string ca = testsupport::ReadFile(paths::P(paths::kRootCAFile));
  const std::string wrapped = Param("zorkey");
  const std::string keyFile = testsupport::ReadFile(zcrypt::testing::KeyFilePath(keys_));
  ASSERT_EQ(wrapped, keyFile);
  Refused([](auto& r) {
    r.ZorCaCert = Env().scratch("reordered-ca.pem");
    testsupport::WriteFile(
        r.ZorCaCert, testsupport::ReadFile(Env().slapd().pki().ca_cert) + testsupport::ReadFile(Env().zk().ca_file()));
  });
  EXPECT_EQ(ca, testsupport::ReadFile(paths::P(paths::kRootCAFile)));
  EXPECT_EQ(wrapped, Param("zorkey"));
  EXPECT_EQ(keyFile, testsupport::ReadFile(zcrypt::testing::KeyFilePath(keys_)));
}

// The agents' defaults and the configuration server's address keep the
// node's gateway, and so does the read-back.
TEST_F(RefusedRunTest, TheAgentRecordsStay) {
  Refused([](auto& r) { r.GatewayServer = "192.0.2.99"; });
  auto agent = zzk::Store::Node().GetDefaultAgtInfo();
  ASSERT_TRUE(agent->found) << Text(agent.err());
  EXPECT_EQ(std::vector<std::string>{"192.0.2.7:8343"}, agent->info.GatewayServers);
  auto [params, err] = common::ObtainALL(Env().zk().address());
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("192.0.2.7:8343", params.GatewayServer);
}

// The store never names the request's directory, at any store write of the
// run.
TEST_F(RefusedRunTest, TheStoreNeverNamesTheRequestsDirectory) {
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", "192.0.2.1:636"));
  std::vector<std::string> seen;  // "ldaphost" at each write
  zzk::testing::SetBeforeWriteHook([&](const std::string&) { seen.push_back(Param("ldaphost")); });
  Refused();
  zzk::testing::SetBeforeWriteHook(nullptr);
  for (const std::string& host : seen) EXPECT_EQ("192.0.2.1:636", host);
  EXPECT_EQ("192.0.2.1:636", Param("ldaphost"));
}

// What a stop of the process at one point of a run leaves: the store's
// parameters and records, and the files the run replaces.
struct Stopped {
  std::string at;
  std::vector<zzk::ReadParam> params;
  std::vector<zzk::NodeRead> records;
  std::map<std::string, std::optional<std::string>> files;
};
std::vector<std::string> RunFiles() {
  return {paths::P(paths::kRootCAFile),
          paths::P(paths::kServerCertFile),
          paths::P(paths::kServerKeyFile),
          paths::P(paths::kCredsDir) + "/.encZORKey",
          paths::P(paths::kCredsDir) + "/.encZORCreds",
          paths::P(paths::kConfigFile),
          common::fullconfig::JournalPath()};
}
Stopped StopHere(const std::string& at) {
  Stopped s{at, zzk::Store::Node().ReadConfigParams(common::fullconfig::ParameterNames()).value(), {}, {}};
  for (const char* node : {zzk::kGlobalAgentNode, zzk::kDefaultAgentNode, zzk::kDefaultScanNode, zzk::kZorServerNode}) {
    s.records.push_back(zzk::Store::Node().ReadRecordNode(node).value());
  }
  for (const std::string& f : RunFiles()) {
    s.files[f] = fs::exists(f) ? std::optional<std::string>(testsupport::ReadFile(f)) : std::nullopt;
  }
  return s;
}
// The process as the next start finds it.
void StartFrom(const Stopped& s) {
  std::vector<zzk::ParamValue> values;
  for (const zzk::ReadParam& p : s.params) values.push_back({p.name, p.value});
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParams(values));
  ASSERT_EQ(nullptr, zzk::Store::Node().RestoreRecordNodes(s.records));
  for (const auto& [path, content] : s.files) {
    if (content) {
      testsupport::WriteFile(path, *content, 0600);
    } else {
      fs::remove(path);
    }
  }
}

// A stop at any store write or file step of a second configuration: the
// next start finds the old configuration or puts it back, whole; after the
// run's last write it keeps the new one.
TEST_F(FullConfigTest, AStopAtAnyWriteOfTheRunLeavesOneWholeConfigurationAtTheNextStart) {
  ASSERT_EQ(nullptr, common::UpdateALL(stores_, NewRequest()));
  auto req = NewRequest();
  req.HostAddress = "192.0.2.8";
  req.GatewayServer = "192.0.2.9";
  req.ZkUri = Env().zk().address() + "," + Env().zk().address();
  req.ZorCaCert = Env().scratch("reordered-ca.pem");
  testsupport::WriteFile(
      req.ZorCaCert, testsupport::ReadFile(Env().slapd().pki().ca_cert) + testsupport::ReadFile(Env().zk().ca_file()));
  // What the node holds, as one text.
  auto whole = [] {
    const zzk::Store& node = zzk::Store::Node();
    auto agent = node.GetDefaultAgtInfo();
    return Param("hostaddress") + "|" + Param("zorkey") + "|" +
           (agent->found ? agent->info.GatewayServers.front() : "") + "|" +
           testsupport::ReadFile(paths::P(paths::kRootCAFile)) + "|" +
           testsupport::ReadFile(paths::P(paths::kCredsDir) + "/.encZORKey") + "|" +
           testsupport::ReadFile(paths::P(paths::kConfigFile)) + "|" +
           std::to_string(fs::exists(common::fullconfig::JournalPath()));
  };
  const std::string before = whole();
  std::vector<Stopped> stops;
  zzk::testing::SetBeforeWriteHook([&](const std::string& path) { stops.push_back(StopHere("store write " + path)); });
  safefile::testing::SetStepHook([&](std::string_view step, const std::string& target) {
    stops.push_back(StopHere(std::string(step) + " " + target));
  });
  gofmt::error err = common::UpdateALL(stores_, req);
  zzk::testing::SetBeforeWriteHook(nullptr);
  safefile::testing::SetStepHook(nullptr);
  ASSERT_EQ(nullptr, err) << Text(err);
  const std::string after = whole();
  ASSERT_NE(before, after);
  stops.push_back(StopHere("after the run"));
  int old = 0;
  for (const Stopped& s : stops) {
    SCOPED_TRACE("stopped before " + s.at);
    StartFrom(s);
    common::FinishInterruptedConfiguration();
    const std::string found = whole();
    EXPECT_TRUE(found == before || found == after) << found;
    old += found == before;
  }
  EXPECT_GT(old, 0);
  EXPECT_EQ(after, whole());
}

// A relay in front of the directory: the first connection reaches it, every
// later one is closed at once; it counts them.
class FirstConnectionRelay {
 public:
  explicit FirstConnectionRelay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~FirstConnectionRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : relays_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_);
  }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      if (connections_++ > 0) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      open_ = {client, server};
      relays_.emplace_back([=] { Copy(client, server); });
      relays_.emplace_back([=] { Copy(server, client); });
    }
  }
  static void Copy(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
  // Touched by the accept thread only until it has ended.
  std::vector<int> open_;
  std::vector<std::thread> relays_;
};

// The directory is dialled once per run, for the administrator bind: its
// checks and writes go over that connection, so no writer waits behind a
// second dial under the run's lock.
TEST_F(FullConfigTest, TheRunDialsTheDirectoryOnce) {
  FirstConnectionRelay relay(Env().slapd().port());
  auto req = NewRequest();
  req.LdapHost = relay.hostport();
  gofmt::error err = common::UpdateALL(stores_, req);
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(1, relay.connections());
  EXPECT_EQ(relay.hostport(), Param("ldaphost"));
}

// A changed root CA goes in only with a run that gets as far as wrapping the
// data key anew: runs that stop between the two copies leave it waiting and
// the data key as it was, however many of them there are.
TEST_F(FullConfigTest, RunsStoppedBetweenTheCopiesLeaveAChangedCertificateWaiting) {
  ASSERT_EQ(nullptr, keys_.GenerateZORKey(zzk::Store::Node()));  // configured, no password stored
  const std::string dataKey = zcrypt::testing::DataKey(keys_);
  zcrypt::testing::Reset(keys_);
  const std::string wrapped = Param("zorkey");
  const std::string oldCa = testsupport::ReadFile(paths::P(paths::kRootCAFile));
  // The same authorities in another order: a changed file the servers still match.
  const std::string newCa =
      testsupport::ReadFile(Env().slapd().pki().ca_cert) + testsupport::ReadFile(Env().zk().ca_file());
  ASSERT_NE(oldCa, newCa);
  auto req = NewRequest();
  req.ZorCaCert = Env().scratch("reordered-ca.pem");
  testsupport::WriteFile(req.ZorCaCert, newCa);
  const std::string password = req.DbPass;
  req.DbPass = "";

  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("stopped run " + std::to_string(run));
    gofmt::error err = common::UpdateALL(stores_, req);
    EXPECT_EQ(pyxerr::ErrInputError, Code(err)) << Text(err);
    EXPECT_THAT(Text(err), HasSubstr("No DB password"));
    EXPECT_EQ(oldCa, testsupport::ReadFile(paths::P(paths::kRootCAFile)));
    EXPECT_EQ(wrapped, Param("zorkey"));
  }

  req.DbPass = password;
  gofmt::error err = common::UpdateALL(stores_, req);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(newCa, testsupport::ReadFile(paths::P(paths::kRootCAFile)));
  const std::string rewrapped = Param("zorkey");
  EXPECT_NE(wrapped, rewrapped);
  auto unwrapped = keys_.UnwrapZORKey(rewrapped);
  ASSERT_EQ(nullptr, unwrapped.err()) << Text(unwrapped.err());
  EXPECT_EQ(dataKey, std::string(unwrapped.value().view()));
}

TEST_F(FullConfigTest, TwoFullConfigurationsRunOneAfterTheOther) {
  // The first stops at its first parameter write until released.
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  std::atomic<int> writes{0};
  zzk::testing::SetBeforeWriteHook([&](const std::string& path) {
    if (!path.ends_with("/dbuser") || writes++ != 0) return;
    std::unique_lock lk(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  const auto first = NewRequest();
  auto second = NewRequest();
  second.ZkUri = first.ZkUri + "," + first.ZkUri;  // the same server, a text of its own

  gofmt::error err1, err2;
  std::thread t1([&] { err1 = common::UpdateALL(stores_, first); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return blocked; }));
  }
  std::thread t2([&] { err2 = common::UpdateALL(stores_, second); });
  // The second would set ZK_URI at once if it ran beside the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(first.ZkUri, env::Get("ZK_URI"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(nullptr, err1) << Text(err1);
  EXPECT_EQ(nullptr, err2) << Text(err2);
  EXPECT_EQ(second.ZkUri, env::Get("ZK_URI"));
  EXPECT_THAT(testsupport::ReadFile(paths::P(paths::kConfigFile)), HasSubstr("ZK_URI = " + second.ZkUri + "\n"));
}

}  // namespace
