// The database settings lookup against the TLS ZooKeeper fixture.
#include "zor/microservices/common/crypt/dbsettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/capture_testing.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

// The database part of the node's settings, by the name of its process setting.
void DbSetting(const std::string& key, const std::string& value) {
  // A key other than DB_URI and DB_USER sets the password, so a mistyped name would change dbPass
  // unnoticed.
  nodesettings::Update([&](nodesettings::Settings& n) {
    (key == "DB_URI" ? n.dbUri : key == "DB_USER" ? n.dbUser : n.dbPass) = value;
  });
}

using ::testing::HasSubstr;
using testsupport::ZooKeeperServer;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// Gives each test its own key package and log capture, while the working directory and the
// ZooKeeper server are shared by the suite. Tests write parameters through Store, then call the
// lookups with keys_.
class DbSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The store's TLS files are looked up under the working directory.
    static const base::NoDestructor<testsupport::TempDir> dir("dbsettings");
    std::filesystem::create_directories(dir->file("certs/rootCAs"));
    // Must come before the writes below, whose relative paths would otherwise land in the
    // directory the test was started from.
    ASSERT_EQ(0, chdir(dir->path().c_str()));
    auto& zk = ZooKeeperServer::Shared();
    testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
    testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
  }

  void SetUp() override {
    // Puts a 32-byte key straight into memory, so sealing and opening the password needs no node
    // key pair or key file.
    zcrypt::testing::SetDataKey(keys_, std::string(32, 'k'));
    UseStore(true);
    for (const char* k : {"DB_URI", "DB_USER", "DB_PASS"}) DbSetting(k, "");
  }
  void TearDown() override { zzk::Reset(); }

  // The fixture's store, or an address where nothing answers.
  static void UseStore(bool reachable) {
    auto& zk = ZooKeeperServer::Shared();
    zzk::Reset();
    nodesettings::SetServers(reachable ? zk.address() : "127.0.0.1:" + std::to_string(testsupport::FreePort()));
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    zzk::testing::ForgetCredentials();
  }

  // ASSERT_EQ leaves only this helper; after a failed write the test is marked failed but goes on
  // running.
  static void Store(const char* name, const std::string& value) {
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value)) << name;
  }
  // Seals with the same keys_ that the tests pass to GetDBCreds, so the lookup can decrypt the
  // value. The assertion returns before value() is used on a failed result.
  void StorePassword(const std::string& plain) {
    auto sealed = keys_.EncryptWithZOREncKeyStr(plain);
    ASSERT_EQ(nullptr, sealed.err());
    Store("db_cred", sealed.value());
  }

  std::string Log() const { return log_.Lines(); }

  zlog::testing::LogCapture log_;
  zcrypt::KeyPackage keys_;
};

// The steps build on each other: stored parameters, node settings and the preference carry over
// from one block to the next, so their order matters.
TEST_F(DbSettingsTest, StoreFirstUntilTheEnvironmentIsPreferred) {
  DbSetting("DB_URI", "env-host:3306");
  DbSetting("DB_USER", "env-user");
  DbSetting("DB_PASS", "env-pass");

  // Nothing stored: the environment, as it is.
  Store("dburi", "");
  zcrypt::DBCreds c;
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  EXPECT_EQ("env-host:3306", c.URI);
  EXPECT_EQ("env-user", c.User);
  EXPECT_EQ("env-pass", c.Password);
  EXPECT_THAT(Log(), HasSubstr("Read DB info from env"));

  // A stored address: the store's values, the environment ignored.
  Store("dburi", "db.example:3306");
  Store("dbuser", "store-user");
  StorePassword("store-pass;}");
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  EXPECT_EQ("db.example:3306", c.URI);
  EXPECT_EQ("store-user", c.User);
  EXPECT_EQ("store-pass;}", c.Password);
  EXPECT_THAT(Log(), HasSubstr("Read DB info from ZK"));
  // Searches for the start of the password, which catches the full "store-pass;}" as well as a
  // copy cut off at the semicolon.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("store-pass")));

  // A stored password that does not decrypt.
  Store("db_cred", "");
  EXPECT_EQ("ErrInitDBFailed: Failed to get DB details", Text(zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c)));

  // Preferring the environment: only empty values come from the store.
  keys_.SetInZORConfig();
  StorePassword("store-pass");
  DbSetting("DB_PASS", "");
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  // The store still holds "db.example:3306" and "store-user", so these values show that the node's
  // settings now win. Only the password, emptied above, comes from the store.
  EXPECT_EQ("env-host:3306", c.URI);
  EXPECT_EQ("env-user", c.User);
  EXPECT_EQ("store-pass", c.Password);
  // With the password already empty, all three values must now come from the store.
  DbSetting("DB_USER", "");
  DbSetting("DB_URI", "");
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  EXPECT_EQ("db.example:3306", c.URI);
  EXPECT_EQ("store-user", c.User);
  // Address and user can still be read, so the failure comes from the password alone: "x" is not
  // something keys_ can decrypt.
  Store("db_cred", "x");
  EXPECT_EQ("ErrInitDBFailed: Failed to get DB details", Text(zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c)));

  // All three set: the store is not read at all.
  DbSetting("DB_URI", "a:1");
  DbSetting("DB_USER", "b");
  DbSetting("DB_PASS", "c");
  // A single store read would now fail and give ErrInitDBFailed, so success shows that none was
  // made.
  UseStore(false);
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  EXPECT_EQ("c", c.Password);
}

