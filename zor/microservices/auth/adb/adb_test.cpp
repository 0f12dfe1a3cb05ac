// The auth store against a private MariaDB server over TLS.
#include "zor/microservices/auth/adb/adb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "platform/gofmt/gofmt.h"
#include "platform/sql/errors.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/capture_testing.h"
#include "zor/shared/zlog/zlog.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// A plain value holding everything Init looks up, so a test can copy a working setup and change a
// single field.
struct DbSetup {
  zcrypt::DBCreds creds;
  zcrypt::DBSecureInfo secure;
  std::string connparam;
};

// Every lambda holds its own copy of the setup; changing or destroying the caller's DbSetup later
// has no effect on the store.
adb::DBSettingsSource Source(const DbSetup& d) {
  return adb::DBSettingsSource{[d](zcrypt::DBCreds* out) {
                                 *out = d.creds;
                                 return gofmt::error();
                               },
                               [d](zcrypt::DBSecureInfo* out) {
                                 *out = d.secure;
                                 return gofmt::error();
                               },
                               [d](std::string* out) {
                                 *out = d.connparam;
                                 return gofmt::error();
                               }};
}

// The fixture's account that needs a client certificate, over the profile
// "custom" with the test CA and the test client pair.
DbSetup Good() {
  auto& db = MariaDbServer::Shared();
  const auto& pki = db.pki();
  // The last field is an extra parameter text that the MySQL path has to tolerate: set-up succeeds
  // with it in place.
  return DbSetup{{db.host() + ":" + std::to_string(db.port()), db.x509_account().user, db.x509_account().password},
                 {"yes", pki.ca_cert, pki.client_cert, pki.client_key},
                 ";ignored=for-mysql"};
}

// Gives each test a freshly created ZORCore database and an open store. The log capture is a
// member, so it is in place before SetUp runs and also holds the lines of the first Init.
class AuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dropping the database first means no rows from an earlier test survive and Init has to
    // create everything again.
    MariaDbServer::Shared().RootSql("DROP DATABASE IF EXISTS ZORCore");
    store_.SetSettingsSource(Source(Good()));
    ASSERT_EQ(nullptr, store_.Init()) << Log();
    // Keeps the first pool alive for the whole test, so direct SQL still works after a later Init
    // has given the store another one.
    pool_ = store_.pool();
  }
  void TearDown() override { store_.Fini(); }

  std::string Log() const { return log_.Lines(); }

  // Runs a statement on the store's pool that must succeed.
  void MustExec(const std::string& q, const sql::Args& args = {}) {
    // Because this is a void helper, a failed ASSERT returns from here only and the calling test
    // continues.
    auto [res, err] = pool_->Exec(q, args);
    ASSERT_EQ(nullptr, err) << q << ": " << Text(err);
  }
  std::int64_t Count(const std::string& q, const sql::Args& args = {}) {
    // Starting from -1 keeps a failed query from passing for a real count of zero.
    std::int64_t n = -1;
    auto err = pool_->QueryRow(q, args).Scan(n);
    EXPECT_EQ(nullptr, err) << q << ": " << Text(err);
    return n;
  }

  testsupport::TempDir files_;
  adb::sqlDb store_;
  std::shared_ptr<sql::Pool> pool_;
  zlog::testing::LogCapture log_;
};

// ---- set-up -------------------------------------------------------------------

