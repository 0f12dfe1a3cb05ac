// The node key pair, the database initialisation and the credential update,
// against the TLS ZooKeeper fixture and the private MariaDB server over TLS,
// with the real key package and stores.
#include "zor/config/common/keysdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/tempfiles.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/auth/zjwt/zjwtclient/zjwtclient.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zlog/zlog_testing.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;
using testsupport::ZooKeeperServer;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// The product paths lie under a private root for this process (unless the
// binary was given one).
const std::string kPrivateRoot = testsupport::PrivateProductRoot("keysdb-root", testsupport::GivenRoot::kKeep);

std::string DbAddress() {
  auto& db = MariaDbServer::Shared();
  return db.host() + ":" + std::to_string(db.port());
}
std::string RootSql(const std::string& q) { return MariaDbServer::Shared().RootSql(q); }
std::string Tables() {
  return RootSql("SELECT table_name FROM information_schema.tables WHERE table_schema = 'ZORCore' ORDER BY 1");
}
bool HasDatabase() { return !RootSql("SHOW DATABASES LIKE 'ZORCore'").empty(); }

std::string PrivateKeyFile() { return paths::P(paths::kNodePrivateKeyFile); }
std::string PublicKeyFile() { return paths::P(paths::kNodePublicKeyFile); }
// The key package's files once the credential update has chosen its directory.
std::string KeyFile() { return paths::P(paths::kConfigDir) + "/.encZORKey"; }
std::string CredsFile() { return paths::P(paths::kConfigDir) + "/.encZORCreds"; }

void Store(const char* name, const std::string& value) {
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value)) << name;
}
std::string Stored(const char* name) { return zzk::Store::Node().GetConfigParam(name).value(); }

// Whether the pool has been closed (a closed pool refuses a ping).
bool Released(const std::shared_ptr<sql::Pool>& pool) { return !pool || pool->Ping() != nullptr; }

// A node with its key pair and a data key in the store, the database
// settings of the MariaDB server in the store (password encrypted), no
// "ZORCore" yet, and nothing of the key package in memory. Logging goes to
// standard output at debug level, so that a test can read every entry.
class KeysDbTest : public ::testing::Test {
 protected:
  KeysDbTest() {
    auth_.SetSettingsSource(dbconn::DBSettingsOf(keys_));
    catalog_.SetSettingsSource(dbconn::DBSettingsOf(keys_));
    mgmt_.SetSettingsSource(dbconn::DBSettingsOf(keys_));
  }
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    old_cwd_ = cwd;
    // The store connection's TLS files lie under the working directory.
    fs::create_directories(work_.file("certs/rootCAs"));
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    auto& zk = ZooKeeperServer::Shared();
    testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
    testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
    zzk::Reset();
    nodesettings::SetServers(zk.address());
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    zzk::testing::ForgetCredentials();
    zlog::ZlogInit({nullptr, "debug", ""});

    zcrypt::testing::Reset(keys_);
    fs::create_directories(paths::P(paths::kCertDir));
    for (const std::string& f : {PrivateKeyFile(), PublicKeyFile(), KeyFile(), CredsFile()}) fs::remove(f);
    ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
    keys_.SetZORKeysPath(paths::kConfigDir);
    ASSERT_EQ(nullptr, keys_.GenerateZORKey(zzk::Store::Node()));

    auto& db = MariaDbServer::Shared();
    Store("dburi", DbAddress());
    Store("dbuser", db.user());
    ASSERT_EQ(nullptr, keys_.SetCredInConf(zzk::Store::Node(), "DB_CRED", db.password()));
    Store("dbsecure", "yes");
    Store("dbclientca", db.pki().ca_cert);
    Store("dbclientcert", db.pki().client_cert);
    Store("dbclientkey", db.pki().client_key);
    Store("dbconnparam", "");
    RootSql("DROP DATABASE IF EXISTS ZORCore");
    zcrypt::testing::Reset(keys_);
    keys_.SetZORKeysPath(paths::kConfigDir);
  }
  void TearDown() override {
    zcrypt::testing::Reset(keys_);
    zlog::testing::Reset();
    zzk::Reset();
    ASSERT_EQ(0, chdir(old_cwd_.c_str()));
  }

  // Runs f with standard output captured; returns what was written.
  static std::string Captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  common::DbUpdateRequest NewCreds() const {
    auto& db = MariaDbServer::Shared();
    return {db.user(),        db.password(),        DbAddress(),         "yes",
            db.pki().ca_cert, db.pki().client_cert, db.pki().client_key, ZooKeeperServer::Shared().address()};
  }

  testsupport::TempDir work_{"keysdb-work"};
  std::string old_cwd_;
  const zzk::testing::KeepStoreSettings keep_;
  // The test's own key package, and stores that read their database
  // settings with it (the credential update opens the auth store anew when
  // it is open).
  zcrypt::KeyPackage keys_;
  adb::sqlDb auth_;
  pyxsql::SqlDB catalog_;
  mdb::sqlDb mgmt_;
  arest::Directory directory_{auth_, keys_};
  const common::Stores stores_{auth_, catalog_, mgmt_, keys_, directory_};
};