TEST_F(DbSettingsTest, AnUnreachableStoreMeansTheEnvironmentUntilPreferred) {
  DbSetting("DB_URI", "env-host:3306");
  UseStore(false);
  zcrypt::DBCreds c;
  // keys_ is new for this test and has no preference yet. The failed address read therefore
  // selects the node's settings, and the empty user and password are returned as they are, without
  // an error.
  ASSERT_EQ(nullptr, zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c));
  EXPECT_EQ("env-host:3306", c.URI);
  EXPECT_EQ("", c.User);
  EXPECT_EQ("", c.Password);

  // Preferred, the empty user must come from the store, which fails.
  keys_.SetInZORConfig();
  EXPECT_EQ("ErrInitDBFailed: Failed to get DB details", Text(zcrypt::GetDBCreds(zzk::Store::Node(), keys_, &c)));
  zcrypt::DBSecureInfo s;
  // These two lookups reach the store only because the node's settings hold no TLS files and no
  // connection parameters; otherwise they would return before reading it.
  EXPECT_NE(nullptr, zcrypt::GetDBSecureInfo(zzk::Store::Node(), &s));
  std::string p;
  EXPECT_NE(nullptr, zcrypt::GetDBConnParam(zzk::Store::Node(), &p));
}

// The CA value holds the old path twice, once in the middle and once at the very end, to show that
// every occurrence is replaced.
TEST_F(DbSettingsTest, SecureInfoFixesOldPathsAndStopsAtTheFirstFailedRead) {
  Store("dbsecure", "yes");
  Store("dbclientca", "/etc/zor_prefixes/letc_zor/certs/ca.pem:zor_prefixes/letc_zor");
  Store("dbclientcert", "/old/zor_prefixes/cert.pem");
  Store("dbclientkey", "/k.pem");
  Store("dbconnparam", ";port=1433");
  zcrypt::DBSecureInfo s;
  ASSERT_EQ(nullptr, zcrypt::GetDBSecureInfo(zzk::Store::Node(), &s));
  EXPECT_EQ("yes", s.Secure);
  EXPECT_EQ("/etc/zor/certs/ca.pem:zor", s.CA);
  EXPECT_EQ("/old/zor_prefixes/cert.pem", s.Cert);  // the shorter text alone stays
  EXPECT_EQ("/k.pem", s.Key);
  // Written back.
  EXPECT_EQ("/etc/zor/certs/ca.pem:zor", zzk::Store::Node().GetConfigParam("dbclientca").value());
  std::string connparam;
  ASSERT_EQ(nullptr, zcrypt::GetDBConnParam(zzk::Store::Node(), &connparam));
  EXPECT_EQ(";port=1433", connparam);

  // A parameter node that the store user may not read.
  auto& zk = ZooKeeperServer::Shared();
  zk::Options o;
  o.tls = zk::TlsFromFiles(zk.ca_file(), zk.client_cert(), zk.client_key());
  zk::Error zerr;
  auto super = zk::Conn::Connect({zk.address()}, o, &zerr);
  ASSERT_TRUE(super) << zerr.text();
  // ZooKeeper's super user is not bound by node ACLs, so this connection can delete and recreate a
  // node whatever its access list says.
  ASSERT_FALSE(super->AddAuth("digest", zk.super_user() + ":" + zk.super_password()));
  const std::string node = std::string(zzk::kConfigNode) + "/dbclientcert";
  // Version -1 matches any version of the node. Recreating it with another user's digest ACL makes
  // the read fail with NoAuth, where a merely deleted node would be a missing one.
  ASSERT_FALSE(super->Delete(node, -1));
  ASSERT_FALSE(super->Create(node, "x", zk::DigestAcl("someoneelse", "pw")));
  s = zcrypt::DBSecureInfo{};
  // The flag and the CA are read before the certificate, so they stay filled. The store still
  // holds "/k.pem" for the key, so an empty Key shows that the lookup stopped at the certificate.
  gofmt::error err = zcrypt::GetDBSecureInfo(zzk::Store::Node(), &s);
  EXPECT_EQ(zk::Code::NoAuth, zzk::StoreErrorCode(err)) << Text(err);
  EXPECT_EQ("yes", s.Secure);
  EXPECT_EQ("/etc/zor/certs/ca.pem:zor", s.CA);
  EXPECT_EQ("", s.Cert);
  EXPECT_EQ("", s.Key);
  EXPECT_THAT(Log(), HasSubstr("Error obtaining Db client cert: "));
  // Removes the unreadable node, so that a later test using the same server doesn't run into it.
  ASSERT_FALSE(super->Delete(node, -1));
  super->Close();
}

}  // namespace