TEST_F(AuthStoreTest, SetUpOverTlsWithTheClientPairIsRepeatable) {
  EXPECT_EQ(adb::DatastoreType::kMySql, store_.dbType());
  EXPECT_EQ(150, pool_->Stats().max_open);
  std::string tls, user;
  // SESSION_STATUS describes the very connection that runs the query, so a TLS version here shows
  // that the pool's own connection is encrypted.
  ASSERT_EQ(nullptr, pool_
                         ->QueryRow("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                                    "VARIABLE_NAME = 'SSL_VERSION'")
                         .Scan(tls));
  EXPECT_THAT(tls, ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
  EXPECT_EQ(3, Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' AND "
                     "TABLE_NAME IN ('authjwt', 'authconfig', 'authroles')"));

  // One row goes into each of the three tables, so the counts after the second Init would reveal a
  // table that was dropped, emptied or filled twice.
  ASSERT_EQ(nullptr, store_.InsertRole("Admin", "CN=Admin,O=Org", "user", "rootadmin"));
  ASSERT_EQ(nullptr, store_.InsertJWT("j1", 1, 2, 3, 4));
  adb::LDAPConfig config;
  config.Host = "h:636";
  ASSERT_EQ(nullptr, store_.AddLdapConfigDB(config));

  // A second set-up finds everything in place, changes no row and replaces
  // the pool; the replaced one keeps serving its holder.
  ASSERT_EQ(nullptr, store_.Init()) << Log();
  EXPECT_NE(pool_, store_.pool());
  // Count runs on pool_, which is now the replaced pool, so these three checks also show that it
  // still answers.
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authroles"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authjwt"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authconfig"));
  EXPECT_THAT(Log(), Not(HasSubstr(Good().creds.Password)));
}

TEST_F(AuthStoreTest, SetUpFailuresKeepTheStoreAsItWas) {
  auto& db = MariaDbServer::Shared();
  const auto& pki = db.pki();
  // A readable file without any PEM block, to tell a bad content error apart from a missing file.
  testsupport::WriteFile(files_.file("nocert.pem"), "no certificate here\n");
  struct Case {
    const char* name;
    DbSetup setup;
    std::string want;  // part of the error text
  };
  const DbSetup good = Good();
  // Copies the working setup, applies one change and returns the copy, so each case differs from a
  // good set-up in one respect and good itself stays intact.
  auto with = [&good](auto change) {
    DbSetup d = good;
    change(d);
    return d;
  };
  // In the last case the value is "Yes" with a capital letter. Only the lower-case "yes" turns TLS
  // on, so the connection goes out without a client certificate and the server refuses the account
  // with 1045. With an empty client pair TLS stays on, and opening the empty path is what fails.
  const Case cases[] = {
      {"CA file without a certificate", with([&](DbSetup& d) { d.secure.CA = files_.file("nocert.pem"); }),
       "Failed to Append certs from pem"},
      {"missing CA file", with([&](DbSetup& d) { d.secure.CA = files_.file("none.pem"); }),
       "no such file or directory"},
      {"no client pair", with([](DbSetup& d) { d.secure.Cert = d.secure.Key = ""; }),
       "open : no such file or directory"},
      {"pair that does not match", with([&](DbSetup& d) { d.secure.Key = pki.server_key; }),
       "private key does not match"},
      {"server not issued by the CA", with([&](DbSetup& d) { d.secure.CA = pki.other_ca_cert; }), "Error"},
      {"wrong password", with([](DbSetup& d) { d.creds.Password = "wrong;pass}word"; }), "Error 1045"},
      {"address with a bad port", with([](DbSetup& d) { d.creds.URI = "127.0.0.1:33x"; }), "invalid port"},
      {"client certificate required but TLS off", with([](DbSetup& d) { d.secure.Secure = "Yes"; }), "Error 1045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.SetSettingsSource(Source(c.setup));
    gofmt::error err = store_.Init();
    EXPECT_THAT(Text(err), HasSubstr(c.want));
    // Where the server itself refused the login, its number must still be readable from the
    // returned error, not just appear in the text.
    if (c.want == std::string("Error 1045")) {
      EXPECT_EQ(1045, sql::ErrorCode(err));
    }
  }
  // Each failure comes before the new pool's open: the old one stays.
  EXPECT_EQ(pool_, store_.pool());
  EXPECT_THAT(Log(), HasSubstr("Failed to Append certs from pem"));
  EXPECT_THAT(Log(), HasSubstr("Unable to create Database ZORCore"));
  EXPECT_THAT(Log(), Not(HasSubstr("wrong;pass}word")));

  // A failing lookup is returned unchanged.
  auto lookup = pyxerr::New(pyxerr::ErrInitDBFailed, "Failed to get DB details");
  adb::DBSettingsSource src = Source(good);
  // Replaces the last of the three lookups only, so the two before it succeed and the error can
  // come from nowhere else.
  src.GetDBConnParam = [lookup](std::string*) { return gofmt::error(lookup); };
  store_.SetSettingsSource(src);
  EXPECT_EQ(gofmt::error(lookup), store_.Init());
}

// A store that was never initialised has no pool. Every call must then return an error, or false,
// instead of touching a null pool, and Fini must accept that there is nothing to close.
TEST(AuthStoreUnopened, OperationsFailWithoutAPool) {
  adb::sqlDb store;
  EXPECT_EQ(nullptr, store.pool());
  store.Fini();  // nothing to close
  EXPECT_TRUE(pyxerr::HasCode(store.InsertJWT("j", 1, 1, 1, 1), pyxerr::ErrDBUpdateFailed));
  // A lookup that fails is not proof of removal, so the answer is false here, whereas a working
  // database without the row gives true.
  EXPECT_FALSE(store.HasRemovedJWT("j"));
  EXPECT_TRUE(pyxerr::HasCode(store.InsertRole("a", "cn=a", "user", "readadmin"), pyxerr::ErrInternalError));
  EXPECT_TRUE(pyxerr::HasCode(store.ListRoles().err(), pyxerr::ErrInternalError));
  EXPECT_TRUE(pyxerr::HasCode(store.GetLdapConfigDB().err(), pyxerr::ErrInternalError));
  // These two hand back the pool error itself, while the calls above wrap it in an error code of
  // the store.
  EXPECT_EQ(sql::ErrPoolClosed, store.GetConfigModTime().err());
  EXPECT_EQ(sql::ErrPoolClosed, store.GetUserInfo("a").err());
}

// ---- token records --------------------------------------------------------------

TEST_F(AuthStoreTest, TokenRecords) {
  // After the jti the arguments are refiat, authiat, refeat and tokentype, so 100 and 200 are the
  // values read back below.
  ASSERT_EQ(nullptr, store_.InsertJWT("jti-1", 100, 200, 300, 1));
  auto iat = store_.GetiatWithJti("jti-1");
  ASSERT_EQ(nullptr, iat.err()) << Text(iat.err());
  EXPECT_EQ(100, iat->refiat);
  EXPECT_EQ(200, iat->authiat);

  // A second row with the same jti: the duplicate key, wrapped.
  gofmt::error dup = store_.InsertJWT("jti-1", 1, 1, 1, 1);
  EXPECT_EQ(
      "ErrDBUpdateFailed: Token insertion into db failed jti-1, Error 1062 (23000): Duplicate entry 'jti-1' "
      "for key 'PRIMARY'",
      Text(dup));

  // Sets refiat and refeat together: 100 becomes 110 and 300 becomes 310, while authiat is left
  // for the next call.
  ASSERT_EQ(nullptr, store_.UpdateJWTriat("jti-1", 110, 310));
  ASSERT_EQ(nullptr, store_.UpdateJWTaiat("jti-1", 210));
  // Writing the stored values again matches the row, which counts.
  EXPECT_EQ(nullptr, store_.UpdateJWTaiat("jti-1", 210));
  iat = store_.GetiatWithJti("jti-1");
  EXPECT_EQ(110, iat->refiat);
  EXPECT_EQ(210, iat->authiat);
  // refeat is read straight from the table, since the checks on the returned record cover the
  // other two numbers only.
  EXPECT_EQ(310, Count("SELECT refeat FROM authjwt WHERE jti = 'jti-1'"));

  // No such row: the operation's own error without a cause.
  EXPECT_EQ("ErrDBUpdateFailed: Updating riat into db failed for token jti none",
            Text(store_.UpdateJWTriat("none", 1, 1)));
  EXPECT_EQ("ErrDBUpdateFailed: Updating aiat into db failed for token jti none",
            Text(store_.UpdateJWTaiat("none", 1)));
  EXPECT_EQ("ErrDBAccessFailed: Error while deleting token info from db for jti none", Text(store_.DeleteJWT("none")));
  EXPECT_EQ("ErrDBAccessFailed: Error while getting token info from db for jti none, sql: no rows in result set",
            Text(store_.GetiatWithJti("none").err()));
  // A missing row is what counts as removed, so a jti that was never inserted gives the same
  // answer as a deleted one.
  EXPECT_TRUE(store_.HasRemovedJWT("none"));
  EXPECT_FALSE(store_.HasRemovedJWT("jti-1"));

  ASSERT_EQ(nullptr, store_.DeleteJWT("jti-1"));
  EXPECT_TRUE(store_.HasRemovedJWT("jti-1"));
}

TEST_F(AuthStoreTest, CleanupRemovesOnlyExpiredReadableRows) {
  const std::int64_t now = std::time(nullptr);
  // One second in the past is already expired, zero lies far in the past, and an hour ahead leaves
  // enough room for a slow test run.
  ASSERT_EQ(nullptr, store_.InsertJWT("expired", 1, 1, now - 1, 0));
  ASSERT_EQ(nullptr, store_.InsertJWT("long-ago", 1, 1, 0, 0));
  ASSERT_EQ(nullptr, store_.InsertJWT("valid", 1, 1, now + 3600, 0));
  // Only refeat is NULL. Cleanup keeps such a row, and GetiatWithJti further down fails on it
  // although refiat and authiat are set.
  MustExec("INSERT INTO authjwt (jti, refiat, authiat, refeat, tokentype) VALUES ('nulls', 1, 1, NULL, 0)");

  ASSERT_EQ(nullptr, store_.CleanupTokens());
  std::vector<std::string> left;
  // The sort order makes the remaining rows comparable with a fixed list.
  auto [rows, err] = pool_->Query("SELECT jti FROM authjwt ORDER BY jti");
  ASSERT_EQ(nullptr, err);
  while (rows.Next()) {
    std::string j;
    ASSERT_EQ(nullptr, rows.Scan(j));
    left.push_back(j);
  }
  EXPECT_EQ((std::vector<std::string>{"nulls", "valid"}), left);
  // A row with a NULL number cannot be read.
  EXPECT_TRUE(pyxerr::HasCode(store_.GetiatWithJti("nulls").err(), pyxerr::ErrDBAccessFailed));
}

// ---- administrator roles ---------------------------------------------------------

TEST_F(AuthStoreTest, RolesAreStoredLowerCasedAndLookedUpInAnyCase) {
  // Role names are compared exactly: "RootAdmin" is refused although names and DNs are accepted in
  // any case. The count of zero shows that nothing was written.
  EXPECT_EQ("ErrInvalidRoleType: Invalid Role specified:RootAdmin",
            Text(store_.InsertRole("x", "cn=x", "user", "RootAdmin")));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM authroles"));

  // The Ü checks that lower-casing covers letters outside ASCII as well; the stored DN must have
  // ü.
  ASSERT_EQ(nullptr, store_.InsertRole("Alice", "CN=Alice,OU=Ünits,O=Org", "user", "readadmin"));
  // Declares two strings at once for Scan to fill.
  auto [stored, dn] = std::pair<std::string, std::string>();
  ASSERT_EQ(nullptr, pool_->QueryRow("SELECT adminName, adminDN FROM authroles").Scan(stored, dn));
  EXPECT_EQ("alice", stored);
  EXPECT_EQ("cn=alice,ou=ünits,o=org", dn);

  // The key may be the name or the DN. The third spelling has a capital Ü against the stored ü, so
  // the key is matched regardless of case outside ASCII too.
  for (const char* key : {"ALICE", "alice", "cn=ALICE,ou=ÜNITS,o=Org"}) {
    auto [role, err] = store_.GetRole(key, "user");
    EXPECT_EQ(nullptr, err);
    EXPECT_EQ("readadmin", role) << key;
  }
  EXPECT_EQ("", store_.GetRole("alice", "group").value());      // the type must match
  EXPECT_EQ("readadmin", store_.GetRole("alice", "").value());  // any type
  // An unknown name is not an error for GetRole: the role is empty and the error null.
  // GetUserInfo, by contrast, returns ErrNoRows for the same name.
  auto unknown = store_.GetRole("nobody", "");
  EXPECT_EQ("", unknown.value());
  EXPECT_EQ(nullptr, unknown.err());

  // The primary key is the lower-cased name alone, so "ALICE" collides with "alice" even though
  // the DN differs.
  EXPECT_EQ(
      "ErrDuplicateRole: Add role failed, Duplicate entry found, Error 1062 (23000): Duplicate entry 'alice' "
      "for key 'PRIMARY'",
      Text(store_.InsertRole("ALICE", "cn=other", "user", "rootadmin")));

  EXPECT_EQ("cn=alice,ou=ünits,o=org", store_.GetDNFromRoles("Alice", "USER").value());
  EXPECT_EQ("cn=alice,ou=ünits,o=org", store_.GetUserInfo("ALICE").value());
  EXPECT_EQ("cn=alice,ou=ünits,o=org", store_.GetRootAdminDN("alice").value());
  EXPECT_EQ(sql::ErrNoRows, store_.GetUserInfo("nobody").err());

  // A stored role outside the three is logged and handed back.
  MustExec("INSERT INTO authroles VALUES ('bob', 'cn=bob', 'superuser', 'user')");
  // GetRole does not filter what it reads. The direct insert above skipped the role check of
  // InsertRole, and the value comes back as stored.
  EXPECT_EQ("superuser", store_.GetRole("bob", "user").value());
  EXPECT_THAT(Log(), HasSubstr("Invalid role found in DB: superuser, for : bob"));

  auto [list, lerr] = store_.ListRoles();
  ASSERT_EQ(nullptr, lerr);
  // Stops the test before list[0] is read from a list that is too short.
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("{alice cn=alice,ou=ünits,o=org readadmin user}", gofmt::Sprintf("%v", list[0]));
}

TEST_F(AuthStoreTest, UpdateRoleRunsNoStatementForTheSameRole) {
  ASSERT_EQ(nullptr, store_.InsertRole("carol", "cn=carol", "user", "readadmin"));
  ASSERT_EQ(nullptr, store_.UpdateRole("CAROL", "user", "executeadmin"));
  EXPECT_EQ("executeadmin", store_.GetRole("carol", "user").value());
  // The stored role already equals the new one, which counts as success.
  EXPECT_EQ(nullptr, store_.UpdateRole("carol", "user", "executeadmin"));  // nothing to do
  // The role name is checked on updates as well as on inserts, and "admin" is not one of the three
  // valid names.
  EXPECT_EQ("ErrInvalidRoleType: Invalid Role specified:admin", Text(store_.UpdateRole("carol", "user", "admin")));
  // Without a type the lookup ignores it, the update needs it: nothing changes.
  EXPECT_EQ(nullptr, store_.UpdateRole("carol", "", "rootadmin"));
  EXPECT_EQ("executeadmin", store_.GetRole("carol", "user").value());
}

TEST_F(AuthStoreTest, TheLastRootAdministratorIsNeverDeleted) {
  ASSERT_EQ(nullptr, store_.InsertRole("root1", "cn=root1", "user", "rootadmin"));
  // With this row two administrators exist, yet root1 still cannot go: the remaining root
  // administrators are what counts, not the rows in the table.
  ASSERT_EQ(nullptr, store_.InsertRole("reader", "cn=reader", "user", "readadmin"));

  // The stored rows decide, whatever role the caller names.
  for (const char* named : {"rootadmin", "readadmin", ""}) {
    EXPECT_EQ("ErrInternalError: Update role for admin failed: root1", Text(store_.DeleteRole("ROOT1", named)));
  }
  // An unknown name gets its own error, so a caller can tell it from the refusal to remove the
  // last root administrator.
  EXPECT_EQ("ErrNoSuchEntry: Failed to find the given user/group", Text(store_.DeleteRole("nobody", "rootadmin")));

  // Now there are two, so root1 may be deleted. That makes root2 the last one, and the same call
  // is refused for it.
  ASSERT_EQ(nullptr, store_.InsertRole("root2", "cn=root2", "user", "rootadmin"));
  ASSERT_EQ(nullptr, store_.DeleteRole("root1", "rootadmin"));
  EXPECT_EQ("ErrInternalError: Update role for admin failed: root2", Text(store_.DeleteRole("root2", "rootadmin")));
  // A user and a group of that name or DN go together.
  ASSERT_EQ(nullptr, store_.InsertRole("cn=readers", "cn=reader", "group", "readadmin"));
  ASSERT_EQ(nullptr, store_.DeleteRole("cn=reader", "readadmin"));
  // Four rows went in: root1 was deleted earlier, the DN cn=reader removed the user and the group
  // row, and root2 is left.
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authroles"));
}

TEST_F(AuthStoreTest, EffectiveRoleIsTheHighestOfUserAndGroups) {
  ASSERT_EQ(nullptr, store_.InsertRole("g-exec", "cn=exec,o=org", "group", "executeadmin"));
  ASSERT_EQ(nullptr, store_.InsertRole("g-read", "cn=read,o=org", "group", "readadmin"));
  ASSERT_EQ(nullptr, store_.InsertRole("g-root", "cn=root,o=org", "group", "rootadmin"));
  // Inserted directly because InsertRole would refuse this role.
  MustExec("INSERT INTO authroles VALUES ('g-bad', 'cn=bad,o=org', 'superuser', 'group')");
  ASSERT_EQ(nullptr, store_.InsertRole("reader", "cn=reader,o=org", "user", "readadmin"));
  ASSERT_EQ(nullptr, store_.InsertRole("doer", "cn=doer,o=org", "user", "executeadmin"));

  struct Case {
    const char* user;
    std::vector<std::string> groups;
    const char* want;
  };
  // The ranking is readadmin, then executeadmin, then rootadmin. A reader in the exec group
  // becomes executeadmin, while a doer in the read group keeps the higher role of their own. Group
  // DNs match in any case, a repeated group changes nothing, and groups with an unknown role or no
  // row add nothing.
  const Case cases[] = {
      {"reader", {"cn=exec,o=org"}, "executeadmin"},
      {"doer", {"cn=read,o=org"}, "executeadmin"},
      {"reader", {"cn=read,o=org", "CN=ROOT,O=ORG"}, "rootadmin"},
      {"nobody", {"CN=Exec,O=Org", "cn=exec,o=org"}, "executeadmin"},
      {"nobody", {"cn=bad,o=org"}, ""},
      {"nobody", {}, ""},
      {"reader", {"cn=other"}, "readadmin"},
  };
  for (const Case& c : cases) {
    auto [role, err] = store_.GetGroupRoles(c.user, c.groups);
    EXPECT_EQ(nullptr, err);
    EXPECT_EQ(c.want, role) << c.user << " " << ::testing::PrintToString(c.groups);
  }
  // The unknown role is skipped and logged, not returned as an error.
  EXPECT_THAT(Log(), HasSubstr("Found invalid role: superuser set for group: cn=bad,o=org"));
}

// ---- directory configuration ------------------------------------------------------

TEST_F(AuthStoreTest, DirectoryConfigurationRow) {
  // An empty table is a normal state: no error, and an optional without a value.
  auto [none, nerr] = store_.GetLdapConfigDB();
  EXPECT_EQ(nullptr, nerr);
  EXPECT_FALSE(none.has_value());

  // The first write adds the row; the credential is kept byte for byte in
  // its column, while its JSON copy replaces invalid UTF-8.
  const std::string cred("\xff\x00\x01secret\x80", 10);
  // The credential is ten bytes with invalid UTF-8 at both ends and a zero byte inside, built with
  // an explicit length so that the zero does not cut it short.
  adb::LDAPConfig config{"ldap.example:636",
                         "cn=proxy",
                         cred,
                         {"ou=a", "ou=b"},
                         "o=ctx",
                         "cfg:8105",
                         gotime::Time::Unix(1700000000, 5000).UTC()};
  ASSERT_EQ(nullptr, store_.UpdateLdapConfigDB(config));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authconfig"));
  std::string json;
  ASSERT_EQ(nullptr, pool_->QueryRow("SELECT ldapConfig FROM authconfig").Scan(json));
  EXPECT_EQ(R"({"host":"ldap.example:636","proxyDN":"cn=proxy","proxyCred":"\ufffd\u0000\u0001secret\ufffd",)"
            R"("loginContext":["ou=a","ou=b"],"serverContext":"o=ctx","configServer":"cfg:8105",)"
            R"("ProxyPassCh":"2023-11-14T22:13:20.000005Z"})",
            json);
  auto [got, gerr] = store_.GetLdapConfigDB();
  ASSERT_EQ(nullptr, gerr);
  ASSERT_TRUE(got.has_value());
  // The exact bytes come back, so the read must take the credential from its own column and not
  // from the JSON text.
  EXPECT_EQ(cred, got->ProxyCred);
  EXPECT_EQ(config.LoginContext, got->LoginContext);
  EXPECT_EQ(config.ProxyPassCh, got->ProxyPassCh);

  // An empty credential keeps the stored one; the row is rewritten, not added.
  config.ProxyCred.clear();
  config.Host = "other:636";
  config.LoginContext.clear();
  ASSERT_EQ(nullptr, store_.UpdateLdapConfigDB(config));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authconfig"));
  // Into stores the value in got and returns the error, so the two variables declared earlier can
  // be used again.
  gerr = store_.GetLdapConfigDB().Into(&got);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("other:636", got->Host);
  EXPECT_EQ(cred, got->ProxyCred);
  EXPECT_TRUE(got->LoginContext.empty());
  ASSERT_EQ(nullptr, pool_->QueryRow("SELECT ldapConfig FROM authconfig").Scan(json));
  // The JSON copy of the credential is now empty while the column keeps the old bytes, which is
  // why the read above still returned them. A list without entries is written as null, not as [].
  EXPECT_THAT(json, HasSubstr(R"("proxyCred":"","loginContext":null,)"));

  // Too long for the columns: the statement fails.
  adb::LDAPConfig big = config;
  big.ServerContext = std::string(5000, 'x');
  EXPECT_THAT(Text(store_.UpdateLdapConfigDB(big)), HasSubstr("ErrInternalError: Failed to set LdapConfig database"));
  big = config;
  // 513 is one byte more than the 512 that the SQL Server table text gives this column.
  big.ProxyCred = std::string(513, 'c');
  EXPECT_THAT(Text(store_.UpdateLdapConfigDB(big)), HasSubstr("ErrInternalError: Failed to set LdapConfig database"));

  // A second row: reads use the first and complain; an update rewrites the
  // JSON of one row, a new credential goes into every row.
  adb::LDAPConfig second = config;
  second.Host = "second:636";
  second.ProxyCred = "c2";
  // Unlike UpdateLdapConfigDB, this call adds a row without minding the one already there, which
  // is how the test gets two.
  ASSERT_EQ(nullptr, store_.AddLdapConfigDB(second));
  gerr = store_.GetLdapConfigDB().Into(&got);
  ASSERT_EQ(nullptr, gerr);
  EXPECT_THAT(Log(), HasSubstr("Found multiple LDAP configurtion entries found in DB. It should only be one: <nil>"));
  config.Host = "third:636";
  config.ProxyCred = "c3";
  ASSERT_EQ(nullptr, store_.UpdateLdapConfigDB(config));
  // Both rows carry the new credential, so a read gets the right one whichever row it meets first.
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM authconfig WHERE proxycred = 'c3'"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM authconfig WHERE ldapConfig LIKE '%third:636%'"));

  // A JSON text that does not decode.
  MustExec("DELETE FROM authconfig");
  // The host is a number where the record needs a string, so the text is valid JSON but cannot be
  // decoded into the configuration.
  MustExec("INSERT INTO authconfig (ldapConfig) VALUES ('{\"host\": 7}')");
  EXPECT_THAT(Text(store_.GetLdapConfigDB().err()),
              HasSubstr("ErrInternalError: Failed to unmarshal ldapconfig from database, json: cannot unmarshal"));
}

