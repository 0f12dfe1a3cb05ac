// The Microsoft SQL Server dialect: settings and statement texts through the
// recording driver, and the real ODBC path against a closed port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/fake_driver.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// Wraps fixed settings in the three lookups that Init reads. Each lambda captures its own copy, so
// the source stays usable after the arguments are gone, and each one reports success.
adb::DBSettingsSource Source(zcrypt::DBCreds creds, zcrypt::DBSecureInfo secure, std::string connparam) {
  return adb::DBSettingsSource{[creds](zcrypt::DBCreds* out) {
                                 *out = creds;
                                 return gofmt::error();
                               },
                               [secure](zcrypt::DBSecureInfo* out) {
                                 *out = secure;
                                 return gofmt::error();
                               },
                               [connparam](std::string* out) {
                                 *out = connparam;
                                 return gofmt::error();
                               }};
}

// Member order matters: fake_ must exist before use_ installs it for kMsSql, and store_ is
// destroyed first, while the override still stands. The fixture keeps its own shared pointer to
// the driver so tests can script answers and read back the calls.
class MsSqlStoreTest : public ::testing::Test {
 protected:
  MsSqlStoreTest() : fake_(std::make_shared<sql::FakeDriver>()), use_(sql::Kind::kMsSql, fake_) {}

  // Opens the store, then drops the recorded set-up calls, so a test that starts here compares
  // just the statements it causes itself. A failed ASSERT leaves this helper only; the test body
  // would go on.
  void InitStore(const std::string& connparam = "") {
    store_.SetSettingsSource(Source({"server=db.example;port=1433", "sa", "p;w=rd"},
                                    {"yes", "/certs/dbca.pem", "/certs/c.pem", "/certs/k.pem"}, connparam));
    ASSERT_EQ(nullptr, store_.Init());
    fake_->ClearCalls();
  }

  std::shared_ptr<sql::FakeDriver> fake_;
  sql::driver::ScopedOverride use_;
  adb::sqlDb store_;
};

TEST_F(MsSqlStoreTest, SetUpSettingsAndStatements) {
  // The password holds ';' and '=', the separators of the address text, and the parameters repeat
  // the port, so a mix-up between the pieces would show in the opened settings checked below.
  store_.SetSettingsSource(Source({"server=db.example;port=1433", "sa", "p;w=rd"},
                                  {"yes", "/certs/dbca.pem", "/certs/c.pem", "/certs/k.pem"},
                                  ";app name=zor;port=1444"));
  ASSERT_EQ(nullptr, store_.Init());
  EXPECT_EQ(adb::DatastoreType::kMsSql, store_.dbType());
  // Each text carries its own IF NOT EXISTS check, so it can run again over an existing database.
  // The database comes first because the second handle opens on it to create the tables.
  EXPECT_THAT(
      fake_->Statements(),
      ElementsAre("IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'ZORCore') BEGIN CREATE DATABASE "
                  "[ZORCore] END",
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN CREATE TABLE "
                  "authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat BIGINT, tokentype "
                  "BIGINT, PRIMARY KEY (jti)) END",
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN CREATE "
                  "TABLE authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), modifytime "
                  "DATETIME NOT NULL DEFAULT GETDATE()) END",
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN CREATE "
                  "TABLE authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role "
                  "VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName)) END"));
  // Joins connection number and operation, so "2ping" is a ping on the second handle. This shows
  // which handle ran each step, which the statement texts alone do not.
  std::vector<std::string> ops;
  for (const auto& c : fake_->Calls()) ops.push_back(std::to_string(c.conn) + c.op);
  // The server-level handle creates the database and is closed at the end.
  EXPECT_THAT(ops, ElementsAre("1open", "1exec", "2open", "2ping", "2exec", "2exec", "2exec", "1close"));

  const auto opened = fake_->Opened();
  ASSERT_EQ(2u, opened.size());
  for (size_t i = 0; i < 2; ++i) {
    const sql::ConnSettings& s = opened[i];
    EXPECT_EQ(sql::Kind::kMsSql, s.kind);
    EXPECT_EQ("db.example", s.host);
    EXPECT_EQ(1444, s.port);  // the extra parameters come last and win
    EXPECT_EQ("sa", s.user);
    EXPECT_EQ("p;w=rd", s.password);  // never parsed
    EXPECT_TRUE(s.tls.enabled);
    EXPECT_TRUE(s.tls.verify_server);
    EXPECT_EQ("/certs/dbca.pem", s.tls.ca_file);
    EXPECT_EQ("", s.tls.cert_file);  // no client certificate for SQL Server
    // server and port went into host and port, so "app name" is the one pair left over for the
    // driver.
    EXPECT_THAT(s.extra, ElementsAre(Pair("app name", "zor")));
  }
  // The first handle names no database, since ZORCore may not exist until its statement has run;
  // the second handle names it and also sets a 30 second connect timeout.
  EXPECT_EQ("", opened[0].database);
  EXPECT_EQ(0, opened[0].connect_timeout_seconds);
  EXPECT_EQ("ZORCore", opened[1].database);
  EXPECT_EQ(30, opened[1].connect_timeout_seconds);
}

// The undo of a first full configuration: its role row and its directory
// record removed.
TEST_F(MsSqlStoreTest, UndoStatements) {
  InitStore();
  EXPECT_EQ(nullptr, store_.RemoveRoleRow("A", "CN=A", "user", "rootadmin"));
  EXPECT_EQ(nullptr, store_.RemoveLdapConfigDB());
  EXPECT_THAT(fake_->Statements(),
              ElementsAre("DELETE FROM authroles WHERE adminName=? AND adminDN=? AND role=? AND objecttype=?",
                          "DELETE FROM authconfig"));
}