TEST_F(KeysDbTest, InitialisesBothStoresAndReleasesThem) {
  const std::string zk = ZooKeeperServer::Shared().address();
  // The request's servers serve that request alone: the setting stays.
  nodesettings::SetServers("127.0.0.1:1");
  gofmt::error err;
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Captured([&] { err = common::InitKeysAndDB(stores_, {zk}); });
  auto fresh = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(nullptr, err) << Text(err) << "\n" << out;
  EXPECT_EQ("127.0.0.1:1", env::Get("ZK_URI"));
  EXPECT_THAT(out, HasSubstr("Zookeeper URI:: " + zk + "\n"));
  EXPECT_NE(nullptr, zjwtclient::PublicKey());
  EXPECT_FALSE(zcrypt::testing::DataKey(keys_).empty());

  const std::string tables = Tables();
  for (const char* t : {"policy_agents", "policy_cloudaccounts", "policy_policies", "policy_tiers", "collections",
                        "volumes", "settings"}) {
    EXPECT_THAT(tables, HasSubstr(std::string(t) + "\n"));
  }
  std::string row = RootSql(
      "SELECT description, version, masterid, status, rules FROM ZORCore.policy_policies "
      "WHERE name = '___MASTER_POLICY___'");
  const std::string fields = "ALL FILES POLICY\t1\t0\t0\t";
  ASSERT_EQ(fields, row.substr(0, fields.size())) << row;
  gojson::Any rules = gojson::Any::parse(row.substr(fields.size()));
  EXPECT_EQ(gojson::Any::parse(R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match",)"
                               R"("criteria":"*.*"},"operator":""}],"operator":""}]})"),
            rules);
  EXPECT_TRUE(Released(catalog_.db()));
  EXPECT_TRUE(Released(mgmt_.db));

  // Again on the existing database.
  t0 = std::chrono::steady_clock::now();
  out = Captured([&] { err = common::InitKeysAndDB(stores_, {zk}); });
  auto again = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(nullptr, err) << Text(err) << "\n" << out;
  EXPECT_EQ(tables, Tables());
  EXPECT_TRUE(Released(catalog_.db()));
  EXPECT_TRUE(Released(mgmt_.db));

  using ms = std::chrono::milliseconds;
  std::cout << "[ timing   ] database initialisation: new database " << std::chrono::duration_cast<ms>(fresh).count()
            << " ms, existing database " << std::chrono::duration_cast<ms>(again).count() << " ms\n";
}