// A server whose own mode is not strict would cut a record to its column and
// leave JSON that no later read decodes; the store's sessions refuse it.
TEST_F(AuthStoreTest, ARecordTooLongForItsColumnIsRefusedOnALaxServer) {
  // A global mode applies to sessions opened after it is set, so the test needs a new store; the
  // fixture's pool was opened before the change.
  const MariaDbServer::GlobalSqlMode laxMode(MariaDbServer::Shared(), "");
  adb::sqlDb lax;
  lax.SetSettingsSource(Source(Good()));
  ASSERT_EQ(nullptr, lax.Init()) << Log();

  adb::LDAPConfig config{"ldap.example:636", "cn=proxy", "c", {"ou=a"}, "o=ctx", "cfg:8105", gotime::Time()};
  ASSERT_EQ(nullptr, lax.UpdateLdapConfigDB(config));
  adb::LDAPConfig big = config;
  // At 4103 characters this one field makes the JSON longer than its column by itself, whatever
  // the other fields hold.
  big.ConfigServer = std::string(4103, 'g');
  const gofmt::error err = lax.UpdateLdapConfigDB(big);
  EXPECT_THAT(Text(err), HasSubstr("ErrInternalError: Failed to set LdapConfig database"));
  // MariaDB reports 1406 as an error in strict mode only and otherwise shortens the value with a
  // warning. Seeing it here shows that the session does not take over the server's lax mode.
  EXPECT_THAT(Text(err), HasSubstr("Error 1406 (22001): Data too long for column 'ldapConfig'"));
  // The stored record is the earlier one, whole.
  auto [got, gerr] = lax.GetLdapConfigDB();
  ASSERT_EQ(nullptr, gerr) << Text(gerr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("cfg:8105", got->ConfigServer);
  // This store is local to the test, and the fixture's TearDown closes store_ only.
  lax.Fini();
}

TEST_F(AuthStoreTest, ModificationTimeIsUtc) {
  // Without a row the plain ErrNoRows comes back, whereas GetLdapConfigDB treats the same empty
  // table as success.
  EXPECT_EQ(sql::ErrNoRows, store_.GetConfigModTime().err());
  MustExec("INSERT INTO authconfig (ldapConfig, modifytime) VALUES ('{}', '2024-05-06 10:00:00')");
  auto [t, err] = store_.GetConfigModTime();
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("2024-05-06T10:00:00Z", t.FormatRFC3339());

  // A session in another zone stores the same instant.
  MustExec("DELETE FROM authconfig");
  // The transaction keeps all its statements on one connection. Run on the pool directly, SET
  // time_zone and the INSERT could land on different connections.
  auto [tx, terr] = pool_->Begin();
  ASSERT_EQ(nullptr, terr);
  ASSERT_EQ(nullptr, tx.Exec("SET time_zone = '+02:00'").err());
  ASSERT_EQ(nullptr,
            tx.Exec("INSERT INTO authconfig (ldapConfig, modifytime) VALUES ('{}', '2024-05-06 10:00:00')").err());
  // Puts the zone back before the commit returns the connection to the pool, where the next user
  // would otherwise read times shifted by two hours.
  ASSERT_EQ(nullptr, tx.Exec("SET time_zone = '+00:00'").err());
  ASSERT_EQ(nullptr, tx.Commit());
  err = store_.GetConfigModTime().Into(&t);
  ASSERT_EQ(nullptr, err) << Text(err);
  // 10:00 written at +02:00 is 08:00 in UTC, so the column keeps the instant and not the
  // wall-clock text.
  EXPECT_EQ("2024-05-06T08:00:00Z", t.FormatRFC3339());
}

}  // namespace
