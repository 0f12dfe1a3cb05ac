// The database connection check and the auth store's opening, against the
// private MariaDB server over TLS and, for the stored settings, the TLS
// ZooKeeper server.
#include "zor/config/common/dbcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "platform/sql/errors.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using ::testing::HasSubstr;
using testsupport::MariaDbServer;
using testsupport::ZooKeeperServer;

// Runs the connection check and the auth store's opening against live servers, so the expected
// errors are mostly the database's own. The first two tests pass their passwords directly; the
// last two depend on stored settings and call UseStore before anything is written to the store. In
// those, the data key is set in the key package before the password is encrypted, since the code
// under test decrypts with the same package. The working directory, environment and node servers
// are process-wide and stay changed after a test.
std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// The product paths lie under a private root for this process (unless the
// binary was given one).
const std::string kPrivateRoot = testsupport::PrivateProductRoot("dbcheck-root", testsupport::GivenRoot::kKeep);

// The colon makes the address a MySQL one. The tests also store this exact text as dburi, which
// the lookup of the stored password compares character by character.
std::string Address() {
  auto& db = MariaDbServer::Shared();
  return db.host() + ":" + std::to_string(db.port());
}

// The coordination store of the fixture, its TLS files under the working
// directory.
void UseStore() {
  struct Entered {
    testsupport::TempDir dir{"dbcheck-work"};
    Entered() {
      // Made through the full path, before chdir; afterwards the relative "certs/..." names below
      // resolve inside this directory.
      std::filesystem::create_directories(dir.file("certs/rootCAs"));
      if (chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir");
    }
  };
  // Static, so the directory is made and entered once per process; later calls only rewrite the
  // files in it.
  static const base::NoDestructor<Entered> work;
  (void)work;
  auto& zk = ZooKeeperServer::Shared();
  testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
  testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(zk.client_cert()));
  testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
  zzk::Reset();
  nodesettings::SetServers(zk.address());
  env::Set("ZK_USER", zk.digest_user());
  env::Set("ZK_PASS", zk.digest_password());
  // Comes after the new user and password are in the environment, so that credentials remembered
  // from earlier do not outlive the change.
  zzk::testing::ForgetCredentials();
}

void Store(const char* name, const std::string& value) {
  // A fatal assertion leaves only this helper: the calling test goes on, and name tells which
  // setting was not written.
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value)) << name;
}

TEST(ValidateDBCred, AgainstTheServer) {
  zcrypt::KeyPackage keys;
  auto& db = MariaDbServer::Shared();
  const auto& pki = db.pki();
  db.RootSql("DROP DATABASE IF EXISTS ZORCore");  // not needed for the check
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("nocert.pem"), "nothing\n");
  // Nothing is expected to listen on this port. A check that connected before testing its
  // parameters would report a connection error instead of the missing-parameter text.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::string address, user, password, secure, ca, cert, key;
    std::string want;  // "" for success, else part of the error text
  };
  const auto& tls = db.tls_account();
  const auto& x509 = db.x509_account();
  const auto& plain = db.plain_account();
  // The flag "Yes" differs from "yes", so its row connects without TLS despite naming all files,
  // and the account that needs TLS is refused with 1045. The NUL row gives the length 4
  // explicitly, because a plain literal would end after "pw".
  const Case cases[] = {
      {"TLS with the client pair", Address(), tls.user, tls.password, "yes", pki.ca_cert, pki.client_cert,
       pki.client_key, ""},
      {"account that needs the client certificate", Address(), x509.user, x509.password, "yes", pki.ca_cert,
       pki.client_cert, pki.client_key, ""},
      {"plain connection", Address(), plain.user, plain.password, "no", "", "", "", ""},
      {"account that needs TLS, flag Yes", Address(), tls.user, tls.password, "Yes", pki.ca_cert, pki.client_cert,
       pki.client_key, "Error 1045"},
      {"wrong password", Address(), tls.user, "wrong", "yes", pki.ca_cert, pki.client_cert, pki.client_key,
       "Error 1045"},
      {"server not issued by the CA", Address(), tls.user, tls.password, "yes", pki.other_ca_cert, pki.client_cert,
       pki.client_key, "Error 2026"},
      {"secure flag without files, before any connection", closed, tls.user, tls.password, "yes", "", "", "",
       "ErrInputError: One or more input parameters are missing, One or more input parameters are missing"},
      {"CA alone", Address(), tls.user, tls.password, "yes", pki.ca_cert, "", "", "open : no such file or directory"},
      {"CA file without a certificate", Address(), tls.user, tls.password, "yes", dir.file("nocert.pem"),
       pki.client_cert, pki.client_key, "Failed to Append certs from pem"},
      {"NUL in a value", Address(), tls.user, std::string("pw\0x", 4), "no", "", "", "",
       "ErrInvalidInput: Invalid database parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gofmt::error err =
        common::ValidateDBCred(zzk::Store::Node(), keys, c.address, c.user, c.password, c.secure, c.ca, c.cert, c.key);
    // Success needs its own branch: every text contains the empty string, so HasSubstr("") would
    // accept any error.
    if (c.want.empty()) {
      EXPECT_EQ(nullptr, err) << Text(err);
    } else {
      EXPECT_THAT(Text(err), HasSubstr(c.want));
    }
  }
}