TEST_F(KeysDbTest, FailuresBeforeTheStoresLeaveThemAlone) {
  const std::string zk = ZooKeeperServer::Shared().address();
  struct Case {
    const char* name;
    std::string zk_uri;
    std::function<void()> prepare, restore;
    std::string want;  // part of the error text
    std::string zk_uri_after;
  };
  const std::string pub = testsupport::ReadFile(PublicKeyFile());
  const std::string wrapped = Stored("zorkey");
  const std::string key_file = testsupport::ReadFile(KeyFile());
  const Case cases[] = {
      {"no public key, empty servers", "", [] { fs::remove(PublicKeyFile()); },
       [&] { testsupport::WriteFile(PublicKeyFile(), pub, 0600); }, "ErrConfigWriteFailed: Failed to read public key",
       zk},
      {"public key file without a PEM block", zk, [] { testsupport::WriteFile(PublicKeyFile(), "no key\n"); },
       [&] { testsupport::WriteFile(PublicKeyFile(), pub, 0600); }, "Failed to decode public key", zk},
      {"no data key stored", zk,
       [] {
         Store("zorkey", "");
         fs::remove(KeyFile());
       },
       [&] {
         Store("zorkey", wrapped);
         testsupport::WriteFile(KeyFile(), key_file, 0600);
       },
       "ErrInternalError: Failed to get the zorKey", zk},
      {"NUL in the servers", std::string("127.0.0.1:1\0x", 13), [] {}, [] {}, "ErrInvalidInput: Invalid zk_uri", zk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    zcrypt::testing::Reset(keys_);
    gofmt::error err;
    std::string out = Captured([&] { err = common::InitKeysAndDB(stores_, {c.zk_uri}); });
    EXPECT_THAT(Text(err), HasSubstr(c.want));
    EXPECT_EQ(c.zk_uri_after, env::Get("ZK_URI"));
    EXPECT_FALSE(HasDatabase());
    nodesettings::SetServers(zk);
    c.restore();
  }
}

TEST_F(KeysDbTest, StoreSetUpFailures) {
  const std::string zk = ZooKeeperServer::Shared().address();
  auto& db = MariaDbServer::Shared();

  // The catalog store cannot log in: nothing is created.
  keys_.SetZORKeysPath(paths::kConfigDir);
  ASSERT_EQ(nullptr, keys_.InitZORKeys(zzk::Store::Node()));
  ASSERT_EQ(nullptr, keys_.SetCredInConf(zzk::Store::Node(), "DB_CRED", "not-the-password"));
  gofmt::error err;
  std::string out = Captured([&] { err = common::InitKeysAndDB(stores_, {zk}); });
  EXPECT_THAT(Text(err), HasSubstr("1045"));
  EXPECT_THAT(out, HasSubstr("Error initializing DB, exiting, err: "));
  EXPECT_FALSE(HasDatabase());
  ASSERT_EQ(nullptr, keys_.SetCredInConf(zzk::Store::Node(), "DB_CRED", db.password()));

  // The management store cannot log in: it is shut down, its error printed
  // once on a line of its own, and the catalog is released as well.
  adb::DBSettingsSource bad = dbconn::DBSettingsOf(keys_);
  bad.GetDBCreds = [](zcrypt::DBCreds* out) {
    *out = {DbAddress(), MariaDbServer::Shared().user(), "not-the-password"};
    return gofmt::error();
  };
  mgmt_.SetSettingsSource(bad);
  out = Captured([&] { err = common::InitKeysAndDB(stores_, {zk}); });
  ASSERT_NE(nullptr, err);
  EXPECT_THAT(out, HasSubstr("Error initializing collection, exiting, err: "));
  // The driver's text may hold line feeds of its own.
  const std::string line = "\n" + err->Error() + "\n", text = "\n" + out;
  int printed = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++printed;
  EXPECT_EQ(1, printed) << out;
  EXPECT_THAT(RootSql("SHOW TABLES FROM ZORCore"), HasSubstr("policy_policies\n"));
  EXPECT_TRUE(Released(catalog_.db()));
  EXPECT_TRUE(Released(mgmt_.db));
}

TEST_F(KeysDbTest, NodeKeyPairOnlyWhenTheKeyFileDoesNotExist) {
  // Missing: a new pair, the public file the half of the private one.
  fs::remove(PrivateKeyFile());
  fs::remove(PublicKeyFile());
  ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
  auto priv = zcrypt::ReadPrivateFromKeyFiles(paths::kCertDir);
  auto pub = zcrypt::ReadPublicFromKeyFiles(paths::kCertDir);
  ASSERT_EQ(nullptr, priv.err());
  ASSERT_EQ(nullptr, pub.err());
  EXPECT_EQ(1, EVP_PKEY_eq(priv.value().get(), pub.value().get()));

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"a file that holds no key is kept", [] { testsupport::WriteFile(PrivateKeyFile(), "not a key\n", 0600); }, ""},
      {"a key file that cannot be reached is never replaced",
       [] { fs::create_symlink(fs::path(PrivateKeyFile()).filename(), PrivateKeyFile()); },
       "ErrConfigWriteFailed: Failed to read private key, stat "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(PrivateKeyFile());
    fs::remove(PublicKeyFile());
    c.make();
    const fs::file_status before = fs::symlink_status(PrivateKeyFile());
    const std::string content = fs::is_symlink(before) ? "" : testsupport::ReadFile(PrivateKeyFile());
    gofmt::error err = common::CreateNodeKeyPairIfMissing();
    if (c.want.empty()) {
      EXPECT_EQ(nullptr, err) << Text(err);
    } else {
      EXPECT_THAT(Text(err), HasSubstr(c.want));
    }
    EXPECT_EQ(before.type(), fs::symlink_status(PrivateKeyFile()).type());
    if (!content.empty()) {
      EXPECT_EQ(content, testsupport::ReadFile(PrivateKeyFile()));
    }
    EXPECT_FALSE(fs::exists(PublicKeyFile()));
  }

  // A key whose public half is missing (a write cut short) gets it back.
  fs::remove(PrivateKeyFile());
  ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
  const std::string key = testsupport::ReadFile(PrivateKeyFile());
  const std::string half = testsupport::ReadFile(PublicKeyFile());
  fs::remove(PublicKeyFile());
  ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
  EXPECT_EQ(key, testsupport::ReadFile(PrivateKeyFile()));
  EXPECT_EQ(half, testsupport::ReadFile(PublicKeyFile()));
  fs::remove(PrivateKeyFile());
}