TEST_F(MsSqlStoreTest, RecordStatements) {
  InitStore();
  // SQL Server's duplicate key is no duplicate-role error.
  fake_->FailOn("exec", "INSERT INTO authroles",
                sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 2627, "23000", "Violation of PRIMARY KEY constraint"));
  EXPECT_THAT(Text(store_.InsertRole("A", "CN=A", "user", "readadmin")),
              HasSubstr("ErrInternalError: Add role failed, mssql: Violation of PRIMARY KEY constraint"));

  // An update that matches no row counts as a failure in this store, so the fake has to answer 1
  // for this statement.
  fake_->OnExec("UPDATE authjwt", 1);
  EXPECT_EQ(nullptr, store_.UpdateJWTaiat("j", 5));

  // The row exists: one row rewritten, the credential in every row.
  fake_->AddRule(
      {"query", "select ldapConfig from authconfig", 1, {nullptr, 0, {}, {"ldapConfig"}, {{"{}"}}, nullptr}});
  adb::LDAPConfig config;
  config.Host = "h:636";
  // The explicit length 2 is needed: built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  config.ProxyCred = std::string("\x00\xff", 2);
  ASSERT_EQ(nullptr, store_.UpdateLdapConfigDB(config));
  // No row: the insert.
  config.ProxyCred.clear();
  // The scripted row served the first select only, so this call finds none. With the credential
  // cleared, the insert leaves out proxycred, which the table text allows to be NULL.
  ASSERT_EQ(nullptr, store_.UpdateLdapConfigDB(config));
  fake_->OnQuery("DATEADD", {""}, {{sql::Value(gotime::Time::Date(2024, 5, 6, 10, 0, 0, 0, gotime::Location::UTC()))}});
  auto [t, terr] = store_.GetConfigModTime();
  EXPECT_EQ(nullptr, terr);
  EXPECT_EQ("2024-05-06T10:00:00Z", t.FormatRFC3339());

  // The first UpdateLdapConfigDB gives the select and two updates, the second a select and the
  // insert. The last text shifts modifytime by the gap between GETDATE() and GETUTCDATE(), because
  // the column is filled with the server's local time.
  EXPECT_THAT(
      fake_->Statements(),
      ElementsAre("INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, ?, ?, ?)",
                  "UPDATE authjwt SET authiat=? WHERE jti=?", "select ldapConfig from authconfig",
                  "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()",
                  "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()", "select ldapConfig from authconfig",
                  "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())",
                  "select DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(modifytime as datetime)) "
                  "from authconfig"));
  // Keeps the arguments in call order, so an index here matches the statement list above: args[4]
  // belongs to the proxycred update.
  std::vector<sql::Args> args;
  for (const auto& c : fake_->Calls())
    if (c.op == "exec" || c.op == "query") args.push_back(c.args);
  // Every text column is VARCHAR: its text is bound so.
  using sql::Value;
  // The role is bound before the object type, following the column list, although InsertRole takes
  // them the other way round. Name and DN arrive lower-cased.
  EXPECT_EQ(
      (sql::Args{Value::Varchar("a"), Value::Varchar("cn=a"), Value::Varchar("readadmin"), Value::Varchar("user")}),
      args[0]);
  EXPECT_EQ((sql::Args{5, Value::Varchar("j")}), args[1]);
  // The credential is bound as bytes, not as VARCHAR, to suit its VARBINARY column.
  EXPECT_EQ((sql::Args{sql::Bytes{std::string("\x00\xff", 2)}}), args[4]);
}

TEST_F(MsSqlStoreTest, SettingsTheLayerRefusesFailTheOpen) {
  // FreeTDS cannot carry "}" inside a value.
  store_.SetSettingsSource(Source({"server=db.example", "sa", "pw}"}, {"no", "", "", ""}, ""));
  EXPECT_THAT(Text(store_.Init()), HasSubstr("cannot hold"));
  // The refusal comes before any connection is tried, so the driver saw no open at all.
  EXPECT_TRUE(fake_->Opened().empty());
}

// The real driver: a closed local port refuses the connection, reported with
// SQL Server's driver error, with and without TLS.
TEST(MsSqlOdbc, RefusedConnectionIsReported) {
  const std::string address = "server=127.0.0.1;port=" + std::to_string(testsupport::FreePort());
  for (const char* secure : {"no", "yes"}) {
    SCOPED_TRACE(secure);
    adb::sqlDb store;
    store.SetSettingsSource(Source({address, "sa", "pw"}, {secure, "", "", ""}, ""));
    gofmt::error err = store.Init();
    ASSERT_NE(nullptr, err);
    auto d = sql::AsDatabaseError(err);
    // Finds the driver's error inside the one Init returned. The ASSERT also guards the d-> calls
    // that follow.
    ASSERT_NE(nullptr, d) << Text(err);
    EXPECT_EQ(sql::Kind::kMsSql, d->kind());
    // The first two characters of an SQLSTATE give its class, so a code such as 08001 passes
    // without tying the test to one exact value.
    EXPECT_EQ("08", d->sqlstate().substr(0, 2)) << Text(err);  // connection exception
    EXPECT_THAT(d->message(), HasSubstr("Unable to connect"));
    // A first set-up that fails leaves the store without a pool.
    EXPECT_EQ(nullptr, store.pool());
  }
}

}  // namespace