TEST(ValidateDBCred, SqlServerValuesAndARefusedConnection) {
  zcrypt::KeyPackage keys;
  // Without a colon the address selects the SQL Server driver; the free port makes the later
  // connection attempts fail.
  const std::string address = "server=127.0.0.1;port=" + std::to_string(testsupport::FreePort());
  gofmt::Result<common::DBInfo> info = common::getDBInfo(address, "sa", "pw", "yes", "/certs/dbca.pem");
  ASSERT_EQ(nullptr, info.err());
  EXPECT_EQ("mssql", info->driver);
  // No database is named, so the check also works on a server where the product's database does
  // not exist yet.
  EXPECT_EQ("", info->conn.settings.database);
  EXPECT_TRUE(info->conn.settings.tls.enabled);
  EXPECT_EQ("/certs/dbca.pem", info->conn.settings.tls.ca_file);
  // The driver is set before the connection string is built, so it can be read here without
  // looking at the error.
  EXPECT_EQ("mysql", common::getDBInfo("h:1", "u", "p", "yes", "")->driver);

  // A CA alone is enough for SQL Server: the check goes on to connect.
  for (const char* secure : {"no", "yes"}) {
    SCOPED_TRACE(secure);
    gofmt::error err = common::ValidateDBCred(zzk::Store::Node(), keys, address, "sa", "pw", secure,
                                              MariaDbServer::Shared().pki().ca_cert, "", "");
    // A database error shows that the check got past its own parameter and CA file tests and
    // reached the driver; a refusal by those tests would not convert.
    auto d = sql::AsDatabaseError(err);
    ASSERT_NE(nullptr, d) << Text(err);
    EXPECT_EQ(sql::Kind::kMsSql, d->kind());
  }
}

TEST(ValidateDBCred, AnEmptyPasswordIsTheStoredOneOnlyForTheStoredServerAndUser) {
  auto& db = MariaDbServer::Shared();
  const auto& pki = db.pki();
  const auto& tls = db.tls_account();
  UseStore();
  zcrypt::KeyPackage keys;
  std::filesystem::create_directories(paths::P(paths::kCertDir));

  // No node key pair: the check cannot read the stored password.
  std::filesystem::remove(paths::P(paths::kNodePrivateKeyFile));
  // The empty password makes the check load the key pair first, and it returns that failure
  // without contacting the database.
  EXPECT_NE(nullptr, common::ValidateDBCred(zzk::Store::Node(), keys, Address(), tls.user, "", "yes", pki.ca_cert,
                                            pki.client_cert, pki.client_key));

  ASSERT_EQ(nullptr, zcrypt::GenerateAndWriteKeyPair(paths::kCertDir));
  // A fixed key of 32 bytes, placed straight into the package that both encrypts the password
  // below and decrypts it in the check.
  zcrypt::testing::SetDataKey(keys, std::string(32, 'd'));
  Store("dburi", Address());
  Store("dbuser", tls.user);
  auto sealed = keys.EncryptWithZOREncKeyStr(tls.password);
  ASSERT_EQ(nullptr, sealed.err());
  Store("db_cred", sealed.value());

  // The password is empty in every call, so only the address and user decide whether the stored
  // one is used.
  auto check = [&](const std::string& address, const std::string& user) {
    return common::ValidateDBCred(zzk::Store::Node(), keys, address, user, "", "yes", pki.ca_cert, pki.client_cert,
                                  pki.client_key);
  };
  // The account has a password, so success with an empty one proves that the stored one was found
  // and decrypted.
  EXPECT_EQ(nullptr, check(Address(), tls.user));
  // Another address of the same server, or another user: no stored password.
  EXPECT_EQ(1045, sql::ErrorCode(check("localhost:" + std::to_string(db.port()), tls.user)));
  // The address matches but the user does not, so the stored password is withheld and the server
  // refuses the login.
  EXPECT_EQ(1045, sql::ErrorCode(check(Address(), db.x509_account().user)));
  // A stored password that does not decrypt: an empty one is tried.
  Store("db_cred", "");
  // Address and user match again, so this 1045 comes from the server: the unreadable password did
  // not end the check early.
  EXPECT_EQ(1045, sql::ErrorCode(check(Address(), tls.user)));
}

TEST(InitADB, FindsTheDatabaseThroughTheStoredSettings) {
  auto& db = MariaDbServer::Shared();
  const auto& pki = db.pki();
  const auto& x509 = db.x509_account();
  UseStore();
  // A store that reads its settings through a key package of its own.
  zcrypt::KeyPackage keys;
  adb::sqlDb auth;
  // Set before the first opening, so that Init takes its settings through keys, which holds the
  // data key that seals the password below.
  auth.SetSettingsSource(dbconn::DBSettingsOf(keys));
  zcrypt::testing::SetDataKey(keys, std::string(32, 'd'));
  // Starts without the database, so the successful opening and the empty role list below show that
  // Init creates it.
  db.RootSql("DROP DATABASE IF EXISTS ZORCore");
  Store("dburi", Address());
  // This account needs the client certificate, so a successful opening proves that the stored
  // certificate and key were used, not just the CA.
  Store("dbuser", x509.user);
  auto sealed = keys.EncryptWithZOREncKeyStr(x509.password);
  ASSERT_EQ(nullptr, sealed.err());
  Store("db_cred", sealed.value());
  Store("dbsecure", "yes");
  Store("dbclientca", pki.ca_cert);
  Store("dbclientcert", pki.client_cert);
  Store("dbclientkey", pki.client_key);

  ASSERT_EQ(nullptr, common::InitADB(auth));
  EXPECT_EQ(adb::DatastoreType::kMySql, auth.dbType());
  auto [roles, err] = auth.ListRoles();
  EXPECT_EQ(nullptr, err);
  EXPECT_TRUE(roles.empty());

  // A failure is told on standard output and returned.
  Store("dbclientkey", pki.server_key);
  ::testing::internal::CaptureStdout();
  gofmt::error ierr = common::InitADB(auth);
  // Only the end is compared, so other output during Init does not matter; the message itself ends
  // without a newline.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::EndsWith("Failed in init auth DB"));
  EXPECT_THAT(Text(ierr), HasSubstr("private key does not match"));
  auth.Fini();
}

}  // namespace