TEST_F(KeysDbTest, CredentialUpdateStoresThePasswordEncryptedAndTheStoresUseIt) {
  const std::string zk = ZooKeeperServer::Shared().address();
  Store("dbuser", "someone-else");
  Store("db_cred", "");
  fs::remove(CredsFile());
  // The full configuration's credentials file, from an earlier password.
  const std::string fullConfigFile = paths::P(paths::kCredsDir) + "/.encZORCreds";
  fs::create_directories(paths::P(paths::kCredsDir));
  testsupport::WriteFile(fullConfigFile, "KAFKA_CERT_CRED=k\nDB_CRED=earlier\n", 0600);
  common::DbUpdateRequest req = NewCreds();
  gofmt::error err;
  std::string out = Captured([&] { err = common::UpdateDbCreds(stores_, req); });
  ASSERT_EQ(nullptr, err) << Text(err) << "\n" << out;
  EXPECT_THAT(out, HasSubstr("Zookeeper URI:: " + zk));
  EXPECT_THAT(out, Not(HasSubstr(req.DbPass)));

  EXPECT_EQ(req.DbUser, Stored("dbuser"));
  const std::string sealed = Stored("db_cred");
  EXPECT_THAT(sealed, Not(HasSubstr(req.DbPass)));
  EXPECT_EQ(req.DbPass, keys_.GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").value());
  EXPECT_EQ("DB_CRED=" + sealed + "\n", testsupport::ReadFile(CredsFile()));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(CredsFile()).permissions());
  EXPECT_EQ("KAFKA_CERT_CRED=k\nDB_CRED=" + sealed + "\n", testsupport::ReadFile(fullConfigFile));
  fs::remove(fullConfigFile);

  // The stores log in with what was stored.
  zcrypt::testing::Reset(keys_);
  out = Captured([&] { err = common::InitKeysAndDB(stores_, {zk}); });
  ASSERT_EQ(nullptr, err) << Text(err) << "\n" << out;
  EXPECT_THAT(out, Not(HasSubstr(req.DbPass)));
}

TEST_F(KeysDbTest, CredentialUpdateFailures) {
  const std::string zk = ZooKeeperServer::Shared().address();
  const std::string wrapped = Stored("zorkey");
  const std::string sealed = Stored("db_cred");
  struct Case {
    const char* name;
    std::function<void(common::DbUpdateRequest&)> change;
    std::function<void()> prepare;
    std::string want;  // part of the error text
    bool user_stored;  // the new user is stored before the failure
  };
  const Case cases[] = {
      {"no servers", [](auto& r) { r.ZkUri.clear(); }, [] {}, "ErrInputError: One or more input parameters are missing",
       false},
      {"no password", [](auto& r) { r.DbPass.clear(); }, [] {}, "One or more input parameters are missing", false},
      {"NUL in the servers", [](auto& r) { r.ZkUri = std::string("a\0b", 3); }, [] {}, "ErrInvalidInput: Invalid zkUri",
       false},
      {"refused by the database", [](auto& r) { r.DbPass = "not-the-password"; }, [] {},
       "ErrInputError: Validating new credentials failed., ", false},
      {"no data key to be found", [](auto&) {},
       [] {
         Store("zorkey", "");
         fs::remove(KeyFile());
       },
       "ErrInternalError: Failed to get the zorKey", false},  // the key is loaded before anything is written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("dbuser", "old-user");
    c.prepare();
    zcrypt::testing::Reset(keys_);
    common::DbUpdateRequest req = NewCreds();
    c.change(req);
    gofmt::error err;
    std::string out = Captured([&] { err = common::UpdateDbCreds(stores_, req); });
    EXPECT_THAT(Text(err), HasSubstr(c.want));
    EXPECT_EQ(c.user_stored ? req.DbUser : "old-user", Stored("dbuser"));
    EXPECT_EQ(sealed, Stored("db_cred"));
    EXPECT_THAT(out, Not(HasSubstr(MariaDbServer::Shared().password())));
    if (!req.DbPass.empty()) {
      EXPECT_THAT(out, Not(HasSubstr(req.DbPass)));
    }
    Store("zorkey", wrapped);
  }
}

