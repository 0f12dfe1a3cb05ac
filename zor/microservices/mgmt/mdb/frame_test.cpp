// The store frame against MariaDB over TLS: set-up on a fresh database and
// again, the steps' failures, and ShutDown after a failed Init.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/sql/errors.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/microservices/mgmt/mdb/test_fixture.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace mdb {
namespace {

using testing::DbSettings;
using testing::DropMgmtTables;
using testing::EnsureCatalog;
using ::testing::HasSubstr;
using testing::MariaDb;
using testing::RootSql;
using ::testing::StartsWith;
using testing::Text;
using testing::Use;

using Field = sqlDb::StmtPtr sqlDb::*;
// The statement fields in the order Init prepares them.
const Field kPrepareOrder[] = {
    &sqlDb::inSettingsPrSt,
    &sqlDb::getSettingsPrSt,
    &sqlDb::updateSettingsPrSt,
    &sqlDb::findSettingsPrSt,
    &sqlDb::inColPrSt,
    &sqlDb::queryByCollectionNameSt,
    &sqlDb::queryByCollectionIdSt,
    &sqlDb::delColByIDSt,
    &sqlDb::updateVolSt,
    &sqlDb::findVolumeByVolumeNameSt,
    &sqlDb::findVolumeByVolumeNamesSt,
    &sqlDb::selectVolumeByCollectionIDSt,
    &sqlDb::getVolumeByTypes,
    &sqlDb::updateVolumeWithTierStateSt,
    &sqlDb::getCollectionByCollectionIDSt,
    &sqlDb::selectTiersByCollectionId,
    &sqlDb::updateCollectionPolicyIdSt,
};

// What a second set-up could change: tables, columns, keys.
std::string Schema() {
// Expands to string literals that join with their neighbours in the queries below. The third query
// spells its filter out because its schema column has another name.
#define MGMT_TABLES "TABLE_SCHEMA = 'ZORCore' AND TABLE_NAME IN ('collections', 'volumes', 'settings')"
  // Three selects in one call, their rows returned as one text. The explicit ordering makes that
  // text comparable between two runs.
  return RootSql(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
      "WHERE " MGMT_TABLES
      " ORDER BY TABLE_NAME, ORDINAL_POSITION;"
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE " MGMT_TABLES
      " ORDER BY 1, 2, 4;"
      "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = 'ZORCore' AND "
      "TABLE_NAME IN ('collections', 'volumes', 'settings')");
#undef MGMT_TABLES
}

// An empty result means the session is not encrypted. If the query fails, the error text is
// returned instead, so a comparison with "" fails and shows the cause.
std::string SessionCipher(sqlDb& s) {
  std::string name, value;
  if (auto err = s.db->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(name, value)) return Text(err);
  return value;
}

// Runs Init twice on one object with ShutDown between, and changes data in the middle, so that a
// second set-up that recreated a table or reset a row would show.
TEST(Frame, InitOnFreshDatabaseThenAgainLeavesSchemaAndRows) {
  EnsureCatalog();
  // Makes the first Init create the tables itself instead of finding those of an earlier test.
  DropMgmtTables();
  sqlDb s;
  Use(s, MariaDb());
  ASSERT_EQ(nullptr, s.Init("ZORCore"));
  EXPECT_EQ(DatastoreType::kMySql, s.dbType);
  EXPECT_EQ(150, s.db->Stats().max_open);
  // The check covers the fields listed in kPrepareOrder, so a new statement has to be added there
  // to be tested.
  for (Field f : kPrepareOrder) EXPECT_TRUE(s.*f);
  EXPECT_NE("", SessionCipher(s));  // "custom": verified TLS with the client certificate

  const std::string schema = Schema();
  // Column rows read table, column, type, nullable, default, extra: policyid is an int(11), not
  // nullable, default -1, with nothing extra. Key rows follow, where 0 in the third place means
  // unique, and the last line is the number of foreign keys, none.
  EXPECT_EQ(
      "collections\tcollectionname\tvarchar(36)\tNO\tNULL\t\n"
      "collections\tcollectionid\tint(10) unsigned\tNO\tNULL\tauto_increment\n"
      "collections\tpolicyid\tint(11)\tNO\t-1\t\n"
      "settings\tname\tvarchar(36)\tNO\tNULL\t\n"
      "settings\tvalue\tvarchar(36)\tNO\tNULL\t\n"
      "volumes\tvolumename\tvarchar(128)\tNO\tNULL\t\n"
      "volumes\tcollectionid\tint(10) unsigned\tYES\tNULL\t\n"
      "volumes\ttierstate\ttinyint(4)\tYES\t0\t\n"
      "collections\tPRIMARY\t0\tcollectionid\n"
      "collections\tuc_clname\t0\tcollectionname\n"
      "settings\tPRIMARY\t0\tname\n"
      "settings\tuc_sname\t0\tname\n"
      "volumes\tPRIMARY\t0\tvolumename\n"
      "0\n",
      schema);
  EXPECT_EQ("stubsuffix\t_CBV\n", RootSql("SELECT * FROM ZORCore.settings"));

  // Replaces the seeded "_CBV", so the second Init meets a value that its insert must not
  // overwrite.
  ASSERT_EQ(nullptr, s.PostSettings({"_OWN"}));
  types::Collection c;
  c.Name = "kept";
  c.Volumes = {"v1"};
  ASSERT_EQ(nullptr, s.AddToCollectionJournal(c));
  s.ShutDown();

  // The fields still hold the closed statements of the first run; this Init replaces them with new
  // ones.
  ASSERT_EQ(nullptr, s.Init("ZORCore"));
  EXPECT_EQ(schema, Schema());
  // MySQL keeps a stub suffix set since.
  EXPECT_EQ("stubsuffix\t_OWN\n", RootSql("SELECT * FROM ZORCore.settings"));
  // No policy was set on the collection above, and -1 equals the column default in the schema
  // text.
  EXPECT_EQ("kept\t-1\n", RootSql("SELECT collectionname, policyid FROM ZORCore.collections"));
  // The 2 was written along with the volume, as the column default is 0.
  EXPECT_EQ("v1\t2\n", RootSql("SELECT volumename, tierstate FROM ZORCore.volumes"));
  s.ShutDown();
}

// Goes through values close to "yes" and expects a working but unencrypted session for each.
TEST(Frame, SecureOnlyForExactlyYes) {
  EnsureCatalog();
  auto& server = testsupport::MariaDbServer::Shared();
  for (const char* flag : {"YES", "no", ""}) {
    DbSettings plain = MariaDb();
    // The default test account is accepted over TLS only, so a plain login needs this other one.
    plain.creds.User = server.plain_account().user;
    plain.creds.Password = server.plain_account().password;
    plain.secure.Secure = flag;
    plain.secure.CA = "/nonexistent/ca.pem";  // not read when not secure
    sqlDb s;
    Use(s, plain);
    ASSERT_EQ(nullptr, s.Init("ZORCore")) << flag;
    EXPECT_EQ("", SessionCipher(s)) << flag;
    s.ShutDown();
  }
}

// Each case breaks one setting, in the order of the set-up steps, and checks the error, whether a
// pool was left behind, and that no statement was prepared.
TEST(Frame, InitFailuresByStep) {
  EnsureCatalog();
  const auto& pki = testsupport::MariaDbServer::Shared().pki();
  testsupport::TempDir dir;
  const std::string no_certs = dir.path() + "/nocerts.pem";
  // The file exists and can be read but holds no certificate, so the failure comes from parsing it
  // and not from opening it.
  testsupport::WriteFile(no_certs, "just text\n");
  // Both errors are created once, outside the cases, so a case can check that Init returned that
  // very error object.
  const gofmt::error lookup = pyxerr::New(pyxerr::ErrInitDBFailed, "Failed to get DB details");
  const gofmt::error zk_fail = gofmt::NewError("zk: node does not exist");

  struct Case {
    const char* name;
    // Applied to a fresh copy of settings that otherwise work, so the one change is the cause of
    // the failure.
    std::function<void(DbSettings&)> change;
    std::string database;
    // Exact text, or the start of it when prefix is set.
    std::string want;
    bool prefix;
    gofmt::error same;  // the error that comes back unchanged
    bool pool;          // a pool was opened (and closed again)
  };
  // The first text names the lookup error twice: Init formats it into its message through %v and
  // also attaches it as the cause, which is printed after a comma. The secure info and conn param
  // cases leave the text empty because they compare the error itself.
  const Case cases[] = {
      {"creds", [&](DbSettings& d) { d.creds_err = lookup; }, "ZORCore",
       "ErrDBAccessFailed: Error while getting datastore config, exiting, err: ErrInitDBFailed: Failed to get DB "
       "details, ErrInitDBFailed: Failed to get DB details",
       false, nullptr, false},
      {"secure info", [&](DbSettings& d) { d.secure_err = zk_fail; }, "ZORCore", "", false, zk_fail, false},
      {"conn param on MySQL too", [&](DbSettings& d) { d.connparam_err = zk_fail; }, "ZORCore", "", false, zk_fail,
       false},
      {"CA file missing", [&](DbSettings& d) { d.secure.CA = "/nonexistent/ca.pem"; }, "ZORCore",
       "open /nonexistent/ca.pem: no such file or directory", false, nullptr, false},
      {"CA file without certificate", [&](DbSettings& d) { d.secure.CA = no_certs; }, "ZORCore",
       "Failed to Append certs from pem", false, nullptr, false},
      {"client key of another certificate", [&](DbSettings& d) { d.secure.Key = pki.ca_key; }, "ZORCore", "tls: ", true,
       nullptr, false},
      {"client certificate missing", [&](DbSettings& d) { d.secure.Cert = "/nonexistent/cert.pem"; }, "ZORCore",
       "open /nonexistent/cert.pem: no such file or directory", false, nullptr, false},
      {"address without port", [&](DbSettings& d) { d.creds.URI = "127.0.0.1:"; }, "ZORCore",
       "ErrInitDBFailed: Error opening database ZORCore. invalid port \"\" in the database address\n, invalid port",
       true, nullptr, false},
      {"database missing", [](DbSettings&) {}, "NoSuchDatabase",
       "ErrInitDBFailed: Error opening database [NoSuchDatabase]. ", true, nullptr, true},
      {"wrong password", [](DbSettings& d) { d.creds.Password += "x"; }, "ZORCore",
       "ErrInitDBFailed: Error opening database [ZORCore]. ", true, nullptr, true},
      {"secure flag not exactly yes for a TLS-only account", [](DbSettings& d) { d.secure.Secure = "Yes"; }, "ZORCore",
       "ErrInitDBFailed: Error opening database [ZORCore]. ", true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New settings and a new store for every case keep one case's change or pool from reaching the
    // next.
    DbSettings d = MariaDb();
    c.change(d);
    sqlDb s;
    Use(s, d);
    gofmt::error err = s.Init(c.database);
    ASSERT_NE(nullptr, err);
    if (c.same) {
      EXPECT_EQ(c.same, err) << Text(err);
    } else if (c.prefix) {
      EXPECT_THAT(Text(err), StartsWith(c.want));
    } else {
      EXPECT_EQ(c.want, Text(err));
    }
    // Only the cases that got as far as the ping expect a pool; earlier failures leave db null.
    EXPECT_EQ(c.pool, s.db != nullptr);
    if (s.db) {
      EXPECT_EQ(sql::ErrPoolClosed, s.db->Ping()) << "a failed ping closes the pool";
    }
    // All cases fail before the tables are created, so no prepare was reached.
    for (Field f : kPrepareOrder) EXPECT_FALSE(s.*f);
    s.ShutDown();
  }
  // Init does not create a missing database on its way to failing.
  EXPECT_EQ("", RootSql("SHOW DATABASES LIKE 'NoSuchDatabase'"));
}

// Covers a failure late in the set-up: what was done before it stays usable until ShutDown, and
// afterwards calls return errors instead of crashing.
TEST(Frame, FailedPrepareLeavesEarlierStepsAndShutDownReleasesThem) {
  EnsureCatalog();
  // A database without the catalog's view: every step up to the tiers
  // statement works.
  RootSql("DROP DATABASE IF EXISTS mdb_noview; CREATE DATABASE mdb_noview");
  sqlDb s;
  Use(s, MariaDb());
  gofmt::error err = s.Init("mdb_noview");
  // The message carries the full query and then the driver's error; 1146 is MySQL's code for a
  // table that does not exist.
  EXPECT_THAT(Text(err), StartsWith(std::string("ErrInitDBFailed: Error preparing statement for getting collection "
                                                "tier details ") +
                                    queries::kSelectTiersByCollectionMySql + ", Error 1146 (42S02)"));
  // Turns false at the tiers statement, so the fields before it must be set, and it and the one
  // after it must be empty.
  bool reached = true;
  for (Field f : kPrepareOrder) {
    if (f == &sqlDb::selectTiersByCollectionId) reached = false;
    EXPECT_EQ(reached, s.*f != nullptr);
  }
  EXPECT_EQ("collections\nsettings\nvolumes\n", RootSql("SHOW TABLES FROM mdb_noview"));
  // Works although Init failed, because the settings statements and the seeded row come before the
  // collection statements.
  auto [before, berr] = s.GetSettings();
  EXPECT_EQ(nullptr, berr) << Text(berr);
  EXPECT_EQ("_CBV", before.StubSuffix);

  s.ShutDown();
  auto [after, aerr] = s.GetSettings();
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during query DB for settings, sql: statement is closed", Text(aerr));
  // Statements never prepared fail the same way.
  EXPECT_EQ("ErrDBUpdateFailed: Error occured while updating volumes table",
            Text(s.AddVolumesWithCollectionID({"v"}, 1)));
  // This statement is the one whose prepare failed, so its field is empty, yet the caller gets the
  // same text as for a closed statement.
  auto [tiers, terr] = s.ListCollectionTiersById(1);
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during query DB for collection tiers, sql: statement is closed",
            Text(terr));
  // ShutDown closes the pool but keeps the pointer, so db can still be asked and answers with an
  // error.
  EXPECT_EQ(sql::ErrPoolClosed, s.db->Ping());
  s.ShutDown();  // again

  // A store that was never given settings or initialised has no statements and no pool, and
  // ShutDown must pass over both.
  sqlDb never;
  never.ShutDown();
  EXPECT_EQ(nullptr, never.db);
  RootSql("DROP DATABASE mdb_noview");
}

// The closing entry belongs to a pool that was there to close.
TEST(Frame, ShutDownLogsOnlyAPoolItClosed) {
  EnsureCatalog();
  {
    // Lives only in this block, so the capture ends before the second store starts to log.
    pyxsql::testing::LogCapture log;
    sqlDb never;
    never.ShutDown();
    EXPECT_EQ("", log.Lines());
  }
  sqlDb s;
  Use(s, MariaDb());
  ASSERT_EQ(nullptr, s.Init("ZORCore"));
  // Starts after Init, so the entry looked for below can only come from ShutDown.
  pyxsql::testing::LogCapture log;
  s.ShutDown();
  EXPECT_THAT(log.Lines(), HasSubstr("level=debug msg=\"Mgmt DB Connection has gone down\""));
}

}  // namespace
}  // namespace mdb