// A kill before each write of the update (each store write, each flush and
// rename of a credentials file) and after the last: the next start brings the
// credentials files that exist to the store's DB_CRED.
TEST_F(KeysDbTest, AKillAtAnyStepOfTheCredentialUpdateLeavesFilesTheStartBringsToTheStore) {
  const std::string zk = ZooKeeperServer::Shared().address();
  const std::string fullConfigFile = paths::P(paths::kCredsDir) + "/.encZORCreds";
  const std::vector<std::string> files = {fullConfigFile, CredsFile()};
  fs::create_directories(paths::P(paths::kCredsDir));
  for (const std::string& f : files) testsupport::WriteFile(f, "DB_CRED=" + Stored("db_cred") + "\n", 0600);
  // The node is configured with this store.
  testsupport::WriteFile(paths::P(paths::kConfigFile), "ZK_URI = " + zk + "\n", 0600);

  struct Crash {
    std::string at, dbuser, dbcred;
    std::map<std::string, std::string> files;  // "<none>": missing
  };
  std::vector<Crash> crashes;
  auto crash = [&](std::string at) {
    Crash c{std::move(at), Stored("dbuser"), Stored("db_cred"), {}};
    for (const std::string& f : files) c.files[f] = fs::exists(f) ? testsupport::ReadFile(f) : "<none>";
    crashes.push_back(std::move(c));
  };
  const std::string oldUser = Stored("dbuser"), oldCred = Stored("db_cred");
  zzk::testing::SetBeforeWriteHook([&](const std::string& path) { crash("store write " + path); });
  safefile::testing::SetStepHook(
      [&](std::string_view step, const std::string& target) { crash(std::string(step) + " " + target); });
  common::DbUpdateRequest req = NewCreds();
  req.DbUser = MariaDbServer::Shared().x509_account().user;
  req.DbPass = MariaDbServer::Shared().x509_account().password;
  ASSERT_NE(oldUser, req.DbUser);
  gofmt::error err;
  std::string out = Captured([&] { err = common::UpdateDbCreds(stores_, req); });
  zzk::testing::SetBeforeWriteHook(nullptr);
  safefile::testing::SetStepHook(nullptr);
  ASSERT_EQ(nullptr, err) << Text(err) << "\n" << out;
  crash("after the update");
  // The two store writes, then a flush and a rename for each file.
  ASSERT_EQ(7u, crashes.size());

  int behind = 0;
  for (const Crash& c : crashes) {
    SCOPED_TRACE("crash " + c.at);
    // The store holds the old user with the old password, or the new pair.
    EXPECT_TRUE((c.dbuser == oldUser && c.dbcred == oldCred) ||
                (c.dbuser == req.DbUser && c.dbcred == crashes.back().dbcred))
        << "dbuser " << c.dbuser << " beside the other password";
    Store("dbuser", c.dbuser);
    Store("db_cred", c.dbcred);
    for (const auto& [f, content] : c.files) {
      if (content == "<none>") {
        fs::remove(f);
      } else {
        testsupport::WriteFile(f, content, 0600);
      }
    }
    for (const std::string& f : files) behind += testsupport::ReadFile(f) != "DB_CRED=" + c.dbcred + "\n";
    // The next start.
    zzk::Reset();
    common::RemoveStaleTemporaries();
    out = Captured([] { common::MendDbCredFiles(); });
    for (const std::string& f : files) {
      EXPECT_EQ("DB_CRED=" + c.dbcred + "\n", testsupport::ReadFile(f)) << f << "\n" << out;
    }
  }
  EXPECT_GT(behind, 0);  // some kill left a file behind the store
  fs::remove(paths::P(paths::kConfigFile));
  for (const std::string& f : files) fs::remove(f);
}

}  // namespace
